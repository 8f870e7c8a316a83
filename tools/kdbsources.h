// Import sources: reading the SOURCE files of `import` and collecting the
// private keys and certificates they hold.
//
// A source is a PKCS#12 file (kdbpkcs12.h), a PEM file (kdbpem.h) or one
// DER certificate or private key. Only RSA, DSA and EC private keys are
// taken; certificates of any key type. The same key or certificate given
// twice is kept once. Anything a source holds that cannot be taken is a
// Failure naming the source.
//
// All decoding and decryption runs in the module's OpenSSL context
// (qrnLibCtx()). Private keys live in sensitive buffers, as PKCS#8
// PrivateKeyInfo DER; the source files too.
#ifndef QRN_TOOLS_KDBSOURCES_H
#define QRN_TOOLS_KDBSOURCES_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/qrnbuffer.h"
#include "kdbopenssl.h"
#include "kdbsecrets.h"

namespace kdbtool {

struct SourceKey {
  std::string source;
  KeyPtr key;
  QRNBuffer privateKeyInfo;  // DER PKCS#8, sensitive
  QRNBuffer spki;            // DER SubjectPublicKeyInfo
  std::string friendlyName;
};

struct SourceCert {
  std::string source;
  QRNBuffer der;
  KeyPtr publicKey;  // null when the key type is unknown to OpenSSL
  std::string friendlyName;
};

// What the sources hold, in the order they give it.
struct Batch {
  std::vector<SourceKey> keys;
  std::vector<SourceCert> certs;
};

// A whole regular file (at most 16 MiB), in a sensitive buffer (it may hold
// bare keys); Failure when it cannot be read or is empty.
QRNBuffer readSource(const std::string& path);

// Adds what source (its name; bytes its content) holds to batch, asking
// password when it needs one. A .p12 or .pfx file must be PKCS#12.
void parseSource(const std::string& source, const QRNBuffer& bytes, SourcePassword& password,
                 Batch& batch);

// For the readers of each format:

// A private key (friendlyName: the PKCS#12 one, or empty).
void addKey(Batch& batch, KeyPtr key, const std::string& source, std::string friendlyName);

// A DER certificate, kept as given.
void addCert(Batch& batch, QRNBuffer der, const std::string& source, std::string friendlyName);

// A private key in `inputType` "PEM" or "DER": PKCS#8 (plain or encrypted,
// asking password), traditional RSA, EC or DSA. Failure `notAKey` when data
// is no key; a wrong password or a damaged key fails as such.
KeyPtr decodeKey(std::span<const uint8_t> data, const char* inputType, const std::string& source,
                 SourcePassword& password, const char* notAKey);

}  // namespace kdbtool

#endif
