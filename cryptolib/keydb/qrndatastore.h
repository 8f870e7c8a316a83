// QRNDataStore: the key database, an encrypted file of certificates and keys.
//
// A data store is opened with a password (QRNPasswordEncryptor). The file is
// a header (magic, format version, KDF name and parameters, salt, nonce,
// password check value, body length, header checksum) followed by the body
// sealed with AES-256-GCM under a key derived from the password with scrypt;
// the whole header is the AEAD's additional data. The body holds the label
// and three lists of items. docs/key-database-format.md describes the bytes.
//
// The store works on an in-memory copy: adding and deleting items changes
// only memory, and commit() writes the whole content at once (temporary file,
// fsync, rename; mode 0600), so a failed or interrupted write leaves the
// previous file intact. The key derived at opening stays in memory (wiped on
// destruction), so commit() never runs the KDF again; every commit seals
// with a fresh random nonce.
//
// Failures throw QRNException: qrnerr::kWrongPassword when the password does
// not open the file (the header's password check value does not match),
// qrnerr::kDataStoreUnusable when the file is missing, unreadable, too large,
// truncated, corrupted (header checksum or GCM tag), not a key database, of
// an unknown format version or asks for KDF parameters outside
// QRNDataStoreCodec's limits, qrnerr::kFailed for a write that fails or a
// store opened read only. Messages name the file and the cause, never the
// password.
#ifndef QRN_CRYPTOLIB_QRNDATASTORE_H
#define QRN_CRYPTOLIB_QRNDATASTORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/qrnbuffer.h"

class QRNFileWriter;

// Holds a password (PIN bytes, unchanged) in a sensitive buffer.
class QRNPasswordEncryptor {
 public:
  QRNPasswordEncryptor() { password_.setSensitiveData(); }
  explicit QRNPasswordEncryptor(const QRNBuffer& password) : password_(password) {
    password_.setSensitiveData();
  }
  QRNPasswordEncryptor(const void* data, size_t n) : password_(data, n) {
    password_.setSensitiveData();
  }
  const QRNBuffer& getPassword() const { return password_; }
  bool isEmpty() const { return password_.isEmpty(); }
  void clear() { password_.clear(); }

 private:
  QRNBuffer password_;
};

// Common part of every item.
//
// Every item has an identifier: kIdLength random bytes drawn when the item
// is first added to a store (unless it brings one), kept for the item's
// whole life and unique within its file, so that processes sharing a file
// can match items. Items of a first-version file get identifiers derived from their
// position and content, the same in every process that reads the file.
// The attributes are bytes stored with the item beyond what its DER values
// carry; the store keeps them as they are and does not look inside.
//
// Items are values whose copies share their bytes: copying one (a store's
// clone, a list of 10 000 items carried into the next content) costs a
// reference count, and a setter of an item whose bytes are shared gives it
// bytes of its own first, so a shared item never changes. Copies compare
// equal without a look at the bytes (isCopyOf).
class QRNStoreItem {
 public:
  static constexpr size_t kIdLength = 16;

  // A moved-from item keeps its bytes, as a copy does (no item is ever
  // left without them).
  QRNStoreItem(const QRNStoreItem&) = default;
  QRNStoreItem& operator=(const QRNStoreItem&) = default;

  const QRNString& getLabel() const { return body_->label; }
  bool isTrusted() const { return body_->trusted; }
  void setTrusted(bool trusted) { own().trusted = trusted; }
  const QRNBuffer& getId() const { return body_->id; }
  void setId(QRNBuffer id) { own().id = std::move(id); }
  const QRNBuffer& getAttributes() const { return body_->attributes; }
  void setAttributes(QRNBuffer attributes) { own().attributes = std::move(attributes); }
  // True when both are copies of one item, and so hold the same bytes.
  bool isCopyOf(const QRNStoreItem& other) const { return body_ == other.body_; }

 protected:
  // The bytes of an item; each kind of item adds its own fields.
  struct Body {
    Body(QRNString l, bool t) : label(std::move(l)), trusted(t) {}
    Body(const Body&) = default;
    Body& operator=(const Body&) = delete;
    virtual ~Body() = default;
    virtual std::shared_ptr<Body> copy() const = 0;

    QRNString label;
    bool trusted;
    QRNBuffer id;
    QRNBuffer attributes;
  };
  explicit QRNStoreItem(std::shared_ptr<Body> body) : body_(std::move(body)) {}
  template <class Fields>
  const Fields& fields() const {
    return static_cast<const Fields&>(*body_);
  }
  bool sameAs(const QRNStoreItem& other) const {
    return body_->id == other.body_->id && body_->label == other.body_->label &&
           body_->trusted == other.body_->trusted && body_->attributes == other.body_->attributes;
  }

 private:
  // The body, this item's alone.
  Body& own() {
    if (body_.use_count() != 1) body_ = body_->copy();
    return *body_;
  }

  std::shared_ptr<Body> body_;
};

// A private key with its X.509 certificate.
class QRNKeyCertItem : public QRNStoreItem {
 public:
  // key: DER PKCS#8 PrivateKeyInfo; certificate: DER X.509 certificate.
  QRNKeyCertItem(QRNBuffer key, QRNBuffer certificate, QRNString label, bool trusted = false)
      : QRNStoreItem(std::make_shared<Fields>(std::move(label), trusted, std::move(key),
                                              std::move(certificate))) {}
  const QRNBuffer& getKey() const { return fields<Fields>().key; }
  const QRNBuffer& getCertificate() const { return fields<Fields>().certificate; }
  // Same identifier and content.
  bool operator==(const QRNKeyCertItem& other) const {
    return isCopyOf(other) || (sameAs(other) && getKey() == other.getKey() &&
                               getCertificate() == other.getCertificate());
  }

 private:
  struct Fields : Body {
    Fields(QRNString l, bool t, QRNBuffer k, QRNBuffer c)
        : Body(std::move(l), t), key(std::move(k)), certificate(std::move(c)) {
      key.setSensitiveData();
    }
    std::shared_ptr<Body> copy() const override { return std::make_shared<Fields>(*this); }
    QRNBuffer key;
    QRNBuffer certificate;
  };
};

// A certificate alone.
class QRNCertItem : public QRNStoreItem {
 public:
  QRNCertItem(QRNBuffer certificate, QRNString label, bool trusted = false)
      : QRNStoreItem(std::make_shared<Fields>(std::move(label), trusted, std::move(certificate))) {}
  const QRNBuffer& getCertificate() const { return fields<Fields>().certificate; }
  bool operator==(const QRNCertItem& other) const {
    return isCopyOf(other) || (sameAs(other) && getCertificate() == other.getCertificate());
  }

 private:
  struct Fields : Body {
    Fields(QRNString l, bool t, QRNBuffer c) : Body(std::move(l), t), certificate(std::move(c)) {}
    std::shared_ptr<Body> copy() const override { return std::make_shared<Fields>(*this); }
    QRNBuffer certificate;
  };
};

// A key pair waiting for its certificate: the DER PKCS#10
// CertificationRequestInfo and the DER PKCS#8 PrivateKeyInfo.
class QRNKeyCertReqItem : public QRNStoreItem {
 public:
  QRNKeyCertReqItem(QRNBuffer requestInfo, QRNBuffer key, QRNString label)
      : QRNStoreItem(
            std::make_shared<Fields>(std::move(label), std::move(requestInfo), std::move(key))) {}
  const QRNBuffer& getCertificationRequestInfo() const { return fields<Fields>().requestInfo; }
  const QRNBuffer& getPrivateKey() const { return fields<Fields>().key; }
  bool operator==(const QRNKeyCertReqItem& other) const {
    return isCopyOf(other) ||
           (sameAs(other) && getCertificationRequestInfo() == other.getCertificationRequestInfo() &&
            getPrivateKey() == other.getPrivateKey());
  }

 private:
  struct Fields : Body {
    Fields(QRNString l, QRNBuffer r, QRNBuffer k)
        : Body(std::move(l), false), requestInfo(std::move(r)), key(std::move(k)) {
      key.setSensitiveData();
    }
    std::shared_ptr<Body> copy() const override { return std::make_shared<Fields>(*this); }
    QRNBuffer requestInfo;
    QRNBuffer key;
  };
};

// A secret key (a token's AES, DES, HMAC or generic-secret key): its
// PKCS #11 key type (CKK_ value) and raw value, sealed in the body only and
// never in the public section. Its other attributes are the attributes
// field's (class QRNItemAttributes::kSecretKey).
class QRNSecretKeyItem : public QRNStoreItem {
 public:
  QRNSecretKeyItem(uint32_t keyType, QRNBuffer value, QRNString label)
      : QRNStoreItem(std::make_shared<Fields>(std::move(label), keyType, std::move(value))) {}
  uint32_t getKeyType() const { return fields<Fields>().keyType; }
  const QRNBuffer& getValue() const { return fields<Fields>().value; }
  bool operator==(const QRNSecretKeyItem& other) const {
    return isCopyOf(other) ||
           (sameAs(other) && getKeyType() == other.getKeyType() && getValue() == other.getValue());
  }

 private:
  struct Fields : Body {
    Fields(QRNString l, uint32_t t, QRNBuffer v)
        : Body(std::move(l), false), keyType(t), value(std::move(v)) {
      value.setSensitiveData();
    }
    std::shared_ptr<Body> copy() const override { return std::make_shared<Fields>(*this); }
    uint32_t keyType;
    QRNBuffer value;
  };
};

// An application's data object: CKA_APPLICATION, CKA_OBJECT_ID (DER, or
// empty) and CKA_VALUE, and whether it is private. A data item that is not
// private is shown in the public section, value included; a private one is
// in the body only. Its other attributes are the attributes field's (class
// QRNItemAttributes::kData).
class QRNDataItem : public QRNStoreItem {
 public:
  QRNDataItem(QRNBuffer application, QRNBuffer objectId, QRNBuffer value, QRNString label,
              bool isPrivate)
      : QRNStoreItem(std::make_shared<Fields>(std::move(label), std::move(application),
                                              std::move(objectId), std::move(value), isPrivate)) {}
  const QRNBuffer& getApplication() const { return fields<Fields>().application; }
  const QRNBuffer& getObjectId() const { return fields<Fields>().objectId; }
  const QRNBuffer& getValue() const { return fields<Fields>().value; }
  bool isPrivate() const { return fields<Fields>().isPrivate; }
  bool operator==(const QRNDataItem& other) const {
    return isCopyOf(other) || (sameAs(other) && getApplication() == other.getApplication() &&
                               getObjectId() == other.getObjectId() &&
                               getValue() == other.getValue() && isPrivate() == other.isPrivate());
  }

 private:
  struct Fields : Body {
    Fields(QRNString l, QRNBuffer a, QRNBuffer o, QRNBuffer v, bool p)
        : Body(std::move(l), false),
          application(std::move(a)),
          objectId(std::move(o)),
          value(std::move(v)),
          isPrivate(p) {
      // A private object's bytes are the token's secret like a key's.
      if (isPrivate) value.setSensitiveData();
    }
    std::shared_ptr<Body> copy() const override { return std::make_shared<Fields>(*this); }
    QRNBuffer application;
    QRNBuffer objectId;
    QRNBuffer value;
    bool isPrivate;
  };
};

// scrypt cost parameters, stored in every file's header.
struct QRNKdfParams {
  uint64_t n;  // CPU/memory cost, a power of two
  uint32_t r;  // block size
  uint32_t p;  // parallelism
  // The defaults for new files and password changes (docs give the timing).
  static QRNKdfParams defaults();
  // True when the parameters lie within the limits every reader enforces
  // (QRNDataStoreCodec): n a power of two within range, r and p within
  // range, memory and work bounded.
  bool isWithinLimits() const;
  bool operator==(const QRNKdfParams&) const = default;
};

class QRNDataStore {
 public:
  ~QRNDataStore();
  QRNDataStore(const QRNDataStore&) = delete;
  QRNDataStore& operator=(const QRNDataStore&) = delete;

  // Creates a new, empty key database at path and returns it open for
  // writing. Refuses (kFailed) to replace an existing file and parameters
  // outside the limits. Parameters below the defaults make a file cheaper
  // to attack; they are meant for tests.
  // With publicSection, the file has a public section from the start.
  static std::unique_ptr<QRNDataStore> create(const QRNString& path,
                                              const QRNPasswordEncryptor& password,
                                              const QRNString& label,
                                              const QRNKdfParams& params = QRNKdfParams::defaults(),
                                              bool publicSection = false);

  // Opens path with the password. A read-only store refuses commit() and
  // changePassword().
  static std::unique_ptr<QRNDataStore> open(const QRNString& path,
                                            const QRNPasswordEncryptor& password, bool readOnly);

  // Parses and opens a file image held in memory (no file is touched; the
  // result is read only). For tools and fuzzing.
  static std::unique_ptr<QRNDataStore> openImage(const QRNBuffer& image,
                                                 const QRNPasswordEncryptor& password);

  // The public section of the file at path, read without the password and
  // therefore not authenticated: a read-only store of the file's items
  // without their keys (key and request items carry an empty key) and with
  // the attributes of their certificates and public keys only, without
  // path-independent state (no key; commit and readIfChanged refuse). Null
  // when the file has no public section (format versions 1 and 2).
  // kDataStoreUnusable when the file is missing, damaged or not a key
  // database, or its public section does not parse. Opening the file with
  // the password (open) authenticates the section and refuses a file whose
  // section does not match its body.
  static std::unique_ptr<QRNDataStore> openPublic(const QRNString& path);

  // Whether the file at path has a sound key-database header, read without
  // the password: false when open() refuses the file whatever the password
  // (kDataStoreUnusable: missing, unreadable, not a regular file, empty, too
  // large, truncated, not a key database, of an unknown format version, a
  // corrupted header, a size other than the header announces); true when
  // only a password can tell more. Throws nothing.
  static bool hasKeyDatabaseHeader(const QRNString& path);

  const QRNString& getPath() const { return path_; }
  bool isReadOnly() const { return readOnly_; }

  // Whether the file carries a public section: true for a file read with
  // one; commit() and changePassword() write one when set (format version
  // 3), none otherwise (version 2). A store holding secret-key or data
  // items writes version 4 either way (with or without the section).
  bool hasPublicSection() const { return publicSection_; }
  void setPublicSection(bool publicSection) { publicSection_ = publicSection; }

  // True when the password is the one this store was opened or last
  // re-sealed with (derives a key with the stored salt; constant-time
  // comparison).
  bool verifyPassword(const QRNPasswordEncryptor& password) const;

  const QRNString& getLabel() const { return label_; }
  void setLabel(const QRNString& label) { label_ = label; }

  const std::vector<QRNKeyCertItem>& getKeyItems() const { return keyItems_; }
  const std::vector<QRNCertItem>& getCertItems() const { return certItems_; }
  const std::vector<QRNKeyCertReqItem>& getCertReqItems() const { return certReqItems_; }
  const std::vector<QRNSecretKeyItem>& getSecretKeyItems() const { return secretKeyItems_; }
  const std::vector<QRNDataItem>& getDataItems() const { return dataItems_; }

  // An item without identifier gets a fresh random one. kFailed when the
  // identifier is taken by another item of this store or is not
  // QRNStoreItem::kIdLength bytes.
  void addKeyItem(QRNKeyCertItem item);
  void addCertItem(QRNCertItem item);
  void addCertReqItem(QRNKeyCertReqItem item);
  void addSecretKeyItem(QRNSecretKeyItem item);
  void addDataItem(QRNDataItem item);
  // Replaces every key and certificate item (request items stay). Every new
  // item must bring an identifier that no other item of the store has:
  // kFailed otherwise, with the store unchanged.
  void replaceKeyAndCertItems(std::vector<QRNKeyCertItem> keyItems,
                              std::vector<QRNCertItem> certItems);
  // Replaces every secret-key and data item, under the same rule.
  void replaceObjectItems(std::vector<QRNSecretKeyItem> secretKeyItems,
                          std::vector<QRNDataItem> dataItems);
  // Replaces every request item, under the same rule.
  void replaceCertReqItems(std::vector<QRNKeyCertReqItem> certReqItems);
  void deleteKeyItems() {
    keyItems_.clear();
    itemsChanged();
  }
  void deleteCertItems() {
    certItems_.clear();
    itemsChanged();
  }
  // True when an item of any kind has this identifier.
  bool hasItem(const QRNBuffer& id) const;
  // True when both hold the same label and the same items (identifiers and
  // content) in the same order, and both have a public section or neither.
  bool sameContentAs(const QRNDataStore& other) const;
  // Names the items this store holds: a store gets a new value whenever
  // its items change, and clone() shares its value with the copy. Equal
  // values mean equal items in equal order (a caller may keep what it
  // derived from the items as long as the value stays).
  uint64_t itemsSerial() const { return itemsSerial_; }

  // A copy of this store: content, held key, path and generation. A caller
  // builds the next content in a copy and commits that, so that the store
  // it came from keeps the file's last content should the write fail.
  std::unique_ptr<QRNDataStore> clone() const;
  // The same without the key and certificate items, for a caller that
  // replaces them all (replaceKeyAndCertItems); secret-key and data items
  // are copied (a caller that does not understand them carries them over).
  std::unique_ptr<QRNDataStore> cloneWithoutKeyAndCertItems() const;

  // Writes the current content to the file, sealed under the held key with a
  // fresh nonce, as the next generation. On failure the file keeps its
  // previous content and the store its generation.
  void commit();

  // Every commit (and password change) writes generation + 1; a first-version
  // file reads as generation 0.
  uint64_t getGeneration() const { return generation_; }

  // Reads the file again with the held key. Null when it is still the file
  // this store last read or wrote (same format version, generation, salt
  // and nonce: every write draws a new nonce); otherwise a store of the
  // file's current content, with this store's path and mode.
  // kWrongPassword when the file is now sealed under another password (a
  // password change elsewhere, or another key database put in its place);
  // kDataStoreUnusable when it is missing, damaged or not a key database.
  std::unique_ptr<QRNDataStore> readIfChanged() const;

  // The lock file of read-modify-write cycles on this store's file: its
  // path followed by ".lock" (see QRNFileLock). Every writer that reads,
  // changes and commits a file other processes may share holds it from the
  // read to the commit.
  static QRNString lockPathOf(const QRNString& path) { return path + ".lock"; }

  // Re-seals the file under newPassword with a new salt and writes it. The
  // KDF parameters become the larger of the current and the default ones
  // (each parameter on its own; the current ones when that combination
  // would leave the limits). kWrongPassword when oldPassword is not the
  // current password; nothing changes then, nor on a failed write.
  void changePassword(const QRNPasswordEncryptor& oldPassword,
                      const QRNPasswordEncryptor& newPassword);

  // The KDF parameters of the open file.
  const QRNKdfParams& getKdfParams() const { return params_; }

 private:
  QRNDataStore() : itemsSerial_(nextItemsSerial()) {}
  static uint64_t nextItemsSerial();
  void itemsChanged() { itemsSerial_ = nextItemsSerial(); }

  // The format version commit() writes.
  uint16_t writtenVersion() const;
  bool hasObjectItems() const { return !secretKeyItems_.empty() || !dataItems_.empty(); }
  // Throws kFailed for a malformed or taken identifier, draws one for none.
  void admit(QRNStoreItem& item) const;
  // Takes the key, and what it was derived with, as the one to seal with.
  void holdKey(const QRNKdfParams& params, QRNBuffer salt, QRNBuffer key, QRNBuffer verifier);
  // The whole file at path; kDataStoreUnusable when it cannot be read or is
  // larger than the codec takes.
  static QRNBuffer readImage(const QRNString& path);

  QRNString path_;
  bool readOnly_ = false;
  uint16_t version_ = 0;  // format version of the file as last read or written
  bool publicSection_ = false;
  uint64_t generation_ = 0;
  QRNBuffer nonce_;  // nonce of the file as last read or written
  QRNKdfParams params_{};
  QRNBuffer salt_;
  QRNBuffer key_;       // derived from the password; sensitive
  QRNBuffer verifier_;  // password check value written into the header
  QRNString label_;
  std::vector<QRNKeyCertItem> keyItems_;
  std::vector<QRNCertItem> certItems_;
  std::vector<QRNKeyCertReqItem> certReqItems_;
  std::vector<QRNSecretKeyItem> secretKeyItems_;
  std::vector<QRNDataItem> dataItems_;
  // A view of a version-4 public section: its section ends with the data
  // list even when that is empty.
  bool objectItemsSection_ = false;
  uint64_t itemsSerial_;

  friend class QRNDataStoreCodec;
};

// The byte format of the key database, for the data store itself, tools,
// tests and fuzzers. Every function bounds what it reads by the bytes it is
// given and throws QRNException kDataStoreUnusable (with `name`, the file
// name or a description, in the message) for anything it cannot accept.
class QRNDataStoreCodec {
 public:
  static constexpr uint8_t kMagic[8] = {0x89, 'Q', 'R', 'N', 'K', 'D', 'B', 0x0A};
  // Written without a public section; with one, kPublicSectionVersion. Both
  // have the same body. A content with secret-key or data items is written
  // as kObjectItemsVersion, whose body and section end with those lists and
  // whose header announces a section length of 0 when there is none.
  static constexpr uint16_t kVersion = 2;
  static constexpr uint16_t kPublicSectionVersion = 3;
  static constexpr uint16_t kObjectItemsVersion = 4;
  static constexpr uint16_t kFirstVersion = 1;  // still read
  static constexpr char kKdfName[] = "scrypt";

  // Limits every reader enforces before it allocates or derives anything.
  static constexpr size_t kMaxFileSize = size_t{64} << 20;
  static constexpr unsigned kMinLog2N = 1;
  static constexpr unsigned kMaxLog2N = 20;
  static constexpr uint32_t kMaxR = 32;
  static constexpr uint32_t kMaxP = 16;
  // scrypt needs about 128 * n * r bytes: at most 256 MiB.
  static constexpr uint64_t kMaxNTimesR = uint64_t{1} << 21;
  // Work grows with n * r * p: at most 32 times the defaults.
  static constexpr uint64_t kMaxNTimesRTimesP = uint64_t{1} << 23;
  static constexpr size_t kMinSaltLength = 16;
  static constexpr size_t kMaxSaltLength = 64;
  static constexpr size_t kSaltLength = 32;  // written by this version
  static constexpr size_t kNonceLength = 12;
  static constexpr size_t kVerifierLength = 32;
  static constexpr size_t kChecksumLength = 32;
  static constexpr size_t kTagLength = 16;
  static constexpr size_t kMaxKdfNameLength = 32;

  // The parsed header of a file image.
  struct Header {
    uint16_t version = 0;
    uint64_t generation = 0;  // 0 in a first-version file
    QRNKdfParams params{};
    QRNBuffer salt;
    QRNBuffer nonce;
    QRNBuffer verifier;
    size_t headerLength = 0;  // offset of the public section (version 3) or the ciphertext
    size_t publicLength = 0;  // public section length (0 before version 3)
    size_t bodyLength = 0;    // ciphertext length, without the tag
    // The AAD: header and public section; the ciphertext follows.
    size_t ciphertextOffset() const { return headerLength + publicLength; }
  };

  // Parses and checks the header of a whole file image: structure, header
  // checksum, version, KDF name and parameter limits, and that the image is
  // exactly header + body + tag long. Runs no KDF.
  static Header parseHeader(std::span<const uint8_t> image, const QRNString& name);
  // The same from the first bytes of a file of fileSize bytes (at least the
  // whole header, when the file is that long).
  static Header parseHeader(std::span<const uint8_t> head, size_t fileSize, const QRNString& name);
  // The most bytes a header can take.
  static constexpr size_t kMaxHeaderLength = 0xFFFF;

  // The plaintext body of a store's content (sensitive buffer), in the
  // current format version.
  static QRNBuffer encodeBody(const QRNDataStore& store);
  // The same appended to out, which the caller keeps sensitive.
  static void appendBody(const QRNDataStore& store, QRNBuffer& out);
  // The content of a plaintext body of the given format version: a read-only
  // store without path or key.
  static std::unique_ptr<QRNDataStore> decodeBody(std::span<const uint8_t> body,
                                                  const QRNString& name,
                                                  uint16_t version = kVersion);

  // The public section of a store's content: its items in body order, each
  // without its key and with the attributes of its certificate and public
  // key only, except items whose certificate or public key is marked private
  // (QRNItemAttributes).
  static QRNBuffer encodePublicSection(const QRNDataStore& store);
  static void appendPublicSection(const QRNDataStore& store, QRNBuffer& out);
  // The items of a public section of the given format version (3 or 4): a
  // read-only store without path or key.
  static std::unique_ptr<QRNDataStore> decodePublicSection(
      std::span<const uint8_t> section, const QRNString& name,
      uint16_t version = kPublicSectionVersion);
  // The version a content is written as.
  static uint16_t versionFor(bool publicSection, bool objectItems) {
    return objectItems ? kObjectItemsVersion : publicSection ? kPublicSectionVersion : kVersion;
  }
  // Whether a version's header has a public section length (versions 3, 4).
  static bool hasSectionLength(uint16_t version) { return version >= kPublicSectionVersion; }

  // Opens a file image with the password: parseHeader, KDF, password check
  // (kWrongPassword), decryption (a tag failure is kDataStoreUnusable),
  // decodeBody. The result holds the derived key; it is read only with an
  // empty path until the caller sets them.
  static std::unique_ptr<QRNDataStore> unseal(std::span<const uint8_t> image,
                                              const QRNPasswordEncryptor& password,
                                              const QRNString& name);

  // The file image of a store's content sealed under its key with a fresh
  // random nonce (returned in nonce when given) as the given generation.
  static QRNBuffer seal(const QRNDataStore& store, uint64_t generation, QRNBuffer* nonce = nullptr);
  // The same written to out as it is made (no copy of the whole is held);
  // throws what out throws.
  static void seal(const QRNDataStore& store, uint64_t generation, QRNBuffer* nonce,
                   QRNFileWriter& out);

  // A file image whose body is the given bytes, as they are (well formed or
  // not), sealed under the password with a fresh salt; with a public
  // section (version 3) when one is given, as it is. For tests and fuzzers
  // that need an authentic image around an arbitrary body or section.
  // version: that of the image (0: 3 with a section, else 2; 4 takes a
  // body and section of that version, with or without a section).
  static QRNBuffer sealBody(std::span<const uint8_t> body, const QRNPasswordEncryptor& password,
                            const QRNKdfParams& params, const QRNBuffer* publicSection = nullptr,
                            uint16_t version = 0);

 private:
  struct Keys {
    QRNBuffer key;       // AES-256-GCM key, sensitive
    QRNBuffer verifier;  // password check value
  };
  static Keys deriveKeys(const QRNPasswordEncryptor& password, const QRNKdfParams& params,
                         const QRNBuffer& salt);
  // Decrypts and decodes an image whose header is h with the given key;
  // the result carries generation and nonce but no key.
  static std::unique_ptr<QRNDataStore> unsealWithKey(std::span<const uint8_t> image,
                                                     const Header& h, const QRNBuffer& key,
                                                     const QRNString& name);
  // publicSection null: a version-2 image without one.
  // The body's (publicPart false) or the public section's items.
  static std::unique_ptr<QRNDataStore> decodeItems(std::span<const uint8_t> bytes,
                                                   const QRNString& name, uint16_t version,
                                                   bool publicPart);
  // The body and the public section, into the codec's counting or writing
  // sink (qrndatastorecodec.cpp): one encoding for both.
  template <class Sink>
  static void writeBody(const QRNDataStore& store, Sink& out);
  template <class Sink>
  static void writePublicSection(const QRNDataStore& store, Sink& out);
  static QRNBuffer sealWith(std::span<const uint8_t> body, const QRNBuffer* publicSection,
                            uint16_t version, const QRNKdfParams& params, const QRNBuffer& salt,
                            const Keys& keys, uint64_t generation, QRNBuffer* nonce);
  // What sealWith does, written to out as it is made: the public section
  // (when withSection) and the body come from the callbacks, which write
  // them into the sink they are given (once to count them, once to seal
  // them), and are encrypted and written chunk by chunk.
  template <class WriteSection, class WriteBody>
  static void sealTo(QRNFileWriter& out, uint16_t version, bool withSection,
                     WriteSection&& writeSection, WriteBody&& writeBody, const QRNKdfParams& params,
                     const QRNBuffer& salt, const Keys& keys, uint64_t generation,
                     QRNBuffer* nonce);
  // A store's content sealed under the given key.
  static void sealStore(const QRNDataStore& store, const QRNKdfParams& params,
                        const QRNBuffer& salt, const Keys& keys, uint64_t generation,
                        QRNBuffer* nonce, QRNFileWriter& out);

  friend class QRNDataStore;
};

#endif
