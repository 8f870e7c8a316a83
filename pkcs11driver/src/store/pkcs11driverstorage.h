// Storage: objects in memory by handle — the session objects, or the token
// objects of one open token file (the file itself is TokenStorage's, its
// bytes QRNDataStore's). An ordered map from handle to owned object.
// Objects go in and come out as copies: the store keeps its own clone of
// every object it is given and hands out clones. One process-wide instance
// is the session object store; each open token storage has its own.
#ifndef QRN_PKCS11DRIVER_STORAGE_H
#define QRN_PKCS11DRIVER_STORAGE_H

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "objects/pkcs11driverobjects.h"
#include "store/pkcs11driveritemmapping.h"

class QRNDataStore;

namespace PKCS11Driver {

class Storage final : public ObjectStore {
 public:
  // The session object store.
  Storage();
  // The token objects of a key database: each key item gives a certificate
  // (unless it is a placeholder), a public and a private key; each
  // certificate item a certificate; each certificate-request item a public
  // and a private key. All share one 20-byte CKA_ID per item. Objects are
  // modifiable unless readOnly. A failure in the key or certificate items
  // passes on; one in the request items is traced and ends their loading.
  // With storedAttributes, the items' stored attributes are read and
  // written; with storedObjects, secret-key and data items give and take
  // token secret keys and data objects; with buildOnRead, a save builds on
  // the content read (ItemMapping).
  Storage(const QRNDataStore& dataStore, bool readOnly, bool storedAttributes = false,
          bool storedObjects = false, bool buildOnRead = false);
  // The same with the caller's mapping (tests give one a predictable
  // random source).
  Storage(const QRNDataStore& dataStore, bool readOnly, std::unique_ptr<ItemMapping> mapping);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Stores a copy. QRNException qrnerr::kFailed when the handle is already stored.
  void addObject(const Object& object) override;
  // A copy of the stored object, or null.
  std::unique_ptr<Object> getObject(CK_OBJECT_HANDLE handle) const;
  // Replaces the stored object of the same handle with a copy.
  // CKR_OBJECT_HANDLE_INVALID when there is none.
  void updateObject(const Object& object) override;
  // CKR_OBJECT_HANDLE_INVALID when there is none.
  void destroyObject(CK_OBJECT_HANDLE handle) override;
  void destroyAll();
  // Destroys the objects that belong to the session (Object::getOwnerSession);
  // returns their handles.
  std::vector<CK_OBJECT_HANDLE> destroyOwnedBy(CK_SESSION_HANDLE session);
  bool contains(CK_OBJECT_HANDLE handle) const { return objects_.count(handle) != 0; }
  // Ascending handles of the matching objects; all of them for an empty
  // template. A comparison that fails stops the search with its error.
  std::vector<CK_OBJECT_HANDLE> findObjects(const AttributeMap& attributes) const;
  // Gives every private object a new handle (in ascending order of the
  // old). oldHandles, when given, receives the handles of all of them
  // before any is renewed, also when renewing fails on the way.
  void renewPrivateHandles(std::vector<CK_OBJECT_HANDLE>* oldHandles = nullptr);

  // The key database, for the store of an open token storage (see
  // ItemMapping, which does the work).
  std::vector<ItemMapping::Placement> writeTo(QRNDataStore& dataStore);
  std::vector<ItemMapping::Placement> writeTo(const QRNDataStore& current, QRNDataStore& next);
  // `written`: the data store that now holds what writeTo gave (the one
  // committed, or the current one when that was the same content).
  void place(const std::vector<ItemMapping::Placement>& placements, const QRNDataStore& written);
  void refresh(const QRNDataStore& before, const QRNDataStore& after, bool readOnly,
               const std::set<ItemMapping::ItemObject>& changed,
               const std::set<ItemMapping::ItemObject>& destroyed);
  static void checkStorable(const Object& object) { ItemMapping::checkStorable(object); }

  // For ItemMapping: the stored object of a handle (null when none),
  // storing an object under its handle (replacing one there), removing one
  // (nothing when none), and changing a stored object's item or label
  // (nothing when none).
  const Object* find(CK_OBJECT_HANDLE handle) const;
  void put(std::unique_ptr<Object> object);
  void erase(CK_OBJECT_HANDLE handle);
  void setItemIdOf(CK_OBJECT_HANDLE handle, const QRNBuffer& itemId);
  void relabel(CK_OBJECT_HANDLE handle, const QRNBuffer& label);

  // For ItemMapping: the handles of the objects added, changed or removed
  // since the last place() (every change of a store that maps to a key
  // database is noted), or all of them (handles renewed, everything
  // removed).
  const std::set<CK_OBJECT_HANDLE>& touched() const { return touched_; }
  bool allTouched() const { return allTouched_; }
  void forgetTouched() {
    touched_.clear();
    allTouched_ = false;
  }
  // For ItemMapping, once it recorded what the other objects were made of:
  // only these count as touched from now on.
  void restartTouched(std::set<CK_OBJECT_HANDLE> handles) {
    touched_ = std::move(handles);
    allTouched_ = false;
  }

  // The handles of the secret keys, data objects and domain parameters, in
  // ascending order
  // (each is an item of its own, which every save writes).
  const std::set<CK_OBJECT_HANDLE>& ownItemObjects() const { return ownItemObjects_; }

  size_t size() const { return objects_.size(); }
  const std::map<CK_OBJECT_HANDLE, std::unique_ptr<Object>>& objects() const { return objects_; }

 private:
  ItemMapping& items();

  // Every change of objects_ goes through these, which keep byLabel_.
  void index(const Object& object);
  void unindex(const Object& object);

  std::map<CK_OBJECT_HANDLE, std::unique_ptr<Object>> objects_;
  // The handles of each label, for searches that name one (a search among
  // 10 000 pairs would otherwise look at every object).
  std::map<QRNBuffer, std::set<CK_OBJECT_HANDLE>> byLabel_;
  std::set<CK_OBJECT_HANDLE> ownItemObjects_;
  // Only the stores of token storages map to a key database.
  std::unique_ptr<ItemMapping> items_;
  void touch(CK_OBJECT_HANDLE handle) {
    if (items_ != nullptr && !allTouched_) touched_.insert(handle);
  }
  std::set<CK_OBJECT_HANDLE> touched_;
  bool allTouched_ = false;
};

// A search as the caller may see it: everything while someone is logged in;
// otherwise only public objects (a template asking for private ones finds
// nothing, one without CKA_PRIVATE is narrowed to CKA_PRIVATE false).
template <class Find>
std::vector<CK_OBJECT_HANDLE> findVisible(const AttributeMap& attributes, bool loggedIn,
                                          Find&& find) {
  if (loggedIn) return find(attributes);
  if (const CK_ATTRIBUTE* isPrivate = findAttribute(attributes, CKA_PRIVATE)) {
    if (readBool(*isPrivate)) return {};
    return find(attributes);
  }
  CK_BBOOL publicOnly = CK_FALSE;
  CK_ATTRIBUTE record{CKA_PRIVATE, &publicOnly, sizeof publicOnly};
  AttributeMap restricted = attributes;
  restricted.emplace(CKA_PRIVATE, &record);
  return find(restricted);
}

// The session object store: lives from load to unload, shared by every
// session of every slot.
Storage& sessionObjectStore();

}  // namespace PKCS11Driver

#endif
