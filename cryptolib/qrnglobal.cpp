#include "qrnglobal.h"

#include <openssl/crypto.h>

#include "qrnkeyconversion.h"
#include "qrnkeyprotector.h"
#include "qrnkryopenssl.h"
#include "qrnkryutility.h"
#include "qrnlibctx.h"
#include "qrntrace.h"

VIRARAGlobal::VIRARAGlobal() {
  // OpenSSL registers its exit handler at its first initialisation. Done
  // here, before anything of the module exists, that handler runs after the
  // module's own teardown at process exit.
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

bool VIRARAGlobal::isUsable() {
  // Once OpenSSL is shut down, initialising it again fails (documented):
  // a cheap test that also costs nothing while it is up.
  return OPENSSL_init_crypto(0, nullptr) == 1;
}

VIRARAGlobal& VIRARAGlobal::instance() {
  static VIRARAGlobal global;
  return global;
}
