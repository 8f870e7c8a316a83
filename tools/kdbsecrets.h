// Secrets: the PIN of the key database and the password of import sources,
// read from a file (a PATH option, "-" being standard input) or asked for on
// the terminal with echo off; never taken from the command line.
//
// Secrets come back in sensitive QRNBuffers, which wipe their bytes when
// released; every function wipes what it read on the way. Failures are
// Failure (kExitFailed) naming the file or the missing terminal.
#ifndef QRN_TOOLS_KDBSECRETS_H
#define QRN_TOOLS_KDBSECRETS_H

#include <optional>
#include <string>
#include <vector>

#include "base/qrnbuffer.h"

namespace kdbtool {

// Reads `lines` lines (without their line ends, LF or CR LF) from path, "-"
// being standard input, and no further; `what` names the file in messages
// ("PIN file"). At most 4096 bytes.
std::vector<QRNBuffer> readSecretLines(const std::string& path, size_t lines,
                                       const std::string& what);

// Asks on the terminal with echo off (restored also when a signal ends the
// process). `what` names the secret in messages ("PIN"); `hint` tells how to
// give it without a terminal ("--pin-file PATH").
QRNBuffer promptSecret(const std::string& prompt, const std::string& what, const std::string& hint);

// PINs: the first `lines` lines of a --pin-file, or one PIN asked for with
// `prompt` ("PIN: ").
std::vector<QRNBuffer> readPinLines(const std::string& path, size_t lines);
QRNBuffer promptPin(const char* prompt);

// The first line of pinFile when given, else asked for with `prompt`.
QRNBuffer readPin(const std::optional<std::string>& pinFile, const char* prompt);

// A new PIN typed twice; Failure when the two differ.
QRNBuffer promptNewPin();

// Failure for an empty (new) PIN.
void requireNonEmptyPin(const QRNBuffer& pin);

// The one password of the import sources (PKCS#12 files, encrypted keys):
// the first line of --source-pass-file, or asked for on the terminal
// ("Password for SOURCE: ") when first needed, then kept (NUL-terminated,
// for OpenSSL's C functions) until the command ends. A failure to get it
// names the source that needed it.
class SourcePassword {
 public:
  explicit SourcePassword(std::optional<std::string> file) : file_(std::move(file)) {}

  // The password and its length without the NUL; `source` asks for it.
  const char* data(const std::string& source);
  int length(const std::string& source);

 private:
  const QRNBuffer& get(const std::string& source);

  std::optional<std::string> file_;
  std::optional<QRNBuffer> value_;
};

}  // namespace kdbtool

#endif
