// Key-pair generation: RSA, DSA, EC and DH keys made in the library context
// and handed out as SubjectPublicKeyInfo and PKCS #8 PrivateKeyInfo DER; DSA
// and DH keys also from given numbers, checked and handed out the same way;
// DSA and DH domain parameters generated and checked.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "keys/qrnkeyconversion.h"
#include "keys/qrnkeyrecords.h"
#include "kry/qrnkryutility.h"
#include "qrnder.h"
#include "qrnkryopenssl.h"

namespace {

using qrnossl::PkeyCtxPtr;
using qrnossl::PkeyPtr;
using qrnossl::SecretBnPtr;
using ParamBuildPtr = QRNOsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = QRNOsslPtr<OSSL_PARAM, OSSL_PARAM_free>;

// Outside these bounds generation is either insecure or takes hours.
constexpr unsigned long kMinRsaBits = 512;
constexpr unsigned long kMaxRsaBits = 16384;
constexpr unsigned kRsaPublicExponent = 65537;

PkeyCtxPtr contextForAlgorithm(const char* name) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(qrnLibCtx(), name, nullptr));
  if (!ctx) QRNKRY_FAIL(qrnerr::kUnsupportedKey, "key generation not offered by the providers");
  return ctx;
}

PkeyPtr generate(EVP_PKEY_CTX* ctx, const OSSL_PARAM* params, int code, const char* message) {
  if (EVP_PKEY_keygen_init(ctx) != 1 ||
      (params != nullptr && EVP_PKEY_CTX_set_params(ctx, params) != 1)) {
    QRNKRY_FAIL(code, message);
  }
  EVP_PKEY* key = nullptr;
  const int generated = EVP_PKEY_generate(ctx, &key);
  PkeyPtr owned(key);
  if (generated != 1 || !owned) QRNKRY_FAIL(code, message);
  return owned;
}

QRNBuffer publicKeyInfo(EVP_PKEY* key) {
  QRNBuffer out;
  if (!qrnder::encodeWith(i2d_PUBKEY, key, out)) {
    QRNKRY_FAIL(qrnerr::kFailed, "public key not encodable");
  }
  return out;
}

QRNBuffer privateKeyInfo(EVP_PKEY* key) {
  // The encoder writes through memory it wipes when freed (OpenSSL's memory
  // BIO and PKCS #8 structures); the result is wiped here.
  const QRNOsslPtr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
  unsigned char* der = nullptr;
  size_t length = 0;
  if (!encoder || OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) == 0 ||
      OSSL_ENCODER_to_data(encoder.get(), &der, &length) != 1 || der == nullptr) {
    OPENSSL_clear_free(der, length);
    QRNKRY_FAIL(qrnerr::kFailed, "private key not encodable");
  }
  QRNBuffer out = qrnSensitiveCopy({der, length});
  OPENSSL_clear_free(der, length);
  return out;
}

// A number of a new key, unsigned big-endian; sensitive when secret.
QRNBuffer numberOf(EVP_PKEY* key, const char* name, bool secret) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1 || number == nullptr) {
    BN_clear_free(number);
    QRNKRY_FAIL(qrnerr::kFailed, "key component not readable");
  }
  const SecretBnPtr owned(number);
  QRNBuffer out(static_cast<size_t>(BN_num_bytes(number)));
  if (secret) out.setSensitiveData();
  BN_bn2bin(number, out.getValue());
  return out;
}

// The records of a new key. RSA and DSA keys are written from their
// components (qrnkeyrecords), as OpenSSL's encoders write them but without
// their per-call set-up; other keys go through the encoders.
QRNKRYKeyPair exportPair(EVP_PKEY* key) {
  QRNKRYKeyPair pair;
  if (EVP_PKEY_is_a(key, "RSA") == 1) {
    const qrnkeyrecords::RSAPrivateKey parts{numberOf(key, OSSL_PKEY_PARAM_RSA_N, false),
                                             numberOf(key, OSSL_PKEY_PARAM_RSA_E, false),
                                             numberOf(key, OSSL_PKEY_PARAM_RSA_D, true),
                                             numberOf(key, OSSL_PKEY_PARAM_RSA_FACTOR1, true),
                                             numberOf(key, OSSL_PKEY_PARAM_RSA_FACTOR2, true),
                                             numberOf(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, true),
                                             numberOf(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, true),
                                             numberOf(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, true)};
    pair.subjectPublicKeyInfo =
        qrnkeyrecords::encodeRSAPublicKeyInfo(parts.modulus, parts.publicExponent);
    pair.privateKeyInfo = qrnkeyrecords::encodeRSAPrivateKeyInfo(parts);
  } else if (EVP_PKEY_is_a(key, "DSA") == 1) {
    const qrnkeyrecords::DSAParameters domain{numberOf(key, OSSL_PKEY_PARAM_FFC_P, false),
                                              numberOf(key, OSSL_PKEY_PARAM_FFC_Q, false),
                                              numberOf(key, OSSL_PKEY_PARAM_FFC_G, false)};
    pair.subjectPublicKeyInfo = qrnkeyrecords::encodeDSAPublicKeyInfo(
        domain, numberOf(key, OSSL_PKEY_PARAM_PUB_KEY, false));
    pair.privateKeyInfo = qrnkeyrecords::encodeDSAPrivateKeyInfo(
        domain, numberOf(key, OSSL_PKEY_PARAM_PRIV_KEY, true));
  } else {
    pair.subjectPublicKeyInfo = publicKeyInfo(key);
    pair.privateKeyInfo = privateKeyInfo(key);
  }
  return pair;
}

// FIPS 186-4, 4.2: the size of q for each size of p that it allows. For
// 2048-bit p both 224 and 256 are allowed; 224 matches the strength of p.
size_t dsaSubprimeBits(unsigned long primeBits) {
  switch (primeBits) {
    case 1024:
      return 160;
    case 2048:
      return 224;
    case 3072:
      return 256;
    default:
      QRNKRY_FAIL(qrnerr::kKeySize, "DSA primes are 1024, 2048 or 3072 bits");
  }
}

// The DSA sizes the module signs with (the DSA mechanisms' key sizes).
constexpr int kMinDsaPrimeBits = 1024;
constexpr int kMaxDsaPrimeBits = 3072;
// Far above any DSA or DH number, leading zero bytes included.
constexpr size_t kMaxDsaNumberBytes = 1024;
constexpr size_t kMaxDhNumberBytes = 2048;

// A number of a key or domain. Every one is wiped when freed; secret ones
// are kept in OpenSSL's secure memory, so that the parameter list made of
// them clears its copy when freed as well (OSSL_PARAM_free). Longer than
// maxBytes (leading zero bytes included; keeps lengths within OpenSSL's
// int): kBadParameter.
SecretBnPtr bigNumber(const QRNBuffer& bytes, bool secret, size_t maxBytes) {
  if (bytes.getLength() > maxBytes) QRNKRY_FAIL(qrnerr::kBadParameter, "number too long");
  SecretBnPtr n(secret ? BN_secure_new() : BN_new());
  if (!n || BN_bin2bn(qrnkry::nonNull(bytes.get()), static_cast<int>(bytes.getLength()), n.get()) ==
                nullptr) {
    QRNKRY_FAIL(qrnerr::kFailed, "number not converted");
  }
  if (secret) BN_set_flags(n.get(), BN_FLG_CONSTTIME);
  return n;
}

SecretBnPtr dsaNumber(const QRNBuffer& bytes, bool secret) {
  return bigNumber(bytes, secret, kMaxDsaNumberBytes);
}

struct DsaDomain {
  SecretBnPtr p, q, g;
};

DsaDomain dsaDomain(const QRNDSAParameters& parameters) {
  DsaDomain domain{dsaNumber(parameters.p, false), dsaNumber(parameters.q, false),
                   dsaNumber(parameters.g, false)};
  const int bits = BN_num_bits(domain.p.get());
  if (bits < kMinDsaPrimeBits || bits > kMaxDsaPrimeBits) {
    QRNKRY_FAIL(qrnerr::kKeySize, "DSA primes are 1024 to 3072 bits");
  }
  return domain;
}

// The DSA key of the domain and, where given, the public value y and the
// private value x (selection: EVP_PKEY_KEY_PARAMETERS, EVP_PKEY_PUBLIC_KEY or
// EVP_PKEY_KEYPAIR), in the library context and not yet checked.
PkeyPtr dsaKeyOf(const DsaDomain& domain, const BIGNUM* y, const BIGNUM* x, int selection) {
  const ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, domain.p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_Q, domain.q.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, domain.g.get()) != 1 ||
      (y != nullptr && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, y) != 1) ||
      (x != nullptr && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, x) != 1)) {
    QRNKRY_FAIL(qrnerr::kFailed, "DSA key parameters not built");
  }
  const ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  if (!params) QRNKRY_FAIL(qrnerr::kFailed, "DSA key parameters not built");
  const PkeyCtxPtr ctx = contextForAlgorithm("DSA");
  EVP_PKEY* key = nullptr;
  const bool made = EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                    EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) == 1;
  PkeyPtr owned(key);
  if (!made || !owned) QRNKRY_FAIL(qrnerr::kBadParameter, "OpenSSL takes no DSA key of these");
  return owned;
}

// One of OpenSSL's key checks (EVP_PKEY_param_check_quick, ...) of key.
void checkDsaKey(EVP_PKEY* key, int (*check)(EVP_PKEY_CTX*), const char* refusal) {
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), key, nullptr));
  if (!ctx) QRNKRY_FAIL(qrnerr::kFailed, "DSA key not checked");
  if (check(ctx.get()) != 1) QRNKRY_FAIL(qrnerr::kBadParameter, refusal);
}

PkeyPtr checkedDsaDomain(const DsaDomain& domain) {
  PkeyPtr key = dsaKeyOf(domain, nullptr, nullptr, EVP_PKEY_KEY_PARAMETERS);
  checkDsaKey(key.get(), EVP_PKEY_param_check_quick, "not a DSA domain");
  return key;
}

// A new key pair of the domain a key holds.
PkeyPtr dsaKeyOfDomain(EVP_PKEY* domain) {
  const PkeyCtxPtr keyCtx(EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), domain, nullptr));
  if (!keyCtx) QRNKRY_FAIL(qrnerr::kFailed, "DSA key generation failed");
  return generate(keyCtx.get(), nullptr, qrnerr::kFailed, "DSA key generation failed");
}

// A domain made by OpenSSL's parameter generation of the named algorithm.
PkeyPtr generatedDomain(const char* algorithm, const OSSL_PARAM* params, const char* failure) {
  const PkeyCtxPtr ctx = contextForAlgorithm(algorithm);
  EVP_PKEY* domain = nullptr;
  const bool generated = EVP_PKEY_paramgen_init(ctx.get()) == 1 &&
                         EVP_PKEY_CTX_set_params(ctx.get(), params) == 1 &&
                         EVP_PKEY_paramgen(ctx.get(), &domain) == 1;
  PkeyPtr owned(domain);
  if (!generated || !owned) QRNKRY_FAIL(qrnerr::kFailed, failure);
  return owned;
}

struct DhDomain {
  SecretBnPtr p, g;
};

// The numbers of a DH domain, of a size the library takes and with a base
// in range (OpenSSL's quick check of DH domains, done here so that every
// way in gives the same answer).
DhDomain dhDomain(const QRNDHParameters& parameters) {
  DhDomain domain{bigNumber(parameters.p, false, kMaxDhNumberBytes),
                  bigNumber(parameters.g, false, kMaxDhNumberBytes)};
  const int bits = BN_num_bits(domain.p.get());
  if (bits < static_cast<int>(kQRNMinDHPrimeBits) || bits > static_cast<int>(kQRNMaxDHPrimeBits)) {
    QRNKRY_FAIL(qrnerr::kKeySize, "DH primes are 512 to 10000 bits");
  }
  const SecretBnPtr pMinus1(BN_dup(domain.p.get()));
  if (!pMinus1 || BN_sub_word(pMinus1.get(), 1) != 1) QRNKRY_FAIL(qrnerr::kFailed, "DH domain");
  if (!BN_is_odd(domain.p.get()) || BN_cmp(domain.g.get(), BN_value_one()) <= 0 ||
      BN_cmp(domain.g.get(), pMinus1.get()) >= 0) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "not a DH domain");
  }
  return domain;
}

// Whether 1 < v < p - 1 (a public value) or, for a private value,
// 0 < v < p - 1.
bool inDhRange(const BIGNUM* v, const BIGNUM* p, bool isPrivate) {
  const SecretBnPtr pMinus1(BN_dup(p));
  if (!pMinus1 || BN_sub_word(pMinus1.get(), 1) != 1) QRNKRY_FAIL(qrnerr::kFailed, "DH range");
  const bool aboveLow =
      isPrivate ? !BN_is_zero(v) && !BN_is_negative(v) : BN_cmp(v, BN_value_one()) > 0;
  return aboveLow && BN_cmp(v, pMinus1.get()) < 0;
}

// The DH key (OpenSSL's "DH", PKCS #3) of the domain and, where given, the
// public value y, the private value x and the private value's size; in the
// library context and not yet checked.
PkeyPtr dhKeyOf(const DhDomain& domain, const BIGNUM* y, const BIGNUM* x, int selection) {
  const ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, domain.p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, domain.g.get()) != 1 ||
      (y != nullptr && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, y) != 1) ||
      (x != nullptr && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, x) != 1)) {
    QRNKRY_FAIL(qrnerr::kFailed, "DH key parameters not built");
  }
  const ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  if (!params) QRNKRY_FAIL(qrnerr::kFailed, "DH key parameters not built");
  const PkeyCtxPtr ctx = contextForAlgorithm("DH");
  EVP_PKEY* key = nullptr;
  const bool made = EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                    EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) == 1;
  PkeyPtr owned(key);
  if (!made || !owned) QRNKRY_FAIL(qrnerr::kBadParameter, "OpenSSL takes no DH key of these");
  return owned;
}

// A new DSA domain of these sizes (FIPS 186-4).
PkeyPtr dsaDomainOfSizes(unsigned long primeBits, unsigned long subprimeBits) {
  size_t pbits = primeBits;
  size_t qbits = subprimeBits;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_PBITS, &pbits),
                               OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_QBITS, &qbits),
                               OSSL_PARAM_construct_end()};
  return generatedDomain("DSA", params, "DSA parameter generation failed");
}

// Whether OpenSSL has the curve built in (the list is read once).
bool knownCurve(int nid) {
  static const std::vector<int> curves = [] {
    std::vector<EC_builtin_curve> builtin(EC_get_builtin_curves(nullptr, 0));
    EC_get_builtin_curves(builtin.data(), builtin.size());
    std::vector<int> nids;
    for (const EC_builtin_curve& c : builtin) nids.push_back(c.nid);
    std::sort(nids.begin(), nids.end());
    return nids;
  }();
  return std::binary_search(curves.begin(), curves.end(), nid);
}

// The curve named by DER ecParameters: an OBJECT IDENTIFIER, nothing else.
std::string curveName(const QRNBuffer& ecParameters) {
  if (ecParameters.isEmpty()) QRN_THROW(QRNASNException, qrnerr::kAsnDecode, "empty EC parameters");
  const uint8_t tag = ecParameters.getValue()[0];
  // ECParameters (SEQUENCE) and implicitlyCA (NULL) of RFC 3279.
  if (tag == qrnder::kTagSequence || tag == qrnder::kTagNull) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "only named curves are supported");
  }
  const unsigned char* p = ecParameters.getValue();
  const qrnossl::Asn1ObjectPtr oid(
      d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(ecParameters.getLength())));
  if (!oid || p != ecParameters.getValue() + ecParameters.getLength()) {
    ERR_clear_error();
    QRN_THROW(QRNASNException, qrnerr::kAsnDecode, "EC parameters are not one object identifier");
  }
  const int nid = OBJ_obj2nid(oid.get());
  const char* name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
  // Any other object identifier (a digest, Ed25519, ...) names no curve.
  if (name == nullptr || !knownCurve(nid)) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "not a curve OpenSSL knows");
  }
  return name;
}

}  // namespace

namespace QRNKRYUtility {

QRNKRYKeyPair generateKeyPair_RSA(unsigned long modulusBits, const QRNKRYAlgorithmFactory*) {
  if (modulusBits < kMinRsaBits || modulusBits > kMaxRsaBits) {
    QRNKRY_FAIL(qrnerr::kKeySize, "RSA moduli are 512 to 16384 bits");
  }
  size_t bits = modulusBits;
  unsigned exponent = kRsaPublicExponent;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &bits),
                               OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
                               OSSL_PARAM_construct_end()};
  const PkeyCtxPtr ctx = contextForAlgorithm("RSA");
  const PkeyPtr key = generate(ctx.get(), params, qrnerr::kFailed, "RSA key generation failed");
  return exportPair(key.get());
}

QRNKRYKeyPair generateKeyPair_DSA(unsigned long primeBits, const QRNKRYAlgorithmFactory*) {
  const PkeyPtr domain = dsaDomainOfSizes(primeBits, dsaSubprimeBits(primeBits));
  return exportPair(dsaKeyOfDomain(domain.get()).get());
}

QRNKRYKeyPair generateKeyPair_DSA(const QRNDSAParameters& parameters,
                                  const QRNKRYAlgorithmFactory*) {
  const PkeyPtr domain = checkedDsaDomain(dsaDomain(parameters));
  return exportPair(dsaKeyOfDomain(domain.get()).get());
}

QRNBuffer dsaPublicKeyInfo(const QRNDSAParameters& parameters, const QRNBuffer& y) {
  const DsaDomain domain = dsaDomain(parameters);
  checkedDsaDomain(domain);
  const SecretBnPtr value = dsaNumber(y, false);
  const PkeyPtr key = dsaKeyOf(domain, value.get(), nullptr, EVP_PKEY_PUBLIC_KEY);
  // The full check: y in range and of order q.
  checkDsaKey(key.get(), EVP_PKEY_public_check, "not a DSA public value of the domain");
  return qrnkeyrecords::encodeDSAPublicKeyInfo({parameters.p, parameters.q, parameters.g}, y);
}

QRNBuffer dsaPrivateKeyInfo(const QRNDSAParameters& parameters, const QRNBuffer& x) {
  const DsaDomain domain = dsaDomain(parameters);
  checkedDsaDomain(domain);
  const SecretBnPtr value = dsaNumber(x, true);
  if (BN_is_zero(value.get()) || BN_cmp(value.get(), domain.q.get()) >= 0) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "DSA private value out of range");
  }
  // OpenSSL builds a DSA key pair only with its public value.
  const SecretBnPtr y(BN_new());
  const QRNOsslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new_ex(qrnLibCtx()));
  if (!y || !ctx ||
      BN_mod_exp_mont_consttime(y.get(), domain.g.get(), value.get(), domain.p.get(), ctx.get(),
                                nullptr) != 1) {
    QRNKRY_FAIL(qrnerr::kFailed, "DSA public value not computed");
  }
  const PkeyPtr key = dsaKeyOf(domain, y.get(), value.get(), EVP_PKEY_KEYPAIR);
  return exportPair(key.get()).privateKeyInfo;
}

QRNKRYKeyPair generateKeyPair_ECDSA(const QRNBuffer& ecParameters, const QRNKRYAlgorithmFactory*) {
  curveName(ecParameters);  // refuses what names no curve OpenSSL has
  // Drawn and encoded on the curve's shared group, without a fresh group,
  // key object and encoder per key.
  return generateKeyPair_EC(ecParameters);
}

void checkParameters_DH(const QRNDHParameters& parameters) { dhDomain(parameters); }

void checkParameters_DSA(const QRNDSAParameters& parameters) {
  checkedDsaDomain(dsaDomain(parameters));
}

QRNDHParameters generateParameters_DH(unsigned long primeBits) {
  if (primeBits < kQRNMinDHPrimeBits || primeBits > kQRNMaxDHPrimeBits) {
    QRNKRY_FAIL(qrnerr::kKeySize, "DH primes are 512 to 10000 bits");
  }
  size_t pbits = primeBits;
  int generator = 2;
  char type[] = "generator";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_PBITS, &pbits),
                               OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, type, 0),
                               OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_GENERATOR, &generator),
                               OSSL_PARAM_construct_end()};
  const PkeyPtr domain = generatedDomain("DH", params, "DH parameter generation failed");
  return {numberOf(domain.get(), OSSL_PKEY_PARAM_FFC_P, false),
          numberOf(domain.get(), OSSL_PKEY_PARAM_FFC_G, false)};
}

QRNDSAParameters generateParameters_DSA(unsigned long primeBits,
                                        std::optional<unsigned long> subprimeBits) {
  const unsigned long qbits = subprimeBits ? *subprimeBits : dsaSubprimeBits(primeBits);
  // The pairs FIPS 186-4 allows; OpenSSL would take others too.
  const bool allowed = (primeBits == 1024 && qbits == 160) ||
                       (primeBits == 2048 && (qbits == 224 || qbits == 256)) ||
                       (primeBits == 3072 && qbits == 256);
  if (!allowed) QRNKRY_FAIL(qrnerr::kKeySize, "not a DSA size pair of FIPS 186-4");
  const PkeyPtr domain = dsaDomainOfSizes(primeBits, qbits);
  return {numberOf(domain.get(), OSSL_PKEY_PARAM_FFC_P, false),
          numberOf(domain.get(), OSSL_PKEY_PARAM_FFC_Q, false),
          numberOf(domain.get(), OSSL_PKEY_PARAM_FFC_G, false)};
}

QRNKRYKeyPair generateKeyPair_DH(const QRNDHParameters& parameters, unsigned long privateBits) {
  const DhDomain domain = dhDomain(parameters);
  // A private value of fewer bits than the smallest DSA subgroup (FIPS
  // 186's 160) would fall to a search.
  constexpr unsigned long kMinPrivateBits = 160;
  if (privateBits != 0 &&
      (privateBits < kMinPrivateBits ||
       privateBits >= static_cast<unsigned long>(BN_num_bits(domain.p.get())))) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "DH private values are 160 bits to one less than the prime");
  }
  if (privateBits == 0) {
    const PkeyPtr domainKey = dhKeyOf(domain, nullptr, nullptr, EVP_PKEY_KEY_PARAMETERS);
    const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), domainKey.get(), nullptr));
    if (!ctx) QRNKRY_FAIL(qrnerr::kFailed, "DH key generation failed");
    return exportPair(
        generate(ctx.get(), nullptr, qrnerr::kFailed, "DH key generation failed").get());
  }
  // A private value of exactly that many bits, as PKCS #3 makes one (OpenSSL
  // would make a shorter one for the domains it knows by name).
  const SecretBnPtr x(BN_secure_new());
  const SecretBnPtr y(BN_new());
  const QRNOsslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new_ex(qrnLibCtx()));
  if (!x || !y || !ctx ||
      BN_priv_rand_ex(x.get(), static_cast<int>(privateBits), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY,
                      0, ctx.get()) != 1) {
    QRNKRY_FAIL(qrnerr::kFailed, "DH key generation failed");
  }
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp_mont_consttime(y.get(), domain.g.get(), x.get(), domain.p.get(), ctx.get(),
                                nullptr) != 1) {
    QRNKRY_FAIL(qrnerr::kFailed, "DH public value not computed");
  }
  return exportPair(dhKeyOf(domain, y.get(), x.get(), EVP_PKEY_KEYPAIR).get());
}

QRNBuffer dhPublicKeyInfo(const QRNDHParameters& parameters, const QRNBuffer& y) {
  const DhDomain domain = dhDomain(parameters);
  const SecretBnPtr value = bigNumber(y, false, kMaxDhNumberBytes);
  if (!inDhRange(value.get(), domain.p.get(), false)) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "DH public value out of range");
  }
  return publicKeyInfo(dhKeyOf(domain, value.get(), nullptr, EVP_PKEY_PUBLIC_KEY).get());
}

QRNBuffer dhPrivateKeyInfo(const QRNDHParameters& parameters, const QRNBuffer& x) {
  const DhDomain domain = dhDomain(parameters);
  const SecretBnPtr value = bigNumber(x, true, kMaxDhNumberBytes);
  if (!inDhRange(value.get(), domain.p.get(), true)) {
    QRNKRY_FAIL(qrnerr::kBadParameter, "DH private value out of range");
  }
  // The encoder writes the private value alone; the public one is worked
  // out again whenever the record becomes a key.
  const SecretBnPtr y(BN_new());
  const QRNOsslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_secure_new_ex(qrnLibCtx()));
  if (!y || !ctx ||
      BN_mod_exp_mont_consttime(y.get(), domain.g.get(), value.get(), domain.p.get(), ctx.get(),
                                nullptr) != 1) {
    QRNKRY_FAIL(qrnerr::kFailed, "DH public value not computed");
  }
  return privateKeyInfo(dhKeyOf(domain, y.get(), value.get(), EVP_PKEY_KEYPAIR).get());
}

}  // namespace QRNKRYUtility
