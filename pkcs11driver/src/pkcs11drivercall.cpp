/*
 * Counts calls up from 1, setting the classic profile at each, and shares one lazily made file
 * watch.
 */
#include "pkcs11drivercall.h"

#include "pkcs11driverprofile.h"

namespace {
uint64_t g_call = 0;
}  // namespace

void beginCall() {
  ++g_call;
  setCallProfile(classicProfile());
}
uint64_t currentCall() { return g_call; }

std::shared_ptr<QRNFileWatch> moduleFileWatch() {
  static const std::shared_ptr<QRNFileWatch> watch = std::make_shared<QRNFileWatch>();
  return watch;
}
