// The key database of a command: opened with the PIN, and read again under
// the file's lock before it is changed.
#ifndef QRN_TOOLS_KDBSTORE_H
#define QRN_TOOLS_KDBSTORE_H

#include <functional>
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

// The one way a command changes the items of a key database: takes the
// file's lock, lets change edit the file's current content (latest) and
// commits it, all under the lock, so another process's commit is neither
// lost nor written over. A change that throws leaves the file as it was;
// nothing is written either when commit fails. No prompt may come from
// change (the lock is held).
void changeUnderLock(std::unique_ptr<QRNDataStore> opened,
                     const std::function<void(QRNDataStore&)>& change);

}  // namespace kdbtool

#endif
