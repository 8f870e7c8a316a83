#include "common/pkcs11drivercall.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace PKCS11Driver {

namespace {

std::atomic<uint64_t> g_calls{0};

// The per-thread state lives under a POSIX thread key rather than in
// thread_local storage: LeakSanitizer's tracer crashes at exit on the
// thread-local storage of a module loaded with dlopen. The states are owned
// here, so that those of threads still running at unload (the main thread's
// among them) are freed with the key.
class CallKey {
 public:
  CallKey() { pthread_key_create(&key_, &CallKey::threadEnded); }
  ~CallKey() {
    pthread_key_delete(key_);
    std::lock_guard<qrnplatform::Mutex> lock(mutex_);
    states_.clear();
  }
  CallKey(const CallKey&) = delete;
  CallKey& operator=(const CallKey&) = delete;

  CallState& state() {
    if (void* held = pthread_getspecific(key_)) return *static_cast<CallState*>(held);
    auto fresh = std::make_unique<CallState>();
    CallState* state = fresh.get();
    std::lock_guard<qrnplatform::Mutex> lock(mutex_);
    if (pthread_setspecific(key_, state) != 0) {
      // No room for a thread's key: calls on this thread share one state,
      // which only costs them the reuse of per-call values.
      static CallState shared;
      return shared;
    }
    states_.push_back(std::move(fresh));
    return *state;
  }

 private:
  static void threadEnded(void* state);
  void release(CallState* state) {
    std::lock_guard<qrnplatform::Mutex> lock(mutex_);
    std::erase_if(states_, [state](const auto& held) { return held.get() == state; });
  }

  pthread_key_t key_{};
  qrnplatform::Mutex mutex_;
  std::vector<std::unique_ptr<CallState>> states_;
};

CallKey& callKey() {
  static CallKey key;
  return key;
}

void CallKey::threadEnded(void* state) { callKey().release(static_cast<CallState*>(state)); }

}  // namespace

CallState& callState() { return callKey().state(); }

namespace {

const std::shared_ptr<QRNFileWatch>& theWatch() {
  static const std::shared_ptr<QRNFileWatch> watch = std::make_shared<QRNFileWatch>();
  return watch;
}

}  // namespace

void beginCall() {
  CallState& state = callState();
  state.call = ++g_calls;
  state.profile = nullptr;
  // A poll of the shared files' watch begun after this serves the call.
  state.watchTicket = theWatch()->ticket();
}

uint64_t currentCall() { return callState().call; }

std::shared_ptr<QRNFileWatch> moduleFileWatch() { return theWatch(); }

}  // namespace PKCS11Driver
