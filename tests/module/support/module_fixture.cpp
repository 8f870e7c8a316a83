#include "module_fixture.h"

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "qrnp11/ckrnames.h"

namespace qrntest {
namespace {

namespace fs = std::filesystem;

// Names the process's directories for its child processes.
constexpr const char* kRootVariable = "QRN_TEST_MODULE_ROOT";

// The process's directories: made before the module is loaded, removed at
// exit; a child process shares its parent's and leaves them.
struct ProcessDirs {
  std::string root;
  std::string home;
  std::string work;
  bool owned = false;
  ProcessDirs() {
    const std::optional<std::string> inherited = getEnv(kRootVariable);
    if (isChildProcess() && inherited) {
      root = *inherited;
    } else {
      root = makeTempDirectory("qrnp11-module");
      owned = true;
      setEnv(kRootVariable, root);
    }
    home = root + "/home";
    work = root + "/work";
    fs::create_directories(home);
    fs::create_directories(work);
  }
  ~ProcessDirs() {
    std::error_code ec;
    if (owned) fs::remove_all(root, ec);
  }
};

ProcessDirs& dirs() {
  static ProcessDirs d;
  return d;
}

struct Module {
  std::unique_ptr<SharedLibrary> library;
  CK_FUNCTION_LIST* list = nullptr;
  std::string error;
  Module() {
    // The module reads its home directory while it is being loaded.
    setEnv("VIRARAPKCS11DRIVER_HOME", dirs().home);
    library = std::make_unique<SharedLibrary>(QRN_MODULE_PATH);
    if (!library->loaded()) {
      error = library->error();
      return;
    }
    library->keepLoaded();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(library->symbol("C_GetFunctionList"));
    if (get == nullptr) {
      error = "C_GetFunctionList is not exported";
      return;
    }
    CK_RV rv = get(&list);
    if (rv != CKR_OK || list == nullptr) {
      error = "C_GetFunctionList answered " + rvName(rv);
      list = nullptr;
    }
  }
  // Deliberately never unloaded: the module's state is per process.
};

Module& module() {
  static Module m;
  return m;
}

}  // namespace

// ---- the module -----------------------------------------------------------

CK_FUNCTION_LIST* p11() {
  Module& m = module();
  if (m.list == nullptr) ADD_FAILURE() << "module " << QRN_MODULE_PATH << ": " << m.error;
  return m.list;
}

const SharedLibrary* moduleLibrary() {
  Module& m = module();
  if (!m.library->loaded()) {
    ADD_FAILURE() << "module " << QRN_MODULE_PATH << ": " << m.error;
    return nullptr;
  }
  return m.library.get();
}

const char* modulePath() { return QRN_MODULE_PATH; }
const char* kdbtoolPath() { return QRN_KDBTOOL_PATH; }

const std::string& homeDir() { return dirs().home; }
const std::string& workDir() { return dirs().work; }
std::string inHome(const std::string& name) { return homeDir() + "/" + name; }

// ---- return codes ---------------------------------------------------------

std::string rvName(CK_RV rv) {
  std::ostringstream out;
  if (const char* name = ckrNameAnyVersion(rv)) out << name << " ";
  out << "(0x" << std::hex << rv << ")";
  return out.str();
}

::testing::AssertionResult rvEqual(const char* expectedExpr, const char* actualExpr, CK_RV expected,
                                   CK_RV actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << actualExpr << "\n  answered " << rvName(actual) << "\n  expected " << rvName(expected)
         << " (" << expectedExpr << ")";
}

// ---- text -----------------------------------------------------------------

std::string padded(const std::string& text, size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, ' ');
  return s;
}

// ---- files and environment -----------------------------------------------

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void clearDirectory(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code rec;
    fs::remove_all(entry.path(), rec);
  }
}

const std::vector<NonRegularFile>& nonRegularFiles() {
  static const std::vector<NonRegularFile> files = {
#ifndef _WIN32
      // Windows has no named pipes in the file system.
      {"FIFO",
       [](const std::string& path) {
         if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
       }},
#endif
      {"directory",
       [](const std::string& path) {
         std::error_code ec;
         if (!fs::create_directory(path, ec)) ADD_FAILURE() << "mkdir " << path;
       }},
  };
  return files;
}

bool returnsWithoutAWriter(const std::string& path, const std::function<void()>& call) {
#ifdef _WIN32
  // No FIFO to wait on (nonRegularFiles).
  (void)path;
  call();
  return true;
#else
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  bool released = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (returned.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) return;
    // A reader waiting in open() counts as a reader, so a non-blocking
    // writer gets in and wakes it; closing again gives it end of file.
    while (!returned.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; })) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        released = true;
      }
    }
  });
  call();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  returned.notify_all();
  guard.join();
  return !released;
#endif
}

std::string withFillerLines(std::string content, size_t size) {
  while (content.size() < size) {
    const size_t line = std::min<size_t>(64, size - content.size());
    content.append(line - 1, 'z');
    content.push_back('\n');
  }
  return content;
}

ScopedCwd::ScopedCwd(const std::string& dir) : saved_(fs::current_path().string()) {
  fs::current_path(dir);
}
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  fs::current_path(saved_, ec);
}

WriteRefusingDirectory::WriteRefusingDirectory(std::string dir) : dir_(std::move(dir)) {
#ifdef _WIN32
  // No attribute or mode that wine enforces: never engaged.
#else
  if (::geteuid() == 0) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      int immutable = flags | FS_IMMUTABLE_FL;
      if (::ioctl(fd, FS_IOC_SETFLAGS, &immutable) == 0) {
        immutableSet_ = true;
        savedFlags_ = flags;
      }
    }
    if (fd >= 0) ::close(fd);
  } else {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) == 0 && ::chmod(dir_.c_str(), 0555) == 0) {
      savedMode_ = st.st_mode & 07777;
      modeSet_ = true;
    }
  }
  const std::string probe = dir_ + "/probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
  } else {
    engaged_ = true;
  }
#endif
}

WriteRefusingDirectory::~WriteRefusingDirectory() { release(); }

void WriteRefusingDirectory::release() {
#ifndef _WIN32
  if (immutableSet_) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      int flags = savedFlags_ & ~FS_IMMUTABLE_FL;
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        ADD_FAILURE() << "cannot clear the immutable attribute of " << dir_ << ": "
                      << std::strerror(errno);
      }
      ::close(fd);
    }
    immutableSet_ = false;
  }
  if (modeSet_) {
    ::chmod(dir_.c_str(), static_cast<mode_t>(savedMode_));
    modeSet_ = false;
  }
#endif
  engaged_ = false;
}

// ---- the key-database tool ------------------------------------------------

int runProgram(const std::vector<std::string>& command, std::string* output) {
  static int counter = 0;
  const std::string outPath = workDir() + "/program-" + std::to_string(processId()) + "-" +
                              std::to_string(++counter) + ".out";
  std::string why;
  const int status = runAndWait(command, outPath, &why);
  if (output != nullptr) *output = why.empty() ? readFile(outPath).value_or("") : why;
  removeFile(outPath);
  return status;
}

int runKdbtool(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> command{QRN_KDBTOOL_PATH};
  command.insert(command.end(), args.begin(), args.end());
  return runProgram(command, output);
}

std::string writePinFile(const std::string& pin) {
  static int counter = 0;
  const std::string path = workDir() + "/pin-" + std::to_string(++counter);
  writeFile(path, pin + "\n");
  return path;
}

void createTokenFile(const std::string& path, const std::string& label, const std::string& pin) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  const std::string pinFile = writePinFile(pin);
  std::string output;
  int status = runKdbtool(
      {"create", path, "--label", label, "--pin-file", pinFile, "--kdf-log2n", "10"}, &output);
  removeFile(pinFile);
  if (status != 0 || !fileExists(path)) {
    ADD_FAILURE() << "kdbtool create " << path << " exited " << status << ":\n" << output;
  }
}

bool kdbtoolAcceptsPin(const std::string& path, const std::string& pin) {
  const std::string pinFile = writePinFile(pin);
  int status = runKdbtool({"list", path, "--pin-file", pinFile});
  removeFile(pinFile);
  return status == 0;
}

// ---- ModuleTest -----------------------------------------------------------

void ModuleTest::SetUp() {
  f = p11();
  ASSERT_NE(f, nullptr);
  clearDirectory(homeDir());
  tokinfoEnv_.emplace("QRN_P11_TOKINFO", std::nullopt);
  tokenFileEnv_.emplace("QRN_P11_TOKEN_FILE", std::nullopt);
  profileEnv_.emplace("QRN_P11_PROFILE", std::nullopt);
}

void ModuleTest::TearDown() {
  if (f != nullptr) {
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  }
  profileEnv_.reset();
  tokenFileEnv_.reset();
  tokinfoEnv_.reset();
}

void ModuleTest::writeTokenInfo(const std::string& content) {
  writeFile(inHome("tokeninfo"), content);
}

void ModuleTest::createToken(const std::string& name, const std::string& label,
                             const std::string& pin) {
  createTokenFile(inHome(name), label, pin);
}

void ModuleTest::initialize() { EXPECT_RV(CKR_OK, f->C_Initialize(nullptr)); }

std::vector<CK_SLOT_ID> ModuleTest::slotList(bool tokenPresent) {
  CK_ULONG count = 0;
  EXPECT_RV(CKR_OK, f->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &count));
  std::vector<CK_SLOT_ID> ids(count);
  if (count == 0) return ids;
  EXPECT_RV(CKR_OK, f->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, ids.data(), &count));
  return ids;
}

CK_SLOT_ID ModuleTest::initializeSingleSlot() {
  initialize();
  auto ids = slotList();
  EXPECT_EQ(ids.size(), 1u);
  return ids.size() == 1 ? ids[0] : 0;
}

std::vector<SlotView> ModuleTest::slotViews() {
  std::vector<SlotView> views;
  for (CK_SLOT_ID id : slotList()) {
    SlotView v;
    v.id = id;
    v.slotRv = f->C_GetSlotInfo(id, &v.slot);
    v.tokenRv = f->C_GetTokenInfo(id, &v.token);
    views.push_back(v);
  }
  return views;
}

CK_TOKEN_INFO ModuleTest::tokenInfo(CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  EXPECT_RV(CKR_OK, f->C_GetTokenInfo(slot, &info));
  return info;
}

CK_SESSION_HANDLE ModuleTest::openSession(CK_SLOT_ID slot, CK_FLAGS flags) {
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  EXPECT_RV(CKR_OK, f->C_OpenSession(slot, flags, nullptr, nullptr, &h));
  return h;
}

CK_RV ModuleTest::login(CK_SESSION_HANDLE session, CK_USER_TYPE type, const std::string& pin) {
  std::string p = pin;
  return f->C_Login(session, type, utf8(p), p.size());
}

CK_STATE ModuleTest::sessionState(CK_SESSION_HANDLE session) {
  CK_SESSION_INFO info{};
  CK_RV rv = f->C_GetSessionInfo(session, &info);
  if (rv != CKR_OK) return ~CK_STATE{0};
  return info.state;
}

}  // namespace qrntest
