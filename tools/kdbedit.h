// delete and rename: change one item of the key database, found by its
// label, under the file's lock (kdbstore.h changeUnderLock).
//
// An item is named by its label among the items of every kind (keys,
// certificates, requests, secret keys, data objects). A label that names no
// item, or several, is refused before anything is written: with several,
// the tool cannot tell which one is meant. The label is looked up again in
// the file's content under the lock, so an item another process removed or
// relabelled meanwhile is refused rather than guessed at.
#ifndef QRN_TOOLS_KDBEDIT_H
#define QRN_TOOLS_KDBEDIT_H

#include <cstddef>
#include <string>

#include "kdbtool.h"
#include "keydb/qrndatastore.h"

namespace kdbtool {

// Where an item lies in a store.
struct ItemRef {
  enum Kind { kKey, kCert, kRequest, kSecret, kData } kind;
  size_t index;
};

// The one item labelled label; Failure (kExitFailed) naming the label when
// none or several are.
ItemRef findItem(const QRNDataStore& store, const std::string& label);

// The kind as kdbtool list names it ("key", "cert", …).
const char* kindName(ItemRef::Kind kind);

// Removes the item LABEL (a key item with its certificate).
int runDelete(const Options& options);

// Gives the item OLD the label NEW. NEW must be a label no other item
// carries (the module groups objects by label). Labels the item's objects
// were given of their own (stored CKA_LABEL attributes) are dropped, so
// that every object of the item answers NEW as its CKA_LABEL.
int runRename(const Options& options);

}  // namespace kdbtool

#endif
