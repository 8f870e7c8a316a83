// Configuration: the environment variables, file-name resolution, the
// token-information file and the default slot and token records.
//
// Every configured file name is resolved against the home directory
// "VIRARAPKCS11DRIVER_HOME" (when unset, the built-in default home, see
// chooseHome): the name is appended to the directory's absolute path, also
// when it is itself absolute.
#ifndef QRN_PKCS11DRIVER_CONFIG_H
#define QRN_PKCS11DRIVER_CONFIG_H

#include <functional>
#include <istream>
#include <string_view>
#include <vector>

#include "base/qrnbuffer.h"
#include "common/pkcs11driverprofile.h"
#include "qrnp11/pkcs11.h"

namespace PKCS11Driver {

inline constexpr const char* kHomeVariable = "VIRARAPKCS11DRIVER_HOME";
inline constexpr const char* kTokenInfoVariable = "QRN_P11_TOKINFO";
inline constexpr const char* kTokenFileVariable = "QRN_P11_TOKEN_FILE";
inline constexpr const char* kProfileVariable = "QRN_P11_PROFILE";
inline constexpr const char* kDefaultTokenInfoName = "tokeninfo";
inline constexpr const char* kDefaultTokenFileName = "qrncmspkcs11.tok";

// The built-in default home (CMake's QRN_DEFAULT_HOME): empty for the
// current directory, kXdgDefaultHome for the per-user data directory, or an
// absolute directory.
inline constexpr std::string_view kXdgDefaultHome = "xdg";
inline constexpr const char* kXdgHomeSubdirectory = "qrnp11d";
std::string_view builtInDefaultHome();

// The home directory and how it was found, for the trace.
struct HomeChoice {
  QRNString directory;
  QRNString reason;
};

// Reads an environment variable: false when unset.
using EnvironmentLookup = std::function<bool(const char*, QRNString&)>;

// VIRARAPKCS11DRIVER_HOME when set (even empty: as before, it is then the
// current directory); otherwise the default home: "xdg" gives
// $XDG_DATA_HOME/qrnp11d when XDG_DATA_HOME is absolute, else
// $HOME/.local/share/qrnp11d when HOME is set and not empty, else "."; an
// empty default gives "."; any other default is the directory itself. The
// directory is never created.
HomeChoice chooseHome(std::string_view defaultHome, const EnvironmentLookup& lookup);

// chooseHome with the built-in default and the process environment.
HomeChoice currentHome();

// What the configuration gives for one slot.
struct SlotRecord {
  CK_SLOT_INFO slotInfo;
  CK_TOKEN_INFO tokenInfo;
  QRNString tokenFile;  // as written after "KDB=", unresolved; may be empty
  bool krypto = true;
  bool writeThrough = false;
  // "KeyCache=true": converted private keys are kept while logged in (see
  // KeyCache).
  bool keyCache = false;
  // "Profile": the module profile unless the record names another; an
  // unknown name is traced and counts as no line.
  const Profile* profile = &classicProfile();
  // A "TokenFlags" line was given: its value stands as written, the
  // profile adds nothing to it.
  bool tokenFlagsGiven = false;
};

const CK_SLOT_INFO& defaultSlotInfo();
const CK_TOKEN_INFO& defaultTokenInfo();

// The module profile "QRN_P11_PROFILE" names: classic when the variable is
// unset or empty; any value other than a profile's name is traced and
// counts as unset.
const Profile& configuredModuleProfile();

// The home directory's absolute path followed by name; empty for an empty
// name.
QRNString resolvePath(const QRNString& name);

// "qrncmspkcs11.tok" resolved against the home directory as it was when the
// module was loaded.
const QRNString& defaultTokenFilePath();

// The token-information file and the removal list are read whole, and only
// when they are regular files of at most this size: a FIFO would otherwise
// stop the module waiting for a writer, and a huge file fill its memory.
// Both need a few kilobytes at most.
inline constexpr size_t kMaxConfigFileSize = 1024 * 1024;

// Reads the token-information file. Throws QRNException qrnerr::kFailed "Failed to
// open file." when it cannot be opened, is not a regular file or is larger
// than kMaxConfigFileSize. Content never fails: malformed lines are ignored
// and numbers convert as the C library converts them.
std::vector<SlotRecord> readTokenInfoFile(const QRNString& path);
std::vector<SlotRecord> parseTokenInfo(std::istream& in);

// Lines longer than this are ignored whole.
inline constexpr size_t kMaxTokenInfoLine = 99;

// Fills a fixed-width, blank-padded text field (no NUL).
void setTextField(CK_UTF8CHAR* field, size_t width, std::string_view text);

}  // namespace PKCS11Driver

#endif
