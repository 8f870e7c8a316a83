// Internal to the library: its one DER reader and writer, for the key
// records it takes apart and builds (qrnkeyrecords, qrnkeyprotector,
// qrnkeyconversion) and for the DER it hands to OpenSSL.
//
// Records are read here rather than by OpenSSL's decoders for two reasons.
// A private key record is read at every private-key operation, and OpenSSL's
// ASN.1 templates allocate for every field (reading a record here costs a
// few hundred nanoseconds, OpenSSL's generic key decoders hundreds of
// microseconds). And OpenSSL's decoders draw the line elsewhere: they take
// indefinite lengths, which the records are refused for, and refuse
// INTEGERs with leading zero bytes, which the records have always been read
// with. Where an OpenSSL object is wanted anyway (a curve,
// DSA parameters, an ECPrivateKey), the element found here goes to
// OpenSSL's own d2i function.
//
// The reader takes definite lengths only (short or long form, at most
// sizeof(size_t) length bytes, minimal or not) and low tag numbers only (a
// first byte whose five low bits are all set is refused). It reads nothing
// outside the bytes it is given, and every refusal throws QRNASNException
// qrnerr::kAsnDecode. Elements point into those bytes, which must outlive
// them. The writer writes minimal DER.
#ifndef QRN_CRYPTOLIB_QRNDER_H
#define QRN_CRYPTOLIB_QRNDER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/qrnbuffer.h"

namespace qrnder {

inline constexpr uint8_t kTagInteger = 0x02;
inline constexpr uint8_t kTagBitString = 0x03;
inline constexpr uint8_t kTagOctetString = 0x04;
inline constexpr uint8_t kTagNull = 0x05;
inline constexpr uint8_t kTagOid = 0x06;
inline constexpr uint8_t kTagSequence = 0x30;
// The context-specific [0] and [1] of optional fields (PrivateKeyInfo,
// ECPrivateKey): constructed, and [1] primitive (an IMPLICIT BIT STRING).
inline constexpr uint8_t kTagContext0 = 0xA0;
inline constexpr uint8_t kTagContext1 = 0xA1;
inline constexpr uint8_t kTagContext1Primitive = 0x81;

// Throws QRNASNException qrnerr::kAsnDecode naming what did not decode.
[[noreturn]] void fail(const char* what);

// One element: its tag, its contents, and the whole of it (tag, length and
// contents). An absent optional element has size 0.
struct Tlv {
  uint8_t tag = 0;
  const uint8_t* content = nullptr;
  size_t length = 0;
  const uint8_t* start = nullptr;
  size_t size = 0;
};

// Reads consecutive elements of a byte range.
class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : p_(data), end_(data + length) {}
  // The elements inside a constructed element.
  explicit Reader(const Tlv& constructed) : Reader(constructed.content, constructed.length) {}

  bool atEnd() const { return p_ == end_; }
  // True when another element follows and has this tag.
  bool nextIs(uint8_t tag) const { return !atEnd() && *p_ == tag; }
  Tlv next();
  // The next element, refused unless it has this tag.
  Tlv next(uint8_t tag);
  // Refuses bytes left over.
  void expectEnd() const;

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The one element with this tag that makes up all of the bytes.
Tlv single(const uint8_t* data, size_t length, uint8_t tag);
inline Tlv single(const QRNBuffer& der, uint8_t tag) {
  return single(der.getValue(), der.getLength(), tag);
}

// A copy of the whole element; empty for an absent one.
QRNBuffer wholeOf(const Tlv& element);
// An INTEGER's contents without leading zero bytes (zero is empty). Any
// INTEGER with contents is taken, negative ones too.
QRNBuffer unsignedValue(const Tlv& integer, bool sensitive = false);
// A non-negative INTEGER that fits 64 bits.
uint64_t smallInteger(const Tlv& integer);
// Refuses a BIT STRING without its unused-bits byte or with more than 7.
void checkBitString(const Tlv& bits);

template <size_t N>
bool oidIs(const Tlv& oid, const uint8_t (&value)[N]) {
  return oid.tag == kTagOid && oid.length == N && std::memcmp(oid.content, value, N) == 0;
}

// Writing. A sensitive out stays sensitive while it grows.
void appendHeader(QRNBuffer& out, uint8_t tag, size_t length);
void appendElement(QRNBuffer& out, uint8_t tag, const uint8_t* content, size_t length);
inline void appendElement(QRNBuffer& out, uint8_t tag, const QRNBuffer& content) {
  appendElement(out, tag, content.getValue(), content.getLength());
}
template <size_t N>
void appendOid(QRNBuffer& out, const uint8_t (&value)[N]) {
  appendElement(out, kTagOid, value, N);
}
void appendNull(QRNBuffer& out);
// An unsigned big-endian value (leading zero bytes allowed) as a minimal
// INTEGER.
void appendUnsignedInteger(QRNBuffer& out, const uint8_t* value, size_t length);
inline void appendUnsignedInteger(QRNBuffer& out, const QRNBuffer& value) {
  appendUnsignedInteger(out, value.getValue(), value.getLength());
}

// The DER that OpenSSL's i2d function writes for value, as out's whole
// content. False when OpenSSL cannot encode it; the caller names the error.
template <class T, class I2d>
bool encodeWith(I2d i2d, const T* value, QRNBuffer& out) {
  const int n = i2d(value, nullptr);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  unsigned char* p = out.getValue();
  return i2d(value, &p) == n;
}

}  // namespace qrnder

#endif
