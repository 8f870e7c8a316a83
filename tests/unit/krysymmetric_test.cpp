// The symmetric algorithms of later mechanisms: AES ECB, CBC and CTR
// (SP 800-38A F.1, F.2, F.5), triple-DES ECB (SP 800-67's example), AES-GCM
// (McGrew and Viega's test cases 1-6: empty plaintext, 64-bit and 480-bit
// IVs, additional data), AES-CMAC (RFC 4493) and HMAC (RFC 2202, RFC 4231
// including truncation), each in one part and in pieces, with the output
// lengths the algorithms announce checked at every step, and the ciphers
// cross-checked against OpenSSL computed here.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <functional>
#include <string>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "kry/qrnkryalgorithm.h"
#include "kry/qrnkrykey.h"
#include "kry/qrnkryutility.h"
#include "krysupport.h"

namespace krytest {
namespace {

constexpr size_t kChunks[] = {0, 1, 7, 13, 61};

const char* const kAes128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kAes256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* const kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

QRNKRYKey aesKey(const char* hexKey) {
  return QRNKRYKey::secretKey(QRNKRYKey::kAlgorithmAES, hex(hexKey));
}

// Runs the algorithm and checks, before every step, that the length it
// announces is what the step appends (at most, for a padded decryption's
// final).
QRNBuffer runChecked(QRNKRYAlgorithm& algorithm, const QRNBuffer& data, size_t chunk,
                     bool finalIsBound = false) {
  QRNBuffer out;
  algorithm.init();
  const size_t step = chunk == 0 ? std::max<size_t>(data.getLength(), 1) : chunk;
  for (size_t at = 0; at < data.getLength() || (at == 0 && data.isEmpty()); at += step) {
    const auto piece = data.get().subspan(at, std::min(step, data.getLength() - at));
    const auto announced = algorithm.updateOutputLength(piece.size());
    const size_t before = out.getLength();
    algorithm.update(piece, out);
    if (announced) {
      EXPECT_EQ(out.getLength() - before, *announced) << "update at " << at;
    }
    if (data.isEmpty()) break;
  }
  const auto announced = algorithm.finalOutputLength();
  const size_t before = out.getLength();
  algorithm.final(out);
  if (announced) {
    if (finalIsBound) {
      EXPECT_LE(out.getLength() - before, *announced);
    } else {
      EXPECT_EQ(out.getLength() - before, *announced);
    }
  }
  EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left behind";
  return out;
}

// OpenSSL's own cipher of the default library context, without padding.
QRNBuffer opensslCipher(const char* name, const QRNBuffer& key, const QRNBuffer& iv,
                        const QRNBuffer& data, bool encrypt) {
  qrnossl::CipherPtr cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
  qrnossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  QRNBuffer out(data.getLength() + 32);
  int n = 0;
  int m = 0;
  const bool ok =
      cipher && ctx &&
      EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.getValue(),
                         iv.isEmpty() ? nullptr : iv.getValue(), encrypt ? 1 : 0, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_CipherUpdate(ctx.get(), out.getValue(), &n, data.getValue(),
                       static_cast<int>(data.getLength())) == 1 &&
      EVP_CipherFinal_ex(ctx.get(), out.getValue() + n, &m) == 1;
  EXPECT_TRUE(ok) << name;
  out.resize(ok ? static_cast<size_t>(n + m) : 0);
  return out;
}

using Maker = std::function<std::unique_ptr<QRNKRYAlgorithm>(bool encrypt)>;

struct CipherVector {
  const char* name;
  Maker make;
  const char* plain;
  const char* cipher;
  // OpenSSL's name, key and IV for the cross-check (none: not checked).
  const char* openssl;
  const char* key;
  const char* iv;
};

TEST(KrySymmetric, CiphersGiveTheKnownAnswersAndAnnounceTheirLengths) {
  const QRNKRYKey des3 = QRNKRYKey::secretKey(
      QRNKRYKey::kAlgorithmDES3, hex("0123456789abcdef23456789abcdef01456789abcdef0123"));
  const auto ecb = [](QRNBlockCipherKind kind, const QRNKRYKey& key) -> Maker {
    return [kind, key](bool encrypt) { return factory().makeECBCipher(kind, encrypt, key); };
  };
  const auto cbc = [](const QRNKRYKey& key, const char* iv) -> Maker {
    return [key, iv](bool encrypt) {
      return factory().makeBlockCipher(QRNBlockCipherKind::AES, encrypt, key, hex(iv), false);
    };
  };
  const auto ctr = [](const QRNKRYKey& key, const char* block, unsigned bits) -> Maker {
    return [key, block, bits](bool) { return factory().makeAESCTR(key, hex(block), bits); };
  };
  const char* const counter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  const CipherVector vectors[] = {
      {"ECB-AES128 (F.1.1)", ecb(QRNBlockCipherKind::AES, aesKey(kAes128)), kSp80038aPlain,
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
       "AES-128-ECB", kAes128, ""},
      {"ECB-AES256 (F.1.5)", ecb(QRNBlockCipherKind::AES, aesKey(kAes256)), kSp80038aPlain,
       "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
       "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7",
       "AES-256-ECB", kAes256, ""},
      {"CBC-AES128 (F.2.1)", cbc(aesKey(kAes128), "000102030405060708090a0b0c0d0e0f"),
       kSp80038aPlain,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
       "AES-128-CBC", kAes128, "000102030405060708090a0b0c0d0e0f"},
      {"CTR-AES128 (F.5.1)", ctr(aesKey(kAes128), counter, 128), kSp80038aPlain,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee",
       "AES-128-CTR", kAes128, counter},
      {"CTR-AES256 (F.5.5)", ctr(aesKey(kAes256), counter, 128), kSp80038aPlain,
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6",
       "AES-256-CTR", kAes256, counter},
      // A 16-bit counter that does not wrap within four blocks is the same.
      {"CTR-AES128, 16-bit counter", ctr(aesKey(kAes128), "f0f1f2f3f4f5f6f7f8f9fafbfcfd0000", 16),
       kSp80038aPlain, nullptr, "AES-128-CTR", kAes128, "f0f1f2f3f4f5f6f7f8f9fafbfcfd0000"},
      {"triple-DES ECB (SP 800-67)", ecb(QRNBlockCipherKind::TripleDES, des3),
       "5468652071756663"
       "6b2062726f776e20"
       "666f78206a756d70",
       "a826fd8ce53b855f"
       "cce21c8112256fe6"
       "68d5c05dd9b6b900",
       "DES-EDE3-ECB", "0123456789abcdef23456789abcdef01456789abcdef0123", ""},
  };
  for (const CipherVector& v : vectors) {
    SCOPED_TRACE(v.name);
    const QRNBuffer plain = hex(v.plain);
    QRNBuffer expected = v.cipher != nullptr ? hex(v.cipher) : QRNBuffer();
    if (v.openssl != nullptr) {
      const QRNBuffer theirs = opensslCipher(v.openssl, hex(v.key), hex(v.iv), plain, true);
      if (v.cipher == nullptr) expected = theirs;
      EXPECT_EQ(toHex(theirs), toHex(expected)) << "OpenSSL";
    }
    for (size_t chunk : kChunks) {
      SCOPED_TRACE(chunk);
      auto e = v.make(true);
      EXPECT_EQ(toHex(runChecked(*e, plain, chunk)), toHex(expected));
      auto d = v.make(false);
      EXPECT_EQ(toHex(runChecked(*d, expected, chunk)), toHex(plain));
    }
  }
}

TEST(KrySymmetric, PaddedCbcAnnouncesItsLengths) {
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
    SCOPED_TRACE(length);
    const QRNBuffer plain = repeated("p", length);
    for (size_t chunk : kChunks) {
      auto e = factory().makeBlockCipher(QRNBlockCipherKind::AES, true, aesKey(kAes128),
                                         hex("000102030405060708090a0b0c0d0e0f"), true);
      const QRNBuffer sealed = runChecked(*e, plain, chunk);
      EXPECT_EQ(sealed.getLength(), (length / 16 + 1) * 16);
      auto d = factory().makeBlockCipher(QRNBlockCipherKind::AES, false, aesKey(kAes128),
                                         hex("000102030405060708090a0b0c0d0e0f"), true);
      EXPECT_EQ(toHex(runChecked(*d, sealed, chunk, true)), toHex(plain));
    }
  }
}

TEST(KrySymmetric, EcbRefusesPartialBlocks) {
  auto e = factory().makeECBCipher(QRNBlockCipherKind::AES, true, aesKey(kAes128));
  expectFailure([&] { run(*e, repeated("x", 17)); }, qrnerr::kDataLength);
}

// The counter of the low bits wraps to 0, leaving the bits above as they
// were; OpenSSL's counter would carry into them.
TEST(KrySymmetric, CounterWrapsWithinItsBitsAndRefusesMore) {
  const QRNBuffer key = hex(kAes128);
  const QRNBuffer plain = hex(kSp80038aPlain);
  auto c = factory().makeAESCTR(aesKey(kAes128), hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), 8);
  const QRNBuffer out = run(*c, plain, 7);
  // Block by block: the counters ...feff, ...fe00, ...fe01, ...fe02.
  const char* const counters[] = {
      "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfe00",
      "f0f1f2f3f4f5f6f7f8f9fafbfcfdfe01", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfe02"};
  for (size_t i = 0; i < 4; ++i) {
    const QRNBuffer stream = opensslCipher("AES-128-ECB", key, QRNBuffer(), hex(counters[i]), true);
    for (size_t j = 0; j < 16; ++j) {
      EXPECT_EQ(out.getValue()[16 * i + j], plain.getValue()[16 * i + j] ^ stream.getValue()[j])
          << "block " << i;
    }
  }
  // An 8-bit counter has 256 blocks, wherever it starts; not one byte more.
  const QRNBuffer all = repeated("a", 256 * 16);
  for (size_t chunk : {0u, 100u}) {
    SCOPED_TRACE(chunk);
    auto full = factory().makeAESCTR(aesKey(kAes128), hex("000102030405060708090a0b0c0d0e80"), 8);
    EXPECT_EQ(run(*full, all, chunk).getLength(), all.getLength());
    auto over = factory().makeAESCTR(aesKey(kAes128), hex("000102030405060708090a0b0c0d0e80"), 8);
    over->init();
    QRNBuffer sink;
    over->update(all.get(), sink);
    expectFailure([&] { over->update(text("x").get(), sink); }, qrnerr::kDataLength);
  }
  auto tooMuch = factory().makeAESCTR(aesKey(kAes128), hex("00000000000000000000000000000000"), 1);
  tooMuch->init();
  QRNBuffer sink;
  expectFailure([&] { tooMuch->update(repeated("x", 33).get(), sink); }, qrnerr::kDataLength);
  EXPECT_TRUE(sink.isEmpty());
  for (unsigned bits : {0u, 129u}) {
    expectFailure([&] { factory().makeAESCTR(aesKey(kAes128), hex(kAes128), bits); },
                  qrnerr::kBadParameter);
  }
  expectFailure([&] { factory().makeAESCTR(aesKey(kAes128), hex("00"), 8); },
                qrnerr::kBadParameter);
}

struct GcmVector {
  const char* name;
  const char* key;
  const char* iv;
  const char* aad;
  const char* plain;
  const char* cipher;
  const char* tag;
};

const char* const kGcmKey = "feffe9928665731c6d6a8f9467308308";
const char* const kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
const char* const kGcmAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

const GcmVector kGcmVectors[] = {
    {"test case 1: nothing", "00000000000000000000000000000000", "000000000000000000000000", "", "",
     "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"test case 2", "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"test case 3", kGcmKey, "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"test case 4: additional data", kGcmKey, "cafebabefacedbaddecaf888", kGcmAad, kGcmPlain,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"test case 5: 64-bit IV", kGcmKey, "cafebabefacedbad", kGcmAad, kGcmPlain,
     "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c7423"
     "73806900e49f24b22b097544d4896b424989b5e1ebac0f07c23f4598",
     "3612d2e79e3b0785561be14aaca2fccb"},
    {"test case 6: 480-bit IV", kGcmKey,
     "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728"
     "c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b",
     kGcmAad, kGcmPlain,
     "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca7"
     "01e4a9a4fba43c90ccdcb281d48c7c6fd62875d2aca417034c34aee5",
     "619cc5aefffe0bfa462af43c1699d050"},
};

std::unique_ptr<QRNKRYAlgorithm> gcm(bool encrypt, const char* key, const char* iv,
                                     const QRNBuffer& aad, size_t tagLength) {
  return factory().makeAESGCM(encrypt, QRNGCMParameters{hex(iv), aad, tagLength}, aesKey(key));
}

// OpenSSL's GCM seal: ciphertext and tag.
QRNBuffer opensslGcmSeal(const QRNBuffer& key, const QRNBuffer& iv, const QRNBuffer& aad,
                         const QRNBuffer& plain, size_t tagLength) {
  qrnossl::CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  qrnossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  size_t ivLength = iv.getLength();
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivLength),
                               OSSL_PARAM_construct_end()};
  QRNBuffer out(plain.getLength() + tagLength);
  int n = 0;
  int m = 0;
  const bool ok =
      EVP_EncryptInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, params) == 1 &&
      EVP_EncryptInit_ex2(ctx.get(), nullptr, key.getValue(), iv.getValue(), nullptr) == 1 &&
      (aad.isEmpty() || EVP_EncryptUpdate(ctx.get(), nullptr, &m, aad.getValue(),
                                          static_cast<int>(aad.getLength())) == 1) &&
      (plain.isEmpty() || EVP_EncryptUpdate(ctx.get(), out.getValue(), &n, plain.getValue(),
                                            static_cast<int>(plain.getLength())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), out.getValue() + n, &m) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagLength),
                          out.getValue() + plain.getLength()) == 1;
  EXPECT_TRUE(ok);
  return out;
}

TEST(KrySymmetric, GcmGivesTheKnownAnswersAndAgreesWithOpenSSL) {
  for (const GcmVector& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    const QRNBuffer aad = hex(v.aad);
    const QRNBuffer plain = hex(v.plain);
    QRNBuffer sealed = hex(v.cipher);
    sealed.append(hex(v.tag));
    EXPECT_EQ(toHex(opensslGcmSeal(hex(v.key), hex(v.iv), aad, plain, 16)), toHex(sealed));
    for (size_t chunk : kChunks) {
      SCOPED_TRACE(chunk);
      auto e = gcm(true, v.key, v.iv, aad, 16);
      EXPECT_EQ(toHex(runChecked(*e, plain, chunk)), toHex(sealed));
      auto d = gcm(false, v.key, v.iv, aad, 16);
      EXPECT_EQ(toHex(runChecked(*d, sealed, chunk)), toHex(plain));
    }
    // A shorter tag is the full tag's start.
    for (size_t tagLength : {4u, 8u, 12u, 13u}) {
      auto e = gcm(true, v.key, v.iv, aad, tagLength);
      const QRNBuffer shortSealed = run(*e, plain);
      EXPECT_EQ(toHex(shortSealed),
                toHex(QRNBuffer(sealed.getValue(), plain.getLength() + tagLength)));
      auto d = gcm(false, v.key, v.iv, aad, tagLength);
      EXPECT_EQ(toHex(run(*d, shortSealed, 5)), toHex(plain));
    }
  }
  // Additional data alone: a tag of it.
  const QRNBuffer aad = hex(kGcmAad);
  auto e = gcm(true, kGcmKey, "cafebabefacedbaddecaf888", aad, 16);
  const QRNBuffer tag = runChecked(*e, QRNBuffer(), 0);
  EXPECT_EQ(toHex(tag), toHex(opensslGcmSeal(hex(kGcmKey), hex("cafebabefacedbaddecaf888"), aad,
                                             QRNBuffer(), 16)));
}

TEST(KrySymmetric, GcmGivesNothingUnlessTheTagVerifies) {
  const GcmVector& v = kGcmVectors[3];
  QRNBuffer sealed = hex(v.cipher);
  sealed.append(hex(v.tag));
  const QRNBuffer aad = hex(v.aad);
  QRNBuffer changedTag = sealed;
  changedTag.getValue()[sealed.getLength() - 1] ^= 1;
  QRNBuffer changedText = sealed;
  changedText.getValue()[0] ^= 1;
  for (const QRNBuffer* bad : {&changedTag, &changedText}) {
    auto d = gcm(false, v.key, v.iv, aad, 16);
    d->init();
    QRNBuffer out;
    d->update(bad->get(), out);
    EXPECT_TRUE(out.isEmpty());
    expectFailure([&] { d->final(out); }, qrnerr::kDecryptFailed);
    EXPECT_TRUE(out.isEmpty());
  }
  // Other additional data: the same.
  auto d = gcm(false, v.key, v.iv, text("other"), 16);
  expectFailure([&] { run(*d, sealed); }, qrnerr::kDecryptFailed);
  auto shortInput = gcm(false, v.key, v.iv, aad, 16);
  expectFailure([&] { run(*shortInput, repeated("t", 15)); }, qrnerr::kDataLength);
  for (size_t tagLength : {0u, 3u, 17u}) {
    expectFailure([&] { gcm(true, v.key, v.iv, aad, tagLength); }, qrnerr::kBadParameter);
  }
  expectFailure([&] { gcm(true, v.key, "", aad, 16); }, qrnerr::kBadParameter);
  expectFailure(
      [&] {
        factory().makeAESGCM(true, QRNGCMParameters{repeated("i", kMaxGcmIvLength + 1), aad, 16},
                             aesKey(kGcmKey));
      },
      qrnerr::kBadParameter);
}

struct MacVector {
  const char* name;
  std::function<std::unique_ptr<QRNKRYAlgorithm>()> sign;
  std::function<std::unique_ptr<QRNKRYVerifyAlgorithm>()> verify;
  QRNBuffer data;
  const char* mac;
};

QRNKRYKey generic(const QRNBuffer& bytes) {
  return QRNKRYKey::secretKey(QRNKRYKey::kAlgorithmGenericSecret, bytes);
}

MacVector hmacVector(const char* name, QRNDigestKind kind, const QRNBuffer& key,
                     const QRNBuffer& data, const char* mac, std::optional<size_t> length = {}) {
  const QRNKRYKey k = generic(key);
  return {name, [=] { return factory().makeHMACSignature(kind, k, length); },
          [=] { return factory().makeHMACVerification(kind, k, length); }, data, mac};
}

MacVector cmacVector(const char* name, const QRNBuffer& data, const char* mac,
                     std::optional<size_t> length = {}) {
  const QRNKRYKey k = aesKey(kAes128);
  return {name, [=] { return factory().makeAESCMAC(k, length); },
          [=] { return factory().makeAESCMACVerification(k, length); }, data, mac};
}

std::vector<MacVector> macVectors() {
  const QRNBuffer hiThere = text("Hi There");
  const QRNBuffer jefe = text("what do ya want for nothing?");
  const QRNBuffer truncation = text("Test With Truncation");
  const QRNBuffer key0b = repeated("\x0b", 20);
  const QRNBuffer key0c = repeated("\x0c", 20);
  const QRNBuffer plain = hex(kSp80038aPlain);
  using D = QRNDigestKind;
  return {
      hmacVector("HMAC-SHA-1 (RFC 2202 1)", D::SHA1, key0b, hiThere,
                 "b617318655057264e28bc0b6fb378c8ef146be00"),
      hmacVector("HMAC-SHA-224 (RFC 4231 1)", D::SHA224, key0b, hiThere,
                 "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"),
      hmacVector("HMAC-SHA-256 (RFC 4231 1)", D::SHA256, key0b, hiThere,
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"),
      hmacVector("HMAC-SHA-384 (RFC 4231 1)", D::SHA384, key0b, hiThere,
                 "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
                 "faea9ea9076ede7f4af152e8b2fa9cb6"),
      hmacVector("HMAC-SHA-512 (RFC 4231 1)", D::SHA512, key0b, hiThere,
                 "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
                 "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"),
      hmacVector("HMAC-SHA-256 (RFC 4231 2, a short key)", D::SHA256, text("Jefe"), jefe,
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
      hmacVector("HMAC-SHA-224 truncated (RFC 4231 5)", D::SHA224, key0c, truncation,
                 "0e2aea68a90c8d37c988bcdb9fca6fa8", 16),
      hmacVector("HMAC-SHA-256 truncated (RFC 4231 5)", D::SHA256, key0c, truncation,
                 "a3b6167473100ee06e0c796c2955552b", 16),
      hmacVector("HMAC-SHA-384 truncated (RFC 4231 5)", D::SHA384, key0c, truncation,
                 "3abf34c3503b2a23a46efc619baef897", 16),
      hmacVector("HMAC-SHA-512 truncated (RFC 4231 5)", D::SHA512, key0c, truncation,
                 "415fad6271580a531d4179bc891d87a6", 16),
      cmacVector("AES-CMAC (RFC 4493 1: empty)", QRNBuffer(), "bb1d6929e95937287fa37d129b756746"),
      cmacVector("AES-CMAC (RFC 4493 2)", QRNBuffer(plain.getValue(), 16),
                 "070a16b46b4d4144f79bdd9dd04a287c"),
      cmacVector("AES-CMAC (RFC 4493 3)", QRNBuffer(plain.getValue(), 40),
                 "dfa66747de9ae63030ca32611497c827"),
      cmacVector("AES-CMAC (RFC 4493 4)", plain, "51f0bebf7e3b9d92fc49741779363cfe"),
      cmacVector("AES-CMAC truncated to 8", plain, "51f0bebf7e3b9d92", 8),
  };
}

TEST(KrySymmetric, MacsGiveTheKnownAnswersAndVerifyThem) {
  for (const MacVector& v : macVectors()) {
    SCOPED_TRACE(v.name);
    const QRNBuffer mac = hex(v.mac);
    for (size_t chunk : kChunks) {
      SCOPED_TRACE(chunk);
      auto s = v.sign();
      EXPECT_EQ(toHex(runChecked(*s, v.data, chunk)), v.mac);
      auto good = v.verify();
      good->setSignature(mac.get());
      EXPECT_TRUE(run(*good, v.data, chunk).isEmpty());
    }
    QRNBuffer wrong = mac;
    wrong.getValue()[wrong.getLength() - 1] ^= 0x80;
    auto bad = v.verify();
    bad->setSignature(wrong.get());
    expectFailure([&] { run(*bad, v.data); }, qrnerr::kSignatureInvalid);
    auto cut = v.verify();
    cut->setSignature(mac.get().first(mac.getLength() - 1));
    expectFailure([&] { run(*cut, v.data); }, qrnerr::kSignatureLength);
  }
}

TEST(KrySymmetric, MacsRefuseLengthsAndKeysThatDoNotFit) {
  const QRNKRYKey key = generic(repeated("k", 32));
  for (size_t length : {0u, 33u}) {
    expectFailure([&] { factory().makeHMACSignature(QRNDigestKind::SHA256, key, length); },
                  qrnerr::kBadParameter);
  }
  expectFailure([&] { factory().makeAESCMAC(aesKey(kAes128), 17); }, qrnerr::kBadParameter);
  // The HMACs take generic-secret bytes, CMAC AES keys.
  expectFailure([&] { factory().makeHMACSignature(QRNDigestKind::SHA256, aesKey(kAes128), {}); },
                qrnerr::kUnsupportedKey);
  expectFailure([&] { factory().makeAESCMAC(key, {}); }, qrnerr::kUnsupportedKey);
  expectFailure([&] { factory().makeHMACSignature(QRNDigestKind::MD2, key, {}); },
                qrnerr::kUnsupportedKey);
  // A generic secret keeps its bytes (sensitive) for any length.
  const QRNKRYKey copied = generic(repeated("z", 200));
  EXPECT_EQ(copied.getType(), QRNKRYKey::kTypeSecret);
  EXPECT_TRUE(copied.getSecret().isSensitive());
  EXPECT_EQ(copied.getSecret().getLength(), 200u);
}

}  // namespace
}  // namespace krytest
