// HandleGenerator: issues slot identifiers, session handles and object
// handles. Values start at 1, are never issued twice in a process and are
// never reset (also not by C_Finalize). Handles stay within 32 bits: once the
// next value would not fit, next() refuses with CKR_DEVICE_MEMORY.
#ifndef QRN_PKCS11DRIVER_HANDLEGENERATOR_H
#define QRN_PKCS11DRIVER_HANDLEGENERATOR_H

#include <atomic>
#include <cstdint>

namespace PKCS11Driver {

class HandleGenerator {
 public:
  static constexpr uint64_t kReserved = 0;  // CK_INVALID_HANDLE
  static constexpr uint64_t kLargest = 0xFFFFFFFFu;

  constexpr HandleGenerator() = default;
  HandleGenerator(const HandleGenerator&) = delete;
  HandleGenerator& operator=(const HandleGenerator&) = delete;

  // The current value, then advances. Throws CKR_DEVICE_MEMORY, without
  // advancing, when the values are used up.
  uint64_t next();

  // The value the next call returns (for tests).
  uint64_t peek() const { return counter_.load(); }
  void setForTest(uint64_t counter) { counter_.store(counter); }

 private:
  // Calls on several threads may draw values at once.
  std::atomic<uint64_t> counter_ = kReserved + 1;
};

HandleGenerator& objectHandleGenerator();
HandleGenerator& slotIdGenerator();
HandleGenerator& sessionHandleGenerator();

}  // namespace PKCS11Driver

#endif
