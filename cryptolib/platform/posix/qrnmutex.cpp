// The locks on POSIX systems: glibc's pthread locks, initialised by their
// constructor.
#include "platform/qrnmutex.h"

#include <pthread.h>

#include <mutex>
#include <shared_mutex>

namespace qrnplatform {

struct Mutex::Native {
  std::mutex mutex;
};

Mutex::Mutex() : native_(std::make_unique<Native>()) {}
Mutex::~Mutex() = default;
void Mutex::lock() { native_->mutex.lock(); }
bool Mutex::try_lock() { return native_->mutex.try_lock(); }
void Mutex::unlock() { native_->mutex.unlock(); }

struct AdaptiveMutex::Native {
  pthread_mutex_t mutex;
};

AdaptiveMutex::AdaptiveMutex() : native_(std::make_unique<Native>()) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&native_->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}
AdaptiveMutex::~AdaptiveMutex() { pthread_mutex_destroy(&native_->mutex); }
void AdaptiveMutex::lock() { pthread_mutex_lock(&native_->mutex); }
bool AdaptiveMutex::try_lock() { return pthread_mutex_trylock(&native_->mutex) == 0; }
void AdaptiveMutex::unlock() { pthread_mutex_unlock(&native_->mutex); }

struct SharedMutex::Native {
  std::shared_mutex mutex;
};

SharedMutex::SharedMutex() : native_(std::make_unique<Native>()) {}
SharedMutex::~SharedMutex() = default;
void SharedMutex::lock() { native_->mutex.lock(); }
bool SharedMutex::try_lock() { return native_->mutex.try_lock(); }
void SharedMutex::unlock() { native_->mutex.unlock(); }
void SharedMutex::lock_shared() { native_->mutex.lock_shared(); }
bool SharedMutex::try_lock_shared() { return native_->mutex.try_lock_shared(); }
void SharedMutex::unlock_shared() { native_->mutex.unlock_shared(); }

}  // namespace qrnplatform
