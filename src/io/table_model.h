// The plain, column-oriented table model that every table of the system
// passes through on its way to or from a file: column types and specs,
// columns of plain vectors, tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilvane {

// Column types of the Parquet tables.
enum class ColumnType : uint8_t {
  Int64,      // 64-bit signed integer
  Int32,      // 32-bit signed integer
  Float64,    // 64-bit float
  Boolean,    // boolean
  Utf8,       // UTF-8 string
  ListInt64,  // list of 64-bit signed integers; element field "item", int64, nullable
  UInt32,     // 32-bit unsigned integer (tables of later subsystems)
  UInt64,     // 64-bit unsigned integer (tables of later subsystems)
  ListUtf8,   // list of UTF-8 strings; element field "item", utf8, nullable (written, not read)
  Float32,    // 32-bit float
};

const char* column_type_name(ColumnType type);

struct ColumnSpec {
  std::string name;
  ColumnType type = ColumnType::Int64;
  bool nullable = false;

  bool operator==(const ColumnSpec&) const = default;
};

// A table's schema: its columns in order. Tables carry no schema metadata.
using TableSchema = std::vector<ColumnSpec>;

// One column: its spec and one plain vector of values. Only the vector that
// matches `type` is used:
//   Int64 -> int64s, Int32 -> int32s, Float64 -> float64s, Float32 -> float32s,
//   Boolean -> bools (0 or 1), Utf8 -> strings, UInt32 -> uint32s, UInt64 -> uint64s,
//   ListInt64 -> list_offsets (rows + 1 entries, first 0) and list_values
//   (row r holds list_values[list_offsets[r] .. list_offsets[r + 1])),
//   ListUtf8 -> list_offsets and list_strings the same way.
// Validity: `validity` empty means every row holds a value; otherwise it has
// one entry per row, 0 for null. A null row still holds a placeholder in the
// value vector (0, false, "" or an empty list). Only nullable columns may hold
// nulls (a writer refuses others with the `Arrow` kind).
struct TableColumn {
  std::string name;
  ColumnType type = ColumnType::Int64;
  bool nullable = false;

  std::vector<int64_t> int64s;
  std::vector<int32_t> int32s;
  std::vector<double> float64s;
  std::vector<float> float32s;
  std::vector<uint8_t> bools;
  std::vector<std::string> strings;
  std::vector<uint32_t> uint32s;
  std::vector<uint64_t> uint64s;
  std::vector<int64_t> list_offsets;  // kept at {0} by the constructor for ListInt64
  std::vector<int64_t> list_values;
  std::vector<std::string> list_strings;
  std::vector<uint8_t> validity;

  TableColumn() = default;
  TableColumn(std::string column_name, ColumnType column_type, bool column_nullable = false);
  explicit TableColumn(const ColumnSpec& spec) : TableColumn(spec.name, spec.type, spec.nullable) {}

  ColumnSpec spec() const { return {name, type, nullable}; }
  // Number of rows of the column (the length of its value vector).
  size_t length() const;
  // Reserves room for `rows` rows in the value vector (and list offsets).
  void reserve(size_t rows);

  bool is_valid(size_t row) const { return validity.empty() || validity[row] != 0; }
  bool is_null(size_t row) const { return !is_valid(row); }
  bool has_nulls() const;

  // Appenders (the type must match the column's type).
  void append(int64_t value) { int64s.push_back(value); mark_valid(); }
  void append_int32(int32_t value) { int32s.push_back(value); mark_valid(); }
  void append_float64(double value) { float64s.push_back(value); mark_valid(); }
  void append_float32(float value) { float32s.push_back(value); mark_valid(); }
  void append_bool(bool value) { bools.push_back(value ? 1 : 0); mark_valid(); }
  void append_string(std::string_view value) { strings.emplace_back(value); mark_valid(); }
  void append_uint32(uint32_t value) { uint32s.push_back(value); mark_valid(); }
  void append_uint64(uint64_t value) { uint64s.push_back(value); mark_valid(); }
  void append_list(std::span<const int64_t> values);
  void append_string_list(std::span<const std::string> values);
  // Appends a null (a placeholder value of the column's type plus a 0 in `validity`).
  void append_null();
  template <typename T>
  void append_optional_string(const std::optional<T>& value) {
    if (value) append_string(*value); else append_null();
  }

  // Row r of a ListInt64 column.
  std::span<const int64_t> list_at(size_t row) const {
    return {list_values.data() + list_offsets[row], static_cast<size_t>(list_offsets[row + 1] - list_offsets[row])};
  }

 private:
  void mark_valid() { if (!validity.empty()) validity.push_back(1); }
};

// A table (or one record batch of a table): its columns in schema order, all
// of the same length.
struct Table {
  std::vector<TableColumn> columns;

  Table() = default;
  explicit Table(const TableSchema& schema);  // empty columns of the schema

  TableSchema schema() const;
  int64_t num_rows() const { return columns.empty() ? 0 : static_cast<int64_t>(columns[0].length()); }
  size_t num_columns() const { return columns.size(); }
  TableColumn& operator[](size_t i) { return columns[i]; }
  const TableColumn& operator[](size_t i) const { return columns[i]; }
  // The column with that name, or nullptr.
  const TableColumn* find(std::string_view name) const;
  TableColumn* find(std::string_view name);
  // Appends the rows of `other` (same schema) after the rows of this table.
  void append_rows(const Table& other);
};

// The rows of `table` whose entry in `keep` is not 0, in order (one entry per row).
Table filter_table_rows(const Table& table, std::span<const uint8_t> keep);

}  // namespace quilvane
