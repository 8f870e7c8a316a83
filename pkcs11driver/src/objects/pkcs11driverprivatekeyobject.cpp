// PrivateKeyObject: an RSA, DSA, EC, Edwards or DH private key, held only as a PKCS#8
// EncryptedPrivateKeyInfo under the in-memory key password; the plain
// record exists only in wiped temporaries while a value is worked out or
// the key is used.
//
// Where the call's profile says so, C_CreateObject also takes EC keys (the
// named curve and the private scalar; the public point is computed, so the
// key has an identifier and pairs with its certificate or public key) and
// DSA keys (the domain and the private value, whose public value the
// conversion computes), Edwards keys (the curve and the seed) and DH keys
// (the domain and the private value), and CKA_MODULUS_BITS of RSA keys is
// answered, searched for and checked in templates.
#include <utility>

#include "base/qrnexception.h"
#include "common/pkcs11driverexception.h"
#include "common/pkcs11driverprofile.h"
#include "keys/qrnkeyconversion.h"
#include "keys/qrnkeyrecords.h"
#include "kry/qrnkryutility.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "objects/pkcs11driverkeyrules.h"

namespace PKCS11Driver {

using qrnkeyrecords::Algorithm;
using namespace keyrules;

namespace {

// CKA_DECRYPT and CKA_SIGN answer the key type's capability (where the
// profile separates key roles, within what the template kept: a private
// half made only to unwrap stays unable to decrypt the blobs its public
// half wraps); the others
// their stored value. None can be changed by C_SetAttributeValue but
// CKA_WRAP_WITH_TRUSTED (where the profile wraps with trusted keys), which
// is only ever turned on; a copy may make the key unextractable. A template
// must not make a private key anything but sensitive. Where usage is
// policed, the answer is what the key may do (allowsUse).
const FlagRule<PrivateKeyFlags> kPrivateFlags[] = {
    {.type = CKA_SENSITIVE,
     .stored = &PrivateKeyFlags::sensitive,
     .settable = false,
     .mustBeTrue = true,
     .direction = Direction::OnlyOn},
    {.type = CKA_DECRYPT,
     .stored = &PrivateKeyFlags::decrypt,
     .fromKeyType = canEncryptOrDecrypt,
     .settable = false,
     .storedWithinTypeWhere = &Profile::keySeparation},
    {.type = CKA_SIGN,
     .stored = &PrivateKeyFlags::sign,
     .fromKeyType = canSignOrVerify,
     .settable = false,
     .storedWithinTypeWhere = &Profile::keySeparation},
    {CKA_SIGN_RECOVER, &PrivateKeyFlags::signRecover, nullptr, false},
    {CKA_UNWRAP, &PrivateKeyFlags::unwrap, nullptr, false},
    {.type = CKA_EXTRACTABLE,
     .stored = &PrivateKeyFlags::extractable,
     .settable = false,
     .direction = Direction::OnlyOff},
    {CKA_ALWAYS_SENSITIVE, &PrivateKeyFlags::alwaysSensitive, nullptr, false},
    {CKA_NEVER_EXTRACTABLE, &PrivateKeyFlags::neverExtractable, nullptr, false},
    {.type = CKA_WRAP_WITH_TRUSTED,
     .stored = &PrivateKeyFlags::wrapWithTrusted,
     .direction = Direction::OnlyOn,
     .onlyWhere = &Profile::trustedWrapping},
};

// A private key value worked out of a PrivateKeyInfo; empty when the key's
// kind has no such value. id-ecPublicKey is the identifier of EC private
// keys in PrivateKeyInfo records too.
QRNBuffer derivePrivateValue(const QRNBuffer& privateKeyInfo, CK_ATTRIBUTE_TYPE type) {
  qrnkeyrecords::PrivateKeyInfo info = qrnkeyrecords::decodePrivateKeyInfo(privateKeyInfo);
  switch (type) {
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
      if (info.algorithm != Algorithm::kRSA) return {};
      {
        qrnkeyrecords::RSAPrivateKey rsa = qrnkeyrecords::decodeRSAPrivateKey(info.privateKey);
        return type == CKA_MODULUS ? std::move(rsa.modulus) : std::move(rsa.publicExponent);
      }
    case CKA_EC_PARAMS:
      if (qrnkeyrecords::isEdwards(info.algorithm)) {
        return qrnkeyrecords::edwardsParameters(info.algorithm);
      }
      if (info.algorithm != Algorithm::kEC) return {};
      return info.parameters;
    case CKA_VALUE:
      if (qrnkeyrecords::isEdwards(info.algorithm)) return qrnkeyrecords::edwardsSeedOf(info);
      if (info.algorithm == Algorithm::kDH)
        return qrnkeyrecords::decodeInteger(info.privateKey, true);
      if (info.algorithm != Algorithm::kEC) return {};
      return std::move(info.privateKey);
    case CKA_PRIME:
    case CKA_BASE: {
      if (info.algorithm != Algorithm::kDH) return {};
      qrnkeyrecords::DHParameters dh = qrnkeyrecords::decodeDHParameters(info.parameters);
      return type == CKA_PRIME ? std::move(dh.p) : std::move(dh.g);
    }
    default:
      return {};
  }
}

// The RSA private-key attributes in the order of the RSAPrivateKey
// structure.
constexpr CK_ATTRIBUTE_TYPE kRsaPrivateAttributes[] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};

QRNBuffer* rsaComponent(qrnkeyrecords::RSAPrivateKey& key, size_t index) {
  QRNBuffer* parts[] = {&key.modulus, &key.publicExponent, &key.privateExponent, &key.prime1,
                        &key.prime2,  &key.exponent1,      &key.exponent2,       &key.coefficient};
  return parts[index];
}

// C_CreateObject of an RSA private key: the record the template describes.
QRNBuffer rsaPrivateKeyInfoFromTemplate(const AttributeMap& attributes) {
  if (const CK_ATTRIBUTE* type = findAttribute(attributes, CKA_KEY_TYPE)) {
    if (readKeyType(*type) != CKK_RSA) P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
  } else if (findAttribute(attributes, CKA_PRIME_1) == nullptr) {
    P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  }
  qrnkeyrecords::RSAPrivateKey key;
  for (size_t i = 0; i < std::size(kRsaPrivateAttributes); ++i) {
    const CK_ATTRIBUTE* record = findAttribute(attributes, kRsaPrivateAttributes[i]);
    if (record == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    *rsaComponent(key, i) = sensitiveBuffer(*record);
  }
  return qrnkeyrecords::encodeRSAPrivateKeyInfo(key);
}

// C_CreateObject of an EC private key: CKA_EC_PARAMS names the curve, by
// its OBJECT IDENTIFIER only; CKA_VALUE is the private scalar.
QRNBuffer ecPrivateKeyInfoFromTemplate(const AttributeMap& attributes) {
  const CK_ATTRIBUTE* params = findAttribute(attributes, CKA_EC_PARAMS);
  const CK_ATTRIBUTE* value = findAttribute(attributes, CKA_VALUE);
  if (params == nullptr || value == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  const QRNBuffer curve = toBuffer(*params);
  const QRNBuffer scalar = sensitiveBuffer(*value);
  try {
    return QRNKRYUtility::ecPrivateKeyInfoOfScalar(curve, scalar);
  } catch (const QRNException& e) {
    // Parameters that are no curve identifier, a curve not known, a scalar
    // that is no key of the curve; anything else is the library's failure.
    if (refusesKeyValues(e)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    throw;
  }
}

// C_CreateObject of a DSA private key: the domain and the private value
// CKA_VALUE, checked by the library and kept as the record a generated key
// has (its public value is worked out of it where needed: the identifier,
// the placeholder certificate of the stored key).
QRNBuffer dsaPrivateKeyInfoFromTemplate(const AttributeMap& attributes) {
  const QRNDSAParameters domain = dsaParametersOf(attributes);
  const CK_ATTRIBUTE* value = findAttribute(attributes, CKA_VALUE);
  if (value == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  const QRNBuffer x = sensitiveBuffer(*value);
  try {
    return QRNKRYUtility::dsaPrivateKeyInfo(domain, x);
  } catch (const QRNException& e) {
    if (refusesKeyValues(e)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    throw;
  }
}

// C_CreateObject of an Edwards private key, where the profile takes them:
// CKA_EC_PARAMS names the curve, CKA_VALUE is the seed of its length.
QRNBuffer edwardsPrivateKeyInfoFromTemplate(const AttributeMap& attributes) {
  const CK_ATTRIBUTE* params = findAttribute(attributes, CKA_EC_PARAMS);
  const CK_ATTRIBUTE* value = findAttribute(attributes, CKA_VALUE);
  if (params == nullptr || value == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  const Algorithm curve = qrnkeyrecords::edwardsAlgorithmOfParameters(toBuffer(*params));
  const QRNBuffer seed = sensitiveBuffer(*value);
  if (curve == Algorithm::kUnknown || seed.getLength() != qrnkeyrecords::edwardsKeyLength(curve)) {
    P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  }
  return qrnkeyrecords::encodeEdwardsPrivateKeyInfo(curve, seed);
}

// C_CreateObject of a DH private key, where the profile takes DH keys: the
// domain and the private value CKA_VALUE, checked by the library.
QRNBuffer dhPrivateKeyInfoFromTemplate(const AttributeMap& attributes) {
  const QRNDHParameters domain = dhParametersOf(attributes);
  const CK_ATTRIBUTE* value = findAttribute(attributes, CKA_VALUE);
  if (value == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  try {
    return QRNKRYUtility::dhPrivateKeyInfo(domain, sensitiveBuffer(*value));
  } catch (const QRNException& e) {
    if (refusesKeyValues(e)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    throw;
  }
}

// CKA_PUBLIC_KEY_INFO: what the record carries, or for an Edwards or DH
// key the public half computed from its private value.
QRNBuffer publicKeyInfoOf(const QRNBuffer& privateKeyInfo, CK_KEY_TYPE kind) {
  if (kind == CKK_EC_EDWARDS || kind == CKK_DH) {
    return QRNKRYUtility::publicKeyInfoOfPrivateKey(privateKeyInfo);
  }
  return qrnkeyrecords::publicKeyInfoOfPrivateKeyInfo(privateKeyInfo);
}

QRNBuffer privateKeyInfoFromTemplate(const AttributeMap& attributes) {
  const CK_ATTRIBUTE* type = findAttribute(attributes, CKA_KEY_TYPE);
  if (type != nullptr && callProfile().ecPrivateKeyTemplates && readKeyType(*type) == CKK_EC) {
    return ecPrivateKeyInfoFromTemplate(attributes);
  }
  if (type != nullptr && callProfile().dsaKeyTemplates && readKeyType(*type) == CKK_DSA) {
    return dsaPrivateKeyInfoFromTemplate(attributes);
  }
  if (type != nullptr && callProfile().edwardsKeys && readKeyType(*type) == CKK_EC_EDWARDS) {
    return edwardsPrivateKeyInfoFromTemplate(attributes);
  }
  if (type != nullptr && callProfile().dhKeys && readKeyType(*type) == CKK_DH) {
    return dhPrivateKeyInfoFromTemplate(attributes);
  }
  return rsaPrivateKeyInfoFromTemplate(attributes);
}

}  // namespace

struct PrivateKeyObject::Fields : KeyValues, PrivateKeyFlags {
  // The caller's plain record, not copied.
  const QRNBuffer* record = nullptr;
};

PrivateKeyObject::Fields PrivateKeyObject::checkTemplate(const QRNBuffer& privateKeyInfo,
                                                         const AttributeMap& attributes,
                                                         bool local) {
  qrnkeyrecords::PrivateKeyInfo info = qrnkeyrecords::decodePrivateKeyInfo(privateKeyInfo);
  if (info.algorithm == Algorithm::kUnknown) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  const CK_KEY_TYPE kind = keyTypeOf(info.algorithm);
  Fields fields;
  fields.local = local;
  fields.record = &privateKeyInfo;
  for (const auto& [type, record] : attributes) {
    if (const auto* rule = findFlag(kPrivateFlags, type)) {
      readFlag(*rule, static_cast<PrivateKeyFlags&>(fields), *record);
      continue;
    }
    if (readKeyValue(*record, fields, true)) continue;
    switch (type) {
      case CKA_CLASS:
        if (readObjectClass(*record) != CKO_PRIVATE_KEY) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        break;
      case CKA_PRIVATE:
        if (!readBool(*record)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        break;
      case CKA_VALUE:
        break;  // accepted, not used
      case CKA_KEY_TYPE:
        checkKeyTypeAgainstRecord(*record, kind);
        break;
      case CKA_MODULUS:
      case CKA_PUBLIC_EXPONENT:
      case CKA_PRIVATE_EXPONENT:
      case CKA_PRIME_1:
      case CKA_PRIME_2:
      case CKA_EXPONENT_1:
      case CKA_EXPONENT_2:
      case CKA_COEFFICIENT:
        if (kind != CKK_RSA) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;  // checked against the record below
      case CKA_PRIME:
      case CKA_SUBPRIME:
      case CKA_BASE:
      case CKA_PRIME_BITS:
      case CKA_SUB_PRIME_BITS:
        break;  // accepted for every kind, not used
      case CKA_EC_PARAMS:
        if (kind != CKK_EC && kind != CKK_EC_EDWARDS) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;  // checked against the record below
      case CKA_VALUE_BITS:
        if (kind != CKK_DH) unknownAttribute(type);
        // Generation made the value of the size asked for; a created key's
        // is the value given.
        if (!local &&
            readULong(*record) != bitLength(qrnkeyrecords::decodeInteger(info.privateKey, true))) {
          P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        }
        break;
      case CKA_MODULUS_BITS:
        if (!callProfile().modulusBits) unknownAttribute(type);
        if (kind != CKK_RSA) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;  // checked against the record below
      case CKA_ALWAYS_AUTHENTICATE:
        if (!callProfile().laterAttributes) unknownAttribute(type);
        fields.alwaysAuthenticate = readBool(*record);
        break;
      case CKA_PUBLIC_KEY_INFO:
        if (!callProfile().laterAttributes) unknownAttribute(type);
        if (record->ulValueLen != 0 &&
            compareBytes(publicKeyInfoOf(privateKeyInfo, kind), toBuffer(*record)) != 0) {
          P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        }
        break;
      case CKA_LOCAL:
        P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
      default:
        unknownAttribute(type);
    }
  }
  if (kind == CKK_RSA) {
    qrnkeyrecords::RSAPrivateKey key = qrnkeyrecords::decodeRSAPrivateKey(info.privateKey);
    for (size_t i = 0; i < std::size(kRsaPrivateAttributes); ++i) {
      const CK_ATTRIBUTE* record = findAttribute(attributes, kRsaPrivateAttributes[i]);
      if (record != nullptr && compareNumber(*record, *rsaComponent(key, i)) != 0) {
        P11_THROW(CKR_TEMPLATE_INCONSISTENT);
      }
    }
    const CK_ATTRIBUTE* bits = findAttribute(attributes, CKA_MODULUS_BITS);
    if (bits != nullptr && compareModulusBits(*bits, key.modulus) != 0) {
      P11_THROW(CKR_TEMPLATE_INCONSISTENT);
    }
  } else if (kind == CKK_EC) {
    if (const CK_ATTRIBUTE* params = findAttribute(attributes, CKA_EC_PARAMS)) {
      if (compareNumber(*params, info.parameters) != 0) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    }
  } else if (kind == CKK_EC_EDWARDS) {
    if (const CK_ATTRIBUTE* params = findAttribute(attributes, CKA_EC_PARAMS)) {
      if (qrnkeyrecords::edwardsAlgorithmOfParameters(toBuffer(*params)) != info.algorithm) {
        P11_THROW(CKR_TEMPLATE_INCOMPLETE);
      }
    }
  }
  return fields;
}

PrivateKeyObject::PrivateKeyObject(const AttributeMap& attributes, bool local)
    : PrivateKeyObject(privateKeyInfoFromTemplate(attributes), attributes, local) {}

PrivateKeyObject::PrivateKeyObject(const QRNBuffer& privateKeyInfo, const AttributeMap& attributes,
                                   bool local)
    : PrivateKeyObject(checkTemplate(privateKeyInfo, attributes, local)) {}

PrivateKeyObject::PrivateKeyObject(const Fields& fields)
    : PrivateKeyObject(*fields.record, fields, fields) {}

namespace {

// The unwrapped record as the module keeps keys: one that converts to a
// library key, an EC key with its public point (OpenSSL computes a missing
// one when the key is built, and writes it back).
QRNBuffer keptRecordOfUnwrapped(const QRNBuffer& privateKeyInfo) {
  try {
    const qrnkeyrecords::PrivateKeyInfo info = qrnkeyrecords::decodePrivateKeyInfo(privateKeyInfo);
    if (info.algorithm == Algorithm::kUnknown) P11_THROW(CKR_WRAPPED_KEY_INVALID);
    const QRNKRYKey key = QRNKRYUtility::convertPrivateKey(privateKeyInfo);
    if (info.algorithm == Algorithm::kEC &&
        qrnkeyrecords::publicKeyInfoOfPrivateKeyInfo(privateKeyInfo).isEmpty()) {
      QRNBuffer whole = QRNKRYUtility::convertPrivateKey(key);
      if (qrnkeyrecords::publicKeyInfoOfPrivateKeyInfo(whole).isEmpty()) {
        P11_THROW(CKR_WRAPPED_KEY_INVALID);
      }
      return whole;
    }
  } catch (const PKCS11DriverException&) {
    throw;
  } catch (const QRNException&) {
    P11_THROW(CKR_WRAPPED_KEY_INVALID);
  }
  QRNBuffer copy = privateKeyInfo;
  copy.setSensitiveData();
  return copy;
}

}  // namespace

PrivateKeyObject PrivateKeyObject::unwrapped(const QRNBuffer& privateKeyInfo,
                                             const AttributeMap& attributes) {
  const QRNBuffer record = keptRecordOfUnwrapped(privateKeyInfo);
  Fields fields = checkTemplate(record, attributes, false);
  // Its value was known outside the token, in the wrapped form.
  fields.alwaysSensitive = false;
  fields.neverExtractable = false;
  return PrivateKeyObject(fields);
}

PrivateKeyObject::PrivateKeyObject(const QRNBuffer& privateKeyInfo, const KeyValues& values,
                                   const PrivateKeyFlags& flags)
    : KeyObject(keyKindOf(privateKeyInfo), values, true),
      protectedRecord_(protectPrivateKeyInfo(privateKeyInfo)),
      flags_(flags),
      reuse_(QRNKRYUtility::makePrivateKeyReuse(privateKeyInfo)) {
  traceObjectEntry("PrivateKeyObject constructor");
  traceObjectExit("PrivateKeyObject constructor");
}

PrivateKeyObject::PrivateKeyObject(const PrivateKeyObject& other)
    : KeyObject(other),
      protectedRecord_(other.protectedRecord_),
      flags_(other.flags_),
      reuse_(other.reuse_) {
  traceObjectEntry("PrivateKeyObject cpy");
  traceObjectExit("PrivateKeyObject cpy");
}

std::unique_ptr<Object> PrivateKeyObject::clone() const {
  return std::make_unique<PrivateKeyObject>(*this);
}

QRNBuffer PrivateKeyObject::getPrivateKeyInfo() const {
  return unprotectPrivateKeyInfo(protectedRecord_);
}

bool PrivateKeyObject::allowsUse(CK_FLAGS operation) const {
  CK_ATTRIBUTE_TYPE flag = 0;
  switch (operation) {
    case CKF_DECRYPT:
      flag = CKA_DECRYPT;
      break;
    case CKF_SIGN:
      flag = CKA_SIGN;
      break;
    case CKF_SIGN_RECOVER:
      flag = CKA_SIGN_RECOVER;
      break;
    default:
      return false;
  }
  return answer(*findFlag(kPrivateFlags, flag), flags_, getKeyType());
}

QRNKRYKey PrivateKeyObject::getKryKey() const {
  return QRNKRYUtility::convertPrivateKey(getPrivateKeyInfo());
}

QRNKRYKey PrivateKeyObject::getOperationKey() const {
  return QRNKRYUtility::convertPrivateKeyForUse(getPrivateKeyInfo(), reuse_.get());
}

void PrivateKeyObject::getAttribute(CK_ATTRIBUTE& record) const {
  if (const auto* rule = findFlag(kPrivateFlags, record.type)) {
    getFlag(*rule, flags_, getKeyType(), record);
    return;
  }
  if (record.type == CKA_MODULUS_BITS && callProfile().modulusBits) {
    const QRNBuffer modulus = derivePrivateValue(getPrivateKeyInfo(), CKA_MODULUS);
    if (modulus.isEmpty()) refuseAttribute(record, CKR_ATTRIBUTE_TYPE_INVALID);
    writeULong(record, bitLength(modulus));
    return;
  }
  if (callProfile().laterAttributes) {
    if (record.type == CKA_ALWAYS_AUTHENTICATE) {
      writeBool(record, flags_.alwaysAuthenticate);
      return;
    }
    if (record.type == CKA_PUBLIC_KEY_INFO) {
      writeBytes(record, publicKeyInfoOf(getPrivateKeyInfo(), getKeyType()));
      return;
    }
  }
  if (getKeyType() == CKK_DH) {
    switch (record.type) {
      case CKA_PRIME:
      case CKA_BASE:
        writeBytes(record, derivePrivateValue(getPrivateKeyInfo(), record.type));
        return;
      case CKA_VALUE_BITS:
        writeULong(record, bitLength(derivePrivateValue(getPrivateKeyInfo(), CKA_VALUE)));
        return;
      default:
        break;
    }
  }
  switch (record.type) {
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      // An RSA key holds them, and they are as secret as the key: a caller
      // learns that they are withheld, not that they are missing.
      if (callProfile().keySeparation && getKeyType() == CKK_RSA) {
        refuseAttribute(record, CKR_ATTRIBUTE_SENSITIVE);
      }
      KeyObject::getAttribute(record);
      return;
    case CKA_VALUE:
      if (flags_.sensitive || !flags_.extractable) {
        refuseAttribute(record, CKR_ATTRIBUTE_SENSITIVE);
      }
      writeBytes(record, derivePrivateValue(getPrivateKeyInfo(), record.type));
      return;
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_EC_PARAMS:
      writeBytes(record, derivePrivateValue(getPrivateKeyInfo(), record.type));
      return;
    default:
      KeyObject::getAttribute(record);
  }
}

int32_t PrivateKeyObject::compareAttribute(const CK_ATTRIBUTE& record) const {
  if (const auto* rule = findFlag(kPrivateFlags, record.type)) {
    return compareFlag(*rule, flags_, getKeyType(), record);
  }
  // The key values are not searched for, but for the modulus size where the
  // profile answers it.
  if (record.type == CKA_MODULUS_BITS && callProfile().modulusBits) {
    return compareModulusBits(record, derivePrivateValue(getPrivateKeyInfo(), CKA_MODULUS));
  }
  if (callProfile().laterAttributes) {
    if (record.type == CKA_ALWAYS_AUTHENTICATE) {
      return compareBool(flags_.alwaysAuthenticate, readBool(record));
    }
    if (record.type == CKA_PUBLIC_KEY_INFO) {
      return compareBytes(publicKeyInfoOf(getPrivateKeyInfo(), getKeyType()), toBuffer(record));
    }
  }
  return KeyObject::compareAttribute(record);
}

CK_ULONG PrivateKeyObject::getSize() const {
  return Object::getSize() + static_cast<CK_ULONG>(protectedRecord_.getLength());
}

void PrivateKeyObject::copyAttribute(const CK_ATTRIBUTE& record) {
  if (const auto* rule = findFlag(kPrivateFlags, record.type)) {
    copyFlag(*rule, flags_, isModifiable(), record);
    return;
  }
  setAttribute(record);
}

void PrivateKeyObject::setAttribute(const CK_ATTRIBUTE& record) {
  if (const auto* rule = findFlag(kPrivateFlags, record.type)) {
    setFlag(*rule, flags_, isModifiable(), record);
    return;
  }
  KeyObject::setAttribute(record);
}

}  // namespace PKCS11Driver
