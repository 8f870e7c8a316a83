// The tests' platform layer on Windows: LoadLibrary, CreateProcess,
// anonymous pipes, TerminateProcess, the file's security descriptor.
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on
#include "qrntestplatform.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/qrntestsystem.h"

namespace qrntest {
namespace {

// The exit status of a terminated child: Windows has no signals, and no
// child function returns a number this large.
constexpr UINT kKilledStatus = 0xDEAD;

// Must run directly after the failing call, since a later system call may overwrite the thread's
// last error. The code prints in decimal: a missing file gives "error 2".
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
    // A run of backslashes is written only here, when the character after it is known. Before a
    // quote it doubles, plus one to escape the quote: one backslash and a quote become three
    // backslashes and a quote. Before another character it keeps its length.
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

// A handle closed on destruction.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  // CreateFile reports failure as INVALID_HANDLE_VALUE, not null. Mapping it to null lets callers
  // test h alone and keeps the destructor from closing a handle that was never opened.
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset(HANDLE handle = nullptr) {
    if (h != nullptr) ::CloseHandle(h);
    h = handle;
  }
};

}  // namespace

std::string selfPath() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A result equal to the buffer size means the path was cut off, so the buffer doubles from
    // MAX_PATH (260, 520, 1040) until the path and its terminator fit. A failing call returns 0
    // and gives an empty string.
    if (n < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

void prepareChildStreams() {
  // The pipes carry bytes, never text.
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  // _putenv_s keeps the CRT's copy and the process environment (which
  // CreateProcess hands on) in step; an empty value removes the variable,
  // so an empty one is set in the process environment alone.
  if (value && value->empty()) {
    ::_putenv_s(name.c_str(), "");
    ::SetEnvironmentVariableA(name.c_str(), "");
  } else {
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
  }
}

SharedLibrary::SharedLibrary(const std::string& path) {
  // Wine takes a Unix path as it stands (its Z: drive is the root).
  handle_ = reinterpret_cast<void*>(::LoadLibraryA(path.c_str()));
  if (handle_ == nullptr) error_ = "LoadLibrary failed: " + lastError();
}

SharedLibrary::~SharedLibrary() {
  // After keepLoaded() this object's reference to the library is not released, so addresses from
  // symbol() stay valid after the object is gone.
  if (handle_ == nullptr || keep_) return;
  ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

void* SharedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

std::optional<std::vector<std::string>> SharedLibrary::exportedNames() const {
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
  // AddressOfNames holds one RVA per named export, each leading to a null-terminated string.
  // Functions exported by ordinal alone have no entry here and are not listed.
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
  }
  return names;
}

long processId() { return static_cast<long>(::GetCurrentProcessId()); }

std::int64_t utcSeconds(const std::tm& utc) {
  // _mkgmtime64 normalizes the structure it is given, so it works on a copy and the caller's value
  // stays as it was.
  std::tm copy = utc;
  return static_cast<std::int64_t>(::_mkgmtime64(&copy));
}

int runAndWait(const std::vector<std::string>& command, const std::string& outputFile,
               std::string* why) {
  auto failed = [&](const std::string& what) {
    if (why != nullptr) *why = what;
    return -1;
  };
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle in(::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr));
  // CREATE_ALWAYS empties a file left by an earlier run. Standard error gets this same handle, so
  // both streams share one file position and do not overwrite each other.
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
  // CreateProcess takes the command line as a writable buffer, hence a named string and data().
  // command[0] serves both as the program's path and as the child's argv[0], so command must not
  // be empty.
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
}

bool readFromParent(void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    DWORD n = 0;
    // A pipe read may return fewer bytes than asked for, so the loop goes on until size is used
    // up. A failed read or one of 0 bytes counts as the end; bytes that came before it remain in
    // data.
    if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), p, static_cast<DWORD>(size), &n, nullptr) ||
        n == 0) {
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeToParent(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    if (!::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), p, static_cast<DWORD>(size), &n, nullptr)) {
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void quickExit(int status) {
  // Only stderr is flushed; text still in stdout's buffer is dropped.
  std::fflush(stderr);
  // TerminateProcess, not _exit: mingw's _exit still runs the DLLs'
  // detach handlers, and a child that quits must not clean up.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::_exit(status);
}

void killSelf() {
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), kKilledStatus);
  std::abort();
}

std::optional<bool> grantsOnlyTheUser(const std::string& path) {
  // With length -1 the count includes the terminating null, so even an empty path gives 1; 0 means
  // that the conversion failed.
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
  // dacl points into this descriptor, so it must live until the last entry has been read. The
  // unique_ptr frees it on each return below.
  const std::unique_ptr<void, decltype(&::LocalFree)> descriptor(raw, &::LocalFree);
  if (dacl == nullptr) return false;  // no list at all: everybody is let in
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return std::nullopt;
  const Handle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  // The call above has no buffer and serves only to report the size needed for TOKEN_USER and the
  // SID it refers to. self points into this vector, which must therefore outlive the loop.
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token.h, TokenUser, user.data(), size, &size)) {
    return std::nullopt;
  }
  const PSID self = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  // Counts the entries that name the user. An empty list, or one with only denying or system
  // entries, leaves it at 0 and gives false.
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

// process stays null until the child has started, which is what started() tests. Once wait() has
// stored exit and set reaped, kill() does nothing and wait() returns the stored value.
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
  // The child's ends belong to the locals in and out and close when the constructor returns, on
  // success or failure. If the parent kept childOut open, receive() would never see the end of the
  // child's output.
  Handle out(childOut);
  impl_->fromChild.reset(parentIn);
  // The parent's ends stay here: a child holding one would never see the
  // end of its input.
  ::SetHandleInformation(impl_->toChild.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(impl_->fromChild.h, HANDLE_FLAG_INHERIT, 0);

  std::vector<std::string> command = childCommand(name, args);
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
    // Peeking fails once the pipe is empty and the child's end is closed. Bytes written before the
    // child ended are still reported, so they are delivered before kEnd.
    if (!::PeekNamedPipe(impl_->fromChild.h, nullptr, 0, nullptr, &available, nullptr)) {
      return kEnd;
    }
    if (available > 0) {
      unsigned char c = 0;
      return receive(&c, 1) ? c : kEnd;
    }
    // The deadline is checked after the pipe, so a timeout of 0 still looks once and returns a
    // byte that is already there.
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
  // The exit code alone tells how the child ended: 0xDEAD, set by kill() and killSelf(), gives
  // killed and status -1, while an exit code of 3 gives status 3 and killed false.
  impl_->exit.killed = code == kKilledStatus;
  impl_->exit.status = impl_->exit.killed ? -1 : static_cast<int>(code);
  impl_->reaped = true;
  return impl_->exit;
}

ChildProcess::~ChildProcess() {
  // Waiting after the kill makes sure that the process has ended before its handles close, so its
  // files are no longer in use. Both calls do nothing for a child that never started.
  kill();
  wait();
}

}  // namespace qrntest
