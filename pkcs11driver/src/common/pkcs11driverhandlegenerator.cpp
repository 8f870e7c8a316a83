#include "common/pkcs11driverhandlegenerator.h"

#include "common/pkcs11driverexception.h"

namespace PKCS11Driver {

uint64_t HandleGenerator::next() {
  uint64_t value = counter_.load();
  do {
    if (value == kReserved || value > kLargest) P11_THROW(CKR_DEVICE_MEMORY);
  } while (!counter_.compare_exchange_weak(value, value + 1));
  return value;
}

// Constant-initialised, so they exist before any other load-time object.
namespace {
constinit HandleGenerator g_objectHandles;
constinit HandleGenerator g_slotIds;
constinit HandleGenerator g_sessionHandles;
}  // namespace

HandleGenerator& objectHandleGenerator() { return g_objectHandles; }
HandleGenerator& slotIdGenerator() { return g_slotIds; }
HandleGenerator& sessionHandleGenerator() { return g_sessionHandles; }

}  // namespace PKCS11Driver
