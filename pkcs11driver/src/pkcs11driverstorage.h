// Storage: an object store, an ordered map from handle to owned object.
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

#include "pkcs11driverobjects.h"

class PrivateKeyObject;
class PublicKeyObject;
class QRNDataStore;
class QRNKeyCertItem;
class QRNCertItem;
class QRNKeyCertReqItem;

class Storage : public ObjectStore {
 public:
  // The session object store.
  Storage();
  // The token objects of a key database: each key item gives a certificate
  // (unless it is a placeholder), a public and a private key; each
  // certificate item a certificate; each certificate-request item a public
  // and a private key. All share one 20-byte CKA_ID per item. Objects are
  // modifiable unless readOnly. A failure in the key or certificate items
  // passes on; one in the request items is traced and ends their loading.
  Storage(const QRNDataStore& dataStore, bool readOnly);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Stores a copy. QRNException 571002 when the handle is already stored.
  void addObject(const Object& object) override;
  // A copy of the stored object, or null.
  std::unique_ptr<Object> getObject(CK_OBJECT_HANDLE handle) const;
  // Replaces the stored object of the same handle with a copy.
  // CKR_OBJECT_HANDLE_INVALID when there is none.
  void updateObject(const Object& object) override;
  // CKR_OBJECT_HANDLE_INVALID when there is none.
  void destroyObject(CK_OBJECT_HANDLE handle) override;
  void destroyAll();
  bool contains(CK_OBJECT_HANDLE handle) const { return objects_.count(handle) != 0; }
  // Ascending handles of the matching objects; all of them for an empty
  // template. A comparison that fails stops the search with its error.
  std::vector<CK_OBJECT_HANDLE> findObjects(const AttributeMap& attributes) const;
  // Gives every private object a new handle (in ascending order of the old).
  void renewPrivateHandles();

  // What a save changes in the token objects once the file holds the new
  // content: the item each object went into, and the label taken by a
  // modifiable object that was written under a label not its own.
  struct Placement {
    CK_OBJECT_HANDLE handle;
    QRNBuffer itemId;
    std::optional<QRNBuffer> label;
  };

  // Replaces the data store's key and certificate items by one item per
  // group of certificates and key pairs. Objects are grouped by label and
  // pair key (CKA_ID, CKA_SUBJECT); a key pair without a certificate is
  // written under a placeholder certificate. An object whose label is taken
  // by another pair, or which has no label, is written under a fresh default
  // label. A group keeps the identifier of the item its private key (else
  // its certificate, else its public key) came from, and that item's trust
  // flag; other groups get new identifiers. Objects of a certificate-request
  // item are kept by that item and not written again.
  // All or nothing: when any object cannot be written this throws and the
  // data store is unchanged. The placements are for place(), once the data
  // store has been committed.
  std::vector<Placement> writeTo(QRNDataStore& dataStore);
  void place(const std::vector<Placement>& placements);

  // A token object's identity across processes: its item and its class
  // (an item yields at most one object of each class).
  using ItemObject = std::pair<QRNBuffer, CK_OBJECT_CLASS>;

  // Brings the objects loaded from `before` (the content this store was
  // loaded from or last saved as) to the content `after`, read from the file
  // since, keeping what was changed here: objects of unchanged items stay as
  // they are; an item gone from the file takes its objects with it (also
  // those changed here); the objects of a changed or new item are read
  // again, an object that exists here keeping its handle, except that an
  // object changed here (in `changed`) keeps its own content and one
  // destroyed here (in `destroyed`) stays destroyed. Objects never stored
  // stay as they are. A failure to read an item throws with the store
  // unchanged.
  void refresh(const QRNDataStore& before, const QRNDataStore& after, bool readOnly,
               const std::set<ItemObject>& changed, const std::set<ItemObject>& destroyed);

  // Refuses with CKR_ATTRIBUTE_VALUE_INVALID a token object that a save
  // could not write or a later loading could not read back: a certificate
  // whose value is not a DER X.509 certificate with a usable public key.
  static void checkStorable(const Object& object);

  size_t size() const { return objects_.size(); }
  const std::map<CK_OBJECT_HANDLE, std::unique_ptr<Object>>& objects() const { return objects_; }

 private:
  // Placeholder certificates by (subject, public key record, signed by the
  // pair's own private key): a save reuses them instead of signing again.
  using PlaceholderKey = std::tuple<QRNBuffer, QRNBuffer, bool>;
  QRNBuffer placeholderFor(const PublicKeyObject& publicKey, const PrivateKeyObject* privateKey,
                           std::map<PlaceholderKey, QRNBuffer>& used);
  // The objects of one item, each carrying the item's identifier; a
  // placeholder certificate is remembered for the next save instead.
  std::vector<std::unique_ptr<Object>> objectsOf(const QRNKeyCertItem& item, bool modifiable);
  std::vector<std::unique_ptr<Object>> objectsOf(const QRNCertItem& item, bool modifiable);
  std::vector<std::unique_ptr<Object>> objectsOf(const QRNKeyCertReqItem& item,
                                                 bool modifiable);

  std::map<CK_OBJECT_HANDLE, std::unique_ptr<Object>> objects_;
  std::map<PlaceholderKey, QRNBuffer> placeholders_;
};

// A search as the caller may see it: everything while someone is logged in;
// otherwise only public objects (a template asking for private ones finds
// nothing, one without CKA_PRIVATE is narrowed to CKA_PRIVATE false).
template <class Find>
std::vector<CK_OBJECT_HANDLE> findVisible(const AttributeMap& attributes, bool loggedIn,
                                          Find&& find) {
  if (loggedIn) return find(attributes);
  const auto it = attributes.find(CKA_PRIVATE);
  if (it != attributes.end()) {
    if (readBool(*it->second)) return {};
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

#endif
