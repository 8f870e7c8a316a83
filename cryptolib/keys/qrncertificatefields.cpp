#include "keys/qrncertificatefields.h"

#include <cstdint>

#include "base/qrnexception.h"
#include "keys/qrnx509.h"
#include "qrnder.h"

namespace {

// The light reader takes only what OpenSSL is sure to decode and encode back byte for
// byte: minimal DER lengths (OpenSSL re-encodes the serial number and the
// public key, and keeps the names as they came), a minimal positive serial
// number, unused bits 0 in the bit strings, and value types whose checks it
// repeats (OIDs, UTF-8, one-byte booleans, NULL without contents). It
// refuses by throwing from qrnder; read() turns that into nullopt.

using qrnder::Reader;
using qrnder::Tlv;

constexpr uint8_t kTagBoolean = 0x01;
constexpr uint8_t kTagUtf8String = 0x0C;
constexpr uint8_t kTagPrintableString = 0x13;
constexpr uint8_t kTagIa5String = 0x16;
constexpr uint8_t kTagUtcTime = 0x17;
constexpr uint8_t kTagGeneralizedTime = 0x18;
constexpr uint8_t kTagSet = 0x31;
constexpr uint8_t kTagExtensions = 0xA3;
// Longer names are left to OpenSSL, which caps what it keeps of one.
constexpr size_t kMostNameBytes = 64 * 1024;

// The next element with this tag, its length in the shortest form.
Tlv strict(Reader& reader, uint8_t tag) {
  const Tlv tlv = reader.next(tag);
  size_t header = 2;
  if (tlv.length >= 0x80) {
    for (size_t v = tlv.length; v != 0; v >>= 8) ++header;
  }
  if (tlv.size - tlv.length != header) qrnder::fail("length not in its shortest form");
  return tlv;
}

void checkOid(const Tlv& oid) {
  if (oid.length == 0 || (oid.content[oid.length - 1] & 0x80) != 0) qrnder::fail("bad OID");
  for (size_t i = 0; i < oid.length; ++i) {
    // A subidentifier does not start with a 0x80 padding byte.
    if (oid.content[i] == 0x80 && (i == 0 || (oid.content[i - 1] & 0x80) == 0)) {
      qrnder::fail("bad OID");
    }
  }
}

// AlgorithmIdentifier with parameters absent, NULL or an OID.
void checkAlgorithm(const Tlv& algorithm) {
  Reader reader(algorithm);
  checkOid(strict(reader, qrnder::kTagOid));
  if (reader.nextIs(qrnder::kTagNull)) {
    if (strict(reader, qrnder::kTagNull).length != 0) qrnder::fail("bad NULL");
  } else if (reader.nextIs(qrnder::kTagOid)) {
    checkOid(strict(reader, qrnder::kTagOid));
  }
  reader.expectEnd();
}

void checkWholeBytes(const Tlv& bits) {
  if (bits.length == 0 || bits.content[0] != 0) qrnder::fail("bit string with unused bits");
}

// Well-formed UTF-8 of Unicode scalar values, shortest forms only.
void checkUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = p[i];
    size_t more = 0;
    uint32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      more = 1;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      more = 2;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      more = 3;
      value = lead & 0x07;
    } else {
      qrnder::fail("bad UTF-8");
    }
    if (n - i <= more) qrnder::fail("bad UTF-8");
    for (size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) qrnder::fail("bad UTF-8");
      value = (value << 6) | (p[i + k] & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (value < kLeast[more] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      qrnder::fail("bad UTF-8");
    }
    i += more + 1;
  }
}

void checkName(const Tlv& name) {
  if (name.size > kMostNameBytes) qrnder::fail("long name");
  Reader rdns(name);
  while (!rdns.atEnd()) {
    Reader set(strict(rdns, kTagSet));
    if (set.atEnd()) qrnder::fail("empty RDN");
    while (!set.atEnd()) {
      Reader entry(strict(set, qrnder::kTagSequence));
      checkOid(strict(entry, qrnder::kTagOid));
      if (entry.atEnd()) qrnder::fail("attribute without value");
      const uint8_t tag = entry.nextIs(kTagUtf8String)        ? kTagUtf8String
                          : entry.nextIs(kTagPrintableString) ? kTagPrintableString
                                                              : kTagIa5String;
      const Tlv value = strict(entry, tag);
      if (tag == kTagUtf8String) checkUtf8(value.content, value.length);
      entry.expectEnd();
    }
  }
}

// Seconds since the epoch of a UTCTime or GeneralizedTime of the form
// YYMMDDHHMMSSZ or YYYYMMDDHHMMSSZ with every field in its range.
int64_t readTime(Reader& reader) {
  const bool utc = reader.nextIs(kTagUtcTime);
  const Tlv time = strict(reader, utc ? kTagUtcTime : kTagGeneralizedTime);
  const size_t digits = utc ? 12 : 14;
  if (time.length != digits + 1 || time.content[digits] != 'Z') qrnder::fail("bad time");
  for (size_t i = 0; i < digits; ++i) {
    if (time.content[i] < '0' || time.content[i] > '9') qrnder::fail("bad time");
  }
  size_t at = 0;
  auto field = [&](size_t width) {
    int64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v * 10 + (time.content[at++] - '0');
    return v;
  };
  int64_t year = utc ? field(2) : field(4);
  if (utc) year += year < 50 ? 2000 : 1900;
  const int64_t month = field(2), day = field(2), hour = field(2), minute = field(2),
                second = field(2);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) ||
      hour > 23 || minute > 59 || second > 59) {
    qrnder::fail("bad time");
  }
  // Days from the civil date (proleptic Gregorian calendar).
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

void checkExtensions(const Tlv& explicitExtensions) {
  Reader outer(explicitExtensions);
  Reader list(strict(outer, qrnder::kTagSequence));
  outer.expectEnd();
  if (list.atEnd()) qrnder::fail("empty extensions");
  while (!list.atEnd()) {
    Reader extension(strict(list, qrnder::kTagSequence));
    checkOid(strict(extension, qrnder::kTagOid));
    if (extension.nextIs(kTagBoolean)) {
      const Tlv critical = strict(extension, kTagBoolean);
      if (critical.length != 1 || critical.content[0] != 0xFF) qrnder::fail("bad BOOLEAN");
    }
    strict(extension, qrnder::kTagOctetString);
    extension.expectEnd();
  }
}

QRNCertificateFields readLight(const QRNBuffer& der) {
  Reader whole(der.getValue(), der.getLength());
  Reader certificate(strict(whole, qrnder::kTagSequence));
  whole.expectEnd();
  const Tlv tbs = strict(certificate, qrnder::kTagSequence);
  checkAlgorithm(strict(certificate, qrnder::kTagSequence));
  checkWholeBytes(strict(certificate, qrnder::kTagBitString));
  certificate.expectEnd();

  Reader fields(tbs);
  if (fields.nextIs(qrnder::kTagContext0)) {
    Reader version(strict(fields, qrnder::kTagContext0));
    const Tlv number = strict(version, qrnder::kTagInteger);
    version.expectEnd();
    if (number.length != 1 || (number.content[0] != 1 && number.content[0] != 2)) {
      qrnder::fail("version other than 2 or 3");
    }
  }
  const Tlv serial = strict(fields, qrnder::kTagInteger);
  if (serial.length == 0 || (serial.content[0] & 0x80) != 0 ||
      (serial.length > 1 && serial.content[0] == 0 && (serial.content[1] & 0x80) == 0)) {
    qrnder::fail("serial number not a minimal positive INTEGER");
  }
  checkAlgorithm(strict(fields, qrnder::kTagSequence));
  const Tlv issuer = strict(fields, qrnder::kTagSequence);
  checkName(issuer);
  Reader validity(strict(fields, qrnder::kTagSequence));
  const int64_t notBefore = readTime(validity);
  const int64_t notAfter = readTime(validity);
  validity.expectEnd();
  const Tlv subject = strict(fields, qrnder::kTagSequence);
  checkName(subject);
  const Tlv spki = strict(fields, qrnder::kTagSequence);
  Reader key(spki);
  checkAlgorithm(strict(key, qrnder::kTagSequence));
  checkWholeBytes(strict(key, qrnder::kTagBitString));
  key.expectEnd();
  if (fields.nextIs(kTagExtensions)) checkExtensions(strict(fields, kTagExtensions));
  fields.expectEnd();

  QRNCertificateFields out;
  out.subject = qrnder::wholeOf(subject);
  out.issuer = qrnder::wholeOf(issuer);
  out.serialNumber = qrnder::wholeOf(serial);
  out.subjectPublicKeyInfo = qrnder::wholeOf(spki);
  out.placeholder = notBefore == notAfter && notBefore == 0;
  return out;
}

}  // namespace

std::optional<QRNCertificateFields> QRNCertificateFields::read(const QRNBuffer& der) {
  try {
    return readLight(der);
  } catch (const QRNException&) {
    return std::nullopt;
  }
}

QRNCertificateFields QRNCertificateFields::of(const QRNBuffer& der) {
  if (std::optional<QRNCertificateFields> fields = read(der)) return std::move(*fields);
  const QRNASNx509Certificate certificate = QRNASNx509Certificate::decode(der);
  QRNCertificateFields out;
  out.subject = certificate.getSubjectDER();
  out.issuer = certificate.getIssuerDER();
  out.serialNumber = certificate.getSerialNumberDER();
  out.subjectPublicKeyInfo = certificate.getSubjectPublicKeyInfoDER();
  out.placeholder = certificate.isPlaceholder();
  return out;
}

QRNBuffer QRNCertificateFields::serialNumberContents() const {
  try {
    const qrnder::Tlv integer =
        qrnder::single(serialNumber.getValue(), serialNumber.getLength(), qrnder::kTagInteger);
    return QRNBuffer(integer.content, integer.length);
  } catch (const QRNException&) {
    return {};
  }
}
