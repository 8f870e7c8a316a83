// init (kdbinit.h).
#include "kdbinit.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/pkcs11driverconfig.h"
#include "kdbexport.h"
#include "kdbsecrets.h"
#include "keydb/qrndatastore.h"
#include "platform/qrnplatform.h"

namespace kdbtool {
namespace {

namespace fs = std::filesystem;

std::string environmentValue(const char* name) {
  QRNString value;
  return qrnplatform::environment(name, value) ? value : std::string();
}

std::string homeDirectory(const Options& o) {
  if (o.home) return *o.home;
  std::string home = environmentValue(PKCS11Driver::kHomeVariable);
  if (!home.empty()) return home;
  // The XDG base-directory rules: a relative XDG_DATA_HOME is ignored.
  const std::string xdg = environmentValue("XDG_DATA_HOME");
  if (!xdg.empty() && qrnplatform::absoluteRootLength(xdg) != 0) return xdg + "/qrnp11d";
  const std::string user = environmentValue("HOME");
  if (!user.empty()) return user + "/.local/share/qrnp11d";
  throw Failure{kExitUsage,
                "no home directory: neither VIRARAPKCS11DRIVER_HOME, XDG_DATA_HOME nor HOME is "
                "set; give --home DIR",
                "init"};
}

// What init made, removed again unless the command got through.
class Made {
 public:
  Made() = default;
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  ~Made() {
    if (kept_) return;
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
      std::error_code ec;
      fs::remove(*it, ec);  // a directory only when empty
    }
  }
  void add(fs::path path) { paths_.push_back(std::move(path)); }
  void keep() { kept_ = true; }

 private:
  std::vector<fs::path> paths_;
  bool kept_ = false;
};

// Makes dir and its missing parents, owner only; records what it made.
void makeDirectories(const fs::path& dir, Made& made) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) makeDirectories(dir.parent_path(), made);
  if (!fs::create_directory(dir, ec)) {
    if (fs::is_directory(dir)) return;  // made by someone else meanwhile
    throw Failure{kExitFailed,
                  "cannot make the directory: " + (ec ? ec.message() : "not a directory"),
                  dir.string()};
  }
  made.add(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// The refusal of an existing file, before any PIN is asked for.
void refuseExisting(const std::string& path) {
  if (qrnplatform::entryExists(path)) {
    throw Failure{kExitFailed,
                  "already exists; not replaced (delete it first, or give --home another "
                  "directory)",
                  path};
  }
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  const fs::path a = fs::absolute(path, ec);
  return ec ? path : a.lexically_normal().string();
}

}  // namespace

int runInit(const Options& o) {
  const std::string home = absolute(homeDirectory(o));
  const std::string tokenName = PKCS11Driver::kDefaultTokenFileName;
  const std::string tokenFile = home + "/" + tokenName;
  const std::string tokenInfo = home + "/" + PKCS11Driver::kDefaultTokenInfoName;
  refuseExisting(tokenFile);
  refuseExisting(tokenInfo);

  std::string info = "# made by kdbtool init\n";
  if (o.label) info += "Label=" + *o.label + "\n";
  info += "KDB=" + tokenName + "\n";
  if (o.profile) info += "Profile=" + *o.profile + "\n";

  QRNBuffer pin = o.pinFile ? std::move(readPinLines(*o.pinFile, 1)[0]) : promptNewPin();
  requireNonEmptyPin(pin);
  QRNKdfParams params = QRNKdfParams::defaults();
  if (o.kdfLog2n) params.n = uint64_t{1} << *o.kdfLog2n;
  const QRNPasswordEncryptor password(pin);
  pin.clear();

  Made made;
  makeDirectories(home, made);
  // The token-information file first, exclusively: it claims the directory
  // for this init before the KDF runs.
  writeNewFile(tokenInfo, info.data(), info.size(), true);
  made.add(tokenInfo);
  QRNDataStore::create(tokenFile, password, o.label.value_or(""), params, false);
  made.add(tokenFile);
  made.keep();

  std::printf("created %s (token file)\n", tokenFile.c_str());
  std::printf("created %s (slot: KDB=%s%s%s)\n", tokenInfo.c_str(), tokenName.c_str(),
              o.label ? (", Label=" + *o.label).c_str() : "",
              o.profile ? (", Profile=" + *o.profile).c_str() : "");
  const std::string current = environmentValue(PKCS11Driver::kHomeVariable);
  if (!current.empty() && absolute(current) == home) {
    std::printf("applications find it through %s, which names this directory\n",
                PKCS11Driver::kHomeVariable);
  } else {
    std::printf("applications find it with %s=%s in their environment\n",
                PKCS11Driver::kHomeVariable, home.c_str());
  }
  return kExitOk;
}

}  // namespace kdbtool
