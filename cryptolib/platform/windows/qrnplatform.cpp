// The platform layer on Windows: the wide-character Win32 calls on UTF-8
// paths converted at this boundary, handles rather than C runtime
// descriptors (no text mode anywhere).
#include "platform/qrnplatform.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qrnplatform {
namespace {

HANDLE nativeOf(File::Handle handle) { return reinterpret_cast<HANDLE>(handle); }
File::Handle handleOf(HANDLE handle) { return reinterpret_cast<File::Handle>(handle); }

bool toWide(const QRNString& text, std::wstring& out) {
  out.clear();
  if (text.empty()) return true;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;  // GetLastError: ERROR_NO_UNICODE_TRANSLATION
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return true;
}

QRNString toUtf8(const wchar_t* text, size_t length) {
  if (length == 0) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  QRNString out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

QRNString joinPath(const QRNString& directory, const QRNString& name) {
  if (directory.empty() || isSeparator(directory.back())) return directory + name;
  return directory + "/" + name;
}

// Every open shares reading, writing and deletion, as POSIX opens do: a
// reader must not keep a writer from replacing the file, nor a cleaner from
// looking at a temporary file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE openPath(const QRNString& path, DWORD access, DWORD disposition, DWORD flags,
                SECURITY_ATTRIBUTES* security = nullptr) {
  std::wstring wide;
  if (!toWide(path, wide)) return INVALID_HANDLE_VALUE;
  return CreateFileW(wide.c_str(), access, kShareAll, security, disposition, flags, nullptr);
}

// Closes a handle keeping the error a failure before it left.
void closeKeepingError(HANDLE handle) {
  const DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
}

// The POSIX mode 0600: a protected DACL with one entry, full access for the
// user the process runs as.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool got =
        size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size) != 0;
    closeKeepingError(token);
    if (!got) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.resize(aclSize);
    ACL* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ready_ = true;
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // Null when it could not be built (GetLastError says why): nothing is
  // then created, rather than created open to others.
  SECURITY_ATTRIBUTES* get() { return ready_ ? &attributes_ : nullptr; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

HANDLE createOwnerOnly(const QRNString& path, DWORD access, DWORD disposition, DWORD flags) {
  OwnerOnlySecurity security;
  if (security.get() == nullptr) return INVALID_HANDLE_VALUE;
  return openPath(path, access, disposition, flags, security.get());
}

// Windows byte-range locks are mandatory: reads of a locked range fail in
// every other process. The lock therefore covers one byte far beyond any
// file's content, which nobody reads.
bool lockFarByte(HANDLE handle, bool wait) {
  OVERLAPPED at{};
  at.Offset = 0;
  at.OffsetHigh = 0x40000000;  // byte 2^62
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  return LockFileEx(handle, flags, 0, 1, 0, &at) != 0;
}

bool isRegular(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileType(handle) == FILE_TYPE_DISK &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// 100 ns ticks since 1601 as nanoseconds since 1970.
int64_t unixNanoseconds(uint64_t ticks) {
  constexpr int64_t kTicksTo1970 = 116444736000000000LL;
  return (static_cast<int64_t>(ticks) - kTicksTo1970) * 100;
}

uint64_t ticksOf(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

}  // namespace

// ---- errors --------------------------------------------------------------------

OsError lastError() { return {static_cast<int>(GetLastError())}; }
void setLastError(OsError error) { SetLastError(static_cast<DWORD>(error.code)); }

QRNString errorText(OsError error) {
  wchar_t text[512];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(error.code), 0, text,
                                 sizeof text / sizeof text[0], nullptr);
  QRNString out = toUtf8(text, n);
  // System texts end in ".\r\n"; the callers' messages go on after them.
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) out = "error " + std::to_string(static_cast<unsigned>(error.code));
  return out;
}

bool isAlreadyExists(OsError error) {
  return error.code == ERROR_FILE_EXISTS || error.code == ERROR_ALREADY_EXISTS;
}

// ---- paths ---------------------------------------------------------------------

bool isSeparator(char c) { return c == '/' || c == '\\'; }

size_t lastSeparator(const QRNString& path) { return path.find_last_of("/\\"); }

size_t absoluteRootLength(const QRNString& path) {
  if (path.size() >= 3 && path[1] == ':' && isSeparator(path[2])) return 3;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // A UNC path: "//host/" is its root.
    size_t at = 2;
    while (at < path.size() && !isSeparator(path[at])) ++at;
    return at < path.size() ? at + 1 : path.size();
  }
  // The root of the current drive.
  if (!path.empty() && isSeparator(path[0])) return 1;
  return 0;
}

bool currentDirectory(QRNString& result) {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return false;
  std::wstring wide(size, L'\0');
  const DWORD n = GetCurrentDirectoryW(size, wide.data());
  if (n == 0 || n >= size) return false;
  result = toUtf8(wide.data(), n);
  return true;
}

bool accessible(const QRNString& path, int mode) {
  std::wstring wide;
  if (!toWide(path, wide) || GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  DWORD access = 0;
  if (mode & 4) access |= GENERIC_READ;
  if (mode & 2) access |= GENERIC_WRITE;
  if (access == 0) return true;
  // Backup semantics: a directory opens as well, as access(2) answers for it.
  const HANDLE handle = openPath(path, access, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

bool entryExists(const QRNString& path) {
  std::wstring wide;
  // The attributes of a reparse point are its own: the link is not followed.
  return toWide(path, wide) && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool environment(const char* name, QRNString& value) {
  std::wstring wideName;
  if (!toWide(name, wideName)) return false;
  const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return false;
  std::wstring wide(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(wideName.c_str(), wide.data(), size);
  if (n >= size) return false;
  value = toUtf8(wide.data(), n);
  return true;
}

// ---- File --------------------------------------------------------------------------

bool File::close() {
  bool ok = true;
  if (handle_ != kInvalid && owned_) ok = CloseHandle(nativeOf(handle_)) != 0;
  handle_ = kInvalid;
  return ok;
}

long long File::read(void* data, size_t n) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, DWORD{1} << 30));
  if (!ReadFile(nativeOf(handle_), data, want, &got, nullptr)) {
    // A pipe whose writer closed is at its end.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return -1;
  }
  return got;
}

bool File::writeAll(const void* data, size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < n) {
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, DWORD{1} << 30));
    if (!WriteFile(nativeOf(handle_), bytes + done, want, &wrote, nullptr)) return false;
    done += wrote;
  }
  return true;
}

bool File::flushToDisk() { return FlushFileBuffers(nativeOf(handle_)) != 0; }

bool File::reserve(uint64_t) { return true; }

File::LockResult File::tryLockExclusive() {
  if (lockFarByte(nativeOf(handle_), false)) return LockResult::kLocked;
  const DWORD error = GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? LockResult::kHeld
                                                                    : LockResult::kFailed;
}

File File::standardInput() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return File();
  }
  return File(handleOf(in), false);
}

File File::openForReading(const QRNString& path) {
  return File(handleOf(openPath(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)));
}

OpenResult openRegularFile(const QRNString& path, File& file, uint64_t& size) {
  // Backup semantics: a directory opens too and is refused as not regular,
  // as on POSIX.
  File opened(handleOf(openPath(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS)));
  if (!opened.isOpen()) return OpenResult::kFailed;
  BY_HANDLE_FILE_INFORMATION info{};
  const HANDLE handle = nativeOf(opened.handle());
  if (!GetFileInformationByHandle(handle, &info) || !isRegular(handle, info)) {
    return OpenResult::kNotRegular;
  }
  size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  file = std::move(opened);
  return OpenResult::kOpened;
}

OpenResult openLockFile(const QRNString& path, File& file) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link (or junction) is opened
  // itself, never followed, and refused below.
  File opened(handleOf(createOwnerOnly(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT)));
  if (!opened.isOpen()) return OpenResult::kFailed;
  BY_HANDLE_FILE_INFORMATION info{};
  const HANDLE handle = nativeOf(opened.handle());
  if (!GetFileInformationByHandle(handle, &info) || !isRegular(handle, info)) {
    return OpenResult::kNotRegular;
  }
  file = std::move(opened);
  return OpenResult::kOpened;
}

File openForAppend(const QRNString& path) {
  // Append access only: the system puts every write at the end, also when
  // several processes append.
  return File(
      handleOf(createOwnerOnly(path, FILE_APPEND_DATA, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL)));
}

File createNewFile(const QRNString& path, bool ownerOnly) {
  // CREATE_NEW fails on any existing name, a symbolic link included.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  return File(handleOf(ownerOnly ? createOwnerOnly(path, GENERIC_WRITE, CREATE_NEW, flags)
                                 : openPath(path, GENERIC_WRITE, CREATE_NEW, flags)));
}

File createLockedTemporary(const QRNString& prefix, QRNString& name) {
  static constexpr char kCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<size_t> pick(0, sizeof kCharacters - 2);
  for (int attempt = 0; attempt < 8; ++attempt) {
    QRNString candidate = prefix;
    for (size_t i = 0; i < kTemporarySuffixLength; ++i)
      candidate.push_back(kCharacters[pick(random)]);
    // DELETE access: the writer's file may be renamed while it is open.
    File file(handleOf(createOwnerOnly(candidate, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL)));
    if (!file.isOpen()) {
      if (isAlreadyExists(lastError())) continue;
      return file;
    }
    // A cleaner may have caught the file before it was locked and marked it
    // for deletion; then start over with a new name.
    const HANDLE handle = nativeOf(file.handle());
    FILE_STANDARD_INFO standard{};
    if (lockFarByte(handle, true) &&
        GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
        !standard.DeletePending) {
      name = candidate;
      return file;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return File();
}

void removeAbandonedTemporaries(const QRNString& directory,
                                const std::function<bool(const QRNString&)>& isTemporary) {
  std::wstring pattern;
  if (!toWide(joinPath(directory, "*"), pattern)) return;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const QRNString name = toUtf8(found.cFileName, wcslen(found.cFileName));
    if (!isTemporary(name)) continue;
    File file(handleOf(openPath(joinPath(directory, name), GENERIC_READ | DELETE, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT)));
    if (!file.isOpen()) continue;
    const HANDLE handle = nativeOf(file.handle());
    BY_HANDLE_FILE_INFORMATION info{};
    // Deleting through the handle removes the very file found unlocked,
    // never one made under the same name since.
    if (GetFileInformationByHandle(handle, &info) && isRegular(handle, info) &&
        lockFarByte(handle, false)) {
      FILE_DISPOSITION_INFO dispose{};
      dispose.DeleteFile = TRUE;
      SetFileInformationByHandle(handle, FileDispositionInfo, &dispose, sizeof dispose);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

namespace {

constexpr DWORD kReplaceMaxWaitMs = 5000;

bool moveFile(const QRNString& from, const QRNString& to, DWORD flags) {
  std::wstring wideFrom;
  std::wstring wideTo;
  if (!toWide(from, wideFrom) || !toWide(to, wideTo)) return false;
  return MoveFileExW(wideFrom.c_str(), wideTo.c_str(), flags) != 0;
}

}  // namespace

bool replaceFile(const QRNString& from, const QRNString& to) {
  // A plain rename fails over an existing file on Windows. So does a
  // replace while anyone has the old file open, even sharing its deletion
  // (a reader, a stamp): those hold it for a moment only, so the replace is
  // tried again for a while before it is given up.
  DWORD waitedMs = 0;
  DWORD stepMs = 1;
  for (;;) {
    if (moveFile(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        waitedMs >= kReplaceMaxWaitMs) {
      return false;
    }
    Sleep(stepMs);
    waitedMs += stepMs;
    stepMs = std::min<DWORD>(stepMs * 2, 50);
    SetLastError(error);
  }
}

bool renameNoReplace(const QRNString& from, const QRNString& to) {
  return moveFile(from, to, MOVEFILE_WRITE_THROUGH);
}

bool removeFile(const QRNString& path) {
  std::wstring wide;
  return toWide(path, wide) && DeleteFileW(wide.c_str()) != 0;
}

void flushDirectory(const QRNString&) {}

bool fileStamp(const QRNString& path, QRNFileStamp& stamp) {
  const File file(
      handleOf(openPath(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS)));
  if (!file.isOpen()) return false;
  const HANDLE handle = nativeOf(file.handle());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  stamp.modifiedNs = unixNanoseconds(ticksOf(info.ftLastWriteTime));
  FILE_BASIC_INFO basic{};
  stamp.changedNs = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)
                        ? unixNanoseconds(static_cast<uint64_t>(basic.ChangeTime.QuadPart))
                        : stamp.modifiedNs;
  return true;
}

// ---- standard streams and arguments ------------------------------------------------

void setBinaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(toUtf8(wide[i], wcslen(wide[i])));
  LocalFree(wide);
  return out;
}

// ---- times ---------------------------------------------------------------------------
//
// The C runtime's _gmtime64_s and _mkgmtime64 know only 1970 to 3000, while
// certificates carry times from 1950 to 9999: the proleptic Gregorian
// calendar is worked out here instead (days from and to a civil date, after
// H. Hinnant's algorithms).

namespace {

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

bool utcBreakDown(int64_t seconds, std::tm& tm) {
  const int64_t days = floorDiv(seconds, 86400);
  const int64_t rest = seconds - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  if (year - 1900 > INT32_MAX || year - 1900 < INT32_MIN) return false;
  tm = std::tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(rest / 3600);
  tm.tm_min = static_cast<int>(rest / 60 % 60);
  tm.tm_sec = static_cast<int>(rest % 60);
  tm.tm_wday = static_cast<int>(days + 4 - floorDiv(days + 4, 7) * 7);  // 1970-01-01: Thursday
  tm.tm_yday = static_cast<int>(days - daysFromCivil(year, 1, 1));
  tm.tm_isdst = 0;
  return true;
}

int64_t utcSeconds(const std::tm& tm) {
  const int64_t months = int64_t{tm.tm_mon};
  const int64_t year = int64_t{tm.tm_year} + 1900 + floorDiv(months, 12);
  const int64_t month = months - floorDiv(months, 12) * 12;
  const int64_t days = daysFromCivil(year, month + 1, 1) + tm.tm_mday - 1;
  return days * 86400 + int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

long processId() { return static_cast<long>(GetCurrentProcessId()); }

// ---- terminal --------------------------------------------------------------------------

namespace {

// The console whose echo is off while a secret is typed, for the control
// handler that restores it.
HANDLE g_consoleIn = INVALID_HANDLE_VALUE;
HANDLE g_consoleOut = INVALID_HANDLE_VALUE;
DWORD g_savedMode = 0;
volatile LONG g_echoOff = 0;

void restoreConsole() {
  if (InterlockedExchange(&g_echoOff, 0) != 0) SetConsoleMode(g_consoleIn, g_savedMode);
}

// Runs on a thread of its own; FALSE hands the event on to the default
// handler, which ends the process as it would have.
BOOL WINAPI onConsoleControl(DWORD) {
  restoreConsole();
  return FALSE;
}

}  // namespace

QuietTerminal::QuietTerminal() {
  g_consoleIn = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (g_consoleIn == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (!GetConsoleMode(g_consoleIn, &mode)) {
    CloseHandle(g_consoleIn);
    g_consoleIn = INVALID_HANDLE_VALUE;
    state_ = State::kNoEchoControl;
    return;
  }
  g_consoleOut =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  g_savedMode = mode;
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
  const DWORD quiet =
      (mode & ~DWORD{ENABLE_ECHO_INPUT}) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  g_echoOff = 1;
  const bool switched = SetConsoleMode(g_consoleIn, quiet) != 0;
  if (!switched) g_echoOff = 0;
  // What was typed ahead is not the secret (TCSAFLUSH on POSIX).
  if (switched) FlushConsoleInputBuffer(g_consoleIn);
  state_ = switched ? State::kQuiet : State::kNoEchoControl;
}

QuietTerminal::~QuietTerminal() {
  if (g_consoleIn == INVALID_HANDLE_VALUE) return;
  restoreConsole();
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  CloseHandle(g_consoleIn);
  g_consoleIn = INVALID_HANDLE_VALUE;
  if (g_consoleOut != INVALID_HANDLE_VALUE) CloseHandle(g_consoleOut);
  g_consoleOut = INVALID_HANDLE_VALUE;
}

void QuietTerminal::write(std::string_view text) {
  std::wstring wide;
  if (g_consoleOut == INVALID_HANDLE_VALUE || !toWide(QRNString(text), wide)) return;
  DWORD wrote = 0;
  WriteConsoleW(g_consoleOut, wide.data(), static_cast<DWORD>(wide.size()), &wrote, nullptr);
}

bool QuietTerminal::readLine(QRNBuffer& line, size_t maxLength) {
  if (state_ != State::kQuiet) return false;
  // Read as UTF-16 and handed on as UTF-8, so that a PIN gives the same
  // bytes as on other systems whatever the console's code page.
  std::wstring typed;
  bool ok = true;
  for (;;) {
    wchar_t c = 0;
    DWORD got = 0;
    if (!ReadConsoleW(g_consoleIn, &c, 1, &got, nullptr) || got == 0) {
      ok = false;
      break;
    }
    if (c == L'\n') break;
    if (typed.size() >= maxLength) {
      ok = false;
      break;
    }
    typed.push_back(c);
  }
  if (!typed.empty() && typed.back() == L'\r') typed.pop_back();
  if (ok) {
    QRNString bytes = toUtf8(typed.data(), typed.size());
    if (bytes.size() > maxLength) {
      ok = false;
    } else {
      line.append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    qrnWipe(bytes.data(), bytes.size());
  }
  qrnWipe(typed.data(), typed.size() * sizeof(wchar_t));
  return ok;
}

}  // namespace qrnplatform
