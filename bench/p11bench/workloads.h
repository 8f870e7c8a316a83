// p11bench: the workloads, in table order, each run on the first module,
// on OpenSSL (where it has a counterpart) and on the second module.
#ifndef P11BENCH_WORKLOADS_H
#define P11BENCH_WORKLOADS_H

#include <string>
#include <vector>

#include "measure.h"
#include "module_side.h"
#include "openssl_side.h"
#include "report.h"

namespace p11bench {

// Every workload on a, openssl and b (when given), one after the other:
// each made (and its output checked), then measured with timing. Progress
// goes to stderr; a workload that fails gets the error's name (or "error")
// in its cell and a note, and the run goes on. Only workloads whose title
// contains only are run.
std::vector<Row> runWorkloads(ModuleSide& a, OpensslSide& openssl, ModuleSide* b,
                              const Timing& timing, const std::string& only,
                              std::vector<std::string>& notes);

}  // namespace p11bench

#endif
