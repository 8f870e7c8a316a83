#include "measure.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace p11bench {

double measure(const Op& op, const Timing& timing) {
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::duration<double>;
  const auto warmUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            Seconds(std::min(0.5, timing.seconds / 4)));
  do op();
  while (Clock::now() < warmUntil);
  std::vector<double> rates;
  for (int r = 0; r < timing.runs; ++r) {
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(Seconds(timing.seconds));
    long count = 0;
    auto now = start;
    do {
      op();
      ++count;
      now = Clock::now();
    } while (now < until);
    rates.push_back(static_cast<double>(count) / Seconds(now - start).count());
  }
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

const char* unitName(Unit u) {
  switch (u) {
    case Unit::Signatures:
      return "sign/s";
    case Unit::Keys:
      return "keys/s";
    case Unit::Megabytes:
      return "MB/s";
    case Unit::MsPerSearch:
      return "ms/search";
    case Unit::Calls:
      return "calls/s";
  }
  return "?";
}

double shown(const Workload& w, double opsPerSecond) {
  switch (w.unit) {
    case Unit::Megabytes:
      return opsPerSecond * w.bytesPerOp / 1e6;
    case Unit::MsPerSearch:
      return 1000 / opsPerSecond;
    default:
      return opsPerSecond;
  }
}

}  // namespace p11bench
