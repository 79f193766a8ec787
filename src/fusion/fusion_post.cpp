// post_fusions: the segments of the run, fusion calling and every fusion
// output, in order.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/logger.h"
#include "core/strfmt.h"
#include "fusion/fusion.h"
#include "fusion/place/fusion_place.h"
#include "fusion/rescue/fusion_rescue.h"
#include "io/genome_fasta.h"

namespace quilvane {

namespace {

// A dataset name is a column suffix ("reads_{}") and a text field; names that
// collide with fixed columns or break rows are refused before any output.
Status check_dataset_names(const std::vector<ChimericSegment>& segments, const FusionParams& params) {
  auto refuse = [](std::string_view name) {
    return CoreError::make(ErrorKind::Configuration,
                           strfmt("dataset name \"{}\" cannot name a fusion report column (\"split\", \"spanning\" "
                                  "and \"compatible\" are taken; tabs and line breaks are not allowed)",
                                  name));
  };
  std::unordered_set<std::string_view> seen;
  for (const ChimericSegment& segment : segments)
    if (seen.insert(segment.dataset).second && is_unusable_dataset_name(segment.dataset)) return refuse(segment.dataset);
  if (params.rescue_bams)
    for (const auto& [dataset, path] : *params.rescue_bams)
      if (is_unusable_dataset_name(dataset)) return refuse(dataset);
  return ok_status();
}

// The genome and the rescue BAMs are opened once, with their indexes, before
// anything is written: a wrong path or a missing index would otherwise switch
// the paralog tests and the rescue off without a word.
Status check_sequence_inputs(const FusionParams& params) {
  if (!params.genome_fasta) return ok_status();
  Result<IndexedFasta> fasta = open_indexed_fasta(*params.genome_fasta);
  if (!fasta.ok())
    return CoreError::make(ErrorKind::Configuration, strfmt("cannot open genome_fasta {}: {}", *params.genome_fasta,
                                                            format_core_error(fasta.error())));
  if (params.rescue_bams)
    for (const auto& [dataset, path] : *params.rescue_bams) QV_TRY(open_rescue_bam(path, *params.genome_fasta));
  return ok_status();
}

// A genome or rescue BAM that names none of the annotation's chromosomes
// (another assembly's names, say) places or rescues nothing; the call goes
// on as before, with one warning for each such file.
void warn_if_no_shared_chromosome(const PostDB& db, const FusionParams& params) {
  std::unordered_set<std::string_view> chromosomes;
  for (const PostGene& gene : db.genes) chromosomes.insert(gene.chromosome);
  if (chromosomes.empty()) return;
  auto warn = [&](const char* what, const std::string& path) {
    log_warn("[Fusion] Warning: {} {} names none of the annotation's {} chromosomes", what, path, chromosomes.size());
  };
  if (params.genome_fasta) {
    Result<IndexedFasta> fasta = open_indexed_fasta(*params.genome_fasta);
    if (fasta.ok() && std::none_of(chromosomes.begin(), chromosomes.end(), [&](std::string_view chromosome) {
          return fasta_has_sequence(*fasta, chromosome);
        }))
      warn("genome_fasta", *params.genome_fasta);
  }
  if (params.rescue_bams) {
    for (const auto& [dataset, path] : *params.rescue_bams) {
      Result<std::vector<std::string>> names = open_rescue_bam(path, params.genome_fasta.value_or(""));  // a failure is reported where it is read
      if (names.ok() && std::none_of(names->begin(), names->end(),
                                     [&](const std::string& name) { return chromosomes.contains(name); }))
        warn("rescue BAM", path);
    }
  }
}

// Drops the segments that placed parts replace (same read, dataset and read
// interval), keeping the rest in order, then appends the placed parts in
// their order. One pass over the list through a map keyed by read name.
void merge_placed_parts(std::vector<ChimericSegment>& segments, PlacementOutput&& placement) {
  if (!placement.superseded.empty()) {
    std::unordered_map<std::string_view, std::vector<const SupersededSegment*>> replaced;
    for (const SupersededSegment& key : placement.superseded) replaced[key.read_name].push_back(&key);
    auto keep_unreplaced_segment = [&](const ChimericSegment& segment) {
      auto entries = replaced.find(segment.read_name);
      if (entries == replaced.end()) return true;
      for (const SupersededSegment* key : entries->second)
        if (key->dataset == segment.dataset && key->query_start == segment.query_start &&
            key->query_end == segment.query_end)
          return false;
      return true;
    };
    std::vector<ChimericSegment> kept;
    kept.reserve(segments.size() + placement.parts.size());
    for (ChimericSegment& segment : segments)
      if (keep_unreplaced_segment(segment)) kept.push_back(std::move(segment));
    segments = std::move(kept);
  }
  segments.reserve(segments.size() + placement.parts.size());
  std::move(placement.parts.begin(), placement.parts.end(), std::back_inserter(segments));
}

// Every file the reports write, for the check against the inputs.
std::vector<std::string> fusion_output_paths(const std::string& prefix) {
  std::vector<std::string> paths;
  for (const char* name : {"_quilvane_fusions.tsv", "_quilvane_fusions.bedpe", "_quilvane_fusions_multi.tsv",
                           "_quilvane_fusion_models.tsv", "_quilvane_fusion_reads.tsv", "_quilvane_fusions.parquet",
                           "_quilvane_fusion_parts.parquet", "_quilvane_fusion_reads.parquet",
                           "_quilvane_fusion_isoforms.parquet", "_quilvane_fusion_isoforms.gtf"})
    paths.push_back(prefix + name);
  return paths;
}

std::vector<std::string> fusion_input_paths(const FusionParams& params) {
  std::vector<std::string> paths;
  if (params.genome_fasta) {
    for (const char* suffix : {"", ".fai", ".gzi"}) paths.push_back(*params.genome_fasta + suffix);
  }
  if (params.rescue_bams) {
    for (const auto& [dataset, path] : *params.rescue_bams) {
      for (const char* suffix : {"", ".bai", ".csi"}) paths.push_back(path + suffix);
    }
  }
  return paths;
}

}  // namespace

Result<FusionSummary> post_fusions(const PostDB& db, const std::string& output_prefix, const FusionParams& params) {
  const std::vector<std::string> outputs = fusion_output_paths(output_prefix);
  std::vector<std::string> tables;
  std::copy_if(outputs.begin(), outputs.end(), std::back_inserter(tables),
               [](const std::string& path) { return path.ends_with(".parquet"); });
  QV_ASSIGN_OR_RETURN(CheckedOutputs checked, check_step_outputs(db, outputs, fusion_input_paths(params),
                                                                 OutputDemands{.parquet = tables}));
  QV_ASSIGN_OR_RETURN(std::optional<std::vector<ChimericSegment>> read, read_chimeric_segments(db));
  // A handle held for the call: every later one on the genome shares its
  // index and its one descriptor (an open that fails is reported below).
  std::optional<IndexedFasta> genome_held;
  if (params.genome_fasta)
    if (Result<IndexedFasta> opened = open_indexed_fasta(*params.genome_fasta); opened.ok())
      genome_held = std::move(opened).value();
  // Without the run's segments every output is written without fusions, as
  // its warning says: the rescue BAMs add parts and reads to a run's chimeric
  // reads, they are not a fusion source of their own.
  const bool run_kept_segments = read.has_value();
  std::vector<ChimericSegment> segments = run_kept_segments ? std::move(*read) : std::vector<ChimericSegment>();
  name_pseudoautosomal_parts(segments, params.min_mapq, read_sex_chromosome_lengths(params.genome_fasta, params.rescue_bams));
  QV_TRY(check_dataset_names(segments, params));
  QV_TRY(check_sequence_inputs(params));
  warn_if_no_shared_chromosome(db, params);
  if (run_kept_segments && params.genome_fasta && params.rescue_bams && !params.rescue_bams->empty())
    merge_placed_parts(segments, place_unaligned_parts(db, *params.genome_fasta, *params.rescue_bams,
                                                       params.min_mapq, segments));
  FusionCallResult result = call_fusion_candidates(db, segments, params);

  FusionSummary summary;
  summary.path = output_prefix + "_quilvane_fusions.tsv";
  for (const FusionCandidate& candidate : result.candidates)
    if (candidate.reads >= params.min_reads) ++summary.listed;
  // Every report is renamed into place once all are written: a failed or
  // killed call leaves the earlier reports as they were.
  ReplacingFiles staged;
  QV_TRY(take_step_locks(db, staged, std::move(checked)));
  QV_ASSIGN_OR_RETURN(uint64_t two_part_passing,
                      write_two_part_reports(output_prefix, params.min_reads, result, staged));
  QV_ASSIGN_OR_RETURN(uint64_t multi_passing, write_multi_segment_report(output_prefix, result, staged));
  QV_TRY(write_model_and_read_reports(output_prefix, params.min_reads, result, staged));
  QV_TRY(write_fusion_parquet(output_prefix, params.min_reads, result, segments, staged));
  QV_TRY(write_fusion_isoform_gtf(output_prefix, params.min_reads, result, staged));
  QV_TRY(staged.commit());
  summary.passing = two_part_passing + multi_passing;
  return summary;
}

}  // namespace quilvane
