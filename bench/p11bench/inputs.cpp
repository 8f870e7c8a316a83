#include "inputs.h"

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

}  // namespace p11bench
