// QRNDataStore: the key database, an encrypted file of certificates and keys.
//
// A data store is opened with a password (QRNPasswordEncryptor). The file is
// a header (magic, format version, KDF name and parameters, salt, nonce)
// followed by the body sealed with AES-256-GCM under a key derived from the
// password with scrypt; the header is authenticated as well. The body holds
// the label and three lists of items. docs/key-database-format.md describes
// the bytes.
//
// The store works on an in-memory copy: adding and deleting items changes
// only memory, and commit() writes the whole content at once (temporary file,
// fsync, rename; mode 0600), so a failed or interrupted write leaves the
// previous file intact. The key derived at opening stays in memory (wiped on
// destruction), so commit() never runs the KDF again; every commit seals
// with a fresh random nonce.
//
// Failures throw QRNException: qrnerr::kWrongPassword when the password does
// not open the file, qrnerr::kDataStoreUnusable when the file is missing,
// unreadable, truncated, corrupted or not a key database, qrnerr::kFailed for
// a write that fails or a store opened read only. Messages name the file and
// the cause, never the password.
#ifndef QRN_CRYPTOLIB_QRNDATASTORE_H
#define QRN_CRYPTOLIB_QRNDATASTORE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "qrnbuffer.h"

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
class QRNStoreItem {
 public:
  QRNStoreItem() = default;
  QRNStoreItem(QRNString label, bool trusted)
      : label_(std::move(label)), trusted_(trusted) {}
  const QRNString& getLabel() const { return label_; }
  bool isTrusted() const { return trusted_; }

 private:
  QRNString label_;
  bool trusted_ = false;
};

// A private key with its X.509 certificate.
class QRNKeyCertItem : public QRNStoreItem {
 public:
  // key: DER PKCS#8 PrivateKeyInfo; certificate: DER X.509 certificate.
  QRNKeyCertItem(QRNBuffer key, QRNBuffer certificate, QRNString label,
                 bool trusted = false)
      : QRNStoreItem(std::move(label), trusted),
        key_(std::move(key)),
        certificate_(std::move(certificate)) {
    key_.setSensitiveData();
  }
  const QRNBuffer& getKey() const { return key_; }
  const QRNBuffer& getCertificate() const { return certificate_; }

 private:
  QRNBuffer key_;
  QRNBuffer certificate_;
};

// A certificate alone.
class QRNCertItem : public QRNStoreItem {
 public:
  QRNCertItem(QRNBuffer certificate, QRNString label, bool trusted = false)
      : QRNStoreItem(std::move(label), trusted),
        certificate_(std::move(certificate)) {}
  const QRNBuffer& getCertificate() const { return certificate_; }

 private:
  QRNBuffer certificate_;
};

// A key pair waiting for its certificate: the DER PKCS#10
// CertificationRequestInfo and the DER PKCS#8 PrivateKeyInfo.
class QRNKeyCertReqItem : public QRNStoreItem {
 public:
  QRNKeyCertReqItem(QRNBuffer requestInfo, QRNBuffer key, QRNString label)
      : QRNStoreItem(std::move(label), false),
        requestInfo_(std::move(requestInfo)),
        key_(std::move(key)) {
    key_.setSensitiveData();
  }
  const QRNBuffer& getCertificationRequestInfo() const { return requestInfo_; }
  const QRNBuffer& getPrivateKey() const { return key_; }

 private:
  QRNBuffer requestInfo_;
  QRNBuffer key_;
};

// scrypt cost parameters, stored in every file's header.
struct QRNKdfParams {
  uint64_t n;  // CPU/memory cost, a power of two
  uint32_t r;  // block size
  uint32_t p;  // parallelism
  // The defaults for new files and password changes (docs give the timing).
  static QRNKdfParams defaults();
};

class QRNDataStore {
 public:
  ~QRNDataStore();
  QRNDataStore(const QRNDataStore&) = delete;
  QRNDataStore& operator=(const QRNDataStore&) = delete;

  // Creates a new, empty key database at path and returns it open for
  // writing. Refuses (kFailed) to replace an existing file.
  static std::unique_ptr<QRNDataStore> create(
      const QRNString& path, const QRNPasswordEncryptor& password,
      const QRNString& label, const QRNKdfParams& params = QRNKdfParams::defaults());

  // Opens path with the password. A read-only store refuses commit() and
  // changePassword().
  static std::unique_ptr<QRNDataStore> open(const QRNString& path,
                                            const QRNPasswordEncryptor& password,
                                            bool readOnly);

  // Parses and opens a file image held in memory (no file is touched; the
  // result is read only). For tools and fuzzing.
  static std::unique_ptr<QRNDataStore> openImage(const QRNBuffer& image,
                                                 const QRNPasswordEncryptor& password);

  const QRNString& getPath() const { return path_; }
  bool isReadOnly() const { return readOnly_; }

  // True when the password is the one this store was opened or last
  // re-sealed with (derives a key with the stored salt; constant-time
  // comparison).
  bool verifyPassword(const QRNPasswordEncryptor& password) const;

  const QRNString& getLabel() const { return label_; }
  void setLabel(const QRNString& label) { label_ = label; }

  const std::vector<QRNKeyCertItem>& getKeyItems() const { return keyItems_; }
  const std::vector<QRNCertItem>& getCertItems() const { return certItems_; }
  const std::vector<QRNKeyCertReqItem>& getCertReqItems() const { return certReqItems_; }

  void addKeyItem(QRNKeyCertItem item) { keyItems_.push_back(std::move(item)); }
  void addCertItem(QRNCertItem item) { certItems_.push_back(std::move(item)); }
  void addCertReqItem(QRNKeyCertReqItem item) { certReqItems_.push_back(std::move(item)); }
  void deleteKeyItems() { keyItems_.clear(); }
  void deleteCertItems() { certItems_.clear(); }

  // Writes the current content to the file, sealed under the held key with a
  // fresh nonce. On failure the file keeps its previous content.
  void commit();

  // Re-seals the file under newPassword with a new salt (and the default
  // KDF parameters) and writes it. kWrongPassword when oldPassword is not
  // the current password; nothing changes then, nor on a failed write.
  void changePassword(const QRNPasswordEncryptor& oldPassword,
                      const QRNPasswordEncryptor& newPassword);

  // The KDF parameters of the open file.
  const QRNKdfParams& getKdfParams() const { return params_; }

 private:
  QRNDataStore() = default;

  QRNString path_;
  bool readOnly_ = false;
  QRNKdfParams params_{};
  QRNBuffer salt_;
  QRNBuffer key_;  // derived from the password; sensitive
  QRNString label_;
  std::vector<QRNKeyCertItem> keyItems_;
  std::vector<QRNCertItem> certItems_;
  std::vector<QRNKeyCertReqItem> certReqItems_;

  friend class QRNDataStoreCodec;
};

#endif
