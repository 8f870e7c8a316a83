// The key cache: a kept key is handed out again only for an object of the
// same handle and the same protected record; anything else converts again,
// and forgetStale drops exactly the entries whose objects are gone or were
// replaced. Keys are made with OpenSSL here and the library keys handed out
// are held against them. Also the token-information key that turns the
// cache on.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "core/pkcs11driverconfig.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "operations/pkcs11driverkeycache.h"

using namespace PKCS11Driver;

namespace {

using PKey = QRNOsslPtr<EVP_PKEY, EVP_PKEY_free>;
using P8 = QRNOsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

PKey ecKey() { return PKey(EVP_PKEY_Q_keygen(qrnLibCtx(), nullptr, "EC", "P-256")); }

QRNBuffer privateKeyInfoOf(EVP_PKEY* key) {
  const P8 p8(EVP_PKEY2PKCS8(key));
  unsigned char* der = nullptr;
  const int n = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : 0;
  QRNBuffer out;
  out.setSensitiveData();
  out.assign(der, n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_clear_free(der, n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::unique_ptr<PrivateKeyObject> objectOf(EVP_PKEY* key) {
  return std::make_unique<PrivateKeyObject>(privateKeyInfoOf(key), KeyValues{.token = true},
                                            PrivateKeyFlags{});
}

// The library key's public half is that of the OpenSSL key.
bool isKeyOf(const QRNKRYKey& libraryKey, EVP_PKEY* key) {
  return libraryKey.getPKey() != nullptr && EVP_PKEY_eq(libraryKey.getPKey(), key) == 1;
}

class KeyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = ecKey();
    second_ = ecKey();
    ASSERT_NE(first_, nullptr);
    ASSERT_NE(second_, nullptr);
    object_ = objectOf(first_.get());
  }

  PKey first_, second_;
  std::unique_ptr<PrivateKeyObject> object_;
  KeyCache cache_;
};

// The store hands out copies: a copy of the object gets the kept key, the
// one OpenSSL key, with its set-up done.
TEST_F(KeyCacheTest, CopiesOfTheObjectShareOneKey) {
  const QRNKRYKey first = cache_.keyOf(*object_, cache_.epoch());
  ASSERT_TRUE(isKeyOf(first, first_.get()));
  const std::unique_ptr<Object> copy = object_->clone();
  const QRNKRYKey again = cache_.keyOf(static_cast<const PrivateKeyObject&>(*copy), cache_.epoch());
  EXPECT_EQ(again.getPKey(), first.getPKey());
  EXPECT_EQ(cache_.size(), 1u);
}

// Under the same handle, another record (the object replaced by content
// taken in from the file) is converted afresh and replaces the entry; an
// entry forgotten is converted again.
TEST_F(KeyCacheTest, AnotherRecordUnderTheHandleIsConvertedAgain) {
  const QRNKRYKey old = cache_.keyOf(*object_, cache_.epoch());
  const std::unique_ptr<PrivateKeyObject> replacement = objectOf(second_.get());
  replacement->setHandle(object_->getHandle());
  const QRNKRYKey now = cache_.keyOf(*replacement, cache_.epoch());
  EXPECT_TRUE(isKeyOf(now, second_.get()));
  EXPECT_FALSE(isKeyOf(now, first_.get()));
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_TRUE(isKeyOf(old, first_.get())) << "a key handed out earlier stays usable";

  // The same key protected again (a reload of the same item) is another
  // record too: converted again, to the same key.
  const std::unique_ptr<PrivateKeyObject> reloaded = objectOf(second_.get());
  reloaded->setHandle(object_->getHandle());
  const QRNKRYKey reconverted = cache_.keyOf(*reloaded, cache_.epoch());
  EXPECT_NE(reconverted.getPKey(), now.getPKey());
  EXPECT_TRUE(isKeyOf(reconverted, second_.get()));

  cache_.forget(object_->getHandle());
  EXPECT_TRUE(cache_.empty());
  EXPECT_NE(cache_.keyOf(*object_, cache_.epoch()).getPKey(), old.getPKey());
}

TEST_F(KeyCacheTest, AKeyConvertedWhileTheCacheWasEmptiedIsNotKept) {
  // The caller took the epoch, then the login ended (clear) before its
  // conversion was done: the key is handed out but not kept.
  const uint64_t epoch = cache_.epoch();
  cache_.clear();
  const QRNKRYKey key = cache_.keyOf(*object_, epoch);
  EXPECT_TRUE(isKeyOf(key, first_.get()));
  EXPECT_TRUE(cache_.empty());
  cache_.keyOf(*object_, cache_.epoch());
  EXPECT_EQ(cache_.size(), 1u);
}

// kept() hands out what keyOf kept under the handle, without an object;
// dropping stale entries, like emptying, makes a conversion under way not
// kept (it was made from what the store held before).
TEST_F(KeyCacheTest, KeptKeysAndConversionsWhileStaleEntriesWereDropped) {
  EXPECT_FALSE(cache_.kept(object_->getHandle()).has_value());
  const QRNKRYKey first = cache_.keyOf(*object_, cache_.epoch());
  const std::optional<QRNKRYKey> kept = cache_.kept(object_->getHandle());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->getPKey(), first.getPKey());

  const std::unique_ptr<PrivateKeyObject> other = objectOf(second_.get());
  const uint64_t epoch = cache_.epoch();
  cache_.forgetStale([&](CK_OBJECT_HANDLE h) -> std::unique_ptr<Object> {
    return h == object_->getHandle() ? object_->clone() : nullptr;
  });
  EXPECT_TRUE(isKeyOf(cache_.keyOf(*other, epoch), second_.get()));
  EXPECT_FALSE(cache_.kept(other->getHandle()).has_value());
  EXPECT_TRUE(cache_.kept(object_->getHandle()).has_value()) << "an unchanged entry stays";
}

struct StaleCase {
  const char* what;
  // What the store now holds under the kept object's handle.
  std::function<std::unique_ptr<Object>(const PrivateKeyObject& kept, EVP_PKEY* other)> current;
  bool kept;
};

TEST_F(KeyCacheTest, ForgetStaleKeepsOnlyUnchangedObjects) {
  const std::vector<StaleCase> cases = {
      {"the same object", [](const PrivateKeyObject& k, EVP_PKEY*) { return k.clone(); }, true},
      {"gone", [](const PrivateKeyObject&, EVP_PKEY*) { return nullptr; }, false},
      {"another key under the handle",
       [](const PrivateKeyObject& k, EVP_PKEY* other) -> std::unique_ptr<Object> {
         auto o = objectOf(other);
         o->setHandle(k.getHandle());
         return o;
       },
       false},
      {"the same object with another label",
       [](const PrivateKeyObject& k, EVP_PKEY*) {
         auto o = k.clone();
         CK_UTF8CHAR label[] = {'n', 'e', 'w'};
         CK_ATTRIBUTE record{CKA_LABEL, label, sizeof label};
         o->setAttribute(record);
         return o;
       },
       true},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.what);
    KeyCache cache;
    const std::unique_ptr<PrivateKeyObject> bystander = objectOf(second_.get());
    cache.keyOf(*object_, cache.epoch());
    cache.keyOf(*bystander, cache.epoch());
    cache.forgetStale([&](CK_OBJECT_HANDLE h) -> std::unique_ptr<Object> {
      if (h == object_->getHandle()) return c.current(*object_, second_.get());
      return h == bystander->getHandle() ? bystander->clone() : nullptr;
    });
    EXPECT_EQ(cache.size(), c.kept ? 2u : 1u);
  }
}

// The token-information key: on for "true" alone (blanks after '=' are
// skipped, as for every key), off for anything else and by default.
TEST(KeyCacheSetting, OnlyTrueTurnsItOn) {
  const struct {
    const char* lines;
    bool on;
  } cases[] = {
      {"Label=x\n", false},        {"KeyCache=true\n", true},
      {"KeyCache=  true\n", true}, {"KeyCache=True\n", false},
      {"KeyCache=1\n", false},     {"KeyCache=true \n", false},
      {"KeyCache=false\n", false}, {"KeyCache=\n", false},
      {"keycache=true\n", false},  {"KeyCache=true\nKeyCache=no\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    std::istringstream in{std::string(c.lines)};
    const std::vector<SlotRecord> records = parseTokenInfo(in);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].keyCache, c.on);
  }
}

}  // namespace
