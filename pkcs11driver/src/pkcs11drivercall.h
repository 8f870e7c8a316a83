// Calls into the module are numbered (beginCall, at the start of every
// entry point's work), so that what a call looks up in the file system —
// the removal list, the token file's state — is looked up once per call
// rather than at every check it serves. Calls may run on several threads at
// once: the number, like the call's profile (pkcs11driverprofile.h), is the
// calling thread's. currentCall() is 0 outside an entry point: then nothing
// is reused.
#ifndef QRN_PKCS11DRIVER_CALL_H
#define QRN_PKCS11DRIVER_CALL_H

#include <cstdint>
#include <mutex>
#include <utility>

struct Profile;

void beginCall();
uint64_t currentCall();

// The calling thread's state of its current call.
struct CallState {
  uint64_t call = 0;
  const Profile* profile = nullptr;  // null: classic
};
CallState& callState();

// A value worked out at most once per call into the module (every time
// outside one). Safe for calls on several threads: each computes the value
// for its own call, so two calls at once may each compute it.
template <class T>
class PerCall {
 public:
  // The value of this call (a copy), computed by compute() when there is
  // none yet.
  template <class Compute>
  T get(Compute&& compute) {
    const uint64_t call = currentCall();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (valid_ && call != 0 && call == call_) return value_;
    }
    // Computed without the lock (it asks the file system), so that calls
    // on other threads do not wait for it.
    T value = compute();
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
    call_ = call;
    valid_ = true;
    return value;
  }
  // Takes value as this call's (it is already known).
  void set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
    call_ = currentCall();
    valid_ = true;
  }
  // Forgets the value: the next get() computes it again.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    valid_ = false;
  }

 private:
  std::mutex mutex_;
  uint64_t call_ = 0;
  bool valid_ = false;
  T value_{};
};

#endif
