#include "objects/pkcs11driverkeyobjects.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrntrace.h"
#include "common/pkcs11driverexception.h"
#include "common/pkcs11driverprofile.h"
#include "keys/qrnkeyprotector.h"
#include "keys/qrnkeyrecords.h"
#include "kry/qrnkryutility.h"
#include "objects/pkcs11driverkeyrules.h"

namespace PKCS11Driver {

using qrnkeyrecords::Algorithm;

// ---- the in-memory key password ----------------------------------------------

const QRNBuffer& inMemoryKeyPassword() {
  static const QRNBuffer password = [] {
    QRNBuffer bytes = QRNKRYUtility::generateRandomData(128, nullptr, nullptr);
    bytes.setSensitiveData();
    return bytes;
  }();
  return password;
}

namespace {

// Private key records are encrypted under the in-memory password, which is
// random and full-entropy: one PBKDF2 iteration is all the derivation it
// needs. The protector keeps the password's HMAC keyed for the next use.
constexpr int kProtectionIterations = 1;

const QRNKeyProtector& inMemoryKeyProtector() {
  static const QRNKeyProtector protector(inMemoryKeyPassword());
  return protector;
}

// Drawn while the module loads, before any key object can exist. Should the
// generator fail this early, the first private key object draws it instead
// (and fails with the generator's error if it still cannot).
[[maybe_unused]] const bool passwordDrawnAtLoad = [] {
  try {
    inMemoryKeyProtector();
    return true;
  } catch (const QRNException&) {
    return false;
  }
}();

[[noreturn]] void unsupportedKeyType() {
  QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, "key type has no such capability");
}

}  // namespace

void prepareInMemoryKeyProtection() { inMemoryKeyProtector(); }

// ---- shared rules -----------------------------------------------------------------

namespace keyrules {

CK_KEY_TYPE keyTypeOf(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kRSA:
      return CKK_RSA;
    case Algorithm::kDSA:
      return CKK_DSA;
    case Algorithm::kEC:
      return CKK_EC;
    case Algorithm::kEd25519:
    case Algorithm::kEd448:
      return CKK_EC_EDWARDS;
    case Algorithm::kDH:
      return CKK_DH;
    case Algorithm::kUnknown:
      break;
  }
  QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, "key algorithm not supported");
}

bool secretCanCipher(CK_KEY_TYPE type) {
  if (type == CKK_DES || type == CKK_DES3 || type == CKK_AES) return true;
  unsupportedKeyType();
}

bool canEncryptOrDecrypt(CK_KEY_TYPE type) {
  if (type == CKK_RSA) return true;
  if (type == CKK_DSA || type == CKK_EC_EDWARDS || type == CKK_DH) return false;
  if (type == CKK_EC && callProfile().ecKeysCannotCipher) return false;
  unsupportedKeyType();
}

bool canSignOrVerify(CK_KEY_TYPE type) {
  if (type == CKK_RSA || type == CKK_DSA || type == CKK_EC || type == CKK_EC_EDWARDS) return true;
  if (type == CKK_DH) return false;
  unsupportedKeyType();
}

int32_t compareDates(const DateValue& objectValue, const DateValue& templateValue) {
  const int c = std::memcmp(objectValue.data(), templateValue.data(), objectValue.size());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int32_t compareNumber(const CK_ATTRIBUTE& record, const QRNBuffer& value) {
  if (record.ulValueLen != 0 && record.pValue == nullptr) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  const uint8_t* bytes = static_cast<const uint8_t*>(record.pValue);
  CK_ULONG length = record.ulValueLen;
  while (length != 0 && *bytes == 0) {
    ++bytes;
    --length;
  }
  if (length != value.getLength()) return length < value.getLength() ? -1 : 1;
  if (length == 0) return 0;
  const int c = std::memcmp(bytes, value.getValue(), length);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

CK_ULONG bitLength(const QRNBuffer& number) {
  const uint8_t* bytes = number.getValue();
  size_t length = number.getLength();
  while (length != 0 && *bytes == 0) {
    ++bytes;
    --length;
  }
  if (length == 0) return 0;
  CK_ULONG bits = 8 * static_cast<CK_ULONG>(length - 1);
  for (unsigned top = *bytes; top != 0; top >>= 1) ++bits;
  return bits;
}

int32_t compareModulusBits(const CK_ATTRIBUTE& record, const QRNBuffer& modulus) {
  const CK_ULONG wanted = readULong(record);
  if (modulus.isEmpty()) return 1;
  const CK_ULONG bits = bitLength(modulus);
  return bits == wanted ? 0 : (bits < wanted ? -1 : 1);
}

void checkKeyTypeAgainstRecord(const CK_ATTRIBUTE& record, CK_KEY_TYPE kind) {
  const CK_KEY_TYPE type = readKeyType(record);
  const bool asymmetric = type == CKK_RSA || type == CKK_DSA || type == CKK_EC ||
                          (type == CKK_EC_EDWARDS && callProfile().edwardsKeys) ||
                          (type == CKK_DH && callProfile().dhKeys);
  if (!asymmetric) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  if (type != kind) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
}

[[noreturn]] void unknownAttribute(CK_ATTRIBUTE_TYPE type) {
  QRNTrace& trace = QRNTrace::defaultTrace();
  constexpr uint32_t kLevel = 1;
  if (trace.isEnabled(kLevel)) {
    trace.write("pkcs11driverobjects", __LINE__, kDriverTraceComponent, kLevel,
                "unknown attribute " + std::to_string(type) + "\n");
  }
  P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
}

QRNBuffer readMechanismList(const CK_ATTRIBUTE& record) {
  if (record.ulValueLen % sizeof(CK_MECHANISM_TYPE) != 0) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  const CK_ULONG count = record.ulValueLen / sizeof(CK_MECHANISM_TYPE);
  if (count != 0 && record.pValue == nullptr) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  QRNBuffer kept;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_MECHANISM_TYPE type;
    std::memcpy(&type, static_cast<const uint8_t*>(record.pValue) + i * sizeof type, sizeof type);
    if (type > 0xFFFFFFFFu) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    const uint8_t bytes[4] = {static_cast<uint8_t>(type >> 24), static_cast<uint8_t>(type >> 16),
                              static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    kept.append(bytes, sizeof bytes);
  }
  return kept;
}

bool readKeyValue(const CK_ATTRIBUTE& record, KeyValues& values, bool withUsagePeriod) {
  switch (record.type) {
    case CKA_ALLOWED_MECHANISMS:
      if (!callProfile().laterAttributes) return false;
      values.allowedMechanisms = readMechanismList(record);
      return true;
    case CKA_TOKEN:
      values.token = readBool(record);
      return true;
    case CKA_MODIFIABLE:
      values.modifiable = readBool(record);
      return true;
    case CKA_LABEL:
      values.label = toBuffer(record);
      return true;
    case CKA_SUBJECT:
      values.subject = toBuffer(record);
      return true;
    case CKA_ID:
      values.id = toBuffer(record);
      return true;
    default:
      break;
  }
  if (!withUsagePeriod) return false;
  switch (record.type) {
    case CKA_START_DATE:
      values.startDate = readDate(record);
      return true;
    case CKA_END_DATE:
      values.endDate = readDate(record);
      return true;
    case CKA_DERIVE:
      values.derive = readBool(record);
      return true;
    default:
      return false;
  }
}

QRNBuffer sensitiveBuffer(const CK_ATTRIBUTE& record) {
  QRNBuffer bytes = toBuffer(record);
  bytes.setSensitiveData();
  return bytes;
}

QRNBuffer protectPrivateKeyInfo(const QRNBuffer& privateKeyInfo) {
  return inMemoryKeyProtector().protect(privateKeyInfo, kProtectionIterations);
}

QRNBuffer unprotectPrivateKeyInfo(const QRNBuffer& protectedRecord) {
  return inMemoryKeyProtector().unprotect(protectedRecord);
}

}  // namespace keyrules

CK_KEY_TYPE keyKindOf(const QRNBuffer& keyRecord) {
  if (qrnkeyrecords::looksLikePrivateKeyInfo(keyRecord)) {
    return keyrules::keyTypeOf(qrnkeyrecords::decodePrivateKeyInfo(keyRecord).algorithm);
  }
  return keyrules::keyTypeOf(qrnkeyrecords::decodePublicKeyInfo(keyRecord).algorithm);
}

bool hasDsaParameters(const AttributeMap& attributes) {
  for (CK_ATTRIBUTE_TYPE type : {CKA_PRIME, CKA_SUBPRIME, CKA_BASE}) {
    if (findAttribute(attributes, type) != nullptr) return true;
  }
  return false;
}

namespace {

// A size beside the numbers given (CKA_PRIME_BITS, CKA_SUB_PRIME_BITS) must
// be theirs: the numbers decide.
void checkSizeOf(const AttributeMap& attributes, CK_ATTRIBUTE_TYPE type, const QRNBuffer& number) {
  const CK_ATTRIBUTE* bits = findAttribute(attributes, type);
  if (bits != nullptr && readULong(*bits) != keyrules::bitLength(number)) {
    P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  }
}

}  // namespace

QRNDSAParameters dsaParametersOf(const AttributeMap& attributes) {
  const CK_ATTRIBUTE* prime = findAttribute(attributes, CKA_PRIME);
  const CK_ATTRIBUTE* subprime = findAttribute(attributes, CKA_SUBPRIME);
  const CK_ATTRIBUTE* base = findAttribute(attributes, CKA_BASE);
  if (prime == nullptr || subprime == nullptr || base == nullptr) {
    P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  }
  QRNDSAParameters domain{toBuffer(*prime), toBuffer(*subprime), toBuffer(*base)};
  checkSizeOf(attributes, CKA_PRIME_BITS, domain.p);
  checkSizeOf(attributes, CKA_SUB_PRIME_BITS, domain.q);
  return domain;
}

QRNDHParameters dhParametersOf(const AttributeMap& attributes) {
  const CK_ATTRIBUTE* prime = findAttribute(attributes, CKA_PRIME);
  const CK_ATTRIBUTE* base = findAttribute(attributes, CKA_BASE);
  if (prime == nullptr || base == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  QRNDHParameters domain{toBuffer(*prime), toBuffer(*base)};
  checkSizeOf(attributes, CKA_PRIME_BITS, domain.p);
  return domain;
}

bool refusesKeyValues(const QRNException& failure) {
  if (dynamic_cast<const PKCS11DriverException*>(&failure) != nullptr) return false;
  switch (failure.getError()) {
    case qrnerr::kAsnDecode:
    case qrnerr::kUnsupportedKey:
    case qrnerr::kBadParameter:
    case qrnerr::kKeySize:
      return true;
    default:
      return false;
  }
}

QRNBuffer computeKeyId(const QRNBuffer& subjectPublicKeyInfo) {
  return qrnkeyrecords::keyIdentifier(subjectPublicKeyInfo);
}

// ---- KeyObject -----------------------------------------------------------------

using namespace keyrules;

KeyObject::KeyObject(CK_KEY_TYPE keyType, const KeyValues& values, bool isPrivate)
    : Object(values.label, values.token, isPrivate, values.modifiable),
      keyType_(keyType),
      id_(values.id),
      subject_(values.subject),
      startDate_(values.startDate),
      endDate_(values.endDate),
      derive_(values.derive),
      local_(values.local),
      allowedMechanisms_(values.allowedMechanisms) {
  traceObjectEntry("KeyObject constructor");
  traceObjectExit("KeyObject constructor");
}

KeyObject::KeyObject(const KeyObject& other)
    : Object(other),
      keyType_(other.keyType_),
      id_(other.id_),
      subject_(other.subject_),
      startDate_(other.startDate_),
      endDate_(other.endDate_),
      derive_(other.derive_),
      local_(other.local_),
      allowedMechanisms_(other.allowedMechanisms_) {
  traceObjectEntry("KeyObject cpy");
  traceObjectExit("KeyObject cpy");
}

namespace {

// The kept CKA_ALLOWED_MECHANISMS as the caller's array.
std::vector<CK_MECHANISM_TYPE> mechanismsOf(const QRNBuffer& kept) {
  std::vector<CK_MECHANISM_TYPE> types;
  const uint8_t* p = kept.getValue();
  for (size_t i = 0; i + 4 <= kept.getLength(); i += 4) {
    types.push_back(CK_MECHANISM_TYPE{p[i]} << 24 | CK_MECHANISM_TYPE{p[i + 1]} << 16 |
                    CK_MECHANISM_TYPE{p[i + 2]} << 8 | CK_MECHANISM_TYPE{p[i + 3]});
  }
  return types;
}

}  // namespace

bool KeyObject::allowsMechanism(CK_MECHANISM_TYPE type) const {
  if (allowedMechanisms_.isEmpty()) return true;
  const std::vector<CK_MECHANISM_TYPE> allowed = mechanismsOf(allowedMechanisms_);
  return std::find(allowed.begin(), allowed.end(), type) != allowed.end();
}

void KeyObject::getAttribute(CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_KEY_TYPE:
      writeULong(record, keyType_);
      return;
    case CKA_ID:
      writeBytes(record, id_);
      return;
    case CKA_SUBJECT:
      writeBytes(record, subject_);
      return;
    case CKA_DERIVE:
      writeBool(record, derive_);
      return;
    case CKA_START_DATE:
      writeDate(record, startDate_);
      return;
    case CKA_END_DATE:
      writeDate(record, endDate_);
      return;
    case CKA_LOCAL:
      writeBool(record, local_);
      return;
    case CKA_ALLOWED_MECHANISMS:
      if (callProfile().laterAttributes) {
        const std::vector<CK_MECHANISM_TYPE> types = mechanismsOf(allowedMechanisms_);
        const QRNBuffer array(types.data(), types.size() * sizeof(CK_MECHANISM_TYPE));
        writeBytes(record, array);
        return;
      }
      Object::getAttribute(record);
      return;
    default:
      Object::getAttribute(record);
  }
}

int32_t KeyObject::compareAttribute(const CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_KEY_TYPE:
      return static_cast<int32_t>(static_cast<uint32_t>(keyType_ - readKeyType(record)));
    case CKA_ID:
      return compareBytes(id_, toBuffer(record));
    case CKA_SUBJECT:
      return compareBytes(subject_, toBuffer(record));
    case CKA_DERIVE:
      return compareBool(derive_, readBool(record));
    case CKA_START_DATE:
      return compareDates(startDate_, readDate(record));
    case CKA_END_DATE:
      return compareDates(endDate_, readDate(record));
    case CKA_LOCAL:
      return compareBool(local_, readBool(record));
    case CKA_ALLOWED_MECHANISMS:
      if (callProfile().laterAttributes) {
        return compareBytes(allowedMechanisms_, readMechanismList(record));
      }
      return Object::compareAttribute(record);
    default:
      return Object::compareAttribute(record);
  }
}

void KeyObject::setAttribute(const CK_ATTRIBUTE& record) {
  switch (record.type) {
    case CKA_KEY_TYPE:
    case CKA_DERIVE:
    case CKA_START_DATE:
    case CKA_END_DATE:
    case CKA_LOCAL:
      P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
    case CKA_ALLOWED_MECHANISMS:
    case CKA_PUBLIC_KEY_INFO:
    case CKA_ALWAYS_AUTHENTICATE:
      if (callProfile().laterAttributes) P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
      Object::setAttribute(record);
      return;
    case CKA_ID:
      if (isModifiable()) id_ = toBuffer(record);
      return;
    case CKA_SUBJECT:
      if (isModifiable()) subject_ = toBuffer(record);
      return;
    default:
      Object::setAttribute(record);
  }
}

}  // namespace PKCS11Driver
