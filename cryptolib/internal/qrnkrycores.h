// Internal to the library: the algorithms themselves, over raw key bytes and
// OpenSSL keys. QRNKRYAlgorithmFactory takes its library keys apart and calls
// these; callers outside the library go through the factory.
//
// Every maker copies what it needs: key bytes go into wiped buffers, an
// EVP_PKEY is referenced (up-ref) by the algorithm, so the caller's key may
// be released as soon as the maker returns.
#ifndef QRN_CRYPTOLIB_QRNKRYCORES_H
#define QRN_CRYPTOLIB_QRNKRYCORES_H

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kry/qrnkryalgorithm.h"

namespace qrnkry {

// Tracks the life cycle every algorithm shares: update and final only after
// init, nothing after final, and nothing after a failure (the OpenSSL state
// is then unknown). Derived classes do their work in doInit, doUpdate and
// doFinal. Verifications are staged the same way (StagedVerification);
// their signature may be set at any time before final.
template <class Interface>
class Staged : public Interface {
 public:
  void init() final;
  void update(std::span<const uint8_t> data, QRNBuffer& out) final;
  void final(QRNBuffer& out) final;

 protected:
  virtual void doInit() = 0;
  virtual void doUpdate(std::span<const uint8_t> data, QRNBuffer& out) = 0;
  virtual void doFinal(QRNBuffer& out) = 0;

 private:
  enum class Stage { Made, Running, Done, Broken };
  Stage stage_ = Stage::Made;
};

extern template class Staged<QRNKRYAlgorithm>;
extern template class Staged<QRNKRYVerifyAlgorithm>;
using StagedAlgorithm = Staged<QRNKRYAlgorithm>;
using StagedVerification = Staged<QRNKRYVerifyAlgorithm>;

std::unique_ptr<QRNKRYAlgorithm> makeDigest(QRNDigestKind kind);
std::unique_ptr<QRNKRYAlgorithm> makeHMAC(QRNDigestKind kind, std::span<const uint8_t> key);

// CBC. Triple DES takes 24 bytes (K1 K2 K3) or 16 bytes (two-key, used as
// K1 K2 K1). A key of another length fails here with kKeySize; an IV that is
// not one block fails at init with kBadParameter.
std::unique_ptr<QRNKRYAlgorithm> makeBlockCipher(QRNBlockCipherKind kind, bool encrypt,
                                                 std::span<const uint8_t> key,
                                                 std::span<const uint8_t> iv, bool pad);
// ECB, CTR and GCM, and the MACs as signatures and verifications; the
// contracts are QRNKRYAlgorithmFactory's (key lengths as for CBC).
std::unique_ptr<QRNKRYAlgorithm> makeECBCipher(QRNBlockCipherKind kind, bool encrypt,
                                               std::span<const uint8_t> key);
std::unique_ptr<QRNKRYAlgorithm> makeAESCTR(std::span<const uint8_t> key,
                                            std::span<const uint8_t> counterBlock,
                                            unsigned counterBits);
std::unique_ptr<QRNKRYAlgorithm> makeAESGCM(bool encrypt, const QRNGCMParameters& parameters,
                                            std::span<const uint8_t> key);
std::unique_ptr<QRNKRYAlgorithm> makeAESKeyWrap(bool wrap, bool pad, std::span<const uint8_t> key);
std::unique_ptr<QRNKRYAlgorithm> makeHMACSignature(QRNDigestKind kind, std::span<const uint8_t> key,
                                                   std::optional<size_t> length);
std::unique_ptr<QRNKRYVerifyAlgorithm> makeHMACVerification(QRNDigestKind kind,
                                                            std::span<const uint8_t> key,
                                                            std::optional<size_t> length);
std::unique_ptr<QRNKRYAlgorithm> makeAESCMAC(std::span<const uint8_t> key,
                                             std::optional<size_t> length);
std::unique_ptr<QRNKRYVerifyAlgorithm> makeAESCMACVerification(std::span<const uint8_t> key,
                                                               std::optional<size_t> length);
// RC4 with a key of 1 to kMaxRc4KeyLength bytes.
inline constexpr size_t kMaxRc4KeyLength = 256;
std::unique_ptr<QRNKRYAlgorithm> makeRC4(std::span<const uint8_t> key);

// RSA. key must be an RSA key; hasPrivate says whether it holds the private
// half (decided by the caller, who knows what the key object is).
std::unique_ptr<QRNKRYAlgorithm> makeRSAEncryption(EVP_PKEY* key, bool hasPrivate);
std::unique_ptr<QRNKRYAlgorithm> makeRSARawEncryption(EVP_PKEY* key);
std::unique_ptr<QRNKRYAlgorithm> makeRSADecryption(EVP_PKEY* key);

// Raw RSA with the private key (the input left-padded, below the modulus;
// the output modulus-sized).
std::unique_ptr<QRNKRYAlgorithm> makeRSARawPrivate(EVP_PKEY* key);
// What a signature of the private key opens to with the public one: the
// data of a PKCS #1 block type 1, or raw the modulus-sized number.
std::unique_ptr<QRNKRYAlgorithm> makeRSARecovery(EVP_PKEY* key, bool raw);
// RSAES-OAEP; encryption takes the public half of key, decryption needs
// the private one. Digests other than SHA-1 and SHA-2 fail with
// kBadParameter, a key too short for the digest with kKeySize.
std::unique_ptr<QRNKRYAlgorithm> makeOAEPEncryption(const QRNOAEPParameters& parameters,
                                                    EVP_PKEY* key);
std::unique_ptr<QRNKRYAlgorithm> makeOAEPDecryption(const QRNOAEPParameters& parameters,
                                                    EVP_PKEY* key);

// Hash-and-sign with a private key of the signature's family (RSA, DSA, EC).
std::unique_ptr<QRNKRYAlgorithm> makeSignature(QRNSignatureKind kind, EVP_PKEY* key);
// ECDSA of a caller's digest of 1 to kMaxEcdsaDigest bytes, r || s.
inline constexpr size_t kMaxEcdsaDigest = 64;
std::unique_ptr<QRNKRYAlgorithm> makeECDSA(EVP_PKEY* key);
// The same with an EC private key given as its scalar on a named curve
// (OpenSSL's NID; QRNKRYKey::ecSigningKey): the signature borrows a key of
// the curve's pool (qrnkryeccurves.h) for its life, holding a copy of the
// scalar, and gives it back wiped when it ends.
struct EcScalar {
  int curve;
  std::span<const uint8_t> scalar;
};
std::unique_ptr<QRNKRYAlgorithm> makeSignature(QRNSignatureKind kind, const EcScalar& key);
std::unique_ptr<QRNKRYAlgorithm> makeECDSA(const EcScalar& key);
// RSASSA-PSS with a private RSA key (see QRNKRYAlgorithmFactory). PSS
// digests are SHA-1 and SHA-2 (others: kBadParameter).
std::unique_ptr<QRNKRYAlgorithm> makePSSSignature(const QRNPSSParameters& parameters,
                                                  bool hashFirst, EVP_PKEY* key);

// Pure EdDSA (RFC 8032) with an Ed25519 or Ed448 key (another:
// kUnsupportedKey): the data of every update is gathered and signed, or
// checked, at final. A signature of another length than the key's fails
// with kSignatureLength.
std::unique_ptr<QRNKRYAlgorithm> makeEdDSA(EVP_PKEY* key);
std::unique_ptr<QRNKRYVerifyAlgorithm> makeEdDSAVerification(EVP_PKEY* key);

// Verifications, with a public key or the public half of a private one.
std::unique_ptr<QRNKRYVerifyAlgorithm> makeVerification(QRNSignatureKind kind, EVP_PKEY* key);
std::unique_ptr<QRNKRYVerifyAlgorithm> makeRSAPKCS1Verification(EVP_PKEY* key);
std::unique_ptr<QRNKRYVerifyAlgorithm> makeRSARawVerification(EVP_PKEY* key);
std::unique_ptr<QRNKRYVerifyAlgorithm> makeECDSAVerification(EVP_PKEY* key);
std::unique_ptr<QRNKRYVerifyAlgorithm> makePSSVerification(const QRNPSSParameters& parameters,
                                                           bool hashFirst, EVP_PKEY* key);

}  // namespace qrnkry

#endif
