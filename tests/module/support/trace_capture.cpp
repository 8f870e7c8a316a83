#include "trace_capture.h"

namespace qrntest {

TraceCapture::TraceCapture(const std::string& tag, const std::string& level)
    : dir_(tag), path_(dir_.file("trace.log")) {
  setEnv("QRN_TRACE_FILE", path_);
  setEnv("QRN_TRACE_LEVEL", level);
}

std::string TraceCapture::text() const { return readFile(path_).value_or(""); }

void TraceCapture::clear() const { writeFile(path_, ""); }

}  // namespace qrntest
