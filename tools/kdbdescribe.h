// How the tool shows text and items: quoting, and the one-line description
// of a key, certificate or request item that `list` prints and `import`
// prints after "added " (format in docs/key-database-format.md, "kdbtool").
//
// Nothing here throws: what cannot be read shows as "?".
#ifndef QRN_TOOLS_KDBDESCRIBE_H
#define QRN_TOOLS_KDBDESCRIBE_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/qrnbuffer.h"

namespace kdbtool {

// Text safe to print, in double quotes: quotes and backslashes escaped,
// control bytes (C1 controls too) and anything that is not well-formed UTF-8
// as \xHH.
std::string quoted(std::string_view s);

struct KeyDescription {
  std::string type = "?";
  int bits = 0;
  std::string id = "?";  // the CKA_ID the module derives, in hex
};

// Key type (OpenSSL's name, else the name or dotted form of the algorithm's
// object identifier), size, and key identifier (qrnkeyrecords::keyIdentifier,
// the module's CKA_ID) of a DER SubjectPublicKeyInfo.
KeyDescription describeSpki(const QRNBuffer& spki);

// KIND label="…" subject="…" keytype=… bits=… [ckaid=… ckalabel="…"] id=…
// of a DER certificate (kind "key" or "cert"). ckaid and ckalabel: the
// first CKA_ID and the first CKA_LABEL entry of the item's attributes field
// (qrnitemattributes.h), of whichever object of the item comes first; each
// left out when there is none. id stays last, where readers of the line
// look for it.
std::string describeCertificate(const char* kind, const std::string& label,
                                const QRNBuffer& certificate,
                                std::span<const uint8_t> attributes = {});

// request label="…" subject="…" keytype=… bits=… [ckaid=… ckalabel="…"] id=…
// of a DER PKCS #10 CertificationRequestInfo.
std::string describeRequest(const std::string& label, const QRNBuffer& info,
                            std::span<const uint8_t> attributes = {});

// secret label="…" keytype=… bits=… [ckaid=… ckalabel="…"] of a secret key
// (key type by its CKK_ name, bits of its value; the value itself never).
std::string describeSecretKey(const std::string& label, uint32_t keyType, size_t valueLength,
                              std::span<const uint8_t> attributes = {});

// data label="…" application="…" [oid=HEX] bytes=N private=yes|no of a data
// object (its value's length, never its bytes).
std::string describeData(const std::string& label, const QRNBuffer& application,
                         const QRNBuffer& objectId, size_t valueLength, bool isPrivate);

}  // namespace kdbtool

#endif
