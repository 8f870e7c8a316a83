// Key agreement: the ECDH shared secret of a private key and another
// party's point, the X9.63 key derivation applied to it, and the PKCS #3
// Diffie-Hellman shared secret.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <array>

#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "kry/qrnkryutility.h"
#include "qrnkryopenssl.h"

namespace QRNKRYUtility {

namespace {

// The other party's key: the point on the private key's curve, checked to
// lie on it (a point off the curve would leak bits of the private key).
qrnossl::PkeyPtr peerKeyOn(EVP_PKEY* own, const QRNBuffer& point) {
  std::array<char, 80> group{};
  size_t groupLength = 0;
  if (EVP_PKEY_get_utf8_string_param(own, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(),
                                     &groupLength) != 1) {
    QRNKRY_FAIL(qrnerr::kUnsupportedKey, "key without a named curve");
  }
  // Only the uncompressed form, the one the mechanism information names.
  if (point.getLength() == 0 || point.getValue()[0] != 0x04) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "not an uncompressed point");
  }
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(point.getValue()), point.getLength()),
      OSSL_PARAM_construct_end()};
  const qrnossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(qrnLibCtx(), "EC", nullptr));
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) !=
          1) {
    EVP_PKEY_free(made);
    QRNKRY_FAIL(qrnerr::kBadParameter, "not a point of the key's curve");
  }
  qrnossl::PkeyPtr peer(made);
  const qrnossl::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), peer.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "point not on the key's curve");
  }
  return peer;
}

}  // namespace

QRNBuffer deriveECDH(const QRNKRYKey& privateKey, const QRNBuffer& point, bool cofactor) {
  EVP_PKEY* own = privateKey.getPKey();
  if (own == nullptr || privateKey.getAlgorithm() != QRNKRYKey::kAlgorithmEC ||
      privateKey.getType() != QRNKRYKey::kTypePrivate) {
    QRNKRY_FAIL(qrnerr::kUnsupportedKey, "not an EC private key");
  }
  const qrnossl::PkeyPtr peer = peerKeyOn(own, point);
  const qrnossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), own, nullptr));
  size_t length = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      (cofactor && EVP_PKEY_CTX_set_ecdh_cofactor_mode(ctx.get(), 1) != 1) ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length == 0) {
    QRNKRY_FAIL(qrnerr::kFailed, "ECDH");
  }
  QRNBuffer secret;
  secret.setSensitiveData();
  uint8_t* out = secret.grow(length);
  if (EVP_PKEY_derive(ctx.get(), out, &length) != 1) QRNKRY_FAIL(qrnerr::kFailed, "ECDH");
  secret.resize(length);
  return secret;
}

QRNBuffer deriveDH(const QRNKRYKey& privateKey, const QRNBuffer& peerValue) {
  EVP_PKEY* own = privateKey.getPKey();
  if (own == nullptr || privateKey.getAlgorithm() != QRNKRYKey::kAlgorithmDH ||
      privateKey.getType() != QRNKRYKey::kTypePrivate) {
    QRNKRY_FAIL(qrnerr::kUnsupportedKey, "not a DH private key");
  }
  BIGNUM* rawP = nullptr;
  BIGNUM* rawG = nullptr;
  EVP_PKEY_get_bn_param(own, OSSL_PKEY_PARAM_FFC_P, &rawP);
  EVP_PKEY_get_bn_param(own, OSSL_PKEY_PARAM_FFC_G, &rawG);
  const qrnossl::SecretBnPtr p(rawP);
  const qrnossl::SecretBnPtr g(rawG);
  // Far above any DH prime, leading zero bytes included.
  constexpr size_t kLongestValue = 2048;
  if (peerValue.getLength() > kLongestValue) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "DH public value too long");
  }
  const qrnossl::SecretBnPtr y(BN_bin2bn(qrnkry::nonNull(peerValue.get()),
                                         static_cast<int>(peerValue.getLength()), nullptr));
  const qrnossl::SecretBnPtr pMinus1(p ? BN_dup(p.get()) : nullptr);
  if (!p || !g || !y || !pMinus1 || BN_sub_word(pMinus1.get(), 1) != 1) {
    QRNKRY_FAIL(qrnerr::kFailed, "DH");
  }
  // 1 and p - 1 would give a secret of two possible values; OpenSSL checks
  // this too, with a less telling failure.
  if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), pMinus1.get()) >= 0) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "DH public value out of range");
  }
  // The other party's key on the same domain.
  const QRNOsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get()) != 1) {
    QRNKRY_FAIL(qrnerr::kFailed, "DH");
  }
  const QRNOsslPtr<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
  const qrnossl::PkeyCtxPtr fromData(EVP_PKEY_CTX_new_from_name(qrnLibCtx(), "DH", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !fromData || EVP_PKEY_fromdata_init(fromData.get()) != 1 ||
      EVP_PKEY_fromdata(fromData.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    EVP_PKEY_free(made);
    QRNKRY_FAIL(qrnerr::kBadParameter, "not a DH public value of the key's domain");
  }
  const qrnossl::PkeyPtr peer(made);
  const qrnossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), own, nullptr));
  size_t length = 0;
  // Padded: the secret has the prime's length, leading zero bytes kept.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length == 0) {
    QRNKRY_FAIL(qrnerr::kFailed, "DH");
  }
  QRNBuffer secret;
  secret.setSensitiveData();
  uint8_t* out = secret.grow(length);
  if (EVP_PKEY_derive(ctx.get(), out, &length) != 1) QRNKRY_FAIL(qrnerr::kFailed, "DH");
  secret.resize(length);
  return secret;
}

QRNBuffer x963Kdf(QRNDigestKind digest, const QRNBuffer& secret, const QRNBuffer& sharedInfo,
                  size_t length) {
  const char* name = qrnkry::digestName(digest);
  if (name == nullptr || length == 0) QRNKRY_FAIL(qrnerr::kBadParameter, "X9.63 KDF");
  const qrnossl::KdfPtr kdf(EVP_KDF_fetch(qrnLibCtx(), "X963KDF", nullptr));
  const qrnossl::KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(name), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.getValue()),
                                        secret.getLength()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(sharedInfo.getValue()), sharedInfo.getLength()),
      OSSL_PARAM_construct_end()};
  QRNBuffer out;
  out.setSensitiveData();
  uint8_t* bytes = out.grow(length);
  // The context keeps a copy of the secret, which OpenSSL wipes when it
  // frees the context.
  if (!ctx || EVP_KDF_derive(ctx.get(), bytes, length, params) != 1) {
    QRNKRY_FAIL(qrnerr::kFailed, "X9.63 KDF");
  }
  return out;
}

}  // namespace QRNKRYUtility
