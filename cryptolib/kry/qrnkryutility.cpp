#include "kry/qrnkryutility.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "qrnkryopenssl.h"

std::unique_ptr<QRNKRYAlgorithmFactory> QRNKRYAlgorithmFactory::clone() const {
  return std::make_unique<QRNKRYAlgorithmFactory>(*this);
}

namespace QRNKRYUtility {

const QRNKRYAlgorithmFactory& getDefaultNonFIPSAlgorithmFactory() {
  static const QRNKRYAlgorithmFactory factory;
  return factory;
}

const QRNKRYAlgorithmFactory& getDefaultAlgorithmFactory() {
  return getDefaultNonFIPSAlgorithmFactory();
}

QRNBuffer generateRandomData(size_t length, const QRNBuffer* seed,
                             const QRNKRYAlgorithmFactory* /*factory*/) {
  OSSL_LIB_CTX* ctx = qrnLibCtx();
  QRNBuffer out(length);
  if (length == 0) return out;
  EVP_RAND_CTX* drbg = RAND_get0_private(ctx);
  if (drbg == nullptr) {
    QRN_THROW(QRNKRYException, qrnerr::kFailed, "random generator unavailable");
  }
  // The seed enters as additional input, hashed so that any length fits the
  // generator's limit on it.
  unsigned char addin[32];
  size_t addinLen = 0;
  if (seed != nullptr && !seed->isEmpty()) {
    unsigned int n = 0;
    const qrnossl::MdPtr sha256(EVP_MD_fetch(ctx, "SHA256", nullptr));
    const bool ok = sha256 != nullptr && EVP_Digest(seed->getValue(), seed->getLength(), addin, &n,
                                                    sha256.get(), nullptr) == 1;
    if (!ok) QRN_THROW(QRNKRYException, qrnerr::kFailed, "seed digest failed");
    addinLen = n;
  }
  // EVP_RAND_generate splits a long request into the generator's largest
  // ones itself.
  if (EVP_RAND_generate(drbg, out.getValue(), length, 0, 0, addinLen ? addin : nullptr, addinLen) !=
      1) {
    qrnWipe(addin, sizeof addin);
    QRN_THROW(QRNKRYException, qrnerr::kFailed, "random generation failed");
  }
  qrnWipe(addin, sizeof addin);
  return out;
}

void mixIntoRandom(const QRNBuffer& bytes) {
  if (bytes.isEmpty()) return;
  OSSL_LIB_CTX* ctx = qrnLibCtx();
  EVP_RAND_CTX* primary = RAND_get0_primary(ctx);
  if (primary == nullptr)
    QRN_THROW(QRNKRYException, qrnerr::kFailed, "random generator unavailable");
  // Up to this much goes in as given; more is hashed, which keeps every
  // generator's limit on additional input.
  constexpr size_t kLongestAsGiven = 1024;
  unsigned char digest[EVP_MAX_MD_SIZE];
  const unsigned char* input = bytes.getValue();
  size_t inputLength = bytes.getLength();
  if (inputLength > kLongestAsGiven) {
    unsigned int n = 0;
    const qrnossl::MdPtr sha512(EVP_MD_fetch(ctx, "SHA512", nullptr));
    if (sha512 == nullptr ||
        EVP_Digest(input, inputLength, digest, &n, sha512.get(), nullptr) != 1) {
      QRN_THROW(QRNKRYException, qrnerr::kFailed, "seed digest failed");
    }
    input = digest;
    inputLength = n;
  }
  const int ok = EVP_RAND_reseed(primary, 0, nullptr, 0, input, inputLength);
  qrnWipe(digest, sizeof digest);
  if (ok != 1) QRN_THROW(QRNKRYException, qrnerr::kFailed, "random generator refused the seed");
}

QRNBuffer digestData_SHA1(const void* data, size_t length) {
  QRNBuffer out(20);
  unsigned int n = 0;
  // The method fetched once (a load computes one key identifier per item:
  // a fetch each time cost more than the digest).
  const EVP_MD* sha1 = qrnkry::digestMethod(QRNDigestKind::SHA1);
  const bool ok = EVP_Digest(data, length, out.getValue(), &n, sha1, nullptr) == 1;
  if (!ok) QRN_THROW(QRNKRYException, qrnerr::kFailed, "SHA-1 failed");
  return out;
}

}  // namespace QRNKRYUtility
