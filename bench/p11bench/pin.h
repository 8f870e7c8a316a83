// p11bench: the user PIN, wiped from memory when it goes.
#ifndef P11BENCH_PIN_H
#define P11BENCH_PIN_H

#include <string>

#include "qrnp11/pkcs11.h"

namespace p11bench {

class Pin {
 public:
  Pin() = default;
  explicit Pin(std::string v) : value_(std::move(v)) {}
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  Pin& operator=(Pin&& o) noexcept;
  ~Pin() { wipe(); }
  CK_UTF8CHAR_PTR data() { return reinterpret_cast<CK_UTF8CHAR_PTR>(value_.data()); }
  CK_ULONG size() const { return value_.size(); }

 private:
  void wipe();
  std::string value_;
};

// The first line of the file at path ("-": standard input), without its
// line end (LF or CR LF). Throws BenchError for a file that does not open,
// is longer than 4096 bytes or has an empty first line.
Pin readPinFile(const std::string& path);

}  // namespace p11bench

#endif
