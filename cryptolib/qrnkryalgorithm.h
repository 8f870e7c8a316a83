// QRNKRYAlgorithm: one running cryptographic operation of the library
// (cipher, signature, digest or HMAC), made by an algorithm factory.
//
// Life cycle: init() once, update() any number of times, final() once; then
// the object is deleted. Encryption and decryption return their output as it
// becomes available (update may return fewer bytes than it was given, final
// returns the rest); signatures and digests return nothing from update and
// the whole result from final. Failures throw QRNKRYException (bad padding,
// data too long for the key, wrong input length, ...); the object is then
// not usable any more but may still be deleted.
#ifndef QRN_CRYPTOLIB_QRNKRYALGORITHM_H
#define QRN_CRYPTOLIB_QRNKRYALGORITHM_H

#include <cstdint>
#include <span>

#include "qrnbuffer.h"

class QRNKRYAlgorithm {
 public:
  virtual ~QRNKRYAlgorithm() = default;
  virtual void init() = 0;
  virtual QRNBuffer update(std::span<const uint8_t> data) = 0;
  virtual QRNBuffer final() = 0;
};

// What the factories make, by family.
enum class QRNDigestKind { MD2, MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };
enum class QRNSignatureKind {
  MD2WithRSA,
  MD5WithRSA,
  SHA1WithRSA,
  DSAWithSHA1,
  ECDSAWithSHA1,
  ECDSAWithSHA224,
  ECDSAWithSHA256,
  ECDSAWithSHA384,
  ECDSAWithSHA512,
};
enum class QRNBlockCipherKind { DES, TripleDES, AES };

#endif
