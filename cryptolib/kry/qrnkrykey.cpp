#include "kry/qrnkrykey.h"

#include <openssl/evp.h>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"

QRNKRYKey QRNKRYKey::fromPKey(int type, EVP_PKEY* pkey) {
  qrnossl::PkeyPtr owned(pkey);
  if (pkey == nullptr) {
    QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, "no key");
  }
  int algorithm = kAlgorithmNone;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
      algorithm = kAlgorithmRSA;
      break;
    case EVP_PKEY_DSA:
      algorithm = kAlgorithmDSA;
      break;
    case EVP_PKEY_EC:
      algorithm = kAlgorithmEC;
      break;
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      algorithm = kAlgorithmEdwards;
      break;
    case EVP_PKEY_DH:
      algorithm = kAlgorithmDH;
      break;
    default:
      // Provider keys of types OpenSSL has no legacy number for.
      if (EVP_PKEY_is_a(pkey, "RSA")) {
        algorithm = kAlgorithmRSA;
      } else if (EVP_PKEY_is_a(pkey, "DSA")) {
        algorithm = kAlgorithmDSA;
      } else if (EVP_PKEY_is_a(pkey, "EC")) {
        algorithm = kAlgorithmEC;
      } else if (EVP_PKEY_is_a(pkey, "ED25519") || EVP_PKEY_is_a(pkey, "ED448")) {
        algorithm = kAlgorithmEdwards;
      } else if (EVP_PKEY_is_a(pkey, "DH")) {
        algorithm = kAlgorithmDH;
      } else {
        QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, "key type not supported");
      }
  }
  QRNKRYKey key;
  key.type_ = type;
  key.algorithm_ = algorithm;
  key.pkey_ = std::move(owned);
  return key;
}

QRNKRYKey QRNKRYKey::publicKey(EVP_PKEY* pkey) { return fromPKey(kTypePublic, pkey); }

QRNKRYKey QRNKRYKey::privateKey(EVP_PKEY* pkey) { return fromPKey(kTypePrivate, pkey); }

QRNKRYKey QRNKRYKey::secretKey(int algorithm, const QRNBuffer& bytes) {
  switch (algorithm) {
    case kAlgorithmDES:
    case kAlgorithmDES3:
    case kAlgorithmRC4:
    case kAlgorithmAES:
    case kAlgorithmGenericSecret:
      break;
    default:
      QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, "not a secret-key algorithm");
  }
  QRNKRYKey key;
  key.type_ = kTypeSecret;
  key.algorithm_ = algorithm;
  key.secret_ = qrnSensitiveCopy(bytes.get());
  return key;
}

QRNKRYKey QRNKRYKey::ecSigningKey(int curve, std::span<const uint8_t> scalar) {
  if (curve == 0) QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, "no EC curve");
  QRNKRYKey key;
  key.type_ = kTypePrivate;
  key.algorithm_ = kAlgorithmEC;
  key.curve_ = curve;
  key.secret_ = qrnSensitiveCopy(scalar);
  return key;
}

QRNKRYKey::QRNKRYKey(const QRNKRYKey& other)
    : type_(other.type_),
      algorithm_(other.algorithm_),
      curve_(other.curve_),
      secret_(other.secret_) {
  if (other.pkey_ != nullptr) {
    if (EVP_PKEY_up_ref(other.pkey_.get()) != 1) {
      QRN_THROW(QRNKRYException, qrnerr::kFailed, "key reference failed");
    }
    pkey_.reset(other.pkey_.get());
  }
}

QRNKRYKey& QRNKRYKey::operator=(const QRNKRYKey& other) {
  if (this != &other) {
    QRNKRYKey copy(other);
    *this = std::move(copy);
  }
  return *this;
}
