// C_WrapKey and C_UnwrapKey on a modern slot: the published AES key-wrap
// answers (RFC 3394, RFC 5649) through the module; a round trip of every
// mechanism and key kind whose unwrapped key works as the original does; the
// refusals, after which nothing was made; the length protocol; a token key
// made by unwrapping survives a restart. A classic slot offers neither call.
#include <cstring>

#include "crypto_support.h"

namespace qrntest {
namespace {

template <class Record>
Bytes recordBytes(const Record& record) {
  Bytes out(sizeof record);
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

Bytes oaepSha256() {
  CK_RSA_PKCS_OAEP_PARAMS p{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
  return recordBytes(p);
}

const Bytes kIv = hexBytes("000102030405060708090a0b0c0d0e0f");

// The template of an unwrapped secret key whose value can be read back.
Attrs readableSecret(CK_KEY_TYPE type) {
  Attrs a;
  a.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, type).boolean(CKA_SENSITIVE, false);
  return a;
}

class WrapKeysTest : public CryptoTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    startToken("Profile=modern\n");
    if (HasFatalFailure()) return;
    loginUser();
  }

  CK_RV wrap(CK_MECHANISM_TYPE mechanism, const Bytes& parameter, CK_OBJECT_HANDLE wrapping,
             CK_OBJECT_HANDLE key, Bytes& out) {
    Bytes param = parameter;
    CK_MECHANISM m{mechanism, param.empty() ? nullptr : param.data(),
                   static_cast<CK_ULONG>(param.size())};
    CK_ULONG length = 0;
    CK_RV rv = f->C_WrapKey(rw, &m, wrapping, key, nullptr, &length);
    if (rv != CKR_OK) return rv;
    out.assign(length, 0);
    rv = f->C_WrapKey(rw, &m, wrapping, key, out.data(), &length);
    out.resize(length);
    return rv;
  }

  CK_RV unwrap(CK_MECHANISM_TYPE mechanism, const Bytes& parameter, CK_OBJECT_HANDLE unwrapping,
               Bytes blob, Attrs attrs, CK_OBJECT_HANDLE* made) {
    Bytes param = parameter;
    CK_MECHANISM m{mechanism, param.empty() ? nullptr : param.data(),
                   static_cast<CK_ULONG>(param.size())};
    return f->C_UnwrapKey(rw, &m, unwrapping, blob.empty() ? nullptr : blob.data(), blob.size(),
                          attrs.data(), attrs.count(), made);
  }

  CK_OBJECT_HANDLE kek(const Bytes& value) {
    return mustCreate(secretKeyTemplate("kek", value, CKK_AES));
  }
  CK_OBJECT_HANDLE extractable(CK_KEY_TYPE type, const Bytes& value) {
    return mustCreate(secretKeyTemplate("key", value, type).boolean(CKA_SENSITIVE, false));
  }

  size_t objectCount() { return handlesOf(Attrs{}).size(); }

  // What a key does with the mechanism and input: a signature or a
  // ciphertext, to compare with the original key's.
  Bytes use(Op op, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const Bytes& input) {
    const OpResult r = run(op, mechanism, {}, key, input);
    EXPECT_RV(CKR_OK, r.rv);
    return r.out;
  }

  CK_RV verify(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, Bytes data, Bytes signature) {
    CK_MECHANISM m{mechanism, nullptr, 0};
    const CK_RV rv = f->C_VerifyInit(rw, &m, key);
    if (rv != CKR_OK) return rv;
    return f->C_Verify(rw, data.data(), data.size(), signature.data(), signature.size());
  }

  // A session RSA pair whose public half wraps and private half unwraps.
  KeyPairHandles rsaWrappingPair() {
    Attrs pub;
    pub.ulong(CKA_MODULUS_BITS, 2048).boolean(CKA_WRAP, true);
    Attrs priv;
    priv.boolean(CKA_UNWRAP, true);
    return generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv);
  }
};

TEST_F(WrapKeysTest, PublishedAesKeyWrapAnswers) {
  const struct {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    Bytes kek;
    Bytes key;
    Bytes wrapped;
  } cases[] = {
      {"RFC 3394 4.1", CKM_AES_KEY_WRAP, hexBytes("000102030405060708090a0b0c0d0e0f"),
       hexBytes("00112233445566778899aabbccddeeff"),
       hexBytes("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5")},
      {"RFC 3394 4.6", CKM_AES_KEY_WRAP,
       hexBytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
       hexBytes("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f"),
       hexBytes(
           "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21")},
      {"RFC 5649 20 bytes", CKM_AES_KEY_WRAP_PAD,
       hexBytes("5840df6e29b02af1ab493b705bf16ea1ae8338f4dcc176a8"),
       hexBytes("c37b7e6492584340bed12207808941155068f738"),
       hexBytes("138bdeaa9b8fa7fc61f97742e72248ee5ae6ae5360d1ae6a5f54f373fa543b6a")},
      {"RFC 5649 7 bytes, the later name", CKM_AES_KEY_WRAP_KWP,
       hexBytes("5840df6e29b02af1ab493b705bf16ea1ae8338f4dcc176a8"), hexBytes("466f7250617369"),
       hexBytes("afbeb0f07dfbf5419200f2ccb50bb24f")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CK_OBJECT_HANDLE wrapping = kek(c.kek);
    Bytes wrapped;
    ASSERT_RV(CKR_OK,
              wrap(c.mechanism, {}, wrapping, extractable(CKK_GENERIC_SECRET, c.key), wrapped));
    EXPECT_EQ(hexOf(wrapped), hexOf(c.wrapped));
    CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
    ASSERT_RV(CKR_OK, unwrap(c.mechanism, {}, wrapping, c.wrapped,
                             readableSecret(CKK_GENERIC_SECRET), &made));
    EXPECT_EQ(hexOf(value(made, CKA_VALUE)), hexOf(c.key));
    EXPECT_FALSE(boolValue(made, CKA_LOCAL));
    EXPECT_FALSE(boolValue(made, CKA_ALWAYS_SENSITIVE));
    EXPECT_FALSE(boolValue(made, CKA_NEVER_EXTRACTABLE));
  }
}

TEST_F(WrapKeysTest, EveryMechanismAndKeyKindRoundTripsToAWorkingKey) {
  const CK_OBJECT_HANDLE aesKek = kek(hexBytes("000102030405060708090a0b0c0d0e0f"));
  const KeyPairHandles rsa = rsaWrappingPair();
  ASSERT_RV(CKR_OK, rsa.rv);
  const CK_OBJECT_HANDLE aes = extractable(
      CKK_AES, hexBytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"));
  const CK_OBJECT_HANDLE hmac = extractable(CKK_GENERIC_SECRET, repeated(hexBytes("0b"), 20));
  Attrs rsaPub;
  rsaPub.ulong(CKA_MODULUS_BITS, 2048);
  Attrs extractablePriv;
  extractablePriv.boolean(CKA_EXTRACTABLE, true);
  const KeyPairHandles signer = generate(CKM_RSA_PKCS_KEY_PAIR_GEN, rsaPub, extractablePriv);
  ASSERT_RV(CKR_OK, signer.rv);
  Attrs ecPub;
  ecPub.bytes(CKA_EC_PARAMS, p256Params());
  const KeyPairHandles ec = generate(CKM_EC_KEY_PAIR_GEN, ecPub, extractablePriv);
  ASSERT_RV(CKR_OK, ec.rv);

  const Bytes block = hexBytes("6bc1bee22e409f96e93d7e117393172a");
  const Bytes message = bytesOf("what the unwrapped key signs");
  enum class Kind { Aes, Hmac, RsaPrivate, EcPrivate };
  const struct {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    Bytes parameter;
    CK_OBJECT_HANDLE wrapping;
    CK_OBJECT_HANDLE unwrapping;
    Kind kind;
  } cases[] = {
      {"AES key by RFC 3394", CKM_AES_KEY_WRAP, {}, aesKek, aesKek, Kind::Aes},
      {"AES key by RFC 5649", CKM_AES_KEY_WRAP_PAD, {}, aesKek, aesKek, Kind::Aes},
      {"AES key by AES-CBC-PAD", CKM_AES_CBC_PAD, kIv, aesKek, aesKek, Kind::Aes},
      {"AES key by RSA OAEP", CKM_RSA_PKCS_OAEP, oaepSha256(), rsa.publicKey, rsa.privateKey,
       Kind::Aes},
      {"AES key by RSA PKCS #1", CKM_RSA_PKCS, {}, rsa.publicKey, rsa.privateKey, Kind::Aes},
      {"HMAC key by RFC 5649", CKM_AES_KEY_WRAP_KWP, {}, aesKek, aesKek, Kind::Hmac},
      {"HMAC key by RSA OAEP", CKM_RSA_PKCS_OAEP, oaepSha256(), rsa.publicKey, rsa.privateKey,
       Kind::Hmac},
      {"RSA private key by RFC 5649", CKM_AES_KEY_WRAP_PAD, {}, aesKek, aesKek, Kind::RsaPrivate},
      {"RSA private key by AES-CBC-PAD", CKM_AES_CBC_PAD, kIv, aesKek, aesKek, Kind::RsaPrivate},
      {"EC private key by RFC 5649", CKM_AES_KEY_WRAP_PAD, {}, aesKek, aesKek, Kind::EcPrivate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_OBJECT_HANDLE original = CK_INVALID_HANDLE;
    Attrs target;
    switch (c.kind) {
      case Kind::Aes:
        original = aes;
        target = readableSecret(CKK_AES);
        break;
      case Kind::Hmac:
        original = hmac;
        target = readableSecret(CKK_GENERIC_SECRET);
        break;
      case Kind::RsaPrivate:
        original = signer.privateKey;
        target.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_RSA);
        break;
      case Kind::EcPrivate:
        original = ec.privateKey;
        target.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC);
        break;
    }
    Bytes wrapped;
    ASSERT_RV(CKR_OK, wrap(c.mechanism, c.parameter, c.wrapping, original, wrapped));
    CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
    ASSERT_RV(CKR_OK, unwrap(c.mechanism, c.parameter, c.unwrapping, wrapped, target, &made));
    switch (c.kind) {
      case Kind::Aes:
        EXPECT_EQ(hexOf(use(Op::Encrypt, CKM_AES_ECB, made, block)),
                  hexOf(use(Op::Encrypt, CKM_AES_ECB, original, block)));
        break;
      case Kind::Hmac:
        EXPECT_EQ(hexOf(use(Op::Sign, CKM_SHA256_HMAC, made, message)),
                  hexOf(use(Op::Sign, CKM_SHA256_HMAC, original, message)));
        break;
      case Kind::RsaPrivate:
        EXPECT_RV(CKR_OK, verify(CKM_SHA256_RSA_PKCS, signer.publicKey, message,
                                 use(Op::Sign, CKM_SHA256_RSA_PKCS, made, message)));
        break;
      case Kind::EcPrivate:
        EXPECT_RV(CKR_OK, verify(CKM_ECDSA_SHA256, ec.publicKey, message,
                                 use(Op::Sign, CKM_ECDSA_SHA256, made, message)));
        // Its public half is there, as a generated key's is.
        EXPECT_EQ(hexOf(value(made, CKA_PUBLIC_KEY_INFO)),
                  hexOf(value(ec.publicKey, CKA_PUBLIC_KEY_INFO)));
        break;
    }
  }
}

TEST_F(WrapKeysTest, RefusalsAnswerTheirCodeAndMakeNothing) {
  const CK_OBJECT_HANDLE aesKek = kek(hexBytes("000102030405060708090a0b0c0d0e0f"));
  const CK_OBJECT_HANDLE noWrap =
      mustCreate(secretKeyTemplate("nowrap", hexBytes("101112131415161718191a1b1c1d1e1f"), CKK_AES)
                     .boolean(CKA_WRAP, false)
                     .boolean(CKA_UNWRAP, false));
  const CK_OBJECT_HANDLE unextractable =
      mustCreate(secretKeyTemplate("locked", hexBytes("202122232425262728292a2b2c2d2e2f"), CKK_AES)
                     .boolean(CKA_EXTRACTABLE, false));
  const CK_OBJECT_HANDLE des3 =
      extractable(CKK_DES3, hexBytes("0123456789abcdef23456789abcdef01456789abcdef0123"));
  const CK_OBJECT_HANDLE odd = extractable(CKK_GENERIC_SECRET, hexBytes("0102030405060708090a0b"));
  const CK_OBJECT_HANDLE aes = extractable(CKK_AES, hexBytes("303132333435363738393a3b3c3d3e3f"));
  const KeyPairHandles rsa = rsaWrappingPair();
  ASSERT_RV(CKR_OK, rsa.rv);
  Bytes good;
  ASSERT_RV(CKR_OK, wrap(CKM_AES_KEY_WRAP, {}, aesKek, aes, good));
  Bytes bad = good;
  bad[3] ^= 1;
  Attrs noType;
  noType.ulong(CKA_CLASS, CKO_SECRET_KEY);
  Attrs noClass;
  noClass.ulong(CKA_KEY_TYPE, CKK_AES);

  const struct {
    const char* name;
    CK_RV expected;
    std::function<CK_RV()> call;
  } cases[] = {
      {"unextractable key", CKR_KEY_UNEXTRACTABLE,
       [&] {
         Bytes out;
         return wrap(CKM_AES_KEY_WRAP, {}, aesKek, unextractable, out);
       }},
      {"wrapping key without CKA_WRAP", CKR_KEY_FUNCTION_NOT_PERMITTED,
       [&] {
         Bytes out;
         return wrap(CKM_AES_KEY_WRAP, {}, noWrap, aes, out);
       }},
      {"unwrapping key without CKA_UNWRAP", CKR_KEY_FUNCTION_NOT_PERMITTED,
       [&] {
         CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
         return unwrap(CKM_AES_KEY_WRAP, {}, noWrap, good, readableSecret(CKK_AES), &made);
       }},
      {"triple-DES key to wrap by AES", CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
       [&] {
         Bytes out;
         return wrap(CKM_AES_KEY_WRAP, {}, des3, aes, out);
       }},
      {"secret key to wrap by RSA", CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
       [&] {
         Bytes out;
         return wrap(CKM_RSA_PKCS, {}, aesKek, aes, out);
       }},
      {"public key to unwrap by RSA", CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
       [&] {
         CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
         return unwrap(CKM_RSA_PKCS, {}, rsa.publicKey, good, readableSecret(CKK_AES), &made);
       }},
      {"11 bytes by RFC 3394", CKR_KEY_SIZE_RANGE,
       [&] {
         Bytes out;
         return wrap(CKM_AES_KEY_WRAP, {}, aesKek, odd, out);
       }},
      {"blob that fails its check", CKR_WRAPPED_KEY_INVALID,
       [&] {
         CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
         return unwrap(CKM_AES_KEY_WRAP, {}, aesKek, bad, readableSecret(CKK_AES), &made);
       }},
      {"blob of a length that is no wrap", CKR_WRAPPED_KEY_LEN_RANGE,
       [&] {
         CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
         return unwrap(CKM_AES_KEY_WRAP, {}, aesKek, prefix(good, 20), readableSecret(CKK_AES),
                       &made);
       }},
      {"RSA blob that does not decrypt", CKR_WRAPPED_KEY_INVALID,
       [&] {
         CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
         return unwrap(CKM_RSA_PKCS_OAEP, oaepSha256(), rsa.privateKey,
                       repeated(hexBytes("01"), 256), readableSecret(CKK_AES), &made);
       }},
      {"unwrapped value too long for an AES key", CKR_ATTRIBUTE_VALUE_INVALID,
       [&] {
         Bytes out;
         EXPECT_RV(CKR_OK, wrap(CKM_AES_KEY_WRAP_PAD, {}, aesKek, odd, out));
         CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
         return unwrap(CKM_AES_KEY_WRAP_PAD, {}, aesKek, out, readableSecret(CKK_AES), &made);
       }},
      {"template without a key type", CKR_TEMPLATE_INCOMPLETE,
       [&] {
         CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
         return unwrap(CKM_AES_KEY_WRAP, {}, aesKek, good, noType, &made);
       }},
      {"template without a class", CKR_TEMPLATE_INCOMPLETE,
       [&] {
         CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
         return unwrap(CKM_AES_KEY_WRAP, {}, aesKek, good, noClass, &made);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = objectCount();
    EXPECT_RV(c.expected, c.call());
    EXPECT_EQ(objectCount(), before);
  }
}

TEST_F(WrapKeysTest, WrappedLengthFollowsTheLengthProtocol) {
  const CK_OBJECT_HANDLE aesKek = kek(hexBytes("000102030405060708090a0b0c0d0e0f"));
  const CK_OBJECT_HANDLE aes = extractable(CKK_AES, hexBytes("303132333435363738393a3b3c3d3e3f"));
  CK_MECHANISM m{CKM_AES_KEY_WRAP, nullptr, 0};
  CK_ULONG length = 0;
  ASSERT_RV(CKR_OK, f->C_WrapKey(rw, &m, aesKek, aes, nullptr, &length));
  EXPECT_EQ(length, 24u);
  CK_BYTE out[24];
  CK_ULONG small = 23;
  EXPECT_RV(CKR_BUFFER_TOO_SMALL, f->C_WrapKey(rw, &m, aesKek, aes, out, &small));
  EXPECT_EQ(small, 24u);
  EXPECT_RV(CKR_ARGUMENTS_BAD, f->C_WrapKey(rw, &m, aesKek, aes, out, nullptr));
}

TEST_F(WrapKeysTest, UnwrappedTokenKeySurvivesARestart) {
  const Bytes kekValue = hexBytes("000102030405060708090a0b0c0d0e0f");
  const Bytes keyValue = hexBytes("00112233445566778899aabbccddeeff");
  const CK_OBJECT_HANDLE wrapping = kek(kekValue);
  Bytes wrapped;
  ASSERT_RV(CKR_OK, wrap(CKM_AES_KEY_WRAP, {}, wrapping, extractable(CKK_AES, keyValue), wrapped));
  CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
  ASSERT_RV(CKR_OK, unwrap(CKM_AES_KEY_WRAP, {}, wrapping, wrapped,
                           readableSecret(CKK_AES).boolean(CKA_TOKEN, true).text(CKA_LABEL, "kept"),
                           &made));
  restartModule();
  loginUser();
  const auto found = handlesOf(Attrs{}.text(CKA_LABEL, "kept"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(hexOf(value(found[0], CKA_VALUE)), hexOf(keyValue));
  EXPECT_FALSE(boolValue(found[0], CKA_LOCAL));
}

// A public key's CKA_WRAP: as the template gave it where the slot wraps
// keys (clients look at it before they wrap), false on a classic slot,
// which wraps nothing.
TEST_F(WrapKeysTest, PublicKeysAnswerTheirWrapFlag) {
  for (const char* profile : {"modern", "classic"}) {
    SCOPED_TRACE(profile);
    restartModule(std::string("Profile=") + profile + "\n");
    loginUser();
    const bool modern = std::string(profile) == "modern";
    for (bool wrap : {true, false}) {
      const KeyPairHandles pair = generate(
          CKM_RSA_PKCS_KEY_PAIR_GEN, Attrs().ulong(CKA_MODULUS_BITS, 1024).boolean(CKA_WRAP, wrap),
          Attrs().boolean(CKA_UNWRAP, true));
      ASSERT_RV(CKR_OK, pair.rv);
      EXPECT_EQ(boolValue(pair.publicKey, CKA_WRAP), modern && wrap) << "CKA_WRAP " << wrap;
      EXPECT_EQ(
          find(Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY).boolean(CKA_WRAP, true)).handles.size(),
          modern && wrap ? 1u : 0u)
          << "a search for wrapping keys";
      destroy(pair.publicKey);
      destroy(pair.privateKey);
    }
  }
}

TEST_F(WrapKeysTest, ClassicSlotOffersNeither) {
  restartModule("Profile=classic\n");
  loginUser();
  CK_MECHANISM m{CKM_AES_KEY_WRAP, nullptr, 0};
  CK_ULONG length = 0;
  EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_WrapKey(rw, &m, 1, 2, nullptr, &length));
  CK_BYTE blob[24] = {};
  Attrs attrs = readableSecret(CKK_AES);
  CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
  EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED,
            f->C_UnwrapKey(rw, &m, 1, blob, sizeof blob, attrs.data(), attrs.count(), &made));
}

}  // namespace
}  // namespace qrntest
