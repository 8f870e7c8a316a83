// The operating system below the library: files, locks, times, the
// terminal (its mutexes: qrnmutex.h). One implementation per system (posix/,
// windows/); the build takes exactly one. Everything above calls these and
// knows no system.
//
// Paths are UTF-8 on every system (Windows: converted for the wide-character
// calls). Files are always binary: no byte is translated (Windows has no
// text mode here, a 0x1A byte is data). Failures leave their cause in
// lastError() (errno, or GetLastError() on Windows), which the caller takes
// at once, before the next call, as it would errno.
#ifndef QRN_CRYPTOLIB_PLATFORM_QRNPLATFORM_H
#define QRN_CRYPTOLIB_PLATFORM_QRNPLATFORM_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/qrnbuffer.h"
#include "base/qrnfile.h"

namespace qrnplatform {

// ---- errors ----------------------------------------------------------------

// A system error code: errno on POSIX, a Win32 error code on Windows.
struct OsError {
  int code = 0;
};
OsError lastError();
// Sets lastError(), for code that must keep a cause across a clean-up call.
void setLastError(OsError error);
// The system's text for the error ("No such file or directory").
QRNString errorText(OsError error);
// The error says that a name to be created exists already.
bool isAlreadyExists(OsError error);

// ---- paths -----------------------------------------------------------------

// '/' everywhere; on Windows '\\' as well.
bool isSeparator(char c);
// The position of the last separator, or npos.
size_t lastSeparator(const QRNString& path);
// The length of the path's root when it is absolute ("/" on POSIX; "C:/",
// "C:\\" or the "//host/share/" of a UNC path on Windows), else 0.
size_t absoluteRootLength(const QRNString& path);
// The current directory; false when it cannot be read.
bool currentDirectory(QRNString& result);
// access(2) with mode 0 (exists), 4 (readable), 2 (writable) or their sum.
// Windows: exists is the name's attributes; readable and writable are an
// open for reading or writing that succeeds.
bool accessible(const QRNString& path, int mode);
// The name exists, whatever it is (a dangling symbolic link counts; lstat).
bool entryExists(const QRNString& path);
// The environment variable as UTF-8, or false when unset.
bool environment(const char* name, QRNString& value);

// ---- files -----------------------------------------------------------------

// An open file, closed with the object. Locks taken through it die with it
// and with the process.
class File {
 public:
  File() = default;
  ~File() { close(); }
  File(File&& other) noexcept : handle_(other.handle_), owned_(other.owned_) {
    other.handle_ = kInvalid;
  }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      owned_ = other.owned_;
      other.handle_ = kInvalid;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const { return handle_ != kInvalid; }
  // Closes now; false when the close reports a failure (a write that did
  // not make it). The object is closed either way.
  bool close();
  // Up to n bytes: their number, 0 at the end, -1 on failure (an
  // interrupted read is repeated).
  long long read(void* data, size_t n);
  // All n bytes, or false.
  bool writeAll(const void* data, size_t n);
  // The written data on the disk (fsync; Windows FlushFileBuffers).
  bool flushToDisk();
  // Room on the disk for a file of n bytes, taken before it is written
  // (Linux fallocate, which also tells a full disk before any byte is
  // written). False only when the disk has no room; where the system or
  // the file system cannot do it, nothing happens.
  bool reserve(uint64_t n);

  enum class LockResult { kLocked, kHeld, kFailed };
  // An exclusive lock of the whole file without waiting (flock LOCK_EX |
  // LOCK_NB). Windows: LockFileEx exclusive, fail-immediately, of one byte
  // far beyond any content (Windows locks are mandatory: a lock over the
  // content would make other processes' reads fail). kHeld: another open
  // file holds it, in this process or another.
  LockResult tryLockExclusive();

  // Standard input, not closed with the object.
  static File standardInput();
  // Opens a file for reading, waiting as a plain open does (a FIFO waits for
  // its writer); symbolic links are followed.
  static File openForReading(const QRNString& path);

  // Internal: the descriptor (POSIX) or HANDLE (Windows).
  using Handle = intptr_t;
  static constexpr Handle kInvalid = -1;
  explicit File(Handle handle, bool owned = true) : handle_(handle), owned_(owned) {}
  Handle handle() const { return handle_; }

 private:
  Handle handle_ = kInvalid;
  bool owned_ = true;
};

enum class OpenResult { kOpened, kFailed, kNotRegular };

// Opens an existing regular file for reading, never waiting (a FIFO is
// refused, not waited on); size is its size. kFailed: lastError() says why;
// kNotRegular: a directory, FIFO, device or anything else.
OpenResult openRegularFile(const QRNString& path, File& file, uint64_t& size);
// Opens a lock file for reading and writing, creating it owner-only when
// missing, never following a symbolic link (POSIX: O_NOFOLLOW, the open
// fails; Windows: a reparse point is opened itself and refused) and never
// waiting. kNotRegular: the name is not a regular file.
OpenResult openLockFile(const QRNString& path, File& file);
// Opens a file for appending (one write is one append, also between
// processes), creating it owner-only when missing.
File openForAppend(const QRNString& path);
// Creates a new file for writing, never replacing nor following what exists
// under the name (O_CREAT | O_EXCL | O_NOFOLLOW; Windows CREATE_NEW);
// ownerOnly: mode 0600 (Windows: a DACL granting only the current user),
// otherwise mode 0644 (Windows: the directory's inherited permissions).
// Fails with an error isAlreadyExists() tells when the name exists.
File createNewFile(const QRNString& path, bool ownerOnly);

// Creates a fresh owner-only file named prefix plus kTemporarySuffixLength
// random characters, holding the exclusive lock of tryLockExclusive() on it
// for as long as the file stays open; its name goes to name. A file removed
// by removeAbandonedTemporaries() between its creation and its lock is
// given up and another one made.
constexpr size_t kTemporarySuffixLength = 6;
File createLockedTemporary(const QRNString& prefix, QRNString& name);
// Removes, in directory, each regular file whose name isTemporary accepts
// and whose lock (as taken by createLockedTemporary) nobody holds: its
// writer died. Only the very file found unlocked is removed (not one made
// under the same name since), symbolic links are never followed, nothing is
// reported.
void removeAbandonedTemporaries(const QRNString& directory,
                                const std::function<bool(const QRNString&)>& isTemporary);

// Renames from over to, atomically: readers see the old or the new file
// (rename(2); Windows MoveFileExW with MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH; while another handle has to open, which Windows
// refuses, the move is tried again for up to 5 s).
bool replaceFile(const QRNString& from, const QRNString& to);
// Renames from to to only when to does not exist (renameat2 with
// RENAME_NOREPLACE, or link and unlink; Windows MoveFileExW without
// MOVEFILE_REPLACE_EXISTING). An existing to gives isAlreadyExists().
bool renameNoReplace(const QRNString& from, const QRNString& to);
// Removes the name (a file still open is removed once closed on Windows).
bool removeFile(const QRNString& path);
// Makes the directory's entries durable (fsync of the directory), best
// effort. Windows: nothing to do, the rename wrote through.
void flushDirectory(const QRNString& directory);

// What the system says of the path (stat, following links): device and
// inode (Windows: volume serial number and file index), size, the last
// write and the last change time in nanoseconds since 1970 (Windows: the
// change time when the file system keeps one, otherwise the write time).
// A replaced file has another inode (file index). False when missing.
bool fileStamp(const QRNString& path, QRNFileStamp& stamp);

// ---- standard streams and arguments ---------------------------------------------

// The program's arguments as UTF-8 (POSIX: as given; Windows: from the
// wide-character command line).
std::vector<std::string> utf8Arguments(int argc, char** argv);

// Standard input and output carry bytes untranslated (Windows: binary
// mode; POSIX: nothing to do).
void setBinaryStandardStreams();

// ---- times ---------------------------------------------------------------------

// Seconds since 1970 as a UTC calendar time (gmtime_r), every field set;
// false when the system cannot represent it.
bool utcBreakDown(int64_t seconds, std::tm& tm);
// A UTC calendar time as seconds since 1970 (timegm: fields out of range
// are carried over).
int64_t utcSeconds(const std::tm& tm);

// ---- processes -----------------------------------------------------------------

long processId();

// ---- terminal --------------------------------------------------------------------

// The user's terminal with its echo off for the life of the object (POSIX:
// /dev/tty; Windows: the console, CONIN$ and CONOUT$), restored at the end
// and also when the process is interrupted meanwhile (POSIX: SIGINT,
// SIGTERM, SIGHUP, SIGQUIT; Windows: Ctrl+C, Ctrl+Break, closing the
// console), after which the interruption takes its usual course.
class QuietTerminal {
 public:
  enum class State { kNoTerminal, kNoEchoControl, kQuiet };
  QuietTerminal();
  ~QuietTerminal();
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

  State state() const { return state_; }
  void write(std::string_view text);
  // One line as typed, without its end ("\n" or "\r\n"), as UTF-8. False at
  // the end of input, on failure or when the line would exceed maxLength.
  bool readLine(QRNBuffer& line, size_t maxLength);

 private:
  State state_ = State::kNoTerminal;
};

}  // namespace qrnplatform

#endif
