// Reports over a loaded run database: the dataset summary
// (post_processing_summary.cpp), the GTF (post_processing_gtf.cpp), the read
// annotations (post_processing_read_annot.cpp) and the pruning of the cluster
// directory (post_processing_clusters.cpp). They only read the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "core/gtf_values.h"
#include "core/hash_maps.h"
#include "io/observed_table.h"
#include "io/read_annot_table.h"
#include "postdb/post_processing.h"

namespace quilvane {


// "{prefix}_quilvane_summary.tsv": one line per dataset; returns its path.
Result<std::string> post_summarize(const PostDB& db, const std::string& output_prefix);

// The known-end rule of the GTF's first and last exons.
struct KnownEndParams {
  int64_t known_end_snap = 25;
  int64_t known_end_max_extension = 25;
  double known_end_extension_min_fraction = 0.5;
  bool known_ends_as_annotated = false;
};
// True keeps the annotated end, false takes the read-derived `site`.
// `direction` is -1 for the feature's low coordinate, +1 for its high one;
// `label` is the TSS region label (poly(A) ends pass none).
bool keep_annotated_end(const PostDB& db, int64_t transcript_id, const KnownEndParams& params, int64_t site,
                        int64_t annotated_end, int direction, std::optional<std::string_view> label,
                        double fraction);
// "{prefix}_quilvane.gtf"; returns its path.
Result<std::string> post_gtf(const PostDB& db, const std::string& output_prefix,
                             const std::optional<std::string>& whitelist_file, double known_end_extension_min_fraction,
                             bool observed_only, int64_t known_end_snap, int64_t known_end_max_extension,
                             bool known_ends_as_annotated);

// What every row of a read-annotation chunk is built from besides the run
// database.
struct ReadAnnotInputs {
  // The texts of one gene or transcript id, formed once for all its reads.
  struct ModelTexts {
    std::string id;                // format_gene_id / format_transcript_id
    std::string_view name;         // the name table's entry, else `id`
    std::string_view novelty;      // else "Novel"
    std::string_view strand;       // genes: "+" or "-", "+" for a gene the database lacks
    std::string_view ism_subtype;  // transcripts
    std::optional<int32_t> n_exons;  // transcripts of the database
  };
  using ModelSlots = FlatTable<int64_t, uint32_t, std::equal_to<>>;

  std::string genome_build;
  // Every gene and transcript id of the database and of the reads; the
  // deques keep the texts in place for the views.
  std::deque<ModelTexts> genes;
  std::deque<ModelTexts> transcripts;
  ModelSlots gene_slots;
  ModelSlots transcript_slots;
  std::vector<uint8_t> dataset_texts;     // by text id: 1 for a dataset of the run
  std::optional<IntSet> whitelist;
  std::optional<IntMap<AlternativeEnds>> end_sites;
  FracAGate gate;
  bool emit_tsv = true;
};
// The chunk's rows in read order, built on the process-wide pool; a read of
// no dataset of the run has no row. `names[i]` is the name of `reads[i]`.
std::vector<ReadAnnotRow> format_read_annot_rows(const PostDB& db, std::span<const PostObservedRead> reads,
                                                 std::span<const std::string> names, const ReadAnnotInputs& inputs);
// Reads per chunk of post_read_annot.
inline constexpr size_t kReadAnnotChunk = 262144;

struct ReadAnnotPaths {
  std::string tsv;  // empty without the text table
  std::string parquet;
};
Result<ReadAnnotPaths> post_read_annot(const PostDB& db, const std::string& output_prefix,
                                       const std::string& genome_build, double max_frac_a,
                                       const std::optional<std::string>& whitelist_file, bool split_unsupported,
                                       int64_t frac_a_annotated_end_window, bool emit_tsv);

// Peak sites kept by the pruning, under the chromosome and strand ("+" or
// "-") of the reads that carry them, and by position alone for cluster lines
// that name no chromosome and strand.
struct SurvivingSites {
  struct KeyHash {
    size_t operator()(const std::pair<uint64_t, int64_t>& key) const {
      return static_cast<size_t>(hash_mix(key.first * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(key.second)));
    }
  };
  TextMap<uint32_t> chromosomes;  // chromosome text -> its number in the keys
  // (chromosome number × 2 + 1 on the minus strand, site)
  std::unordered_set<std::pair<uint64_t, int64_t>, KeyHash> located;
  IntSet positions;

  void add(std::string_view chromosome, std::string_view strand, int64_t site);
  bool contains(std::string_view chromosome, std::string_view strand, int64_t site) const;
};
// Stages the rewrite of a cluster BED file in `staged`, keeping the lines
// whose peak (4th field) survives and every line without a numeric peak;
// returns the lines removed. A missing file is left alone (0).
Result<size_t> prune_cluster_bed(const std::string& path, const SurvivingSites& sites, ReplacingFiles& staged);
// Stages the cluster table keeping the TSS and TES rows whose peak survives.
Status prune_cluster_table(const std::string& path, const SurvivingSites& tss, const SurvivingSites& tes,
                           ReplacingFiles& staged);
// Prunes the files of the run's cluster directory (cluster_directory_of); a
// file among them that resolves outside that directory is refused before any
// work (`Configuration`, naming it). The directory's lock is held from the
// check of its run stamp to the commit, so that a run replacing it waits.
Status post_prune_clusters(const PostDB& db, const std::string& whitelist_file);

}  // namespace quilvane
