// main() of the test executables: a process started as a child runs its
// child function and never reaches the test runner.
#include <gtest/gtest.h>

#include "qrntestplatform.h"

int main(int argc, char** argv) {
  if (const auto status = qrntest::runChildIfAsked(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
