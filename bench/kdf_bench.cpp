// Times one key derivation of the key database (scrypt + HMAC, which is what
// opening a file or proving a PIN costs) for the default parameters and for
// a few other values of log2 N, so the defaults can be checked on a machine.
//
//   kdf_bench [runs] [log2N ...]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/qrnexception.h"
#include "keydb/qrndatastore.h"

namespace {

double secondsPerDerivation(const QRNKdfParams& params, int runs, double& minimum,
                            double& maximum) {
  char dir[] = "/tmp/kdf_benchXXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  const std::string path = std::string(dir) + "/bench.tok";
  const QRNPasswordEncryptor pin("123456", 6);
  auto store = QRNDataStore::create(path, pin, "bench", params);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = store->verifyPassword(pin);
    const auto end = std::chrono::steady_clock::now();
    if (!ok) {
      std::fprintf(stderr, "verifyPassword refused the PIN\n");
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double>(end - start).count());
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
  std::sort(times.begin(), times.end());
  minimum = times.front();
  maximum = times.back();
  return times[times.size() / 2];
}

void report(const char* what, const QRNKdfParams& params, int runs) {
  double lo = 0;
  double hi = 0;
  const double median = secondsPerDerivation(params, runs, lo, hi);
  std::printf(
      "%-9s N=2^%-2d r=%u p=%u  memory %4llu MiB  median %.3f s  (min %.3f, max %.3f, %d runs)\n",
      what, __builtin_ctzll(params.n), params.r, params.p,
      static_cast<unsigned long long>((128ull * params.r * params.n) >> 20), median, lo, hi, runs);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const QRNKdfParams defaults = QRNKdfParams::defaults();
    report("default", defaults, runs);
    std::vector<int> extra;
    for (int i = 2; i < argc; ++i) extra.push_back(std::atoi(argv[i]));
    if (argc <= 2) extra = {10, 14, 16, 17};
    for (const int log2n : extra) {
      QRNKdfParams p = defaults;
      p.n = uint64_t{1} << log2n;
      if (!p.isWithinLimits()) {
        std::printf("log2 N %d is outside the limits\n", log2n);
        continue;
      }
      report("", p, runs);
    }
  } catch (const QRNException& e) {
    std::fprintf(stderr, "kdf_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
