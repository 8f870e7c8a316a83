// Key objects: attributes read, derived, matched and changed; construction
// from templates, records and stored values; private-key protection; the
// OpenSSL keys they give; key identifiers; and what reaches the trace.
// Keys are made with OpenSSL here, and every derived value is held against
// what OpenSSL says about the same key.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/qrnerrors.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "common/pkcs11driverexception.h"
#include "common/pkcs11driverprofile.h"
#include "keys/qrnkeyconversion.h"
#include "keys/qrnkeyprotector.h"
#include "keys/qrnkeyrecords.h"
#include "kry/qrnkryutility.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "qrntestplatform.h"

using namespace PKCS11Driver;

namespace {

// ---- keys made with OpenSSL --------------------------------------------------

template <class T, auto Free>
using Owned = QRNOsslPtr<T, Free>;

void freeBytes(unsigned char* p) { OPENSSL_free(p); }
void freeBn(BIGNUM* p) { BN_clear_free(p); }

using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Bytes = Owned<unsigned char, freeBytes>;
using P8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using Sig = Owned<X509_SIG, X509_SIG_free>;
using Cipher = Owned<EVP_CIPHER, EVP_CIPHER_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

enum class Kind { kRSA, kDSA, kP256, kP384 };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kRSA:
      return "RSA-2048";
    case Kind::kDSA:
      return "DSA-2048";
    case Kind::kP256:
      return "EC P-256";
    case Kind::kP384:
      return "EC P-384";
  }
  return "?";
}

// Fixed DSA domain parameters (2048/256): generating them takes seconds.
const char kDsaParameters[] = R"(-----BEGIN DSA PARAMETERS-----
MIICLAKCAQEAxjYFbjofOD3zVFcSyhU7FOvVHCfylFrYWybinbWraQxypIVg97oe
x0ubc0Nif5AL7BGdH6Y0C6yG+iqp+iDVQmRjGD7KzD0miEAklj6FjeL/qd3FKU3Q
E0SutBIcg88KsC35yHPhZwPeeFyRxXy/RouMeCY5hlNEmoiAlpP0ZMJkjvaTSw9a
AMmNaEyq+kP8y9az9r685x+9Wrp8uEZZQwcTPCwFafHn57z0o5XUJhvFUjxyvdMO
LUAri39BlupYngfYVBrmGH1+yy3wuO4b/sBDFJnzti3g3hbZpEzQ6EkRBKolcy8B
jO+Dpsy7ZeduulZfWGn/Tfz3w/F/dxqO/wIhAMZ+iTfVqvXD6V033jNqE03e2BfZ
o3yzj5fyh73iUoTVAoIBAE3yHR+rfuB7BEXgGcFXb+L2pYGlVKtjqfjR5chlyTUP
z1dmUk2HCncs517uYORPip85O6ZTkZdjtu4gYzt+qZmjIkdQW14/6lfzlCJ+iqSE
Gs5jKCRseXwHqHB3Xe7WA81w6gSwot949tCXcDoQJiGd/fsjohs3NU0dj43HAgjk
hBbBnkxy3OAW50qkWuci+teGZ7U0NkPPww7bdF4MDuIa9UHRlFQ7kiN2okm1SDDf
p8GUnmnCLU0eyLM6UoaazxcXh459ZtCrRiE4aOd+rkyOGfVE3uF4imdp+HKXQBUz
ExV3vEG+44R3+W4A9oLNnobbwBQ9qpWtaaOK+sqGJPA=
-----END DSA PARAMETERS-----
)";

PKey generate(Kind kind) {
  OSSL_LIB_CTX* ctx = qrnLibCtx();
  switch (kind) {
    case Kind::kRSA:
      return PKey(EVP_PKEY_Q_keygen(ctx, nullptr, "RSA", static_cast<size_t>(2048)));
    case Kind::kP256:
      return PKey(EVP_PKEY_Q_keygen(ctx, nullptr, "EC", "P-256"));
    case Kind::kP384:
      return PKey(EVP_PKEY_Q_keygen(ctx, nullptr, "EC", "P-384"));
    case Kind::kDSA: {
      const Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(kDsaParameters, -1));
      const PKey params(PEM_read_bio_Parameters_ex(bio.get(), nullptr, ctx, nullptr));
      const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> gen(
          EVP_PKEY_CTX_new_from_pkey(ctx, params.get(), nullptr));
      EVP_PKEY* key = nullptr;
      if (gen == nullptr || EVP_PKEY_keygen_init(gen.get()) != 1 ||
          EVP_PKEY_keygen(gen.get(), &key) != 1) {
        key = nullptr;
      }
      return PKey(key);
    }
  }
  return nullptr;
}

// One key of each kind per test process.
EVP_PKEY* testKey(Kind kind) {
  static std::map<Kind, PKey> keys;
  PKey& key = keys[kind];
  if (key == nullptr) key = generate(kind);
  if (key == nullptr) ADD_FAILURE() << "cannot generate " << kindName(kind);
  return key.get();
}

// The DER an i2d function writes for an object.
template <class T>
QRNBuffer derOf(int (*i2d)(T*, unsigned char**), T* object) {
  unsigned char* der = nullptr;
  const int n = object != nullptr ? i2d(object, &der) : 0;
  const Bytes owned(der);
  QRNBuffer out;
  out.setSensitiveData();  // some of them are private keys
  out.assign(der, n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) OPENSSL_cleanse(der, static_cast<size_t>(n));
  return out;
}

QRNBuffer spkiOf(EVP_PKEY* key) { return derOf<const EVP_PKEY>(i2d_PUBKEY, key); }

QRNBuffer pkiOf(EVP_PKEY* key) {
  const P8 p8(EVP_PKEY2PKCS8(key));
  return derOf<const PKCS8_PRIV_KEY_INFO>(i2d_PKCS8_PRIV_KEY_INFO, p8.get());
}

QRNBuffer bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1) << name;
  const Owned<BIGNUM, freeBn> bn(raw);
  QRNBuffer out(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.getValue());
  return out;
}

QRNBuffer ecPublicPoint(EVP_PKEY* key) {
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
  QRNBuffer out(n);
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.getValue(), n, &n);
  return out;
}

// The DER of the named curve's object identifier.
QRNBuffer ecParameters(EVP_PKEY* key) {
  char name[80] = {};
  EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr);
  const Owned<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(name, 0));
  return derOf<const ASN1_OBJECT>(i2d_ASN1_OBJECT, oid.get());
}

// The subjectPublicKey BIT STRING of an EC key, as DER.
QRNBuffer ecPointBitString(EVP_PKEY* key) {
  const QRNBuffer point = ecPublicPoint(key);
  const uint8_t head[] = {0x03, static_cast<uint8_t>(point.getLength() + 1), 0x00};
  QRNBuffer out(head, sizeof head);
  out.append(point);
  return out;
}

QRNBuffer sha1(const QRNBuffer& data) {
  unsigned char digest[20];
  const Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(qrnLibCtx(), "SHA1", nullptr));
  EVP_Digest(data.getValue(), data.getLength(), digest, nullptr, md.get(), nullptr);
  return QRNBuffer(digest, sizeof digest);
}

const QRNBuffer kMessage("the quick brown fox");

QRNBuffer signWith(EVP_PKEY* key) {
  const MdCtx ctx(EVP_MD_CTX_new());
  size_t n = 0;
  QRNBuffer sig;
  if (EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", qrnLibCtx(), nullptr, key, nullptr) ==
          1 &&
      EVP_DigestSign(ctx.get(), nullptr, &n, kMessage.getValue(), kMessage.getLength()) == 1) {
    sig.resize(n);
    if (EVP_DigestSign(ctx.get(), sig.getValue(), &n, kMessage.getValue(), kMessage.getLength()) !=
        1) {
      n = 0;
    }
    sig.resize(n);
  }
  return sig;
}

bool verifyWith(EVP_PKEY* key, const QRNBuffer& sig) {
  const MdCtx ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", qrnLibCtx(), nullptr, key,
                                 nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.getValue(), sig.getLength(), kMessage.getValue(),
                          kMessage.getLength()) == 1;
}

bool contains(const QRNBuffer& haystack, const uint8_t* needle, size_t n) {
  const uint8_t* end = haystack.getValue() + haystack.getLength();
  return n != 0 && std::search(haystack.getValue(), end, needle, needle + n) != end;
}

QRNBuffer hexOf(const QRNBuffer& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes.getLength(); ++i) {
    text += digits[bytes.getValue()[i] >> 4];
    text += digits[bytes.getValue()[i] & 0xF];
  }
  return QRNBuffer(std::string_view(text));
}

QRNBuffer withLeadingZero(const QRNBuffer& value) {
  const uint8_t zero = 0;
  QRNBuffer out(&zero, 1);
  out.append(value);
  return out;
}

// ---- outcomes ----------------------------------------------------------------

// What a call came to: a CK_RV from the driver, or a library exception with
// its error number.
struct Outcome {
  CK_RV rv = CKR_OK;
  int library = 0;
  bool operator==(const Outcome& other) const { return rv == other.rv && library == other.library; }
};

void PrintTo(const Outcome& o, std::ostream* out) {
  if (o.library != 0) {
    *out << "library error " << o.library;
  } else {
    *out << returnCodeName(o.rv) << " (0x" << std::hex << o.rv << std::dec << ")";
  }
}

constexpr Outcome kOk{};
Outcome rv(CK_RV code) { return Outcome{code, 0}; }
Outcome library(int error) { return Outcome{CKR_OK, error}; }

template <class F>
Outcome outcomeOf(F&& f) {
  try {
    f();
    return kOk;
  } catch (const PKCS11DriverException& e) {
    return rv(e.getReturnValue());
  } catch (const QRNException& e) {
    return library(e.getError());
  }
}

// ---- templates ---------------------------------------------------------------

// A caller's template: owns the values its records point to.
class Template {
 public:
  Template& bytes(CK_ATTRIBUTE_TYPE type, const QRNBuffer& value) {
    return raw(type, value.getValue(), value.getLength());
  }
  Template& text(CK_ATTRIBUTE_TYPE type, const char* value) {
    return raw(type, value, std::strlen(value));
  }
  Template& ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    return raw(type, &value, sizeof value);
  }
  Template& boolean(CK_ATTRIBUTE_TYPE type, bool value) {
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return raw(type, &b, 1);
  }
  Template& raw(CK_ATTRIBUTE_TYPE type, const void* value, size_t n) {
    values_.emplace_back(type, std::vector<uint8_t>(static_cast<const uint8_t*>(value),
                                                    static_cast<const uint8_t*>(value) + n));
    return *this;
  }
  // The records, in the order given; valid while this template lives and
  // is not changed.
  AttributeMap map() {
    records_.clear();
    for (auto& [type, value] : values_) {
      records_.push_back(CK_ATTRIBUTE{type, value.data(), static_cast<CK_ULONG>(value.size())});
    }
    return makeAttributeMap(records_.data(), records_.size());
  }

 private:
  std::deque<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> values_;
  std::vector<CK_ATTRIBUTE> records_;
};

Template rsaPublicTemplate(EVP_PKEY* key) {
  Template t;
  t.ulong(CKA_CLASS, CKO_PUBLIC_KEY)
      .ulong(CKA_KEY_TYPE, CKK_RSA)
      .bytes(CKA_MODULUS, bnParam(key, OSSL_PKEY_PARAM_RSA_N))
      .bytes(CKA_PUBLIC_EXPONENT, bnParam(key, OSSL_PKEY_PARAM_RSA_E));
  return t;
}

// The eight components, optionally leaving one out.
Template rsaPrivateTemplate(EVP_PKEY* key, CK_ATTRIBUTE_TYPE without = CK_UNAVAILABLE_INFORMATION) {
  const std::pair<CK_ATTRIBUTE_TYPE, const char*> parts[] = {
      {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
      {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
      {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
      {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
      {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
      {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
      {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
  Template t;
  t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_RSA);
  for (const auto& [type, name] : parts) {
    if (type != without) t.bytes(type, bnParam(key, name));
  }
  return t;
}

// ---- objects -----------------------------------------------------------------

std::unique_ptr<PublicKeyObject> publicObject(Kind kind, Template t = {}) {
  return std::make_unique<PublicKeyObject>(spkiOf(testKey(kind)), t.map(), true);
}

std::unique_ptr<PrivateKeyObject> privateObject(Kind kind, Template t = {}) {
  return std::make_unique<PrivateKeyObject>(pkiOf(testKey(kind)), t.map(), true);
}

std::unique_ptr<SecretKeyObject> secretObject(CK_KEY_TYPE type, const QRNBuffer& value,
                                              Template t = {}) {
  t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, type).bytes(CKA_VALUE, value);
  return std::make_unique<SecretKeyObject>(t.map(), false);
}

const QRNBuffer kAesKey("0123456789abcdef");

struct Read {
  Outcome outcome;
  CK_ULONG length = 0;  // ulValueLen after the failing or the last call
  QRNBuffer value;
};

// A length query, then a read into a buffer of exactly that length.
Read readAttribute(const Object& object, CK_ATTRIBUTE_TYPE type) {
  Read read;
  CK_ATTRIBUTE query{type, nullptr, 0};
  read.outcome = outcomeOf([&] { object.getAttribute(query); });
  read.length = query.ulValueLen;
  if (!(read.outcome == kOk)) return read;
  std::vector<uint8_t> buffer(query.ulValueLen + 1);
  CK_ATTRIBUTE full{type, buffer.data(), query.ulValueLen};
  read.outcome = outcomeOf([&] { object.getAttribute(full); });
  read.length = full.ulValueLen;
  read.value = QRNBuffer(buffer.data(), std::min<CK_ULONG>(full.ulValueLen, query.ulValueLen));
  return read;
}

QRNBuffer boolBytes(bool value) {
  const uint8_t b = value ? 1 : 0;
  return QRNBuffer(&b, 1);
}

QRNBuffer ulongBytes(CK_ULONG value) { return QRNBuffer(&value, sizeof value); }

// Expect a successful read of exactly these bytes, and the writer protocol
// around it: a buffer one byte short is refused with all bits set.
void expectValue(const Object& object, CK_ATTRIBUTE_TYPE type, const QRNBuffer& expected) {
  SCOPED_TRACE("attribute 0x" + [&] {
    std::ostringstream s;
    s << std::hex << type;
    return s.str();
  }());
  const Read read = readAttribute(object, type);
  ASSERT_EQ(read.outcome, kOk);
  EXPECT_EQ(read.length, expected.getLength());
  EXPECT_TRUE(read.value == expected);
  if (expected.getLength() != 0) {
    std::vector<uint8_t> small(expected.getLength() - 1 + 1);
    CK_ATTRIBUTE record{type, small.data(), static_cast<CK_ULONG>(expected.getLength() - 1)};
    EXPECT_EQ(outcomeOf([&] { object.getAttribute(record); }), rv(CKR_BUFFER_TOO_SMALL));
    EXPECT_EQ(record.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  }
}

void expectRefused(const Object& object, CK_ATTRIBUTE_TYPE type, Outcome expected) {
  const Read read = readAttribute(object, type);
  EXPECT_EQ(read.outcome, expected) << "attribute 0x" << std::hex << type;
  if (expected.library == 0) {
    EXPECT_EQ(read.length, CK_UNAVAILABLE_INFORMATION) << "attribute 0x" << std::hex << type;
  }
}

Outcome compare(const Object& object, Template t, int32_t* result) {
  const AttributeMap map = t.map();
  return outcomeOf([&] { *result = object.compareAttribute(*map.begin()->second); });
}

// ---- profiles ------------------------------------------------------------------

const Profile* const kClassic = &classicProfile();
const Profile* const kModern = &modernProfile();

// The calls made while it lives run under a profile, as after the world's
// lookup of a slot; classic again afterwards.
class CallProfile {
 public:
  explicit CallProfile(const Profile* profile) { setCallProfile(*profile); }
  ~CallProfile() { setCallProfile(classicProfile()); }
  CallProfile(const CallProfile&) = delete;
  CallProfile& operator=(const CallProfile&) = delete;
};

QRNBuffer octetStringOf(const QRNBuffer& bytes) {
  const uint8_t head[] = {0x04, static_cast<uint8_t>(bytes.getLength())};
  QRNBuffer out(head, sizeof head);
  out.append(bytes);
  return out;
}

// The DER of an object identifier given in dotted form.
QRNBuffer oidDer(const char* dotted) {
  const Owned<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(dotted, 1));
  return derOf<const ASN1_OBJECT>(i2d_ASN1_OBJECT, oid.get());
}

// A template of C_CreateObject for an EC private key.
Template ecPrivateTemplate(const QRNBuffer& params, const QRNBuffer& scalar) {
  Template t;
  t.ulong(CKA_CLASS, CKO_PRIVATE_KEY)
      .ulong(CKA_KEY_TYPE, CKK_EC)
      .bytes(CKA_EC_PARAMS, params)
      .bytes(CKA_VALUE, scalar);
  return t;
}

Template ecPublicTemplate(const QRNBuffer& params, const QRNBuffer& point) {
  Template t;
  t.ulong(CKA_CLASS, CKO_PUBLIC_KEY)
      .ulong(CKA_KEY_TYPE, CKK_EC)
      .bytes(CKA_EC_PARAMS, params)
      .bytes(CKA_EC_POINT, point);
  return t;
}

// The order of P-256.
const uint8_t kP256Order[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                              0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// ---- records -------------------------------------------------------------------

TEST(KeyRecords, TruncatedOrExtendedRecordsAreRefused) {
  const QRNBuffer password("pass");
  for (Kind kind : {Kind::kRSA, Kind::kDSA, Kind::kP256}) {
    SCOPED_TRACE(kindName(kind));
    const QRNBuffer spki = spkiOf(testKey(kind));
    const QRNBuffer pki = pkiOf(testKey(kind));
    const QRNBuffer protectedRecord = QRNKRYUtility::getEncryptedPrivateKeyInfo(pki, password, 1);
    const struct {
      const char* what;
      const QRNBuffer* record;
      std::function<void(const QRNBuffer&)> use;
    } uses[] = {
        {"decodePublicKeyInfo", &spki,
         [](const QRNBuffer& b) { qrnkeyrecords::decodePublicKeyInfo(b); }},
        {"convertPublicKey", &spki, [](const QRNBuffer& b) { QRNKRYUtility::convertPublicKey(b); }},
        {"computeKeyId", &spki, [](const QRNBuffer& b) { computeKeyId(b); }},
        {"keyKindOf", &pki, [](const QRNBuffer& b) { keyKindOf(b); }},
        {"convertPrivateKey", &pki,
         [](const QRNBuffer& b) { QRNKRYUtility::convertPrivateKey(b); }},
        {"getPrivateKeyInfo", &protectedRecord,
         [&](const QRNBuffer& b) { QRNKRYUtility::getPrivateKeyInfo(b, password); }},
    };
    for (const auto& use : uses) {
      SCOPED_TRACE(use.what);
      const QRNBuffer& whole = *use.record;
      EXPECT_EQ(outcomeOf([&] { use.use(whole); }), kOk);
      for (size_t n = 0; n < whole.getLength(); ++n) {
        const QRNBuffer prefix(whole.getValue(), n);
        EXPECT_EQ(outcomeOf([&] { use.use(prefix); }), library(qrnerr::kAsnDecode)) << n;
      }
      QRNBuffer longer = whole;
      const uint8_t extra = 0;
      longer.append(&extra, 1);
      EXPECT_EQ(outcomeOf([&] { use.use(longer); }), library(qrnerr::kAsnDecode));
    }
  }
}

TEST(KeyRecords, ProtectionInteroperatesWithOpenSslPkcs8) {
  const QRNBuffer password = QRNKRYUtility::generateRandomData(128, nullptr, nullptr);
  const char* pass = reinterpret_cast<const char*>(password.getValue());
  const int passLength = static_cast<int>(password.getLength());
  const QRNBuffer pki = pkiOf(testKey(Kind::kP256));
  const Cipher aes(EVP_CIPHER_fetch(qrnLibCtx(), "AES-256-CBC", nullptr));
  for (int iterations : {1, 1000}) {
    SCOPED_TRACE(iterations);
    // Ours, decrypted by OpenSSL.
    const QRNBuffer ours = QRNKRYUtility::getEncryptedPrivateKeyInfo(pki, password, iterations);
    const unsigned char* p = ours.getValue();
    const Sig sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(ours.getLength())));
    ASSERT_NE(sig, nullptr);
    const P8 p8(PKCS8_decrypt_ex(sig.get(), pass, passLength, qrnLibCtx(), nullptr));
    ASSERT_NE(p8, nullptr);
    EXPECT_TRUE(derOf<const PKCS8_PRIV_KEY_INFO>(i2d_PKCS8_PRIV_KEY_INFO, p8.get()) == pki);

    // OpenSSL's, decrypted by us.
    const Sig theirs(
        PKCS8_set0_pbe_ex(pass, passLength, p8.get(),
                          PKCS5_pbe2_set_iv_ex(aes.get(), iterations, nullptr, 16, nullptr,
                                               NID_hmacWithSHA256, qrnLibCtx()),
                          qrnLibCtx(), nullptr));
    ASSERT_NE(theirs, nullptr);
    const QRNBuffer decrypted = QRNKRYUtility::getPrivateKeyInfo(
        derOf<const X509_SIG>(i2d_X509_SIG, theirs.get()), password);
    EXPECT_TRUE(decrypted == pki);
    EXPECT_TRUE(decrypted.isSensitive());

    // Another password gets nothing.
    QRNBuffer other = password;
    other.getValue()[0] ^= 1;
    EXPECT_EQ(outcomeOf([&] { QRNKRYUtility::getPrivateKeyInfo(ours, other); }),
              library(qrnerr::kAsnDecode));
  }
  // Other schemes are not taken: AES-128, HMAC-SHA1.
  const P8 p8(EVP_PKEY2PKCS8(testKey(Kind::kP256)));
  const Cipher aes128(EVP_CIPHER_fetch(qrnLibCtx(), "AES-128-CBC", nullptr));
  for (auto [cipher, prf] :
       {std::pair{aes128.get(), NID_hmacWithSHA256}, std::pair{aes.get(), NID_hmacWithSHA1}}) {
    const Sig sig(
        PKCS8_set0_pbe_ex("pass", 4, p8.get(),
                          PKCS5_pbe2_set_iv_ex(cipher, 1, nullptr, 16, nullptr, prf, qrnLibCtx()),
                          qrnLibCtx(), nullptr));
    ASSERT_NE(sig, nullptr);
    const QRNBuffer record = derOf<const X509_SIG>(i2d_X509_SIG, sig.get());
    EXPECT_EQ(outcomeOf([&] { QRNKRYUtility::getPrivateKeyInfo(record, QRNBuffer("pass")); }),
              library(qrnerr::kAsnDecode));
  }
}

// The salt and the IV of a PBES2 record, read by OpenSSL.
struct Pbes2Values {
  QRNBuffer salt;
  QRNBuffer iv;
};

Pbes2Values pbes2ValuesOf(const QRNBuffer& record) {
  const unsigned char* p = record.getValue();
  const Sig sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(record.getLength())));
  if (sig == nullptr) return {};
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, nullptr);
  const Owned<PBE2PARAM, PBE2PARAM_free> pbes2(static_cast<PBE2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
  if (pbes2 == nullptr) return {};
  const Owned<PBKDF2PARAM, PBKDF2PARAM_free> kdf(static_cast<PBKDF2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter)));
  const ASN1_TYPE* iv = pbes2->encryption->parameter;
  if (kdf == nullptr || kdf->salt->type != V_ASN1_OCTET_STRING || iv->type != V_ASN1_OCTET_STRING) {
    return {};
  }
  const ASN1_OCTET_STRING* salt = kdf->salt->value.octet_string;
  return {QRNBuffer(ASN1_STRING_get0_data(salt), static_cast<size_t>(ASN1_STRING_length(salt))),
          QRNBuffer(ASN1_STRING_get0_data(iv->value.octet_string),
                    static_cast<size_t>(ASN1_STRING_length(iv->value.octet_string)))};
}

// A protector keeps the key of its own salt, not one of any record it
// meets: records of other protectors, of other iteration counts and of
// protectors that are gone decrypt through their own derivation.
TEST(KeyRecords, AProtectorKeepsTheRecordKeyOfItsOwnSaltOnly) {
  const QRNBuffer password = QRNKRYUtility::generateRandomData(128, nullptr, nullptr);
  const QRNBuffer pki = pkiOf(testKey(Kind::kP256));
  auto first = std::make_unique<QRNKeyProtector>(password);
  const QRNKeyProtector second(password);
  const QRNBuffer own1 = first->protect(pki, 1);
  const QRNBuffer own2 = first->protect(pki, 1);
  const QRNBuffer counted = first->protect(pki, 2);
  const QRNBuffer others = second.protect(pki, 1);

  // One salt per protector for one iteration, a fresh IV per record.
  EXPECT_TRUE(pbes2ValuesOf(own1).salt == pbes2ValuesOf(own2).salt);
  EXPECT_EQ(pbes2ValuesOf(own1).salt.getLength(), QRNKeyProtector::kSaltLength);
  EXPECT_FALSE(pbes2ValuesOf(own1).iv == pbes2ValuesOf(own2).iv);
  EXPECT_FALSE(pbes2ValuesOf(own1).salt == pbes2ValuesOf(others).salt);
  EXPECT_FALSE(pbes2ValuesOf(own1).salt == pbes2ValuesOf(counted).salt);

  QRNBuffer otherPassword = password;
  otherPassword.getValue()[0] ^= 1;
  const QRNKeyProtector stranger(otherPassword);
  for (const QRNBuffer* record : {&own1, &own2, &counted, &others}) {
    EXPECT_TRUE(first->unprotect(*record) == pki);
    EXPECT_TRUE(second.unprotect(*record) == pki);
    EXPECT_EQ(outcomeOf([&] { stranger.unprotect(*record); }), library(qrnerr::kAsnDecode));
  }
  // Nothing of the first protector outlives it.
  first.reset();
  const QRNKeyProtector later(password);
  EXPECT_TRUE(later.unprotect(own1) == pki);
  EXPECT_TRUE(later.unprotect(counted) == pki);
}

TEST(KeyRecords, KeyKindsOfRecords) {
  for (auto [kind, type] : {std::pair{Kind::kRSA, CKK_RSA}, std::pair{Kind::kDSA, CKK_DSA},
                            std::pair{Kind::kP256, CKK_EC}, std::pair{Kind::kP384, CKK_EC}}) {
    SCOPED_TRACE(kindName(kind));
    EXPECT_EQ(keyKindOf(spkiOf(testKey(kind))), type);
    EXPECT_EQ(keyKindOf(pkiOf(testKey(kind))), type);
  }
  for (const char* edwards : {"ED25519", "ED448"}) {
    SCOPED_TRACE(edwards);
    PKey key(EVP_PKEY_Q_keygen(qrnLibCtx(), nullptr, edwards));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(keyKindOf(spkiOf(key.get())), CKK_EC_EDWARDS);
    EXPECT_EQ(keyKindOf(pkiOf(key.get())), CKK_EC_EDWARDS);
  }
  // A key agreement key: an algorithm the module has no keys of.
  PKey other(EVP_PKEY_Q_keygen(qrnLibCtx(), nullptr, "X25519"));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(outcomeOf([&] { keyKindOf(spkiOf(other.get())); }), library(qrnerr::kUnsupportedKey));
  EXPECT_EQ(outcomeOf([&] { keyKindOf(pkiOf(other.get())); }), library(qrnerr::kUnsupportedKey));
  EXPECT_EQ(outcomeOf([&] { keyKindOf(QRNBuffer("not DER")); }), library(qrnerr::kAsnDecode));
}

TEST(KeyRecords, KeyIdentifiers) {
  // RSA: SHA-1 of the modulus; otherwise SHA-1 of the BIT STRING's DER.
  EXPECT_TRUE(computeKeyId(spkiOf(testKey(Kind::kRSA))) ==
              sha1(bnParam(testKey(Kind::kRSA), OSSL_PKEY_PARAM_RSA_N)));
  for (Kind kind : {Kind::kP256, Kind::kP384}) {
    EXPECT_TRUE(computeKeyId(spkiOf(testKey(kind))) == sha1(ecPointBitString(testKey(kind))));
  }
  // The key created from modulus and exponent has the identifier of the
  // generated key.
  const PublicKeyObject created(rsaPublicTemplate(testKey(Kind::kRSA)).map(), false);
  EXPECT_TRUE(computeKeyId(created.getSubjectPublicKeyInfo()) ==
              computeKeyId(spkiOf(testKey(Kind::kRSA))));
}

// ---- reading ---------------------------------------------------------------------

TEST(PublicKeyObject, RsaKeyCreatedFromModulusAndExponent) {
  EVP_PKEY* key = testKey(Kind::kRSA);
  const PublicKeyObject object(rsaPublicTemplate(key).map(), false);
  const QRNBuffer n = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
  ASSERT_EQ(n.getLength(), 256u);
  const struct {
    CK_ATTRIBUTE_TYPE type;
    QRNBuffer value;
  } values[] = {
      {CKA_CLASS, ulongBytes(CKO_PUBLIC_KEY)},
      {CKA_TOKEN, boolBytes(false)},
      {CKA_PRIVATE, boolBytes(false)},
      {CKA_LABEL, QRNBuffer()},
      {CKA_MODIFIABLE, boolBytes(true)},
      {CKA_KEY_TYPE, ulongBytes(CKK_RSA)},
      {CKA_ID, QRNBuffer()},
      {CKA_SUBJECT, QRNBuffer()},
      {CKA_DERIVE, boolBytes(false)},
      {CKA_START_DATE, QRNBuffer("00000000")},
      {CKA_END_DATE, QRNBuffer("00000000")},
      {CKA_LOCAL, boolBytes(false)},
      {CKA_ENCRYPT, boolBytes(true)},
      {CKA_VERIFY, boolBytes(true)},
      {CKA_WRAP, boolBytes(false)},
      {CKA_VERIFY_RECOVER, boolBytes(false)},
      {CKA_MODULUS, n},
      {CKA_PUBLIC_EXPONENT, bnParam(key, OSSL_PKEY_PARAM_RSA_E)},
  };
  for (const auto& v : values) expectValue(object, v.type, v.value);
  for (CK_ATTRIBUTE_TYPE type :
       {CKA_MODULUS_BITS, CKA_PRIME, CKA_SUBPRIME, CKA_BASE, CKA_VALUE, CKA_EC_PARAMS, CKA_EC_POINT,
        CKA_SENSITIVE, CKA_APPLICATION, CKA_DECRYPT, CKA_SIGN}) {
    expectRefused(object, type, rv(CKR_ATTRIBUTE_TYPE_INVALID));
  }
}

TEST(KeyObjects, DerivedValuesAreThoseOfTheKey) {
  EVP_PKEY* rsa = testKey(Kind::kRSA);
  const QRNBuffer n = bnParam(rsa, OSSL_PKEY_PARAM_RSA_N);
  const QRNBuffer e = bnParam(rsa, OSSL_PKEY_PARAM_RSA_E);
  expectValue(*publicObject(Kind::kRSA), CKA_MODULUS, n);
  expectValue(*publicObject(Kind::kRSA), CKA_PUBLIC_EXPONENT, e);
  expectValue(*privateObject(Kind::kRSA), CKA_MODULUS, n);
  expectValue(*privateObject(Kind::kRSA), CKA_PUBLIC_EXPONENT, e);
  expectValue(*privateObject(Kind::kRSA), CKA_EC_PARAMS, QRNBuffer());
  expectRefused(*privateObject(Kind::kRSA), CKA_PRIME, rv(CKR_ATTRIBUTE_TYPE_INVALID));
  expectRefused(*privateObject(Kind::kRSA), CKA_PRIVATE_EXPONENT, rv(CKR_ATTRIBUTE_TYPE_INVALID));

  EVP_PKEY* dsa = testKey(Kind::kDSA);
  const auto dsaPublic = publicObject(Kind::kDSA);
  expectValue(*dsaPublic, CKA_PRIME, bnParam(dsa, OSSL_PKEY_PARAM_FFC_P));
  expectValue(*dsaPublic, CKA_SUBPRIME, bnParam(dsa, OSSL_PKEY_PARAM_FFC_Q));
  expectValue(*dsaPublic, CKA_BASE, bnParam(dsa, OSSL_PKEY_PARAM_FFC_G));
  expectValue(*dsaPublic, CKA_VALUE, bnParam(dsa, OSSL_PKEY_PARAM_PUB_KEY));
  expectRefused(*dsaPublic, CKA_MODULUS, rv(CKR_ATTRIBUTE_TYPE_INVALID));
  expectRefused(*dsaPublic, CKA_EC_POINT, rv(CKR_ATTRIBUTE_TYPE_INVALID));
  expectValue(*privateObject(Kind::kDSA), CKA_MODULUS, QRNBuffer());

  for (Kind kind : {Kind::kP256, Kind::kP384}) {
    SCOPED_TRACE(kindName(kind));
    EVP_PKEY* ec = testKey(kind);
    const auto ecPublic = publicObject(kind);
    expectValue(*ecPublic, CKA_EC_PARAMS, ecParameters(ec));
    expectValue(*ecPublic, CKA_EC_POINT, ecPointBitString(ec));
    expectRefused(*ecPublic, CKA_MODULUS, rv(CKR_ATTRIBUTE_TYPE_INVALID));
    expectRefused(*ecPublic, CKA_VALUE, rv(CKR_ATTRIBUTE_TYPE_INVALID));
    expectValue(*privateObject(kind), CKA_EC_PARAMS, ecParameters(ec));
    expectValue(*privateObject(kind), CKA_MODULUS, QRNBuffer());
  }
}

// What a key answers that its slot's profile decides.
TEST(KeyObjects, ValuesThatDependOnTheProfile) {
  QRNBuffer modulus1023(128);
  modulus1023.getValue()[0] = 0x41;
  modulus1023.getValue()[127] = 0x01;
  const QRNBuffer e("\x01\x00\x01", 3);
  const struct {
    const char* what;
    const Profile* profile;
    std::function<std::unique_ptr<Object>()> make;
    CK_ATTRIBUTE_TYPE type;
    Outcome outcome;
    QRNBuffer value;
  } cases[] = {
      {"P-256 point", kClassic, [] { return publicObject(Kind::kP256); }, CKA_EC_POINT, kOk,
       ecPointBitString(testKey(Kind::kP256))},
      {"P-256 point", kModern, [] { return publicObject(Kind::kP256); }, CKA_EC_POINT, kOk,
       octetStringOf(ecPublicPoint(testKey(Kind::kP256)))},
      {"P-384 point", kModern, [] { return publicObject(Kind::kP384); }, CKA_EC_POINT, kOk,
       octetStringOf(ecPublicPoint(testKey(Kind::kP384)))},
      {"EC parameters", kModern, [] { return publicObject(Kind::kP384); }, CKA_EC_PARAMS, kOk,
       ecParameters(testKey(Kind::kP384))},
      {"point of an RSA key",
       kModern,
       [] { return publicObject(Kind::kRSA); },
       CKA_EC_POINT,
       rv(CKR_ATTRIBUTE_TYPE_INVALID),
       {}},
      {"RSA public modulus bits",
       kClassic,
       [] { return publicObject(Kind::kRSA); },
       CKA_MODULUS_BITS,
       rv(CKR_ATTRIBUTE_TYPE_INVALID),
       {}},
      {"RSA private modulus bits",
       kClassic,
       [] { return privateObject(Kind::kRSA); },
       CKA_MODULUS_BITS,
       rv(CKR_ATTRIBUTE_TYPE_INVALID),
       {}},
      {"RSA public modulus bits", kModern, [] { return publicObject(Kind::kRSA); },
       CKA_MODULUS_BITS, kOk, ulongBytes(2048)},
      {"RSA private modulus bits", kModern, [] { return privateObject(Kind::kRSA); },
       CKA_MODULUS_BITS, kOk, ulongBytes(2048)},
      // The size counts bits, not bytes: a modulus whose top byte is 0x41.
      {"modulus bits of a 1023-bit modulus", kModern,
       [&] {
         Template t;
         t.ulong(CKA_CLASS, CKO_PUBLIC_KEY)
             .bytes(CKA_MODULUS, withLeadingZero(modulus1023))
             .bytes(CKA_PUBLIC_EXPONENT, e);
         return std::make_unique<PublicKeyObject>(t.map(), false);
       },
       CKA_MODULUS_BITS, kOk, ulongBytes(1023)},
      {"EC public modulus bits",
       kModern,
       [] { return publicObject(Kind::kP256); },
       CKA_MODULUS_BITS,
       rv(CKR_ATTRIBUTE_TYPE_INVALID),
       {}},
      {"DSA private modulus bits",
       kModern,
       [] { return privateObject(Kind::kDSA); },
       CKA_MODULUS_BITS,
       rv(CKR_ATTRIBUTE_TYPE_INVALID),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " on " + c.profile->name);
    const CallProfile profile(c.profile);
    const std::unique_ptr<Object> object = c.make();
    if (c.outcome == kOk) {
      expectValue(*object, c.type, c.value);
    } else {
      expectRefused(*object, c.type, c.outcome);
    }
  }
}

TEST(KeyObjects, CapabilitiesComeFromTheKeyType) {
  const Outcome unsupported = library(qrnerr::kUnsupportedKey);
  const struct {
    Kind kind;
    bool isPrivate;
    CK_ATTRIBUTE_TYPE type;
    Outcome outcome;
    bool value;
    const Profile* profile = kClassic;
  } cases[] = {
      {Kind::kRSA, false, CKA_ENCRYPT, kOk, true},
      {Kind::kDSA, false, CKA_ENCRYPT, kOk, false},
      {Kind::kP256, false, CKA_ENCRYPT, unsupported, false},
      {Kind::kRSA, false, CKA_VERIFY, kOk, true},
      {Kind::kDSA, false, CKA_VERIFY, kOk, true},
      {Kind::kP256, false, CKA_VERIFY, kOk, true},
      {Kind::kRSA, true, CKA_DECRYPT, kOk, true},
      {Kind::kDSA, true, CKA_DECRYPT, kOk, false},
      {Kind::kP256, true, CKA_DECRYPT, unsupported, false},
      {Kind::kRSA, true, CKA_SIGN, kOk, true},
      {Kind::kDSA, true, CKA_SIGN, kOk, true},
      {Kind::kP384, true, CKA_SIGN, kOk, true},
      // EC keys cannot cipher on modern slots; the other kinds answer as
      // they do everywhere.
      {Kind::kP256, false, CKA_ENCRYPT, kOk, false, kModern},
      {Kind::kP384, true, CKA_DECRYPT, kOk, false, kModern},
      {Kind::kP256, true, CKA_DECRYPT, kOk, false, kModern},
      {Kind::kP256, true, CKA_SIGN, kOk, true, kModern},
      {Kind::kRSA, false, CKA_ENCRYPT, kOk, true, kModern},
      {Kind::kRSA, true, CKA_DECRYPT, kOk, true, kModern},
      {Kind::kDSA, false, CKA_ENCRYPT, kOk, false, kModern},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kindName(c.kind)) + (c.isPrivate ? " private " : " public ") +
                 c.profile->name);
    const CallProfile profile(c.profile);
    // Whatever the template said; on modern slots a template may take a
    // capability away (key_extraction_test), so there it only tries to
    // give one the type lacks.
    Template t;
    if (c.profile != kModern || c.value == false) t.boolean(c.type, !c.value);
    std::unique_ptr<Object> object;
    if (c.isPrivate) {
      object = privateObject(c.kind, t);
    } else {
      object = publicObject(c.kind, t);
    }
    const Read read = readAttribute(*object, c.type);
    EXPECT_EQ(read.outcome, c.outcome);
    if (c.outcome == kOk) {
      EXPECT_TRUE(read.value == boolBytes(c.value));
    }
    int32_t result = 99;
    EXPECT_EQ(compare(*object, Template().boolean(c.type, c.value), &result), c.outcome);
    if (c.outcome == kOk) {
      EXPECT_EQ(result, 0);
    }
  }
}

TEST(KeyObjects, StoredCapabilityFlagsAreKeptButNotConsulted) {
  Template t = rsaPublicTemplate(testKey(Kind::kRSA));
  t.boolean(CKA_ENCRYPT, false);
  PublicKeyObject object(t.map(), false);
  EXPECT_FALSE(object.getEncryptFlag());
  expectValue(object, CKA_ENCRYPT, boolBytes(true));
  Template change;
  change.boolean(CKA_ENCRYPT, true).boolean(CKA_VERIFY, false);
  ASSERT_EQ(outcomeOf([&] { object.setAttributes(change.map()); }), kOk);
  EXPECT_TRUE(object.getEncryptFlag());
  EXPECT_FALSE(object.getVerifyFlag());
  expectValue(object, CKA_VERIFY, boolBytes(true));
  const auto copy = object.clone();
  EXPECT_FALSE(static_cast<const PublicKeyObject&>(*copy).getVerifyFlag());

  SecretKeyObject secret(Template()
                             .ulong(CKA_CLASS, CKO_SECRET_KEY)
                             .ulong(CKA_KEY_TYPE, CKK_AES)
                             .bytes(CKA_VALUE, kAesKey)
                             .boolean(CKA_DECRYPT, false)
                             .map(),
                         false);
  EXPECT_FALSE(secret.getDecryptFlag());
  expectValue(secret, CKA_DECRYPT, boolBytes(true));
}

// ---- matching ----------------------------------------------------------------

TEST(KeyObjects, SearchTemplates) {
  EVP_PKEY* rsa = testKey(Kind::kRSA);
  const QRNBuffer n = bnParam(rsa, OSSL_PKEY_PARAM_RSA_N);
  QRNBuffer otherN = n;
  otherN.getValue()[otherN.getLength() - 1] ^= 2;
  const auto rsaPublic = publicObject(Kind::kRSA);
  const auto ecPublic = publicObject(Kind::kP256);
  const auto rsaPrivate = privateObject(Kind::kRSA);
  const QRNBuffer p256Point = ecPublicPoint(testKey(Kind::kP256));
  auto classAnd = [](CK_OBJECT_CLASS cls) {
    Template t;
    t.ulong(CKA_CLASS, cls);
    return t;
  };
  const struct {
    const char* what;
    const Object* object;
    Template query;
    Outcome outcome;
    bool matches;
    const Profile* profile = kClassic;
  } cases[] = {
      {"modulus", rsaPublic.get(), classAnd(CKO_PUBLIC_KEY).bytes(CKA_MODULUS, n), kOk, true},
      {"modulus with a leading zero", rsaPublic.get(),
       classAnd(CKO_PUBLIC_KEY).bytes(CKA_MODULUS, withLeadingZero(n)), kOk, true},
      {"another modulus", rsaPublic.get(), classAnd(CKO_PUBLIC_KEY).bytes(CKA_MODULUS, otherN), kOk,
       false},
      {"modulus of an EC key", ecPublic.get(), classAnd(CKO_PUBLIC_KEY).bytes(CKA_MODULUS, n), kOk,
       false},
      {"public exponent", rsaPublic.get(),
       Template().bytes(CKA_PUBLIC_EXPONENT, bnParam(rsa, OSSL_PKEY_PARAM_RSA_E)), kOk, true},
      {"EC parameters", ecPublic.get(),
       Template().bytes(CKA_EC_PARAMS, ecParameters(testKey(Kind::kP256))), kOk, true},
      {"EC parameters of another curve", ecPublic.get(),
       Template().bytes(CKA_EC_PARAMS, ecParameters(testKey(Kind::kP384))), kOk, false},
      {"EC point", ecPublic.get(),
       Template().bytes(CKA_EC_POINT, ecPointBitString(testKey(Kind::kP256))), kOk, true},
      {"class of another kind stops before the modulus", rsaPrivate.get(),
       classAnd(CKO_PUBLIC_KEY).bytes(CKA_MODULUS, n), kOk, false},
      {"modulus of a private key", rsaPrivate.get(),
       classAnd(CKO_PRIVATE_KEY).bytes(CKA_MODULUS, n), rv(CKR_ATTRIBUTE_TYPE_INVALID), false},
      {"key type", rsaPrivate.get(), Template().ulong(CKA_KEY_TYPE, CKK_RSA), kOk, true},
      {"other key type", rsaPrivate.get(), Template().ulong(CKA_KEY_TYPE, CKK_EC), kOk, false},
      {"wrap false", rsaPublic.get(), Template().boolean(CKA_WRAP, false), kOk, true},
      {"wrap true", rsaPublic.get(), Template().boolean(CKA_WRAP, true), kOk, false},
      {"dates", rsaPublic.get(),
       Template().text(CKA_START_DATE, "00000000").text(CKA_END_DATE, "000000000"), kOk, true},
      {"another date", rsaPublic.get(), Template().text(CKA_START_DATE, "20240101"), kOk, false},
      {"bad date", rsaPublic.get(), Template().text(CKA_START_DATE, "2024-01-"),
       rv(CKR_ATTRIBUTE_VALUE_INVALID), false},
      {"local", rsaPrivate.get(), Template().boolean(CKA_LOCAL, true), kOk, true},
      {"sensitive", rsaPrivate.get(), Template().boolean(CKA_SENSITIVE, true), kOk, true},
      {"never extractable", rsaPrivate.get(), Template().boolean(CKA_NEVER_EXTRACTABLE, false), kOk,
       false},
      {"encrypt of an EC key", ecPublic.get(), Template().boolean(CKA_ENCRYPT, true),
       library(qrnerr::kUnsupportedKey), false},
      {"EC point as an OCTET STRING", ecPublic.get(),
       Template().bytes(CKA_EC_POINT, octetStringOf(p256Point)), kOk, false},
      {"modulus bits", rsaPublic.get(), Template().ulong(CKA_MODULUS_BITS, 2048),
       rv(CKR_ATTRIBUTE_TYPE_INVALID), false},
      {"modulus bits of a private key", rsaPrivate.get(), Template().ulong(CKA_MODULUS_BITS, 2048),
       rv(CKR_ATTRIBUTE_TYPE_INVALID), false},
      // Modern slots.
      {"EC point as an OCTET STRING", ecPublic.get(),
       Template().bytes(CKA_EC_POINT, octetStringOf(p256Point)), kOk, true, kModern},
      {"EC point as a BIT STRING", ecPublic.get(),
       Template().bytes(CKA_EC_POINT, ecPointBitString(testKey(Kind::kP256))), kOk, true, kModern},
      {"bare EC point", ecPublic.get(), Template().bytes(CKA_EC_POINT, p256Point), kOk, true,
       kModern},
      {"EC point of another key", ecPublic.get(),
       Template().bytes(CKA_EC_POINT, octetStringOf(ecPublicPoint(testKey(Kind::kP384)))), kOk,
       false, kModern},
      {"EC point with a byte more", ecPublic.get(),
       Template().bytes(CKA_EC_POINT,
                        [&] {
                          QRNBuffer longer = octetStringOf(p256Point);
                          longer.append(QRNBuffer("\x00", 1));
                          return longer;
                        }()),
       kOk, false, kModern},
      {"EC point of an RSA key", rsaPublic.get(), Template().bytes(CKA_EC_POINT, p256Point), kOk,
       false, kModern},
      {"encrypt false of an EC key", ecPublic.get(), Template().boolean(CKA_ENCRYPT, false), kOk,
       true, kModern},
      {"modulus bits", rsaPublic.get(),
       classAnd(CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_RSA).ulong(CKA_MODULUS_BITS, 2048), kOk,
       true, kModern},
      {"other modulus bits", rsaPublic.get(), Template().ulong(CKA_MODULUS_BITS, 2047), kOk, false,
       kModern},
      {"modulus bits of a private key", rsaPrivate.get(), Template().ulong(CKA_MODULUS_BITS, 2048),
       kOk, true, kModern},
      {"modulus bits of an EC key", ecPublic.get(), Template().ulong(CKA_MODULUS_BITS, 256), kOk,
       false, kModern},
      {"modulus bits shorter than a CK_ULONG", rsaPublic.get(),
       Template().raw(CKA_MODULUS_BITS, "\x08\x00", 2), rv(CKR_ATTRIBUTE_VALUE_INVALID), false,
       kModern},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " on " + c.profile->name);
    const CallProfile profile(c.profile);
    bool matches = false;
    Template query = c.query;
    EXPECT_EQ(outcomeOf([&] { matches = c.object->matches(query.map()); }), c.outcome);
    EXPECT_EQ(matches, c.matches);
  }
  int32_t result = 0;
  EXPECT_EQ(compare(*rsaPublic, Template().boolean(CKA_WRAP, true), &result), kOk);
  EXPECT_EQ(result, -1);
}

// ---- changing ----------------------------------------------------------------------

TEST(KeyObjects, ChangingAttributes) {
  const QRNBuffer id("new id");
  const struct {
    const char* what;
    std::function<std::unique_ptr<KeyObject>()> make;
    CK_ATTRIBUTE_TYPE type;
    Outcome outcome;
  } cases[] = {
      {"public key type", [] { return publicObject(Kind::kRSA); }, CKA_KEY_TYPE,
       rv(CKR_ATTRIBUTE_READ_ONLY)},
      {"secret start date", [] { return secretObject(CKK_AES, kAesKey); }, CKA_START_DATE,
       rv(CKR_ATTRIBUTE_READ_ONLY)},
      {"private end date", [] { return privateObject(Kind::kP256); }, CKA_END_DATE,
       rv(CKR_ATTRIBUTE_READ_ONLY)},
      {"public derive", [] { return publicObject(Kind::kP256); }, CKA_DERIVE,
       rv(CKR_ATTRIBUTE_READ_ONLY)},
      {"public local", [] { return publicObject(Kind::kDSA); }, CKA_LOCAL,
       rv(CKR_ATTRIBUTE_READ_ONLY)},
      {"private sensitive", [] { return privateObject(Kind::kRSA); }, CKA_SENSITIVE,
       rv(CKR_ATTRIBUTE_READ_ONLY)},
      {"private sign", [] { return privateObject(Kind::kRSA); }, CKA_SIGN,
       rv(CKR_ATTRIBUTE_READ_ONLY)},
      {"private decrypt", [] { return privateObject(Kind::kRSA); }, CKA_DECRYPT,
       rv(CKR_ATTRIBUTE_READ_ONLY)},
      {"private extractable", [] { return privateObject(Kind::kRSA); }, CKA_EXTRACTABLE,
       rv(CKR_ATTRIBUTE_READ_ONLY)},
      {"private token", [] { return privateObject(Kind::kRSA); }, CKA_TOKEN,
       rv(CKR_ATTRIBUTE_READ_ONLY)},
      {"public modulus", [] { return publicObject(Kind::kRSA); }, CKA_MODULUS,
       rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"private value", [] { return privateObject(Kind::kP256); }, CKA_VALUE,
       rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"secret value", [] { return secretObject(CKK_AES, kAesKey); }, CKA_VALUE,
       rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"secret class", [] { return secretObject(CKK_AES, kAesKey); }, CKA_CLASS,
       rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"public id", [] { return publicObject(Kind::kRSA); }, CKA_ID, kOk},
      {"private id", [] { return privateObject(Kind::kRSA); }, CKA_ID, kOk},
      {"secret subject", [] { return secretObject(CKK_DES3, kAesKey); }, CKA_SUBJECT, kOk},
      {"private subject", [] { return privateObject(Kind::kDSA); }, CKA_SUBJECT, kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<KeyObject> object = c.make();
    Template t;
    t.bytes(c.type, id);
    EXPECT_EQ(outcomeOf([&] { object->setAttributes(t.map()); }), c.outcome);
    if (c.outcome == kOk) expectValue(*object, c.type, id);
  }

  // A change that arrives after CKA_MODIFIABLE went false is dropped.
  std::unique_ptr<KeyObject> fixed =
      publicObject(Kind::kRSA, Template().boolean(CKA_MODIFIABLE, false));
  Template idChange;
  const AttributeMap change = idChange.bytes(CKA_ID, id).map();
  EXPECT_EQ(outcomeOf([&] { fixed->setAttributes(change); }), rv(CKR_ATTRIBUTE_READ_ONLY));
  EXPECT_EQ(outcomeOf([&] { fixed->setAttribute(*change.begin()->second); }), kOk);
  expectValue(*fixed, CKA_ID, QRNBuffer());
}

// ---- construction --------------------------------------------------------------

TEST(KeyObjects, CreatedSecretKeys) {
  for (auto [type, algorithm] : {std::pair{CKK_DES, QRNKRYKey::kAlgorithmDES},
                                 std::pair{CKK_DES3, QRNKRYKey::kAlgorithmDES3},
                                 std::pair{CKK_AES, QRNKRYKey::kAlgorithmAES}}) {
    const auto object = secretObject(type, kAesKey);
    expectValue(*object, CKA_CLASS, ulongBytes(CKO_SECRET_KEY));
    expectValue(*object, CKA_PRIVATE, boolBytes(false));
    expectValue(*object, CKA_TOKEN, boolBytes(false));
    expectValue(*object, CKA_LOCAL, boolBytes(false));
    expectValue(*object, CKA_START_DATE, QRNBuffer("00000000"));
    expectValue(*object, CKA_END_DATE, QRNBuffer("00000000"));
    expectValue(*object, CKA_ENCRYPT, boolBytes(true));
    expectValue(*object, CKA_DECRYPT, boolBytes(true));
    expectRefused(*object, CKA_VALUE, rv(CKR_ATTRIBUTE_TYPE_INVALID));
    const QRNKRYKey key = object->getKryKey();
    EXPECT_EQ(key.getAlgorithm(), algorithm);
    EXPECT_TRUE(key.getSecret() == kAesKey);
    EXPECT_TRUE(object->getValue().isSensitive());
  }
}

TEST(KeyObjects, ConstructionErrors) {
  EVP_PKEY* rsa = testKey(Kind::kRSA);
  const QRNBuffer n = bnParam(rsa, OSSL_PKEY_PARAM_RSA_N);
  const QRNBuffer e = bnParam(rsa, OSSL_PKEY_PARAM_RSA_E);
  const QRNBuffer d = bnParam(rsa, OSSL_PKEY_PARAM_RSA_D);
  QRNBuffer modulus128(128);
  modulus128.getValue()[0] = 0xC1;
  modulus128.getValue()[127] = 0x01;
  auto secret = [](Template t) { return outcomeOf([&] { SecretKeyObject(t.map(), false); }); };
  auto aes = [] {
    Template t;
    t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES).bytes(CKA_VALUE, kAesKey);
    return t;
  };
  auto createPublic = [](Template t) {
    return outcomeOf([&] { PublicKeyObject(t.map(), false); });
  };
  auto createPrivate = [](Template t) {
    return outcomeOf([&] { PrivateKeyObject(t.map(), false); });
  };
  auto generatedPublic = [](Kind kind, Template t) {
    return outcomeOf([&] { PublicKeyObject(spkiOf(testKey(kind)), t.map(), true); });
  };
  auto generatedPrivate = [](Kind kind, Template t) {
    return outcomeOf([&] { PrivateKeyObject(pkiOf(testKey(kind)), t.map(), true); });
  };
  // A key agreement key: an algorithm the module has no keys of.
  PKey other(EVP_PKEY_Q_keygen(qrnLibCtx(), nullptr, "X25519"));
  const struct {
    const char* what;
    Outcome actual;
    Outcome expected;
  } cases[] = {
      // Secret keys.
      {"AES key", secret(aes()), kOk},
      {"generic secret",
       secret(Template().ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)),
       rv(CKR_ATTRIBUTE_VALUE_INVALID)},
      {"secret without key type",
       secret(Template().ulong(CKA_CLASS, CKO_SECRET_KEY).bytes(CKA_VALUE, kAesKey)),
       rv(CKR_ATTRIBUTE_VALUE_INVALID)},
      {"secret private", secret(aes().boolean(CKA_PRIVATE, true)), rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"secret value length", secret(aes().ulong(CKA_VALUE_LEN, 16)),
       rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"secret local", secret(aes().boolean(CKA_LOCAL, false)), rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"secret start date", secret(aes().text(CKA_START_DATE, "20240101")),
       rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"secret of class public", secret(aes().ulong(CKA_CLASS, CKO_PUBLIC_KEY)),
       kOk},  // first record wins
      {"secret with class public",
       secret(Template().ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_AES)),
       rv(CKR_ATTRIBUTE_VALUE_INVALID)},
      {"secret sensitive 2", secret(aes().raw(CKA_SENSITIVE, "\x02", 1)),
       rv(CKR_ATTRIBUTE_VALUE_INVALID)},
      {"secret sensitive and extractable checked and dropped",
       secret(aes().boolean(CKA_SENSITIVE, false).boolean(CKA_EXTRACTABLE, true)), kOk},
      // C_CreateObject of public keys.
      {"public from n, e", createPublic(rsaPublicTemplate(rsa)), kOk},
      {"public without exponent",
       createPublic(Template()
                        .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                        .ulong(CKA_KEY_TYPE, CKK_RSA)
                        .bytes(CKA_MODULUS, n)),
       rv(CKR_TEMPLATE_INCOMPLETE)},
      {"public without modulus",
       createPublic(Template().ulong(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_PUBLIC_EXPONENT, e)),
       rv(CKR_TEMPLATE_INCOMPLETE)},
      {"public without key type or modulus", createPublic(Template().bytes(CKA_PUBLIC_EXPONENT, e)),
       rv(CKR_TEMPLATE_INCOMPLETE)},
      {"public without key type",
       createPublic(Template().bytes(CKA_MODULUS, n).bytes(CKA_PUBLIC_EXPONENT, e)), kOk},
      {"public DSA", createPublic(Template().ulong(CKA_KEY_TYPE, CKK_DSA).bytes(CKA_MODULUS, n)),
       rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"modulus bits 1024, 128 bytes",
       createPublic(Template()
                        .bytes(CKA_MODULUS, modulus128)
                        .ulong(CKA_MODULUS_BITS, 1024)
                        .bytes(CKA_PUBLIC_EXPONENT, e)),
       kOk},
      {"modulus bits 1024, 129 bytes with a leading zero",
       createPublic(Template()
                        .bytes(CKA_MODULUS, withLeadingZero(modulus128))
                        .ulong(CKA_MODULUS_BITS, 1024)
                        .bytes(CKA_PUBLIC_EXPONENT, e)),
       rv(CKR_TEMPLATE_INCONSISTENT)},
      {"public with a prime", createPublic(rsaPublicTemplate(rsa).bytes(CKA_PRIME, n)),
       rv(CKR_TEMPLATE_INCONSISTENT)},
      {"public local", createPublic(rsaPublicTemplate(rsa).boolean(CKA_LOCAL, true)),
       rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"public unknown attribute", createPublic(rsaPublicTemplate(rsa).text(CKA_APPLICATION, "x")),
       rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"public of class private",
       createPublic(Template()
                        .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
                        .bytes(CKA_MODULUS, n)
                        .bytes(CKA_PUBLIC_EXPONENT, e)),
       rv(CKR_ATTRIBUTE_VALUE_INVALID)},
      {"public bad date", createPublic(rsaPublicTemplate(rsa).text(CKA_START_DATE, "2024-01-")),
       rv(CKR_ATTRIBUTE_VALUE_INVALID)},
      // C_CreateObject of private keys.
      {"private from components", createPrivate(rsaPrivateTemplate(rsa)), kOk},
      {"private without coefficient", createPrivate(rsaPrivateTemplate(rsa, CKA_COEFFICIENT)),
       rv(CKR_TEMPLATE_INCOMPLETE)},
      {"private without modulus", createPrivate(rsaPrivateTemplate(rsa, CKA_MODULUS)),
       rv(CKR_TEMPLATE_INCOMPLETE)},
      {"private not sensitive",
       createPrivate(rsaPrivateTemplate(rsa).boolean(CKA_SENSITIVE, false)),
       rv(CKR_ATTRIBUTE_VALUE_INVALID)},
      {"private not private", createPrivate(rsaPrivateTemplate(rsa).boolean(CKA_PRIVATE, false)),
       rv(CKR_ATTRIBUTE_VALUE_INVALID)},
      {"private modulus bits", createPrivate(rsaPrivateTemplate(rsa).ulong(CKA_MODULUS_BITS, 2048)),
       rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"private EC", createPrivate(Template().ulong(CKA_KEY_TYPE, CKK_EC).bytes(CKA_PRIME_1, n)),
       rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"private without key type or first prime", createPrivate(Template().bytes(CKA_MODULUS, n)),
       rv(CKR_TEMPLATE_INCOMPLETE)},
      // Records of generated keys with templates.
      {"RSA public with a prime", generatedPublic(Kind::kRSA, Template().bytes(CKA_PRIME, n)),
       rv(CKR_TEMPLATE_INCONSISTENT)},
      {"RSA public with EC parameters",
       generatedPublic(Kind::kRSA, Template().bytes(CKA_EC_PARAMS, n)),
       rv(CKR_TEMPLATE_INCONSISTENT)},
      {"RSA public with its modulus and size",
       generatedPublic(
           Kind::kRSA,
           Template().bytes(CKA_MODULUS, withLeadingZero(n)).ulong(CKA_MODULUS_BITS, 2048)),
       kOk},
      {"RSA public with another modulus size",
       generatedPublic(Kind::kRSA, Template().ulong(CKA_MODULUS_BITS, 1024)),
       rv(CKR_TEMPLATE_INCONSISTENT)},
      {"RSA public with another modulus",
       generatedPublic(Kind::kRSA, Template().bytes(CKA_MODULUS, modulus128)),
       rv(CKR_TEMPLATE_INCOMPLETE)},
      {"RSA public with another exponent",
       generatedPublic(Kind::kRSA, Template().bytes(CKA_PUBLIC_EXPONENT, QRNBuffer("\x03"))),
       rv(CKR_TEMPLATE_INCOMPLETE)},
      {"RSA public of key type EC",
       generatedPublic(Kind::kRSA, Template().ulong(CKA_KEY_TYPE, CKK_EC)),
       rv(CKR_TEMPLATE_INCONSISTENT)},
      {"RSA public of key type AES",
       generatedPublic(Kind::kRSA, Template().ulong(CKA_KEY_TYPE, CKK_AES)),
       rv(CKR_ATTRIBUTE_VALUE_INVALID)},
      {"EC public with its curve",
       generatedPublic(Kind::kP256,
                       Template().bytes(CKA_EC_PARAMS, ecParameters(testKey(Kind::kP256)))),
       kOk},
      {"EC public with another curve",
       generatedPublic(Kind::kP256,
                       Template().bytes(CKA_EC_PARAMS, ecParameters(testKey(Kind::kP384)))),
       rv(CKR_TEMPLATE_INCOMPLETE)},
      {"EC public with its point",
       generatedPublic(Kind::kP384,
                       Template().bytes(CKA_EC_POINT, ecPointBitString(testKey(Kind::kP384)))),
       kOk},
      {"EC public with another point",
       generatedPublic(Kind::kP256,
                       Template().bytes(CKA_EC_POINT, ecPointBitString(testKey(Kind::kP384)))),
       rv(CKR_TEMPLATE_INCOMPLETE)},
      {"EC public with a point that is not a BIT STRING",
       generatedPublic(Kind::kP256,
                       Template().bytes(CKA_EC_POINT, ecPublicPoint(testKey(Kind::kP256)))),
       library(qrnerr::kAsnDecode)},
      {"EC public with a modulus", generatedPublic(Kind::kP256, Template().bytes(CKA_MODULUS, n)),
       rv(CKR_TEMPLATE_INCONSISTENT)},
      {"DSA public with EC parameters and its values",
       generatedPublic(
           Kind::kDSA,
           Template().bytes(CKA_EC_PARAMS, n).bytes(CKA_PRIME, n).ulong(CKA_PRIME_BITS, 1)),
       kOk},
      {"EC public with a prime", generatedPublic(Kind::kP256, Template().bytes(CKA_PRIME, n)),
       rv(CKR_TEMPLATE_INCONSISTENT)},
      {"public record of another algorithm",
       outcomeOf([&] { PublicKeyObject(spkiOf(other.get()), AttributeMap(), true); }),
       rv(CKR_ATTRIBUTE_VALUE_INVALID)},
      {"public record that is not DER",
       outcomeOf([&] { PublicKeyObject(QRNBuffer("x"), AttributeMap(), true); }),
       library(qrnerr::kAsnDecode)},
      {"private with modulus bits",
       generatedPrivate(Kind::kRSA, Template().ulong(CKA_MODULUS_BITS, 2048)),
       rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"private local", generatedPrivate(Kind::kRSA, Template().boolean(CKA_LOCAL, true)),
       rv(CKR_ATTRIBUTE_TYPE_INVALID)},
      {"RSA private with its exponent",
       generatedPrivate(Kind::kRSA, Template().bytes(CKA_PRIVATE_EXPONENT, withLeadingZero(d))),
       kOk},
      {"RSA private with another exponent",
       generatedPrivate(Kind::kRSA, Template().bytes(CKA_PRIVATE_EXPONENT, n)),
       rv(CKR_TEMPLATE_INCONSISTENT)},
      {"RSA private with EC parameters",
       generatedPrivate(Kind::kRSA, Template().bytes(CKA_EC_PARAMS, n)),
       rv(CKR_TEMPLATE_INCONSISTENT)},
      {"EC private with a modulus", generatedPrivate(Kind::kP256, Template().bytes(CKA_MODULUS, n)),
       rv(CKR_TEMPLATE_INCONSISTENT)},
      {"EC private with its curve",
       generatedPrivate(Kind::kP256,
                        Template().bytes(CKA_EC_PARAMS, ecParameters(testKey(Kind::kP256)))),
       kOk},
      {"EC private with another curve",
       generatedPrivate(Kind::kP256,
                        Template().bytes(CKA_EC_PARAMS, ecParameters(testKey(Kind::kP384)))),
       rv(CKR_TEMPLATE_INCOMPLETE)},
      {"DSA private with domain values and a value",
       generatedPrivate(Kind::kDSA,
                        Template().bytes(CKA_PRIME, n).bytes(CKA_BASE, n).bytes(CKA_VALUE, n)),
       kOk},
      {"private of class public",
       generatedPrivate(Kind::kP256, Template().ulong(CKA_CLASS, CKO_PUBLIC_KEY)),
       rv(CKR_ATTRIBUTE_VALUE_INVALID)},
      {"private record of another algorithm",
       outcomeOf([&] { PrivateKeyObject(pkiOf(other.get()), AttributeMap(), true); }),
       rv(CKR_ATTRIBUTE_VALUE_INVALID)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// Templates whose answer depends on the profile: EC keys from their
// values, CKA_EC_POINT in its encodings, CKA_MODULUS_BITS against the
// modulus.
TEST(KeyObjects, TemplatesThatDependOnTheProfile) {
  EVP_PKEY* p256 = testKey(Kind::kP256);
  const QRNBuffer curve = ecParameters(p256);
  const QRNBuffer point = ecPublicPoint(p256);
  const QRNBuffer scalar = bnParam(p256, OSSL_PKEY_PARAM_PRIV_KEY);
  QRNBuffer offCurve = point;
  offCurve.getValue()[offCurve.getLength() - 1] ^= 1;
  const QRNBuffer order(kP256Order, sizeof kP256Order);
  QRNBuffer orderLess1 = order;
  orderLess1.getValue()[orderLess1.getLength() - 1] -= 1;
  EVP_PKEY* rsa = testKey(Kind::kRSA);
  QRNBuffer modulus1023(128);
  modulus1023.getValue()[0] = 0x41;
  modulus1023.getValue()[127] = 0x01;
  auto rsa1023 = [&](CK_ULONG bits) {
    Template t;
    t.ulong(CKA_CLASS, CKO_PUBLIC_KEY)
        .bytes(CKA_MODULUS, modulus1023)
        .ulong(CKA_MODULUS_BITS, bits)
        .bytes(CKA_PUBLIC_EXPONENT, QRNBuffer("\x03", 1));
    return t;
  };
  auto createPublic = [](Template t) { PublicKeyObject(t.map(), false); };
  auto createPrivate = [](Template t) { PrivateKeyObject(t.map(), false); };
  auto generatedPublic = [](Kind kind, Template t) {
    PublicKeyObject(spkiOf(testKey(kind)), t.map(), true);
  };
  auto generatedPrivate = [](Kind kind, Template t) {
    PrivateKeyObject(pkiOf(testKey(kind)), t.map(), true);
  };
  const Outcome typeInvalid = rv(CKR_ATTRIBUTE_TYPE_INVALID);
  const Outcome valueInvalid = rv(CKR_ATTRIBUTE_VALUE_INVALID);
  const Outcome incomplete = rv(CKR_TEMPLATE_INCOMPLETE);
  const Outcome inconsistent = rv(CKR_TEMPLATE_INCONSISTENT);
  const struct {
    const char* what;
    std::function<void()> make;
    Outcome classic;
    Outcome modern;
  } cases[] = {
      // C_CreateObject of EC private keys.
      {"EC private key", [&] { createPrivate(ecPrivateTemplate(curve, scalar)); }, typeInvalid,
       kOk},
      {"EC private key with the usual attributes",
       [&] {
         createPrivate(ecPrivateTemplate(curve, scalar)
                           .boolean(CKA_TOKEN, true)
                           .boolean(CKA_PRIVATE, true)
                           .boolean(CKA_SENSITIVE, true)
                           .text(CKA_LABEL, "ec")
                           .text(CKA_ID, "id")
                           .text(CKA_SUBJECT, "subject")
                           .boolean(CKA_SIGN, true)
                           .boolean(CKA_DERIVE, true)
                           .boolean(CKA_DECRYPT, false));
       },
       typeInvalid, kOk},
      {"EC private key, scalar with leading zeros",
       [&] { createPrivate(ecPrivateTemplate(curve, withLeadingZero(withLeadingZero(scalar)))); },
       typeInvalid, kOk},
      {"EC private key, scalar one below the order",
       [&] { createPrivate(ecPrivateTemplate(curve, orderLess1)); }, typeInvalid, kOk},
      {"EC private key, scalar 1",
       [&] { createPrivate(ecPrivateTemplate(curve, QRNBuffer("\x01", 1))); }, typeInvalid, kOk},
      {"EC private key without parameters",
       [&] {
         createPrivate(Template()
                           .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
                           .ulong(CKA_KEY_TYPE, CKK_EC)
                           .bytes(CKA_VALUE, scalar));
       },
       typeInvalid, incomplete},
      {"EC private key without value",
       [&] {
         createPrivate(Template()
                           .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
                           .ulong(CKA_KEY_TYPE, CKK_EC)
                           .bytes(CKA_EC_PARAMS, curve));
       },
       typeInvalid, incomplete},
      {"EC private key, scalar 0",
       [&] { createPrivate(ecPrivateTemplate(curve, QRNBuffer("\x00", 1))); }, typeInvalid,
       valueInvalid},
      {"EC private key, empty scalar",
       [&] { createPrivate(ecPrivateTemplate(curve, QRNBuffer())); }, typeInvalid, valueInvalid},
      {"EC private key, scalar the order", [&] { createPrivate(ecPrivateTemplate(curve, order)); },
       typeInvalid, valueInvalid},
      {"EC private key, scalar longer than the order",
       [&] {
         // 33 bytes whatever the scalar's own length (one in 256 random
         // scalars has a zero top byte, which BN_bn2bin drops).
         QRNBuffer longer(33 - scalar.getLength());
         longer.getValue()[0] = 0x01;
         longer.append(scalar);
         createPrivate(ecPrivateTemplate(curve, longer));
       },
       typeInvalid, valueInvalid},
      {"EC private key on an unknown curve",
       [&] { createPrivate(ecPrivateTemplate(oidDer("1.2.3.4.5"), scalar)); }, typeInvalid,
       valueInvalid},
      {"EC private key, parameters that are not an OID",
       [&] { createPrivate(ecPrivateTemplate(QRNBuffer("\x05\x00", 2), scalar)); }, typeInvalid,
       valueInvalid},
      {"EC private key, parameters with a byte more",
       [&] {
         QRNBuffer params = curve;
         params.append(QRNBuffer("\x00", 1));
         createPrivate(ecPrivateTemplate(params, scalar));
       },
       typeInvalid, valueInvalid},
      {"EC private key, truncated parameters",
       [&] { createPrivate(ecPrivateTemplate(QRNBuffer(curve.getValue(), 4), scalar)); },
       typeInvalid, valueInvalid},
      {"EC private key not sensitive",
       [&] { createPrivate(ecPrivateTemplate(curve, scalar).boolean(CKA_SENSITIVE, false)); },
       typeInvalid, valueInvalid},
      {"EC private key with a modulus",
       [&] { createPrivate(ecPrivateTemplate(curve, scalar).bytes(CKA_MODULUS, scalar)); },
       typeInvalid, inconsistent},
      {"EC private key with modulus bits",
       [&] { createPrivate(ecPrivateTemplate(curve, scalar).ulong(CKA_MODULUS_BITS, 256)); },
       typeInvalid, inconsistent},
      // C_CreateObject of EC public keys.
      {"EC public key, point in an OCTET STRING",
       [&] { createPublic(ecPublicTemplate(curve, octetStringOf(point))); }, typeInvalid, kOk},
      {"EC public key, point in a BIT STRING",
       [&] { createPublic(ecPublicTemplate(curve, ecPointBitString(p256))); }, typeInvalid, kOk},
      {"EC public key, bare point", [&] { createPublic(ecPublicTemplate(curve, point)); },
       typeInvalid, kOk},
      {"EC public key without point",
       [&] { createPublic(Template().ulong(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_PARAMS, curve)); },
       typeInvalid, incomplete},
      {"EC public key without parameters",
       [&] { createPublic(Template().ulong(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_POINT, point)); },
       typeInvalid, incomplete},
      {"EC public key, point off the curve",
       [&] { createPublic(ecPublicTemplate(curve, octetStringOf(offCurve))); }, typeInvalid,
       valueInvalid},
      {"EC public key, point of another curve",
       [&] {
         createPublic(ecPublicTemplate(curve, octetStringOf(ecPublicPoint(testKey(Kind::kP384)))));
       },
       typeInvalid, valueInvalid},
      {"EC public key on an unknown curve",
       [&] { createPublic(ecPublicTemplate(oidDer("1.2.3.4.5"), point)); }, typeInvalid,
       valueInvalid},
      // Records of generated keys with templates.
      {"EC public with its point in an OCTET STRING",
       [&] { generatedPublic(Kind::kP256, Template().bytes(CKA_EC_POINT, octetStringOf(point))); },
       library(qrnerr::kAsnDecode), kOk},
      {"EC public with its bare point",
       [&] { generatedPublic(Kind::kP256, Template().bytes(CKA_EC_POINT, point)); },
       library(qrnerr::kAsnDecode), kOk},
      {"EC public with another point in an OCTET STRING",
       [&] {
         generatedPublic(
             Kind::kP256,
             Template().bytes(CKA_EC_POINT, octetStringOf(ecPublicPoint(testKey(Kind::kP384)))));
       },
       library(qrnerr::kAsnDecode), incomplete},
      // CKA_MODULUS_BITS against the modulus: bytes on classic slots, bits
      // on modern ones.
      {"1023-bit modulus said to be 1023 bits", [&] { createPublic(rsa1023(1023)); }, inconsistent,
       kOk},
      {"1023-bit modulus said to be 1024 bits", [&] { createPublic(rsa1023(1024)); }, kOk,
       inconsistent},
      {"RSA private key with its modulus bits",
       [&] { createPrivate(rsaPrivateTemplate(rsa).ulong(CKA_MODULUS_BITS, 2048)); }, typeInvalid,
       kOk},
      {"RSA private key with other modulus bits",
       [&] { createPrivate(rsaPrivateTemplate(rsa).ulong(CKA_MODULUS_BITS, 2047)); }, typeInvalid,
       inconsistent},
      {"generated RSA private key with its modulus bits",
       [&] { generatedPrivate(Kind::kRSA, Template().ulong(CKA_MODULUS_BITS, 2048)); }, typeInvalid,
       kOk},
      {"generated RSA public key with other modulus bits",
       [&] { generatedPublic(Kind::kRSA, Template().ulong(CKA_MODULUS_BITS, 1024)); }, inconsistent,
       inconsistent},
  };
  for (const auto& c : cases) {
    for (const Profile* profile : {kClassic, kModern}) {
      SCOPED_TRACE(std::string(c.what) + " on " + profile->name);
      const CallProfile scope(profile);
      EXPECT_EQ(outcomeOf(c.make), profile == kClassic ? c.classic : c.modern);
    }
  }
}

// An EC private key made from its scalar is the key itself, with its public
// point: it signs for the public key, answers its curve, gives the key
// identifier of its public key and holds the record OpenSSL writes for it.
TEST(PrivateKeyObject, EcKeyFromItsScalar) {
  const CallProfile modern(kModern);
  for (Kind kind : {Kind::kP256, Kind::kP384}) {
    SCOPED_TRACE(kindName(kind));
    EVP_PKEY* ec = testKey(kind);
    const QRNBuffer scalar = bnParam(ec, OSSL_PKEY_PARAM_PRIV_KEY);
    // Without its leading zero bytes, as clients send it, and with one.
    for (const QRNBuffer& value : {scalar, withLeadingZero(scalar)}) {
      Template t = ecPrivateTemplate(ecParameters(ec), value);
      t.text(CKA_ID, "ec id");
      const PrivateKeyObject object(t.map(), false);
      EXPECT_EQ(object.getKeyType(), static_cast<CK_KEY_TYPE>(CKK_EC));
      expectValue(object, CKA_EC_PARAMS, ecParameters(ec));
      expectValue(object, CKA_ID, QRNBuffer("ec id"));
      expectValue(object, CKA_SIGN, boolBytes(true));
      expectValue(object, CKA_DECRYPT, boolBytes(false));
      expectValue(object, CKA_LOCAL, boolBytes(false));
      expectRefused(object, CKA_VALUE, rv(CKR_ATTRIBUTE_SENSITIVE));
      const QRNBuffer record = object.getPrivateKeyInfo();
      EXPECT_TRUE(record.isSensitive());
      EXPECT_TRUE(record == pkiOf(ec));
      const QRNKRYKey key = object.getKryKey();
      EXPECT_TRUE(verifyWith(ec, signWith(key.getPKey())));
      EXPECT_TRUE(QRNKRYUtility::convertPublicKey(key) == spkiOf(ec));
      EXPECT_TRUE(computeKeyId(QRNKRYUtility::convertPublicKey(key)) == computeKeyId(spkiOf(ec)));
    }
  }
}

TEST(KeyObjects, GeneratedKeysAreLocal) {
  expectValue(*publicObject(Kind::kP256), CKA_LOCAL, boolBytes(true));
  expectValue(*privateObject(Kind::kP256), CKA_LOCAL, boolBytes(true));
  const auto key = privateObject(Kind::kRSA, Template().text(CKA_LABEL, "k1").text(CKA_ID, "id"));
  expectValue(*key, CKA_PRIVATE, boolBytes(true));
  expectValue(*key, CKA_SENSITIVE, boolBytes(true));
  expectValue(*key, CKA_EXTRACTABLE, boolBytes(false));
  expectValue(*key, CKA_ALWAYS_SENSITIVE, boolBytes(true));
  expectValue(*key, CKA_NEVER_EXTRACTABLE, boolBytes(true));
  expectValue(*key, CKA_SIGN_RECOVER, boolBytes(false));
  expectValue(*key, CKA_UNWRAP, boolBytes(false));
  expectValue(*key, CKA_LABEL, QRNBuffer("k1"));
  expectValue(*key, CKA_ID, QRNBuffer("id"));
}

// A derived key is protected only as far as its origin was: the module's
// own private keys always are, so only here is an unprotected base seen.
TEST(KeyObjects, DerivedSecretKeysInheritTheirOriginsProtection) {
  const CallProfile modern(kModern);
  const struct {
    SecretKeyObject::Origin origin;
    bool alwaysSensitive;
    bool neverExtractable;
  } cases[] = {
      {{.local = false, .alwaysSensitive = true, .neverExtractable = true}, true, true},
      {{.local = false, .alwaysSensitive = false, .neverExtractable = true}, false, true},
      {{.local = false, .alwaysSensitive = true, .neverExtractable = false}, true, false},
  };
  for (const auto& c : cases) {
    // The template asks for the most protection.
    const SecretKeyObject key(
        CKK_AES, kAesKey,
        Template().boolean(CKA_SENSITIVE, true).boolean(CKA_EXTRACTABLE, false).map(), c.origin);
    expectValue(key, CKA_LOCAL, boolBytes(false));
    expectValue(key, CKA_ALWAYS_SENSITIVE, boolBytes(c.alwaysSensitive));
    expectValue(key, CKA_NEVER_EXTRACTABLE, boolBytes(c.neverExtractable));
  }
}

TEST(KeyObjects, StoredKeysTakeTheirValues) {
  const PublicKeyObject pub(
      spkiOf(testKey(Kind::kP256)),
      KeyValues{.local = true,
                .label = QRNBuffer("label"),
                .subject = QRNBuffer("subject"),
                .id = QRNBuffer("id"),
                .token = true,
                .isPrivate = true,
                .modifiable = false,
                .startDate = {'2', '0', '2', '4', '0', '1', '0', '1'},
                .derive = true},
      PublicKeyFlags{.encrypt = false, .verify = false, .verifyRecover = true, .wrap = true});
  expectValue(pub, CKA_TOKEN, boolBytes(true));
  expectValue(pub, CKA_PRIVATE, boolBytes(true));
  expectValue(pub, CKA_MODIFIABLE, boolBytes(false));
  expectValue(pub, CKA_START_DATE, QRNBuffer("20240101"));
  expectValue(pub, CKA_DERIVE, boolBytes(true));
  expectValue(pub, CKA_SUBJECT, QRNBuffer("subject"));
  expectValue(pub, CKA_KEY_TYPE, ulongBytes(CKK_EC));
  EXPECT_TRUE(pub.getVerifyRecoverFlag());
  const PrivateKeyObject priv(pkiOf(testKey(Kind::kDSA)), KeyValues{.token = true},
                              PrivateKeyFlags{.sensitive = false,
                                              .signRecover = true,
                                              .unwrap = true,
                                              .extractable = true,
                                              .alwaysSensitive = false,
                                              .neverExtractable = false});
  expectValue(priv, CKA_PRIVATE, boolBytes(true));
  expectValue(priv, CKA_SENSITIVE, boolBytes(false));
  expectValue(priv, CKA_SIGN_RECOVER, boolBytes(true));
  expectValue(priv, CKA_KEY_TYPE, ulongBytes(CKK_DSA));
  EXPECT_TRUE(priv.getPrivateKeyInfo() == pkiOf(testKey(Kind::kDSA)));
}

// ---- private-key protection ----------------------------------------------------

TEST(PrivateKeyObject, ValueIsNotGivenOut) {
  expectRefused(*privateObject(Kind::kRSA), CKA_VALUE, rv(CKR_ATTRIBUTE_SENSITIVE));
  expectRefused(*privateObject(Kind::kP256), CKA_VALUE, rv(CKR_ATTRIBUTE_SENSITIVE));
  auto stored = [](bool sensitive, bool extractable) {
    return PrivateKeyObject(pkiOf(testKey(Kind::kP256)), KeyValues{.token = true},
                            PrivateKeyFlags{.sensitive = sensitive,
                                            .extractable = extractable,
                                            .alwaysSensitive = false,
                                            .neverExtractable = false});
  };
  expectRefused(stored(false, false), CKA_VALUE, rv(CKR_ATTRIBUTE_SENSITIVE));
  expectRefused(stored(true, true), CKA_VALUE, rv(CKR_ATTRIBUTE_SENSITIVE));
  // Only a stored key marked neither sensitive nor unextractable answers.
  EXPECT_EQ(readAttribute(stored(false, true), CKA_VALUE).outcome, kOk);
}

TEST(PrivateKeyObject, ProtectedRecordHoldsNoPlainKey) {
  EVP_PKEY* rsa = testKey(Kind::kRSA);
  const QRNBuffer pki = pkiOf(rsa);
  std::vector<std::unique_ptr<PrivateKeyObject>> objects;
  objects.push_back(privateObject(Kind::kRSA));
  objects.push_back(std::make_unique<PrivateKeyObject>(rsaPrivateTemplate(rsa).map(), false));
  for (const auto& object : objects) {
    const QRNBuffer& record = object->getProtectedRecord();
    for (const char* part : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                             OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
      const QRNBuffer secret = bnParam(rsa, part);
      for (size_t at = 0; at + 8 <= secret.getLength(); at += 8) {
        EXPECT_FALSE(contains(record, secret.getValue() + at, 8)) << part << " at " << at;
      }
    }
    EXPECT_TRUE(object->getPrivateKeyInfo() == pki);
    EXPECT_TRUE(object->getPrivateKeyInfo().isSensitive());
  }
  // Two objects of one key hold different records (fresh salt and IV).
  EXPECT_FALSE(privateObject(Kind::kRSA)->getProtectedRecord() ==
               privateObject(Kind::kRSA)->getProtectedRecord());

  EVP_PKEY* ec = testKey(Kind::kP256);
  const QRNBuffer scalar = bnParam(ec, OSSL_PKEY_PARAM_PRIV_KEY);
  const auto ecObject = privateObject(Kind::kP256);
  const QRNBuffer& record = ecObject->getProtectedRecord();
  for (size_t at = 0; at + 8 <= scalar.getLength(); at += 4) {
    EXPECT_FALSE(contains(record, scalar.getValue() + at, 8)) << at;
  }
}

TEST(KeyObjects, InMemoryKeyPassword) {
  const QRNBuffer& password = inMemoryKeyPassword();
  EXPECT_EQ(&password, &inMemoryKeyPassword());
  EXPECT_EQ(password.getLength(), 128u);
  EXPECT_TRUE(password.isSensitive());
  EXPECT_FALSE(password == QRNBuffer(128));
}

// ---- copies ----------------------------------------------------------------------

TEST(KeyObjects, ClonesKeepHandleAndValues) {
  const Template labels =
      Template().text(CKA_LABEL, "label").text(CKA_SUBJECT, "subject").text(CKA_ID, "id");
  std::vector<std::unique_ptr<KeyObject>> objects;
  objects.push_back(secretObject(CKK_AES, kAesKey, labels));
  objects.push_back(publicObject(Kind::kRSA, labels));
  objects.push_back(privateObject(Kind::kP256, labels));
  objects.push_back(privateObject(Kind::kRSA, labels));
  for (const auto& object : objects) {
    const std::unique_ptr<Object> copy = object->clone();
    EXPECT_EQ(copy->getHandle(), object->getHandle());
    EXPECT_EQ(copy->getClass(), object->getClass());
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_SUBJECT, CKA_ID, CKA_KEY_TYPE, CKA_LOCAL,
                                   CKA_MODULUS, CKA_EC_PARAMS, CKA_SENSITIVE, CKA_ENCRYPT}) {
      const Read original = readAttribute(*object, type);
      const Read copied = readAttribute(*copy, type);
      EXPECT_EQ(copied.outcome, original.outcome) << type;
      EXPECT_TRUE(copied.value == original.value) << type;
    }
    const QRNKRYKey key = static_cast<const KeyObject&>(*copy).getKryKey();
    EXPECT_EQ(key.getAlgorithm(), object->getKryKey().getAlgorithm());
  }
}

// ---- library keys --------------------------------------------------------------

TEST(KeyObjects, LibraryKeysSignAndVerify) {
  for (auto [kind, algorithm] : {std::pair{Kind::kRSA, QRNKRYKey::kAlgorithmRSA},
                                 std::pair{Kind::kDSA, QRNKRYKey::kAlgorithmDSA},
                                 std::pair{Kind::kP256, QRNKRYKey::kAlgorithmEC},
                                 std::pair{Kind::kP384, QRNKRYKey::kAlgorithmEC}}) {
    SCOPED_TRACE(kindName(kind));
    EVP_PKEY* original = testKey(kind);
    const QRNKRYKey privateKey = privateObject(kind)->getKryKey();
    EXPECT_EQ(privateKey.getAlgorithm(), algorithm);
    EXPECT_EQ(privateKey.getType(), QRNKRYKey::kTypePrivate);
    const QRNBuffer sig = signWith(privateKey.getPKey());
    ASSERT_FALSE(sig.isEmpty());
    EXPECT_TRUE(verifyWith(original, sig));

    const QRNKRYKey publicKey = publicObject(kind)->getKryKey();
    EXPECT_EQ(publicKey.getAlgorithm(), algorithm);
    EXPECT_TRUE(verifyWith(publicKey.getPKey(), signWith(original)));
    // Back to records.
    EXPECT_TRUE(QRNKRYUtility::convertPublicKey(privateKey) == spkiOf(original));
    EXPECT_TRUE(keyKindOf(QRNKRYUtility::convertPrivateKey(privateKey)) ==
                keyKindOf(pkiOf(original)));
  }
  // RSA keys created from their values are the same keys.
  EVP_PKEY* rsa = testKey(Kind::kRSA);
  const PrivateKeyObject created(rsaPrivateTemplate(rsa).map(), false);
  EXPECT_TRUE(verifyWith(rsa, signWith(created.getKryKey().getPKey())));
  const PublicKeyObject createdPublic(rsaPublicTemplate(rsa).map(), false);
  EXPECT_TRUE(verifyWith(createdPublic.getKryKey().getPKey(), signWith(rsa)));
}

// ---- trace -----------------------------------------------------------------------

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kTraceChildVariable = "QRN_KEYOBJECTS_TRACE_CHILD";

// Runs in a child process whose default trace writes to the file named by
// QRN_TRACE_FILE (the default trace is configured once, at start-up).
TEST(KeyObjectTraceChild, KeepsKeyBytesOut) {
  const char* path = std::getenv("QRN_TRACE_FILE");
  if (std::getenv(kTraceChildVariable) == nullptr || path == nullptr) {
    GTEST_SKIP() << "runs inside KeyObjectTrace.KeepsKeyBytesOut";
  }
  EVP_PKEY* rsa = testKey(Kind::kRSA);
  const PrivateKeyObject created(rsaPrivateTemplate(rsa).map(), false);
  const auto ec = privateObject(Kind::kP256);
  const auto secret = secretObject(CKK_AES, kAesKey);
  for (const KeyObject* object :
       {static_cast<const KeyObject*>(&created), static_cast<const KeyObject*>(ec.get()),
        static_cast<const KeyObject*>(secret.get())}) {
    object->clone();
    object->getKryKey();
    readAttribute(*object, CKA_MODULUS);
    readAttribute(*object, CKA_VALUE);
  }
  EXPECT_EQ(outcomeOf([&] {
              PrivateKeyObject(pkiOf(testKey(Kind::kP256)),
                               Template().text(CKA_APPLICATION, "x").map(), true);
            }),
            rv(CKR_ATTRIBUTE_TYPE_INVALID));
  EXPECT_EQ(outcomeOf([&] { publicObject(Kind::kP256, Template().boolean(CKA_LOCAL, true)); }),
            rv(CKR_ATTRIBUTE_TYPE_INVALID));

  const QRNBuffer trace(std::string_view(readFile(path)));
  const std::string text(trace.asText());
  EXPECT_NE(text.find("PrivateKeyObject constructor"), std::string::npos);
  EXPECT_NE(text.find("PrivateKeyObject cpy"), std::string::npos);
  EXPECT_NE(text.find("KeyObject cpy"), std::string::npos);
  // CKA_APPLICATION is 16; CKA_LOCAL is refused without a line.
  EXPECT_NE(text.find("comp=0x200 level=0x1 pkcs11driverobjects["), std::string::npos);
  EXPECT_NE(text.find("unknown attribute 16\n"), std::string::npos);
  EXPECT_EQ(text.find("unknown attribute 355"), std::string::npos);

  std::vector<QRNBuffer> secrets = {kAesKey, inMemoryKeyPassword(),
                                    bnParam(rsa, OSSL_PKEY_PARAM_RSA_D),
                                    bnParam(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1),
                                    bnParam(testKey(Kind::kP256), OSSL_PKEY_PARAM_PRIV_KEY)};
  for (const QRNBuffer& secret : secrets) {
    for (bool upper : {false, true}) {
      const QRNBuffer hex = hexOf(secret, upper);
      EXPECT_FALSE(contains(trace, hex.getValue(), std::min<size_t>(hex.getLength(), 16)));
    }
    EXPECT_FALSE(contains(trace, secret.getValue(), std::min<size_t>(secret.getLength(), 8)));
  }
}

// This executable runs again with only KeyObjectTraceChild, its output in
// a file that is shown when it fails.
TEST(KeyObjectTrace, KeepsKeyBytesOut) {
  const qrntest::TempDir dir("qrn-keytrace");
  const std::string path = dir.file("trace");
  std::ofstream(path, std::ios::binary).flush();
  const qrntest::ScopedEnv traceFile("QRN_TRACE_FILE", path);
  const qrntest::ScopedEnv traceLevel("QRN_TRACE_LEVEL", std::nullopt);
  const qrntest::ScopedEnv inChild(kTraceChildVariable, std::string("1"));
  const std::string output = dir.file("output");
  std::string why;
  const int status = qrntest::runAndWait(
      {qrntest::executablePath(), "--gtest_filter=KeyObjectTraceChild.KeepsKeyBytesOut"}, output,
      &why);
  EXPECT_EQ(status, 0) << why << "\nthe child's output:\n" << readFile(output);
  EXPECT_NE(readFile(path).find("KeyObject constructor"), std::string::npos);
}

}  // namespace
