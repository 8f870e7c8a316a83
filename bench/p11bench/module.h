// p11bench: one PKCS#11 library, reached only through dlopen and
// C_GetFunctionList, exactly as an application reaches it.
#ifndef P11BENCH_MODULE_H
#define P11BENCH_MODULE_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pin.h"
#include "qrnp11/pkcs11.h"

namespace p11bench {

// A blank-padded Cryptoki text field without its padding (blanks, NULs).
std::string trimmed(const CK_UTF8CHAR* p, size_t n);

// The library, initialised (C_Initialize) on construction; optionally one
// read-write session on one slot, logged in as the user. Closed and
// finalised when destroyed; left mapped, since some modules leave exit
// handlers behind that must find their code. Failures throw BenchError or
// CkError.
class Module {
 public:
  explicit Module(std::string path);
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  CK_FUNCTION_LIST& f() { return *f_; }
  CK_SESSION_HANDLE session() const { return session_; }
  // The session of the secret-key workloads: the one of openSecretSlot, else
  // session().
  CK_SESSION_HANDLE secretSession() const {
    return secretSession_ != CK_INVALID_HANDLE ? secretSession_ : session_;
  }
  CK_SLOT_ID secretSlot() const {
    return secretSession_ != CK_INVALID_HANDLE ? secretSlot_ : slot_;
  }
  const std::string& path() const { return path_; }
  // "<manufacturer>, <library description> <major>.<minor>" of C_GetInfo.
  const std::string& description() const { return description_; }
  CK_SLOT_ID slot() const { return slot_; }
  const std::string& tokenLabel() const { return tokenLabel_; }

  // The slots with a token.
  std::vector<CK_SLOT_ID> slots();
  CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot);

  // Opens the session on `slot`, or on the first slot whose token is
  // initialised (the first slot with a token when none says so), and logs
  // in with pin when given (a user already logged in is fine); without a
  // PIN a token that wants a login gets a warning on stderr. Then reads the
  // token's label (some tokens tell it only once logged in).
  void open(std::optional<CK_SLOT_ID> slot, Pin* pin);
  // After open: a second read-write session, on `slot`, logged in with pin
  // when given, for the secret-key workloads (AES-GCM, the HMAC with a
  // key), which a module may offer on another slot than the one measured
  // for the rest (this project's classic slot has none of them).
  void openSecretSlot(CK_SLOT_ID slot, Pin* pin);

 private:
  std::string path_;
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  bool initialised_ = false;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE secretSession_ = CK_INVALID_HANDLE;
  CK_SLOT_ID secretSlot_ = 0;
  std::string description_, tokenLabel_;
};

}  // namespace p11bench

#endif
