/*
 * Drives the module's encrypt, decrypt, sign and digest entry points through the function table f,
 * and rebuilds keys, signatures and digests with OpenSSL so that results can be checked
 * independently. A test normally enters through run, which starts the operation with init and
 * passes the input to single or parts. The operation's state lives in the session between those
 * calls, so both must use the same session, where 0 stands for rw. On the OpenSSL side, raw
 * big-endian numbers become keys through fromData or hand-built DER, and most failures there are
 * recorded as test failures with an empty or null result.
 */
#include "crypto_support.h"

#include <nettle/md2.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/qrnosslptr.h"

namespace qrntest {
namespace {

using BnPtr = QRNOsslPtr<BIGNUM, BN_free>;

// An empty input gives the number zero, not a null pointer. The returned pointer owns the number.
BnPtr bn(const Bytes& bytes) {
  return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Pushes each number into a parameter builder under its OpenSSL name and lets the key type's
// provider import the set as a public key. A refusal fails the calling test and returns a null
// key, so callers must expect one.
Pkey fromData(const char* type, const std::vector<std::pair<const char*, Bytes>>& numbers) {
  QRNOsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  // The builder stores only pointers to the numbers, so they all have to stay alive until
  // OSSL_PARAM_BLD_to_param has copied them into params.
  std::vector<BnPtr> kept;
  for (const auto& [name, value] : numbers) {
    kept.push_back(bn(value));
    OSSL_PARAM_BLD_push_BN(bld.get(), name, kept.back().get());
  }
  QRNOsslPtr<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
  QRNOsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    // The error queue belongs to the thread, and entries left in it would show up in later,
    // unrelated OpenSSL checks.
    ERR_clear_error();
    ADD_FAILURE() << "OpenSSL does not take the " << type << " public key";
    return nullptr;
  }
  return Pkey(key);
}

// The length bytes of a DER element of n content bytes.
Bytes derLength(size_t n) {
  // Lengths up to 127 take the short form, a single byte holding the length itself.
  if (n < 0x80) return {static_cast<CK_BYTE>(n)};
  Bytes digits;
  // The long form is built from the lowest byte upwards, each higher byte going in front. For n =
  // 300 this gives 01 2C.
  for (size_t v = n; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<CK_BYTE>(v));
  // The count byte is computed before the insertion, so it counts only the length digits: 300 has
  // two, which gives 82 01 2C.
  digits.insert(digits.begin(), static_cast<CK_BYTE>(0x80 | digits.size()));
  return digits;
}

// A non-negative DER INTEGER's contents from big-endian bytes.
Bytes integerContents(Bytes value) {
  while (value.size() > 1 && value[0] == 0 && (value[1] & 0x80) == 0) value.erase(value.begin());
  // DER integers are signed, so a set top bit needs a zero byte in front to stay positive. With
  // the stripping above, 00 00 7F becomes 7F, 80 becomes 00 80, 00 80 stays as it is, and an empty
  // value becomes 00.
  if (value.empty() || (value[0] & 0x80) != 0) value.insert(value.begin(), 0);
  return value;
}

// Shared body of rsaRecover, rsaEncrypt and rsaDecrypt. recover is tested first, so encrypt has no
// effect when it is set. An empty result stands for failure, and a decrypted empty message looks
// the same to the caller.
Bytes rsaCrypt(EVP_PKEY* key, const Bytes& in, bool encrypt, bool recover) {
  QRNOsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The key size bounds the output of all three operations. n carries the capacity in and the real
  // length out, and the buffer is cut to it at the end.
  Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t n = out.size();
  bool ok = false;
  if (recover) {
    ok = EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, in.data(), in.size()) == 1;
  } else if (encrypt) {
    ok = EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size()) == 1;
  } else {
    ok = EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size()) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return {};
  }
  out.resize(n);
  return out;
}

}  // namespace

Bytes hexBytes(std::string_view text) {
  Bytes out;
  // high holds the first digit of a pair, or -1 when none is pending. A skipped character does not
  // reset it, so "0 6" still gives the byte 06, while an unpaired last digit is dropped.
  int high = -1;
  for (const char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      // The first digit is the upper half of the byte: a and 5 give 10 << 4 | 5, which is A5.
      out.push_back(static_cast<CK_BYTE>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

Bytes repeated(const Bytes& unit, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

Bytes prefix(const Bytes& bytes, size_t n) {
  // The clamp keeps the end iterator inside the buffer when n is larger than the size.
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min(n, bytes.size())));
}

const char* opName(Op op) {
  switch (op) {
    case Op::Encrypt:
      return "encrypt";
    case Op::Decrypt:
      return "decrypt";
    case Op::Sign:
      return "sign";
    case Op::Digest:
      return "digest";
  }
  return "?";
}

Bytes p384Params() { return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}; }

// ---- CryptoTest -------------------------------------------------------------

void CryptoTest::SetUp() {
  ObjectTest::SetUp();
  // A fatal assertion leaves only the function it stands in, so each step has to be checked here
  // before the next one builds on it.
  if (HasFatalFailure()) return;
  startToken();
  if (HasFatalFailure()) return;
  loginUser();
}

CK_RV CryptoTest::init(Op op, CK_MECHANISM_TYPE mechanism, const Bytes& parameter,
                       CK_OBJECT_HANDLE key, CK_SESSION_HANDLE session) {
  // CK_MECHANISM takes a non-const pointer, so the module is handed a local copy. It lives only
  // until this function returns.
  Bytes param = parameter;
  CK_MECHANISM m{mechanism, param.empty() ? nullptr : param.data(),
                 static_cast<CK_ULONG>(param.size())};
  const CK_SESSION_HANDLE s = session != 0 ? session : rw;
  switch (op) {
    case Op::Encrypt:
      return f->C_EncryptInit(s, &m, key);
    case Op::Decrypt:
      return f->C_DecryptInit(s, &m, key);
    case Op::Sign:
      return f->C_SignInit(s, &m, key);
    case Op::Digest:
      return f->C_DigestInit(s, &m);
  }
  return CKR_GENERAL_ERROR;
}

// Needs an operation already started by init on the same session. A length query does not end a
// PKCS #11 operation, so the second call continues with the same input. If either call fails, its
// code is returned and out stays empty.
OpResult CryptoTest::single(Op op, const Bytes& input, CK_SESSION_HANDLE session) {
  const CK_SESSION_HANDLE s = session != 0 ? session : rw;
  Bytes in = input;
  auto call = [&](CK_BYTE_PTR out, CK_ULONG* length) {
    // Empty input goes in as a null pointer with length 0.
    CK_BYTE_PTR data = in.empty() ? nullptr : in.data();
    const CK_ULONG n = static_cast<CK_ULONG>(in.size());
    switch (op) {
      case Op::Encrypt:
        return f->C_Encrypt(s, data, n, out, length);
      case Op::Decrypt:
        return f->C_Decrypt(s, data, n, out, length);
      case Op::Sign:
        return f->C_Sign(s, data, n, out, length);
      case Op::Digest:
        return f->C_Digest(s, data, n, out, length);
    }
    return CKR_GENERAL_ERROR;
  };
  OpResult r;
  CK_ULONG length = 0;
  r.rv = call(nullptr, &length);
  if (r.rv != CKR_OK) return r;
  // At least one byte is allocated so that data() is not null when the reported length is 0, as a
  // null output pointer would be taken for another length query. The length passed in got is still
  // the reported one.
  Bytes buffer(std::max<CK_ULONG>(length, 1));
  CK_ULONG got = length;
  r.rv = call(buffer.data(), &got);
  if (r.rv != CKR_OK) return r;
  EXPECT_EQ(got, length) << opName(op) << ": the delivered length differs from the reported one";
  // The cap keeps a module that reports too large a length from growing the result past the bytes
  // it was offered.
  buffer.resize(std::min(got, length));
  r.out = buffer;
  return r;
}

// Needs a started operation and a chunk above 0, because the loop advances by chunk; run sends
// chunk 0 to single instead. Forty bytes with a chunk of 16 go in as 16, 16 and 8. Empty input
// makes no update call and goes straight to the final one. After an error, out keeps what earlier
// updates delivered.
OpResult CryptoTest::parts(Op op, const Bytes& input, size_t chunk, CK_SESSION_HANDLE session) {
  const CK_SESSION_HANDLE s = session != 0 ? session : rw;
  OpResult r;
  r.rv = CKR_OK;
  Bytes in = input;
  for (size_t at = 0; at < in.size() && r.rv == CKR_OK; at += chunk) {
    CK_BYTE_PTR piece = in.data() + at;
    const CK_ULONG n = static_cast<CK_ULONG>(std::min(chunk, in.size() - at));
    // An update can also release bytes held back from earlier pieces, so its output may be longer
    // than its input. The extra 64 bytes leave room for that.
    Bytes out(n + 64);
    CK_ULONG length = static_cast<CK_ULONG>(out.size());
    switch (op) {
      case Op::Encrypt:
        r.rv = f->C_EncryptUpdate(s, piece, n, out.data(), &length);
        break;
      case Op::Decrypt:
        r.rv = f->C_DecryptUpdate(s, piece, n, out.data(), &length);
        break;
      case Op::Sign:
        r.rv = f->C_SignUpdate(s, piece, n);
        // Sign and digest updates deliver nothing. Without the reset, the untouched buffer would
        // be appended to the result.
        length = 0;
        break;
      case Op::Digest:
        r.rv = f->C_DigestUpdate(s, piece, n);
        length = 0;
        break;
    }
    if (r.rv == CKR_OK) {
      EXPECT_LE(length, out.size());
      // A length beyond the buffer already fails the expectation above; the cap keeps the copy
      // within bounds all the same.
      const size_t got = std::min<size_t>(length, out.size());
      r.out.insert(r.out.end(), out.begin(), out.begin() + static_cast<long>(got));
    }
  }
  if (r.rv != CKR_OK) return r;
  auto final = [&](CK_BYTE_PTR out, CK_ULONG* length) {
    switch (op) {
      case Op::Encrypt:
        return f->C_EncryptFinal(s, out, length);
      case Op::Decrypt:
        return f->C_DecryptFinal(s, out, length);
      case Op::Sign:
        return f->C_SignFinal(s, out, length);
      case Op::Digest:
        return f->C_DigestFinal(s, out, length);
    }
    return CKR_GENERAL_ERROR;
  };
  CK_ULONG length = 0;
  r.rv = final(nullptr, &length);
  if (r.rv != CKR_OK) return r;
  // As in single, one byte at least keeps the pointer from being null and turning the call into a
  // query.
  Bytes buffer(std::max<CK_ULONG>(length, 1));
  CK_ULONG got = length;
  r.rv = final(buffer.data(), &got);
  if (r.rv != CKR_OK) return r;
  // Only signatures and digests have to match the queried length exactly. For encryption and
  // decryption the query may answer an upper bound, so there only the limit below is checked.
  if (op == Op::Sign || op == Op::Digest) {
    EXPECT_EQ(got, length) << opName(op) << ": final delivered another length than reported";
  }
  EXPECT_LE(got, length);
  buffer.resize(std::min(got, length));
  r.out.insert(r.out.end(), buffer.begin(), buffer.end());
  return r;
}

OpResult CryptoTest::run(Op op, CK_MECHANISM_TYPE mechanism, const Bytes& parameter,
                         CK_OBJECT_HANDLE key, const Bytes& input, size_t chunk,
                         CK_SESSION_HANDLE session) {
  OpResult r;
  // A refused init is returned as the result without a test failure, so tests can use run to check
  // expected error codes.
  r.rv = init(op, mechanism, parameter, key, session);
  if (r.rv != CKR_OK) return r;
  return chunk == 0 ? single(op, input, session) : parts(op, input, chunk, session);
}

CK_OBJECT_HANDLE CryptoTest::secretKey(CK_KEY_TYPE type, const Bytes& value) {
  return mustCreate(secretKeyTemplate("secret", value, type));
}

// Records no test failure itself: the caller reads rv, and the handles keep CK_INVALID_HANDLE
// unless the module writes them. The pair functions below add the expectation of CKR_OK.
KeyPairHandles CryptoTest::generate(CK_MECHANISM_TYPE mechanism, Attrs publicTemplate,
                                    Attrs privateTemplate, CK_SESSION_HANDLE session) {
  KeyPairHandles k;
  CK_MECHANISM m{mechanism, nullptr, 0};
  k.rv = f->C_GenerateKeyPair(session != 0 ? session : rw, &m, publicTemplate.data(),
                              publicTemplate.count(), privateTemplate.data(),
                              privateTemplate.count(), &k.publicKey, &k.privateKey);
  return k;
}

KeyPairHandles CryptoTest::rsaPair(CK_ULONG bits, const std::string& label) {
  KeyPairHandles k = generate(CKM_RSA_PKCS_KEY_PAIR_GEN,
                              Attrs().ulong(CKA_MODULUS_BITS, bits).text(CKA_LABEL, label),
                              Attrs().text(CKA_LABEL, label));
  EXPECT_RV(CKR_OK, k.rv) << "RSA key pair of " << bits << " bits";
  return k;
}

// The public template names only the size of the prime and no domain numbers, so the choice of
// domain is left to the module.
KeyPairHandles CryptoTest::dsaPair(CK_ULONG primeBits, const std::string& label) {
  KeyPairHandles k = generate(CKM_DSA_KEY_PAIR_GEN,
                              Attrs().ulong(CKA_PRIME_BITS, primeBits).text(CKA_LABEL, label),
                              Attrs().text(CKA_LABEL, label));
  EXPECT_RV(CKR_OK, k.rv) << "DSA key pair of " << primeBits << " bits";
  return k;
}

KeyPairHandles CryptoTest::ecPair(const Bytes& curve, const std::string& label) {
  KeyPairHandles k =
      generate(CKM_EC_KEY_PAIR_GEN, Attrs().bytes(CKA_EC_PARAMS, curve).text(CKA_LABEL, label),
               Attrs().text(CKA_LABEL, label));
  EXPECT_RV(CKR_OK, k.rv) << "EC key pair on " << hexOf(curve);
  return k;
}

// ---- outside the module -----------------------------------------------------

Pkey opensslRsaKey(int bits) {
  // The key size is read as a variadic size_t argument, so the int has to be cast. For "EC" the
  // same position takes the curve name.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) ADD_FAILURE() << "OpenSSL RSA key generation failed";
  return key;
}

Pkey opensslEcKey(const char* curve) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  if (!key) ADD_FAILURE() << "OpenSSL EC key generation failed on " << curve;
  return key;
}

RsaKey rsaParts(EVP_PKEY* key) {
  auto part = [key](const char* name) {
    // A null pointer makes EVP_PKEY_get_bn_param allocate the number, which the caller then has to
    // free; the smart pointer below takes that over.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
      ADD_FAILURE() << "no RSA component " << name;
      return Bytes{};
    }
    BnPtr value(raw);
    // BN_num_bytes counts no leading zero bytes, so a component can come out shorter than its
    // nominal size.
    Bytes out(static_cast<size_t>(BN_num_bytes(value.get())));
    BN_bn2bin(value.get(), out.data());
    return out;
  };
  // The values are matched by position, so their order must follow that of RsaKey.
  return {part(OSSL_PKEY_PARAM_RSA_N),         part(OSSL_PKEY_PARAM_RSA_E),
          part(OSSL_PKEY_PARAM_RSA_D),         part(OSSL_PKEY_PARAM_RSA_FACTOR1),
          part(OSSL_PKEY_PARAM_RSA_FACTOR2),   part(OSSL_PKEY_PARAM_RSA_EXPONENT1),
          part(OSSL_PKEY_PARAM_RSA_EXPONENT2), part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

const DsaKey& opensslDsaKey(int primeBits, int subprimeBits) {
  static std::map<std::pair<int, int>, DsaKey> made;
  const auto sizes = std::pair{primeBits, subprimeBits};
  const auto found = made.find(sizes);
  if (found != made.end()) return found->second;
  // Entries of a std::map do not move when others are added, so the returned reference stays valid
  // for the rest of the process.
  DsaKey& key = made[sizes];
  // Generation takes two contexts: the first makes a domain of the requested sizes, the second
  // makes a key on that domain.
  QRNOsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> paramCtx(
      EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
  EVP_PKEY* rawDomain = nullptr;
  if (!paramCtx || EVP_PKEY_paramgen_init(paramCtx.get()) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx.get(), primeBits) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramCtx.get(), subprimeBits) != 1 ||
      EVP_PKEY_paramgen(paramCtx.get(), &rawDomain) != 1) {
    ADD_FAILURE() << "OpenSSL DSA domain generation failed";
    return key;
  }
  const Pkey domain(rawDomain);
  QRNOsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> keyCtx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), nullptr));
  EVP_PKEY* rawKey = nullptr;
  if (!keyCtx || EVP_PKEY_keygen_init(keyCtx.get()) != 1 ||
      EVP_PKEY_keygen(keyCtx.get(), &rawKey) != 1) {
    ADD_FAILURE() << "OpenSSL DSA key generation failed";
    return key;
  }
  // This has to come before the calls of number, which reads the components out of key.pkey.
  key.pkey.reset(rawKey);
  auto number = [&](const char* name) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.pkey.get(), name, &raw) != 1) {
      ADD_FAILURE() << "no DSA number " << name;
      return Bytes{};
    }
    // The private value passes through here too, so the number is wiped when freed.
    const QRNOsslPtr<BIGNUM, BN_clear_free> value(raw);
    Bytes out(static_cast<size_t>(BN_num_bytes(value.get())));
    BN_bn2bin(value.get(), out.data());
    return out;
  };
  key.p = number(OSSL_PKEY_PARAM_FFC_P);
  key.q = number(OSSL_PKEY_PARAM_FFC_Q);
  key.g = number(OSSL_PKEY_PARAM_FFC_G);
  key.y = number(OSSL_PKEY_PARAM_PUB_KEY);
  key.x = number(OSSL_PKEY_PARAM_PRIV_KEY);
  return key;
}

Pkey rsaPublicKey(const Bytes& n, const Bytes& e) {
  return fromData("RSA", {{OSSL_PKEY_PARAM_RSA_N, n}, {OSSL_PKEY_PARAM_RSA_E, e}});
}

Pkey dsaPublicKey(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& y) {
  return fromData("DSA", {{OSSL_PKEY_PARAM_FFC_P, p},
                          {OSSL_PKEY_PARAM_FFC_Q, q},
                          {OSSL_PKEY_PARAM_FFC_G, g},
                          {OSSL_PKEY_PARAM_PUB_KEY, y}});
}

Pkey ecPublicKey(const Bytes& params, const Bytes& pointBitString) {
  // SubjectPublicKeyInfo { AlgorithmIdentifier { id-ecPublicKey, params }, BIT STRING }
  const Bytes ecPublicKeyOid = hexBytes("06072a8648ce3d0201");
  // The point arrives with its BIT STRING tag and length, so it is joined on as it is; wrapping it
  // again would nest it. Only the algorithm sequence and the outer sequence are added.
  const Bytes spki =
      derElement(0x30, concat(derElement(0x30, concat(ecPublicKeyOid, params)), pointBitString));
  // d2i_PUBKEY moves the pointer past what it has read, so it gets a separate variable.
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) {
    ERR_clear_error();
    ADD_FAILURE() << "OpenSSL does not take the EC public key " << hexOf(spki);
  }
  return Pkey(key);
}

Bytes spkiOf(EVP_PKEY* key) {
  // With a null output the call only measures. The second call writes and advances p, which is why
  // out.data() is copied into a variable first.
  const int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

Bytes derElement(CK_BYTE tag, const Bytes& contents) {
  Bytes out{tag};
  const Bytes length = derLength(contents.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

// Each half is trimmed to a minimal INTEGER on its own, so the result varies in length. For
// example, 00 05 80 01 splits into 05 and 00 80 01 and gives 30 08 02 01 05 02 03 00 80 01.
Bytes rsToDer(const Bytes& rs) {
  const size_t half = rs.size() / 2;
  const Bytes r(rs.begin(), rs.begin() + static_cast<long>(half));
  const Bytes s(rs.begin() + static_cast<long>(half), rs.end());
  return derElement(
      0x30, concat(derElement(0x02, integerContents(r)), derElement(0x02, integerContents(s))));
}

Bytes digestOf(const std::string& name, const Bytes& data) {
  if (name == "MD2") {
    md2_ctx ctx;
    md2_init(&ctx);
    md2_update(&ctx, data.size(), data.data());
    Bytes out(MD2_DIGEST_SIZE);
    md2_digest(&ctx, out.size(), out.data());
    return out;
  }
  // The buffer fits the largest digest OpenSSL supports and is cut to the real length below, such
  // as 32 bytes for SHA256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name.c_str(), nullptr),
                                                     EVP_MD_free);
  if (!md || EVP_Digest(data.data(), data.size(), out.data(), &n, md.get(), nullptr) != 1) {
    ERR_clear_error();
    ADD_FAILURE() << "OpenSSL has no digest " << name;
    return {};
  }
  out.resize(n);
  return out;
}

Bytes digestInfo(const std::string& name, const Bytes& digest) {
  static const std::map<std::string, const char*> oids = {
      {"MD2", "06082a864886f70d0202"},      {"MD5", "06082a864886f70d0205"},
      {"SHA1", "06052b0e03021a"},           {"SHA224", "0609608648016503040204"},
      {"SHA256", "0609608648016503040201"}, {"SHA384", "0609608648016503040202"},
      {"SHA512", "0609608648016503040203"},
  };
  const auto it = oids.find(name);
  if (it == oids.end()) {
    ADD_FAILURE() << "no DigestInfo for " << name;
    return {};
  }
  // The table entries already carry their tag and length, and 0500 is the DER NULL for absent
  // parameters. For SHA256 the 11-byte identifier and the NULL give a 15-byte algorithm element;
  // with the 34-byte octet string the contents are 49 bytes, so the result starts 30 31 30 0D. The
  // digest's length is not compared with the name.
  const Bytes algorithm = derElement(0x30, concat(hexBytes(it->second), hexBytes("0500")));
  return derElement(0x30, concat(algorithm, derElement(0x04, digest)));
}

// A wrong signature and a failed setup both give false, and no test failure is recorded, so tests
// can also expect a refusal.
bool opensslVerifies(EVP_PKEY* key, const std::string& digest, const Bytes& message,
                     const Bytes& signature) {
  QRNOsslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  const bool ok = EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest.c_str(), nullptr, nullptr, key,
                                          nullptr) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  // A failed verification may leave entries in the thread's error queue, so it is emptied whatever
  // the outcome.
  ERR_clear_error();
  return ok;
}

// No signature digest is set on the context, so only the padding is removed. For a signature made
// over a DigestInfo the result is that whole structure, which can be compared with digestInfo.
Bytes rsaRecover(EVP_PKEY* key, const Bytes& signature) {
  return rsaCrypt(key, signature, false, true);
}

Bytes rsaEncrypt(EVP_PKEY* key, const Bytes& plain) { return rsaCrypt(key, plain, true, false); }

Bytes rsaDecrypt(EVP_PKEY* key, const Bytes& cipher) { return rsaCrypt(key, cipher, false, false); }

}  // namespace qrntest
