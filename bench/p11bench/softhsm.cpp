/*
 * Prepares a SoftHSM2 token for the benchmark, or selects one set up earlier. The configuration
 * file is the marker: if it exists, only the environment variable is set. Otherwise the order
 * matters: directories, configuration, environment variable, and only then the module, since
 * SoftHSM2 finds its token directory through them. The token is then initialised, looked up again
 * and given its user PIN.
 */
#include "softhsm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include "errors.h"
#include "module.h"

namespace p11bench {
namespace {

constexpr const char* kBenchLabel = "bench";

// The path ends up in the configuration and in the printed export line, which must hold from other
// working directories too.
std::string absolutePath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return p;
  std::vector<char> cwd(4096);
  if (getcwd(cwd.data(), cwd.size()) == nullptr) throw BenchError("getcwd failed");
  return std::string(cwd.data()) + "/" + p;
}

// Makes one level only, so dir has to be created before dir/tokens. A directory that is already
// there is accepted.
void makeDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw BenchError("cannot create " + dir + ": " + std::strerror(errno));
}

}  // namespace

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
    // Also catches a failed open, since the stream is then already in a failed state. The closing
    // brace closes the file before the module is loaded.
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
  // Cryptoki labels are 32 bytes, padded with blanks and without a terminating zero.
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
  // The result is kept and checked only after the session is closed, because ck throws.
  CK_RV rv = m.f().C_Login(h, CKU_SO, pin.data(), pin.size());
  if (rv == CKR_OK) rv = m.f().C_InitPIN(h, pin.data(), pin.size());
  m.f().C_Logout(h);
  m.f().C_CloseSession(h);
  ck(rv, "C_Login (SO) / C_InitPIN");
  std::cerr << "p11bench: SoftHSM2 token \"" << kBenchLabel
            << "\" ready; export SOFTHSM2_CONF=" << conf << "\n";
}

}  // namespace p11bench
