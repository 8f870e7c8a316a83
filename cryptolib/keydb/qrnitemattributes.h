// QRNItemAttributes: the attributes field of a key-database item.
//
// A writer keeps there, for each object an item stands for, the PKCS #11
// attributes whose values the item's DER values do not give (a caller's
// CKA_ID, its labels, usage flags, dates). The field is a sequence of
// entries, each
//
//   u8  object class: 1 certificate, 2 public key, 3 private key, 4 secret
//       key, 0 data, 6 domain parameters (CKO_ values)
//   u32 attribute type (CKA_ value)
//   u32 value length
//   value bytes
//
// to the end of the field, big-endian like the rest of the file. The key
// database itself looks at no attribute but CKA_PRIVATE: the public section
// of a file carries only the entries of certificates and public keys, and no
// item whose certificate or public key is marked private. What a type means
// and which lengths it takes is the module's business.
#ifndef QRN_CRYPTOLIB_QRNITEMATTRIBUTES_H
#define QRN_CRYPTOLIB_QRNITEMATTRIBUTES_H

#include <cstdint>
#include <span>
#include <vector>

#include "base/qrnbuffer.h"

struct QRNItemAttribute {
  uint8_t objectClass;
  uint32_t type;
  QRNBuffer value;
  bool operator==(const QRNItemAttribute&) const = default;
};

class QRNItemAttributes {
 public:
  static constexpr uint8_t kCertificate = 1;
  static constexpr uint8_t kPublicKey = 2;
  static constexpr uint8_t kPrivateKey = 3;
  // Those of secret-key and data items (CKO_SECRET_KEY, CKO_DATA).
  static constexpr uint8_t kSecretKey = 4;
  static constexpr uint8_t kData = 0;
  // Those of a domain-parameter object the module keeps in a data item
  // (CKO_DOMAIN_PARAMETERS).
  static constexpr uint8_t kDomainParameters = 6;
  // CKA_PRIVATE: a one-byte value other than 0 marks the object private.
  static constexpr uint32_t kPrivateType = 0x2;

  struct Decoded {
    std::vector<QRNItemAttribute> entries;
    // The field ended inside an entry: the entries before it are given.
    bool truncated = false;
  };

  static QRNBuffer encode(const std::vector<QRNItemAttribute>& entries);
  // Never throws for any bytes.
  static Decoded decode(std::span<const uint8_t> field);

  // The entries of certificates and public keys, in field order (up to a
  // truncation).
  static QRNBuffer publicPart(std::span<const uint8_t> field);
  // The same written to out (when not null), without a copy of the field's
  // entries; returns its length.
  static size_t copyPublicPart(std::span<const uint8_t> field, uint8_t* out);
  // True when an entry marks the certificate or the public key private.
  static bool marksPublicObjectPrivate(std::span<const uint8_t> field);
};

#endif
