// Reading PINs and passwords from files and from the terminal (kdbsecrets.h).
#include "kdbsecrets.h"

#include "kdbtool.h"
#include "platform/qrnplatform.h"

namespace kdbtool {
namespace {

constexpr size_t kMaxPinFileSize = 4096;

}  // namespace

std::vector<QRNBuffer> readSecretLines(const std::string& path, size_t lines,
                                       const std::string& what) {
  const bool useStdin = path == "-";
  const std::string shown = useStdin ? std::string("standard input") : what + " " + path;
  qrnplatform::File file =
      useStdin ? qrnplatform::File::standardInput() : qrnplatform::File::openForReading(path);
  if (!file.isOpen()) {
    throw Failure{kExitFailed,
                  "cannot open " + shown + ": " + qrnplatform::errorText(qrnplatform::lastError())};
  }
  QRNBuffer all;
  all.setSensitiveData();
  size_t newlines = 0;
  unsigned char chunk[256];
  bool failedRead = false;
  qrnplatform::OsError readError;
  // Stop at the last line needed, so that a terminal or pipe on standard
  // input need not be closed.
  while (newlines < lines) {
    const long long n = file.read(chunk, sizeof chunk);
    if (n < 0) {
      failedRead = true;
      readError = qrnplatform::lastError();
      break;
    }
    if (n == 0) break;
    all.append(chunk, static_cast<size_t>(n));
    for (long long k = 0; k < n; ++k) newlines += chunk[k] == '\n';
    if (all.getLength() > kMaxPinFileSize) break;
  }
  qrnWipe(chunk, sizeof chunk);
  file = qrnplatform::File();
  if (failedRead)
    throw Failure{kExitFailed, "cannot read " + shown + ": " + qrnplatform::errorText(readError)};
  if (all.getLength() > kMaxPinFileSize) throw Failure{kExitFailed, shown + " is too long"};

  std::vector<QRNBuffer> out;
  size_t start = 0;
  const uint8_t* b = all.getValue();
  while (out.size() < lines && start < all.getLength()) {
    size_t end = start;
    while (end < all.getLength() && b[end] != '\n') ++end;
    size_t stop = end;
    if (stop > start && b[stop - 1] == '\r') --stop;
    QRNBuffer line;
    line.setSensitiveData();
    line.assign(b + start, stop - start);
    out.push_back(std::move(line));
    start = end + 1;
  }
  if (out.size() < lines) {
    throw Failure{kExitFailed,
                  shown + (out.empty() ? " is empty" : " has no second line (the new PIN)")};
  }
  return out;
}

QRNBuffer promptSecret(const std::string& prompt, const std::string& what,
                       const std::string& hint) {
  qrnplatform::QuietTerminal terminal;
  switch (terminal.state()) {
    case qrnplatform::QuietTerminal::State::kNoTerminal:
      throw Failure{kExitFailed, "no terminal to ask for the " + what + "; give it with " + hint};
    case qrnplatform::QuietTerminal::State::kNoEchoControl:
      throw Failure{kExitFailed, "cannot switch the terminal's echo off"};
    case qrnplatform::QuietTerminal::State::kQuiet:
      break;
  }
  QRNBuffer pin;
  pin.setSensitiveData();
  terminal.write(prompt);
  const bool ok = terminal.readLine(pin, kMaxPinFileSize);
  terminal.write("\n");
  if (!ok) throw Failure{kExitFailed, "no " + what + " read from the terminal"};
  return pin;
}

// ---------------------------------------------------------------------------
// PINs

std::vector<QRNBuffer> readPinLines(const std::string& path, size_t lines) {
  return readSecretLines(path, lines, "PIN file");
}

QRNBuffer promptPin(const char* prompt) { return promptSecret(prompt, "PIN", "--pin-file PATH"); }

QRNBuffer readPin(const std::optional<std::string>& pinFile, const char* prompt) {
  return pinFile ? std::move(readPinLines(*pinFile, 1)[0]) : promptPin(prompt);
}

QRNBuffer promptNewPin() {
  QRNBuffer first = promptPin("New PIN: ");
  const QRNBuffer second = promptPin("Repeat the new PIN: ");
  if (first.compare(second) != 0) throw Failure{kExitFailed, "the two PINs differ"};
  return first;
}

void requireNonEmptyPin(const QRNBuffer& pin) {
  if (pin.isEmpty()) throw Failure{kExitFailed, "an empty PIN is refused"};
}

// ---------------------------------------------------------------------------
// The password of the sources

const char* SourcePassword::data(const std::string& source) {
  return reinterpret_cast<const char*>(get(source).getValue());
}

int SourcePassword::length(const std::string& source) {
  return static_cast<int>(get(source).getLength() - 1);
}

const QRNBuffer& SourcePassword::get(const std::string& source) {
  if (!value_) {
    QRNBuffer v;
    try {
      v = file_ ? std::move(readSecretLines(*file_, 1, "password file")[0])
                : promptSecret("Password for " + source + ": ", "password",
                               "--source-pass-file PATH");
    } catch (Failure& f) {
      if (f.subject.empty()) f.subject = source;
      throw;
    }
    v.setSensitiveData();
    v.append("", 1);
    value_ = std::move(v);
    value_->setSensitiveData();
  }
  return *value_;
}

}  // namespace kdbtool
