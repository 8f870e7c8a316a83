#include "keys/qrnglobal.h"

#include <openssl/crypto.h>

#include "base/qrnlibctx.h"
#include "base/qrntrace.h"
#include "keys/qrnkeyconversion.h"
#include "keys/qrnkeyprotector.h"
#include "kry/qrnkryutility.h"
#include "qrnkryopenssl.h"

VIRARAGlobal::VIRARAGlobal() {
  // A shared libcrypto registers its exit handler at its first
  // initialisation. Done here, before anything of the module exists, that
  // handler runs after the module's own teardown at process exit.
  OPENSSL_init_crypto(0, nullptr);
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
  // A libcrypto linked into the module (the Windows DLL) is built to
  // register no exit handler (OPENSSL_NO_ATEXIT, scripts/build-windows.sh):
  // Windows would run it at the executable's exit, before the module's
  // statics are destroyed, and a client that never finalizes would lose its
  // unsaved changes. It is shut down here, after the module's teardown.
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
