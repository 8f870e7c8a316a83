// The standard rules of later Cryptoki versions that a modern slot follows
// where a classic slot keeps its 2.0 answers: templates that repeat an
// attribute, DSA keys given by their numbers (key pairs of a given domain,
// keys made with C_CreateObject), copies, later versions' attributes, the
// sessions' and logins' rules, and the module's own rules. Every case
// states the answer of both profiles; the classic ones are the module's
// long-standing answers.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto_support.h"

namespace qrntest {
namespace {

// What a case expects on each profile.
struct Answer {
  CK_RV classic;
  CK_RV modern;
};

class ProfileRulesTest : public CryptoTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    CryptoTest::SetUp();
    if (HasFatalFailure() || !modern()) return;
    restartModule("Profile=modern\n");
    loginUser();
  }

  bool modern() const { return std::string(GetParam()) == "modern"; }
  CK_RV expected(const Answer& answer) const { return modern() ? answer.modern : answer.classic; }

  // Signs a message with CKM_DSA_SHA1 and checks the signature with OpenSSL
  // against the public key.
  void expectDsaSignsFor(CK_OBJECT_HANDLE privateKey, EVP_PKEY* publicKey) {
    const Bytes message = bytesOf("signed by a DSA key given by its numbers");
    const OpResult signature = run(Op::Sign, CKM_DSA_SHA1, {}, privateKey, message);
    ASSERT_RV(CKR_OK, signature.rv);
    EXPECT_TRUE(opensslVerifies(publicKey, "SHA1", message, rsToDer(signature.out)))
        << "signature " << hexOf(signature.out);
  }
  // The OpenSSL key of a DSA public key's attributes.
  Pkey dsaPublicKeyOf(CK_OBJECT_HANDLE publicKey) {
    return dsaPublicKey(value(publicKey, CKA_PRIME), value(publicKey, CKA_SUBPRIME),
                        value(publicKey, CKA_BASE), value(publicKey, CKA_VALUE));
  }
};

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileRulesTest, ::testing::Values("classic", "modern"),
                         [](const auto& info) { return std::string(info.param); });

// ---- templates ---------------------------------------------------------------------

// A type given twice: the same value is accepted on both; different values
// are refused on modern (classic takes the first).
TEST_P(ProfileRulesTest, ARepeatedAttributeMustRepeatItsValue) {
  const RsaKey& key = rsaKey(1024);
  const Answer differing{CKR_OK, CKR_TEMPLATE_INCONSISTENT};
  const Answer same{CKR_OK, CKR_OK};
  struct Case {
    const char* name;
    Answer answer;
    Attrs extra;
  };
  const Case cases[] = {
      {"label twice, different", differing, Attrs().text(CKA_LABEL, "second")},
      {"label twice, the same", same, Attrs().text(CKA_LABEL, "first")},
      {"a flag twice, different", differing,
       Attrs().boolean(CKA_VERIFY, true).boolean(CKA_VERIFY, false)},
      {"a flag twice, different lengths", differing,
       Attrs().boolean(CKA_VERIFY, true).bytes(CKA_VERIFY, Bytes{1, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attrs attrs = rsaPublicTemplate(key, "first");
    attrs.add(c.extra);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_RV(expected(c.answer), create(rw, attrs, &h)) << "C_CreateObject";
    if (h == CK_INVALID_HANDLE) continue;
    EXPECT_EQ(label(h), "first") << "the first record counts";
    Attrs change = Attrs().text(CKA_LABEL, "first");
    change.add(c.extra);
    EXPECT_RV(expected(c.answer), set(h, change)) << "C_SetAttributeValue";
    destroy(h);
  }

  // Key-pair generation, in either template; a search template is no
  // template of values.
  KeyPairHandles pair =
      generate(CKM_EC_KEY_PAIR_GEN,
               Attrs().bytes(CKA_EC_PARAMS, p256Params()).text(CKA_LABEL, "a").text(CKA_LABEL, "b"),
               Attrs().boolean(CKA_SIGN, true));
  EXPECT_RV(expected(differing), pair.rv) << "public template";
  pair = generate(CKM_EC_KEY_PAIR_GEN, Attrs().bytes(CKA_EC_PARAMS, p256Params()),
                  Attrs().boolean(CKA_SIGN, true).boolean(CKA_SIGN, false));
  EXPECT_RV(expected(differing), pair.rv) << "private template";
  EXPECT_EQ(find(Attrs().text(CKA_LABEL, "x").text(CKA_LABEL, "y")).rv, CKR_OK) << "a search";
}

// A search naming an attribute that only some classes have: modern finds
// the objects that have it and skips the others, as the standard says;
// classic refuses the search (CKR_ATTRIBUTE_TYPE_INVALID).
TEST_P(ProfileRulesTest, ASearchForAnAttributeOthersLack) {
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  Attrs keyTemplate = rsaPublicTemplate(rsaKey(1024), "a key");
  ASSERT_RV(CKR_OK, create(rw, keyTemplate, &key));
  Attrs certTemplate =
      certificateTemplate(makeCertificate("searched", "searched"), "a certificate");
  CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
  ASSERT_RV(CKR_OK, create(rw, certTemplate, &certificate));
  const SearchResult found = find(Attrs().ulong(CKA_CERTIFICATE_TYPE, CKC_X_509));
  EXPECT_RV(expected({CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK}), found.rv);
  if (modern()) {
    EXPECT_EQ(found.handles, std::vector<CK_OBJECT_HANDLE>{certificate});
  }
  const SearchResult keys = find(Attrs().bytes(CKA_MODULUS, rsaKey(1024).n));
  EXPECT_RV(expected({CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK}), keys.rv);
  if (modern()) {
    EXPECT_EQ(keys.handles, std::vector<CK_OBJECT_HANDLE>{key});
  }
  destroy(key);
  destroy(certificate);
}

// Key-pair generation with the templates Java sends: an RSA public template
// of only CKA_MODULUS_BITS, and an empty private template (a null pointer
// or a count of 0). Modern makes keys that sign; classic wants both
// templates.
TEST_P(ProfileRulesTest, KeyPairsFromEmptyTemplates) {
  CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  Attrs bitsOnly = Attrs().ulong(CKA_MODULUS_BITS, 1024);
  Attrs curveOnly = Attrs().bytes(CKA_EC_PARAMS, p256Params());
  CK_ATTRIBUTE unused{CKA_SIGN, nullptr, 0};
  struct Case {
    const char* name;
    CK_MECHANISM* mechanism;
    Attrs* publicTemplate;
    CK_ATTRIBUTE* privateRecords;
    CK_MECHANISM_TYPE sign;
  };
  const Case cases[] = {
      {"RSA, no private template", &rsaGen, &bitsOnly, nullptr, CKM_SHA1_RSA_PKCS},
      {"EC, a private template of count 0", &ecGen, &curveOnly, &unused, CKM_ECDSA_SHA1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    EXPECT_RV(
        expected({CKR_TEMPLATE_INCOMPLETE, CKR_OK}),
        f->C_GenerateKeyPair(rw, c.mechanism, c.publicTemplate->data(), c.publicTemplate->count(),
                             c.privateRecords, 0, &publicKey, &privateKey));
    if (!modern()) continue;
    const OpResult signature = run(Op::Sign, c.sign, {}, privateKey, Bytes{1, 2, 3});
    EXPECT_RV(CKR_OK, signature.rv) << "the private key signs";
    EXPECT_FALSE(boolValue(privateKey, CKA_TOKEN)) << "a session key by default";
  }
  // An empty public template leaves the key without its curve.
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  EXPECT_NE(CKR_OK,
            f->C_GenerateKeyPair(rw, &ecGen, nullptr, 0, nullptr, 0, &publicKey, &privateKey));
  EXPECT_EQ(publicKey, CK_INVALID_HANDLE);
}

// C_CopyObject, offered on modern only: the copy takes the template's
// changes (CKA_TOKEN included: a session key becomes a token key that a
// reload keeps), protection flags only one way, and a refused copy makes
// nothing.
TEST_P(ProfileRulesTest, CopyingAnObject) {
  const KeyPairHandles pair = ecPair(p256Params(), "original");
  ASSERT_RV(CKR_OK, pair.rv);
  auto copy = [&](CK_OBJECT_HANDLE source, Attrs attrs, CK_OBJECT_HANDLE* out,
                  CK_SESSION_HANDLE session = 0) {
    return f->C_CopyObject(session != 0 ? session : rw, source, attrs.data(), attrs.count(), out);
  };
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  if (!modern()) {
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED,
              copy(pair.privateKey, Attrs().boolean(CKA_TOKEN, true), &h));
    return;
  }
  const size_t objectsBefore = find(Attrs(), rw).handles.size();
  struct Refused {
    const char* name;
    Attrs attrs;
    CK_RV rv;
  };
  const Refused refused[] = {
      {"sensitive off", Attrs().boolean(CKA_SENSITIVE, false), CKR_ATTRIBUTE_READ_ONLY},
      {"private off", Attrs().boolean(CKA_PRIVATE, false), CKR_ATTRIBUTE_VALUE_INVALID},
      {"another class", Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY), CKR_ATTRIBUTE_TYPE_INVALID},
      {"differing repeats", Attrs().text(CKA_LABEL, "a").text(CKA_LABEL, "b"),
       CKR_TEMPLATE_INCONSISTENT},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_RV(r.rv, copy(pair.privateKey, r.attrs, &h));
  }
  EXPECT_RV(CKR_ARGUMENTS_BAD, copy(pair.privateKey, Attrs(), nullptr));
  const CK_SESSION_HANDLE ro = openSession(slot, CKF_SERIAL_SESSION);
  EXPECT_RV(CKR_SESSION_READ_ONLY, copy(pair.privateKey, Attrs().boolean(CKA_TOKEN, true), &h, ro));
  EXPECT_EQ(find(Attrs(), rw).handles.size(), objectsBefore) << "a refused copy makes nothing";

  // A token copy of a session key, unextractable, that signs and survives a
  // restart of the module.
  CK_OBJECT_HANDLE tokenCopy = CK_INVALID_HANDLE;
  ASSERT_RV(
      CKR_OK,
      copy(pair.privateKey,
           Attrs().boolean(CKA_TOKEN, true).text(CKA_LABEL, "copy").boolean(CKA_EXTRACTABLE, false),
           &tokenCopy));
  EXPECT_NE(tokenCopy, pair.privateKey);
  EXPECT_TRUE(boolValue(tokenCopy, CKA_TOKEN));
  EXPECT_EQ(label(pair.privateKey), "original") << "the source is unchanged";
  EXPECT_FALSE(boolValue(tokenCopy, CKA_EXTRACTABLE));
  EXPECT_EQ(value(tokenCopy, CKA_EC_PARAMS), p256Params());
  EXPECT_RV(CKR_OK, run(Op::Sign, CKM_ECDSA_SHA1, {}, tokenCopy, Bytes{1, 2, 3}).rv);
  // A copy of the public key without a template: a session object of this
  // session.
  CK_OBJECT_HANDLE publicCopy = CK_INVALID_HANDLE;
  CK_ATTRIBUTE none{CKA_LABEL, nullptr, 0};
  ASSERT_RV(CKR_OK, f->C_CopyObject(rw, pair.publicKey, &none, 0, &publicCopy));
  EXPECT_FALSE(boolValue(publicCopy, CKA_TOKEN));
  EXPECT_EQ(label(publicCopy), "original");

  // An unmodifiable copy stays so, also in its own copies.
  CK_OBJECT_HANDLE fixed = CK_INVALID_HANDLE;
  ASSERT_RV(CKR_OK, copy(publicCopy, Attrs().boolean(CKA_MODIFIABLE, false), &fixed));
  EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, set(fixed, Attrs().text(CKA_LABEL, "x")));
  EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, copy(fixed, Attrs().text(CKA_LABEL, "x"), &h));
  EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, copy(fixed, Attrs().boolean(CKA_MODIFIABLE, true), &h));

  restartModule();
  loginUser();
  const std::vector<CK_OBJECT_HANDLE> copies =
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY).text(CKA_LABEL, "copy"));
  ASSERT_EQ(copies.size(), 1u) << "the token copy was saved";
  EXPECT_RV(CKR_OK, run(Op::Sign, CKM_ECDSA_SHA1, {}, copies[0], Bytes{1, 2, 3}).rv);
  EXPECT_TRUE(handlesOf(Attrs().text(CKA_LABEL, "original")).empty()) << "the session objects went";
}

// C_GetObjectSize answers the bytes of an object's attributes and
// C_DigestKey digests a secret key's value, on modern; classic offers
// neither.
TEST_P(ProfileRulesTest, ObjectSizesAndDigestedKeys) {
  const RsaKey& rsa = rsaKey(1024);
  const CK_OBJECT_HANDLE publicKey = mustCreate(rsaPublicTemplate(rsa, "sized"));
  const TestCertificate cert = makeCertificate("sized", "issuer");
  const CK_OBJECT_HANDLE certificate = mustCreate(certificateTemplate(cert, "sized"));
  const Bytes keyBytes(16, 0x5A);
  const CK_OBJECT_HANDLE secret = secretKey(CKK_AES, keyBytes);
  CK_ULONG size = 0;
  if (!modern()) {
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_GetObjectSize(rw, publicKey, &size));
    ASSERT_RV(CKR_OK, init(Op::Digest, CKM_SHA256, {}));
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_DigestKey(rw, secret));
    return;
  }
  ASSERT_RV(CKR_OK, f->C_GetObjectSize(rw, publicKey, &size));
  EXPECT_GE(size, rsa.n.size() + rsa.e.size() + 6) << "modulus, exponent and label at least";
  ASSERT_RV(CKR_OK, f->C_GetObjectSize(rw, certificate, &size));
  EXPECT_GE(size, cert.der.size() + cert.subject.size() + cert.issuer.size());
  ASSERT_RV(CKR_OK, f->C_GetObjectSize(rw, secret, &size));
  EXPECT_GE(size, keyBytes.size());
  EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, f->C_GetObjectSize(rw, 0x7777, &size));
  EXPECT_RV(CKR_ARGUMENTS_BAD, f->C_GetObjectSize(rw, publicKey, nullptr));

  // SHA-256 over some data and the key's value, as one digest.
  EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestKey(rw, secret));
  ASSERT_RV(CKR_OK, init(Op::Digest, CKM_SHA256, {}));
  CK_BYTE data[] = {'a', 'b', 'c'};
  ASSERT_RV(CKR_OK, f->C_DigestUpdate(rw, data, sizeof data));
  EXPECT_RV(CKR_KEY_INDIGESTIBLE, f->C_DigestKey(rw, publicKey));
  ASSERT_RV(CKR_OK, f->C_DigestKey(rw, secret));
  Bytes digest(32);
  CK_ULONG length = digest.size();
  ASSERT_RV(CKR_OK, f->C_DigestFinal(rw, digest.data(), &length));
  // "abc" followed by the key's bytes (all 0x5A).
  Bytes digested(sizeof data + keyBytes.size(), 0x5A);
  std::copy(std::begin(data), std::end(data), digested.begin());
  EXPECT_EQ(digest, digestOf("SHA256", digested));
}

// A certificate's CKA_SERIAL_NUMBER in a template: the DER INTEGER on
// both, its contents (as Java gives them) on modern; read back as the DER
// INTEGER. Another number is refused on both.
TEST_P(ProfileRulesTest, CertificateSerialNumbers) {
  const TestCertificate cert = makeCertificate("serial", "issuer");
  ASSERT_GT(cert.serial.size(), 2u);
  ASSERT_LT(cert.serial[1], 0x80) << "a short length";
  const Bytes contents(cert.serial.begin() + 2, cert.serial.end());
  Bytes other = contents;
  other.back() ^= 1;
  struct Case {
    const char* name;
    Bytes serial;
    Answer answer;
  };
  const Case cases[] = {
      {"the DER INTEGER", cert.serial, {CKR_OK, CKR_OK}},
      {"its contents", contents, {CKR_TEMPLATE_INCONSISTENT, CKR_OK}},
      {"another number", other, {CKR_TEMPLATE_INCONSISTENT, CKR_TEMPLATE_INCONSISTENT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Attrs attrs = certificateTemplate(cert, c.name);
    attrs.bytes(CKA_SERIAL_NUMBER, c.serial);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_RV(expected(c.answer), create(rw, attrs, &h));
    if (h != CK_INVALID_HANDLE) {
      EXPECT_EQ(value(h, CKA_SERIAL_NUMBER), cert.serial);
    }
  }
}

// The attributes of later versions on modern, given in templates, checked,
// answered and kept through a reload; classic knows none of them.
TEST_P(ProfileRulesTest, AttributesOfLaterVersions) {
  const Bytes subjectHash(20, 0x11), issuerHash(20, 0x22);
  const CK_MECHANISM_TYPE allowed[] = {CKM_SHA256_RSA_PKCS};
  const Bytes allowedBytes(reinterpret_cast<const CK_BYTE*>(allowed),
                           reinterpret_cast<const CK_BYTE*>(allowed) + sizeof allowed);
  const TestCertificate cert = makeCertificate("later", "issuer");
  Attrs certAttrs = certificateTemplate(cert, "later");
  certAttrs.boolean(CKA_TOKEN, true)
      .text(CKA_START_DATE, "20270101")
      .text(CKA_END_DATE, "20280101")
      .ulong(CKA_CERTIFICATE_CATEGORY, 2)
      .bytes(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, subjectHash)
      .bytes(CKA_HASH_OF_ISSUER_PUBLIC_KEY, issuerHash);
  CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
  const KeyPairHandles pair = generate(
      CKM_RSA_PKCS_KEY_PAIR_GEN,
      Attrs().ulong(CKA_MODULUS_BITS, 1024).boolean(CKA_TOKEN, true).text(CKA_LABEL, "ltr"),
      Attrs()
          .boolean(CKA_TOKEN, true)
          .text(CKA_LABEL, "ltr")
          .bytes(CKA_ALLOWED_MECHANISMS, allowedBytes)
          .boolean(CKA_ALWAYS_AUTHENTICATE, false));
  if (!modern()) {
    EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, create(rw, certAttrs, &certificate));
    EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, pair.rv);
    const KeyPairHandles plain = rsaPair(1024);
    ASSERT_RV(CKR_OK, plain.rv);
    for (CK_ATTRIBUTE_TYPE type :
         {CKA_PUBLIC_KEY_INFO, CKA_ALWAYS_AUTHENTICATE, CKA_ALLOWED_MECHANISMS}) {
      EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, read(plain.privateKey, type).rv) << type;
    }
    return;
  }
  ASSERT_RV(CKR_OK, create(rw, certAttrs, &certificate));
  ASSERT_RV(CKR_OK, pair.rv);

  // Refused values.
  struct Refused {
    const char* name;
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
  };
  const CK_ULONG badCategory = 4;
  const Refused refused[] = {
      {"a category of 4", CKA_CERTIFICATE_CATEGORY,
       Bytes(reinterpret_cast<const CK_BYTE*>(&badCategory),
             reinterpret_cast<const CK_BYTE*>(&badCategory) + sizeof badCategory)},
      {"a hash of 19 bytes", CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Bytes(19, 1)},
      {"a date of letters", CKA_START_DATE, Bytes{'2', '0', '2', '7', 'J', 'a', 'n', '1'}},
      {"another check value", CKA_CHECK_VALUE, Bytes{1, 2, 3}},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    Attrs bad = certificateTemplate(cert, "bad");
    bad.bytes(r.type, r.value);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, create(rw, bad, &h));
  }

  auto checkAll = [&](CK_OBJECT_HANDLE cert_, CK_OBJECT_HANDLE publicKey,
                      CK_OBJECT_HANDLE privateKey) {
    EXPECT_EQ(value(cert_, CKA_START_DATE), (Bytes{'2', '0', '2', '7', '0', '1', '0', '1'}));
    EXPECT_EQ(value(cert_, CKA_END_DATE), (Bytes{'2', '0', '2', '8', '0', '1', '0', '1'}));
    EXPECT_EQ(ulongValue(cert_, CKA_CERTIFICATE_CATEGORY), 2u);
    EXPECT_EQ(value(cert_, CKA_HASH_OF_SUBJECT_PUBLIC_KEY), subjectHash);
    EXPECT_EQ(value(cert_, CKA_HASH_OF_ISSUER_PUBLIC_KEY), issuerHash);
    EXPECT_EQ(value(cert_, CKA_CHECK_VALUE), prefix(digestOf("SHA1", cert.der), 3));
    EXPECT_EQ(value(privateKey, CKA_ALLOWED_MECHANISMS), allowedBytes);
    EXPECT_TRUE(value(publicKey, CKA_ALLOWED_MECHANISMS).empty()) << "any mechanism";
    EXPECT_FALSE(boolValue(privateKey, CKA_ALWAYS_AUTHENTICATE));
    const Pkey key =
        rsaPublicKey(value(publicKey, CKA_MODULUS), value(publicKey, CKA_PUBLIC_EXPONENT));
    EXPECT_EQ(value(publicKey, CKA_PUBLIC_KEY_INFO), spkiOf(key.get()));
    EXPECT_EQ(value(privateKey, CKA_PUBLIC_KEY_INFO), spkiOf(key.get()));
    // The allowed mechanism signs, another is refused.
    EXPECT_RV(CKR_MECHANISM_INVALID, init(Op::Sign, CKM_SHA1_RSA_PKCS, {}, privateKey));
    EXPECT_RV(CKR_OK, run(Op::Sign, CKM_SHA256_RSA_PKCS, {}, privateKey, Bytes{1, 2}).rv);
  };
  checkAll(certificate, pair.publicKey, pair.privateKey);
  // A certificate given none of them.
  const CK_OBJECT_HANDLE plain = mustCreate(certificateTemplate(cert, "plain"));
  EXPECT_TRUE(value(plain, CKA_START_DATE).empty());
  EXPECT_EQ(ulongValue(plain, CKA_CERTIFICATE_CATEGORY), 0u);
  EXPECT_TRUE(value(plain, CKA_HASH_OF_ISSUER_PUBLIC_KEY).empty());
  // The dates may change; the check value is the value's.
  EXPECT_RV(CKR_OK, set(plain, Attrs().text(CKA_END_DATE, "20300101")));
  EXPECT_EQ(value(plain, CKA_END_DATE), (Bytes{'2', '0', '3', '0', '0', '1', '0', '1'}));
  EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, set(plain, Attrs().bytes(CKA_CHECK_VALUE, Bytes{1, 2, 3})));

  restartModule();
  loginUser();
  const auto certs = handlesOf(Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE).text(CKA_LABEL, "later"));
  const auto publics = handlesOf(Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY).text(CKA_LABEL, "ltr"));
  const auto privates = handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY).text(CKA_LABEL, "ltr"));
  ASSERT_EQ(certs.size(), 1u);
  ASSERT_EQ(publics.size(), 1u);
  ASSERT_EQ(privates.size(), 1u);
  SCOPED_TRACE("after a reload");
  checkAll(certs[0], publics[0], privates[0]);
}

// A private key with CKA_ALWAYS_AUTHENTICATE (modern): every signature with
// it waits for the user's PIN again, given by a CKU_CONTEXT_SPECIFIC login
// after C_SignInit.
TEST_P(ProfileRulesTest, AKeyThatNeedsThePinForEveryUse) {
  std::string pin = kPin;
  std::string wrong = "not the PIN";
  if (!modern()) {
    EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN,
              f->C_Login(rw, CKU_CONTEXT_SPECIFIC, utf8(pin), pin.size()));
    return;
  }
  const KeyPairHandles pair =
      generate(CKM_EC_KEY_PAIR_GEN, Attrs().bytes(CKA_EC_PARAMS, p256Params()),
               Attrs().boolean(CKA_ALWAYS_AUTHENTICATE, true).boolean(CKA_TOKEN, true));
  ASSERT_RV(CKR_OK, pair.rv);
  EXPECT_TRUE(boolValue(pair.privateKey, CKA_ALWAYS_AUTHENTICATE));
  EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED,
            f->C_Login(rw, CKU_CONTEXT_SPECIFIC, utf8(pin), pin.size()))
      << "no operation waits for it";
  CK_BYTE data[] = {1, 2, 3};
  CK_BYTE signature[132];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first signature" : "second signature");
    ASSERT_RV(CKR_OK, init(Op::Sign, CKM_ECDSA_SHA1, {}, pair.privateKey));
    CK_ULONG length = sizeof signature;
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, f->C_Sign(rw, data, sizeof data, signature, &length));
    EXPECT_RV(CKR_PIN_INCORRECT, f->C_Login(rw, CKU_CONTEXT_SPECIFIC, utf8(wrong), wrong.size()));
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, f->C_Sign(rw, data, sizeof data, signature, &length));
    ASSERT_RV(CKR_OK, f->C_Login(rw, CKU_CONTEXT_SPECIFIC, utf8(pin), pin.size()));
    EXPECT_RV(CKR_OK, f->C_Sign(rw, data, sizeof data, signature, &length));
  }
  EXPECT_EQ(sessionState(rw), CKS_RW_USER_FUNCTIONS) << "the login is the same";

  // Kept through a reload, and not kept by the key cache.
  restartModule("Profile=modern\nKeyCache=true\n");
  loginUser();
  const auto keys = handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(boolValue(keys[0], CKA_ALWAYS_AUTHENTICATE));
  for (int round = 0; round < 2; ++round) {
    ASSERT_RV(CKR_OK, init(Op::Sign, CKM_ECDSA_SHA1, {}, keys[0]));
    CK_ULONG length = sizeof signature;
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, f->C_Sign(rw, data, sizeof data, signature, &length));
    ASSERT_RV(CKR_OK, f->C_Login(rw, CKU_CONTEXT_SPECIFIC, utf8(pin), pin.size()));
    EXPECT_RV(CKR_OK, f->C_Sign(rw, data, sizeof data, signature, &length));
  }
}

// ---- DSA keys given by their numbers -------------------------------------------------

Attrs dsaDomain(const Bytes& p, const Bytes& q, const Bytes& g) {
  return Attrs().bytes(CKA_PRIME, p).bytes(CKA_SUBPRIME, q).bytes(CKA_BASE, g);
}
Attrs dsaDomain(const DsaKey& key) { return dsaDomain(key.p, key.q, key.g); }

Attrs dsaPublicTemplate(const DsaKey& key, const Bytes& y) {
  return dsaDomain(key)
      .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
      .ulong(CKA_KEY_TYPE, CKK_DSA)
      .bytes(CKA_VALUE, y)
      .boolean(CKA_VERIFY, true)
      .text(CKA_LABEL, "dsa key");
}
Attrs dsaPrivateTemplate(const DsaKey& key, const Bytes& x) {
  return dsaDomain(key)
      .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
      .ulong(CKA_KEY_TYPE, CKK_DSA)
      .bytes(CKA_VALUE, x)
      .boolean(CKA_PRIVATE, true)
      .boolean(CKA_SENSITIVE, true)
      .boolean(CKA_SIGN, true)
      .text(CKA_LABEL, "dsa key");
}

// bytes with its last byte changed by flipping the bits of mask (a number
// of the same length, odd if bytes is and mask is even).
Bytes flipped(Bytes bytes, CK_BYTE mask) {
  if (!bytes.empty()) bytes.back() ^= mask;
  return bytes;
}

// Numbers that are no DSA domain the module takes; every path that takes a
// domain refuses each.
struct BadDomain {
  const char* what;
  Bytes p, q, g;
};
std::vector<BadDomain> badDomains(const DsaKey& key) {
  return {
      {"base 0", key.p, key.q, Bytes{}},
      {"base 1", key.p, key.q, Bytes{1}},
      {"base p - 1", key.p, key.q, flipped(key.p, 1)},
      {"base p", key.p, key.q, key.p},
      {"base 2, not of the subprime's order", key.p, key.q, Bytes{2}},
      {"subprime not the base's order", key.p, flipped(key.q, 2), key.g},
      {"even prime", flipped(key.p, 1), key.q, key.g},
      {"prime of 512 bits", prefix(key.p, 64), key.q, key.g},
      {"prime of 4096 bits", repeated(key.p, 4), key.q, key.g},
  };
}

// Modern: CKM_DSA_KEY_PAIR_GEN makes a key of the domain of the public-key
// template, which a CKA_PRIME_BITS beside it must agree with; the numbers
// are checked. Classic reads CKA_PRIME_BITS alone: without it the template
// is inconsistent, with it a new domain of that size is made.
TEST_P(ProfileRulesTest, DsaKeyPairsOfAGivenDomain) {
  const DsaKey& small = opensslDsaKey(1024, 160);
  const DsaKey& large = opensslDsaKey(2048, 256);
  ASSERT_FALSE(small.p.empty() || large.p.empty());
  const Answer made{CKR_TEMPLATE_INCONSISTENT, CKR_OK};
  const Answer invalid{CKR_TEMPLATE_INCONSISTENT, CKR_ATTRIBUTE_VALUE_INVALID};
  struct Case {
    std::string what;
    Attrs publicTemplate;
    Answer answer;
    const DsaKey* domain;  // the domain given
  };
  std::vector<Case> cases = {
      {"1024-bit domain", dsaDomain(small), made, &small},
      {"2048-bit domain, 256-bit subprime", dsaDomain(large), made, &large},
      {"domain and its sizes",
       dsaDomain(small).ulong(CKA_PRIME_BITS, 1024).ulong(CKA_SUB_PRIME_BITS, 160),
       {CKR_OK, CKR_OK},
       &small},
      {"domain and another prime size",
       dsaDomain(large).ulong(CKA_PRIME_BITS, 1024),
       {CKR_OK, CKR_TEMPLATE_INCONSISTENT},
       &large},
      {"domain and another subprime size",
       dsaDomain(small).ulong(CKA_PRIME_BITS, 1024).ulong(CKA_SUB_PRIME_BITS, 256),
       {CKR_OK, CKR_TEMPLATE_INCONSISTENT},
       &small},
      {"without the base",
       dsaDomain(small).without(CKA_BASE),
       {CKR_TEMPLATE_INCONSISTENT, CKR_TEMPLATE_INCOMPLETE},
       &small},
      {"the prime alone, beside a size",
       Attrs().bytes(CKA_PRIME, small.p).ulong(CKA_PRIME_BITS, 1024),
       {CKR_OK, CKR_TEMPLATE_INCOMPLETE},
       &small},
      {"a prime without its value", dsaDomain(small).without(CKA_PRIME).null(CKA_PRIME, 128),
       invalid, &small},
  };
  for (const BadDomain& bad : badDomains(small)) {
    cases.push_back({bad.what, dsaDomain(bad.p, bad.q, bad.g), invalid, &small});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KeyPairHandles pair =
        generate(CKM_DSA_KEY_PAIR_GEN, c.publicTemplate.text(CKA_LABEL, "dsa of a domain"),
                 Attrs().text(CKA_LABEL, "dsa of a domain").boolean(CKA_SIGN, true));
    ASSERT_RV(expected(c.answer), pair.rv);
    EXPECT_EQ(handlesOf(Attrs().text(CKA_LABEL, "dsa of a domain")).size(),
              pair.rv == CKR_OK ? 2u : 0u);
    if (pair.rv != CKR_OK) continue;
    EXPECT_EQ(ulongValue(pair.publicKey, CKA_KEY_TYPE), CKK_DSA);
    EXPECT_EQ(ulongValue(pair.privateKey, CKA_KEY_TYPE), CKK_DSA);
    if (modern()) {
      EXPECT_EQ(value(pair.publicKey, CKA_PRIME), c.domain->p);
      EXPECT_EQ(value(pair.publicKey, CKA_SUBPRIME), c.domain->q);
      EXPECT_EQ(value(pair.publicKey, CKA_BASE), c.domain->g);
    } else {
      EXPECT_NE(value(pair.publicKey, CKA_PRIME), c.domain->p) << "a new domain";
      EXPECT_EQ(value(pair.publicKey, CKA_PRIME).size(), 128u) << "of CKA_PRIME_BITS";
    }
    const Pkey publicKey = dsaPublicKeyOf(pair.publicKey);
    ASSERT_TRUE(publicKey != nullptr);
    expectDsaSignsFor(pair.privateKey, publicKey.get());
    EXPECT_RV(CKR_OK, destroy(pair.publicKey));
    EXPECT_RV(CKR_OK, destroy(pair.privateKey));
  }
}

// Modern: C_CreateObject takes DSA public keys (the domain and y) and
// private keys (the domain and x, y computed), each checked; a created
// private key signs for its public key, by OpenSSL's verification and the
// module's. Classic: neither key type is taken (CKR_ATTRIBUTE_TYPE_INVALID).
TEST_P(ProfileRulesTest, DsaKeysFromTemplates) {
  const DsaKey& small = opensslDsaKey(1024, 160);
  const DsaKey& large = opensslDsaKey(2048, 256);
  ASSERT_FALSE(small.p.empty() || large.p.empty());
  const Answer made{CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK};
  const Answer invalid{CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID};
  const Answer incomplete{CKR_ATTRIBUTE_TYPE_INVALID, CKR_TEMPLATE_INCOMPLETE};
  const Answer inconsistent{CKR_ATTRIBUTE_TYPE_INVALID, CKR_TEMPLATE_INCONSISTENT};
  struct Case {
    std::string what;
    Attrs attrs;
    Answer answer;
    const DsaKey* key;  // whose key is made
  };
  std::vector<Case> cases = {
      {"public key", dsaPublicTemplate(small, small.y), made, &small},
      {"public key of a 2048-bit domain", dsaPublicTemplate(large, large.y), made, &large},
      {"public key, numbers with leading zero bytes",
       dsaPublicTemplate(small, concat(Bytes{0}, small.y))
           .without(CKA_PRIME)
           .bytes(CKA_PRIME, concat(Bytes{0, 0}, small.p)),
       made, &small},
      {"private key", dsaPrivateTemplate(small, small.x), made, &small},
      {"private key of a 2048-bit domain", dsaPrivateTemplate(large, large.x), made, &large},
      {"private key and its sizes",
       dsaPrivateTemplate(small, small.x)
           .ulong(CKA_PRIME_BITS, 1024)
           .ulong(CKA_SUB_PRIME_BITS, 160),
       made, &small},
      {"public key without its value", dsaPublicTemplate(small, small.y).without(CKA_VALUE),
       incomplete, nullptr},
      {"private key without the subprime", dsaPrivateTemplate(small, small.x).without(CKA_SUBPRIME),
       incomplete, nullptr},
      {"public value 1", dsaPublicTemplate(small, Bytes{1}), invalid, nullptr},
      {"public value p - 1", dsaPublicTemplate(small, flipped(small.p, 1)), invalid, nullptr},
      {"public value 2, not of the subprime's order", dsaPublicTemplate(small, Bytes{2}), invalid,
       nullptr},
      {"private value 0", dsaPrivateTemplate(small, Bytes{0}), invalid, nullptr},
      {"private value q", dsaPrivateTemplate(small, small.q), invalid, nullptr},
      {"private value above q", dsaPrivateTemplate(small, small.p), invalid, nullptr},
      {"private key, another prime size",
       dsaPrivateTemplate(small, small.x).ulong(CKA_PRIME_BITS, 2048), inconsistent, nullptr},
  };
  for (const BadDomain& bad : badDomains(small)) {
    Attrs domain = dsaDomain(bad.p, bad.q, bad.g);
    auto withBadDomain = [&](Attrs a) {
      return a.without(CKA_PRIME).without(CKA_SUBPRIME).without(CKA_BASE).add(domain);
    };
    cases.push_back({std::string("public key, ") + bad.what,
                     withBadDomain(dsaPublicTemplate(small, small.y)), invalid, nullptr});
    cases.push_back({std::string("private key, ") + bad.what,
                     withBadDomain(dsaPrivateTemplate(small, small.x)), invalid, nullptr});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_RV(expected(c.answer), create(rw, c.attrs, &h));
    EXPECT_EQ(handlesOf(Attrs().text(CKA_LABEL, "dsa key")).size(),
              expected(c.answer) == CKR_OK ? 1u : 0u);
    if (expected(c.answer) != CKR_OK) continue;
    EXPECT_EQ(ulongValue(h, CKA_KEY_TYPE), CKK_DSA);
    EXPECT_FALSE(boolValue(h, CKA_LOCAL));
    if (ulongValue(h, CKA_CLASS) == CKO_PUBLIC_KEY) {
      EXPECT_EQ(value(h, CKA_PRIME), c.key->p);
      EXPECT_EQ(value(h, CKA_SUBPRIME), c.key->q);
      EXPECT_EQ(value(h, CKA_BASE), c.key->g);
      EXPECT_EQ(value(h, CKA_VALUE), c.key->y);
    } else {
      EXPECT_TRUE(boolValue(h, CKA_SENSITIVE));
      EXPECT_TRUE(boolValue(h, CKA_SIGN));
      CK_ATTRIBUTE secret{CKA_VALUE, nullptr, 0};
      EXPECT_RV(CKR_ATTRIBUTE_SENSITIVE, f->C_GetAttributeValue(rw, h, &secret, 1));
      expectDsaSignsFor(h, c.key->pkey.get());
    }
    EXPECT_RV(CKR_OK, destroy(h));
  }

  // A created pair: the private key's signature verifies with the public
  // key in the module too.
  if (!modern()) return;
  const CK_OBJECT_HANDLE publicKey = mustCreate(dsaPublicTemplate(small, small.y));
  const CK_OBJECT_HANDLE privateKey = mustCreate(dsaPrivateTemplate(small, small.x));
  const Bytes message = bytesOf("verified in the module");
  const OpResult signature = run(Op::Sign, CKM_DSA_SHA1, {}, privateKey, message);
  ASSERT_RV(CKR_OK, signature.rv);
  EXPECT_EQ(signature.out.size(), 40u) << "r || s of 20 bytes each";
  CK_MECHANISM mechanism{CKM_DSA_SHA1, nullptr, 0};
  ASSERT_RV(CKR_OK, f->C_VerifyInit(rw, &mechanism, publicKey));
  Bytes data = message;
  Bytes sig = signature.out;
  EXPECT_RV(CKR_OK, f->C_Verify(rw, data.data(), data.size(), sig.data(), sig.size()));
  sig.front() ^= 1;
  ASSERT_RV(CKR_OK, f->C_VerifyInit(rw, &mechanism, publicKey));
  EXPECT_RV(CKR_SIGNATURE_INVALID,
            f->C_Verify(rw, data.data(), data.size(), sig.data(), sig.size()));
}

// Token DSA keys given by their numbers are stored like generated ones:
// after C_Finalize and C_Initialize the created pair and a pair of a given
// domain are there again, with their numbers, and sign for their public
// keys. Classic makes neither, so nothing comes back.
TEST_P(ProfileRulesTest, TokenDsaKeysOfGivenNumbersSurviveARestart) {
  const DsaKey& key = opensslDsaKey(1024, 160);
  ASSERT_FALSE(key.p.empty());
  const Bytes id = bytesOf("dsa-id");
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  Attrs publicKey = dsaPublicTemplate(key, key.y)
                        .without(CKA_LABEL)
                        .text(CKA_LABEL, "dsa created")
                        .bytes(CKA_ID, id)
                        .boolean(CKA_TOKEN, true);
  EXPECT_RV(expected({CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK}), create(rw, publicKey, &h));
  Attrs privateKey = dsaPrivateTemplate(key, key.x)
                         .without(CKA_LABEL)
                         .text(CKA_LABEL, "dsa created")
                         .bytes(CKA_ID, id)
                         .boolean(CKA_TOKEN, true);
  EXPECT_RV(expected({CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK}), create(rw, privateKey, &h));
  const KeyPairHandles generated = generate(
      CKM_DSA_KEY_PAIR_GEN,
      dsaDomain(key).boolean(CKA_TOKEN, true).text(CKA_LABEL, "dsa generated"),
      Attrs().boolean(CKA_TOKEN, true).boolean(CKA_SIGN, true).text(CKA_LABEL, "dsa generated"));
  EXPECT_RV(expected({CKR_TEMPLATE_INCONSISTENT, CKR_OK}), generated.rv);
  const Bytes generatedY = generated.rv == CKR_OK ? value(generated.publicKey, CKA_VALUE) : Bytes{};

  restartModule(modern() ? "Profile=modern\n" : "");
  loginUser();
  const std::vector<CK_OBJECT_HANDLE> dsaKeys = handlesOf(Attrs().ulong(CKA_KEY_TYPE, CKK_DSA));
  if (!modern()) {
    EXPECT_TRUE(dsaKeys.empty());
    return;
  }
  EXPECT_EQ(dsaKeys.size(), 4u);
  auto only = [&](CK_OBJECT_CLASS type, const std::string& label) {
    const std::vector<CK_OBJECT_HANDLE> found =
        handlesOf(Attrs().ulong(CKA_CLASS, type).text(CKA_LABEL, label));
    EXPECT_EQ(found.size(), 1u) << label;
    return found.empty() ? CK_INVALID_HANDLE : found.front();
  };

  const CK_OBJECT_HANDLE createdPublic = only(CKO_PUBLIC_KEY, "dsa created");
  const CK_OBJECT_HANDLE createdPrivate = only(CKO_PRIVATE_KEY, "dsa created");
  ASSERT_NE(createdPublic, CK_INVALID_HANDLE);
  ASSERT_NE(createdPrivate, CK_INVALID_HANDLE);
  EXPECT_EQ(value(createdPublic, CKA_VALUE), key.y);
  EXPECT_EQ(value(createdPublic, CKA_PRIME), key.p);
  EXPECT_EQ(value(createdPublic, CKA_ID), id);
  EXPECT_EQ(value(createdPrivate, CKA_ID), id);
  EXPECT_TRUE(boolValue(createdPrivate, CKA_TOKEN));
  expectDsaSignsFor(createdPrivate, key.pkey.get());

  const CK_OBJECT_HANDLE generatedPublic = only(CKO_PUBLIC_KEY, "dsa generated");
  const CK_OBJECT_HANDLE generatedPrivate = only(CKO_PRIVATE_KEY, "dsa generated");
  ASSERT_NE(generatedPublic, CK_INVALID_HANDLE);
  ASSERT_NE(generatedPrivate, CK_INVALID_HANDLE);
  EXPECT_EQ(value(generatedPublic, CKA_PRIME), key.p);
  EXPECT_EQ(value(generatedPublic, CKA_SUBPRIME), key.q);
  EXPECT_EQ(value(generatedPublic, CKA_BASE), key.g);
  EXPECT_EQ(value(generatedPublic, CKA_VALUE), generatedY);
  EXPECT_NE(generatedY, key.y) << "a new key of the domain";
  const Pkey reloaded = dsaPublicKeyOf(generatedPublic);
  ASSERT_TRUE(reloaded != nullptr);
  expectDsaSignsFor(generatedPrivate, reloaded.get());
}

// C_GetAttributeValue with records it cannot all answer: modern fills every
// one it can, marks the others and answers the first refusal; classic stops
// at the first refusal.
TEST_P(ProfileRulesTest, EveryAttributeThatCanBeReadIsRead) {
  const KeyPairHandles pair = rsaPair(1024, "partly");
  ASSERT_RV(CKR_OK, pair.rv);
  CK_OBJECT_CLASS objectClass = 0;
  CK_BYTE label[16], modulus[256], exponent[256];
  CK_CERTIFICATE_TYPE certificateType = 0;
  // In ascending type order, which is the order of the walk.
  CK_ATTRIBUTE records[] = {
      {CKA_CLASS, &objectClass, sizeof objectClass},
      {CKA_LABEL, label, sizeof label},
      {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType},
      {CKA_MODULUS, modulus, sizeof modulus},
      {CKA_PRIVATE_EXPONENT, exponent, sizeof exponent},
  };
  EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID,
            f->C_GetAttributeValue(rw, pair.privateKey, records, std::size(records)));
  EXPECT_EQ(objectClass, CKO_PRIVATE_KEY);
  EXPECT_EQ(records[1].ulValueLen, 6u) << "the label";
  EXPECT_EQ(records[2].ulValueLen, CK_UNAVAILABLE_INFORMATION) << "no such attribute";
  if (modern()) {
    EXPECT_EQ(records[3].ulValueLen, 128u) << "the modulus, after the refusal";
    EXPECT_EQ(records[4].ulValueLen, CK_UNAVAILABLE_INFORMATION) << "sensitive";
  } else {
    EXPECT_EQ(records[3].ulValueLen, sizeof modulus) << "not reached";
  }
}

// ---- sessions -------------------------------------------------------------------------

// Modern: a session object belongs to the session that made it; the other
// sessions see it meanwhile. Classic: it lives until C_Finalize.
TEST_P(ProfileRulesTest, ASessionObjectEndsWithItsSession) {
  const RsaKey& key = rsaKey(1024);
  auto lifetime = [&] { return find(Attrs().text(CKA_LABEL, "lifetime"), rw).handles.size(); };

  const CK_SESSION_HANDLE maker = openSession(slot);
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  Attrs created = rsaPublicTemplate(key, "lifetime");
  ASSERT_RV(CKR_OK, create(maker, created, &h));
  const KeyPairHandles pair = generate(
      CKM_EC_KEY_PAIR_GEN, Attrs().bytes(CKA_EC_PARAMS, p256Params()).text(CKA_LABEL, "lifetime"),
      Attrs().text(CKA_LABEL, "lifetime"), maker);
  ASSERT_RV(CKR_OK, pair.rv);
  EXPECT_EQ(lifetime(), 3u) << "seen by the other sessions while the maker is open";
  ASSERT_RV(CKR_OK, f->C_CloseSession(maker));
  EXPECT_EQ(lifetime(), modern() ? 0u : 3u);
  CK_ATTRIBUTE record{CKA_LABEL, nullptr, 0};
  EXPECT_RV(modern() ? CKR_OBJECT_HANDLE_INVALID : CKR_OK,
            f->C_GetAttributeValue(rw, h, &record, 1));

  // C_CloseAllSessions takes every session's objects.
  const CK_SESSION_HANDLE other = openSession(slot);
  Attrs again = rsaPublicTemplate(key, "lifetime");
  ASSERT_RV(CKR_OK, create(other, again, &h));
  ASSERT_RV(CKR_OK, f->C_CloseAllSessions(slot));
  rw = openSession(slot);
  if (modern()) loginUser();
  EXPECT_EQ(lifetime(), modern() ? 0u : 4u);
}

// Modern: closing a slot's last session logs its user out; closing one of
// two does not. Classic: the login lasts until C_Logout.
TEST_P(ProfileRulesTest, ClosingTheLastSessionLogsOut) {
  const CK_SESSION_HANDLE second = openSession(slot);
  EXPECT_EQ(sessionState(second), CKS_RW_USER_FUNCTIONS);
  ASSERT_RV(CKR_OK, f->C_CloseSession(second));
  EXPECT_EQ(sessionState(rw), CKS_RW_USER_FUNCTIONS) << "another session is still open";

  ASSERT_RV(CKR_OK, f->C_CloseSession(rw));
  rw = openSession(slot);
  EXPECT_EQ(sessionState(rw), modern() ? CKS_RW_PUBLIC_SESSION : CKS_RW_USER_FUNCTIONS);
  EXPECT_RV(modern() ? CKR_OK : CKR_USER_ALREADY_LOGGED_IN, login(rw, CKU_USER, kPin));

  ASSERT_RV(CKR_OK, f->C_CloseAllSessions(slot));
  rw = openSession(slot);
  EXPECT_EQ(sessionState(rw), modern() ? CKS_RW_PUBLIC_SESSION : CKS_RW_USER_FUNCTIONS);
}

// Modern: while the security officer is logged in no read-only session
// opens, and a login of the other user type answers
// CKR_USER_ANOTHER_ALREADY_LOGGED_IN. Classic: read-only sessions open, and
// every second login answers CKR_USER_ALREADY_LOGGED_IN.
TEST_P(ProfileRulesTest, TheSecurityOfficersRules) {
  const CK_FLAGS readOnly = CKF_SERIAL_SESSION;
  EXPECT_RV(modern() ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN : CKR_USER_ALREADY_LOGGED_IN,
            login(rw, CKU_SO, kPin))
      << "SO while the user is logged in";
  EXPECT_RV(CKR_USER_ALREADY_LOGGED_IN, login(rw, CKU_USER, kPin)) << "the user again";
  logout();
  ASSERT_RV(CKR_OK, login(rw, CKU_SO, kPin));
  EXPECT_RV(modern() ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN : CKR_USER_ALREADY_LOGGED_IN,
            login(rw, CKU_USER, kPin))
      << "the user while the SO is logged in";
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  EXPECT_RV(modern() ? CKR_SESSION_READ_WRITE_SO_EXISTS : CKR_OK,
            f->C_OpenSession(slot, readOnly, nullptr, nullptr, &h));
  CK_SESSION_HANDLE second = CK_INVALID_HANDLE;
  EXPECT_RV(CKR_OK, f->C_OpenSession(slot, readOnly | CKF_RW_SESSION, nullptr, nullptr, &second))
      << "read-write sessions open";
  logout();
  EXPECT_RV(CKR_OK, f->C_OpenSession(slot, readOnly, nullptr, nullptr, &h)) << "after the SO";
}

// Modern: a refused login sets the user's "PIN count low" flag until that
// user logs in; nothing is locked. Classic: the flags stay as configured.
TEST_P(ProfileRulesTest, ARefusedLoginSetsPinCountLow) {
  const CK_FLAGS lowFlags = CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW;
  auto low = [&] { return tokenInfo(slot).flags & lowFlags; };
  logout();
  EXPECT_EQ(low(), 0u);
  EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, "wrong"));
  EXPECT_EQ(low(), modern() ? CKF_USER_PIN_COUNT_LOW : 0u);
  EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_SO, "wrong"));
  EXPECT_EQ(low(), modern() ? lowFlags : 0u);
  for (int i = 0; i < 5; ++i) EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, "wrong"));
  ASSERT_RV(CKR_OK, login(rw, CKU_USER, kPin)) << "never locked";
  EXPECT_EQ(low(), modern() ? CKF_SO_PIN_COUNT_LOW : 0u) << "the user's flag goes at its login";
  logout();
  ASSERT_RV(CKR_OK, login(rw, CKU_SO, kPin));
  EXPECT_EQ(low(), 0u);
}

// Before the process's first login: modern looks an unknown handle up as
// unknown and reaches session objects; classic answers CKR_DEVICE_MEMORY
// for every lookup until a login.
TEST_P(ProfileRulesTest, LookupsBeforeTheFirstLogin) {
  restartModule(modern() ? "Profile=modern\n" : "");
  const Answer unknown{CKR_DEVICE_MEMORY, CKR_OBJECT_HANDLE_INVALID};
  const CK_OBJECT_HANDLE nothing = 0x7777;
  CK_ATTRIBUTE record{CKA_LABEL, nullptr, 0};
  EXPECT_RV(expected(unknown), f->C_GetAttributeValue(rw, nothing, &record, 1));
  Attrs change = Attrs().text(CKA_LABEL, "x");
  EXPECT_RV(expected(unknown), set(nothing, change));
  EXPECT_RV(expected(unknown), destroy(nothing));
  CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
  EXPECT_RV(expected(unknown), f->C_SignInit(rw, &mechanism, nothing));

  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  Attrs created = rsaPublicTemplate(rsaKey(1024), "before login");
  ASSERT_RV(CKR_OK, create(rw, created, &h));
  EXPECT_RV(modern() ? CKR_OK : CKR_DEVICE_MEMORY, f->C_GetAttributeValue(rw, h, &record, 1))
      << "a session object made before the login";
}

// A read-only session makes session objects by every path on modern (key
// pairs included); token objects answer CKR_SESSION_READ_ONLY on both.
TEST_P(ProfileRulesTest, AReadOnlySessionMakesSessionObjects) {
  const CK_SESSION_HANDLE ro = openSession(slot, CKF_SERIAL_SESSION);
  auto pair = [&](bool token) {
    return generate(CKM_EC_KEY_PAIR_GEN, Attrs().bytes(CKA_EC_PARAMS, p256Params()),
                    Attrs().boolean(CKA_TOKEN, token).boolean(CKA_SIGN, true), ro)
        .rv;
  };
  EXPECT_RV(expected({CKR_SESSION_READ_ONLY, CKR_OK}), pair(false)) << "a session pair";
  EXPECT_RV(CKR_SESSION_READ_ONLY, pair(true)) << "a token pair";
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  Attrs session = rsaPublicTemplate(rsaKey(1024), "ro session");
  EXPECT_RV(CKR_OK, create(ro, session, &h)) << "C_CreateObject of a session object";
  Attrs token = rsaPublicTemplate(rsaKey(1024), "ro token");
  token.boolean(CKA_TOKEN, true);
  EXPECT_RV(CKR_SESSION_READ_ONLY, create(ro, token, &h)) << "C_CreateObject of a token object";
}

// ---- errors ----------------------------------------------------------------------

// A null pointer where a call needs a value or a place for its answer:
// CKR_ARGUMENTS_BAD on modern, the long-standing answers on classic. Each
// call is refused before it does anything.
TEST_P(ProfileRulesTest, NullPointersAreBadArguments) {
  const KeyPairHandles pair = rsaPair(1024);
  ASSERT_RV(CKR_OK, pair.rv);
  CK_BYTE data[5] = {1, 2, 3, 4, 5};
  CK_BYTE out[256];
  CK_ULONG length = sizeof out;
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  std::string pin = kPin;
  Attrs created = rsaPublicTemplate(rsaKey(1024), "null places");
  CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  Attrs publicTemplate = Attrs().bytes(CKA_EC_PARAMS, p256Params());
  Attrs privateTemplate = Attrs().boolean(CKA_SIGN, true);
  struct Case {
    const char* call;
    CK_RV classic;
    std::function<CK_RV()> run;
  };
  const Case cases[] = {
      {"C_GetSlotInfo", CKR_FUNCTION_FAILED, [&] { return f->C_GetSlotInfo(slot, nullptr); }},
      {"C_GetTokenInfo", CKR_FUNCTION_FAILED, [&] { return f->C_GetTokenInfo(slot, nullptr); }},
      {"C_GetMechanismList", CKR_FUNCTION_FAILED,
       [&] { return f->C_GetMechanismList(slot, nullptr, nullptr); }},
      {"C_GetMechanismInfo", CKR_FUNCTION_FAILED,
       [&] { return f->C_GetMechanismInfo(slot, CKM_RSA_PKCS, nullptr); }},
      {"C_OpenSession", CKR_FUNCTION_FAILED,
       [&] { return f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); }},
      {"C_GetSessionInfo", CKR_FUNCTION_FAILED, [&] { return f->C_GetSessionInfo(rw, nullptr); }},
      {"C_Login PIN", CKR_FUNCTION_FAILED, [&] { return f->C_Login(rw, CKU_USER, nullptr, 4); }},
      {"C_InitPIN PIN", CKR_FUNCTION_FAILED, [&] { return f->C_InitPIN(rw, nullptr, 4); }},
      {"C_SetPIN old PIN", CKR_FUNCTION_FAILED,
       [&] { return f->C_SetPIN(rw, nullptr, 4, utf8(pin), pin.size()); }},
      {"C_CreateObject template", CKR_TEMPLATE_INCOMPLETE,
       [&] { return f->C_CreateObject(rw, nullptr, 2, &h); }},
      {"C_CreateObject handle", CKR_FUNCTION_FAILED,
       [&] { return f->C_CreateObject(rw, created.data(), created.count(), nullptr); }},
      {"C_GetAttributeValue template", CKR_TEMPLATE_INCOMPLETE,
       [&] { return f->C_GetAttributeValue(rw, pair.publicKey, nullptr, 1); }},
      {"C_SetAttributeValue template", CKR_TEMPLATE_INCOMPLETE,
       [&] { return f->C_SetAttributeValue(rw, pair.publicKey, nullptr, 1); }},
      {"C_FindObjectsInit template", CKR_TEMPLATE_INCOMPLETE,
       [&] { return f->C_FindObjectsInit(rw, nullptr, 1); }},
      {"C_FindObjects count", CKR_FUNCTION_FAILED,
       [&] { return f->C_FindObjects(rw, &h, 1, nullptr); }},
      {"C_SignInit mechanism", CKR_MECHANISM_INVALID,
       [&] { return f->C_SignInit(rw, nullptr, pair.privateKey); }},
      {"C_EncryptInit mechanism", CKR_MECHANISM_INVALID,
       [&] { return f->C_EncryptInit(rw, nullptr, pair.publicKey); }},
      {"C_DigestInit mechanism", CKR_MECHANISM_INVALID,
       [&] { return f->C_DigestInit(rw, nullptr); }},
      {"C_VerifyInit mechanism", CKR_FUNCTION_NOT_SUPPORTED,
       [&] { return f->C_VerifyInit(rw, nullptr, pair.publicKey); }},
      {"C_Sign data", CKR_DATA_INVALID, [&] { return f->C_Sign(rw, nullptr, 5, out, &length); }},
      {"C_Sign length", CKR_FUNCTION_FAILED,
       [&] { return f->C_Sign(rw, data, sizeof data, out, nullptr); }},
      {"C_Decrypt data", CKR_ENCRYPTED_DATA_INVALID,
       [&] { return f->C_Decrypt(rw, nullptr, 5, out, &length); }},
      {"C_DigestFinal length", CKR_FUNCTION_FAILED,
       [&] { return f->C_DigestFinal(rw, out, nullptr); }},
      {"C_GenerateRandom", CKR_DATA_INVALID, [&] { return f->C_GenerateRandom(rw, nullptr, 8); }},
      {"C_SeedRandom", CKR_DATA_INVALID, [&] { return f->C_SeedRandom(rw, nullptr, 8); }},
      {"C_GenerateKeyPair template", CKR_TEMPLATE_INCOMPLETE,
       [&] {
         return f->C_GenerateKeyPair(rw, &ecGen, nullptr, 1, privateTemplate.data(),
                                     privateTemplate.count(), &h, &h);
       }},
      {"C_GenerateKeyPair handles", CKR_FUNCTION_FAILED,
       [&] {
         return f->C_GenerateKeyPair(rw, &ecGen, publicTemplate.data(), publicTemplate.count(),
                                     privateTemplate.data(), privateTemplate.count(), nullptr,
                                     nullptr);
       }},
  };
  const size_t objectsBefore = find(Attrs(), rw).handles.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_RV(modern() ? CKR_ARGUMENTS_BAD : c.classic, c.run());
  }
  EXPECT_EQ(find(Attrs(), rw).handles.size(), objectsBefore) << "nothing was made";
  EXPECT_EQ(sessionState(rw), CKS_RW_USER_FUNCTIONS) << "still logged in";

  // Calls that concern no slot answer by the module's own rules, which a
  // slot's profile does not change.
  EXPECT_RV(CKR_FUNCTION_FAILED, f->C_GetSlotList(CK_FALSE, nullptr, nullptr));
  EXPECT_RV(CKR_FUNCTION_FAILED, f->C_GetInfo(nullptr));
  // An unknown session or slot: also by the module's rules.
  EXPECT_RV(CKR_FUNCTION_FAILED, f->C_GetSessionInfo(0x7777, nullptr));
  EXPECT_RV(CKR_FUNCTION_FAILED, f->C_GetSlotInfo(0x7777, nullptr));
}

// Zero-length data is input like any other on modern, where the mechanism
// takes it; classic refuses it at the entry point.
TEST_P(ProfileRulesTest, EmptyDataIsInput) {
  const Answer empty{CKR_DATA_INVALID, CKR_OK};
  // The digest of nothing, single-part and by an update of nothing.
  const OpResult digest = run(Op::Digest, CKM_SHA256, {}, CK_INVALID_HANDLE, {});
  EXPECT_RV(expected(empty), digest.rv) << "C_Digest";
  if (modern()) {
    EXPECT_EQ(digest.out, digestOf("SHA256", {}));
  }
  const CK_SESSION_HANDLE other = openSession(slot);
  ASSERT_RV(CKR_OK, init(Op::Digest, CKM_SHA256, {}, CK_INVALID_HANDLE, other));
  EXPECT_RV(expected(empty), f->C_DigestUpdate(other, nullptr, 0)) << "C_DigestUpdate";

  // A signature of nothing that the token and OpenSSL verify.
  const KeyPairHandles pair = rsaPair(1024);
  ASSERT_RV(CKR_OK, pair.rv);
  const CK_SESSION_HANDLE signer = openSession(slot);
  const OpResult signature = run(Op::Sign, CKM_SHA1_RSA_PKCS, {}, pair.privateKey, {}, 0, signer);
  EXPECT_RV(expected(empty), signature.rv) << "C_Sign";
  if (modern()) {
    CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_RV(CKR_OK, f->C_VerifyInit(rw, &mechanism, pair.publicKey));
    Bytes sig = signature.out;
    EXPECT_RV(CKR_OK, f->C_Verify(rw, nullptr, 0, sig.data(), sig.size())) << "C_Verify";
    const Pkey publicKey = rsaPublicKey(value(pair.publicKey, CKA_MODULUS),
                                        value(pair.publicKey, CKA_PUBLIC_EXPONENT));
    EXPECT_TRUE(opensslVerifies(publicKey.get(), "SHA1", {}, signature.out));
  }

  // RSA encryption of nothing, and its decryption to nothing.
  const CK_SESSION_HANDLE cipher = openSession(slot);
  const OpResult encrypted = run(Op::Encrypt, CKM_RSA_PKCS, {}, pair.publicKey, {}, 0, cipher);
  EXPECT_RV(expected(empty), encrypted.rv) << "C_Encrypt";
  if (modern()) {
    EXPECT_EQ(encrypted.out.size(), 128u);
    const OpResult decrypted =
        run(Op::Decrypt, CKM_RSA_PKCS, {}, pair.privateKey, encrypted.out, 0, cipher);
    EXPECT_RV(CKR_OK, decrypted.rv) << "C_Decrypt";
    EXPECT_TRUE(decrypted.out.empty());
  }
}

// ---- the module as a whole -----------------------------------------------------------

// The module's own rules, before there are slots, by "QRN_P11_PROFILE":
// unset (the default) or "modern". The variable also gives the profile of
// slots without a Profile line.
class ModuleRulesTest : public ModuleTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (on()) moduleProfile_.emplace("QRN_P11_PROFILE", "modern");
    writeTokenInfo("Label=first\nKDB=a.tok\n\nLabel=second\nKDB=b.tok\nProfile=classic\n");
  }
  void TearDown() override {
    // The next test starts with the module profile of its own environment.
    moduleProfile_.reset();
    if (f != nullptr) {
      f->C_Finalize(nullptr);
      initialize();
    }
    ModuleTest::TearDown();
  }

  bool on() const { return std::string(GetParam()) == "modern"; }
  CK_RV expected(CK_RV off, CK_RV whenOn) const { return on() ? whenOn : off; }

 private:
  std::optional<ScopedEnv> moduleProfile_;
};

INSTANTIATE_TEST_SUITE_P(ModuleProfiles, ModuleRulesTest, ::testing::Values("unset", "modern"),
                         [](const auto& info) { return std::string(info.param); });

// Outside C_Initialize ... C_Finalize every call but C_GetFunctionList and
// C_Initialize answers CKR_CRYPTOKI_NOT_INITIALIZED; without the switch
// each answers as the module always has.
TEST_P(ModuleRulesTest, CallsOutsideInitializeAndFinalize) {
  initialize();
  ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
  CK_INFO info{};
  CK_SLOT_INFO slotInfo{};
  CK_ULONG count = 0;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_BYTE data[4] = {1, 2, 3, 4};
  CK_BYTE out[64];
  CK_ULONG length = sizeof out;
  struct Case {
    const char* call;
    CK_RV off;
    std::function<CK_RV()> run;
  };
  const Case cases[] = {
      {"C_GetInfo", CKR_OK, [&] { return f->C_GetInfo(&info); }},
      {"C_GetInfo without a place", CKR_FUNCTION_FAILED, [&] { return f->C_GetInfo(nullptr); }},
      {"C_GetSlotList", CKR_OK, [&] { return f->C_GetSlotList(CK_FALSE, nullptr, &count); }},
      {"C_GetSlotList without a place", CKR_FUNCTION_FAILED,
       [&] { return f->C_GetSlotList(CK_FALSE, nullptr, nullptr); }},
      {"C_GetSlotInfo", CKR_SLOT_ID_INVALID, [&] { return f->C_GetSlotInfo(1, &slotInfo); }},
      {"C_OpenSession", CKR_SLOT_ID_INVALID,
       [&] { return f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session); }},
      {"C_CloseAllSessions", CKR_OK, [&] { return f->C_CloseAllSessions(1); }},
      {"C_CloseSession", CKR_SESSION_HANDLE_INVALID, [&] { return f->C_CloseSession(1); }},
      {"C_Sign", CKR_SESSION_HANDLE_INVALID,
       [&] { return f->C_Sign(1, data, sizeof data, out, &length); }},
      {"C_DigestKey", CKR_FUNCTION_NOT_SUPPORTED, [&] { return f->C_DigestKey(1, 1); }},
      {"C_GetFunctionStatus", CKR_FUNCTION_NOT_SUPPORTED,
       [&] { return f->C_GetFunctionStatus(1); }},
      {"C_Finalize", CKR_OK, [&] { return f->C_Finalize(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_RV(expected(c.off, CKR_CRYPTOKI_NOT_INITIALIZED), c.run());
  }
  CK_FUNCTION_LIST* list = nullptr;
  EXPECT_RV(CKR_OK, f->C_GetFunctionList(&list)) << "C_GetFunctionList is always answered";

  // C_Initialize's arguments: pReserved must be null, and the locking
  // functions come all four or none. A refused one leaves the module as it
  // was.
  CK_C_INITIALIZE_ARGS reserved{};
  reserved.pReserved = &info;
  CK_C_INITIALIZE_ARGS someLocking{};
  someLocking.CreateMutex = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
  CK_C_INITIALIZE_ARGS osLocking{};
  osLocking.flags = CKF_OS_LOCKING_OK;
  for (CK_C_INITIALIZE_ARGS* args : {&reserved, &someLocking}) {
    EXPECT_RV(expected(CKR_OK, CKR_ARGUMENTS_BAD), f->C_Initialize(args));
    EXPECT_RV(expected(CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED), f->C_GetSlotList(0, nullptr, &count));
    f->C_Finalize(nullptr);
  }
  EXPECT_RV(CKR_OK, f->C_Initialize(&osLocking));
  EXPECT_RV(expected(CKR_OK, CKR_CRYPTOKI_ALREADY_INITIALIZED), f->C_Initialize(nullptr));
  EXPECT_RV(expected(CKR_OK, CKR_ARGUMENTS_BAD), f->C_Finalize(&info));
  // With the switch the refused C_Finalize left the module initialized;
  // without it the module was finalized, and finalizing again succeeds.
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  EXPECT_RV(expected(CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED), f->C_Finalize(nullptr));
}

// While initialized: the module's answers that concern no slot, and the
// profile of slots without a Profile line.
TEST_P(ModuleRulesTest, CallsOfAnInitializedModule) {
  initialize();
  const std::vector<CK_SLOT_ID> slots = slotList();
  ASSERT_EQ(slots.size(), 2u);
  const CK_SESSION_HANDLE session = openSession(slots[0]);
  EXPECT_RV(expected(CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_PARALLEL),
            f->C_GetFunctionStatus(session));
  EXPECT_RV(expected(CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_PARALLEL),
            f->C_CancelFunction(session));
  EXPECT_RV(expected(CKR_OK, CKR_SLOT_ID_INVALID), f->C_CloseAllSessions(0x7777));
  EXPECT_RV(expected(CKR_FUNCTION_FAILED, CKR_ARGUMENTS_BAD),
            f->C_GetSlotList(CK_FALSE, nullptr, nullptr));
  EXPECT_RV(expected(CKR_FUNCTION_FAILED, CKR_ARGUMENTS_BAD), f->C_GetInfo(nullptr));
  EXPECT_RV(expected(CKR_FUNCTION_FAILED, CKR_ARGUMENTS_BAD), f->C_GetFunctionList(nullptr));
  EXPECT_RV(expected(CKR_FUNCTION_FAILED, CKR_ARGUMENTS_BAD), f->C_GetSlotInfo(0x7777, nullptr))
      << "an unknown slot answers by the module's rules";

  // The first slot names no profile, the second says classic.
  EXPECT_EQ((tokenInfo(slots[0]).flags & CKF_TOKEN_INITIALIZED) != 0, on()) << "first slot";
  EXPECT_EQ(tokenInfo(slots[1]).flags & CKF_TOKEN_INITIALIZED, 0u) << "second slot";
  EXPECT_RV(expected(CKR_FUNCTION_FAILED, CKR_ARGUMENTS_BAD), f->C_GetSlotInfo(slots[0], nullptr));
  EXPECT_RV(CKR_FUNCTION_FAILED, f->C_GetSlotInfo(slots[1], nullptr));
}

// The slots keep their identifiers through C_Finalize and C_Initialize
// with the switch; without it each C_Initialize gives new ones.
TEST_P(ModuleRulesTest, SlotIdentifiersAcrossInitializations) {
  initialize();
  const std::vector<CK_SLOT_ID> first = slotList();
  ASSERT_RV(CKR_OK, f->C_Finalize(nullptr));
  initialize();
  const std::vector<CK_SLOT_ID> second = slotList();
  ASSERT_EQ(second.size(), first.size());
  if (on()) {
    EXPECT_EQ(second, first);
  } else {
    EXPECT_GT(second.front(), first.back());
  }
  // A slot identifier kept by a client reaches its slot again.
  CK_TOKEN_INFO info{};
  EXPECT_RV(on() ? CKR_OK : CKR_SLOT_ID_INVALID, f->C_GetTokenInfo(first[0], &info));
}

}  // namespace
}  // namespace qrntest
