// The module's trace as an operator sees it: the one-line record of a
// refused call, and no PIN anywhere in the file. The trace is configured
// from the environment when the module is loaded, so this executable sets
// it before any test runs.
#include <sstream>

#include "trace_capture.h"

namespace qrntest {
namespace {

const TraceCapture gTrace("qrnp11-trace");

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& what) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(what) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class TraceTest : public ModuleTest {};

TEST_F(TraceTest, RefusedCallWritesOneRecord) {
  CK_SLOT_ID slot = initializeSingleSlot();
  const std::string slotRecord = "PKCS11DriverException(CKR_SLOT_ID_INVALID), in ";
  const size_t before = occurrences(gTrace.text(), slotRecord);
  CK_SESSION_HANDLE h = 0;
  EXPECT_RV(CKR_SLOT_ID_INVALID,
            f->C_OpenSession(slot + 500, CKF_SERIAL_SESSION, nullptr, nullptr, &h));
  const std::string text = gTrace.text();
  ASSERT_EQ(occurrences(text, slotRecord), before + 1) << text;

  // Class, return code, the throwing source file and line; no message part.
  auto lines = linesWith(text, slotRecord);
  ASSERT_FALSE(lines.empty());
  const std::string& line = lines.back();
  const std::string where = line.substr(line.find(slotRecord) + slotRecord.size());
  const size_t open = where.find('[');
  ASSERT_NE(open, std::string::npos) << line;
  EXPECT_NE(where.substr(0, open).find("pkcs11driverworld"), std::string::npos) << line;
  ASSERT_GE(where.size(), open + 3) << line;
  EXPECT_EQ(where.back(), ']') << line;
  const std::string number = where.substr(open + 1, where.size() - open - 2);
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << line;

  const std::string sessionRecord = "PKCS11DriverException(CKR_SESSION_HANDLE_INVALID), in ";
  const size_t sessionsBefore = occurrences(text, sessionRecord);
  CK_SESSION_INFO info;
  EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(0x7FFFFF00, &info));
  EXPECT_EQ(occurrences(gTrace.text(), sessionRecord), sessionsBefore + 1);
}

// C_Initialize says which home it used and why, and whether the
// token-information file was there: the answer to "where does it look?".
TEST_F(TraceTest, InitializeSaysWhereItLooked) {
  const size_t before = linesWith(gTrace.text(), "home directory \"").size();
  initializeSingleSlot();
  const auto lines = linesWith(gTrace.text(), "home directory \"");
  ASSERT_EQ(lines.size(), before + 1) << gTrace.text();
  const std::string& line = lines.back();
  EXPECT_NE(line.find("home directory \"" + homeDir() + "\" (VIRARAPKCS11DRIVER_HOME is set)"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("does not exist"), std::string::npos) << line;
  EXPECT_NE(line.find("token-information file \"" + inHome("tokeninfo") + "\" absent"),
            std::string::npos)
      << line;
}

TEST_F(TraceTest, PinsNeverReachTheTrace) {
  const std::string pin = "Tr4ce-Secret-PIN-9931";
  const std::string wrong = "Wr0ng-Secret-PIN-5519";
  const std::string changed = "N3w-Secret-PIN-7720";
  createToken("qrncmspkcs11.tok", "TraceToken", pin);
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_SESSION_HANDLE rw = openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  CK_SESSION_HANDLE ro = openSession(slot, CKF_SERIAL_SESSION);
  EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, wrong));
  EXPECT_RV(CKR_SESSION_READ_ONLY_EXISTS, login(rw, CKU_SO, pin));
  EXPECT_RV(CKR_OK, login(rw, CKU_USER, pin));
  EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN, login(rw, CKU_USER, pin));
  std::string o = wrong, n = changed;
  EXPECT_RV(CKR_PIN_INCORRECT, f->C_SetPIN(rw, utf8(o), o.size(), utf8(n), n.size()));
  o = pin;
  EXPECT_RV(CKR_SESSION_READ_ONLY, f->C_SetPIN(ro, utf8(o), o.size(), utf8(n), n.size()));
  EXPECT_RV(CKR_OK, f->C_SetPIN(rw, utf8(o), o.size(), utf8(n), n.size()));
  EXPECT_RV(CKR_OK, f->C_Logout(rw));
  EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, pin));
  std::string label = "Label";
  EXPECT_RV(CKR_SESSION_EXISTS, f->C_InitToken(slot, utf8(n), n.size(), utf8(label)));
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));

  const std::string text = gTrace.text();
  EXPECT_NE(text.find("PKCS11DriverException(CKR_PIN_INCORRECT)"), std::string::npos)
      << "the trace is on";
  for (const std::string& secret : {pin, wrong, changed}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(text.find(hex(secret)), std::string::npos) << "hex of " << secret;
    EXPECT_EQ(text.find(secret.substr(0, 12)), std::string::npos) << "part of " << secret;
  }
}

}  // namespace
}  // namespace qrntest
