// File helpers of the library.
#ifndef QRN_CRYPTOLIB_QRNFILE_H
#define QRN_CRYPTOLIB_QRNFILE_H

#include <cstddef>

#include "qrnbuffer.h"

// The absolute, lexically normalised form of a directory, ending in "/".
// Relative names are taken against the current directory; the directory need
// not exist. Returns 0, or -1 when the current directory cannot be read (the
// result is then the name as given, with "/" appended).
int qrn_fullpath(const QRNString& directory, QRNString& result);

// The path without its extension; the directory part is kept. The extension
// is the last "." of the final component and what follows, unless that "." is
// the component's first character ("dir/.hidden" has none).
QRNString qrn_basename(const QRNString& path);
// The extension with its dot, or empty.
QRNString qrn_extnname(const QRNString& path);

// access(2): mode 0 tests existence, 4 read permission. 0 when granted.
int qrn_access(const QRNString& path, int mode);

// Reads a whole regular file of at most maxSize bytes; with sensitive set
// (key files) the result wipes itself and no unwiped copy is left behind.
// Throws QRNException kFailed when the file cannot be opened or read, is not
// a regular file or is larger than maxSize; the message names the file.
QRNBuffer qrnReadFile(const QRNString& path, size_t maxSize, bool sensitive = false);

// Replaces path with the given bytes so that a crash leaves either the old or
// the new content: the bytes go to a temporary file "<path>.tmpXXXXXX" in the
// same directory (mode 0600), which is flushed to disk and renamed over path;
// the directory is flushed afterwards. With exclusive set, an existing path
// is not replaced. Throws QRNException kFailed with the cause; the old file
// is then untouched and no temporary file remains.
// A writer that is killed leaves its temporary file behind; the next write to
// the same path removes every such file that no living writer holds (each
// writer keeps an flock on its own), so at most the last crash's file stays.
void qrnWriteFileAtomic(const QRNString& path, const QRNBuffer& bytes,
                        bool exclusive = false);

#endif
