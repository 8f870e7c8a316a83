// p11bench: the errors that stop a workload or the run, and the names of
// Cryptoki return codes in what it prints.
#ifndef P11BENCH_ERRORS_H
#define P11BENCH_ERRORS_H

#include <stdexcept>
#include <string>

#include "qrnp11/pkcs11.h"

namespace p11bench {

// The return code's name (qrnp11/ckrnames.h: Cryptoki 2.0 and the later
// codes it lists), else "CKR_0x" and its value in eight hexadecimal digits.
std::string rvName(CK_RV rv);

// A Cryptoki call that did not return CKR_OK: "<function> returned <name>".
class CkError : public std::runtime_error {
 public:
  CkError(CK_RV rv, const char* function);
  CK_RV rv() const { return rv_; }

 private:
  CK_RV rv_;
};

// Anything else that stops a workload or the run (OpenSSL, files, setup).
class BenchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Command-line mistakes: usage and exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws CkError unless rv is CKR_OK.
void ck(CK_RV rv, const char* function);

}  // namespace p11bench

#endif
