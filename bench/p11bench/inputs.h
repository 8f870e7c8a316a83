// p11bench: the inputs every side of a workload gets, made once per run,
// and what OpenSSL makes of them (the reference a module's output is
// checked against).
#ifndef P11BENCH_INPUTS_H
#define P11BENCH_INPUTS_H

#include <cstddef>

#include "ossl.h"

namespace p11bench {

inline constexpr size_t kBulkBytes = 1024 * 1024;  // AES and SHA-256 input
inline constexpr size_t kPartBytes = 64 * 1024;    // multi-part AES update size
inline constexpr size_t kMacBytes = 64;            // what one HMAC call signs

struct Inputs {
  Inputs();

  Bytes message = randomBytes(32);  // what is signed
  Bytes digestInfo;                 // SHA-1 DigestInfo of message
  Bytes messageSha256;              // what CKM_ECDSA signs
  Bytes bulk = randomBytes(kBulkBytes);
  Bytes aesKey = randomBytes(16);
  Bytes aesIv = randomBytes(16);
  Bytes aes256Key = randomBytes(32);  // AES-256-GCM
  Bytes gcmIv = randomBytes(12);
  Bytes hmacKey = randomBytes(32);  // a generic secret for HMAC-SHA256
  Bytes macInput = randomBytes(kMacBytes);
  Md sha1{checked(EVP_MD_fetch(nullptr, "SHA1", nullptr), "EVP_MD_fetch SHA1")};
  Md sha256{checked(EVP_MD_fetch(nullptr, "SHA256", nullptr), "EVP_MD_fetch SHA256")};
  Cipher aes128cbc{checked(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), "EVP_CIPHER_fetch")};
  Cipher aes256gcm{checked(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), "EVP_CIPHER_fetch")};
  Mac hmac{checked(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "EVP_MAC_fetch HMAC")};

  // What AES-128-CBC with PKCS#7 padding makes of the bulk input.
  Bytes expectedCiphertext() const;
  // SHA-256 of the bulk input.
  Bytes expectedDigest() const;
  // AES-256-GCM of the bulk input (gcmIv, no additional data), its 16-byte
  // tag appended as CKM_AES_GCM gives it.
  Bytes expectedGcm() const;
  // HMAC-SHA256 of macInput under hmacKey.
  Bytes expectedHmac() const;
};

}  // namespace p11bench

#endif
