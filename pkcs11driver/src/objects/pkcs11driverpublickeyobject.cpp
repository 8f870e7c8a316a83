// PublicKeyObject: an RSA, DSA, EC, Edwards or DH public key, kept as its DER
// SubjectPublicKeyInfo; the key attributes are worked out of it at every
// call.
//
// Where the call's profile says so, CKA_EC_POINT is the DER OCTET STRING of
// the point rather than the record's BIT STRING, and a template or search
// may give the point in either of those encodings or bare (ecPointReadings);
// CKA_MODULUS_BITS of RSA keys is answered and searched for; C_CreateObject
// takes DSA, Edwards and DH keys.
#include <utility>
#include <vector>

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

// CKA_ENCRYPT and CKA_VERIFY answer the key type's capability (within the
// kept value where the profile separates key roles), CKA_WRAP and
// CKA_VERIFY_RECOVER false (the module does neither; each as kept where the
// profile wraps keys, recovers signatures); what the caller says is kept
// and may be changed. Where the profile wraps with trusted keys, CKA_TRUSTED
// as kept (which the session lets only the security officer turn on). Where
// usage is policed, the answer is what the key may do (allowsUse).
const FlagRule<PublicKeyFlags> kPublicFlags[] = {
    {.type = CKA_ENCRYPT,
     .stored = &PublicKeyFlags::encrypt,
     .fromKeyType = canEncryptOrDecrypt,
     .storedWithinTypeWhere = &Profile::keySeparation},
    {.type = CKA_VERIFY,
     .stored = &PublicKeyFlags::verify,
     .fromKeyType = canSignOrVerify,
     .storedWithinTypeWhere = &Profile::keySeparation},
    {CKA_VERIFY_RECOVER, &PublicKeyFlags::verifyRecover, never, true, false, &Profile::signRecover},
    {CKA_WRAP, &PublicKeyFlags::wrap, never, true, false, &Profile::wrapKeys},
    {.type = CKA_TRUSTED,
     .stored = &PublicKeyFlags::trusted,
     .onlyWhere = &Profile::trustedWrapping},
};

// A derived public value that comes out empty is an attribute the key does
// not hold.
void writeDerivedPublicValue(CK_ATTRIBUTE& record, const QRNBuffer& value) {
  writeBytes(record, value);
  if (value.isEmpty()) refuseAttribute(record, CKR_ATTRIBUTE_TYPE_INVALID);
}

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

// EC and Edwards keys answer CKA_EC_PARAMS and CKA_EC_POINT.
bool hasEcAttributes(Algorithm algorithm) {
  return algorithm == Algorithm::kEC || qrnkeyrecords::isEdwards(algorithm);
}

// A public key value worked out of a SubjectPublicKeyInfo; empty when the
// key's kind has no such value. An Edwards record names its curve by its
// algorithm alone; CKA_EC_PARAMS gives that identifier.
QRNBuffer derivePublicValue(const QRNBuffer& record, CK_ATTRIBUTE_TYPE type) {
  const qrnkeyrecords::PublicKeyInfo info = qrnkeyrecords::decodePublicKeyInfo(record);
  switch (type) {
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
      if (info.algorithm != Algorithm::kRSA) return {};
      {
        qrnkeyrecords::RSAPublicKey rsa = qrnkeyrecords::decodeRSAPublicKey(info.publicKey);
        return type == CKA_MODULUS ? std::move(rsa.modulus) : std::move(rsa.publicExponent);
      }
    case CKA_PRIME:
    case CKA_BASE:
      if (info.algorithm == Algorithm::kDH) {
        qrnkeyrecords::DHParameters dh = qrnkeyrecords::decodeDHParameters(info.parameters);
        return type == CKA_PRIME ? std::move(dh.p) : std::move(dh.g);
      }
      [[fallthrough]];
    case CKA_SUBPRIME:
      // DSA parameters may be left out of a record (inherited from a CA's).
      if (info.algorithm != Algorithm::kDSA || info.parameters.isEmpty()) return {};
      {
        qrnkeyrecords::DSAParameters dss = qrnkeyrecords::decodeDSAParameters(info.parameters);
        if (type == CKA_PRIME) return std::move(dss.p);
        if (type == CKA_SUBPRIME) return std::move(dss.q);
        return std::move(dss.g);
      }
    case CKA_VALUE:
      if (info.algorithm != Algorithm::kDSA && info.algorithm != Algorithm::kDH) return {};
      return qrnkeyrecords::decodeInteger(info.publicKey);
    case CKA_EC_PARAMS:
      if (qrnkeyrecords::isEdwards(info.algorithm)) {
        return qrnkeyrecords::edwardsParameters(info.algorithm);
      }
      if (info.algorithm != Algorithm::kEC) return {};
      return info.parameters;
    case CKA_EC_POINT:
      if (!hasEcAttributes(info.algorithm)) return {};
      if (callProfile().ecPointAsOctetString) {
        return qrnkeyrecords::encodeOctetString(info.publicKey);
      }
      return info.bitString;
    default:
      return {};
  }
}

// The point octets a CKA_EC_POINT value may stand for where the profile
// takes either encoding: the contents of the DER OCTET STRING or of the DER
// BIT STRING without unused bits that makes up the whole value, then the
// value itself, a bare point as some clients send it. The readings cannot
// both be points of one curve: a wrapped point is two or three bytes longer
// than the bare one, and no curve has points of both lengths.
std::vector<QRNBuffer> ecPointReadings(const QRNBuffer& value) {
  std::vector<QRNBuffer> readings;
  for (QRNBuffer (*unwrap)(const QRNBuffer&) :
       {qrnkeyrecords::decodeOctetString, qrnkeyrecords::decodeBitStringBytes}) {
    try {
      readings.push_back(unwrap(value));
    } catch (const QRNASNException&) {
      // not this encoding
    }
  }
  readings.push_back(value);
  return readings;
}

bool isEcPointOf(const CK_ATTRIBUTE& record, const qrnkeyrecords::PublicKeyInfo& info) {
  if (!hasEcAttributes(info.algorithm)) return false;
  for (const QRNBuffer& reading : ecPointReadings(toBuffer(record))) {
    if (reading == info.publicKey) return true;
  }
  return false;
}

// CKA_EC_PARAMS against a record: an Edwards curve by either of its names.
int32_t compareEcParameters(const CK_ATTRIBUTE& record, const qrnkeyrecords::PublicKeyInfo& info) {
  if (qrnkeyrecords::isEdwards(info.algorithm)) {
    return qrnkeyrecords::edwardsAlgorithmOfParameters(toBuffer(record)) == info.algorithm ? 0 : 1;
  }
  return compareNumber(record, info.parameters);
}

// The modulus whose size is CKA_MODULUS_BITS; empty for a key that is not
// RSA.
QRNBuffer rsaModulusOf(const qrnkeyrecords::PublicKeyInfo& info) {
  if (info.algorithm != Algorithm::kRSA) return {};
  return qrnkeyrecords::decodeRSAPublicKey(info.publicKey).modulus;
}

// C_CreateObject of an RSA public key: the record the template describes.
QRNBuffer rsaPublicKeyInfoFromTemplate(const AttributeMap& attributes) {
  if (const CK_ATTRIBUTE* type = findAttribute(attributes, CKA_KEY_TYPE)) {
    if (readKeyType(*type) != CKK_RSA) P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
  } else if (findAttribute(attributes, CKA_MODULUS) == nullptr) {
    P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  }
  const CK_ATTRIBUTE* modulus = findAttribute(attributes, CKA_MODULUS);
  if (modulus == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  const QRNBuffer m = toBuffer(*modulus);
  // Where the profile answers CKA_MODULUS_BITS, the record's check is the
  // only one; otherwise the size counts the given bytes here as well.
  const CK_ATTRIBUTE* bits = findAttribute(attributes, CKA_MODULUS_BITS);
  if (bits != nullptr && !callProfile().modulusBits) {
    if (readULong(*bits) != 8 * static_cast<CK_ULONG>(m.getLength())) {
      P11_THROW(CKR_TEMPLATE_INCONSISTENT);
    }
  }
  const CK_ATTRIBUTE* exponent = findAttribute(attributes, CKA_PUBLIC_EXPONENT);
  if (exponent == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  return qrnkeyrecords::encodeRSAPublicKeyInfo(m, toBuffer(*exponent));
}

// C_CreateObject of an EC public key, where the profile takes either
// encoding of CKA_EC_POINT: the record of CKA_EC_PARAMS and the first
// reading of CKA_EC_POINT that is a point of that curve.
QRNBuffer ecPublicKeyInfoFromTemplate(const AttributeMap& attributes) {
  const CK_ATTRIBUTE* params = findAttribute(attributes, CKA_EC_PARAMS);
  const CK_ATTRIBUTE* point = findAttribute(attributes, CKA_EC_POINT);
  if (params == nullptr || point == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  const QRNBuffer parameters = toBuffer(*params);
  for (const QRNBuffer& reading : ecPointReadings(toBuffer(*point))) {
    QRNBuffer record = qrnkeyrecords::encodeECPublicKeyInfo(parameters, reading);
    try {
      QRNKRYUtility::convertPublicKey(record);  // a point of a known curve
      return record;
    } catch (const QRNException&) {
      // the next reading
    }
  }
  P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
}

// C_CreateObject of an Edwards public key, where the profile takes them:
// CKA_EC_PARAMS names the curve, CKA_EC_POINT is the first reading of the
// curve's point length.
QRNBuffer edwardsPublicKeyInfoFromTemplate(const AttributeMap& attributes) {
  const CK_ATTRIBUTE* params = findAttribute(attributes, CKA_EC_PARAMS);
  const CK_ATTRIBUTE* point = findAttribute(attributes, CKA_EC_POINT);
  if (params == nullptr || point == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  const Algorithm curve = qrnkeyrecords::edwardsAlgorithmOfParameters(toBuffer(*params));
  if (curve == Algorithm::kUnknown) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  for (const QRNBuffer& reading : ecPointReadings(toBuffer(*point))) {
    if (reading.getLength() == qrnkeyrecords::edwardsKeyLength(curve)) {
      return qrnkeyrecords::encodeEdwardsPublicKeyInfo(curve, reading);
    }
  }
  P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
}

// C_CreateObject of a DSA public key, where the profile takes DSA key
// templates: the domain and the public value CKA_VALUE, checked by the
// library.
QRNBuffer dsaPublicKeyInfoFromTemplate(const AttributeMap& attributes) {
  const QRNDSAParameters domain = dsaParametersOf(attributes);
  const CK_ATTRIBUTE* value = findAttribute(attributes, CKA_VALUE);
  if (value == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  const QRNBuffer y = toBuffer(*value);
  try {
    return QRNKRYUtility::dsaPublicKeyInfo(domain, y);
  } catch (const QRNException& e) {
    if (refusesKeyValues(e)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    throw;
  }
}

// C_CreateObject of a DH public key, where the profile takes DH keys: the
// domain and the public value CKA_VALUE, checked by the library.
QRNBuffer dhPublicKeyInfoFromTemplate(const AttributeMap& attributes) {
  const QRNDHParameters domain = dhParametersOf(attributes);
  const CK_ATTRIBUTE* value = findAttribute(attributes, CKA_VALUE);
  if (value == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  try {
    return QRNKRYUtility::dhPublicKeyInfo(domain, toBuffer(*value));
  } catch (const QRNException& e) {
    if (refusesKeyValues(e)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    throw;
  }
}

QRNBuffer publicKeyInfoFromTemplate(const AttributeMap& attributes) {
  const CK_ATTRIBUTE* type = findAttribute(attributes, CKA_KEY_TYPE);
  if (type != nullptr && callProfile().ecPointAsOctetString && readKeyType(*type) == CKK_EC) {
    return ecPublicKeyInfoFromTemplate(attributes);
  }
  if (type != nullptr && callProfile().dsaKeyTemplates && readKeyType(*type) == CKK_DSA) {
    return dsaPublicKeyInfoFromTemplate(attributes);
  }
  if (type != nullptr && callProfile().edwardsKeys && readKeyType(*type) == CKK_EC_EDWARDS) {
    return edwardsPublicKeyInfoFromTemplate(attributes);
  }
  if (type != nullptr && callProfile().dhKeys && readKeyType(*type) == CKK_DH) {
    return dhPublicKeyInfoFromTemplate(attributes);
  }
  return rsaPublicKeyInfoFromTemplate(attributes);
}

}  // namespace

struct PublicKeyObject::Fields : KeyValues, PublicKeyFlags {
  QRNBuffer record;
  CK_KEY_TYPE keyType = CKK_RSA;
};

PublicKeyObject::Fields PublicKeyObject::checkTemplate(const QRNBuffer& subjectPublicKeyInfo,
                                                       const AttributeMap& attributes, bool local) {
  const qrnkeyrecords::PublicKeyInfo info =
      qrnkeyrecords::decodePublicKeyInfo(subjectPublicKeyInfo);
  if (info.algorithm == Algorithm::kUnknown) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  Fields fields;
  fields.local = local;
  fields.record = subjectPublicKeyInfo;
  fields.keyType = keyTypeOf(info.algorithm);
  const bool rsa = fields.keyType == CKK_RSA;
  const bool dsa = fields.keyType == CKK_DSA;
  const bool dh = fields.keyType == CKK_DH;
  for (const auto& [type, record] : attributes) {
    if (const auto* rule = findFlag(kPublicFlags, type)) {
      readFlag(*rule, static_cast<PublicKeyFlags&>(fields), *record);
      continue;
    }
    if (readKeyValue(*record, fields, true)) continue;
    switch (type) {
      case CKA_CLASS:
        if (readObjectClass(*record) != CKO_PUBLIC_KEY) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        break;
      case CKA_PRIVATE:
        fields.isPrivate = readBool(*record);
        break;
      case CKA_KEY_TYPE:
        checkKeyTypeAgainstRecord(*record, fields.keyType);
        break;
      case CKA_MODULUS:
      case CKA_MODULUS_BITS:
      case CKA_PUBLIC_EXPONENT:
        if (!rsa) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;  // checked against the record below
      case CKA_VALUE:
      case CKA_PRIME:
      case CKA_BASE:
      case CKA_PRIME_BITS:
        if (!dsa && !dh) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;  // accepted as they are
      case CKA_SUBPRIME:
      case CKA_SUB_PRIME_BITS:
        if (!dsa) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;  // accepted as they are
      case CKA_EC_PARAMS:
      case CKA_EC_POINT:
        if (rsa || dh) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;  // checked against an EC record below
      case CKA_PUBLIC_KEY_INFO:
        if (!callProfile().laterAttributes) unknownAttribute(type);
        if (record->ulValueLen != 0 && compareBytes(subjectPublicKeyInfo, toBuffer(*record)) != 0) {
          P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        }
        break;
      case CKA_LOCAL:
        P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
      default:
        unknownAttribute(type);
    }
  }
  if (rsa) {
    const qrnkeyrecords::RSAPublicKey key = qrnkeyrecords::decodeRSAPublicKey(info.publicKey);
    if (const CK_ATTRIBUTE* modulus = findAttribute(attributes, CKA_MODULUS)) {
      if (compareNumber(*modulus, key.modulus) != 0) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    }
    if (const CK_ATTRIBUTE* bits = findAttribute(attributes, CKA_MODULUS_BITS)) {
      const bool matches =
          callProfile().modulusBits
              ? compareModulusBits(*bits, key.modulus) == 0
              : readULong(*bits) == 8 * static_cast<CK_ULONG>(key.modulus.getLength());
      if (!matches) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
    }
    if (const CK_ATTRIBUTE* exponent = findAttribute(attributes, CKA_PUBLIC_EXPONENT)) {
      if (compareNumber(*exponent, key.publicExponent) != 0) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    }
  } else if (fields.keyType == CKK_EC || fields.keyType == CKK_EC_EDWARDS) {
    if (const CK_ATTRIBUTE* params = findAttribute(attributes, CKA_EC_PARAMS)) {
      if (compareEcParameters(*params, info) != 0) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    }
    if (const CK_ATTRIBUTE* point = findAttribute(attributes, CKA_EC_POINT)) {
      const bool matches =
          callProfile().ecPointAsOctetString
              ? isEcPointOf(*point, info)
              : qrnkeyrecords::decodeBitString(toBuffer(*point)).compare(info.bitString) == 0;
      if (!matches) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    }
  }
  return fields;
}

PublicKeyObject::PublicKeyObject(const AttributeMap& attributes, bool local)
    : PublicKeyObject(publicKeyInfoFromTemplate(attributes), attributes, local) {}

PublicKeyObject::PublicKeyObject(const QRNBuffer& subjectPublicKeyInfo,
                                 const AttributeMap& attributes, bool local)
    : PublicKeyObject(checkTemplate(subjectPublicKeyInfo, attributes, local)) {}

PublicKeyObject::PublicKeyObject(const Fields& fields)
    : PublicKeyObject(fields.record, fields, fields) {}

PublicKeyObject::PublicKeyObject(const QRNBuffer& subjectPublicKeyInfo, const KeyValues& values,
                                 const PublicKeyFlags& flags)
    : KeyObject(keyKindOf(subjectPublicKeyInfo), values, values.isPrivate),
      record_(subjectPublicKeyInfo),
      flags_(flags) {
  traceObjectEntry("PublicKeyObject constructor");
  traceObjectExit("PublicKeyObject constructor");
}

PublicKeyObject::PublicKeyObject(const PublicKeyObject& other)
    : KeyObject(other), record_(other.record_), flags_(other.flags_) {
  traceObjectEntry("PublicKeyObject cpy");
  traceObjectExit("PublicKeyObject cpy");
}

std::unique_ptr<Object> PublicKeyObject::clone() const {
  return std::make_unique<PublicKeyObject>(*this);
}

bool PublicKeyObject::allowsUse(CK_FLAGS operation) const {
  CK_ATTRIBUTE_TYPE flag = 0;
  switch (operation) {
    case CKF_ENCRYPT:
      flag = CKA_ENCRYPT;
      break;
    case CKF_VERIFY:
      flag = CKA_VERIFY;
      break;
    case CKF_VERIFY_RECOVER:
      flag = CKA_VERIFY_RECOVER;
      break;
    default:
      return false;
  }
  return answer(*findFlag(kPublicFlags, flag), flags_, getKeyType());
}

QRNKRYKey PublicKeyObject::getKryKey() const { return QRNKRYUtility::convertPublicKey(record_); }

void PublicKeyObject::getAttribute(CK_ATTRIBUTE& record) const {
  if (record.type == CKA_PUBLIC_KEY_INFO && callProfile().laterAttributes) {
    writeBytes(record, record_);
    return;
  }
  if (record.type == CKA_MODULUS_BITS && callProfile().modulusBits) {
    const QRNBuffer modulus = rsaModulusOf(qrnkeyrecords::decodePublicKeyInfo(record_));
    if (modulus.isEmpty()) refuseAttribute(record, CKR_ATTRIBUTE_TYPE_INVALID);
    writeULong(record, bitLength(modulus));
    return;
  }
  if (isDerivedPublicValue(record.type)) {
    writeDerivedPublicValue(record, derivePublicValue(record_, record.type));
    return;
  }
  if (const auto* rule = findFlag(kPublicFlags, record.type)) {
    getFlag(*rule, flags_, getKeyType(), record);
    return;
  }
  KeyObject::getAttribute(record);
}

int32_t PublicKeyObject::compareAttribute(const CK_ATTRIBUTE& record) const {
  if (record.type == CKA_PUBLIC_KEY_INFO && callProfile().laterAttributes) {
    return compareBytes(record_, toBuffer(record));
  }
  if (const auto* rule = findFlag(kPublicFlags, record.type)) {
    return compareFlag(*rule, flags_, getKeyType(), record);
  }
  if (record.type == CKA_MODULUS_BITS && callProfile().modulusBits) {
    return compareModulusBits(record, rsaModulusOf(qrnkeyrecords::decodePublicKeyInfo(record_)));
  }
  if (record.type == CKA_EC_POINT && callProfile().ecPointAsOctetString) {
    return isEcPointOf(record, qrnkeyrecords::decodePublicKeyInfo(record_)) ? 0 : 1;
  }
  if (record.type == CKA_EC_PARAMS && getKeyType() == CKK_EC_EDWARDS) {
    return compareEcParameters(record, qrnkeyrecords::decodePublicKeyInfo(record_));
  }
  switch (record.type) {
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_EC_PARAMS:
    case CKA_EC_POINT:
      return compareNumber(record, derivePublicValue(record_, record.type));
    default:  // CKA_VALUE, CKA_PRIME, CKA_SUBPRIME, CKA_BASE are not searched for
      return KeyObject::compareAttribute(record);
  }
}

void PublicKeyObject::setAttribute(const CK_ATTRIBUTE& record) {
  if (const auto* rule = findFlag(kPublicFlags, record.type)) {
    setFlag(*rule, flags_, isModifiable(), record);
    return;
  }
  KeyObject::setAttribute(record);
}

}  // namespace PKCS11Driver
