#include "pkcs11driveritemmapping.h"

#include <algorithm>
#include <tuple>

#include "pkcs11driverexception.h"
#include "pkcs11driverkeyobjects.h"
#include "pkcs11driverstorage.h"
#include "pkcs11driverstoredattributes.h"
#include "qrnasnbuilder.h"
#include "qrncertificatefields.h"
#include "qrndatastore.h"
#include "qrnerrors.h"
#include "qrnexception.h"
#include "qrnkryutility.h"
#include "qrntrace.h"
#include "qrnx509.h"

namespace {

QRNTrace* trace() { return &QRNTrace::defaultTrace(); }

QRNBuffer labelBytes(const QRNString& label) { return QRNBuffer(std::string_view(label)); }

// What the objects of a stored certificate are made of. Reading it is
// what loading does, so a certificate that passes here loads again.
struct CertificateFacts {
  QRNCertificateFields fields;
  QRNBuffer id;
};

// What the key database gives every key beside label, subject and id: a
// token object, made on the token (local), modifiable unless read only; the
// flags are those of PublicKeyFlags and PrivateKeyFlags as they stand.
KeyValues storedKeyValues(const QRNBuffer& label, const QRNBuffer& subject, const QRNBuffer& id,
                          bool modifiable) {
  KeyValues values;
  values.local = true;
  values.token = true;
  values.label = label;
  values.subject = subject;
  values.id = id;
  values.modifiable = modifiable;
  return values;
}

CertValues storedCertValues(const QRNBuffer& label, const QRNBuffer& id, bool modifiable,
                            bool trusted) {
  CertValues values;
  values.token = true;
  values.label = label;
  values.id = id;
  values.modifiable = modifiable;
  values.trusted = trusted;
  return values;
}

CertificateFacts factsOf(const QRNBuffer& der) {
  QRNCertificateFields fields = QRNCertificateFields::of(der);
  QRNBuffer id = computeKeyId(fields.subjectPublicKeyInfo);
  return {std::move(fields), std::move(id)};
}

}  // namespace

StoredAttributes ItemMapping::storedOf(const QRNStoreItem& item) const {
  return storedAttributes_ ? StoredAttributes(item) : StoredAttributes();
}

std::vector<std::unique_ptr<Object>> ItemMapping::objectsOf(const QRNKeyCertItem& item,
                                                            bool modifiable) {
  std::vector<std::unique_ptr<Object>> out;
  const CertificateFacts facts = factsOf(item.getCertificate());
  const QRNBuffer label = labelBytes(item.getLabel());
  const QRNBuffer& subject = facts.fields.subject;
  const StoredAttributes stored = storedOf(item);
  if (facts.fields.placeholder) {
    placeholders_[{subject, facts.fields.subjectPublicKeyInfo, true}] = item.getCertificate();
  } else {
    CertValues values = storedCertValues(label, facts.id, modifiable, item.isTrusted());
    stored.applyTo(values);
    out.push_back(std::make_unique<CertObject>(item.getCertificate(), values, facts.fields));
  }
  const KeyValues loaded = storedKeyValues(label, subject, facts.id, modifiable);
  out.push_back(publicKeyOf(facts.fields.subjectPublicKeyInfo, loaded, stored));
  if (!item.getKey().isEmpty()) {
    KeyValues values = loaded;
    PrivateKeyFlags flags;
    stored.applyTo(values, flags);
    auto privateKey = std::make_unique<PrivateKeyObject>(item.getKey(), values, flags);
    keyRecords_[item.getId()] = privateKey->getProtectedRecord();
    out.push_back(std::move(privateKey));
  }
  for (auto& object : out) object->setItemId(item.getId());
  return out;
}

std::unique_ptr<Object> ItemMapping::publicKeyOf(const QRNBuffer& subjectPublicKeyInfo,
                                                 const KeyValues& loaded,
                                                 const StoredAttributes& stored) {
  KeyValues values = loaded;
  PublicKeyFlags flags;
  stored.applyTo(values, flags);
  return std::make_unique<PublicKeyObject>(subjectPublicKeyInfo, values, flags);
}

std::vector<std::unique_ptr<Object>> ItemMapping::objectsOf(const QRNCertItem& item,
                                                            bool modifiable) {
  std::vector<std::unique_ptr<Object>> out;
  const CertificateFacts facts = factsOf(item.getCertificate());
  const QRNBuffer label = labelBytes(item.getLabel());
  const StoredAttributes stored = storedOf(item);
  if (facts.fields.placeholder) {
    // A public key that was stored without its private key.
    const QRNBuffer& subject = facts.fields.subject;
    const QRNBuffer& spki = facts.fields.subjectPublicKeyInfo;
    placeholders_[{subject, spki, false}] = item.getCertificate();
    out.push_back(publicKeyOf(spki, storedKeyValues(label, subject, facts.id, modifiable), stored));
  } else {
    CertValues values = storedCertValues(label, facts.id, modifiable, item.isTrusted());
    stored.applyTo(values);
    out.push_back(std::make_unique<CertObject>(item.getCertificate(), values, facts.fields));
  }
  for (auto& object : out) object->setItemId(item.getId());
  return out;
}

std::vector<std::unique_ptr<Object>> ItemMapping::objectsOf(const QRNKeyCertReqItem& item,
                                                            bool modifiable) {
  std::vector<std::unique_ptr<Object>> out;
  const QRNCertificationRequestInfo request =
      QRNCertificationRequestInfo::decode(item.getCertificationRequestInfo());
  const QRNBuffer id = computeKeyId(request.subjectPublicKeyInfo);
  const QRNBuffer label = labelBytes(item.getLabel());
  const KeyValues loaded = storedKeyValues(label, request.subject, id, modifiable);
  const StoredAttributes stored = storedOf(item);
  out.push_back(publicKeyOf(request.subjectPublicKeyInfo, loaded, stored));
  if (!item.getPrivateKey().isEmpty()) {
    KeyValues values = loaded;
    PrivateKeyFlags flags;
    stored.applyTo(values, flags);
    out.push_back(std::make_unique<PrivateKeyObject>(item.getPrivateKey(), values, flags));
  }
  for (auto& object : out) object->setItemId(item.getId());
  return out;
}

void ItemMapping::load(const QRNDataStore& dataStore, bool readOnly, Storage& into) {
  const bool modifiable = !readOnly;
  auto add = [&](std::vector<std::unique_ptr<Object>> objects) {
    for (auto& object : objects) into.put(std::move(object));
  };
  for (const QRNKeyCertItem& item : dataStore.getKeyItems()) add(objectsOf(item, modifiable));
  for (const QRNCertItem& item : dataStore.getCertItems()) add(objectsOf(item, modifiable));
  try {
    for (const QRNKeyCertReqItem& item : dataStore.getCertReqItems()) {
      add(objectsOf(item, modifiable));
    }
  } catch (const QRNException& e) {
    e.trace(kDriverTraceComponent, trace());
  }
}

namespace {

// The objects written as one item: at most one per class.
struct Group {
  QRNBuffer id;
  QRNBuffer subject;
  const Object* certificate = nullptr;
  const Object* publicKey = nullptr;
  const Object* privateKey = nullptr;
  QRNBuffer itemId;

  // With byIdAlone, an empty subject on either side leaves the decision to
  // CKA_ID.
  bool samePair(const QRNBuffer& otherId, const QRNBuffer& otherSubject, bool byIdAlone) const {
    if (id != otherId) return false;
    return subject == otherSubject ||
           (byIdAlone && (subject.isEmpty() || otherSubject.isEmpty()));
  }
  const Object*& slot(CK_OBJECT_CLASS objectClass) {
    switch (objectClass) {
      case CKO_CERTIFICATE:
        return certificate;
      case CKO_PUBLIC_KEY:
        return publicKey;
      default:
        return privateKey;
    }
  }
  bool holds(CK_OBJECT_CLASS objectClass) { return slot(objectClass) != nullptr; }
  void put(const Object& object, const QRNBuffer& objectSubject) {
    slot(object.getClass()) = &object;
    // A pair matched by CKA_ID alone takes the subject one of them has.
    if (subject.isEmpty()) subject = objectSubject;
  }
};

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

// The pair key (CKA_ID, CKA_SUBJECT) of a certificate or key object.
void pairKeyOf(const Object& object, QRNBuffer& id, QRNBuffer& subject) {
  if (object.getClass() == CKO_CERTIFICATE) {
    const auto& cert = static_cast<const CertObject&>(object);
    id = cert.getId();
    subject = cert.getSubject();
  } else {
    const auto& key = static_cast<const KeyObject&>(object);
    id = key.getId();
    subject = key.getSubject();
  }
}

bool isStoredClass(CK_OBJECT_CLASS objectClass) {
  return objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY ||
         objectClass == CKO_PRIVATE_KEY;
}

struct Member {
  const Object* object;
  QRNBuffer id;
  QRNBuffer subject;
};

}  // namespace

void ItemMapping::checkStorable(const Object& object) {
  if (!isStoredClass(object.getClass())) return;
  try {
    if (object.getClass() == CKO_CERTIFICATE) {
      computeKeyId(static_cast<const CertObject&>(object).fields().subjectPublicKeyInfo);
    }
    QRNBuffer id;
    QRNBuffer subject;
    pairKeyOf(object, id, subject);
  } catch (const QRNException&) {
    P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  }
}

namespace {

// The links of an object: objects that share none, directly or through
// others, are grouped independently of each other.
void addLinks(const Object& object, const QRNBuffer& id, std::vector<std::string>& out) {
  if (!object.getLabel().isEmpty()) out.push_back("L" + std::string(object.getLabel().asText()));
  out.push_back("I" + std::string(id.asText()));
  if (!object.getItemId().isEmpty()) out.push_back("T" + std::string(object.getItemId().asText()));
}

}  // namespace

ItemMapping::ItemMapping(bool storedAttributes, Random random)
    : storedAttributes_(storedAttributes), random_(std::move(random)) {}

QRNBuffer ItemMapping::random(size_t n) const {
  return random_ ? random_(n) : QRNKRYUtility::generateRandomData(n, nullptr, nullptr);
}

QRNString ItemMapping::randomLabel() const { return "qrn-" + qrnHex(random(8).get()); }

void ItemMapping::forgetWritten() {
  written_.clear();
  byLink_.clear();
  itemOfHandle_.clear();
  placeholderUses_.clear();
  writtenSerial_.reset();
}

bool ItemMapping::affectedBy(const Storage& from, const QRNDataStore& current,
                             const std::set<QRNBuffer>& requestItems,
                             std::set<QRNString>& affected,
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
                                                         const QRNDataStore& dataStore,
                                                         QRNDataStore& next) {
  // Objects of request items stay with those items, which are kept.
  std::set<QRNBuffer> requestItems;
  for (const QRNKeyCertReqItem& item : dataStore.getCertReqItems())
    requestItems.insert(item.getId());

  // Only the objects that may come out differently are grouped again; the
  // items of all others are copied from the content the last save wrote,
  // which dataStore holds.
  std::set<QRNString> affected;
  std::set<CK_OBJECT_HANDLE> regroup;
  const bool incremental = affectedBy(from, dataStore, requestItems, affected, regroup);
  auto kept = [&](const QRNString& label) {
    return incremental && written_.count(label) != 0 && affected.count(label) == 0;
  };
  // The written item under an identifier that is kept, or null.
  auto keptItemOf = [&](const QRNBuffer& itemId) -> const Written* {
    if (!incremental) return nullptr;
    const auto it = byLink_.find("T" + std::string(itemId.asText()));
    if (it == byLink_.end()) return nullptr;
    for (const QRNString& label : it->second) {
      const Written& item = written_.at(label);
      if (item.itemId == itemId) return &item;
    }
    return nullptr;
  };

  std::map<QRNString, Group> groups;
  std::map<CK_OBJECT_HANDLE, QRNString> newLabels;
  auto freshLabel = [&] {
    QRNString label = randomLabel();
    while (groups.count(label) != 0 || kept(label)) label = randomLabel();
    return label;
  };
  // A label given to an object written under a label other than its own.
  // Objects that keep their own labels keep them.
  auto relabel = [&](const Object& object, const QRNString& label) {
    if (object.isModifiable() && !storedAttributes_) newLabels[object.getHandle()] = label;
  };
  // The groups of each CKA_ID (a group's is its first object's), in label
  // order: pairs are looked for among them only.
  std::map<QRNBuffer, std::map<QRNString, Group*>> groupsById;
  auto newGroup = [&](const QRNString& label, const Member& member) {
    Group& group = groups[label];
    group.id = member.id;
    group.put(*member.object, member.subject);
    groupsById[member.id].emplace(label, &group);
  };
  const bool byIdAlone = storedAttributes_;

  // Stored objects go first, in handle order, then the new ones: an item
  // keeps its label against an object made later, also one made in this
  // process before another process's item was taken in (which got the
  // higher handle).
  std::vector<const Object*> order;
  if (incremental) {
    order.reserve(regroup.size());
    for (CK_OBJECT_HANDLE handle : regroup) {
      const Object* object = from.find(handle);
      if (!object->getItemId().isEmpty()) order.push_back(object);
    }
    for (CK_OBJECT_HANDLE handle : regroup) {
      const Object* object = from.find(handle);
      if (object->getItemId().isEmpty()) order.push_back(object);
    }
  } else {
    order.reserve(from.size());
    for (const auto& [handle, object] : from.objects()) {
      if (!object->getItemId().isEmpty()) order.push_back(object.get());
    }
    for (const auto& [handle, object] : from.objects()) {
      if (object->getItemId().isEmpty()) order.push_back(object.get());
    }
  }

  // Objects without a label, or whose label another pair (or another object
  // of the same class of this pair) already holds, in that order.
  std::vector<Member> pending;
  // Copies of what a pair holds, not written again, by the label of the pair.
  std::vector<std::pair<QRNString, CK_OBJECT_HANDLE>> duplicates;
  for (const Object* object : order) {
    const CK_OBJECT_CLASS objectClass = object->getClass();
    if (!isStoredClass(objectClass)) continue;  // secret keys and data live in memory only
    if (!object->getItemId().isEmpty() && requestItems.count(object->getItemId()) != 0) continue;
    Member member{object, {}, {}};
    pairKeyOf(*object, member.id, member.subject);
    if (object->getLabel().isEmpty()) {
      pending.push_back(std::move(member));
      continue;
    }
    const QRNString label(object->getLabel().asText());
    const auto it = groups.find(label);
    if (it == groups.end()) {
      // Where objects keep their own labels, the objects of one pair need
      // not share one: a pair named by its CKA_ID is joined.
      if (storedAttributes_ && !member.id.isEmpty()) {
        Group* pair = nullptr;
        for (auto& [groupLabel, group] : groupsById[member.id]) {
          if (group->samePair(member.id, member.subject, true) && !group->holds(objectClass)) {
            pair = group;
            break;
          }
        }
        if (pair != nullptr) {
          pair->put(*object, member.subject);
          continue;
        }
      }
      newGroup(label, member);
    } else if (it->second.samePair(member.id, member.subject, byIdAlone) &&
               !it->second.holds(objectClass)) {
      it->second.put(*object, member.subject);
    } else {
      pending.push_back(std::move(member));
    }
  }

  // Each of them joins the first group of its pair that has room for it, or
  // starts a group under a fresh label, so that no object is dropped and the
  // objects of one pair stay together.
  for (const Member& member : pending) {
    bool placed = false;
    const CK_OBJECT_CLASS objectClass = member.object->getClass();
    for (auto& [label, group] : groupsById[member.id]) {
      if (!group->samePair(member.id, member.subject, byIdAlone)) continue;
      if (!group->holds(objectClass)) {
        group->put(*member.object, member.subject);
        relabel(*member.object, label);
        placed = true;
        break;
      }
      // A second copy of what the pair holds is not stored again.
      if (storedAttributes_ && sameContent(*group->slot(objectClass), *member.object)) {
        duplicates.emplace_back(label, member.object->getHandle());
        placed = true;
        break;
      }
    }
    if (placed) continue;
    const QRNString label = freshLabel();
    newGroup(label, member);
    relabel(*member.object, label);
  }

  // Item identifiers: a group keeps the item of its private key, else of its
  // certificate, else of its public key, as long as no group claimed that
  // item first; the private key's claim goes first, so that an item stays
  // with its key. (No object regrouped here names a kept item: it would
  // be linked to that item's objects.)
  std::set<QRNBuffer> claimed(requestItems);
  auto claim = [&](Group& group, const Object* object) {
    if (!group.itemId.isEmpty() || object == nullptr || object->getItemId().isEmpty()) return;
    if (claimed.insert(object->getItemId()).second) group.itemId = object->getItemId();
  };
  for (auto& [label, group] : groups) claim(group, group.privateKey);
  for (auto& [label, group] : groups) {
    claim(group, group.certificate);
    claim(group, group.publicKey);
  }
  for (auto& [label, group] : groups) {
    while (group.itemId.isEmpty()) {
      QRNBuffer id = random(QRNStoreItem::kIdLength);
      if (keptItemOf(id) == nullptr && claimed.insert(id).second) group.itemId = std::move(id);
    }
  }

  // The item an identifier names in dataStore, or null.
  std::map<QRNBuffer, const QRNStoreItem*> itemOf;
  std::map<QRNBuffer, const QRNKeyCertItem*> keyItemOf;
  if (incremental) {
    // Only the regrouped objects' items are asked for; the written items
    // stand where the last save put them.
    for (const auto& label : affected) {
      const Written& item = written_.at(label);
      if (item.keyItem) {
        const QRNKeyCertItem& stored = dataStore.getKeyItems()[item.position];
        itemOf.emplace(item.itemId, &stored);
        keyItemOf.emplace(item.itemId, &stored);
      } else {
        itemOf.emplace(item.itemId, &dataStore.getCertItems()[item.position]);
      }
    }
  } else {
    for (const QRNKeyCertItem& item : dataStore.getKeyItems()) {
      itemOf.emplace(item.getId(), &item);
      keyItemOf.emplace(item.getId(), &item);
    }
    for (const QRNCertItem& item : dataStore.getCertItems()) itemOf.emplace(item.getId(), &item);
  }
  // The trust flag is the item's own; it stays with the item.
  auto trustOf = [&](const QRNBuffer& id) {
    const auto it = itemOf.find(id);
    return it != itemOf.end() && it->second->isTrusted();
  };
  // Without stored attributes of its own, an item keeps the field it had.
  auto keptAttributesOf = [&](const QRNBuffer& id) {
    const auto it = itemOf.find(id);
    return it != itemOf.end() ? it->second->getAttributes() : QRNBuffer();
  };
  // A private key's PrivateKeyInfo: its item's key while it holds the
  // record made from that, else its own record decrypted.
  auto keyInfoOf = [&](const PrivateKeyObject& key) {
    const auto record = keyRecords_.find(key.getItemId());
    if (record != keyRecords_.end() && record->second == key.getProtectedRecord()) {
      const auto item = keyItemOf.find(key.getItemId());
      if (item != keyItemOf.end()) return item->second->getKey();
    }
    return key.getPrivateKeyInfo();
  };

  Rewrite rewrite;
  rewrite.all = !incremental;
  rewrite.dropped = std::move(affected);
  std::vector<Placement> placements;
  std::map<PlaceholderKey, QRNBuffer> used;
  std::vector<QRNKeyCertItem> keyItems;
  std::vector<QRNCertItem> certItems;
  // Built items by label, merged with the kept ones below.
  std::map<QRNString, std::pair<QRNKeyCertItem*, QRNCertItem*>> built;
  keyItems.reserve(groups.size());
  certItems.reserve(groups.size());
  for (auto& [label, group] : groups) {
    Written written;
    written.itemId = group.itemId;
    QRNBuffer certificate;
    if (group.certificate != nullptr) {
      certificate = static_cast<const CertObject*>(group.certificate)->getValue();
    } else if (group.publicKey != nullptr) {
      const auto& publicKey = *static_cast<const PublicKeyObject*>(group.publicKey);
      const auto* privateKey = static_cast<const PrivateKeyObject*>(group.privateKey);
      certificate = placeholderFor(publicKey, privateKey, used);
      written.placeholder = PlaceholderKey{publicKey.getSubject(),
                                           publicKey.getSubjectPublicKeyInfo(),
                                           privateKey != nullptr};
    } else {
      // A private key alone is kept under a placeholder of its own public
      // half rather than dropped.
      const auto* privateKey = static_cast<const PrivateKeyObject*>(group.privateKey);
      certificate = QRNASNBuilder::buildPlaceholderCertificate(
          privateKey->getSubject(), QRNBuffer(), privateKey->getPrivateKeyInfo());
    }
    // A public key alone goes into a certificate item under its
    // placeholder, which the loader turns back into the public key.
    QRNBuffer attributes = storedAttributes_ ? storedAttributesOf(group.certificate,
                                                                  group.publicKey,
                                                                  group.privateKey, label,
                                                                  certificate)
                                             : keptAttributesOf(group.itemId);
    if (group.privateKey != nullptr) {
      const auto& privateKey = *static_cast<const PrivateKeyObject*>(group.privateKey);
      keyItems.emplace_back(keyInfoOf(privateKey), std::move(certificate), label,
                            trustOf(group.itemId));
      keyItems.back().setId(group.itemId);
      keyItems.back().setAttributes(std::move(attributes));
      written.keyItem = true;
      written.keyRecord = privateKey.getProtectedRecord();
    } else {
      certItems.emplace_back(std::move(certificate), label, trustOf(group.itemId));
      certItems.back().setId(group.itemId);
      certItems.back().setAttributes(std::move(attributes));
    }
    written.links.push_back("L" + label);
    written.links.push_back("T" + std::string(group.itemId.asText()));
    for (const Object* member : {group.certificate, group.publicKey, group.privateKey}) {
      if (member == nullptr) continue;
      written.members.push_back(member->getHandle());
      QRNBuffer id;
      QRNBuffer subject;
      pairKeyOf(*member, id, subject);
      addLinks(*member, id, written.links);
      Placement placement{member->getHandle(), group.itemId, std::nullopt};
      const auto relabelIt = newLabels.find(member->getHandle());
      if (relabelIt != newLabels.end()) placement.label = labelBytes(relabelIt->second);
      placements.push_back(std::move(placement));
    }
    rewrite.added.emplace(label, std::move(written));
  }
  for (const auto& [label, handle] : duplicates) {
    Written& written = rewrite.added.at(label);
    written.members.push_back(handle);
    const Object& object = *from.find(handle);
    QRNBuffer id;
    QRNBuffer subject;
    pairKeyOf(object, id, subject);
    addLinks(object, id, written.links);
  }

  if (incremental) {
    // The kept items and the rebuilt ones, in label order.
    std::vector<QRNKeyCertItem> allKeys;
    std::vector<QRNCertItem> allCerts;
    allKeys.reserve(dataStore.getKeyItems().size() + keyItems.size());
    allCerts.reserve(dataStore.getCertItems().size() + certItems.size());
    auto builtKey = keyItems.begin();
    auto builtCert = certItems.begin();
    auto takeBuiltBefore = [&](const QRNString* label) {
      while (builtKey != keyItems.end() && (label == nullptr || builtKey->getLabel() < *label)) {
        allKeys.push_back(std::move(*builtKey++));
      }
      while (builtCert != certItems.end() &&
             (label == nullptr || builtCert->getLabel() < *label)) {
        allCerts.push_back(std::move(*builtCert++));
      }
    };
    for (const auto& [label, item] : written_) {
      if (rewrite.dropped.count(label) != 0) continue;
      takeBuiltBefore(&label);
      if (item.keyItem) {
        allKeys.push_back(dataStore.getKeyItems()[item.position]);
      } else {
        allCerts.push_back(dataStore.getCertItems()[item.position]);
      }
    }
    takeBuiltBefore(nullptr);
    keyItems = std::move(allKeys);
    certItems = std::move(allCerts);
  }

  // Everything could be encoded: only now is the data store changed.
  next.replaceKeyAndCertItems(std::move(keyItems), std::move(certItems));
  rewrite.placeholders = std::move(used);
  pendingRewrite_ = std::move(rewrite);
  return placements;
}

QRNBuffer ItemMapping::storedAttributesOf(const Object* certificate, const Object* publicKey,
                                          const Object* privateKey, const QRNString& label,
                                          const QRNBuffer& certificateValue) {
  // What loading the item will give its objects.
  const QRNCertificateFields fields =
      certificate != nullptr ? static_cast<const CertObject*>(certificate)->fields()
                             : QRNCertificateFields::of(certificateValue);
  const QRNBuffer itemLabel = labelBytes(label);
  const KeyValues loaded =
      storedKeyValues(itemLabel, fields.subject, computeKeyId(fields.subjectPublicKeyInfo), true);
  StoredAttributes stored;
  if (certificate != nullptr) {
    stored.add(*static_cast<const CertObject*>(certificate),
               storedCertValues(itemLabel, loaded.id, true, false));
  }
  if (publicKey != nullptr) {
    const auto& key = *static_cast<const PublicKeyObject*>(publicKey);
    stored.add(keyValuesOf(key), key.getFlags(), loaded);
  } else if (privateKey != nullptr) {
    // Loading makes a key item's public key from its certificate: it takes
    // the name and identifier of its private key.
    const auto& key = *static_cast<const KeyObject*>(privateKey);
    KeyValues values = loaded;
    values.label = key.getLabel();
    values.id = key.getId();
    values.subject = key.getSubject();
    stored.add(values, PublicKeyFlags{}, loaded);
  }
  if (privateKey != nullptr) {
    const auto& key = *static_cast<const PrivateKeyObject*>(privateKey);
    stored.add(keyValuesOf(key), key.getFlags(), loaded);
  }
  return stored.encode();
}

void ItemMapping::place(const std::vector<Placement>& placements, const QRNDataStore& written,
                        Storage& into) {
  if (pendingRewrite_) {
    Rewrite rewrite = std::move(*pendingRewrite_);
    pendingRewrite_.reset();
    if (rewrite.all) {
      forgetWritten();
      keyRecords_.clear();
      placeholders_.clear();
    }
    auto unlink = [&](const QRNString& label, const Written& item) {
      for (const std::string& link : item.links) {
        const auto it = byLink_.find(link);
        if (it == byLink_.end()) continue;
        std::erase(it->second, label);
        if (it->second.empty()) byLink_.erase(it);
      }
      for (CK_OBJECT_HANDLE member : item.members) itemOfHandle_.erase(member);
    };
    for (const QRNString& label : rewrite.dropped) {
      const auto it = written_.find(label);
      if (it == written_.end()) continue;
      const Written& item = it->second;
      unlink(label, item);
      if (item.keyItem) keyRecords_.erase(item.itemId);
      if (item.placeholder) {
        const auto uses = placeholderUses_.find(*item.placeholder);
        if (uses != placeholderUses_.end() && --uses->second == 0) {
          placeholderUses_.erase(uses);
          placeholders_.erase(*item.placeholder);
        }
      }
      written_.erase(it);
    }
    // Only the placeholders of pairs still stored are kept.
    for (auto& [key, certificate] : rewrite.placeholders) placeholders_.emplace(key, certificate);
    for (auto& [label, item] : rewrite.added) {
      for (const std::string& link : item.links) {
        std::vector<QRNString>& labels = byLink_[link];
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) {
          labels.push_back(label);
        }
      }
      for (CK_OBJECT_HANDLE member : item.members) itemOfHandle_[member] = label;
      if (item.keyItem) keyRecords_[item.itemId] = item.keyRecord;
      if (item.placeholder) ++placeholderUses_[*item.placeholder];
      written_.insert_or_assign(label, std::move(item));
    }
    size_t keys = 0;
    size_t certs = 0;
    for (auto& [label, item] : written_) item.position = item.keyItem ? keys++ : certs++;
    writtenSerial_ = written.itemsSerial();
    // What the placements change in the objects is looked at again by the
    // next save.
    into.forgetTouched();
  }
  for (const Placement& placement : placements) {
    into.setItemIdOf(placement.handle, placement.itemId);
    if (placement.label) into.relabel(placement.handle, *placement.label);
  }
}

namespace {

// The items of a content by identifier, for comparing two contents.
struct ItemIndex {
  std::map<QRNBuffer, const QRNKeyCertItem*> keys;
  std::map<QRNBuffer, const QRNCertItem*> certs;
  std::map<QRNBuffer, const QRNKeyCertReqItem*> requests;

  explicit ItemIndex(const QRNDataStore& store) {
    for (const auto& item : store.getKeyItems()) keys.emplace(item.getId(), &item);
    for (const auto& item : store.getCertItems()) certs.emplace(item.getId(), &item);
    for (const auto& item : store.getCertReqItems()) requests.emplace(item.getId(), &item);
  }
  bool has(const QRNBuffer& id) const {
    return keys.count(id) != 0 || certs.count(id) != 0 || requests.count(id) != 0;
  }
  // True when this index holds an item equal to item (same kind, content).
  template <class Item>
  static bool holdsEqual(const std::map<QRNBuffer, const Item*>& items, const Item& item) {
    const auto it = items.find(item.getId());
    return it != items.end() && *it->second == item;
  }
};

}  // namespace

void ItemMapping::refresh(Storage& objects, const QRNDataStore& before, const QRNDataStore& after,
                          bool readOnly, const std::set<ItemObject>& changed,
                          const std::set<ItemObject>& destroyed) {
  const ItemIndex old(before);
  const ItemIndex now(after);
  const bool modifiable = !readOnly;

  // Everything is read before anything changes, so that an item that
  // cannot be read leaves the store as it was.
  std::vector<std::pair<QRNBuffer, std::vector<std::unique_ptr<Object>>>> incoming;
  auto readIfNew = [&](const auto& items, const auto& oldItems) {
    for (const auto& item : items) {
      if (ItemIndex::holdsEqual(oldItems, item)) continue;
      incoming.emplace_back(item.getId(), objectsOf(item, modifiable));
    }
  };
  readIfNew(after.getKeyItems(), old.keys);
  readIfNew(after.getCertItems(), old.certs);
  readIfNew(after.getCertReqItems(), old.requests);

  std::map<ItemObject, CK_OBJECT_HANDLE> ours;
  for (const auto& [handle, object] : objects.objects()) {
    if (!object->getItemId().isEmpty()) {
      ours.emplace(ItemObject{object->getItemId(), object->getClass()}, handle);
    }
  }
  auto drop = [&](const ItemObject& key) {
    const auto it = ours.find(key);
    if (it == ours.end()) return;
    objects.erase(it->second);
    ours.erase(it);
  };
  constexpr CK_OBJECT_CLASS kClasses[] = {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY};

  // Items gone from the file take their objects along.
  auto dropGone = [&](const auto& oldItems) {
    for (const auto& [id, item] : oldItems) {
      if (now.has(id)) continue;
      for (CK_OBJECT_CLASS c : kClasses) drop({id, c});
    }
  };
  dropGone(old.keys);
  dropGone(old.certs);
  dropGone(old.requests);

  for (auto& [id, itemObjects] : incoming) {
    std::set<CK_OBJECT_CLASS> present;
    for (auto& object : itemObjects) {
      const ItemObject key{id, object->getClass()};
      present.insert(key.second);
      const auto it = ours.find(key);
      if (it != ours.end()) {
        if (changed.count(key) != 0) continue;  // the change made here wins at its save
        object->setHandle(it->second);
        objects.put(std::move(object));
      } else if (destroyed.count(key) == 0) {
        objects.put(std::move(object));
      }
    }
    for (CK_OBJECT_CLASS c : kClasses) {
      if (present.count(c) == 0) drop({id, c});
    }
  }
}

QRNBuffer ItemMapping::placeholderFor(const PublicKeyObject& publicKey,
                                      const PrivateKeyObject* privateKey,
                                      std::map<PlaceholderKey, QRNBuffer>& used) {
  PlaceholderKey key{publicKey.getSubject(), publicKey.getSubjectPublicKeyInfo(),
                     privateKey != nullptr};
  auto it = placeholders_.find(key);
  QRNBuffer certificate =
      it != placeholders_.end()
          ? it->second
          : QRNASNBuilder::buildPlaceholderCertificate(
                publicKey.getSubject(), publicKey.getSubjectPublicKeyInfo(),
                privateKey != nullptr ? privateKey->getPrivateKeyInfo() : QRNBuffer());
  used.emplace(std::move(key), certificate);
  return certificate;
}
