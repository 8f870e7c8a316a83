// Calls into the module are numbered (beginCall, under the module lock), so
// that what a call looks up in the file system — the removal list, the
// token file's state — is looked up once per call rather than at every
// check it serves. currentCall() is 0 outside an entry point: then nothing
// is reused.
#ifndef QRN_PKCS11DRIVER_CALL_H
#define QRN_PKCS11DRIVER_CALL_H

#include <cstdint>
#include <utility>

void beginCall();
uint64_t currentCall();

// A value worked out at most once per call into the module (every time
// outside one). Not thread-safe by itself: used under the module lock.
template <class T>
class PerCall {
 public:
  // The value of this call, computed by compute() when there is none yet.
  template <class Compute>
  const T& get(Compute&& compute) {
    const uint64_t call = currentCall();
    if (!valid_ || call == 0 || call != call_) {
      value_ = compute();
      call_ = call;
      valid_ = true;
    }
    return value_;
  }
  // Takes value as this call's (it is already known).
  void set(T value) {
    value_ = std::move(value);
    call_ = currentCall();
    valid_ = true;
  }
  // Forgets the value: the next get() computes it again.
  void reset() { valid_ = false; }

 private:
  uint64_t call_ = 0;
  bool valid_ = false;
  T value_{};
};

#endif
