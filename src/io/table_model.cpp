// The table model: columns of plain vectors and the tables made of them.
#include "io/table_model.h"

#include <algorithm>
#include <utility>

namespace quilvane {

// Holds the behaviour of typed columns and of the tables built from them. A column's type selects
// which of its vectors holds the values, so the functions here mostly switch on it, and a new type
// needs a case in each of those switches. Validity is created late: it stays empty until a first
// null arrives, and from then on it grows by one entry per row. Filtering copies row by row
// through the appenders, while joining two tables copies whole vectors and so has to fix up
// validity and list offsets itself.
const char* column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return "int64";
    case ColumnType::Int32: return "int32";
    case ColumnType::Float64: return "float64";
    case ColumnType::Boolean: return "boolean";
    case ColumnType::Utf8: return "utf8";
    case ColumnType::ListInt64: return "list<int64>";
    case ColumnType::UInt32: return "uint32";
    case ColumnType::UInt64: return "uint64";
    case ColumnType::ListUtf8: return "list<utf8>";
    case ColumnType::Float32: return "float32";
  }
  return "unknown";
}

TableColumn::TableColumn(std::string column_name, ColumnType column_type, bool column_nullable)
    : name(std::move(column_name)), type(column_type), nullable(column_nullable) {
  // A list column of n rows holds n + 1 offsets, so even an empty one needs the leading 0. Other
  // types leave the offsets empty.
  if (type == ColumnType::ListInt64 || type == ColumnType::ListUtf8) list_offsets.push_back(0);
}

// Counts rows from the value vector and not from validity, which may be empty while rows exist.
size_t TableColumn::length() const {
  switch (type) {
    case ColumnType::Int64: return int64s.size();
    case ColumnType::Int32: return int32s.size();
    case ColumnType::Float64: return float64s.size();
    case ColumnType::Boolean: return bools.size();
    case ColumnType::Utf8: return strings.size();
    case ColumnType::ListInt64:
    // Offsets {0, 2, 5} describe two rows. A default-constructed column whose type is set
    // afterwards may have no offsets, and the test keeps the unsigned subtraction from wrapping.
    case ColumnType::ListUtf8: return list_offsets.empty() ? 0 : list_offsets.size() - 1;
    case ColumnType::UInt32: return uint32s.size();
    case ColumnType::UInt64: return uint64s.size();
    case ColumnType::Float32: return float32s.size();
  }
  return 0;
}

void TableColumn::reserve(size_t rows) {
  switch (type) {
    case ColumnType::Int64: int64s.reserve(rows); break;
    case ColumnType::Int32: int32s.reserve(rows); break;
    case ColumnType::Float64: float64s.reserve(rows); break;
    case ColumnType::Boolean: bools.reserve(rows); break;
    case ColumnType::Utf8: strings.reserve(rows); break;
    case ColumnType::ListInt64:
    // Only the offsets can be sized from the row count; the number of list elements is not known
    // here, so their vector grows as lists arrive.
    case ColumnType::ListUtf8: list_offsets.reserve(rows + 1); break;
    case ColumnType::UInt32: uint32s.reserve(rows); break;
    case ColumnType::UInt64: uint64s.reserve(rows); break;
    case ColumnType::Float32: float32s.reserve(rows); break;
  }
}

// An empty validity gives false. A filled one must still be scanned, because it may consist of
// ones only.
bool TableColumn::has_nulls() const {
  return std::any_of(validity.begin(), validity.end(), [](uint8_t v) { return v == 0; });
}

// The elements go in before the offset, because the offset is the element count after them:
// offsets {0, 2} and a list of three become {0, 2, 5}. An empty span repeats the last offset and
// so adds a valid, empty row. The span must not view this column's own list_values, since the
// insertion may move them.
void TableColumn::append_list(std::span<const int64_t> values) {
  if (list_offsets.empty()) list_offsets.push_back(0);
  list_values.insert(list_values.end(), values.begin(), values.end());
  list_offsets.push_back(static_cast<int64_t>(list_values.size()));
  mark_valid();
}

void TableColumn::append_string_list(std::span<const std::string> values) {
  if (list_offsets.empty()) list_offsets.push_back(0);
  list_strings.insert(list_strings.end(), values.begin(), values.end());
  list_offsets.push_back(static_cast<int64_t>(list_strings.size()));
  mark_valid();
}

void TableColumn::append_null() {
  // The first null turns validity on by giving each earlier row a 1. This must precede the
  // placeholder, which length() would otherwise count: three values give {1, 1, 1}, and the final
  // push makes it {1, 1, 1, 0}.
  if (validity.empty()) validity.assign(length(), 1);
  switch (type) {
    case ColumnType::Int64: int64s.push_back(0); break;
    case ColumnType::Int32: int32s.push_back(0); break;
    case ColumnType::Float64: float64s.push_back(0.0); break;
    case ColumnType::Boolean: bools.push_back(0); break;
    case ColumnType::Utf8: strings.emplace_back(); break;
    case ColumnType::ListInt64:
      if (list_offsets.empty()) list_offsets.push_back(0);
      // Repeating the current element count makes the null row an empty list, so the offsets stay
      // at rows + 1 entries.
      list_offsets.push_back(static_cast<int64_t>(list_values.size()));
      break;
    case ColumnType::ListUtf8:
      if (list_offsets.empty()) list_offsets.push_back(0);
      list_offsets.push_back(static_cast<int64_t>(list_strings.size()));
      break;
    case ColumnType::UInt32: uint32s.push_back(0); break;
    case ColumnType::UInt64: uint64s.push_back(0); break;
    case ColumnType::Float32: float32s.push_back(0.0f); break;
  }
  validity.push_back(0);
}

Table::Table(const TableSchema& schema) {
  columns.reserve(schema.size());
  for (const ColumnSpec& spec : schema) columns.emplace_back(spec);
}

TableSchema Table::schema() const {
  TableSchema out;
  out.reserve(columns.size());
  for (const TableColumn& column : columns) out.push_back(column.spec());
  return out;
}

// Searches in column order, so the first of several equal names wins. The pointer leads into
// `columns` and is invalid once that vector reallocates.
const TableColumn* Table::find(std::string_view name) const {
  for (const TableColumn& column : columns)
    if (column.name == name) return &column;
  return nullptr;
}

TableColumn* Table::find(std::string_view name) {
  for (TableColumn& column : columns)
    if (column.name == name) return &column;
  return nullptr;
}

namespace {

template <typename T>
void append_vector(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// Pairs the columns by position, not by name, and the type of the receiving column decides which
// vector is copied.
void Table::append_rows(const Table& other) {
  // A table without columns takes over the other one whole, schema included.
  if (columns.empty()) {
    *this = other;
    return;
  }
  for (size_t c = 0; c < columns.size() && c < other.columns.size(); ++c) {
    TableColumn& to = columns[c];
    const TableColumn& from = other.columns[c];
    // Read before any values are copied, because it must count only the old rows when validity is
    // filled in below.
    const size_t before = to.length();
    // If neither side tracks validity, none is created. Otherwise the side without it is written
    // out as ones: three plain rows followed by rows with {1, 0} give {1, 1, 1, 1, 0}.
    if (!from.validity.empty() || !to.validity.empty()) {
      if (to.validity.empty()) to.validity.assign(before, 1);
      if (from.validity.empty()) to.validity.insert(to.validity.end(), from.length(), 1);
      else append_vector(to.validity, from.validity);
    }
    switch (to.type) {
      case ColumnType::Int64: append_vector(to.int64s, from.int64s); break;
      case ColumnType::Int32: append_vector(to.int32s, from.int32s); break;
      case ColumnType::Float64: append_vector(to.float64s, from.float64s); break;
      case ColumnType::Boolean: append_vector(to.bools, from.bools); break;
      case ColumnType::Utf8: append_vector(to.strings, from.strings); break;
      case ColumnType::ListInt64: {
        if (to.list_offsets.empty()) to.list_offsets.push_back(0);
        // Taken before the elements are appended, since it is where the incoming ones will start.
        // With 5 elements present, incoming offsets {0, 2, 3} add 7 and 8.
        const int64_t base = static_cast<int64_t>(to.list_values.size());
        const int64_t from_base = from.list_offsets.empty() ? 0 : from.list_offsets[0];
        // Starts at 1 because the end of the last existing row already serves as the start of the
        // first new one.
        for (size_t r = 1; r < from.list_offsets.size(); ++r)
          to.list_offsets.push_back(base + from.list_offsets[r] - from_base);
        append_vector(to.list_values, from.list_values);
        break;
      }
      case ColumnType::UInt32: append_vector(to.uint32s, from.uint32s); break;
      case ColumnType::UInt64: append_vector(to.uint64s, from.uint64s); break;
      case ColumnType::Float32: append_vector(to.float32s, from.float32s); break;
      case ColumnType::ListUtf8: {
        if (to.list_offsets.empty()) to.list_offsets.push_back(0);
        // The same shift as for ListInt64, measured against list_strings.
        const int64_t base = static_cast<int64_t>(to.list_strings.size());
        const int64_t from_base = from.list_offsets.empty() ? 0 : from.list_offsets[0];
        for (size_t r = 1; r < from.list_offsets.size(); ++r)
          to.list_offsets.push_back(base + from.list_offsets[r] - from_base);
        append_vector(to.list_strings, from.list_strings);
        break;
      }
    }
  }
}

// `keep` drives the loop, so it must not have more entries than the table has rows.
Table filter_table_rows(const Table& table, std::span<const uint8_t> keep) {
  Table out(table.schema());
  for (size_t c = 0; c < table.num_columns(); ++c) {
    const TableColumn& from = table[c];
    TableColumn& to = out[c];
    for (size_t r = 0; r < keep.size(); ++r) {
      if (keep[r] == 0) continue;
      // Nulls are handled before the type switch so that the copy gets its own 0 in validity. If
      // no null row is kept, the output's validity stays empty.
      if (from.is_null(r)) {
        to.append_null();
        continue;
      }
      switch (from.type) {
        case ColumnType::Int64: to.append(from.int64s[r]); break;
        case ColumnType::Int32: to.append_int32(from.int32s[r]); break;
        case ColumnType::Float64: to.append_float64(from.float64s[r]); break;
        case ColumnType::Float32: to.append_float32(from.float32s[r]); break;
        case ColumnType::Boolean: to.append_bool(from.bools[r] != 0); break;
        case ColumnType::Utf8: to.append_string(from.strings[r]); break;
        case ColumnType::UInt32: to.append_uint32(from.uint32s[r]); break;
        case ColumnType::UInt64: to.append_uint64(from.uint64s[r]); break;
        case ColumnType::ListInt64: to.append_list(from.list_at(r)); break;
        case ColumnType::ListUtf8: {
          // The two offsets bound the row's strings. Equal offsets give an empty span, which is
          // appended as an empty list and not as a null.
          const auto first = static_cast<size_t>(from.list_offsets[r]);
          const auto last = static_cast<size_t>(from.list_offsets[r + 1]);
          to.append_string_list(std::span<const std::string>(from.list_strings.data() + first, last - first));
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace quilvane
