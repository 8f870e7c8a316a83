// Key objects through the entry points: what C_CreateObject accepts for
// secret, RSA public and RSA private keys, the values they answer (checked
// against key material made with OpenSSL outside the module), which key
// attributes can change, and the values derived from generated DSA and EC
// keys.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <functional>
#include <map>
#include <memory>

#include "base/qrnosslptr.h"
#include "object_support.h"

namespace qrntest {
namespace {

// In PKCS#11 this is the length reported for an attribute that cannot be answered. It has every
// bit of a CK_ULONG set, so it can't be mistaken for an empty value of length 0.
constexpr CK_ULONG kAllBits = CK_UNAVAILABLE_INFORMATION;
// Eight ASCII zero characters, not zero bytes. A key answers this for CKA_START_DATE and
// CKA_END_DATE when its template gave no date, so an unset date still reads as 8 bytes.
const Bytes kNoDate = bytesOf("00000000");
// Sixteen bytes, the length of an AES-128 key. The rows for refused key types pass the same bytes,
// so the key type is what differs from the accepted AES row.
const Bytes kSecret = bytesOf("0123456789abcdef");

using Check = std::function<void(CK_OBJECT_HANDLE)>;

// One row of a create table: a template, the result expected from creating it, and an optional
// look at the object. Rows are independent, because runCases labels each one and destroys what it
// created.
struct KeyCase {
  const char* what;
  // A function rather than a finished template, so a row can start from a shared factory and
  // change only the attribute it is about. It runs when runCases reaches the row, so whatever it
  // captures by reference must still be alive then.
  std::function<Attrs()> attrs;
  CK_RV rv;
  Check check;  // run on the created object when rv is CKR_OK
};

// Fixture for the key tests. Each test starts with a running token and a logged-in user, which
// PKCS#11 requires before private objects such as the RSA private keys here can be used.
class KeysTest : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    // A fatal assertion in a called function returns only from that function. Without this check,
    // here and after startToken, setup would go on with a token that never came up.
    if (HasFatalFailure()) return;
    startToken();
    if (HasFatalFailure()) return;
    loginUser();
  }

  // Creates each row's object under a label of its own, then searches for that label. The search,
  // not just the return code, decides whether something was stored: one hit is expected after
  // CKR_OK, none after any other result.
  void runCases(const std::vector<KeyCase>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const KeyCase& c = cases[i];
      SCOPED_TRACE(c.what);
      const std::string label = "key-row-" + std::to_string(i);
      // The factory's label is removed before the new one is added, so the template holds
      // CKA_LABEL once. Row 0 becomes key-row-0, and the search below cannot pick up an object
      // from another row.
      Attrs attrs = c.attrs().without(CKA_LABEL).text(CKA_LABEL, label);
      CK_OBJECT_HANDLE h = 0;
      EXPECT_RV(c.rv, create(rw, attrs, &h));
      auto found = handlesOf(Attrs().text(CKA_LABEL, label));
      EXPECT_EQ(found.size(), c.rv == CKR_OK ? 1u : 0u) << "a failed create stores nothing";
      // The size test keeps found[0] in range when the count expectation above has already failed,
      // since EXPECT_EQ lets the function carry on.
      if (c.rv == CKR_OK && found.size() == 1) {
        EXPECT_EQ(found[0], h);
        if (c.check) c.check(h);
        // Destroying the object per row keeps the tables independent of order. It matters most for
        // the rows with CKA_TOKEN true, whose objects outlive a session.
        EXPECT_RV(CKR_OK, destroy(h));
      }
    }
  }

  // Checks that one attribute is refused with the given code, both when a buffer is supplied and
  // when only the length is asked for. A refusal must not depend on which of the two calls the
  // application makes first.
  void expectRefused(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV rv) {
    // The buffer is far larger than any value in these tests, so a refusal can't be confused with
    // CKR_BUFFER_TOO_SMALL.
    Bytes buffer(4096, 0xA5);
    CK_ATTRIBUTE record{type, buffer.data(), static_cast<CK_ULONG>(buffer.size())};
    EXPECT_RV(rv, f->C_GetAttributeValue(rw, h, &record, 1)) << "attribute " << hexNumber(type);
    // The length starts as 4096 and must come back as the unavailable marker, which shows that the
    // call wrote to the record instead of just returning an error.
    EXPECT_EQ(record.ulValueLen, kAllBits) << "attribute " << hexNumber(type);
    CK_ATTRIBUTE query{type, nullptr, 0};
    EXPECT_RV(rv, f->C_GetAttributeValue(rw, h, &query, 1)) << "length of " << hexNumber(type);
  }

  // C_GenerateKeyPair; skips the test while key-pair generation is missing.
  CK_RV generate(CK_MECHANISM_TYPE mechanism, Attrs pub, Attrs priv, CK_OBJECT_HANDLE* pubKey,
                 CK_OBJECT_HANDLE* privKey) {
    // The result goes back to the caller unchecked. The tests compare it with
    // CKR_FUNCTION_NOT_SUPPORTED and skip there, because GTEST_SKIP returns only from the function
    // it stands in.
    CK_MECHANISM m{mechanism, nullptr, 0};
    return f->C_GenerateKeyPair(rw, &m, pub.data(), pub.count(), priv.data(), priv.count(), pubKey,
                                privKey);
  }
};

// ---- secret keys ------------------------------------------------------------------------

TEST_F(KeysTest, SecretKeyTemplates) {
  // Builds a fresh AES template on every call, so a row can add or remove attributes without
  // touching the templates of other rows.
  auto aes = [] { return secretKeyTemplate("", kSecret); };
  // What a secret key answers when its template asks for nothing special. Rows whose extra
  // attributes are dropped reuse it, which proves that those attributes leave no trace in the
  // values read here.
  const Check plain = [this](CK_OBJECT_HANDLE h) {
    EXPECT_EQ(ulongValue(h, CKA_CLASS), CKO_SECRET_KEY);
    EXPECT_FALSE(boolValue(h, CKA_TOKEN));
    EXPECT_FALSE(boolValue(h, CKA_PRIVATE));
    EXPECT_FALSE(boolValue(h, CKA_LOCAL));
    EXPECT_FALSE(boolValue(h, CKA_DERIVE));
    EXPECT_TRUE(boolValue(h, CKA_MODIFIABLE));
    EXPECT_EQ(value(h, CKA_START_DATE), kNoDate);
    EXPECT_EQ(value(h, CKA_END_DATE), kNoDate);
    // Both capabilities follow from the key type. A row below passes them as false and still
    // expects true here.
    EXPECT_TRUE(boolValue(h, CKA_ENCRYPT));
    EXPECT_TRUE(boolValue(h, CKA_DECRYPT));
    // The secret itself can't be read, and the code is the one for an unknown type. The RSA
    // private keys below differ: their CKA_VALUE is refused as sensitive.
    expectRefused(h, CKA_VALUE, CKR_ATTRIBUTE_TYPE_INVALID);
    expectRefused(h, CKA_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID);
    expectRefused(h, CKA_VALUE_LEN, CKR_ATTRIBUTE_TYPE_INVALID);
  };
  // Returns a check bound to one key type, for rows where the type is the only thing of interest.
  auto keyType = [this](CK_KEY_TYPE t) {
    return [this, t](CK_OBJECT_HANDLE h) { EXPECT_EQ(ulongValue(h, CKA_KEY_TYPE), t); };
  };
  // Three outcomes are kept apart: a bad or unsupported value gives CKR_ATTRIBUTE_VALUE_INVALID,
  // an attribute that has no place in the template gives CKR_ATTRIBUTE_TYPE_INVALID, and some
  // attributes are accepted but dropped. Dropped ones are still validated: a CKA_SENSITIVE byte of
  // 2 is refused although both 0 and 1 are ignored. A missing key type counts as a bad value here,
  // not as an incomplete template.
  const std::vector<KeyCase> cases = {
      {"AES, 16 bytes", aes, CKR_OK, plain},
      {"DES, 8 bytes", [] { return secretKeyTemplate("", bytesOf("8 bytes!"), CKK_DES); }, CKR_OK,
       keyType(CKK_DES)},
      {"triple DES, 24 bytes", [] { return secretKeyTemplate("", Bytes(24, 0x3C), CKK_DES3); },
       CKR_OK, keyType(CKK_DES3)},
      {"AES without value", [&] { return aes().without(CKA_VALUE); }, CKR_OK, keyType(CKK_AES)},
      {"generic secret", [] { return secretKeyTemplate("", kSecret, CKK_GENERIC_SECRET); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"no key type", [&] { return aes().without(CKA_KEY_TYPE); }, CKR_ATTRIBUTE_VALUE_INVALID,
       nullptr},
      {"RSA key type", [] { return secretKeyTemplate("", kSecret, CKK_RSA); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"double DES", [] { return secretKeyTemplate("", kSecret, CKK_DES2); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"key type 6", [] { return secretKeyTemplate("", kSecret, 6); }, CKR_ATTRIBUTE_VALUE_INVALID,
       nullptr},
      {"vendor key type", [] { return secretKeyTemplate("", kSecret, CKK_VENDOR_DEFINED); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"key type of half length",
       [&] {
         // The old key type is removed first, so the template holds only the short one. Where
         // CK_ULONG has 8 bytes the declared length is 4, and the key type must be refused rather
         // than read from a partial number.
         return aes()
             .without(CKA_KEY_TYPE)
             .sized(CKA_KEY_TYPE, ulongBytes(CKK_AES), sizeof(CK_ULONG) / 2);
       },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"private true", [&] { return aes().boolean(CKA_PRIVATE, true); }, CKR_ATTRIBUTE_TYPE_INVALID,
       nullptr},
      {"private false", [&] { return aes().boolean(CKA_PRIVATE, false); },
       CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
      {"value length", [&] { return aes().ulong(CKA_VALUE_LEN, 16); }, CKR_ATTRIBUTE_TYPE_INVALID,
       nullptr},
      {"start date", [&] { return aes().text(CKA_START_DATE, "20240101"); },
       CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
      {"derive", [&] { return aes().boolean(CKA_DERIVE, false); }, CKR_ATTRIBUTE_TYPE_INVALID,
       nullptr},
      {"local", [&] { return aes().boolean(CKA_LOCAL, false); }, CKR_ATTRIBUTE_TYPE_INVALID,
       nullptr},
      {"sign", [&] { return aes().boolean(CKA_SIGN, true); }, CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
      {"wrap", [&] { return aes().boolean(CKA_WRAP, true); }, CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
      {"modulus", [&] { return aes().bytes(CKA_MODULUS, Bytes(16, 1)); },
       CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
      {"sensitive true, dropped", [&] { return aes().boolean(CKA_SENSITIVE, true); }, CKR_OK,
       plain},
      {"sensitive false, dropped", [&] { return aes().boolean(CKA_SENSITIVE, false); }, CKR_OK,
       plain},
      {"extractable, dropped", [&] { return aes().boolean(CKA_EXTRACTABLE, true); }, CKR_OK, plain},
      {"sensitive byte 2", [&] { return aes().bytes(CKA_SENSITIVE, Bytes{2}); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"encrypt and decrypt false, still answered from the key type",
       [&] { return aes().boolean(CKA_ENCRYPT, false).boolean(CKA_DECRYPT, false); }, CKR_OK,
       plain},
      {"decrypt byte 2", [&] { return aes().bytes(CKA_DECRYPT, Bytes{2}); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"not modifiable", [&] { return aes().boolean(CKA_MODIFIABLE, false); }, CKR_OK,
       [this](CK_OBJECT_HANDLE h) { EXPECT_FALSE(boolValue(h, CKA_MODIFIABLE)); }},
      {"subject and id", [&] { return aes().text(CKA_SUBJECT, "subj").text(CKA_ID, "ident"); },
       CKR_OK,
       [this](CK_OBJECT_HANDLE h) {
         EXPECT_EQ(value(h, CKA_SUBJECT), bytesOf("subj"));
         EXPECT_EQ(value(h, CKA_ID), bytesOf("ident"));
       }},
      {"token object", [&] { return aes().boolean(CKA_TOKEN, true); }, CKR_OK,
       [this](CK_OBJECT_HANDLE h) { EXPECT_TRUE(boolValue(h, CKA_TOKEN)); }},
      // Ascending type order: CKA_KEY_TYPE (0x100) before CKA_LOCAL (0x163);
      // a refused type ends the walk before the key type is required.
      {"generic secret before local",
       [] { return secretKeyTemplate("", kSecret, CKK_GENERIC_SECRET).boolean(CKA_LOCAL, false); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"value length without key type",
       [&] { return aes().without(CKA_KEY_TYPE).ulong(CKA_VALUE_LEN, 16); },
       CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
  };
  // The row functions hold aes by reference, so the table has to be run inside this test body,
  // while aes exists.
  runCases(cases);
}

// ---- RSA public keys ---------------------------------------------------------------------

TEST_F(KeysTest, RsaPublicKeyTemplates) {
  const RsaKey& key = rsaKey(1024);
  // Fatal on purpose: the rows below rely on 128 modulus bytes, that is 1024 bits, when they pass
  // matching and mismatching values of CKA_MODULUS_BITS.
  ASSERT_EQ(key.n.size(), 128u);
  auto pub = [&key] { return rsaPublicTemplate(key, ""); };
  // The answers of an ordinary RSA public key. Rows with padded numbers or contrary capability
  // flags reuse it, so it also proves that the stored numbers carry no leading zero and that the
  // flags ignore the template.
  const Check plain = [this, &key](CK_OBJECT_HANDLE h) {
    EXPECT_EQ(ulongValue(h, CKA_CLASS), CKO_PUBLIC_KEY);
    EXPECT_EQ(ulongValue(h, CKA_KEY_TYPE), CKK_RSA);
    EXPECT_EQ(value(h, CKA_MODULUS), key.n);
    EXPECT_EQ(value(h, CKA_PUBLIC_EXPONENT), key.e);
    EXPECT_FALSE(boolValue(h, CKA_TOKEN));
    EXPECT_FALSE(boolValue(h, CKA_PRIVATE));
    EXPECT_FALSE(boolValue(h, CKA_LOCAL));
    EXPECT_FALSE(boolValue(h, CKA_DERIVE));
    // These four flags are fixed by the RSA key type: encrypt and verify are true, wrap and
    // verify-recover are false, whatever the template said.
    EXPECT_TRUE(boolValue(h, CKA_ENCRYPT));
    EXPECT_TRUE(boolValue(h, CKA_VERIFY));
    EXPECT_FALSE(boolValue(h, CKA_WRAP));
    EXPECT_FALSE(boolValue(h, CKA_VERIFY_RECOVER));
    EXPECT_EQ(value(h, CKA_START_DATE), kNoDate);
    EXPECT_EQ(value(h, CKA_END_DATE), kNoDate);
    // CKA_MODULUS_BITS is accepted at creation as a cross-check on the modulus, yet it can't be
    // read back afterwards.
    expectRefused(h, CKA_MODULUS_BITS, CKR_ATTRIBUTE_TYPE_INVALID);
    expectRefused(h, CKA_PRIME, CKR_ATTRIBUTE_TYPE_INVALID);
    expectRefused(h, CKA_VALUE, CKR_ATTRIBUTE_TYPE_INVALID);
    // For a public key, attributes of other key types are refused. A private key answers some of
    // them, CKA_EC_PARAMS for one, with an empty value instead.
    expectRefused(h, CKA_EC_POINT, CKR_ATTRIBUTE_TYPE_INVALID);
  };
  // Builds a check for a key with a start date only, so the end date must still read as unset. The
  // row with nine digits uses it too: 202401319 is accepted and reads back as 20240131, the first
  // eight characters.
  auto date = [this](const char* start) {
    return [this, start](CK_OBJECT_HANDLE h) {
      EXPECT_EQ(value(h, CKA_START_DATE), bytesOf(start));
      EXPECT_EQ(value(h, CKA_END_DATE), kNoDate);
    };
  };
  // The same modulus as 129 bytes with a zero in front. The number is equal, only the encoding
  // differs.
  const Bytes paddedN = concat(Bytes{0}, key.n);
  // Unlike a secret key, a public key may leave out its key type and then answers CKK_RSA. Domain
  // values of other algorithms, such as a prime or an EC point, give CKR_TEMPLATE_INCONSISTENT,
  // while CKA_LOCAL or the private-key flags give CKR_ATTRIBUTE_TYPE_INVALID. Another known key
  // type with RSA contents is an invalid type, but the number 6 is an invalid value. When a
  // required part is missing too, the incomplete template is reported first.
  const std::vector<KeyCase> cases = {
      {"modulus and exponent", pub, CKR_OK, plain},
      {"no key type", [&] { return pub().without(CKA_KEY_TYPE); }, CKR_OK, plain},
      {"no public exponent", [&] { return pub().without(CKA_PUBLIC_EXPONENT); },
       CKR_TEMPLATE_INCOMPLETE, nullptr},
      {"no modulus", [&] { return pub().without(CKA_MODULUS); }, CKR_TEMPLATE_INCOMPLETE, nullptr},
      {"neither key type nor modulus",
       [&] { return pub().without(CKA_MODULUS).without(CKA_KEY_TYPE); }, CKR_TEMPLATE_INCOMPLETE,
       nullptr},
      {"modulus bits 1024", [&] { return pub().ulong(CKA_MODULUS_BITS, 1024); }, CKR_OK, plain},
      {"modulus bits 1024, modulus with a leading zero",
       [&] {
         // The padded modulus is fine by itself but not together with a bit count of 1024. That
         // fits a comparison with the length as passed: 129 bytes make 1032 bits, although the
         // number has 1024.
         return pub()
             .without(CKA_MODULUS)
             .bytes(CKA_MODULUS, paddedN)
             .ulong(CKA_MODULUS_BITS, 1024);
       },
       CKR_TEMPLATE_INCONSISTENT, nullptr},
      {"modulus bits 2048", [&] { return pub().ulong(CKA_MODULUS_BITS, 2048); },
       CKR_TEMPLATE_INCONSISTENT, nullptr},
      {"modulus bits of half length",
       [&] { return pub().sized(CKA_MODULUS_BITS, ulongBytes(1024), sizeof(CK_ULONG) / 2); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"modulus with a leading zero",
       [&] { return pub().without(CKA_MODULUS).bytes(CKA_MODULUS, paddedN); }, CKR_OK, plain},
      {"exponent with a leading zero",
       [&] {
         // A padded exponent is accepted, and the check expects the value without the zero, just
         // as for the modulus.
         return pub()
             .without(CKA_PUBLIC_EXPONENT)
             .bytes(CKA_PUBLIC_EXPONENT, concat(Bytes{0}, key.e));
       },
       CKR_OK, plain},
      {"DSA key type", [&] { return pub().without(CKA_KEY_TYPE).ulong(CKA_KEY_TYPE, CKK_DSA); },
       CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
      {"EC key type", [&] { return pub().without(CKA_KEY_TYPE).ulong(CKA_KEY_TYPE, CKK_EC); },
       CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
      {"AES key type", [&] { return pub().without(CKA_KEY_TYPE).ulong(CKA_KEY_TYPE, CKK_AES); },
       CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
      {"key type 6", [&] { return pub().without(CKA_KEY_TYPE).ulong(CKA_KEY_TYPE, 6); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"prime", [&] { return pub().bytes(CKA_PRIME, Bytes(64, 0x7F)); }, CKR_TEMPLATE_INCONSISTENT,
       nullptr},
      {"subprime bits", [&] { return pub().ulong(CKA_SUB_PRIME_BITS, 160); },
       CKR_TEMPLATE_INCONSISTENT, nullptr},
      {"value", [&] { return pub().bytes(CKA_VALUE, Bytes(64, 0x7F)); }, CKR_TEMPLATE_INCONSISTENT,
       nullptr},
      {"EC parameters", [&] { return pub().bytes(CKA_EC_PARAMS, p256Params()); },
       CKR_TEMPLATE_INCONSISTENT, nullptr},
      {"EC point",
       [&] {
         // Framed like the point in the EC test below, but with only the marker byte 04 and no
         // coordinates after it.
         return pub().bytes(CKA_EC_POINT, Bytes{0x03, 0x02, 0x00, 0x04});
       },
       CKR_TEMPLATE_INCONSISTENT, nullptr},
      {"local", [&] { return pub().boolean(CKA_LOCAL, false); }, CKR_ATTRIBUTE_TYPE_INVALID,
       nullptr},
      {"sensitive", [&] { return pub().boolean(CKA_SENSITIVE, false); }, CKR_ATTRIBUTE_TYPE_INVALID,
       nullptr},
      {"sign", [&] { return pub().boolean(CKA_SIGN, true); }, CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
      {"decrypt", [&] { return pub().boolean(CKA_DECRYPT, true); }, CKR_ATTRIBUTE_TYPE_INVALID,
       nullptr},
      {"missing exponent reported before an unknown type",
       [&] { return pub().without(CKA_PUBLIC_EXPONENT).boolean(CKA_LOCAL, false); },
       CKR_TEMPLATE_INCOMPLETE, nullptr},
      {"start date", [&] { return pub().text(CKA_START_DATE, "20240131"); }, CKR_OK,
       date("20240131")},
      {"start date of 9 digits", [&] { return pub().text(CKA_START_DATE, "202401319"); }, CKR_OK,
       date("20240131")},
      {"start date with a dash", [&] { return pub().text(CKA_START_DATE, "2024-131"); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"start date of 7 digits", [&] { return pub().text(CKA_START_DATE, "2024013"); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"end date with a letter", [&] { return pub().text(CKA_END_DATE, "2034123x"); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"capabilities given the other way",
       [&] {
         // Each flag is the opposite of what plain expects, so the row passes only if all four are
         // accepted and then ignored.
         return pub()
             .boolean(CKA_ENCRYPT, false)
             .boolean(CKA_VERIFY, false)
             .boolean(CKA_WRAP, true)
             .boolean(CKA_VERIFY_RECOVER, true);
       },
       CKR_OK, plain},
      {"derive", [&] { return pub().boolean(CKA_DERIVE, true); }, CKR_OK,
       [this](CK_OBJECT_HANDLE h) { EXPECT_TRUE(boolValue(h, CKA_DERIVE)); }},
      {"private public key", [&] { return pub().boolean(CKA_PRIVATE, true); }, CKR_OK,
       [this](CK_OBJECT_HANDLE h) { EXPECT_TRUE(boolValue(h, CKA_PRIVATE)); }},
      {"subject", [&] { return pub().text(CKA_SUBJECT, "pub-subject"); }, CKR_OK,
       [this](CK_OBJECT_HANDLE h) { EXPECT_EQ(value(h, CKA_SUBJECT), bytesOf("pub-subject")); }},
  };
  runCases(cases);
}

// ---- RSA private keys ---------------------------------------------------------------------

TEST_F(KeysTest, RsaPrivateKeyTemplates) {
  const RsaKey& key = rsaKey(1024);
  auto priv = [&key] { return rsaPrivateTemplate(key, ""); };
  // The answers of an ordinary RSA private key. Only the modulus and public exponent can be
  // compared with the source key; the secret components are checked for being refused.
  const Check plain = [this, &key](CK_OBJECT_HANDLE h) {
    EXPECT_EQ(ulongValue(h, CKA_CLASS), CKO_PRIVATE_KEY);
    EXPECT_EQ(ulongValue(h, CKA_KEY_TYPE), CKK_RSA);
    EXPECT_EQ(value(h, CKA_MODULUS), key.n);
    EXPECT_EQ(value(h, CKA_PUBLIC_EXPONENT), key.e);
    // Both hold without being asked for. A template may repeat them as true, but passing either as
    // false is refused as an invalid value.
    EXPECT_TRUE(boolValue(h, CKA_PRIVATE));
    EXPECT_TRUE(boolValue(h, CKA_SENSITIVE));
    EXPECT_FALSE(boolValue(h, CKA_LOCAL));
    EXPECT_TRUE(boolValue(h, CKA_SIGN));
    EXPECT_TRUE(boolValue(h, CKA_DECRYPT));
    EXPECT_FALSE(boolValue(h, CKA_SIGN_RECOVER));
    EXPECT_FALSE(boolValue(h, CKA_UNWRAP));
    EXPECT_FALSE(boolValue(h, CKA_EXTRACTABLE));
    EXPECT_TRUE(boolValue(h, CKA_NEVER_EXTRACTABLE));
    EXPECT_TRUE(boolValue(h, CKA_ALWAYS_SENSITIVE));
    EXPECT_EQ(value(h, CKA_START_DATE), kNoDate);
    EXPECT_EQ(read(h, CKA_EC_PARAMS).length, 0u) << "an empty derived value reads as length 0";
    // Only CKA_VALUE is refused as sensitive. The RSA components in the loop below are refused as
    // invalid types, even though the template must supply them.
    expectRefused(h, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE);
    for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_PRIME, CKA_MODULUS_BITS}) {
      expectRefused(h, t, CKR_ATTRIBUTE_TYPE_INVALID);
    }
  };
  // Not const, because the rows for missing components are appended after the table.
  std::vector<KeyCase> cases = {
      {"eight components", priv, CKR_OK, plain},
      {"no key type", [&] { return priv().without(CKA_KEY_TYPE); }, CKR_OK, plain},
      {"neither key type nor first prime",
       [&] { return priv().without(CKA_KEY_TYPE).without(CKA_PRIME_1); }, CKR_TEMPLATE_INCOMPLETE,
       nullptr},
      {"sensitive true", [&] { return priv().boolean(CKA_SENSITIVE, true); }, CKR_OK, plain},
      {"sensitive false", [&] { return priv().boolean(CKA_SENSITIVE, false); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"private true", [&] { return priv().boolean(CKA_PRIVATE, true); }, CKR_OK, plain},
      {"private false", [&] { return priv().boolean(CKA_PRIVATE, false); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"DSA key type", [&] { return priv().without(CKA_KEY_TYPE).ulong(CKA_KEY_TYPE, CKK_DSA); },
       CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
      {"key type 6", [&] { return priv().without(CKA_KEY_TYPE).ulong(CKA_KEY_TYPE, 6); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"modulus bits", [&] { return priv().ulong(CKA_MODULUS_BITS, 1024); },
       CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
      {"local", [&] { return priv().boolean(CKA_LOCAL, false); }, CKR_ATTRIBUTE_TYPE_INVALID,
       nullptr},
      {"encrypt", [&] { return priv().boolean(CKA_ENCRYPT, true); }, CKR_ATTRIBUTE_TYPE_INVALID,
       nullptr},
      {"verify", [&] { return priv().boolean(CKA_VERIFY, true); }, CKR_ATTRIBUTE_TYPE_INVALID,
       nullptr},
      {"EC parameters", [&] { return priv().bytes(CKA_EC_PARAMS, p256Params()); },
       CKR_TEMPLATE_INCONSISTENT, nullptr},
      {"prime, accepted and unused", [&] { return priv().bytes(CKA_PRIME, Bytes(64, 0x7F)); },
       CKR_OK, plain},
      {"value, accepted and unused", [&] { return priv().bytes(CKA_VALUE, Bytes(64, 0x7F)); },
       CKR_OK, plain},
      {"components with leading zeros",
       [&] {
         // One zero goes before the private exponent and two before the first prime. Neither can
         // be read back, so this row shows that the padded key is accepted and that its public
         // parts are intact.
         return priv()
             .without(CKA_PRIVATE_EXPONENT)
             .without(CKA_PRIME_1)
             .bytes(CKA_PRIVATE_EXPONENT, concat(Bytes{0}, key.d))
             .bytes(CKA_PRIME_1, concat(Bytes{0, 0}, key.p));
       },
       CKR_OK, plain},
      {"extractable, still sensitive", [&] { return priv().boolean(CKA_EXTRACTABLE, true); },
       CKR_OK,
       [this](CK_OBJECT_HANDLE h) {
         // CKA_EXTRACTABLE is stored as given, but it does not open the key value: reading it is
         // still refused as sensitive.
         EXPECT_TRUE(boolValue(h, CKA_EXTRACTABLE));
         expectRefused(h, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE);
       }},
      {"capabilities given the other way",
       [&] { return priv().boolean(CKA_SIGN, false).boolean(CKA_DECRYPT, false); }, CKR_OK, plain},
      {"sign-recover and unwrap",
       [&] { return priv().boolean(CKA_SIGN_RECOVER, true).boolean(CKA_UNWRAP, true); }, CKR_OK,
       [this](CK_OBJECT_HANDLE h) {
         // These two flags come from the template. Sign and decrypt do not: the row before passes
         // them as false and they still read as true.
         EXPECT_TRUE(boolValue(h, CKA_SIGN_RECOVER));
         EXPECT_TRUE(boolValue(h, CKA_UNWRAP));
       }},
      {"always sensitive false", [&] { return priv().boolean(CKA_ALWAYS_SENSITIVE, false); },
       CKR_OK, [this](CK_OBJECT_HANDLE h) { EXPECT_FALSE(boolValue(h, CKA_ALWAYS_SENSITIVE)); }},
      {"start date", [&] { return priv().text(CKA_START_DATE, "20240131"); }, CKR_OK,
       [this](CK_OBJECT_HANDLE h) { EXPECT_EQ(value(h, CKA_START_DATE), bytesOf("20240131")); }},
      {"start date with a dash", [&] { return priv().text(CKA_START_DATE, "2024-131"); },
       CKR_ATTRIBUTE_VALUE_INVALID, nullptr},
      {"token object", [&] { return priv().boolean(CKA_TOKEN, true); }, CKR_OK,
       [this](CK_OBJECT_HANDLE h) { EXPECT_TRUE(boolValue(h, CKA_TOKEN)); }},
      {"missing coefficient reported before an unknown type",
       [&] { return priv().without(CKA_COEFFICIENT).boolean(CKA_LOCAL, false); },
       CKR_TEMPLATE_INCOMPLETE, nullptr},
  };
  // Every one of the eight components is required, including the primes and CRT values that could
  // be computed from the others. Leaving out any one makes the template incomplete.
  for (CK_ATTRIBUTE_TYPE t : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                              CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
    // The type is captured by value because the row runs after the loop variable is gone; priv
    // outlives the run and can be held by reference.
    cases.push_back({"one component missing", [&priv, t] { return priv().without(t); },
                     CKR_TEMPLATE_INCOMPLETE, nullptr});
  }
  runCases(cases);
}

// ---- against OpenSSL ---------------------------------------------------------------------

TEST_F(KeysTest, RsaKeysAnswerTheComponentsTheyWereMadeFrom) {
  const RsaKey& key = rsaKey(2048);
  ASSERT_EQ(key.n.size(), 256u);
  // With the top bit set, a signed DER encoding of the modulus needs an extra zero byte in front.
  // This makes the key a real test that the module answers 256 bytes and not 257.
  ASSERT_NE(key.n[0] & 0x80, 0) << "a 2048-bit modulus has its top bit set";
  const RsaKey& small = rsaKey(1024);
  // All three objects exist at the same time, so the searches below have to tell them apart.
  const CK_OBJECT_HANDLE pub = mustCreate(rsaPublicTemplate(key, "big-public"));
  const CK_OBJECT_HANDLE smallPub = mustCreate(rsaPublicTemplate(small, "small-public"));
  const CK_OBJECT_HANDLE priv = mustCreate(rsaPrivateTemplate(key, "big-private"));

  EXPECT_EQ(value(pub, CKA_MODULUS), key.n) << "256 bytes, no leading zero";
  EXPECT_EQ(value(pub, CKA_PUBLIC_EXPONENT), key.e);
  EXPECT_EQ(value(smallPub, CKA_MODULUS), small.n);
  EXPECT_EQ(value(priv, CKA_MODULUS), key.n);
  EXPECT_EQ(value(priv, CKA_PUBLIC_EXPONENT), key.e);
  expectRefused(pub, CKA_MODULUS_BITS, CKR_ATTRIBUTE_TYPE_INVALID);
  expectRefused(pub, CKA_PRIME, CKR_ATTRIBUTE_TYPE_INVALID);
  expectRefused(priv, CKA_PRIME, CKR_ATTRIBUTE_TYPE_INVALID);
  expectRefused(priv, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE);

  // The modulus finds exactly its public key, with or without a leading zero.
  Attrs byModulus = Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY).bytes(CKA_MODULUS, key.n);
  // The private key has the same modulus and is kept out by the class, while the small public key
  // is kept out by its modulus.
  EXPECT_EQ(handlesOf(byModulus), std::vector<CK_OBJECT_HANDLE>{pub});
  Attrs padded =
      Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY).bytes(CKA_MODULUS, concat(Bytes{0}, key.n));
  // The search value is normalised too: 257 bytes with a leading zero find the key that reads back
  // as 256.
  EXPECT_EQ(handlesOf(padded), std::vector<CK_OBJECT_HANDLE>{pub});
}

// ---- changes ----------------------------------------------------------------------------

struct ChangeCase {
  // A std::string, unlike the name in KeyCase, because some names are put together at run time
  // from an attribute number.
  std::string what;
  Attrs attrs;
  CK_RV rv;
  // Runs after refused changes as well, unlike the check in KeyCase, since the object exists
  // either way and a refusal must leave it as it was.
  Check check;
};

// Applies each change to a new key and then reads the key back. A refused call must store none of
// its attributes, including those that would have been allowed on their own.
TEST_F(KeysTest, KeyAttributesThatMayAndMayNotChange) {
  const RsaKey& key = rsaKey(1024);
  // The names are also the keys of the cases map below. A name spelled differently there would get
  // an empty list from operator[], and that kind of key would silently go untested.
  std::vector<std::pair<std::string, std::function<Attrs()>>> makers = {
      {"secret key",
       [] {
         return secretKeyTemplate("before", kSecret).text(CKA_ID, "id").text(CKA_SUBJECT, "subj");
       }},
      {"public key",
       [&key] {
         return rsaPublicTemplate(key, "before").text(CKA_ID, "id").text(CKA_SUBJECT, "subj");
       }},
      {"private key",
       [&key] {
         return rsaPrivateTemplate(key, "before").text(CKA_ID, "id").text(CKA_SUBJECT, "subj");
       }},
  };
  auto reads = [this](CK_ATTRIBUTE_TYPE t, const Bytes& v) {
    return [this, t, v](CK_OBJECT_HANDLE h) { EXPECT_EQ(value(h, t), v) << hexNumber(t); };
  };
  // Expects the flag to equal v, so despite the name it also checks for false, as in the wrap and
  // verify-recover checks below.
  auto readsTrue = [this](CK_ATTRIBUTE_TYPE t, bool v) {
    return [this, t, v](CK_OBJECT_HANDLE h) { EXPECT_EQ(boolValue(h, t), v) << hexNumber(t); };
  };
  // Compares the three attributes that may change on every kind of key with the values the makers
  // gave them. A partly applied change would show up here.
  const Check unchanged = [this](CK_OBJECT_HANDLE h) {
    EXPECT_EQ(value(h, CKA_LABEL), bytesOf("before"));
    EXPECT_EQ(value(h, CKA_ID), bytesOf("id"));
    EXPECT_EQ(value(h, CKA_SUBJECT), bytesOf("subj"));
  };
  std::map<std::string, std::vector<ChangeCase>> cases;
  // Changes that all three kinds of key treat alike. Fixed properties such as dates and the key
  // type are read-only, the class is refused as an invalid type instead, and the label, id and
  // subject may change.
  const std::vector<ChangeCase> common = {
      {"key type", Attrs().ulong(CKA_KEY_TYPE, CKK_RSA), CKR_ATTRIBUTE_READ_ONLY, unchanged},
      {"derive", Attrs().boolean(CKA_DERIVE, true), CKR_ATTRIBUTE_READ_ONLY, unchanged},
      {"start date", Attrs().text(CKA_START_DATE, "20240101"), CKR_ATTRIBUTE_READ_ONLY, unchanged},
      {"end date", Attrs().text(CKA_END_DATE, "20240101"), CKR_ATTRIBUTE_READ_ONLY, unchanged},
      {"local", Attrs().boolean(CKA_LOCAL, true), CKR_ATTRIBUTE_READ_ONLY, unchanged},
      {"token", Attrs().boolean(CKA_TOKEN, true), CKR_ATTRIBUTE_READ_ONLY, unchanged},
      {"class", Attrs().ulong(CKA_CLASS, CKO_SECRET_KEY), CKR_ATTRIBUTE_TYPE_INVALID, unchanged},
      {"id", Attrs().text(CKA_ID, "new id"), CKR_OK, reads(CKA_ID, bytesOf("new id"))},
      {"subject", Attrs().text(CKA_SUBJECT, "new subject"), CKR_OK,
       reads(CKA_SUBJECT, bytesOf("new subject"))},
      {"label", Attrs().text(CKA_LABEL, "after"), CKR_OK, reads(CKA_LABEL, bytesOf("after"))},
      {"id, then a read-only date: nothing stored",
       Attrs().text(CKA_ID, "new id").text(CKA_LABEL, "after").text(CKA_START_DATE, "20240101"),
       CKR_ATTRIBUTE_READ_ONLY, unchanged},
      {"id and subject, then not modifiable",
       Attrs()
           .boolean(CKA_MODIFIABLE, false)
           .text(CKA_ID, "new id")
           .text(CKA_SUBJECT, "new subject"),
       CKR_OK,
       [this](CK_OBJECT_HANDLE h) {
         // One call may clear CKA_MODIFIABLE and change other attributes, even with the flag
         // listed first. The lock applies from the next call on, as the last expectation here
         // shows.
         EXPECT_EQ(value(h, CKA_ID), bytesOf("new id"));
         EXPECT_EQ(value(h, CKA_SUBJECT), bytesOf("new subject"));
         EXPECT_FALSE(boolValue(h, CKA_MODIFIABLE));
         EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, set(h, Attrs().text(CKA_ID, "again")));
       }},
  };
  cases["secret key"] = common;
  cases["secret key"].insert(
      cases["secret key"].end(),
      {
          {"private", Attrs().boolean(CKA_PRIVATE, true), CKR_ATTRIBUTE_READ_ONLY, unchanged},
          {"encrypt and decrypt false, still answered from the key type",
           Attrs().boolean(CKA_ENCRYPT, false).boolean(CKA_DECRYPT, false), CKR_OK,
           [&](CK_OBJECT_HANDLE h) {
             // The change is accepted with CKR_OK, but both flags go on answering true, as they do
             // after creation.
             readsTrue(CKA_ENCRYPT, true)(h);
             readsTrue(CKA_DECRYPT, true)(h);
           }},
          {"encrypt byte 2", Attrs().bytes(CKA_ENCRYPT, Bytes{2}), CKR_ATTRIBUTE_VALUE_INVALID,
           unchanged},
          {"value", Attrs().text(CKA_VALUE, "fedcba9876543210"), CKR_ATTRIBUTE_TYPE_INVALID,
           unchanged},
          {"sensitive", Attrs().boolean(CKA_SENSITIVE, true), CKR_ATTRIBUTE_TYPE_INVALID,
           unchanged},
      });
  cases["public key"] = common;
  cases["public key"].insert(
      cases["public key"].end(),
      {
          {"private", Attrs().boolean(CKA_PRIVATE, true), CKR_ATTRIBUTE_READ_ONLY, unchanged},
          {"capabilities changed, still answered from the key type",
           Attrs()
               .boolean(CKA_ENCRYPT, false)
               .boolean(CKA_VERIFY, false)
               .boolean(CKA_WRAP, true)
               .boolean(CKA_VERIFY_RECOVER, true),
           CKR_OK,
           [&](CK_OBJECT_HANDLE h) {
             readsTrue(CKA_ENCRYPT, true)(h);
             readsTrue(CKA_VERIFY, true)(h);
             readsTrue(CKA_WRAP, false)(h);
             readsTrue(CKA_VERIFY_RECOVER, false)(h);
             // Searching must agree with reading. After encrypt was set to false and wrap to true,
             // the key is found by encrypt true, and neither of the values just set matches it.
             EXPECT_EQ(handlesOf(Attrs().text(CKA_LABEL, "before").boolean(CKA_ENCRYPT, true)),
                       std::vector<CK_OBJECT_HANDLE>{h});
             EXPECT_TRUE(
                 handlesOf(Attrs().text(CKA_LABEL, "before").boolean(CKA_ENCRYPT, false)).empty());
             EXPECT_TRUE(
                 handlesOf(Attrs().text(CKA_LABEL, "before").boolean(CKA_WRAP, true)).empty());
           }},
          {"modulus", Attrs().bytes(CKA_MODULUS, key.n), CKR_ATTRIBUTE_TYPE_INVALID, unchanged},
          {"public exponent", Attrs().bytes(CKA_PUBLIC_EXPONENT, key.e), CKR_ATTRIBUTE_TYPE_INVALID,
           unchanged},
          {"wrap byte 2", Attrs().bytes(CKA_WRAP, Bytes{2}), CKR_ATTRIBUTE_VALUE_INVALID,
           unchanged},
      });
  cases["private key"] = common;
  // Both values are tried for each flag because one of them equals the current value. Writing that
  // one is refused as well, so the private flags are read-only as such, not just protected against
  // a change. Secret and public keys instead accept writes to their capability flags and ignore
  // them.
  for (CK_ATTRIBUTE_TYPE t : {CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP,
                              CKA_EXTRACTABLE, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE}) {
    cases["private key"].push_back({"flag " + hexNumber(t) + " false", Attrs().boolean(t, false),
                                    CKR_ATTRIBUTE_READ_ONLY, unchanged});
    cases["private key"].push_back({"flag " + hexNumber(t) + " true", Attrs().boolean(t, true),
                                    CKR_ATTRIBUTE_READ_ONLY, unchanged});
  }
  // The last row pairs an allowed label with a read-only flag and expects the old label, so the
  // call takes effect as a whole or not at all.
  cases["private key"].insert(
      cases["private key"].end(),
      {
          {"private", Attrs().boolean(CKA_PRIVATE, false), CKR_ATTRIBUTE_READ_ONLY, unchanged},
          {"modulus", Attrs().bytes(CKA_MODULUS, key.n), CKR_ATTRIBUTE_TYPE_INVALID, unchanged},
          {"value", Attrs().bytes(CKA_VALUE, key.d), CKR_ATTRIBUTE_TYPE_INVALID, unchanged},
          {"label, then sensitive: nothing stored",
           Attrs().text(CKA_LABEL, "after").boolean(CKA_SENSITIVE, false), CKR_ATTRIBUTE_READ_ONLY,
           unchanged},
      });

  for (const auto& [kind, make] : makers) {
    for (const ChangeCase& c : cases[kind]) {
      SCOPED_TRACE(kind + ": " + c.what);
      // A new key per case is needed because accepted changes stick, and one case leaves the key
      // unmodifiable.
      const CK_OBJECT_HANDLE h = mustCreate(make());
      EXPECT_RV(c.rv, set(h, c.attrs));
      if (c.check) c.check(h);
      // This must succeed after every case, so clearing CKA_MODIFIABLE does not prevent a key from
      // being destroyed.
      EXPECT_RV(CKR_OK, destroy(h));
    }
  }
}

// ---- generated DSA and EC keys ---------------------------------------------------------------

using Bn = QRNOsslPtr<BIGNUM, BN_free>;
// Reads the bytes as an unsigned big-endian number, the form in which the module answers its key
// values. The null argument makes OpenSSL allocate a new BIGNUM, which the returned pointer then
// owns.
Bn bn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// A generated key has no outside source to compare with, so the public values are checked against
// each other by the equations that DSA parameters must satisfy.
TEST_F(KeysTest, GeneratedDsaKeyAnswersConsistentDomainParameters) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  const CK_RV rv =
      generate(CKM_DSA_KEY_PAIR_GEN, Attrs().ulong(CKA_PRIME_BITS, 2048).text(CKA_LABEL, "dsa"),
               Attrs().text(CKA_LABEL, "dsa"), &pub, &priv);
  // Only this one code skips the test. Any other failure reaches the assertion below and counts as
  // an error.
  if (rv == CKR_FUNCTION_NOT_SUPPORTED) GTEST_SKIP() << "key-pair generation is not built yet";
  ASSERT_RV(CKR_OK, rv);
  EXPECT_EQ(ulongValue(pub, CKA_KEY_TYPE), CKK_DSA);
  const Bytes p = value(pub, CKA_PRIME), q = value(pub, CKA_SUBPRIME), g = value(pub, CKA_BASE),
              y = value(pub, CKA_VALUE);
  EXPECT_EQ(p.size(), 256u);
  // 20, 28 and 32 bytes are subprimes of 160, 224 and 256 bits. The template gives only the size
  // of the prime, so the test accepts each of them.
  EXPECT_TRUE(q.size() == 20 || q.size() == 28 || q.size() == 32) << q.size();
  // Has to be fatal, since the next line reads the first byte of each value.
  ASSERT_FALSE(p.empty() || q.empty() || g.empty() || y.empty());
  for (const Bytes* v : {&p, &q, &g, &y}) EXPECT_NE((*v)[0], 0) << "no leading zero byte";

  // g and y lie in the subgroup of order q: g^q = y^q = 1 (mod p).
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn r(BN_new());
  Bn P = bn(p), Q = bn(q), G = bn(g), Y = bn(y);
  // BN_mod_exp returns 1 when the calculation succeeded and puts the power into r, so success and
  // result are checked separately. The same r is reused for y.
  ASSERT_EQ(BN_mod_exp(r.get(), G.get(), Q.get(), P.get(), ctx.get()), 1);
  EXPECT_TRUE(BN_is_one(r.get()));
  ASSERT_EQ(BN_mod_exp(r.get(), Y.get(), Q.get(), P.get(), ctx.get()), 1);
  EXPECT_TRUE(BN_is_one(r.get()));
  // The number 1 would satisfy g^q = 1 for every q, so the equation above proves something about g
  // only if g is not 1.
  EXPECT_FALSE(BN_is_one(G.get()));

  EXPECT_FALSE(boolValue(pub, CKA_ENCRYPT));
  EXPECT_TRUE(boolValue(pub, CKA_VERIFY));
  // CKA_LOCAL separates keys generated by the token from those made with C_CreateObject, which
  // answer false in the tables above.
  EXPECT_TRUE(boolValue(pub, CKA_LOCAL));
  expectRefused(pub, CKA_MODULUS, CKR_ATTRIBUTE_TYPE_INVALID);
  expectRefused(pub, CKA_EC_PARAMS, CKR_ATTRIBUTE_TYPE_INVALID);

  EXPECT_EQ(ulongValue(priv, CKA_KEY_TYPE), CKK_DSA);
  EXPECT_TRUE(boolValue(priv, CKA_SIGN));
  EXPECT_FALSE(boolValue(priv, CKA_DECRYPT));
  EXPECT_TRUE(boolValue(priv, CKA_LOCAL));
  // The public half refuses CKA_MODULUS for a DSA key, while the private half answers it with
  // success and no bytes.
  EXPECT_EQ(read(priv, CKA_MODULUS).length, 0u) << "empty, not refused, for a private key";
  expectRefused(priv, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE);
  expectRefused(priv, CKA_PRIME, CKR_ATTRIBUTE_TYPE_INVALID);
}

// Checks the encoding of the generated point byte by byte, then has OpenSSL decode it on the named
// curve.
TEST_F(KeysTest, GeneratedEcKeyAnswersAPointOnItsCurve) {
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  const CK_RV rv = generate(CKM_EC_KEY_PAIR_GEN,
                            Attrs().bytes(CKA_EC_PARAMS, p256Params()).text(CKA_LABEL, "ec"),
                            Attrs().text(CKA_LABEL, "ec"), &pub, &priv);
  if (rv == CKR_FUNCTION_NOT_SUPPORTED) GTEST_SKIP() << "key-pair generation is not built yet";
  ASSERT_RV(CKR_OK, rv);
  EXPECT_EQ(ulongValue(pub, CKA_KEY_TYPE), CKK_EC);
  EXPECT_EQ(value(pub, CKA_EC_PARAMS), p256Params());
  const Bytes point = value(pub, CKA_EC_POINT);
  // An uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes. With the byte for unused bits the
  // content is 66 bytes, hex 42, and the tag and length bytes bring the total to 68. The check is
  // fatal because the code below indexes the point and skips its first 3 bytes.
  ASSERT_EQ(point.size(), 68u) << "BIT STRING: 03 42 00, then 04 x y";
  EXPECT_EQ(point[0], 0x03);
  EXPECT_EQ(point[1], 0x42);
  EXPECT_EQ(point[2], 0x00);
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
  // Declared after the group, so it is freed before it.
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), EC_POINT_free);
  // Skips the three framing bytes and passes the remaining 65, starting at the 04 marker. OpenSSL
  // rejects coordinates that do not satisfy the curve equation, so a result of 1 covers both the
  // format and the curve.
  EXPECT_EQ(EC_POINT_oct2point(group.get(), q.get(), point.data() + 3, point.size() - 3, nullptr),
            1)
      << "the point lies on prime256v1";

  EXPECT_TRUE(boolValue(pub, CKA_VERIFY));
  EXPECT_TRUE(boolValue(pub, CKA_LOCAL));
  // For an EC key the missing capability is an error and not the value false, which is what the
  // DSA key answers. The decrypt flag of the private half behaves the same way.
  EXPECT_RV(CKR_GENERAL_ERROR, read(pub, CKA_ENCRYPT).rv) << "no encryption capability for EC";
  expectRefused(pub, CKA_MODULUS, CKR_ATTRIBUTE_TYPE_INVALID);
  expectRefused(pub, CKA_PRIME, CKR_ATTRIBUTE_TYPE_INVALID);

  EXPECT_EQ(ulongValue(priv, CKA_KEY_TYPE), CKK_EC);
  EXPECT_TRUE(boolValue(priv, CKA_SIGN));
  EXPECT_TRUE(boolValue(priv, CKA_LOCAL));
  EXPECT_RV(CKR_GENERAL_ERROR, read(priv, CKA_DECRYPT).rv) << "no decryption capability for EC";
  expectRefused(priv, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE);
  // Two answers are accepted for the private half: no bytes at all, or exactly the parameters it
  // was generated with. Other contents fail and are printed in hex.
  const AttributeRead params = read(priv, CKA_EC_PARAMS);
  EXPECT_RV(CKR_OK, params.rv);
  EXPECT_TRUE(params.value.empty() || params.value == p256Params()) << hexOf(params.value);
  EXPECT_EQ(read(priv, CKA_MODULUS).length, 0u);
}

}  // namespace
}  // namespace qrntest
