// Block ciphers in CBC (with or without PKCS #7 padding) and ECB (DES,
// triple DES, AES), RC4, and AES in counter mode and GCM, streaming on one
// EVP_CIPHER_CTX each.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/qrnbuffer.h"
#include "base/qrnosslptr.h"
#include "qrnkrycores.h"
#include "qrnkryopenssl.h"

namespace qrnkry {
namespace {

// EVP_CipherUpdate counts in int; longer inputs go through in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;

class EvpCipher final : public StagedAlgorithm {
 public:
  // The IV must fit the cipher (RC4 and ECB take none).
  EvpCipher(const EVP_CIPHER* cipher, bool encrypt, QRNBuffer key, std::span<const uint8_t> iv,
            bool pad)
      : cipher_(cipher),
        encrypt_(encrypt),
        pad_(pad),
        key_(std::move(key)),
        iv_(iv.data(), iv.size()),
        ctx_(EVP_CIPHER_CTX_new()) {
    key_.setSensitiveData();
    if (!ctx_) QRNKRY_FAIL(qrnerr::kFailed, "out of memory");
    blockSize_ = static_cast<size_t>(std::max(1, EVP_CIPHER_get_block_size(cipher_)));
    const int ivLength = EVP_CIPHER_get_iv_length(cipher_);
    if (iv_.getLength() != static_cast<size_t>(std::max(ivLength, 0))) {
      QRNKRY_FAIL(qrnerr::kBadParameter, "IV length does not fit the cipher");
    }
  }

  // OpenSSL holds back what does not fill a block, and when decrypting with
  // padding also the last whole block, which may be padding.
  std::optional<size_t> updateOutputLength(size_t inputLength) const override {
    const size_t total = held_ + inputLength;
    if (encrypt_ || !pad_) return total / blockSize_ * blockSize_;
    return total == 0 ? 0 : (total - 1) / blockSize_ * blockSize_;
  }
  // Padding adds a block when encrypting; the held block less at least one
  // byte of padding when decrypting (only the padding says how much).
  std::optional<size_t> finalOutputLength() const override {
    if (!pad_) return 0;
    if (encrypt_) return blockSize_;
    return held_ == 0 ? 0 : held_ - 1;
  }
  // Only padded encryption takes input of any length.
  size_t inputMultiple() const override { return encrypt_ && pad_ ? 1 : blockSize_; }

 private:
  void doInit() override {
    const int enc = encrypt_ ? 1 : 0;
    const int keyLength = static_cast<int>(key_.getLength());
    if (EVP_CipherInit_ex2(ctx_.get(), cipher_, nullptr, nullptr, enc, nullptr) != 1) {
      QRNKRY_FAIL(qrnerr::kFailed, "cipher init failed");
    }
    // RC4 keys vary in length: the length is set before the key is given.
    if (EVP_CIPHER_CTX_get_key_length(ctx_.get()) != keyLength &&
        EVP_CIPHER_CTX_set_key_length(ctx_.get(), keyLength) != 1) {
      QRNKRY_FAIL(qrnerr::kKeySize, "key length does not fit the cipher");
    }
    // OpenSSL reads as many key bytes as the context says.
    if (EVP_CIPHER_CTX_get_key_length(ctx_.get()) != keyLength ||
        EVP_CipherInit_ex2(ctx_.get(), nullptr, key_.getValue(),
                           iv_.isEmpty() ? nullptr : iv_.getValue(), enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), pad_ ? 1 : 0) != 1) {
      QRNKRY_FAIL(qrnerr::kFailed, "cipher init failed");
    }
  }

  void doUpdate(std::span<const uint8_t> data, QRNBuffer& out) override {
    while (!data.empty()) {
      const size_t piece = std::min(data.size(), kMaxPiece);
      const size_t before = out.getLength();
      // A piece frees at most the bytes held back from earlier calls (less
      // than a block, or a whole block when decrypting with padding) plus
      // its own.
      int n = 0;
      if (EVP_CipherUpdate(ctx_.get(), out.grow(piece + blockSize_), &n, data.data(),
                           static_cast<int>(piece)) != 1) {
        out.resize(before);
        QRNKRY_FAIL(qrnerr::kFailed, "cipher update failed");
      }
      out.resize(before + static_cast<size_t>(n));
      held_ = held_ + piece - static_cast<size_t>(n);
      data = data.subspan(piece);
    }
  }

  void doFinal(QRNBuffer& out) override {
    const size_t before = out.getLength();
    int n = 0;
    if (EVP_CipherFinal_ex(ctx_.get(), out.grow(blockSize_), &n) != 1) {
      out.resize(before);
      if (!pad_) QRNKRY_FAIL(qrnerr::kDataLength, "data is not a whole number of blocks");
      if (encrypt_) QRNKRY_FAIL(qrnerr::kFailed, "cipher final failed");
      QRNKRY_FAIL(qrnerr::kDecryptFailed, "bad padding or truncated ciphertext");
    }
    out.resize(before + static_cast<size_t>(n));
    held_ = 0;
  }

  const EVP_CIPHER* cipher_;
  bool encrypt_;
  bool pad_;
  size_t blockSize_ = 1;
  // Input taken but not yet given out.
  size_t held_ = 0;
  QRNBuffer key_;
  QRNBuffer iv_;
  qrnossl::CipherCtxPtr ctx_;
};

constexpr size_t kAesBlock = 16;
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// Feeds data through EVP_CipherUpdate in pieces, appending what comes out.
void cipherUpdate(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> data, QRNBuffer& out,
                  size_t slack) {
  while (!data.empty()) {
    const size_t piece = std::min(data.size(), kMaxPiece);
    const size_t before = out.getLength();
    int n = 0;
    if (EVP_CipherUpdate(ctx, out.grow(piece + slack), &n, data.data(), static_cast<int>(piece)) !=
        1) {
      out.resize(before);
      QRNKRY_FAIL(qrnerr::kFailed, "cipher update failed");
    }
    out.resize(before + static_cast<size_t>(n));
    data = data.subspan(piece);
  }
}

// AES counter mode whose counter is the low counterBits of the block.
// OpenSSL counts in all 128 bits, so where the counter wraps the context
// starts again from the block with those bits cleared; the bits above never
// change.
class AesCtr final : public StagedAlgorithm {
 public:
  AesCtr(const EVP_CIPHER* cipher, QRNBuffer key, std::span<const uint8_t> counterBlock,
         unsigned counterBits)
      : cipher_(cipher), key_(std::move(key)), ctx_(EVP_CIPHER_CTX_new()) {
    key_.setSensitiveData();
    if (!ctx_) QRNKRY_FAIL(qrnerr::kFailed, "out of memory");
    if (counterBlock.size() != kAesBlock || counterBits < 1 || counterBits > 8 * kAesBlock) {
      QRNKRY_FAIL(qrnerr::kBadParameter, "counter block or counter size out of range");
    }
    std::memcpy(block_.data(), counterBlock.data(), kAesBlock);
    // The blocks before the counter wraps: (2^bits - 1 - counter) + 1,
    // counted up to what 64 bits hold.
    std::array<uint8_t, kAesBlock> left{};
    for (size_t i = 0; i < kAesBlock; ++i) {
      const size_t low = (kAesBlock - 1 - i) * 8;
      const size_t bits = counterBits > low ? std::min<size_t>(counterBits - low, 8) : 0;
      const auto mask = static_cast<uint8_t>((1u << bits) - 1);
      left[i] = static_cast<uint8_t>(~block_[i] & mask);
      wrapped_[i] = static_cast<uint8_t>(block_[i] & ~mask);
    }
    uint64_t blocksToWrap = 0;
    bool saturated = false;
    for (size_t i = 0; i < kAesBlock; ++i) {
      if (i < 8 && left[i] != 0) saturated = true;
      if (i >= 8) blocksToWrap = (blocksToWrap << 8) | left[i];
    }
    if (saturated || blocksToWrap >= (uint64_t{1} << 59)) {
      wrapAt_ = kNoLimit;
    } else {
      wrapAt_ = (blocksToWrap + 1) * kAesBlock;
    }
    limit_ = counterBits >= 59 ? kNoLimit : (uint64_t{1} << counterBits) * kAesBlock;
  }

  std::optional<size_t> updateOutputLength(size_t inputLength) const override {
    return inputLength;
  }
  std::optional<size_t> finalOutputLength() const override { return 0; }

 private:
  void doInit() override { start(key_.getValue(), block_.data()); }

  void doUpdate(std::span<const uint8_t> data, QRNBuffer& out) override {
    // Refused before any of it is used: every counter value serves once.
    if (data.size() > limit_ - done_) {
      QRNKRY_FAIL(qrnerr::kDataLength, "data beyond the counter's range");
    }
    while (!data.empty()) {
      size_t piece = data.size();
      if (wrapAt_ - done_ < piece) piece = static_cast<size_t>(wrapAt_ - done_);
      cipherUpdate(ctx_.get(), data.first(piece), out, 0);
      done_ += piece;
      data = data.subspan(piece);
      if (done_ == wrapAt_) {
        // At a block boundary: nothing of the key stream is lost.
        start(nullptr, wrapped_.data());
        wrapAt_ = kNoLimit;
      }
    }
  }

  void doFinal(QRNBuffer&) override {}

  void start(const uint8_t* key, const uint8_t* block) {
    if (EVP_CipherInit_ex2(ctx_.get(), key != nullptr ? cipher_ : nullptr, key, block, 1,
                           nullptr) != 1) {
      QRNKRY_FAIL(qrnerr::kFailed, "cipher init failed");
    }
  }

  const EVP_CIPHER* cipher_;
  QRNBuffer key_;
  std::array<uint8_t, kAesBlock> block_{};
  std::array<uint8_t, kAesBlock> wrapped_{};
  uint64_t done_ = 0;
  uint64_t wrapAt_ = kNoLimit;
  uint64_t limit_ = kNoLimit;
  qrnossl::CipherCtxPtr ctx_;
};

// AES-GCM. Decryption keeps the ciphertext until final, where the tag is
// its end: no plaintext leaves before the tag has verified.
class AesGcm final : public StagedAlgorithm {
 public:
  AesGcm(const EVP_CIPHER* cipher, bool encrypt, QRNBuffer key, const QRNGCMParameters& parameters)
      : cipher_(cipher),
        encrypt_(encrypt),
        key_(std::move(key)),
        iv_(parameters.iv),
        aad_(parameters.aad),
        tagLength_(parameters.tagLength),
        ctx_(EVP_CIPHER_CTX_new()) {
    key_.setSensitiveData();
    if (!ctx_) QRNKRY_FAIL(qrnerr::kFailed, "out of memory");
    if (iv_.isEmpty() || iv_.getLength() > kMaxGcmIvLength) {
      QRNKRY_FAIL(qrnerr::kBadParameter, "GCM IV length out of range");
    }
    if (tagLength_ < 4 || tagLength_ > kAesBlock) {
      QRNKRY_FAIL(qrnerr::kBadParameter, "GCM tag length out of range");
    }
  }

  std::optional<size_t> updateOutputLength(size_t inputLength) const override {
    return encrypt_ ? inputLength : 0;
  }
  std::optional<size_t> finalOutputLength() const override {
    if (encrypt_) return tagLength_;
    return held_.getLength() > tagLength_ ? held_.getLength() - tagLength_ : 0;
  }

 private:
  void doInit() override {
    const int enc = encrypt_ ? 1 : 0;
    size_t ivLength = iv_.getLength();
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivLength),
        OSSL_PARAM_construct_end()};
    if (EVP_CipherInit_ex2(ctx_.get(), cipher_, nullptr, nullptr, enc, params) != 1 ||
        EVP_CipherInit_ex2(ctx_.get(), nullptr, key_.getValue(), iv_.getValue(), enc, nullptr) !=
            1) {
      QRNKRY_FAIL(qrnerr::kFailed, "cipher init failed");
    }
    std::span<const uint8_t> aad = aad_.get();
    while (!aad.empty()) {
      const size_t piece = std::min(aad.size(), kMaxPiece);
      int n = 0;
      if (EVP_CipherUpdate(ctx_.get(), nullptr, &n, aad.data(), static_cast<int>(piece)) != 1) {
        QRNKRY_FAIL(qrnerr::kFailed, "GCM additional data refused");
      }
      aad = aad.subspan(piece);
    }
  }

  void doUpdate(std::span<const uint8_t> data, QRNBuffer& out) override {
    if (encrypt_) {
      cipherUpdate(ctx_.get(), data, out, 0);
    } else {
      held_.append(data.data(), data.size());
    }
  }

  void doFinal(QRNBuffer& out) override {
    uint8_t none[kAesBlock];
    int n = 0;
    if (encrypt_) {
      const size_t before = out.getLength();
      if (EVP_CipherFinal_ex(ctx_.get(), none, &n) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagLength_),
                              out.grow(tagLength_)) != 1) {
        out.resize(before);
        QRNKRY_FAIL(qrnerr::kFailed, "GCM final failed");
      }
      return;
    }
    if (held_.getLength() < tagLength_) {
      QRNKRY_FAIL(qrnerr::kDataLength, "GCM ciphertext shorter than its tag");
    }
    const size_t body = held_.getLength() - tagLength_;
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagLength_),
                            held_.getValue() + body) != 1) {
      QRNKRY_FAIL(qrnerr::kFailed, "GCM tag refused");
    }
    QRNBuffer plain;
    plain.setSensitiveData();
    plain.reserve(body);
    cipherUpdate(ctx_.get(), held_.get().first(body), plain, 0);
    if (EVP_CipherFinal_ex(ctx_.get(), none, &n) != 1) {
      QRNKRY_FAIL(qrnerr::kDecryptFailed, "GCM tag does not verify");
    }
    out.append(plain);
  }

  const EVP_CIPHER* cipher_;
  bool encrypt_;
  QRNBuffer key_;
  QRNBuffer iv_;
  QRNBuffer aad_;
  size_t tagLength_;
  QRNBuffer held_;
  qrnossl::CipherCtxPtr ctx_;
};

// AES key wrap: the ciphers work on the whole input in one update, so it is
// gathered (in a wiped buffer: it is a key when wrapping) until final.
class AesKeyWrap final : public StagedAlgorithm {
 public:
  AesKeyWrap(const EVP_CIPHER* cipher, bool wrap, bool pad, QRNBuffer key)
      : cipher_(cipher), wrap_(wrap), pad_(pad), key_(std::move(key)), ctx_(EVP_CIPHER_CTX_new()) {
    key_.setSensitiveData();
    input_.setSensitiveData();
    if (!ctx_) QRNKRY_FAIL(qrnerr::kFailed, "out of memory");
  }

  std::optional<size_t> updateOutputLength(size_t) const override { return 0; }

 private:
  static constexpr size_t kSemiblock = 8;

  void doInit() override {
    if (EVP_CipherInit_ex2(ctx_.get(), cipher_, key_.getValue(), nullptr, wrap_ ? 1 : 0, nullptr) !=
        1) {
      QRNKRY_FAIL(qrnerr::kFailed, "key wrap init failed");
    }
  }

  void doUpdate(std::span<const uint8_t> data, QRNBuffer& out) override {
    (void)out;
    input_.append(data.data(), data.size());
  }

  void doFinal(QRNBuffer& out) override {
    const size_t n = input_.getLength();
    const bool whole = n % kSemiblock == 0;
    const bool fits =
        wrap_ ? (pad_ ? n >= 1 : n >= 2 * kSemiblock && whole) : n >= 2 * kSemiblock && whole;
    if (!fits || n > kMaxPiece) QRNKRY_FAIL(qrnerr::kDataLength, "wrong length for key wrap");
    const size_t before = out.getLength();
    int written = 0;
    // Wrapping adds at most a semiblock and the padding to the next one.
    if (EVP_CipherUpdate(ctx_.get(), out.grow(n + 2 * kSemiblock), &written, input_.getValue(),
                         static_cast<int>(n)) != 1 ||
        written < 0) {
      out.resize(before);
      if (wrap_) QRNKRY_FAIL(qrnerr::kFailed, "key wrap failed");
      QRNKRY_FAIL(qrnerr::kDecryptFailed, "wrapped key does not unwrap");
    }
    out.resize(before + static_cast<size_t>(written));
    input_.clear();
  }

  const EVP_CIPHER* cipher_;
  bool wrap_;
  bool pad_;
  QRNBuffer key_;
  QRNBuffer input_;
  qrnossl::CipherCtxPtr ctx_;
};

// Two-key triple DES is K1 K2 K1.
QRNBuffer cipherKey(QRNBlockCipherKind kind, std::span<const uint8_t> key) {
  QRNBuffer keyBytes = qrnSensitiveCopy(key);
  if (kind == QRNBlockCipherKind::TripleDES && key.size() == 16) keyBytes.append(key.data(), 8);
  return keyBytes;
}

}  // namespace

std::unique_ptr<QRNKRYAlgorithm> makeBlockCipher(QRNBlockCipherKind kind, bool encrypt,
                                                 std::span<const uint8_t> key,
                                                 std::span<const uint8_t> iv, bool pad) {
  QRNBuffer keyBytes = cipherKey(kind, key);
  const EVP_CIPHER* cipher = cbcCipherMethod(kind, keyBytes.getLength());
  return std::make_unique<EvpCipher>(cipher, encrypt, std::move(keyBytes), iv, pad);
}

std::unique_ptr<QRNKRYAlgorithm> makeECBCipher(QRNBlockCipherKind kind, bool encrypt,
                                               std::span<const uint8_t> key) {
  QRNBuffer keyBytes = cipherKey(kind, key);
  const EVP_CIPHER* cipher = ecbCipherMethod(kind, keyBytes.getLength());
  return std::make_unique<EvpCipher>(cipher, encrypt, std::move(keyBytes),
                                     std::span<const uint8_t>{}, false);
}

std::unique_ptr<QRNKRYAlgorithm> makeAESCTR(std::span<const uint8_t> key,
                                            std::span<const uint8_t> counterBlock,
                                            unsigned counterBits) {
  const EVP_CIPHER* cipher = aesCtrMethod(key.size());
  return std::make_unique<AesCtr>(cipher, qrnSensitiveCopy(key), counterBlock, counterBits);
}

std::unique_ptr<QRNKRYAlgorithm> makeAESGCM(bool encrypt, const QRNGCMParameters& parameters,
                                            std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = aesGcmMethod(key.size());
  return std::make_unique<AesGcm>(cipher, encrypt, qrnSensitiveCopy(key), parameters);
}

std::unique_ptr<QRNKRYAlgorithm> makeAESKeyWrap(bool wrap, bool pad, std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = aesWrapMethod(key.size(), pad);
  return std::make_unique<AesKeyWrap>(cipher, wrap, pad, qrnSensitiveCopy(key));
}

std::unique_ptr<QRNKRYAlgorithm> makeRC4(std::span<const uint8_t> key) {
  if (key.empty() || key.size() > kMaxRc4KeyLength) {
    QRNKRY_FAIL(qrnerr::kKeySize, "RC4 keys are 1 to 256 bytes");
  }
  // The direction does not matter to a stream cipher.
  return std::make_unique<EvpCipher>(rc4Method(), true, qrnSensitiveCopy(key),
                                     std::span<const uint8_t>{}, false);
}

}  // namespace qrnkry
