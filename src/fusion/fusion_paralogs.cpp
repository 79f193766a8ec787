// The two realignment tests of fusion calling: does a passing candidate's
// part also align inside its partner's locus (paralog), or inside the partner
// of a stronger candidate that shares its other side (secondary)?
#include "align/align.h"
#include "core/pool.h"
#include "fusion/fusion.h"
#include "io/genome_fasta.h"

namespace quilvane {

namespace {

// Both label functions take the candidates that still read PASS, test each in the worker pool
// against the genome, and rewrite filters only after the pool has finished. The workers therefore
// all see the filters as they stood when the step began, and the result does not depend on
// scheduling. One Answer per tested candidate brings back the verdict and its failed fetches,
// while failed opens are tallied apart. Without a genome path both functions return at once and
// leave the filters alone.
struct Answer {
  bool aligned = false;
  RealignFailures fetches;
};

// Answers for the candidates at `indices`, by index, each worker with one
// genome handle of its own.
template <typename Evaluate>
std::vector<Answer> evaluate_in_parallel(const std::vector<size_t>& indices, const std::string& genome_path,
                                         FailureTally& opens, Evaluate evaluate) {
  WorkerPool& pool = global_pool();
  struct Slot {
    std::optional<IndexedFasta> fasta;
    std::optional<std::string> failure;
  };
  std::vector<Slot> slots(pool.size());
  std::vector<Answer> answers(indices.size());
  // Indexed like the candidates, not like the workers: a chunk writes only at its own begin, so
  // chunks never share an entry and need no lock.
  std::vector<FailureTally> open_failures(indices.size());
  auto open = [&](Slot& slot) {
    // A failed open is remembered in the slot as well, so a pool worker tries the path once and
    // not again for every chunk.
    if (slot.fasta || slot.failure) return;
    Result<IndexedFasta> fasta = open_indexed_fasta(genome_path);
    if (fasta.ok()) slot.fasta = std::move(*fasta);
    else slot.failure = genome_path + ": " + format_core_error(fasta.error());
  };
  pool.parallel_for(0, indices.size(), 1, [&](size_t begin, size_t end) {
    const int worker = current_worker_slot();
    Slot own;
    // A thread without a slot in this pool falls back to `own`, a handle that lives for one chunk.
    const bool pooled = worker >= 0 && static_cast<size_t>(worker) < slots.size();
    Slot& slot = pooled ? slots[static_cast<size_t>(worker)] : own;
    // This has to be read before open(), which fills one of the two fields; afterwards it would be
    // false every time and no failure would be counted.
    const bool fresh = !slot.fasta && !slot.failure;
    open(slot);
    if (!slot.fasta) {
      // Counted once per worker that tried; its candidates answer false.
      if (fresh) open_failures[begin].add(*slot.failure);
      return;
    }
    for (size_t k = begin; k < end; ++k) answers[k].aligned = evaluate(*slot.fasta, indices[k], answers[k].fetches);
  });
  for (const FailureTally& failure : open_failures) opens.add(failure);
  return answers;
}

// The query is the partner's fused blocks, the target the whole gene range of the other partner,
// so swapping the two partners asks a different question.
bool realign(IndexedFasta& fasta, const FusionGeneTable& table, uint32_t query_partner, const FusionBlocks& blocks,
             uint32_t target_partner, const FusionParams& params, RealignFailures& failures) {
  const FusionGene& query = table.genes[query_partner];
  const FusionGene& target = table.genes[target_partner];
  const RealignSettings settings{params.paralog_flank, params.paralog_min_coverage, params.paralog_min_identity};
  return realign_junction_sequences(fasta, query.chromosome, blocks, target.chromosome, target.start, target.end,
                                    settings, &failures);
}

std::vector<size_t> passing(const std::vector<FusionCandidate>& candidates) {
  std::vector<size_t> indices;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].filter == "PASS") indices.push_back(i);
  return indices;
}

void report(std::string_view stage, const FailureTally& opens, const std::vector<Answer>& answers) {
  FailureTally fetches;
  for (const Answer& answer : answers) {
    if (answer.fetches.failed_fetches == 0) continue;
    // Tested before the count grows, so the message kept is that of the lowest-indexed candidate
    // with a failed fetch.
    if (fetches.count == 0) fetches.first = answer.fetches.first;
    fetches.count += answer.fetches.failed_fetches;
  }
  warn_failures(stage, "genome opens", opens);
  warn_failures(stage, "genome fetches", fetches);
}

}  // namespace

void label_paralogs(std::vector<FusionCandidate>& candidates, const FusionGeneTable& table,
                    const FusionParams& params) {
  if (!params.genome_fasta) return;
  const std::vector<size_t> indices = passing(candidates);
  FailureTally opens;
  const std::vector<Answer> answers = evaluate_in_parallel(
      indices, *params.genome_fasta, opens, [&](IndexedFasta& fasta, size_t i, RealignFailures& failures) {
        const FusionCandidate& c = candidates[i];
        // One direction is enough. When the 5' part aligns, the second realignment is skipped and
        // adds no fetch failures.
        return realign(fasta, table, c.partner_5p, c.blocks_5p, c.partner_3p, params, failures) ||
               realign(fasta, table, c.partner_3p, c.blocks_3p, c.partner_5p, params, failures);
      });
  report("paralog test", opens, answers);
  // The workers read the candidates by reference, so filters may change only once all answers are
  // in.
  for (size_t k = 0; k < indices.size(); ++k)
    if (answers[k].aligned) candidates[indices[k]].filter = "paralog";
}

void label_partner_paralogs(std::vector<FusionCandidate>& candidates, const FusionGeneTable& table,
                            const FusionParams& params) {
  if (!params.genome_fasta) return;
  const std::vector<size_t> indices = passing(candidates);
  const int64_t window = params.breakpoint_merge_distance;
  FailureTally opens;
  const std::vector<Answer> answers = evaluate_in_parallel(
      indices, *params.genome_fasta, opens, [&](IndexedFasta& fasta, size_t i, RealignFailures& failures) {
        const FusionCandidate& c = candidates[i];
        // Only lower positions are compared, so list order decides which of two similar candidates
        // keeps its label; the first one can never become secondary.
        for (size_t e = 0; e < i; ++e) {
          const FusionCandidate& earlier = candidates[e];
          // Candidates labelled paralog do not count as partners to compare with, but secondary
          // ones do. One that this same pass will relabel still reads PASS here.
          if ((earlier.filter != "PASS" && earlier.filter != "secondary") || earlier.unnamed != c.unnamed) continue;
          // The shared side must have the same partner and a breakpoint within the window,
          // inclusive: with a window of 10, 1000 and 1010 match, 1000 and 1011 do not.
          if (earlier.partner_3p == c.partner_3p && earlier.partner_5p != c.partner_5p &&
              std::llabs(earlier.breakpoint_3p - c.breakpoint_3p) <= window) {
            if (realign(fasta, table, c.partner_5p, c.blocks_5p, earlier.partner_5p, params, failures)) return true;
          } else if (earlier.partner_5p == c.partner_5p && earlier.partner_3p != c.partner_3p &&
                     std::llabs(earlier.breakpoint_5p - c.breakpoint_5p) <= window) {
            if (realign(fasta, table, c.partner_3p, c.blocks_3p, earlier.partner_3p, params, failures)) return true;
          }
        }
        return false;
      });
  report("partner-paralog test", opens, answers);
  for (size_t k = 0; k < indices.size(); ++k)
    if (answers[k].aligned) candidates[indices[k]].filter = "secondary";
}

}  // namespace quilvane
