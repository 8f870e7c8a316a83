#include "store/pkcs11driveritemsave.h"

#include <iterator>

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
  std::vector<std::string> pending;
  auto consider = [&](CK_OBJECT_HANDLE handle) {
    const Object* object = from.find(handle);
    if (object == nullptr || !isStoredClass(object->getClass())) return;
    if (!object->getItemId().isEmpty() && requestItems.count(object->getItemId()) != 0) return;
    if (!regroup.insert(handle).second) return;
    QRNBuffer id;
    QRNBuffer subject;
    pairKeyOf(*object, id, subject);
    addLinks(*object, id, pending);
  };
  auto affect = [&](const QRNString& label) {
    if (!affected.insert(label).second) return;
    const Written& item = written_.at(label);
    pending.insert(pending.end(), item.links.begin(), item.links.end());
    for (CK_OBJECT_HANDLE member : item.members) consider(member);
  };
  for (CK_OBJECT_HANDLE handle : from.touched()) {
    const auto it = itemOfHandle_.find(handle);
    if (it != itemOfHandle_.end()) affect(it->second);
    consider(handle);
  }
  std::set<std::string> seen;
  while (!pending.empty()) {
    std::string link = std::move(pending.back());
    pending.pop_back();
    const auto it = byLink_.find(link);
    if (it == byLink_.end() || !seen.insert(std::move(link)).second) continue;
    for (const QRNString& label : it->second) affect(label);
  }
  return true;
}

std::vector<ItemMapping::Placement> ItemMapping::writeTo(const Storage& from,
                                                         const QRNDataStore& current,
                                                         QRNDataStore& next) {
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
  const auto it = mapping_.byLink_.find("T" + std::string(itemId.asText()));
  if (it == mapping_.byLink_.end()) return nullptr;
  for (const QRNString& label : it->second) {
    const Written& item = mapping_.written_.at(label);
    if (item.itemId == itemId) return &item;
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
      if (item.keyItem) {
        const QRNKeyCertItem& stored = current_.getKeyItems()[item.position];
        itemOf_.emplace(item.itemId, &stored);
        keyItemOf_.emplace(item.itemId, &stored);
      } else {
        itemOf_.emplace(item.itemId, &current_.getCertItems()[item.position]);
      }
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
  const auto record = mapping_.keyRecords_.find(key.getItemId());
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
  QRNBuffer id;
  QRNBuffer subject;
  pairKeyOf(member, id, subject);
  addLinks(member, id, written.links);
}

void ItemMapping::Save::buildItem(const QRNString& label, const Group& group) {
  Written written;
  written.itemId = group.itemId;
  QRNBuffer certificate = certificateOf(group, written);
  QRNBuffer attributes = mapping_.storedAttributes_
                             ? storedAttributesOf(group.certificate, group.publicKey,
                                                  group.privateKey, label, certificate)
                             : keptAttributesOf(group.itemId);
  if (group.privateKey != nullptr) {
    const auto& privateKey = *static_cast<const PrivateKeyObject*>(group.privateKey);
    keyItems_.emplace_back(keyInfoOf(privateKey), std::move(certificate), label,
                           trustOf(group.itemId));
    keyItems_.back().setId(group.itemId);
    keyItems_.back().setAttributes(std::move(attributes));
    written.keyItem = true;
    written.keyRecord = privateKey.getProtectedRecord();
  } else {
    certItems_.emplace_back(std::move(certificate), label, trustOf(group.itemId));
    certItems_.back().setId(group.itemId);
    certItems_.back().setAttributes(std::move(attributes));
  }
  written.links.push_back("L" + label);
  written.links.push_back("T" + std::string(group.itemId.asText()));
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

void ItemMapping::Save::mergeKeptItems() {
  if (!incremental_) return;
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
      allKeys.push_back(current_.getKeyItems()[item.position]);
    } else {
      allCerts.push_back(current_.getCertItems()[item.position]);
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
