// import: adds the keys and certificates of the SOURCE files to the key
// database, all or nothing.
//
// Every source is read and parsed (kdbsources.h) in memory; each private key
// is paired with the first certificate of its public key (its own file's
// first), the certificates left over become certificate items, and a key
// without certificate is kept under a placeholder certificate (the module
// loads it as a key pair without certificate). Every item gets a label no
// other item of the file carries: the module groups objects by label and
// would otherwise drop one of them at its next save. The items are added
// to the file as it is under its lock and written with one commit, so a
// failure anywhere leaves the file as it was.
#ifndef QRN_TOOLS_KDBIMPORT_H
#define QRN_TOOLS_KDBIMPORT_H

#include "kdbtool.h"

namespace kdbtool {

// The sources are read before the PIN is asked for, the PIN is proved
// before any source password is asked for, and no prompt comes while the
// lock is held. Prints one "added …" line per item (kdbdescribe.h) and the
// count. Failure kExitUsage for --label with several items.
int runImport(const Options& options);

}  // namespace kdbtool

#endif
