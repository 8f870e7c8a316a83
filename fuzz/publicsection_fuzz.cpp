// Fuzzes the reader of the key database's public section, the part of a
// file that is read without the password.
//
// The input is used two ways, chosen by its first byte:
//   0x89 (the magic's first byte): a whole file image. The header parser
//        runs on it, and for a third-version image the section it
//        delimits is decoded, as openPublic does for a file. (A section
//        starts with a u32 item count: 0x89 as its first byte announces
//        more items than any input can hold, so no section is lost here.)
//        A fourth-version image's section is decoded as of that version.
//   0x04: the rest is a fourth-version section (ending with data items;
//        0x04 too announces more items than an input holds).
//   else: the input is a public section.
// Every refusal must be kDataStoreUnusable. For a section that decodes to
// the view V:
//   - V is a read-only store with a public section, no token label and no
//     key in any item;
//   - encodePublicSection(V) drops the items of V that are marked private
//     and reduces each item's attributes to its public part, so it equals
//     the input exactly when no item is dropped or reduced (the encoding is
//     canonical), and otherwise holds the remaining items unchanged but for
//     their attributes;
//   - the section so derived is a fixed point: it decodes, and encodes to
//     itself. A reader that derives a section from what it decoded (every
//     writer does) thus never changes it again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "keydb/qrndatastore.h"
#include "keydb/qrnitemattributes.h"

namespace {

void expectRefusal(const QRNException& e) {
  if (e.getError() != qrnerr::kDataStoreUnusable) std::abort();
}

bool sameBytes(const QRNBuffer& a, std::span<const uint8_t> b) {
  return a.getLength() == b.size() &&
         (b.empty() || std::memcmp(a.getValue(), b.data(), b.size()) == 0);
}

bool shown(const QRNStoreItem& item) {
  return !QRNItemAttributes::marksPublicObjectPrivate(item.getAttributes().get());
}

bool reduced(const QRNStoreItem& item) {
  return !(QRNItemAttributes::publicPart(item.getAttributes().get()) == item.getAttributes());
}

// The common part of an item of V and of the derived section's item.
bool sameDerived(const QRNStoreItem& from, const QRNStoreItem& derived) {
  return from.getId() == derived.getId() && from.getLabel() == derived.getLabel() &&
         from.isTrusted() == derived.isTrusted() &&
         QRNItemAttributes::publicPart(from.getAttributes().get()) == derived.getAttributes();
}

// The items of `from` that are not marked private, matched in order against
// `derived`; same(a, b) compares what the kind adds.
template <class Item, class Same>
void expectDerivedList(const std::vector<Item>& from, const std::vector<Item>& derived,
                       Same same) {
  size_t next = 0;
  for (const Item& item : from) {
    if (!shown(item)) continue;
    if (next == derived.size() || !sameDerived(item, derived[next]) ||
        !same(item, derived[next])) {
      std::abort();
    }
    ++next;
  }
  if (next != derived.size()) std::abort();
}

void expectView(const QRNDataStore& view) {
  if (!view.isReadOnly() || !view.hasPublicSection() || !view.getLabel().empty()) std::abort();
  for (const auto& item : view.getKeyItems()) {
    if (!item.getKey().isEmpty()) std::abort();
  }
  for (const auto& item : view.getCertReqItems()) {
    if (!item.getPrivateKey().isEmpty()) std::abort();
  }
}

void fuzzSection(std::span<const uint8_t> section,
                 uint16_t version = QRNDataStoreCodec::kPublicSectionVersion) {
  std::unique_ptr<QRNDataStore> view;
  try {
    view = QRNDataStoreCodec::decodePublicSection(section, "fuzz section", version);
  } catch (const QRNException& e) {
    expectRefusal(e);
    return;
  }
  expectView(*view);

  bool canonical = true;
  auto check = [&](const auto& items) {
    for (const auto& item : items) canonical = canonical && shown(item) && !reduced(item);
  };
  check(view->getKeyItems());
  check(view->getCertItems());
  check(view->getCertReqItems());

  const QRNBuffer derived = QRNDataStoreCodec::encodePublicSection(*view);
  if (sameBytes(derived, section) != canonical) std::abort();

  std::unique_ptr<QRNDataStore> again;
  try {
    again = QRNDataStoreCodec::decodePublicSection(derived.get(), "derived section", version);
  } catch (const QRNException&) {
    std::abort();  // a derived section must always be readable
  }
  expectView(*again);
  expectDerivedList(view->getKeyItems(), again->getKeyItems(),
                    [](const QRNKeyCertItem& a, const QRNKeyCertItem& b) {
                      return a.getCertificate() == b.getCertificate();
                    });
  expectDerivedList(view->getCertItems(), again->getCertItems(),
                    [](const QRNCertItem& a, const QRNCertItem& b) {
                      return a.getCertificate() == b.getCertificate();
                    });
  expectDerivedList(view->getCertReqItems(), again->getCertReqItems(),
                    [](const QRNKeyCertReqItem& a, const QRNKeyCertReqItem& b) {
                      return a.getCertificationRequestInfo() == b.getCertificationRequestInfo();
                    });
  if (!sameBytes(QRNDataStoreCodec::encodePublicSection(*again), derived.get())) std::abort();
}

void fuzzImage(std::span<const uint8_t> image) {
  QRNDataStoreCodec::Header header;
  try {
    header = QRNDataStoreCodec::parseHeader(image, "fuzz image");
  } catch (const QRNException& e) {
    expectRefusal(e);
    return;
  }
  if (header.ciphertextOffset() + header.bodyLength + QRNDataStoreCodec::kTagLength !=
      image.size()) {
    std::abort();
  }
  if (!QRNDataStoreCodec::hasSectionLength(header.version)) {
    if (header.publicLength != 0) std::abort();
    return;
  }
  // Version 4 without a section announces a length of 0.
  if (header.publicLength == 0 && header.version == QRNDataStoreCodec::kObjectItemsVersion) return;
  fuzzSection(image.subspan(header.headerLength, header.publicLength), header.version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  if (size != 0 && data[0] == QRNDataStoreCodec::kMagic[0]) {
    fuzzImage(input);
  } else if (size != 0 && data[0] == 0x04) {
    // A section of version 4 (with data items).
    fuzzSection(input.subspan(1), QRNDataStoreCodec::kObjectItemsVersion);
  } else {
    fuzzSection(input);
  }
  return 0;
}
