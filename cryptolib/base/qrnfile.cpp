#include "base/qrnfile.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "platform/qrnplatform.h"

namespace {

using qrnplatform::OsError;

QRNString errnoText(const char* what, const QRNString& path, OsError err) {
  return QRNString(what) + " " + path + ": " + qrnplatform::errorText(err);
}

QRNString directoryOf(const QRNString& path) {
  const size_t slash = qrnplatform::lastSeparator(path);
  if (slash == QRNString::npos) return ".";
  if (slash + 1 <= qrnplatform::absoluteRootLength(path)) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

QRNString finalComponent(const QRNString& path) {
  const size_t slash = qrnplatform::lastSeparator(path);
  return slash == QRNString::npos ? path : path.substr(slash + 1);
}

// Temporary files are named "<file>.tmp" followed by six random
// characters. A writer holds an exclusive lock on its temporary file from
// creation until it has been renamed or removed, so one that nobody holds
// was left by a writer that died; the next writer removes it.
constexpr char kTempInfix[] = ".tmp";

void removeStaleTemporaries(const QRNString& path) {
  const QRNString prefix = finalComponent(path) + kTempInfix;
  qrnplatform::removeAbandonedTemporaries(directoryOf(path), [&](const QRNString& name) {
    return name.size() == prefix.size() + qrnplatform::kTemporarySuffixLength &&
           name.compare(0, prefix.size(), prefix) == 0;
  });
}

}  // namespace

int qrn_fullpath(const QRNString& directory, QRNString& result) {
  QRNString absolute;
  int rc = 0;
  size_t root = qrnplatform::absoluteRootLength(directory);
  if (root > 0) {
    absolute = directory;
  } else {
    QRNString cwd;
    if (!qrnplatform::currentDirectory(cwd)) {
      result = directory + "/";
      return -1;
    }
    absolute = cwd + "/" + directory;
    root = qrnplatform::absoluteRootLength(absolute);
  }
  // Lexical normalisation below the root: drop "." and empty components,
  // resolve "..".
  std::vector<QRNString> parts;
  size_t start = root;
  while (start <= absolute.size()) {
    size_t end = start;
    while (end < absolute.size() && !qrnplatform::isSeparator(absolute[end])) ++end;
    QRNString part = absolute.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  result = absolute.substr(0, root);
  std::replace_if(result.begin(), result.end(), qrnplatform::isSeparator, '/');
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
  const size_t slash = qrnplatform::lastSeparator(path);
  const size_t nameStart = slash == QRNString::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot == QRNString::npos || dot <= nameStart) return {};
  return path.substr(dot);
}

int qrn_access(const QRNString& path, int mode) {
  if (path.empty()) return -1;
  return qrnplatform::accessible(path, mode) ? 0 : -1;
}

namespace {

// Reads at most `limit` bytes of a regular file of at most maxSize bytes
// (more than maxSize is refused even when the file grew after the check).
QRNBuffer readRegularFile(const QRNString& path, size_t maxSize, bool sensitive, size_t limit,
                          size_t* fileSize) {
  qrnplatform::File file;
  uint64_t size = 0;
  switch (qrnplatform::openRegularFile(path, file, size)) {
    case qrnplatform::OpenResult::kFailed:
      QRN_THROW(QRNException, qrnerr::kFailed,
                errnoText("cannot open", path, qrnplatform::lastError()));
    case qrnplatform::OpenResult::kNotRegular:
      QRN_THROW(QRNException, qrnerr::kFailed, "not a regular file: " + path);
    case qrnplatform::OpenResult::kOpened:
      break;
  }
  if (size > maxSize) QRN_THROW(QRNException, qrnerr::kFailed, "file too large: " + path);
  if (fileSize != nullptr) *fileSize = static_cast<size_t>(size);
  QRNBuffer bytes;
  bytes.setSensitiveData(sensitive);
  // Read straight into the result, so there is no second copy to wipe.
  for (;;) {
    const size_t before = bytes.getLength();
    if (before >= limit) break;
    const size_t room = std::min<size_t>({65536, maxSize + 1 - before, limit - before});
    const long long n = file.read(bytes.grow(room), room);
    bytes.resize(before + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      QRN_THROW(QRNException, qrnerr::kFailed,
                errnoText("cannot read", path, qrnplatform::lastError()));
    }
    if (n == 0) break;
    if (bytes.getLength() > maxSize) {
      QRN_THROW(QRNException, qrnerr::kFailed, "file too large: " + path);
    }
  }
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
  qrnWriteFileAtomic(
      path,
      [&](QRNFileWriter& out) {
        out.expect(bytes.getLength());
        out.write(bytes.getValue(), bytes.getLength());
      },
      exclusive);
}

void qrnWriteFileAtomic(const QRNString& path, const std::function<void(QRNFileWriter&)>& produce,
                        bool exclusive) {
  const QRNString dir = directoryOf(path);
  removeStaleTemporaries(path);
  QRNString tmp;
  qrnplatform::File file = qrnplatform::createLockedTemporary(path + kTempInfix, tmp);
  if (!file.isOpen()) {
    QRN_THROW(QRNException, qrnerr::kFailed,
              errnoText("cannot create a temporary file beside", path, qrnplatform::lastError()));
  }
  // The file (and with it the lock) stays open until the temporary name is
  // gone, so no cleaner takes the file for a dead writer's.
  auto fail = [&](const char* what) {
    const OsError err = qrnplatform::lastError();
    qrnplatform::removeFile(tmp);
    file = qrnplatform::File();
    QRN_THROW(QRNException, qrnerr::kFailed, errnoText(what, path, err));
  };
  class Writer final : public QRNFileWriter {
   public:
    explicit Writer(qrnplatform::File& file) : file_(file) {}
    void write(const void* data, size_t n) override {
      if (!failed_ && !file_.writeAll(data, n)) {
        failed_ = true;
        err_ = qrnplatform::lastError();
      }
      if (failed_) QRN_THROW(QRNException, qrnerr::kFailed, "");
    }
    void expect(size_t n) override {
      if (!failed_ && !file_.reserve(n)) {
        failed_ = true;
        err_ = qrnplatform::lastError();
      }
      if (failed_) QRN_THROW(QRNException, qrnerr::kFailed, "");
    }
    bool failed_ = false;
    OsError err_{};

   private:
    qrnplatform::File& file_;
  } writer(file);
  try {
    produce(writer);
  } catch (...) {
    qrnplatform::removeFile(tmp);
    file = qrnplatform::File();
    if (!writer.failed_) throw;
    QRN_THROW(QRNException, qrnerr::kFailed, errnoText("cannot write", path, writer.err_));
  }
  if (!file.flushToDisk()) fail("cannot flush");
  if (exclusive) {
    if (!qrnplatform::renameNoReplace(tmp, path)) fail("cannot create");
  } else if (!qrnplatform::replaceFile(tmp, path)) {
    fail("cannot replace");
  }
  file = qrnplatform::File();  // the data reached the disk; nothing left to report
  // Make the rename itself durable. The new content is already in place for
  // every reader, so a failure here is not reported as a failed write.
  qrnplatform::flushDirectory(dir);
}

QRNFileStamp qrnFileStamp(const QRNString& path) {
  QRNFileStamp stamp;
  if (path.empty() || !qrnplatform::fileStamp(path, stamp)) return {};
  stamp.exists = true;
  return stamp;
}

QRNFileLock::QRNFileLock(const QRNString& lockPath, int maxWaitMs)
    : file_(std::make_unique<qrnplatform::File>()) {
  switch (qrnplatform::openLockFile(lockPath, *file_)) {
    case qrnplatform::OpenResult::kFailed:
      QRN_THROW(QRNException, qrnerr::kFailed,
                errnoText("cannot open the lock file", lockPath, qrnplatform::lastError()));
    case qrnplatform::OpenResult::kNotRegular:
      QRN_THROW(QRNException, qrnerr::kFailed, "lock file is not a regular file: " + lockPath);
    case qrnplatform::OpenResult::kOpened:
      break;
  }
  // Polled rather than blocking, so that a holder that never lets go (a
  // stopped process) costs a bounded wait and an error, not a hang.
  long waitedUs = 0;
  long stepUs = 200;
  for (;;) {
    const qrnplatform::File::LockResult result = file_->tryLockExclusive();
    if (result == qrnplatform::File::LockResult::kLocked) break;
    const OsError err = qrnplatform::lastError();
    if (result == qrnplatform::File::LockResult::kFailed || waitedUs >= long{maxWaitMs} * 1000) {
      file_.reset();
      QRN_THROW(QRNException, qrnerr::kFailed,
                result == qrnplatform::File::LockResult::kHeld
                    ? "lock file held too long by another process: " + lockPath
                    : errnoText("cannot lock", lockPath, err));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(stepUs));
    waitedUs += stepUs;
    stepUs = std::min(stepUs * 2, 20000L);
  }
}

// Closing releases the lock.
QRNFileLock::~QRNFileLock() = default;
