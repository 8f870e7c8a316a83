#include "qrnfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qrnerrors.h"
#include "qrnexception.h"

namespace {

QRNString errnoText(const char* what, const QRNString& path, int err) {
  return QRNString(what) + " " + path + ": " + std::strerror(err);
}

QRNString directoryOf(const QRNString& path) {
  const size_t slash = path.rfind('/');
  if (slash == QRNString::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

QRNString finalComponent(const QRNString& path) {
  const size_t slash = path.rfind('/');
  return slash == QRNString::npos ? path : path.substr(slash + 1);
}

// Temporary files are named "<file>.tmp" followed by mkostemp's six
// characters. A writer holds an exclusive flock on its temporary file from
// creation until it has been renamed or removed, so one that nobody holds
// was left by a writer that died; the next writer removes it.
constexpr char kTempInfix[] = ".tmp";
constexpr size_t kTempRandomLength = 6;

void removeStaleTemporaries(const QRNString& path) {
  const QRNString prefix = finalComponent(path) + kTempInfix;
  DIR* dir = ::opendir(directoryOf(path).c_str());
  if (dir == nullptr) return;
  const int dfd = ::dirfd(dir);
  while (const struct dirent* entry = ::readdir(dir)) {
    const QRNString name(entry->d_name);
    if (name.size() != prefix.size() + kTempRandomLength ||
        name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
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

// Creates and locks a fresh temporary file beside path; its name goes to tmp.
int createTemporary(const QRNString& path, QRNString& tmp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    QRNString tmpl = path + kTempInfix + QRNString(kTempRandomLength, 'X');
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return -1;
    // A cleaner may have caught the file before it was locked and removed
    // it; then start over with a new name.
    struct stat st {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      tmp.assign(name.data());
      return fd;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

// rename() that fails when target exists. Falls back to link()+unlink() on
// file systems without RENAME_NOREPLACE.
int renameNoReplace(const QRNString& from, const QRNString& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

int qrn_fullpath(const QRNString& directory, QRNString& result) {
  QRNString absolute;
  int rc = 0;
  if (!directory.empty() && directory[0] == '/') {
    absolute = directory;
  } else {
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      result = directory + "/";
      return -1;
    }
    absolute = QRNString(cwd.data()) + "/" + directory;
  }
  // Lexical normalisation: drop "." and empty components, resolve "..".
  std::vector<QRNString> parts;
  size_t start = 0;
  while (start <= absolute.size()) {
    size_t end = absolute.find('/', start);
    if (end == QRNString::npos) end = absolute.size();
    QRNString part = absolute.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  result.assign(1, '/');
  for (const QRNString& part : parts) {
    result.append(part);
    result.push_back('/');
  }
  return rc;
}

QRNString qrn_basename(const QRNString& path) {
  const QRNString ext = qrn_extnname(path);
  return path.substr(0, path.size() - ext.size());
}

QRNString qrn_extnname(const QRNString& path) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == QRNString::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot == QRNString::npos || dot <= nameStart) return {};
  return path.substr(dot);
}

int qrn_access(const QRNString& path, int mode) {
  if (path.empty()) return -1;
  return ::access(path.c_str(), mode) == 0 ? 0 : -1;
}

namespace {

// Reads at most `limit` bytes of a regular file of at most maxSize bytes
// (more than maxSize is refused even when the file grew after the check).
QRNBuffer readRegularFile(const QRNString& path, size_t maxSize, bool sensitive, size_t limit,
                          size_t* fileSize) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like any other file that is not a regular one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    QRN_THROW(QRNException, qrnerr::kFailed, errnoText("cannot open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    QRN_THROW(QRNException, qrnerr::kFailed, "not a regular file: " + path);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (static_cast<unsigned long long>(st.st_size) > maxSize) {
    ::close(fd);
    QRN_THROW(QRNException, qrnerr::kFailed, "file too large: " + path);
  }
  if (fileSize != nullptr) *fileSize = static_cast<size_t>(st.st_size);
  QRNBuffer bytes;
  bytes.setSensitiveData(sensitive);
  // Read straight into the result, so there is no second copy to wipe.
  for (;;) {
    const size_t before = bytes.getLength();
    if (before >= limit) break;
    const size_t room = std::min<size_t>({65536, maxSize + 1 - before, limit - before});
    const ssize_t n = ::read(fd, bytes.grow(room), room);
    bytes.resize(before + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      QRN_THROW(QRNException, qrnerr::kFailed, errnoText("cannot read", path, err));
    }
    if (n == 0) break;
    if (bytes.getLength() > maxSize) {
      ::close(fd);
      QRN_THROW(QRNException, qrnerr::kFailed, "file too large: " + path);
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace

QRNBuffer qrnReadFile(const QRNString& path, size_t maxSize, bool sensitive) {
  return readRegularFile(path, maxSize, sensitive, maxSize + 1, nullptr);
}

QRNBuffer qrnReadFileHead(const QRNString& path, size_t maxSize, size_t headSize,
                          size_t& fileSize) {
  return readRegularFile(path, maxSize, false, headSize, &fileSize);
}

void qrnWriteFileAtomic(const QRNString& path, const QRNBuffer& bytes, bool exclusive) {
  const QRNString dir = directoryOf(path);
  removeStaleTemporaries(path);
  QRNString tmp;
  const int fd = createTemporary(path, tmp);
  if (fd < 0) {
    QRN_THROW(QRNException, qrnerr::kFailed,
              errnoText("cannot create a temporary file beside", path, errno));
  }
  // The descriptor (and with it the lock) stays open until the temporary
  // name is gone, so no cleaner takes the file for a dead writer's.
  auto fail = [&](const char* what, int err) {
    ::unlink(tmp.c_str());
    ::close(fd);
    QRN_THROW(QRNException, qrnerr::kFailed, errnoText(what, path, err));
  };
  size_t done = 0;
  while (done < bytes.getLength()) {
    const ssize_t n = ::write(fd, bytes.getValue() + done, bytes.getLength() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush", errno);
  if (exclusive) {
    if (renameNoReplace(tmp, path) != 0) fail("cannot create", errno);
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    fail("cannot replace", errno);
  }
  ::close(fd);  // the data reached the disk at fsync; nothing left to report
  // Make the rename itself durable. The new content is already in place for
  // every reader, so a failure here is not reported as a failed write.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

QRNFileStamp qrnFileStamp(const QRNString& path) {
  QRNFileStamp stamp;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modifiedNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changedNs = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

QRNFileLock::QRNFileLock(const QRNString& lockPath, int maxWaitMs) {
  // O_NOFOLLOW and O_NONBLOCK: a symbolic link or a FIFO planted under the
  // name is refused at once instead of being followed or waited on.
  fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    QRN_THROW(QRNException, qrnerr::kFailed,
              errnoText("cannot open the lock file", lockPath, errno));
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    QRN_THROW(QRNException, qrnerr::kFailed, "lock file is not a regular file: " + lockPath);
  }
  // Polled rather than blocking, so that a holder that never lets go (a
  // stopped process) costs a bounded wait and an error, not a hang.
  long waitedUs = 0;
  long stepUs = 200;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if ((err != EWOULDBLOCK && err != EINTR) || waitedUs >= long{maxWaitMs} * 1000) {
      ::close(fd_);
      fd_ = -1;
      QRN_THROW(QRNException, qrnerr::kFailed,
                err == EWOULDBLOCK ? "lock file held too long by another process: " + lockPath
                                   : errnoText("cannot lock", lockPath, err));
    }
    timespec t{0, stepUs * 1000};
    ::nanosleep(&t, nullptr);
    waitedUs += stepUs;
    stepUs = std::min(stepUs * 2, 20000L);
  }
}

QRNFileLock::~QRNFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}
