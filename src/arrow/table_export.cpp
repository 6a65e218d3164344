/*
 * Lays a table's columns out as Arrow buffers and hands them over as a stream that yields one
 * struct batch and then its end. export_table builds a TableBuffers once, and nothing changes it
 * after that. The stream state, each top-level schema and each array, children included, hold a
 * shared pointer to it, so the batch remains usable after the stream is released. The C callbacks
 * reach their state through private_data, and the release callbacks delete the holders found
 * there.
 */
#include "arrow/table_export.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "common/errors.hpp"

namespace lowlevel {

namespace {

// One column in Arrow layout. Every buffer holds at least one element, so
// that no buffer pointer is null even for an empty batch.
struct ColumnBuffers {
  std::string name;
  const char* format = "";  // a literal: Arrow format strings are static
  std::int64_t null_count = 0;
  std::vector<std::uint8_t> validity;  // empty: no nulls
  std::vector<std::int64_t> ints;
  std::vector<double> floats;
  std::vector<std::uint8_t> bits;
  std::vector<std::int32_t> offsets32;
  std::vector<std::int64_t> offsets64;
  std::vector<char> bytes;
  // Points into the vectors above. Moving a ColumnBuffers keeps the addresses right, as a moved
  // vector keeps its storage; those in a copy would still point into the original.
  std::vector<const void*> buffers;
};

struct TableBuffers {
  std::int64_t rows = 0;
  std::vector<ColumnBuffers> columns;
};

// The extra byte covers a remainder and keeps the result non-empty: 0 rows give 1 byte and 10 rows
// give 2, with row 9 at bit 1 of byte 1. flags needs at least rows entries.
std::vector<std::uint8_t> bitmap(std::size_t rows, const std::vector<std::uint8_t>& flags) {
  std::vector<std::uint8_t> bits(rows / 8 + 1, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    if (flags[i] != 0) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
  }
  return bits;
}

// Uses the column up, as numbers, name and validity are moved out of it. Slot 0 of buffers is the
// validity bitmap and stays null until the nulls are counted at the end.
ColumnBuffers lay_out(ExportColumn& column, std::size_t rows) {
  ColumnBuffers out;
  out.name = std::move(column.name);
  std::vector<std::uint8_t> present = std::move(column.present);
  switch (column.type) {
    case ExportColumn::Type::kInt64:
      require_invariant(column.ints.size() == rows, "export column of the wrong length");
      out.format = "l";
      out.ints = std::move(column.ints);
      // The added element belongs to no row; it gives the vector storage even with 0 rows. It has
      // to come before data() is taken, since push_back may move the storage.
      out.ints.push_back(0);
      out.buffers = {nullptr, out.ints.data()};
      break;
    case ExportColumn::Type::kFloat64:
      require_invariant(column.floats.size() == rows, "export column of the wrong length");
      out.format = "g";
      out.floats = std::move(column.floats);
      out.floats.push_back(0.0);
      out.buffers = {nullptr, out.floats.data()};
      break;
    case ExportColumn::Type::kBool:
      require_invariant(column.bools.size() == rows, "export column of the wrong length");
      out.format = "b";
      out.bits = bitmap(rows, column.bools);
      out.buffers = {nullptr, out.bits.data()};
      break;
    case ExportColumn::Type::kString: {
      const OptionalNames& strings = column.strings;
      require_invariant(strings.size() == rows, "export column of the wrong length");
      // Strings carry their own validity, which replaces the column's.
      present = strings.present;
      const std::size_t total = strings.texts.total_bytes();
      out.bytes.reserve(total + 1);
      for (std::size_t i = 0; i < rows; ++i) {
        out.bytes.insert(out.bytes.end(), strings[i].begin(), strings[i].end());
      }
      // Lies past the last offset, so it is part of no string; it keeps the buffer non-empty when
      // all strings are.
      out.bytes.push_back('\0');
      // 32-bit offsets while they suffice (the type every consumer knows),
      // 64-bit ones beyond.
      if (total <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        out.format = "u";
        out.offsets32.push_back(0);
        for (std::size_t i = 0; i < rows; ++i) {
          // A running sum: sizes 2, 0, 3 give offsets 0, 2, 2, 5, one more than there are rows.
          // The test of total keeps it within 32 bits.
          out.offsets32.push_back(out.offsets32.back() +
                                  static_cast<std::int32_t>(strings[i].size()));
        }
        out.buffers = {nullptr, out.offsets32.data(), out.bytes.data()};
      } else {
        out.format = "U";
        out.offsets64.push_back(0);
        for (std::size_t i = 0; i < rows; ++i) {
          out.offsets64.push_back(out.offsets64.back() +
                                  static_cast<std::int64_t>(strings[i].size()));
        }
        out.buffers = {nullptr, out.offsets64.data(), out.bytes.data()};
      }
      break;
    }
  }
  if (!present.empty()) {
    require_invariant(present.size() == rows, "export validity of the wrong length");
    for (const std::uint8_t p : present) out.null_count += p == 0 ? 1 : 0;
    // When all entries are present no bitmap is built, and the null in slot 0 says that all are
    // valid.
    if (out.null_count > 0) {
      out.validity = bitmap(rows, present);
      out.buffers[0] = out.validity.data();
    }
  }
  return out;
}

// --- Schemas -----------------------------------------------------------------

struct SchemaHolder {
  std::shared_ptr<const TableBuffers> table;  // owns the names
  std::vector<ArrowSchema> children;
  // These point into children, which must therefore not be resized once they are filled.
  std::vector<ArrowSchema*> child_pointers;
};

void release_leaf_schema(ArrowSchema* schema) {
  schema->release = nullptr;
}

void release_schema(ArrowSchema* schema) {
  auto* holder = static_cast<SchemaHolder*>(schema->private_data);
  // A consumer may have moved a child out, which leaves its release null, so such a child is
  // skipped. The child structs live in the holder, which is why it is deleted after the loop.
  for (ArrowSchema* child : holder->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  delete holder;
  schema->release = nullptr;
}

void fill_schema(const std::shared_ptr<const TableBuffers>& shared, ArrowSchema* out) {
  const TableBuffers& table = *shared;
  auto holder = std::make_unique<SchemaHolder>();
  holder->table = shared;
  holder->children.resize(table.columns.size());
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    const ColumnBuffers& column = table.columns[c];
    ArrowSchema& child = holder->children[c];
    // The name's pointer is taken only now that the table has its final place, because a short
    // string's characters move with the object. Columns are marked nullable whether or not they
    // hold nulls.
    child =
        ArrowSchema{column.format, column.name.c_str(), nullptr, ARROW_FLAG_NULLABLE, 0, nullptr,
                    nullptr,       release_leaf_schema, nullptr};
    holder->child_pointers.push_back(&child);
  }
  *out = ArrowSchema{"+s",
                     "",
                     nullptr,
                     0,
                     static_cast<std::int64_t>(table.columns.size()),
                     holder->child_pointers.data(),
                     nullptr,
                     release_schema,
                     holder.get()};
  // Ownership passes to out only here, after the last step that can throw; an earlier exception
  // frees the holder and leaves out untouched.
  holder.release();
}

// --- Arrays ------------------------------------------------------------------

struct ArrayHolder {
  std::shared_ptr<const TableBuffers> table;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_pointers;
  // A struct array has one buffer, its validity; null here means that no row is null as a whole.
  const void* struct_buffers[1] = {nullptr};
};

// Gives each child array its own share of the table, so a child that a consumer moves out stays
// usable after the batch is released.
struct LeafHolder {
  std::shared_ptr<const TableBuffers> table;
};

void release_leaf_array(ArrowArray* array) {
  delete static_cast<LeafHolder*>(array->private_data);
  array->release = nullptr;
}

void release_array(ArrowArray* array) {
  auto* holder = static_cast<ArrayHolder*>(array->private_data);
  for (ArrowArray* child : holder->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  delete holder;
  array->release = nullptr;
}

void fill_array(const std::shared_ptr<const TableBuffers>& table, ArrowArray* out) {
  auto holder = std::make_unique<ArrayHolder>();
  holder->table = table;
  holder->children.resize(table->columns.size());
  for (std::size_t c = 0; c < table->columns.size(); ++c) {
    const ColumnBuffers& column = table->columns[c];
    auto leaf = std::make_unique<LeafHolder>(LeafHolder{table});
    holder->children[c] = ArrowArray{table->rows,
                                     column.null_count,
                                     0,
                                     static_cast<std::int64_t>(column.buffers.size()),
                                     0,
                                     const_cast<const void**>(column.buffers.data()),
                                     nullptr,
                                     nullptr,
                                     release_leaf_array,
                                     leaf.release()};
    holder->child_pointers.push_back(&holder->children[c]);
  }
  *out = ArrowArray{table->rows,
                    0,
                    0,
                    1,
                    static_cast<std::int64_t>(table->columns.size()),
                    holder->struct_buffers,
                    holder->child_pointers.data(),
                    nullptr,
                    release_array,
                    holder.get()};
  holder.release();
}

// --- The stream --------------------------------------------------------------

struct StreamState {
  std::shared_ptr<const TableBuffers> table;
  bool batch_given = false;
};

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  // An exception must not cross the C interface. Filling the structs can fail only for want of
  // memory, hence the single error code.
  try {
    fill_schema(static_cast<StreamState*>(stream->private_data)->table, out);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* state = static_cast<StreamState*>(stream->private_data);
  if (state->batch_given) {
    // Zeroing leaves release null, which is how a consumer recognises the end of the stream.
    std::memset(out, 0, sizeof(*out));
    return 0;
  }
  try {
    fill_array(state->table, out);
    // Set only once the batch is filled, so a call that failed can be repeated.
    state->batch_given = true;
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

// No text is kept for errors, so a consumer has the returned code alone to go by.
const char* stream_get_last_error(ArrowArrayStream*) {
  return nullptr;
}

void stream_release(ArrowArrayStream* stream) {
  delete static_cast<StreamState*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

void export_table(std::vector<ExportColumn> columns, std::size_t rows, ArrowArrayStream* out) {
  auto table = std::make_shared<TableBuffers>();
  table->rows = static_cast<std::int64_t>(rows);
  table->columns.reserve(columns.size());
  for (ExportColumn& column : columns) table->columns.push_back(lay_out(column, rows));
  // The last allocation: out is written only after it, so a failure leaves out as it was. A table
  // with 0 rows still yields one batch, of length 0.
  auto state = std::make_unique<StreamState>();
  state->table = std::move(table);
  *out = ArrowArrayStream{stream_get_schema, stream_get_next, stream_get_last_error, stream_release,
                          state.release()};
}

}  // namespace lowlevel
