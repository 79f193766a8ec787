// The hypergraph passes of post_abundance: quantify, drop the whitelisted
// models left with less than half a read, and count again (at most three
// times) while the drop moves an end site of a model that stays; then the
// rewritten whitelist and the list of dropped models.
#include <algorithm>
#include <chrono>

#include "core/engine_config.h"
#include "core/logger.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "quant/quant_abundance.h"

namespace quilvane {

namespace {

// Caps the number of quantifications in one call. After the last pass the drop and the recomputed
// ends still take place, but no further count follows them.
constexpr int kMaxPasses = 3;
// Compared with a model's total over the datasets, not with each dataset: 0.2 and 0.2 reads make
// 0.4 and the model goes, 0.3 and 0.3 make 0.6 and it stays. Exactly 0.5 stays.
constexpr double kMinReads = 0.5;

// Sites that the end tests accept, absent ones as nullopt.
std::pair<std::optional<int64_t>, std::optional<int64_t>> end_sites(const AlternativeEndMap& ends, int64_t id) {
  // An id without an entry gives the same two nullopts as an entry with both flags off, so a
  // caller that must tell the two apart has to ask the map itself.
  auto found = ends.find(id);
  if (found == ends.end()) return {};
  const AlternativeEnds& entry = found->second;
  return {entry.use_tss ? std::optional<int64_t>(entry.tss_site) : std::nullopt,
          entry.use_polya ? std::optional<int64_t>(entry.polya_site) : std::nullopt};
}

// Counts the models of the already shrunk whitelist whose accepted ends differ between the two
// maps. Gaining or losing an entry counts as a move. A changed site whose use flag is off does
// not, because end_sites hides it.
size_t moved_models(const IntSet& whitelist, const AlternativeEndMap& before, const AlternativeEndMap& after) {
  size_t moved = 0;
  for (const int64_t id : whitelist) {
    const bool in_before = before.contains(id);
    const bool in_after = after.contains(id);
    if (!in_before && !in_after) continue;
    if (in_before != in_after || end_sites(before, id) != end_sites(after, id)) ++moved;
  }
  return moved;
}

Status write_unread(const std::string& path, std::vector<std::pair<int64_t, uint64_t>> unread, ReplacingFiles& staged) {
  // The pairs arrive pass by pass, so a later pass may add smaller ids; sorting gives the file one
  // order. An id occurs once, since it leaves the whitelist when it is recorded.
  std::sort(unread.begin(), unread.end());
  QV_ASSIGN_OR_RETURN(TextWriter writer, staged.add_text(path, 8192));
  QV_TRY(writer.write("transcript_id\treads\n"));
  for (const auto& [id, reads] : unread) QV_TRY(writer.write(std::to_string(id) + '\t' + std::to_string(reads) + '\n'));
  return writer.close();
}

}  // namespace

// An empty optional means that the chains cannot be used and the caller must take its counts from
// the source named in `fallback`; `state` is then untouched. Errors are kept for steps that really
// failed.
Result<std::optional<DatasetCounts>> hypergraph_passes(const PostDB& db, const std::optional<std::string>& whitelist_file,
                                                       ReselectionState& state, const FracAGate& gate,
                                                       const ReadCountTable& read_counts, const QuantReads& quant_reads,
                                                       std::string_view fallback) {
  // The chains are a function of observed.parquet alone, and the read classes
  // and fits of the passes differ only in the models' alternative ends: the
  // ones kept with the database serve every pass.
  QV_ASSIGN_OR_RETURN(KeptReadFits kept, kept_read_fits(db));
  const std::optional<ReadChains>& chains = kept.chains();
  if (!chains) {
    log_warn("[Post] Warning: hypergraph quantification skipped ({}); abundance from {}",
             kept.observed_found() ? "observed.parquet has no introns column" : "observed.parquet is missing",
             fallback);
    return std::optional<DatasetCounts>();
  }
  // Chains and observed reads must agree in number. With 1000 rows against 990 reads they cannot
  // describe the same set, so this ends in the fallback and not in an error.
  if (chains->read_chain.size() != db.observed_reads.size()) {
    log_warn("[Post] Warning: hypergraph quantification skipped ({}); abundance from {}",
             strfmt("observed.parquet holds {} rows, the run database {} observed reads", chains->read_chain.size(),
                    db.observed_reads.size()),
             fallback);
    return std::optional<DatasetCounts>();
  }
  QV_ASSIGN_OR_RETURN(ReadHypergraph * fitted, kept.hypergraph(db, abundance_fit_params()));
  QV_ASSIGN_OR_RETURN(DatasetCounts quantified,
                      reselection_passes(db, *chains, whitelist_file, state, gate, read_counts, quant_reads,
                                         parse_trace_list(read_diagnostics().hq_trace), fitted));
  return std::optional<DatasetCounts>(std::move(quantified));
}

// Works on `state` in place: whitelist, end sites, lengths and staged outputs all change there.
// With `fitted` set, every pass asks that one hypergraph under its own ends; with null, each pass
// goes through quantify_on_hypergraph instead.
Result<DatasetCounts> reselection_passes(const PostDB& db, const ReadChains& chains,
                                         const std::optional<std::string>& whitelist_file, ReselectionState& state,
                                         const FracAGate& gate, const ReadCountTable& read_counts,
                                         const QuantReads& quant_reads, std::span<const int64_t> trace,
                                         ReadHypergraph* fitted) {
  std::optional<IntSet>& whitelist = state.whitelist;
  std::vector<std::pair<int64_t, uint64_t>> unread;
  DatasetCounts quantified;
  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    IntSet reported;
    for (const PostTranscript& transcript : db.transcripts)
      if (!whitelist || whitelist->contains(transcript.transcript_id)) reported.insert(transcript.transcript_id);
    // Taken from the info that the previous pass recomputed, and kept unchanged through this pass
    // because it is also the "before" side of the comparison with moved_models.
    const AlternativeEndMap ends = alternative_ends(db, state.info);
    const auto started = std::chrono::steady_clock::now();
    std::optional<HyperQuantResult> quantified_pass;
    if (fitted != nullptr) {
      // Has to be a named object: a temporary would be destroyed at the end of its own statement,
      // before quantify_fitted runs.
      const AlternativeEndsSet with_ends(*fitted, ends);
      QV_ASSIGN_OR_RETURN(quantified_pass,
                          quantify_fitted(db, chains, *fitted, reported, gate, ends, quant_reads, trace));
    } else {
      QV_ASSIGN_OR_RETURN(quantified_pass, quantify_on_hypergraph(db, chains, reported, gate, ends, quant_reads,
                                                                  abundance_fit_params(), trace));
    }
    HyperQuantResult& result = *quantified_pass;
    log_debug("[Post] Hypergraph quantification pass {} in {} ms", pass,
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    quantified = std::move(result.counts);
    // Without a whitelist there is nothing to drop, so a second pass would ask the same question
    // again.
    if (!whitelist) break;

    // The ids are gathered first and erased afterwards, because erasing from the set while looping
    // over it would disturb the loop.
    std::vector<int64_t> removed;
    for (const int64_t id : *whitelist) {
      auto found = quantified.find(id);
      double total = 0.0;
      if (found != quantified.end())
        for (double value : found->second) total += value;
      if (found == quantified.end() || total < kMinReads) removed.push_back(id);
    }
    log_info("[Post] Hypergraph quantification: {} reported models left with less than half a read, removed from "
             "the report",
             removed.size());
    if (removed.empty()) break;
    for (const int64_t id : removed) {
      whitelist->erase(id);
      // The number written to the unread list is the sum of the caller's read counts, not the
      // fractional total that caused the drop; an id without counts is listed with 0.
      uint64_t reads = 0;
      if (auto counts = read_counts.find(id); counts != read_counts.end())
        for (uint64_t value : counts->second) reads += value;
      unread.emplace_back(id, reads);
    }
    const auto recounted = std::chrono::steady_clock::now();
    // The order matters: the end sites come from the shrunk whitelist, and the lengths are then
    // built from those new sites.
    state.info = collect_tss_tes_info(db, *whitelist);
    state.lengths = abundance_model_rows(db, state.exons, state.info);
    const size_t moved = moved_models(*whitelist, ends, alternative_ends(db, state.info));
    log_debug("[Post] Hypergraph quantification: end sites and model lengths recomputed in {} ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - recounted).count());
    if (moved == 0 || pass == kMaxPasses) break;
    log_info("[Post] Hypergraph quantification: the removal moves a site of {} models that stay; counting again",
             moved);
  }

  // When no model was dropped, neither file is staged. The old whitelist on disk already says the
  // same.
  if (whitelist_file && whitelist && !unread.empty()) {
    // Written beside the old whitelist and renamed over it with the abundance
    // table: a failed write leaves the filter's list intact.
    QV_TRY(stage_whitelist_file(db, *whitelist, *whitelist_file, state.outputs));
    QV_TRY(write_unread(*whitelist_file + ".unread.tsv", std::move(unread), state.outputs));
  }
  // These are the counts as the last pass gave them. A model dropped after that pass may still
  // have its small entry here, so `state.whitelist` is what tells which models stay.
  return quantified;
}

}  // namespace quilvane
