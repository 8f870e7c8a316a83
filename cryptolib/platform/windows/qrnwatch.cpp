// QRNFileWatch on Windows: no change notification is used, so no path is
// ever watched. Every path answers kUnwatched and its callers look it up at
// every use, the contract's case of a watch that cannot be had; polls keep
// only the numbering that pollSince relies on.
#include "base/qrnwatch.h"

QRNFileWatch::QRNFileWatch() = default;

QRNFileWatch::~QRNFileWatch() = default;

QRNFileWatch::Id QRNFileWatch::add(const QRNString& path) {
  const std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  const Id id = next_++;
  entries_[id].path = path;
  return id;
}

void QRNFileWatch::remove(Id id) {
  const std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  entries_.erase(id);
}

void QRNFileWatch::poll() {
  const std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  pollLocked();
}

void QRNFileWatch::pollLocked() {
  const uint64_t number = started_.fetch_add(1, std::memory_order_seq_cst) + 1;
  ended_.store(number, std::memory_order_seq_cst);
}

void QRNFileWatch::pollSince(uint64_t ticket) {
  if (ended_.load(std::memory_order_seq_cst) > ticket) return;
  const std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  if (ended_.load(std::memory_order_seq_cst) > ticket) return;
  pollLocked();
}

uint64_t QRNFileWatch::generation(Id) const { return kUnwatched; }
