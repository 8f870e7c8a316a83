// Fuzzes the reader of the item attributes field (QRNItemAttributes), which
// takes any bytes without throwing. For a field x decoded to entries E:
//   - encode(E) is a prefix of x: all of x when the decode reports no
//     truncation, shorter otherwise, and the rest of x is then a cut entry
//     (decoding it gives no entry and reports the truncation);
//   - decoding encode(E) gives E again, untruncated;
//   - the public part is the certificate and public-key entries of E in
//     order, and the public part of the public part is itself;
//   - whether the field marks its certificate or public key private does
//     not change when it is reduced to its public part.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "keydb/qrnitemattributes.h"

namespace {

bool isPublicClass(uint8_t objectClass) {
  return objectClass == QRNItemAttributes::kCertificate ||
         objectClass == QRNItemAttributes::kPublicKey;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using A = QRNItemAttributes;
  const std::span<const uint8_t> field(data, size);
  const A::Decoded decoded = A::decode(field);

  const QRNBuffer encoded = A::encode(decoded.entries);
  if (encoded.getLength() > size ||
      (encoded.getLength() != 0 && std::memcmp(encoded.getValue(), data, encoded.getLength()) != 0)) {
    std::abort();
  }
  if (decoded.truncated) {
    if (encoded.getLength() == size) std::abort();
    const A::Decoded rest = A::decode(field.subspan(encoded.getLength()));
    if (!rest.entries.empty() || !rest.truncated) std::abort();
  } else if (encoded.getLength() != size) {
    std::abort();
  }
  const A::Decoded again = A::decode(encoded.get());
  if (again.truncated || again.entries != decoded.entries) std::abort();

  std::vector<QRNItemAttribute> publicEntries;
  for (const QRNItemAttribute& entry : decoded.entries) {
    if (isPublicClass(entry.objectClass)) publicEntries.push_back(entry);
  }
  const QRNBuffer part = A::publicPart(field);
  if (!(part == A::encode(publicEntries))) std::abort();
  if (!(A::publicPart(part.get()) == part)) std::abort();
  if (A::marksPublicObjectPrivate(field) != A::marksPublicObjectPrivate(part.get())) {
    std::abort();
  }
  return 0;
}
