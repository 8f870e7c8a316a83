// OpenSSL objects in the tool: the owning pointers several files use, and
// OpenSSL's reason for a failure.
//
// Every OpenSSL object the tool owns is held by the library's QRNOsslPtr<T,
// its free function> (qrnosslptr.h); a file declares the pointer types only
// it uses next to its code.
#ifndef QRN_TOOLS_KDBOPENSSL_H
#define QRN_TOOLS_KDBOPENSSL_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/qrnosslptr.h"

namespace kdbtool {

using KeyPtr = QRNOsslPtr<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = QRNOsslPtr<BIO, BIO_free_all>;
using NamePtr = QRNOsslPtr<X509_NAME, X509_NAME_free>;
using P8Ptr = QRNOsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// OpenSSL's reason for the last failure, as " (reason)" (empty when it gave
// none); empties OpenSSL's error queue.
std::string opensslCause();

}  // namespace kdbtool

#endif
