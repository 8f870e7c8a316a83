#include "qrntrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

QRNTrace* QRNTrace::s_defaultTracePtr = &QRNTrace::defaultTrace();

QRNTrace::QRNTrace(std::string path, uint32_t mask) : mask_(mask) {
  if (!path.empty()) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
}

QRNTrace::~QRNTrace() {
  if (fd_ >= 0) ::close(fd_);
}

QRNTrace& QRNTrace::defaultTrace() {
  static QRNTrace trace = [] {
    const char* path = std::getenv("QRN_TRACE_FILE");
    const char* level = std::getenv("QRN_TRACE_LEVEL");
    uint32_t mask = 0xFFFFFFFFu;
    if (level != nullptr && *level != '\0') {
      mask = static_cast<uint32_t>(std::strtoul(level, nullptr, 0));
    }
    return QRNTrace(path != nullptr ? path : "", mask);
  }();
  return trace;
}

int QRNTrace::write(const char* file, int line, int component, uint32_t level,
                    std::string_view text) {
  if (!isEnabled(level)) return 0;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  char head[160];
  int n = std::snprintf(head, sizeof head, "%s pid=%ld comp=0x%x level=0x%x ", stamp,
                        static_cast<long>(::getpid()), static_cast<unsigned>(component), level);
  std::string record(head, n > 0 ? static_cast<size_t>(n) : 0);
  if (file != nullptr) {
    record += file;
    record += '[' + std::to_string(line) + "] ";
  }
  record.append(text);
  if (record.empty() || record.back() != '\n') record += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  // One write() per record so that concurrent processes appending to the
  // same file do not interleave inside a record.
  return ::write(fd_, record.data(), record.size()) == static_cast<ssize_t>(record.size()) ? 0 : -1;
}
