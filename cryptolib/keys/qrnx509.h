// QRNASNx509Certificate: a decoded X.509 certificate (OpenSSL X509, owned).
// Decoding refuses anything but exactly one DER certificate.
#ifndef QRN_CRYPTOLIB_QRNX509_H
#define QRN_CRYPTOLIB_QRNX509_H

#include "base/qrnbuffer.h"
#include "base/qrnosslptr.h"

class QRNASNx509Certificate {
 public:
  // Throws QRNASNException qrnerr::kAsnDecode when der is not one DER
  // certificate (trailing bytes included).
  static QRNASNx509Certificate decode(const QRNBuffer& der);

  QRNASNx509Certificate(QRNASNx509Certificate&&) noexcept = default;
  QRNASNx509Certificate& operator=(QRNASNx509Certificate&&) noexcept = default;
  ~QRNASNx509Certificate();

  // DER encodings of the fields (the serial number with its INTEGER tag).
  QRNBuffer getSubjectDER() const;
  QRNBuffer getIssuerDER() const;
  QRNBuffer getSerialNumberDER() const;
  QRNBuffer getSubjectPublicKeyInfoDER() const;

  // True for a placeholder: its validity starts and ends at the same time,
  // and that time is the epoch or cannot be read as a time.
  bool isPlaceholder() const;

  X509* get() const { return x509_.get(); }

 private:
  explicit QRNASNx509Certificate(X509* x) : x509_(x) {}
  qrnossl::X509Ptr x509_;
};

// The subject and public key of a PKCS #10 CertificationRequestInfo.
struct QRNCertificationRequestInfo {
  QRNBuffer subject;               // DER Name
  QRNBuffer subjectPublicKeyInfo;  // DER SubjectPublicKeyInfo
  // Throws QRNASNException qrnerr::kAsnDecode for anything else.
  static QRNCertificationRequestInfo decode(const QRNBuffer& der);
};

#endif
