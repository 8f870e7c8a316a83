// OpenSSL objects in the tool: one deleter for all of them, the owning
// pointers several files use, and OpenSSL's reason for a failure.
//
// Every OpenSSL object the tool owns is held by a std::unique_ptr with
// Deleter<T, its free function>; a file declares the pointer types only it
// uses next to its code.
#ifndef QRN_TOOLS_KDBOPENSSL_H
#define QRN_TOOLS_KDBOPENSSL_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace kdbtool {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using P8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// OpenSSL's reason for the last failure, as " (reason)" (empty when it gave
// none); empties OpenSSL's error queue.
std::string opensslCause();

}  // namespace kdbtool

#endif
