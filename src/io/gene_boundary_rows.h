// The rows of gene_starts.parquet / gene_ends.parquet one by one, checked as
// read_gene_boundaries (io/model_tables.h) checks them, for a reader that
// files them its own way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "io/parquet_io.h"
#include "io/table_integrity.h"

namespace quilvane {

// Hands each row to `file(gene, position, vertex)` in file order. Given
// `links`, a row whose position is not a stored one or whose vertex is no
// location (0, a transcript without exons, passes) fails `DatabaseIntegrity`.
template <typename File>
Status for_each_gene_boundary(const std::string& path, const TableLinks* links, File&& file) {
  QV_ASSIGN_OR_RETURN(std::vector<Table> batches,
                      read_checked_batches(path, {{0, ColumnType::Int64}, {1, ColumnType::Int64}, {2, ColumnType::Int64}}, 3));
  int64_t rows_before = 0;
  for (const Table& batch : batches) {
    const size_t rows = static_cast<size_t>(batch.num_rows());
    const std::vector<int64_t>& genes = batch[0].int64s;
    const std::vector<int64_t>& positions = batch[1].int64s;
    const std::vector<int64_t>& vertices = batch[2].int64s;
    for (size_t r = 0; r < rows; ++r) {
      if (links != nullptr && (!stored_position(positions[r]) ||
                               (vertices[r] != 0 && !links->has_location(vertices[r])))) [[unlikely]] {
        const TableRow at{path, rows_before + static_cast<int64_t>(r)};
        QV_TRY(check_position(at, "position", positions[r]));
        QV_TRY(links->check_vertex(at, "vertex_id", vertices[r], true));
      }
      file(genes[r], positions[r], vertices[r]);
    }
    rows_before += batch.num_rows();
  }
  return ok_status();
}

}  // namespace quilvane
