// QRNKRYAlgorithm: one running cryptographic operation of the library
// (cipher, signature, digest or HMAC), made by an algorithm factory.
//
// Life cycle: init() once, update() any number of times, final() once; then
// the object is deleted. Output is appended to the caller's buffer (so a
// large operation is written once, in place): encryption and decryption
// append what is ready (update may append fewer bytes than it was given,
// final the rest); signatures and digests append nothing in update and the
// whole result in final. Failures throw QRNKRYException (bad padding,
// data too long for the key, wrong input length, ...); the object is then
// not usable any more but may still be deleted.
#ifndef QRN_CRYPTOLIB_QRNKRYALGORITHM_H
#define QRN_CRYPTOLIB_QRNKRYALGORITHM_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/qrnbuffer.h"

class QRNKRYAlgorithm {
 public:
  virtual ~QRNKRYAlgorithm() = default;
  virtual void init() = 0;
  virtual void update(std::span<const uint8_t> data, QRNBuffer& out) = 0;
  virtual void final(QRNBuffer& out) = 0;

  // The bytes update() would append for inputLength more bytes, and the
  // bytes final() would append now: exact, or an upper bound where only
  // the work tells (a padded decryption's last block). Nothing where the
  // algorithm does not say; the caller then answers its own estimate.
  virtual std::optional<size_t> updateOutputLength(size_t) const { return std::nullopt; }
  virtual std::optional<size_t> finalOutputLength() const { return std::nullopt; }
  // The whole input must be a multiple of this many bytes (the block of a
  // cipher without padding, or of a padded decryption); final fails for
  // other input. 1: any length (other limits are the algorithm's own).
  virtual size_t inputMultiple() const { return 1; }
};

// A verification: the same life cycle, fed the signed data by update();
// final() appends nothing and checks the signature given to setSignature()
// (before final). It throws QRNKRYException qrnerr::kSignatureLength for a
// signature whose length no signature of the key has, and
// qrnerr::kSignatureInvalid for one that does not verify.
class QRNKRYVerifyAlgorithm : public QRNKRYAlgorithm {
 public:
  virtual void setSignature(std::span<const uint8_t> signature) = 0;
};

// What the factories make, by family.
enum class QRNDigestKind { MD2, MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };
enum class QRNSignatureKind {
  MD2WithRSA,
  MD5WithRSA,
  SHA1WithRSA,
  SHA224WithRSA,
  SHA256WithRSA,
  SHA384WithRSA,
  SHA512WithRSA,
  DSAWithSHA1,
  ECDSAWithSHA1,
  ECDSAWithSHA224,
  ECDSAWithSHA256,
  ECDSAWithSHA384,
  ECDSAWithSHA512,
};
enum class QRNBlockCipherKind { DES, TripleDES, AES };

// AES-GCM (SP 800-38D): the IV (1 to kMaxGcmIvLength bytes), the
// additional data (any length) and the tag length in bytes (4 to 16).
inline constexpr size_t kMaxGcmIvLength = 128;
struct QRNGCMParameters {
  QRNBuffer iv;
  QRNBuffer aad;
  size_t tagLength;
};

// RSASSA-PSS (RFC 8017, 8.1): the message digest, MGF1's digest and the
// salt length in bytes.
struct QRNPSSParameters {
  QRNDigestKind digest;
  QRNDigestKind mgfDigest;
  size_t saltLength;
};

// RSAES-OAEP (RFC 8017, 7.1): the label's digest, MGF1's digest and the
// label (empty for none).
struct QRNOAEPParameters {
  QRNDigestKind digest;
  QRNDigestKind mgfDigest;
  QRNBuffer label;
};

#endif
