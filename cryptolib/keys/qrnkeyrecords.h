// Key records: the DER structures in which keys are kept.
//
// A public key is kept as an X.509 SubjectPublicKeyInfo, a private key as a
// PKCS#8 PrivateKeyInfo. These helpers take such records apart and build the
// RSA ones from their components, without building an OpenSSL key: with the
// library's own DER reader, at a small fraction of the cost of OpenSSL's
// generic decoders (internal/qrnder.h gives the costs and where the two
// readers differ).
//
// Numbers come back as unsigned big-endian bytes: the INTEGER's contents with
// every leading zero byte removed (so zero is the empty string). Everything
// taken from a private key except its modulus and public exponent comes back
// in sensitive buffers. Input that is not the structure asked for is refused
// with QRNASNException qrnerr::kAsnDecode; nothing is read outside the input.
//
// OpenSSL keys are made from records, and records from them, in
// qrnkeyconversion.h; private key records are password-protected by
// QRNKeyProtector (qrnkeyprotector.h).
#ifndef QRN_CRYPTOLIB_QRNKEYRECORDS_H
#define QRN_CRYPTOLIB_QRNKEYRECORDS_H

#include "base/qrnbuffer.h"

namespace qrnkeyrecords {

// The key algorithm named by a record's AlgorithmIdentifier.
enum class Algorithm {
  kUnknown,
  kRSA,  // rsaEncryption 1.2.840.113549.1.1.1
  kDSA,  // id-dsa 1.2.840.10040.4.1, or the older 1.3.14.3.2.12
  kEC,   // id-ecPublicKey 1.2.840.10045.2.1
  // RFC 8410: the identifier names the curve, the parameters are absent;
  // the public key is the encoded point, the private key the secret seed.
  kEd25519,  // id-Ed25519 1.3.101.112
  kEd448,    // id-Ed448 1.3.101.113
  // PKCS #3 Diffie-Hellman: the parameters are a DHParameter, the public
  // key and the private key each one INTEGER.
  kDH,  // dhKeyAgreement 1.2.840.113549.1.3.1
};

// Whether the algorithm is one of the Edwards-curve signature algorithms.
bool isEdwards(Algorithm algorithm);
// The length in bytes of an Edwards key's encoded point and of its seed
// (the same): 32 for Ed25519, 57 for Ed448; 0 for other algorithms.
size_t edwardsKeyLength(Algorithm algorithm);
// The Edwards algorithm that a CKA_EC_PARAMS value names: the DER
// PrintableString "edwards25519" or "edwards448", or the DER OBJECT
// IDENTIFIER of the algorithm; kUnknown for anything else.
Algorithm edwardsAlgorithmOfParameters(const QRNBuffer& parameters);
// The DER OBJECT IDENTIFIER of an Edwards algorithm (what CKA_EC_PARAMS
// answers); empty for other algorithms.
QRNBuffer edwardsParameters(Algorithm algorithm);

struct PublicKeyInfo {
  Algorithm algorithm = Algorithm::kUnknown;
  // DER of the AlgorithmIdentifier's parameters; empty when absent.
  QRNBuffer parameters;
  // The subjectPublicKey BIT STRING as DER: tag, length, unused-bits byte,
  // bits.
  QRNBuffer bitString;
  // The BIT STRING's bytes without the unused-bits byte.
  QRNBuffer publicKey;
};

struct PrivateKeyInfo {
  Algorithm algorithm = Algorithm::kUnknown;
  QRNBuffer parameters;
  // The privateKey OCTET STRING's contents (sensitive).
  QRNBuffer privateKey;
};

struct RSAPublicKey {
  QRNBuffer modulus;
  QRNBuffer publicExponent;
};

// Components in PKCS#1 order; all but modulus and public exponent sensitive.
struct RSAPrivateKey {
  QRNBuffer modulus;
  QRNBuffer publicExponent;
  QRNBuffer privateExponent;
  QRNBuffer prime1;
  QRNBuffer prime2;
  QRNBuffer exponent1;
  QRNBuffer exponent2;
  QRNBuffer coefficient;
};

struct DSAParameters {
  QRNBuffer p;
  QRNBuffer q;
  QRNBuffer g;
};

// PKCS #3 DHParameter: SEQUENCE { prime, base, privateValueLength
// INTEGER OPTIONAL }; privateValueLength is 0 when absent.
struct DHParameters {
  QRNBuffer p;
  QRNBuffer g;
  unsigned long privateValueLength = 0;
};

// True when der starts like a PrivateKeyInfo (SEQUENCE whose first element
// is an INTEGER) rather than a SubjectPublicKeyInfo (first element a
// SEQUENCE). Only the first bytes are looked at.
bool looksLikePrivateKeyInfo(const QRNBuffer& der);

PublicKeyInfo decodePublicKeyInfo(const QRNBuffer& der);
PrivateKeyInfo decodePrivateKeyInfo(const QRNBuffer& der);

// PKCS#1 RSAPublicKey / RSAPrivateKey.
RSAPublicKey decodeRSAPublicKey(const QRNBuffer& der);
RSAPrivateKey decodeRSAPrivateKey(const QRNBuffer& der);
// Dss-Parms: SEQUENCE { p, q, g }.
DSAParameters decodeDSAParameters(const QRNBuffer& der);
// DHParameter; a privateValueLength beyond an unsigned long is refused.
DHParameters decodeDHParameters(const QRNBuffer& der);
// One DER INTEGER (in a sensitive buffer where it is a private value).
QRNBuffer decodeInteger(const QRNBuffer& der, bool sensitive = false);
// One DER BIT STRING, returned as its DER.
QRNBuffer decodeBitString(const QRNBuffer& der);
// The bytes of one DER BIT STRING that has no unused bits.
QRNBuffer decodeBitStringBytes(const QRNBuffer& der);
// The contents of one DER OCTET STRING, and the DER OCTET STRING of bytes.
QRNBuffer decodeOctetString(const QRNBuffer& der);
QRNBuffer encodeOctetString(const QRNBuffer& bytes);

// The domain-parameter structures of DH and DSA keys: a PKCS #3
// DHParameter without privateValueLength, and Dss-Parms, of unsigned
// big-endian numbers (leading zero bytes allowed).
QRNBuffer encodeDHParameters(const QRNBuffer& p, const QRNBuffer& g);
QRNBuffer encodeDSAParameters(const QRNBuffer& p, const QRNBuffer& q, const QRNBuffer& g);
// The DER OBJECT IDENTIFIER of the DH (dhKeyAgreement) or DSA (id-dsa)
// algorithm; empty for the others.
QRNBuffer algorithmOid(Algorithm algorithm);

// A SubjectPublicKeyInfo for rsaEncryption (NULL parameters) from unsigned
// big-endian modulus and public exponent (leading zero bytes allowed).
QRNBuffer encodeRSAPublicKeyInfo(const QRNBuffer& modulus, const QRNBuffer& publicExponent);
// A version-0 PrivateKeyInfo for rsaEncryption holding a version-0
// RSAPrivateKey of these components (sensitive result).
QRNBuffer encodeRSAPrivateKeyInfo(const RSAPrivateKey& key);
// The records of a DSA key as OpenSSL writes them: id-dsa with Dss-Parms
// { p, q, g } in the AlgorithmIdentifier, the public value y as an INTEGER in
// the BIT STRING, the private value x as an INTEGER in the privateKey OCTET
// STRING of a version-0 PrivateKeyInfo (sensitive result). Numbers are
// unsigned big-endian, leading zero bytes allowed.
QRNBuffer encodeDSAPublicKeyInfo(const DSAParameters& parameters, const QRNBuffer& y);
QRNBuffer encodeDSAPrivateKeyInfo(const DSAParameters& parameters, const QRNBuffer& x);
// A SubjectPublicKeyInfo for id-ecPublicKey: parameters (the DER of the
// curve's OBJECT IDENTIFIER) and the point's octets, both as given.
QRNBuffer encodeECPublicKeyInfo(const QRNBuffer& parameters, const QRNBuffer& point);
// A version-0 PrivateKeyInfo for id-ecPublicKey with these parameters,
// holding a version-1 ECPrivateKey of the scalar (the privateKey octets as
// given) and the public point as its [1] publicKey; the curve is named once,
// in the AlgorithmIdentifier, as OpenSSL writes these keys (sensitive
// result).
QRNBuffer encodeECPrivateKeyInfo(const QRNBuffer& parameters, const QRNBuffer& scalar,
                                 const QRNBuffer& point);

// The records of an Edwards key (RFC 8410): a SubjectPublicKeyInfo of the
// encoded point, and a version-0 PrivateKeyInfo holding the seed as a
// CurvePrivateKey OCTET STRING (sensitive). The lengths are not checked
// here.
QRNBuffer encodeEdwardsPublicKeyInfo(Algorithm algorithm, const QRNBuffer& point);
QRNBuffer encodeEdwardsPrivateKeyInfo(Algorithm algorithm, const QRNBuffer& seed);
// The seed of an Edwards PrivateKeyInfo's privateKey contents (the
// CurvePrivateKey OCTET STRING; sensitive).
QRNBuffer edwardsSeedOf(const PrivateKeyInfo& info);

// The SubjectPublicKeyInfo of a private key's public half, where its
// PrivateKeyInfo carries it: an RSA key's from its modulus and public
// exponent, an EC key's from the point in its ECPrivateKey ([1] publicKey).
// Empty where the record does not carry the public key (DSA, an EC key
// without its point, an Edwards key: the point is computed from the seed,
// by QRNKRYUtility::publicKeyInfoOfPrivateKey). Throws QRNASNException when the record does not
// decode.
QRNBuffer publicKeyInfoOfPrivateKeyInfo(const QRNBuffer& privateKeyInfo);

// The 20-byte key identifier of a public key: for an RSA key the SHA-1 of
// its modulus (unsigned, no leading zero), for any other key the SHA-1 of the
// DER subjectPublicKey BIT STRING (tag, length and contents). The module's
// CKA_ID of stored objects and kdbtool's listing both use it.
QRNBuffer keyIdentifier(const QRNBuffer& subjectPublicKeyInfo);

}  // namespace qrnkeyrecords

#endif
