// The mechanisms: one table row per mechanism, read by everything that
// knows about mechanisms — C_GetMechanismList (the announced rows, in table
// order), C_GetMechanismInfo (the flags; key sizes are never reported), the
// token's algorithm factories (the key kind a row's keys must have, and the
// makers of its algorithm per operation) and key-pair generation (the key
// type a generation row makes, and its generator).
//
// Adding a mechanism is adding its row (and, when the library lacks it, its
// algorithm). A row without a maker for an operation its flags allow
// answers CKR_DEVICE_ERROR when that operation is started (CKM_RSA_X_509
// signing, RC2); CKM_RSA_X_509 has a row but is not announced.
#ifndef QRN_PKCS11DRIVER_MECHANISMS_H
#define QRN_PKCS11DRIVER_MECHANISMS_H

#include <memory>
#include <optional>
#include <span>

#include "pkcs11driverobjects.h"
#include "qrnkryalgorithm.h"
#include "qrnkrykey.h"
#include "qrnkryutility.h"
#include "qrnp11/pkcs11.h"

struct Mechanism {
  // Makes the algorithm of an operation with a key whose kind was checked.
  using KeyedMaker = std::unique_ptr<QRNKRYAlgorithm> (*)(const QRNKRYAlgorithmFactory& factory,
                                                          const CK_MECHANISM& mechanism,
                                                          const QRNKRYKey& key);
  using DigestMaker = std::unique_ptr<QRNKRYAlgorithm> (*)(const QRNKRYAlgorithmFactory& factory,
                                                           const CK_MECHANISM& mechanism);
  // Generates a key pair from the public template's parameters.
  using PairGenerator = QRNKRYKeyPair (*)(const QRNKRYAlgorithmFactory* factory,
                                          const AttributeMap& publicTemplate);

  CK_MECHANISM_TYPE type;
  CK_FLAGS flags;
  bool announced;
  // The QRNKRYKey::kAlgorithm... kind of the operation's key.
  int keyKind = QRNKRYKey::kAlgorithmNone;
  KeyedMaker encrypt = nullptr;
  KeyedMaker decrypt = nullptr;
  KeyedMaker sign = nullptr;
  DigestMaker digest = nullptr;
  // Key-pair generation rows: the CKA_KEY_TYPE of both keys, the generator.
  std::optional<CK_KEY_TYPE> generatedKeyType = std::nullopt;
  PairGenerator generate = nullptr;
};

// The row of a mechanism, or null for one the module does not know.
const Mechanism* findMechanism(CK_MECHANISM_TYPE type);
// The announced mechanisms, in table order.
std::span<const CK_MECHANISM_TYPE> announcedMechanisms();
// The information record of a known mechanism; nothing for an unknown one.
std::optional<CK_MECHANISM_INFO> mechanismInfo(CK_MECHANISM_TYPE type);

#endif
