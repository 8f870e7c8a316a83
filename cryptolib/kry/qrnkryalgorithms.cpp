// The algorithm factory: takes the library keys apart and makes the
// algorithms of qrnkrycores.h. A key that does not suit the algorithm asked
// for is refused here with kUnsupportedKey, before any work is done.
#include <optional>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "kry/qrnkryalgorithm.h"
#include "kry/qrnkrykey.h"
#include "kry/qrnkryutility.h"
#include "qrnkrycores.h"
#include "qrnkryopenssl.h"

namespace {

[[noreturn]] void unsuitable() {
  QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, "key does not suit the algorithm");
}

const QRNBuffer& secretOf(const QRNKRYKey& key, int algorithm) {
  if (key.getType() != QRNKRYKey::kTypeSecret || key.getAlgorithm() != algorithm) unsuitable();
  return key.getSecret();
}

// The scalar of an EC signing key (QRNKRYKey::ecSigningKey); nullopt for
// every other key.
std::optional<qrnkry::EcScalar> ecScalarOf(const QRNKRYKey& key) {
  if (key.getCurve() == 0) return std::nullopt;
  return qrnkry::EcScalar{key.getCurve(), key.getSecret().get()};
}

EVP_PKEY* pkeyOf(const QRNKRYKey& key, int algorithm, bool needsPrivate) {
  if (key.getAlgorithm() != algorithm || key.getPKey() == nullptr) unsuitable();
  if (needsPrivate && key.getType() != QRNKRYKey::kTypePrivate) unsuitable();
  return key.getPKey();
}

int signatureAlgorithm(QRNSignatureKind kind) {
  switch (kind) {
    case QRNSignatureKind::MD2WithRSA:
    case QRNSignatureKind::MD5WithRSA:
    case QRNSignatureKind::SHA1WithRSA:
    case QRNSignatureKind::SHA224WithRSA:
    case QRNSignatureKind::SHA256WithRSA:
    case QRNSignatureKind::SHA384WithRSA:
    case QRNSignatureKind::SHA512WithRSA:
      return QRNKRYKey::kAlgorithmRSA;
    case QRNSignatureKind::DSAWithSHA1:
      return QRNKRYKey::kAlgorithmDSA;
    case QRNSignatureKind::ECDSAWithSHA1:
    case QRNSignatureKind::ECDSAWithSHA224:
    case QRNSignatureKind::ECDSAWithSHA256:
    case QRNSignatureKind::ECDSAWithSHA384:
    case QRNSignatureKind::ECDSAWithSHA512:
      return QRNKRYKey::kAlgorithmEC;
  }
  unsuitable();
}

}  // namespace

int qrnKeyAlgorithmOf(QRNBlockCipherKind kind) {
  switch (kind) {
    case QRNBlockCipherKind::DES:
      return QRNKRYKey::kAlgorithmDES;
    case QRNBlockCipherKind::TripleDES:
      return QRNKRYKey::kAlgorithmDES3;
    case QRNBlockCipherKind::AES:
      return QRNKRYKey::kAlgorithmAES;
  }
  unsuitable();
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeDigest(QRNDigestKind kind) const {
  return qrnkry::makeDigest(kind);
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeHMAC(QRNDigestKind kind,
                                                                  const QRNBuffer& key) const {
  return qrnkry::makeHMAC(kind, key.get());
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeBlockCipher(QRNBlockCipherKind kind,
                                                                         bool encrypt,
                                                                         const QRNKRYKey& key,
                                                                         const QRNBuffer& iv,
                                                                         bool pad) const {
  return qrnkry::makeBlockCipher(kind, encrypt, secretOf(key, qrnKeyAlgorithmOf(kind)).get(),
                                 iv.get(), pad);
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeRC4(const QRNKRYKey& key) const {
  return qrnkry::makeRC4(secretOf(key, QRNKRYKey::kAlgorithmRC4).get());
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeRSAEncryption(
    const QRNKRYKey& key) const {
  EVP_PKEY* pkey = pkeyOf(key, QRNKRYKey::kAlgorithmRSA, false);
  return qrnkry::makeRSAEncryption(pkey, key.getType() == QRNKRYKey::kTypePrivate);
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeRSARawEncryption(
    const QRNKRYKey& key) const {
  return qrnkry::makeRSARawEncryption(pkeyOf(key, QRNKRYKey::kAlgorithmRSA, false));
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeRSADecryption(
    const QRNKRYKey& key) const {
  return qrnkry::makeRSADecryption(pkeyOf(key, QRNKRYKey::kAlgorithmRSA, true));
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeSignature(QRNSignatureKind kind,
                                                                       const QRNKRYKey& key) const {
  if (const auto scalar = ecScalarOf(key)) {
    if (signatureAlgorithm(kind) != QRNKRYKey::kAlgorithmEC) unsuitable();
    return qrnkry::makeSignature(kind, *scalar);
  }
  return qrnkry::makeSignature(kind, pkeyOf(key, signatureAlgorithm(kind), true));
}

std::unique_ptr<QRNKRYVerifyAlgorithm> QRNKRYAlgorithmFactory::makeVerification(
    QRNSignatureKind kind, const QRNKRYKey& key) const {
  return qrnkry::makeVerification(kind, pkeyOf(key, signatureAlgorithm(kind), false));
}

std::unique_ptr<QRNKRYVerifyAlgorithm> QRNKRYAlgorithmFactory::makeRSAPKCS1Verification(
    const QRNKRYKey& key) const {
  return qrnkry::makeRSAPKCS1Verification(pkeyOf(key, QRNKRYKey::kAlgorithmRSA, false));
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeRSARawPrivate(
    const QRNKRYKey& key) const {
  return qrnkry::makeRSARawPrivate(pkeyOf(key, QRNKRYKey::kAlgorithmRSA, true));
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeRSARecovery(const QRNKRYKey& key,
                                                                         bool raw) const {
  return qrnkry::makeRSARecovery(pkeyOf(key, QRNKRYKey::kAlgorithmRSA, false), raw);
}

std::unique_ptr<QRNKRYVerifyAlgorithm> QRNKRYAlgorithmFactory::makeRSARawVerification(
    const QRNKRYKey& key) const {
  return qrnkry::makeRSARawVerification(pkeyOf(key, QRNKRYKey::kAlgorithmRSA, false));
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeECDSA(const QRNKRYKey& key) const {
  if (const auto scalar = ecScalarOf(key)) return qrnkry::makeECDSA(*scalar);
  return qrnkry::makeECDSA(pkeyOf(key, QRNKRYKey::kAlgorithmEC, true));
}

std::unique_ptr<QRNKRYVerifyAlgorithm> QRNKRYAlgorithmFactory::makeECDSAVerification(
    const QRNKRYKey& key) const {
  return qrnkry::makeECDSAVerification(pkeyOf(key, QRNKRYKey::kAlgorithmEC, false));
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeEdDSA(const QRNKRYKey& key) const {
  return qrnkry::makeEdDSA(pkeyOf(key, QRNKRYKey::kAlgorithmEdwards, true));
}

std::unique_ptr<QRNKRYVerifyAlgorithm> QRNKRYAlgorithmFactory::makeEdDSAVerification(
    const QRNKRYKey& key) const {
  return qrnkry::makeEdDSAVerification(pkeyOf(key, QRNKRYKey::kAlgorithmEdwards, false));
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makePSSSignature(
    const QRNPSSParameters& parameters, bool hashFirst, const QRNKRYKey& key) const {
  return qrnkry::makePSSSignature(parameters, hashFirst,
                                  pkeyOf(key, QRNKRYKey::kAlgorithmRSA, true));
}

std::unique_ptr<QRNKRYVerifyAlgorithm> QRNKRYAlgorithmFactory::makePSSVerification(
    const QRNPSSParameters& parameters, bool hashFirst, const QRNKRYKey& key) const {
  return qrnkry::makePSSVerification(parameters, hashFirst,
                                     pkeyOf(key, QRNKRYKey::kAlgorithmRSA, false));
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeOAEPEncryption(
    const QRNOAEPParameters& parameters, const QRNKRYKey& key) const {
  return qrnkry::makeOAEPEncryption(parameters, pkeyOf(key, QRNKRYKey::kAlgorithmRSA, false));
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeOAEPDecryption(
    const QRNOAEPParameters& parameters, const QRNKRYKey& key) const {
  return qrnkry::makeOAEPDecryption(parameters, pkeyOf(key, QRNKRYKey::kAlgorithmRSA, true));
}

size_t qrnDigestLength(QRNDigestKind kind) { return qrnkry::digestLength(kind); }

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeECBCipher(QRNBlockCipherKind kind,
                                                                       bool encrypt,
                                                                       const QRNKRYKey& key) const {
  return qrnkry::makeECBCipher(kind, encrypt, secretOf(key, qrnKeyAlgorithmOf(kind)).get());
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeAESCTR(const QRNKRYKey& key,
                                                                    const QRNBuffer& counterBlock,
                                                                    unsigned counterBits) const {
  return qrnkry::makeAESCTR(secretOf(key, QRNKRYKey::kAlgorithmAES).get(), counterBlock.get(),
                            counterBits);
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeAESGCM(
    bool encrypt, const QRNGCMParameters& parameters, const QRNKRYKey& key) const {
  return qrnkry::makeAESGCM(encrypt, parameters, secretOf(key, QRNKRYKey::kAlgorithmAES).get());
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeAESKeyWrap(
    bool wrap, bool pad, const QRNKRYKey& key) const {
  return qrnkry::makeAESKeyWrap(wrap, pad, secretOf(key, QRNKRYKey::kAlgorithmAES).get());
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeHMACSignature(
    QRNDigestKind kind, const QRNKRYKey& key, std::optional<size_t> length) const {
  return qrnkry::makeHMACSignature(kind, secretOf(key, QRNKRYKey::kAlgorithmGenericSecret).get(),
                                   length);
}

std::unique_ptr<QRNKRYVerifyAlgorithm> QRNKRYAlgorithmFactory::makeHMACVerification(
    QRNDigestKind kind, const QRNKRYKey& key, std::optional<size_t> length) const {
  return qrnkry::makeHMACVerification(kind, secretOf(key, QRNKRYKey::kAlgorithmGenericSecret).get(),
                                      length);
}

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeAESCMAC(
    const QRNKRYKey& key, std::optional<size_t> length) const {
  return qrnkry::makeAESCMAC(secretOf(key, QRNKRYKey::kAlgorithmAES).get(), length);
}

std::unique_ptr<QRNKRYVerifyAlgorithm> QRNKRYAlgorithmFactory::makeAESCMACVerification(
    const QRNKRYKey& key, std::optional<size_t> length) const {
  return qrnkry::makeAESCMACVerification(secretOf(key, QRNKRYKey::kAlgorithmAES).get(), length);
}
