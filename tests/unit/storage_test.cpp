// The token objects and the key database: a save encodes every object or
// changes nothing, items keep their identifiers, request items are kept by
// themselves, and a refresh takes in another writer's content without
// undoing what was changed here.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "keydb/qrndatastore.h"
#include "keydb/qrnitemattributes.h"
#include "keys/qrnasnbuilder.h"
#include "keys/qrncertificatefields.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "qrntestpair.h"
#include "qrntestplatform.h"
#include "store/pkcs11driverstorage.h"

using namespace PKCS11Driver;

namespace {

namespace fs = std::filesystem;

using Key = QRNOsslPtr<EVP_PKEY, EVP_PKEY_free>;

struct Pair {
  QRNBuffer spki;
  QRNBuffer pkcs8;
  QRNBuffer certificate;  // placeholder, signed with the pair
  QRNBuffer id;
};

Pair makePair() {
  QRNTestPair made = makeTestPair();
  Pair p{std::move(made.subjectPublicKeyInfo), std::move(made.privateKeyInfo),
         std::move(made.placeholder), {}};
  p.id = computeKeyId(p.spki);
  return p;
}

QRNBuffer bytes(const std::string& s) { return QRNBuffer(std::string_view(s)); }

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qrntest::makeTempDirectory("storage_test");
    const QRNPasswordEncryptor pin("1234", 4);
    store_ = QRNDataStore::create(dir_ + "/t.tok", pin, "t", QRNKdfParams{16, 1, 1});
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void addPair(Storage& storage, const Pair& p, const std::string& label) {
    const KeyValues values{.local = true, .label = bytes(label), .id = p.id, .token = true};
    storage.addObject(PublicKeyObject(p.spki, values, PublicKeyFlags{}));
    storage.addObject(PrivateKeyObject(p.pkcs8, values, PrivateKeyFlags{}));
  }

  std::string dir_;
  std::unique_ptr<QRNDataStore> store_;
};

// One object that cannot be encoded (a certificate value that is no
// certificate, taken unchecked as a loader would) fails the whole save: the
// data store keeps every item it had, nothing is half written.
TEST_F(StorageTest, WriteToEncodesEveryObjectOrChangesNothing) {
  const Pair pair = makePair();
  store_->addKeyItem(QRNKeyCertItem(pair.pkcs8, pair.certificate, "stored"));
  Storage storage(*store_, false);
  ASSERT_EQ(storage.size(), 2u);
  addPair(storage, makePair(), "second");
  storage.addObject(
      CertObject(bytes("no certificate"), CertValues{.label = bytes("broken"), .token = true}));
  const std::unique_ptr<QRNDataStore> before = store_->clone();
  EXPECT_THROW(storage.writeTo(*store_), QRNException);
  EXPECT_TRUE(store_->sameContentAs(*before));

  // Without it, every object is written and each item keeps its identifier.
  for (const auto& [handle, object] : storage.objects()) {
    if (object->getClass() == CKO_CERTIFICATE) {
      storage.destroyObject(handle);
      break;
    }
  }
  const auto placements = storage.writeTo(*store_);
  ASSERT_EQ(store_->getKeyItems().size(), 2u);
  EXPECT_EQ(placements.size(), 4u);
  EXPECT_TRUE(store_->hasItem(before->getKeyItems()[0].getId())) << "the stored item keeps its id";
}

// The trust flag is the item's own: a save that writes the item again
// keeps it (C_SetAttributeValue cannot change it).
TEST_F(StorageTest, ItemKeepsItsTrustFlagAcrossSaves) {
  const Pair pair = makePair();
  store_->addKeyItem(QRNKeyCertItem(pair.pkcs8, pair.certificate, "trusted", true));
  const QRNBuffer id = store_->getKeyItems()[0].getId();
  Storage storage(*store_, false);
  storage.writeTo(*store_);
  ASSERT_EQ(store_->getKeyItems().size(), 1u);
  EXPECT_EQ(store_->getKeyItems()[0].getId(), id);
  EXPECT_TRUE(store_->getKeyItems()[0].isTrusted());
}

// The pair of a certificate-request item is kept by that item: a save does
// not write it again as a key item (which would add a copy at every save).
TEST_F(StorageTest, RequestItemPairIsNotWrittenAgain) {
  Key key(EVP_PKEY_Q_keygen(qrnLibCtx(), nullptr, "EC", "P-256"));
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_pubkey(req, key.get());
  const QRNBuffer info = qrnDerOf([&](unsigned char** out) { return i2d_re_X509_REQ_tbs(req, out); });
  X509_REQ_free(req);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  const QRNBuffer pkcs8 =
      qrnDerOf([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8, out); });
  PKCS8_PRIV_KEY_INFO_free(p8);
  store_->addCertReqItem(QRNKeyCertReqItem(info, pkcs8, "request"));

  for (int save = 0; save < 3; ++save) {
    Storage storage(*store_, false);
    EXPECT_EQ(storage.size(), 2u) << "save " << save;
    storage.writeTo(*store_);
    EXPECT_TRUE(store_->getKeyItems().empty()) << "save " << save;
    EXPECT_EQ(store_->getCertReqItems().size(), 1u);
  }
}

// A refresh takes in what another writer committed. Here: item A changed
// there, B destroyed there, C new there, D changed here and there (here
// wins until the save), E destroyed here and changed there (stays destroyed).
TEST_F(StorageTest, RefreshTakesInTheFileAndKeepsWhatChangedHere) {
  const Pair a = makePair(), b = makePair(), c = makePair(), d = makePair(), e = makePair();
  for (const auto& [pair, label] :
       {std::pair{&a, "A"}, std::pair{&b, "B"}, std::pair{&d, "D"}, std::pair{&e, "E"}}) {
    store_->addKeyItem(QRNKeyCertItem(pair->pkcs8, pair->certificate, label));
  }
  Storage storage(*store_, false);
  auto handleOf = [&](const std::string& label, CK_OBJECT_CLASS cls) -> CK_OBJECT_HANDLE {
    for (const auto& [handle, object] : storage.objects()) {
      if (object->getLabel() == bytes(label) && object->getClass() == cls) return handle;
    }
    return CK_INVALID_HANDLE;
  };
  const CK_OBJECT_HANDLE aPrivate = handleOf("A", CKO_PRIVATE_KEY);
  const CK_OBJECT_HANDLE dPrivate = handleOf("D", CKO_PRIVATE_KEY);
  const CK_OBJECT_HANDLE ePrivate = handleOf("E", CKO_PRIVATE_KEY);
  ASSERT_NE(aPrivate, CK_INVALID_HANDLE);

  // Here: D's private key relabelled, E's private key destroyed.
  std::set<ItemMapping::ItemObject> changed, destroyed;
  std::unique_ptr<Object> dKey = storage.getObject(dPrivate);
  dKey->setLabel(bytes("D here"));
  storage.updateObject(*dKey);
  changed.emplace(dKey->getItemId(), CKO_PRIVATE_KEY);
  destroyed.emplace(storage.getObject(ePrivate)->getItemId(), CKO_PRIVATE_KEY);
  storage.destroyObject(ePrivate);

  // There: A, D and E relabelled, B destroyed, C added.
  std::unique_ptr<QRNDataStore> there = store_->clone();
  std::vector<QRNKeyCertItem> keys;
  for (const QRNKeyCertItem& item : store_->getKeyItems()) {
    if (item.getLabel() == "B") continue;
    QRNKeyCertItem renamed(item.getKey(), item.getCertificate(), item.getLabel() + " there");
    renamed.setId(item.getId());
    keys.push_back(std::move(renamed));
  }
  keys.emplace_back(c.pkcs8, c.certificate, "C");
  keys.back().setId(QRNBuffer(std::string_view("cccccccccccccccc")));
  there->replaceKeyAndCertItems(std::move(keys), {});

  storage.refresh(*store_, *there, false, changed, destroyed);
  auto labelAt = [&](CK_OBJECT_HANDLE h) {
    const auto object = storage.getObject(h);
    return object ? std::string(object->getLabel().asText()) : std::string("(none)");
  };
  EXPECT_EQ(labelAt(aPrivate), "A there") << "same handle, new content";
  EXPECT_EQ(handleOf("B", CKO_PRIVATE_KEY), CK_INVALID_HANDLE);
  EXPECT_EQ(handleOf("B", CKO_PUBLIC_KEY), CK_INVALID_HANDLE);
  EXPECT_NE(handleOf("C", CKO_PRIVATE_KEY), CK_INVALID_HANDLE) << "new there";
  EXPECT_EQ(labelAt(dPrivate), "D here") << "changed here: kept";
  EXPECT_EQ(labelAt(handleOf("D there", CKO_PUBLIC_KEY)), "D there");
  EXPECT_EQ(labelAt(ePrivate), "(none)") << "destroyed here: stays destroyed";
  EXPECT_EQ(handleOf("E there", CKO_PRIVATE_KEY), CK_INVALID_HANDLE);
  EXPECT_NE(handleOf("E there", CKO_PUBLIC_KEY), CK_INVALID_HANDLE);
  EXPECT_EQ(storage.size(), 7u);  // A 2, C 2, D 2, E 1
}

}  // namespace

// Stored attributes read from a file: what names a kept attribute with a
// value of its form is applied; anything else is left out and the item
// loads without it.
TEST_F(StorageTest, UnusableStoredAttributesAreLeftOut) {
  const Pair p = makePair();
  const uint8_t yes = 1;
  const uint8_t two = 2;
  const std::vector<QRNItemAttribute> entries = {
      {QRNItemAttributes::kPrivateKey, CKA_LABEL, bytes("own label")},
      {QRNItemAttributes::kPrivateKey, CKA_SIGN_RECOVER, QRNBuffer(&yes, 1)},
      {QRNItemAttributes::kPrivateKey, CKA_DERIVE, QRNBuffer(&two, 1)},        // not 0 or 1
      {QRNItemAttributes::kPrivateKey, CKA_START_DATE, bytes("2026010")},      // 7 bytes
      {QRNItemAttributes::kPrivateKey, CKA_END_DATE, bytes("2026O101")},       // not digits
      {QRNItemAttributes::kPrivateKey, CKA_UNWRAP, QRNBuffer()},               // empty flag
      {QRNItemAttributes::kPrivateKey, CKA_ID, QRNBuffer()},                   // empty id
      {QRNItemAttributes::kPrivateKey, CKA_VALUE, bytes("secret")},            // not kept
      {QRNItemAttributes::kPrivateKey, 0x80001234, QRNBuffer(&yes, 1)},        // vendor type
      {QRNItemAttributes::kPublicKey, CKA_SENSITIVE, QRNBuffer(&yes, 1)},      // other class's
      {9, CKA_LABEL, bytes("no such class")},
      {QRNItemAttributes::kPublicKey, CKA_ID, bytes("pub id")},
  };
  QRNBuffer field = QRNItemAttributes::encode(entries);
  // Cut off inside a last entry.
  field.append(QRNItemAttributes::encode({{3, CKA_LABEL, bytes("cut")}}).getValue(), 7);
  QRNKeyCertItem item(p.pkcs8, p.certificate, "item");
  item.setAttributes(field);
  store_->addKeyItem(std::move(item));

  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "stored attributes kept" : "classic");
    Storage storage(*store_, false, kept);
    const PrivateKeyObject* key = nullptr;
    const PublicKeyObject* pub = nullptr;
    for (const auto& [handle, object] : storage.objects()) {
      if (object->getClass() == CKO_PRIVATE_KEY) key = static_cast<PrivateKeyObject*>(object.get());
      if (object->getClass() == CKO_PUBLIC_KEY) pub = static_cast<PublicKeyObject*>(object.get());
    }
    ASSERT_NE(key, nullptr);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(key->getLabel(), bytes(kept ? "own label" : "item"));
    EXPECT_EQ(key->isSignRecover(), kept);
    EXPECT_FALSE(key->isDerive());
    EXPECT_EQ(key->getStartDate(), kNoDate);
    EXPECT_EQ(key->getEndDate(), kNoDate);
    EXPECT_FALSE(key->isUnwrap());
    EXPECT_EQ(key->getId(), p.id);
    EXPECT_TRUE(key->isSensitive());
    EXPECT_EQ(pub->getId(), kept ? bytes("pub id") : p.id);
  }
}

// A slot that keeps no stored attributes carries an item's field over as
// it found it, so that a slot that does finds them again.
TEST_F(StorageTest, StoredAttributesSurviveASaveThatDoesNotKeepThem) {
  const Pair p = makePair();
  QRNKeyCertItem item(p.pkcs8, p.certificate, "item");
  const QRNBuffer field =
      QRNItemAttributes::encode({{QRNItemAttributes::kPrivateKey, CKA_ID, bytes("kept")}});
  item.setAttributes(field);
  store_->addKeyItem(std::move(item));
  Storage storage(*store_, false, false);
  for (const auto& [handle, object] : storage.objects()) {
    if (object->getClass() == CKO_PRIVATE_KEY) {
      auto copy = object->clone();
      copy->setLabel(bytes("item"));  // a change, written again
      storage.updateObject(*copy);
    }
  }
  auto next = store_->clone();
  storage.writeTo(*next);
  ASSERT_EQ(next->getKeyItems().size(), 1u);
  EXPECT_EQ(next->getKeyItems()[0].getAttributes(), field);
}

// A search naming a label goes by the store's label index: after every kind
// of change it finds what looking at every object finds, in handle order.
TEST(StorageIndex, SearchByLabelAgreesWithEveryObjectAfterEachChange) {
  Storage storage;
  const std::vector<std::string> labels = {"a", "b", "", "a longer label"};
  unsigned state = 12345;
  auto next = [&](unsigned n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  };
  std::vector<CK_OBJECT_HANDLE> handles;
  auto check = [&](const char* step) {
    for (const std::string& label : labels) {
      std::vector<CK_OBJECT_HANDLE> expected;
      for (const auto& [handle, object] : storage.objects()) {
        if (object->getLabel() == bytes(label)) expected.push_back(handle);
      }
      CK_ATTRIBUTE record{CKA_LABEL, const_cast<char*>(label.data()),
                          static_cast<CK_ULONG>(label.size())};
      const AttributeMap byLabel{{CKA_LABEL, &record}};
      ASSERT_EQ(storage.findObjects(byLabel), expected) << step << ", label \"" << label << "\"";
    }
  };
  for (int round = 0; round < 400; ++round) {
    switch (next(7)) {
      case 0:
      case 1: {
        const DataObject object(bytes("app"), bytes("v"), bytes(labels[next(4)]), next(2) == 0,
                                true);
        storage.addObject(object);
        handles.push_back(object.getHandle());
        check("add");
        break;
      }
      case 2:
        if (!handles.empty()) {
          auto copy = storage.getObject(handles[next(handles.size())]);
          if (copy != nullptr) {
            copy->setLabel(bytes(labels[next(4)]));
            storage.updateObject(*copy);
          }
          check("update");
        }
        break;
      case 3:
        if (!handles.empty()) {
          const CK_OBJECT_HANDLE h = handles[next(handles.size())];
          if (storage.contains(h)) storage.destroyObject(h);
          check("destroy");
        }
        break;
      case 4:
        if (!handles.empty()) {
          storage.relabel(handles[next(handles.size())], bytes(labels[next(4)]));
          check("relabel");
        }
        break;
      case 5:
        storage.renewPrivateHandles();
        handles.clear();
        for (const auto& [handle, object] : storage.objects()) handles.push_back(handle);
        check("renew private handles");
        break;
      default:
        if (next(20) == 0) {
          storage.destroyAll();
          handles.clear();
          check("destroy all");
        }
        break;
    }
  }
}

namespace {

// An EC pair with a real self-signed certificate, as stored objects hold it.
struct CertifiedPair {
  QRNBuffer spki;
  QRNBuffer pkcs8;
  QRNBuffer certificate;
  QRNBuffer id;
};

CertifiedPair makeCertifiedPair(const std::string& name) {
  Key key(EVP_PKEY_Q_keygen(qrnLibCtx(), nullptr, "EC", "P-256"));
  QRNOsslPtr<X509, X509_free> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  CertifiedPair p;
  p.pkcs8 = qrnDerOf([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8, out); });
  PKCS8_PRIV_KEY_INFO_free(p8);
  p.spki = qrnDerOf([&](unsigned char** out) { return i2d_PUBKEY(key.get(), out); });
  p.certificate = qrnDerOf([&](unsigned char** out) { return i2d_X509(cert.get(), out); });
  p.id = computeKeyId(p.spki);
  return p;
}

std::string text(const QRNBuffer& b) { return std::string(b.asText()); }

// An item as a comparison of two saves sees it: a label or identifier that
// no object had before the save was drawn at random and is only marked as
// such, and a placeholder certificate (signed anew when not kept) counts by
// what it holds.
using ItemView = std::tuple<int, std::string, std::string, bool, std::string, std::string,
                            std::string>;

std::vector<ItemView> viewOf(const QRNDataStore& store, const std::set<std::string>& labels,
                             const std::set<std::string>& itemIds) {
  std::vector<ItemView> out;
  auto common = [&](const QRNStoreItem& item) {
    return std::pair{labels.count(item.getLabel()) != 0 ? item.getLabel() : "(fresh)",
                     itemIds.count(text(item.getId())) != 0 ? text(item.getId()) : "(fresh)"};
  };
  auto certificate = [](const QRNBuffer& der) {
    const QRNCertificateFields fields = QRNCertificateFields::of(der);
    return fields.placeholder
               ? "placeholder " + text(fields.subject) + text(fields.subjectPublicKeyInfo)
               : text(der);
  };
  for (const QRNKeyCertItem& item : store.getKeyItems()) {
    const auto [label, id] = common(item);
    out.emplace_back(0, label, id, item.isTrusted(), text(item.getKey()),
                     certificate(item.getCertificate()), text(item.getAttributes()));
  }
  for (const QRNCertItem& item : store.getCertItems()) {
    const auto [label, id] = common(item);
    out.emplace_back(1, label, id, item.isTrusted(), "", certificate(item.getCertificate()),
                     text(item.getAttributes()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The objects a content loads into, with the labels of its items drawn at
// random marked as such.
std::vector<std::tuple<CK_OBJECT_CLASS, std::string, std::string, std::string>> loadedView(
    const QRNDataStore& store, bool modern, const std::set<std::string>& labels) {
  Storage loaded(store, false, modern);
  std::vector<std::tuple<CK_OBJECT_CLASS, std::string, std::string, std::string>> out;
  for (const auto& [handle, object] : loaded.objects()) {
    const std::string label = text(object->getLabel());
    std::string content;
    std::string id;
    if (object->getClass() == CKO_CERTIFICATE) {
      const auto& cert = static_cast<const CertObject&>(*object);
      content = text(cert.getValue());
      id = text(cert.getId());
    } else if (object->getClass() == CKO_PUBLIC_KEY) {
      const auto& key = static_cast<const PublicKeyObject&>(*object);
      content = text(key.getSubjectPublicKeyInfo());
      id = text(key.getId());
    } else {
      const auto& key = static_cast<const PrivateKeyObject&>(*object);
      content = text(key.getPrivateKeyInfo());
      id = text(key.getId());
    }
    out.emplace_back(object->getClass(), labels.count(label) != 0 ? label : "(fresh)", id,
                     content);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A save builds on the one before it: after every kind of change (new
// objects, changed labels and CKA_IDs, destroyed objects, copies of what a
// pair holds) the items it writes are those a regroup of every object
// writes, and they load into the same objects. Both mappings draw labels
// and identifiers from one counter, so that where the regroup's choice
// depends on their order both see the same order.
TEST(StorageSaves, BuildingOnTheLastSaveWritesWhatARegroupOfEveryObjectWrites) {
  std::vector<CertifiedPair> pairs;
  for (int i = 0; i < 6; ++i) pairs.push_back(makeCertifiedPair("pair " + std::to_string(i)));
  const std::vector<std::string> labels = {"A", "B", "C", "D", "E", "F", "G", "H", ""};
  for (const bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "modern" : "classic");
    const std::string dir = qrntest::makeTempDirectory("storage_test");
    const QRNPasswordEncryptor pin("1234", 4);
    std::unique_ptr<QRNDataStore> store =
        QRNDataStore::create(dir + "/t.tok", pin, "t", QRNKdfParams{16, 1, 1});
    store->addKeyItem(QRNKeyCertItem(pairs[0].pkcs8, pairs[0].certificate, "A", true));
    store->addKeyItem(QRNKeyCertItem(pairs[1].pkcs8, pairs[1].certificate, "B"));
    store->addCertItem(QRNCertItem(pairs[2].certificate, "C", true));
    store->addKeyItem(QRNKeyCertItem(pairs[3].pkcs8, makeTestPair().placeholder, "P"));

    auto counter = std::make_shared<uint64_t>(0);
    const ItemMapping::Random random = [counter](size_t n) {
      QRNBuffer out(n);
      uint64_t value = ++*counter;
      for (size_t i = n; i-- > 0 && value != 0; value >>= 8) out.getValue()[i] = value & 0xFF;
      return out;
    };
    Storage storage(*store, false, std::make_unique<ItemMapping>(modern, random));

    unsigned state = 2024;
    auto next = [&](unsigned n) {
      state = state * 1103515245u + 12345u;
      return (state >> 16) % n;
    };
    auto anyObject = [&]() -> const Object* {
      std::vector<const Object*> all;
      for (const auto& [handle, object] : storage.objects()) all.push_back(object.get());
      return all.empty() ? nullptr : all[next(all.size())];
    };
    auto anyId = [&] {
      const unsigned pick = next(pairs.size() + 1);
      return pick == pairs.size() ? QRNBuffer() : pairs[pick].id;
    };
    int partialSaves = 0;
    for (int round = 0; round < 150; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const int changes = 1 + static_cast<int>(next(3));
      for (int c = 0; c < changes; ++c) {
        const CertifiedPair& p = pairs[next(pairs.size())];
        const QRNBuffer label = bytes(labels[next(labels.size())]);
        switch (next(6)) {
          case 0:
            storage.addObject(CertObject(
                p.certificate, CertValues{.label = label, .token = true, .id = anyId()}));
            break;
          case 1: {
            const KeyValues values{.local = true, .label = label, .id = anyId(), .token = true};
            if (next(2) == 0) {
              storage.addObject(PublicKeyObject(p.spki, values, PublicKeyFlags{}));
            } else {
              storage.addObject(PrivateKeyObject(p.pkcs8, values, PrivateKeyFlags{}));
            }
            break;
          }
          case 2:
          case 3:
            if (const Object* object = anyObject()) {
              std::unique_ptr<Object> copy = object->clone();
              if (next(2) == 0) {
                copy->setLabel(label);
              } else {
                QRNBuffer id = anyId();
                CK_ATTRIBUTE record{CKA_ID, id.getValue(), static_cast<CK_ULONG>(id.getLength())};
                copy->setAttribute(record);
              }
              storage.updateObject(*copy);
            }
            break;
          default:
            if (const Object* object = anyObject()) storage.destroyObject(object->getHandle());
            break;
        }
      }
      if (next(4) == 0) continue;  // several rounds of changes in one save

      std::set<std::string> objectLabels;
      std::set<std::string> itemIds;
      for (const auto& [handle, object] : storage.objects()) {
        objectLabels.insert(text(object->getLabel()));
        if (!object->getItemId().isEmpty()) itemIds.insert(text(object->getItemId()));
      }
      std::unique_ptr<QRNDataStore> regrouped = store->cloneWithoutKeyAndCertItems();
      ItemMapping(modern, random).writeTo(storage, *store, *regrouped);
      std::unique_ptr<QRNDataStore> saved = store->cloneWithoutKeyAndCertItems();
      const auto placements = storage.writeTo(*store, *saved);
      ASSERT_EQ(viewOf(*saved, objectLabels, itemIds), viewOf(*regrouped, objectLabels, itemIds));
      auto byLabel = [](const auto& a, const auto& b) { return a.getLabel() < b.getLabel(); };
      EXPECT_TRUE(std::is_sorted(saved->getKeyItems().begin(), saved->getKeyItems().end(), byLabel));
      EXPECT_TRUE(
          std::is_sorted(saved->getCertItems().begin(), saved->getCertItems().end(), byLabel));
      EXPECT_EQ(loadedView(*saved, modern, objectLabels),
                loadedView(*regrouped, modern, objectLabels));
      // Objects of items kept as they were are not placed again.
      if (placements.size() < storage.size()) ++partialSaves;
      storage.place(placements, *saved);
      store = std::move(saved);
    }
    EXPECT_GT(partialSaves, 0) << "no save built on the one before";
    fs::remove_all(dir);
  }
}

namespace {

// A placeholder certificate for the pair's public key under CN=name,
// signed by the pair (a key item's) or not (a public key alone).
QRNBuffer placeholderOf(const CertifiedPair& p, const std::string& name, bool signedByPair) {
  QRNOsslPtr<X509_NAME, X509_NAME_free> subject(X509_NAME_new());
  X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  const QRNBuffer der =
      qrnDerOf([&](unsigned char** out) { return i2d_X509_NAME(subject.get(), out); });
  return qrnasnbuilder::buildPlaceholderCertificate(der, p.spki,
                                                    signedByPair ? p.pkcs8 : QRNBuffer());
}

QRNKeyCertItem keyItem(const CertifiedPair& p, const QRNBuffer& certificate,
                       const std::string& label, std::vector<QRNItemAttribute> attributes = {}) {
  QRNKeyCertItem item(p.pkcs8, certificate, label);
  if (!attributes.empty()) item.setAttributes(QRNItemAttributes::encode(attributes));
  return item;
}

struct LoadedContentCase {
  const char* name;
  std::function<void(QRNDataStore&, const std::vector<CertifiedPair>&)> fill;
  // The first save keeps some item as the login read it.
  bool keepsSome;
};

void PrintTo(const LoadedContentCase& c, std::ostream* os) { *os << c.name; }

const uint8_t kYes = 1;

const LoadedContentCase kLoadedContents[] = {
    {"DistinctItems",
     [](QRNDataStore& s, const std::vector<CertifiedPair>& p) {
       s.addKeyItem(QRNKeyCertItem(p[0].pkcs8, p[0].certificate, "A", true));
       s.addKeyItem(keyItem(p[1], p[1].certificate, "B"));
       s.addCertItem(QRNCertItem(p[2].certificate, "C", true));
       s.addKeyItem(keyItem(p[3], placeholderOf(p[3], "P", true), "P"));
       s.addCertItem(QRNCertItem(placeholderOf(p[4], "Q", false), "Q"));
     },
     true},
    {"NotInLabelOrder",
     [](QRNDataStore& s, const std::vector<CertifiedPair>& p) {
       s.addKeyItem(keyItem(p[0], p[0].certificate, "z"));
       s.addKeyItem(keyItem(p[1], p[1].certificate, "a"));
       s.addCertItem(QRNCertItem(p[2].certificate, "m"));
       s.addCertItem(QRNCertItem(p[3].certificate, "b"));
     },
     true},
    {"TwoItemsUnderOneLabel",
     [](QRNDataStore& s, const std::vector<CertifiedPair>& p) {
       s.addKeyItem(keyItem(p[0], p[0].certificate, "same"));
       s.addKeyItem(keyItem(p[1], p[1].certificate, "same"));
       s.addCertItem(QRNCertItem(p[2].certificate, "same"));
       s.addKeyItem(keyItem(p[3], p[3].certificate, "other"));
     },
     true},
    {"ItemsOfOneKey",
     [](QRNDataStore& s, const std::vector<CertifiedPair>& p) {
       // Where objects keep their own labels, the certificate joins the
       // pair under the placeholder.
       s.addKeyItem(keyItem(p[0], placeholderOf(p[0], "loaded 0", true), "again"));
       s.addCertItem(QRNCertItem(p[0].certificate, "certificate"));
       s.addCertItem(QRNCertItem(placeholderOf(p[0], "alone", false), "public"));
       s.addKeyItem(keyItem(p[1], p[1].certificate, "bystander"));
     },
     true},
    {"OnePlaceholderSignedTwice",
     [](QRNDataStore& s, const std::vector<CertifiedPair>& p) {
       // Two placeholders of one key under one name; where the keys have
       // identifiers of their own, only the placeholder is shared.
       const std::vector<QRNItemAttribute> ownId = {
           {QRNItemAttributes::kPublicKey, CKA_ID, bytes("own id")},
           {QRNItemAttributes::kPrivateKey, CKA_ID, bytes("own id")}};
       s.addKeyItem(keyItem(p[0], placeholderOf(p[0], "twice", true), "first", ownId));
       s.addKeyItem(keyItem(p[0], placeholderOf(p[0], "twice", true), "second"));
       s.addKeyItem(keyItem(p[1], p[1].certificate, "bystander"));
     },
     true},
    {"UnlabelledItem",
     [](QRNDataStore& s, const std::vector<CertifiedPair>& p) {
       s.addKeyItem(keyItem(p[0], p[0].certificate, ""));
       s.addKeyItem(keyItem(p[2], p[2].certificate, "named"));
     },
     true},
    {"AttributesASaveWritesOtherwise",
     [](QRNDataStore& s, const std::vector<CertifiedPair>& p) {
       // A default written out, an attribute no one keeps, and one cut off.
       s.addKeyItem(keyItem(p[0], p[0].certificate, "defaults",
                            {{QRNItemAttributes::kPrivateKey, CKA_SIGN, QRNBuffer(&kYes, 1)}}));
       s.addKeyItem(keyItem(p[1], p[1].certificate, "vendor",
                            {{QRNItemAttributes::kPublicKey, 0x80001234, QRNBuffer(&kYes, 1)}}));
       QRNKeyCertItem cut = keyItem(p[2], p[2].certificate, "cut");
       QRNBuffer field = QRNItemAttributes::encode(
           {{QRNItemAttributes::kPrivateKey, CKA_SIGN_RECOVER, QRNBuffer(&kYes, 1)}});
       field.append(QRNItemAttributes::encode({{3, CKA_LABEL, bytes("cut")}}).getValue(), 7);
       cut.setAttributes(field);
       s.addKeyItem(std::move(cut));
       s.addKeyItem(keyItem(p[3], p[3].certificate, "plain"));
     },
     true},
    {"ObjectsWithLabelsAndIdsOfTheirOwn",
     [](QRNDataStore& s, const std::vector<CertifiedPair>& p) {
       // Where the profile keeps them: a certificate labelled otherwise
       // names the group, a key of another subject or CKA_ID leaves it, a
       // key labelled otherwise stays, and an identifier given to another
       // item's objects as well links the two.
       s.addKeyItem(keyItem(p[0], p[0].certificate, "item",
                            {{QRNItemAttributes::kCertificate, CKA_LABEL, bytes("own label")}}));
       s.addKeyItem(keyItem(p[1], p[1].certificate, "subject",
                            {{QRNItemAttributes::kPrivateKey, CKA_SUBJECT, bytes("other")}}));
       s.addKeyItem(keyItem(p[2], p[2].certificate, "id",
                            {{QRNItemAttributes::kPrivateKey, CKA_ID, bytes("own id")}}));
       s.addKeyItem(keyItem(p[3], p[3].certificate, "key label",
                            {{QRNItemAttributes::kPrivateKey, CKA_LABEL, bytes("own")}}));
       QRNCertItem shared(p[4].certificate, "shared id");
       shared.setAttributes(
           QRNItemAttributes::encode({{QRNItemAttributes::kCertificate, CKA_ID, p[5].id}}));
       s.addCertItem(std::move(shared));
       s.addCertItem(QRNCertItem(placeholderOf(p[5], "loaded 4", false), "its public key"));
       s.addKeyItem(keyItem(p[6], p[6].certificate, "plain"));
     },
     true},
};

class LoadedContentSaves : public ::testing::TestWithParam<LoadedContentCase> {};

}  // namespace

// The first save after a load builds on what the load read: whatever the
// file held (items in any order, labels taken twice or not at all, one key
// in several items, one placeholder twice, stored attributes a save would
// write otherwise or that give objects labels and identifiers of their
// own), it writes the items a regroup of every object writes, and so does
// every save after it; items nobody changed are kept without being placed.
TEST_P(LoadedContentSaves, WriteWhatARegroupOfEveryObjectWrites) {
  const LoadedContentCase& c = GetParam();
  std::vector<CertifiedPair> pairs;
  for (int i = 0; i < 7; ++i) pairs.push_back(makeCertifiedPair("loaded " + std::to_string(i)));
  const std::vector<std::string> labels = {"A", "a", "same", "key", "own label", "pub id", ""};
  for (const bool modern : {false, true}) {
    SCOPED_TRACE(modern ? "modern" : "classic");
    const std::string dir = qrntest::makeTempDirectory("storage_test");
    const QRNPasswordEncryptor pin("1234", 4);
    std::unique_ptr<QRNDataStore> store =
        QRNDataStore::create(dir + "/t.tok", pin, "t", QRNKdfParams{16, 1, 1});
    c.fill(*store, pairs);

    auto counter = std::make_shared<uint64_t>(0);
    const ItemMapping::Random random = [counter](size_t n) {
      QRNBuffer out(n);
      uint64_t value = ++*counter;
      for (size_t i = n; i-- > 0 && value != 0; value >>= 8) out.getValue()[i] = value & 0xFF;
      return out;
    };
    Storage storage(*store, false, std::make_unique<ItemMapping>(modern, random, false, true));
    unsigned state = 77;
    auto next = [&](unsigned n) {
      state = state * 1103515245u + 12345u;
      return (state >> 16) % n;
    };
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (round != 0) {
        std::vector<const Object*> all;
        for (const auto& [handle, object] : storage.objects()) all.push_back(object.get());
        const CertifiedPair& p = pairs[next(pairs.size())];
        const QRNBuffer label = bytes(labels[next(labels.size())]);
        switch (all.empty() ? 0 : next(4)) {
          case 0:
            storage.addObject(CertObject(
                makeCertifiedPair("added").certificate,
                CertValues{
                    .label = label, .token = true, .id = next(2) == 0 ? p.id : QRNBuffer()}));
            break;
          case 1: {
            std::unique_ptr<Object> copy = all[next(all.size())]->clone();
            copy->setLabel(label);
            storage.updateObject(*copy);
            break;
          }
          case 2: {
            std::unique_ptr<Object> copy = all[next(all.size())]->clone();
            CK_ATTRIBUTE record{CKA_ID, const_cast<uint8_t*>(p.id.getValue()),
                                static_cast<CK_ULONG>(p.id.getLength())};
            copy->setAttribute(record);
            storage.updateObject(*copy);
            break;
          }
          default:
            storage.destroyObject(all[next(all.size())]->getHandle());
            break;
        }
      }
      std::set<std::string> objectLabels;
      std::set<std::string> itemIds;
      for (const auto& [handle, object] : storage.objects()) {
        objectLabels.insert(text(object->getLabel()));
        if (!object->getItemId().isEmpty()) itemIds.insert(text(object->getItemId()));
      }
      std::unique_ptr<QRNDataStore> regrouped = store->cloneWithoutKeyAndCertItems();
      ItemMapping(modern, random).writeTo(storage, *store, *regrouped);
      std::unique_ptr<QRNDataStore> saved = store->cloneWithoutKeyAndCertItems();
      const auto placements = storage.writeTo(*store, *saved);
      ASSERT_EQ(viewOf(*saved, objectLabels, itemIds), viewOf(*regrouped, objectLabels, itemIds));
      EXPECT_EQ(loadedView(*saved, modern, objectLabels),
                loadedView(*regrouped, modern, objectLabels));
      if (round == 0 && c.keepsSome) {
        EXPECT_LT(placements.size(), storage.size()) << "nothing kept as the load read it";
      }
      storage.place(placements, *saved);
      store = std::move(saved);
    }
    fs::remove_all(dir);
  }
}

INSTANTIATE_TEST_SUITE_P(Contents, LoadedContentSaves, ::testing::ValuesIn(kLoadedContents),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A change made here before another writer's content is taken in, and that
// content.
struct RefreshCase {
  const char* name;
  // Changes the objects of the item labelled `label` here (null: nothing).
  const char* label;
  enum { kNone, kDestroyCertificate, kDestroyPrivateKey, kRelabelPublicKey } here;
  // Makes the other writer's content from this one.
  std::function<void(QRNDataStore&, const std::vector<CertifiedPair>&)> there;
};

void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

// The key and certificate items of a content with one changed by `change`.
void editItems(
    QRNDataStore& store,
    const std::function<void(std::vector<QRNKeyCertItem>&, std::vector<QRNCertItem>&)>& change) {
  std::vector<QRNKeyCertItem> keys = store.getKeyItems();
  std::vector<QRNCertItem> certs = store.getCertItems();
  change(keys, certs);
  store.replaceKeyAndCertItems(std::move(keys), std::move(certs));
}

template <class Item>
Item relabelled(const Item& item, const std::string& label);
template <>
QRNKeyCertItem relabelled(const QRNKeyCertItem& item, const std::string& label) {
  QRNKeyCertItem out(item.getKey(), item.getCertificate(), label, item.isTrusted());
  out.setId(item.getId());
  out.setAttributes(item.getAttributes());
  return out;
}

const RefreshCase kRefreshCases[] = {
    {"DestroyedHereUnchangedThere", "C", RefreshCase::kDestroyCertificate,
     [](QRNDataStore& s, const std::vector<CertifiedPair>& p) {
       s.addCertItem(QRNCertItem(p[5].certificate, "added there"));
     }},
    {"DestroyedHereRelabelledThere", "B", RefreshCase::kDestroyPrivateKey,
     [](QRNDataStore& s, const std::vector<CertifiedPair>&) {
       editItems(s, [](auto& keys, auto&) {
         for (auto& item : keys) {
           if (item.getLabel() == "B") item = relabelled(item, "B there");
         }
       });
     }},
    {"RelabelledHereAndThere", "D", RefreshCase::kRelabelPublicKey,
     [](QRNDataStore& s, const std::vector<CertifiedPair>&) {
       editItems(s, [](auto& keys, auto&) {
         for (auto& item : keys) {
           if (item.getLabel() == "D") item = relabelled(item, "D there");
         }
       });
     }},
    {"GoneThere", "A", RefreshCase::kRelabelPublicKey,
     [](QRNDataStore& s, const std::vector<CertifiedPair>&) {
       editItems(s, [](auto& keys, auto&) {
         std::erase_if(keys, [](const QRNKeyCertItem& item) { return item.getLabel() == "A"; });
       });
     }},
    {"AddedThereUnderALabelTakenHere", nullptr, RefreshCase::kNone,
     [](QRNDataStore& s, const std::vector<CertifiedPair>& p) {
       s.addKeyItem(QRNKeyCertItem(p[5].pkcs8, p[5].certificate, "E"));
     }},
    {"OnlyChangedHere", "B", RefreshCase::kRelabelPublicKey,
     [](QRNDataStore& s, const std::vector<CertifiedPair>& p) {
       s.addCertItem(QRNCertItem(p[5].certificate, "added there"));
     }},
};

class RefreshedContentSaves : public ::testing::TestWithParam<RefreshCase> {};

}  // namespace

// After another writer's content is taken in, a save builds on what the
// refresh read, and writes what a regroup of every object writes: an object
// destroyed here stays destroyed (also where the item is unchanged there),
// one changed here keeps its change, and what only the other writer
// changed comes in as it wrote it. Both after a load and after a save.
TEST_P(RefreshedContentSaves, WriteWhatARegroupOfEveryObjectWrites) {
  const RefreshCase& c = GetParam();
  std::vector<CertifiedPair> pairs;
  for (int i = 0; i < 6; ++i) pairs.push_back(makeCertifiedPair("refreshed " + std::to_string(i)));
  for (const bool modern : {false, true}) {
    for (const bool savedFirst : {false, true}) {
      SCOPED_TRACE(std::string(modern ? "modern" : "classic") +
                   (savedFirst ? ", after a save" : ", after the load"));
      const std::string dir = qrntest::makeTempDirectory("storage_test");
      const QRNPasswordEncryptor pin("1234", 4);
      std::unique_ptr<QRNDataStore> store =
          QRNDataStore::create(dir + "/t.tok", pin, "t", QRNKdfParams{16, 1, 1});
      store->addKeyItem(QRNKeyCertItem(pairs[0].pkcs8, pairs[0].certificate, "A", true));
      store->addKeyItem(QRNKeyCertItem(pairs[1].pkcs8, pairs[1].certificate, "B"));
      store->addCertItem(QRNCertItem(pairs[2].certificate, "C"));
      store->addKeyItem(QRNKeyCertItem(pairs[3].pkcs8, placeholderOf(pairs[3], "D", true), "D"));
      store->addCertItem(QRNCertItem(pairs[4].certificate, "E"));

      auto counter = std::make_shared<uint64_t>(0);
      const ItemMapping::Random random = [counter](size_t n) {
        QRNBuffer out(n);
        uint64_t value = ++*counter;
        for (size_t i = n; i-- > 0 && value != 0; value >>= 8) out.getValue()[i] = value & 0xFF;
        return out;
      };
      Storage storage(*store, false, std::make_unique<ItemMapping>(modern, random, false, true));
      if (savedFirst) {
        std::unique_ptr<QRNDataStore> saved = store->cloneWithoutKeyAndCertItems();
        storage.place(storage.writeTo(*store, *saved), *saved);
        store = std::move(saved);
      }

      std::set<ItemMapping::ItemObject> changed, destroyed;
      if (c.label != nullptr) {
        const CK_OBJECT_CLASS cls = c.here == RefreshCase::kDestroyCertificate  ? CKO_CERTIFICATE
                                    : c.here == RefreshCase::kDestroyPrivateKey ? CKO_PRIVATE_KEY
                                                                                : CKO_PUBLIC_KEY;
        const Object* target = nullptr;
        for (const auto& [handle, object] : storage.objects()) {
          if (object->getLabel() == bytes(c.label) && object->getClass() == cls) {
            target = object.get();
          }
        }
        ASSERT_NE(target, nullptr);
        const ItemMapping::ItemObject key{target->getItemId(), cls};
        if (c.here == RefreshCase::kRelabelPublicKey) {
          std::unique_ptr<Object> copy = target->clone();
          copy->setLabel(bytes(std::string(c.label) + " here"));
          storage.updateObject(*copy);
          changed.insert(key);
        } else {
          storage.destroyObject(target->getHandle());
          destroyed.insert(key);
        }
      }
      std::unique_ptr<QRNDataStore> there = store->clone();
      c.there(*there, pairs);
      storage.refresh(*store, *there, false, changed, destroyed);
      store = std::move(there);

      std::set<std::string> objectLabels;
      std::set<std::string> itemIds;
      for (const auto& [handle, object] : storage.objects()) {
        objectLabels.insert(text(object->getLabel()));
        if (!object->getItemId().isEmpty()) itemIds.insert(text(object->getItemId()));
      }
      std::unique_ptr<QRNDataStore> regrouped = store->cloneWithoutKeyAndCertItems();
      ItemMapping(modern, random).writeTo(storage, *store, *regrouped);
      std::unique_ptr<QRNDataStore> saved = store->cloneWithoutKeyAndCertItems();
      const auto placements = storage.writeTo(*store, *saved);
      EXPECT_EQ(viewOf(*saved, objectLabels, itemIds), viewOf(*regrouped, objectLabels, itemIds));
      EXPECT_EQ(loadedView(*saved, modern, objectLabels),
                loadedView(*regrouped, modern, objectLabels));
      EXPECT_LT(placements.size(), storage.size()) << "nothing kept as the refresh read it";
      fs::remove_all(dir);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, RefreshedContentSaves, ::testing::ValuesIn(kRefreshCases),
                         [](const auto& info) { return std::string(info.param.name); });
