// The placeholder is written here field by field and signed through the
// library's own signature algorithms: the keys come from their records by
// type (qrnkeyconversion.h), never through OpenSSL's generic decoders and
// encoders, which cost hundreds of microseconds per call and ran for every
// key pair of every save.
#include "keys/qrnasnbuilder.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnosslptr.h"
#include "keys/qrnkeyconversion.h"
#include "keys/qrnkeyrecords.h"
#include "kry/qrnkryutility.h"
#include "qrnder.h"

namespace {

using NamePtr = QRNOsslPtr<X509_NAME, X509_NAME_free>;
using qrnkeyrecords::Algorithm;

[[noreturn]] void asnError(const char* what) {
  QRN_THROW(QRNASNException, qrnerr::kAsnDecode, what);
}

[[noreturn]] void signError(const char* what) { QRN_THROW(QRNKRYException, qrnerr::kFailed, what); }

constexpr uint8_t kTagUtcTime = 0x17;

// The empty Name: SEQUENCE {}.
const uint8_t kEmptyName[] = {qrnder::kTagSequence, 0x00};

// The subject as given when it is one whole DER Name, else the empty name:
// the key pair must not be lost for its subject's sake.
QRNBuffer nameOf(const QRNBuffer& subject) {
  if (!subject.isEmpty()) {
    const unsigned char* p = subject.getValue();
    const NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.getLength())));
    if (name != nullptr && p == subject.getValue() + subject.getLength()) return subject;
    ERR_clear_error();
  }
  return QRNBuffer(kEmptyName, sizeof kEmptyName);
}

// prime256v1, for the throwaway key of a public key alone.
const uint8_t kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// The signature algorithm of each key algorithm: SHA-1 with RSA (NULL
// parameters), DSA or ECDSA (none); Ed25519 and Ed448 sign the certificate
// itself.
const uint8_t kSha1WithRsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05};
const uint8_t kDsaWithSha1[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x03};
const uint8_t kEcdsaWithSha1[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x01};
const uint8_t kEd25519[] = {0x2b, 0x65, 0x70};
const uint8_t kEd448[] = {0x2b, 0x65, 0x71};

QRNBuffer signatureAlgorithm(Algorithm algorithm) {
  QRNBuffer fields;
  switch (algorithm) {
    case Algorithm::kRSA:
      qrnder::appendOid(fields, kSha1WithRsa);
      qrnder::appendNull(fields);
      break;
    case Algorithm::kDSA:
      qrnder::appendOid(fields, kDsaWithSha1);
      break;
    case Algorithm::kEC:
      qrnder::appendOid(fields, kEcdsaWithSha1);
      break;
    case Algorithm::kEd25519:
      qrnder::appendOid(fields, kEd25519);
      break;
    case Algorithm::kEd448:
      qrnder::appendOid(fields, kEd448);
      break;
    default:
      signError("placeholder certificate cannot be signed with this key");
  }
  QRNBuffer out;
  qrnder::appendElement(out, qrnder::kTagSequence, fields);
  return out;
}

// The signature of tbs with the key, as a certificate carries it: DSA and
// ECDSA's r || s become a DER Dss-Sig-Value / ECDSA-Sig-Value.
QRNBuffer sign(Algorithm algorithm, const QRNKRYKey& key, const QRNBuffer& tbs) {
  const QRNKRYAlgorithmFactory factory;
  std::unique_ptr<QRNKRYAlgorithm> signer;
  switch (algorithm) {
    case Algorithm::kRSA:
      signer = factory.makeSignature(QRNSignatureKind::SHA1WithRSA, key);
      break;
    case Algorithm::kDSA:
      signer = factory.makeSignature(QRNSignatureKind::DSAWithSHA1, key);
      break;
    case Algorithm::kEC:
      signer = factory.makeSignature(QRNSignatureKind::ECDSAWithSHA1, key);
      break;
    default:
      signer = factory.makeEdDSA(key);
  }
  QRNBuffer signature;
  signer->init();
  signer->update({tbs.getValue(), tbs.getLength()}, signature);
  signer->final(signature);
  if (algorithm != Algorithm::kDSA && algorithm != Algorithm::kEC) return signature;
  const size_t half = signature.getLength() / 2;
  QRNBuffer numbers;
  qrnder::appendUnsignedInteger(numbers, signature.getValue(), half);
  qrnder::appendUnsignedInteger(numbers, signature.getValue() + half, half);
  QRNBuffer out;
  qrnder::appendElement(out, qrnder::kTagSequence, numbers);
  return out;
}

}  // namespace

namespace qrnasnbuilder {

QRNBuffer buildPlaceholderCertificate(const QRNBuffer& subject,
                                      const QRNBuffer& subjectPublicKeyInfo,
                                      const QRNBuffer& privateKeyInfo) {
  const QRNBuffer name = nameOf(subject);

  if (privateKeyInfo.isEmpty() && subjectPublicKeyInfo.isEmpty()) {
    signError("no key for the placeholder");
  }
  Algorithm algorithm = Algorithm::kUnknown;
  try {
    if (!privateKeyInfo.isEmpty()) {
      algorithm = qrnkeyrecords::decodePrivateKeyInfo(privateKeyInfo).algorithm;
    }
  } catch (const QRNException&) {
    signError("private key does not decode");
  }
  // A public key alone, or a key that cannot sign (DH): signed with a
  // throwaway key, which nobody checks.
  QRNBuffer throwaway;
  if (privateKeyInfo.isEmpty() || algorithm == Algorithm::kDH) {
    throwaway = QRNKRYUtility::generateKeyPair_EC(QRNBuffer(kP256, sizeof kP256)).privateKeyInfo;
  }
  const QRNBuffer& signingRecord = throwaway.isEmpty() ? privateKeyInfo : throwaway;
  const Algorithm signingAlgorithm = throwaway.isEmpty() ? algorithm : Algorithm::kEC;
  QRNKRYKey signingKey;
  try {
    signingKey = QRNKRYUtility::convertPrivateKey(signingRecord);
  } catch (const QRNException&) {
    signError("private key does not decode");
  }

  // Without a public key record, the private key's own public half; a given
  // one must be a key the library reads.
  QRNBuffer publicKeyInfo;
  if (subjectPublicKeyInfo.isEmpty()) {
    try {
      publicKeyInfo = QRNKRYUtility::publicKeyInfoOfPrivateKey(privateKeyInfo);
    } catch (const QRNException&) {
      signError("private key does not decode");
    }
  } else {
    try {
      QRNKRYUtility::convertPublicKey(subjectPublicKeyInfo);
    } catch (const QRNException&) {
      asnError("not a DER SubjectPublicKeyInfo");
    }
    publicKeyInfo = subjectPublicKeyInfo;
  }

  // TBSCertificate: version v3, serial 0, issuer = subject, both ends of the
  // validity at the epoch (UTCTime 700101000000Z, as OpenSSL writes time 0).
  static const uint8_t kVersion3AndSerial0[] = {
      qrnder::kTagContext0, 0x03, qrnder::kTagInteger, 0x01, 0x02, qrnder::kTagInteger, 0x01, 0x00};
  static constexpr char kEpoch[] = "700101000000Z";
  QRNBuffer times;
  for (int end = 0; end < 2; ++end) {
    qrnder::appendElement(times, kTagUtcTime, reinterpret_cast<const uint8_t*>(kEpoch),
                          sizeof kEpoch - 1);
  }
  const QRNBuffer algorithmIdentifier = signatureAlgorithm(signingAlgorithm);
  QRNBuffer fields(kVersion3AndSerial0, sizeof kVersion3AndSerial0);
  fields.append(algorithmIdentifier);
  fields.append(name);
  qrnder::appendElement(fields, qrnder::kTagSequence, times);
  fields.append(name);
  fields.append(publicKeyInfo);
  QRNBuffer tbs;
  qrnder::appendElement(tbs, qrnder::kTagSequence, fields);

  QRNBuffer signatureBits(1);  // no unused bits
  signatureBits.getValue()[0] = 0;
  try {
    signatureBits.append(sign(signingAlgorithm, signingKey, tbs));
  } catch (const QRNKRYException&) {
    signError("placeholder certificate cannot be signed with this key");
  }
  QRNBuffer certificate = std::move(tbs);
  certificate.append(algorithmIdentifier);
  qrnder::appendElement(certificate, qrnder::kTagBitString, signatureBits);
  QRNBuffer der;
  qrnder::appendElement(der, qrnder::kTagSequence, certificate);
  return der;
}

}  // namespace qrnasnbuilder
