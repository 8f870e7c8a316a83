// Signature verification, the counterpart of the signing in qrnkrypkey.cpp:
// hash-and-verify with RSA PKCS #1 v1.5, DSA and ECDSA; PKCS #1 v1.5
// signatures of the data itself; raw RSA; ECDSA of a caller's digest;
// RSASSA-PSS.
//
// Every verification takes a public key or the public half of a private
// one. The signature's length is checked against the key first
// (kSignatureLength); a signature that then does not verify is
// kSignatureInvalid, whatever OpenSSL's reason (a value not below the
// modulus or the group order, bad padding, a wrong digest). RSA PKCS #1
// v1.5 and raw signatures are recovered (the public operation, unpadded) and
// compared here with what was signed: for hash-and-sign the DigestInfo built
// here, so MD2 goes the same way as the others; and OpenSSL's verify would
// refuse the signature of empty data, which recovers to nothing. Legacy EC
// keys are verified with
// ECDSA_do_verify for the reason they are signed with ECDSA_do_sign.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <optional>
#include <vector>

#include "base/qrnbuffer.h"
#include "base/qrnosslptr.h"
#include "qrnkrycores.h"
#include "qrnkryopenssl.h"
#include "qrnkrypkeyparts.h"

namespace qrnkry {
namespace {

// The OpenSSL signature object of r || s (the halves as unsigned numbers).
template <class Sig, Sig* (*New)(), int (*Set0)(Sig*, BIGNUM*, BIGNUM*), void (*Free)(Sig*)>
QRNOsslPtr<Sig, Free> signatureOf(std::span<const uint8_t> rs) {
  const int half = static_cast<int>(rs.size() / 2);
  QRNOsslPtr<Sig, Free> sig(New());
  qrnossl::BnPtr r(BN_bin2bn(rs.data(), half, nullptr));
  qrnossl::BnPtr s(BN_bin2bn(rs.data() + half, half, nullptr));
  if (!sig || !r || !s || Set0(sig.get(), r.get(), s.get()) != 1) {
    QRNKRY_FAIL(qrnerr::kFailed, "out of memory");
  }
  r.release();
  s.release();
  return sig;
}

using EcdsaSigPtr = QRNOsslPtr<ECDSA_SIG, ECDSA_SIG_free>;
EcdsaSigPtr ecdsaSignatureOf(std::span<const uint8_t> rs) {
  return signatureOf<ECDSA_SIG, ECDSA_SIG_new, ECDSA_SIG_set0, ECDSA_SIG_free>(rs);
}

// The DER SEQUENCE { r INTEGER, s INTEGER } that OpenSSL verifies.
template <class Sig, void (*Free)(Sig*), int (*Encode)(const Sig*, unsigned char**)>
std::vector<uint8_t> derOf(const QRNOsslPtr<Sig, Free>& sig) {
  const int length = Encode(sig.get(), nullptr);
  if (length <= 0) QRNKRY_FAIL(qrnerr::kFailed, "signature not encodable");
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* to = der.data();
  if (Encode(sig.get(), &to) != length) QRNKRY_FAIL(qrnerr::kFailed, "signature not encodable");
  return der;
}

std::vector<uint8_t> derOf(Family family, std::span<const uint8_t> rs) {
  if (family == Family::EC) {
    return derOf<ECDSA_SIG, ECDSA_SIG_free, i2d_ECDSA_SIG>(ecdsaSignatureOf(rs));
  }
  return derOf<DSA_SIG, DSA_SIG_free, i2d_DSA_SIG>(
      signatureOf<DSA_SIG, DSA_SIG_new, DSA_SIG_set0, DSA_SIG_free>(rs));
}

// Checks a signature of what a SignedInput yields. RSA signatures are
// PKCS #1 v1.5 padded, raw or (given PSS settings) PSS; DSA and ECDSA ones
// are r || s.
class PkeyVerify final : public StagedVerification {
 public:
  enum class Rsa { Pkcs1, Raw };

  PkeyVerify(Family family, SignedInput input, EVP_PKEY* key, Rsa rsa = Rsa::Pkcs1,
             std::optional<PssSettings> pss = std::nullopt)
      : family_(family),
        input_(std::move(input)),
        recovers_(family == Family::RSA && !pss),
        raw_(recovers_ && rsa == Rsa::Raw),
        pss_(pss),
        ecKey_(legacyEcKey(key, family, false)),
        ctx_(ecKey_ ? nullptr : contextFor(key, familyName(family))),
        signatureLength_(family == Family::RSA ? keySize(key) : 2 * halfLength(key, family)) {}

  void setSignature(std::span<const uint8_t> signature) override {
    signature_.assign(signature.data(), signature.size());
  }

 private:
  void doInit() override {
    input_.init();
    if (ecKey_) return;
    const int ok =
        recovers_ ? EVP_PKEY_verify_recover_init(ctx_.get()) : EVP_PKEY_verify_init(ctx_.get());
    if (ok != 1) QRNKRY_FAIL(qrnerr::kFailed, "verification init failed");
    if (family_ != Family::RSA) return;
    if (pss_) {
      applyPss(ctx_.get(), *pss_);
    } else if (EVP_PKEY_CTX_set_rsa_padding(ctx_.get(),
                                            raw_ ? RSA_NO_PADDING : RSA_PKCS1_PADDING) != 1) {
      QRNKRY_FAIL(qrnerr::kFailed, "verification init failed");
    }
  }

  void doUpdate(std::span<const uint8_t> data, QRNBuffer&) override { input_.update(data); }

  void doFinal(QRNBuffer&) override {
    if (signature_.getLength() != signatureLength_) {
      QRNKRY_FAIL(qrnerr::kSignatureLength, "signature length does not fit the key");
    }
    if (!verifies(input_.finish())) {
      QRNKRY_FAIL(qrnerr::kSignatureInvalid, "signature does not verify");
    }
  }

  bool verifies(std::span<const uint8_t> tbs) {
    const std::span<const uint8_t> sig = signature_.get();
    if (recovers_) return recoversTo(tbs);
    if (ecKey_) {
      return ECDSA_do_verify(tbs.data(), static_cast<int>(tbs.size()), ecdsaSignatureOf(sig).get(),
                             ecKey_.get()) == 1;
    }
    if (family_ == Family::RSA) {  // PSS
      return EVP_PKEY_verify(ctx_.get(), sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
    }
    const std::vector<uint8_t> der = derOf(family_, sig);
    return EVP_PKEY_verify(ctx_.get(), der.data(), der.size(), tbs.data(), tbs.size()) == 1;
  }

  // RSA PKCS #1 v1.5: the block recovered from the signature is tbs. Raw:
  // the signature's public operation, a number of the modulus' length, is
  // tbs taken as a number.
  bool recoversTo(std::span<const uint8_t> tbs) {
    const size_t k = signatureLength_;
    std::vector<uint8_t> recovered(k);
    size_t n = k;
    if (EVP_PKEY_verify_recover(ctx_.get(), recovered.data(), &n, signature_.getValue(), k) != 1 ||
        n > k) {
      return false;
    }
    if (!raw_) {
      return n == tbs.size() && CRYPTO_memcmp(recovered.data(), nonNull(tbs), n) == 0;
    }
    // Both sides as k-byte numbers; tbs is at most k bytes (SignedInput).
    std::vector<uint8_t> value(k - n, 0);
    value.insert(value.end(), recovered.begin(), recovered.begin() + static_cast<long>(n));
    std::vector<uint8_t> expected(k - tbs.size(), 0);
    expected.insert(expected.end(), tbs.begin(), tbs.end());
    return CRYPTO_memcmp(value.data(), expected.data(), k) == 0;
  }

  Family family_;
  SignedInput input_;
  bool recovers_;
  bool raw_;
  std::optional<PssSettings> pss_;
  EcKeyPtr ecKey_;
  qrnossl::PkeyCtxPtr ctx_;
  size_t signatureLength_;
  QRNBuffer signature_;
};

}  // namespace

std::unique_ptr<QRNKRYVerifyAlgorithm> makeVerification(QRNSignatureKind kind, EVP_PKEY* key) {
  const SignatureInfo info = signatureInfo(kind);
  return std::make_unique<PkeyVerify>(info.family, SignedInput(info.digest, info.digestInfo), key);
}

std::unique_ptr<QRNKRYVerifyAlgorithm> makeRSAPKCS1Verification(EVP_PKEY* key) {
  requireFamily(key, "RSA");
  // What makeRSAEncryption signs with the private key: up to k - 11 bytes.
  const size_t k = keySize(key);
  const size_t maxData = k > kPkcs1Overhead ? k - kPkcs1Overhead : 0;
  return std::make_unique<PkeyVerify>(Family::RSA, SignedInput(0, maxData), key);
}

std::unique_ptr<QRNKRYVerifyAlgorithm> makeRSARawVerification(EVP_PKEY* key) {
  requireFamily(key, "RSA");
  return std::make_unique<PkeyVerify>(Family::RSA, SignedInput(0, keySize(key)), key,
                                      PkeyVerify::Rsa::Raw);
}

std::unique_ptr<QRNKRYVerifyAlgorithm> makeECDSAVerification(EVP_PKEY* key) {
  return std::make_unique<PkeyVerify>(Family::EC, SignedInput(1, kMaxEcdsaDigest), key);
}

std::unique_ptr<QRNKRYVerifyAlgorithm> makePSSVerification(const QRNPSSParameters& parameters,
                                                           bool hashFirst, EVP_PKEY* key) {
  return std::make_unique<PkeyVerify>(Family::RSA, pssInput(parameters, hashFirst), key,
                                      PkeyVerify::Rsa::Pkcs1, pssSettings(parameters, key));
}

}  // namespace qrnkry
