// Token secret keys and data objects in the token file of a modern slot:
// they come back after a restart with every attribute, a public data object
// shows before the login (a private one and secret keys do not), a failed
// write-through save changes nothing (for a key created, unwrapped or
// derived alike) and a retry stores it once, and a classic slot carries them
// over without showing them.
#include <filesystem>
#include <string>
#include <vector>

#include "kdb_support.h"
#include "keydb/qrndatastore.h"
#include "object_support.h"

namespace qrntest {
namespace {

namespace fs = std::filesystem;

const std::string kModern = "Profile=modern\n";
const std::string kClassic = "Profile=classic\n";

Bytes repeated(CK_BYTE first, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<CK_BYTE>(first + i * 7);
  return out;
}

const Bytes kAesValue = repeated(0x11, 32);
const Bytes kHmacValue = repeated(0x42, 20);
const Bytes kDes3Value = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                          0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
const Bytes kOid = {0x06, 0x03, 0x2A, 0x03, 0x04};

Attrs tokenSecret(const std::string& label, const Bytes& value, CK_KEY_TYPE type) {
  Attrs a = secretKeyTemplate(label, value, type);
  a.boolean(CKA_TOKEN, true).boolean(CKA_PRIVATE, true);
  return a;
}

Attrs dataObject(const std::string& label, const std::string& value, bool isPrivate) {
  Attrs a;
  a.ulong(CKA_CLASS, CKO_DATA).boolean(CKA_TOKEN, true).boolean(CKA_PRIVATE, isPrivate);
  a.text(CKA_LABEL, label).text(CKA_APPLICATION, "object items test");
  a.text(CKA_VALUE, value);
  return a;
}

class ObjectItemsModuleTest : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    startToken(kModern);
    if (HasFatalFailure()) return;
    loginUser();
  }

  std::string tokenFile() const { return inHome("qrncmspkcs11.tok"); }

  // The objects of the usual content: three secret keys, two data objects.
  void createContent() {
    Attrs aes = tokenSecret("aes key", kAesValue, CKK_AES);
    aes.bytes(CKA_ID, {0xA1, 0xA2}).boolean(CKA_SENSITIVE, false).boolean(CKA_EXTRACTABLE, true);
    aes.boolean(CKA_WRAP, false);
    ASSERT_NE(mustCreate(aes), 0u);
    Attrs hmac = tokenSecret("hmac key", kHmacValue, CKK_GENERIC_SECRET);
    hmac.boolean(CKA_SENSITIVE, true).boolean(CKA_ENCRYPT, false);
    ASSERT_NE(mustCreate(hmac), 0u);
    Attrs des3 = tokenSecret("des3 key", kDes3Value, CKK_DES3);
    des3.boolean(CKA_SENSITIVE, false).boolean(CKA_EXTRACTABLE, true);
    ASSERT_NE(mustCreate(des3), 0u);
    Attrs shown = dataObject("public data", "visible bytes", false);
    shown.bytes(CKA_OBJECT_ID, kOid);
    ASSERT_NE(mustCreate(shown), 0u);
    ASSERT_NE(mustCreate(dataObject("private data", "hidden bytes", true)), 0u);
  }

  CK_OBJECT_HANDLE only(const std::string& labelText) {
    const auto handles = handlesOf(Attrs().text(CKA_LABEL, labelText));
    EXPECT_EQ(handles.size(), 1u) << labelText;
    return handles.empty() ? CK_INVALID_HANDLE : handles[0];
  }

  void expectContent() {
    const CK_OBJECT_HANDLE aes = only("aes key");
    ASSERT_NE(aes, CK_INVALID_HANDLE);
    EXPECT_EQ(ulongValue(aes, CKA_CLASS), CKO_SECRET_KEY);
    EXPECT_EQ(ulongValue(aes, CKA_KEY_TYPE), CKK_AES);
    EXPECT_EQ(value(aes, CKA_VALUE), kAesValue);
    EXPECT_EQ(value(aes, CKA_ID), (Bytes{0xA1, 0xA2}));
    EXPECT_TRUE(boolValue(aes, CKA_TOKEN));
    EXPECT_TRUE(boolValue(aes, CKA_PRIVATE));
    EXPECT_FALSE(boolValue(aes, CKA_SENSITIVE));
    EXPECT_TRUE(boolValue(aes, CKA_EXTRACTABLE));
    EXPECT_FALSE(boolValue(aes, CKA_WRAP));
    EXPECT_TRUE(boolValue(aes, CKA_ENCRYPT));
    EXPECT_FALSE(boolValue(aes, CKA_LOCAL));

    const CK_OBJECT_HANDLE hmac = only("hmac key");
    ASSERT_NE(hmac, CK_INVALID_HANDLE);
    EXPECT_EQ(ulongValue(hmac, CKA_KEY_TYPE), CKK_GENERIC_SECRET);
    EXPECT_TRUE(boolValue(hmac, CKA_SENSITIVE));
    EXPECT_FALSE(boolValue(hmac, CKA_ENCRYPT));
    EXPECT_EQ(read(hmac, CKA_VALUE).rv, CKR_ATTRIBUTE_SENSITIVE) << "still sensitive";
    EXPECT_EQ(ulongValue(hmac, CKA_VALUE_LEN), kHmacValue.size());

    const CK_OBJECT_HANDLE des3 = only("des3 key");
    ASSERT_NE(des3, CK_INVALID_HANDLE);
    EXPECT_EQ(ulongValue(des3, CKA_KEY_TYPE), CKK_DES3);
    EXPECT_EQ(value(des3, CKA_VALUE), kDes3Value);

    const CK_OBJECT_HANDLE shown = only("public data");
    ASSERT_NE(shown, CK_INVALID_HANDLE);
    EXPECT_EQ(ulongValue(shown, CKA_CLASS), CKO_DATA);
    EXPECT_FALSE(boolValue(shown, CKA_PRIVATE));
    EXPECT_EQ(value(shown, CKA_APPLICATION), bytesOf("object items test"));
    EXPECT_EQ(value(shown, CKA_OBJECT_ID), kOid);
    EXPECT_EQ(value(shown, CKA_VALUE), bytesOf("visible bytes"));
    const CK_OBJECT_HANDLE hidden = only("private data");
    ASSERT_NE(hidden, CK_INVALID_HANDLE);
    EXPECT_TRUE(boolValue(hidden, CKA_PRIVATE));
    EXPECT_EQ(value(hidden, CKA_VALUE), bytesOf("hidden bytes"));
  }
};

TEST_F(ObjectItemsModuleTest, SecretKeysAndDataObjectsSurviveARestart) {
  createContent();
  if (HasFatalFailure()) return;
  restartModule();
  loginUser();
  expectContent();
  // Read back and saved again unchanged: still the same after a second restart.
  restartModule();
  loginUser();
  expectContent();
  const auto store =
      QRNDataStore::open(tokenFile(), QRNPasswordEncryptor(kPin.data(), kPin.size()), true);
  EXPECT_EQ(store->getSecretKeyItems().size(), 3u);
  EXPECT_EQ(store->getDataItems().size(), 2u);
}

TEST_F(ObjectItemsModuleTest, OnlyThePublicDataObjectShowsBeforeTheLogin) {
  createContent();
  if (HasFatalFailure()) return;
  restartModule();
  const auto before = handlesOf(Attrs());
  // No secret key and no private data object.
  std::vector<std::string> labels;
  for (CK_OBJECT_HANDLE h : before) labels.push_back(label(h));
  EXPECT_EQ(labels, std::vector<std::string>{"public data"});
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(value(before[0], CKA_VALUE), bytesOf("visible bytes"));
  loginUser();
  EXPECT_EQ(only("public data"), before[0]) << "it keeps its handle at the login";
  expectContent();
}

TEST_F(ObjectItemsModuleTest, DestroyedAndChangedObjectsStaySo) {
  createContent();
  if (HasFatalFailure()) return;
  EXPECT_RV(CKR_OK, destroy(only("des3 key")));
  EXPECT_RV(CKR_OK, set(only("aes key"), Attrs().text(CKA_LABEL, "renamed key")));
  EXPECT_RV(CKR_OK, set(only("public data"), Attrs().text(CKA_LABEL, "renamed data")));
  restartModule();
  loginUser();
  EXPECT_TRUE(handlesOf(Attrs().text(CKA_LABEL, "des3 key")).empty());
  EXPECT_TRUE(handlesOf(Attrs().text(CKA_LABEL, "aes key")).empty());
  EXPECT_EQ(value(only("renamed key"), CKA_VALUE), kAesValue);
  EXPECT_TRUE(handlesOf(Attrs().text(CKA_LABEL, "public data")).empty());
  EXPECT_EQ(value(only("renamed data"), CKA_VALUE), bytesOf("visible bytes"));
}

TEST_F(ObjectItemsModuleTest, AClassicSlotCarriesThemOverWithoutShowingThem) {
  createContent();
  if (HasFatalFailure()) return;
  restartModule(kClassic);
  loginUser();
  for (CK_OBJECT_HANDLE h : handlesOf(Attrs())) {
    const CK_OBJECT_CLASS c = ulongValue(h, CKA_CLASS);
    EXPECT_NE(c, CKO_DATA) << "a classic slot shows no data object";
    EXPECT_NE(label(h), "aes key") << "nor a stored secret key";
  }
  // A change that makes the classic slot save the file.
  const TestCertificate cert = makeCertificate("classic carry-over", "classic carry-over");
  ASSERT_NE(mustCreate(certificateTemplate(cert, "classic cert")), 0u);
  restartModule(kModern);
  loginUser();
  expectContent();
  EXPECT_NE(only("classic cert"), CK_INVALID_HANDLE);
}

TEST_F(ObjectItemsModuleTest, FailedWriteThroughSaveChangesNothing) {
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  const std::string dir = inHome("tokdir");
  fs::create_directories(dir);
  const std::string file = dir + "/p.tok";
  writeTokenInfo(kModern + "KDB=tokdir/p.tok\nWriteThrough=true\n");
  createTokenFile(file, "ObjectItems", kPin);
  initialize();
  slot = slotList()[0];
  rw = openSession(slot);
  loginUser();
  const CK_OBJECT_HANDLE kept =
      mustCreate(tokenSecret("kept data", kHmacValue, CKK_GENERIC_SECRET));
  ASSERT_NE(kept, 0u);
  const CK_OBJECT_HANDLE key = mustCreate(tokenSecret("kept key", kAesValue, CKK_AES));
  ASSERT_NE(key, 0u);
  const auto before = readFile(file);
  // A token key made each way a session makes one; the session keys these
  // make on the way are gone again.
  const KeyOrigin origins[] = {KeyOrigin::Created, KeyOrigin::Unwrapped, KeyOrigin::Derived};
  auto refusedLabel = [](KeyOrigin origin) { return std::string("refused ") + originName(origin); };
  const size_t sessionObjects = handlesOf(Attrs().boolean(CKA_TOKEN, false)).size();
  {
    WriteRefusingDirectory refusing(dir);
    if (!refusing.engaged()) GTEST_SKIP() << "cannot make " << dir << " refuse writes here";
    for (KeyOrigin origin : origins) {
      SCOPED_TRACE(originName(origin));
      CK_OBJECT_HANDLE h = 0;
      EXPECT_RV(CKR_DEVICE_ERROR, makeAesKey(f, rw, origin, kAesValue,
                                             tokenSecret(refusedLabel(origin), {}, CKK_AES), &h));
      EXPECT_TRUE(handlesOf(Attrs().text(CKA_LABEL, refusedLabel(origin))).empty());
    }
    EXPECT_RV(CKR_DEVICE_ERROR, set(kept, Attrs().text(CKA_LABEL, "renamed")));
    EXPECT_EQ(label(kept), "kept data");
    EXPECT_RV(CKR_DEVICE_ERROR, destroy(key));
    EXPECT_EQ(label(key), "kept key");
    EXPECT_TRUE(readFile(file) == before) << "the file keeps its bytes";
  }
  EXPECT_EQ(handlesOf(Attrs().boolean(CKA_TOKEN, false)).size(), sessionObjects);
  // Retried once the directory takes writes: each stored once.
  for (KeyOrigin origin : origins) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_RV(CKR_OK, makeAesKey(f, rw, origin, kAesValue,
                                 tokenSecret(refusedLabel(origin), {}, CKK_AES), &h))
        << originName(origin);
  }
  restartModule();
  loginUser();
  EXPECT_NE(only("kept data"), CK_INVALID_HANDLE);
  EXPECT_NE(only("kept key"), CK_INVALID_HANDLE);
  for (KeyOrigin origin : origins) {
    const CK_OBJECT_HANDLE retried = only(refusedLabel(origin));
    ASSERT_NE(retried, CK_INVALID_HANDLE) << originName(origin);
    EXPECT_EQ(value(retried, CKA_CHECK_VALUE), value(only("kept key"), CKA_CHECK_VALUE))
        << originName(origin) << ": the value stored";
  }
}

}  // namespace
}  // namespace qrntest
