// Helpers of the library's algorithm tests (kryalgorithms_test.cpp,
// kryverify_test.cpp): hex text, running an algorithm, expecting a failure,
// and the test keys, generated once per program and cached.
#ifndef QRN_TESTS_UNIT_KRYSUPPORT_H
#define QRN_TESTS_UNIT_KRYSUPPORT_H

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "keys/qrnkeyconversion.h"
#include "kry/qrnkryalgorithm.h"
#include "kry/qrnkrykey.h"
#include "kry/qrnkryutility.h"

namespace krytest {

inline QRNBuffer hex(std::string_view text) {
  QRNBuffer out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int high = -1;
  for (const char c : text) {
    const int v = nibble(c);
    if (v < 0) continue;  // spaces group the bytes
    if (high < 0) {
      high = v;
    } else {
      const uint8_t b = static_cast<uint8_t>(high << 4 | v);
      out.append(&b, 1);
      high = -1;
    }
  }
  return out;
}

inline std::string toHex(const QRNBuffer& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (const uint8_t c : b.get()) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

inline QRNBuffer text(std::string_view s) { return QRNBuffer(s); }

inline QRNBuffer repeated(std::string_view unit, size_t times) {
  QRNBuffer out;
  for (size_t i = 0; i < times; ++i) out.append(unit.data(), unit.size());
  return out;
}

inline const QRNKRYAlgorithmFactory& factory() {
  return QRNKRYUtility::getDefaultNonFIPSAlgorithmFactory();
}

// One part (chunk 0) or in pieces of chunk bytes.
inline QRNBuffer run(QRNKRYAlgorithm& algorithm, const QRNBuffer& data, size_t chunk = 0) {
  QRNBuffer out;
  algorithm.init();
  if (chunk == 0) {
    algorithm.update(data.get(), out);
  } else {
    for (size_t at = 0; at < data.getLength(); at += chunk) {
      algorithm.update(data.get().subspan(at, std::min(chunk, data.getLength() - at)), out);
    }
  }
  algorithm.final(out);
  EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left behind";
  return out;
}

// The call f throws QRNKRYException code, leaving OpenSSL's error queue empty.
template <class F>
inline void expectFailure(F f, int code) {
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const QRNKRYException& e) {
    EXPECT_EQ(e.getError(), code) << e.what();
  }
  EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left behind";
}

// --- Key pairs -------------------------------------------------------------

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline PkeyPtr decodePrivate(const QRNBuffer& der) {
  const unsigned char* p = der.getValue();
  EVP_PKEY* key = d2i_PrivateKey_ex(EVP_PKEY_NONE, nullptr, &p, static_cast<long>(der.getLength()),
                                    qrnLibCtx(), nullptr);
  return PkeyPtr(key, EVP_PKEY_free);
}

inline PkeyPtr decodePublic(const QRNBuffer& der) {
  const unsigned char* p = der.getValue();
  EVP_PKEY* key =
      d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(der.getLength()), qrnLibCtx(), nullptr);
  return PkeyPtr(key, EVP_PKEY_free);
}

struct Pair {
  QRNKRYKey privateKey;
  QRNKRYKey publicKey;
};

// How the OpenSSL keys are made: as the module makes them from its records
// (type-specific legacy RSA and DSA keys, provider EC keys), or by OpenSSL's
// generic decoders (provider keys of every type). ForUse: the private key
// as the module makes it for one operation of the private half
// (convertPrivateKeyForUse, with a reuse of its own that the key outlives).
enum class Form { Converted, Decoded, ForUse };

inline Pair toKeys(const QRNKRYKeyPair& pair, Form form) {
  if (form == Form::Converted) {
    return {QRNKRYUtility::convertPrivateKey(pair.privateKeyInfo),
            QRNKRYUtility::convertPublicKey(pair.subjectPublicKeyInfo)};
  }
  if (form == Form::ForUse) {
    const auto reuse = QRNKRYUtility::makePrivateKeyReuse(pair.privateKeyInfo);
    return {QRNKRYUtility::convertPrivateKeyForUse(pair.privateKeyInfo, reuse.get()),
            QRNKRYUtility::convertPublicKey(pair.subjectPublicKeyInfo)};
  }
  PkeyPtr priv = decodePrivate(pair.privateKeyInfo);
  PkeyPtr pub = decodePublic(pair.subjectPublicKeyInfo);
  if (!priv || !pub) throw std::runtime_error("generated key pair does not decode");
  return {QRNKRYKey::privateKey(priv.release()), QRNKRYKey::publicKey(pub.release())};
}

// DER OBJECT IDENTIFIERs of named curves.
inline constexpr const char* kPrime256v1 = "06082a8648ce3d030107";
inline constexpr const char* kSecp384r1 = "06052b81040022";
inline constexpr const char* kSecp521r1 = "06052b81040023";
inline constexpr const char* kSecp256k1 = "06052b8104000a";
inline constexpr const char* kSecp224k1 = "06052b81040020";  // its order has 225 bits

// Generating keys is slow: each kind once for the whole program. The
// records of a kind ("rsa", "rsa2048", "dsa", "dsa2048" or a curve's
// OBJECT IDENTIFIER in hex), and its keys in a form.
inline const QRNKRYKeyPair& records(const std::string& which) {
  static std::map<std::string, QRNKRYKeyPair> generated;
  auto g = generated.find(which);
  if (g == generated.end()) {
    QRNKRYKeyPair pair;
    if (which == "rsa") {
      pair = QRNKRYUtility::generateKeyPair_RSA(1024, &factory());
    } else if (which == "rsa2048") {
      pair = QRNKRYUtility::generateKeyPair_RSA(2048, &factory());
    } else if (which == "dsa") {
      pair = QRNKRYUtility::generateKeyPair_DSA(1024, &factory());
    } else if (which == "dsa2048") {
      pair = QRNKRYUtility::generateKeyPair_DSA(2048, &factory());
    } else {
      pair = QRNKRYUtility::generateKeyPair_ECDSA(hex(which), &factory());
    }
    g = generated.emplace(which, std::move(pair)).first;
  }
  return g->second;
}

inline const Pair& keys(const std::string& which, Form form = Form::Converted) {
  static std::map<std::pair<std::string, Form>, Pair> cache;
  auto it = cache.find({which, form});
  if (it != cache.end()) return it->second;
  return cache.emplace(std::make_pair(which, form), toKeys(records(which), form)).first->second;
}

inline size_t rsaBytes() {
  return static_cast<size_t>(EVP_PKEY_get_size(keys("rsa").publicKey.getPKey()));
}

// OpenSSL's own RSA operations on the other half of the pair.
inline QRNBuffer opensslRsa(EVP_PKEY* key, int padding, const QRNBuffer& in, bool recover) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(qrnLibCtx(), key, nullptr), EVP_PKEY_CTX_free);
  QRNBuffer out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t n = out.getLength();
  const int ok =
      recover
          ? (EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1 &&
             EVP_PKEY_verify_recover(ctx.get(), out.getValue(), &n, in.getValue(),
                                     in.getLength()) == 1)
          : (EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1 &&
             EVP_PKEY_decrypt(ctx.get(), out.getValue(), &n, in.getValue(), in.getLength()) == 1);
  if (!ok) {
    ERR_clear_error();
    return QRNBuffer(text("<refused>"));
  }
  out.resize(n);
  return out;
}

// r || s back to the DER OpenSSL verifies.
inline QRNBuffer rsToDer(const QRNBuffer& rs) {
  const size_t half = rs.getLength() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.getValue(), static_cast<int>(half), nullptr),
                 BN_bin2bn(rs.getValue() + half, static_cast<int>(half), nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  QRNBuffer out(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

inline bool opensslVerifies(EVP_PKEY* publicKey, const char* digest, const QRNBuffer& message,
                            const QRNBuffer& sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool ok = EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, qrnLibCtx(), nullptr,
                                          publicKey, nullptr) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig.getValue(), sig.getLength(), message.getValue(),
                                   message.getLength()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace krytest

#endif
