// The standard rules of later Cryptoki versions that a modern slot follows
// where a classic slot keeps its 2.0 answers: templates that repeat an
// attribute, and the sessions' and logins' rules. Every case states the
// answer of both profiles; the classic ones are the module's long-standing
// answers.
#include <string>

#include "crypto_support.h"

namespace qrntest {
namespace {

// What a case expects on each profile.
struct Answer {
  CK_RV classic;
  CK_RV modern;
};

class ProfileRulesTest : public CryptoTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    CryptoTest::SetUp();
    if (HasFatalFailure() || !modern()) return;
    restartModule("Profile=modern\n");
    loginUser();
  }

  bool modern() const { return std::string(GetParam()) == "modern"; }
  CK_RV expected(const Answer& answer) const { return modern() ? answer.modern : answer.classic; }
};

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileRulesTest, ::testing::Values("classic", "modern"),
                         [](const auto& info) { return std::string(info.param); });

// ---- templates ---------------------------------------------------------------------

// A type given twice: the same value is accepted on both; different values
// are refused on modern (classic takes the first).
TEST_P(ProfileRulesTest, ARepeatedAttributeMustRepeatItsValue) {
  const RsaKey& key = rsaKey(1024);
  const Answer differing{CKR_OK, CKR_TEMPLATE_INCONSISTENT};
  const Answer same{CKR_OK, CKR_OK};
  struct Case {
    const char* name;
    Answer answer;
    Attrs extra;
  };
  const Case cases[] = {
      {"label twice, different", differing, Attrs().text(CKA_LABEL, "second")},
      {"label twice, the same", same, Attrs().text(CKA_LABEL, "first")},
      {"a flag twice, different", differing,
       Attrs().boolean(CKA_VERIFY, true).boolean(CKA_VERIFY, false)},
      {"a flag twice, different lengths", differing,
       Attrs().boolean(CKA_VERIFY, true).bytes(CKA_VERIFY, Bytes{1, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attrs attrs = rsaPublicTemplate(key, "first");
    attrs.add(c.extra);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_RV(expected(c.answer), create(rw, attrs, &h)) << "C_CreateObject";
    if (h == CK_INVALID_HANDLE) continue;
    EXPECT_EQ(label(h), "first") << "the first record counts";
    Attrs change = Attrs().text(CKA_LABEL, "first");
    change.add(c.extra);
    EXPECT_RV(expected(c.answer), set(h, change)) << "C_SetAttributeValue";
    destroy(h);
  }

  // Key-pair generation, in either template; a search template is no
  // template of values.
  KeyPairHandles pair =
      generate(CKM_EC_KEY_PAIR_GEN,
               Attrs().bytes(CKA_EC_PARAMS, p256Params()).text(CKA_LABEL, "a").text(CKA_LABEL, "b"),
               Attrs().boolean(CKA_SIGN, true));
  EXPECT_RV(expected(differing), pair.rv) << "public template";
  pair = generate(CKM_EC_KEY_PAIR_GEN, Attrs().bytes(CKA_EC_PARAMS, p256Params()),
                  Attrs().boolean(CKA_SIGN, true).boolean(CKA_SIGN, false));
  EXPECT_RV(expected(differing), pair.rv) << "private template";
  EXPECT_EQ(find(Attrs().text(CKA_LABEL, "x").text(CKA_LABEL, "y")).rv, CKR_OK) << "a search";
}

// ---- sessions -------------------------------------------------------------------------

// Modern: a session object belongs to the session that made it; the other
// sessions see it meanwhile. Classic: it lives until C_Finalize.
TEST_P(ProfileRulesTest, ASessionObjectEndsWithItsSession) {
  const RsaKey& key = rsaKey(1024);
  auto lifetime = [&] { return find(Attrs().text(CKA_LABEL, "lifetime"), rw).handles.size(); };

  const CK_SESSION_HANDLE maker = openSession(slot);
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  Attrs created = rsaPublicTemplate(key, "lifetime");
  ASSERT_RV(CKR_OK, create(maker, created, &h));
  const KeyPairHandles pair = generate(
      CKM_EC_KEY_PAIR_GEN, Attrs().bytes(CKA_EC_PARAMS, p256Params()).text(CKA_LABEL, "lifetime"),
      Attrs().text(CKA_LABEL, "lifetime"), maker);
  ASSERT_RV(CKR_OK, pair.rv);
  EXPECT_EQ(lifetime(), 3u) << "seen by the other sessions while the maker is open";
  ASSERT_RV(CKR_OK, f->C_CloseSession(maker));
  EXPECT_EQ(lifetime(), modern() ? 0u : 3u);
  CK_ATTRIBUTE record{CKA_LABEL, nullptr, 0};
  EXPECT_RV(modern() ? CKR_OBJECT_HANDLE_INVALID : CKR_OK,
            f->C_GetAttributeValue(rw, h, &record, 1));

  // C_CloseAllSessions takes every session's objects.
  const CK_SESSION_HANDLE other = openSession(slot);
  Attrs again = rsaPublicTemplate(key, "lifetime");
  ASSERT_RV(CKR_OK, create(other, again, &h));
  ASSERT_RV(CKR_OK, f->C_CloseAllSessions(slot));
  rw = openSession(slot);
  if (modern()) loginUser();
  EXPECT_EQ(lifetime(), modern() ? 0u : 4u);
}

// Modern: closing a slot's last session logs its user out; closing one of
// two does not. Classic: the login lasts until C_Logout.
TEST_P(ProfileRulesTest, ClosingTheLastSessionLogsOut) {
  const CK_SESSION_HANDLE second = openSession(slot);
  EXPECT_EQ(sessionState(second), CKS_RW_USER_FUNCTIONS);
  ASSERT_RV(CKR_OK, f->C_CloseSession(second));
  EXPECT_EQ(sessionState(rw), CKS_RW_USER_FUNCTIONS) << "another session is still open";

  ASSERT_RV(CKR_OK, f->C_CloseSession(rw));
  rw = openSession(slot);
  EXPECT_EQ(sessionState(rw), modern() ? CKS_RW_PUBLIC_SESSION : CKS_RW_USER_FUNCTIONS);
  EXPECT_RV(modern() ? CKR_OK : CKR_USER_ALREADY_LOGGED_IN, login(rw, CKU_USER, kPin));

  ASSERT_RV(CKR_OK, f->C_CloseAllSessions(slot));
  rw = openSession(slot);
  EXPECT_EQ(sessionState(rw), modern() ? CKS_RW_PUBLIC_SESSION : CKS_RW_USER_FUNCTIONS);
}

// Modern: while the security officer is logged in no read-only session
// opens, and a login of the other user type answers
// CKR_USER_ANOTHER_ALREADY_LOGGED_IN. Classic: read-only sessions open, and
// every second login answers CKR_USER_ALREADY_LOGGED_IN.
TEST_P(ProfileRulesTest, TheSecurityOfficersRules) {
  const CK_FLAGS readOnly = CKF_SERIAL_SESSION;
  EXPECT_RV(modern() ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN : CKR_USER_ALREADY_LOGGED_IN,
            login(rw, CKU_SO, kPin))
      << "SO while the user is logged in";
  EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN, login(rw, CKU_USER, kPin)) << "the user again";
  logout();
  ASSERT_RV(CKR_OK, login(rw, CKU_SO, kPin));
  EXPECT_RV(modern() ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN : CKR_USER_ALREADY_LOGGED_IN,
            login(rw, CKU_USER, kPin))
      << "the user while the SO is logged in";
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  EXPECT_RV(modern() ? CKR_SESSION_READ_WRITE_SO_EXISTS : CKR_OK,
            f->C_OpenSession(slot, readOnly, nullptr, nullptr, &h));
  CK_SESSION_HANDLE second = CK_INVALID_HANDLE;
  EXPECT_RV(CKR_OK, f->C_OpenSession(slot, readOnly | CKF_RW_SESSION, nullptr, nullptr, &second))
      << "read-write sessions open";
  logout();
  EXPECT_RV(CKR_OK, f->C_OpenSession(slot, readOnly, nullptr, nullptr, &h)) << "after the SO";
}

// Modern: a refused login sets the user's "PIN count low" flag until that
// user logs in; nothing is locked. Classic: the flags stay as configured.
TEST_P(ProfileRulesTest, ARefusedLoginSetsPinCountLow) {
  const CK_FLAGS lowFlags = CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW;
  auto low = [&] { return tokenInfo(slot).flags & lowFlags; };
  logout();
  EXPECT_EQ(low(), 0u);
  EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, "wrong"));
  EXPECT_EQ(low(), modern() ? CKF_USER_PIN_COUNT_LOW : 0u);
  EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_SO, "wrong"));
  EXPECT_EQ(low(), modern() ? lowFlags : 0u);
  for (int i = 0; i < 5; ++i) EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, "wrong"));
  ASSERT_RV(CKR_OK, login(rw, CKU_USER, kPin)) << "never locked";
  EXPECT_EQ(low(), modern() ? CKF_SO_PIN_COUNT_LOW : 0u) << "the user's flag goes at its login";
  logout();
  ASSERT_RV(CKR_OK, login(rw, CKU_SO, kPin));
  EXPECT_EQ(low(), 0u);
}

// Before the process's first login: modern looks an unknown handle up as
// unknown and reaches session objects; classic answers CKR_DEVICE_MEMORY
// for every lookup until a login.
TEST_P(ProfileRulesTest, LookupsBeforeTheFirstLogin) {
  restartModule(modern() ? "Profile=modern\n" : "");
  const Answer unknown{CKR_DEVICE_MEMORY, CKR_OBJECT_HANDLE_INVALID};
  const CK_OBJECT_HANDLE nothing = 0x7777;
  CK_ATTRIBUTE record{CKA_LABEL, nullptr, 0};
  EXPECT_RV(expected(unknown), f->C_GetAttributeValue(rw, nothing, &record, 1));
  Attrs change = Attrs().text(CKA_LABEL, "x");
  EXPECT_RV(expected(unknown), set(nothing, change));
  EXPECT_RV(expected(unknown), destroy(nothing));
  CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
  EXPECT_RV(expected(unknown), f->C_SignInit(rw, &mechanism, nothing));

  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  Attrs created = rsaPublicTemplate(rsaKey(1024), "before login");
  ASSERT_RV(CKR_OK, create(rw, created, &h));
  EXPECT_RV(modern() ? CKR_OK : CKR_DEVICE_MEMORY, f->C_GetAttributeValue(rw, h, &record, 1))
      << "a session object made before the login";
}

// A read-only session makes session objects by every path on modern (key
// pairs included); token objects answer CKR_SESSION_READ_ONLY on both.
TEST_P(ProfileRulesTest, AReadOnlySessionMakesSessionObjects) {
  const CK_SESSION_HANDLE ro = openSession(slot, CKF_SERIAL_SESSION);
  auto pair = [&](bool token) {
    return generate(CKM_EC_KEY_PAIR_GEN, Attrs().bytes(CKA_EC_PARAMS, p256Params()),
                    Attrs().boolean(CKA_TOKEN, token).boolean(CKA_SIGN, true), ro)
        .rv;
  };
  EXPECT_RV(expected({CKR_SESSION_READ_ONLY, CKR_OK}), pair(false)) << "a session pair";
  EXPECT_RV(CKR_SESSION_READ_ONLY, pair(true)) << "a token pair";
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  Attrs session = rsaPublicTemplate(rsaKey(1024), "ro session");
  EXPECT_RV(CKR_OK, create(ro, session, &h)) << "C_CreateObject of a session object";
  Attrs token = rsaPublicTemplate(rsaKey(1024), "ro token");
  token.boolean(CKA_TOKEN, true);
  EXPECT_RV(CKR_SESSION_READ_ONLY, create(ro, token, &h)) << "C_CreateObject of a token object";
}

}  // namespace
}  // namespace qrntest
