// Internal to the library: the algorithm methods fetched once per process
// from the library context, and what every OpenSSL call of the library
// shares: the failure path, the care for OpenSSL's error queue and for
// empty input. Owners of OpenSSL objects are in qrnosslptr.h.
//
// Methods are fetched on first use and kept until the process ends, because
// an implicit fetch inside every init costs microseconds (measured against a
// ~30 µs ECDSA signature). A method the providers do not offer (DES and RC4
// without the legacy provider) is null and fails where it is asked for.
#ifndef QRN_CRYPTOLIB_QRNKRYOPENSSL_H
#define QRN_CRYPTOLIB_QRNKRYOPENSSL_H

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnosslptr.h"
#include "kry/qrnkryalgorithm.h"

namespace qrnkry {

// Empties OpenSSL's error queue and throws QRNKRYException(code, message), so
// that a failure never leaves OpenSSL errors behind for a later caller.
[[noreturn]] void failAt(const char* file, int line, int code, const char* message);
#define QRNKRY_FAIL(code, message) ::qrnkry::failAt(__FILE__, __LINE__, (code), (message))

// OpenSSL's error queue belongs to the calling thread and thereby to the
// host application: whatever the calls made while an ErrorMark lives add is
// dropped again when it goes, and what was queued before stays. Code under
// a mark throws with QRN_THROW, not QRNKRY_FAIL, which would empty the
// queue below the mark too.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// OpenSSL and nettle read a null pointer as "nothing given" ("no data",
// "keep the old key") even with a length of 0; empty input gets a valid
// address instead.
const uint8_t* nonNull(const uint8_t* data);
inline const uint8_t* nonNull(std::span<const uint8_t> data) { return nonNull(data.data()); }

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
// ECB of DES (8), triple DES (24) and AES (16/24/32); AES counter mode and
// GCM by key length; the same throws as cbcCipherMethod.
const EVP_CIPHER* ecbCipherMethod(QRNBlockCipherKind kind, size_t keyLength);
const EVP_CIPHER* aesCtrMethod(size_t keyLength);
const EVP_CIPHER* aesGcmMethod(size_t keyLength);
// AES key wrap by key length: RFC 3394, or with pad RFC 5649.
const EVP_CIPHER* aesWrapMethod(size_t keyLength, bool pad);
// OpenSSL's name of the AES-CBC cipher of the key length (what CMAC is
// given); kKeySize for another length.
const char* aesCbcName(size_t keyLength);
EVP_MAC* cmacMethod();
// A new HMAC context of the digest, its key not yet given (EVP_MAC_init
// with the key and no parameters starts it); the caller owns it. It is a
// copy of one made once per digest, so that no start looks the digest up
// by name again. Throws as digestMethod does, kFailed when out of memory.
qrnossl::MacCtxPtr hmacContext(QRNDigestKind kind);
// Fetches the methods now rather than at first use (see VIRARAGlobal).
void prepareMethods();

}  // namespace qrnkry

#endif
