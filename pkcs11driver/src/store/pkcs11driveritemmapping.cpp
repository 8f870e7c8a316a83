#include "store/pkcs11driveritemmapping.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <unordered_set>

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
  if (!item.getKey().isEmpty()) out.push_back(privateKeyOf(item, loaded, stored));
  for (auto& object : out) object->setItemId(item.getId());
  return out;
}

std::unique_ptr<Object> ItemMapping::privateKeyOf(const QRNKeyCertItem& item,
                                                  const KeyValues& loaded,
                                                  const StoredAttributes& stored) {
  KeyValues values = loaded;
  PrivateKeyFlags flags;
  stored.applyTo(values, flags);
  auto privateKey = std::make_unique<PrivateKeyObject>(item.getKey(), values, flags);
  keyRecords_[ItemKey(item.getId())] = privateKey->getProtectedRecord();
  privateKey->setItemId(item.getId());
  return privateKey;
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
  // A content never written (read only) needs no note for a save.
  const bool noting = buildOnRead_ && !dataStore.isReadOnly();
  std::vector<ReadItem> read;
  if (noting) read.reserve(dataStore.getKeyItems().size() + dataStore.getCertItems().size());
  auto addItem = [&](bool keyItem, size_t index, std::vector<std::unique_ptr<Object>> objects) {
    if (noting) {
      ReadItem& r = read.emplace_back(ReadItem{keyItem, index, {}, true});
      for (const auto& object : objects) r.objects.add(object->getClass(), object->getHandle());
    }
    add(std::move(objects));
  };
  for (size_t i = 0; i < dataStore.getKeyItems().size(); ++i) {
    addItem(true, i, objectsOf(dataStore.getKeyItems()[i], modifiable));
  }
  for (size_t i = 0; i < dataStore.getCertItems().size(); ++i) {
    addItem(false, i, objectsOf(dataStore.getCertItems()[i], modifiable));
  }
  try {
    for (const QRNKeyCertReqItem& item : dataStore.getCertReqItems()) {
      add(objectsOf(item, modifiable));
    }
  } catch (const QRNException& e) {
    e.trace(kDriverTraceComponent, trace());
  }
  if (storedObjects_) {
    for (const QRNSecretKeyItem& item : dataStore.getSecretKeyItems()) {
      add(objectsOrNone(item, modifiable));
    }
    for (const QRNDataItem& item : dataStore.getDataItems()) add(objectsOrNone(item, modifiable));
  }
  noteRead(dataStore, std::move(read), into, {});
}

void ItemMapping::pairKeyOf(const Object& object, QRNBuffer& id, QRNBuffer& subject) {
  id = idOf(object);
  subject = subjectOf(object);
}

const QRNBuffer& ItemMapping::idOf(const Object& object) {
  return object.getClass() == CKO_CERTIFICATE ? static_cast<const CertObject&>(object).getId()
                                              : static_cast<const KeyObject&>(object).getId();
}

const QRNBuffer& ItemMapping::subjectOf(const Object& object) {
  return object.getClass() == CKO_CERTIFICATE ? static_cast<const CertObject&>(object).getSubject()
                                              : static_cast<const KeyObject&>(object).getSubject();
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

ItemMapping::Link ItemMapping::linkOf(char kind, std::string_view bytes) {
  // A collision costs only work: the kinds are told apart by a multiplier.
  return std::hash<std::string_view>{}(bytes)*0x100000001B3ull + static_cast<uint8_t>(kind);
}

void ItemMapping::addLinks(const Object& object, std::vector<Link>& out) {
  if (!object.getLabel().isEmpty()) out.push_back(linkOf('L', object.getLabel().asText()));
  out.push_back(linkOf('I', idOf(object).asText()));
  if (!object.getItemId().isEmpty()) out.push_back(linkOf('T', object.getItemId().asText()));
}

ItemMapping::ItemKey::ItemKey(const QRNBuffer& id) {
  uint8_t bytes[16] = {};
  std::memcpy(bytes, id.getValue(), std::min(sizeof bytes, id.getLength()));
  for (int i = 0; i < 8; ++i) {
    high = high << 8 | bytes[i];
    low = low << 8 | bytes[8 + i];
  }
}

CK_OBJECT_HANDLE* ItemMapping::ItemObjects::slot(CK_OBJECT_CLASS objectClass) {
  for (size_t i = 0; i < std::size(kClasses); ++i) {
    if (kClasses[i] == objectClass) return &handles[i];
  }
  return nullptr;
}

CK_OBJECT_HANDLE ItemMapping::ItemObjects::of(CK_OBJECT_CLASS objectClass) const {
  for (size_t i = 0; i < std::size(kClasses); ++i) {
    if (kClasses[i] == objectClass) return handles[i];
  }
  return 0;
}

void ItemMapping::ItemObjects::add(CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE handle) {
  CK_OBJECT_HANDLE* at = slot(objectClass);
  if (at == nullptr) return;
  if (*at != 0) {
    extra = true;
    return;
  }
  *at = handle;
}

const QRNStoreItem& ItemMapping::Written::item() const {
  if (keyItem) return *keyItem;
  return *certItem;
}

ItemMapping::ItemMapping(bool storedAttributes, Random random, bool storedObjects, bool buildOnRead)
    : storedAttributes_(storedAttributes),
      random_(std::move(random)),
      storedObjects_(storedObjects),
      buildOnRead_(buildOnRead) {}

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
  writtenInOrder_ = false;
  regroup_.clear();
  read_.reset();
}

void ItemMapping::link(WrittenItems::iterator at) {
  const Written& item = at->second;
  // A link names an item once, however many of its members share it.
  for (size_t i = 0; i < item.links.size(); ++i) {
    if (std::find(item.links.begin(), item.links.begin() + static_cast<std::ptrdiff_t>(i),
                  item.links[i]) == item.links.begin() + static_cast<std::ptrdiff_t>(i)) {
      byLink_.emplace(item.links[i], at);
    }
  }
  for (CK_OBJECT_HANDLE member : item.members) itemOfHandle_[member] = at;
  if (item.placeholder) ++placeholderUses_[*item.placeholder];
}

void ItemMapping::unlink(WrittenItems::iterator at) {
  const Written& item = at->second;
  for (const Link link : item.links) {
    const auto [first, last] = byLink_.equal_range(link);
    for (auto it = first; it != last; ++it) {
      if (it->second == at) {
        byLink_.erase(it);
        break;
      }
    }
  }
  for (CK_OBJECT_HANDLE member : item.members) {
    const auto it = itemOfHandle_.find(member);
    if (it != itemOfHandle_.end() && it->second == at) itemOfHandle_.erase(it);
  }
  if (item.placeholder) {
    const auto uses = placeholderUses_.find(*item.placeholder);
    if (uses != placeholderUses_.end() && --uses->second == 0) {
      placeholderUses_.erase(uses);
      placeholders_.erase(*item.placeholder);
    }
  }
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
    // Where many items are rebuilt (all that share one CKA_ID are, at every
    // save), the tables are made again: unlinking one by one would look
    // through every item under that CKA_ID for each.
    const bool many = 4 * (rewrite.dropped.size() + rewrite.added.size()) > written_.size();
    std::vector<PlaceholderKey> freed;
    auto drop = [&](const QRNString& label) {
      const auto it = written_.find(label);
      if (it == written_.end()) return;
      if (many) {
        if (it->second.placeholder) freed.push_back(*it->second.placeholder);
      } else {
        unlink(it);
      }
      if (it->second.keyItem) keyRecords_.erase(ItemKey(it->second.keyItem->getId()));
      written_.erase(it);
    };
    for (const QRNString& label : rewrite.dropped) drop(label);
    for (const auto& [label, item] : rewrite.added) drop(label);
    if (many) {
      byLink_.clear();
      itemOfHandle_.clear();
      placeholderUses_.clear();
    }
    // Only the placeholders of pairs still stored are kept.
    for (auto& [key, certificate] : rewrite.placeholders) placeholders_.emplace(key, certificate);
    for (auto& [label, item] : rewrite.added) {
      if (item.keyItem) keyRecords_[ItemKey(item.keyItem->getId())] = item.keyRecord;
      const auto at = written_.emplace(label, std::move(item)).first;
      if (!many) link(at);
    }
    if (many) {
      for (auto at = written_.begin(); at != written_.end(); ++at) link(at);
      for (const PlaceholderKey& key : freed) {
        if (placeholderUses_.count(key) == 0) placeholders_.erase(key);
      }
    }
    writtenSerial_ = written.itemsSerial();
    writtenInOrder_ = true;
    regroup_.clear();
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
  template <class Item>
  using ById = std::unordered_map<ItemMapping::ItemKey, const Item*, ItemMapping::ItemKeyHash>;
  ById<QRNKeyCertItem> keys;
  ById<QRNCertItem> certs;
  ById<QRNKeyCertReqItem> requests;
  ById<QRNSecretKeyItem> secrets;
  ById<QRNDataItem> data;

  explicit ItemIndex(const QRNDataStore& store) {
    auto index = [](const auto& items, auto& into) {
      into.reserve(items.size());
      for (const auto& item : items) into.emplace(ItemMapping::ItemKey(item.getId()), &item);
    };
    index(store.getKeyItems(), keys);
    index(store.getCertItems(), certs);
    index(store.getCertReqItems(), requests);
    index(store.getSecretKeyItems(), secrets);
    index(store.getDataItems(), data);
  }
  bool has(const ItemMapping::ItemKey& id) const {
    return keys.count(id) != 0 || certs.count(id) != 0 || requests.count(id) != 0 ||
           secrets.count(id) != 0 || data.count(id) != 0;
  }
  template <class Item>
  static const Item* find(const ById<Item>& items, const Item& item) {
    const auto it = items.find(ItemMapping::ItemKey(item.getId()));
    return it != items.end() ? it->second : nullptr;
  }
};

// True when `shown`, an item of a file's public section, is `item` of its
// body without the key, and its objects are those the item gives apart
// from the private key: the same label, trust flag and certificate, and
// no stored attributes in either.
bool isShownPartOf(const QRNKeyCertItem& shown, const QRNKeyCertItem& item) {
  return shown.getKey().isEmpty() && !item.getKey().isEmpty() && shown.getId() == item.getId() &&
         shown.getLabel() == item.getLabel() && shown.isTrusted() == item.isTrusted() &&
         shown.getCertificate() == item.getCertificate() && shown.getAttributes().isEmpty() &&
         item.getAttributes().isEmpty();
}

}  // namespace

void ItemMapping::refresh(Storage& objects, const QRNDataStore& before, const QRNDataStore& after,
                          bool readOnly, const std::set<ItemObject>& changed,
                          const std::set<ItemObject>& destroyed) {
  const ItemIndex old(before);
  const ItemIndex now(after);
  const bool modifiable = !readOnly;
  // What was changed here since the content was read or written; what
  // this refresh reads in is what the new content gives (recorded below).
  const std::set<CK_OBJECT_HANDLE> changedHere = objects.touched();
  const bool orderChanged = objects.allTouched();

  ObjectsByItem ours;
  ours.reserve(after.getKeyItems().size() + after.getCertItems().size());
  for (const auto& [handle, object] : objects.objects()) {
    if (!object->getItemId().isEmpty()) {
      ours[ItemKey(object->getItemId())].add(object->getClass(), handle);
    }
  }

  // Everything is read before anything changes, so that an item that
  // cannot be read leaves the store as it was.
  struct Incoming {
    QRNBuffer id;
    std::vector<std::unique_ptr<Object>> objects;
    // Only the private key is new: the objects shown stay.
    bool keepsShown = false;
  };
  // The items whose objects are all made by this refresh, or shown from a
  // section that holds the same item without its key.
  std::unordered_set<ItemKey, ItemKeyHash> made;
  std::vector<Incoming> incoming;
  auto readIfNew = [&](const auto& items, const auto& oldItems) {
    for (const auto& item : items) {
      const auto* was = ItemIndex::find(oldItems, item);
      if (was != nullptr && *was == item) continue;
      incoming.push_back({item.getId(), objectsOf(item, modifiable)});
    }
  };
  // A key item whose certificate and public key are shown (the public
  // section before the login) gains its private key only.
  for (const QRNKeyCertItem& item : after.getKeyItems()) {
    const QRNKeyCertItem* was = ItemIndex::find(old.keys, item);
    if (was != nullptr && *was == item) continue;
    if (was != nullptr && isShownPartOf(*was, item)) {
      const auto held = ours.find(ItemKey(item.getId()));
      const Object* shown =
          held != ours.end() ? objects.find(held->second.of(CKO_PUBLIC_KEY)) : nullptr;
      if (shown != nullptr && !held->second.extra) {
        const auto& publicKey = static_cast<const PublicKeyObject&>(*shown);
        std::vector<std::unique_ptr<Object>> key;
        key.push_back(
            privateKeyOf(item,
                         storedKeyValues(labelBytes(item.getLabel()), publicKey.getSubject(),
                                         publicKey.getId(), modifiable),
                         StoredAttributes()));
        incoming.push_back({item.getId(), std::move(key), true});
        made.insert(ItemKey(item.getId()));
        continue;
      }
    }
    incoming.push_back({item.getId(), objectsOf(item, modifiable)});
  }
  readIfNew(after.getCertItems(), old.certs);
  readIfNew(after.getCertReqItems(), old.requests);
  if (storedObjects_) {
    // One that cannot be read yields nothing here and is kept by saves.
    auto readObjectsIfNew = [&](const auto& items, const auto& oldItems) {
      for (const auto& item : items) {
        const auto* was = ItemIndex::find(oldItems, item);
        if (was != nullptr && *was == item) continue;
        incoming.push_back({item.getId(), objectsOrNone(item, modifiable)});
      }
    };
    readObjectsIfNew(after.getSecretKeyItems(), old.secrets);
    readObjectsIfNew(after.getDataItems(), old.data);
    std::erase_if(unreadable_, [&](const QRNBuffer& id) { return !now.has(ItemKey(id)); });
  }

  auto drop = [&](ItemObjects& held, size_t i) {
    if (held.handles[i] == 0) return;
    objects.erase(held.handles[i]);
    held.handles[i] = 0;
  };

  // Items gone from the file take their objects along.
  auto dropGone = [&](const auto& oldItems) {
    for (const auto& [id, item] : oldItems) {
      if (now.has(id)) continue;
      const auto held = ours.find(id);
      if (held == ours.end()) continue;
      for (size_t i = 0; i < std::size(ItemObjects::kClasses); ++i) drop(held->second, i);
    }
  };
  dropGone(old.keys);
  dropGone(old.certs);
  dropGone(old.requests);
  dropGone(old.secrets);
  dropGone(old.data);

  for (Incoming& in : incoming) {
    ItemObjects& held = ours[ItemKey(in.id)];
    bool present[std::size(ItemObjects::kClasses)] = {};
    // The certificate and public key shown stay (kClasses begins with them).
    if (in.keepsShown) present[0] = present[1] = true;
    for (auto& object : in.objects) {
      const ItemObject key{in.id, object->getClass()};
      CK_OBJECT_HANDLE* slot = held.slot(key.second);
      if (slot == nullptr) continue;
      present[static_cast<size_t>(slot - held.handles)] = true;
      if (*slot != 0) {
        if (changed.count(key) != 0) continue;  // the change made here wins at its save
        object->setHandle(*slot);
        objects.put(std::move(object));
      } else if (destroyed.count(key) == 0) {
        *slot = object->getHandle();
        objects.put(std::move(object));
      }
    }
    for (size_t i = 0; i < std::size(ItemObjects::kClasses); ++i) {
      if (!present[i]) drop(held, i);
    }
  }

  // Where handles were renewed, the next save regroups every object anyway.
  if (orderChanged) return;
  std::vector<ReadItem> read;
  if (buildOnRead_) {
    read.reserve(after.getKeyItems().size() + after.getCertItems().size());
    auto readAll = [&](const auto& items, bool keyItems) {
      for (size_t i = 0; i < items.size(); ++i) {
        // Also an item without objects here (destroyed here): not recorded,
        // so that the save does not keep it.
        const ItemKey id(items[i].getId());
        const auto held = ours.find(id);
        read.push_back(
            {keyItems, i, held != ours.end() ? held->second : ItemObjects(), made.count(id) != 0});
      }
    };
    readAll(after.getKeyItems(), true);
    readAll(after.getCertItems(), false);
  }
  noteRead(after, std::move(read), objects, changedHere);
}

void ItemMapping::noteRead(const QRNDataStore& content, std::vector<ReadItem> items, Storage& from,
                           std::set<CK_OBJECT_HANDLE> touched) {
  if (!buildOnRead_) return;
  forgetWritten();
  // A content that is never written has nothing to build on; its objects
  // stand in the order it gave them all the same.
  if (!content.isReadOnly()) read_ = Read{content.itemsSerial(), std::move(items)};
  from.restartTouched(std::move(touched));
}

void ItemMapping::recordRead(const QRNDataStore& current, const Storage& from) {
  if (!read_) return;
  const Read read = std::move(*read_);
  read_.reset();
  // Objects whose order changed since (handles renewed) are regrouped all.
  if (read.serial != current.itemsSerial() || from.allTouched()) return;
  Recording recording;
  // Every item of the content is read, recorded or not: only then are the
  // kept items those of the content that nobody changed.
  recording.inOrder =
      read.items.size() == current.getKeyItems().size() + current.getCertItems().size();
  recording.byId.reserve(read.items.size());
  byLink_.reserve(3 * read.items.size());
  itemOfHandle_.reserve(3 * read.items.size());
  for (const ReadItem& r : read.items) {
    Written written;
    if (r.keyItem) {
      written.item(current.getKeyItems()[r.index]);
    } else {
      written.item(current.getCertItems()[r.index]);
    }
    record(std::move(written), from.find(r.objects.of(CKO_CERTIFICATE)),
           from.find(r.objects.of(CKO_PUBLIC_KEY)), from.find(r.objects.of(CKO_PRIVATE_KEY)),
           r.objects.extra, r.made, recording);
  }
  writtenSerial_ = read.serial;
  writtenInOrder_ = recording.inOrder;
  regroup_ = std::move(recording.touched);
}

void ItemMapping::record(Written written, const Object* certificate, const Object* publicKey,
                         const Object* privateKey, bool extra, bool made, Recording& recording) {
  const bool back = writesBack(written.item(), certificate, publicKey, privateKey, made, written);
  const QRNString*& last = written.keyItem ? recording.lastKey : recording.lastCert;
  if (last != nullptr && !(*last < written.item().getLabel())) recording.inOrder = false;
  last = &written.item().getLabel();
  // An item without objects any more is not written again.
  if (written.members.empty()) {
    recording.inOrder = false;
    return;
  }
  auto touch = [&](const Written& item) {
    recording.touched.insert(item.members.begin(), item.members.end());
  };
  const QRNString label = written.item().getLabel();
  const auto [at, fresh] = written_.emplace(label, std::move(written));
  if (!fresh) {
    recording.inOrder = false;
    // Two items under one label: a save gives one of them another. The
    // one recorded stands for both (its label links the other's objects).
    for (const Object* member : {certificate, publicKey, privateKey}) {
      if (member != nullptr) recording.touched.insert(member->getHandle());
    }
    touch(at->second);
    return;
  }
  link(at);
  if (!back || extra) touch(at->second);
  for (const Object* member : {certificate, publicKey, privateKey}) {
    if (member == nullptr) continue;
    const auto [first, added] = recording.byId.emplace(linkOf('I', idOf(*member).asText()), at);
    if (!added && first->second != at) {
      touch(first->second->second);
      touch(at->second);
    }
  }
}

bool ItemMapping::writesBack(const QRNStoreItem& item, const Object* certificate,
                             const Object* publicKey, const Object* privateKey, bool made,
                             Written& written) const {
  const Object* members[] = {certificate, publicKey, privateKey};
  const Object* first = nullptr;
  // One group under the item's label: every object carries that label and
  // one pair key, so none is left over or placed elsewhere. Objects loading
  // made of the item without stored attributes all carry its label, item
  // identifier and pair key.
  const bool asLoaded = made && (!storedAttributes_ || item.getAttributes().isEmpty());
  bool oneGroup = !item.getLabel().empty();
  for (const Object* member : members) {
    if (member == nullptr) continue;
    written.members.push_back(member->getHandle());
    if (first == nullptr) first = member;
    oneGroup = oneGroup &&
               (asLoaded || (member->getLabel().asText() == item.getLabel() &&
                             member->getItemId() == item.getId() && idOf(*member) == idOf(*first) &&
                             subjectOf(*member) == subjectOf(*first)));
  }
  // What a save records of the item it builds of them (its members then
  // share their links).
  written.links.push_back(linkOf('L', item.getLabel()));
  written.links.push_back(linkOf('T', item.getId().asText()));
  if (oneGroup && first != nullptr) {
    written.links.push_back(linkOf('I', idOf(*first).asText()));
  } else {
    for (const Object* member : members) {
      if (member != nullptr) addLinks(*member, written.links);
    }
  }
  if (!oneGroup || first == nullptr) return false;
  // The objects loading gives such an item: a private key for a key item,
  // the certificate unless it is a placeholder, the public key unless a
  // certificate item's certificate stands for it. (An untouched private
  // key still holds the record made of the item's key.)
  const bool keyItem = written.keyItem.has_value();
  if (keyItem != (privateKey != nullptr)) return false;
  if (publicKey == nullptr ? keyItem || certificate == nullptr
                           : !keyItem && certificate != nullptr) {
    return false;
  }
  const QRNBuffer& value =
      keyItem ? written.keyItem->getCertificate() : written.certItem->getCertificate();
  if (certificate != nullptr) {
    if (!made && static_cast<const CertObject*>(certificate)->getValue() != value) return false;
  } else {
    // The placeholder a save writes for the public key: the one it came in.
    const auto& key = static_cast<const PublicKeyObject&>(*publicKey);
    PlaceholderKey placeholder{key.getSubject(), key.getSubjectPublicKeyInfo(), keyItem};
    const auto it = placeholders_.find(placeholder);
    if (it == placeholders_.end() || it->second != value) return false;
    written.placeholder = std::move(placeholder);
  }
  // Where attributes are stored, a save writes what the objects hold beyond
  // what loading gives. Objects loaded from an empty field hold nothing
  // beyond it (or are touched, and regrouped anyway), so an empty field is
  // written empty again; any other is compared.
  return !storedAttributes_ || item.getAttributes().isEmpty() ||
         storedAttributesOf(certificate, publicKey, privateKey, item.getLabel(), value) ==
             item.getAttributes();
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
  for (CK_OBJECT_HANDLE handle : from.ownItemObjects()) {
    const Object* object = from.find(handle);
    const auto it = position.find(object->getItemId());
    order.emplace_back(it != position.end() ? it->second : position.size(), object);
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
