// Cryptographic calls of several threads, each on its own session, while
// other threads log in and out and create and destroy objects: every answer
// is one that some order of single calls could give, and every result that
// comes back is right; signatures of keys every thread shares (session and
// token keys, RSA and EC) each verify with their key. On a modern slot,
// C_GenerateKey makes secret keys and domains beside those calls and stores
// each one. (Run under
// ThreadSanitizer as well.)
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto_support.h"

namespace qrntest {
namespace {

constexpr int kWorkers = 8;
constexpr int kRounds = 40;

const Bytes kData = repeated(bytesOf("parallel sessions, one module. "), 9);

// Run on a slot of the default settings and on one that keeps converted
// keys (KeyCache=true), whose cache the threads share.
class ParallelTest : public CryptoTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    startToken(GetParam());
    if (HasFatalFailure()) return;
    loginUser();
  }

  // Problems found on any thread, reported by the main one.
  void problem(const std::string& what) {
    std::lock_guard<std::mutex> lock(problemsMutex_);
    problems_.push_back(what);
  }
  std::vector<std::string> problems() {
    std::lock_guard<std::mutex> lock(problemsMutex_);
    return problems_;
  }

 private:
  std::mutex problemsMutex_;
  std::vector<std::string> problems_;
};

TEST_P(ParallelTest, SessionsWorkAtOnceAndAnswerAsSomeOrderOfCalls) {
  // A token EC pair (its private key refused while nobody is logged in), a
  // public session AES key (always usable) and one labelled object to find.
  const KeyPairHandles ec = generate(
      CKM_EC_KEY_PAIR_GEN,
      Attrs().bytes(CKA_EC_PARAMS, p256Params()).boolean(CKA_TOKEN, true).text(CKA_LABEL, "ec"),
      Attrs().boolean(CKA_TOKEN, true).text(CKA_LABEL, "ec"));
  ASSERT_RV(CKR_OK, ec.rv);
  const CK_OBJECT_HANDLE aes = secretKey(CKK_AES, Bytes(16, 0x42));
  ASSERT_NE(aes, CK_INVALID_HANDLE);
  const Bytes iv(16, 0x11);
  const Bytes sha256 = digestOf("SHA256", kData);

  std::atomic<bool> stop{false};
  auto worker = [&](int t) {
    const CK_SESSION_HANDLE s = openSession(slot);
    CK_OBJECT_HANDLE key = ec.privateKey;
    for (int round = 0; round < kRounds; ++round) {
      // A digest needs nothing of the token's state.
      const OpResult digest = run(Op::Digest, CKM_SHA256, {}, CK_INVALID_HANDLE, kData, 0, s);
      if (digest.rv != CKR_OK || digest.out != sha256) {
        problem("thread " + std::to_string(t) + ": digest " + rvName(digest.rv));
      }
      // The AES key is public: encryption always works and decrypts back.
      const OpResult encrypted = run(Op::Encrypt, CKM_AES_CBC_PAD, iv, aes, kData, 5, s);
      const OpResult decrypted =
          encrypted.rv == CKR_OK ? run(Op::Decrypt, CKM_AES_CBC_PAD, iv, aes, encrypted.out, 0, s)
                                 : OpResult{};
      if (encrypted.rv != CKR_OK || decrypted.rv != CKR_OK || decrypted.out != kData) {
        problem("thread " + std::to_string(t) + ": AES " + rvName(encrypted.rv) + " " +
                rvName(decrypted.rv));
      }
      // The private key signs while the user is logged in; in between it is
      // not handed out (and a new login loads it under a new handle).
      const OpResult signature = run(Op::Sign, CKM_ECDSA_SHA256, {}, key, kData, 0, s);
      if (signature.rv == CKR_OK) {
        if (signature.out.size() != 64) {
          problem("signature of " + std::to_string(signature.out.size()));
        }
      } else if (signature.rv == CKR_OBJECT_HANDLE_INVALID) {
        const SearchResult again =
            find(Attrs().text(CKA_LABEL, "ec").ulong(CKA_CLASS, CKO_PRIVATE_KEY), s);
        if (again.rv == CKR_OK && again.handles.size() == 1) key = again.handles[0];
      } else {
        problem("thread " + std::to_string(t) + ": signature " + rvName(signature.rv));
      }
      // Exactly one object labelled "ec" is public: the public key.
      const SearchResult found =
          find(Attrs().text(CKA_LABEL, "ec").ulong(CKA_CLASS, CKO_PUBLIC_KEY), s);
      if (found.rv != CKR_OK || found.handles.size() != 1) {
        problem("thread " + std::to_string(t) + ": search " + rvName(found.rv));
      }
      CK_BYTE random[32];
      const CK_RV randomRv = f->C_GenerateRandom(s, random, sizeof random);
      if (randomRv != CKR_OK && randomRv != CKR_USER_NOT_LOGGED_IN) {
        problem("thread " + std::to_string(t) + ": random " + rvName(randomRv));
      }
    }
    f->C_CloseSession(s);
  };
  // Logs out and in again, over and over, on a session of its own.
  auto loginChurn = [&] {
    const CK_SESSION_HANDLE s = openSession(slot);
    while (!stop) {
      if (f->C_Logout(s) != CKR_OK) problem("logout");
      if (login(s, CKU_USER, kPin) != CKR_OK) problem("login");
    }
    f->C_CloseSession(s);
  };
  // Creates and destroys secret keys labelled "churn".
  auto objectChurn = [&] {
    const CK_SESSION_HANDLE s = openSession(slot);
    while (!stop) {
      Attrs key = secretKeyTemplate("churn", Bytes(16, 0x07));
      CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
      const CK_RV created = f->C_CreateObject(s, key.data(), key.count(), &h);
      if (created != CKR_OK) {
        problem("create " + rvName(created));
        continue;
      }
      if (f->C_DestroyObject(s, h) != CKR_OK) problem("destroy");
    }
    f->C_CloseSession(s);
  };

  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) workers.emplace_back(worker, t);
  std::thread churners[] = {std::thread(loginChurn), std::thread(objectChurn)};
  for (auto& w : workers) w.join();
  stop = true;
  for (auto& c : churners) c.join();
  for (const std::string& p : problems()) ADD_FAILURE() << p;

  // Afterwards everything is as single calls left it.
  if (sessionState(rw) != CKS_RW_USER_FUNCTIONS) loginUser();
  EXPECT_EQ(find(Attrs().text(CKA_LABEL, "churn")).handles.size(), 0u);
  const SearchResult key = find(Attrs().text(CKA_LABEL, "ec").ulong(CKA_CLASS, CKO_PRIVATE_KEY));
  ASSERT_EQ(key.handles.size(), 1u);
  EXPECT_RV(CKR_OK, run(Op::Sign, CKM_ECDSA_SHA256, {}, key.handles[0], kData).rv);
}

class ParallelGenerationTest : public ParallelTest {};

TEST_P(ParallelGenerationTest, GeneratedKeysAndDomainsAreMadeBesideOtherCallsAndAllStored) {
  const CK_OBJECT_HANDLE aes = secretKey(CKK_AES, Bytes(16, 0x42));
  ASSERT_NE(aes, CK_INVALID_HANDLE);
  const Bytes iv(16, 0x11);
  constexpr int kGenerators = 3;
  constexpr int kPerGenerator = 4;
  std::atomic<bool> stop{false};
  // Token AES keys and small DH domains (512 bits, the least), in turn.
  auto generator = [&](int t) {
    const CK_SESSION_HANDLE s = openSession(slot);
    for (int i = 0; i < kPerGenerator; ++i) {
      const bool domain = (i + t) % 2 == 0;
      CK_MECHANISM m{domain ? CKM_DH_PKCS_PARAMETER_GEN : CKM_AES_KEY_GEN, nullptr, 0};
      Attrs attrs = Attrs().boolean(CKA_TOKEN, true).text(CKA_LABEL, "generated");
      attrs.ulong(domain ? CKA_PRIME_BITS : CKA_VALUE_LEN, domain ? 512 : 16);
      CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
      const CK_RV rv = f->C_GenerateKey(s, &m, attrs.data(), attrs.count(), &h);
      if (rv != CKR_OK) problem("thread " + std::to_string(t) + ": generate " + rvName(rv));
    }
    f->C_CloseSession(s);
  };
  auto worker = [&](int t) {
    const CK_SESSION_HANDLE s = openSession(slot);
    while (!stop) {
      const OpResult encrypted = run(Op::Encrypt, CKM_AES_CBC_PAD, iv, aes, kData, 5, s);
      if (encrypted.rv != CKR_OK) {
        problem("thread " + std::to_string(t) + ": AES " + rvName(encrypted.rv));
      }
      const SearchResult found = find(Attrs().text(CKA_LABEL, "generated"), s);
      if (found.rv != CKR_OK)
        problem("thread " + std::to_string(t) + ": search " + rvName(found.rv));
    }
    f->C_CloseSession(s);
  };
  std::vector<std::thread> generators;
  for (int t = 0; t < kGenerators; ++t) generators.emplace_back(generator, t);
  std::vector<std::thread> workers;
  for (int t = 0; t < 2; ++t) workers.emplace_back(worker, t);
  for (auto& g : generators) g.join();
  stop = true;
  for (auto& w : workers) w.join();
  for (const std::string& p : problems()) ADD_FAILURE() << p;
  const std::vector<CK_OBJECT_HANDLE> made = handlesOf(Attrs().text(CKA_LABEL, "generated"));
  EXPECT_EQ(made.size(), static_cast<size_t>(kGenerators * kPerGenerator));
  EXPECT_EQ(handlesOf(Attrs().text(CKA_LABEL, "generated").ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS))
                .size(),
            static_cast<size_t>(kGenerators * kPerGenerator / 2));
}

INSTANTIATE_TEST_SUITE_P(Modern, ParallelGenerationTest,
                         ::testing::Values("Profile=modern\n", "Profile=modern\nKeyCache=true\n"),
                         [](const auto& info) {
                           return std::string(std::string_view(info.param).find("KeyCache") ==
                                                      std::string_view::npos
                                                  ? "Modern"
                                                  : "ModernKeyCache");
                         });

// Every thread signs with the same session RSA and EC keys and a token EC
// key while another creates and destroys session objects: each signature
// verifies with its key's public half.
TEST_P(ParallelTest, SharedKeysSignAtOnceAndEachSignatureIsTheKeys) {
  const KeyPairHandles rsa = rsaPair(1024, "shared rsa");
  const KeyPairHandles ec = ecPair(p256Params(), "shared ec");
  const KeyPairHandles tokenEc = generate(
      CKM_EC_KEY_PAIR_GEN,
      Attrs().bytes(CKA_EC_PARAMS, p256Params()).boolean(CKA_TOKEN, true).text(CKA_LABEL, "tec"),
      Attrs().boolean(CKA_TOKEN, true).text(CKA_LABEL, "tec"));
  for (const KeyPairHandles* pair : {&rsa, &ec, &tokenEc}) ASSERT_RV(CKR_OK, pair->rv);
  const Pkey rsaPublic =
      rsaPublicKey(value(rsa.publicKey, CKA_MODULUS), value(rsa.publicKey, CKA_PUBLIC_EXPONENT));
  const Pkey ecPublic = ecPublicKey(p256Params(), value(ec.publicKey, CKA_EC_POINT));
  const Pkey tokenEcPublic = ecPublicKey(p256Params(), value(tokenEc.publicKey, CKA_EC_POINT));
  const struct {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const char* digest;
    CK_OBJECT_HANDLE key;
    EVP_PKEY* check;
    bool rs;  // r || s, turned into DER for OpenSSL
  } signers[] = {
      {"session RSA", CKM_SHA1_RSA_PKCS, "SHA1", rsa.privateKey, rsaPublic.get(), false},
      {"session EC", CKM_ECDSA_SHA256, "SHA256", ec.privateKey, ecPublic.get(), true},
      {"token EC", CKM_ECDSA_SHA256, "SHA256", tokenEc.privateKey, tokenEcPublic.get(), true},
  };

  std::atomic<bool> stop{false};
  auto worker = [&](int t) {
    const CK_SESSION_HANDLE s = openSession(slot);
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& signer : signers) {
        const Bytes data = bytesOf("thread " + std::to_string(t) + " round " +
                                   std::to_string(round) + " " + signer.name);
        const OpResult sig = run(Op::Sign, signer.mechanism, {}, signer.key, data, 0, s);
        if (sig.rv != CKR_OK || !opensslVerifies(signer.check, signer.digest, data,
                                                 signer.rs ? rsToDer(sig.out) : sig.out)) {
          problem("thread " + std::to_string(t) + ": " + signer.name + " " + rvName(sig.rv));
        }
      }
    }
    f->C_CloseSession(s);
  };
  // Session objects made and destroyed, which every token hears of.
  auto objectChurn = [&] {
    const CK_SESSION_HANDLE s = openSession(slot);
    while (!stop) {
      Attrs key = secretKeyTemplate("churn", Bytes(16, 0x07));
      CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
      if (f->C_CreateObject(s, key.data(), key.count(), &h) != CKR_OK ||
          f->C_DestroyObject(s, h) != CKR_OK) {
        problem("object churn");
      }
    }
    f->C_CloseSession(s);
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) workers.emplace_back(worker, t);
  std::thread churner(objectChurn);
  for (auto& w : workers) w.join();
  stop = true;
  churner.join();
  for (const std::string& p : problems()) ADD_FAILURE() << p;
}

INSTANTIATE_TEST_SUITE_P(Settings, ParallelTest, ::testing::Values("", "KeyCache=true\n"),
                         [](const auto& info) {
                           return std::string(*info.param == '\0' ? "Default" : "KeyCache");
                         });

}  // namespace
}  // namespace qrntest
