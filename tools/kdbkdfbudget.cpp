// Key-derivation costs of password-based algorithms and the budget of one
// source (kdbkdfbudget.h). The parameters are read with OpenSSL's decoders.
#include "kdbkdfbudget.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <memory>

#include "kdbopenssl.h"
#include "kdbtool.h"

namespace kdbtool {
namespace {

using PbeParamPtr = QRNOsslPtr<PBEPARAM, PBEPARAM_free>;
using Pbe2ParamPtr = QRNOsslPtr<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2ParamPtr = QRNOsslPtr<PBKDF2PARAM, PBKDF2PARAM_free>;
using ScryptParamsPtr = QRNOsslPtr<SCRYPT_PARAMS, SCRYPT_PARAMS_free>;
using SigPtr = QRNOsslPtr<X509_SIG, X509_SIG_free>;
void freeAlgorithmStack(STACK_OF(X509_ALGOR) * s) { sk_X509_ALGOR_pop_free(s, X509_ALGOR_free); }
using AlgorithmStackPtr = QRNOsslPtr<STACK_OF(X509_ALGOR), freeAlgorithmStack>;

template <class T>
T* unpackParameter(const ASN1_ITEM* item, const X509_ALGOR* algorithm) {
  if (algorithm == nullptr || algorithm->parameter == nullptr) return nullptr;
  return static_cast<T*>(ASN1_TYPE_unpack_sequence(item, algorithm->parameter));
}

std::optional<uint64_t> integerValue(const ASN1_INTEGER* i) {
  uint64_t value = 0;
  if (i == nullptr || ASN1_INTEGER_get_uint64(&value, i) != 1) return std::nullopt;
  return value;
}

}  // namespace

std::optional<KdfCost> iterationCost(const ASN1_INTEGER* iterations) {
  const std::optional<uint64_t> n = integerValue(iterations);
  if (!n) return std::nullopt;
  return KdfCost{*n, "iteration count " + std::to_string(*n)};
}

namespace {

// The key-derivation function of PBES2 or PBMAC1: PBKDF2 or scrypt.
std::optional<KdfCost> kdfCostOf(const X509_ALGOR* kdf) {
  if (kdf == nullptr) return std::nullopt;
  switch (OBJ_obj2nid(kdf->algorithm)) {
    case NID_id_pbkdf2: {
      const Pbkdf2ParamPtr params(unpackParameter<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), kdf));
      return params ? iterationCost(params->iter) : std::nullopt;
    }
    case NID_id_scrypt: {
      const ScryptParamsPtr params(
          unpackParameter<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf));
      if (!params) return std::nullopt;
      const std::optional<uint64_t> n = integerValue(params->costParameter);
      const std::optional<uint64_t> r = integerValue(params->blockSize);
      const std::optional<uint64_t> p = integerValue(params->parallelizationParameter);
      if (!n || !r || !p) return std::nullopt;
      uint64_t work = 1;
      for (const uint64_t factor : {*n, *r, *p}) {
        // Saturates: anything that large is refused alike.
        work = factor != 0 && work > UINT64_MAX / factor ? UINT64_MAX : work * factor;
      }
      return KdfCost{work, "scrypt cost N*r*p = " + std::to_string(*n) + "*" + std::to_string(*r) +
                               "*" + std::to_string(*p)};
    }
    default:
      return std::nullopt;  // nothing OpenSSL derives a key with
  }
}

// The key derivation of a password-based encryption or MAC algorithm;
// nullopt when its parameters cannot be read.
std::optional<KdfCost> pbeCostOf(const X509_ALGOR* pbe) {
  if (pbe == nullptr) return std::nullopt;
  switch (OBJ_obj2nid(pbe->algorithm)) {
    case NID_pbes2: {
      const Pbe2ParamPtr params(unpackParameter<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), pbe));
      return params ? kdfCostOf(params->keyfunc) : std::nullopt;
    }
    case NID_pbmac1: {
      // PBMAC1-params ::= SEQUENCE { keyDerivationFunc AlgorithmIdentifier,
      //   messageAuthScheme AlgorithmIdentifier }, in DER the same as a
      // SEQUENCE OF two of them.
      const AlgorithmStackPtr params(
          unpackParameter<STACK_OF(X509_ALGOR)>(ASN1_ITEM_rptr(X509_ALGORS), pbe));
      if (!params || sk_X509_ALGOR_num(params.get()) != 2) return std::nullopt;
      return kdfCostOf(sk_X509_ALGOR_value(params.get(), 0));
    }
    default: {
      // PKCS#5 v1.5 and PKCS#12 PBE: SEQUENCE { salt, iterationCount }.
      const PbeParamPtr params(unpackParameter<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), pbe));
      return params ? iterationCost(params->iter) : std::nullopt;
    }
  }
}

}  // namespace

void KdfBudget::charge(const KdfCost& cost, const std::string& what) {
  const std::string limit = std::to_string(kMaxKdfCost);
  if (cost.work > kMaxKdfCost) {
    throw Failure{kExitFailed, what + " " + cost.shown + " exceeds the limit of " + limit, source_};
  }
  if (cost.work > kMaxKdfCost - spent_) {
    throw Failure{kExitFailed,
                  what + " " + cost.shown + " brings the key-derivation cost of the file to " +
                      std::to_string(spent_ + cost.work) + ", above the limit of " + limit,
                  source_};
  }
  spent_ += cost.work;
}

void KdfBudget::charge(const X509_ALGOR* pbe, const std::string& what) {
  const std::optional<KdfCost> cost = pbeCostOf(pbe);
  ERR_clear_error();
  if (!cost) {
    throw Failure{kExitFailed, "the key-derivation parameters of the " + what + " cannot be read",
                  source_};
  }
  charge(*cost, what);
}

// OpenSSL's X509_SIG is the EncryptedPrivateKeyInfo.
void KdfBudget::chargeEncryptedKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  const SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!sig) return;
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, nullptr);
  charge(algorithm, "private key encryption");
}

}  // namespace kdbtool
