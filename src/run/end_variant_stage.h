// The end-variant stage of a run: the state of one `create_end_variants`
// call (the kept reads grouped by their TSS and TES clusters, the variants,
// swaps and contradicted annotated ids decided on them) and the small records
// it keeps. Shared by annotation_engine_variants.cpp, which groups the reads
// and decides, and annotation_engine_variants_apply.cpp, which resolves the
// contradicted ids and moves the reads and counts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/attribute_interner.h"
#include "index/annotation_hypergraph.h"
#include "run/annotation_engine.h"

namespace quilvane::end_variant_detail {

// A pair of optional cluster ids; an absent id sorts before any present one.
struct PairKey {
  std::optional<int64_t> tss;
  std::optional<int64_t> tes;
  bool operator==(const PairKey&) const = default;
  bool operator<(const PairKey& other) const {
    if (tss != other.tss) return tss < other.tss;  // nullopt < any value
    return tes < other.tes;
  }
};

struct EndPairGroup {
  PairKey key;
  std::optional<int64_t> tss_peak;
  std::optional<int64_t> tes_peak;
  uint64_t reads = 0;
  uint64_t tailed_reads = 0;
  uint64_t capped_reads = 0;
  std::map<std::string, uint64_t> dataset_reads;
  std::map<int32_t, uint64_t> exon_count_reads;

  void merge(const EndPairGroup& other) {
    reads += other.reads;
    tailed_reads += other.tailed_reads;
    capped_reads += other.capped_reads;
    for (const auto& [dataset, count] : other.dataset_reads) dataset_reads[dataset] += count;
    for (const auto& [exons, count] : other.exon_count_reads) exon_count_reads[exons] += count;
  }
  // The exon count with most reads (ties: the smallest) and its reads.
  std::pair<int32_t, uint64_t> main_exon_count() const {
    std::pair<int32_t, uint64_t> best{0, 0};
    for (const auto& [exons, count] : exon_count_reads)
      if (count > best.second) best = {exons, count};
    return best;
  }
};
using TranscriptGroups = std::map<PairKey, EndPairGroup>;

struct Variant {
  PairKey key;
  int64_t id = 0;
  int64_t parent = 0;
  int64_t gene = 0;
  uint64_t reads = 0;
  std::map<std::string, uint64_t> dataset_reads;
  std::optional<int64_t> tss_peak;
  std::optional<int64_t> tes_peak;
};

struct AnnotatedEnds {
  int64_t tss = 0;
  int64_t tes = 0;
  int64_t gene = 0;
  bool minus() const { return tss > tes; }
};

struct DistinguishingEnds {
  bool has_upstream = false;
  int64_t upstream_position = 0;
  bool has_downstream = false;
  int64_t downstream_position = 0;
};

struct Contradicted {
  PairKey dominant;
  int64_t transcript_id = 0;
  uint64_t reads = 0;
};

struct AbsorptionCounters {
  uint64_t shared_end = 0, singleton = 0, none_cluster = 0, capped_start = 0, minor_cluster = 0, annotated_end = 0,
           structure_guard = 0, lacking_tails = 0;
};

// The abundance counts with the dataset texts the run's reads share.
struct Abundance {
  AbundanceCounts& counts;
  std::map<std::string, SharedText> datasets;

  int64_t& at(int64_t gene, int64_t transcript, const std::string& dataset) {
    auto found = datasets.find(dataset);
    SharedText text = found != datasets.end() ? found->second : std::make_shared<const std::string>(dataset);
    return counts[AbundanceKey{gene, transcript, text}];
  }
  // Moves every entry of a transcript in `renames` onto its new id (counts
  // added), in one pass over the counts.
  void rename(const IdMap& renames) {
    std::vector<std::pair<AbundanceKey, int64_t>> moved;
    for (auto it = counts.begin(); it != counts.end();) {
      auto found = renames.find(it->first.transcript_id);
      if (found != renames.end()) {
        moved.emplace_back(AbundanceKey{it->first.gene_id, found->second, it->first.dataset}, it->second);
        it = counts.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [key, count] : moved) counts[key] += count;
  }
};

// The state of one call.
class EndVariantStage {
 public:
  EndVariantStage(const EngineState& engine, const ClusteringConfig& config, EndRunModes modes,
                  std::vector<CompactRead>& reads, std::span<const uint8_t> full_length_flags,
                  std::vector<ReadEndSupport>& end_support, NovelModelSet& models, IdMap& merged_transcripts)
      : engine_(engine),
        index_(*engine.index),
        config_(config),
        modes_(modes),
        reads_(reads),
        flags_(full_length_flags),
        support_(end_support),
        models_(models),
        merged_(merged_transcripts),
        abundance_{models.abundance_counts, {}},
        annotated_base_(engine.index->annotated_id_counters.transcripts),
        distance_(config.tss_tes_distance),
        contradiction_distance_(config.end_contradiction_distance) {
    const std::string* last = nullptr;  // reads of a dataset come together
    for (const CompactRead& read : reads) {
      if (read.dataset() == last) continue;
      last = read.dataset();
      if (abundance_.datasets.find(*read.dataset()) == abundance_.datasets.end())
        abundance_.datasets.emplace(*read.dataset(), interned_name_text(read.dataset()));
    }
  }

  uint64_t run();

 private:
  bool kept(size_t i) const { return i < flags_.size() && flags_[i] == 1; }
  bool eligible(size_t i) const {
    return kept(i) && ((reads_[i].hint_flags & 1) == 0 || reads_[i].transcript_id > annotated_base_);
  }
  const ReadEndSupport* support(size_t i) const { return i < support_.size() ? &support_[i] : nullptr; }
  PairKey pair_of(size_t i) const {
    const ReadEndSupport* s = support(i);
    return s == nullptr ? PairKey{} : PairKey{s->tss_cluster_id, s->tes_cluster_id};
  }

  void exclude_upstream_unclustered();
  void build_groups();
  void cross_parent_merge();
  void find_annotated_ends();
  const std::optional<InnerChain>& inner_chain(int64_t transcript_id);
  IntMap<std::vector<int64_t>> annotated_by_gene() const;
  void find_distinguishing_ends();
  bool ends_agree(int64_t transcript_id, std::optional<int64_t> tss_peak, std::optional<int64_t> tes_peak) const;
  int end_score(int64_t transcript_id, std::optional<int64_t> tss_peak, std::optional<int64_t> tes_peak) const;
  void decide_transcript(int64_t transcript_id, TranscriptGroups& groups);
  void decide_group(int64_t transcript_id, const EndPairGroup& dominant, const EndPairGroup& group,
                    uint64_t transcript_reads, std::vector<size_t>& own_variants);
  void decide_annotated_identity(int64_t transcript_id, const EndPairGroup& dominant, size_t group_count,
                                 const std::vector<size_t>& own_variants);
  void print_absorption_lines() const;
  void resolve_contradicted();
  std::optional<std::pair<uint64_t, int64_t>> find_join_target(int64_t candidate, const Contradicted& contradicted);
  std::optional<NovelTranscript> parent_model(int64_t parent, const IntMap<size_t>& novel_records) const;
  void apply();

  const EngineState& engine_;
  const AnnotationIndex& index_;
  const ClusteringConfig& config_;
  const EndRunModes modes_;
  std::vector<CompactRead>& reads_;
  std::span<const uint8_t> flags_;
  std::vector<ReadEndSupport>& support_;
  NovelModelSet& models_;
  IdMap& merged_;
  Abundance abundance_;
  const int64_t annotated_base_;
  const int64_t distance_;
  const int64_t contradiction_distance_;

  std::vector<uint8_t> upstream_;            // per read: left out as upstream-unclustered
  IntMap<TranscriptGroups> groups_;          // by transcript id
  IntMap<int64_t> gene_of_;                  // transcript -> gene of its first grouped read
  std::map<int64_t, AnnotatedEnds> annotated_ends_;
  std::unordered_map<int64_t, std::optional<InnerChain>> inner_chains_;
  IntMap<DistinguishingEnds> distinguishing_;
  // transcript -> pair -> variant id; dominant groups per transcript.
  IntMap<std::map<PairKey, int64_t>> redirects_;
  IntMap<PairKey> dominant_pair_;
  std::vector<Variant> variants_;  // creation order
  std::vector<EndVariant> rows_;
  std::vector<std::pair<int64_t, int64_t>> swaps_;
  IntMap<int64_t> swap_partner_;
  std::vector<Contradicted> contradicted_;
  std::vector<std::pair<int64_t, int64_t>> joins_;          // contradicted -> target
  std::vector<std::pair<int64_t, int64_t>> new_transcripts_;  // contradicted -> new id
  std::vector<EndVariant> contradicted_rows_;
  AbsorptionCounters counters_;
};

}  // namespace quilvane::end_variant_detail
