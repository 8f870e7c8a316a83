#include "operations/pkcs11driverkeycache.h"

#include "objects/pkcs11driverkeyobjects.h"

namespace PKCS11Driver {

QRNKRYKey KeyCache::keyOf(const PrivateKeyObject& object, uint64_t epoch) {
  const CK_OBJECT_HANDLE handle = object.getHandle();
  {
    std::lock_guard<qrnplatform::Mutex> lock(mutex_);
    const auto it = entries_.find(handle);
    if (it != entries_.end()) {
      if (it->second.protectedRecord == object.getProtectedRecord()) return it->second.key;
      entries_.erase(it);
    }
  }
  QRNKRYKey key = object.getKryKey();
  std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  if (epoch == epoch_) {
    entries_.insert_or_assign(handle,
                              Entry{object.getProtectedRecord(), key, object.isTokenObject()});
  }
  return key;
}

std::optional<QRNKRYKey> KeyCache::kept(CK_OBJECT_HANDLE handle) const {
  std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  const auto it = entries_.find(handle);
  if (it == entries_.end()) return std::nullopt;
  return it->second.key;
}

uint64_t KeyCache::epoch() const {
  std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  return epoch_;
}

void KeyCache::clear() {
  std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  entries_.clear();
  ++epoch_;
}

bool KeyCache::empty() const {
  std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  return entries_.empty();
}

size_t KeyCache::size() const {
  std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  return entries_.size();
}

void KeyCache::forget(CK_OBJECT_HANDLE handle) {
  std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  entries_.erase(handle);
}

void KeyCache::forgetStale(
    const std::function<std::unique_ptr<Object>(CK_OBJECT_HANDLE)>& current) {
  std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  // A conversion under way was made from what the store held before.
  ++epoch_;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.tokenObject) {
      ++it;
      continue;
    }
    const std::unique_ptr<Object> object = current(it->first);
    const bool same = object != nullptr && object->getClass() == CKO_PRIVATE_KEY &&
                      static_cast<const PrivateKeyObject&>(*object).getProtectedRecord() ==
                          it->second.protectedRecord;
    it = same ? std::next(it) : entries_.erase(it);
  }
}

}  // namespace PKCS11Driver
