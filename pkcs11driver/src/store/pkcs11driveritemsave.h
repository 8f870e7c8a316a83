// ItemMapping::Save: one save's way from token objects to key-database
// items, a step per method. ItemMapping::writeTo makes one per save and
// runs the steps in their order; it reads the mapping's record of the last
// save and changes nothing of the mapping but its pending rewrite.
//
//   orderObjects    stored objects first, in handle order, then new ones
//   groupObjects    by label, joining a pair (CKA_ID, CKA_SUBJECT) it names
//   placeLeftOver   objects without a label or under a taken one
//   claimItemIds    each group keeps an item identifier or draws one
//   buildItems      one key or certificate item per group, placeholders
//                   for pairs without a certificate
//   mergeKeptItems  with the items of the last save left as they were
//   finish          into the data store, all at once
//
// A new kind of item is a new case of buildItems (buildItem).
#ifndef QRN_PKCS11DRIVER_ITEMSAVE_H
#define QRN_PKCS11DRIVER_ITEMSAVE_H

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "keydb/qrndatastore.h"
#include "store/pkcs11driveritemmapping.h"

namespace PKCS11Driver {

class ItemMapping::Save {
 public:
  // A save of the objects of `from` over `current`, the content they were
  // loaded from or last saved as (its request items are kept, and their
  // objects with them).
  Save(ItemMapping& mapping, const Storage& from, const QRNDataStore& current);
  Save(const Save&) = delete;
  Save& operator=(const Save&) = delete;

  void orderObjects();
  void groupObjects();
  void placeLeftOver();
  void claimItemIds();
  // Throws what building an item throws (a placeholder that cannot be
  // signed); nothing is changed then.
  void buildItems();
  void mergeKeptItems();
  // Replaces the key and certificate items of `next` by the built ones and
  // makes the rewrite the mapping's pending one; returns the placements.
  std::vector<Placement> finish(QRNDataStore& next);

 private:
  // The objects written as one item: at most one per class.
  struct Group {
    QRNBuffer id;
    QRNBuffer subject;
    const Object* certificate = nullptr;
    const Object* publicKey = nullptr;
    const Object* privateKey = nullptr;
    QRNBuffer itemId;

    // With byIdAlone, an empty subject on either side leaves the decision
    // to CKA_ID.
    bool samePair(const QRNBuffer& otherId, const QRNBuffer& otherSubject, bool byIdAlone) const;
    const Object*& slot(CK_OBJECT_CLASS objectClass);
    bool holds(CK_OBJECT_CLASS objectClass) { return slot(objectClass) != nullptr; }
    // A pair matched by CKA_ID alone takes the subject one of them has.
    void put(const Object& object, const QRNBuffer& objectSubject);
  };
  // An object to group, with its pair key.
  struct Member {
    const Object* object;
    QRNBuffer id;
    QRNBuffer subject;
  };

  // A written item that this save copies: not affected by any change.
  bool kept(const QRNString& label) const;
  // The written item under an identifier that is kept, or null.
  const Written* keptItemOf(const QRNBuffer& itemId) const;
  QRNString freshLabel() const;
  // An object written under a label other than its own takes that label,
  // unless objects keep their own labels.
  void relabel(const Object& object, const QRNString& label);
  void newGroup(const QRNString& label, const Member& member);
  // Where a profile keeps objects' own labels: the group of the object's
  // pair (by CKA_ID) that has room for it, or null.
  Group* pairWithRoom(const Member& member);
  // The items of `current` the built ones take trust flags, attributes and
  // keys from.
  void indexCurrentItems();
  bool trustOf(const QRNBuffer& itemId) const;
  QRNBuffer keptAttributesOf(const QRNBuffer& itemId) const;
  // A private key's PrivateKeyInfo: its item's key while it holds the
  // record made from that, else its own record decrypted.
  QRNBuffer keyInfoOf(const PrivateKeyObject& key) const;
  // The certificate a group is written under: its own, or a placeholder.
  QRNBuffer certificateOf(const Group& group, Written& written);
  void buildItem(const QRNString& label, const Group& group);
  // Records that the written item was built of member, and its links.
  void noteMember(Written& written, const Object& member);
  // The items of `current` (which holds the written items of one kind in
  // label order) that this save keeps, and the built ones, in label order.
  template <class Item>
  std::vector<Item> merged(const std::vector<Item>& current, std::vector<Item> built,
                           bool keyItems) const;

  ItemMapping& mapping_;
  const Storage& from_;
  const QRNDataStore& current_;
  const bool byIdAlone_;
  std::set<QRNBuffer> requestItems_;
  // Only the objects that may come out differently are grouped again; the
  // items of all others are copied from what the last save wrote.
  bool incremental_ = false;
  std::set<QRNString> affected_;
  std::set<CK_OBJECT_HANDLE> regroup_;

  std::vector<const Object*> order_;
  std::map<QRNString, Group> groups_;
  // The groups of each CKA_ID (a group's is its first object's), in label
  // order: pairs are looked for among them only.
  std::map<QRNBuffer, std::map<QRNString, Group*>> groupsById_;
  std::map<CK_OBJECT_HANDLE, QRNString> newLabels_;
  // Objects without a label, or whose label another pair (or another
  // object of the same class of this pair) already holds, in that order.
  std::vector<Member> leftOver_;
  // Copies of what a pair holds, not written again, by the label of the
  // pair.
  std::vector<std::pair<QRNString, CK_OBJECT_HANDLE>> duplicates_;

  std::map<QRNBuffer, const QRNStoreItem*> itemOf_;
  std::map<QRNBuffer, const QRNKeyCertItem*> keyItemOf_;
  Rewrite rewrite_;
  std::vector<Placement> placements_;
  std::vector<QRNKeyCertItem> keyItems_;
  std::vector<QRNCertItem> certItems_;
};

}  // namespace PKCS11Driver

#endif
