// The commands on the key database itself: create, list and passwd. Each
// returns the exit status or throws Failure or the library's QRNException
// (main reports them).
#ifndef QRN_TOOLS_KDBCOMMANDS_H
#define QRN_TOOLS_KDBCOMMANDS_H

#include "kdbtool.h"

namespace kdbtool {

// A new, empty key database; an existing file is refused before any PIN is
// asked for. The new PIN comes from --pin-file (first line) or is typed twice.
int runCreate(const Options& options);

// The label, the KDF parameters and one line per item (kdbdescribe.h).
int runList(const Options& options);

// Changes the PIN: the current one is proved before the new one is asked
// for (--pin-file: line 1 current, line 2 new); the file is re-keyed under
// its lock.
int runPasswd(const Options& options);

}  // namespace kdbtool

#endif
