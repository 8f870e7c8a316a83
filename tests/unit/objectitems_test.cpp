// Secret-key and data items of the key database (format version 4): round
// trip, the version a content is written as, what the public section shows,
// and that files of the earlier versions still open.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "keydb/qrndatastore.h"
#include "keydb/qrnitemattributes.h"
#include "qrntestplatform.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const QRNKdfParams kCheap{16, 1, 1};

QRNPasswordEncryptor pin() { return QRNPasswordEncryptor("1234", 4); }
QRNBuffer buf(const std::string& s) { return QRNBuffer(std::string_view(s)); }

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes field(const std::string& s) {
  Bytes out = u32(static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
Bytes field(const Bytes& b) {
  Bytes out = u32(static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool contains(const Bytes& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

int errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const QRNException& e) {
    return e.getError();
  }
  return 0;
}

constexpr uint32_t kAes = 0x1F;  // CKK_AES

class ObjectItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qrntest::makeTempDirectory("objectitems_test");
    path_ = dir_ + "/db.tok";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A key item beside one secret key and a public and a private data item.
  void fill(QRNDataStore& store) {
    store.addKeyItem(QRNKeyCertItem(buf("pkcs8"), buf("cert"), "k1"));
    QRNSecretKeyItem secret(kAes, buf("SECRET-KEY-BYTES-0123456789abcde"), "aes");
    secret.setAttributes(QRNItemAttributes::encode(
        {{QRNItemAttributes::kSecretKey, 0x102 /* CKA_ID */, buf("\x01\x02")}}));
    store.addSecretKeyItem(std::move(secret));
    store.addDataItem(QRNDataItem(buf("app"), buf(""), buf("PUBLIC-DATA"), "pub", false));
    QRNDataItem hidden(buf("app"), buf("\x06\x03\x2a\x03\x04"), buf("PRIVATE-DATA"), "priv", true);
    hidden.setAttributes(QRNItemAttributes::encode(
        {{QRNItemAttributes::kData, 0x170 /* CKA_MODIFIABLE */, buf(std::string(1, '\0'))}}));
    store.addDataItem(std::move(hidden));
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ObjectItemsTest, SecretKeyAndDataItemsRoundTripAsVersionFour) {
  {
    auto store = QRNDataStore::create(path_, pin(), "t", kCheap);
    fill(*store);
    store->commit();
  }
  const Bytes image = readBytes(path_);
  const auto header = QRNDataStoreCodec::parseHeader(image, path_);
  EXPECT_EQ(header.version, QRNDataStoreCodec::kObjectItemsVersion);
  EXPECT_EQ(header.publicLength, 0u) << "no section: announced as 0";
  EXPECT_FALSE(contains(image, "SECRET-KEY-BYTES")) << "the value is sealed";
  EXPECT_FALSE(contains(image, "PUBLIC-DATA")) << "no section written";
  EXPECT_EQ(QRNDataStore::openPublic(path_), nullptr);

  const auto back = QRNDataStore::open(path_, pin(), true);
  EXPECT_FALSE(back->hasPublicSection());
  ASSERT_EQ(back->getSecretKeyItems().size(), 1u);
  const QRNSecretKeyItem& secret = back->getSecretKeyItems()[0];
  EXPECT_EQ(secret.getLabel(), "aes");
  EXPECT_EQ(secret.getKeyType(), kAes);
  EXPECT_EQ(secret.getValue(), buf("SECRET-KEY-BYTES-0123456789abcde"));
  EXPECT_TRUE(secret.getValue().isSensitive());
  EXPECT_EQ(secret.getId().getLength(), QRNStoreItem::kIdLength);
  EXPECT_FALSE(secret.getAttributes().isEmpty());
  ASSERT_EQ(back->getDataItems().size(), 2u);
  EXPECT_FALSE(back->getDataItems()[0].isPrivate());
  EXPECT_EQ(back->getDataItems()[0].getApplication(), buf("app"));
  EXPECT_EQ(back->getDataItems()[0].getValue(), buf("PUBLIC-DATA"));
  EXPECT_TRUE(back->getDataItems()[1].isPrivate());
  EXPECT_EQ(back->getDataItems()[1].getObjectId(), buf("\x06\x03\x2a\x03\x04"));
  EXPECT_TRUE(back->getDataItems()[1].getValue().isSensitive());
  EXPECT_EQ(back->getKeyItems().size(), 1u);

  // The encoding is canonical.
  const QRNBuffer body = QRNDataStoreCodec::encodeBody(*back);
  const auto again =
      QRNDataStoreCodec::decodeBody(body.get(), "again", QRNDataStoreCodec::kObjectItemsVersion);
  EXPECT_TRUE(again->sameContentAs(*back));
  EXPECT_EQ(QRNDataStoreCodec::encodeBody(*again), body);
}

TEST_F(ObjectItemsTest, PublicSectionShowsPublicDataItemsOnly) {
  {
    auto store = QRNDataStore::create(path_, pin(), "t", kCheap, true);
    fill(*store);
    store->commit();
  }
  const Bytes image = readBytes(path_);
  const auto header = QRNDataStoreCodec::parseHeader(image, path_);
  EXPECT_EQ(header.version, QRNDataStoreCodec::kObjectItemsVersion);
  EXPECT_NE(header.publicLength, 0u);
  const Bytes section(
      image.begin() + static_cast<std::ptrdiff_t>(header.headerLength),
      image.begin() + static_cast<std::ptrdiff_t>(header.headerLength + header.publicLength));
  EXPECT_TRUE(contains(section, "PUBLIC-DATA"));
  EXPECT_FALSE(contains(section, "PRIVATE-DATA"));
  EXPECT_FALSE(contains(section, "SECRET-KEY-BYTES"));
  EXPECT_FALSE(contains(section, "aes")) << "no secret-key item at all";

  const auto view = QRNDataStore::openPublic(path_);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->getSecretKeyItems().empty());
  ASSERT_EQ(view->getDataItems().size(), 1u);
  EXPECT_EQ(view->getDataItems()[0].getLabel(), "pub");
  EXPECT_EQ(view->getDataItems()[0].getValue(), buf("PUBLIC-DATA"));

  const auto back = QRNDataStore::open(path_, pin(), false);
  EXPECT_TRUE(back->hasPublicSection());
  EXPECT_EQ(view->getDataItems()[0], back->getDataItems()[0]) << "the same item both ways";
  // A section derived from a view with no data item left is still read.
  const QRNBuffer derived = QRNDataStoreCodec::encodePublicSection(*view);
  EXPECT_EQ(Bytes(derived.getValue(), derived.getValue() + derived.getLength()), section);
}

TEST_F(ObjectItemsTest, ContentWithoutSuchItemsKeepsItsVersion) {
  auto store = QRNDataStore::create(path_, pin(), "t", kCheap);
  store->addCertItem(QRNCertItem(buf("cert"), "c"));
  store->commit();
  EXPECT_EQ(QRNDataStoreCodec::parseHeader(readBytes(path_), path_).version,
            QRNDataStoreCodec::kVersion);
  store->setPublicSection(true);
  store->commit();
  EXPECT_EQ(QRNDataStoreCodec::parseHeader(readBytes(path_), path_).version,
            QRNDataStoreCodec::kPublicSectionVersion);
  // One data item makes it version 4; removing it goes back.
  QRNDataItem data(buf("a"), buf(""), buf("v"), "d", false);
  data.setId(QRNBuffer(std::string(16, 'd')));
  store->replaceObjectItems({}, {data});
  store->commit();
  EXPECT_EQ(QRNDataStoreCodec::parseHeader(readBytes(path_), path_).version,
            QRNDataStoreCodec::kObjectItemsVersion);
  store->replaceObjectItems({}, {});
  store->commit();
  EXPECT_EQ(QRNDataStoreCodec::parseHeader(readBytes(path_), path_).version,
            QRNDataStoreCodec::kPublicSectionVersion);
}

TEST_F(ObjectItemsTest, PasswordChangeKeepsTheItemsAndTheVersion) {
  auto store = QRNDataStore::create(path_, pin(), "t", kCheap, true);
  fill(*store);
  store->commit();
  store->changePassword(pin(), QRNPasswordEncryptor("5678", 4));
  EXPECT_EQ(QRNDataStoreCodec::parseHeader(readBytes(path_), path_).version,
            QRNDataStoreCodec::kObjectItemsVersion);
  const auto back = QRNDataStore::open(path_, QRNPasswordEncryptor("5678", 4), true);
  EXPECT_TRUE(back->sameContentAs(*store));
}

TEST_F(ObjectItemsTest, ItemIdentifiersAreUniqueAcrossEveryKind) {
  auto store = QRNDataStore::create(path_, pin(), "t", kCheap);
  QRNKeyCertItem key(buf("pkcs8"), buf("cert"), "k1");
  key.setId(QRNBuffer(std::string(16, 'x')));
  store->addKeyItem(key);
  QRNSecretKeyItem secret(kAes, buf("0123456789abcdef"), "s");
  secret.setId(QRNBuffer(std::string(16, 'x')));
  EXPECT_EQ(errorOf([&] { store->addSecretKeyItem(secret); }), qrnerr::kFailed);
  EXPECT_EQ(errorOf([&] { store->replaceObjectItems({secret}, {}); }), qrnerr::kFailed);
  EXPECT_TRUE(store->getSecretKeyItems().empty()) << "a refused replace changes nothing";
  secret.setId(QRNBuffer(std::string(16, 'y')));
  store->replaceObjectItems({secret}, {});
  EXPECT_TRUE(store->hasItem(QRNBuffer(std::string(16, 'y'))));
  // The key and certificate items are replaced beside them.
  EXPECT_EQ(errorOf([&] { store->replaceKeyAndCertItems({}, {QRNCertItem(buf("c"), "c")}); }),
            qrnerr::kFailed)
      << "an item without identifier";
  QRNCertItem cert(buf("c"), "c");
  cert.setId(QRNBuffer(std::string(16, 'y')));
  EXPECT_EQ(errorOf([&] { store->replaceKeyAndCertItems({}, {cert}); }), qrnerr::kFailed);
  EXPECT_EQ(store->cloneWithoutKeyAndCertItems()->getSecretKeyItems().size(), 1u)
      << "carried over by a writer that replaces the key and certificate items";
}

// The layout of the version-4 lists, byte by byte.
TEST(ObjectItemsCodec, BodyLayout) {
  const Bytes idS(16, 0x04), idD(16, 0x05);
  const Bytes body = cat({field("lbl"), u32(0), u32(0), u32(0), u32(1), field(idS), field("s"),
                          u32(kAes), field("KEYVALUE"), field("AS"), u32(1), field(idD), field("d"),
                          Bytes{1}, field("APP"), field("OID"), field("VALUE"), field("AD")});
  const auto store =
      QRNDataStoreCodec::decodeBody(body, "body", QRNDataStoreCodec::kObjectItemsVersion);
  ASSERT_EQ(store->getSecretKeyItems().size(), 1u);
  EXPECT_EQ(store->getSecretKeyItems()[0].getValue(), buf("KEYVALUE"));
  EXPECT_EQ(store->getSecretKeyItems()[0].getAttributes(), buf("AS"));
  ASSERT_EQ(store->getDataItems().size(), 1u);
  const QRNDataItem& data = store->getDataItems()[0];
  EXPECT_TRUE(data.isPrivate());
  EXPECT_EQ(data.getApplication(), buf("APP"));
  EXPECT_EQ(data.getObjectId(), buf("OID"));
  EXPECT_EQ(data.getValue(), buf("VALUE"));
  EXPECT_EQ(data.getAttributes(), buf("AD"));
  const QRNBuffer again = QRNDataStoreCodec::encodeBody(*store);
  EXPECT_EQ(Bytes(again.getValue(), again.getValue() + again.getLength()), body);

  // The same body read as version 2 has trailing bytes; a version-2 body
  // read as version 4 is truncated.
  EXPECT_EQ(errorOf([&] { QRNDataStoreCodec::decodeBody(body, "body"); }),
            qrnerr::kDataStoreUnusable);
  const Bytes v2 = cat({field("lbl"), u32(0), u32(0), u32(0)});
  EXPECT_NO_THROW(QRNDataStoreCodec::decodeBody(v2, "v2"));
  EXPECT_EQ(errorOf([&] {
              QRNDataStoreCodec::decodeBody(v2, "v2", QRNDataStoreCodec::kObjectItemsVersion);
            }),
            qrnerr::kDataStoreUnusable);
  // A version-4 body without such items is never written, so never read.
  const Bytes empty4 = cat({field("lbl"), u32(0), u32(0), u32(0), u32(0), u32(0)});
  EXPECT_EQ(errorOf([&] {
              QRNDataStoreCodec::decodeBody(empty4, "e", QRNDataStoreCodec::kObjectItemsVersion);
            }),
            qrnerr::kDataStoreUnusable);
  // A private flag other than 0 or 1.
  Bytes badFlag = body;
  const size_t flagAt = body.size() - field("AD").size() - field("VALUE").size() -
                        field("OID").size() - field("APP").size() - 1;
  badFlag[flagAt] = 2;
  EXPECT_EQ(errorOf([&] {
              QRNDataStoreCodec::decodeBody(badFlag, "b", QRNDataStoreCodec::kObjectItemsVersion);
            }),
            qrnerr::kDataStoreUnusable);
  // A private data item in a public section is refused.
  const Bytes section = cat({u32(0), u32(0), u32(0), u32(1), field(idD), field("d"), Bytes{1},
                             field("APP"), field("OID"), field("VALUE"), field("AD")});
  EXPECT_EQ(errorOf([&] {
              QRNDataStoreCodec::decodePublicSection(section, "s",
                                                     QRNDataStoreCodec::kObjectItemsVersion);
            }),
            qrnerr::kDataStoreUnusable);
}

// Files of the earlier versions are read as before by this reader.
TEST_F(ObjectItemsTest, EarlierVersionsStillOpen) {
  for (const bool section : {false, true}) {
    fs::remove(path_);
    auto store = QRNDataStore::create(path_, pin(), "old", kCheap, section);
    store->addCertItem(QRNCertItem(buf("cert"), "c"));
    store->commit();
    const auto back = QRNDataStore::open(path_, pin(), false);
    EXPECT_EQ(back->getCertItems().size(), 1u);
    EXPECT_TRUE(back->getSecretKeyItems().empty());
    // Adding a secret key makes it version 4, which reads back.
    back->addSecretKeyItem(QRNSecretKeyItem(kAes, buf("0123456789abcdef"), "s"));
    back->commit();
    const auto four = QRNDataStore::open(path_, pin(), true);
    EXPECT_EQ(four->hasPublicSection(), section);
    EXPECT_TRUE(four->sameContentAs(*back));
  }
  const std::string seed = QRN_TEST_DATA_DIR "/../../fuzz/corpus/datastore/items.kdb";
  if (fs::exists(seed)) {
    const auto v1 = QRNDataStore::open(seed, pin(), true);
    EXPECT_EQ(v1->getLabel(), "fixture");
    EXPECT_TRUE(v1->getDataItems().empty());
  }
}

}  // namespace
