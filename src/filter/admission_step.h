// The filter's admission step: with a tree-ensemble model it adds probable
// unreported candidates to the rules' report and drops improbable reported
// ones, judging every candidate on the read hypergraph; with only the ledger
// switch it writes the candidates' feature table for inspection.
#pragma once

#include <string>

#include "core/core_error.h"
#include "filter/post_filter.h"
#include "postdb/post_processing.h"

namespace quilvane {

// Runs after the decision rows and before the whitelist; changes only
// `run.final_pass`.
Status post_filter_admission(const PostDB& db, const FilterParams& params, const std::string& output_file,
                             FilterRun& run);

}  // namespace quilvane
