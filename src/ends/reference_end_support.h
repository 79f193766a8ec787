// Reference end support: clusters at annotated transcript starts and ends
// that reads assigned to the transcript support but where the clustering
// found no peak nearby, with one row per added cluster in
// "reference_end_support.tsv". Reads the clustering stage's lists and
// indexes and extends them; touches nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "core/engine_config.h"
#include "core/types.h"
#include "ends/tss_tes_clustering.h"

namespace quilvane {

struct AnnotationIndex;
class IndexedFasta;

// The clustering stage's state that reference end support reads and extends.
struct ReferenceEndState {
  std::vector<TssTesCluster>& tss_clusters;
  std::vector<TssTesCluster>& tes_clusters;
  ClusterIndex& tss_index;
  ClusterIndex& tes_index;
  const ClusteringConfig& config;
  uint64_t dataset_count = 0;  // datasets of the run with reads
  uint64_t read_count = 0;     // reads given to the stage (TPM denominator)
  // Where the genome holds the reads' bases (ClusteringEngine::genome_held).
  std::function<bool(std::string_view chromosome, int64_t first, int64_t last)> genome_held = {};
};

// Adds the supported reference sites as clusters (ids after the largest
// existing one), writes their rows to `path` (the header always), then
// recomputes gene usage and rebuilds both indexes. A file that cannot be
// written fails with the `Io` kind.
Status write_reference_end_support(ReferenceEndState& state, const AnnotationIndex& index,
                                   std::span<const CompactRead> reads, const EndHints& hints,
                                   const CagePeaks* cage_peaks, const FeatureRegionIndex& features,
                                   IndexedFasta* genome, double max_frac_as, const std::string& path);

}  // namespace quilvane
