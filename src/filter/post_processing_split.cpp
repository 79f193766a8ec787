// The split of annotated forms: an annotated transcript whose reads take
// read-derived ends keeps its annotated form beside a new end variant that
// takes those ends and the reads that leave the annotated ones.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/logger.h"
#include "filter/post_processing_forms.h"

namespace quilvane {

// Rows of these ids are dropped first and the new ones come solely from the observed reads, so an
// id without reads ends up with no row. Call it once the reads carry their final ids.
void rebuild_abundance_rows(PostDB& db, const IntSet& id_set) {
  IdSlots ids;
  for (const int64_t id : id_set) ids.insert(id, 0);
  std::erase_if(db.abundance, [&](const AbundanceRecord& row) { return ids.contains(row.transcript_id); });
  struct Key {
    int64_t gene_id;
    int64_t transcript_id;
    std::string_view dataset;
  };
  std::vector<Key> keys;
  for (const PostObservedRead& read : db.observed_reads)
    if (ids.contains(read.transcript_id)) keys.push_back({read.gene_id, read.transcript_id, db.text(read.dataset)});
  // string_view compares bytes as unsigned: a shorter prefix sorts first.
  auto less = [](const Key& a, const Key& b) {
    if (a.gene_id != b.gene_id) return a.gene_id < b.gene_id;
    if (a.transcript_id != b.transcript_id) return a.transcript_id < b.transcript_id;
    return a.dataset < b.dataset;
  };
  std::sort(keys.begin(), keys.end(), less);
  for (size_t i = 0; i < keys.size();) {
    // After the sort, the first j with keys[i] less than keys[j] ends the run of equal keys. With
    // keys A A A B B, i = 0 stops at j = 3 and writes 3, then i = 3 stops at j = 5 and writes 2.
    size_t j = i + 1;
    while (j < keys.size() && !less(keys[i], keys[j])) ++j;
    db.abundance.push_back({keys[i].gene_id, keys[i].transcript_id, std::string(keys[i].dataset),
                            static_cast<int64_t>(j - i)});
    i = j;
  }
}

namespace {

// One more than kNearEnd, so a read ending exactly on an accepted site does not count as near the
// annotated end on that side.
constexpr int64_t kMinEndShift = 51;       // a read-derived end closer than this is the annotated end
constexpr int64_t kMaxInwardStart = 100;   // a start further inside needs an open region label
constexpr int64_t kNearEnd = 50;           // a read this close to an annotated end keeps it
constexpr uint64_t kMinNearReads = 3;

// a - b, held at the ends of the range rather than wrapping.
int64_t difference(int64_t a, int64_t b) {
  int64_t out = 0;
  // Overflow with a negative b means the true result lies above the range, otherwise below it:
  // INT64_MAX - (-1) gives the maximum.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<int64_t>::max()
                                                         : std::numeric_limits<int64_t>::min();
  return out;
}
int64_t distance(int64_t a, int64_t b) {
  const int64_t d = difference(a, b);
  return d == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : std::llabs(d);
}
// sign × d for a sign of ±1, without wrapping.
int64_t signed_by(int64_t sign, int64_t d) {
  if (sign > 0) return d;
  return d == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -d;
}

// A share the reads give a site; NaN passes as enough.
bool share_enough(double share, double min_fraction) { return std::isnan(share) || share >= min_fraction; }

struct SplitCandidate {
  int64_t transcript_id = 0;
  int64_t five = 0;   // annotated 5' end
  int64_t three = 0;  // annotated 3' end
  bool take_start = false;
  bool take_end = false;
  std::optional<int64_t> start_site;
  std::optional<int64_t> end_site;
  uint64_t near = 0;
  uint64_t away = 0;

  // Tests just the ends being replaced, and one of them is enough. With both taken, a read
  // starting 10 bp from `five` but ending 400 bp from `three` is near; an away read leaves every
  // taken end.
  bool is_near(const PostObservedRead& read) const {
    return (take_start && distance(read.start_pos, five) <= kNearEnd) ||
           (take_end && distance(read.end_pos, three) <= kNearEnd);
  }
};

}  // namespace

// Decisions come before changes: sites are chosen per transcript and supported reads counted
// against them, then records are added, and reads are moved last. The counts thus all refer to the
// assignment on entry, and a new variant is not itself examined in the same call.
uint64_t split_annotated_forms(PostDB& db, int64_t known_end_snap, int64_t known_end_max_extension,
                               double known_end_extension_min_fraction) {
  IntSet examined;
  if (!db.dicts.known_tx.empty()) {
    // 0: may be examined, 1: seen on a read.
    IdSlots examinable;
    for (const int64_t id : db.dicts.known_tx)
      if (!db.small_rnas.contains(id)) examinable.insert(id, 0);
    for (const PostObservedRead& read : db.observed_reads) {
      uint32_t* seen = examinable.find(read.transcript_id);
      if (seen == nullptr || *seen != 0) continue;
      *seen = 1;
      examined.insert(read.transcript_id);
    }
  }
  const IntMap<TssTesInfo> info = collect_tss_tes_info(db, examined);

  // Ascending ids, so that the new ids do not follow the hashing.
  std::vector<int64_t> summarised;
  summarised.reserve(info.size());
  for (const auto& [id, entry] : info) summarised.push_back(id);
  std::sort(summarised.begin(), summarised.end());

  std::vector<SplitCandidate> candidates;
  IdSlots candidate_of;
  for (const int64_t id : summarised) {
    const TssTesInfo& entry = info.at(id);
    auto row = db.transcript_index.find(id);
    if (row == db.transcript_index.end()) continue;
    const PostTranscript& transcript = db.transcripts[row->second];
    auto gene = db.gene_index.find(transcript.gene_id);
    if (gene == db.gene_index.end()) continue;
    auto first = db.location_positions.find(transcript.start_vertex);
    auto last = db.location_positions.find(transcript.end_vertex);
    if (first == db.location_positions.end() || last == db.location_positions.end()) continue;
    const bool minus = normalize_strand(db.genes[gene->second].strand) == "-";
    const int64_t lo = std::min(first->second, last->second);
    const int64_t hi = std::max(first->second, last->second);
    SplitCandidate candidate;
    candidate.transcript_id = id;
    // The strand picks which extreme is the 5' end: vertex positions 1000 and 5000 give five =
    // 5000 and three = 1000 on the minus strand.
    candidate.five = minus ? hi : lo;
    candidate.three = minus ? lo : hi;
    // Makes differences strand-aware: signed by s, five - site is positive for a site inside the
    // transcript, and site - five for one beyond the 5' end. On the plus strand, five = 1000 and
    // site = 1080 give -(-80) = 80 bp inward.
    const int64_t s = minus ? 1 : -1;

    if (entry.tss_site) {
      const int64_t site = *entry.tss_site;
      const int64_t d5 = distance(site, candidate.five);
      const bool far_enough = d5 >= kMinEndShift && d5 > known_end_snap;
      const bool open_region = !entry.tss_feature ||
                               signed_by(s, difference(candidate.five, site)) <= kMaxInwardStart ||
                               *entry.tss_feature == "intergenic" || *entry.tss_feature == "five_prime_utr";
      // A limit of 0 or less switches this check off. Otherwise a site further out than the limit
      // needs a sufficient share of the reads: with a limit of 500, a site 600 bp upstream passes
      // only through tss_fraction.
      const bool extension_ok = known_end_max_extension <= 0 ||
                                signed_by(s, difference(site, candidate.five)) <= known_end_max_extension ||
                                share_enough(entry.tss_fraction, known_end_extension_min_fraction);
      candidate.take_start = far_enough && open_region && extension_ok;
    }
    if (entry.polya_site) {
      const int64_t site = *entry.polya_site;
      const int64_t d3 = distance(site, candidate.three);
      const bool far_enough = d3 >= kMinEndShift && d3 > known_end_snap;
      // The sign is -s because outward at the 3' end runs the opposite way. Unlike at the 5' end,
      // no inward limit applies, so a site far inside can be taken.
      const bool extension_ok = known_end_max_extension <= 0 ||
                                signed_by(-s, difference(site, candidate.three)) <= known_end_max_extension ||
                                share_enough(entry.polya_fraction, known_end_extension_min_fraction);
      candidate.take_end = far_enough && extension_ok;
    }
    if (!candidate.take_start && !candidate.take_end) continue;
    if (candidate.take_start) candidate.start_site = entry.tss_site;
    if (candidate.take_end) candidate.end_site = entry.polya_site;
    candidate_of.insert(id, static_cast<uint32_t>(candidates.size()));
    candidates.push_back(candidate);
  }

  // Near and away among the end-validated reads.
  for (const PostObservedRead& read : db.observed_reads) {
    // Unsupported reads have no say in whether a transcript is split, yet the move further down
    // takes them along by the same nearness test.
    if (!read.is_cluster_supported()) continue;
    const uint32_t* found = candidate_of.find(read.transcript_id);
    if (found == nullptr) continue;
    SplitCandidate& candidate = candidates[*found];
    if (candidate.is_near(read)) ++candidate.near;
    else ++candidate.away;
  }

  // Starting from the larger of the counter and the highest id in use keeps a lagging counter from
  // handing out an id twice.
  int64_t next_id = db.counters.transcripts;
  for (const PostTranscript& transcript : db.transcripts) next_id = std::max(next_id, transcript.transcript_id);

  IntMap<int64_t> variant_of;  // T -> T'
  IdSlots split_slot;          // T -> its candidate
  for (size_t c = 0; c < candidates.size(); ++c) {
    const SplitCandidate& candidate = candidates[c];
    if (candidate.near < kMinNearReads || candidate.away < 1) continue;
    if (next_id == std::numeric_limits<int64_t>::max()) break;  // no id left to give
    const int64_t parent = candidate.transcript_id;
    const int64_t variant = ++next_id;

    // Copied by value, since appending to the same vector may reallocate it. The index entry is
    // the size before the append, which is the copy's position.
    PostTranscript copy = db.transcripts[db.transcript_index.at(parent)];
    copy.transcript_id = variant;
    copy.transcript_name.reset();
    db.transcript_index[variant] = db.transcripts.size();
    db.transcripts.push_back(std::move(copy));

    if (auto chain_entry = db.model_chains.find(parent); chain_entry != db.model_chains.end()) {
      std::vector<int64_t> chain = chain_entry->second;
      const size_t n = chain.size();
      if (n >= 2) {
        // A site past the neighbouring chain position would break the chain's order, so it is not
        // recorded. For an ascending chain 1000, 1200, 3000, 3500, a start of 900 is stored and
        // one of 1250 is not; an end must be at least 3000.
        const bool descending = chain[n - 1] < chain[0];
        SplitRecord overrides;
        if (candidate.start_site) {
          const int64_t site = *candidate.start_site;
          if (descending ? site >= chain[1] : site <= chain[1]) overrides.start = site;
        }
        if (candidate.end_site) {
          const int64_t site = *candidate.end_site;
          if (descending ? site <= chain[n - 2] : site >= chain[n - 2]) overrides.end = site;
        }
        db.split_records.insert_or_assign(variant, overrides);
      }
      db.model_chains.insert_or_assign(variant, std::move(chain));
    }

    if (auto type = db.dicts.tx_type.find(parent); type != db.dicts.tx_type.end()) {
      std::string text = type->second;
      db.dicts.tx_type.insert_or_assign(variant, std::move(text));
    }
    db.dicts.tx_status.insert_or_assign(variant, "NOVEL");
    db.dicts.tx_novelty.insert_or_assign(variant, "Novel");
    db.dicts.known_tx.insert(variant);
    db.aux_sets[0].insert(parent);
    db.end_variants.insert_or_assign(variant, EndVariant{variant, parent, true});
    variant_of.emplace(parent, variant);
    split_slot.insert(parent, static_cast<uint32_t>(c));
  }
  db.counters.transcripts = next_id;

  if (!variant_of.empty()) {
    // New models and reads moved onto them: the read fits kept so far are stale.
    db.derived.clear();
    IntSet touched;
    for (PostObservedRead& read : db.observed_reads) {
      const uint32_t* slot = split_slot.find(read.transcript_id);
      if (slot == nullptr) continue;
      const SplitCandidate& candidate = candidates[*slot];
      // The gene id stays, as the variant is a copy within the parent's gene.
      if (!candidate.is_near(read)) read.transcript_id = variant_of.at(candidate.transcript_id);
    }
    for (const auto& [parent, variant] : variant_of) {
      touched.insert(parent);
      touched.insert(variant);
    }
    // Must follow the move, as rows are counted from the ids on the reads: 12 reads of one dataset
    // with 5 away become rows of 7 and 5.
    rebuild_abundance_rows(db, touched);
  }

  // Runs even when nothing was split, and after the move, because a start is judged against the
  // model the read now belongs to.
  const size_t withdrawn = unvalidate_inner_starts(db.observed_reads, db.observed_texts);
  log_info(
      "[Post] After the split, reads starting more than {} bp inside every start of their model no longer "
      "end-validated: {}",
      kInnerStartDistance, withdrawn);
  log_info("[Post] Annotated forms kept beside read-derived ends (>= {} reads within {} bp of the annotated end): {} "
           "records split",
           kMinNearReads, kNearEnd, variant_of.size());
  return variant_of.size();
}

}  // namespace quilvane
