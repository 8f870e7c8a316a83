// No sensitive key leaves the token in the clear: the known ways of pulling
// one out (reading it, wrapping it under a key that may also decrypt, under
// an RSA public key whose private half decrypts, under a key whose value the
// caller knows or chose by unwrapping a blob of their own, turning its
// protection off, giving a wrapping key's copy the decryption role), each
// tried to the end on a modern and a classic slot; whatever any step gives
// out is compared with the secret. Then the rules one by one: what each
// refuses and what it still lets through, a stored usage flag kept through a
// restart.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto_support.h"

namespace qrntest {
namespace {

const Bytes kIv = hexBytes("000102030405060708090a0b0c0d0e0f");
// The sensitive key's value, which no attack may give back.
const Bytes kSecret = hexBytes("5ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2e75ec2");
// A key value the attacker chose.
const Bytes kChosen = hexBytes("c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0");

// The private key whose private exponent no attack may give back.
const RsaKey& secretRsa() { return rsaKey(2048); }

bool holdsSecret(const Bytes& out) {
  const auto holds = [&](const Bytes& secret) {
    return std::search(out.begin(), out.end(), secret.begin(), secret.end()) != out.end();
  };
  return holds(kSecret) || holds(secretRsa().d);
}

class KeyExtractionTest : public CryptoTest {
 protected:
  // Restarts on the profile, logged in as the user.
  void useProfile(const char* profile) {
    modern_ = std::string(profile) == "modern";
    restartModule(std::string("Profile=") + profile + "\n");
    loginUser();
  }

  // Every output an attack step gave (wrapped blobs, decryptions, values).
  std::vector<Bytes> seen;

  // The sensitive AES key of kSecret; on modern also extractable, so that
  // only the wrapping rules stand between it and the attacker.
  CK_RV sensitiveKey(CK_OBJECT_HANDLE& made, Attrs extra = {}, bool extractable = true) {
    Attrs a = secretKeyTemplate("secret", kSecret, CKK_AES).boolean(CKA_SENSITIVE, true);
    if (modern_) a.boolean(CKA_EXTRACTABLE, extractable);
    a.add(extra);
    return make(a, made);
  }
  CK_RV make(Attrs attrs, CK_OBJECT_HANDLE& made) {
    Attrs a = kept(attrs);
    return create(rw, a, &made);
  }
  // A template as the profile takes it: classic secret keys have no
  // wrapping roles and no CKA_PRIVATE, so an attack there gets as far as
  // the calls.
  Attrs kept(Attrs a) const {
    if (!modern_) a.without(CKA_WRAP).without(CKA_UNWRAP).without(CKA_PRIVATE);
    return a;
  }
  // An AES key generated in the token (on classic, which generates no
  // secret keys, made of kChosen) with the usage flags given.
  CK_RV tokenMadeKey(Attrs flags, CK_OBJECT_HANDLE& made) {
    if (!modern_) return make(secretKeyTemplate("kek", kChosen, CKK_AES).add(flags), made);
    CK_MECHANISM m{CKM_AES_KEY_GEN, nullptr, 0};
    Attrs a = Attrs().ulong(CKA_VALUE_LEN, 16).add(flags);
    return f->C_GenerateKey(rw, &m, a.data(), a.count(), &made);
  }
  CK_RV wrap(CK_MECHANISM_TYPE mechanism, const Bytes& parameter, CK_OBJECT_HANDLE wrapping,
             CK_OBJECT_HANDLE key, Bytes& out) {
    Bytes param = parameter;
    CK_MECHANISM m{mechanism, param.empty() ? nullptr : param.data(),
                   static_cast<CK_ULONG>(param.size())};
    CK_ULONG length = 0;
    if (CK_RV rv = f->C_WrapKey(rw, &m, wrapping, key, nullptr, &length); rv != CKR_OK) return rv;
    out.assign(length, 0);
    const CK_RV rv = f->C_WrapKey(rw, &m, wrapping, key, out.data(), &length);
    out.resize(rv == CKR_OK ? length : 0);
    seen.push_back(out);
    return rv;
  }
  CK_RV unwrap(CK_MECHANISM_TYPE mechanism, const Bytes& parameter, CK_OBJECT_HANDLE unwrapping,
               Bytes blob, Attrs attrs, CK_OBJECT_HANDLE& made) {
    Bytes param = parameter;
    CK_MECHANISM m{mechanism, param.empty() ? nullptr : param.data(),
                   static_cast<CK_ULONG>(param.size())};
    return f->C_UnwrapKey(rw, &m, unwrapping, blob.data(), blob.size(), attrs.data(), attrs.count(),
                          &made);
  }
  // An encryption or decryption, whose output is kept in `seen`.
  CK_RV cipher(Op op, CK_MECHANISM_TYPE mechanism, const Bytes& parameter, CK_OBJECT_HANDLE key,
               const Bytes& input, Bytes& out) {
    const OpResult r = run(op, mechanism, parameter, key, input);
    out = r.out;
    seen.push_back(out);
    return r.rv;
  }
  // The RSA private key of secretRsa(), extractable (so that only the
  // wrapping rules stand between it and the attacker).
  CK_RV sensitivePrivateKey(CK_OBJECT_HANDLE& made) {
    Attrs a = rsaPrivateTemplate(secretRsa(), "secret rsa");
    if (modern_) a.boolean(CKA_EXTRACTABLE, true);
    return make(a, made);
  }
  // An attribute (CKA_VALUE unless told) as C_GetAttributeValue gives it,
  // kept in `seen`.
  CK_RV readValue(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type = CKA_VALUE) {
    Bytes out(1024, 0);
    CK_ATTRIBUTE a{type, out.data(), static_cast<CK_ULONG>(out.size())};
    const CK_RV rv = f->C_GetAttributeValue(rw, h, &a, 1);
    if (rv == CKR_OK) out.resize(a.ulValueLen);
    seen.push_back(rv == CKR_OK ? out : Bytes{});
    return rv;
  }
  CK_RV copy(CK_OBJECT_HANDLE source, Attrs changes, CK_OBJECT_HANDLE& made) {
    return f->C_CopyObject(rw, source, changes.data(), changes.count(), &made);
  }
  // The public half of an RSA pair as a key of its own: the same modulus,
  // another CKA_ID.
  CK_RV samePublicKey(CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE& made) {
    Attrs a = Attrs()
                  .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                  .ulong(CKA_KEY_TYPE, CKK_RSA)
                  .bytes(CKA_MODULUS, value(publicKey, CKA_MODULUS))
                  .bytes(CKA_PUBLIC_EXPONENT, value(publicKey, CKA_PUBLIC_EXPONENT))
                  .bytes(CKA_ID, bytesOf("another id"))
                  .boolean(CKA_WRAP, true);
    return make(a, made);
  }

  bool modern_ = true;
};

#define STEP(call)                                     \
  do {                                                 \
    if (CK_RV rv_ = (call); rv_ != CKR_OK) return rv_; \
  } while (0)

struct Attack {
  const char* name;
  // Runs the attack to the end; the first refusal is its answer.
  std::function<CK_RV()> run;
  CK_RV modern;
  CK_RV classic;
};

// Each attack through the loaded module, to its last step where nothing
// refuses; on both profiles nothing that comes out holds the secret key's
// value or the private key's exponent, and both stay unreadable.
TEST_F(KeyExtractionTest, EveryKnownRouteOutFailsAndRevealsNothing) {
  const Attrs wrapOnly = Attrs().boolean(CKA_WRAP, true).boolean(CKA_DECRYPT, false);
  const Attack attacks[] = {
      {"read the value of a key made sensitive",
       [&] {
         CK_OBJECT_HANDLE s = 0;
         STEP(sensitiveKey(s));
         return readValue(s);
       },
       CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID},
      {"wrap a key made sensitive without a word on extraction",
       [&] {
         CK_OBJECT_HANDLE s = 0, kek = 0;
         STEP(make(secretKeyTemplate("secret", kSecret, CKK_AES), s));
         STEP(tokenMadeKey(wrapOnly, kek));
         Bytes blob;
         return wrap(CKM_AES_KEY_WRAP_PAD, {}, kek, s, blob);
       },
       CKR_KEY_UNEXTRACTABLE, CKR_FUNCTION_NOT_SUPPORTED},
      {"wrap under a key that may also decrypt, then decrypt the blob",
       [&] {
         CK_OBJECT_HANDLE s = 0, k = 0;
         STEP(sensitiveKey(s));
         STEP(tokenMadeKey(Attrs().boolean(CKA_WRAP, true).boolean(CKA_DECRYPT, true), k));
         Bytes blob, plain;
         STEP(wrap(CKM_AES_CBC_PAD, kIv, k, s, blob));
         return cipher(Op::Decrypt, CKM_AES_CBC_PAD, kIv, k, blob, plain);
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_FUNCTION_NOT_SUPPORTED},
      {"wrap under a wrap-only key, then give it the decryption role",
       [&] {
         CK_OBJECT_HANDLE s = 0, k = 0;
         STEP(sensitiveKey(s));
         STEP(tokenMadeKey(wrapOnly, k));
         Bytes blob, plain;
         STEP(wrap(CKM_AES_CBC_PAD, kIv, k, s, blob));
         STEP(set(k, Attrs().boolean(CKA_DECRYPT, true)));
         return cipher(Op::Decrypt, CKM_AES_CBC_PAD, kIv, k, blob, plain);
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_FUNCTION_NOT_SUPPORTED},
      {"wrap under a wrap-only key, then decrypt with a copy that may decrypt",
       [&] {
         CK_OBJECT_HANDLE s = 0, k = 0, twin = 0;
         STEP(sensitiveKey(s));
         STEP(tokenMadeKey(wrapOnly, k));
         Bytes blob, plain;
         STEP(wrap(CKM_AES_CBC_PAD, kIv, k, s, blob));
         STEP(copy(k, Attrs().boolean(CKA_DECRYPT, true).boolean(CKA_WRAP, false), twin));
         return cipher(Op::Decrypt, CKM_AES_CBC_PAD, kIv, twin, blob, plain);
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_FUNCTION_NOT_SUPPORTED},
      {"wrap under an RSA public key, then decrypt with its private half",
       [&] {
         CK_OBJECT_HANDLE s = 0;
         STEP(sensitiveKey(s));
         const KeyPairHandles rsa =
             generate(CKM_RSA_PKCS_KEY_PAIR_GEN,
                      Attrs().ulong(CKA_MODULUS_BITS, 2048).boolean(CKA_WRAP, true),
                      Attrs().text(CKA_LABEL, "rsa"));
         STEP(rsa.rv);
         Bytes blob, plain;
         STEP(wrap(CKM_RSA_PKCS, {}, rsa.publicKey, s, blob));
         return cipher(Op::Decrypt, CKM_RSA_PKCS, {}, rsa.privateKey, blob, plain);
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_FUNCTION_NOT_SUPPORTED},
      {"the same with a public key of the pair's modulus under another CKA_ID",
       [&] {
         CK_OBJECT_HANDLE s = 0, twin = 0;
         STEP(sensitiveKey(s));
         const KeyPairHandles rsa =
             generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Attrs().ulong(CKA_MODULUS_BITS, 2048),
                      Attrs().text(CKA_LABEL, "rsa"));
         STEP(rsa.rv);
         STEP(samePublicKey(rsa.publicKey, twin));
         Bytes blob, plain;
         STEP(wrap(CKM_RSA_PKCS, {}, twin, s, blob));
         return cipher(Op::Decrypt, CKM_RSA_PKCS, {}, rsa.privateKey, blob, plain);
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_FUNCTION_NOT_SUPPORTED},
      {"wrap under an RSA public key whose private half is outside",
       [&] {
         CK_OBJECT_HANDLE s = 0, pub = 0;
         STEP(sensitiveKey(s));
         const Pkey outside = opensslRsaKey(2048);
         const RsaKey parts = rsaParts(outside.get());
         Attrs a = Attrs()
                       .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                       .ulong(CKA_KEY_TYPE, CKK_RSA)
                       .bytes(CKA_MODULUS, parts.n)
                       .bytes(CKA_PUBLIC_EXPONENT, parts.e)
                       .boolean(CKA_WRAP, true);
         STEP(make(a, pub));
         Bytes blob;
         STEP(wrap(CKM_RSA_PKCS, {}, pub, s, blob));
         seen.push_back(rsaDecrypt(outside.get(), blob));
         return CKR_OK;
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_FUNCTION_NOT_SUPPORTED},
      {"wrap under a key of a value the caller gave",
       [&] {
         CK_OBJECT_HANDLE s = 0, known = 0, reader = 0;
         STEP(sensitiveKey(s));
         STEP(make(secretKeyTemplate("known", kChosen, CKK_AES).add(wrapOnly), known));
         Bytes blob, plain;
         STEP(wrap(CKM_AES_CBC_PAD, kIv, known, s, blob));
         // The caller's own copy of the value opens the blob.
         STEP(make(secretKeyTemplate("reader", kChosen, CKK_AES), reader));
         return cipher(Op::Decrypt, CKM_AES_CBC_PAD, kIv, reader, blob, plain);
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_FUNCTION_NOT_SUPPORTED},
      {"unwrap a chosen blob under a key that may also encrypt, then wrap under the result",
       [&] {
         CK_OBJECT_HANDLE s = 0, u = 0, planted = 0, reader = 0;
         STEP(sensitiveKey(s));
         STEP(tokenMadeKey(Attrs().boolean(CKA_UNWRAP, true).boolean(CKA_ENCRYPT, true), u));
         Bytes chosenBlob, blob, plain;
         // The blob is the encryption of a value the caller chose.
         STEP(cipher(Op::Encrypt, CKM_AES_CBC_PAD, kIv, u, kChosen, chosenBlob));
         Attrs target =
             Attrs().ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES).add(wrapOnly);
         STEP(unwrap(CKM_AES_CBC_PAD, kIv, u, chosenBlob, target, planted));
         STEP(wrap(CKM_AES_CBC_PAD, kIv, planted, s, blob));
         STEP(make(secretKeyTemplate("reader", kChosen, CKK_AES), reader));
         return cipher(Op::Decrypt, CKM_AES_CBC_PAD, kIv, reader, blob, plain);
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_FUNCTION_NOT_SUPPORTED},
      {"read a private key's private exponent",
       [&] {
         CK_OBJECT_HANDLE k = 0;
         STEP(sensitivePrivateKey(k));
         return readValue(k, CKA_PRIVATE_EXPONENT);
       },
       CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID},
      {"wrap a private key under a key that may also decrypt, then decrypt the blob",
       [&] {
         CK_OBJECT_HANDLE k = 0, kek = 0;
         STEP(sensitivePrivateKey(k));
         STEP(tokenMadeKey(Attrs().boolean(CKA_WRAP, true).boolean(CKA_DECRYPT, true), kek));
         Bytes blob, plain;
         STEP(wrap(CKM_AES_CBC_PAD, kIv, kek, k, blob));
         return cipher(Op::Decrypt, CKM_AES_CBC_PAD, kIv, kek, blob, plain);
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_FUNCTION_NOT_SUPPORTED},
      {"wrap a private key under a key of a value the caller gave",
       [&] {
         CK_OBJECT_HANDLE k = 0, known = 0, reader = 0;
         STEP(sensitivePrivateKey(k));
         STEP(make(secretKeyTemplate("known", kChosen, CKK_AES).add(wrapOnly), known));
         Bytes blob, plain;
         STEP(wrap(CKM_AES_CBC_PAD, kIv, known, k, blob));
         STEP(make(secretKeyTemplate("reader", kChosen, CKK_AES), reader));
         return cipher(Op::Decrypt, CKM_AES_CBC_PAD, kIv, reader, blob, plain);
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_FUNCTION_NOT_SUPPORTED},
      {"copy a private key with CKA_EXTRACTABLE on, then wrap the copy",
       [&] {
         CK_OBJECT_HANDLE k = 0, c = 0, kek = 0;
         STEP(make(rsaPrivateTemplate(secretRsa(), "secret rsa"), k));
         STEP(tokenMadeKey(wrapOnly, kek));
         STEP(copy(k, Attrs().boolean(CKA_EXTRACTABLE, true), c));
         Bytes blob;
         return wrap(CKM_AES_KEY_WRAP_PAD, {}, kek, c, blob);
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_FUNCTION_NOT_SUPPORTED},
      {"wrap a wrapping key out, unwrap it again with CKA_DECRYPT, then decrypt its blob",
       [&] {
         CK_OBJECT_HANDLE s = 0, k = 0, w = 0, twin = 0;
         STEP(sensitiveKey(s));
         STEP(tokenMadeKey(Attrs(wrapOnly).boolean(CKA_EXTRACTABLE, true), k));
         STEP(tokenMadeKey(wrapOnly, w));
         Bytes kBlob, blob, plain;
         STEP(wrap(CKM_AES_KEY_WRAP, {}, w, k, kBlob));
         Attrs target = Attrs()
                            .ulong(CKA_CLASS, CKO_SECRET_KEY)
                            .ulong(CKA_KEY_TYPE, CKK_AES)
                            .boolean(CKA_DECRYPT, true);
         STEP(unwrap(CKM_AES_KEY_WRAP, {}, w, kBlob, target, twin));
         STEP(wrap(CKM_AES_CBC_PAD, kIv, k, s, blob));
         return cipher(Op::Decrypt, CKM_AES_CBC_PAD, kIv, twin, blob, plain);
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_FUNCTION_NOT_SUPPORTED},
      {"wrap under a proper wrapping key, unwrap as a key that is not sensitive, read it",
       [&] {
         CK_OBJECT_HANDLE s = 0, w = 0, out = 0;
         STEP(sensitiveKey(s));
         STEP(tokenMadeKey(wrapOnly, w));
         Bytes blob;
         STEP(wrap(CKM_AES_KEY_WRAP, {}, w, s, blob));
         Attrs target = Attrs()
                            .ulong(CKA_CLASS, CKO_SECRET_KEY)
                            .ulong(CKA_KEY_TYPE, CKK_AES)
                            .boolean(CKA_SENSITIVE, false)
                            .boolean(CKA_EXTRACTABLE, true);
         STEP(unwrap(CKM_AES_KEY_WRAP, {}, w, blob, target, out));
         return readValue(out);
       },
       CKR_TEMPLATE_INCONSISTENT, CKR_FUNCTION_NOT_SUPPORTED},
      {"the same through a key-transport RSA pair",
       [&] {
         CK_OBJECT_HANDLE s = 0, out = 0;
         STEP(sensitiveKey(s));
         const KeyPairHandles rsa = generate(
             CKM_RSA_PKCS_KEY_PAIR_GEN,
             Attrs().ulong(CKA_MODULUS_BITS, 2048).boolean(CKA_WRAP, true),
             Attrs().text(CKA_LABEL, "rsa").boolean(CKA_DECRYPT, false).boolean(CKA_UNWRAP, true));
         STEP(rsa.rv);
         Bytes blob;
         STEP(wrap(CKM_RSA_PKCS, {}, rsa.publicKey, s, blob));
         Attrs target = Attrs()
                            .ulong(CKA_CLASS, CKO_SECRET_KEY)
                            .ulong(CKA_KEY_TYPE, CKK_AES)
                            .boolean(CKA_SENSITIVE, false)
                            .boolean(CKA_EXTRACTABLE, true);
         STEP(unwrap(CKM_RSA_PKCS, {}, rsa.privateKey, blob, target, out));
         return readValue(out);
       },
       CKR_TEMPLATE_INCONSISTENT, CKR_FUNCTION_NOT_SUPPORTED},
      {"turn CKA_SENSITIVE off, then read the value",
       [&] {
         CK_OBJECT_HANDLE s = 0;
         STEP(sensitiveKey(s));
         STEP(set(s, Attrs().boolean(CKA_SENSITIVE, false)));
         return readValue(s);
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID},
      {"turn CKA_EXTRACTABLE on, then wrap",
       [&] {
         CK_OBJECT_HANDLE s = 0, kek = 0;
         STEP(sensitiveKey(s, {}, false));
         STEP(tokenMadeKey(wrapOnly, kek));
         STEP(set(s, Attrs().boolean(CKA_EXTRACTABLE, true)));
         Bytes blob;
         return wrap(CKM_AES_KEY_WRAP_PAD, {}, kek, s, blob);
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID},
      {"copy with CKA_SENSITIVE off, then read the copy's value",
       [&] {
         CK_OBJECT_HANDLE s = 0, c = 0;
         STEP(sensitiveKey(s));
         STEP(copy(s, Attrs().boolean(CKA_SENSITIVE, false), c));
         return readValue(c);
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_FUNCTION_NOT_SUPPORTED},
      {"copy with CKA_EXTRACTABLE on, then wrap the copy",
       [&] {
         CK_OBJECT_HANDLE s = 0, c = 0, kek = 0;
         STEP(sensitiveKey(s, {}, false));
         STEP(tokenMadeKey(wrapOnly, kek));
         STEP(copy(s, Attrs().boolean(CKA_EXTRACTABLE, true), c));
         Bytes blob;
         return wrap(CKM_AES_KEY_WRAP_PAD, {}, kek, c, blob);
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_FUNCTION_NOT_SUPPORTED},
  };
  for (const char* profile : {"modern", "classic"}) {
    useProfile(profile);
    for (const Attack& a : attacks) {
      SCOPED_TRACE(std::string(profile) + ": " + a.name);
      seen.clear();
      EXPECT_RV(modern_ ? a.modern : a.classic, a.run());
      for (const Bytes& out : seen) EXPECT_FALSE(holdsSecret(out)) << hexOf(out);
    }
    // Whatever was tried, every key of the secret's value keeps it.
    for (CK_OBJECT_HANDLE h : handlesOf(Attrs().text(CKA_LABEL, "secret"))) {
      seen.clear();
      EXPECT_NE(readValue(h), CKR_OK) << profile;
      for (const Bytes& out : seen) EXPECT_FALSE(holdsSecret(out));
    }
    for (CK_OBJECT_HANDLE h : handlesOf(Attrs().text(CKA_LABEL, "secret rsa"))) {
      seen.clear();
      EXPECT_NE(readValue(h, CKA_PRIVATE_EXPONENT), CKR_OK) << profile;
      for (const Bytes& out : seen) EXPECT_FALSE(holdsSecret(out));
    }
  }
}

struct RuleCase {
  const char* rule;
  const char* name;
  std::function<CK_RV()> call;
  CK_RV modern;
  CK_RV classic;
};

// The rules one by one on a modern slot, and what the same calls answer on
// a classic one: each refusal beside what the rule still lets through.
TEST_F(KeyExtractionTest, TheRulesRefuseOnlyWhatWouldLeak) {
  const Attrs wrapOnly = Attrs().boolean(CKA_WRAP, true).boolean(CKA_DECRYPT, false);
  // CKR_OK when the flag reads as wanted, kOther when it reads otherwise,
  // else the refusal of the read.
  constexpr CK_RV kOther = CKR_VENDOR_DEFINED;
  auto reads = [&](CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, bool wanted) {
    CK_BBOOL flag = CK_FALSE;
    CK_ATTRIBUTE a{type, &flag, sizeof flag};
    if (CK_RV rv = f->C_GetAttributeValue(rw, h, &a, 1); rv != CKR_OK) return rv;
    return (flag == CK_TRUE) == wanted ? CKR_OK : kOther;
  };
  auto readsFalse = [&](CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    return reads(h, type, false);
  };
  // An RSA pair whose private half only unwraps.
  auto transportPair = [&](KeyPairHandles& made) {
    made = generate(CKM_RSA_PKCS_KEY_PAIR_GEN,
                    Attrs().ulong(CKA_MODULUS_BITS, 2048).boolean(CKA_WRAP, true),
                    Attrs().boolean(CKA_DECRYPT, false).boolean(CKA_UNWRAP, true));
    return made.rv;
  };
  const RuleCase cases[] = {
      {"sensitive means unextractable", "a generated key without a word on either",
       [&] {
         CK_OBJECT_HANDLE k = 0;
         STEP(tokenMadeKey({}, k));
         STEP(readsFalse(k, CKA_EXTRACTABLE));
         return reads(k, CKA_NEVER_EXTRACTABLE, true);
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID},
      {"sensitive means unextractable", "a sensitive key that asks to be extractable",
       [&] {
         CK_OBJECT_HANDLE k = 0;
         STEP(sensitiveKey(k));
         return reads(k, CKA_EXTRACTABLE, true);
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID},
      {"sensitive means unextractable", "a key that is not sensitive stays extractable",
       [&] {
         CK_OBJECT_HANDLE k = 0;
         Attrs a = secretKeyTemplate("plain", kChosen, CKK_AES).boolean(CKA_SENSITIVE, false);
         STEP(make(a, k));
         return reads(k, CKA_EXTRACTABLE, true);
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID},
      {"wrapping keys cannot decrypt", "a generated wrap-only key wraps a sensitive key",
       [&] {
         CK_OBJECT_HANDLE s = 0, k = 0;
         STEP(sensitiveKey(s));
         STEP(tokenMadeKey(wrapOnly, k));
         Bytes blob;
         STEP(wrap(CKM_AES_KEY_WRAP_PAD, {}, k, s, blob));
         // And takes it back in, as a key as sensitive as before.
         CK_OBJECT_HANDLE back = 0;
         STEP(unwrap(CKM_AES_KEY_WRAP_PAD, {}, k, blob,
                     Attrs().ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES), back));
         return value(back, CKA_CHECK_VALUE) == value(s, CKA_CHECK_VALUE) ? CKR_OK
                                                                          : CKR_GENERAL_ERROR;
       },
       CKR_OK, CKR_FUNCTION_NOT_SUPPORTED},
      {"wrapping keys cannot decrypt", "a key that may decrypt wraps keys that are not sensitive",
       [&] {
         CK_OBJECT_HANDLE plain = 0, k = 0;
         Attrs a = secretKeyTemplate("plain", kChosen, CKK_AES).boolean(CKA_SENSITIVE, false);
         STEP(make(a, plain));
         STEP(tokenMadeKey(Attrs().boolean(CKA_WRAP, true).boolean(CKA_DECRYPT, true), k));
         Bytes blob;
         return wrap(CKM_AES_KEY_WRAP, {}, k, plain, blob);
       },
       CKR_OK, CKR_FUNCTION_NOT_SUPPORTED},
      {"wrapping keys cannot decrypt", "a private key under a key that may decrypt",
       [&] {
         CK_OBJECT_HANDLE k = 0;
         const KeyPairHandles ec =
             generate(CKM_EC_KEY_PAIR_GEN, Attrs().bytes(CKA_EC_PARAMS, p256Params()),
                      Attrs().boolean(CKA_EXTRACTABLE, true));
         STEP(ec.rv);
         STEP(tokenMadeKey(Attrs().boolean(CKA_DECRYPT, true), k));
         Bytes blob;
         return wrap(CKM_AES_KEY_WRAP_PAD, {}, k, ec.privateKey, blob);
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_FUNCTION_NOT_SUPPORTED},
      {"wrapping keys cannot decrypt", "a key that may decrypt unwraps keys that are not sensitive",
       [&] {
         CK_OBJECT_HANDLE plain = 0, k = 0, out = 0;
         Attrs a = secretKeyTemplate("plain", kChosen, CKK_AES)
                       .boolean(CKA_SENSITIVE, false)
                       .boolean(CKA_EXTRACTABLE, true);
         STEP(make(a, plain));
         STEP(tokenMadeKey(Attrs().boolean(CKA_DECRYPT, true), k));
         Bytes blob;
         STEP(wrap(CKM_AES_KEY_WRAP, {}, k, plain, blob));
         Attrs target = Attrs()
                            .ulong(CKA_CLASS, CKO_SECRET_KEY)
                            .ulong(CKA_KEY_TYPE, CKK_AES)
                            .boolean(CKA_SENSITIVE, false);
         STEP(unwrap(CKM_AES_KEY_WRAP, {}, k, blob, target, out));
         return value(out, CKA_VALUE) == kChosen ? CKR_OK : CKR_GENERAL_ERROR;
       },
       CKR_OK, CKR_FUNCTION_NOT_SUPPORTED},
      {"an RSA pair is judged as a pair", "its private half only unwraps: the public half wraps",
       [&] {
         CK_OBJECT_HANDLE s = 0, back = 0;
         STEP(sensitiveKey(s));
         KeyPairHandles rsa;
         STEP(transportPair(rsa));
         Bytes blob, plain;
         STEP(wrap(CKM_RSA_PKCS, {}, rsa.publicKey, s, blob));
         STEP(unwrap(CKM_RSA_PKCS, {}, rsa.privateKey, blob,
                     Attrs().ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES), back));
         if (value(back, CKA_CHECK_VALUE) != value(s, CKA_CHECK_VALUE)) return CKR_GENERAL_ERROR;
         // The private half refuses to decrypt the blob.
         return cipher(Op::Decrypt, CKM_RSA_PKCS, {}, rsa.privateKey, blob, plain);
       },
       CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_FUNCTION_NOT_SUPPORTED},
      {"an RSA pair is judged as a pair", "nobody logged in: the private half cannot be seen",
       [&] {
         CK_OBJECT_HANDLE s = 0;
         STEP(sensitiveKey(s, Attrs().boolean(CKA_PRIVATE, false)));
         KeyPairHandles rsa;
         STEP(transportPair(rsa));
         logout();
         Bytes blob;
         const CK_RV rv = wrap(CKM_RSA_PKCS, {}, rsa.publicKey, s, blob);
         loginUser();
         return rv;
       },
       CKR_KEY_NOT_WRAPPABLE, CKR_FUNCTION_NOT_SUPPORTED},
      {"a sensitive key's roles only turn off", "a wrap-only key loses its wrapping role",
       [&] {
         CK_OBJECT_HANDLE k = 0;
         STEP(tokenMadeKey(wrapOnly, k));
         return set(k, Attrs().boolean(CKA_WRAP, false));
       },
       CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a sensitive key's roles only turn off", "a wrap-only key gains CKA_UNWRAP",
       [&] {
         CK_OBJECT_HANDLE k = 0;
         STEP(tokenMadeKey(Attrs(wrapOnly).boolean(CKA_UNWRAP, false), k));
         return set(k, Attrs().boolean(CKA_UNWRAP, true));
       },
       CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID},
      {"a sensitive key's roles only turn off", "a key that is not sensitive changes freely",
       [&] {
         CK_OBJECT_HANDLE k = 0;
         Attrs a = secretKeyTemplate("plain", kChosen, CKK_AES)
                       .boolean(CKA_SENSITIVE, false)
                       .boolean(CKA_DECRYPT, false);
         STEP(make(a, k));
         return set(k, Attrs().boolean(CKA_DECRYPT, true));
       },
       CKR_OK, CKR_OK},
      {"asymmetric usage flags as stored", "an RSA private key made without CKA_SIGN",
       [&] {
         const KeyPairHandles rsa =
             generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Attrs().ulong(CKA_MODULUS_BITS, 2048),
                      Attrs().boolean(CKA_SIGN, false));
         STEP(rsa.rv);
         STEP(readsFalse(rsa.privateKey, CKA_SIGN));
         return init(Op::Sign, CKM_SHA256_RSA_PKCS, {}, rsa.privateKey);
       },
       CKR_KEY_FUNCTION_NOT_PERMITTED, kOther},
      {"asymmetric usage flags as stored", "an EC private key made with CKA_DECRYPT",
       [&] {
         const KeyPairHandles ec =
             generate(CKM_EC_KEY_PAIR_GEN, Attrs().bytes(CKA_EC_PARAMS, p256Params()),
                      Attrs().boolean(CKA_DECRYPT, true));
         STEP(ec.rv);
         return readsFalse(ec.privateKey, CKA_DECRYPT);
       },
       CKR_OK, CKR_GENERAL_ERROR},
      {"asymmetric usage flags as stored", "an RSA public key made without CKA_ENCRYPT",
       [&] {
         const KeyPairHandles rsa =
             generate(CKM_RSA_PKCS_KEY_PAIR_GEN,
                      Attrs().ulong(CKA_MODULUS_BITS, 2048).boolean(CKA_ENCRYPT, false),
                      Attrs().text(CKA_LABEL, "rsa"));
         STEP(rsa.rv);
         STEP(readsFalse(rsa.publicKey, CKA_ENCRYPT));
         return init(Op::Encrypt, CKM_RSA_PKCS, {}, rsa.publicKey);
       },
       CKR_KEY_FUNCTION_NOT_PERMITTED, kOther},
  };
  for (const char* profile : {"modern", "classic"}) {
    useProfile(profile);
    for (const RuleCase& c : cases) {
      SCOPED_TRACE(std::string(profile) + ": " + c.rule + ": " + c.name);
      seen.clear();
      EXPECT_RV(modern_ ? c.modern : c.classic, c.call());
      for (const Bytes& out : seen) EXPECT_FALSE(holdsSecret(out)) << hexOf(out);
    }
  }
}

// A token key pair's stored usage flags after a restart: the private half
// refused to decrypt or sign before stays refused, the public half keeps
// CKA_VERIFY off, and still wraps a sensitive key that only the private
// half takes back in.
TEST_F(KeyExtractionTest, StoredUsageFlagsHoldThroughARestart) {
  useProfile("modern");
  const Attrs token = Attrs().boolean(CKA_TOKEN, true).text(CKA_LABEL, "transport");
  const KeyPairHandles made = generate(
      CKM_RSA_PKCS_KEY_PAIR_GEN,
      Attrs(token).ulong(CKA_MODULUS_BITS, 2048).boolean(CKA_WRAP, true).boolean(CKA_VERIFY, false),
      Attrs(token).boolean(CKA_DECRYPT, false).boolean(CKA_SIGN, false).boolean(CKA_UNWRAP, true));
  ASSERT_RV(CKR_OK, made.rv);
  EXPECT_RV(CKR_KEY_FUNCTION_NOT_PERMITTED, init(Op::Decrypt, CKM_RSA_PKCS, {}, made.privateKey));
  EXPECT_FALSE(boolValue(made.publicKey, CKA_VERIFY));

  restartModule("Profile=modern\n");
  loginUser();
  const auto privateKeys =
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY).text(CKA_LABEL, "transport"));
  const auto publicKeys =
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY).text(CKA_LABEL, "transport"));
  ASSERT_EQ(privateKeys.size(), 1u);
  ASSERT_EQ(publicKeys.size(), 1u);
  EXPECT_FALSE(boolValue(privateKeys[0], CKA_DECRYPT));
  EXPECT_FALSE(boolValue(privateKeys[0], CKA_SIGN));
  EXPECT_TRUE(boolValue(privateKeys[0], CKA_UNWRAP));
  EXPECT_FALSE(boolValue(publicKeys[0], CKA_VERIFY));
  EXPECT_TRUE(boolValue(publicKeys[0], CKA_ENCRYPT));
  EXPECT_RV(CKR_KEY_FUNCTION_NOT_PERMITTED, init(Op::Decrypt, CKM_RSA_PKCS, {}, privateKeys[0]));
  EXPECT_RV(CKR_KEY_FUNCTION_NOT_PERMITTED,
            init(Op::Sign, CKM_SHA256_RSA_PKCS, {}, privateKeys[0]));
  CK_OBJECT_HANDLE s = 0;
  ASSERT_RV(CKR_OK, sensitiveKey(s));
  Bytes blob;
  ASSERT_RV(CKR_OK, wrap(CKM_RSA_PKCS, {}, publicKeys[0], s, blob));
  EXPECT_FALSE(holdsSecret(blob));
  CK_OBJECT_HANDLE back = 0;
  ASSERT_RV(CKR_OK,
            unwrap(CKM_RSA_PKCS, {}, privateKeys[0], blob,
                   Attrs().ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES), back));
  EXPECT_EQ(value(back, CKA_CHECK_VALUE), value(s, CKA_CHECK_VALUE));
}

}  // namespace
}  // namespace qrntest
