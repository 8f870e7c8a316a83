/*
 * Builds the secret, public and private key objects and answers attribute reads, comparisons and
 * changes on them. Public and private keys hold one encoded record, and key values such as the
 * modulus are decoded from it at each request. A template goes through checkTemplate(), which
 * gathers Fields and compares given key values with the record before the object is constructed.
 * Private records are kept encrypted under one random password shared by the whole process, so the
 * protector has to exist before the first private key. Attributes a class does not handle go on to
 * KeyObject and then to Object.
 */
#include "pkcs11driverkeyobjects.h"

#include <cstring>
#include <string>

#include "pkcs11driverexception.h"
#include "qrnerrors.h"
#include "qrnexception.h"
#include "qrnkeyrecords.h"
#include "qrnkryutility.h"
#include "qrntrace.h"

using QRNKeyRecords::Algorithm;

// ---- the in-memory key password ----------------------------------------------

const QRNBuffer& inMemoryKeyPassword() {
  // The static is built by the first call, once even when threads call together. If the lambda
  // throws, it stays unbuilt and the next call draws again.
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
  // Building the protector calls inMemoryKeyPassword(), so the password is complete first. Statics
  // are destroyed in reverse order, so the password also outlives the protector at exit.
  static const QRNKeyProtector protector(inMemoryKeyPassword());
  return protector;
}

// Drawn while the module loads, before any key object can exist. Should the
// generator fail this early, the first private key object draws it instead
// (and fails with the generator's error if it still cannot).
[[maybe_unused]] const bool passwordDrawnAtLoad = [] {
  // This runs during static initialization, where an escaping exception would end the process.
  try {
    inMemoryKeyProtector();
    return true;
  } catch (const QRNException&) {
    return false;
  }
}();

}  // namespace

// Forces the same construction from ordinary code, so that a generator error reaches this caller
// rather than the first private key. Once the protector exists the call changes nothing.
void prepareInMemoryKeyProtection() { inMemoryKeyProtector(); }

namespace {

// Raises QRNKRYException, not one of the CKR codes used for attribute errors. Being noreturn, it
// lets the capability functions below end without a return value.
[[noreturn]] void unsupportedKeyType() {
  QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, "key type has no such capability");
}

// The switch has no default label, so a compiler can warn when Algorithm gains a value. kUnknown
// leaves the switch and ends in the throw.
CK_KEY_TYPE keyTypeOf(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kRSA:
      return CKK_RSA;
    case Algorithm::kDSA:
      return CKK_DSA;
    case Algorithm::kEC:
      return CKK_EC;
    case Algorithm::kUnknown:
      break;
  }
  QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, "key algorithm not supported");
}

// Capabilities answered from the key type.
bool secretCanCipher(CK_KEY_TYPE type) {
  // There is no false answer: a type other than these three ends in the exception.
  if (type == CKK_DES || type == CKK_DES3 || type == CKK_AES) return true;
  unsupportedKeyType();
}

// RSA gives true and DSA false. EC reaches the last line, so reading or comparing CKA_ENCRYPT on
// an EC public key raises kUnsupportedKey.
bool canEncryptOrDecrypt(CK_KEY_TYPE type) {
  if (type == CKK_RSA) return true;
  if (type == CKK_DSA) return false;
  unsupportedKeyType();
}

// These are the three types keyTypeOf() can return, so a public or private key object, whose type
// comes from there, does not reach the throw.
bool canSignOrVerify(CK_KEY_TYPE type) {
  if (type == CKK_RSA || type == CKK_DSA || type == CKK_EC) return true;
  unsupportedKeyType();
}

// memcmp() promises only a sign, so the result is reduced to -1, 0 or 1, negative when the
// object's date has the smaller bytes.
int32_t compareDates(const DateValue& objectValue, const DateValue& templateValue) {
  const int c = std::memcmp(objectValue.data(), templateValue.data(), objectValue.size());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Number comparison: the record's bytes without leading zero bytes against
// the value, without copying the (possibly secret) record.
int32_t compareNumber(const CK_ATTRIBUTE& record, const QRNBuffer& value) {
  // A length without a pointer is refused before the loop below reads through it.
  if (record.ulValueLen != 0 && record.pValue == nullptr) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  const uint8_t* bytes = static_cast<const uint8_t*>(record.pValue);
  CK_ULONG length = record.ulValueLen;
  // For the record 00 01 00 01 and the value 01 00 01 one byte is skipped, length falls from 4 to
  // 3 and the result is 0. An all-zero record shrinks to length 0. Only the record is stripped, so
  // the value has to come without leading zeros.
  while (length != 0 && *bytes == 0) {
    ++bytes;
    --length;
  }
  // Without leading zeros the longer number is the larger one: 3 bytes against 2 give 1 whatever
  // the bytes are. The sign is seen from the record; the template checks only test for zero.
  if (length != value.getLength()) return length < value.getLength() ? -1 : 1;
  // Two empty numbers are equal. Returning here keeps memcmp() away from pointers that may be
  // null.
  if (length == 0) return 0;
  const int c = std::memcmp(bytes, value.getValue(), length);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Null is the normal answer for an absent attribute, which lets callers test optional ones inside
// an if. The result is the record the map points to, not a copy.
const CK_ATTRIBUTE* findAttribute(const AttributeMap& attributes, CK_ATTRIBUTE_TYPE type) {
  const auto it = attributes.find(type);
  return it == attributes.end() ? nullptr : it->second;
}

// Key-type check of the record-and-template constructors.
void checkKeyTypeAgainstRecord(const CK_ATTRIBUTE& record, CK_KEY_TYPE kind) {
  // Two failures are told apart: a type no public or private key can have is an invalid value,
  // while a possible type that differs from the record's, such as CKK_EC for an RSA record, makes
  // the template inconsistent.
  const CK_KEY_TYPE type = readKeyType(record);
  if (type != CKK_RSA && type != CKK_DSA && type != CKK_EC) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  if (type != kind) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
}

[[noreturn]] void unknownAttribute(CK_ATTRIBUTE_TYPE type) {
  QRNTrace& trace = QRNTrace::defaultTrace();
  constexpr uint32_t kLevel = 1;
  // The level is tested first so that the message is only put together when it will be written.
  if (trace.isEnabled(kLevel)) {
    trace.write("pkcs11driverobjects", __LINE__, kDriverTraceComponent, kLevel,
                "unknown attribute " + std::to_string(type) + "\n");
  }
  P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
}

// A derived public value that comes out empty is an attribute the key does
// not hold.
void writeDerivedPublicValue(CK_ATTRIBUTE& record, const QRNBuffer& value) {
  writeBytes(record, value);
  if (value.isEmpty()) refuseAttribute(record, CKR_ATTRIBUTE_TYPE_INVALID);
}

// This list has to stay in step with the cases of derivePublicValue(). A type added only here
// would derive to an empty value and be refused; one added only there would not be reached by
// PublicKeyObject::getAttribute().
bool isDerivedPublicValue(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_VALUE:
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PRIME:
    case CKA_SUBPRIME:
    case CKA_BASE:
    case CKA_EC_PARAMS:
    case CKA_EC_POINT:
      return true;
    default:
      return false;
  }
}

// A public key value worked out of a SubjectPublicKeyInfo; empty when the
// key's kind has no such value.
QRNBuffer derivePublicValue(const QRNBuffer& record, CK_ATTRIBUTE_TYPE type) {
  // Decoded anew at each call; nothing is kept between requests, so the record stays the single
  // source of the key values.
  const QRNKeyRecords::PublicKeyInfo info = QRNKeyRecords::decodePublicKeyInfo(record);
  switch (type) {
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
      // Asking an EC key for CKA_MODULUS returns empty here, which writeDerivedPublicValue() turns
      // into CKR_ATTRIBUTE_TYPE_INVALID.
      if (info.algorithm != Algorithm::kRSA) return {};
      {
        // The modulus and exponent lie one level deeper, in an RSAPublicKey structure inside the
        // key bits, hence the second decode. The local copy is not needed afterwards, so its parts
        // can be moved out.
        QRNKeyRecords::RSAPublicKey rsa = QRNKeyRecords::decodeRSAPublicKey(info.publicKey);
        return type == CKA_MODULUS ? std::move(rsa.modulus) : std::move(rsa.publicExponent);
      }
    case CKA_PRIME:
    case CKA_SUBPRIME:
    case CKA_BASE:
      // DSA parameters may be left out of a record (inherited from a CA's).
      if (info.algorithm != Algorithm::kDSA || info.parameters.isEmpty()) return {};
      {
        QRNKeyRecords::DSAParameters dss = QRNKeyRecords::decodeDSAParameters(info.parameters);
        if (type == CKA_PRIME) return std::move(dss.p);
        if (type == CKA_SUBPRIME) return std::move(dss.q);
        return std::move(dss.g);
      }
    case CKA_VALUE:
      if (info.algorithm != Algorithm::kDSA) return {};
      // A DSA public key is a single encoded INTEGER, so the number has to be unwrapped before it
      // is given out.
      return QRNKeyRecords::decodeInteger(info.publicKey);
    case CKA_EC_PARAMS:
      if (info.algorithm != Algorithm::kEC) return {};
      // The parameters are passed on in their encoded form. They are copied because info is const
      // here, unlike in derivePrivateValue().
      return info.parameters;
    case CKA_EC_POINT:
      if (info.algorithm != Algorithm::kEC) return {};
      return info.bitString;
    default:
      return {};
  }
}

// A private key value worked out of a PrivateKeyInfo; empty when the key's
// kind has no such value. id-ecPublicKey is the identifier of EC private
// keys in PrivateKeyInfo records too.
QRNBuffer derivePrivateValue(const QRNBuffer& privateKeyInfo, CK_ATTRIBUTE_TYPE type) {
  // Not const, so that the private key bytes can be moved out below instead of being copied.
  QRNKeyRecords::PrivateKeyInfo info = QRNKeyRecords::decodePrivateKeyInfo(privateKeyInfo);
  switch (type) {
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
      if (info.algorithm != Algorithm::kRSA) return {};
      {
        QRNKeyRecords::RSAPrivateKey rsa = QRNKeyRecords::decodeRSAPrivateKey(info.privateKey);
        return type == CKA_MODULUS ? std::move(rsa.modulus) : std::move(rsa.publicExponent);
      }
    case CKA_EC_PARAMS:
      if (info.algorithm != Algorithm::kEC) return {};
      return info.parameters;
    // Only EC keys give a CKA_VALUE. For RSA and DSA the result is empty, and
    // PrivateKeyObject::getAttribute() hands an empty result to writeBytes() as it is.
    case CKA_VALUE:
      if (info.algorithm != Algorithm::kEC) return {};
      return std::move(info.privateKey);
    default:
      return {};
  }
}

// For attribute bytes that are or may be secret: the copy is marked sensitive before it leaves
// this function.
QRNBuffer sensitiveBuffer(const CK_ATTRIBUTE& record) {
  QRNBuffer bytes = toBuffer(record);
  bytes.setSensitiveData();
  return bytes;
}

// Counterpart of PrivateKeyObject::getPrivateKeyInfo(). Both go through the same protector, so a
// record protected here can only be opened with the password this process drew.
QRNBuffer protectPrivateKeyInfo(const QRNBuffer& privateKeyInfo) {
  return inMemoryKeyProtector().protect(privateKeyInfo, kProtectionIterations);
}

// C_CreateObject of an RSA public key: the record the template describes.
QRNBuffer rsaPublicKeyInfoFromTemplate(const AttributeMap& attributes) {
  // The key type may be left out when a modulus shows that RSA is meant. With neither of them the
  // template is incomplete; a stated type other than RSA is refused.
  if (const CK_ATTRIBUTE* type = findAttribute(attributes, CKA_KEY_TYPE)) {
    if (readKeyType(*type) != CKK_RSA) P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
  } else if (findAttribute(attributes, CKA_MODULUS) == nullptr) {
    P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  }
  const CK_ATTRIBUTE* modulus = findAttribute(attributes, CKA_MODULUS);
  // Still needed after the test above, which a template with CKA_KEY_TYPE but no modulus passes.
  if (modulus == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  const QRNBuffer m = toBuffer(*modulus);
  if (const CK_ATTRIBUTE* bits = findAttribute(attributes, CKA_MODULUS_BITS)) {
    // The bit count is taken from the bytes as supplied: a modulus of 256 bytes requires 2048. A
    // leading zero byte counts too, so 257 bytes require 2056.
    if (readULong(*bits) != 8 * static_cast<CK_ULONG>(m.getLength())) {
      P11_THROW(CKR_TEMPLATE_INCONSISTENT);
    }
  }
  const CK_ATTRIBUTE* exponent = findAttribute(attributes, CKA_PUBLIC_EXPONENT);
  if (exponent == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  return QRNKeyRecords::encodeRSAPublicKeyInfo(m, toBuffer(*exponent));
}

// The RSA private-key attributes in the order of the RSAPrivateKey
// structure.
constexpr CK_ATTRIBUTE_TYPE kRsaPrivateAttributes[] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};

// The order has to match kRsaPrivateAttributes entry by entry: index 3 is CKA_PRIME_1 there and
// prime1 here. There is no range check, so callers bound the index by the size of that array. The
// pointer leads into the caller's key and is valid as long as that key is.
QRNBuffer* rsaComponent(QRNKeyRecords::RSAPrivateKey& key, size_t index) {
  QRNBuffer* parts[] = {&key.modulus,   &key.publicExponent, &key.privateExponent,
                        &key.prime1,    &key.prime2,         &key.exponent1,
                        &key.exponent2, &key.coefficient};
  return parts[index];
}

// C_CreateObject of an RSA private key: the record the template describes.
QRNBuffer rsaPrivateKeyInfoFromTemplate(const AttributeMap& attributes) {
  // Here CKA_PRIME_1 stands in for a missing key type, since a public key template does not carry
  // it.
  if (const CK_ATTRIBUTE* type = findAttribute(attributes, CKA_KEY_TYPE)) {
    if (readKeyType(*type) != CKK_RSA) P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
  } else if (findAttribute(attributes, CKA_PRIME_1) == nullptr) {
    P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  }
  QRNKeyRecords::RSAPrivateKey key;
  // All eight components are required. The primes, exponents and coefficient are not computed from
  // one another, so a template with only modulus and private exponent is incomplete.
  for (size_t i = 0; i < std::size(kRsaPrivateAttributes); ++i) {
    const CK_ATTRIBUTE* record = findAttribute(attributes, kRsaPrivateAttributes[i]);
    if (record == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    *rsaComponent(key, i) = sensitiveBuffer(*record);
  }
  return QRNKeyRecords::encodeRSAPrivateKeyInfo(key);
}

}  // namespace

// Tells the two record forms apart by their structure and then reads the algorithm. An algorithm
// that is not RSA, DSA or EC ends in the exception of keyTypeOf(), so no key object is built
// around it.
CK_KEY_TYPE keyKindOf(const QRNBuffer& keyRecord) {
  if (QRNKeyRecords::looksLikePrivateKeyInfo(keyRecord)) {
    return keyTypeOf(QRNKeyRecords::decodePrivateKeyInfo(keyRecord).algorithm);
  }
  return keyTypeOf(QRNKeyRecords::decodePublicKeyInfo(keyRecord).algorithm);
}

QRNBuffer computeKeyId(const QRNBuffer& subjectPublicKeyInfo) {
  return QRNKeyRecords::keyIdentifier(subjectPublicKeyInfo);
}

// ---- KeyObject -----------------------------------------------------------------

KeyObject::KeyObject(CK_KEY_TYPE keyType, bool local, QRNBuffer label, QRNBuffer id, bool token,
                     bool isPrivate, bool modifiable, const DateValue& startDate,
                     const DateValue& endDate, bool derive)
    : Object(std::move(label), token, isPrivate, modifiable),
      keyType_(keyType),
      id_(std::move(id)),
      startDate_(startDate),
      endDate_(endDate),
      derive_(derive),
      local_(local) {
  // The initializer list has already run at this point, so both trace lines come after the members
  // are set, and a constructor whose initializers throw writes neither.
  traceObjectEntry("KeyObject constructor");
  traceObjectExit("KeyObject constructor");
}

KeyObject::KeyObject(const KeyObject& other)
    : Object(other),
      keyType_(other.keyType_),
      id_(other.id_),
      startDate_(other.startDate_),
      endDate_(other.endDate_),
      derive_(other.derive_),
      local_(other.local_) {
  traceObjectEntry("KeyObject cpy");
  traceObjectExit("KeyObject cpy");
}

// Reached from the default case of the derived classes, so an attribute they answer themselves
// never arrives here.
void KeyObject::getAttribute(CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_KEY_TYPE:
      writeULong(record, keyType_);
      return;
    case CKA_ID:
      writeBytes(record, id_);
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
    default:
      Object::getAttribute(record);
  }
}

int32_t KeyObject::compareAttribute(const CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_KEY_TYPE:
      // The subtraction wraps in unsigned arithmetic and the low 32 bits are then read as signed.
      // With CKK_RSA (0) in the object and CKK_EC (3) in the record the result is -3; equal types
      // give 0.
      return static_cast<int32_t>(static_cast<uint32_t>(keyType_ - readKeyType(record)));
    case CKA_ID:
      return compareBytes(id_, toBuffer(record));
    case CKA_DERIVE:
      return compareBool(derive_, readBool(record));
    case CKA_START_DATE:
      return compareDates(startDate_, readDate(record));
    case CKA_END_DATE:
      return compareDates(endDate_, readDate(record));
    case CKA_LOCAL:
      return compareBool(local_, readBool(record));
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
      // Refused whether or not the object is modifiable: these attributes are fixed when the
      // object is made.
      P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
    case CKA_ID:
      // On an object that is not modifiable the call returns without an error and the old
      // identifier stays.
      if (isModifiable()) id_ = toBuffer(record);
      return;
    default:
      Object::setAttribute(record);
  }
}

// ---- SecretKeyObject -------------------------------------------------------------

struct SecretKeyObject::Fields {
  QRNBuffer label;
  bool token = false;
  bool modifiable = true;
  QRNBuffer value;
  // Not a usable key type, so a template without CKA_KEY_TYPE fails the test after the loop in
  // checkTemplate().
  CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;
  QRNBuffer subject;
  QRNBuffer id;
  // Both directions are allowed unless the template says otherwise.
  bool encrypt = true;
  bool decrypt = true;
};

// Turns the template into Fields, starting from the defaults above. An attribute with no case of
// its own makes the whole template fail, so no part of it is dropped silently.
SecretKeyObject::Fields SecretKeyObject::checkTemplate(const AttributeMap& attributes) {
  Fields fields;
  // Marked up front, so the buffer is sensitive from the start, before any attribute has been
  // read.
  fields.value.setSensitiveData();
  for (const auto& [type, record] : attributes) {
    switch (type) {
      case CKA_CLASS:
        if (readObjectClass(*record) != CKO_SECRET_KEY) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        break;
      case CKA_TOKEN:
        fields.token = readBool(*record);
        break;
      case CKA_LABEL:
        fields.label = toBuffer(*record);
        break;
      case CKA_VALUE:
        fields.value = sensitiveBuffer(*record);
        break;
      case CKA_KEY_TYPE:
        fields.keyType = readKeyType(*record);
        if (fields.keyType != CKK_DES && fields.keyType != CKK_DES3 && fields.keyType != CKK_AES) {
          P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        break;
      case CKA_SUBJECT:
        fields.subject = toBuffer(*record);
        break;
      case CKA_ID:
        fields.id = toBuffer(*record);
        break;
      case CKA_SENSITIVE:
      case CKA_EXTRACTABLE:
        // Read only for the check that the record holds a proper boolean.
        readBool(*record);  // checked, not kept
        break;
      case CKA_ENCRYPT:
        fields.encrypt = readBool(*record);
        break;
      case CKA_DECRYPT:
        fields.decrypt = readBool(*record);
        break;
      case CKA_MODIFIABLE:
        fields.modifiable = readBool(*record);
        break;
      default:  // CKA_LOCAL, CKA_PRIVATE, CKA_VALUE_LEN, the dates, CKA_DERIVE, ...
        P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
    }
  }
  // Repeats the test from the loop for the case the loop cannot see, a template that has no
  // CKA_KEY_TYPE at all.
  if (fields.keyType != CKK_DES && fields.keyType != CKK_DES3 && fields.keyType != CKK_AES) {
    P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  }
  return fields;
}

// checkTemplate() runs before the delegated constructor, so a bad template throws before any part
// of the object exists.
SecretKeyObject::SecretKeyObject(const AttributeMap& attributes, bool local)
    : SecretKeyObject(checkTemplate(attributes), local) {}

// Private, the dates and derive are constants here because checkTemplate() refuses those
// attributes. Each field is moved from once, label and id into the base and the rest into this
// class.
SecretKeyObject::SecretKeyObject(Fields fields, bool local)
    : KeyObject(fields.keyType, local, std::move(fields.label), std::move(fields.id), fields.token,
                false, fields.modifiable, kNoDate, kNoDate, false),
      value_(std::move(fields.value)),
      subject_(std::move(fields.subject)),
      encrypt_(fields.encrypt),
      decrypt_(fields.decrypt) {}

std::unique_ptr<Object> SecretKeyObject::clone() const {
  return std::make_unique<SecretKeyObject>(*this);
}

// Builds a new library key at each call. checkTemplate() admits only the three types handled here,
// so the default case is a guard for a type added there but not here.
QRNKRYKey SecretKeyObject::getKryKey() const {
  switch (getKeyType()) {
    case CKK_DES:
      return QRNKRYKey::secretKey(QRNKRYKey::kAlgorithmDES, value_);
    case CKK_DES3:
      return QRNKRYKey::secretKey(QRNKRYKey::kAlgorithmDES3, value_);
    case CKK_AES:
      return QRNKRYKey::secretKey(QRNKRYKey::kAlgorithmAES, value_);
    default:
      P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  }
}

void SecretKeyObject::getAttribute(CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_SUBJECT:
      writeBytes(record, subject_);
      return;
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
      // The answer depends on the key type alone; the values of encrypt_ and decrypt_ do not enter
      // into it.
      writeBool(record, secretCanCipher(getKeyType()));
      return;
    default:  // CKA_VALUE among them: the key bytes are not given out
      KeyObject::getAttribute(record);
  }
}

int32_t SecretKeyObject::compareAttribute(const CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_SUBJECT:
      return compareBytes(subject_, toBuffer(record));
    case CKA_ENCRYPT:
    case CKA_DECRYPT: {
      // Read into a local first: the evaluation order of function arguments is not fixed, and this
      // way a malformed record is reported before secretCanCipher() can throw.
      const bool wanted = readBool(record);
      return compareBool(secretCanCipher(getKeyType()), wanted);
    }
    default:
      return KeyObject::compareAttribute(record);
  }
}

void SecretKeyObject::setAttribute(const CK_ATTRIBUTE& record) {
  switch (record.type) {
    case CKA_SUBJECT:
      if (isModifiable()) subject_ = toBuffer(record);
      return;
    case CKA_ENCRYPT: {
      // Read before the modifiable test, so a malformed boolean is reported even when the object
      // will not be changed.
      const bool value = readBool(record);
      if (isModifiable()) encrypt_ = value;
      return;
    }
    case CKA_DECRYPT: {
      const bool value = readBool(record);
      if (isModifiable()) decrypt_ = value;
      return;
    }
    default:
      KeyObject::setAttribute(record);
  }
}

// ---- PublicKeyObject -------------------------------------------------------------

struct PublicKeyObject::Fields {
  QRNBuffer record;
  // Only a starting value: checkTemplate() replaces it with the type found in the record.
  CK_KEY_TYPE keyType = CKK_RSA;
  QRNBuffer label;
  QRNBuffer subject;
  QRNBuffer id;
  bool token = false;
  bool isPrivate = false;
  bool modifiable = true;
  DateValue startDate = kNoDate;
  DateValue endDate = kNoDate;
  bool derive = false;
  // A template that names no usage gets encryption and verification, but not recovery or wrapping.
  bool encrypt = true;
  bool verify = true;
  bool verifyRecover = false;
  bool wrap = false;
};

// The record decides what the key is; the template adds labels, dates and flags. Key values in the
// template never replace those in the record: attributes are first read one by one, then the RSA
// and EC values are compared with the decoded record.
PublicKeyObject::Fields PublicKeyObject::checkTemplate(const QRNBuffer& subjectPublicKeyInfo,
                                                       const AttributeMap& attributes) {
  const QRNKeyRecords::PublicKeyInfo info =
      QRNKeyRecords::decodePublicKeyInfo(subjectPublicKeyInfo);
  // Tested before keyTypeOf(), which would report the same case as a QRNKRYException instead of an
  // attribute error.
  if (info.algorithm == Algorithm::kUnknown) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  Fields fields;
  fields.record = subjectPublicKeyInfo;
  fields.keyType = keyTypeOf(info.algorithm);
  const bool rsa = fields.keyType == CKK_RSA;
  const bool dsa = fields.keyType == CKK_DSA;
  for (const auto& [type, record] : attributes) {
    switch (type) {
      case CKA_CLASS:
        if (readObjectClass(*record) != CKO_PUBLIC_KEY) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        break;
      case CKA_TOKEN:
        fields.token = readBool(*record);
        break;
      case CKA_PRIVATE:
        fields.isPrivate = readBool(*record);
        break;
      case CKA_MODIFIABLE:
        fields.modifiable = readBool(*record);
        break;
      case CKA_LABEL:
        fields.label = toBuffer(*record);
        break;
      case CKA_SUBJECT:
        fields.subject = toBuffer(*record);
        break;
      case CKA_ID:
        fields.id = toBuffer(*record);
        break;
      case CKA_KEY_TYPE:
        checkKeyTypeAgainstRecord(*record, fields.keyType);
        break;
      case CKA_ENCRYPT:
        fields.encrypt = readBool(*record);
        break;
      case CKA_WRAP:
        fields.wrap = readBool(*record);
        break;
      case CKA_VERIFY:
        fields.verify = readBool(*record);
        break;
      case CKA_VERIFY_RECOVER:
        fields.verifyRecover = readBool(*record);
        break;
      case CKA_DERIVE:
        fields.derive = readBool(*record);
        break;
      case CKA_START_DATE:
        fields.startDate = readDate(*record);
        break;
      case CKA_END_DATE:
        fields.endDate = readDate(*record);
        break;
      case CKA_MODULUS:
      case CKA_MODULUS_BITS:
      case CKA_PUBLIC_EXPONENT:
        // Only the kind of key is tested inside the loop. The comparison waits until after it, so
        // the key is decoded once for all three attributes.
        if (!rsa) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;  // checked against the record below
      case CKA_VALUE:
      case CKA_PRIME:
      case CKA_SUBPRIME:
      case CKA_BASE:
      case CKA_PRIME_BITS:
      case CKA_SUB_PRIME_BITS:
        if (!dsa) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;  // accepted as they are
      case CKA_EC_PARAMS:
      case CKA_EC_POINT:
        if (rsa) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;  // checked against an EC record below
      case CKA_LOCAL:
        // Whether the key was generated locally is told by the constructor's argument, so a
        // template may not claim it.
        P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
      default:
        unknownAttribute(type);
    }
  }
  if (rsa) {
    // Every comparison below is optional: an attribute the template leaves out is not missed,
    // because the record already holds the value.
    const QRNKeyRecords::RSAPublicKey key = QRNKeyRecords::decodeRSAPublicKey(info.publicKey);
    if (const CK_ATTRIBUTE* modulus = findAttribute(attributes, CKA_MODULUS)) {
      if (compareNumber(*modulus, key.modulus) != 0) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    }
    if (const CK_ATTRIBUTE* bits = findAttribute(attributes, CKA_MODULUS_BITS)) {
      // Here the count comes from the decoded modulus: 256 bytes give 2048.
      if (readULong(*bits) != 8 * static_cast<CK_ULONG>(key.modulus.getLength())) {
        P11_THROW(CKR_TEMPLATE_INCONSISTENT);
      }
    }
    if (const CK_ATTRIBUTE* exponent = findAttribute(attributes, CKA_PUBLIC_EXPONENT)) {
      if (compareNumber(*exponent, key.publicExponent) != 0) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    }
  } else if (fields.keyType == CKK_EC) {
    if (const CK_ATTRIBUTE* params = findAttribute(attributes, CKA_EC_PARAMS)) {
      // compareNumber() also serves for the encoded parameters. Their DER encoding starts with a
      // nonzero tag, 06 for a named curve, so a matching record loses no byte to the zero
      // stripping.
      if (compareNumber(*params, info.parameters) != 0) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    }
    if (const CK_ATTRIBUTE* point = findAttribute(attributes, CKA_EC_POINT)) {
      if (QRNKeyRecords::decodeBitString(toBuffer(*point)).compare(info.bitString) != 0) {
        P11_THROW(CKR_TEMPLATE_INCOMPLETE);
      }
    }
  }
  return fields;
}

// First encodes a record from the template, then runs the same template through the
// record-and-template constructor, which reads the label, flags and dates and compares the key
// values with the new record.
PublicKeyObject::PublicKeyObject(const AttributeMap& attributes, bool local)
    : PublicKeyObject(rsaPublicKeyInfoFromTemplate(attributes), attributes, local) {}

PublicKeyObject::PublicKeyObject(const QRNBuffer& subjectPublicKeyInfo,
                                 const AttributeMap& attributes, bool local)
    : PublicKeyObject(checkTemplate(subjectPublicKeyInfo, attributes), local) {}

// The record is passed by reference and copied into the object, while the other buffers are moved.
// The parameter is this constructor's own, so emptying it affects nobody else.
PublicKeyObject::PublicKeyObject(Fields fields, bool local)
    : PublicKeyObject(fields.record, local, std::move(fields.label), std::move(fields.subject),
                      std::move(fields.id), fields.token, fields.isPrivate, fields.modifiable,
                      fields.startDate, fields.endDate, fields.derive, fields.encrypt,
                      fields.verify, fields.verifyRecover, fields.wrap) {}

// All other ways to build a public key end here, apart from copying. The key type is read from the
// record rather than passed in, so the two cannot disagree, and an unsupported record throws
// before the members are set.
PublicKeyObject::PublicKeyObject(const QRNBuffer& subjectPublicKeyInfo, bool local,
                                 QRNBuffer label, QRNBuffer subject, QRNBuffer id, bool token,
                                 bool isPrivate, bool modifiable, const DateValue& startDate,
                                 const DateValue& endDate, bool derive, bool encrypt, bool verify,
                                 bool verifyRecover, bool wrap)
    : KeyObject(keyKindOf(subjectPublicKeyInfo), local, std::move(label), std::move(id), token,
                isPrivate, modifiable, startDate, endDate, derive),
      record_(subjectPublicKeyInfo),
      subject_(std::move(subject)),
      encrypt_(encrypt),
      verify_(verify),
      verifyRecover_(verifyRecover),
      wrap_(wrap) {
  traceObjectEntry("PublicKeyObject constructor");
  traceObjectExit("PublicKeyObject constructor");
}

PublicKeyObject::PublicKeyObject(const PublicKeyObject& other)
    : KeyObject(other),
      record_(other.record_),
      subject_(other.subject_),
      encrypt_(other.encrypt_),
      verify_(other.verify_),
      verifyRecover_(other.verifyRecover_),
      wrap_(other.wrap_) {
  traceObjectEntry("PublicKeyObject cpy");
  traceObjectExit("PublicKeyObject cpy");
}

std::unique_ptr<Object> PublicKeyObject::clone() const {
  return std::make_unique<PublicKeyObject>(*this);
}

// Converts again at each call. KeyCache works on private key objects only, so nothing is kept for
// public ones.
QRNKRYKey PublicKeyObject::getKryKey() const { return QRNKRYUtility::convertPublicKey(record_); }

void PublicKeyObject::getAttribute(CK_ATTRIBUTE& record) const {
  // Tested ahead of the switch, so these types never reach KeyObject, even when this kind of key
  // has no such value and the request is refused.
  if (isDerivedPublicValue(record.type)) {
    writeDerivedPublicValue(record, derivePublicValue(record_, record.type));
    return;
  }
  switch (record.type) {
    case CKA_SUBJECT:
      writeBytes(record, subject_);
      return;
    case CKA_ENCRYPT:
      writeBool(record, canEncryptOrDecrypt(getKeyType()));
      return;
    case CKA_VERIFY:
      writeBool(record, canSignOrVerify(getKeyType()));
      return;
    case CKA_WRAP:
    case CKA_VERIFY_RECOVER:
      // Answered as false for every public key, and compareAttribute() below agrees, so a search
      // and a read give the same picture.
      writeBool(record, false);
      return;
    default:
      KeyObject::getAttribute(record);
  }
}

int32_t PublicKeyObject::compareAttribute(const CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_SUBJECT:
      return compareBytes(subject_, toBuffer(record));
    case CKA_ENCRYPT: {
      const bool wanted = readBool(record);
      return compareBool(canEncryptOrDecrypt(getKeyType()), wanted);
    }
    case CKA_VERIFY: {
      const bool wanted = readBool(record);
      return compareBool(canSignOrVerify(getKeyType()), wanted);
    }
    case CKA_WRAP:
    case CKA_VERIFY_RECOVER:
      return compareBool(false, readBool(record));
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_EC_PARAMS:
    case CKA_EC_POINT:
      // Leading zero bytes in the searched value do not matter: 00 01 00 01 finds the exponent 01
      // 00 01. On a key of another kind the derived value is empty, so a record with a nonzero
      // byte does not match.
      return compareNumber(record, derivePublicValue(record_, record.type));
    default:  // CKA_VALUE, CKA_PRIME, CKA_SUBPRIME, CKA_BASE are not searched for
      return KeyObject::compareAttribute(record);
  }
}

void PublicKeyObject::setAttribute(const CK_ATTRIBUTE& record) {
  // The switch only chooses which flag is meant. Cases without a flag return on their own, so the
  // pointer is set whenever the lines after the switch are reached.
  bool* flag = nullptr;
  switch (record.type) {
    case CKA_SUBJECT:
      if (isModifiable()) subject_ = toBuffer(record);
      return;
    case CKA_ENCRYPT:
      flag = &encrypt_;
      break;
    case CKA_WRAP:
      flag = &wrap_;
      break;
    case CKA_VERIFY:
      flag = &verify_;
      break;
    case CKA_VERIFY_RECOVER:
      flag = &verifyRecover_;
      break;
    default:
      KeyObject::setAttribute(record);
      return;
  }
  // One place reads the boolean for all four flags, and does so before the modifiable test, so a
  // malformed value is reported in either case.
  const bool value = readBool(record);
  if (isModifiable()) *flag = value;
}

// ---- PrivateKeyObject ------------------------------------------------------------

struct PrivateKeyObject::Fields {
  // The caller's plain record, not copied.
  const QRNBuffer* record = nullptr;
  QRNBuffer label;
  QRNBuffer subject;
  QRNBuffer id;
  bool token = false;
  bool modifiable = true;
  DateValue startDate = kNoDate;
  DateValue endDate = kNoDate;
  bool derive = false;
  bool decrypt = true;
  bool sign = true;
  bool signRecover = false;
  bool unwrap = false;
  // These three defaults belong together: a key that says nothing about extraction counts as never
  // extractable and always sensitive.
  bool extractable = false;
  bool alwaysSensitive = true;
  bool neverExtractable = true;
};

// Works like the public key check, with the plain record as the authority. The result still refers
// to that record, so it has to be used while the caller's buffer is alive.
PrivateKeyObject::Fields PrivateKeyObject::checkTemplate(const QRNBuffer& privateKeyInfo,
                                                         const AttributeMap& attributes) {
  QRNKeyRecords::PrivateKeyInfo info = QRNKeyRecords::decodePrivateKeyInfo(privateKeyInfo);
  if (info.algorithm == Algorithm::kUnknown) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  const CK_KEY_TYPE kind = keyTypeOf(info.algorithm);
  Fields fields;
  // Keeping the address avoids a further plain copy of the key. The constructors use it within the
  // same initializer, before the buffer can go away.
  fields.record = &privateKeyInfo;
  for (const auto& [type, record] : attributes) {
    switch (type) {
      case CKA_CLASS:
        if (readObjectClass(*record) != CKO_PRIVATE_KEY) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        break;
      case CKA_TOKEN:
        fields.token = readBool(*record);
        break;
      case CKA_MODIFIABLE:
        fields.modifiable = readBool(*record);
        break;
      case CKA_PRIVATE:
      case CKA_SENSITIVE:
        // False is refused for both attributes. That is why Fields has no member for either one
        // and the constructors pass true.
        if (!readBool(*record)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        break;
      case CKA_LABEL:
        fields.label = toBuffer(*record);
        break;
      case CKA_SUBJECT:
        fields.subject = toBuffer(*record);
        break;
      case CKA_ID:
        fields.id = toBuffer(*record);
        break;
      case CKA_VALUE:
        break;  // accepted, not used
      case CKA_KEY_TYPE:
        checkKeyTypeAgainstRecord(*record, kind);
        break;
      case CKA_DECRYPT:
        fields.decrypt = readBool(*record);
        break;
      case CKA_UNWRAP:
        fields.unwrap = readBool(*record);
        break;
      case CKA_SIGN:
        fields.sign = readBool(*record);
        break;
      case CKA_SIGN_RECOVER:
        fields.signRecover = readBool(*record);
        break;
      case CKA_DERIVE:
        fields.derive = readBool(*record);
        break;
      case CKA_EXTRACTABLE:
        fields.extractable = readBool(*record);
        break;
      case CKA_NEVER_EXTRACTABLE:
        fields.neverExtractable = readBool(*record);
        break;
      case CKA_ALWAYS_SENSITIVE:
        fields.alwaysSensitive = readBool(*record);
        break;
      case CKA_START_DATE:
        fields.startDate = readDate(*record);
        break;
      case CKA_END_DATE:
        fields.endDate = readDate(*record);
        break;
      case CKA_MODULUS:
      case CKA_PUBLIC_EXPONENT:
      case CKA_PRIVATE_EXPONENT:
      case CKA_PRIME_1:
      case CKA_PRIME_2:
      case CKA_EXPONENT_1:
      case CKA_EXPONENT_2:
      case CKA_COEFFICIENT:
        // As with public keys, the loop tests only the kind of key; the values are compared once
        // the record has been decoded.
        if (kind != CKK_RSA) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;  // checked against the record below
      case CKA_PRIME:
      case CKA_SUBPRIME:
      case CKA_BASE:
      case CKA_PRIME_BITS:
      case CKA_SUB_PRIME_BITS:
        break;  // accepted for every kind, not used
      case CKA_EC_PARAMS:
        if (kind != CKK_EC) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;  // checked against the record below
      case CKA_LOCAL:
        P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
      default:  // CKA_MODULUS_BITS among them
        unknownAttribute(type);
    }
  }
  if (kind == CKK_RSA) {
    // Not const because rsaComponent() hands out pointers to members that can be changed. Nothing
    // is changed here.
    QRNKeyRecords::RSAPrivateKey key = QRNKeyRecords::decodeRSAPrivateKey(info.privateKey);
    for (size_t i = 0; i < std::size(kRsaPrivateAttributes); ++i) {
      const CK_ATTRIBUTE* record = findAttribute(attributes, kRsaPrivateAttributes[i]);
      // Only components present in the template are compared. When the record was just encoded
      // from this same template, all eight are present. compareNumber() reads the caller's bytes
      // in place and ignores leading zeros.
      if (record != nullptr && compareNumber(*record, *rsaComponent(key, i)) != 0) {
        P11_THROW(CKR_TEMPLATE_INCONSISTENT);
      }
    }
  } else if (kind == CKK_EC) {
    if (const CK_ATTRIBUTE* params = findAttribute(attributes, CKA_EC_PARAMS)) {
      if (compareNumber(*params, info.parameters) != 0) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    }
  }
  return fields;
}

// The encoded record is a temporary. It lives until the delegated constructor has finished, which
// covers the pointer that checkTemplate() stores in Fields.
PrivateKeyObject::PrivateKeyObject(const AttributeMap& attributes, bool local)
    : PrivateKeyObject(rsaPrivateKeyInfoFromTemplate(attributes), attributes, local) {}

PrivateKeyObject::PrivateKeyObject(const QRNBuffer& privateKeyInfo, const AttributeMap& attributes,
                                   bool local)
    : PrivateKeyObject(checkTemplate(privateKeyInfo, attributes), local) {}

// The literal true is the sensitive flag, so every key made from a template is sensitive. The
// record pointer is always set here because Fields come from checkTemplate().
PrivateKeyObject::PrivateKeyObject(Fields fields, bool local)
    : PrivateKeyObject(*fields.record, local, std::move(fields.label), std::move(fields.subject),
                       std::move(fields.id), fields.token, fields.modifiable, fields.startDate,
                       fields.endDate, fields.derive, true, fields.decrypt, fields.sign,
                       fields.signRecover, fields.unwrap, fields.extractable,
                       fields.alwaysSensitive, fields.neverExtractable) {}

// The plain record is read twice, once for the key type and once for encryption, and only the
// encrypted form is stored. If the password could not be drawn at load, protecting the record
// draws it now, and a failure stops the construction. The literal true makes every private key
// object private.
PrivateKeyObject::PrivateKeyObject(const QRNBuffer& privateKeyInfo, bool local, QRNBuffer label,
                                   QRNBuffer subject, QRNBuffer id, bool token, bool modifiable,
                                   const DateValue& startDate, const DateValue& endDate,
                                   bool derive, bool sensitive, bool decrypt, bool sign,
                                   bool signRecover, bool unwrap, bool extractable,
                                   bool alwaysSensitive, bool neverExtractable)
    : KeyObject(keyKindOf(privateKeyInfo), local, std::move(label), std::move(id), token, true,
                modifiable, startDate, endDate, derive),
      protectedRecord_(protectPrivateKeyInfo(privateKeyInfo)),
      subject_(std::move(subject)),
      sensitive_(sensitive),
      decrypt_(decrypt),
      sign_(sign),
      signRecover_(signRecover),
      unwrap_(unwrap),
      extractable_(extractable),
      alwaysSensitive_(alwaysSensitive),
      neverExtractable_(neverExtractable) {
  traceObjectEntry("PrivateKeyObject constructor");
  traceObjectExit("PrivateKeyObject constructor");
}

// The protected record is copied as it is, not decrypted and protected again. A clone therefore
// brings the same bytes as its source, and KeyCache::keyOf() finds the kept key for it under the
// same handle.
PrivateKeyObject::PrivateKeyObject(const PrivateKeyObject& other)
    : KeyObject(other),
      protectedRecord_(other.protectedRecord_),
      subject_(other.subject_),
      sensitive_(other.sensitive_),
      decrypt_(other.decrypt_),
      sign_(other.sign_),
      signRecover_(other.signRecover_),
      unwrap_(other.unwrap_),
      extractable_(other.extractable_),
      alwaysSensitive_(other.alwaysSensitive_),
      neverExtractable_(other.neverExtractable_) {
  traceObjectEntry("PrivateKeyObject cpy");
  traceObjectExit("PrivateKeyObject cpy");
}

std::unique_ptr<Object> PrivateKeyObject::clone() const {
  return std::make_unique<PrivateKeyObject>(*this);
}

// Decrypts at each call and returns the plain record, so callers should hold the result no longer
// than they need it.
QRNBuffer PrivateKeyObject::getPrivateKeyInfo() const {
  return inMemoryKeyProtector().unprotect(protectedRecord_);
}

// The costly path that KeyCache::keyOf() takes when it has no matching entry. The plain record is
// a temporary and is gone when the conversion returns.
QRNKRYKey PrivateKeyObject::getKryKey() const {
  return QRNKRYUtility::convertPrivateKey(getPrivateKeyInfo());
}

void PrivateKeyObject::getAttribute(CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_VALUE:
      // Either condition is enough. For keys made from a template sensitive_ is true, so the test
      // holds whatever extractable_ says; only the constructor with the full argument list can set
      // sensitive_ to false.
      if (sensitive_ || !extractable_) refuseAttribute(record, CKR_ATTRIBUTE_SENSITIVE);
      writeBytes(record, derivePrivateValue(getPrivateKeyInfo(), record.type));
      return;
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_EC_PARAMS:
      // These values are public even though they are read from the private record, so sensitivity
      // is not tested. Each read still costs a decryption and a decode.
      writeBytes(record, derivePrivateValue(getPrivateKeyInfo(), record.type));
      return;
    case CKA_SUBJECT:
      writeBytes(record, subject_);
      return;
    case CKA_SENSITIVE:
      writeBool(record, sensitive_);
      return;
    case CKA_DECRYPT:
      // Depends on the key type as for public keys: RSA gives true, DSA false, and EC raises the
      // exception. The stored decrypt_ does not enter into it.
      writeBool(record, canEncryptOrDecrypt(getKeyType()));
      return;
    case CKA_UNWRAP:
      writeBool(record, unwrap_);
      return;
    case CKA_SIGN:
      writeBool(record, canSignOrVerify(getKeyType()));
      return;
    case CKA_SIGN_RECOVER:
      writeBool(record, signRecover_);
      return;
    case CKA_EXTRACTABLE:
      writeBool(record, extractable_);
      return;
    case CKA_NEVER_EXTRACTABLE:
      writeBool(record, neverExtractable_);
      return;
    case CKA_ALWAYS_SENSITIVE:
      writeBool(record, alwaysSensitive_);
      return;
    default:
      KeyObject::getAttribute(record);
  }
}

int32_t PrivateKeyObject::compareAttribute(const CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_SUBJECT:
      return compareBytes(subject_, toBuffer(record));
    case CKA_SENSITIVE:
      return compareBool(sensitive_, readBool(record));
    case CKA_DECRYPT: {
      // The local variable fixes the order, as in the other classes: a malformed record is
      // reported before an EC key makes the capability test throw.
      const bool wanted = readBool(record);
      return compareBool(canEncryptOrDecrypt(getKeyType()), wanted);
    }
    case CKA_UNWRAP:
      return compareBool(unwrap_, readBool(record));
    case CKA_SIGN: {
      const bool wanted = readBool(record);
      return compareBool(canSignOrVerify(getKeyType()), wanted);
    }
    case CKA_SIGN_RECOVER:
      return compareBool(signRecover_, readBool(record));
    case CKA_EXTRACTABLE:
      return compareBool(extractable_, readBool(record));
    case CKA_NEVER_EXTRACTABLE:
      return compareBool(neverExtractable_, readBool(record));
    case CKA_ALWAYS_SENSITIVE:
      return compareBool(alwaysSensitive_, readBool(record));
    default:  // the key values are not searched for
      return KeyObject::compareAttribute(record);
  }
}

// Stricter than the public key's version: only the subject, and through KeyObject the identifier
// and what Object allows, can change after creation.
void PrivateKeyObject::setAttribute(const CK_ATTRIBUTE& record) {
  switch (record.type) {
    case CKA_SUBJECT:
      if (isModifiable()) subject_ = toBuffer(record);
      return;
    case CKA_SENSITIVE:
    case CKA_DECRYPT:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_EXTRACTABLE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
      // Thrown without reading the value or asking isModifiable(), so even setting a flag to the
      // value it already has is refused. What a private key may do and how it is guarded stays as
      // the constructor set it.
      P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
    default:
      KeyObject::setAttribute(record);
  }
}
