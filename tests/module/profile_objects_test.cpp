// Key objects through the entry points on a classic and on a modern slot
// ("Profile=modern" in the token-information file): the encoding of
// CKA_EC_POINT, read and searched for; CKA_MODULUS_BITS of RSA keys;
// CKA_ENCRYPT and CKA_DECRYPT of EC keys; EC private keys made with
// C_CreateObject from their curve and scalar, which sign for their public
// key (checked with OpenSSL) and, as token objects, come back after the
// module is finalised and initialised again. Every case states the answer
// of both profiles; the classic ones are the module's long-standing
// answers.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto_support.h"
#include "kdb_support.h"
#include "key_support.h"

namespace qrntest {
namespace {

// The length C_GetAttributeValue reports in ulValueLen for an attribute it cannot give: every bit
// of the CK_ULONG is set. readInto compares against it.
constexpr CK_ULONG kAllBits = CK_UNAVAILABLE_INFORMATION;
const Bytes kMessage = bytesOf("signed on a profile slot");

// The private scalar and the uncompressed public point of an OpenSSL EC key.
Bytes scalarOf(EVP_PKEY* key) {
  // With a null pointer passed in, OpenSSL allocates the BIGNUM itself and the caller owns it. The
  // smart pointer takes it over at once and wipes the scalar when it frees it.
  BIGNUM* raw = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw);
  const QRNOsslPtr<BIGNUM, BN_clear_free> d(raw);
  // BN_num_bytes counts no leading zero bytes, so the result can be shorter than the curve's
  // field: a P-256 scalar below 2^248 gives 31 bytes or fewer, not 32. If the parameter could not
  // be read, the result is empty.
  Bytes out(d != nullptr ? static_cast<size_t>(BN_num_bytes(d.get())) : 0);
  if (d != nullptr) BN_bn2bin(d.get(), out.data());
  return out;
}

Bytes pointOf(EVP_PKEY* key) {
  size_t n = 0;
  // The call with a null buffer yields just the length; the second call below fills a buffer of
  // that size.
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
  Bytes out(n);
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), n, &n);
  return out;
}

// DER tag 0x04 around the point. A 65-byte P-256 point becomes 04 41 followed by the point, 67
// bytes in total.
Bytes octetString(const Bytes& point) { return derElement(0x04, point); }
// A BIT STRING carries one more byte before its content, the number of unused bits at the end,
// here 0. A 65-byte point therefore becomes 03 42 00 followed by the point, 68 bytes in total.
Bytes bitString(const Bytes& point) { return derElement(0x03, concat(Bytes{0x00}, point)); }

// Holds just what defines the key. Tests chain label, identifier and usage flags onto the result,
// or take an attribute away again with without().
Attrs ecPrivateTemplate(const Bytes& params, const Bytes& scalar) {
  return Attrs()
      .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
      .ulong(CKA_KEY_TYPE, CKK_EC)
      .bytes(CKA_EC_PARAMS, params)
      .bytes(CKA_VALUE, scalar);
}

// What a case expects on each profile.
struct Answer {
  CK_RV classic;
  CK_RV modern;
};

class ProfileObjectsTest : public CryptoTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The base class brings the module up first, and a classic run keeps that state. A modern run
  // has to start the module again with the token-information text in place, and then log in again
  // because finalising ends the login. A fatal failure in the base SetUp returns from that
  // function alone, hence the explicit check before going on.
  void SetUp() override {
    CryptoTest::SetUp();
    if (HasFatalFailure() || !modern()) return;
    restartModule(tokenInfo());
    loginUser();
  }

  // The parameter is a C string, so it is turned into a std::string to compare the text and not
  // the pointers.
  bool modern() const { return std::string(GetParam()) == "modern"; }
  std::string tokenInfo() const { return modern() ? "Profile=modern\n" : ""; }
  CK_RV expected(const Answer& answer) const { return modern() ? answer.modern : answer.classic; }

  // C_GetAttributeValue of one attribute into a large buffer.
  CK_RV readInto(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, Bytes* out) {
    // One large buffer saves the usual size query. The 0xA5 filling makes a byte the module did
    // not write stand out; with zeros it would look like a CK_FALSE answer.
    Bytes buffer(4096, 0xA5);
    CK_ATTRIBUTE record{type, buffer.data(), static_cast<CK_ULONG>(buffer.size())};
    const CK_RV rv = f->C_GetAttributeValue(rw, h, &record, 1);
    // For these two codes the length must also say that no value is available, and *out is left
    // untouched.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE) {
      EXPECT_EQ(record.ulValueLen, kAllBits) << "attribute " << hexNumber(type);
    } else if (out != nullptr) {
      buffer.resize(record.ulValueLen);
      *out = buffer;
    }
    return rv;
  }

  // Signs kMessage with CKM_ECDSA_SHA256 and checks the signature with
  // OpenSSL against the public key.
  void expectSignsFor(CK_OBJECT_HANDLE privateKey, EVP_PKEY* publicKey) {
    // The mechanism hashes inside the module, so the message goes in unhashed, and SHA-256 is used
    // for P-384 keys too. The signature comes back as r and s side by side, while OpenSSL expects
    // a DER sequence, so it is converted before verifying.
    const OpResult signature = run(Op::Sign, CKM_ECDSA_SHA256, {}, privateKey, kMessage);
    ASSERT_RV(CKR_OK, signature.rv);
    EXPECT_TRUE(opensslVerifies(publicKey, "SHA256", kMessage, rsToDer(signature.out)))
        << "signature " << hexOf(signature.out);
  }
};

// Runs each TEST_P of the suite once per profile and ends the test's name with the profile.
INSTANTIATE_TEST_SUITE_P(Profiles, ProfileObjectsTest, ::testing::Values("classic", "modern"),
                         [](const auto& info) { return std::string(info.param); });

// ---- CKA_EC_POINT ------------------------------------------------------------------

TEST_P(ProfileObjectsTest, EcPointIsAnsweredAndSearchedInTheProfilesEncoding) {
  // Two curves give two public keys in the same session, so the searches below also show that the
  // key of the other curve is not returned.
  const KeyPairHandles p256 = ecPair(p256Params(), "p256");
  const KeyPairHandles p384 = ecPair(p384Params(), "p384");
  ASSERT_RV(CKR_OK, p256.rv);
  ASSERT_RV(CKR_OK, p384.rv);

  // The answer: a BIT STRING (classic) or an OCTET STRING (modern) of the
  // point, and the point is that of the private key's signatures.
  Bytes points[2];
  const CK_OBJECT_HANDLE publicKeys[] = {p256.publicKey, p384.publicKey};
  const Bytes curves[] = {p256Params(), p384Params()};
  for (int i = 0; i < 2; ++i) {
    const Bytes answer = value(publicKeys[i], CKA_EC_POINT);
    // Guards the slice below, which starts up to 3 bytes into the answer.
    ASSERT_GT(answer.size(), 3u);
    // Bytes before the point: tag and length for an OCTET STRING, plus the unused-bits byte for a
    // BIT STRING. One length byte is enough for both curves, since the longest content is 98 bytes
    // (a 97-byte P-384 point and the unused-bits byte), below the 128 where DER needs more.
    const size_t head = modern() ? 2 : 3;
    points[i] = Bytes(answer.begin() + static_cast<long>(head), answer.end());
    // The slice dropped the header unseen; encoding the point again and comparing the whole answer
    // checks the tag, the length and the unused-bits byte.
    EXPECT_EQ(answer, modern() ? octetString(points[i]) : bitString(points[i]));
    // This 0x04 is the point's own format byte, not the OCTET STRING tag of the same value.
    EXPECT_EQ(points[i][0], 0x04) << "uncompressed point";
    // The OpenSSL key is built from the BIT STRING form on both profiles, whichever form the
    // module answered with.
    const Pkey key = ecPublicKey(curves[i], bitString(points[i]));
    ASSERT_TRUE(key != nullptr);
    expectSignsFor(i == 0 ? p256.privateKey : p384.privateKey, key.get());
  }

  using Handles = std::vector<CK_OBJECT_HANDLE>;
  // A classic slot matches just the encoding it answers with, while a modern slot finds the key by
  // any of the three forms of its point. The last two cases are well-formed OCTET STRINGs with
  // correct lengths (64 and 66 bytes of content), so what fails to match is the point and not the
  // DER around it.
  const struct {
    const char* what;
    Bytes value;
    Handles classicFinds;
    Handles modernFinds;
  } cases[] = {
      {"BIT STRING", bitString(points[0]), {p256.publicKey}, {p256.publicKey}},
      {"OCTET STRING", octetString(points[0]), {}, {p256.publicKey}},
      {"bare point", points[0], {}, {p256.publicKey}},
      {"BIT STRING of the P-384 point", bitString(points[1]), {p384.publicKey}, {p384.publicKey}},
      {"OCTET STRING of the P-384 point", octetString(points[1]), {}, {p384.publicKey}},
      {"OCTET STRING with a byte cut off",
       octetString(Bytes(points[0].begin(), points[0].end() - 1)),
       {},
       {}},
      {"OCTET STRING with a byte more", octetString(concat(points[0], Bytes{0})), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(handlesOf(Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY).bytes(CKA_EC_POINT, c.value)),
              modern() ? c.modernFinds : c.classicFinds);
  }
}

TEST_P(ProfileObjectsTest, EcPublicKeysFromTemplates) {
  const Pkey key = opensslEcKey("P-256");
  const Bytes point = pointOf(key.get());
  Bytes offCurve = point;
  // Changes the last bit of the Y coordinate. An X coordinate has at most two matching Y values,
  // so the altered point no longer satisfies the curve equation, though its length and format byte
  // stay right.
  offCurve.back() ^= 1;
  // The templates differ in the point value alone, so a different answer comes from its encoding
  // or content.
  auto pub = [&](const Bytes& pointValue) {
    return Attrs()
        .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .ulong(CKA_KEY_TYPE, CKK_EC)
        .bytes(CKA_EC_PARAMS, p256Params())
        .bytes(CKA_EC_POINT, pointValue)
        .text(CKA_LABEL, "ec public");
  };
  const struct {
    const char* what;
    Attrs attrs;
    Answer rv;
  } cases[] = {
      {"point in an OCTET STRING", pub(octetString(point)), {CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK}},
      {"point in a BIT STRING", pub(bitString(point)), {CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK}},
      {"bare point", pub(point), {CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK}},
      {"no point",
       pub(point).without(CKA_EC_POINT),
       {CKR_ATTRIBUTE_TYPE_INVALID, CKR_TEMPLATE_INCOMPLETE}},
      {"point off the curve",
       pub(octetString(offCurve)),
       {CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Attrs attrs = c.attrs;
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_RV(expected(c.rv), create(rw, attrs, &h));
    // Past this line the profile is modern, as the classic answer to each case is a refusal.
    if (expected(c.rv) != CKR_OK) continue;
    // Whichever form the template used, the point reads back as an OCTET STRING.
    EXPECT_EQ(value(h, CKA_EC_POINT), octetString(point));
    EXPECT_EQ(value(h, CKA_EC_PARAMS), p256Params());
    // Exactly one match is expected, which relies on each case destroying its key: the cases share
    // one point, and a leftover would be found as well.
    EXPECT_EQ(handlesOf(Attrs().bytes(CKA_EC_POINT, point)), std::vector<CK_OBJECT_HANDLE>{h});
    EXPECT_RV(CKR_OK, destroy(h));
  }
}

// ---- CKA_MODULUS_BITS ------------------------------------------------------------

TEST_P(ProfileObjectsTest, ModulusBitsOfRsaKeys) {
  const RsaKey& rsa = rsaKey(2048);
  const CK_OBJECT_HANDLE pub = mustCreate(rsaPublicTemplate(rsa, "rsa"));
  const CK_OBJECT_HANDLE priv = mustCreate(rsaPrivateTemplate(rsa, "rsa"));
  // An EC key has no modulus, so it serves as the counterexample: both profiles must refuse
  // CKA_MODULUS_BITS for it.
  const KeyPairHandles ec = ecPair(p256Params(), "ec");
  ASSERT_RV(CKR_OK, ec.rv);

  for (CK_OBJECT_HANDLE h : {pub, priv}) {
    Bytes bits;
    ASSERT_RV(modern() ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID, readInto(h, CKA_MODULUS_BITS, &bits));
    if (modern()) {
      EXPECT_EQ(bits, ulongBytes(2048));
    }
  }
  EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, readInto(ec.publicKey, CKA_MODULUS_BITS, nullptr));

  // Handles are compared as ordered lists, so the public key, created first, must come first. A
  // size no key has is an ordinary search with no results on a modern slot, not an error.
  const struct {
    const char* what;
    Attrs query;
    std::vector<CK_OBJECT_HANDLE> modernFinds;
  } searches[] = {
      {"2048 bits of RSA keys",
       Attrs().ulong(CKA_KEY_TYPE, CKK_RSA).ulong(CKA_MODULUS_BITS, 2048),
       {pub, priv}},
      {"2048-bit public keys",
       Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_MODULUS_BITS, 2048),
       {pub}},
      {"1024 bits", Attrs().ulong(CKA_KEY_TYPE, CKK_RSA).ulong(CKA_MODULUS_BITS, 1024), {}},
  };
  for (const auto& s : searches) {
    SCOPED_TRACE(s.what);
    const SearchResult result = find(s.query);
    if (modern()) {
      EXPECT_RV(CKR_OK, result.rv);
      EXPECT_EQ(result.handles, s.modernFinds);
    } else {
      // A classic slot refuses the search itself; it does not merely find nothing.
      EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, result.rv);
    }
  }

  // Templates: the size must be the modulus's, counted in bits on a modern
  // slot and in bytes on a classic one.
  Bytes modulus1023(128, 0x00);
  // 0x41 has its top bit clear, so the 128-byte modulus is 1023 bits long, while its byte count
  // gives 128 * 8 = 1024. A stated size of 1023 thus fits the count in bits and contradicts the
  // count in bytes.
  modulus1023.front() = 0x41;
  // Makes the number odd, as an RSA modulus must be.
  modulus1023.back() = 0x01;
  // On a classic slot the private key cases get the same answer for the right and the wrong size,
  // because the attribute itself is refused there before its value matters.
  const struct {
    const char* what;
    Attrs attrs;
    Answer rv;
  } templates[] = {
      {"public, its size",
       rsaPublicTemplate(rsa, "t").ulong(CKA_MODULUS_BITS, 2048),
       {CKR_OK, CKR_OK}},
      {"public, another size",
       rsaPublicTemplate(rsa, "t").ulong(CKA_MODULUS_BITS, 2047),
       {CKR_TEMPLATE_INCONSISTENT, CKR_TEMPLATE_INCONSISTENT}},
      {"public 1023-bit modulus said to be 1023 bits",
       Attrs()
           .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
           .ulong(CKA_KEY_TYPE, CKK_RSA)
           .bytes(CKA_MODULUS, modulus1023)
           .bytes(CKA_PUBLIC_EXPONENT, rsa.e)
           .ulong(CKA_MODULUS_BITS, 1023)
           .text(CKA_LABEL, "t"),
       {CKR_TEMPLATE_INCONSISTENT, CKR_OK}},
      {"private, its size",
       rsaPrivateTemplate(rsa, "t").ulong(CKA_MODULUS_BITS, 2048),
       {CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK}},
      {"private, another size",
       rsaPrivateTemplate(rsa, "t").ulong(CKA_MODULUS_BITS, 4096),
       {CKR_ATTRIBUTE_TYPE_INVALID, CKR_TEMPLATE_INCONSISTENT}},
  };
  for (const auto& t : templates) {
    SCOPED_TRACE(t.what);
    Attrs attrs = t.attrs;
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_RV(expected(t.rv), create(rw, attrs, &h));
    if (expected(t.rv) != CKR_OK) continue;
    if (modern()) {
      // The accepted templates hold either the 2048-bit or the 1023-bit modulus, and the loop does
      // not tell them apart. A classic slot is not asked, since it does not answer this attribute.
      const CK_ULONG bits = ulongValue(h, CKA_MODULUS_BITS);
      EXPECT_TRUE(bits == 2048 || bits == 1023) << bits;
    }
    EXPECT_RV(CKR_OK, destroy(h));
  }
}

// ---- CKA_ENCRYPT, CKA_DECRYPT of EC keys -----------------------------------------

TEST_P(ProfileObjectsTest, EcKeysCannotEncryptOrDecrypt) {
  const KeyPairHandles ec = ecPair(p256Params(), "ec");
  ASSERT_RV(CKR_OK, ec.rv);
  // On a classic slot the same error is expected from reading these attributes and from searching
  // by them.
  const CK_RV rv = modern() ? CKR_OK : CKR_GENERAL_ERROR;
  for (auto [h, type] :
       {std::pair{ec.publicKey, CKA_ENCRYPT}, std::pair{ec.privateKey, CKA_DECRYPT}}) {
    Bytes answer;
    EXPECT_RV(rv, readInto(h, type, &answer)) << hexNumber(type);
    if (modern()) {
      EXPECT_EQ(answer, Bytes{CK_FALSE});
    }
  }
  // Signing stays allowed on both profiles; the answers above concern encryption and decryption
  // alone.
  EXPECT_TRUE(boolValue(ec.privateKey, CKA_SIGN));

  // The two searches complement each other: this one must find the key by a false value, the next
  // must find nothing by a true one. A module that ignored the attribute would pass the first but
  // return the private key in the second.
  const SearchResult cannot = find(Attrs()
                                       .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                                       .ulong(CKA_KEY_TYPE, CKK_EC)
                                       .boolean(CKA_ENCRYPT, false));
  const SearchResult can = find(Attrs()
                                    .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
                                    .ulong(CKA_KEY_TYPE, CKK_EC)
                                    .boolean(CKA_DECRYPT, true));
  EXPECT_RV(rv, cannot.rv);
  EXPECT_RV(rv, can.rv);
  if (modern()) {
    EXPECT_EQ(cannot.handles, std::vector<CK_OBJECT_HANDLE>{ec.publicKey});
    EXPECT_TRUE(can.handles.empty());
  }
}

// ---- EC private keys from C_CreateObject ---------------------------------------

TEST_P(ProfileObjectsTest, EcPrivateKeysFromTemplates) {
  // The keys come from OpenSSL, so the public half that checks the signatures is known
  // independently of the module.
  const Pkey p256 = opensslEcKey("P-256");
  const Pkey p384 = opensslEcKey("P-384");
  const Bytes scalar = scalarOf(p256.get());
  ASSERT_FALSE(scalar.empty());
  // Valid scalars run from 1 to the order minus 1, so the order itself is the smallest value that
  // is too large.
  const Bytes p256Order =
      hexBytes("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  // What pkcs11-tool --write-object --type privkey sends beside the key.
  auto asClientsSend = [](Attrs a) {
    // CKA_TOKEN false makes these session objects, which are not written to the token. CKA_DECRYPT
    // is not set, so the later check of it sees the module's own default.
    return a.boolean(CKA_TOKEN, false)
        .boolean(CKA_PRIVATE, true)
        .boolean(CKA_SENSITIVE, true)
        .text(CKA_LABEL, "ec private")
        .bytes(CKA_ID, bytesOf("ec-id"))
        .boolean(CKA_SIGN, true)
        .boolean(CKA_DERIVE, true);
  };
  // The classic half is the same in all three answers: that slot refuses these templates whether
  // or not they are well formed.
  const Answer made{CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK};
  const Answer invalid{CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID};
  const Answer incomplete{CKR_ATTRIBUTE_TYPE_INVALID, CKR_TEMPLATE_INCOMPLETE};
  // The curve cases fail at different depths: a well-formed OID of no known curve, a DER NULL in
  // place of an OID, and an OID cut off before its stated length. The scalar cases sit at 0, at
  // the order and above it. A leading zero byte makes the scalar 33 bytes long but leaves the
  // number unchanged, so that key is accepted.
  const struct {
    const char* what;
    Attrs attrs;
    Answer rv;
    EVP_PKEY* key;  // whose public key the created key signs for
  } cases[] = {
      {"P-256", asClientsSend(ecPrivateTemplate(p256Params(), scalar)), made, p256.get()},
      {"P-384", asClientsSend(ecPrivateTemplate(p384Params(), scalarOf(p384.get()))), made,
       p384.get()},
      {"scalar with a leading zero byte",
       asClientsSend(ecPrivateTemplate(p256Params(), concat(Bytes{0}, scalar))), made, p256.get()},
      {"without CKA_EC_PARAMS",
       asClientsSend(ecPrivateTemplate(p256Params(), scalar)).without(CKA_EC_PARAMS), incomplete,
       nullptr},
      {"without CKA_VALUE",
       asClientsSend(ecPrivateTemplate(p256Params(), scalar)).without(CKA_VALUE), incomplete,
       nullptr},
      {"unknown curve", asClientsSend(ecPrivateTemplate(hexBytes("06032a0304"), scalar)), invalid,
       nullptr},
      {"parameters that are no OID", asClientsSend(ecPrivateTemplate(hexBytes("0500"), scalar)),
       invalid, nullptr},
      {"truncated parameters", asClientsSend(ecPrivateTemplate(prefix(p256Params(), 5), scalar)),
       invalid, nullptr},
      {"scalar 0", asClientsSend(ecPrivateTemplate(p256Params(), Bytes(32, 0))), invalid, nullptr},
      {"scalar the order", asClientsSend(ecPrivateTemplate(p256Params(), p256Order)), invalid,
       nullptr},
      {"scalar above the order", asClientsSend(ecPrivateTemplate(p256Params(), Bytes(32, 0xFF))),
       invalid, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Attrs attrs = c.attrs;
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_RV(expected(c.rv), create(rw, attrs, &h));
    // A refused template must leave no object behind, and a made key must be the single one with
    // this label, since earlier cases destroyed theirs.
    EXPECT_EQ(handlesOf(Attrs().text(CKA_LABEL, "ec private")).size(),
              expected(c.rv) == CKR_OK ? 1u : 0u);
    if (expected(c.rv) != CKR_OK) continue;
    EXPECT_EQ(ulongValue(h, CKA_CLASS), CKO_PRIVATE_KEY);
    EXPECT_EQ(ulongValue(h, CKA_KEY_TYPE), CKK_EC);
    EXPECT_EQ(value(h, CKA_EC_PARAMS), c.key == p384.get() ? p384Params() : p256Params());
    EXPECT_EQ(value(h, CKA_ID), bytesOf("ec-id"));
    EXPECT_TRUE(boolValue(h, CKA_SENSITIVE));
    EXPECT_TRUE(boolValue(h, CKA_DERIVE));
    EXPECT_FALSE(boolValue(h, CKA_DECRYPT));
    EXPECT_FALSE(boolValue(h, CKA_TOKEN));
    // The key was created as sensitive, so its scalar cannot be read back. The signature below
    // shows instead that the right scalar was taken in.
    EXPECT_RV(CKR_ATTRIBUTE_SENSITIVE, readInto(h, CKA_VALUE, nullptr));
    expectSignsFor(h, c.key);
    EXPECT_RV(CKR_OK, destroy(h));
  }
}

// A token EC private key is stored with the certificate of its key (they
// share CKA_ID and subject) as one key item under the key's identifier, and
// both come back, with the public key, after C_Finalize and C_Initialize.
TEST_P(ProfileObjectsTest, TokenEcPrivateKeyIsStoredWithItsCertificate) {
  const std::shared_ptr<KeyMaterial> key = makeKey("EC", "Profile EC key");
  ASSERT_TRUE(key->pkey != nullptr);
  // The certificate is created first and carries the identifier that the private key will repeat,
  // so the key arrives when its certificate is already on the token.
  Attrs cert =
      certificateTemplate(key->cert, "ec pair").boolean(CKA_TOKEN, true).bytes(CKA_ID, key->id);
  ASSERT_NE(mustCreate(cert), CK_INVALID_HANDLE);
  Attrs priv = ecPrivateTemplate(p256Params(), scalarOf(key->pkey.get()))
                   .boolean(CKA_TOKEN, true)
                   .boolean(CKA_PRIVATE, true)
                   .text(CKA_LABEL, "ec pair")
                   .bytes(CKA_ID, key->id)
                   .bytes(CKA_SUBJECT, key->cert.subject);
  CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
  ASSERT_RV(modern() ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID, create(rw, priv, &created));

  // Starting again drops the objects held in memory, so what is found from here on was loaded from
  // the token file. Handles from before, such as created, are not used again.
  restartModule(tokenInfo());
  loginUser();
  const std::string tokenFile = inHome("qrncmspkcs11.tok");
  if (!modern()) {
    // Reads the token file directly with the PIN, past the PKCS#11 entry points. As the private
    // key was refused, the certificate stands alone as a cert item.
    EXPECT_EQ(kdbItems(tokenFile, kPin),
              (std::vector<KdbItem>{{"cert", "ec pair", hexOf(key->id)}}));
    EXPECT_TRUE(handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY)).empty());
    return;
  }
  // The lists must be equal, so this also shows that no separate cert item remains beside the key
  // item.
  EXPECT_EQ(kdbItems(tokenFile, kPin), (std::vector<KdbItem>{{"key", "ec pair", hexOf(key->id)}}));
  const std::vector<CK_OBJECT_HANDLE> privateKeys =
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY).bytes(CKA_ID, key->id));
  const std::vector<CK_OBJECT_HANDLE> publicKeys =
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY).bytes(CKA_ID, key->id));
  const std::vector<CK_OBJECT_HANDLE> certificates =
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_ID, key->id));
  // These three must be fatal, because the lines below index the first element of each list.
  ASSERT_EQ(privateKeys.size(), 1u);
  ASSERT_EQ(publicKeys.size(), 1u);
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(value(certificates[0], CKA_VALUE), key->cert.der);
  EXPECT_EQ(label(privateKeys[0]), "ec pair");
  EXPECT_EQ(value(privateKeys[0], CKA_SUBJECT), key->cert.subject);
  // The test created no public key, so this object comes from the stored key item; its point must
  // equal the one OpenSSL holds.
  EXPECT_EQ(value(publicKeys[0], CKA_EC_POINT), octetString(pointOf(key->pkey.get())));
  EXPECT_TRUE(boolValue(privateKeys[0], CKA_TOKEN));
  expectSignsFor(privateKeys[0], key->pkey.get());
}

// A token EC private key created alone is kept, with its public half, and
// signs after the module is initialised again.
TEST_P(ProfileObjectsTest, TokenEcPrivateKeyAloneComesBack) {
  const Pkey key = opensslEcKey("P-384");
  // No subject and no certificate are given, so the key has to be stored and restored from its
  // curve and scalar alone.
  Attrs priv = ecPrivateTemplate(p384Params(), scalarOf(key.get()))
                   .boolean(CKA_TOKEN, true)
                   .text(CKA_LABEL, "lone ec")
                   .bytes(CKA_ID, bytesOf("lone"));
  CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
  ASSERT_RV(modern() ? CKR_OK : CKR_ATTRIBUTE_TYPE_INVALID, create(rw, priv, &created));
  // Signing before the restart separates the two steps: if this passes and the last check fails,
  // the fault lies in storing or loading.
  if (modern()) expectSignsFor(created, key.get());

  restartModule(tokenInfo());
  loginUser();
  // No class is given, so the search returns whatever carries the label, the public half included.
  const std::vector<CK_OBJECT_HANDLE> found = handlesOf(Attrs().text(CKA_LABEL, "lone ec"));
  if (!modern()) {
    EXPECT_TRUE(found.empty());
    return;
  }
  const std::vector<CK_OBJECT_HANDLE> privateKeys =
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY).text(CKA_LABEL, "lone ec"));
  ASSERT_EQ(privateKeys.size(), 1u);
  EXPECT_EQ(found.size(), 2u) << "the private key and its public half";
  EXPECT_EQ(value(privateKeys[0], CKA_EC_PARAMS), p384Params());
  // The signature verifies against the original OpenSSL key, so the scalar came through the
  // restart unchanged.
  expectSignsFor(privateKeys[0], key.get());
}

}  // namespace
}  // namespace qrntest
