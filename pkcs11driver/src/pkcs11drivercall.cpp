#include "pkcs11drivercall.h"

namespace {
uint64_t g_call = 0;
}  // namespace

void beginCall() { ++g_call; }
uint64_t currentCall() { return g_call; }
