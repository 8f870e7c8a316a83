// QRNDataStore: the store's content in memory and its file's life cycle.
// The bytes of the file are QRNDataStoreCodec's (qrndatastorecodec.cpp).
#include "keydb/qrndatastore.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnfile.h"
#include "kry/qrnkryutility.h"
#include "qrndatastoreerrors.h"

using qrnkdb::failed;
using qrnkdb::unusable;

QRNDataStore::~QRNDataStore() { key_.clear(); }

uint64_t QRNDataStore::nextItemsSerial() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

std::unique_ptr<QRNDataStore> QRNDataStore::create(const QRNString& path,
                                                   const QRNPasswordEncryptor& password,
                                                   const QRNString& label,
                                                   const QRNKdfParams& params, bool publicSection) {
  if (!params.isWithinLimits()) failed(path, "KDF parameters out of range");
  if (qrn_access(path, 0) == 0) failed(path, "already exists");
  std::unique_ptr<QRNDataStore> store(new QRNDataStore());
  store->path_ = path;
  store->readOnly_ = false;
  QRNBuffer salt =
      QRNKRYUtility::generateRandomData(QRNDataStoreCodec::kSaltLength, nullptr, nullptr);
  QRNDataStoreCodec::Keys keys = QRNDataStoreCodec::deriveKeys(password, params, salt);
  store->holdKey(params, std::move(salt), std::move(keys.key), std::move(keys.verifier));
  store->label_ = label;
  store->publicSection_ = publicSection;
  // Exclusive: a file that appeared since the check above is not replaced.
  qrnWriteFileAtomic(path, QRNDataStoreCodec::seal(*store, 1, &store->nonce_), true);
  store->version_ = store->writtenVersion();
  store->generation_ = 1;
  return store;
}

std::unique_ptr<QRNDataStore> QRNDataStore::open(const QRNString& path,
                                                 const QRNPasswordEncryptor& password,
                                                 bool readOnly) {
  const QRNBuffer image = readImage(path);
  std::unique_ptr<QRNDataStore> store = QRNDataStoreCodec::unseal(image.get(), password, path);
  store->path_ = path;
  store->readOnly_ = readOnly;
  return store;
}

std::unique_ptr<QRNDataStore> QRNDataStore::openPublic(const QRNString& path) {
  const QRNBuffer image = readImage(path);
  const QRNDataStoreCodec::Header h = QRNDataStoreCodec::parseHeader(image.get(), path);
  if (!QRNDataStoreCodec::hasSectionLength(h.version)) return nullptr;
  // Version 4 says "no section" with a length of 0.
  if (h.version == QRNDataStoreCodec::kObjectItemsVersion && h.publicLength == 0) return nullptr;
  return QRNDataStoreCodec::decodePublicSection(image.get().subspan(h.headerLength, h.publicLength),
                                                path, h.version);
}

bool QRNDataStore::hasKeyDatabaseHeader(const QRNString& path) {
  try {
    size_t fileSize = 0;
    const QRNBuffer head = qrnReadFileHead(path, QRNDataStoreCodec::kMaxFileSize,
                                           QRNDataStoreCodec::kMaxHeaderLength, fileSize);
    QRNDataStoreCodec::parseHeader(head.get(), fileSize, path);
    return true;
  } catch (...) {
    return false;
  }
}

std::unique_ptr<QRNDataStore> QRNDataStore::openImage(const QRNBuffer& image,
                                                      const QRNPasswordEncryptor& password) {
  std::unique_ptr<QRNDataStore> store =
      QRNDataStoreCodec::unseal(image.get(), password, "(memory image)");
  store->readOnly_ = true;
  return store;
}

bool QRNDataStore::verifyPassword(const QRNPasswordEncryptor& password) const {
  if (verifier_.getLength() != QRNDataStoreCodec::kVerifierLength) return false;
  const QRNDataStoreCodec::Keys keys = QRNDataStoreCodec::deriveKeys(password, params_, salt_);
  return CRYPTO_memcmp(keys.verifier.getValue(), verifier_.getValue(),
                       QRNDataStoreCodec::kVerifierLength) == 0;
}

void QRNDataStore::commit() {
  if (readOnly_) failed(path_, "opened read only");
  QRNBuffer nonce;
  qrnWriteFileAtomic(path_, [&](QRNFileWriter& out) {
    QRNDataStoreCodec::seal(*this, generation_ + 1, &nonce, out);
  });
  ++generation_;
  nonce_ = std::move(nonce);
  version_ = writtenVersion();
}

uint16_t QRNDataStore::writtenVersion() const {
  return QRNDataStoreCodec::versionFor(publicSection_, hasObjectItems());
}

void QRNDataStore::admit(QRNStoreItem& item) const {
  if (item.getId().isEmpty()) {
    // kIdLength random bytes: no two items of any file will meet under one.
    item.setId(QRNKRYUtility::generateRandomData(QRNStoreItem::kIdLength, nullptr, nullptr));
    return;
  }
  if (item.getId().getLength() != QRNStoreItem::kIdLength) {
    failed(path_, "item identifier of the wrong length");
  }
  if (hasItem(item.getId())) failed(path_, "item identifier taken");
}

void QRNDataStore::addKeyItem(QRNKeyCertItem item) {
  admit(item);
  keyItems_.push_back(std::move(item));
  itemsChanged();
}

void QRNDataStore::addCertItem(QRNCertItem item) {
  admit(item);
  certItems_.push_back(std::move(item));
  itemsChanged();
}

void QRNDataStore::addCertReqItem(QRNKeyCertReqItem item) {
  admit(item);
  certReqItems_.push_back(std::move(item));
  itemsChanged();
}

void QRNDataStore::addSecretKeyItem(QRNSecretKeyItem item) {
  admit(item);
  secretKeyItems_.push_back(std::move(item));
  itemsChanged();
}

void QRNDataStore::addDataItem(QRNDataItem item) {
  admit(item);
  dataItems_.push_back(std::move(item));
  itemsChanged();
}

namespace {

// The identifiers of a content about to be taken: each new one must be
// kIdLength bytes and none may appear twice. A save of 10 000 items checks
// them all, so they go into an open-addressing table of their own.
class IdentifierCheck {
 public:
  explicit IdentifierCheck(const QRNString& path) : path_(path) {}
  // Items the store holds already: their identifiers were checked.
  template <class Items>
  void held(const Items& items) {
    for (const QRNStoreItem& item : items) ids_.push_back(&item.getId());
  }
  template <class Items>
  void taken(const Items& items) {
    for (const QRNStoreItem& item : items) {
      if (item.getId().getLength() != QRNStoreItem::kIdLength) {
        failed(path_, "item identifier of the wrong length");
      }
      ids_.push_back(&item.getId());
    }
  }
  void requireUnique() {
    // At most half full, so that a probe ends soon.
    size_t slots = 16;
    while (slots < 2 * ids_.size()) slots *= 2;
    std::vector<const QRNBuffer*> table(slots, nullptr);
    for (const QRNBuffer* id : ids_) {
      uint64_t h = 0;
      const size_t n = std::min(sizeof h, id->getLength());
      if (n != 0) std::memcpy(&h, id->getValue() + id->getLength() - n, n);
      for (size_t i = (h * 0x9E3779B97F4A7C15ull) >> 32 & (slots - 1);; i = (i + 1) & (slots - 1)) {
        if (table[i] == nullptr) {
          table[i] = id;
          break;
        }
        if (*table[i] == *id) failed(path_, "item identifier taken");
      }
    }
  }

 private:
  const QRNString& path_;
  std::vector<const QRNBuffer*> ids_;
};

}  // namespace

void QRNDataStore::replaceKeyAndCertItems(std::vector<QRNKeyCertItem> keyItems,
                                          std::vector<QRNCertItem> certItems) {
  IdentifierCheck check(path_);
  check.held(certReqItems_);
  check.held(secretKeyItems_);
  check.held(dataItems_);
  check.taken(keyItems);
  check.taken(certItems);
  check.requireUnique();
  keyItems_ = std::move(keyItems);
  certItems_ = std::move(certItems);
  itemsChanged();
}

void QRNDataStore::replaceObjectItems(std::vector<QRNSecretKeyItem> secretKeyItems,
                                      std::vector<QRNDataItem> dataItems) {
  IdentifierCheck check(path_);
  check.held(keyItems_);
  check.held(certItems_);
  check.held(certReqItems_);
  check.taken(secretKeyItems);
  check.taken(dataItems);
  check.requireUnique();
  secretKeyItems_ = std::move(secretKeyItems);
  dataItems_ = std::move(dataItems);
  itemsChanged();
}

void QRNDataStore::replaceCertReqItems(std::vector<QRNKeyCertReqItem> certReqItems) {
  IdentifierCheck check(path_);
  check.held(keyItems_);
  check.held(certItems_);
  check.held(secretKeyItems_);
  check.held(dataItems_);
  check.taken(certReqItems);
  check.requireUnique();
  certReqItems_ = std::move(certReqItems);
  itemsChanged();
}

bool QRNDataStore::hasItem(const QRNBuffer& id) const {
  auto in = [&](const auto& items) {
    return std::any_of(items.begin(), items.end(),
                       [&](const QRNStoreItem& item) { return item.getId() == id; });
  };
  return in(keyItems_) || in(certItems_) || in(certReqItems_) || in(secretKeyItems_) ||
         in(dataItems_);
}

bool QRNDataStore::sameContentAs(const QRNDataStore& other) const {
  return label_ == other.label_ && publicSection_ == other.publicSection_ &&
         keyItems_ == other.keyItems_ && certItems_ == other.certItems_ &&
         certReqItems_ == other.certReqItems_ && secretKeyItems_ == other.secretKeyItems_ &&
         dataItems_ == other.dataItems_;
}

std::unique_ptr<QRNDataStore> QRNDataStore::clone() const {
  std::unique_ptr<QRNDataStore> copy = cloneWithoutKeyAndCertItems();
  copy->keyItems_ = keyItems_;
  copy->certItems_ = certItems_;
  copy->itemsSerial_ = itemsSerial_;
  return copy;
}

std::unique_ptr<QRNDataStore> QRNDataStore::cloneWithoutKeyAndCertItems() const {
  std::unique_ptr<QRNDataStore> copy(new QRNDataStore());
  copy->path_ = path_;
  copy->readOnly_ = readOnly_;
  copy->version_ = version_;
  copy->publicSection_ = publicSection_;
  copy->generation_ = generation_;
  copy->nonce_ = nonce_;
  copy->holdKey(params_, salt_, key_, verifier_);
  copy->label_ = label_;
  copy->certReqItems_ = certReqItems_;
  copy->secretKeyItems_ = secretKeyItems_;
  copy->dataItems_ = dataItems_;
  return copy;
}

std::unique_ptr<QRNDataStore> QRNDataStore::readIfChanged() const {
  // The header alone tells an unchanged file (every write draws a new
  // nonce), so the rest is read only for a changed one.
  size_t fileSize = 0;
  QRNBuffer head;
  try {
    head = qrnReadFileHead(path_, QRNDataStoreCodec::kMaxFileSize,
                           QRNDataStoreCodec::kMaxHeaderLength, fileSize);
  } catch (const QRNException& e) {
    unusable(path_, e.getMessage());
  }
  const QRNDataStoreCodec::Header seen =
      QRNDataStoreCodec::parseHeader(head.get(), fileSize, path_);
  if (seen.version == version_ && seen.generation == generation_ && seen.salt == salt_ &&
      seen.nonce == nonce_) {
    return nullptr;
  }
  const QRNBuffer image = readImage(path_);
  QRNDataStoreCodec::Header h = QRNDataStoreCodec::parseHeader(image.get(), path_);
  // The held key opens only a file sealed under the same salt and password.
  if (h.salt != salt_ || h.verifier != verifier_ || h.params != params_) {
    QRN_THROW(QRNException, qrnerr::kWrongPassword,
              "key database " + path_ + ": sealed under another password since it was opened");
  }
  std::unique_ptr<QRNDataStore> store =
      QRNDataStoreCodec::unsealWithKey(image.get(), h, key_, path_);
  store->path_ = path_;
  store->readOnly_ = readOnly_;
  store->holdKey(params_, salt_, key_, verifier_);
  return store;
}

void QRNDataStore::changePassword(const QRNPasswordEncryptor& oldPassword,
                                  const QRNPasswordEncryptor& newPassword) {
  if (readOnly_) failed(path_, "opened read only");
  if (!verifyPassword(oldPassword)) {
    QRN_THROW(QRNException, qrnerr::kWrongPassword,
              "key database " + path_ + ": the old password is wrong");
  }
  const QRNKdfParams defaults = QRNKdfParams::defaults();
  QRNKdfParams params{std::max(params_.n, defaults.n), std::max(params_.r, defaults.r),
                      std::max(params_.p, defaults.p)};
  if (!params.isWithinLimits()) params = params_;
  QRNBuffer salt =
      QRNKRYUtility::generateRandomData(QRNDataStoreCodec::kSaltLength, nullptr, nullptr);
  QRNDataStoreCodec::Keys keys = QRNDataStoreCodec::deriveKeys(newPassword, params, salt);
  QRNBuffer nonce;
  qrnWriteFileAtomic(path_, [&](QRNFileWriter& out) {
    QRNDataStoreCodec::sealStore(*this, params, salt, keys, generation_ + 1, &nonce, out);
  });
  // Only a written file changes what the store seals with.
  ++generation_;
  nonce_ = std::move(nonce);
  version_ = writtenVersion();
  holdKey(params, std::move(salt), std::move(keys.key), std::move(keys.verifier));
}

void QRNDataStore::holdKey(const QRNKdfParams& params, QRNBuffer salt, QRNBuffer key,
                           QRNBuffer verifier) {
  params_ = params;
  salt_ = std::move(salt);
  key_ = std::move(key);
  key_.setSensitiveData();
  verifier_ = std::move(verifier);
}

QRNBuffer QRNDataStore::readImage(const QRNString& path) {
  try {
    return qrnReadFile(path, QRNDataStoreCodec::kMaxFileSize);
  } catch (const QRNException& e) {
    unusable(path, e.getMessage());
  }
}
