// delete and rename (kdbedit.h).
#include "kdbedit.h"

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "kdbdescribe.h"
#include "kdbstore.h"
#include "keydb/qrnitemattributes.h"

namespace kdbtool {
namespace {

// CKA_LABEL.
constexpr uint32_t kLabelType = 0x3;

// The attributes field without its CKA_LABEL entries. A field cut off inside
// an entry is kept as it is: re-encoding it would drop bytes the module
// reports as damaged, and the module then uses the item's label anyway.
QRNBuffer withoutLabels(const QRNBuffer& field) {
  QRNItemAttributes::Decoded decoded = QRNItemAttributes::decode(field.get());
  if (decoded.truncated) return field;
  const size_t before = decoded.entries.size();
  std::erase_if(decoded.entries,
                [](const QRNItemAttribute& entry) { return entry.type == kLabelType; });
  return decoded.entries.size() == before ? field : QRNItemAttributes::encode(decoded.entries);
}

// to takes from's identifier, trust and attributes (less their labels).
void carryOver(const QRNStoreItem& from, QRNStoreItem& to) {
  to.setId(from.getId());
  to.setTrusted(from.isTrusted());
  to.setAttributes(withoutLabels(from.getAttributes()));
}

template <class Item>
std::vector<Item> without(const std::vector<Item>& items, size_t index) {
  std::vector<Item> out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != index) out.push_back(items[i]);
  }
  return out;
}

void deleteItem(QRNDataStore& store, const ItemRef& ref) {
  switch (ref.kind) {
    case ItemRef::kKey:
      store.replaceKeyAndCertItems(without(store.getKeyItems(), ref.index), store.getCertItems());
      break;
    case ItemRef::kCert:
      store.replaceKeyAndCertItems(store.getKeyItems(), without(store.getCertItems(), ref.index));
      break;
    case ItemRef::kRequest:
      store.replaceCertReqItems(without(store.getCertReqItems(), ref.index));
      break;
    case ItemRef::kSecret:
      store.replaceObjectItems(without(store.getSecretKeyItems(), ref.index), store.getDataItems());
      break;
    case ItemRef::kData:
      store.replaceObjectItems(store.getSecretKeyItems(), without(store.getDataItems(), ref.index));
      break;
  }
}

// The items with the one at index replaced by a copy labelled label.
template <class Item, class Relabel>
std::vector<Item> relabelled(const std::vector<Item>& items, size_t index, Relabel relabel) {
  std::vector<Item> out = items;
  Item renamed = relabel(items[index]);
  carryOver(items[index], renamed);
  out[index] = std::move(renamed);
  return out;
}

void renameItem(QRNDataStore& store, const ItemRef& ref, const std::string& label) {
  const size_t i = ref.index;
  switch (ref.kind) {
    case ItemRef::kKey:
      store.replaceKeyAndCertItems(relabelled(store.getKeyItems(), i,
                                              [&](const QRNKeyCertItem& item) {
                                                return QRNKeyCertItem(item.getKey(),
                                                                      item.getCertificate(), label);
                                              }),
                                   store.getCertItems());
      break;
    case ItemRef::kCert:
      store.replaceKeyAndCertItems(
          store.getKeyItems(), relabelled(store.getCertItems(), i, [&](const QRNCertItem& item) {
            return QRNCertItem(item.getCertificate(), label);
          }));
      break;
    case ItemRef::kRequest:
      store.replaceCertReqItems(
          relabelled(store.getCertReqItems(), i, [&](const QRNKeyCertReqItem& item) {
            return QRNKeyCertReqItem(item.getCertificationRequestInfo(), item.getPrivateKey(),
                                     label);
          }));
      break;
    case ItemRef::kSecret:
      store.replaceObjectItems(relabelled(store.getSecretKeyItems(), i,
                                          [&](const QRNSecretKeyItem& item) {
                                            return QRNSecretKeyItem(item.getKeyType(),
                                                                    item.getValue(), label);
                                          }),
                               store.getDataItems());
      break;
    case ItemRef::kData:
      store.replaceObjectItems(store.getSecretKeyItems(),
                               relabelled(store.getDataItems(), i, [&](const QRNDataItem& item) {
                                 return QRNDataItem(item.getApplication(), item.getObjectId(),
                                                    item.getValue(), label, item.isPrivate());
                               }));
      break;
  }
}

// How many items of any kind carry label.
size_t countLabelled(const QRNDataStore& store, const std::string& label,
                     std::vector<ItemRef>* found = nullptr) {
  size_t count = 0;
  auto scan = [&](const auto& items, ItemRef::Kind kind) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].getLabel() != label) continue;
      ++count;
      if (found != nullptr) found->push_back({kind, i});
    }
  };
  scan(store.getKeyItems(), ItemRef::kKey);
  scan(store.getCertItems(), ItemRef::kCert);
  scan(store.getCertReqItems(), ItemRef::kRequest);
  scan(store.getSecretKeyItems(), ItemRef::kSecret);
  scan(store.getDataItems(), ItemRef::kData);
  return count;
}

}  // namespace

const char* kindName(ItemRef::Kind kind) {
  switch (kind) {
    case ItemRef::kKey:
      return "key";
    case ItemRef::kCert:
      return "cert";
    case ItemRef::kRequest:
      return "request";
    case ItemRef::kSecret:
      return "secret";
    case ItemRef::kData:
      return "data";
  }
  return "item";
}

ItemRef findItem(const QRNDataStore& store, const std::string& label) {
  std::vector<ItemRef> found;
  countLabelled(store, label, &found);
  if (found.empty()) {
    throw Failure{kExitFailed,
                  "no item is labelled " + quoted(label) + " (kdbtool list FILE shows the labels)"};
  }
  if (found.size() > 1) {
    throw Failure{kExitFailed, std::to_string(found.size()) + " items are labelled " +
                                   quoted(label) +
                                   "; which one is meant is unclear, so none is changed"};
  }
  return found[0];
}

int runDelete(const Options& o) {
  std::unique_ptr<QRNDataStore> opened = openStore(o, false);
  // Refused before the lock is taken when the file read with the PIN
  // already tells; the lookup under the lock is the one that counts.
  findItem(*opened, o.itemLabel);
  const char* kind = nullptr;
  changeUnderLock(std::move(opened), [&](QRNDataStore& store) {
    const ItemRef ref = findItem(store, o.itemLabel);
    kind = kindName(ref.kind);
    deleteItem(store, ref);
  });
  std::printf("deleted %s %s from %s\n", kind, quoted(o.itemLabel).c_str(), o.file.c_str());
  return kExitOk;
}

int runRename(const Options& o) {
  std::unique_ptr<QRNDataStore> opened = openStore(o, false);
  auto check = [&](const QRNDataStore& store) {
    const ItemRef ref = findItem(store, o.itemLabel);
    if (o.newLabel == o.itemLabel) return ref;
    if (countLabelled(store, o.newLabel) != 0) {
      throw Failure{kExitFailed, "another item is already labelled " + quoted(o.newLabel) +
                                     "; two items of one label would become one object "
                                     "group in the module (rename or delete that one first)"};
    }
    return ref;
  };
  check(*opened);
  const char* kind = nullptr;
  changeUnderLock(std::move(opened), [&](QRNDataStore& store) {
    const ItemRef ref = check(store);
    kind = kindName(ref.kind);
    renameItem(store, ref, o.newLabel);
  });
  std::printf("renamed %s %s to %s in %s\n", kind, quoted(o.itemLabel).c_str(),
              quoted(o.newLabel).c_str(), o.file.c_str());
  return kExitOk;
}

}  // namespace kdbtool
