// ItemMapping: how token objects map to the items of a key database and
// back, for the object store of an open token storage.
//
// Loading: each key item gives a certificate (unless it is a placeholder), a
// public and a private key; each certificate item a certificate (or, under a
// placeholder, a public key); each certificate-request item a public and a
// private key. The objects of one item share one 20-byte CKA_ID (the key
// identifier of the item's public key) and carry the item's identifier.
//
// Writing: objects are grouped into items by label and pair key (CKA_ID,
// CKA_SUBJECT); a key pair without certificate is written under a
// placeholder certificate, which the mapping remembers so that a later save
// reuses it instead of signing a new one. The steps of one save are
// ItemMapping::Save's (pkcs11driveritemsave.h).
//
// With stored attributes (a profile's choice), loading applies each item's
// StoredAttributes to its objects, and writing stores them; pair keys then
// also match where one of the two subjects is empty (a key written without
// CKA_SUBJECT beside its certificate), objects keep their own labels (the
// item takes the label of its group), and an object equal to one its group
// holds already (a key written twice) is not written again. Without them,
// an item's attributes field is carried over as it was found.
//
// An item without key bytes (as a file's public section gives them) yields
// its certificate and public key only.
//
// With stored objects (a profile's choice), each secret-key item gives a
// secret key and each data item a data object, and a save writes every
// token secret key and data object into one such item of its own (keeping
// the item it came from). An item of that kind that cannot be read is
// traced and yields no object; its item is carried over as it was found
// until it goes from the file. Without stored objects those items give no
// objects and are carried over untouched.
//
// Saving again: a save rebuilds only the items whose objects could come out
// differently: those of objects added, changed or removed since the last
// save (Storage::touched) and of every object linked to one of them by a
// label, a CKA_ID or an item identifier (the grouping looks at nothing
// else), and copies every other item from the content that save wrote. The
// result is one a regroup of every object gives (labels and identifiers
// drawn at random may differ). Without such a save to build on (the first
// save, content taken in from the file since, handles renewed) every item
// is rebuilt.
//
// Refreshing: another writer's content is taken into the objects without
// undoing what was changed here.
#ifndef QRN_PKCS11DRIVER_ITEMMAPPING_H
#define QRN_PKCS11DRIVER_ITEMMAPPING_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "objects/pkcs11driverobjects.h"
#include "store/pkcs11driverstoredattributes.h"

class QRNDataStore;
class QRNKeyCertItem;
class QRNCertItem;
class QRNKeyCertReqItem;
class QRNSecretKeyItem;
class QRNDataItem;
class QRNStoreItem;

namespace PKCS11Driver {

class PrivateKeyObject;
class PublicKeyObject;
class Storage;

class ItemMapping {
 public:
  // Random bytes of the given length: fresh labels and item identifiers.
  using Random = std::function<QRNBuffer(size_t)>;
  // random: the library's generator when empty (tests give a predictable one).
  // storedObjects: secret keys and data objects are kept in the file.
  explicit ItemMapping(bool storedAttributes = false, Random random = {},
                       bool storedObjects = false);

  // What a save changes in the token objects once the file holds the new
  // content: the item each object went into, and the label taken by a
  // modifiable object that was written under a label not its own.
  struct Placement {
    CK_OBJECT_HANDLE handle;
    QRNBuffer itemId;
    std::optional<QRNBuffer> label;
  };
  // A token object's identity across processes: its item and its class
  // (an item yields at most one object of each class).
  using ItemObject = std::pair<QRNBuffer, CK_OBJECT_CLASS>;

  // Puts the objects of every item into `into`, drawing their handles in
  // item order. Objects are modifiable unless readOnly. A failure in the
  // key or certificate items passes on; one in the request items is traced
  // and ends their loading.
  void load(const QRNDataStore& dataStore, bool readOnly, Storage& into);

  // Replaces the data store's key and certificate items by one item per
  // group of the certificates and key pairs of `from`. Stored objects are
  // placed first (in handle order), then new ones: an object whose label is
  // taken by another pair, or which has no label, is written under a fresh
  // default label. A group keeps the identifier of the item its private key
  // (else its certificate, else its public key) came from, and that item's
  // trust flag; other groups get new identifiers. Objects of a
  // certificate-request item are kept by that item and not written again.
  // All or nothing: when any object cannot be written this throws and the
  // data store is unchanged. The placements are for place(), once the data
  // store has been committed.
  std::vector<Placement> writeTo(const Storage& from, QRNDataStore& dataStore) {
    return writeTo(from, dataStore, dataStore);
  }
  // The same reading the items' trust flags, keys and attributes from
  // `current` (the content the objects were loaded from or last saved as)
  // and replacing the key and certificate items of `next`, which may be
  // `current` itself or a copy of it without them.
  std::vector<Placement> writeTo(const Storage& from, const QRNDataStore& current,
                                 QRNDataStore& next);
  // Applies a writeTo's placements once `written` (the data store
  // committed, or the current one when the content came out the same)
  // holds what it gave; the next save builds on that.
  void place(const std::vector<Placement>& placements, const QRNDataStore& written, Storage& into);

  // Brings the objects loaded from `before` (the content the store was
  // loaded from or last saved as) to the content `after`, read from the file
  // since, keeping what was changed here: objects of unchanged items stay as
  // they are; an item gone from the file takes its objects with it (also
  // those changed here); the objects of a changed or new item are read
  // again, an object that exists here keeping its handle, except that an
  // object changed here (in `changed`) keeps its own content and one
  // destroyed here (in `destroyed`) stays destroyed. Objects never stored
  // stay as they are. A failure to read an item throws with the store
  // unchanged.
  void refresh(Storage& objects, const QRNDataStore& before, const QRNDataStore& after,
               bool readOnly, const std::set<ItemObject>& changed,
               const std::set<ItemObject>& destroyed);

  // Refuses with CKR_ATTRIBUTE_VALUE_INVALID a token object that a save
  // could not write or a later loading could not read back: a certificate
  // whose value is not a DER X.509 certificate with a usable public key.
  static void checkStorable(const Object& object);

 private:
  // Placeholder certificates by (subject, public key record, signed by the
  // pair's own private key).
  using PlaceholderKey = std::tuple<QRNBuffer, QRNBuffer, bool>;
  QRNBuffer placeholderFor(const PublicKeyObject& publicKey, const PrivateKeyObject* privateKey,
                           std::map<PlaceholderKey, QRNBuffer>& used);
  // The objects of one item, each carrying the item's identifier; a
  // placeholder certificate is remembered instead.
  std::vector<std::unique_ptr<Object>> objectsOf(const QRNKeyCertItem& item, bool modifiable);
  // The item's stored attributes where they are kept, else none.
  StoredAttributes storedOf(const QRNStoreItem& item) const;
  // The attributes field of an item of these objects (any may be null),
  // labelled `label`, under this certificate (the group's, or a placeholder).
  static QRNBuffer storedAttributesOf(const Object* certificate, const Object* publicKey,
                                      const Object* privateKey, const QRNString& label,
                                      const QRNBuffer& certificateValue);
  static std::unique_ptr<Object> publicKeyOf(const QRNBuffer& subjectPublicKeyInfo,
                                             const KeyValues& loaded,
                                             const StoredAttributes& stored);
  std::vector<std::unique_ptr<Object>> objectsOf(const QRNCertItem& item, bool modifiable);
  std::vector<std::unique_ptr<Object>> objectsOf(const QRNKeyCertReqItem& item, bool modifiable);
  std::vector<std::unique_ptr<Object>> objectsOf(const QRNSecretKeyItem& item, bool modifiable);
  std::vector<std::unique_ptr<Object>> objectsOf(const QRNDataItem& item, bool modifiable);
  // The objects of a secret-key or data item, or none when it cannot be
  // read (traced; the item is then carried over by saves).
  template <class Item>
  std::vector<std::unique_ptr<Object>> objectsOrNone(const Item& item, bool modifiable);
  // The secret-key and data items of the token objects of `from` into
  // `next`, with the unreadable items of `current` carried over; placements
  // for the objects that got an item. All or nothing, like writeTo.
  void writeObjectItems(const Storage& from, const QRNDataStore& current, QRNDataStore& next,
                        std::vector<Placement>& placements);

  // One item the last save wrote, as it was built.
  struct Written {
    QRNBuffer itemId;
    bool keyItem = false;
    // Its place among the key (or certificate) items of that content.
    size_t position = 0;
    // The objects it was built of, also copies it did not write again.
    std::vector<CK_OBJECT_HANDLE> members;
    // What links it to other objects: its label and its members' labels,
    // CKA_IDs and item identifiers (see linkKeys).
    std::vector<std::string> links;
    std::optional<PlaceholderKey> placeholder;
    QRNBuffer keyRecord;
  };
  // What a writeTo changes in the written items, taken over at place().
  struct Rewrite {
    bool all = false;  // every item rebuilt
    std::set<QRNString> dropped;
    std::map<QRNString, Written> added;
    std::map<PlaceholderKey, QRNBuffer> placeholders;
  };
  // One save's grouping and building of items (pkcs11driveritemsave.h).
  class Save;

  // Certificates, public and private keys are stored; other classes live
  // in memory only.
  static bool isStoredClass(CK_OBJECT_CLASS objectClass);
  // The pair key (CKA_ID, CKA_SUBJECT) of a certificate or key object.
  static void pairKeyOf(const Object& object, QRNBuffer& id, QRNBuffer& subject);
  // Appends the links of an object (its label, CKA_ID and item identifier):
  // objects that share none, directly or through others, are grouped
  // independently of each other.
  static void addLinks(const Object& object, const QRNBuffer& id, std::vector<std::string>& out);

  QRNBuffer random(size_t n) const;
  QRNString randomLabel() const;
  // Labels of the written items to rebuild for the objects touched since,
  // and (in handle) the objects to regroup. False when nothing was written
  // the objects can be compared with.
  bool affectedBy(const Storage& from, const QRNDataStore& current,
                  const std::set<QRNBuffer>& requestItems, std::set<QRNString>& affected,
                  std::set<CK_OBJECT_HANDLE>& regroup) const;
  void forgetWritten();

  bool storedAttributes_;
  Random random_;
  bool storedObjects_;
  // Secret-key and data items that could not be read, by identifier.
  std::set<QRNBuffer> unreadable_;
  std::map<PlaceholderKey, QRNBuffer> placeholders_;
  // How many written items use each placeholder.
  std::map<PlaceholderKey, size_t> placeholderUses_;
  // The items of the content the last save gave, by label (their order in
  // the file), and what finds them.
  std::map<QRNString, Written> written_;
  std::unordered_map<std::string, std::vector<QRNString>> byLink_;
  std::unordered_map<CK_OBJECT_HANDLE, QRNString> itemOfHandle_;
  // The data store's itemsSerial() of that content; none when nothing can
  // be built on.
  std::optional<uint64_t> writtenSerial_;
  std::optional<Rewrite> pendingRewrite_;
  // By key item: the protected record of the private key object that was
  // made from the item's key, or written into it. A private key still
  // holding that record holds the item's key, which a save then copies from
  // the item instead of decrypting the record. Entries only ever name the
  // content the data store holds: a save's go into pendingKeyRecords_ and
  // take effect at place(), once that content is committed.
  std::map<QRNBuffer, QRNBuffer> keyRecords_;
};

}  // namespace PKCS11Driver

#endif
