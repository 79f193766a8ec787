// The per-transcript TSS/TES summary against a plain reference: ordered maps
// of positions per transcript filled read by read, and the picking rules
// written out directly, over randomized run databases.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "core/text_io.h"
#include "postdb/post_processing.h"

namespace {

using namespace quilvane;

using Counts = std::map<int64_t, uint64_t>;

// Counts for one transcript, keyed by genomic position. The maps are ordered, so the pickers can
// take the first or last key as the lowest or highest position. The supported maps hold a subset
// of the reads in tss and polya, and the last three map a position to an interned text id.
struct RefTally {
  Counts tss, tss_supported, polya, polya_supported, starts, ends;
  std::map<int64_t, uint32_t> tss_feature, polya_feature, polya_signal;
};

// Picks the extreme position among those holding at least a tenth of the reads. Excluded positions
// cannot be picked but still count toward the total. When there are no counts, or nothing is
// eligible, the result is absent and reference_info falls back to the mode.
std::optional<PickedSite> ref_outermost(const Counts& counts, const std::set<int64_t>& excluded, bool prefer_high) {
  if (counts.empty()) return std::nullopt;
  uint64_t total = 0;
  for (const auto& [position, count] : counts) total += count;
  // The cast truncates, so 25 reads give 2.5 and a threshold of 2, while 7 reads give 0.7, which
  // is raised to 1.
  const auto threshold = static_cast<uint64_t>(std::max(0.1 * static_cast<double>(total), 1.0));
  std::vector<int64_t> eligible;
  for (const auto& [position, count] : counts)
    if (count >= threshold && !excluded.contains(position)) eligible.push_back(position);
  if (eligible.empty()) return std::nullopt;
  // The vector inherits the ascending order of the map, so back() is the highest eligible position
  // and front() the lowest.
  const int64_t position = prefer_high ? eligible.back() : eligible.front();
  return PickedSite{position, static_cast<double>(counts.at(position)) / static_cast<double>(total)};
}

// Picks the most frequent position. A non-empty preferred map replaces the fallback entirely, and
// the fraction is then taken over the preferred reads alone: with {100: 1} preferred and {100: 1,
// 200: 9} as fallback, the pick is 100 with fraction 1.0.
std::optional<PickedSite> ref_mode(const Counts& preferred, const Counts& fallback, bool prefer_high) {
  const Counts& counts = preferred.empty() ? fallback : preferred;
  if (counts.empty()) return std::nullopt;
  uint64_t total = 0;
  uint64_t best = 0;
  for (const auto& [position, count] : counts) {
    total += count;
    best = std::max(best, count);
  }
  std::vector<int64_t> tied;
  for (const auto& [position, count] : counts)
    if (count == best) tied.push_back(position);
  // Ties go to one extreme: {100: 3, 125: 3} yields 125 with prefer_high and 100 without it, and a
  // fraction of 0.5 either way.
  const int64_t position = prefer_high ? tied.back() : tied.front();
  return PickedSite{position, static_cast<double>(best) / static_cast<double>(total)};
}

// Works in passes: tally the reads, take the modes of every transcript, derive exclusions from the
// modes, then pick. The modes must be complete before the exclusions, because each variant is
// compared with its parent, whichever id comes first.
IntMap<TssTesInfo> reference_info(const PostDB& db, const IntSet& transcripts) {
  std::map<int64_t, RefTally> tallies;
  for (const PostObservedRead& read : db.observed_reads) {
    if (!transcripts.contains(read.transcript_id)) continue;
    RefTally& t = tallies[read.transcript_id];
    // The flag is optional, so comparing with true puts an absent flag and a false one together as
    // unsupported.
    const bool supported = read.cluster_supported() == true;
    // Bit 1 of fragment_ends bars the read from the TSS side and bit 2 from the polyA side. A
    // value of 3 adds no counts but still leaves an empty tally behind.
    if ((read.fragment_ends & 1) == 0) {
      if (read.tss_site()) {
        ++t.tss[*read.tss_site()];
        if (supported) ++t.tss_supported[*read.tss_site()];
        // try_emplace keeps the label of the first read that has one at this position, so the
        // order of observed_reads decides between differing labels.
        if (read.tss_feature != kNoText) t.tss_feature.try_emplace(*read.tss_site(), read.tss_feature);
      }
      // Zero stands for no position. Starts are counted even for reads with a TSS site, but they
      // matter only when the transcript has no site at all.
      if (read.start_pos != 0) ++t.starts[read.start_pos];
    }
    if ((read.fragment_ends & 2) == 0) {
      if (read.polya_site()) {
        ++t.polya[*read.polya_site()];
        if (supported) ++t.polya_supported[*read.polya_site()];
        if (read.polya_feature != kNoText) t.polya_feature.try_emplace(*read.polya_site(), read.polya_feature);
        if (read.polya_signal != kNoText) t.polya_signal.try_emplace(*read.polya_site(), read.polya_signal);
      }
      if (read.end_pos != 0) ++t.ends[read.end_pos];
    }
  }
  std::map<int64_t, std::string> gene_strand;
  for (const PostGene& gene : db.genes) gene_strand[gene.gene_id] = normalize_strand(gene.strand);
  std::map<int64_t, int64_t> gene_of;
  for (const PostTranscript& transcript : db.transcripts) gene_of[transcript.transcript_id] = transcript.gene_id;
  // The contains checks run before the [] lookups, which would otherwise insert default entries. A
  // transcript without a row, or whose gene has no row, is treated as plus strand.
  auto minus = [&](int64_t id) {
    return gene_of.contains(id) && gene_strand.contains(gene_of[id]) && gene_strand[gene_of[id]] == "-";
  };
  std::map<int64_t, std::pair<std::optional<PickedSite>, std::optional<PickedSite>>> modes;
  // Drops tallies left empty by reads barred on both sides or carrying no positions, so those
  // transcripts get no entry.
  for (const auto& [id, t] : tallies)
    if (!t.tss.empty() || !t.polya.empty() || !t.starts.empty() || !t.ends.empty())
      modes[id] = {ref_mode(t.tss_supported, t.tss, minus(id)), ref_mode(t.polya_supported, t.polya, !minus(id))};
  std::map<int64_t, std::set<int64_t>> tss_excluded, polya_excluded;
  for (const auto& [variant_id, variant] : db.end_variants) {
    // A variant that is its own parent excludes nothing. Both sides need an entry in modes, so a
    // variant or parent outside the requested set has no influence either.
    if (variant_id == variant.parent_id || !modes.contains(variant_id) || !modes.contains(variant.parent_id)) continue;
    const auto& [child_tss, child_polya] = modes[variant_id];
    const auto& [parent_tss, parent_polya] = modes[variant.parent_id];
    // A variant that shares its parent's mode excludes nothing; otherwise the parent would lose
    // its own most frequent site.
    if (child_tss && (!parent_tss || parent_tss->position != child_tss->position))
      tss_excluded[variant.parent_id].insert(child_tss->position);
    if (child_polya && (!parent_polya || parent_polya->position != child_polya->position))
      polya_excluded[variant.parent_id].insert(child_polya->position);
  }
  auto text_at = [&](const std::map<int64_t, uint32_t>& texts, int64_t at) -> std::optional<std::string> {
    if (!texts.contains(at)) return std::nullopt;
    return std::string(db.text(texts.at(at)));
  };
  IntMap<TssTesInfo> info;
  for (const auto& [id, mode] : modes) {
    const RefTally& t = tallies[id];
    const bool annotated = db.dicts.known_tx.contains(id);
    TssTesInfo e;
    // Only annotated transcripts get the outermost pick. It prefers the high coordinate for the
    // TSS on the minus strand, and the polyA pick below uses the opposite direction.
    std::optional<PickedSite> tss = annotated ? ref_outermost(t.tss, tss_excluded[id], minus(id)) : std::nullopt;
    // The mode ignores the exclusions, so an annotated transcript whose eligible sites are all
    // excluded still reports a site.
    if (!tss) tss = mode.first;
    if (tss) {
      e.tss_site = tss->position;
      e.tss_fraction = tss->fraction;
      e.tss_feature = text_at(t.tss_feature, tss->position).value_or("exon");
      e.tss_from_cluster = true;
    } else if (auto start = ref_mode({}, t.starts, false)) {
      // Reached only when no counted read had a TSS site, since any such site would have given a
      // mode.
      e.tss_site = start->position;
      e.tss_fraction = start->fraction;
      e.tss_feature = "exon";
    }
    std::optional<PickedSite> polya =
        annotated ? ref_outermost(t.polya, polya_excluded[id], !minus(id)) : std::nullopt;
    if (!polya) polya = mode.second;
    if (polya) {
      e.polya_site = polya->position;
      e.polya_fraction = polya->fraction;
      e.polya_feature = text_at(t.polya_feature, polya->position).value_or("exon");
      // Unlike the feature, a missing signal has no default and stays absent.
      e.polya_signal = text_at(t.polya_signal, polya->position);
      e.polya_from_cluster = true;
    } else if (auto end = ref_mode({}, t.ends, false)) {
      e.polya_site = end->position;
      e.polya_fraction = end->fraction;
      e.polya_feature = "exon";
    }
    info.emplace(id, e);
  }
  return info;
}

// A run database of `transcripts` transcripts (ids from 1) and `reads`
// reads whose sites are drawn from a few positions per transcript, so that
// counts tie; every field the summary reads is sometimes absent.
PostDB random_db(uint32_t seed, int64_t transcripts, size_t reads) {
  // The output of mt19937_64 is fixed by the standard, and the plain modulo avoids
  // library-specific distributions, so a seed gives the same draws everywhere. Adding or moving a
  // draw changes everything after it.
  std::mt19937_64 rng(seed);
  auto below = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
  PostDB db;
  const char* strands[] = {"+", "-", "Minus", ".", ""};
  for (int64_t gene = 1; gene <= transcripts / 3 + 1; ++gene) {
    PostGene g;
    g.gene_id = gene;
    g.strand = strands[below(5)];
    db.genes.push_back(g);
  }
  for (int64_t id = 1; id <= transcripts; ++id) {
    if (below(20) == 0) continue;  // no transcript row: plus strand
    PostTranscript t;
    t.transcript_id = id;
    // One million lies beyond the gene ids in use: the largest run, with 3000 transcripts, has
    // genes 1 to 1001.
    t.gene_id = below(10) == 0 ? 1'000'000 : 1 + below(transcripts / 3 + 1);  // sometimes no gene row
    db.transcripts.push_back(t);
    if (below(2) == 0) db.dicts.known_tx.insert(id);
    if (below(6) == 0) {  // an end variant of a nearby transcript, or of itself
      const int64_t parent = below(8) == 0 ? id : 1 + below(transcripts);
      db.end_variants[id] = EndVariant{id, parent, true};
    }
  }
  const char* features[] = {"exon", "five_prime_utr", "three_prime_utr", "intergenic", "intron"};
  const char* signals[] = {"AATAAA", "ATTAAA", "AGTAAA"};
  for (size_t r = 0; r < reads; ++r) {
    PostObservedRead read;
    // Reads crowd onto some transcripts and miss others entirely.
    read.transcript_id = 1 + below(static_cast<uint64_t>(1 + below(static_cast<uint64_t>(transcripts))));
    // Transcripts sit 10,000 apart so their positions never overlap. For transcript 1 the TSS
    // sites fall in 9,900 to 10,000 and the polyA sites in 15,000 to 15,100.
    const int64_t base = 10'000 * read.transcript_id;
    read.start_pos = below(8) == 0 ? 0 : base + 10 * below(4);
    read.end_pos = below(8) == 0 ? 0 : base + 5'000 + 10 * below(4);
    if (below(4) != 0) read.set_number(PostObservedRead::kTssSite, base - 100 + 25 * below(5));
    if (below(4) != 0) read.set_number(PostObservedRead::kPolyaSite, base + 5'100 - 25 * below(5));
    // Three equally likely states: 0 sets the flag to true, 1 sets it to false and 2 leaves it
    // absent.
    const int64_t support = below(3);
    if (support < 2) read.set_flag(PostObservedRead::kClusterSupported, support == 0);
    if (below(3) == 0) read.tss_feature = intern_text(db.observed_texts, features[below(5)]);
    if (below(3) == 0) read.polya_feature = intern_text(db.observed_texts, features[below(5)]);
    if (below(3) == 0) read.polya_signal = intern_text(db.observed_texts, signals[below(3)]);
    read.fragment_ends = below(5) == 0 ? static_cast<uint8_t>(1 + below(3)) : 0;
    db.observed_reads.push_back(read);
  }
  return db;
}

TEST(PostEndsSummary, MatchesTheReferenceOnRandomRuns) {
  struct Scale {
    uint32_t seed;
    int64_t transcripts;
    size_t reads;
  };
  // Small runs for the rules; a larger one spreads over several chunks of the pool.
  const Scale scales[] = {{1, 8, 60}, {2, 12, 150}, {3, 20, 400}, {4, 40, 900}, {5, 5, 2000}, {6, 3000, 60'000}};
  size_t with_signal = 0, from_starts = 0, from_ends = 0, annotated = 0, entries = 0;
  for (const Scale& scale : scales) {
    const PostDB db = random_db(scale.seed, scale.transcripts, scale.reads);
    // A separate generator picks about three quarters of the ids, so some variants are requested
    // without their parent and the reverse.
    std::mt19937_64 rng(scale.seed * 7919u);
    IntSet asked;
    for (int64_t id = 1; id <= scale.transcripts + 3; ++id)  // ids past the database too
      if (rng() % 4 != 0) asked.insert(id);
    const IntMap<TssTesInfo> expected = reference_info(db, asked);
    const IntMap<TssTesInfo> got = collect_tss_tes_info(db, asked);
    // Equal sizes, together with finding every expected id below, prove that both maps have the
    // same keys.
    ASSERT_EQ(got.size(), expected.size()) << "seed " << scale.seed;
    for (const auto& [id, want] : expected) {
      const auto found = got.find(id);
      ASSERT_NE(found, got.end()) << "seed " << scale.seed << " transcript " << id;
      const TssTesInfo& have = found->second;
      const std::string where = "seed " + std::to_string(scale.seed) + " transcript " + std::to_string(id);
      EXPECT_EQ(have.tss_site, want.tss_site) << where;
      EXPECT_EQ(have.polya_site, want.polya_site) << where;
      EXPECT_EQ(have.tss_feature, want.tss_feature) << where;
      EXPECT_EQ(have.polya_feature, want.polya_feature) << where;
      EXPECT_EQ(have.polya_signal, want.polya_signal) << where;
      EXPECT_EQ(have.tss_fraction, want.tss_fraction) << where;  // the same division, bit for bit
      EXPECT_EQ(have.polya_fraction, want.polya_fraction) << where;
      EXPECT_EQ(have.tss_from_cluster, want.tss_from_cluster) << where;
      EXPECT_EQ(have.polya_from_cluster, want.polya_from_cluster) << where;
      with_signal += want.polya_signal ? 1 : 0;
      from_starts += want.tss_site && !want.tss_from_cluster ? 1 : 0;
      from_ends += want.polya_site && !want.polya_from_cluster ? 1 : 0;
      annotated += db.dicts.known_tx.contains(id) ? 1 : 0;
    }
    if (scale.transcripts >= 40) EXPECT_LT(got.size(), asked.size()) << "transcripts without reads get no entry";
    entries += got.size();
  }
  // The draws reach the branches the comparison is for.
  EXPECT_GT(with_signal, 0u);
  EXPECT_GT(from_starts, 0u);
  EXPECT_GT(from_ends, 0u);
  EXPECT_GT(annotated, 0u);
  EXPECT_GT(entries - annotated, 0u);
}

// Exclusions that decide: the variant's mode is excluded from the annotated
// parent's outermost pick on both ends and both strands, and a variant
// sharing the parent's mode excludes nothing.
TEST(PostEndsSummary, EndVariantExclusionsOnBothEnds) {
  for (const char* strand : {"+", "-"}) {
    for (const bool shared : {false, true}) {
      PostDB db;
      db.genes.push_back(PostGene{});
      db.genes.back().gene_id = 1;
      db.genes.back().strand = strand;
      for (const int64_t id : {20, 21}) {
        PostTranscript t;
        t.transcript_id = id;
        t.gene_id = 1;
        db.transcripts.push_back(t);
      }
      // Only the parent is annotated, so the variant 21 reports its mode while 20 goes through the
      // outermost pick.
      db.dicts.known_tx.insert(20);
      db.end_variants[21] = EndVariant{21, 20, true};
      const bool minus = std::string(strand) == "-";
      // Parent: outer sites 30 reads, inner sites 70 (the mode).
      const int64_t outer_tss = minus ? 5'000 : 1'000, inner_tss = minus ? 4'800 : 1'200;
      const int64_t outer_end = minus ? 1'000 : 5'000, inner_end = minus ? 1'200 : 4'800;
      auto add = [&](int64_t id, int64_t tss, int64_t polya, int count) {
        for (int i = 0; i < count; ++i) {
          PostObservedRead r;
          r.transcript_id = id;
          r.start_pos = std::min(tss, polya);
          r.end_pos = std::max(tss, polya);
          r.set_number(PostObservedRead::kTssSite, tss);
          r.set_number(PostObservedRead::kPolyaSite, polya);
          db.observed_reads.push_back(r);
        }
      };
      // The parent's 100 reads set the threshold at 10, which both sites pass with 30 and 70, so
      // only the exclusion can change the pick.
      add(20, outer_tss, outer_end, 30);
      add(20, inner_tss, inner_end, 70);
      // Shared: the variant's mode equals the parent's, nothing is excluded, and plus strand gives
      // 1,000 at 0.3. Own: 1,000 is excluded and the parent moves to 1,200 at 0.7.
      if (shared) add(21, inner_tss, inner_end, 4);
      else add(21, outer_tss, outer_end, 4);
      const IntMap<TssTesInfo> got = collect_tss_tes_info(db, {20, 21});
      const IntMap<TssTesInfo> want = reference_info(db, {20, 21});
      const std::string where = std::string(strand) + (shared ? " shared" : " own");
      // The literal expectations come first, so an error common to the reference and the tested
      // function would still show.
      EXPECT_EQ(got.at(20).tss_site, shared ? outer_tss : inner_tss) << where;
      EXPECT_EQ(got.at(20).polya_site, shared ? outer_end : inner_end) << where;
      EXPECT_DOUBLE_EQ(got.at(20).tss_fraction, shared ? 0.3 : 0.7) << where;
      EXPECT_EQ(got.at(20).tss_site, want.at(20).tss_site) << where;
      EXPECT_EQ(got.at(20).polya_site, want.at(20).polya_site) << where;
    }
  }
}

}  // namespace
