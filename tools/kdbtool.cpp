// kdbtool: creates, lists and re-keys key databases (token files), imports
// keys and certificates into them and exports certificates. This file reads
// the command line (kUsage), runs the command and reports its failure; the
// commands live in the files kdbtool.h lists.
//
// PINs are read from a file (--pin-file PATH, "-" for standard input) or
// from the terminal with echo off; never from the command line, where every
// user of the machine could read them. See kUsage and
// docs/key-database-format.md.
#include "kdbtool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "kdbcommands.h"
#include "kdbexport.h"
#include "kdbimport.h"
#include "keydb/qrndatastore.h"
#include "platform/qrnplatform.h"

namespace kdbtool {
namespace {

const char kUsage[] =
    "usage: kdbtool COMMAND FILE [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  create FILE [--label TEXT] [--kdf-log2n N] [--public-section]\n"
    "                    make a new, empty key database; an existing FILE is\n"
    "                    never replaced\n"
    "  list FILE [--public]\n"
    "                    print the label, the KDF parameters and one line per\n"
    "                    item: kind (key, cert, request), label, subject, key\n"
    "                    type and bits, key identifier (hex), and the CKA_ID\n"
    "                    and CKA_LABEL stored with the item, if any\n"
    "  passwd FILE       change the PIN\n"
    "  import FILE SOURCE... [--label TEXT] [--source-pass-file PATH]\n"
    "                    add the keys and certificates of the SOURCE files\n"
    "                    (PKCS#12; PEM or DER private keys and certificates);\n"
    "                    a key and the certificate of its public key become\n"
    "                    one key item, other certificates certificate items;\n"
    "                    all or nothing is written\n"
    "  export-cert FILE LABEL [--out PATH]\n"
    "                    write the certificate of the item LABEL as PEM to\n"
    "                    standard output or to a new file PATH\n"
    "\n"
    "Options:\n"
    "  --pin-file PATH   read the PIN from the first line of PATH (\"-\" is\n"
    "                    standard input); for passwd the first line is the\n"
    "                    current PIN and the second the new one. Without it the\n"
    "                    PIN is asked for on the terminal. A PIN is never taken\n"
    "                    from the command line.\n"
    "  --label TEXT      (create) the token label; (import) the label of the\n"
    "                    one item imported, instead of the PKCS#12 friendly\n"
    "                    name or the certificate's common name\n"
    "  --source-pass-file PATH\n"
    "                    (import) the password of PKCS#12 files and encrypted\n"
    "                    keys, first line of PATH (\"-\" is standard input);\n"
    "                    without it, it is asked for on the terminal when needed\n"
    "  --out PATH        (export-cert) write to PATH, which must not exist\n"
    "  --kdf-log2n N     (create) scrypt cost N = 2^N instead of the default\n"
    "                    2^15; lower values make the file cheaper to attack and\n"
    "                    are meant for tests\n"
    "  --public-section  (create) keep the items without their keys also in\n"
    "                    the clear, so that they can be listed without the PIN;\n"
    "                    passwd and import keep it\n"
    "  --public          (list) the items of the public section, without a PIN;\n"
    "                    anyone able to write the file can change what it\n"
    "                    shows until the file is opened with the PIN\n"
    "  -h, --help        this text\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 bad command line, 3 wrong PIN,\n"
    "4 file missing, corrupted or not a key database.\n";

struct UsageError {
  std::string message;
};

// ---------------------------------------------------------------------------
// Command line

unsigned parseLog2n(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-' || v > 63) {
    throw UsageError{"--kdf-log2n needs a number, not \"" + text + "\""};
  }
  QRNKdfParams params = QRNKdfParams::defaults();
  params.n = uint64_t{1} << v;
  if (!params.isWithinLimits()) {
    throw UsageError{"--kdf-log2n " + text + " is outside the supported range"};
  }
  return static_cast<unsigned>(v);
}

Options parseArguments(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(kExitOk);
    }
    if (arg == "--") {
      for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(std::move(arg));
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name == "--pin" || name == "--password" || name == "--new-pin" || name == "--old-pin" ||
        name == "--source-pass" || name == "--source-password" || name == "--passin" ||
        name == "--pass") {
      // Not even the value is echoed back.
      throw UsageError{name +
                       ": a PIN or password is never accepted on the command line; "
                       "use --pin-file PATH, --source-pass-file PATH or the "
                       "terminal prompt"};
    }
    auto takeValue = [&]() -> std::string {
      if (value) return *value;
      if (i + 1 >= argc) throw UsageError{name + " needs a value"};
      return argv[++i];
    };
    auto noValue = [&](bool& flag) {
      if (value) throw UsageError{name + " takes no value"};
      flag = true;
    };
    if (name == "--pin-file") {
      o.pinFile = takeValue();
    } else if (name == "--label") {
      o.label = takeValue();
    } else if (name == "--kdf-log2n") {
      o.kdfLog2n = parseLog2n(takeValue());
    } else if (name == "--source-pass-file") {
      o.sourcePassFile = takeValue();
    } else if (name == "--out") {
      o.out = takeValue();
    } else if (name == "--public-section") {
      noValue(o.publicSection);
    } else if (name == "--public") {
      noValue(o.publicOnly);
    } else {
      throw UsageError{"unknown option " + name};
    }
  }
  if (positional.empty()) throw UsageError{"no command given"};
  o.command = positional[0];
  const bool isImport = o.command == "import";
  const bool isExport = o.command == "export-cert";
  if (o.command != "create" && o.command != "list" && o.command != "passwd" && !isImport &&
      !isExport) {
    throw UsageError{"unknown command \"" + o.command + "\""};
  }
  if (positional.size() < 2) throw UsageError{o.command + ": no FILE given"};
  o.file = positional[1];
  if (isImport) {
    if (positional.size() < 3) throw UsageError{"import: no SOURCE file given"};
    o.sources.assign(positional.begin() + 2, positional.end());
  } else if (isExport) {
    if (positional.size() < 3) throw UsageError{"export-cert: no LABEL given"};
    if (positional.size() > 3) throw UsageError{"export-cert: unexpected argument after LABEL"};
    o.itemLabel = positional[2];
  } else if (positional.size() > 2) {
    throw UsageError{o.command +
                     ": unexpected argument after FILE (a PIN is never "
                     "taken from the command line)"};
  }
  if (o.kdfLog2n && o.command != "create") throw UsageError{"--kdf-log2n belongs to create"};
  if (o.label && o.command != "create" && !isImport) {
    throw UsageError{"--label belongs to create and import"};
  }
  if (o.label && isImport && o.label->empty()) {
    throw UsageError{"--label: an empty label is refused"};
  }
  if (o.sourcePassFile && !isImport) throw UsageError{"--source-pass-file belongs to import"};
  if (o.out && !isExport) throw UsageError{"--out belongs to export-cert"};
  if (o.publicSection && o.command != "create") {
    throw UsageError{"--public-section belongs to create"};
  }
  if (o.publicOnly && o.command != "list") throw UsageError{"--public belongs to list"};
  if (o.publicOnly && o.pinFile) {
    throw UsageError{"--public lists without a PIN; it takes no --pin-file"};
  }
  if (o.pinFile && o.sourcePassFile && *o.pinFile == "-" && *o.sourcePassFile == "-") {
    throw UsageError{"--pin-file - and --source-pass-file - cannot both read standard input"};
  }
  return o;
}

// ---------------------------------------------------------------------------
// Failures

// The exit status of a failure the library reports.
int statusOf(const QRNException& e) {
  switch (e.getError()) {
    case qrnerr::kWrongPassword:
      return kExitWrongPin;
    case qrnerr::kDataStoreUnusable:
      return kExitUnusable;
    default:
      return kExitFailed;
  }
}

}  // namespace
}  // namespace kdbtool

int main(int argc, char** argv) {
  using namespace kdbtool;
  qrnplatform::setBinaryStandardStreams();
  std::vector<std::string> arguments = qrnplatform::utf8Arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& a : arguments) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  Options options;
  try {
    options = parseArguments(static_cast<int>(arguments.size()), pointers.data());
  } catch (const UsageError& e) {
    std::fprintf(stderr, "kdbtool: %s\n(kdbtool --help lists the commands)\n", e.message.c_str());
    return kExitUsage;
  }
  try {
    if (options.command == "create") return runCreate(options);
    if (options.command == "list") return runList(options);
    if (options.command == "passwd") return runPasswd(options);
    if (options.command == "import") return runImport(options);
    return runExportCert(options);
  } catch (const Failure& f) {
    const std::string& subject = f.subject.empty() ? options.file : f.subject;
    std::fprintf(stderr, "kdbtool: %s: %s\n", subject.c_str(), f.message.c_str());
    return f.status;
  } catch (const QRNException& e) {
    // The library's messages name the file and the cause.
    std::fprintf(stderr, "kdbtool: %s\n", e.getMessage().c_str());
    return statusOf(e);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kdbtool: %s: %s\n", options.file.c_str(), e.what());
    return kExitFailed;
  }
}
