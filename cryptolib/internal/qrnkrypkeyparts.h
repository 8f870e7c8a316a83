// Internal to the public-key algorithms (qrnkrypkey.cpp, qrnkryverify.cpp):
// what signing and verification share. Key contexts are built in the
// library context; failures throw QRNKRYException through QRNKRY_FAIL.
// Includers define OPENSSL_SUPPRESS_DEPRECATED: EC_KEY is OpenSSL's legacy
// key type.
#ifndef QRN_CRYPTOLIB_QRNKRYPKEYPARTS_H
#define QRN_CRYPTOLIB_QRNKRYPKEYPARTS_H

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/qrnbuffer.h"
#include "base/qrnosslptr.h"
#include "kry/qrnkryalgorithm.h"

namespace qrnkry {

// PKCS #1 v1.5 padding takes at least 11 bytes of the modulus.
inline constexpr size_t kPkcs1Overhead = 11;

// Refuses (kUnsupportedKey) a key not of the OpenSSL family named ("RSA",
// "DSA", "EC").
void requireFamily(EVP_PKEY* key, const char* family);
// A context for key, which must be of the family named.
qrnossl::PkeyCtxPtr contextFor(EVP_PKEY* key, const char* family);
// The largest output of key: the modulus length for RSA.
size_t keySize(EVP_PKEY* key);

enum class Family { RSA, DSA, EC };
const char* familyName(Family family);

// A hash-and-sign kind: its family, its digest and (RSA only) the DER of the
// DigestInfo in front of the digest.
struct SignatureInfo {
  Family family;
  QRNDigestKind digest;
  std::span<const uint8_t> digestInfo;
};
SignatureInfo signatureInfo(QRNSignatureKind kind);

// Length of each of r and s of a DSA or ECDSA signature: the byte length of
// the group order.
size_t halfLength(EVP_PKEY* key, Family family);

using EcKeyPtr = QRNOsslPtr<EC_KEY, EC_KEY_free>;
// The key's own EC_KEY (referenced) when it is a legacy, non-provider EC key
// of family EC, holding a private key when needsPrivate; null otherwise.
// Such keys are signed and verified with ECDSA_do_sign / ECDSA_do_verify
// directly, since a key context would first copy them into the provider.
EcKeyPtr legacyEcKey(EVP_PKEY* key, Family family, bool needsPrivate);

// What a signature covers. Either the digest of the data, computed here
// (after a DigestInfo prefix, if given), or the data itself (a digest the
// caller computed, a PKCS #1 message), gathered until finish in a wiped
// buffer and refused with kDataLength unless it has minLength to maxLength
// bytes.
class SignedInput {
 public:
  SignedInput(QRNDigestKind digest, std::span<const uint8_t> prefix);
  SignedInput(size_t minLength, size_t maxLength);

  void init();
  void update(std::span<const uint8_t> data);
  // The bytes to sign or verify, valid until the next init.
  std::span<const uint8_t> finish();

 private:
  std::unique_ptr<QRNKRYAlgorithm> digest_;  // null: gathering
  std::span<const uint8_t> prefix_;
  size_t minLength_ = 0;
  size_t maxLength_ = 0;
  QRNBuffer bytes_;
};

// RSASSA-PSS settings checked against the key: SHA-1 or SHA-2 digests and a
// salt that fits (kBadParameter otherwise).
struct PssSettings {
  const EVP_MD* digest;
  const EVP_MD* mgfDigest;
  int saltLength;
  size_t digestLength;
};
PssSettings pssSettings(const QRNPSSParameters& parameters, EVP_PKEY* key);
// Sets PSS padding on a context just initialised for signing or verifying.
void applyPss(EVP_PKEY_CTX* ctx, const PssSettings& settings);
// The data PSS signs: its digest when hashFirst, else a digest of the
// caller's.
SignedInput pssInput(const QRNPSSParameters& parameters, bool hashFirst);

}  // namespace qrnkry

#endif
