#include "objects/pkcs11driverobjects.h"

#include <cstring>

#include "base/qrntrace.h"
#include "common/pkcs11driverexception.h"
#include "common/pkcs11driverhandlegenerator.h"
#include "common/pkcs11driverprofile.h"
#include "kry/qrnkryutility.h"

namespace PKCS11Driver {

// ---- templates, readers and writers ----------------------------------------

AttributeMap makeAttributeMap(CK_ATTRIBUTE* records, CK_ULONG count) {
  AttributeMap map;
  if (records == nullptr) return map;
  for (CK_ULONG i = 0; i < count; ++i) map.emplace(records[i].type, &records[i]);
  return map;
}

void checkRepeatedAttributes(const CK_ATTRIBUTE* records, CK_ULONG count) {
  if (records == nullptr || !callProfile().repeatedAttributesAgree) return;
  std::map<CK_ATTRIBUTE_TYPE, const CK_ATTRIBUTE*> first;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& record = records[i];
    const auto [it, isFirst] = first.emplace(record.type, &record);
    if (isFirst) continue;
    const CK_ATTRIBUTE& earlier = *it->second;
    const bool same = earlier.ulValueLen == record.ulValueLen &&
                      (record.ulValueLen == 0 ||
                       (earlier.pValue != nullptr && record.pValue != nullptr &&
                        std::memcmp(earlier.pValue, record.pValue, record.ulValueLen) == 0));
    if (!same) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  }
}

namespace {

[[noreturn]] void invalidValue() { P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID); }

CK_ULONG readRawULong(const CK_ATTRIBUTE& record) {
  if (record.pValue == nullptr || record.ulValueLen < sizeof(CK_ULONG)) invalidValue();
  CK_ULONG value;
  std::memcpy(&value, record.pValue, sizeof value);
  return value;
}

// The writers' protocol: length query, too small buffer, copy.
void writeValue(CK_ATTRIBUTE& record, const void* value, CK_ULONG length) {
  if (record.pValue == nullptr) {
    record.ulValueLen = length;
    return;
  }
  if (record.ulValueLen < length) refuseAttribute(record, CKR_BUFFER_TOO_SMALL);
  if (length != 0) std::memcpy(record.pValue, value, length);
  record.ulValueLen = length;
}

}  // namespace

bool readBool(const CK_ATTRIBUTE& record) {
  if (record.pValue == nullptr || record.ulValueLen < 1) invalidValue();
  const CK_BYTE value = *static_cast<const CK_BYTE*>(record.pValue);
  if (value > 1) invalidValue();
  return value == 1;
}

CK_OBJECT_CLASS readObjectClass(const CK_ATTRIBUTE& record) {
  const CK_ULONG value = readRawULong(record);
  const bool domain = value == CKO_DOMAIN_PARAMETERS && callProfile().domainParameters;
  if (value > CKO_SECRET_KEY && !domain) invalidValue();
  return value;
}

CK_KEY_TYPE readKeyType(const CK_ATTRIBUTE& record) {
  const CK_ULONG value = readRawULong(record);
  const bool hmac =
      value == CKK_SHA_1_HMAC || (value >= CKK_SHA256_HMAC && value <= CKK_SHA224_HMAC);
  const bool known = value <= CKK_KEA || (value >= CKK_GENERIC_SECRET && value <= CKK_AES) ||
                     value == CKK_VENDOR_DEFINED || (hmac && callProfile().secretKeys) ||
                     (value == CKK_EC_EDWARDS && callProfile().edwardsKeys);
  if (!known) invalidValue();
  return value;
}

CK_ULONG readULong(const CK_ATTRIBUTE& record) { return readRawULong(record); }

CK_CERTIFICATE_TYPE readCertificateType(const CK_ATTRIBUTE& record) {
  const CK_ULONG value = readRawULong(record);
  if (value != CKC_X_509) invalidValue();
  return value;
}

DateValue readDate(const CK_ATTRIBUTE& record) {
  if (record.pValue == nullptr || record.ulValueLen < sizeof(DateValue)) invalidValue();
  const CK_BYTE* bytes = static_cast<const CK_BYTE*>(record.pValue);
  for (CK_ULONG i = 0; i < record.ulValueLen; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') invalidValue();
  }
  DateValue date;
  std::memcpy(date.data(), bytes, date.size());
  return date;
}

QRNBuffer toBuffer(const CK_ATTRIBUTE& record) {
  if (record.ulValueLen == 0) return {};
  if (record.pValue == nullptr) invalidValue();
  return QRNBuffer(record.pValue, record.ulValueLen);
}

QRNBuffer withoutLeadingZeros(const QRNBuffer& bytes) {
  size_t skip = 0;
  while (skip < bytes.getLength() && bytes.getValue()[skip] == 0) ++skip;
  return QRNBuffer(bytes.getValue() + skip, bytes.getLength() - skip);
}

void writeBool(CK_ATTRIBUTE& record, bool value) {
  const CK_BBOOL byte = value ? CK_TRUE : CK_FALSE;
  writeValue(record, &byte, sizeof byte);
}

void writeULong(CK_ATTRIBUTE& record, CK_ULONG value) { writeValue(record, &value, sizeof value); }

void writeDate(CK_ATTRIBUTE& record, const DateValue& value) {
  writeValue(record, value.data(), value.size());
}

void writeBytes(CK_ATTRIBUTE& record, const QRNBuffer& value) {
  writeValue(record, value.getValue(), value.getLength());
}

int32_t compareBool(bool objectValue, bool templateValue) {
  if (objectValue == templateValue) return 0;
  return objectValue ? 1 : -1;
}

int32_t compareBytes(const QRNBuffer& objectValue, const QRNBuffer& templateValue) {
  return objectValue.compare(templateValue);
}

void refuseAttribute(CK_ATTRIBUTE& record, CK_RV rv) {
  record.ulValueLen = CK_UNAVAILABLE_INFORMATION;
  P11_THROW(rv);
}

void traceObjectEntry(const char* text) {
  QRNTrace& trace = QRNTrace::defaultTrace();
  if (trace.isEnabled(QRNTrace::kLevelEntry)) {
    trace.write("pkcs11driverobjects", __LINE__, 1, QRNTrace::kLevelEntry, text);
  }
}

void traceObjectExit(const char* text) {
  QRNTrace& trace = QRNTrace::defaultTrace();
  if (trace.isEnabled(QRNTrace::kLevelExit)) {
    trace.write(nullptr, 0, 1, QRNTrace::kLevelExit, text);
  }
}

// ---- Object ---------------------------------------------------------------

Object::Object(QRNBuffer label, bool token, bool isPrivate, bool modifiable)
    : handle_(static_cast<CK_OBJECT_HANDLE>(objectHandleGenerator().next())),
      token_(token),
      private_(isPrivate),
      modifiable_(modifiable),
      label_(std::move(label)) {
  traceObjectEntry("Object constructor");
  traceObjectExit("Object constructor");
}

Object::Object(const Object& other)
    : handle_(other.handle_),
      token_(other.token_),
      private_(other.private_),
      modifiable_(other.modifiable_),
      label_(other.label_),
      itemId_(other.itemId_),
      ownerSession_(other.ownerSession_) {
  traceObjectEntry("Object cpy");
  traceObjectExit("Object cpy");
}

void Object::renewHandle() {
  handle_ = static_cast<CK_OBJECT_HANDLE>(objectHandleGenerator().next());
}

void Object::getAttribute(CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_CLASS:
      writeULong(record, getClass());
      return;
    case CKA_TOKEN:
      writeBool(record, token_);
      return;
    case CKA_PRIVATE:
      writeBool(record, private_);
      return;
    case CKA_LABEL:
      writeBytes(record, label_);
      return;
    case CKA_MODIFIABLE:
      writeBool(record, modifiable_);
      return;
    default:
      refuseAttribute(record, CKR_ATTRIBUTE_TYPE_INVALID);
  }
}

int32_t Object::compareAttribute(const CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_CLASS:
      return static_cast<int32_t>(static_cast<uint32_t>(getClass() - readObjectClass(record)));
    case CKA_TOKEN:
      return compareBool(token_, readBool(record));
    case CKA_PRIVATE:
      return compareBool(private_, readBool(record));
    case CKA_MODIFIABLE:
      return compareBool(modifiable_, readBool(record));
    case CKA_LABEL:
      return compareBytes(label_, toBuffer(record));
    default:
      P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
  }
}

void Object::setAttribute(const CK_ATTRIBUTE& record) {
  switch (record.type) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
      P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
    case CKA_LABEL:
      if (record.pValue != nullptr && modifiable_) label_ = toBuffer(record);
      return;
    case CKA_MODIFIABLE: {
      const bool value = readBool(record);
      if (modifiable_) modifiable_ = value;
      return;
    }
    default:  // CKA_CLASS and every type this class does not hold
      P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
  }
}

void Object::getAttributes(const AttributeMap& attributes) const {
  if (!callProfile().everyAttributeRead) {
    for (const auto& [type, record] : attributes) getAttribute(*record);
    return;
  }
  // Every record is answered; one that cannot be is marked as holding no
  // value, and the first such answer is the call's.
  std::optional<CK_RV> refused;
  for (const auto& [type, record] : attributes) {
    try {
      getAttribute(*record);
    } catch (const PKCS11DriverException& e) {
      const CK_RV rv = e.getReturnValue();
      if (rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE &&
          rv != CKR_BUFFER_TOO_SMALL) {
        throw;
      }
      record->ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (!refused) refused = rv;
    }
  }
  if (refused) P11_THROW(*refused);
}

void Object::setAttributes(const AttributeMap& attributes) {
  if (!modifiable_) P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
  for (const auto& [type, record] : attributes) setAttribute(*record);
}

CK_ULONG Object::getSize() const {
  // Every type an object of this module may answer; the classes answer
  // their own and refuse the others.
  static constexpr CK_ATTRIBUTE_TYPE kTypes[] = {CKA_CLASS,
                                                 CKA_TOKEN,
                                                 CKA_PRIVATE,
                                                 CKA_LABEL,
                                                 CKA_APPLICATION,
                                                 CKA_VALUE,
                                                 CKA_OBJECT_ID,
                                                 CKA_CERTIFICATE_TYPE,
                                                 CKA_ISSUER,
                                                 CKA_SERIAL_NUMBER,
                                                 CKA_TRUSTED,
                                                 CKA_KEY_TYPE,
                                                 CKA_SUBJECT,
                                                 CKA_ID,
                                                 CKA_SENSITIVE,
                                                 CKA_ENCRYPT,
                                                 CKA_DECRYPT,
                                                 CKA_WRAP,
                                                 CKA_UNWRAP,
                                                 CKA_SIGN,
                                                 CKA_SIGN_RECOVER,
                                                 CKA_VERIFY,
                                                 CKA_VERIFY_RECOVER,
                                                 CKA_DERIVE,
                                                 CKA_START_DATE,
                                                 CKA_END_DATE,
                                                 CKA_MODULUS,
                                                 CKA_MODULUS_BITS,
                                                 CKA_PUBLIC_EXPONENT,
                                                 CKA_PRIVATE_EXPONENT,
                                                 CKA_PRIME_1,
                                                 CKA_PRIME_2,
                                                 CKA_EXPONENT_1,
                                                 CKA_EXPONENT_2,
                                                 CKA_COEFFICIENT,
                                                 CKA_PRIME,
                                                 CKA_SUBPRIME,
                                                 CKA_BASE,
                                                 CKA_PRIME_BITS,
                                                 CKA_VALUE_BITS,
                                                 CKA_VALUE_LEN,
                                                 CKA_EXTRACTABLE,
                                                 CKA_LOCAL,
                                                 CKA_NEVER_EXTRACTABLE,
                                                 CKA_ALWAYS_SENSITIVE,
                                                 CKA_MODIFIABLE,
                                                 CKA_EC_PARAMS,
                                                 CKA_EC_POINT,
                                                 CKA_WRAP_WITH_TRUSTED};
  CK_ULONG size = 0;
  for (const CK_ATTRIBUTE_TYPE type : kTypes) {
    CK_ATTRIBUTE record{type, nullptr, 0};
    try {
      getAttribute(record);
      size += record.ulValueLen;
    } catch (...) {
      // Not an attribute of this object, or one it does not give out.
    }
  }
  return size;
}

void Object::copyAttributes(const AttributeMap& attributes) {
  const bool modifiable = modifiable_;
  bool endsUnmodifiable = false;
  for (const auto& [type, record] : attributes) {
    switch (type) {
      case CKA_TOKEN:
        token_ = readBool(*record);
        break;
      case CKA_PRIVATE: {
        const bool value = readBool(*record);
        if (!value && getClass() == CKO_PRIVATE_KEY) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        private_ = value;
        break;
      }
      case CKA_MODIFIABLE:
        if (readBool(*record)) {
          if (!modifiable) P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
        } else {
          endsUnmodifiable = true;
        }
        break;
      default:
        if (!modifiable) P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
        copyAttribute(*record);
    }
  }
  // Last, so that the template's other changes still apply.
  if (endsUnmodifiable) modifiable_ = false;
}

bool Object::matches(const AttributeMap& attributes) const {
  if (attributes.empty()) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  const bool skipAbsent = callProfile().searchesSkipAbsentAttributes;
  for (const auto& [type, record] : attributes) {
    try {
      if (compareAttribute(*record) != 0) return false;
    } catch (const PKCS11DriverException& e) {
      // An attribute the object does not have: this object is no match.
      if (skipAbsent && e.getReturnValue() == CKR_ATTRIBUTE_TYPE_INVALID) return false;
      throw;
    }
  }
  return true;
}

// ---- DataObject -------------------------------------------------------------

DataObject::DataObject(QRNBuffer application, QRNBuffer value, QRNBuffer label, bool isPrivate,
                       bool modifiable)
    : Object(std::move(label), false, isPrivate, modifiable),
      application_(std::move(application)),
      value_(std::move(value)) {}

DataObject::DataObject(const DataValues& values)
    : Object(values.label, values.token, values.isPrivate, values.modifiable),
      application_(values.application),
      objectId_(values.objectId),
      value_(values.value) {}

namespace {

DataValues dataValuesOf(const AttributeMap& attributes) {
  DataValues values;
  for (const auto& [type, record] : attributes) {
    switch (type) {
      case CKA_CLASS:
        if (readObjectClass(*record) != CKO_DATA) invalidValue();
        break;
      case CKA_TOKEN:
        values.token = readBool(*record);
        break;
      case CKA_PRIVATE:
        values.isPrivate = readBool(*record);
        break;
      case CKA_MODIFIABLE:
        values.modifiable = readBool(*record);
        break;
      case CKA_LABEL:
        values.label = toBuffer(*record);
        break;
      case CKA_APPLICATION:
        values.application = toBuffer(*record);
        break;
      case CKA_OBJECT_ID:
        values.objectId = toBuffer(*record);
        // The DER of an OBJECT IDENTIFIER, when one is given.
        if (!values.objectId.isEmpty() && values.objectId.getValue()[0] != 0x06) invalidValue();
        break;
      case CKA_VALUE:
        values.value = toBuffer(*record);
        break;
      default:
        P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
    }
  }
  return values;
}

}  // namespace

DataObject::DataObject(const AttributeMap& attributes) : DataObject(dataValuesOf(attributes)) {}

DataValues DataObject::getValues() const {
  DataValues values;
  values.label = getLabel();
  values.token = isTokenObject();
  values.isPrivate = isPrivate();
  values.modifiable = isModifiable();
  values.application = application_;
  values.objectId = objectId_;
  values.value = value_;
  return values;
}

std::unique_ptr<Object> DataObject::clone() const { return std::make_unique<DataObject>(*this); }

void DataObject::getAttribute(CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_APPLICATION:
      writeBytes(record, application_);
      return;
    case CKA_OBJECT_ID:
      writeBytes(record, objectId_);
      return;
    case CKA_VALUE:
      writeBytes(record, value_);
      return;
    default:
      Object::getAttribute(record);
  }
}

int32_t DataObject::compareAttribute(const CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_APPLICATION:
      return compareBytes(application_, toBuffer(record));
    case CKA_OBJECT_ID:
      return compareBytes(objectId_, toBuffer(record));
    case CKA_VALUE:
      return compareBytes(value_, toBuffer(record));
    default:
      return Object::compareAttribute(record);
  }
}

void DataObject::setAttribute(const CK_ATTRIBUTE& record) {
  switch (record.type) {
    case CKA_APPLICATION:
      if (isModifiable()) application_ = toBuffer(record);
      return;
    case CKA_OBJECT_ID: {
      const QRNBuffer objectId = toBuffer(record);
      if (!objectId.isEmpty() && objectId.getValue()[0] != 0x06) invalidValue();
      if (isModifiable()) objectId_ = objectId;
      return;
    }
    case CKA_VALUE:
      if (isModifiable()) value_ = toBuffer(record);
      return;
    default:
      Object::setAttribute(record);
  }
}

// ---- CertObject -------------------------------------------------------------

namespace {

// Reads a certificate's attribute of later versions into values; false
// for any other type, and for every type where the call's profile does not
// answer them.
bool readLaterCertValue(const CK_ATTRIBUTE& record, CertValues& values) {
  if (!callProfile().laterAttributes) return false;
  switch (record.type) {
    case CKA_START_DATE:
    case CKA_END_DATE: {
      QRNBuffer date;
      if (record.ulValueLen != 0) {
        if (record.ulValueLen != sizeof(DateValue)) invalidValue();
        const DateValue digits = readDate(record);
        date = QRNBuffer(digits.data(), digits.size());
      }
      (record.type == CKA_START_DATE ? values.startDate : values.endDate) = date;
      return true;
    }
    case CKA_CERTIFICATE_CATEGORY: {
      // Unspecified, token user, authority, other entity.
      const CK_ULONG category = readULong(record);
      if (record.ulValueLen != sizeof(CK_ULONG) || category > 3) invalidValue();
      values.category = category;
      return true;
    }
    case CKA_HASH_OF_SUBJECT_PUBLIC_KEY:
    case CKA_HASH_OF_ISSUER_PUBLIC_KEY: {
      // SHA-1, the hash these attributes hold.
      if (record.ulValueLen != 0 && record.ulValueLen != 20) invalidValue();
      (record.type == CKA_HASH_OF_SUBJECT_PUBLIC_KEY ? values.hashOfSubjectPublicKey
                                                     : values.hashOfIssuerPublicKey) =
          toBuffer(record);
      return true;
    }
    default:
      return false;
  }
}

// CKA_CHECK_VALUE of a certificate: the first three bytes of the SHA-1 of
// its value.
QRNBuffer certificateCheckValue(const QRNBuffer& value) {
  const QRNBuffer digest = QRNKRYUtility::digestData_SHA1(value.getValue(), value.getLength());
  return QRNBuffer(digest.getValue(), 3);
}

}  // namespace

struct CertObject::Fields : CertValues {
  QRNBuffer value;
  std::optional<QRNCertificateFields> certificate;
};

CertObject::Fields CertObject::checkTemplate(const AttributeMap& attributes) {
  Fields fields;
  QRNBuffer subject, issuer, serial;
  const CK_ATTRIBUTE* checkValue = nullptr;
  for (const auto& [type, record] : attributes) {
    if (readLaterCertValue(*record, fields)) continue;
    if (type == CKA_CHECK_VALUE && callProfile().laterAttributes) {
      checkValue = record;
      continue;
    }
    switch (type) {
      case CKA_CLASS:
        if (readObjectClass(*record) != CKO_CERTIFICATE) invalidValue();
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
      case CKA_TRUSTED:
        fields.trusted = readBool(*record);
        break;
      case CKA_LABEL:
        fields.label = toBuffer(*record);
        break;
      case CKA_ID:
        fields.id = toBuffer(*record);
        break;
      case CKA_VALUE:
        fields.value = toBuffer(*record);
        try {
          fields.certificate = QRNCertificateFields::of(fields.value);
        } catch (const QRNException&) {
          invalidValue();
        }
        break;
      case CKA_CERTIFICATE_TYPE:
        readCertificateType(*record);
        break;
      case CKA_SUBJECT:
        subject = toBuffer(*record);
        break;
      case CKA_ISSUER:
        issuer = toBuffer(*record);
        break;
      case CKA_SERIAL_NUMBER:
        serial = toBuffer(*record);
        break;
      default:
        P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
    }
  }
  // Names and serial number given beside the value must be the value's own.
  // Without a value there is nothing to hold them against: they must be
  // empty then too.
  auto check = [&](const QRNBuffer& given, auto derive) {
    if (given.isEmpty()) return;
    if (!fields.certificate || given.compare(derive()) != 0) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  };
  check(subject, [&] { return fields.certificate->subject; });
  check(issuer, [&] { return fields.certificate->issuer; });
  // Where the profile says so, the serial number's bytes alone (as Java
  // gives them) stand for the DER INTEGER too.
  if (!serial.isEmpty() && fields.certificate && callProfile().serialNumberContents &&
      serial.compare(fields.certificate->serialNumberContents()) == 0) {
    serial = fields.certificate->serialNumber;
  }
  check(serial, [&] { return fields.certificate->serialNumber; });
  if (checkValue != nullptr && checkValue->ulValueLen != 0 &&
      compareBytes(certificateCheckValue(fields.value), toBuffer(*checkValue)) != 0) {
    invalidValue();
  }
  return fields;
}

CertObject::CertObject(const AttributeMap& attributes) : CertObject(checkTemplate(attributes)) {}

CertObject::CertObject(Fields fields) : CertObject(std::move(fields.value), fields) {
  fields_ = std::move(fields.certificate);
}

CertObject::CertObject(QRNBuffer value, const CertValues& values, QRNCertificateFields fields)
    : CertObject(std::move(value), values) {
  fields_ = std::move(fields);
}

CertObject::CertObject(QRNBuffer value, const CertValues& values)
    : Object(values.label, values.token, values.isPrivate, values.modifiable),
      value_(std::move(value)),
      id_(values.id),
      trusted_(values.trusted),
      later_(values) {
  traceObjectEntry("CertObject constructor");
  traceObjectExit("CertObject constructor");
}

CertObject::CertObject(const CertObject& other)
    : Object(other),
      certificateType_(other.certificateType_),
      value_(other.value_),
      id_(other.id_),
      trusted_(other.trusted_),
      later_(other.later_),
      fields_(other.fields_) {
  traceObjectEntry("CertObject cpy");
  traceObjectExit("CertObject cpy");
}

std::unique_ptr<Object> CertObject::clone() const { return std::make_unique<CertObject>(*this); }

const QRNCertificateFields& CertObject::fields() const {
  if (!fields_) fields_ = QRNCertificateFields::of(value_);
  return *fields_;
}

void CertObject::getAttribute(CK_ATTRIBUTE& record) const {
  if (callProfile().laterAttributes) {
    switch (record.type) {
      case CKA_START_DATE:
        writeBytes(record, later_.startDate);
        return;
      case CKA_END_DATE:
        writeBytes(record, later_.endDate);
        return;
      case CKA_CERTIFICATE_CATEGORY:
        writeULong(record, later_.category);
        return;
      case CKA_CHECK_VALUE:
        writeBytes(record, certificateCheckValue(value_));
        return;
      case CKA_HASH_OF_SUBJECT_PUBLIC_KEY:
        writeBytes(record, later_.hashOfSubjectPublicKey);
        return;
      case CKA_HASH_OF_ISSUER_PUBLIC_KEY:
        writeBytes(record, later_.hashOfIssuerPublicKey);
        return;
      default:
        break;
    }
  }
  switch (record.type) {
    case CKA_VALUE:
      writeBytes(record, value_);
      return;
    case CKA_CERTIFICATE_TYPE:
      writeULong(record, certificateType_);
      return;
    case CKA_ISSUER:
      writeBytes(record, getIssuer());
      return;
    case CKA_SERIAL_NUMBER:
      writeBytes(record, getSerialNumber());
      return;
    case CKA_TRUSTED:
      writeBool(record, trusted_);
      return;
    case CKA_SUBJECT:
      writeBytes(record, getSubject());
      return;
    case CKA_ID:
      writeBytes(record, id_);
      return;
    default:
      Object::getAttribute(record);
  }
}

int32_t CertObject::compareAttribute(const CK_ATTRIBUTE& record) const {
  if (callProfile().laterAttributes) {
    switch (record.type) {
      case CKA_START_DATE:
        return compareBytes(later_.startDate, toBuffer(record));
      case CKA_END_DATE:
        return compareBytes(later_.endDate, toBuffer(record));
      case CKA_CERTIFICATE_CATEGORY:
        return later_.category == readULong(record) ? 0 : 1;
      case CKA_CHECK_VALUE:
        return compareBytes(certificateCheckValue(value_), toBuffer(record));
      case CKA_HASH_OF_SUBJECT_PUBLIC_KEY:
        return compareBytes(later_.hashOfSubjectPublicKey, toBuffer(record));
      case CKA_HASH_OF_ISSUER_PUBLIC_KEY:
        return compareBytes(later_.hashOfIssuerPublicKey, toBuffer(record));
      default:
        break;
    }
  }
  switch (record.type) {
    case CKA_VALUE:
      return compareBytes(value_, toBuffer(record));
    case CKA_CERTIFICATE_TYPE:
      return static_cast<int32_t>(
          static_cast<uint32_t>(certificateType_ - readCertificateType(record)));
    case CKA_ISSUER:
      return compareBytes(getIssuer(), toBuffer(record));
    case CKA_SERIAL_NUMBER:
      return compareBytes(getSerialNumber(), toBuffer(record));
    case CKA_SUBJECT:
      return compareBytes(getSubject(), toBuffer(record));
    case CKA_ID:
      return compareBytes(id_, toBuffer(record));
    default:  // CKA_TRUSTED can be read but not searched for
      return Object::compareAttribute(record);
  }
}

void CertObject::setAttribute(const CK_ATTRIBUTE& record) {
  if (callProfile().laterAttributes) {
    if (record.type == CKA_CHECK_VALUE) P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
    CertValues changed = later_;
    if (readLaterCertValue(record, changed)) {
      if (isModifiable()) later_ = changed;
      return;
    }
  }
  switch (record.type) {
    case CKA_VALUE:
      if (isModifiable()) {
        value_ = toBuffer(record);
        fields_.reset();
      }
      return;
    case CKA_CERTIFICATE_TYPE:
      if (record.pValue == nullptr || record.ulValueLen != sizeof(CK_ULONG) ||
          readULong(record) != CKC_X_509) {
        invalidValue();
      }
      return;
    case CKA_ID:
      if (isModifiable()) id_ = toBuffer(record);
      return;
    default:  // CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_SUBJECT, CKA_TRUSTED
      Object::setAttribute(record);
  }
}

}  // namespace PKCS11Driver
