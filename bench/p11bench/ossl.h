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

namespace p11bench {

using Bytes = std::vector<unsigned char>;

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Md = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using EcSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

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
