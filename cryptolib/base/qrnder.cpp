#include "qrnder.h"

#include "base/qrnerrors.h"
#include "base/qrnexception.h"

namespace qrnder {

void fail(const char* what) { QRN_THROW(QRNASNException, qrnerr::kAsnDecode, what); }

Tlv Reader::next() {
  Tlv tlv;
  tlv.start = p_;
  if (end_ - p_ < 2) fail("truncated element");
  tlv.tag = *p_++;
  if ((tlv.tag & 0x1F) == 0x1F) fail("unsupported tag");
  size_t length = *p_++;
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    if (count == 0 || count > sizeof(size_t) || static_cast<size_t>(end_ - p_) < count) {
      fail("bad length");
    }
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | *p_++;
  }
  if (length > static_cast<size_t>(end_ - p_)) fail("element overruns its container");
  tlv.content = p_;
  tlv.length = length;
  p_ += length;
  tlv.size = static_cast<size_t>(p_ - tlv.start);
  return tlv;
}

Tlv Reader::next(uint8_t tag) {
  const Tlv tlv = next();
  if (tlv.tag != tag) fail("unexpected element");
  return tlv;
}

void Reader::expectEnd() const {
  if (!atEnd()) fail("trailing bytes");
}

Tlv single(const uint8_t* data, size_t length, uint8_t tag) {
  Reader reader(data, length);
  const Tlv tlv = reader.next(tag);
  reader.expectEnd();
  return tlv;
}

QRNBuffer wholeOf(const Tlv& element) { return QRNBuffer(element.start, element.size); }

QRNBuffer unsignedValue(const Tlv& integer, bool sensitive) {
  if (integer.tag != kTagInteger || integer.length == 0) fail("not an INTEGER");
  size_t skip = 0;
  while (skip < integer.length && integer.content[skip] == 0) ++skip;
  QRNBuffer out;
  out.setSensitiveData(sensitive);
  out.assign(integer.content + skip, integer.length - skip);
  return out;
}

uint64_t smallInteger(const Tlv& integer) {
  if (integer.tag != kTagInteger || integer.length == 0 || (integer.content[0] & 0x80) != 0) {
    fail("not a non-negative INTEGER");
  }
  size_t skip = 0;
  while (skip < integer.length && integer.content[skip] == 0) ++skip;
  if (integer.length - skip > sizeof(uint64_t)) fail("INTEGER too large");
  uint64_t value = 0;
  for (size_t i = skip; i < integer.length; ++i) value = (value << 8) | integer.content[i];
  return value;
}

void checkBitString(const Tlv& bits) {
  if (bits.length == 0 || bits.content[0] > 7) fail("bad BIT STRING");
}

void appendHeader(QRNBuffer& out, uint8_t tag, size_t length) {
  uint8_t bytes[2 + sizeof(size_t)];
  bytes[0] = tag;
  if (length < 0x80) {
    bytes[1] = static_cast<uint8_t>(length);
    out.append(bytes, 2);
    return;
  }
  size_t count = 0;
  for (size_t v = length; v != 0; v >>= 8) ++count;
  bytes[1] = static_cast<uint8_t>(0x80 | count);
  for (size_t i = 0; i < count; ++i) {
    bytes[2 + i] = static_cast<uint8_t>(length >> (8 * (count - 1 - i)));
  }
  out.append(bytes, 2 + count);
}

void appendElement(QRNBuffer& out, uint8_t tag, const uint8_t* content, size_t length) {
  appendHeader(out, tag, length);
  out.append(content, length);
}

void appendNull(QRNBuffer& out) { appendHeader(out, kTagNull, 0); }

void appendUnsignedInteger(QRNBuffer& out, const uint8_t* value, size_t length) {
  size_t skip = 0;
  while (skip < length && value[skip] == 0) ++skip;
  const uint8_t* digits = value + skip;
  const size_t count = length - skip;
  // A first bit set would make the value negative; zero needs one byte.
  const bool pad = count == 0 || (digits[0] & 0x80) != 0;
  appendHeader(out, kTagInteger, count + (pad ? 1 : 0));
  const uint8_t zero = 0;
  if (pad) out.append(&zero, 1);
  out.append(digits, count);
}

}  // namespace qrnder
