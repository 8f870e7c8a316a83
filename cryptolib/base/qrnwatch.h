// QRNFileWatch: tells a caller that would look a file up (stat, access,
// read) at every use whether the file may have changed since it last did.
//
// Each added path gets a generation, a number that grows whenever poll()
// takes in an event that may concern the path: the file was created,
// deleted, renamed away or replaced by a rename over it, written, truncated
// or had its attributes changed, or one of its directories was renamed,
// deleted, replaced or had its attributes (search permission) changed. A
// caller keeps the generation it last looked the file up at and looks again
// only when poll() made the generation differ. A path that cannot be
// watched answers kUnwatched: then the caller must look at every use.
//
// How: one inotify instance (non-blocking, close-on-exec). Directories are
// watched rather than the file, so that creation, deletion and an atomic
// replace show as well as writes: the file's directory for every change of
// the name, each directory above it up to "/" for changes of the next
// component's name, and the file itself (when it exists) for writes through
// another of its names. The kernel queues an event in the system call that
// makes the change (write, rename, unlink, chmod), before that call returns
// to whoever made it; so a change completed before poll() begins is in the
// queue that poll() reads to its end, and shows in the generation poll()
// leaves. Events of other names in the watched directories are read and
// dropped. An event that changes the path's directories or the file's inode
// makes the watches of the path be set up again (during poll()); a lost
// queue (overflow) counts as a change of every path and sets every path up
// again.
//
// A path is not watched (kUnwatched), for good, when it is not absolute or
// holds "." or "..", when a directory above it is missing, is a symbolic link
// or lies on a file system that does not report other hosts' changes (only
// local file systems are trusted), when the file is a symbolic link, when
// inotify or a watch cannot be had, or when reading the queue fails. A
// process made by fork() (detected through a pthread_atfork handler, without
// a system call per poll) never reads the parent's queue: its first use of a
// watch opens an instance of its own, sets every path up again and counts
// that as a change of every path. Children made by a raw clone() system call
// without fork()'s handlers must not use a watch inherited from the parent.
//
// On Windows no path is watched: every path answers kUnwatched (and poll()
// reads nothing), so callers look at every use.
//
// Cost: poll() is one ioctl(FIONREAD) that finds the queue empty when nothing
// happened (a read(2) of the queue otherwise),
// and nothing at all when no path is watched. add() and setting a path up
// again cost a few system calls per directory of the path.
//
// Thread-safe: every member takes the object's own mutex (held only for the
// member's duration; the poll's read does not block).
#ifndef QRN_CRYPTOLIB_QRNWATCH_H
#define QRN_CRYPTOLIB_QRNWATCH_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/qrnbuffer.h"
#include "platform/qrnmutex.h"

class QRNFileWatch {
 public:
  using Id = uint64_t;
  static constexpr uint64_t kUnwatched = UINT64_MAX;

  QRNFileWatch();
  ~QRNFileWatch();
  QRNFileWatch(const QRNFileWatch&) = delete;
  QRNFileWatch& operator=(const QRNFileWatch&) = delete;

  // Starts watching path; the id stays valid until remove(id).
  Id add(const QRNString& path);
  void remove(Id id);

  // Takes in every event queued so far.
  void poll();
  // A number to hand to pollSince: taken where a caller's step (a call into
  // a module) begins. Costs one atomic load.
  uint64_t ticket() const { return started_.load(std::memory_order_seq_cst); }
  // poll(), unless a poll that began after the ticket was taken has ended:
  // that one took in every change made before the ticket, so several
  // threads' steps share one read of the queue.
  void pollSince(uint64_t ticket);

  // The path's generation as of the last poll, or kUnwatched; kUnwatched for
  // an unknown id.
  uint64_t generation(Id id) const;

 private:
  struct Entry {
    QRNString path;
    bool watched = false;
    uint64_t generation = 0;
    // The watches this path uses.
    std::vector<int> watches;
  };
  // Who listens on a watch: the path and the name in the watched directory
  // that concerns it (empty: the watch is on the file itself).
  struct Listener {
    Id id;
    std::string name;
  };

  // poll() under the mutex.
  void pollLocked();
  void openQueue();
  void closeQueue();
  void afterFork();
  void setUp(Id id, Entry& entry);
  void watchOrGiveUp(Id id, Entry& entry, const QRNString& path, uint32_t mask,
                     const std::string& name, bool& ok);
  void forget(Id id, Entry& entry);
  void readQueue();
  void changedAll(bool setUpAgain);

  mutable qrnplatform::Mutex mutex_;
  int fd_ = -1;
  // Read without the mutex by pollSince's quick look.
  std::atomic<unsigned> forks_{0};
  Id next_ = 1;
  // Polls begun and the number of the last one ended (polls are numbered
  // from 1 as they begin, under the mutex).
  std::atomic<uint64_t> started_{0};
  std::atomic<uint64_t> ended_{0};
  std::map<Id, Entry> entries_;
  std::map<int, std::vector<Listener>> listeners_;
};

#endif
