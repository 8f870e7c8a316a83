// SecretKeyObject: a DES, triple-DES or AES key made by C_CreateObject.
#include "common/pkcs11driverexception.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "objects/pkcs11driverkeyrules.h"

namespace PKCS11Driver {

using namespace keyrules;

namespace {

// CKA_ENCRYPT and CKA_DECRYPT answer whether the key type can cipher; what
// the caller says is kept and may be changed.
const FlagRule<SecretKeyFlags> kSecretFlags[] = {
    {CKA_ENCRYPT, &SecretKeyFlags::encrypt, secretCanCipher},
    {CKA_DECRYPT, &SecretKeyFlags::decrypt, secretCanCipher},
};

}  // namespace

struct SecretKeyObject::Fields : KeyValues, SecretKeyFlags {
  QRNBuffer value;
  CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;
};

SecretKeyObject::Fields SecretKeyObject::checkTemplate(const AttributeMap& attributes, bool local) {
  Fields fields;
  fields.local = local;
  fields.value.setSensitiveData();
  for (const auto& [type, record] : attributes) {
    if (const auto* rule = findFlag(kSecretFlags, type)) {
      readFlag(*rule, static_cast<SecretKeyFlags&>(fields), *record);
      continue;
    }
    // No usage period: the dates and CKA_DERIVE are refused below.
    if (readKeyValue(*record, fields, false)) continue;
    switch (type) {
      case CKA_CLASS:
        if (readObjectClass(*record) != CKO_SECRET_KEY) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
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
      case CKA_SENSITIVE:
      case CKA_EXTRACTABLE:
        readBool(*record);  // checked, not kept
        break;
      default:  // CKA_LOCAL, CKA_PRIVATE, CKA_VALUE_LEN, the dates, CKA_DERIVE, ...
        P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
    }
  }
  if (fields.keyType != CKK_DES && fields.keyType != CKK_DES3 && fields.keyType != CKK_AES) {
    P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  }
  return fields;
}

SecretKeyObject::SecretKeyObject(const AttributeMap& attributes, bool local)
    : SecretKeyObject(checkTemplate(attributes, local)) {}

SecretKeyObject::SecretKeyObject(Fields fields)
    : KeyObject(fields.keyType, fields, false), value_(std::move(fields.value)), flags_(fields) {}

std::unique_ptr<Object> SecretKeyObject::clone() const {
  return std::make_unique<SecretKeyObject>(*this);
}

CK_ULONG SecretKeyObject::getSize() const {
  return Object::getSize() + static_cast<CK_ULONG>(value_.getLength());
}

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
  if (const auto* rule = findFlag(kSecretFlags, record.type)) {
    getFlag(*rule, flags_, getKeyType(), record);
    return;
  }
  // CKA_VALUE among the rest: the key bytes are not given out.
  KeyObject::getAttribute(record);
}

int32_t SecretKeyObject::compareAttribute(const CK_ATTRIBUTE& record) const {
  if (const auto* rule = findFlag(kSecretFlags, record.type)) {
    return compareFlag(*rule, flags_, getKeyType(), record);
  }
  return KeyObject::compareAttribute(record);
}

void SecretKeyObject::setAttribute(const CK_ATTRIBUTE& record) {
  if (const auto* rule = findFlag(kSecretFlags, record.type)) {
    setFlag(*rule, flags_, isModifiable(), record);
    return;
  }
  KeyObject::setAttribute(record);
}

}  // namespace PKCS11Driver
