// kdbtool's parts that every file of the tool shares: the options of the
// command line, the exit statuses, and Failure, the error a command reports.
//
// Where each behaviour lives:
//   kdbtool.cpp       main: the command line and its help, --version,
//                     dispatch, error reports
//   kdbinit.h         init: token file and token-information file in a home
//   kdbcommands.h     create, list (also of the public section), passwd
//   kdbimport.h       import: pairing, labels
//   kdbedit.h         delete, rename; finding an item by its label
//   kdbexport.h       export-cert
//   kdbstore.h        opening the key database with the PIN; every change
//                     of its items, made under its lock on its latest content
//   kdbsecrets.h      PINs and passwords: files, terminal prompts, wiping
//   kdbdescribe.h     quoting; the item lines of list and import
//   kdbsources.h      import sources: reading them, their keys and certificates
//   kdbpkcs12.h       PKCS#12 sources
//   kdbpem.h          PEM sources
//   kdbkdfbudget.h    the bound on the key-derivation cost of one source
//   kdbopenssl.h      ownership of OpenSSL objects; OpenSSL's failure reasons
#ifndef QRN_TOOLS_KDBTOOL_H
#define QRN_TOOLS_KDBTOOL_H

#include <optional>
#include <string>
#include <vector>

namespace kdbtool {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;    // anything else that went wrong
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitWrongPin = 3;  // the PIN does not open the file
constexpr int kExitUnusable = 4;  // missing, corrupted or foreign file

struct Options {
  std::string command;
  std::string file;
  std::vector<std::string> sources;  // import
  std::string itemLabel;             // export-cert, export-p12, delete, rename (OLD)
  std::string newLabel;              // rename
  std::optional<std::string> pinFile;
  std::optional<std::string> sourcePassFile;  // import
  std::optional<std::string> label;           // create, import, init
  std::optional<std::string> out;             // export-cert, export-p12
  std::optional<std::string> passFile;        // export-p12
  std::optional<std::string> home;            // init
  std::optional<std::string> profile;         // init
  std::optional<unsigned> kdfLog2n;           // create, init
  bool publicSection = false;                 // create: write a public section
  bool publicOnly = false;                    // list: the public section, no PIN
};

// A failure to report: "kdbtool: SUBJECT: MESSAGE", the subject being the
// key database unless another file is to blame.
struct Failure {
  int status;
  std::string message;
  std::string subject = {};
};

}  // namespace kdbtool

#endif
