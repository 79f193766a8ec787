// The annotated forms around the filter, the two post steps that change the
// run database: the split of annotated transcripts whose reads leave their
// annotated ends (before the filter, post_processing_split.cpp) and the
// reclaim of annotated records in place of their end variant (after it,
// post_processing_reclaim.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "core/core_error.h"
#include "postdb/post_processing.h"

namespace quilvane {

// Replaces the abundance rows of `ids` by counts of their observed reads per
// (gene, transcript, dataset), appended in that order.
void rebuild_abundance_rows(PostDB& db, const IntSet& ids);

// Adds an end variant beside each annotated transcript whose reads both keep
// and leave its annotated ends, and moves the leaving reads onto it. Returns
// the number of records split.
uint64_t split_annotated_forms(PostDB& db, int64_t known_end_snap, int64_t known_end_max_extension,
                               double known_end_extension_min_fraction);

// Reports an annotated transcript in place of its best passing, compatible
// end variant and rewrites the whitelist. The whitelist is replaced before
// the database changes, so a failure leaves both as they were. Returns the
// number of records reclaimed.
Result<uint64_t> reclaim_annotated_records(PostDB& db, const std::string& whitelist_file);

}  // namespace quilvane
