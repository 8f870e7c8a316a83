// SecretKeyObject: a secret key, by the rules of the call's profile (see the
// class comment in the header).
#include <algorithm>

#include "common/pkcs11driverexception.h"
#include "common/pkcs11driverprofile.h"
#include "kry/qrnkryutility.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "objects/pkcs11driverkeyrules.h"

namespace PKCS11Driver {

using namespace keyrules;

namespace {

// Classic: CKA_ENCRYPT and CKA_DECRYPT answer whether the key type can
// cipher; what the caller says is kept and may be changed.
const FlagRule<SecretKeyFlags> kClassicFlags[] = {
    {CKA_ENCRYPT, &SecretKeyFlags::encrypt, secretCanCipher},
    {CKA_DECRYPT, &SecretKeyFlags::decrypt, secretCanCipher},
};

// Where the profile keeps secret keys of every kind: the usage flags as
// given; the protection flags as given and changed only the way that
// protects the key more, or (CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE)
// the module's alone; where the profile separates key roles, a sensitive
// key's cipher and wrapping roles only ever turn off (a copy of a wrapping
// key must not gain the decryption that reads its blobs). Where the
// profile wraps with trusted keys, also
// CKA_WRAP_WITH_TRUSTED (only ever turned on) and CKA_TRUSTED (which the
// session lets only the security officer turn on).
const FlagRule<SecretKeyFlags> kFlags[] = {
    {.type = CKA_ENCRYPT,
     .stored = &SecretKeyFlags::encrypt,
     .onlyOffWhenSensitive = &Profile::keySeparation},
    {.type = CKA_DECRYPT,
     .stored = &SecretKeyFlags::decrypt,
     .onlyOffWhenSensitive = &Profile::keySeparation},
    {CKA_SIGN, &SecretKeyFlags::sign},
    {CKA_VERIFY, &SecretKeyFlags::verify},
    {.type = CKA_WRAP,
     .stored = &SecretKeyFlags::wrap,
     .onlyOffWhenSensitive = &Profile::keySeparation},
    {.type = CKA_UNWRAP,
     .stored = &SecretKeyFlags::unwrap,
     .onlyOffWhenSensitive = &Profile::keySeparation},
    {.type = CKA_SENSITIVE, .stored = &SecretKeyFlags::sensitive, .direction = Direction::OnlyOn},
    {.type = CKA_EXTRACTABLE,
     .stored = &SecretKeyFlags::extractable,
     .direction = Direction::OnlyOff},
    {CKA_ALWAYS_SENSITIVE, &SecretKeyFlags::alwaysSensitive, nullptr, false},
    {CKA_NEVER_EXTRACTABLE, &SecretKeyFlags::neverExtractable, nullptr, false},
    {.type = CKA_WRAP_WITH_TRUSTED,
     .stored = &SecretKeyFlags::wrapWithTrusted,
     .direction = Direction::OnlyOn,
     .onlyWhere = &Profile::trustedWrapping},
    {.type = CKA_TRUSTED,
     .stored = &SecretKeyFlags::trusted,
     .onlyWhere = &Profile::trustedWrapping},
};

bool allKinds() { return callProfile().secretKeys; }

bool classicSecretKeyType(CK_KEY_TYPE type) {
  return type == CKK_DES || type == CKK_DES3 || type == CKK_AES;
}

const FlagRule<SecretKeyFlags>* flagRule(CK_ATTRIBUTE_TYPE type) {
  return allKinds() ? findFlag(kFlags, type) : findFlag(kClassicFlags, type);
}

// CKA_CHECK_VALUE: the first three bytes of the encryption of a block of
// zeros under the key; empty for the key types without a cipher.
QRNBuffer checkValueOf(CK_KEY_TYPE type, const QRNBuffer& value) {
  switch (type) {
    case CKK_AES:
    case CKK_DES:
    case CKK_DES2:
    case CKK_DES3:
      return QRNKRYUtility::secretKeyCheckValue(type == CKK_AES, value);
    default:
      return {};
  }
}

}  // namespace

namespace keyrules {

bool isSecretKeyType(CK_KEY_TYPE type) {
  switch (type) {
    case CKK_AES:
    case CKK_DES:
    case CKK_DES2:
    case CKK_DES3:
    case CKK_GENERIC_SECRET:
    case CKK_SHA_1_HMAC:
    case CKK_SHA224_HMAC:
    case CKK_SHA256_HMAC:
    case CKK_SHA384_HMAC:
    case CKK_SHA512_HMAC:
      return true;
    default:
      return false;
  }
}

std::optional<size_t> secretKeyTypeLength(CK_KEY_TYPE type) {
  switch (type) {
    case CKK_DES:
      return 8;
    case CKK_DES2:
      return 16;
    case CKK_DES3:
      return 24;
    default:
      return std::nullopt;
  }
}

bool fitsSecretKeyType(CK_KEY_TYPE type, size_t length) {
  if (type == CKK_AES) return length == 16 || length == 24 || length == 32;
  if (const std::optional<size_t> only = secretKeyTypeLength(type)) return length == *only;
  return length >= 1;
}

}  // namespace keyrules

struct SecretKeyObject::Fields : KeyValues, SecretKeyFlags {
  QRNBuffer value;
  CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;
  const CK_ATTRIBUTE* valueLength = nullptr;
  const CK_ATTRIBUTE* checkValue = nullptr;
};

SecretKeyObject::Fields SecretKeyObject::checkTemplate(const AttributeMap& attributes, bool local,
                                                       CK_KEY_TYPE implied) {
  const bool every = allKinds();
  Fields fields;
  fields.keyType = implied;
  fields.local = local;
  // Secret keys are private unless the template says otherwise, where the
  // profile keeps them; classic ones are public objects.
  fields.isPrivate = every;
  fields.value.setSensitiveData();
  bool extractableGiven = false;
  for (const auto& [type, record] : attributes) {
    if (type == CKA_EXTRACTABLE) extractableGiven = true;
    if (const auto* rule = flagRule(type)) {
      if (every && !rule->settable) {
        // CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE are the module's,
        // which a template may only confirm.
        if (readBool(*record)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        continue;
      }
      readFlag(*rule, static_cast<SecretKeyFlags&>(fields), *record);
      continue;
    }
    // Classic keys have no usage period: the dates and CKA_DERIVE are
    // refused below.
    if (readKeyValue(*record, fields, every)) continue;
    switch (type) {
      case CKA_CLASS:
        if (readObjectClass(*record) != CKO_SECRET_KEY) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        break;
      case CKA_VALUE:
        fields.value = sensitiveBuffer(*record);
        break;
      case CKA_KEY_TYPE:
        fields.keyType = readKeyType(*record);
        if (!(every ? isSecretKeyType(fields.keyType) : classicSecretKeyType(fields.keyType))) {
          P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        if (implied != CK_UNAVAILABLE_INFORMATION && fields.keyType != implied) {
          P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        }
        break;
      case CKA_SENSITIVE:
      case CKA_EXTRACTABLE:
        readBool(*record);  // classic: checked, not kept
        break;
      case CKA_PRIVATE:
        if (!every) P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
        fields.isPrivate = readBool(*record);
        break;
      case CKA_VALUE_LEN:
        if (!every) P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
        readULong(*record);
        fields.valueLength = record;
        break;
      case CKA_CHECK_VALUE:
        if (!every) P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
        fields.checkValue = record;
        break;
      case CKA_LOCAL:
        if (!every || readBool(*record)) P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
        break;
      default:  // classic: CKA_LOCAL, CKA_PRIVATE, CKA_VALUE_LEN, the dates, CKA_DERIVE, ...
        P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
    }
  }
  // A sensitive key leaves the token only when its maker asked for that:
  // being sensitive without a word on extraction means unextractable.
  if (every && callProfile().keySeparation && fields.sensitive && !extractableGiven) {
    fields.extractable = false;
  }
  // No CKA_KEY_TYPE.
  if (fields.keyType == CK_UNAVAILABLE_INFORMATION) {
    P11_THROW(every ? CKR_TEMPLATE_INCOMPLETE : CKR_ATTRIBUTE_VALUE_INVALID);
  }
  return fields;
}

namespace {

// The checks that need the value: its length for the type, CKA_VALUE_LEN
// and CKA_CHECK_VALUE when the template gave them.
void checkSecretValue(CK_KEY_TYPE type, const QRNBuffer& value, const CK_ATTRIBUTE* valueLength,
                      const CK_ATTRIBUTE* checkValue) {
  if (!fitsSecretKeyType(type, value.getLength())) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  if (valueLength != nullptr && readULong(*valueLength) != value.getLength()) {
    P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  }
  if (checkValue != nullptr && checkValue->ulValueLen != 0 &&
      checkValueOf(type, value).compare(toBuffer(*checkValue)) != 0) {
    P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  }
}

}  // namespace

SecretKeyObject::SecretKeyObject(const AttributeMap& attributes, bool local)
    : SecretKeyObject([&] {
        Fields fields = checkTemplate(attributes, local);
        if (allKinds()) {
          if (findAttribute(attributes, CKA_VALUE) == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
          checkSecretValue(fields.keyType, fields.value, fields.valueLength, fields.checkValue);
          // A key whose value was known outside the token.
          fields.alwaysSensitive = false;
          fields.neverExtractable = false;
        }
        return fields;
      }()) {}

SecretKeyObject::SecretKeyObject(CK_KEY_TYPE keyType, QRNBuffer value,
                                 const AttributeMap& attributes)
    : SecretKeyObject(keyType, std::move(value), attributes, Origin{true, true, true}) {}

SecretKeyObject::SecretKeyObject(CK_KEY_TYPE keyType, QRNBuffer value,
                                 const AttributeMap& attributes, const Origin& origin)
    : SecretKeyObject([&] {
        if (findAttribute(attributes, CKA_VALUE) != nullptr) P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
        Fields fields = checkTemplate(attributes, origin.local, keyType);
        fields.value = std::move(value);
        fields.value.setSensitiveData();
        checkSecretValue(keyType, fields.value, fields.valueLength, fields.checkValue);
        fields.alwaysSensitive = origin.alwaysSensitive && fields.sensitive;
        fields.neverExtractable = origin.neverExtractable && !fields.extractable;
        return fields;
      }()) {}

std::optional<size_t> SecretKeyObject::valueLengthFor(CK_KEY_TYPE keyType,
                                                      const AttributeMap& attributes) {
  if (const CK_ATTRIBUTE* length = findAttribute(attributes, CKA_VALUE_LEN)) {
    return readULong(*length);
  }
  return secretKeyTypeLength(keyType);
}

SecretKeyObject SecretKeyObject::unwrapped(QRNBuffer value, const AttributeMap& attributes) {
  if (findAttribute(attributes, CKA_VALUE) != nullptr) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  Fields fields = checkTemplate(attributes, false);
  fields.value = std::move(value);
  fields.value.setSensitiveData();
  checkSecretValue(fields.keyType, fields.value, fields.valueLength, fields.checkValue);
  // Its value was known outside the token, in the wrapped form.
  fields.alwaysSensitive = false;
  fields.neverExtractable = false;
  return SecretKeyObject(std::move(fields));
}

SecretKeyObject::SecretKeyObject(CK_KEY_TYPE keyType, QRNBuffer value, const KeyValues& values,
                                 const SecretKeyFlags& flags)
    : KeyObject(keyType, values, values.isPrivate), value_(std::move(value)), flags_(flags) {
  value_.setSensitiveData();
}

SecretKeyObject::SecretKeyObject(Fields fields)
    : KeyObject(fields.keyType, fields, fields.isPrivate),
      value_(std::move(fields.value)),
      flags_(fields) {}

std::unique_ptr<Object> SecretKeyObject::clone() const {
  return std::make_unique<SecretKeyObject>(*this);
}

CK_ULONG SecretKeyObject::getSize() const {
  return Object::getSize() + static_cast<CK_ULONG>(value_.getLength());
}

bool SecretKeyObject::allowsUse(CK_FLAGS operation) const {
  CK_ATTRIBUTE_TYPE flag = 0;
  switch (operation) {
    case CKF_ENCRYPT:
      flag = CKA_ENCRYPT;
      break;
    case CKF_DECRYPT:
      flag = CKA_DECRYPT;
      break;
    case CKF_SIGN:
      flag = CKA_SIGN;
      break;
    case CKF_VERIFY:
      flag = CKA_VERIFY;
      break;
    default:
      return false;
  }
  const FlagRule<SecretKeyFlags>* rule = flagRule(flag);
  return rule != nullptr && answer(*rule, flags_, getKeyType());
}

QRNKRYKey SecretKeyObject::getKryKey() const {
  switch (getKeyType()) {
    case CKK_DES:
      return QRNKRYKey::secretKey(QRNKRYKey::kAlgorithmDES, value_);
    case CKK_DES2: {
      // Two-key triple DES: K1 K2 K1.
      QRNBuffer triple;
      triple.setSensitiveData();
      triple.append(value_);
      triple.append(value_.getValue(), 8);
      return QRNKRYKey::secretKey(QRNKRYKey::kAlgorithmDES3, triple);
    }
    case CKK_DES3:
      return QRNKRYKey::secretKey(QRNKRYKey::kAlgorithmDES3, value_);
    case CKK_AES:
      return QRNKRYKey::secretKey(QRNKRYKey::kAlgorithmAES, value_);
    default:
      if (isSecretKeyType(getKeyType())) {
        return QRNKRYKey::secretKey(QRNKRYKey::kAlgorithmGenericSecret, value_);
      }
      P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  }
}

void SecretKeyObject::getAttribute(CK_ATTRIBUTE& record) const {
  if (const auto* rule = flagRule(record.type)) {
    getFlag(*rule, flags_, getKeyType(), record);
    return;
  }
  if (allKinds()) {
    switch (record.type) {
      case CKA_VALUE:
        if (flags_.sensitive || !flags_.extractable) {
          refuseAttribute(record, CKR_ATTRIBUTE_SENSITIVE);
        }
        writeBytes(record, value_);
        return;
      case CKA_VALUE_LEN:
        writeULong(record, static_cast<CK_ULONG>(value_.getLength()));
        return;
      case CKA_CHECK_VALUE:
        writeBytes(record, checkValueOf(getKeyType(), value_));
        return;
      default:
        break;
    }
  }
  // Classic: CKA_VALUE among the rest, the key bytes are not given out.
  KeyObject::getAttribute(record);
}

int32_t SecretKeyObject::compareAttribute(const CK_ATTRIBUTE& record) const {
  if (const auto* rule = flagRule(record.type)) {
    return compareFlag(*rule, flags_, getKeyType(), record);
  }
  if (allKinds()) {
    switch (record.type) {
      case CKA_VALUE_LEN:
        return readULong(record) == value_.getLength() ? 0 : 1;
      case CKA_CHECK_VALUE:
        return compareBytes(checkValueOf(getKeyType(), value_), toBuffer(record));
      default:
        break;  // the value is not searched for
    }
  }
  return KeyObject::compareAttribute(record);
}

void SecretKeyObject::setAttribute(const CK_ATTRIBUTE& record) {
  if (allKinds()) {
    switch (record.type) {
      case CKA_ALWAYS_SENSITIVE:
      case CKA_NEVER_EXTRACTABLE:
      case CKA_VALUE:
      case CKA_VALUE_LEN:
      case CKA_CHECK_VALUE:
        P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
      default:
        break;
    }
  }
  if (const auto* rule = flagRule(record.type)) {
    setFlag(*rule, flags_, isModifiable(), record, flags_.sensitive);
    return;
  }
  KeyObject::setAttribute(record);
}

void SecretKeyObject::copyAttribute(const CK_ATTRIBUTE& record) {
  if (const auto* rule = flagRule(record.type)) {
    copyFlag(*rule, flags_, isModifiable(), record, flags_.sensitive);
    return;
  }
  setAttribute(record);
}

}  // namespace PKCS11Driver
