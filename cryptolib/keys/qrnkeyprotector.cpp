// The one protection scheme of private key records. The one-iteration
// PBKDF2 runs on the HMAC keyed at construction, and only for records that
// are not the protector's own (whose key it keeps); the records are taken
// apart by the library's DER reader: both keep OpenSSL's generic machinery
// out of every private-key operation.
#include "keys/qrnkeyprotector.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "kry/qrnkryutility.h"
#include "qrnder.h"
#include "qrnkeyrecordviews.h"
#include "qrnkryopenssl.h"

namespace {

using qrnder::fail;
using qrnder::kTagInteger;
using qrnder::kTagNull;
using qrnder::kTagOctetString;
using qrnder::kTagOid;
using qrnder::kTagSequence;
using qrnder::oidIs;
using qrnder::Reader;
using qrnder::smallInteger;
using qrnder::Tlv;
using qrnkry::nonNull;

constexpr size_t kKeyLength = 32;  // AES-256, and the HMAC-SHA256 output
constexpr size_t kIvLength = 16;
// The iteration count of the records whose key a protector keeps.
constexpr uint64_t kKeptIterations = 1;

// Contents of the object identifiers of the scheme.
constexpr uint8_t kOidPbes2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
constexpr uint8_t kOidPbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
constexpr uint8_t kOidHmacSha256[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
constexpr uint8_t kOidAes256Cbc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};

[[noreturn]] void protectionError(const char* what) {
  QRN_THROW(QRNKRYException, qrnerr::kFailed, what);
}

// Algorithms fetched once from the library context.
struct Fetched {
  qrnossl::CipherPtr aes256cbc;
  qrnossl::KdfPtr pbkdf2;
  qrnossl::MacPtr hmac;

  Fetched() {
    OSSL_LIB_CTX* ctx = qrnLibCtx();
    aes256cbc.reset(EVP_CIPHER_fetch(ctx, "AES-256-CBC", nullptr));
    pbkdf2.reset(EVP_KDF_fetch(ctx, "PBKDF2", nullptr));
    hmac.reset(EVP_MAC_fetch(ctx, "HMAC", nullptr));
  }
};

const Fetched& fetched() {
  static const Fetched algorithms;
  if (!algorithms.aes256cbc || !algorithms.pbkdf2 || !algorithms.hmac) {
    protectionError("AES-256-CBC, PBKDF2 or HMAC unavailable");
  }
  return algorithms;
}

class WipedKey {
 public:
  WipedKey() = default;
  ~WipedKey() { qrnWipe(bytes, sizeof bytes); }
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
  uint8_t bytes[kKeyLength] = {};
};

// The parameters of the one scheme these records use: PBES2 with PBKDF2
// (HMAC-SHA256, a kKeyLength key) and AES-256-CBC.
struct Pbes2View {
  const uint8_t* salt = nullptr;
  size_t saltLength = 0;
  uint64_t iterations = 0;
  const uint8_t* iv = nullptr;
  Tlv encryptedData;
};

// EncryptedPrivateKeyInfo ::= SEQUENCE {
//   encryptionAlgorithm SEQUENCE { pbes2, SEQUENCE {
//     keyDerivationFunc SEQUENCE { pbkdf2, SEQUENCE { salt OCTET STRING,
//       iterationCount INTEGER, keyLength INTEGER OPTIONAL,
//       prf AlgorithmIdentifier DEFAULT hmacWithSHA1 } },
//     encryptionScheme SEQUENCE { aes256-CBC, iv OCTET STRING } } },
//   encryptedData OCTET STRING }
Pbes2View viewEncryptedPrivateKeyInfo(const QRNBuffer& der) {
  Reader epki(qrnder::single(der, kTagSequence));
  Reader algorithm(epki.next(kTagSequence));
  Pbes2View view;
  view.encryptedData = epki.next(kTagOctetString);
  epki.expectEnd();

  if (!oidIs(algorithm.next(kTagOid), kOidPbes2)) fail("not a PBES2 record");
  Reader pbes2(algorithm.next(kTagSequence));
  algorithm.expectEnd();

  Reader kdf(pbes2.next(kTagSequence));
  if (!oidIs(kdf.next(kTagOid), kOidPbkdf2)) fail("PBES2 key derivation");
  Reader kdfParams(kdf.next(kTagSequence));
  kdf.expectEnd();
  const Tlv salt = kdfParams.next(kTagOctetString);
  view.salt = salt.content;
  view.saltLength = salt.length;
  view.iterations = smallInteger(kdfParams.next(kTagInteger));
  if (view.iterations == 0) fail("PBKDF2 iteration count");
  if (kdfParams.nextIs(kTagInteger) && smallInteger(kdfParams.next()) != kKeyLength) {
    fail("PBKDF2 key length");
  }
  if (!kdfParams.nextIs(kTagSequence)) fail("PBKDF2 pseudo-random function");
  Reader prf(kdfParams.next());
  kdfParams.expectEnd();
  if (!oidIs(prf.next(kTagOid), kOidHmacSha256)) fail("PBKDF2 pseudo-random function");
  if (prf.nextIs(kTagNull)) prf.next();
  prf.expectEnd();

  Reader scheme(pbes2.next(kTagSequence));
  pbes2.expectEnd();
  if (!oidIs(scheme.next(kTagOid), kOidAes256Cbc)) fail("PBES2 encryption scheme");
  const Tlv iv = scheme.next(kTagOctetString);
  scheme.expectEnd();
  if (iv.length != kIvLength) fail("PBES2 IV");
  view.iv = iv.content;
  return view;
}

// EncryptedPrivateKeyInfo, as viewEncryptedPrivateKeyInfo reads it.
QRNBuffer encodeEncryptedPrivateKeyInfo(const QRNBuffer& salt, uint32_t iterations,
                                        const QRNBuffer& iv, const QRNBuffer& encrypted) {
  using qrnder::appendElement;
  using qrnder::appendOid;
  QRNBuffer kdfParams;
  appendElement(kdfParams, kTagOctetString, salt);
  const uint8_t countBytes[] = {
      static_cast<uint8_t>(iterations >> 24), static_cast<uint8_t>(iterations >> 16),
      static_cast<uint8_t>(iterations >> 8), static_cast<uint8_t>(iterations)};
  qrnder::appendUnsignedInteger(kdfParams, countBytes, sizeof countBytes);
  QRNBuffer prf;
  appendOid(prf, kOidHmacSha256);
  qrnder::appendNull(prf);
  appendElement(kdfParams, kTagSequence, prf);
  QRNBuffer kdf;
  appendOid(kdf, kOidPbkdf2);
  appendElement(kdf, kTagSequence, kdfParams);
  QRNBuffer scheme;
  appendOid(scheme, kOidAes256Cbc);
  appendElement(scheme, kTagOctetString, iv);
  QRNBuffer pbes2Params;
  appendElement(pbes2Params, kTagSequence, kdf);
  appendElement(pbes2Params, kTagSequence, scheme);
  QRNBuffer algorithm;
  appendOid(algorithm, kOidPbes2);
  appendElement(algorithm, kTagSequence, pbes2Params);
  QRNBuffer content;
  appendElement(content, kTagSequence, algorithm);
  appendElement(content, kTagOctetString, encrypted);
  QRNBuffer out;
  appendElement(out, kTagSequence, content);
  return out;
}

// AES-256-CBC with PKCS#7 padding under a kKeyLength key, into a sensitive
// buffer.
QRNBuffer runCipher(bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
                    size_t length) {
  if (length > static_cast<size_t>(INT_MAX) - kIvLength) fail("record too long");
  const qrnossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  QRNBuffer out;
  out.setSensitiveData();
  out.resize(length + kIvLength);
  int n1 = 0, n2 = 0;
  if (ctx == nullptr ||
      EVP_CipherInit_ex2(ctx.get(), fetched().aes256cbc.get(), key, iv, encrypt ? 1 : 0, nullptr) !=
          1 ||
      EVP_CipherUpdate(ctx.get(), out.getValue(), &n1, in, static_cast<int>(length)) != 1) {
    protectionError("AES-256-CBC");
  }
  if (EVP_CipherFinal_ex(ctx.get(), out.getValue() + n1, &n2) != 1) {
    // Wrong password or damaged record: the padding does not check.
    fail("EncryptedPrivateKeyInfo does not decrypt");
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

QRNKeyProtector::QRNKeyProtector(const QRNBuffer& password)
    : password_(qrnSensitiveCopy(password.get())) {
  const qrnkry::ErrorMark mark;
  qrnossl::MacCtxPtr hmac(EVP_MAC_CTX_new(fetched().hmac.get()));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (hmac == nullptr ||
      EVP_MAC_init(hmac.get(), nonNull(password_.getValue()), password_.getLength(), params) != 1) {
    protectionError("HMAC-SHA256");
  }
  hmac_ = std::move(hmac);
  salt_ = QRNKRYUtility::generateRandomData(kSaltLength, nullptr, nullptr);
  recordKey_.setSensitiveData();
  recordKey_.resize(kKeyLength);
  deriveKey(salt_.getValue(), salt_.getLength(), kKeptIterations, recordKey_.getValue());
}

QRNKeyProtector::~QRNKeyProtector() = default;

void QRNKeyProtector::prepare() {
  try {
    fetched();
  } catch (const QRNException&) {
    // Reported again at first use.
  }
}

void QRNKeyProtector::deriveKey(const uint8_t* salt, size_t saltLength, uint64_t iterations,
                                uint8_t* key) const {
  if (iterations == 1) {
    // PBKDF2 with one iteration and a key no longer than the HMAC output
    // is the first block alone: HMAC(password, salt || INT(1)).
    const qrnossl::MacCtxPtr ctx(EVP_MAC_CTX_dup(hmac_.get()));
    static const uint8_t kBlockOne[] = {0, 0, 0, 1};
    size_t n = 0;
    if (ctx == nullptr || EVP_MAC_update(ctx.get(), nonNull(salt), saltLength) != 1 ||
        EVP_MAC_update(ctx.get(), kBlockOne, sizeof kBlockOne) != 1 ||
        EVP_MAC_final(ctx.get(), key, &n, kKeyLength) != 1 || n != kKeyLength) {
      protectionError("PBKDF2");
    }
    return;
  }
  const qrnossl::KdfCtxPtr ctx(EVP_KDF_CTX_new(fetched().pbkdf2.get()));
  int pkcs5 = 1;  // the caller decides how strong the password is
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<uint8_t*>(nonNull(password_.getValue())),
                                        password_.getLength()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(nonNull(salt)),
                                        saltLength),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_KDF_derive(ctx.get(), key, kKeyLength, params) != 1) {
    protectionError("PBKDF2");
  }
}

const uint8_t* QRNKeyProtector::keptKeyFor(const uint8_t* salt, size_t saltLength,
                                           uint64_t iterations) const {
  if (iterations != kKeptIterations || saltLength != salt_.getLength() ||
      std::memcmp(salt, salt_.getValue(), saltLength) != 0) {
    return nullptr;
  }
  return recordKey_.getValue();
}

QRNBuffer QRNKeyProtector::protect(const QRNBuffer& privateKeyInfo, int iterations) const {
  qrnkeyrecords::viewPrivateKeyInfo(privateKeyInfo);  // refuse others
  if (iterations < 1) protectionError("PBKDF2 iteration count");
  const qrnkry::ErrorMark mark;
  const uint64_t count = static_cast<uint64_t>(iterations);
  // The protector's own salt where it keeps the key of the count; the IV is
  // always the record's own.
  const QRNBuffer salt = count == kKeptIterations
                             ? salt_
                             : QRNKRYUtility::generateRandomData(kSaltLength, nullptr, nullptr);
  const QRNBuffer iv = QRNKRYUtility::generateRandomData(kIvLength, nullptr, nullptr);
  WipedKey derived;
  const uint8_t* key = keptKeyFor(salt.getValue(), salt.getLength(), count);
  if (key == nullptr) {
    deriveKey(salt.getValue(), salt.getLength(), count, derived.bytes);
    key = derived.bytes;
  }
  const QRNBuffer encrypted =
      runCipher(true, key, iv.getValue(), privateKeyInfo.getValue(), privateKeyInfo.getLength());
  return encodeEncryptedPrivateKeyInfo(salt, static_cast<uint32_t>(iterations), iv, encrypted);
}

QRNBuffer QRNKeyProtector::unprotect(const QRNBuffer& encryptedPrivateKeyInfo) const {
  const Pbes2View view = viewEncryptedPrivateKeyInfo(encryptedPrivateKeyInfo);
  const qrnkry::ErrorMark mark;
  WipedKey derived;
  const uint8_t* key = keptKeyFor(view.salt, view.saltLength, view.iterations);
  if (key == nullptr) {
    deriveKey(view.salt, view.saltLength, view.iterations, derived.bytes);
    key = derived.bytes;
  }
  QRNBuffer plain =
      runCipher(false, key, view.iv, view.encryptedData.content, view.encryptedData.length);
  // A wrong password passes the padding check now and then; it never gives
  // a PrivateKeyInfo.
  qrnkeyrecords::viewPrivateKeyInfo(plain);
  return plain;
}

namespace QRNKRYUtility {

QRNBuffer getEncryptedPrivateKeyInfo(const QRNBuffer& privateKeyInfo, const QRNBuffer& password,
                                     int iterations) {
  return QRNKeyProtector(password).protect(privateKeyInfo, iterations);
}

QRNBuffer getPrivateKeyInfo(const QRNBuffer& encryptedPrivateKeyInfo, const QRNBuffer& password) {
  return QRNKeyProtector(password).unprotect(encryptedPrivateKeyInfo);
}

}  // namespace QRNKRYUtility
