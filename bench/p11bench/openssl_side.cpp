#include "openssl_side.h"

#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

namespace p11bench {

Op OpensslSide::digestSign(bool rsa) {
  EVP_PKEY* key = rsa ? rsaKey() : ecKey();
  const EVP_MD* md = rsa ? in_.sha1.get() : in_.sha256.get();
  auto ctx = std::make_shared<MdCtx>(checked(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  auto sig = std::make_shared<Bytes>(512);
  const Inputs& in = in_;
  return [ctx, sig, key, md, &in] {
    ossl(EVP_DigestSignInit(ctx->get(), nullptr, md, nullptr, key), "EVP_DigestSignInit");
    size_t n = sig->size();
    ossl(EVP_DigestSign(ctx->get(), sig->data(), &n, in.message.data(), in.message.size()),
         "EVP_DigestSign");
  };
}

Op OpensslSide::pkeySign(bool rsa) {
  auto ctx = std::make_shared<PKeyCtx>(checked(
      EVP_PKEY_CTX_new_from_pkey(nullptr, rsa ? rsaKey() : ecKey(), nullptr), "EVP_PKEY_CTX_new"));
  auto sig = std::make_shared<Bytes>(512);
  const Bytes& data = rsa ? in_.digestInfo : in_.messageSha256;
  return [ctx, sig, rsa, &data] {
    ossl(EVP_PKEY_sign_init(ctx->get()), "EVP_PKEY_sign_init");
    if (rsa) ossl(EVP_PKEY_CTX_set_rsa_padding(ctx->get(), RSA_PKCS1_PADDING), "set_rsa_padding");
    size_t n = sig->size();
    ossl(EVP_PKEY_sign(ctx->get(), sig->data(), &n, data.data(), data.size()), "EVP_PKEY_sign");
  };
}

Op OpensslSide::rsaKeygen() {
  return [] {
    PKey k{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))};
    if (!k) osslFail("EVP_PKEY_Q_keygen RSA");
  };
}

Op OpensslSide::aesEncrypt(size_t partBytes) {
  auto ctx = std::make_shared<CipherCtx>(checked(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
  auto out = std::make_shared<Bytes>(in_.bulk.size() + 16);
  const Inputs& in = in_;
  return [ctx, out, partBytes, &in] {
    ossl(EVP_EncryptInit_ex2(ctx->get(), in.aes128cbc.get(), in.aesKey.data(), in.aesIv.data(),
                             nullptr),
         "EVP_EncryptInit_ex2");
    size_t off = 0;
    for (size_t p = 0; p < in.bulk.size(); p += partBytes) {
      int n = 0;
      ossl(EVP_EncryptUpdate(ctx->get(), out->data() + off, &n, in.bulk.data() + p,
                             static_cast<int>(std::min(partBytes, in.bulk.size() - p))),
           "EVP_EncryptUpdate");
      off += static_cast<size_t>(n);
    }
    int n = 0;
    ossl(EVP_EncryptFinal_ex(ctx->get(), out->data() + off, &n), "EVP_EncryptFinal_ex");
  };
}

Op OpensslSide::gcmEncrypt() {
  auto ctx = std::make_shared<CipherCtx>(checked(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
  auto out = std::make_shared<Bytes>(in_.bulk.size() + 16);
  const Inputs& in = in_;
  // One IV for every run: the key and its ciphertexts are thrown away.
  return [ctx, out, &in] {
    ossl(EVP_EncryptInit_ex2(ctx->get(), in.aes256gcm.get(), in.aes256Key.data(), in.gcmIv.data(),
                             nullptr),
         "EVP_EncryptInit_ex2");
    int n = 0, nFinal = 0;
    ossl(EVP_EncryptUpdate(ctx->get(), out->data(), &n, in.bulk.data(),
                           static_cast<int>(in.bulk.size())),
         "EVP_EncryptUpdate");
    ossl(EVP_EncryptFinal_ex(ctx->get(), out->data() + n, &nFinal), "EVP_EncryptFinal_ex");
    ossl(EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, 16, out->data() + n + nFinal),
         "EVP_CTRL_AEAD_GET_TAG");
  };
}

Op OpensslSide::hmacSha256() {
  auto ctx = std::make_shared<MacCtx>(checked(EVP_MAC_CTX_new(in_.hmac.get()), "EVP_MAC_CTX_new"));
  const Inputs& in = in_;
  return [ctx, &in] {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    ossl(EVP_MAC_init(ctx->get(), in.hmacKey.data(), in.hmacKey.size(), params), "EVP_MAC_init");
    ossl(EVP_MAC_update(ctx->get(), in.macInput.data(), in.macInput.size()), "EVP_MAC_update");
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t n = 0;
    ossl(EVP_MAC_final(ctx->get(), mac, &n, sizeof mac), "EVP_MAC_final");
  };
}

Op OpensslSide::sha256() {
  const Inputs& in = in_;
  return [&in] {
    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ossl(EVP_Digest(in.bulk.data(), in.bulk.size(), h, &n, in.sha256.get(), nullptr), "EVP_Digest");
  };
}

EVP_PKEY* OpensslSide::rsaKey() {
  if (!rsa_) rsa_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!rsa_) osslFail("EVP_PKEY_Q_keygen RSA");
  return rsa_.get();
}

EVP_PKEY* OpensslSide::ecKey() {
  if (!ec_) ec_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!ec_) osslFail("EVP_PKEY_Q_keygen EC");
  return ec_.get();
}

Op OpensslSide::random(size_t length) {
  auto out = std::make_shared<Bytes>(length);
  return [out] { ossl(RAND_bytes(out->data(), static_cast<int>(out->size())), "RAND_bytes"); };
}

}  // namespace p11bench
