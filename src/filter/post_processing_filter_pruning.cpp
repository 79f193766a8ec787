// post_filter's junction pruning: a novel model loses when a nearby
// alternative junction explains its reads clearly better.
#include <cstdint>
#include <algorithm>
#include <cmath>
#include <map>

#include "core/logger.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "filter/post_filter.h"
#include "io/data_structures.h"
#include "io/genome_fasta.h"

namespace quilvane {

namespace {

// Unknown arises only when no genome is given. It is kept apart from No so that the motif then has
// no weight in the score.
enum class Canonical : uint8_t { No, Yes, Unknown };

const char* canonical_text(Canonical c) {
  return c == Canonical::Yes ? "true" : c == Canonical::No ? "false" : ".";
}

// The default comparison follows member order. Donor must stay first, because the search in
// junction_prune_step relies on entries sorted by donor; acceptor and edge only settle ties.
struct PoolEntry {
  int64_t donor;
  int64_t acceptor;
  int64_t edge;
  auto operator<=>(const PoolEntry&) const = default;
};

// a − b, saturated at the int64 range (alternatives lie within the radius).
int64_t shift_text(int64_t a, int64_t b) {
  int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) return a > b ? INT64_MAX : INT64_MIN;
  return d;
}

}  // namespace

// A strong best alternative is not enough if a second one is almost as good. With threshold 3 and
// best 3.5, a runner-up of 3.0 gives pruned, while 3.25 gives kept_tie. The caller removes a model
// only on pruned.
const char* junction_prune_decision(double best, std::optional<double> runner_up, double threshold) {
  if (!(best >= threshold)) return "kept";  // also when either is not a number
  if (!runner_up || best - *runner_up >= 0.5) return "pruned";
  return "kept_tie";
}

// Adds up reads per junction, pools the junctions fit to serve as alternatives, then scores each
// unannotated junction of a novel model against its neighbours. Models leave novel_pass only at
// the end, so no decision depends on the order of the transcripts.
Status junction_prune_step(const PostDB& db, const FilterParams& params, const std::string& output_file,
                           FilterRun& run) {
  const int64_t radius = params.junction_prune_radius;
  if (radius <= 0) return ok_status();
  std::optional<IndexedFasta> genome;
  if (params.junction_genome) {
    QV_ASSIGN_OR_RETURN(IndexedFasta opened, open_indexed_fasta(*params.junction_genome));
    genome.emplace(std::move(opened));
  }

  IntMap<uint64_t> model_reads;
  for (const PostObservedRead& read : db.observed_reads) {
    if (run.in_run_dataset(read)) ++model_reads[read.transcript_id];
  }
  if (run.junction_coords.empty()) build_junction_coords(db, run);

  IntMap<uint64_t> junction_reads;
  IntSet annotated;
  IntSet candidates;
  IntMap<JunctionCoord> table;
  for (const PostTranscript& row : db.transcripts) {
    auto list = run.model_introns.find(row.transcript_id);
    if (list == run.model_introns.end()) continue;
    auto reads = model_reads.find(row.transcript_id);
    const uint64_t n = reads == model_reads.end() ? 0 : reads->second;
    const bool known = db.dicts.known_tx.contains(row.transcript_id);
    const bool kept = run.novel_pass.contains(row.transcript_id);
    for (const int64_t e : list->second) {
      // Reads are summed over all models with a junction list, including those no longer in
      // novel_pass. A kept model with 5 reads and a dropped one with 2 give their shared junction
      // 7.
      junction_reads[e] += n;
      if (known) annotated.insert(e);
      if (kept) candidates.insert(e);
      if (table.contains(e)) continue;
      auto coord = run.junction_coords.find(e);
      if (coord == run.junction_coords.end())
        return CoreError::make(ErrorKind::DatabaseIntegrity, strfmt("Missing intron link {}", e));
      // Every edge that gets past this loop has a row in table, which is why the later table.at
      // calls cannot fail.
      table.emplace(e, coord->second);
    }
  }
  const auto reads_of = [&](int64_t e) -> uint64_t {
    auto found = junction_reads.find(e);
    return found == junction_reads.end() ? 0 : found->second;
  };

  // Pools keyed by chromosome text and strand; std::map keeps them ordered
  // for no reason but a stable walk.
  std::map<std::pair<std::string_view, bool>, std::vector<PoolEntry>> pools;
  for (const auto& [e, c] : table) {
    // Annotated junctions enter with any read count. Others need a model still in novel_pass and
    // at least 3 reads, so a junction found only in dropped models is never offered as an
    // alternative.
    if (annotated.contains(e) || (candidates.contains(e) && reads_of(e) >= 3))
      pools[{c.chromosome, c.minus}].push_back({c.first, c.second, e});
  }
  // The binary search further down needs this order.
  for (auto& [key, pool] : pools) std::sort(pool.begin(), pool.end());

  IntMap<Canonical> motifs;
  const auto is_canonical_intron = [&](int64_t e) -> Result<Canonical> {
    if (!genome) return Canonical::Unknown;
    auto cached = motifs.find(e);
    if (cached != motifs.end()) return cached->second;
    const JunctionCoord& c = table.at(e);
    Canonical flag = Canonical::No;
    // The bases strictly inside; extreme positions leave no room (and no overflow).
    const int64_t low = std::min(c.first, c.second);
    const int64_t high = std::max(c.first, c.second);
    const bool room = low < INT64_MAX && high > INT64_MIN;
    const int64_t lo = room ? low + 1 : 0;
    const int64_t hi = room ? high - 1 : 0;
    // An intron with fewer than two inner bases is recorded as not canonical rather than reported
    // as an error.
    if (room && lo < hi) {
      QV_ASSIGN_OR_RETURN(SpliceMotif motif, intron_splice_motif(*genome, c.chromosome, lo, hi, c.minus));
      flag = motif.canonical ? Canonical::Yes : Canonical::No;
    }
    motifs.emplace(e, flag);
    return flag;
  };

  // The ratio becomes a bar on the log2 scale: 0.125 gives 3, so reads alone must favour the
  // alternative eightfold. A smaller ratio prunes less.
  const double threshold = std::log2(1.0 / params.junction_prune_ratio);
  std::optional<TextWriter> side;
  if (run.trace) {
    QV_ASSIGN_OR_RETURN(TextWriter writer, run.outputs.add_text(output_file + ".junction_pruning.tsv", 8192));
    side.emplace(std::move(writer));
    QV_TRY(side->write("transcript_id\tchrom\tstrand\tintron_id\tdonor\tacceptor\treads\tcanonical\talt_intron_id\t"
                       "alt_donor_shift\talt_acceptor_shift\talt_annotated\talt_reads\talt_canonical\tscore\t"
                       "runner_up_score\tdecision\n"));
  }

  struct Alternative {
    double score;
    int64_t edge;
    Canonical canonical;
  };
  IntSet removed;
  std::vector<Alternative> alternatives;
  for (const PostTranscript& row : db.transcripts) {
    const int64_t m = row.transcript_id;
    // A known model is never pruned, even if its id is in novel_pass.
    if (!run.novel_pass.contains(m) || db.dicts.known_tx.contains(m)) continue;
    auto list = run.model_introns.find(m);
    if (list == run.model_introns.end()) continue;
    for (const int64_t e : list->second) {
      if (annotated.contains(e)) continue;
      const JunctionCoord& c = table.at(e);
      const uint64_t r = reads_of(e);
      QV_ASSIGN_OR_RETURN(const Canonical own, is_canonical_intron(e));
      alternatives.clear();
      auto pool = pools.find({c.chromosome, c.minus});
      if (pool != pools.end()) {
        const std::vector<PoolEntry>& entries = pool->second;
        // Near the bottom of the range c.first - radius would overflow, so the start is clamped to
        // INT64_MIN.
        const int64_t low = c.first < INT64_MIN + radius ? INT64_MIN : c.first - radius;
        auto it = std::lower_bound(entries.begin(), entries.end(), low,
                                   [](const PoolEntry& x, int64_t d) { return x.donor < d; });
        // With radius 10 and a donor at 1000 the walk covers donors 990 to 1010 and stops at the
        // first one beyond. Only donors are in order throughout, so the acceptor has to be tested
        // entry by entry.
        for (; it != entries.end() && (it->donor <= c.first || within(it->donor, c.first, radius)); ++it) {
          // Only the same edge id is skipped; another edge with equal coordinates still counts as
          // an alternative.
          if (it->edge == e || !within(it->acceptor, c.second, radius)) continue;
          QV_ASSIGN_OR_RETURN(const Canonical theirs, is_canonical_intron(it->edge));
          const double bonus = annotated.contains(it->edge) ? 1.0 : 0.0;
          // Counts are raised to at least 1, which avoids a division by zero and the log of zero.
          // An alternative with 24 reads against 3 scores 3, and an annotated one gets 1 more.
          const double ratio = std::log2(static_cast<double>(std::max<uint64_t>(reads_of(it->edge), 1)) /
                                         static_cast<double>(std::max<uint64_t>(r, 1)));
          double motif_term = 0.0;
          // The term is 1 when only the alternative is canonical, -1 when only the model's own
          // junction is, and 0 when they agree or no genome was given.
          if (own != Canonical::Unknown && theirs != Canonical::Unknown)
            motif_term = (theirs == Canonical::Yes ? 1.0 : 0.0) - (own == Canonical::Yes ? 1.0 : 0.0);
          alternatives.push_back({bonus + ratio + motif_term, it->edge, theirs});
        }
      }
      if (alternatives.empty()) continue;
      // Equal scores keep their pool order, so the one with the lowest donor is reported as best.
      // A tie at the top leaves a gap of 0 and so cannot prune.
      std::stable_sort(alternatives.begin(), alternatives.end(),
                       [](const Alternative& a, const Alternative& b) { return a.score > b.score; });
      const Alternative& best = alternatives[0];
      const std::optional<double> runner_up =
          alternatives.size() > 1 ? std::optional<double>(alternatives[1].score) : std::nullopt;
      const char* decision = junction_prune_decision(best.score, runner_up, threshold);
      if (side) {
        const JunctionCoord& b = table.at(best.edge);
        // A row is written for each judged junction that has an alternative, kept ones included.
        // Junctions after the one that prunes the model are not reached and get no row.
        QV_TRY(side->write(strfmt(
            "{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", m, c.chromosome,
            c.minus ? "-" : "+", e, c.first, c.second, r, canonical_text(own), best.edge,
            shift_text(b.first, c.first), shift_text(b.second, c.second), annotated.contains(best.edge) ? "true" : "false",
            reads_of(best.edge), canonical_text(best.canonical), fixed_decimals(best.score, 3),
            runner_up ? fixed_decimals(*runner_up, 3) : std::string("."), decision)));
      }
      // The decision is a C string; the string_view makes this compare the text instead of the
      // addresses.
      if (std::string_view(decision) == "pruned") {
        // Removal is only noted here. The junctions of this model go on serving as alternatives
        // for later models.
        removed.insert(m);
        break;
      }
    }
  }
  // A truncated side table must not pass as written: the close is checked
  // before any model leaves novel_pass.
  if (side) QV_TRY(side->close());

  for (const int64_t m : removed) run.novel_pass.erase(m);
  run.junction_prune_rejected = std::move(removed);
  log_info("[Post] Junction pruning (radius {} bp, ratio {}): {} models removed", radius,
           shortest_decimal(params.junction_prune_ratio), run.junction_prune_rejected.size());
  return ok_status();
}

}  // namespace quilvane
