/*
 * Looks up, replaces and prunes converted keys by object handle.
 */
#include "pkcs11driverkeycache.h"

#include "pkcs11driverkeyobjects.h"

QRNKRYKey KeyCache::keyOf(const PrivateKeyObject& object) {
  const CK_OBJECT_HANDLE handle = object.getHandle();
  const auto it = entries_.find(handle);
  if (it != entries_.end()) {
    if (it->second.protectedRecord == object.getProtectedRecord()) return it->second.key;
    // emplace() below leaves an existing entry as it is, so the outdated one has to go first.
    entries_.erase(it);
  }
  QRNKRYKey key = object.getKryKey();
  entries_.emplace(handle, Entry{object.getProtectedRecord(), key});
  return key;
}

void KeyCache::forget(CK_OBJECT_HANDLE handle) { entries_.erase(handle); }

void KeyCache::forgetStale(
    const std::function<std::unique_ptr<Object>(CK_OBJECT_HANDLE)>& current) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const std::unique_ptr<Object> object = current(it->first);
    const bool same = object != nullptr && object->getClass() == CKO_PRIVATE_KEY &&
                      static_cast<const PrivateKeyObject&>(*object).getProtectedRecord() ==
                          it->second.protectedRecord;
    // erase() returns the following iterator, which keeps the loop valid. A null object never
    // reaches the cast above because && stops at the null test.
    it = same ? std::next(it) : entries_.erase(it);
  }
}
