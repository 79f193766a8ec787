// abundance.parquet of a run's results: the read count of each (gene,
// transcript, dataset) the run credited.
#pragma once

#include <cstdint>
#include <string>

#include "io/table_model.h"

namespace quilvane {

// gene_id int64, transcript_id int64, dataset utf8, count int64; none nullable.
const TableSchema& abundance_schema();

// One row of the table as the run database loads it.
struct AbundanceRecord {
  int64_t gene_id = 0;
  int64_t transcript_id = 0;
  std::string dataset;
  int64_t count = 0;
};

}  // namespace quilvane
