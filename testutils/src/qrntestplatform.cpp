#include "qrntestplatform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#ifdef _WIN32
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace qrntest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildFlag = "--qrn-test-child=";

#ifdef _WIN32
// The exit status of a terminated child: Windows has no signals, and no
// child function returns a number this large.
constexpr UINT kKilledStatus = 0xDEAD;
#endif

std::map<std::string, ChildFunction>& childFunctions() {
  static std::map<std::string, ChildFunction> functions;
  return functions;
}

bool gIsChild = false;

#ifdef _WIN32
std::string lastError() {
  return "error " + std::to_string(static_cast<unsigned long>(::GetLastError()));
}

// One argument quoted for CommandLineToArgvW's rules (the CRT's too):
// backslashes double only before a quote.
std::string quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string commandLine(const std::vector<std::string>& command) {
  std::string line;
  for (const std::string& a : command) {
    if (!line.empty()) line.push_back(' ');
    line += quoted(a);
  }
  return line;
}

std::string selfPath() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

// A handle closed on destruction.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset(HANDLE handle = nullptr) {
    if (h != nullptr) ::CloseHandle(h);
    h = handle;
  }
};
#else
std::string selfPath() { return "/proc/self/exe"; }

// A descriptor closed on destruction.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

// Writing to a child that died must not end the test process.
const bool gSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();
#endif

}  // namespace

// ---- directories and environment ------------------------------------------

std::string makeTempDirectory(const std::string& tag) {
  std::error_code ec;
  const std::optional<std::string> tmp = getEnv("TMPDIR");
  const fs::path base = tmp && !tmp->empty() ? fs::path(*tmp) : fs::temp_directory_path(ec);
  // A random name, retried while taken: create_directory does not replace.
  static unsigned counter = 0;
  const auto seed =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "-%lx-%llx-%u", processId(), seed % 0xFFFFFFFFull, ++counter);
    const fs::path dir = base / (tag + name);
    if (fs::create_directory(dir, ec)) {
      return fs::weakly_canonical(dir, ec).generic_string();
    }
    if (ec && ec != std::errc::file_exists) break;
  }
  std::fprintf(stderr, "cannot make a temporary directory in %s: %s\n", base.string().c_str(),
               ec.message().c_str());
  std::abort();
}

TempDir::TempDir(const std::string& tag) : path_(makeTempDirectory(tag)) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::optional<std::string> getEnv(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // _putenv_s keeps the CRT's copy and the process environment (which
  // CreateProcess hands on) in step; an empty value removes the variable,
  // so an empty one is set in the process environment alone.
  if (value && value->empty()) {
    ::_putenv_s(name.c_str(), "");
    ::SetEnvironmentVariableA(name.c_str(), "");
  } else {
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
  }
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(getEnv(name_)) {
  set(value);
}
ScopedEnv::~ScopedEnv() { set(saved_); }
void ScopedEnv::set(const std::optional<std::string>& value) { setEnv(name_, value); }

#ifdef _WIN32
std::optional<bool> grantsOnlyTheUser(const std::string& path) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), n);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &raw) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::unique_ptr<void, decltype(&::LocalFree)> descriptor(raw, &::LocalFree);
  if (dacl == nullptr) return false;  // no list at all: everybody is let in
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return std::nullopt;
  const Handle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token.h, TokenUser, user.data(), size, &size)) {
    return std::nullopt;
  }
  const PSID self = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  int allowing = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return std::nullopt;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;  // an allowing kind not read here
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    const PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    // The system account reads every file anyway (wine lists it for each).
    if (::IsWellKnownSid(sid, WinLocalSystemSid)) continue;
    if (!::EqualSid(sid, self)) return false;
    ++allowing;
  }
  return allowing > 0;
}
#endif

// ---- libraries, processes, time -------------------------------------------

SharedLibrary::SharedLibrary(const std::string& path) {
#ifdef _WIN32
  // Wine takes a Unix path as it stands (its Z: drive is the root).
  handle_ = reinterpret_cast<void*>(::LoadLibraryA(path.c_str()));
  if (handle_ == nullptr) error_ = "LoadLibrary failed: " + lastError();
#else
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = ::dlerror();
    error_ = std::string("dlopen failed: ") + (e != nullptr ? e : "?");
  }
#endif
}

SharedLibrary::~SharedLibrary() {
  if (handle_ == nullptr || keep_) return;
#ifdef _WIN32
  ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
  ::dlclose(handle_);
#endif
}

void* SharedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
#ifdef _WIN32
  return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
  return ::dlsym(handle_, name);
#endif
}

std::optional<std::vector<std::string>> SharedLibrary::exportedNames() const {
#ifdef _WIN32
  if (handle_ == nullptr) return std::nullopt;
  // A loaded image: its handle is its base, every RVA is relative to it.
  const auto* base = static_cast<const unsigned char*>(handle_);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return std::nullopt;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return std::nullopt;
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::vector<std::string> names;
  if (dir.VirtualAddress == 0) return names;
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
  }
  return names;
#else
  return std::nullopt;
#endif
}

long processId() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

std::string executablePath() { return selfPath(); }

std::int64_t utcSeconds(const std::tm& utc) {
  std::tm copy = utc;
#ifdef _WIN32
  return static_cast<std::int64_t>(::_mkgmtime64(&copy));
#else
  return static_cast<std::int64_t>(::timegm(&copy));
#endif
}

int runAndWait(const std::vector<std::string>& command, const std::string& outputFile,
               std::string* why) {
  auto failed = [&](const std::string& what) {
    if (why != nullptr) *why = what;
    return -1;
  };
#ifdef _WIN32
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle in(::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr));
  Handle out(::CreateFileA(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, 0, nullptr));
  if (in.h == nullptr || out.h == nullptr) return failed("cannot open the redirections");
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.h;
  si.hStdOutput = out.h;
  si.hStdError = out.h;
  PROCESS_INFORMATION pi{};
  std::string line = commandLine(command);
  if (!::CreateProcessA(command[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &si, &pi)) {
    return failed("CreateProcess: " + lastError());
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  ::WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.h, &code)) return failed("GetExitCodeProcess");
  return static_cast<int>(code);
#else
  std::vector<std::string> storage(command);
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return failed(std::string("posix_spawn: ") + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// ---- child processes: the child's side -------------------------------------

ChildRegistration::ChildRegistration(const char* name, ChildFunction fn) {
  childFunctions()[name] = fn;
}

bool isChildProcess() { return gIsChild; }

std::optional<int> runChildIfAsked(int argc, char** argv) {
  if (argc < 2 || std::strncmp(argv[1], kChildFlag, std::strlen(kChildFlag)) != 0) {
    return std::nullopt;
  }
  gIsChild = true;
#ifdef _WIN32
  // The pipes carry bytes, never text.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
#endif
  const std::string name = argv[1] + std::strlen(kChildFlag);
  const auto found = childFunctions().find(name);
  if (found == childFunctions().end()) {
    std::fprintf(stderr, "no child function %s\n", name.c_str());
    return 125;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  const int status = found->second(args);
  std::fflush(nullptr);
  return status;
}

bool readFromParent(void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
#ifdef _WIN32
    DWORD n = 0;
    if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), p, static_cast<DWORD>(size), &n, nullptr) ||
        n == 0) {
      return false;
    }
#else
    const ssize_t n = ::read(0, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
#endif
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeToParent(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
#ifdef _WIN32
    DWORD n = 0;
    if (!::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), p, static_cast<DWORD>(size), &n, nullptr)) {
      return false;
    }
#else
    const ssize_t n = ::write(1, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
#endif
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void quickExit(int status) {
  std::fflush(stderr);
#ifdef _WIN32
  // TerminateProcess, not _exit: mingw's _exit still runs the DLLs'
  // detach handlers, and a child that quits must not clean up.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
#endif
  ::_exit(status);
}

void killSelf() {
  std::fflush(stderr);
#ifdef _WIN32
  ::TerminateProcess(::GetCurrentProcess(), kKilledStatus);
#else
  ::raise(SIGKILL);
#endif
  std::abort();
}

// ---- child processes: the parent's side ------------------------------------

#ifdef _WIN32
struct ChildProcess::Impl {
  Handle process;
  Handle toChild;
  Handle fromChild;
  DWORD id = 0;
  bool reaped = false;
  Exit exit;
};

ChildProcess::ChildProcess(const std::string& name, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE childIn = nullptr, parentOut = nullptr, parentIn = nullptr, childOut = nullptr;
  if (!::CreatePipe(&childIn, &parentOut, &inherit, 0)) {
    error_ = "CreatePipe: " + lastError();
    return;
  }
  Handle in(childIn);
  impl_->toChild.reset(parentOut);
  if (!::CreatePipe(&parentIn, &childOut, &inherit, 0)) {
    error_ = "CreatePipe: " + lastError();
    return;
  }
  Handle out(childOut);
  impl_->fromChild.reset(parentIn);
  // The parent's ends stay here: a child holding one would never see the
  // end of its input.
  ::SetHandleInformation(impl_->toChild.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(impl_->fromChild.h, HANDLE_FLAG_INHERIT, 0);

  std::vector<std::string> command{selfPath(), kChildFlag + name};
  command.insert(command.end(), args.begin(), args.end());
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.h;
  si.hStdOutput = out.h;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::string line = commandLine(command);
  std::fflush(nullptr);
  if (!::CreateProcessA(command[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &si, &pi)) {
    error_ = "CreateProcess: " + lastError();
    return;
  }
  ::CloseHandle(pi.hThread);
  impl_->process.reset(pi.hProcess);
  impl_->id = pi.dwProcessId;
}

bool ChildProcess::started() const { return impl_->process.h != nullptr; }
long ChildProcess::id() const { return static_cast<long>(impl_->id); }

bool ChildProcess::send(const void* data, size_t size) {
  DWORD n = 0;
  return impl_->toChild.h != nullptr &&
         ::WriteFile(impl_->toChild.h, data, static_cast<DWORD>(size), &n, nullptr) && n == size;
}

bool ChildProcess::receive(void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    DWORD n = 0;
    if (!::ReadFile(impl_->fromChild.h, p, static_cast<DWORD>(size), &n, nullptr) || n == 0) {
      return false;
    }
    p += n;
    size -= n;
  }
  return true;
}

int ChildProcess::receiveByte(int timeoutMs) {
  // Anonymous pipes have no waitable read: peek until a byte or the end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(impl_->fromChild.h, nullptr, 0, nullptr, &available, nullptr)) {
      return kEnd;
    }
    if (available > 0) {
      unsigned char c = 0;
      return receive(&c, 1) ? c : kEnd;
    }
    if (std::chrono::steady_clock::now() >= deadline) return kTimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ChildProcess::closeInput() { impl_->toChild.reset(); }

void ChildProcess::kill() {
  if (!started() || impl_->reaped) return;
  if (::WaitForSingleObject(impl_->process.h, 0) == WAIT_OBJECT_0) return;
  ::TerminateProcess(impl_->process.h, kKilledStatus);
}

ChildProcess::Exit ChildProcess::wait() {
  if (!started() || impl_->reaped) return impl_->exit;
  ::WaitForSingleObject(impl_->process.h, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(impl_->process.h, &code);
  impl_->exit.killed = code == kKilledStatus;
  impl_->exit.status = impl_->exit.killed ? -1 : static_cast<int>(code);
  impl_->reaped = true;
  return impl_->exit;
}
#else
struct ChildProcess::Impl {
  pid_t pid = 0;
  Fd toChild;
  Fd fromChild;
  bool reaped = false;
  Exit exit;
};

ChildProcess::ChildProcess(const std::string& name, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  Fd childIn(down[0]);
  impl_->toChild.reset(down[1]);
  if (::pipe2(up, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  Fd childOut(up[1]);
  impl_->fromChild.reset(up[0]);

  std::vector<std::string> command{selfPath(), kChildFlag + name};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, childOut.fd, 1);
  std::fflush(nullptr);
  const int rc = ::posix_spawn(&impl_->pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    impl_->pid = 0;
    error_ = std::string("posix_spawn: ") + std::strerror(rc);
  }
}

bool ChildProcess::started() const { return impl_->pid > 0; }
long ChildProcess::id() const { return static_cast<long>(impl_->pid); }

bool ChildProcess::send(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(impl_->toChild.fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ChildProcess::receive(void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(impl_->fromChild.fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int ChildProcess::receiveByte(int timeoutMs) {
  pollfd p{impl_->fromChild.fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return kTimedOut;
    if (n < 0) return kEnd;
    unsigned char c = 0;
    const ssize_t got = ::read(impl_->fromChild.fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    return got == 1 ? c : kEnd;
  }
}

void ChildProcess::closeInput() { impl_->toChild.reset(); }

void ChildProcess::kill() {
  if (started() && !impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

ChildProcess::Exit ChildProcess::wait() {
  if (!started() || impl_->reaped) return impl_->exit;
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  impl_->reaped = true;
  impl_->exit.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  impl_->exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return impl_->exit;
}
#endif

ChildProcess::~ChildProcess() {
  kill();
  wait();
}

}  // namespace qrntest
