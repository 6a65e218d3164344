// A minimal self-registering test harness for the engine's native tests, so
// they build with nothing but the standard library.
//
//   TEST_CASE(chacha_rfc_vector) { CHECK_EQ(a, b); }
//
// The runner (tests/native/main.cpp) runs every case, or those whose name
// contains argv[1], and prints one line per failure plus "N passed, N failed".
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace lowlevel::test {

struct Case {
  const char* name;
  std::function<void()> body;
};

inline std::vector<Case>& registry() {
  static std::vector<Case> cases;
  return cases;
}

inline int& failures_in_case() {
  static int n = 0;
  return n;
}

struct Registrar {
  Registrar(const char* name, std::function<void()> body) {
    registry().push_back({name, std::move(body)});
  }
};

template <class T>
std::string show(const T& v) {
  std::ostringstream out;
  if constexpr (requires { out << v; }) {
    out << v;
  } else {
    out << "<value>";
  }
  return out.str();
}

inline void report(const char* file, int line, const std::string& text) {
  ++failures_in_case();
  std::cout << "  " << file << ":" << line << ": " << text << "\n";
}

}  // namespace lowlevel::test

#define LL_CAT2(a, b) a##b
#define LL_CAT(a, b) LL_CAT2(a, b)

#define TEST_CASE(name)                                                     \
  static void name();                                                       \
  static ::lowlevel::test::Registrar LL_CAT(registrar_, name)(#name, name); \
  static void name()

#define CHECK(cond)                                                                \
  do {                                                                             \
    if (!(cond)) ::lowlevel::test::report(__FILE__, __LINE__, "CHECK(" #cond ")"); \
  } while (0)

#define CHECK_EQ(a, b)                                                                        \
  do {                                                                                        \
    const auto& ll_a_ = (a);                                                                  \
    const auto& ll_b_ = (b);                                                                  \
    if (!(ll_a_ == ll_b_))                                                                    \
      ::lowlevel::test::report(__FILE__, __LINE__,                                            \
                               "CHECK_EQ(" #a ", " #b "): " + ::lowlevel::test::show(ll_a_) + \
                                   " != " + ::lowlevel::test::show(ll_b_));                   \
  } while (0)

#define CHECK_THROWS(expr, Type)                                                      \
  do {                                                                                \
    bool ll_thrown_ = false;                                                          \
    try {                                                                             \
      (void)(expr);                                                                   \
    } catch (const Type&) {                                                           \
      ll_thrown_ = true;                                                              \
    }                                                                                 \
    if (!ll_thrown_)                                                                  \
      ::lowlevel::test::report(__FILE__, __LINE__, "expected " #Type " from " #expr); \
  } while (0)
