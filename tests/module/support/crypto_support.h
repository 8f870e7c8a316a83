// Support for the tests of the cryptographic entry points: a fixture that
// runs one operation of each kind (encrypt, decrypt, sign, digest) single-part
// or in update pieces, with the length protocol of the entry points, and the
// tools to check results outside the module with OpenSSL (public keys rebuilt
// from the attributes the module answers, r||s turned into DER).
#ifndef QRN_TESTS_MODULE_CRYPTO_SUPPORT_H
#define QRN_TESTS_MODULE_CRYPTO_SUPPORT_H

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/qrnosslptr.h"
#include "object_support.h"

namespace qrntest {

// Bytes from hexadecimal text; blanks between the digits are ignored.
Bytes hexBytes(std::string_view text);
// unit repeated times times.
Bytes repeated(const Bytes& unit, size_t times);
// The first n bytes (all when shorter).
Bytes prefix(const Bytes& bytes, size_t n);

enum class Op { Encrypt, Decrypt, Sign, Digest };
const char* opName(Op op);

struct OpResult {
  CK_RV rv = CKR_GENERAL_ERROR;  // the first call that did not answer CKR_OK, else CKR_OK
  Bytes out;
};

struct KeyPairHandles {
  CK_RV rv = CKR_GENERAL_ERROR;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
};

// DER OBJECT IDENTIFIERs of the named curves used here.
Bytes p384Params();

// A logged-in user on a fresh token with an empty object store.
class CryptoTest : public ObjectTest {
 protected:
  void SetUp() override;

  // C_EncryptInit, C_DecryptInit, C_SignInit or C_DigestInit (key ignored)
  // with the mechanism and its parameter bytes (none when empty).
  CK_RV init(Op op, CK_MECHANISM_TYPE mechanism, const Bytes& parameter,
             CK_OBJECT_HANDLE key = CK_INVALID_HANDLE, CK_SESSION_HANDLE session = 0);
  // The single-part call: first without a buffer (the length), then with a
  // buffer of exactly that length.
  OpResult single(Op op, const Bytes& input, CK_SESSION_HANDLE session = 0);
  // Update calls of chunk bytes each, then the final call. Encryption and
  // decryption pass every update a buffer with room for its output and
  // collect it; the final part is fetched with the final call's own length
  // protocol (a query answers 1024 for them, so a buffer of 1024 is given).
  OpResult parts(Op op, const Bytes& input, size_t chunk, CK_SESSION_HANDLE session = 0);
  // init, then single (chunk 0) or parts.
  OpResult run(Op op, CK_MECHANISM_TYPE mechanism, const Bytes& parameter, CK_OBJECT_HANDLE key,
               const Bytes& input, size_t chunk = 0, CK_SESSION_HANDLE session = 0);

  // A session secret key with the value.
  CK_OBJECT_HANDLE secretKey(CK_KEY_TYPE type, const Bytes& value);
  // C_GenerateKeyPair with the mechanism (no parameter) and templates.
  KeyPairHandles generate(CK_MECHANISM_TYPE mechanism, Attrs publicTemplate, Attrs privateTemplate,
                          CK_SESSION_HANDLE session = 0);
  // Session key pairs that must be generated: RSA of bits bits, DSA of
  // primeBits bits, EC on the curve of the DER parameters.
  KeyPairHandles rsaPair(CK_ULONG bits, const std::string& label = "rsa");
  KeyPairHandles dsaPair(CK_ULONG primeBits, const std::string& label = "dsa");
  KeyPairHandles ecPair(const Bytes& curve, const std::string& label = "ec");
};

// ---- outside the module -----------------------------------------------------

using Pkey = QRNOsslPtr<EVP_PKEY, EVP_PKEY_free>;

// A new key made by OpenSSL: "RSA" with bits, or "EC" on the named curve.
Pkey opensslRsaKey(int bits);
Pkey opensslEcKey(const char* curve);
// The eight components of an OpenSSL RSA private key.
RsaKey rsaParts(EVP_PKEY* key);

// A DSA key made by OpenSSL: its numbers (big-endian, no leading zero
// bytes) and the key itself.
struct DsaKey {
  Bytes p, q, g;  // the domain
  Bytes y;        // the public value
  Bytes x;        // the private value
  Pkey pkey;
};
// A DSA key on a new domain with a prime and a subprime of these sizes,
// made once per process and pair of sizes. Fails the calling test (and
// gives empty numbers) when OpenSSL fails.
const DsaKey& opensslDsaKey(int primeBits, int subprimeBits);

// Public keys from their components (big-endian numbers).
Pkey rsaPublicKey(const Bytes& n, const Bytes& e);
Pkey dsaPublicKey(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& y);
// An EC public key from the DER curve parameters and the DER BIT STRING of
// the point (tag 0x03, as this module answers CKA_EC_POINT).
Pkey ecPublicKey(const Bytes& params, const Bytes& pointBitString);
// The DER SubjectPublicKeyInfo of a key.
Bytes spkiOf(EVP_PKEY* key);

// A DER element with its tag, length and contents.
Bytes derElement(CK_BYTE tag, const Bytes& contents);
// r || s (two halves of equal length) as the DER SEQUENCE of two INTEGERs
// that DSA and ECDSA verifiers take.
Bytes rsToDer(const Bytes& rs);

// The digest of data by OpenSSL (name as OpenSSL spells it), or by nettle
// for "MD2", which OpenSSL does not offer.
Bytes digestOf(const std::string& name, const Bytes& data);
// The DER DigestInfo of a digest named as above.
Bytes digestInfo(const std::string& name, const Bytes& digest);
// OpenSSL's verification of a DER signature (DSA, ECDSA) or a PKCS #1 one
// (RSA) over message with the digest.
bool opensslVerifies(EVP_PKEY* key, const std::string& digest, const Bytes& message,
                     const Bytes& signature);
// RSA public-key decryption of a PKCS #1 type 1 block: what was signed.
// Empty when the block does not open.
Bytes rsaRecover(EVP_PKEY* key, const Bytes& signature);
// RSA PKCS #1 v1.5 encryption and decryption by OpenSSL. Empty on failure.
Bytes rsaEncrypt(EVP_PKEY* key, const Bytes& plain);
Bytes rsaDecrypt(EVP_PKEY* key, const Bytes& cipher);

}  // namespace qrntest

#endif
