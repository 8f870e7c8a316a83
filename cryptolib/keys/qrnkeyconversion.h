// Key conversion: key records (qrnkeyrecords.h) to library keys (QRNKRYKey,
// holding an OpenSSL key) and back.
//
// Records are DER: an X.509 SubjectPublicKeyInfo for a public key, a PKCS#8
// PrivateKeyInfo for a private key. Conversions decode by key type (RSA, DSA,
// EC on a named curve or explicit parameters, Edwards, PKCS #3 DH); other algorithms, unknown
// curves and keys of the wrong kind raise QRNKRYException kUnsupportedKey,
// records that do not decode QRNASNException kAsnDecode, and a key OpenSSL
// will not build QRNKRYException kFailed. A key that cannot be encoded
// raises QRNASNException kAsnEncode. OpenSSL's error queue is left as it was
// found.
//
// A private key is converted at every operation with it, so records become
// keys by type, without OpenSSL's generic decoders. EC private keys on a
// named curve with their public point are legacy EC_KEYs on one group per
// curve, shared by every key of the process (building the group is most of
// the cost of a fresh key); the signature code signs them with
// ECDSA_do_sign (qrnkrypkey.cpp).
#ifndef QRN_CRYPTOLIB_QRNKEYCONVERSION_H
#define QRN_CRYPTOLIB_QRNKEYCONVERSION_H

#include "base/qrnbuffer.h"
#include "keys/qrnkeyrecords.h"
#include "kry/qrnkrykey.h"
#include "kry/qrnkryutility.h"

namespace QRNKRYUtility {

// SubjectPublicKeyInfo -> public key.
QRNKRYKey convertPublicKey(const QRNBuffer& subjectPublicKeyInfo);
// PrivateKeyInfo -> private key. Fast enough to run at every operation.
QRNKRYKey convertPrivateKey(const QRNBuffer& privateKeyInfo);
// Public or private key -> SubjectPublicKeyInfo.
QRNBuffer convertPublicKey(const QRNKRYKey& key);
// Private key -> PrivateKeyInfo (a sensitive buffer).
QRNBuffer convertPrivateKey(const QRNKRYKey& key);

// The PrivateKeyInfo (qrnkeyrecords::encodeECPrivateKeyInfo) of the EC key
// with this private scalar on the named curve whose DER OBJECT IDENTIFIER
// is curve; the public point is computed, the scalar written with the
// length of the curve's order. The scalar is unsigned big-endian, leading
// zero bytes allowed. A curve that is not one OBJECT IDENTIFIER:
// QRNASNException kAsnDecode; a curve OpenSSL does not know: QRNKRYException
// kUnsupportedKey; a scalar of 0 or not below the order: QRNKRYException
// kBadParameter.
QRNBuffer ecPrivateKeyInfoOfScalar(const QRNBuffer& curve, const QRNBuffer& scalar);

// A new EC key pair on the named curve whose DER OBJECT IDENTIFIER is
// curve, made on the curve's shared group: the records as
// ecPrivateKeyInfoOfScalar writes them, of a scalar drawn uniformly from
// [1, order), and the SubjectPublicKeyInfo of its point. Errors as
// ecPrivateKeyInfoOfScalar's for the curve; QRNKRYException kFailed when
// the generator fails.
QRNKRYKeyPair generateKeyPair_EC(const QRNBuffer& curve);

// A new Ed25519 or Ed448 key pair (qrnkeyrecords::Algorithm kEd25519,
// kEd448; another: QRNKRYException kUnsupportedKey), as RFC 8410 records.
QRNKRYKeyPair generateKeyPair_EdDSA(qrnkeyrecords::Algorithm curve);
// The SubjectPublicKeyInfo of a private key's public half, computed by
// the library where the record does not carry it (an Edwards key's point
// from its seed); errors as convertPrivateKey.
QRNBuffer publicKeyInfoOfPrivateKey(const QRNBuffer& privateKeyInfo);

// Builds the table of shared curve groups now rather than at first use, so
// that it outlives whatever is built after it (VIRARAGlobal).
void prepareKeyConversion();

}  // namespace QRNKRYUtility

#endif
