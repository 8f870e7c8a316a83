// EdDSA (RFC 8032) signing and verification with Ed25519 and Ed448 keys:
// pure EdDSA, which signs the message itself in one pass of OpenSSL's
// one-shot EVP_DigestSign. The data of updates is gathered and signed or
// checked at final.
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <span>

#include "base/qrnbuffer.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "qrnkrycores.h"
#include "qrnkryopenssl.h"

namespace qrnkry {
namespace {

bool isEdwardsKey(EVP_PKEY* key) {
  return key != nullptr && (EVP_PKEY_is_a(key, "ED25519") == 1 || EVP_PKEY_is_a(key, "ED448") == 1);
}

// The signature is as long as two encoded points (64 or 114 bytes), which
// is what OpenSSL gives as the key's size.
size_t signatureLengthOf(EVP_PKEY* key) {
  const int size = EVP_PKEY_get_size(key);
  if (size <= 0) QRNKRY_FAIL(qrnerr::kUnsupportedKey, "Edwards key size unknown");
  return static_cast<size_t>(size);
}

// A reference of our own to an Edwards key.
EVP_PKEY* referenced(EVP_PKEY* key) {
  if (!isEdwardsKey(key) || EVP_PKEY_up_ref(key) != 1) {
    QRNKRY_FAIL(qrnerr::kUnsupportedKey, "key does not suit EdDSA");
  }
  return key;
}

// What signing and verifying share: the key, held by reference, and the
// gathered message.
class EdDsaInput {
 public:
  explicit EdDsaInput(EVP_PKEY* key) : key_(referenced(key)), length_(signatureLengthOf(key)) {
    message_.setSensitiveData();
  }

  void clear() { message_.clear(); }
  void add(std::span<const uint8_t> data) { message_.append(data.data(), data.size()); }
  size_t signatureLength() const { return length_; }

  // A context set up for one signing or verification of the message.
  qrnossl::MdCtxPtr context(bool sign) const {
    qrnossl::MdCtxPtr md(EVP_MD_CTX_new());
    const int ok = md == nullptr ? 0
                   : sign ? EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, qrnLibCtx(), nullptr,
                                                  key_.get(), nullptr)
                          : EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, qrnLibCtx(),
                                                    nullptr, key_.get(), nullptr);
    if (ok != 1) QRNKRY_FAIL(qrnerr::kFailed, "EdDSA init failed");
    return md;
  }
  const uint8_t* message() const { return nonNull(message_.getValue()); }
  size_t messageLength() const { return message_.getLength(); }

 private:
  qrnossl::PkeyPtr key_;
  size_t length_;
  QRNBuffer message_;
};

class EdDsaSign final : public StagedAlgorithm {
 public:
  explicit EdDsaSign(EVP_PKEY* key) : input_(key) {}

  std::optional<size_t> finalOutputLength() const override { return input_.signatureLength(); }

 private:
  void doInit() override { input_.clear(); }
  void doUpdate(std::span<const uint8_t> data, QRNBuffer&) override { input_.add(data); }
  void doFinal(QRNBuffer& out) override {
    const qrnossl::MdCtxPtr md = input_.context(true);
    const size_t before = out.getLength();
    size_t n = input_.signatureLength();
    if (EVP_DigestSign(md.get(), out.grow(n), &n, input_.message(), input_.messageLength()) != 1 ||
        n != input_.signatureLength()) {
      out.resize(before);
      QRNKRY_FAIL(qrnerr::kFailed, "EdDSA signing failed");
    }
    input_.clear();
  }

  EdDsaInput input_;
};

class EdDsaVerify final : public StagedVerification {
 public:
  explicit EdDsaVerify(EVP_PKEY* key) : input_(key) {}

  void setSignature(std::span<const uint8_t> signature) override {
    signature_.assign(signature.data(), signature.size());
  }

 private:
  void doInit() override { input_.clear(); }
  void doUpdate(std::span<const uint8_t> data, QRNBuffer&) override { input_.add(data); }
  void doFinal(QRNBuffer&) override {
    if (signature_.getLength() != input_.signatureLength()) {
      QRNKRY_FAIL(qrnerr::kSignatureLength, "signature length does not fit the key");
    }
    const qrnossl::MdCtxPtr md = input_.context(false);
    if (EVP_DigestVerify(md.get(), signature_.getValue(), signature_.getLength(), input_.message(),
                         input_.messageLength()) != 1) {
      QRNKRY_FAIL(qrnerr::kSignatureInvalid, "signature does not verify");
    }
  }

  EdDsaInput input_;
  QRNBuffer signature_;
};

}  // namespace

std::unique_ptr<QRNKRYAlgorithm> makeEdDSA(EVP_PKEY* key) {
  return std::make_unique<EdDsaSign>(key);
}

std::unique_ptr<QRNKRYVerifyAlgorithm> makeEdDSAVerification(EVP_PKEY* key) {
  return std::make_unique<EdDsaVerify>(key);
}

}  // namespace qrnkry
