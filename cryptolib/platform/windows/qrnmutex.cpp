// The locks on Windows: SRW locks, which need no initialisation beyond
// SRWLOCK_INIT and spin briefly before they wait, and a condition variable
// for the read-write lock's order. Not winpthreads' locks (see qrnmutex.h).
#include "platform/qrnmutex.h"

#include <windows.h>

#include <cstdint>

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

// First come, first served, whatever the mode: an SRW lock taken as the
// read-write lock itself lets a thread that releases it exclusively take it
// again before any waiter wakes, so a caller changing objects in a loop
// would keep every cryptographic call waiting. Arrivals draw tickets and
// enter in ticket order; shared holders in a row enter together.
struct SharedMutex::Native {
  SRWLOCK guard = SRWLOCK_INIT;  // over the fields below
  CONDITION_VARIABLE turn = CONDITION_VARIABLE_INIT;
  uint64_t nextTicket = 0;  // drawn by the next arrival
  uint64_t serving = 0;     // the ticket that may enter next
  unsigned readers = 0;     // shared holders
  bool writer = false;      // an exclusive holder

  void waitForTurn() { SleepConditionVariableSRW(&turn, &guard, INFINITE, 0); }
};

SharedMutex::SharedMutex() : native_(std::make_unique<Native>()) {}
SharedMutex::~SharedMutex() = default;

void SharedMutex::lock() {
  Native& n = *native_;
  AcquireSRWLockExclusive(&n.guard);
  const uint64_t ticket = n.nextTicket++;
  while (n.serving != ticket || n.writer || n.readers != 0) n.waitForTurn();
  n.writer = true;
  ++n.serving;
  ReleaseSRWLockExclusive(&n.guard);
}

bool SharedMutex::try_lock() {
  Native& n = *native_;
  AcquireSRWLockExclusive(&n.guard);
  const bool free = n.serving == n.nextTicket && !n.writer && n.readers == 0;
  if (free) {
    n.writer = true;
    ++n.nextTicket;
    ++n.serving;
  }
  ReleaseSRWLockExclusive(&n.guard);
  return free;
}

void SharedMutex::unlock() {
  Native& n = *native_;
  AcquireSRWLockExclusive(&n.guard);
  n.writer = false;
  ReleaseSRWLockExclusive(&n.guard);
  WakeAllConditionVariable(&n.turn);
}

void SharedMutex::lock_shared() {
  Native& n = *native_;
  AcquireSRWLockExclusive(&n.guard);
  const uint64_t ticket = n.nextTicket++;
  while (n.serving != ticket || n.writer) n.waitForTurn();
  ++n.readers;
  ++n.serving;
  const bool queued = n.nextTicket != n.serving;
  ReleaseSRWLockExclusive(&n.guard);
  // The next in line may be another shared holder, who enters now too.
  if (queued) WakeAllConditionVariable(&n.turn);
}

bool SharedMutex::try_lock_shared() {
  Native& n = *native_;
  AcquireSRWLockExclusive(&n.guard);
  const bool free = n.serving == n.nextTicket && !n.writer;
  if (free) {
    ++n.readers;
    ++n.nextTicket;
    ++n.serving;
  }
  ReleaseSRWLockExclusive(&n.guard);
  return free;
}

void SharedMutex::unlock_shared() {
  Native& n = *native_;
  AcquireSRWLockExclusive(&n.guard);
  const bool last = --n.readers == 0 && n.nextTicket != n.serving;
  ReleaseSRWLockExclusive(&n.guard);
  // An exclusive arrival waits for the last shared holder.
  if (last) WakeAllConditionVariable(&n.turn);
}

}  // namespace qrnplatform
