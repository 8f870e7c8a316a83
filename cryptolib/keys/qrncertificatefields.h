// QRNCertificateFields: the fields of an X.509 certificate that token
// objects are made of, read without an OpenSSL object where a light DER walk
// suffices (OpenSSL sets up a public-key decoder for every certificate it
// decodes, which dominates loading a key database of many certificates).
#ifndef QRN_CRYPTOLIB_QRNCERTIFICATEFIELDS_H
#define QRN_CRYPTOLIB_QRNCERTIFICATEFIELDS_H

#include <optional>

#include "base/qrnbuffer.h"

// The DER encodings of a certificate's names, serial number (with its
// INTEGER tag) and SubjectPublicKeyInfo, and whether it is a placeholder,
// exactly as QRNASNx509Certificate (qrnx509.h) gives them.
struct QRNCertificateFields {
  QRNBuffer subject;
  QRNBuffer issuer;
  QRNBuffer serialNumber;
  QRNBuffer subjectPublicKeyInfo;
  bool placeholder = false;

  // The fields of a certificate in the strict form the light reader knows:
  // DER throughout; version 1, 2 or 3; a positive serial number; algorithm
  // parameters absent, NULL or an OID; names of UTF8String, PrintableString
  // and IA5String values; UTCTime and GeneralizedTime of whole seconds in
  // UTC; bit strings of whole bytes; no unique identifiers. Whatever it
  // accepts, QRNASNx509Certificate::decode accepts too, with the same
  // fields. Anything else gives nullopt: only the full decode can tell
  // whether der is a certificate at all.
  static std::optional<QRNCertificateFields> read(const QRNBuffer& der);
  // The light read, else the full decode; throws as QRNASNx509Certificate::decode.
  static QRNCertificateFields of(const QRNBuffer& der);

  // The serial number's contents: the number's bytes, without the INTEGER's
  // tag and length. Never fails (an undecodable field gives empty).
  QRNBuffer serialNumberContents() const;
};

#endif
