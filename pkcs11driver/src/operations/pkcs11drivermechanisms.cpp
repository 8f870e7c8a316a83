#include "operations/pkcs11drivermechanisms.h"

#include <cstring>
#include <vector>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "common/pkcs11driverexception.h"
#include "keys/qrnkeyconversion.h"
#include "keys/qrnkeyrecords.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "operations/pkcs11driverkryalgorithms.h"

namespace PKCS11Driver {

namespace {

using K = QRNKRYKey;

// The mechanism parameter as bytes (an IV or an HMAC key).
QRNBuffer parameterBytes(const CK_MECHANISM& mechanism) {
  if (mechanism.ulParameterLen == 0) return {};
  if (mechanism.pParameter == nullptr) P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  QRNBuffer bytes(mechanism.pParameter, mechanism.ulParameterLen);
  bytes.setSensitiveData();
  return bytes;
}

// A mechanism that takes no parameter refuses one.
void noParameter(const CK_MECHANISM& mechanism) {
  if (mechanism.ulParameterLen != 0) P11_THROW(CKR_MECHANISM_PARAM_INVALID);
}

// The parameter record of a mechanism that takes one: exactly its size.
template <class Record>
Record parameterRecord(const CK_MECHANISM& mechanism) {
  if (mechanism.pParameter == nullptr || mechanism.ulParameterLen != sizeof(Record)) {
    P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  }
  Record record;
  std::memcpy(&record, mechanism.pParameter, sizeof record);
  return record;
}

// The digests PSS and OAEP parameters may name, by hash mechanism and by
// MGF1 type.
struct ParameterDigest {
  CK_MECHANISM_TYPE hash;
  CK_RSA_PKCS_MGF_TYPE mgf;
  QRNDigestKind kind;
};
constexpr ParameterDigest kParameterDigests[] = {
    {CKM_SHA_1, CKG_MGF1_SHA1, QRNDigestKind::SHA1},
    {CKM_SHA224, CKG_MGF1_SHA224, QRNDigestKind::SHA224},
    {CKM_SHA256, CKG_MGF1_SHA256, QRNDigestKind::SHA256},
    {CKM_SHA384, CKG_MGF1_SHA384, QRNDigestKind::SHA384},
    {CKM_SHA512, CKG_MGF1_SHA512, QRNDigestKind::SHA512},
};

// The digest of a hash and an MGF that name the same one; anything else
// is refused, as is a mechanism whose own hash (required) differs.
QRNDigestKind parameterDigest(CK_MECHANISM_TYPE hash, CK_RSA_PKCS_MGF_TYPE mgf,
                              std::optional<QRNDigestKind> required) {
  for (const ParameterDigest& d : kParameterDigests) {
    if (d.hash != hash) continue;
    if (d.mgf != mgf || (required && *required != d.kind)) break;
    return d.kind;
  }
  P11_THROW(CKR_MECHANISM_PARAM_INVALID);
}

QRNPSSParameters pssParameters(const CK_MECHANISM& mechanism,
                               std::optional<QRNDigestKind> required) {
  const auto record = parameterRecord<CK_RSA_PKCS_PSS_PARAMS>(mechanism);
  const QRNDigestKind digest = parameterDigest(record.hashAlg, record.mgf, required);
  return {digest, digest, record.sLen};
}

// No label, or the label as data specified (some clients leave the source
// 0 when they give none).
QRNOAEPParameters oaepParameters(const CK_MECHANISM& mechanism) {
  const auto record = parameterRecord<CK_RSA_PKCS_OAEP_PARAMS>(mechanism);
  const QRNDigestKind digest = parameterDigest(record.hashAlg, record.mgf, std::nullopt);
  QRNOAEPParameters parameters{digest, digest, {}};
  if (record.ulSourceDataLen == 0) {
    if (record.source != 0 && record.source != CKZ_DATA_SPECIFIED) {
      P11_THROW(CKR_MECHANISM_PARAM_INVALID);
    }
    return parameters;
  }
  if (record.source != CKZ_DATA_SPECIFIED || record.pSourceData == nullptr) {
    P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  }
  parameters.label.assign(record.pSourceData, record.ulSourceDataLen);
  return parameters;
}

// ---- makers ---------------------------------------------------------------------

std::unique_ptr<QRNKRYAlgorithm> rsaEncryption(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM&,
                                               const QRNKRYKey& key) {
  return f.makeRSAEncryption(key);
}
std::unique_ptr<QRNKRYAlgorithm> rsaRawEncryption(const QRNKRYAlgorithmFactory& f,
                                                  const CK_MECHANISM&, const QRNKRYKey& key) {
  return f.makeRSARawEncryption(key);
}
std::unique_ptr<QRNKRYAlgorithm> rsaDecryption(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM&,
                                               const QRNKRYKey& key) {
  return f.makeRSADecryption(key);
}
// CKM_RSA_PKCS signing is PKCS #1 block type 1 encryption of the caller's
// data with the private key.
std::unique_ptr<QRNKRYAlgorithm> rsaRawSignature(const QRNKRYAlgorithmFactory& f,
                                                 const CK_MECHANISM&, const QRNKRYKey& key) {
  std::unique_ptr<QRNKRYAlgorithm> encryption = f.makeRSAEncryption(key);
  if (encryption == nullptr) return nullptr;
  return std::make_unique<wrapQRNKRYSignatureAlgorithm>(std::move(encryption));
}

template <QRNSignatureKind kind>
std::unique_ptr<QRNKRYAlgorithm> signature(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM&,
                                           const QRNKRYKey& key) {
  return f.makeSignature(kind, key);
}

template <QRNSignatureKind kind>
std::unique_ptr<QRNKRYVerifyAlgorithm> verification(const QRNKRYAlgorithmFactory& f,
                                                    const CK_MECHANISM&, const QRNKRYKey& key) {
  return f.makeVerification(kind, key);
}

std::unique_ptr<QRNKRYVerifyAlgorithm> rsaRawVerification(const QRNKRYAlgorithmFactory& f,
                                                          const CK_MECHANISM&,
                                                          const QRNKRYKey& key) {
  return f.makeRSAPKCS1Verification(key);
}

// CKM_RSA_X_509: the raw private operation signs and decrypts alike.
std::unique_ptr<QRNKRYAlgorithm> rsaRawPrivate(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM&,
                                               const QRNKRYKey& key) {
  return f.makeRSARawPrivate(key);
}
std::unique_ptr<QRNKRYVerifyAlgorithm> rsaX509Verification(const QRNKRYAlgorithmFactory& f,
                                                           const CK_MECHANISM&,
                                                           const QRNKRYKey& key) {
  return f.makeRSARawVerification(key);
}
// What a signature of CKM_RSA_PKCS (raw: CKM_RSA_X_509) signed.
template <bool raw>
std::unique_ptr<QRNKRYAlgorithm> rsaRecovery(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM&,
                                             const QRNKRYKey& key) {
  return f.makeRSARecovery(key, raw);
}

std::unique_ptr<QRNKRYAlgorithm> ecdsa(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM&,
                                       const QRNKRYKey& key) {
  return f.makeECDSA(key);
}
std::unique_ptr<QRNKRYVerifyAlgorithm> ecdsaVerification(const QRNKRYAlgorithmFactory& f,
                                                         const CK_MECHANISM&,
                                                         const QRNKRYKey& key) {
  return f.makeECDSAVerification(key);
}

// The X9.63 key derivations CK_ECDH1_DERIVE_PARAMS may name; CKD_NULL
// (none) is not among them.
struct EcKdf {
  CK_EC_KDF_TYPE kdf;
  QRNDigestKind digest;
};
constexpr EcKdf kEcKdfs[] = {
    {CKD_SHA1_KDF, QRNDigestKind::SHA1},     {CKD_SHA224_KDF, QRNDigestKind::SHA224},
    {CKD_SHA256_KDF, QRNDigestKind::SHA256}, {CKD_SHA384_KDF, QRNDigestKind::SHA384},
    {CKD_SHA512_KDF, QRNDigestKind::SHA512},
};

// The caller's bytes of a parameter record's pointer and length.
QRNBuffer recordBytes(const CK_BYTE* data, CK_ULONG length) {
  if (length == 0) return {};
  if (data == nullptr) P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  return QRNBuffer(data, length);
}

// ECDH (cofactor ECDH where cofactor says so) with the other party's point,
// given bare or as the DER OCTET STRING holding it (the two readings cannot
// both be points of one curve, see the public key's CKA_EC_POINT), then the
// parameter's KDF; without one the key is the leftmost bytes of Z.
template <bool cofactor>
QRNBuffer ecdh(const QRNKRYAlgorithmFactory&, const CK_MECHANISM& mechanism, const QRNKRYKey& key,
               std::optional<size_t> wanted) {
  // Z and the KDFs have no length of their own to default to.
  if (!wanted) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  const size_t length = *wanted;
  const auto params = parameterRecord<CK_ECDH1_DERIVE_PARAMS>(mechanism);
  const QRNBuffer shared = recordBytes(params.pSharedData, params.ulSharedDataLen);
  const EcKdf* kdf = nullptr;
  for (const EcKdf& k : kEcKdfs) {
    if (k.kdf == params.kdf) kdf = &k;
  }
  if (kdf == nullptr && (params.kdf != CKD_NULL || shared.getLength() != 0)) {
    P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  }
  const QRNBuffer given = recordBytes(params.pPublicData, params.ulPublicDataLen);
  std::vector<QRNBuffer> readings;
  try {
    readings.push_back(qrnkeyrecords::decodeOctetString(given));
  } catch (const QRNASNException&) {
    // a bare point
  }
  readings.push_back(given);
  QRNBuffer secret;
  for (const QRNBuffer& point : readings) {
    try {
      secret = QRNKRYUtility::deriveECDH(key, point, cofactor);
      break;
    } catch (const QRNKRYException& e) {
      if (e.getError() != qrnerr::kBadParameter) throw;
    }
  }
  if (secret.getLength() == 0) P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  // As long as the longest secret key C_GenerateKey makes.
  constexpr size_t kLongestKdfOutput = 512;
  if (kdf != nullptr && length > kLongestKdfOutput) P11_THROW(CKR_KEY_SIZE_RANGE);
  if (kdf != nullptr) return QRNKRYUtility::x963Kdf(kdf->digest, secret, shared, length);
  if (length > secret.getLength()) P11_THROW(CKR_KEY_SIZE_RANGE);
  QRNBuffer value;
  value.setSensitiveData();
  value.assign(secret.getValue(), length);
  return value;
}

// The caller's data, whole AES blocks, encrypted without padding under the
// base key (ECB, or CBC from the parameter's IV); the new key is the
// leftmost bytes of the result, all of them by default.
template <bool cbc>
QRNBuffer aesEncryptData(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM& mechanism,
                         const QRNKRYKey& key, std::optional<size_t> length) {
  constexpr size_t kAesBlock = 16;
  QRNBuffer data;
  std::unique_ptr<QRNKRYAlgorithm> cipher;
  if constexpr (cbc) {
    const auto params = parameterRecord<CK_AES_CBC_ENCRYPT_DATA_PARAMS>(mechanism);
    data = recordBytes(params.pData, params.length);
    cipher = f.makeBlockCipher(QRNBlockCipherKind::AES, true, key,
                               QRNBuffer(params.iv, sizeof params.iv), false);
  } else {
    const auto params = parameterRecord<CK_KEY_DERIVATION_STRING_DATA>(mechanism);
    data = recordBytes(params.pData, params.ulLen);
    cipher = f.makeECBCipher(QRNBlockCipherKind::AES, true, key);
  }
  // The data is the key-to-be before its encryption.
  data.setSensitiveData();
  if (data.isEmpty() || data.getLength() % kAesBlock != 0) P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  // The data is the parameter that makes the key: too little of it for the
  // length asked is the parameter's fault, as clients expect.
  if (length && *length > data.getLength()) P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  if (cipher == nullptr) P11_THROW(CKR_DEVICE_ERROR);
  QRNBuffer value;
  value.setSensitiveData();
  cipher->init();
  cipher->update(data.get(), value);
  cipher->final(value);
  value.resize(length.value_or(value.getLength()));
  return value;
}

// CKM_RSA_PKCS_PSS signs a digest the caller computed; the hash-and-sign
// PSS mechanisms hash first, with the digest their parameters must name.
std::unique_ptr<QRNKRYAlgorithm> pss(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM& mechanism,
                                     const QRNKRYKey& key) {
  return f.makePSSSignature(pssParameters(mechanism, std::nullopt), false, key);
}
std::unique_ptr<QRNKRYVerifyAlgorithm> pssVerification(const QRNKRYAlgorithmFactory& f,
                                                       const CK_MECHANISM& mechanism,
                                                       const QRNKRYKey& key) {
  return f.makePSSVerification(pssParameters(mechanism, std::nullopt), false, key);
}
template <QRNDigestKind kind>
std::unique_ptr<QRNKRYAlgorithm> hashedPss(const QRNKRYAlgorithmFactory& f,
                                           const CK_MECHANISM& mechanism, const QRNKRYKey& key) {
  return f.makePSSSignature(pssParameters(mechanism, kind), true, key);
}
template <QRNDigestKind kind>
std::unique_ptr<QRNKRYVerifyAlgorithm> hashedPssVerification(const QRNKRYAlgorithmFactory& f,
                                                             const CK_MECHANISM& mechanism,
                                                             const QRNKRYKey& key) {
  return f.makePSSVerification(pssParameters(mechanism, kind), true, key);
}

std::unique_ptr<QRNKRYAlgorithm> oaepEncryption(const QRNKRYAlgorithmFactory& f,
                                                const CK_MECHANISM& mechanism,
                                                const QRNKRYKey& key) {
  return f.makeOAEPEncryption(oaepParameters(mechanism), key);
}
std::unique_ptr<QRNKRYAlgorithm> oaepDecryption(const QRNKRYAlgorithmFactory& f,
                                                const CK_MECHANISM& mechanism,
                                                const QRNKRYKey& key) {
  return f.makeOAEPDecryption(oaepParameters(mechanism), key);
}

template <QRNBlockCipherKind kind, bool encrypt, bool pad>
std::unique_ptr<QRNKRYAlgorithm> blockCipher(const QRNKRYAlgorithmFactory& f,
                                             const CK_MECHANISM& mechanism, const QRNKRYKey& key) {
  return f.makeBlockCipher(kind, encrypt, key, parameterBytes(mechanism), pad);
}

// RFC 3394 and RFC 5649, which take no parameter (the default IV).
template <bool wrap, bool pad>
std::unique_ptr<QRNKRYAlgorithm> aesKeyWrap(const QRNKRYAlgorithmFactory& f,
                                            const CK_MECHANISM& mechanism, const QRNKRYKey& key) {
  noParameter(mechanism);
  return f.makeAESKeyWrap(wrap, pad, key);
}

template <QRNBlockCipherKind kind, bool encrypt>
std::unique_ptr<QRNKRYAlgorithm> ecbCipher(const QRNKRYAlgorithmFactory& f,
                                           const CK_MECHANISM& mechanism, const QRNKRYKey& key) {
  noParameter(mechanism);
  return f.makeECBCipher(kind, encrypt, key);
}

// The counter is the block's low ulCounterBits (1 to 128).
std::unique_ptr<QRNKRYAlgorithm> aesCtr(const QRNKRYAlgorithmFactory& f,
                                        const CK_MECHANISM& mechanism, const QRNKRYKey& key) {
  const auto record = parameterRecord<CK_AES_CTR_PARAMS>(mechanism);
  if (record.ulCounterBits == 0 || record.ulCounterBits > 8 * sizeof record.cb) {
    P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  }
  return f.makeAESCTR(key, QRNBuffer(record.cb, sizeof record.cb),
                      static_cast<unsigned>(record.ulCounterBits));
}

// An IV of at least a byte (ulIvBits, where given, its length in bits),
// additional data of any length, a tag of 32 to 128 bits in whole bytes.
template <bool encrypt>
std::unique_ptr<QRNKRYAlgorithm> aesGcm(const QRNKRYAlgorithmFactory& f,
                                        const CK_MECHANISM& mechanism, const QRNKRYKey& key) {
  const auto record = parameterRecord<CK_GCM_PARAMS>(mechanism);
  if (record.pIv == nullptr || record.ulIvLen == 0 || record.ulIvLen > kMaxGcmIvLength ||
      (record.ulIvBits != 0 && record.ulIvBits != 8 * record.ulIvLen) ||
      (record.ulAADLen != 0 && record.pAAD == nullptr) || record.ulTagBits % 8 != 0 ||
      record.ulTagBits < 32 || record.ulTagBits > 128) {
    P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  }
  QRNGCMParameters parameters{QRNBuffer(record.pIv, record.ulIvLen), {}, record.ulTagBits / 8};
  if (record.ulAADLen != 0) parameters.aad.assign(record.pAAD, record.ulAADLen);
  return f.makeAESGCM(encrypt, parameters, key);
}

// The MAC length: a _GENERAL mechanism's parameter, the whole MAC for the
// others, which take no parameter.
template <bool general>
std::optional<size_t> macLength(const CK_MECHANISM& mechanism) {
  if constexpr (general) {
    const auto length = parameterRecord<CK_MAC_GENERAL_PARAMS>(mechanism);
    if (length == 0) P11_THROW(CKR_MECHANISM_PARAM_INVALID);
    return static_cast<size_t>(length);
  } else {
    noParameter(mechanism);
    return std::nullopt;
  }
}

template <QRNDigestKind kind, bool general>
std::unique_ptr<QRNKRYAlgorithm> hmacSignature(const QRNKRYAlgorithmFactory& f,
                                               const CK_MECHANISM& mechanism,
                                               const QRNKRYKey& key) {
  return f.makeHMACSignature(kind, key, macLength<general>(mechanism));
}
template <QRNDigestKind kind, bool general>
std::unique_ptr<QRNKRYVerifyAlgorithm> hmacVerification(const QRNKRYAlgorithmFactory& f,
                                                        const CK_MECHANISM& mechanism,
                                                        const QRNKRYKey& key) {
  return f.makeHMACVerification(kind, key, macLength<general>(mechanism));
}

template <bool general>
std::unique_ptr<QRNKRYAlgorithm> cmacSignature(const QRNKRYAlgorithmFactory& f,
                                               const CK_MECHANISM& mechanism,
                                               const QRNKRYKey& key) {
  return f.makeAESCMAC(key, macLength<general>(mechanism));
}
template <bool general>
std::unique_ptr<QRNKRYVerifyAlgorithm> cmacVerification(const QRNKRYAlgorithmFactory& f,
                                                        const CK_MECHANISM& mechanism,
                                                        const QRNKRYKey& key) {
  return f.makeAESCMACVerification(key, macLength<general>(mechanism));
}

std::unique_ptr<QRNKRYAlgorithm> rc4(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM&,
                                     const QRNKRYKey& key) {
  return f.makeRC4(key);
}

template <QRNDigestKind kind>
std::unique_ptr<QRNKRYAlgorithm> digest(const QRNKRYAlgorithmFactory& f, const CK_MECHANISM&) {
  return f.makeDigest(kind);
}

template <QRNDigestKind kind>
std::unique_ptr<QRNKRYAlgorithm> hmac(const QRNKRYAlgorithmFactory& f,
                                      const CK_MECHANISM& mechanism) {
  return f.makeHMAC(kind, parameterBytes(mechanism));
}

QRNKRYKeyPair rsaPair(const QRNKRYAlgorithmFactory* f, const AttributeMap& publicTemplate,
                      const AttributeMap&, const Profile&) {
  const CK_ATTRIBUTE* bits = findAttribute(publicTemplate, CKA_MODULUS_BITS);
  if (bits == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  return QRNKRYUtility::generateKeyPair_RSA(readULong(*bits), f);
}
// Where the profile takes a domain, the domain given decides (a size beside
// it must be its own); without one, a new domain of CKA_PRIME_BITS.
QRNKRYKeyPair dsaPair(const QRNKRYAlgorithmFactory* f, const AttributeMap& publicTemplate,
                      const AttributeMap&, const Profile& profile) {
  if (profile.dsaKeyPairsOfDomain && hasDsaParameters(publicTemplate)) {
    const QRNDSAParameters domain = dsaParametersOf(publicTemplate);
    try {
      return QRNKRYUtility::generateKeyPair_DSA(domain, f);
    } catch (const QRNException& e) {
      if (refusesKeyValues(e)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
      throw;
    }
  }
  const CK_ATTRIBUTE* bits = findAttribute(publicTemplate, CKA_PRIME_BITS);
  if (bits == nullptr || bits->pValue == nullptr) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  return QRNKRYUtility::generateKeyPair_DSA(readULong(*bits), f);
}
QRNKRYKeyPair ecPair(const QRNKRYAlgorithmFactory* f, const AttributeMap& publicTemplate,
                     const AttributeMap&, const Profile&) {
  const CK_ATTRIBUTE* params = findAttribute(publicTemplate, CKA_EC_PARAMS);
  if (params == nullptr || params->pValue == nullptr) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  return QRNKRYUtility::generateKeyPair_ECDSA(toBuffer(*params), f);
}

// Pure EdDSA only: no parameter, or one that asks for neither prehashing
// nor a context (what OpenSSL offers for both curves).
void pureEdDsa(const CK_MECHANISM& mechanism) {
  if (mechanism.ulParameterLen == 0) return;
  const auto record = parameterRecord<CK_EDDSA_PARAMS>(mechanism);
  if (record.phFlag != CK_FALSE || record.ulContextDataLen != 0) {
    P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  }
}

std::unique_ptr<QRNKRYAlgorithm> eddsa(const QRNKRYAlgorithmFactory& f,
                                       const CK_MECHANISM& mechanism, const QRNKRYKey& key) {
  pureEdDsa(mechanism);
  return f.makeEdDSA(key);
}
std::unique_ptr<QRNKRYVerifyAlgorithm> eddsaVerification(const QRNKRYAlgorithmFactory& f,
                                                         const CK_MECHANISM& mechanism,
                                                         const QRNKRYKey& key) {
  pureEdDsa(mechanism);
  return f.makeEdDSAVerification(key);
}

// The curve the public template's CKA_EC_PARAMS names, by name or object
// identifier.
QRNKRYKeyPair edwardsPair(const QRNKRYAlgorithmFactory*, const AttributeMap& publicTemplate,
                          const AttributeMap&, const Profile&) {
  const CK_ATTRIBUTE* params = findAttribute(publicTemplate, CKA_EC_PARAMS);
  if (params == nullptr || params->pValue == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  const qrnkeyrecords::Algorithm curve =
      qrnkeyrecords::edwardsAlgorithmOfParameters(toBuffer(*params));
  if (curve == qrnkeyrecords::Algorithm::kUnknown) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  return QRNKRYUtility::generateKeyPair_EdDSA(curve);
}

// The domain of the public template (both numbers required), checked by
// the library; a CKA_VALUE_BITS of the private template asks for a private
// value of that size.
QRNKRYKeyPair dhPair(const QRNKRYAlgorithmFactory*, const AttributeMap& publicTemplate,
                     const AttributeMap& privateTemplate, const Profile&) {
  const QRNDHParameters domain = dhParametersOf(publicTemplate);
  const CK_ATTRIBUTE* bits = findAttribute(privateTemplate, CKA_VALUE_BITS);
  try {
    return QRNKRYUtility::generateKeyPair_DH(domain, bits != nullptr ? readULong(*bits) : 0);
  } catch (const QRNException& e) {
    if (refusesKeyValues(e)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    throw;
  }
}

// PKCS #3 agreement: the parameter is the other party's public value, the
// key the rightmost bytes of the secret (its whole length by default).
QRNBuffer dhDerive(const QRNKRYAlgorithmFactory&, const CK_MECHANISM& mechanism,
                   const QRNKRYKey& key, std::optional<size_t> wanted) {
  if (mechanism.pParameter == nullptr || mechanism.ulParameterLen == 0) {
    P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  }
  const QRNBuffer peer(mechanism.pParameter, mechanism.ulParameterLen);
  QRNBuffer secret;
  try {
    secret = QRNKRYUtility::deriveDH(key, peer);
  } catch (const QRNKRYException& e) {
    if (e.getError() == qrnerr::kBadParameter) P11_THROW(CKR_MECHANISM_PARAM_INVALID);
    throw;
  }
  const size_t length = wanted ? *wanted : secret.getLength();
  if (length > secret.getLength()) P11_THROW(CKR_KEY_SIZE_RANGE);
  QRNBuffer value;
  value.setSensitiveData();
  value.assign(secret.getValue() + secret.getLength() - length, length);
  return value;
}

// The size a domain generation asks for, within the row's sizes.
CK_ULONG primeBitsOf(const AttributeMap& attributes, CK_ULONG minBits, CK_ULONG maxBits) {
  const CK_ATTRIBUTE* bits = findAttribute(attributes, CKA_PRIME_BITS);
  if (bits == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  const CK_ULONG primeBits = readULong(*bits);
  if (primeBits < minBits || primeBits > maxBits) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  return primeBits;
}

template <class Generate>
void generatedOrRefused(Generate&& generate) {
  try {
    generate();
  } catch (const QRNException& e) {
    if (refusesKeyValues(e)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    throw;
  }
}

void dhDomain(const AttributeMap& attributes, DomainValues& values) {
  const CK_ULONG bits = primeBitsOf(attributes, kQRNMinDHPrimeBits, kQRNMaxDHPrimeBits);
  generatedOrRefused([&] {
    QRNDHParameters domain = QRNKRYUtility::generateParameters_DH(bits);
    values.prime = withoutLeadingZeros(domain.p);
    values.base = withoutLeadingZeros(domain.g);
  });
}

// The subprime's size where the template gives one, else the one the
// library pairs with the prime.
void dsaDomain(const AttributeMap& attributes, DomainValues& values) {
  const CK_ULONG bits = primeBitsOf(attributes, 0, static_cast<CK_ULONG>(-1));
  std::optional<unsigned long> subprimeBits;
  if (const CK_ATTRIBUTE* record = findAttribute(attributes, CKA_SUB_PRIME_BITS)) {
    subprimeBits = readULong(*record);
  }
  generatedOrRefused([&] {
    QRNDSAParameters domain = QRNKRYUtility::generateParameters_DSA(bits, subprimeBits);
    values.prime = withoutLeadingZeros(domain.p);
    values.subprime = withoutLeadingZeros(domain.q);
    values.base = withoutLeadingZeros(domain.g);
  });
}

// ---- the table --------------------------------------------------------------------

constexpr CK_FLAGS kPair = CKF_GENERATE_KEY_PAIR;
constexpr CK_FLAGS kRsa = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kSign = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kGen = CKF_GENERATE;
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_FLAGS kDigest = CKF_DIGEST;
constexpr CK_FLAGS kWrap = CKF_WRAP | CKF_UNWRAP;

constexpr unsigned kClassic = kClassicMechanisms;
constexpr unsigned kModern = kModernMechanisms;

// Key sizes: RSA moduli, DSA primes and EC group orders in bits (what the
// library generates and uses), cipher keys in bytes, RC4 keys in bits.
constexpr CK_ULONG kRsaMin = 512, kRsaMax = 16384;
constexpr CK_ULONG kDsaMin = 1024, kDsaMax = 3072;
// DH primes as OpenSSL takes them, for keys and for new domains (a domain
// of many thousand bits takes hours to find).
constexpr CK_ULONG kDhMin = kQRNMinDHPrimeBits, kDhMax = kQRNMaxDHPrimeBits;
constexpr CK_ULONG kEcMin = 192, kEcMax = 521;
// Edwards keys by their point's size in bits, as other tokens report it:
// Ed25519's 32 bytes, Ed448's 57.
constexpr CK_ULONG kEdwardsMin = 256, kEdwardsMax = 456;
// Named curves over prime fields; the points have their own encoding.
constexpr CK_FLAGS kEdwardsCurves = CKF_EC_F_P | CKF_EC_NAMEDCURVE;
constexpr CK_ULONG kAesMin = 16, kAesMax = 32;
constexpr CK_ULONG kDes3Min = 16, kDes3Max = 24;
constexpr CK_ULONG kHmacKeyMax = 512;

using B = QRNBlockCipherKind;
using D = QRNDigestKind;
using S = QRNSignatureKind;

// RSA rows share their key sizes and key kind.
constexpr Mechanism rsa(CK_MECHANISM_TYPE type, CK_FLAGS flags, unsigned profiles) {
  return {.type = type,
          .flags = flags,
          .announced = true,
          .profiles = profiles,
          .minKeySize = kRsaMin,
          .maxKeySize = kRsaMax,
          .keyKind = K::kAlgorithmRSA};
}

template <S kind>
constexpr Mechanism rsaHashSign(CK_MECHANISM_TYPE type, unsigned profiles) {
  Mechanism m = rsa(type, kSign, profiles);
  m.sign = signature<kind>;
  m.verify = verification<kind>;
  m.ignoresParameter = true;
  return m;
}

template <D digestKind>
constexpr Mechanism rsaHashPss(CK_MECHANISM_TYPE type) {
  Mechanism m = rsa(type, kSign, kModern);
  m.sign = hashedPss<digestKind>;
  m.verify = hashedPssVerification<digestKind>;
  return m;
}

template <S kind>
constexpr Mechanism ecdsaHashSign(CK_MECHANISM_TYPE type) {
  return {.type = type,
          .flags = kSign,
          .announced = true,
          .minKeySize = kEcMin,
          .maxKeySize = kEcMax,
          .keyKind = K::kAlgorithmEC,
          .sign = signature<kind>,
          .verify = verification<kind>,
          .ignoresParameter = true};
}

template <B kind, bool pad>
constexpr Mechanism cbc(CK_MECHANISM_TYPE type, int keyKind, CK_ULONG minKey, CK_ULONG maxKey) {
  return {.type = type,
          .flags = kCipher,
          .announced = true,
          .minKeySize = minKey,
          .maxKeySize = maxKey,
          .keyKind = keyKind,
          .encrypt = blockCipher<kind, true, pad>,
          .decrypt = blockCipher<kind, false, pad>};
}

template <B kind>
constexpr Mechanism ecb(CK_MECHANISM_TYPE type, int keyKind, CK_ULONG minKey, CK_ULONG maxKey) {
  return {.type = type,
          .flags = kCipher,
          .announced = true,
          .profiles = kModern,
          .minKeySize = minKey,
          .maxKeySize = maxKey,
          .keyKind = keyKind,
          .encrypt = ecbCipher<kind, true>,
          .decrypt = ecbCipher<kind, false>};
}

// HMAC keys in bytes: from the MAC's own length, which RFC 2104 advises as
// the least (shorter keys are taken too), to what other tokens announce.
template <D kind, bool general>
constexpr Mechanism hmacRow(CK_MECHANISM_TYPE type, CK_ULONG macLength) {
  return {.type = type,
          .flags = kSign,
          .announced = true,
          .profiles = kModern,
          .minKeySize = macLength,
          .maxKeySize = kHmacKeyMax,
          .keyKind = K::kAlgorithmGenericSecret,
          .sign = hmacSignature<kind, general>,
          .verify = hmacVerification<kind, general>};
}

template <bool general>
constexpr Mechanism cmacRow(CK_MECHANISM_TYPE type) {
  return {.type = type,
          .flags = kSign,
          .announced = true,
          .profiles = kModern,
          .minKeySize = kAesMin,
          .maxKeySize = kAesMax,
          .keyKind = K::kAlgorithmAES,
          .sign = cmacSignature<general>,
          .verify = cmacVerification<general>};
}

template <bool cofactor>
constexpr Mechanism ecdhRow(CK_MECHANISM_TYPE type) {
  return {.type = type,
          .flags = CKF_DERIVE,
          .announced = true,
          .profiles = kModern,
          .minKeySize = kEcMin,
          .maxKeySize = kEcMax,
          .keyKind = K::kAlgorithmEC,
          .derive = ecdh<cofactor>};
}

constexpr Mechanism digestRow(CK_MECHANISM_TYPE type, Mechanism::DigestMaker maker,
                              unsigned profiles = kEveryProfile) {
  return {.type = type,
          .flags = kDigest,
          .announced = true,
          .profiles = profiles,
          .digest = maker,
          .ignoresParameter = true};
}

// A digest keyed by the mechanism parameter (the classic HMACs).
constexpr Mechanism keyedDigestRow(CK_MECHANISM_TYPE type, Mechanism::DigestMaker maker,
                                   unsigned profiles = kEveryProfile) {
  return {.type = type, .flags = kDigest, .announced = true, .profiles = profiles, .digest = maker};
}

// Announced and known, but nothing in the module performs them: only the
// classic profile offers them.
constexpr Mechanism unperformed(CK_MECHANISM_TYPE type, CK_FLAGS flags) {
  return {.type = type, .flags = flags, .announced = true, .profiles = kClassic};
}

// Secret keys derived by encrypting data under an AES key.
template <bool cbc>
constexpr Mechanism aesEncryptDataRow(CK_MECHANISM_TYPE type) {
  return {.type = type,
          .flags = CKF_DERIVE,
          .announced = true,
          .profiles = kModern,
          .minKeySize = kAesMin,
          .maxKeySize = kAesMax,
          .keyKind = K::kAlgorithmAES,
          .derive = aesEncryptData<cbc>};
}

// Secret-key generation (C_GenerateKey) of a key type, in bytes.
constexpr Mechanism secretKeyGeneration(CK_MECHANISM_TYPE type, CK_KEY_TYPE made, CK_ULONG min,
                                        CK_ULONG max) {
  return {.type = type,
          .flags = kGen,
          .announced = true,
          .profiles = kModern,
          .minKeySize = min,
          .maxKeySize = max,
          .generatedKeyType = made};
}

// AES key wrap of secret and private keys; RFC 5649 under both its names.
template <bool pad>
constexpr Mechanism aesKeyWrapRow(CK_MECHANISM_TYPE type) {
  return {.type = type,
          .flags = kWrap,
          .announced = true,
          .profiles = kModern,
          .minKeySize = kAesMin,
          .maxKeySize = kAesMax,
          .keyKind = K::kAlgorithmAES,
          .wrap = aesKeyWrap<true, pad>,
          .unwrap = aesKeyWrap<false, pad>,
          .wrapsPrivateKeys = true};
}

// In the order C_GetMechanismList announces them.
const Mechanism kMechanisms[] = {
    {.type = CKM_RSA_PKCS_KEY_PAIR_GEN,
     .flags = kPair,
     .announced = true,
     .minKeySize = kRsaMin,
     .maxKeySize = kRsaMax,
     .generatedKeyType = CKK_RSA,
     .generate = rsaPair},
    {.type = CKM_EC_KEY_PAIR_GEN,
     .flags = kPair,
     .announced = true,
     .minKeySize = kEcMin,
     .maxKeySize = kEcMax,
     .generatedKeyType = CKK_EC,
     .generate = ecPair},
    [] {
      Mechanism m = rsa(CKM_RSA_PKCS, kRsa, kEveryProfile);
      m.encrypt = rsaEncryption;
      m.decrypt = rsaDecryption;
      m.sign = rsaRawSignature;
      m.verify = rsaRawVerification;
      m.wrap = rsaEncryption;
      m.unwrap = rsaDecryption;
      m.signRecover = rsaRawSignature;
      m.verifyRecover = rsaRecovery<false>;
      m.ignoresParameter = true;
      return m;
    }(),
    [] {
      Mechanism m = rsa(CKM_RSA_PKCS_OAEP, kCipher, kModern);
      m.encrypt = oaepEncryption;
      m.decrypt = oaepDecryption;
      m.wrap = oaepEncryption;
      m.unwrap = oaepDecryption;
      return m;
    }(),
    // Raw RSA in both directions; the classic row (at the end) only
    // encrypts and is not announced.
    [] {
      Mechanism m = rsa(CKM_RSA_X_509, kRsa, kModern);
      m.encrypt = rsaRawEncryption;
      m.decrypt = rsaRawPrivate;
      m.sign = rsaRawPrivate;
      m.verify = rsaX509Verification;
      m.signRecover = rsaRawPrivate;
      m.verifyRecover = rsaRecovery<true>;
      m.ignoresParameter = true;
      return m;
    }(),
    rsaHashSign<S::MD2WithRSA>(CKM_MD2_RSA_PKCS, kEveryProfile),
    rsaHashSign<S::MD5WithRSA>(CKM_MD5_RSA_PKCS, kEveryProfile),
    rsaHashSign<S::SHA1WithRSA>(CKM_SHA1_RSA_PKCS, kEveryProfile),
    rsaHashSign<S::SHA224WithRSA>(CKM_SHA224_RSA_PKCS, kModern),
    rsaHashSign<S::SHA256WithRSA>(CKM_SHA256_RSA_PKCS, kModern),
    rsaHashSign<S::SHA384WithRSA>(CKM_SHA384_RSA_PKCS, kModern),
    rsaHashSign<S::SHA512WithRSA>(CKM_SHA512_RSA_PKCS, kModern),
    [] {
      Mechanism m = rsa(CKM_RSA_PKCS_PSS, kSign, kModern);
      m.sign = pss;
      m.verify = pssVerification;
      return m;
    }(),
    rsaHashPss<D::SHA1>(CKM_SHA1_RSA_PKCS_PSS),
    rsaHashPss<D::SHA224>(CKM_SHA224_RSA_PKCS_PSS),
    rsaHashPss<D::SHA256>(CKM_SHA256_RSA_PKCS_PSS),
    rsaHashPss<D::SHA384>(CKM_SHA384_RSA_PKCS_PSS),
    rsaHashPss<D::SHA512>(CKM_SHA512_RSA_PKCS_PSS),
    {.type = CKM_DSA_SHA1,
     .flags = kSign,
     .announced = true,
     .minKeySize = kDsaMin,
     .maxKeySize = kDsaMax,
     .keyKind = K::kAlgorithmDSA,
     .sign = signature<S::DSAWithSHA1>,
     .verify = verification<S::DSAWithSHA1>,
     .ignoresParameter = true},
    {.type = CKM_DSA_KEY_PAIR_GEN,
     .flags = kPair,
     .announced = true,
     .minKeySize = kDsaMin,
     .maxKeySize = kDsaMax,
     .generatedKeyType = CKK_DSA,
     .generate = dsaPair},
    // Domains for DSA and DH key pairs, and PKCS #3 key agreement.
    {.type = CKM_DSA_PARAMETER_GEN,
     .flags = kGen,
     .announced = true,
     .profiles = kModern,
     .minKeySize = kDsaMin,
     .maxKeySize = kDsaMax,
     .generatedKeyType = CKK_DSA,
     .generateDomain = dsaDomain},
    {.type = CKM_DH_PKCS_PARAMETER_GEN,
     .flags = kGen,
     .announced = true,
     .profiles = kModern,
     .minKeySize = kDhMin,
     .maxKeySize = kDhMax,
     .generatedKeyType = CKK_DH,
     .generateDomain = dhDomain},
    {.type = CKM_DH_PKCS_KEY_PAIR_GEN,
     .flags = kPair,
     .announced = true,
     .profiles = kModern,
     .minKeySize = kDhMin,
     .maxKeySize = kDhMax,
     .generatedKeyType = CKK_DH,
     .generate = dhPair},
    {.type = CKM_DH_PKCS_DERIVE,
     .flags = CKF_DERIVE,
     .announced = true,
     .profiles = kModern,
     .minKeySize = kDhMin,
     .maxKeySize = kDhMax,
     .keyKind = K::kAlgorithmDH,
     .derive = dhDerive},
    // Classic announces secret-key generation but offers no C_GenerateKey;
    // modern generates the keys of its own rows.
    unperformed(CKM_RC2_KEY_GEN, kGen),
    unperformed(CKM_RC4_KEY_GEN, kGen),
    unperformed(CKM_DES_KEY_GEN, kGen),
    unperformed(CKM_DES2_KEY_GEN, kGen),
    unperformed(CKM_DES3_KEY_GEN, kGen),
    secretKeyGeneration(CKM_DES_KEY_GEN, CKK_DES, 8, 8),
    secretKeyGeneration(CKM_DES2_KEY_GEN, CKK_DES2, 16, 16),
    secretKeyGeneration(CKM_DES3_KEY_GEN, CKK_DES3, 24, 24),
    secretKeyGeneration(CKM_AES_KEY_GEN, CKK_AES, 16, 32),
    secretKeyGeneration(CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 1, 512),
    // ECDSA of a digest the caller computed.
    {.type = CKM_ECDSA,
     .flags = kSign,
     .announced = true,
     .profiles = kModern,
     .minKeySize = kEcMin,
     .maxKeySize = kEcMax,
     .keyKind = K::kAlgorithmEC,
     .sign = ecdsa,
     .verify = ecdsaVerification,
     .ignoresParameter = true},
    ecdsaHashSign<S::ECDSAWithSHA1>(CKM_ECDSA_SHA1),
    ecdsaHashSign<S::ECDSAWithSHA224>(CKM_ECDSA_SHA224),
    ecdsaHashSign<S::ECDSAWithSHA256>(CKM_ECDSA_SHA256),
    ecdsaHashSign<S::ECDSAWithSHA384>(CKM_ECDSA_SHA384),
    ecdsaHashSign<S::ECDSAWithSHA512>(CKM_ECDSA_SHA512),
    // Key agreement: secret keys from an EC private key and another
    // party's point.
    ecdhRow<false>(CKM_ECDH1_DERIVE),
    ecdhRow<true>(CKM_ECDH1_COFACTOR_DERIVE),
    {.type = CKM_EC_EDWARDS_KEY_PAIR_GEN,
     .flags = kPair | kEdwardsCurves,
     .announced = true,
     .profiles = kModern,
     .minKeySize = kEdwardsMin,
     .maxKeySize = kEdwardsMax,
     .generatedKeyType = CKK_EC_EDWARDS,
     .generate = edwardsPair},
    {.type = CKM_EDDSA,
     .flags = kSign | kEdwardsCurves,
     .announced = true,
     .profiles = kModern,
     .minKeySize = kEdwardsMin,
     .maxKeySize = kEdwardsMax,
     .keyKind = K::kAlgorithmEdwards,
     .sign = eddsa,
     .verify = eddsaVerification},
    // The classic HMACs are digests keyed by the mechanism parameter; a
    // modern slot signs with them (below).
    digestRow(CKM_MD2, digest<D::MD2>),
    keyedDigestRow(CKM_MD2_HMAC, hmac<D::MD2>),
    digestRow(CKM_MD5, digest<D::MD5>),
    keyedDigestRow(CKM_MD5_HMAC, hmac<D::MD5>),
    digestRow(CKM_SHA_1, digest<D::SHA1>),
    keyedDigestRow(CKM_SHA_1_HMAC, hmac<D::SHA1>, kClassic),
    digestRow(CKM_SHA256, digest<D::SHA256>),
    keyedDigestRow(CKM_SHA256_HMAC, hmac<D::SHA256>, kClassic),
    digestRow(CKM_SHA384, digest<D::SHA384>),
    keyedDigestRow(CKM_SHA384_HMAC, hmac<D::SHA384>, kClassic),
    digestRow(CKM_SHA512, digest<D::SHA512>),
    keyedDigestRow(CKM_SHA512_HMAC, hmac<D::SHA512>, kClassic),
    digestRow(CKM_SHA224, digest<D::SHA224>),
    keyedDigestRow(CKM_SHA224_HMAC, hmac<D::SHA224>, kClassic),
    {.type = CKM_RC4,
     .flags = kCipher,
     .announced = true,
     .minKeySize = 8,
     .maxKeySize = 2048,
     .keyKind = K::kAlgorithmRC4,
     .encrypt = rc4,
     .decrypt = rc4,
     .ignoresParameter = true},
    cbc<B::TripleDES, true>(CKM_DES3_CBC_PAD, K::kAlgorithmDES3, kDes3Min, kDes3Max),
    cbc<B::TripleDES, false>(CKM_DES3_CBC, K::kAlgorithmDES3, kDes3Min, kDes3Max),
    cbc<B::DES, true>(CKM_DES_CBC_PAD, K::kAlgorithmDES, 8, 8),
    cbc<B::DES, false>(CKM_DES_CBC, K::kAlgorithmDES, 8, 8),
    // RC2 is announced, but the library has no RC2 cipher.
    unperformed(CKM_RC2_CBC_PAD, kCipher),
    unperformed(CKM_RC2_CBC, kCipher),
    [] {
      Mechanism m = cbc<B::AES, true>(CKM_AES_CBC_PAD, K::kAlgorithmAES, kAesMin, kAesMax);
      m.wrap = blockCipher<B::AES, true, true>;
      m.unwrap = blockCipher<B::AES, false, true>;
      m.wrapsPrivateKeys = true;
      return m;
    }(),
    cbc<B::AES, false>(CKM_AES_CBC, K::kAlgorithmAES, kAesMin, kAesMax),
    // The symmetric mechanisms of later versions.
    ecb<B::AES>(CKM_AES_ECB, K::kAlgorithmAES, kAesMin, kAesMax),
    {.type = CKM_AES_CTR,
     .flags = kCipher,
     .announced = true,
     .profiles = kModern,
     .minKeySize = kAesMin,
     .maxKeySize = kAesMax,
     .keyKind = K::kAlgorithmAES,
     .encrypt = aesCtr,
     .decrypt = aesCtr},
    {.type = CKM_AES_GCM,
     .flags = kCipher,
     .announced = true,
     .profiles = kModern,
     .minKeySize = kAesMin,
     .maxKeySize = kAesMax,
     .keyKind = K::kAlgorithmAES,
     .encrypt = aesGcm<true>,
     .decrypt = aesGcm<false>},
    cmacRow<false>(CKM_AES_CMAC),
    cmacRow<true>(CKM_AES_CMAC_GENERAL),
    ecb<B::TripleDES>(CKM_DES3_ECB, K::kAlgorithmDES3, kDes3Min, kDes3Max),
    aesKeyWrapRow<false>(CKM_AES_KEY_WRAP),
    aesKeyWrapRow<true>(CKM_AES_KEY_WRAP_PAD),
    aesKeyWrapRow<true>(CKM_AES_KEY_WRAP_KWP),
    aesEncryptDataRow<false>(CKM_AES_ECB_ENCRYPT_DATA),
    aesEncryptDataRow<true>(CKM_AES_CBC_ENCRYPT_DATA),
    hmacRow<D::SHA1, false>(CKM_SHA_1_HMAC, 20),
    hmacRow<D::SHA1, true>(CKM_SHA_1_HMAC_GENERAL, 20),
    hmacRow<D::SHA224, false>(CKM_SHA224_HMAC, 28),
    hmacRow<D::SHA224, true>(CKM_SHA224_HMAC_GENERAL, 28),
    hmacRow<D::SHA256, false>(CKM_SHA256_HMAC, 32),
    hmacRow<D::SHA256, true>(CKM_SHA256_HMAC_GENERAL, 32),
    hmacRow<D::SHA384, false>(CKM_SHA384_HMAC, 48),
    hmacRow<D::SHA384, true>(CKM_SHA384_HMAC_GENERAL, 48),
    hmacRow<D::SHA512, false>(CKM_SHA512_HMAC, 64),
    hmacRow<D::SHA512, true>(CKM_SHA512_HMAC_GENERAL, 64),
    // Raw RSA: encryption only, and not announced.
    [] {
      Mechanism m = rsa(CKM_RSA_X_509, kRsa, kClassic);
      m.announced = false;
      m.encrypt = rsaRawEncryption;
      m.ignoresParameter = true;
      return m;
    }(),
};

std::vector<CK_MECHANISM_TYPE> announcedOf(unsigned set) {
  std::vector<CK_MECHANISM_TYPE> types;
  for (const Mechanism& m : kMechanisms) {
    if (m.announced && (m.profiles & set) != 0) types.push_back(m.type);
  }
  return types;
}

}  // namespace

const Mechanism* findMechanism(CK_MECHANISM_TYPE type, const Profile& profile) {
  for (const Mechanism& m : kMechanisms) {
    if (m.type == type && (m.profiles & profile.mechanismSet) != 0) return &m;
  }
  return nullptr;
}

std::span<const CK_MECHANISM_TYPE> announcedMechanisms(const Profile& profile) {
  static const std::vector<CK_MECHANISM_TYPE> classic = announcedOf(kClassicMechanisms);
  static const std::vector<CK_MECHANISM_TYPE> modern = announcedOf(kModernMechanisms);
  return profile.mechanismSet == kModernMechanisms ? modern : classic;
}

std::optional<CK_MECHANISM_INFO> mechanismInfo(CK_MECHANISM_TYPE type, const Profile& profile) {
  const Mechanism* m = findMechanism(type, profile);
  if (m == nullptr) return std::nullopt;
  CK_FLAGS flags = m->flags;
  if (m->keyKind == QRNKRYKey::kAlgorithmEC || m->generatedKeyType == CKK_EC) {
    flags |= profile.ecMechanismFlags;
  }
  // Rows that serve both profiles wrap, and recover signatures, only where
  // the profile does.
  if (m->wrap != nullptr && profile.wrapKeys) flags |= kWrap;
  if (m->signRecover != nullptr && profile.signRecover) {
    flags |= CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER;
  }
  if (!profile.realKeySizes) {
    return CK_MECHANISM_INFO{CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION, flags};
  }
  return CK_MECHANISM_INFO{m->minKeySize, m->maxKeySize, flags};
}

}  // namespace PKCS11Driver
