// C_DeriveKey on a modern slot: ECDH (plain and cofactor) of a token EC
// key and an OpenSSL key gives the secret OpenSSL computes from the other
// side, on P-256, P-384 and P-521, without a KDF and with each X9.63 KDF
// (computed here from the digests), with the point bare and DER-wrapped; a
// derived AES key encrypts what OpenSSL decrypts; refused derivations
// create nothing; the derived key's protection flags follow its base key.
// AES ECB and CBC encryption of data under an AES key give what OpenSSL's
// encryption of the data gives, cut to CKA_VALUE_LEN; refused ones create
// nothing. A classic slot offers no derivation.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "crypto_support.h"

namespace qrntest {
namespace {

// One row ties together the two spellings of a curve: the module generates its key from params,
// OpenSSL builds its keys from name. Both must mean the same curve, or publicKeyOf cannot load the
// module's point and no common secret exists.
struct Curve {
  const char* name;  // as OpenSSL names it
  Bytes params;      // CKA_EC_PARAMS
  // Z is the shared X coordinate at full field width, leading zeros included. For P-521 that is
  // 521 bits rounded up to 66 bytes, since 65 bytes hold only 520.
  size_t zLength;    // the field's bytes
};

const Curve kCurves[] = {
    {"P-256", p256Params(), 32},
    {"P-384", p384Params(), 48},
    {"P-521", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 66},
};

// The null digest doubles as a switch in the curve test: such a row sends no shared info, asks for
// exactly Z's length and expects Z itself instead of x963's output.
struct Kdf {
  CK_EC_KDF_TYPE kdf;
  const char* digest;  // as OpenSSL names it; null for CKD_NULL
};

const Kdf kKdfs[] = {
    {CKD_NULL, nullptr},        {CKD_SHA1_KDF, "SHA1"},     {CKD_SHA224_KDF, "SHA224"},
    {CKD_SHA256_KDF, "SHA256"}, {CKD_SHA384_KDF, "SHA384"}, {CKD_SHA512_KDF, "SHA512"},
};

// The other party's point, uncompressed.
Bytes pointOf(EVP_PKEY* key) {
  // An uncompressed point is one form byte and two coordinates, so P-521 needs 1 + 2 * 66 = 133
  // bytes and 200 leaves room. A larger curve must still fit here, because OpenSSL fails the call
  // rather than cutting the point.
  Bytes point(200);
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &length) != 1) {
    ADD_FAILURE() << "no point";
    return {};
  }
  // Cuts the buffer to what OpenSSL wrote, 65 bytes on P-256. Trailing zeros would otherwise
  // become part of the point sent to the module.
  point.resize(length);
  return point;
}

// An OpenSSL public key of a bare point on the named curve.
Pkey publicKeyOf(const char* curve, Bytes point) {
  // The array only points at curve and point, so both must live until the key is made. Taking
  // point by value gives a writable buffer that does. The length 0 for the group name makes
  // OpenSSL measure the string itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  const QRNOsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // The steps run in order and stop at the first failure. In that case key is still null, so the
  // caller gets an empty Pkey that it can test besides the recorded failure.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) !=
          1) {
    ADD_FAILURE() << "point not taken by OpenSSL";
  }
  return Pkey(key);
}

// OpenSSL's ECDH: Z of its own key and the peer's.
Bytes opensslEcdh(EVP_PKEY* own, EVP_PKEY* peer) {
  // Asks twice, as OpenSSL's derive interface expects: the call with a null buffer only reports
  // the room needed, the second one fills the buffer and sets the length written.
  const QRNOsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(own, nullptr));
  size_t length = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) {
    ADD_FAILURE() << "OpenSSL ECDH failed";
    return {};
  }
  Bytes z(length);
  EVP_PKEY_derive(ctx.get(), z.data(), &length);
  z.resize(length);
  return z;
}

// X9.63: Hash(Z || counter || shared) for counters 1, 2, ..., cut to length.
Bytes x963(const char* digest, const Bytes& z, const Bytes& shared, size_t length) {
  // Whole digests are appended until there is enough, then the surplus is cut. For 80 bytes SHA256
  // runs three times (32, 64, 96) and SHA1 exactly four times (20 to 80). A length of 0 hashes
  // nothing.
  Bytes out;
  for (uint32_t counter = 1; out.size() < length; ++counter) {
    // The counter enters the hash as four bytes, most significant first, whatever the host's byte
    // order: counter 1 is 00 00 00 01. It stands between Z and the shared info, and moving it
    // changes every output byte.
    const Bytes block =
        concat(concat(z, {static_cast<CK_BYTE>(counter >> 24), static_cast<CK_BYTE>(counter >> 16),
                          static_cast<CK_BYTE>(counter >> 8), static_cast<CK_BYTE>(counter)}),
               shared);
    out = concat(out, digestOf(digest, block));
  }
  return prefix(out, length);
}

// The parameter record; shared and point must outlive its use.
Bytes ecdhParams(CK_EC_KDF_TYPE kdf, Bytes& shared, Bytes& point) {
  CK_ECDH1_DERIVE_PARAMS p{};
  p.kdf = kdf;
  p.ulSharedDataLen = shared.size();
  // An empty vector may still return a non-null data(), so the null is set by hand to go with the
  // length 0. The same holds for the point below.
  p.pSharedData = shared.empty() ? nullptr : shared.data();
  p.ulPublicDataLen = point.size();
  p.pPublicData = point.empty() ? nullptr : point.data();
  // Copies the record's bytes only, so the pointers inside still lead to the caller's vectors.
  // Non-const references as parameters also keep a temporary from being passed, whose buffer would
  // be gone before C_DeriveKey reads it.
  Bytes out(sizeof p);
  std::memcpy(out.data(), &p, sizeof p);
  return out;
}

// A template for a derived key whose value may be read.
Attrs readable(CK_KEY_TYPE type, CK_ULONG length) {
  // The tests compare CKA_VALUE with OpenSSL's bytes. A token refuses to reveal it if the key is
  // sensitive or not extractable, so both flags are set explicitly instead of relying on defaults.
  return Attrs()
      .ulong(CKA_CLASS, CKO_SECRET_KEY)
      .ulong(CKA_KEY_TYPE, type)
      .ulong(CKA_VALUE_LEN, length)
      .boolean(CKA_SENSITIVE, false)
      .boolean(CKA_EXTRACTABLE, true);
}

// Fixture of a logged-in token with the modern profile. Tests generate a base key in the module,
// keep the other party's key in OpenSSL, and go through derive() so that good and refused calls
// take the same path.
class DeriveKeysTest : public CryptoTest {
 protected:
  void SetUp() override {
    // Calls ObjectTest's SetUp directly, because this fixture starts the token itself with its own
    // profile line. The login comes last, as it needs the started token.
    ObjectTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so each step has to be checked here
    // before the next one builds on it.
    if (HasFatalFailure()) return;
    startToken("Profile=modern\n");
    if (HasFatalFailure()) return;
    loginUser();
  }

  // A token EC pair whose private key may derive (unless derive is false).
  KeyPairHandles tokenEcPair(const Bytes& curve, bool derive = true) {
    // CKA_DERIVE is written even when it is false, so the refusal test depends on the stated
    // attribute and not on a default of the module.
    KeyPairHandles k =
        generate(CKM_EC_KEY_PAIR_GEN, Attrs().bytes(CKA_EC_PARAMS, curve).boolean(CKA_TOKEN, true),
                 Attrs().boolean(CKA_TOKEN, true).boolean(CKA_DERIVE, derive));
    EXPECT_RV(CKR_OK, k.rv);
    return k;
  }

  // The parameter and the template are taken by value because the C interface wants non-const
  // pointers; the copies live until the call returns. Session 0 stands for the fixture's
  // read-write session rw.
  CK_RV derive(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE base, Bytes parameter, Attrs attrs,
               CK_OBJECT_HANDLE* key, CK_SESSION_HANDLE session = 0) {
    // An empty parameter becomes a null pointer with length 0, which is how the "no parameter"
    // cases are expressed.
    CK_MECHANISM m{mechanism, parameter.empty() ? nullptr : parameter.data(),
                   static_cast<CK_ULONG>(parameter.size())};
    return f->C_DeriveKey(session != 0 ? session : rw, &m, base, attrs.data(), attrs.count(), key);
  }

  // The module's public point, bare (CKA_EC_POINT is the DER OCTET STRING
  // holding it).
  Bytes modulePoint(CK_OBJECT_HANDLE publicKey) {
    const Bytes wrapped = value(publicKey, CKA_EC_POINT);
    EXPECT_GE(wrapped.size(), 3u);
    // EXPECT_GE records a failure but carries on, so this return is what keeps the indexing below
    // inside the vector.
    if (wrapped.size() < 3) return {};
    EXPECT_EQ(wrapped[0], 0x04);
    // P-521's point needs a long-form length.
    const long header = wrapped[1] == 0x81 ? 3 : 2;
    // Drops tag and length. A P-256 point has 65 bytes and the header 04 41. P-521 has 133, more
    // than the 127 a single length byte can express, so its header is 04 81 85.
    return Bytes(wrapped.begin() + header, wrapped.end());
  }
};

// Runs 3 curves with 6 KDFs, 2 mechanisms and 2 point forms, 72 derivations in all. Each side uses
// its own private key and the other's public one, so equal results show that the module's exported
// point and its ECDH both agree with OpenSSL.
TEST_F(DeriveKeysTest, SecretsAreOpenSSLsOnEveryCurveWithEveryKdfAndPointForm) {
  Bytes shared = bytesOf("shared info of both parties");
  for (const Curve& curve : kCurves) {
    SCOPED_TRACE(curve.name);
    const KeyPairHandles pair = tokenEcPair(curve.params);
    const Pkey theirs = opensslEcKey(curve.name);
    ASSERT_TRUE(theirs);
    const Pkey ours = publicKeyOf(curve.name, modulePoint(pair.publicKey));
    ASSERT_TRUE(ours);
    // One Z per curve serves both mechanisms: these curves have cofactor 1, so multiplying by it
    // changes nothing and the cofactor variant must give the same secret.
    const Bytes z = opensslEcdh(theirs.get(), ours.get());
    ASSERT_EQ(z.size(), curve.zLength);
    const Bytes bare = pointOf(theirs.get());
    const Bytes forms[] = {bare, derElement(0x04, bare)};
    for (const Kdf& kdf : kKdfs) {
      for (CK_MECHANISM_TYPE mechanism : {CKM_ECDH1_DERIVE, CKM_ECDH1_COFACTOR_DERIVE}) {
        for (const Bytes& form : forms) {
          SCOPED_TRACE(testing::Message() << "kdf " << kdf.kdf << " mechanism " << mechanism
                                          << (form.size() == bare.size() ? " bare" : " wrapped"));
          // The record will hold pointers into point and info, so both are named locals of the
          // loop body and outlive the derive call.
          Bytes point = form;
          // Shared info without a KDF is refused by the module, as RefusedDerivationsCreateNothing
          // expects, so CKD_NULL gets none.
          Bytes info = kdf.digest != nullptr ? shared : Bytes{};
          // Past one digest's output, so that the counter counts.
          const size_t length = kdf.digest != nullptr ? 80 : z.size();
          CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
          ASSERT_RV(CKR_OK, derive(mechanism, pair.privateKey, ecdhParams(kdf.kdf, info, point),
                                   readable(CKK_GENERIC_SECRET, length), &key));
          const Bytes expected = kdf.digest != nullptr ? x963(kdf.digest, z, info, length) : z;
          // Compared as hex text so that a mismatch prints both values readably.
          EXPECT_EQ(hexOf(value(key, CKA_VALUE)), hexOf(expected));
        }
      }
    }
  }
}

TEST_F(DeriveKeysTest, DerivedAesKeyEncryptsWhatOpenSSLDecrypts) {
  const KeyPairHandles pair = tokenEcPair(p256Params());
  const Pkey theirs = opensslEcKey("P-256");
  ASSERT_TRUE(theirs);
  const Pkey ours = publicKeyOf("P-256", modulePoint(pair.publicKey));
  const Bytes z = opensslEcdh(theirs.get(), ours.get());
  Bytes shared = bytesOf("aes key");
  // The key column is computed from OpenSSL's Z alone. The module's key is never read, as its
  // template does not ask for a readable one; decrypting its output proves that the two are equal.
  const struct {
    CK_EC_KDF_TYPE kdf;
    CK_ULONG length;
    Bytes key;  // what OpenSSL's side makes of z
    const char* cipher;
  } cases[] = {
      // Without a KDF the key is Z's leftmost bytes.
      {CKD_NULL, 16, prefix(z, 16), "AES-128-CBC"},
      {CKD_SHA256_KDF, 32, x963("SHA256", z, shared, 32), "AES-256-CBC"},
  };
  const Bytes iv = hexBytes("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = bytesOf("a message for the other party, longer than a block");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    Bytes point = pointOf(theirs.get());
    Bytes info = c.kdf == CKD_NULL ? Bytes{} : shared;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    ASSERT_RV(CKR_OK, derive(CKM_ECDH1_DERIVE, pair.privateKey, ecdhParams(c.kdf, info, point),
                             Attrs()
                                 .ulong(CKA_CLASS, CKO_SECRET_KEY)
                                 .ulong(CKA_KEY_TYPE, CKK_AES)
                                 .ulong(CKA_VALUE_LEN, c.length),
                             &key));
    // The plain text has 50 bytes, so the padding brings the sealed message to 64, four blocks.
    const OpResult sealed = run(Op::Encrypt, CKM_AES_CBC_PAD, iv, key, plain);
    ASSERT_RV(CKR_OK, sealed.rv);
    const QRNOsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    // OpenSSL may write up to one block more than its input during an update, hence the extra 16
    // bytes.
    Bytes opened(sealed.out.size() + 16);
    int n1 = 0;
    int n2 = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_get_cipherbyname(c.cipher), nullptr, c.key.data(),
                                 iv.data()),
              1);
    ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), opened.data(), &n1, sealed.out.data(),
                                static_cast<int>(sealed.out.size())),
              1);
    // The update holds back the last block, giving n1 = 48. This call strips its padding and adds
    // the remaining n2 = 2 bytes. It fails on bad padding, which is where a wrong key would
    // usually show first.
    ASSERT_EQ(EVP_DecryptFinal_ex(ctx.get(), opened.data() + n1, &n2), 1);
    opened.resize(static_cast<size_t>(n1 + n2));
    EXPECT_EQ(opened, plain);
  }
}

TEST_F(DeriveKeysTest, RefusedDerivationsCreateNothing) {
  const KeyPairHandles pair = tokenEcPair(p256Params());
  const KeyPairHandles noDerive = tokenEcPair(p256Params(), false);
  // The RSA key gets CKA_DERIVE so that its refusal can only come from the key type, not from a
  // missing permission.
  const KeyPairHandles rsa =
      generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Attrs().ulong(CKA_MODULUS_BITS, 1024),
               Attrs().boolean(CKA_DERIVE, true));
  ASSERT_RV(CKR_OK, rsa.rv);
  const Pkey theirs = opensslEcKey("P-256");
  const Pkey other = opensslEcKey("P-384");
  ASSERT_TRUE(theirs && other);
  Bytes point = pointOf(theirs.get());
  Bytes offCurve = point;
  // Changes Y's lowest bit and leaves the form byte, X and the length alone. For a given X only Y
  // and p - Y lie on the curve, so the module has to check the curve equation to notice.
  offCurve.back() ^= 0x01;
  CK_SESSION_HANDLE ro = 0;
  // Needs no login of its own: in PKCS#11 the login state is shared by all sessions of an
  // application with the token.
  ASSERT_RV(CKR_OK, f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &ro));
  // 32 bytes is exactly Z's length on P-256, the most CKD_NULL can give. The case asking for 33 is
  // therefore just one byte over the limit.
  const Attrs generic = readable(CKK_GENERIC_SECRET, 32);
  Bytes none;
  Bytes info = bytesOf("x");
  Bytes otherPoint = pointOf(other.get());
  // Skips the form byte 04, keeps the 32 bytes of X and puts 02 in front, 33 bytes in all. X with
  // either sign of Y is a real point, so the refusal concerns the form and not the mathematics.
  Bytes compressed = concat({0x02}, prefix(Bytes(point.begin() + 1, point.end()), 32));
  // The records point into these, which outlive the cases.
  auto params = [](CK_EC_KDF_TYPE kdf, Bytes& shared, Bytes& p) {
    return ecdhParams(kdf, shared, p);
  };
  // Each row departs in one respect from a derivation that would work, so the expected code can be
  // traced to that cause. A new row should keep to this; with two faults the result would depend
  // on the order of the module's checks.
  const struct {
    const char* name;
    CK_OBJECT_HANDLE base;
    Bytes parameter;
    Attrs attrs;
    CK_SESSION_HANDLE session;
    CK_RV expected;
  } cases[] = {
      {"a point off the curve", pair.privateKey, params(CKD_NULL, none, offCurve), generic, rw,
       CKR_MECHANISM_PARAM_INVALID},
      {"a point of another curve", pair.privateKey, params(CKD_NULL, none, otherPoint), generic, rw,
       CKR_MECHANISM_PARAM_INVALID},
      {"a compressed point", pair.privateKey, params(CKD_NULL, none, compressed), generic, rw,
       CKR_MECHANISM_PARAM_INVALID},
      {"no parameter", pair.privateKey, {}, generic, rw, CKR_MECHANISM_PARAM_INVALID},
      {"shared data without a KDF", pair.privateKey, params(CKD_NULL, info, point), generic, rw,
       CKR_MECHANISM_PARAM_INVALID},
      {"a KDF not offered", pair.privateKey, params(3, none, point), generic, rw,
       CKR_MECHANISM_PARAM_INVALID},
      {"a base key without CKA_DERIVE", noDerive.privateKey, params(CKD_NULL, none, point), generic,
       rw, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"an RSA base key", rsa.privateKey, params(CKD_NULL, none, point), generic, rw,
       CKR_KEY_TYPE_INCONSISTENT},
      {"a public base key", pair.publicKey, params(CKD_NULL, none, point), generic, rw,
       CKR_KEY_TYPE_INCONSISTENT},
      {"more than Z without a KDF", pair.privateKey, params(CKD_NULL, none, point),
       readable(CKK_GENERIC_SECRET, 33), rw, CKR_KEY_SIZE_RANGE},
      {"a generic key without CKA_VALUE_LEN", pair.privateKey, params(CKD_NULL, none, point),
       Attrs(generic).without(CKA_VALUE_LEN), rw, CKR_TEMPLATE_INCOMPLETE},
      {"an AES key of 20 bytes", pair.privateKey, params(CKD_SHA256_KDF, none, point),
       readable(CKK_AES, 20), rw, CKR_ATTRIBUTE_VALUE_INVALID},
      {"a token key in a read-only session", pair.privateKey, params(CKD_NULL, none, point),
       Attrs(generic).boolean(CKA_TOKEN, true), ro, CKR_SESSION_READ_ONLY},
  };
  // Counted after all base keys exist, so from here on the number must not move.
  const size_t before = handlesOf(Attrs()).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    EXPECT_RV(c.expected, derive(CKM_ECDH1_DERIVE, c.base, c.parameter, c.attrs, &key, c.session));
    EXPECT_EQ(key, CK_INVALID_HANDLE);
    // Catches an object that was created although the call returned an error, which the untouched
    // handle alone would not reveal.
    EXPECT_EQ(handlesOf(Attrs()).size(), before);
  }
  EXPECT_RV(CKR_OK, f->C_CloseSession(ro));
}

TEST_F(DeriveKeysTest, DerivedKeysInheritTheBaseKeysProtection) {
  const Pkey theirs = opensslEcKey("P-256");
  ASSERT_TRUE(theirs);
  // Every private key of this module is always sensitive and never
  // extractable (imported ones too): the derived key's flags come down to
  // its own template's.
  const KeyPairHandles generated = tokenEcPair(p256Params());
  // Preconditions of the expectations below: a derived key can be always sensitive or never
  // extractable only if its base key is. With both true here, the template alone decides.
  ASSERT_TRUE(boolValue(generated.privateKey, CKA_ALWAYS_SENSITIVE));
  ASSERT_TRUE(boolValue(generated.privateKey, CKA_NEVER_EXTRACTABLE));
  const struct {
    const char* name;
    bool sensitive;
    bool extractable;
  } cases[] = {
      {"a protected key", true, false},
      {"a readable key", false, true},
      {"a sensitive extractable key", true, true},
      {"an unextractable key that is not sensitive", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes point = pointOf(theirs.get());
    Bytes none;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // Leaves out CKA_CLASS and CKA_KEY_TYPE on purpose; the check after it expects a generic
    // secret by default.
    ASSERT_RV(CKR_OK, derive(CKM_ECDH1_DERIVE, generated.privateKey,
                             ecdhParams(CKD_SHA256_KDF, none, point),
                             Attrs()
                                 .ulong(CKA_VALUE_LEN, 32)
                                 .boolean(CKA_TOKEN, true)
                                 .boolean(CKA_SENSITIVE, c.sensitive)
                                 .boolean(CKA_EXTRACTABLE, c.extractable),
                             &key));
    EXPECT_EQ(ulongValue(key, CKA_KEY_TYPE), static_cast<CK_ULONG>(CKK_GENERIC_SECRET));
    EXPECT_TRUE(boolValue(key, CKA_TOKEN));
    // CKA_LOCAL is true only for keys generated on the token, and a derived key is not one of
    // them.
    EXPECT_FALSE(boolValue(key, CKA_LOCAL));
    // The sensitive extractable key, for example, must come out as always sensitive but not as
    // never extractable. The two flags are judged independently.
    EXPECT_EQ(boolValue(key, CKA_ALWAYS_SENSITIVE), c.sensitive);
    EXPECT_EQ(boolValue(key, CKA_NEVER_EXTRACTABLE), !c.extractable);
  }
}

TEST_F(DeriveKeysTest, MechanismsAnnounceDerivationOfEcKeys) {
  for (CK_MECHANISM_TYPE mechanism : {CKM_ECDH1_DERIVE, CKM_ECDH1_COFACTOR_DERIVE}) {
    CK_MECHANISM_INFO info{};
    ASSERT_RV(CKR_OK, f->C_GetMechanismInfo(slot, mechanism, &info));
    // Compares the whole flag word, so an additional capability fails the test as well as a
    // missing one. Only uncompressed points are announced, matching the refusal of a compressed
    // one above.
    EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_DERIVE | CKF_EC_F_P | CKF_EC_NAMEDCURVE |
                                                CKF_EC_UNCOMPRESS));
    // In bits, not in bytes.
    EXPECT_EQ(info.ulMaxKeySize, 521u);
  }
}

// OpenSSL's encryption of whole blocks without padding (ECB without an IV).
Bytes opensslAes(const char* cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
  const QRNOsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  Bytes out(data.size() + 16);
  int n1 = 0;
  int n2 = 0;
  // Padding is switched off after the init call, which sets up the cipher. With padding on, 48
  // bytes of data would become 64 and no longer match the module's result. Data that is not whole
  // blocks makes the final call fail.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_get_cipherbyname(cipher), nullptr, key.data(),
                         iv.empty() ? nullptr : iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n1, data.data(), static_cast<int>(data.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    ADD_FAILURE() << "OpenSSL encryption failed";
    return {};
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// The parameter records; data must outlive their use.
Bytes ecbDataParams(Bytes& data) {
  CK_KEY_DERIVATION_STRING_DATA p{data.empty() ? nullptr : data.data(),
                                  static_cast<CK_ULONG>(data.size())};
  Bytes out(sizeof p);
  std::memcpy(out.data(), &p, sizeof p);
  return out;
}
// The IV is copied into the record itself, so only data has to outlive it. The copy always takes
// 16 bytes, hence iv must have at least that many.
Bytes cbcDataParams(const Bytes& iv, Bytes& data) {
  CK_AES_CBC_ENCRYPT_DATA_PARAMS p{};
  std::memcpy(p.iv, iv.data(), sizeof p.iv);
  p.pData = data.empty() ? nullptr : data.data();
  p.length = data.size();
  Bytes out(sizeof p);
  std::memcpy(out.data(), &p, sizeof p);
  return out;
}

TEST_F(DeriveKeysTest, AesEncryptDataKeysAreOpenSSLsEncryption) {
  const Bytes iv = hexBytes("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  // 48 bytes, three AES blocks, so that CBC chaining matters and the lengths below can stop within
  // and between blocks.
  Bytes data = hexBytes(
      "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210"
      "a1a2a3a4a5a6a7a8a9aaabacadaeafb0");
  for (const size_t keyLength : {16u, 32u}) {
    const Bytes keyValue = prefix(hexBytes("000102030405060708090a0b0c0d0e0f"
                                           "101112131415161718191a1b1c1d1e1f"),
                                  keyLength);
    const CK_OBJECT_HANDLE base =
        mustCreate(secretKeyTemplate("base", keyValue, CKK_AES).boolean(CKA_DERIVE, true));
    ASSERT_TRUE(boolValue(base, CKA_DERIVE));
    const std::string bits = std::to_string(8 * keyLength);
    const Bytes ecb = opensslAes(("AES-" + bits + "-ECB").c_str(), keyValue, {}, data);
    const Bytes cbc = opensslAes(("AES-" + bits + "-CBC").c_str(), keyValue, iv, data);
    ASSERT_EQ(ecb.size(), data.size());
    // expected is a reference to ecb or cbc, which are declared before the table and outlive it.
    const struct {
      CK_MECHANISM_TYPE mechanism;
      Bytes parameter;
      const Bytes& expected;
    } cases[] = {{CKM_AES_ECB_ENCRYPT_DATA, ecbDataParams(data), ecb},
                 {CKM_AES_CBC_ENCRYPT_DATA, cbcDataParams(iv, data), cbc}};
    for (const auto& c : cases) {
      // One block, a cut in the middle of the second block, and the whole encryption.
      for (const CK_ULONG length : {16ul, 24ul, 48ul}) {
        SCOPED_TRACE(testing::Message() << "key " << keyLength << " mechanism " << c.mechanism
                                        << " length " << length);
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        ASSERT_RV(CKR_OK, derive(c.mechanism, base, c.parameter,
                                 readable(CKK_GENERIC_SECRET, length), &key));
        EXPECT_EQ(hexOf(value(key, CKA_VALUE)), hexOf(prefix(c.expected, length)));
      }
      // Without CKA_VALUE_LEN: the whole encryption.
      CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
      // The 0 given to readable() never reaches the module, since the attribute is removed again
      // right away.
      ASSERT_RV(CKR_OK,
                derive(c.mechanism, base, c.parameter,
                       Attrs(readable(CKK_GENERIC_SECRET, 0)).without(CKA_VALUE_LEN), &key));
      EXPECT_EQ(hexOf(value(key, CKA_VALUE)), hexOf(c.expected));
    }
  }
}

TEST_F(DeriveKeysTest, RefusedAesEncryptDataDerivationsCreateNothing) {
  const Bytes keyValue = hexBytes("000102030405060708090a0b0c0d0e0f");
  const CK_OBJECT_HANDLE base =
      mustCreate(secretKeyTemplate("base", keyValue, CKK_AES).boolean(CKA_DERIVE, true));
  const CK_OBJECT_HANDLE noDerive = mustCreate(secretKeyTemplate("no derive", keyValue, CKK_AES));
  // Same bytes as the AES base key and allowed to derive, so that only CKA_KEY_TYPE can be the
  // reason for the refusal.
  const CK_OBJECT_HANDLE generic = mustCreate(
      secretKeyTemplate("generic", keyValue, CKK_GENERIC_SECRET).boolean(CKA_DERIVE, true));
  const KeyPairHandles pair = tokenEcPair(p256Params());
  Bytes block = hexBytes("00112233445566778899aabbccddeeff");
  Bytes partial = prefix(block, 15);
  Bytes none;
  const Bytes iv(16, 0);
  const Bytes good = ecbDataParams(block);
  // The partial data case asks for 15 bytes and not 16, so the length does not exceed the data.
  // Asking for 17 out of 16 expects CKR_MECHANISM_PARAM_INVALID here, while too long a request to
  // ECDH without a KDF expects CKR_KEY_SIZE_RANGE.
  const struct {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_OBJECT_HANDLE base;
    Bytes parameter;
    CK_ULONG length;
    CK_RV expected;
  } cases[] = {
      {"data not whole blocks", CKM_AES_ECB_ENCRYPT_DATA, base, ecbDataParams(partial), 15,
       CKR_MECHANISM_PARAM_INVALID},
      {"no data", CKM_AES_CBC_ENCRYPT_DATA, base, cbcDataParams(iv, none), 16,
       CKR_MECHANISM_PARAM_INVALID},
      {"a record of the other mechanism", CKM_AES_CBC_ENCRYPT_DATA, base, good, 16,
       CKR_MECHANISM_PARAM_INVALID},
      {"no parameter", CKM_AES_ECB_ENCRYPT_DATA, base, {}, 16, CKR_MECHANISM_PARAM_INVALID},
      {"more than the encryption", CKM_AES_ECB_ENCRYPT_DATA, base, good, 17,
       CKR_MECHANISM_PARAM_INVALID},
      {"a base key without CKA_DERIVE", CKM_AES_ECB_ENCRYPT_DATA, noDerive, good, 16,
       CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"a generic secret base key", CKM_AES_ECB_ENCRYPT_DATA, generic, good, 16,
       CKR_KEY_TYPE_INCONSISTENT},
      {"an EC private base key", CKM_AES_ECB_ENCRYPT_DATA, pair.privateKey, good, 16,
       CKR_KEY_TYPE_INCONSISTENT},
  };
  const size_t before = handlesOf(Attrs()).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    EXPECT_RV(c.expected, derive(c.mechanism, c.base, c.parameter,
                                 readable(CKK_GENERIC_SECRET, c.length), &key));
    EXPECT_EQ(key, CK_INVALID_HANDLE);
    EXPECT_EQ(handlesOf(Attrs()).size(), before);
  }
}

// Adds no setup of its own, so it runs on the token CryptoTest provides, without the modern
// profile line of DeriveKeysTest.
class ClassicDeriveKeysTest : public CryptoTest {};

TEST_F(ClassicDeriveKeysTest, OffersNoDerivation) {
  const KeyPairHandles pair = ecPair(p256Params());
  // Carries no parameter. On the modern slot that alone gives CKR_MECHANISM_PARAM_INVALID, so the
  // different code expected here shows that the function as a whole is refused.
  CK_MECHANISM m{CKM_ECDH1_DERIVE, nullptr, 0};
  Attrs attrs = readable(CKK_GENERIC_SECRET, 32);
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED,
            f->C_DeriveKey(rw, &m, pair.privateKey, attrs.data(), attrs.count(), &key));
  CK_MECHANISM_INFO info{};
  // The mechanism query must agree with the refused call, so that an application asking first is
  // not told of a derivation it cannot use.
  EXPECT_RV(CKR_MECHANISM_INVALID, f->C_GetMechanismInfo(slot, CKM_ECDH1_DERIVE, &info));
}

}  // namespace
}  // namespace qrntest
