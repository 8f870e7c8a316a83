// Opening the key database and reading it again under its lock (kdbstore.h).
#include "kdbstore.h"

#include "base/qrnfile.h"
#include "kdbsecrets.h"

namespace kdbtool {

std::unique_ptr<QRNDataStore> openStore(const Options& o, bool readOnly) {
  QRNBuffer pin = readPin(o.pinFile, "PIN: ");
  const QRNPasswordEncryptor password(pin);
  pin.clear();
  return QRNDataStore::open(o.file, password, readOnly);
}

std::unique_ptr<QRNDataStore> latest(std::unique_ptr<QRNDataStore> store) {
  // A null result means the file is unchanged, so the store passed in goes back to the caller.
  std::unique_ptr<QRNDataStore> now = store->readIfChanged();
  return now != nullptr ? std::move(now) : std::move(store);
}

void changeUnderLock(std::unique_ptr<QRNDataStore> opened,
                     const std::function<void(QRNDataStore&)>& change) {
  const QRNFileLock lock(QRNDataStore::lockPathOf(opened->getPath()));
  // Read only after the lock is held; read earlier, another process could still commit between the
  // reading and the change. Being declared after lock, store is also destroyed before the lock is
  // released.
  const std::unique_ptr<QRNDataStore> store = latest(std::move(opened));
  change(*store);
  store->commit();
}

}  // namespace kdbtool
