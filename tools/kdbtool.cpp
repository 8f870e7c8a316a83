// kdbtool: makes, lists, checks and re-keys key databases (token files),
// imports, deletes and renames their items and exports them. This file reads
// the command line (commands() and optionSpecs(), which also give the help), runs the command and
// reports its failure; the commands live in the files kdbtool.h lists.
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
#include "kdbcheck.h"
#include "kdbcommands.h"
#include "kdbedit.h"
#include "kdbexport.h"
#include "kdbimport.h"
#include "kdbinit.h"
#include "keydb/qrndatastore.h"
#include "platform/qrnplatform.h"

namespace kdbtool {
namespace {

// One command of the command line: its positional arguments after the
// command name (FILE first where it has one; the last may repeat), the
// options it takes, and its lines of the help.
struct CommandSpec {
  const char* name;
  std::vector<const char*> arguments;
  bool lastRepeats;
  std::vector<const char*> options;
  const char* help;
};

const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> table = {
      {"init",
       {},
       false,
       {"--home", "--label", "--profile", "--pin-file", "--kdf-log2n"},
       "  init [--home DIR] [--label TEXT] [--profile modern]\n"
       "                    make a token the module finds from its home\n"
       "                    directory: qrncmspkcs11.tok and a tokeninfo file\n"
       "                    naming it in DIR (default: VIRARAPKCS11DRIVER_HOME,\n"
       "                    else $XDG_DATA_HOME/qrnp11d or ~/.local/share/qrnp11d,\n"
       "                    made with mode 0700); never replaces either file\n"},
      {"create",
       {"FILE"},
       false,
       {"--label", "--kdf-log2n", "--public-section", "--pin-file"},
       "  create FILE [--label TEXT] [--kdf-log2n N] [--public-section]\n"
       "                    make a new, empty key database; an existing FILE is\n"
       "                    never replaced\n"},
      {"list",
       {"FILE"},
       false,
       {"--public", "--pin-file"},
       "  list FILE [--public]\n"
       "                    print the label, the KDF parameters and one line per\n"
       "                    item: kind (key, cert, request), label, subject, key\n"
       "                    type and bits, key identifier (hex), and the CKA_ID\n"
       "                    and CKA_LABEL stored with the item, if any\n"},
      {"check",
       {"FILE"},
       false,
       {"--pin-file"},
       "  check FILE        open FILE with the PIN and tell, item by item, whether\n"
       "                    the module can load it; exit status 0 when every item\n"
       "                    loads, 1 when some do not\n"},
      {"passwd", {"FILE"}, false, {"--pin-file"}, "  passwd FILE       change the PIN\n"},
      {"import",
       {"FILE", "SOURCE"},
       true,
       {"--label", "--source-pass-file", "--pin-file"},
       "  import FILE SOURCE... [--label TEXT] [--source-pass-file PATH]\n"
       "                    add the keys and certificates of the SOURCE files\n"
       "                    (PKCS#12; PEM or DER private keys and certificates);\n"
       "                    a key and the certificate of its public key become\n"
       "                    one key item, other certificates certificate items;\n"
       "                    all or nothing is written\n"},
      {"delete",
       {"FILE", "LABEL"},
       false,
       {"--pin-file"},
       "  delete FILE LABEL remove the item LABEL (a key with its certificate)\n"},
      {"rename",
       {"FILE", "OLD", "NEW"},
       false,
       {"--pin-file"},
       "  rename FILE OLD NEW\n"
       "                    give the item OLD the label NEW, which no other item\n"
       "                    may carry; its objects then answer NEW as CKA_LABEL\n"},
      {"export-cert",
       {"FILE", "LABEL"},
       false,
       {"--out", "--pin-file"},
       "  export-cert FILE LABEL [--out PATH]\n"
       "                    write the certificate of the item LABEL as PEM to\n"
       "                    standard output or to a new file PATH\n"},
      {"export-p12",
       {"FILE", "LABEL"},
       false,
       {"--out", "--pass-file", "--pin-file"},
       "  export-p12 FILE LABEL --out PATH [--pass-file PATH]\n"
       "                    write the key and certificate of the key item LABEL\n"
       "                    as a new PKCS#12 file PATH (AES-256-CBC, PBKDF2 with\n"
       "                    SHA-256), under a password typed twice\n"},
  };
  return table;
}

struct OptionSpec {
  const char* name;
  bool takesValue;
  const char* help;
};

const std::vector<OptionSpec>& optionSpecs() {
  static const std::vector<OptionSpec> table = {
      {"--pin-file", true,
       "  --pin-file PATH   read the PIN from the first line of PATH (\"-\" is\n"
       "                    standard input); for passwd the first line is the\n"
       "                    current PIN and the second the new one. Without it the\n"
       "                    PIN is asked for on the terminal (twice when new). A\n"
       "                    PIN is never taken from the command line.\n"},
      {"--label", true,
       "  --label TEXT      (create, init) the token label; (import) the label of\n"
       "                    the one item imported, instead of the PKCS#12 friendly\n"
       "                    name or the certificate's common name\n"},
      {"--home", true,
       "  --home DIR        (init) the directory of the new token, made if needed\n"},
      {"--profile", true,
       "  --profile NAME    (init) the slot's profile, \"modern\" or \"classic\"\n"},
      {"--source-pass-file", true,
       "  --source-pass-file PATH\n"
       "                    (import) the password of PKCS#12 files and encrypted\n"
       "                    keys, first line of PATH (\"-\" is standard input);\n"
       "                    without it, it is asked for on the terminal when needed\n"},
      {"--pass-file", true,
       "  --pass-file PATH  (export-p12) the password of the new PKCS#12 file, first\n"
       "                    line of PATH (\"-\" is standard input); without it, it is\n"
       "                    typed twice on the terminal\n"},
      {"--out", true,
       "  --out PATH        (export-cert, export-p12) write to PATH, which must not\n"
       "                    exist\n"},
      {"--kdf-log2n", true,
       "  --kdf-log2n N     (create, init) scrypt cost N = 2^N instead of the\n"
       "                    default 2^15; lower values make the file cheaper to\n"
       "                    attack and are meant for tests\n"},
      {"--public-section", false,
       "  --public-section  (create) keep the items without their keys also in\n"
       "                    the clear, so that they can be listed without the PIN;\n"
       "                    passwd and import keep it\n"},
      {"--public", false,
       "  --public          (list) the items of the public section, without a PIN;\n"
       "                    anyone able to write the file can change what it\n"
       "                    shows until the file is opened with the PIN\n"},
  };
  return table;
}

const char kExitStatusHelp[] =
    "Exit status: 0 success, 1 failure, 2 bad command line, 3 wrong PIN,\n"
    "4 file missing, corrupted or not a key database.\n";

void printUsage() {
  std::string text = "usage: kdbtool COMMAND [ARGUMENTS] [OPTIONS]\n\nCommands:\n";
  for (const CommandSpec& c : commands()) text += c.help;
  text += "\nOptions:\n";
  for (const OptionSpec& opt : optionSpecs()) text += opt.help;
  text +=
      "  -h, --help        this text; after a command, that command's\n"
      "  --version         the version of kdbtool\n\n";
  text += kExitStatusHelp;
  std::fputs(text.c_str(), stdout);
}

void printCommandUsage(const CommandSpec& c) {
  std::string text = std::string("usage: kdbtool ") + c.name;
  for (const char* a : c.arguments) text += std::string(" ") + a;
  if (c.lastRepeats) text += "...";
  text += " [OPTIONS]\n\n";
  text += c.help;
  text += "\nOptions:\n";
  for (const OptionSpec& opt : optionSpecs()) {
    for (const char* name : c.options) {
      if (std::string(name) == opt.name) text += opt.help;
    }
  }
  text += "  -h, --help        this text\n\n";
  text += kExitStatusHelp;
  std::fputs(text.c_str(), stdout);
}

const CommandSpec* findCommand(const std::string& name) {
  for (const CommandSpec& c : commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

const OptionSpec* findOption(const std::string& name) {
  for (const OptionSpec& opt : optionSpecs()) {
    if (name == opt.name) return &opt;
  }
  return nullptr;
}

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

// The width of a token label (CK_TOKEN_INFO.label).
constexpr size_t kTokenLabelWidth = 32;

Options parseArguments(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  std::vector<std::string> given;  // option names, for the command's check
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
      continue;
    }
    if (arg == "--version") {
      std::printf("kdbtool (qrnp11d) %s\n", QRN_VERSION);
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
        name == "--pass" || name == "--passout") {
      // Not even the value is echoed back.
      throw UsageError{name +
                       ": a PIN or password is never accepted on the command line; "
                       "use --pin-file PATH, --source-pass-file PATH, --pass-file PATH or "
                       "the terminal prompt"};
    }
    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) throw UsageError{"unknown option " + name};
    given.push_back(name);
    if (!spec->takesValue) {
      if (value) throw UsageError{name + " takes no value"};
      if (name == "--public-section") o.publicSection = true;
      if (name == "--public") o.publicOnly = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) throw UsageError{name + " needs a value"};
      value = argv[++i];
    }
    if (name == "--pin-file") {
      o.pinFile = *value;
    } else if (name == "--label") {
      o.label = *value;
    } else if (name == "--kdf-log2n") {
      o.kdfLog2n = parseLog2n(*value);
    } else if (name == "--source-pass-file") {
      o.sourcePassFile = *value;
    } else if (name == "--pass-file") {
      o.passFile = *value;
    } else if (name == "--out") {
      o.out = *value;
    } else if (name == "--home") {
      o.home = *value;
    } else if (name == "--profile") {
      o.profile = *value;
    }
  }
  if (positional.empty()) {
    if (help) {
      printUsage();
      std::exit(kExitOk);
    }
    throw UsageError{"no command given"};
  }
  o.command = positional[0];
  const CommandSpec* command = findCommand(o.command);
  if (command == nullptr) throw UsageError{"unknown command \"" + o.command + "\""};
  if (help) {
    printCommandUsage(*command);
    std::exit(kExitOk);
  }
  const std::vector<std::string> args(positional.begin() + 1, positional.end());
  const size_t wanted = command->arguments.size();
  if (args.size() < wanted) {
    throw UsageError{o.command + ": no " + command->arguments[args.size()] + " given (kdbtool " +
                     o.command + " --help shows its arguments)"};
  }
  if (args.size() > wanted && !command->lastRepeats) {
    throw UsageError{o.command + ": unexpected argument \"" + args[wanted] +
                     "\" (a PIN is never taken from the command line; kdbtool " + o.command +
                     " --help shows its arguments)"};
  }
  for (const std::string& name : given) {
    bool allowed = false;
    for (const char* n : command->options) allowed = allowed || name == n;
    if (!allowed) {
      throw UsageError{name + " does not belong to " + o.command + " (kdbtool " + o.command +
                       " --help lists its options)"};
    }
  }
  if (wanted > 0) o.file = args[0];
  if (o.command == "import") o.sources.assign(args.begin() + 1, args.end());
  if (o.command == "export-cert" || o.command == "export-p12" || o.command == "delete" ||
      o.command == "rename") {
    o.itemLabel = args[1];
  }
  if (o.command == "rename") {
    o.newLabel = args[2];
    if (o.newLabel.empty()) throw UsageError{"rename: an empty NEW label is refused"};
  }
  if (o.command == "export-p12" && !o.out) {
    throw UsageError{"export-p12 needs --out PATH, the new PKCS#12 file"};
  }
  if (o.label && (o.command == "import" || o.command == "init") && o.label->empty()) {
    throw UsageError{"--label: an empty label is refused"};
  }
  if (o.label && o.command == "init") {
    if (o.label->find_first_of("\r\n") != std::string::npos) {
      throw UsageError{"--label: a line break cannot be part of a token label"};
    }
    if (o.label->size() > kTokenLabelWidth) {
      throw UsageError{"--label: a token label has at most 32 bytes"};
    }
  }
  if (o.profile && *o.profile != "modern" && *o.profile != "classic") {
    throw UsageError{"--profile: \"" + *o.profile + "\" is no profile; give modern or classic"};
  }
  if (o.publicOnly && o.pinFile) {
    throw UsageError{"--public lists without a PIN; it takes no --pin-file"};
  }
  auto bothStdin = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && *a == "-" && *b == "-";
  };
  if (bothStdin(o.pinFile, o.sourcePassFile)) {
    throw UsageError{"--pin-file - and --source-pass-file - cannot both read standard input"};
  }
  if (bothStdin(o.pinFile, o.passFile)) {
    throw UsageError{"--pin-file - and --pass-file - cannot both read standard input"};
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
    if (options.command == "init") return runInit(options);
    if (options.command == "delete") return runDelete(options);
    if (options.command == "rename") return runRename(options);
    if (options.command == "export-cert") return runExportCert(options);
    if (options.command == "export-p12") return runExportP12(options);
    return runCheck(options);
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
