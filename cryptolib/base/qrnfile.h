// File helpers of the library. Paths are UTF-8; "/" separates their
// components (on Windows "\\" as well). What is said below of POSIX calls
// and modes holds on Windows as noted; the system calls themselves are the
// platform layer's (platform/qrnplatform.h).
#ifndef QRN_CRYPTOLIB_QRNFILE_H
#define QRN_CRYPTOLIB_QRNFILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/qrnbuffer.h"

namespace qrnplatform {
class File;
}

// The absolute, lexically normalised form of a directory, ending in "/".
// Relative names are taken against the current directory; the directory need
// not exist. On Windows the root is a drive ("C:/") or a UNC share's
// "//host/" and every separator of the result is "/". Returns 0, or -1 when the current directory
// cannot be read (the result is then the name as given, with "/" appended).
int qrn_fullpath(const QRNString& directory, QRNString& result);

// The path without its extension; the directory part is kept. The extension
// is the last "." of the final component and what follows, unless that "." is
// the component's first character ("dir/.hidden" has none).
QRNString qrn_basename(const QRNString& path);
// The extension with its dot, or empty.
QRNString qrn_extnname(const QRNString& path);

// access(2): mode 0 tests existence, 4 read permission. 0 when granted.
// Windows: existence is the name's attributes, read permission an open for
// reading that succeeds.
int qrn_access(const QRNString& path, int mode);

// Reads a whole regular file of at most maxSize bytes; with sensitive set
// (key files) the result wipes itself and no unwiped copy is left behind.
// Throws QRNException kFailed when the file cannot be opened or read, is not
// a regular file or is larger than maxSize; the message names the file.
QRNBuffer qrnReadFile(const QRNString& path, size_t maxSize, bool sensitive = false);
// The first headSize bytes (fewer when the file is shorter) of such a file,
// and in fileSize its size, with the same checks and errors.
QRNBuffer qrnReadFileHead(const QRNString& path, size_t maxSize, size_t headSize, size_t& fileSize);

// Replaces path with the given bytes so that a crash leaves either the old or
// the new content: the bytes go to a temporary file "<path>.tmpXXXXXX" in the
// same directory (mode 0600), which is flushed to disk and renamed over path;
// the directory is flushed afterwards. With exclusive set, an existing path
// is not replaced. Windows: the temporary file gets a DACL granting only the
// current user, is flushed with FlushFileBuffers and moved over path with
// MoveFileExW (MOVEFILE_REPLACE_EXISTING unless exclusive,
// MOVEFILE_WRITE_THROUGH); directories need no flush. Throws QRNException kFailed with the cause;
// the old file is then untouched and no temporary file remains. A writer that is killed leaves its
// temporary file behind; the next write to the same path removes every such file that no living
// writer holds (each writer keeps an flock on its own; Windows: a LockFileEx lock), so at most the
// last crash's file stays.
void qrnWriteFileAtomic(const QRNString& path, const QRNBuffer& bytes, bool exclusive = false);

// Where the producer of qrnWriteFileAtomic puts the new content, in order.
class QRNFileWriter {
 public:
  virtual ~QRNFileWriter() = default;
  // Appends n bytes; throws QRNException kFailed when they cannot be written.
  virtual void write(const void* data, size_t n) = 0;
  // Says, before the first write, how many bytes the content will have
  // (the file takes its room on the disk at once); optional. Throws as
  // write does, for a disk without the room.
  virtual void expect(size_t n) = 0;
};
// The same with the content that produce writes, piece by piece, so that
// no copy of the whole need exist. Whatever produce throws is passed on,
// with the old file untouched and the temporary file removed, as for a
// failed write.
void qrnWriteFileAtomic(const QRNString& path, const std::function<void(QRNFileWriter&)>& produce,
                        bool exclusive = false);

// What stat(2) says of a path, enough to tell that a file was replaced or
// rewritten since it was last looked at (every atomic replace gives the name
// a new inode and new times). A missing file has exists false and zeros.
// Windows: device is the volume serial number, inode the file index, the
// times are the last write and change times (GetFileInformationByHandle).
struct QRNFileStamp {
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const QRNFileStamp&) const = default;
};
QRNFileStamp qrnFileStamp(const QRNString& path);

// An exclusive advisory lock (flock) on the lock file lockPath, held from
// construction to destruction, for read-modify-write cycles of a file that
// several processes share. The lock file is created when missing (mode
// 0600; Windows: a DACL granting only the current user, and the lock is
// LockFileEx's on one byte beyond any content) and left in place; its
// content is never read. The lock dies with
// the process that holds it, so a killed holder blocks nobody and a stale
// lock file is harmless.
// Waits at most maxWaitMs for a holder to let go. Throws QRNException
// kFailed when the lock file cannot be opened for writing, is not a regular
// file (a symbolic link, a directory or a FIFO is refused without waiting;
// Windows: any reparse point)
// or the wait runs out; the message names the file.
class QRNFileLock {
 public:
  static constexpr int kDefaultMaxWaitMs = 30000;
  explicit QRNFileLock(const QRNString& lockPath, int maxWaitMs = kDefaultMaxWaitMs);
  ~QRNFileLock();
  QRNFileLock(const QRNFileLock&) = delete;
  QRNFileLock& operator=(const QRNFileLock&) = delete;

 private:
  std::unique_ptr<qrnplatform::File> file_;
};

#endif
