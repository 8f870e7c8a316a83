#include "trace_capture.h"

#include <cstdlib>

namespace qrntest {

TraceCapture::TraceCapture(const std::string& tag, const std::string& level)
    : dir_(tag), path_(dir_.file("trace.log")) {
  ::setenv("QRN_TRACE_FILE", path_.c_str(), 1);
  ::setenv("QRN_TRACE_LEVEL", level.c_str(), 1);
}

std::string TraceCapture::text() const { return readFile(path_).value_or(""); }

void TraceCapture::clear() const { writeFile(path_, ""); }

}  // namespace qrntest
