// A minimal self-registering test harness for the engine's native tests, so
// they build with nothing but the standard library.
//
//   TEST_CASE(chacha_rfc_vector) { CHECK_EQ(a, b); }
//
// The runner (tests/native/main.cpp) runs every case, or those whose name
// contains argv[1], and prints one line per failure plus "N passed, N failed".
//
// A test that loops over cases names the one it is on, so that a failure
// says which:
//
//   for (const Shape& s : shapes) {
//     CASE_LABEL("names=", s.names, " bands=", s.bands);
//     CHECK_EQ(...);  // on failure: "... [in case names=40 bands=8]"
//
// Labels nest (outer loop first). One that an exception unwinds is kept, and
// the runner prints it with the uncaught exception. CHECKs and labels belong
// to the thread that runs the test case.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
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
  out << std::boolalpha;
  if constexpr (requires {
                  v.has_value();
                  *v;
                }) {
    return v.has_value() ? show(*v) : std::string("none");
  } else if constexpr (requires { out << v; }) {
    out << v;
  } else {
    out << "<value>";
  }
  return out.str();
}

// The labels of the cases the running test is in, outermost first.
inline std::vector<std::string>& case_labels() {
  static std::vector<std::string> labels;
  return labels;
}

// The labels an escaping exception unwound, outermost first; the runner
// reports them with the exception and clears them.
inline std::vector<std::string>& unwound_labels() {
  static std::vector<std::string> labels;
  return labels;
}

inline std::string label_suffix(const std::vector<std::string>& labels) {
  if (labels.empty()) return "";
  std::string out = " [in case ";
  for (std::size_t i = 0; i < labels.size(); ++i) out += (i == 0 ? "" : " / ") + labels[i];
  return out + "]";
}

class CaseLabel {
 public:
  template <class... Parts>
  explicit CaseLabel(const Parts&... parts) : exceptions_(std::uncaught_exceptions()) {
    unwound_labels().clear();  // any there were unwound by an exception since caught
    case_labels().push_back((show(parts) + ...));
  }
  ~CaseLabel() {
    if (std::uncaught_exceptions() > exceptions_) {
      unwound_labels().insert(unwound_labels().begin(), case_labels().back());
    }
    case_labels().pop_back();
  }
  CaseLabel(const CaseLabel&) = delete;
  CaseLabel& operator=(const CaseLabel&) = delete;

 private:
  int exceptions_;
};

inline void report(const char* file, int line, const std::string& text) {
  ++failures_in_case();
  std::cout << "  " << file << ":" << line << ": " << text << label_suffix(case_labels()) << "\n";
}

}  // namespace lowlevel::test

#define LL_CAT2(a, b) a##b
#define LL_CAT(a, b) LL_CAT2(a, b)

#define TEST_CASE(name)                                                     \
  static void name();                                                       \
  static ::lowlevel::test::Registrar LL_CAT(registrar_, name)(#name, name); \
  static void name()

// Names the case of a loop for the rest of the enclosing block: the parts
// (strings, numbers, optionals, anything printable) are joined as written.
#define CASE_LABEL(...) \
  const ::lowlevel::test::CaseLabel LL_CAT(ll_case_label_, __LINE__)(__VA_ARGS__)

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
