// The file watch: every kind of change to a watched file or its directories,
// made by another process that has ended, shows at the next poll; changes
// to other names in the same directory do not; a path that cannot be
// watched says so; a forked child never takes the parent's events. The
// other processes are this executable started again (qrntestplatform.h).
// Windows has no file watch: there every path must say it is not watched.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/qrnwatch.h"
#include "qrntestplatform.h"

namespace {

namespace fs = std::filesystem;

void write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "no file watch on Windows (FileWatchOnWindows.NoPathIsWatched)";
#endif
    root_ = qrntest::makeTempDirectory("qrnwatch");
    fs::create_directories(dir());
    write(file(), "first");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string dir() const { return root_ + "/a/b"; }
  std::string file() const { return dir() + "/token.tok"; }

  std::string root_;
};

std::string dirOf(const std::string& f) { return fs::path(f).parent_path().string(); }

struct ChangeCase {
  const char* name;
  void (*change)(const std::string& file);
  bool concerns;
};
const ChangeCase kChanges[] = {
    {"written in place", [](const std::string& f) { write(f, "second"); }, true},
    {"appended to", [](const std::string& f) { std::ofstream(f, std::ios::app) << "more"; }, true},
    {"truncated", [](const std::string& f) { fs::resize_file(f, 1); }, true},
    {"replaced by a rename over it",
     [](const std::string& f) {
       write(f + ".tmp", "replaced");
       std::rename((f + ".tmp").c_str(), f.c_str());
     },
     true},
    {"deleted", [](const std::string& f) { std::remove(f.c_str()); }, true},
    {"renamed away", [](const std::string& f) { std::rename(f.c_str(), (f + ".old").c_str()); },
     true},
    {"permissions changed",
     [](const std::string& f) {
       fs::permissions(f, fs::perms::owner_read, fs::perm_options::replace);
     },
     true},
    {"written through another name",
     [](const std::string& f) {
       const std::string other = dirOf(dirOf(f)) + "/hardlink";
       fs::create_hard_link(f, other);
       write(other, "through the link");
     },
     true},
    {"its directory renamed", [](const std::string& f) { fs::rename(dirOf(f), dirOf(f) + ".old"); },
     true},
    {"a directory above renamed and another put in its place",
     [](const std::string& f) {
       const std::string above = dirOf(dirOf(f));
       fs::rename(above, above + ".old");
       fs::create_directories(dirOf(f));
       write(f, "new tree");
     },
     true},
    {"its directory's permissions changed",
     [](const std::string& f) {
       fs::permissions(dirOf(f), fs::perms::owner_all, fs::perm_options::replace);
     },
     true},
    {"another file of the directory written",
     [](const std::string& f) { write(dirOf(f) + "/other", "x"); }, false},
    {"a temporary file beside it made and removed",
     [](const std::string& f) {
       write(f + ".tmpXYZ", "x");
       std::remove((f + ".tmpXYZ").c_str());
     },
     false},
    {"another directory above written",
     [](const std::string& f) { write(dirOf(dirOf(f)) + "/other", "x"); }, false},
};

// Makes change args[0] of kChanges to the file args[1].
int changeChild(const std::vector<std::string>& args) {
  kChanges[std::stoul(args.at(0))].change(args.at(1));
  return 0;
}
const qrntest::ChildRegistration kChangeChild("filewatch-change", &changeChild);

// Writes args[1] into the file args[0].
int writeChild(const std::vector<std::string>& args) {
  write(args.at(0), args.at(1));
  return 0;
}
const qrntest::ChildRegistration kWriteChild("filewatch-write", &writeChild);

// Runs the child function name with args and waits for its end.
void inAnotherProcess(const std::string& name, const std::vector<std::string>& args) {
  qrntest::ChildProcess child(name, args);
  ASSERT_TRUE(child.started()) << child.error();
  const qrntest::ChildProcess::Exit exit = child.wait();
  ASSERT_TRUE(!exit.killed && exit.status == 0) << "status " << exit.status;
}

TEST_F(FileWatchTest, EveryChangeOfTheFileShowsAtTheNextPollAndOthersDoNot) {
  for (size_t i = 0; i < std::size(kChanges); ++i) {
    const ChangeCase& c = kChanges[i];
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    QRNFileWatch watch;
    const QRNFileWatch::Id id = watch.add(file());
    watch.poll();
    const uint64_t before = watch.generation(id);
    ASSERT_NE(before, QRNFileWatch::kUnwatched);
    watch.poll();
    EXPECT_EQ(watch.generation(id), before) << "nothing happened";
    inAnotherProcess("filewatch-change", {std::to_string(i), file()});
    watch.poll();
    // kUnwatched (the directory went away) tells the caller to look.
    const uint64_t after = watch.generation(id);
    EXPECT_EQ(after != before, c.concerns);
    if (after == QRNFileWatch::kUnwatched) continue;
    // Watching goes on, also where the change made the watches be set up
    // again: a later write to whatever now has the name shows.
    const uint64_t later = watch.generation(id);
    inAnotherProcess("filewatch-write", {file(), "later"});
    watch.poll();
    EXPECT_NE(watch.generation(id), later) << "a write after the change";
  }
}

TEST_F(FileWatchTest, AMissingFileIsWatchedForItsCreation) {
  std::remove(file().c_str());
  QRNFileWatch watch;
  const QRNFileWatch::Id id = watch.add(file());
  watch.poll();
  const uint64_t before = watch.generation(id);
  ASSERT_NE(before, QRNFileWatch::kUnwatched);
  inAnotherProcess("filewatch-write", {file(), "created"});
  watch.poll();
  EXPECT_NE(watch.generation(id), before);
}

TEST_F(FileWatchTest, PathsThatCannotBeWatchedSaySo) {
  fs::create_symlink(file(), dir() + "/link.tok");
  fs::create_directory_symlink(dir(), root_ + "/linkdir");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"relative path", "token.tok"},
      {"a \"..\" component", dir() + "/../b/token.tok"},
      {"a \".\" component", dir() + "/./token.tok"},
      {"directory missing", root_ + "/missing/token.tok"},
      {"the file a symbolic link", dir() + "/link.tok"},
      {"a directory a symbolic link", root_ + "/linkdir/token.tok"},
  };
  QRNFileWatch watch;
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    const QRNFileWatch::Id id = watch.add(path);
    watch.poll();
    EXPECT_EQ(watch.generation(id), QRNFileWatch::kUnwatched);
    watch.remove(id);
  }
  EXPECT_EQ(watch.generation(12345), QRNFileWatch::kUnwatched) << "unknown id";
}

TEST_F(FileWatchTest, RemovedPathsStopCountingAndOthersGoOn) {
  const std::string second = dir() + "/second.tok";
  write(second, "x");
  QRNFileWatch watch;
  const QRNFileWatch::Id one = watch.add(file());
  const QRNFileWatch::Id two = watch.add(second);
  watch.remove(one);
  EXPECT_EQ(watch.generation(one), QRNFileWatch::kUnwatched);
  const uint64_t before = watch.generation(two);
  write(second, "y");
  watch.poll();
  EXPECT_NE(watch.generation(two), before) << "the directory's watch was kept for the other";
}

// A poll begun after a ticket serves its holder (several threads' calls
// share one read of the queue); without one, pollSince reads the queue and
// sees every change made before the ticket.
TEST_F(FileWatchTest, PollSinceSharesPollsBegunAfterTheTicket) {
  QRNFileWatch watch;
  const QRNFileWatch::Id id = watch.add(file());
  watch.poll();
  const uint64_t g0 = watch.generation(id);
  ASSERT_NE(g0, QRNFileWatch::kUnwatched);

  const uint64_t t1 = watch.ticket();
  write(file(), "changed after the first ticket");
  watch.pollSince(t1);
  const uint64_t g1 = watch.generation(id);
  EXPECT_NE(g1, g0) << "no poll since the ticket: this one reads the queue";

  const uint64_t t2 = watch.ticket();
  watch.poll();  // another thread's, begun after t2
  const uint64_t g2 = watch.generation(id);
  write(file(), "changed after that poll");
  watch.pollSince(t2);
  EXPECT_EQ(watch.generation(id), g2) << "served by the poll begun after t2";

  watch.pollSince(watch.ticket());
  EXPECT_NE(watch.generation(id), g2) << "a later ticket reads the queue again";
}

// The child shares the parent's inotify queue at fork: if it read it, the
// parent would never see the change made before the child's polls.
TEST_F(FileWatchTest, AForkedChildNeverTakesTheParentsEvents) {
#ifndef _WIN32
  QRNFileWatch watch;
  const QRNFileWatch::Id id = watch.add(file());
  watch.poll();
  const uint64_t before = watch.generation(id);
  write(file(), "changed before the fork");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its own queue: the change counts as seen, and a later one shows too.
    watch.pollSince(watch.ticket());
    const uint64_t inChild = watch.generation(id);
    if (inChild == QRNFileWatch::kUnwatched || inChild == before) ::_exit(1);
    write(file(), "changed in the child");
    watch.poll();
    if (watch.generation(id) == inChild) ::_exit(2);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  watch.pollSince(watch.ticket());
  EXPECT_NE(watch.generation(id), before) << "the child took the parent's events";
#endif
}

#ifdef _WIN32
// Without a file watch every path, also one that plainly exists and changes,
// answers kUnwatched, so that callers look the file up at every use; a
// number that stayed while the file changed would hide the change.
TEST(FileWatchOnWindows, NoPathIsWatched) {
  const qrntest::TempDir dir("qrnwatch");
  const std::string path = dir.file("token.tok");
  write(path, "first");
  QRNFileWatch watch;
  const QRNFileWatch::Id id = watch.add(path);
  watch.poll();
  EXPECT_EQ(watch.generation(id), QRNFileWatch::kUnwatched);
  inAnotherProcess("filewatch-write", {path, "second"});
  watch.pollSince(watch.ticket());
  EXPECT_EQ(watch.generation(id), QRNFileWatch::kUnwatched);
}
#endif

}  // namespace
