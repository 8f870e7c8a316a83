#include "pkcs11driverstorage.h"

#include <tuple>

#include "pkcs11driverexception.h"
#include "pkcs11driverkeyobjects.h"
#include "qrnasnbuilder.h"
#include "qrndatastore.h"
#include "qrnkryutility.h"
#include "qrntrace.h"
#include "qrnx509.h"
#include "qrnerrors.h"
#include "qrnexception.h"

Storage::Storage() {
  traceObjectEntry("Storage constructor");
  traceObjectExit("Storage constructor");
}

void Storage::addObject(const Object& object) {
  if (objects_.count(object.getHandle()) != 0) {
    QRN_THROW(QRNException, qrnerr::kFailed, "");
  }
  objects_.emplace(object.getHandle(), object.clone());
}

std::unique_ptr<Object> Storage::getObject(CK_OBJECT_HANDLE handle) const {
  const auto it = objects_.find(handle);
  if (it == objects_.end()) return nullptr;
  return it->second->clone();
}

void Storage::updateObject(const Object& object) {
  const auto it = objects_.find(object.getHandle());
  if (it == objects_.end()) P11_THROW(CKR_OBJECT_HANDLE_INVALID);
  it->second = object.clone();
}

void Storage::destroyObject(CK_OBJECT_HANDLE handle) {
  if (objects_.erase(handle) == 0) P11_THROW(CKR_OBJECT_HANDLE_INVALID);
}

void Storage::destroyAll() { objects_.clear(); }

std::vector<CK_OBJECT_HANDLE> Storage::findObjects(const AttributeMap& attributes) const {
  std::vector<CK_OBJECT_HANDLE> handles;
  handles.reserve(attributes.empty() ? objects_.size() : 0);
  for (const auto& [handle, object] : objects_) {
    // Matching looks at the stored object itself: no copy per candidate.
    if (attributes.empty() || object->matches(attributes)) handles.push_back(handle);
  }
  return handles;
}

void Storage::renewPrivateHandles() {
  std::vector<CK_OBJECT_HANDLE> privateHandles;
  for (const auto& [handle, object] : objects_) {
    if (object->isPrivate()) privateHandles.push_back(handle);
  }
  for (CK_OBJECT_HANDLE handle : privateHandles) {
    auto node = objects_.extract(handle);
    try {
      node.mapped()->renewHandle();
    } catch (...) {
      // Handles used up: the object keeps its old one rather than be lost.
      objects_.insert(std::move(node));
      throw;
    }
    node.key() = node.mapped()->getHandle();
    objects_.insert(std::move(node));
  }
}

Storage& sessionObjectStore() {
  static Storage store;
  return store;
}

// ---- the key database -------------------------------------------------------

namespace {

QRNTrace* trace() { return &QRNTrace::defaultTrace(); }

QRNBuffer labelBytes(const QRNString& label) { return QRNBuffer(std::string_view(label)); }

}  // namespace

Storage::Storage(const QRNDataStore& dataStore, bool readOnly) {
  traceObjectEntry("Storage constructor (ds, ro)");
  const bool modifiable = !readOnly;
  auto add = [&](const Object& object) { objects_.emplace(object.getHandle(), object.clone()); };
  auto addKeyPair = [&](const QRNBuffer& spki, const QRNBuffer& privateKeyInfo,
                        const QRNBuffer& label, const QRNBuffer& subject, const QRNBuffer& id) {
    add(PublicKeyObject(spki, true, label, subject, id, true, false, modifiable, kNoDate, kNoDate,
                        false, true, true, false, false));
    add(PrivateKeyObject(privateKeyInfo, true, label, subject, id, true, modifiable, kNoDate,
                         kNoDate, false, true, true, true, false, false, false, true, true));
  };

  for (const QRNKeyCertItem& item : dataStore.getKeyItems()) {
    const QRNASNx509Certificate certificate = QRNASNx509Certificate::decode(item.getCertificate());
    const QRNBuffer spki = certificate.getSubjectPublicKeyInfoDER();
    const QRNBuffer id = computeKeyId(spki);
    const QRNBuffer label = labelBytes(item.getLabel());
    if (certificate.isPlaceholder()) {
      placeholders_[{certificate.getSubjectDER(), spki, true}] = item.getCertificate();
    } else {
      add(CertObject(item.getCertificate(), id, label, true, false, modifiable, item.isTrusted()));
    }
    addKeyPair(spki, item.getKey(), label, certificate.getSubjectDER(), id);
  }
  for (const QRNCertItem& item : dataStore.getCertItems()) {
    const QRNASNx509Certificate certificate = QRNASNx509Certificate::decode(item.getCertificate());
    const QRNBuffer spki = certificate.getSubjectPublicKeyInfoDER();
    const QRNBuffer id = computeKeyId(spki);
    const QRNBuffer label = labelBytes(item.getLabel());
    if (certificate.isPlaceholder()) {
      // A public key that was stored without its private key.
      placeholders_[{certificate.getSubjectDER(), spki, false}] = item.getCertificate();
      add(PublicKeyObject(spki, true, label, certificate.getSubjectDER(), id, true, false,
                          modifiable, kNoDate, kNoDate, false, true, true, false, false));
      continue;
    }
    add(CertObject(item.getCertificate(), id, label, true, false, modifiable, item.isTrusted()));
  }
  try {
    for (const QRNKeyCertReqItem& item : dataStore.getCertReqItems()) {
      const QRNCertificationRequestInfo request =
          QRNCertificationRequestInfo::decode(item.getCertificationRequestInfo());
      addKeyPair(request.subjectPublicKeyInfo, item.getPrivateKey(), labelBytes(item.getLabel()),
                 request.subject, computeKeyId(request.subjectPublicKeyInfo));
    }
  } catch (const QRNException& e) {
    e.trace(kDriverTraceComponent, trace());
  }
  traceObjectExit("Storage constructor (ds, ro)");
}

namespace {

// The objects written as one item: at most one per class.
struct Group {
  QRNBuffer id;
  QRNBuffer subject;
  const CertObject* certificate = nullptr;
  const PublicKeyObject* publicKey = nullptr;
  const PrivateKeyObject* privateKey = nullptr;

  bool samePair(const QRNBuffer& otherId, const QRNBuffer& otherSubject) const {
    return id == otherId && subject == otherSubject;
  }
  bool holds(CK_OBJECT_CLASS objectClass) const {
    switch (objectClass) {
      case CKO_CERTIFICATE: return certificate != nullptr;
      case CKO_PUBLIC_KEY: return publicKey != nullptr;
      default: return privateKey != nullptr;
    }
  }
  // Replaces an object of the same class (the later, higher handle wins).
  void put(const Object& object) {
    switch (object.getClass()) {
      case CKO_CERTIFICATE: certificate = static_cast<const CertObject*>(&object); break;
      case CKO_PUBLIC_KEY: publicKey = static_cast<const PublicKeyObject*>(&object); break;
      default: privateKey = static_cast<const PrivateKeyObject*>(&object); break;
    }
  }
};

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

QRNString randomLabel() {
  const QRNBuffer random = QRNKRYUtility::generateRandomData(8, nullptr, nullptr);
  static const char kHex[] = "0123456789abcdef";
  QRNString label = "qrn-";
  for (uint8_t b : random.get()) {
    label += kHex[b >> 4];
    label += kHex[b & 0xF];
  }
  return label;
}

struct Member {
  Object* object;
  QRNBuffer id;
  QRNBuffer subject;
};

}  // namespace

void Storage::writeTo(QRNDataStore& dataStore) {
  std::map<QRNString, Group> groups;
  auto freshLabel = [&] {
    QRNString label = randomLabel();
    while (groups.count(label) != 0) label = randomLabel();
    return label;
  };
  // A label given to an object written under a label other than its own.
  auto relabel = [&](Object& object, const QRNString& label) {
    if (object.isModifiable()) object.setLabel(labelBytes(label));
  };
  auto newGroup = [&](const QRNString& label, const Member& member) {
    Group& group = groups[label];
    group.id = member.id;
    group.subject = member.subject;
    group.put(*member.object);
  };

  // Objects without a label, or whose label another pair (or another object
  // of the same class of this pair) already holds, in handle order.
  std::vector<Member> pending;
  for (auto& [handle, object] : objects_) {
    const CK_OBJECT_CLASS objectClass = object->getClass();
    if (objectClass != CKO_CERTIFICATE && objectClass != CKO_PUBLIC_KEY &&
        objectClass != CKO_PRIVATE_KEY) {
      continue;  // secret keys and data objects live in memory only
    }
    Member member{object.get(), {}, {}};
    try {
      pairKeyOf(*object, member.id, member.subject);
    } catch (const QRNException& e) {
      e.trace(kDriverTraceComponent, trace());
      continue;
    }
    if (object->getLabel().isEmpty()) {
      pending.push_back(std::move(member));
      continue;
    }
    const QRNString label(object->getLabel().asText());
    const auto it = groups.find(label);
    if (it == groups.end()) {
      newGroup(label, member);
    } else if (it->second.samePair(member.id, member.subject) && !it->second.holds(objectClass)) {
      it->second.put(*object);
    } else {
      pending.push_back(std::move(member));
    }
  }

  // Each of them joins the first group of its pair that has room for it, or
  // starts a group under a fresh label, so that no object is dropped and the
  // objects of one pair stay together.
  for (const Member& member : pending) {
    bool placed = false;
    for (auto& [label, group] : groups) {
      if (group.samePair(member.id, member.subject) && !group.holds(member.object->getClass())) {
        group.put(*member.object);
        relabel(*member.object, label);
        placed = true;
        break;
      }
    }
    if (placed) continue;
    const QRNString label = freshLabel();
    newGroup(label, member);
    relabel(*member.object, label);
  }

  std::map<PlaceholderKey, QRNBuffer> used;
  for (auto& [label, group] : groups) {
    try {
      QRNBuffer certificate;
      if (group.certificate != nullptr) {
        certificate = group.certificate->getValue();
      } else if (group.publicKey != nullptr) {
        certificate = placeholderFor(*group.publicKey, group.privateKey, used);
      } else {
        // A private key alone is kept under a placeholder of its own public
        // half rather than dropped.
        certificate = QRNASNBuilder::buildPlaceholderCertificate(
            group.privateKey->getSubject(), QRNBuffer(), group.privateKey->getPrivateKeyInfo());
      }
      // A public key alone goes into a certificate item under its
      // placeholder, which the loader turns back into the public key.
      if (group.privateKey != nullptr) {
        dataStore.addKeyItem(
            QRNKeyCertItem(group.privateKey->getPrivateKeyInfo(), std::move(certificate), label));
      } else {
        dataStore.addCertItem(QRNCertItem(std::move(certificate), label));
      }
    } catch (const QRNException& e) {
      e.trace(kDriverTraceComponent, trace());
    }
  }
  // Only the placeholders of pairs still stored are kept.
  placeholders_ = std::move(used);
}

QRNBuffer Storage::placeholderFor(const PublicKeyObject& publicKey,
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
