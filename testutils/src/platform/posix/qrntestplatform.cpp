// The tests' platform layer on POSIX systems (Linux): dlopen, posix_spawn,
// pipes, signals.
#include "qrntestplatform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/qrntestsystem.h"

// Loads shared libraries, spawns child processes and moves bytes between a test and its child. The
// parent talks to a ChildProcess over two pipes that become the child's descriptors 0 and 1, which
// the child reaches through readFromParent and writeToParent. Transfers carry no framing, so both
// sides must agree on sizes and order. Standard error is left out of the pipes and stays shared
// with the parent.
extern char** environ;

namespace qrntest {
namespace {

// A descriptor closed on destruction.
struct Fd {
  // Negative means nothing is owned. Copying is deleted because two owners would close the same
  // number twice.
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
  // The value exists so that the lambda runs during static initialization; a write to a broken
  // pipe then fails with EPIPE and send returns false.
  return true;
}();

}  // namespace

// The link is resolved by the process that opens it, so as an argument to another program it would
// name that program.
std::string selfPath() { return "/proc/self/exe"; }

void prepareChildStreams() {}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

SharedLibrary::SharedLibrary(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
  // keeps the library's symbols from satisfying later loads.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = ::dlerror();
    error_ = std::string("dlopen failed: ") + (e != nullptr ? e : "?");
  }
}

SharedLibrary::~SharedLibrary() {
  if (handle_ == nullptr || keep_) return;
  ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return ::dlsym(handle_, name);
}

std::optional<std::vector<std::string>> SharedLibrary::exportedNames() const {
  // No list is available here, which differs from an empty list of exports.
  return std::nullopt;
}

long processId() { return static_cast<long>(::getpid()); }

std::int64_t utcSeconds(const std::tm& utc) {
  // timegm normalizes the fields it is given, so it works on a copy.
  std::tm copy = utc;
  return static_cast<std::int64_t>(::timegm(&copy));
}

int runAndWait(const std::vector<std::string>& command, const std::string& outputFile,
               std::string* why) {
  auto failed = [&](const std::string& what) {
    if (why != nullptr) *why = what;
    return -1;
  };
  // argv needs mutable char pointers; they point into this copy, which must outlive the spawn.
  std::vector<std::string> storage(command);
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Must follow the open of descriptor 1, so that both outputs share one file and one offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return failed(std::string("posix_spawn: ") + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; death by a signal gives -1, as a failed spawn does, but leaves why
  // untouched.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool readFromParent(void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  // A pipe may deliver fewer bytes than asked, so the loop continues until size is met; end of
  // input before that is a failure.
  while (size > 0) {
    const ssize_t n = ::read(0, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeToParent(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(1, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void quickExit(int status) {
  // _exit skips exit handlers and stdio flushing, so only stderr is written out by hand.
  std::fflush(stderr);
  ::_exit(status);
}

void killSelf() {
  std::fflush(stderr);
  ::raise(SIGKILL);
  std::abort();
}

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
  // Close-on-exec keeps the child from holding the write end of its own input, which would stop
  // closeInput from ever producing end of file.
  if (::pipe2(down, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // The child's ends are closed here when the constructor returns; otherwise reads from fromChild
  // would not end when the child exits.
  Fd childIn(down[0]);
  impl_->toChild.reset(down[1]);
  if (::pipe2(up, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  Fd childOut(up[1]);
  impl_->fromChild.reset(up[0]);

  std::vector<std::string> command = childCommand(name, args);
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0 and 1 do not carry close-on-exec and so survive into the new program.
  posix_spawn_file_actions_adddup2(&actions, childIn.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, childOut.fd, 1);
  std::fflush(nullptr);
  const int rc = ::posix_spawn(&impl_->pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // Zero marks a child that never started, which started, kill and wait rely on.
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
    // An interrupted poll starts again with the full timeout.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return kTimedOut;
    if (n < 0) return kEnd;
    unsigned char c = 0;
    const ssize_t got = ::read(impl_->fromChild.fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // The unsigned type makes byte 0xFF return 255 rather than -1. A hang-up also wakes poll, and
    // read then gives 0, hence kEnd.
    return got == 1 ? c : kEnd;
  }
}

void ChildProcess::closeInput() { impl_->toChild.reset(); }

void ChildProcess::kill() {
  // Once reaped, the pid may belong to an unrelated process and must not be signalled.
  if (started() && !impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

ChildProcess::Exit ChildProcess::wait() {
  if (!started() || impl_->reaped) return impl_->exit;
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  impl_->reaped = true;
  // Exit code 3 gives killed false and status 3; SIGKILL gives true and -1; SIGSEGV gives false
  // and -1.
  impl_->exit.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  impl_->exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return impl_->exit;
}

ChildProcess::~ChildProcess() {
  // Killing first keeps wait from blocking on a child that is still running.
  kill();
  wait();
}

}  // namespace qrntest
