// DomainParametersObject: the domain of DH or DSA keys (CKO_DOMAIN_PARAMETERS),
// from which key pairs are generated.
//
// A DH domain (CKK_DH, PKCS #3) answers CKA_PRIME and CKA_BASE, a DSA domain
// (CKK_DSA) also CKA_SUBPRIME; both answer CKA_PRIME_BITS (the prime's
// size), CKA_KEY_TYPE and CKA_LOCAL (true for a domain the token
// generated) beside the storage attributes. The numbers are held without
// leading zero bytes, can be read and searched for (leading zero bytes of
// a search value ignored), and never change: C_SetAttributeValue and
// C_CopyObject answer CKR_ATTRIBUTE_READ_ONLY for them, as for CKA_KEY_TYPE,
// CKA_LOCAL and CKA_PRIME_BITS. Offered where the call's profile says so
// (domainParameters).
#ifndef QRN_PKCS11DRIVER_DOMAINPARAMETERS_H
#define QRN_PKCS11DRIVER_DOMAINPARAMETERS_H

#include <memory>

#include "base/qrnbuffer.h"
#include "objects/pkcs11driverobjects.h"
#include "qrnp11/pkcs11.h"

namespace PKCS11Driver {

// What a domain-parameter object holds. The defaults are those of a
// template that says nothing (a session object, public, modifiable).
struct DomainValues {
  QRNBuffer label{};
  bool token = false;
  bool isPrivate = false;
  bool modifiable = true;
  bool local = false;
  // CKK_DH or CKK_DSA.
  CK_ULONG keyType = CKK_DH;
  // Unsigned big-endian, no leading zero bytes; subprime only for DSA.
  QRNBuffer prime{};
  QRNBuffer subprime{};
  QRNBuffer base{};
};

class DomainParametersObject : public Object {
 public:
  // C_CreateObject: CKA_KEY_TYPE (CKK_DH or CKK_DSA: CKR_ATTRIBUTE_VALUE_INVALID
  // for another; required: CKR_TEMPLATE_INCOMPLETE) and its numbers
  // (dhParametersOf, dsaParametersOf: a CKA_PRIME_BITS beside them must be
  // their size), checked by the library (a number that makes no domain:
  // CKR_ATTRIBUTE_VALUE_INVALID); a CKA_SUBPRIME of a DH domain is
  // CKR_TEMPLATE_INCONSISTENT, CKA_LOCAL CKR_ATTRIBUTE_READ_ONLY, any type
  // these objects do not have CKR_ATTRIBUTE_TYPE_INVALID.
  explicit DomainParametersObject(const AttributeMap& attributes);
  // The key database, and generation (generatedValues): every value as
  // given.
  explicit DomainParametersObject(const DomainValues& values);
  DomainParametersObject(const DomainParametersObject&) = default;

  // C_GenerateKey of a domain of keyType: the values of the caller's
  // template, local, without numbers yet (the caller generates them).
  // CKA_CLASS must be CKO_DOMAIN_PARAMETERS and CKA_KEY_TYPE keyType
  // (CKR_TEMPLATE_INCONSISTENT otherwise); CKA_PRIME_BITS and, for DSA,
  // CKA_SUB_PRIME_BITS are the generation's sizes, read by it; numbers are
  // CKR_TEMPLATE_INCONSISTENT, CKA_LOCAL CKR_ATTRIBUTE_READ_ONLY, another
  // type CKR_ATTRIBUTE_TYPE_INVALID.
  static DomainValues generatedValues(CK_KEY_TYPE keyType, const AttributeMap& attributes);

  // The values as the key database keeps them.
  DomainValues getValues() const;
  CK_KEY_TYPE getKeyType() const { return keyType_; }
  // The DER of the numbers: a PKCS #3 DHParameter or a Dss-Parms.
  QRNBuffer encoded() const;

  std::unique_ptr<Object> clone() const override;
  CK_OBJECT_CLASS getClass() const override { return CKO_DOMAIN_PARAMETERS; }
  void getAttribute(CK_ATTRIBUTE& record) const override;
  int32_t compareAttribute(const CK_ATTRIBUTE& record) const override;
  void setAttribute(const CK_ATTRIBUTE& record) override;

 private:
  CK_KEY_TYPE keyType_;
  bool local_;
  QRNBuffer prime_;
  QRNBuffer subprime_;
  QRNBuffer base_;
};

}  // namespace PKCS11Driver

#endif
