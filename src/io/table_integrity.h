// The checks a loader makes on the values of a stored table, beyond its
// columns and types: the ranges and links the steps after it rely on. Each
// failure is one `DatabaseIntegrity` error naming the table, the column and
// the row (counted from 0 in file order).
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/core_error.h"
#include "core/strfmt.h"

namespace quilvane {

// Positions a table may hold: the 32-bit range of the annotation's positions
// and of the BAM records a run takes. Sums and differences of two such
// positions, and of a position and a saturated window, stay inside 64 bits.
inline constexpr int64_t kLowestStoredPosition = std::numeric_limits<int32_t>::min();
inline constexpr int64_t kHighestStoredPosition = std::numeric_limits<int32_t>::max();

inline bool stored_position(int64_t position) {
  return position >= kLowestStoredPosition && position <= kHighestStoredPosition;
}

inline CoreError integrity_error(std::string_view table, std::string_view column, int64_t row,
                                 std::string_view what) {
  return CoreError::make(ErrorKind::DatabaseIntegrity, strfmt("{}: column {}, row {}: {}", table, column, row, what));
}

inline CoreError position_error(std::string_view table, std::string_view column, int64_t row, int64_t position) {
  return integrity_error(table, column, row,
                         strfmt("position {} outside the supported range {}..{}", position, kLowestStoredPosition,
                                kHighestStoredPosition));
}

// Dataset names and the id prefix become fields and lines of the text
// reports: a tab, CR or LF in them would split a row.
inline bool has_field_break(std::string_view text) { return text.find_first_of("\t\r\n") != std::string_view::npos; }

}  // namespace quilvane
