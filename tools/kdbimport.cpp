// kdbtool import and export-cert.
//
// import reads keys and certificates from PKCS#12 files and PEM or DER
// files, pairs every private key with the certificate of its public key,
// and adds them to the key database in memory; one commit then replaces the
// file, so a failure anywhere leaves it as it was. A key without certificate
// is kept under a placeholder certificate (the module loads it as a key pair
// without certificate). Every item gets a label that no other item of the
// file carries: the module groups objects by label and would otherwise drop
// one of them at its next save.
//
// All decoding and decryption runs in the module's OpenSSL context
// (qrnLibCtx()). Private keys live in sensitive buffers, as PKCS#8
// PrivateKeyInfo DER; the source files and passwords too.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kdbtool.h"
#include "qrnasnbuilder.h"
#include "qrndatastore.h"
#include "qrnexception.h"
#include "qrnfile.h"
#include "qrnlibctx.h"
#include "qrnx509.h"

namespace kdbtool {
namespace {

// Large enough for any certificate bundle or PKCS#12 file; a token file
// holds at most 64 MiB anyway.
constexpr size_t kMaxSourceSize = size_t{16} << 20;
// Nesting of PKCS#12 safe-contents bags that is followed.
constexpr int kMaxBagDepth = 4;
// X.509 upper bound of a commonName (characters).
constexpr size_t kMaxCommonName = 64;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using P8Ptr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using DecoderPtr =
    std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;

void freePkcs7Stack(STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); }
void freeBagStack(STACK_OF(PKCS12_SAFEBAG)* s) {
  sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
}
using Pkcs7StackPtr = std::unique_ptr<STACK_OF(PKCS7), Deleter<STACK_OF(PKCS7), freePkcs7Stack>>;
using BagStackPtr =
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Deleter<STACK_OF(PKCS12_SAFEBAG), freeBagStack>>;

// OpenSSL's reason for the last failure, as " (reason)", and an empty queue.
std::string opensslCause() {
  const unsigned long e = ERR_peek_last_error();
  std::string out;
  if (e != 0) {
    if (const char* reason = ERR_reason_error_string(e)) out = std::string(" (") + reason + ")";
  }
  ERR_clear_error();
  return out;
}

// ---------------------------------------------------------------------------
// Source files and their password

// A whole regular file, in a sensitive buffer (it may hold bare keys).
QRNBuffer readSource(const std::string& path) {
  QRNBuffer bytes;
  try {
    bytes = qrnReadFile(path, kMaxSourceSize, true);
  } catch (const QRNException& e) {
    throw Failure{kExitFailed, e.getMessage(), path};
  }
  if (bytes.isEmpty()) throw Failure{kExitFailed, "empty file", path};
  return bytes;
}

// The one password of the sources (PKCS#12 files, encrypted keys): read from
// --source-pass-file or asked for on the terminal when first needed, then
// kept (NUL-terminated, for OpenSSL's C functions) until the command ends.
class SourcePassword {
 public:
  explicit SourcePassword(std::optional<std::string> file) : file_(std::move(file)) {}

  const char* data(const std::string& source) {
    return reinterpret_cast<const char*>(get(source).getValue());
  }
  int length(const std::string& source) { return static_cast<int>(get(source).getLength() - 1); }

 private:
  const QRNBuffer& get(const std::string& source) {
    if (!value_) {
      QRNBuffer v;
      try {
        v = file_ ? std::move(readSecretLines(*file_, 1, "password file")[0])
                  : promptSecret("Password for " + source + ": ", "password",
                                 "--source-pass-file PATH");
      } catch (Failure& f) {
        if (f.subject.empty()) f.subject = source;
        throw;
      }
      v.setSensitiveData();
      v.append("", 1);
      value_ = std::move(v);
      value_->setSensitiveData();
    }
    return *value_;
  }

  std::optional<std::string> file_;
  std::optional<QRNBuffer> value_;
};

// ---------------------------------------------------------------------------
// What the sources hold

struct SourceKey {
  std::string source;
  KeyPtr key;
  QRNBuffer privateKeyInfo;  // DER PKCS#8, sensitive
  QRNBuffer spki;            // DER SubjectPublicKeyInfo
  std::string friendlyName;
};

struct SourceCert {
  std::string source;
  QRNBuffer der;
  KeyPtr publicKey;  // null when the key type is unknown to OpenSSL
  std::string friendlyName;
};

struct Batch {
  std::vector<SourceKey> keys;
  std::vector<SourceCert> certs;
};

// The module makes key objects of rsaEncryption, DSA and EC keys only; a key
// item of any other kind would keep it from opening the token file.
bool isSupportedKeyAlgorithm(int nid) {
  return nid == NID_rsaEncryption || nid == NID_dsa || nid == NID_X9_62_id_ecPublicKey;
}

bool hasPrivatePart(EVP_PKEY* key) {
  const char* param = EVP_PKEY_is_a(key, "RSA") ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
  BIGNUM* value = nullptr;
  const bool present = EVP_PKEY_get_bn_param(key, param, &value) == 1 && value != nullptr;
  BN_clear_free(value);
  ERR_clear_error();
  return present;
}

void addKey(Batch& batch, KeyPtr key, const std::string& source, std::string friendlyName) {
  if (!EVP_PKEY_is_a(key.get(), "RSA") && !EVP_PKEY_is_a(key.get(), "DSA") &&
      !EVP_PKEY_is_a(key.get(), "EC")) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    throw Failure{kExitFailed,
                  std::string("holds a key of type ") + (type ? type : "unknown") +
                      ", which the token cannot use (RSA, DSA and EC keys only)",
                  source};
  }
  if (!hasPrivatePart(key.get())) {
    throw Failure{kExitFailed, "holds a public key only; import its certificate instead", source};
  }
  for (SourceKey& known : batch.keys) {
    if (EVP_PKEY_eq(known.key.get(), key.get()) == 1) {
      // The same key twice (say in a PKCS#12 file and a PEM file) is one item.
      if (known.friendlyName.empty()) known.friendlyName = std::move(friendlyName);
      ERR_clear_error();
      return;
    }
  }
  ERR_clear_error();
  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) throw Failure{kExitFailed, "the private key cannot be encoded" + opensslCause(), source};
  const ASN1_OBJECT* algorithm = nullptr;
  PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, p8.get());
  if (!isSupportedKeyAlgorithm(OBJ_obj2nid(algorithm))) {
    throw Failure{kExitFailed, "holds a key the token cannot use (RSA, DSA and EC keys only)",
                  source};
  }
  SourceKey k;
  k.source = source;
  k.privateKeyInfo.setSensitiveData();
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (n <= 0) {
    throw Failure{kExitFailed, "the private key cannot be encoded" + opensslCause(), source};
  }
  k.privateKeyInfo.resize(static_cast<size_t>(n));
  unsigned char* out = k.privateKeyInfo.getValue();
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out) != n) {
    throw Failure{kExitFailed, "the private key cannot be encoded" + opensslCause(), source};
  }
  const int m = i2d_PUBKEY(key.get(), nullptr);
  if (m <= 0) {
    throw Failure{kExitFailed, "the public key cannot be encoded" + opensslCause(), source};
  }
  k.spki.resize(static_cast<size_t>(m));
  out = k.spki.getValue();
  if (i2d_PUBKEY(key.get(), &out) != m) {
    throw Failure{kExitFailed, "the public key cannot be encoded" + opensslCause(), source};
  }
  k.key = std::move(key);
  k.friendlyName = std::move(friendlyName);
  batch.keys.push_back(std::move(k));
}

void addCert(Batch& batch, QRNBuffer der, const std::string& source, std::string friendlyName) {
  QRNBuffer spki;
  try {
    spki = QRNASNx509Certificate::decode(der).getSubjectPublicKeyInfoDER();
  } catch (const QRNException&) {
    ERR_clear_error();
    throw Failure{kExitFailed, "holds a certificate that cannot be read", source};
  }
  for (SourceCert& known : batch.certs) {
    if (known.der == der) {
      // A certificate given twice (a CA in two chains) is one item.
      if (known.friendlyName.empty()) known.friendlyName = std::move(friendlyName);
      return;
    }
  }
  SourceCert c;
  c.source = source;
  c.der = std::move(der);
  const unsigned char* p = spki.getValue();
  c.publicKey.reset(
      d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(spki.getLength()), qrnLibCtx(), nullptr));
  ERR_clear_error();
  c.friendlyName = std::move(friendlyName);
  batch.certs.push_back(std::move(c));
}

// ---------------------------------------------------------------------------
// Key-derivation cost

// The password-based key derivations of one source may cost this much
// together, in PBKDF2 or PKCS#12 KDF iterations (for scrypt N*r*p). A
// crafted source could otherwise keep the import busy for hours, with one
// huge count or with many bags of large ones; writers stay far below
// (OpenSSL 3 uses 2048 iterations, other tools up to about a million).
constexpr uint64_t kMaxKdfCost = 10'000'000;

using PbeParamPtr = std::unique_ptr<PBEPARAM, Deleter<PBEPARAM, PBEPARAM_free>>;
using Pbe2ParamPtr = std::unique_ptr<PBE2PARAM, Deleter<PBE2PARAM, PBE2PARAM_free>>;
using Pbkdf2ParamPtr = std::unique_ptr<PBKDF2PARAM, Deleter<PBKDF2PARAM, PBKDF2PARAM_free>>;
using ScryptParamsPtr = std::unique_ptr<SCRYPT_PARAMS, Deleter<SCRYPT_PARAMS, SCRYPT_PARAMS_free>>;
using SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
void freeAlgorithmStack(STACK_OF(X509_ALGOR)* s) { sk_X509_ALGOR_pop_free(s, X509_ALGOR_free); }
using AlgorithmStackPtr =
    std::unique_ptr<STACK_OF(X509_ALGOR), Deleter<STACK_OF(X509_ALGOR), freeAlgorithmStack>>;

// The work of one key derivation, and how to show it.
struct KdfCost {
  uint64_t work;
  std::string shown;  // "iteration count 2048", "scrypt cost N*r*p = 16384*8*1"
};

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

std::optional<KdfCost> iterationCost(const ASN1_INTEGER* iterations) {
  const std::optional<uint64_t> n = integerValue(iterations);
  if (!n) return std::nullopt;
  return KdfCost{*n, "iteration count " + std::to_string(*n)};
}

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

// The key-derivation work left to one source, charged before each
// derivation runs.
class KdfBudget {
 public:
  explicit KdfBudget(const std::string& source) : source_(source) {}

  // `what` names the derivation in messages ("PKCS#12 MAC").
  void charge(const KdfCost& cost, const std::string& what) {
    const std::string limit = std::to_string(kMaxKdfCost);
    if (cost.work > kMaxKdfCost) {
      throw Failure{kExitFailed, what + " " + cost.shown + " exceeds the limit of " + limit,
                    source_};
    }
    if (cost.work > kMaxKdfCost - spent_) {
      throw Failure{kExitFailed,
                    what + " " + cost.shown + " brings the key-derivation cost of the file to " +
                        std::to_string(spent_ + cost.work) + ", above the limit of " + limit,
                    source_};
    }
    spent_ += cost.work;
  }

  void charge(const X509_ALGOR* pbe, const std::string& what) {
    const std::optional<KdfCost> cost = pbeCostOf(pbe);
    ERR_clear_error();
    if (!cost) {
      throw Failure{kExitFailed, "the key-derivation parameters of the " + what + " cannot be read",
                    source_};
    }
    charge(*cost, what);
  }

  // An encrypted PKCS#8 key (EncryptedPrivateKeyInfo, OpenSSL's X509_SIG)
  // in DER, before the decoder derives its key; other keys cost nothing.
  void chargeEncryptedKey(std::span<const uint8_t> der) {
    const unsigned char* p = der.data();
    const SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    if (!sig) return;
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(sig.get(), &algorithm, nullptr);
    charge(algorithm, "private key encryption");
  }

 private:
  const std::string& source_;
  uint64_t spent_ = 0;
};

// ---------------------------------------------------------------------------
// Private keys: PKCS#8 (plain or encrypted), traditional RSA, EC and DSA, in
// PEM or DER

struct PassphraseRequest {
  SourcePassword* password;
  std::string source;
  bool asked = false;
  std::optional<Failure> failure = {};
};

int passphraseCallback(char* pass, size_t size, size_t* length, const OSSL_PARAM[], void* arg) {
  auto* request = static_cast<PassphraseRequest*>(arg);
  // Nothing may be thrown through OpenSSL: failures wait in the request.
  try {
    const char* data = request->password->data(request->source);
    const size_t n = static_cast<size_t>(request->password->length(request->source));
    request->asked = true;
    if (n > size) {
      request->failure = Failure{kExitFailed, "the password is too long", request->source};
      return 0;
    }
    std::memcpy(pass, data, n);
    *length = n;
    return 1;
  } catch (const Failure& f) {
    request->failure = f;
  } catch (...) {
    request->failure = Failure{kExitFailed, "cannot read the password", request->source};
  }
  return 0;
}

KeyPtr decodeKey(std::span<const uint8_t> data, const char* inputType, const std::string& source,
                 SourcePassword& password, const char* notAKey) {
  EVP_PKEY* raw = nullptr;
  DecoderPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&raw, inputType, nullptr, nullptr,
                                                   EVP_PKEY_KEYPAIR, qrnLibCtx(), nullptr));
  if (!decoder || OSSL_DECODER_CTX_get_num_decoders(decoder.get()) == 0) {
    throw Failure{kExitFailed, "OpenSSL offers no key decoder" + opensslCause(), source};
  }
  PassphraseRequest request{&password, source};
  OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), passphraseCallback, &request);
  const unsigned char* p = data.data();
  size_t left = data.size();
  ERR_clear_error();
  const bool decoded = OSSL_DECODER_from_data(decoder.get(), &p, &left) == 1;
  KeyPtr key(raw);
  ERR_clear_error();
  if (request.failure) {
    if (request.failure->subject.empty()) request.failure->subject = source;
    throw *request.failure;
  }
  if (!decoded || !key) {
    if (request.asked) {
      throw Failure{kExitFailed, "cannot decrypt the private key: wrong password or damaged key",
                    source};
    }
    throw Failure{kExitFailed, notAKey, source};
  }
  return key;
}

// ---------------------------------------------------------------------------
// PKCS#12

// The PKCS#12 structure made in the module's context, so that its MAC check
// and decryption use it; null when the bytes are not one PKCS#12 file.
P12Ptr loadPkcs12(std::span<const uint8_t> bytes) {
  PKCS12* p12 = PKCS12_init_ex(NID_pkcs7_data, qrnLibCtx(), nullptr);
  if (p12 == nullptr) throw Failure{kExitFailed, "out of memory"};
  const unsigned char* p = bytes.data();
  // On failure d2i frees the object and clears the pointer.
  const bool decoded = d2i_PKCS12(&p12, &p, static_cast<long>(bytes.size())) != nullptr;
  P12Ptr owned(p12);
  ERR_clear_error();
  if (!decoded || p != bytes.data() + bytes.size()) return nullptr;
  return owned;
}

std::string friendlyNameOf(PKCS12_SAFEBAG* bag) {
  char* name = PKCS12_get_friendlyname(bag);
  ERR_clear_error();
  if (name == nullptr) return {};
  std::string out(name);
  OPENSSL_free(name);
  return out;
}

// One DER element at the start of some bytes.
struct DerElement {
  uint8_t tag;
  std::span<const uint8_t> contents;
  size_t size;  // tag, length and contents
};

std::optional<DerElement> readElement(std::span<const uint8_t> der) {
  if (der.size() < 2 || (der[0] & 0x1F) == 0x1F) return std::nullopt;
  size_t length = der[1];
  size_t header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    if (count == 0 || count > 4 || der.size() < 2 + count) return std::nullopt;
    length = 0;
    for (size_t k = 0; k < count; ++k) length = (length << 8) | der[2 + k];
    header += count;
  }
  if (length > der.size() - header) return std::nullopt;
  return DerElement{der[0], der.subspan(header, length), header + length};
}

class Pkcs12Reader {
 public:
  Pkcs12Reader(const std::string& source, SourcePassword& password, KdfBudget& budget, Batch& batch)
      : source_(source), password_(password), budget_(budget), batch_(batch) {}

  void read(PKCS12* p12) {
    checkIntegrity(p12);
    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes) fail("not a readable PKCS#12 file" + opensslCause());
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
      PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
      BagStackPtr bags;
      switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_data:
          bags.reset(PKCS12_unpack_p7data(p7));
          if (!bags) fail("not a readable PKCS#12 file" + opensslCause());
          break;
        case NID_pkcs7_encrypted: {
          const PKCS7_ENCRYPT* encrypted = p7->d.encrypted;
          if (encrypted == nullptr || encrypted->enc_data == nullptr ||
              encrypted->enc_data->enc_data == nullptr) {
            fail("not a readable PKCS#12 file");
          }
          budget_.charge(encrypted->enc_data->algorithm, "certificate encryption");
          needPassword();
          bags.reset(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_item_decrypt_d2i_ex(
              encrypted->enc_data->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass_, passLength_,
              encrypted->enc_data->enc_data, 1, qrnLibCtx(), nullptr)));
          if (!bags) decryptionFailed("its certificates");
          break;
        }
        default:
          fail("holds content encrypted to a public key, which is not supported");
      }
      walk(bags.get(), 0);
    }
  }

 private:
  [[noreturn]] void fail(const std::string& message) {
    throw Failure{kExitFailed, message, source_};
  }

  [[noreturn]] void decryptionFailed(const std::string& what) {
    const std::string cause = opensslCause();
    if (macVerified_) fail("cannot decrypt " + what + cause);
    // Without an integrity check only decryption can tell a wrong password.
    fail("cannot decrypt " + what + ": wrong password or damaged file" + cause);
  }

  // The MAC proves the password, as OpenSSL's own reader does it: a file
  // made without password (or with an empty one) opens without asking.
  void checkIntegrity(PKCS12* p12) {
    if (!PKCS12_mac_present(p12)) return;
    ERR_clear_error();
    if (verifyMac(p12, nullptr, 0)) {
      usePassword(nullptr, 0);
    } else if (verifyMac(p12, "", 0)) {
      usePassword("", 0);
    } else {
      ERR_clear_error();
      chargeMac(p12);
      needPassword();
      if (PKCS12_verify_mac(p12, pass_, passLength_) != 1) {
        if (ERR_peek_error() != 0) {
          fail("cannot check the integrity of the PKCS#12 file" + opensslCause());
        }
        fail("wrong password for this PKCS#12 file (its integrity check fails)");
      }
    }
    macVerified_ = true;
  }

  bool verifyMac(PKCS12* p12, const char* pass, int length) {
    chargeMac(p12);
    return PKCS12_verify_mac(p12, pass, length) == 1;
  }

  // Every password tried derives the MAC key anew.
  void chargeMac(const PKCS12* p12) {
    const ASN1_OCTET_STRING* mac = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(&mac, &algorithm, &salt, &iterations, p12);
    // Absent iterations mean one.
    const std::optional<KdfCost> cost =
        iterations ? iterationCost(iterations) : KdfCost{1, "iteration count 1"};
    ERR_clear_error();
    if (!cost) fail("the PKCS#12 MAC iteration count cannot be read");
    budget_.charge(*cost, "PKCS#12 MAC");
    // PBMAC1 derives its key with its own parameters instead.
    if (algorithm != nullptr && OBJ_obj2nid(algorithm->algorithm) == NID_pbmac1) {
      budget_.charge(algorithm, "PKCS#12 MAC");
    }
  }

  void usePassword(const char* pass, int length) {
    pass_ = pass;
    passLength_ = length;
    havePassword_ = true;
  }

  void needPassword() {
    if (!havePassword_) usePassword(password_.data(source_), password_.length(source_));
  }

  void walk(const STACK_OF(PKCS12_SAFEBAG)* bags, int depth) {
    if (depth > kMaxBagDepth) fail("PKCS#12 bags nested too deeply");
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
      PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
          addP8(PKCS12_SAFEBAG_get0_p8inf(bag), friendlyNameOf(bag));
          break;
        case NID_pkcs8ShroudedKeyBag: {
          const X509_ALGOR* algorithm = nullptr;
          if (const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag)) {
            X509_SIG_get0(sig, &algorithm, nullptr);
          }
          budget_.charge(algorithm, "private key encryption");
          needPassword();
          const P8Ptr p8(PKCS12_decrypt_skey_ex(bag, pass_, passLength_, qrnLibCtx(), nullptr));
          if (!p8) decryptionFailed("its private key");
          addP8(p8.get(), friendlyNameOf(bag));
          break;
        }
        case NID_certBag:
          if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
            addCert(batch_, certificateOf(bag), source_, friendlyNameOf(bag));
          }
          break;
        case NID_safeContentsBag:
          walk(PKCS12_SAFEBAG_get0_safes(bag), depth + 1);
          break;
        default:
          break;  // CRLs and secrets: nothing the token keeps
      }
    }
  }

  // The certificate bytes of an x509Certificate bag as stored, taken from
  // the bag's DER: SafeBag ::= SEQUENCE { bagId, [0] EXPLICIT CertBag, … },
  // CertBag ::= SEQUENCE { certId, [0] EXPLICIT OCTET STRING }. (OpenSSL's
  // accessor would decode the certificate in its default context.)
  QRNBuffer certificateOf(const PKCS12_SAFEBAG* bag) {
    const int n = i2d_PKCS12_SAFEBAG(bag, nullptr);
    QRNBuffer der(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* out = der.getValue();
    if (n <= 0 || i2d_PKCS12_SAFEBAG(bag, &out) != n) {
      fail("holds a certificate that cannot be read");
    }
    std::span<const uint8_t> rest = der.get();
    for (const uint8_t tag : {0x30, 0x06, 0xA0, 0x30, 0x06, 0xA0, 0x04}) {
      const std::optional<DerElement> e = readElement(rest);
      if (!e || e->tag != tag) fail("holds a certificate that cannot be read");
      // Into constructed elements, past the identifiers.
      rest = (tag == 0x06) ? rest.subspan(e->size) : e->contents;
    }
    return QRNBuffer(rest);
  }

  void addP8(const PKCS8_PRIV_KEY_INFO* p8, std::string friendlyName) {
    if (p8 == nullptr) fail("holds a private key that cannot be read");
    KeyPtr key(EVP_PKCS82PKEY_ex(p8, qrnLibCtx(), nullptr));
    if (!key) fail("holds a private key that cannot be read" + opensslCause());
    addKey(batch_, std::move(key), source_, std::move(friendlyName));
  }

  const std::string& source_;
  SourcePassword& password_;
  KdfBudget& budget_;
  Batch& batch_;
  bool havePassword_ = false;
  bool macVerified_ = false;
  const char* pass_ = nullptr;
  int passLength_ = 0;
};

// ---------------------------------------------------------------------------
// PEM and DER files

void addPemCertificate(Batch& batch, std::span<const uint8_t> block, const std::string& source,
                       bool trusted) {
  BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const bool read = bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (!read) {
    OPENSSL_free(data);
    throw Failure{kExitFailed, "holds a PEM certificate that cannot be decoded" + opensslCause(),
                  source};
  }
  QRNBuffer der(data, static_cast<size_t>(length));
  OPENSSL_free(data);
  // A TRUSTED CERTIFICATE is the certificate followed by OpenSSL's trust
  // settings, which the token does not keep.
  if (trusted) {
    const std::optional<DerElement> first = readElement(der.get());
    der.resize(first ? first->size : 0);
  }
  addCert(batch, std::move(der), source, {});
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

struct PemBlock {
  std::string name;
  std::span<const uint8_t> text;  // BEGIN line to END line
};

std::vector<PemBlock> pemBlocks(std::span<const uint8_t> bytes, const std::string& source) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto lineAt = [&](size_t pos, size_t& next) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    next = eol + 1;
    std::string_view line = text.substr(pos, eol - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    return line;
  };
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  for (size_t pos = 0; pos < text.size();) {
    size_t next = 0;
    const std::string_view line = lineAt(pos, next);
    if (line.rfind(kBegin, 0) != 0 || !endsWith(line, kDashes) ||
        line.size() <= kBegin.size() + kDashes.size()) {
      pos = next;
      continue;
    }
    std::string name(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
    const std::string endLine = "-----END " + name + "-----";
    const size_t start = pos;
    size_t end = std::string_view::npos;
    for (pos = next; pos < text.size();) {
      if (lineAt(pos, next) == endLine) {
        end = std::min(next, text.size());
        break;
      }
      pos = next;
    }
    if (end == std::string_view::npos) {
      throw Failure{kExitFailed, "PEM block \"" + name + "\" has no END line", source};
    }
    blocks.push_back({std::move(name), bytes.subspan(start, end - start)});
    pos = end;
  }
  if (blocks.empty()) throw Failure{kExitFailed, "no PEM block found", source};
  return blocks;
}

// The bytes of a PEM block, in a sensitive buffer (a key block may hold a
// bare key); empty when the block cannot be decoded.
QRNBuffer pemContents(std::span<const uint8_t> block) {
  QRNBuffer der;
  der.setSensitiveData();
  BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
    der.assign(data, static_cast<size_t>(length));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, length > 0 ? static_cast<size_t>(length) : 0);
  ERR_clear_error();
  return der;
}

void parsePem(std::span<const uint8_t> bytes, const std::string& source, SourcePassword& password,
              KdfBudget& budget, Batch& batch) {
  const std::vector<PemBlock> blocks = pemBlocks(bytes, source);
  // All encrypted keys are charged before the first one is decrypted.
  for (const PemBlock& block : blocks) {
    if (endsWith(block.name, "PRIVATE KEY")) {
      budget.chargeEncryptedKey(pemContents(block.text).get());
    }
  }
  for (const PemBlock& block : blocks) {
    const std::string& name = block.name;
    if (name == "CERTIFICATE" || name == "X509 CERTIFICATE") {
      addPemCertificate(batch, block.text, source, false);
    } else if (name == "TRUSTED CERTIFICATE") {
      addPemCertificate(batch, block.text, source, true);
    } else if (endsWith(name, "PRIVATE KEY")) {
      addKey(
          batch,
          decodeKey(block.text, "PEM", source, password, "holds a private key that cannot be read"),
          source, {});
    } else if (endsWith(name, " PARAMETERS")) {
      // Key parameters (openssl ecparam -genkey writes them before the key).
    } else {
      throw Failure{kExitFailed,
                    "PEM block \"" + name + "\" is neither a certificate nor a private key",
                    source};
    }
  }
}

bool hasPkcs12Name(const std::string& path) {
  const size_t dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "p12" || ext == "pfx";
}

void parseSource(const std::string& source, const QRNBuffer& bytes, SourcePassword& password,
                 Batch& batch) {
  const std::span<const uint8_t> data = bytes.get();
  KdfBudget budget(source);
  if (P12Ptr p12 = loadPkcs12(data)) {
    Pkcs12Reader(source, password, budget, batch).read(p12.get());
    return;
  }
  if (hasPkcs12Name(source)) throw Failure{kExitFailed, "not a PKCS#12 file", source};
  if (bytes.asText().find("-----BEGIN ") != std::string_view::npos) {
    parsePem(data, source, password, budget, batch);
    return;
  }
  // DER: a certificate or a private key.
  std::optional<QRNASNx509Certificate> cert;
  try {
    cert.emplace(QRNASNx509Certificate::decode(bytes));
  } catch (const QRNException&) {
    ERR_clear_error();
  }
  if (cert) {
    addCert(batch, bytes, source, {});
    return;
  }
  budget.chargeEncryptedKey(data);
  addKey(batch,
         decodeKey(data, "DER", source, password,
                   "neither a PKCS#12 file nor a PEM or DER certificate or private key"),
         source, {});
}

// ---------------------------------------------------------------------------
// Labels and items

// The last (most specific) commonName of the certificate's subject, UTF-8.
std::string commonNameOf(const QRNBuffer& certificate) {
  try {
    const QRNASNx509Certificate cert = QRNASNx509Certificate::decode(certificate);
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    int last = -1;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) last = i;
    if (last < 0) return {};
    unsigned char* utf8 = nullptr;
    const int n =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
    std::string out;
    if (n > 0) out.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    ERR_clear_error();
    return out;
  } catch (const QRNException&) {
    ERR_clear_error();
    return {};
  }
}

// At most `max` UTF-8 characters of text.
std::string firstCharacters(const std::string& text, size_t max) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == max) {
      return text.substr(0, i);
    }
  }
  return text;
}

// DER of the name CN=<label> (cut to the 64 characters X.509 allows).
QRNBuffer commonNameSubject(const std::string& label, const std::string& source) {
  const std::string cn = firstCharacters(label, kMaxCommonName);
  NamePtr name(X509_NAME_new());
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(cn.data()),
                                          static_cast<int>(cn.size()), -1, 0) != 1) {
    ERR_clear_error();
    throw Failure{kExitFailed,
                  "the label " + quoted(label) +
                      " cannot name a placeholder certificate (it must be UTF-8 text)",
                  source};
  }
  const int n = i2d_X509_NAME(name.get(), nullptr);
  if (n <= 0) throw Failure{kExitFailed, "cannot encode the placeholder subject", source};
  QRNBuffer der(static_cast<size_t>(n));
  unsigned char* out = der.getValue();
  i2d_X509_NAME(name.get(), &out);
  return der;
}

// One item to be written: a key with its certificate, a key alone (under a
// placeholder), or a certificate alone.
struct Planned {
  const SourceKey* key = nullptr;
  const SourceCert* cert = nullptr;
};

// Pairs each key with the first unused certificate of its public key, one
// from the key's own file first.
std::vector<Planned> plan(const Batch& batch) {
  std::vector<bool> used(batch.certs.size(), false);
  std::vector<Planned> items;
  for (const SourceKey& key : batch.keys) {
    Planned item{&key, nullptr};
    for (const bool sameFile : {true, false}) {
      for (size_t c = 0; c < batch.certs.size() && item.cert == nullptr; ++c) {
        const SourceCert& cert = batch.certs[c];
        if (used[c] || !cert.publicKey || (sameFile && cert.source != key.source)) continue;
        if (EVP_PKEY_eq(cert.publicKey.get(), key.key.get()) == 1) {
          item.cert = &cert;
          used[c] = true;
        }
      }
    }
    ERR_clear_error();
    items.push_back(item);
  }
  for (size_t c = 0; c < batch.certs.size(); ++c) {
    if (!used[c]) items.push_back({nullptr, &batch.certs[c]});
  }
  return items;
}

std::string defaultLabel(const Planned& item) {
  const QRNBuffer spki =
      item.key ? item.key->spki
               : QRNASNx509Certificate::decode(item.cert->der).getSubjectPublicKeyInfoDER();
  return "key-" + describeSpki(spki).id.substr(0, 8);
}

std::string baseLabel(const Planned& item, const Options& o) {
  if (o.label) return *o.label;
  if (item.key && !item.key->friendlyName.empty()) return item.key->friendlyName;
  if (item.cert && !item.cert->friendlyName.empty()) return item.cert->friendlyName;
  if (item.cert) {
    std::string cn = commonNameOf(item.cert->der);
    if (!cn.empty()) return cn;
  }
  return defaultLabel(item);
}

// label, or label (2), label (3), … whichever is free first; taken grows.
std::string uniqueLabel(const std::string& label, std::set<std::string>& taken) {
  std::string candidate = label;
  for (unsigned n = 2; taken.count(candidate) != 0; ++n) {
    candidate = label + " (" + std::to_string(n) + ")";
  }
  taken.insert(candidate);
  return candidate;
}

QRNBuffer readPin(const Options& o) {
  return o.pinFile ? std::move(readSecretLines(*o.pinFile, 1, "PIN file")[0])
                   : promptSecret("PIN: ", "PIN", "--pin-file PATH");
}

std::unique_ptr<QRNDataStore> openStore(const Options& o, bool readOnly) {
  QRNBuffer pin = readPin(o);
  const QRNPasswordEncryptor password(pin);
  pin.clear();
  return QRNDataStore::open(o.file, password, readOnly);
}

}  // namespace

int runImport(const Options& o) {
  // Every source is read before the PIN is asked for: a mistyped name
  // costs no prompt.
  std::vector<QRNBuffer> contents;
  for (const std::string& source : o.sources) contents.push_back(readSource(source));

  // The PIN is proved before any source password is asked for; the file is
  // read again under its lock once the sources are parsed (no prompt while
  // the lock is held).
  std::unique_ptr<QRNDataStore> opened = openStore(o, false);

  SourcePassword password(o.sourcePassFile);
  Batch batch;
  for (size_t i = 0; i < o.sources.size(); ++i) {
    parseSource(o.sources[i], contents[i], password, batch);
    contents[i].clear();
  }
  const std::vector<Planned> items = plan(batch);
  if (items.empty()) throw Failure{kExitFailed, "the sources hold no key or certificate"};
  if (o.label && items.size() != 1) {
    throw Failure{kExitUsage, "--label names one item, but the sources give " +
                                  std::to_string(items.size()) +
                                  "; leave it out to label each from its file"};
  }

  const QRNFileLock lock(QRNDataStore::lockPathOf(o.file));
  const std::unique_ptr<QRNDataStore> store = latest(std::move(opened));
  std::set<std::string> taken;
  for (const QRNKeyCertItem& item : store->getKeyItems()) taken.insert(item.getLabel());
  for (const QRNCertItem& item : store->getCertItems()) taken.insert(item.getLabel());
  for (const QRNKeyCertReqItem& item : store->getCertReqItems()) taken.insert(item.getLabel());

  std::vector<std::string> report;
  for (const Planned& item : items) {
    const std::string label = uniqueLabel(baseLabel(item, o), taken);
    if (item.key != nullptr) {
      QRNBuffer certificate;
      if (item.cert != nullptr) {
        certificate = item.cert->der;
      } else {
        try {
          certificate = QRNASNBuilder::buildPlaceholderCertificate(
              commonNameSubject(label, item.key->source), item.key->spki, item.key->privateKeyInfo);
        } catch (const QRNException& e) {
          ERR_clear_error();
          throw Failure{kExitFailed,
                        "no certificate for its key, and no placeholder can be made for it: " +
                            e.getMessage(),
                        item.key->source};
        }
      }
      report.push_back(describeCertificate("key", label, certificate) +
                       (item.cert ? "" : " (no certificate)"));
      store->addKeyItem(QRNKeyCertItem(item.key->privateKeyInfo, std::move(certificate), label));
    } else {
      report.push_back(describeCertificate("cert", label, item.cert->der));
      store->addCertItem(QRNCertItem(item.cert->der, label));
    }
  }
  store->commit();
  for (const std::string& line : report) std::printf("added %s\n", line.c_str());
  std::printf("imported %zu item%s into %s\n", items.size(), items.size() == 1 ? "" : "s",
              o.file.c_str());
  return kExitOk;
}

int runExportCert(const Options& o) {
  struct stat st {};
  // Before asking for a PIN; the file is created exclusively below anyway.
  if (o.out && ::lstat(o.out->c_str(), &st) == 0) {
    throw Failure{kExitFailed, "already exists; not replaced", *o.out};
  }
  const std::unique_ptr<QRNDataStore> store = openStore(o, true);

  const std::string shown = "item " + quoted(o.itemLabel);
  std::vector<const QRNBuffer*> found;
  bool isKey = false;
  bool isRequest = false;
  for (const QRNKeyCertItem& item : store->getKeyItems()) {
    if (item.getLabel() == o.itemLabel) {
      found.push_back(&item.getCertificate());
      isKey = true;
    }
  }
  for (const QRNCertItem& item : store->getCertItems()) {
    if (item.getLabel() == o.itemLabel) found.push_back(&item.getCertificate());
  }
  for (const QRNKeyCertReqItem& item : store->getCertReqItems()) {
    if (item.getLabel() == o.itemLabel) {
      found.push_back(nullptr);
      isRequest = true;
    }
  }
  if (found.empty()) throw Failure{kExitFailed, "no item labelled " + quoted(o.itemLabel)};
  if (found.size() > 1) {
    throw Failure{kExitFailed, std::to_string(found.size()) + " items are labelled " +
                                   quoted(o.itemLabel) + "; which one is meant is unclear"};
  }
  if (isRequest) {
    throw Failure{kExitFailed, shown + " is a certificate request; it has no certificate"};
  }
  const QRNBuffer& der = *found[0];
  bool placeholder = false;
  try {
    placeholder = QRNASNx509Certificate::decode(der).isPlaceholder();
  } catch (const QRNException&) {
    ERR_clear_error();
    throw Failure{kExitFailed, "the certificate of " + shown + " cannot be read"};
  }
  if (isKey && placeholder) {
    throw Failure{kExitFailed,
                  "the key " + shown + " has no certificate (it is kept under a placeholder)"};
  }

  // The stored bytes as they are, base64 in PEM armour.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE", "", der.getValue(),
                            static_cast<long>(der.getLength())) <= 0) {
    throw Failure{kExitFailed, "cannot encode the certificate as PEM" + opensslCause()};
  }
  char* pem = nullptr;
  const long pemLength = BIO_get_mem_data(bio.get(), &pem);
  const size_t total = pemLength > 0 ? static_cast<size_t>(pemLength) : 0;

  if (!o.out) {
    if (std::fwrite(pem, 1, total, stdout) != total || std::fflush(stdout) != 0) {
      throw Failure{kExitFailed, "cannot write to standard output"};
    }
    return kExitOk;
  }
  const std::string& path = *o.out;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    throw Failure{kExitFailed,
                  errno == EEXIST ? std::string("already exists; not replaced")
                                  : std::string("cannot create: ") + std::strerror(errno),
                  path};
  }
  size_t written = 0;
  int writeErrno = 0;
  while (written < total) {
    const ssize_t n = ::write(fd, pem + written, total - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErrno = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && writeErrno == 0) writeErrno = errno;
  if (writeErrno != 0) {
    ::unlink(path.c_str());
    throw Failure{kExitFailed, std::string("cannot write: ") + std::strerror(writeErrno), path};
  }
  std::printf("certificate of %s written to %s\n", shown.c_str(), path.c_str());
  return kExitOk;
}

}  // namespace kdbtool
