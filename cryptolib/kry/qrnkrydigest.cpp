// Digests and HMACs: OpenSSL for MD5 and the SHA family, nettle for MD2
// (OpenSSL 3 offers no MD2).
#include <nettle/hmac.h>
#include <nettle/md2.h>
#include <nettle/nettle-meta.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include "base/qrnbuffer.h"
#include "base/qrnosslptr.h"
#include "qrnkrycores.h"
#include "qrnkryopenssl.h"

namespace qrnkry {

template <class Interface>
void Staged<Interface>::init() {
  if (stage_ == Stage::Broken) QRNKRY_FAIL(qrnerr::kFailed, "algorithm unusable after a failure");
  stage_ = Stage::Broken;
  doInit();
  stage_ = Stage::Running;
}

template <class Interface>
void Staged<Interface>::update(std::span<const uint8_t> data, QRNBuffer& out) {
  if (stage_ != Stage::Running) QRNKRY_FAIL(qrnerr::kFailed, "algorithm not running");
  stage_ = Stage::Broken;
  doUpdate(data, out);
  stage_ = Stage::Running;
}

template <class Interface>
void Staged<Interface>::final(QRNBuffer& out) {
  if (stage_ != Stage::Running) QRNKRY_FAIL(qrnerr::kFailed, "algorithm not running");
  stage_ = Stage::Broken;
  doFinal(out);
  stage_ = Stage::Done;
}

template class Staged<QRNKRYAlgorithm>;
template class Staged<QRNKRYVerifyAlgorithm>;

namespace {

class EvpDigest final : public StagedAlgorithm {
 public:
  explicit EvpDigest(QRNDigestKind kind) : md_(digestMethod(kind)), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) QRNKRY_FAIL(qrnerr::kFailed, "out of memory");
  }

 private:
  void doInit() override {
    if (EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) != 1) {
      QRNKRY_FAIL(qrnerr::kFailed, "digest init failed");
    }
  }
  void doUpdate(std::span<const uint8_t> data, QRNBuffer&) override {
    if (data.empty()) return;
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      QRNKRY_FAIL(qrnerr::kFailed, "digest update failed");
    }
  }
  void doFinal(QRNBuffer& out) override {
    const size_t before = out.getLength();
    const int size = EVP_MD_get_size(md_);
    unsigned int n = 0;
    if (size <= 0 || EVP_DigestFinal_ex(ctx_.get(), out.grow(static_cast<size_t>(size)), &n) != 1) {
      out.resize(before);
      QRNKRY_FAIL(qrnerr::kFailed, "digest final failed");
    }
    out.resize(before + n);
  }

  const EVP_MD* md_;
  qrnossl::MdCtxPtr ctx_;
};

class Md2Digest final : public StagedAlgorithm {
 public:
  ~Md2Digest() override { qrnWipe(&ctx_, sizeof ctx_); }

 private:
  void doInit() override { md2_init(&ctx_); }
  void doUpdate(std::span<const uint8_t> data, QRNBuffer&) override {
    md2_update(&ctx_, data.size(), nonNull(data));
  }
  void doFinal(QRNBuffer& out) override {
    md2_digest(&ctx_, MD2_DIGEST_SIZE, out.grow(MD2_DIGEST_SIZE));
  }

  md2_ctx ctx_{};
};

class EvpHmac final : public StagedAlgorithm {
 public:
  // hmacContext refuses a digest the providers lack, here rather than at init.
  EvpHmac(QRNDigestKind kind, std::span<const uint8_t> key)
      : length_(digestLength(kind)), key_(qrnSensitiveCopy(key)), ctx_(hmacContext(kind)) {}

 private:
  void doInit() override {
    if (EVP_MAC_init(ctx_.get(), nonNull(key_.get()), key_.getLength(), nullptr) != 1) {
      QRNKRY_FAIL(qrnerr::kFailed, "HMAC init failed");
    }
  }
  void doUpdate(std::span<const uint8_t> data, QRNBuffer&) override {
    if (data.empty()) return;
    if (EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) {
      QRNKRY_FAIL(qrnerr::kFailed, "HMAC update failed");
    }
  }
  void doFinal(QRNBuffer& out) override {
    const size_t before = out.getLength();
    size_t n = 0;
    if (EVP_MAC_final(ctx_.get(), out.grow(length_), &n, length_) != 1) {
      out.resize(before);
      QRNKRY_FAIL(qrnerr::kFailed, "HMAC final failed");
    }
    out.resize(before + n);
  }

  size_t length_;
  QRNBuffer key_;
  qrnossl::MacCtxPtr ctx_;
};

// RFC 2104 over MD2, whose block (the HMAC pad length) is 16 bytes.
class Md2Hmac final : public StagedAlgorithm {
 public:
  explicit Md2Hmac(std::span<const uint8_t> key) : key_(qrnSensitiveCopy(key)) {}
  ~Md2Hmac() override { qrnWipe(&ctx_, sizeof ctx_); }

 private:
  void doInit() override {
    HMAC_SET_KEY(&ctx_, &nettle_md2, key_.getLength(), nonNull(key_.get()));
  }
  void doUpdate(std::span<const uint8_t> data, QRNBuffer&) override {
    hmac_update(&ctx_.state, &nettle_md2, data.size(), nonNull(data));
  }
  void doFinal(QRNBuffer& out) override {
    HMAC_DIGEST(&ctx_, &nettle_md2, MD2_DIGEST_SIZE, out.grow(MD2_DIGEST_SIZE));
  }

  struct State {
    md2_ctx outer;
    md2_ctx inner;
    md2_ctx state;
  };
  QRNBuffer key_;
  State ctx_{};
};

}  // namespace

std::unique_ptr<QRNKRYAlgorithm> makeDigest(QRNDigestKind kind) {
  if (kind == QRNDigestKind::MD2) return std::make_unique<Md2Digest>();
  return std::make_unique<EvpDigest>(kind);
}

std::unique_ptr<QRNKRYAlgorithm> makeHMAC(QRNDigestKind kind, std::span<const uint8_t> key) {
  if (kind == QRNDigestKind::MD2) return std::make_unique<Md2Hmac>(key);
  return std::make_unique<EvpHmac>(kind, key);
}

}  // namespace qrnkry
