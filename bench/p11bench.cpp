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

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qrnp11/pkcs11.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kBenchLabel = "bench";
constexpr size_t kBulkBytes = 1024 * 1024;  // AES and SHA-256 input
constexpr size_t kPartBytes = 64 * 1024;    // multi-part AES update size
constexpr size_t kSearchSizes[] = {100, 1000, 10000};
constexpr size_t kMaxPinFileSize = 4096;

const char* const kUsage =
    "usage: p11bench MODULE [--compare MODULE2] [--slot N] [--compare-slot N]\n"
    "                [--pin PIN | --pin-file FILE] [--seconds S] [--quick]\n"
    "                [--markdown] [--setup-softhsm DIR]\n"
    "       p11bench --setup-softhsm DIR --pin-file FILE\n";

const char* const kHelp =
    "\n"
    "Measures a PKCS#11 module (a shared library loaded by path) against\n"
    "OpenSSL doing the same work in this process, and with --compare against a\n"
    "second module. Workloads: RSA-2048 signatures (CKM_SHA1_RSA_PKCS over 32\n"
    "bytes, CKM_RSA_PKCS over a 35-byte SHA-1 DigestInfo), ECDSA P-256\n"
    "signatures (CKM_ECDSA_SHA256 over 32 bytes; CKM_ECDSA over their SHA-256\n"
    "hash, for modules without CKM_ECDSA_SHA256), RSA-2048 key-pair generation,\n"
    "AES-128-CBC-PAD over 1 MiB (one part, and 16 parts of 64 KiB), SHA-256\n"
    "over 1 MiB, and object search among 100, 1000 and 10000 session objects.\n"
    "All keys and objects are session objects, destroyed when done.\n"
    "\n"
    "Options:\n"
    "  --compare MODULE2   also run every workload on MODULE2\n"
    "  --slot N            slot of MODULE (default: the first slot holding an\n"
    "                      initialised token)\n"
    "  --compare-slot N    slot of MODULE2 (same default)\n"
    "  --pin-file FILE     user PIN: the first line of FILE (\"-\": standard\n"
    "                      input); it logs in to both modules\n"
    "  --pin PIN           user PIN on the command line (visible to other local\n"
    "                      users; prefer --pin-file)\n"
    "  --seconds S         wall-clock seconds per timed run (default 2); each\n"
    "                      workload is warmed up, then run 3 times, and the\n"
    "                      median is reported\n"
    "  --quick             one short run per workload (for smoke tests)\n"
    "  --markdown          print the table as Markdown instead of plain text\n"
    "  --setup-softhsm DIR create DIR/softhsm2.conf with its token directory\n"
    "                      DIR/tokens and a token labelled \"bench\" whose user\n"
    "                      and SO PIN are the --pin-file PIN, then point\n"
    "                      SOFTHSM2_CONF at it for this run (an existing\n"
    "                      DIR/softhsm2.conf is reused). Uses\n"
    "                      /usr/lib/softhsm/libsofthsm2.so. Without MODULE, only\n"
    "                      prepares the token.\n"
    "\n"
    "Preparing tokens (the caller does this; p11bench only logs in):\n"
    "  this project's module: a token file in a directory named by\n"
    "    VIRARAPKCS11DRIVER_HOME, made with\n"
    "      build/kdbtool create DIR/qrncmspkcs11.tok --label bench --pin-file PINFILE\n"
    "      export VIRARAPKCS11DRIVER_HOME=DIR\n"
    "    and run p11bench from a directory where the module may remove a file\n"
    "    named qrncmspkcs11.password.\n"
    "  SoftHSM2 (Debian package softhsm2): either --setup-softhsm DIR, or a\n"
    "    configuration whose directories.tokendir is an empty directory:\n"
    "      export SOFTHSM2_CONF=DIR/softhsm2.conf\n"
    "      softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 1234\n"
    "  bench/run.sh does both in a temporary directory and runs\n"
    "    p11bench build/libqrnp11d.so --compare /usr/lib/softhsm/libsofthsm2.so\n"
    "\n"
    "Output: ops/s, MB/s (10^6 bytes of input per second) or ms per search,\n"
    "three significant digits. Ratios compare throughput: above 1 means the\n"
    "first named is faster (for searches, the inverse ratio of the times).\n"
    "OpenSSL has no counterpart to an object search (\"—\").\n"
    "\n"
    "Exit status: 0 when the table was printed (errors of single workloads are\n"
    "shown in it), 1 when a module could not be loaded or logged in to, 2 on a\n"
    "bad command line.\n";

// ---- errors ---------------------------------------------------------------

std::string rvName(CK_RV rv) {
  struct Name {
    CK_RV rv;
    const char* name;
  };
#define QRN_RV(n) \
  { n, #n }
  static const Name kNames[] = {
      QRN_RV(CKR_OK),
      QRN_RV(CKR_CANCEL),
      QRN_RV(CKR_HOST_MEMORY),
      QRN_RV(CKR_SLOT_ID_INVALID),
      QRN_RV(CKR_GENERAL_ERROR),
      QRN_RV(CKR_FUNCTION_FAILED),
      QRN_RV(CKR_ATTRIBUTE_READ_ONLY),
      QRN_RV(CKR_ATTRIBUTE_SENSITIVE),
      QRN_RV(CKR_ATTRIBUTE_TYPE_INVALID),
      QRN_RV(CKR_ATTRIBUTE_VALUE_INVALID),
      QRN_RV(CKR_DATA_INVALID),
      QRN_RV(CKR_DATA_LEN_RANGE),
      QRN_RV(CKR_DEVICE_ERROR),
      QRN_RV(CKR_DEVICE_MEMORY),
      QRN_RV(CKR_DEVICE_REMOVED),
      QRN_RV(CKR_ENCRYPTED_DATA_INVALID),
      QRN_RV(CKR_ENCRYPTED_DATA_LEN_RANGE),
      QRN_RV(CKR_FUNCTION_CANCELED),
      QRN_RV(CKR_FUNCTION_NOT_PARALLEL),
      QRN_RV(CKR_FUNCTION_PARALLEL),
      QRN_RV(CKR_FUNCTION_NOT_SUPPORTED),
      QRN_RV(CKR_KEY_HANDLE_INVALID),
      QRN_RV(CKR_KEY_SIZE_RANGE),
      QRN_RV(CKR_KEY_TYPE_INCONSISTENT),
      QRN_RV(CKR_KEY_NOT_NEEDED),
      QRN_RV(CKR_KEY_CHANGED),
      QRN_RV(CKR_KEY_NEEDED),
      QRN_RV(CKR_KEY_INDIGESTIBLE),
      QRN_RV(CKR_KEY_FUNCTION_NOT_PERMITTED),
      QRN_RV(CKR_KEY_NOT_WRAPPABLE),
      QRN_RV(CKR_KEY_UNEXTRACTABLE),
      QRN_RV(CKR_MECHANISM_INVALID),
      QRN_RV(CKR_MECHANISM_PARAM_INVALID),
      QRN_RV(CKR_OBJECT_HANDLE_INVALID),
      QRN_RV(CKR_OPERATION_ACTIVE),
      QRN_RV(CKR_OPERATION_NOT_INITIALIZED),
      QRN_RV(CKR_PIN_INCORRECT),
      QRN_RV(CKR_PIN_INVALID),
      QRN_RV(CKR_PIN_LEN_RANGE),
      QRN_RV(CKR_PIN_EXPIRED),
      QRN_RV(CKR_PIN_LOCKED),
      QRN_RV(CKR_SESSION_CLOSED),
      QRN_RV(CKR_SESSION_COUNT),
      QRN_RV(CKR_SESSION_EXCLUSIVE_EXISTS),
      QRN_RV(CKR_SESSION_HANDLE_INVALID),
      QRN_RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
      QRN_RV(CKR_SESSION_READ_ONLY),
      QRN_RV(CKR_SESSION_EXISTS),
      QRN_RV(CKR_SESSION_READ_ONLY_EXISTS),
      QRN_RV(CKR_SESSION_READ_WRITE_SO_EXISTS),
      QRN_RV(CKR_SIGNATURE_INVALID),
      QRN_RV(CKR_SIGNATURE_LEN_RANGE),
      QRN_RV(CKR_TEMPLATE_INCOMPLETE),
      QRN_RV(CKR_TEMPLATE_INCONSISTENT),
      QRN_RV(CKR_TOKEN_NOT_PRESENT),
      QRN_RV(CKR_TOKEN_NOT_RECOGNIZED),
      QRN_RV(CKR_TOKEN_WRITE_PROTECTED),
      QRN_RV(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
      QRN_RV(CKR_UNWRAPPING_KEY_SIZE_RANGE),
      QRN_RV(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
      QRN_RV(CKR_USER_ALREADY_LOGGED_IN),
      QRN_RV(CKR_USER_NOT_LOGGED_IN),
      QRN_RV(CKR_USER_PIN_NOT_INITIALIZED),
      QRN_RV(CKR_USER_TYPE_INVALID),
      QRN_RV(CKR_WRAPPED_KEY_INVALID),
      QRN_RV(CKR_WRAPPED_KEY_LEN_RANGE),
      QRN_RV(CKR_WRAPPING_KEY_HANDLE_INVALID),
      QRN_RV(CKR_WRAPPING_KEY_SIZE_RANGE),
      QRN_RV(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
      QRN_RV(CKR_RANDOM_SEED_NOT_SUPPORTED),
      QRN_RV(CKR_RANDOM_NO_RNG),
      QRN_RV(CKR_INSERTION_CALLBACK_SET),
      QRN_RV(CKR_INSERTION_CALLBACK_NOT_SUPPORTED),
      QRN_RV(CKR_BUFFER_TOO_SMALL),
      QRN_RV(CKR_SAVED_STATE_INVALID),
      QRN_RV(CKR_INFORMATION_SENSITIVE),
      QRN_RV(CKR_STATE_UNSAVEABLE),
      {0x00000191UL, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {0x00000192UL, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
  };
#undef QRN_RV
  for (const Name& n : kNames) {
    if (n.rv == rv) return n.name;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "CKR_0x%08lX", rv);
  return buf;
}

// A Cryptoki call that did not return CKR_OK.
class CkError : public std::runtime_error {
 public:
  CkError(CK_RV rv, const char* function)
      : std::runtime_error(std::string(function) + " returned " + rvName(rv)), rv_(rv) {}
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

void ck(CK_RV rv, const char* function) {
  if (rv != CKR_OK) throw CkError(rv, function);
}

[[noreturn]] void osslFail(const char* what) {
  char buf[256] = "no OpenSSL error queued";
  if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  throw BenchError(std::string(what) + ": " + buf);
}

void ossl(int ok, const char* what) {
  if (ok <= 0) osslFail(what);
}

// ---- OpenSSL objects --------------------------------------------------------

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Md = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using EcSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

template <typename T>
T checked(T p, const char* what) {
  if (!p) osslFail(what);
  return p;
}

using Bytes = std::vector<unsigned char>;

Bytes randomBytes(size_t n) {
  Bytes b(n);
  ossl(RAND_bytes(b.data(), static_cast<int>(n)), "RAND_bytes");
  return b;
}

// The PIN, wiped when it goes.
class Pin {
 public:
  Pin() = default;
  explicit Pin(std::string v) : value_(std::move(v)) {}
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  Pin& operator=(Pin&& o) noexcept {
    wipe();
    value_ = std::move(o.value_);
    o.wipe();
    return *this;
  }
  ~Pin() { wipe(); }
  CK_UTF8CHAR_PTR data() { return reinterpret_cast<CK_UTF8CHAR_PTR>(value_.data()); }
  CK_ULONG size() const { return value_.size(); }

 private:
  void wipe() {
    if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
    value_.clear();
  }
  std::string value_;
};

Pin readPinFile(const std::string& path) {
  FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (in == nullptr) throw BenchError("cannot open PIN file " + path + ": " + std::strerror(errno));
  Pin raw(std::string(kMaxPinFileSize + 1, '\0'));  // wiped on every path out
  const size_t n = std::fread(raw.data(), 1, raw.size(), in);
  if (in != stdin) std::fclose(in);
  if (n > kMaxPinFileSize) throw BenchError("PIN file " + path + " is too long");
  const char* text = reinterpret_cast<const char*>(raw.data());
  size_t end = 0;
  while (end < n && text[end] != '\n') ++end;
  if (end > 0 && text[end - 1] == '\r') --end;
  if (end == 0) throw BenchError("PIN file " + path + " has an empty first line");
  return Pin(std::string(text, end));
}

// ---- number formatting --------------------------------------------------------

// Three significant digits, no exponent: 1234.5 -> "1230", 0.012345 -> "0.0123".
std::string sig3(double v) {
  if (!(v > 0) || !std::isfinite(v)) return v == 0 ? "0" : "?";
  int digits = static_cast<int>(std::floor(std::log10(v))) + 1;
  const double scale = std::pow(10.0, digits - 3);
  double rounded = std::round(v / scale) * scale;
  if (rounded >= std::pow(10.0, digits)) ++digits;  // 999.6 -> 1000
  const int decimals = std::max(0, 3 - digits);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded);
  return buf;
}

std::string trimmed(const CK_UTF8CHAR* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// ---- a loaded module --------------------------------------------------------------

// One PKCS#11 library, initialised; optionally one read-write session on
// one slot, logged in as the user. Finalised when destroyed; left mapped,
// since some modules leave exit handlers behind that must find their code.
class Module {
 public:
  explicit Module(std::string path) : path_(std::move(path)) {
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw BenchError("cannot load " + path_ + ": " + dlerror());
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    if (getList == nullptr) throw BenchError(path_ + " has no C_GetFunctionList");
    ck(getList(&f_), "C_GetFunctionList");
    if (f_ == nullptr) throw BenchError(path_ + ": C_GetFunctionList gave no list");
    ck(f_->C_Initialize(nullptr), "C_Initialize");
    initialised_ = true;
    CK_INFO info{};
    ck(f_->C_GetInfo(&info), "C_GetInfo");
    char ver[32];
    std::snprintf(ver, sizeof ver, "%u.%u", info.libraryVersion.major, info.libraryVersion.minor);
    description_ = trimmed(info.manufacturerID, sizeof info.manufacturerID) + ", " +
                   trimmed(info.libraryDescription, sizeof info.libraryDescription) + " " + ver;
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module() {
    if (session_ != CK_INVALID_HANDLE) f_->C_CloseSession(session_);
    if (initialised_) f_->C_Finalize(nullptr);
  }

  CK_FUNCTION_LIST& f() { return *f_; }
  CK_SESSION_HANDLE session() const { return session_; }
  const std::string& path() const { return path_; }
  const std::string& description() const { return description_; }
  CK_SLOT_ID slot() const { return slot_; }
  const std::string& tokenLabel() const { return tokenLabel_; }

  std::vector<CK_SLOT_ID> slots() {
    CK_ULONG n = 0;
    ck(f_->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
    std::vector<CK_SLOT_ID> v(n);
    ck(f_->C_GetSlotList(CK_TRUE, v.data(), &n), "C_GetSlotList");
    v.resize(n);
    return v;
  }

  CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot) {
    CK_TOKEN_INFO t{};
    ck(f_->C_GetTokenInfo(slot, &t), "C_GetTokenInfo");
    return t;
  }

  // Opens the session on `slot`, or on the first slot whose token is
  // initialised (the first slot with a token when none says so).
  void open(std::optional<CK_SLOT_ID> slot, Pin* pin) {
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

 private:
  std::string path_;
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  bool initialised_ = false;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  CK_SLOT_ID slot_ = 0;
  std::string description_, tokenLabel_;
};

std::string mechanismName(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_SHA1_RSA_PKCS:
      return "CKM_SHA1_RSA_PKCS";
    case CKM_RSA_PKCS:
      return "CKM_RSA_PKCS";
    case CKM_ECDSA_SHA256:
      return "CKM_ECDSA_SHA256";
    case CKM_ECDSA:
      return "CKM_ECDSA";
  }
  return "mechanism " + std::to_string(m);
}

template <typename T>
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, T& value) {
  return {type, &value, sizeof value};
}
CK_ATTRIBUTE attrBytes(CK_ATTRIBUTE_TYPE type, const void* p, size_t n) {
  return {type, const_cast<void*>(p), n};
}

// The DER of the object identifier prime256v1.
const unsigned char kP256Oid[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const unsigned char kF4[] = {0x01, 0x00, 0x01};
// DigestInfo prefix of SHA-1 (PKCS #1).
const unsigned char kSha1DigestInfoPrefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// ---- SoftHSM2 token preparation ---------------------------------------------------

std::string absolutePath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return p;
  std::vector<char> cwd(4096);
  if (getcwd(cwd.data(), cwd.size()) == nullptr) throw BenchError("getcwd failed");
  return std::string(cwd.data()) + "/" + p;
}

void makeDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw BenchError("cannot create " + dir + ": " + std::strerror(errno));
}

// Writes DIR/softhsm2.conf and makes a token "bench" in DIR/tokens through
// SoftHSM2's own Cryptoki interface (the PIN never appears on a command
// line); an existing configuration is reused as it is.
void setupSoftHsm(const std::string& dirArg, Pin& pin) {
  const std::string dir = absolutePath(dirArg);
  const std::string conf = dir + "/softhsm2.conf";
  struct stat st {};
  if (stat(conf.c_str(), &st) == 0) {
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    std::cerr << "p11bench: using the existing " << conf << "\n";
    return;
  }
  makeDirectory(dir);
  makeDirectory(dir + "/tokens");
  {
    std::ofstream out(conf);
    out << "directories.tokendir = " << dir << "/tokens\n"
        << "objectstore.backend = file\n"
        << "log.level = ERROR\n";
    if (!out.flush()) throw BenchError("cannot write " + conf);
  }
  setenv("SOFTHSM2_CONF", conf.c_str(), 1);

  Module m(kSoftHsmModule);
  std::optional<CK_SLOT_ID> freeSlot;
  for (CK_SLOT_ID s : m.slots()) {
    if (!(m.tokenInfo(s).flags & CKF_TOKEN_INITIALIZED)) {
      freeSlot = s;
      break;
    }
  }
  if (!freeSlot) throw BenchError(std::string(kSoftHsmModule) + " offers no free slot");
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, kBenchLabel, std::strlen(kBenchLabel));
  ck(m.f().C_InitToken(*freeSlot, pin.data(), pin.size(), label), "C_InitToken");

  // SoftHSM2 moves a freshly initialised token to a new slot number.
  std::optional<CK_SLOT_ID> slot;
  for (CK_SLOT_ID s : m.slots()) {
    const CK_TOKEN_INFO t = m.tokenInfo(s);
    if ((t.flags & CKF_TOKEN_INITIALIZED) && trimmed(t.label, sizeof t.label) == kBenchLabel) {
      slot = s;
      break;
    }
  }
  if (!slot) throw BenchError("the new SoftHSM2 token is not listed");
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  ck(m.f().C_OpenSession(*slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
     "C_OpenSession");
  CK_RV rv = m.f().C_Login(h, CKU_SO, pin.data(), pin.size());
  if (rv == CKR_OK) rv = m.f().C_InitPIN(h, pin.data(), pin.size());
  m.f().C_Logout(h);
  m.f().C_CloseSession(h);
  ck(rv, "C_Login (SO) / C_InitPIN");
  std::cerr << "p11bench: SoftHSM2 token \"" << kBenchLabel
            << "\" ready; export SOFTHSM2_CONF=" << conf << "\n";
}

// ---- measurement -------------------------------------------------------------------

using Op = std::function<void()>;

struct Timing {
  double seconds = 2;
  int runs = 3;
};

// Median rate (operations per second) over timing.runs runs of
// timing.seconds each, after a warm-up of a quarter run (at least one op).
double measure(const Op& op, const Timing& timing) {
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

enum class Unit { Signatures, Keys, Megabytes, MsPerSearch };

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
  }
  return "?";
}

struct Cell {
  bool measured = false;
  bool absent = false;    // no counterpart
  double throughput = 0;  // operations per second
  std::string error;
};

struct Workload {
  std::string title;
  Unit unit;
  double bytesPerOp = 0;
};

// The figure a cell shows, in the row's unit.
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

// ---- shared inputs and the OpenSSL side ---------------------------------------------------

struct Inputs {
  Bytes message = randomBytes(32);
  Bytes digestInfo;     // SHA-1 DigestInfo of message
  Bytes messageSha256;  // what CKM_ECDSA signs
  Bytes bulk = randomBytes(kBulkBytes);
  Bytes aesKey = randomBytes(16);
  Bytes aesIv = randomBytes(16);
  Md sha1{checked(EVP_MD_fetch(nullptr, "SHA1", nullptr), "EVP_MD_fetch SHA1")};
  Md sha256{checked(EVP_MD_fetch(nullptr, "SHA256", nullptr), "EVP_MD_fetch SHA256")};
  Cipher aes128cbc{checked(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), "EVP_CIPHER_fetch")};

  Inputs() {
    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ossl(EVP_Digest(message.data(), message.size(), h, &n, sha1.get(), nullptr), "EVP_Digest");
    digestInfo.assign(std::begin(kSha1DigestInfoPrefix), std::end(kSha1DigestInfoPrefix));
    digestInfo.insert(digestInfo.end(), h, h + n);
    ossl(EVP_Digest(message.data(), message.size(), h, &n, sha256.get(), nullptr), "EVP_Digest");
    messageSha256.assign(h, h + n);
  }

  // What AES-128-CBC with PKCS#7 padding makes of the bulk input.
  Bytes expectedCiphertext() const {
    CipherCtx ctx{checked(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new")};
    Bytes out(bulk.size() + 16);
    int n1 = 0, n2 = 0;
    ossl(EVP_EncryptInit_ex2(ctx.get(), aes128cbc.get(), aesKey.data(), aesIv.data(), nullptr),
         "EVP_EncryptInit_ex2");
    ossl(EVP_EncryptUpdate(ctx.get(), out.data(), &n1, bulk.data(), static_cast<int>(bulk.size())),
         "EVP_EncryptUpdate");
    ossl(EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2), "EVP_EncryptFinal_ex");
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
  }

  Bytes expectedDigest() const {
    Bytes out(32);
    unsigned int n = 0;
    ossl(EVP_Digest(bulk.data(), bulk.size(), out.data(), &n, sha256.get(), nullptr), "EVP_Digest");
    return out;
  }
};

class OpensslSide {
 public:
  explicit OpensslSide(const Inputs& in) : in_(in) {}

  Op digestSign(bool rsa) {
    EVP_PKEY* key = rsa ? rsaKey() : ecKey();
    const EVP_MD* md = rsa ? in_.sha1.get() : in_.sha256.get();
    auto ctx = std::make_shared<MdCtx>(checked(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
    auto sig = std::make_shared<Bytes>(512);
    const Inputs& in = in_;
    return [ctx, sig, key, md, &in] {
      ossl(EVP_DigestSignInit(ctx->get(), nullptr, md, nullptr, key), "EVP_DigestSignInit");
      size_t n = sig->size();
      ossl(EVP_DigestSign(ctx->get(), sig->data(), &n, in.message.data(), in.message.size()),
           "EVP_DigestSign");
    };
  }

  // Signs a prepared digest: the DigestInfo with PKCS #1 v1.5 padding
  // (RSA), or the SHA-256 hash (ECDSA).
  Op pkeySign(bool rsa) {
    auto ctx = std::make_shared<PKeyCtx>(
        checked(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa ? rsaKey() : ecKey(), nullptr),
                "EVP_PKEY_CTX_new"));
    auto sig = std::make_shared<Bytes>(512);
    const Bytes& data = rsa ? in_.digestInfo : in_.messageSha256;
    return [ctx, sig, rsa, &data] {
      ossl(EVP_PKEY_sign_init(ctx->get()), "EVP_PKEY_sign_init");
      if (rsa) ossl(EVP_PKEY_CTX_set_rsa_padding(ctx->get(), RSA_PKCS1_PADDING), "set_rsa_padding");
      size_t n = sig->size();
      ossl(EVP_PKEY_sign(ctx->get(), sig->data(), &n, data.data(), data.size()), "EVP_PKEY_sign");
    };
  }

  static Op rsaKeygen() {
    return [] {
      PKey k{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))};
      if (!k) osslFail("EVP_PKEY_Q_keygen RSA");
    };
  }

  Op aesEncrypt(size_t partBytes) {
    auto ctx = std::make_shared<CipherCtx>(checked(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
    auto out = std::make_shared<Bytes>(in_.bulk.size() + 16);
    const Inputs& in = in_;
    return [ctx, out, partBytes, &in] {
      ossl(EVP_EncryptInit_ex2(ctx->get(), in.aes128cbc.get(), in.aesKey.data(), in.aesIv.data(),
                               nullptr),
           "EVP_EncryptInit_ex2");
      size_t off = 0;
      for (size_t p = 0; p < in.bulk.size(); p += partBytes) {
        int n = 0;
        ossl(EVP_EncryptUpdate(ctx->get(), out->data() + off, &n, in.bulk.data() + p,
                               static_cast<int>(std::min(partBytes, in.bulk.size() - p))),
             "EVP_EncryptUpdate");
        off += static_cast<size_t>(n);
      }
      int n = 0;
      ossl(EVP_EncryptFinal_ex(ctx->get(), out->data() + off, &n), "EVP_EncryptFinal_ex");
    };
  }

  Op sha256() {
    const Inputs& in = in_;
    return [&in] {
      unsigned char h[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      ossl(EVP_Digest(in.bulk.data(), in.bulk.size(), h, &n, in.sha256.get(), nullptr),
           "EVP_Digest");
    };
  }

 private:
  EVP_PKEY* rsaKey() {
    if (!rsa_) rsa_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    if (!rsa_) osslFail("EVP_PKEY_Q_keygen RSA");
    return rsa_.get();
  }
  EVP_PKEY* ecKey() {
    if (!ec_) ec_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!ec_) osslFail("EVP_PKEY_Q_keygen EC");
    return ec_.get();
  }

  const Inputs& in_;
  PKey rsa_, ec_;
};

// ---- the module side -----------------------------------------------------------------

// The workloads on one module's session. Keys are made on first use and
// kept; every object is destroyed by cleanup().
class ModuleSide {
 public:
  ModuleSide(Module& m, std::string name, const Inputs& in, std::vector<std::string>& notes)
      : m_(m), name_(std::move(name)), in_(in), notes_(notes) {}

  const std::string& name() const { return name_; }

  Op sign(CK_MECHANISM_TYPE mechanism) {
    const bool rsa = mechanism == CKM_SHA1_RSA_PKCS || mechanism == CKM_RSA_PKCS;
    const KeyPair& kp = rsa ? rsaKey() : ecKey();
    // The prepared-digest mechanisms sign the digest of the message, so one
    // check (verify the message) serves all four.
    const Bytes& data = mechanism == CKM_RSA_PKCS ? in_.digestInfo
                        : mechanism == CKM_ECDSA  ? in_.messageSha256
                                                  : in_.message;
    auto sig = std::make_shared<Bytes>(512);
    CK_FUNCTION_LIST* f = &m_.f();
    const CK_SESSION_HANDLE s = m_.session();
    const CK_OBJECT_HANDLE key = kp.priv;
    // Returns the signature's length.
    auto signOnce = [f, s, key, mechanism, sig, &data]() -> size_t {
      CK_MECHANISM mech{mechanism, nullptr, 0};
      ck(f->C_SignInit(s, &mech, key), "C_SignInit");
      CK_ULONG n = sig->size();
      ck(f->C_Sign(s, const_cast<CK_BYTE_PTR>(data.data()), data.size(), sig->data(), &n),
         "C_Sign");
      return n;
    };
    const size_t n = signOnce();
    checkSignature(kp, rsa, mechanism, Bytes(sig->begin(), sig->begin() + static_cast<long>(n)));
    return [signOnce] { signOnce(); };
  }

  Op rsaKeygen() {
    CK_FUNCTION_LIST* f = &m_.f();
    const CK_SESSION_HANDLE s = m_.session();
    return [f, s] {
      CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
      CK_ULONG bits = 2048;
      CK_ATTRIBUTE pub[] = {attr(CKA_TOKEN, no), attr(CKA_VERIFY, yes),
                            attr(CKA_MODULUS_BITS, bits)};
      CK_ATTRIBUTE priv[] = {attr(CKA_TOKEN, no), attr(CKA_PRIVATE, yes), attr(CKA_SENSITIVE, yes),
                             attr(CKA_SIGN, yes)};
      CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE, hPriv = CK_INVALID_HANDLE;
      ck(f->C_GenerateKeyPair(s, &mech, pub, std::size(pub), priv, std::size(priv), &hPub, &hPriv),
         "C_GenerateKeyPair");
      const CK_RV r1 = f->C_DestroyObject(s, hPub);
      const CK_RV r2 = f->C_DestroyObject(s, hPriv);
      ck(r1 != CKR_OK ? r1 : r2, "C_DestroyObject");
    };
  }

  Op aesEncrypt(size_t partBytes) {
    const CK_OBJECT_HANDLE key = aesKey();
    CK_FUNCTION_LIST* f = &m_.f();
    const CK_SESSION_HANDLE s = m_.session();
    auto out = std::make_shared<Bytes>(in_.bulk.size() + 16);
    const Inputs& in = in_;
    const bool single = partBytes >= in.bulk.size();
    // Returns the number of bytes written to *out.
    auto encrypt = [f, s, key, out, partBytes, single, &in]() -> size_t {
      CK_MECHANISM mech{CKM_AES_CBC_PAD, const_cast<CK_BYTE_PTR>(in.aesIv.data()), in.aesIv.size()};
      ck(f->C_EncryptInit(s, &mech, key), "C_EncryptInit");
      CK_BYTE_PTR src = const_cast<CK_BYTE_PTR>(in.bulk.data());
      if (single) {
        CK_ULONG n = out->size();
        ck(f->C_Encrypt(s, src, in.bulk.size(), out->data(), &n), "C_Encrypt");
        return n;
      }
      size_t off = 0;
      for (size_t p = 0; p < in.bulk.size(); p += partBytes) {
        CK_ULONG n = out->size() - off;
        ck(f->C_EncryptUpdate(s, src + p, std::min(partBytes, in.bulk.size() - p),
                              out->data() + off, &n),
           "C_EncryptUpdate");
        off += n;
      }
      CK_ULONG n = out->size() - off;
      ck(f->C_EncryptFinal(s, out->data() + off, &n), "C_EncryptFinal");
      return off + n;
    };
    const size_t n = encrypt();
    if (Bytes(out->begin(), out->begin() + static_cast<long>(n)) != in.expectedCiphertext())
      note(std::string("AES-128-CBC-PAD ") + (single ? "single-part" : "multi-part") +
           " ciphertext differs from OpenSSL's");
    return [encrypt] { encrypt(); };
  }

  Op sha256() {
    CK_FUNCTION_LIST* f = &m_.f();
    const CK_SESSION_HANDLE s = m_.session();
    const Inputs& in = in_;
    auto digest = [f, s, &in] {
      CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
      ck(f->C_DigestInit(s, &mech), "C_DigestInit");
      Bytes h(64);
      CK_ULONG n = h.size();
      ck(f->C_Digest(s, const_cast<CK_BYTE_PTR>(in.bulk.data()), in.bulk.size(), h.data(), &n),
         "C_Digest");
      h.resize(n);
      return h;
    };
    if (digest() != in.expectedDigest()) note("SHA-256 digest differs from OpenSSL's");
    return [digest] { digest(); };
  }

  // Grows the set of objects "obj-0".."obj-<count-1>" to count, and returns
  // a search for "obj-<count/2>".
  Op search(size_t count) {
    CK_FUNCTION_LIST* f = &m_.f();
    const CK_SESSION_HANDLE s = m_.session();
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL no = CK_FALSE;
    while (objects_.size() < count) {
      const std::string label = "obj-" + std::to_string(objects_.size());
      const Bytes value = randomBytes(16);
      CK_ATTRIBUTE t[] = {attr(CKA_CLASS, cls), attr(CKA_KEY_TYPE, type),
                          attrBytes(CKA_VALUE, value.data(), value.size()), attr(CKA_TOKEN, no),
                          attrBytes(CKA_LABEL, label.data(), label.size())};
      CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
      ck(f->C_CreateObject(s, t, std::size(t), &h), "C_CreateObject");
      objects_.push_back(h);
    }
    auto label = std::make_shared<std::string>("obj-" + std::to_string(count / 2));
    auto find = [f, s, label]() -> CK_ULONG {
      CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
      CK_ATTRIBUTE t[] = {attr(CKA_CLASS, secret),
                          attrBytes(CKA_LABEL, label->data(), label->size())};
      ck(f->C_FindObjectsInit(s, t, std::size(t)), "C_FindObjectsInit");
      CK_OBJECT_HANDLE found[16];
      CK_ULONG n = 0;
      const CK_RV rv = f->C_FindObjects(s, found, std::size(found), &n);
      const CK_RV rvFinal = f->C_FindObjectsFinal(s);
      ck(rv, "C_FindObjects");
      ck(rvFinal, "C_FindObjectsFinal");
      return n;
    };
    if (const CK_ULONG n = find(); n != 1)
      note("search among " + std::to_string(count) + " objects found " + std::to_string(n) +
           " objects, expected 1");
    return [find] { find(); };
  }

  void cleanup() {
    std::vector<CK_OBJECT_HANDLE> all = objects_;
    objects_.clear();
    for (const std::optional<KeyPair>* kp : {&rsa_, &ec_}) {
      if (*kp && (*kp)->pub != CK_INVALID_HANDLE) all.push_back((*kp)->pub);
      if (*kp && (*kp)->priv != CK_INVALID_HANDLE) all.push_back((*kp)->priv);
    }
    if (aes_ && *aes_ != CK_INVALID_HANDLE) all.push_back(*aes_);
    CK_RV first = CKR_OK;
    size_t failed = 0;
    for (CK_OBJECT_HANDLE h : all) {
      const CK_RV rv = m_.f().C_DestroyObject(m_.session(), h);
      if (rv != CKR_OK) {
        if (failed++ == 0) first = rv;
      }
    }
    if (failed != 0)
      note("C_DestroyObject failed for " + std::to_string(failed) + " of " +
           std::to_string(all.size()) + " objects, first with " + rvName(first));
  }

 private:
  struct KeyPair {
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, priv = CK_INVALID_HANDLE;
    CK_RV error = CKR_OK;
    std::string function;
  };

  void note(const std::string& text) { notes_.push_back(name_ + ": " + text); }

  // Key pairs are made once; a failure is remembered and repeated.
  const KeyPair& keyPair(std::optional<KeyPair>& slot, bool rsa) {
    if (!slot) {
      slot.emplace();
      CK_MECHANISM mech{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
      CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
      CK_ULONG bits = 2048;
      std::vector<CK_ATTRIBUTE> pub = {attr(CKA_TOKEN, no), attr(CKA_VERIFY, yes)};
      if (rsa) {
        pub.push_back(attr(CKA_MODULUS_BITS, bits));
        pub.push_back(attrBytes(CKA_PUBLIC_EXPONENT, kF4, sizeof kF4));
      } else {
        pub.push_back(attrBytes(CKA_EC_PARAMS, kP256Oid, sizeof kP256Oid));
      }
      CK_ATTRIBUTE priv[] = {attr(CKA_TOKEN, no), attr(CKA_PRIVATE, yes), attr(CKA_SENSITIVE, yes),
                             attr(CKA_SIGN, yes)};
      const CK_RV rv = m_.f().C_GenerateKeyPair(m_.session(), &mech, pub.data(), pub.size(), priv,
                                                std::size(priv), &slot->pub, &slot->priv);
      if (rv != CKR_OK) {
        slot->error = rv;
        slot->function = "C_GenerateKeyPair";
      }
    }
    if (slot->error != CKR_OK) throw CkError(slot->error, slot->function.c_str());
    return *slot;
  }
  const KeyPair& rsaKey() { return keyPair(rsa_, true); }
  const KeyPair& ecKey() { return keyPair(ec_, false); }

  CK_OBJECT_HANDLE aesKey() {
    if (!aes_) {
      aes_ = CK_INVALID_HANDLE;
      CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
      CK_KEY_TYPE type = CKK_AES;
      CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
      CK_ATTRIBUTE t[] = {attr(CKA_CLASS, cls), attr(CKA_KEY_TYPE, type),
                          attrBytes(CKA_VALUE, in_.aesKey.data(), in_.aesKey.size()),
                          attr(CKA_ENCRYPT, yes), attr(CKA_TOKEN, no)};
      aesError_ = m_.f().C_CreateObject(m_.session(), t, std::size(t), &*aes_);
    }
    ck(aesError_, "C_CreateObject");
    return *aes_;
  }

  Bytes attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    ck(m_.f().C_GetAttributeValue(m_.session(), h, &a, 1), "C_GetAttributeValue");
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
      throw CkError(CKR_ATTRIBUTE_SENSITIVE, "C_GetAttributeValue");
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    ck(m_.f().C_GetAttributeValue(m_.session(), h, &a, 1), "C_GetAttributeValue");
    v.resize(a.ulValueLen);
    return v;
  }

  // The module's public key as an OpenSSL key.
  PKey publicKey(const KeyPair& kp, bool rsa) {
    ParamBld bld{checked(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new")};
    Bn n, e;
    Bytes point;
    if (rsa) {
      const Bytes mod = attribute(kp.pub, CKA_MODULUS);
      const Bytes exp = attribute(kp.pub, CKA_PUBLIC_EXPONENT);
      n.reset(checked(BN_bin2bn(mod.data(), static_cast<int>(mod.size()), nullptr), "BN_bin2bn"));
      e.reset(checked(BN_bin2bn(exp.data(), static_cast<int>(exp.size()), nullptr), "BN_bin2bn"));
      ossl(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()), "push n");
      ossl(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()), "push e");
    } else {
      point = attribute(kp.pub, CKA_EC_POINT);
      // Cryptoki wants a DER OCTET STRING around the uncompressed point; some
      // modules give the bare point, or a DER BIT STRING (as in a
      // SubjectPublicKeyInfo), which clients such as OpenSC do not expect.
      if (point.size() == 67 && point[0] == 0x04 && point[1] == 0x41) {
        point.erase(point.begin(), point.begin() + 2);
      } else if (point.size() == 68 && point[0] == 0x03 && point[1] == 0x42 && point[2] == 0) {
        point.erase(point.begin(), point.begin() + 3);
        note("CKA_EC_POINT is a DER BIT STRING, not the DER OCTET STRING of the Cryptoki standard");
      } else if (point.size() != 65) {
        char head[16];
        std::snprintf(head, sizeof head, "%02x %02x", point.empty() ? 0 : point[0],
                      point.size() < 2 ? 0 : point[1]);
        note("CKA_EC_POINT of " + std::to_string(point.size()) + " bytes starting " + head +
             " is no P-256 point encoding known here");
      }
      ossl(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0),
           "push group");
      ossl(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                            point.size()),
           "push point");
    }
    Params params{checked(OSSL_PARAM_BLD_to_param(bld.get()), "OSSL_PARAM_BLD_to_param")};
    PKeyCtx ctx{checked(EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "EC", nullptr),
                        "EVP_PKEY_CTX_new_from_name")};
    ossl(EVP_PKEY_fromdata_init(ctx.get()), "EVP_PKEY_fromdata_init");
    EVP_PKEY* raw = nullptr;
    ossl(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()),
         "EVP_PKEY_fromdata");
    return PKey(raw);
  }

  // Notes a signature that does not verify; a key that cannot be read
  // back is noted too, and does not stop the workload.
  void checkSignature(const KeyPair& kp, bool rsa, CK_MECHANISM_TYPE mechanism, Bytes sig) {
    const std::string what = mechanismName(mechanism);
    try {
      PKey key = publicKey(kp, rsa);
      if (!rsa) {  // r || s -> DER ECDSA-Sig-Value
        if (sig.size() != 64) {
          note(what + " signature has " + std::to_string(sig.size()) + " bytes, expected 64");
          return;
        }
        EcSig es{checked(ECDSA_SIG_new(), "ECDSA_SIG_new")};
        Bn r{checked(BN_bin2bn(sig.data(), 32, nullptr), "BN_bin2bn")};
        Bn s{checked(BN_bin2bn(sig.data() + 32, 32, nullptr), "BN_bin2bn")};
        ossl(ECDSA_SIG_set0(es.get(), r.get(), s.get()), "ECDSA_SIG_set0");
        r.release();
        s.release();
        unsigned char* der = nullptr;
        const int len = i2d_ECDSA_SIG(es.get(), &der);
        if (len <= 0) osslFail("i2d_ECDSA_SIG");
        sig.assign(der, der + len);
        OPENSSL_free(der);
      }
      MdCtx ctx{checked(EVP_MD_CTX_new(), "EVP_MD_CTX_new")};
      ossl(EVP_DigestVerifyInit(ctx.get(), nullptr, rsa ? in_.sha1.get() : in_.sha256.get(),
                                nullptr, key.get()),
           "EVP_DigestVerifyInit");
      if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), in_.message.data(),
                           in_.message.size()) != 1) {
        ERR_clear_error();
        note(what + " signature does not verify with the module's public key");
      }
    } catch (const std::exception& e) {
      note(what + " signature not checked: " + e.what());
    }
  }

  Module& m_;
  std::string name_;
  const Inputs& in_;
  std::vector<std::string>& notes_;
  std::optional<KeyPair> rsa_, ec_;
  std::optional<CK_OBJECT_HANDLE> aes_;
  CK_RV aesError_ = CKR_OK;
  std::vector<CK_OBJECT_HANDLE> objects_;
};

// ---- the table -------------------------------------------------------------------------

struct Row {
  Workload workload;
  Cell module, openssl, compare;
};

size_t displayWidth(const std::string& s) {
  size_t w = 0;
  for (unsigned char c : s) w += (c & 0xC0) != 0x80;
  return w;
}

std::string cellText(const Workload& w, const Cell& c) {
  if (c.absent) return "—";
  if (!c.measured) return c.error.empty() ? "—" : c.error;
  return sig3(shown(w, c.throughput));
}

std::string ratioText(const Cell& a, const Cell& b) {
  if (!a.measured || !b.measured || b.throughput <= 0) return "—";
  return sig3(a.throughput / b.throughput);
}

void printTable(const std::vector<Row>& rows, const std::string& first, const std::string* second,
                bool markdown) {
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> head = {"workload", "unit", first, "OpenSSL", first + "/OpenSSL"};
  if (second) {
    head.push_back(*second);
    head.push_back(first + "/" + *second);
  }
  cells.push_back(head);
  for (const Row& r : rows) {
    std::vector<std::string> line = {
        r.workload.title, unitName(r.workload.unit), cellText(r.workload, r.module),
        cellText(r.workload, r.openssl), ratioText(r.module, r.openssl)};
    if (second) {
      line.push_back(cellText(r.workload, r.compare));
      line.push_back(ratioText(r.module, r.compare));
    }
    cells.push_back(line);
  }
  std::vector<size_t> width(head.size(), 0);
  for (const auto& line : cells)
    for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], displayWidth(line[i]));

  auto pad = [](const std::string& s, size_t w, bool right) {
    const std::string fill(w - displayWidth(s), ' ');
    return right ? fill + s : s + fill;
  };
  for (size_t l = 0; l < cells.size(); ++l) {
    std::string out = markdown ? "|" : "";
    for (size_t i = 0; i < cells[l].size(); ++i) {
      const bool right = i >= 2;
      if (markdown) {
        out += " " + pad(cells[l][i], width[i], right) + " |";
      } else {
        out += (i ? "  " : "") + pad(cells[l][i], width[i], right);
      }
    }
    while (!markdown && !out.empty() && out.back() == ' ') out.pop_back();
    std::cout << out << "\n";
    if (markdown && l == 0) {
      std::string rule = "|";
      for (size_t i = 0; i < width.size(); ++i)
        rule += (i >= 2 ? " " + std::string(width[i] - 1, '-') + ": |"
                        : " " + std::string(width[i], '-') + " |");
      std::cout << rule << "\n";
    }
  }
}

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown CPU";
}

// "libsofthsm2.so" -> "softhsm2"
std::string shortName(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  if (base.rfind("lib", 0) == 0) base.erase(0, 3);
  if (const size_t so = base.find(".so"); so != std::string::npos) base.erase(so);
  return base.empty() ? path : base;
}

// ---- command line ------------------------------------------------------------------------

struct Options {
  std::optional<std::string> module, compare, pin, pinFile, setupSoftHsm;
  std::optional<CK_SLOT_ID> slot, compareSlot;
  double seconds = 2;
  bool quick = false, markdown = false, help = false;
};

CK_SLOT_ID parseSlot(const std::string& s) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || s[0] == '-')
    throw UsageError("bad slot number '" + s + "'");
  return v;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::optional<std::string> inlineValue;
    if (a.rfind("--", 0) == 0) {
      if (const size_t eq = a.find('='); eq != std::string::npos) {
        inlineValue = a.substr(eq + 1);
        a.erase(eq);
      }
    }
    auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--compare") {
      o.compare = value();
    } else if (a == "--slot") {
      o.slot = parseSlot(value());
    } else if (a == "--compare-slot") {
      o.compareSlot = parseSlot(value());
    } else if (a == "--pin") {
      o.pin = value();
    } else if (a == "--pin-file") {
      o.pinFile = value();
    } else if (a == "--seconds") {
      const std::string v = value();
      char* end = nullptr;
      o.seconds = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(o.seconds > 0) || o.seconds > 3600)
        throw UsageError("--seconds wants a number of seconds above 0, at most 3600");
    } else if (a == "--quick") {
      o.quick = true;
    } else if (a == "--markdown") {
      o.markdown = true;
    } else if (a == "--setup-softhsm") {
      o.setupSoftHsm = value();
    } else if (a.rfind("-", 0) == 0 && a != "-") {
      throw UsageError("unknown option " + a);
    } else if (!o.module) {
      o.module = a;
    } else {
      throw UsageError("unexpected argument " + a);
    }
    if (inlineValue && (a == "--help" || a == "--quick" || a == "--markdown"))
      throw UsageError(a + " takes no value");
  }
  if (o.help) return o;
  if (o.pin && o.pinFile) throw UsageError("give --pin or --pin-file, not both");
  if (!o.module && !o.setupSoftHsm) throw UsageError("no MODULE given");
  if (o.setupSoftHsm && !o.pin && !o.pinFile) throw UsageError("--setup-softhsm needs a PIN");
  return o;
}

int run(const Options& o) {
  Pin pin;
  if (o.pinFile) pin = readPinFile(*o.pinFile);
  if (o.pin) pin = Pin(*o.pin);
  const bool havePin = o.pinFile || o.pin;

  if (o.setupSoftHsm) setupSoftHsm(*o.setupSoftHsm, pin);
  if (!o.module) return 0;

  const Timing timing = o.quick ? Timing{0.1, 1} : Timing{o.seconds, 3};
  const Inputs in;
  std::vector<std::string> notes;

  std::string firstName = shortName(*o.module);
  std::string secondName = o.compare ? shortName(*o.compare) : "";
  if (o.compare && secondName == firstName) secondName += "#2";

  Module first(*o.module);
  first.open(o.slot, havePin ? &pin : nullptr);
  std::unique_ptr<Module> second;
  if (o.compare) {
    second = std::make_unique<Module>(*o.compare);
    second->open(o.compareSlot, havePin ? &pin : nullptr);
  }
  ModuleSide a(first, firstName, in, notes);
  std::optional<ModuleSide> b;
  if (second) b.emplace(*second, secondName, in, notes);
  OpensslSide openssl(in);

  struct Plan {
    Workload workload;
    std::function<Op(ModuleSide&)> module;
    std::function<Op()> openssl;  // empty: no counterpart
  };
  std::vector<Plan> plans = {
      {{"RSA-2048 sign CKM_SHA1_RSA_PKCS, 32 B", Unit::Signatures},
       [](ModuleSide& m) { return m.sign(CKM_SHA1_RSA_PKCS); },
       [&] { return openssl.digestSign(true); }},
      {{"RSA-2048 sign CKM_RSA_PKCS, 35 B DigestInfo", Unit::Signatures},
       [](ModuleSide& m) { return m.sign(CKM_RSA_PKCS); },
       [&] { return openssl.pkeySign(true); }},
      {{"ECDSA P-256 sign CKM_ECDSA_SHA256, 32 B", Unit::Signatures},
       [](ModuleSide& m) { return m.sign(CKM_ECDSA_SHA256); },
       [&] { return openssl.digestSign(false); }},
      // For modules without the hashing mechanism (SoftHSM2 2.6).
      {{"ECDSA P-256 sign CKM_ECDSA, 32 B SHA-256 hash", Unit::Signatures},
       [](ModuleSide& m) { return m.sign(CKM_ECDSA); },
       [&] { return openssl.pkeySign(false); }},
      {{"RSA-2048 key-pair generation", Unit::Keys},
       [](ModuleSide& m) { return m.rsaKeygen(); },
       [] { return OpensslSide::rsaKeygen(); }},
      {{"AES-128-CBC-PAD encrypt 1 MiB, 1 part", Unit::Megabytes, double(kBulkBytes)},
       [](ModuleSide& m) { return m.aesEncrypt(kBulkBytes); },
       [&] { return openssl.aesEncrypt(kBulkBytes); }},
      {{"AES-128-CBC-PAD encrypt 1 MiB, 16 x 64 KiB", Unit::Megabytes, double(kBulkBytes)},
       [](ModuleSide& m) { return m.aesEncrypt(kPartBytes); },
       [&] { return openssl.aesEncrypt(kPartBytes); }},
      {{"SHA-256 digest 1 MiB", Unit::Megabytes, double(kBulkBytes)},
       [](ModuleSide& m) { return m.sha256(); },
       [&] { return openssl.sha256(); }},
  };
  for (size_t n : kSearchSizes) {
    plans.push_back({{"object search among " + std::to_string(n) + " objects", Unit::MsPerSearch},
                     [n](ModuleSide& m) { return m.search(n); },
                     {}});
  }

  auto runCell = [&](const Workload& w, const std::string& who, const std::function<Op()>& make) {
    Cell c;
    std::cerr << "p11bench: " << w.title << ": " << who << " ... " << std::flush;
    try {
      const Op op = make();
      c.throughput = measure(op, timing);
      c.measured = true;
      std::cerr << sig3(shown(w, c.throughput)) << " " << unitName(w.unit) << "\n";
    } catch (const CkError& e) {
      c.error = rvName(e.rv());
      notes.push_back(who + ": " + w.title + ": " + e.what());
      std::cerr << e.what() << "\n";
    } catch (const std::exception& e) {
      c.error = "error";
      notes.push_back(who + ": " + w.title + ": " + e.what());
      std::cerr << e.what() << "\n";
    }
    return c;
  };

  std::vector<Row> rows;
  for (const Plan& p : plans) {
    Row r{p.workload, {}, {}, {}};
    r.module = runCell(p.workload, a.name(), [&] { return p.module(a); });
    if (p.openssl) {
      r.openssl = runCell(p.workload, "OpenSSL", p.openssl);
    } else {
      r.openssl.absent = true;
    }
    if (b) r.compare = runCell(p.workload, b->name(), [&] { return p.module(*b); });
    rows.push_back(r);
  }
  a.cleanup();
  if (b) b->cleanup();

  std::vector<std::string> about;
  auto describe = [](const std::string& name, const Module& m) {
    return name + ": " + m.path() + " (" + m.description() + "), slot " + std::to_string(m.slot()) +
           ", token \"" + m.tokenLabel() + "\"";
  };
  about.push_back(describe(firstName, first));
  if (second) about.push_back(describe(secondName, *second));
  about.push_back(std::string("OpenSSL: ") + OpenSSL_version(OPENSSL_VERSION) + ", in-process");
  about.push_back("CPU: " + cpuModel() + "; one thread; " + sig3(timing.seconds) +
                  " s per run, median of " + std::to_string(timing.runs) +
                  (timing.runs == 1 ? " run" : " runs") + (o.quick ? " (--quick)" : ""));
  // Markdown needs two trailing spaces for a line break.
  for (const std::string& line : about) std::cout << line << (o.markdown ? "  \n" : "\n");
  std::cout << "\n";
  printTable(rows, firstName, second ? &secondName : nullptr, o.markdown);
  std::cout << "\nRatios compare throughput: above 1 means the first named is faster."
            << " MB = 10^6 bytes of input.\n";
  if (!notes.empty()) {
    std::cout << "\nNotes:\n";
    for (const std::string& n : notes) std::cout << (o.markdown ? "- " : "  ") << n << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
