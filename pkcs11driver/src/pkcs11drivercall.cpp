#include "pkcs11drivercall.h"

#include <pthread.h>

#include <atomic>
#include <memory>

namespace {

std::atomic<uint64_t> g_calls{0};

// The per-thread state lives under a POSIX thread key rather than in
// thread_local storage: LeakSanitizer's tracer crashes at exit on the
// thread-local storage of a module loaded with dlopen.
class CallKey {
 public:
  CallKey() { pthread_key_create(&key_, &CallKey::release); }
  // After unloading no thread may call release(); the states of threads
  // still running then are left to the process.
  ~CallKey() { pthread_key_delete(key_); }
  CallKey(const CallKey&) = delete;
  CallKey& operator=(const CallKey&) = delete;

  CallState& state() {
    if (void* held = pthread_getspecific(key_)) return *static_cast<CallState*>(held);
    auto fresh = std::make_unique<CallState>();
    if (pthread_setspecific(key_, fresh.get()) != 0) {
      // No room for a thread's key: calls on this thread share one state,
      // which only costs them the reuse of per-call values.
      static CallState shared;
      return shared;
    }
    return *fresh.release();
  }

 private:
  static void release(void* state) { std::unique_ptr<CallState>(static_cast<CallState*>(state)); }
  pthread_key_t key_{};
};

CallKey& callKey() {
  static CallKey key;
  return key;
}

}  // namespace

CallState& callState() { return callKey().state(); }

void beginCall() {
  CallState& state = callState();
  state.call = ++g_calls;
  state.profile = nullptr;
}

uint64_t currentCall() { return callState().call; }
