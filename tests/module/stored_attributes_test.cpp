// What a token file keeps through a real close and reopen (C_Finalize,
// C_Initialize, a new login) and what a slot shows before its first login,
// on a classic and a modern slot ("Profile=modern").
//
// A modern slot answers every attribute a caller set after the reload as
// before it, pairs a certificate and a key written apart by their CKA_ID,
// keeps one copy of a key written twice, and shows the certificates and
// public keys of its file before the first login (under the handles they
// keep after it). A classic slot keeps its long-standing answers: loaded
// objects take the item's label and key identifier, and nothing is shown
// before the first login.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto_support.h"
#include "kdb_support.h"
#include "key_support.h"
#include "keydb/qrndatastore.h"

namespace qrntest {
namespace {

const Bytes kId = {0x01};

// The attributes a save keeps, by class, as the module answers them.
const std::vector<CK_ATTRIBUTE_TYPE> kCertificateAttributes = {CKA_LABEL, CKA_ID, CKA_PRIVATE,
                                                               CKA_MODIFIABLE, CKA_SUBJECT};
const std::vector<CK_ATTRIBUTE_TYPE> kKeyAttributes = {
    CKA_LABEL,   CKA_ID,        CKA_SUBJECT,  CKA_START_DATE,     CKA_END_DATE, CKA_DERIVE,
    CKA_LOCAL,   CKA_MODIFIABLE, CKA_PRIVATE};
const std::vector<CK_ATTRIBUTE_TYPE> kPublicKeyAttributes = {CKA_ENCRYPT, CKA_VERIFY,
                                                             CKA_VERIFY_RECOVER, CKA_WRAP};
const std::vector<CK_ATTRIBUTE_TYPE> kPrivateKeyAttributes = {
    CKA_SENSITIVE, CKA_DECRYPT,       CKA_SIGN,
    CKA_SIGN_RECOVER, CKA_UNWRAP,      CKA_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE};

std::vector<CK_ATTRIBUTE_TYPE> keptAttributesOf(CK_OBJECT_CLASS objectClass) {
  if (objectClass == CKO_CERTIFICATE) return kCertificateAttributes;
  std::vector<CK_ATTRIBUTE_TYPE> types = kKeyAttributes;
  const auto& more = objectClass == CKO_PUBLIC_KEY ? kPublicKeyAttributes : kPrivateKeyAttributes;
  types.insert(types.end(), more.begin(), more.end());
  return types;
}

class StoredAttributesTest : public ObjectTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    startToken(tokenInfo());
    if (HasFatalFailure()) return;
    loginUser();
  }

  bool modern() const { return std::string(GetParam()) == "modern"; }
  std::string tokenInfo() const { return modern() ? "Profile=modern\n" : ""; }
  std::string tokenFile() const { return inHome("qrncmspkcs11.tok"); }

  // C_Finalize and C_Initialize: the file is written and read again.
  void reopen() { restartModule(); }

  CK_OBJECT_HANDLE only(Attrs attrs) {
    const auto handles = handlesOf(std::move(attrs));
    EXPECT_EQ(handles.size(), 1u);
    return handles.empty() ? CK_INVALID_HANDLE : handles[0];
  }

  // Every kept attribute of the object, by type; a type the object does
  // not answer is left out.
  std::map<CK_ATTRIBUTE_TYPE, Bytes> keptValues(CK_OBJECT_HANDLE handle,
                                                CK_OBJECT_CLASS objectClass) {
    std::map<CK_ATTRIBUTE_TYPE, Bytes> out;
    for (CK_ATTRIBUTE_TYPE type : keptAttributesOf(objectClass)) {
      const AttributeRead r = read(handle, type);
      if (r.rv == CKR_OK) out[type] = r.value;
    }
    return out;
  }

  // An RSA key pair generated on the token with values of its own for
  // every kept attribute a template may set.
  void generateCustomPair(CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
    const Bytes subject = makeCertificate("stored", "stored").subject;
    const std::string start = "20260101";
    const std::string end = "20301231";
    Attrs pubTemplate = Attrs()
                            .boolean(CKA_TOKEN, true)
                            .text(CKA_LABEL, "pair")
                            .bytes(CKA_ID, kId)
                            .bytes(CKA_SUBJECT, subject)
                            .text(CKA_START_DATE, start)
                            .text(CKA_END_DATE, end)
                            .boolean(CKA_DERIVE, true)
                            .boolean(CKA_ENCRYPT, false)
                            .boolean(CKA_VERIFY_RECOVER, true)
                            .boolean(CKA_WRAP, true)
                            .ulong(CKA_MODULUS_BITS, 1024)
                            .bytes(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01});
    Attrs privTemplate = Attrs()
                             .boolean(CKA_TOKEN, true)
                             .boolean(CKA_PRIVATE, true)
                             .text(CKA_LABEL, "pair (private)")
                             .bytes(CKA_ID, kId)
                             .bytes(CKA_SUBJECT, subject)
                             .text(CKA_START_DATE, start)
                             .boolean(CKA_DERIVE, true)
                             .boolean(CKA_SIGN_RECOVER, true)
                             .boolean(CKA_UNWRAP, true)
                             .boolean(CKA_EXTRACTABLE, true);
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    ASSERT_RV(CKR_OK, f->C_GenerateKeyPair(rw, &mechanism, pubTemplate.data(), pubTemplate.count(),
                                           privTemplate.data(), privTemplate.count(), pub, priv));
  }
};

INSTANTIATE_TEST_SUITE_P(Profiles, StoredAttributesTest, ::testing::Values("classic", "modern"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(StoredAttributesTest, KeptAttributesAnswerAfterAReloadAsBefore) {
  CK_OBJECT_HANDLE pub = 0;
  CK_OBJECT_HANDLE priv = 0;
  ASSERT_NO_FATAL_FAILURE(generateCustomPair(&pub, &priv));
  const CK_OBJECT_HANDLE cert =
      mustCreate(certificateTemplate(makeCertificate("kept", "kept", 5), "own cert")
                     .boolean(CKA_TOKEN, true)
                     .boolean(CKA_PRIVATE, true)
                     .boolean(CKA_MODIFIABLE, false)
                     .bytes(CKA_ID, {0x05}));
  const auto pubBefore = keptValues(pub, CKO_PUBLIC_KEY);
  const auto privBefore = keptValues(priv, CKO_PRIVATE_KEY);
  const auto certBefore = keptValues(cert, CKO_CERTIFICATE);
  ASSERT_EQ(certBefore.at(CKA_MODIFIABLE), Bytes{CK_FALSE});
  ASSERT_EQ(pubBefore.at(CKA_ID), kId);
  ASSERT_EQ(pubBefore.at(CKA_START_DATE), bytesOf("20260101"));

  reopen();
  loginUser();
  const auto pubs = handlesOf(Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY));
  const auto privs = handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY));
  ASSERT_EQ(privs.size(), 1u);
  const CK_OBJECT_HANDLE certAfter = only(Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE));
  if (modern()) {
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(keptValues(pubs[0], CKO_PUBLIC_KEY), pubBefore);
    EXPECT_EQ(keptValues(privs[0], CKO_PRIVATE_KEY), privBefore);
    EXPECT_EQ(keptValues(certAfter, CKO_CERTIFICATE), certBefore);
    return;
  }
  EXPECT_TRUE(boolValue(certAfter, CKA_MODIFIABLE));
  // Classic: the pair was saved apart (two labels), and each object answers
  // what its item gives: the key identifier as CKA_ID, fixed flags and dates.
  ASSERT_FALSE(pubs.empty());
  const Bytes keyId = value(privs[0], CKA_ID);
  EXPECT_EQ(keyId.size(), 20u);
  EXPECT_NE(keyId, kId);
  EXPECT_EQ(value(privs[0], CKA_START_DATE), bytesOf("00000000"));
  EXPECT_FALSE(boolValue(privs[0], CKA_SIGN_RECOVER));
}

TEST_P(StoredAttributesTest, ChangedAttributesAreKeptToo) {
  CK_OBJECT_HANDLE pub = 0;
  CK_OBJECT_HANDLE priv = 0;
  ASSERT_NO_FATAL_FAILURE(generateCustomPair(&pub, &priv));
  ASSERT_RV(CKR_OK, set(priv, Attrs().text(CKA_LABEL, "renamed").bytes(CKA_ID, {0x02, 0x03})));
  reopen();
  loginUser();
  const auto found = handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY));
  ASSERT_EQ(found.size(), 1u);
  if (modern()) {
    EXPECT_EQ(label(found[0]), "renamed");
    EXPECT_EQ(value(found[0], CKA_ID), Bytes({0x02, 0x03}));
  } else {
    EXPECT_EQ(value(found[0], CKA_ID).size(), 20u);
  }
}

TEST_P(StoredAttributesTest, CertificateAndKeyWrittenApartBecomeOneItem) {
  const RsaKey& key = rsaKey(2048);
  const TestCertificate cert = makeCertificate("apart", "apart");
  // As pkcs11-tool --write-object writes them: same label and id, the key
  // without a subject.
  mustCreate(rsaPrivateTemplate(key, "k1").boolean(CKA_TOKEN, true).bytes(CKA_ID, kId));
  mustCreate(certificateTemplate(cert, "k1").boolean(CKA_TOKEN, true).bytes(CKA_ID, kId));
  reopen();
  if (!modern()) {
    // Classic pairs by (CKA_ID, CKA_SUBJECT): two items.
    EXPECT_EQ(kdbItems(tokenFile(), kPin).size(), 2u);
    return;
  }
  const auto items = kdbItems(tokenFile(), kPin);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, "key");
  EXPECT_EQ(items[0].label, "k1");
  loginUser();
  const auto all = tokenObjects();
  ASSERT_EQ(all.size(), 3u) << "certificate, its public key and the private key";
  for (CK_OBJECT_HANDLE h : all) {
    EXPECT_EQ(value(h, CKA_ID), kId);
    EXPECT_EQ(label(h), "k1");
  }
  // Given none, the key takes its certificate's subject, as any loaded key.
  const CK_OBJECT_HANDLE privateKey = only(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY));
  EXPECT_EQ(value(privateKey, CKA_SUBJECT), cert.subject);

  // The same key written again is stored once.
  mustCreate(rsaPrivateTemplate(key, "k1").boolean(CKA_TOKEN, true).bytes(CKA_ID, kId));
  reopen();
  EXPECT_EQ(kdbItems(tokenFile(), kPin).size(), 1u);
  loginUser();
  EXPECT_EQ(handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY)).size(), 1u);
}

TEST_P(StoredAttributesTest, UnlabelledObjectsStayUnlabelled) {
  const RsaKey& key = rsaKey(2048);
  mustCreate(rsaPrivateTemplate(key, "").boolean(CKA_TOKEN, true).bytes(CKA_ID, kId));
  reopen();
  loginUser();
  const CK_OBJECT_HANDLE privateKey = only(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY));
  if (modern()) {
    EXPECT_EQ(label(privateKey), "");
  } else {
    EXPECT_TRUE(isFreshLabel(label(privateKey))) << label(privateKey);
  }
}

TEST_P(StoredAttributesTest, PublicObjectsAreShownBeforeTheFirstLogin) {
  CK_OBJECT_HANDLE pub = 0;
  CK_OBJECT_HANDLE priv = 0;
  ASSERT_NO_FATAL_FAILURE(generateCustomPair(&pub, &priv));
  const TestCertificate cert = makeCertificate("shown", "shown");
  mustCreate(certificateTemplate(cert, "shown").boolean(CKA_TOKEN, true));
  // A certificate its writer marked private is not shown.
  mustCreate(certificateTemplate(makeCertificate("hidden", "hidden", 2), "hidden")
                 .boolean(CKA_TOKEN, true)
                 .boolean(CKA_PRIVATE, true));
  reopen();

  // A write as the first call: the login is what it needs.
  Attrs early = certificateTemplate(makeCertificate("early", "early", 4), "early")
                    .boolean(CKA_TOKEN, true);
  CK_OBJECT_HANDLE none = 0;
  EXPECT_RV(modern() ? CKR_USER_NOT_LOGGED_IN : CKR_DEVICE_MEMORY, create(rw, early, &none));

  const std::vector<CK_OBJECT_HANDLE> before = tokenObjects();
  if (!modern()) {
    EXPECT_TRUE(before.empty());
    EXPECT_RV(CKR_DEVICE_MEMORY, read(pub, CKA_LABEL).rv);
    loginUser();
    EXPECT_EQ(tokenObjects().size(), 5u);
    return;
  }
  // The generated pair's public key and the public certificate.
  ASSERT_EQ(before.size(), 2u);
  const CK_OBJECT_HANDLE shownCert = only(Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE));
  const CK_OBJECT_HANDLE shownKey = only(Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY));
  EXPECT_EQ(value(shownCert, CKA_VALUE), cert.der);
  EXPECT_EQ(label(shownKey), "pair");
  EXPECT_EQ(value(shownKey, CKA_ID), kId);
  const auto publicValues = keptValues(shownKey, CKO_PUBLIC_KEY);
  // Writing needs the login.
  Attrs data = certificateTemplate(makeCertificate("late", "late", 3), "late").boolean(CKA_TOKEN, true);
  CK_OBJECT_HANDLE ignored = 0;
  EXPECT_RV(CKR_USER_NOT_LOGGED_IN, create(rw, data, &ignored));
  EXPECT_RV(CKR_USER_NOT_LOGGED_IN, destroy(shownCert));

  loginUser();
  const std::vector<CK_OBJECT_HANDLE> after = tokenObjects();
  EXPECT_EQ(after.size(), 4u) << "the private key and the private certificate join";
  for (CK_OBJECT_HANDLE h : before) {
    EXPECT_NE(std::find(after.begin(), after.end(), h), after.end()) << "handle " << h << " kept";
  }
  EXPECT_EQ(keptValues(shownKey, CKO_PUBLIC_KEY), publicValues);
  EXPECT_EQ(value(shownCert, CKA_VALUE), cert.der);
}

// A token found absent (its label in the removal list) shows nothing, also
// before the login; back, it shows its public objects again.
TEST_P(StoredAttributesTest, AnAbsentTokenShowsNoPublicObjects) {
  if (!modern()) GTEST_SKIP() << "classic slots show nothing before the login";
  mustCreate(certificateTemplate(makeCertificate("present", "present"), "present")
                 .boolean(CKA_TOKEN, true));
  reopen();
  ASSERT_EQ(tokenObjects().size(), 1u);
  CK_TOKEN_INFO info{};
  ASSERT_RV(CKR_OK, f->C_GetTokenInfo(slot, &info));
  const std::string removalList = inHome("qrncmspkcs11.remove");
  writeFile(removalList, field(info.label) + "\n");
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, f->C_FindObjectsInit(rw, nullptr, 0));
  removeFile(removalList);
  rw = openSession(slot);
  EXPECT_EQ(tokenObjects().size(), 1u);
}

// Rebuilds the token file with another public section: the header's
// section length and checksum follow, the body and its tag stay.
void replacePublicSection(const std::string& path, const Bytes& section) {
  const std::optional<std::string> file = readFile(path);
  ASSERT_TRUE(file.has_value());
  const Bytes image(file->begin(), file->end());
  const QRNDataStoreCodec::Header h = QRNDataStoreCodec::parseHeader(image, path);
  ASSERT_EQ(h.version, QRNDataStoreCodec::kPublicSectionVersion);
  Bytes header(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(h.headerLength));
  // The section length is the field right before the checksum.
  const size_t lengthAt = h.headerLength - QRNDataStoreCodec::kChecksumLength - 4;
  const uint32_t length = static_cast<uint32_t>(section.size());
  for (int i = 0; i < 4; ++i) header[lengthAt + i] = static_cast<CK_BYTE>(length >> (24 - 8 * i));
  const Bytes checksum = digestOf(
      "SHA256", Bytes(header.begin(), header.end() - QRNDataStoreCodec::kChecksumLength));
  std::copy(checksum.begin(), checksum.end(), header.end() - QRNDataStoreCodec::kChecksumLength);
  Bytes out = concat(header, section);
  out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(h.ciphertextOffset()),
             image.end());
  writeFile(path, std::string(out.begin(), out.end()));
}

TEST_P(StoredAttributesTest, ChangedPublicSectionIsShownButRefusedAtLogin) {
  if (!modern()) GTEST_SKIP() << "classic slots write no public section";
  const TestCertificate cert = makeCertificate("genuine", "genuine");
  mustCreate(certificateTemplate(cert, "genuine").boolean(CKA_TOKEN, true));
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));

  // An added certificate: shown (the section is not authenticated before
  // a PIN is given), refused at the login.
  const auto view = QRNDataStore::openPublic(tokenFile());
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->getCertItems().size(), 1u);
  {
    auto forged = view->clone();
    QRNCertItem extra(QRNBuffer(makeCertificate("forged", "forged", 7).der.data(),
                                makeCertificate("forged", "forged", 7).der.size()),
                      "forged");
    forged->addCertItem(std::move(extra));
    const QRNBuffer section = QRNDataStoreCodec::encodePublicSection(*forged);
    replacePublicSection(tokenFile(), Bytes(section.getValue(),
                                            section.getValue() + section.getLength()));
  }
  initialize();
  slot = slotList()[0];
  rw = openSession(slot);
  EXPECT_EQ(tokenObjects().size(), 2u);
  EXPECT_EQ(handlesOf(Attrs().text(CKA_LABEL, "forged")).size(), 1u);
  EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, kPin));
  EXPECT_TRUE(tokenObjects().empty()) << "a file found damaged shows nothing";

  // A section that does not parse: nothing is shown, the login is refused.
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  replacePublicSection(tokenFile(), Bytes{0, 0, 0, 5});
  initialize();
  slot = slotList()[0];
  rw = openSession(slot);
  EXPECT_TRUE(tokenObjects().empty());
  EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, kPin));
}

TEST_P(StoredAttributesTest, ClassicWritesNoPublicSection) {
  mustCreate(certificateTemplate(makeCertificate("c", "c"), "c").boolean(CKA_TOKEN, true));
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  const auto view = QRNDataStore::openPublic(tokenFile());
  EXPECT_EQ(view != nullptr, modern());
  initialize();
}

}  // namespace
}  // namespace qrntest
