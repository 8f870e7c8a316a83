// kdbtool's parts shared by its commands: options, exit statuses, failures,
// reading secrets (files, the terminal) and describing items.
//
// Secrets (PINs, source passwords) come back in sensitive QRNBuffers, which
// wipe their bytes when released; every helper wipes what it read on the way.
#ifndef QRN_TOOLS_KDBTOOL_H
#define QRN_TOOLS_KDBTOOL_H

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "qrnbuffer.h"
#include "qrndatastore.h"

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
  std::string itemLabel;             // export-cert
  std::optional<std::string> pinFile;
  std::optional<std::string> sourcePassFile;  // import
  std::optional<std::string> label;           // create, import
  std::optional<std::string> out;             // export-cert
  std::optional<unsigned> kdfLog2n;           // create
};

// A failure to report: "kdbtool: SUBJECT: MESSAGE", the subject being the
// key database unless another file is to blame.
struct Failure {
  int status;
  std::string message;
  std::string subject = {};
};

// The store's file as it is now, for a change made while holding the file's
// lock (QRNDataStore::lockPathOf): store itself when nobody wrote the file
// since it was opened, else its current content under the same key. A
// module process may have changed the file meanwhile; the change is made on
// top of that, so neither side loses anything.
std::unique_ptr<QRNDataStore> latest(std::unique_ptr<QRNDataStore> store);

// Reads `lines` lines (without their line ends, LF or CR LF) from path, "-"
// being standard input; `what` names the file in messages ("PIN file").
// Everything read is wiped; the lines are sensitive buffers.
std::vector<QRNBuffer> readSecretLines(const std::string& path, size_t lines,
                                       const std::string& what);

// Asks on the terminal with echo off (restored also when a signal ends the
// process). `what` names the secret in messages ("PIN"); `hint` tells how to
// give it without a terminal ("--pin-file PATH").
QRNBuffer promptSecret(const std::string& prompt, const std::string& what, const std::string& hint);

// Text safe to print, in double quotes: quotes and backslashes escaped,
// control bytes and anything that is not well-formed UTF-8 as \xHH.
std::string quoted(std::string_view s);

std::string toHex(std::span<const uint8_t> bytes);

struct KeyDescription {
  std::string type = "?";
  int bits = 0;
  std::string id = "?";  // the module's CKA_ID in hex
};

// Key type, size and key identifier of a DER SubjectPublicKeyInfo.
KeyDescription describeSpki(const QRNBuffer& spki);

// One line of `list`: KIND label="…" subject="…" keytype=… bits=… id=….
std::string describeCertificate(const char* kind, const std::string& label,
                                const QRNBuffer& certificate);

// The commands of kdbimport.cpp.
int runImport(const Options& options);
int runExportCert(const Options& options);

}  // namespace kdbtool

#endif
