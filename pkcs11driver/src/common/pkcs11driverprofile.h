// Profiles: what a slot's "Profile" setting changes. "classic", the
// default, is the module's Cryptoki 2.0 behaviour; "modern" adds what
// today's PKCS#11 clients (OpenSC, p11-kit, NSS, GnuTLS, OpenSSH, libp11)
// rely on.
//
// Every difference between the two profiles is one field of Profile, read
// where that behaviour lives; nothing else asks which profile a slot has.
// Mechanisms differ by table row (pkcs11drivermechanisms.cpp marks the rows
// of each profile with its `mechanismSet` bit).
#ifndef QRN_PKCS11DRIVER_PROFILE_H
#define QRN_PKCS11DRIVER_PROFILE_H

#include <string_view>

#include "qrnp11/pkcs11.h"

namespace PKCS11Driver {

// Mechanism rows name the profiles they serve by these bits.
inline constexpr unsigned kClassicMechanisms = 1;
inline constexpr unsigned kModernMechanisms = 2;
inline constexpr unsigned kEveryProfile = kClassicMechanisms | kModernMechanisms;

struct Profile {
  const char* name;
  // The bit of this profile in a mechanism row's `profiles`.
  unsigned mechanismSet;
  // Mechanism information reports the row's key sizes (otherwise every
  // size reads as all bits set).
  bool realKeySizes;
  // C_VerifyInit, C_Verify, C_VerifyUpdate and C_VerifyFinal are offered
  // (otherwise they answer CKR_FUNCTION_NOT_SUPPORTED).
  bool verify;
  // A failure of the library during an operation answers its standard code
  // (CKR_DATA_LEN_RANGE, CKR_ENCRYPTED_DATA_INVALID, CKR_SIGNATURE_INVALID,
  // CKR_SIGNATURE_LEN_RANGE, CKR_MECHANISM_PARAM_INVALID) rather than
  // CKR_GENERAL_ERROR.
  bool standardOperationErrors;
  // Added to the default token flags of a slot whose record has no
  // "TokenFlags" line.
  CK_FLAGS defaultTokenFlagsAdded;
  // C_GenerateRandom without a login, and of length 0 (CKR_OK).
  bool randomWithoutLogin;
  bool randomOfLengthZero;
  // CKA_EC_POINT answered as the DER OCTET STRING holding the point
  // (otherwise the subjectPublicKey BIT STRING); templates and searches
  // take either encoding.
  bool ecPointAsOctetString;
  // CKA_MODULUS_BITS of RSA keys is answered and searched for.
  bool modulusBits;
  // CKA_ENCRYPT and CKA_DECRYPT of EC keys read false (otherwise the key
  // type has no answer for them: CKR_GENERAL_ERROR).
  bool ecKeysCannotCipher;
  // C_CreateObject takes EC private keys (CKA_EC_PARAMS, CKA_VALUE).
  bool ecPrivateKeyTemplates;
  // C_CreateObject takes DSA keys (CKK_DSA): public keys of CKA_PRIME,
  // CKA_SUBPRIME, CKA_BASE and the public value CKA_VALUE, private keys of
  // the same with the private value (their public value computed), both
  // checked (otherwise such templates answer CKR_ATTRIBUTE_TYPE_INVALID).
  bool dsaKeyTemplates;
  // CKM_DSA_KEY_PAIR_GEN takes the domain parameters CKA_PRIME,
  // CKA_SUBPRIME and CKA_BASE of the public-key template, all three or none;
  // a CKA_PRIME_BITS or CKA_SUB_PRIME_BITS beside them must be their size
  // (otherwise only CKA_PRIME_BITS is read, and a new domain of that size is
  // generated).
  bool dsaKeyPairsOfDomain;
  // Ed25519 and Ed448 keys (CKK_EC_EDWARDS): C_CreateObject takes public
  // keys of CKA_EC_PARAMS (the curve's name or object identifier) and
  // CKA_EC_POINT, private keys of CKA_EC_PARAMS and the seed CKA_VALUE
  // (their public half computed) (otherwise such templates answer
  // CKR_ATTRIBUTE_TYPE_INVALID); CKM_EC_EDWARDS_KEY_PAIR_GEN generates them
  // and CKM_EDDSA signs and verifies with them (the rows of this profile's
  // mechanismSet).
  bool edwardsKeys;
  // PKCS #3 Diffie-Hellman keys (CKK_DH): C_CreateObject takes public keys
  // of CKA_PRIME, CKA_BASE and the public value CKA_VALUE, private keys of
  // the same with the private value, both checked (otherwise such templates
  // answer CKR_ATTRIBUTE_TYPE_INVALID); CKM_DH_PKCS_KEY_PAIR_GEN generates
  // them and CKM_DH_PKCS_DERIVE derives secret keys with them (the rows of
  // this profile's mechanismSet).
  bool dhKeys;
  // Domain-parameter objects (CKO_DOMAIN_PARAMETERS) of DH and DSA domains:
  // C_CreateObject takes them (CKA_PRIME, CKA_BASE and for DSA CKA_SUBPRIME,
  // checked), C_GenerateKey makes them with CKM_DH_PKCS_PARAMETER_GEN and
  // CKM_DSA_PARAMETER_GEN of CKA_PRIME_BITS (the rows of this profile's
  // mechanismSet); session and token objects (otherwise the class is
  // refused with CKR_ATTRIBUTE_VALUE_INVALID, as every class the module does
  // not know).
  bool domainParameters;
  // Token objects keep in their key-database items the attributes the
  // items' DER values do not give (StoredAttributes) and get them back when
  // loaded; saving pairs a certificate and a key by CKA_ID where their
  // subjects do not decide, leaves each object its own label and does not
  // store a second copy of a stored object. Otherwise stored attributes are
  // neither read nor changed.
  bool storedAttributes;
  // Token files are written with a public section, whose certificates and
  // public keys are shown before the first login.
  bool publicObjectsBeforeLogin;
  // C_Login, C_InitToken and C_SetPIN answer CKR_DEVICE_ERROR when the
  // token file is no key database that any PIN opens (missing, not a
  // regular file, empty, truncated, of unknown magic or version, a damaged
  // header); otherwise CKR_PIN_INCORRECT, as for a refused PIN.
  bool unusableTokenFileIsDeviceError;
  // Added to the information flags of the EC mechanisms (key-pair
  // generation, ECDSA): the curves and point forms they take.
  CK_FLAGS ecMechanismFlags;
  // A template of values that gives a type twice with different values is
  // refused (CKR_TEMPLATE_INCONSISTENT); otherwise the first record counts.
  bool repeatedAttributesAgree;
  // A search template naming an attribute that an object's class does not
  // have matches nothing of that object (otherwise the search is refused
  // with CKR_ATTRIBUTE_TYPE_INVALID).
  bool searchesSkipAbsentAttributes;
  // A session object belongs to the session that made it and goes when
  // that session closes (otherwise it lives until C_Finalize).
  bool sessionObjectsEndWithSession;
  // Closing a slot's last session logs its user out.
  bool logoutWithLastSession;
  // The security officer's rules of later versions: no read-only session
  // opens while the SO is logged in (CKR_SESSION_READ_WRITE_SO_EXISTS), and
  // a login while the other user type is logged in answers
  // CKR_USER_ANOTHER_ALREADY_LOGGED_IN (otherwise every login while one
  // lasts answers CKR_USER_ALREADY_LOGGED_IN).
  bool officerRules;
  // A refused C_Login sets CKF_USER_PIN_COUNT_LOW (CKF_SO_PIN_COUNT_LOW for
  // the security officer) in the token flags until that user's next
  // successful login. Nothing is ever locked.
  bool pinCountLowAfterFailure;
  // Before the key database was first opened, a lookup finds no token
  // object, so that an unknown handle answers CKR_OBJECT_HANDLE_INVALID and
  // session objects are reached (otherwise every lookup answers
  // CKR_DEVICE_MEMORY until a login).
  bool lookupsBeforeLogin;
  // A read-only session generates session key pairs; CKR_SESSION_READ_ONLY
  // only when a token object would be made (otherwise for every
  // C_GenerateKeyPair of a read-only session).
  bool readOnlySessionKeyPairs;
  // A null pointer where a call needs a value or a place for its answer
  // answers CKR_ARGUMENTS_BAD (otherwise CKR_FUNCTION_FAILED, or the code
  // the call gives for missing input of its kind: CKR_TEMPLATE_INCOMPLETE,
  // CKR_MECHANISM_INVALID, CKR_DATA_INVALID, ...).
  bool argumentsBad;
  // Zero-length data is input like any other for C_Digest, C_Sign,
  // C_Verify, C_Encrypt and C_Decrypt and their updates (otherwise
  // CKR_DATA_INVALID, or CKR_ENCRYPTED_DATA_INVALID when decrypting).
  bool emptyInput;
  // C_GenerateKeyPair takes a template of no records (a null pointer or a
  // count of 0) for either key (otherwise CKR_TEMPLATE_INCOMPLETE).
  bool emptyKeyPairTemplates;
  // C_CopyObject is offered (otherwise CKR_FUNCTION_NOT_SUPPORTED).
  bool copyObject;
  // A certificate template's CKA_SERIAL_NUMBER may be the number's bytes
  // (the INTEGER's contents) as well as the DER INTEGER, which is what is
  // answered (otherwise only the DER INTEGER).
  bool serialNumberContents;
  // The attributes of later versions that clients read on every object are
  // answered, taken in templates and kept like the others: a key's
  // CKA_ALLOWED_MECHANISMS (operations with other mechanisms answer
  // CKR_MECHANISM_INVALID) and CKA_PUBLIC_KEY_INFO, a private key's
  // CKA_ALWAYS_AUTHENTICATE (false), a certificate's CKA_START_DATE,
  // CKA_END_DATE, CKA_CERTIFICATE_CATEGORY, CKA_CHECK_VALUE,
  // CKA_HASH_OF_SUBJECT_PUBLIC_KEY and CKA_HASH_OF_ISSUER_PUBLIC_KEY
  // (otherwise CKR_ATTRIBUTE_TYPE_INVALID).
  bool laterAttributes;
  // Secret keys of every kind (AES, DES, DES2, DES3, generic secret, HMAC)
  // by the standard attribute rules (SecretKeyObject), made by
  // C_GenerateKey or C_CreateObject, and kept in the token file as token
  // objects (otherwise DES, DES3 and AES keys by C_CreateObject only, in
  // memory only, and C_GenerateKey answers CKR_FUNCTION_NOT_SUPPORTED).
  bool secretKeys;
  // C_CreateObject makes data objects (CKO_DATA), session and token
  // objects (otherwise CKR_ATTRIBUTE_VALUE_INVALID).
  bool dataObjects;
  // C_GetAttributeValue answers every record it can and marks the others,
  // then answers the first refusal (otherwise the first refusal ends it).
  bool everyAttributeRead;
  // C_GetObjectSize answers the bytes of the object's attributes, and
  // C_DigestKey digests a secret key's value (otherwise both answer
  // CKR_FUNCTION_NOT_SUPPORTED).
  bool objectSize;
  bool digestKey;
  // C_DeriveKey derives secret keys from EC private keys by ECDH
  // (CKM_ECDH1_DERIVE, CKM_ECDH1_COFACTOR_DERIVE), from DH private keys
  // (CKM_DH_PKCS_DERIVE) and from AES keys (the *_ENCRYPT_DATA mechanisms;
  // otherwise it answers CKR_FUNCTION_NOT_SUPPORTED).
  bool deriveKeys;
  // A length query answers exactly the bytes the same call would write:
  // C_EncryptUpdate and C_DecryptUpdate without a buffer the length the
  // algorithm will give for the input (whole blocks, the plaintext a padded
  // or GCM decryption holds back), or output already pending; their finals
  // run the final, keep its output for the next call and answer its length
  // (a padded block, GCM's tag, the plaintext left after the padding is
  // taken off), as the single-part calls and C_SignFinal and C_DigestFinal
  // always do (otherwise the input's length for an update, 1024 bytes for a
  // final). CKR_BUFFER_TOO_SMALL keeps the output for the retry in both.
  bool exactOutputLengths;
  // The standard's life of an operation: C_Encrypt, C_Decrypt, C_Sign,
  // C_Verify, C_Digest, their recovering forms and every final end the
  // operation on success and on every failure but CKR_BUFFER_TOO_SMALL and
  // CKR_USER_NOT_LOGGED_IN (a key that waits for its PIN), and a length
  // query keeps it; an update that fails ends it; a single-part call after
  // an update or final of the operation, and an update or final after its
  // single-part call, answers CKR_OPERATION_ACTIVE and ends it; an init of
  // a kind while one is active or its output waits answers
  // CKR_OPERATION_ACTIVE and leaves it alone; a call after the end answers
  // CKR_OPERATION_NOT_INITIALIZED. Refused arguments end the operation as
  // other failures do (otherwise a failure of the driver leaves the
  // operation as it was, a final or update without an operation may answer
  // CKR_OK, and an init is refused only while the library algorithm runs).
  bool operationLife;
  // Every operation start checks, before anything changes, the key's usage
  // flag for the operation as its attribute answers it (CKA_ENCRYPT,
  // CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_SIGN_RECOVER, CKA_VERIFY_RECOVER;
  // a key class without the flag: CKR_KEY_FUNCTION_NOT_PERMITTED), then
  // the key's kind (CKR_KEY_TYPE_INCONSISTENT) and the parameter, which a
  // mechanism that reads none must not be given
  // (CKR_MECHANISM_PARAM_INVALID); and a final refuses input that is not
  // whole blocks, where no padding applies or padded data is decrypted
  // (CKR_DATA_LEN_RANGE, CKR_ENCRYPTED_DATA_LEN_RANGE), before the cipher
  // sees it (otherwise no usage flag is looked at, an unread parameter is
  // ignored, and the cipher's failure answers).
  bool modePolicing;
  // C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate and
  // C_DecryptVerifyUpdate are offered for sessions with both operations
  // active (otherwise they answer CKR_FUNCTION_NOT_SUPPORTED).
  bool dualFunctionUpdates;
  // C_SignRecoverInit, C_SignRecover, C_VerifyRecoverInit and
  // C_VerifyRecover are offered with CKM_RSA_PKCS and CKM_RSA_X_509, whose
  // information then carries CKF_SIGN_RECOVER and CKF_VERIFY_RECOVER, and a
  // public key answers CKA_VERIFY_RECOVER as stored (otherwise the four
  // functions answer CKR_FUNCTION_NOT_SUPPORTED and CKA_VERIFY_RECOVER reads
  // false).
  bool signRecover;
  // C_SeedRandom mixes the caller's bytes into the generator for good
  // (none: CKR_OK, nothing mixed) and answers CKR_RANDOM_NO_RNG for a token
  // without CKF_RNG (otherwise the seed is kept as additional input of the
  // next generations until the next seed, whether or not the token has a
  // generator, and a seed of no bytes answers CKR_DATA_INVALID).
  bool seedRandom;
  // C_WrapKey and C_UnwrapKey are offered, and the mechanisms that wrap
  // (AES key wrap with and without padding, RSA PKCS #1 v1.5 and OAEP,
  // AES-CBC with padding) carry CKF_WRAP and CKF_UNWRAP (otherwise both
  // functions answer CKR_FUNCTION_NOT_SUPPORTED).
  bool wrapKeys;
  // Trusted wrapping: secret and private keys have CKA_WRAP_WITH_TRUSTED
  // (default false; only ever turned on, by a template, C_SetAttributeValue
  // or C_CopyObject: CKR_ATTRIBUTE_READ_ONLY otherwise), public and secret
  // keys CKA_TRUSTED (default false; turned on only while the security
  // officer is logged in: CKR_ATTRIBUTE_READ_ONLY otherwise), C_WrapKey
  // wraps a key with CKA_WRAP_WITH_TRUSTED only under a wrapping key with
  // CKA_TRUSTED (CKR_KEY_NOT_WRAPPABLE otherwise), and token objects keep
  // both (StoredAttributes). Otherwise neither attribute is a key's
  // (CKR_ATTRIBUTE_TYPE_INVALID).
  bool trustedWrapping;
  // Key separation, so that no sensitive key leaves the token in the clear:
  // a secret key made sensitive without CKA_EXTRACTABLE true is
  // unextractable; C_WrapKey wraps a sensitive key (a sensitive secret key,
  // any private key) only under a wrapping key that cannot decrypt the blob
  // and whose blobs nobody outside the token can open: a secret key without
  // CKA_DECRYPT, sensitive, generated here (CKA_LOCAL), always sensitive
  // and never extractable, or CKA_TRUSTED in place of the last three; a public key while someone is
  // logged in, each of whose private halves in sight (the private keys of
  // its modulus) lacks CKA_DECRYPT and was never extractable, with at
  // least one such half or CKA_TRUSTED (CKR_KEY_NOT_WRAPPABLE otherwise);
  // C_UnwrapKey under a key that cannot decrypt makes only sensitive keys
  // (CKR_TEMPLATE_INCONSISTENT);
  // and a sensitive secret key's CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP and
  // CKA_UNWRAP only ever turn off once it exists (C_SetAttributeValue,
  // C_CopyObject: CKR_ATTRIBUTE_READ_ONLY otherwise); CKA_ENCRYPT and
  // CKA_VERIFY of public keys, CKA_DECRYPT and CKA_SIGN of private keys
  // answer (and allow) what the key was made with, within the key type's
  // capability, and token keys keep them (StoredAttributes); an RSA private
  // key's private components answer CKR_ATTRIBUTE_SENSITIVE. Otherwise a
  // sensitive key is extractable unless its template says not, wraps under
  // any key with CKA_WRAP, those four flags answer the key type's
  // capability whatever was kept, and the private components of RSA keys
  // answer CKR_ATTRIBUTE_TYPE_INVALID.
  bool keySeparation;

  // The module's own rules, before there are slots: read from the module
  // profile (moduleProfile), never from a slot's.
  //
  // Calls before C_Initialize and after C_Finalize answer
  // CKR_CRYPTOKI_NOT_INITIALIZED, a second C_Initialize
  // CKR_CRYPTOKI_ALREADY_INITIALIZED, C_Initialize and C_Finalize with
  // pReserved set, or C_Initialize with only some of the locking functions,
  // CKR_ARGUMENTS_BAD (otherwise such calls answer as if initialized, and
  // the arguments are not looked at).
  bool initializationRules;
  // C_GetFunctionStatus and C_CancelFunction answer
  // CKR_FUNCTION_NOT_PARALLEL (otherwise CKR_FUNCTION_NOT_SUPPORTED).
  bool functionsNotParallel;
  // C_CloseAllSessions of an unknown slot answers CKR_SLOT_ID_INVALID
  // (otherwise it closes nothing and succeeds).
  bool closeAllSessionsNeedsSlot;
  // The slots built by a C_Initialize get the identifiers of the slots the
  // first one built, in the order of the configuration (otherwise every
  // slot gets a new identifier).
  bool stableSlotIds;
};

const Profile& classicProfile();
const Profile& modernProfile();
// The profile of a "Profile" value ("classic", "modern"); null for any
// other.
const Profile* findProfile(std::string_view name);

// The module profile: the rules of the module as a whole, and the profile
// of slots whose record names none. Classic unless the "QRN_P11_PROFILE"
// variable says "modern" (pkcs11driverconfig.h); read when the module is
// loaded and again at every C_Initialize.
const Profile& moduleProfile();
void setModuleProfile(const Profile& profile);

// The profile of the slot the calling thread's current call concerns: set
// by the world's lookups of sessions and slots, back to classic at the
// start of every call (beginCall). Object attributes and searches, which
// know no slot, answer by it.
const Profile& callProfile();
void setCallProfile(const Profile& profile);

}  // namespace PKCS11Driver

#endif
