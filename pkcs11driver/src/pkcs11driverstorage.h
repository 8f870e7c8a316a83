// Storage: an object store, an ordered map from handle to owned object.
// Objects go in and come out as copies: the store keeps its own clone of
// every object it is given and hands out clones. One process-wide instance
// is the session object store; each open token storage has its own.
#ifndef QRN_PKCS11DRIVER_STORAGE_H
#define QRN_PKCS11DRIVER_STORAGE_H

#include <map>
#include <memory>
#include <vector>

#include "pkcs11driverobjects.h"

class Storage {
 public:
  Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Stores a copy. QRNException 571002 when the handle is already stored.
  void addObject(const Object& object);
  // A copy of the stored object, or null.
  std::unique_ptr<Object> getObject(CK_OBJECT_HANDLE handle) const;
  // Replaces the stored object of the same handle with a copy.
  // CKR_OBJECT_HANDLE_INVALID when there is none.
  void updateObject(const Object& object);
  // CKR_OBJECT_HANDLE_INVALID when there is none.
  void destroyObject(CK_OBJECT_HANDLE handle);
  void destroyAll();
  // Ascending handles of the matching objects; all of them for an empty
  // template. A comparison that fails stops the search with its error.
  std::vector<CK_OBJECT_HANDLE> findObjects(const AttributeMap& attributes) const;
  // Gives every private object a new handle (in ascending order of the old).
  void renewPrivateHandles();

  size_t size() const { return objects_.size(); }
  const std::map<CK_OBJECT_HANDLE, std::unique_ptr<Object>>& objects() const { return objects_; }

 private:
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<Object>> objects_;
};

// The session object store: lives from load to unload, shared by every
// session of every slot.
Storage& sessionObjectStore();

#endif
