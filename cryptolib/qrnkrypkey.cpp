// Public-key algorithms: RSA PKCS #1 v1.5 and raw RSA encryption, PKCS #1
// v1.5 decryption, and hash-and-sign with RSA, DSA and ECDSA.
//
// Each algorithm builds its EVP_PKEY_CTX once (in the library context) and
// signs a digest it computes itself with a prefetched method: the provider
// then fetches nothing per operation. RSA signatures get their DigestInfo
// here, so MD2 (which OpenSSL lacks) goes the same way as MD5 and SHA-1.
//
// EC private keys arrive as legacy EC_KEYs on a shared curve group (see
// qrnkeyconversion.cpp) and are signed with ECDSA_do_sign directly: handing
// such a key to an EVP_PKEY_CTX would copy it into the provider first,
// which costs twice the signature.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <array>
#include <vector>

#include "qrnbuffer.h"
#include "qrnkrycores.h"
#include "qrnkryopenssl.h"
#include "qrnlibctx.h"
#include "qrnosslptr.h"

namespace qrnkry {
namespace {

using qrnossl::PkeyCtxPtr;

// PKCS #1 v1.5 padding takes at least 11 bytes of the modulus.
constexpr size_t kPkcs1Overhead = 11;

PkeyCtxPtr contextFor(EVP_PKEY* key, const char* family) {
  if (key == nullptr || EVP_PKEY_is_a(key, family) != 1) {
    QRNKRY_FAIL(qrnerr::kUnsupportedKey, "key does not suit the algorithm");
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), key, nullptr));
  if (!ctx) QRNKRY_FAIL(qrnerr::kFailed, "key context unavailable");
  return ctx;
}

size_t keySize(EVP_PKEY* key) {
  const int size = EVP_PKEY_get_size(key);
  if (size <= 0) QRNKRY_FAIL(qrnerr::kUnsupportedKey, "key size unknown");
  return static_cast<size_t>(size);
}

// --- RSA as a cipher: the data is gathered by update and used at final ----

class RsaCipher final : public StagedAlgorithm {
 public:
  enum class Op {
    Encrypt,         // public key, block type 2
    PrivateEncrypt,  // private key, block type 1 (raw PKCS #1 signature)
    RawEncrypt,      // public operation, no padding
    Decrypt,         // private key, block type 2
  };

  RsaCipher(EVP_PKEY* key, Op op) : op_(op), ctx_(contextFor(key, "RSA")), modulus_(keySize(key)) {
    // Plaintext passes through here (and is what a private-key "encryption"
    // signs); ciphertext costs nothing to wipe as well.
    data_.setSensitiveData();
  }

 private:
  void doInit() override {
    data_.clear();
    int ok = 0;
    switch (op_) {
      case Op::Encrypt:
      case Op::RawEncrypt:
        ok = EVP_PKEY_encrypt_init(ctx_.get());
        break;
      case Op::PrivateEncrypt:
        ok = EVP_PKEY_sign_init(ctx_.get());
        break;
      case Op::Decrypt:
        ok = EVP_PKEY_decrypt_init(ctx_.get());
        break;
    }
    const int padding = op_ == Op::RawEncrypt ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
    if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx_.get(), padding) != 1) {
      QRNKRY_FAIL(qrnerr::kFailed, "RSA init failed");
    }
  }

  void doUpdate(std::span<const uint8_t> data, QRNBuffer&) override {
    data_.append(data.data(), data.size());
  }

  void doFinal(QRNBuffer& out) override {
    switch (op_) {
      case Op::Encrypt:
      case Op::PrivateEncrypt:
        if (data_.getLength() + kPkcs1Overhead > modulus_) {
          QRNKRY_FAIL(qrnerr::kDataLength, "data too long for the RSA key");
        }
        break;
      case Op::RawEncrypt:
        if (data_.getLength() > modulus_)
          QRNKRY_FAIL(qrnerr::kDataLength, "data longer than the modulus");
        // Shorter input is the number it denotes: zeros in front.
        if (data_.getLength() < modulus_) {
          QRNBuffer padded(modulus_ - data_.getLength());
          padded.setSensitiveData();
          padded.append(data_);
          data_ = std::move(padded);
        }
        break;
      case Op::Decrypt:
        if (data_.getLength() != modulus_) {
          QRNKRY_FAIL(qrnerr::kDataLength, "ciphertext is not the modulus length");
        }
        break;
    }
    // Empty data may have no buffer; OpenSSL copies from the pointer all the same.
    const uint8_t* in = nonNull(data_.getValue());
    const size_t before = out.getLength();
    size_t n = modulus_;
    uint8_t* to = out.grow(modulus_);
    int ok = 0;
    switch (op_) {
      case Op::Encrypt:
      case Op::RawEncrypt:
        ok = EVP_PKEY_encrypt(ctx_.get(), to, &n, in, data_.getLength());
        break;
      case Op::PrivateEncrypt:
        ok = EVP_PKEY_sign(ctx_.get(), to, &n, in, data_.getLength());
        break;
      case Op::Decrypt:
        ok = EVP_PKEY_decrypt(ctx_.get(), to, &n, in, data_.getLength());
        break;
    }
    data_.clear();
    if (ok != 1 || n > modulus_) {
      out.resize(before);
      if (op_ == Op::Decrypt) QRNKRY_FAIL(qrnerr::kDecryptFailed, "RSA decryption failed");
      if (op_ == Op::RawEncrypt) QRNKRY_FAIL(qrnerr::kDataLength, "data not below the modulus");
      QRNKRY_FAIL(qrnerr::kFailed, "RSA operation failed");
    }
    out.resize(before + n);
  }

  Op op_;
  PkeyCtxPtr ctx_;
  size_t modulus_;
  QRNBuffer data_;
};

// --- Hash-and-sign ----------------------------------------------------------

// DER of DigestInfo up to the digest's bytes (RFC 8017, 9.2 note 1).
constexpr std::array<uint8_t, 18> kMd2Info = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                              0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
constexpr std::array<uint8_t, 18> kMd5Info = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                              0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::array<uint8_t, 15> kSha1Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
// SHA-2: the identifiers 2.16.840.1.101.3.4.2.{4,1,2,3}.
constexpr std::array<uint8_t, 19> kSha224Info = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                 0x04, 0x05, 0x00, 0x04, 0x1c};
constexpr std::array<uint8_t, 19> kSha256Info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::array<uint8_t, 19> kSha384Info = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::array<uint8_t, 19> kSha512Info = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                 0x03, 0x05, 0x00, 0x04, 0x40};

enum class Family { RSA, DSA, EC };

struct SignatureInfo {
  Family family;
  QRNDigestKind digest;
  std::span<const uint8_t> digestInfo;  // RSA only
};

SignatureInfo signatureInfo(QRNSignatureKind kind) {
  switch (kind) {
    case QRNSignatureKind::MD2WithRSA:
      return {Family::RSA, QRNDigestKind::MD2, kMd2Info};
    case QRNSignatureKind::MD5WithRSA:
      return {Family::RSA, QRNDigestKind::MD5, kMd5Info};
    case QRNSignatureKind::SHA1WithRSA:
      return {Family::RSA, QRNDigestKind::SHA1, kSha1Info};
    case QRNSignatureKind::SHA224WithRSA:
      return {Family::RSA, QRNDigestKind::SHA224, kSha224Info};
    case QRNSignatureKind::SHA256WithRSA:
      return {Family::RSA, QRNDigestKind::SHA256, kSha256Info};
    case QRNSignatureKind::SHA384WithRSA:
      return {Family::RSA, QRNDigestKind::SHA384, kSha384Info};
    case QRNSignatureKind::SHA512WithRSA:
      return {Family::RSA, QRNDigestKind::SHA512, kSha512Info};
    case QRNSignatureKind::DSAWithSHA1:
      return {Family::DSA, QRNDigestKind::SHA1, {}};
    case QRNSignatureKind::ECDSAWithSHA1:
      return {Family::EC, QRNDigestKind::SHA1, {}};
    case QRNSignatureKind::ECDSAWithSHA224:
      return {Family::EC, QRNDigestKind::SHA224, {}};
    case QRNSignatureKind::ECDSAWithSHA256:
      return {Family::EC, QRNDigestKind::SHA256, {}};
    case QRNSignatureKind::ECDSAWithSHA384:
      return {Family::EC, QRNDigestKind::SHA384, {}};
    case QRNSignatureKind::ECDSAWithSHA512:
      return {Family::EC, QRNDigestKind::SHA512, {}};
  }
  QRNKRY_FAIL(qrnerr::kUnsupportedKey, "unknown signature kind");
}

const char* familyName(Family family) {
  switch (family) {
    case Family::RSA:
      return "RSA";
    case Family::DSA:
      return "DSA";
    case Family::EC:
      return "EC";
  }
  return "";
}

// Length of each of r and s: the byte length of the group order.
size_t halfLength(EVP_PKEY* key, Family family) {
  if (family == Family::EC) {
    // For EC keys the size in bits is the order's.
    const int bits = EVP_PKEY_get_bits(key);
    if (bits <= 0) QRNKRY_FAIL(qrnerr::kUnsupportedKey, "EC key without a group");
    return static_cast<size_t>(bits + 7) / 8;
  }
  BIGNUM* q = nullptr;
  const int got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_Q, &q);
  const qrnossl::BnPtr owned(q);
  if (got != 1 || !owned) QRNKRY_FAIL(qrnerr::kUnsupportedKey, "DSA key without q");
  return static_cast<size_t>(BN_num_bytes(owned.get()));
}

// r || s of a DSA or ECDSA signature, each half bytes long.
template <class Sig, void (*Get)(const Sig*, const BIGNUM**, const BIGNUM**)>
void appendRS(const Sig* sig, size_t half, QRNBuffer& out) {
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  Get(sig, &r, &s);
  const size_t before = out.getLength();
  uint8_t* to = out.grow(2 * half);
  if (BN_bn2binpad(r, to, static_cast<int>(half)) < 0 ||
      BN_bn2binpad(s, to + half, static_cast<int>(half)) < 0) {
    out.resize(before);
    QRNKRY_FAIL(qrnerr::kFailed, "signature values longer than the group order");
  }
}

// r || s from the DER SEQUENCE { r INTEGER, s INTEGER } of DSA and ECDSA.
template <class Sig, Sig* (*Decode)(Sig**, const unsigned char**, long),
          void (*Get)(const Sig*, const BIGNUM**, const BIGNUM**), void (*Free)(Sig*)>
void appendRS(const uint8_t* der, size_t length, size_t half, QRNBuffer& out) {
  const unsigned char* p = der;
  const QRNOsslPtr<Sig, Free> sig(Decode(nullptr, &p, static_cast<long>(length)));
  if (!sig) QRNKRY_FAIL(qrnerr::kFailed, "signature not decodable");
  appendRS<Sig, Get>(sig.get(), half, out);
}

// The key's own EC_KEY when it is a legacy (non-provider) EC key.
EC_KEY* legacyEcKey(EVP_PKEY* key, Family family) {
  if (family != Family::EC || key == nullptr || EVP_PKEY_get0_provider(key) != nullptr ||
      EVP_PKEY_is_a(key, "EC") != 1) {
    return nullptr;
  }
  EC_KEY* ec = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(key));
  if (ec == nullptr || EC_KEY_get0_private_key(ec) == nullptr || EC_KEY_up_ref(ec) != 1) {
    return nullptr;
  }
  return ec;
}

class HashSign final : public StagedAlgorithm {
 public:
  HashSign(QRNSignatureKind kind, EVP_PKEY* key)
      : info_(signatureInfo(kind)),
        digest_(makeDigest(info_.digest)),
        ecKey_(legacyEcKey(key, info_.family)),
        ctx_(ecKey_ ? nullptr : contextFor(key, familyName(info_.family))),
        signatureMax_(keySize(key)),
        half_(info_.family == Family::RSA ? 0 : halfLength(key, info_.family)) {
    if (info_.family == Family::RSA &&
        info_.digestInfo.size() + digestLength(info_.digest) + kPkcs1Overhead > signatureMax_) {
      QRNKRY_FAIL(qrnerr::kKeySize, "RSA key too short for the digest");
    }
  }

 private:
  void doInit() override {
    digest_->init();
    if (ecKey_) return;
    if (EVP_PKEY_sign_init(ctx_.get()) != 1 ||
        (info_.family == Family::RSA &&
         EVP_PKEY_CTX_set_rsa_padding(ctx_.get(), RSA_PKCS1_PADDING) != 1)) {
      QRNKRY_FAIL(qrnerr::kFailed, "signature init failed");
    }
  }

  void doUpdate(std::span<const uint8_t> data, QRNBuffer& out) override {
    digest_->update(data, out);
  }

  void doFinal(QRNBuffer& out) override {
    // What is signed: the digest, for RSA inside its DigestInfo.
    std::array<uint8_t, 128> tbsSpace{};
    QRNBuffer digest;
    digest_->final(digest);
    size_t tbsLength = 0;
    for (const uint8_t b : info_.digestInfo) tbsSpace[tbsLength++] = b;
    for (const uint8_t b : digest.get()) tbsSpace[tbsLength++] = b;

    if (info_.family == Family::RSA) {
      const size_t before = out.getLength();
      size_t n = signatureMax_;
      if (EVP_PKEY_sign(ctx_.get(), out.grow(signatureMax_), &n, tbsSpace.data(), tbsLength) != 1 ||
          n > signatureMax_) {
        out.resize(before);
        QRNKRY_FAIL(qrnerr::kFailed, "RSA signing failed");
      }
      out.resize(before + n);
      return;
    }
    if (ecKey_) {
      const QRNOsslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(
          ECDSA_do_sign(tbsSpace.data(), static_cast<int>(tbsLength), ecKey_.get()));
      if (!sig) QRNKRY_FAIL(qrnerr::kFailed, "ECDSA signing failed");
      appendRS<ECDSA_SIG, ECDSA_SIG_get0>(sig.get(), half_, out);
      return;
    }
    // DER signatures of DSA and ECDSA stay well below this for every group
    // OpenSSL offers; signatureMax_ says exactly how much is needed.
    std::vector<uint8_t> der(signatureMax_);
    size_t n = der.size();
    if (EVP_PKEY_sign(ctx_.get(), der.data(), &n, tbsSpace.data(), tbsLength) != 1 ||
        n > der.size()) {
      QRNKRY_FAIL(qrnerr::kFailed, "signing failed");
    }
    if (info_.family == Family::EC) {
      appendRS<ECDSA_SIG, d2i_ECDSA_SIG, ECDSA_SIG_get0, ECDSA_SIG_free>(der.data(), n, half_, out);
    } else {
      appendRS<DSA_SIG, d2i_DSA_SIG, DSA_SIG_get0, DSA_SIG_free>(der.data(), n, half_, out);
    }
  }

  SignatureInfo info_;
  std::unique_ptr<QRNKRYAlgorithm> digest_;
  QRNOsslPtr<EC_KEY, EC_KEY_free> ecKey_;
  PkeyCtxPtr ctx_;
  size_t signatureMax_;
  size_t half_;
};

}  // namespace

std::unique_ptr<QRNKRYAlgorithm> makeRSAEncryption(EVP_PKEY* key, bool hasPrivate) {
  return std::make_unique<RsaCipher>(
      key, hasPrivate ? RsaCipher::Op::PrivateEncrypt : RsaCipher::Op::Encrypt);
}

std::unique_ptr<QRNKRYAlgorithm> makeRSARawEncryption(EVP_PKEY* key) {
  return std::make_unique<RsaCipher>(key, RsaCipher::Op::RawEncrypt);
}

std::unique_ptr<QRNKRYAlgorithm> makeRSADecryption(EVP_PKEY* key) {
  return std::make_unique<RsaCipher>(key, RsaCipher::Op::Decrypt);
}

std::unique_ptr<QRNKRYAlgorithm> makeSignature(QRNSignatureKind kind, EVP_PKEY* key) {
  return std::make_unique<HashSign>(kind, key);
}

}  // namespace qrnkry
