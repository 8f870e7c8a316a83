// p11bench: what it prints on standard output: a few lines about the
// modules and the machine, the table (plain text or Markdown), a footer and
// the notes.
#ifndef P11BENCH_REPORT_H
#define P11BENCH_REPORT_H

#include <optional>
#include <string>
#include <vector>

#include "measure.h"

namespace p11bench {

// Three significant digits, no exponent: 1234.5 -> "1230", 0.012345 ->
// "0.0123"; "0" for 0 and "?" for what is not a positive finite number.
std::string sig3(double v);

// The model name of /proc/cpuinfo, else "unknown CPU".
std::string cpuModel();
// A module's column name: "libsofthsm2.so" -> "softhsm2".
std::string shortName(const std::string& path);

// One table row: the workload on the first module, OpenSSL and the second
// module.
struct Row {
  Workload workload;
  Cell module, openssl, compare;
};

struct Report {
  std::vector<std::string> about;  // the lines before the table
  std::vector<Row> rows;
  std::string first;                  // the first module's column name
  std::optional<std::string> second;  // the second module's, with --compare
  std::vector<std::string> notes;
};

// Prints report on standard output.
void printReport(const Report& report, bool markdown);

}  // namespace p11bench

#endif
