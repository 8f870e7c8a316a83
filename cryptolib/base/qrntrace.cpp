#include "base/qrntrace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/qrnplatform.h"

QRNTrace* QRNTrace::s_defaultTracePtr = &QRNTrace::defaultTrace();

QRNTrace::QRNTrace(std::string path, uint32_t mask) : mask_(mask) {
  if (!path.empty()) {
    file_ = std::make_unique<qrnplatform::File>(qrnplatform::openForAppend(path));
    if (!file_->isOpen()) file_.reset();
  }
}

QRNTrace::~QRNTrace() = default;

QRNTrace& QRNTrace::defaultTrace() {
  static QRNTrace trace = [] {
    QRNString path;
    QRNString level;
    qrnplatform::environment("QRN_TRACE_FILE", path);
    uint32_t mask = 0xFFFFFFFFu;
    if (qrnplatform::environment("QRN_TRACE_LEVEL", level) && !level.empty()) {
      mask = static_cast<uint32_t>(std::strtoul(level.c_str(), nullptr, 0));
    }
    return QRNTrace(path, mask);
  }();
  return trace;
}

int QRNTrace::write(const char* file, int line, int component, uint32_t level,
                    std::string_view text) {
  if (!isEnabled(level)) return 0;
  char stamp[32];
  std::tm tm{};
  qrnplatform::utcBreakDown(static_cast<int64_t>(std::time(nullptr)), tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  char head[160];
  int n = std::snprintf(head, sizeof head, "%s pid=%ld comp=0x%x level=0x%x ", stamp,
                        qrnplatform::processId(), static_cast<unsigned>(component), level);
  std::string record(head, n > 0 ? static_cast<size_t>(n) : 0);
  if (file != nullptr) {
    record += file;
    record += '[' + std::to_string(line) + "] ";
  }
  record.append(text);
  if (record.empty() || record.back() != '\n') record += '\n';
  std::lock_guard<qrnplatform::Mutex> lock(mutex_);
  // One write() per record so that concurrent processes appending to the
  // same file do not interleave inside a record.
  return file_->writeAll(record.data(), record.size()) ? 0 : -1;
}
