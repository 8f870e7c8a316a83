// Signing with private token keys while the slot keeps converted keys
// (KeyCache=true) and, for comparison, while it does not: every signature
// verifies with the key's certificate, also after the key was used many
// times, by two sessions in turn, after the login ended and began again
// (logout, the token removed and put back, the file re-sealed under another
// PIN elsewhere), and after another writer replaced the key's item in the
// token file under the same handle; a destroyed or removed key is refused.
// Session keys, which every slot's sessions reach, sign as theirs from two
// slots until they are destroyed, their session ends or a logout gives
// them new handles, wherever that happens. Both settings must answer
// alike: the cache may change speed only.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kdb_support.h"
#include "key_support.h"
#include "keydb/qrndatastore.h"

namespace qrntest {
namespace {

struct Setting {
  const char* name;
  const char* tokenInfo;
};

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

// One private key of the token and how to check what it signs.
struct Signer {
  const char* label;
  const char* algorithm;
  CK_MECHANISM_TYPE mechanism;  // SHA-1, as verifiesWithCertificate checks
};

const Signer kSigners[] = {{"rsa", "RSA", CKM_SHA1_RSA_PKCS}, {"ec", "EC", CKM_ECDSA_SHA1}};

constexpr const char* kTokenLabel = "KeyCacheTests";

// The DER PKCS#8 PrivateKeyInfo of a key, as key items hold it.
Bytes privateKeyInfoOf(EVP_PKEY* key) {
  const QRNOsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(key));
  unsigned char* der = nullptr;
  const int n = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : 0;
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_clear_free(der, n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

QRNBuffer bufferOf(const Bytes& bytes) { return QRNBuffer(bytes.data(), bytes.size()); }

class KeyCacheTest : public ObjectTest, public ::testing::WithParamInterface<Setting> {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    writeTokenInfo(GetParam().tokenInfo);
    createTokenFile(tokenFile_, kTokenLabel, kPin);
    for (const Signer& s : kSigners) {
      keys_.push_back(makeKey(s.algorithm, std::string("Key Cache ") + s.label));
      ASSERT_FALSE(keys_.back()->keyPem.empty());
      kdbImport(tokenFile_, kPin, keys_.back()->keyPem, keys_.back()->certPem, s.label);
    }
    initialize();
    const auto ids = slotList();
    ASSERT_EQ(ids.size(), 1u);
    slot = ids[0];
    rw = openSession(slot);
    ASSERT_NE(rw, 0u);
    loginUser();
  }

  // The private token key labelled as the signer; 0 when there is not
  // exactly one.
  CK_OBJECT_HANDLE privateKey(const Signer& s) {
    const auto found = handlesOf(Attrs()
                                     .text(CKA_LABEL, s.label)
                                     .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
                                     .boolean(CKA_TOKEN, true));
    EXPECT_EQ(found.size(), 1u) << "private keys labelled " << s.label;
    return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
  }

  CK_RV signInit(CK_SESSION_HANDLE session, const Signer& s, CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{s.mechanism, nullptr, 0};
    return f->C_SignInit(session, &m, key);
  }

  // C_Sign of the running operation; empty when it fails.
  Bytes finishSign(CK_SESSION_HANDLE session, const Bytes& data) {
    Bytes input = data;
    Bytes signature(1024);
    CK_ULONG n = signature.size();
    EXPECT_RV(CKR_OK, f->C_Sign(session, input.data(), input.size(), signature.data(), &n));
    signature.resize(n);
    return signature;
  }

  Bytes sign(const Signer& s, CK_OBJECT_HANDLE key, const Bytes& data,
             CK_SESSION_HANDLE session = 0) {
    if (session == 0) session = rw;
    EXPECT_RV(CKR_OK, signInit(session, s, key));
    return finishSign(session, data);
  }

  // Signs with the key and checks the signature with the certificate.
  ::testing::AssertionResult signsAs(const Signer& s, CK_OBJECT_HANDLE key,
                                     const KeyMaterial& expected, const std::string& text,
                                     CK_SESSION_HANDLE session = 0) {
    const Bytes data = bytesOf(text);
    if (verifiesWithCertificate(expected.cert.der, data, sign(s, key, data, session))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << s.label << " key's signature of \"" << text
                                         << "\" does not verify with the expected certificate";
  }

  // Another writer's change to the token file: the key items are read with
  // the data-store library, change() rewrites their list, and the file is
  // committed (the module sees only the file, as it would another
  // process's).
  void rewriteKeyItems(const std::function<void(std::vector<QRNKeyCertItem>&)>& change) {
    try {
      const auto store =
          QRNDataStore::open(tokenFile_, QRNPasswordEncryptor(kPin.data(), kPin.size()), false);
      std::vector<QRNKeyCertItem> items = store->getKeyItems();
      change(items);
      store->replaceKeyAndCertItems(std::move(items), store->getCertItems());
      store->commit();
    } catch (const std::exception& e) {
      FAIL() << "cannot rewrite " << tokenFile_ << ": " << e.what();
    }
  }

  const std::string tokenFile_ = inHome("qrncmspkcs11.tok");
  std::vector<std::shared_ptr<KeyMaterial>> keys_;  // in the order of kSigners
};

// Many signatures with each key in turn, and two sessions with operations
// on one key started before either finishes: each signature is the key's.
TEST_P(KeyCacheTest, EverySignatureIsTheKeys) {
  const CK_SESSION_HANDLE other = openSession(slot, CKF_SERIAL_SESSION);
  ASSERT_NE(other, 0u);
  for (int round = 0; round < 12; ++round) {
    for (size_t i = 0; i < std::size(kSigners); ++i) {
      const Signer& s = kSigners[i];
      const CK_OBJECT_HANDLE key = privateKey(s);
      EXPECT_TRUE(signsAs(s, key, *keys_[i], "round " + std::to_string(round)));

      const Bytes first = bytesOf("first session"), second = bytesOf("second session");
      ASSERT_RV(CKR_OK, signInit(rw, s, key));
      ASSERT_RV(CKR_OK, signInit(other, s, key));
      EXPECT_TRUE(verifiesWithCertificate(keys_[i]->cert.der, second, finishSign(other, second)));
      EXPECT_TRUE(verifiesWithCertificate(keys_[i]->cert.der, first, finishSign(rw, first)));
    }
  }
}

// A changed key signs as before; a destroyed one is refused, the other key
// is not affected.
TEST_P(KeyCacheTest, ChangedKeySignsDestroyedKeyIsRefused) {
  const CK_OBJECT_HANDLE rsa = privateKey(kSigners[0]);
  const CK_OBJECT_HANDLE ec = privateKey(kSigners[1]);
  ASSERT_TRUE(signsAs(kSigners[0], rsa, *keys_[0], "before"));
  ASSERT_TRUE(signsAs(kSigners[1], ec, *keys_[1], "before"));

  EXPECT_RV(CKR_OK, set(rsa, Attrs().text(CKA_LABEL, "relabelled")));
  EXPECT_TRUE(signsAs(kSigners[0], rsa, *keys_[0], "after the change"));

  EXPECT_RV(CKR_OK, destroy(rsa));
  EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, signInit(rw, kSigners[0], rsa));
  EXPECT_TRUE(signsAs(kSigners[1], ec, *keys_[1], "after the other was destroyed"));
}

// How a login ends, what a key of the ended login then answers, and what
// puts the token back (returns the PIN of the next login).
struct LoginEnd {
  const char* name;
  std::function<void()> end;
  CK_RV refused;
  std::function<std::string()> restore;
};

std::string removalList() { return inHome("qrncmspkcs11.remove"); }

// After each way a login ends, the keys of the next login sign as theirs
// and the handles of the ended one stay refused.
TEST_P(KeyCacheTest, KeysSignAgainAfterTheLoginEnded) {
  const std::string newPin = "key-cache-new-pin";
  const std::vector<LoginEnd> cases = {
      {"logout", [&] { logout(); }, CKR_OBJECT_HANDLE_INVALID, [] { return kPin; }},
      {"token removed", [] { writeFile(removalList(), padded(kTokenLabel, 32) + "\n"); },
       CKR_TOKEN_NOT_PRESENT,
       [] {
         removeFile(removalList());
         return kPin;
       }},
      {"file re-sealed under another PIN elsewhere",
       [&] {
         const std::string pins = writePinFile(kPin + "\n" + newPin);
         std::string output;
         EXPECT_EQ(runKdbtool({"passwd", tokenFile_, "--pin-file", pins}, &output), 0) << output;
         removeFile(pins);
       },
       CKR_USER_NOT_LOGGED_IN, [&] { return newPin; }},
  };
  for (const LoginEnd& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CK_OBJECT_HANDLE> before;
    for (size_t i = 0; i < std::size(kSigners); ++i) {
      before.push_back(privateKey(kSigners[i]));
      ASSERT_TRUE(signsAs(kSigners[i], before[i], *keys_[i], "before"));
    }
    c.end();
    for (size_t i = 0; i < std::size(kSigners); ++i) {
      EXPECT_RV(c.refused, signInit(rw, kSigners[i], before[i])) << kSigners[i].label;
    }
    const std::string pin = c.restore();
    ASSERT_RV(CKR_OK, login(rw, CKU_USER, pin));
    for (size_t i = 0; i < std::size(kSigners); ++i) {
      const CK_OBJECT_HANDLE now = privateKey(kSigners[i]);
      EXPECT_NE(now, before[i]) << "a new login's private objects have new handles";
      EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, signInit(rw, kSigners[i], before[i]));
      EXPECT_TRUE(signsAs(kSigners[i], now, *keys_[i], "after"));
    }
  }
}

// Another writer puts new key material into a key's item (its identifier
// kept): the handle stays and signs with the new key, not the old one.
// Another writer removes the item: the handle is refused.
TEST_P(KeyCacheTest, AnotherWritersChangeOfTheItemIsUsed) {
  for (size_t i = 0; i < std::size(kSigners); ++i) {
    const Signer& s = kSigners[i];
    SCOPED_TRACE(s.label);
    const CK_OBJECT_HANDLE key = privateKey(s);
    ASSERT_TRUE(signsAs(s, key, *keys_[i], "before"));

    const auto fresh = makeKey(s.algorithm, std::string("Replacement ") + s.label);
    ASSERT_FALSE(fresh->keyPem.empty());
    rewriteKeyItems([&](std::vector<QRNKeyCertItem>& items) {
      for (QRNKeyCertItem& item : items) {
        if (item.getLabel() != s.label) continue;
        QRNKeyCertItem replacement(bufferOf(privateKeyInfoOf(fresh->pkey.get())),
                                   bufferOf(fresh->cert.der), item.getLabel(), item.isTrusted());
        replacement.setId(item.getId());
        replacement.setAttributes(item.getAttributes());
        item = std::move(replacement);
      }
    });
    ASSERT_EQ(privateKey(s), key) << "the object keeps its handle";
    const Bytes data = bytesOf("after the replacement");
    const Bytes signature = sign(s, key, data);
    EXPECT_TRUE(verifiesWithCertificate(fresh->cert.der, data, signature));
    EXPECT_FALSE(verifiesWithCertificate(keys_[i]->cert.der, data, signature))
        << "signed with the replaced key";

    rewriteKeyItems([&](std::vector<QRNKeyCertItem>& items) {
      std::erase_if(items, [&](const QRNKeyCertItem& item) { return item.getLabel() == s.label; });
    });
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, signInit(rw, s, key));
  }
}

// A start with a key already used (kept, with the cache on) is refused as
// a first one is, in the same order of checks: an operation running, the
// mechanism, the key's kind; the key signs as its own afterwards.
TEST_P(KeyCacheTest, UsedKeyIsRefusedAsAFreshOne) {
  constexpr CK_MECHANISM_TYPE kUnknown = 0x80001234;
  const struct {
    const char* what;
    size_t signer;
    CK_MECHANISM_TYPE mechanism;
    bool running;  // an operation of the session is running
    CK_RV expected;
  } cases[] = {
      {"EC key for RSA", 1, CKM_SHA1_RSA_PKCS, false, CKR_KEY_TYPE_INCONSISTENT},
      {"RSA key for ECDSA", 0, CKM_ECDSA_SHA1, false, CKR_KEY_TYPE_INCONSISTENT},
      {"a digest mechanism", 0, CKM_SHA_1, false, CKR_MECHANISM_INVALID},
      {"an unknown mechanism", 1, kUnknown, false, CKR_MECHANISM_INVALID},
      {"an operation running", 1, CKM_ECDSA_SHA1, true, CKR_OPERATION_ACTIVE},
      {"an operation running, a bad mechanism", 0, kUnknown, true, CKR_OPERATION_ACTIVE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Signer& s = kSigners[c.signer];
    const CK_OBJECT_HANDLE key = privateKey(s);
    ASSERT_TRUE(signsAs(s, key, *keys_[c.signer], "before"));
    if (c.running) {
      ASSERT_RV(CKR_OK, signInit(rw, s, key));
    }
    CK_MECHANISM m{c.mechanism, nullptr, 0};
    EXPECT_RV(c.expected, f->C_SignInit(rw, &m, key));
    if (c.running) {
      const Bytes data = bytesOf("the running operation");
      EXPECT_TRUE(verifiesWithCertificate(keys_[c.signer]->cert.der, data, finishSign(rw, data)));
    }
    EXPECT_TRUE(signsAs(s, key, *keys_[c.signer], "after"));
  }
}

// Two slots of the setting: the first as KeyCacheTest's, the second a
// modern one (which copies objects, and whose session objects end with
// their session) on a token file holding the same keys.
class SessionKeyCacheTest : public KeyCacheTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string setting = GetParam().tokenInfo;
    writeTokenInfo(setting + "\nKDB=" + kSecondFile + "\nProfile=modern\n" + setting);
    createTokenFile(tokenFile_, kTokenLabel, kPin);
    createTokenFile(inHome(kSecondFile), "KeyCacheSecond", kPin);
    for (const Signer& s : kSigners) {
      keys_.push_back(makeKey(s.algorithm, std::string("Session Key ") + s.label));
      ASSERT_FALSE(keys_.back()->keyPem.empty());
      for (const std::string& file : {tokenFile_, inHome(kSecondFile)}) {
        kdbImport(file, kPin, keys_.back()->keyPem, keys_.back()->certPem, s.label);
      }
    }
    initialize();
    const auto ids = slotList();
    ASSERT_EQ(ids.size(), 2u);
    slot = ids[0];
    rw = openSession(slot);
    second = openSession(ids[1]);
    ASSERT_NE(rw, 0u);
    ASSERT_NE(second, 0u);
    loginUser();
    loginUser(second);
  }

  // A session copy of the second slot's token key, made by the session.
  CK_OBJECT_HANDLE sessionCopy(const Signer& s, CK_SESSION_HANDLE session) {
    const auto found = handlesOf(
        Attrs().text(CKA_LABEL, s.label).ulong(CKA_CLASS, CKO_PRIVATE_KEY).boolean(CKA_TOKEN, true),
        session);
    EXPECT_EQ(found.size(), 1u);
    if (found.size() != 1) return CK_INVALID_HANDLE;
    Attrs copy = Attrs().boolean(CKA_TOKEN, false).text(CKA_LABEL, std::string("copy ") + s.label);
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    EXPECT_RV(CKR_OK, f->C_CopyObject(session, found[0], copy.data(), copy.count(), &handle));
    return handle;
  }

  static constexpr const char* kSecondFile = "second.tok";
  CK_SESSION_HANDLE second = 0;
};

// How a session key changes or goes, and what its handle answers in each
// slot afterwards (CKR_OK: it signs as before).
struct SessionKeyEvent {
  const char* name;
  std::function<void(CK_OBJECT_HANDLE key, CK_SESSION_HANDLE owner)> happen;
  CK_RV first;
  CK_RV second;
};

// A session key signs as its own from both slots; whatever ends it, in
// either slot, ends it for both, and a change in one keeps it the key for
// both.
TEST_P(SessionKeyCacheTest, SessionKeysSignAsTheirsUntilTheyGo) {
  const std::vector<SessionKeyEvent> events = {
      {"destroyed in its own slot",
       [&](CK_OBJECT_HANDLE key, CK_SESSION_HANDLE) { EXPECT_RV(CKR_OK, destroy(key, second)); },
       CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID},
      {"destroyed in the other slot",
       [&](CK_OBJECT_HANDLE key, CK_SESSION_HANDLE) { EXPECT_RV(CKR_OK, destroy(key, rw)); },
       CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID},
      {"its session closed",
       [&](CK_OBJECT_HANDLE, CK_SESSION_HANDLE owner) {
         EXPECT_RV(CKR_OK, f->C_CloseSession(owner));
       },
       CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID},
      {"relabelled in the other slot",
       [&](CK_OBJECT_HANDLE key, CK_SESSION_HANDLE) {
         EXPECT_RV(CKR_OK, set(key, Attrs().text(CKA_LABEL, "relabelled"), rw));
       },
       CKR_OK, CKR_OK},
      {"a logout in the other slot", [&](CK_OBJECT_HANDLE, CK_SESSION_HANDLE) { logout(rw); },
       CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID},
  };
  for (const SessionKeyEvent& e : events) {
    for (size_t i = 0; i < std::size(kSigners); ++i) {
      const Signer& s = kSigners[i];
      SCOPED_TRACE(std::string(e.name) + ", " + s.label);
      const CK_SESSION_HANDLE owner = openSession(slotList()[1]);
      const CK_OBJECT_HANDLE key = sessionCopy(s, owner);
      ASSERT_NE(key, CK_INVALID_HANDLE);
      for (CK_SESSION_HANDLE session : {rw, second, rw, second}) {
        EXPECT_TRUE(signsAs(s, key, *keys_[i], "before", session));
      }
      e.happen(key, owner);
      for (const auto& [session, answer] : {std::pair{rw, e.first}, std::pair{second, e.second}}) {
        if (answer == CKR_OK) {
          EXPECT_TRUE(signsAs(s, key, *keys_[i], "after", session));
        } else {
          EXPECT_RV(answer, signInit(session, s, key));
        }
      }
      // The logout renewed the handle: the key signs under its new one.
      if (std::string(e.name) == "a logout in the other slot") {
        const auto renewed =
            handlesOf(Attrs().text(CKA_LABEL, std::string("copy ") + s.label), second);
        ASSERT_EQ(renewed.size(), 1u);
        EXPECT_NE(renewed[0], key);
        EXPECT_TRUE(signsAs(s, renewed[0], *keys_[i], "after the logout", second));
        loginUser();
      }
      f->C_CloseSession(owner);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, SessionKeyCacheTest,
                         ::testing::Values(Setting{"KeyCache", "KeyCache=true\n"},
                                           Setting{"NoKeyCache", "KeyCache=false\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Settings, KeyCacheTest,
                         ::testing::Values(Setting{"KeyCache", "KeyCache=true\n"},
                                           Setting{"NoKeyCache", "KeyCache=false\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qrntest
