// Placeholder certificates: built for each key algorithm, verifiable with
// their own key, and recognised by their epoch validity (and only by it).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "keys/qrnasnbuilder.h"
#include "keys/qrnx509.h"

namespace {

using Key = QRNOsslPtr<EVP_PKEY, EVP_PKEY_free>;

Key generate(const std::string& kind) {
  OSSL_LIB_CTX* ctx = qrnLibCtx();
  if (kind == "RSA") return Key(EVP_PKEY_Q_keygen(ctx, nullptr, "RSA", size_t{2048}));
  if (kind == "EC") return Key(EVP_PKEY_Q_keygen(ctx, nullptr, "EC", "P-256"));
  if (kind == "ED25519" || kind == "ED448")
    return Key(EVP_PKEY_Q_keygen(ctx, nullptr, kind.c_str()));
  // DSA: parameters first.
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(ctx, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  EVP_PKEY_paramgen_init(pctx);
  EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 2048);
  EVP_PKEY_paramgen(pctx, &params);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(ctx, params, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &key);
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_free(params);
  return Key(key);
}

QRNBuffer spkiOf(EVP_PKEY* key) {
  QRNBuffer out(static_cast<size_t>(i2d_PUBKEY(key, nullptr)));
  unsigned char* p = out.getValue();
  i2d_PUBKEY(key, &p);
  return out;
}

QRNBuffer pkcs8Of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  QRNBuffer out(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr)));
  unsigned char* p = out.getValue();
  i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);
  out.setSensitiveData();
  return out;
}

QRNBuffer nameDer(const char* cn) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  QRNBuffer out(static_cast<size_t>(i2d_X509_NAME(name, nullptr)));
  unsigned char* p = out.getValue();
  i2d_X509_NAME(name, &p);
  X509_NAME_free(name);
  return out;
}

}  // namespace

class PlaceholderTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PlaceholderTest, SignedWithItsOwnKeyAndMarkedByTheEpoch) {
  const Key key = generate(GetParam());
  ASSERT_NE(key, nullptr);
  const QRNBuffer subject = nameDer("k1");
  const QRNBuffer der =
      qrnasnbuilder::buildPlaceholderCertificate(subject, spkiOf(key.get()), pkcs8Of(key.get()));
  const QRNASNx509Certificate cert = QRNASNx509Certificate::decode(der);
  EXPECT_TRUE(cert.isPlaceholder());
  EXPECT_EQ(cert.getSubjectDER(), subject);
  EXPECT_EQ(cert.getIssuerDER(), subject);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 0);
  EXPECT_EQ(X509_get_version(cert.get()), 2);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1) << "verifies with its own public key";
  const int nid = X509_get_signature_nid(cert.get());
  const int expected = GetParam() == "RSA"       ? NID_sha1WithRSAEncryption
                       : GetParam() == "EC"      ? NID_ecdsa_with_SHA1
                       : GetParam() == "ED25519" ? NID_ED25519
                       : GetParam() == "ED448"   ? NID_ED448
                                                 : NID_dsaWithSHA1;
  EXPECT_EQ(nid, expected);
}

INSTANTIATE_TEST_SUITE_P(KeyKinds, PlaceholderTest,
                         ::testing::Values("RSA", "DSA", "EC", "ED25519", "ED448"),
                         [](const auto& info) { return info.param; });

TEST(Placeholder, EqualValidityAwayFromTheEpochIsARealCertificate) {
  const Key key = generate("EC");
  X509* x = X509_new_ex(qrnLibCtx(), nullptr);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  ASN1_TIME* moment = ASN1_TIME_set(nullptr, 1700000000);
  X509_set1_notBefore(x, moment);
  X509_set1_notAfter(x, moment);
  X509_set_pubkey(x, key.get());
  X509_sign(x, key.get(), EVP_sha256());
  QRNBuffer der(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.getValue();
  i2d_X509(x, &p);
  ASN1_TIME_free(moment);
  X509_free(x);
  EXPECT_FALSE(QRNASNx509Certificate::decode(der).isPlaceholder());
}

TEST(Placeholder, KeepsKeysWhoseSubjectOrPrivateHalfIsMissing) {
  const Key key = generate("EC");
  // A subject that is not a DER name gives the empty name.
  const QRNASNx509Certificate odd =
      QRNASNx509Certificate::decode(qrnasnbuilder::buildPlaceholderCertificate(
          QRNBuffer("xx"), spkiOf(key.get()), pkcs8Of(key.get())));
  EXPECT_TRUE(odd.isPlaceholder());
  EXPECT_EQ(odd.getSubjectDER(), QRNBuffer("\x30\x00", 2));
  EXPECT_EQ(X509_verify(odd.get(), key.get()), 1);
  // A public key alone is kept under a placeholder signed with a throwaway
  // key: it carries the public key but does not verify with it.
  const QRNASNx509Certificate alone = QRNASNx509Certificate::decode(
      qrnasnbuilder::buildPlaceholderCertificate(nameDer("k1"), spkiOf(key.get()), QRNBuffer()));
  EXPECT_TRUE(alone.isPlaceholder());
  EXPECT_EQ(alone.getSubjectPublicKeyInfoDER(), spkiOf(key.get()));
  EXPECT_NE(X509_verify(alone.get(), key.get()), 1);
}

TEST(Placeholder, RefusesInputItCannotUse) {
  EXPECT_THROW(qrnasnbuilder::buildPlaceholderCertificate(nameDer("k1"), QRNBuffer(), QRNBuffer()),
               QRNException)
      << "no key at all";
  EXPECT_THROW(
      qrnasnbuilder::buildPlaceholderCertificate(nameDer("k1"), QRNBuffer("junk"), QRNBuffer()),
      QRNException)
      << "a public key record that does not decode";
  EXPECT_THROW(QRNASNx509Certificate::decode(QRNBuffer("\x30\x03\x02\x01\x00", 5)), QRNException);
}
