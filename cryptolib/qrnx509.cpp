#include "qrnx509.h"

#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include "qrnerrors.h"
#include "qrnexception.h"
#include "qrnlibctx.h"

namespace {

template <class T, class Encode>
QRNBuffer encode(const T* value, Encode i2d) {
  const int n = i2d(value, nullptr);
  if (n <= 0) QRN_THROW(QRNASNException, qrnerr::kAsnEncode, "DER encoding failed");
  QRNBuffer out(static_cast<size_t>(n));
  unsigned char* p = out.getValue();
  if (i2d(value, &p) != n) QRN_THROW(QRNASNException, qrnerr::kAsnEncode, "DER encoding failed");
  return out;
}

}  // namespace

void QRNASNx509Certificate::Free::operator()(X509* x) const { X509_free(x); }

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
  return encode(X509_get_subject_name(x509_.get()),
                [](const X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); });
}

QRNBuffer QRNASNx509Certificate::getIssuerDER() const {
  return encode(X509_get_issuer_name(x509_.get()),
                [](const X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); });
}

QRNBuffer QRNASNx509Certificate::getSerialNumberDER() const {
  return encode(X509_get0_serialNumber(x509_.get()),
                [](const ASN1_INTEGER* n, unsigned char** p) { return i2d_ASN1_INTEGER(n, p); });
}

QRNBuffer QRNASNx509Certificate::getSubjectPublicKeyInfoDER() const {
  return encode(X509_get_X509_PUBKEY(x509_.get()),
                [](const X509_PUBKEY* k, unsigned char** p) { return i2d_X509_PUBKEY(k, p); });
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
  return timegm(&tm) == 0;
}

QRNCertificationRequestInfo QRNCertificationRequestInfo::decode(const QRNBuffer& der) {
  // OpenSSL decodes whole requests only: wrap the info into a request with
  // an empty signature, then read its fields.
  auto length = [](size_t n) {
    QRNBuffer out;
    if (n < 0x80) {
      const uint8_t b = static_cast<uint8_t>(n);
      out.append(&b, 1);
    } else {
      uint8_t bytes[8];
      int count = 0;
      for (size_t v = n; v != 0; v >>= 8) bytes[count++] = static_cast<uint8_t>(v & 0xFF);
      const uint8_t head = static_cast<uint8_t>(0x80 | count);
      out.append(&head, 1);
      for (int i = count - 1; i >= 0; --i) out.append(&bytes[i], 1);
    }
    return out;
  };
  // AlgorithmIdentifier { sha256WithRSAEncryption, NULL } and an empty BIT STRING.
  static const uint8_t kTail[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                  0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00, 0x03, 0x01, 0x00};
  QRNBuffer request;
  const uint8_t sequence = 0x30;
  request.append(&sequence, 1);
  request.append(length(der.getLength() + sizeof kTail));
  request.append(der);
  request.append(kTail, sizeof kTail);

  const unsigned char* p = request.getValue();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(request.getLength()));
  if (req == nullptr || p != request.getValue() + request.getLength()) {
    X509_REQ_free(req);
    QRN_THROW(QRNASNException, qrnerr::kAsnDecode, "not a DER CertificationRequestInfo");
  }
  QRNCertificationRequestInfo info;
  try {
    info.subject = encode(X509_REQ_get_subject_name(req), [](const X509_NAME* n, unsigned char** q) {
      return i2d_X509_NAME(n, q);
    });
    X509_PUBKEY* key = X509_REQ_get_X509_PUBKEY(req);
    if (key == nullptr) QRN_THROW(QRNASNException, qrnerr::kAsnDecode, "request without key");
    info.subjectPublicKeyInfo =
        encode(key, [](const X509_PUBKEY* k, unsigned char** q) { return i2d_X509_PUBKEY(k, q); });
  } catch (...) {
    X509_REQ_free(req);
    throw;
  }
  X509_REQ_free(req);
  return info;
}
