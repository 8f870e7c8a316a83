// Quoting and describing items (kdbdescribe.h). Certificates, requests,
// names and public keys are decoded by OpenSSL and the library (qrnx509.h,
// qrnkeyrecords.h), in the module's OpenSSL context.
#include "kdbdescribe.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "kdbopenssl.h"
#include "keydb/qrnitemattributes.h"
#include "keys/qrnkeyconversion.h"
#include "keys/qrnkeyrecords.h"
#include "keys/qrnx509.h"
#include "qrnp11/pkcs11.h"

namespace kdbtool {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  auto hex = [&](unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {
      hex(c);
      ++i;
    } else {
      // Well-formed UTF-8 sequence of 2 to 4 bytes?
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (c > 0xF4) len = 0;
      bool good = len != 0 && i + len <= s.size();
      uint32_t cp = good ? (c & (0x7F >> len)) : 0;
      for (size_t k = 1; good && k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        good = (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (good) {
        const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        good = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
               !(cp >= 0x80 && cp <= 0x9F);
      }
      if (good) {
        out.append(s.substr(i, len));
        i += len;
      } else {
        hex(c);
        ++i;
      }
    }
  }
  out += '"';
  return out;
}

namespace {

using PublicKeyPtr = QRNOsslPtr<X509_PUBKEY, X509_PUBKEY_free>;

// A word without quotes: anything but printable ASCII other than a blank
// becomes '?'.
std::string bare(std::string_view s) {
  std::string out;
  for (const char c : s) out += (c > 0x20 && c < 0x7F && c != '"') ? c : '?';
  return out.empty() ? "?" : out;
}

// RFC 2253 text of a DER Name; "?" when it cannot be read.
std::string nameText(const QRNBuffer& nameDer) {
  const unsigned char* p = nameDer.getValue();
  const NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(nameDer.getLength())));
  ERR_clear_error();
  if (!name) return "?";
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name.get(), 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// " ckaid=HEX ckalabel="…"" of an attributes field, each when present.
std::string describeAttributes(std::span<const uint8_t> attributes) {
  const QRNItemAttributes::Decoded decoded = QRNItemAttributes::decode(attributes);
  auto first = [&](uint32_t type) -> const QRNItemAttribute* {
    for (const QRNItemAttribute& entry : decoded.entries) {
      if (entry.type == type) return &entry;
    }
    return nullptr;
  };
  std::string out;
  if (const QRNItemAttribute* id = first(CKA_ID)) out += " ckaid=" + qrnHex(id->value.get());
  if (const QRNItemAttribute* label = first(CKA_LABEL)) {
    const std::span<const uint8_t> text = label->value.get();
    out += " ckalabel=" +
           quoted(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  }
  return out;
}

std::string describeLine(const char* kind, const std::string& label, const std::string& subject,
                         const KeyDescription& key, std::span<const uint8_t> attributes) {
  return std::string(kind) + " label=" + quoted(label) + " subject=" + quoted(subject) +
         " keytype=" + bare(key.type) + " bits=" + std::to_string(key.bits) +
         describeAttributes(attributes) + " id=" + key.id;
}

}  // namespace

KeyDescription describeSpki(const QRNBuffer& spki) {
  KeyDescription d;
  try {
    d.id = qrnHex(qrnkeyrecords::keyIdentifier(spki).get());
  } catch (const QRNException&) {
    return d;
  }
  // The key types the module keeps are read by type (a listing of many
  // items would otherwise pay OpenSSL's generic decoders for each).
  try {
    const QRNKRYKey key = QRNKRYUtility::convertPublicKey(spki);
    if (const char* name = EVP_PKEY_get0_type_name(key.getPKey())) {
      d.type = name;
      d.bits = EVP_PKEY_get_bits(key.getPKey());
      return d;
    }
  } catch (const QRNException&) {
  }
  // Others: made in the module's context, in which d2i then decodes the key
  // too (as d2i_PUBKEY_ex does); the algorithm is there also for key types
  // OpenSSL does not know.
  X509_PUBKEY* raw = X509_PUBKEY_new_ex(qrnLibCtx(), nullptr);
  const unsigned char* p = spki.getValue();
  // On failure d2i frees the object and clears the pointer.
  if (raw != nullptr) d2i_X509_PUBKEY(&raw, &p, static_cast<long>(spki.getLength()));
  const PublicKeyPtr info(raw);
  if (info) {
    ASN1_OBJECT* algorithm = nullptr;
    char text[128];
    if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, info.get()) == 1 &&
        algorithm != nullptr && OBJ_obj2txt(text, sizeof text, algorithm, 0) > 0) {
      d.type = text;
    }
    if (EVP_PKEY* key = X509_PUBKEY_get0(info.get())) {
      if (const char* name = EVP_PKEY_get0_type_name(key)) d.type = name;
      d.bits = EVP_PKEY_get_bits(key);
    }
  }
  ERR_clear_error();
  return d;
}

std::string describeCertificate(const char* kind, const std::string& label,
                                const QRNBuffer& certificate, std::span<const uint8_t> attributes) {
  try {
    const QRNASNx509Certificate cert = QRNASNx509Certificate::decode(certificate);
    return describeLine(kind, label, nameText(cert.getSubjectDER()),
                        describeSpki(cert.getSubjectPublicKeyInfoDER()), attributes);
  } catch (const QRNException&) {
    ERR_clear_error();
    return describeLine(kind, label, "? (certificate not readable)", KeyDescription{}, attributes);
  }
}

std::string describeRequest(const std::string& label, const QRNBuffer& info,
                            std::span<const uint8_t> attributes) {
  try {
    const QRNCertificationRequestInfo request = QRNCertificationRequestInfo::decode(info);
    return describeLine("request", label, nameText(request.subject),
                        describeSpki(request.subjectPublicKeyInfo), attributes);
  } catch (const QRNException&) {
    ERR_clear_error();
    return describeLine("request", label, "? (request not readable)", KeyDescription{}, attributes);
  }
}

namespace {

std::string secretKeyTypeName(uint32_t keyType) {
  switch (keyType) {
    case CKK_AES:
      return "AES";
    case CKK_DES:
      return "DES";
    case CKK_DES2:
      return "DES2";
    case CKK_DES3:
      return "DES3";
    case CKK_GENERIC_SECRET:
      return "GENERIC_SECRET";
    case CKK_SHA_1_HMAC:
      return "SHA_1_HMAC";
    case CKK_SHA224_HMAC:
      return "SHA224_HMAC";
    case CKK_SHA256_HMAC:
      return "SHA256_HMAC";
    case CKK_SHA384_HMAC:
      return "SHA384_HMAC";
    case CKK_SHA512_HMAC:
      return "SHA512_HMAC";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(keyType));
      return text;
    }
  }
}

std::string textOf(const QRNBuffer& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.getValue()), bytes.getLength());
}

}  // namespace

std::string describeSecretKey(const std::string& label, uint32_t keyType, size_t valueLength,
                              std::span<const uint8_t> attributes) {
  return "secret label=" + quoted(label) + " keytype=" + secretKeyTypeName(keyType) +
         " bits=" + std::to_string(valueLength * 8) + describeAttributes(attributes);
}

std::string describeData(const std::string& label, const QRNBuffer& application,
                         const QRNBuffer& objectId, size_t valueLength, bool isPrivate) {
  std::string out = "data label=" + quoted(label) + " application=" + quoted(textOf(application));
  if (!objectId.isEmpty()) out += " oid=" + qrnHex(objectId.get());
  return out + " bytes=" + std::to_string(valueLength) + " private=" + (isPrivate ? "yes" : "no");
}

}  // namespace kdbtool
