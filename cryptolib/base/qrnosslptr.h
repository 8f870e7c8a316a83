// QRNOsslPtr: the owner of an OpenSSL object.
//
// QRNOsslPtr<T, Free> is a std::unique_ptr<T> that releases its object with
// OpenSSL's own Free function (T_free, T_clear_free, OSSL_PROVIDER_unload:
// whatever releases a T), so that every OpenSSL object the library or its
// callers hold is freed on every path. Null is never passed to Free.
//
// The aliases below name the owners used in more than one place; a type
// used once (or only where OpenSSL's deprecated key types are allowed: RSA,
// DSA, EC_KEY) is spelled out where it is used.
#ifndef QRN_CRYPTOLIB_QRNOSSLPTR_H
#define QRN_CRYPTOLIB_QRNOSSLPTR_H

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <concepts>
#include <memory>

template <auto Free>
struct QRNOsslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
requires std::invocable<decltype(Free), T*>
using QRNOsslPtr = std::unique_ptr<T, QRNOsslFree<Free>>;

namespace qrnossl {

using PkeyPtr = QRNOsslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = QRNOsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdPtr = QRNOsslPtr<EVP_MD, EVP_MD_free>;
using MdCtxPtr = QRNOsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherPtr = QRNOsslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtxPtr = QRNOsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MacPtr = QRNOsslPtr<EVP_MAC, EVP_MAC_free>;
using MacCtxPtr = QRNOsslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using KdfPtr = QRNOsslPtr<EVP_KDF, EVP_KDF_free>;
using KdfCtxPtr = QRNOsslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using BnPtr = QRNOsslPtr<BIGNUM, BN_free>;
// A number that is, or may be, secret: wiped when freed.
using SecretBnPtr = QRNOsslPtr<BIGNUM, BN_clear_free>;
using Asn1ObjectPtr = QRNOsslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using EcGroupPtr = QRNOsslPtr<EC_GROUP, EC_GROUP_free>;
using X509Ptr = QRNOsslPtr<X509, X509_free>;
using P8InfoPtr = QRNOsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

}  // namespace qrnossl

#endif
