#include "key_support.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <cstring>
#include <ctime>

#include "base/qrnosslptr.h"

namespace qrntest {
namespace {

using BioPtr = QRNOsslPtr<BIO, BIO_free>;

template <typename T, typename F>
Bytes derOf(const T* object, F encode) {
  const int len = encode(object, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  encode(object, &p);
  return out;
}

Bytes nameDer(const X509_NAME* name) {
  return derOf(name, [](const X509_NAME* o, unsigned char** p) { return i2d_X509_NAME(o, p); });
}

// The RSA modulus, big-endian; empty when key has none.
Bytes modulusOf(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

std::string memText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::shared_ptr<KeyMaterial> makeKey(const std::string& algorithm, const std::string& cn,
                                     int rsaBits) {
  auto m = std::make_shared<KeyMaterial>();
  const bool rsa = algorithm == "RSA";
  m->pkey = rsa ? opensslRsaKey(rsaBits) : opensslEcKey("P-256");
  if (!m->pkey) return m;
  EVP_PKEY* k = m->pkey.get();
  if (rsa) m->rsa = rsaParts(k);
  m->id = keyIdOf(k);

  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Module Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 30);
  X509_set_pubkey(x.get(), k);
  if (X509_sign(x.get(), k, EVP_sha256()) <= 0) {
    ADD_FAILURE() << "X509_sign failed";
    return m;
  }
  m->cert.der = derOf(x.get(), [](const X509* o, unsigned char** p) { return i2d_X509(o, p); });
  m->cert.subject = nameDer(X509_get_subject_name(x.get()));
  m->cert.issuer = m->cert.subject;

  BioPtr keyBio(BIO_new(BIO_s_mem()));
  BioPtr certBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(keyBio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(certBio.get(), x.get());
  m->keyPem = memText(keyBio.get());
  m->certPem = memText(certBio.get());
  return m;
}

Bytes keyIdOf(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return digestOf("SHA1", modulusOf(key));
  X509_PUBKEY* pub = nullptr;
  if (X509_PUBKEY_set(&pub, key) != 1) return {};
  const unsigned char* bits = nullptr;
  int n = 0;
  X509_PUBKEY_get0_param(nullptr, &bits, &n, nullptr, pub);
  Bytes contents(static_cast<size_t>(n) + 1, 0x00);  // first byte: no unused bits
  std::memcpy(contents.data() + 1, bits, static_cast<size_t>(n));
  X509_PUBKEY_free(pub);
  return digestOf("SHA1", derElement(0x03, contents));
}

X509Ptr parseCertificate(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Bytes certificateDerOfPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return {};
  return derOf(cert.get(), [](const X509* o, unsigned char** p) { return i2d_X509(o, p); });
}

Bytes subjectOf(const Bytes& certDer) {
  X509Ptr cert = parseCertificate(certDer);
  if (!cert) return {};
  return nameDer(X509_get_subject_name(cert.get()));
}

bool verifiesWithCertificate(const Bytes& certDer, const Bytes& data, const Bytes& signature) {
  X509Ptr cert = parseCertificate(certDer);
  if (!cert) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  const bool rs = EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA;
  return opensslVerifies(key, "SHA1", data, rs ? rsToDer(signature) : signature);
}

std::string placeholderProblems(const Bytes& der, int signatureNid) {
  X509Ptr cert = parseCertificate(der);
  if (!cert) return "not a certificate";
  std::string problems;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  if (ASN1_INTEGER_get(serial) != 0) problems += " serial number is not 0;";
  if (X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())) != 0) {
    problems += " issuer differs from subject;";
  }
  for (const ASN1_TIME* t : {X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())}) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1 || utcSeconds(tm) != 0)
      problems += " validity is not the epoch;";
  }
  if (X509_get_signature_nid(cert.get()) != signatureNid) {
    problems += std::string(" signed with ") + OBJ_nid2sn(X509_get_signature_nid(cert.get())) +
                " instead of " + OBJ_nid2sn(signatureNid) + ";";
  }
  if (X509_verify(cert.get(), X509_get0_pubkey(cert.get())) != 1) problems += " does not verify;";
  return problems;
}

}  // namespace qrntest
