// Fuzzes the key-database reader.
//
// Random bytes never carry a valid GCM tag, so the input is used three ways,
// chosen by its first byte:
//   0x89 (the magic's first byte): the input is a whole file image. The
//        header parser runs on it; when its KDF parameters are cheap the
//        image is also opened with the password "1234" (the seed files in
//        fuzz/corpus/datastore/ are sealed with it, so mutations of them
//        reach the body). An image with a public section must have one
//        exactly as its body derives it.
//   0x00: the rest is a plaintext body for the body decoder.
//   0x02: the rest is a plaintext body of the first format version; what
//        it decodes to must survive being written as the current version.
//   0x04: the rest is a plaintext body of version 4 (with secret-key and
//        data items) for the body decoder.
//   0x05: the same sealed as the body of an authentic version-4 image.
//   else: the rest is sealed as the body of an authentic image, which is
//        then opened, so decryption and decoding run end to end.
// Whatever is accepted must encode back to the very bytes it came from (the
// encoding is canonical), and every refusal must be one of the two errors
// callers rely on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "keydb/qrndatastore.h"

namespace {

const QRNPasswordEncryptor& password() {
  static const QRNPasswordEncryptor pin("1234", 4);
  return pin;
}

// Keeps each run well under a millisecond of KDF work.
bool cheap(const QRNKdfParams& p) { return p.n * p.r * p.p <= 1024; }

void expectRefusal(const QRNException& e, bool passwordMayBeWrong) {
  const int error = e.getError();
  if (error == qrnerr::kDataStoreUnusable) return;
  if (passwordMayBeWrong && error == qrnerr::kWrongPassword) return;
  std::abort();
}

void expectCanonical(const QRNDataStore& store, std::span<const uint8_t> body) {
  const QRNBuffer again = QRNDataStoreCodec::encodeBody(store);
  if (again.getLength() != body.size() ||
      (!body.empty() && std::memcmp(again.getValue(), body.data(), body.size()) != 0)) {
    std::abort();
  }
}

void fuzzImage(std::span<const uint8_t> image) {
  QRNDataStoreCodec::Header header;
  try {
    header = QRNDataStoreCodec::parseHeader(image, "fuzz input");
  } catch (const QRNException& e) {
    expectRefusal(e, false);
    return;
  }
  if (!header.params.isWithinLimits()) std::abort();
  const bool hasSection =
      header.version == QRNDataStoreCodec::kPublicSectionVersion ||
      (header.version == QRNDataStoreCodec::kObjectItemsVersion && header.publicLength != 0);
  if (!hasSection && header.publicLength != 0) std::abort();
  if (header.ciphertextOffset() + header.bodyLength + QRNDataStoreCodec::kTagLength !=
      image.size()) {
    std::abort();
  }
  if (!cheap(header.params)) return;
  try {
    const auto store = QRNDataStore::openImage(QRNBuffer(image.data(), image.size()), password());
    if (!store->isReadOnly() || store->hasPublicSection() != hasSection) std::abort();
    if (hasSection) {
      // Opened with the password, the section is what the body gives.
      const QRNBuffer section = QRNDataStoreCodec::encodePublicSection(*store);
      if (section.getLength() != header.publicLength ||
          (section.getLength() != 0 &&
           std::memcmp(section.getValue(), image.data() + header.headerLength,
                       section.getLength()) != 0)) {
        std::abort();
      }
    }
    const QRNBuffer body = QRNDataStoreCodec::encodeBody(*store);
    // Sealing it again and reopening gives the same content.
    const bool objectItems = !store->getSecretKeyItems().empty() || !store->getDataItems().empty();
    const auto again = QRNDataStore::openImage(
        QRNDataStoreCodec::sealBody(body.get(), password(), header.params, nullptr,
                                    QRNDataStoreCodec::versionFor(false, objectItems)),
        password());
    expectCanonical(*again, body.get());
  } catch (const QRNException& e) {
    expectRefusal(e, true);
  }
}

void fuzzBody(std::span<const uint8_t> body, uint16_t version = QRNDataStoreCodec::kVersion) {
  try {
    const auto store = QRNDataStoreCodec::decodeBody(body, "fuzz body", version);
    expectCanonical(*store, body);
  } catch (const QRNException& e) {
    expectRefusal(e, false);
  }
}

void fuzzFirstVersionBody(std::span<const uint8_t> body) {
  try {
    const auto store =
        QRNDataStoreCodec::decodeBody(body, "fuzz body", QRNDataStoreCodec::kFirstVersion);
    const QRNBuffer current = QRNDataStoreCodec::encodeBody(*store);
    const auto again = QRNDataStoreCodec::decodeBody(current.get(), "fuzz body");
    if (!again->sameContentAs(*store)) std::abort();
  } catch (const QRNException& e) {
    expectRefusal(e, false);
  }
}

void fuzzSealedBody(std::span<const uint8_t> body, uint16_t version = 0) {
  static const QRNKdfParams kCheap{2, 1, 1};
  const QRNBuffer image = QRNDataStoreCodec::sealBody(body, password(), kCheap, nullptr, version);
  try {
    const auto store = QRNDataStore::openImage(image, password());
    expectCanonical(*store, body);
  } catch (const QRNException& e) {
    // The password is right and the image authentic: only the body can be
    // refused.
    expectRefusal(e, false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data, size);
  if (data[0] == QRNDataStoreCodec::kMagic[0]) {
    fuzzImage(input);
  } else if (data[0] == 0) {
    fuzzBody(input.subspan(1));
  } else if (data[0] == 2) {
    fuzzFirstVersionBody(input.subspan(1));
  } else if (data[0] == 4) {
    fuzzBody(input.subspan(1), QRNDataStoreCodec::kObjectItemsVersion);
  } else if (data[0] == 5) {
    fuzzSealedBody(input.subspan(1), QRNDataStoreCodec::kObjectItemsVersion);
  } else {
    fuzzSealedBody(input.subspan(1));
  }
  return 0;
}
