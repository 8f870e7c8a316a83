// Seeding the generator: bytes mixed in reseed the primary generator of the
// library's private context, which the application's default context never
// sees; long input goes in too; nothing mixed changes nothing.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "base/qrnlibctx.h"
#include "kry/qrnkryutility.h"

namespace {

// How often the primary generator of a context (null: the default one)
// has been reseeded.
unsigned reseeds(OSSL_LIB_CTX* ctx) {
  EVP_RAND_CTX* primary = RAND_get0_primary(ctx);
  unsigned count = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_COUNTER, &count),
                         OSSL_PARAM_construct_end()};
  EXPECT_NE(primary, nullptr);
  if (primary != nullptr) {
    EXPECT_EQ(EVP_RAND_CTX_get_params(primary, params), 1);
  }
  return count;
}

TEST(KryRandom, MixedBytesReseedTheLibrarysOwnGenerator) {
  // Both generators exist before the counts are taken.
  ASSERT_EQ(QRNKRYUtility::generateRandomData(16, nullptr, nullptr).getLength(), 16u);
  unsigned char ours[16];
  ASSERT_EQ(RAND_bytes(ours, sizeof ours), 1);
  const struct {
    const char* name;
    size_t length;
    unsigned more;
  } cases[] = {
      {"a few bytes", 8, 1},
      {"more than goes in as given", 5000, 1},
      {"none", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned before = reseeds(qrnLibCtx());
    const unsigned applicationBefore = reseeds(nullptr);
    QRNBuffer bytes(c.length);
    for (size_t i = 0; i < c.length; ++i) bytes.getValue()[i] = static_cast<uint8_t>(i);
    QRNKRYUtility::mixIntoRandom(bytes);
    EXPECT_EQ(reseeds(qrnLibCtx()), before + c.more);
    EXPECT_EQ(reseeds(nullptr), applicationBefore) << "the application's generator";
    // The generator goes on.
    const QRNBuffer a = QRNKRYUtility::generateRandomData(32, nullptr, nullptr);
    const QRNBuffer b = QRNKRYUtility::generateRandomData(32, nullptr, nullptr);
    EXPECT_NE(a.compare(b), 0);
  }
}

}  // namespace
