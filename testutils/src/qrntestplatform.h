// What the tests need of the operating system, the same on Linux and
// Windows: temporary directories, environment variables, loading a shared
// library, the process id, UTC time, other processes, and child processes
// that run one registered function of the test executable itself.
//
// A child is this executable started again (posix_spawn of /proc/self/exe,
// CreateProcess of GetModuleFileName) with the arguments that make
// runChildIfAsked() run the child function registered under a name instead
// of the tests. It inherits the environment as it is at the start, and talks
// to its parent over its standard input and output, which are pipes; its
// standard error is the parent's. kill() ends it with no chance to clean up
// (SIGKILL, TerminateProcess).
#ifndef QRN_TESTUTILS_QRNTESTPLATFORM_H
#define QRN_TESTUTILS_QRNTESTPLATFORM_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qrntest {

// ---- directories and environment ------------------------------------------

// A fresh directory named after tag in TMPDIR (or the system's temporary
// directory), as a canonical path with '/' separators. Aborts the process
// when none can be made: no test can run then.
std::string makeTempDirectory(const std::string& tag);

// A fresh directory (makeTempDirectory), removed with its content on
// destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "qrnp11-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The variable's value, or nullopt when it is not set.
std::optional<std::string> getEnv(const std::string& name);
// Sets the variable or, with nullopt, removes it; for this process and the
// processes it starts afterwards.
void setEnv(const std::string& name, const std::optional<std::string>& value);

// Sets (or, with nullopt, unsets) one environment variable and restores the
// previous value on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

#ifdef _WIN32
// Whether the file's access list lets the process's user alone in: every
// entry that allows access names that user (or the system account, which
// can read any file anyway), and one does (Windows' form of mode 0600).
// nullopt when the list cannot be read.
std::optional<bool> grantsOnlyTheUser(const std::string& path);
#endif

// ---- libraries, processes, time -------------------------------------------

// A shared library loaded at once with all its symbols resolved (dlopen
// RTLD_NOW | RTLD_LOCAL, LoadLibrary). Unloaded on destruction unless
// keepLoaded() was called.
class SharedLibrary {
 public:
  explicit SharedLibrary(const std::string& path);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // Why loading failed; "" when it did not.
  const std::string& error() const { return error_; }
  // The exported symbol's address, or null.
  void* symbol(const char* name) const;
  void keepLoaded() { keep_ = true; }
  // The names in a Windows DLL's export table; nullopt elsewhere (nm -D
  // lists an ELF library's) and when the table does not read.
  std::optional<std::vector<std::string>> exportedNames() const;

 private:
  void* handle_ = nullptr;
  std::string error_;
  bool keep_ = false;
};

long processId();
// The path of this process's executable.
std::string executablePath();

// The seconds since the epoch of a broken-down UTC time (timegm).
std::int64_t utcSeconds(const std::tm& utc);

// Runs command[0] (a path) with the rest as arguments, standard input
// empty, standard output and error into outputFile; waits for its end.
// Returns its exit status, -1 when it did not exit by itself or could not
// be started (why, in *why when given).
int runAndWait(const std::vector<std::string>& command, const std::string& outputFile,
               std::string* why = nullptr);

// ---- child processes -------------------------------------------------------

// A child function gets the arguments given to ChildProcess and returns
// the child's exit status.
using ChildFunction = int (*)(const std::vector<std::string>& args);

// Registers fn under name, at namespace scope:
//   const qrntest::ChildRegistration kWriter("writer", &writerMain);
struct ChildRegistration {
  ChildRegistration(const char* name, ChildFunction fn);
};

// True in a process started as a child (before and while its function
// runs).
bool isChildProcess();

// The child's side of its pipes (standard input and output).
bool readFromParent(void* data, size_t size);  // exactly size bytes; false at end
bool writeToParent(const void* data, size_t size);
// Ends the process at once with status, running no exit handler.
[[noreturn]] void quickExit(int status);
// Ends the process as ChildProcess::kill() does; its parent's wait() says
// killed.
[[noreturn]] void killSelf();

// The parent's side of one child. A child still running at destruction is
// killed.
class ChildProcess {
 public:
  ChildProcess(const std::string& name, const std::vector<std::string>& args = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False when the child could not be started (why: error()).
  bool started() const;
  const std::string& error() const { return error_; }
  long id() const;

  bool send(const void* data, size_t size);
  // Exactly size bytes; false at end of the child's output.
  bool receive(void* data, size_t size);
  // The child's next byte (0..255), kEnd at end of its output, kTimedOut
  // when none came within timeoutMs.
  static constexpr int kEnd = -1;
  static constexpr int kTimedOut = -2;
  int receiveByte(int timeoutMs);
  // No more input: the child reads end of file.
  void closeInput();

  // How the child ended.
  struct Exit {
    bool killed = false;  // by kill() or killSelf()
    int status = -1;      // exit status when it ended by itself
  };
  // Ends the child at once; a child that had already ended by itself is
  // left as it was (wait() tells).
  void kill();
  Exit wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

// For main(), before anything else: in a process started as a child, runs
// its function and returns its exit status; otherwise nullopt. The test
// executables' main (qrntestmain.cpp) runs the tests then.
std::optional<int> runChildIfAsked(int argc, char** argv);

}  // namespace qrntest

#endif
