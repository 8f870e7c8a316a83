// QRNKRYKey: the library key handed to the algorithms.
//
// Either an OpenSSL key (RSA, DSA, EC, Edwards or PKCS #3 Diffie-Hellman;
// public or private), owned through
// its reference count, or the raw bytes of a secret key for a symmetric
// algorithm, held in a sensitive buffer, or an EC private key that only
// signs: its scalar (held like a secret key's bytes) and its named curve,
// with no OpenSSL key. Copies share the OpenSSL key (it is never changed
// after construction) and copy the bytes. getAlgorithm answers the
// library's algorithm numbers.
#ifndef QRN_CRYPTOLIB_QRNKRYKEY_H
#define QRN_CRYPTOLIB_QRNKRYKEY_H

#include <span>

#include "base/qrnbuffer.h"
#include "base/qrnosslptr.h"

class QRNKRYKey {
 public:
  // Key kinds.
  static constexpr int kTypePublic = 1;
  static constexpr int kTypePrivate = 2;
  static constexpr int kTypeSecret = 3;

  // Algorithms (getAlgorithm).
  static constexpr int kAlgorithmNone = 0;
  static constexpr int kAlgorithmRSA = 1;
  static constexpr int kAlgorithmDSA = 2;
  static constexpr int kAlgorithmDES = 4;
  static constexpr int kAlgorithmDES3 = 6;
  static constexpr int kAlgorithmRC4 = 8;
  static constexpr int kAlgorithmAES = 9;
  static constexpr int kAlgorithmEC = 10;
  // Ed25519 and Ed448: one kind, the key tells the curve.
  static constexpr int kAlgorithmEdwards = 11;
  // PKCS #3 Diffie-Hellman (prime and base, no subgroup order).
  static constexpr int kAlgorithmDH = 12;
  // The bytes of a key for any MAC of bytes (HMAC): a generic secret or a
  // key made for one HMAC digest, whichever its object says.
  static constexpr int kAlgorithmGenericSecret = 16;

  // An empty key: no algorithm.
  QRNKRYKey() = default;

  // Take ownership of pkey (freed also when the kind is refused). An RSA,
  // DSA, EC, Ed25519, Ed448 or DH key only; anything else: QRNKRYException kUnsupportedKey.
  static QRNKRYKey publicKey(EVP_PKEY* pkey);
  static QRNKRYKey privateKey(EVP_PKEY* pkey);
  // The raw key bytes of a DES, triple DES, RC4, AES or generic-secret key
  // (kAlgorithmGenericSecret: what the HMACs take); any other algorithm:
  // QRNKRYException kUnsupportedKey. The copy kept is sensitive.
  static QRNKRYKey secretKey(int algorithm, const QRNBuffer& bytes);
  // An EC private key (kAlgorithmEC, kTypePrivate) for signatures alone:
  // the scalar (unsigned big-endian) on the named curve of OpenSSL's NID
  // curve, which must not be 0 (QRNKRYException kUnsupportedKey). The
  // signatures build the key they need for each operation (see
  // QRNKRYAlgorithmFactory); nothing else takes it.
  static QRNKRYKey ecSigningKey(int curve, std::span<const uint8_t> scalar);

  QRNKRYKey(const QRNKRYKey& other);
  QRNKRYKey& operator=(const QRNKRYKey& other);
  QRNKRYKey(QRNKRYKey&&) noexcept = default;
  QRNKRYKey& operator=(QRNKRYKey&&) noexcept = default;
  ~QRNKRYKey() = default;

  int getAlgorithm() const { return algorithm_; }
  // kTypePublic, kTypePrivate, kTypeSecret; 0 for an empty key.
  int getType() const { return type_; }
  bool isEmpty() const { return algorithm_ == kAlgorithmNone; }

  // The OpenSSL key of an RSA, DSA, EC, Edwards or DH key (still owned by this object);
  // null for a secret or empty key.
  EVP_PKEY* getPKey() const { return pkey_.get(); }
  // The raw bytes of a secret key, the scalar of an EC signing key; empty
  // otherwise.
  const QRNBuffer& getSecret() const { return secret_; }
  // The curve (OpenSSL's NID) of an EC signing key; 0 for any other key.
  int getCurve() const { return curve_; }

 private:
  static QRNKRYKey fromPKey(int type, EVP_PKEY* pkey);

  int type_ = 0;
  int algorithm_ = kAlgorithmNone;
  int curve_ = 0;
  qrnossl::PkeyPtr pkey_;
  QRNBuffer secret_;
};

#endif
