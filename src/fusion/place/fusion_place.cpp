// The placement driver: builds the exon seed index, lists one job per
// (rescue BAM, chromosome) that the index knows, runs the jobs on the
// process-wide pool as an order-preserving map, concatenates their outputs in
// job order and logs the summary.
#include <htslib/sam.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/engine_config.h"
#include "core/logger.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "fusion/place/fusion_place.h"
#include "io/alignment_input.h"

namespace quilvane {

namespace {

std::string seconds_text(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", seconds);
  return text;
}

// The counters hold nanoseconds: 2500000000 gives 2.5.
double ns_seconds(const std::atomic<uint64_t>& counter) { return static_cast<double>(counter.load()) / 1e9; }

// The reference names of a BAM that opens with its index; none otherwise.
std::optional<std::vector<std::string>> indexed_bam_references(const std::string& path, std::string_view genome) {
  Result<samFile*> opened = open_alignment_input(path, genome);
  if (!opened.ok()) return std::nullopt;
  samFile* file = opened.value();
  std::optional<std::vector<std::string>> names;
  sam_hdr_t* header = sam_hdr_read(file);
  // The index is loaded only to learn whether it can be, and is freed again below. A failed open,
  // an unreadable header and a missing index all give the same empty optional, while a header
  // without references gives an empty list.
  hts_idx_t* index = header != nullptr ? load_alignment_index(file, path) : nullptr;
  if (index != nullptr) {
    names.emplace();
    for (int i = 0; i < sam_hdr_nref(header); ++i) names->push_back(utf8_lossy(sam_hdr_tid2name(header, i)));
    hts_idx_destroy(index);
  }
  if (header != nullptr) sam_hdr_destroy(header);
  hts_close(file);
  return names;
}

// Empty pieces are kept and nothing is trimmed: "chr1,,chr2" gives three pieces, and "chr1, chr2"
// gives a second piece with a leading space, which will not equal the name chr2.
std::vector<std::string> split_at_commas(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

void warn_issues(const char* what, const PlacementFailures& tally) {
  if (tally.count == 0) return;
  log_warn("[Fusion] Warning: fusion part placement: {} {} (first: {})", tally.count, what, tally.first_reason);
}

// The reason must be copied before the counts are added, since a total of zero is the sign that no
// reason is held yet. Called in job order, this keeps the reason of the earliest failing job.
void add_issues(PlacementFailures& total, const PlacementFailures& job) {
  if (job.count == 0) return;
  if (total.count == 0) total.first_reason = job.first_reason;
  total.count += job.count;
}

}  // namespace

// The output vector gets its full size before the run, so each task writes only the slots of its
// own jobs and needs no lock. Slot i belongs to job i whichever job finishes first.
std::vector<JobOutput> place_parts_in_parallel(const PlacementContext& context, const std::vector<PlacementJob>& jobs) {
  std::vector<JobOutput> outputs(jobs.size());
  if (jobs.empty()) return outputs;
  global_pool().parallel_for(0, jobs.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) outputs[i] = place_read_part(context, jobs[i]);
  });
  return outputs;
}

// Fills one context that the jobs then share as const, so every field has to be set before the
// parallel run. The context points at `segments` and at the local index, which both outlive the
// run because it ends inside this function.
PlacementOutput place_unaligned_parts(const PostDB& db, const std::string& genome_fasta,
                                      const std::vector<std::pair<std::string, std::string>>& rescue_bams,
                                      uint8_t min_mapq, const std::vector<ChimericSegment>& segments) {
  PlacementContext context;
  context.params.bams = rescue_bams;
  context.params.min_mapq = min_mapq;
  context.genome_path = genome_fasta;
  context.segments = &segments;

  const ExonSeedIndex index = build_exon_seed_index(db, genome_fasta);
  context.index = &index;
  log_info("{}", exon_seed_index_summary(index));

  for (size_t i = 0; i < segments.size(); ++i) {
    // Stores positions in `segments`, which therefore must not be reordered while the context is
    // in use.
    context.segment_lookup[{segments[i].dataset, segments[i].read_name}].push_back(i);
  }
  for (auto& [read, members] : context.segment_lookup) {
    if (members.size() < 2) continue;
    // Same order along the read as group_segments_by_read: query start, then query end, with ties
    // in input order.
    std::stable_sort(members.begin(), members.end(), [&](size_t x, size_t y) {
      if (segments[x].query_start != segments[y].query_start) return segments[x].query_start < segments[y].query_start;
      return segments[x].query_end < segments[y].query_end;
    });
  }
  context.clipped_ends = build_clipped_end_index(segments, context.params.min_part_length);

  JobIssues issues;
  std::vector<PlacementJob> jobs;
  // Jobs are listed BAM by BAM in the given order and by header order within each. This order
  // decides the order of the placed parts. A BAM that cannot be opened is noted and skipped, and
  // the others still run.
  for (size_t b = 0; b < rescue_bams.size(); ++b) {
    const std::optional<std::vector<std::string>> references = indexed_bam_references(rescue_bams[b].second, genome_fasta);
    if (!references) {
      issues.not_opened.note(strfmt("{}:*: the BAM or its index cannot be opened", rescue_bams[b].second));
      continue;
    }
    for (const std::string& name : *references) {
      // Either structure is enough to make a chromosome worth a job; a reference known to neither
      // gets none. The job stores the BAM's position in the list, which is the same in
      // `context.params.bams`.
      if (index.boundary_map.count(name) != 0 || index.exon_trees.count(name) != 0) jobs.push_back({b, name});
    }
  }
  // Started after the index is built and the jobs are listed, so the logged duration covers
  // neither.
  const auto started = std::chrono::steady_clock::now();

  const Diagnostics switches = read_diagnostics();
  // Filters the finished job list and keeps its order. A wanted name without a job has no effect,
  // and if nothing matches, the run returns no outputs and the summary is still logged.
  if (switches.place_chroms) {
    const std::vector<std::string> wanted = split_at_commas(*switches.place_chroms);
    const size_t listed = jobs.size();
    std::vector<PlacementJob> kept;
    for (PlacementJob& job : jobs) {
      if (std::find(wanted.begin(), wanted.end(), job.chromosome) != wanted.end()) kept.push_back(std::move(job));
    }
    jobs = std::move(kept);
    log_warn("[Fusion] Warning: QUILVANE_PLACE_CHROMS={} restricts fusion part placement to {} of {} jobs",
             *switches.place_chroms, jobs.size(), listed);
  }
  context.trace_prefix = switches.place_trace;
  context.refine = switches.refine;
  context.locate_debug = switches.locate_debug;
  if (context.refine) log_warn("[Fusion] Warning: QUILVANE_REFINE is set: junctions of split reads are refined");

  // Runs parallel to `db.genes`: entry i is the text of gene i. A gene without a name must still
  // add an entry, here its id as text, or all later entries would shift.
  context.gene_texts.reserve(db.genes.size());
  for (const PostGene& gene : db.genes) {
    auto name = db.dicts.gene_name.find(gene.gene_id);
    context.gene_texts.push_back(name != db.dicts.gene_name.end() ? name->second : std::to_string(gene.gene_id));
  }

  std::vector<JobOutput> outputs = place_parts_in_parallel(context, jobs);
  PlacementOutput result;
  // Joining in job order makes the order of the results independent of thread timing. `issues` may
  // already hold BAMs that failed during listing, so their reason stays the first one reported.
  for (JobOutput& output : outputs) {
    std::move(output.output.parts.begin(), output.output.parts.end(), std::back_inserter(result.parts));
    std::move(output.output.superseded.begin(), output.output.superseded.end(), std::back_inserter(result.superseded));
    add_issues(issues.unreadable, output.issues.unreadable);
    add_issues(issues.not_opened, output.issues.not_opened);
    add_issues(issues.without_genome, output.issues.without_genome);
    add_issues(issues.genome_reads, output.issues.genome_reads);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const PlacementStats& stats = placement_stats();
  size_t placed = 0;
  // Counts only the parts flagged as placed, so the logged number can be lower than the size of
  // `result.parts`.
  for (const ChimericSegment& part : result.parts) placed += part.placed ? 1 : 0;
  log_info("[Fusion] Placing: {} pieces of recurring words (adapters) left out", stats.adapter_pieces.load());
  // The thread seconds are sums over concurrent jobs and can exceed the elapsed time: four threads
  // searching for 10 s each add up to 40.
  log_info(
      "[Fusion] Placing: {} pieces read, {} searches at exon boundaries and {} inside exons ({} seed hits, {} "
      "extensions), {} own-locus alignments, {} s (thread seconds: searches {}, of which seeding {} and extensions {}, "
      "{} flank tests; own locus {})",
      stats.pieces_read.load(), stats.boundary_searches.load(), stats.exon_searches.load(), stats.seed_hits.load(),
      stats.extensions.load(), stats.own_locus_alignments.load(), seconds_text(std::max(elapsed, 0.0)),
      seconds_text(ns_seconds(stats.search_ns)), seconds_text(ns_seconds(stats.seeding_ns)),
      seconds_text(ns_seconds(stats.extension_ns)), stats.flank_tests.load(), seconds_text(ns_seconds(stats.own_locus_ns)));
  log_info(
      "[Fusion] {} unaligned read parts placed on another gene's annotated exons ({} of them parts below the "
      "mapping-quality floor named by their class, {} short parts placed with their class in {} classes), {} "
      "alignments of split reads extended over their gene's own exons",
      placed, stats.class_parts.load(), stats.class_short_parts.load(), stats.short_classes.load(),
      result.superseded.size());
  // Failures end up as warnings here, each with its count and first reason, and the result is
  // returned regardless; a kind with a zero count logs nothing.
  warn_issues("BAMs, indexes or chromosomes that could not be opened", issues.not_opened);
  warn_issues("record passes ended early by a truncated or invalid record", issues.unreadable);
  warn_issues("jobs without a genome", issues.without_genome);
  warn_issues("genome tests answered no because a genome read failed", issues.genome_reads);
  return result;
}

}  // namespace quilvane
