// C_WrapKey and C_UnwrapKey on a modern slot: the published AES key-wrap
// answers (RFC 3394, RFC 5649) through the module; a round trip of every
// mechanism and key kind whose unwrapped key works as the original does; the
// refusals, after which nothing was made; the length protocol; a token key
// made by unwrapping survives a restart. A classic slot offers neither call.
// Trusted wrapping: who may set CKA_TRUSTED and CKA_WRAP_WITH_TRUSTED and
// which way, and which wraps that refuses, on both profiles; both kept by
// token keys through a restart and seen by another process, and no trust
// counted before a login.
#include <cstdio>
#include <cstring>
#include <optional>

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
  // Private keys are sensitive: they wrap only under a key generated here
  // that cannot decrypt.
  CK_OBJECT_HANDLE privateKek = CK_INVALID_HANDLE;
  {
    CK_MECHANISM generation{CKM_AES_KEY_GEN, nullptr, 0};
    Attrs a = Attrs().ulong(CKA_VALUE_LEN, 16).boolean(CKA_DECRYPT, false);
    ASSERT_RV(CKR_OK, f->C_GenerateKey(rw, &generation, a.data(), a.count(), &privateKek));
  }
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
      {"RSA private key by RFC 5649",
       CKM_AES_KEY_WRAP_PAD,
       {},
       privateKek,
       privateKek,
       Kind::RsaPrivate},
      {"RSA private key by AES-CBC-PAD", CKM_AES_CBC_PAD, kIv, privateKek, privateKek,
       Kind::RsaPrivate},
      {"EC private key by RFC 5649",
       CKM_AES_KEY_WRAP_PAD,
       {},
       privateKek,
       privateKek,
       Kind::EcPrivate},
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

// ---- trusted wrapping ---------------------------------------------------------

class TrustedWrappingTest : public WrapKeysTest {
 protected:
  // An extractable AES session key of 16 fill bytes; on a modern slot not
  // private, so that it keeps its handle while the logins change.
  Attrs aesKey(const std::string& label, CK_BYTE fill) {
    Attrs a = secretKeyTemplate(label, Bytes(16, fill), CKK_AES)
                  .boolean(CKA_SENSITIVE, false)
                  .boolean(CKA_EXTRACTABLE, true);
    if (modern_) a.boolean(CKA_PRIVATE, false);
    return a;
  }

  // A call that makes an object: when refused, it made none.
  CK_RV counted(const std::function<CK_RV()>& call) {
    const size_t before = objectCount();
    const CK_RV rv = call();
    if (rv != CKR_OK) {
      EXPECT_EQ(objectCount(), before) << "a refused call made an object";
    }
    return rv;
  }
  CK_RV make(Attrs attrs, CK_OBJECT_HANDLE& made) {
    return counted([&] { return create(rw, attrs, &made); });
  }
  CK_RV makeAes(const std::string& label, CK_BYTE fill, Attrs extra, CK_OBJECT_HANDLE& made) {
    return make(aesKey(label, fill).add(extra), made);
  }
  CK_RV generateAes(Attrs extra, CK_OBJECT_HANDLE& made) {
    Attrs a = Attrs().ulong(CKA_VALUE_LEN, 16).boolean(CKA_EXTRACTABLE, true);
    if (modern_) a.boolean(CKA_PRIVATE, false);
    a.add(extra);
    CK_MECHANISM m{CKM_AES_KEY_GEN, nullptr, 0};
    return counted([&] { return f->C_GenerateKey(rw, &m, a.data(), a.count(), &made); });
  }
  // An EC pair whose private half may be wrapped.
  CK_RV pair(Attrs pub, Attrs priv, KeyPairHandles& made) {
    pub.bytes(CKA_EC_PARAMS, p256Params());
    priv.boolean(CKA_EXTRACTABLE, true);
    return counted([&] {
      made = generate(CKM_EC_KEY_PAIR_GEN, pub, priv);
      return made.rv;
    });
  }
  // An AES key unwrapped with extra in its template, from a key wrapped
  // here under a key-encryption key made here.
  CK_RV unwrapped(Attrs extra, CK_OBJECT_HANDLE& made) {
    CK_OBJECT_HANDLE kek = 0, key = 0;
    if (CK_RV rv = makeAes("kek", 0x01, {}, kek); rv != CKR_OK) return rv;
    if (CK_RV rv = makeAes("key", 0x02, {}, key); rv != CKR_OK) return rv;
    Bytes blob;
    if (CK_RV rv = wrap(CKM_AES_KEY_WRAP, {}, kek, key, blob); rv != CKR_OK) return rv;
    Attrs target = readableSecret(CKK_AES).boolean(CKA_PRIVATE, false).add(extra);
    return counted([&] { return unwrap(CKM_AES_KEY_WRAP, {}, kek, blob, target, &made); });
  }
  // An AES key derived with extra in its template (CKM_AES_ECB_ENCRYPT_DATA
  // from a base key made here).
  CK_RV derived(Attrs extra, CK_OBJECT_HANDLE& made) {
    CK_OBJECT_HANDLE base = 0;
    const Attrs derives = modern_ ? Attrs().boolean(CKA_DERIVE, true) : Attrs();
    if (CK_RV rv = makeAes("base", 0x03, derives, base); rv != CKR_OK) return rv;
    Bytes data(16, 0x5D);
    CK_KEY_DERIVATION_STRING_DATA param{data.data(), static_cast<CK_ULONG>(data.size())};
    CK_MECHANISM m{CKM_AES_ECB_ENCRYPT_DATA, &param, sizeof param};
    Attrs target = Attrs().ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES);
    target.boolean(CKA_PRIVATE, false).add(extra);
    return counted(
        [&] { return f->C_DeriveKey(rw, &m, base, target.data(), target.count(), &made); });
  }
  CK_RV copy(CK_OBJECT_HANDLE source, Attrs changes, CK_OBJECT_HANDLE& made) {
    return counted(
        [&] { return f->C_CopyObject(rw, source, changes.data(), changes.count(), &made); });
  }
  CK_RV setFlag(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, bool value) {
    return set(h, Attrs().boolean(type, value));
  }
  // The user logged out and the security officer in for the call, then
  // back.
  CK_RV asOfficer(const std::function<CK_RV()>& call) {
    logout();
    loginSO();
    const CK_RV rv = call();
    logout();
    loginUser();
    return rv;
  }
  // A secret key that the security officer made trusted.
  CK_RV trustedAes(CK_BYTE fill, CK_OBJECT_HANDLE& made) {
    return asOfficer([&] {
      // Sensitive and without CKA_DECRYPT: a key that may also decrypt, or whose
      // value can be read, wraps no sensitive key on a modern slot, trusted or not.
      return make(aesKey("trusted", fill)
                      .without(CKA_SENSITIVE)
                      .boolean(CKA_SENSITIVE, modern_)
                      .boolean(CKA_TRUSTED, true)
                      .boolean(CKA_DECRYPT, false),
                  made);
    });
  }
  // C_WrapKey with and without a buffer: both answer alike, and a refusal
  // writes nothing, neither bytes nor a length.
  CK_RV wrapChecked(CK_MECHANISM_TYPE mechanism, const Bytes& parameter, CK_OBJECT_HANDLE wrapping,
                    CK_OBJECT_HANDLE key) {
    Bytes param = parameter;
    CK_MECHANISM m{mechanism, param.empty() ? nullptr : param.data(),
                   static_cast<CK_ULONG>(param.size())};
    constexpr CK_ULONG kUntouched = 0xA5A5;
    CK_ULONG length = kUntouched;
    const CK_RV queried = f->C_WrapKey(rw, &m, wrapping, key, nullptr, &length);
    const Bytes unwritten(512, 0xEE);
    Bytes out = unwritten;
    CK_ULONG given = out.size();
    const CK_RV rv = f->C_WrapKey(rw, &m, wrapping, key, out.data(), &given);
    EXPECT_RV(queried, rv) << "the length query answers as the call does";
    if (rv == CKR_OK) {
      EXPECT_EQ(given, length);
    } else {
      EXPECT_EQ(length, kUntouched) << "a refused length query answered a length";
      EXPECT_EQ(given, unwritten.size()) << "a refused wrap answered a length";
      EXPECT_TRUE(out == unwritten) << "a refused wrap wrote bytes";
    }
    return rv;
  }

  bool modern_ = true;
};

// Who may set CKA_TRUSTED and CKA_WRAP_WITH_TRUSTED, which way they change,
// and which wraps that allows, as the user unless a row says the officer.
// A classic slot has neither attribute on its keys (nor C_GenerateKey,
// C_CopyObject, C_WrapKey): each row answers the first refusal there. Every
// refused call made no object.
TEST_F(TrustedWrappingTest, WhoSetsTrustAndWhatItWraps) {
  struct Reads {
    CK_ATTRIBUTE_TYPE type;
    bool value;
  };
  struct TrustCase {
    const char* name;
    std::function<CK_RV(CK_OBJECT_HANDLE& made)> call;
    CK_RV modern;
    CK_RV classic;
    // On a modern slot, afterwards: what the object `made` answers.
    std::optional<Reads> after = std::nullopt;
  };
  const Attrs trustedOn = Attrs().boolean(CKA_TRUSTED, true);
  const Attrs guardedOn = Attrs().boolean(CKA_WRAP_WITH_TRUSTED, true);
  const TrustCase cases[] = {
      // ---- templates
      {"a secret key made trusted",
       [&](CK_OBJECT_HANDLE& made) { return makeAes("k", 0x10, trustedOn, made); },
       CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a secret key made untrusted",
       [&](CK_OBJECT_HANDLE& made) {
         return makeAes("k", 0x11, Attrs().boolean(CKA_TRUSTED, false), made);
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_TRUSTED, false}},
      {"a secret key made trusted by the officer",
       [&](CK_OBJECT_HANDLE& made) { return trustedAes(0x12, made); }, CKR_OK,
       CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_TRUSTED, true}},
      {"a secret key that says nothing",
       [&](CK_OBJECT_HANDLE& made) { return makeAes("k", 0x13, {}, made); }, CKR_OK, CKR_OK,
       Reads{CKA_WRAP_WITH_TRUSTED, false}},
      {"a generated secret key trusted",
       [&](CK_OBJECT_HANDLE& made) { return generateAes(trustedOn, made); },
       CKR_ATTRIBUTE_READ_ONLY, CKR_FUNCTION_NOT_SUPPORTED},
      {"a generated secret key trusted by the officer",
       [&](CK_OBJECT_HANDLE& made) {
         return asOfficer([&] { return generateAes(trustedOn, made); });
       },
       CKR_OK, CKR_FUNCTION_NOT_SUPPORTED, Reads{CKA_TRUSTED, true}},
      {"a generated secret key that wraps only with trusted keys",
       [&](CK_OBJECT_HANDLE& made) { return generateAes(guardedOn, made); }, CKR_OK,
       CKR_FUNCTION_NOT_SUPPORTED, Reads{CKA_WRAP_WITH_TRUSTED, true}},
      {"a key pair with a trusted public key",
       [&](CK_OBJECT_HANDLE& made) {
         KeyPairHandles k;
         const CK_RV rv = pair(trustedOn, {}, k);
         made = k.publicKey;
         return rv;
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a key pair with a trusted public key, by the officer",
       [&](CK_OBJECT_HANDLE& made) {
         KeyPairHandles k;
         const CK_RV rv = asOfficer([&] { return pair(trustedOn, {}, k); });
         made = k.publicKey;
         return rv;
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_TRUSTED, true}},
      {"a key pair whose private key wraps only with trusted keys",
       [&](CK_OBJECT_HANDLE& made) {
         KeyPairHandles k;
         const CK_RV rv = pair({}, guardedOn, k);
         made = k.privateKey;
         return rv;
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_WRAP_WITH_TRUSTED, true}},
      {"a private key trusted",
       [&](CK_OBJECT_HANDLE&) {
         KeyPairHandles k;
         return pair({}, Attrs().boolean(CKA_TRUSTED, false), k);
       },
       CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a public key that wraps only with trusted keys",
       [&](CK_OBJECT_HANDLE&) {
         KeyPairHandles k;
         return pair(Attrs().boolean(CKA_WRAP_WITH_TRUSTED, false), {}, k);
       },
       CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID},
      {"an unwrapped key trusted",
       [&](CK_OBJECT_HANDLE& made) { return unwrapped(trustedOn, made); }, CKR_ATTRIBUTE_READ_ONLY,
       CKR_FUNCTION_NOT_SUPPORTED},
      {"an unwrapped key that wraps only with trusted keys",
       [&](CK_OBJECT_HANDLE& made) { return unwrapped(guardedOn, made); }, CKR_OK,
       CKR_FUNCTION_NOT_SUPPORTED, Reads{CKA_WRAP_WITH_TRUSTED, true}},
      {"a derived key trusted", [&](CK_OBJECT_HANDLE& made) { return derived(trustedOn, made); },
       CKR_ATTRIBUTE_READ_ONLY, CKR_FUNCTION_NOT_SUPPORTED},
      {"a derived key that wraps only with trusted keys",
       [&](CK_OBJECT_HANDLE& made) { return derived(guardedOn, made); }, CKR_OK,
       CKR_FUNCTION_NOT_SUPPORTED, Reads{CKA_WRAP_WITH_TRUSTED, true}},
      // ---- C_SetAttributeValue
      {"trust turned on",
       [&](CK_OBJECT_HANDLE& made) {
         if (CK_RV rv = makeAes("k", 0x20, {}, made); rv != CKR_OK) return rv;
         return setFlag(made, CKA_TRUSTED, true);
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_TRUSTED, false}},
      {"trust turned on by the officer",
       [&](CK_OBJECT_HANDLE& made) {
         if (CK_RV rv = makeAes("k", 0x21, {}, made); rv != CKR_OK) return rv;
         return asOfficer([&] { return setFlag(made, CKA_TRUSTED, true); });
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_TRUSTED, true}},
      {"a public key's trust turned on by the officer",
       [&](CK_OBJECT_HANDLE& made) {
         if (CK_RV rv = make(rsaPublicTemplate(rsaKey(1024), "pub"), made); rv != CKR_OK) {
           return rv;
         }
         return asOfficer([&] { return setFlag(made, CKA_TRUSTED, true); });
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_TRUSTED, true}},
      {"trust turned off",
       [&](CK_OBJECT_HANDLE& made) {
         if (CK_RV rv = trustedAes(0x22, made); rv != CKR_OK) return rv;
         return setFlag(made, CKA_TRUSTED, false);
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_TRUSTED, false}},
      {"wrapping with trusted keys only, turned on",
       [&](CK_OBJECT_HANDLE& made) {
         if (CK_RV rv = makeAes("k", 0x23, {}, made); rv != CKR_OK) return rv;
         return setFlag(made, CKA_WRAP_WITH_TRUSTED, true);
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_WRAP_WITH_TRUSTED, true}},
      {"wrapping with trusted keys only, turned off",
       [&](CK_OBJECT_HANDLE& made) {
         if (CK_RV rv = makeAes("k", 0x24, guardedOn, made); rv != CKR_OK) return rv;
         return setFlag(made, CKA_WRAP_WITH_TRUSTED, false);
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_WRAP_WITH_TRUSTED, true}},
      {"wrapping with trusted keys only, said again",
       [&](CK_OBJECT_HANDLE& made) {
         if (CK_RV rv = makeAes("k", 0x25, guardedOn, made); rv != CKR_OK) return rv;
         return setFlag(made, CKA_WRAP_WITH_TRUSTED, true);
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_WRAP_WITH_TRUSTED, true}},
      {"a private key's wrapping with trusted keys only, turned on",
       [&](CK_OBJECT_HANDLE& made) {
         KeyPairHandles k;
         if (CK_RV rv = pair({}, {}, k); rv != CKR_OK) return rv;
         made = k.privateKey;
         return setFlag(made, CKA_WRAP_WITH_TRUSTED, true);
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_WRAP_WITH_TRUSTED, true}},
      {"a private key's wrapping with trusted keys only, turned off",
       [&](CK_OBJECT_HANDLE& made) {
         KeyPairHandles k;
         if (CK_RV rv = pair({}, guardedOn, k); rv != CKR_OK) return rv;
         made = k.privateKey;
         return setFlag(made, CKA_WRAP_WITH_TRUSTED, false);
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_WRAP_WITH_TRUSTED, true}},
      // ---- C_CopyObject
      {"a copy that wraps only with trusted keys",
       [&](CK_OBJECT_HANDLE& made) {
         CK_OBJECT_HANDLE source = 0;
         if (CK_RV rv = makeAes("k", 0x30, {}, source); rv != CKR_OK) return rv;
         return copy(source, guardedOn, made);
       },
       CKR_OK, CKR_FUNCTION_NOT_SUPPORTED, Reads{CKA_WRAP_WITH_TRUSTED, true}},
      {"a copy without the restriction of its source",
       [&](CK_OBJECT_HANDLE& made) {
         CK_OBJECT_HANDLE source = 0;
         if (CK_RV rv = makeAes("k", 0x31, guardedOn, source); rv != CKR_OK) return rv;
         return copy(source, Attrs().boolean(CKA_WRAP_WITH_TRUSTED, false), made);
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a copy made trusted",
       [&](CK_OBJECT_HANDLE& made) {
         CK_OBJECT_HANDLE source = 0;
         if (CK_RV rv = makeAes("k", 0x32, {}, source); rv != CKR_OK) return rv;
         return copy(source, trustedOn, made);
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_FUNCTION_NOT_SUPPORTED},
      {"a copy made trusted by the officer",
       [&](CK_OBJECT_HANDLE& made) {
         CK_OBJECT_HANDLE source = 0;
         if (CK_RV rv = makeAes("k", 0x33, {}, source); rv != CKR_OK) return rv;
         return asOfficer([&] { return copy(source, trustedOn, made); });
       },
       CKR_OK, CKR_FUNCTION_NOT_SUPPORTED, Reads{CKA_TRUSTED, true}},
      {"a copy of a trusted key, trusted as its source",
       [&](CK_OBJECT_HANDLE& made) {
         CK_OBJECT_HANDLE source = 0;
         if (CK_RV rv = trustedAes(0x34, source); rv != CKR_OK) return rv;
         return copy(source, Attrs().text(CKA_LABEL, "copy"), made);
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID, Reads{CKA_TRUSTED, true}},
      // ---- C_WrapKey
      {"a key that wraps only with trusted keys, under an untrusted one",
       [&](CK_OBJECT_HANDLE&) {
         CK_OBJECT_HANDLE wrapping = 0, key = 0;
         if (CK_RV rv = makeAes("kek", 0x40, {}, wrapping); rv != CKR_OK) return rv;
         if (CK_RV rv = makeAes("k", 0x41, guardedOn, key); rv != CKR_OK) return rv;
         return wrapChecked(CKM_AES_KEY_WRAP, {}, wrapping, key);
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a key that wraps only with trusted keys, under a trusted one",
       [&](CK_OBJECT_HANDLE&) {
         CK_OBJECT_HANDLE wrapping = 0, key = 0;
         if (CK_RV rv = trustedAes(0x42, wrapping); rv != CKR_OK) return rv;
         if (CK_RV rv = makeAes("k", 0x43, guardedOn, key); rv != CKR_OK) return rv;
         return wrapChecked(CKM_AES_KEY_WRAP, {}, wrapping, key);
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a key that wraps only with trusted keys, under one whose trust was taken off",
       [&](CK_OBJECT_HANDLE&) {
         CK_OBJECT_HANDLE wrapping = 0, key = 0;
         if (CK_RV rv = trustedAes(0x44, wrapping); rv != CKR_OK) return rv;
         if (CK_RV rv = setFlag(wrapping, CKA_TRUSTED, false); rv != CKR_OK) return rv;
         if (CK_RV rv = makeAes("k", 0x45, guardedOn, key); rv != CKR_OK) return rv;
         return wrapChecked(CKM_AES_KEY_WRAP, {}, wrapping, key);
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a key without the restriction, under an untrusted one",
       [&](CK_OBJECT_HANDLE&) {
         CK_OBJECT_HANDLE wrapping = 0, key = 0;
         if (CK_RV rv = makeAes("kek", 0x46, {}, wrapping); rv != CKR_OK) return rv;
         if (CK_RV rv = makeAes("k", 0x47, {}, key); rv != CKR_OK) return rv;
         return wrapChecked(CKM_AES_KEY_WRAP, {}, wrapping, key);
       },
       CKR_OK, CKR_FUNCTION_NOT_SUPPORTED},
      {"a private key that wraps only with trusted keys, under an untrusted one",
       [&](CK_OBJECT_HANDLE&) {
         CK_OBJECT_HANDLE wrapping = 0;
         KeyPairHandles k;
         if (CK_RV rv = makeAes("kek", 0x48, {}, wrapping); rv != CKR_OK) return rv;
         if (CK_RV rv = pair({}, guardedOn, k); rv != CKR_OK) return rv;
         return wrapChecked(CKM_AES_KEY_WRAP_PAD, {}, wrapping, k.privateKey);
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a private key that wraps only with trusted keys, under a trusted one",
       [&](CK_OBJECT_HANDLE&) {
         CK_OBJECT_HANDLE wrapping = 0;
         KeyPairHandles k;
         if (CK_RV rv = trustedAes(0x49, wrapping); rv != CKR_OK) return rv;
         if (CK_RV rv = pair({}, guardedOn, k); rv != CKR_OK) return rv;
         return wrapChecked(CKM_AES_KEY_WRAP_PAD, {}, wrapping, k.privateKey);
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a key that wraps only with trusted keys, under an untrusted RSA key",
       [&](CK_OBJECT_HANDLE&) {
         CK_OBJECT_HANDLE key = 0;
         const KeyPairHandles rsa = rsaWrappingPair();
         if (rsa.rv != CKR_OK) return rsa.rv;
         if (CK_RV rv = makeAes("k", 0x4A, guardedOn, key); rv != CKR_OK) return rv;
         return wrapChecked(CKM_RSA_PKCS, {}, rsa.publicKey, key);
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a key that wraps only with trusted keys, under a trusted RSA key",
       [&](CK_OBJECT_HANDLE&) {
         CK_OBJECT_HANDLE key = 0;
         const KeyPairHandles rsa = rsaWrappingPair();
         if (rsa.rv != CKR_OK) return rsa.rv;
         if (CK_RV rv = asOfficer([&] { return setFlag(rsa.publicKey, CKA_TRUSTED, true); });
             rv != CKR_OK) {
           return rv;
         }
         if (CK_RV rv = makeAes("k", 0x4B, guardedOn, key); rv != CKR_OK) return rv;
         return wrapChecked(CKM_RSA_PKCS, {}, rsa.publicKey, key);
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID},
  };
  for (const char* profile : {"modern", "classic"}) {
    modern_ = std::string(profile) == "modern";
    restartModule(std::string("Profile=") + profile + "\n");
    loginUser();
    for (const TrustCase& c : cases) {
      SCOPED_TRACE(std::string(profile) + ": " + c.name);
      CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
      EXPECT_RV(modern_ ? c.modern : c.classic, c.call(made));
      if (modern_ && c.after) {
        EXPECT_EQ(boolValue(made, c.after->type), c.after->value)
            << "attribute " << hexNumber(c.after->type);
      }
    }
  }
}

// A child of TrustSurvivesARestartAndIsSeenByAnotherProcess: logs in and
// checks what the parent's token keys answer and how they wrap. The exit
// status is the step that went wrong, 0 when none did.
int trustReaderChild(const std::vector<std::string>& args) {
  CK_FUNCTION_LIST* f = p11();
  if (f == nullptr || f->C_Initialize(nullptr) != CKR_OK) return 10;
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  if (f->C_GetSlotList(CK_FALSE, slots, &count) != CKR_OK || count == 0) return 11;
  CK_SESSION_HANDLE s = 0;
  if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) !=
      CKR_OK) {
    return 12;
  }
  std::string pin = args.at(0);
  if (f->C_Login(s, CKU_USER, utf8(pin), pin.size()) != CKR_OK) return 13;
  auto one = [&](CK_OBJECT_CLASS objectClass, const std::string& label) {
    Attrs a = Attrs().ulong(CKA_CLASS, objectClass).text(CKA_LABEL, label);
    CK_OBJECT_HANDLE h[2];
    CK_ULONG n = 0;
    if (f->C_FindObjectsInit(s, a.data(), a.count()) != CKR_OK ||
        f->C_FindObjects(s, h, 2, &n) != CKR_OK || f->C_FindObjectsFinal(s) != CKR_OK || n != 1) {
      return CK_OBJECT_HANDLE{CK_INVALID_HANDLE};
    }
    return h[0];
  };
  auto flag = [&](CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_BBOOL value = 2;
    CK_ATTRIBUTE a{type, &value, sizeof value};
    return f->C_GetAttributeValue(s, h, &a, 1) == CKR_OK ? int{value} : -1;
  };
  auto wrap = [&](CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{CKM_AES_KEY_WRAP_PAD, nullptr, 0};
    CK_ULONG length = 0;
    return f->C_WrapKey(s, &m, wrapping, key, nullptr, &length);
  };
  const CK_OBJECT_HANDLE kek = one(CKO_SECRET_KEY, "trusted kek");
  const CK_OBJECT_HANDLE plain = one(CKO_SECRET_KEY, "plain kek");
  const CK_OBJECT_HANDLE guarded = one(CKO_SECRET_KEY, "guarded");
  const CK_OBJECT_HANDLE trustedPublic = one(CKO_PUBLIC_KEY, "trusted rsa");
  const CK_OBJECT_HANDLE guardedPrivate = one(CKO_PRIVATE_KEY, "guarded ec");
  if (kek == 0 || plain == 0 || guarded == 0 || trustedPublic == 0 || guardedPrivate == 0) {
    return 14;
  }
  if (flag(kek, CKA_TRUSTED) != 1 || flag(plain, CKA_TRUSTED) != 0) return 15;
  if (flag(trustedPublic, CKA_TRUSTED) != 1) return 16;
  if (flag(guarded, CKA_WRAP_WITH_TRUSTED) != 1) return 17;
  if (flag(guardedPrivate, CKA_WRAP_WITH_TRUSTED) != 1) return 18;
  if (wrap(kek, guarded) != CKR_OK || wrap(kek, guardedPrivate) != CKR_OK) return 19;
  if (wrap(plain, guarded) != CKR_KEY_NOT_WRAPPABLE) return 20;
  if (wrap(plain, guardedPrivate) != CKR_KEY_NOT_WRAPPABLE) return 21;
  return f->C_Finalize(nullptr) == CKR_OK ? 0 : 22;
}
const ChildRegistration kTrustReaderChild("trust-reader", &trustReaderChild);

// Token keys keep CKA_TRUSTED and CKA_WRAP_WITH_TRUSTED in the token file:
// after a restart they answer and wrap as before, and another process sees
// the same. Before a login the trusted public key of the file's public
// section is shown trusted, but wraps nothing that needs trust until the
// PIN has opened the file.
TEST_F(TrustedWrappingTest, TrustSurvivesARestartAndIsSeenByAnotherProcess) {
  const Attrs token = Attrs().boolean(CKA_TOKEN, true);
  const Attrs guardedOn = Attrs().boolean(CKA_WRAP_WITH_TRUSTED, true);
  logout();
  loginSO();
  mustCreate(aesKey("trusted kek", 0x51)
                 .without(CKA_SENSITIVE)
                 .boolean(CKA_SENSITIVE, true)
                 .add(token)
                 .boolean(CKA_TRUSTED, true)
                 .boolean(CKA_DECRYPT, false));
  const KeyPairHandles rsa = generate(CKM_RSA_PKCS_KEY_PAIR_GEN,
                                      Attrs(token)
                                          .ulong(CKA_MODULUS_BITS, 1024)
                                          .boolean(CKA_WRAP, true)
                                          .boolean(CKA_TRUSTED, true)
                                          .text(CKA_LABEL, "trusted rsa"),
                                      Attrs(token).text(CKA_LABEL, "trusted rsa"));
  ASSERT_RV(CKR_OK, rsa.rv);
  logout();
  loginUser();
  mustCreate(aesKey("plain kek", 0x52).add(token));
  mustCreate(aesKey("guarded", 0x53).add(token).add(guardedOn));
  const KeyPairHandles ec = generate(
      CKM_EC_KEY_PAIR_GEN,
      Attrs(token).bytes(CKA_EC_PARAMS, p256Params()).text(CKA_LABEL, "guarded ec"),
      Attrs(token).add(guardedOn).boolean(CKA_EXTRACTABLE, true).text(CKA_LABEL, "guarded ec"));
  ASSERT_RV(CKR_OK, ec.rv);

  restartModule();
  // Before the login: the public key as the public section shows it, and a
  // session key that needs trust to be wrapped.
  const auto shown =
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY).text(CKA_LABEL, "trusted rsa"));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(boolValue(shown[0], CKA_TRUSTED)) << "the section shows the stored trust";
  const CK_OBJECT_HANDLE early = mustCreate(aesKey("early", 0x54).add(guardedOn));
  EXPECT_RV(CKR_KEY_NOT_WRAPPABLE, wrapChecked(CKM_RSA_PKCS, {}, shown[0], early))
      << "no trust counts before a login";
  loginUser();
  EXPECT_RV(CKR_OK, wrapChecked(CKM_RSA_PKCS, {}, shown[0], early));

  auto one = [&](CK_OBJECT_CLASS objectClass, const std::string& label) {
    const auto found = handlesOf(Attrs().ulong(CKA_CLASS, objectClass).text(CKA_LABEL, label));
    EXPECT_EQ(found.size(), 1u) << label;
    return found.empty() ? CK_INVALID_HANDLE : found[0];
  };
  const CK_OBJECT_HANDLE kek = one(CKO_SECRET_KEY, "trusted kek");
  const CK_OBJECT_HANDLE plain = one(CKO_SECRET_KEY, "plain kek");
  const CK_OBJECT_HANDLE guarded = one(CKO_SECRET_KEY, "guarded");
  const CK_OBJECT_HANDLE guardedPrivate = one(CKO_PRIVATE_KEY, "guarded ec");
  EXPECT_TRUE(boolValue(kek, CKA_TRUSTED));
  EXPECT_FALSE(boolValue(plain, CKA_TRUSTED));
  EXPECT_FALSE(boolValue(kek, CKA_WRAP_WITH_TRUSTED));
  EXPECT_TRUE(boolValue(guarded, CKA_WRAP_WITH_TRUSTED));
  EXPECT_TRUE(boolValue(guardedPrivate, CKA_WRAP_WITH_TRUSTED));
  EXPECT_RV(CKR_OK, wrapChecked(CKM_AES_KEY_WRAP, {}, kek, guarded));
  EXPECT_RV(CKR_KEY_NOT_WRAPPABLE, wrapChecked(CKM_AES_KEY_WRAP, {}, plain, guarded));
  EXPECT_RV(CKR_OK, wrapChecked(CKM_AES_KEY_WRAP_PAD, {}, kek, guardedPrivate));
  EXPECT_RV(CKR_KEY_NOT_WRAPPABLE, wrapChecked(CKM_AES_KEY_WRAP_PAD, {}, plain, guardedPrivate));
  // Still only ever turned on after the reload.
  EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, setFlag(guarded, CKA_WRAP_WITH_TRUSTED, false));

  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  ChildProcess reader("trust-reader", {kPin});
  ASSERT_TRUE(reader.started()) << reader.error();
  const ChildProcess::Exit exit = reader.wait();
  EXPECT_FALSE(exit.killed);
  EXPECT_EQ(exit.status, 0) << "the other process failed at step " << exit.status;
  initialize();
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
