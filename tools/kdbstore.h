// The key database of a command: opened with the PIN, and read again under
// the file's lock before it is changed.
#ifndef QRN_TOOLS_KDBSTORE_H
#define QRN_TOOLS_KDBSTORE_H

#include <memory>

#include "kdbtool.h"
#include "keydb/qrndatastore.h"

namespace kdbtool {

// Opens options.file with the PIN of --pin-file (first line) or asked for
// with "PIN: ". The library's QRNException tells a wrong PIN (kWrongPassword)
// and a missing or unusable file (kDataStoreUnusable).
std::unique_ptr<QRNDataStore> openStore(const Options& options, bool readOnly);

// The store's file as it is now, for a change made while holding the file's
// lock (QRNDataStore::lockPathOf): store itself when nobody wrote the file
// since it was opened, else its current content under the same key. A
// module process may have changed the file meanwhile; the change is made on
// top of that, so neither side loses anything.
std::unique_ptr<QRNDataStore> latest(std::unique_ptr<QRNDataStore> store);

}  // namespace kdbtool

#endif
