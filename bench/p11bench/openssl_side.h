// p11bench: the workloads done by OpenSSL in this process, the column every
// module is compared with. Keys are made on first use and kept.
#ifndef P11BENCH_OPENSSL_SIDE_H
#define P11BENCH_OPENSSL_SIDE_H

#include <cstddef>

#include "inputs.h"
#include "measure.h"
#include "ossl.h"

namespace p11bench {

class OpensslSide {
 public:
  // in must outlive this and every Op made here.
  explicit OpensslSide(const Inputs& in) : in_(in) {}

  // Signs the message with SHA-1 and RSA-2048 PKCS #1 v1.5 (rsa), or with
  // SHA-256 and ECDSA P-256.
  Op digestSign(bool rsa);
  // Signs a prepared digest: the DigestInfo with PKCS #1 v1.5 padding
  // (RSA), or the SHA-256 hash (ECDSA).
  Op pkeySign(bool rsa);
  // Makes an RSA-2048 key.
  static Op rsaKeygen();
  // AES-128-CBC with padding over the bulk input, in updates of partBytes.
  Op aesEncrypt(size_t partBytes);
  // AES-256-GCM over the bulk input in one update, and its tag.
  Op gcmEncrypt();
  // SHA-256 of the bulk input.
  Op sha256();
  // HMAC-SHA256 of the 64-byte input: EVP_MAC_init with the key, update,
  // final on one kept context, as a fresh C_SignInit + C_Sign does it.
  Op hmacSha256();
  // RAND_bytes of length bytes.
  static Op random(size_t length);

 private:
  EVP_PKEY* rsaKey();
  EVP_PKEY* ecKey();

  const Inputs& in_;
  PKey rsa_, ec_;
};

}  // namespace p11bench

#endif
