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

struct Inputs {
  Inputs();

  Bytes message = randomBytes(32);  // what is signed
  Bytes digestInfo;                 // SHA-1 DigestInfo of message
  Bytes messageSha256;              // what CKM_ECDSA signs
  Bytes bulk = randomBytes(kBulkBytes);
  Bytes aesKey = randomBytes(16);
  Bytes aesIv = randomBytes(16);
  Md sha1{checked(EVP_MD_fetch(nullptr, "SHA1", nullptr), "EVP_MD_fetch SHA1")};
  Md sha256{checked(EVP_MD_fetch(nullptr, "SHA256", nullptr), "EVP_MD_fetch SHA256")};
  Cipher aes128cbc{checked(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), "EVP_CIPHER_fetch")};

  // What AES-128-CBC with PKCS#7 padding makes of the bulk input.
  Bytes expectedCiphertext() const;
  // SHA-256 of the bulk input.
  Bytes expectedDigest() const;
};

}  // namespace p11bench

#endif
