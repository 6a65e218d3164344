// Failures that cross engine boundaries.
//
// The engine never talks to Python. It reports a broken internal invariant by
// throwing InternalError, which carries the failure text and the source
// location it was raised from; the binding layer turns it into the module's
// internal-error exception after writing a short report to stderr.
// Exhausted memory travels as std::bad_alloc and becomes MemoryError.
//
// Thread-safe: the types are plain values.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace lowlevel {

class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& what,
                         std::source_location where = std::source_location::current())
      : std::runtime_error(what), where_(where) {}

  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// A parameter outside the range the engine accepts. The caller is at fault,
// not the engine, so the binding raises it as ValueError with this text.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An input larger than the engine's data model can hold (for instance more
// distinct names than 32-bit indices can number): a caller's fault too.
class LimitError : public ArgumentError {
 public:
  using ArgumentError::ArgumentError;
};

// Throws InternalError with `what` unless `condition` holds. Used for
// invariants that validated arguments can never break.
inline void require_invariant(bool condition, const char* what,
                              std::source_location where = std::source_location::current()) {
  if (!condition) throw InternalError(what, where);
}

}  // namespace lowlevel
