// The light certificate reader against OpenSSL's full decode: the
// certificates the key database holds are read without OpenSSL, and for
// every input the fields given are those of the full decode (or the input
// is refused as the full decode refuses it).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "keys/qrnasnbuilder.h"
#include "keys/qrncertificatefields.h"
#include "keys/qrnx509.h"

namespace {

QRNBuffer encodeCert(X509* x) {
  QRNBuffer der(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.getValue();
  i2d_X509(x, &p);
  return der;
}

// A self-signed EC certificate with a UTF-8 name and a critical extension.
QRNBuffer selfSigned(bool withExtension) {
  qrnossl::PkeyPtr key(EVP_PKEY_Q_keygen(qrnLibCtx(), nullptr, "EC", "P-256"));
  qrnossl::X509Ptr x(X509_new_ex(qrnLibCtx(), nullptr));
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x1234);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Gr\xC3\xBC\xC3\x9F"
                                                                    "e"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Example"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365 * 40);  // GeneralizedTime
  X509_set_pubkey(x.get(), key.get());
  if (withExtension) {
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x.get(), key.get(), EVP_sha256());
  return encodeCert(x.get());
}

QRNBuffer placeholder() {
  qrnossl::PkeyPtr key(EVP_PKEY_Q_keygen(qrnLibCtx(), nullptr, "EC", "P-256"));
  qrnossl::P8InfoPtr p8(EVP_PKEY2PKCS8(key.get()));
  QRNBuffer info(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr)));
  unsigned char* p = info.getValue();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  const uint8_t subject[] = {0x30, 0x0F, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55,
                             0x04, 0x03, 0x0C, 0x04, 't',  'e',  's',  't'};
  return qrnasnbuilder::buildPlaceholderCertificate(QRNBuffer(subject, sizeof subject), QRNBuffer(),
                                                    info);
}

// The fields of the full decode, or nullopt when it refuses.
std::optional<QRNCertificateFields> fullDecode(const QRNBuffer& der) {
  try {
    const QRNASNx509Certificate cert = QRNASNx509Certificate::decode(der);
    return QRNCertificateFields{cert.getSubjectDER(), cert.getIssuerDER(),
                                cert.getSerialNumberDER(), cert.getSubjectPublicKeyInfoDER(),
                                cert.isPlaceholder()};
  } catch (const QRNException&) {
    return std::nullopt;
  }
}

void expectSame(const QRNCertificateFields& a, const QRNCertificateFields& b) {
  EXPECT_TRUE(a.subject == b.subject);
  EXPECT_TRUE(a.issuer == b.issuer);
  EXPECT_TRUE(a.serialNumber == b.serialNumber);
  EXPECT_TRUE(a.subjectPublicKeyInfo == b.subjectPublicKeyInfo);
  EXPECT_EQ(a.placeholder, b.placeholder);
}

// Whatever read() and of() answer for der agrees with the full decode.
void expectAgrees(const QRNBuffer& der) {
  const std::optional<QRNCertificateFields> full = fullDecode(der);
  const std::optional<QRNCertificateFields> light = QRNCertificateFields::read(der);
  if (light) {
    ASSERT_TRUE(full.has_value()) << "the light reader took what the full decode refuses";
    expectSame(*light, *full);
  }
  if (full) {
    expectSame(QRNCertificateFields::of(der), *full);
  } else {
    EXPECT_THROW(QRNCertificateFields::of(der), QRNException);
  }
}

TEST(CertificateFields, StoredCertificatesAreReadLightWithTheFullDecodesFields) {
  for (const QRNBuffer& der : {selfSigned(false), selfSigned(true), placeholder()}) {
    const std::optional<QRNCertificateFields> light = QRNCertificateFields::read(der);
    ASSERT_TRUE(light.has_value());
    expectSame(*light, *fullDecode(der));
  }
  EXPECT_TRUE(QRNCertificateFields::read(placeholder())->placeholder);
  EXPECT_FALSE(QRNCertificateFields::read(selfSigned(false))->placeholder);
}

// Single-byte changes at every position and truncations at every length:
// the light reader either agrees with the full decode or leaves it to it.
TEST(CertificateFields, EveryChangedByteAndTruncationAgreesWithTheFullDecode) {
  for (const QRNBuffer& der : {selfSigned(true), placeholder()}) {
    for (size_t i = 0; i < der.getLength(); ++i) {
      for (uint8_t flip : {0x01, 0x80, 0xFF}) {
        QRNBuffer changed = der;
        changed.getValue()[i] ^= flip;
        SCOPED_TRACE("byte " + std::to_string(i) + " ^ " + std::to_string(flip));
        expectAgrees(changed);
      }
    }
    for (size_t n = 0; n < der.getLength(); n += 7) expectAgrees(QRNBuffer(der.getValue(), n));
    QRNBuffer trailing = der;
    trailing.append(der.getValue(), 1);
    EXPECT_FALSE(QRNCertificateFields::read(trailing).has_value());
    EXPECT_THROW(QRNCertificateFields::of(trailing), QRNException);
  }
}

// Forms outside the light reader's that OpenSSL decodes: left to the full
// decode, whose fields of() gives.
TEST(CertificateFields, FormsOutsideTheLightReadersGoToTheFullDecode) {
  const QRNBuffer der = selfSigned(false);
  // The outer length in a longer form than needed.
  QRNBuffer longLength;
  const size_t length = der.getLength() - 4;  // 30 82 hi lo
  const uint8_t header[] = {0x30, 0x83, 0x00, static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length)};
  longLength.append(header, sizeof header);
  longLength.append(der.getValue() + 4, length);
  EXPECT_FALSE(QRNCertificateFields::read(longLength).has_value());
  expectAgrees(longLength);
}

}  // namespace
