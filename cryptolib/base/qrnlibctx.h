// The library's private OpenSSL context.
//
// Every OpenSSL call of the module goes through this context (default and
// legacy providers), so loading the module never changes the host
// application's OpenSSL configuration or default providers.
#ifndef QRN_CRYPTOLIB_QRNLIBCTX_H
#define QRN_CRYPTOLIB_QRNLIBCTX_H

#include <openssl/types.h>

// Built on first use; throws QRNException kFailed when a provider is missing.
OSSL_LIB_CTX* qrnLibCtx();

#endif
