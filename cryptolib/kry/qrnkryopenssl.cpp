#include "qrnkryopenssl.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <array>

#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"

namespace qrnkry {

void failAt(const char* file, int line, int code, const char* message) {
  ERR_clear_error();
  throw QRNKRYException(file, line, code, message);
}

const uint8_t* nonNull(const uint8_t* data) {
  static const uint8_t kNothing = 0;
  return data != nullptr ? data : &kNothing;
}

namespace {

constexpr size_t kDigests = 7;

size_t digestIndex(QRNDigestKind kind) { return static_cast<size_t>(kind); }

struct DigestInfo {
  const char* name;
  size_t length;
};

constexpr std::array<DigestInfo, kDigests> kDigestInfo = {{
    {nullptr, 16},  // MD2: nettle
    {"MD5", 16},
    {"SHA1", 20},
    {"SHA2-224", 28},
    {"SHA2-256", 32},
    {"SHA2-384", 48},
    {"SHA2-512", 64},
}};

enum CipherSlot {
  kDesCbc,
  kDes3Cbc,
  kAes128Cbc,
  kAes192Cbc,
  kAes256Cbc,
  kRc4,
  kDesEcb,
  kDes3Ecb,
  kAes128Ecb,
  kAes192Ecb,
  kAes256Ecb,
  kAes128Ctr,
  kAes192Ctr,
  kAes256Ctr,
  kAes128Gcm,
  kAes192Gcm,
  kAes256Gcm,
  kAes128Wrap,
  kAes192Wrap,
  kAes256Wrap,
  kAes128WrapPad,
  kAes192WrapPad,
  kAes256WrapPad,
  kCiphers
};
constexpr std::array<const char*, kCiphers> kCipherNames = {
    "DES-CBC",          "DES-EDE3-CBC",    "AES-128-CBC",
    "AES-192-CBC",      "AES-256-CBC",     "RC4",
    "DES-ECB",          "DES-EDE3-ECB",    "AES-128-ECB",
    "AES-192-ECB",      "AES-256-ECB",     "AES-128-CTR",
    "AES-192-CTR",      "AES-256-CTR",     "AES-128-GCM",
    "AES-192-GCM",      "AES-256-GCM",     "AES-128-WRAP",
    "AES-192-WRAP",     "AES-256-WRAP",    "AES-128-WRAP-PAD",
    "AES-192-WRAP-PAD", "AES-256-WRAP-PAD"};

// Built once, after the library context (so destroyed before it).
struct Methods {
  std::array<qrnossl::MdPtr, kDigests> digests;
  std::array<qrnossl::CipherPtr, kCiphers> ciphers;
  qrnossl::MacPtr hmac;
  qrnossl::MacPtr cmac;
  // HMAC contexts with their digest set and no key, copied by hmacContext
  // and never changed after this constructor (copies only read them).
  std::array<qrnossl::MacCtxPtr, kDigests> hmacs;

  Methods() {
    OSSL_LIB_CTX* ctx = qrnLibCtx();
    for (size_t i = 0; i < kDigests; ++i) {
      if (kDigestInfo[i].name != nullptr)
        digests[i].reset(EVP_MD_fetch(ctx, kDigestInfo[i].name, nullptr));
    }
    for (size_t i = 0; i < kCiphers; ++i)
      ciphers[i].reset(EVP_CIPHER_fetch(ctx, kCipherNames[i], nullptr));
    hmac.reset(EVP_MAC_fetch(ctx, "HMAC", nullptr));
    cmac.reset(EVP_MAC_fetch(ctx, "CMAC", nullptr));
    for (size_t i = 0; hmac && i < kDigests; ++i) {
      if (!digests[i]) continue;
      qrnossl::MacCtxPtr mac(EVP_MAC_CTX_new(hmac.get()));
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                           const_cast<char*>(kDigestInfo[i].name), 0),
          OSSL_PARAM_construct_end()};
      if (mac && EVP_MAC_CTX_set_params(mac.get(), params) == 1) hmacs[i] = std::move(mac);
    }
    // A missing provider shows up where its method is asked for.
    ERR_clear_error();
  }
};

const Methods& methods() {
  static const Methods m;
  return m;
}

}  // namespace

void prepareMethods() { methods(); }

namespace {

const EVP_CIPHER* cipher(CipherSlot slot) {
  const EVP_CIPHER* c = methods().ciphers[slot].get();
  if (c == nullptr) QRNKRY_FAIL(qrnerr::kUnsupportedKey, "cipher not offered by the providers");
  return c;
}

}  // namespace

const EVP_MD* digestMethod(QRNDigestKind kind) {
  const size_t i = digestIndex(kind);
  if (i >= kDigests || kDigestInfo[i].name == nullptr) {
    QRNKRY_FAIL(qrnerr::kUnsupportedKey, "digest not available from OpenSSL");
  }
  const EVP_MD* md = methods().digests[i].get();
  if (md == nullptr) QRNKRY_FAIL(qrnerr::kUnsupportedKey, "digest not offered by the providers");
  return md;
}

const char* digestName(QRNDigestKind kind) {
  const size_t i = digestIndex(kind);
  return i < kDigests ? kDigestInfo[i].name : nullptr;
}

size_t digestLength(QRNDigestKind kind) {
  const size_t i = digestIndex(kind);
  if (i >= kDigests) QRNKRY_FAIL(qrnerr::kUnsupportedKey, "unknown digest");
  return kDigestInfo[i].length;
}

const EVP_CIPHER* cbcCipherMethod(QRNBlockCipherKind kind, size_t keyLength) {
  switch (kind) {
    case QRNBlockCipherKind::DES:
      if (keyLength == 8) return cipher(kDesCbc);
      break;
    case QRNBlockCipherKind::TripleDES:
      if (keyLength == 24) return cipher(kDes3Cbc);
      break;
    case QRNBlockCipherKind::AES:
      if (keyLength == 16) return cipher(kAes128Cbc);
      if (keyLength == 24) return cipher(kAes192Cbc);
      if (keyLength == 32) return cipher(kAes256Cbc);
      break;
    default:
      QRNKRY_FAIL(qrnerr::kUnsupportedKey, "unknown block cipher");
  }
  QRNKRY_FAIL(qrnerr::kKeySize, "key length does not fit the cipher");
}

const EVP_CIPHER* rc4Method() { return cipher(kRc4); }

namespace {

// The slot of an AES key length among three consecutive slots.
const EVP_CIPHER* aesOfLength(CipherSlot aes128, size_t keyLength) {
  if (keyLength == 16) return cipher(aes128);
  if (keyLength == 24) return cipher(static_cast<CipherSlot>(aes128 + 1));
  if (keyLength == 32) return cipher(static_cast<CipherSlot>(aes128 + 2));
  QRNKRY_FAIL(qrnerr::kKeySize, "key length does not fit the cipher");
}

}  // namespace

const EVP_CIPHER* ecbCipherMethod(QRNBlockCipherKind kind, size_t keyLength) {
  switch (kind) {
    case QRNBlockCipherKind::DES:
      if (keyLength == 8) return cipher(kDesEcb);
      break;
    case QRNBlockCipherKind::TripleDES:
      if (keyLength == 24) return cipher(kDes3Ecb);
      break;
    case QRNBlockCipherKind::AES:
      return aesOfLength(kAes128Ecb, keyLength);
    default:
      QRNKRY_FAIL(qrnerr::kUnsupportedKey, "unknown block cipher");
  }
  QRNKRY_FAIL(qrnerr::kKeySize, "key length does not fit the cipher");
}

const EVP_CIPHER* aesCtrMethod(size_t keyLength) { return aesOfLength(kAes128Ctr, keyLength); }

const EVP_CIPHER* aesGcmMethod(size_t keyLength) { return aesOfLength(kAes128Gcm, keyLength); }

const EVP_CIPHER* aesWrapMethod(size_t keyLength, bool pad) {
  return aesOfLength(pad ? kAes128WrapPad : kAes128Wrap, keyLength);
}

const char* aesCbcName(size_t keyLength) {
  if (keyLength == 16) return kCipherNames[kAes128Cbc];
  if (keyLength == 24) return kCipherNames[kAes192Cbc];
  if (keyLength == 32) return kCipherNames[kAes256Cbc];
  QRNKRY_FAIL(qrnerr::kKeySize, "key length does not fit the cipher");
}

EVP_MAC* cmacMethod() {
  EVP_MAC* mac = methods().cmac.get();
  if (mac == nullptr) QRNKRY_FAIL(qrnerr::kUnsupportedKey, "CMAC not offered by the providers");
  return mac;
}

qrnossl::MacCtxPtr hmacContext(QRNDigestKind kind) {
  digestMethod(kind);
  const EVP_MAC_CTX* made = methods().hmacs[digestIndex(kind)].get();
  if (made == nullptr) QRNKRY_FAIL(qrnerr::kUnsupportedKey, "HMAC not offered by the providers");
  qrnossl::MacCtxPtr ctx(EVP_MAC_CTX_dup(made));
  if (!ctx) QRNKRY_FAIL(qrnerr::kFailed, "out of memory");
  return ctx;
}

}  // namespace qrnkry
