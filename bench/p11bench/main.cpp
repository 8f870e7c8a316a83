// p11bench: throughput of a PKCS#11 module next to OpenSSL doing the same
// work in this process, and optionally next to a second module.
//
// The modules are reached only through dlopen + C_GetFunctionList, exactly
// as an application reaches them; nothing of this project's module is linked
// in. Every workload is warmed up, then run for a fixed wall-clock time
// three times; the median rate is reported. A module that answers a workload
// with an error gets the error's name in its cell and the run goes on.
//
// Before timing, each workload's output is checked once against OpenSSL
// (signatures verified with the module's public key, ciphertexts and
// digests compared byte for byte, searches counted); a mismatch is printed
// as a note under the table, never as a failure.
//
// Run `p11bench --help` for usage and token preparation.
//
// The parts: options (command line), pin, module (a loaded library),
// softhsm (--setup-softhsm), inputs and openssl_side (the reference),
// module_side and module_check (a module's workloads and their checks),
// measure (timing), workloads (the table's rows), report (the output).

#include <openssl/crypto.h>

#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "inputs.h"
#include "measure.h"
#include "module.h"
#include "module_side.h"
#include "openssl_side.h"
#include "options.h"
#include "pin.h"
#include "report.h"
#include "softhsm.h"
#include "threads.h"
#include "workloads.h"

namespace p11bench {
namespace {

int run(const Options& o) {
  Pin pin;
  if (o.pinFile) pin = readPinFile(*o.pinFile);
  if (o.pin) pin = Pin(*o.pin);
  const bool havePin = o.pinFile || o.pin;

  if (o.setupSoftHsm) setupSoftHsm(*o.setupSoftHsm, pin);
  if (!o.module) return 0;

  const Timing timing = o.quick ? Timing{0.1, 1} : Timing{o.seconds, 3};
  const Inputs in;
  Report report;

  report.first = shortName(*o.module);
  if (o.compare) {
    report.second = shortName(*o.compare);
    if (*report.second == report.first) *report.second += "#2";
  }

  Module first(*o.module);
  first.open(o.slot, havePin ? &pin : nullptr);
  if (o.secretSlot) first.openSecretSlot(*o.secretSlot, havePin ? &pin : nullptr);
  std::unique_ptr<Module> second;
  if (o.compare) {
    second = std::make_unique<Module>(*o.compare);
    second->open(o.compareSlot, havePin ? &pin : nullptr);
  }
  if (!o.threads.empty()) {
    runThreadTable(first, report.first, second.get(), report.second.value_or(""), o.threads, timing,
                   in, o.markdown, o.tokenKeys);
    std::cout << "CPU: " << cpuModel() << "; " << sig3(timing.seconds) << " s per run, median of "
              << timing.runs << (timing.runs == 1 ? " run" : " runs") << "\n";
    return 0;
  }
  ModuleSide a(first, report.first, in, report.notes, o.tokenKeys);
  std::optional<ModuleSide> b;
  if (second) b.emplace(*second, *report.second, in, report.notes, o.tokenKeys);
  OpensslSide openssl(in);

  report.rows = runWorkloads(a, openssl, b ? &*b : nullptr, timing, o.only, report.notes);
  a.cleanup();
  if (b) b->cleanup();

  auto describe = [](const std::string& name, const Module& m) {
    std::string line = name + ": " + m.path() + " (" + m.description() + "), slot " +
                       std::to_string(m.slot()) + ", token \"" + m.tokenLabel() + "\"";
    if (m.secretSlot() != m.slot())
      line += "; AES-256-GCM and HMAC-SHA256 on slot " + std::to_string(m.secretSlot());
    return line;
  };
  report.about.push_back(describe(report.first, first));
  if (second) report.about.push_back(describe(*report.second, *second));
  report.about.push_back(std::string("OpenSSL: ") + OpenSSL_version(OPENSSL_VERSION) +
                         ", in-process");
  report.about.push_back("CPU: " + cpuModel() + "; one thread; " + sig3(timing.seconds) +
                         " s per run, median of " + std::to_string(timing.runs) +
                         (timing.runs == 1 ? " run" : " runs") + (o.quick ? " (--quick)" : "") +
                         (o.tokenKeys ? "; signature keys are token objects" : ""));
  printReport(report, o.markdown);
  return 0;
}

}  // namespace
}  // namespace p11bench

int main(int argc, char** argv) {
  using namespace p11bench;
  Options o;
  try {
    o = parseOptions(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "p11bench: " << e.what() << "\n" << kUsage;
    return 2;
  }
  if (o.help) {
    std::cout << kUsage << kHelp;
    return 0;
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::cerr << "p11bench: " << e.what() << "\n";
    return 1;
  }
}
