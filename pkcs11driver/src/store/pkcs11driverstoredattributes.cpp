#include "store/pkcs11driverstoredattributes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "base/qrntrace.h"
#include "common/pkcs11driverexception.h"
#include "keydb/qrndatastore.h"

namespace PKCS11Driver {

namespace {

// One kept attribute: its type and the member of the values it is kept in
// (exactly one of flag, bytes, date, number). An empty value of an
// `emptyIsNone` row was never given: it is not kept, and loading gives the
// item's value. A number is kept in 4 bytes, most significant first.
template <class Values>
struct Row {
  CK_ATTRIBUTE_TYPE type;
  bool Values::*flag = nullptr;
  QRNBuffer Values::*bytes = nullptr;
  DateValue Values::*date = nullptr;
  CK_ULONG Values::*number = nullptr;
  bool emptyIsNone = false;
};

// Only certificates and domains keep numbers; for the other values the number branches
// are left out at compile time (GCC otherwise warns of reads past the flag
// structures through the null member pointer it cannot rule out).
template <class Values>
constexpr bool kHasNumbers =
    std::is_same_v<Values, CertValues> || std::is_same_v<Values, DomainValues>;

const Row<CertValues> kCertRows[] = {
    {.type = CKA_LABEL, .bytes = &CertValues::label},
    {.type = CKA_ID, .bytes = &CertValues::id, .emptyIsNone = true},
    {.type = CKA_PRIVATE, .flag = &CertValues::isPrivate},
    {.type = CKA_MODIFIABLE, .flag = &CertValues::modifiable},
    {.type = CKA_START_DATE, .bytes = &CertValues::startDate},
    {.type = CKA_END_DATE, .bytes = &CertValues::endDate},
    {.type = CKA_CERTIFICATE_CATEGORY, .number = &CertValues::category},
    {.type = CKA_HASH_OF_SUBJECT_PUBLIC_KEY, .bytes = &CertValues::hashOfSubjectPublicKey},
    {.type = CKA_HASH_OF_ISSUER_PUBLIC_KEY, .bytes = &CertValues::hashOfIssuerPublicKey},
};

const Row<KeyValues> kKeyRows[] = {
    {.type = CKA_LABEL, .bytes = &KeyValues::label},
    {.type = CKA_ID, .bytes = &KeyValues::id, .emptyIsNone = true},
    {.type = CKA_SUBJECT, .bytes = &KeyValues::subject, .emptyIsNone = true},
    {.type = CKA_START_DATE, .date = &KeyValues::startDate},
    {.type = CKA_END_DATE, .date = &KeyValues::endDate},
    {.type = CKA_DERIVE, .flag = &KeyValues::derive},
    {.type = CKA_LOCAL, .flag = &KeyValues::local},
    {.type = CKA_MODIFIABLE, .flag = &KeyValues::modifiable},
    {.type = CKA_ALLOWED_MECHANISMS, .bytes = &KeyValues::allowedMechanisms, .emptyIsNone = true},
};

// A private key is private whatever it is given.
const Row<KeyValues> kPublicKeyValueRows[] = {
    {.type = CKA_PRIVATE, .flag = &KeyValues::isPrivate},
};

const Row<PublicKeyFlags> kPublicFlagRows[] = {
    {.type = CKA_ENCRYPT, .flag = &PublicKeyFlags::encrypt},
    {.type = CKA_VERIFY, .flag = &PublicKeyFlags::verify},
    {.type = CKA_VERIFY_RECOVER, .flag = &PublicKeyFlags::verifyRecover},
    {.type = CKA_WRAP, .flag = &PublicKeyFlags::wrap},
    {.type = CKA_TRUSTED, .flag = &PublicKeyFlags::trusted},
};

const Row<PrivateKeyFlags> kPrivateFlagRows[] = {
    {.type = CKA_SENSITIVE, .flag = &PrivateKeyFlags::sensitive},
    {.type = CKA_DECRYPT, .flag = &PrivateKeyFlags::decrypt},
    {.type = CKA_SIGN, .flag = &PrivateKeyFlags::sign},
    {.type = CKA_SIGN_RECOVER, .flag = &PrivateKeyFlags::signRecover},
    {.type = CKA_UNWRAP, .flag = &PrivateKeyFlags::unwrap},
    {.type = CKA_EXTRACTABLE, .flag = &PrivateKeyFlags::extractable},
    {.type = CKA_ALWAYS_SENSITIVE, .flag = &PrivateKeyFlags::alwaysSensitive},
    {.type = CKA_NEVER_EXTRACTABLE, .flag = &PrivateKeyFlags::neverExtractable},
    {.type = CKA_ALWAYS_AUTHENTICATE, .flag = &PrivateKeyFlags::alwaysAuthenticate},
    {.type = CKA_WRAP_WITH_TRUSTED, .flag = &PrivateKeyFlags::wrapWithTrusted},
};

const Row<SecretKeyFlags> kSecretFlagRows[] = {
    {.type = CKA_ENCRYPT, .flag = &SecretKeyFlags::encrypt},
    {.type = CKA_DECRYPT, .flag = &SecretKeyFlags::decrypt},
    {.type = CKA_SIGN, .flag = &SecretKeyFlags::sign},
    {.type = CKA_VERIFY, .flag = &SecretKeyFlags::verify},
    {.type = CKA_WRAP, .flag = &SecretKeyFlags::wrap},
    {.type = CKA_UNWRAP, .flag = &SecretKeyFlags::unwrap},
    {.type = CKA_SENSITIVE, .flag = &SecretKeyFlags::sensitive},
    {.type = CKA_EXTRACTABLE, .flag = &SecretKeyFlags::extractable},
    {.type = CKA_ALWAYS_SENSITIVE, .flag = &SecretKeyFlags::alwaysSensitive},
    {.type = CKA_NEVER_EXTRACTABLE, .flag = &SecretKeyFlags::neverExtractable},
    {.type = CKA_WRAP_WITH_TRUSTED, .flag = &SecretKeyFlags::wrapWithTrusted},
    {.type = CKA_TRUSTED, .flag = &SecretKeyFlags::trusted},
};

// The item itself gives a data object's label, CKA_PRIVATE and bytes.
const Row<DataValues> kDataRows[] = {
    {.type = CKA_MODIFIABLE, .flag = &DataValues::modifiable},
};

// A domain's data item gives label, CKA_PRIVATE and the numbers; its key
// type, kept always, is what makes it a domain.
const Row<DomainValues> kDomainRows[] = {
    {.type = CKA_KEY_TYPE, .number = &DomainValues::keyType},
    {.type = CKA_LOCAL, .flag = &DomainValues::local},
    {.type = CKA_MODIFIABLE, .flag = &DomainValues::modifiable},
};

template <class Values>
const Row<Values>* findRow(std::span<const Row<Values>> rows, CK_ATTRIBUTE_TYPE type) {
  const auto it =
      std::find_if(rows.begin(), rows.end(), [&](const Row<Values>& r) { return r.type == type; });
  return it == rows.end() ? nullptr : &*it;
}

bool isDate(const QRNBuffer& value) {
  return value.getLength() == sizeof(DateValue) &&
         std::all_of(value.getValue(), value.getValue() + value.getLength(),
                     [](uint8_t c) { return c >= '0' && c <= '9'; });
}

template <class Values>
bool fits(const Row<Values>& row, const QRNBuffer& value) {
  if (row.flag != nullptr) return value.getLength() == 1 && value.getValue()[0] <= 1;
  if (row.date != nullptr) return isDate(value);
  if (row.number != nullptr) return value.getLength() == 4;
  // Four bytes per mechanism.
  if (row.type == CKA_ALLOWED_MECHANISMS && value.getLength() % 4 != 0) return false;
  return !(row.emptyIsNone && value.isEmpty());
}

template <class Values>
void put(const Row<Values>& row, const QRNBuffer& value, Values& values) {
  if (row.flag != nullptr) {
    const bool flag = value.getValue()[0] != 0;
    // Stored values never make an object modifiable that loading did not.
    if (row.type == CKA_MODIFIABLE) {
      values.*row.flag = values.*row.flag && flag;
    } else {
      values.*row.flag = flag;
    }
  } else if (row.date != nullptr) {
    std::memcpy((values.*row.date).data(), value.getValue(), sizeof(DateValue));
  } else if (kHasNumbers<Values> && row.number != nullptr) {
    const uint8_t* p = value.getValue();
    values.*row.number = CK_ULONG{p[0]} << 24 | CK_ULONG{p[1]} << 16 | CK_ULONG{p[2]} << 8 | p[3];
  } else {
    values.*row.bytes = value;
  }
}

template <class Values>
void collect(std::span<const Row<Values>> rows, uint8_t objectClass, const Values& values,
             const Values& loaded, std::vector<QRNItemAttribute>& out) {
  for (const Row<Values>& row : rows) {
    if (row.flag != nullptr) {
      if (values.*row.flag == loaded.*row.flag) continue;
      const uint8_t byte = values.*row.flag ? 1 : 0;
      out.push_back({objectClass, static_cast<uint32_t>(row.type), QRNBuffer(&byte, 1)});
    } else if (row.date != nullptr) {
      if (values.*row.date == loaded.*row.date) continue;
      out.push_back({objectClass, static_cast<uint32_t>(row.type),
                     QRNBuffer((values.*row.date).data(), sizeof(DateValue))});
    } else if (kHasNumbers<Values> && row.number != nullptr) {
      if (values.*row.number == loaded.*row.number) continue;
      const CK_ULONG n = values.*row.number;
      const uint8_t bytes[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      out.push_back({objectClass, static_cast<uint32_t>(row.type), QRNBuffer(bytes, 4)});
    } else {
      if (values.*row.bytes == loaded.*row.bytes) continue;
      if (row.emptyIsNone && (values.*row.bytes).isEmpty()) continue;
      out.push_back({objectClass, static_cast<uint32_t>(row.type), values.*row.bytes});
    }
  }
}

// Applies the entries of one class through the row tables of its values.
template <class Values>
bool applyEntry(std::span<const Row<Values>> rows, const QRNItemAttribute& entry, Values& values) {
  const Row<Values>* row = findRow(rows, entry.type);
  if (row == nullptr) return false;
  put(*row, entry.value, values);
  return true;
}

void traceLeftOut(const QRNBuffer& itemId, const QRNString& what) {
  QRNTrace& t = QRNTrace::defaultTrace();
  if (!t.isEnabled(QRNTrace::kLevelError)) return;
  t.write("pkcs11driverstoredattributes", __LINE__, kDriverTraceComponent, QRNTrace::kLevelError,
          "item " + qrnHex(itemId.get()) + ": stored attribute left out: " + what);
}

// Whether an entry names a kept attribute of its class with a value of the
// right form.
bool usable(const QRNItemAttribute& entry) {
  auto check = [&](auto rows) {
    const auto* row = findRow(rows, entry.type);
    return row != nullptr && fits(*row, entry.value);
  };
  switch (entry.objectClass) {
    case QRNItemAttributes::kCertificate:
      return check(std::span<const Row<CertValues>>(kCertRows));
    case QRNItemAttributes::kPublicKey:
      return check(std::span<const Row<KeyValues>>(kKeyRows)) ||
             check(std::span<const Row<KeyValues>>(kPublicKeyValueRows)) ||
             check(std::span<const Row<PublicKeyFlags>>(kPublicFlagRows));
    case QRNItemAttributes::kPrivateKey:
      return check(std::span<const Row<KeyValues>>(kKeyRows)) ||
             check(std::span<const Row<PrivateKeyFlags>>(kPrivateFlagRows));
    case QRNItemAttributes::kSecretKey:
      return check(std::span<const Row<KeyValues>>(kKeyRows)) ||
             check(std::span<const Row<KeyValues>>(kPublicKeyValueRows)) ||
             check(std::span<const Row<SecretKeyFlags>>(kSecretFlagRows));
    case QRNItemAttributes::kData:
      return check(std::span<const Row<DataValues>>(kDataRows));
    case QRNItemAttributes::kDomainParameters:
      return check(std::span<const Row<DomainValues>>(kDomainRows));
    default:
      return false;
  }
}

}  // namespace

StoredAttributes::StoredAttributes(const QRNStoreItem& item) {
  if (item.getAttributes().isEmpty()) return;
  QRNItemAttributes::Decoded decoded = QRNItemAttributes::decode(item.getAttributes().get());
  if (decoded.truncated) traceLeftOut(item.getId(), "the field ends inside an entry");
  for (QRNItemAttribute& entry : decoded.entries) {
    if (usable(entry)) {
      entries_.push_back(std::move(entry));
    } else {
      char what[80];
      std::snprintf(what, sizeof what, "class %u type 0x%08x length %zu",
                    unsigned{entry.objectClass}, static_cast<unsigned>(entry.type),
                    entry.value.getLength());
      traceLeftOut(item.getId(), what);
    }
  }
}

void StoredAttributes::applyTo(CertValues& values) const {
  for (const QRNItemAttribute& entry : entries_) {
    if (entry.objectClass == QRNItemAttributes::kCertificate) {
      applyEntry(std::span<const Row<CertValues>>(kCertRows), entry, values);
    }
  }
}

void StoredAttributes::applyTo(KeyValues& values, PublicKeyFlags& flags) const {
  for (const QRNItemAttribute& entry : entries_) {
    if (entry.objectClass != QRNItemAttributes::kPublicKey) continue;
    if (!applyEntry(std::span<const Row<KeyValues>>(kKeyRows), entry, values) &&
        !applyEntry(std::span<const Row<KeyValues>>(kPublicKeyValueRows), entry, values)) {
      applyEntry(std::span<const Row<PublicKeyFlags>>(kPublicFlagRows), entry, flags);
    }
  }
}

void StoredAttributes::applyTo(KeyValues& values, PrivateKeyFlags& flags) const {
  for (const QRNItemAttribute& entry : entries_) {
    if (entry.objectClass != QRNItemAttributes::kPrivateKey) continue;
    if (!applyEntry(std::span<const Row<KeyValues>>(kKeyRows), entry, values)) {
      applyEntry(std::span<const Row<PrivateKeyFlags>>(kPrivateFlagRows), entry, flags);
    }
  }
}

void StoredAttributes::applyTo(KeyValues& values, SecretKeyFlags& flags) const {
  for (const QRNItemAttribute& entry : entries_) {
    if (entry.objectClass != QRNItemAttributes::kSecretKey) continue;
    if (!applyEntry(std::span<const Row<KeyValues>>(kKeyRows), entry, values) &&
        !applyEntry(std::span<const Row<KeyValues>>(kPublicKeyValueRows), entry, values)) {
      applyEntry(std::span<const Row<SecretKeyFlags>>(kSecretFlagRows), entry, flags);
    }
  }
}

void StoredAttributes::applyTo(DataValues& values) const {
  for (const QRNItemAttribute& entry : entries_) {
    if (entry.objectClass == QRNItemAttributes::kData) {
      applyEntry(std::span<const Row<DataValues>>(kDataRows), entry, values);
    }
  }
}

void StoredAttributes::applyTo(DomainValues& values) const {
  for (const QRNItemAttribute& entry : entries_) {
    if (entry.objectClass == QRNItemAttributes::kDomainParameters) {
      applyEntry(std::span<const Row<DomainValues>>(kDomainRows), entry, values);
    }
  }
}

void StoredAttributes::add(const CertObject& object, const CertValues& loaded) {
  CertValues values = loaded;
  values.label = object.getLabel();
  values.id = object.getId();
  values.isPrivate = object.isPrivate();
  values.modifiable = object.isModifiable();
  values.startDate = object.getStartDate();
  values.endDate = object.getEndDate();
  values.category = object.getCategory();
  values.hashOfSubjectPublicKey = object.getHashOfSubjectPublicKey();
  values.hashOfIssuerPublicKey = object.getHashOfIssuerPublicKey();
  collect(std::span<const Row<CertValues>>(kCertRows), QRNItemAttributes::kCertificate, values,
          loaded, entries_);
}

void StoredAttributes::add(const KeyValues& values, const PublicKeyFlags& flags,
                           const KeyValues& loaded) {
  constexpr uint8_t c = QRNItemAttributes::kPublicKey;
  collect(std::span<const Row<KeyValues>>(kKeyRows), c, values, loaded, entries_);
  collect(std::span<const Row<KeyValues>>(kPublicKeyValueRows), c, values, loaded, entries_);
  collect(std::span<const Row<PublicKeyFlags>>(kPublicFlagRows), c, flags, PublicKeyFlags{},
          entries_);
}

void StoredAttributes::add(const KeyValues& values, const PrivateKeyFlags& flags,
                           const KeyValues& loaded) {
  constexpr uint8_t c = QRNItemAttributes::kPrivateKey;
  collect(std::span<const Row<KeyValues>>(kKeyRows), c, values, loaded, entries_);
  collect(std::span<const Row<PrivateKeyFlags>>(kPrivateFlagRows), c, flags, PrivateKeyFlags{},
          entries_);
}

void StoredAttributes::add(const KeyValues& values, const SecretKeyFlags& flags,
                           const KeyValues& loaded) {
  constexpr uint8_t c = QRNItemAttributes::kSecretKey;
  collect(std::span<const Row<KeyValues>>(kKeyRows), c, values, loaded, entries_);
  collect(std::span<const Row<KeyValues>>(kPublicKeyValueRows), c, values, loaded, entries_);
  collect(std::span<const Row<SecretKeyFlags>>(kSecretFlagRows), c, flags, SecretKeyFlags{},
          entries_);
}

void StoredAttributes::add(const DataValues& values, const DataValues& loaded) {
  collect(std::span<const Row<DataValues>>(kDataRows), QRNItemAttributes::kData, values, loaded,
          entries_);
}

void StoredAttributes::add(const DomainValues& values, const DomainValues& loaded) {
  collect(std::span<const Row<DomainValues>>(kDomainRows), QRNItemAttributes::kDomainParameters,
          values, loaded, entries_);
}

KeyValues keyValuesOf(const KeyObject& key) {
  KeyValues values;
  values.local = key.isLocal();
  values.label = key.getLabel();
  values.subject = key.getSubject();
  values.id = key.getId();
  values.token = key.isTokenObject();
  values.isPrivate = key.getClass() != CKO_PRIVATE_KEY && key.isPrivate();
  values.modifiable = key.isModifiable();
  values.startDate = key.getStartDate();
  values.endDate = key.getEndDate();
  values.derive = key.isDerive();
  values.allowedMechanisms = key.getAllowedMechanisms();
  return values;
}

}  // namespace PKCS11Driver
