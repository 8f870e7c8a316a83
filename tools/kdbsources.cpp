// Reading import sources: the files, the keys and certificates they hold,
// private keys in PEM or DER, and which reader takes a file (kdbsources.h).
#include "kdbsources.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/qrnexception.h"
#include "base/qrnfile.h"
#include "base/qrnlibctx.h"
#include "kdbkdfbudget.h"
#include "kdbpem.h"
#include "kdbpkcs12.h"
#include "kdbtool.h"
#include "keys/qrnx509.h"

namespace kdbtool {
namespace {

// Large enough for any certificate bundle or PKCS#12 file; a token file
// holds at most 64 MiB anyway.
constexpr size_t kMaxSourceSize = size_t{16} << 20;

using DecoderPtr = QRNOsslPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;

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

// The password of an encrypted private key, given to OpenSSL's decoder.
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

bool hasPkcs12Name(const std::string& path) {
  const size_t dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "p12" || ext == "pfx";
}

}  // namespace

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

void parseSource(const std::string& source, const QRNBuffer& bytes, SourcePassword& password,
                 Batch& batch) {
  const std::span<const uint8_t> data = bytes.get();
  KdfBudget budget(source);
  if (readPkcs12(data, source, password, budget, batch)) return;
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

}  // namespace kdbtool
