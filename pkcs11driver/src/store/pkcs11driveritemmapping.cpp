#include "store/pkcs11driveritemmapping.h"

#include <algorithm>
#include <tuple>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrntrace.h"
#include "common/pkcs11driverexception.h"
#include "keydb/qrndatastore.h"
#include "keys/qrnasnbuilder.h"
#include "keys/qrncertificatefields.h"
#include "keys/qrnkeyrecords.h"
#include "keys/qrnx509.h"
#include "kry/qrnkryutility.h"
#include "objects/pkcs11driverdomainparameters.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "objects/pkcs11driverkeyrules.h"
#include "store/pkcs11driverstorage.h"
#include "store/pkcs11driverstoredattributes.h"

namespace PKCS11Driver {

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

namespace {

// What a secret-key item gives its key beside label, key type and value:
// token, local, modifiable unless read only, and private, so that an entry
// lost to damage never makes a key visible without a login.
KeyValues storedSecretKeyValues(const QRNBuffer& label, bool modifiable) {
  KeyValues values = storedKeyValues(label, QRNBuffer(), QRNBuffer(), modifiable);
  values.isPrivate = true;
  return values;
}

DataValues storedDataValues(const QRNDataItem& item, bool modifiable) {
  DataValues values;
  values.label = labelBytes(item.getLabel());
  values.token = true;
  values.isPrivate = item.isPrivate();
  values.modifiable = modifiable;
  values.application = item.getApplication();
  values.objectId = item.getObjectId();
  values.value = item.getValue();
  return values;
}

// What a data item gives a domain-parameter object beside its numbers:
// label, CKA_PRIVATE, a token object, modifiable unless read only, not
// local, and no key type: only its stored CKA_KEY_TYPE makes the item a
// domain.
DomainValues storedDomainValues(const QRNDataItem& item, bool modifiable) {
  DomainValues values;
  values.label = labelBytes(item.getLabel());
  values.token = true;
  values.isPrivate = item.isPrivate();
  values.modifiable = modifiable;
  values.keyType = CK_UNAVAILABLE_INFORMATION;
  return values;
}

qrnkeyrecords::Algorithm domainAlgorithm(CK_ULONG keyType) {
  return keyType == CKK_DSA ? qrnkeyrecords::Algorithm::kDSA : qrnkeyrecords::Algorithm::kDH;
}

// The numbers of a domain's data item: CKA_OBJECT_ID names the algorithm
// of the key type, CKA_VALUE is its DHParameter or Dss-Parms, and the
// domain passes the checks a created one does (CKR_ATTRIBUTE_VALUE_INVALID
// otherwise: the item gives no object).
void readDomainNumbers(const QRNDataItem& item, DomainValues& values) {
  if ((values.keyType != CKK_DH && values.keyType != CKK_DSA) ||
      item.getObjectId() != qrnkeyrecords::algorithmOid(domainAlgorithm(values.keyType))) {
    P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  }
  try {
    if (values.keyType == CKK_DH) {
      const qrnkeyrecords::DHParameters dh = qrnkeyrecords::decodeDHParameters(item.getValue());
      if (dh.privateValueLength != 0) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
      QRNKRYUtility::checkParameters_DH({dh.p, dh.g});
      values.prime = dh.p;
      values.base = dh.g;
    } else {
      const qrnkeyrecords::DSAParameters dsa = qrnkeyrecords::decodeDSAParameters(item.getValue());
      QRNKRYUtility::checkParameters_DSA({dsa.p, dsa.q, dsa.g});
      values.prime = dsa.p;
      values.subprime = dsa.q;
      values.base = dsa.g;
    }
  } catch (const QRNException& e) {
    if (refusesKeyValues(e)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    throw;
  }
}

}  // namespace

std::vector<std::unique_ptr<Object>> ItemMapping::objectsOf(const QRNSecretKeyItem& item,
                                                            bool modifiable) {
  // The object rules' checks of a created key: a key type the module does
  // not know, or a value of the wrong length for it, gives no object.
  const auto keyType = static_cast<CK_KEY_TYPE>(item.getKeyType());
  if (!keyrules::isSecretKeyType(keyType) ||
      !keyrules::fitsSecretKeyType(keyType, item.getValue().getLength())) {
    P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  }
  KeyValues values = storedSecretKeyValues(labelBytes(item.getLabel()), modifiable);
  SecretKeyFlags flags;
  storedOf(item).applyTo(values, flags);
  std::vector<std::unique_ptr<Object>> out;
  out.push_back(std::make_unique<SecretKeyObject>(static_cast<CK_KEY_TYPE>(item.getKeyType()),
                                                  item.getValue(), values, flags));
  out.back()->setItemId(item.getId());
  return out;
}

std::vector<std::unique_ptr<Object>> ItemMapping::objectsOf(const QRNDataItem& item,
                                                            bool modifiable) {
  const StoredAttributes stored = storedOf(item);
  std::vector<std::unique_ptr<Object>> out;
  DomainValues domain = storedDomainValues(item, modifiable);
  stored.applyTo(domain);
  if (domain.keyType != CK_UNAVAILABLE_INFORMATION) {
    readDomainNumbers(item, domain);
    out.push_back(std::make_unique<DomainParametersObject>(domain));
    out.back()->setItemId(item.getId());
    return out;
  }
  DataValues values = storedDataValues(item, modifiable);
  stored.applyTo(values);
  out.push_back(std::make_unique<DataObject>(values));
  out.back()->setItemId(item.getId());
  return out;
}

template <class Item>
std::vector<std::unique_ptr<Object>> ItemMapping::objectsOrNone(const Item& item, bool modifiable) {
  try {
    auto objects = objectsOf(item, modifiable);
    unreadable_.erase(item.getId());
    return objects;
  } catch (const QRNException& e) {
    // Also a value the object rules refuse (a key of the wrong length).
    e.trace(kDriverTraceComponent, trace());
  }
  QRNTrace& t = *trace();
  if (t.isEnabled(QRNTrace::kLevelError)) {
    t.write("pkcs11driveritemmapping", __LINE__, kDriverTraceComponent, QRNTrace::kLevelError,
            "item " + qrnHex(item.getId().get()) + " cannot be read; kept as it is");
  }
  unreadable_.insert(item.getId());
  return {};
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
  if (!storedObjects_) return;
  for (const QRNSecretKeyItem& item : dataStore.getSecretKeyItems()) {
    add(objectsOrNone(item, modifiable));
  }
  for (const QRNDataItem& item : dataStore.getDataItems()) add(objectsOrNone(item, modifiable));
}

void ItemMapping::pairKeyOf(const Object& object, QRNBuffer& id, QRNBuffer& subject) {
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

bool ItemMapping::isStoredClass(CK_OBJECT_CLASS objectClass) {
  return objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY ||
         objectClass == CKO_PRIVATE_KEY;
}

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

void ItemMapping::addLinks(const Object& object, const QRNBuffer& id,
                           std::vector<std::string>& out) {
  if (!object.getLabel().isEmpty()) out.push_back("L" + std::string(object.getLabel().asText()));
  out.push_back("I" + std::string(id.asText()));
  if (!object.getItemId().isEmpty()) out.push_back("T" + std::string(object.getItemId().asText()));
}

ItemMapping::ItemMapping(bool storedAttributes, Random random, bool storedObjects)
    : storedAttributes_(storedAttributes),
      random_(std::move(random)),
      storedObjects_(storedObjects) {}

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

QRNBuffer ItemMapping::storedAttributesOf(const Object* certificate, const Object* publicKey,
                                          const Object* privateKey, const QRNString& label,
                                          const QRNBuffer& certificateValue) {
  // What loading the item will give its objects.
  const QRNCertificateFields fields = certificate != nullptr
                                          ? static_cast<const CertObject*>(certificate)->fields()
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
  std::map<QRNBuffer, const QRNSecretKeyItem*> secrets;
  std::map<QRNBuffer, const QRNDataItem*> data;

  explicit ItemIndex(const QRNDataStore& store) {
    for (const auto& item : store.getKeyItems()) keys.emplace(item.getId(), &item);
    for (const auto& item : store.getCertItems()) certs.emplace(item.getId(), &item);
    for (const auto& item : store.getCertReqItems()) requests.emplace(item.getId(), &item);
    for (const auto& item : store.getSecretKeyItems()) secrets.emplace(item.getId(), &item);
    for (const auto& item : store.getDataItems()) data.emplace(item.getId(), &item);
  }
  bool has(const QRNBuffer& id) const {
    return keys.count(id) != 0 || certs.count(id) != 0 || requests.count(id) != 0 ||
           secrets.count(id) != 0 || data.count(id) != 0;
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
  if (storedObjects_) {
    // One that cannot be read yields nothing here and is kept by saves.
    auto readObjectsIfNew = [&](const auto& items, const auto& oldItems) {
      for (const auto& item : items) {
        if (ItemIndex::holdsEqual(oldItems, item)) continue;
        incoming.emplace_back(item.getId(), objectsOrNone(item, modifiable));
      }
    };
    readObjectsIfNew(after.getSecretKeyItems(), old.secrets);
    readObjectsIfNew(after.getDataItems(), old.data);
    std::erase_if(unreadable_, [&](const QRNBuffer& id) { return !now.has(id); });
  }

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
  constexpr CK_OBJECT_CLASS kClasses[] = {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY,
                                          CKO_SECRET_KEY,  CKO_DATA,       CKO_DOMAIN_PARAMETERS};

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
  dropGone(old.secrets);
  dropGone(old.data);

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
          : qrnasnbuilder::buildPlaceholderCertificate(
                publicKey.getSubject(), publicKey.getSubjectPublicKeyInfo(),
                privateKey != nullptr ? privateKey->getPrivateKeyInfo() : QRNBuffer());
  used.emplace(std::move(key), certificate);
  return certificate;
}

void ItemMapping::writeObjectItems(const Storage& from, const QRNDataStore& current,
                                   QRNDataStore& next, std::vector<Placement>& placements) {
  // Each object is its own item, so none is grouped: every save writes
  // them all, in the order of the items they came from, then new ones in
  // handle order, so that an unchanged token writes the same content.
  std::map<QRNBuffer, size_t> position;
  for (const QRNSecretKeyItem& item : current.getSecretKeyItems()) {
    position.emplace(item.getId(), position.size());
  }
  for (const QRNDataItem& item : current.getDataItems()) {
    position.emplace(item.getId(), position.size());
  }
  std::vector<std::pair<size_t, const Object*>> order;
  for (const auto& [handle, object] : from.objects()) {
    const CK_OBJECT_CLASS objectClass = object->getClass();
    if (objectClass != CKO_SECRET_KEY && objectClass != CKO_DATA &&
        objectClass != CKO_DOMAIN_PARAMETERS) {
      continue;
    }
    const auto it = position.find(object->getItemId());
    order.emplace_back(it != position.end() ? it->second : position.size(), object.get());
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::set<QRNBuffer> claimed;
  auto claim = [&](const Object& object) {
    if (!object.getItemId().isEmpty() && claimed.insert(object.getItemId()).second) {
      return object.getItemId();
    }
    // A new object, or a copy of one that keeps the item.
    while (true) {
      QRNBuffer id = random(QRNStoreItem::kIdLength);
      if (!current.hasItem(id) && !next.hasItem(id) && claimed.insert(id).second) return id;
    }
  };
  std::vector<QRNSecretKeyItem> secrets;
  std::vector<QRNDataItem> data;
  std::vector<Placement> placed;
  for (const auto& [rank, object] : order) {
    QRNBuffer itemId = claim(*object);
    const QRNString label(object->getLabel().asText());
    if (object->getClass() == CKO_SECRET_KEY) {
      const auto& key = *static_cast<const SecretKeyObject*>(object);
      StoredAttributes stored;
      stored.add(keyValuesOf(key), key.getFlags(), storedSecretKeyValues(key.getLabel(), true));
      secrets.emplace_back(static_cast<uint32_t>(key.getKeyType()), key.getValue(), label);
      secrets.back().setId(itemId);
      secrets.back().setAttributes(stored.encode());
    } else if (object->getClass() == CKO_DOMAIN_PARAMETERS) {
      // A data item whose CKA_OBJECT_ID names the key algorithm and whose
      // value is the domain's DER; its stored key type marks it.
      const auto& domain = *static_cast<const DomainParametersObject*>(object);
      const DomainValues values = domain.getValues();
      QRNDataItem item(QRNBuffer(),
                       qrnkeyrecords::algorithmOid(domainAlgorithm(domain.getKeyType())),
                       domain.encoded(), label, values.isPrivate);
      StoredAttributes stored;
      stored.add(values, storedDomainValues(item, true));
      item.setId(itemId);
      item.setAttributes(stored.encode());
      data.push_back(std::move(item));
    } else {
      const auto& dataObject = *static_cast<const DataObject*>(object);
      const DataValues values = dataObject.getValues();
      QRNDataItem item(values.application, values.objectId, values.value, label, values.isPrivate);
      StoredAttributes stored;
      stored.add(values, storedDataValues(item, true));
      item.setId(itemId);
      item.setAttributes(stored.encode());
      data.push_back(std::move(item));
    }
    placed.push_back({object->getHandle(), std::move(itemId), std::nullopt});
  }
  // What could not be read here stays as it was found.
  for (const QRNSecretKeyItem& item : current.getSecretKeyItems()) {
    if (unreadable_.count(item.getId()) != 0 && claimed.insert(item.getId()).second) {
      secrets.push_back(item);
    }
  }
  for (const QRNDataItem& item : current.getDataItems()) {
    if (unreadable_.count(item.getId()) != 0 && claimed.insert(item.getId()).second) {
      data.push_back(item);
    }
  }
  next.replaceObjectItems(std::move(secrets), std::move(data));
  placements = std::move(placed);
}

}  // namespace PKCS11Driver
