/*
 * Reads a PIN from the first line of a file or standard input, and overwrites stored PIN bytes
 * when they are wiped.
 */
#include "pin.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "errors.h"

namespace p11bench {
namespace {

constexpr size_t kMaxPinFileSize = 4096;

}  // namespace

Pin& Pin::operator=(Pin&& o) noexcept {
  wipe();
  value_ = std::move(o.value_);
  o.wipe();
  return *this;
}

void Pin::wipe() {
  // Must precede clear(), after which the size is zero.
  if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
  value_.clear();
}

Pin readPinFile(const std::string& path) {
  FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (in == nullptr) throw BenchError("cannot open PIN file " + path + ": " + std::strerror(errno));
  // The extra byte tells a file of exactly 4096 bytes, which is accepted, from a longer one.
  Pin raw(std::string(kMaxPinFileSize + 1, '\0'));  // wiped on every path out
  const size_t n = std::fread(raw.data(), 1, raw.size(), in);
  if (in != stdin) std::fclose(in);
  if (n > kMaxPinFileSize) throw BenchError("PIN file " + path + " is too long");
  const char* text = reinterpret_cast<const char*>(raw.data());
  size_t end = 0;
  while (end < n && text[end] != '\n') ++end;
  // Handles Windows line ends: "1234\r\n" stops at 5 and is cut to 4.
  if (end > 0 && text[end - 1] == '\r') --end;
  if (end == 0) throw BenchError("PIN file " + path + " has an empty first line");
  return Pin(std::string(text, end));
}

}  // namespace p11bench
