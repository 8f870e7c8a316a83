#include "base/qrnlibctx.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <mutex>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnosslptr.h"

namespace {

using ProviderPtr = QRNOsslPtr<OSSL_PROVIDER, OSSL_PROVIDER_unload>;

// The providers are unloaded before the context is freed (members go in
// the reverse order of their declaration).
struct LibCtx {
  QRNOsslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free> ctx;
  ProviderPtr defaultProvider;
  ProviderPtr legacyProvider;
};

LibCtx& instance() {
  static LibCtx lib;
  return lib;
}

}  // namespace

OSSL_LIB_CTX* qrnLibCtx() {
  static std::once_flag once;
  std::call_once(once, [] {
    LibCtx& lib = instance();
    lib.ctx.reset(OSSL_LIB_CTX_new());
    if (lib.ctx == nullptr) return;
    lib.defaultProvider.reset(OSSL_PROVIDER_load(lib.ctx.get(), "default"));
    // DES and RC4 live in the legacy provider; without it those mechanisms
    // fail at use, everything else works.
    lib.legacyProvider.reset(OSSL_PROVIDER_load(lib.ctx.get(), "legacy"));
  });
  LibCtx& lib = instance();
  if (lib.ctx == nullptr || lib.defaultProvider == nullptr) {
    QRN_THROW(QRNException, qrnerr::kFailed, "OpenSSL default provider unavailable");
  }
  return lib.ctx.get();
}
