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
#include <memory>
#include <mutex>
#include <utility>

#include "base/qrnbuffer.h"
#include "base/qrnwatch.h"
#include "platform/qrnmutex.h"

namespace PKCS11Driver {

struct Profile;

// A mutex for the short sections that every call of many threads enters
// (a token's or a session's state): a thread that finds it held spins a
// little before it sleeps (qrnplatform::AdaptiveMutex), because waking a
// sleeping thread costs more than such a section lasts.
using CallMutex = qrnplatform::AdaptiveMutex;

void beginCall();
uint64_t currentCall();

// The calling thread's state of its current call.
struct CallState {
  uint64_t call = 0;
  const Profile* profile = nullptr;  // null: classic
  // The module file watch's ticket (QRNFileWatch::ticket) at the call's
  // start: a poll begun since then serves the call.
  uint64_t watchTicket = 0;
};
CallState& callState();

// The module's file watch, shared by every FileDependent (and kept alive
// by them).
std::shared_ptr<QRNFileWatch> moduleFileWatch();

// A value worked out from one file (what it holds, what stat says of it),
// at most once per call into the module and only in a call at whose start
// the file may have changed since the value was worked out: the module's
// file watch is polled at the start of every call (beginCall), or a poll
// another thread began after that start serves it, so changes made before
// the call began show in it (see QRNFileWatch::pollSince). A file that cannot be watched is looked
// at once in every call; outside a call every get() computes. Safe for calls on several threads (it
// locks itself; the value is computed under its lock, which a watched file's value seldom needs).
template <class T>
class FileDependent {
 public:
  FileDependent() = default;
  explicit FileDependent(const QRNString& path) { follow(path); }
  ~FileDependent() { unfollow(); }
  FileDependent(const FileDependent&) = delete;
  FileDependent& operator=(const FileDependent&) = delete;

  // Makes the value depend on path from now on; forgets the value.
  void follow(const QRNString& path) {
    std::lock_guard<qrnplatform::Mutex> lock(mutex_);
    unfollow();
    watch_ = moduleFileWatch();
    id_ = watch_->add(path);
  }

  // The value (a copy), computed by compute() when the file may have
  // changed.
  template <class Compute>
  T get(Compute&& compute) {
    const uint64_t call = currentCall();
    std::lock_guard<qrnplatform::Mutex> lock(mutex_);
    if (valid_ && call != 0 && call == call_) return value_;
    uint64_t generation = QRNFileWatch::kUnwatched;
    if (watch_ != nullptr && call != 0) {
      watch_->pollSince(callState().watchTicket);
      generation = watch_->generation(id_);
    }
    // Taken before compute(): a change while it runs shows at the next poll.
    if (!valid_ || generation == QRNFileWatch::kUnwatched || generation != generation_) {
      value_ = compute();
    }
    generation_ = generation;
    call_ = call;
    // Outside a call nothing is reused.
    valid_ = call != 0;
    return value_;
  }
  // Takes value as the file's (it is already known, looked up after the
  // last poll): reused until the watch tells of a change.
  void set(T value) {
    std::lock_guard<qrnplatform::Mutex> lock(mutex_);
    value_ = std::move(value);
    call_ = currentCall();
    generation_ = watch_ != nullptr ? watch_->generation(id_) : QRNFileWatch::kUnwatched;
    valid_ = call_ != 0;
  }
  // Forgets the value: the next get() computes it again.
  void reset() {
    std::lock_guard<qrnplatform::Mutex> lock(mutex_);
    valid_ = false;
  }

 private:
  // Under the lock (or in the destructor).
  void unfollow() {
    if (watch_ != nullptr) watch_->remove(id_);
    watch_.reset();
    valid_ = false;
  }

  qrnplatform::Mutex mutex_;
  std::shared_ptr<QRNFileWatch> watch_;
  QRNFileWatch::Id id_ = 0;
  uint64_t call_ = 0;
  uint64_t generation_ = QRNFileWatch::kUnwatched;
  bool valid_ = false;
  T value_{};
};

}  // namespace PKCS11Driver

#endif
