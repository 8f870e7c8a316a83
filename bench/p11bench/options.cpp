#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "errors.h"

namespace p11bench {

const char* const kUsage =
    "usage: p11bench MODULE [--compare MODULE2] [--slot N] [--compare-slot N]\n"
    "                [--secret-slot N] [--pin PIN | --pin-file FILE] [--seconds S]\n"
    "                [--quick] [--markdown] [--only TEXT] [--token-keys]\n"
    "                [--setup-softhsm DIR] [--threads N,N,...]\n"
    "       p11bench --setup-softhsm DIR --pin-file FILE\n";

const char* const kHelp =
    "\n"
    "Measures a PKCS#11 module (a shared library loaded by path) against\n"
    "OpenSSL doing the same work in this process, and with --compare against a\n"
    "second module. Workloads: RSA-2048 signatures (CKM_SHA1_RSA_PKCS over 32\n"
    "bytes, CKM_RSA_PKCS over a 35-byte SHA-1 DigestInfo), ECDSA P-256\n"
    "signatures (CKM_ECDSA_SHA256 over 32 bytes; CKM_ECDSA over their SHA-256\n"
    "hash, for modules without CKM_ECDSA_SHA256), RSA-2048 key-pair generation,\n"
    "AES-128-CBC-PAD over 1 MiB (one part, and 16 parts of 64 KiB),\n"
    "AES-256-GCM over 1 MiB (one part), SHA-256 over 1 MiB, object search\n"
    "among 100, 1000 and 10000 session objects, and small calls:\n"
    "C_GenerateRandom of 32 bytes, CKM_SHA256_HMAC of 64 bytes with a\n"
    "generic-secret key (C_SignInit + C_Sign per call), C_GetAttributeValue of\n"
    "the CKA_LABEL of a token object and a search that finds one token object\n"
    "(C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal). All keys and\n"
    "objects are session objects (the signature keys token objects with\n"
    "--token-keys), destroyed when done, except for the token EC key pair\n"
    "labelled \"p11bench\" of the small calls, destroyed when done too.\n"
    "\n"
    "Options:\n"
    "  --compare MODULE2   also run every workload on MODULE2\n"
    "  --slot N            slot of MODULE (default: the first slot holding an\n"
    "                      initialised token)\n"
    "  --compare-slot N    slot of MODULE2 (same default)\n"
    "  --secret-slot N     slot of MODULE for AES-256-GCM and HMAC-SHA256, on a\n"
    "                      second session (default: the --slot one); for this\n"
    "                      project's module a Profile=modern slot\n"
    "  --pin-file FILE     user PIN: the first line of FILE (\"-\": standard\n"
    "                      input); it logs in to both modules\n"
    "  --pin PIN           user PIN on the command line (visible to other local\n"
    "                      users; prefer --pin-file)\n"
    "  --seconds S         wall-clock seconds per timed run (default 2); each\n"
    "                      workload is warmed up, then run 3 times, and the\n"
    "                      median is reported\n"
    "  --quick             one short run per workload (for smoke tests)\n"
    "  --markdown          print the table as Markdown instead of plain text\n"
    "  --only TEXT         run only the workloads whose title contains TEXT\n"
    "  --token-keys        make the RSA and EC signature key pairs token objects\n"
    "                      (CKA_TOKEN true) in both modules, for what a module\n"
    "                      does differently for token keys\n"
    "  --threads N,N,...   instead of the workload table: RSA-2048 and ECDSA\n"
    "                      P-256 signatures per second of N threads at once\n"
    "                      (each its own session; one key, and a key per\n"
    "                      thread) beside OpenSSL with N threads\n"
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

namespace {

CK_SLOT_ID parseSlot(const std::string& s) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || s[0] == '-')
    throw UsageError("bad slot number '" + s + "'");
  return v;
}

}  // namespace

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
    } else if (a == "--secret-slot") {
      o.secretSlot = parseSlot(value());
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
    } else if (a == "--only") {
      o.only = value();
    } else if (a == "--token-keys") {
      o.tokenKeys = true;
    } else if (a == "--setup-softhsm") {
      o.setupSoftHsm = value();
    } else if (a == "--threads") {
      // A comma-separated list of thread counts, 1 to 256 each.
      std::istringstream list(value());
      std::string item;
      while (std::getline(list, item, ',')) {
        char* end = nullptr;
        const long n = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || n < 1 || n > 256)
          throw UsageError("--threads wants thread counts from 1 to 256, separated by commas");
        o.threads.push_back(static_cast<int>(n));
      }
      if (o.threads.empty()) throw UsageError("--threads needs a thread count");
    } else if (a.rfind("-", 0) == 0 && a != "-") {
      throw UsageError("unknown option " + a);
    } else if (!o.module) {
      o.module = a;
    } else {
      throw UsageError("unexpected argument " + a);
    }
    if (inlineValue &&
        (a == "--help" || a == "--quick" || a == "--markdown" || a == "--token-keys"))
      throw UsageError(a + " takes no value");
  }
  if (o.help) return o;
  if (o.pin && o.pinFile) throw UsageError("give --pin or --pin-file, not both");
  if (!o.module && !o.setupSoftHsm) throw UsageError("no MODULE given");
  if (o.setupSoftHsm && !o.pin && !o.pinFile) throw UsageError("--setup-softhsm needs a PIN");
  return o;
}

}  // namespace p11bench
