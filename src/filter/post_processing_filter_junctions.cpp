// post_filter's unsupported novel junction rule and the junction check it
// shares with the admission step.
#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "core/logger.h"
#include "core/strfmt.h"
#include "filter/post_filter.h"
#include "io/data_structures.h"

namespace quilvane {

namespace {

// MissingScore also rejects a model, but stays apart from Fail so that the log can count the
// models lost to an absent score.
enum class Verdict : uint8_t { Pass, Fail, MissingScore };

// One end of an intron with its strand. The chromosome is only a view, so the sets of sites must
// not outlive the text it points to.
struct AnnotatedSite {
  std::string_view chromosome;
  bool plus;
  bool donor;
  int64_t position;
  bool operator==(const AnnotatedSite&) const = default;
};
struct AnnotatedSiteHash {
  size_t operator()(const AnnotatedSite& s) const {
    uint64_t h = std::hash<std::string_view>{}(s.chromosome);
    // Strand and end take one bit each, so the four combinations mix in four different values: a
    // plus donor gives 3, a minus acceptor gives 0.
    h = hash_combine(h, (s.plus ? 2u : 0u) | (s.donor ? 1u : 0u));
    return static_cast<size_t>(hash_combine(h, static_cast<uint64_t>(s.position)));
  }
};

}  // namespace

// Judges each candidate model by its junctions that no known model uses, and returns the ids that
// fail. It changes nothing in db, and leaves it to the caller to remove the models. An error from
// a lookup or from the genome ends the whole check, not just one model.
Result<NovelJunctionVerdicts> check_novel_junctions(const PostDB& db,
                                                    const IntMap<std::vector<int64_t>>& model_junctions,
                                                    const IntMap<JunctionCoord>& junction_coords,
                                                    const IntSet& candidates, IndexedFasta& genome,
                                                    std::span<const KnownJunctionSet> tables,
                                                    const SpliceScoreTable* scores) {
  // Only the candidates' edges are judged: the annotated edges and sites are
  // looked up among theirs instead of being gathered whole for every call.
  IntSet wanted;
  for (const PostTranscript& row : db.transcripts) {
    if (!candidates.contains(row.transcript_id)) continue;
    auto list = model_junctions.find(row.transcript_id);
    if (list != model_junctions.end()) wanted.insert(list->second.begin(), list->second.end());
  }
  const auto& known_tx = db.dicts.known_tx;
  std::vector<int64_t> annotated_list;
  if (!known_tx.empty() && !model_junctions.empty() && !wanted.empty()) {
    for (const PostTranscript& row : db.transcripts) {
      if (!known_tx.contains(row.transcript_id)) continue;
      auto list = model_junctions.find(row.transcript_id);
      if (list != model_junctions.end()) annotated_list.insert(annotated_list.end(), list->second.begin(), list->second.end());
    }
    // Known models often share edges. Sorting and dropping repeats means each edge is looked up
    // once below.
    std::sort(annotated_list.begin(), annotated_list.end());
    annotated_list.erase(std::unique(annotated_list.begin(), annotated_list.end()), annotated_list.end());
  }
  std::unordered_set<AnnotatedSite, AnnotatedSiteHash> asked_sites;
  // Sites matter only to the score test. Without a score table asked_sites stays empty, and the
  // loop over annotated_list then records edges alone.
  if (scores != nullptr) {
    for (const int64_t e : wanted) {
      auto coord = junction_coords.find(e);
      // An edge without coordinates is passed over here. It becomes an error in judge, and only if
      // no known model has that edge.
      if (coord == junction_coords.end()) continue;
      const JunctionCoord& c = coord->second;
      // The donor is c.first on both strands, so c.first may be the larger position; judge
      // therefore orders the two with min and max.
      asked_sites.insert({c.chromosome, !c.minus, true, c.first});
      asked_sites.insert({c.chromosome, !c.minus, false, c.second});
    }
  }
  IntSet annotated_edges;
  std::unordered_set<AnnotatedSite, AnnotatedSiteHash> annotated_sites;
  for (const int64_t e : annotated_list) {
    if (wanted.contains(e)) annotated_edges.insert(e);
    if (asked_sites.empty()) continue;
    auto coord = junction_coords.find(e);
    if (coord == junction_coords.end()) continue;
    const JunctionCoord& c = coord->second;
    for (const AnnotatedSite site : {AnnotatedSite{c.chromosome, !c.minus, true, c.first},
                                     AnnotatedSite{c.chromosome, !c.minus, false, c.second}})
      if (asked_sites.contains(site)) annotated_sites.insert(site);
  }

  // A verdict is kept per edge, so a junction shared by several models reads the genome and the
  // tables once.
  IntMap<Verdict> cache;
  const auto judge = [&](int64_t e, std::string_view chromosome) -> Result<Verdict> {
    auto coord = junction_coords.find(e);
    if (coord == junction_coords.end())
      return CoreError::make(ErrorKind::DatabaseIntegrity, strfmt("Missing intron link {}", e));
    const JunctionCoord& c = coord->second;
    // The bases strictly inside; extreme positions leave no room (and no overflow).
    const int64_t low = std::min(c.first, c.second);
    const int64_t high = std::max(c.first, c.second);
    // With ends 100 and 200 the inside is 101 to 199. The two tests guarantee that neither low + 1
    // nor high - 1 can overflow.
    const bool room = low < INT64_MAX && high > INT64_MIN;
    const int64_t lo = room ? low + 1 : 0;
    const int64_t hi = room ? high - 1 : 0;
    // The inside must hold at least two bases: ends 100 and 103 leave 101 to 102 and go on, while
    // 100 and 102 leave only 101 and fail.
    if (!room || !(lo < hi)) return Verdict::Fail;
    const int8_t strand_code = c.minus ? 2 : 1;
    for (const KnownJunctionSet& table : tables) {
      const KnownJunction* known = find_known_junction(table, chromosome, lo, hi);
      // One table alone must show three or more unique reads on the same strand; counts are not
      // summed, so 2 reads in each of two tables do not help. A match passes at once, before motif
      // and scores are looked at.
      if (known != nullptr && known->unique_reads > 2 && known->strand_code == strand_code) return Verdict::Pass;
    }
    QV_ASSIGN_OR_RETURN(const SpliceMotif motif, intron_splice_motif(genome, chromosome, lo, hi, c.minus));
    if (motif.motif_class != 0 && motif.motif_class != 1) return Verdict::Fail;
    // A chromosome that the score table does not list passes on its motif alone, since no site on
    // it could have a score.
    if (scores == nullptr || !scores->sites.contains(std::string(chromosome))) return Verdict::Pass;
    // A site is accepted when a known model already uses it or when it has a score at all. The
    // size of the score is not compared with anything.
    const auto site_ok = [&](bool donor, int64_t position) {
      return annotated_sites.contains({chromosome, !c.minus, donor, position}) ||
             splice_site_score(*scores, chromosome, c.minus, donor, position).has_value();
    };
    if (!site_ok(true, c.first) || !site_ok(false, c.second)) return Verdict::MissingScore;
    return Verdict::Pass;
  };

  NovelJunctionVerdicts out;
  for (const PostTranscript& row : db.transcripts) {
    if (!candidates.contains(row.transcript_id)) continue;
    auto list = model_junctions.find(row.transcript_id);
    if (list == model_junctions.end()) continue;
    for (const int64_t e : list->second) {
      if (annotated_edges.contains(e)) continue;
      Verdict verdict = Verdict::Pass;
      auto cached = cache.find(e);
      if (cached != cache.end()) {
        verdict = cached->second;
      } else {
        QV_ASSIGN_OR_RETURN(verdict, judge(e, row.chromosome));
        cache.emplace(e, verdict);
      }
      // The first junction that does not pass settles the model. A model therefore counts in
      // missing_score only if that junction lacked a score, and each id in missing_score is also
      // in failing.
      if (verdict == Verdict::Pass) continue;
      out.failing.insert(row.transcript_id);
      if (verdict == Verdict::MissingScore) out.missing_score.insert(row.transcript_id);
      break;
    }
  }
  return out;
}

// Does nothing without a junction genome. Otherwise it loads the inputs, drops the failing models
// from novel_pass and leaves genome, tables and scores in run. A load error returns before run is
// changed.
Status unsupported_junction_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  if (!params.junction_genome) return ok_status();
  QV_ASSIGN_OR_RETURN(IndexedFasta genome, open_indexed_fasta(*params.junction_genome));
  std::vector<KnownJunctionSet> tables;
  tables.reserve(params.junction_sj_files.size());
  for (const std::string& path : params.junction_sj_files) {
    QV_ASSIGN_OR_RETURN(KnownJunctionSet table, read_sj_file(path));
    tables.push_back(std::move(table));
  }
  std::unique_ptr<SpliceScoreTable> scores;
  if (params.junction_scores) {
    QV_ASSIGN_OR_RETURN(SpliceScoreTable table, load_splice_scores(*params.junction_scores));
    scores = std::make_unique<SpliceScoreTable>(std::move(table));
  }
  if (run.junction_coords.empty()) build_junction_coords(db, run);
  QV_ASSIGN_OR_RETURN(NovelJunctionVerdicts verdicts,
                      check_novel_junctions(db, run.model_introns, run.junction_coords, run.novel_pass, genome,
                                            tables, scores.get()));
  // The ids are erased before verdicts.failing is moved into run, because the moved-from set could
  // no longer be relied on to hold them.
  for (const int64_t m : verdicts.failing) run.novel_pass.erase(m);
  const size_t missing = verdicts.missing_score.size();
  run.unsupported_junction_rejected = std::move(verdicts.failing);
  // The message tests scores, so it has to come before the pointer is moved into run; afterwards
  // it would be null and the count would vanish from the log.
  log_info("[Post] Unsupported novel junctions: {} models removed{}", run.unsupported_junction_rejected.size(),
           scores ? strfmt(" ({} for a new splice site without a splice-site score)", missing) : std::string());
  run.junction_genome.emplace(std::move(genome));
  run.junction_tables = std::move(tables);
  run.splice_scores = std::move(scores);
  return ok_status();
}

}  // namespace quilvane
