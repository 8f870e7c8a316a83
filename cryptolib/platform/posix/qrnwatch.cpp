#include "base/qrnwatch.h"

#include <linux/magic.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Counts the fork() calls made in this process's ancestry line; a watch
// that remembers another count was made in (or inherited from) a parent.
std::atomic<unsigned> g_forks{0};

void countFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

[[maybe_unused]] const bool g_forkHandler = [] {
  ::pthread_atfork(nullptr, nullptr, countFork);
  return true;
}();

// Changes of a name in a watched directory.
constexpr uint32_t kNameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// A directory above the file: its entries' names and attributes, and itself.
constexpr uint32_t kAboveMask = kNameChanges | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// The file's directory: also writes to its entries.
constexpr uint32_t kDirectoryMask = kAboveMask | IN_MODIFY | IN_CLOSE_WRITE;
// The file itself: writes through any of its names.
constexpr uint32_t kFileMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Events after which a watch no longer stands for the path.
constexpr uint32_t kWatchGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// File systems that see every change in the kernel that watches (no other
// host writes to them behind its back).
bool isLocalFileSystem(const QRNString& directory) {
  struct statfs fs {};
  if (::statfs(directory.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1UL:  // ZFS
      return true;
    default:
      return false;
  }
}

// The path's components, or nothing when it is not absolute or holds "."
// or "..".
bool splitPath(const QRNString& path, std::vector<std::string>& parts) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == QRNString::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  return !parts.empty();
}

}  // namespace

QRNFileWatch::QRNFileWatch() : forks_(g_forks.load(std::memory_order_relaxed)) { openQueue(); }

QRNFileWatch::~QRNFileWatch() { closeQueue(); }

void QRNFileWatch::openQueue() { fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

void QRNFileWatch::closeQueue() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  listeners_.clear();
}

void QRNFileWatch::afterFork() {
  // The queue is shared with the parent: reading it would take the
  // parent's events. This process closes its copy and starts its own.
  forks_ = g_forks.load(std::memory_order_relaxed);
  closeQueue();
  openQueue();
  for (auto& [id, entry] : entries_) {
    entry.watches.clear();
    setUp(id, entry);
    ++entry.generation;
  }
}

QRNFileWatch::Id QRNFileWatch::add(const QRNString& path) {
  const std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  if (forks_ != g_forks.load(std::memory_order_relaxed)) afterFork();
  const Id id = next_++;
  Entry& entry = entries_[id];
  entry.path = path;
  setUp(id, entry);
  return id;
}

void QRNFileWatch::remove(Id id) {
  const std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  forget(id, it->second);
  entries_.erase(it);
}

void QRNFileWatch::forget(Id id, Entry& entry) {
  for (const int wd : entry.watches) {
    const auto it = listeners_.find(wd);
    if (it == listeners_.end()) continue;
    std::vector<Listener>& list = it->second;
    list.erase(
        std::remove_if(list.begin(), list.end(), [id](const Listener& l) { return l.id == id; }),
        list.end());
    if (list.empty()) {
      // Its events still queued find no listener and are dropped.
      if (fd_ >= 0) ::inotify_rm_watch(fd_, wd);
      listeners_.erase(it);
    }
  }
  entry.watches.clear();
  entry.watched = false;
}

void QRNFileWatch::watchOrGiveUp(Id id, Entry& entry, const QRNString& path, uint32_t mask,
                                 const std::string& name, bool& ok) {
  if (!ok) return;
  // IN_MASK_ADD: a directory shared with another path keeps what that one
  // asked for.
  const int wd = ::inotify_add_watch(fd_, path.c_str(), mask | IN_DONT_FOLLOW | IN_MASK_ADD);
  if (wd < 0) {
    ok = false;
    return;
  }
  listeners_[wd].push_back({id, name});
  entry.watches.push_back(wd);
}

void QRNFileWatch::setUp(Id id, Entry& entry) {
  forget(id, entry);
  std::vector<std::string> parts;
  if (fd_ < 0 || !splitPath(entry.path, parts)) return;
  // From "/" down: each directory is watched before its next component is
  // looked at, so that a component replaced after the look shows as an
  // event (and sets the path up again).
  bool ok = true;
  QRNString directory = "/";
  for (size_t i = 0; i < parts.size() && ok; ++i) {
    const bool last = i + 1 == parts.size();
    if (!isLocalFileSystem(directory)) ok = false;
    watchOrGiveUp(id, entry, directory, last ? kDirectoryMask : kAboveMask, parts[i], ok);
    if (!ok) break;
    const QRNString next = (directory == "/" ? directory : directory + "/") + parts[i];
    struct stat st {};
    const bool exists = ::lstat(next.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) ok = false;
    if (!last) {
      if (!exists || !S_ISDIR(st.st_mode)) ok = false;
    } else if (exists && S_ISREG(st.st_mode)) {
      watchOrGiveUp(id, entry, next, kFileMask, std::string(), ok);
    }
    directory = next;
  }
  if (!ok) {
    forget(id, entry);
    return;
  }
  entry.watched = true;
}

void QRNFileWatch::changedAll(bool setUpAgain) {
  for (auto& [id, entry] : entries_) {
    ++entry.generation;
    if (setUpAgain && entry.watched) setUp(id, entry);
  }
}

void QRNFileWatch::readQueue() {
  // Room for 64 events of the longest name; a read that leaves room for
  // one more found the queue's end.
  constexpr size_t kMaxEvent = sizeof(inotify_event) + NAME_MAX + 1;
  alignas(inotify_event) char buffer[64 * kMaxEvent];
  // An empty queue, the usual case, is told by FIONREAD more cheaply than
  // by a read that fails.
  int queued = 0;
  if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0) return;
  std::vector<Id> again;
  bool overflow = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      // The queue cannot be read: nothing is known any more.
      for (auto& [id, entry] : entries_) {
        ++entry.generation;
        forget(id, entry);
      }
      return;
    }
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += sizeof event + event.len;
      if (event.mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      const auto it = listeners_.find(event.wd);
      if (it == listeners_.end()) continue;
      const bool self = event.len == 0 || name[0] == '\0';
      for (const Listener& l : it->second) {
        bool concerns = false;
        bool gone = false;
        if (self) {
          // An event of the watched directory or file itself.
          concerns = true;
          gone = (event.mask & kWatchGone) != 0;
        } else if (!l.name.empty() && l.name == name) {
          concerns = true;
          gone = (event.mask & kNameChanges) != 0;
        }
        if (!concerns) continue;
        const auto e = entries_.find(l.id);
        if (e == entries_.end()) continue;
        ++e->second.generation;
        if (gone) again.push_back(l.id);
      }
    }
    if (static_cast<size_t>(n) + kMaxEvent <= sizeof buffer) break;
  }
  if (overflow) {
    changedAll(true);
    return;
  }
  std::sort(again.begin(), again.end());
  again.erase(std::unique(again.begin(), again.end()), again.end());
  for (const Id id : again) {
    const auto e = entries_.find(id);
    if (e != entries_.end() && e->second.watched) setUp(id, e->second);
  }
}

void QRNFileWatch::poll() {
  const std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  pollLocked();
}

void QRNFileWatch::pollLocked() {
  const uint64_t number = started_.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (forks_ != g_forks.load(std::memory_order_relaxed)) afterFork();
  if (fd_ >= 0) {
    const bool any = std::any_of(entries_.begin(), entries_.end(),
                                 [](const auto& e) { return e.second.watched; });
    if (any) readQueue();
  }
  ended_.store(number, std::memory_order_seq_cst);
}

void QRNFileWatch::pollSince(uint64_t ticket) {
  // A poll numbered above the ticket began after the ticket was taken, so
  // its read came after every change made before that.
  auto covered = [&] {
    return ended_.load(std::memory_order_seq_cst) > ticket &&
           forks_ == g_forks.load(std::memory_order_relaxed);
  };
  if (covered()) return;
  const std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  // The poll waited for may have served this caller.
  if (covered()) return;
  pollLocked();
}

uint64_t QRNFileWatch::generation(Id id) const {
  const std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  if (forks_ != g_forks.load(std::memory_order_relaxed)) return kUnwatched;
  const auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.watched) return kUnwatched;
  return it->second.generation;
}
