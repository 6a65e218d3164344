/*
 * Runs each registered test case whose name contains the first argument, turns an escaped
 * std::exception into a reported failure, and prints the totals.
 */
#include <cstring>
#include <exception>
#include <iostream>

#include "check.hpp"

int main(int argc, char** argv) {
  const char* filter = argc > 1 ? argv[1] : "";
  int passed = 0;
  int failed = 0;
  for (const auto& c : lowlevel::test::registry()) {
    if (std::strstr(c.name, filter) == nullptr) continue;
    lowlevel::test::failures_in_case() = 0;
    try {
      c.body();
    } catch (const std::exception& e) {
      lowlevel::test::report(c.name, 0,
                             std::string("uncaught exception: ") + e.what() +
                                 lowlevel::test::label_suffix(lowlevel::test::unwound_labels()));
    }
    lowlevel::test::unwound_labels().clear();
    if (lowlevel::test::failures_in_case() == 0) {
      ++passed;
    } else {
      ++failed;
      std::cout << "FAILED " << c.name << "\n";
    }
  }
  std::cout << passed << " passed, " << failed << " failed\n";
  // A filter that matches no case leaves both counts at zero, and that exits with 1 too.
  return failed == 0 && passed > 0 ? 0 : 1;
}
