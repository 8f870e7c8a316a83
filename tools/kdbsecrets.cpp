// Reading PINs and passwords from files and from the terminal (kdbsecrets.h).
#include "kdbsecrets.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kdbtool.h"

namespace kdbtool {
namespace {

constexpr size_t kMaxPinFileSize = 4096;

}  // namespace

std::vector<QRNBuffer> readSecretLines(const std::string& path, size_t lines,
                                       const std::string& what) {
  const bool useStdin = path == "-";
  const std::string shown = useStdin ? std::string("standard input") : what + " " + path;
  const int fd = useStdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw Failure{kExitFailed, "cannot open " + shown + ": " + std::strerror(errno)};
  }
  QRNBuffer all;
  all.setSensitiveData();
  size_t newlines = 0;
  unsigned char chunk[256];
  bool failedRead = false;
  int readErrno = 0;
  // Stop at the last line needed, so that a terminal or pipe on standard
  // input need not be closed.
  while (newlines < lines) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      failedRead = true;
      readErrno = errno;
      break;
    }
    if (n == 0) break;
    all.append(chunk, static_cast<size_t>(n));
    for (ssize_t k = 0; k < n; ++k) newlines += chunk[k] == '\n';
    if (all.getLength() > kMaxPinFileSize) break;
  }
  qrnWipe(chunk, sizeof chunk);
  if (!useStdin) ::close(fd);
  if (failedRead)
    throw Failure{kExitFailed, "cannot read " + shown + ": " + std::strerror(readErrno)};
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

namespace {

// The terminal whose echo is off while a secret is typed, for the signal
// handler that restores it.
int g_ttyFd = -1;
struct termios g_savedTermios;
volatile sig_atomic_t g_echoOff = 0;

void restoreTerminal() {
  if (g_echoOff) {
    ::tcsetattr(g_ttyFd, TCSAFLUSH, &g_savedTermios);
    g_echoOff = 0;
  }
}

void onSignal(int sig) {
  restoreTerminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

QRNBuffer promptSecret(const std::string& prompt, const std::string& what,
                       const std::string& hint) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    throw Failure{kExitFailed, "no terminal to ask for the " + what + "; give it with " + hint};
  }
  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) {
    ::close(fd);
    throw Failure{kExitFailed, "cannot switch the terminal's echo off"};
  }
  g_ttyFd = fd;
  g_savedTermios = t;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction oldInt {
  }, oldTerm{}, oldHup{}, oldQuit{};
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  ::sigaction(SIGHUP, &sa, &oldHup);
  ::sigaction(SIGQUIT, &sa, &oldQuit);
  struct termios quiet = t;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
  quiet.c_lflag |= ICANON;
  g_echoOff = 1;
  const bool switched = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  if (!switched) g_echoOff = 0;

  QRNBuffer pin;
  pin.setSensitiveData();
  bool ok = switched;
  if (ok) {
    (void)!::write(fd, prompt.data(), prompt.size());
    unsigned char c = 0;
    for (;;) {
      const ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      if (c == '\n') break;
      if (pin.getLength() >= kMaxPinFileSize) {
        ok = false;
        break;
      }
      pin.append(&c, 1);
    }
    c = 0;
    if (!pin.isEmpty() && pin.getValue()[pin.getLength() - 1] == '\r') {
      pin.resize(pin.getLength() - 1);
    }
    (void)!::write(fd, "\n", 1);
  }
  restoreTerminal();
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  ::close(fd);
  g_ttyFd = -1;
  if (!switched) throw Failure{kExitFailed, "cannot switch the terminal's echo off"};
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
