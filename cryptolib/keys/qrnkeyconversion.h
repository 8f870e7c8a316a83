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
// ECDSA_do_sign (qrnkrypkey.cpp). The key of one operation of the private
// half does less still (convertPrivateKeyForUse).
#ifndef QRN_CRYPTOLIB_QRNKEYCONVERSION_H
#define QRN_CRYPTOLIB_QRNKEYCONVERSION_H

#include <memory>

#include "base/qrnbuffer.h"
#include "keys/qrnkeyrecords.h"
#include "kry/qrnkrykey.h"
#include "kry/qrnkryutility.h"

// What the private operations of one key record keep between them, none of
// it a secret of the key: for an RSA key the blinding of its modulus (see
// convertPrivateKeyForUse). Made empty, filled by the first operation that
// needs it; safe for several threads at once. Whoever holds the record
// holds its reuse with it, and copies of the holder share it.
struct QRNPrivateKeyReuse;

namespace QRNKRYUtility {

// SubjectPublicKeyInfo -> public key.
QRNKRYKey convertPublicKey(const QRNBuffer& subjectPublicKeyInfo);
// PrivateKeyInfo -> private key. Fast enough to run at every operation.
QRNKRYKey convertPrivateKey(const QRNBuffer& privateKeyInfo);
// PrivateKeyInfo -> the key of one operation of the private half (a
// signature, a decryption, a private-key "encryption"): it does those as
// convertPrivateKey's key does, but may lack what they do not use and so
// do nothing else. An EC key on a named curve is its scalar alone
// (QRNKRYKey::ecSigningKey, which only signs: the public point is neither
// decoded nor checked); an RSA key with its CRT values is blinded with the
// blinding kept in reuse (made there by its first operation) instead of
// making its own; other keys are convertPrivateKey's. reuse may be null
// (nothing kept), and must belong to this record: one made for another
// modulus is not used. Errors as convertPrivateKey; an EC key's scalar
// fails only when it is signed with.
QRNKRYKey convertPrivateKeyForUse(const QRNBuffer& privateKeyInfo, QRNPrivateKeyReuse* reuse);
// A reuse for the record: null where the key's operations keep nothing
// (all but RSA keys). Errors as convertPrivateKey's for a record that does
// not decode.
std::shared_ptr<QRNPrivateKeyReuse> makePrivateKeyReuse(const QRNBuffer& privateKeyInfo);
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

// Builds the table of shared curve groups and what the RSA blindings need
// now rather than at first use, so that they outlive whatever is built
// after them (VIRARAGlobal).
void prepareKeyConversion();

}  // namespace QRNKRYUtility

#endif
