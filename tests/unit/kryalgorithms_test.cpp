// The library's algorithms and key-pair generation, checked against
// published vectors and against OpenSSL's own verification.
//
// Vector sources: MD2 RFC 1319 A.5; MD5 RFC 1321 A.5; SHA FIPS 180-4 examples
// (csrc.nist.gov example values); HMAC-MD5/SHA-1 RFC 2202; HMAC-SHA-2 RFC
// 4231; AES-CBC SP 800-38A F.2.1-F.2.6; DES-CBC FIPS 81 (the "Now is the time
// for all " example); triple-DES CBC NIST's TDES_CBC example values (three-key
// and two-key); RC4 RFC 6229. HMAC-MD2 has no published vectors: its values
// come from RFC 2104 run by Python's hmac module over an MD2 written from
// RFC 1319 (block size 16), independent of nettle.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "keys/qrnkeyrecords.h"
#include "kry/qrnkryalgorithm.h"
#include "kry/qrnkrykey.h"
#include "kry/qrnkryutility.h"
#include "krysupport.h"

// The shared helpers (krysupport.h) are found from inside their namespace.
namespace krytest {
namespace {

// Odd sizes, so that pieces straddle every block boundary.
constexpr size_t kChunks[] = {0, 1, 7, 13, 61};

// --- Digests and HMAC ------------------------------------------------------

TEST(KryDigest, KnownAnswersInOnePartAndInPieces) {
  const std::string abc56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string abc112 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
      "p"
      "qrsmnopqrstnopqrstu";
  const std::string digits80 = std::string(80, '0');
  const struct {
    QRNDigestKind kind;
    QRNBuffer message;
    const char* digest;
  } cases[] = {
      {QRNDigestKind::MD2, text(""), "8350e5a3e24c153df2275c9f80692773"},
      {QRNDigestKind::MD2, text("abc"), "da853b0d3f88d99b30283a69e6ded6bb"},
      {QRNDigestKind::MD2, text("message digest"), "ab4f496bfb2a530b219ff33031fe06b0"},
      {QRNDigestKind::MD2, repeated("1234567890", 8), "d5976f79d83d3a0dc9806c3c66f3efd8"},
      {QRNDigestKind::MD5, text(""), "d41d8cd98f00b204e9800998ecf8427e"},
      {QRNDigestKind::MD5, text("abc"), "900150983cd24fb0d6963f7d28e17f72"},
      {QRNDigestKind::MD5, repeated("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
      {QRNDigestKind::SHA1, text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {QRNDigestKind::SHA1, text(abc56), "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {QRNDigestKind::SHA1, repeated("a", 1000000), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {QRNDigestKind::SHA224, text("abc"),
       "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {QRNDigestKind::SHA224, text(abc56),
       "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {QRNDigestKind::SHA256, text("abc"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {QRNDigestKind::SHA256, text(abc56),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {QRNDigestKind::SHA256, repeated("a", 1000000),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {QRNDigestKind::SHA384, text("abc"),
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "825a7"},
      {QRNDigestKind::SHA384, text(abc112),
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa917"
       "46039"},
      {QRNDigestKind::SHA512, text("abc"),
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {QRNDigestKind::SHA512, text(abc112),
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b"
       "5433a"
       "c7d329eeb6dd26545e96e55b874be909"},
  };
  for (const auto& c : cases) {
    // The million-byte messages only in one part and big pieces.
    for (const size_t chunk : kChunks) {
      if (c.message.getLength() > 1000 && chunk != 0 && chunk < 61) continue;
      auto digest = factory().makeDigest(c.kind);
      EXPECT_EQ(toHex(run(*digest, c.message, chunk)), c.digest)
          << static_cast<int>(c.kind) << " of " << c.message.getLength() << " bytes, chunk "
          << chunk;
    }
  }
}

TEST(KryDigest, AppendsToWhatTheBufferHolds) {
  auto digest = factory().makeDigest(QRNDigestKind::SHA1);
  QRNBuffer out = text("kept");
  digest->init();
  digest->update(text("abc").get(), out);
  EXPECT_EQ(out.getLength(), 4u);  // digests write nothing before final
  digest->final(out);
  EXPECT_EQ(toHex(out), toHex(text("kept")) + "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(KryDigest, LifeCycleIsEnforced) {
  for (const QRNDigestKind kind : {QRNDigestKind::MD2, QRNDigestKind::SHA256}) {
    QRNBuffer out;
    auto early = factory().makeDigest(kind);
    expectFailure([&] { early->update(text("x").get(), out); }, qrnerr::kFailed);
    expectFailure([&] { early->final(out); }, qrnerr::kFailed);
    auto done = factory().makeDigest(kind);
    run(*done, text("x"));
    expectFailure([&] { done->update(text("x").get(), out); }, qrnerr::kFailed);
    expectFailure([&] { done->final(out); }, qrnerr::kFailed);
  }
}

TEST(KryHmac, KnownAnswersInOnePartAndInPieces) {
  const QRNBuffer hiThere = text("Hi There");
  const QRNBuffer jefeData = text("what do ya want for nothing?");
  const QRNBuffer largeKeyData = text("Test Using Larger Than Block-Size Key - Hash Key First");
  const QRNBuffer dd50 = repeated("\xdd", 50);
  const struct {
    QRNDigestKind kind;
    QRNBuffer key;
    QRNBuffer data;
    const char* mac;
  } cases[] = {
      // RFC 2202
      {QRNDigestKind::MD5, repeated("\x0b", 16), hiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
      {QRNDigestKind::MD5, text("Jefe"), jefeData, "750c783e6ab0b503eaa86e310a5db738"},
      {QRNDigestKind::MD5, repeated("\xaa", 16), dd50, "56be34521d144c88dbb8c733f0e8b3f6"},
      {QRNDigestKind::MD5, repeated("\xaa", 80), largeKeyData, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {QRNDigestKind::SHA1, repeated("\x0b", 20), hiThere,
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {QRNDigestKind::SHA1, text("Jefe"), jefeData, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {QRNDigestKind::SHA1, repeated("\xaa", 80), largeKeyData,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      // RFC 4231 test cases 1, 2 and 6
      {QRNDigestKind::SHA224, repeated("\x0b", 20), hiThere,
       "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {QRNDigestKind::SHA224, text("Jefe"), jefeData,
       "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
      {QRNDigestKind::SHA224, repeated("\xaa", 131), largeKeyData,
       "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
      {QRNDigestKind::SHA256, repeated("\x0b", 20), hiThere,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {QRNDigestKind::SHA256, text("Jefe"), jefeData,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {QRNDigestKind::SHA256, repeated("\xaa", 131), largeKeyData,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {QRNDigestKind::SHA384, repeated("\x0b", 20), hiThere,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2f"
       "a9cb6"},
      {QRNDigestKind::SHA384, text("Jefe"), jefeData,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab"
       "21649"},
      {QRNDigestKind::SHA384, repeated("\xaa", 131), largeKeyData,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f"
       "44952"},
      {QRNDigestKind::SHA512, repeated("\x0b", 20), hiThere,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea"
       "3f4e4"
       "be9d914eeb61f1702e696c203a126854"},
      {QRNDigestKind::SHA512, text("Jefe"), jefeData,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f"
       "0e6fd"
       "caeab1a34d4a6b4b636e070a38bce737"},
      {QRNDigestKind::SHA512, repeated("\xaa", 131), largeKeyData,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6"
       "a1e52"
       "95e64f73f63f0aec8b915a985d786598"},
      // HMAC-MD2 (see the file comment), including a key longer than MD2's block.
      {QRNDigestKind::MD2, repeated("\x0b", 16), hiThere, "b524be0196e491ed44823746cd8923af"},
      {QRNDigestKind::MD2, text("Jefe"), jefeData, "292f9d34f9e311846de86c495d7adfa2"},
      {QRNDigestKind::MD2, repeated("\xaa", 80), largeKeyData, "615b1c392f5aaeeeab7e82572e6395d5"},
      // An empty key is a key of zeros (RFC 2104); Python's hmac module.
      {QRNDigestKind::MD2, QRNBuffer(), QRNBuffer(), "6f6e031223b36cd2a997787a03d16bf5"},
      {QRNDigestKind::MD5, QRNBuffer(), QRNBuffer(), "74e6f7298a9c2d168935f58c001bad88"},
      {QRNDigestKind::SHA1, QRNBuffer(), QRNBuffer(), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
      {QRNDigestKind::SHA256, QRNBuffer(), QRNBuffer(),
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    for (const size_t chunk : kChunks) {
      auto mac = factory().makeHMAC(c.kind, c.key);
      EXPECT_EQ(toHex(run(*mac, c.data, chunk)), c.mac)
          << static_cast<int>(c.kind) << " key " << toHex(c.key) << ", chunk " << chunk;
    }
  }
}

TEST(KryHmac, KeyIsCopiedAtMaking) {
  QRNBuffer key = text("Jefe");
  auto mac = factory().makeHMAC(QRNDigestKind::SHA256, key);
  key.assign("Nope", 4);
  EXPECT_EQ(toHex(run(*mac, text("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// --- Block ciphers and RC4 ------------------------------------------------

QRNKRYKey secret(int algorithm, const QRNBuffer& bytes) {
  return QRNKRYKey::secretKey(algorithm, bytes);
}

std::unique_ptr<QRNKRYAlgorithm> cipher(QRNBlockCipherKind kind, bool encrypt, const QRNBuffer& key,
                                        const QRNBuffer& iv, bool pad) {
  return factory().makeBlockCipher(kind, encrypt, secret(qrnKeyAlgorithmOf(kind), key), iv, pad);
}

const char* const kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* const kSp80038aIv = "000102030405060708090a0b0c0d0e0f";

struct CipherVector {
  const char* name;
  QRNBlockCipherKind kind;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
};

const CipherVector kCipherVectors[] = {
    {"AES-128 SP 800-38A F.2.1", QRNBlockCipherKind::AES, "2b7e151628aed2a6abf7158809cf4f3c",
     kSp80038aIv, kSp80038aPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"AES-192 SP 800-38A F.2.3", QRNBlockCipherKind::AES,
     "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", kSp80038aIv, kSp80038aPlain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"AES-256 SP 800-38A F.2.5", QRNBlockCipherKind::AES,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kSp80038aIv,
     kSp80038aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"DES FIPS 81", QRNBlockCipherKind::DES, "0123456789abcdef", "1234567890abcdef",
     "4e6f772069732074 68652074696d6520 666f7220616c6c20",
     "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6"},
    {"TDES three-key NIST example", QRNBlockCipherKind::TripleDES,
     "0123456789abcdef 23456789abcdef01 456789abcdef0123", "f69f2445df4f9b17",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "2079c3d53aa763e193b79e2569ab5262516570481f25b50f73c0bda85c8e0da7"},
    {"TDES two-key NIST example, 24-byte form", QRNBlockCipherKind::TripleDES,
     "0123456789abcdef 23456789abcdef01 0123456789abcdef", "f69f2445df4f9b17",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "7401ce1eab6d003caff84bf47b36cc2154f0238f9ffecd8f6acf118392b45581"},
    {"TDES two-key NIST example, 16-byte key", QRNBlockCipherKind::TripleDES,
     "0123456789abcdef 23456789abcdef01", "f69f2445df4f9b17",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "7401ce1eab6d003caff84bf47b36cc2154f0238f9ffecd8f6acf118392b45581"},
};

TEST(KryBlockCipher, KnownAnswersBothWaysInOnePartAndInPieces) {
  for (const CipherVector& v : kCipherVectors) {
    const QRNBuffer key = hex(v.key);
    const QRNBuffer iv = hex(v.iv);
    for (const size_t chunk : kChunks) {
      auto enc = cipher(v.kind, true, key, iv, false);
      EXPECT_EQ(toHex(run(*enc, hex(v.plain), chunk)), toHex(hex(v.cipher)))
          << v.name << ", chunk " << chunk;
      auto dec = cipher(v.kind, false, key, iv, false);
      EXPECT_EQ(toHex(run(*dec, hex(v.cipher), chunk)), toHex(hex(v.plain)))
          << v.name << ", chunk " << chunk;
    }
  }
}

TEST(KryBlockCipher, PaddingAddsOneToOneBlockAndRoundTrips) {
  for (const CipherVector& v : kCipherVectors) {
    const QRNBuffer key = hex(v.key);
    const QRNBuffer iv = hex(v.iv);
    const size_t block = v.kind == QRNBlockCipherKind::AES ? 16 : 8;
    // A whole number of blocks: the vector's ciphertext, then a full block of padding.
    auto enc = cipher(v.kind, true, key, iv, true);
    const QRNBuffer padded = run(*enc, hex(v.plain));
    ASSERT_EQ(padded.getLength(), hex(v.cipher).getLength() + block) << v.name;
    EXPECT_EQ(toHex(padded).substr(0, 2 * hex(v.cipher).getLength()), toHex(hex(v.cipher)))
        << v.name;
    for (size_t length = 0; length <= 3 * block + 1; ++length) {
      const QRNBuffer plain = hex(v.plain).getLength() >= length
                                  ? QRNBuffer(hex(v.plain).getValue(), length)
                                  : repeated("x", length);
      for (const size_t chunk : {size_t{0}, size_t{1}, size_t{5}}) {
        auto e = cipher(v.kind, true, key, iv, true);
        const QRNBuffer c = run(*e, plain, chunk);
        EXPECT_EQ(c.getLength(), (length / block + 1) * block) << v.name << " " << length;
        auto d = cipher(v.kind, false, key, iv, true);
        EXPECT_EQ(toHex(run(*d, c, chunk)), toHex(plain))
            << v.name << " " << length << ", chunk " << chunk;
      }
    }
  }
}

TEST(KryBlockCipher, PaddedDecryptionHoldsTheLastBlockUntilFinal) {
  const CipherVector& v = kCipherVectors[0];
  auto enc = cipher(v.kind, true, hex(v.key), hex(v.iv), true);
  const QRNBuffer c = run(*enc, hex(v.plain));  // 80 bytes
  auto dec = cipher(v.kind, false, hex(v.key), hex(v.iv), true);
  QRNBuffer out;
  dec->init();
  dec->update(c.get().subspan(0, 32), out);
  EXPECT_EQ(out.getLength(), 16u);  // the second block might be the padding
  dec->update(c.get().subspan(32), out);
  EXPECT_EQ(out.getLength(), 64u);
  dec->final(out);
  EXPECT_EQ(toHex(out), toHex(hex(v.plain)));
  // Without padding nothing is held back.
  auto raw = cipher(v.kind, false, hex(v.key), hex(v.iv), false);
  QRNBuffer rawOut;
  raw->init();
  raw->update(hex(v.cipher).get().subspan(0, 32), rawOut);
  EXPECT_EQ(rawOut.getLength(), 32u);
}

TEST(KryBlockCipher, RefusesBadInput) {
  const QRNBuffer aesKey = hex(kCipherVectors[0].key);
  const QRNBuffer iv = hex(kSp80038aIv);
  const QRNBuffer goodPadded = [&] {
    auto e = cipher(QRNBlockCipherKind::AES, true, aesKey, iv, true);
    return run(*e, text("seventeen bytes!!"));
  }();
  QRNBuffer badPadding = goodPadded;
  badPadding.getValue()[badPadding.getLength() - 17] ^= 1;  // changes the last plaintext block
  QRNBuffer wrongLastByte = goodPadded;
  wrongLastByte.getValue()[wrongLastByte.getLength() - 1] ^= 0x40;
  const struct {
    const char* name;
    QRNBlockCipherKind kind;
    bool encrypt;
    bool pad;
    QRNBuffer key;
    QRNBuffer iv;
    QRNBuffer data;
    int code;
  } cases[] = {
      {"no padding, partial block, encrypt", QRNBlockCipherKind::AES, true, false, aesKey, iv,
       repeated("x", 17), qrnerr::kDataLength},
      {"no padding, partial block, decrypt", QRNBlockCipherKind::AES, false, false, aesKey, iv,
       repeated("x", 15), qrnerr::kDataLength},
      {"no padding, partial DES block", QRNBlockCipherKind::DES, true, false,
       hex("0123456789abcdef"), hex("1234567890abcdef"), repeated("x", 9), qrnerr::kDataLength},
      {"padding, truncated ciphertext", QRNBlockCipherKind::AES, false, true, aesKey, iv,
       QRNBuffer(goodPadded.getValue(), 31), qrnerr::kDecryptFailed},
      {"padding, empty ciphertext", QRNBlockCipherKind::AES, false, true, aesKey, iv, QRNBuffer(),
       qrnerr::kDecryptFailed},
      {"padding, damaged", QRNBlockCipherKind::AES, false, true, aesKey, iv, wrongLastByte,
       qrnerr::kDecryptFailed},
      {"IV one byte short", QRNBlockCipherKind::AES, true, true, aesKey,
       hex("000102030405060708090a0b0c0d0e"), QRNBuffer(), qrnerr::kBadParameter},
      {"no IV", QRNBlockCipherKind::DES, false, false, hex("0123456789abcdef"), QRNBuffer(),
       QRNBuffer(), qrnerr::kBadParameter},
      {"AES IV for DES", QRNBlockCipherKind::TripleDES, true, false,
       hex("0123456789abcdef23456789abcdef01"), iv, QRNBuffer(), qrnerr::kBadParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An IV that does not fit is refused when the algorithm is made.
    expectFailure(
        [&] {
          auto algorithm = cipher(c.kind, c.encrypt, c.key, c.iv, c.pad);
          run(*algorithm, c.data);
        },
        c.code);
  }
  // The changed padding block decrypts to garbage, which is refused unless it
  // happens to end in a valid pad; this one does not.
  auto d = cipher(QRNBlockCipherKind::AES, false, aesKey, iv, true);
  try {
    const QRNBuffer out = run(*d, badPadding);
    EXPECT_NE(toHex(out), toHex(text("seventeen bytes!!")));
  } catch (const QRNKRYException& e) {
    EXPECT_EQ(e.getError(), qrnerr::kDecryptFailed);
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(KryBlockCipher, RefusesKeysOfTheWrongLengthOrKind) {
  const QRNBuffer iv = hex(kSp80038aIv);
  const struct {
    QRNBlockCipherKind kind;
    int algorithm;
    size_t length;
    int code;
  } cases[] = {
      {QRNBlockCipherKind::AES, QRNKRYKey::kAlgorithmAES, 15, qrnerr::kKeySize},
      {QRNBlockCipherKind::AES, QRNKRYKey::kAlgorithmAES, 20, qrnerr::kKeySize},
      {QRNBlockCipherKind::AES, QRNKRYKey::kAlgorithmAES, 0, qrnerr::kKeySize},
      {QRNBlockCipherKind::DES, QRNKRYKey::kAlgorithmDES, 16, qrnerr::kKeySize},
      {QRNBlockCipherKind::TripleDES, QRNKRYKey::kAlgorithmDES3, 8, qrnerr::kKeySize},
      {QRNBlockCipherKind::TripleDES, QRNKRYKey::kAlgorithmDES3, 32, qrnerr::kKeySize},
      {QRNBlockCipherKind::AES, QRNKRYKey::kAlgorithmDES3, 24, qrnerr::kUnsupportedKey},
      {QRNBlockCipherKind::DES, QRNKRYKey::kAlgorithmRC4, 8, qrnerr::kUnsupportedKey},
  };
  for (const auto& c : cases) {
    const QRNKRYKey key = secret(c.algorithm, repeated("k", c.length));
    expectFailure([&] { factory().makeBlockCipher(c.kind, true, key, iv, true); }, c.code);
  }
  EXPECT_THROW(factory().makeRC4(secret(QRNKRYKey::kAlgorithmAES, repeated("k", 16))),
               QRNKRYException);
}

TEST(KryRC4, KeystreamOfRfc6229) {
  const struct {
    const char* key;
    const char* first32;
    const char* at4096;
  } cases[] = {
      {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919",
       "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708", "97ab8a1bf0afb96132f2f67258da15a88263efdb45c4a18684ef87e6b19e5b09",
       "3fb46e2c8f0f068edce8cdcd7dfc5862"},
      {"0102030405060708090a0b0c0d0e0f10",
       "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c",
       "a36a4c301ae8ac13610ccbc12256cacc"},
      {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
       "eaa6bd25880bf93d3f5d1e4ca2611d91cfa45c9f7e714b54bdfa80027cb14380",
       "f3e4c0a2e02d1d01f7f0a74618af2b48"},
  };
  const QRNBuffer zeros(4096 + 16);
  for (const auto& c : cases) {
    for (const size_t chunk : kChunks) {
      auto rc4 = factory().makeRC4(secret(QRNKRYKey::kAlgorithmRC4, hex(c.key)));
      const QRNBuffer stream = run(*rc4, zeros, chunk);
      ASSERT_EQ(stream.getLength(), zeros.getLength());
      EXPECT_EQ(toHex(QRNBuffer(stream.getValue(), 32)), c.first32) << c.key << ", chunk " << chunk;
      EXPECT_EQ(toHex(QRNBuffer(stream.getValue() + 4096, 16)), c.at4096)
          << c.key << ", chunk " << chunk;
    }
  }
  // Its own inverse.
  const QRNKRYKey key = secret(QRNKRYKey::kAlgorithmRC4, hex(cases[0].key));
  auto there = factory().makeRC4(key);
  auto back = factory().makeRC4(key);
  EXPECT_EQ(run(*back, run(*there, text("attack at dawn"))), text("attack at dawn"));
  for (const size_t length : {size_t{0}, size_t{257}}) {
    const QRNKRYKey bad = secret(QRNKRYKey::kAlgorithmRC4, repeated("k", length));
    expectFailure([&] { factory().makeRC4(bad); }, qrnerr::kKeySize);
  }
}

// --- Key pairs ---------------------------------------------------------------

TEST(KryRSA, EncryptionRoundTripsAndRefusesWhatDoesNotFit) {
  const Pair& rsa = keys("rsa");
  const size_t k = rsaBytes();
  for (const size_t length : {size_t{0}, size_t{1}, size_t{20}, k - 11}) {
    const QRNBuffer message = repeated("m", length);
    for (const size_t chunk : {size_t{0}, size_t{7}}) {
      auto enc = factory().makeRSAEncryption(rsa.publicKey);
      const QRNBuffer c = run(*enc, message, chunk);
      ASSERT_EQ(c.getLength(), k);
      EXPECT_EQ(opensslRsa(rsa.privateKey.getPKey(), RSA_PKCS1_PADDING, c, false), message)
          << length;
      auto dec = factory().makeRSADecryption(rsa.privateKey);
      EXPECT_EQ(run(*dec, c, chunk), message) << length;
    }
  }
  auto tooLong = factory().makeRSAEncryption(rsa.publicKey);
  expectFailure([&] { run(*tooLong, repeated("m", k - 10)); }, qrnerr::kDataLength);

  auto enc = factory().makeRSAEncryption(rsa.publicKey);
  const QRNBuffer c = run(*enc, text("secret"));
  QRNBuffer damaged = c;
  damaged.getValue()[k / 2] ^= 0x01;
  const struct {
    const char* name;
    QRNBuffer ciphertext;
    int code;
  } refused[] = {
      {"damaged", damaged, qrnerr::kDecryptFailed},
      {"one byte short", QRNBuffer(c.getValue(), k - 1), qrnerr::kDataLength},
      {"one byte long",
       [&] {
         QRNBuffer b = c;
         b.append("x", 1);
         return b;
       }(),
       qrnerr::kDataLength},
      {"empty", QRNBuffer(), qrnerr::kDataLength},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto dec = factory().makeRSADecryption(rsa.privateKey);
    expectFailure([&] { run(*dec, r.ciphertext); }, r.code);
  }
  // Decryption needs the private half.
  expectFailure([&] { factory().makeRSADecryption(rsa.publicKey); }, qrnerr::kUnsupportedKey);
}

TEST(KryRSA, EncryptionWithThePrivateKeyIsARawPkcs1Signature) {
  const Pair& rsa = keys("rsa");
  const size_t k = rsaBytes();
  for (const size_t length : {size_t{1}, size_t{35}, k - 11}) {
    const QRNBuffer data = repeated("d", length);
    auto sign = factory().makeRSAEncryption(rsa.privateKey);
    const QRNBuffer s = run(*sign, data, 3);
    ASSERT_EQ(s.getLength(), k);
    EXPECT_EQ(opensslRsa(rsa.publicKey.getPKey(), RSA_PKCS1_PADDING, s, true), data) << length;
    // Type 1 padding is deterministic.
    auto again = factory().makeRSAEncryption(rsa.privateKey);
    EXPECT_EQ(run(*again, data), s);
  }
  auto tooLong = factory().makeRSAEncryption(rsa.privateKey);
  expectFailure([&] { run(*tooLong, repeated("d", k - 10)); }, qrnerr::kDataLength);
}

TEST(KryRSA, RawEncryptionTakesUpToTheModulusLengthAndPadsWithZeros) {
  const Pair& rsa = keys("rsa");
  const size_t k = rsaBytes();
  QRNBuffer full = repeated("\x01", k);
  auto raw = factory().makeRSARawEncryption(rsa.publicKey);
  const QRNBuffer c = run(*raw, full, 9);
  ASSERT_EQ(c.getLength(), k);
  EXPECT_EQ(opensslRsa(rsa.privateKey.getPKey(), RSA_NO_PADDING, c, false), full);

  // A shorter input is the same number: zeros in front.
  const QRNBuffer shortInput = repeated("\x7f", 20);
  QRNBuffer leftPadded(k - 20);
  leftPadded.append(shortInput);
  auto a = factory().makeRSARawEncryption(rsa.publicKey);
  auto b = factory().makeRSARawEncryption(rsa.publicKey);
  EXPECT_EQ(run(*a, shortInput), run(*b, leftPadded));

  auto tooLong = factory().makeRSARawEncryption(rsa.publicKey);
  expectFailure([&] { run(*tooLong, repeated("\x01", k + 1)); }, qrnerr::kDataLength);
  auto aboveModulus = factory().makeRSARawEncryption(rsa.publicKey);
  expectFailure([&] { run(*aboveModulus, repeated("\xff", k)); }, qrnerr::kDataLength);
}

TEST(KrySignature, SignaturesVerifyWithOpenSSL) {
  const QRNBuffer message = repeated("The quick brown fox jumps over the lazy dog. ", 23);
  const struct {
    QRNSignatureKind kind;
    const char* key;
    const char* digest;  // null: MD2, checked through the recovered DigestInfo
    size_t half;         // 0 for RSA
  } cases[] = {
      {QRNSignatureKind::MD2WithRSA, "rsa", nullptr, 0},
      {QRNSignatureKind::MD5WithRSA, "rsa", "MD5", 0},
      {QRNSignatureKind::SHA1WithRSA, "rsa", "SHA1", 0},
      {QRNSignatureKind::DSAWithSHA1, "dsa", "SHA1", 20},
      {QRNSignatureKind::DSAWithSHA1, "dsa2048", "SHA1", 28},
      {QRNSignatureKind::ECDSAWithSHA1, kPrime256v1, "SHA1", 32},
      {QRNSignatureKind::ECDSAWithSHA224, kPrime256v1, "SHA224", 32},
      {QRNSignatureKind::ECDSAWithSHA256, kPrime256v1, "SHA256", 32},
      {QRNSignatureKind::ECDSAWithSHA384, kPrime256v1, "SHA384", 32},
      {QRNSignatureKind::ECDSAWithSHA512, kPrime256v1, "SHA512", 32},
      {QRNSignatureKind::ECDSAWithSHA384, kSecp384r1, "SHA384", 48},
      {QRNSignatureKind::ECDSAWithSHA512, kSecp521r1, "SHA512", 66},
      {QRNSignatureKind::ECDSAWithSHA256, kSecp256k1, "SHA256", 32},
      {QRNSignatureKind::ECDSAWithSHA224, kSecp224k1, "SHA224", 29},
  };
  for (const Form form : {Form::Converted, Form::Decoded}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.key) + " kind " + std::to_string(static_cast<int>(c.kind)) +
                   (form == Form::Converted ? " converted" : " decoded"));
      const Pair& pair = keys(c.key, form);
      for (const size_t chunk : {size_t{0}, size_t{13}}) {
        auto sign = factory().makeSignature(c.kind, pair.privateKey);
        const QRNBuffer sig = run(*sign, message, chunk);
        if (c.half == 0) {
          EXPECT_EQ(sig.getLength(), rsaBytes());
          if (c.digest != nullptr) {
            EXPECT_TRUE(opensslVerifies(pair.publicKey.getPKey(), c.digest, message, sig));
          } else {
            auto md2 = factory().makeDigest(QRNDigestKind::MD2);
            QRNBuffer expected = hex("3020300c06082a864886f70d020205000410");
            expected.append(run(*md2, message));
            EXPECT_EQ(toHex(opensslRsa(pair.publicKey.getPKey(), RSA_PKCS1_PADDING, sig, true)),
                      toHex(expected));
          }
        } else {
          EXPECT_EQ(sig.getLength(), 2 * c.half);
          EXPECT_TRUE(opensslVerifies(pair.publicKey.getPKey(), c.digest, message, rsToDer(sig)));
          // A changed message does not verify: the signature is over this one.
          EXPECT_FALSE(
              opensslVerifies(pair.publicKey.getPKey(), c.digest, text("other"), rsToDer(sig)));
        }
      }
    }
  }
}

TEST(KrySignature, RefusesKeysThatDoNotFit) {
  const struct {
    QRNSignatureKind kind;
    const QRNKRYKey* key;
  } cases[] = {
      {QRNSignatureKind::SHA1WithRSA, &keys("rsa").publicKey},
      {QRNSignatureKind::SHA1WithRSA, &keys(kPrime256v1).privateKey},
      {QRNSignatureKind::DSAWithSHA1, &keys("rsa").privateKey},
      {QRNSignatureKind::ECDSAWithSHA256, &keys("dsa").privateKey},
      {QRNSignatureKind::ECDSAWithSHA256, &keys(kPrime256v1).publicKey},
  };
  for (const auto& c : cases) {
    expectFailure([&] { factory().makeSignature(c.kind, *c.key); }, qrnerr::kUnsupportedKey);
  }
  const QRNKRYKey aes = secret(QRNKRYKey::kAlgorithmAES, repeated("k", 16));
  expectFailure([&] { factory().makeSignature(QRNSignatureKind::SHA1WithRSA, aes); },
                qrnerr::kUnsupportedKey);
  expectFailure([&] { factory().makeRSAEncryption(aes); }, qrnerr::kUnsupportedKey);
  expectFailure([&] { factory().makeRSARawEncryption(keys(kPrime256v1).publicKey); },
                qrnerr::kUnsupportedKey);
  expectFailure([&] { factory().makeRSADecryption(keys("dsa").privateKey); },
                qrnerr::kUnsupportedKey);
}

TEST(KrySignature, AlgorithmOutlivesTheKeyItWasMadeWith) {
  auto sign = [] {
    const QRNKRYKey copy = keys(kPrime256v1).privateKey;
    return factory().makeSignature(QRNSignatureKind::ECDSAWithSHA256, copy);
  }();
  const QRNBuffer sig = run(*sign, text("abc"));
  EXPECT_TRUE(
      opensslVerifies(keys(kPrime256v1).publicKey.getPKey(), "SHA256", text("abc"), rsToDer(sig)));
}

// --- Key-pair generation -------------------------------------------------

// The records are byte for byte what OpenSSL's own encoders write for the
// key (the records are written from the key's components instead).
void expectOpenSSLsRecords(const QRNKRYKeyPair& pair, EVP_PKEY* key) {
  QRNBuffer spki(static_cast<size_t>(i2d_PUBKEY(key, nullptr)));
  unsigned char* out = spki.getValue();
  i2d_PUBKEY(key, &out);
  EXPECT_EQ(toHex(spki), toHex(pair.subjectPublicKeyInfo));
  const QRNOsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8(EVP_PKEY2PKCS8(key));
  QRNBuffer pkcs8(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr)));
  out = pkcs8.getValue();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out);
  EXPECT_TRUE(pkcs8 == pair.privateKeyInfo) << "PrivateKeyInfo differs";
}

TEST(KryKeyPair, RsaSizesAndExponent) {
  for (const unsigned long bits : {512ul, 1000ul, 2048ul}) {
    const QRNKRYKeyPair pair = QRNKRYUtility::generateKeyPair_RSA(bits, &factory());
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_TRUE(pair.privateKeyInfo.isSensitive());
    const PkeyPtr pub = decodePublic(pair.subjectPublicKeyInfo);
    const PkeyPtr priv = decodePrivate(pair.privateKeyInfo);
    ASSERT_TRUE(pub && priv) << bits;
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), static_cast<int>(bits));
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), priv.get()), 1);
    expectOpenSSLsRecords(pair, priv.get());
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_EQ(qrnkeyrecords::decodePrivateKeyInfo(pair.privateKeyInfo).algorithm,
              qrnkeyrecords::Algorithm::kRSA);
  }
  // 2^40 where unsigned long has 64 bits, beyond int where it has 32 (Windows).
  constexpr unsigned long kHuge = sizeof(unsigned long) > 4
                                      ? static_cast<unsigned long>(1ull << 40)
                                      : static_cast<unsigned long>(1ull << 31);
  for (const unsigned long bits : {0ul, 511ul, 16385ul, kHuge}) {
    expectFailure([&] { QRNKRYUtility::generateKeyPair_RSA(bits, &factory()); }, qrnerr::kKeySize);
  }
}

TEST(KryKeyPair, DsaPrimeAndSubprimeSizes) {
  // 3072 bits (q of 256) takes seconds and is left out.
  for (const auto& [pbits, qbits] : {std::pair{1024, 160}, std::pair{2048, 224}}) {
    const QRNKRYKeyPair pair = QRNKRYUtility::generateKeyPair_DSA(pbits, &factory());
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_TRUE(pair.privateKeyInfo.isSensitive());
    const PkeyPtr pub = decodePublic(pair.subjectPublicKeyInfo);
    const PkeyPtr priv = decodePrivate(pair.privateKeyInfo);
    ASSERT_TRUE(pub && priv);
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), pbits);
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), priv.get()), 1);
    expectOpenSSLsRecords(pair, priv.get());
    BIGNUM* q = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(priv.get(), OSSL_PKEY_PARAM_FFC_Q, &q), 1);
    EXPECT_EQ(BN_num_bits(q), qbits);
    BN_free(q);
  }
  for (const unsigned long bits : {0ul, 512ul, 1023ul, 1536ul, 4096ul}) {
    expectFailure([&] { QRNKRYUtility::generateKeyPair_DSA(bits, &factory()); }, qrnerr::kKeySize);
  }
}

// A key of given DSA numbers is the record a generated key of them is, byte
// for byte; numbers that are no DSA key are refused.
TEST(KryKeyPair, DsaKeysOfGivenNumbers) {
  const QRNKRYKeyPair generated = QRNKRYUtility::generateKeyPair_DSA(1024, &factory());
  const qrnkeyrecords::PublicKeyInfo spki =
      qrnkeyrecords::decodePublicKeyInfo(generated.subjectPublicKeyInfo);
  const qrnkeyrecords::DSAParameters dss = qrnkeyrecords::decodeDSAParameters(spki.parameters);
  const QRNDSAParameters domain{dss.p, dss.q, dss.g};
  const QRNBuffer y = qrnkeyrecords::decodeInteger(spki.publicKey);
  const QRNBuffer x = qrnkeyrecords::decodeInteger(
      qrnkeyrecords::decodePrivateKeyInfo(generated.privateKeyInfo).privateKey);

  EXPECT_EQ(QRNKRYUtility::dsaPublicKeyInfo(domain, y), generated.subjectPublicKeyInfo);
  const QRNBuffer privateKeyInfo = QRNKRYUtility::dsaPrivateKeyInfo(domain, x);
  EXPECT_TRUE(privateKeyInfo.isSensitive());
  EXPECT_EQ(privateKeyInfo, generated.privateKeyInfo);
  EXPECT_EQ(ERR_peek_error(), 0u);

  const QRNKRYKeyPair pair = QRNKRYUtility::generateKeyPair_DSA(domain, &factory());
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_TRUE(pair.privateKeyInfo.isSensitive());
  const qrnkeyrecords::PublicKeyInfo made =
      qrnkeyrecords::decodePublicKeyInfo(pair.subjectPublicKeyInfo);
  EXPECT_EQ(made.parameters, spki.parameters) << "the domain given";
  EXPECT_NE(made.publicKey, spki.publicKey) << "a new key";
  const PkeyPtr pub = decodePublic(pair.subjectPublicKeyInfo);
  const PkeyPtr priv = decodePrivate(pair.privateKeyInfo);
  ASSERT_TRUE(pub && priv);
  EXPECT_EQ(EVP_PKEY_eq(pub.get(), priv.get()), 1);

  const QRNBuffer one(std::string_view("\x01"));
  const QRNBuffer shortPrime(dss.p.getValue(), 64);
  const QRNDSAParameters baseOne{dss.p, dss.q, one};
  const QRNDSAParameters small{shortPrime, dss.q, dss.g};
  expectFailure([&] { QRNKRYUtility::generateKeyPair_DSA(baseOne, &factory()); },
                qrnerr::kBadParameter);
  expectFailure([&] { QRNKRYUtility::generateKeyPair_DSA(small, &factory()); }, qrnerr::kKeySize);
  expectFailure([&] { QRNKRYUtility::dsaPublicKeyInfo(baseOne, y); }, qrnerr::kBadParameter);
  expectFailure([&] { QRNKRYUtility::dsaPublicKeyInfo(domain, one); }, qrnerr::kBadParameter);
  expectFailure([&] { QRNKRYUtility::dsaPrivateKeyInfo(small, x); }, qrnerr::kKeySize);
  expectFailure([&] { QRNKRYUtility::dsaPrivateKeyInfo(domain, QRNBuffer()); },
                qrnerr::kBadParameter);
  expectFailure([&] { QRNKRYUtility::dsaPrivateKeyInfo(domain, dss.q); }, qrnerr::kBadParameter);
}

// The elements of a DER SEQUENCE (tag and contents), for looking into
// ECPrivateKey.
std::vector<std::pair<uint8_t, QRNBuffer>> sequenceElements(const QRNBuffer& der) {
  std::vector<std::pair<uint8_t, QRNBuffer>> out;
  auto readLength = [&](size_t& at) {
    size_t n = der.getValue()[at++];
    if (n & 0x80) {
      const size_t bytes = n & 0x7f;
      n = 0;
      for (size_t i = 0; i < bytes; ++i) n = n << 8 | der.getValue()[at++];
    }
    return n;
  };
  if (der.getLength() < 2 || der.getValue()[0] != 0x30) return out;
  size_t at = 1;
  const size_t end = readLength(at) + at;
  while (at < end && end <= der.getLength()) {
    const uint8_t tag = der.getValue()[at++];
    const size_t n = readLength(at);
    out.emplace_back(tag, QRNBuffer(der.getValue() + at, n));
    at += n;
  }
  return out;
}

TEST(KryKeyPair, EcNamedCurvesKeepTheirNameAndPublicPoint) {
  for (const char* curve : {kPrime256v1, kSecp384r1, kSecp521r1, kSecp256k1}) {
    SCOPED_TRACE(curve);
    const QRNKRYKeyPair pair = QRNKRYUtility::generateKeyPair_ECDSA(hex(curve), &factory());
    EXPECT_EQ(ERR_peek_error(), 0u);
    const PkeyPtr pub = decodePublic(pair.subjectPublicKeyInfo);
    const PkeyPtr priv = decodePrivate(pair.privateKeyInfo);
    ASSERT_TRUE(pub && priv);
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), priv.get()), 1);
    expectOpenSSLsRecords(pair, priv.get());
    // Named, not explicit, parameters on both records.
    EXPECT_EQ(toHex(qrnkeyrecords::decodePublicKeyInfo(pair.subjectPublicKeyInfo).parameters),
              curve);
    const qrnkeyrecords::PrivateKeyInfo info =
        qrnkeyrecords::decodePrivateKeyInfo(pair.privateKeyInfo);
    EXPECT_EQ(info.algorithm, qrnkeyrecords::Algorithm::kEC);
    EXPECT_EQ(toHex(info.parameters), curve);
    // ECPrivateKey { version 1, privateKey, [1] publicKey }.
    const auto elements = sequenceElements(info.privateKey);
    bool hasPublicKey = false;
    for (const auto& [tag, contents] : elements) hasPublicKey = hasPublicKey || tag == 0xa1;
    ASSERT_GE(elements.size(), 2u);
    EXPECT_EQ(elements[0].first, 0x02);
    EXPECT_EQ(elements[1].first, 0x04);
    EXPECT_TRUE(hasPublicKey);
  }
}

// Edwards pairs are written from their raw point and seed; a key converted
// from the private record gives both records back unchanged.
TEST(KryKeyPair, EdwardsRecordsAreOpenSSLsAndRoundTrip) {
  for (const auto curve : {qrnkeyrecords::Algorithm::kEd25519, qrnkeyrecords::Algorithm::kEd448}) {
    SCOPED_TRACE(static_cast<int>(curve));
    const QRNKRYKeyPair pair = QRNKRYUtility::generateKeyPair_EdDSA(curve);
    EXPECT_TRUE(pair.privateKeyInfo.isSensitive());
    const PkeyPtr pub = decodePublic(pair.subjectPublicKeyInfo);
    const PkeyPtr priv = decodePrivate(pair.privateKeyInfo);
    ASSERT_TRUE(pub && priv);
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), priv.get()), 1);
    expectOpenSSLsRecords(pair, priv.get());
    const QRNKRYKey key = QRNKRYUtility::convertPrivateKey(pair.privateKeyInfo);
    EXPECT_EQ(QRNKRYUtility::convertPublicKey(key), pair.subjectPublicKeyInfo);
    EXPECT_TRUE(QRNKRYUtility::convertPrivateKey(key) == pair.privateKeyInfo);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(KryKeyPair, EcRefusesWhatIsNotANamedCurve) {
  const struct {
    const char* name;
    const char* der;
    bool asn;  // QRNASNException rather than QRNKRYException
  } cases[] = {
      {"empty", "", true},
      {"garbage", "deadbeef", true},
      {"truncated identifier", "06082a8648ce3d0301", true},
      {"trailing byte", "06082a8648ce3d03010700", true},
      {"explicit parameters", "3081e0020101302c06072a8648ce3d0101022100ffffffff", false},
      {"implicitlyCA", "0500", false},
      {"sha256, not a curve", "0609608648016503040201", false},
      {"Ed25519", "06032b6570", false},
      {"unknown identifier", "06042b81047f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      QRNKRYUtility::generateKeyPair_ECDSA(hex(c.der), &factory());
      ADD_FAILURE() << "accepted";
    } catch (const QRNASNException& e) {
      EXPECT_TRUE(c.asn) << e.what();
      EXPECT_EQ(e.getError(), qrnerr::kAsnDecode);
    } catch (const QRNKRYException& e) {
      EXPECT_FALSE(c.asn) << e.what();
      EXPECT_EQ(e.getError(), qrnerr::kBadParameter);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
}  // namespace krytest
