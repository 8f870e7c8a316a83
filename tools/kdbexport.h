// The exports. export-cert: writes the certificate of the one item labelled LABEL (key or
// certificate item) as PEM, the stored bytes unchanged, to standard output
// or to a new file (--out, created exclusively, mode 0644 less the umask;
// an existing name, also a symbolic link, is refused before the PIN is asked
// for). No such label, a label on several items, a request, or a key whose
// certificate is a placeholder are Failures.
#ifndef QRN_TOOLS_KDBEXPORT_H
#define QRN_TOOLS_KDBEXPORT_H

#include <cstddef>
#include <string>

#include "kdbtool.h"

namespace kdbtool {

int runExportCert(const Options& options);

// export-p12: the private key and certificate of the one key item labelled
// LABEL as a new PKCS#12 file (--out, created exclusively, owner only):
// key and certificate bags encrypted with AES-256-CBC under PBKDF2 with
// HMAC-SHA-256, a SHA-256 MAC, the label as friendly name. A key kept under
// a placeholder goes without certificate. The password comes from
// --pass-file (first line) or is typed twice, after the PIN is proved. An
// item that holds no private key (certificate, data, secret key), a
// request, or an unreadable key are Failures; the key's decoded bytes are
// wiped when the command ends.
int runExportP12(const Options& options);

// Writes a new file path (created exclusively; owner only when asked) with
// the bytes; Failure naming path when it exists (a symbolic link included)
// or cannot be written, and then nothing is left at path.
void writeNewFile(const std::string& path, const void* data, size_t length, bool ownerOnly);

}  // namespace kdbtool

#endif
