// The abundance table's schema.
#include "io/abundance_table.h"

namespace quilvane {

const TableSchema& abundance_schema() {
  // Built on the first call and shared by reference afterwards; C++ makes the initialisation of a
  // local static thread-safe.
  static const TableSchema schema = {
      {"gene_id", ColumnType::Int64, false},
      {"transcript_id", ColumnType::Int64, false},
      {"dataset", ColumnType::Utf8, false},
      {"count", ColumnType::Int64, false},
  };
  return schema;
}

}  // namespace quilvane
