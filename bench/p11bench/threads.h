// p11bench --threads: signatures per second of N threads at once, in all,
// for each N asked for. Every module thread has a session of its own (the
// token's login is shared) and every OpenSSL thread a context of its own;
// each is measured with one key all threads share and with a key of each
// thread's own (generated for it).
#ifndef P11BENCH_THREADS_H
#define P11BENCH_THREADS_H

#include <string>
#include <vector>

#include "inputs.h"
#include "measure.h"
#include "module.h"

namespace p11bench {

// Runs the thread table for RSA-2048 CKM_SHA1_RSA_PKCS and ECDSA P-256
// CKM_ECDSA_SHA256 on a (and b when given) beside OpenSSL, and prints it.
// With tokenKeys the modules' keys are token objects (destroyed when done).
void runThreadTable(Module& a, const std::string& aName, Module* b, const std::string& bName,
                    const std::vector<int>& counts, const Timing& timing, const Inputs& in,
                    bool markdown, bool tokenKeys);

}  // namespace p11bench

#endif
