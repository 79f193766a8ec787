// end_variants.parquet: one uncompressed batch, sorted.
#include "io/end_variants.h"

#include <algorithm>
#include <vector>

namespace quilvane {

const TableSchema& end_variants_schema() {
  // Built at the first call and shared by reference afterwards. The order here fixes the column
  // numbers that write_end_variants fills by index.
  static const TableSchema schema = {
      {"transcript_id", ColumnType::Int64, false},
      {"parent_id", ColumnType::Int64, false},
      {"compatible", ColumnType::Boolean, false},
  };
  return schema;
}

Status write_end_variants(const std::string& path, std::span<const EndVariant> rows) {
  std::vector<EndVariant> sorted(rows.begin(), rows.end());
  // All three written columns take part in the comparison, so the row order in the file does not
  // depend on the input's: (7, 3, true) and (7, 3, false) come out with false first.
  std::stable_sort(sorted.begin(), sorted.end(), [](const EndVariant& a, const EndVariant& b) {
    if (a.transcript_id != b.transcript_id) return a.transcript_id < b.transcript_id;
    if (a.parent_id != b.parent_id) return a.parent_id < b.parent_id;
    return !a.compatible && b.compatible;
  });
  Table table(end_variants_schema());
  for (TableColumn& column : table.columns) column.reserve(sorted.size());
  for (const EndVariant& row : sorted) {
    table[0].append(row.transcript_id);
    table[1].append(row.parent_id);
    table[2].append_bool(row.compatible);
  }
  return write_batch_to_parquet(path, table, Compression::Uncompressed);
}

}  // namespace quilvane
