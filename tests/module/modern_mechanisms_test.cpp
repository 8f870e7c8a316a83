// The mechanisms a modern slot adds, and verification, through the entry
// points: every signature mechanism signs, the module verifies what it
// signed (in one part and in pieces), refuses a changed or cut signature,
// and OpenSSL verifies the same signature outside; OAEP both ways with
// OpenSSL; raw RSA; parameters and input that are refused, with the session
// usable afterwards.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>

#include "crypto_support.h"

namespace qrntest {
namespace {

const Bytes kMessage = repeated(bytesOf("Signed by a modern slot. "), 20);

template <class Record>
Bytes recordBytes(const Record& record) {
  Bytes out(sizeof record);
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

Bytes pssParams(CK_MECHANISM_TYPE hash, CK_RSA_PKCS_MGF_TYPE mgf, CK_ULONG salt) {
  return recordBytes(CK_RSA_PKCS_PSS_PARAMS{hash, mgf, salt});
}

// OAEP parameters; the label bytes must outlive the use of the result.
Bytes oaepParams(CK_MECHANISM_TYPE hash, CK_RSA_PKCS_MGF_TYPE mgf, Bytes* label,
                 CK_RSA_PKCS_OAEP_SOURCE_TYPE source = CKZ_DATA_SPECIFIED) {
  CK_RSA_PKCS_OAEP_PARAMS p{hash, mgf, source, nullptr, 0};
  if (label != nullptr && !label->empty()) {
    p.pSourceData = label->data();
    p.ulSourceDataLen = label->size();
  }
  return recordBytes(p);
}

using PkeyCtx = QRNOsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

const EVP_MD* mdNamed(const std::string& name) { return EVP_get_digestbyname(name.c_str()); }

// OpenSSL's RSASSA-PSS verification; message is hashed first unless it is
// the digest already.
bool opensslPssVerifies(EVP_PKEY* key, const std::string& digest, int salt, const Bytes& message,
                        bool hashed, const Bytes& signature) {
  const Bytes tbs = hashed ? message : digestOf(digest, message);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  const bool ok =
      EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx.get(), mdNamed(digest)) == 1 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mdNamed(digest)) == 1 &&
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt) == 1 &&
      EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), tbs.data(), tbs.size()) == 1;
  ERR_clear_error();
  return ok;
}

// ECDSA over a digest the caller gives, the signature as r || s.
bool opensslEcdsaVerifiesDigest(EVP_PKEY* key, const Bytes& digest, const Bytes& rs) {
  const Bytes der = rsToDer(rs);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  const bool ok =
      EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
  ERR_clear_error();
  return ok;
}

// The RSA public operation without padding: what a raw signature opens to.
Bytes rsaPublicRaw(EVP_PKEY* key, const Bytes& in) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t n = out.size();
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) {
    ERR_clear_error();
    return {};
  }
  out.resize(n);
  return out;
}

// RSAES-OAEP by OpenSSL with the digest for OAEP and MGF1 and a label.
Bytes opensslOaep(EVP_PKEY* key, bool encrypt, const std::string& digest, const Bytes& label,
                  const Bytes& in) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), mdNamed(digest)) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mdNamed(digest)) == 1;
  if (ok && !label.empty()) {
    unsigned char* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
    ok = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())) == 1;
    if (!ok) OPENSSL_free(copy);
  }
  Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t n = out.size();
  ok = ok && (encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size())
                      : EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size())) == 1;
  ERR_clear_error();
  if (!ok) return {};
  out.resize(n);
  return out;
}

// The EC point of CKA_EC_POINT as the BIT STRING ecPublicKey takes: the
// answer is either that BIT STRING or a DER OCTET STRING holding the point.
Bytes pointBitString(const Bytes& answered) {
  if (answered.size() > 2 && answered[0] == 0x04 && answered[1] == answered.size() - 2) {
    Bytes point(answered.begin() + 2, answered.end());
    point.insert(point.begin(), 0x00);
    return derElement(0x03, point);
  }
  return answered;
}

enum class KeyKind { Rsa, Ec, Dsa };

struct SignatureCase {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  Bytes parameter;
  KeyKind key;
  // What is given to C_Sign: the message, or a digest of it.
  std::function<Bytes()> input;
  // Whether OpenSSL verifies the signature of that input with the key.
  std::function<bool(EVP_PKEY*, const Bytes& input, const Bytes& signature)> outside;
  bool hashes = true;  // signs any length: pieces work
};

Bytes message() { return kMessage; }
std::function<Bytes()> digestInput(const std::string& name) {
  return [name] { return digestOf(name, kMessage); };
}
auto byDigest(const std::string& name) {
  return [name](EVP_PKEY* key, const Bytes& in, const Bytes& sig) {
    return opensslVerifies(key, name, in, sig);
  };
}
auto byEcdsa(const std::string& name) {
  return [name](EVP_PKEY* key, const Bytes& in, const Bytes& sig) {
    return opensslVerifies(key, name, in, rsToDer(sig));
  };
}
auto byPss(const std::string& name, int salt, bool hashed) {
  return [=](EVP_PKEY* key, const Bytes& in, const Bytes& sig) {
    return opensslPssVerifies(key, name, salt, in, hashed, sig);
  };
}

const std::vector<SignatureCase>& signatureCases() {
  static const std::vector<SignatureCase> cases = {
      {"SHA224-RSA-PKCS", CKM_SHA224_RSA_PKCS, {}, KeyKind::Rsa, message, byDigest("SHA224")},
      {"SHA256-RSA-PKCS", CKM_SHA256_RSA_PKCS, {}, KeyKind::Rsa, message, byDigest("SHA256")},
      {"SHA384-RSA-PKCS", CKM_SHA384_RSA_PKCS, {}, KeyKind::Rsa, message, byDigest("SHA384")},
      {"SHA512-RSA-PKCS", CKM_SHA512_RSA_PKCS, {}, KeyKind::Rsa, message, byDigest("SHA512")},
      {"SHA1-RSA-PKCS", CKM_SHA1_RSA_PKCS, {}, KeyKind::Rsa, message, byDigest("SHA1")},
      {"RSA-PKCS on a DigestInfo",
       CKM_RSA_PKCS,
       {},
       KeyKind::Rsa,
       [] { return digestInfo("SHA256", digestOf("SHA256", kMessage)); },
       [](EVP_PKEY* key, const Bytes& in, const Bytes& sig) { return rsaRecover(key, sig) == in; },
       false},
      {"RSA-PKCS-PSS on a SHA-256 digest", CKM_RSA_PKCS_PSS,
       pssParams(CKM_SHA256, CKG_MGF1_SHA256, 32), KeyKind::Rsa, digestInput("SHA256"),
       byPss("SHA256", 32, true), false},
      {"RSA-PKCS-PSS on a SHA-1 digest, no salt", CKM_RSA_PKCS_PSS,
       pssParams(CKM_SHA_1, CKG_MGF1_SHA1, 0), KeyKind::Rsa, digestInput("SHA1"),
       byPss("SHA1", 0, true), false},
      {"SHA1-RSA-PKCS-PSS", CKM_SHA1_RSA_PKCS_PSS, pssParams(CKM_SHA_1, CKG_MGF1_SHA1, 20),
       KeyKind::Rsa, message, byPss("SHA1", 20, false)},
      {"SHA224-RSA-PKCS-PSS", CKM_SHA224_RSA_PKCS_PSS, pssParams(CKM_SHA224, CKG_MGF1_SHA224, 28),
       KeyKind::Rsa, message, byPss("SHA224", 28, false)},
      {"SHA256-RSA-PKCS-PSS", CKM_SHA256_RSA_PKCS_PSS, pssParams(CKM_SHA256, CKG_MGF1_SHA256, 32),
       KeyKind::Rsa, message, byPss("SHA256", 32, false)},
      {"SHA384-RSA-PKCS-PSS", CKM_SHA384_RSA_PKCS_PSS, pssParams(CKM_SHA384, CKG_MGF1_SHA384, 48),
       KeyKind::Rsa, message, byPss("SHA384", 48, false)},
      {"SHA512-RSA-PKCS-PSS", CKM_SHA512_RSA_PKCS_PSS, pssParams(CKM_SHA512, CKG_MGF1_SHA512, 64),
       KeyKind::Rsa, message, byPss("SHA512", 64, false)},
      {"RSA-X-509",
       CKM_RSA_X_509,
       {},
       KeyKind::Rsa,
       [] { return bytesOf("a short number"); },
       [](EVP_PKEY* key, const Bytes& in, const Bytes& sig) {
         const Bytes opened = rsaPublicRaw(key, sig);
         return opened.size() >= in.size() &&
                Bytes(opened.end() - static_cast<long>(in.size()), opened.end()) == in &&
                std::all_of(opened.begin(), opened.end() - static_cast<long>(in.size()),
                            [](CK_BYTE b) { return b == 0; });
       },
       false},
      {"ECDSA on a SHA-256 digest",
       CKM_ECDSA,
       {},
       KeyKind::Ec,
       digestInput("SHA256"),
       [](EVP_PKEY* key, const Bytes& in, const Bytes& sig) {
         return opensslEcdsaVerifiesDigest(key, in, sig);
       },
       false},
      {"ECDSA on a SHA-512 digest (longer than the order)",
       CKM_ECDSA,
       {},
       KeyKind::Ec,
       digestInput("SHA512"),
       [](EVP_PKEY* key, const Bytes& in, const Bytes& sig) {
         return opensslEcdsaVerifiesDigest(key, in, sig);
       },
       false},
      {"ECDSA-SHA256", CKM_ECDSA_SHA256, {}, KeyKind::Ec, message, byEcdsa("SHA256")},
      {"ECDSA-SHA512", CKM_ECDSA_SHA512, {}, KeyKind::Ec, message, byEcdsa("SHA512")},
      {"DSA-SHA1", CKM_DSA_SHA1, {}, KeyKind::Dsa, message, byEcdsa("SHA1")},
  };
  return cases;
}

class ModernMechanismsTest : public CryptoTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    startToken("Profile=modern\n");
    if (HasFatalFailure()) return;
    loginUser();
  }

  const KeyPairHandles& pair(KeyKind kind) {
    KeyPairHandles& k = pairs_[static_cast<int>(kind)];
    if (k.rv != CKR_OK) {
      switch (kind) {
        case KeyKind::Rsa:
          k = rsaPair(2048);
          break;
        case KeyKind::Ec:
          k = ecPair(p256Params());
          break;
        case KeyKind::Dsa:
          k = dsaPair(1024);
          break;
      }
    }
    return k;
  }

  Pkey outsideKey(KeyKind kind) {
    const CK_OBJECT_HANDLE h = pair(kind).publicKey;
    switch (kind) {
      case KeyKind::Rsa:
        return rsaPublicKey(value(h, CKA_MODULUS), value(h, CKA_PUBLIC_EXPONENT));
      case KeyKind::Ec:
        return ecPublicKey(value(h, CKA_EC_PARAMS), pointBitString(value(h, CKA_EC_POINT)));
      case KeyKind::Dsa:
        return dsaPublicKey(value(h, CKA_PRIME), value(h, CKA_SUBPRIME), value(h, CKA_BASE),
                            value(h, CKA_VALUE));
    }
    return Pkey();
  }

  CK_RV verifyInit(CK_MECHANISM_TYPE mechanism, const Bytes& parameter, CK_OBJECT_HANDLE key) {
    Bytes param = parameter;
    CK_MECHANISM m{mechanism, param.empty() ? nullptr : param.data(),
                   static_cast<CK_ULONG>(param.size())};
    return f->C_VerifyInit(rw, &m, key);
  }
  // C_Verify; with chunk, C_VerifyUpdate in pieces and C_VerifyFinal.
  CK_RV verify(CK_MECHANISM_TYPE mechanism, const Bytes& parameter, CK_OBJECT_HANDLE key,
               Bytes data, Bytes signature, size_t chunk = 0) {
    const CK_RV init = verifyInit(mechanism, parameter, key);
    if (init != CKR_OK) return init;
    if (chunk == 0) {
      return f->C_Verify(rw, data.data(), data.size(), signature.data(), signature.size());
    }
    for (size_t at = 0; at < data.size(); at += chunk) {
      const CK_RV rv = f->C_VerifyUpdate(rw, data.data() + at, std::min(chunk, data.size() - at));
      if (rv != CKR_OK) return rv;
    }
    return f->C_VerifyFinal(rw, signature.data(), signature.size());
  }

  // The session still signs and verifies after a refusal.
  void expectUsable() {
    const CK_OBJECT_HANDLE key = pair(KeyKind::Ec).privateKey;
    const OpResult signed_ = run(Op::Sign, CKM_ECDSA_SHA256, {}, key, kMessage);
    ASSERT_RV(CKR_OK, signed_.rv);
    EXPECT_RV(CKR_OK,
              verify(CKM_ECDSA_SHA256, {}, pair(KeyKind::Ec).publicKey, kMessage, signed_.out));
  }

 private:
  KeyPairHandles pairs_[3];
};

TEST_F(ModernMechanismsTest, EverySignatureVerifiesInsideAndOutside) {
  for (const SignatureCase& c : signatureCases()) {
    SCOPED_TRACE(c.name);
    const KeyPairHandles& keys = pair(c.key);
    ASSERT_RV(CKR_OK, keys.rv);
    const Bytes in = c.input();
    const OpResult signed_ = run(Op::Sign, c.mechanism, c.parameter, keys.privateKey, in);
    ASSERT_RV(CKR_OK, signed_.rv);
    const Bytes& sig = signed_.out;
    Pkey outside = outsideKey(c.key);
    EXPECT_TRUE(c.outside(outside.get(), in, sig)) << "OpenSSL refuses " << hexOf(sig);

    EXPECT_RV(CKR_OK, verify(c.mechanism, c.parameter, keys.publicKey, in, sig));
    if (c.hashes) {
      EXPECT_RV(CKR_OK, verify(c.mechanism, c.parameter, keys.publicKey, in, sig, 7));
      const OpResult inPieces = run(Op::Sign, c.mechanism, c.parameter, keys.privateKey, in, 13);
      ASSERT_RV(CKR_OK, inPieces.rv);
      EXPECT_RV(CKR_OK, verify(c.mechanism, c.parameter, keys.publicKey, in, inPieces.out));
    }
    Bytes flipped = sig;
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_RV(CKR_SIGNATURE_INVALID, verify(c.mechanism, c.parameter, keys.publicKey, in, flipped));
    const Bytes zeros(sig.size(), 0);
    EXPECT_RV(CKR_SIGNATURE_INVALID, verify(c.mechanism, c.parameter, keys.publicKey, in, zeros));
    const Bytes cut(sig.begin(), sig.end() - 1);
    EXPECT_RV(CKR_SIGNATURE_LEN_RANGE, verify(c.mechanism, c.parameter, keys.publicKey, in, cut));
    Bytes longer = sig;
    longer.push_back(0);
    EXPECT_RV(CKR_SIGNATURE_LEN_RANGE,
              verify(c.mechanism, c.parameter, keys.publicKey, in, longer));
    if (c.hashes) {
      Bytes other = in;
      other[0] ^= 0x80;
      EXPECT_RV(CKR_SIGNATURE_INVALID,
                verify(c.mechanism, c.parameter, keys.publicKey, other, sig));
    }
  }
}

TEST_F(ModernMechanismsTest, VerificationEndsTheOperation) {
  const KeyPairHandles& keys = pair(KeyKind::Rsa);
  const OpResult signed_ = run(Op::Sign, CKM_SHA256_RSA_PKCS, {}, keys.privateKey, kMessage);
  ASSERT_RV(CKR_OK, signed_.rv);
  Bytes data = kMessage;
  Bytes sig = signed_.out;
  ASSERT_RV(CKR_OK, verifyInit(CKM_SHA256_RSA_PKCS, {}, keys.publicKey));
  EXPECT_RV(CKR_OPERATION_ACTIVE, verifyInit(CKM_SHA256_RSA_PKCS, {}, keys.publicKey));
  sig[0] ^= 1;
  EXPECT_RV(CKR_SIGNATURE_INVALID,
            f->C_Verify(rw, data.data(), data.size(), sig.data(), sig.size()));
  // Over, valid or not.
  EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED,
            f->C_Verify(rw, data.data(), data.size(), sig.data(), sig.size()));
  sig[0] ^= 1;
  EXPECT_RV(CKR_OK, verify(CKM_SHA256_RSA_PKCS, {}, keys.publicKey, data, sig));
  EXPECT_RV(CKR_OPERATION_NOT_INITIALIZED, f->C_VerifyFinal(rw, sig.data(), sig.size()));
  // A verification beside a signature in one session.
  ASSERT_RV(CKR_OK, init(Op::Sign, CKM_SHA256_RSA_PKCS, {}, keys.privateKey));
  EXPECT_RV(CKR_OK, verify(CKM_SHA256_RSA_PKCS, {}, keys.publicKey, data, sig));
  const OpResult second = single(Op::Sign, data);
  EXPECT_RV(CKR_OK, second.rv);
  EXPECT_EQ(second.out, sig) << "PKCS #1 v1.5 signatures are deterministic";
  // The key's kind is checked as for signing.
  EXPECT_RV(CKR_KEY_TYPE_INCONSISTENT,
            verifyInit(CKM_SHA256_RSA_PKCS, {}, pair(KeyKind::Ec).publicKey));
}

TEST_F(ModernMechanismsTest, OaepAgreesWithOpenSSL) {
  const KeyPairHandles& keys = pair(KeyKind::Rsa);
  Pkey outside = outsideKey(KeyKind::Rsa);
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    std::string digest;
    Bytes label;
  };
  const Case cases[] = {
      {"SHA-1, no label", CKM_SHA_1, CKG_MGF1_SHA1, "SHA1", {}},
      {"SHA-256, no label", CKM_SHA256, CKG_MGF1_SHA256, "SHA256", {}},
      {"SHA-256, a label", CKM_SHA256, CKG_MGF1_SHA256, "SHA256", bytesOf("the label")},
      {"SHA-1, a label", CKM_SHA_1, CKG_MGF1_SHA1, "SHA1", bytesOf("x")},
  };
  const Bytes plain = bytesOf("a session key, say");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes label = c.label;
    const Bytes params = oaepParams(c.hash, c.mgf, &label);
    const OpResult encrypted = run(Op::Encrypt, CKM_RSA_PKCS_OAEP, params, keys.publicKey, plain);
    ASSERT_RV(CKR_OK, encrypted.rv);
    EXPECT_EQ(encrypted.out.size(), 256u);
    // OpenSSL cannot decrypt without the private key; the module can, and
    // it decrypts what OpenSSL encrypts.
    const OpResult decrypted =
        run(Op::Decrypt, CKM_RSA_PKCS_OAEP, params, keys.privateKey, encrypted.out);
    ASSERT_RV(CKR_OK, decrypted.rv);
    EXPECT_EQ(decrypted.out, plain);
    const Bytes theirs = opensslOaep(outside.get(), true, c.digest, c.label, plain);
    ASSERT_FALSE(theirs.empty());
    const OpResult opened = run(Op::Decrypt, CKM_RSA_PKCS_OAEP, params, keys.privateKey, theirs);
    ASSERT_RV(CKR_OK, opened.rv);
    EXPECT_EQ(opened.out, plain);
    // Another label does not open it.
    Bytes otherLabel = bytesOf("another label");
    EXPECT_RV(CKR_ENCRYPTED_DATA_INVALID,
              run(Op::Decrypt, CKM_RSA_PKCS_OAEP, oaepParams(c.hash, c.mgf, &otherLabel),
                  keys.privateKey, theirs)
                  .rv);
  }
  // A source of 0 with no label is taken as no label.
  Bytes none;
  const OpResult sourceZero =
      run(Op::Encrypt, CKM_RSA_PKCS_OAEP, oaepParams(CKM_SHA_1, CKG_MGF1_SHA1, &none, 0),
          keys.publicKey, plain);
  ASSERT_RV(CKR_OK, sourceZero.rv);
  EXPECT_EQ(run(Op::Decrypt, CKM_RSA_PKCS_OAEP, oaepParams(CKM_SHA_1, CKG_MGF1_SHA1, &none),
                keys.privateKey, sourceZero.out)
                .out,
            plain);
}

TEST_F(ModernMechanismsTest, RawRsaDecryptsWhatOpenSSLRaisesToThePublicExponent) {
  const KeyPairHandles& keys = pair(KeyKind::Rsa);
  Pkey outside = outsideKey(KeyKind::Rsa);
  Bytes number(256, 0);
  number[255] = 0x2A;
  number[100] = 0x99;
  const Bytes cipher = rsaPublicRaw(outside.get(), number);
  ASSERT_EQ(cipher.size(), 256u);
  const OpResult decrypted = run(Op::Decrypt, CKM_RSA_X_509, {}, keys.privateKey, cipher);
  ASSERT_RV(CKR_OK, decrypted.rv);
  EXPECT_EQ(decrypted.out, number) << "modulus-sized, leading zeros kept";
  // And its own encryption.
  const OpResult encrypted = run(Op::Encrypt, CKM_RSA_X_509, {}, keys.publicKey, number);
  ASSERT_RV(CKR_OK, encrypted.rv);
  EXPECT_EQ(encrypted.out, cipher);
}

TEST_F(ModernMechanismsTest, RefusedParametersAndInput) {
  const CK_OBJECT_HANDLE rsaKey = pair(KeyKind::Rsa).privateKey;
  const CK_OBJECT_HANDLE rsaPublic = pair(KeyKind::Rsa).publicKey;
  const KeyPairHandles small = rsaPair(1024, "small");
  ASSERT_RV(CKR_OK, small.rv);
  const Bytes good = pssParams(CKM_SHA256, CKG_MGF1_SHA256, 32);
  struct Case {
    const char* name;
    Op op;
    CK_MECHANISM_TYPE mechanism;
    Bytes parameter;
    CK_OBJECT_HANDLE key;
    CK_RV initRv;
    Bytes input;  // for a case whose init succeeds
    CK_RV runRv;
  };
  Bytes none;
  Bytes label = bytesOf("label");
  const Case cases[] = {
      {"PSS without parameters",
       Op::Sign,
       CKM_RSA_PKCS_PSS,
       {},
       rsaKey,
       CKR_MECHANISM_PARAM_INVALID,
       {},
       CKR_OK},
      {"PSS parameters too short",
       Op::Sign,
       CKM_RSA_PKCS_PSS,
       prefix(good, good.size() - 1),
       rsaKey,
       CKR_MECHANISM_PARAM_INVALID,
       {},
       CKR_OK},
      {"PSS parameters too long",
       Op::Sign,
       CKM_RSA_PKCS_PSS,
       concat(good, Bytes{0}),
       rsaKey,
       CKR_MECHANISM_PARAM_INVALID,
       {},
       CKR_OK},
      {"PSS hash and MGF differ",
       Op::Sign,
       CKM_RSA_PKCS_PSS,
       pssParams(CKM_SHA256, CKG_MGF1_SHA1, 32),
       rsaKey,
       CKR_MECHANISM_PARAM_INVALID,
       {},
       CKR_OK},
      {"PSS hash unknown",
       Op::Sign,
       CKM_RSA_PKCS_PSS,
       pssParams(CKM_MD5, CKG_MGF1_SHA1, 16),
       rsaKey,
       CKR_MECHANISM_PARAM_INVALID,
       {},
       CKR_OK},
      {"SHA256-PSS with SHA-1 parameters",
       Op::Sign,
       CKM_SHA256_RSA_PKCS_PSS,
       pssParams(CKM_SHA_1, CKG_MGF1_SHA1, 20),
       rsaKey,
       CKR_MECHANISM_PARAM_INVALID,
       {},
       CKR_OK},
      {"PSS salt too long for a 1024-bit key",
       Op::Sign,
       CKM_SHA512_RSA_PKCS_PSS,
       pssParams(CKM_SHA512, CKG_MGF1_SHA512, 64),
       small.privateKey,
       CKR_MECHANISM_PARAM_INVALID,
       {},
       CKR_OK},
      {"PSS on a digest of the wrong length", Op::Sign, CKM_RSA_PKCS_PSS, good, rsaKey, CKR_OK,
       Bytes(20, 1), CKR_DATA_LEN_RANGE},
      {"OAEP without parameters",
       Op::Encrypt,
       CKM_RSA_PKCS_OAEP,
       {},
       rsaPublic,
       CKR_MECHANISM_PARAM_INVALID,
       {},
       CKR_OK},
      {"OAEP hash and MGF differ",
       Op::Encrypt,
       CKM_RSA_PKCS_OAEP,
       oaepParams(CKM_SHA256, CKG_MGF1_SHA1, &none),
       rsaPublic,
       CKR_MECHANISM_PARAM_INVALID,
       {},
       CKR_OK},
      {"OAEP label with source 0",
       Op::Encrypt,
       CKM_RSA_PKCS_OAEP,
       oaepParams(CKM_SHA_1, CKG_MGF1_SHA1, &label, 0),
       rsaPublic,
       CKR_MECHANISM_PARAM_INVALID,
       {},
       CKR_OK},
      {"OAEP of an unknown source",
       Op::Decrypt,
       CKM_RSA_PKCS_OAEP,
       oaepParams(CKM_SHA_1, CKG_MGF1_SHA1, &none, 7),
       rsaKey,
       CKR_MECHANISM_PARAM_INVALID,
       {},
       CKR_OK},
      {"OAEP of too much data", Op::Encrypt, CKM_RSA_PKCS_OAEP,
       oaepParams(CKM_SHA256, CKG_MGF1_SHA256, &none), rsaPublic, CKR_OK, Bytes(256 - 65, 7),
       CKR_DATA_LEN_RANGE},
      {"OAEP of ciphertext not the modulus length", Op::Decrypt, CKM_RSA_PKCS_OAEP,
       oaepParams(CKM_SHA_1, CKG_MGF1_SHA1, &none), rsaKey, CKR_OK, Bytes(255, 7),
       CKR_ENCRYPTED_DATA_LEN_RANGE},
      {"OAEP of ciphertext that does not open", Op::Decrypt, CKM_RSA_PKCS_OAEP,
       oaepParams(CKM_SHA_1, CKG_MGF1_SHA1, &none), rsaKey, CKR_OK, Bytes(256, 7),
       CKR_ENCRYPTED_DATA_INVALID},
      {"ECDSA of 65 bytes",
       Op::Sign,
       CKM_ECDSA,
       {},
       pair(KeyKind::Ec).privateKey,
       CKR_OK,
       Bytes(65, 1),
       CKR_DATA_LEN_RANGE},
      {"ECDSA with an RSA key",
       Op::Sign,
       CKM_ECDSA,
       {},
       rsaKey,
       CKR_KEY_TYPE_INCONSISTENT,
       {},
       CKR_OK},
      {"raw RSA of more than the modulus",
       Op::Sign,
       CKM_RSA_X_509,
       {},
       rsaKey,
       CKR_OK,
       Bytes(257, 1),
       CKR_DATA_LEN_RANGE},
      {"raw RSA of the modulus' size, above it",
       Op::Sign,
       CKM_RSA_X_509,
       {},
       rsaKey,
       CKR_OK,
       Bytes(256, 0xFF),
       CKR_DATA_LEN_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CK_RV initRv = init(c.op, c.mechanism, c.parameter, c.key);
    EXPECT_RV(c.initRv, initRv);
    if (initRv == CKR_OK && c.initRv == CKR_OK) {
      EXPECT_RV(c.runRv, single(c.op, c.input).rv);
    }
    expectUsable();
  }
  // Verification checks its parameters as signing does.
  EXPECT_RV(CKR_MECHANISM_PARAM_INVALID, verifyInit(CKM_SHA256_RSA_PKCS_PSS, {}, rsaPublic));
  EXPECT_RV(CKR_MECHANISM_PARAM_INVALID,
            verifyInit(CKM_RSA_PKCS_PSS, pssParams(CKM_SHA384, CKG_MGF1_SHA256, 0), rsaPublic));
  expectUsable();
}

}  // namespace
}  // namespace qrntest
