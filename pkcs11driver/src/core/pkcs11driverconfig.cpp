#include "core/pkcs11driverconfig.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnfile.h"
#include "base/qrntrace.h"
#include "common/pkcs11driverexception.h"
#include "platform/qrnplatform.h"

namespace PKCS11Driver {

namespace {

CK_SLOT_INFO makeDefaultSlotInfo() {
  CK_SLOT_INFO info{};
  setTextField(info.slotDescription, sizeof info.slotDescription, "Default Slot");
  setTextField(info.manufacturerID, sizeof info.manufacturerID, "TRV Mavro            ");
  info.flags = 0;
  info.hardwareVersion = {1, 0};
  info.firmwareVersion = {1, 0};
  return info;
}

CK_TOKEN_INFO makeDefaultTokenInfo() {
  CK_TOKEN_INFO info{};
  setTextField(info.label, sizeof info.label, "RerivaveZadadezar               ");
  setTextField(info.manufacturerID, sizeof info.manufacturerID, "TRV Mavro            ");
  setTextField(info.model, sizeof info.model, "Software Token  ");
  setTextField(info.serialNumber, sizeof info.serialNumber, "1234");
  info.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
  info.ulMaxSessionCount = CK_UNAVAILABLE_INFORMATION;
  info.ulSessionCount = 0;
  info.ulMaxRwSessionCount = CK_UNAVAILABLE_INFORMATION;
  info.ulRwSessionCount = 0;
  info.ulMaxPinLen = CK_UNAVAILABLE_INFORMATION;
  info.ulMinPinLen = 1;
  info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info.hardwareVersion = {1, 0};
  info.firmwareVersion = {1, 0};
  std::memset(info.utcTime, '0', sizeof info.utcTime);
  return info;
}

#ifndef QRN_DEFAULT_HOME
#define QRN_DEFAULT_HOME ""
#endif

QRNString homeDirectory() { return currentHome().directory; }

// atoi without its undefined behaviour on overflow: the value saturates.
// Negative values wrap as C's conversion to an unsigned type does, so "-1"
// is all bits set.
CK_ULONG decimalValue(const QRNString& text) {
  errno = 0;
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return static_cast<CK_ULONG>(value);
}

CK_ULONG anyBaseValue(const QRNString& text) {
  return static_cast<CK_ULONG>(std::strtoul(text.c_str(), nullptr, 0));
}

CK_VERSION versionValue(const QRNString& text) {
  CK_VERSION version{};
  const size_t dot = text.find('.');
  version.major = static_cast<CK_BYTE>(decimalValue(text.substr(0, dot)) & 0xFF);
  version.minor =
      dot == QRNString::npos ? 0 : static_cast<CK_BYTE>(decimalValue(text.substr(dot + 1)) & 0xFF);
  return version;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

void applyKey(SlotRecord& record, const QRNString& key, const QRNString& value) {
  CK_SLOT_INFO& slot = record.slotInfo;
  CK_TOKEN_INFO& token = record.tokenInfo;
  if (key == "Description") {
    setTextField(slot.slotDescription, sizeof slot.slotDescription, value);
  } else if (key == "Manufacturer") {
    setTextField(slot.manufacturerID, sizeof slot.manufacturerID, value);
    setTextField(token.manufacturerID, sizeof token.manufacturerID, value);
  } else if (key == "HwVersion") {
    slot.hardwareVersion = token.hardwareVersion = versionValue(value);
  } else if (key == "FwVersion") {
    slot.firmwareVersion = token.firmwareVersion = versionValue(value);
  } else if (key == "SlotFlags") {
    slot.flags = anyBaseValue(value);
  } else if (key == "KDB") {
    record.tokenFile = value;
  } else if (key == "Krypto") {
    if (value == "0") record.krypto = false;
  } else if (key == "WriteThrough") {
    record.writeThrough = value == "true";
  } else if (key == "KeyCache") {
    record.keyCache = value == "true";
  } else if (key == "Label") {
    setTextField(token.label, sizeof token.label, value);
  } else if (key == "Model") {
    setTextField(token.model, sizeof token.model, value);
  } else if (key == "SerialNumber") {
    setTextField(token.serialNumber, sizeof token.serialNumber, value);
  } else if (key == "TokenFlags") {
    token.flags = anyBaseValue(value);
    record.tokenFlagsGiven = true;
  } else if (key == "Profile") {
    if (const Profile* profile = findProfile(value)) {
      record.profile = profile;
    } else {
      record.profile = &moduleProfile();
      const QRNString text =
          "unknown Profile value \"" + value + "\": the slot is " + record.profile->name;
      QRNTrace::defaultTrace().write(__FILE__, __LINE__, kDriverTraceComponent,
                                     QRNTrace::kLevelError, text);
    }
  } else if (key == "MaxSessionCount") {
    token.ulMaxSessionCount = decimalValue(value);
  } else if (key == "MaxRwSessionCount") {
    token.ulMaxRwSessionCount = decimalValue(value);
  } else if (key == "MaxPinLength") {
    token.ulMaxPinLen = decimalValue(value);
  } else if (key == "MinPinLength") {
    token.ulMinPinLen = decimalValue(value);
  }
}

// Reads one line without its line feed (and a carriage return before it).
// Returns false at the end of input. A line longer than the limit is
// consumed whole and reported through tooLong, its text dropped, so that a
// huge line costs no memory.
bool readLine(std::istream& in, QRNString& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  bool any = false;
  std::streambuf* buf = in.rdbuf();
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    any = true;
    if (c == '\n') break;
    if (line.size() <= kMaxTokenInfoLine) {
      line.push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxTokenInfoLine) tooLong = true;
  if (tooLong) line.clear();
  return any;
}

// The home directory's path and the default token file are fixed at load.
const QRNString g_defaultTokenFilePath = resolvePath(kDefaultTokenFileName);

}  // namespace

void setTextField(CK_UTF8CHAR* field, size_t width, std::string_view text) {
  const size_t n = std::min(width, text.size());
  std::memcpy(field, text.data(), n);
  std::memset(field + n, ' ', width - n);
}

const CK_SLOT_INFO& defaultSlotInfo() {
  static const CK_SLOT_INFO info = makeDefaultSlotInfo();
  return info;
}

const CK_TOKEN_INFO& defaultTokenInfo() {
  static const CK_TOKEN_INFO info = makeDefaultTokenInfo();
  return info;
}

std::string_view builtInDefaultHome() { return QRN_DEFAULT_HOME; }

HomeChoice chooseHome(std::string_view defaultHome, const EnvironmentLookup& lookup) {
  QRNString value;
  if (lookup(kHomeVariable, value)) {
    return {value, QRNString(kHomeVariable) + " is set"};
  }
  const QRNString unset = QRNString(kHomeVariable) + " unset, ";
  if (defaultHome.empty()) return {".", unset + "no default home built in"};
  if (defaultHome != kXdgDefaultHome) {
    return {QRNString(defaultHome), unset + "the built-in default home"};
  }
  // XDG's base-directory rule: a relative XDG_DATA_HOME is to be ignored.
  if (lookup("XDG_DATA_HOME", value) && qrnplatform::absoluteRootLength(value) > 0) {
    return {value + "/" + kXdgHomeSubdirectory, unset + "default home xdg, from XDG_DATA_HOME"};
  }
  if (lookup("HOME", value) && !value.empty()) {
    return {value + "/.local/share/" + kXdgHomeSubdirectory,
            unset + "default home xdg, XDG_DATA_HOME unset or relative, from HOME"};
  }
  return {".", unset + "default home xdg, but neither XDG_DATA_HOME nor HOME is usable"};
}

HomeChoice currentHome() {
  return chooseHome(builtInDefaultHome(), [](const char* name, QRNString& value) {
    return qrnplatform::environment(name, value);
  });
}

QRNString resolvePath(const QRNString& name) {
  if (name.empty()) return {};
  QRNString directory;
  qrn_fullpath(homeDirectory(), directory);  // ends in "/"
  return directory + name;
}

const QRNString& defaultTokenFilePath() { return g_defaultTokenFilePath; }

std::vector<SlotRecord> readTokenInfoFile(const QRNString& path) {
  QRNBuffer bytes;
  try {
    bytes = qrnReadFile(path, kMaxConfigFileSize);
  } catch (const QRNException&) {
    // Missing, unreadable, not a regular file or too large: one answer.
    QRN_THROW(QRNException, qrnerr::kFailed, "Failed to open file.");
  }
  std::istringstream in{QRNString(bytes.asText())};
  return parseTokenInfo(in);
}

const Profile& configuredModuleProfile() {
  QRNString name;
  if (!qrnplatform::environment(kProfileVariable, name) || name.empty()) return classicProfile();
  if (const Profile* profile = findProfile(name)) return *profile;
  const QRNString text =
      QRNString(kProfileVariable) + " \"" + name + "\" names no profile: classic";
  QRNTrace::defaultTrace().write(__FILE__, __LINE__, kDriverTraceComponent, QRNTrace::kLevelError,
                                 text);
  return classicProfile();
}

std::vector<SlotRecord> parseTokenInfo(std::istream& in) {
  std::vector<SlotRecord> records;
  QRNString line;
  bool tooLong = false;
  bool more = true;
  while (more) {
    SlotRecord record{.slotInfo = defaultSlotInfo(),
                      .tokenInfo = defaultTokenInfo(),
                      .tokenFile = {},
                      .profile = &moduleProfile()};
    bool seen = false;
    for (;;) {
      more = readLine(in, line, tooLong);
      if (!more) break;
      if (tooLong) continue;
      if (line.empty()) break;  // an empty line ends the record
      if (line[0] == '#') continue;
      const size_t eq = line.find('=');
      if (eq == QRNString::npos) continue;
      const QRNString key = line.substr(0, eq);
      size_t start = eq + 1;
      while (start < line.size() && isSpace(line[start])) ++start;
      seen = true;
      applyKey(record, key, line.substr(start));
    }
    if (!seen) continue;
    if (!record.tokenFlagsGiven) record.tokenInfo.flags |= record.profile->defaultTokenFlagsAdded;
    records.push_back(record);
  }
  return records;
}

}  // namespace PKCS11Driver
