// What the key object classes share in their source files: the rules of
// their usage flags, and helpers that read, compare and check template
// records. Not for use outside the key object classes.
#ifndef QRN_PKCS11DRIVER_KEYRULES_H
#define QRN_PKCS11DRIVER_KEYRULES_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/pkcs11driverexception.h"
#include "common/pkcs11driverprofile.h"
#include "keys/qrnkeyrecords.h"
#include "objects/pkcs11driverkeyobjects.h"

namespace PKCS11Driver {

namespace keyrules {

// Which way a protection flag may change once the key exists: either way,
// or only towards true (CKA_SENSITIVE, CKA_WRAP_WITH_TRUSTED) or false
// (CKA_EXTRACTABLE), the direction that protects the key more. A change the
// other way answers CKR_ATTRIBUTE_READ_ONLY; giving the value the flag has
// is no change.
enum class Direction : uint8_t { Either, OnlyOn, OnlyOff };

// How one usage flag of a key class behaves. Its value from a template and
// from C_SetAttributeValue goes to `stored`; C_GetAttributeValue and
// searches see the key type's capability when `fromKeyType` is set (the
// stored value is kept but not consulted), else the stored value. A flag
// that is not `settable` answers C_SetAttributeValue with
// CKR_ATTRIBUTE_READ_ONLY; a template may only say true for one that
// `mustBeTrue` (CKR_ATTRIBUTE_VALUE_INVALID otherwise, and nothing is kept).
// A flag of a `direction` changes only that way, by C_SetAttributeValue
// where it is settable and by C_CopyObject even where it is not. A flag
// `onlyWhere` the call's profile has that feature is no attribute of the
// class elsewhere (findFlag does not find it).
template <class Flags>
struct FlagRule {
  CK_ATTRIBUTE_TYPE type;
  bool Flags::*stored;
  bool (*fromKeyType)(CK_KEY_TYPE) = nullptr;
  bool settable = true;
  bool mustBeTrue = false;
  // Where the call's profile has this feature, the stored value is answered
  // even though fromKeyType is set (the module then does what the flag
  // permits).
  bool Profile::*storedWhere = nullptr;
  Direction direction = Direction::Either;
  bool Profile::*onlyWhere = nullptr;
  // Where the call's profile has this feature, the flag of a sensitive key
  // changes only towards false (as Direction::OnlyOff): the key's value
  // cannot be read, so every object holding it keeps at most the roles it
  // was made with, and no copy of a wrapping key gains the cipher role
  // that would decrypt its blobs.
  bool Profile::*onlyOffWhenSensitive = nullptr;
  // Where the call's profile has this feature, the answer is the stored
  // value within the key type's capability (both must hold): a key made
  // without the flag keeps it off, and one made with it still cannot do
  // what its type cannot.
  bool Profile::*storedWithinTypeWhere = nullptr;
};

template <class Flags, size_t N>
const FlagRule<Flags>* findFlag(const FlagRule<Flags> (&rules)[N], CK_ATTRIBUTE_TYPE type) {
  for (const FlagRule<Flags>& rule : rules) {
    if (rule.type != type) continue;
    if (rule.onlyWhere != nullptr && !(callProfile().*rule.onlyWhere)) return nullptr;
    return &rule;
  }
  return nullptr;
}

template <class Flags>
bool answer(const FlagRule<Flags>& rule, const Flags& flags, CK_KEY_TYPE keyType) {
  if (rule.storedWithinTypeWhere != nullptr && callProfile().*rule.storedWithinTypeWhere) {
    return flags.*rule.stored && rule.fromKeyType(keyType);
  }
  const bool stored = rule.storedWhere != nullptr && callProfile().*rule.storedWhere;
  return rule.fromKeyType != nullptr && !stored ? rule.fromKeyType(keyType) : flags.*rule.stored;
}

template <class Flags>
void getFlag(const FlagRule<Flags>& rule, const Flags& flags, CK_KEY_TYPE keyType,
             CK_ATTRIBUTE& record) {
  writeBool(record, answer(rule, flags, keyType));
}

template <class Flags>
int32_t compareFlag(const FlagRule<Flags>& rule, const Flags& flags, CK_KEY_TYPE keyType,
                    const CK_ATTRIBUTE& record) {
  const bool wanted = readBool(record);
  return compareBool(answer(rule, flags, keyType), wanted);
}

// The direction a flag changes in for a key that is sensitive or not.
template <class Flags>
Direction directionOf(const FlagRule<Flags>& rule, bool sensitive) {
  if (sensitive && rule.onlyOffWhenSensitive != nullptr &&
      callProfile().*rule.onlyOffWhenSensitive) {
    return Direction::OnlyOff;
  }
  return rule.direction;
}

// The flag made value, in the rule's direction (directionOf).
template <class Flags>
void changeFlag(const FlagRule<Flags>& rule, Flags& flags, bool value, bool sensitive = false) {
  bool& stored = flags.*rule.stored;
  const Direction direction = directionOf(rule, sensitive);
  if (value != stored && direction != Direction::Either &&
      value != (direction == Direction::OnlyOn)) {
    P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
  }
  stored = value;
}

// C_SetAttributeValue.
// C_SetAttributeValue; sensitive: whether the key's value is sensitive.
template <class Flags>
void setFlag(const FlagRule<Flags>& rule, Flags& flags, bool modifiable, const CK_ATTRIBUTE& record,
             bool sensitive = false) {
  if (!rule.settable) P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
  const bool value = readBool(record);
  if (modifiable) changeFlag(rule, flags, value, sensitive);
}

// C_CopyObject: a flag of a direction changes that way whether or not it is
// settable, the others as setFlag changes them.
template <class Flags>
void copyFlag(const FlagRule<Flags>& rule, Flags& flags, bool modifiable,
              const CK_ATTRIBUTE& record, bool sensitive = false) {
  if (directionOf(rule, sensitive) == Direction::Either) {
    setFlag(rule, flags, modifiable, record, sensitive);
    return;
  }
  changeFlag(rule, flags, readBool(record), sensitive);
}

template <class Flags>
void readFlag(const FlagRule<Flags>& rule, Flags& flags, const CK_ATTRIBUTE& record) {
  const bool value = readBool(record);
  if (rule.mustBeTrue) {
    if (!value) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    return;
  }
  flags.*rule.stored = value;
}

// The values every key class takes from a template the same way: CKA_TOKEN,
// CKA_MODIFIABLE, CKA_LABEL, CKA_SUBJECT, CKA_ID and, where the class has
// them (withUsagePeriod), CKA_START_DATE, CKA_END_DATE and CKA_DERIVE. True
// when the record was one of them and was read into values.
bool readKeyValue(const CK_ATTRIBUTE& record, KeyValues& values, bool withUsagePeriod);

// Capabilities answered from the key type; another key type throws
// QRNKRYException qrnerr::kUnsupportedKey. EC keys cannot encrypt or decrypt
// where the call's profile says so (ecKeysCannotCipher) and have no answer
// otherwise.
bool secretCanCipher(CK_KEY_TYPE type);
// The secret key types where the profile keeps secret keys of every kind:
// AES, DES, DES2, DES3, generic secret and the HMAC key types.
bool isSecretKeyType(CK_KEY_TYPE type);
// Whether a value of length bytes fits the secret key type: AES 16, 24 or
// 32, DES 8, DES2 16, DES3 24, the others at least 1.
bool fitsSecretKeyType(CK_KEY_TYPE type, size_t length);
// The one length of the secret key types that have one (DES 8, DES2 16,
// DES3 24); nothing for the others.
std::optional<size_t> secretKeyTypeLength(CK_KEY_TYPE type);
bool canEncryptOrDecrypt(CK_KEY_TYPE type);
bool canSignOrVerify(CK_KEY_TYPE type);
inline bool never(CK_KEY_TYPE) { return false; }

// CKK_RSA, CKK_DSA, CKK_EC, CKK_EC_EDWARDS (Ed25519, Ed448), CKK_DH; another
// algorithm throws kUnsupportedKey.
CK_KEY_TYPE keyTypeOf(qrnkeyrecords::Algorithm algorithm);

int32_t compareDates(const DateValue& objectValue, const DateValue& templateValue);
// The record's bytes without leading zero bytes against the value, without
// copying the (possibly secret) record.
int32_t compareNumber(const CK_ATTRIBUTE& record, const QRNBuffer& value);
// The number of bits of an unsigned big-endian number (leading zero bytes
// allowed): CKA_MODULUS_BITS of a modulus.
CK_ULONG bitLength(const QRNBuffer& number);
// CKA_MODULUS_BITS of a template or search against a modulus, as
// compareNumber (a value shorter than a CK_ULONG is refused); the empty
// modulus of a key that has none matches no size.
int32_t compareModulusBits(const CK_ATTRIBUTE& record, const QRNBuffer& modulus);
// CKA_KEY_TYPE of a record-and-template constructor against the record's.
void checkKeyTypeAgainstRecord(const CK_ATTRIBUTE& record, CK_KEY_TYPE kind);
// CKR_ATTRIBUTE_TYPE_INVALID, traced as an unknown attribute.
[[noreturn]] void unknownAttribute(CK_ATTRIBUTE_TYPE type);
QRNBuffer sensitiveBuffer(const CK_ATTRIBUTE& record);
// CKA_ALLOWED_MECHANISMS of a template in the kept form (KeyValues): an
// array of CK_MECHANISM_TYPE values of 32 bits each
// (CKR_ATTRIBUTE_VALUE_INVALID otherwise).
QRNBuffer readMechanismList(const CK_ATTRIBUTE& record);
// The protected form of a PrivateKeyInfo under the in-memory key password,
// and back.
QRNBuffer protectPrivateKeyInfo(const QRNBuffer& privateKeyInfo);
QRNBuffer unprotectPrivateKeyInfo(const QRNBuffer& protectedRecord);

}  // namespace keyrules

}  // namespace PKCS11Driver

#endif
