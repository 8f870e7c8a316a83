// The rules of a cryptographic operation's calls, one table per rule group,
// each case run for every mechanism the slot announces for the operation
// (C_GetMechanismList, C_GetMechanismInfo's flags) on a modern and a classic
// slot: an operation's life (what ends it, what a query and a too-small
// buffer keep, which calls may follow which), exact length queries, the
// checks at an operation's start (usage flag, key kind, parameter) and of
// its input's length, the dual-function updates, signatures with recovery,
// and C_SeedRandom. The classic answers are the module's long-standing
// ones.
//
// What an operation needs (a key, a parameter, input it takes) is one row
// of recipes() per mechanism; a mechanism a slot announces without a row
// fails the tables, and with its row it gets every case.
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto_support.h"

namespace qrntest {
namespace {

template <class Record>
Bytes recordBytes(const Record& record) {
  Bytes out(sizeof record);
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

// ---- what each mechanism needs ----------------------------------------------------

enum class KeyKind { None, Aes, Des, Des3, Generic, Rsa, Dsa, Ec, Ed25519, Unkeyable };

// How a mechanism takes its parameter.
enum class Takes {
  Nothing,   // none, and one given is not read
  Required,  // one of its own, which a wrong or missing one breaks
  Optional,  // one or none (EdDSA; the classic HMACs, whose parameter is the key)
};

struct Recipe {
  CK_MECHANISM_TYPE type;
  // The operations it is for (an HMAC type is a keyed digest and a
  // signature).
  CK_FLAGS kinds;
  std::string name;
  KeyKind key;
  Takes takes;
  Bytes parameter;          // a good one (empty: none)
  Bytes badParameter;       // for Required: one of the wrong length
  size_t input;             // bytes given to encrypt, sign or digest
  size_t block = 0;         // the input must be whole blocks of this size ...
  bool padded = false;      // ... except when encrypting
  bool randomized = false;  // two runs give different outputs
  bool performed = true;    // false: announced, but nothing performs it
};

constexpr size_t kRsaBytes = 128;  // the 1024-bit test keys

Bytes ivOf(size_t n) { return Bytes(n, 0x1F); }
Bytes oaepParameter() {
  return recordBytes(
      CK_RSA_PKCS_OAEP_PARAMS{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0});
}
Bytes pssParameter(CK_MECHANISM_TYPE hash, CK_RSA_PKCS_MGF_TYPE mgf) {
  return recordBytes(CK_RSA_PKCS_PSS_PARAMS{hash, mgf, 20});
}
Bytes ctrParameter() {
  CK_AES_CTR_PARAMS p{};
  p.ulCounterBits = 32;
  std::memset(p.cb, 0xC3, sizeof p.cb);
  return recordBytes(p);
}
Bytes gcmParameter() {
  static CK_BYTE iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  static CK_BYTE aad[5] = {'h', 'e', 'a', 'd', 'r'};
  return recordBytes(CK_GCM_PARAMS{iv, sizeof iv, 8 * sizeof iv, aad, sizeof aad, 128});
}
Bytes macLength(CK_ULONG length) { return recordBytes(length); }
Bytes cut(Bytes bytes) {
  bytes.pop_back();
  return bytes;
}

constexpr CK_FLAGS kAnyKind = ~CK_FLAGS{0};

Recipe none(CK_MECHANISM_TYPE type, std::string name, KeyKind key, size_t input) {
  return {type, kAnyKind, name, key, Takes::Nothing, {}, {}, input};
}
Recipe with(CK_MECHANISM_TYPE type, std::string name, KeyKind key, const Bytes& parameter,
            size_t input) {
  return {type, kAnyKind, name, key, Takes::Required, parameter, cut(parameter), input};
}
Recipe blocks(CK_MECHANISM_TYPE type, const char* name, KeyKind key, size_t block, bool padded,
              bool iv) {
  Recipe r = iv ? with(type, name, key, ivOf(block), padded ? 40 : 4 * block)
                : none(type, name, key, 4 * block);
  r.block = block;
  r.padded = padded;
  return r;
}
Recipe randomized(Recipe r) {
  r.randomized = true;
  return r;
}
Recipe optional(Recipe r) {
  r.takes = Takes::Optional;
  return r;
}
Recipe unperformed(CK_MECHANISM_TYPE type, const char* name) {
  Recipe r = none(type, name, KeyKind::Unkeyable, 16);
  r.performed = false;
  return r;
}

const std::vector<Recipe>& recipes() {
  static const std::vector<Recipe> table = [] {
    using K = KeyKind;
    std::vector<Recipe> t = {
        randomized(none(CKM_RSA_PKCS, "RSA PKCS #1", K::Rsa, 16)),
        randomized(with(CKM_RSA_PKCS_OAEP, "RSA OAEP", K::Rsa, oaepParameter(), 16)),
        none(CKM_RSA_X_509, "raw RSA", K::Rsa, kRsaBytes),
        none(CKM_MD2_RSA_PKCS, "MD2 with RSA", K::Rsa, 40),
        none(CKM_MD5_RSA_PKCS, "MD5 with RSA", K::Rsa, 40),
        none(CKM_SHA1_RSA_PKCS, "SHA-1 with RSA", K::Rsa, 40),
        none(CKM_SHA224_RSA_PKCS, "SHA-224 with RSA", K::Rsa, 40),
        none(CKM_SHA256_RSA_PKCS, "SHA-256 with RSA", K::Rsa, 40),
        none(CKM_SHA384_RSA_PKCS, "SHA-384 with RSA", K::Rsa, 40),
        none(CKM_SHA512_RSA_PKCS, "SHA-512 with RSA", K::Rsa, 40),
        randomized(with(CKM_RSA_PKCS_PSS, "RSA PSS", K::Rsa,
                        pssParameter(CKM_SHA256, CKG_MGF1_SHA256), 32)),
        randomized(with(CKM_SHA1_RSA_PKCS_PSS, "SHA-1 RSA PSS", K::Rsa,
                        pssParameter(CKM_SHA_1, CKG_MGF1_SHA1), 40)),
        randomized(with(CKM_SHA224_RSA_PKCS_PSS, "SHA-224 RSA PSS", K::Rsa,
                        pssParameter(CKM_SHA224, CKG_MGF1_SHA224), 40)),
        randomized(with(CKM_SHA256_RSA_PKCS_PSS, "SHA-256 RSA PSS", K::Rsa,
                        pssParameter(CKM_SHA256, CKG_MGF1_SHA256), 40)),
        randomized(with(CKM_SHA384_RSA_PKCS_PSS, "SHA-384 RSA PSS", K::Rsa,
                        pssParameter(CKM_SHA384, CKG_MGF1_SHA384), 40)),
        randomized(with(CKM_SHA512_RSA_PKCS_PSS, "SHA-512 RSA PSS", K::Rsa,
                        pssParameter(CKM_SHA512, CKG_MGF1_SHA512), 40)),
        randomized(none(CKM_DSA_SHA1, "DSA with SHA-1", K::Dsa, 40)),
        randomized(none(CKM_ECDSA, "ECDSA of a digest", K::Ec, 32)),
        randomized(none(CKM_ECDSA_SHA1, "ECDSA with SHA-1", K::Ec, 40)),
        randomized(none(CKM_ECDSA_SHA224, "ECDSA with SHA-224", K::Ec, 40)),
        randomized(none(CKM_ECDSA_SHA256, "ECDSA with SHA-256", K::Ec, 40)),
        randomized(none(CKM_ECDSA_SHA384, "ECDSA with SHA-384", K::Ec, 40)),
        randomized(none(CKM_ECDSA_SHA512, "ECDSA with SHA-512", K::Ec, 40)),
        optional(none(CKM_EDDSA, "EdDSA", K::Ed25519, 40)),
        none(CKM_MD2, "MD2", K::None, 40),
        none(CKM_MD5, "MD5", K::None, 40),
        none(CKM_SHA_1, "SHA-1", K::None, 40),
        none(CKM_SHA224, "SHA-224", K::None, 40),
        none(CKM_SHA256, "SHA-256", K::None, 40),
        none(CKM_SHA384, "SHA-384", K::None, 40),
        none(CKM_SHA512, "SHA-512", K::None, 40),
        none(CKM_RC4, "RC4", K::Unkeyable, 40),
        blocks(CKM_DES3_CBC_PAD, "3DES-CBC-PAD", K::Des3, 8, true, true),
        blocks(CKM_DES3_CBC, "3DES-CBC", K::Des3, 8, false, true),
        blocks(CKM_DES_CBC_PAD, "DES-CBC-PAD", K::Des, 8, true, true),
        blocks(CKM_DES_CBC, "DES-CBC", K::Des, 8, false, true),
        unperformed(CKM_RC2_CBC_PAD, "RC2-CBC-PAD"),
        unperformed(CKM_RC2_CBC, "RC2-CBC"),
        blocks(CKM_AES_CBC_PAD, "AES-CBC-PAD", K::Aes, 16, true, true),
        blocks(CKM_AES_CBC, "AES-CBC", K::Aes, 16, false, true),
        blocks(CKM_AES_ECB, "AES-ECB", K::Aes, 16, false, false),
        with(CKM_AES_CTR, "AES-CTR", K::Aes, ctrParameter(), 40),
        with(CKM_AES_GCM, "AES-GCM", K::Aes, gcmParameter(), 40),
        none(CKM_AES_CMAC, "AES-CMAC", K::Aes, 40),
        with(CKM_AES_CMAC_GENERAL, "AES-CMAC general", K::Aes, macLength(8), 40),
        blocks(CKM_DES3_ECB, "3DES-ECB", K::Des3, 8, false, false),
    };
    // The HMACs: keyed digests on a classic slot (the key is the
    // parameter), signatures of a secret key on a modern one (MD2's and
    // MD5's are keyed digests on both).
    const struct {
      CK_MECHANISM_TYPE plain, general;
      const char* name;
    } hmacs[] = {
        {CKM_MD2_HMAC, 0, "MD2 HMAC"},
        {CKM_MD5_HMAC, 0, "MD5 HMAC"},
        {CKM_SHA_1_HMAC, CKM_SHA_1_HMAC_GENERAL, "SHA-1 HMAC"},
        {CKM_SHA224_HMAC, CKM_SHA224_HMAC_GENERAL, "SHA-224 HMAC"},
        {CKM_SHA256_HMAC, CKM_SHA256_HMAC_GENERAL, "SHA-256 HMAC"},
        {CKM_SHA384_HMAC, CKM_SHA384_HMAC_GENERAL, "SHA-384 HMAC"},
        {CKM_SHA512_HMAC, CKM_SHA512_HMAC_GENERAL, "SHA-512 HMAC"},
    };
    for (const auto& h : hmacs) {
      Recipe keyed = optional(none(h.plain, h.name, K::None, 40));
      keyed.kinds = CKF_DIGEST;
      keyed.parameter = Bytes(16, 0x6B);
      t.push_back(keyed);
      if (h.general == 0) continue;
      Recipe mac = none(h.plain, h.name, K::Generic, 40);
      mac.kinds = CKF_SIGN | CKF_VERIFY;
      t.push_back(mac);
      t.push_back(with(h.general, std::string(h.name) + " general", K::Generic, macLength(10), 40));
    }
    return t;
  }();
  return table;
}

const Recipe* recipeOf(CK_MECHANISM_TYPE type, CK_FLAGS kind) {
  for (const Recipe& r : recipes()) {
    if (r.type == type && (r.kinds & kind) != 0) return &r;
  }
  return nullptr;
}

// The input of a recipe: a zero byte first (raw RSA then takes a
// modulus-sized input as a number below the modulus).
Bytes inputOf(size_t length) {
  Bytes data(length);
  for (size_t i = 1; i < length; ++i) data[i] = static_cast<CK_BYTE>(i * 7 + 1);
  return data;
}

// What a case expects on each profile.
struct Answer {
  CK_RV classic;
  CK_RV modern;
};

// ---- the operations ---------------------------------------------------------------

enum class Kind { Encrypt, Decrypt, Sign, Verify, Digest, SignRecover, VerifyRecover };

struct KindInfo {
  Kind kind;
  CK_FLAGS flag;
  const char* name;
  bool output;  // writes output (all but verification)
  bool parts;   // has updates and a final
  bool cipher;  // an encryption or decryption, whose updates write output
};
constexpr KindInfo kKinds[] = {
    {Kind::Encrypt, CKF_ENCRYPT, "encrypt", true, true, true},
    {Kind::Decrypt, CKF_DECRYPT, "decrypt", true, true, true},
    {Kind::Sign, CKF_SIGN, "sign", true, true, false},
    {Kind::Verify, CKF_VERIFY, "verify", false, true, false},
    {Kind::Digest, CKF_DIGEST, "digest", true, true, false},
    {Kind::SignRecover, CKF_SIGN_RECOVER, "sign with recovery", true, false, false},
    {Kind::VerifyRecover, CKF_VERIFY_RECOVER, "verify with recovery", true, false, false},
};

// One mechanism and one of its operations on the slot, ready to run.
struct Row {
  const Recipe* recipe;
  const KindInfo* kind;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  // The other half of the key's pair (a key of the same kind without the
  // usage), or a secret key of the kind with the usage flag false.
  CK_OBJECT_HANDLE unpermitted = CK_INVALID_HANDLE;
  // A key of another kind that the usage allows.
  CK_OBJECT_HANDLE otherKind = CK_INVALID_HANDLE;
  Bytes input{};      // the data, ciphertext or signature the operation takes
  Bytes signature{};  // verification: the signature of input
  Bytes expected{};   // decryption, recovery: what the output must be

  std::string name() const { return recipe->name + ", " + kind->name; }
};

class OperationRulesTest : public CryptoTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    CryptoTest::SetUp();
    if (HasFatalFailure()) return;
    if (modern()) {
      restartModule("Profile=modern\n");
      loginUser();
    }
  }

  bool modern() const { return std::string(GetParam()) == "modern"; }
  CK_RV expect(CK_RV classic, CK_RV modernRv) const { return modern() ? modernRv : classic; }
  // The functions a classic slot does not offer.
  bool offered(const KindInfo& k) const {
    return modern() ||
           (k.kind != Kind::Verify && k.kind != Kind::SignRecover && k.kind != Kind::VerifyRecover);
  }
  // True, after checking that its init answers CKR_FUNCTION_NOT_SUPPORTED,
  // for a row whose operation the slot does not offer.
  bool notOffered(const Row& row) {
    if (offered(*row.kind)) return false;
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, init(session(), row)) << "not offered";
    return true;
  }

  // ---- calls ----

  CK_RV initOp(CK_SESSION_HANDLE s, Kind kind, CK_MECHANISM_TYPE type, const Bytes& parameter,
               CK_OBJECT_HANDLE key) {
    Bytes p = parameter;
    CK_MECHANISM m{type, p.empty() ? nullptr : p.data(), static_cast<CK_ULONG>(p.size())};
    switch (kind) {
      case Kind::Encrypt:
        return f->C_EncryptInit(s, &m, key);
      case Kind::Decrypt:
        return f->C_DecryptInit(s, &m, key);
      case Kind::Sign:
        return f->C_SignInit(s, &m, key);
      case Kind::Verify:
        return f->C_VerifyInit(s, &m, key);
      case Kind::Digest:
        return f->C_DigestInit(s, &m);
      case Kind::SignRecover:
        return f->C_SignRecoverInit(s, &m, key);
      case Kind::VerifyRecover:
        return f->C_VerifyRecoverInit(s, &m, key);
    }
    return CKR_GENERAL_ERROR;
  }
  CK_RV init(CK_SESSION_HANDLE s, const Row& row) {
    return initOp(s, row.kind->kind, row.recipe->type, row.recipe->parameter, row.key);
  }

  // A null in is no data (a null pointer and length 0); a verification
  // checks signature.
  CK_RV singleOp(CK_SESSION_HANDLE s, Kind kind, const Bytes& in, CK_BYTE_PTR out, CK_ULONG* length,
                 const Bytes& signature = {}) {
    Bytes data = in;
    Bytes sig = signature;
    CK_BYTE_PTR d = data.empty() ? nullptr : data.data();
    const CK_ULONG n = static_cast<CK_ULONG>(data.size());
    switch (kind) {
      case Kind::Encrypt:
        return f->C_Encrypt(s, d, n, out, length);
      case Kind::Decrypt:
        return f->C_Decrypt(s, d, n, out, length);
      case Kind::Sign:
        return f->C_Sign(s, d, n, out, length);
      case Kind::Verify:
        return f->C_Verify(s, d, n, sig.empty() ? nullptr : sig.data(), sig.size());
      case Kind::Digest:
        return f->C_Digest(s, d, n, out, length);
      case Kind::SignRecover:
        return f->C_SignRecover(s, d, n, out, length);
      case Kind::VerifyRecover:
        return f->C_VerifyRecover(s, d, n, out, length);
    }
    return CKR_GENERAL_ERROR;
  }
  CK_RV updateOp(CK_SESSION_HANDLE s, Kind kind, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out,
                 CK_ULONG* length) {
    switch (kind) {
      case Kind::Encrypt:
        return f->C_EncryptUpdate(s, in, n, out, length);
      case Kind::Decrypt:
        return f->C_DecryptUpdate(s, in, n, out, length);
      case Kind::Sign:
        return f->C_SignUpdate(s, in, n);
      case Kind::Verify:
        return f->C_VerifyUpdate(s, in, n);
      case Kind::Digest:
        return f->C_DigestUpdate(s, in, n);
      default:
        return CKR_GENERAL_ERROR;
    }
  }
  CK_RV finalOp(CK_SESSION_HANDLE s, Kind kind, CK_BYTE_PTR out, CK_ULONG* length,
                const Bytes& signature = {}) {
    Bytes sig = signature;
    switch (kind) {
      case Kind::Encrypt:
        return f->C_EncryptFinal(s, out, length);
      case Kind::Decrypt:
        return f->C_DecryptFinal(s, out, length);
      case Kind::Sign:
        return f->C_SignFinal(s, out, length);
      case Kind::Verify:
        return f->C_VerifyFinal(s, sig.empty() ? nullptr : sig.data(), sig.size());
      case Kind::Digest:
        return f->C_DigestFinal(s, out, length);
      default:
        return CKR_GENERAL_ERROR;
    }
  }

  // The single-part call with room for any output; the output in *out.
  CK_RV single(CK_SESSION_HANDLE s, const Row& row, const Bytes& in, Bytes* out = nullptr) {
    Bytes buffer(4096);
    CK_ULONG length = buffer.size();
    const CK_RV rv = singleOp(s, row.kind->kind, in, buffer.data(), &length, row.signature);
    if (out != nullptr && rv == CKR_OK) *out = prefix(buffer, row.kind->output ? length : 0);
    return rv;
  }
  CK_RV single(CK_SESSION_HANDLE s, const Row& row) { return single(s, row, row.input); }
  // An update of bytes with room for any output, appended to *out.
  CK_RV update(CK_SESSION_HANDLE s, const Row& row, Bytes bytes, Bytes* out = nullptr) {
    Bytes buffer(4096);
    CK_ULONG length = buffer.size();
    const CK_RV rv = updateOp(s, row.kind->kind, bytes.empty() ? nullptr : bytes.data(),
                              bytes.size(), buffer.data(), &length);
    if (out != nullptr && rv == CKR_OK && row.kind->cipher) {
      out->insert(out->end(), buffer.begin(), buffer.begin() + static_cast<long>(length));
    }
    return rv;
  }
  CK_RV final(CK_SESSION_HANDLE s, const Row& row, Bytes* out = nullptr) {
    Bytes buffer(4096);
    CK_ULONG length = buffer.size();
    const CK_RV rv = finalOp(s, row.kind->kind, buffer.data(), &length, row.signature);
    if (out != nullptr && rv == CKR_OK && row.kind->output) {
      out->insert(out->end(), buffer.begin(), buffer.begin() + static_cast<long>(length));
    }
    return rv;
  }

  // A session of its own for each case, so that nothing one leaves
  // running reaches the next.
  CK_SESSION_HANDLE session() {
    const CK_SESSION_HANDLE s = openSession(slot);
    sessions_.push_back(s);
    return s;
  }
  void TearDown() override {
    for (const CK_SESSION_HANDLE s : sessions_) f->C_CloseSession(s);
    CryptoTest::TearDown();
  }

  // ---- keys and rows ----

  struct Pair {
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  };
  struct Keys {
    std::map<KeyKind, CK_OBJECT_HANDLE> secret;
    std::map<KeyKind, Pair> pairs;
    Pair rsaRecover;  // with CKA_SIGN_RECOVER and CKA_VERIFY_RECOVER
    Pair ecRecover;
  };

  Pair pairOf(const KeyPairHandles& k) { return {k.publicKey, k.privateKey}; }

  static CK_KEY_TYPE secretType(KeyKind kind) {
    switch (kind) {
      case KeyKind::Aes:
        return CKK_AES;
      case KeyKind::Des:
        return CKK_DES;
      case KeyKind::Des3:
        return CKK_DES3;
      default:
        return CKK_GENERIC_SECRET;
    }
  }
  static size_t secretLength(KeyKind kind) {
    return kind == KeyKind::Des ? 8 : kind == KeyKind::Des3 ? 24 : kind == KeyKind::Aes ? 16 : 32;
  }
  Attrs secretTemplate(KeyKind kind) {
    return secretKeyTemplate("operation key", Bytes(secretLength(kind), 0x4B), secretType(kind));
  }

  const Keys& keys() {
    if (keys_) return *keys_;
    Keys k;
    std::vector<KeyKind> secrets = {KeyKind::Aes, KeyKind::Des, KeyKind::Des3};
    if (modern()) secrets.push_back(KeyKind::Generic);
    for (const KeyKind kind : secrets) k.secret[kind] = mustCreate(secretTemplate(kind));
    k.pairs[KeyKind::Rsa] = pairOf(rsaPair(1024));
    k.pairs[KeyKind::Ec] = pairOf(ecPair(p256Params()));
    k.pairs[KeyKind::Dsa] = pairOf(dsaPair(1024));
    if (modern()) {
      const Bytes ed25519 = {0x06, 0x03, 0x2B, 0x65, 0x70};
      k.pairs[KeyKind::Ed25519] = pairOf(
          generate(CKM_EC_EDWARDS_KEY_PAIR_GEN, Attrs().bytes(CKA_EC_PARAMS, ed25519), Attrs()));
      k.rsaRecover =
          pairOf(generate(CKM_RSA_PKCS_KEY_PAIR_GEN,
                          Attrs().ulong(CKA_MODULUS_BITS, 1024).boolean(CKA_VERIFY_RECOVER, true),
                          Attrs().boolean(CKA_SIGN_RECOVER, true)));
      k.ecRecover = pairOf(
          generate(CKM_EC_KEY_PAIR_GEN,
                   Attrs().bytes(CKA_EC_PARAMS, p256Params()).boolean(CKA_VERIFY_RECOVER, true),
                   Attrs().boolean(CKA_SIGN_RECOVER, true)));
    }
    keys_ = std::move(k);
    return *keys_;
  }

  static bool usesPrivateHalf(Kind kind) {
    return kind == Kind::Decrypt || kind == Kind::Sign || kind == Kind::SignRecover;
  }
  static bool recovers(Kind kind) {
    return kind == Kind::SignRecover || kind == Kind::VerifyRecover;
  }

  // The key of a recipe for an operation, and its pair's other half.
  std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> keysFor(const Recipe& r, Kind kind) {
    const Keys& k = keys();
    if (const auto s = k.secret.find(r.key); s != k.secret.end()) return {s->second, 0};
    Pair pair;
    if (recovers(kind) && r.key == KeyKind::Rsa) {
      pair = k.rsaRecover;
    } else if (const auto p = k.pairs.find(r.key); p != k.pairs.end()) {
      pair = p->second;
    }
    return usesPrivateHalf(kind) ? std::pair{pair.privateKey, pair.publicKey}
                                 : std::pair{pair.publicKey, pair.privateKey};
  }

  // A key of another kind whose usage flags allow the operation: a secret
  // key (every flag true), or for signatures with recovery an EC pair made
  // for them.
  CK_OBJECT_HANDLE otherKindFor(const Recipe& r, Kind kind) {
    const Keys& k = keys();
    if (recovers(kind))
      return usesPrivateHalf(kind) ? k.ecRecover.privateKey : k.ecRecover.publicKey;
    return k.secret.at(r.key == KeyKind::Aes ? KeyKind::Des3 : KeyKind::Aes);
  }

  // Every performable mechanism and operation the slot announces, ready to
  // run: decryption takes the module's ciphertext, verification its
  // signature, recovery its recovering signature.
  std::vector<Row> rows(bool withUnperformable = false) {
    std::vector<Row> out;
    CK_ULONG count = 0;
    EXPECT_RV(CKR_OK, f->C_GetMechanismList(slot, nullptr, &count));
    std::vector<CK_MECHANISM_TYPE> types(count);
    EXPECT_RV(CKR_OK, f->C_GetMechanismList(slot, types.data(), &count));
    for (const CK_MECHANISM_TYPE type : types) {
      CK_MECHANISM_INFO info{};
      EXPECT_RV(CKR_OK, f->C_GetMechanismInfo(slot, type, &info));
      for (const KindInfo& kind : kKinds) {
        if ((info.flags & kind.flag) == 0) continue;
        const Recipe* recipe = recipeOf(type, kind.flag);
        if (recipe == nullptr) {
          ADD_FAILURE() << "no recipe for the announced mechanism " << hexNumber(type) << " ("
                        << kind.name << "): add its row to recipes()";
          continue;
        }
        const bool performable = recipe->performed && recipe->key != KeyKind::Unkeyable;
        if (!performable && !withUnperformable) continue;
        Row row{recipe, &kind};
        if (performable) prepare(row);
        out.push_back(row);
      }
    }
    return out;
  }

  void prepare(Row& row) {
    const Recipe& r = *row.recipe;
    const Kind kind = row.kind->kind;
    if (r.key != KeyKind::None) {
      std::tie(row.key, row.unpermitted) = keysFor(r, kind);
      row.otherKind = otherKindFor(r, kind);
    }
    const Bytes data = inputOf(r.input);
    row.input = data;
    if (!offered(*row.kind)) return;
    // The operation this one undoes, made by the module.
    auto made = [&](Kind by, CK_OBJECT_HANDLE key, const Bytes& in) {
      const CK_SESSION_HANDLE s = session();
      Bytes result;
      EXPECT_RV(CKR_OK, initOp(s, by, r.type, r.parameter, key)) << "making input";
      Row helper{&r, &kKinds[static_cast<int>(by)]};
      EXPECT_RV(CKR_OK, single(s, helper, in, &result)) << "making input";
      return result;
    };
    switch (kind) {
      case Kind::Decrypt:
        row.input = made(Kind::Encrypt, keysFor(r, Kind::Encrypt).first, data);
        row.expected = data;
        break;
      case Kind::Verify:
        row.signature = made(Kind::Sign, keysFor(r, Kind::Sign).first, data);
        break;
      case Kind::VerifyRecover:
        row.input = made(Kind::SignRecover, keysFor(r, Kind::SignRecover).first, data);
        row.expected = data;
        break;
      default:
        break;
    }
  }

  // Whether an operation's output is right: a decryption's or recovery's
  // is what was encrypted or signed; another's, for a mechanism that gives
  // one answer, what a second run gives.
  void expectRightOutput(const Row& row, const Bytes& output) {
    if (!row.expected.empty()) {
      EXPECT_EQ(hexOf(output), hexOf(row.expected));
      return;
    }
    if (row.recipe->randomized || !row.kind->output) return;
    const CK_SESSION_HANDLE s = session();
    Bytes again;
    ASSERT_RV(CKR_OK, init(s, row));
    ASSERT_RV(CKR_OK, single(s, row, row.input, &again));
    EXPECT_EQ(hexOf(output), hexOf(again)) << "another run gives another output";
  }

 private:
  std::optional<Keys> keys_;
  std::vector<CK_SESSION_HANDLE> sessions_;
};

INSTANTIATE_TEST_SUITE_P(Profiles, OperationRulesTest, ::testing::Values("classic", "modern"),
                         [](const auto& info) { return std::string(info.param); });

// ---- an operation's life ------------------------------------------------------------

TEST_P(OperationRulesTest, WhatEndsAnOperationAndWhatKeepsIt) {
  const std::vector<Row> all = rows();
  ASSERT_FALSE(all.empty());
  for (const Row& row : all) {
    SCOPED_TRACE(row.name());
    if (notOffered(row)) continue;
    const Kind kind = row.kind->kind;
    const CK_RV refusedLength = expect(CKR_FUNCTION_FAILED, CKR_ARGUMENTS_BAD);
    {
      SCOPED_TRACE("a single part that succeeds ends it");
      const CK_SESSION_HANDLE s = session();
      ASSERT_RV(CKR_OK, init(s, row));
      Bytes out;
      EXPECT_RV(CKR_OK, single(s, row, row.input, &out));
      expectRightOutput(row, out);
      EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, single(s, row));
    }
    if (row.kind->output) {
      SCOPED_TRACE("a length query keeps it, and so does a buffer too small");
      for (const bool query : {true, false}) {
        const CK_SESSION_HANDLE s = session();
        ASSERT_RV(CKR_OK, init(s, row));
        Bytes in = row.input;
        CK_ULONG length = 0;
        CK_BYTE one = 0;
        EXPECT_RV(query ? CKR_OK : CKR_BUFFER_TOO_SMALL,
                  singleOp(s, kind, in, query ? nullptr : &one, &length));
        // Classic takes a new init once the result is computed.
        EXPECT_RV(expect(CKR_OK, CKR_OPERATION_ACTIVE), init(s, row));
        Bytes out;
        EXPECT_RV(CKR_OK, single(s, row, row.input, &out));
        EXPECT_EQ(out.size(), length);
        expectRightOutput(row, out);
        EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, single(s, row));
      }
    }
    {
      SCOPED_TRACE("a refused single part ends it (classic: leaves it)");
      const CK_SESSION_HANDLE s = session();
      ASSERT_RV(CKR_OK, init(s, row));
      Bytes in = row.input;
      if (kind == Kind::Verify) {
        EXPECT_RV(CKR_ARGUMENTS_BAD, f->C_Verify(s, nullptr, 5, nullptr, 0));
      } else {
        EXPECT_RV(refusedLength, singleOp(s, kind, in, nullptr, nullptr));
      }
      EXPECT_RV(expect(CKR_OK, CKR_OPERATION_NOT_INITIALIZED), single(s, row));
    }
    if (!row.kind->parts) continue;
    const size_t half = row.input.size() / 2;
    const Bytes first = prefix(row.input, half);
    const Bytes rest(row.input.begin() + static_cast<long>(half), row.input.end());
    {
      SCOPED_TRACE("a final that succeeds ends it");
      const CK_SESSION_HANDLE s = session();
      ASSERT_RV(CKR_OK, init(s, row));
      Bytes out;
      EXPECT_RV(CKR_OK, update(s, row, first, &out));
      EXPECT_RV(CKR_OK, update(s, row, rest, &out));
      EXPECT_RV(CKR_OK, final(s, row, &out));
      expectRightOutput(row, out);
      // Classic: a cipher's final without an operation delivers nothing.
      EXPECT_RV(row.kind->cipher ? expect(CKR_OK, CKR_OPERATION_NOT_INITIALIZED)
                                 : CKR_OPERATION_NOT_INITIALIZED,
                final(s, row));
    }
    {
      SCOPED_TRACE("a refused update ends it (classic: leaves it)");
      const CK_SESSION_HANDLE s = session();
      ASSERT_RV(CKR_OK, init(s, row));
      EXPECT_RV(CKR_OK, update(s, row, row.input));
      CK_ULONG length = 16;
      CK_BYTE out[16];
      const CK_RV refusedData =
          kind == Kind::Decrypt ? CKR_ENCRYPTED_DATA_INVALID : CKR_DATA_INVALID;
      EXPECT_RV(expect(refusedData, CKR_ARGUMENTS_BAD),
                updateOp(s, kind, nullptr, 5, out, &length));
      EXPECT_RV(expect(CKR_OK, CKR_OPERATION_NOT_INITIALIZED), final(s, row));
    }
    {
      SCOPED_TRACE("a single part after an update is refused and ends it (classic: goes on)");
      const CK_SESSION_HANDLE s = session();
      ASSERT_RV(CKR_OK, init(s, row));
      Bytes out;
      EXPECT_RV(CKR_OK, update(s, row, first, &out));
      Bytes last;
      EXPECT_RV(expect(CKR_OK, CKR_OPERATION_ACTIVE), single(s, row, rest, &last));
      if (modern()) {
        EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, final(s, row));
      } else {
        out.insert(out.end(), last.begin(), last.end());
        expectRightOutput(row, out);
      }
    }
    if (row.kind->output) {
      SCOPED_TRACE("an update after a single part's query is refused and ends it");
      const CK_SESSION_HANDLE s = session();
      ASSERT_RV(CKR_OK, init(s, row));
      Bytes in = row.input;
      CK_ULONG length = 0;
      EXPECT_RV(CKR_OK, singleOp(s, kind, in, nullptr, &length));
      // Classic: a cipher's update hands out what is pending, and its final
      // nothing; the others' update finds the operation over, and their
      // final hands out the result.
      EXPECT_RV(modern()           ? CKR_OPERATION_ACTIVE
                : row.kind->cipher ? CKR_OK
                                   : CKR_OPERATION_NOT_INITIALIZED,
                update(s, row, first));
      EXPECT_RV(expect(CKR_OK, CKR_OPERATION_NOT_INITIALIZED), final(s, row));
    }
    {
      SCOPED_TRACE("an init while it runs is refused and leaves it alone");
      const CK_SESSION_HANDLE s = session();
      ASSERT_RV(CKR_OK, init(s, row));
      Bytes out;
      EXPECT_RV(CKR_OK, update(s, row, first, &out));
      EXPECT_RV(CKR_OPERATION_ACTIVE, init(s, row));
      EXPECT_RV(CKR_OK, update(s, row, rest, &out));
      EXPECT_RV(CKR_OK, final(s, row, &out));
      expectRightOutput(row, out);
    }
  }
}

// A verification ends with its answer, whether or not the signature
// verifies; an init of another kind does not touch a running one.
TEST_P(OperationRulesTest, AFailingStepEndsItsOperationOnly) {
  std::vector<Row> verifications;
  for (const Row& row : rows()) {
    if (row.kind->kind == Kind::Verify) verifications.push_back(row);
  }
  ASSERT_FALSE(verifications.empty());
  for (const Row& row : verifications) {
    SCOPED_TRACE(row.name());
    if (notOffered(row)) continue;
    Row damaged = row;
    damaged.signature.back() ^= 0x01;
    for (const bool inParts : {false, true}) {
      SCOPED_TRACE(inParts ? "in parts" : "single part");
      const CK_SESSION_HANDLE s = session();
      ASSERT_RV(CKR_OK, init(s, row));
      ASSERT_RV(CKR_OK, initOp(s, Kind::Digest, CKM_SHA_1, {}, 0));
      if (inParts) {
        EXPECT_RV(CKR_OK, update(s, row, row.input));
        EXPECT_RV(CKR_SIGNATURE_INVALID, final(s, damaged));
        EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, final(s, row));
      } else {
        EXPECT_RV(CKR_SIGNATURE_INVALID, single(s, damaged));
        EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, single(s, row));
      }
      // The digest of the same session goes on, and a new verification
      // starts.
      Row digest{recipeOf(CKM_SHA_1, CKF_DIGEST), &kKinds[static_cast<int>(Kind::Digest)]};
      EXPECT_RV(CKR_OK, single(s, digest, row.input));
      EXPECT_RV(CKR_OK, init(s, row));
      EXPECT_RV(CKR_OK, single(s, row));
    }
  }
}

// ---- exact lengths --------------------------------------------------------------

// A length query answers what the same call writes: a single part always;
// an update and a cipher's final on modern (classic: the input's length,
// and 1024). CKR_BUFFER_TOO_SMALL keeps the output: the retry writes it.
TEST_P(OperationRulesTest, ALengthQueryAnswersWhatTheCallWrites) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name());
    if (notOffered(row) || !row.kind->output) continue;
    const Kind kind = row.kind->kind;
    {
      SCOPED_TRACE("single part");
      const CK_SESSION_HANDLE s = session();
      ASSERT_RV(CKR_OK, init(s, row));
      Bytes in = row.input;
      CK_ULONG asked = 0;
      ASSERT_RV(CKR_OK, singleOp(s, kind, in, nullptr, &asked));
      if (asked > 0) {
        Bytes small(asked - 1);
        CK_ULONG length = small.size();
        EXPECT_RV(CKR_BUFFER_TOO_SMALL, singleOp(s, kind, in, small.data(), &length));
        EXPECT_EQ(length, asked) << "the length needed";
      }
      Bytes out(asked + 8, 0xEE);
      CK_ULONG length = static_cast<CK_ULONG>(out.size());
      ASSERT_RV(CKR_OK, singleOp(s, kind, in, out.data(), &length));
      EXPECT_EQ(length, asked);
      EXPECT_EQ(out[asked], 0xEE) << "nothing written past the output";
      expectRightOutput(row, prefix(out, length));
    }
    if (!row.kind->parts) continue;
    SCOPED_TRACE("in parts");
    const CK_SESSION_HANDLE s = session();
    ASSERT_RV(CKR_OK, init(s, row));
    Bytes all;
    for (size_t at = 0, piece = 1; at < row.input.size(); at += piece, piece = piece * 2 + 3) {
      Bytes part(row.input.begin() + static_cast<long>(at),
                 row.input.begin() + static_cast<long>(std::min(row.input.size(), at + piece)));
      SCOPED_TRACE("an update of " + std::to_string(part.size()) + " bytes");
      if (!row.kind->cipher) {
        EXPECT_RV(CKR_OK, update(s, row, part));
        continue;
      }
      CK_ULONG asked = 0;
      ASSERT_RV(CKR_OK, updateOp(s, kind, part.data(), part.size(), nullptr, &asked));
      if (!modern()) {
        EXPECT_EQ(asked, part.size()) << "classic answers the input's length";
      }
      Bytes out(part.size() + 64, 0xEE);
      CK_ULONG length = 0;
      CK_RV rv = updateOp(s, kind, part.data(), part.size(), out.data(), &length);
      if (rv == CKR_BUFFER_TOO_SMALL) {
        // The output is kept: the retry with room gives it.
        length = static_cast<CK_ULONG>(out.size());
        rv = updateOp(s, kind, part.data(), part.size(), out.data(), &length);
      }
      ASSERT_RV(CKR_OK, rv);
      if (modern()) {
        EXPECT_EQ(length, asked);
      }
      all.insert(all.end(), out.begin(), out.begin() + static_cast<long>(length));
    }
    CK_ULONG asked = 0;
    ASSERT_RV(CKR_OK, finalOp(s, kind, nullptr, &asked));
    if (row.kind->cipher && !modern()) {
      EXPECT_EQ(asked, 1024u) << "classic answers 1024";
    }
    if (asked > 0 && asked != 1024u) {
      Bytes small(asked - 1);
      CK_ULONG length = small.size();
      EXPECT_RV(CKR_BUFFER_TOO_SMALL, finalOp(s, kind, small.data(), &length));
      EXPECT_EQ(length, asked);
    }
    Bytes out(std::max<CK_ULONG>(asked, 1024) + 8, 0xEE);
    CK_ULONG length = static_cast<CK_ULONG>(out.size());
    ASSERT_RV(CKR_OK, finalOp(s, kind, out.data(), &length));
    if (modern() || !row.kind->cipher) {
      EXPECT_EQ(length, asked);
    }
    all.insert(all.end(), out.begin(), out.begin() + static_cast<long>(length));
    expectRightOutput(row, all);
  }
}

// ---- checks at an operation's start ---------------------------------------------------

TEST_P(OperationRulesTest, AnOperationStartChecksTheKeyTheParameterAndTheInput) {
  const CK_RV notPermitted = expect(CKR_OK, CKR_KEY_FUNCTION_NOT_PERMITTED);
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name());
    if (notOffered(row)) continue;
    const Recipe& r = *row.recipe;
    const Kind kind = row.kind->kind;
    // A refused start starts nothing.
    auto refused = [&](CK_RV expected, CK_OBJECT_HANDLE key, const Bytes& parameter,
                       const char* what) {
      SCOPED_TRACE(what);
      const CK_SESSION_HANDLE s = session();
      const CK_RV rv = initOp(s, kind, r.type, parameter, key);
      EXPECT_RV(expected, rv);
      if (rv != CKR_OK) {
        EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, single(s, row));
      }
    };
    if (row.key != CK_INVALID_HANDLE) {
      if (row.unpermitted != CK_INVALID_HANDLE) {
        // The other half of the pair, whose class has no such usage.
        SCOPED_TRACE("the pair's other half");
        const CK_SESSION_HANDLE s = session();
        const CK_RV rv = initOp(s, kind, r.type, r.parameter, row.unpermitted);
        // Classic looks at no usage flag: the library does what it can
        // with the key, RSA PKCS #1 with either half (a public key's
        // "signature" is a block type 2 encryption), and fails where it
        // needs the private half.
        const bool eitherHalf =
            r.type == CKM_RSA_PKCS && (kind == Kind::Encrypt || kind == Kind::Sign);
        EXPECT_RV(expect(eitherHalf ? CKR_OK : CKR_GENERAL_ERROR, CKR_KEY_FUNCTION_NOT_PERMITTED),
                  rv);
      } else if (kind != Kind::SignRecover && kind != Kind::VerifyRecover) {
        const CK_ATTRIBUTE_TYPE usage = kind == Kind::Encrypt   ? CKA_ENCRYPT
                                        : kind == Kind::Decrypt ? CKA_DECRYPT
                                        : kind == Kind::Sign    ? CKA_SIGN
                                                                : CKA_VERIFY;
        // Classic secret keys keep only CKA_ENCRYPT and CKA_DECRYPT.
        if (modern() || usage == CKA_ENCRYPT || usage == CKA_DECRYPT) {
          const CK_OBJECT_HANDLE key = mustCreate(secretTemplate(r.key).boolean(usage, false));
          refused(notPermitted, key, r.parameter, "the usage flag false");
        }
      }
      refused(CKR_KEY_TYPE_INCONSISTENT, row.otherKind, r.parameter, "a key of another kind");
    }
    const CK_OBJECT_HANDLE key = row.key;
    switch (r.takes) {
      case Takes::Nothing:
        refused(expect(CKR_OK, CKR_MECHANISM_PARAM_INVALID), key, Bytes(16, 0x33),
                "a parameter it does not take");
        break;
      case Takes::Required:
        // Classic answers what the library says of a bad IV, and ignores
        // the parameters of its other mechanisms.
        refused(modern()       ? CKR_MECHANISM_PARAM_INVALID
                : r.block != 0 ? CKR_GENERAL_ERROR
                               : CKR_OK,
                key, r.badParameter, "a parameter of the wrong length");
        refused(modern()       ? CKR_MECHANISM_PARAM_INVALID
                : r.block != 0 ? CKR_GENERAL_ERROR
                               : CKR_OK,
                key, {}, "no parameter");
        break;
      case Takes::Optional:
        break;
    }
    // Input that is not whole blocks, where no padding applies or padded
    // data is decrypted: refused at the end, before the cipher sees it,
    // and the operation is over.
    const bool blockInput =
        r.block != 0 && (kind == Kind::Decrypt || (kind == Kind::Encrypt && !r.padded));
    if (!blockInput) continue;
    const CK_RV lengthCode =
        expect(CKR_GENERAL_ERROR,
               kind == Kind::Decrypt ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE);
    const Bytes partial = prefix(row.input, row.input.size() - 1);
    {
      SCOPED_TRACE("single part of a partial block");
      const CK_SESSION_HANDLE s = session();
      ASSERT_RV(CKR_OK, init(s, row));
      EXPECT_RV(lengthCode, single(s, row, partial));
      EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, single(s, row));
    }
    {
      SCOPED_TRACE("parts ending in a partial block");
      const CK_SESSION_HANDLE s = session();
      ASSERT_RV(CKR_OK, init(s, row));
      EXPECT_RV(CKR_OK, update(s, row, partial));
      EXPECT_RV(lengthCode, final(s, row));
      EXPECT_RV(expect(CKR_OK, CKR_OPERATION_NOT_INITIALIZED), final(s, row));
    }
  }
}

// ---- dual-function updates -----------------------------------------------------

// Each dual-function update is both updates at once, for every cipher the
// slot announces, with the slot's first digest and first signature of a
// secret key as the other operation; a query or a too-small buffer feeds
// neither twice. Classic offers none of them.
TEST_P(OperationRulesTest, DualFunctionUpdatesAreBothUpdates) {
  CK_BYTE data[32] = {};
  CK_BYTE out[64];
  CK_ULONG length = sizeof out;
  if (!modern()) {
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED,
              f->C_DigestEncryptUpdate(rw, data, sizeof data, out, &length));
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED,
              f->C_DecryptDigestUpdate(rw, data, sizeof data, out, &length));
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED,
              f->C_SignEncryptUpdate(rw, data, sizeof data, out, &length));
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED,
              f->C_DecryptVerifyUpdate(rw, data, sizeof data, out, &length));
    return;
  }
  const std::vector<Row> all = rows();
  const Row* digest = nullptr;
  const Row* sign = nullptr;
  const Row* verify = nullptr;
  for (const Row& row : all) {
    const bool secret = keys().secret.count(row.recipe->key) != 0;
    if (row.kind->kind == Kind::Digest && digest == nullptr) digest = &row;
    if (row.kind->kind == Kind::Sign && secret && sign == nullptr) sign = &row;
    if (row.kind->kind == Kind::Verify && secret && verify == nullptr) verify = &row;
  }
  ASSERT_TRUE(digest != nullptr && sign != nullptr && verify != nullptr);

  using Dual = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
  const struct {
    const char* name;
    Kind cipher;
    const Row* second;
    Dual call;
  } duals[] = {
      {"C_DigestEncryptUpdate", Kind::Encrypt, digest, f->C_DigestEncryptUpdate},
      {"C_SignEncryptUpdate", Kind::Encrypt, sign, f->C_SignEncryptUpdate},
      {"C_DecryptDigestUpdate", Kind::Decrypt, digest, f->C_DecryptDigestUpdate},
      {"C_DecryptVerifyUpdate", Kind::Decrypt, verify, f->C_DecryptVerifyUpdate},
  };
  for (const Row& row : all) {
    for (const auto& d : duals) {
      if (row.kind->kind != d.cipher) continue;
      SCOPED_TRACE(row.name() + ", " + d.name);
      // What the cipher's updates give, piece by piece, alone.
      const size_t half = row.input.size() / 2;
      const Bytes pieces[] = {prefix(row.input, half),
                              Bytes(row.input.begin() + static_cast<long>(half), row.input.end())};
      Bytes released;
      Bytes whole;
      {
        const CK_SESSION_HANDLE s = session();
        ASSERT_RV(CKR_OK, init(s, row));
        for (const Bytes& p : pieces) ASSERT_RV(CKR_OK, update(s, row, p, &released));
        whole = released;
        ASSERT_RV(CKR_OK, final(s, row, &whole));
      }
      // The second operation takes the plaintext: the data when encrypting,
      // what the updates released when decrypting.
      const Bytes secondInput = d.cipher == Kind::Encrypt ? row.input : released;
      Row second = *d.second;
      if (second.kind->kind == Kind::Verify) {
        const CK_SESSION_HANDLE s = session();
        ASSERT_RV(CKR_OK, initOp(s, Kind::Sign, second.recipe->type, {}, second.key));
        Row signer{second.recipe, &kKinds[static_cast<int>(Kind::Sign)]};
        ASSERT_RV(CKR_OK, single(s, signer, secondInput, &second.signature));
      }

      const CK_SESSION_HANDLE s = session();
      ASSERT_RV(CKR_OK, init(s, row));
      // One of the two running is not enough, and changes nothing.
      Bytes first = pieces[0];
      length = sizeof out;
      EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, d.call(s, first.data(), first.size(), out, &length));
      ASSERT_RV(CKR_OK, init(s, second));
      Bytes got;
      for (Bytes p : pieces) {
        CK_ULONG asked = 0;
        ASSERT_RV(CKR_OK, d.call(s, p.data(), p.size(), nullptr, &asked));
        Bytes buffer(asked + 16);
        CK_ULONG n = 0;
        CK_RV rv = d.call(s, p.data(), p.size(), buffer.data(), &n);
        if (asked > 0) {
          EXPECT_RV(CKR_BUFFER_TOO_SMALL, rv);
          EXPECT_EQ(n, asked);
          n = static_cast<CK_ULONG>(buffer.size());
          rv = d.call(s, p.data(), p.size(), buffer.data(), &n);
        }
        ASSERT_RV(CKR_OK, rv);
        EXPECT_EQ(n, asked);
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
      }
      EXPECT_EQ(hexOf(got), hexOf(released));
      ASSERT_RV(CKR_OK, final(s, row, &got));
      if (!row.recipe->randomized) {
        EXPECT_EQ(hexOf(got), hexOf(whole));
      }
      Bytes result;
      ASSERT_RV(CKR_OK, final(s, second, &result));
      if (second.kind->kind != Kind::Verify) {
        // The second operation took its input once.
        const CK_SESSION_HANDLE t = session();
        ASSERT_RV(CKR_OK, init(t, second));
        Bytes alone;
        ASSERT_RV(CKR_OK, single(t, second, secondInput, &alone));
        EXPECT_EQ(hexOf(result), hexOf(alone));
      }
    }
  }
}

// ---- signatures with recovery ---------------------------------------------------------

// Every mechanism announced with CKF_SIGN_RECOVER signs so that
// CKF_VERIFY_RECOVER gives the data back, as C_Sign signs; a damaged or cut
// signature gives nothing back; keys need CKA_SIGN_RECOVER and
// CKA_VERIFY_RECOVER. Classic offers neither function and announces
// neither flag.
TEST_P(OperationRulesTest, SignaturesWithRecovery) {
  size_t announced = 0;
  for (const Row& row : rows(true)) {
    if (row.kind->kind != Kind::SignRecover) continue;
    ++announced;
    SCOPED_TRACE(row.name());
    const Recipe& r = *row.recipe;
    const CK_SESSION_HANDLE s = session();
    ASSERT_RV(CKR_OK, init(s, row));
    Bytes signature;
    ASSERT_RV(CKR_OK, single(s, row, row.input, &signature));
    EXPECT_EQ(signature.size(), kRsaBytes);
    // As C_Sign signs with the same key.
    ASSERT_RV(CKR_OK, initOp(s, Kind::Sign, r.type, {}, row.key));
    Bytes signedAlike;
    ASSERT_RV(CKR_OK,
              single(s, Row{&r, &kKinds[static_cast<int>(Kind::Sign)]}, row.input, &signedAlike));
    EXPECT_EQ(hexOf(signature), hexOf(signedAlike));

    const CK_OBJECT_HANDLE publicKey = keysFor(r, Kind::VerifyRecover).first;
    const Row recover{&r, &kKinds[static_cast<int>(Kind::VerifyRecover)], publicKey};
    ASSERT_RV(CKR_OK, init(s, recover));
    Bytes recovered;
    ASSERT_RV(CKR_OK, single(s, recover, signature, &recovered));
    EXPECT_EQ(hexOf(recovered), hexOf(row.input));
    if (r.type == CKM_RSA_PKCS) {
      const Pkey opened =
          rsaPublicKey(value(publicKey, CKA_MODULUS), value(publicKey, CKA_PUBLIC_EXPONENT));
      EXPECT_EQ(hexOf(rsaRecover(opened.get(), signature)), hexOf(row.input)) << "OpenSSL";
    }
    Bytes damaged = signature;
    damaged[10] ^= 0x40;
    const struct {
      const char* name;
      Bytes signature;
      CK_RV rv;
    } refused[] = {
        {"damaged", damaged, r.type == CKM_RSA_X_509 ? CKR_OK : CKR_SIGNATURE_INVALID},
        {"a byte short", prefix(signature, signature.size() - 1), CKR_SIGNATURE_LEN_RANGE},
        {"a byte long", concat(signature, {0}), CKR_SIGNATURE_LEN_RANGE},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.name);
      ASSERT_RV(CKR_OK, init(s, recover));
      Bytes out;
      EXPECT_RV(c.rv, single(s, recover, c.signature, &out));
      if (c.rv == CKR_OK) {
        EXPECT_NE(hexOf(out), hexOf(row.input)) << "raw: another number";
      }
      EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, single(s, recover, signature));
    }
    // Keys made without the recovery flags.
    const auto& plain = keys().pairs.at(KeyKind::Rsa);
    EXPECT_EQ(boolValue(plain.privateKey, CKA_SIGN_RECOVER), false);
    EXPECT_RV(CKR_KEY_FUNCTION_NOT_PERMITTED,
              initOp(s, Kind::SignRecover, r.type, {}, plain.privateKey));
    EXPECT_RV(CKR_KEY_FUNCTION_NOT_PERMITTED,
              initOp(s, Kind::VerifyRecover, r.type, {}, plain.publicKey));
  }
  EXPECT_EQ(announced, modern() ? 2u : 0u) << "CKM_RSA_PKCS and CKM_RSA_X_509";
  if (!modern()) {
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    const auto& pair = keys().pairs.at(KeyKind::Rsa);
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_SignRecoverInit(rw, &m, pair.privateKey));
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_VerifyRecoverInit(rw, &m, pair.publicKey));
    CK_BYTE out[256];
    CK_ULONG length = sizeof out;
    CK_BYTE data[] = {1, 2, 3};
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_SignRecover(rw, data, sizeof data, out, &length));
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_VerifyRecover(rw, data, sizeof data, out, &length));
  }
}

// ---- C_SeedRandom -------------------------------------------------------------------

TEST_P(OperationRulesTest, SeedingTheGenerator) {
  CK_BYTE seed[] = "the caller's bytes";
  const struct {
    const char* name;
    CK_BYTE_PTR seed;
    CK_ULONG length;
    Answer answer;
  } cases[] = {
      {"bytes", seed, sizeof seed, {CKR_OK, CKR_OK}},
      {"no bytes", seed, 0, {CKR_DATA_INVALID, CKR_OK}},
      {"a null seed of no bytes", nullptr, 0, {CKR_DATA_INVALID, CKR_OK}},
      {"a null seed with a length", nullptr, 8, {CKR_DATA_INVALID, CKR_ARGUMENTS_BAD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_RV(expect(c.answer.classic, c.answer.modern), f->C_SeedRandom(rw, c.seed, c.length));
    // The generator goes on giving numbers that differ.
    Bytes a(32), b(32);
    ASSERT_RV(CKR_OK, f->C_GenerateRandom(rw, a.data(), a.size()));
    ASSERT_RV(CKR_OK, f->C_GenerateRandom(rw, b.data(), b.size()));
    EXPECT_NE(a, b);
  }
  EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_SeedRandom(0x7777, seed, sizeof seed));
  // A token without a generator: classic keeps the seed all the same.
  restartModule(std::string(modern() ? "Profile=modern\n" : "") + "TokenFlags=0x4\n");
  EXPECT_RV(expect(CKR_OK, CKR_RANDOM_NO_RNG), f->C_SeedRandom(rw, seed, sizeof seed));
}

}  // namespace
}  // namespace qrntest
