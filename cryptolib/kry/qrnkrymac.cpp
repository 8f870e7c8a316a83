// MACs as signatures and verifications: HMAC over the SHA family and
// AES-CMAC, on OpenSSL's EVP_MAC (the methods fetched once, see
// qrnkryopenssl.h), truncated to the length asked for.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "base/qrnbuffer.h"
#include "base/qrnosslptr.h"
#include "qrnkrycores.h"
#include "qrnkryopenssl.h"

namespace qrnkry {
namespace {

// One MAC computation: its context, the cipher CMAC is given at every start
// (null: the context has its algorithm already), the key, and how many of
// the MAC's bytes are given out.
class EvpMac final : public StagedAlgorithm {
 public:
  EvpMac(qrnossl::MacCtxPtr ctx, const char* cipherName, std::span<const uint8_t> key,
         size_t fullLength, std::optional<size_t> length)
      : cipherName_(cipherName),
        fullLength_(fullLength),
        length_(length.value_or(fullLength)),
        key_(qrnSensitiveCopy(key)),
        ctx_(std::move(ctx)) {
    if (!ctx_) QRNKRY_FAIL(qrnerr::kFailed, "out of memory");
    if (length_ == 0 || length_ > fullLength_) {
      QRNKRY_FAIL(qrnerr::kBadParameter, "MAC length out of range");
    }
  }

  size_t length() const { return length_; }

  std::optional<size_t> updateOutputLength(size_t) const override { return 0; }
  std::optional<size_t> finalOutputLength() const override { return length_; }

 private:
  void doInit() override {
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipherName_), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_.get(), nonNull(key_.get()), key_.getLength(),
                     cipherName_ != nullptr ? params : nullptr) != 1) {
      QRNKRY_FAIL(qrnerr::kFailed, "MAC init failed");
    }
  }
  void doUpdate(std::span<const uint8_t> data, QRNBuffer&) override {
    if (data.empty()) return;
    if (EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) {
      QRNKRY_FAIL(qrnerr::kFailed, "MAC update failed");
    }
  }
  void doFinal(QRNBuffer& out) override {
    QRNBuffer mac(fullLength_);
    size_t n = 0;
    if (EVP_MAC_final(ctx_.get(), mac.getValue(), &n, fullLength_) != 1 || n != fullLength_) {
      QRNKRY_FAIL(qrnerr::kFailed, "MAC final failed");
    }
    out.append(mac.getValue(), length_);
  }

  const char* cipherName_;
  size_t fullLength_;
  size_t length_;
  QRNBuffer key_;
  qrnossl::MacCtxPtr ctx_;
};

// Computes the MAC and compares it with the signature in constant time.
class MacVerification final : public StagedVerification {
 public:
  explicit MacVerification(std::unique_ptr<EvpMac> mac) : mac_(std::move(mac)) {}
  void setSignature(std::span<const uint8_t> signature) override {
    signature_.assign(signature.data(), signature.size());
  }

 private:
  void doInit() override { mac_->init(); }
  void doUpdate(std::span<const uint8_t> data, QRNBuffer& out) override { mac_->update(data, out); }
  void doFinal(QRNBuffer&) override {
    if (signature_.getLength() != mac_->length()) {
      QRNKRY_FAIL(qrnerr::kSignatureLength, "MAC of another length");
    }
    QRNBuffer computed;
    mac_->final(computed);
    if (CRYPTO_memcmp(computed.getValue(), signature_.getValue(), computed.getLength()) != 0) {
      QRNKRY_FAIL(qrnerr::kSignatureInvalid, "MAC does not verify");
    }
  }

  std::unique_ptr<EvpMac> mac_;
  QRNBuffer signature_;
};

std::unique_ptr<EvpMac> hmac(QRNDigestKind kind, std::span<const uint8_t> key,
                             std::optional<size_t> length) {
  // hmacContext refuses MD2 and a digest the providers lack.
  return std::make_unique<EvpMac>(hmacContext(kind), nullptr, key, digestLength(kind), length);
}

std::unique_ptr<EvpMac> cmac(std::span<const uint8_t> key, std::optional<size_t> length) {
  // A CMAC context cannot be copied before its start, so each is new.
  return std::make_unique<EvpMac>(qrnossl::MacCtxPtr(EVP_MAC_CTX_new(cmacMethod())),
                                  aesCbcName(key.size()), key, 16, length);
}

}  // namespace

std::unique_ptr<QRNKRYAlgorithm> makeHMACSignature(QRNDigestKind kind, std::span<const uint8_t> key,
                                                   std::optional<size_t> length) {
  return hmac(kind, key, length);
}

std::unique_ptr<QRNKRYVerifyAlgorithm> makeHMACVerification(QRNDigestKind kind,
                                                            std::span<const uint8_t> key,
                                                            std::optional<size_t> length) {
  return std::make_unique<MacVerification>(hmac(kind, key, length));
}

std::unique_ptr<QRNKRYAlgorithm> makeAESCMAC(std::span<const uint8_t> key,
                                             std::optional<size_t> length) {
  return cmac(key, length);
}

std::unique_ptr<QRNKRYVerifyAlgorithm> makeAESCMACVerification(std::span<const uint8_t> key,
                                                               std::optional<size_t> length) {
  return std::make_unique<MacVerification>(cmac(key, length));
}

}  // namespace qrnkry
