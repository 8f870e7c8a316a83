// p11bench: the command line.
#ifndef P11BENCH_OPTIONS_H
#define P11BENCH_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "qrnp11/pkcs11.h"

namespace p11bench {

// The usage lines, printed with every command-line error and first in --help.
extern const char* const kUsage;
// The rest of --help.
extern const char* const kHelp;

struct Options {
  std::optional<std::string> module, compare, pin, pinFile, setupSoftHsm;
  // Only the workloads whose title contains this text (every one when empty).
  std::string only;
  std::optional<CK_SLOT_ID> slot, compareSlot, secretSlot;
  std::vector<int> threads;  // --threads: the thread counts of the thread table
  double seconds = 2;
  bool quick = false, markdown = false, help = false, tokenKeys = false;
};

// Options of argv (--name value or --name=value); throws UsageError for a
// bad command line. With --help nothing else is checked.
Options parseOptions(int argc, char** argv);

}  // namespace p11bench

#endif
