// The file, lock and time helpers through their contracts (qrnfile.h and
// the platform layer below it), on every system the library is built for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnfile.h"
#include "platform/qrnmutex.h"
#include "platform/qrnplatform.h"
#include "qrntestplatform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

QRNString utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return QRNString(s.begin(), s.end());
}

fs::path pathOf(const QRNString& s) { return fs::path(std::u8string(s.begin(), s.end())); }

QRNBuffer bytesOf(const std::string& s) {
  QRNBuffer b;
  b.assign(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return b;
}

std::string textOf(const QRNBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getValue()), b.getLength());
}

// The names in dir that start with prefix.
std::vector<std::string> namesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = utf8(entry.path().filename());
    if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
  }
  return out;
}

// Expects a QRNException kFailed whose message names path and, when given,
// holds what.
template <class F>
void expectFailure(F&& f, const QRNString& path, const std::string& what = {}) {
  try {
    f();
    ADD_FAILURE() << "no exception for " << path;
  } catch (const QRNException& e) {
    EXPECT_EQ(e.getError(), qrnerr::kFailed);
    EXPECT_NE(e.getMessage().find(path), std::string::npos) << e.getMessage();
    if (!what.empty()) {
      EXPECT_NE(e.getMessage().find(what), std::string::npos) << e.getMessage();
    }
  }
}

#if defined(_WIN32)
// The SID of the user the process runs as.
PSID currentUser() {
  static std::vector<unsigned char> user = [] {
    HANDLE token = nullptr;
    std::vector<unsigned char> buffer;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buffer;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) buffer.clear();
    CloseHandle(token);
    return buffer;
  }();
  return user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}
#endif

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() / ("qrnplatform-" + std::to_string(qrnplatform::processId()) +
                                        "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = utf8(dir_ / "token.tok");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Makes a symbolic link, or skips the test where the system will not.
  bool makeSymlink(const fs::path& target, const fs::path& link) {
    std::error_code error;
    fs::create_symlink(target, link, error);
    return !error;
  }

  fs::path dir_;
  QRNString file_;
};

// ---- atomic replace and exclusive creation ------------------------------------------

struct WriteCase {
  const char* name;
  bool existing;
  bool exclusive;
  bool refused;
};

class AtomicWriteTest : public PlatformTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(AtomicWriteTest, LeavesTheNewContentOrTheOldAndNoTemporary) {
  const WriteCase& c = GetParam();
  if (c.existing) qrnWriteFileAtomic(file_, bytesOf("old content"));
  if (c.refused) {
    expectFailure([&] { qrnWriteFileAtomic(file_, bytesOf("new"), c.exclusive); }, file_);
    EXPECT_EQ(textOf(qrnReadFile(file_, 1024)), "old content");
  } else {
    qrnWriteFileAtomic(file_, bytesOf("new"), c.exclusive);
    EXPECT_EQ(textOf(qrnReadFile(file_, 1024)), "new");
  }
  EXPECT_TRUE(namesStartingWith(dir_, "token.tok.tmp").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, AtomicWriteTest,
                         ::testing::Values(WriteCase{"ReplaceExisting", true, false, false},
                                           WriteCase{"ReplaceMissing", false, false, false},
                                           WriteCase{"ExclusiveMissing", false, true, false},
                                           WriteCase{"ExclusiveExisting", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader never sees a half-written, empty or missing file while another
// thread replaces it over and over (a plain rename over an existing file
// would fail on Windows, a write in place would show partial content).
TEST_F(PlatformTest, ReadersSeeTheOldOrTheNewFileWhileItIsReplaced) {
  const std::string a(1000, 'a');
  const std::string b(3000, 'b');
  qrnWriteFileAtomic(file_, bytesOf(a));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::string bad;
  std::thread reader([&] {
    while (!done.load()) {
      try {
        const std::string got = textOf(qrnReadFile(file_, 1 << 20));
        if (got != a && got != b) {
          bad = "content of " + std::to_string(got.size()) + " bytes";
          done = true;
        }
      } catch (const QRNException& e) {
        bad = e.getMessage();
        done = true;
      }
      ++reads;
#ifdef _WIN32
      // A replace waits until no handle is open on the file (it retries):
      // a reader that never lets go would hold every writer off. Readers
      // of token files open, read and close.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
    }
  });
  std::string writeFailure;
  try {
    for (int i = 0; i < 100 && !done.load(); ++i) qrnWriteFileAtomic(file_, bytesOf(i % 2 ? a : b));
  } catch (const QRNException& e) {
    writeFailure = e.getMessage();
  }
  done = true;
  reader.join();
  EXPECT_EQ(writeFailure, "");
  EXPECT_EQ(bad, "");
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(namesStartingWith(dir_, "token.tok.tmp").empty());
}

// Every byte value, 0x1A and "\r\n" among them, comes back as written: no
// text mode anywhere (a Windows text-mode read stops at 0x1A).
TEST_F(PlatformTest, AllByteValuesRoundTrip) {
  QRNBuffer all;
  for (int round = 0; round < 3; ++round) {
    for (int v = 0; v < 256; ++v) {
      const uint8_t byte = static_cast<uint8_t>(v);
      all.append(&byte, 1);
    }
  }
  all.append(reinterpret_cast<const uint8_t*>("\r\n\n\x1a\r"), 5);
  qrnWriteFileAtomic(file_, all);
  const QRNBuffer back = qrnReadFile(file_, 4096);
  EXPECT_EQ(back.compare(all), 0);
  size_t size = 0;
  const QRNBuffer head = qrnReadFileHead(file_, 4096, 300, size);
  EXPECT_EQ(size, all.getLength());
  ASSERT_EQ(head.getLength(), 300u);
  EXPECT_EQ(std::memcmp(head.getValue(), all.getValue(), 300), 0);
  EXPECT_EQ(fs::file_size(pathOf(file_)), all.getLength());
}

TEST_F(PlatformTest, NonAsciiPathsAreUtf8) {
  const QRNString name = utf8(dir_) + "/t\xc3\xb6k\xc3\xa9n-\xe2\x82\xac.tok";
  qrnWriteFileAtomic(name, bytesOf("x"), true);
  EXPECT_TRUE(fs::exists(pathOf(name)));
  EXPECT_EQ(textOf(qrnReadFile(name, 16)), "x");
  EXPECT_EQ(qrn_access(name, 0), 0);
  EXPECT_TRUE(qrnFileStamp(name).exists);
  { const QRNFileLock lock(name + ".lock"); }
  EXPECT_TRUE(fs::exists(pathOf(name + ".lock")));
}

// ---- reading refuses what is not a regular file ------------------------------------------

TEST_F(PlatformTest, ReadingRefusesMissingDirectoryAndOversizedFiles) {
  expectFailure([&] { qrnReadFile(file_, 10); }, file_, "cannot open");
  expectFailure([&] { qrnReadFile(utf8(dir_), 10); }, utf8(dir_), "not a regular file");
  qrnWriteFileAtomic(file_, bytesOf("0123456789x"));
  expectFailure([&] { qrnReadFile(file_, 10); }, file_, "too large");
}

// ---- the stamp -----------------------------------------------------------------------

TEST_F(PlatformTest, TheStampChangesWhenTheFileIsReplacedAndOnlyThen) {
  EXPECT_EQ(qrnFileStamp(file_), QRNFileStamp{});
  qrnWriteFileAtomic(file_, bytesOf("same size"));
  const QRNFileStamp first = qrnFileStamp(file_);
  EXPECT_TRUE(first.exists);
  EXPECT_EQ(first.size, 9u);
  EXPECT_EQ(qrnFileStamp(file_), first);
  // Same content, same size, maybe the same time: the identity still differs.
  qrnWriteFileAtomic(file_, bytesOf("same size"));
  const QRNFileStamp second = qrnFileStamp(file_);
  EXPECT_TRUE(second.exists);
  EXPECT_NE(second, first);
  EXPECT_NE(second.inode, first.inode);
}

// ---- temporaries of writers that died ----------------------------------------------------

// What a writer that died leaves: its temporary file, which nobody locks.
TEST_F(PlatformTest, TheNextWriterRemovesTemporariesNobodyHolds) {
  struct Leftover {
    std::string name;
    bool removed;
  };
  const std::vector<Leftover> leftovers = {
      {"token.tok.tmpAbC123", true},    // a dead writer's
      {"token.tok.tmp12345", false},    // not six characters
      {"token.tok.tmp1234567", false},  // nor seven
      {"other.tok.tmpAbC123", false},   // another file's
      {"token.tok.tmpXYZ789", true},
  };
  for (const Leftover& l : leftovers) std::ofstream(dir_ / l.name) << "partial";
  qrnWriteFileAtomic(file_, bytesOf("content"));
  for (const Leftover& l : leftovers) EXPECT_EQ(!fs::exists(dir_ / l.name), l.removed) << l.name;
}

// A living writer's temporary (locked) stays; once its writer is gone
// (the lock released with the file) the next write removes it.
TEST_F(PlatformTest, ALivingWritersTemporaryStaysUntilItsWriterIsGone) {
  QRNString name;
  qrnplatform::File held = qrnplatform::createLockedTemporary(file_ + ".tmp", name);
  ASSERT_TRUE(held.isOpen()) << qrnplatform::errorText(qrnplatform::lastError());
  EXPECT_EQ(name.size(), file_.size() + 4 + qrnplatform::kTemporarySuffixLength);
  qrnWriteFileAtomic(file_, bytesOf("one"));
  EXPECT_TRUE(fs::exists(pathOf(name)));
  held = qrnplatform::File();
  qrnWriteFileAtomic(file_, bytesOf("two"));
  EXPECT_FALSE(fs::exists(pathOf(name)));
  EXPECT_EQ(textOf(qrnReadFile(file_, 16)), "two");
}

// The child: makes its locked temporary beside the file named by its
// argument, says so, and waits to be killed.
int holdTemporaryMain(const std::vector<std::string>& args) {
  QRNString name;
  const qrnplatform::File held = qrnplatform::createLockedTemporary(args.at(0) + ".tmp", name);
  const char ready = 'r';
  qrntest::writeToParent(&ready, 1);
  char never = 0;
  qrntest::readFromParent(&never, 1);
  return 0;
}
const qrntest::ChildRegistration kHoldTemporary("hold-temporary", &holdTemporaryMain);

TEST_F(PlatformTest, AKilledWritersTemporaryIsRemovedByTheNextWriter) {
  qrntest::ChildProcess child("hold-temporary", {file_});
  ASSERT_TRUE(child.started()) << child.error();
  ASSERT_EQ(child.receiveByte(30000), 'r');
  // Its lock keeps it while it lives.
  qrnWriteFileAtomic(file_, bytesOf("before"));
  ASSERT_EQ(namesStartingWith(dir_, "token.tok.tmp").size(), 1u);
  child.kill();
  ASSERT_TRUE(child.wait().killed);
  ASSERT_EQ(namesStartingWith(dir_, "token.tok.tmp").size(), 1u);
  qrnWriteFileAtomic(file_, bytesOf("after"));
  EXPECT_TRUE(namesStartingWith(dir_, "token.tok.tmp").empty());
  EXPECT_EQ(textOf(qrnReadFile(file_, 16)), "after");
}

// A symbolic link named like a temporary is neither followed nor taken for
// a writer's file: its target survives.
TEST_F(PlatformTest, TheCleanerNeverFollowsASymbolicLink) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep me";
  if (!makeSymlink(victim, dir_ / "token.tok.tmpLinked")) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  qrnWriteFileAtomic(file_, bytesOf("content"));
  EXPECT_TRUE(fs::exists(victim));
  std::ifstream in(victim);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

// ---- locks ----------------------------------------------------------------------------------

TEST_F(PlatformTest, AHeldLockMakesAnotherWaitAndFailWithTheDocumentedError) {
  const QRNString lockPath = file_ + ".lock";
  {
    const QRNFileLock first(lockPath);
    expectFailure([&] { QRNFileLock second(lockPath, 50); }, lockPath,
                  "lock file held too long by another process");
  }
  // Released with the first: the next one gets it at once.
  const QRNFileLock again(lockPath, 0);
  EXPECT_TRUE(fs::is_regular_file(pathOf(lockPath)));
}

// Refused without waiting (with the default wait a wait would hang the test).
TEST_F(PlatformTest, ALockPathThatIsNoRegularFileIsRefused) {
  const QRNString directory = utf8(dir_ / "adir");
  fs::create_directory(pathOf(directory));
  expectFailure([&] { QRNFileLock lock(directory); }, directory);

  const fs::path target = dir_ / "target";
  const QRNString link = utf8(dir_ / "link.lock");
  if (!makeSymlink(target, pathOf(link))) GTEST_SKIP() << "symbolic links cannot be made here";
  expectFailure([&] { QRNFileLock lock(link); }, link);
  EXPECT_FALSE(fs::exists(target)) << "the link was followed";
}

TEST_F(PlatformTest, WrittenFilesAndLockFilesAreTheOwnersOnly) {
  qrnWriteFileAtomic(file_, bytesOf("secret"));
  { const QRNFileLock lock(file_ + ".lock"); }
  for (const QRNString& path : {file_, file_ + ".lock"}) {
#if defined(_WIN32)
    std::wstring wide = pathOf(path).wstring();
    DWORD size = 0;
    GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    std::vector<unsigned char> sd(size);
    ASSERT_TRUE(size > 0 &&
                GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, sd.data(), size, &size));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    ACL* acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &acl, &defaulted));
    ASSERT_TRUE(present && acl != nullptr) << path << " is open to everyone";
    // Only the user may be let in; wine, which keeps permissions as POSIX
    // modes, shows SYSTEM on every file as well.
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(GetAce(acl, i, &ace));
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      EXPECT_TRUE(EqualSid(sid, currentUser()) || IsWellKnownSid(sid, WinLocalSystemSid))
          << path << ": entry " << i << " lets another in";
    }
#else
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
#endif
  }
}

// ---- paths --------------------------------------------------------------------------------

TEST(PlatformPathTest, FullPathsAreNormalisedBelowTheirRoot) {
  struct Case {
    const char* in;
    const char* out;
  };
  std::vector<Case> cases = {{"/a/./b/../c", "/a/c/"}, {"/../x//y/", "/x/y/"}, {"/", "/"}};
#if defined(_WIN32)
  cases.push_back({"C:\\a\\.\\b\\..\\c", "C:/a/c/"});
  cases.push_back({"C:/..\\x", "C:/x/"});
  cases.push_back({"\\\\host\\share\\d\\..", "//host/share/"});
#endif
  for (const Case& c : cases) {
    QRNString result;
    EXPECT_EQ(qrn_fullpath(c.in, result), 0);
    EXPECT_EQ(result, c.out) << c.in;
  }
  QRNString relative;
  EXPECT_EQ(qrn_fullpath("sub", relative), 0);
  EXPECT_GT(qrnplatform::absoluteRootLength(relative), 0u) << relative;
  EXPECT_EQ(relative.substr(relative.size() - 5), "/sub/");
}

TEST(PlatformPathTest, ExtensionsBelongToTheLastComponent) {
  struct Case {
    const char* in;
    const char* ext;
  };
  std::vector<Case> cases = {{"dir.d/name", ""}, {"dir/name.tok", ".tok"}, {"dir/.hidden", ""}};
#if defined(_WIN32)
  cases.push_back({"dir.d\\name", ""});
  cases.push_back({"C:\\dir\\.hidden", ""});
#endif
  for (const Case& c : cases) EXPECT_EQ(qrn_extnname(c.in), c.ext) << c.in;
}

// ---- times ----------------------------------------------------------------------------------

TEST(PlatformTimeTest, UtcTimesRoundTrip) {
  struct Case {
    int64_t seconds;
    int year, month, day, hour, minute, second, weekday, yearDay;
  };
  const Case cases[] = {
      {-631152000, 1950, 1, 1, 0, 0, 0, 0, 0},  // UTCTime's first year
      {0, 1970, 1, 1, 0, 0, 0, 4, 0},
      {951782400, 2000, 2, 29, 0, 0, 0, 2, 59},
      {2147483648, 2038, 1, 19, 3, 14, 8, 2, 18},      // past 32 bits
      {2524607999, 2049, 12, 31, 23, 59, 59, 5, 364},  // UTCTime's last second
      {2524608000, 2050, 1, 1, 0, 0, 0, 6, 0},         // GeneralizedTime from here
      {253402300799, 9999, 12, 31, 23, 59, 59, 5, 364},
  };
  for (const Case& c : cases) {
    std::tm tm{};
    ASSERT_TRUE(qrnplatform::utcBreakDown(c.seconds, tm)) << c.seconds;
    EXPECT_EQ(tm.tm_year + 1900, c.year) << c.seconds;
    EXPECT_EQ(tm.tm_mon + 1, c.month) << c.seconds;
    EXPECT_EQ(tm.tm_mday, c.day) << c.seconds;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.seconds;
    EXPECT_EQ(tm.tm_min, c.minute) << c.seconds;
    EXPECT_EQ(tm.tm_sec, c.second) << c.seconds;
    EXPECT_EQ(tm.tm_wday, c.weekday) << c.seconds;
    EXPECT_EQ(tm.tm_yday, c.yearDay) << c.seconds;
    EXPECT_EQ(qrnplatform::utcSeconds(tm), c.seconds) << c.year;
  }
}

TEST(PlatformTimeTest, OutOfRangeFieldsAreCarriedOver) {
  std::tm tm{};
  tm.tm_year = 2049 - 1900;
  tm.tm_mon = 12;  // January 2050
  tm.tm_mday = 1;
  EXPECT_EQ(qrnplatform::utcSeconds(tm), 2524608000);
  tm.tm_year = 1970 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 0;  // the last day of February 1970
  EXPECT_EQ(qrnplatform::utcSeconds(tm), 58 * 86400);
  tm.tm_mon = -1;  // December 1969
  tm.tm_mday = 31;
  tm.tm_hour = 24;  // the next day: 1970-01-01
  EXPECT_EQ(qrnplatform::utcSeconds(tm), 0);
}

TEST(PlatformTimeTest, TheExceptionTimeTextIsUtc) {
  EXPECT_EQ(qrn_ctime(-631152000), "Sun Jan 01 00:00:00 1950\n");
  EXPECT_EQ(qrn_ctime(253402300799), "Fri Dec 31 23:59:59 9999\n");
}

// ---- the mutexes ------------------------------------------------------------------------------

template <class M>
class PlatformMutexTest : public ::testing::Test {};
using Mutexes =
    ::testing::Types<qrnplatform::Mutex, qrnplatform::AdaptiveMutex, qrnplatform::SharedMutex>;
TYPED_TEST_SUITE(PlatformMutexTest, Mutexes);

TYPED_TEST(PlatformMutexTest, ExcludesOtherThreadsAndTryLockSaysWhetherItGotIt) {
  TypeParam mutex;
  ASSERT_TRUE(mutex.try_lock());
  bool otherGot = true;
  std::thread([&] { otherGot = mutex.try_lock(); }).join();
  EXPECT_FALSE(otherGot);
  mutex.unlock();
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        const std::lock_guard<TypeParam> lock(mutex);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

// The first lock of a fresh mutex, asked for by several threads at the
// same moment, excludes as every later one does (winpthreads' lazily built
// read-write lock let the losers of its build in without the lock).
TYPED_TEST(PlatformMutexTest, AFreshMutexExcludesWhenManyThreadsTakeItFirst) {
  constexpr int kRounds = 300;
  constexpr int kThreads = 8;
  int overlapping = 0;
  for (int round = 0; round < kRounds; ++round) {
    TypeParam mutex;
    std::atomic<bool> go{false};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        const std::lock_guard<TypeParam> lock(mutex);
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    if (overlapped) ++overlapping;
  }
  EXPECT_EQ(overlapping, 0) << "of " << kRounds << " rounds";
}

TEST(PlatformSharedMutexTest, SharedHoldersMeetAndExcludeAnExclusiveOne) {
  qrnplatform::SharedMutex mutex;
  mutex.lock_shared();
  bool otherShared = false;
  bool otherExclusive = true;
  std::thread([&] {
    otherShared = mutex.try_lock_shared();
    if (otherShared) mutex.unlock_shared();
    otherExclusive = mutex.try_lock();
  }).join();
  EXPECT_TRUE(otherShared);
  EXPECT_FALSE(otherExclusive);
  mutex.unlock_shared();

  mutex.lock();
  std::thread([&] { otherShared = mutex.try_lock_shared(); }).join();
  EXPECT_FALSE(otherShared);
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock_shared());
  mutex.unlock_shared();
}

}  // namespace
