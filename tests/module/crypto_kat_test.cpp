// The symmetric cryptography and the digests through the entry points:
// known answers for every digest, HMAC and block-cipher mechanism, single-
// part and in odd-sized update pieces; the length protocol of the single-
// part, update and final calls; one operation of each kind per session; the
// init refusals; and what bad input answers and leaves behind.
//
// Vector sources: MD2 RFC 1319 A.5; MD5 RFC 1321 A.5; SHA FIPS 180-4
// examples; HMAC-MD5/SHA-1 RFC 2202; HMAC-SHA-2 RFC 4231; AES-CBC SP 800-38A
// F.2.1/F.2.3/F.2.5; DES-CBC FIPS 81; triple-DES CBC NIST's TDES_CBC
// example values (three-key and two-key). HMAC-MD2 has no published vectors:
// the values are those of the library's own tests (RFC 2104 over an MD2
// written from RFC 1319, independent of the library).
#include <functional>

#include "crypto_support.h"

namespace qrntest {
namespace {

// Odd piece sizes, so that pieces straddle every block boundary.
constexpr size_t kChunks[] = {0, 1, 7, 13, 61};

// Gives the short name used for every ASCII literal in the tables and tests below. The result
// holds the characters without a terminating zero, so text("abc") is three bytes.
Bytes text(const std::string& s) { return bytesOf(s); }

// ---- digests and HMAC ---------------------------------------------------------------------

struct DigestKat {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  Bytes key;  // the HMAC key (mechanism parameter); empty for plain digests
  Bytes message;
  // Compared as a string with hexOf() of the result, without going through hexBytes() first. It
  // therefore has to be written exactly as hexOf() prints, with no spaces, unlike the strings of
  // CipherKat.
  const char* digest;
};

// Builds the whole table anew on each call, copies of the million-byte message included, so call
// it once per test. The range-for in the digest test keeps the returned vector alive for the
// length of its loop. The key field does not tell a plain digest from an HMAC, because the HMAC
// rows for an empty key have none either; only the mechanism does.
std::vector<DigestKat> digestKats() {
  // 56 bytes are 448 bits. With a 64-byte block, the 0x80 marker and the 8-byte length make 65, so
  // the padding spills into a second block although the message fits into one.
  const Bytes abc56 = text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  // The same edge for the 128-byte block of SHA-384 and SHA-512: 112 bytes, the marker and a
  // 16-byte length make 129, which forces a second block.
  const Bytes abc112 = text(
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
      "pqrsmnopqrstnopqrstu");
  // 80 bytes are one 64-byte block and a rest of 16 for MD5. For MD2, with 16-byte blocks, they
  // are exactly five blocks, so its padding is a whole block of its own.
  const Bytes digits80 = repeated(text("1234567890"), 8);
  // A million bytes are exactly 15625 blocks of 64, so the final padding stands alone in a block.
  // The long run also makes the length counter go far beyond what the short messages reach.
  const Bytes million = Bytes(1000000, 'a');
  const Bytes hiThere = text("Hi There");
  const Bytes jefeData = text("what do ya want for nothing?");
  // Goes with keys longer than the digest's block, which HMAC must hash before use: 80 bytes
  // against 64 for MD5 and SHA-1 and against 16 for MD2, and 131 bytes against 64 or 128 for the
  // SHA-2 family.
  const Bytes largeKeyData = text("Test Using Larger Than Block-Size Key - Hash Key First");
  // The parentheses matter. Braces would make a list of two bytes, 50 and 0xdd, instead of fifty
  // bytes of 0xdd.
  const Bytes dd50(50, 0xdd);
  return {
      {"MD2 empty", CKM_MD2, {}, {}, "8350e5a3e24c153df2275c9f80692773"},
      {"MD2 a", CKM_MD2, {}, text("a"), "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
      {"MD2 abc", CKM_MD2, {}, text("abc"), "da853b0d3f88d99b30283a69e6ded6bb"},
      {"MD2 message digest",
       CKM_MD2,
       {},
       text("message digest"),
       "ab4f496bfb2a530b219ff33031fe06b0"},
      {"MD2 80 digits", CKM_MD2, {}, digits80, "d5976f79d83d3a0dc9806c3c66f3efd8"},
      {"MD5 empty", CKM_MD5, {}, {}, "d41d8cd98f00b204e9800998ecf8427e"},
      {"MD5 abc", CKM_MD5, {}, text("abc"), "900150983cd24fb0d6963f7d28e17f72"},
      {"MD5 message digest",
       CKM_MD5,
       {},
       text("message digest"),
       "f96b697d7cb7938d525a2f31aaf161d0"},
      {"MD5 80 digits", CKM_MD5, {}, digits80, "57edf4a22be3c955ac49da2e2107b67a"},
      {"SHA-1 abc", CKM_SHA_1, {}, text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"SHA-1 448 bits", CKM_SHA_1, {}, abc56, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"SHA-1 million a", CKM_SHA_1, {}, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"SHA-224 abc",
       CKM_SHA224,
       {},
       text("abc"),
       "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"SHA-224 448 bits",
       CKM_SHA224,
       {},
       abc56,
       "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {"SHA-256 abc",
       CKM_SHA256,
       {},
       text("abc"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"SHA-256 448 bits",
       CKM_SHA256,
       {},
       abc56,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"SHA-256 million a",
       CKM_SHA256,
       {},
       million,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"SHA-384 abc",
       CKM_SHA384,
       {},
       text("abc"),
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {"SHA-384 896 bits",
       CKM_SHA384,
       {},
       abc112,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712"
       "fcc7c71a557e2db966c3e9fa91746039"},
      {"SHA-512 abc",
       CKM_SHA512,
       {},
       text("abc"),
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"SHA-512 896 bits",
       CKM_SHA512,
       {},
       abc112,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      // RFC 2202
      {"HMAC-MD5 1", CKM_MD5_HMAC, Bytes(16, 0x0b), hiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
      {"HMAC-MD5 2", CKM_MD5_HMAC, text("Jefe"), jefeData, "750c783e6ab0b503eaa86e310a5db738"},
      {"HMAC-MD5 3", CKM_MD5_HMAC, Bytes(16, 0xaa), dd50, "56be34521d144c88dbb8c733f0e8b3f6"},
      {"HMAC-MD5 6", CKM_MD5_HMAC, Bytes(80, 0xaa), largeKeyData,
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"HMAC-SHA-1 1", CKM_SHA_1_HMAC, Bytes(20, 0x0b), hiThere,
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"HMAC-SHA-1 2", CKM_SHA_1_HMAC, text("Jefe"), jefeData,
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"HMAC-SHA-1 6", CKM_SHA_1_HMAC, Bytes(80, 0xaa), largeKeyData,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      // RFC 4231 test cases 1, 2 and 6
      {"HMAC-SHA-224 1", CKM_SHA224_HMAC, Bytes(20, 0x0b), hiThere,
       "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {"HMAC-SHA-224 2", CKM_SHA224_HMAC, text("Jefe"), jefeData,
       "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
      {"HMAC-SHA-224 6", CKM_SHA224_HMAC, Bytes(131, 0xaa), largeKeyData,
       "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
      {"HMAC-SHA-256 1", CKM_SHA256_HMAC, Bytes(20, 0x0b), hiThere,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"HMAC-SHA-256 2", CKM_SHA256_HMAC, text("Jefe"), jefeData,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"HMAC-SHA-256 6", CKM_SHA256_HMAC, Bytes(131, 0xaa), largeKeyData,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"HMAC-SHA-384 1", CKM_SHA384_HMAC, Bytes(20, 0x0b), hiThere,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
       "faea9ea9076ede7f4af152e8b2fa9cb6"},
      {"HMAC-SHA-384 2", CKM_SHA384_HMAC, text("Jefe"), jefeData,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
       "8e2240ca5e69e2c78b3239ecfab21649"},
      {"HMAC-SHA-384 6", CKM_SHA384_HMAC, Bytes(131, 0xaa), largeKeyData,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c6"
       "0c2ef6ab4030fe8296248df163f44952"},
      {"HMAC-SHA-512 1", CKM_SHA512_HMAC, Bytes(20, 0x0b), hiThere,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"HMAC-SHA-512 2", CKM_SHA512_HMAC, text("Jefe"), jefeData,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"HMAC-SHA-512 6", CKM_SHA512_HMAC, Bytes(131, 0xaa), largeKeyData,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      // A 16-byte key (Python's hmac module).
      {"HMAC-SHA-256 16-byte key", CKM_SHA256_HMAC, hexBytes("0102030405060708090a0b0c0d0e0f10"),
       hiThere, "af52f87bb8789878ba5d3a4b00a9b605ac92de6e6491bf254f2afa5f988203a3"},
      // HMAC-MD2 (see the file comment), including a key longer than MD2's block.
      {"HMAC-MD2 1", CKM_MD2_HMAC, Bytes(16, 0x0b), hiThere, "b524be0196e491ed44823746cd8923af"},
      {"HMAC-MD2 2", CKM_MD2_HMAC, text("Jefe"), jefeData, "292f9d34f9e311846de86c495d7adfa2"},
      {"HMAC-MD2 long key", CKM_MD2_HMAC, Bytes(80, 0xaa), largeKeyData,
       "615b1c392f5aaeeeab7e82572e6395d5"},
      // No mechanism parameter: the key of zeros of RFC 2104; empty message.
      {"HMAC-MD2 empty key and message", CKM_MD2_HMAC, {}, {}, "6f6e031223b36cd2a997787a03d16bf5"},
      {"HMAC-SHA-1 empty key and message",
       CKM_SHA_1_HMAC,
       {},
       {},
       "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
      {"HMAC-SHA-256 empty key and message",
       CKM_SHA256_HMAC,
       {},
       {},
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
}

// ---- block ciphers ------------------------------------------------------------------------

struct CipherKat {
  const char* name;
  CK_MECHANISM_TYPE mechanism;     // without padding
  CK_MECHANISM_TYPE padMechanism;  // the _PAD variant
  CK_KEY_TYPE keyType;
  // In bytes. The padding tests derive their lengths and the expected ciphertext sizes from it, so
  // it has to agree with the mechanisms in the same row.
  size_t block;
  // This and the next three strings are hex that goes through hexBytes() before use, so they may
  // be grouped with spaces. The length of the key selects the variant: 16, 24 or 32 bytes for AES,
  // and 16 or 24 for triple DES.
  const char* key;
  // Exactly one block long; an IV of another length is refused at init, as
  // BadParametersAtInitLeaveNothingRunning shows.
  const char* iv;
  // Has to be a whole number of blocks, because the unpadded mechanism fails on anything else. The
  // rows have 64 bytes for AES, 24 for DES and 32 for triple DES.
  const char* plain;
  const char* cipher;
};

// Four AES blocks, shared by the three AES rows. Tests that use row 0 count on these 64 bytes, in
// buffer sizes and in offsets such as plain.data() + 32.
const char* const kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char* const kSp80038aIv = "000102030405060708090a0b0c0d0e0f";
// The first 32 bytes of the AES plaintext above, which are four blocks of 8 here.
const char* const kTdesPlain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";

// Other tests pick rows by position: index 0 must stay the AES-128 row and index 3 the DES row, so
// add new rows at the end. The last two rows share one ciphertext. A 16-byte triple-DES key K1 K2
// must work exactly like the 24-byte form K1 K2 K1.
const CipherKat kCipherKats[] = {
    {"AES-128 SP 800-38A F.2.1", CKM_AES_CBC, CKM_AES_CBC_PAD, CKK_AES, 16,
     "2b7e151628aed2a6abf7158809cf4f3c", kSp80038aIv, kSp80038aPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"AES-192 SP 800-38A F.2.3", CKM_AES_CBC, CKM_AES_CBC_PAD, CKK_AES, 16,
     "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", kSp80038aIv, kSp80038aPlain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"AES-256 SP 800-38A F.2.5", CKM_AES_CBC, CKM_AES_CBC_PAD, CKK_AES, 16,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kSp80038aIv,
     kSp80038aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"DES FIPS 81", CKM_DES_CBC, CKM_DES_CBC_PAD, CKK_DES, 8, "0123456789abcdef",
     "1234567890abcdef", "4e6f772069732074 68652074696d6520 666f7220616c6c20",
     "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6"},
    {"TDES three-key NIST example", CKM_DES3_CBC, CKM_DES3_CBC_PAD, CKK_DES3, 8,
     "0123456789abcdef 23456789abcdef01 456789abcdef0123", "f69f2445df4f9b17", kTdesPlain,
     "2079c3d53aa763e193b79e2569ab5262516570481f25b50f73c0bda85c8e0da7"},
    {"TDES two-key NIST example, 24-byte form", CKM_DES3_CBC, CKM_DES3_CBC_PAD, CKK_DES3, 8,
     "0123456789abcdef 23456789abcdef01 0123456789abcdef", "f69f2445df4f9b17", kTdesPlain,
     "7401ce1eab6d003caff84bf47b36cc2154f0238f9ffecd8f6acf118392b45581"},
    {"TDES two-key NIST example, 16-byte key", CKM_DES3_CBC, CKM_DES3_CBC_PAD, CKK_DES3, 8,
     "0123456789abcdef 23456789abcdef01", "f69f2445df4f9b17", kTdesPlain,
     "7401ce1eab6d003caff84bf47b36cc2154f0238f9ffecd8f6acf118392b45581"},
};

// PKCS #7 padding to a whole number of blocks.
Bytes padded(const Bytes& plain, size_t block) {
  Bytes out = plain;
  // Between 1 and block, never 0: 20 bytes with a block of 16 get 12 bytes of 0x0C, and 16 bytes
  // get a further 16 of 0x10. An empty text becomes one full block of padding. The block size must
  // not be 0 and must stay below 256 for the count to fit into a byte.
  const size_t n = block - plain.size() % block;
  out.insert(out.end(), n, static_cast<CK_BYTE>(n));
  return out;
}

// Mirrors the meaning of the piece size handed to run(), where 0 asks for one single-part call
// instead of updates.
std::string chunkName(size_t chunk) {
  return chunk == 0 ? "single part" : "pieces of " + std::to_string(chunk);
}

// Fixture for all tests below. The RSA handles stay invalid until makeRsaKeys() has run, so a test
// that uses them must call it first; the tests that need only secret keys leave it out.
class CryptoKatTest : public CryptoTest {
 protected:
  // An RSA key pair made from the components of an OpenSSL key.
  void makeRsaKeys() {
    // Both halves have to come from the same key, since tests encrypt with the public one and
    // decrypt with the private one. With 2048 bits, each signature and each RSA ciphertext is 256
    // bytes, a size several tests check.
    rsaPublic = mustCreate(rsaPublicTemplate(rsaKey(2048), "rsa-public"));
    rsaPrivate = mustCreate(rsaPrivateTemplate(rsaKey(2048), "rsa-private"));
  }

  CK_OBJECT_HANDLE rsaPublic = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE rsaPrivate = CK_INVALID_HANDLE;
};

TEST_F(CryptoKatTest, DigestsAndHmacsGiveTheKnownAnswers) {
  for (const DigestKat& k : digestKats()) {
    for (const size_t chunk : kChunks) {
      // The single-part call takes no empty message; an operation without
      // updates digests one. The million-byte messages in large pieces only.
      if (chunk == 0 && k.message.empty()) continue;
      size_t pieces = chunk;
      // Feeding a million bytes one at a time would take a million calls; 1 * 4099 takes 244 and
      // 61 * 4099 = 250039 takes 4. The factor 4099 is 64 * 64 + 3, so the pieces are odd in size
      // and still end in the middle of a block.
      if (k.message.size() > 100000 && chunk != 0) pieces = chunk * 4099;
      SCOPED_TRACE(std::string(k.name) + ", " + chunkName(pieces));
      // An HMAC runs as a digest operation: its key travels as the mechanism parameter and the key
      // handle is 0. No key object is created, for HMAC rows as for plain digests.
      const OpResult r = run(Op::Digest, k.mechanism, k.key, 0, k.message, pieces);
      ASSERT_RV(CKR_OK, r.rv);
      EXPECT_EQ(hexOf(r.out), k.digest);
    }
  }
}

TEST_F(CryptoKatTest, BlockCiphersGiveTheKnownAnswersBothWays) {
  for (const CipherKat& k : kCipherKats) {
    // One key object serves all piece sizes of a row. Each run() starts a new operation with the
    // IV given again, so no chain state passes from one to the next.
    const CK_OBJECT_HANDLE key = secretKey(k.keyType, hexBytes(k.key));
    const Bytes iv = hexBytes(k.iv);
    const Bytes plain = hexBytes(k.plain);
    const Bytes cipher = hexBytes(k.cipher);
    for (const size_t chunk : kChunks) {
      SCOPED_TRACE(std::string(k.name) + ", " + chunkName(chunk));
      // The piece sizes 1, 7, 13 and 61 are no multiples of 8 or 16, so the cipher has to hold
      // back a partial block between updates. All of them must still add up to the same ciphertext
      // as the single-part call.
      const OpResult e = run(Op::Encrypt, k.mechanism, iv, key, plain, chunk);
      ASSERT_RV(CKR_OK, e.rv) << "encrypt";
      EXPECT_EQ(hexOf(e.out), hexOf(cipher));
      // Decrypts the ciphertext of the vector and not the output of the encryption just made. An
      // error that both directions share could otherwise cancel itself out and go unseen.
      const OpResult d = run(Op::Decrypt, k.mechanism, iv, key, cipher, chunk);
      ASSERT_RV(CKR_OK, d.rv) << "decrypt";
      EXPECT_EQ(hexOf(d.out), hexOf(plain));
    }
  }
}

TEST_F(CryptoKatTest, PaddedCiphersAddOneToOneBlockAndRoundTrip) {
  for (const CipherKat& k : kCipherKats) {
    const CK_OBJECT_HANDLE key = secretKey(k.keyType, hexBytes(k.key));
    const Bytes iv = hexBytes(k.iv);
    const Bytes vectorPlain = hexBytes(k.plain);
    {
      // A whole number of blocks: the vector's ciphertext, then a block of padding.
      SCOPED_TRACE(k.name);
      // Uses the published ciphertext to pin the padded mechanism as well. In CBC a block depends
      // only on what comes before it, so the added padding block leaves the earlier ones as they
      // are in the vector.
      const OpResult e = run(Op::Encrypt, k.padMechanism, iv, key, vectorPlain);
      ASSERT_RV(CKR_OK, e.rv);
      EXPECT_EQ(e.out.size(), vectorPlain.size() + k.block);
      EXPECT_EQ(hexOf(prefix(e.out, vectorPlain.size())), hexOf(hexBytes(k.cipher)));
    }
    // Runs through each remainder from an empty text to one byte past three blocks, which is 0 to
    // 49 bytes for AES and 0 to 25 for DES. Whole multiples of the block are among them, where a
    // full block of padding is due.
    for (size_t length = 0; length <= 3 * k.block + 1; ++length) {
      const Bytes plain =
          length <= vectorPlain.size() ? prefix(vectorPlain, length) : Bytes(length, 'x');
      // The same chain over the plaintext padded here, by the unpadded mechanism.
      const OpResult reference = run(Op::Encrypt, k.mechanism, iv, key, padded(plain, k.block));
      ASSERT_RV(CKR_OK, reference.rv);
      for (const size_t chunk : {size_t{0}, size_t{1}, size_t{5}}) {
        // Nothing to pass to a single-part call; init and final alone pad an empty text.
        if (length == 0 && chunk == 0) continue;
        SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(length) + " bytes, " +
                     chunkName(chunk));
        const OpResult e = run(Op::Encrypt, k.padMechanism, iv, key, plain, chunk);
        ASSERT_RV(CKR_OK, e.rv);
        // The division rounds down and the added block holds the padding. With a block of 16, a
        // text of 15 bytes gives 16, while 16 and 17 bytes both give 32.
        EXPECT_EQ(e.out.size(), (length / k.block + 1) * k.block);
        EXPECT_EQ(hexOf(e.out), hexOf(reference.out));
        // Decryption in pieces is the harder direction: no update can know whether the block it
        // has just completed is the last one, whose padding must be removed. Only the final call
        // settles that.
        const OpResult d = run(Op::Decrypt, k.padMechanism, iv, key, e.out, chunk);
        ASSERT_RV(CKR_OK, d.rv);
        EXPECT_EQ(hexOf(d.out), hexOf(plain));
      }
    }
  }
}

TEST_F(CryptoKatTest, Rc4CannotBeKeyed) {
  // The only secret keys are DES, triple-DES and AES keys; RC4 takes none of them.
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  // The refusal is expected when the object is created, by the key type, so no RC4 key object
  // comes into being and the rest of the test has to try keys of other types.
  Attrs rc4 = secretKeyTemplate("rc4", hexBytes("0102030405"), CKK_RC4);
  EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, create(rw, rc4, &h));
  // Each length is a proper one for its type. The refusal below can then only come from the type
  // of the key, and not from its size.
  const struct {
    CK_KEY_TYPE type;
    size_t length;
  } keys[] = {{CKK_AES, 16}, {CKK_DES, 8}, {CKK_DES3, 24}};
  for (const auto& k : keys) {
    const CK_OBJECT_HANDLE key = secretKey(k.type, Bytes(k.length, 0x42));
    for (const Op op : {Op::Encrypt, Op::Decrypt}) {
      SCOPED_TRACE(std::string(opName(op)) + " with key type " + hexNumber(k.type));
      EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, init(op, CKM_RC4, {}, key));
      // A refused init leaves nothing running.
      EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, single(op, text("data")).rv);
    }
  }
}

// ---- the length protocol ---------------------------------------------------------------------

TEST_F(CryptoKatTest, SinglePartLengthQueryTooSmallBufferAndDelivery) {
  makeRsaKeys();
  const CipherKat& aes = kCipherKats[0];
  const CK_OBJECT_HANDLE key = secretKey(CKK_AES, hexBytes(aes.key));
  const Bytes iv = hexBytes(aes.iv);
  // 20 bytes are one full block and 4 bytes more, padded to 32. Neither direction has an output as
  // long as its input, so a length query answered with the input length would be caught.
  const Bytes twenty = prefix(hexBytes(aes.plain), 20);
  const Bytes cipher20 = run(Op::Encrypt, CKM_AES_CBC, iv, key, padded(twenty, 16)).out;
  ASSERT_EQ(cipher20.size(), 32u);
  const Bytes abc = text("abc");
  const Bytes sha256abc =
      hexBytes("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RSA PKCS #1 signatures are deterministic: the same one every time.
  const Bytes signature = run(Op::Sign, CKM_SHA1_RSA_PKCS, {}, rsaPrivate, abc).out;
  ASSERT_EQ(signature.size(), 256u);

  // One row per kind of operation, since each has its own single-part function. The output is
  // known before the loop starts, because the steps below need its exact length for the query and
  // for the buffer that is one byte short.
  const struct {
    const char* name;
    Op op;
    CK_MECHANISM_TYPE mechanism;
    Bytes parameter;
    CK_OBJECT_HANDLE key;
    Bytes input;
    Bytes output;
  } cases[] = {
      {"AES-CBC-PAD encryption of 20 bytes", Op::Encrypt, CKM_AES_CBC_PAD, iv, key, twenty,
       cipher20},
      {"AES-CBC-PAD decryption to 20 bytes", Op::Decrypt, CKM_AES_CBC_PAD, iv, key, cipher20,
       twenty},
      {"SHA-256 digest", Op::Digest, CKM_SHA256, {}, 0, abc, sha256abc},
      {"SHA1-RSA-PKCS signature", Op::Sign, CKM_SHA1_RSA_PKCS, {}, rsaPrivate, abc, signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one init for the whole sequence of query, short buffer and delivery. The steps depend on
    // each other in this order; another init before the delivery would find the operation still
    // active.
    ASSERT_RV(CKR_OK, init(c.op, c.mechanism, c.parameter, c.key));
    // The entry points take pointers to non-const bytes and the table is const, so the input is
    // copied.
    Bytes in = c.input;
    // Sends the same arguments to the single-part function of the row's kind, so that the protocol
    // below is written once. The length is the capacity on the way in and the byte count on the
    // way out, which is why it is set again before each call with a buffer.
    auto call = [&](CK_BYTE_PTR out, CK_ULONG* length, Bytes& data) {
      switch (c.op) {
        case Op::Encrypt:
          return f->C_Encrypt(rw, data.data(), data.size(), out, length);
        case Op::Decrypt:
          return f->C_Decrypt(rw, data.data(), data.size(), out, length);
        case Op::Sign:
          return f->C_Sign(rw, data.data(), data.size(), out, length);
        case Op::Digest:
          return f->C_Digest(rw, data.data(), data.size(), out, length);
      }
      // Not reached by the four kinds above. An Op added without a case of its own would end up
      // here and fail the checks on the return value.
      return CKR_GENERAL_ERROR;
    };
    const CK_ULONG n = static_cast<CK_ULONG>(c.output.size());
    CK_ULONG length = 0;
    // The query must report the exact length. For the decryption row that is 20 for an input of 32
    // bytes, which can be known only once the text is decrypted and its padding read.
    EXPECT_RV(CKR_OK, call(nullptr, &length, in)) << "length query";
    EXPECT_EQ(length, n) << "length query";
    // Too small: the count needed is reported and the result is kept.
    Bytes small(n - 1, 0xEE);
    length = n - 1;
    EXPECT_RV(CKR_BUFFER_TOO_SMALL, call(small.data(), &length, in));
    EXPECT_EQ(length, n) << "the count after CKR_BUFFER_TOO_SMALL is the length needed";
    EXPECT_EQ(small, Bytes(n - 1, 0xEE)) << "nothing written into a buffer that is too small";
    // The kept result is delivered; the input of the call does not count any more.
    Bytes other = text("not what was given first");
    // Eight bytes more than needed, so the call has to lower the length to n; a call that left it
    // alone would report n + 8.
    Bytes out(n + 8, 0xEE);
    length = static_cast<CK_ULONG>(out.size());
    EXPECT_RV(CKR_OK, call(out.data(), &length, other));
    EXPECT_EQ(length, n);
    EXPECT_EQ(hexOf(prefix(out, length)), hexOf(c.output));
    // The operation is over.
    length = static_cast<CK_ULONG>(out.size());
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, call(out.data(), &length, in));
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, call(nullptr, &length, in));
  }
}

TEST_F(CryptoKatTest, UpdateWithoutBufferReportsTheInputLengthAndConsumesNothing) {
  const CipherKat& aes = kCipherKats[0];
  const CK_OBJECT_HANDLE key = secretKey(CKK_AES, hexBytes(aes.key));
  const Bytes iv = hexBytes(aes.iv);
  const Bytes plain = hexBytes(aes.plain);
  const Bytes cipher = hexBytes(aes.cipher);
  // The 64 bytes of the vector are whole blocks already, so padding adds a full one: 64 + 16 = 80.
  const Bytes padCipher = run(Op::Encrypt, CKM_AES_CBC, iv, key, padded(plain, 16)).out;
  ASSERT_EQ(padCipher.size(), 80u);
  const struct {
    Op op;
    CK_MECHANISM_TYPE mechanism;
    Bytes input;
    Bytes output;
  } cases[] = {
      {Op::Encrypt, CKM_AES_CBC, plain, cipher},
      {Op::Encrypt, CKM_AES_CBC_PAD, plain, padCipher},
      {Op::Decrypt, CKM_AES_CBC, cipher, plain},
      {Op::Decrypt, CKM_AES_CBC_PAD, padCipher, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(opName(c.op)) +
                 (c.mechanism == CKM_AES_CBC ? " AES-CBC" : " AES-CBC-PAD"));
    ASSERT_RV(CKR_OK, init(c.op, c.mechanism, iv, key));
    // Takes the data by value, which gives a copy with a non-const pointer for const pieces and
    // temporaries alike. The encryption and decryption updates have the same arguments and differ
    // only in the function called.
    auto update = [&](Bytes data, CK_BYTE_PTR out, CK_ULONG* length) {
      return c.op == Op::Encrypt ? f->C_EncryptUpdate(rw, data.data(), data.size(), out, length)
                                 : f->C_DecryptUpdate(rw, data.data(), data.size(), out, length);
    };
    // Queries with whatever lengths, even ones that produce no output now.
    for (const size_t n : {size_t{5}, size_t{16}, size_t{20}, size_t{64}}) {
      CK_ULONG length = 12345;
      EXPECT_RV(CKR_OK, update(Bytes(n, 0x77), nullptr, &length));
      EXPECT_EQ(length, n);
    }
    // The queries consumed nothing: the real parts give the vector.
    Bytes got;
    // 24 bytes are one and a half AES blocks, so pieces end in the middle of a block: 64 bytes go
    // in as 24, 24 and 16, and 80 as three pieces of 24 and one of 8. Had the 0x77 bytes of the
    // queries been taken in, the very first block would differ.
    for (size_t at = 0; at < c.input.size(); at += 24) {
      const Bytes piece(c.input.begin() + static_cast<long>(at),
                        c.input.begin() + static_cast<long>(std::min(at + 24, c.input.size())));
      Bytes out(64);
      CK_ULONG length = static_cast<CK_ULONG>(out.size());
      ASSERT_RV(CKR_OK, update(piece, out.data(), &length));
      got.insert(got.end(), out.begin(), out.begin() + static_cast<long>(length));
    }
    // Large enough for whatever the cipher has held back: nothing for unpadded encryption, one
    // block for padded encryption. The updates and the final call together must give the whole
    // output.
    Bytes last(1024);
    CK_ULONG length = static_cast<CK_ULONG>(last.size());
    ASSERT_RV(CKR_OK, c.op == Op::Encrypt ? f->C_EncryptFinal(rw, last.data(), &length)
                                          : f->C_DecryptFinal(rw, last.data(), &length));
    got.insert(got.end(), last.begin(), last.begin() + static_cast<long>(length));
    EXPECT_EQ(hexOf(got), hexOf(c.output));
  }
}

TEST_F(CryptoKatTest, UpdateKeepsOutputThatDoesNotFit) {
  const CipherKat& aes = kCipherKats[0];
  const CK_OBJECT_HANDLE key = secretKey(CKK_AES, hexBytes(aes.key));
  Bytes plain = hexBytes(aes.plain);
  ASSERT_RV(CKR_OK, init(Op::Encrypt, CKM_AES_CBC, hexBytes(aes.iv), key));
  Bytes out(64, 0xEE);
  // The capacity is what the caller states and not the real size of the vector: the buffer has 64
  // bytes, but the call is told 16 and needs 64.
  CK_ULONG length = 16;
  EXPECT_RV(CKR_BUFFER_TOO_SMALL, f->C_EncryptUpdate(rw, plain.data(), 64, out.data(), &length));
  EXPECT_EQ(length, 64u);
  // The retry hands out what the first call produced; a client that passes
  // the same part again gets each block once.
  length = 64;
  // If the retry encrypted the part a second time, the chain would go on from the last ciphertext
  // block and the bytes would not match the vector.
  ASSERT_RV(CKR_OK, f->C_EncryptUpdate(rw, plain.data(), 64, out.data(), &length));
  EXPECT_EQ(hexOf(prefix(out, length)), hexOf(hexBytes(aes.cipher)));
  length = 64;
  // With whole blocks, no padding and everything delivered, nothing is left to hand out. Output
  // here would mean that the retry had been taken in as further input after all.
  ASSERT_RV(CKR_OK, f->C_EncryptFinal(rw, out.data(), &length));
  EXPECT_EQ(length, 0u);
}

TEST_F(CryptoKatTest, FinalWithoutBufferReports1024AndLeavesTheOperationRunning) {
  const CipherKat& aes = kCipherKats[0];
  const CK_OBJECT_HANDLE key = secretKey(CKK_AES, hexBytes(aes.key));
  const Bytes iv = hexBytes(aes.iv);
  // 20 bytes split the work: the update delivers the first block and keeps 4 bytes, which the
  // final call pads to the second. Both stages then have output to check.
  Bytes plain = prefix(hexBytes(aes.plain), 20);
  const Bytes expected = run(Op::Encrypt, CKM_AES_CBC, iv, key, padded(plain, 16)).out;
  ASSERT_EQ(expected.size(), 32u);

  ASSERT_RV(CKR_OK, init(Op::Encrypt, CKM_AES_CBC_PAD, iv, key));
  Bytes out(64);
  CK_ULONG length = static_cast<CK_ULONG>(out.size());
  ASSERT_RV(CKR_OK, f->C_EncryptUpdate(rw, plain.data(), plain.size(), out.data(), &length));
  ASSERT_EQ(length, 16u);
  EXPECT_EQ(hexOf(prefix(out, 16)), hexOf(prefix(expected, 16)));
  length = 0;
  // The answer is a fixed upper figure and not the 16 bytes that are really due, since a query on
  // this call finishes nothing. The single-part query differs: it computes the result and reports
  // its exact length.
  EXPECT_RV(CKR_OK, f->C_EncryptFinal(rw, nullptr, &length));
  EXPECT_EQ(length, 1024u);
  EXPECT_RV(CKR_OPERATION_ACTIVE, init(Op::Encrypt, CKM_AES_CBC_PAD, iv, key))
      << "the query did not finish the operation";
  // Too small for the last block: the length needed, the block kept.
  length = 8;
  EXPECT_RV(CKR_BUFFER_TOO_SMALL, f->C_EncryptFinal(rw, out.data(), &length));
  EXPECT_EQ(length, 16u);
  length = static_cast<CK_ULONG>(out.size());
  ASSERT_RV(CKR_OK, f->C_EncryptFinal(rw, out.data(), &length));
  EXPECT_EQ(hexOf(prefix(out, length)), hexOf(Bytes(expected.begin() + 16, expected.end())));
  // Over: a final finds nothing, an update nothing running, an init succeeds.
  length = static_cast<CK_ULONG>(out.size());
  // A cipher's final call with nothing running succeeds with zero bytes, while the update after it
  // is refused. DigestFinal and SignFinal differ: they answer CKR_OPERATION_NOT_INITIALIZED, as
  // other tests here show.
  EXPECT_RV(CKR_OK, f->C_EncryptFinal(rw, out.data(), &length));
  EXPECT_EQ(length, 0u);
  length = static_cast<CK_ULONG>(out.size());
  EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED,
            f->C_EncryptUpdate(rw, plain.data(), plain.size(), out.data(), &length));
  // This encryption stays running. The decryption below can start all the same, because each kind
  // of operation has its own place in the session.
  EXPECT_RV(CKR_OK, init(Op::Encrypt, CKM_AES_CBC_PAD, iv, key));

  // Decryption answers the same.
  ASSERT_RV(CKR_OK, init(Op::Decrypt, CKM_AES_CBC_PAD, iv, key));
  length = 0;
  EXPECT_RV(CKR_OK, f->C_DecryptFinal(rw, nullptr, &length));
  EXPECT_EQ(length, 1024u);
  EXPECT_RV(CKR_OPERATION_ACTIVE, init(Op::Decrypt, CKM_AES_CBC_PAD, iv, key));
}

TEST_F(CryptoKatTest, DigestFinalComputesOnceAndDeliversLater) {
  Bytes abc = text("abc");
  const std::string sha1abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
  ASSERT_RV(CKR_OK, init(Op::Digest, CKM_SHA_1, {}));
  ASSERT_RV(CKR_OK, f->C_DigestUpdate(rw, abc.data(), abc.size()));
  CK_ULONG length = 0;
  // Unlike the final calls of the ciphers, this query does the work and reports the exact 20
  // bytes. A client that asks for the length can therefore add no more data afterwards.
  EXPECT_RV(CKR_OK, f->C_DigestFinal(rw, nullptr, &length));
  EXPECT_EQ(length, 20u);
  // The digest was made at the query: nothing runs any more ...
  EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestUpdate(rw, abc.data(), abc.size()));
  // ... and the kept digest is what the next calls deliver.
  Bytes out(20, 0xEE);
  // One byte short must not lose the digest, which at this point exists only as the kept result
  // and could not be computed again.
  length = 19;
  EXPECT_RV(CKR_BUFFER_TOO_SMALL, f->C_DigestFinal(rw, out.data(), &length));
  EXPECT_EQ(length, 20u);
  length = 20;
  ASSERT_RV(CKR_OK, f->C_DigestFinal(rw, out.data(), &length));
  EXPECT_EQ(hexOf(out), sha1abc);
  length = 20;
  EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestFinal(rw, out.data(), &length));
  // Delivery clears the kept digest, so a mere length query is refused too, just like a call with
  // a buffer.
  EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_DigestFinal(rw, nullptr, &length));
  // A new digest is not confused with the old one.
  ASSERT_RV(CKR_OK, init(Op::Digest, CKM_SHA_1, {}));
  // No update comes before this, so the result must be the SHA-1 of the empty message. A digest of
  // abc left over from the first half would show at once.
  EXPECT_RV(CKR_OK, f->C_DigestFinal(rw, nullptr, &length));
  EXPECT_EQ(length, 20u);
  // The length still holds the 20 set by the query, and serves here as the capacity of the buffer.
  ASSERT_RV(CKR_OK, f->C_DigestFinal(rw, out.data(), &length));
  EXPECT_EQ(hexOf(out), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(CryptoKatTest, PaddedDecryptionToNothingDeliversAnEmptyResult) {
  // One block of nothing but padding decrypts to zero bytes.
  const CipherKat& aes = kCipherKats[0];
  const CK_OBJECT_HANDLE key = secretKey(CKK_AES, hexBytes(aes.key));
  const Bytes iv = hexBytes(aes.iv);
  ASSERT_RV(CKR_OK, init(Op::Encrypt, CKM_AES_CBC_PAD, iv, key));
  Bytes block(64);
  CK_ULONG length = static_cast<CK_ULONG>(block.size());
  // No update was made, so the final call encrypts nothing but padding, which is 16 bytes of 0x10.
  // That yields the ciphertext of an empty text.
  ASSERT_RV(CKR_OK, f->C_EncryptFinal(rw, block.data(), &length));
  ASSERT_EQ(length, 16u);
  // Cut to the bytes really written, because block.size() is passed as the input length from here
  // on and the other 48 bytes are no ciphertext.
  block.resize(16);

  // With a buffer at once.
  ASSERT_RV(CKR_OK, init(Op::Decrypt, CKM_AES_CBC_PAD, iv, key));
  Bytes out(32);
  length = static_cast<CK_ULONG>(out.size());
  EXPECT_RV(CKR_OK, f->C_Decrypt(rw, block.data(), block.size(), out.data(), &length));
  EXPECT_EQ(length, 0u);

  // The two-call way of every client: ask, then fetch.
  ASSERT_RV(CKR_OK, init(Op::Decrypt, CKM_AES_CBC_PAD, iv, key));
  // A start value other than 0 proves that the query writes the length even when the answer is
  // zero.
  length = 99;
  ASSERT_RV(CKR_OK, f->C_Decrypt(rw, block.data(), block.size(), nullptr, &length));
  EXPECT_EQ(length, 0u);
  length = static_cast<CK_ULONG>(out.size());
  // After the query the kept result has no bytes, but it still counts as one. An implementation
  // that judged by its size whether anything is kept would take this fetch for a call without an
  // operation and refuse it.
  const CK_RV fetch = f->C_Decrypt(rw, block.data(), block.size(), out.data(), &length);
  EXPECT_RV(CKR_OK, fetch);
  EXPECT_EQ(length, 0u);
}

// ---- operations side by side ---------------------------------------------------------------

TEST_F(CryptoKatTest, TheFourKindsRunSideBySideInOneSession) {
  makeRsaKeys();
  const CipherKat& aes128 = kCipherKats[0];
  const CipherKat& des = kCipherKats[3];
  const CK_OBJECT_HANDLE aesKey = secretKey(CKK_AES, hexBytes(aes128.key));
  const CK_OBJECT_HANDLE desKey = secretKey(CKK_DES, hexBytes(des.key));
  Bytes message = repeated(text("The quick brown fox jumps over the lazy dog. "), 3);
  // The reference signature is made before the four operations start. A session has room for one
  // signing operation, so a run() in between would be refused as active.
  const Bytes signature = run(Op::Sign, CKM_SHA1_RSA_PKCS, {}, rsaPrivate, message).out;
  ASSERT_EQ(signature.size(), 256u);
  const Bytes digest = digestOf("SHA256", message);

  // From here on four operations of different kinds run in the one session. The two ciphers differ
  // in algorithm, key and IV, so state mixed up between them would spoil the output.
  ASSERT_RV(CKR_OK, init(Op::Encrypt, CKM_AES_CBC, hexBytes(aes128.iv), aesKey));
  ASSERT_RV(CKR_OK, init(Op::Decrypt, CKM_DES_CBC, hexBytes(des.iv), desKey));
  ASSERT_RV(CKR_OK, init(Op::Digest, CKM_SHA256, {}));
  ASSERT_RV(CKR_OK, init(Op::Sign, CKM_SHA1_RSA_PKCS, {}, rsaPrivate));
  // A second init of each kind is refused and disturbs nothing.
  EXPECT_RV(CKR_OPERATION_ACTIVE, init(Op::Encrypt, CKM_AES_CBC, hexBytes(aes128.iv), aesKey));
  EXPECT_RV(CKR_OPERATION_ACTIVE, init(Op::Encrypt, CKM_RC2_CBC, {}, aesKey))
      << "the running operation is looked at before the mechanism";
  EXPECT_RV(CKR_OPERATION_ACTIVE, init(Op::Decrypt, CKM_AES_CBC, hexBytes(aes128.iv), aesKey));
  EXPECT_RV(CKR_OPERATION_ACTIVE, init(Op::Digest, CKM_MD5, {}));
  EXPECT_RV(CKR_OPERATION_ACTIVE, init(Op::Sign, CKM_MD5_RSA_PKCS, {}, rsaPrivate));

  Bytes plain = hexBytes(aes128.plain);
  Bytes cipher = hexBytes(des.cipher);
  Bytes encrypted, decrypted;
  // Appends only the bytes the call reports, since the buffer behind them holds nothing of the
  // result.
  auto collect = [](Bytes& into, const Bytes& out, CK_ULONG length) {
    into.insert(into.end(), out.begin(), out.begin() + static_cast<long>(length));
  };
  // Interleaved: a piece of each in turn.
  for (size_t i = 0; i < 4; ++i) {
    Bytes out(64);
    CK_ULONG length = static_cast<CK_ULONG>(out.size());
    ASSERT_RV(CKR_OK, f->C_EncryptUpdate(rw, plain.data() + 16 * i, 16, out.data(), &length));
    collect(encrypted, out, length);
    // A quarter of the message, rounded down: 135 / 4 = 33. The last round takes what is left, 135
    // - 99 = 36, so no byte is lost to the rounding.
    const size_t third = message.size() / 4;
    const CK_ULONG n = static_cast<CK_ULONG>(i == 3 ? message.size() - 3 * third : third);
    ASSERT_RV(CKR_OK, f->C_DigestUpdate(rw, message.data() + third * i, n));
    ASSERT_RV(CKR_OK, f->C_SignUpdate(rw, message.data() + third * i, n));
    if (i < 3) {
      length = static_cast<CK_ULONG>(out.size());
      ASSERT_RV(CKR_OK, f->C_DecryptUpdate(rw, cipher.data() + 8 * i, 8, out.data(), &length));
      collect(decrypted, out, length);
    }
  }
  // One buffer serves all four final calls; the largest result is the signature with 256 bytes.
  // Every call overwrites the length with its own count, so the capacity is set again before each.
  Bytes out(1024);
  CK_ULONG length = static_cast<CK_ULONG>(out.size());
  ASSERT_RV(CKR_OK, f->C_EncryptFinal(rw, out.data(), &length));
  collect(encrypted, out, length);
  length = static_cast<CK_ULONG>(out.size());
  ASSERT_RV(CKR_OK, f->C_DecryptFinal(rw, out.data(), &length));
  collect(decrypted, out, length);
  length = static_cast<CK_ULONG>(out.size());
  ASSERT_RV(CKR_OK, f->C_DigestFinal(rw, out.data(), &length));
  EXPECT_EQ(hexOf(prefix(out, length)), hexOf(digest));
  length = static_cast<CK_ULONG>(out.size());
  ASSERT_RV(CKR_OK, f->C_SignFinal(rw, out.data(), &length));
  EXPECT_EQ(hexOf(prefix(out, length)), hexOf(signature));
  EXPECT_EQ(hexOf(encrypted), hexOf(hexBytes(aes128.cipher)));
  EXPECT_EQ(hexOf(decrypted), hexOf(hexBytes(des.plain)));
}

TEST_F(CryptoKatTest, SessionsHaveOperationsOfTheirOwn) {
  const CipherKat& aes = kCipherKats[0];
  const CK_OBJECT_HANDLE key = secretKey(CKK_AES, hexBytes(aes.key));
  const CK_SESSION_HANDLE second = openSession(slot);
  ASSERT_NE(second, 0u);
  Bytes plain = hexBytes(aes.plain);
  // The last argument names the session. Key, IV and mechanism are the same in both, so only the
  // chain state can tell the two operations apart.
  ASSERT_RV(CKR_OK, init(Op::Encrypt, CKM_AES_CBC, hexBytes(aes.iv), key, rw));
  ASSERT_RV(CKR_OK, init(Op::Encrypt, CKM_AES_CBC, hexBytes(aes.iv), key, second));
  Bytes out(64);
  CK_ULONG length = 64;
  // The first session moves two blocks ahead before the second begins. If they shared state, the
  // second would go on with the third block of the chain and miss the expected ciphertext.
  ASSERT_RV(CKR_OK, f->C_EncryptUpdate(rw, plain.data(), 32, out.data(), &length));
  EXPECT_EQ(hexOf(prefix(out, length)), hexOf(prefix(hexBytes(aes.cipher), 32)));
  // The other session's chain starts from the IV, not from the first's state.
  length = 64;
  ASSERT_RV(CKR_OK, f->C_EncryptUpdate(second, plain.data(), 32, out.data(), &length));
  EXPECT_EQ(hexOf(prefix(out, length)), hexOf(prefix(hexBytes(aes.cipher), 32)));
  // Closing a session ends its operation only.
  EXPECT_RV(CKR_OK, f->C_CloseSession(second));
  length = 64;
  // The third block is chained to the second ciphertext block of this session. It comes out right
  // only if that state outlived both the update and the closing of the other session.
  ASSERT_RV(CKR_OK, f->C_EncryptUpdate(rw, plain.data() + 32, 32, out.data(), &length));
  // Kept in a variable because both iterators of the range below must come from the same object;
  // two calls of hexBytes() would give iterators into different vectors.
  const Bytes cipher = hexBytes(aes.cipher);
  EXPECT_EQ(hexOf(prefix(out, length)), hexOf(Bytes(cipher.begin() + 32, cipher.end())));
}

// ---- refusals at init ------------------------------------------------------------------------

TEST_F(CryptoKatTest, InitRefusals) {
  makeRsaKeys();
  const KeyPairHandles ec = ecPair(p256Params());
  ASSERT_RV(CKR_OK, ec.rv);
  const CK_OBJECT_HANDLE aes = secretKey(CKK_AES, Bytes(16, 1));
  const CK_OBJECT_HANDLE des = secretKey(CKK_DES, Bytes(8, 2));
  const CK_OBJECT_HANDLE des3 = secretKey(CKK_DES3, Bytes(24, 3));
  // An object that exists but is no key. It separates CKR_KEY_HANDLE_INVALID from the
  // CKR_OBJECT_HANDLE_INVALID given for a handle that names no object.
  const CK_OBJECT_HANDLE cert = mustCreate(certificateTemplate(makeCertificate("c", "c"), "cert"));
  // The CBC rows get an IV of the right size for their mechanism, 16 bytes for AES and 8 for the
  // others, so the IV cannot be the reason for a refusal.
  const Bytes iv16(16, 0), iv8(8, 0);
  const struct {
    const char* name;
    Op op;
    CK_MECHANISM_TYPE mechanism;
    Bytes parameter;
    CK_OBJECT_HANDLE key;
    // The expected code also shows which check decides when several could apply. RC2-CBC with an
    // AES key answers CKR_DEVICE_ERROR and not a complaint about the key type, and a mechanism not
    // flagged for the operation answers CKR_MECHANISM_INVALID even with a key that does not suit
    // it.
    CK_RV rv;
  } cases[] = {
      // The key's kind against the mechanism's.
      {"SHA1-RSA-PKCS with an EC key",
       Op::Sign,
       CKM_SHA1_RSA_PKCS,
       {},
       ec.privateKey,
       CKR_KEY_TYPE_INCONSISTENT},
      {"MD2-RSA-PKCS with an EC key",
       Op::Sign,
       CKM_MD2_RSA_PKCS,
       {},
       ec.privateKey,
       CKR_KEY_TYPE_INCONSISTENT},
      {"RSA-PKCS signing with an EC key",
       Op::Sign,
       CKM_RSA_PKCS,
       {},
       ec.privateKey,
       CKR_KEY_TYPE_INCONSISTENT},
      {"ECDSA-SHA256 with an RSA key",
       Op::Sign,
       CKM_ECDSA_SHA256,
       {},
       rsaPrivate,
       CKR_KEY_TYPE_INCONSISTENT},
      {"DSA-SHA1 with an RSA key",
       Op::Sign,
       CKM_DSA_SHA1,
       {},
       rsaPrivate,
       CKR_KEY_TYPE_INCONSISTENT},
      {"DSA-SHA1 with an EC key",
       Op::Sign,
       CKM_DSA_SHA1,
       {},
       ec.privateKey,
       CKR_KEY_TYPE_INCONSISTENT},
      {"SHA1-RSA-PKCS with an AES key",
       Op::Sign,
       CKM_SHA1_RSA_PKCS,
       {},
       aes,
       CKR_KEY_TYPE_INCONSISTENT},
      {"AES-CBC with a DES key", Op::Encrypt, CKM_AES_CBC, iv16, des, CKR_KEY_TYPE_INCONSISTENT},
      {"AES-CBC with an RSA key", Op::Encrypt, CKM_AES_CBC, iv16, rsaPublic,
       CKR_KEY_TYPE_INCONSISTENT},
      {"DES-CBC with an AES key", Op::Decrypt, CKM_DES_CBC, iv8, aes, CKR_KEY_TYPE_INCONSISTENT},
      {"DES-CBC with a triple-DES key", Op::Encrypt, CKM_DES_CBC, iv8, des3,
       CKR_KEY_TYPE_INCONSISTENT},
      {"DES3-CBC-PAD with a DES key", Op::Encrypt, CKM_DES3_CBC_PAD, iv8, des,
       CKR_KEY_TYPE_INCONSISTENT},
      {"RSA-PKCS encryption with an AES key",
       Op::Encrypt,
       CKM_RSA_PKCS,
       {},
       aes,
       CKR_KEY_TYPE_INCONSISTENT},
      {"RSA-PKCS decryption with an EC key",
       Op::Decrypt,
       CKM_RSA_PKCS,
       {},
       ec.privateKey,
       CKR_KEY_TYPE_INCONSISTENT},
      // Flagged for the operation, but nothing does it.
      {"RC2-CBC encryption", Op::Encrypt, CKM_RC2_CBC, iv8, aes, CKR_DEVICE_ERROR},
      {"RC2-CBC-PAD decryption", Op::Decrypt, CKM_RC2_CBC_PAD, iv8, aes, CKR_DEVICE_ERROR},
      {"RSA-X-509 decryption", Op::Decrypt, CKM_RSA_X_509, {}, rsaPrivate, CKR_DEVICE_ERROR},
      {"RSA-X-509 signing", Op::Sign, CKM_RSA_X_509, {}, rsaPrivate, CKR_DEVICE_ERROR},
      // Not flagged for the operation, or unknown.
      {"signing with AES-CBC", Op::Sign, CKM_AES_CBC, iv16, aes, CKR_MECHANISM_INVALID},
      {"signing with SHA-256", Op::Sign, CKM_SHA256, {}, rsaPrivate, CKR_MECHANISM_INVALID},
      {"encrypting with SHA1-RSA-PKCS",
       Op::Encrypt,
       CKM_SHA1_RSA_PKCS,
       {},
       rsaPublic,
       CKR_MECHANISM_INVALID},
      {"encrypting with SHA-256-HMAC",
       Op::Encrypt,
       CKM_SHA256_HMAC,
       {},
       aes,
       CKR_MECHANISM_INVALID},
      {"encrypting with AES-ECB", Op::Encrypt, CKM_AES_ECB, {}, aes, CKR_MECHANISM_INVALID},
      {"encrypting with the RSA key-pair mechanism",
       Op::Encrypt,
       CKM_RSA_PKCS_KEY_PAIR_GEN,
       {},
       rsaPublic,
       CKR_MECHANISM_INVALID},
      {"encrypting with a vendor mechanism",
       Op::Encrypt,
       CKM_VENDOR_DEFINED,
       {},
       aes,
       CKR_MECHANISM_INVALID},
      {"digesting with AES-CBC", Op::Digest, CKM_AES_CBC, iv16, 0, CKR_MECHANISM_INVALID},
      {"digesting with SHA1-RSA-PKCS", Op::Digest, CKM_SHA1_RSA_PKCS, {}, 0, CKR_MECHANISM_INVALID},
      {"digesting with DES key generation",
       Op::Digest,
       CKM_DES_KEY_GEN,
       {},
       0,
       CKR_MECHANISM_INVALID},
      // Handles that are no keys.
      {"no such object", Op::Encrypt, CKM_AES_CBC, iv16, 0x7fff0000, CKR_OBJECT_HANDLE_INVALID},
      {"a certificate", Op::Sign, CKM_SHA1_RSA_PKCS, {}, cert, CKR_KEY_HANDLE_INVALID},
      // The library refuses the half of the key pair that cannot do the work.
      {"SHA1-RSA-PKCS with the public key",
       Op::Sign,
       CKM_SHA1_RSA_PKCS,
       {},
       rsaPublic,
       CKR_GENERAL_ERROR},
      {"ECDSA with the public key",
       Op::Sign,
       CKM_ECDSA_SHA256,
       {},
       ec.publicKey,
       CKR_GENERAL_ERROR},
      {"RSA-PKCS decryption with the public key",
       Op::Decrypt,
       CKM_RSA_PKCS,
       {},
       rsaPublic,
       CKR_GENERAL_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing may be left running by the row before, or the answer would be CKR_OPERATION_ACTIVE
    // in place of the expected code. The check after this one makes sure of that for each row.
    EXPECT_RV(c.rv, init(c.op, c.mechanism, c.parameter, c.key));
    // A refused init starts nothing: the operation's calls find nothing running.
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, single(c.op, text("data")).rv);
  }
  // Usage flags are not looked at: the RSA private key signs with CKA_SIGN
  // false, and the public key encrypts with CKA_ENCRYPT false.
  EXPECT_RV(CKR_OK, set(rsaPublic, Attrs().boolean(CKA_ENCRYPT, false)));
  EXPECT_RV(CKR_OK, init(Op::Encrypt, CKM_RSA_PKCS, {}, rsaPublic));
  // Also ends the operation, without which the next encryption init would be refused as active.
  EXPECT_RV(CKR_OK, single(Op::Encrypt, text("data")).rv);
  // Raw RSA encryption is the one RSA-X-509 operation there is.
  EXPECT_RV(CKR_OK, init(Op::Encrypt, CKM_RSA_X_509, {}, rsaPublic));
  const OpResult raw = single(Op::Encrypt, text("data"));
  EXPECT_RV(CKR_OK, raw.rv);
  // Four bytes of input are accepted without padding bytes from the caller, and the result has the
  // full 256 bytes of the modulus.
  EXPECT_EQ(raw.out.size(), 256u);
}

// ---- bad input ----------------------------------------------------------------------------

TEST_F(CryptoKatTest, BadParametersAtInitLeaveNothingRunning) {
  const CK_OBJECT_HANDLE aes = secretKey(CKK_AES, Bytes(16, 1));
  const CK_OBJECT_HANDLE des = secretKey(CKK_DES, Bytes(8, 2));
  // The object can be created with a length no AES variant has. The size of the key is looked at
  // only when an operation starts, which the last row of the table shows.
  const CK_OBJECT_HANDLE shortAes = secretKey(CKK_AES, Bytes(15, 1));
  const struct {
    const char* name;
    Op op;
    CK_MECHANISM_TYPE mechanism;
    Bytes iv;
    CK_OBJECT_HANDLE key;
  } cases[] = {
      {"AES IV one byte short", Op::Encrypt, CKM_AES_CBC, Bytes(15, 0), aes},
      {"AES IV one byte long", Op::Decrypt, CKM_AES_CBC_PAD, Bytes(17, 0), aes},
      {"no IV", Op::Encrypt, CKM_AES_CBC, {}, aes},
      {"AES IV for DES", Op::Encrypt, CKM_DES_CBC, Bytes(16, 0), des},
      {"AES key of 15 bytes", Op::Encrypt, CKM_AES_CBC, Bytes(16, 0), shortAes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The library refuses them when the algorithm is made or started.
    EXPECT_RV(CKR_GENERAL_ERROR, init(c.op, c.mechanism, c.iv, c.key));
    EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, single(c.op, Bytes(16, 0)).rv);
    // Always AES-CBC with the good key and IV, whatever the row tried, since only the kind of
    // operation has to match the refused init. The single-part call after it finishes the
    // operation, so the next row finds the session idle.
    EXPECT_RV(CKR_OK, init(c.op, CKM_AES_CBC, Bytes(16, 0), aes)) << "the next init";
    EXPECT_RV(CKR_OK, single(c.op, Bytes(16, 0)).rv);
  }
  // A parameter length without bytes behind it.
  CK_MECHANISM m{CKM_AES_CBC, nullptr, 16};
  EXPECT_RV(CKR_MECHANISM_PARAM_INVALID, f->C_EncryptInit(rw, &m, aes));
}

// Input the library refuses during update or final. The failure ends the
// operation: nothing produced before it is handed out later, and the next
// init of the kind starts afresh.
TEST_F(CryptoKatTest, BadInputDuringTheOperationEndsIt) {
  makeRsaKeys();
  const CipherKat& v = kCipherKats[0];
  const CK_OBJECT_HANDLE aes = secretKey(CKK_AES, hexBytes(v.key));
  const Bytes iv = hexBytes(v.iv);
  const Bytes plain = hexBytes(v.plain);
  const Bytes cipher = hexBytes(v.cipher);
  // 17 bytes are padded with 15 bytes of 0x0F to two blocks. Cutting one byte off the 32 leaves a
  // ciphertext that is not a whole number of blocks.
  const Bytes seventeen = text("seventeen bytes!!");
  const Bytes good = run(Op::Encrypt, CKM_AES_CBC_PAD, iv, aes, seventeen).out;
  ASSERT_EQ(good.size(), 32u);
  Bytes badPadding = good;
  badPadding.back() ^= 0x40;  // the last pad byte becomes 0x4F
  // RSA encryption with this padding is randomised, so the ciphertext is made once and kept. The
  // decryption rows need it both as the base of their bad input and as the good input afterwards.
  const Bytes rsaEncrypted = run(Op::Encrypt, CKM_RSA_PKCS, {}, rsaPublic, text("secret")).out;
  ASSERT_EQ(rsaEncrypted.size(), 256u);
  Bytes damagedRsa = rsaEncrypted;
  damagedRsa[128] ^= 1;
  const Bytes rawSignature = run(Op::Sign, CKM_RSA_PKCS, {}, rsaPrivate, text("signed")).out;
  ASSERT_EQ(rawSignature.size(), 256u);

  const struct {
    const char* name;
    Op op;
    CK_MECHANISM_TYPE mechanism;
    CK_OBJECT_HANDLE key;
    // The RSA rows use 246 bytes as the smallest length that fails: PKCS #1 v1.5 padding takes at
    // least 11 bytes of a 256-byte block, which leaves 245 for the data.
    Bytes input;
    CK_RV rv;
    // What the same mechanism and key must handle correctly right after the failure, together with
    // the output expected from it.
    Bytes goodInput;
    Bytes goodOutput;  // empty: any output of 256 bytes (RSA encryption is randomised)
  } cases[] = {
      {"AES-CBC encryption of 17 bytes", Op::Encrypt, CKM_AES_CBC, aes, Bytes(17, 'x'),
       CKR_GENERAL_ERROR, plain, cipher},
      {"AES-CBC decryption of 15 bytes", Op::Decrypt, CKM_AES_CBC, aes, Bytes(15, 'x'),
       CKR_GENERAL_ERROR, cipher, plain},
      {"AES-CBC decryption of 33 bytes", Op::Decrypt, CKM_AES_CBC, aes, Bytes(33, 'x'),
       CKR_GENERAL_ERROR, cipher, plain},
      {"AES-CBC-PAD decryption of 31 bytes", Op::Decrypt, CKM_AES_CBC_PAD, aes, prefix(good, 31),
       CKR_GENERAL_ERROR, good, seventeen},
      {"AES-CBC-PAD decryption with bad padding", Op::Decrypt, CKM_AES_CBC_PAD, aes, badPadding,
       CKR_GENERAL_ERROR, good, seventeen},
      {"RSA-PKCS encryption of k-10 bytes",
       Op::Encrypt,
       CKM_RSA_PKCS,
       rsaPublic,
       Bytes(246, 'm'),
       CKR_GENERAL_ERROR,
       text("secret"),
       {}},
      {"RSA-PKCS signing of k-10 bytes", Op::Sign, CKM_RSA_PKCS, rsaPrivate, Bytes(246, 'm'),
       CKR_GENERAL_ERROR, text("signed"), rawSignature},
      {"RSA-PKCS decryption of a damaged block", Op::Decrypt, CKM_RSA_PKCS, rsaPrivate, damagedRsa,
       CKR_GENERAL_ERROR, rsaEncrypted, text("secret")},
      {"RSA-PKCS decryption one byte short", Op::Decrypt, CKM_RSA_PKCS, rsaPrivate,
       prefix(rsaEncrypted, 255), CKR_GENERAL_ERROR, rsaEncrypted, text("secret")},
  };
  for (const auto& c : cases) {
    // Only the AES rows take an IV, and they are recognised by the key handle. The RSA mechanisms
    // get no parameter.
    const Bytes parameter = c.key == aes ? iv : Bytes{};
    for (const bool multiPart : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (multiPart ? ", in parts" : ", single part"));
      ASSERT_RV(CKR_OK, init(c.op, c.mechanism, parameter, c.key));
      // With pieces of 16, some rows succeed for a while before they fail: a ciphertext of 33
      // bytes has two whole blocks, and only the odd byte at the end makes it invalid. The code
      // must be the same as for the single-part call.
      const OpResult r = multiPart ? parts(c.op, c.input, 16) : single(c.op, c.input);
      EXPECT_RV(c.rv, r.rv);
      // Over: what was produced before the failure is gone with it.
      Bytes in = c.input;
      Bytes out(1024);
      CK_ULONG length = static_cast<CK_ULONG>(out.size());
      if (!multiPart) {
        EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, single(c.op, c.input).rv) << "the retry";
      } else if (c.op == Op::Sign) {
        // Both signing calls are refused once the operation has ended. The cipher branch below
        // expects something else of its final call, so the two cannot share one check.
        EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_SignUpdate(rw, in.data(), in.size()));
        EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_SignFinal(rw, out.data(), &length));
      } else {
        const bool encrypt = c.op == Op::Encrypt;
        EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED,
                  encrypt ? f->C_EncryptUpdate(rw, in.data(), in.size(), out.data(), &length)
                          : f->C_DecryptUpdate(rw, in.data(), in.size(), out.data(), &length));
        // The refused update was given the same variable, so the capacity is stated again before
        // the final call.
        length = static_cast<CK_ULONG>(out.size());
        // A final with nothing running and nothing kept hands out nothing.
        EXPECT_RV(CKR_OK, encrypt ? f->C_EncryptFinal(rw, out.data(), &length)
                                  : f->C_DecryptFinal(rw, out.data(), &length));
        EXPECT_EQ(length, 0u);
      }
      // The next operation of the kind starts afresh.
      const OpResult next = run(c.op, c.mechanism, parameter, c.key, c.goodInput);
      EXPECT_RV(CKR_OK, next.rv) << "the next operation";
      if (c.goodOutput.empty()) {
        EXPECT_EQ(next.out.size(), 256u);
      } else {
        EXPECT_EQ(hexOf(next.out), hexOf(c.goodOutput));
      }
    }
  }
}

}  // namespace
}  // namespace qrntest
