// QRNKeyProtector: password protection of private key records.
//
// Encrypts PKCS#8 PrivateKeyInfo records (qrnkeyrecords.h) under one
// password as PKCS#8 EncryptedPrivateKeyInfo and decrypts them again: PBES2
// with PBKDF2 (HMAC-SHA256, a random salt of kSaltLength bytes, the caller's
// iteration count) and AES-256-CBC (a random IV), the only scheme accepted
// back. A private key is decrypted at every operation with it, so the HMAC
// is keyed with the password once, and a protector draws one salt of its
// own when it is made and keeps the key PBKDF2 derives from it with one
// iteration (the record key): every record it protects with one iteration
// takes that salt (and a random IV of its own) and decrypts without a
// derivation. The record key is no secret of any key record: it is as
// secret as the password the protector already holds, and is wiped with
// it. Records of other salts or iteration counts (another protector's)
// derive their key at each use. One iteration is only right for a random,
// full-entropy password; a password a person chose needs many.
//
// protect refuses anything but a PrivateKeyInfo (QRNASNException kAsnDecode)
// and an iteration count below 1 (QRNKRYException kFailed). A wrong password
// or a damaged record raises QRNASNException kAsnDecode; results are
// sensitive. OpenSSL's error queue is left as it was found.
#ifndef QRN_CRYPTOLIB_QRNKEYPROTECTOR_H
#define QRN_CRYPTOLIB_QRNKEYPROTECTOR_H

#include <cstddef>
#include <cstdint>

#include "base/qrnbuffer.h"
#include "base/qrnosslptr.h"

class QRNKeyProtector {
 public:
  static constexpr size_t kSaltLength = 16;

  explicit QRNKeyProtector(const QRNBuffer& password);
  ~QRNKeyProtector();
  QRNKeyProtector(const QRNKeyProtector&) = delete;
  QRNKeyProtector& operator=(const QRNKeyProtector&) = delete;

  // Safe for several threads at once: neither changes the protector.
  QRNBuffer protect(const QRNBuffer& privateKeyInfo, int iterations) const;
  QRNBuffer unprotect(const QRNBuffer& encryptedPrivateKeyInfo) const;

  // Fetches the algorithms of every protector now rather than at first use,
  // so that they outlive whatever is built after them (VIRARAGlobal). Never
  // throws: a missing algorithm is reported at first use.
  static void prepare();

 private:
  void deriveKey(const uint8_t* salt, size_t saltLength, uint64_t iterations, uint8_t* key) const;
  // The record key of salt and iterations when they are the protector's
  // own; null otherwise.
  const uint8_t* keptKeyFor(const uint8_t* salt, size_t saltLength, uint64_t iterations) const;

  QRNBuffer password_;
  qrnossl::MacCtxPtr hmac_;
  // The protector's salt and its record key (a sensitive buffer), for one
  // iteration.
  QRNBuffer salt_;
  QRNBuffer recordKey_;
};

namespace QRNKRYUtility {

// One record protected or unprotected with a protector made for the call:
// for a password used once. PrivateKeyInfo -> EncryptedPrivateKeyInfo, and
// back.
QRNBuffer getEncryptedPrivateKeyInfo(const QRNBuffer& privateKeyInfo, const QRNBuffer& password,
                                     int iterations);
QRNBuffer getPrivateKeyInfo(const QRNBuffer& encryptedPrivateKeyInfo, const QRNBuffer& password);

}  // namespace QRNKRYUtility

#endif
