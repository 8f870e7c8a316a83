// Key pairs made by OpenSSL outside the module, each with a self-signed
// certificate, in the forms tests hand to the module (RSA components, DER)
// and to kdbtool (PEM); and checks of certificates and signatures the
// module gives back.
#ifndef QRN_TESTS_MODULE_KEY_SUPPORT_H
#define QRN_TESTS_MODULE_KEY_SUPPORT_H

#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/qrnosslptr.h"
#include "crypto_support.h"

namespace qrntest {

using X509Ptr = QRNOsslPtr<X509, X509_free>;

// A key pair with a self-signed certificate.
struct KeyMaterial {
  Pkey pkey;
  RsaKey rsa;            // RSA only
  Bytes id;              // the CKA_ID the module derives (keyIdOf)
  TestCertificate cert;  // der, subject and issuer (the same Name); no serial
  std::string keyPem, certPem;
};
// A new "RSA" key of rsaBits bits, or an "EC" key on P-256, with a
// certificate for O=Module Tests, CN=cn valid for 30 days from now, signed
// with SHA-256. Fails the calling test (and leaves parts empty) when
// OpenSSL fails.
std::shared_ptr<KeyMaterial> makeKey(const std::string& algorithm, const std::string& cn,
                                     int rsaBits = 2048);

// The module's CKA_ID of a key: SHA-1 of the RSA modulus, otherwise of the
// DER BIT STRING of the public key.
Bytes keyIdOf(EVP_PKEY* key);

// The certificate of a DER encoding; null when it does not parse.
X509Ptr parseCertificate(const Bytes& der);
// The DER of the first certificate in PEM text; empty when there is none.
Bytes certificateDerOfPem(const std::string& pem);
// DER of the subject Name of a certificate; empty when it does not parse.
Bytes subjectOf(const Bytes& certDer);
// Whether a signature the module made over data with SHA-1 (RSA PKCS #1, or
// r||s for DSA and ECDSA) verifies with the public key of a certificate.
bool verifiesWithCertificate(const Bytes& certDer, const Bytes& data, const Bytes& signature);
// Why a certificate is not the placeholder of a key pair ("" when it is):
// serial number 0, issuer = subject, validity starting and ending at the
// epoch, signed by its own key with the signature algorithm signatureNid.
std::string placeholderProblems(const Bytes& der, int signatureNid);

}  // namespace qrntest

#endif
