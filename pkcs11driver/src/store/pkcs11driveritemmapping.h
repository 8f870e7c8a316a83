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
// Building on what was read (buildOnRead): a load or refresh records the
// items of the content as what their objects were made of, so that the
// first save after a login copies the items nobody changed instead of
// rebuilding all of them. An item is recorded as kept only where a save
// would write its objects back into that very item: every object carries
// the item's label and one pair key, no other item shares its label or a
// CKA_ID, its objects are those loading gives (the private key still
// holding the record made of the item's key, a placeholder the one the
// item brought), and stored attributes are the ones a save computes. Any
// other item's objects count as touched, so that the save regroups them
// with all that is linked to them.
//
// Refreshing: another writer's content is taken into the objects without
// undoing what was changed here.
#ifndef QRN_PKCS11DRIVER_ITEMMAPPING_H
#define QRN_PKCS11DRIVER_ITEMMAPPING_H

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keydb/qrndatastore.h"
#include "objects/pkcs11driverobjects.h"
#include "store/pkcs11driverstoredattributes.h"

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
  // buildOnRead: a save after a load or refresh builds on the content read
  // as on a save's (see below); otherwise it rebuilds every item.
  explicit ItemMapping(bool storedAttributes = false, Random random = {},
                       bool storedObjects = false, bool buildOnRead = false);
  ItemMapping(const ItemMapping&) = delete;
  ItemMapping& operator=(const ItemMapping&) = delete;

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

  // An item identifier as the key of the mapping's tables; identifiers
  // are QRNStoreItem::kIdLength bytes (an empty one, of an object never
  // stored, is never looked up).
  struct ItemKey {
    uint64_t high = 0;
    uint64_t low = 0;
    ItemKey() = default;
    explicit ItemKey(const QRNBuffer& id);
    bool operator==(const ItemKey&) const = default;
  };
  struct ItemKeyHash {
    size_t operator()(const ItemKey& key) const {
      return static_cast<size_t>(key.high ^ (key.low * 0x9E3779B97F4A7C15ull));
    }
  };
  // The token objects that carry one item's identifier, by class (0: none);
  // `extra` when two of one class do (the first, in handle order, counts).
  struct ItemObjects {
    static constexpr CK_OBJECT_CLASS kClasses[] = {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY,
                                                   CKO_SECRET_KEY,  CKO_DATA,       CKO_DOMAIN_PARAMETERS};
    CK_OBJECT_HANDLE handles[std::size(kClasses)] = {};
    bool extra = false;
    // The slot of a class, or null for one no item gives.
    CK_OBJECT_HANDLE* slot(CK_OBJECT_CLASS objectClass);
    CK_OBJECT_HANDLE of(CK_OBJECT_CLASS objectClass) const;
    void add(CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE handle);
  };
  using ObjectsByItem = std::unordered_map<ItemKey, ItemObjects, ItemKeyHash>;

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
  // The private key object of a key item, made with these values and the
  // item's stored ones; its record is remembered (keyRecords_).
  std::unique_ptr<Object> privateKeyOf(const QRNKeyCertItem& item, const KeyValues& loaded,
                                       const StoredAttributes& stored);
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

  // What links an object to others for the grouping: its label, its
  // CKA_ID or its item identifier, as a hash of the kind and the bytes. Two
  // that collide only make a save regroup more objects than it must.
  using Link = uint64_t;
  static Link linkOf(char kind, std::string_view bytes);

  // One item the last save wrote, or the content it saves over read, as it
  // was built.
  struct Written {
    // The item itself (a copy shares its bytes): a key item or a
    // certificate item. A save that keeps the item copies it from here.
    std::optional<QRNKeyCertItem> keyItem;
    std::optional<QRNCertItem> certItem;
    // The objects it was built of, also copies it did not write again.
    std::vector<CK_OBJECT_HANDLE> members;
    // What links it to other objects: its label and its members' labels,
    // CKA_IDs and item identifiers (see addLinks).
    std::vector<Link> links;
    std::optional<PlaceholderKey> placeholder;
    QRNBuffer keyRecord;
    const QRNStoreItem& item() const;
    void item(const QRNKeyCertItem& keyItemWritten) { keyItem = keyItemWritten; }
    void item(const QRNCertItem& certItemWritten) { certItem = certItemWritten; }
  };
  using WrittenItems = std::map<QRNString, Written>;
  // What a writeTo changes in the written items, taken over at place().
  struct Rewrite {
    bool all = false;  // every item rebuilt
    std::set<QRNString> dropped;
    WrittenItems added;
    std::map<PlaceholderKey, QRNBuffer> placeholders;
  };
  // One save's grouping and building of items (pkcs11driveritemsave.h).
  class Save;

  // Certificates, public and private keys are stored; other classes live
  // in memory only.
  static bool isStoredClass(CK_OBJECT_CLASS objectClass);
  // The pair key (CKA_ID, CKA_SUBJECT) of a certificate or key object.
  static void pairKeyOf(const Object& object, QRNBuffer& id, QRNBuffer& subject);
  static const QRNBuffer& idOf(const Object& object);
  static const QRNBuffer& subjectOf(const Object& object);
  // Appends the links of an object (its label, CKA_ID and item identifier):
  // objects that share none, directly or through others, are grouped
  // independently of each other.
  static void addLinks(const Object& object, std::vector<Link>& out);

  QRNBuffer random(size_t n) const;
  QRNString randomLabel() const;
  // Labels of the written items to rebuild for the objects touched since,
  // and (in handle) the objects to regroup. False when nothing was written
  // the objects can be compared with.
  bool affectedBy(const Storage& from, const QRNDataStore& current,
                  const std::set<QRNBuffer>& requestItems, std::set<QRNString>& affected,
                  std::set<CK_OBJECT_HANDLE>& regroup) const;
  void forgetWritten();
  // Makes the written item `label` one that finds it by its links and
  // members.
  void link(WrittenItems::iterator at);
  void unlink(WrittenItems::iterator at);
  // What a load or refresh read (buildOnRead): each key and certificate
  // item with the objects that carry its identifier. The next save records
  // them (recordRead) as what the objects were built of, and builds on that
  // as on a save's: an item whose objects a save might not write back into
  // that very item is recorded with its objects to regroup, and one
  // without objects is not recorded, so that the save does not keep it.
  // Nothing is recorded for a content that is never written (read only),
  // or for one that changed, or whose objects changed order, since.
  struct ReadItem {
    bool keyItem;
    size_t index;  // among the content's key or certificate items
    ItemObjects objects;
    // The objects are what loading gives an item equal to it.
    bool made;
  };
  struct Read {
    uint64_t serial;  // the content's itemsSerial()
    std::vector<ReadItem> items;
  };
  // touched: the objects changed since the content was read or written,
  // which the next save regroups in any case.
  void noteRead(const QRNDataStore& content, std::vector<ReadItem> items, Storage& from,
                std::set<CK_OBJECT_HANDLE> touched);
  void recordRead(const QRNDataStore& current, const Storage& from);
  struct Recording {
    // The objects of items recorded that a save regroups.
    std::set<CK_OBJECT_HANDLE> touched;
    // The first item of each CKA_ID: where objects keep their own labels a
    // group takes in an object of its pair by CKA_ID alone, so items that
    // share one are regrouped together.
    std::unordered_map<Link, WrittenItems::iterator> byId;
    // The label of the last item recorded of each kind, and whether every
    // item came in label order and was recorded.
    const QRNString* lastKey = nullptr;
    const QRNString* lastCert = nullptr;
    bool inOrder = true;
  };
  // An item (in `written`) and the objects that carry its identifier (any
  // may be null; extra: more than one of a class). made: the objects are
  // what loading gives an item equal to it, and untouched since.
  void record(Written written, const Object* certificate, const Object* publicKey,
              const Object* privateKey, bool extra, bool made, Recording& recording);
  // Whether a save writes these objects back into the item, regrouping
  // nothing else; written gets the members and links a save records.
  bool writesBack(const QRNStoreItem& item, const Object* certificate, const Object* publicKey,
                  const Object* privateKey, bool made, Written& written) const;

  bool storedAttributes_;
  Random random_;
  bool storedObjects_;
  bool buildOnRead_;
  // Secret-key and data items that could not be read, by identifier.
  std::set<QRNBuffer> unreadable_;
  std::map<PlaceholderKey, QRNBuffer> placeholders_;
  // How many written items use each placeholder.
  std::map<PlaceholderKey, size_t> placeholderUses_;
  // The items of the content the last save gave (or the last load or
  // refresh read), by label (their order in the file), and what finds them.
  WrittenItems written_;
  // The nodes of the two tables below, from pools: a load of 10 000 items
  // makes some 60 000 of them, which one allocation each would scatter.
  std::pmr::unsynchronized_pool_resource nodes_;
  std::pmr::unordered_multimap<Link, WrittenItems::iterator> byLink_{&nodes_};
  std::pmr::unordered_map<CK_OBJECT_HANDLE, WrittenItems::iterator> itemOfHandle_{&nodes_};
  // The data store's itemsSerial() of that content; none when nothing can
  // be built on.
  std::optional<uint64_t> writtenSerial_;
  // That content holds the written items and no others, each kind in label
  // order (as every save writes them).
  bool writtenInOrder_ = false;
  // Objects of items recorded from what was read that a save would not
  // write back as they are: the next save regroups them as if touched.
  std::set<CK_OBJECT_HANDLE> regroup_;
  std::optional<Read> read_;
  std::optional<Rewrite> pendingRewrite_;
  // By key item: the protected record of the private key object that was
  // made from the item's key, or written into it. A private key still
  // holding that record holds the item's key, which a save then copies from
  // the item instead of decrypting the record. Entries only ever name the
  // content the data store holds: a save's go into its rewrite and take
  // effect at place(), once that content is committed.
  std::pmr::unordered_map<ItemKey, QRNBuffer, ItemKeyHash> keyRecords_{&nodes_};
};

}  // namespace PKCS11Driver

#endif
