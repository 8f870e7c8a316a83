// Algorithm factories and the key utilities of the library.
//
// The namespace QRNKRYUtility also holds the conversions between key records
// and library keys (keys/qrnkeyconversion.h) and the password protection of
// private key records (keys/qrnkeyprotector.h), one layer up.
#ifndef QRN_CRYPTOLIB_QRNKRYUTILITY_H
#define QRN_CRYPTOLIB_QRNKRYUTILITY_H

#include <cstddef>
#include <memory>
#include <optional>

#include "base/qrnbuffer.h"
#include "kry/qrnkryalgorithm.h"
#include "kry/qrnkrykey.h"

// The library key algorithm (QRNKRYKey::kAlgorithmDES, kAlgorithmDES3,
// kAlgorithmAES) whose secret keys the block cipher takes.
int qrnKeyAlgorithmOf(QRNBlockCipherKind kind);
// The length of the digest's output in bytes (an HMAC's full length).
size_t qrnDigestLength(QRNDigestKind kind);

// Makes the library algorithms for the module's mechanisms. A token keeps its
// own clone; the factory itself holds no per-operation state.
class QRNKRYAlgorithmFactory {
 public:
  virtual ~QRNKRYAlgorithmFactory() = default;
  virtual std::unique_ptr<QRNKRYAlgorithmFactory> clone() const;
  // True for a factory limited to FIPS-approved algorithms.
  virtual bool isFIPS() const { return false; }

  // The algorithms. Keys are library keys (QRNKRYKey); the caller has
  // checked that the key's kind suits the algorithm. Each returns a new,
  // not yet initialised algorithm, or throws QRNKRYException.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeDigest(QRNDigestKind kind) const;
  virtual std::unique_ptr<QRNKRYAlgorithm> makeHMAC(QRNDigestKind kind, const QRNBuffer& key) const;
  // CBC with the given IV (one block; another length fails here with
  // kBadParameter); pad selects PKCS#7 padding.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeBlockCipher(QRNBlockCipherKind kind, bool encrypt,
                                                           const QRNKRYKey& key,
                                                           const QRNBuffer& iv, bool pad) const;
  // ECB (no IV, no padding): input must be a whole number of blocks
  // (kDataLength at final otherwise).
  virtual std::unique_ptr<QRNKRYAlgorithm> makeECBCipher(QRNBlockCipherKind kind, bool encrypt,
                                                         const QRNKRYKey& key) const;
  // AES in counter mode, its own inverse: counterBlock is the first counter
  // block (16 bytes), of which the low counterBits (1 to 128) count and
  // wrap to 0 without touching the bits above them. Input beyond the
  // 2^counterBits blocks the counter has fails with kDataLength before
  // anything of it is processed; a block or counter size out of range fails
  // here with kBadParameter.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeAESCTR(const QRNKRYKey& key,
                                                      const QRNBuffer& counterBlock,
                                                      unsigned counterBits) const;
  // AES-GCM. Encryption appends the tag at final. Decryption takes the
  // ciphertext and tag as one input, appends nothing before final and at
  // final the whole plaintext only when the tag verifies (kDecryptFailed
  // otherwise, kDataLength for input shorter than the tag). Parameters out
  // of range fail here with kBadParameter.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeAESGCM(bool encrypt,
                                                      const QRNGCMParameters& parameters,
                                                      const QRNKRYKey& key) const;
  // AES key wrap (RFC 3394; with pad RFC 5649, which takes any length),
  // one shot: the whole input at final. Wrapping without pad takes 16 bytes
  // or more in whole 8-byte blocks, with pad 1 byte or more; unwrapping
  // takes at least 16 bytes in whole blocks. Another length fails at final
  // with kDataLength, a blob whose integrity check fails with
  // kDecryptFailed.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeAESKeyWrap(bool wrap, bool pad,
                                                          const QRNKRYKey& key) const;
  // MACs as signatures: HMAC (RFC 2104) with a kAlgorithmGenericSecret key,
  // AES-CMAC (SP 800-38B) with an AES key. The MAC is its first length
  // bytes (1 to the full length; all of it without a length; kBadParameter
  // otherwise). Verifications compare in constant time: a signature of
  // another length fails with kSignatureLength, a wrong one with
  // kSignatureInvalid.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeHMACSignature(QRNDigestKind kind,
                                                             const QRNKRYKey& key,
                                                             std::optional<size_t> length) const;
  virtual std::unique_ptr<QRNKRYVerifyAlgorithm> makeHMACVerification(
      QRNDigestKind kind, const QRNKRYKey& key, std::optional<size_t> length) const;
  virtual std::unique_ptr<QRNKRYAlgorithm> makeAESCMAC(const QRNKRYKey& key,
                                                       std::optional<size_t> length) const;
  virtual std::unique_ptr<QRNKRYVerifyAlgorithm> makeAESCMACVerification(
      const QRNKRYKey& key, std::optional<size_t> length) const;
  // RC4 is its own inverse.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeRC4(const QRNKRYKey& key) const;
  // RSA PKCS #1 v1.5 "encryption": with a public key block type 2
  // (encryption), with a private key block type 1 (a raw PKCS #1
  // signature of the data).
  virtual std::unique_ptr<QRNKRYAlgorithm> makeRSAEncryption(const QRNKRYKey& key) const;
  // Raw RSA (no padding) with a public key: the input is taken as a number
  // (left-padded with zeros to the modulus size) and must be below the
  // modulus.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeRSARawEncryption(const QRNKRYKey& key) const;
  // RSA PKCS #1 v1.5 decryption with a private key.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeRSADecryption(const QRNKRYKey& key) const;
  // Hash-and-sign. DSA and ECDSA signatures are r || s, each half as long
  // as the group order. ECDSA and makeECDSA also take an EC signing key
  // (QRNKRYKey::ecSigningKey), which no other algorithm takes.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeSignature(QRNSignatureKind kind,
                                                         const QRNKRYKey& key) const;

  // Verifications take a public key (a private key's public half serves as
  // well). Each checks what the signing algorithm of the same name makes.
  virtual std::unique_ptr<QRNKRYVerifyAlgorithm> makeVerification(QRNSignatureKind kind,
                                                                  const QRNKRYKey& key) const;
  // A PKCS #1 v1.5 block type 1 signature of the data itself (what
  // makeRSAEncryption signs with a private key).
  virtual std::unique_ptr<QRNKRYVerifyAlgorithm> makeRSAPKCS1Verification(
      const QRNKRYKey& key) const;

  // Raw RSA with a private key, for signing and decryption alike: the input
  // is taken as a number (left-padded with zeros to the modulus size) and
  // must be below the modulus; the output is modulus-sized.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeRSARawPrivate(const QRNKRYKey& key) const;
  // Checks that the signature, raised to the public exponent, is the data
  // taken as a number.
  virtual std::unique_ptr<QRNKRYVerifyAlgorithm> makeRSARawVerification(const QRNKRYKey& key) const;
  // Signature recovery with a public key (a private key's public half
  // serves as well): update gathers a signature of the modulus' length
  // (kSignatureLength otherwise), final appends what it opens to — the
  // data of a PKCS #1 v1.5 block type 1, or with raw the signature raised
  // to the public exponent as a modulus-sized number. A signature that does
  // not open fails with kSignatureInvalid.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeRSARecovery(const QRNKRYKey& key, bool raw) const;

  // ECDSA of a digest the caller computed: 1 to 64 bytes, used as ECDSA
  // uses a digest (its leftmost bits, as many as the group order has);
  // other lengths fail with kDataLength. The signature is r || s.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeECDSA(const QRNKRYKey& key) const;
  virtual std::unique_ptr<QRNKRYVerifyAlgorithm> makeECDSAVerification(const QRNKRYKey& key) const;

  // Pure EdDSA (RFC 8032, no context, no prehash) with an Ed25519 or Ed448
  // key: the whole data is signed at final. The signature is 64 or 114
  // bytes.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeEdDSA(const QRNKRYKey& key) const;
  virtual std::unique_ptr<QRNKRYVerifyAlgorithm> makeEdDSAVerification(const QRNKRYKey& key) const;

  // RSASSA-PSS. With hashFirst the data is hashed with parameters.digest;
  // without, the data is that digest and must have its length (kDataLength
  // otherwise). A salt too long for the key fails here with kBadParameter.
  virtual std::unique_ptr<QRNKRYAlgorithm> makePSSSignature(const QRNPSSParameters& parameters,
                                                            bool hashFirst,
                                                            const QRNKRYKey& key) const;
  virtual std::unique_ptr<QRNKRYVerifyAlgorithm> makePSSVerification(
      const QRNPSSParameters& parameters, bool hashFirst, const QRNKRYKey& key) const;

  // RSAES-OAEP with a public key, and its decryption with a private key.
  // Data too long for the key fails with kDataLength, ciphertext that does
  // not decrypt with kDecryptFailed.
  virtual std::unique_ptr<QRNKRYAlgorithm> makeOAEPEncryption(const QRNOAEPParameters& parameters,
                                                              const QRNKRYKey& key) const;
  virtual std::unique_ptr<QRNKRYAlgorithm> makeOAEPDecryption(const QRNOAEPParameters& parameters,
                                                              const QRNKRYKey& key) const;
};

// A generated key pair as DER records.
struct QRNKRYKeyPair {
  QRNBuffer subjectPublicKeyInfo;
  QRNBuffer privateKeyInfo;  // sensitive
};

// DSA domain parameters: the prime p, the subprime q and the base g as
// unsigned big-endian numbers (leading zero bytes allowed).
struct QRNDSAParameters {
  QRNBuffer p;
  QRNBuffer q;
  QRNBuffer g;
};

// PKCS #3 Diffie-Hellman domain parameters: the prime p and the base g as
// unsigned big-endian numbers (leading zero bytes allowed). No subgroup
// order: the keys of such a domain are PKCS #3 keys (dhKeyAgreement).
struct QRNDHParameters {
  QRNBuffer p;
  QRNBuffer g;
};

// The sizes of the DH primes the library takes, OpenSSL's bounds (keys
// and parameter generation alike).
inline constexpr unsigned long kQRNMinDHPrimeBits = 512;
inline constexpr unsigned long kQRNMaxDHPrimeBits = 10000;

namespace QRNKRYUtility {

// The process-wide default factories; callers clone them to keep one.
const QRNKRYAlgorithmFactory& getDefaultNonFIPSAlgorithmFactory();
const QRNKRYAlgorithmFactory& getDefaultAlgorithmFactory();

// length bytes from OpenSSL's generator (private library context). A seed,
// when given, is mixed into the generation as additional input; it adds to
// the generator's own entropy and never makes the output repeatable. Throws
// QRNKRYException kFailed when the generator fails.
QRNBuffer generateRandomData(size_t length, const QRNBuffer* seed,
                             const QRNKRYAlgorithmFactory* factory);
// Mixes the caller's bytes into the generator for good, as OpenSSL's
// RAND_add does for its default context: the private context's primary
// generator is reseeded with them as additional input (long input
// hashed first), and the generators that draw from it follow at their
// next use. Adds to the generator's own entropy; never makes its output
// repeatable. Throws QRNKRYException kFailed when the generator refuses.
void mixIntoRandom(const QRNBuffer& bytes);

// Key-pair generation. Sizes and curves the library cannot generate are
// refused with QRNKRYException; ecParameters is the DER of the curve's
// parameters (a named curve's object identifier).
QRNKRYKeyPair generateKeyPair_RSA(unsigned long modulusBits, const QRNKRYAlgorithmFactory* factory);
QRNKRYKeyPair generateKeyPair_DSA(unsigned long primeBits, const QRNKRYAlgorithmFactory* factory);
QRNKRYKeyPair generateKeyPair_ECDSA(const QRNBuffer& ecParameters,
                                    const QRNKRYAlgorithmFactory* factory);

// DSA keys of given domain parameters. The parameters must be what OpenSSL's
// quick check of DSA domains accepts (a size pair it takes, g of order q:
// 1 < g < p - 1 and g^q mod p = 1) with p of 1024 to 3072 bits, the sizes
// the module signs with; p and q are not tested for primality, which costs
// more than half a second for a 3072-bit p. A p of another size fails with
// QRNKRYException kKeySize, parameters that are no DSA domain with
// kBadParameter, a failure of the library with kFailed.
//
// A new key pair of the domain.
QRNKRYKeyPair generateKeyPair_DSA(const QRNDSAParameters& domain,
                                  const QRNKRYAlgorithmFactory* factory);
// The SubjectPublicKeyInfo of the public value y, which must be a member of
// the order-q subgroup (1 < y < p - 1 and y^q mod p = 1; kBadParameter
// otherwise).
QRNBuffer dsaPublicKeyInfo(const QRNDSAParameters& domain, const QRNBuffer& y);
// The PrivateKeyInfo of the private value x (0 < x < q; kBadParameter
// otherwise): the key is built whole, its public value g^x mod p computed,
// and encoded as a generated key is (sensitive).
QRNBuffer dsaPrivateKeyInfo(const QRNDSAParameters& domain, const QRNBuffer& x);

// ---- domain parameters and Diffie-Hellman keys (qrnkrykeygen.cpp) ----
//
// Domains given as numbers are checked as OpenSSL's quick check does: not
// for primality, which costs seconds for large primes.
//
// A DH domain: p odd of kQRNMinDHPrimeBits to kQRNMaxDHPrimeBits bits
// (kKeySize otherwise), 1 < g < p - 1 (kBadParameter otherwise).
void checkParameters_DH(const QRNDHParameters& domain);
// A DSA domain, as generateKeyPair_DSA(domain, ...) checks it.
void checkParameters_DSA(const QRNDSAParameters& domain);
// A new DH domain: a safe prime p of primeBits bits and the generator 2,
// as PKCS #3 domains are made (primeBits outside the DH prime sizes:
// kKeySize). Takes about a second for 1024 bits, much longer for large
// primes.
QRNDHParameters generateParameters_DH(unsigned long primeBits);
// A new DSA domain (FIPS 186-4) with a prime of primeBits (1024, 2048 or
// 3072) and a subprime of subprimeBits (without one, the size
// generateKeyPair_DSA pairs with the prime); a pair of sizes FIPS 186-4
// does not allow fails with kKeySize.
QRNDSAParameters generateParameters_DSA(unsigned long primeBits,
                                        std::optional<unsigned long> subprimeBits);
// A new DH key pair of the domain, checked as checkParameters_DH does, as
// PKCS #3 records (dhKeyAgreement). privateBits is the private value's size
// in bits: 0 for OpenSSL's choice (one bit less than p, or what a known
// group's strength needs), else exactly that many, 160 or more and below
// the size of p (kBadParameter otherwise).
QRNKRYKeyPair generateKeyPair_DH(const QRNDHParameters& domain, unsigned long privateBits);
// The SubjectPublicKeyInfo of the public value y of the domain: 1 < y <
// p - 1 (kBadParameter otherwise).
QRNBuffer dhPublicKeyInfo(const QRNDHParameters& domain, const QRNBuffer& y);
// The PrivateKeyInfo of the private value x of the domain: 0 < x < p - 1
// (kBadParameter otherwise); sensitive.
QRNBuffer dhPrivateKeyInfo(const QRNDHParameters& domain, const QRNBuffer& x);

// SHA-1 of the bytes (20 bytes).
QRNBuffer digestData_SHA1(const void* data, size_t length);

// ---- secret keys (qrnkrysecretkeys.cpp) ----

// A new secret key value of length bytes from the library's generator
// (sensitive). desParity: every byte gets odd parity, as DES keys have.
// Throws QRNKRYException when the generator fails.
QRNBuffer generateSecretKeyValue(size_t length, bool desParity);
// The check value of a cipher key: the first three bytes of the encryption
// of one block of zeros, under AES (aes; a key of 16, 24 or 32 bytes) or
// DES (8 bytes), two-key triple DES (16) or triple DES (24). Throws
// QRNKRYException kBadParameter for a key of another length.
QRNBuffer secretKeyCheckValue(bool aes, const QRNBuffer& key);

// ---- key agreement (qrnkryderive.cpp) ----
// The ECDH shared secret Z (the x coordinate of the product, the field's
// size in bytes; sensitive) of an EC private key and the other party's
// public point (uncompressed: 04 || X || Y) on the key's curve.
// cofactor: cofactor ECDH (the same Z on curves of cofactor 1). A point
// that does not decode or is not on that curve fails with kBadParameter,
// a key that is no EC private key with kUnsupportedKey.
QRNBuffer deriveECDH(const QRNKRYKey& privateKey, const QRNBuffer& point, bool cofactor);
// The PKCS #3 Diffie-Hellman shared secret of a DH private key and the
// other party's public value (unsigned big-endian, leading zero bytes
// allowed): peer^x mod p as many bytes as p has, leading zero bytes kept
// (sensitive). A value outside 2 to p - 2 fails with kBadParameter, a key
// that is no DH private key with kUnsupportedKey.
QRNBuffer deriveDH(const QRNKRYKey& privateKey, const QRNBuffer& peerValue);
// The ANSI X9.63 key derivation: the first length bytes (at least 1) of
// Hash(secret || counter || sharedInfo) for the 32-bit counters 1, 2, ...
// (sensitive). A digest OpenSSL does not offer, or a length of 0, fails
// with kBadParameter.
QRNBuffer x963Kdf(QRNDigestKind digest, const QRNBuffer& secret, const QRNBuffer& sharedInfo,
                  size_t length);

}  // namespace QRNKRYUtility

#endif
