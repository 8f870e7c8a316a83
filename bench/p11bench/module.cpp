#include "module.h"

#include <dlfcn.h>

#include <cstdio>
#include <iostream>

#include "errors.h"

namespace p11bench {

std::string trimmed(const CK_UTF8CHAR* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

Module::Module(std::string path) : path_(std::move(path)) {
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw BenchError("cannot load " + path_ + ": " + dlerror());
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  if (getList == nullptr) throw BenchError(path_ + " has no C_GetFunctionList");
  ck(getList(&f_), "C_GetFunctionList");
  if (f_ == nullptr) throw BenchError(path_ + ": C_GetFunctionList gave no list");
  // The initialisation arguments of Cryptoki 2.01 and later: the library
  // may use the system's locks. Libraries that are safe for several threads
  // only when told so (SoftHSM2) need them for --threads; this module takes
  // no arguments.
  CK_C_INITIALIZE_ARGS args{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
  ck(f_->C_Initialize(&args), "C_Initialize");
  initialised_ = true;
  CK_INFO info{};
  ck(f_->C_GetInfo(&info), "C_GetInfo");
  char ver[32];
  std::snprintf(ver, sizeof ver, "%u.%u", info.libraryVersion.major, info.libraryVersion.minor);
  description_ = trimmed(info.manufacturerID, sizeof info.manufacturerID) + ", " +
                 trimmed(info.libraryDescription, sizeof info.libraryDescription) + " " + ver;
}

Module::~Module() {
  if (secretSession_ != CK_INVALID_HANDLE) f_->C_CloseSession(secretSession_);
  if (session_ != CK_INVALID_HANDLE) f_->C_CloseSession(session_);
  if (initialised_) f_->C_Finalize(nullptr);
}

std::vector<CK_SLOT_ID> Module::slots() {
  CK_ULONG n = 0;
  ck(f_->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
  std::vector<CK_SLOT_ID> v(n);
  ck(f_->C_GetSlotList(CK_TRUE, v.data(), &n), "C_GetSlotList");
  v.resize(n);
  return v;
}

CK_TOKEN_INFO Module::tokenInfo(CK_SLOT_ID slot) {
  CK_TOKEN_INFO t{};
  ck(f_->C_GetTokenInfo(slot, &t), "C_GetTokenInfo");
  return t;
}

void Module::open(std::optional<CK_SLOT_ID> slot, Pin* pin) {
  if (slot) {
    slot_ = *slot;
  } else {
    const std::vector<CK_SLOT_ID> all = slots();
    if (all.empty()) throw BenchError(path_ + " has no slot with a token");
    slot_ = all.front();
    for (CK_SLOT_ID s : all) {
      if (tokenInfo(s).flags & CKF_TOKEN_INITIALIZED) {
        slot_ = s;
        break;
      }
    }
  }
  const CK_TOKEN_INFO t = tokenInfo(slot_);
  ck(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
     "C_OpenSession");
  if (pin != nullptr) {
    const CK_RV rv = f_->C_Login(session_, CKU_USER, pin->data(), pin->size());
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) throw CkError(rv, "C_Login");
  } else if (t.flags & CKF_LOGIN_REQUIRED) {
    std::cerr << "p11bench: " << path_
              << ": the token wants a login and no PIN was given; private keys will fail\n";
  }
  // Some tokens tell their own label only once logged in.
  const CK_TOKEN_INFO after = tokenInfo(slot_);
  tokenLabel_ = trimmed(after.label, sizeof after.label);
}

void Module::openSecretSlot(CK_SLOT_ID slot, Pin* pin) {
  if (slot == slot_) return;
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  ck(f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
     "C_OpenSession (secret-key slot)");
  secretSession_ = h;
  secretSlot_ = slot;
  if (pin != nullptr) {
    const CK_RV rv = f_->C_Login(h, CKU_USER, pin->data(), pin->size());
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
      throw CkError(rv, "C_Login (secret-key slot)");
  }
}

}  // namespace p11bench
