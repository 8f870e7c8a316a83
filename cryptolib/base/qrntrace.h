// QRNTrace: the library's trace sink.
//
// The default trace (s_defaultTracePtr) is off unless the environment names a
// file: "QRN_TRACE_FILE" is the path (records are appended; the file is made
// with mode 0600, on Windows with a DACL granting only the current user),
// "QRN_TRACE_LEVEL" the level mask (strtoul base 0; all levels when unset). A record is written
// when its level shares a bit with the mask. Callers never hand PINs, passwords or key bytes to
// write().
#ifndef QRN_CRYPTOLIB_QRNTRACE_H
#define QRN_CRYPTOLIB_QRNTRACE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/qrnmutex.h"

namespace qrnplatform {
class File;
}

class QRNTrace {
 public:
  // Levels used by the module.
  static constexpr uint32_t kLevelInfo = 0x1;
  static constexpr uint32_t kLevelError = 0x2;
  static constexpr uint32_t kLevelEntry = 0x80000000u;
  static constexpr uint32_t kLevelExit = 0x40000000u;

  // A trace writing to path (empty: off) with the given level mask.
  QRNTrace(std::string path, uint32_t mask);
  ~QRNTrace();
  QRNTrace(const QRNTrace&) = delete;
  QRNTrace& operator=(const QRNTrace&) = delete;

  // The process-wide trace, configured from the environment at first use.
  static QRNTrace* s_defaultTracePtr;
  static QRNTrace& defaultTrace();

  bool isEnabled(uint32_t level) const { return file_ != nullptr && (mask_ & level); }

  // One record: time, process, component, level, optional "file[line]",
  // text. Returns 0 when written or filtered out, -1 on a write failure.
  int write(const char* file, int line, int component, uint32_t level, std::string_view text);

 private:
  std::unique_ptr<qrnplatform::File> file_;  // null: off
  uint32_t mask_ = 0;
  qrnplatform::Mutex mutex_;
};

#endif
