// The two slot profiles side by side: every difference between "classic"
// (the default) and "modern" that is not about object attributes, each case
// answered on a slot of each profile; the "Profile" key's own rules
// (unknown values, an explicit TokenFlags line).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "crypto_support.h"
#include "trace_capture.h"

namespace qrntest {
namespace {

TraceCapture g_trace("profile-test");

// What one case observes, as a number: a return code, or a value read.
using Probe = std::function<CK_ULONG()>;

struct Difference {
  const char* name;
  CK_ULONG classic;
  CK_ULONG modern;
};

class ProfileTest : public CryptoTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    startToken(GetParam() == "default" ? std::string() : "Profile=" + GetParam() + "\n");
  }
  bool modern() const { return GetParam() == "modern"; }

  CK_RV mechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info = nullptr) {
    CK_MECHANISM_INFO scratch{};
    return f->C_GetMechanismInfo(slot, type, info != nullptr ? info : &scratch);
  }
  // A session of its own, so that an operation a case leaves running
  // disturbs no other case.
  CK_SESSION_HANDLE freshSession() { return openSession(slot); }
};

TEST_P(ProfileTest, DiffersOnlyWhereTheProfileSays) {
  loginUser();
  const KeyPairHandles rsa = rsaPair(1024);
  ASSERT_RV(CKR_OK, rsa.rv);
  Bytes data = bytesOf("data");
  CK_MECHANISM sha1Rsa{CKM_SHA1_RSA_PKCS, nullptr, 0};
  CK_MECHANISM x509{CKM_RSA_X_509, nullptr, 0};

  struct Case {
    Difference expected;
    Probe probe;
  };
  const CK_ULONG all = CK_UNAVAILABLE_INFORMATION;
  const CK_FLAGS ecFlags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
  const CK_FLAGS allEcFlags = ecFlags | CKF_EC_COMPRESS;
  auto infoFlags = [&](CK_MECHANISM_TYPE type) {
    CK_MECHANISM_INFO info{};
    return mechanismInfo(type, &info) == CKR_OK ? info.flags : 0;
  };
  const Case cases[] = {
      {{"C_VerifyInit", CKR_FUNCTION_NOT_SUPPORTED, CKR_OK},
       [&] { return f->C_VerifyInit(freshSession(), &sha1Rsa, rsa.publicKey); }},
      {{"C_Verify without an init", CKR_FUNCTION_NOT_SUPPORTED, CKR_OPERATION_NOT_INITIALIZED},
       [&] {
         CK_BYTE signature[128] = {};
         return f->C_Verify(freshSession(), data.data(), data.size(), signature, sizeof signature);
       }},
      {{"C_VerifyUpdate without an init", CKR_FUNCTION_NOT_SUPPORTED,
        CKR_OPERATION_NOT_INITIALIZED},
       [&] { return f->C_VerifyUpdate(freshSession(), data.data(), data.size()); }},
      {{"C_VerifyFinal without an init", CKR_FUNCTION_NOT_SUPPORTED, CKR_OPERATION_NOT_INITIALIZED},
       [&] {
         CK_BYTE signature[128] = {};
         return f->C_VerifyFinal(freshSession(), signature, sizeof signature);
       }},
      {{"C_VerifyInit of an unknown session", CKR_FUNCTION_NOT_SUPPORTED,
        CKR_SESSION_HANDLE_INVALID},
       [&] { return f->C_VerifyInit(0x7777, &sha1Rsa, rsa.publicKey); }},
      {{"C_DeriveKey from an RSA key", CKR_FUNCTION_NOT_SUPPORTED, CKR_KEY_TYPE_INCONSISTENT},
       [&] {
         CK_MECHANISM ecdh{CKM_ECDH1_DERIVE, nullptr, 0};
         CK_ULONG length = 32;
         CK_ATTRIBUTE valueLength{CKA_VALUE_LEN, &length, sizeof length};
         CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
         return f->C_DeriveKey(freshSession(), &ecdh, rsa.privateKey, &valueLength, 1, &key);
       }},
      {{"C_GenerateRandom of 0 bytes", CKR_DATA_INVALID, CKR_OK},
       [&] {
         CK_BYTE out[1];
         return f->C_GenerateRandom(rw, out, 0);
       }},
      {{"C_GenerateRandom of 0 bytes, no buffer", CKR_DATA_INVALID, CKR_OK},
       [&] { return f->C_GenerateRandom(rw, nullptr, 0); }},
      {{"C_GenerateRandom of 0 bytes, unknown session", CKR_DATA_INVALID, CKR_DATA_INVALID},
       [&] { return f->C_GenerateRandom(0x7777, nullptr, 0); }},
      {{"CKF_TOKEN_INITIALIZED by default", 0, CKF_TOKEN_INITIALIZED},
       [&] { return tokenInfo(slot).flags & CKF_TOKEN_INITIALIZED; }},
      {{"other default token flags", CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED,
        CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED},
       [&] { return tokenInfo(slot).flags & ~CKF_TOKEN_INITIALIZED; }},
      {{"announced mechanisms", 41, 76},
       [&] {
         CK_ULONG count = 0;
         f->C_GetMechanismList(slot, nullptr, &count);
         return count;
       }},
      {{"CKM_RSA_PKCS minimum key size", all, 512},
       [&] {
         CK_MECHANISM_INFO info{};
         mechanismInfo(CKM_RSA_PKCS, &info);
         return info.ulMinKeySize;
       }},
      {{"CKM_EC_KEY_PAIR_GEN maximum key size", all, 521},
       [&] {
         CK_MECHANISM_INFO info{};
         mechanismInfo(CKM_EC_KEY_PAIR_GEN, &info);
         return info.ulMaxKeySize;
       }},
      {{"CKM_AES_CBC_PAD key sizes", all, 16 * 32},
       [&] {
         CK_MECHANISM_INFO info{};
         mechanismInfo(CKM_AES_CBC_PAD, &info);
         return info.ulMinKeySize == all ? all : info.ulMinKeySize * info.ulMaxKeySize;
       }},
      {{"CKM_SHA256 key sizes", all, 0},
       [&] {
         CK_MECHANISM_INFO info{};
         mechanismInfo(CKM_SHA256, &info);
         return info.ulMinKeySize | info.ulMaxKeySize;
       }},
      {{"CKM_ECDSA", CKR_MECHANISM_INVALID, CKR_OK}, [&] { return mechanismInfo(CKM_ECDSA); }},
      // The EC flags of later versions; RSA mechanisms have none.
      {{"EC flags of CKM_EC_KEY_PAIR_GEN", 0, ecFlags},
       [&] { return infoFlags(CKM_EC_KEY_PAIR_GEN) & allEcFlags; }},
      {{"EC flags of CKM_ECDSA", 0, ecFlags}, [&] { return infoFlags(CKM_ECDSA) & allEcFlags; }},
      {{"EC flags of CKM_ECDSA_SHA256", 0, ecFlags},
       [&] { return infoFlags(CKM_ECDSA_SHA256) & allEcFlags; }},
      {{"EC flags of CKM_SHA1_RSA_PKCS", 0, 0},
       [&] { return infoFlags(CKM_SHA1_RSA_PKCS) & allEcFlags; }},
      {{"other flags of CKM_EC_KEY_PAIR_GEN", CKF_GENERATE_KEY_PAIR, CKF_GENERATE_KEY_PAIR},
       [&] { return infoFlags(CKM_EC_KEY_PAIR_GEN) & ~allEcFlags; }},
      {{"CKM_SHA256_RSA_PKCS", CKR_MECHANISM_INVALID, CKR_OK},
       [&] { return mechanismInfo(CKM_SHA256_RSA_PKCS); }},
      {{"CKM_SHA224_RSA_PKCS", CKR_MECHANISM_INVALID, CKR_OK},
       [&] { return mechanismInfo(CKM_SHA224_RSA_PKCS); }},
      {{"CKM_RSA_PKCS_PSS", CKR_MECHANISM_INVALID, CKR_OK},
       [&] { return mechanismInfo(CKM_RSA_PKCS_PSS); }},
      {{"CKM_SHA512_RSA_PKCS_PSS", CKR_MECHANISM_INVALID, CKR_OK},
       [&] { return mechanismInfo(CKM_SHA512_RSA_PKCS_PSS); }},
      {{"CKM_RSA_PKCS_OAEP", CKR_MECHANISM_INVALID, CKR_OK},
       [&] { return mechanismInfo(CKM_RSA_PKCS_OAEP); }},
      // Announced by classic slots, though nothing performs them.
      {{"CKM_RC2_CBC", CKR_OK, CKR_MECHANISM_INVALID}, [&] { return mechanismInfo(CKM_RC2_CBC); }},
      {{"CKM_RC4_KEY_GEN", CKR_OK, CKR_MECHANISM_INVALID},
       [&] { return mechanismInfo(CKM_RC4_KEY_GEN); }},
      {{"CKM_RSA_X_509 announced", 0, 1},
       [&] {
         CK_ULONG count = 0;
         f->C_GetMechanismList(slot, nullptr, &count);
         std::vector<CK_MECHANISM_TYPE> list(count);
         f->C_GetMechanismList(slot, list.data(), &count);
         return static_cast<CK_ULONG>(std::count(list.begin(), list.end(), CKM_RSA_X_509));
       }},
      {{"CKM_RSA_X_509 signing", CKR_DEVICE_ERROR, CKR_OK},
       [&] { return f->C_SignInit(freshSession(), &x509, rsa.privateKey); }},
      {{"CKM_RSA_X_509 decryption", CKR_DEVICE_ERROR, CKR_OK},
       [&] { return f->C_DecryptInit(freshSession(), &x509, rsa.privateKey); }},
      {{"CKM_RSA_X_509 encryption", CKR_OK, CKR_OK},
       [&] { return f->C_EncryptInit(freshSession(), &x509, rsa.publicKey); }},
      // A library failure: data too long for the key.
      {{"CKM_RSA_PKCS encryption of too much", CKR_GENERAL_ERROR, CKR_DATA_LEN_RANGE},
       [&] {
         CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
         const CK_SESSION_HANDLE s = freshSession();
         if (f->C_EncryptInit(s, &pkcs, rsa.publicKey) != CKR_OK) return CKR_FUNCTION_FAILED;
         Bytes tooLong(200, 0x55);
         CK_BYTE out[128];
         CK_ULONG outLength = sizeof out;
         return f->C_Encrypt(s, tooLong.data(), tooLong.size(), out, &outLength);
       }},
      // Last: a logout gives private session objects new handles.
      {{"C_GenerateRandom after logout", CKR_USER_NOT_LOGGED_IN, CKR_OK},
       [&] {
         logout();
         CK_BYTE out[16];
         const CK_RV rv = f->C_GenerateRandom(rw, out, sizeof out);
         loginUser();
         return rv;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.name);
    const CK_ULONG expected = modern() ? c.expected.modern : c.expected.classic;
    EXPECT_EQ(expected, c.probe()) << GetParam() << ": " << c.expected.name;
  }
}

// "default" is a token-information file without a Profile line: classic.
INSTANTIATE_TEST_SUITE_P(Profiles, ProfileTest, ::testing::Values("default", "classic", "modern"),
                         [](const auto& info) { return info.param; });

class ProfileKeyTest : public ObjectTest {};

TEST_F(ProfileKeyTest, AnExplicitTokenFlagsLineStandsAsWritten) {
  startToken("Profile=modern\nTokenFlags=0xD\n");
  EXPECT_EQ(tokenInfo(slot).flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED);
}

TEST_F(ProfileKeyTest, EachSlotHasItsOwnProfile) {
  createToken("modern.tok", "ModernSlot", kPin);
  startToken("KDB=qrncmspkcs11.tok\n\nKDB=modern.tok\nProfile=modern\n");
  const std::vector<CK_SLOT_ID> ids = slotList();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(tokenInfo(ids[0]).flags & CKF_TOKEN_INITIALIZED, 0u);
  EXPECT_EQ(tokenInfo(ids[1]).flags & CKF_TOKEN_INITIALIZED, CKF_TOKEN_INITIALIZED);
  CK_MECHANISM_INFO info{};
  EXPECT_RV(CKR_MECHANISM_INVALID, f->C_GetMechanismInfo(ids[0], CKM_ECDSA, &info));
  EXPECT_RV(CKR_OK, f->C_GetMechanismInfo(ids[1], CKM_ECDSA, &info));
  // A classic session answers as classic although another slot verifies.
  CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
  EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_VerifyInit(openSession(ids[0]), &m, 1));
  const CK_SESSION_HANDLE modernSession = openSession(ids[1]);
  ASSERT_RV(CKR_OK, login(modernSession, CKU_USER, kPin));
  EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, f->C_VerifyInit(modernSession, &m, 0x7777));
}

TEST_F(ProfileKeyTest, AnUnknownProfileIsTracedAndLeavesTheSlotClassic) {
  for (const char* value : {"Modern", "modern ", "future", ""}) {
    SCOPED_TRACE(value);
    g_trace.clear();
    removeFile(inHome("qrncmspkcs11.tok"));
    startToken("Profile=" + std::string(value) + "\n");
    EXPECT_EQ(tokenInfo(slot).flags & CKF_TOKEN_INITIALIZED, 0u);
    CK_MECHANISM_INFO info{};
    EXPECT_RV(CKR_MECHANISM_INVALID, f->C_GetMechanismInfo(slot, CKM_ECDSA, &info));
    EXPECT_NE(g_trace.text().find("unknown Profile value \"" + std::string(value) + "\""),
              std::string::npos)
        << g_trace.text();
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  }
}

// ---- token files that are no key database ---------------------------------------

// A file, or something else, in place of one slot's token file.
struct BadTokenFile {
  const char* name;
  // Makes it at path, from the bytes of a sound token file.
  std::function<void(const std::string& path, const std::string& sound)> make;
  // Refused before any PIN is tried (otherwise only the right PIN finds the
  // damage, and a wrong one is refused as such).
  bool refusedWithoutPin;
};

std::vector<BadTokenFile> badTokenFiles() {
  auto bytes = [](std::function<std::string(const std::string&)> change) {
    return [change](const std::string& path, const std::string& sound) {
      writeFile(path, change(sound));
    };
  };
  std::vector<BadTokenFile> files = {
      {"missing", [](const std::string&, const std::string&) {}, true},
      {"empty", bytes([](const std::string&) { return std::string(); }), true},
      {"truncated header", bytes([](const std::string& b) { return b.substr(0, 10); }), true},
      {"unknown magic", bytes([](const std::string& b) { return "XXXX" + b.substr(4); }), true},
      {"unknown format version", bytes([](const std::string& b) {
         std::string d = b;
         d[8] = 0x7F;
         return d;
       }),
       true},
      {"truncated by one byte",
       bytes([](const std::string& b) { return b.substr(0, b.size() - 1); }), true},
      {"its last byte changed", bytes([](const std::string& b) {
         std::string d = b;
         d.back() ^= 0x01;
         return d;
       }),
       false},
  };
  for (const NonRegularFile& file : nonRegularFiles()) {
    files.push_back(
        {file.name, [make = file.make](const std::string& path, const std::string&) { make(path); },
         true});
  }
  return files;
}

class ProfileTokenFileTest : public ModuleTest, public ::testing::WithParamInterface<std::string> {
 protected:
  static constexpr const char* kPin = "bad file pin";
  bool modern() const { return GetParam() == "modern"; }
};

// A bad token file is its slot's problem only: the module starts, every
// other slot works, and the slot's token refuses the login. On modern a
// file that no PIN opens answers CKR_DEVICE_ERROR, with its reason traced
// once; a wrong PIN, and damage that only the right PIN finds, answer
// CKR_PIN_INCORRECT on both.
TEST_P(ProfileTokenFileTest, ABadTokenFileIsItsSlotsProblemOnly) {
  createTokenFile(workDir() + "/sound.tok", "Sound", kPin);
  const std::optional<std::string> sound = readFile(workDir() + "/sound.tok");
  removeFile(workDir() + "/sound.tok");
  ASSERT_TRUE(sound.has_value());
  const std::string profile = "Profile=" + GetParam() + "\n";
  for (const BadTokenFile& bad : badTokenFiles()) {
    for (const std::string& where : {std::string("bad.tok"), std::string("absent/bad.tok")}) {
      if (where != "bad.tok" && std::string(bad.name) != "missing") continue;
      SCOPED_TRACE(std::string(bad.name) + " at " + where);
      clearDirectory(homeDir());
      bad.make(inHome(where), *sound);
      writeFile(inHome("good.tok"), *sound);
      writeTokenInfo("Label=Bad\nKDB=" + where + "\n" + profile + "\nLabel=Good\nKDB=good.tok\n" +
                     profile);
      g_trace.clear();
      ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
      const std::vector<CK_SLOT_ID> ids = slotList(true);
      ASSERT_EQ(ids.size(), 2u) << "both slots offered, both tokens present";
      EXPECT_EQ(field(tokenInfo(ids[0]).label), padded("Bad", 32));

      const CK_SESSION_HANDLE s = openSession(ids[0]);
      const CK_RV noPinOpens =
          modern() && bad.refusedWithoutPin ? CKR_DEVICE_ERROR : CKR_PIN_INCORRECT;
      EXPECT_RV(noPinOpens, login(s, CKU_USER, kPin));
      const std::string reasons = g_trace.text();
      EXPECT_RV(bad.refusedWithoutPin ? noPinOpens : CKR_PIN_INCORRECT,
                login(s, CKU_USER, "another pin"));
      EXPECT_RV(noPinOpens, login(s, CKU_SO, kPin));
      EXPECT_EQ(sessionState(s), CKS_RW_PUBLIC_SESSION);
      if (modern() && bad.refusedWithoutPin) {
        const std::string named = "key database " + inHome(where) + " unusable: ";
        const size_t at = reasons.find(named);
        EXPECT_NE(at, std::string::npos) << reasons;
        EXPECT_EQ(reasons.find(named, at + 1), std::string::npos) << "traced once: " << reasons;
      }

      const CK_SESSION_HANDLE good = openSession(ids[1]);
      EXPECT_RV(CKR_OK, login(good, CKU_USER, kPin));
      EXPECT_EQ(field(tokenInfo(ids[1]).label), padded("Sound", 32));
      EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProfileTokenFileTest, ::testing::Values("classic", "modern"),
                         [](const auto& info) { return info.param; });

// The default slot (no token-information file) on a directory: the module
// starts and offers the slot, whose token refuses the login.
class DefaultSlotTokenFileTest : public ModuleTest {};

TEST_F(DefaultSlotTokenFileTest, IsOfferedOnADirectory) {
  std::error_code ec;
  std::filesystem::create_directory(inHome("qrncmspkcs11.tok"), ec);
  ASSERT_FALSE(ec);
  const CK_SLOT_ID slot = initializeSingleSlot();
  ASSERT_NE(slot, 0u);
  EXPECT_RV(CKR_PIN_INCORRECT, login(openSession(slot), CKU_USER, "any pin"));
}

}  // namespace
}  // namespace qrntest
