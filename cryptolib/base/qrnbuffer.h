// QRNBuffer: an owned, growable byte string.
//
// A buffer marked sensitive (setSensitiveData) wipes every byte it ever held
// when it is released, shrunk, regrown or overwritten; copies of a sensitive
// buffer are sensitive too. PINs, seeds and key material travel in sensitive
// buffers. QRNString is the library's text type.
#ifndef QRN_CRYPTOLIB_QRNBUFFER_H
#define QRN_CRYPTOLIB_QRNBUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

using QRNString = std::string;
using QRNConstString = std::string;

class QRNBuffer {
 public:
  QRNBuffer() = default;
  // n zero bytes.
  explicit QRNBuffer(size_t n);
  QRNBuffer(const void* data, size_t n);
  explicit QRNBuffer(std::span<const uint8_t> bytes) : QRNBuffer(bytes.data(), bytes.size()) {}
  explicit QRNBuffer(std::string_view text) : QRNBuffer(text.data(), text.size()) {}

  QRNBuffer(const QRNBuffer& other);
  QRNBuffer& operator=(const QRNBuffer& other);
  QRNBuffer(QRNBuffer&& other) noexcept;
  QRNBuffer& operator=(QRNBuffer&& other) noexcept;
  ~QRNBuffer();

  size_t getLength() const { return size_; }
  bool isEmpty() const { return size_ == 0; }
  const uint8_t* getValue() const { return data_.get(); }
  uint8_t* getValue() { return data_.get(); }
  std::span<const uint8_t> get() const { return {data_.get(), size_}; }
  std::string_view asText() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

  // 0 when both buffers have the same length and bytes; otherwise the sign
  // of the first difference (a shorter prefix sorts first).
  int compare(const QRNBuffer& other) const;
  bool operator==(const QRNBuffer& other) const { return compare(other) == 0; }
  bool operator<(const QRNBuffer& other) const { return compare(other) < 0; }

  void setSensitiveData(bool sensitive = true) { sensitive_ = sensitive; }
  bool isSensitive() const { return sensitive_; }

  void assign(const void* data, size_t n);
  void append(const void* data, size_t n);
  void append(const QRNBuffer& other) { append(other.getValue(), other.size_); }
  // Grows with zero bytes or cuts (wiping the cut bytes when sensitive).
  void resize(size_t n);
  // Length 0; the sensitive mark stays, and so does the capacity.
  void clear();
  // Room for n bytes without reallocation.
  void reserve(size_t n);
  // Makes n more bytes writable at the end and returns them; the length
  // grows by n (shrink back with resize when fewer were written).
  uint8_t* grow(size_t n);

 private:
  void release();

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool sensitive_ = false;
};

// A sensitive buffer holding a copy of bytes; marked before the bytes
// arrive, so that no unwiped copy is ever made.
QRNBuffer qrnSensitiveCopy(std::span<const uint8_t> bytes);

// Overwrites n bytes so that the compiler cannot drop the store.
void qrnWipe(void* data, size_t n);
// The bytes as lower-case hexadecimal, two digits each.
QRNString qrnHex(std::span<const uint8_t> bytes);

#endif
