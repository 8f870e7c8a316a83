#include "errors.h"

#include <cstdio>

#include "qrnp11/ckrnames.h"

namespace p11bench {

std::string rvName(CK_RV rv) {
  if (const char* name = ckrNameAnyVersion(rv)) return name;
  char buf[32];
  std::snprintf(buf, sizeof buf, "CKR_0x%08lX", rv);
  return buf;
}

CkError::CkError(CK_RV rv, const char* function)
    : std::runtime_error(std::string(function) + " returned " + rvName(rv)), rv_(rv) {}

void ck(CK_RV rv, const char* function) {
  if (rv != CKR_OK) throw CkError(rv, function);
}

}  // namespace p11bench
