// The locks the library and the module take. Each is the system's own
// (POSIX: pthreads; Windows: an SRW lock), ready when constructed, so the
// first use by several threads at once is as safe as any later one.
//
// Why not std::mutex and std::shared_mutex everywhere: with mingw-w64 the
// standard locks are winpthreads', which build their state lazily at the
// first lock. Its read-write lock's lazy build is not safe for threads: of
// several threads that take a fresh lock at once, the ones that lose the
// build return EINVAL from pthread_rwlock_wrlock without holding the lock,
// and std::shared_mutex::lock ignores that result, so two threads run the
// guarded section together.
//
// None is recursive; destroying one that is held, or unlocking one not held
// by the calling thread, is undefined, as for the standard locks.
#ifndef QRN_CRYPTOLIB_PLATFORM_QRNMUTEX_H
#define QRN_CRYPTOLIB_PLATFORM_QRNMUTEX_H

#include <memory>

namespace qrnplatform {

// A plain mutex. Meets Lockable (std::lock_guard, std::unique_lock).
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

// A mutex for short sections that many threads enter: a waiter spins a
// little before it sleeps (glibc's adaptive mutex; Windows: an SRW lock,
// which spins before it waits). Meets Lockable.
class AdaptiveMutex {
 public:
  AdaptiveMutex();
  ~AdaptiveMutex();
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

// A reader-writer lock: one holder of lock() or any number of holders of
// lock_shared(). Meets SharedLockable (std::unique_lock, std::shared_lock).
// A thread that holds it must not ask for it again. Who goes first: POSIX,
// glibc's read-write lock (shared holders are preferred); Windows, first
// come, first served, shared holders in a row entering together (an SRW
// lock alone would let a thread that takes it exclusively in a loop keep
// every other waiter out).
class SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace qrnplatform

#endif
