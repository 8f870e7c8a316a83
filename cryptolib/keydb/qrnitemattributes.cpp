#include "keydb/qrnitemattributes.h"

#include <cstring>

#include "qrnbigendian.h"

namespace {

constexpr size_t kEntryHeader = 1 + 4 + 4;

using qrnbe::putU32;
using qrnbe::readU32;

bool isPublicClass(uint8_t objectClass) {
  return objectClass == QRNItemAttributes::kCertificate ||
         objectClass == QRNItemAttributes::kPublicKey;
}

}  // namespace

QRNBuffer QRNItemAttributes::encode(const std::vector<QRNItemAttribute>& entries) {
  QRNBuffer out;
  for (const QRNItemAttribute& entry : entries) {
    out.append(&entry.objectClass, 1);
    putU32(out, entry.type);
    putU32(out, static_cast<uint32_t>(entry.value.getLength()));
    out.append(entry.value.getValue(), entry.value.getLength());
  }
  return out;
}

namespace {

// Calls visit(objectClass, type, value, entry) for each whole entry of the
// field, in order; returns false when the field ends inside an entry.
template <class Visit>
bool forEachEntry(std::span<const uint8_t> field, Visit&& visit) {
  size_t pos = 0;
  while (pos < field.size()) {
    if (field.size() - pos < kEntryHeader) return false;
    const uint8_t* p = field.data() + pos;
    const uint32_t length = readU32(p + 5);
    if (length > field.size() - pos - kEntryHeader) return false;
    visit(p[0], readU32(p + 1), field.subspan(pos + kEntryHeader, length),
          field.subspan(pos, kEntryHeader + length));
    pos += kEntryHeader + length;
  }
  return true;
}

}  // namespace

QRNItemAttributes::Decoded QRNItemAttributes::decode(std::span<const uint8_t> field) {
  Decoded out;
  out.truncated = !forEachEntry(
      field, [&](uint8_t objectClass, uint32_t type, std::span<const uint8_t> value, auto) {
        out.entries.push_back({objectClass, type, QRNBuffer(value)});
      });
  return out;
}

QRNBuffer QRNItemAttributes::publicPart(std::span<const uint8_t> field) {
  QRNBuffer out(copyPublicPart(field, nullptr));
  copyPublicPart(field, out.getValue());
  return out;
}

size_t QRNItemAttributes::copyPublicPart(std::span<const uint8_t> field, uint8_t* out) {
  size_t length = 0;
  forEachEntry(field, [&](uint8_t objectClass, uint32_t, auto, std::span<const uint8_t> entry) {
    if (!isPublicClass(objectClass)) return;
    if (out != nullptr) std::memcpy(out + length, entry.data(), entry.size());
    length += entry.size();
  });
  return length;
}

bool QRNItemAttributes::marksPublicObjectPrivate(std::span<const uint8_t> field) {
  bool marked = false;
  forEachEntry(field, [&](uint8_t objectClass, uint32_t type, std::span<const uint8_t> value,
                          auto) {
    if (isPublicClass(objectClass) && type == kPrivateType && value.size() == 1 && value[0] != 0) {
      marked = true;
    }
  });
  return marked;
}
