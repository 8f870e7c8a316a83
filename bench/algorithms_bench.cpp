// The library's algorithm objects against plain OpenSSL EVP calls in the
// same process: RSA-2048 SHA1-RSA signing, ECDSA P-256 SHA-256 signing,
// AES-128-CBC with padding over 1 MiB and SHA-256 over 1 MiB.
//
// Each of our operations is what one Cryptoki operation costs the module's
// algorithm layer: make the algorithm from the factory, init, update, final.
// The OpenSSL side is what an application writes: EVP_DigestSign with the
// digest fetched once and the key decoded once, and (for signatures) the
// tightest loop, one EVP_PKEY_CTX reused to sign a precomputed digest.
// Keys are made as the module makes them (QRNKRYUtility::convertPrivateKey);
// one line adds that conversion to every signature.
//
//   algorithms_bench [seconds per measurement, default 0.5] [rounds, default 5]
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "keys/qrnkeyconversion.h"
#include "kry/qrnkryalgorithm.h"
#include "kry/qrnkrykey.h"
#include "kry/qrnkryutility.h"

namespace {

double g_seconds = 0.5;
int g_rounds = 5;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "algorithms_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Operations per second of op, over about g_seconds.
double rate(const std::function<void()>& op) {
  using Clock = std::chrono::steady_clock;
  long n = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    op();
    ++n;
    now = Clock::now();
  } while (std::chrono::duration<double>(now - start).count() < g_seconds);
  return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Contender {
  const char* name;
  std::function<void()> op;
};

// Rounds alternate the contenders, so that drift in the machine's speed
// touches them alike; the median round counts.
void compare(const char* title, const char* unit, double unitsPerOp,
             const std::vector<Contender>& contenders) {
  std::vector<std::vector<double>> rates(contenders.size());
  for (const Contender& c : contenders) c.op();  // warm up
  for (int r = 0; r < g_rounds; ++r) {
    for (size_t i = 0; i < contenders.size(); ++i) rates[i].push_back(rate(contenders[i].op));
  }
  std::printf("%s\n", title);
  std::vector<double> medians;
  for (const auto& r : rates) medians.push_back(median(r));
  for (size_t i = 0; i < contenders.size(); ++i) {
    std::printf("  %-52s %10.1f %s", contenders[i].name, medians[i] * unitsPerOp, unit);
    if (i != 0) std::printf("   ratio to first %.3f", medians[i] / medians[0]);
    std::printf("\n");
  }
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

PkeyPtr decode(const QRNBuffer& pkcs8) {
  const unsigned char* p = pkcs8.getValue();
  return PkeyPtr(d2i_PrivateKey_ex(EVP_PKEY_NONE, nullptr, &p, static_cast<long>(pkcs8.getLength()),
                                   qrnLibCtx(), nullptr),
                 EVP_PKEY_free);
}

void signatures(const char* title, const QRNKRYKeyPair& pair, QRNSignatureKind kind,
                const char* digestName, bool rsa) {
  const QRNKRYAlgorithmFactory& factory = QRNKRYUtility::getDefaultNonFIPSAlgorithmFactory();
  const QRNKRYKey key = QRNKRYUtility::convertPrivateKey(pair.privateKeyInfo);
  const PkeyPtr pkey = decode(pair.privateKeyInfo);
  check(pkey != nullptr, "key decoding");
  EVP_MD* md = EVP_MD_fetch(qrnLibCtx(), digestName, nullptr);
  check(md != nullptr, "digest fetch");
  const std::vector<uint8_t> message(64, 'm');
  std::vector<uint8_t> sig(static_cast<size_t>(EVP_PKEY_get_size(pkey.get())));
  const MdCtxPtr mdctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);

  // The tightest loop: one context, a digest computed once.
  const PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), pkey.get(), nullptr),
                        EVP_PKEY_CTX_free);
  check(EVP_PKEY_sign_init(pctx.get()) == 1, "sign init");
  if (rsa) {
    check(EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) == 1, "padding");
    check(EVP_PKEY_CTX_set_signature_md(pctx.get(), md) == 1, "signature digest");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  check(EVP_Digest(message.data(), message.size(), digest, &digestLength, md, nullptr) == 1,
        "digest");

  compare(title, "signatures/s", 1,
          {
              {"OpenSSL EVP_DigestSignInit_ex + EVP_DigestSign",
               [&] {
                 size_t n = sig.size();
                 check(EVP_DigestSignInit_ex(mdctx.get(), nullptr, digestName, qrnLibCtx(), nullptr,
                                             pkey.get(), nullptr) == 1 &&
                           EVP_DigestSign(mdctx.get(), sig.data(), &n, message.data(),
                                          message.size()) == 1,
                       "EVP_DigestSign");
               }},
              {"OpenSSL EVP_PKEY_sign, context reused, digest given",
               [&] {
                 size_t n = sig.size();
                 check(EVP_PKEY_sign(pctx.get(), sig.data(), &n, digest, digestLength) == 1,
                       "EVP_PKEY_sign");
               }},
              {"ours: makeSignature + init + update + final",
               [&] {
                 auto algorithm = factory.makeSignature(kind, key);
                 QRNBuffer out;
                 algorithm->init();
                 algorithm->update(message, out);
                 algorithm->final(out);
               }},
              {"ours, key converted from PKCS #8 every time",
               [&] {
                 const QRNKRYKey fresh = QRNKRYUtility::convertPrivateKey(pair.privateKeyInfo);
                 auto algorithm = factory.makeSignature(kind, fresh);
                 QRNBuffer out;
                 algorithm->init();
                 algorithm->update(message, out);
                 algorithm->final(out);
               }},
          });
  EVP_MD_free(md);
}

void aesCbcPad() {
  const QRNKRYAlgorithmFactory& factory = QRNKRYUtility::getDefaultNonFIPSAlgorithmFactory();
  const std::vector<uint8_t> keyBytes(16, 0x2b);
  const std::vector<uint8_t> ivBytes(16, 0x01);
  const QRNKRYKey key =
      QRNKRYKey::secretKey(QRNKRYKey::kAlgorithmAES, QRNBuffer(keyBytes.data(), keyBytes.size()));
  const QRNBuffer iv(ivBytes.data(), ivBytes.size());
  const std::vector<uint8_t> data(1 << 20, 'd');
  std::vector<uint8_t> cipherText(data.size() + 16);
  QRNBuffer out;
  out.reserve(data.size() + 16);
  EVP_CIPHER* aes = EVP_CIPHER_fetch(qrnLibCtx(), "AES-128-CBC", nullptr);
  check(aes != nullptr, "cipher fetch");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  compare("AES-128-CBC with PKCS #7 padding, encrypting 1 MiB", "MiB/s", 1,
          {
              {"OpenSSL EVP_EncryptInit_ex2 + Update + Final",
               [&] {
                 int n = 0;
                 int m = 0;
                 check(EVP_EncryptInit_ex2(ctx.get(), aes, keyBytes.data(), ivBytes.data(),
                                           nullptr) == 1 &&
                           EVP_EncryptUpdate(ctx.get(), cipherText.data(), &n, data.data(),
                                             static_cast<int>(data.size())) == 1 &&
                           EVP_EncryptFinal_ex(ctx.get(), cipherText.data() + n, &m) == 1,
                       "AES");
               }},
              {"ours: makeBlockCipher + init + update + final",
               [&] {
                 auto algorithm =
                     factory.makeBlockCipher(QRNBlockCipherKind::AES, true, key, iv, true);
                 out.clear();
                 algorithm->init();
                 algorithm->update(data, out);
                 algorithm->final(out);
               }},
          });
  EVP_CIPHER_free(aes);
}

void sha256() {
  const QRNKRYAlgorithmFactory& factory = QRNKRYUtility::getDefaultNonFIPSAlgorithmFactory();
  const std::vector<uint8_t> data(1 << 20, 'd');
  EVP_MD* md = EVP_MD_fetch(qrnLibCtx(), "SHA2-256", nullptr);
  check(md != nullptr, "digest fetch");
  const MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  compare("SHA-256 of 1 MiB", "MiB/s", 1,
          {
              {"OpenSSL EVP_DigestInit_ex2 + Update + Final",
               [&] {
                 unsigned int n = 0;
                 check(EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
                           EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
                           EVP_DigestFinal_ex(ctx.get(), digest, &n) == 1,
                       "SHA-256");
               }},
              {"ours: makeDigest + init + update + final",
               [&] {
                 auto algorithm = factory.makeDigest(QRNDigestKind::SHA256);
                 QRNBuffer out;
                 algorithm->init();
                 algorithm->update(data, out);
                 algorithm->final(out);
               }},
          });
  EVP_MD_free(md);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1) g_seconds = std::max(0.05, std::atof(argv[1]));
    if (argc > 2) g_rounds = std::max(1, std::atoi(argv[2]));
    std::printf("OpenSSL %s; medians of %d rounds of %.2f s each\n",
                OpenSSL_version(OPENSSL_VERSION_STRING), g_rounds, g_seconds);
    const QRNBuffer p256 = [] {
      const uint8_t oid[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
      return QRNBuffer(oid, sizeof oid);
    }();
    signatures("RSA-2048, SHA1-RSA (PKCS #1 v1.5), 64-byte message",
               QRNKRYUtility::generateKeyPair_RSA(2048, nullptr), QRNSignatureKind::SHA1WithRSA,
               "SHA1", true);
    signatures("ECDSA P-256, SHA-256, 64-byte message",
               QRNKRYUtility::generateKeyPair_ECDSA(p256, nullptr),
               QRNSignatureKind::ECDSAWithSHA256, "SHA2-256", false);
    aesCbcPad();
    sha256();
  } catch (const QRNException& e) {
    std::fprintf(stderr, "algorithms_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
