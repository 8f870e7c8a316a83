// The symmetric mechanisms of a modern slot through the entry points: AES
// ECB, CBC, CBC_PAD, CTR and GCM and triple-DES ECB and CBC give the
// published answers in one part and in pieces; the lengths the calls
// announce without a buffer are what they deliver; a GCM tag that does not
// verify gives no plaintext; a counter is not used past its range; refused
// parameters and input; AES-CMAC and the HMACs sign and verify; the
// mechanism information. A classic slot knows none of the new mechanisms.
#include <cstring>

#include "crypto_support.h"

namespace qrntest {
namespace {

// Feeds known keys and data to the symmetric mechanisms and compares the results with fixed
// answers, then probes lengths, tags, counters and parameters at their limits. Keys enter through
// secretKey; run covers a whole operation, while the length tests call the update and final
// functions directly to see each announced length. The tests of a fixture share one session for
// their steps, so an operation has to end, by success or refusal, before the next of its kind can
// start. Parameter records hold addresses, so their IVs and additional data must stay alive while
// they are used. The modern fixture starts its own token profile, and the classic one keeps the
// set-up it inherits.
template <class Record>
Bytes recordBytes(const Record& record) {
  Bytes out(sizeof record);
  // A pointer in the record is copied as an address, not followed, so the bytes it refers to
  // remain the caller's.
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

// A 16-byte key shared by the AES mode cases and CMAC, whose published examples use the same key
// and the same plaintext.
const Bytes kAes128 = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
// 64 bytes, four whole AES blocks, so ECB and CBC accept it without padding.
const Bytes kPlain = hexBytes(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
// 24 bytes, three DES keys that differ from one another.
const Bytes kDes3 = hexBytes("0123456789abcdef23456789abcdef01456789abcdef0123");

// block is the whole starting counter block and must hold at least 16 bytes, because the copy
// takes the size of cb whatever the vector's length. bits says how many of its low bits count up;
// it is not checked, so the refusal test can pass 0 and 129.
Bytes ctrParams(const Bytes& block, CK_ULONG bits) {
  CK_AES_CTR_PARAMS p{};
  p.ulCounterBits = bits;
  std::memcpy(p.cb, block.data(), sizeof p.cb);
  return recordBytes(p);
}

// GCM parameters; iv and aad must outlive the use of the result.
Bytes gcmParams(Bytes& iv, Bytes& aad, CK_ULONG tagBits) {
  // Zeroed first, so that a field not set below holds no stray value.
  CK_GCM_PARAMS p{};
  // An empty IV gives a null address and length 0, which is how the case without an IV is built.
  p.pIv = iv.empty() ? nullptr : iv.data();
  p.ulIvLen = iv.size();
  // The record carries the IV length in bytes and again in bits, and the two have to agree: 12
  // bytes go with 96.
  p.ulIvBits = 8 * iv.size();
  p.pAAD = aad.empty() ? nullptr : aad.data();
  p.ulAADLen = aad.size();
  // The tag length is in bits, unlike the CMAC and HMAC lengths below, which are in bytes.
  p.ulTagBits = tagBits;
  return recordBytes(p);
}

// McGrew and Viega's test case 4 (AES-128, 96-bit IV, additional data).
Bytes gcmIv = hexBytes("cafebabefacedbaddecaf888");
// The IV and this are not const because the record takes non-const addresses. At namespace scope
// they outlive the records made from them, so such a record can be kept in a table.
Bytes gcmAad = hexBytes("feedfacedeadbeeffeedfacedeadbeefabaddad2");
const Bytes kGcmKey = hexBytes("feffe9928665731c6d6a8f9467308308");
// 60 bytes, so the last block is partial and the GCM cases also cover an uneven end.
const Bytes kGcmPlain = hexBytes(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
// The ciphertext followed by the tag, as the module returns them: 60 + 16 = 76 bytes.
const Bytes kGcmSealed = hexBytes(
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091"
    "5bc94fbc3221a5db94fae95ae7121a47");

// Starts a modern token for each test and adds a one-part verification; signing and the ciphers
// use the inherited helpers.
class ModernSymmetricTest : public CryptoTest {
 protected:
  // Set-up runs in a fixed order: the base state, then the token with its profile line, then the
  // login, which needs the running token.
  void SetUp() override {
    ObjectTest::SetUp();
    // A fatal failure inside a called step does not leave this function by itself, so it is asked
    // for before the next step relies on it.
    if (HasFatalFailure()) return;
    startToken("Profile=modern\n");
    if (HasFatalFailure()) return;
    loginUser();
  }

  CK_RV verify(CK_MECHANISM_TYPE mechanism, const Bytes& parameter, CK_OBJECT_HANDLE key,
               Bytes data, Bytes signature) {
    // The mechanism record wants a non-const address, so the parameter is copied; an empty one is
    // passed as null with length 0.
    Bytes param = parameter;
    CK_MECHANISM m{mechanism, param.empty() ? nullptr : param.data(),
                   static_cast<CK_ULONG>(param.size())};
    const CK_RV rv = f->C_VerifyInit(rw, &m, key);
    // The code of a refused init becomes the result, so the caller sees one code for both steps.
    if (rv != CKR_OK) return rv;
    return f->C_Verify(rw, data.data(), data.size(), signature.data(), signature.size());
  }
};

// Encrypts to the expected bytes and decrypts the module's own output back, whole and in several
// piece sizes, so that buffering between updates is held to the same answers as the one-part call.
TEST_F(ModernSymmetricTest, CiphersGiveThePublishedAnswersInOnePartAndInPieces) {
  const CK_OBJECT_HANDLE aes = secretKey(CKK_AES, kAes128);
  const CK_OBJECT_HANDLE gcmKey = secretKey(CKK_AES, kGcmKey);
  const CK_OBJECT_HANDLE des3 = secretKey(CKK_DES3, kDes3);
  const Bytes iv = hexBytes("000102030405060708090a0b0c0d0e0f");
  const struct {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    Bytes parameter;
    CK_OBJECT_HANDLE key;
    Bytes plain;
    Bytes cipher;
  } cases[] = {
      {"AES-ECB (SP 800-38A F.1.1)",
       CKM_AES_ECB,
       {},
       aes,
       kPlain,
       hexBytes("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
                "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4")},
      {"AES-CBC (F.2.1)", CKM_AES_CBC, iv, aes, kPlain,
       hexBytes("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7")},
      {"AES-CBC-PAD (F.2.1 and a block of padding)", CKM_AES_CBC_PAD, iv, aes, kPlain,
       hexBytes("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7")},
      {"AES-CTR (F.5.1)", CKM_AES_CTR, ctrParams(hexBytes("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), 128),
       aes, kPlain,
       hexBytes("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee")},
      {"AES-GCM (test case 4)", CKM_AES_GCM, gcmParams(gcmIv, gcmAad, 128), gcmKey, kGcmPlain,
       kGcmSealed},
      {"triple-DES ECB (SP 800-67)",
       CKM_DES3_ECB,
       {},
       des3,
       hexBytes("54686520717566636b2062726f776e20666f78206a756d70"),
       hexBytes("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0 means one part. The others do not fit the 16-byte block: 1 fills a block byte by byte, 13
    // crosses block borders, and 61 splits the 64 bytes into 61 and 3. The GCM plaintext of 60
    // bytes fits in one such piece, but its 76 sealed bytes do not.
    for (size_t chunk : {0u, 1u, 13u, 61u}) {
      SCOPED_TRACE(chunk);
      const OpResult e = run(Op::Encrypt, c.mechanism, c.parameter, c.key, c.plain, chunk);
      ASSERT_RV(CKR_OK, e.rv);
      // The expected bytes in this row are the four blocks without the padding block, so this
      // mechanism cannot be compared whole.
      if (c.mechanism == CKM_AES_CBC_PAD) {
        // A block of padding follows the published blocks; decrypting checks it.
        EXPECT_EQ(hexOf(prefix(e.out, 64)), hexOf(c.cipher));
        // The plaintext ends on a block border, and PKCS padding then adds a full block: 64 + 16 =
        // 80. Without it, decryption could not tell padding from data.
        EXPECT_EQ(e.out.size(), 80u);
      } else {
        EXPECT_EQ(hexOf(e.out), hexOf(c.cipher));
      }
      // Decrypts what the module produced rather than the table's bytes, so the padding block is
      // included, and for GCM the tag.
      const OpResult d = run(Op::Decrypt, c.mechanism, c.parameter, c.key, e.out, chunk);
      ASSERT_RV(CKR_OK, d.rv);
      EXPECT_EQ(hexOf(d.out), hexOf(c.plain));
    }
  }
  // Triple-DES CBC, already a classic mechanism, round-trips on a modern slot.
  const Bytes desIv = hexBytes("1234567890abcdef");
  const OpResult e = run(Op::Encrypt, CKM_DES3_CBC_PAD, desIv, des3, bytesOf("seventeen bytes!!"));
  ASSERT_RV(CKR_OK, e.rv);
  // 17 bytes take two 8-byte blocks and one byte of a third, which 7 bytes of padding complete to
  // 24.
  EXPECT_EQ(e.out.size(), 24u);
  // Pieces of 5 cut the 24 bytes into four of 5 and one of 4, so the blocks have to be put
  // together across updates.
  const OpResult d = run(Op::Decrypt, CKM_DES3_CBC_PAD, desIv, des3, e.out, 5);
  ASSERT_RV(CKR_OK, d.rv);
  EXPECT_EQ(d.out, bytesOf("seventeen bytes!!"));
}

// Without a buffer an update or final answers what the call with one
// delivers; after CKR_BUFFER_TOO_SMALL the kept output is delivered.
TEST_F(ModernSymmetricTest, CallsWithoutABufferAnswerTheLengthDelivered) {
  const CK_OBJECT_HANDLE aes = secretKey(CKK_AES, kAes128);
  const CK_OBJECT_HANDLE gcmKey = secretKey(CKK_AES, kGcmKey);
  const Bytes iv = hexBytes("000102030405060708090a0b0c0d0e0f");
  // The calls take non-const addresses, hence a copy of the constant.
  Bytes data = kPlain;
  Bytes out(256);
  CK_ULONG length = 0;

  // CBC_PAD: 7 bytes give nothing, 9 more a block; final a block.
  ASSERT_RV(CKR_OK, init(Op::Encrypt, CKM_AES_CBC_PAD, iv, aes));
  // Asks for the length with a null buffer. The query must not take in the 7 bytes, since the same
  // bytes are given again below.
  ASSERT_RV(CKR_OK, f->C_EncryptUpdate(rw, data.data(), 7, nullptr, &length));
  EXPECT_EQ(length, 0u);
  // length is the room on the way in and the count on the way out. The query left 0 in it, so it
  // is set again before each call that has a buffer.
  length = out.size();
  ASSERT_RV(CKR_OK, f->C_EncryptUpdate(rw, data.data(), 7, out.data(), &length));
  EXPECT_EQ(length, 0u);
  ASSERT_RV(CKR_OK, f->C_EncryptUpdate(rw, data.data() + 7, 9, nullptr, &length));
  // 7 + 9 = 16, so the block is complete and comes out at once. Encryption does not need to hold
  // it back for the padding.
  EXPECT_EQ(length, 16u);
  // One byte less than the block, the nearest size that must be refused.
  length = 15;
  ASSERT_RV(CKR_BUFFER_TOO_SMALL, f->C_EncryptUpdate(rw, data.data() + 7, 9, out.data(), &length));
  // The refusal reports the room needed, and the operation stays open for another try.
  EXPECT_EQ(length, 16u);
  // The pending block, whatever the next query gives.
  ASSERT_RV(CKR_OK, f->C_EncryptUpdate(rw, data.data() + 7, 9, nullptr, &length));
  EXPECT_EQ(length, 16u);
  length = out.size();
  ASSERT_RV(CKR_OK, f->C_EncryptUpdate(rw, data.data() + 7, 9, out.data(), &length));
  // The 9 bytes have now been passed in several calls. The published first block comes out only if
  // they entered the cipher once.
  EXPECT_EQ(hexOf(prefix(out, 16)), "7649abac8119b246cee98e9b12e9197d");
  ASSERT_RV(CKR_OK, f->C_EncryptFinal(rw, nullptr, &length));
  // No data is waiting after the whole block, so the final consists of a full block of padding.
  EXPECT_EQ(length, 16u);
  length = out.size();
  ASSERT_RV(CKR_OK, f->C_EncryptFinal(rw, out.data(), &length));
  EXPECT_EQ(length, 16u);

  // GCM encryption: the final is the tag.
  ASSERT_RV(CKR_OK, init(Op::Encrypt, CKM_AES_GCM, gcmParams(gcmIv, gcmAad, 96), gcmKey));
  Bytes plain = kGcmPlain;
  length = out.size();
  ASSERT_RV(CKR_OK, f->C_EncryptUpdate(rw, plain.data(), plain.size(), out.data(), &length));
  // GCM works as a stream when encrypting: the 60 bytes come out in this update, including the
  // partial last block.
  EXPECT_EQ(length, plain.size());
  ASSERT_RV(CKR_OK, f->C_EncryptFinal(rw, nullptr, &length));
  // 96 tag bits are 12 bytes. The query must not end the operation, because the real final
  // follows.
  EXPECT_EQ(length, 12u);
  length = out.size();
  ASSERT_RV(CKR_OK, f->C_EncryptFinal(rw, out.data(), &length));
  // A shorter tag is the beginning of the full one, so it is compared with the first 12 of the
  // last 16 bytes of the sealed text.
  EXPECT_EQ(hexOf(prefix(out, 12)),
            hexOf(prefix(Bytes(kGcmSealed.end() - 16, kGcmSealed.end()), 12)));

  // GCM decryption: nothing before the final, which gives it all.
  Bytes sealed = kGcmSealed;
  ASSERT_RV(CKR_OK, init(Op::Decrypt, CKM_AES_GCM, gcmParams(gcmIv, gcmAad, 128), gcmKey));
  ASSERT_RV(CKR_OK, f->C_DecryptUpdate(rw, sealed.data(), 30, nullptr, &length));
  // Held back until the tag has been checked; plaintext given out earlier could not be taken back
  // if the tag turned out wrong.
  EXPECT_EQ(length, 0u);
  length = out.size();
  ASSERT_RV(CKR_OK, f->C_DecryptUpdate(rw, sealed.data(), 30, out.data(), &length));
  EXPECT_EQ(length, 0u);
  length = out.size();
  // The other 46 bytes, which include the tag. The module cannot know that the input is complete
  // before the final, so this too gives nothing.
  ASSERT_RV(CKR_OK,
            f->C_DecryptUpdate(rw, sealed.data() + 30, sealed.size() - 30, out.data(), &length));
  EXPECT_EQ(length, 0u);
  ASSERT_RV(CKR_OK, f->C_DecryptFinal(rw, nullptr, &length));
  // The 76 bytes taken in, less the 16 of the tag, leave 60.
  EXPECT_EQ(length, kGcmPlain.size());
  // Too small for the 60 bytes. The refusal must keep the plaintext, which the next call with
  // enough room collects.
  length = 10;
  ASSERT_RV(CKR_BUFFER_TOO_SMALL, f->C_DecryptFinal(rw, out.data(), &length));
  EXPECT_EQ(length, kGcmPlain.size());
  length = out.size();
  ASSERT_RV(CKR_OK, f->C_DecryptFinal(rw, out.data(), &length));
  EXPECT_EQ(hexOf(prefix(out, length)), hexOf(kGcmPlain));
}

// Changes one bit of the tag, then the additional data and then the tag length, and expects the
// same code each time, so the answer does not tell which of them was wrong.
TEST_F(ModernSymmetricTest, GcmGivesNothingForATagThatDoesNotVerify) {
  const CK_OBJECT_HANDLE gcmKey = secretKey(CKK_AES, kGcmKey);
  Bytes changed = kGcmSealed;
  // The tag is at the end, so this changes it and leaves the ciphertext as it was.
  changed.back() ^= 1;
  const Bytes params = gcmParams(gcmIv, gcmAad, 128);
  // In pieces the updates succeed without output and the failure comes from the final; in one part
  // it comes from the single call.
  for (size_t chunk : {0u, 7u}) {
    SCOPED_TRACE(chunk);
    const OpResult d = run(Op::Decrypt, CKM_AES_GCM, params, gcmKey, changed, chunk);
    EXPECT_RV(CKR_ENCRYPTED_DATA_INVALID, d.rv);
    EXPECT_TRUE(d.out.empty());
  }
  // A buffer given at once stays as it was.
  ASSERT_RV(CKR_OK, init(Op::Decrypt, CKM_AES_GCM, params, gcmKey));
  // Filled with a value that the comparison below can recognise. Decrypting into the buffer before
  // checking the tag would overwrite it.
  Bytes out(128, 0xee);
  CK_ULONG length = out.size();
  EXPECT_RV(CKR_ENCRYPTED_DATA_INVALID,
            f->C_Decrypt(rw, changed.data(), changed.size(), out.data(), &length));
  EXPECT_EQ(out, Bytes(128, 0xee));
  // The operation ended: a new one starts.
  const OpResult d = run(Op::Decrypt, CKM_AES_GCM, params, gcmKey, kGcmSealed);
  // Would fail with CKR_OPERATION_ACTIVE had the refused decryption stayed open, and shows that
  // the key and parameters themselves are good.
  ASSERT_RV(CKR_OK, d.rv);
  EXPECT_EQ(d.out, kGcmPlain);
  // Other additional data, or a shorter tag than the one given, fail alike.
  Bytes otherAad = bytesOf("other");
  // otherAad is a named variable because the record keeps its address until the run is over.
  EXPECT_RV(CKR_ENCRYPTED_DATA_INVALID,
            run(Op::Decrypt, CKM_AES_GCM, gcmParams(gcmIv, otherAad, 128), gcmKey, kGcmSealed).rv);
  // With 96 bits the last 12 of the 76 bytes are taken as the tag and the 64 before them as
  // ciphertext, so four bytes of the true tag count as data and the check fails.
  EXPECT_RV(CKR_ENCRYPTED_DATA_INVALID,
            run(Op::Decrypt, CKM_AES_GCM, gcmParams(gcmIv, gcmAad, 96), gcmKey, kGcmSealed).rv);
}

// Reusing a counter value repeats the key stream, so the module has to count the blocks a counter
// of the given width allows, across updates as well.
TEST_F(ModernSymmetricTest, CounterIsNotUsedPastItsRange) {
  const CK_OBJECT_HANDLE aes = secretKey(CKK_AES, kAes128);
  // An 8-bit counter starting at 0xf0: 256 blocks, then no more.
  const Bytes params = ctrParams(hexBytes("000102030405060708090a0b0c0d0ef0"), 8);
  // 256 * 16 = 4096 bytes, exactly the range of 8 bits. The counter runs from 0xf0 to 0xff, goes
  // round to 0x00 and ends at 0xef, so the limit is the number of blocks and not the point where
  // it goes round.
  const Bytes all(256 * 16, 0x61);
  // Pieces of 1000 bytes end inside a block, so partly used blocks must not be counted twice.
  const OpResult full = run(Op::Encrypt, CKM_AES_CTR, params, aes, all, 1000);
  ASSERT_RV(CKR_OK, full.rv);
  const OpResult back = run(Op::Decrypt, CKM_AES_CTR, params, aes, full.out);
  ASSERT_RV(CKR_OK, back.rv);
  EXPECT_EQ(back.out, all);
  Bytes more = all;
  // 4097 bytes need one byte of a 257th block, which would repeat the first counter value.
  more.push_back(0x61);
  EXPECT_RV(CKR_DATA_LEN_RANGE, run(Op::Encrypt, CKM_AES_CTR, params, aes, more).rv);
  // Here the first piece of 4096 bytes uses up the range and the single byte after it has to be
  // refused, so the count must carry over between updates.
  EXPECT_RV(CKR_DATA_LEN_RANGE, run(Op::Encrypt, CKM_AES_CTR, params, aes, more, 4096).rv);
}

// Goes through the refusals in the order the module can meet them: the parameter, the kind of key,
// and then the length of the input.
TEST_F(ModernSymmetricTest, RefusedParametersAndInput) {
  const CK_OBJECT_HANDLE aes = secretKey(CKK_AES, kAes128);
  const CK_OBJECT_HANDLE des3 = secretKey(CKK_DES3, kDes3);
  Bytes noIv;
  Bytes noAad;
  // Built by hand because gcmParams derives the bits from the length. Here 12 bytes stand beside
  // 64 bits rather than 96.
  CK_GCM_PARAMS mismatchedBits{};
  mismatchedBits.pIv = gcmIv.data();
  mismatchedBits.ulIvLen = gcmIv.size();
  mismatchedBits.ulIvBits = 64;
  mismatchedBits.ulTagBits = 128;
  // The additional data has length 4 while its address stays null from the zeroed record; reading
  // it would go through a null pointer.
  CK_GCM_PARAMS missingAad{};
  missingAad.pIv = gcmIv.data();
  missingAad.ulIvLen = gcmIv.size();
  missingAad.ulAADLen = 4;
  missingAad.ulTagBits = 128;
  const Bytes gcm = gcmParams(gcmIv, gcmAad, 128);
  // Several rows stand just outside a limit: an IV of 15 bytes for 16, counters of 0 and 129 bits
  // for 1 to 128, a GCM tag of 136 bits for at most 128, and a CMAC of 0 and 17 bytes for 1 to 16.
  // The tag of 100 bits lies within the range but is not whole bytes.
  const struct {
    const char* name;
    Op op;
    CK_MECHANISM_TYPE mechanism;
    Bytes parameter;
    CK_OBJECT_HANDLE key;
  } initRefusals[] = {
      {"AES-ECB with a parameter", Op::Encrypt, CKM_AES_ECB, Bytes(16), aes},
      {"AES-CBC with a 15-byte IV", Op::Encrypt, CKM_AES_CBC, Bytes(15), aes},
      {"AES-CBC-PAD without an IV", Op::Decrypt, CKM_AES_CBC_PAD, {}, aes},
      {"AES-CTR with a short record", Op::Encrypt, CKM_AES_CTR, Bytes(16), aes},
      {"AES-CTR of 0 counter bits", Op::Encrypt, CKM_AES_CTR, ctrParams(Bytes(16), 0), aes},
      {"AES-CTR of 129 counter bits", Op::Decrypt, CKM_AES_CTR, ctrParams(Bytes(16), 129), aes},
      {"AES-GCM without parameters", Op::Encrypt, CKM_AES_GCM, {}, aes},
      {"AES-GCM with a short record", Op::Encrypt, CKM_AES_GCM, prefix(gcm, gcm.size() - 1), aes},
      {"AES-GCM without an IV", Op::Encrypt, CKM_AES_GCM, gcmParams(noIv, noAad, 128), aes},
      {"AES-GCM with a 24-bit tag", Op::Encrypt, CKM_AES_GCM, gcmParams(gcmIv, noAad, 24), aes},
      {"AES-GCM with a 136-bit tag", Op::Decrypt, CKM_AES_GCM, gcmParams(gcmIv, noAad, 136), aes},
      {"AES-GCM with a 100-bit tag", Op::Encrypt, CKM_AES_GCM, gcmParams(gcmIv, noAad, 100), aes},
      {"AES-GCM with IV bits not its length", Op::Encrypt, CKM_AES_GCM, recordBytes(mismatchedBits),
       aes},
      {"AES-GCM with additional data of no address", Op::Encrypt, CKM_AES_GCM,
       recordBytes(missingAad), aes},
      {"triple-DES ECB with a parameter", Op::Encrypt, CKM_DES3_ECB, Bytes(8), des3},
      {"AES-CMAC with a parameter", Op::Sign, CKM_AES_CMAC, recordBytes(CK_ULONG{16}), aes},
      {"AES-CMAC-GENERAL of 17 bytes", Op::Sign, CKM_AES_CMAC_GENERAL, recordBytes(CK_ULONG{17}),
       aes},
      {"AES-CMAC-GENERAL of 0 bytes", Op::Sign, CKM_AES_CMAC_GENERAL, recordBytes(CK_ULONG{0}),
       aes},
      {"AES-CMAC-GENERAL without its length", Op::Sign, CKM_AES_CMAC_GENERAL, {}, aes},
  };
  for (const auto& c : initRefusals) {
    SCOPED_TRACE(c.name);
    // The refusal must leave no operation open, or the next row of the same direction would get
    // CKR_OPERATION_ACTIVE instead.
    EXPECT_RV(CKR_MECHANISM_PARAM_INVALID, init(c.op, c.mechanism, c.parameter, c.key));
  }
  // Keys of another kind.
  EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, init(Op::Encrypt, CKM_AES_GCM, gcm, des3));
  // No parameter is the right form for ECB, so what is left to refuse is the AES key.
  EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, init(Op::Encrypt, CKM_DES3_ECB, {}, aes));
  // An AES key has a usable length for an HMAC, so it is the key type that is refused, not the
  // size.
  EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT, init(Op::Sign, CKM_SHA256_HMAC, {}, aes));
  EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT,
            init(Op::Sign, CKM_SHA256_HMAC_GENERAL, recordBytes(CK_ULONG{16}), aes));
  // Input that is not whole blocks.
  const Bytes partial(17, 0x33);
  for (size_t chunk : {0u, 5u}) {
    SCOPED_TRACE(chunk);
    // The same fault has two codes: encryption blames the data, decryption the encrypted data.
    EXPECT_RV(CKR_DATA_LEN_RANGE, run(Op::Encrypt, CKM_AES_ECB, {}, aes, partial, chunk).rv);
    EXPECT_RV(CKR_ENCRYPTED_DATA_LEN_RANGE,
              run(Op::Decrypt, CKM_AES_ECB, {}, aes, partial, chunk).rv);
    EXPECT_RV(CKR_DATA_LEN_RANGE, run(Op::Encrypt, CKM_AES_CBC, Bytes(16), aes, partial, chunk).rv);
    // 9 bytes are one 8-byte DES block and one byte more.
    EXPECT_RV(CKR_DATA_LEN_RANGE, run(Op::Encrypt, CKM_DES3_ECB, {}, des3, Bytes(9, 1), chunk).rv);
    // 15 bytes cannot hold the 16-byte tag, so this is a length error; a full-length input with a
    // wrong tag gives CKR_ENCRYPTED_DATA_INVALID instead.
    EXPECT_RV(CKR_ENCRYPTED_DATA_LEN_RANGE,
              run(Op::Decrypt, CKM_AES_GCM, gcm, aes, Bytes(15, 1), chunk).rv);
  }
}

// Checks the full MAC against a published one and the shortened form against its beginning, then
// wrong values and wrong lengths in verification.
TEST_F(ModernSymmetricTest, CmacSignsAndVerifies) {
  const CK_OBJECT_HANDLE aes = secretKey(CKK_AES, kAes128);
  const Bytes mac = hexBytes("51f0bebf7e3b9d92fc49741779363cfe");  // RFC 4493 example 4
  for (size_t chunk : {0u, 7u}) {
    const OpResult s = run(Op::Sign, CKM_AES_CMAC, {}, aes, kPlain, chunk);
    ASSERT_RV(CKR_OK, s.rv);
    EXPECT_EQ(hexOf(s.out), hexOf(mac));
  }
  // The parameter of the general form is a bare CK_ULONG with the MAC length in bytes, not a
  // structure.
  const Bytes eight = recordBytes(CK_ULONG{8});
  const OpResult general = run(Op::Sign, CKM_AES_CMAC_GENERAL, eight, aes, kPlain);
  ASSERT_RV(CKR_OK, general.rv);
  // Shortening keeps the leading bytes, so the first 8 of the 16 are expected.
  EXPECT_EQ(hexOf(general.out), hexOf(prefix(mac, 8)));
  EXPECT_RV(CKR_OK, verify(CKM_AES_CMAC, {}, aes, kPlain, mac));
  EXPECT_RV(CKR_OK, verify(CKM_AES_CMAC_GENERAL, eight, aes, kPlain, prefix(mac, 8)));
  Bytes wrong = mac;
  // Changes one bit and keeps the 16 bytes, so the refusal is about the value; the two checks
  // after it are about the length.
  wrong[3] ^= 4;
  EXPECT_RV(CKR_SIGNATURE_INVALID, verify(CKM_AES_CMAC, {}, aes, kPlain, wrong));
  EXPECT_RV(CKR_SIGNATURE_LEN_RANGE, verify(CKM_AES_CMAC, {}, aes, kPlain, prefix(mac, 15)));
  // The whole MAC begins with the right 8 bytes but is refused, because the length must be the one
  // given at init and extra bytes are not ignored.
  EXPECT_RV(CKR_SIGNATURE_LEN_RANGE, verify(CKM_AES_CMAC_GENERAL, eight, aes, kPlain, mac));
}

// RFC 4231's cases 1, 2 and 5 (the truncated one by the _GENERAL forms)
// with generic-secret keys and keys of the HMAC key types, in one part and
// in pieces; verification, and refusals of other signatures and keys.
TEST_F(ModernSymmetricTest, HmacsGiveThePublishedAnswers) {
  // Constructor calls with a count and a value: 20 bytes of 0x0b and 20 of 0x0c.
  const Bytes key1(20, 0x0b), key5(20, 0x0c);
  const Bytes data1 = bytesOf("Hi There");
  const Bytes data2 = bytesOf("what do ya want for nothing?");
  const Bytes data5 = bytesOf("Test With Truncation");
  // The MAC is kept as hex text, so a failed comparison prints it in readable form; it is turned
  // into bytes for verification.
  struct Case {
    const char* name;
    CK_KEY_TYPE keyType;
    Bytes key;
    CK_MECHANISM_TYPE mechanism;
    Bytes parameter;
    Bytes data;
    const char* mac;
  };
  const Case cases[] = {
      {"1, SHA-256, generic", CKK_GENERIC_SECRET, key1, CKM_SHA256_HMAC, {}, data1,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"1, SHA-256, HMAC key type", CKK_SHA256_HMAC, key1, CKM_SHA256_HMAC, {}, data1,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"1, SHA-224", CKK_GENERIC_SECRET, key1, CKM_SHA224_HMAC, {}, data1,
       "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {"2, SHA-384", CKK_SHA384_HMAC, bytesOf("Jefe"), CKM_SHA384_HMAC, {}, data2,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
       "8e2240ca5e69e2c78b3239ecfab21649"},
      {"2, SHA-512", CKK_SHA512_HMAC, bytesOf("Jefe"), CKM_SHA512_HMAC, {}, data2,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"5, SHA-256 truncated to 16", CKK_GENERIC_SECRET, key5, CKM_SHA256_HMAC_GENERAL,
       recordBytes(CK_ULONG{16}), data5, "a3b6167473100ee06e0c796c2955552b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key object for each row, because the key type is part of what is tested: the first two
    // rows differ in it alone and expect the same MAC.
    const CK_OBJECT_HANDLE key = secretKey(c.keyType, c.key);
    // Pieces of 5 split the 8 bytes of the first case into 5 and 3, well inside one hash block.
    for (size_t chunk : {0u, 5u}) {
      const OpResult mac = run(Op::Sign, c.mechanism, c.parameter, key, c.data, chunk);
      ASSERT_RV(CKR_OK, mac.rv);
      EXPECT_EQ(hexOf(mac.out), c.mac);
    }
    const Bytes mac = hexBytes(c.mac);
    EXPECT_RV(CKR_OK, verify(c.mechanism, c.parameter, key, c.data, mac));
    Bytes wrong = mac;
    // The last byte is changed so that a comparison stopping early would accept it.
    wrong.back() ^= 1;
    EXPECT_RV(CKR_SIGNATURE_INVALID, verify(c.mechanism, c.parameter, key, c.data, wrong));
    // One byte less than the mechanism gives, which for the shortened case is 15 against the 16 in
    // its parameter. A shorter MAC is not accepted as a prefix.
    EXPECT_RV(CKR_SIGNATURE_LEN_RANGE,
              verify(c.mechanism, c.parameter, key, c.data, prefix(mac, mac.size() - 1)));
  }
}

TEST_F(ModernSymmetricTest, MechanismInformationHasRealSizesAndFlags) {
  // Key sizes are in bytes. The lower limit of an HMAC equals the length of its digest, such as 28
  // for SHA-224 and 48 for SHA-384, and the 16 of triple-DES is a key of two DES keys.
  const struct {
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG minKey;
    CK_ULONG maxKey;
    CK_FLAGS flags;
  } cases[] = {
      {CKM_AES_ECB, 16, 32, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_AES_CBC, 16, 32, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_AES_CBC_PAD, 16, 32, CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP},
      {CKM_AES_CTR, 16, 32, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_AES_GCM, 16, 32, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_AES_CMAC, 16, 32, CKF_SIGN | CKF_VERIFY},
      {CKM_AES_CMAC_GENERAL, 16, 32, CKF_SIGN | CKF_VERIFY},
      {CKM_DES3_ECB, 16, 24, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_DES3_CBC, 16, 24, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_DES3_CBC_PAD, 16, 24, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_SHA_1_HMAC, 20, 512, CKF_SIGN | CKF_VERIFY},
      {CKM_SHA_1_HMAC_GENERAL, 20, 512, CKF_SIGN | CKF_VERIFY},
      {CKM_SHA224_HMAC, 28, 512, CKF_SIGN | CKF_VERIFY},
      {CKM_SHA256_HMAC, 32, 512, CKF_SIGN | CKF_VERIFY},
      {CKM_SHA256_HMAC_GENERAL, 32, 512, CKF_SIGN | CKF_VERIFY},
      {CKM_SHA384_HMAC_GENERAL, 48, 512, CKF_SIGN | CKF_VERIFY},
      {CKM_SHA512_HMAC, 64, 512, CKF_SIGN | CKF_VERIFY},
  };
  CK_ULONG count = 0;
  // The first call asks for the count alone, which sizes the list for the second.
  ASSERT_RV(CKR_OK, f->C_GetMechanismList(slot, nullptr, &count));
  std::vector<CK_MECHANISM_TYPE> list(count);
  ASSERT_RV(CKR_OK, f->C_GetMechanismList(slot, list.data(), &count));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mechanism);
    CK_MECHANISM_INFO info{};
    ASSERT_RV(CKR_OK, f->C_GetMechanismInfo(slot, c.mechanism, &info));
    EXPECT_EQ(info.ulMinKeySize, c.minKey);
    EXPECT_EQ(info.ulMaxKeySize, c.maxKey);
    // Compared whole, so an extra flag fails as much as a missing one. Among the padded ciphers
    // AES has the wrapping flags and triple-DES does not.
    EXPECT_EQ(info.flags, c.flags);
    // Exactly one, which catches a mechanism that answers its information but is not listed, and
    // one that is listed twice.
    EXPECT_EQ(std::count(list.begin(), list.end(), c.mechanism), 1);
  }
}

// A classic slot: the mechanisms it always had answer as before, the new
// ones are unknown.
class ClassicSymmetricTest : public CryptoTest {};

TEST_F(ClassicSymmetricTest, KnowsNoneOfTheNewMechanisms) {
  // An ordinary AES key, so the inits below cannot be refused for want of a key object.
  const CK_OBJECT_HANDLE aes = secretKey(CKK_AES, kAes128);
  const CK_MECHANISM_TYPE added[] = {CKM_AES_ECB,
                                     CKM_AES_CTR,
                                     CKM_AES_GCM,
                                     CKM_AES_CMAC,
                                     CKM_AES_CMAC_GENERAL,
                                     CKM_DES3_ECB,
                                     CKM_SHA_1_HMAC_GENERAL,
                                     CKM_SHA224_HMAC_GENERAL,
                                     CKM_SHA256_HMAC_GENERAL,
                                     CKM_SHA384_HMAC_GENERAL,
                                     CKM_SHA512_HMAC_GENERAL};
  CK_ULONG count = 0;
  ASSERT_RV(CKR_OK, f->C_GetMechanismList(slot, nullptr, &count));
  std::vector<CK_MECHANISM_TYPE> list(count);
  ASSERT_RV(CKR_OK, f->C_GetMechanismList(slot, list.data(), &count));
  // The list, the information call and the inits must agree that the mechanism is absent; a gap in
  // one of them would expose it.
  for (CK_MECHANISM_TYPE m : added) {
    SCOPED_TRACE(m);
    EXPECT_EQ(std::count(list.begin(), list.end(), m), 0);
    CK_MECHANISM_INFO info{};
    EXPECT_RV(CKR_MECHANISM_INVALID, f->C_GetMechanismInfo(slot, m, &info));
    // Empty parameters and an AES key are wrong for several of these, such as GCM and the HMACs.
    // The expected code shows that the mechanism is looked up before the parameter and the key are
    // judged.
    EXPECT_RV(CKR_MECHANISM_INVALID, init(Op::Encrypt, m, {}, aes));
    EXPECT_RV(CKR_MECHANISM_INVALID, init(Op::Sign, m, {}, aes));
  }
  // Its HMACs stay digests keyed by the parameter, and sign nothing.
  CK_MECHANISM_INFO info{};
  ASSERT_RV(CKR_OK, f->C_GetMechanismInfo(slot, CKM_SHA256_HMAC, &info));
  EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_DIGEST));
  // The key comes as a parameter and not as an object, so no size range is announced.
  EXPECT_EQ(info.ulMinKeySize, CK_UNAVAILABLE_INFORMATION);
  EXPECT_RV(CKR_MECHANISM_INVALID, init(Op::Sign, CKM_SHA256_HMAC, {}, aes));
  // Here the parameter bytes are the HMAC key, which is why the key handle is the invalid one. The
  // key and data are those of case 2 in the modern HMAC test.
  const OpResult hmac = run(Op::Digest, CKM_SHA256_HMAC, bytesOf("Jefe"), CK_INVALID_HANDLE,
                            bytesOf("what do ya want for nothing?"));
  ASSERT_RV(CKR_OK, hmac.rv);
  EXPECT_EQ(hexOf(hmac.out), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace qrntest
