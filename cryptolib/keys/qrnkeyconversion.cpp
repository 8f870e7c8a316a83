// Records become OpenSSL keys by type: RSA, DSA and DH keys through the
// type-specific decoders, which OpenSSL 3 deprecates but which remain its
// fast path, EC private keys as legacy EC_KEYs (qrnkeyconversion.h says
// why). They never need to be moved into the provider.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "keys/qrnkeyconversion.h"

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "keys/qrnkeyrecords.h"
#include "platform/qrnmutex.h"
#include "qrnder.h"
#include "qrnkeyrecordviews.h"
#include "qrnkryeccurves.h"
#include "qrnkryopenssl.h"
#include "qrnkryrsablinding.h"

namespace {

using qrnder::fail;
using qrnder::kTagBitString;
using qrnder::kTagInteger;
using qrnder::kTagNull;
using qrnder::kTagOctetString;
using qrnder::kTagOid;
using qrnder::kTagSequence;
using qrnder::Reader;
using qrnder::Tlv;
using qrnkeyrecords::AlgorithmView;

using RsaPtr = QRNOsslPtr<RSA, RSA_free>;
using DsaPtr = QRNOsslPtr<DSA, DSA_free>;
using DhPtr = QRNOsslPtr<DH, DH_free>;
using EcKeyPtr = QRNOsslPtr<EC_KEY, EC_KEY_free>;

[[noreturn]] void keyError(const char* what) { QRN_THROW(QRNKRYException, qrnerr::kFailed, what); }

[[noreturn]] void unsupported(const char* what) {
  QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, what);
}

// OpenSSL's decoders take a long and encoders count in int.
long lengthOf(size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) fail("record too long");
  return static_cast<long>(n);
}

// The EVP_PKEY that takes over a type-specific key (freed on failure).
template <class T, void (*Free)(T*)>
EVP_PKEY* wrap(T* raw, int type, const char* what) {
  QRNOsslPtr<T, Free> key(raw);
  qrnossl::PkeyPtr pkey(EVP_PKEY_new());
  if (pkey == nullptr || EVP_PKEY_assign(pkey.get(), type, key.get()) != 1) keyError(what);
  key.release();
  return pkey.release();
}

EVP_PKEY* wrapRsa(RSA* rsa) { return wrap<RSA, RSA_free>(rsa, EVP_PKEY_RSA, "RSA key"); }
EVP_PKEY* wrapDsa(DSA* dsa) { return wrap<DSA, DSA_free>(dsa, EVP_PKEY_DSA, "DSA key"); }
EVP_PKEY* wrapEc(EC_KEY* ec) { return wrap<EC_KEY, EC_KEY_free>(ec, EVP_PKEY_EC, "EC key"); }
EVP_PKEY* wrapDh(DH* dh) { return wrap<DH, DH_free>(dh, EVP_PKEY_DH, "DH key"); }

int curveOf(const Tlv& oid) { return qrnkry::namedCurveOf({oid.start, oid.size}); }

// An EC key with no key yet, on the curve that an AlgorithmIdentifier's
// parameters (a named curve or explicit parameters) give.
EcKeyPtr ecKeyForParameters(const Tlv& params) {
  if (params.size == 0) fail("EC parameters missing");
  if (params.tag == kTagOid) {
    EcKeyPtr ec(EC_KEY_new_by_curve_name_ex(qrnLibCtx(), nullptr, curveOf(params)));
    if (ec == nullptr) unsupported("EC curve not supported");
    return ec;
  }
  const unsigned char* p = params.start;
  EcKeyPtr ec(d2i_ECParameters(nullptr, &p, lengthOf(params.size)));
  if (ec == nullptr) fail("EC parameters");
  return ec;
}

DsaPtr dsaForParameters(const Tlv& params) {
  if (params.tag != kTagSequence) fail("DSA parameters missing");
  const unsigned char* p = params.start;
  DsaPtr dsa(d2i_DSAparams(nullptr, &p, lengthOf(params.size)));
  if (dsa == nullptr || p != params.start + params.size) fail("DSA parameters");
  return dsa;
}

// PKCS #3 DHParameter (prime, base, the optional private value length).
DhPtr dhForParameters(const Tlv& params) {
  if (params.tag != kTagSequence) fail("DH parameters missing");
  const unsigned char* p = params.start;
  DhPtr dh(d2i_DHparams(nullptr, &p, lengthOf(params.size)));
  if (dh == nullptr || p != params.start + params.size) fail("DH parameters");
  return dh;
}

qrnossl::SecretBnPtr integerToBn(const uint8_t* der, size_t length) {
  const unsigned char* p = der;
  const QRNOsslPtr<ASN1_INTEGER, ASN1_STRING_clear_free> integer(
      d2i_ASN1_INTEGER(nullptr, &p, lengthOf(length)));
  if (integer == nullptr || p != der + length) fail("INTEGER");
  qrnossl::SecretBnPtr bn(ASN1_INTEGER_to_BN(integer.get(), nullptr));
  if (bn == nullptr) keyError("INTEGER");
  return bn;
}

EVP_PKEY* rsaPrivate(const Tlv& key) {
  const unsigned char* p = key.content;
  RsaPtr rsa(d2i_RSAPrivateKey(nullptr, &p, lengthOf(key.length)));
  if (rsa == nullptr || p != key.content + key.length) fail("RSAPrivateKey");
  return wrapRsa(rsa.release());
}

EVP_PKEY* dsaPrivate(const AlgorithmView& algorithm, const Tlv& key) {
  DsaPtr dsa = dsaForParameters(algorithm.parameters);
  qrnossl::SecretBnPtr x = integerToBn(key.content, key.length);
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  // A PrivateKeyInfo holds only x; OpenSSL needs y = g^x mod p as well.
  qrnossl::SecretBnPtr y(BN_new());
  const QRNOsslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new_ex(qrnLibCtx()));
  const BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
  DSA_get0_pqg(dsa.get(), &p, &q, &g);
  if (y == nullptr || ctx == nullptr ||
      BN_mod_exp_mont_consttime(y.get(), g, x.get(), p, ctx.get(), nullptr) != 1) {
    keyError("DSA public value");
  }
  if (DSA_set0_key(dsa.get(), y.get(), x.get()) != 1) keyError("DSA key");
  y.release();
  x.release();
  return wrapDsa(dsa.release());
}

EVP_PKEY* dhPrivate(const AlgorithmView& algorithm, const Tlv& key) {
  DhPtr dh = dhForParameters(algorithm.parameters);
  qrnossl::SecretBnPtr x = integerToBn(key.content, key.length);
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  // As for DSA: the record holds only x, OpenSSL needs y = g^x mod p.
  qrnossl::SecretBnPtr y(BN_new());
  const QRNOsslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new_ex(qrnLibCtx()));
  const BIGNUM *p = nullptr, *g = nullptr;
  DH_get0_pqg(dh.get(), &p, nullptr, &g);
  if (y == nullptr || ctx == nullptr ||
      BN_mod_exp_mont_consttime(y.get(), g, x.get(), p, ctx.get(), nullptr) != 1) {
    keyError("DH public value");
  }
  if (DH_set0_key(dh.get(), y.get(), x.get()) != 1) keyError("DH key");
  y.release();
  x.release();
  return wrapDh(dh.release());
}

// The general EC route: OpenSSL's decoder, which also copes with explicit
// curve parameters and computes a missing public point.
EVP_PKEY* ecPrivateDecoded(const AlgorithmView& algorithm, const Tlv& key) {
  EcKeyPtr ec;
  if (algorithm.parameters.size != 0 && algorithm.parameters.tag != kTagNull) {
    ec = ecKeyForParameters(algorithm.parameters);
  }
  const unsigned char* p = key.content;
  if (ec != nullptr) {
    EC_KEY* target = ec.get();
    // On failure d2i leaves a key it was given to its owner.
    if (d2i_ECPrivateKey(&target, &p, lengthOf(key.length)) == nullptr) {
      fail("ECPrivateKey");
    }
  } else {
    ec.reset(d2i_ECPrivateKey(nullptr, &p, lengthOf(key.length)));
    if (ec == nullptr) fail("ECPrivateKey");
  }
  if (p != key.content + key.length || EC_KEY_get0_group(ec.get()) == nullptr ||
      EC_KEY_get0_private_key(ec.get()) == nullptr) {
    fail("ECPrivateKey");
  }
  return wrapEc(ec.release());
}

constexpr size_t kMaxScalar = 72;  // P-521 and below

// ECPrivateKey ::= SEQUENCE { version INTEGER (1), privateKey OCTET STRING,
//   parameters [0] OPTIONAL, publicKey [1] BIT STRING OPTIONAL }
// A key on a named curve with its public point is built on the curve's
// shared group; anything else takes the general route.
EVP_PKEY* ecPrivate(const AlgorithmView& algorithm, const Tlv& key) {
  if (algorithm.parameters.tag != kTagOid) return ecPrivateDecoded(algorithm, key);
  Reader ecKey(qrnder::single(key.content, key.length, kTagSequence));
  if (qrnder::smallInteger(ecKey.next(kTagInteger)) != 1) fail("ECPrivateKey version");
  const Tlv scalar = ecKey.next(kTagOctetString);
  if (ecKey.nextIs(qrnder::kTagContext0)) ecKey.next();
  if (!ecKey.nextIs(qrnder::kTagContext1)) return ecPrivateDecoded(algorithm, key);
  Reader publicKey(ecKey.next());
  ecKey.expectEnd();
  const Tlv bits = publicKey.next(kTagBitString);
  publicKey.expectEnd();
  if (bits.length < 2 || bits.content[0] != 0) fail("EC public point");
  if (scalar.length == 0 || scalar.length > kMaxScalar) fail("EC private key");
  const EC_GROUP* group = qrnkry::sharedGroup(curveOf(algorithm.parameters));
  EcKeyPtr ec(EC_KEY_new_ex(qrnLibCtx(), nullptr));
  if (ec == nullptr || EC_KEY_set_group(ec.get(), group) != 1 ||
      EC_KEY_oct2key(ec.get(), bits.content + 1, bits.length - 1, nullptr) != 1 ||
      EC_KEY_oct2priv(ec.get(), scalar.content, scalar.length) != 1) {
    ERR_clear_error();
    fail("EC private key");
  }
  EVP_PKEY* pkey = wrapEc(ec.release());
  if (pkey == nullptr) fail("EC private key");
  return pkey;
}

// The signing key of an EC private key on a named curve: its scalar
// (ECPrivateKey's privateKey) alone; null for keys on explicit parameters.
std::optional<QRNKRYKey> ecSigningKey(const AlgorithmView& algorithm, const Tlv& key) {
  if (algorithm.parameters.tag != kTagOid) return std::nullopt;
  Reader ecKey(qrnder::single(key.content, key.length, kTagSequence));
  if (qrnder::smallInteger(ecKey.next(kTagInteger)) != 1) fail("ECPrivateKey version");
  const Tlv scalar = ecKey.next(kTagOctetString);
  if (ecKey.nextIs(qrnder::kTagContext0)) ecKey.next();
  if (ecKey.nextIs(qrnder::kTagContext1)) ecKey.next();
  ecKey.expectEnd();
  if (scalar.length == 0 || scalar.length > kMaxScalar) fail("EC private key");
  return QRNKRYKey::ecSigningKey(curveOf(algorithm.parameters), {scalar.content, scalar.length});
}

// An RSA key blinded with the blinding kept in reuse (made there first
// when it holds none for this modulus).
EVP_PKEY* rsaPrivateBlinded(const Tlv& key, QRNPrivateKeyReuse& reuse);

const char* edwardsName(qrnkeyrecords::Algorithm algorithm) {
  if (algorithm == qrnkeyrecords::Algorithm::kEd25519) return "ED25519";
  if (algorithm == qrnkeyrecords::Algorithm::kEd448) return "ED448";
  unsupported("not an Edwards curve");
}

// An Edwards key of its raw public point or private seed, which must have
// the curve's length (OpenSSL would check it too, with a less telling
// failure).
EVP_PKEY* edwardsKey(qrnkeyrecords::Algorithm algorithm, const uint8_t* bytes, size_t length,
                     bool isPrivate) {
  if (length != qrnkeyrecords::edwardsKeyLength(algorithm)) fail("Edwards key of a wrong length");
  EVP_PKEY* key = isPrivate ? EVP_PKEY_new_raw_private_key_ex(qrnLibCtx(), edwardsName(algorithm),
                                                              nullptr, bytes, length)
                            : EVP_PKEY_new_raw_public_key_ex(qrnLibCtx(), edwardsName(algorithm),
                                                             nullptr, bytes, length);
  if (key == nullptr) keyError("Edwards key");
  return key;
}

// The Edwards algorithm of a key; kUnknown for another key.
qrnkeyrecords::Algorithm edwardsAlgorithmOf(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519") == 1) return qrnkeyrecords::Algorithm::kEd25519;
  if (EVP_PKEY_is_a(key, "ED448") == 1) return qrnkeyrecords::Algorithm::kEd448;
  return qrnkeyrecords::Algorithm::kUnknown;
}

// An Edwards key's raw point, or its raw seed (sensitive).
QRNBuffer rawKeyOf(EVP_PKEY* key, qrnkeyrecords::Algorithm algorithm, bool seed) {
  size_t length = qrnkeyrecords::edwardsKeyLength(algorithm);
  QRNBuffer out(length);
  if (seed) out.setSensitiveData();
  const int got = seed ? EVP_PKEY_get_raw_private_key(key, out.getValue(), &length)
                       : EVP_PKEY_get_raw_public_key(key, out.getValue(), &length);
  if (got != 1 || length != out.getLength()) {
    QRN_THROW(QRNASNException, qrnerr::kAsnEncode, "Edwards key");
  }
  return out;
}

// The PrivateKeyInfo of the EC key with private number d (checked by the
// caller to lie in [1, order)) on the shared group of curve: the point
// computed, the scalar written with the length of the group order.
QRNBuffer ecPrivateKeyInfoOfNumber(const QRNBuffer& curve, const EC_GROUP* group, const BIGNUM* d) {
  const QRNOsslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new_ex(qrnLibCtx()));
  const QRNOsslPtr<EC_POINT, EC_POINT_free> publicPoint(EC_POINT_new(group));
  if (ctx == nullptr || publicPoint == nullptr ||
      EC_POINT_mul(group, publicPoint.get(), d, nullptr, nullptr, ctx.get()) != 1) {
    keyError("EC public point");
  }
  const size_t pointLength = EC_POINT_point2oct(
      group, publicPoint.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get());
  QRNBuffer point(pointLength);
  if (pointLength == 0 ||
      EC_POINT_point2oct(group, publicPoint.get(), POINT_CONVERSION_UNCOMPRESSED, point.getValue(),
                         pointLength, ctx.get()) != pointLength) {
    keyError("EC public point");
  }
  const int orderLength = BN_num_bytes(EC_GROUP_get0_order(group));
  QRNBuffer fixed(static_cast<size_t>(orderLength));
  fixed.setSensitiveData();
  if (BN_bn2binpad(d, fixed.getValue(), orderLength) != orderLength) {
    keyError("EC private key");
  }
  return qrnkeyrecords::encodeECPrivateKeyInfo(curve, fixed, point);
}

}  // namespace

struct QRNPrivateKeyReuse {
  qrnplatform::Mutex lock;
  std::shared_ptr<qrnkry::KeptRsaBlinding> rsaBlinding;
};

namespace {

EVP_PKEY* rsaPrivateBlinded(const Tlv& key, QRNPrivateKeyReuse& reuse) {
  const unsigned char* p = key.content;
  RsaPtr rsa(d2i_RSAPrivateKey(nullptr, &p, lengthOf(key.length)));
  if (rsa == nullptr || p != key.content + key.length) fail("RSAPrivateKey");
  // A key without its CRT values blinds itself, as convertPrivateKey's.
  if (!qrnkry::takesKeptBlinding(rsa.get())) return wrapRsa(rsa.release());
  std::shared_ptr<qrnkry::KeptRsaBlinding> kept;
  {
    const std::lock_guard<qrnplatform::Mutex> hold(reuse.lock);
    if (reuse.rsaBlinding == nullptr) reuse.rsaBlinding = qrnkry::makeRsaBlinding(rsa.get());
    kept = reuse.rsaBlinding;
  }
  // Another record's: this key makes its own.
  if (!qrnkry::blindingFits(*kept, rsa.get())) return wrapRsa(rsa.release());
  qrnkry::useKeptBlinding(rsa.get(), std::move(kept));
  return wrapRsa(rsa.release());
}

}  // namespace

namespace QRNKRYUtility {

QRNKRYKey convertPublicKey(const QRNBuffer& subjectPublicKeyInfo) {
  const qrnkry::ErrorMark mark;
  const qrnkeyrecords::PublicKeyView view = qrnkeyrecords::viewPublicKeyInfo(subjectPublicKeyInfo);
  const long keyLength = lengthOf(view.keyLength);
  switch (view.algorithm.algorithm) {
    case qrnkeyrecords::Algorithm::kRSA: {
      const unsigned char* p = view.key;
      RsaPtr rsa(d2i_RSAPublicKey(nullptr, &p, keyLength));
      if (rsa == nullptr || p != view.key + view.keyLength) fail("RSAPublicKey");
      return QRNKRYKey::publicKey(wrapRsa(rsa.release()));
    }
    case qrnkeyrecords::Algorithm::kDSA: {
      DsaPtr dsa = dsaForParameters(view.algorithm.parameters);
      qrnossl::SecretBnPtr y = integerToBn(view.key, view.keyLength);
      if (DSA_set0_key(dsa.get(), y.get(), nullptr) != 1) keyError("DSA key");
      y.release();
      return QRNKRYKey::publicKey(wrapDsa(dsa.release()));
    }
    case qrnkeyrecords::Algorithm::kEC: {
      EcKeyPtr ec = ecKeyForParameters(view.algorithm.parameters);
      EC_KEY* target = ec.get();
      const unsigned char* p = view.key;
      if (o2i_ECPublicKey(&target, &p, keyLength) == nullptr) fail("EC point");
      return QRNKRYKey::publicKey(wrapEc(ec.release()));
    }
    case qrnkeyrecords::Algorithm::kDH: {
      DhPtr dh = dhForParameters(view.algorithm.parameters);
      qrnossl::SecretBnPtr y = integerToBn(view.key, view.keyLength);
      if (DH_set0_key(dh.get(), y.get(), nullptr) != 1) keyError("DH key");
      y.release();
      return QRNKRYKey::publicKey(wrapDh(dh.release()));
    }
    case qrnkeyrecords::Algorithm::kEd25519:
    case qrnkeyrecords::Algorithm::kEd448:
      if (view.algorithm.parameters.size != 0) fail("Edwards key with parameters");
      return QRNKRYKey::publicKey(
          edwardsKey(view.algorithm.algorithm, view.key, view.keyLength, false));
    case qrnkeyrecords::Algorithm::kUnknown:
      break;
  }
  unsupported("public key algorithm not supported");
}

QRNKRYKey convertPrivateKey(const QRNBuffer& privateKeyInfo) {
  const qrnkry::ErrorMark mark;
  const qrnkeyrecords::PrivateKeyView view = qrnkeyrecords::viewPrivateKeyInfo(privateKeyInfo);
  switch (view.algorithm.algorithm) {
    case qrnkeyrecords::Algorithm::kRSA:
      return QRNKRYKey::privateKey(rsaPrivate(view.key));
    case qrnkeyrecords::Algorithm::kDSA:
      return QRNKRYKey::privateKey(dsaPrivate(view.algorithm, view.key));
    case qrnkeyrecords::Algorithm::kEC:
      return QRNKRYKey::privateKey(ecPrivate(view.algorithm, view.key));
    case qrnkeyrecords::Algorithm::kDH:
      return QRNKRYKey::privateKey(dhPrivate(view.algorithm, view.key));
    case qrnkeyrecords::Algorithm::kEd25519:
    case qrnkeyrecords::Algorithm::kEd448: {
      // CurvePrivateKey ::= OCTET STRING, the seed.
      const Tlv seed = qrnder::single(view.key.content, view.key.length, kTagOctetString);
      return QRNKRYKey::privateKey(
          edwardsKey(view.algorithm.algorithm, seed.content, seed.length, true));
    }
    case qrnkeyrecords::Algorithm::kUnknown:
      break;
  }
  unsupported("private key algorithm not supported");
}

QRNKRYKey convertPrivateKeyForUse(const QRNBuffer& privateKeyInfo, QRNPrivateKeyReuse* reuse) {
  const qrnkry::ErrorMark mark;
  const qrnkeyrecords::PrivateKeyView view = qrnkeyrecords::viewPrivateKeyInfo(privateKeyInfo);
  switch (view.algorithm.algorithm) {
    case qrnkeyrecords::Algorithm::kRSA:
      if (reuse != nullptr) return QRNKRYKey::privateKey(rsaPrivateBlinded(view.key, *reuse));
      break;
    case qrnkeyrecords::Algorithm::kEC:
      if (std::optional<QRNKRYKey> signing = ecSigningKey(view.algorithm, view.key)) {
        return std::move(*signing);
      }
      break;
    default:
      break;
  }
  return convertPrivateKey(privateKeyInfo);
}

std::shared_ptr<QRNPrivateKeyReuse> makePrivateKeyReuse(const QRNBuffer& privateKeyInfo) {
  const qrnkeyrecords::PrivateKeyView view = qrnkeyrecords::viewPrivateKeyInfo(privateKeyInfo);
  if (view.algorithm.algorithm != qrnkeyrecords::Algorithm::kRSA) return nullptr;
  return std::make_shared<QRNPrivateKeyReuse>();
}

QRNBuffer convertPublicKey(const QRNKRYKey& key) {
  const qrnkry::ErrorMark mark;
  if (key.getPKey() == nullptr) unsupported("not a public-key algorithm key");
  // An Edwards key is the provider's own, whose records only the generic
  // encoders would write: written here from its raw point. The RSA, DSA and
  // EC keys made here are OpenSSL's older kind, which i2d writes by type.
  const qrnkeyrecords::Algorithm edwards = edwardsAlgorithmOf(key.getPKey());
  if (edwards != qrnkeyrecords::Algorithm::kUnknown) {
    return qrnkeyrecords::encodeEdwardsPublicKeyInfo(edwards,
                                                     rawKeyOf(key.getPKey(), edwards, false));
  }
  QRNBuffer out;
  if (!qrnder::encodeWith(i2d_PUBKEY, key.getPKey(), out)) {
    QRN_THROW(QRNASNException, qrnerr::kAsnEncode, "SubjectPublicKeyInfo");
  }
  return out;
}

QRNBuffer convertPrivateKey(const QRNKRYKey& key) {
  const qrnkry::ErrorMark mark;
  if (key.getType() != QRNKRYKey::kTypePrivate || key.getPKey() == nullptr) {
    unsupported("not a private key");
  }
  const qrnkeyrecords::Algorithm edwards = edwardsAlgorithmOf(key.getPKey());
  if (edwards != qrnkeyrecords::Algorithm::kUnknown) {
    return qrnkeyrecords::encodeEdwardsPrivateKeyInfo(edwards,
                                                      rawKeyOf(key.getPKey(), edwards, true));
  }
  const qrnossl::P8InfoPtr p8(EVP_PKEY2PKCS8(key.getPKey()));
  QRNBuffer out;
  out.setSensitiveData();
  if (p8 == nullptr || !qrnder::encodeWith(i2d_PKCS8_PRIV_KEY_INFO, p8.get(), out)) {
    QRN_THROW(QRNASNException, qrnerr::kAsnEncode, "PrivateKeyInfo");
  }
  return out;
}

QRNBuffer ecPrivateKeyInfoOfScalar(const QRNBuffer& curve, const QRNBuffer& scalar) {
  const qrnkry::ErrorMark mark;
  const EC_GROUP* group = qrnkry::sharedGroup(curveOf(qrnder::single(curve, kTagOid)));
  qrnossl::SecretBnPtr d(BN_bin2bn(qrnkry::nonNull(scalar.get()),
                                   static_cast<int>(lengthOf(scalar.getLength())), nullptr));
  if (d == nullptr) keyError("EC private key");
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) {
    QRN_THROW(QRNKRYException, qrnerr::kBadParameter, "EC private key out of range");
  }
  return ecPrivateKeyInfoOfNumber(curve, group, d.get());
}

QRNKRYKeyPair generateKeyPair_EC(const QRNBuffer& curve) {
  const qrnkry::ErrorMark mark;
  const EC_GROUP* group = qrnkry::sharedGroup(curveOf(qrnder::single(curve, kTagOid)));
  const QRNOsslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new_ex(qrnLibCtx()));
  qrnossl::SecretBnPtr d(BN_secure_new());
  if (ctx == nullptr || d == nullptr) keyError("EC key generation");
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // Uniform in [1, order), as OpenSSL draws its own EC keys.
  do {
    if (BN_priv_rand_range_ex(d.get(), EC_GROUP_get0_order(group), 0, ctx.get()) != 1) {
      keyError("EC key generation");
    }
  } while (BN_is_zero(d.get()));
  QRNKRYKeyPair pair;
  pair.privateKeyInfo = ecPrivateKeyInfoOfNumber(curve, group, d.get());
  pair.subjectPublicKeyInfo = qrnkeyrecords::publicKeyInfoOfPrivateKeyInfo(pair.privateKeyInfo);
  return pair;
}

QRNKRYKeyPair generateKeyPair_EdDSA(qrnkeyrecords::Algorithm curve) {
  const qrnkry::ErrorMark mark;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(qrnLibCtx(), nullptr, edwardsName(curve));
  if (key == nullptr) keyError("Edwards key generation failed");
  const QRNKRYKey pair = QRNKRYKey::privateKey(key);
  return {convertPublicKey(pair), convertPrivateKey(pair)};
}

QRNBuffer publicKeyInfoOfPrivateKey(const QRNBuffer& privateKeyInfo) {
  QRNBuffer carried = qrnkeyrecords::publicKeyInfoOfPrivateKeyInfo(privateKeyInfo);
  if (!carried.isEmpty()) return carried;
  return convertPublicKey(convertPrivateKey(privateKeyInfo));
}

void prepareKeyConversion() {
  qrnkry::prepareEcCurves();
  qrnkry::prepareRsaBlinding();
}

}  // namespace QRNKRYUtility
