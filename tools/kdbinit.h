// init: a token the module finds with no more than its home directory: the
// token file and a token-information file naming it, under the module's
// default names (pkcs11driverconfig.h), in one directory.
//
// The directory is --home DIR, else VIRARAPKCS11DRIVER_HOME when set and
// not empty, else the user's data directory ($XDG_DATA_HOME/qrnp11d when
// XDG_DATA_HOME is an absolute path, else $HOME/.local/share/qrnp11d). A
// directory that does not exist is made, mode 0700 (the parents too).
//
// Neither file is ever replaced: an existing one is refused before the PIN
// is asked for, and the files are created exclusively, so one made by
// another process meanwhile is refused as well. A refusal or failure leaves
// nothing behind: whatever init made (files, directories) is removed again.
#ifndef QRN_TOOLS_KDBINIT_H
#define QRN_TOOLS_KDBINIT_H

#include <string>

#include "kdbtool.h"

namespace kdbtool {

// The token-information file: "KDB=<token file name>", "Label=L" with
// --label (also the token file's label) and "Profile=P" with --profile.
// Prints the two paths and, unless VIRARAPKCS11DRIVER_HOME already names
// the directory, the setting an application needs to find them.
int runInit(const Options& options);

}  // namespace kdbtool

#endif
