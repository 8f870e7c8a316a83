// Key databases whose items the module cannot use: a key or certificate item
// that does not decode, or a key of an algorithm the module does not know,
// keeps the token closed (the login is refused) and leaves the file as it was;
// a request item that does not decode only ends the loading of request items;
// on a modern slot a secret-key item the module cannot read (a key type it
// does not know, a value of the wrong length), or a data item marked as a
// domain that is none (another algorithm's identifier, a value that is no
// domain), gives no object, the others load, and saves carry it over as
// found. Every case writes a trace record
// saying why.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <string>

#include "keydb/qrndatastore.h"
#include "keydb/qrnitemattributes.h"
#include "trace_capture.h"

using namespace qrntest;

namespace {

// Error records only: the module reads the trace settings when it is loaded.
const TraceCapture gTrace("qrnp11-bad-items-trace", "0x2");

const std::string kPin = "bad-items-pin";

QRNBuffer pkcs8Of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  QRNBuffer out(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr)));
  unsigned char* p = out.getValue();
  i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

// A certificate for the key, signed by signer (the key itself when it can
// sign).
QRNBuffer certificateOf(EVP_PKEY* key, EVP_PKEY* signer = nullptr) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 5);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bad items"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_sign(x, signer != nullptr ? signer : key, EVP_sha256());
  QRNBuffer out(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = out.getValue();
  i2d_X509(x, &p);
  X509_free(x);
  return out;
}

struct Keys {
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  // A key agreement key: an algorithm the module has no keys of.
  EVP_PKEY* x25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ~Keys() {
    EVP_PKEY_free(ec);
    EVP_PKEY_free(x25519);
  }
};

const QRNBuffer kGarbage("\x30\x82\x01\x00garbage that is no DER", 26);

// A data item of a DH domain as a modern slot writes one: the algorithm's
// identifier, the DER domain, the stored key type.
QRNDataItem dhDomainItem(const QRNBuffer& objectId, const QRNBuffer& value, const char* label) {
  QRNDataItem item(QRNBuffer(), objectId, value, label, false);
  const uint8_t dh[4] = {0, 0, 0, static_cast<uint8_t>(CKK_DH)};
  item.setAttributes(
      QRNItemAttributes::encode({{QRNItemAttributes::kDomainParameters,
                                  static_cast<uint32_t>(CKA_KEY_TYPE), QRNBuffer(dh, 4)}}));
  return item;
}

const QRNBuffer kDhOid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x03\x01", 11);
const QRNBuffer kDsaOid("\x06\x07\x2a\x86\x48\xce\x38\x04\x01", 9);

// The DER DHParameter of RFC 7919's ffdhe2048.
QRNBuffer dhParameters() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  char group[] = "ffdhe2048";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_paramgen_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_params(ctx, params) != 1 || EVP_PKEY_paramgen(ctx, &key) != 1) {
    ADD_FAILURE() << "no ffdhe2048";
  }
  EVP_PKEY_CTX_free(ctx);
  unsigned char* der = nullptr;
  const int n = key != nullptr ? i2d_KeyParams(key, &der) : 0;
  QRNBuffer out = n > 0 ? QRNBuffer(der, static_cast<size_t>(n)) : QRNBuffer();
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

struct BadItemCase {
  const char* name;
  std::function<void(QRNDataStore&, const Keys&)> fill;
  CK_RV login;     // what C_Login answers
  size_t objects;  // token objects afterwards (when the login works)
  // A modern slot, whose secret-key and data items the module reads: one it
  // cannot read gives no object, and a save (a new object here) carries it
  // over as it was.
  bool modern = false;
};

void PrintTo(const BadItemCase& c, std::ostream* os) { *os << c.name; }

class BadItemsTest : public ModuleTest, public ::testing::WithParamInterface<BadItemCase> {};

TEST_P(BadItemsTest, OpeningAnswersAndLeavesTheFile) {
  const BadItemCase& c = GetParam();
  const Keys keys;
  ASSERT_NE(keys.ec, nullptr);
  ASSERT_NE(keys.x25519, nullptr);
  const std::string path = inHome("qrncmspkcs11.tok");
  if (c.modern) writeTokenInfo("Profile=modern\n");
  {
    auto store = QRNDataStore::create(path, QRNPasswordEncryptor(kPin.data(), kPin.size()), "bad",
                                      QRNKdfParams{1u << 10, 8, 1});
    c.fill(*store, keys);
    store->commit();
  }
  const auto before = readFile(path);
  ASSERT_TRUE(before.has_value());
  gTrace.clear();

  const CK_SLOT_ID slot = initializeSingleSlot();
  const CK_SESSION_HANDLE session = openSession(slot);
  EXPECT_RV(c.login, login(session, CKU_USER, kPin));
  if (c.login == CKR_OK) {
    ASSERT_RV(CKR_OK, f->C_FindObjectsInit(session, nullptr, 0));
    CK_OBJECT_HANDLE handles[16];
    CK_ULONG count = 0;
    ASSERT_RV(CKR_OK, f->C_FindObjects(session, handles, 16, &count));
    EXPECT_EQ(count, c.objects);
    f->C_FindObjectsFinal(session);
    if (c.modern) {
      CK_OBJECT_CLASS data = CKO_DATA;
      CK_BBOOL yes = CK_TRUE;
      char label[] = "saved beside";
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},
                          {CKA_TOKEN, &yes, sizeof yes},
                          {CKA_LABEL, label, sizeof label - 1}};
      CK_OBJECT_HANDLE h = 0;
      ASSERT_RV(CKR_OK, f->C_CreateObject(session, t, 3, &h));
    }
    ASSERT_RV(CKR_OK, f->C_Logout(session));
  }
  ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
  if (c.modern) {
    const QRNPasswordEncryptor pin(kPin.data(), kPin.size());
    const auto written = QRNDataStore::open(path, pin, true);
    ASSERT_NE(readFile(path), before) << "the new object was saved";
    // The file as the test wrote it, for the items it held.
    const QRNBuffer image(reinterpret_cast<const uint8_t*>(before->data()), before->size());
    const auto original = QRNDataStore::openImage(image, pin);
    ASSERT_EQ(written->getDataItems().size(), original->getDataItems().size() + 1);
    // The save writes the items it read first, so compare by identifier.
    auto byId = [](std::vector<QRNSecretKeyItem> items) {
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.getId() < b.getId(); });
      return items;
    };
    EXPECT_EQ(byId(written->getSecretKeyItems()), byId(original->getSecretKeyItems()))
        << "every secret-key item, the unreadable one too, is carried over as it was";
    for (const QRNDataItem& item : original->getDataItems()) {
      const auto& all = written->getDataItems();
      EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                              [&](const QRNDataItem& w) {
                                return w == item && w.getAttributes() == item.getAttributes();
                              }))
          << "data item " << item.getLabel() << " is carried over as it was";
    }
    const auto trace = readFile(gTrace.path()).value_or("");
    auto traced = [&](const QRNStoreItem& item) {
      if (item.getLabel() == QRNString("good")) return;
      EXPECT_NE(trace.find(qrnHex(item.getId().get())), std::string::npos)
          << "the trace names the item it could not read:\n"
          << trace;
    };
    for (const QRNSecretKeyItem& item : original->getSecretKeyItems()) traced(item);
    for (const QRNDataItem& item : original->getDataItems()) traced(item);
  }
  if (c.login != CKR_OK) {
    EXPECT_EQ(readFile(path), before) << "the file is left as it was";
  }
  if (c.modern) return;  // its trace record, naming the item, is checked above
  const auto trace = readFile(gTrace.path());
  ASSERT_TRUE(trace.has_value());
  EXPECT_NE(trace->find("QRN"), std::string::npos) << "a trace record says why:\n" << *trace;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadItemsTest,
    ::testing::Values(
        BadItemCase{"KeyItemWithGarbageCertificate",
                    [](QRNDataStore& s, const Keys& k) {
                      s.addKeyItem(QRNKeyCertItem(pkcs8Of(k.ec), kGarbage, "k"));
                    },
                    CKR_PIN_INCORRECT, 0},
        BadItemCase{"KeyItemWithGarbageKey",
                    [](QRNDataStore& s, const Keys& k) {
                      s.addKeyItem(QRNKeyCertItem(kGarbage, certificateOf(k.ec), "k"));
                    },
                    CKR_PIN_INCORRECT, 0},
        BadItemCase{"KeyItemOfAnUnknownAlgorithm",
                    [](QRNDataStore& s, const Keys& k) {
                      s.addKeyItem(
                          QRNKeyCertItem(pkcs8Of(k.x25519), certificateOf(k.x25519, k.ec), "k"));
                    },
                    CKR_PIN_INCORRECT, 0},
        BadItemCase{"CertificateItemThatDoesNotParse",
                    [](QRNDataStore& s, const Keys& k) {
                      s.addKeyItem(QRNKeyCertItem(pkcs8Of(k.ec), certificateOf(k.ec), "good"));
                      s.addCertItem(QRNCertItem(kGarbage, "c"));
                    },
                    CKR_PIN_INCORRECT, 0},
        BadItemCase{"RequestItemThatDoesNotParseEndsOnlyTheRequests",
                    [](QRNDataStore& s, const Keys& k) {
                      s.addKeyItem(QRNKeyCertItem(pkcs8Of(k.ec), certificateOf(k.ec), "good"));
                      s.addCertReqItem(QRNKeyCertReqItem(kGarbage, pkcs8Of(k.ec), "r"));
                    },
                    CKR_OK, 3},
        BadItemCase{"SecretKeyItemOfAnUnknownKeyType",
                    [](QRNDataStore& s, const Keys&) {
                      s.addSecretKeyItem(QRNSecretKeyItem(CKK_AES, QRNBuffer(16), "good"));
                      s.addSecretKeyItem(
                          QRNSecretKeyItem(0x8000ABCDu, QRNBuffer("unknown", 7), "odd"));
                    },
                    CKR_OK, 1, true},
        BadItemCase{"SecretKeyItemWithACutValue",
                    [](QRNDataStore& s, const Keys&) {
                      s.addSecretKeyItem(QRNSecretKeyItem(CKK_AES, QRNBuffer("cut off", 7), "cut"));
                      s.addSecretKeyItem(QRNSecretKeyItem(CKK_AES, QRNBuffer(16), "good"));
                    },
                    CKR_OK, 1, true},
        BadItemCase{"DomainItemOfAnotherAlgorithm",
                    [](QRNDataStore& s, const Keys&) {
                      s.addDataItem(dhDomainItem(kDhOid, dhParameters(), "good"));
                      s.addDataItem(dhDomainItem(kDsaOid, dhParameters(), "dsa oid"));
                    },
                    CKR_OK, 1, true},
        BadItemCase{"DomainItemThatIsNoDomain",
                    [](QRNDataStore& s, const Keys&) {
                      s.addDataItem(dhDomainItem(kDhOid, kGarbage, "garbage"));
                      s.addDataItem(dhDomainItem(kDhOid, dhParameters(), "good"));
                    },
                    CKR_OK, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
