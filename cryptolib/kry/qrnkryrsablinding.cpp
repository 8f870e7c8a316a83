// Kept RSA blindings (qrnkryrsablinding.h). A key that uses one gets a
// method of its own, OpenSSL's with two steps replaced: the CRT
// exponentiation, which the method calls with the padded input and whose
// result it unpads, and the key's end. The exponentiation turns the input
// with the kept blinding, runs OpenSSL's (its fault check included) and
// turns the result back; the key's flag RSA_FLAG_NO_BLINDING keeps OpenSSL
// from blinding a second time. The method makes the key "foreign" to
// OpenSSL's providers, so every EVP operation with it runs OpenSSL's legacy
// RSA code, which calls the method. The key holds its blinding in its
// application data, which its end frees: no callback is registered with
// OpenSSL beyond the keys of this method, which all go before the module.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "qrnkryrsablinding.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "platform/qrnmutex.h"
#include "qrnkryopenssl.h"

namespace qrnkry {

namespace {

constexpr size_t kShards = 16;

// One blinding of a modulus, made at its first use, on a cache line of its
// own.
struct alignas(64) BlindingShard {
  qrnplatform::AdaptiveMutex lock;
  QRNOsslPtr<BN_BLINDING, BN_BLINDING_free> blinding;
};

}  // namespace

// The threads that use one key at once each turn their inputs with a
// blinding of their own shard, so that none waits while another's blinding
// is renewed.
struct KeptRsaBlinding {
  qrnossl::BnPtr modulus;
  qrnossl::BnPtr exponent;
  // The modulus' Montgomery values, which the blindings use (and keep a
  // pointer to) for as long as they live; only read after they are made.
  QRNOsslPtr<BN_MONT_CTX, BN_MONT_CTX_free> montgomery;
  BlindingShard shards[kShards];
};

namespace {

using Held = std::shared_ptr<KeptRsaBlinding>;

[[noreturn]] void blindingError(const char* what) {
  QRN_THROW(QRNKRYException, qrnerr::kFailed, what);
}

int (*openSslModExp())(BIGNUM*, const BIGNUM*, RSA*, BN_CTX*) {
  static const auto modExp = RSA_meth_get_mod_exp(RSA_PKCS1_OpenSSL());
  return modExp;
}

int (*openSslFinish())(RSA*) {
  static const auto finish = RSA_meth_get_finish(RSA_PKCS1_OpenSSL());
  return finish;
}

// The key's end: its blinding goes with it.
int finishBlinded(RSA* rsa) {
  delete static_cast<Held*>(RSA_get_app_data(rsa));
  RSA_set_app_data(rsa, nullptr);
  return openSslFinish() != nullptr ? openSslFinish()(rsa) : 1;
}

// A new blinding for the modulus, as OpenSSL makes a key's own: the
// modulus taken in constant time. Null when OpenSSL fails.
BN_BLINDING* newBlinding(KeptRsaBlinding& kept, BN_CTX* ctx) {
  const qrnossl::BnPtr constantTime(BN_new());
  if (!constantTime) return nullptr;
  BN_with_flags(constantTime.get(), kept.modulus.get(), BN_FLG_CONSTTIME);
  return BN_BLINDING_create_param(nullptr, kept.exponent.get(), constantTime.get(), ctx,
                                  BN_mod_exp_mont, kept.montgomery.get());
}

// Turns blinded with the thread's blinding (made first when its shard has
// none), leaving the factor that undoes the turn in unblind; the blinding,
// or null when OpenSSL fails. A shard's blinding, once made, stays.
BN_BLINDING* blind(KeptRsaBlinding& kept, BIGNUM* blinded, BIGNUM* unblind, BN_CTX* ctx) {
  BlindingShard& shard =
      kept.shards[std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards];
  const std::lock_guard<qrnplatform::AdaptiveMutex> hold(shard.lock);
  if (!shard.blinding) shard.blinding.reset(newBlinding(kept, ctx));
  if (!shard.blinding || BN_BLINDING_convert_ex(blinded, unblind, shard.blinding.get(), ctx) != 1) {
    return nullptr;
  }
  return shard.blinding.get();
}

// OpenSSL's exponentiation between the two turns of a kept blinding.
int blindedModExp(BIGNUM* r0, const BIGNUM* input, RSA* rsa, BN_CTX* ctx) {
  const auto* held = static_cast<const Held*>(RSA_get_app_data(rsa));
  // A key of this method without its blinding is never made; it refuses
  // rather than run unblinded.
  if (held == nullptr || *held == nullptr) return 0;
  KeptRsaBlinding& kept = **held;
  BN_CTX_start(ctx);
  BIGNUM* blinded = BN_CTX_get(ctx);
  BIGNUM* unblind = BN_CTX_get(ctx);
  BN_BLINDING* blinding = nullptr;
  if (unblind != nullptr && BN_copy(blinded, input) != nullptr) {
    try {
      blinding = blind(kept, blinded, unblind, ctx);
    } catch (...) {
      // No lock: OpenSSL's caller takes a failure, not an exception.
    }
  }
  // Undoing the turn reads only the operation's own factor and what the
  // blinding never changes (its modulus and Montgomery values).
  const bool ok = blinding != nullptr && openSslModExp()(r0, blinded, rsa, ctx) == 1 &&
                  BN_BLINDING_invert_ex(r0, unblind, blinding, ctx) == 1;
  BN_CTX_end(ctx);
  return ok ? 1 : 0;
}

// OpenSSL's method with the blinded exponentiation and the end that frees
// the blinding; made once, freed when the module goes.
const RSA_METHOD* blindedMethod() {
  static const QRNOsslPtr<RSA_METHOD, RSA_meth_free> method([] {
    RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    if (m != nullptr && (RSA_meth_set1_name(m, "qrnkry kept blinding") != 1 ||
                         RSA_meth_set_mod_exp(m, blindedModExp) != 1 ||
                         RSA_meth_set_finish(m, finishBlinded) != 1)) {
      RSA_meth_free(m);
      m = nullptr;
    }
    return m;
  }());
  return method.get();
}

}  // namespace

std::shared_ptr<KeptRsaBlinding> makeRsaBlinding(const RSA* rsa) {
  const ErrorMark mark;
  const BIGNUM* n = RSA_get0_n(rsa);
  const BIGNUM* e = RSA_get0_e(rsa);
  if (n == nullptr || e == nullptr) {
    QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, "RSA key without public values");
  }
  auto kept = std::make_shared<KeptRsaBlinding>();
  kept->modulus.reset(BN_dup(n));
  kept->exponent.reset(BN_dup(e));
  kept->montgomery.reset(BN_MONT_CTX_new());
  const QRNOsslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new_ex(qrnLibCtx()));
  if (!kept->modulus || !kept->exponent || !kept->montgomery || !ctx ||
      BN_MONT_CTX_set(kept->montgomery.get(), kept->modulus.get(), ctx.get()) != 1) {
    blindingError("RSA blinding");
  }
  return kept;
}

bool blindingFits(const KeptRsaBlinding& kept, const RSA* rsa) {
  const BIGNUM* n = RSA_get0_n(rsa);
  const BIGNUM* e = RSA_get0_e(rsa);
  return n != nullptr && e != nullptr && BN_cmp(kept.modulus.get(), n) == 0 &&
         BN_cmp(kept.exponent.get(), e) == 0;
}

bool takesKeptBlinding(const RSA* rsa) {
  const BIGNUM *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr, *qinv = nullptr;
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dp, &dq, &qinv);
  return p != nullptr && q != nullptr && dp != nullptr && dq != nullptr && qinv != nullptr &&
         RSA_get0_n(rsa) != nullptr && RSA_get0_e(rsa) != nullptr;
}

void useKeptBlinding(RSA* rsa, std::shared_ptr<KeptRsaBlinding> kept) {
  const ErrorMark mark;
  const RSA_METHOD* method = blindedMethod();
  if (method == nullptr || kept == nullptr) blindingError("RSA blinding");
  auto held = std::make_unique<Held>(std::move(kept));
  // The method first, whose end frees what the key holds; until the key
  // holds its blinding the method refuses to run.
  if (RSA_set_method(rsa, method) != 1 || RSA_set_app_data(rsa, held.get()) != 1) {
    blindingError("RSA blinding");
  }
  held.release();
  RSA_set_flags(rsa, RSA_FLAG_NO_BLINDING);
}

void prepareRsaBlinding() { blindedMethod(); }

}  // namespace qrnkry
