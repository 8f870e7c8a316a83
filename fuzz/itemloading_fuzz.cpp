// Fuzzes what loading a token file reads beyond the store's own format: the
// DER of certificates, key records and requests, and stored attributes, as a
// modern slot (stored attributes kept) and a classic one read them.
//
// The first byte chooses:
//   0x00: the rest is a plaintext body (as in the datastore fuzzer). Its
//         items are loaded; a refusal must be a QRNException. Whatever loads
//         is written back (writeTo) and must load again: a save never writes
//         what a later loading cannot read.
//   0x04: the same for a body of version 4 (secret-key and data items),
//         loaded as a modern slot keeping those objects and as a classic
//         one; an item of that kind never keeps the others from loading.
//   else: the rest is the attributes field of a valid key item (a P-256 key
//         under a placeholder certificate). Stored attributes never keep an
//         item from loading, whatever their bytes, and what loads is written
//         back and loads again.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/qrnexception.h"
#include "keydb/qrndatastore.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "qrntestpair.h"
#include "store/pkcs11driverstorage.h"

using namespace PKCS11Driver;

namespace {

// A valid key item's key and certificate, made once.
const QRNTestPair& fixedPair() {
  static const QRNTestPair pair = makeTestPair();
  return pair;
}

void putU32(QRNBuffer& out, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out.append(b, sizeof b);
}
void putField(QRNBuffer& out, std::span<const uint8_t> bytes) {
  putU32(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes.data(), bytes.size());
}

// A store of one key item of the fixed pair with these attributes, through
// the body format (the only way to a store without a file).
std::unique_ptr<QRNDataStore> storeWithAttributes(std::span<const uint8_t> attributes) {
  static const uint8_t kId[QRNStoreItem::kIdLength] = {1};
  static const uint8_t kLabel[] = {'k', 'e', 'y'};
  const QRNTestPair& pair = fixedPair();
  QRNBuffer body;
  putField(body, {});
  putU32(body, 1);
  putField(body, kId);
  putField(body, kLabel);
  const uint8_t untrusted = 0;
  body.append(&untrusted, 1);
  putField(body, pair.privateKeyInfo.get());
  putField(body, pair.placeholder.get());
  putField(body, attributes);
  putU32(body, 0);
  putU32(body, 0);
  return QRNDataStoreCodec::decodeBody(body.get(), "fuzz item");
}

// Loads the store both ways; for each that loads, writes it back and loads
// that again. mustLoad: a refusal aborts.
void loadAndWriteBack(const QRNDataStore& store, bool mustLoad, bool objectItems = false) {
  for (const bool kept : {false, true}) {
    const bool objects = objectItems && kept;
    std::unique_ptr<Storage> storage;
    try {
      storage = std::make_unique<Storage>(store, false, kept, objects);
    } catch (const QRNException&) {
      if (mustLoad) std::abort();
      continue;
    }
    std::unique_ptr<QRNDataStore> next = store.clone();
    try {
      storage->writeTo(*next);
    } catch (const QRNException&) {
      continue;  // all or nothing: the content stays as it was
    }
    try {
      const Storage again(*next, false, kept, objects);
    } catch (const QRNException&) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] == 0x00) {
    std::unique_ptr<QRNDataStore> store;
    try {
      store = QRNDataStoreCodec::decodeBody(rest, "fuzz body");
    } catch (const QRNException&) {
      return 0;
    }
    loadAndWriteBack(*store, false);
    return 0;
  }
  if (data[0] == 0x04) {
    std::unique_ptr<QRNDataStore> store;
    try {
      store =
          QRNDataStoreCodec::decodeBody(rest, "fuzz body", QRNDataStoreCodec::kObjectItemsVersion);
    } catch (const QRNException&) {
      return 0;
    }
    // Secret-key and data items alone always load (unreadable ones give none).
    const bool onlyObjects = store->getKeyItems().empty() && store->getCertItems().empty() &&
                             store->getCertReqItems().empty();
    loadAndWriteBack(*store, onlyObjects, true);
    return 0;
  }
  loadAndWriteBack(*storeWithAttributes(rest), true);
  return 0;
}
