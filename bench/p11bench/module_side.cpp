/*
 * Builds the operations that are timed on one module. A workload method prepares its key and
 * buffers, usually runs the operation once and compares the result with OpenSSL's, and returns a
 * closure that repeats just the Cryptoki calls. The closures hold raw object handles, shared
 * output buffers and references into the inputs, so they must not run after cleanup() or outlive
 * the inputs. Keys are made on first use and kept with their error code, so a failed creation is
 * reported again instead of retried. The AES-GCM and HMAC work uses the module's secret-key
 * session, the rest its main one.
 */
#include "module_side.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "errors.h"

namespace p11bench {
namespace {

// The DER of the object identifier prime256v1.
const unsigned char kP256Oid[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
// The RSA public exponent as a Cryptoki big integer, most significant byte first.
const unsigned char kF4[] = {0x01, 0x00, 0x01};
// Shared by the creation of the token key pair, the label check and the search, which must agree
// on it. Its length is taken with strlen, so no NUL becomes part of the attribute.
const char* const kTokenObjectLabel = "p11bench";

}  // namespace

// Key creation, the first signature and its check happen here, outside the timed closure. An error
// in key creation or signing is thrown before an Op exists, while a bad signature only adds a
// note.
Op ModuleSide::sign(CK_MECHANISM_TYPE mechanism) {
  const bool rsa = mechanism == CKM_SHA1_RSA_PKCS || mechanism == CKM_RSA_PKCS;
  const KeyPair& kp = rsa ? rsaKey() : ecKey();
  // The prepared-digest mechanisms sign the digest of the message, so one
  // check (verify the message) serves all four.
  const Bytes& data = mechanism == CKM_RSA_PKCS ? in_.digestInfo
                      : mechanism == CKM_ECDSA  ? in_.messageSha256
                                                : in_.message;
  // On the heap and shared, because the closure is copied into the returned Op and outlives this
  // call. 512 bytes leave room for the 256 bytes of an RSA-2048 signature and the 64 of a P-256
  // one.
  auto sig = std::make_shared<Bytes>(512);
  CK_FUNCTION_LIST* f = &m_.f();
  const CK_SESSION_HANDLE s = m_.session();
  // The handle is copied, so the closure does not depend on the KeyPair.
  const CK_OBJECT_HANDLE key = kp.priv;
  // Returns the signature's length.
  auto signOnce = [f, s, key, mechanism, sig, &data]() -> size_t {
    CK_MECHANISM mech{mechanism, nullptr, 0};
    ck(f->C_SignInit(s, &mech, key), "C_SignInit");
    // C_Sign takes the buffer's size in n and puts the signature's length there, so n has to be
    // set anew for each call.
    CK_ULONG n = sig->size();
    ck(f->C_Sign(s, const_cast<CK_BYTE_PTR>(data.data()), data.size(), sig->data(), &n), "C_Sign");
    return n;
  };
  const size_t n = signOnce();
  checkSignature(kp, rsa, mechanism, Bytes(sig->begin(), sig->begin() + static_cast<long>(n)));
  return [signOnce] { signOnce(); };
}

Op ModuleSide::rsaKeygen() {
  CK_FUNCTION_LIST* f = &m_.f();
  const CK_SESSION_HANDLE s = m_.session();
  // Nothing is checked or run in advance: the first generation happens when the Op is called. The
  // templates point at locals of the closure, which live until C_GenerateKeyPair has returned.
  return [f, s] {
    CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_ATTRIBUTE pub[] = {attr(CKA_TOKEN, no), attr(CKA_VERIFY, yes), attr(CKA_MODULUS_BITS, bits)};
    CK_ATTRIBUTE priv[] = {attr(CKA_TOKEN, no), attr(CKA_PRIVATE, yes), attr(CKA_SENSITIVE, yes),
                           attr(CKA_SIGN, yes)};
    CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE, hPriv = CK_INVALID_HANDLE;
    ck(f->C_GenerateKeyPair(s, &mech, pub, std::size(pub), priv, std::size(priv), &hPub, &hPriv),
       "C_GenerateKeyPair");
    // Both objects are destroyed before either result is looked at, so a failure on the public key
    // does not leave the private key behind. The first error wins. These keys are not recorded for
    // cleanup(), and destroying them is part of the timed operation.
    const CK_RV r1 = f->C_DestroyObject(s, hPub);
    const CK_RV r2 = f->C_DestroyObject(s, hPriv);
    ck(r1 != CKR_OK ? r1 : r2, "C_DestroyObject");
  };
}

// partBytes must be above zero, because the multi-part loop advances by it. A value equal to or
// above the input size selects the single C_Encrypt.
Op ModuleSide::aesEncrypt(size_t partBytes) {
  const CK_OBJECT_HANDLE key = aesKey();
  CK_FUNCTION_LIST* f = &m_.f();
  const CK_SESSION_HANDLE s = m_.session();
  // PKCS#7 padding adds a whole block when the input is a multiple of 16. The 1048576-byte bulk
  // input therefore gives 1048592 bytes, exactly this size.
  auto out = std::make_shared<Bytes>(in_.bulk.size() + 16);
  const Inputs& in = in_;
  const bool single = partBytes >= in.bulk.size();
  // Returns the number of bytes written to *out.
  auto encrypt = [f, s, key, out, partBytes, single, &in]() -> size_t {
    CK_MECHANISM mech{CKM_AES_CBC_PAD, const_cast<CK_BYTE_PTR>(in.aesIv.data()), in.aesIv.size()};
    ck(f->C_EncryptInit(s, &mech, key), "C_EncryptInit");
    CK_BYTE_PTR src = const_cast<CK_BYTE_PTR>(in.bulk.data());
    if (single) {
      CK_ULONG n = out->size();
      ck(f->C_Encrypt(s, src, in.bulk.size(), out->data(), &n), "C_Encrypt");
      return n;
    }
    // off counts the bytes the module has written, p the bytes it has been given. The two can
    // differ, since a padding mechanism may hold back a block until C_EncryptFinal, so output is
    // placed by off and not by p.
    size_t off = 0;
    // With parts of 65536 bytes the 1 MiB input takes 16 updates. The std::min shortens the last
    // part when partBytes does not divide the input.
    for (size_t p = 0; p < in.bulk.size(); p += partBytes) {
      // n goes in as the room left in the buffer and comes back as the bytes written by this
      // update.
      CK_ULONG n = out->size() - off;
      ck(f->C_EncryptUpdate(s, src + p, std::min(partBytes, in.bulk.size() - p), out->data() + off,
                            &n),
         "C_EncryptUpdate");
      off += n;
    }
    CK_ULONG n = out->size() - off;
    ck(f->C_EncryptFinal(s, out->data() + off, &n), "C_EncryptFinal");
    return off + n;
  };
  const size_t n = encrypt();
  if (Bytes(out->begin(), out->begin() + static_cast<long>(n)) != in.expectedCiphertext())
    note(std::string("AES-128-CBC-PAD ") + (single ? "single-part" : "multi-part") +
         " ciphertext differs from OpenSSL's");
  return [encrypt] { encrypt(); };
}

Op ModuleSide::gcmEncrypt() {
  const CK_OBJECT_HANDLE key = secretKey(gcmKey_, CKK_AES, in_.aes256Key, CKA_ENCRYPT);
  CK_FUNCTION_LIST* f = &m_.f();
  const CK_SESSION_HANDLE s = m_.secretSession();
  // GCM does not pad: the ciphertext is as long as the input, and the extra 16 bytes take the tag
  // that is appended to it.
  auto out = std::make_shared<Bytes>(in_.bulk.size() + 16);
  const Inputs& in = in_;
  // Returns the number of bytes written to *out. One IV for every run: the
  // key and its ciphertexts are thrown away.
  auto encrypt = [f, s, key, out, &in]() -> size_t {
    // The IV is given by its length in bytes and again in bits, 12 and 96 here. The last field is
    // the tag length in bits: 128 makes the 16 bytes reserved in the output buffer.
    CK_GCM_PARAMS gcm{const_cast<CK_BYTE_PTR>(in.gcmIv.data()), in.gcmIv.size(), in.gcmIv.size() * 8,
                      nullptr, 0, 128};
    CK_MECHANISM mech{CKM_AES_GCM, &gcm, sizeof gcm};
    ck(f->C_EncryptInit(s, &mech, key), "C_EncryptInit");
    CK_ULONG n = out->size();
    ck(f->C_Encrypt(s, const_cast<CK_BYTE_PTR>(in.bulk.data()), in.bulk.size(), out->data(), &n),
       "C_Encrypt");
    return n;
  };
  const size_t n = encrypt();
  if (Bytes(out->begin(), out->begin() + static_cast<long>(n)) != in.expectedGcm())
    note("AES-256-GCM ciphertext and tag differ from OpenSSL's");
  return [encrypt] { encrypt(); };
}

Op ModuleSide::hmacSha256() {
  // Created as a generic secret with CKA_SIGN, since Cryptoki computes a MAC through the signing
  // functions.
  const CK_OBJECT_HANDLE key = secretKey(hmacKey_, CKK_GENERIC_SECRET, in_.hmacKey, CKA_SIGN);
  CK_FUNCTION_LIST* f = &m_.f();
  const CK_SESSION_HANDLE s = m_.secretSession();
  const Inputs& in = in_;
  auto sign = [f, s, key, &in]() -> Bytes {
    CK_MECHANISM mech{CKM_SHA256_HMAC, nullptr, 0};
    ck(f->C_SignInit(s, &mech, key), "C_SignInit");
    Bytes mac(32);
    CK_ULONG n = mac.size();
    ck(f->C_Sign(s, const_cast<CK_BYTE_PTR>(in.macInput.data()), in.macInput.size(), mac.data(),
                 &n),
       "C_Sign");
    // Cut to the length the module reported, so that a short MAC counts as a difference instead of
    // being compared with zero padding.
    mac.resize(n);
    return mac;
  };
  if (sign() != in.expectedHmac()) note("HMAC-SHA256 differs from OpenSSL's");
  return [sign] { sign(); };
}

Op ModuleSide::sha256() {
  CK_FUNCTION_LIST* f = &m_.f();
  const CK_SESSION_HANDLE s = m_.session();
  const Inputs& in = in_;
  auto digest = [f, s, &in] {
    CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
    ck(f->C_DigestInit(s, &mech), "C_DigestInit");
    // Larger than the 32 bytes of a SHA-256 digest; the resize below cuts it to the reported
    // length before the comparison.
    Bytes h(64);
    CK_ULONG n = h.size();
    ck(f->C_Digest(s, const_cast<CK_BYTE_PTR>(in.bulk.data()), in.bulk.size(), h.data(), &n),
       "C_Digest");
    h.resize(n);
    return h;
  };
  if (digest() != in.expectedDigest()) note("SHA-256 digest differs from OpenSSL's");
  return [digest] { digest(); };
}

// The objects are kept between calls, so rising counts only add what is missing: 10 and then 100
// creates 10 and then 90. A count below the present number creates nothing and searches the larger
// set.
Op ModuleSide::search(size_t count) {
  CK_FUNCTION_LIST* f = &m_.f();
  const CK_SESSION_HANDLE s = m_.session();
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_AES;
  CK_BBOOL no = CK_FALSE;
  while (objects_.size() < count) {
    // The present size numbers the next object, which keeps the labels unique; the check for
    // exactly one match relies on that.
    const std::string label = "obj-" + std::to_string(objects_.size());
    const Bytes value = randomBytes(16);
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, cls), attr(CKA_KEY_TYPE, type),
                        attrBytes(CKA_VALUE, value.data(), value.size()), attr(CKA_TOKEN, no),
                        attrBytes(CKA_LABEL, label.data(), label.size())};
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ck(f->C_CreateObject(s, t, std::size(t), &h), "C_CreateObject");
    // Recorded at once, so cleanup() also destroys the objects made before a later creation fails.
    objects_.push_back(h);
  }
  // For a count of 10 this is "obj-5", among "obj-0" to "obj-9".
  auto label = std::make_shared<std::string>("obj-" + std::to_string(count / 2));
  auto find = [f, s, label]() -> CK_ULONG {
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, secret),
                        attrBytes(CKA_LABEL, label->data(), label->size())};
    ck(f->C_FindObjectsInit(s, t, std::size(t)), "C_FindObjectsInit");
    CK_OBJECT_HANDLE found[16];
    CK_ULONG n = 0;
    const CK_RV rv = f->C_FindObjects(s, found, std::size(found), &n);
    // The search is ended before either result is checked. If an error from C_FindObjects were
    // thrown first, the search would stay active on the session and the next C_FindObjectsInit
    // would be refused.
    const CK_RV rvFinal = f->C_FindObjectsFinal(s);
    ck(rv, "C_FindObjects");
    ck(rvFinal, "C_FindObjectsFinal");
    return n;
  };
  if (const CK_ULONG n = find(); n != 1)
    note("search among " + std::to_string(count) + " objects found " + std::to_string(n) +
         " objects, expected 1");
  return [find] { find(); };
}

Op ModuleSide::random(size_t length) {
  CK_FUNCTION_LIST* f = &m_.f();
  const CK_SESSION_HANDLE s = m_.session();
  // Random output has no reference to compare with, so this workload is returned without a trial
  // run.
  auto out = std::make_shared<Bytes>(length);
  return [f, s, out] { ck(f->C_GenerateRandom(s, out->data(), out->size()), "C_GenerateRandom"); };
}

Op ModuleSide::tokenLabel() {
  const CK_OBJECT_HANDLE h = tokenObject();
  CK_FUNCTION_LIST* f = &m_.f();
  const CK_SESSION_HANDLE s = m_.session();
  auto read = [f, s, h] {
    char label[64];
    CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
    // ulValueLen goes in as the buffer's size and comes back as the label's length. The string is
    // built from that length, because the attribute carries no NUL.
    ck(f->C_GetAttributeValue(s, h, &a, 1), "C_GetAttributeValue");
    return std::string(label, a.ulValueLen);
  };
  if (read() != kTokenObjectLabel) note("CKA_LABEL of the token object differs");
  return [read] { read(); };
}

Op ModuleSide::findTokenObject() {
  const CK_OBJECT_HANDLE h = tokenObject();
  CK_FUNCTION_LIST* f = &m_.f();
  const CK_SESSION_HANDLE s = m_.session();
  auto find = [f, s]() -> std::vector<CK_OBJECT_HANDLE> {
    // The private key of the pair has the same label, so the class is needed to narrow the search
    // to the public key.
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, cls), attr(CKA_TOKEN, yes),
                        attrBytes(CKA_LABEL, kTokenObjectLabel, std::strlen(kTokenObjectLabel))};
    ck(f->C_FindObjectsInit(s, t, std::size(t)), "C_FindObjectsInit");
    // Room for more than the one expected handle, so that another public token key with this label
    // shows up as a difference in the check.
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    const CK_RV rv = f->C_FindObjects(s, found, std::size(found), &n);
    const CK_RV rvFinal = f->C_FindObjectsFinal(s);
    ck(rv, "C_FindObjects");
    ck(rvFinal, "C_FindObjectsFinal");
    return {found, found + n};
  };
  if (find() != std::vector<CK_OBJECT_HANDLE>{h})
    note("the search for the token object did not find exactly it");
  return [find] { find(); };
}

// To be called after the last Op has run, since the Ops keep using the handles destroyed here. A
// failure does not stop the loop: the failures are counted and end in a single note with the first
// error.
void ModuleSide::cleanup() {
  std::vector<CK_OBJECT_HANDLE> all = objects_;
  objects_.clear();
  for (const std::optional<KeyPair>* kp : {&rsa_, &ec_, &token_}) {
    // A pair whose creation failed is present but normally still holds invalid handles, which are
    // skipped.
    if (*kp && (*kp)->pub != CK_INVALID_HANDLE) all.push_back((*kp)->pub);
    if (*kp && (*kp)->priv != CK_INVALID_HANDLE) all.push_back((*kp)->priv);
  }
  if (aes_ && *aes_ != CK_INVALID_HANDLE) all.push_back(*aes_);
  CK_RV first = CKR_OK;
  size_t failed = 0;
  auto destroy = [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    const CK_RV rv = m_.f().C_DestroyObject(s, h);
    if (rv != CKR_OK) {
      if (failed++ == 0) first = rv;
    }
  };
  for (CK_OBJECT_HANDLE h : all) destroy(m_.session(), h);
  // Kept out of the loop above because these two belong to the secret-key session, which may be on
  // another slot. They are added to the list only so that the total in the note is right.
  for (SecretKey* k : {&gcmKey_, &hmacKey_}) {
    if (k->handle && *k->handle != CK_INVALID_HANDLE) {
      all.push_back(*k->handle);
      destroy(m_.secretSession(), *k->handle);
    }
    k->handle.reset();
  }
  if (failed != 0)
    note("C_DestroyObject failed for " + std::to_string(failed) + " of " +
         std::to_string(all.size()) + " objects, first with " + rvName(first));
}

const KeyPair& ModuleSide::keyPair(std::optional<KeyPair>& slot, bool rsa) {
  if (!slot) {
    // Filled before the attempt, so a failure leaves an entry behind and later callers get the
    // same error without a second key generation.
    slot.emplace();
    const CK_RV rv = generateSigningPair(m_, m_.session(), rsa, tokenKeys_, slot->pub, slot->priv);
    if (rv != CKR_OK) {
      slot->error = rv;
      slot->function = "C_GenerateKeyPair";
    }
  }
  if (slot->error != CKR_OK) throw CkError(slot->error, slot->function.c_str());
  return *slot;
}

// Returns the code instead of throwing, so that keyPair() can store it. The attributes hold
// pointers to this function's locals, so the templates must not be used beyond this call.
CK_RV generateSigningPair(Module& m, CK_SESSION_HANDLE session, bool rsa, bool tokenKeys,
                          CK_OBJECT_HANDLE& pubOut, CK_OBJECT_HANDLE& privOut) {
  CK_MECHANISM mech{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE, token = tokenKeys ? CK_TRUE : CK_FALSE;
  CK_ULONG bits = 2048;
  std::vector<CK_ATTRIBUTE> pub = {attr(CKA_TOKEN, token), attr(CKA_VERIFY, yes)};
  if (rsa) {
    pub.push_back(attr(CKA_MODULUS_BITS, bits));
    pub.push_back(attrBytes(CKA_PUBLIC_EXPONENT, kF4, sizeof kF4));
  } else {
    pub.push_back(attrBytes(CKA_EC_PARAMS, kP256Oid, sizeof kP256Oid));
  }
  CK_ATTRIBUTE priv[] = {attr(CKA_TOKEN, token), attr(CKA_PRIVATE, yes), attr(CKA_SENSITIVE, yes),
                         attr(CKA_SIGN, yes)};
  return m.f().C_GenerateKeyPair(session, &mech, pub.data(), pub.size(), priv, std::size(priv),
                                 &pubOut, &privOut);
}

CK_OBJECT_HANDLE ModuleSide::aesKey() {
  if (!aes_) {
    // Marks the key as tried before C_CreateObject runs. Later calls skip the creation and either
    // return the handle or throw the stored error again.
    aes_ = CK_INVALID_HANDLE;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    // The key's value comes from the inputs rather than from the module's generator, so OpenSSL
    // can encrypt under the same key for the comparison.
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, cls), attr(CKA_KEY_TYPE, type),
                        attrBytes(CKA_VALUE, in_.aesKey.data(), in_.aesKey.size()),
                        attr(CKA_ENCRYPT, yes), attr(CKA_TOKEN, no)};
    aesError_ = m_.f().C_CreateObject(m_.session(), t, std::size(t), &*aes_);
  }
  ck(aesError_, "C_CreateObject");
  return *aes_;
}

// key is the member that remembers the result, so each secret needs its own. usage is the one
// operation the key is allowed: CKA_ENCRYPT for GCM, CKA_SIGN for HMAC.
CK_OBJECT_HANDLE ModuleSide::secretKey(SecretKey& key, CK_KEY_TYPE type, const Bytes& value,
                                       CK_ATTRIBUTE_TYPE usage) {
  if (!key.handle) {
    key.handle = CK_INVALID_HANDLE;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, cls), attr(CKA_KEY_TYPE, type),
                        attrBytes(CKA_VALUE, value.data(), value.size()), attr(usage, yes),
                        attr(CKA_TOKEN, no)};
    key.error = m_.f().C_CreateObject(m_.secretSession(), t, std::size(t), &*key.handle);
  }
  ck(key.error, "C_CreateObject");
  return *key.handle;
}

// Serves both the label read and the search, whichever runs first. The pair is made of token
// objects whatever tokenKeys_ says, and would stay on the token after the session closes if
// cleanup() did not destroy it.
CK_OBJECT_HANDLE ModuleSide::tokenObject() {
  if (!token_) {
    token_.emplace();
    CK_MECHANISM mech{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    const CK_ULONG n = std::strlen(kTokenObjectLabel);
    CK_ATTRIBUTE pub[] = {attr(CKA_TOKEN, yes), attrBytes(CKA_LABEL, kTokenObjectLabel, n),
                          attrBytes(CKA_EC_PARAMS, kP256Oid, sizeof kP256Oid)};
    CK_ATTRIBUTE priv[] = {attr(CKA_TOKEN, yes), attrBytes(CKA_LABEL, kTokenObjectLabel, n),
                           attr(CKA_PRIVATE, yes), attr(CKA_SIGN, yes)};
    const CK_RV rv = m_.f().C_GenerateKeyPair(m_.session(), &mech, pub, std::size(pub), priv,
                                              std::size(priv), &token_->pub, &token_->priv);
    if (rv != CKR_OK) {
      token_->error = rv;
      token_->function = "C_GenerateKeyPair";
    }
  }
  if (token_->error != CKR_OK) throw CkError(token_->error, token_->function.c_str());
  return token_->pub;
}

}  // namespace p11bench
