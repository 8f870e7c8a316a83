#include "keys/qrnx509.h"

#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "platform/qrnplatform.h"
#include "qrnder.h"

namespace {

template <class T, class I2d>
QRNBuffer encode(I2d i2d, const T* value) {
  QRNBuffer out;
  if (!qrnder::encodeWith(i2d, value, out)) {
    QRN_THROW(QRNASNException, qrnerr::kAsnEncode, "DER encoding failed");
  }
  return out;
}

}  // namespace

QRNASNx509Certificate::~QRNASNx509Certificate() = default;

QRNASNx509Certificate QRNASNx509Certificate::decode(const QRNBuffer& der) {
  // Made in the module's context so that later key operations on it use it.
  X509* x = X509_new_ex(qrnLibCtx(), nullptr);
  if (x == nullptr) QRN_THROW(QRNASNException, qrnerr::kAsnDecode, "out of memory");
  const unsigned char* p = der.getValue();
  const long length = static_cast<long>(der.getLength());
  // On failure d2i frees the object and clears the pointer.
  const bool decoded = !der.isEmpty() && d2i_X509(&x, &p, length) != nullptr;
  QRNASNx509Certificate cert(x);
  if (!decoded || p != der.getValue() + der.getLength()) {
    QRN_THROW(QRNASNException, qrnerr::kAsnDecode, "not a DER X.509 certificate");
  }
  return cert;
}

QRNBuffer QRNASNx509Certificate::getSubjectDER() const {
  return encode(i2d_X509_NAME, X509_get_subject_name(x509_.get()));
}

QRNBuffer QRNASNx509Certificate::getIssuerDER() const {
  return encode(i2d_X509_NAME, X509_get_issuer_name(x509_.get()));
}

QRNBuffer QRNASNx509Certificate::getSerialNumberDER() const {
  return encode(i2d_ASN1_INTEGER, X509_get0_serialNumber(x509_.get()));
}

QRNBuffer QRNASNx509Certificate::getSubjectPublicKeyInfoDER() const {
  return encode(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(x509_.get()));
}

bool QRNASNx509Certificate::isPlaceholder() const {
  const ASN1_TIME* notBefore = X509_get0_notBefore(x509_.get());
  const ASN1_TIME* notAfter = X509_get0_notAfter(x509_.get());
  if (notBefore == nullptr || notAfter == nullptr) return false;
  if (ASN1_STRING_length(notBefore) != ASN1_STRING_length(notAfter) ||
      std::memcmp(ASN1_STRING_get0_data(notBefore), ASN1_STRING_get0_data(notAfter),
                  static_cast<size_t>(ASN1_STRING_length(notBefore))) != 0) {
    // Different encodings may still name the same moment.
    if (ASN1_TIME_compare(notBefore, notAfter) != 0) return false;
  }
  std::tm tm{};
  if (ASN1_TIME_to_tm(notBefore, &tm) != 1) return true;
  return qrnplatform::utcSeconds(tm) == 0;
}

QRNCertificationRequestInfo QRNCertificationRequestInfo::decode(const QRNBuffer& der) {
  // OpenSSL decodes whole requests only: wrap the info into a request with
  // an empty signature, then read its fields.
  // AlgorithmIdentifier { sha256WithRSAEncryption, NULL } and an empty BIT STRING.
  static const uint8_t kTail[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                  0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00, 0x03, 0x01, 0x00};
  QRNBuffer request;
  qrnder::appendHeader(request, qrnder::kTagSequence, der.getLength() + sizeof kTail);
  request.append(der);
  request.append(kTail, sizeof kTail);

  const unsigned char* p = request.getValue();
  const QRNOsslPtr<X509_REQ, X509_REQ_free> req(
      d2i_X509_REQ(nullptr, &p, static_cast<long>(request.getLength())));
  if (req == nullptr || p != request.getValue() + request.getLength()) {
    QRN_THROW(QRNASNException, qrnerr::kAsnDecode, "not a DER CertificationRequestInfo");
  }
  QRNCertificationRequestInfo info;
  info.subject = encode(i2d_X509_NAME, X509_REQ_get_subject_name(req.get()));
  const X509_PUBKEY* key = X509_REQ_get_X509_PUBKEY(req.get());
  if (key == nullptr) QRN_THROW(QRNASNException, qrnerr::kAsnDecode, "request without key");
  info.subjectPublicKeyInfo = encode(i2d_X509_PUBKEY, key);
  return info;
}
