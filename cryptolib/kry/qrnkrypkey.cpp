// Public-key algorithms: RSA PKCS #1 v1.5, OAEP and raw RSA encryption and
// decryption, and signing: hash-and-sign with RSA, DSA and ECDSA, ECDSA of a
// caller's digest, RSASSA-PSS. Verification is in qrnkryverify.cpp; what
// both share is defined here (qrnkrypkeyparts.h).
//
// Each algorithm builds its EVP_PKEY_CTX once (in the library context) and
// signs a digest it computes itself with a prefetched method: the provider
// then fetches nothing per operation. RSA signatures get their DigestInfo
// here, so MD2 (which OpenSSL lacks) goes the same way as MD5 and SHA-1.
//
// EC private keys arrive as legacy EC_KEYs (see qrnkeyconversion.cpp), or
// as a scalar for which a key of the curve's pool is borrowed
// (qrnkryeccurves.h), and are signed with ECDSA_do_sign directly: handing
// such a key to an EVP_PKEY_CTX would copy it into the provider first,
// which costs twice the signature.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "base/qrnbuffer.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "qrnkrycores.h"
#include "qrnkryeccurves.h"
#include "qrnkryopenssl.h"
#include "qrnkrypkeyparts.h"

namespace qrnkry {

using qrnossl::PkeyCtxPtr;

void requireFamily(EVP_PKEY* key, const char* family) {
  if (key == nullptr || EVP_PKEY_is_a(key, family) != 1) {
    QRNKRY_FAIL(qrnerr::kUnsupportedKey, "key does not suit the algorithm");
  }
}

PkeyCtxPtr contextFor(EVP_PKEY* key, const char* family) {
  requireFamily(key, family);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), key, nullptr));
  if (!ctx) QRNKRY_FAIL(qrnerr::kFailed, "key context unavailable");
  return ctx;
}

size_t keySize(EVP_PKEY* key) {
  const int size = EVP_PKEY_get_size(key);
  if (size <= 0) QRNKRY_FAIL(qrnerr::kUnsupportedKey, "key size unknown");
  return static_cast<size_t>(size);
}

namespace {

// The digests RSA padding schemes (PSS, OAEP) take: SHA-1 and SHA-2.
const EVP_MD* paddingDigest(QRNDigestKind kind) {
  if (kind == QRNDigestKind::MD2 || kind == QRNDigestKind::MD5) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "digest not usable for RSA padding");
  }
  return digestMethod(kind);
}

// OAEP's digests and label, and how much data a key takes with them.
struct OaepSettings {
  const EVP_MD* digest;
  const EVP_MD* mgfDigest;
  QRNBuffer label;
  size_t maxData;
};

OaepSettings oaepSettings(const QRNOAEPParameters& parameters, size_t modulus) {
  OaepSettings s{paddingDigest(parameters.digest), paddingDigest(parameters.mgfDigest),
                 parameters.label, 0};
  // RFC 8017, 7.1.1: k - 2 hLen - 2 bytes of message.
  const size_t overhead = 2 * digestLength(parameters.digest) + 2;
  if (modulus < overhead) QRNKRY_FAIL(qrnerr::kKeySize, "RSA key too short for the OAEP digest");
  s.maxData = modulus - overhead;
  if (s.label.getLength() > static_cast<size_t>(INT_MAX)) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "OAEP label too long");
  }
  return s;
}

void freeOpensslMemory(void* p) { OPENSSL_free(p); }
using OpensslMemoryPtr = QRNOsslPtr<void, freeOpensslMemory>;

// Sets OAEP padding on a context just initialised for encryption or
// decryption. OpenSSL takes over a label in its own memory.
void applyOaep(EVP_PKEY_CTX* ctx, const OaepSettings& s) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, s.digest) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, s.mgfDigest) != 1) {
    QRNKRY_FAIL(qrnerr::kFailed, "OAEP init failed");
  }
  if (s.label.isEmpty()) return;
  OpensslMemoryPtr label(OPENSSL_memdup(s.label.getValue(), s.label.getLength()));
  if (!label || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label.get(),
                                                 static_cast<int>(s.label.getLength())) != 1) {
    QRNKRY_FAIL(qrnerr::kFailed, "OAEP label not accepted");
  }
  label.release();
}

// --- RSA as a cipher: the data is gathered by update and used at final ----

class RsaCipher final : public StagedAlgorithm {
 public:
  enum class Op {
    Encrypt,         // public key, block type 2
    PrivateEncrypt,  // private key, block type 1 (raw PKCS #1 signature)
    RawEncrypt,      // public operation, no padding
    RawPrivate,      // private operation, no padding
    Decrypt,         // private key, block type 2
    OaepEncrypt,
    OaepDecrypt,
    Recover,     // public key, block type 1 opened: what a PKCS #1 signature signed
    RawRecover,  // public operation on a signature, no padding
  };

  RsaCipher(EVP_PKEY* key, Op op, const QRNOAEPParameters* oaep = nullptr)
      : op_(op), ctx_(contextFor(key, "RSA")), modulus_(keySize(key)) {
    if (oaep != nullptr) oaep_ = oaepSettings(*oaep, modulus_);
    // Plaintext passes through here (and is what a private-key "encryption"
    // signs); ciphertext costs nothing to wipe as well.
    data_.setSensitiveData();
  }

  // Everything waits for final, whose output is one operation's.
  std::optional<size_t> updateOutputLength(size_t) const override { return 0; }

 private:
  bool recovers() const { return op_ == Op::Recover || op_ == Op::RawRecover; }
  bool decrypts() const {
    return op_ == Op::Decrypt || op_ == Op::RawPrivate || op_ == Op::OaepDecrypt;
  }

  void doInit() override {
    data_.clear();
    int ok = 0;
    switch (op_) {
      case Op::Encrypt:
      case Op::RawEncrypt:
      case Op::OaepEncrypt:
        ok = EVP_PKEY_encrypt_init(ctx_.get());
        break;
      case Op::PrivateEncrypt:
        ok = EVP_PKEY_sign_init(ctx_.get());
        break;
      case Op::Decrypt:
      case Op::RawPrivate:
      case Op::OaepDecrypt:
        ok = EVP_PKEY_decrypt_init(ctx_.get());
        break;
      case Op::Recover:
      case Op::RawRecover:
        ok = EVP_PKEY_verify_recover_init(ctx_.get());
        break;
    }
    if (ok != 1) QRNKRY_FAIL(qrnerr::kFailed, "RSA init failed");
    if (oaep_) {
      applyOaep(ctx_.get(), *oaep_);
      return;
    }
    const bool raw = op_ == Op::RawEncrypt || op_ == Op::RawPrivate || op_ == Op::RawRecover;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx_.get(), raw ? RSA_NO_PADDING : RSA_PKCS1_PADDING) != 1) {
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
      case Op::OaepEncrypt:
        if (data_.getLength() > oaep_->maxData) {
          QRNKRY_FAIL(qrnerr::kDataLength, "data too long for the RSA key");
        }
        break;
      case Op::RawEncrypt:
      case Op::RawPrivate:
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
      case Op::OaepDecrypt:
        if (data_.getLength() != modulus_) {
          QRNKRY_FAIL(qrnerr::kDataLength, "ciphertext is not the modulus length");
        }
        break;
      case Op::Recover:
      case Op::RawRecover:
        if (data_.getLength() != modulus_) {
          QRNKRY_FAIL(qrnerr::kSignatureLength, "signature is not the modulus length");
        }
        break;
    }
    // Empty data may have no buffer; OpenSSL copies from the pointer all the same.
    const uint8_t* in = nonNull(data_.getValue());
    const size_t before = out.getLength();
    size_t n = modulus_;
    uint8_t* to = out.grow(modulus_);
    int ok = 0;
    if (op_ == Op::PrivateEncrypt) {
      ok = EVP_PKEY_sign(ctx_.get(), to, &n, in, data_.getLength());
    } else if (recovers()) {
      ok = EVP_PKEY_verify_recover(ctx_.get(), to, &n, in, data_.getLength());
    } else if (decrypts()) {
      ok = EVP_PKEY_decrypt(ctx_.get(), to, &n, in, data_.getLength());
    } else {
      ok = EVP_PKEY_encrypt(ctx_.get(), to, &n, in, data_.getLength());
    }
    data_.clear();
    if (ok != 1 || n > modulus_) {
      out.resize(before);
      if (op_ == Op::Decrypt || op_ == Op::OaepDecrypt) {
        QRNKRY_FAIL(qrnerr::kDecryptFailed, "RSA decryption failed");
      }
      if (recovers()) QRNKRY_FAIL(qrnerr::kSignatureInvalid, "signature does not open");
      if (op_ == Op::RawEncrypt || op_ == Op::RawPrivate) {
        QRNKRY_FAIL(qrnerr::kDataLength, "data not below the modulus");
      }
      QRNKRY_FAIL(qrnerr::kFailed, "RSA operation failed");
    }
    if ((op_ == Op::RawPrivate || op_ == Op::RawRecover) && n < modulus_) {
      // The result is a number of the modulus' length: leading zeros count.
      std::memmove(to + (modulus_ - n), to, n);
      std::memset(to, 0, modulus_ - n);
      n = modulus_;
    }
    out.resize(before + n);
  }

  Op op_;
  PkeyCtxPtr ctx_;
  size_t modulus_;
  std::optional<OaepSettings> oaep_;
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

}  // namespace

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

EcKeyPtr legacyEcKey(EVP_PKEY* key, Family family, bool needsPrivate) {
  if (family != Family::EC || key == nullptr || EVP_PKEY_get0_provider(key) != nullptr ||
      EVP_PKEY_is_a(key, "EC") != 1) {
    return nullptr;
  }
  EC_KEY* ec = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(key));
  if (ec == nullptr || (needsPrivate && EC_KEY_get0_private_key(ec) == nullptr) ||
      EC_KEY_up_ref(ec) != 1) {
    return nullptr;
  }
  return EcKeyPtr(ec);
}

SignedInput::SignedInput(QRNDigestKind digest, std::span<const uint8_t> prefix)
    : digest_(makeDigest(digest)), prefix_(prefix) {
  bytes_.setSensitiveData();
}

SignedInput::SignedInput(size_t minLength, size_t maxLength)
    : minLength_(minLength), maxLength_(maxLength) {
  bytes_.setSensitiveData();
}

void SignedInput::init() {
  bytes_.clear();
  if (digest_) digest_->init();
}

void SignedInput::update(std::span<const uint8_t> data) {
  if (digest_) {
    digest_->update(data, bytes_);
    return;
  }
  if (data.size() > maxLength_ - bytes_.getLength()) {
    QRNKRY_FAIL(qrnerr::kDataLength, "data too long for the signature");
  }
  bytes_.append(data.data(), data.size());
}

std::span<const uint8_t> SignedInput::finish() {
  if (digest_) {
    bytes_.assign(prefix_.data(), prefix_.size());
    digest_->final(bytes_);
  } else if (bytes_.getLength() < minLength_) {
    QRNKRY_FAIL(qrnerr::kDataLength, "data too short for the signature");
  }
  return bytes_.get();
}

PssSettings pssSettings(const QRNPSSParameters& parameters, EVP_PKEY* key) {
  requireFamily(key, "RSA");
  PssSettings s{paddingDigest(parameters.digest), paddingDigest(parameters.mgfDigest), 0,
                digestLength(parameters.digest)};
  // RFC 8017, 9.1.1: emLen = ceil((modBits - 1) / 8) must hold the digest,
  // the salt and two more bytes.
  const int bits = EVP_PKEY_get_bits(key);
  if (bits <= 1) QRNKRY_FAIL(qrnerr::kUnsupportedKey, "RSA key size unknown");
  const size_t emLength = (static_cast<size_t>(bits) - 1 + 7) / 8;
  if (emLength < s.digestLength + 2 || parameters.saltLength > emLength - s.digestLength - 2) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "PSS salt too long for the key");
  }
  s.saltLength = static_cast<int>(parameters.saltLength);
  return s;
}

void applyPss(EVP_PKEY_CTX* ctx, const PssSettings& s) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx, s.digest) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, s.mgfDigest) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, s.saltLength) != 1) {
    QRNKRY_FAIL(qrnerr::kFailed, "PSS init failed");
  }
}

SignedInput pssInput(const QRNPSSParameters& parameters, bool hashFirst) {
  if (hashFirst) return SignedInput(parameters.digest, {});
  const size_t length = digestLength(parameters.digest);
  return SignedInput(length, length);
}

namespace {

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

// Signs what a SignedInput yields with a private key: PKCS #1 v1.5 (or,
// given PSS settings, PSS) padding for RSA, r || s for DSA and ECDSA.
class PkeySign final : public StagedAlgorithm {
 public:
  PkeySign(Family family, SignedInput input, EVP_PKEY* key,
           std::optional<PssSettings> pss = std::nullopt)
      : family_(family),
        input_(std::move(input)),
        pss_(pss),
        keptEcKey_(legacyEcKey(key, family, true)),
        ctx_(keptEcKey_ ? nullptr : contextFor(key, familyName(family))),
        // Signing the EC key directly needs no bound (and OpenSSL works it
        // out by encoding a signature of the largest values).
        signatureMax_(keptEcKey_ ? 0 : keySize(key)),
        half_(family == Family::RSA ? 0 : halfLength(key, family)) {}
  // ECDSA with a key borrowed for the signature's life.
  PkeySign(SignedInput input, BorrowedEcKey key)
      : family_(Family::EC),
        input_(std::move(input)),
        borrowedEcKey_(std::move(key)),
        signatureMax_(0),
        half_(
            static_cast<size_t>(EC_GROUP_order_bits(EC_KEY_get0_group(borrowedEcKey_.get())) + 7) /
            8) {}

 private:
  // The EC_KEY signed directly, or null.
  EC_KEY* ecKey() const { return borrowedEcKey_ ? borrowedEcKey_.get() : keptEcKey_.get(); }

  void doInit() override {
    input_.init();
    if (ecKey() != nullptr) return;
    if (EVP_PKEY_sign_init(ctx_.get()) != 1) QRNKRY_FAIL(qrnerr::kFailed, "signature init failed");
    if (family_ != Family::RSA) return;
    if (pss_) {
      applyPss(ctx_.get(), *pss_);
    } else if (EVP_PKEY_CTX_set_rsa_padding(ctx_.get(), RSA_PKCS1_PADDING) != 1) {
      QRNKRY_FAIL(qrnerr::kFailed, "signature init failed");
    }
  }

  void doUpdate(std::span<const uint8_t> data, QRNBuffer&) override { input_.update(data); }

  void doFinal(QRNBuffer& out) override {
    const std::span<const uint8_t> tbs = input_.finish();
    if (family_ == Family::RSA) {
      const size_t before = out.getLength();
      size_t n = signatureMax_;
      if (EVP_PKEY_sign(ctx_.get(), out.grow(signatureMax_), &n, tbs.data(), tbs.size()) != 1 ||
          n > signatureMax_) {
        out.resize(before);
        QRNKRY_FAIL(qrnerr::kFailed, "RSA signing failed");
      }
      out.resize(before + n);
      return;
    }
    if (EC_KEY* ec = ecKey()) {
      const QRNOsslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(
          ECDSA_do_sign(tbs.data(), static_cast<int>(tbs.size()), ec));
      if (!sig) QRNKRY_FAIL(qrnerr::kFailed, "ECDSA signing failed");
      appendRS<ECDSA_SIG, ECDSA_SIG_get0>(sig.get(), half_, out);
      return;
    }
    // DER signatures of DSA and ECDSA stay well below this for every group
    // OpenSSL offers; signatureMax_ says exactly how much is needed.
    std::vector<uint8_t> der(signatureMax_);
    size_t n = der.size();
    if (EVP_PKEY_sign(ctx_.get(), der.data(), &n, tbs.data(), tbs.size()) != 1 || n > der.size()) {
      QRNKRY_FAIL(qrnerr::kFailed, "signing failed");
    }
    if (family_ == Family::EC) {
      appendRS<ECDSA_SIG, d2i_ECDSA_SIG, ECDSA_SIG_get0, ECDSA_SIG_free>(der.data(), n, half_, out);
    } else {
      appendRS<DSA_SIG, d2i_DSA_SIG, DSA_SIG_get0, DSA_SIG_free>(der.data(), n, half_, out);
    }
  }

  Family family_;
  SignedInput input_;
  std::optional<PssSettings> pss_;
  EcKeyPtr keptEcKey_;
  BorrowedEcKey borrowedEcKey_;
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

std::unique_ptr<QRNKRYAlgorithm> makeRSARawPrivate(EVP_PKEY* key) {
  return std::make_unique<RsaCipher>(key, RsaCipher::Op::RawPrivate);
}

std::unique_ptr<QRNKRYAlgorithm> makeRSARecovery(EVP_PKEY* key, bool raw) {
  return std::make_unique<RsaCipher>(key, raw ? RsaCipher::Op::RawRecover : RsaCipher::Op::Recover);
}

std::unique_ptr<QRNKRYAlgorithm> makeOAEPEncryption(const QRNOAEPParameters& parameters,
                                                    EVP_PKEY* key) {
  return std::make_unique<RsaCipher>(key, RsaCipher::Op::OaepEncrypt, &parameters);
}

std::unique_ptr<QRNKRYAlgorithm> makeOAEPDecryption(const QRNOAEPParameters& parameters,
                                                    EVP_PKEY* key) {
  return std::make_unique<RsaCipher>(key, RsaCipher::Op::OaepDecrypt, &parameters);
}

std::unique_ptr<QRNKRYAlgorithm> makeSignature(QRNSignatureKind kind, EVP_PKEY* key) {
  const SignatureInfo info = signatureInfo(kind);
  auto sign =
      std::make_unique<PkeySign>(info.family, SignedInput(info.digest, info.digestInfo), key);
  if (info.family == Family::RSA &&
      info.digestInfo.size() + digestLength(info.digest) + kPkcs1Overhead > keySize(key)) {
    QRNKRY_FAIL(qrnerr::kKeySize, "RSA key too short for the digest");
  }
  return sign;
}

std::unique_ptr<QRNKRYAlgorithm> makeECDSA(EVP_PKEY* key) {
  return std::make_unique<PkeySign>(Family::EC, SignedInput(1, kMaxEcdsaDigest), key);
}

std::unique_ptr<QRNKRYAlgorithm> makeSignature(QRNSignatureKind kind, const EcScalar& key) {
  const SignatureInfo info = signatureInfo(kind);
  if (info.family != Family::EC) QRNKRY_FAIL(qrnerr::kUnsupportedKey, "not an EC signature");
  return std::make_unique<PkeySign>(SignedInput(info.digest, info.digestInfo),
                                    BorrowedEcKey(key.curve, key.scalar));
}

std::unique_ptr<QRNKRYAlgorithm> makeECDSA(const EcScalar& key) {
  return std::make_unique<PkeySign>(SignedInput(1, kMaxEcdsaDigest),
                                    BorrowedEcKey(key.curve, key.scalar));
}

std::unique_ptr<QRNKRYAlgorithm> makePSSSignature(const QRNPSSParameters& parameters,
                                                  bool hashFirst, EVP_PKEY* key) {
  return std::make_unique<PkeySign>(Family::RSA, pssInput(parameters, hashFirst), key,
                                    pssSettings(parameters, key));
}

}  // namespace qrnkry
