// The key objects: secret, public and private keys.
//
// KeyObject adds the attributes every key has (CKA_KEY_TYPE, CKA_ID, the
// dates, CKA_DERIVE, CKA_LOCAL) to Object. Public and private keys keep one
// key record, the DER of the whole key (SubjectPublicKeyInfo, PKCS#8
// PrivateKeyInfo), and work the key attributes (CKA_MODULUS, CKA_EC_PARAMS,
// ...) out of it at every call. CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN and
// CKA_VERIFY are answered from the key type; the stored flags of those names
// are kept, copied and changed but not consulted. Where the profile of the
// call says so (callProfile()), CKA_EC_POINT is a DER OCTET STRING,
// CKA_MODULUS_BITS is answered and EC keys answer false for CKA_ENCRYPT and
// CKA_DECRYPT.
//
// A private key is held only as a PKCS#8 EncryptedPrivateKeyInfo under the
// in-memory key password; the plain record exists only in wiped temporaries
// while a value is derived or the key is used. What its operations keep
// between them is no secret of the key (QRNPrivateKeyReuse). A secret
// key's bytes never leave the object through the attribute interface.
//
// Construction from a caller's template (C_CreateObject: secret keys, RSA
// public and private keys, and where the profile says so EC, DSA, Edwards
// and DH public and private keys), from a record plus a template (key-pair
// generation), and from stored values (the key database) each check what
// they are given in ascending attribute order, as the attribute rules of
// each class say; the field constructors take their values unchecked.
#ifndef QRN_PKCS11DRIVER_KEYOBJECTS_H
#define QRN_PKCS11DRIVER_KEYOBJECTS_H

#include <memory>

#include "base/qrnexception.h"
#include "kry/qrnkrykey.h"
#include "kry/qrnkryutility.h"
#include "objects/pkcs11driverobjects.h"

struct QRNPrivateKeyReuse;

namespace PKCS11Driver {

// What every key stores beside its key material. The defaults are those of
// a key made from a caller's template that says nothing; the key database
// gives its keys token, local and modifiable (unless read only) as well.
struct KeyValues {
  bool local = false;
  QRNBuffer label{};
  QRNBuffer subject{};
  QRNBuffer id{};
  bool token = false;
  bool isPrivate = false;  // public and secret keys: private keys are always private
  bool modifiable = true;
  DateValue startDate = kNoDate;
  DateValue endDate = kNoDate;
  bool derive = false;
  // CKA_ALLOWED_MECHANISMS as kept: each mechanism in 4 bytes, most
  // significant first (the same on every platform); empty: any mechanism.
  QRNBuffer allowedMechanisms{};
};

// The stored usage flags of each key class (see the class's flag rules in
// its source file for how each is answered, compared and changed).
struct SecretKeyFlags {
  bool encrypt = true;
  bool decrypt = true;
  // The rest only where the profile keeps secret keys of every kind
  // (secretKeys).
  bool sign = true;
  bool verify = true;
  bool wrap = true;
  bool unwrap = true;
  bool sensitive = true;
  bool extractable = true;
  bool alwaysSensitive = false;
  bool neverExtractable = false;
  // Where the profile wraps with trusted keys (trustedWrapping):
  // CKA_WRAP_WITH_TRUSTED, only ever turned on, and CKA_TRUSTED, which only
  // the security officer turns on.
  bool wrapWithTrusted = false;
  bool trusted = false;
};
struct PublicKeyFlags {
  bool encrypt = true;
  bool verify = true;
  bool verifyRecover = false;
  bool wrap = false;
  // CKA_TRUSTED, where the profile wraps with trusted keys: only the
  // security officer turns it on.
  bool trusted = false;
};
struct PrivateKeyFlags {
  bool sensitive = true;
  bool decrypt = true;
  bool sign = true;
  bool signRecover = false;
  bool unwrap = false;
  bool extractable = false;
  bool alwaysSensitive = true;
  bool neverExtractable = true;
  // CKA_ALWAYS_AUTHENTICATE, where the profile answers it.
  bool alwaysAuthenticate = false;
  // CKA_WRAP_WITH_TRUSTED, where the profile wraps with trusted keys: only
  // ever turned on.
  bool wrapWithTrusted = false;
};

class KeyObject : public Object {
 public:
  CK_KEY_TYPE getKeyType() const { return keyType_; }
  const QRNBuffer& getId() const { return id_; }
  const QRNBuffer& getSubject() const { return subject_; }
  const DateValue& getStartDate() const { return startDate_; }
  const DateValue& getEndDate() const { return endDate_; }
  bool isDerive() const { return derive_; }
  bool isLocal() const { return local_; }
  const QRNBuffer& getAllowedMechanisms() const { return allowedMechanisms_; }
  // Whether CKA_ALLOWED_MECHANISMS lets the key be used with the mechanism.
  bool allowsMechanism(CK_MECHANISM_TYPE type) const;
  // Whether the key's usage flag, as its attribute answers it, lets it
  // serve the operation of a mechanism flag (CKF_ENCRYPT: CKA_ENCRYPT,
  // CKF_DECRYPT, CKF_SIGN, CKF_VERIFY, CKF_SIGN_RECOVER,
  // CKF_VERIFY_RECOVER); false for a flag its class has no attribute for.
  // Reads the call's profile, as the attributes do.
  virtual bool allowsUse(CK_FLAGS operation) const = 0;

  // The library key for the cryptographic operations.
  virtual QRNKRYKey getKryKey() const = 0;

  void getAttribute(CK_ATTRIBUTE& record) const override;
  int32_t compareAttribute(const CK_ATTRIBUTE& record) const override;
  void setAttribute(const CK_ATTRIBUTE& record) override;

 protected:
  // Draws a new handle; CKA_PRIVATE is isPrivate (not values.isPrivate).
  KeyObject(CK_KEY_TYPE keyType, const KeyValues& values, bool isPrivate);
  // Keeps the handle.
  KeyObject(const KeyObject& other);

 private:
  CK_KEY_TYPE keyType_;
  QRNBuffer id_;
  QRNBuffer subject_;
  DateValue startDate_;
  DateValue endDate_;
  bool derive_;
  bool local_;
  QRNBuffer allowedMechanisms_;
};

// A secret key. Classic: a DES, triple-DES or AES key made by
// C_CreateObject, held in memory only, whose CKA_ENCRYPT and CKA_DECRYPT
// answer the key type's capability. Where the profile keeps secret keys of
// every kind (secretKeys): also DES2, generic-secret and HMAC keys
// (isSecretKeyType), generated or made by C_CreateObject, session or token
// objects, with the standard attribute rules: every usage flag as given
// (default true), CKA_VALUE readable only while the key is neither
// sensitive nor unextractable (CKR_ATTRIBUTE_SENSITIVE), CKA_SENSITIVE only
// ever turned on and CKA_EXTRACTABLE only off, CKA_ALWAYS_SENSITIVE,
// CKA_NEVER_EXTRACTABLE and CKA_LOCAL set by the module alone, CKA_VALUE_LEN
// and CKA_CHECK_VALUE answered and, when given, checked. Where the profile
// wraps with trusted keys (trustedWrapping): CKA_WRAP_WITH_TRUSTED (default
// false, only ever turned on) and CKA_TRUSTED (default false; the session
// lets only the security officer turn it on).
class SecretKeyObject : public KeyObject {
 public:
  // C_CreateObject.
  SecretKeyObject(const AttributeMap& attributes, bool local);
  // C_GenerateKey: a new value of the key type and the caller's template
  // (which gives no CKA_VALUE); CKA_LOCAL true, CKA_ALWAYS_SENSITIVE what
  // CKA_SENSITIVE is, CKA_NEVER_EXTRACTABLE the opposite of CKA_EXTRACTABLE.
  SecretKeyObject(CK_KEY_TYPE keyType, QRNBuffer value, const AttributeMap& attributes);
  // A value the token made from other keys (C_DeriveKey): as above, but
  // CKA_LOCAL is origin.local, and CKA_ALWAYS_SENSITIVE (CKA_NEVER_EXTRACTABLE)
  // is true only where the origin's is as well (a derivation: the base
  // key's). Generation is Origin{true, true, true}.
  struct Origin {
    bool local;
    bool alwaysSensitive;
    bool neverExtractable;
  };
  SecretKeyObject(CK_KEY_TYPE keyType, QRNBuffer value, const AttributeMap& attributes,
                  const Origin& origin);
  // The bytes a key of the type and the template is to have, for a value
  // the token makes: CKA_VALUE_LEN, else the type's one length (DES, DES2,
  // DES3); nothing for a type of several lengths.
  static std::optional<size_t> valueLengthFor(CK_KEY_TYPE keyType, const AttributeMap& attributes);
  // The key database: every value as given (values.isPrivate decides
  // CKA_PRIVATE).
  SecretKeyObject(CK_KEY_TYPE keyType, QRNBuffer value, const KeyValues& values,
                  const SecretKeyFlags& flags);
  SecretKeyObject(const SecretKeyObject&) = default;
  // C_UnwrapKey: the unwrapped value (which the template must not give:
  // CKR_TEMPLATE_INCONSISTENT) and the caller's template, checked as for
  // C_CreateObject; CKA_LOCAL, CKA_ALWAYS_SENSITIVE and
  // CKA_NEVER_EXTRACTABLE false.
  static SecretKeyObject unwrapped(QRNBuffer value, const AttributeMap& attributes);

  std::unique_ptr<Object> clone() const override;
  CK_OBJECT_CLASS getClass() const override { return CKO_SECRET_KEY; }
  void getAttribute(CK_ATTRIBUTE& record) const override;
  int32_t compareAttribute(const CK_ATTRIBUTE& record) const override;
  void setAttribute(const CK_ATTRIBUTE& record) override;

  // With the key bytes, which are not given out.
  CK_ULONG getSize() const override;

  // A copy may make the key sensitive and unextractable and turn on
  // CKA_WRAP_WITH_TRUSTED, never the reverse (CKR_ATTRIBUTE_READ_ONLY).
  void copyAttribute(const CK_ATTRIBUTE& record) override;

  // The library key of the raw bytes: DES, DES3 (a DES2 key as K1 K2 K1),
  // AES, or generic secret bytes for the MACs.
  QRNKRYKey getKryKey() const override;
  bool allowsUse(CK_FLAGS operation) const override;

  // The raw key bytes (a sensitive buffer).
  const QRNBuffer& getValue() const { return value_; }
  const SecretKeyFlags& getFlags() const { return flags_; }
  bool getEncryptFlag() const { return flags_.encrypt; }
  bool getDecryptFlag() const { return flags_.decrypt; }

 private:
  struct Fields;
  // implied: the key type of a generation's mechanism, which a CKA_KEY_TYPE
  // of the template must name too (CKR_TEMPLATE_INCONSISTENT).
  static Fields checkTemplate(const AttributeMap& attributes, bool local,
                              CK_KEY_TYPE implied = CK_UNAVAILABLE_INFORMATION);
  explicit SecretKeyObject(Fields fields);

  QRNBuffer value_;
  SecretKeyFlags flags_;
};

// An RSA, DSA, EC, Edwards (Ed25519, Ed448) or PKCS #3 DH public key. Where
// the profile wraps with trusted keys, CKA_TRUSTED (default false; the
// session lets only the security officer turn it on).
class PublicKeyObject : public KeyObject {
 public:
  // C_CreateObject: an RSA key from CKA_MODULUS and CKA_PUBLIC_EXPONENT;
  // where the profile takes either encoding of CKA_EC_POINT, an EC key
  // (CKA_KEY_TYPE CKK_EC) from CKA_EC_PARAMS and CKA_EC_POINT; where the
  // profile takes DSA key templates, a DSA key (CKK_DSA) from its domain
  // (dsaParametersOf) and the public value CKA_VALUE; where the profile
  // takes Edwards keys, one (CKK_EC_EDWARDS) from CKA_EC_PARAMS and
  // CKA_EC_POINT; where the profile takes DH keys, one (CKK_DH) from its
  // domain (dhParametersOf) and the public value CKA_VALUE.
  PublicKeyObject(const AttributeMap& attributes, bool local);
  // Key-pair generation: the record plus the caller's template.
  PublicKeyObject(const QRNBuffer& subjectPublicKeyInfo, const AttributeMap& attributes,
                  bool local);
  // The key database: every value as given.
  PublicKeyObject(const QRNBuffer& subjectPublicKeyInfo, const KeyValues& values,
                  const PublicKeyFlags& flags);
  PublicKeyObject(const PublicKeyObject& other);

  std::unique_ptr<Object> clone() const override;
  CK_OBJECT_CLASS getClass() const override { return CKO_PUBLIC_KEY; }
  void getAttribute(CK_ATTRIBUTE& record) const override;
  int32_t compareAttribute(const CK_ATTRIBUTE& record) const override;
  void setAttribute(const CK_ATTRIBUTE& record) override;

  QRNKRYKey getKryKey() const override;
  bool allowsUse(CK_FLAGS operation) const override;

  // The key record (DER SubjectPublicKeyInfo).
  const QRNBuffer& getSubjectPublicKeyInfo() const { return record_; }
  const PublicKeyFlags& getFlags() const { return flags_; }
  bool getEncryptFlag() const { return flags_.encrypt; }
  bool getVerifyFlag() const { return flags_.verify; }
  bool getVerifyRecoverFlag() const { return flags_.verifyRecover; }
  bool getWrapFlag() const { return flags_.wrap; }

 private:
  struct Fields;
  static Fields checkTemplate(const QRNBuffer& subjectPublicKeyInfo, const AttributeMap& attributes,
                              bool local);
  explicit PublicKeyObject(const Fields& fields);

  QRNBuffer record_;
  PublicKeyFlags flags_;
};

// An RSA, DSA, EC, Edwards or DH private key; always private and (from a
// template) always sensitive. Where the profile wraps with trusted keys,
// CKA_WRAP_WITH_TRUSTED (default false, only ever turned on).
class PrivateKeyObject : public KeyObject {
 public:
  // C_CreateObject: an RSA key from its eight components; where the profile
  // takes EC private keys, an EC key (CKA_KEY_TYPE CKK_EC) from the named
  // curve's CKA_EC_PARAMS and the scalar CKA_VALUE, its public point
  // computed; where the profile takes DSA key templates, a DSA key (CKK_DSA)
  // from its domain (dsaParametersOf) and the private value CKA_VALUE, kept
  // as the record a generated key has; where the profile takes Edwards
  // keys, one (CKK_EC_EDWARDS) from CKA_EC_PARAMS and the seed CKA_VALUE;
  // where the profile takes DH keys, one (CKK_DH) from its domain
  // (dhParametersOf) and the private value CKA_VALUE. A DH key answers
  // CKA_PRIME, CKA_BASE and CKA_VALUE_BITS (the private value's size).
  PrivateKeyObject(const AttributeMap& attributes, bool local);
  // Key-pair generation: the record plus the caller's template.
  PrivateKeyObject(const QRNBuffer& privateKeyInfo, const AttributeMap& attributes, bool local);
  // The key database: every value as given (CKA_PRIVATE is always true).
  PrivateKeyObject(const QRNBuffer& privateKeyInfo, const KeyValues& values,
                   const PrivateKeyFlags& flags);
  PrivateKeyObject(const PrivateKeyObject& other);
  // C_UnwrapKey: an unwrapped PrivateKeyInfo and the caller's template, as
  // for key-pair generation but with CKA_LOCAL, CKA_ALWAYS_SENSITIVE and
  // CKA_NEVER_EXTRACTABLE false. An EC record without its public point gets
  // it computed, so the key pairs and is stored as a generated one. A record
  // that is no key the module takes answers CKR_WRAPPED_KEY_INVALID.
  static PrivateKeyObject unwrapped(const QRNBuffer& privateKeyInfo,
                                    const AttributeMap& attributes);

  std::unique_ptr<Object> clone() const override;
  CK_OBJECT_CLASS getClass() const override { return CKO_PRIVATE_KEY; }
  void getAttribute(CK_ATTRIBUTE& record) const override;
  int32_t compareAttribute(const CK_ATTRIBUTE& record) const override;
  void setAttribute(const CK_ATTRIBUTE& record) override;
  // A copy may make the key sensitive and unextractable and turn on
  // CKA_WRAP_WITH_TRUSTED, never the reverse (CKR_ATTRIBUTE_READ_ONLY).
  void copyAttribute(const CK_ATTRIBUTE& record) override;
  // With the protected key record, which holds the values not given out.
  CK_ULONG getSize() const override;

  // Decrypts the key record and converts it: at every operation.
  QRNKRYKey getKryKey() const override;
  bool allowsUse(CK_FLAGS operation) const override;
  // The same for an operation of the private half alone (a signature, a
  // decryption): a key that does only that and builds less
  // (QRNKRYUtility::convertPrivateKeyForUse), with what the key's earlier
  // operations kept. Copies of the object share what is kept; it goes with
  // the last of them.
  QRNKRYKey getOperationKey() const;

  // The decrypted key record (DER PKCS#8 PrivateKeyInfo, a sensitive
  // buffer).
  QRNBuffer getPrivateKeyInfo() const;
  // The protected key record as held (EncryptedPrivateKeyInfo).
  const QRNBuffer& getProtectedRecord() const { return protectedRecord_; }
  const PrivateKeyFlags& getFlags() const { return flags_; }
  bool isSensitive() const { return flags_.sensitive; }
  bool getDecryptFlag() const { return flags_.decrypt; }
  bool getSignFlag() const { return flags_.sign; }
  bool isSignRecover() const { return flags_.signRecover; }
  bool isUnwrap() const { return flags_.unwrap; }
  bool isExtractable() const { return flags_.extractable; }
  bool isAlwaysSensitive() const { return flags_.alwaysSensitive; }
  bool isNeverExtractable() const { return flags_.neverExtractable; }
  // Every operation with the key needs the user's PIN again
  // (CKU_CONTEXT_SPECIFIC).
  bool isAlwaysAuthenticate() const { return flags_.alwaysAuthenticate; }

 private:
  struct Fields;
  static Fields checkTemplate(const QRNBuffer& privateKeyInfo, const AttributeMap& attributes,
                              bool local);
  explicit PrivateKeyObject(const Fields& fields);

  QRNBuffer protectedRecord_;
  PrivateKeyFlags flags_;
  // Null where the key's operations keep nothing.
  std::shared_ptr<QRNPrivateKeyReuse> reuse_;
};

// The key type of a key record, SubjectPublicKeyInfo or PrivateKeyInfo:
// CKK_RSA, CKK_DSA, CKK_EC, CKK_EC_EDWARDS or CKK_DH. Another algorithm: QRNKRYException
// qrnerr::kUnsupportedKey; a record that does not decode: QRNASNException.
CK_KEY_TYPE keyKindOf(const QRNBuffer& keyRecord);

// The DSA domain of a template: CKA_PRIME, CKA_SUBPRIME and CKA_BASE, all
// three (CKR_TEMPLATE_INCOMPLETE otherwise). A CKA_PRIME_BITS or
// CKA_SUB_PRIME_BITS beside them must be the size of the prime or subprime
// (CKR_TEMPLATE_INCONSISTENT); a record without a value answers
// CKR_ATTRIBUTE_VALUE_INVALID. The numbers are not checked here.
QRNDSAParameters dsaParametersOf(const AttributeMap& attributes);
// The DH domain of a template: CKA_PRIME and CKA_BASE, both
// (CKR_TEMPLATE_INCOMPLETE otherwise); a CKA_PRIME_BITS beside them must be
// the size of the prime (CKR_TEMPLATE_INCONSISTENT). The numbers are not
// checked here.
QRNDHParameters dhParametersOf(const AttributeMap& attributes);
// Whether a template gives any of CKA_PRIME, CKA_SUBPRIME and CKA_BASE.
bool hasDsaParameters(const AttributeMap& attributes);
// Whether a library failure, while a key is made of a template's values,
// refuses those values (undecodable, no key of its kind, a size or curve the
// library does not take): such templates answer CKR_ATTRIBUTE_VALUE_INVALID.
bool refusesKeyValues(const QRNException& failure);

// The key identifier of a public key (20 bytes): SHA-1 of the modulus for
// RSA, of the DER of the subjectPublicKey BIT STRING otherwise.
QRNBuffer computeKeyId(const QRNBuffer& subjectPublicKeyInfo);

// The process's in-memory key password: 128 random bytes drawn when the
// module is loaded, never written anywhere. Private key objects keep their
// key records encrypted under it.
const QRNBuffer& inMemoryKeyPassword();
// Builds the protection of private key records under that password now, so
// that it outlives whatever is built after it (the driver world).
void prepareInMemoryKeyProtection();

}  // namespace PKCS11Driver

#endif
