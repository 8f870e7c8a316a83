// Internal to the library: key records seen in place, for the code that
// reads one at every private-key operation (qrnkeyconversion,
// qrnkeyprotector). A view points into the record (which must outlive it)
// and copies nothing; qrnkeyrecords' decoders (qrnkeyrecords.h) are built on
// these views and copy out of them. A record that is not the structure is
// refused as there: QRNASNException qrnerr::kAsnDecode.
#ifndef QRN_CRYPTOLIB_QRNKEYRECORDVIEWS_H
#define QRN_CRYPTOLIB_QRNKEYRECORDVIEWS_H

#include <cstddef>
#include <cstdint>

#include "base/qrnbuffer.h"
#include "keys/qrnkeyrecords.h"
#include "qrnder.h"

namespace qrnkeyrecords {

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
struct AlgorithmView {
  Algorithm algorithm = Algorithm::kUnknown;
  qrnder::Tlv parameters;  // size 0 when absent
};

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
//                                     subjectPublicKey BIT STRING }
struct PublicKeyView {
  AlgorithmView algorithm;
  qrnder::Tlv bitString;
  const uint8_t* key = nullptr;  // the bits after the unused-bits byte
  size_t keyLength = 0;
};

// PrivateKeyInfo ::= SEQUENCE { version INTEGER, privateKeyAlgorithm
//   AlgorithmIdentifier, privateKey OCTET STRING, attributes [0] OPTIONAL,
//   publicKey [1] OPTIONAL (version 1 only) }
struct PrivateKeyView {
  AlgorithmView algorithm;
  qrnder::Tlv key;  // the OCTET STRING
};

PublicKeyView viewPublicKeyInfo(const QRNBuffer& der);
PrivateKeyView viewPrivateKeyInfo(const uint8_t* data, size_t length);
inline PrivateKeyView viewPrivateKeyInfo(const QRNBuffer& der) {
  return viewPrivateKeyInfo(der.getValue(), der.getLength());
}

}  // namespace qrnkeyrecords

#endif
