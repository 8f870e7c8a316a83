// Verification, raw RSA, ECDSA of a given digest, RSASSA-PSS and RSAES-OAEP:
// published vectors (each also checked with OpenSSL's own calls), round
// trips checked independently by OpenSSL, and the refusals.
//
// Vector sources: RSASSA-PSS, the PKCS #1 v2.1 test vectors of RSA
// Laboratories (pss-vect.txt, Examples 1.1, 1.4 and 2.4; SHA-1, MGF1-SHA-1,
// 20-byte salt); RSAES-OAEP, the same collection (oaep-vect.txt, Examples 1.1
// and 1.2; SHA-1, MGF1-SHA-1, no label); ECDSA, RFC 6979 A.2.5 (P-256, SHA-256,
// messages "sample" and "test").
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "keys/qrnkeyconversion.h"
#include "kry/qrnkryalgorithm.h"
#include "kry/qrnkrykey.h"
#include "kry/qrnkryutility.h"
#include "krysupport.h"

namespace krytest {
namespace {

// --- Keys from published components ------------------------------------------

using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// A provider key built from named parameters (hex numbers, or octets for the
// EC point); selection says public or private.
struct Component {
  const char* name;
  const char* hexValue;
  bool octets = false;
};

PkeyPtr fromData(const char* type, const char* group, std::vector<Component> components,
                 int selection) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  std::vector<BnPtr> numbers;
  std::vector<QRNBuffer> octets;
  octets.reserve(components.size());
  if (group != nullptr) {
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  }
  for (const Component& c : components) {
    const QRNBuffer bytes = hex(c.hexValue);
    if (c.octets) {
      octets.push_back(bytes);
      OSSL_PARAM_BLD_push_octet_string(bld.get(), c.name, octets.back().getValue(),
                                       octets.back().getLength());
    } else {
      numbers.emplace_back(
          BN_bin2bn(bytes.getValue(), static_cast<int>(bytes.getLength()), nullptr), BN_free);
      OSSL_PARAM_BLD_push_BN(bld.get(), c.name, numbers.back().get());
    }
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(qrnLibCtx(), type, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    ERR_clear_error();
    throw std::runtime_error("key from published components not built");
  }
  return PkeyPtr(key, EVP_PKEY_free);
}

// The key both ways the module meets keys: as OpenSSL's provider key, and
// converted through its records (legacy RSA and EC keys).
std::vector<QRNKRYKey> publicForms(PkeyPtr key) {
  const QRNKRYKey provider = QRNKRYKey::publicKey(key.release());
  return {provider, QRNKRYUtility::convertPublicKey(QRNKRYUtility::convertPublicKey(provider))};
}

std::vector<QRNKRYKey> privateForms(PkeyPtr key) {
  const QRNKRYKey provider = QRNKRYKey::privateKey(key.release());
  return {provider, QRNKRYUtility::convertPrivateKey(QRNKRYUtility::convertPrivateKey(provider))};
}

// pss-vect.txt, Example 1: a 1024-bit key.
const char* const kPss1Modulus =
    "a56e4a0e701017589a5187dc7ea841d156f2ec0e36ad52a44dfeb1e61f7ad991"
    "d8c51056ffedb162b4c0f283a12a88a394dff526ab7291cbb307ceabfce0b1df"
    "d5cd9508096d5b2b8b6df5d671ef6377c0921cb23c270a70e2598e6ff89d19f1"
    "05acc2d3f0cb35f29280e1386b6f64c4ef22e1e1f20d0ce8cffb2249bd9a2137";
// Example 2: a 1025-bit key, whose encoded message is one byte shorter than
// the modulus.
const char* const kPss2Modulus =
    "01d40c1bcf97a68ae7cdbd8a7bf3e34fa19dcca4ef75a47454375f94514d88fe"
    "d006fb829f8419ff87d6315da68a1ff3a0938e9abb3464011c303ad99199cf0c"
    "7c7a8b477dce829e8844f625b115e5e9c4a59cf8f8113b6834336a2fd2689b47"
    "2cbb5e5cabe674350c59b6c17e176874fb42f8fc3d176a017edc61fd326c4b33"
    "c9";
const char* const kExponent65537 = "010001";

PkeyPtr rsaPublic(const char* modulus) {
  return fromData("RSA", nullptr,
                  {{OSSL_PKEY_PARAM_RSA_N, modulus}, {OSSL_PKEY_PARAM_RSA_E, kExponent65537}},
                  EVP_PKEY_PUBLIC_KEY);
}

struct PssVector {
  const char* name;
  const char* modulus;
  const char* message;
  const char* signature;
};

const PssVector kPssVectors[] = {
    {"PSS Example 1.1", kPss1Modulus,
     "cdc87da223d786df3b45e0bbbc721326d1ee2af806cc315475cc6f0d9c66e1b6"
     "2371d45ce2392e1ac92844c310102f156a0d8d52c1f4c40ba3aa65095786cb76"
     "9757a6563ba958fed0bcc984e8b517a3d5f515b23b8a41e74aa867693f90dfb0"
     "61a6e86dfaaee64472c00e5f20945729cbebe77f06ce78e08f4098fba41f9d61"
     "93c0317e8b60d4b6084acb42d29e3808a3bc372d85e331170fcbf7cc72d0b71c"
     "296648b3a4d10f416295d0807aa625cab2744fd9ea8fd223c42537029828bd16"
     "be02546f130fd2e33b936d2676e08aed1b73318b750a0167d0",
     "9074308fb598e9701b2294388e52f971faac2b60a5145af185df5287b5ed2887"
     "e57ce7fd44dc8634e407c8e0e4360bc226f3ec227f9d9e54638e8d31f5051215"
     "df6ebb9c2f9579aa77598a38f914b5b9c1bd83c4e2f9f382a0d0aa3542ffee65"
     "984a601bc69eb28deb27dca12c82c2d4c3f66cd500f1ff2b994d8a4e30cbb33c"},
    {"PSS Example 1.4", kPss1Modulus, "bc656747fa9eafb3f0",
     "4609793b23e9d09362dc21bb47da0b4f3a7622649a47d464019b9aeafe53359c"
     "178c91cd58ba6bcb78be0346a7bc637f4b873d4bab38ee661f199634c547a1ad"
     "8442e03da015b136e543f7ab07c0c13e4225b8de8cce25d4f6eb8400f81f7e18"
     "33b7ee6e334d370964ca79fdb872b4d75223b5eeb08101591fb532d155a6de87"},
    {"PSS Example 2.4", kPss2Modulus,
     "a7182c83ac18be6570a106aa9d5c4e3dbbd4afaeb0c60c4a23e1969d79ff",
     "009cd2f4edbe23e12346ae8c76dd9ad3230a62076141f16c152ba18513a48ef6"
     "f010e0e37fd3df10a1ec629a0cb5a3b5d2893007298c30936a95903b6ba85555"
     "d9ec3673a06108fd62a2fda56d1ce2e85c4db6b24a81ca3b496c36d4fd06eb7c"
     "9166d8e94877c42bea622b3bfe9251fdc21d8d5371badad78a488214796335b4"
     "0b"},
};

// OpenSSL's RSASSA-PSS verification of a message (EVP_DigestVerify) or of
// its digest (EVP_PKEY_verify).
bool opensslPssVerifies(EVP_PKEY* key, const char* digest, const char* mgfDigest, int salt,
                        const QRNBuffer& data, bool hashFirst, const QRNBuffer& sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  PkeyCtxPtr own(nullptr, EVP_PKEY_CTX_free);
  EVP_PKEY_CTX* ctx = nullptr;
  bool ok = false;
  if (hashFirst) {
    ok = EVP_DigestVerifyInit_ex(md.get(), &ctx, digest, qrnLibCtx(), nullptr, key, nullptr) == 1;
  } else {
    const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> method(
        EVP_MD_fetch(qrnLibCtx(), digest, nullptr), EVP_MD_free);
    own.reset(EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), key, nullptr));
    ctx = own.get();
    ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, method.get()) == 1;
  }
  ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
       EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, mgfDigest, nullptr) == 1 &&
       EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt) == 1;
  if (ok) {
    ok = hashFirst ? EVP_DigestVerify(md.get(), sig.getValue(), sig.getLength(), data.getValue(),
                                      data.getLength()) == 1
                   : EVP_PKEY_verify(ctx, sig.getValue(), sig.getLength(), data.getValue(),
                                     data.getLength()) == 1;
  }
  ERR_clear_error();
  return ok;
}

QRNBuffer digestOf(QRNDigestKind kind, const QRNBuffer& data) {
  auto digest = factory().makeDigest(kind);
  return run(*digest, data);
}

// Runs a verification; the error number it throws, or 0 when it verifies.
int verifyCode(QRNKRYVerifyAlgorithm& verify, const QRNBuffer& data, const QRNBuffer& signature,
               size_t chunk = 0) {
  try {
    verify.setSignature(signature.get());
    run(verify, data, chunk);
    return 0;
  } catch (const QRNKRYException& e) {
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left behind";
    return e.getError();
  }
}

TEST(KryPss, PublishedSignaturesVerify) {
  const QRNPSSParameters sha1Salt20{QRNDigestKind::SHA1, QRNDigestKind::SHA1, 20};
  for (const PssVector& v : kPssVectors) {
    SCOPED_TRACE(v.name);
    const QRNBuffer message = hex(v.message);
    const QRNBuffer signature = hex(v.signature);
    QRNBuffer damaged = signature;
    damaged.getValue()[damaged.getLength() - 1] ^= 0x01;
    for (const QRNKRYKey& key : publicForms(rsaPublic(v.modulus))) {
      EXPECT_TRUE(opensslPssVerifies(key.getPKey(), "SHA1", "SHA1", 20, message, true, signature));
      for (const size_t chunk : {size_t{0}, size_t{5}}) {
        auto verify = factory().makePSSVerification(sha1Salt20, true, key);
        EXPECT_EQ(verifyCode(*verify, message, signature, chunk), 0) << chunk;
      }
      auto prehashed = factory().makePSSVerification(sha1Salt20, false, key);
      EXPECT_EQ(verifyCode(*prehashed, digestOf(QRNDigestKind::SHA1, message), signature), 0);
      auto damagedCheck = factory().makePSSVerification(sha1Salt20, true, key);
      EXPECT_EQ(verifyCode(*damagedCheck, message, damaged), qrnerr::kSignatureInvalid);
      // The salt length is part of the check.
      const QRNPSSParameters salt19{QRNDigestKind::SHA1, QRNDigestKind::SHA1, 19};
      auto otherSalt = factory().makePSSVerification(salt19, true, key);
      EXPECT_EQ(verifyCode(*otherSalt, message, signature), qrnerr::kSignatureInvalid);
    }
  }
}

// --- RSAES-OAEP --------------------------------------------------------------

// oaep-vect.txt, Example 1: a 1024-bit key.
PkeyPtr oaepKey() {
  return fromData("RSA", nullptr,
                  {{OSSL_PKEY_PARAM_RSA_N,
                    "a8b3b284af8eb50b387034a860f146c4919f318763cd6c5598c8ae4811a1e0ab"
                    "c4c7e0b082d693a5e7fced675cf4668512772c0cbc64a742c6c630f533c8cc72"
                    "f62ae833c40bf25842e984bb78bdbf97c0107d55bdb662f5c4e0fab9845cb514"
                    "8ef7392dd3aaff93ae1e6b667bb3d4247616d4f5ba10d4cfd226de88d39f16fb"},
                   {OSSL_PKEY_PARAM_RSA_E, kExponent65537},
                   {OSSL_PKEY_PARAM_RSA_D,
                    "53339cfdb79fc8466a655c7316aca85c55fd8f6dd898fdaf119517ef4f52e8fd"
                    "8e258df93fee180fa0e4ab29693cd83b152a553d4ac4d1812b8b9fa5af0e7f55"
                    "fe7304df41570926f3311f15c4d65a732c483116ee3d3d2d0af3549ad9bf7cbf"
                    "b78ad884f84d5beb04724dc7369b31def37d0cf539e9cfcdd3de653729ead5d1"},
                   {OSSL_PKEY_PARAM_RSA_FACTOR1,
                    "d32737e7267ffe1341b2d5c0d150a81b586fb3132bed2f8d5262864a9cb9f30a"
                    "f38be448598d413a172efb802c21acf1c11c520c2f26a471dcad212eac7ca39d"},
                   {OSSL_PKEY_PARAM_RSA_FACTOR2,
                    "cc8853d1d54da630fac004f471f281c7b8982d8224a490edbeb33d3e3d5cc93c"
                    "4765703d1dd791642f1f116a0dd852be2419b2af72bfe9a030e860b0288b5d77"},
                   {OSSL_PKEY_PARAM_RSA_EXPONENT1,
                    "0e12bf1718e9cef5599ba1c3882fe8046a90874eefce8f2ccc20e4f2741fb0a3"
                    "3a3848aec9c9305fbecbd2d76819967d4671acc6431e4037968db37878e695c1"},
                   {OSSL_PKEY_PARAM_RSA_EXPONENT2,
                    "95297b0f95a2fa67d00707d609dfd4fc05c89dafc2ef6d6ea55bec771ea33373"
                    "4d9251e79082ecda866efef13c459e1a631386b7e354c899f5f112ca85d71583"},
                   {OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
                    "4f456c502493bdc0ed2ab756a3a6ed4d67352a697d4216e93212b127a63d5411"
                    "ce6fa98d5dbefd73263e3728142743818166ed7dd63687dd2a8ca1d2f4fbd8e1"}},
                  EVP_PKEY_KEYPAIR);
}

struct OaepVector {
  const char* name;
  const char* message;
  const char* ciphertext;
};

const OaepVector kOaepVectors[] = {
    {"OAEP Example 1.1", "6628194e12073db03ba94cda9ef9532397d50dba79b987004afefe34",
     "354fe67b4a126d5d35fe36c777791a3f7ba13def484e2d3908aff722fad468fb"
     "21696de95d0be911c2d3174f8afcc201035f7b6d8e69402de5451618c21a535f"
     "a9d7bfc5b8dd9fc243f8cf927db31322d6e881eaa91a996170e657a05a266426"
     "d98c88003f8477c1227094a0d9fa1e8c4024309ce1ecccb5210035d47ac72e8a"},
    {"OAEP Example 1.2", "750c4047f547e8e41411856523298ac9bae245efaf1397fbe56f9dd5",
     "640db1acc58e0568fe5407e5f9b701dff8c3c91e716c536fc7fcec6cb5b71c11"
     "65988d4a279e1577d730fc7a29932e3f00c81515236d8d8e31017a7a09df4352"
     "d904cdeb79aa583adcc31ea698a4c05283daba9089be5491f67c1a4ee48dc74b"
     "bbe6643aef846679b4cb395a352d5ed115912df696ffe0702932946d71492b44"},
};

// OpenSSL's own RSAES-OAEP; "<refused>" when it fails.
QRNBuffer opensslOaep(EVP_PKEY* key, bool encrypt, const char* digest, const char* mgfDigest,
                      const QRNBuffer& label, const QRNBuffer& in) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), key, nullptr), EVP_PKEY_CTX_free);
  QRNBuffer out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t n = out.getLength();
  bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), digest, nullptr) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), mgfDigest, nullptr) == 1;
  if (ok && !label.isEmpty()) {
    void* copy = OPENSSL_memdup(label.getValue(), label.getLength());
    ok =
        EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.getLength())) == 1;
    if (!ok) OPENSSL_free(copy);
  }
  ok = ok &&
       (encrypt
            ? EVP_PKEY_encrypt(ctx.get(), out.getValue(), &n, in.getValue(), in.getLength())
            : EVP_PKEY_decrypt(ctx.get(), out.getValue(), &n, in.getValue(), in.getLength())) == 1;
  ERR_clear_error();
  if (!ok) return text("<refused>");
  out.resize(n);
  return out;
}

TEST(KryOaep, PublishedCiphertextsDecrypt) {
  const QRNOAEPParameters sha1{QRNDigestKind::SHA1, QRNDigestKind::SHA1, QRNBuffer()};
  for (const QRNKRYKey& key : privateForms(oaepKey())) {
    for (const OaepVector& v : kOaepVectors) {
      SCOPED_TRACE(v.name);
      EXPECT_EQ(
          toHex(opensslOaep(key.getPKey(), false, "SHA1", "SHA1", QRNBuffer(), hex(v.ciphertext))),
          v.message);
      auto decrypt = factory().makeOAEPDecryption(sha1, key);
      const QRNBuffer plain = run(*decrypt, hex(v.ciphertext), 7);
      EXPECT_EQ(toHex(plain), v.message);
    }
  }
}

TEST(KryOaep, RoundTripsCheckedByOpenSSL) {
  const struct {
    const char* key;
    QRNDigestKind digest;
    QRNDigestKind mgfDigest;
    const char* digestName;
    const char* mgfName;
  } cases[] = {
      {"rsa", QRNDigestKind::SHA1, QRNDigestKind::SHA1, "SHA1", "SHA1"},
      {"rsa", QRNDigestKind::SHA256, QRNDigestKind::SHA256, "SHA256", "SHA256"},
      {"rsa", QRNDigestKind::SHA224, QRNDigestKind::SHA1, "SHA224", "SHA1"},
      {"rsa", QRNDigestKind::SHA384, QRNDigestKind::SHA512, "SHA384", "SHA512"},
      {"rsa2048", QRNDigestKind::SHA512, QRNDigestKind::SHA256, "SHA512", "SHA256"},
  };
  for (const auto& c : cases) {
    for (const QRNBuffer& label : {QRNBuffer(), text("a label"), hex("00")}) {
      SCOPED_TRACE(std::string(c.key) + " " + c.digestName + "/" + c.mgfName + " label " +
                   toHex(label));
      const Pair& rsa = keys(c.key);
      const size_t k = static_cast<size_t>(EVP_PKEY_get_size(rsa.publicKey.getPKey()));
      const size_t maxData = k - 2 * digestOf(c.digest, QRNBuffer()).getLength() - 2;
      const QRNOAEPParameters parameters{c.digest, c.mgfDigest, label};
      for (const size_t length : {size_t{0}, size_t{1}, maxData}) {
        const QRNBuffer message = repeated("m", length);
        auto encrypt = factory().makeOAEPEncryption(parameters, rsa.publicKey);
        const QRNBuffer ciphertext = run(*encrypt, message, 3);
        ASSERT_EQ(ciphertext.getLength(), k);
        EXPECT_EQ(opensslOaep(rsa.privateKey.getPKey(), false, c.digestName, c.mgfName, label,
                              ciphertext),
                  message)
            << length;
        auto decrypt = factory().makeOAEPDecryption(parameters, rsa.privateKey);
        EXPECT_EQ(run(*decrypt, ciphertext), message) << length;
        // And OpenSSL's ciphertext decrypts here.
        const QRNBuffer theirs =
            opensslOaep(rsa.publicKey.getPKey(), true, c.digestName, c.mgfName, label, message);
        auto decryptTheirs = factory().makeOAEPDecryption(parameters, rsa.privateKey);
        EXPECT_EQ(run(*decryptTheirs, theirs), message) << length;
      }
      // Randomised: the same message encrypts differently each time.
      auto first = factory().makeOAEPEncryption(parameters, rsa.publicKey);
      auto second = factory().makeOAEPEncryption(parameters, rsa.publicKey);
      EXPECT_NE(run(*first, text("x")), run(*second, text("x")));
    }
  }
}

// --- ECDSA -------------------------------------------------------------------

// RFC 6979 A.2.5: the P-256 key.
const char* const kRfc6979Private =
    "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const char* const kRfc6979Point =
    "04"
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

PkeyPtr rfc6979Key(bool withPrivate) {
  std::vector<Component> components = {{OSSL_PKEY_PARAM_PUB_KEY, kRfc6979Point, true}};
  if (withPrivate) components.push_back({OSSL_PKEY_PARAM_PRIV_KEY, kRfc6979Private});
  return fromData("EC", "P-256", components, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

TEST(KryECDSA, PublishedSignaturesVerify) {
  const struct {
    const char* message;
    const char* sha256;  // of the message, RFC 6979 A.2.5 gives it for "sample"
    const char* rs;
  } cases[] = {
      {"sample", "af2bdbe1aa9b6ec1e2ade1d694f41fc71a831d0268e9891562113d8a62add1bf",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", nullptr,
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  std::vector<QRNKRYKey> forms = publicForms(rfc6979Key(false));
  for (const QRNKRYKey& key : privateForms(rfc6979Key(true))) forms.push_back(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const QRNBuffer message = text(c.message);
    const QRNBuffer digest = digestOf(QRNDigestKind::SHA256, message);
    if (c.sha256 != nullptr) {
      EXPECT_EQ(toHex(digest), c.sha256);
    }
    const QRNBuffer rs = hex(c.rs);
    QRNBuffer damaged = rs;
    damaged.getValue()[40] ^= 0x80;
    for (const QRNKRYKey& key : forms) {
      EXPECT_TRUE(opensslVerifies(key.getPKey(), "SHA256", message, rsToDer(rs)));
      auto hashing = factory().makeVerification(QRNSignatureKind::ECDSAWithSHA256, key);
      EXPECT_EQ(verifyCode(*hashing, message, rs, 2), 0);
      auto raw = factory().makeECDSAVerification(key);
      EXPECT_EQ(verifyCode(*raw, digest, rs), 0);
      auto rawDamaged = factory().makeECDSAVerification(key);
      EXPECT_EQ(verifyCode(*rawDamaged, digest, damaged), qrnerr::kSignatureInvalid);
      auto otherDigest = factory().makeVerification(QRNSignatureKind::ECDSAWithSHA384, key);
      EXPECT_EQ(verifyCode(*otherDigest, message, rs), qrnerr::kSignatureInvalid);
    }
  }
}

// r || s of a DER signature OpenSSL made.
QRNBuffer derToRs(const std::vector<uint8_t>& der, size_t half, bool ec) {
  const unsigned char* p = der.data();
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG* ecSig = nullptr;
  DSA_SIG* dsaSig = nullptr;
  if (ec) {
    ecSig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    ECDSA_SIG_get0(ecSig, &r, &s);
  } else {
    dsaSig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    DSA_SIG_get0(dsaSig, &r, &s);
  }
  QRNBuffer out(2 * half);
  BN_bn2binpad(r, out.getValue(), static_cast<int>(half));
  BN_bn2binpad(s, out.getValue() + half, static_cast<int>(half));
  ECDSA_SIG_free(ecSig);
  DSA_SIG_free(dsaSig);
  return out;
}

// OpenSSL's signature (DER) of a given digest, or its check of one.
std::vector<uint8_t> opensslSignDigest(EVP_PKEY* key, const QRNBuffer& digest) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), key, nullptr), EVP_PKEY_CTX_free);
  std::vector<uint8_t> der(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t n = der.size();
  EXPECT_TRUE(EVP_PKEY_sign_init(ctx.get()) == 1 &&
              EVP_PKEY_sign(ctx.get(), der.data(), &n, digest.getValue(), digest.getLength()) == 1);
  der.resize(n);
  return der;
}

bool opensslVerifiesDigest(EVP_PKEY* key, const QRNBuffer& digest, const QRNBuffer& der) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), key, nullptr), EVP_PKEY_CTX_free);
  const bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), der.getValue(), der.getLength(), digest.getValue(),
                                  digest.getLength()) == 1;
  ERR_clear_error();
  return ok;
}

TEST(KryECDSA, SignaturesOfDigestsOfEveryLengthCheckedByOpenSSL) {
  const struct {
    const char* curve;
    size_t half;
  } curves[] = {{kPrime256v1, 32}, {kSecp384r1, 48}, {kSecp521r1, 66}, {kSecp224k1, 29}};
  for (const Form form : {Form::Converted, Form::Decoded}) {
    for (const auto& c : curves) {
      const Pair& pair = keys(c.curve, form);
      for (const size_t length : {size_t{1}, size_t{20}, size_t{32}, size_t{48}, size_t{64}}) {
        SCOPED_TRACE(std::string(c.curve) + " digest of " + std::to_string(length) +
                     (form == Form::Converted ? " converted" : " decoded"));
        QRNBuffer digest = repeated("\xa5", length);
        digest.getValue()[0] = static_cast<uint8_t>(length);
        auto sign = factory().makeECDSA(pair.privateKey);
        const QRNBuffer rs = run(*sign, digest, 7);
        ASSERT_EQ(rs.getLength(), 2 * c.half);
        EXPECT_TRUE(opensslVerifiesDigest(pair.publicKey.getPKey(), digest, rsToDer(rs)));
        for (const QRNKRYKey* key : {&pair.publicKey, &pair.privateKey}) {
          auto verify = factory().makeECDSAVerification(*key);
          EXPECT_EQ(verifyCode(*verify, digest, rs), 0);
        }
        // OpenSSL's own signature of the digest verifies here.
        const QRNBuffer theirs =
            derToRs(opensslSignDigest(pair.privateKey.getPKey(), digest), c.half, true);
        auto verifyTheirs = factory().makeECDSAVerification(pair.publicKey);
        EXPECT_EQ(verifyCode(*verifyTheirs, digest, theirs), 0);
      }
    }
  }
}

// --- Hash-and-sign verification ----------------------------------------------

struct KindCase {
  QRNSignatureKind kind;
  const char* key;
  const char* digest;  // OpenSSL's name; null for MD2
  size_t half;         // 0 for RSA
};

const KindCase kKinds[] = {
    {QRNSignatureKind::MD2WithRSA, "rsa", nullptr, 0},
    {QRNSignatureKind::MD5WithRSA, "rsa", "MD5", 0},
    {QRNSignatureKind::SHA1WithRSA, "rsa", "SHA1", 0},
    {QRNSignatureKind::SHA224WithRSA, "rsa", "SHA224", 0},
    {QRNSignatureKind::SHA256WithRSA, "rsa", "SHA256", 0},
    {QRNSignatureKind::SHA384WithRSA, "rsa", "SHA384", 0},
    {QRNSignatureKind::SHA512WithRSA, "rsa", "SHA512", 0},
    {QRNSignatureKind::DSAWithSHA1, "dsa", "SHA1", 20},
    {QRNSignatureKind::ECDSAWithSHA1, kPrime256v1, "SHA1", 32},
    {QRNSignatureKind::ECDSAWithSHA224, kSecp224k1, "SHA224", 29},
    {QRNSignatureKind::ECDSAWithSHA256, kPrime256v1, "SHA256", 32},
    {QRNSignatureKind::ECDSAWithSHA384, kSecp384r1, "SHA384", 48},
    {QRNSignatureKind::ECDSAWithSHA512, kSecp521r1, "SHA512", 66},
};

// OpenSSL's own hash-and-sign, as r || s for DSA and ECDSA.
QRNBuffer opensslSign(EVP_PKEY* key, const KindCase& c, const QRNBuffer& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<uint8_t> sig(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t n = sig.size();
  EXPECT_TRUE(
      EVP_DigestSignInit_ex(ctx.get(), nullptr, c.digest, qrnLibCtx(), nullptr, key, nullptr) ==
          1 &&
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.getValue(), message.getLength()) == 1);
  sig.resize(n);
  if (c.half == 0) return QRNBuffer(sig.data(), sig.size());
  return derToRs(sig, c.half, c.kind != QRNSignatureKind::DSAWithSHA1);
}

TEST(KryVerify, HashAndSignVerifiesWithEitherHalfOfTheKey) {
  const QRNBuffer message = repeated("Pack my box with five dozen liquor jugs. ", 17);
  for (const Form form : {Form::Converted, Form::Decoded}) {
    for (const KindCase& c : kKinds) {
      SCOPED_TRACE(std::string(c.key) + " kind " + std::to_string(static_cast<int>(c.kind)) +
                   (form == Form::Converted ? " converted" : " decoded"));
      const Pair& pair = keys(c.key, form);
      auto sign = factory().makeSignature(c.kind, pair.privateKey);
      const QRNBuffer sig = run(*sign, message);
      QRNBuffer flipped = sig;
      flipped.getValue()[sig.getLength() / 3] ^= 0x10;
      for (const QRNKRYKey* key : {&pair.publicKey, &pair.privateKey}) {
        for (const size_t chunk : {size_t{0}, size_t{11}}) {
          auto verify = factory().makeVerification(c.kind, *key);
          EXPECT_EQ(verifyCode(*verify, message, sig, chunk), 0) << chunk;
        }
        auto other = factory().makeVerification(c.kind, *key);
        EXPECT_EQ(verifyCode(*other, text("another message"), sig), qrnerr::kSignatureInvalid);
        auto damaged = factory().makeVerification(c.kind, *key);
        EXPECT_EQ(verifyCode(*damaged, message, flipped), qrnerr::kSignatureInvalid);
      }
      // A signature OpenSSL made itself verifies too.
      if (c.digest != nullptr) {
        auto verify = factory().makeVerification(c.kind, pair.publicKey);
        EXPECT_EQ(verifyCode(*verify, message, opensslSign(pair.privateKey.getPKey(), c, message)),
                  0);
      }
    }
  }
}

TEST(KryVerify, RsaVerificationChecksTheDigestNamed) {
  // A SHA-256 signature is no SHA-1 or SHA-512 one, though the padding checks out.
  const Pair& rsa = keys("rsa");
  const QRNBuffer message = text("abc");
  auto sign = factory().makeSignature(QRNSignatureKind::SHA256WithRSA, rsa.privateKey);
  const QRNBuffer sig = run(*sign, message);
  for (const QRNSignatureKind kind :
       {QRNSignatureKind::SHA1WithRSA, QRNSignatureKind::SHA512WithRSA,
        QRNSignatureKind::MD2WithRSA}) {
    auto verify = factory().makeVerification(kind, rsa.publicKey);
    EXPECT_EQ(verifyCode(*verify, message, sig), qrnerr::kSignatureInvalid);
  }
}

// --- PKCS #1 v1.5 and raw RSA of the data itself ------------------------------

TEST(KryRSA, Pkcs1SignatureOfTheDataVerifies) {
  const Pair& rsa = keys("rsa");
  const size_t k = rsaBytes();
  for (const size_t length : {size_t{0}, size_t{1}, size_t{36}, k - 11}) {
    const QRNBuffer data = repeated("d", length);
    auto sign = factory().makeRSAEncryption(rsa.privateKey);
    const QRNBuffer sig = run(*sign, data);
    for (const QRNKRYKey* key : {&rsa.publicKey, &rsa.privateKey}) {
      auto verify = factory().makeRSAPKCS1Verification(*key);
      EXPECT_EQ(verifyCode(*verify, data, sig, 5), 0) << length;
    }
    // Other data of a length the key takes does not verify.
    const QRNBuffer other = length == 0 ? text("d") : repeated("d", length - 1);
    auto otherCheck = factory().makeRSAPKCS1Verification(rsa.publicKey);
    EXPECT_EQ(verifyCode(*otherCheck, other, sig), qrnerr::kSignatureInvalid);
  }
}

TEST(KryRSA, RawPrivateOperationIsModulusSizedAndVerifies) {
  const Pair& rsa = keys("rsa");
  const size_t k = rsaBytes();
  // A result with leading zero bytes: s is chosen, m = s^e is what is signed.
  QRNBuffer s(k - 20);
  s.append(repeated("\x5a", 20));
  auto publicOp = factory().makeRSARawEncryption(rsa.publicKey);
  const QRNBuffer m = run(*publicOp, s);
  for (const Form form : {Form::Converted, Form::Decoded}) {
    const Pair& pair = keys("rsa", form);
    auto privateOp = factory().makeRSARawPrivate(pair.privateKey);
    EXPECT_EQ(toHex(run(*privateOp, m, 9)), toHex(s));
  }
  // Shorter input is the same number; OpenSSL's public operation undoes it.
  const QRNBuffer data = repeated("\x7f", 20);
  auto privateOp = factory().makeRSARawPrivate(rsa.privateKey);
  const QRNBuffer sig = run(*privateOp, data);
  ASSERT_EQ(sig.getLength(), k);
  QRNBuffer leftPadded(k - 20);
  leftPadded.append(data);
  EXPECT_EQ(toHex(opensslRsa(rsa.publicKey.getPKey(), RSA_NO_PADDING, sig, true)),
            toHex(leftPadded));
  for (const QRNKRYKey* key : {&rsa.publicKey, &rsa.privateKey}) {
    for (const QRNBuffer& signedData : {data, leftPadded}) {
      auto verify = factory().makeRSARawVerification(*key);
      EXPECT_EQ(verifyCode(*verify, signedData, sig), 0);
    }
    auto other = factory().makeRSARawVerification(*key);
    EXPECT_EQ(verifyCode(*other, repeated("\x7f", 21), sig), qrnerr::kSignatureInvalid);
  }
}

// --- RSASSA-PSS round trips ------------------------------------------------

TEST(KryPss, RoundTripsCheckedByOpenSSL) {
  const struct {
    const char* key;
    QRNPSSParameters parameters;
    const char* digestName;
    const char* mgfName;
  } cases[] = {
      {"rsa", {QRNDigestKind::SHA1, QRNDigestKind::SHA1, 20}, "SHA1", "SHA1"},
      {"rsa", {QRNDigestKind::SHA256, QRNDigestKind::SHA256, 32}, "SHA256", "SHA256"},
      {"rsa", {QRNDigestKind::SHA256, QRNDigestKind::SHA1, 0}, "SHA256", "SHA1"},
      {"rsa", {QRNDigestKind::SHA224, QRNDigestKind::SHA384, 28}, "SHA224", "SHA384"},
      {"rsa", {QRNDigestKind::SHA384, QRNDigestKind::SHA384, 48}, "SHA384", "SHA384"},
      // The longest salt a 1024-bit key takes with SHA-512: 128 - 64 - 2.
      {"rsa", {QRNDigestKind::SHA512, QRNDigestKind::SHA512, 62}, "SHA512", "SHA512"},
      {"rsa2048", {QRNDigestKind::SHA512, QRNDigestKind::SHA256, 64}, "SHA512", "SHA256"},
  };
  const QRNBuffer message = repeated("Sphinx of black quartz, judge my vow. ", 9);
  for (const Form form : {Form::Converted, Form::Decoded}) {
    for (const auto& c : cases) {
      for (const bool hashFirst : {true, false}) {
        const QRNPSSParameters& p = c.parameters;
        SCOPED_TRACE(std::string(c.key) + " " + c.digestName + "/" + c.mgfName + " salt " +
                     std::to_string(p.saltLength) + (hashFirst ? " hashing" : " prehashed") +
                     (form == Form::Converted ? " converted" : " decoded"));
        const Pair& pair = keys(c.key, form);
        const QRNBuffer data = hashFirst ? message : digestOf(p.digest, message);
        auto sign = factory().makePSSSignature(p, hashFirst, pair.privateKey);
        const QRNBuffer sig = run(*sign, data, hashFirst ? 17 : 0);
        ASSERT_EQ(sig.getLength(),
                  static_cast<size_t>(EVP_PKEY_get_size(pair.publicKey.getPKey())));
        EXPECT_TRUE(opensslPssVerifies(pair.publicKey.getPKey(), c.digestName, c.mgfName,
                                       static_cast<int>(p.saltLength), data, hashFirst, sig));
        for (const QRNKRYKey* key : {&pair.publicKey, &pair.privateKey}) {
          auto verify = factory().makePSSVerification(p, hashFirst, *key);
          EXPECT_EQ(verifyCode(*verify, data, sig), 0);
        }
        // Randomised by the salt, when there is one.
        auto again = factory().makePSSSignature(p, hashFirst, pair.privateKey);
        if (p.saltLength > 0) {
          EXPECT_NE(run(*again, data), sig);
        }
      }
    }
  }
}

// --- Keys for one operation of the private half -------------------------------

// What a private key does alone, its key for one use does alike: the
// signatures check with the public key, here and by OpenSSL.
TEST(KryKeyForUse, SignsAsTheKeyOfItsRecordDoes) {
  const QRNBuffer message = repeated("How vexingly quick daft zebras jump! ", 11);
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(std::string(c.key) + " kind " + std::to_string(static_cast<int>(c.kind)));
    const Pair& pair = keys(c.key, Form::ForUse);
    auto sign = factory().makeSignature(c.kind, pair.privateKey);
    const QRNBuffer sig = run(*sign, message, 13);
    auto verify = factory().makeVerification(c.kind, pair.publicKey);
    EXPECT_EQ(verifyCode(*verify, message, sig), 0);
    if (c.digest != nullptr) {
      EXPECT_TRUE(opensslVerifies(pair.publicKey.getPKey(), c.digest, message,
                                  c.half == 0 ? sig : rsToDer(sig)));
    }
  }
  for (const char* curve : {kPrime256v1, kSecp384r1, kSecp521r1, kSecp224k1}) {
    SCOPED_TRACE(curve);
    const Pair& pair = keys(curve, Form::ForUse);
    const QRNBuffer digest = repeated("\x3c", 32);
    auto sign = factory().makeECDSA(pair.privateKey);
    EXPECT_TRUE(
        opensslVerifiesDigest(pair.publicKey.getPKey(), digest, rsToDer(run(*sign, digest))));
  }
  const QRNPSSParameters pss{QRNDigestKind::SHA256, QRNDigestKind::SHA256, 32};
  const Pair& rsa = keys("rsa2048", Form::ForUse);
  auto sign = factory().makePSSSignature(pss, true, rsa.privateKey);
  EXPECT_TRUE(opensslPssVerifies(rsa.publicKey.getPKey(), "SHA256", "SHA256", 32, message, true,
                                 run(*sign, message)));
}

// The keys of one record share its blinding (each operation builds its own
// key), also past its renewal at every 32nd use and from two threads at
// once: raw private operations, which are deterministic, give what the
// record's own key gives, and decryptions undo OpenSSL's encryptions.
TEST(KryKeyForUse, RsaKeysOfOneRecordShareItsBlinding) {
  const QRNKRYKeyPair& records = krytest::records("rsa");
  const QRNKRYKey whole = QRNKRYUtility::convertPrivateKey(records.privateKeyInfo);
  const QRNKRYKey publicKey = QRNKRYUtility::convertPublicKey(records.subjectPublicKeyInfo);
  const auto reuse = QRNKRYUtility::makePrivateKeyReuse(records.privateKeyInfo);
  ASSERT_NE(reuse, nullptr);
  constexpr int kUses = 70;
  std::vector<QRNBuffer> inputs, expected;
  for (int i = 0; i < kUses; ++i) {
    QRNBuffer input = repeated("\x11", 40);
    input.getValue()[0] = static_cast<uint8_t>(i);
    auto raw = factory().makeRSARawPrivate(whole);
    expected.push_back(run(*raw, input));
    inputs.push_back(std::move(input));
  }
  auto useAll = [&](std::vector<QRNBuffer>& results) {
    for (const QRNBuffer& input : inputs) {
      const QRNKRYKey once =
          QRNKRYUtility::convertPrivateKeyForUse(records.privateKeyInfo, reuse.get());
      auto raw = factory().makeRSARawPrivate(once);
      results.push_back(run(*raw, input));
    }
  };
  std::vector<QRNBuffer> first, second, third;
  useAll(first);
  std::thread other([&] { useAll(second); });
  useAll(third);
  other.join();
  for (const auto* results : {&first, &second, &third}) {
    ASSERT_EQ(results->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*results)[i], expected[i]) << i;
  }

  const QRNKRYKey once =
      QRNKRYUtility::convertPrivateKeyForUse(records.privateKeyInfo, reuse.get());
  const QRNBuffer message = text("a secret of 29 bytes, or so..");
  auto encrypt = factory().makeRSAEncryption(publicKey);
  auto decrypt = factory().makeRSADecryption(once);
  EXPECT_EQ(run(*decrypt, run(*encrypt, message)), message);
  const QRNOAEPParameters sha1{QRNDigestKind::SHA1, QRNDigestKind::SHA1, QRNBuffer()};
  auto oaep = factory().makeOAEPDecryption(sha1, once);
  EXPECT_EQ(
      run(*oaep, opensslOaep(publicKey.getPKey(), true, "SHA1", "SHA1", QRNBuffer(), message)),
      message);
}

// A reuse that holds the blinding of another modulus is not taken: the key
// blinds itself and computes with its own numbers.
TEST(KryKeyForUse, ABlindingOfAnotherModulusIsNotTaken) {
  const QRNKRYKeyPair& small = records("rsa");
  const QRNKRYKeyPair& large = records("rsa2048");
  const auto reuse = QRNKRYUtility::makePrivateKeyReuse(small.privateKeyInfo);
  const QRNBuffer input = repeated("\x42", 64);
  auto filling = factory().makeRSARawPrivate(
      QRNKRYUtility::convertPrivateKeyForUse(small.privateKeyInfo, reuse.get()));
  run(*filling, input);
  auto ours = factory().makeRSARawPrivate(
      QRNKRYUtility::convertPrivateKeyForUse(large.privateKeyInfo, reuse.get()));
  auto theirs = factory().makeRSARawPrivate(QRNKRYUtility::convertPrivateKey(large.privateKeyInfo));
  EXPECT_EQ(toHex(run(*ours, input)), toHex(run(*theirs, input)));
}

// Signatures of several keys of one curve at once, and later ones on keys
// the pool hands out again, each sign with their own scalar.
TEST(KryKeyForUse, EcKeysOfOneCurveSignWithTheirOwnScalars) {
  std::vector<Pair> pairs;
  for (int i = 0; i < 3; ++i) {
    pairs.push_back(
        toKeys(QRNKRYUtility::generateKeyPair_ECDSA(hex(kPrime256v1), &factory()), Form::ForUse));
  }
  const QRNBuffer message = text("one message");
  auto checkAll = [&](const std::vector<QRNBuffer>& sigs, const std::vector<size_t>& order) {
    for (size_t n = 0; n < order.size(); ++n) {
      const size_t own = order[n];
      const size_t next = (own + 1) % pairs.size();
      EXPECT_TRUE(
          opensslVerifies(pairs[own].publicKey.getPKey(), "SHA256", message, rsToDer(sigs[n])));
      EXPECT_FALSE(
          opensslVerifies(pairs[next].publicKey.getPKey(), "SHA256", message, rsToDer(sigs[n])));
    }
  };
  for (const std::vector<size_t>& order :
       {std::vector<size_t>{0, 1, 2}, std::vector<size_t>{2, 1, 0}, std::vector<size_t>{1, 1, 0}}) {
    // All made before any signs: each holds a key of the pool at once.
    std::vector<std::unique_ptr<QRNKRYAlgorithm>> signers;
    for (size_t own : order) {
      signers.push_back(
          factory().makeSignature(QRNSignatureKind::ECDSAWithSHA256, pairs[own].privateKey));
    }
    std::vector<QRNBuffer> sigs;
    for (auto& signer : signers) sigs.push_back(run(*signer, message));
    checkAll(sigs, order);
  }
}

// An EC signing key is taken by the signatures alone.
TEST(KryKeyForUse, AnEcSigningKeyOnlySigns) {
  const QRNKRYKey& key = keys(kPrime256v1, Form::ForUse).privateKey;
  EXPECT_EQ(key.getPKey(), nullptr);
  EXPECT_NE(key.getCurve(), 0);
  QRNBuffer point = hex("04");
  point.append(QRNBuffer(64));
  const std::pair<const char*, std::function<void()>> refusals[] = {
      {"verification", [&] { factory().makeVerification(QRNSignatureKind::ECDSAWithSHA256, key); }},
      {"ECDSA check", [&] { factory().makeECDSAVerification(key); }},
      {"RSA signature", [&] { factory().makeSignature(QRNSignatureKind::SHA1WithRSA, key); }},
      {"ECDH", [&] { QRNKRYUtility::deriveECDH(key, point, false); }},
      {"public key record", [&] { QRNKRYUtility::convertPublicKey(key); }},
      {"private key record", [&] { QRNKRYUtility::convertPrivateKey(key); }},
  };
  for (const auto& [what, use] : refusals) {
    SCOPED_TRACE(what);
    expectFailure(use, qrnerr::kUnsupportedKey);
  }
}

// --- Refusals ----------------------------------------------------------------

using Maker = std::function<std::unique_ptr<QRNKRYAlgorithm>()>;

// One refused run: the algorithm fails with code on the bad input, is not
// usable afterwards, and a new one from the same maker takes the good input.
struct BadInput {
  const char* name;
  Maker make;
  QRNBuffer data;
  std::optional<QRNBuffer> signature;  // for a verification
  int code;
  QRNBuffer goodData;
  std::optional<QRNBuffer> goodSignature;
};

// Runs data (and signature) through a new algorithm of make.
void runMade(const Maker& make, std::unique_ptr<QRNKRYAlgorithm>& algorithm, const QRNBuffer& data,
             const std::optional<QRNBuffer>& signature) {
  algorithm = make();
  if (signature) {
    dynamic_cast<QRNKRYVerifyAlgorithm&>(*algorithm).setSignature(signature->get());
  }
  run(*algorithm, data);
}

template <class M>
Maker maker(M m) {
  return [m] { return std::unique_ptr<QRNKRYAlgorithm>(m()); };
}

TEST(KryVerify, RefusesBadInput) {
  const Pair& rsa = keys("rsa");
  const Pair& dsa = keys("dsa");
  const Pair& ec = keys(kPrime256v1);
  const Pair& ecDecoded = keys(kPrime256v1, Form::Decoded);
  const size_t k = rsaBytes();
  const QRNBuffer message = text("the message");
  auto signWith = [&](QRNSignatureKind kind, const QRNKRYKey& key) {
    auto sign = factory().makeSignature(kind, key);
    return run(*sign, message);
  };
  auto flip = [](QRNBuffer b, size_t at) {
    b.getValue()[at] ^= 0x04;
    return b;
  };
  auto cut = [](const QRNBuffer& b, size_t length) { return QRNBuffer(b.getValue(), length); };
  auto longer = [](QRNBuffer b) {
    b.append("\x00", 1);
    return b;
  };

  const QRNBuffer rsaSig = signWith(QRNSignatureKind::SHA256WithRSA, rsa.privateKey);
  const QRNBuffer md2Sig = signWith(QRNSignatureKind::MD2WithRSA, rsa.privateKey);
  const QRNBuffer dsaSig = signWith(QRNSignatureKind::DSAWithSHA1, dsa.privateKey);
  const QRNBuffer ecSig = signWith(QRNSignatureKind::ECDSAWithSHA256, ec.privateKey);
  const QRNBuffer digest32 = digestOf(QRNDigestKind::SHA256, message);
  const QRNBuffer rawEcSig = [&] {
    auto sign = factory().makeECDSA(ec.privateKey);
    return run(*sign, digest32);
  }();
  const QRNPSSParameters pss{QRNDigestKind::SHA256, QRNDigestKind::SHA256, 32};
  const QRNBuffer pssSig = [&] {
    auto sign = factory().makePSSSignature(pss, false, rsa.privateKey);
    return run(*sign, digest32);
  }();
  const QRNBuffer pkcs1Sig = [&] {
    auto sign = factory().makeRSAEncryption(rsa.privateKey);
    return run(*sign, message);
  }();
  const QRNBuffer rawSig = [&] {
    auto sign = factory().makeRSARawPrivate(rsa.privateKey);
    return run(*sign, message);
  }();
  const QRNOAEPParameters oaep{QRNDigestKind::SHA256, QRNDigestKind::SHA256, text("L")};
  const QRNOAEPParameters oaepOtherLabel{QRNDigestKind::SHA256, QRNDigestKind::SHA256, text("M")};
  const QRNOAEPParameters oaepNoLabel{QRNDigestKind::SHA256, QRNDigestKind::SHA256, QRNBuffer()};
  const QRNOAEPParameters oaepSha1Mgf{QRNDigestKind::SHA256, QRNDigestKind::SHA1, text("L")};
  const QRNBuffer oaepCipher = [&] {
    auto encrypt = factory().makeOAEPEncryption(oaep, rsa.publicKey);
    return run(*encrypt, message);
  }();
  const size_t oaepMax = k - 2 * 32 - 2;
  const QRNBuffer zeros(k);

  auto verification = [&](QRNSignatureKind kind, const QRNKRYKey& key) {
    return maker(
        [&factory = factory(), kind, &key] { return factory.makeVerification(kind, key); });
  };
  const Maker rsaVerify = verification(QRNSignatureKind::SHA256WithRSA, rsa.publicKey);
  const Maker md2Verify = verification(QRNSignatureKind::MD2WithRSA, rsa.publicKey);
  const Maker dsaVerify = verification(QRNSignatureKind::DSAWithSHA1, dsa.publicKey);
  const Maker ecVerify = verification(QRNSignatureKind::ECDSAWithSHA256, ec.publicKey);
  const Maker ecDecodedVerify =
      verification(QRNSignatureKind::ECDSAWithSHA256, ecDecoded.publicKey);
  const Maker rawEcSign = maker([&] { return factory().makeECDSA(ec.privateKey); });
  const Maker rawEcVerify = maker([&] { return factory().makeECDSAVerification(ec.publicKey); });
  const Maker pssSign =
      maker([&] { return factory().makePSSSignature(pss, false, rsa.privateKey); });
  const Maker pssVerify =
      maker([&] { return factory().makePSSVerification(pss, false, rsa.publicKey); });
  const Maker pkcs1Verify =
      maker([&] { return factory().makeRSAPKCS1Verification(rsa.publicKey); });
  const Maker rawPrivate = maker([&] { return factory().makeRSARawPrivate(rsa.privateKey); });
  const Maker rawVerify = maker([&] { return factory().makeRSARawVerification(rsa.publicKey); });
  const Maker oaepEncrypt =
      maker([&] { return factory().makeOAEPEncryption(oaep, rsa.publicKey); });
  auto oaepDecryptWith = [&](const QRNOAEPParameters& p) {
    return maker([&p, &rsa] { return factory().makeOAEPDecryption(p, rsa.privateKey); });
  };
  const Maker oaepDecrypt = oaepDecryptWith(oaep);

  const std::vector<BadInput> cases = {
      {"RSA signature one byte short", rsaVerify, message, cut(rsaSig, k - 1),
       qrnerr::kSignatureLength, message, rsaSig},
      {"RSA signature one byte long", rsaVerify, message, longer(rsaSig), qrnerr::kSignatureLength,
       message, rsaSig},
      {"RSA signature empty", rsaVerify, message, QRNBuffer(), qrnerr::kSignatureLength, message,
       rsaSig},
      {"RSA signature all zeros", rsaVerify, message, zeros, qrnerr::kSignatureInvalid, message,
       rsaSig},
      {"RSA signature flipped bit", rsaVerify, message, flip(rsaSig, 5), qrnerr::kSignatureInvalid,
       message, rsaSig},
      {"RSA signature above the modulus", rsaVerify, message, repeated("\xff", k),
       qrnerr::kSignatureInvalid, message, rsaSig},
      {"MD2 signature flipped bit", md2Verify, message, flip(md2Sig, k - 1),
       qrnerr::kSignatureInvalid, message, md2Sig},
      {"DSA signature one byte short", dsaVerify, message, cut(dsaSig, 39),
       qrnerr::kSignatureLength, message, dsaSig},
      {"DSA signature all zeros", dsaVerify, message, QRNBuffer(40), qrnerr::kSignatureInvalid,
       message, dsaSig},
      {"DSA signature flipped bit", dsaVerify, message, flip(dsaSig, 30), qrnerr::kSignatureInvalid,
       message, dsaSig},
      {"ECDSA signature one byte short", ecVerify, message, cut(ecSig, 63),
       qrnerr::kSignatureLength, message, ecSig},
      {"ECDSA signature DER-sized", ecVerify, message, rsToDer(ecSig), qrnerr::kSignatureLength,
       message, ecSig},
      {"ECDSA signature all zeros", ecVerify, message, QRNBuffer(64), qrnerr::kSignatureInvalid,
       message, ecSig},
      {"ECDSA signature flipped bit", ecVerify, message, flip(ecSig, 3), qrnerr::kSignatureInvalid,
       message, ecSig},
      {"ECDSA s above the order", ecVerify, message,
       [&] {
         QRNBuffer b = cut(ecSig, 32);
         b.append(repeated("\xff", 32));
         return b;
       }(),
       qrnerr::kSignatureInvalid, message, ecSig},
      {"ECDSA provider key, all zeros", ecDecodedVerify, message, QRNBuffer(64),
       qrnerr::kSignatureInvalid, message, ecSig},
      {"ECDSA provider key, flipped bit", ecDecodedVerify, message, flip(ecSig, 40),
       qrnerr::kSignatureInvalid, message, ecSig},
      {"raw ECDSA of no bytes", rawEcSign, QRNBuffer(), std::nullopt, qrnerr::kDataLength, digest32,
       std::nullopt},
      {"raw ECDSA of 65 bytes", rawEcSign, repeated("d", 65), std::nullopt, qrnerr::kDataLength,
       repeated("d", 64), std::nullopt},
      {"raw ECDSA check of no bytes", rawEcVerify, QRNBuffer(), rawEcSig, qrnerr::kDataLength,
       digest32, rawEcSig},
      {"raw ECDSA check of 65 bytes", rawEcVerify, repeated("d", 65), rawEcSig, qrnerr::kDataLength,
       digest32, rawEcSig},
      {"raw ECDSA signature one byte long", rawEcVerify, digest32, longer(rawEcSig),
       qrnerr::kSignatureLength, digest32, rawEcSig},
      {"prehashed PSS of 31 bytes", pssSign, cut(digest32, 31), std::nullopt, qrnerr::kDataLength,
       digest32, std::nullopt},
      {"prehashed PSS of 33 bytes", pssSign, longer(digest32), std::nullopt, qrnerr::kDataLength,
       digest32, std::nullopt},
      {"prehashed PSS check of 20 bytes", pssVerify, cut(digest32, 20), pssSig, qrnerr::kDataLength,
       digest32, pssSig},
      {"PSS signature one byte short", pssVerify, digest32, cut(pssSig, k - 1),
       qrnerr::kSignatureLength, digest32, pssSig},
      {"PSS signature all zeros", pssVerify, digest32, zeros, qrnerr::kSignatureInvalid, digest32,
       pssSig},
      {"PSS signature flipped bit", pssVerify, digest32, flip(pssSig, k / 2),
       qrnerr::kSignatureInvalid, digest32, pssSig},
      {"PKCS #1 signature flipped bit", pkcs1Verify, message, flip(pkcs1Sig, 9),
       qrnerr::kSignatureInvalid, message, pkcs1Sig},
      {"PKCS #1 data too long for the key", pkcs1Verify, repeated("d", k - 10), pkcs1Sig,
       qrnerr::kDataLength, message, pkcs1Sig},
      {"PKCS #1 signature one byte short", pkcs1Verify, message, cut(pkcs1Sig, k - 1),
       qrnerr::kSignatureLength, message, pkcs1Sig},
      {"raw RSA input above the modulus", rawPrivate, repeated("\xff", k), std::nullopt,
       qrnerr::kDataLength, message, std::nullopt},
      {"raw RSA input longer than the modulus", rawPrivate, repeated("\x01", k + 1), std::nullopt,
       qrnerr::kDataLength, message, std::nullopt},
      {"raw RSA check, other data", rawVerify, flip(message, 0), rawSig, qrnerr::kSignatureInvalid,
       message, rawSig},
      {"raw RSA check, all-zero signature", rawVerify, message, zeros, qrnerr::kSignatureInvalid,
       message, rawSig},
      {"raw RSA check, signature one byte long", rawVerify, message, longer(rawSig),
       qrnerr::kSignatureLength, message, rawSig},
      {"raw RSA check, data longer than the modulus", rawVerify, repeated("\x01", k + 1), rawSig,
       qrnerr::kDataLength, message, rawSig},
      {"OAEP data one byte too long", oaepEncrypt, repeated("d", oaepMax + 1), std::nullopt,
       qrnerr::kDataLength, repeated("d", oaepMax), std::nullopt},
      {"OAEP ciphertext one byte short", oaepDecrypt, cut(oaepCipher, k - 1), std::nullopt,
       qrnerr::kDataLength, oaepCipher, std::nullopt},
      {"OAEP ciphertext one byte long", oaepDecrypt, longer(oaepCipher), std::nullopt,
       qrnerr::kDataLength, oaepCipher, std::nullopt},
      {"OAEP ciphertext flipped bit", oaepDecrypt, flip(oaepCipher, 70), std::nullopt,
       qrnerr::kDecryptFailed, oaepCipher, std::nullopt},
      {"OAEP ciphertext all zeros", oaepDecrypt, zeros, std::nullopt, qrnerr::kDecryptFailed,
       oaepCipher, std::nullopt},
      {"OAEP wrong label", oaepDecryptWith(oaepOtherLabel), oaepCipher, std::nullopt,
       qrnerr::kDecryptFailed,
       run(*factory().makeOAEPEncryption(oaepOtherLabel, rsa.publicKey), message), std::nullopt},
      {"OAEP label missing", oaepDecryptWith(oaepNoLabel), oaepCipher, std::nullopt,
       qrnerr::kDecryptFailed,
       run(*factory().makeOAEPEncryption(oaepNoLabel, rsa.publicKey), message), std::nullopt},
      {"OAEP other MGF1 digest", oaepDecryptWith(oaepSha1Mgf), oaepCipher, std::nullopt,
       qrnerr::kDecryptFailed,
       run(*factory().makeOAEPEncryption(oaepSha1Mgf, rsa.publicKey), message), std::nullopt},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QRNKRYAlgorithm> algorithm;
    expectFailure([&] { runMade(c.make, algorithm, c.data, c.signature); }, c.code);
    ASSERT_TRUE(algorithm);
    expectFailure([&] { run(*algorithm, c.goodData); }, qrnerr::kFailed);
    std::unique_ptr<QRNKRYAlgorithm> fresh;
    EXPECT_NO_THROW(runMade(c.make, fresh, c.goodData, c.goodSignature));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(KryVerify, RefusesAtMaking) {
  const Pair& rsa = keys("rsa");
  const Pair& ec = keys(kPrime256v1);
  const QRNKRYKey aes = QRNKRYKey::secretKey(QRNKRYKey::kAlgorithmAES, repeated("k", 16));
  const QRNPSSParameters sha512Salt63{QRNDigestKind::SHA512, QRNDigestKind::SHA512, 63};
  const QRNPSSParameters md5{QRNDigestKind::MD5, QRNDigestKind::SHA1, 16};
  const QRNPSSParameters mgfMd2{QRNDigestKind::SHA1, QRNDigestKind::MD2, 20};
  const QRNPSSParameters sha1{QRNDigestKind::SHA1, QRNDigestKind::SHA1, 20};
  const QRNOAEPParameters oaepSha512{QRNDigestKind::SHA512, QRNDigestKind::SHA1, QRNBuffer()};
  const QRNOAEPParameters oaepMd5{QRNDigestKind::MD5, QRNDigestKind::SHA1, QRNBuffer()};
  const QRNOAEPParameters oaepSha1{QRNDigestKind::SHA1, QRNDigestKind::SHA1, QRNBuffer()};
  const struct {
    const char* name;
    std::function<void()> make;
    int code;
  } cases[] = {
      {"PSS salt too long for a 1024-bit key with SHA-512",
       [&] { factory().makePSSSignature(sha512Salt63, true, rsa.privateKey); },
       qrnerr::kBadParameter},
      {"PSS check, salt too long",
       [&] { factory().makePSSVerification(sha512Salt63, false, rsa.publicKey); },
       qrnerr::kBadParameter},
      {"PSS with MD5", [&] { factory().makePSSSignature(md5, true, rsa.privateKey); },
       qrnerr::kBadParameter},
      {"PSS with MGF1-MD2", [&] { factory().makePSSVerification(mgfMd2, true, rsa.publicKey); },
       qrnerr::kBadParameter},
      {"OAEP SHA-512 on a 1024-bit key",
       [&] { factory().makeOAEPEncryption(oaepSha512, rsa.publicKey); }, qrnerr::kKeySize},
      {"OAEP with MD5", [&] { factory().makeOAEPDecryption(oaepMd5, rsa.privateKey); },
       qrnerr::kBadParameter},
      {"PSS signing with the public key",
       [&] { factory().makePSSSignature(sha1, true, rsa.publicKey); }, qrnerr::kUnsupportedKey},
      {"PSS with an EC key", [&] { factory().makePSSVerification(sha1, true, ec.publicKey); },
       qrnerr::kUnsupportedKey},
      {"OAEP decryption with the public key",
       [&] { factory().makeOAEPDecryption(oaepSha1, rsa.publicKey); }, qrnerr::kUnsupportedKey},
      {"OAEP with an AES key", [&] { factory().makeOAEPEncryption(oaepSha1, aes); },
       qrnerr::kUnsupportedKey},
      {"raw RSA private operation with the public key",
       [&] { factory().makeRSARawPrivate(rsa.publicKey); }, qrnerr::kUnsupportedKey},
      {"raw RSA check with an EC key", [&] { factory().makeRSARawVerification(ec.publicKey); },
       qrnerr::kUnsupportedKey},
      {"PKCS #1 check with an AES key", [&] { factory().makeRSAPKCS1Verification(aes); },
       qrnerr::kUnsupportedKey},
      {"raw ECDSA with the public key", [&] { factory().makeECDSA(ec.publicKey); },
       qrnerr::kUnsupportedKey},
      {"raw ECDSA check with an RSA key", [&] { factory().makeECDSAVerification(rsa.publicKey); },
       qrnerr::kUnsupportedKey},
      {"RSA check with an EC key",
       [&] { factory().makeVerification(QRNSignatureKind::SHA1WithRSA, ec.publicKey); },
       qrnerr::kUnsupportedKey},
      {"DSA check with an RSA key",
       [&] { factory().makeVerification(QRNSignatureKind::DSAWithSHA1, rsa.publicKey); },
       qrnerr::kUnsupportedKey},
      {"ECDSA check with a DSA key",
       [&] {
         factory().makeVerification(QRNSignatureKind::ECDSAWithSHA256, keys("dsa").publicKey);
       },
       qrnerr::kUnsupportedKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailure(c.make, c.code);
  }
}

TEST(KryVerify, SignatureMayBeSetBeforeInitAndVerificationOutlivesItsKey) {
  auto verify = [] {
    const QRNKRYKey copy = keys(kPrime256v1).publicKey;
    return factory().makeVerification(QRNSignatureKind::ECDSAWithSHA256, copy);
  }();
  auto sign =
      factory().makeSignature(QRNSignatureKind::ECDSAWithSHA256, keys(kPrime256v1).privateKey);
  const QRNBuffer sig = run(*sign, text("abc"));
  verify->setSignature(sig.get());
  QRNBuffer out;
  verify->init();
  verify->update(text("abc").get(), out);
  verify->final(out);
  EXPECT_TRUE(out.isEmpty());  // verifications append nothing
}

}  // namespace
}  // namespace krytest
