// kdbtool: creates, lists and re-keys key databases (token files), imports
// keys and certificates into them and exports certificates (kdbimport.cpp).
//
// PINs are read from a file (--pin-file PATH, "-" for standard input) or
// from the terminal with echo off; never from the command line, where every
// user of the machine could read them. See kUsage and
// docs/key-database-format.md.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kdbtool.h"
#include "qrndatastore.h"
#include "qrnfile.h"
#include "qrnerrors.h"
#include "qrnexception.h"
#include "qrnkeyrecords.h"
#include "qrnkryutility.h"
#include "qrnlibctx.h"
#include "qrnx509.h"

namespace kdbtool {

std::unique_ptr<QRNDataStore> latest(std::unique_ptr<QRNDataStore> store) {
  std::unique_ptr<QRNDataStore> now = store->readIfChanged();
  return now != nullptr ? std::move(now) : std::move(store);
}

namespace {

constexpr size_t kMaxPinFileSize = 4096;

const char kUsage[] =
    "usage: kdbtool COMMAND FILE [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  create FILE [--label TEXT] [--kdf-log2n N]\n"
    "                    make a new, empty key database; an existing FILE is\n"
    "                    never replaced\n"
    "  list FILE         print the label, the KDF parameters and one line per\n"
    "                    item: kind (key, cert, request), label, subject, key\n"
    "                    type and bits, key identifier (hex)\n"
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
    if (name == "--pin" || name == "--password" || name == "--new-pin" ||
        name == "--old-pin" || name == "--source-pass" || name == "--source-password" ||
        name == "--passin" || name == "--pass") {
      // Not even the value is echoed back.
      throw UsageError{name + ": a PIN or password is never accepted on the command line; "
                              "use --pin-file PATH, --source-pass-file PATH or the "
                              "terminal prompt"};
    }
    auto takeValue = [&]() -> std::string {
      if (value) return *value;
      if (i + 1 >= argc) throw UsageError{name + " needs a value"};
      return argv[++i];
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
    throw UsageError{o.command + ": unexpected argument after FILE (a PIN is never "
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
  if (o.pinFile && o.sourcePassFile && *o.pinFile == "-" && *o.sourcePassFile == "-") {
    throw UsageError{"--pin-file - and --source-pass-file - cannot both read standard input"};
  }
  return o;
}

// ---------------------------------------------------------------------------
// PINs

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
  if (failedRead) throw Failure{kExitFailed, "cannot read " + shown + ": " + std::strerror(readErrno)};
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
    throw Failure{kExitFailed, shown + (out.empty() ? " is empty" : " has no second line (the new PIN)")};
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
  struct sigaction oldInt {}, oldTerm {}, oldHup {}, oldQuit {};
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

namespace {

QRNBuffer promptPin(const char* prompt) { return promptSecret(prompt, "PIN", "--pin-file PATH"); }

std::vector<QRNBuffer> readPinLines(const std::string& path, size_t lines) {
  return readSecretLines(path, lines, "PIN file");
}

QRNBuffer promptNewPin() {
  QRNBuffer first = promptPin("New PIN: ");
  const QRNBuffer second = promptPin("Repeat the new PIN: ");
  if (first.compare(second) != 0) throw Failure{kExitFailed, "the two PINs differ"};
  return first;
}

void requireNonEmpty(const QRNBuffer& pin) {
  if (pin.isEmpty()) throw Failure{kExitFailed, "an empty PIN is refused"};
}

}  // namespace

// ---------------------------------------------------------------------------
// Describing items

// C1 controls count as control bytes too.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  auto hex = [&](unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 15];
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {
      hex(c);
      ++i;
    } else {
      // Well-formed UTF-8 sequence of 2 to 4 bytes?
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (c > 0xF4) len = 0;
      bool good = len != 0 && i + len <= s.size();
      uint32_t cp = good ? (c & (0x7F >> len)) : 0;
      for (size_t k = 1; good && k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        good = (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (good) {
        const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        good = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
               !(cp >= 0x80 && cp <= 0x9F);
      }
      if (good) {
        out.append(s.substr(i, len));
        i += len;
      } else {
        hex(c);
        ++i;
      }
    }
  }
  out += '"';
  return out;
}

std::string toHex(std::span<const uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {

// A word without quotes: anything but printable ASCII other than a blank
// becomes '?'.
std::string bare(std::string_view s) {
  std::string out;
  for (const char c : s) out += (c > 0x20 && c < 0x7F && c != '"') ? c : '?';
  return out.empty() ? "?" : out;
}

// One DER element: where its contents start and how long they are.
struct Tlv {
  uint8_t tag = 0;
  size_t start = 0;       // offset of the tag
  size_t contents = 0;    // offset of the contents
  size_t length = 0;      // contents length
  size_t end() const { return contents + length; }
};

// Reads the element at pos within [0, limit) of der; nullopt when it does
// not fit or is not definite-length DER.
std::optional<Tlv> readTlv(std::span<const uint8_t> der, size_t pos, size_t limit) {
  if (pos + 2 > limit) return std::nullopt;
  Tlv t;
  t.start = pos;
  t.tag = der[pos];
  if ((t.tag & 0x1F) == 0x1F) return std::nullopt;  // no high tag numbers here
  size_t len = der[pos + 1];
  size_t p = pos + 2;
  if (len & 0x80) {
    const size_t count = len & 0x7F;
    if (count == 0 || count > 4 || p + count > limit) return std::nullopt;
    len = 0;
    for (size_t k = 0; k < count; ++k) len = (len << 8) | der[p + k];
    p += count;
  }
  if (len > limit - p) return std::nullopt;
  t.contents = p;
  t.length = len;
  return t;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct ObjFree {
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
struct NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

}  // namespace

// Key type (OpenSSL's name, else the algorithm's object identifier), size
// and key identifier (the module's CKA_ID) of a SubjectPublicKeyInfo.
KeyDescription describeSpki(const QRNBuffer& spki) {
  KeyDescription d;
  try {
    d.id = toHex(QRNKeyRecords::keyIdentifier(spki).get());
  } catch (const QRNException&) {
    return d;
  }
  const std::span<const uint8_t> der = spki.get();
  const auto outer = readTlv(der, 0, der.size());
  const auto alg = outer ? readTlv(der, outer->contents, outer->end()) : std::nullopt;
  const auto oid = alg ? readTlv(der, alg->contents, alg->end()) : std::nullopt;
  if (oid && oid->tag == 0x06) {
    const unsigned char* p = der.data() + oid->start;
    std::unique_ptr<ASN1_OBJECT, ObjFree> obj(
        d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid->end() - oid->start)));
    char text[128];
    if (obj && OBJ_obj2txt(text, sizeof text, obj.get(), 0) > 0) d.type = text;
  }
  const unsigned char* p = spki.getValue();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(spki.getLength()), qrnLibCtx(), nullptr));
  if (key) {
    if (const char* name = EVP_PKEY_get0_type_name(key.get())) d.type = name;
    d.bits = EVP_PKEY_get_bits(key.get());
  }
  return d;
}

namespace {

std::string nameText(const QRNBuffer& nameDer) {
  const unsigned char* p = nameDer.getValue();
  std::unique_ptr<X509_NAME, NameFree> name(
      d2i_X509_NAME(nullptr, &p, static_cast<long>(nameDer.getLength())));
  if (!name) return "?";
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name.get(), 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string describeLine(const char* kind, const std::string& label,
                         const std::string& subject, const KeyDescription& key) {
  std::string line = std::string(kind) + " label=" + quoted(label) +
                     " subject=" + quoted(subject) + " keytype=" + bare(key.type) +
                     " bits=" + std::to_string(key.bits) + " id=" + key.id;
  return line;
}

}  // namespace

std::string describeCertificate(const char* kind, const std::string& label,
                                const QRNBuffer& certificate) {
  try {
    const QRNASNx509Certificate cert = QRNASNx509Certificate::decode(certificate);
    return describeLine(kind, label, nameText(cert.getSubjectDER()),
                        describeSpki(cert.getSubjectPublicKeyInfoDER()));
  } catch (const QRNException&) {
    return describeLine(kind, label, "? (certificate not readable)", KeyDescription{});
  }
}

namespace {

// CertificationRequestInfo ::= SEQUENCE { version INTEGER, subject Name,
//   subjectPKInfo SubjectPublicKeyInfo, attributes [0] ... }
std::string describeRequest(const std::string& label, const QRNBuffer& info) {
  const std::span<const uint8_t> der = info.get();
  const auto outer = readTlv(der, 0, der.size());
  std::optional<Tlv> version, subject, spki;
  if (outer && outer->tag == 0x30) version = readTlv(der, outer->contents, outer->end());
  if (version && version->tag == 0x02) subject = readTlv(der, version->end(), outer->end());
  if (subject && subject->tag == 0x30) spki = readTlv(der, subject->end(), outer->end());
  if (!spki || spki->tag != 0x30) {
    return describeLine("request", label, "? (request not readable)", KeyDescription{});
  }
  const QRNBuffer subjectDer(der.data() + subject->start, subject->end() - subject->start);
  const QRNBuffer spkiDer(der.data() + spki->start, spki->end() - spki->start);
  return describeLine("request", label, nameText(subjectDer), describeSpki(spkiDer));
}

// ---------------------------------------------------------------------------
// Commands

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

int runCreate(const Options& o) {
  // Before asking for a PIN; create() refuses an existing file again.
  if (::access(o.file.c_str(), F_OK) == 0) throw Failure{kExitFailed, "already exists; not replaced"};
  QRNBuffer pin = o.pinFile ? std::move(readPinLines(*o.pinFile, 1)[0]) : promptNewPin();
  requireNonEmpty(pin);
  QRNKdfParams params = QRNKdfParams::defaults();
  if (o.kdfLog2n) params.n = uint64_t{1} << *o.kdfLog2n;
  const QRNPasswordEncryptor password(pin);
  pin.clear();
  QRNDataStore::create(o.file, password, o.label.value_or(""), params);
  std::printf("created %s\n", o.file.c_str());
  return kExitOk;
}

int runList(const Options& o) {
  QRNBuffer pin = o.pinFile ? std::move(readPinLines(*o.pinFile, 1)[0]) : promptPin("PIN: ");
  const QRNPasswordEncryptor password(pin);
  pin.clear();
  const auto store = QRNDataStore::open(o.file, password, true);
  const QRNKdfParams& kdf = store->getKdfParams();
  std::printf("label=%s\n", quoted(store->getLabel()).c_str());
  std::printf("kdf=scrypt log2n=%d r=%u p=%u\n", __builtin_ctzll(kdf.n), kdf.r, kdf.p);
  for (const QRNKeyCertItem& item : store->getKeyItems()) {
    std::printf("%s\n", describeCertificate("key", item.getLabel(), item.getCertificate()).c_str());
  }
  for (const QRNCertItem& item : store->getCertItems()) {
    std::printf("%s\n",
                describeCertificate("cert", item.getLabel(), item.getCertificate()).c_str());
  }
  for (const QRNKeyCertReqItem& item : store->getCertReqItems()) {
    std::printf("%s\n",
                describeRequest(item.getLabel(), item.getCertificationRequestInfo()).c_str());
  }
  return kExitOk;
}

int runPasswd(const Options& o) {
  QRNBuffer oldPin;
  QRNBuffer newPin;
  if (o.pinFile) {
    std::vector<QRNBuffer> lines = readPinLines(*o.pinFile, 2);
    oldPin = std::move(lines[0]);
    newPin = std::move(lines[1]);
  } else {
    oldPin = promptPin("Current PIN: ");
  }
  const QRNPasswordEncryptor oldPassword(oldPin);
  oldPin.clear();
  // Prove the current PIN before asking for a new one.
  auto store = QRNDataStore::open(o.file, oldPassword, false);
  if (!o.pinFile) newPin = promptNewPin();
  requireNonEmpty(newPin);
  const QRNPasswordEncryptor newPassword(newPin);
  newPin.clear();
  const QRNFileLock lock(QRNDataStore::lockPathOf(o.file));
  latest(std::move(store))->changePassword(oldPassword, newPassword);
  std::printf("PIN of %s changed\n", o.file.c_str());
  return kExitOk;
}

}  // namespace
}  // namespace kdbtool

int main(int argc, char** argv) {
  using namespace kdbtool;
  Options options;
  try {
    options = parseArguments(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "kdbtool: %s\n(kdbtool --help lists the commands)\n",
                 e.message.c_str());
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
