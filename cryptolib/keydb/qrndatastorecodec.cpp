// QRNDataStoreCodec: the bytes of the key database (qrndatastore.h;
// docs/key-database-format.md), and the scrypt parameters' limits.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnfile.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "keydb/qrndatastore.h"
#include "keydb/qrnitemattributes.h"
#include "kry/qrnkryutility.h"
#include "qrnbigendian.h"
#include "qrndatastoreerrors.h"
#include "qrnkryopenssl.h"

namespace {

using qrnkdb::failed;
using qrnkdb::unusable;

// Labels of the two values taken from the scrypt output; they keep the body
// key and the check value stored in the clear independent of each other.
constexpr char kBodyKeyLabel[] = "QRNKDB v1 body key";
constexpr char kVerifierLabel[] = "QRNKDB v1 password check";
constexpr size_t kMasterLength = 32;
constexpr size_t kKeyLength = 32;

constexpr size_t kSha256Length = 32;
// The header checksum is a SHA-256, the check value an HMAC-SHA256.
static_assert(QRNDataStoreCodec::kChecksumLength == kSha256Length &&
              QRNDataStoreCodec::kVerifierLength == kSha256Length);

// Fixed part of the header that follows the magic: version, header length.
constexpr size_t kHeaderLengthOffset = sizeof QRNDataStoreCodec::kMagic + 2;
constexpr size_t kMinHeaderLength = kHeaderLengthOffset + 2;

// Reads big-endian integers and length-prefixed fields, never past the end
// of its bytes; running out is reported with the given cause.
class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, const QRNString& name, const char* shortCause)
      : bytes_(bytes), name_(name), shortCause_(shortCause) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool atEnd() const { return pos_ == bytes_.size(); }

  std::span<const uint8_t> take(size_t n) {
    if (n > remaining()) unusable(name_, shortCause_);
    const std::span<const uint8_t> out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  uint8_t u8() { return take(1)[0]; }
  uint16_t u16() {
    const auto b = take(2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
  }
  uint32_t u32() { return qrnbe::readU32(take(4).data()); }
  uint64_t u64() {
    const uint64_t high = u32();
    return (high << 32) | u32();
  }
  // A field with a one-byte length.
  std::span<const uint8_t> shortField() { return take(u8()); }
  // A field with a four-byte length.
  std::span<const uint8_t> field() { return take(u32()); }

 private:
  std::span<const uint8_t> bytes_;
  const QRNString& name_;
  const char* shortCause_;
  size_t pos_ = 0;
};

void putU8(QRNBuffer& out, uint8_t v) { out.append(&v, 1); }
void putU16(QRNBuffer& out, uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out.append(b, sizeof b);
}
using qrnbe::putU32;
void putU64(QRNBuffer& out, uint64_t v) {
  putU32(out, static_cast<uint32_t>(v >> 32));
  putU32(out, static_cast<uint32_t>(v));
}
// Fills in a u32 whose place was kept with putU32.
void writeU32At(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void putShortField(QRNBuffer& out, const void* data, size_t n) {
  putU8(out, static_cast<uint8_t>(n));
  out.append(data, n);
}

// Where an encoding goes. A body or section is encoded twice with one
// function: into a Counter, which adds up its length, then into a Writer
// at a place of exactly that length, so that the bytes are copied once and
// the image never grows (and is never moved and wiped) while it is written.
class Counter {
 public:
  void bytes(const void*, size_t n) { length_ += n; }
  void u8(uint8_t) { length_ += 1; }
  void u32(uint32_t) { length_ += 4; }
  void field(const void*, size_t n) {
    if (n > std::numeric_limits<uint32_t>::max()) {
      QRN_THROW(QRNException, qrnerr::kFailed, "key database item too large");
    }
    length_ += 4 + n;
  }
  // A field of the public entries of an attributes field.
  void publicAttributes(std::span<const uint8_t> field) {
    length_ += 4 + QRNItemAttributes::copyPublicPart(field, nullptr);
  }
  size_t length() const { return length_; }

 private:
  size_t length_ = 0;
};

class Writer {
 public:
  explicit Writer(uint8_t* at) : p_(at) {}
  void bytes(const void* data, size_t n) {
    if (n != 0) std::memcpy(p_, data, n);
    p_ += n;
  }
  void u8(uint8_t v) { *p_++ = v; }
  void u32(uint32_t v) {
    writeU32At(p_, v);
    p_ += 4;
  }
  // The Counter has checked the length.
  void field(const void* data, size_t n) {
    u32(static_cast<uint32_t>(n));
    bytes(data, n);
  }
  void publicAttributes(std::span<const uint8_t> field) {
    const size_t n = QRNItemAttributes::copyPublicPart(field, p_ + 4);
    u32(static_cast<uint32_t>(n));
    p_ += n;
  }
  const uint8_t* position() const { return p_; }

 private:
  uint8_t* p_;
};

template <class Sink>
void putField(Sink& out, const QRNBuffer& b) {
  out.field(b.getValue(), b.getLength());
}
template <class Sink>
void putField(Sink& out, const QRNString& s) {
  out.field(s.data(), s.size());
}

// The fields of a data item between its label and its attributes, the same
// in body and public section.
template <class Sink>
void putDataFields(const QRNDataItem& item, Sink& out) {
  out.u8(item.isPrivate() ? 1 : 0);
  putField(out, item.getApplication());
  putField(out, item.getObjectId());
  putField(out, item.getValue());
}

// Appends what encode gives to out: counted first, then written in place.
template <class Encode>
void appendEncoded(QRNBuffer& out, Encode&& encode) {
  Counter counter;
  encode(counter);
  uint8_t* const at = out.grow(counter.length());
  Writer writer(at);
  encode(writer);
  if (writer.position() != at + counter.length()) {
    QRN_THROW(QRNException, qrnerr::kFailed, "key database encoding failed");
  }
}

QRNString toString(std::span<const uint8_t> b) {
  return QRNString(reinterpret_cast<const char*>(b.data()), b.size());
}

// Foreign bytes as message text: anything but printable ASCII becomes '?'.
QRNString printable(std::span<const uint8_t> b) {
  QRNString out;
  for (const uint8_t c : b) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return out;
}

bool readTrustFlag(Reader& r, const QRNString& name, bool publicPart) {
  const uint8_t flag = r.u8();
  if (flag > 1) {
    unusable(name, publicPart ? "invalid trust flag in the public section"
                              : "invalid trust flag in the body");
  }
  return flag == 1;
}

void sha256(std::span<const uint8_t> data, uint8_t out[kSha256Length]) {
  const qrnossl::MdPtr md(EVP_MD_fetch(qrnLibCtx(), "SHA256", nullptr));
  unsigned int n = 0;
  if (!md || EVP_Digest(data.data(), data.size(), out, &n, md.get(), nullptr) != 1 ||
      n != kSha256Length) {
    QRN_THROW(QRNException, qrnerr::kFailed, "SHA-256 unavailable");
  }
}

QRNBuffer hmacSha256(const QRNBuffer& key, const char* label) {
  QRNBuffer out(kSha256Length);
  out.setSensitiveData();
  size_t n = 0;
  if (EVP_Q_mac(qrnLibCtx(), "HMAC", nullptr, "SHA256", nullptr, key.getValue(), key.getLength(),
                reinterpret_cast<const unsigned char*>(label), std::strlen(label), out.getValue(),
                out.getLength(), &n) == nullptr ||
      n != out.getLength()) {
    QRN_THROW(QRNException, qrnerr::kFailed, "HMAC-SHA256 unavailable");
  }
  return out;
}

// The identifier of an item of a first-version file, which has none stored:
// derived from the item's kind, position and bytes, so that every process
// reading the same file agrees on it.
QRNBuffer firstVersionItemId(uint8_t kind, uint32_t index, std::span<const uint8_t> bytes) {
  static constexpr char kTag[] = "QRNKDB v1 item";
  QRNBuffer input;
  input.append(kTag, sizeof kTag - 1);
  putU8(input, kind);
  putU32(input, index);
  input.append(bytes.data(), bytes.size());
  uint8_t digest[kSha256Length];
  sha256(input.get(), digest);
  OPENSSL_cleanse(input.getValue(), input.getLength());  // it held key bytes
  return QRNBuffer(digest, QRNStoreItem::kIdLength);
}

bool isReadVersion(uint16_t version) {
  return version == QRNDataStoreCodec::kFirstVersion || version == QRNDataStoreCodec::kVersion ||
         version == QRNDataStoreCodec::kPublicSectionVersion ||
         version == QRNDataStoreCodec::kObjectItemsVersion;
}

unsigned log2Of(uint64_t n) { return static_cast<unsigned>(std::countr_zero(n)); }

// Bytes scrypt allocates in OpenSSL for these parameters (V and B arrays).
uint64_t scryptMemory(const QRNKdfParams& p) { return 128ull * p.r * (p.n + 2 + p.p); }

}  // namespace

namespace qrnkdb {

void unusable(const QRNString& name, const QRNString& cause) {
  QRN_THROW(QRNException, qrnerr::kDataStoreUnusable,
            "key database " + name + " unusable: " + cause);
}

void failed(const QRNString& name, const QRNString& cause) {
  QRN_THROW(QRNException, qrnerr::kFailed, "key database " + name + ": " + cause);
}

}  // namespace qrnkdb

// ---------------------------------------------------------------------------
// QRNKdfParams

QRNKdfParams QRNKdfParams::defaults() {
  // About 0.1 s and 32 MiB per derivation on the reference machine; see
  // docs/key-database-format.md and bench/kdf_bench.cpp.
  return QRNKdfParams{uint64_t{1} << 15, 8, 1};
}

bool QRNKdfParams::isWithinLimits() const {
  using C = QRNDataStoreCodec;
  if (n == 0 || !std::has_single_bit(n)) return false;
  const unsigned log2n = log2Of(n);
  if (log2n < C::kMinLog2N || log2n > C::kMaxLog2N) return false;
  if (r < 1 || r > C::kMaxR || p < 1 || p > C::kMaxP) return false;
  // scrypt itself requires n < 2^(16 r).
  if (log2n >= 16ull * r) return false;
  const uint64_t nr = n * r;
  return nr <= C::kMaxNTimesR && nr * p <= C::kMaxNTimesRTimesP;
}

// ---------------------------------------------------------------------------
// QRNDataStoreCodec

QRNDataStoreCodec::Keys QRNDataStoreCodec::deriveKeys(const QRNPasswordEncryptor& password,
                                                      const QRNKdfParams& params,
                                                      const QRNBuffer& salt) {
  if (!params.isWithinLimits()) {
    QRN_THROW(QRNException, qrnerr::kFailed, "KDF parameters out of range");
  }
  const qrnossl::KdfPtr kdf(EVP_KDF_fetch(qrnLibCtx(), "SCRYPT", nullptr));
  if (!kdf) QRN_THROW(QRNException, qrnerr::kFailed, "scrypt unavailable");
  const qrnossl::KdfCtxPtr kctx(EVP_KDF_CTX_new(kdf.get()));
  if (!kctx) QRN_THROW(QRNException, qrnerr::kFailed, "scrypt unavailable");

  const QRNBuffer& pw = password.getPassword();
  void* pwData = const_cast<uint8_t*>(qrnkry::nonNull(pw.getValue()));
  uint64_t n = params.n;
  uint32_t r = params.r;
  uint32_t p = params.p;
  uint64_t maxMem = scryptMemory(params) + 4096;
  OSSL_PARAM ossl[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pwData, pw.getLength()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.getValue()),
                                        salt.getLength()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxMem),
      OSSL_PARAM_construct_end()};
  QRNBuffer master(kMasterLength);
  master.setSensitiveData();
  if (EVP_KDF_derive(kctx.get(), master.getValue(), master.getLength(), ossl) != 1) {
    QRN_THROW(QRNException, qrnerr::kFailed, "scrypt derivation failed");
  }
  Keys keys;
  keys.key = hmacSha256(master, kBodyKeyLabel);
  keys.verifier = hmacSha256(master, kVerifierLabel);
  keys.verifier.setSensitiveData(false);
  return keys;
}

QRNDataStoreCodec::Header QRNDataStoreCodec::parseHeader(std::span<const uint8_t> image,
                                                         const QRNString& name) {
  return parseHeader(image, image.size(), name);
}

QRNDataStoreCodec::Header QRNDataStoreCodec::parseHeader(std::span<const uint8_t> image,
                                                         size_t fileSize, const QRNString& name) {
  if (fileSize == 0) unusable(name, "empty file");
  if (fileSize > kMaxFileSize) unusable(name, "file too large");
  const size_t magicLength = sizeof kMagic;
  const size_t common = std::min(image.size(), magicLength);
  if (std::memcmp(image.data(), kMagic, common) != 0) {
    unusable(name, "not a key database (unknown magic)");
  }
  if (image.size() < kMinHeaderLength) unusable(name, "truncated header");

  Header h;
  Reader fixed(image.subspan(magicLength), name, "truncated header");
  h.version = fixed.u16();
  if (!isReadVersion(h.version)) {
    unusable(name, "format version " + std::to_string(h.version) + " not supported");
  }
  h.headerLength = fixed.u16();
  if (h.headerLength > image.size()) unusable(name, "truncated header");
  if (h.headerLength < kMinHeaderLength + kChecksumLength) {
    unusable(name, "corrupted header (header length too small)");
  }

  // The variable fields must fill the announced header length exactly.
  const char* const overrun = "corrupted header (fields overrun the header length)";
  Reader r(image.subspan(kMinHeaderLength, h.headerLength - kMinHeaderLength), name, overrun);
  const std::span<const uint8_t> kdfName = r.shortField();
  const uint8_t log2n = r.u8();
  h.params.r = r.u32();
  h.params.p = r.u32();
  const std::span<const uint8_t> salt = r.shortField();
  const std::span<const uint8_t> nonce = r.shortField();
  const std::span<const uint8_t> verifier = r.shortField();
  if (h.version != kFirstVersion) h.generation = r.u64();
  h.bodyLength = r.u32();
  if (hasSectionLength(h.version)) h.publicLength = r.u32();
  const std::span<const uint8_t> checksum = r.take(kChecksumLength);
  if (!r.atEnd()) unusable(name, "corrupted header (header length does not match its fields)");

  uint8_t computed[kSha256Length];
  sha256(image.first(h.headerLength - kChecksumLength), computed);
  if (CRYPTO_memcmp(computed, checksum.data(), kChecksumLength) != 0) {
    unusable(name, "corrupted header (checksum mismatch)");
  }

  if (kdfName.size() != std::strlen(kKdfName) ||
      std::memcmp(kdfName.data(), kKdfName, kdfName.size()) != 0) {
    unusable(name, "unsupported KDF \"" +
                       printable(kdfName.first(std::min(kdfName.size(), kMaxKdfNameLength))) +
                       "\"");
  }
  if (log2n < 64) h.params.n = uint64_t{1} << log2n;
  if (log2n >= 64 || !h.params.isWithinLimits()) {
    unusable(name, "KDF parameters out of range (log2 N " + std::to_string(log2n) + ", r " +
                       std::to_string(h.params.r) + ", p " + std::to_string(h.params.p) + ")");
  }
  if (salt.size() < kMinSaltLength || salt.size() > kMaxSaltLength) {
    unusable(name, "salt length " + std::to_string(salt.size()) + " out of range");
  }
  if (nonce.size() != kNonceLength) unusable(name, "nonce length not supported");
  if (verifier.size() != kVerifierLength) unusable(name, "check value length not supported");
  h.salt.assign(salt.data(), salt.size());
  h.nonce.assign(nonce.data(), nonce.size());
  h.verifier.assign(verifier.data(), verifier.size());

  const size_t expected = h.headerLength + h.publicLength + h.bodyLength + kTagLength;
  if (fileSize < expected) {
    unusable(name, "truncated (" + std::to_string(fileSize) + " of " + std::to_string(expected) +
                       " bytes)");
  }
  if (fileSize > expected) unusable(name, "trailing bytes after the body");
  return h;
}

QRNBuffer QRNDataStoreCodec::encodeBody(const QRNDataStore& store) {
  QRNBuffer out;
  out.setSensitiveData();
  appendBody(store, out);
  return out;
}

void QRNDataStoreCodec::appendBody(const QRNDataStore& store, QRNBuffer& out) {
  appendEncoded(out, [&](auto& sink) { writeBody(store, sink); });
}

template <class Sink>
void QRNDataStoreCodec::writeBody(const QRNDataStore& store, Sink& out) {
  auto common = [&](const QRNStoreItem& item) {
    putField(out, item.getId());
    putField(out, item.getLabel());
  };
  putField(out, store.label_);
  out.u32(static_cast<uint32_t>(store.keyItems_.size()));
  for (const QRNKeyCertItem& item : store.keyItems_) {
    common(item);
    out.u8(item.isTrusted() ? 1 : 0);
    putField(out, item.getKey());
    putField(out, item.getCertificate());
    putField(out, item.getAttributes());
  }
  out.u32(static_cast<uint32_t>(store.certItems_.size()));
  for (const QRNCertItem& item : store.certItems_) {
    common(item);
    out.u8(item.isTrusted() ? 1 : 0);
    putField(out, item.getCertificate());
    putField(out, item.getAttributes());
  }
  out.u32(static_cast<uint32_t>(store.certReqItems_.size()));
  for (const QRNKeyCertReqItem& item : store.certReqItems_) {
    common(item);
    putField(out, item.getCertificationRequestInfo());
    putField(out, item.getPrivateKey());
    putField(out, item.getAttributes());
  }
  // Only a content that has them is written in the version that has them.
  if (!store.hasObjectItems()) return;
  out.u32(static_cast<uint32_t>(store.secretKeyItems_.size()));
  for (const QRNSecretKeyItem& item : store.secretKeyItems_) {
    common(item);
    out.u32(item.getKeyType());
    putField(out, item.getValue());
    putField(out, item.getAttributes());
  }
  out.u32(static_cast<uint32_t>(store.dataItems_.size()));
  for (const QRNDataItem& item : store.dataItems_) {
    common(item);
    putDataFields(item, out);
    putField(out, item.getAttributes());
  }
}

std::unique_ptr<QRNDataStore> QRNDataStoreCodec::decodeBody(std::span<const uint8_t> body,
                                                            const QRNString& name,
                                                            uint16_t version) {
  if (!isReadVersion(version)) {
    unusable(name, "format version " + std::to_string(version) + " not supported");
  }
  return decodeItems(body, name, version, false);
}

std::unique_ptr<QRNDataStore> QRNDataStoreCodec::decodePublicSection(
    std::span<const uint8_t> section, const QRNString& name, uint16_t version) {
  if (!hasSectionLength(version)) {
    unusable(name, "format version " + std::to_string(version) + " has no public section");
  }
  return decodeItems(section, name, version, true);
}

std::unique_ptr<QRNDataStore> QRNDataStoreCodec::decodeItems(std::span<const uint8_t> body,
                                                             const QRNString& name,
                                                             uint16_t version, bool publicPart) {
  const bool first = version == kFirstVersion;
  std::unique_ptr<QRNDataStore> store(new QRNDataStore());
  store->readOnly_ = true;
  store->version_ = version;
  // A version-4 store has a section when its header gives it one
  // (unsealWithKey); the section itself has one.
  store->publicSection_ = version == kPublicSectionVersion || publicPart;
  store->objectItemsSection_ = publicPart && version == kObjectItemsVersion;
  Reader r(body, name, publicPart ? "truncated public section" : "truncated body");
  if (!publicPart) store->label_ = toString(r.field());
  std::set<QRNBuffer> ids;
  // The identifier and label that start every item; a first-version item
  // has no identifier and gets one from its kind, index and bytes once it
  // has been read (see finish).
  size_t start = 0;
  auto begin = [&](QRNBuffer& id) {
    start = r.position();
    if (!first) {
      const auto bytes = r.field();
      if (bytes.size() != QRNStoreItem::kIdLength) unusable(name, "invalid item identifier");
      id.assign(bytes.data(), bytes.size());
    }
    return toString(r.field());
  };
  auto finish = [&](QRNStoreItem& item, QRNBuffer id, uint8_t kind, uint32_t index) {
    if (first) {
      id = firstVersionItemId(kind, index, body.subspan(start, r.position() - start));
    } else {
      item.setAttributes(QRNBuffer(r.field()));
    }
    if (!ids.insert(id).second) unusable(name, "duplicate item identifier");
    item.setId(std::move(id));
  };
  // One list: its count, then each item, whose fields between label and
  // attributes readFields takes. Every item consumes bytes, so a large count
  // runs out of body instead of allocating; nothing is reserved from a count.
  auto readList = [&](uint8_t kind, auto& items, auto&& readFields) {
    uint32_t index = 0;
    for (uint32_t n = r.u32(); n != 0; --n, ++index) {
      QRNBuffer id;
      QRNString label = begin(id);
      auto item = readFields(std::move(label));
      finish(item, std::move(id), kind, index);
      items.push_back(std::move(item));
    }
  };
  // The public section has the body's items without their keys.
  auto key = [&] { return publicPart ? QRNBuffer() : qrnSensitiveCopy(r.field()); };
  readList(0, store->keyItems_, [&](QRNString label) {
    const bool trusted = readTrustFlag(r, name, publicPart);
    QRNBuffer privateKey = key();
    return QRNKeyCertItem(std::move(privateKey), QRNBuffer(r.field()), std::move(label), trusted);
  });
  readList(1, store->certItems_, [&](QRNString label) {
    const bool trusted = readTrustFlag(r, name, publicPart);
    return QRNCertItem(QRNBuffer(r.field()), std::move(label), trusted);
  });
  readList(2, store->certReqItems_, [&](QRNString label) {
    QRNBuffer info(r.field());
    return QRNKeyCertReqItem(std::move(info), key(), std::move(label));
  });
  if (version == kObjectItemsVersion) {
    // Secret keys are never in the public section.
    if (!publicPart) {
      readList(3, store->secretKeyItems_, [&](QRNString label) {
        const uint32_t keyType = r.u32();
        return QRNSecretKeyItem(keyType, qrnSensitiveCopy(r.field()), std::move(label));
      });
    }
    readList(4, store->dataItems_, [&](QRNString label) {
      const uint8_t flag = r.u8();
      if (flag > 1 || (publicPart && flag != 0)) {
        unusable(name, publicPart ? "invalid private flag in the public section"
                                  : "invalid private flag in the body");
      }
      QRNBuffer application(r.field());
      QRNBuffer objectId(r.field());
      // Sensitive from the start when private: never an unwiped copy.
      QRNBuffer value = flag != 0 ? qrnSensitiveCopy(r.field()) : QRNBuffer(r.field());
      return QRNDataItem(std::move(application), std::move(objectId), std::move(value),
                         std::move(label), flag != 0);
    });
  }
  if (!r.atEnd()) {
    unusable(name,
             publicPart ? "trailing bytes in the public section" : "trailing bytes in the body");
  }
  // Only a content with such items is written as version 4, so that every
  // body has one encoding.
  if (version == kObjectItemsVersion && !publicPart && !store->hasObjectItems()) {
    unusable(name, "version-4 body without secret-key or data items");
  }
  return store;
}

QRNBuffer QRNDataStoreCodec::encodePublicSection(const QRNDataStore& store) {
  QRNBuffer out;
  appendPublicSection(store, out);
  return out;
}

void QRNDataStoreCodec::appendPublicSection(const QRNDataStore& store, QRNBuffer& out) {
  appendEncoded(out, [&](auto& sink) { writePublicSection(store, sink); });
}

template <class Sink>
void QRNDataStoreCodec::writePublicSection(const QRNDataStore& store, Sink& out) {
  auto shown = [](const QRNStoreItem& item) {
    return !QRNItemAttributes::marksPublicObjectPrivate(item.getAttributes().get());
  };
  auto common = [&](const QRNStoreItem& item) {
    putField(out, item.getId());
    putField(out, item.getLabel());
  };
  auto list = [&](const auto& items, auto&& fields) {
    const auto count = std::count_if(items.begin(), items.end(), shown);
    out.u32(static_cast<uint32_t>(count));
    for (const auto& item : items) {
      if (!shown(item)) continue;
      common(item);
      fields(item);
      out.publicAttributes(item.getAttributes().get());
    }
  };
  list(store.keyItems_, [&](const QRNKeyCertItem& item) {
    out.u8(item.isTrusted() ? 1 : 0);
    putField(out, item.getCertificate());
  });
  list(store.certItems_, [&](const QRNCertItem& item) {
    out.u8(item.isTrusted() ? 1 : 0);
    putField(out, item.getCertificate());
  });
  list(store.certReqItems_,
       [&](const QRNKeyCertReqItem& item) { putField(out, item.getCertificationRequestInfo()); });
  if (!store.hasObjectItems() && !store.objectItemsSection_) return;
  // Public data objects only, with their whole attributes field (the
  // module keeps only data-object entries there); no secret key ever.
  const auto count = std::count_if(store.dataItems_.begin(), store.dataItems_.end(),
                                   [](const QRNDataItem& item) { return !item.isPrivate(); });
  out.u32(static_cast<uint32_t>(count));
  for (const QRNDataItem& item : store.dataItems_) {
    if (item.isPrivate()) continue;
    common(item);
    putDataFields(item, out);
    putField(out, item.getAttributes());
  }
}

namespace {

// Streams a public section and a body through the cipher into the file:
// their bytes gather in a chunk (sensitive: the body's are plain until they
// are encrypted), which goes in as additional data (the section) or is
// encrypted in place (the body), and is then written. No copy of the whole
// file is ever held, and each chunk is written while it is in the cache.
class SealingSink {
 public:
  static constexpr size_t kChunk = size_t{256} << 10;

  SealingSink(EVP_CIPHER_CTX* ctx, QRNFileWriter& out) : ctx_(ctx), out_(out) {
    chunk_.setSensitiveData();
    chunk_.grow(kChunk);  // not zeroed: only what is written is read
  }
  // What follows is the body.
  void startBody() {
    flush();
    encrypt_ = true;
  }
  void bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n != 0) {
      if (fill_ == kChunk) flush();
      const size_t k = std::min(n, kChunk - fill_);
      std::memcpy(chunk_.getValue() + fill_, p, k);
      fill_ += k;
      p += k;
      n -= k;
    }
  }
  void u8(uint8_t v) { bytes(&v, 1); }
  void u32(uint32_t v) {
    if (kChunk - fill_ < 4) {
      uint8_t b[4];
      writeU32At(b, v);
      bytes(b, sizeof b);
      return;
    }
    writeU32At(chunk_.getValue() + fill_, v);
    fill_ += 4;
  }
  // The Counter has checked the length.
  void field(const void* data, size_t n) {
    u32(static_cast<uint32_t>(n));
    bytes(data, n);
  }
  void publicAttributes(std::span<const uint8_t> field) {
    const size_t n = QRNItemAttributes::copyPublicPart(field, nullptr);
    u32(static_cast<uint32_t>(n));
    if (n <= kChunk - fill_) {
      QRNItemAttributes::copyPublicPart(field, chunk_.getValue() + fill_);
      fill_ += n;
    } else {
      const QRNBuffer part = QRNItemAttributes::publicPart(field);
      bytes(part.getValue(), part.getLength());
    }
  }
  void flush() {
    if (fill_ == 0) return;
    uint8_t* const p = chunk_.getValue();
    int out = 0;
    const bool ok = encrypt_
                        ? EVP_EncryptUpdate(ctx_, p, &out, p, static_cast<int>(fill_)) == 1 &&
                              static_cast<size_t>(out) == fill_
                        : EVP_EncryptUpdate(ctx_, nullptr, &out, p, static_cast<int>(fill_)) == 1;
    if (!ok) QRN_THROW(QRNException, qrnerr::kFailed, "AES-256-GCM encryption failed");
    out_.write(p, fill_);
    (encrypt_ ? bodyLength_ : sectionLength_) += fill_;
    fill_ = 0;
  }
  // The last flush: what is left in the chunk is ciphertext or the public
  // section, which needs no wiping.
  void finish() {
    flush();
    chunk_.setSensitiveData(false);
  }
  size_t sectionLength() const { return sectionLength_; }
  size_t bodyLength() const { return bodyLength_; }

 private:
  EVP_CIPHER_CTX* ctx_;
  QRNFileWriter& out_;
  QRNBuffer chunk_;
  size_t fill_ = 0;
  bool encrypt_ = false;
  size_t sectionLength_ = 0;
  size_t bodyLength_ = 0;
};

// A file image in memory.
class ImageWriter final : public QRNFileWriter {
 public:
  void write(const void* data, size_t n) override { image.append(data, n); }
  void expect(size_t n) override { image.reserve(n); }
  QRNBuffer image;
};

}  // namespace

template <class WriteSection, class WriteBody>
void QRNDataStoreCodec::sealTo(QRNFileWriter& out, uint16_t version, bool withSection,
                               WriteSection&& writeSection, WriteBody&& writeBody,
                               const QRNKdfParams& params, const QRNBuffer& salt, const Keys& keys,
                               uint64_t generation, QRNBuffer* nonceOut) {
  // The lengths first: they are in the header, and content that a reader
  // would refuse is never written.
  Counter section;
  if (withSection) writeSection(section);
  Counter body;
  writeBody(body);
  const size_t publicLength = section.length();
  const size_t bodyLength = body.length();
  auto tooLarge = [] {
    QRN_THROW(QRNException, qrnerr::kFailed, "key database content too large");
  };
  if (bodyLength > kMaxFileSize || publicLength > kMaxFileSize) tooLarge();

  const QRNBuffer nonce = QRNKRYUtility::generateRandomData(kNonceLength, nullptr, nullptr);
  QRNBuffer header;
  header.append(kMagic, sizeof kMagic);
  putU16(header, version);
  putU16(header, 0);  // header length, filled in below
  putShortField(header, kKdfName, std::strlen(kKdfName));
  putU8(header, static_cast<uint8_t>(log2Of(params.n)));
  putU32(header, params.r);
  putU32(header, params.p);
  putShortField(header, salt.getValue(), salt.getLength());
  putShortField(header, nonce.getValue(), nonce.getLength());
  putShortField(header, keys.verifier.getValue(), keys.verifier.getLength());
  putU64(header, generation);
  putU32(header, static_cast<uint32_t>(bodyLength));
  // Version 4 has the field also without a section (length 0).
  if (hasSectionLength(version)) putU32(header, static_cast<uint32_t>(publicLength));
  const size_t headerLength = header.getLength() + kChecksumLength;
  if (headerLength + publicLength + bodyLength + kTagLength > kMaxFileSize) tooLarge();
  header.resize(headerLength);
  uint8_t* const bytes = header.getValue();
  bytes[kHeaderLengthOffset] = static_cast<uint8_t>(headerLength >> 8);
  bytes[kHeaderLengthOffset + 1] = static_cast<uint8_t>(headerLength);
  sha256(std::span<const uint8_t>(bytes, headerLength - kChecksumLength),
         bytes + headerLength - kChecksumLength);

  const qrnossl::CipherPtr cipher(EVP_CIPHER_fetch(qrnLibCtx(), "AES-256-GCM", nullptr));
  const qrnossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) QRN_THROW(QRNException, qrnerr::kFailed, "AES-256-GCM unavailable");
  int aadOut = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), cipher.get(), keys.key.getValue(), nonce.getValue(),
                          nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &aadOut, header.getValue(),
                        static_cast<int>(headerLength)) != 1) {
    QRN_THROW(QRNException, qrnerr::kFailed, "AES-256-GCM encryption failed");
  }
  out.expect(headerLength + publicLength + bodyLength + kTagLength);
  out.write(header.getValue(), headerLength);
  SealingSink sink(ctx.get(), out);
  if (withSection) writeSection(sink);
  sink.startBody();
  writeBody(sink);
  sink.finish();
  if (sink.sectionLength() != publicLength || sink.bodyLength() != bodyLength) {
    QRN_THROW(QRNException, qrnerr::kFailed, "key database encoding failed");
  }
  uint8_t tail[16];
  uint8_t tag[kTagLength];
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &fin) != 1 || fin != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength), tag) !=
          1) {
    QRN_THROW(QRNException, qrnerr::kFailed, "AES-256-GCM encryption failed");
  }
  out.write(tag, kTagLength);
  if (nonceOut != nullptr) *nonceOut = nonce;
}

QRNBuffer QRNDataStoreCodec::sealWith(std::span<const uint8_t> body, const QRNBuffer* publicSection,
                                      uint16_t version, const QRNKdfParams& params,
                                      const QRNBuffer& salt, const Keys& keys, uint64_t generation,
                                      QRNBuffer* nonceOut) {
  ImageWriter image;
  sealTo(
      image, version, publicSection != nullptr,
      [&](auto& sink) { sink.bytes(publicSection->getValue(), publicSection->getLength()); },
      [&](auto& sink) { sink.bytes(body.data(), body.size()); }, params, salt, keys, generation,
      nonceOut);
  return std::move(image.image);
}

void QRNDataStoreCodec::sealStore(const QRNDataStore& store, const QRNKdfParams& params,
                                  const QRNBuffer& salt, const Keys& keys, uint64_t generation,
                                  QRNBuffer* nonce, QRNFileWriter& out) {
  sealTo(
      out, store.writtenVersion(), store.publicSection_,
      [&](auto& sink) { writePublicSection(store, sink); },
      [&](auto& sink) { writeBody(store, sink); }, params, salt, keys, generation, nonce);
}

void QRNDataStoreCodec::seal(const QRNDataStore& store, uint64_t generation, QRNBuffer* nonce,
                             QRNFileWriter& out) {
  if (store.key_.getLength() != kKeyLength) {
    failed(store.path_, "no key to seal with");
  }
  Keys keys;
  keys.key = store.key_;
  keys.verifier = store.verifier_;
  sealStore(store, store.params_, store.salt_, keys, generation, nonce, out);
}

QRNBuffer QRNDataStoreCodec::seal(const QRNDataStore& store, uint64_t generation,
                                  QRNBuffer* nonce) {
  ImageWriter image;
  seal(store, generation, nonce, image);
  return std::move(image.image);
}

QRNBuffer QRNDataStoreCodec::sealBody(std::span<const uint8_t> body,
                                      const QRNPasswordEncryptor& password,
                                      const QRNKdfParams& params, const QRNBuffer* publicSection,
                                      uint16_t version) {
  const QRNBuffer salt = QRNKRYUtility::generateRandomData(kSaltLength, nullptr, nullptr);
  if (version == 0) version = publicSection != nullptr ? kPublicSectionVersion : kVersion;
  return sealWith(body, publicSection, version, params, salt, deriveKeys(password, params, salt), 1,
                  nullptr);
}

std::unique_ptr<QRNDataStore> QRNDataStoreCodec::unseal(std::span<const uint8_t> image,
                                                        const QRNPasswordEncryptor& password,
                                                        const QRNString& name) {
  Header h = parseHeader(image, name);
  Keys keys = deriveKeys(password, h.params, h.salt);
  if (CRYPTO_memcmp(keys.verifier.getValue(), h.verifier.getValue(), kVerifierLength) != 0) {
    QRN_THROW(QRNException, qrnerr::kWrongPassword, "key database " + name + ": wrong password");
  }
  std::unique_ptr<QRNDataStore> store = unsealWithKey(image, h, keys.key, name);
  store->holdKey(h.params, std::move(h.salt), std::move(keys.key), std::move(keys.verifier));
  return store;
}

std::unique_ptr<QRNDataStore> QRNDataStoreCodec::unsealWithKey(std::span<const uint8_t> image,
                                                               const Header& h,
                                                               const QRNBuffer& key,
                                                               const QRNString& name) {
  const qrnossl::CipherPtr cipher(EVP_CIPHER_fetch(qrnLibCtx(), "AES-256-GCM", nullptr));
  const qrnossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) QRN_THROW(QRNException, qrnerr::kFailed, "AES-256-GCM unavailable");
  const uint8_t* const in = image.data() + h.ciphertextOffset();
  uint8_t tag[kTagLength];
  std::memcpy(tag, in + h.bodyLength, kTagLength);
  QRNBuffer body(h.bodyLength);
  body.setSensitiveData();
  int n = 0;
  int fin = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.getValue(), h.nonce.getValue(), nullptr) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, image.data(),
                        static_cast<int>(h.ciphertextOffset())) != 1) {
    QRN_THROW(QRNException, qrnerr::kFailed, "AES-256-GCM decryption failed");
  }
  n = 0;
  // An empty body is never valid, but its tag is checked like any other.
  if ((h.bodyLength != 0 && EVP_DecryptUpdate(ctx.get(), body.getValue(), &n, in,
                                              static_cast<int>(h.bodyLength)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength), tag) !=
          1) {
    QRN_THROW(QRNException, qrnerr::kFailed, "AES-256-GCM decryption failed");
  }
  uint8_t finalBlock[16];
  if (EVP_DecryptFinal_ex(ctx.get(), finalBlock, &fin) != 1) {
    // The password check passed, so the body or the tag was changed.
    unusable(name, "corrupted body (authentication failed)");
  }

  std::unique_ptr<QRNDataStore> store = decodeBody(body.get(), name, h.version);
  // A version-4 header without a section says so with a length of 0 (a
  // section, even an empty one, has its item counts).
  if (h.version == kObjectItemsVersion) store->publicSection_ = h.publicLength != 0;
  if (store->publicSection_) {
    // Authentic, but written by someone holding the password: it must still
    // be what the body gives, or what was shown before the login was not
    // what the token holds.
    const QRNBuffer expected = encodePublicSection(*store);
    if (expected.get().size() != h.publicLength ||
        !std::equal(expected.get().begin(), expected.get().end(),
                    image.begin() + static_cast<std::ptrdiff_t>(h.headerLength))) {
      unusable(name, "public section does not match the body");
    }
  }
  store->generation_ = h.generation;
  store->nonce_ = h.nonce;
  return store;
}
