#include "keydb/qrnitemattributes.h"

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

QRNItemAttributes::Decoded QRNItemAttributes::decode(std::span<const uint8_t> field) {
  Decoded out;
  size_t pos = 0;
  while (pos < field.size()) {
    if (field.size() - pos < kEntryHeader) {
      out.truncated = true;
      break;
    }
    const uint8_t* p = field.data() + pos;
    const uint32_t length = readU32(p + 5);
    if (length > field.size() - pos - kEntryHeader) {
      out.truncated = true;
      break;
    }
    out.entries.push_back({p[0], readU32(p + 1), QRNBuffer(p + kEntryHeader, length)});
    pos += kEntryHeader + length;
  }
  return out;
}

QRNBuffer QRNItemAttributes::publicPart(std::span<const uint8_t> field) {
  Decoded decoded = decode(field);
  std::erase_if(decoded.entries,
                [](const QRNItemAttribute& entry) { return !isPublicClass(entry.objectClass); });
  return encode(decoded.entries);
}

bool QRNItemAttributes::marksPublicObjectPrivate(std::span<const uint8_t> field) {
  for (const QRNItemAttribute& entry : decode(field).entries) {
    if (isPublicClass(entry.objectClass) && entry.type == kPrivateType &&
        entry.value.getLength() == 1 && entry.value.getValue()[0] != 0) {
      return true;
    }
  }
  return false;
}
