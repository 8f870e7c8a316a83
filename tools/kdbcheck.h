// check: whether the module can load each item of a key database.
//
// The file is opened with the PIN (its structure, the seal and every item's
// encoding are proved by that). Then, item by item, what the module decodes
// when it loads it: a key item's private key (PKCS#8, of an algorithm the
// library converts) and certificate (X.509, whose public key converts too);
// a certificate item's certificate and public key; a request item's
// request information and private key. Secret-key and data items (format
// version 4) are well formed once the file opens; whether a slot's profile
// takes them is the module's choice. One line per item: "ok KIND LABEL" or
// "bad KIND LABEL: REASON", then a count.
//
// Exit status: kExitOk when every item loads, kExitFailed when some do not,
// and the opening's own statuses (wrong PIN, unusable file).
#ifndef QRN_TOOLS_KDBCHECK_H
#define QRN_TOOLS_KDBCHECK_H

#include "kdbtool.h"

namespace kdbtool {

int runCheck(const Options& options);

}  // namespace kdbtool

#endif
