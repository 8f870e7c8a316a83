#include "inputs.h"

#include <openssl/core_names.h>

#include <iterator>

namespace p11bench {
namespace {

// DigestInfo prefix of SHA-1 (PKCS #1).
const unsigned char kSha1DigestInfoPrefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

}  // namespace

Inputs::Inputs() {
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ossl(EVP_Digest(message.data(), message.size(), h, &n, sha1.get(), nullptr), "EVP_Digest");
  digestInfo.assign(std::begin(kSha1DigestInfoPrefix), std::end(kSha1DigestInfoPrefix));
  digestInfo.insert(digestInfo.end(), h, h + n);
  ossl(EVP_Digest(message.data(), message.size(), h, &n, sha256.get(), nullptr), "EVP_Digest");
  messageSha256.assign(h, h + n);
}

Bytes Inputs::expectedCiphertext() const {
  CipherCtx ctx{checked(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new")};
  Bytes out(bulk.size() + 16);
  int n1 = 0, n2 = 0;
  ossl(EVP_EncryptInit_ex2(ctx.get(), aes128cbc.get(), aesKey.data(), aesIv.data(), nullptr),
       "EVP_EncryptInit_ex2");
  ossl(EVP_EncryptUpdate(ctx.get(), out.data(), &n1, bulk.data(), static_cast<int>(bulk.size())),
       "EVP_EncryptUpdate");
  ossl(EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2), "EVP_EncryptFinal_ex");
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

Bytes Inputs::expectedDigest() const {
  Bytes out(32);
  unsigned int n = 0;
  ossl(EVP_Digest(bulk.data(), bulk.size(), out.data(), &n, sha256.get(), nullptr), "EVP_Digest");
  return out;
}

Bytes Inputs::expectedGcm() const {
  CipherCtx ctx{checked(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new")};
  Bytes out(bulk.size() + 16);
  int n1 = 0, n2 = 0;
  ossl(EVP_EncryptInit_ex2(ctx.get(), aes256gcm.get(), aes256Key.data(), gcmIv.data(), nullptr),
       "EVP_EncryptInit_ex2");
  ossl(EVP_EncryptUpdate(ctx.get(), out.data(), &n1, bulk.data(), static_cast<int>(bulk.size())),
       "EVP_EncryptUpdate");
  ossl(EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2), "EVP_EncryptFinal_ex");
  const size_t n = static_cast<size_t>(n1 + n2);
  ossl(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n),
       "EVP_CTRL_AEAD_GET_TAG");
  out.resize(n + 16);
  return out;
}

Bytes Inputs::expectedHmac() const {
  MacCtx ctx{checked(EVP_MAC_CTX_new(hmac.get()), "EVP_MAC_CTX_new")};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  ossl(EVP_MAC_init(ctx.get(), hmacKey.data(), hmacKey.size(), params), "EVP_MAC_init");
  ossl(EVP_MAC_update(ctx.get(), macInput.data(), macInput.size()), "EVP_MAC_update");
  Bytes out(32);
  size_t n = 0;
  ossl(EVP_MAC_final(ctx.get(), out.data(), &n, out.size()), "EVP_MAC_final");
  out.resize(n);
  return out;
}

}  // namespace p11bench
