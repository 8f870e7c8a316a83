// Support for the tests that drive the module (libqrnp11d.so, qrnp11d.dll)
// through its real entry points, the way an application does: load it,
// C_GetFunctionList, then calls through the list.
//
// The module is loaded once per process and stays loaded (its counters and
// load-time globals live for the process). Before loading, the process gets
// a private home directory (VIRARAPKCS11DRIVER_HOME), because the module
// fixes its default token file path and its removal list path from that
// variable at load; a child process (qrntestplatform.h) takes its parent's
// directories, which it inherits in the environment. Every ModuleTest starts with that home
// directory empty, the configuration variables unset, and ends with C_Finalize.
#ifndef QRN_TESTS_MODULE_FIXTURE_H
#define QRN_TESTS_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qrnp11/pkcs11.h"
#include "qrntestplatform.h"

namespace qrntest {

// ---- the module -----------------------------------------------------------

// Loads the module on first use (all symbols resolved, never unloaded) and
// returns its function list. Fails the calling test when loading fails.
CK_FUNCTION_LIST* p11();
// The loaded module (loads it if needed); null when loading failed.
const SharedLibrary* moduleLibrary();
// Path of the module and of the key-database tool.
const char* modulePath();
const char* kdbtoolPath();

// The process's module home directory (no trailing '/'), fixed before load,
// and a private scratch directory for files that must not sit in the home
// (PIN files, expected copies).
const std::string& homeDir();
const std::string& workDir();
// homeDir() + "/" + name.
std::string inHome(const std::string& name);

// ---- return codes ---------------------------------------------------------

// "NAME (0xhex)": the return code's name (qrnp11/ckrnames.h, 2.0 and the
// later codes it lists) and its value; "(0xhex)" for a code it does not name.
std::string rvName(CK_RV rv);
::testing::AssertionResult rvEqual(const char* expectedExpr, const char* actualExpr, CK_RV expected,
                                   CK_RV actual);
#define EXPECT_RV(expected, call) EXPECT_PRED_FORMAT2(::qrntest::rvEqual, expected, call)
#define ASSERT_RV(expected, call) ASSERT_PRED_FORMAT2(::qrntest::rvEqual, expected, call)

// ---- fixed-width text fields ---------------------------------------------

// text cut or padded with blanks to width.
std::string padded(const std::string& text, size_t width);
template <size_t N>
std::string field(const CK_UTF8CHAR (&bytes)[N]) {
  return std::string(reinterpret_cast<const char*>(bytes), N);
}

// ---- files and environment -----------------------------------------------

void writeFile(const std::string& path, const std::string& content);
std::optional<std::string> readFile(const std::string& path);
bool fileExists(const std::string& path);
void removeFile(const std::string& path);
// Removes everything inside dir, keeping dir itself.
void clearDirectory(const std::string& dir);

// Files that exist but are not regular files: how to make one at a path.
struct NonRegularFile {
  const char* name;
  void (*make)(const std::string& path);
};
// A FIFO and a directory.
const std::vector<NonRegularFile>& nonRegularFiles();

// Runs call and says whether it returned by itself. One still running after
// a generous time gets a writer that opens and closes the FIFO at path (if
// path is one), which ends a wait on it, and the answer is false. Guards the
// tests of a FIFO against hanging the run.
bool returnsWithoutAWriter(const std::string& path, const std::function<void()>& call);

// The size bound the module sets for its token-information file and its
// removal list.
inline constexpr size_t kMaxConfigFileSize = 1024 * 1024;
// content followed by lines of 'z' (no '=', at most 64 bytes with their line
// feed) up to size bytes.
std::string withFillerLines(std::string content, size_t size);

// TempDir and ScopedEnv: qrntestplatform.h.

// Changes the working directory and restores it on destruction.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string saved_;
};

// Makes a directory refuse new entries for as long as it lives: as root
// (whom permissions do not stop) with the immutable attribute, otherwise
// with mode 0555. engaged() tells whether a probe file was refused; release()
// (or destruction) gives the directory back its attributes or mode.
class WriteRefusingDirectory {
 public:
  explicit WriteRefusingDirectory(std::string dir);
  ~WriteRefusingDirectory();
  WriteRefusingDirectory(const WriteRefusingDirectory&) = delete;
  WriteRefusingDirectory& operator=(const WriteRefusingDirectory&) = delete;

  bool engaged() const { return engaged_; }
  void release();

 private:
  std::string dir_;
  bool immutableSet_ = false;
  int savedFlags_ = 0;
  bool modeSet_ = false;
  unsigned savedMode_ = 0;
  bool engaged_ = false;
};

// ---- the key-database tool ------------------------------------------------

// Runs command[0] (a path) with the rest as arguments, standard input from
// /dev/null; returns its exit status (-1 when it did not exit normally) and,
// when output is given, what it printed on standard output and error.
int runProgram(const std::vector<std::string>& command, std::string* output = nullptr);
// Runs the tool with the arguments; returns its exit status (-1 when it did
// not exit normally) and, when output is given, what it printed.
int runKdbtool(const std::vector<std::string>& args, std::string* output = nullptr);
// A file in workDir() whose first line is pin; returns its path.
std::string writePinFile(const std::string& pin);
// Creates the key database path (absolute) with label and PIN, cheap KDF.
// Fails the calling test when the tool fails.
void createTokenFile(const std::string& path, const std::string& label, const std::string& pin);
// True when the tool opens path with pin.
bool kdbtoolAcceptsPin(const std::string& path, const std::string& pin);

// ---- a test with the module loaded ---------------------------------------

struct SlotView {
  CK_SLOT_ID id = 0;
  CK_RV slotRv = CKR_GENERAL_ERROR;
  CK_SLOT_INFO slot{};
  CK_RV tokenRv = CKR_GENERAL_ERROR;
  CK_TOKEN_INFO token{};
};

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the token-information file under its default name in the home.
  void writeTokenInfo(const std::string& content);
  // A key database in the home directory.
  void createToken(const std::string& name, const std::string& label, const std::string& pin);

  // C_Initialize(nullptr), expecting CKR_OK.
  void initialize();
  // The slot list (all slots, or those with a token present).
  std::vector<CK_SLOT_ID> slotList(bool tokenPresent = false);
  // C_Initialize and the identifier of the only slot; 0 on failure.
  CK_SLOT_ID initializeSingleSlot();
  // Slot and token information of every slot, in slot list order.
  std::vector<SlotView> slotViews();
  CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot);
  // Opens a session and expects CKR_OK; returns the handle (0 on failure).
  CK_SESSION_HANDLE openSession(CK_SLOT_ID slot,
                                CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION);
  CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE type, const std::string& pin);
  // The session's state, or ~0 when C_GetSessionInfo fails.
  CK_STATE sessionState(CK_SESSION_HANDLE session);

  CK_FUNCTION_LIST* f = nullptr;

 private:
  std::optional<ScopedEnv> tokinfoEnv_;
  std::optional<ScopedEnv> tokenFileEnv_;
  std::optional<ScopedEnv> profileEnv_;
};

// Bytes of a string as the non-const pointer the Cryptoki signatures want.
inline CK_UTF8CHAR_PTR utf8(std::string& s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(s.data()); }

}  // namespace qrntest

#endif
