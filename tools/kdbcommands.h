// The commands on the key database itself: create, list and passwd. Each
// returns the exit status or throws Failure or the library's QRNException
// (main reports them).
#ifndef QRN_TOOLS_KDBCOMMANDS_H
#define QRN_TOOLS_KDBCOMMANDS_H

#include "kdbtool.h"

namespace kdbtool {

// A new, empty key database; an existing file is refused before any PIN is
// asked for. The new PIN comes from --pin-file (first line) or is typed twice.
// With --public-section the file carries a public section from its first
// commit on, so its items can be listed before a login.
int runCreate(const Options& options);

// The label, the KDF parameters and one line per item (kdbdescribe.h).
// With --public: no PIN; a note that what follows is not authenticated,
// then the items of the file's public section; Failure (kExitFailed) for a
// file without one.
int runList(const Options& options);

// Changes the PIN: the current one is proved before the new one is asked
// for (--pin-file: line 1 current, line 2 new); the file is re-keyed under
// its lock.
int runPasswd(const Options& options);

}  // namespace kdbtool

#endif
