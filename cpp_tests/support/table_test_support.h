// Helpers of the table I/O tests: results that must be values, statuses
// that must be ok, and small tables and texts to write.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/core_error.h"
#include "core/types.h"
#include "io/table_model.h"

namespace test_support {

template <typename T>
T must(quilvane::Result<T> result) {
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : quilvane::format_core_error(result.error()));
  return std::move(result).value();
}

inline void expect_ok(const quilvane::Status& status) {
  EXPECT_TRUE(status.ok()) << (status.ok() ? "" : quilvane::format_core_error(status.error()));
}

// One int64 column "x" holding 0 .. rows - 1.
inline quilvane::Table int_table(int64_t rows) {
  quilvane::Table table({{"x", quilvane::ColumnType::Int64, false}});
  table[0].int64s.resize(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) table[0].int64s[static_cast<size_t>(i)] = i;
  return table;
}

inline quilvane::SharedText text(const std::string& value) { return std::make_shared<const std::string>(value); }

}  // namespace test_support
