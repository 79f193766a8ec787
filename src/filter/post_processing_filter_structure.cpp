// post_filter's structure rules on the novel models that are left: the
// sub-path fraction and the one-edit siblings of reported models.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>

#include "core/logger.h"
#include "core/strfmt.h"
#include "filter/post_filter.h"

namespace quilvane {

namespace {

void remove_all(IntSet& from, const IntSet& removed) {
  for (const int64_t id : removed) from.erase(id);
}

// Reads of counted_reads per model, for the models in either set.
IntMap<int64_t> reported_model_reads(const PostDB& db, const FilterRun& run) {
  IntMap<int64_t> reads;
  // Flags by slot let the loop over reads test an array entry instead of searching two sets for
  // every read. The merge below relies on both flag vectors covering the same slots.
  std::vector<uint8_t> wanted = run.slot_flags(run.novel_pass);
  const std::vector<uint8_t> known = run.slot_flags(run.known_models);
  for (size_t s = 0; s < wanted.size(); ++s) wanted[s] = static_cast<uint8_t>(wanted[s] | known[s]);
  for (const uint32_t i : run.counted_reads) {
    // A model without counted reads gets no entry; reads_of turns that into 0.
    if (wanted[run.read_slot[i]]) ++reads[db.observed_reads[i].transcript_id];
  }
  return reads;
}

double reads_of(const IntMap<int64_t>& reads, int64_t id) {
  auto found = reads.find(id);
  return found == reads.end() ? 0.0 : static_cast<double>(found->second);
}

bool equal_runs(std::span<const Interval> a, std::span<const Interval> b) {
  // The sizes must be compared first, as std::equal would otherwise read past the end of a shorter
  // b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// |a − b| ≤ window without overflow.
bool near(int64_t a, int64_t b, int64_t window) { return within(a, b, window); }

}  // namespace

// ---------------------------------------------------------------------------
// Sub-path fraction
// ---------------------------------------------------------------------------

IntMap<double> build_tail_fractions(const IntMap<TailTally>& tallies) {
  IntMap<double> fractions;
  fractions.reserve(tallies.size());
  for (const auto& [id, tally] : tallies)
    fractions.emplace(id, static_cast<double>(tally.tail) / static_cast<double>(std::max<uint64_t>(tally.total, 1)));
  return fractions;
}

// Tells whether the model's junctions form a shorter part of the container's. With tail evidence
// on, a part that does not reach the end of the container's list can still be cleared by its own
// share of tailed reads.
bool is_sub_path_of(int64_t model, std::span<const int64_t> junctions, bool tail_evidence,
                    const IntMap<double>& tail_fractions, int64_t container, std::span<const int64_t> container_junctions) {
  if (container == model) return false;
  // The part must be strictly shorter, so models with equal junction lists never contain each
  // other. This also keeps the iterator subtraction below within the container's list.
  if (junctions.empty() || junctions.size() >= container_junctions.size()) return false;
  if (!contains_run(container_junctions, junctions)) return false;
  if (!tail_evidence) return true;
  // Junctions 7, 8 of a container 5, 6, 7, 8 end where it ends, so the tail fractions are not
  // consulted.
  if (std::equal(junctions.begin(), junctions.end(), container_junctions.end() - static_cast<ptrdiff_t>(junctions.size())))
    return true;
  const auto fraction = [&](int64_t id) {
    auto found = tail_fractions.find(id);
    return found == tail_fractions.end() ? 0.0 : found->second;
  };
  const double own = fraction(model);
  const double theirs = fraction(container);
  // With a container fraction of 0.8 the limit is 0.6: a model at 0.5 counts as a sub-path, one at
  // 0.7 does not. A container with no tailed reads gives nothing to compare with, so the model
  // counts as a sub-path.
  return theirs <= 0 || own < 0.75 * theirs;
}

// Compares each novel model with the best-read model of the same gene that contains its junctions,
// and rejects it when its reads fall below the set fraction of that.
void sub_path_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  const double f = params.sub_path_min_fraction;
  // Written as a negation so that a fraction that is not a number also turns the step off.
  if (!(f > 0)) return;
  IntMap<double> tails;
  if (params.sub_path_tail_evidence) {
    IntMap<TailTally> tallies;
    for (const uint32_t i : run.counted_reads) {
      const PostObservedRead& read = db.observed_reads[i];
      TailTally& tally = tallies[read.transcript_id];
      ++tally.total;
      const std::optional<int64_t> softclip = read.polya_softclip();
      const std::optional<int64_t> length = read.polya_length();
      // A read counts once even when both values are present, so tail can never exceed total.
      if ((softclip && *softclip >= 1) || (length && *length >= 1)) ++tally.tail;
    }
    tails = build_tail_fractions(tallies);
  }
  const IntMap<int64_t> reads = reported_model_reads(db, run);

  struct Member {
    int64_t id;
    std::vector<int64_t> junctions;
  };
  IntMap<std::vector<Member>> groups;
  for (const PostTranscript& row : db.transcripts) {
    const int64_t id = row.transcript_id;
    // Containers come only from models still reported, novel or known. A model dropped by an
    // earlier step cannot push out another.
    if (!run.novel_pass.contains(id) && !run.known_models.contains(id)) continue;
    auto list = run.model_junctions.find(id);
    // A model without a junction list gets an empty one, which can be neither a sub-path nor a
    // container.
    groups[row.gene_id].push_back({id, list == run.model_junctions.end() ? std::vector<int64_t>{} : list->second});
  }

  // Gives the reference in the loop a lasting empty list to bind to, so that no junction list is
  // copied.
  const std::vector<int64_t> none;
  for (const int64_t m : run.novel_pass) {
    // Known models and those in the two start sets are exempt from rejection, but they may still
    // act as containers for others.
    if (db.dicts.known_tx.contains(m) || run.capped_start_models.contains(m) || run.start_spike_models.contains(m))
      continue;
    auto index = db.transcript_index.find(m);
    if (index == db.transcript_index.end()) continue;
    auto list = run.model_junctions.find(m);
    const std::vector<int64_t>& junctions = list == run.model_junctions.end() ? none : list->second;
    const double r = reads_of(reads, m);
    auto group = groups.find(db.transcripts[index->second].gene_id);
    if (group == groups.end()) continue;
    double best = 0;
    for (const Member& c : group->second) {
      if (is_sub_path_of(m, junctions, params.sub_path_tail_evidence, tails, c.id, c.junctions))
        best = std::max(best, reads_of(reads, c.id));
    }
    // The largest container decides, not the sum. With f at 0.25 and a container of 40 reads, 9
    // reads are rejected and 10 stay. Containers without any reads reject nothing.
    if (best >= 1 && r < f * best) run.sub_path_rejected.insert(m);
  }
  // Erasing has to wait until here because the loop above walks novel_pass itself.
  remove_all(run.novel_pass, run.sub_path_rejected);
  log_info("[Post] Sub-path fraction {}: {} models removed", shortest_decimal(f), run.sub_path_rejected.size());
}

// ---------------------------------------------------------------------------
// One-edit siblings
// ---------------------------------------------------------------------------

SiblingMatch sibling_edit(const ModelExons& x, const ModelExons& p) {
  const std::vector<Interval> ix = model_introns(x.exons);
  const std::vector<Interval> ip = model_introns(p.exons);
  const size_t nx = ix.size();
  const size_t np = ip.size();
  const std::span<const Interval> sx(ix);
  const std::span<const Interval> sp(ip);
  if (nx + 1 == np) {
    // x lacks the leftmost intron of p, and its start must lie within 10 of the start of p's
    // second exon. On the minus strand the leftmost exon is the last one, hence the swapped names
    // here and in the mirrored test below.
    if (equal_runs(sx, sp.subspan(1)) && near(x.exons[0].first, p.exons[1].first, 10))
      return {x.plus ? SiblingEdit::FirstLost : SiblingEdit::LastLost, {}};
    if (equal_runs(sx, sp.first(np - 1)) && near(x.exons.back().second, p.exons[np - 1].second, 10))
      return {x.plus ? SiblingEdit::LastLost : SiblingEdit::FirstLost, {}};
    for (size_t t = 1; t < np; ++t) {
      if (!equal_runs(sx.first(t - 1), sp.first(t - 1))) continue;
      // Two neighbouring introns of p must merge into one of x. With p at {100, 201} and {220,
      // 301}, x has {100, 301}; the skipped exon 201 to 220 is 20 long and within the limit of 30.
      if (ix[t - 1] != Interval{ip[t - 1].first, ip[t].second}) continue;
      if (!equal_runs(sx.subspan(t), sp.subspan(t + 1))) continue;
      const Interval& skipped = p.exons[t];
      // Differences of sorted positions of one chain: no overflow for real exons.
      if (static_cast<__int128>(skipped.second) - skipped.first + 1 <= 30) return {SiblingEdit::MicroexonSkip, {}};
      // The place of the skip is found but the exon is too long, so no edit is reported.
      return {};
    }
    return {};
  }
  if (nx == np + 1) {
    for (size_t t = 1; t < nx; ++t) {
      if (!equal_runs(sx.first(t - 1), sp.first(t - 1))) continue;
      // x splits one intron of p by an added exon, such as {100, 201} and {220, 301} in place of
      // {100, 301}. That is not an extra intron, so no edit is returned.
      if (ix[t - 1].first == ip[t - 1].first && ix[t].second == ip[t - 1].second &&
          equal_runs(sx.subspan(t + 1), sp.subspan(t)))
        return {};
    }
    for (size_t t = 1; t <= nx; ++t) {
      // Leaving out intron t of x must give exactly the chain of p. With A, B, C against A, C this
      // holds at t = 2 and returns B, which sibling_step then looks up among the known introns.
      // The extra intron may also be the first or last.
      if (equal_runs(sx.first(t - 1), sp.first(t - 1)) && equal_runs(sx.subspan(t), sp.subspan(t - 1)))
        return {SiblingEdit::ExtraIntron, ix[t - 1]};
    }
    return {};
  }
  if (nx == np) {
    size_t differing = 0;
    size_t at = 0;
    for (size_t i = 0; i < nx; ++i) {
      if (ix[i] != ip[i]) {
        ++differing;
        at = i;
      }
    }
    // Exactly one intron may differ, with each end moved by at most 20. Equal chains count no
    // difference and are no siblings, and at is read only once a difference has been found.
    if (differing == 1 && near(ix[at].first, ip[at].first, 20) && near(ix[at].second, ip[at].second, 20))
      return {SiblingEdit::Shifted, {}};
  }
  return {};
}

namespace {

struct KnownIntron {
  std::string_view chromosome;
  int64_t a;
  int64_t b;
  bool operator==(const KnownIntron&) const = default;
};
struct KnownIntronHash {
  size_t operator()(const KnownIntron& k) const {
    return static_cast<size_t>(hash_combine(hash_combine(std::hash<std::string_view>{}(k.chromosome),
                                                         hash_mix(static_cast<uint64_t>(k.a))),
                                            hash_mix(static_cast<uint64_t>(k.b))));
  }
};

double sibling_ratio(const FilterParams& params, SiblingEdit edit) {
  switch (edit) {
    case SiblingEdit::FirstLost:
    case SiblingEdit::LastLost: return params.sibling_ratio_terminal;
    case SiblingEdit::MicroexonSkip: return params.sibling_ratio_microexon;
    case SiblingEdit::Shifted: return params.sibling_ratio_shift;
    case SiblingEdit::ExtraIntron: return params.sibling_ratio_intron;
  }
  // A ratio of 0 makes the read comparison in sibling_step false, so an edit outside the cases
  // rejects nothing.
  return 0.0;
}

}  // namespace

// Looks in each gene for pairs where a novel model x is one edit away from another reported model
// p, and rejects x when p outweighs it. Groups are fixed before the comparison, so a model
// rejected early can still be the parent of a later one.
void sibling_step(const PostDB& db, const FilterParams& params, FilterRun& run) {
  if (!params.sibling_edits) return;
  IntMap<bool> edge_plus;
  for (const PostEdge& edge : db.edges) edge_plus.insert_or_assign(edge.edge_id, edge.strand == "+");
  const EdgeEnds edge_map = build_edge_map(db.edges);
  const IntMap<int64_t> reads = reported_model_reads(db, run);
  const auto& known_tx = db.dicts.known_tx;

  std::unordered_set<KnownIntron, KnownIntronHash> known_introns;
  if (!db.transcripts.empty() && !known_tx.empty()) {
    for (const PostTranscript& row : db.transcripts) {
      if (!known_tx.contains(row.transcript_id)) continue;
      std::optional<std::vector<int64_t>> chain = lookup_model_chain(db, row, edge_map);
      if (!chain) continue;
      const std::vector<Interval> exons = pair_intervals(*chain);
      // Stored as the end of one exon and the start of the next. The extra intron from
      // sibling_edit is looked up by the same pair, so both must keep one convention. Writing i +
      // 1 < size also copes with an empty exon list.
      for (size_t i = 0; i + 1 < exons.size(); ++i)
        known_introns.insert({row.chromosome, exons[i].second, exons[i + 1].first});
    }
  }

  struct Record {
    int64_t id;
    std::string_view chromosome;
    ModelExons exons;
  };
  // Gene groups in transcript-table order; std::map keeps the walk over
  // genes independent of hashing (the parent is the first in table order).
  std::map<int64_t, std::vector<Record>> groups;
  for (const PostTranscript& row : db.transcripts) {
    const int64_t id = row.transcript_id;
    if (!run.novel_pass.contains(id) && !run.known_models.contains(id)) continue;
    std::optional<ModelExons> exons = model_exon_intervals(edge_plus, db, edge_map, row);
    // Models with a single exon have no intron to compare, so they are neither rejected here nor
    // used as parents.
    if (!exons || exons->exons.size() < 2) continue;
    groups[row.gene_id].push_back({id, row.chromosome, std::move(*exons)});
  }

  // Indexed by the numeric value of the edit, so the size must grow with any edit added to
  // SiblingEdit.
  std::array<size_t, 5> tally{};
  for (const auto& [gene, records] : groups) {
    for (const Record& x : records) {
      if (known_tx.contains(x.id) || !run.novel_pass.contains(x.id)) continue;
      for (const Record& p : records) {
        if (&p == &x || p.exons.plus != x.exons.plus) continue;
        const SiblingMatch match = sibling_edit(x.exons, p.exons);
        if (!match.edit) continue;
        const SiblingEdit edit = *match.edit;
        bool sibling = false;
        // This test must come before the next one: a model with a capped start keeps its missing
        // first exon even against a known parent.
        if (edit == SiblingEdit::FirstLost && !run.capped_start_models.empty() &&
            run.capped_start_models.contains(x.id)) {
          sibling = false;
        } else if ((edit == SiblingEdit::FirstLost || edit == SiblingEdit::LastLost) &&
                   params.sibling_ratio_terminal > 0 && !known_tx.empty() && known_tx.contains(p.id)) {
          // Against a known parent a lost end exon is enough by itself, whatever the reads say, as
          // long as the terminal ratio is above 0. A novel parent goes on to the read comparison.
          sibling = true;
        } else if (edit == SiblingEdit::ExtraIntron && !known_introns.empty() &&
                   known_introns.contains({x.chromosome, match.extra.first, match.extra.second})) {
          // An extra intron that some known model has on the same chromosome is not held against
          // x.
          sibling = false;
        } else {
          // With a ratio of 0.5 and a parent of 40 reads, 19 reads are rejected and 20 stay. A
          // parent without reads never wins this test.
          sibling = sibling_ratio(params, edit) * reads_of(reads, p.id) > reads_of(reads, x.id);
        }
        if (!sibling) continue;
        run.sibling_rejected.insert(x.id);
        run.sibling_records.push_back({x.id, p.id, edit});
        ++tally[static_cast<size_t>(edit)];
        // The first parent that fits ends the search, so each rejected model has one record and
        // one tally entry. A parent that does not reject x leaves the search open for the next.
        break;
      }
    }
  }
  remove_all(run.novel_pass, run.sibling_rejected);

  std::vector<std::string> parts;
  for (size_t e = 0; e < tally.size(); ++e) {
    if (tally[e] > 0) parts.push_back(strfmt("{} {}", tally[e], sibling_edit_text(static_cast<SiblingEdit>(e))));
  }
  // The parts are ordered as text, so a part starting with 10 comes before one starting with 2.
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += ", ";
    joined += part;
  }
  log_info("[Post] One-edit siblings of reported models: {} models removed ({})", run.sibling_rejected.size(), joined);
}

}  // namespace quilvane
