// Key records in DER, their password protection, and the conversions
// between records and OpenSSL keys.
//
// A private key is decrypted and converted at every cryptographic
// operation, so both run without OpenSSL's generic machinery: records are
// taken apart by a small DER reader (OpenSSL's ASN.1 templates allocate for
// every field, its generic key decoders cost hundreds of microseconds), the
// one-iteration PBKDF2 of the protection runs on an HMAC keyed once, and keys
// are built by type. RSA and DSA keys come from the type-specific decoders,
// which OpenSSL 3 deprecates but which remain its fast path. EC private keys
// are legacy EC_KEYs on one shared group per curve (building the group is
// most of the cost of a fresh key); the signature code signs them with
// ECDSA_do_sign, so they never need to be moved into the provider.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "qrnkeyrecords.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <bit>
#include <map>
#include <mutex>
#include <climits>
#include <cstring>
#include <mutex>

#include "qrnerrors.h"
#include "qrnexception.h"
#include "qrnkryutility.h"
#include "qrnlibctx.h"

// ---- DER reading and writing ------------------------------------------------

namespace {

// Reports a malformed record as a QRNASNException. It does not return, so callers use the checked
// value on the next line without an else branch.
[[noreturn]] void decodeError(const char* what) {
  QRN_THROW(QRNASNException, qrnerr::kAsnDecode, what);
}

// These are whole identifier bytes as they stand in the encoding, compared without masking:
// SEQUENCE is tag number 0x10 with the constructed bit 0x20 set, hence 0x30.
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagNull = 0x05;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;

// Contents of the object identifiers used here.
constexpr uint8_t kOidRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kOidDsa[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
constexpr uint8_t kOidDsaOiw[] = {0x2B, 0x0E, 0x03, 0x02, 0x0C};
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidPbes2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
constexpr uint8_t kOidPbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
constexpr uint8_t kOidHmacSha256[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
constexpr uint8_t kOidAes256Cbc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};

// One parsed element. The pointers reach into the bytes that were parsed and own nothing, so a
// Tlv, and each view struct below that holds one, is valid only while that buffer lives unchanged.
struct Tlv {
  uint8_t tag = 0;
  const uint8_t* content = nullptr;
  size_t length = 0;
  // The whole element: tag, length and contents; size 0 for an absent one.
  const uint8_t* start = nullptr;
  size_t size = 0;
};

// Reads consecutive DER elements of a byte range. Definite lengths and low
// tag numbers only (all that key records use).
class DerReader {
 public:
  // The reader keeps a cursor and an end pointer into memory it does not own. Building one from a
  // Tlv limits it to that element's contents, which is how nested structures are entered without
  // touching the outer reader's position.
  DerReader(const uint8_t* data, size_t length) : p_(data), end_(data + length) {}
  explicit DerReader(const Tlv& constructed)
      : DerReader(constructed.content, constructed.length) {}

  bool atEnd() const { return p_ == end_; }
  // Peeks without consuming, and is false at the end of the range. Optional fields are tested with
  // it before next() is called, since next() throws when no element is left.
  bool nextIs(uint8_t tag) const { return !atEnd() && *p_ == tag; }

  // Reads the element at the cursor and steps past its contents without looking inside them. Each
  // bound is checked before the bytes are touched, so a truncated or overlong element ends in
  // decodeError and not in a read past end_.
  Tlv next() {
    Tlv tlv;
    tlv.start = p_;
    // The shortest element is a tag and one length byte, such as NULL (05 00), so two bytes must
    // be there before either is read.
    if (end_ - p_ < 2) decodeError("truncated element");
    tlv.tag = *p_++;
    // Low five bits all set announce a tag number that continues in further bytes, which this
    // reader does not parse.
    if ((tlv.tag & 0x1F) == 0x1F) decodeError("unsupported tag");
    size_t length = *p_++;
    // With the top bit set, the low seven bits count the length bytes that follow. For 82 01 2C
    // the count is 2 and the loop gives (0x01 << 8) | 0x2C = 300.
    if (length & 0x80) {
      const size_t count = length & 0x7F;
      // A count of 0 is the indefinite form, which DER forbids. More bytes than a size_t holds
      // would shift the leading ones out of the value and make a huge length look small.
      if (count == 0 || count > sizeof(size_t) || static_cast<size_t>(end_ - p_) < count) {
        decodeError("bad length");
      }
      length = 0;
      for (size_t i = 0; i < count; ++i) length = (length << 8) | *p_++;
    }
    // The length is compared with the bytes that remain, not added to p_ first, because a huge
    // length could overflow the pointer and slip past the test.
    if (length > static_cast<size_t>(end_ - p_)) decodeError("element overruns its container");
    tlv.content = p_;
    tlv.length = length;
    p_ += length;
    tlv.size = static_cast<size_t>(p_ - tlv.start);
    return tlv;
  }

  // The tag is checked after the cursor has moved, so a mismatch cannot be retried with another
  // tag; the caller has to peek with nextIs() when there is a choice.
  Tlv next(uint8_t tag) {
    const Tlv tlv = next();
    if (tlv.tag != tag) decodeError("unexpected element");
    return tlv;
  }

  // Called once the known fields of a structure are read, so that extra data inside it is refused
  // and not silently ignored.
  void expectEnd() const {
    if (!atEnd()) decodeError("trailing bytes");
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The one element that makes up all of the bytes.
Tlv single(const uint8_t* data, size_t length, uint8_t tag) {
  // Refuses both a different outer tag and anything after the element, so a record with bytes
  // appended to it does not decode.
  DerReader reader(data, length);
  const Tlv tlv = reader.next(tag);
  reader.expectEnd();
  return tlv;
}

Tlv single(const QRNBuffer& buf, uint8_t tag) { return single(buf.getValue(), buf.getLength(), tag); }

// The buffer is marked sensitive before the bytes go in, so secret contents are not held in an
// unmarked buffer even for a moment.
QRNBuffer copyOf(const uint8_t* p, size_t n, bool sensitive = false) {
  QRNBuffer out;
  out.setSensitiveData(sensitive);
  out.assign(p, n);
  return out;
}

// Copies the element with its tag and length, so the result can be decoded again on its own. For
// an absent element the size is 0.
QRNBuffer wholeOf(const Tlv& tlv) { return copyOf(tlv.start, tlv.size); }

// An INTEGER's contents without leading zero bytes.
QRNBuffer unsignedValue(const Tlv& integer, bool sensitive = false) {
  // DER puts a zero byte before a positive number whose top bit is set, so 00 8F comes out as 8F.
  // The value zero comes out as an empty buffer, which appendUnsignedInteger turns back into 02 01
  // 00.
  if (integer.tag != kTagInteger || integer.length == 0) decodeError("not an INTEGER");
  size_t skip = 0;
  while (skip < integer.length && integer.content[skip] == 0) ++skip;
  return copyOf(integer.content + skip, integer.length - skip, sensitive);
}

// A small non-negative INTEGER.
uint64_t smallInteger(const Tlv& integer) {
  // A set top bit in the first byte means a negative number in two's complement, so it is refused
  // before the bytes are read as unsigned.
  if (integer.tag != kTagInteger || integer.length == 0 || (integer.content[0] & 0x80) != 0) {
    decodeError("not a non-negative INTEGER");
  }
  size_t skip = 0;
  while (skip < integer.length && integer.content[skip] == 0) ++skip;
  // Leading zeros are left out of the count, so a nine-byte encoding of 00 and eight value bytes
  // still fits. The contents 01 00 give 256.
  if (integer.length - skip > sizeof(uint64_t)) decodeError("INTEGER too large");
  uint64_t value = 0;
  for (size_t i = skip; i < integer.length; ++i) value = (value << 8) | integer.content[i];
  return value;
}

template <size_t N>
bool oidIs(const Tlv& oid, const uint8_t (&value)[N]) {
  // The array size N is part of the type, so the length is compared before memcmp reads, and an
  // identifier that merely begins with the same bytes does not match.
  return oid.tag == kTagOid && oid.length == N && std::memcmp(oid.content, value, N) == 0;
}

QRNKeyRecords::Algorithm algorithmOf(const Tlv& oid) {
  using QRNKeyRecords::Algorithm;
  if (oidIs(oid, kOidRsa)) return Algorithm::kRSA;
  // Two different identifiers are taken as DSA. An identifier that matches none gives kUnknown and
  // no error, so such a record can still be split into its parts; the conversions to OpenSSL keys
  // refuse it later.
  if (oidIs(oid, kOidDsa) || oidIs(oid, kOidDsaOiw)) return Algorithm::kDSA;
  if (oidIs(oid, kOidEcPublicKey)) return Algorithm::kEC;
  return Algorithm::kUnknown;
}

struct AlgorithmView {
  QRNKeyRecords::Algorithm algorithm = QRNKeyRecords::Algorithm::kUnknown;
  Tlv parameters;  // size 0 when absent
};

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
AlgorithmView readAlgorithmIdentifier(const Tlv& sequence) {
  DerReader reader(sequence);
  AlgorithmView view;
  view.algorithm = algorithmOf(reader.next(kTagOid));
  // The parameters may be of any type, so they are kept as an unread element. When they are absent
  // the Tlv keeps tag 0 and size 0, which the curve and DSA code tests for.
  if (!reader.atEnd()) view.parameters = reader.next();
  reader.expectEnd();
  return view;
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
//                                     subjectPublicKey BIT STRING }
struct PublicKeyView {
  AlgorithmView algorithm;
  Tlv bitString;
  const uint8_t* key = nullptr;  // the bits after the unused-bits byte
  size_t keyLength = 0;
};

// Splits the record without copying; the view points into der, so der must outlive it. The
// algorithm may be kUnknown, and the key bits are not decoded here.
PublicKeyView viewPublicKeyInfo(const QRNBuffer& der) {
  DerReader spki(single(der, kTagSequence));
  PublicKeyView view;
  view.algorithm = readAlgorithmIdentifier(spki.next(kTagSequence));
  view.bitString = spki.next(kTagBitString);
  spki.expectEnd();
  // The first content byte of a BIT STRING counts the unused bits in its last byte, so it must
  // exist and lie between 0 and 7. After this test, content + 1 and length - 1 are valid even when
  // no key bits follow.
  if (view.bitString.length == 0 || view.bitString.content[0] > 7) decodeError("bad BIT STRING");
  view.key = view.bitString.content + 1;
  view.keyLength = view.bitString.length - 1;
  return view;
}

// PrivateKeyInfo ::= SEQUENCE { version INTEGER, privateKeyAlgorithm
//   AlgorithmIdentifier, privateKey OCTET STRING, attributes [0] OPTIONAL,
//   publicKey [1] OPTIONAL (version 1 only) }
struct PrivateKeyView {
  AlgorithmView algorithm;
  Tlv key;  // the OCTET STRING
};

// Takes a plain pointer and length and returns a view into them. QRNKeyProtector also runs it
// purely as a check: before encrypting, and on decrypted bytes to recognise a wrong password.
PrivateKeyView viewPrivateKeyInfo(const uint8_t* data, size_t length) {
  DerReader p8(single(data, length, kTagSequence));
  if (smallInteger(p8.next(kTagInteger)) > 1) decodeError("unknown PrivateKeyInfo version");
  PrivateKeyView view;
  view.algorithm = readAlgorithmIdentifier(p8.next(kTagSequence));
  view.key = p8.next(kTagOctetString);
  // The optional fields must come in this order, attributes first. Both are stepped over unread,
  // so they are checked for length but do not reach the result.
  if (p8.nextIs(0xA0)) p8.next();
  // The public key field is accepted in its primitive (0x81) and its constructed (0xA1) form.
  // Whatever follows it fails in expectEnd.
  if (p8.nextIs(0x81) || p8.nextIs(0xA1)) p8.next();
  p8.expectEnd();
  return view;
}

// Writes the shortest DER length. Below 128 that is one byte; for 300 the loop counts two bytes
// and the output is 82 01 2C, the form that DerReader::next reads back.
void appendLength(QRNBuffer& out, size_t n) {
  uint8_t bytes[1 + sizeof(size_t)];
  if (n < 0x80) {
    bytes[0] = static_cast<uint8_t>(n);
    out.append(bytes, 1);
    return;
  }
  size_t count = 0;
  for (size_t v = n; v != 0; v >>= 8) ++count;
  bytes[0] = static_cast<uint8_t>(0x80 | count);
  for (size_t i = 0; i < count; ++i) bytes[1 + i] = static_cast<uint8_t>(n >> (8 * (count - 1 - i)));
  out.append(bytes, 1 + count);
}

// The length stands before the contents, so the contents must be complete first. That is why the
// encoders below build from the innermost element outwards, with one buffer for each level.
void appendElement(QRNBuffer& out, uint8_t tag, const uint8_t* content, size_t length) {
  out.append(&tag, 1);
  appendLength(out, length);
  out.append(content, length);
}

void appendElement(QRNBuffer& out, uint8_t tag, const QRNBuffer& content) {
  appendElement(out, tag, content.getValue(), content.getLength());
}

template <size_t N>
void appendOid(QRNBuffer& out, const uint8_t (&value)[N]) {
  appendElement(out, kTagOid, value, N);
}

// An unsigned big-endian value as a minimal DER INTEGER.
void appendUnsignedInteger(QRNBuffer& out, const uint8_t* value, size_t length) {
  size_t skip = 0;
  while (skip < length && value[skip] == 0) ++skip;
  const uint8_t* digits = value + skip;
  const size_t count = length - skip;
  // A set top bit would make the number negative, so a zero byte goes in front: 8F is written as
  // 02 02 00 8F. An empty or all-zero value has no digits left, and the same padding byte makes it
  // 02 01 00.
  const bool pad = count == 0 || (digits[0] & 0x80) != 0;
  out.append(&kTagInteger, 1);
  appendLength(out, count + (pad ? 1 : 0));
  const uint8_t zero = 0;
  if (pad) out.append(&zero, 1);
  out.append(digits, count);
}

void appendUnsignedInteger(QRNBuffer& out, const QRNBuffer& value) {
  appendUnsignedInteger(out, value.getValue(), value.getLength());
}

// Used for public and private RSA records alike. The parameters are written as an explicit NULL
// (05 00) and not left out, as the RSA identifier requires.
QRNBuffer rsaAlgorithmIdentifier() {
  QRNBuffer content;
  appendOid(content, kOidRsa);
  const uint8_t null[] = {kTagNull, 0x00};
  content.append(null, sizeof null);
  QRNBuffer out;
  appendElement(out, kTagSequence, content);
  return out;
}

}  // namespace

namespace QRNKeyRecords {

// Looks at the first inner element alone: a PrivateKeyInfo starts with its version INTEGER, while
// public key and encrypted records start with a SEQUENCE. It is a hint for choosing a decoder, not
// a validation, and it throws when the outer element is not a SEQUENCE.
bool looksLikePrivateKeyInfo(const QRNBuffer& der) {
  DerReader outer(der.getValue(), der.getLength());
  DerReader inner(outer.next(kTagSequence));
  return inner.nextIs(kTagInteger);
}

// Copies the parts out of the view, so the result does not depend on der. The bitString field
// keeps the tag, length and unused-bits byte, while publicKey holds the key bits alone.
PublicKeyInfo decodePublicKeyInfo(const QRNBuffer& der) {
  const PublicKeyView view = viewPublicKeyInfo(der);
  PublicKeyInfo info;
  info.algorithm = view.algorithm.algorithm;
  info.parameters = wholeOf(view.algorithm.parameters);
  info.bitString = wholeOf(view.bitString);
  info.publicKey = copyOf(view.key, view.keyLength);
  return info;
}

PrivateKeyInfo decodePrivateKeyInfo(const QRNBuffer& der) {
  const PrivateKeyView view = viewPrivateKeyInfo(der.getValue(), der.getLength());
  PrivateKeyInfo info;
  info.algorithm = view.algorithm.algorithm;
  info.parameters = wholeOf(view.algorithm.parameters);
  // Takes the contents of the OCTET STRING without its header and marks the copy sensitive. For
  // RSA this is what decodeRSAPrivateKey expects.
  info.privateKey = copyOf(view.key.content, view.key.length, true);
  return info;
}

RSAPublicKey decodeRSAPublicKey(const QRNBuffer& der) {
  DerReader reader(single(der, kTagSequence));
  RSAPublicKey key;
  key.modulus = unsignedValue(reader.next(kTagInteger));
  key.publicExponent = unsignedValue(reader.next(kTagInteger));
  reader.expectEnd();
  return key;
}

// The fields are read by position, so the order of these lines is the format. Modulus and public
// exponent go to ordinary buffers, and the six values after them are marked sensitive.
RSAPrivateKey decodeRSAPrivateKey(const QRNBuffer& der) {
  DerReader reader(single(der, kTagSequence));
  if (smallInteger(reader.next(kTagInteger)) > 1) decodeError("unknown RSAPrivateKey version");
  RSAPrivateKey key;
  key.modulus = unsignedValue(reader.next(kTagInteger));
  key.publicExponent = unsignedValue(reader.next(kTagInteger));
  key.privateExponent = unsignedValue(reader.next(kTagInteger), true);
  key.prime1 = unsignedValue(reader.next(kTagInteger), true);
  key.prime2 = unsignedValue(reader.next(kTagInteger), true);
  key.exponent1 = unsignedValue(reader.next(kTagInteger), true);
  key.exponent2 = unsignedValue(reader.next(kTagInteger), true);
  key.coefficient = unsignedValue(reader.next(kTagInteger), true);
  // The additional primes are stepped over and have no place in the result, so
  // encodeRSAPrivateKeyInfo writes version 0 with two primes.
  if (reader.nextIs(kTagSequence)) reader.next();  // otherPrimeInfos of a version-1 key
  reader.expectEnd();
  return key;
}

DSAParameters decodeDSAParameters(const QRNBuffer& der) {
  DerReader reader(single(der, kTagSequence));
  DSAParameters params;
  params.p = unsignedValue(reader.next(kTagInteger));
  params.q = unsignedValue(reader.next(kTagInteger));
  params.g = unsignedValue(reader.next(kTagInteger));
  reader.expectEnd();
  return params;
}

QRNBuffer decodeInteger(const QRNBuffer& der) { return unsignedValue(single(der, kTagInteger)); }

// Returns the whole element with its header, unlike decodeInteger, which returns the bare value
// without leading zeros.
QRNBuffer decodeBitString(const QRNBuffer& der) {
  const Tlv bits = single(der, kTagBitString);
  if (bits.length == 0 || bits.content[0] > 7) decodeError("bad BIT STRING");
  return wholeOf(bits);
}

QRNBuffer encodeRSAPublicKeyInfo(const QRNBuffer& modulus, const QRNBuffer& publicExponent) {
  QRNBuffer integers;
  appendUnsignedInteger(integers, modulus);
  appendUnsignedInteger(integers, publicExponent);
  QRNBuffer bits;
  const uint8_t noUnusedBits = 0;
  // The key is a whole number of bytes, so the unused-bits count is 0. It must go in before the
  // RSAPublicKey sequence, because it is the first content byte of the BIT STRING.
  bits.append(&noUnusedBits, 1);
  appendElement(bits, kTagSequence, integers);
  QRNBuffer content = rsaAlgorithmIdentifier();
  appendElement(content, kTagBitString, bits);
  QRNBuffer out;
  appendElement(out, kTagSequence, content);
  return out;
}

QRNBuffer encodeRSAPrivateKeyInfo(const RSAPrivateKey& key) {
  const uint8_t version0[] = {kTagInteger, 0x01, 0x00};
  QRNBuffer integers;
  // Each buffer on the way from the integers to the finished record holds the private key in
  // clear, so each one is marked sensitive before anything is added to it.
  integers.setSensitiveData();
  integers.append(version0, sizeof version0);
  for (const QRNBuffer* part : {&key.modulus, &key.publicExponent, &key.privateExponent,
                                &key.prime1, &key.prime2, &key.exponent1, &key.exponent2,
                                &key.coefficient}) {
    appendUnsignedInteger(integers, *part);
  }
  QRNBuffer rsaKey;
  rsaKey.setSensitiveData();
  appendElement(rsaKey, kTagSequence, integers);
  QRNBuffer content;
  content.setSensitiveData();
  // This is the version of the PrivateKeyInfo; the one written further up belongs to the
  // RSAPrivateKey nested inside it. Both happen to be 0.
  content.append(version0, sizeof version0);
  content.append(rsaAlgorithmIdentifier());
  appendElement(content, kTagOctetString, rsaKey);
  QRNBuffer out;
  out.setSensitiveData();
  appendElement(out, kTagSequence, content);
  return out;
}

QRNBuffer keyIdentifier(const QRNBuffer& subjectPublicKeyInfo) {
  const PublicKeyInfo info = decodePublicKeyInfo(subjectPublicKeyInfo);
  if (info.algorithm == Algorithm::kRSA) {
    // RSA keys are identified by the SHA-1 of the modulus without leading zero bytes. Other keys
    // use the SHA-1 of the whole BIT STRING element, header included. Hashing any other form of
    // the same key would change its identifier.
    const QRNBuffer modulus = decodeRSAPublicKey(info.publicKey).modulus;
    return QRNKRYUtility::digestData_SHA1(modulus.getValue(), modulus.getLength());
  }
  return QRNKRYUtility::digestData_SHA1(info.bitString.getValue(), info.bitString.getLength());
}

}  // namespace QRNKeyRecords

// ---- OpenSSL helpers ----------------------------------------------------------

namespace {

// The deleters below let unique_ptr own OpenSSL objects, so a throw from one of the error helpers
// frees them. Where OpenSSL takes an object over, release() must follow the successful call, or
// the object is freed twice.
struct FreePKey {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct FreeRsa {
  void operator()(RSA* p) const { RSA_free(p); }
};
struct FreeDsa {
  void operator()(DSA* p) const { DSA_free(p); }
};
struct FreeEcKey {
  void operator()(EC_KEY* p) const { EC_KEY_free(p); }
};
struct FreeP8 {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct FreeBn {
  // Clears the number before freeing it, because these BIGNUMs can hold the private DSA value x.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct FreeBnCtx {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct FreeAsnInteger {
  // An ASN1_INTEGER is an ASN1_STRING underneath, so this call fits it. It wipes the contents,
  // which may be a private value on its way to a BIGNUM.
  void operator()(ASN1_INTEGER* p) const { ASN1_STRING_clear_free(p); }
};
struct FreeAsnObject {
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
struct FreeCipherCtx {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct FreeKdfCtx {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct FreeMacCtx {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

using PKeyPtr = std::unique_ptr<EVP_PKEY, FreePKey>;

// OpenSSL's error queue belongs to the calling thread and thereby to the
// host application: whatever our calls add is dropped again.
class ErrorMark {
 public:
  // Declare one ahead of the first OpenSSL call and of the smart pointers in a function. It is
  // then destroyed after them, on a throw as well, and also drops errors raised while they are
  // freed.
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// For an OpenSSL operation or algorithm that fails although the record itself was readable;
// malformed input goes to decodeError instead.
[[noreturn]] void keyError(const char* what) {
  QRN_THROW(QRNKRYException, qrnerr::kFailed, what);
}

// For a key that is well formed but of an algorithm, curve or kind that cannot be used here. The
// separate code lets a caller tell this from a damaged record.
[[noreturn]] void unsupported(const char* what) {
  QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, what);
}

// The d2i functions take a signed long, which has 32 bits on some platforms. The limit of INT_MAX
// keeps the conversion from turning negative on any of them.
long lengthOf(size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) decodeError("record too long");
  return static_cast<long>(n);
}

// Algorithms and contexts fetched once from the library context.
struct Fetched {
  EVP_CIPHER* aes256cbc = nullptr;
  EVP_KDF* pbkdf2 = nullptr;
  EVP_MAC* hmac = nullptr;

  // A fetch that fails leaves a null pointer and does not throw, so the object is still complete
  // and its destructor frees whatever was obtained.
  Fetched() {
    OSSL_LIB_CTX* ctx = qrnLibCtx();
    aes256cbc = EVP_CIPHER_fetch(ctx, "AES-256-CBC", nullptr);
    pbkdf2 = EVP_KDF_fetch(ctx, "PBKDF2", nullptr);
    hmac = EVP_MAC_fetch(ctx, "HMAC", nullptr);
  }
  ~Fetched() {
    EVP_MAC_free(hmac);
    EVP_KDF_free(pbkdf2);
    EVP_CIPHER_free(aes256cbc);
  }
  Fetched(const Fetched&) = delete;
  Fetched& operator=(const Fetched&) = delete;
};

Fetched& fetched() {
  // Built once, on the first call, with the thread-safe initialisation of a local static. Because
  // the constructor ends normally even after a failed fetch, the fetch is not repeated; the test
  // below throws again on each later call.
  static Fetched algorithms;
  if (algorithms.aes256cbc == nullptr || algorithms.pbkdf2 == nullptr ||
      algorithms.hmac == nullptr) {
    keyError("AES-256-CBC, PBKDF2 or HMAC unavailable");
  }
  return algorithms;
}

}  // namespace

// ---- password protection of PrivateKeyInfo records --------------------------

namespace {

constexpr size_t kKeyLength = 32;  // AES-256, and the HMAC-SHA256 output
constexpr size_t kIvLength = 16;
constexpr size_t kSaltLength = 16;

// Holds a derived key on the stack and wipes it on the way out, also when an exception passes
// through. It cannot be copied, so no second copy is left unwiped.
class WipedKey {
 public:
  WipedKey() = default;
  ~WipedKey() { qrnWipe(bytes, sizeof bytes); }
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
  uint8_t bytes[kKeyLength] = {};
};

// The parameters of the one scheme these records use: PBES2 with PBKDF2
// (HMAC-SHA256, a 32-byte key) and AES-256-CBC.
struct Pbes2View {
  // The salt, IV and data pointers reach into the encrypted record, which must stay alive until
  // decryption is done.
  const uint8_t* salt = nullptr;
  size_t saltLength = 0;
  uint64_t iterations = 0;
  const uint8_t* iv = nullptr;
  Tlv encryptedData;
};

// EncryptedPrivateKeyInfo ::= SEQUENCE {
//   encryptionAlgorithm SEQUENCE { pbes2, SEQUENCE {
//     keyDerivationFunc SEQUENCE { pbkdf2, SEQUENCE { salt OCTET STRING,
//       iterationCount INTEGER, keyLength INTEGER OPTIONAL,
//       prf AlgorithmIdentifier DEFAULT hmacWithSHA1 } },
//     encryptionScheme SEQUENCE { aes256-CBC, iv OCTET STRING } } },
//   encryptedData OCTET STRING }
Pbes2View viewEncryptedPrivateKeyInfo(const QRNBuffer& der) {
  // Each nested SEQUENCE gets its own reader, and expectEnd closes it, so nothing unexpected is
  // passed over at any level. A valid PBES2 record with other algorithms is refused as well, since
  // the code handles a single combination.
  DerReader epki(single(der, kTagSequence));
  DerReader algorithm(epki.next(kTagSequence));
  Pbes2View view;
  view.encryptedData = epki.next(kTagOctetString);
  epki.expectEnd();

  if (!oidIs(algorithm.next(kTagOid), kOidPbes2)) decodeError("not a PBES2 record");
  DerReader pbes2(algorithm.next(kTagSequence));
  algorithm.expectEnd();

  DerReader kdf(pbes2.next(kTagSequence));
  if (!oidIs(kdf.next(kTagOid), kOidPbkdf2)) decodeError("PBES2 key derivation");
  DerReader kdfParams(kdf.next(kTagSequence));
  kdf.expectEnd();
  const Tlv salt = kdfParams.next(kTagOctetString);
  view.salt = salt.content;
  view.saltLength = salt.length;
  view.iterations = smallInteger(kdfParams.next(kTagInteger));
  // PBKDF2 is defined for one iteration or more. The value 1 is valid and takes the short route in
  // deriveKey.
  if (view.iterations == 0) decodeError("PBKDF2 iteration count");
  // The key length is optional. When present it must be 32, the size that deriveKey produces, so a
  // record that states 16 is refused.
  if (kdfParams.nextIs(kTagInteger) && smallInteger(kdfParams.next()) != kKeyLength) {
    decodeError("PBKDF2 key length");
  }
  // The field has a default of HMAC-SHA1, so a record without it asks for a different function. It
  // is refused here rather than decrypted with the wrong key.
  if (!kdfParams.nextIs(kTagSequence)) decodeError("PBKDF2 pseudo-random function");
  DerReader prf(kdfParams.next());
  kdfParams.expectEnd();
  if (!oidIs(prf.next(kTagOid), kOidHmacSha256)) decodeError("PBKDF2 pseudo-random function");
  // Writers differ on whether the identifier carries a NULL, so both forms are accepted. protect()
  // writes it.
  if (prf.nextIs(kTagNull)) prf.next();
  prf.expectEnd();

  DerReader scheme(pbes2.next(kTagSequence));
  pbes2.expectEnd();
  if (!oidIs(scheme.next(kTagOid), kOidAes256Cbc)) decodeError("PBES2 encryption scheme");
  const Tlv iv = scheme.next(kTagOctetString);
  scheme.expectEnd();
  // The IV goes to the cipher as a bare pointer, and AES-CBC reads 16 bytes from it whatever its
  // real length, so this test prevents a read past the element.
  if (iv.length != kIvLength) decodeError("PBES2 IV");
  view.iv = iv.content;
  return view;
}

// AES-256-CBC with PKCS#7 padding, into a sensitive buffer.
QRNBuffer runCipher(bool encrypt, const WipedKey& key, const uint8_t* iv, const uint8_t* in,
                    size_t length) {
  // OpenSSL counts in int. Leaving 16 bytes of headroom keeps the cast of length, and the sum n1 +
  // n2 below, within range.
  if (length > static_cast<size_t>(INT_MAX) - kIvLength) decodeError("record too long");
  std::unique_ptr<EVP_CIPHER_CTX, FreeCipherCtx> ctx(EVP_CIPHER_CTX_new());
  QRNBuffer out;
  out.setSensitiveData();
  // Padding adds between 1 and 16 bytes. Encrypting 100 bytes gives 96 from the update and 16 from
  // the final call, 112 in all, within the 116 reserved. Decrypting those 112 gives 96 and then 4.
  out.resize(length + kIvLength);
  int n1 = 0, n2 = 0;
  if (ctx == nullptr ||
      EVP_CipherInit_ex2(ctx.get(), fetched().aes256cbc, key.bytes, iv, encrypt ? 1 : 0,
                         nullptr) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.getValue(), &n1, in, static_cast<int>(length)) != 1) {
    keyError("AES-256-CBC");
  }
  if (EVP_CipherFinal_ex(ctx.get(), out.getValue() + n1, &n2) != 1) {
    // Wrong password or damaged record: the padding does not check.
    decodeError("EncryptedPrivateKeyInfo does not decrypt");
  }
  // Cuts the buffer to what was really written; on decryption this is what removes the padding.
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

const uint8_t kNothing = 0;

// An empty password or salt may come with a null pointer, which OpenSSL can read as "not given"
// rather than "of length zero". A pointer to a dummy byte with length 0 keeps the two apart.
const uint8_t* nonNull(const uint8_t* p) { return p != nullptr ? p : &kNothing; }

}  // namespace

// Keys an HMAC with the password once and keeps it as a template, so deriveKey can copy it and
// skip the key setup for each record. The password is kept as well, because the general PBKDF2
// route needs it.
QRNKeyProtector::QRNKeyProtector(const QRNBuffer& password) {
  password_.setSensitiveData();
  password_.assign(password.getValue(), password.getLength());
  const ErrorMark mark;
  std::unique_ptr<EVP_MAC_CTX, FreeMacCtx> hmac(EVP_MAC_CTX_new(fetched().hmac));
  // The OSSL_PARAM constructors take a non-const char pointer, hence the local array. The size 0
  // passed below tells OpenSSL to measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (hmac == nullptr || EVP_MAC_init(hmac.get(), nonNull(password_.getValue()),
                                      password_.getLength(), params) != 1) {
    keyError("HMAC-SHA256");
  }
  // The member uses a different deleter type, so ownership moves by release and reset. This
  // happens after the key setup succeeded, so a constructed object has a usable template.
  hmac_.reset(hmac.release());
}

QRNKeyProtector::~QRNKeyProtector() = default;

void QRNKeyProtector::FreeMac::operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }

void QRNKeyProtector::deriveKey(const uint8_t* salt, size_t saltLength, uint64_t iterations,
                                uint8_t* key) const {
  // Both routes give the same 32 bytes for one iteration, so records do not depend on which was
  // taken. The short one feeds data to a duplicate, and the template in hmac_ stays as the
  // constructor left it.
  if (iterations == 1) {
    // PBKDF2 with one iteration and a key no longer than the HMAC output
    // is the first block alone: HMAC(password, salt || INT(1)).
    std::unique_ptr<EVP_MAC_CTX, FreeMacCtx> ctx(EVP_MAC_CTX_dup(hmac_.get()));
    static const uint8_t kBlockOne[] = {0, 0, 0, 1};
    size_t n = 0;
    // The output length is checked too: key must receive exactly 32 bytes, or part of it would
    // keep its initial zeros and be used as a key.
    if (ctx == nullptr || EVP_MAC_update(ctx.get(), nonNull(salt), saltLength) != 1 ||
        EVP_MAC_update(ctx.get(), kBlockOne, sizeof kBlockOne) != 1 ||
        EVP_MAC_final(ctx.get(), key, &n, kKeyLength) != 1 || n != kKeyLength) {
      keyError("PBKDF2");
    }
    return;
  }
  std::unique_ptr<EVP_KDF_CTX, FreeKdfCtx> ctx(EVP_KDF_CTX_new(fetched().pbkdf2));
  // With this set to 1, OpenSSL skips its SP 800-132 minimums for salt length, iterations and key
  // length. Otherwise it could refuse, for example, a count of 2, which the record format allows.
  int pkcs5 = 1;  // the caller decides how strong the password is
  char digest[] = "SHA256";
  // The parameters hold pointers to password_, the salt and these locals, all of which must live
  // until EVP_KDF_derive returns. The const_casts satisfy the constructor's signature; the
  // derivation just reads the bytes.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<uint8_t*>(nonNull(password_.getValue())),
                                        password_.getLength()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<uint8_t*>(nonNull(salt)), saltLength),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_KDF_derive(ctx.get(), key, kKeyLength, params) != 1) {
    keyError("PBKDF2");
  }
}

QRNBuffer QRNKeyProtector::protect(const QRNBuffer& privateKeyInfo, int iterations) const {
  viewPrivateKeyInfo(privateKeyInfo.getValue(), privateKeyInfo.getLength());  // refuse others
  // Must come before the cast to uint64_t below, where -1 would turn into 18446744073709551615
  // iterations.
  if (iterations < 1) keyError("PBKDF2 iteration count");
  const ErrorMark mark;
  // Salt and IV are drawn anew on each call, so the same key under the same password gives a
  // different record every time. Both are stored in the record, since unprotect needs them.
  const QRNBuffer salt = QRNKRYUtility::generateRandomData(kSaltLength, nullptr, nullptr);
  const QRNBuffer iv = QRNKRYUtility::generateRandomData(kIvLength, nullptr, nullptr);
  WipedKey key;
  deriveKey(salt.getValue(), salt.getLength(), static_cast<uint64_t>(iterations), key.bytes);
  const QRNBuffer encrypted =
      runCipher(true, key, iv.getValue(), privateKeyInfo.getValue(), privateKeyInfo.getLength());

  // From here the record is put together from the inside out, in the structure that
  // viewEncryptedPrivateKeyInfo takes apart. A change to a field here needs the matching change
  // there, or new records no longer open.
  QRNBuffer kdfParams;
  appendElement(kdfParams, kTagOctetString, salt);
  const uint32_t count = static_cast<uint32_t>(iterations);
  // The count is spread over four big-endian bytes, and appendUnsignedInteger drops the leading
  // zeros: 2048 becomes 00 00 08 00 and is written as 02 02 08 00.
  const uint8_t countBytes[] = {static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                                static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  appendUnsignedInteger(kdfParams, countBytes, sizeof countBytes);
  QRNBuffer prf;
  appendOid(prf, kOidHmacSha256);
  const uint8_t null[] = {kTagNull, 0x00};
  prf.append(null, sizeof null);
  appendElement(kdfParams, kTagSequence, prf);
  QRNBuffer kdf;
  appendOid(kdf, kOidPbkdf2);
  appendElement(kdf, kTagSequence, kdfParams);
  QRNBuffer scheme;
  appendOid(scheme, kOidAes256Cbc);
  appendElement(scheme, kTagOctetString, iv);
  QRNBuffer pbes2Params;
  appendElement(pbes2Params, kTagSequence, kdf);
  appendElement(pbes2Params, kTagSequence, scheme);
  QRNBuffer algorithm;
  appendOid(algorithm, kOidPbes2);
  appendElement(algorithm, kTagSequence, pbes2Params);
  QRNBuffer content;
  appendElement(content, kTagSequence, algorithm);
  appendElement(content, kTagOctetString, encrypted);
  // This buffer is not marked sensitive, because it holds the ciphertext and the public parameters
  // but no key in clear.
  QRNBuffer out;
  appendElement(out, kTagSequence, content);
  return out;
}

// Reverses protect: parse the parameters, derive the key from them, decrypt, and check that the
// result is a key record. A wrong password surfaces as a QRNASNException from either the padding
// test or that last check.
QRNBuffer QRNKeyProtector::unprotect(const QRNBuffer& encryptedPrivateKeyInfo) const {
  const Pbes2View view = viewEncryptedPrivateKeyInfo(encryptedPrivateKeyInfo);
  const ErrorMark mark;
  WipedKey key;
  deriveKey(view.salt, view.saltLength, view.iterations, key.bytes);
  // A wrong key leaves random bytes, and about one time in 256 the last one is 01, which is valid
  // padding of a single byte. runCipher then succeeds with garbage, so its success alone proves
  // nothing.
  QRNBuffer plain =
      runCipher(false, key, view.iv, view.encryptedData.content, view.encryptedData.length);
  // A wrong password passes the padding check now and then; it never gives
  // a PrivateKeyInfo.
  viewPrivateKeyInfo(plain.getValue(), plain.getLength());
  return plain;
}

// ---- conversions between records and OpenSSL keys ---------------------------

namespace {

EVP_PKEY* wrapRsa(RSA* raw) {
  // Takes ownership of raw at once, so it is freed if anything below throws. EVP_PKEY_assign_RSA
  // takes it over on success alone, which is why release() comes after the test. The caller owns
  // the returned key; wrapDsa and wrapEc follow the same pattern.
  std::unique_ptr<RSA, FreeRsa> rsa(raw);
  PKeyPtr pkey(EVP_PKEY_new());
  if (pkey == nullptr || EVP_PKEY_assign_RSA(pkey.get(), rsa.get()) != 1) keyError("RSA key");
  rsa.release();
  return pkey.release();
}

EVP_PKEY* wrapDsa(DSA* raw) {
  std::unique_ptr<DSA, FreeDsa> dsa(raw);
  PKeyPtr pkey(EVP_PKEY_new());
  if (pkey == nullptr || EVP_PKEY_assign_DSA(pkey.get(), dsa.get()) != 1) keyError("DSA key");
  dsa.release();
  return pkey.release();
}

EVP_PKEY* wrapEc(EC_KEY* raw) {
  std::unique_ptr<EC_KEY, FreeEcKey> ec(raw);
  PKeyPtr pkey(EVP_PKEY_new());
  if (pkey == nullptr || EVP_PKEY_assign_EC_KEY(pkey.get(), ec.get()) != 1) keyError("EC key");
  ec.release();
  return pkey.release();
}

int curveOf(const Tlv& oid) {
  // The decoder wants the whole element with tag and length, so it starts at oid.start and not at
  // the contents.
  const unsigned char* p = oid.start;
  std::unique_ptr<ASN1_OBJECT, FreeAsnObject> object(
      d2i_ASN1_OBJECT(nullptr, &p, lengthOf(oid.size)));
  if (object == nullptr) decodeError("EC curve identifier");
  const int nid = OBJ_obj2nid(object.get());
  // A readable identifier that OpenSSL has no number for is an unsupported curve, not a damaged
  // record, so the error differs from the one above.
  if (nid == NID_undef) unsupported("unknown EC curve");
  return nid;
}

// An EC key with no key yet, on the curve that an AlgorithmIdentifier's
// parameters (a named curve or explicit parameters) give.
std::unique_ptr<EC_KEY, FreeEcKey> ecKeyForParameters(const Tlv& params) {
  if (params.size == 0) decodeError("EC parameters missing");
  // A named curve is looked up by its identifier; any other element goes to OpenSSL's parameter
  // decoder, which reads explicit curve descriptions.
  if (params.tag == kTagOid) {
    std::unique_ptr<EC_KEY, FreeEcKey> ec(
        EC_KEY_new_by_curve_name_ex(qrnLibCtx(), nullptr, curveOf(params)));
    if (ec == nullptr) unsupported("EC curve not supported");
    return ec;
  }
  const unsigned char* p = params.start;
  std::unique_ptr<EC_KEY, FreeEcKey> ec(d2i_ECParameters(nullptr, &p, lengthOf(params.size)));
  if (ec == nullptr) decodeError("EC parameters");
  return ec;
}

std::unique_ptr<DSA, FreeDsa> dsaForParameters(const Tlv& params) {
  // Absent parameters have tag 0 and fail here too. DSA cannot do without them: p, q and g are not
  // part of the key value itself.
  if (params.tag != kTagSequence) decodeError("DSA parameters missing");
  const unsigned char* p = params.start;
  std::unique_ptr<DSA, FreeDsa> dsa(d2i_DSAparams(nullptr, &p, lengthOf(params.size)));
  // The decoder moves p past what it consumed, so comparing it with the end of the element catches
  // leftover bytes.
  if (dsa == nullptr || p != params.start + params.size) decodeError("DSA parameters");
  return dsa;
}

// Expects a complete INTEGER element with its tag. DSA keys store their number this way: x inside
// the private key's OCTET STRING and y inside the public key's BIT STRING.
std::unique_ptr<BIGNUM, FreeBn> integerToBn(const uint8_t* der, size_t length) {
  const unsigned char* p = der;
  std::unique_ptr<ASN1_INTEGER, FreeAsnInteger> integer(
      d2i_ASN1_INTEGER(nullptr, &p, lengthOf(length)));
  if (integer == nullptr || p != der + length) decodeError("INTEGER");
  std::unique_ptr<BIGNUM, FreeBn> bn(ASN1_INTEGER_to_BN(integer.get(), nullptr));
  if (bn == nullptr) keyError("INTEGER");
  return bn;
}

EVP_PKEY* rsaPrivate(const Tlv& key) {
  const unsigned char* p = key.content;
  std::unique_ptr<RSA, FreeRsa> rsa(d2i_RSAPrivateKey(nullptr, &p, lengthOf(key.length)));
  // The OCTET STRING must hold one RSAPrivateKey and nothing after it. The result goes straight to
  // wrapRsa, which takes over ownership even if it fails.
  if (rsa == nullptr || p != key.content + key.length) decodeError("RSAPrivateKey");
  return wrapRsa(rsa.release());
}

EVP_PKEY* dsaPrivate(const AlgorithmView& algorithm, const Tlv& key) {
  std::unique_ptr<DSA, FreeDsa> dsa = dsaForParameters(algorithm.parameters);
  std::unique_ptr<BIGNUM, FreeBn> x = integerToBn(key.content, key.length);
  // Marks x as secret, so that OpenSSL uses constant-time code for calculations with it, such as
  // the exponentiation below.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  // A PrivateKeyInfo holds only x; OpenSSL needs y = g^x mod p as well.
  std::unique_ptr<BIGNUM, FreeBn> y(BN_new());
  std::unique_ptr<BN_CTX, FreeBnCtx> ctx(BN_CTX_new_ex(qrnLibCtx()));
  const BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
  // These pointers are borrowed from dsa and must not be freed.
  DSA_get0_pqg(dsa.get(), &p, &q, &g);
  if (y == nullptr || ctx == nullptr ||
      BN_mod_exp_mont_consttime(y.get(), g, x.get(), p, ctx.get(), nullptr) != 1) {
    keyError("DSA public value");
  }
  // On success the DSA object owns both numbers, so they are released right afterwards; on failure
  // the smart pointers still free them.
  if (DSA_set0_key(dsa.get(), y.get(), x.get()) != 1) keyError("DSA key");
  y.release();
  x.release();
  return wrapDsa(dsa.release());
}

// The general EC route: OpenSSL's decoder, which also copes with explicit
// curve parameters and computes a missing public point.
EVP_PKEY* ecPrivateDecoded(const AlgorithmView& algorithm, const Tlv& key) {
  std::unique_ptr<EC_KEY, FreeEcKey> ec;
  // Without usable parameters in the AlgorithmIdentifier, the curve has to come from the
  // ECPrivateKey itself, which is the else branch further down.
  if (algorithm.parameters.size != 0 && algorithm.parameters.tag != kTagNull) {
    ec = ecKeyForParameters(algorithm.parameters);
  }
  const unsigned char* p = key.content;
  if (ec != nullptr) {
    // Passing an existing key makes the decoder fill it in on the curve it already has. The
    // pointer is a copy, so ec stays the owner throughout.
    EC_KEY* target = ec.get();
    // On failure d2i leaves a key it was given to its owner.
    if (d2i_ECPrivateKey(&target, &p, lengthOf(key.length)) == nullptr) {
      decodeError("ECPrivateKey");
    }
  } else {
    ec.reset(d2i_ECPrivateKey(nullptr, &p, lengthOf(key.length)));
    if (ec == nullptr) decodeError("ECPrivateKey");
  }
  // Covers both branches: the input must be used up, and the key must have a curve and a private
  // value, because a key without either would fail later, at signing.
  if (p != key.content + key.length || EC_KEY_get0_group(ec.get()) == nullptr ||
      EC_KEY_get0_private_key(ec.get()) == nullptr) {
    decodeError("ECPrivateKey");
  }
  return wrapEc(ec.release());
}

constexpr size_t kMaxScalar = 72;  // P-521 and below

// One group per named curve, built once: groups are public parameters.
struct Groups {
  // Guards byCurve, which is filled on demand by whichever thread first needs a curve.
  std::mutex lock;
  std::map<int, std::unique_ptr<EC_GROUP, void (*)(EC_GROUP*)>> byCurve;
};
Groups& groupsByCurve() {
  static Groups groups;
  return groups;
}

// Entries are added but not removed or replaced, so the returned pointer stays valid after the
// lock is released. It belongs to the map; callers must not free it.
const EC_GROUP* sharedGroup(int nid) {
  Groups& groups = groupsByCurve();
  const std::lock_guard<std::mutex> hold(groups.lock);
  auto it = groups.byCurve.find(nid);
  if (it == groups.byCurve.end()) {
    // Built while the lock is held, so two threads asking for the same new curve do not both build
    // it. A failed attempt is not stored, so the next call tries again.
    EC_GROUP* group = EC_GROUP_new_by_curve_name_ex(qrnLibCtx(), nullptr, nid);
    if (group == nullptr) {
      ERR_clear_error();
      unsupported("EC curve not supported");
    }
    it = groups.byCurve
             .emplace(nid, std::unique_ptr<EC_GROUP, void (*)(EC_GROUP*)>(group, EC_GROUP_free))
             .first;
  }
  return it->second.get();
}

// ECPrivateKey ::= SEQUENCE { version INTEGER (1), privateKey OCTET STRING,
//   parameters [0] OPTIONAL, publicKey [1] BIT STRING OPTIONAL }
// A key on a named curve with its public point is built on the curve's
// shared group; anything else takes the general route.
EVP_PKEY* ecPrivate(const AlgorithmView& algorithm, const Tlv& key) {
  if (algorithm.parameters.tag != kTagOid) return ecPrivateDecoded(algorithm, key);
  DerReader ecKey(single(key.content, key.length, kTagSequence));
  // An ECPrivateKey has version 1, unlike the PrivateKeyInfo around it, where 0 is usual.
  if (smallInteger(ecKey.next(kTagInteger)) != 1) decodeError("ECPrivateKey version");
  const Tlv scalar = ecKey.next(kTagOctetString);
  // A curve named inside the key is stepped over; on this route the one in the AlgorithmIdentifier
  // decides.
  if (ecKey.nextIs(0xA0)) ecKey.next();
  // Without the public point the general route takes over and computes it. Nothing has been built
  // yet, so the key is simply parsed again from its start.
  if (!ecKey.nextIs(0xA1)) return ecPrivateDecoded(algorithm, key);
  DerReader publicKey(ecKey.next());
  ecKey.expectEnd();
  const Tlv bits = publicKey.next(kTagBitString);
  publicKey.expectEnd();
  // The contents need the unused-bits byte, which must be 0, and at least one byte of the point.
  // An uncompressed P-256 point has 65 bytes, so bits.length is 66.
  if (bits.length < 2 || bits.content[0] != 0) decodeError("EC public point");
  // The bound is a sanity check and not tied to the curve; a P-521 scalar, for comparison, takes
  // 66 bytes.
  if (scalar.length == 0 || scalar.length > kMaxScalar) decodeError("EC private key");
  const EC_GROUP* group = sharedGroup(curveOf(algorithm.parameters));
  std::unique_ptr<EC_KEY, FreeEcKey> ec(EC_KEY_new_ex(qrnLibCtx(), nullptr));
  // The group must be set first, since both calls after it read their bytes according to the
  // curve.
  if (ec == nullptr || EC_KEY_set_group(ec.get(), group) != 1 ||
      EC_KEY_oct2key(ec.get(), bits.content + 1, bits.length - 1, nullptr) != 1 ||
      EC_KEY_oct2priv(ec.get(), scalar.content, scalar.length) != 1) {
    ERR_clear_error();
    decodeError("EC private key");
  }
  EVP_PKEY* pkey = wrapEc(ec.release());
  if (pkey == nullptr) decodeError("EC private key");
  return pkey;
}

}  // namespace

namespace QRNKRYUtility {

// Builds an OpenSSL key by the algorithm in the record. What the bit string holds differs: a DER
// RSAPublicKey, a DER INTEGER for DSA, or the raw point for EC, so each case has its own decoder.
QRNKRYKey convertPublicKey(const QRNBuffer& subjectPublicKeyInfo) {
  const ErrorMark mark;
  const PublicKeyView view = viewPublicKeyInfo(subjectPublicKeyInfo);
  const long keyLength = lengthOf(view.keyLength);
  switch (view.algorithm.algorithm) {
    case QRNKeyRecords::Algorithm::kRSA: {
      const unsigned char* p = view.key;
      std::unique_ptr<RSA, FreeRsa> rsa(d2i_RSAPublicKey(nullptr, &p, keyLength));
      if (rsa == nullptr || p != view.key + view.keyLength) decodeError("RSAPublicKey");
      return QRNKRYKey::publicKey(wrapRsa(rsa.release()));
    }
    case QRNKeyRecords::Algorithm::kDSA: {
      std::unique_ptr<DSA, FreeDsa> dsa = dsaForParameters(view.algorithm.parameters);
      std::unique_ptr<BIGNUM, FreeBn> y = integerToBn(view.key, view.keyLength);
      if (DSA_set0_key(dsa.get(), y.get(), nullptr) != 1) keyError("DSA key");
      // The DSA object owns y after the successful call above, so the smart pointer has to let go
      // of it.
      y.release();
      return QRNKRYKey::publicKey(wrapDsa(dsa.release()));
    }
    case QRNKeyRecords::Algorithm::kEC: {
      std::unique_ptr<EC_KEY, FreeEcKey> ec = ecKeyForParameters(view.algorithm.parameters);
      // A raw point does not say which curve it belongs to, so o2i_ECPublicKey needs a key that
      // already has its group, which ecKeyForParameters supplied.
      EC_KEY* target = ec.get();
      const unsigned char* p = view.key;
      if (o2i_ECPublicKey(&target, &p, keyLength) == nullptr) decodeError("EC point");
      return QRNKRYKey::publicKey(wrapEc(ec.release()));
    }
    case QRNKeyRecords::Algorithm::kUnknown:
      break;
  }
  // Reached for kUnknown alone, since the other cases return or throw. As unsupported() does not
  // return, no value is needed after it.
  unsupported("public key algorithm not supported");
}

// The helpers receive views into privateKeyInfo, so no further copy of the secret is made in a
// QRNBuffer. RSA needs nothing beyond the key itself, whereas DSA and EC take their domain
// parameters from the AlgorithmIdentifier.
QRNKRYKey convertPrivateKey(const QRNBuffer& privateKeyInfo) {
  const ErrorMark mark;
  const PrivateKeyView view =
      viewPrivateKeyInfo(privateKeyInfo.getValue(), privateKeyInfo.getLength());
  switch (view.algorithm.algorithm) {
    case QRNKeyRecords::Algorithm::kRSA:
      return QRNKRYKey::privateKey(rsaPrivate(view.key));
    case QRNKeyRecords::Algorithm::kDSA:
      return QRNKRYKey::privateKey(dsaPrivate(view.algorithm, view.key));
    case QRNKeyRecords::Algorithm::kEC:
      return QRNKRYKey::privateKey(ecPrivate(view.algorithm, view.key));
    case QRNKeyRecords::Algorithm::kUnknown:
      break;
  }
  unsupported("private key algorithm not supported");
}

QRNBuffer convertPublicKey(const QRNKRYKey& key) {
  const ErrorMark mark;
  if (key.getPKey() == nullptr) unsupported("not a public-key algorithm key");
  // A null der makes i2d_PUBKEY allocate the output itself, so the memory has to go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key.getPKey(), &der);
  if (n <= 0) QRN_THROW(QRNASNException, qrnerr::kAsnEncode, "SubjectPublicKeyInfo");
  QRNBuffer out(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

QRNBuffer convertPrivateKey(const QRNKRYKey& key) {
  const ErrorMark mark;
  if (key.getType() != QRNKRYKey::kTypePrivate || key.getPKey() == nullptr) {
    unsupported("not a private key");
  }
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeP8> p8(EVP_PKEY2PKCS8(key.getPKey()));
  // The call with a null pointer just measures. The second call below then writes directly into a
  // buffer of that size already marked sensitive. A failed conversion gives n = 0 and shares the
  // same error.
  const int n = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : 0;
  if (n <= 0) QRN_THROW(QRNASNException, qrnerr::kAsnEncode, "PrivateKeyInfo");
  QRNBuffer out;
  out.setSensitiveData();
  out.resize(static_cast<size_t>(n));
  // The encoder moves the pointer it is given to the end of the output, so it gets a copy. Writing
  // a different number of bytes than measured counts as a failure.
  unsigned char* p = out.getValue();
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) != n) {
    QRN_THROW(QRNASNException, qrnerr::kAsnEncode, "PrivateKeyInfo");
  }
  return out;
}

QRNBuffer getEncryptedPrivateKeyInfo(const QRNBuffer& privateKeyInfo, const QRNBuffer& password,
                                     int iterations) {
  // Sets up a protector, and with it a keyed HMAC, for a single record. Code that handles many
  // records under one password saves that work by keeping one QRNKeyProtector.
  return QRNKeyProtector(password).protect(privateKeyInfo, iterations);
}

QRNBuffer getPrivateKeyInfo(const QRNBuffer& encryptedPrivateKeyInfo, const QRNBuffer& password) {
  return QRNKeyProtector(password).unprotect(encryptedPrivateKeyInfo);
}

}  // namespace QRNKRYUtility

namespace QRNKeyRecords {

// Creates the shared statics of this code ahead of time, so the first key operation does not pay
// for the fetches. The table of curves starts empty; each group is still built when its curve is
// first used.
void prepare() {
  try {
    fetched();
  } catch (const QRNException&) {
    // Reported again at first use.
  }
  groupsByCurve();
}

}  // namespace QRNKeyRecords
