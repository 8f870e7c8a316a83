#include "store/pkcs11driveritemsave.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "keys/qrnasnbuilder.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "store/pkcs11driverstorage.h"

namespace PKCS11Driver {

namespace {

// True when two stored objects of one class hold the same certificate or
// key: a second copy need not be stored.
bool sameContent(const Object& a, const Object& b) {
  switch (a.getClass()) {
    case CKO_CERTIFICATE:
      return static_cast<const CertObject&>(a).getValue() ==
             static_cast<const CertObject&>(b).getValue();
    case CKO_PUBLIC_KEY:
      return static_cast<const PublicKeyObject&>(a).getSubjectPublicKeyInfo() ==
             static_cast<const PublicKeyObject&>(b).getSubjectPublicKeyInfo();
    default:
      return static_cast<const PrivateKeyObject&>(a).getPrivateKeyInfo() ==
             static_cast<const PrivateKeyObject&>(b).getPrivateKeyInfo();
  }
}

}  // namespace

// ---- which objects this save regroups -------------------------------------

bool ItemMapping::affectedBy(const Storage& from, const QRNDataStore& current,
                             const std::set<QRNBuffer>& requestItems, std::set<QRNString>& affected,
                             std::set<CK_OBJECT_HANDLE>& regroup) const {
  if (!writtenSerial_ || *writtenSerial_ != current.itemsSerial() || from.allTouched()) {
    return false;
  }
  std::vector<Link> pending;
  auto consider = [&](CK_OBJECT_HANDLE handle) {
    const Object* object = from.find(handle);
    if (object == nullptr || !isStoredClass(object->getClass())) return;
    if (!object->getItemId().isEmpty() && requestItems.count(object->getItemId()) != 0) return;
    if (!regroup.insert(handle).second) return;
    addLinks(*object, pending);
  };
  auto affect = [&](WrittenItems::iterator at) {
    if (!affected.insert(at->first).second) return;
    const Written& item = at->second;
    pending.insert(pending.end(), item.links.begin(), item.links.end());
    for (CK_OBJECT_HANDLE member : item.members) consider(member);
  };
  auto start = [&](CK_OBJECT_HANDLE handle) {
    const auto it = itemOfHandle_.find(handle);
    if (it != itemOfHandle_.end()) affect(it->second);
    consider(handle);
  };
  for (CK_OBJECT_HANDLE handle : from.touched()) start(handle);
  for (CK_OBJECT_HANDLE handle : regroup_) start(handle);
  std::unordered_set<Link> seen;
  while (!pending.empty()) {
    const Link link = pending.back();
    pending.pop_back();
    if (!seen.insert(link).second) continue;
    const auto [first, last] = byLink_.equal_range(link);
    for (auto it = first; it != last; ++it) affect(it->second);
  }
  return true;
}

std::vector<ItemMapping::Placement> ItemMapping::writeTo(const Storage& from,
                                                         const QRNDataStore& current,
                                                         QRNDataStore& next) {
  recordRead(current, from);
  Save save(*this, from, current);
  save.orderObjects();
  save.groupObjects();
  save.placeLeftOver();
  save.claimItemIds();
  save.buildItems();
  save.mergeKeptItems();
  std::vector<Placement> objectPlacements;
  if (storedObjects_) writeObjectItems(from, current, next, objectPlacements);
  // Everything could be encoded: only now is the data store changed.
  std::vector<Placement> placements = save.finish(next);
  placements.insert(placements.end(), std::make_move_iterator(objectPlacements.begin()),
                    std::make_move_iterator(objectPlacements.end()));
  return placements;
}

// ---- the groups -------------------------------------------------------------

bool ItemMapping::Save::Group::samePair(const QRNBuffer& otherId, const QRNBuffer& otherSubject,
                                        bool byIdAlone) const {
  if (id != otherId) return false;
  return subject == otherSubject || (byIdAlone && (subject.isEmpty() || otherSubject.isEmpty()));
}

const Object*& ItemMapping::Save::Group::slot(CK_OBJECT_CLASS objectClass) {
  switch (objectClass) {
    case CKO_CERTIFICATE:
      return certificate;
    case CKO_PUBLIC_KEY:
      return publicKey;
    default:
      return privateKey;
  }
}

void ItemMapping::Save::Group::put(const Object& object, const QRNBuffer& objectSubject) {
  slot(object.getClass()) = &object;
  if (subject.isEmpty()) subject = objectSubject;
}

// ---- the steps ----------------------------------------------------------------

ItemMapping::Save::Save(ItemMapping& mapping, const Storage& from, const QRNDataStore& current)
    : mapping_(mapping), from_(from), current_(current), byIdAlone_(mapping.storedAttributes_) {
  // Objects of request items stay with those items, which are kept.
  for (const QRNKeyCertReqItem& item : current.getCertReqItems()) {
    requestItems_.insert(item.getId());
  }
  incremental_ = mapping.affectedBy(from, current, requestItems_, affected_, regroup_);
}

bool ItemMapping::Save::kept(const QRNString& label) const {
  return incremental_ && mapping_.written_.count(label) != 0 && affected_.count(label) == 0;
}

const ItemMapping::Written* ItemMapping::Save::keptItemOf(const QRNBuffer& itemId) const {
  if (!incremental_) return nullptr;
  const auto [first, last] = mapping_.byLink_.equal_range(linkOf('T', itemId.asText()));
  for (auto it = first; it != last; ++it) {
    const Written& item = it->second->second;
    if (item.item().getId() == itemId) return &item;
  }
  return nullptr;
}

QRNString ItemMapping::Save::freshLabel() const {
  QRNString label = mapping_.randomLabel();
  while (groups_.count(label) != 0 || kept(label)) label = mapping_.randomLabel();
  return label;
}

void ItemMapping::Save::relabel(const Object& object, const QRNString& label) {
  if (object.isModifiable() && !mapping_.storedAttributes_) newLabels_[object.getHandle()] = label;
}

void ItemMapping::Save::newGroup(const QRNString& label, const Member& member) {
  Group& group = groups_[label];
  group.id = member.id;
  group.put(*member.object, member.subject);
  groupsById_[member.id].emplace(label, &group);
}

void ItemMapping::Save::orderObjects() {
  // Stored objects go first, in handle order, then the new ones: an item
  // keeps its label against an object made later, also one made in this
  // process before another process's item was taken in (which got the
  // higher handle).
  std::vector<const Object*> all;
  if (incremental_) {
    all.reserve(regroup_.size());
    for (CK_OBJECT_HANDLE handle : regroup_) all.push_back(from_.find(handle));
  } else {
    all.reserve(from_.size());
    for (const auto& [handle, object] : from_.objects()) all.push_back(object.get());
  }
  order_.reserve(all.size());
  for (const Object* object : all) {
    if (!object->getItemId().isEmpty()) order_.push_back(object);
  }
  for (const Object* object : all) {
    if (object->getItemId().isEmpty()) order_.push_back(object);
  }
}

ItemMapping::Save::Group* ItemMapping::Save::pairWithRoom(const Member& member) {
  for (auto& [groupLabel, group] : groupsById_[member.id]) {
    if (group->samePair(member.id, member.subject, true) &&
        !group->holds(member.object->getClass())) {
      return group;
    }
  }
  return nullptr;
}

void ItemMapping::Save::groupObjects() {
  for (const Object* object : order_) {
    const CK_OBJECT_CLASS objectClass = object->getClass();
    // Secret keys and data objects are items of their own (writeObjectItems)
    // or, where the profile does not keep them, live in memory only.
    if (!isStoredClass(objectClass)) continue;
    if (!object->getItemId().isEmpty() && requestItems_.count(object->getItemId()) != 0) continue;
    Member member{object, {}, {}};
    pairKeyOf(*object, member.id, member.subject);
    if (object->getLabel().isEmpty()) {
      leftOver_.push_back(std::move(member));
      continue;
    }
    const QRNString label(object->getLabel().asText());
    const auto it = groups_.find(label);
    if (it == groups_.end()) {
      // Where objects keep their own labels, the objects of one pair need
      // not share one: a pair named by its CKA_ID is joined.
      if (mapping_.storedAttributes_ && !member.id.isEmpty()) {
        if (Group* pair = pairWithRoom(member)) {
          pair->put(*object, member.subject);
          continue;
        }
      }
      newGroup(label, member);
    } else if (it->second.samePair(member.id, member.subject, byIdAlone_) &&
               !it->second.holds(objectClass)) {
      it->second.put(*object, member.subject);
    } else {
      leftOver_.push_back(std::move(member));
    }
  }
}

void ItemMapping::Save::placeLeftOver() {
  // Each joins the first group of its pair that has room for it, or starts
  // a group under a fresh label, so that no object is dropped and the
  // objects of one pair stay together.
  for (const Member& member : leftOver_) {
    bool placed = false;
    const CK_OBJECT_CLASS objectClass = member.object->getClass();
    for (auto& [label, group] : groupsById_[member.id]) {
      if (!group->samePair(member.id, member.subject, byIdAlone_)) continue;
      if (!group->holds(objectClass)) {
        group->put(*member.object, member.subject);
        relabel(*member.object, label);
        placed = true;
        break;
      }
      // A second copy of what the pair holds is not stored again.
      if (mapping_.storedAttributes_ && sameContent(*group->slot(objectClass), *member.object)) {
        duplicates_.emplace_back(label, member.object->getHandle());
        placed = true;
        break;
      }
    }
    if (placed) continue;
    const QRNString label = freshLabel();
    newGroup(label, member);
    relabel(*member.object, label);
  }
}

void ItemMapping::Save::claimItemIds() {
  // A group keeps the item of its private key, else of its certificate,
  // else of its public key, as long as no group claimed that item first;
  // the private key's claim goes first, so that an item stays with its
  // key. (No object regrouped here names a kept item: it would be linked to
  // that item's objects.)
  std::set<QRNBuffer> claimed(requestItems_);
  auto claim = [&](Group& group, const Object* object) {
    if (!group.itemId.isEmpty() || object == nullptr || object->getItemId().isEmpty()) return;
    if (claimed.insert(object->getItemId()).second) group.itemId = object->getItemId();
  };
  for (auto& [label, group] : groups_) claim(group, group.privateKey);
  for (auto& [label, group] : groups_) {
    claim(group, group.certificate);
    claim(group, group.publicKey);
  }
  for (auto& [label, group] : groups_) {
    while (group.itemId.isEmpty()) {
      QRNBuffer id = mapping_.random(QRNStoreItem::kIdLength);
      if (keptItemOf(id) == nullptr && claimed.insert(id).second) group.itemId = std::move(id);
    }
  }
}

void ItemMapping::Save::indexCurrentItems() {
  if (incremental_) {
    // Only the regrouped objects' items are asked for; the written items
    // stand where the last save put them.
    for (const auto& label : affected_) {
      const Written& item = mapping_.written_.at(label);
      itemOf_.emplace(item.item().getId(), &item.item());
      if (item.keyItem) keyItemOf_.emplace(item.item().getId(), &*item.keyItem);
    }
  } else {
    for (const QRNKeyCertItem& item : current_.getKeyItems()) {
      itemOf_.emplace(item.getId(), &item);
      keyItemOf_.emplace(item.getId(), &item);
    }
    for (const QRNCertItem& item : current_.getCertItems()) itemOf_.emplace(item.getId(), &item);
  }
}

bool ItemMapping::Save::trustOf(const QRNBuffer& itemId) const {
  // The trust flag is the item's own; it stays with the item.
  const auto it = itemOf_.find(itemId);
  return it != itemOf_.end() && it->second->isTrusted();
}

QRNBuffer ItemMapping::Save::keptAttributesOf(const QRNBuffer& itemId) const {
  // Without stored attributes of its own, an item keeps the field it had.
  const auto it = itemOf_.find(itemId);
  return it != itemOf_.end() ? it->second->getAttributes() : QRNBuffer();
}

QRNBuffer ItemMapping::Save::keyInfoOf(const PrivateKeyObject& key) const {
  const auto record = key.getItemId().isEmpty()
                          ? mapping_.keyRecords_.end()
                          : mapping_.keyRecords_.find(ItemKey(key.getItemId()));
  if (record != mapping_.keyRecords_.end() && record->second == key.getProtectedRecord()) {
    const auto item = keyItemOf_.find(key.getItemId());
    if (item != keyItemOf_.end()) return item->second->getKey();
  }
  return key.getPrivateKeyInfo();
}

QRNBuffer ItemMapping::Save::certificateOf(const Group& group, Written& written) {
  if (group.certificate != nullptr) {
    return static_cast<const CertObject*>(group.certificate)->getValue();
  }
  if (group.publicKey != nullptr) {
    // A public key alone goes into a certificate item under its
    // placeholder, which the loader turns back into the public key.
    const auto& publicKey = *static_cast<const PublicKeyObject*>(group.publicKey);
    const auto* privateKey = static_cast<const PrivateKeyObject*>(group.privateKey);
    written.placeholder = PlaceholderKey{
        publicKey.getSubject(), publicKey.getSubjectPublicKeyInfo(), privateKey != nullptr};
    return mapping_.placeholderFor(publicKey, privateKey, rewrite_.placeholders);
  }
  // A private key alone is kept under a placeholder of its own public half
  // rather than dropped.
  const auto& privateKey = *static_cast<const PrivateKeyObject*>(group.privateKey);
  return qrnasnbuilder::buildPlaceholderCertificate(privateKey.getSubject(), QRNBuffer(),
                                                    privateKey.getPrivateKeyInfo());
}

void ItemMapping::Save::noteMember(Written& written, const Object& member) {
  written.members.push_back(member.getHandle());
  addLinks(member, written.links);
}

void ItemMapping::Save::buildItem(const QRNString& label, const Group& group) {
  Written written;
  QRNBuffer certificate = certificateOf(group, written);
  QRNBuffer attributes = mapping_.storedAttributes_
                             ? storedAttributesOf(group.certificate, group.publicKey,
                                                  group.privateKey, label, certificate)
                             : keptAttributesOf(group.itemId);
  if (group.privateKey != nullptr) {
    const auto& privateKey = *static_cast<const PrivateKeyObject*>(group.privateKey);
    QRNKeyCertItem item(keyInfoOf(privateKey), std::move(certificate), label,
                        trustOf(group.itemId));
    item.setId(group.itemId);
    item.setAttributes(std::move(attributes));
    // Complete: the record shares the item's bytes from here on.
    written.keyItem = item;
    keyItems_.push_back(std::move(item));
    written.keyRecord = privateKey.getProtectedRecord();
  } else {
    QRNCertItem item(std::move(certificate), label, trustOf(group.itemId));
    item.setId(group.itemId);
    item.setAttributes(std::move(attributes));
    written.certItem = item;
    certItems_.push_back(std::move(item));
  }
  written.links.push_back(linkOf('L', label));
  written.links.push_back(linkOf('T', group.itemId.asText()));
  for (const Object* member : {group.certificate, group.publicKey, group.privateKey}) {
    if (member == nullptr) continue;
    noteMember(written, *member);
    Placement placement{member->getHandle(), group.itemId, std::nullopt};
    const auto relabelled = newLabels_.find(member->getHandle());
    if (relabelled != newLabels_.end()) {
      placement.label = QRNBuffer(std::string_view(relabelled->second));
    }
    placements_.push_back(std::move(placement));
  }
  rewrite_.added.emplace(label, std::move(written));
}

void ItemMapping::Save::buildItems() {
  indexCurrentItems();
  rewrite_.all = !incremental_;
  keyItems_.reserve(groups_.size());
  certItems_.reserve(groups_.size());
  for (const auto& [label, group] : groups_) buildItem(label, group);
  for (const auto& [label, handle] : duplicates_) {
    noteMember(rewrite_.added.at(label), *from_.find(handle));
  }
}

template <class Item>
std::vector<Item> ItemMapping::Save::merged(const std::vector<Item>& current,
                                            std::vector<Item> built, bool keyItems) const {
  auto before = [&](const QRNString& label) {
    return static_cast<size_t>(
        std::lower_bound(current.begin(), current.end(), label,
                         [](const Item& item, const QRNString& l) { return item.getLabel() < l; }) -
        current.begin());
  };
  // Where the rebuilt items stood.
  std::vector<size_t> dropped;
  for (const QRNString& label : affected_) {
    if (mapping_.written_.at(label).keyItem.has_value() != keyItems) continue;
    const size_t at = before(label);
    if (at != current.size() && current[at].getLabel() == label) dropped.push_back(at);
  }
  std::sort(dropped.begin(), dropped.end());
  std::vector<Item> out;
  out.reserve(current.size() + built.size());
  size_t next = 0;
  auto dropping = dropped.begin();
  // Copies the kept items before `end`, a range at a time.
  auto keepUpTo = [&](size_t end) {
    while (next < end) {
      if (dropping != dropped.end() && *dropping == next) {
        ++dropping;
        ++next;
        continue;
      }
      const size_t stop = dropping != dropped.end() ? std::min(end, *dropping) : end;
      out.insert(out.end(), current.begin() + static_cast<std::ptrdiff_t>(next),
                 current.begin() + static_cast<std::ptrdiff_t>(stop));
      next = stop;
    }
  };
  for (Item& item : built) {
    keepUpTo(before(item.getLabel()));
    out.push_back(std::move(item));
  }
  keepUpTo(current.size());
  return out;
}

void ItemMapping::Save::mergeKeptItems() {
  if (!incremental_) return;
  if (mapping_.writtenInOrder_) {
    // The content holds the written items, each kind in label order: the
    // kept ones are copied from it a range at a time, the rebuilt ones put
    // in between.
    keyItems_ = merged(current_.getKeyItems(), std::move(keyItems_), true);
    certItems_ = merged(current_.getCertItems(), std::move(certItems_), false);
    return;
  }
  // The kept items and the rebuilt ones, in label order.
  std::vector<QRNKeyCertItem> allKeys;
  std::vector<QRNCertItem> allCerts;
  allKeys.reserve(current_.getKeyItems().size() + keyItems_.size());
  allCerts.reserve(current_.getCertItems().size() + certItems_.size());
  auto builtKey = keyItems_.begin();
  auto builtCert = certItems_.begin();
  auto takeBuiltBefore = [&](const QRNString* label) {
    while (builtKey != keyItems_.end() && (label == nullptr || builtKey->getLabel() < *label)) {
      allKeys.push_back(std::move(*builtKey++));
    }
    while (builtCert != certItems_.end() && (label == nullptr || builtCert->getLabel() < *label)) {
      allCerts.push_back(std::move(*builtCert++));
    }
  };
  for (const auto& [label, item] : mapping_.written_) {
    if (affected_.count(label) != 0) continue;
    takeBuiltBefore(&label);
    if (item.keyItem) {
      allKeys.push_back(*item.keyItem);
    } else {
      allCerts.push_back(*item.certItem);
    }
  }
  takeBuiltBefore(nullptr);
  keyItems_ = std::move(allKeys);
  certItems_ = std::move(allCerts);
}

std::vector<ItemMapping::Placement> ItemMapping::Save::finish(QRNDataStore& next) {
  next.replaceKeyAndCertItems(std::move(keyItems_), std::move(certItems_));
  rewrite_.dropped = std::move(affected_);
  mapping_.pendingRewrite_ = std::move(rewrite_);
  return std::move(placements_);
}

}  // namespace PKCS11Driver
