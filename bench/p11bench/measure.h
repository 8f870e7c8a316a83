// p11bench: what a workload is, how it is timed, and what a table cell
// holds.
#ifndef P11BENCH_MEASURE_H
#define P11BENCH_MEASURE_H

#include <functional>
#include <string>

namespace p11bench {

// One operation of a workload; throws to stop the workload.
using Op = std::function<void()>;

struct Timing {
  double seconds = 2;
  int runs = 3;
};

// Median rate (operations per second) over timing.runs runs of
// timing.seconds each, after a warm-up of a quarter run (at most half a
// second, at least one op).
double measure(const Op& op, const Timing& timing);

enum class Unit { Signatures, Keys, Megabytes, MsPerSearch, Calls };

// "sign/s", "keys/s", "MB/s", "ms/search", "calls/s".
const char* unitName(Unit u);

struct Workload {
  std::string title;
  Unit unit;
  double bytesPerOp = 0;  // input bytes of one op, for Unit::Megabytes
};

// The figure a cell shows, in the row's unit (MB are 10^6 bytes).
double shown(const Workload& w, double opsPerSecond);

// One workload on one side.
struct Cell {
  bool measured = false;
  bool absent = false;    // no counterpart
  double throughput = 0;  // operations per second
  std::string error;      // the return code's name, or "error"
};

}  // namespace p11bench

#endif
