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

#include <cstdint>
#include <span>

#include "qrnbuffer.h"

class QRNKRYAlgorithm {
 public:
  virtual ~QRNKRYAlgorithm() = default;
  virtual void init() = 0;
  virtual void update(std::span<const uint8_t> data, QRNBuffer& out) = 0;
  virtual void final(QRNBuffer& out) = 0;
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
