#include "keys/qrnasnbuilder.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"

namespace {

using qrnossl::MdCtxPtr;
using qrnossl::P8InfoPtr;
using qrnossl::PkeyPtr;
using qrnossl::X509Ptr;
using NamePtr = QRNOsslPtr<X509_NAME, X509_NAME_free>;
using TimePtr = QRNOsslPtr<ASN1_TIME, ASN1_TIME_free>;

[[noreturn]] void asnError(const char* what) {
  QRN_THROW(QRNASNException, qrnerr::kAsnDecode, what);
}

[[noreturn]] void signError(const char* what) { QRN_THROW(QRNKRYException, qrnerr::kFailed, what); }

}  // namespace

namespace qrnasnbuilder {

QRNBuffer buildPlaceholderCertificate(const QRNBuffer& subject,
                                      const QRNBuffer& subjectPublicKeyInfo,
                                      const QRNBuffer& privateKeyInfo) {
  OSSL_LIB_CTX* ctx = qrnLibCtx();

  // A key whose subject is empty, or is not a DER name, gets the empty
  // name: the key pair must not be lost for its subject's sake.
  const unsigned char* p = subject.getValue();
  NamePtr name(subject.isEmpty()
                   ? nullptr
                   : d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.getLength())));
  if (name == nullptr || p != subject.getValue() + subject.getLength()) {
    name.reset(X509_NAME_new());
  }
  if (name == nullptr) asnError("out of memory");

  // A key that cannot sign (DH), or a public key alone: the placeholder is
  // signed with a throwaway key, which nobody checks.
  auto throwaway = [&] {
    PkeyPtr key(EVP_PKEY_Q_keygen(ctx, nullptr, "EC", "P-256"));
    if (key == nullptr) signError("no key to sign the placeholder with");
    return key;
  };
  PkeyPtr privateKey;
  if (privateKeyInfo.isEmpty()) {
    if (subjectPublicKeyInfo.isEmpty()) signError("no key for the placeholder");
    privateKey = throwaway();
  } else {
    p = privateKeyInfo.getValue();
    P8InfoPtr p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(privateKeyInfo.getLength())));
    if (p8 == nullptr) signError("private key does not decode");
    // Saving is rare; the generic decoder is fine here.
    privateKey.reset(EVP_PKCS82PKEY_ex(p8.get(), ctx, nullptr));
    if (privateKey == nullptr) signError("private key does not decode");
  }
  const bool signs = EVP_PKEY_is_a(privateKey.get(), "DH") != 1;
  PkeyPtr signer = signs ? nullptr : throwaway();
  EVP_PKEY* signingKey = signs ? privateKey.get() : signer.get();

  // Without a public key record, the private key's own public half.
  PkeyPtr publicKey;
  if (subjectPublicKeyInfo.isEmpty()) {
    if (EVP_PKEY_up_ref(privateKey.get()) != 1) signError("private key");
    publicKey.reset(privateKey.get());
  } else {
    p = subjectPublicKeyInfo.getValue();
    publicKey.reset(d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(subjectPublicKeyInfo.getLength()),
                                  ctx, nullptr));
  }
  if (publicKey == nullptr) asnError("not a DER SubjectPublicKeyInfo");

  X509Ptr cert(X509_new_ex(ctx, nullptr));
  TimePtr epoch(ASN1_TIME_set(nullptr, 0));
  if (cert == nullptr || epoch == nullptr || X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1 ||
      X509_set1_notBefore(cert.get(), epoch.get()) != 1 ||
      X509_set1_notAfter(cert.get(), epoch.get()) != 1 ||
      X509_set_pubkey(cert.get(), publicKey.get()) != 1) {
    QRN_THROW(QRNASNException, qrnerr::kAsnEncode, "placeholder certificate fields");
  }

  // SHA-1 with the key's own algorithm: sha1WithRSAEncryption, dsaWithSHA1
  // or ecdsa-with-SHA1; Ed25519 and Ed448 sign the certificate itself, with
  // no digest.
  const bool edwards =
      EVP_PKEY_is_a(signingKey, "ED25519") == 1 || EVP_PKEY_is_a(signingKey, "ED448") == 1;
  MdCtxPtr md(EVP_MD_CTX_new());
  if (md == nullptr ||
      EVP_DigestSignInit_ex(md.get(), nullptr, edwards ? nullptr : "SHA1", ctx, nullptr, signingKey,
                            nullptr) != 1 ||
      X509_sign_ctx(cert.get(), md.get()) <= 0) {
    signError("placeholder certificate cannot be signed with this key");
  }

  const int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) QRN_THROW(QRNASNException, qrnerr::kAsnEncode, "placeholder certificate encoding");
  QRNBuffer der(static_cast<size_t>(n));
  unsigned char* out = der.getValue();
  i2d_X509(cert.get(), &out);
  return der;
}

}  // namespace qrnasnbuilder
