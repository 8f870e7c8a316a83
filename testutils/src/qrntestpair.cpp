#include "qrntestpair.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "keys/qrnasnbuilder.h"

QRNTestPair makeTestPair() {
  const QRNOsslPtr<EVP_PKEY, EVP_PKEY_free> key(
      EVP_PKEY_Q_keygen(qrnLibCtx(), nullptr, "EC", "P-256"));
  if (!key) std::abort();
  QRNTestPair p;
  p.subjectPublicKeyInfo = qrnDerOf([&](unsigned char** out) { return i2d_PUBKEY(key.get(), out); });
  const QRNOsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) std::abort();
  p.privateKeyInfo =
      qrnDerOf([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8.get(), out); });
  p.privateKeyInfo.setSensitiveData();
  p.placeholder = qrnasnbuilder::buildPlaceholderCertificate(QRNBuffer(), p.subjectPublicKeyInfo,
                                                             p.privateKeyInfo);
  return p;
}
