// Login, PINs, token initialisation, random numbers, the removal list and
// damaged key databases, through the entry points.
#include <algorithm>
#include <filesystem>
#include <functional>

#include "module_fixture.h"

namespace qrntest {
namespace {

// PKCS#11 requires CKF_SERIAL_SESSION in every C_OpenSession call, so a read-only session is that
// flag alone and a read-write one adds a single bit.
constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
// 16 characters, the one password for both CKU_USER and CKU_SO. The login steps derive a near miss
// from it, so it must stay longer than one character.
const std::string kPin = "correct horse 42";
const std::string kLabel = "LoginTestToken";
// Has to be the name the module opens when nothing is configured, because many tests create this
// file and never write a KDB line or set the environment variable.
const std::string kTokenFile = "qrncmspkcs11.tok";

class LoginTest : public ModuleTest {
 protected:
  // The default slot on a key database with kLabel and kPin.
  CK_SLOT_ID tokenSlot() {
    createToken(kTokenFile, kLabel, kPin);
    return initializeSingleSlot();
  }
  // The arguments are copied because the PKCS#11 prototypes take non-const pointers. Lengths are
  // passed without a terminating NUL, and the return code is handed back unjudged so that a test
  // can expect a refusal.
  CK_RV setPin(CK_SESSION_HANDLE s, const std::string& oldPin, const std::string& newPin) {
    std::string o = oldPin, n = newPin;
    return f->C_SetPIN(s, utf8(o), o.size(), utf8(n), n.size());
  }
  CK_RV initPin(CK_SESSION_HANDLE s, const std::string& pin) {
    std::string p = pin;
    return f->C_InitPIN(s, utf8(p), p.size());
  }
  // C_InitToken takes no label length, so the caller must supply either 32 bytes or a
  // NUL-terminated string. InitTokenLabel below tries both forms.
  CK_RV initToken(CK_SLOT_ID slot, const std::string& pin, const CK_UTF8CHAR* label) {
    std::string p = pin;
    return f->C_InitToken(slot, utf8(p), p.size(), const_cast<CK_UTF8CHAR_PTR>(label));
  }
};

// ---- the login state machine ----------------------------------------------

enum class Step {
  // The enumerators number from 0, and a failing step is reported by that number: "step 5" means
  // OtherTypeRight, not the fifth step of the case.
  User,
  SO,
  UserWrong,
  UserPrefix,
  UserEmpty,
  OtherTypeRight,
  OtherTypeWrong,
  Logout
};

struct LoginCase {
  // Also becomes the suffix of the GoogleTest name, so it must be unique and made of letters,
  // digits or underscores; a blank or hyphen is rejected when the tests are registered.
  const char* name;
  // Played in order on one session, each with the return value it must give. State carries over:
  // in UserThenSO the second step is refused only because the first succeeded.
  std::vector<std::pair<Step, CK_RV>> steps;
  CK_STATE rwState;  // of a read-write session afterwards
};

// The cases fix the order of the checks as well as the results. An unknown user type with the
// right PIN gives CKR_USER_TYPE_INVALID, with a wrong PIN CKR_PIN_INCORRECT, so the PIN is judged
// first. A refused step leaves the earlier login, or the lack of one, as it was.
std::vector<LoginCase> loginCases() {
  return {
      {"User", {{Step::User, CKR_OK}}, CKS_RW_USER_FUNCTIONS},
      {"SecurityOfficer", {{Step::SO, CKR_OK}}, CKS_RW_SO_FUNCTIONS},
      {"WrongPin", {{Step::UserWrong, CKR_PIN_INCORRECT}}, CKS_RW_PUBLIC_SESSION},
      {"PrefixOfPin", {{Step::UserPrefix, CKR_PIN_INCORRECT}}, CKS_RW_PUBLIC_SESSION},
      {"EmptyPin", {{Step::UserEmpty, CKR_PIN_INCORRECT}}, CKS_RW_PUBLIC_SESSION},
      {"WrongThenRight",
       {{Step::UserWrong, CKR_PIN_INCORRECT}, {Step::User, CKR_OK}},
       CKS_RW_USER_FUNCTIONS},
      {"UserTypeCheckedAfterPin",
       {{Step::OtherTypeRight, CKR_USER_TYPE_INVALID}},
       CKS_RW_PUBLIC_SESSION},
      {"WrongPinBeatsUserType", {{Step::OtherTypeWrong, CKR_PIN_INCORRECT}}, CKS_RW_PUBLIC_SESSION},
      {"InvalidTypeThenUser",
       {{Step::OtherTypeRight, CKR_USER_TYPE_INVALID}, {Step::User, CKR_OK}},
       CKS_RW_USER_FUNCTIONS},
      {"UserThenSO",
       {{Step::User, CKR_OK}, {Step::SO, CKR_USER_ALREADY_LOGGED_IN}},
       CKS_RW_USER_FUNCTIONS},
      {"SOThenUser",
       {{Step::SO, CKR_OK}, {Step::User, CKR_USER_ALREADY_LOGGED_IN}},
       CKS_RW_SO_FUNCTIONS},
      {"UserTwice",
       {{Step::User, CKR_OK}, {Step::User, CKR_USER_ALREADY_LOGGED_IN}},
       CKS_RW_USER_FUNCTIONS},
      {"LogoutNotLoggedIn", {{Step::Logout, CKR_USER_NOT_LOGGED_IN}}, CKS_RW_PUBLIC_SESSION},
      {"LoginLogout", {{Step::User, CKR_OK}, {Step::Logout, CKR_OK}}, CKS_RW_PUBLIC_SESSION},
      {"LogoutTwice",
       {{Step::SO, CKR_OK}, {Step::Logout, CKR_OK}, {Step::Logout, CKR_USER_NOT_LOGGED_IN}},
       CKS_RW_PUBLIC_SESSION},
      // With the key database already open the PIN is still proved.
      {"WrongPinWhileDatabaseOpen",
       {{Step::User, CKR_OK},
        {Step::Logout, CKR_OK},
        {Step::UserWrong, CKR_PIN_INCORRECT},
        {Step::UserPrefix, CKR_PIN_INCORRECT},
        {Step::UserEmpty, CKR_PIN_INCORRECT}},
       CKS_RW_PUBLIC_SESSION},
      {"SOAfterUserLogout",
       {{Step::User, CKR_OK}, {Step::Logout, CKR_OK}, {Step::SO, CKR_OK}},
       CKS_RW_SO_FUNCTIONS},
      {"InvalidTypeLeavesDatabaseOpenButPinStillChecked",
       {{Step::OtherTypeRight, CKR_USER_TYPE_INVALID},
        {Step::UserWrong, CKR_PIN_INCORRECT},
        {Step::SO, CKR_OK}},
       CKS_RW_SO_FUNCTIONS},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LoginCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class LoginStateTest : public LoginTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginStateTest, Steps) {
  CK_SLOT_ID slot = tokenSlot();
  CK_SESSION_HANDLE s = openSession(slot, kRW);
  for (const auto& [step, rv] : GetParam().steps) {
    // No case expects CKR_GENERAL_ERROR, so a new Step without a branch in the switch fails
    // instead of passing unnoticed.
    CK_RV got = CKR_GENERAL_ERROR;
    switch (step) {
      case Step::User:
        got = login(s, CKU_USER, kPin);
        break;
      case Step::SO:
        got = login(s, CKU_SO, kPin);
        break;
      case Step::UserWrong:
        // Ends with the whole correct PIN, two characters in front of it, so comparing only the
        // tail would wrongly accept it.
        got = login(s, CKU_USER, "incorrect horse 42");
        break;
      case Step::UserPrefix:
        // Drops the last character, giving "correct horse 4". A check over just the 15 bytes
        // supplied would let it through.
        got = login(s, CKU_USER, kPin.substr(0, kPin.size() - 1));
        break;
      case Step::UserEmpty:
        // Calls the module directly to hand over a null pointer with length 0, which is not the
        // same input as a pointer to an empty string.
        got = f->C_Login(s, CKU_USER, nullptr, 0);
        break;
      case Step::OtherTypeRight:
        // Neither CKU_SO (0) nor CKU_USER (1). As the PIN is right, only the type is left to
        // refuse.
        got = login(s, 2, kPin);
        break;
      case Step::OtherTypeWrong:
        // Both the type and the PIN are wrong, so the code that comes back shows which is checked
        // first.
        got = login(s, 7, "nope");
        break;
      case Step::Logout:
        got = f->C_Logout(s);
        break;
    }
    EXPECT_RV(rv, got) << "step " << static_cast<int>(step);
  }
  // The state is the independent check: return values alone would not show a refused login that
  // still changed the session, or a successful one that gave the wrong role.
  EXPECT_EQ(sessionState(s), GetParam().rwState);
}

INSTANTIATE_TEST_SUITE_P(Login, LoginStateTest, ::testing::ValuesIn(loginCases()),
                         [](const ::testing::TestParamInfo<LoginCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(LoginTest, SecurityOfficerRefusedWhileReadOnlySessionExists) {
  // The blank line separates two slot sections. The first names the key database used for the
  // logins, the second exists only to hold a session on another slot.
  writeTokenInfo("KDB=" + kTokenFile + "\n\nLabel=Other\n");
  createToken(kTokenFile, kLabel, kPin);
  initialize();
  auto ids = slotList();
  // Fatal on purpose, since ids[0] and ids[1] are indexed below.
  ASSERT_EQ(ids.size(), 2u);
  CK_SESSION_HANDLE rw = openSession(ids[0], kRW);
  CK_SESSION_HANDLE ro = openSession(ids[0], kRO);
  openSession(ids[1], kRO);  // other slots do not count
  // PKCS#11 has no read-only security officer state, so this login is refused while the same token
  // has a read-only session, even though the session logging in is read-write.
  EXPECT_RV(CKR_SESSION_READ_ONLY_EXISTS, login(rw, CKU_SO, kPin));
  EXPECT_RV(CKR_SESSION_READ_ONLY_EXISTS, login(rw, CKU_SO, "wrong"))
      << "the slot refuses before the PIN is looked at";
  EXPECT_EQ(sessionState(rw), CKS_RW_PUBLIC_SESSION);
  // Closing this one session is enough. The read-only session on ids[1] stays open and the next
  // login still succeeds.
  EXPECT_RV(CKR_OK, f->C_CloseSession(ro));
  EXPECT_RV(CKR_OK, login(rw, CKU_SO, kPin));
  EXPECT_EQ(sessionState(rw), CKS_RW_SO_FUNCTIONS);
}

// Until the key database is open the token shows the configured label; from
// then on the database's own (cut to 32), unless that is empty.
TEST_F(LoginTest, LabelAfterLoginIsTheDatabaseLabel) {
  struct LabelCase {
    const char* name;
    std::string database;
    std::string expected;
  };
  const std::vector<LabelCase> cases = {
      {"short", "Database label", padded("Database label", 32)},
      {"forty characters", std::string(40, 'L'), std::string(32, 'L')},
      {"exactly 32", std::string(32, 'x'), std::string(32, 'x')},
      {"empty", "", padded("Configured", 32)},
  };
  // Written once for all cases. The loop replaces only the key database, so the configured label
  // stays the same and any change in the shown label comes from the database.
  writeTokenInfo("Label=Configured\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The database of the previous case goes first, so that each case starts from a newly made
    // file with its own label.
    removeFile(inHome(kTokenFile));
    createToken(kTokenFile, c.database, kPin);
    CK_SLOT_ID slot = initializeSingleSlot();
    // Checked before any login. This is what makes the later comparison meaningful: the label must
    // change at the login and not at start-up.
    EXPECT_EQ(field(tokenInfo(slot).label), padded("Configured", 32));
    CK_SESSION_HANDLE s = openSession(slot, kRO);
    ASSERT_RV(CKR_OK, login(s, CKU_USER, kPin));
    EXPECT_EQ(field(tokenInfo(slot).label), c.expected);
    EXPECT_RV(CKR_OK, f->C_Logout(s));
    EXPECT_EQ(field(tokenInfo(slot).label), c.expected) << "kept after logout";
    // Closes the database. Without this the next round would begin with an initialised module and
    // could not see the configured label again.
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  }
}

// ---- PIN operations -------------------------------------------------------

TEST_F(LoginTest, InitPinOnlyAsSecurityOfficer) {
  CK_SLOT_ID slot = tokenSlot();
  CK_SESSION_HANDLE s = openSession(slot, kRW);
  // Nobody logged in and an ordinary user logged in get the same answer, CKR_USER_NOT_LOGGED_IN;
  // only the security officer may set the PIN here.
  EXPECT_RV(CKR_USER_NOT_LOGGED_IN, initPin(s, "new user pin"));
  ASSERT_RV(CKR_OK, login(s, CKU_USER, kPin));
  EXPECT_RV(CKR_USER_NOT_LOGGED_IN, initPin(s, "new user pin"));
  ASSERT_RV(CKR_OK, f->C_Logout(s));
  ASSERT_RV(CKR_OK, login(s, CKU_SO, kPin));
  EXPECT_RV(CKR_OK, initPin(s, "new user pin"));
  ASSERT_RV(CKR_OK, f->C_Logout(s));
  // One password for both users.
  EXPECT_RV(CKR_PIN_INCORRECT, login(s, CKU_SO, kPin));
  EXPECT_RV(CKR_OK, login(s, CKU_SO, "new user pin"));
  // Closing the token writes it back under the new password.
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  // A fresh start reads the password from the file, so the checks below prove the change was
  // stored and not merely remembered by the running module.
  slot = initializeSingleSlot();
  s = openSession(slot, kRW);
  EXPECT_RV(CKR_PIN_INCORRECT, login(s, CKU_USER, kPin));
  EXPECT_RV(CKR_OK, login(s, CKU_USER, "new user pin"));
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  // A second opinion from outside the module, taken after C_Finalize because closing the token is
  // what writes the file.
  EXPECT_TRUE(kdbtoolAcceptsPin(inHome(kTokenFile), "new user pin"));
}

// The module keeps the password it changed to, so a second change in the
// same security-officer login starts from the right one.
TEST_F(LoginTest, InitPinTwiceInOneLogin) {
  const CK_SLOT_ID slot = tokenSlot();
  const CK_SESSION_HANDLE s = openSession(slot, kRW);
  ASSERT_RV(CKR_OK, login(s, CKU_SO, kPin));
  EXPECT_RV(CKR_OK, initPin(s, "second pin"));
  EXPECT_RV(CKR_OK, initPin(s, "third pin"));
  ASSERT_RV(CKR_OK, f->C_Logout(s));
  // The intermediate PIN must be dead. Together with the next line this shows that the second
  // change replaced the first instead of being ignored or added to it.
  EXPECT_RV(CKR_PIN_INCORRECT, login(s, CKU_USER, "second pin"));
  EXPECT_RV(CKR_OK, login(s, CKU_USER, "third pin"));
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  EXPECT_TRUE(kdbtoolAcceptsPin(inHome(kTokenFile), "third pin"));
}

TEST_F(LoginTest, SetPinRules) {
  CK_SLOT_ID slot = tokenSlot();
  CK_SESSION_HANDLE rw = openSession(slot, kRW);
  CK_SESSION_HANDLE ro = openSession(slot, kRO);
  // A read-write session is not enough by itself. Without a login it is refused with the same
  // CKR_SESSION_READ_ONLY as a session opened read-only.
  EXPECT_RV(CKR_SESSION_READ_ONLY, setPin(rw, kPin, "other")) << "read-write, nobody logged in";
  EXPECT_RV(CKR_SESSION_READ_ONLY, setPin(ro, kPin, "other"));
  ASSERT_RV(CKR_OK, login(rw, CKU_USER, kPin));
  EXPECT_RV(CKR_SESSION_READ_ONLY, setPin(ro, kPin, "other")) << "read-only user session";
  EXPECT_RV(CKR_PIN_INCORRECT, setPin(rw, "not the pin", "other"));
  // The old PIN is right here, so the refusal comes from the new one being identical. It shares
  // CKR_PIN_INCORRECT with a wrong old PIN, and a caller cannot tell the two apart.
  EXPECT_RV(CKR_PIN_INCORRECT, setPin(rw, kPin, kPin)) << "new PIN equal to the old";
  EXPECT_EQ(sessionState(rw), CKS_RW_USER_FUNCTIONS) << "refusals keep the login";
  // Nothing changed.
  ASSERT_RV(CKR_OK, f->C_Logout(rw));
  EXPECT_RV(CKR_OK, login(rw, CKU_USER, kPin));
  // The file itself must still open with the original PIN, in case a refused change had reached
  // the disk.
  EXPECT_TRUE(kdbtoolAcceptsPin(inHome(kTokenFile), kPin));
}

TEST_F(LoginTest, SetPinSurvivesReopen) {
  const std::string newPin = "battery staple 7";
  CK_SLOT_ID slot = tokenSlot();
  CK_SESSION_HANDLE s = openSession(slot, kRW);
  ASSERT_RV(CKR_OK, login(s, CKU_USER, kPin));
  ASSERT_RV(CKR_OK, setPin(s, kPin, newPin));
  // Changing the PIN does not end the login; the session goes on under the new password without a
  // new C_Login.
  EXPECT_EQ(sessionState(s), CKS_RW_USER_FUNCTIONS);
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));

  slot = initializeSingleSlot();
  s = openSession(slot, kRW);
  EXPECT_RV(CKR_PIN_INCORRECT, login(s, CKU_USER, kPin));
  EXPECT_RV(CKR_OK, login(s, CKU_USER, newPin));
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));

  EXPECT_TRUE(kdbtoolAcceptsPin(inHome(kTokenFile), newPin));
  // The negative check gives the positive one its weight: a tool that accepted any PIN would pass
  // the line above.
  EXPECT_FALSE(kdbtoolAcceptsPin(inHome(kTokenFile), kPin));
}

TEST_F(LoginTest, SetPinAsSecurityOfficer) {
  CK_SLOT_ID slot = tokenSlot();
  CK_SESSION_HANDLE s = openSession(slot, kRW);
  ASSERT_RV(CKR_OK, login(s, CKU_SO, kPin));
  EXPECT_RV(CKR_OK, setPin(s, kPin, "so changed"));
  EXPECT_EQ(sessionState(s), CKS_RW_SO_FUNCTIONS);
  ASSERT_RV(CKR_OK, f->C_Logout(s));
  // The security officer's change applies to the ordinary user too, because the key database has a
  // single password. The old PIN fails for CKU_USER although only CKU_SO was logged in when it
  // changed.
  EXPECT_RV(CKR_PIN_INCORRECT, login(s, CKU_USER, kPin));
  EXPECT_RV(CKR_OK, login(s, CKU_USER, "so changed"));
}

// ---- token initialisation -------------------------------------------------

TEST_F(LoginTest, InitTokenLabel) {
  struct LabelCase {
    const char* name;
    std::vector<CK_UTF8CHAR> label;  // exactly the bytes handed over
    std::string expected;
  };
  // Builds the exact bytes passed as the label. With nul set a terminator follows, so "Short" is 6
  // bytes; without it a padded label is 32 bytes and nothing marks its end.
  auto bytes = [](const std::string& s, bool nul) {
    std::vector<CK_UTF8CHAR> v(s.begin(), s.end());
    if (nul) v.push_back(0);
    return v;
  };
  // 10 digits, 26 lower-case and 4 upper-case letters make 40. The different characters show where
  // the cut falls: 32 keeps the digits and the letters up to 'v'.
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  const std::vector<LabelCase> cases = {
      {"forty characters", bytes(forty, true), forty.substr(0, 32)},
      {"five characters", bytes("Short", true), padded("Short", 32)},
      {"blank-padded 32 bytes without NUL", bytes(padded("Standard", 32), false),
       padded("Standard", 32)},
      {"empty", bytes("", true), std::string(32, ' ')},
  };
  createToken(kTokenFile, kLabel, kPin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_SLOT_ID slot = initializeSingleSlot();
    // Exactly sized on the heap, so that a read past the label shows.
    std::unique_ptr<CK_UTF8CHAR[]> label(new CK_UTF8CHAR[c.label.size()]);
    std::copy(c.label.begin(), c.label.end(), label.get());
    // Has to come before openSession, because C_InitToken is refused while the slot has a session.
    EXPECT_RV(CKR_OK, initToken(slot, kPin, label.get()));
    EXPECT_EQ(field(tokenInfo(slot).label), c.expected);
    // The login state is not changed.
    CK_SESSION_HANDLE s = openSession(slot, kRW);
    EXPECT_EQ(sessionState(s), CKS_RW_PUBLIC_SESSION);
    EXPECT_RV(CKR_OK, login(s, CKU_USER, kPin));
    // Opening the database must not bring an old label back. For the empty label this means 32
    // blanks.
    EXPECT_EQ(field(tokenInfo(slot).label), c.expected) << "kept after a login";
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  }
}

TEST_F(LoginTest, InitTokenRefusals) {
  writeTokenInfo("KDB=" + kTokenFile + "\n\nKDB=second.tok\n");
  createToken(kTokenFile, kLabel, kPin);
  createToken("second.tok", "Second", "second pin");
  initialize();
  auto ids = slotList();
  ASSERT_EQ(ids.size(), 2u);
  const CK_UTF8CHAR label[] = "NewLabel";

  CK_SESSION_HANDLE ro = openSession(ids[0], kRO);
  // Tried with the right PIN, so that the open session is the only possible reason for the
  // refusal.
  EXPECT_RV(CKR_SESSION_EXISTS, initToken(ids[0], kPin, label)) << "even a read-only session";
  EXPECT_RV(CKR_OK, f->C_CloseSession(ro));

  // Sessions on another slot do not matter; a wrong PIN does.
  openSession(ids[1], kRW);
  EXPECT_RV(CKR_PIN_INCORRECT, initToken(ids[0], "wrong pin", label));
  // The label this slot shows without a Label line while its database is closed. Seeing it here
  // proves the refused call neither opened the database nor applied "NewLabel".
  EXPECT_EQ(field(tokenInfo(ids[0]).label), padded("RerivaveZadadezar", 32));
  EXPECT_RV(CKR_OK, initToken(ids[0], kPin, label));
  EXPECT_EQ(field(tokenInfo(ids[0]).label), padded("NewLabel", 32));
  // Later, with the database open from that call, a wrong PIN is still refused.
  EXPECT_RV(CKR_PIN_INCORRECT, initToken(ids[0], "wrong pin", label));
}

// ---- file names -------------------------------------------------------------

// Which file a configured token file name opens: the name with ".tok" when
// it has no extension; the ".token" file of the same base name when the
// first is missing, unusable or refuses the PIN.
TEST_F(LoginTest, TokenFileNameRules) {
  // The label is the evidence of which file was opened, so the two candidates of a case need
  // different labels.
  struct FileCase {
    const char* name;
    std::string configured;
    std::vector<std::pair<std::string, std::string>> files;     // file, its label (PIN kPin)
    std::vector<std::pair<std::string, std::string>> otherPin;  // file, label (another PIN)
    std::string damaged;                                        // a file holding no key database
    std::string expectedLabel;
  };
  const std::vector<FileCase> cases = {
      {"no extension gets .tok",
       "plain",
       {{"plain.tok", "PlainTok"}, {"plain.token", "PlainToken"}},
       {},
       "",
       "PlainTok"},
      {"missing .tok, .token present",
       "fallback.tok",
       {{"fallback.token", "FallbackToken"}},
       {},
       "",
       "FallbackToken"},
      {"no extension, only .token", "bare", {{"bare.token", "BareToken"}}, {}, "", "BareToken"},
      {"other extension, .token present",
       "store.kdb",
       {{"store.token", "StoreToken"}},
       {},
       "",
       "StoreToken"},
      {".tok refuses the PIN",
       "both.tok",
       {{"both.token", "BothToken"}},
       {{"both.tok", "BothTok"}},
       "",
       "BothToken"},
      {".tok unusable",
       "broken.tok",
       {{"broken.token", "BrokenToken"}},
       {},
       "broken.tok",
       "BrokenToken"},
      {".tok preferred",
       "pref.tok",
       {{"pref.tok", "PrefTok"}, {"pref.token", "PrefToken"}},
       {},
       "",
       "PrefTok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A leftover file from an earlier case could satisfy the fallback and hide a wrong choice, so
    // each case starts with an empty home directory.
    clearDirectory(homeDir());
    for (const auto& [file, label] : c.files) createToken(file, label, kPin);
    for (const auto& [file, label] : c.otherPin) createToken(file, label, "another pin");
    // 600 bytes of 'x': the file exists and can be read but holds no key database, which must lead
    // to the fallback just as a missing file does.
    if (!c.damaged.empty()) writeFile(inHome(c.damaged), std::string(600, 'x'));
    // Set before the module starts and scoped to one round, so the next case begins without this
    // configured name.
    ScopedEnv tokenFile("QRN_P11_TOKEN_FILE", c.configured);
    // Recorded beforehand because the answer differs by case: "pref.tok" exists, while "plain"
    // does not and must not appear, as the module works on "plain.tok".
    const bool configuredExisted = fileExists(inHome(c.configured));
    CK_SLOT_ID slot = initializeSingleSlot();
    CK_SESSION_HANDLE s = openSession(slot, kRO);
    // A wrong PIN fits neither candidate, so both are tried and refused. The next line shows that
    // this failed search does not spoil a later one with the right PIN.
    EXPECT_RV(CKR_PIN_INCORRECT, login(s, CKU_USER, "wrong"));
    EXPECT_RV(CKR_OK, login(s, CKU_USER, kPin));
    EXPECT_EQ(field(tokenInfo(slot).label), padded(c.expectedLabel, 32));
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    EXPECT_EQ(fileExists(inHome(c.configured)), configuredExisted)
        << "nothing created under the configured name";
  }
}

TEST_F(LoginTest, NeitherFilePresent) {
  ScopedEnv tokenFile("QRN_P11_TOKEN_FILE", "nothing");
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_SESSION_HANDLE s = openSession(slot, kRW);
  // A missing database is reported as CKR_PIN_INCORRECT, like a wrong PIN, with no code of its own
  // for the missing file.
  EXPECT_RV(CKR_PIN_INCORRECT, login(s, CKU_USER, kPin));
  EXPECT_RV(CKR_PIN_INCORRECT, login(s, CKU_SO, kPin));
  EXPECT_EQ(sessionState(s), CKS_RW_PUBLIC_SESSION);
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  // Looked at after C_Finalize, since a token is written back when it closes. Neither the failed
  // logins nor the shutdown may create either candidate.
  EXPECT_FALSE(fileExists(inHome("nothing.tok")));
  EXPECT_FALSE(fileExists(inHome("nothing.token")));
}

// ---- damaged key databases --------------------------------------------------

struct DamageCase {
  const char* name;
  std::function<std::string(const std::string&)> damage;  // original bytes -> new bytes
};

TEST_F(LoginTest, DamagedDatabaseRefusedAndLeftAsItWas) {
  const std::vector<DamageCase> cases = {
      {"truncated to half", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
      {"truncated by one byte", [](const std::string& b) { return b.substr(0, b.size() - 1); }},
      {"last byte flipped",
       [](const std::string& b) {
         // The functions work on a copy, because every case starts from the same pristine bytes.
         std::string d = b;
         d.back() ^= 0x01;
         return d;
       }},
      {"middle byte flipped",
       [](const std::string& b) {
         std::string d = b;
         d[d.size() / 2] ^= 0x80;
         return d;
       }},
      {"header byte flipped",
       [](const std::string& b) {
         std::string d = b;
         // Needs at least 11 bytes; the size check on the pristine file below guarantees them.
         d[10] ^= 0x04;
         return d;
       }},
      {"empty file", [](const std::string&) { return std::string(); }},
      {"not a key database", [](const std::string& b) { return std::string(b.size(), 'x'); }},
      {"trailing garbage", [](const std::string& b) { return b + "extra"; }},
  };
  // Built once outside the home directory and read into memory, so the cases damage identical
  // bytes and the module never meets the intact file.
  createTokenFile(workDir() + "/pristine.tok", kLabel, kPin);
  const auto pristine = readFile(workDir() + "/pristine.tok");
  ASSERT_TRUE(pristine.has_value());
  ASSERT_GT(pristine->size(), 16u);
  removeFile(workDir() + "/pristine.tok");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = c.damage(*pristine);
    writeFile(inHome(kTokenFile), damaged);
    CK_SLOT_ID slot = initializeSingleSlot();
    // Read-write on purpose: a read-only session would be a weaker test of whether the module
    // writes to a database it could not open.
    CK_SESSION_HANDLE s = openSession(slot, kRW);
    EXPECT_RV(CKR_PIN_INCORRECT, login(s, CKU_USER, kPin));
    EXPECT_RV(CKR_PIN_INCORRECT, login(s, CKU_SO, kPin));
    EXPECT_EQ(sessionState(s), CKS_RW_PUBLIC_SESSION);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    // Compared after C_Finalize, when any write-back would have happened. A deleted file fails as
    // well, because an absent result never equals the damaged bytes.
    EXPECT_EQ(readFile(inHome(kTokenFile)), damaged) << "file changed";
  }
}

// ---- write protection ---------------------------------------------------------

TEST_F(LoginTest, WriteProtectedTokenRefusesChanges) {
  // In PKCS#11 the token flag 0x2 is CKF_WRITE_PROTECTED, which 0xF includes. The configured value
  // is expected back unchanged in the token information.
  writeTokenInfo("TokenFlags=0xF\n");
  createToken(kTokenFile, kLabel, kPin);
  const auto before = readFile(inHome(kTokenFile));
  CK_SLOT_ID slot = initializeSingleSlot();
  EXPECT_EQ(tokenInfo(slot).flags, 0xFu);
  const CK_UTF8CHAR label[] = "Changed";
  EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, initToken(slot, kPin, label));

  CK_SESSION_HANDLE s = openSession(slot, kRW);
  // Write protection does not stop a login. The security officer is needed here because initPin
  // would otherwise fail for want of a login, before showing anything about the protection.
  ASSERT_RV(CKR_OK, login(s, CKU_SO, kPin));
  EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, initPin(s, "new pin"));
  EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, setPin(s, kPin, "new pin"));
  ASSERT_RV(CKR_OK, f->C_Logout(s));
  ASSERT_RV(CKR_OK, login(s, CKU_USER, kPin));
  EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, setPin(s, kPin, "new pin"));
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));

  EXPECT_EQ(readFile(inHome(kTokenFile)), before) << "a write-protected token never writes";
  EXPECT_TRUE(kdbtoolAcceptsPin(inHome(kTokenFile), kPin));
}

// ---- random numbers -------------------------------------------------------------

TEST_F(LoginTest, RandomNumbers) {
  CK_SLOT_ID slot = tokenSlot();
  CK_SESSION_HANDLE s = openSession(slot, kRO);
  std::vector<CK_BYTE> a(64, 0), b(64, 0);
  EXPECT_RV(CKR_USER_NOT_LOGGED_IN, f->C_GenerateRandom(s, a.data(), a.size()));
  CK_BYTE seed[] = "fixed seed bytes";
  // The size includes the terminating NUL, so 17 bytes are given as seed.
  EXPECT_RV(CKR_OK, f->C_SeedRandom(s, seed, sizeof seed)) << "no login needed to seed";
  ASSERT_RV(CKR_OK, login(s, CKU_USER, kPin));

  ASSERT_RV(CKR_OK, f->C_GenerateRandom(s, a.data(), a.size()));
  ASSERT_RV(CKR_OK, f->C_GenerateRandom(s, b.data(), b.size()));
  EXPECT_NE(a, b) << "two outputs with the same kept seed";
  // The buffer started as zeros, so this catches a call that reports success without writing
  // anything.
  EXPECT_NE(a, std::vector<CK_BYTE>(64, 0));

  // The same seed given again does not repeat the output.
  ASSERT_RV(CKR_OK, f->C_SeedRandom(s, seed, sizeof seed));
  std::vector<CK_BYTE> c(64, 0);
  ASSERT_RV(CKR_OK, f->C_GenerateRandom(s, c.data(), c.size()));
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);

  // Exactly the requested length is written.
  std::vector<CK_BYTE> d(40, 0xEE);
  ASSERT_RV(CKR_OK, f->C_GenerateRandom(s, d.data(), 31));
  // Of the 40 bytes 31 were requested, so the last 9 must still hold the 0xEE fill.
  EXPECT_EQ(std::vector<CK_BYTE>(d.begin() + 31, d.end()), std::vector<CK_BYTE>(9, 0xEE));

  // Longer than the generator's largest request (64 KiB): filled to the end.
  std::vector<CK_BYTE> e(200000, 0);
  ASSERT_RV(CKR_OK, f->C_GenerateRandom(s, e.data(), e.size()));
  const auto zeros = [](auto first, auto last) { return std::count(first, last, CK_BYTE{0}); };
  // 200000 bytes are three blocks of 65536 and a rest of 3392, which these last 4096 bytes cover.
  // Random data has about 16 zeros in 4096, so 64 leaves ample room, while an unfilled rest would
  // give thousands.
  EXPECT_LT(zeros(e.end() - 4096, e.end()), 64) << "the last part is random too";
  // About 781 zeros are expected in 200000 random bytes. The limit of 2000 would be passed by any
  // sizeable gap left unfilled in the middle.
  EXPECT_LT(zeros(e.begin(), e.end()), 2000);
}

TEST_F(LoginTest, RandomNeedsRngFlag) {
  // The value lacks CKF_RNG, which is 0x1 in PKCS#11.
  writeTokenInfo("TokenFlags=0x4\n");
  CK_SLOT_ID slot = tokenSlot();
  CK_SESSION_HANDLE s = openSession(slot, kRO);
  // Logged in first, so that the refusal below can only come from the missing flag. Seeding does
  // not depend on that flag and still succeeds.
  ASSERT_RV(CKR_OK, login(s, CKU_USER, kPin));
  CK_BYTE out[16];
  EXPECT_RV(CKR_RANDOM_NO_RNG, f->C_GenerateRandom(s, out, sizeof out));
  CK_BYTE seed[] = {1, 2, 3};
  EXPECT_RV(CKR_OK, f->C_SeedRandom(s, seed, sizeof seed));
}

// ---- the removal list -----------------------------------------------------------

std::string removalList() { return inHome("qrncmspkcs11.remove"); }

struct RemovalCase {
  const char* name;
  std::string content;
  // Whether the token is expected to remain present, so false means the list did remove it.
  bool present;
};

TEST_F(LoginTest, RemovalListMatching) {
  // "LoginTestToken" has 14 characters, so 18 blanks follow. Those blanks are part of the match.
  const std::string l = padded(kLabel, 32);
  // A line counts only if it is exactly the 32-character label; one blank less or more and the
  // token stays. Length also matters before the match: a preceding line of 63 characters is
  // skipped, while one of 64 or more keeps the label after it from being found. A list of
  // kMaxConfigFileSize bytes is honoured, one byte more and it removes nothing.
  const std::vector<RemovalCase> cases = {
      {"exact label", l + "\n", false},
      {"exact label, no line feed", l, false},
      {"after other labels", padded("Other", 32) + "\n\n" + l + "\n", false},
      {"31 characters", l.substr(0, 31) + "\n", true},
      {"33 characters", l + " \n", true},
      {"unpadded label", kLabel + "\n", true},
      {"after a line of 70 characters", std::string(70, 'z') + "\n" + l + "\n", true},
      {"after a line of 64 characters", std::string(64, 'z') + "\n" + l + "\n", true},
      {"after a line of 63 characters", std::string(63, 'z') + "\n" + l + "\n", false},
      {"other labels only", padded("Other", 32) + "\n" + padded("", 32) + "\n", true},
      {"empty", "", true},
      {"in a list of the largest size", withFillerLines(l + "\n", kMaxConfigFileSize), false},
      {"in a list over the size bound", withFillerLines(l + "\n", kMaxConfigFileSize + 1), true},
  };
  // No key database is created in this test. The label to match comes from the configuration, so
  // the list works without a login.
  writeTokenInfo("Label=" + kLabel + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(removalList(), c.content);
    CK_SLOT_ID slot = initializeSingleSlot();
    CK_SLOT_INFO info{};
    // The slot itself still answers when its token is removed; only the presence flag in the
    // result changes.
    EXPECT_RV(CKR_OK, f->C_GetSlotInfo(slot, &info));
    EXPECT_EQ((info.flags & CKF_TOKEN_PRESENT) != 0, c.present);
    CK_TOKEN_INFO token{};
    EXPECT_RV(c.present ? CKR_OK : CKR_TOKEN_NOT_PRESENT, f->C_GetTokenInfo(slot, &token));
    EXPECT_EQ(slotList(true).size(), c.present ? 1u : 0u);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  }
}

// A removal list that is not a regular file removes nothing, and a FIFO
// must not make the module wait for a writer.
TEST_F(LoginTest, RemovalListThatIsNotAFileRemovesNothing) {
  writeTokenInfo("Label=" + kLabel + "\n");
  for (const NonRegularFile& file : nonRegularFiles()) {
    SCOPED_TRACE(file.name);
    file.make(removalList());
    // Wrapped in a function so that it can be run under the check below, because opening a FIFO
    // for reading can block until somebody opens it for writing.
    const auto presenceChecks = [&] {
      CK_SLOT_ID slot = initializeSingleSlot();
      CK_SLOT_INFO info{};
      EXPECT_RV(CKR_OK, f->C_GetSlotInfo(slot, &info));
      EXPECT_NE(info.flags & CKF_TOKEN_PRESENT, 0u);
      CK_TOKEN_INFO token{};
      EXPECT_RV(CKR_OK, f->C_GetTokenInfo(slot, &token));
      EXPECT_EQ(field(token.label), padded(kLabel, 32));
      EXPECT_EQ(slotList(true).size(), 1u);
    };
    EXPECT_TRUE(returnsWithoutAWriter(removalList(), presenceChecks))
        << "the module waited on the " << file.name;
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    // The next kind of file is made at the same path, so this one has to go first.
    removeFile(removalList());
  }
}

TEST_F(LoginTest, RemovedTokenLogsOutAndComesBack) {
  writeTokenInfo("Label=" + kLabel + "\n");
  CK_SLOT_ID slot = tokenSlot();
  CK_SESSION_HANDLE s = openSession(slot, kRW);
  ASSERT_RV(CKR_OK, login(s, CKU_USER, kPin));
  CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
  // Started while present, so that the update below meets a running digest
  // where the module provides one.
  CK_RV digestInit = f->C_DigestInit(s, &sha1);

  // Written while the module is running and logged in. The calls below must notice it without a
  // new C_Initialize.
  writeFile(removalList(), padded(kLabel, 32) + "\n");
  CK_TOKEN_INFO token{};
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, f->C_GetTokenInfo(slot, &token));
  CK_SESSION_INFO info{};
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, f->C_GetSessionInfo(s, &info));
  CK_BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CK_BYTE out[64];
  CK_ULONG outLen = sizeof out;
  // Calls that continue an operation answer CKR_DEVICE_REMOVED, the other session and token calls
  // below CKR_TOKEN_NOT_PRESENT. No encryption or signature was ever started, so the removal is
  // reported ahead of the missing operation.
  EXPECT_RV(CKR_DEVICE_REMOVED, f->C_DigestUpdate(s, data, sizeof data))
      << "digest init answered " << rvName(digestInit);
  EXPECT_RV(CKR_DEVICE_REMOVED, f->C_EncryptUpdate(s, data, sizeof data, out, &outLen));
  EXPECT_RV(CKR_DEVICE_REMOVED, f->C_SignFinal(s, out, &outLen));
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, login(s, CKU_USER, kPin));
  CK_ULONG count = 0;
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, f->C_GetMechanismList(slot, nullptr, &count));
  CK_SESSION_HANDLE refused = 0;
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, f->C_OpenSession(slot, kRO, nullptr, nullptr, &refused));
  CK_MECHANISM_INFO mechanismInfo{};
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, f->C_GetMechanismInfo(slot, CKM_SHA_1, &mechanismInfo));
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, f->C_SeedRandom(s, data, sizeof data));
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, f->C_GenerateRandom(s, out, sizeof out));
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, f->C_Logout(s));
  CK_SLOT_INFO slotInfo{};
  EXPECT_RV(CKR_OK, f->C_GetSlotInfo(slot, &slotInfo));
  EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
  // Sessions stay open and can be closed.
  CK_SESSION_HANDLE second = s + 1;
  // Handles count upwards, so s + 1 is the one the refused C_OpenSession would have given out.
  EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_CloseSession(second)) << "the refused open made none";

  removeFile(removalList());
  EXPECT_RV(CKR_OK, f->C_GetTokenInfo(slot, &token));
  // The handle from before the removal works again, but as a public session: the token's return
  // does not restore the login.
  EXPECT_EQ(sessionState(s), CKS_RW_PUBLIC_SESSION) << "the removal logged the token out";
  EXPECT_RV(CKR_OK, login(s, CKU_USER, kPin));
  EXPECT_EQ(sessionState(s), CKS_RW_USER_FUNCTIONS);
  CK_SESSION_HANDLE next = openSession(slot, kRO);
  EXPECT_EQ(next, s + 2) << "the refused open used up a handle";
}

// The removal list sits beside the default token file, whatever token file a
// slot is configured with; it is only read.
TEST_F(LoginTest, RemovalListBesideDefaultTokenFile) {
  writeTokenInfo("Label=" + kLabel + "\nKDB=sub/own.tok\n");
  const std::string line = padded(kLabel, 32) + "\n";
  std::filesystem::create_directories(inHome("sub"));
  // The name the list would have if it were derived from this slot's own token file. It holds a
  // matching line, so reading it would remove the token.
  writeFile(inHome("sub/own.remove"), line);
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_TOKEN_INFO token{};
  EXPECT_RV(CKR_OK, f->C_GetTokenInfo(slot, &token))
      << "a list beside the slot's own file is not read";
  writeFile(removalList(), line);
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, f->C_GetTokenInfo(slot, &token));
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  // Checked after C_Finalize, so that a write during the shutdown would show too.
  EXPECT_EQ(readFile(removalList()), line);
}

}  // namespace
}  // namespace qrntest
