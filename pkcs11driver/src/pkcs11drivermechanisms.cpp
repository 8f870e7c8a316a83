#include "pkcs11drivermechanisms.h"

#include <vector>

#include "pkcs11driverexception.h"
#include "pkcs11driverkryalgorithms.h"

namespace {

using K = QRNKRYKey;

// The mechanism parameter as bytes (an IV or an HMAC key).
QRNBuffer parameterBytes(const CK_MECHANISM& mechanism) {
  // The length decides, not the pointer: zero gives an empty buffer even when pParameter is set. A
  // missing IV is therefore not refused here but reaches the factory as an empty one.
  if (mechanism.ulParameterLen == 0) return {};
  // A length with no bytes behind it would make the next line read through null.
  if (mechanism.pParameter == nullptr) P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  QRNBuffer bytes(mechanism.pParameter, mechanism.ulParameterLen);
  // This function serves IVs and HMAC keys and cannot tell them apart, so both are marked
  // sensitive.
  bytes.setSensitiveData();
  return bytes;
}

// ---- makers ---------------------------------------------------------------------

std::unique_ptr<QRNKRYAlgorithm> rsaEncryption(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM&,
                                               const QRNKRYKey& key) {
  // The mechanism argument is there only to fit the maker signature of the table; a parameter sent
  // with this mechanism is ignored, not refused.
  return f.makeRSAEncryption(key);
}
// Used by both CKM_RSA_X_509 rows, the modern and the classic one.
std::unique_ptr<QRNKRYAlgorithm> rsaRawEncryption(const QRNKRYAlgorithmFactory& f,
                                                  const CK_MECHANISM&, const QRNKRYKey& key) {
  return f.makeRSARawEncryption(key);
}
std::unique_ptr<QRNKRYAlgorithm> rsaDecryption(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM&,
                                               const QRNKRYKey& key) {
  return f.makeRSADecryption(key);
}
// CKM_RSA_PKCS signing is PKCS #1 block type 1 encryption of the caller's
// data with the private key.
std::unique_ptr<QRNKRYAlgorithm> rsaRawSignature(const QRNKRYAlgorithmFactory& f,
                                                 const CK_MECHANISM&, const QRNKRYKey& key) {
  std::unique_ptr<QRNKRYAlgorithm> encryption = f.makeRSAEncryption(key);
  // A null from the factory is passed on as null. Wrapped, it would look like a usable algorithm
  // and fail only when init reached through the null pointer.
  if (encryption == nullptr) return nullptr;
  // The wrapper throws away what the encryption puts out during updates, so only the output of
  // final becomes the signature.
  return std::make_unique<wrapQRNKRYSignatureAlgorithm>(std::move(encryption));
}

// The kind is a template argument so that each instance is a plain function whose address can
// stand in a table row. It names hash and key algorithm together, which lets one template serve
// the RSA, DSA and ECDSA rows.
template <QRNSignatureKind kind>
std::unique_ptr<QRNKRYAlgorithm> signature(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM&,
                                           const QRNKRYKey& key) {
  return f.makeSignature(kind, key);
}

// Cipher, direction and padding are fixed at compile time, giving each table entry its own
// function. Only the IV comes from the call, and its length is not compared with the block size
// here.
template <QRNBlockCipherKind kind, bool encrypt, bool pad>
std::unique_ptr<QRNKRYAlgorithm> blockCipher(const QRNKRYAlgorithmFactory& f,
                                             const CK_MECHANISM& mechanism, const QRNKRYKey& key) {
  return f.makeBlockCipher(kind, encrypt, key, parameterBytes(mechanism), pad);
}

std::unique_ptr<QRNKRYAlgorithm> rc4(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM&,
                                     const QRNKRYKey& key) {
  return f.makeRC4(key);
}

template <QRNDigestKind kind>
std::unique_ptr<QRNKRYAlgorithm> digest(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM&) {
  return f.makeDigest(kind);
}

// Takes no key object: the HMAC key arrives as the mechanism parameter. That is why the HMAC rows
// can share the digest maker type and carry CKF_DIGEST rather than the signing flags.
template <QRNDigestKind kind>
std::unique_ptr<QRNKRYAlgorithm> hmac(const QRNKRYAlgorithmFactory& f,
                                      const CK_MECHANISM& mechanism) {
  return f.makeHMAC(kind, parameterBytes(mechanism));
}

// The modulus size is read from the public key template alone.
QRNKRYKeyPair rsaPair(const QRNKRYAlgorithmFactory* f, const AttributeMap& publicTemplate) {
  const CK_ATTRIBUTE* bits = findAttribute(publicTemplate, CKA_MODULUS_BITS);
  // A missing size is CKR_TEMPLATE_INCOMPLETE here, while the DSA and EC makers answer
  // CKR_TEMPLATE_INCONSISTENT for a missing attribute. Keep the difference if these functions are
  // ever merged.
  if (bits == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  return QRNKRYUtility::generateKeyPair_RSA(readULong(*bits), f);
}
QRNKRYKeyPair dsaPair(const QRNKRYAlgorithmFactory* f, const AttributeMap& publicTemplate) {
  const CK_ATTRIBUTE* bits = findAttribute(publicTemplate, CKA_PRIME_BITS);
  // An attribute that is present but has no value pointer counts as missing.
  if (bits == nullptr || bits->pValue == nullptr) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  return QRNKRYUtility::generateKeyPair_DSA(readULong(*bits), f);
}
QRNKRYKeyPair ecPair(const QRNKRYAlgorithmFactory* f, const AttributeMap& publicTemplate) {
  const CK_ATTRIBUTE* params = findAttribute(publicTemplate, CKA_EC_PARAMS);
  if (params == nullptr || params->pValue == nullptr) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  // The curve parameters go to the library as the raw attribute bytes; nothing here decodes them.
  return QRNKRYUtility::generateKeyPair_ECDSA(toBuffer(*params), f);
}

// ---- the table --------------------------------------------------------------------

constexpr CK_FLAGS kPair = CKF_GENERATE_KEY_PAIR;
// Flags are what C_GetMechanismInfo-style answers report; what a row can really perform depends on
// the makers set in it.
constexpr CK_FLAGS kRsa = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kSign = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kGen = CKF_GENERATE;
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_FLAGS kDigest = CKF_DIGEST;

using B = QRNBlockCipherKind;
using D = QRNDigestKind;
using S = QRNSignatureKind;

// In the order C_GetMechanismList announces them.
const Mechanism kMechanisms[] = {
    {.type = CKM_RSA_PKCS_KEY_PAIR_GEN,
     .flags = kPair,
     .announced = true,
     .generatedKeyType = CKK_RSA,
     .generate = rsaPair},
    {.type = CKM_EC_KEY_PAIR_GEN,
     .flags = kPair,
     .announced = true,
     .generatedKeyType = CKK_EC,
     .generate = ecPair},
    {.type = CKM_RSA_PKCS,
     .flags = kRsa,
     .announced = true,
     .keyKind = K::kAlgorithmRSA,
     .encrypt = rsaEncryption,
     .decrypt = rsaDecryption,
     .sign = rsaRawSignature},
    {.type = CKM_MD2_RSA_PKCS,
     .flags = kSign,
     .announced = true,
     .keyKind = K::kAlgorithmRSA,
     .sign = signature<S::MD2WithRSA>},
    {.type = CKM_MD5_RSA_PKCS,
     .flags = kSign,
     .announced = true,
     .keyKind = K::kAlgorithmRSA,
     .sign = signature<S::MD5WithRSA>},
    {.type = CKM_SHA1_RSA_PKCS,
     .flags = kSign,
     .announced = true,
     .keyKind = K::kAlgorithmRSA,
     .sign = signature<S::SHA1WithRSA>},
    {.type = CKM_DSA_SHA1,
     .flags = kSign,
     .announced = true,
     .keyKind = K::kAlgorithmDSA,
     .sign = signature<S::DSAWithSHA1>},
    {.type = CKM_DSA_KEY_PAIR_GEN,
     .flags = kPair,
     .announced = true,
     .generatedKeyType = CKK_DSA,
     .generate = dsaPair},
    // Secret-key generation is announced, but C_GenerateKey is not offered.
    {.type = CKM_RC2_KEY_GEN, .flags = kGen, .announced = true},
    {.type = CKM_RC4_KEY_GEN, .flags = kGen, .announced = true},
    {.type = CKM_DES_KEY_GEN, .flags = kGen, .announced = true},
    {.type = CKM_DES2_KEY_GEN, .flags = kGen, .announced = true},
    {.type = CKM_DES3_KEY_GEN, .flags = kGen, .announced = true},
    {.type = CKM_ECDSA_SHA1,
     .flags = kSign,
     .announced = true,
     .keyKind = K::kAlgorithmEC,
     .sign = signature<S::ECDSAWithSHA1>},
    {.type = CKM_ECDSA_SHA224,
     .flags = kSign,
     .announced = true,
     .keyKind = K::kAlgorithmEC,
     .sign = signature<S::ECDSAWithSHA224>},
    {.type = CKM_ECDSA_SHA256,
     .flags = kSign,
     .announced = true,
     .keyKind = K::kAlgorithmEC,
     .sign = signature<S::ECDSAWithSHA256>},
    {.type = CKM_ECDSA_SHA384,
     .flags = kSign,
     .announced = true,
     .keyKind = K::kAlgorithmEC,
     .sign = signature<S::ECDSAWithSHA384>},
    {.type = CKM_ECDSA_SHA512,
     .flags = kSign,
     .announced = true,
     .keyKind = K::kAlgorithmEC,
     .sign = signature<S::ECDSAWithSHA512>},
    {.type = CKM_MD2, .flags = kDigest, .announced = true, .digest = digest<D::MD2>},
    {.type = CKM_MD2_HMAC, .flags = kDigest, .announced = true, .digest = hmac<D::MD2>},
    {.type = CKM_MD5, .flags = kDigest, .announced = true, .digest = digest<D::MD5>},
    {.type = CKM_MD5_HMAC, .flags = kDigest, .announced = true, .digest = hmac<D::MD5>},
    {.type = CKM_SHA_1, .flags = kDigest, .announced = true, .digest = digest<D::SHA1>},
    {.type = CKM_SHA_1_HMAC, .flags = kDigest, .announced = true, .digest = hmac<D::SHA1>},
    {.type = CKM_SHA256, .flags = kDigest, .announced = true, .digest = digest<D::SHA256>},
    {.type = CKM_SHA256_HMAC, .flags = kDigest, .announced = true, .digest = hmac<D::SHA256>},
    {.type = CKM_SHA384, .flags = kDigest, .announced = true, .digest = digest<D::SHA384>},
    {.type = CKM_SHA384_HMAC, .flags = kDigest, .announced = true, .digest = hmac<D::SHA384>},
    {.type = CKM_SHA512, .flags = kDigest, .announced = true, .digest = digest<D::SHA512>},
    {.type = CKM_SHA512_HMAC, .flags = kDigest, .announced = true, .digest = hmac<D::SHA512>},
    {.type = CKM_SHA224, .flags = kDigest, .announced = true, .digest = digest<D::SHA224>},
    {.type = CKM_SHA224_HMAC, .flags = kDigest, .announced = true, .digest = hmac<D::SHA224>},
    {.type = CKM_RC4,
     .flags = kCipher,
     .announced = true,
     .keyKind = K::kAlgorithmRC4,
     .encrypt = rc4,
     .decrypt = rc4},
    {.type = CKM_DES3_CBC_PAD,
     .flags = kCipher,
     .announced = true,
     .keyKind = K::kAlgorithmDES3,
     .encrypt = blockCipher<B::TripleDES, true, true>,
     .decrypt = blockCipher<B::TripleDES, false, true>},
    {.type = CKM_DES3_CBC,
     .flags = kCipher,
     .announced = true,
     .keyKind = K::kAlgorithmDES3,
     .encrypt = blockCipher<B::TripleDES, true, false>,
     .decrypt = blockCipher<B::TripleDES, false, false>},
    {.type = CKM_DES_CBC_PAD,
     .flags = kCipher,
     .announced = true,
     .keyKind = K::kAlgorithmDES,
     .encrypt = blockCipher<B::DES, true, true>,
     .decrypt = blockCipher<B::DES, false, true>},
    {.type = CKM_DES_CBC,
     .flags = kCipher,
     .announced = true,
     .keyKind = K::kAlgorithmDES,
     .encrypt = blockCipher<B::DES, true, false>,
     .decrypt = blockCipher<B::DES, false, false>},
    // RC2 is announced, but the library has no RC2 cipher.
    {.type = CKM_RC2_CBC_PAD, .flags = kCipher, .announced = true},
    {.type = CKM_RC2_CBC, .flags = kCipher, .announced = true},
    {.type = CKM_AES_CBC_PAD,
     .flags = kCipher,
     .announced = true,
     .keyKind = K::kAlgorithmAES,
     .encrypt = blockCipher<B::AES, true, true>,
     .decrypt = blockCipher<B::AES, false, true>},
    {.type = CKM_AES_CBC,
     .flags = kCipher,
     .announced = true,
     .keyKind = K::kAlgorithmAES,
     .encrypt = blockCipher<B::AES, true, false>,
     .decrypt = blockCipher<B::AES, false, false>},
    // Raw RSA: encryption only, and not announced.
    {.type = CKM_RSA_X_509,
     .flags = kRsa,
     .announced = false,
     .keyKind = K::kAlgorithmRSA,
     .encrypt = rsaRawEncryption},
};

const std::vector<CK_MECHANISM_TYPE>& announced() {
  static const std::vector<CK_MECHANISM_TYPE> list = [] {
    std::vector<CK_MECHANISM_TYPE> types;
    for (const Mechanism& m : kMechanisms) {
      if (m.announced) types.push_back(m.type);
    }
    return types;
  }();
  return list;
}

}  // namespace

const Mechanism* findMechanism(CK_MECHANISM_TYPE type) {
  for (const Mechanism& m : kMechanisms) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

std::span<const CK_MECHANISM_TYPE> announcedMechanisms() { return announced(); }

std::optional<CK_MECHANISM_INFO> mechanismInfo(CK_MECHANISM_TYPE type) {
  const Mechanism* m = findMechanism(type);
  if (m == nullptr) return std::nullopt;
  // Key sizes are not reported: every record says "unavailable".
  return CK_MECHANISM_INFO{CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION, m->flags};
}
