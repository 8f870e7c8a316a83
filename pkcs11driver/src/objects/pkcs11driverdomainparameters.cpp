#include "objects/pkcs11driverdomainparameters.h"

#include "base/qrnexception.h"
#include "common/pkcs11driverexception.h"
#include "keys/qrnkeyrecords.h"
#include "kry/qrnkryutility.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "objects/pkcs11driverkeyrules.h"

namespace PKCS11Driver {

using namespace keyrules;

namespace {

bool isDomainKeyType(CK_KEY_TYPE type) { return type == CKK_DH || type == CKK_DSA; }

// The storage attributes every way in reads alike; true when the record
// was one of them.
bool readStorageValue(const CK_ATTRIBUTE& record, DomainValues& values) {
  switch (record.type) {
    case CKA_TOKEN:
      values.token = readBool(record);
      return true;
    case CKA_PRIVATE:
      values.isPrivate = readBool(record);
      return true;
    case CKA_MODIFIABLE:
      values.modifiable = readBool(record);
      return true;
    case CKA_LABEL:
      values.label = toBuffer(record);
      return true;
    default:
      return false;
  }
}

DomainValues valuesOfTemplate(const AttributeMap& attributes) {
  DomainValues values;
  const CK_ATTRIBUTE* keyType = nullptr;
  for (const auto& [type, record] : attributes) {
    if (readStorageValue(*record, values)) continue;
    switch (type) {
      case CKA_CLASS:
        if (readObjectClass(*record) != CKO_DOMAIN_PARAMETERS) {
          P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        break;
      case CKA_KEY_TYPE:
        if (!isDomainKeyType(readKeyType(*record))) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        keyType = record;
        break;
      case CKA_PRIME:
      case CKA_SUBPRIME:
      case CKA_BASE:
      case CKA_PRIME_BITS:
        break;  // read with the domain below
      case CKA_LOCAL:
        P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
      default:
        unknownAttribute(type);
    }
  }
  if (keyType == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  values.keyType = readKeyType(*keyType);
  try {
    if (values.keyType == CKK_DH) {
      if (findAttribute(attributes, CKA_SUBPRIME) != nullptr) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
      const QRNDHParameters domain = dhParametersOf(attributes);
      QRNKRYUtility::checkParameters_DH(domain);
      values.prime = withoutLeadingZeros(domain.p);
      values.base = withoutLeadingZeros(domain.g);
    } else {
      const QRNDSAParameters domain = dsaParametersOf(attributes);
      QRNKRYUtility::checkParameters_DSA(domain);
      values.prime = withoutLeadingZeros(domain.p);
      values.subprime = withoutLeadingZeros(domain.q);
      values.base = withoutLeadingZeros(domain.g);
    }
  } catch (const QRNException& e) {
    if (refusesKeyValues(e)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    throw;
  }
  return values;
}

// The numbers and sizes are the object's own: no caller changes them.
bool isFixed(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_KEY_TYPE:
    case CKA_LOCAL:
    case CKA_PRIME:
    case CKA_SUBPRIME:
    case CKA_BASE:
    case CKA_PRIME_BITS:
      return true;
    default:
      return false;
  }
}

}  // namespace

DomainValues DomainParametersObject::generatedValues(CK_KEY_TYPE keyType,
                                                     const AttributeMap& attributes) {
  DomainValues values;
  values.keyType = keyType;
  values.local = true;
  for (const auto& [type, record] : attributes) {
    if (readStorageValue(*record, values)) continue;
    switch (type) {
      case CKA_CLASS:
        if (readObjectClass(*record) != CKO_DOMAIN_PARAMETERS) {
          P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        }
        break;
      case CKA_KEY_TYPE:
        if (readKeyType(*record) != keyType) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;
      case CKA_PRIME_BITS:
        break;  // the generation's size
      case CKA_SUB_PRIME_BITS:
        if (keyType != CKK_DSA) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
        break;  // the generation's size
      case CKA_PRIME:
      case CKA_SUBPRIME:
      case CKA_BASE:
        P11_THROW(CKR_TEMPLATE_INCONSISTENT);
      case CKA_LOCAL:
        P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
      default:
        unknownAttribute(type);
    }
  }
  return values;
}

DomainParametersObject::DomainParametersObject(const AttributeMap& attributes)
    : DomainParametersObject(valuesOfTemplate(attributes)) {}

DomainParametersObject::DomainParametersObject(const DomainValues& values)
    : Object(values.label, values.token, values.isPrivate, values.modifiable),
      keyType_(values.keyType),
      local_(values.local),
      prime_(values.prime),
      subprime_(values.subprime),
      base_(values.base) {}

DomainValues DomainParametersObject::getValues() const {
  DomainValues values;
  values.label = getLabel();
  values.token = isTokenObject();
  values.isPrivate = isPrivate();
  values.modifiable = isModifiable();
  values.local = local_;
  values.keyType = keyType_;
  values.prime = prime_;
  values.subprime = subprime_;
  values.base = base_;
  return values;
}

QRNBuffer DomainParametersObject::encoded() const {
  if (keyType_ == CKK_DSA) return qrnkeyrecords::encodeDSAParameters(prime_, subprime_, base_);
  return qrnkeyrecords::encodeDHParameters(prime_, base_);
}

std::unique_ptr<Object> DomainParametersObject::clone() const {
  return std::make_unique<DomainParametersObject>(*this);
}

void DomainParametersObject::getAttribute(CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_KEY_TYPE:
      writeULong(record, keyType_);
      return;
    case CKA_LOCAL:
      writeBool(record, local_);
      return;
    case CKA_PRIME:
      writeBytes(record, prime_);
      return;
    case CKA_BASE:
      writeBytes(record, base_);
      return;
    case CKA_PRIME_BITS:
      writeULong(record, bitLength(prime_));
      return;
    case CKA_SUBPRIME:
      if (keyType_ == CKK_DSA) {
        writeBytes(record, subprime_);
        return;
      }
      refuseAttribute(record, CKR_ATTRIBUTE_TYPE_INVALID);
    default:
      Object::getAttribute(record);
  }
}

int32_t DomainParametersObject::compareAttribute(const CK_ATTRIBUTE& record) const {
  switch (record.type) {
    case CKA_KEY_TYPE:
      return keyType_ == readKeyType(record) ? 0 : 1;
    case CKA_LOCAL:
      return compareBool(local_, readBool(record));
    case CKA_PRIME:
      return compareNumber(record, prime_);
    case CKA_BASE:
      return compareNumber(record, base_);
    case CKA_PRIME_BITS:
      return readULong(record) == bitLength(prime_) ? 0 : 1;
    case CKA_SUBPRIME:
      if (keyType_ == CKK_DSA) return compareNumber(record, subprime_);
      P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
    default:
      return Object::compareAttribute(record);
  }
}

void DomainParametersObject::setAttribute(const CK_ATTRIBUTE& record) {
  if (isFixed(record.type)) {
    if (record.type == CKA_SUBPRIME && keyType_ != CKK_DSA) P11_THROW(CKR_ATTRIBUTE_TYPE_INVALID);
    P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
  }
  Object::setAttribute(record);
}

}  // namespace PKCS11Driver
