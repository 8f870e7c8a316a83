// What the system-independent part of the tests' platform layer
// (qrntestplatform.cpp) takes from the system's part (posix/, windows/).
#ifndef QRN_TESTUTILS_PLATFORM_QRNTESTSYSTEM_H
#define QRN_TESTUTILS_PLATFORM_QRNTESTSYSTEM_H

#include <string>
#include <vector>

namespace qrntest {

// The first argument of a test program started again as a child, followed
// by the child function's name.
inline constexpr const char* kChildFlag = "--qrn-test-child=";

// The running program's file.
std::string selfPath();
// Sets up a child's standard input and output for the bytes it exchanges
// with its parent.
void prepareChildStreams();
// The command that starts this program again as the child function name
// with args.
std::vector<std::string> childCommand(const std::string& name,
                                      const std::vector<std::string>& args);

}  // namespace qrntest

#endif
