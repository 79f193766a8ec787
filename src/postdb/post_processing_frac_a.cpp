// The frac-A gate: annotated transcript ends indexed per chromosome and
// strand, asked once per read.
#include <algorithm>
#include <limits>

#include "postdb/post_processing.h"

namespace quilvane {

// Collects the end positions of known transcripts and decides from them whether a read's end is
// accepted. The build function sorts each list and removes duplicates, which the pass function's
// binary search relies on. A read passes on a PAS signal or a low enough fraction of As; failing
// both, it needs an annotated end within the window on its own chromosome and strand. With a
// window of zero or less the index stays empty and that last test is off.
FracAGate build_frac_a_gate(const PostDB& db, int64_t window, double max_frac_a) {
  FracAGate gate;
  gate.max_frac_a = max_frac_a;
  gate.frac_a_annotated_end_window = window;
  if (window <= 0 || db.transcripts.empty() || db.dicts.known_tx.empty()) return gate;
  IntMap<const std::string*> gene_strand;
  for (const PostGene& gene : db.genes) gene_strand[gene.gene_id] = &gene.strand;
  for (const PostTranscript& transcript : db.transcripts) {
    if (!db.dicts.known_tx.contains(transcript.transcript_id)) continue;
    auto position = db.location_positions.find(transcript.end_vertex);
    if (position == db.location_positions.end()) continue;
    auto strand = gene_strand.find(transcript.gene_id);
    if (strand == gene_strand.end()) continue;
    auto chromosome = gate.annotated_ends.find(transcript.chromosome);
    if (chromosome == gate.annotated_ends.end())
      chromosome = gate.annotated_ends.emplace(transcript.chromosome, TextMap<std::vector<int64_t>>()).first;
    chromosome->second[*strand->second].push_back(position->second);
  }
  for (auto& [chromosome, strands] : gate.annotated_ends)
    for (auto& [strand, ends] : strands) {
      std::sort(ends.begin(), ends.end());
      ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    }
  return gate;
}

bool frac_a_gate_passes(const FracAGate& gate, std::string_view chromosome, std::string_view strand, int64_t end,
                        std::optional<double> fraction_as, std::optional<bool> has_pas_signal) {
  if (has_pas_signal.value_or(false)) return true;
  // A missing fraction counts as 0.0, and the 1e-6 slack keeps rounding from failing a fraction
  // that sits on the limit.
  if (fraction_as.value_or(0.0) <= gate.max_frac_a + 1e-6) return true;
  const int64_t window = gate.frac_a_annotated_end_window;
  if (window <= 0) return false;
  auto by_chromosome = gate.annotated_ends.find(chromosome);
  if (by_chromosome == gate.annotated_ends.end()) return false;
  auto by_strand = by_chromosome->second.find(strand);
  if (by_strand == by_chromosome->second.end()) return false;
  // [end − window, end + window], saturated at the 64-bit range.
  int64_t low = 0;
  int64_t high = 0;
  if (__builtin_sub_overflow(end, window, &low)) low = std::numeric_limits<int64_t>::min();
  if (__builtin_add_overflow(end, window, &high)) high = std::numeric_limits<int64_t>::max();
  const std::vector<int64_t>& ends = by_strand->second;
  // Only the first end at or above low needs a look: for ends {100, 200}, end 190 and window 15,
  // low is 175, the candidate is 200 and high is 205, so the read passes.
  auto first = std::lower_bound(ends.begin(), ends.end(), low);
  return first != ends.end() && *first <= high;
}

}  // namespace quilvane
