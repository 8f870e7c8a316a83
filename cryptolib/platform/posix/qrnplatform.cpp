// The platform layer on POSIX systems (Linux).
#include "platform/qrnplatform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qrnplatform {

OsError lastError() { return {errno}; }
void setLastError(OsError error) { errno = error.code; }
QRNString errorText(OsError error) { return std::strerror(error.code); }
bool isAlreadyExists(OsError error) { return error.code == EEXIST; }

bool isSeparator(char c) { return c == '/'; }
size_t lastSeparator(const QRNString& path) { return path.rfind('/'); }
size_t absoluteRootLength(const QRNString& path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

bool currentDirectory(QRNString& result) {
  std::vector<char> cwd(4096);
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return false;
  result.assign(cwd.data());
  return true;
}

bool accessible(const QRNString& path, int mode) { return ::access(path.c_str(), mode) == 0; }

bool entryExists(const QRNString& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool environment(const char* name, QRNString& value) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  value.assign(v);
  return true;
}

// ---- File --------------------------------------------------------------------

bool File::close() {
  bool ok = true;
  if (handle_ != kInvalid && owned_) ok = ::close(static_cast<int>(handle_)) == 0;
  handle_ = kInvalid;
  return ok;
}

long long File::read(void* data, size_t n) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), data, n);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

bool File::writeAll(const void* data, size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < n) {
    const ssize_t wrote = ::write(static_cast<int>(handle_), bytes + done, n - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

bool File::flushToDisk() { return ::fsync(static_cast<int>(handle_)) == 0; }

bool File::reserve(uint64_t n) {
#ifdef __linux__
  // Not posix_fallocate: where the file system cannot allocate ahead, glibc
  // would write n zero bytes, which costs what the write itself will.
  for (;;) {
    if (::fallocate(static_cast<int>(handle_), 0, 0, static_cast<off_t>(n)) == 0) return true;
    if (errno == EINTR) continue;
    return errno != ENOSPC && errno != EDQUOT && errno != EFBIG;
  }
#else
  (void)n;
  return true;
#endif
}

File::LockResult File::tryLockExclusive() {
  for (;;) {
    if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return LockResult::kLocked;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockResult::kHeld : LockResult::kFailed;
  }
}

File File::standardInput() { return File(STDIN_FILENO, false); }

File File::openForReading(const QRNString& path) {
  return File(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

OpenResult openRegularFile(const QRNString& path, File& file, uint64_t& size) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like any other file that is not a regular one.
  File opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!opened.isOpen()) return OpenResult::kFailed;
  const int fd = static_cast<int>(opened.handle());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return OpenResult::kNotRegular;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  size = static_cast<uint64_t>(st.st_size);
  file = std::move(opened);
  return OpenResult::kOpened;
}

OpenResult openLockFile(const QRNString& path, File& file) {
  // O_NOFOLLOW and O_NONBLOCK: a symbolic link or a FIFO planted under the
  // name is refused at once instead of being followed or waited on.
  File opened(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!opened.isOpen()) return OpenResult::kFailed;
  struct stat st {};
  if (::fstat(static_cast<int>(opened.handle()), &st) != 0 || !S_ISREG(st.st_mode)) {
    return OpenResult::kNotRegular;
  }
  file = std::move(opened);
  return OpenResult::kOpened;
}

File openForAppend(const QRNString& path) {
  return File(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
}

File createNewFile(const QRNString& path, bool ownerOnly) {
  return File(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     ownerOnly ? 0600 : 0644));
}

File createLockedTemporary(const QRNString& prefix, QRNString& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    QRNString tmpl = prefix + QRNString(kTemporarySuffixLength, 'X');
    std::vector<char> chosen(tmpl.begin(), tmpl.end());
    chosen.push_back('\0');
    File file(::mkostemp(chosen.data(), O_CLOEXEC));  // mode 0600
    if (!file.isOpen()) return file;
    // A cleaner may have caught the file before it was locked and removed
    // it; then start over with a new name.
    const int fd = static_cast<int>(file.handle());
    struct stat st {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      name.assign(chosen.data());
      return file;
    }
  }
  errno = EAGAIN;
  return File();
}

void removeAbandonedTemporaries(const QRNString& directory,
                                const std::function<bool(const QRNString&)>& isTemporary) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  const int dfd = ::dirfd(dir);
  while (const struct dirent* entry = ::readdir(dir)) {
    const QRNString name(entry->d_name);
    if (!isTemporary(name)) continue;
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    struct stat now {};
    // Remove only the very file that was found unlocked.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino) {
      ::unlinkat(dfd, name.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

bool replaceFile(const QRNString& from, const QRNString& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool renameNoReplace(const QRNString& from, const QRNString& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // File systems without RENAME_NOREPLACE: link() refuses an existing name.
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool removeFile(const QRNString& path) { return ::unlink(path.c_str()) == 0; }

void flushDirectory(const QRNString& directory) {
  const int dfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool fileStamp(const QRNString& path, QRNFileStamp& stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

void setBinaryStandardStreams() {}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// ---- times -----------------------------------------------------------------------

bool utcBreakDown(int64_t seconds, std::tm& tm) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  return ::gmtime_r(&t, &tm) != nullptr;
}

int64_t utcSeconds(const std::tm& tm) {
  std::tm copy = tm;
  return static_cast<int64_t>(::timegm(&copy));
}

long processId() { return static_cast<long>(::getpid()); }

// ---- terminal ----------------------------------------------------------------------

namespace {

// The terminal whose echo is off while a secret is typed, for the signal
// handler that restores it.
int g_ttyFd = -1;
struct termios g_savedTermios;
volatile sig_atomic_t g_echoOff = 0;
struct sigaction g_oldInt, g_oldTerm, g_oldHup, g_oldQuit;

void restoreTerminal() {
  if (g_echoOff) {
    ::tcsetattr(g_ttyFd, TCSAFLUSH, &g_savedTermios);
    g_echoOff = 0;
  }
}

void onSignal(int sig) {
  restoreTerminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

QuietTerminal::QuietTerminal() {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) {
    ::close(fd);
    state_ = State::kNoEchoControl;
    return;
  }
  g_ttyFd = fd;
  g_savedTermios = t;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &g_oldInt);
  ::sigaction(SIGTERM, &sa, &g_oldTerm);
  ::sigaction(SIGHUP, &sa, &g_oldHup);
  ::sigaction(SIGQUIT, &sa, &g_oldQuit);
  struct termios quiet = t;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
  quiet.c_lflag |= ICANON;
  g_echoOff = 1;
  const bool switched = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  if (!switched) g_echoOff = 0;
  state_ = switched ? State::kQuiet : State::kNoEchoControl;
}

QuietTerminal::~QuietTerminal() {
  if (g_ttyFd < 0) return;
  restoreTerminal();
  ::sigaction(SIGINT, &g_oldInt, nullptr);
  ::sigaction(SIGTERM, &g_oldTerm, nullptr);
  ::sigaction(SIGHUP, &g_oldHup, nullptr);
  ::sigaction(SIGQUIT, &g_oldQuit, nullptr);
  ::close(g_ttyFd);
  g_ttyFd = -1;
}

void QuietTerminal::write(std::string_view text) {
  if (g_ttyFd >= 0) (void)!::write(g_ttyFd, text.data(), text.size());
}

bool QuietTerminal::readLine(QRNBuffer& line, size_t maxLength) {
  if (state_ != State::kQuiet) return false;
  bool ok = true;
  unsigned char c = 0;
  for (;;) {
    const ssize_t n = ::read(g_ttyFd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    if (c == '\n') break;
    if (line.getLength() >= maxLength) {
      ok = false;
      break;
    }
    line.append(&c, 1);
  }
  c = 0;
  if (!line.isEmpty() && line.getValue()[line.getLength() - 1] == '\r') {
    line.resize(line.getLength() - 1);
  }
  return ok;
}

}  // namespace qrnplatform
