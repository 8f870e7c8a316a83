// The locks on Windows: SRW locks, which need no initialisation beyond
// SRWLOCK_INIT and spin briefly before they wait. Not winpthreads' locks
// (see qrnmutex.h).
#include "platform/qrnmutex.h"

#include <windows.h>

namespace qrnplatform {

struct Mutex::Native {
  SRWLOCK lock = SRWLOCK_INIT;
};

Mutex::Mutex() : native_(std::make_unique<Native>()) {}
Mutex::~Mutex() = default;
void Mutex::lock() { AcquireSRWLockExclusive(&native_->lock); }
bool Mutex::try_lock() { return TryAcquireSRWLockExclusive(&native_->lock) != 0; }
void Mutex::unlock() { ReleaseSRWLockExclusive(&native_->lock); }

struct AdaptiveMutex::Native {
  SRWLOCK lock = SRWLOCK_INIT;
};

AdaptiveMutex::AdaptiveMutex() : native_(std::make_unique<Native>()) {}
AdaptiveMutex::~AdaptiveMutex() = default;
void AdaptiveMutex::lock() { AcquireSRWLockExclusive(&native_->lock); }
bool AdaptiveMutex::try_lock() { return TryAcquireSRWLockExclusive(&native_->lock) != 0; }
void AdaptiveMutex::unlock() { ReleaseSRWLockExclusive(&native_->lock); }

struct SharedMutex::Native {
  SRWLOCK lock = SRWLOCK_INIT;
};

SharedMutex::SharedMutex() : native_(std::make_unique<Native>()) {}
SharedMutex::~SharedMutex() = default;
void SharedMutex::lock() { AcquireSRWLockExclusive(&native_->lock); }
bool SharedMutex::try_lock() { return TryAcquireSRWLockExclusive(&native_->lock) != 0; }
void SharedMutex::unlock() { ReleaseSRWLockExclusive(&native_->lock); }
void SharedMutex::lock_shared() { AcquireSRWLockShared(&native_->lock); }
bool SharedMutex::try_lock_shared() { return TryAcquireSRWLockShared(&native_->lock) != 0; }
void SharedMutex::unlock_shared() { ReleaseSRWLockShared(&native_->lock); }

}  // namespace qrnplatform
