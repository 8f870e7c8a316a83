// Cost of one private-key use: PrivateKeyObject::getKryKey, which decrypts
// the protected key record and converts it to an OpenSSL key, and
// getOperationKey, the key a signature or decryption takes at every
// operation (an EC key's scalar, an RSA key with its object's blinding). Prints medians in
// microseconds for RSA-2048 and EC P-256: the two halves separately; one signature (SHA-256) with a
// key built once and with a fresh key from getKryKey, whose difference is what a use really costs
// (OpenSSL prepares a fresh key at its first operation: RSA blinding and Montgomery values, the EC
// curve group); and, for EC, the routes not taken: the type-specific decoder d2i_ECPrivateKey (a
// legacy key that OpenSSL moves into its provider at the first EVP operation) and the low-level
// ECDSA_do_sign on such a key sharing one curve group.
//
// Usage: keyuse_bench [runs]   (default 2000; signatures use runs / 10)
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "base/qrnlibctx.h"
#include "keys/qrnkeyconversion.h"
#include "kry/qrnkryutility.h"
#include "objects/pkcs11driverkeyobjects.h"

using namespace PKCS11Driver;

namespace {

double medianMicros(int runs, const std::function<void()>& use) {
  use();  // warm up
  std::vector<double> times;
  times.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    use();
    const auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
  return times[static_cast<size_t>(runs / 2)];
}

struct FreePKey {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, FreePKey>;

PKeyPtr generate(const char* kind) {
  EVP_PKEY* pkey = std::string_view(kind) == "RSA"
                       ? EVP_PKEY_Q_keygen(qrnLibCtx(), nullptr, "RSA", static_cast<size_t>(2048))
                       : EVP_PKEY_Q_keygen(qrnLibCtx(), nullptr, "EC", "P-256");
  if (pkey == nullptr) {
    std::fprintf(stderr, "key generation failed\n");
    std::exit(1);
  }
  return PKeyPtr(pkey);
}

PrivateKeyObject makeObject(EVP_PKEY* pkey) {
  EVP_PKEY_up_ref(pkey);
  const QRNBuffer pki = QRNKRYUtility::convertPrivateKey(QRNKRYKey::privateKey(pkey));
  return PrivateKeyObject(pki, KeyValues{.local = true}, PrivateKeyFlags{});
}

void sign(EVP_PKEY* pkey) {
  static const unsigned char data[32] = {1, 2, 3};
  unsigned char sig[512];
  size_t sigLength = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", qrnLibCtx(), nullptr, pkey, nullptr) != 1 ||
      EVP_DigestSign(ctx, sig, &sigLength, data, sizeof data) != 1) {
    std::fprintf(stderr, "signature failed\n");
    std::exit(1);
  }
  EVP_MD_CTX_free(ctx);
}

// The EC routes not taken, from the decrypted PrivateKeyInfo: OpenSSL's
// type-specific decoder into a legacy key, optionally on a curve group
// built once.
EC_KEY* decodeLegacyEc(const QRNBuffer& pki, const EC_GROUP* shared) {
  const unsigned char* p = pki.getValue();
  PKCS8_PRIV_KEY_INFO* p8 =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pki.getLength()));
  const unsigned char* key = nullptr;
  int keyLength = 0;
  const X509_ALGOR* alg = nullptr;
  PKCS8_pkey_get0(nullptr, &key, &keyLength, &alg, p8);
  EC_KEY* ec = EC_KEY_new_ex(qrnLibCtx(), nullptr);
  if (shared != nullptr) {
    EC_KEY_set_group(ec, shared);
  } else {
    const ASN1_OBJECT* curve = nullptr;
    int type = 0;
    X509_ALGOR_get0(nullptr, &type, reinterpret_cast<const void**>(&curve), alg);
    EC_GROUP* group = EC_GROUP_new_by_curve_name_ex(qrnLibCtx(), nullptr, OBJ_obj2nid(curve));
    EC_KEY_set_group(ec, group);
    EC_GROUP_free(group);
  }
  if (d2i_ECPrivateKey(&ec, &key, keyLength) == nullptr) {
    std::fprintf(stderr, "d2i_ECPrivateKey failed\n");
    std::exit(1);
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  return ec;
}

void ecdsaSign(EC_KEY* ec) {
  static const unsigned char digest[32] = {1, 2, 3};
  ECDSA_SIG_free(ECDSA_do_sign(digest, sizeof digest, ec));
}

void report(const char* what, double micros) { std::printf("  %-56s %9.2f us\n", what, micros); }

// One SHA-256 signature through the module's algorithm factory.
void moduleSign(const QRNKRYKey& key, bool rsa) {
  static const uint8_t data[32] = {1, 2, 3};
  const auto algorithm = QRNKRYUtility::getDefaultNonFIPSAlgorithmFactory().makeSignature(
      rsa ? QRNSignatureKind::SHA256WithRSA : QRNSignatureKind::ECDSAWithSHA256, key);
  QRNBuffer out;
  algorithm->init();
  algorithm->update(data, out);
  algorithm->final(out);
}

void benchKind(const char* kind, int runs) {
  PKeyPtr original = generate(kind);
  const PrivateKeyObject object = makeObject(original.get());
  const QRNBuffer pki = object.getPrivateKeyInfo();
  std::printf("%s (median of %d runs)\n", std::string_view(kind) == "RSA" ? "RSA-2048" : "EC P-256",
              runs);
  report("getKryKey (decrypt + convert)", medianMicros(runs, [&] { object.getKryKey(); }));
  report("  decrypt only (getPrivateKeyInfo)",
         medianMicros(runs, [&] { object.getPrivateKeyInfo(); }));
  report("  convert only (convertPrivateKey)",
         medianMicros(runs, [&] { QRNKRYUtility::convertPrivateKey(pki); }));
  const int signRuns = std::max(runs / 10, 20);
  const double signOnly = medianMicros(signRuns, [&] { sign(original.get()); });
  const double useAndSign = medianMicros(signRuns, [&] { sign(object.getKryKey().getPKey()); });
  report("signature, key built once", signOnly);
  report("getKryKey + signature", useAndSign);
  report("  per-use overhead (difference)", useAndSign - signOnly);
  const bool rsa = std::string_view(kind) == "RSA";
  report("getOperationKey (decrypt + key for one use)",
         medianMicros(runs, [&] { object.getOperationKey(); }));
  const QRNKRYKey kept = object.getKryKey();
  const double moduleOnly = medianMicros(signRuns, [&] { moduleSign(kept, rsa); });
  const double moduleUse =
      medianMicros(signRuns, [&] { moduleSign(object.getOperationKey(), rsa); });
  report("module signature, key built once", moduleOnly);
  report("getOperationKey + module signature", moduleUse);
  report("  per-use overhead (difference)", moduleUse - moduleOnly);
  if (std::string_view(kind) != "RSA") {
    report("not taken: decrypt + d2i_ECPrivateKey", medianMicros(runs, [&] {
             EC_KEY_free(decodeLegacyEc(object.getPrivateKeyInfo(), nullptr));
           }));
    report("not taken: the same + EVP signature", medianMicros(signRuns, [&] {
             EVP_PKEY* pkey = EVP_PKEY_new();
             EVP_PKEY_assign_EC_KEY(pkey, decodeLegacyEc(object.getPrivateKeyInfo(), nullptr));
             sign(pkey);
             EVP_PKEY_free(pkey);
           }));
    EC_KEY* once = decodeLegacyEc(pki, nullptr);
    const EC_GROUP* shared = EC_KEY_get0_group(once);
    report("not taken: ECDSA_do_sign, key built once",
           medianMicros(signRuns, [&] { ecdsaSign(once); }));
    report("not taken: the same on one shared group + ECDSA_do_sign", medianMicros(signRuns, [&] {
             EC_KEY* ec = decodeLegacyEc(object.getPrivateKeyInfo(), shared);
             ecdsaSign(ec);
             EC_KEY_free(ec);
           }));
    EC_KEY_free(once);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(std::atoi(argv[1]), 10) : 2000;
  benchKind("RSA", runs);
  benchKind("EC", runs);
  return 0;
}
