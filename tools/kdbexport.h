// export-cert: writes the certificate of the one item labelled LABEL (key or
// certificate item) as PEM, the stored bytes unchanged, to standard output
// or to a new file (--out, created exclusively, mode 0644 less the umask;
// an existing name, also a symbolic link, is refused before the PIN is asked
// for). No such label, a label on several items, a request, or a key whose
// certificate is a placeholder are Failures.
#ifndef QRN_TOOLS_KDBEXPORT_H
#define QRN_TOOLS_KDBEXPORT_H

#include "kdbtool.h"

namespace kdbtool {

int runExportCert(const Options& options);

}  // namespace kdbtool

#endif
