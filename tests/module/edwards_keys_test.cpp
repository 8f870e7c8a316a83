// Ed25519 and Ed448 keys on a modern slot, through the entry points: the
// RFC 8032 vectors signed by keys made of their seeds and checked by keys
// made of their points; generated pairs whose signatures OpenSSL verifies
// with the key rebuilt from CKA_EC_POINT; a token pair that signs after the
// module was restarted; the templates and mechanisms that are refused. A
// classic slot knows neither the mechanisms nor the key type.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto_support.h"

namespace qrntest {
namespace {

// DER PrintableString "edwards25519" and the identifiers of both curves.
const Bytes kEd25519Name = derElement(0x13, bytesOf("edwards25519"));
const Bytes kEd25519Oid = hexBytes("06032b6570");
const Bytes kEd448Oid = hexBytes("06032b6571");

struct Rfc8032Vector {
  const char* name;
  Bytes seed;
  Bytes point;
  Bytes message;
  Bytes signature;
};

// RFC 8032, 7.1, tests 1 to 3.
const std::vector<Rfc8032Vector>& ed25519Vectors() {
  static const std::vector<Rfc8032Vector> vectors = {
      {"TEST 1 (empty message)",
       hexBytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
       hexBytes("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
       {},
       hexBytes("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
                "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
      {"TEST 2", hexBytes("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
       hexBytes("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), hexBytes("72"),
       hexBytes("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e"
                "458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
      {"TEST 3", hexBytes("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"),
       hexBytes("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"),
       hexBytes("af82"),
       hexBytes("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290"
                "ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a")},
  };
  return vectors;
}

Bytes octetString(const Bytes& bytes) { return derElement(0x04, bytes); }

// OpenSSL's pure EdDSA check, with the key rebuilt from the raw point.
bool opensslVerifiesEdDsa(const char* curve, const Bytes& point, const Bytes& message,
                          const Bytes& signature) {
  const Pkey key(
      EVP_PKEY_new_raw_public_key_ex(nullptr, curve, nullptr, point.data(), point.size()));
  QRNOsslPtr<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
  const bool ok = key != nullptr && md != nullptr &&
                  EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                          nullptr) == 1 &&
                  EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  ERR_clear_error();
  return ok;
}

Attrs edwardsPublicTemplate(const Bytes& params, const Bytes& point) {
  return Attrs()
      .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
      .ulong(CKA_KEY_TYPE, CKK_EC_EDWARDS)
      .bytes(CKA_EC_PARAMS, params)
      .bytes(CKA_EC_POINT, point);
}

Attrs edwardsPrivateTemplate(const Bytes& params, const Bytes& seed) {
  return Attrs()
      .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
      .ulong(CKA_KEY_TYPE, CKK_EC_EDWARDS)
      .bytes(CKA_EC_PARAMS, params)
      .bytes(CKA_VALUE, seed);
}

class EdwardsKeysTest : public CryptoTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    startToken("Profile=modern\n");
    if (HasFatalFailure()) return;
    loginUser();
  }

  CK_RV verify(CK_OBJECT_HANDLE key, Bytes message, Bytes signature, const Bytes& parameter = {}) {
    Bytes param = parameter;
    CK_MECHANISM m{CKM_EDDSA, param.empty() ? nullptr : param.data(),
                   static_cast<CK_ULONG>(param.size())};
    const CK_RV init = f->C_VerifyInit(rw, &m, key);
    if (init != CKR_OK) return init;
    return f->C_Verify(rw, message.data(), message.size(), signature.data(), signature.size());
  }

  KeyPairHandles edwardsPair(const Bytes& params, bool token = false) {
    return generate(
        CKM_EC_EDWARDS_KEY_PAIR_GEN,
        Attrs().bytes(CKA_EC_PARAMS, params).boolean(CKA_TOKEN, token).text(CKA_LABEL, "ed"),
        Attrs().boolean(CKA_TOKEN, token).text(CKA_LABEL, "ed"));
  }
};

Bytes eddsaParams(bool prehash, const Bytes& context) {
  CK_EDDSA_PARAMS p{static_cast<CK_BBOOL>(prehash ? CK_TRUE : CK_FALSE),
                    static_cast<CK_ULONG>(context.size()),
                    const_cast<CK_BYTE_PTR>(context.empty() ? nullptr : context.data())};
  Bytes out(sizeof p);
  std::memcpy(out.data(), &p, sizeof p);
  return out;
}

TEST_F(EdwardsKeysTest, Rfc8032VectorsSignAndVerify) {
  for (const Rfc8032Vector& v : ed25519Vectors()) {
    SCOPED_TRACE(v.name);
    // The curve by its name for the private key, by its identifier for the
    // public one; the point as an OCTET STRING.
    const CK_OBJECT_HANDLE priv = mustCreate(edwardsPrivateTemplate(kEd25519Name, v.seed));
    const CK_OBJECT_HANDLE pub =
        mustCreate(edwardsPublicTemplate(kEd25519Oid, octetString(v.point)));
    ASSERT_NE(priv, 0u);
    ASSERT_NE(pub, 0u);
    EXPECT_EQ(ulongValue(priv, CKA_KEY_TYPE), CKK_EC_EDWARDS);
    EXPECT_EQ(value(priv, CKA_EC_PARAMS), kEd25519Oid);
    EXPECT_EQ(value(pub, CKA_EC_POINT), octetString(v.point));
    // The private key's public half is computed from the seed.
    const Bytes spki = value(priv, CKA_PUBLIC_KEY_INFO);
    ASSERT_GE(spki.size(), v.point.size());
    EXPECT_EQ(Bytes(spki.end() - static_cast<long>(v.point.size()), spki.end()), v.point);

    const OpResult signature = run(Op::Sign, CKM_EDDSA, {}, priv, v.message);
    ASSERT_RV(CKR_OK, signature.rv);
    EXPECT_EQ(hexOf(signature.out), hexOf(v.signature));
    // Pure EdDSA stated by its parameter signs the same; in pieces too.
    EXPECT_EQ(run(Op::Sign, CKM_EDDSA, eddsaParams(false, {}), priv, v.message).out, v.signature);
    if (!v.message.empty()) {
      EXPECT_EQ(run(Op::Sign, CKM_EDDSA, {}, priv, v.message, 1).out, v.signature);
    }
    EXPECT_RV(CKR_OK, verify(pub, v.message, v.signature));
    EXPECT_RV(CKR_OK, verify(pub, v.message, v.signature, eddsaParams(false, {})));
    Bytes damaged = v.signature;
    damaged[5] ^= 0x01;
    EXPECT_RV(CKR_SIGNATURE_INVALID, verify(pub, v.message, damaged));
    EXPECT_RV(CKR_SIGNATURE_LEN_RANGE, verify(pub, v.message, prefix(v.signature, 63)));
  }
}

TEST_F(EdwardsKeysTest, GeneratedPairsVerifyInOpenSSL) {
  struct Curve {
    const char* name;
    Bytes params;
    size_t pointLength;
  };
  const Bytes message = repeated(bytesOf("Signed by an Edwards key. "), 40);
  for (const Curve& c : {Curve{"ED25519", kEd25519Name, 32}, Curve{"ED448", kEd448Oid, 57}}) {
    SCOPED_TRACE(c.name);
    const KeyPairHandles k = edwardsPair(c.params);
    ASSERT_RV(CKR_OK, k.rv);
    EXPECT_EQ(ulongValue(k.publicKey, CKA_KEY_TYPE), CKK_EC_EDWARDS);
    EXPECT_TRUE(boolValue(k.privateKey, CKA_SIGN));
    EXPECT_FALSE(boolValue(k.privateKey, CKA_DECRYPT));
    const Bytes point = value(k.publicKey, CKA_EC_POINT);
    ASSERT_EQ(point.size(), c.pointLength + 2);
    EXPECT_EQ(point[0], 0x04);
    const Bytes raw(point.begin() + 2, point.end());
    const OpResult signature = run(Op::Sign, CKM_EDDSA, {}, k.privateKey, message);
    ASSERT_RV(CKR_OK, signature.rv);
    EXPECT_EQ(signature.out.size(), 2 * c.pointLength);
    EXPECT_TRUE(opensslVerifiesEdDsa(c.name, raw, message, signature.out));
    EXPECT_FALSE(opensslVerifiesEdDsa(c.name, raw, prefix(message, 10), signature.out));
    EXPECT_RV(CKR_OK, verify(k.publicKey, message, signature.out));
  }
}

TEST_F(EdwardsKeysTest, TokenPairSignsAfterARestart) {
  const KeyPairHandles k = edwardsPair(kEd25519Oid, true);
  ASSERT_RV(CKR_OK, k.rv);
  const Bytes point = value(k.publicKey, CKA_EC_POINT);
  restartModule();
  loginUser();
  const std::vector<CK_OBJECT_HANDLE> keys =
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC_EDWARDS));
  ASSERT_EQ(keys.size(), 1u);
  const std::vector<CK_OBJECT_HANDLE> publics =
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY).bytes(CKA_EC_PARAMS, kEd25519Name));
  ASSERT_EQ(publics.size(), 1u);
  EXPECT_EQ(value(publics[0], CKA_EC_POINT), point);
  EXPECT_EQ(label(keys[0]), "ed");
  const Bytes message = bytesOf("after the restart");
  const OpResult signature = run(Op::Sign, CKM_EDDSA, {}, keys[0], message);
  ASSERT_RV(CKR_OK, signature.rv);
  EXPECT_TRUE(opensslVerifiesEdDsa("ED25519", Bytes(point.begin() + 2, point.end()), message,
                                   signature.out));
}

TEST_F(EdwardsKeysTest, RefusedTemplatesAndMechanisms) {
  const Rfc8032Vector& v = ed25519Vectors()[1];
  CK_OBJECT_HANDLE h = 0;
  struct Refusal {
    const char* name;
    Attrs attrs;
  };
  std::vector<Refusal> refusals = {
      {"unknown curve name",
       edwardsPublicTemplate(derElement(0x13, bytesOf("edwards25518")), octetString(v.point))},
      {"a Weierstrass curve", edwardsPublicTemplate(p256Params(), octetString(v.point))},
      {"point one byte short",
       edwardsPublicTemplate(kEd25519Oid, octetString(prefix(v.point, 31)))},
      {"Ed25519 point for Ed448", edwardsPublicTemplate(kEd448Oid, octetString(v.point))},
      {"seed one byte short", edwardsPrivateTemplate(kEd25519Oid, prefix(v.seed, 31))},
  };
  for (Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, create(rw, r.attrs, &h));
  }
  Attrs badCurve = Attrs().bytes(CKA_EC_PARAMS, derElement(0x13, bytesOf("curve25519")));
  EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID,
            generate(CKM_EC_EDWARDS_KEY_PAIR_GEN, badCurve, Attrs()).rv);

  const CK_OBJECT_HANDLE ed = mustCreate(edwardsPrivateTemplate(kEd25519Oid, v.seed));
  const KeyPairHandles ec = ecPair(p256Params());
  ASSERT_RV(CKR_OK, ec.rv);
  EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, init(Op::Sign, CKM_EDDSA, {}, ec.privateKey));
  EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, init(Op::Sign, CKM_ECDSA, {}, ed));
  // Prehashing and contexts are not offered.
  EXPECT_RV(CKR_MECHANISM_PARAM_INVALID, init(Op::Sign, CKM_EDDSA, eddsaParams(true, {}), ed));
  EXPECT_RV(CKR_MECHANISM_PARAM_INVALID,
            init(Op::Sign, CKM_EDDSA, eddsaParams(false, bytesOf("ctx")), ed));
  EXPECT_EQ(run(Op::Sign, CKM_EDDSA, {}, ed, v.message).out, v.signature);
}

TEST_F(EdwardsKeysTest, MechanismInformation) {
  for (CK_MECHANISM_TYPE type : {CKM_EC_EDWARDS_KEY_PAIR_GEN, CKM_EDDSA}) {
    CK_MECHANISM_INFO info{};
    ASSERT_RV(CKR_OK, f->C_GetMechanismInfo(slot, type, &info));
    EXPECT_EQ(info.ulMinKeySize, 256u);
    EXPECT_EQ(info.ulMaxKeySize, 456u);
    const CK_FLAGS use = type == CKM_EDDSA ? (CKF_SIGN | CKF_VERIFY) : CKF_GENERATE_KEY_PAIR;
    EXPECT_EQ(info.flags, use | CKF_EC_F_P | CKF_EC_NAMEDCURVE);
  }
}

class ClassicEdwardsTest : public CryptoTest {};

TEST_F(ClassicEdwardsTest, NeitherMechanismsNorKeyType) {
  const Rfc8032Vector& v = ed25519Vectors()[0];
  CK_MECHANISM_INFO info{};
  EXPECT_RV(CKR_MECHANISM_INVALID, f->C_GetMechanismInfo(slot, CKM_EDDSA, &info));
  EXPECT_RV(CKR_MECHANISM_INVALID, f->C_GetMechanismInfo(slot, CKM_EC_EDWARDS_KEY_PAIR_GEN, &info));
  const KeyPairHandles ec = ecPair(p256Params());
  ASSERT_RV(CKR_OK, ec.rv);
  EXPECT_RV(CKR_MECHANISM_INVALID, init(Op::Sign, CKM_EDDSA, {}, ec.privateKey));
  // The key type is a value the slot does not know.
  CK_OBJECT_HANDLE h = 0;
  Attrs pub = edwardsPublicTemplate(kEd25519Oid, octetString(v.point));
  EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, create(rw, pub, &h));
  Attrs priv = edwardsPrivateTemplate(kEd25519Oid, v.seed);
  EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, create(rw, priv, &h));
}

}  // namespace
}  // namespace qrntest
