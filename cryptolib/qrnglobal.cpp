#include "qrnglobal.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "qrnkeyconversion.h"
#include "qrnkeyprotector.h"
#include "qrnkryopenssl.h"
#include "qrnkryutility.h"
#include "qrnlibctx.h"
#include "qrntrace.h"

#ifdef QRN_OPENSSL_LINKED_IN
// OpenSSL linked into the module (the Windows DLL): its exit handler would
// run at the executable's exit(), before the module's own statics are
// destroyed, and a client that never finalizes would lose its unsaved
// changes. That libcrypto is built to register none (OPENSSL_NO_ATEXIT, see
// scripts/build-windows.sh); this object shuts it down instead, after the
// module's teardown.
constexpr uint64_t kOpenSslInitFlags = OPENSSL_INIT_NO_ATEXIT;
#else
// A shared libcrypto registers its exit handler at its first
// initialisation. Done here, before anything of the module exists, that
// handler runs after the module's own teardown at process exit.
constexpr uint64_t kOpenSslInitFlags = 0;
#endif

VIRARAGlobal::VIRARAGlobal() {
  OPENSSL_init_crypto(kOpenSslInitFlags, nullptr);
  QRNTrace::defaultTrace();
  try {
    qrnLibCtx();
    qrnkry::prepareMethods();
    QRNKeyProtector::prepare();
    QRNKRYUtility::prepareKeyConversion();
    QRNKRYUtility::getDefaultNonFIPSAlgorithmFactory();
  } catch (...) {
    // A missing provider surfaces at first use.
  }
}

VIRARAGlobal::~VIRARAGlobal() {
#ifdef QRN_OPENSSL_LINKED_IN
  OPENSSL_cleanup();
#endif
}

bool VIRARAGlobal::isUsable() {
  // Once OpenSSL is shut down, initialising it again fails (documented):
  // a cheap test that also costs nothing while it is up.
  return OPENSSL_init_crypto(0, nullptr) == 1;
}

VIRARAGlobal& VIRARAGlobal::instance() {
  static VIRARAGlobal global;
  return global;
}
