#include "base/qrnbuffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

void qrnWipe(void* data, size_t n) {
  if (data != nullptr && n != 0) OPENSSL_cleanse(data, n);
}

QRNString qrnHex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  QRNString out;
  out.reserve(2 * bytes.size());
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

QRNBuffer qrnSensitiveCopy(std::span<const uint8_t> bytes) {
  QRNBuffer copy;
  copy.setSensitiveData();
  copy.assign(bytes.data(), bytes.size());
  return copy;
}

QRNBuffer::QRNBuffer(size_t n) { resize(n); }

QRNBuffer::QRNBuffer(const void* data, size_t n) { assign(data, n); }

QRNBuffer::QRNBuffer(const QRNBuffer& other) : sensitive_(other.sensitive_) {
  assign(other.getValue(), other.size_);
}

QRNBuffer& QRNBuffer::operator=(const QRNBuffer& other) {
  if (this != &other) {
    // A buffer that held secrets keeps wiping; one that receives them starts.
    sensitive_ = sensitive_ || other.sensitive_;
    assign(other.getValue(), other.size_);
  }
  return *this;
}

QRNBuffer::QRNBuffer(QRNBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(other.size_),
      capacity_(other.capacity_),
      sensitive_(other.sensitive_) {
  other.size_ = 0;
  other.capacity_ = 0;
}

QRNBuffer& QRNBuffer::operator=(QRNBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::move(other.data_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    sensitive_ = other.sensitive_;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

QRNBuffer::~QRNBuffer() { release(); }

void QRNBuffer::release() {
  if (sensitive_) qrnWipe(data_.get(), capacity_);
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

int QRNBuffer::compare(const QRNBuffer& other) const {
  const size_t common = std::min(size_, other.size_);
  if (common != 0) {
    const int c = std::memcmp(data_.get(), other.data_.get(), common);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (size_ == other.size_) return 0;
  return size_ < other.size_ ? -1 : 1;
}

void QRNBuffer::reserve(size_t n) {
  if (n <= capacity_) return;
  const size_t grown = std::max(n, capacity_ + capacity_ / 2);
  std::unique_ptr<uint8_t[]> fresh = std::make_unique_for_overwrite<uint8_t[]>(grown);
  if (size_ != 0) std::memcpy(fresh.get(), data_.get(), size_);
  if (sensitive_) qrnWipe(data_.get(), capacity_);
  data_ = std::move(fresh);
  capacity_ = grown;
}

void QRNBuffer::assign(const void* data, size_t n) {
  if (n == 0) {
    clear();
    return;
  }
  if (n > capacity_) {
    // Start over rather than copy bytes that are about to be replaced.
    release();
    data_.reset(new uint8_t[n]);
    capacity_ = n;
  } else if (sensitive_ && n < size_) {
    qrnWipe(data_.get() + n, size_ - n);
  }
  std::memmove(data_.get(), data, n);
  size_ = n;
}

void QRNBuffer::append(const void* data, size_t n) {
  if (n == 0) return;
  reserve(size_ + n);
  std::memcpy(data_.get() + size_, data, n);
  size_ += n;
}

uint8_t* QRNBuffer::grow(size_t n) {
  reserve(size_ + n);
  uint8_t* end = data_.get() + size_;
  size_ += n;
  return end;
}

void QRNBuffer::resize(size_t n) {
  if (n > size_) {
    reserve(n);
    std::memset(data_.get() + size_, 0, n - size_);
  } else if (sensitive_) {
    qrnWipe(data_.get() + n, size_ - n);
  }
  size_ = n;
}

void QRNBuffer::clear() {
  if (sensitive_) qrnWipe(data_.get(), size_);
  size_ = 0;
}
