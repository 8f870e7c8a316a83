/*
 * Sets up one OpenSSL library context for the whole process on first use and returns that same
 * pointer to later callers, who must not free it.
 */
#include "qrnlibctx.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <mutex>

#include "qrnerrors.h"
#include "qrnexception.h"

namespace {

struct LibCtx {
  OSSL_LIB_CTX* ctx = nullptr;
  OSSL_PROVIDER* defaultProvider = nullptr;
  OSSL_PROVIDER* legacyProvider = nullptr;
  // Providers belong to the context, so they are unloaded before it is freed.
  ~LibCtx() {
    if (legacyProvider != nullptr) OSSL_PROVIDER_unload(legacyProvider);
    if (defaultProvider != nullptr) OSSL_PROVIDER_unload(defaultProvider);
    if (ctx != nullptr) OSSL_LIB_CTX_free(ctx);
  }
};

LibCtx& instance() {
  static LibCtx lib;
  return lib;
}

}  // namespace

OSSL_LIB_CTX* qrnLibCtx() {
  static std::once_flag once;
  // The lambda returns normally even on failure, so setup is not retried: later calls find the
  // null pointer below and throw again.
  std::call_once(once, [] {
    LibCtx& lib = instance();
    lib.ctx = OSSL_LIB_CTX_new();
    if (lib.ctx == nullptr) return;
    lib.defaultProvider = OSSL_PROVIDER_load(lib.ctx, "default");
    // DES and RC4 live in the legacy provider; without it those mechanisms
    // fail at use, everything else works.
    lib.legacyProvider = OSSL_PROVIDER_load(lib.ctx, "legacy");
  });
  LibCtx& lib = instance();
  if (lib.ctx == nullptr || lib.defaultProvider == nullptr) {
    QRN_THROW(QRNException, qrnerr::kFailed, "OpenSSL default provider unavailable");
  }
  return lib.ctx;
}
