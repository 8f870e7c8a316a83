// Key records taken apart and built with the library's DER reader and
// writer, without OpenSSL keys (qrnder.h says why not OpenSSL's decoders).
#include "keys/qrnkeyrecords.h"

#include <initializer_list>
#include <span>
#include <string_view>

#include "base/qrnexception.h"
#include "kry/qrnkryutility.h"
#include "qrnder.h"
#include "qrnkeyrecordviews.h"

namespace {

using qrnder::appendElement;
using qrnder::appendUnsignedInteger;
using qrnder::fail;
using qrnder::kTagBitString;
using qrnder::kTagInteger;
using qrnder::kTagOctetString;
using qrnder::kTagOid;
using qrnder::kTagSequence;
using qrnder::oidIs;
using qrnder::Reader;
using qrnder::single;
using qrnder::smallInteger;
using qrnder::Tlv;
using qrnder::unsignedValue;
using qrnder::wholeOf;

// Contents of the object identifiers of the key algorithms.
constexpr uint8_t kOidRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kOidDsa[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
constexpr uint8_t kOidDsaOiw[] = {0x2B, 0x0E, 0x03, 0x02, 0x0C};
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidEd25519[] = {0x2B, 0x65, 0x70};
constexpr uint8_t kOidEd448[] = {0x2B, 0x65, 0x71};
constexpr uint8_t kOidDhKeyAgreement[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x03, 0x01};
constexpr uint8_t kTagPrintableString = 0x13;

qrnkeyrecords::Algorithm algorithmOf(const Tlv& oid) {
  using qrnkeyrecords::Algorithm;
  if (oidIs(oid, kOidRsa)) return Algorithm::kRSA;
  if (oidIs(oid, kOidDsa) || oidIs(oid, kOidDsaOiw)) return Algorithm::kDSA;
  if (oidIs(oid, kOidEcPublicKey)) return Algorithm::kEC;
  if (oidIs(oid, kOidEd25519)) return Algorithm::kEd25519;
  if (oidIs(oid, kOidEd448)) return Algorithm::kEd448;
  if (oidIs(oid, kOidDhKeyAgreement)) return Algorithm::kDH;
  return Algorithm::kUnknown;
}

qrnkeyrecords::AlgorithmView readAlgorithmIdentifier(const Tlv& sequence) {
  Reader reader(sequence);
  qrnkeyrecords::AlgorithmView view;
  view.algorithm = algorithmOf(reader.next(kTagOid));
  if (!reader.atEnd()) view.parameters = reader.next();
  reader.expectEnd();
  return view;
}

// A SEQUENCE of exactly these INTEGERs, as unsigned values.
void readIntegers(const QRNBuffer& der, std::initializer_list<QRNBuffer*> values) {
  Reader reader(single(der, kTagSequence));
  for (QRNBuffer* value : values) *value = unsignedValue(reader.next(kTagInteger));
  reader.expectEnd();
}

QRNBuffer rsaAlgorithmIdentifier() {
  QRNBuffer content;
  qrnder::appendOid(content, kOidRsa);
  qrnder::appendNull(content);
  QRNBuffer out;
  appendElement(out, kTagSequence, content);
  return out;
}

// id-dsa with Dss-Parms { p, q, g }.
QRNBuffer dsaAlgorithmIdentifier(const qrnkeyrecords::DSAParameters& parameters) {
  QRNBuffer numbers;
  for (const QRNBuffer* n : {&parameters.p, &parameters.q, &parameters.g}) {
    qrnder::appendUnsignedInteger(numbers, *n);
  }
  QRNBuffer content;
  qrnder::appendOid(content, kOidDsa);
  appendElement(content, kTagSequence, numbers);
  QRNBuffer out;
  appendElement(out, kTagSequence, content);
  return out;
}

QRNBuffer ecAlgorithmIdentifier(const QRNBuffer& parameters) {
  QRNBuffer content;
  qrnder::appendOid(content, kOidEcPublicKey);
  content.append(parameters);
  QRNBuffer out;
  appendElement(out, kTagSequence, content);
  return out;
}

// A version-0 PrivateKeyInfo of the algorithm and the privateKey OCTET
// STRING's contents (sensitive result).
QRNBuffer privateKeyInfoOf(const QRNBuffer& algorithmIdentifier, const QRNBuffer& privateKey) {
  const uint8_t version0[] = {kTagInteger, 0x01, 0x00};
  QRNBuffer content;
  content.setSensitiveData();
  content.append(version0, sizeof version0);
  content.append(algorithmIdentifier);
  appendElement(content, kTagOctetString, privateKey);
  QRNBuffer out;
  out.setSensitiveData();
  appendElement(out, kTagSequence, content);
  return out;
}

// A SubjectPublicKeyInfo of the algorithm and the subjectPublicKey BIT
// STRING (as DER).
QRNBuffer publicKeyInfoOf(const QRNBuffer& algorithmIdentifier, const QRNBuffer& bitString) {
  QRNBuffer content = algorithmIdentifier;
  content.append(bitString);
  QRNBuffer out;
  appendElement(out, kTagSequence, content);
  return out;
}

std::span<const uint8_t> edwardsOid(qrnkeyrecords::Algorithm algorithm) {
  if (algorithm == qrnkeyrecords::Algorithm::kEd25519) return kOidEd25519;
  return kOidEd448;
}

// SEQUENCE { OBJECT IDENTIFIER }: parameters absent, as RFC 8410 requires.
QRNBuffer edwardsAlgorithmIdentifier(qrnkeyrecords::Algorithm algorithm) {
  QRNBuffer content;
  const std::span<const uint8_t> oid = edwardsOid(algorithm);
  appendElement(content, kTagOid, oid.data(), oid.size());
  QRNBuffer out;
  appendElement(out, kTagSequence, content);
  return out;
}

// The BIT STRING of whole bytes, as DER.
QRNBuffer bitStringOf(const QRNBuffer& bytes) {
  QRNBuffer bits;
  const uint8_t noUnusedBits = 0;
  bits.append(&noUnusedBits, 1);
  bits.append(bytes);
  QRNBuffer out;
  appendElement(out, kTagBitString, bits);
  return out;
}

}  // namespace

namespace qrnkeyrecords {

PublicKeyView viewPublicKeyInfo(const QRNBuffer& der) {
  Reader spki(single(der, kTagSequence));
  PublicKeyView view;
  view.algorithm = readAlgorithmIdentifier(spki.next(kTagSequence));
  view.bitString = spki.next(kTagBitString);
  spki.expectEnd();
  qrnder::checkBitString(view.bitString);
  view.key = view.bitString.content + 1;
  view.keyLength = view.bitString.length - 1;
  return view;
}

PrivateKeyView viewPrivateKeyInfo(const uint8_t* data, size_t length) {
  Reader p8(single(data, length, kTagSequence));
  if (smallInteger(p8.next(kTagInteger)) > 1) fail("unknown PrivateKeyInfo version");
  PrivateKeyView view;
  view.algorithm = readAlgorithmIdentifier(p8.next(kTagSequence));
  view.key = p8.next(kTagOctetString);
  if (p8.nextIs(qrnder::kTagContext0)) p8.next();
  if (p8.nextIs(qrnder::kTagContext1Primitive) || p8.nextIs(qrnder::kTagContext1)) p8.next();
  p8.expectEnd();
  return view;
}

bool looksLikePrivateKeyInfo(const QRNBuffer& der) {
  Reader outer(der.getValue(), der.getLength());
  Reader inner(outer.next(kTagSequence));
  return inner.nextIs(kTagInteger);
}

PublicKeyInfo decodePublicKeyInfo(const QRNBuffer& der) {
  const PublicKeyView view = viewPublicKeyInfo(der);
  PublicKeyInfo info;
  info.algorithm = view.algorithm.algorithm;
  info.parameters = wholeOf(view.algorithm.parameters);
  info.bitString = wholeOf(view.bitString);
  info.publicKey = QRNBuffer(view.key, view.keyLength);
  return info;
}

PrivateKeyInfo decodePrivateKeyInfo(const QRNBuffer& der) {
  const PrivateKeyView view = viewPrivateKeyInfo(der);
  PrivateKeyInfo info;
  info.algorithm = view.algorithm.algorithm;
  info.parameters = wholeOf(view.algorithm.parameters);
  info.privateKey = qrnSensitiveCopy({view.key.content, view.key.length});
  return info;
}

RSAPublicKey decodeRSAPublicKey(const QRNBuffer& der) {
  RSAPublicKey key;
  readIntegers(der, {&key.modulus, &key.publicExponent});
  return key;
}

RSAPrivateKey decodeRSAPrivateKey(const QRNBuffer& der) {
  Reader reader(single(der, kTagSequence));
  if (smallInteger(reader.next(kTagInteger)) > 1) fail("unknown RSAPrivateKey version");
  RSAPrivateKey key;
  key.modulus = unsignedValue(reader.next(kTagInteger));
  key.publicExponent = unsignedValue(reader.next(kTagInteger));
  key.privateExponent = unsignedValue(reader.next(kTagInteger), true);
  key.prime1 = unsignedValue(reader.next(kTagInteger), true);
  key.prime2 = unsignedValue(reader.next(kTagInteger), true);
  key.exponent1 = unsignedValue(reader.next(kTagInteger), true);
  key.exponent2 = unsignedValue(reader.next(kTagInteger), true);
  key.coefficient = unsignedValue(reader.next(kTagInteger), true);
  if (reader.nextIs(kTagSequence)) reader.next();  // otherPrimeInfos of a version-1 key
  reader.expectEnd();
  return key;
}

DSAParameters decodeDSAParameters(const QRNBuffer& der) {
  DSAParameters params;
  readIntegers(der, {&params.p, &params.q, &params.g});
  return params;
}

DHParameters decodeDHParameters(const QRNBuffer& der) {
  Reader reader(single(der, kTagSequence));
  DHParameters params;
  params.p = unsignedValue(reader.next(kTagInteger));
  params.g = unsignedValue(reader.next(kTagInteger));
  if (!reader.atEnd()) {
    const uint64_t length = smallInteger(reader.next(kTagInteger));
    if (length > static_cast<uint64_t>(static_cast<unsigned long>(-1))) {
      fail("DH private value length");
    }
    params.privateValueLength = static_cast<unsigned long>(length);
  }
  reader.expectEnd();
  return params;
}

QRNBuffer decodeInteger(const QRNBuffer& der, bool sensitive) {
  return unsignedValue(single(der, kTagInteger), sensitive);
}

QRNBuffer decodeBitString(const QRNBuffer& der) {
  const Tlv bits = single(der, kTagBitString);
  qrnder::checkBitString(bits);
  return wholeOf(bits);
}

QRNBuffer decodeBitStringBytes(const QRNBuffer& der) {
  const Tlv bits = single(der, kTagBitString);
  qrnder::checkBitString(bits);
  if (bits.content[0] != 0) fail("BIT STRING with unused bits");
  return QRNBuffer(bits.content + 1, bits.length - 1);
}

QRNBuffer decodeOctetString(const QRNBuffer& der) {
  const Tlv octets = single(der, kTagOctetString);
  return QRNBuffer(octets.content, octets.length);
}

QRNBuffer encodeOctetString(const QRNBuffer& bytes) {
  QRNBuffer out;
  appendElement(out, kTagOctetString, bytes);
  return out;
}

QRNBuffer encodeDHParameters(const QRNBuffer& p, const QRNBuffer& g) {
  QRNBuffer integers;
  appendUnsignedInteger(integers, p);
  appendUnsignedInteger(integers, g);
  QRNBuffer out;
  appendElement(out, kTagSequence, integers);
  return out;
}

QRNBuffer encodeDSAParameters(const QRNBuffer& p, const QRNBuffer& q, const QRNBuffer& g) {
  QRNBuffer integers;
  appendUnsignedInteger(integers, p);
  appendUnsignedInteger(integers, q);
  appendUnsignedInteger(integers, g);
  QRNBuffer out;
  appendElement(out, kTagSequence, integers);
  return out;
}

QRNBuffer algorithmOid(Algorithm algorithm) {
  QRNBuffer out;
  if (algorithm == Algorithm::kDH) qrnder::appendOid(out, kOidDhKeyAgreement);
  if (algorithm == Algorithm::kDSA) qrnder::appendOid(out, kOidDsa);
  return out;
}

QRNBuffer encodeRSAPublicKeyInfo(const QRNBuffer& modulus, const QRNBuffer& publicExponent) {
  QRNBuffer integers;
  appendUnsignedInteger(integers, modulus);
  appendUnsignedInteger(integers, publicExponent);
  QRNBuffer rsaKey;
  appendElement(rsaKey, kTagSequence, integers);
  return publicKeyInfoOf(rsaAlgorithmIdentifier(), bitStringOf(rsaKey));
}

QRNBuffer encodeDSAPublicKeyInfo(const DSAParameters& parameters, const QRNBuffer& y) {
  QRNBuffer integer;
  appendUnsignedInteger(integer, y);
  return publicKeyInfoOf(dsaAlgorithmIdentifier(parameters), bitStringOf(integer));
}

QRNBuffer encodeDSAPrivateKeyInfo(const DSAParameters& parameters, const QRNBuffer& x) {
  QRNBuffer integer;
  integer.setSensitiveData();
  appendUnsignedInteger(integer, x);
  return privateKeyInfoOf(dsaAlgorithmIdentifier(parameters), integer);
}

QRNBuffer encodeRSAPrivateKeyInfo(const RSAPrivateKey& key) {
  const uint8_t version0[] = {kTagInteger, 0x01, 0x00};
  QRNBuffer integers;
  integers.setSensitiveData();
  integers.append(version0, sizeof version0);
  for (const QRNBuffer* part :
       {&key.modulus, &key.publicExponent, &key.privateExponent, &key.prime1, &key.prime2,
        &key.exponent1, &key.exponent2, &key.coefficient}) {
    appendUnsignedInteger(integers, *part);
  }
  QRNBuffer rsaKey;
  rsaKey.setSensitiveData();
  appendElement(rsaKey, kTagSequence, integers);
  return privateKeyInfoOf(rsaAlgorithmIdentifier(), rsaKey);
}

QRNBuffer encodeECPublicKeyInfo(const QRNBuffer& parameters, const QRNBuffer& point) {
  return publicKeyInfoOf(ecAlgorithmIdentifier(parameters), bitStringOf(point));
}

QRNBuffer encodeECPrivateKeyInfo(const QRNBuffer& parameters, const QRNBuffer& scalar,
                                 const QRNBuffer& point) {
  const uint8_t version1[] = {kTagInteger, 0x01, 0x01};
  QRNBuffer fields;
  fields.setSensitiveData();
  fields.append(version1, sizeof version1);
  appendElement(fields, kTagOctetString, scalar);
  appendElement(fields, qrnder::kTagContext1, bitStringOf(point));
  QRNBuffer ecKey;
  ecKey.setSensitiveData();
  appendElement(ecKey, kTagSequence, fields);
  return privateKeyInfoOf(ecAlgorithmIdentifier(parameters), ecKey);
}

bool isEdwards(Algorithm algorithm) {
  return algorithm == Algorithm::kEd25519 || algorithm == Algorithm::kEd448;
}

size_t edwardsKeyLength(Algorithm algorithm) {
  if (algorithm == Algorithm::kEd25519) return 32;
  if (algorithm == Algorithm::kEd448) return 57;
  return 0;
}

Algorithm edwardsAlgorithmOfParameters(const QRNBuffer& parameters) {
  try {
    Reader reader(parameters.getValue(), parameters.getLength());
    const Tlv value = reader.next();
    reader.expectEnd();
    if (value.tag == kTagOid) {
      const Algorithm algorithm = algorithmOf(value);
      return isEdwards(algorithm) ? algorithm : Algorithm::kUnknown;
    }
    if (value.tag == kTagPrintableString) {
      const std::string_view name(reinterpret_cast<const char*>(value.content), value.length);
      if (name == "edwards25519") return Algorithm::kEd25519;
      if (name == "edwards448") return Algorithm::kEd448;
    }
  } catch (const QRNASNException&) {
    // not one DER value
  }
  return Algorithm::kUnknown;
}

QRNBuffer edwardsParameters(Algorithm algorithm) {
  if (!isEdwards(algorithm)) return {};
  const std::span<const uint8_t> oid = edwardsOid(algorithm);
  QRNBuffer out;
  appendElement(out, kTagOid, oid.data(), oid.size());
  return out;
}

QRNBuffer encodeEdwardsPublicKeyInfo(Algorithm algorithm, const QRNBuffer& point) {
  return publicKeyInfoOf(edwardsAlgorithmIdentifier(algorithm), bitStringOf(point));
}

QRNBuffer encodeEdwardsPrivateKeyInfo(Algorithm algorithm, const QRNBuffer& seed) {
  QRNBuffer curveKey;
  curveKey.setSensitiveData();
  appendElement(curveKey, kTagOctetString, seed);
  return privateKeyInfoOf(edwardsAlgorithmIdentifier(algorithm), curveKey);
}

QRNBuffer edwardsSeedOf(const PrivateKeyInfo& info) {
  const Tlv seed = single(info.privateKey.getValue(), info.privateKey.getLength(), kTagOctetString);
  return qrnSensitiveCopy({seed.content, seed.length});
}

QRNBuffer publicKeyInfoOfPrivateKeyInfo(const QRNBuffer& privateKeyInfo) {
  const PrivateKeyInfo info = decodePrivateKeyInfo(privateKeyInfo);
  switch (info.algorithm) {
    case Algorithm::kRSA: {
      const RSAPrivateKey key = decodeRSAPrivateKey(info.privateKey);
      return encodeRSAPublicKeyInfo(key.modulus, key.publicExponent);
    }
    case Algorithm::kEC: {
      // ECPrivateKey ::= SEQUENCE { version, privateKey OCTET STRING,
      //   parameters [0] OPTIONAL, publicKey [1] BIT STRING OPTIONAL }
      Reader ecKey(single(info.privateKey.getValue(), info.privateKey.getLength(), kTagSequence));
      ecKey.next(kTagInteger);
      ecKey.next(kTagOctetString);
      if (ecKey.nextIs(qrnder::kTagContext0)) ecKey.next();
      if (!ecKey.nextIs(qrnder::kTagContext1)) return {};
      Reader wrapped(ecKey.next());
      const Tlv bits = wrapped.next(kTagBitString);
      if (bits.length < 1 || bits.content[0] != 0) fail("EC public key with unused bits");
      return encodeECPublicKeyInfo(info.parameters, QRNBuffer(bits.content + 1, bits.length - 1));
    }
    default:
      return {};
  }
}

QRNBuffer keyIdentifier(const QRNBuffer& subjectPublicKeyInfo) {
  const PublicKeyInfo info = decodePublicKeyInfo(subjectPublicKeyInfo);
  if (info.algorithm == Algorithm::kRSA) {
    const QRNBuffer modulus = decodeRSAPublicKey(info.publicKey).modulus;
    return QRNKRYUtility::digestData_SHA1(modulus.getValue(), modulus.getLength());
  }
  return QRNKRYUtility::digestData_SHA1(info.bitString.getValue(), info.bitString.getLength());
}

}  // namespace qrnkeyrecords
