// Token objects across a real close and reopen of the module (C_Finalize,
// C_Initialize, C_Login; the module stays loaded and its handles keep
// counting): what comes back from a token file, how objects are grouped into
// items and labelled, when the file is written (write-through, close, never
// when write-protected, a process that dies before closing), C_InitToken,
// secret keys kept in memory only, and a save that fails because the token
// directory refuses writes.
//
// What the file holds is read by a second process: kdbtool list and
// kdbtool export-cert.
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "kdb_support.h"
#include "key_support.h"
#include "trace_capture.h"

namespace qrntest {
namespace {

namespace fs = std::filesystem;

// The trace is configured when the module is loaded: set it before any test.
const TraceCapture gTrace("qrnp11-persist-trace");

// ---- the fixture -------------------------------------------------------------

class PersistenceTest : public ObjectTest {
 protected:
  // Writes tokenInfo (when not empty), creates the token file, runs fill
  // (which may put items into the file before the module reads it), then
  // C_Initialize, a read-write session and a user login; session objects
  // left by earlier tests of this process are destroyed.
  void open(const std::string& tokenInfo = "", const std::function<void()>& fill = {}) {
    if (!tokenInfo.empty()) writeTokenInfo(tokenInfo);
    createTokenFile(tokenFile_, "Persistence", kPin);
    if (fill) fill();
    initialize();
    auto ids = slotList();
    ASSERT_FALSE(ids.empty());
    slot = ids[0];
    rw = openSession(slot);
    ASSERT_NE(rw, 0u);
    loginUser();
    for (CK_OBJECT_HANDLE h : handlesOf(Attrs().boolean(CKA_TOKEN, false))) {
      EXPECT_RV(CKR_OK, destroy(h));
    }
  }

  // A real close and reopen: C_Finalize, C_Initialize, a new read-write
  // session and a user login.
  void reopen(const std::string& tokenInfo = "") {
    restartModule(tokenInfo);
    loginUser();
  }

  // The one token object with this label, or 0.
  CK_OBJECT_HANDLE labelled(const std::string& label, CK_OBJECT_CLASS objectClass) {
    auto found = handlesOf(Attrs().text(CKA_LABEL, label).ulong(CKA_CLASS, objectClass));
    EXPECT_EQ(found.size(), 1u) << "objects of class " << objectClass << " labelled " << label;
    return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
  }

  // The token file as kdbtool and the data-store library see it.
  std::vector<KdbItem> items() { return kdbItems(tokenFile_, kPin); }
  Bytes exportedCertificate(const std::string& itemLabel) {
    return kdbExportedCertificate(tokenFile_, kPin, itemLabel);
  }
  Bytes storedCertificate(const std::string& itemLabel) {
    return ::qrntest::storedCertificate(tokenFile_, kPin, itemLabel);
  }
  ::testing::AssertionResult exportRefusesPlaceholder(const std::string& itemLabel) {
    return kdbRefusesPlaceholderExport(tokenFile_, kPin, itemLabel);
  }
  void importPair(const KeyMaterial& key, const std::string& itemLabel) {
    kdbImport(tokenFile_, kPin, key.keyPem, key.certPem, itemLabel);
  }

  // The three objects C_CreateObject makes of a key pair and its certificate;
  // an empty label leaves CKA_LABEL out.
  Attrs certificateObject(const KeyMaterial& key, const std::string& l) {
    return withLabel(certificateTemplate(key.cert, "").without(CKA_LABEL), l)
        .boolean(CKA_TOKEN, true)
        .bytes(CKA_ID, key.id);
  }
  Attrs publicObject(const KeyMaterial& key, const std::string& l) {
    return withLabel(rsaPublicTemplate(key.rsa, "").without(CKA_LABEL), l)
        .boolean(CKA_TOKEN, true)
        .bytes(CKA_ID, key.id)
        .bytes(CKA_SUBJECT, key.cert.subject);
  }
  Attrs privateObject(const KeyMaterial& key, const std::string& l) {
    return withLabel(rsaPrivateTemplate(key.rsa, "").without(CKA_LABEL), l)
        .boolean(CKA_TOKEN, true)
        .bytes(CKA_ID, key.id)
        .bytes(CKA_SUBJECT, key.cert.subject);
  }

  // Signs data with SHA-1 and the key's algorithm.
  Bytes sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const Bytes& data) {
    CK_MECHANISM m{mechanism, nullptr, 0};
    EXPECT_RV(CKR_OK, f->C_SignInit(rw, &m, key));
    Bytes input = data;
    CK_ULONG n = 0;
    EXPECT_RV(CKR_OK, f->C_Sign(rw, input.data(), input.size(), nullptr, &n));
    Bytes signature(n);
    EXPECT_RV(CKR_OK, f->C_Sign(rw, input.data(), input.size(), signature.data(), &n));
    signature.resize(n);
    return signature;
  }

  std::string tokenFile_ = inHome("qrncmspkcs11.tok");

 private:
  static Attrs withLabel(Attrs a, const std::string& l) {
    if (!l.empty()) a.text(CKA_LABEL, l);
    return a;
  }
};

// ---- a key pair with its certificate -----------------------------------------------

struct PairSource {
  const char* name;
  const char* algorithm;
  bool imported;  // kdbtool import, otherwise C_CreateObject
  CK_MECHANISM_TYPE signing;
};

void PrintTo(const PairSource& p, std::ostream* os) { *os << p.name; }

class PairWithCertificateTest : public PersistenceTest,
                                public ::testing::WithParamInterface<PairSource> {};

// Whether imported by kdbtool or created through C_CreateObject, the pair
// and its certificate come back as three objects: certificate, public and
// private key, consecutive handles, one label, one 20-byte CKA_ID; and stay
// so across a second close (the module's own save) and reopen.
TEST_P(PairWithCertificateTest, ComesBackAsThreeObjectsWithOneId) {
  const PairSource& source = GetParam();
  const auto key = makeKey(source.algorithm, std::string("Pair ") + source.name);
  if (source.imported) {
    open("", [&] { importPair(*key, "pair"); });
  } else {
    open();
    mustCreate(certificateObject(*key, "pair"));
    mustCreate(publicObject(*key, "pair"));
    mustCreate(privateObject(*key, "pair"));
  }
  CK_OBJECT_HANDLE highest = 0;
  for (CK_OBJECT_HANDLE h : tokenObjects()) highest = std::max(highest, h);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("after close and reopen number " + std::to_string(round));
    reopen();
    const auto objects = tokenObjects();
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_GT(objects[0], highest) << "handles keep counting across C_Finalize";
    EXPECT_EQ(objects[1], objects[0] + 1);
    EXPECT_EQ(objects[2], objects[0] + 2);
    const CK_OBJECT_CLASS classes[] = {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ulongValue(objects[i], CKA_CLASS), classes[i]);
      EXPECT_EQ(label(objects[i]), "pair");
      EXPECT_EQ(value(objects[i], CKA_ID), key->id) << "object " << i;
      EXPECT_EQ(value(objects[i], CKA_SUBJECT), key->cert.subject) << "object " << i;
    }
    EXPECT_EQ(value(objects[0], CKA_ID).size(), 20u);
    EXPECT_EQ(value(objects[0], CKA_VALUE), key->cert.der);
    if (std::string(source.algorithm) == "RSA") {
      EXPECT_EQ(value(objects[1], CKA_MODULUS), key->rsa.n);
      EXPECT_EQ(value(objects[2], CKA_MODULUS), key->rsa.n);
    }
    const Bytes data = bytesOf("signed after reopening");
    EXPECT_TRUE(
        verifiesWithCertificate(key->cert.der, data, sign(objects[2], source.signing, data)))
        << "the private key that came back belongs to the certificate";
    highest = objects[2];
  }
  EXPECT_EQ(items(), (std::vector<KdbItem>{{"key", "pair", hexOf(key->id)}}));
  EXPECT_EQ(exportedCertificate("pair"), key->cert.der)
      << "the real certificate, not a placeholder";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PairWithCertificateTest,
    ::testing::Values(PairSource{"ImportedRsa", "RSA", true, CKM_SHA1_RSA_PKCS},
                      PairSource{"ImportedEc", "EC", true, CKM_ECDSA_SHA1},
                      PairSource{"CreatedRsa", "RSA", false, CKM_SHA1_RSA_PKCS}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a key pair without certificate ------------------------------------------------------

struct PairKind {
  const char* name;
  CK_MECHANISM_TYPE generation;  // CKM_VENDOR_DEFINED: made with C_CreateObject
  CK_MECHANISM_TYPE signing;
  int signatureNid;  // of the placeholder certificate
};

void PrintTo(const PairKind& p, std::ostream* os) { *os << p.name; }

class PairWithoutCertificateTest : public PersistenceTest,
                                   public ::testing::WithParamInterface<PairKind> {};

// A key pair without certificate is written as one key item under a
// placeholder certificate signed with the pair's own algorithm; it comes
// back as the two key objects with the CKA_ID derived from the key.
TEST_P(PairWithoutCertificateTest, IsWrittenUnderAPlaceholderAndComesBackAsTwo) {
  const PairKind& kind = GetParam();
  open();
  Bytes expectedSubject{0x30, 0x00};  // generated keys have no subject: the empty name
  if (kind.generation == CKM_VENDOR_DEFINED) {
    const auto key = makeKey("RSA", "Created Pair", 1024);
    mustCreate(publicObject(*key, "pair"));
    mustCreate(privateObject(*key, "pair"));
    expectedSubject = key->cert.subject;
  } else {
    Attrs pub = Attrs().boolean(CKA_TOKEN, true).text(CKA_LABEL, "pair");
    Attrs priv = Attrs().boolean(CKA_TOKEN, true).text(CKA_LABEL, "pair");
    if (kind.generation == CKM_RSA_PKCS_KEY_PAIR_GEN) pub.ulong(CKA_MODULUS_BITS, 1024);
    if (kind.generation == CKM_DSA_KEY_PAIR_GEN) pub.ulong(CKA_PRIME_BITS, 1024);
    if (kind.generation == CKM_EC_KEY_PAIR_GEN) pub.bytes(CKA_EC_PARAMS, p256Params());
    CK_MECHANISM m{kind.generation, nullptr, 0};
    CK_OBJECT_HANDLE hp = 0, hk = 0;
    ASSERT_RV(CKR_OK, f->C_GenerateKeyPair(rw, &m, pub.data(), pub.count(), priv.data(),
                                           priv.count(), &hp, &hk));
  }
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));

  const auto listed = items();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].kind, "key");
  EXPECT_EQ(listed[0].label, "pair");
  EXPECT_TRUE(exportRefusesPlaceholder("pair"));
  const Bytes placeholder = storedCertificate("pair");
  EXPECT_EQ(placeholderProblems(placeholder, kind.signatureNid), "");
  EXPECT_EQ(subjectOf(placeholder), expectedSubject) << "the pair's CKA_SUBJECT";

  initialize();
  rw = openSession(slot = slotList()[0]);
  loginUser();
  const auto objects = tokenObjects();
  ASSERT_EQ(objects.size(), 2u) << "no certificate object for a placeholder";
  EXPECT_EQ(ulongValue(objects[0], CKA_CLASS), CKO_PUBLIC_KEY);
  EXPECT_EQ(ulongValue(objects[1], CKA_CLASS), CKO_PRIVATE_KEY);
  for (CK_OBJECT_HANDLE h : objects) {
    EXPECT_EQ(label(h), "pair");
    EXPECT_EQ(hexOf(value(h, CKA_ID)), listed[0].id);
    EXPECT_EQ(value(h, CKA_ID).size(), 20u);
  }
  const Bytes data = bytesOf("signed by the pair kept under a placeholder");
  EXPECT_TRUE(verifiesWithCertificate(placeholder, data, sign(objects[1], kind.signing, data)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PairWithoutCertificateTest,
                         ::testing::Values(PairKind{"CreatedRsa", CKM_VENDOR_DEFINED,
                                                    CKM_SHA1_RSA_PKCS, NID_sha1WithRSAEncryption},
                                           PairKind{"GeneratedRsa", CKM_RSA_PKCS_KEY_PAIR_GEN,
                                                    CKM_SHA1_RSA_PKCS, NID_sha1WithRSAEncryption},
                                           PairKind{"GeneratedDsa", CKM_DSA_KEY_PAIR_GEN,
                                                    CKM_DSA_SHA1, NID_dsaWithSHA1},
                                           PairKind{"GeneratedEc", CKM_EC_KEY_PAIR_GEN,
                                                    CKM_ECDSA_SHA1, NID_ecdsa_with_SHA1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A private key alone is kept under a placeholder of its own public half:
// it comes back with the public key it implies.
TEST_F(PersistenceTest, LonePrivateKeyComesBackWithItsPublicKey) {
  open();
  const auto key = makeKey("RSA", "Lone Key", 1024);
  mustCreate(privateObject(*key, "lone"));
  reopen();
  EXPECT_EQ(items(), (std::vector<KdbItem>{{"key", "lone", hexOf(key->id)}}));
  EXPECT_TRUE(exportRefusesPlaceholder("lone"));
  EXPECT_EQ(placeholderProblems(storedCertificate("lone"), NID_sha1WithRSAEncryption), "");
  const auto objects = tokenObjects();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(ulongValue(objects[0], CKA_CLASS), CKO_PUBLIC_KEY);
  EXPECT_EQ(value(objects[0], CKA_MODULUS), key->rsa.n);
  EXPECT_EQ(ulongValue(objects[1], CKA_CLASS), CKO_PRIVATE_KEY);
  for (CK_OBJECT_HANDLE h : objects) {
    EXPECT_EQ(label(h), "lone");
    EXPECT_EQ(value(h, CKA_ID), key->id);
  }
}

// Adding the certificate of a stored pair under the pair's label turns the
// placeholder into the real certificate.
TEST_F(PersistenceTest, CertificateJoinsThePairItNamesByLabel) {
  open();
  const auto key = makeKey("RSA", "Joined Pair", 1024);
  mustCreate(publicObject(*key, "k1"));
  mustCreate(privateObject(*key, "k1"));
  reopen();
  ASSERT_EQ(tokenObjects().size(), 2u);
  mustCreate(certificateObject(*key, "k1"));
  reopen();
  EXPECT_EQ(items(), (std::vector<KdbItem>{{"key", "k1", hexOf(key->id)}}));
  EXPECT_EQ(exportedCertificate("k1"), key->cert.der);
  const auto objects = tokenObjects();
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(ulongValue(objects[0], CKA_CLASS), CKO_CERTIFICATE);
}

// Every token object the module accepts is still there after a reopen.
class AcceptedObjectsTest;

struct AcceptedObjects {
  const char* name;
  std::function<void(AcceptedObjectsTest&)> create;
  size_t objects;    // token objects made
  const char* loss;  // what would be lost
};

void PrintTo(const AcceptedObjects& c, std::ostream* os) { *os << c.name; }

class AcceptedObjectsTest : public PersistenceTest,
                            public ::testing::WithParamInterface<AcceptedObjects> {
 public:
  void generateEcPair(const std::string& l) {
    Attrs pub =
        Attrs().boolean(CKA_TOKEN, true).text(CKA_LABEL, l).bytes(CKA_EC_PARAMS, p256Params());
    Attrs priv = Attrs().boolean(CKA_TOKEN, true).text(CKA_LABEL, l);
    CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hp = 0, hk = 0;
    EXPECT_RV(CKR_OK, f->C_GenerateKeyPair(rw, &m, pub.data(), pub.count(), priv.data(),
                                           priv.count(), &hp, &hk));
  }
  // The public and, when wanted, the private key object of a new RSA key.
  void createRsa(const std::string& l, bool withPrivate, const Bytes& subject) {
    const auto key = makeKey("RSA", "Accepted " + l, 1024);
    mustCreate(publicObject(*key, l).without(CKA_SUBJECT).bytes(CKA_SUBJECT, subject));
    if (withPrivate)
      mustCreate(privateObject(*key, l).without(CKA_SUBJECT).bytes(CKA_SUBJECT, subject));
  }
};

TEST_P(AcceptedObjectsTest, AreAllThereAfterReopen) {
  const AcceptedObjects& c = GetParam();
  open();
  c.create(*this);
  ASSERT_EQ(tokenObjects().size(), c.objects);
  reopen();
  EXPECT_EQ(tokenObjects().size(), c.objects) << c.loss;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedObjectsTest,
    ::testing::Values(
        AcceptedObjects{"TwoGeneratedPairsUnderOneLabel",
                        [](AcceptedObjectsTest& t) {
                          t.generateEcPair("gen");
                          t.generateEcPair("gen");
                        },
                        4,
                        "two generated key pairs with one label and no CKA_ID share the pair key "
                        "(empty CKA_ID, empty CKA_SUBJECT); the second pair must not replace the "
                        "first"},
        AcceptedObjects{
            "PairWhoseSubjectIsNotADerName",
            [](AcceptedObjectsTest& t) { t.createRsa("odd", true, bytesOf("not a name")); }, 2,
            "a key pair whose CKA_SUBJECT is not a DER Name is written under a "
            "placeholder with the empty name"},
        AcceptedObjects{"PublicKeyAlone",
                        [](AcceptedObjectsTest& t) {
                          t.createRsa("alone", false, Bytes{0x30, 0x00});
                        },
                        1,
                        "a token public key without private key or certificate is written as a "
                        "certificate item under a placeholder"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- labels --------------------------------------------------------------------------------

// A label names one item. Objects of another pair under a label already
// taken are written under a fresh label of their own, which a modifiable
// object takes as its CKA_LABEL; objects of one displaced pair stay
// together. With write-through the labels change right after each change.
class TakenLabelTest : public PersistenceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TakenLabelTest, SecondPairUnderATakenLabelGetsAFreshOne) {
  const bool writeThrough = GetParam();
  open(writeThrough ? "WriteThrough=true\n" : "");
  const auto first = makeKey("RSA", "First Pair", 1024);
  const auto second = makeKey("RSA", "Second Pair", 1024);
  const auto stranger = makeKey("RSA", "Stranger", 1024);
  const CK_OBJECT_HANDLE firstPub = mustCreate(publicObject(*first, "k1"));
  const CK_OBJECT_HANDLE firstPriv = mustCreate(privateObject(*first, "k1"));
  const CK_OBJECT_HANDLE cert = mustCreate(certificateObject(*stranger, "k1"));
  const CK_OBJECT_HANDLE secondPub = mustCreate(publicObject(*second, "k1"));
  const CK_OBJECT_HANDLE secondPriv = mustCreate(privateObject(*second, "k1"));
  if (!writeThrough) {
    EXPECT_EQ(label(cert), "k1") << "nothing is saved before C_Finalize";
    reopen();
  }

  // The item of each pair, by key identifier.
  std::map<std::string, KdbItem> byId;
  for (const KdbItem& item : items()) byId[item.id] = item;
  ASSERT_EQ(byId.size(), 3u);
  EXPECT_EQ(byId[hexOf(first->id)], (KdbItem{"key", "k1", hexOf(first->id)}));
  const KdbItem certItem = byId[hexOf(stranger->id)];
  const KdbItem secondItem = byId[hexOf(second->id)];
  EXPECT_EQ(certItem.kind, "cert");
  EXPECT_EQ(secondItem.kind, "key");
  EXPECT_TRUE(isFreshLabel(certItem.label)) << certItem.label;
  EXPECT_TRUE(isFreshLabel(secondItem.label)) << secondItem.label;
  EXPECT_NE(certItem.label, secondItem.label);

  if (writeThrough) {
    // The objects in memory carry the labels they were written under.
    EXPECT_EQ(label(firstPub), "k1");
    EXPECT_EQ(label(firstPriv), "k1");
    EXPECT_EQ(label(cert), certItem.label);
    EXPECT_EQ(label(secondPub), label(secondPriv)) << "the second pair stays together";
    EXPECT_EQ(label(secondPub), secondItem.label);
    reopen();
  }
  EXPECT_EQ(tokenObjects().size(), 5u);
  EXPECT_EQ(value(labelled("k1", CKO_PUBLIC_KEY), CKA_ID), first->id);
  EXPECT_EQ(value(labelled("k1", CKO_PRIVATE_KEY), CKA_ID), first->id);
  EXPECT_EQ(value(labelled(certItem.label, CKO_CERTIFICATE), CKA_VALUE), stranger->cert.der);
  EXPECT_EQ(value(labelled(secondItem.label, CKO_PUBLIC_KEY), CKA_ID), second->id);
  EXPECT_EQ(value(labelled(secondItem.label, CKO_PRIVATE_KEY), CKA_ID), second->id);
}

INSTANTIATE_TEST_SUITE_P(WriteThrough, TakenLabelTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// Unlabelled objects join the item of their pair, or start one under a fresh
// label; a modifiable object takes that label as its CKA_LABEL, one that is
// not modifiable keeps its empty label in memory until it is loaded again.
TEST_F(PersistenceTest, UnlabelledObjectsJoinTheirPairOrGetAFreshLabel) {
  open();
  const auto labelledPair = makeKey("RSA", "Labelled Pair", 1024);
  const auto loosePair = makeKey("RSA", "Loose Pair", 1024);
  const auto fixedCert = makeKey("RSA", "Fixed Certificate", 1024);
  mustCreate(publicObject(*labelledPair, "k2"));
  mustCreate(privateObject(*labelledPair, "k2"));
  const CK_OBJECT_HANDLE joining = mustCreate(certificateObject(*labelledPair, ""));
  mustCreate(publicObject(*loosePair, ""));
  mustCreate(privateObject(*loosePair, ""));
  mustCreate(certificateObject(*fixedCert, "").boolean(CKA_MODIFIABLE, false));
  EXPECT_EQ(label(joining), "") << "nothing saved yet without write-through";

  // The first save happens at this C_Finalize.
  restartModule("WriteThrough=true\n");
  loginUser();
  const auto listed = items();
  ASSERT_EQ(listed.size(), 3u);
  std::string looseLabel, fixedLabel;
  for (const KdbItem& item : listed) {
    if (item.id == hexOf(labelledPair->id)) {
      EXPECT_EQ(item, (KdbItem{"key", "k2", hexOf(labelledPair->id)}));
    } else if (item.id == hexOf(loosePair->id)) {
      EXPECT_EQ(item.kind, "key");
      looseLabel = item.label;
    } else {
      EXPECT_EQ(item, (KdbItem{"cert", item.label, hexOf(fixedCert->id)}));
      fixedLabel = item.label;
    }
  }
  EXPECT_TRUE(isFreshLabel(looseLabel)) << looseLabel;
  EXPECT_TRUE(isFreshLabel(fixedLabel)) << fixedLabel;
  EXPECT_EQ(exportedCertificate("k2"), labelledPair->cert.der) << "the certificate joined its pair";
  EXPECT_EQ(tokenObjects().size(), 6u);
  EXPECT_EQ(value(labelled("k2", CKO_CERTIFICATE), CKA_ID), labelledPair->id);
  EXPECT_EQ(value(labelled(looseLabel, CKO_PUBLIC_KEY), CKA_ID), loosePair->id);
  EXPECT_EQ(value(labelled(looseLabel, CKO_PRIVATE_KEY), CKA_ID), loosePair->id);
  EXPECT_EQ(value(labelled(fixedLabel, CKO_CERTIFICATE), CKA_VALUE), fixedCert->cert.der);

  // With write-through the save follows the change: modifiable objects show
  // their fresh label at once, a non-modifiable one does not.
  const auto wtPair = makeKey("RSA", "Write-through Pair", 1024);
  const CK_OBJECT_HANDLE wtPub = mustCreate(publicObject(*wtPair, ""));
  const CK_OBJECT_HANDLE wtPriv = mustCreate(privateObject(*wtPair, ""));
  const std::string wtLabel = label(wtPub);
  EXPECT_TRUE(isFreshLabel(wtLabel)) << wtLabel;
  EXPECT_EQ(label(wtPriv), wtLabel) << "the private key joined its public key";
  const auto wtFixed = makeKey("RSA", "Write-through Fixed", 1024);
  const CK_OBJECT_HANDLE fixed =
      mustCreate(certificateObject(*wtFixed, "").boolean(CKA_MODIFIABLE, false));
  EXPECT_EQ(label(fixed), "");
  const auto now = items();
  EXPECT_EQ(now.size(), 5u);
  EXPECT_TRUE(std::find(now.begin(), now.end(), KdbItem{"key", wtLabel, hexOf(wtPair->id)}) !=
              now.end())
      << "the pair is in the file before C_Finalize";
  EXPECT_EQ(std::count_if(now.begin(), now.end(),
                          [&](const KdbItem& i) {
                            return i.kind == "cert" && i.id == hexOf(wtFixed->id) &&
                                   isFreshLabel(i.label);
                          }),
            1);
}

// ---- when the file is written -----------------------------------------------------------------

class WriteTimingTest : public PersistenceTest, public ::testing::WithParamInterface<bool> {};

// With write-through every change is in the file at once (a second process
// sees it before C_Finalize); without it the file does not change before
// C_Finalize, which writes the final state.
TEST_P(WriteTimingTest, ChangesReachTheFileAfterEachChangeOrAtClose) {
  const bool writeThrough = GetParam();
  open(writeThrough ? "WriteThrough=true\n" : "WriteThrough=false\n");
  const auto a = makeKey("RSA", "Timing A", 1024);
  const auto b = makeKey("RSA", "Timing B", 1024);
  const std::string before = readFile(tokenFile_).value_or("");
  ASSERT_FALSE(before.empty());

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<KdbItem> state;  // the file's items after the change
  };
  CK_OBJECT_HANDLE certA = 0, certB = 0;
  const std::vector<Step> steps = {
      {"create A",
       [&] { certA = mustCreate(certificateObject(*a, "a")); },
       {{"cert", "a", hexOf(a->id)}}},
      {"create B",
       [&] { certB = mustCreate(certificateObject(*b, "b")); },
       {{"cert", "a", hexOf(a->id)}, {"cert", "b", hexOf(b->id)}}},
      {"rename A",
       [&] { EXPECT_RV(CKR_OK, set(certA, Attrs().text(CKA_LABEL, "renamed"))); },
       {{"cert", "b", hexOf(b->id)}, {"cert", "renamed", hexOf(a->id)}}},
      {"destroy B",
       [&] { EXPECT_RV(CKR_OK, destroy(certB)); },
       {{"cert", "renamed", hexOf(a->id)}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    if (writeThrough) {
      EXPECT_EQ(items(), step.state);
    } else {
      EXPECT_TRUE(readFile(tokenFile_) == before) << "the file changed before C_Finalize";
    }
  }
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  EXPECT_EQ(items(), steps.back().state);
  initialize();
}

INSTANTIATE_TEST_SUITE_P(WriteThrough, WriteTimingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// Return: from main without C_Finalize, so that the exit handlers close the
// token, as clients that never finalize leave it.
enum class Ending { Finalize, Exit, Kill, Return };

// What the child stores: secret keys and data objects are items of their
// own on a modern slot; a secret key created, or put on the token by
// C_UnwrapKey or C_DeriveKey.
enum class Stored { Certificate, SecretKey, DataObject, UnwrappedKey, DerivedKey };

bool isSecretKey(Stored stored) {
  return stored == Stored::SecretKey || stored == Stored::UnwrappedKey ||
         stored == Stored::DerivedKey;
}
KeyOrigin originOf(Stored stored) {
  if (stored == Stored::UnwrappedKey) return KeyOrigin::Unwrapped;
  if (stored == Stored::DerivedKey) return KeyOrigin::Derived;
  return KeyOrigin::Created;
}

struct ProcessEnd {
  const char* name;
  bool writeThrough;
  Ending ending;
  bool kept;
  Stored stored = Stored::Certificate;
};

void PrintTo(const ProcessEnd& p, std::ostream* os) { *os << p.name; }

class ProcessEndTest : public PersistenceTest, public ::testing::WithParamInterface<ProcessEnd> {};

const Bytes kChildSecret = bytesOf("child's AES key.");
const std::string kChildData = "a child's data";

// The token object a ProcessEndTest child stores, labelled "from-child";
// certFile: a PEM file of the certificate to store.
std::optional<Attrs> childObject(Stored stored, const std::string& certFile) {
  if (isSecretKey(stored)) {
    return secretKeyTemplate("from-child", kChildSecret, CKK_AES).boolean(CKA_TOKEN, true);
  }
  if (stored == Stored::DataObject) {
    return Attrs()
        .ulong(CKA_CLASS, CKO_DATA)
        .boolean(CKA_TOKEN, true)
        .text(CKA_LABEL, "from-child")
        .text(CKA_APPLICATION, "process end")
        .text(CKA_VALUE, kChildData);
  }
  const Bytes der = certificateDerOfPem(readFile(certFile).value_or(""));
  const X509Ptr parsed = parseCertificate(der);
  if (!parsed) return std::nullopt;
  TestCertificate cert;
  cert.der = der;
  cert.subject = cert.issuer = subjectOf(der);
  return certificateTemplate(cert, "from-child")
      .boolean(CKA_TOKEN, true)
      .bytes(CKA_ID, keyIdOf(X509_get0_pubkey(parsed.get())));
}

// The child of ProcessEndTest; args: the Ending, the PIN, a PEM file of the
// certificate to store, the Stored. No test macros here: the verdict is the
// exit status.
int processEndChild(const std::vector<std::string>& args) {
  const auto ending = static_cast<Ending>(std::stoi(args.at(0)));
  const auto stored = static_cast<Stored>(std::stoi(args.at(3)));
  std::optional<Attrs> object = childObject(stored, args.at(2));
  if (!object) return 9;
  CK_FUNCTION_LIST* f = p11();
  if (f == nullptr || f->C_Initialize(nullptr) != CKR_OK) return 10;
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  if (f->C_GetSlotList(CK_FALSE, slots, &count) != CKR_OK || count == 0) return 11;
  CK_SESSION_HANDLE s = 0;
  if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) !=
      CKR_OK) {
    return 12;
  }
  std::string pin = args.at(1);
  if (f->C_Login(s, CKU_USER, utf8(pin), pin.size()) != CKR_OK) return 13;
  CK_OBJECT_HANDLE h = 0;
  const CK_RV made = isSecretKey(stored)
                         ? makeAesKey(f, s, originOf(stored), kChildSecret, *object, &h)
                         : f->C_CreateObject(s, object->data(), object->count(), &h);
  if (made != CKR_OK) return 14;
  switch (ending) {
    case Ending::Finalize:
      quickExit(f->C_Finalize(nullptr) == CKR_OK ? 0 : 15);
    case Ending::Exit:
      quickExit(0);
    case Ending::Kill:
      killSelf();
    case Ending::Return:
      return 0;
  }
  return 16;
}
const ChildRegistration kProcessEndChild("persistence-end", &processEndChild);

// A child process opens the token, creates a token object (a certificate,
// or on a modern slot a data object or a secret key, created, unwrapped or
// derived) and ends: with
// C_Finalize, at once with no exit handler run, killed, or returning from
// main to the exit handlers. Without write-through only the closed token
// keeps the object; what the file held before is there either way.
TEST_P(ProcessEndTest, ObjectSurvivesOnlyWhatWasWritten) {
  const ProcessEnd& end = GetParam();
  const bool modern = end.stored != Stored::Certificate;
  open(std::string(modern ? "Profile=modern\n" : "") +
       (end.writeThrough ? "WriteThrough=true\n" : ""));
  const auto key = makeKey("RSA", "Child Object", 1024);
  // Something the file already holds, which a kill must leave alone.
  const auto held = makeKey("RSA", "Held Object", 1024);
  mustCreate(certificateObject(*held, "held"));
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  const std::string before = readFile(tokenFile_).value_or("");
  const KdbItem heldItem{"cert", "held", hexOf(held->id)};
  ASSERT_EQ(items(), std::vector<KdbItem>{heldItem});

  const std::string certFile = workDir() + "/child.crt";
  writeFile(certFile, key->certPem);
  ChildProcess child("persistence-end", {std::to_string(static_cast<int>(end.ending)), kPin,
                                         certFile, std::to_string(static_cast<int>(end.stored))});
  ASSERT_TRUE(child.started()) << child.error();
  const ChildProcess::Exit exit = child.wait();
  removeFile(certFile);
  if (end.ending == Ending::Kill) {
    ASSERT_TRUE(exit.killed) << "status " << exit.status;
  } else {
    ASSERT_EQ(exit.status, 0) << "child failed at step " << exit.status;
  }

  if (end.kept) {
    const KdbItem childItem = isSecretKey(end.stored) ? KdbItem{"secret", "from-child", "?"}
                              : end.stored == Stored::DataObject
                                  ? KdbItem{"data", "from-child", "?"}
                                  : KdbItem{"cert", "from-child", hexOf(key->id)};
    std::vector<KdbItem> expected{childItem, heldItem};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(items(), expected);
  } else {
    EXPECT_TRUE(readFile(tokenFile_) == before) << "the file changed";
    EXPECT_EQ(items(), std::vector<KdbItem>{heldItem});
  }
  initialize();
  rw = openSession(slot = slotList()[0]);
  loginUser();
  EXPECT_EQ(handlesOf(Attrs().text(CKA_LABEL, "held")).size(), 1u);
  const auto found = handlesOf(Attrs().text(CKA_LABEL, "from-child"));
  ASSERT_EQ(found.size(), end.kept ? 1u : 0u);
  if (!end.kept) return;
  if (isSecretKey(end.stored)) {
    EXPECT_EQ(ulongValue(found[0], CKA_KEY_TYPE), CKK_AES);
    EXPECT_EQ(ulongValue(found[0], CKA_VALUE_LEN), kChildSecret.size());
    // The key of the child's value, whichever way the child made it: its
    // check value is that of a key made here of the value.
    const CK_OBJECT_HANDLE here = mustCreate(secretKeyTemplate("here", kChildSecret, CKK_AES));
    EXPECT_EQ(value(found[0], CKA_CHECK_VALUE), value(here, CKA_CHECK_VALUE));
  } else if (end.stored == Stored::DataObject) {
    EXPECT_EQ(value(found[0], CKA_VALUE), bytesOf(kChildData));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ProcessEndTest,
    ::testing::Values(ProcessEnd{"FinalizedWithoutWriteThrough", false, Ending::Finalize, true},
                      ProcessEnd{"ExitedWithoutWriteThrough", false, Ending::Exit, false},
                      ProcessEnd{"KilledWithoutWriteThrough", false, Ending::Kill, false},
                      ProcessEnd{"KilledWithWriteThrough", true, Ending::Kill, true},
                      ProcessEnd{"SecretKeyExitedWithoutWriteThrough", false, Ending::Exit, false,
                                 Stored::SecretKey},
                      ProcessEnd{"SecretKeyLeftToTheExitHandlers", false, Ending::Return, true,
                                 Stored::SecretKey},
                      ProcessEnd{"DataObjectLeftToTheExitHandlers", false, Ending::Return, true,
                                 Stored::DataObject},
                      ProcessEnd{"SecretKeyKilledWithoutWriteThrough", false, Ending::Kill, false,
                                 Stored::SecretKey},
                      ProcessEnd{"SecretKeyKilledWithWriteThrough", true, Ending::Kill, true,
                                 Stored::SecretKey},
                      ProcessEnd{"DataObjectKilledWithoutWriteThrough", false, Ending::Kill, false,
                                 Stored::DataObject},
                      ProcessEnd{"DataObjectKilledWithWriteThrough", true, Ending::Kill, true,
                                 Stored::DataObject},
                      ProcessEnd{"UnwrappedKeyKilledWithoutWriteThrough", false, Ending::Kill,
                                 false, Stored::UnwrappedKey},
                      ProcessEnd{"UnwrappedKeyKilledWithWriteThrough", true, Ending::Kill, true,
                                 Stored::UnwrappedKey},
                      ProcessEnd{"UnwrappedKeyLeftToTheExitHandlers", false, Ending::Return, true,
                                 Stored::UnwrappedKey},
                      ProcessEnd{"DerivedKeyKilledWithoutWriteThrough", false, Ending::Kill, false,
                                 Stored::DerivedKey},
                      ProcessEnd{"DerivedKeyKilledWithWriteThrough", true, Ending::Kill, true,
                                 Stored::DerivedKey},
                      ProcessEnd{"DerivedKeyExitedWithoutWriteThrough", false, Ending::Exit, false,
                                 Stored::DerivedKey}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that never calls C_Finalize (OpenSSL's engine, p11tool) and
// returns from main: the module is torn down by the exit handlers. Its token
// file then holds what it held plus what the client stored, with or without
// write-through: private keys included, nothing dropped.
class UnfinalizedClientTest : public PersistenceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnfinalizedClientTest, ExitWithoutFinalizeKeepsEveryKey) {
  open(GetParam() ? "WriteThrough=true\n" : "");
  CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  auto generate = [&](const std::string& label, CK_SESSION_HANDLE session) {
    Attrs pub =
        Attrs().bytes(CKA_EC_PARAMS, p256Params()).boolean(CKA_TOKEN, true).text(CKA_LABEL, label);
    Attrs priv = Attrs()
                     .boolean(CKA_TOKEN, true)
                     .boolean(CKA_PRIVATE, true)
                     .boolean(CKA_SIGN, true)
                     .text(CKA_LABEL, label);
    CK_OBJECT_HANDLE pubKey = 0;
    CK_OBJECT_HANDLE privKey = 0;
    return f->C_GenerateKeyPair(session, &mechanism, pub.data(), pub.count(), priv.data(),
                                priv.count(), &pubKey, &privKey);
  };
  ASSERT_RV(CKR_OK, generate("kept", rw));
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  ASSERT_EQ(items().size(), 1u);

  // A process of its own, so that its exit handlers tear down only its copy
  // of the module.
  std::string output;
  EXPECT_EQ(runProgram({QRN_UNFINALIZED_CLIENT_PATH, modulePath(), kPin, "added"}, &output), 0)
      << output;
  const std::vector<KdbItem> stored = items();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].kind, "key");
  EXPECT_EQ(stored[0].label, "added");
  EXPECT_EQ(stored[1].kind, "key");
  EXPECT_EQ(stored[1].label, "kept");
  initialize();
  rw = openSession(slot = slotList()[0]);
  loginUser();
  EXPECT_EQ(handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY)).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(WriteThrough, UnfinalizedClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// A token that changed nothing writes nothing: after a login, searches,
// reads and a logout the file is byte for byte what it was, also at close.
TEST_F(PersistenceTest, TokenWithoutChangesLeavesTheFileAlone) {
  const auto key = makeKey("RSA", "Untouched", 1024);
  open("", [&] { importPair(*key, "pair"); });
  const std::string before = readFile(tokenFile_).value_or("");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(handlesOf(Attrs().text(CKA_LABEL, "pair")).size(), 3u);
  for (CK_OBJECT_HANDLE h : tokenObjects()) value(h, CKA_LABEL);
  logout();
  loginUser();
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  EXPECT_TRUE(readFile(tokenFile_) == before) << "a save without changes wrote the file";
  initialize();
}

// A token file deleted while the module has it open stays deleted: the save
// at close finds no file to take in and writes nothing, unsaved changes and
// all, rather than bring the token back.
TEST_F(PersistenceTest, DeletedTokenFileIsNotWrittenAgain) {
  open();
  const auto key = makeKey("RSA", "Unsaved", 1024);
  mustCreate(certificateObject(*key, "unsaved"));
  removeFile(tokenFile_);
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  EXPECT_FALSE(fileExists(tokenFile_));
  initialize();
}

// kdbtool import into a file the module has open: the module shows the
// imported item at its next call, and its own save (here at close, with an
// unsaved object of its own) keeps it.
TEST_F(PersistenceTest, ImportWhileOpenIsSeenAndKept) {
  open();
  const auto own = makeKey("RSA", "Own Object", 1024);
  const auto imported = makeKey("RSA", "Imported Meanwhile", 1024);
  mustCreate(certificateObject(*own, "own"));
  importPair(*imported, "imported");
  EXPECT_EQ(handlesOf(Attrs().text(CKA_LABEL, "imported")).size(), 3u)
      << "the module takes in what kdbtool wrote";
  EXPECT_EQ(handlesOf(Attrs().text(CKA_LABEL, "own")).size(), 1u);
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  EXPECT_EQ(items(), (std::vector<KdbItem>{{"cert", "own", hexOf(own->id)},
                                           {"key", "imported", hexOf(imported->id)}}));
  initialize();
}

// A token certificate whose value is no certificate would be lost at the
// next save, or keep the token from opening: it is refused when it is made
// or changed, and the file never sees it.
TEST_F(PersistenceTest, CertificateValueThatWouldNotLoadIsRefused) {
  open("WriteThrough=true\n");
  const auto key = makeKey("RSA", "Valid", 1024);
  const CK_OBJECT_HANDLE good = mustCreate(certificateObject(*key, "good"));
  const std::string before = readFile(tokenFile_).value_or("");
  const Bytes garbage = bytesOf("not a certificate");
  Bytes cut = key->cert.der;
  cut.resize(cut.size() / 2);
  for (const Bytes& bad : {garbage, cut}) {
    Attrs cert = certificateObject(*key, "bad").without(CKA_VALUE).bytes(CKA_VALUE, bad);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, create(rw, cert, &h));
    const CK_RV changed = set(good, Attrs().bytes(CKA_VALUE, bad));
    EXPECT_TRUE(changed == CKR_ATTRIBUTE_VALUE_INVALID || changed == CKR_ATTRIBUTE_READ_ONLY)
        << rvName(changed);
  }
  EXPECT_EQ(value(good, CKA_VALUE), key->cert.der);
  EXPECT_TRUE(handlesOf(Attrs().text(CKA_LABEL, "bad")).empty());
  EXPECT_TRUE(readFile(tokenFile_) == before);
}

// ---- write-protected tokens ---------------------------------------------------------------------

class WriteProtectedTest : public PersistenceTest,
                           public ::testing::WithParamInterface<const char*> {};

// A write-protected token reads its file and never writes it: every write
// is refused and the file keeps its bytes, also through C_Finalize.
TEST_P(WriteProtectedTest, NeverWritesTheFile) {
  const auto key = makeKey("RSA", "Protected Pair", 1024);
  open(std::string("TokenFlags=") + GetParam() + "\nWriteThrough=true\n",
       [&] { importPair(*key, "protected"); });
  const std::string before = readFile(tokenFile_).value_or("");
  const auto objects = tokenObjects();
  ASSERT_EQ(objects.size(), 3u);
  const CK_OBJECT_HANDLE cert = objects[0];
  EXPECT_FALSE(boolValue(cert, CKA_MODIFIABLE)) << "objects of a write-protected token";

  const auto other = makeKey("RSA", "Refused", 1024);
  Attrs newCert = certificateObject(*other, "refused");
  CK_OBJECT_HANDLE h = 0;
  EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, create(rw, newCert, &h));
  Attrs pub = Attrs().boolean(CKA_TOKEN, true).bytes(CKA_EC_PARAMS, p256Params());
  Attrs priv = Attrs().boolean(CKA_TOKEN, true);
  CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hp = 0, hk = 0;
  EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_GenerateKeyPair(rw, &gen, pub.data(), pub.count(),
                                                            priv.data(), priv.count(), &hp, &hk));
  EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, set(cert, Attrs().text(CKA_LABEL, "changed")))
      << "a loaded object of a write-protected token is not modifiable";
  EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, destroy(cert));
  std::string pin = kPin, newPin = "another-pin";
  EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED,
            f->C_SetPIN(rw, utf8(pin), pin.size(), utf8(newPin), newPin.size()));
  logout();
  loginSO();
  EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, f->C_InitPIN(rw, utf8(newPin), newPin.size()));
  logout();
  EXPECT_RV(CKR_OK, f->C_CloseAllSessions(slot));
  std::string tokenLabel = padded("wiped", 32);
  EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED,
            f->C_InitToken(slot, utf8(pin), pin.size(), utf8(tokenLabel)));
  rw = openSession(slot);
  loginUser();
  const CK_OBJECT_HANDLE session =
      mustCreate(certificateObject(*other, "session").without(CKA_TOKEN));
  EXPECT_RV(CKR_OK, set(session, Attrs().text(CKA_LABEL, "session objects still change")));
  const auto now = tokenObjects();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0], objects[0]);
  EXPECT_EQ(now[1], objects[1]);

  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  EXPECT_TRUE(readFile(tokenFile_) == before) << "the file changed";
  EXPECT_EQ(items(), (std::vector<KdbItem>{{"key", "protected", hexOf(key->id)}}));
  initialize();
  rw = openSession(slot = slotList()[0]);
  loginUser();
  EXPECT_EQ(tokenObjects().size(), 3u);
  EXPECT_RV(CKR_OK, destroy(session));
}

// CKF_WRITE_PROTECTED alone, and with the default flags.
INSTANTIATE_TEST_SUITE_P(Flags, WriteProtectedTest, ::testing::Values("0x2", "0xF"),
                         [](const auto& info) { return std::string(info.param).substr(2); });

// ---- C_InitToken --------------------------------------------------------------------------------

struct InitTokenCase {
  const char* name;
  bool rightPin;
  bool writeThrough;
};

void PrintTo(const InitTokenCase& p, std::ostream* os) { *os << p.name; }

class InitTokenTest : public PersistenceTest,
                      public ::testing::WithParamInterface<InitTokenCase> {};

// C_InitToken with the key-database PIN as SO PIN empties the token: after
// a reopen no object is left and the file holds no item. A wrong PIN
// deletes nothing.
TEST_P(InitTokenTest, EmptiesTheTokenForGood) {
  const InitTokenCase& c = GetParam();
  const auto key = makeKey("RSA", "Doomed Pair", 1024);
  open(c.writeThrough ? "WriteThrough=true\n" : "", [&] { importPair(*key, "doomed"); });
  ASSERT_EQ(tokenObjects().size(), 3u);
  EXPECT_RV(CKR_OK, f->C_CloseAllSessions(slot));
  std::string pin = c.rightPin ? kPin : "not-the-pin";
  std::string tokenLabel = padded("emptied", 32);
  EXPECT_RV(c.rightPin ? CKR_OK : CKR_PIN_INCORRECT,
            f->C_InitToken(slot, utf8(pin), pin.size(), utf8(tokenLabel)));
  rw = openSession(slot);
  EXPECT_EQ(tokenObjects().size(), c.rightPin ? 0u : 3u);

  reopen();
  EXPECT_EQ(tokenObjects().size(), c.rightPin ? 0u : 3u);
  if (c.rightPin) {
    EXPECT_TRUE(items().empty());
  } else {
    EXPECT_EQ(items(), (std::vector<KdbItem>{{"key", "doomed", hexOf(key->id)}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Pins, InitTokenTest,
                         ::testing::Values(InitTokenCase{"RightPin", true, false},
                                           InitTokenCase{"RightPinWriteThrough", true, true},
                                           InitTokenCase{"WrongPin", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- secret keys and handles
// ----------------------------------------------------------------------

class SecretKeyTest : public PersistenceTest, public ::testing::WithParamInterface<bool> {};

// A token secret key works while the token is open, also across logout and
// login, is never written (the certificate beside it is), and is gone after
// a reopen.
TEST_P(SecretKeyTest, IsUsableWhileOpenAndGoneAfterReopen) {
  open(GetParam() ? "WriteThrough=true\n" : "");
  const Bytes keyBytes = bytesOf("0123456789abcdef");
  const CK_OBJECT_HANDLE secret =
      mustCreate(secretKeyTemplate("token-aes", keyBytes).boolean(CKA_TOKEN, true));
  const auto key = makeKey("RSA", "Beside The Secret", 1024);
  mustCreate(certificateObject(*key, "beside"));

  Bytes iv(16, 0x42);
  const Bytes plain = bytesOf("sixteen byte msg");
  // What OpenSSL makes of the same key, IV and block.
  Bytes expected(32);
  int n1 = 0, n2 = 0;
  {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, keyBytes.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    EVP_EncryptUpdate(c.get(), expected.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c.get(), expected.data() + n1, &n2);
    expected.resize(static_cast<size_t>(n1 + n2));
  }
  auto encrypt = [&](CK_OBJECT_HANDLE h) {
    CK_MECHANISM m{CKM_AES_CBC, iv.data(), static_cast<CK_ULONG>(iv.size())};
    CK_RV rv = f->C_EncryptInit(rw, &m, h);
    if (rv != CKR_OK) return std::make_pair(rv, Bytes{});
    Bytes in = plain, out(64);
    CK_ULONG n = out.size();
    rv = f->C_Encrypt(rw, in.data(), in.size(), out.data(), &n);
    out.resize(rv == CKR_OK ? n : 0);
    return std::make_pair(rv, out);
  };
  EXPECT_EQ(encrypt(secret), std::make_pair(CKR_OK, expected));
  logout();
  loginUser();
  EXPECT_EQ(encrypt(secret), std::make_pair(CKR_OK, expected)) << "across logout and login";
  if (GetParam()) {
    EXPECT_EQ(items(), (std::vector<KdbItem>{{"cert", "beside", hexOf(key->id)}}));
  }

  reopen();
  EXPECT_EQ(items(), (std::vector<KdbItem>{{"cert", "beside", hexOf(key->id)}}));
  EXPECT_TRUE(handlesOf(Attrs().ulong(CKA_CLASS, CKO_SECRET_KEY)).empty());
  EXPECT_EQ(handlesOf(Attrs().boolean(CKA_TOKEN, true)).size(), 1u);
  EXPECT_NE(encrypt(secret).first, CKR_OK) << "the old handle names nothing";
}

INSTANTIATE_TEST_SUITE_P(WriteThrough, SecretKeyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// Loaded private token objects get new handles at C_Logout; public ones keep
// theirs; the renewed objects are written once, not lost or doubled.
TEST_F(PersistenceTest, PrivateTokenObjectsGetNewHandlesAtLogout) {
  const auto key = makeKey("RSA", "Renewed Pair", 1024);
  open("", [&] { importPair(*key, "renewed"); });
  const auto before = tokenObjects();
  ASSERT_EQ(before.size(), 3u);
  const CK_OBJECT_HANDLE cert = before[0], pub = before[1], priv = before[2];
  EXPECT_TRUE(boolValue(priv, CKA_PRIVATE));

  logout();
  EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, read(priv, CKA_LABEL).rv);
  EXPECT_EQ(label(cert), "renewed");
  EXPECT_EQ(label(pub), "renewed");
  loginUser();
  EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, read(priv, CKA_LABEL).rv) << "the old handle stays invalid";
  const auto after = tokenObjects();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], cert);
  EXPECT_EQ(after[1], pub);
  EXPECT_GT(after[2], priv);
  EXPECT_EQ(value(after[2], CKA_ID), key->id);

  reopen();
  EXPECT_EQ(items(), (std::vector<KdbItem>{{"key", "renewed", hexOf(key->id)}}));
  EXPECT_EQ(tokenObjects().size(), 3u);
}

// ---- a save that fails
// ----------------------------------------------------------------------------

class FailedSaveTest : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    tokenDir_ = inHome("tokdir");
    fs::create_directories(tokenDir_);
    tokenFile_ = tokenDir_ + "/p.tok";
  }
  std::string tokenDir_;
};

// With write-through, a change whose save fails answers CKR_DEVICE_ERROR
// and is undone in memory: a created object is gone, a changed attribute has
// its old value, a destroyed object is back under its handle; the file keeps
// its bytes. A retry then stores the change once, and the next save (the next
// change, or C_Finalize) writes exactly what was accepted.
class FailedWriteThroughTest : public FailedSaveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedWriteThroughTest, FailedChangeIsUndoneAndARetryStoresItOnce) {
  const bool mendByChange = GetParam();
  open("KDB=tokdir/p.tok\nWriteThrough=true\n");
  const auto first = makeKey("RSA", "Saved First", 1024);
  const auto second = makeKey("RSA", "Refused Second", 1024);
  const auto third = makeKey("RSA", "Mending Third", 1024);
  const CK_OBJECT_HANDLE saved = mustCreate(certificateObject(*first, "first"));
  const CK_OBJECT_HANDLE doomed = mustCreate(certificateObject(*third, "doomed"));
  ASSERT_EQ(items().size(), 2u);
  const std::string before = readFile(tokenFile_).value_or("");

  {
    WriteRefusingDirectory refusing(tokenDir_);
    if (!refusing.engaged()) {
      GTEST_SKIP() << "cannot make " << tokenDir_ << " refuse writes here";
    }
    Attrs refused = certificateObject(*second, "second");
    CK_OBJECT_HANDLE h = 0;
    EXPECT_RV(CKR_DEVICE_ERROR, create(rw, refused, &h));
    EXPECT_TRUE(handlesOf(Attrs().text(CKA_LABEL, "second")).empty())
        << "a create whose save failed leaves no object";
    EXPECT_RV(CKR_DEVICE_ERROR, set(saved, Attrs().text(CKA_LABEL, "first-renamed")));
    EXPECT_EQ(label(saved), "first") << "a change whose save failed is set back";
    EXPECT_RV(CKR_DEVICE_ERROR, destroy(doomed));
    EXPECT_EQ(label(doomed), "doomed") << "a destroy whose save failed keeps the object";
    EXPECT_TRUE(readFile(tokenFile_) == before) << "a failed save leaves the file as it was";
  }

  // The application retries the create: one object, not two.
  mustCreate(certificateObject(*second, "second"));
  std::vector<KdbItem> expected{{"cert", "doomed", hexOf(third->id)},
                                {"cert", "first", hexOf(first->id)},
                                {"cert", "second", hexOf(second->id)}};
  if (mendByChange) {
    EXPECT_RV(CKR_OK, destroy(doomed));
    expected.erase(expected.begin());
  } else {
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    initialize();
  }
  EXPECT_EQ(items(), expected) << "the file holds what was accepted, once";
  const auto stray = std::count_if(fs::directory_iterator(tokenDir_), fs::directory_iterator{},
                                   [](const fs::directory_entry& e) {
                                     const std::string name = e.path().filename().string();
                                     return name != "p.tok" && name != "p.tok.lock";
                                   });
  EXPECT_EQ(stray, 0) << "no temporary file left in the token directory";
}

INSTANTIATE_TEST_SUITE_P(Mends, FailedWriteThroughTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NextChange" : "Finalize"; });

// Without write-through a save that fails at close is traced; the file keeps
// its previous content and still opens with the PIN.
TEST_F(FailedSaveTest, FailedSaveAtCloseIsTracedAndKeepsTheFile) {
  open("KDB=tokdir/p.tok\n");
  const auto key = makeKey("RSA", "Unsaved", 1024);
  mustCreate(certificateObject(*key, "unsaved"));
  const std::string before = readFile(tokenFile_).value_or("");
  const size_t traceBefore = gTrace.text().size();
  {
    WriteRefusingDirectory refusing(tokenDir_);
    if (!refusing.engaged()) {
      GTEST_SKIP() << "cannot make " << tokenDir_ << " refuse writes here";
    }
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    EXPECT_TRUE(readFile(tokenFile_) == before);
  }
  const std::string trace = gTrace.text().substr(traceBefore);
  EXPECT_NE(trace.find("comp=0x200 level=0x2 EXCEPTION"), std::string::npos) << trace;
  EXPECT_NE(trace.find(tokenFile_), std::string::npos) << "no trace record names the token file:\n"
                                                       << trace;
  EXPECT_TRUE(items().empty()) << "the file keeps what it held";
  initialize();
  rw = openSession(slot = slotList()[0]);
  loginUser();
  EXPECT_TRUE(tokenObjects().empty());
}

}  // namespace
}  // namespace qrntest
