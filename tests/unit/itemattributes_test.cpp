// The attributes field of key-database items: class-tagged attribute
// entries, read without ever throwing, and what of them is public.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keydb/qrnitemattributes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using A = QRNItemAttributes;

QRNBuffer value(const std::string& s) { return QRNBuffer(std::string_view(s)); }
Bytes bytesOf(const QRNBuffer& b) { return Bytes(b.getValue(), b.getValue() + b.getLength()); }

// One entry of every class, with the values a careless codec loses (empty,
// NUL, a long one with a length beyond one byte).
const std::vector<QRNItemAttribute> kEntries = {
    {A::kCertificate, 0x3, value("cert label")},
    {A::kPrivateKey, 0x103, value(std::string("\x01", 1))},
    {A::kPublicKey, 0x102, QRNBuffer()},
    {A::kPrivateKey, 0x3, value(std::string("a\0b", 3))},
    {A::kPublicKey, 0x80000001, QRNBuffer(std::string(300, 'v'))},
    {7, 0xFFFFFFFF, value("unknown class")},
};

TEST(ItemAttributes, EncodingLayoutAndRoundTrip) {
  const QRNBuffer one = A::encode({{A::kPublicKey, 0x01020304, value("ab")}});
  EXPECT_EQ(bytesOf(one), (Bytes{2, 1, 2, 3, 4, 0, 0, 0, 2, 'a', 'b'}));

  const QRNBuffer field = A::encode(kEntries);
  const A::Decoded decoded = A::decode(field.get());
  EXPECT_FALSE(decoded.truncated);
  EXPECT_EQ(decoded.entries, kEntries);
  EXPECT_TRUE(A::encode({}).isEmpty());
  const A::Decoded none = A::decode({});
  EXPECT_TRUE(none.entries.empty());
  EXPECT_FALSE(none.truncated);
}

// A field cut anywhere gives the entries before the cut and says so.
TEST(ItemAttributes, TruncatedFieldsGiveTheWholeEntriesBeforeTheCut) {
  const Bytes first{1, 0, 0, 0, 3, 0, 0, 0, 2, 'l', 'b'};  // 11 bytes
  const Bytes second{2, 0, 0, 0, 2, 0, 0, 0, 1, 1};        // 10 bytes
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  const struct {
    const char* name;
    size_t length;  // of both
    size_t entries;
  } cases[] = {
      {"class byte only", 1, 0},
      {"inside the type", 3, 0},
      {"inside the length", 7, 0},
      {"header without its value", 9, 0},
      {"inside the value", 10, 0},
      {"after the first entry, class byte of the next", 12, 1},
      {"second entry one byte short", both.size() - 1, 1},
  };
  for (const auto& c : cases) {
    const A::Decoded d = A::decode(std::span<const uint8_t>(both.data(), c.length));
    EXPECT_TRUE(d.truncated) << c.name;
    EXPECT_EQ(d.entries.size(), c.entries) << c.name;
  }
  // A length beyond the field, however large, is a truncation, not a read.
  for (const uint32_t length : {12u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    Bytes bad = first;
    bad[5] = uint8_t(length >> 24), bad[6] = uint8_t(length >> 16), bad[7] = uint8_t(length >> 8),
    bad[8] = uint8_t(length);
    const A::Decoded d = A::decode(bad);
    EXPECT_TRUE(d.truncated) << length;
    EXPECT_TRUE(d.entries.empty()) << length;
  }
  EXPECT_FALSE(A::decode(both).truncated);
  EXPECT_EQ(A::decode(both).entries.size(), 2u);
}

TEST(ItemAttributes, PublicPartKeepsCertificateAndPublicKeyEntriesInOrder) {
  const QRNBuffer field = A::encode(kEntries);
  const QRNBuffer expected = A::encode({kEntries[0], kEntries[2], kEntries[4]});
  const QRNBuffer part = A::publicPart(field.get());
  EXPECT_EQ(part, expected);
  EXPECT_EQ(A::publicPart(part.get()), part);
  EXPECT_TRUE(A::publicPart({}).isEmpty());
  EXPECT_TRUE(A::publicPart(A::encode({kEntries[1], kEntries[3], kEntries[5]}).get()).isEmpty());

  // A truncated field: the public entries before the cut.
  Bytes cut = bytesOf(field);
  cut.resize(cut.size() - 1);
  EXPECT_EQ(A::publicPart(cut), A::encode({kEntries[0], kEntries[2], kEntries[4]}))
      << "the unknown-class entry at the end is cut, the others stay";
  cut = bytesOf(A::encode({kEntries[0], kEntries[4]}));
  cut.resize(cut.size() - 1);
  EXPECT_EQ(A::publicPart(cut), A::encode({kEntries[0]}));
}

TEST(ItemAttributes, OnlyAOneByteTrueFlagOnACertificateOrPublicKeyMarksPrivate) {
  const struct {
    const char* name;
    std::vector<QRNItemAttribute> entries;
    bool marked;
  } cases[] = {
      {"no entries", {}, false},
      {"certificate private", {{A::kCertificate, A::kPrivateType, value("\x01")}}, true},
      {"public key private", {{A::kPublicKey, A::kPrivateType, value("\x01")}}, true},
      {"any non-zero byte", {{A::kPublicKey, A::kPrivateType, value("\xff")}}, true},
      {"after other entries",
       {kEntries[0], kEntries[1], {A::kCertificate, A::kPrivateType, value("\x02")}},
       true},
      {"value 0", {{A::kCertificate, A::kPrivateType, value(std::string(1, '\0'))}}, false},
      {"empty value", {{A::kCertificate, A::kPrivateType, QRNBuffer()}}, false},
      {"two-byte value", {{A::kCertificate, A::kPrivateType, value("\x01\x01")}}, false},
      {"private key private", {{A::kPrivateKey, A::kPrivateType, value("\x01")}}, false},
      {"unknown class", {{0, A::kPrivateType, value("\x01")}}, false},
      {"another type", {{A::kCertificate, A::kPrivateType + 1, value("\x01")}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(A::marksPublicObjectPrivate(A::encode(c.entries).get()), c.marked) << c.name;
  }
  // A flag cut off by a truncation marks nothing; one before the cut does.
  Bytes field = bytesOf(A::encode({{A::kCertificate, A::kPrivateType, value("\x01")}}));
  const Bytes marked = field;
  field.pop_back();
  EXPECT_FALSE(A::marksPublicObjectPrivate(field));
  field = marked;
  field.push_back(A::kCertificate);
  EXPECT_TRUE(A::marksPublicObjectPrivate(field));
}

}  // namespace
