// What making key pairs on the token costs, through the dlopened module,
// beside OpenSSL's own EVP_PKEY_keygen in the same process:
//
//   - C_GenerateKeyPair of token pairs (EC P-256 and RSA-2048), pairs per
//     second, against EVP_PKEY_keygen of the same keys on one kept context;
//   - the C_Finalize that saves them (write-through off, the default), new
//     pairs saved per second.
//
// The token file starts empty, with the cheap KDF of the tests (N = 2^10):
// the KDF runs at the login, which is not timed here. QRN_BENCH_PROFILE=
// modern makes the slot modern.
//
// Usage: keygen_bench MODULE [EC pairs] [RSA pairs]
//        (defaults: 10 000 EC P-256 pairs, 20 RSA-2048 pairs)
#include <dlfcn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "keydb/qrndatastore.h"
#include "qrnp11/pkcs11.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kPin[] = "bench-pin";
CK_FUNCTION_LIST* f = nullptr;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "keygen_bench: %s\n", what.c_str());
  std::exit(1);
}

void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) {
    char text[64];
    std::snprintf(text, sizeof text, "%s answered 0x%lx", what, rv);
    die(text);
  }
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Two empty token files (slot 1 for the EC pairs, slot 2 for the RSA ones)
// and a token-information file naming them in home; the module is loaded
// with home as its home directory.
void loadModule(const std::string& module, const std::string& home, bool modern) {
  QRNKdfParams params = QRNKdfParams::defaults();
  params.n = uint64_t{1} << 10;
  std::string tokeninfo;
  for (const char* name : {"ec.tok", "rsa.tok"}) {
    QRNDataStore::create(home + "/" + name, QRNPasswordEncryptor(kPin, sizeof kPin - 1), name,
                         params)
        ->commit();
    tokeninfo += std::string("KDB=") + name + (modern ? "\nProfile=modern\n\n" : "\n\n");
  }
  std::FILE* out = std::fopen((home + "/tokeninfo").c_str(), "w");
  if (out == nullptr) die("cannot write the token-information file");
  std::fputs(tokeninfo.c_str(), out);
  std::fclose(out);
  ::setenv("VIRARAPKCS11DRIVER_HOME", home.c_str(), 1);
  for (const char* v : {"QRN_P11_TOKINFO", "QRN_P11_TOKEN_FILE", "QRN_TRACE_FILE"}) ::unsetenv(v);
  if (::chdir(home.c_str()) != 0) die("chdir failed");
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) die(std::string("dlopen: ") + ::dlerror());
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
  if (get == nullptr) die("C_GetFunctionList not exported");
  check(get(&f), "C_GetFunctionList");
}

CK_SESSION_HANDLE initializeAndLogin(size_t slotIndex) {
  check(f->C_Initialize(nullptr), "C_Initialize");
  CK_SLOT_ID slots[2] = {};
  CK_ULONG count = 2;
  check(f->C_GetSlotList(CK_FALSE, slots, &count), "C_GetSlotList");
  if (count != 2) die("expected two slots");
  CK_SESSION_HANDLE s = 0;
  check(
      f->C_OpenSession(slots[slotIndex], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
      "C_OpenSession");
  std::string pin = kPin;
  check(f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
        "C_Login");
  return s;
}

// One token key pair of the kind: EC P-256 or RSA-2048.
void generatePair(CK_SESSION_HANDLE s, bool ec, size_t index) {
  static const CK_BYTE kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 2048;
  CK_BYTE exponent[] = {0x01, 0x00, 0x01};
  std::string label = "gen-" + std::to_string(index);
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes},
                        {CKA_VERIFY, &yes, sizeof yes},
                        {CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())},
                        ec ? CK_ATTRIBUTE{CKA_EC_PARAMS, const_cast<CK_BYTE*>(kP256), sizeof kP256}
                           : CK_ATTRIBUTE{CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                         {CKA_PRIVATE, &yes, sizeof yes},
                         {CKA_SENSITIVE, &yes, sizeof yes},
                         {CKA_SIGN, &yes, sizeof yes},
                         {CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())}};
  CK_MECHANISM mech{ec ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  check(f->C_GenerateKeyPair(s, &mech, pub, ec ? 4 : 5, priv, 5, &hPub, &hPriv),
        "C_GenerateKeyPair");
}

// OpenSSL's key generation of n keys of the kind on one context.
double opensslPairsPerSecond(bool ec, size_t n) {
  qrnossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(qrnLibCtx(), ec ? "EC" : "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) die("EVP_PKEY_keygen_init failed");
  if (ec ? EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") != 1
         : EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1) {
    die("EVP_PKEY_CTX parameters refused");
  }
  const auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) != 1) die("EVP_PKEY_keygen failed");
    EVP_PKEY_free(key);
  }
  return static_cast<double>(n) / seconds(start, Clock::now());
}

void run(bool ec, size_t n) {
  const char* kind = ec ? "EC P-256" : "RSA-2048";
  const CK_SESSION_HANDLE s = initializeAndLogin(ec ? 0 : 1);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) generatePair(s, ec, i);
  const auto t1 = Clock::now();
  check(f->C_Finalize(nullptr), "C_Finalize");
  const auto t2 = Clock::now();
  const double module = static_cast<double>(n) / seconds(t0, t1);
  const double openssl = opensslPairsPerSecond(ec, n);
  std::printf(
      "  %-8s %6zu token pairs: C_GenerateKeyPair %9.1f pairs/s, OpenSSL keygen %9.1f "
      "pairs/s (%.2f)\n",
      kind, n, module, openssl, module / openssl);
  std::printf("  %-8s %6zu new pairs saved at C_Finalize in %.3f s (%.0f pairs/s)\n", kind, n,
              seconds(t1, t2), static_cast<double>(n) / seconds(t1, t2));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: keygen_bench MODULE [EC pairs] [RSA pairs]\n");
    return 2;
  }
  const std::string module = fs::absolute(argv[1]).string();
  const size_t ecPairs = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  const size_t rsaPairs = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20;
  const char* profile = std::getenv("QRN_BENCH_PROFILE");
  const bool modern = profile != nullptr && std::string(profile) == "modern";
  try {
    char dirTemplate[] = "/tmp/keygen_bench-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) die("mkdtemp failed");
    const std::string home = dirTemplate;
    loadModule(module, home, modern);
    std::printf("module %s, %s slot, write-through off\n", module.c_str(),
                modern ? "modern" : "classic");
    if (ecPairs > 0) run(true, ecPairs);
    if (rsaPairs > 0) run(false, rsaPairs);
    std::error_code ec;
    fs::remove_all(home, ec);
  } catch (const QRNException& e) {
    die(e.what());
  }
  return 0;
}
