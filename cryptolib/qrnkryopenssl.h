// Internal to the library: owners of OpenSSL objects, the algorithm methods
// fetched once per process from the library context, and the failure path
// of every OpenSSL call of the algorithms.
//
// Methods are fetched on first use and kept until the process ends, because
// an implicit fetch inside every init costs microseconds (measured against a
// ~30 µs ECDSA signature). A method the providers do not offer (DES and RC4
// without the legacy provider) is null and fails where it is asked for.
#ifndef QRN_CRYPTOLIB_QRNKRYOPENSSL_H
#define QRN_CRYPTOLIB_QRNKRYOPENSSL_H

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "qrnerrors.h"
#include "qrnexception.h"
#include "qrnkryalgorithm.h"

namespace qrnkry {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Empties OpenSSL's error queue and throws QRNKRYException(code, message), so
// that a failure never leaves OpenSSL errors behind for a later caller.
[[noreturn]] void failAt(const char* file, int line, int code, const char* message);
#define QRNKRY_FAIL(code, message) ::qrnkry::failAt(__FILE__, __LINE__, (code), (message))

// The prefetched methods. digestMethod throws for MD2 (not an OpenSSL digest
// here: nettle does it) and when the provider lacks the digest.
const EVP_MD* digestMethod(QRNDigestKind kind);
// OpenSSL's name of the digest ("SHA2-256", ...); null for MD2.
const char* digestName(QRNDigestKind kind);
size_t digestLength(QRNDigestKind kind);
// CBC ciphers by kind and key length in bytes (AES 16/24/32, DES 8, triple
// DES 24), and RC4; throw kKeySize for another length, kUnsupportedKey when
// the provider is missing.
const EVP_CIPHER* cbcCipherMethod(QRNBlockCipherKind kind, size_t keyLength);
const EVP_CIPHER* rc4Method();
EVP_MAC* hmacMethod();
// Fetches the methods now rather than at first use (see VIRARAGlobal).
void prepareMethods();

}  // namespace qrnkry

#endif
