// The per-transcript TSS/TES summary of the run database
// (`collect_tss_tes_info`) on a generated database held in memory, against
// the former form that filled an ordered map per transcript and tally read by
// read (kept here as the baseline, and as a check of identical results).
//
// Usage: bench_tss_info [reads (5000000)] [transcripts (250000)] [runs (3)] [flat|maps|check] [workers]
// (workers: the size of the process-wide pool; one per processor by default)
// Prints the median time of `runs` calls and the peak resident size of the
// calls beyond the resident size before them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/hash_maps.h"
#include "core/pool.h"
#include "core/text_io.h"
#include "postdb/post_processing.h"

using namespace quilvane;

namespace {

// The former form, as it was.
// Per transcript: position -> reads, and the first text seen at a position.
struct SiteTally {
  PositionCounts counts;
  // Filled beside counts from the cluster-supported reads alone, so a position found here is also
  // in counts with at least as many reads.
  PositionCounts supported;
  // Holds text ids, not strings; try_emplace keeps the id from the first read that names one for
  // the position.
  std::map<int64_t, uint32_t> feature;
  std::map<int64_t, uint32_t> signal;
};

struct TranscriptTally {
  SiteTally tss;
  SiteTally polya;
  // Raw read starts, tallied whether or not the read has a cluster site; they are used only when
  // the transcript has no site to pick.
  PositionCounts starts;
  PositionCounts ends;
};

// An empty tally becomes a null pointer. The result points into the argument, so the tally must
// outlive its use.
const PositionCounts* counts_or_null(const PositionCounts& counts) { return counts.empty() ? nullptr : &counts; }

// The most frequent read start (or end); the smallest position among equals.
std::optional<PickedSite> most_frequent(const PositionCounts& counts) {
  return pick_mode_site(nullptr, counts_or_null(counts), false);
}

// Empty when no read at the position carried a text; the caller decides whether to put "exon" in
// its place or leave the field empty.
std::optional<std::string> text_at(const PostDB& db, const std::map<int64_t, uint32_t>& texts, int64_t position) {
  auto found = texts.find(position);
  if (found == texts.end()) return std::nullopt;
  return std::string(db.text(found->second));
}


// Works in three passes: tally the reads of each transcript, pick the mode sites of every
// transcript, then build the entries. The modes must be complete before the last pass, because an
// end variant's mode site can be barred from its parent's choice.
IntMap<TssTesInfo> map_tally_info(const PostDB& db, const IntSet& transcripts) {
  IntMap<TranscriptTally> tallies;
  if (!db.observed_reads.empty() && !transcripts.empty()) {
    // The reads of each transcript together, in read order: its tallies stay
    // in cache while they fill, and each transcript is looked up once.
    std::vector<std::pair<int64_t, uint32_t>> order;
    for (uint32_t i = 0; i < db.observed_reads.size(); ++i)
      if (transcripts.contains(db.observed_reads[i].transcript_id))
        order.emplace_back(db.observed_reads[i].transcript_id, i);
    // The sort must be stable: the feature and signal maps keep the first text seen, so reads of
    // one transcript have to stay in read order.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    tallies.reserve(transcripts.size());
    TranscriptTally* current = nullptr;
    for (size_t k = 0; k < order.size(); ++k) {
      const PostObservedRead& read = db.observed_reads[order[k].second];
      // Looked up only where the id changes: for ids 4, 4, 7 that is at k = 0 and k = 2. The
      // pointer is renewed at each insertion, so it is never used after the map has grown.
      if (k == 0 || order[k].first != order[k - 1].first) current = &tallies[read.transcript_id];
      TranscriptTally& tally = *current;
      const bool supported = read.is_cluster_supported();
      // Bit 1 marks the 5' end as unplaced and bit 2 the 3' end. With a value of 3 the read adds
      // nothing, though its transcript still gets a tally entry.
      const bool five_placed = (read.fragment_ends & 1) == 0;
      const bool three_placed = (read.fragment_ends & 2) == 0;
      if (five_placed) {
        if (auto site = read.tss_site()) {
          ++tally.tss.counts[*site];
          if (supported) ++tally.tss.supported[*site];
          if (read.tss_feature != kNoText) tally.tss.feature.try_emplace(*site, read.tss_feature);
        }
        // Position 0 means no position here and is left out of the tally.
        if (read.start_pos != 0) ++tally.starts[read.start_pos];
      }
      if (three_placed) {
        if (auto site = read.polya_site()) {
          ++tally.polya.counts[*site];
          if (supported) ++tally.polya.supported[*site];
          if (read.polya_feature != kNoText) tally.polya.feature.try_emplace(*site, read.polya_feature);
          if (read.polya_signal != kNoText) tally.polya.signal.try_emplace(*site, read.polya_signal);
        }
        if (read.end_pos != 0) ++tally.ends[read.end_pos];
      }
    }
  }

  IntMap<bool> gene_plus;
  for (const PostGene& gene : db.genes) gene_plus[gene.gene_id] = normalize_strand(gene.strand) == "+";
  IntMap<int64_t> gene_of;
  for (const PostTranscript& transcript : db.transcripts) gene_of[transcript.transcript_id] = transcript.gene_id;
  // A transcript without a known gene, or whose gene is not listed, counts as plus strand.
  auto is_minus = [&](int64_t transcript_id) {
    auto gene = gene_of.find(transcript_id);
    if (gene == gene_of.end()) return false;
    auto plus = gene_plus.find(gene->second);
    return plus != gene_plus.end() && !plus->second;
  };

  // The mode sites of every candidate, for the end-variant exclusions.
  struct Modes {
    std::optional<PickedSite> tss;
    std::optional<PickedSite> polya;
  };
  IntMap<Modes> modes;
  for (auto& [id, tally] : tallies) {
    // Entries made only by reads with both ends unplaced, or without any position, are dropped
    // here and so get no result.
    if (tally.tss.counts.empty() && tally.polya.counts.empty() && tally.starts.empty() && tally.ends.empty())
      continue;
    const bool minus = is_minus(id);
    // The two ends of a transcript lie on opposite sides, so the strand flag is inverted for the
    // polyA site.
    modes[id] = {pick_mode_site(counts_or_null(tally.tss.supported), counts_or_null(tally.tss.counts), minus),
                 pick_mode_site(counts_or_null(tally.polya.supported), counts_or_null(tally.polya.counts), !minus)};
  }
  IntMap<std::unordered_set<int64_t>> tss_excluded;
  IntMap<std::unordered_set<int64_t>> polya_excluded;
  for (const auto& [variant_id, variant] : db.end_variants) {
    // An entry that names itself as parent would otherwise be compared with its own mode.
    if (variant_id == variant.parent_id) continue;
    auto child = modes.find(variant_id);
    auto parent = modes.find(variant.parent_id);
    if (child == modes.end() || parent == modes.end()) continue;
    // With a child mode at 160 and a parent mode at 100, 160 is excluded for the parent. If both
    // are at 100 nothing is excluded, so the parent keeps its own mode. A parent without a TSS
    // mode still gets the exclusion.
    if (child->second.tss && (!parent->second.tss || parent->second.tss->position != child->second.tss->position))
      tss_excluded[variant.parent_id].insert(child->second.tss->position);
    if (child->second.polya &&
        (!parent->second.polya || parent->second.polya->position != child->second.polya->position))
      polya_excluded[variant.parent_id].insert(child->second.polya->position);
  }

  // Static because excluded_of returns a reference, which must stay valid after the call.
  static const std::unordered_set<int64_t> kNone;
  auto excluded_of = [](const IntMap<std::unordered_set<int64_t>>& sets, int64_t id) -> const auto& {
    auto found = sets.find(id);
    return found == sets.end() ? kNone : found->second;
  };
  IntMap<TssTesInfo> info;
  for (const auto& [id, mode] : modes) {
    // Cannot miss, since the keys of modes were taken from tallies.
    const TranscriptTally& tally = tallies.at(id);
    const bool annotated = db.dicts.known_tx.contains(id);
    const bool minus = is_minus(id);
    TssTesInfo entry;

    std::optional<PickedSite> tss;
    // Annotated transcripts choose among all counted sites, supported or not, less those of their
    // end variants. If that yields nothing, the mode site is used, and the exclusions do not apply
    // to it.
    if (annotated) tss = pick_outermost_site(counts_or_null(tally.tss.counts), excluded_of(tss_excluded, id), minus);
    if (!tss) tss = mode.tss;
    if (tss) {
      entry.tss_site = tss->position;
      entry.tss_fraction = tss->fraction;
      entry.tss_feature = text_at(db, tally.tss.feature, tss->position).value_or("exon");
      entry.tss_from_cluster = true;
    } else if (auto start = most_frequent(tally.starts)) {
      // Reached only when no cluster site was picked, so tss_from_cluster is left at its default.
      entry.tss_site = start->position;
      entry.tss_fraction = start->fraction;
      entry.tss_feature = "exon";
    }

    std::optional<PickedSite> polya;
    if (annotated)
      polya = pick_outermost_site(counts_or_null(tally.polya.counts), excluded_of(polya_excluded, id), !minus);
    if (!polya) polya = mode.polya;
    if (polya) {
      entry.polya_site = polya->position;
      entry.polya_fraction = polya->fraction;
      entry.polya_feature = text_at(db, tally.polya.feature, polya->position).value_or("exon");
      // Unlike the feature, a missing signal stays empty instead of getting a substitute text.
      entry.polya_signal = text_at(db, tally.polya.signal, polya->position);
      entry.polya_from_cluster = true;
    } else if (auto end = most_frequent(tally.ends)) {
      entry.polya_site = end->position;
      entry.polya_fraction = end->fraction;
      entry.polya_feature = "exon";
    }
    info.emplace(id, std::move(entry));
  }
  return info;
}


// Genes of five transcripts, half of them on the minus strand; half the
// transcripts annotated, one in ten an end variant of its gene's first.
// Reads fall on transcripts with a skew, with jittered starts and ends,
// cluster sites on 85 %, support on 80 %, fragment marks on 10 %.
PostDB generate(size_t reads, int64_t transcripts) {
  // The fixed seed gives the same database for the same arguments. Adding or reordering draws
  // below changes all data after that point.
  std::mt19937_64 rng(20261214);
  // Draws from 0 to n - 1; n must be above zero because it is the divisor.
  auto below = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  PostDB db;
  // Rounded up so that a last, partly filled gene exists: 11 transcripts need 3 genes.
  const int64_t genes = (transcripts + 4) / 5;
  for (int64_t g = 1; g <= genes; ++g) {
    PostGene gene;
    gene.gene_id = g;
    gene.strand.assign(1, g % 2 == 0 ? '-' : '+');
    db.genes.push_back(gene);
  }
  for (int64_t id = 1; id <= transcripts; ++id) {
    PostTranscript t;
    t.transcript_id = id;
    t.gene_id = (id - 1) / 5 + 1;
    db.transcripts.push_back(t);
    if (id % 2 == 1) db.dicts.known_tx.insert(id);
    // Ids 2, 12, 22 and so on, with parents 1, 11, 21. The parents are odd and therefore
    // annotated, which is the case where the exclusions take effect.
    if (id % 10 == 2) db.end_variants[id] = EndVariant{id, id - 1, true};
  }
  const uint32_t utr = intern_text(db.observed_texts, "five_prime_utr");
  const uint32_t exon = intern_text(db.observed_texts, "exon");
  const uint32_t three = intern_text(db.observed_texts, "three_prime_utr");
  const uint32_t signal = intern_text(db.observed_texts, "AATAAA");
  db.observed_reads.resize(reads);
  for (PostObservedRead& read : db.observed_reads) {
    // The smaller of two even draws favours low ids: with 4 transcripts, id 1 gets 7 of 16 reads
    // on average and id 4 gets 1 of 16.
    const int64_t id = 1 + std::min(below(transcripts), below(transcripts));
    read.transcript_id = id;
    // Transcripts start 50,000 bases apart, with six possible TSS sites 20 bases apart, so several
    // reads share a position and modes and ties arise. Id 1 has sites from 1,050,000 to 1,050,100.
    const int64_t five = 1'000'000 + 50'000 * id + 20 * below(6);
    const int64_t end = five + 3'000 + 15 * below(8);
    // Starts fall 0 to 29 bases after the site and ends 0 to 29 before it, so raw positions
    // scatter more than the sites do.
    read.start_pos = five + below(30);
    read.end_pos = end - below(30);
    if (below(100) < 85) {
      read.set_number(PostObservedRead::kTssSite, five);
      read.set_number(PostObservedRead::kPolyaSite, end);
      read.tss_feature = below(4) == 0 ? utr : exon;
      read.polya_feature = three;
      if (below(2) == 0) read.polya_signal = signal;
    }
    read.set_flag(PostObservedRead::kClusterSupported, below(100) < 80);
    // Gives 1, 2 or 3: the 5' end, the 3' end or both marked as unplaced.
    if (below(10) == 0) read.fragment_ends = static_cast<uint8_t>(1 + below(3));
  }
  return db;
}

// Reads the number after a key at the start of a line and turns kB into bytes: 2048 kB gives
// 2,097,152. Returns 0 if the file or the key is absent.
size_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, key.size(), key) == 0) return static_cast<size_t>(std::atoll(line.c_str() + key.size())) * 1024;
  return 0;
}

// Equal sizes plus every id of a found in b mean equal id sets. Fractions are compared exactly,
// without tolerance, so both forms must arrive at the same double.
bool same(const IntMap<TssTesInfo>& a, const IntMap<TssTesInfo>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [id, x] : a) {
    const auto found = b.find(id);
    if (found == b.end()) return false;
    const TssTesInfo& y = found->second;
    if (x.tss_site != y.tss_site || x.polya_site != y.polya_site || x.tss_feature != y.tss_feature ||
        x.polya_feature != y.polya_feature || x.polya_signal != y.polya_signal || x.tss_fraction != y.tss_fraction ||
        x.polya_fraction != y.polya_fraction || x.tss_from_cluster != y.tss_from_cluster ||
        x.polya_from_cluster != y.polya_from_cluster)
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t reads = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5'000'000;
  const int64_t transcripts = argc > 2 ? std::atoll(argv[2]) : 250'000;
  // At least one run, since the median below indexes into the list of times.
  const int runs = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 3;
  const std::string mode = argc > 4 ? argv[4] : "flat";
  const size_t workers =
      argc > 5 ? request_global_pool(std::strtoull(argv[5], nullptr, 10)) : global_pool().size();
  const PostDB db = generate(reads, transcripts);
  // Every generated transcript is asked for, so no read is filtered out of the tallies.
  IntSet asked;
  for (int64_t id = 1; id <= transcripts; ++id) asked.insert(id);
  if (mode == "check") {
    const bool ok = same(collect_tss_tes_info(db, asked), map_tally_info(db, asked));
    std::printf("%s\n", ok ? "identical" : "DIFFERENT");
    return ok ? 0 : 1;
  }
  // Taken once the database is in memory, so its size is not charged to the calls. Writing 5 to
  // clear_refs then resets the peak mark, which would otherwise still hold the peak reached during
  // generation.
  const size_t before = status_bytes("VmRSS:");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  std::vector<double> seconds;
  size_t entries = 0;
  for (int r = 0; r < runs; ++r) {
    const auto began = std::chrono::steady_clock::now();
    // Any mode other than "maps" and "check" times collect_tss_tes_info. The result is freed after
    // the time is taken, so its destruction is not measured.
    const IntMap<TssTesInfo> info = mode == "maps" ? map_tally_info(db, asked) : collect_tss_tes_info(db, asked);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    entries = info.size();
  }
  std::sort(seconds.begin(), seconds.end());
  // For an even number of runs this is the upper of the two middle times: with 4 runs, the third
  // smallest.
  const double median = seconds[seconds.size() / 2];
  // The highest mark over all runs together; the difference is printed as 0 if it does not exceed
  // the size before, as the unsigned subtraction would wrap.
  const size_t peak = status_bytes("VmHWM:");
  std::printf("%s, %zu workers: %zu reads, %lld transcripts, %zu entries: median %.3f s (%.0f ns a read), "
              "peak %.0f MiB beyond %.0f MiB\n",
              mode.c_str(), workers, reads, static_cast<long long>(transcripts), entries, median,
              1e9 * median / static_cast<double>(reads),
              peak > before ? static_cast<double>(peak - before) / 1048576.0 : 0.0,
              static_cast<double>(before) / 1048576.0);
  return 0;
}
