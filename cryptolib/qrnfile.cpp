#include "qrnfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

QRNBuffer qrnReadFile(const QRNString& path, size_t maxSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QRN_THROW(QRNException, qrnerr::kFailed, errnoText("cannot open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    QRN_THROW(QRNException, qrnerr::kFailed, "not a regular file: " + path);
  }
  if (static_cast<unsigned long long>(st.st_size) > maxSize) {
    ::close(fd);
    QRN_THROW(QRNException, qrnerr::kFailed, "file too large: " + path);
  }
  QRNBuffer bytes;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      QRN_THROW(QRNException, qrnerr::kFailed, errnoText("cannot read", path, err));
    }
    if (n == 0) break;
    if (bytes.getLength() + static_cast<size_t>(n) > maxSize) {
      ::close(fd);
      QRN_THROW(QRNException, qrnerr::kFailed, "file too large: " + path);
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void qrnWriteFileAtomic(const QRNString& path, const QRNBuffer& bytes,
                        bool exclusive) {
  const QRNString dir = directoryOf(path);
  QRNString tmpl = path + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    QRN_THROW(QRNException, qrnerr::kFailed,
              errnoText("cannot create a temporary file beside", path, errno));
  }
  const QRNString tmp(name.data());
  auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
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
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    QRN_THROW(QRNException, qrnerr::kFailed, errnoText("cannot close", path, err));
  }
  int rc;
  if (exclusive) {
    // link() fails when path exists, so a concurrent creator is not replaced.
    rc = ::link(tmp.c_str(), path.c_str());
    const int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
      QRN_THROW(QRNException, qrnerr::kFailed, errnoText("cannot create", path, err));
    }
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    QRN_THROW(QRNException, qrnerr::kFailed, errnoText("cannot replace", path, err));
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}
