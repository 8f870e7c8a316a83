// What persistence costs an application, measured through the module's
// entry points (the module is dlopened like any Cryptoki client does):
//
//   - the first C_Login after C_Initialize, which opens the key database
//     (KDF, decryption, one token object per key and certificate);
//   - one write-through change, which rewrites the whole file: a
//     C_SetAttributeValue of CKA_LABEL on a token object, and a
//     C_CreateObject + C_DestroyObject of a token certificate (two saves);
//
// for token files of 100 and 1 000 EC P-256 key items, with the cheap KDF
// of the tests (N = 2^10) and the default one, and with placeholder or
// real self-signed certificates (the module signs a placeholder anew at
// every save). The files are made directly with the data-store API.
//
// Then, for the cheap-KDF placeholder files, what sharing a file with other
// writers costs:
//   - a search (C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal that
//     finds nothing) on an open token file without objects, whose calls
//     each look at the file (one stat), beside the same search before the
//     file is opened (no look at the file), and one stat alone;
//   - a write-through save after another writer changed one item (the save
//     reads the file, takes the change in, then writes) beside a plain one;
//   - the first call after another writer changed every item (a refresh of
//     all pairs) beside a plain call.
//
// Scale mode (--scale): token files of 100, 1 000 and 10 000 EC P-256 pairs
// with self-signed certificates and the default KDF, beside an empty one
// (its login is the KDF and what every login costs anyway): first login,
// the first save after it (a write-through C_CreateObject of a token
// certificate right after a login, which has no save of its own to build
// on), one write-through C_CreateObject of a token certificate, one
// C_DestroyObject of it, finding one object by label, the resident memory
// the login added, and the file size. With QRN_BENCH_PROFILE=modern the
// slots are modern: each file is first saved once by the module (which
// gives it a public section and stored attributes) and the first search
// before the login, which reads the public section, is timed too.
//
// Usage: persistence_bench MODULE [runs] [size ...]
//        (defaults: 7 runs, sizes 100 1000)
//        persistence_bench MODULE --scale [runs] [size ...]
//        (defaults: 5 runs, sizes 100 1000 10000)
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/qrnexception.h"
#include "base/qrnfile.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "keydb/qrndatastore.h"
#include "keys/qrnasnbuilder.h"
#include "qrnp11/pkcs11.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kPin[] = "bench-pin";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "persistence_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T, typename F>
QRNBuffer der(const T* object, F encode) {
  const int n = encode(object, nullptr);
  if (n <= 0) die("DER encoding failed");
  QRNBuffer out(static_cast<size_t>(n));
  unsigned char* p = out.getValue();
  encode(object, &p);
  return out;
}

// One stored key: PKCS #8, and both kinds of certificate for it.
struct StoredKey {
  QRNBuffer privateKeyInfo;
  QRNBuffer placeholder;
  QRNBuffer selfSigned;
};

StoredKey makeKey(int index, bool withPlaceholder = true) {
  qrnossl::PkeyPtr key(EVP_PKEY_Q_keygen(qrnLibCtx(), nullptr, "EC", "P-256"));
  if (!key) die("EC key generation failed");
  qrnossl::P8InfoPtr p8(EVP_PKEY2PKCS8(key.get()));
  StoredKey k;
  k.privateKeyInfo = der(p8.get(), [](const PKCS8_PRIV_KEY_INFO* o, unsigned char** p) {
    return i2d_PKCS8_PRIV_KEY_INFO(o, p);
  });
  k.privateKeyInfo.setSensitiveData();
  QRNOsslPtr<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  const std::string cn = "bench key " + std::to_string(index);
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  const QRNBuffer subject =
      der(name.get(), [](const X509_NAME* o, unsigned char** p) { return i2d_X509_NAME(o, p); });
  const QRNBuffer spki =
      der(key.get(), [](const EVP_PKEY* o, unsigned char** p) { return i2d_PUBKEY(o, p); });
  if (withPlaceholder) {
    k.placeholder = qrnasnbuilder::buildPlaceholderCertificate(subject, spki, k.privateKeyInfo);
  }

  qrnossl::X509Ptr x(X509_new_ex(qrnLibCtx(), nullptr));
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), index + 1);
  X509_set_subject_name(x.get(), name.get());
  X509_set_issuer_name(x.get(), name.get());
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
  X509_set_pubkey(x.get(), key.get());
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) die("X509_sign failed");
  k.selfSigned = der(x.get(), [](const X509* o, unsigned char** p) { return i2d_X509(o, p); });
  return k;
}

struct TokenFile {
  std::string name;  // file name in the home directory
  size_t keys;
  bool defaultKdf;
  bool placeholders;
  std::string describe() const {
    return std::to_string(keys) + " keys, " + (placeholders ? "placeholder" : "self-signed") +
           " certs, KDF " + (defaultKdf ? "default 2^15" : "low 2^10");
  }
};

void writeTokenFile(const std::string& path, const TokenFile& t,
                    const std::vector<StoredKey>& keys) {
  QRNKdfParams params = QRNKdfParams::defaults();
  if (!t.defaultKdf) params.n = uint64_t{1} << 10;
  auto store =
      QRNDataStore::create(path, QRNPasswordEncryptor(kPin, sizeof kPin - 1), "bench", params);
  for (size_t i = 0; i < t.keys; ++i) {
    store->addKeyItem(QRNKeyCertItem(keys[i].privateKeyInfo,
                                     t.placeholders ? keys[i].placeholder : keys[i].selfSigned,
                                     "key-" + std::to_string(i)));
  }
  store->commit();
}

// ---- the module ------------------------------------------------------------

CK_FUNCTION_LIST* f = nullptr;

void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) {
    char text[64];
    std::snprintf(text, sizeof text, "%s answered 0x%lx", what, rv);
    die(text);
  }
}

struct Stats {
  double median, min, max;
};

// Writes the token-information file into home and loads the module with
// home as its home directory (read when it is loaded), the current
// directory too; sets f.
void loadModule(const std::string& module, const std::string& home, const std::string& tokeninfo) {
  {
    std::FILE* out = std::fopen((home + "/tokeninfo").c_str(), "w");
    if (out == nullptr) die("cannot write the token-information file");
    std::fputs(tokeninfo.c_str(), out);
    std::fclose(out);
  }
  ::setenv("VIRARAPKCS11DRIVER_HOME", home.c_str(), 1);
  ::unsetenv("QRN_P11_TOKINFO");
  ::unsetenv("QRN_P11_TOKEN_FILE");
  ::unsetenv("QRN_TRACE_FILE");
  if (::chdir(home.c_str()) != 0) die("chdir failed");
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) die(std::string("dlopen: ") + ::dlerror());
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
  if (get == nullptr) die("C_GetFunctionList not exported");
  check(get(&f), "C_GetFunctionList");
}

// C_CreateObject of a token certificate with the label and DER value.
CK_OBJECT_HANDLE createCertificate(CK_SESSION_HANDLE s, std::string label, QRNBuffer value) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())},
                      {CKA_VALUE, value.getValue(), static_cast<CK_ULONG>(value.getLength())}};
  CK_OBJECT_HANDLE h = 0;
  check(f->C_CreateObject(s, t, 4, &h), "C_CreateObject");
  return h;
}

Stats stats(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front(), t.back()};
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// C_Initialize; slot identifiers keep counting across initialisations, so
// the slot is found again by its position in the list.
CK_SLOT_ID initializeAndFind(size_t index) {
  check(f->C_Initialize(nullptr), "C_Initialize");
  CK_ULONG count = 0;
  check(f->C_GetSlotList(CK_FALSE, nullptr, &count), "C_GetSlotList");
  std::vector<CK_SLOT_ID> slots(count);
  check(f->C_GetSlotList(CK_FALSE, slots.data(), &count), "C_GetSlotList");
  if (index >= count) die("slot missing");
  return slots[index];
}

CK_SESSION_HANDLE openAndLogin(CK_SLOT_ID slot, double* loginSeconds) {
  CK_SESSION_HANDLE s = 0;
  check(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
        "C_OpenSession");
  std::string pin = kPin;
  const auto a = Clock::now();
  check(f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
        "C_Login");
  const auto b = Clock::now();
  if (loginSeconds != nullptr) *loginSeconds = seconds(a, b);
  return s;
}

CK_OBJECT_HANDLE findByLabel(CK_SESSION_HANDLE s, const std::string& label, CK_OBJECT_CLASS cls) {
  std::string l = label;
  CK_ATTRIBUTE t[] = {{CKA_LABEL, l.data(), static_cast<CK_ULONG>(l.size())},
                      {CKA_CLASS, &cls, sizeof cls}};
  check(f->C_FindObjectsInit(s, t, 2), "C_FindObjectsInit");
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  check(f->C_FindObjects(s, &h, 1, &n), "C_FindObjects");
  f->C_FindObjectsFinal(s);
  if (n != 1) die("no object labelled " + label);
  return h;
}

struct Figures {
  Stats login;
  Stats setLabel;
  Stats createDestroy;
};

Figures measure(size_t slotIndex, int runs, const QRNBuffer& extraCert) {
  Figures out{};
  std::vector<double> logins;
  for (int r = 0; r < runs; ++r) {
    const CK_SLOT_ID slot = initializeAndFind(slotIndex);
    double t = 0;
    openAndLogin(slot, &t);
    logins.push_back(t);
    check(f->C_Finalize(nullptr), "C_Finalize");  // saves: the token is writable
  }
  out.login = stats(logins);

  const CK_SESSION_HANDLE s = openAndLogin(initializeAndFind(slotIndex), nullptr);
  const CK_OBJECT_HANDLE target = findByLabel(s, "key-0", CKO_PUBLIC_KEY);
  std::vector<double> sets, pairs;
  for (int r = 0; r < runs; ++r) {
    std::string label = "key-0-" + std::to_string(r);
    CK_ATTRIBUTE a{CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())};
    const auto t0 = Clock::now();
    check(f->C_SetAttributeValue(s, target, &a, 1), "C_SetAttributeValue");
    sets.push_back(seconds(t0, Clock::now()));
  }
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    const CK_OBJECT_HANDLE h = createCertificate(s, "extra", extraCert);
    check(f->C_DestroyObject(s, h), "C_DestroyObject");
    pairs.push_back(seconds(t0, Clock::now()));
  }
  check(f->C_Finalize(nullptr), "C_Finalize");
  out.setLabel = stats(sets);
  out.createDestroy = stats(pairs);
  return out;
}

struct CheckFigures {
  double searchesPerSecondOpen;
  double searchesPerSecondClosed;
  double statMicroseconds;
};

struct SharingFigures {
  Stats plainSave;
  Stats mergeSave;
  Stats plainCall;
  Stats refreshCall;
};

double searchesPerSecond(CK_SESSION_HANDLE s, double forSeconds) {
  std::string label = "no such label";
  CK_ATTRIBUTE t{CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())};
  long n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 256; ++i, ++n) {
      check(f->C_FindObjectsInit(s, &t, 1), "C_FindObjectsInit");
      CK_OBJECT_HANDLE h = 0;
      CK_ULONG found = 0;
      check(f->C_FindObjects(s, &h, 1, &found), "C_FindObjects");
      check(f->C_FindObjectsFinal(s), "C_FindObjectsFinal");
    }
    elapsed = seconds(start, Clock::now());
  } while (elapsed < forSeconds);
  return static_cast<double>(n) / elapsed;
}

// Another writer: relabels the first `items` key items of the file directly.
void writeElsewhere(const std::string& path, size_t items, int round) {
  auto store = QRNDataStore::open(path, QRNPasswordEncryptor(kPin, sizeof kPin - 1), false);
  std::vector<QRNKeyCertItem> keys = store->getKeyItems();
  for (size_t i = 0; i < std::min(items, keys.size()); ++i) {
    QRNKeyCertItem renamed(keys[i].getKey(), keys[i].getCertificate(),
                           "elsewhere-" + std::to_string(round) + "-" + std::to_string(i));
    renamed.setId(keys[i].getId());
    keys[i] = std::move(renamed);
  }
  store->replaceKeyAndCertItems(std::move(keys), store->getCertItems());
  const QRNFileLock lock(QRNDataStore::lockPathOf(path));
  store->commit();
}

CheckFigures measureCheck(size_t slotIndex, const std::string& path) {
  CheckFigures out{};
  const CK_SLOT_ID slot = initializeAndFind(slotIndex);
  CK_SESSION_HANDLE closed = 0;
  check(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &closed), "C_OpenSession");
  out.searchesPerSecondClosed = searchesPerSecond(closed, 1.0);
  check(f->C_CloseSession(closed), "C_CloseSession");
  const CK_SESSION_HANDLE s = openAndLogin(slot, nullptr);
  out.searchesPerSecondOpen = searchesPerSecond(s, 1.0);
  struct stat st {};
  const int n = 100000;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) ::stat(path.c_str(), &st);
  out.statMicroseconds = seconds(t0, Clock::now()) / n * 1e6;
  check(f->C_Finalize(nullptr), "C_Finalize");
  return out;
}

SharingFigures measureSharing(size_t slotIndex, const std::string& path, int runs) {
  SharingFigures out{};
  const CK_SESSION_HANDLE s = openAndLogin(initializeAndFind(slotIndex), nullptr);
  const CK_OBJECT_HANDLE target = findByLabel(s, "key-0", CKO_PUBLIC_KEY);
  auto relabel = [&](const std::string& label) {
    std::string l = label;
    CK_ATTRIBUTE a{CKA_LABEL, l.data(), static_cast<CK_ULONG>(l.size())};
    const auto t0 = Clock::now();
    check(f->C_SetAttributeValue(s, target, &a, 1), "C_SetAttributeValue");
    return seconds(t0, Clock::now());
  };
  // C_GetAttributeValue of a token object: one call that looks at the file.
  auto oneCall = [&] {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
    const auto t0 = Clock::now();
    check(f->C_GetAttributeValue(s, target, &a, 1), "C_GetAttributeValue");
    return seconds(t0, Clock::now());
  };
  std::vector<double> plain, merged, calls, refreshes;
  for (int r = 0; r < runs; ++r) {
    plain.push_back(relabel("plain-" + std::to_string(r)));
    writeElsewhere(path, 1, r);
    merged.push_back(relabel("merged-" + std::to_string(r)));
    calls.push_back(oneCall());
    writeElsewhere(path, SIZE_MAX, r);
    refreshes.push_back(oneCall());
  }
  check(f->C_Finalize(nullptr), "C_Finalize");
  out.plainSave = stats(plain);
  out.mergeSave = stats(merged);
  out.plainCall = stats(calls);
  out.refreshCall = stats(refreshes);
  return out;
}

void print(const char* what, const Stats& s) {
  std::printf("    %-34s median %9.2f ms  (min %9.2f, max %9.2f)\n", what, s.median * 1e3,
              s.min * 1e3, s.max * 1e3);
}

// ---- scale mode ------------------------------------------------------------

// Resident set size of this process in kilobytes.
long residentKilobytes() {
  std::FILE* in = std::fopen("/proc/self/status", "r");
  if (in == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, in) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) break;
  }
  std::fclose(in);
  return kb;
}

struct ScaleFigures {
  Stats publicFind;  // modern slots: the first search before the login
  Stats login;
  Stats firstSave;  // the first write-through C_CreateObject after a login
  Stats create;
  Stats destroy;
  Stats find;
  long residentKb = 0;
};

// A save by the module itself: the file as the module writes it.
void saveOnce(size_t slotIndex, const QRNBuffer& extraCert) {
  const CK_SESSION_HANDLE s = openAndLogin(initializeAndFind(slotIndex), nullptr);
  check(f->C_DestroyObject(s, createCertificate(s, "extra", extraCert)), "C_DestroyObject");
  check(f->C_Finalize(nullptr), "C_Finalize");
}

// C_FindObjectsInit of every object in a new session, before any login.
double firstPublicSearch(CK_SLOT_ID slot) {
  CK_SESSION_HANDLE s = 0;
  check(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), "C_OpenSession");
  const auto a = Clock::now();
  check(f->C_FindObjectsInit(s, nullptr, 0), "C_FindObjectsInit");
  const auto b = Clock::now();
  f->C_FindObjectsFinal(s);
  check(f->C_CloseSession(s), "C_CloseSession");
  return seconds(a, b);
}

ScaleFigures measureScale(size_t slotIndex, int runs, size_t keys, const QRNBuffer& extraCert,
                          bool modern) {
  ScaleFigures out{};
  std::vector<double> logins;
  std::vector<double> publicFinds;
  for (int r = 0; r < runs; ++r) {
    const CK_SLOT_ID slot = initializeAndFind(slotIndex);
    if (modern) publicFinds.push_back(firstPublicSearch(slot));
    const long before = residentKilobytes();
    double t = 0;
    openAndLogin(slot, &t);
    logins.push_back(t);
    if (r == 0) out.residentKb = residentKilobytes() - before;
    check(f->C_Finalize(nullptr), "C_Finalize");
  }
  out.login = stats(logins);
  if (modern) out.publicFind = stats(publicFinds);
  if (keys == 0) return out;

  std::vector<double> firstSaves;
  for (int r = 0; r < runs; ++r) {
    const CK_SESSION_HANDLE s = openAndLogin(initializeAndFind(slotIndex), nullptr);
    const auto t0 = Clock::now();
    const CK_OBJECT_HANDLE h = createCertificate(s, "extra", extraCert);
    firstSaves.push_back(seconds(t0, Clock::now()));
    check(f->C_DestroyObject(s, h), "C_DestroyObject");
    check(f->C_Finalize(nullptr), "C_Finalize");
  }
  out.firstSave = stats(firstSaves);

  const CK_SESSION_HANDLE s = openAndLogin(initializeAndFind(slotIndex), nullptr);
  std::vector<double> creates, destroys, finds;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    const CK_OBJECT_HANDLE h = createCertificate(s, "extra", extraCert);
    const auto t1 = Clock::now();
    check(f->C_DestroyObject(s, h), "C_DestroyObject");
    const auto t2 = Clock::now();
    creates.push_back(seconds(t0, t1));
    destroys.push_back(seconds(t1, t2));
  }
  const std::string label = "key-" + std::to_string(keys / 2);
  for (int r = 0; r < 21 * runs; ++r) {
    const auto t0 = Clock::now();
    findByLabel(s, label, CKO_CERTIFICATE);
    finds.push_back(seconds(t0, Clock::now()));
  }
  check(f->C_Finalize(nullptr), "C_Finalize");
  out.create = stats(creates);
  out.destroy = stats(destroys);
  out.find = stats(finds);
  return out;
}

int runScale(const std::string& module, int runs, std::vector<size_t> sizes) {
  if (sizes.empty()) sizes = {100, 1000, 10000};
  char dirTemplate[] = "/tmp/persistence_bench-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) die("mkdtemp failed");
  const std::string home = dirTemplate;
  const size_t most = *std::max_element(sizes.begin(), sizes.end());
  std::printf("making %zu EC P-256 keys with self-signed certificates...\n", most + 1);
  std::fflush(stdout);
  std::vector<StoredKey> keys;
  keys.reserve(most + 1);
  for (size_t i = 0; i <= most; ++i) keys.push_back(makeKey(static_cast<int>(i), false));

  std::vector<TokenFile> files{{"empty.tok", 0, true, false}};
  for (size_t n : sizes) files.push_back({"n" + std::to_string(n) + ".tok", n, true, false});
  const char* profile = std::getenv("QRN_BENCH_PROFILE");
  const bool modern = profile != nullptr && std::string(profile) == "modern";
  std::string tokeninfo;
  for (const TokenFile& t : files) {
    writeTokenFile(home + "/" + t.name, t, keys);
    tokeninfo += "KDB=" + t.name + "\nWriteThrough=true\n";
    if (modern) tokeninfo += "Profile=modern\n";
    tokeninfo += "\n";
  }
  loadModule(module, home, tokeninfo);

  std::printf("module %s, %s slots, %d runs each (write-through on, KDF default 2^15)\n",
              module.c_str(), modern ? "modern" : "classic", runs);
  for (size_t i = 0; i < files.size(); ++i) {
    const TokenFile& t = files[i];
    if (modern) saveOnce(i, keys[most].selfSigned);
    const uintmax_t bytes = fs::file_size(home + "/" + t.name);
    const ScaleFigures fig = measureScale(i, runs, t.keys, keys[most].selfSigned, modern);
    std::printf("  %zu EC pairs with certificates  (file %ju bytes, login added %ld kB RSS)\n",
                t.keys, bytes, fig.residentKb);
    if (modern) print("first search before the login", fig.publicFind);
    print("first C_Login", fig.login);
    if (t.keys != 0) {
      print("first save after the login", fig.firstSave);
      print("C_CreateObject (one save)", fig.create);
      print("C_DestroyObject (one save)", fig.destroy);
      print("find one certificate by label", fig.find);
    }
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: persistence_bench MODULE [--scale] [runs] [size ...]\n");
    return 2;
  }
  const std::string module = fs::absolute(argv[1]).string();
  const bool scale = argc > 2 && std::string(argv[2]) == "--scale";
  const int first = scale ? 3 : 2;
  const int runs = argc > first ? std::max(1, std::atoi(argv[first])) : (scale ? 5 : 7);
  std::vector<size_t> sizes;
  for (int i = first + 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atol(argv[i])));
  if (scale) {
    try {
      return runScale(module, runs, sizes);
    } catch (const QRNException& e) {
      die(e.what());
    }
  }
  if (sizes.empty()) sizes = {100, 1000};

  try {
    char dirTemplate[] = "/tmp/persistence_bench-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) die("mkdtemp failed");
    const std::string home = dirTemplate;

    const size_t most = *std::max_element(sizes.begin(), sizes.end());
    std::printf("making %zu EC P-256 keys with placeholder and self-signed certificates...\n",
                most + 1);
    std::fflush(stdout);
    std::vector<StoredKey> keys;
    keys.reserve(most + 1);
    for (size_t i = 0; i <= most; ++i) keys.push_back(makeKey(static_cast<int>(i)));

    // One write-through slot per token file, in this order.
    std::vector<TokenFile> files;
    for (bool defaultKdf : {false, true}) {
      for (bool placeholders : {true, false}) {
        for (size_t n : sizes) {
          files.push_back({"n" + std::to_string(n) + (defaultKdf ? "-kdfdefault" : "-kdflow") +
                               (placeholders ? "-placeholder" : "-selfsigned") + ".tok",
                           n, defaultKdf, placeholders});
        }
      }
    }
    std::string tokeninfo;
    for (const TokenFile& t : files) {
      writeTokenFile(home + "/" + t.name, t, keys);
      tokeninfo += "KDB=" + t.name + "\nWriteThrough=true\n\n";
    }
    // The last slot: a token file without objects, for the per-call check.
    const TokenFile empty{"empty.tok", 0, false, true};
    writeTokenFile(home + "/" + empty.name, empty, keys);
    tokeninfo += "KDB=" + empty.name + "\n";
    loadModule(module, home, tokeninfo);

    check(f->C_Initialize(nullptr), "C_Initialize");
    CK_ULONG count = 0;
    check(f->C_GetSlotList(CK_FALSE, nullptr, &count), "C_GetSlotList");
    check(f->C_Finalize(nullptr), "C_Finalize");
    if (count != files.size() + 1) die("unexpected number of slots");

    std::printf("module %s, %d runs each (write-through on)\n", module.c_str(), runs);
    std::map<std::string, Figures> byName;
    for (size_t i = 0; i < files.size(); ++i) {
      const TokenFile& t = files[i];
      std::printf("  %s  (file %ju bytes)\n", t.describe().c_str(),
                  static_cast<uintmax_t>(fs::file_size(home + "/" + t.name)));
      const Figures fig = measure(i, runs, keys[most].selfSigned);
      print("first C_Login", fig.login);
      print("C_SetAttributeValue (one save)", fig.setLabel);
      print("C_CreateObject+C_DestroyObject (2)", fig.createDestroy);
      byName[t.name] = fig;
      std::fflush(stdout);
    }

    std::printf("sharing a token file with other writers (%d runs each)\n", runs);
    const CheckFigures checkFig = measureCheck(files.size(), home + "/" + empty.name);
    std::printf(
        "  token file without objects: searches/s open (a stat per call) %.0f,"
        " not yet open %.0f; one stat %.2f us\n",
        checkFig.searchesPerSecondOpen, checkFig.searchesPerSecondClosed,
        checkFig.statMicroseconds);
    for (size_t i = 0; i < files.size(); ++i) {
      const TokenFile& t = files[i];
      if (t.defaultKdf || !t.placeholders) continue;
      std::printf("  %s\n", t.describe().c_str());
      const SharingFigures fig = measureSharing(i, home + "/" + t.name, runs);
      print("write-through save, plain", fig.plainSave);
      print("write-through save, one item merged", fig.mergeSave);
      print("call, file unchanged", fig.plainCall);
      print("call, every pair refreshed", fig.refreshCall);
      std::fflush(stdout);
    }

    if (sizes.size() >= 2) {
      const size_t small = sizes.front(), large = sizes.back();
      std::printf("growth from %zu to %zu keys (ratio of medians)\n", small, large);
      for (const TokenFile& t : files) {
        if (t.keys != small) continue;
        std::string other = t.name;
        other.replace(0, other.find('-'), "n" + std::to_string(large));
        const Figures& a = byName[t.name];
        const Figures& b = byName[other];
        std::printf("  %-42s login x%5.1f  set x%5.1f  create+destroy x%5.1f\n",
                    t.describe().substr(t.describe().find(',') + 2).c_str(),
                    b.login.median / a.login.median, b.setLabel.median / a.setLabel.median,
                    b.createDestroy.median / a.createDestroy.median);
      }
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  } catch (const QRNException& e) {
    die(e.what());
  }
  return 0;
}
