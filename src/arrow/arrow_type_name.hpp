// The name of an Arrow type, for messages: a column of a type that cannot
// hold names is refused with the name its producer would show.
//
// Only the schema is read, and it is not trusted: a missing format or child
// prints as "?", nesting deeper than 16 levels as "...", and a struct or
// union lists at most 8 fields. Thread-safe: a pure function.
#pragma once

#include <string>

#include "arrow/c_data.hpp"

namespace lowlevel {

// The type a schema describes, written as Arrow writes it ("int64",
// "large_string", "list<item: string>", "dictionary<values=string,
// indices=int32>"); a format it does not know is shown as given.
std::string arrow_type_name(const ArrowSchema& schema);

}  // namespace lowlevel
