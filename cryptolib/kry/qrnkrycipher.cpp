// CBC block ciphers (DES, triple DES, AES; with or without PKCS #7 padding)
// and RC4, streaming on one EVP_CIPHER_CTX each.
#include <openssl/evp.h>

#include <algorithm>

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
  // The IV is checked against the cipher at init (RC4 takes none).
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
  }

 private:
  void doInit() override {
    const int ivLength = EVP_CIPHER_get_iv_length(cipher_);
    if (iv_.getLength() != static_cast<size_t>(std::max(ivLength, 0))) {
      QRNKRY_FAIL(qrnerr::kBadParameter, "IV length does not fit the cipher");
    }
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
  }

  const EVP_CIPHER* cipher_;
  bool encrypt_;
  bool pad_;
  size_t blockSize_ = 1;
  QRNBuffer key_;
  QRNBuffer iv_;
  qrnossl::CipherCtxPtr ctx_;
};

}  // namespace

std::unique_ptr<QRNKRYAlgorithm> makeBlockCipher(QRNBlockCipherKind kind, bool encrypt,
                                                 std::span<const uint8_t> key,
                                                 std::span<const uint8_t> iv, bool pad) {
  QRNBuffer keyBytes = qrnSensitiveCopy(key);
  // Two-key triple DES is K1 K2 K1.
  if (kind == QRNBlockCipherKind::TripleDES && key.size() == 16) keyBytes.append(key.data(), 8);
  const EVP_CIPHER* cipher = cbcCipherMethod(kind, keyBytes.getLength());
  return std::make_unique<EvpCipher>(cipher, encrypt, std::move(keyBytes), iv, pad);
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
