// Secret keys and data objects: on a modern slot every kind of secret key
// (AES, DES, DES2, DES3, generic secret, HMAC), generated or created, with
// the standard attribute rules, and data objects; on a classic slot the
// module's long-standing answers (DES, DES3 and AES keys by C_CreateObject
// whose bytes never leave the token, no C_GenerateKey, no data objects).
#include <openssl/evp.h>

#include <string>

#include "base/qrnlibctx.h"
#include "crypto_support.h"

namespace qrntest {
namespace {

struct Answer {
  CK_RV classic;
  CK_RV modern;
};

class SecretKeysTest : public CryptoTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    CryptoTest::SetUp();
    if (HasFatalFailure() || !modern()) return;
    restartModule("Profile=modern\n");
    loginUser();
  }

  bool modern() const { return std::string(GetParam()) == "modern"; }
  CK_RV expected(const Answer& answer) const { return modern() ? answer.modern : answer.classic; }

  // C_GenerateKey with the mechanism (no parameter) and template.
  CK_RV generateKey(CK_MECHANISM_TYPE mechanism, Attrs attrs, CK_OBJECT_HANDLE* key,
                    CK_SESSION_HANDLE session = 0) {
    CK_MECHANISM m{mechanism, nullptr, 0};
    return f->C_GenerateKey(session != 0 ? session : rw, &m, attrs.data(), attrs.count(), key);
  }
};

INSTANTIATE_TEST_SUITE_P(Profiles, SecretKeysTest, ::testing::Values("classic", "modern"),
                         [](const auto& info) { return std::string(info.param); });

// The first three bytes of the encryption of a zero block, by OpenSSL (in
// a context with the legacy provider, which has single DES).
Bytes opensslCheckValue(const char* cipherName, const Bytes& key) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(qrnLibCtx(), cipherName, nullptr);
  if (cipher == nullptr) {
    ADD_FAILURE() << "OpenSSL has no " << cipherName;
    return {};
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes zeros(16, 0), out(32);
  int length = 0;
  EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &length, zeros.data(), EVP_CIPHER_get_block_size(cipher));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return Bytes(out.begin(), out.begin() + 3);
}

// C_CreateObject of each key type and length: what each profile takes, and
// on modern CKA_VALUE_LEN and CKA_CHECK_VALUE.
TEST_P(SecretKeysTest, CreatedKeysOfEveryType) {
  const Answer both{CKR_OK, CKR_OK};
  const Answer modernOnly{CKR_ATTRIBUTE_VALUE_INVALID, CKR_OK};
  const Answer wrongLength{CKR_OK, CKR_ATTRIBUTE_VALUE_INVALID};
  struct Case {
    const char* name;
    CK_KEY_TYPE type;
    size_t length;
    Answer answer;
    const char* checkCipher;  // OpenSSL's name of the check value's cipher; null: empty
  };
  const Case cases[] = {
      {"AES-128", CKK_AES, 16, both, "AES-128-ECB"},
      {"AES-192", CKK_AES, 24, both, "AES-192-ECB"},
      {"AES-256", CKK_AES, 32, both, "AES-256-ECB"},
      {"AES of 15 bytes", CKK_AES, 15, wrongLength, nullptr},
      {"DES", CKK_DES, 8, both, "DES-ECB"},
      {"DES3", CKK_DES3, 24, both, "DES-EDE3-ECB"},
      {"DES3 of 16 bytes", CKK_DES3, 16, wrongLength, nullptr},
      {"DES2", CKK_DES2, 16, modernOnly, "DES-EDE-ECB"},
      {"generic secret of 1 byte", CKK_GENERIC_SECRET, 1, modernOnly, nullptr},
      {"generic secret of 64 bytes", CKK_GENERIC_SECRET, 64, modernOnly, nullptr},
      {"HMAC-SHA256", CKK_SHA256_HMAC, 32, modernOnly, nullptr},
      {"HMAC-SHA1", CKK_SHA_1_HMAC, 20, modernOnly, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes keyBytes(c.length);
    for (size_t i = 0; i < keyBytes.size(); ++i) keyBytes[i] = static_cast<CK_BYTE>(0x31 + 7 * i);
    Attrs attrs = secretKeyTemplate(c.name, keyBytes, c.type);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    const CK_RV rv = create(rw, attrs, &h);
    // Classic takes any length for the types it knows.
    if (!modern() && c.answer.modern != CKR_OK && c.answer.classic == CKR_OK) continue;
    EXPECT_RV(expected(c.answer), rv);
    if (rv != CKR_OK || !modern()) continue;
    EXPECT_EQ(ulongValue(h, CKA_VALUE_LEN), c.length);
    const Bytes check = value(h, CKA_CHECK_VALUE);
    if (c.checkCipher != nullptr) {
      EXPECT_EQ(check, opensslCheckValue(c.checkCipher, keyBytes));
    } else {
      EXPECT_TRUE(check.empty());
    }
    EXPECT_TRUE(boolValue(h, CKA_PRIVATE)) << "private unless the template says otherwise";
    EXPECT_FALSE(boolValue(h, CKA_LOCAL));
    EXPECT_FALSE(boolValue(h, CKA_ALWAYS_SENSITIVE)) << "its value was known outside";
    EXPECT_FALSE(boolValue(h, CKA_NEVER_EXTRACTABLE));
  }

  // Modern checks what the template says of the value.
  if (!modern()) return;
  const Bytes aes(16, 7);
  struct Refused {
    const char* name;
    Attrs extra;
    CK_RV rv;
  };
  const Refused refused[] = {
      {"another CKA_VALUE_LEN", Attrs().ulong(CKA_VALUE_LEN, 32), CKR_TEMPLATE_INCONSISTENT},
      {"another CKA_CHECK_VALUE", Attrs().bytes(CKA_CHECK_VALUE, Bytes{1, 2, 3}),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"CKA_LOCAL true", Attrs().boolean(CKA_LOCAL, true), CKR_ATTRIBUTE_TYPE_INVALID},
      {"CKA_ALWAYS_SENSITIVE true", Attrs().boolean(CKA_ALWAYS_SENSITIVE, true),
       CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    Attrs attrs = secretKeyTemplate("refused", aes);
    attrs.add(r.extra);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_RV(r.rv, create(rw, attrs, &h));
  }
  Attrs matching = secretKeyTemplate("matching", aes);
  matching.ulong(CKA_VALUE_LEN, 16).bytes(CKA_CHECK_VALUE, opensslCheckValue("AES-128-ECB", aes));
  EXPECT_NE(mustCreate(matching), CK_INVALID_HANDLE);
}

// The protection rules as one table: when CKA_VALUE can be read, and which
// way CKA_SENSITIVE and CKA_EXTRACTABLE may change.
TEST_P(SecretKeysTest, ProtectionRules) {
  const Bytes value(32, 0x42);
  struct Case {
    bool sensitive;
    bool extractable;
  };
  const Case cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("sensitive ") + (c.sensitive ? "true" : "false") + ", extractable " +
                 (c.extractable ? "true" : "false"));
    Attrs attrs = secretKeyTemplate("protected", value);
    attrs.boolean(CKA_SENSITIVE, c.sensitive).boolean(CKA_EXTRACTABLE, c.extractable);
    const CK_OBJECT_HANDLE h = mustCreate(attrs);
    const bool readable = !c.sensitive && c.extractable;
    const AttributeRead read = this->read(h, CKA_VALUE);
    EXPECT_RV(expected({CKR_ATTRIBUTE_TYPE_INVALID, readable ? CKR_OK : CKR_ATTRIBUTE_SENSITIVE}),
              read.rv);
    if (modern() && readable) {
      EXPECT_EQ(read.value, value);
    }
    EXPECT_RV(expected({CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK}), this->read(h, CKA_SENSITIVE).rv);

    // Sensitive may only go on, extractable only off.
    const Answer loosening{CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_READ_ONLY};
    const Answer tightening{CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK};
    EXPECT_RV(expected(c.sensitive ? loosening : tightening),
              set(h, Attrs().boolean(CKA_SENSITIVE, !c.sensitive)))
        << "CKA_SENSITIVE to " << !c.sensitive;
    EXPECT_RV(expected(c.extractable ? tightening : loosening),
              set(h, Attrs().boolean(CKA_EXTRACTABLE, !c.extractable)))
        << "CKA_EXTRACTABLE to " << !c.extractable;
    if (modern()) {
      EXPECT_TRUE(boolValue(h, CKA_SENSITIVE));
      EXPECT_FALSE(boolValue(h, CKA_EXTRACTABLE));
      EXPECT_RV(CKR_ATTRIBUTE_SENSITIVE, this->read(h, CKA_VALUE).rv) << "no longer readable";
      EXPECT_FALSE(boolValue(h, CKA_ALWAYS_SENSITIVE));
    }
    for (CK_ATTRIBUTE_TYPE type : {CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}) {
      EXPECT_RV(expected({CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_READ_ONLY}),
                set(h, Attrs().boolean(type, false)))
          << type;
    }
    EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, set(h, Attrs().boolean(CKA_LOCAL, false)));
  }
}

// C_GenerateKey on modern: each mechanism's key type and lengths, the
// flags the module sets, DES parity; classic does not offer it.
TEST_P(SecretKeysTest, GeneratedKeys) {
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  const Attrs readable = Attrs().boolean(CKA_SENSITIVE, false).boolean(CKA_EXTRACTABLE, true);
  if (!modern()) {
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED,
              generateKey(CKM_AES_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 16), &h));
    return;
  }
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    Attrs attrs;
    CK_RV rv;
    CK_KEY_TYPE type;
    size_t length;
  };
  const Case cases[] = {
      {"AES-128", CKM_AES_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 16), CKR_OK, CKK_AES, 16},
      {"AES-256", CKM_AES_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 32), CKR_OK, CKK_AES, 32},
      {"AES without a length", CKM_AES_KEY_GEN, Attrs(), CKR_TEMPLATE_INCOMPLETE, CKK_AES, 0},
      {"AES of 20 bytes", CKM_AES_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 20),
       CKR_ATTRIBUTE_VALUE_INVALID, CKK_AES, 0},
      {"generic of 1 byte", CKM_GENERIC_SECRET_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 1), CKR_OK,
       CKK_GENERIC_SECRET, 1},
      {"generic of 512 bytes", CKM_GENERIC_SECRET_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 512),
       CKR_OK, CKK_GENERIC_SECRET, 512},
      {"generic of 513 bytes", CKM_GENERIC_SECRET_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 513),
       CKR_ATTRIBUTE_VALUE_INVALID, CKK_GENERIC_SECRET, 0},
      {"DES", CKM_DES_KEY_GEN, Attrs(), CKR_OK, CKK_DES, 8},
      {"DES2", CKM_DES2_KEY_GEN, Attrs(), CKR_OK, CKK_DES2, 16},
      {"DES3", CKM_DES3_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 24), CKR_OK, CKK_DES3, 24},
      {"DES3 of another length", CKM_DES3_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 16),
       CKR_ATTRIBUTE_VALUE_INVALID, CKK_DES3, 0},
      {"another key type", CKM_AES_KEY_GEN,
       Attrs().ulong(CKA_VALUE_LEN, 16).ulong(CKA_KEY_TYPE, CKK_DES3), CKR_TEMPLATE_INCONSISTENT,
       CKK_AES, 0},
      {"a value", CKM_AES_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 16).bytes(CKA_VALUE, Bytes(16)),
       CKR_ATTRIBUTE_READ_ONLY, CKK_AES, 0},
      {"another class", CKM_AES_KEY_GEN,
       Attrs().ulong(CKA_VALUE_LEN, 16).ulong(CKA_CLASS, CKO_PRIVATE_KEY),
       CKR_TEMPLATE_INCONSISTENT, CKK_AES, 0},
      {"a key-pair mechanism", CKM_RSA_PKCS_KEY_PAIR_GEN, Attrs(), CKR_MECHANISM_INVALID, 0, 0},
  };
  const size_t objectsBefore = find(Attrs(), rw).handles.size();
  size_t made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attrs attrs = c.attrs;
    attrs.add(readable);
    h = CK_INVALID_HANDLE;
    EXPECT_RV(c.rv, generateKey(c.mechanism, attrs, &h));
    if (c.rv != CKR_OK) {
      EXPECT_EQ(h, CK_INVALID_HANDLE);
      continue;
    }
    ++made;
    EXPECT_EQ(ulongValue(h, CKA_KEY_TYPE), c.type);
    EXPECT_EQ(ulongValue(h, CKA_VALUE_LEN), c.length);
    EXPECT_TRUE(boolValue(h, CKA_LOCAL));
    EXPECT_FALSE(boolValue(h, CKA_ALWAYS_SENSITIVE)) << "generated readable";
    EXPECT_FALSE(boolValue(h, CKA_NEVER_EXTRACTABLE));
    const Bytes bytes = value(h, CKA_VALUE);
    ASSERT_EQ(bytes.size(), c.length);
    if (c.type == CKK_DES || c.type == CKK_DES2 || c.type == CKK_DES3) {
      for (CK_BYTE b : bytes) EXPECT_EQ(__builtin_popcount(b) % 2, 1) << "odd parity";
    }
  }
  EXPECT_EQ(find(Attrs(), rw).handles.size(), objectsBefore + made) << "refusals make nothing";

  // A key generated sensitive and unextractable was always so; two keys
  // differ; a generated AES key encrypts and decrypts.
  CK_OBJECT_HANDLE first = CK_INVALID_HANDLE, second = CK_INVALID_HANDLE;
  ASSERT_RV(CKR_OK,
            generateKey(CKM_AES_KEY_GEN,
                        Attrs().ulong(CKA_VALUE_LEN, 32).boolean(CKA_EXTRACTABLE, false), &first));
  EXPECT_TRUE(boolValue(first, CKA_ALWAYS_SENSITIVE));
  EXPECT_TRUE(boolValue(first, CKA_NEVER_EXTRACTABLE));
  EXPECT_RV(CKR_ATTRIBUTE_SENSITIVE, read(first, CKA_VALUE).rv);
  ASSERT_RV(CKR_OK, generateKey(CKM_AES_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 32), &second));
  EXPECT_NE(value(first, CKA_CHECK_VALUE), value(second, CKA_CHECK_VALUE));
  const Bytes iv(16, 9), plain{'s', 'e', 'c', 'r', 'e', 't'};
  const OpResult encrypted = run(Op::Encrypt, CKM_AES_CBC_PAD, iv, first, plain);
  ASSERT_RV(CKR_OK, encrypted.rv);
  const OpResult decrypted = run(Op::Decrypt, CKM_AES_CBC_PAD, iv, first, encrypted.out);
  ASSERT_RV(CKR_OK, decrypted.rv);
  EXPECT_EQ(decrypted.out, plain);

  // Where the key may not go.
  const CK_SESSION_HANDLE ro = openSession(slot, CKF_SERIAL_SESSION);
  EXPECT_RV(CKR_SESSION_READ_ONLY,
            generateKey(CKM_AES_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 16).boolean(CKA_TOKEN, true),
                        &h, ro));
  EXPECT_RV(CKR_OK, generateKey(CKM_AES_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 16), &h, ro))
      << "a session key in a read-only session";
  logout();
  EXPECT_RV(CKR_USER_NOT_LOGGED_IN,
            generateKey(CKM_AES_KEY_GEN, Attrs().ulong(CKA_VALUE_LEN, 16), &h))
      << "secret keys are private by default";
  EXPECT_RV(CKR_OK, generateKey(CKM_AES_KEY_GEN,
                                Attrs().ulong(CKA_VALUE_LEN, 16).boolean(CKA_PRIVATE, false), &h));
}

// Data objects: made, found by application, read and changed on modern;
// refused on classic.
TEST_P(SecretKeysTest, DataObjects) {
  // DER of the OBJECT IDENTIFIER 1.2.3.4.
  const Bytes oid{0x06, 0x03, 0x2A, 0x03, 0x04};
  Attrs attrs;
  attrs.ulong(CKA_CLASS, CKO_DATA)
      .text(CKA_LABEL, "note")
      .text(CKA_APPLICATION, "qrn test")
      .bytes(CKA_OBJECT_ID, oid)
      .bytes(CKA_VALUE, Bytes{1, 2, 3, 4});
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  ASSERT_RV(expected({CKR_ATTRIBUTE_VALUE_INVALID, CKR_OK}), create(rw, attrs, &h));
  if (!modern()) return;
  EXPECT_EQ(value(h, CKA_VALUE), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(value(h, CKA_OBJECT_ID), oid);
  EXPECT_FALSE(boolValue(h, CKA_PRIVATE)) << "public unless the template says otherwise";
  EXPECT_EQ(handlesOf(Attrs().ulong(CKA_CLASS, CKO_DATA).text(CKA_APPLICATION, "qrn test")),
            std::vector<CK_OBJECT_HANDLE>{h});
  EXPECT_RV(CKR_OK, set(h, Attrs().bytes(CKA_VALUE, Bytes{9})));
  EXPECT_EQ(value(h, CKA_VALUE), Bytes{9});
  struct Refused {
    const char* name;
    Attrs extra;
    CK_RV rv;
  };
  const Refused refused[] = {
      {"an object identifier that is none", Attrs().bytes(CKA_OBJECT_ID, Bytes{0x04, 0x00}),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a key's attribute", Attrs().ulong(CKA_KEY_TYPE, CKK_AES), CKR_ATTRIBUTE_TYPE_INVALID},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    Attrs bad = Attrs().ulong(CKA_CLASS, CKO_DATA).text(CKA_APPLICATION, "bad");
    bad.add(r.extra);
    EXPECT_RV(r.rv, create(rw, bad, &h));
  }
  // A private data object needs a login.
  logout();
  Attrs secret = Attrs().ulong(CKA_CLASS, CKO_DATA).boolean(CKA_PRIVATE, true);
  EXPECT_RV(CKR_USER_NOT_LOGGED_IN, create(rw, secret, &h));
}

}  // namespace
}  // namespace qrntest
