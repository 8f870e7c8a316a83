// p11bench: OpenSSL objects owned by unique_ptr, and OpenSSL failures turned
// into BenchError with the first queued OpenSSL error.
#ifndef P11BENCH_OSSL_H
#define P11BENCH_OSSL_H

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "base/qrnosslptr.h"

namespace p11bench {

using Bytes = std::vector<unsigned char>;

using PKey = QRNOsslPtr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = QRNOsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = QRNOsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Md = QRNOsslPtr<EVP_MD, EVP_MD_free>;
using Cipher = QRNOsslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtx = QRNOsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Mac = QRNOsslPtr<EVP_MAC, EVP_MAC_free>;
using MacCtx = QRNOsslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using Bn = QRNOsslPtr<BIGNUM, BN_free>;
using ParamBld = QRNOsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = QRNOsslPtr<OSSL_PARAM, OSSL_PARAM_free>;
using EcSig = QRNOsslPtr<ECDSA_SIG, ECDSA_SIG_free>;

// Throws BenchError "<what>: <the first queued OpenSSL error>" and clears
// the queue.
[[noreturn]] void osslFail(const char* what);
// osslFail(what) unless ok > 0 (OpenSSL's success).
void ossl(int ok, const char* what);
// p, or osslFail(what) when p is null.
template <typename T>
T checked(T p, const char* what) {
  if (!p) osslFail(what);
  return p;
}

// n bytes from OpenSSL's generator.
Bytes randomBytes(size_t n);

}  // namespace p11bench

#endif
