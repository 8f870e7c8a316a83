// No key material in the trace: with every trace level on, key objects are
// created, read, searched, changed, refused, re-handled at logout and
// destroyed, and the trace file must not hold any secret key byte string,
// raw or in hexadecimal, whole or in part. The trace is configured from the
// environment when the module is loaded, so this executable sets it before
// any test runs.
#include <cctype>

#include "object_support.h"
#include "trace_capture.h"

namespace qrntest {
namespace {

const TraceCapture gTrace("qrnp11-keytrace");

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Where a secret could show up: the bytes, their hexadecimal forms, and
// 12-byte pieces of each (from the start, the middle and the end).
std::vector<std::pair<std::string, std::string>> forms(const std::string& name,
                                                       const Bytes& secret) {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const std::string& what, const Bytes& b) {
    out.emplace_back(what + " raw", std::string(b.begin(), b.end()));
    out.emplace_back(what + " hex", hexOf(b));
    out.emplace_back(what + " HEX", upper(hexOf(b)));
  };
  add(name, secret);
  if (secret.size() > 12) {
    for (size_t at : {size_t{0}, (secret.size() - 12) / 2, secret.size() - 12}) {
      add(name + " piece at " + std::to_string(at),
          Bytes(secret.begin() + static_cast<long>(at),
                secret.begin() + static_cast<long>(at) + 12));
    }
  }
  return out;
}

class TraceKeysTest : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    startToken();
  }
};

TEST_F(TraceKeysTest, KeyBytesNeverReachTheTrace) {
  const Bytes secret = bytesOf("Tr4ce-AES-256-Key-Bytes-0Q1W2E3R");
  ASSERT_EQ(secret.size(), 32u);
  const RsaKey& key = rsaKey(2048);
  loginUser();

  const CK_OBJECT_HANDLE s = mustCreate(secretKeyTemplate("trace-secret", secret));
  const CK_OBJECT_HANDLE st =
      mustCreate(secretKeyTemplate("trace-token-secret", secret).boolean(CKA_TOKEN, true));
  const CK_OBJECT_HANDLE k = mustCreate(rsaPrivateTemplate(key, "trace-private"));
  const CK_OBJECT_HANDLE kt =
      mustCreate(rsaPrivateTemplate(key, "trace-token-private").boolean(CKA_TOKEN, true));
  mustCreate(rsaPublicTemplate(key, "trace-public"));

  // Reads, good and refused.
  for (CK_OBJECT_HANDLE h : {s, st, k, kt}) {
    EXPECT_EQ(read(h, CKA_LABEL).rv, CKR_OK);
    EXPECT_NE(read(h, CKA_VALUE).rv, CKR_OK);
  }
  EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, read(k, CKA_PRIVATE_EXPONENT).rv);
  EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, read(k, CKA_PRIME_1).rv);
  EXPECT_EQ(value(k, CKA_MODULUS), key.n);

  // Searches, including templates that carry key bytes.
  EXPECT_EQ(handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY)).size(), 2u);
  EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID,
            find(Attrs().ulong(CKA_CLASS, CKO_SECRET_KEY).bytes(CKA_VALUE, secret)).rv);
  EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID,
            find(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY).bytes(CKA_PRIVATE_EXPONENT, key.d)).rv);

  // Changes and creations that are refused while holding key bytes.
  EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, set(s, Attrs().bytes(CKA_VALUE, secret)));
  EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, set(k, Attrs().bytes(CKA_PRIME_2, key.q)));
  CK_OBJECT_HANDLE h = 0;
  Attrs badSecret = secretKeyTemplate("bad", secret).ulong(CKA_VALUE_LEN, 32);
  EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, create(rw, badSecret, &h));
  Attrs badPrivate =
      rsaPrivateTemplate(key, "bad").boolean(CKA_WRAP, false);  // "unknown attribute"
  EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, create(rw, badPrivate, &h));
  Attrs notSensitive = rsaPrivateTemplate(key, "bad").boolean(CKA_SENSITIVE, false);
  EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, create(rw, notSensitive, &h));

  // Copies made at logout, then the objects go.
  logout();
  loginUser();
  for (CK_OBJECT_HANDLE each : handlesOf(Attrs{})) EXPECT_RV(CKR_OK, destroy(each));
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));

  const std::string text = gTrace.text();
  ASSERT_NE(text.find("PrivateKeyObject constructor"), std::string::npos) << "the trace is on";
  EXPECT_NE(text.find("CKR_ATTRIBUTE_SENSITIVE"), std::string::npos) << "refusals are traced";
  std::vector<std::pair<std::string, std::string>> secrets = forms("secret key value", secret);
  const std::vector<std::pair<const char*, const Bytes*>> parts = {
      {"private exponent", &key.d}, {"prime 1", &key.p},     {"prime 2", &key.q},
      {"exponent 1", &key.dp},      {"exponent 2", &key.dq}, {"coefficient", &key.qinv}};
  for (const auto& [name, bytes] : parts) {
    auto more = forms(name, *bytes);
    secrets.insert(secrets.end(), more.begin(), more.end());
  }
  for (const auto& [what, needle] : secrets) {
    EXPECT_EQ(text.find(needle), std::string::npos) << what << " is in the trace";
  }
}

}  // namespace
}  // namespace qrntest
