// The tests' platform layer, the part that is the same on every system;
// platform/posix/ and platform/windows/ hold the rest (the build takes one).
#include "qrntestplatform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/qrntestsystem.h"

namespace qrntest {
namespace {

namespace fs = std::filesystem;

std::map<std::string, ChildFunction>& childFunctions() {
  static std::map<std::string, ChildFunction> functions;
  return functions;
}

bool gIsChild = false;

}  // namespace

// ---- directories and environment ------------------------------------------

std::string makeTempDirectory(const std::string& tag) {
  std::error_code ec;
  const std::optional<std::string> tmp = getEnv("TMPDIR");
  const fs::path base = tmp && !tmp->empty() ? fs::path(*tmp) : fs::temp_directory_path(ec);
  // A random name, retried while taken: create_directory does not replace.
  static unsigned counter = 0;
  const auto seed =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "-%lx-%llx-%u", processId(), seed % 0xFFFFFFFFull, ++counter);
    const fs::path dir = base / (tag + name);
    if (fs::create_directory(dir, ec)) {
      return fs::weakly_canonical(dir, ec).generic_string();
    }
    if (ec && ec != std::errc::file_exists) break;
  }
  std::fprintf(stderr, "cannot make a temporary directory in %s: %s\n", base.string().c_str(),
               ec.message().c_str());
  std::abort();
}

TempDir::TempDir(const std::string& tag) : path_(makeTempDirectory(tag)) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::optional<std::string> getEnv(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(getEnv(name_)) {
  set(value);
}
ScopedEnv::~ScopedEnv() { set(saved_); }
void ScopedEnv::set(const std::optional<std::string>& value) { setEnv(name_, value); }

// ---- libraries, processes, time -------------------------------------------

std::string executablePath() { return selfPath(); }

// ---- child processes: the child's side -------------------------------------

ChildRegistration::ChildRegistration(const char* name, ChildFunction fn) {
  childFunctions()[name] = fn;
}

bool isChildProcess() { return gIsChild; }

std::optional<int> runChildIfAsked(int argc, char** argv) {
  if (argc < 2 || std::strncmp(argv[1], kChildFlag, std::strlen(kChildFlag)) != 0) {
    return std::nullopt;
  }
  gIsChild = true;
  prepareChildStreams();
  const std::string name = argv[1] + std::strlen(kChildFlag);
  const auto found = childFunctions().find(name);
  if (found == childFunctions().end()) {
    std::fprintf(stderr, "no child function %s\n", name.c_str());
    return 125;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  const int status = found->second(args);
  std::fflush(nullptr);
  return status;
}

// ---- child processes: the parent's side ------------------------------------

std::vector<std::string> childCommand(const std::string& name,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> command{selfPath(), kChildFlag + name};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace qrntest
