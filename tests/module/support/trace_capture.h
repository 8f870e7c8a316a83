// The module's trace, captured in a file of a fresh directory, for the test
// executables that read what the module traces.
//
// The module takes its trace settings (QRN_TRACE_FILE, QRN_TRACE_LEVEL) from
// the environment when it is loaded, and module_fixture.h loads it on first
// use. So an executable defines its one TraceCapture at namespace scope: it
// is made before any test runs, hence before the module is loaded, and it
// stays for the whole process (its directory goes at exit).
#ifndef QRN_TESTS_MODULE_TRACE_CAPTURE_H
#define QRN_TESTS_MODULE_TRACE_CAPTURE_H

#include <string>

#include "module_fixture.h"

namespace qrntest {

class TraceCapture {
 public:
  // Sets QRN_TRACE_FILE to trace.log in a new directory named after tag,
  // and QRN_TRACE_LEVEL to level (by default every level).
  explicit TraceCapture(const std::string& tag, const std::string& level = "0xFFFFFFFF");
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  const std::string& path() const { return path_; }
  // What the file holds now; "" while the module has written nothing.
  std::string text() const;
  // Empties the file.
  void clear() const;

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace qrntest

#endif
