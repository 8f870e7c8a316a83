// p11bench: the workloads on one module's session. Every output is checked
// once against OpenSSL before it is timed; what differs is noted (never a
// failure). Keys are session objects (or, for tokenKeys, the signature key
// pairs token objects) made on first use and kept; cleanup() destroys every
// object made here.
#ifndef P11BENCH_MODULE_SIDE_H
#define P11BENCH_MODULE_SIDE_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "inputs.h"
#include "measure.h"
#include "module.h"
#include "ossl.h"

namespace p11bench {

// A session key pair of a ModuleSide, or why it could not be made (error
// of function).
struct KeyPair {
  CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, priv = CK_INVALID_HANDLE;
  CK_RV error = CKR_OK;
  std::string function;
};

class ModuleSide {
 public:
  // m, in and notes must outlive this and every Op made here; notes get
  // "<name>: <text>" lines.
  ModuleSide(Module& m, std::string name, const Inputs& in, std::vector<std::string>& notes,
             bool tokenKeys = false)
      : m_(m), name_(std::move(name)), in_(in), notes_(notes), tokenKeys_(tokenKeys) {}

  const std::string& name() const { return name_; }

  // Signs with CKM_SHA1_RSA_PKCS or CKM_RSA_PKCS (RSA-2048), CKM_ECDSA_SHA256
  // or CKM_ECDSA (P-256); the prepared-digest mechanisms sign the digest of
  // the message, so each signature is checked by verifying the message.
  Op sign(CK_MECHANISM_TYPE mechanism);
  // Generates an RSA-2048 session key pair and destroys it.
  Op rsaKeygen();
  // CKM_AES_CBC_PAD over the bulk input: one C_Encrypt when partBytes
  // covers it, else updates of partBytes.
  Op aesEncrypt(size_t partBytes);
  // CKM_AES_GCM (AES-256, a 12-byte IV, no additional data, a 128-bit
  // tag) over the bulk input: one C_EncryptInit + C_Encrypt. On the
  // module's secret-key session.
  Op gcmEncrypt();
  // CKM_SHA256_HMAC with a generic-secret key of 32 bytes over 64 bytes: a
  // fresh C_SignInit + C_Sign per call. On the secret-key session.
  Op hmacSha256();
  // CKM_SHA256 over the bulk input.
  Op sha256();
  // Grows the set of objects "obj-0".."obj-<count-1>" to count, and returns
  // a search for "obj-<count/2>".
  Op search(size_t count);
  // C_GenerateRandom of length bytes.
  Op random(size_t length);
  // C_GetAttributeValue of the CKA_LABEL of a token object.
  Op tokenLabel();
  // A search (init, one C_FindObjects, final) that finds that token object.
  Op findTokenObject();
  // Destroys every object made here; failures are noted.
  void cleanup();

 private:
  void note(const std::string& text) { notes_.push_back(name_ + ": " + text); }

  // Key pairs are made once; a failure is remembered and repeated.
  const KeyPair& keyPair(std::optional<KeyPair>& slot, bool rsa);
  const KeyPair& rsaKey() { return keyPair(rsa_, true); }
  const KeyPair& ecKey() { return keyPair(ec_, false); }
  CK_OBJECT_HANDLE aesKey();
  // A session secret key made once by C_CreateObject on the secret-key
  // session (a failure is remembered and repeated).
  struct SecretKey {
    std::optional<CK_OBJECT_HANDLE> handle;
    CK_RV error = CKR_OK;
  };
  CK_OBJECT_HANDLE secretKey(SecretKey& key, CK_KEY_TYPE type, const Bytes& value,
                             CK_ATTRIBUTE_TYPE usage);
  // The public key of the token EC key pair labelled "p11bench", made on
  // first use.
  CK_OBJECT_HANDLE tokenObject();

  // module_check.cpp: the module's output read back and checked.
  Bytes attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type);
  // The module's public key as an OpenSSL key.
  PKey publicKey(const KeyPair& kp, bool rsa);
  // Notes a signature that does not verify; a key that cannot be read
  // back is noted too, and does not stop the workload.
  void checkSignature(const KeyPair& kp, bool rsa, CK_MECHANISM_TYPE mechanism, Bytes sig);

  Module& m_;
  std::string name_;
  const Inputs& in_;
  std::vector<std::string>& notes_;
  bool tokenKeys_;
  std::optional<KeyPair> rsa_, ec_;
  std::optional<CK_OBJECT_HANDLE> aes_;
  CK_RV aesError_ = CKR_OK;
  SecretKey gcmKey_, hmacKey_;
  std::optional<KeyPair> token_;
  std::vector<CK_OBJECT_HANDLE> objects_;
};

// An RSA-2048 (F4) or EC P-256 pair for signing on the session; session
// objects, or token objects with tokenKeys. Returns C_GenerateKeyPair's
// answer.
CK_RV generateSigningPair(Module& m, CK_SESSION_HANDLE session, bool rsa, bool tokenKeys,
                          CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv);

// A template entry for a value (its bytes in memory) or for n bytes at p.
template <typename T>
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, T& value) {
  return {type, &value, sizeof value};
}
inline CK_ATTRIBUTE attrBytes(CK_ATTRIBUTE_TYPE type, const void* p, size_t n) {
  return {type, const_cast<void*>(p), n};
}

}  // namespace p11bench

#endif
