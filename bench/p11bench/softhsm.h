// p11bench --setup-softhsm: a SoftHSM2 token to compare against.
#ifndef P11BENCH_SOFTHSM_H
#define P11BENCH_SOFTHSM_H

#include <string>

#include "pin.h"

namespace p11bench {

// The SoftHSM2 library --setup-softhsm uses.
inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";

// Points SOFTHSM2_CONF at DIR/softhsm2.conf for this process. When that
// file exists it is used as it is; otherwise it is written with the token
// directory DIR/tokens, and a token labelled "bench" is made there through
// SoftHSM2's own Cryptoki interface with pin as SO and user PIN (the PIN
// never appears on a command line). Says what it did on stderr; failures
// throw BenchError or CkError.
void setupSoftHsm(const std::string& dir, Pin& pin);

}  // namespace p11bench

#endif
