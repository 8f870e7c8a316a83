#include "qrnglobal.h"

#include "qrnlibctx.h"
#include "qrntrace.h"

VIRARAGlobal::VIRARAGlobal() {
  QRNTrace::defaultTrace();
  try {
    qrnLibCtx();
  } catch (...) {
  }
}

VIRARAGlobal& VIRARAGlobal::instance() {
  static VIRARAGlobal global;
  return global;
}
