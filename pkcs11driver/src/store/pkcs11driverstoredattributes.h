// StoredAttributes: what a token object keeps in its key-database item
// beyond the item's DER values.
//
// Loading an item gives its objects values of their own: the item's label,
// the subject of its certificate (or request), the key identifier of its
// public key as CKA_ID, and fixed flags (ItemMapping). A caller may have set
// others: its own CKA_ID and labels, usage and protection flags, dates, a
// key's subject. Where the profile keeps them, a save stores in the item's
// attributes field (QRNItemAttributes) each attribute whose value differs
// from what loading would give, and loading applies them, so the objects
// answer after a reload as before it.
//
// Kept, by class (one row each in the tables of the source file):
//   certificates: CKA_LABEL, CKA_ID, CKA_PRIVATE, CKA_MODIFIABLE,
//                 CKA_START_DATE, CKA_END_DATE (empty or eight digits),
//                 CKA_CERTIFICATE_CATEGORY (a number),
//                 CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
//                 CKA_HASH_OF_ISSUER_PUBLIC_KEY;
//   keys:         CKA_LABEL, CKA_ID, CKA_SUBJECT, CKA_START_DATE,
//                 CKA_END_DATE, CKA_DERIVE, CKA_LOCAL, CKA_MODIFIABLE,
//                 CKA_ALLOWED_MECHANISMS (4 bytes per mechanism, most
//                 significant first);
//   public keys also CKA_PRIVATE, CKA_ENCRYPT, CKA_VERIFY,
//                 CKA_VERIFY_RECOVER, CKA_WRAP, CKA_TRUSTED;
//   private keys also CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN,
//                 CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_EXTRACTABLE,
//                 CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE,
//                 CKA_ALWAYS_AUTHENTICATE, CKA_WRAP_WITH_TRUSTED;
//   secret keys   the key rows and CKA_PRIVATE, CKA_ENCRYPT, CKA_DECRYPT,
//                 CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP,
//                 CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE,
//                 CKA_NEVER_EXTRACTABLE, CKA_WRAP_WITH_TRUSTED,
//                 CKA_TRUSTED (their items give only label, key type and
//                 value);
//   data objects: CKA_MODIFIABLE (their items give label, CKA_PRIVATE,
//                 CKA_APPLICATION, CKA_OBJECT_ID and CKA_VALUE);
//   domain parameters (kept in data items): CKA_KEY_TYPE (a number, always
//                 kept: it marks the item), CKA_LOCAL, CKA_MODIFIABLE.
// Booleans are one byte (0 or 1), dates eight digits, the rest bytes as
// given. An empty CKA_ID or CKA_SUBJECT is none: it is not kept, and the
// object gets the item's key identifier and subject, as one never given
// them does (an empty label is kept). An entry of another class or type, of the wrong length, or
// cut off at the end of the field is left out and traced; the item loads without it. A stored
// CKA_MODIFIABLE can only make an object unmodifiable (a write-protected token's objects stay
// unmodifiable).
#ifndef QRN_PKCS11DRIVER_STOREDATTRIBUTES_H
#define QRN_PKCS11DRIVER_STOREDATTRIBUTES_H

#include <vector>

#include "base/qrnbuffer.h"
#include "keydb/qrnitemattributes.h"
#include "objects/pkcs11driverdomainparameters.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "objects/pkcs11driverobjects.h"

class QRNStoreItem;

namespace PKCS11Driver {

class StoredAttributes {
 public:
  StoredAttributes() = default;
  // The attributes field of an item; what cannot be used is traced (naming
  // the item) and left out.
  explicit StoredAttributes(const QRNStoreItem& item);

  // Loading: the stored values of the item's object of that class replace
  // the loaded ones.
  void applyTo(CertValues& values) const;
  void applyTo(KeyValues& values, PublicKeyFlags& flags) const;
  void applyTo(KeyValues& values, PrivateKeyFlags& flags) const;
  void applyTo(KeyValues& values, SecretKeyFlags& flags) const;
  void applyTo(DataValues& values) const;
  void applyTo(DomainValues& values) const;

  // Saving: the object's values that differ from `loaded`, what loading the
  // item gives that object without stored attributes.
  void add(const CertObject& object, const CertValues& loaded);
  void add(const KeyValues& values, const PublicKeyFlags& flags, const KeyValues& loaded);
  void add(const KeyValues& values, const PrivateKeyFlags& flags, const KeyValues& loaded);
  void add(const KeyValues& values, const SecretKeyFlags& flags, const KeyValues& loaded);
  void add(const DataValues& values, const DataValues& loaded);
  void add(const DomainValues& values, const DomainValues& loaded);

  // The attributes field.
  QRNBuffer encode() const { return QRNItemAttributes::encode(entries_); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<QRNItemAttribute> entries_;
};

// A key object's stored values as a key of the key database would be given
// them (CKA_PRIVATE of public and secret keys; a private key is always
// private).
KeyValues keyValuesOf(const KeyObject& key);

}  // namespace PKCS11Driver

#endif
