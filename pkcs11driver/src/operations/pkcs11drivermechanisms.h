// The mechanisms: one table row per mechanism and profile, read by
// everything that knows about mechanisms — C_GetMechanismList (the
// announced rows of the slot's profile, in table order), C_GetMechanismInfo
// (the flags, and the key sizes where the profile reports them), the
// token's algorithm factories (the key kind a row's keys must have, and the
// makers of its algorithm per operation) and key-pair generation (the key
// type a generation row makes, and its generator).
//
// A row serves the profiles whose `mechanismSet` bit is in its `profiles`;
// most rows serve both. A mechanism that behaves differently per profile
// has one row for each (CKM_RSA_X_509).
//
// Adding a mechanism is adding its row (and, when the library lacks it, its
// algorithm). A row without a maker for an operation its flags allow
// answers CKR_DEVICE_ERROR when that operation is started (classic
// CKM_RSA_X_509 signing, RC2); classic CKM_RSA_X_509 is not announced.
#ifndef QRN_PKCS11DRIVER_MECHANISMS_H
#define QRN_PKCS11DRIVER_MECHANISMS_H

#include <memory>
#include <optional>
#include <span>

#include "common/pkcs11driverprofile.h"
#include "kry/qrnkryalgorithm.h"
#include "kry/qrnkrykey.h"
#include "kry/qrnkryutility.h"
#include "objects/pkcs11driverdomainparameters.h"
#include "objects/pkcs11driverobjects.h"
#include "qrnp11/pkcs11.h"

namespace PKCS11Driver {

struct Mechanism {
  // Makes the algorithm of an operation with a key whose kind was checked.
  using KeyedMaker = std::unique_ptr<QRNKRYAlgorithm> (*)(const QRNKRYAlgorithmFactory& factory,
                                                          const CK_MECHANISM& mechanism,
                                                          const QRNKRYKey& key);
  using VerifyMaker = std::unique_ptr<QRNKRYVerifyAlgorithm> (*)(
      const QRNKRYAlgorithmFactory& factory, const CK_MECHANISM& mechanism, const QRNKRYKey& key);
  using DigestMaker = std::unique_ptr<QRNKRYAlgorithm> (*)(const QRNKRYAlgorithmFactory& factory,
                                                           const CK_MECHANISM& mechanism);
  // Derives length bytes (at least 1) of a new secret key from the base
  // key, whose kind was checked, by the mechanism's parameter
  // (CKR_MECHANISM_PARAM_INVALID when it does not fit the key;
  // CKR_KEY_SIZE_RANGE when the mechanism cannot give that many bytes).
  // Without a length: the mechanism's whole output, where it has one of
  // its own (CKR_TEMPLATE_INCOMPLETE otherwise).
  using DeriveMaker = QRNBuffer (*)(const QRNKRYAlgorithmFactory& factory,
                                    const CK_MECHANISM& mechanism, const QRNKRYKey& key,
                                    std::optional<size_t> length);
  // Generates a key pair from the templates' parameters (the domain or size
  // in the public template, a private value's size in the private one), as
  // the token's profile reads them.
  using PairGenerator = QRNKRYKeyPair (*)(const QRNKRYAlgorithmFactory* factory,
                                          const AttributeMap& publicTemplate,
                                          const AttributeMap& privateTemplate,
                                          const Profile& profile);
  // Generates a new domain of the template's CKA_PRIME_BITS (required:
  // CKR_TEMPLATE_INCOMPLETE; a size the row or the library does not take:
  // CKR_ATTRIBUTE_VALUE_INVALID) into the numbers of values.
  using DomainGenerator = void (*)(const AttributeMap& attributes, DomainValues& values);

  CK_MECHANISM_TYPE type;
  CK_FLAGS flags;
  bool announced;
  // The profiles' mechanismSet bits this row serves.
  unsigned profiles = kEveryProfile;
  // Key sizes for the profiles that report them (bits for RSA, DSA, DH, EC
  // and RC4 keys and for domains, bytes for DES, AES and HMAC keys; 0 where
  // no key is used).
  CK_ULONG minKeySize = 0;
  CK_ULONG maxKeySize = 0;
  // The QRNKRYKey::kAlgorithm... kind of the operation's key (a derivation
  // row's base key: an EC or DH private key, else a secret key of the
  // kind).
  int keyKind = QRNKRYKey::kAlgorithmNone;
  KeyedMaker encrypt = nullptr;
  KeyedMaker decrypt = nullptr;
  KeyedMaker sign = nullptr;
  VerifyMaker verify = nullptr;
  DigestMaker digest = nullptr;
  DeriveMaker derive = nullptr;
  // Signing with recovery (a private key) and the recovery of what such a
  // signature signed (a public key), where the profile recovers signatures;
  // their information then has CKF_SIGN_RECOVER and CKF_VERIFY_RECOVER.
  KeyedMaker signRecover = nullptr;
  KeyedMaker verifyRecover = nullptr;
  // The makers of the row's operations read no parameter: where the
  // profile polices usage, an operation given one is refused
  // (CKR_MECHANISM_PARAM_INVALID); elsewhere it is ignored. (Makers that
  // read one check it themselves.)
  bool ignoresParameter = false;
  // Key-pair generation rows: the CKA_KEY_TYPE of both keys, the generator.
  // Domain-parameter generation rows (CKF_GENERATE): the CKA_KEY_TYPE of the
  // domain, its generator; the sizes are the prime's in bits. Secret-key
  // generation rows (CKF_GENERATE, no generator): the CKA_KEY_TYPE made, of
  // minKeySize to maxKeySize bytes.
  std::optional<CK_KEY_TYPE> generatedKeyType = std::nullopt;
  PairGenerator generate = nullptr;
  DomainGenerator generateDomain = nullptr;
  // Wrapping rows: the algorithms that encrypt a key's bytes under the
  // wrapping key (a secret key, or an RSA public key) and decrypt them under
  // the unwrapping key (the same secret key, or the RSA private key). Where
  // the profile wraps keys their information has CKF_WRAP and CKF_UNWRAP.
  KeyedMaker wrap = nullptr;
  KeyedMaker unwrap = nullptr;
  // Whether private keys (their PKCS#8 PrivateKeyInfo) are wrapped too, or
  // secret keys only.
  bool wrapsPrivateKeys = false;
};

// The row of a mechanism for the profile, or null for one it does not know.
const Mechanism* findMechanism(CK_MECHANISM_TYPE type, const Profile& profile);
// The profile's announced mechanisms, in table order.
std::span<const CK_MECHANISM_TYPE> announcedMechanisms(const Profile& profile);
// The information record of a mechanism the profile knows; nothing for
// another.
std::optional<CK_MECHANISM_INFO> mechanismInfo(CK_MECHANISM_TYPE type, const Profile& profile);

}  // namespace PKCS11Driver

#endif
