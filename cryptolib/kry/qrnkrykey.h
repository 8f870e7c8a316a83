// QRNKRYKey: the library key handed to the algorithms.
//
// Either an OpenSSL key (RSA, DSA, EC, Edwards or PKCS #3 Diffie-Hellman;
// public or private), owned through
// its reference count, or the raw bytes of a secret key for a symmetric
// algorithm, held in a sensitive buffer. Copies share the OpenSSL key (it is
// never changed after construction) and copy the secret bytes. getAlgorithm
// answers the library's algorithm numbers.
#ifndef QRN_CRYPTOLIB_QRNKRYKEY_H
#define QRN_CRYPTOLIB_QRNKRYKEY_H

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
  // The raw bytes of a secret key; empty otherwise.
  const QRNBuffer& getSecret() const { return secret_; }

 private:
  static QRNKRYKey fromPKey(int type, EVP_PKEY* pkey);

  int type_ = 0;
  int algorithm_ = kAlgorithmNone;
  qrnossl::PkeyPtr pkey_;
  QRNBuffer secret_;
};

#endif
