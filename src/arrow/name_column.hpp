// Reading a column of names out of Arrow C data (arrow/c_data.hpp).
//
// A column arrives as one array with its schema, or as a stream of arrays
// (the chunks of a chunked column). Its type must be string, large_string or
// string_view, or the null type (every entry null); a struct with exactly one
// such field (a one-column table, as a query result comes) is read as that
// field, its own nulls included. Entries are appended in order to an
// OptionalNames: a null becomes an absent entry, a value a copy of its bytes,
// so nothing refers to the producer's buffers once reading returns.
//
// Nothing a producer hands over is trusted. Every length, offset, buffer
// count, child count, view and buffer index is checked before a byte it
// points at is read, and every present value must be valid UTF-8. Buffer
// sizes are not part of the interface: the reader reads only within the
// sizes the Arrow format implies for what it has checked (validity bits up
// to offset + length, offsets up to offset + length + 1 entries, string data
// up to the last offset, variadic data up to the sizes given with it).
//
// Ownership: the functions move the structs they are given (the caller's
// copies are left released) and release every schema, array and stream
// exactly once, on every path out, failures included. The error texts name
// positions counted from the column's first entry across chunks.
//
// Cost: one pass over the validity bits, offsets or views and the string
// bytes; no allocation per entry beyond the growth of `out`.
//
// Thread-safety: none needed; the functions share nothing. A stream's
// callbacks run on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "arrow/c_data.hpp"
#include "common/optional_names.hpp"

namespace lowlevel {

class ArrowReadError : public std::runtime_error {
 public:
  enum class Kind {
    kUnsupportedType,  // the column's type cannot hold names; text names the type
    kNull,             // a null where nulls are not allowed; position set
    kInvalidUtf8,      // a value that is not UTF-8; position and bytes set
    kInvalidData,      // the producer broke the format; text says how
    kStreamFailed,     // a stream callback returned an error; code is its errno
  };

  ArrowReadError(Kind kind, const std::string& what, std::size_t position = 0, int code = 0,
                 std::string bytes = {})
      : std::runtime_error(what),
        kind_(kind),
        position_(position),
        code_(code),
        bytes_(std::move(bytes)) {}

  Kind kind() const noexcept { return kind_; }
  std::size_t position() const noexcept { return position_; }
  int code() const noexcept { return code_; }
  // The offending value's bytes (kInvalidUtf8).
  const std::string& bytes() const noexcept { return bytes_; }

 private:
  Kind kind_;
  std::size_t position_;
  int code_;
  std::string bytes_;
};

struct NameColumnOptions {
  bool nulls_allowed = true;
};

// Reads every array of `stream` (moved from) into `out`. Throws
// ArrowReadError; std::bad_alloc when the column does not fit in memory.
void read_name_stream(ArrowArrayStream* stream, const NameColumnOptions& options,
                      OptionalNames& out);

// Reads one array with its schema (both moved from) into `out`.
void read_name_array(ArrowSchema* schema, ArrowArray* array, const NameColumnOptions& options,
                     OptionalNames& out);

}  // namespace lowlevel
