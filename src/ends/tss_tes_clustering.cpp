// The clustering stage: end-site counting, TSS and TES clusters with their
// usage, satellites and replication filter, the optional reference end
// support, the join of every read to its clusters and the revalidation.
#include "ends/tss_tes_clustering.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/logger.h"
#include "core/path_join.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "ends/reference_end_support.h"
#include "index/annotation_index.h"
#include "io/data_structures.h"
#include "io/genome_fasta.h"

namespace quilvane {

namespace {

// The shortest decimal that reads back as the value, without exponent.
std::string decimal_text(double value) {
  // Fixed notation can run to hundreds of digits for very large or very small doubles, hence the
  // wide buffer; a failed conversion falls back to the general formatter.
  char text[512];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (error != std::errc()) return strfmt("{}", value);
  return std::string(text, end);
}

// Rounds to the given number of decimals, so 12.34 with 1 gives "12.3" and with 0 gives "12".
std::string fixed_text(double value, int decimals) {
  char text[512];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A read has a tail, for counting, with a poly(A) length above 0, or else
// a poly(A) soft clip above 0.
bool has_counting_tail(const CompactRead& read) {
  if (read.polya_length() && *read.polya_length() > 0) return true;
  return read.polya_softclip() && *read.polya_softclip() > 0;
}

// A poly(A) length that is present wins over the soft clip even when it is 0, unlike in
// has_counting_tail, where a soft clip above 0 still counts then. The cap keeps the conversion to
// a signed number from wrapping.
std::optional<int32_t> tail_length_of(const CompactRead& read) {
  const std::optional<uint32_t> source = read.polya_length() ? read.polya_length() : read.polya_softclip();
  if (!source) return std::nullopt;
  return static_cast<int32_t>(std::min<uint32_t>(*source, static_cast<uint32_t>(std::numeric_limits<int32_t>::max())));
}

// The shared static string gives all reads without a name the same address, which the pointer
// comparison in count_end_sites relies on to recognise a repeat.
const std::string& text_or_empty(const std::string* text) {
  static const std::string kEmpty;
  return text != nullptr ? *text : kEmpty;
}

// One set is filled for each dataset range. A read can raise several counters, so their sum can
// exceed the number of reads and serves only to tell whether anything was filtered.
struct FilterCounters {
  uint64_t internal_priming = 0;
  uint64_t five_truncated = 0;
  uint64_t three_truncated = 0;
  uint64_t degraded_5p = 0;
  uint64_t degraded_3p = 0;
  uint64_t no_polya = 0;
  uint64_t no_cage = 0;
  uint64_t spliced_without_tail = 0;
  uint64_t unaligned_before_tail = 0;

  bool any() const {
    return internal_priming + five_truncated + three_truncated + degraded_5p + degraded_3p + no_polya + no_cage +
               spliced_without_tail + unaligned_before_tail >
           0;
  }
};

// Ends gathered per chromosome before they are sorted into site maps.
struct ChromosomeEnds {
  // The arrays are indexed by strand, 0 or 1. The number beside each position in `tss` and `tes`
  // is a dataset id in order of first sight, until sorted_groups replaces it with the dataset's
  // rank by name.
  std::string chromosome;
  std::vector<std::pair<int64_t, uint32_t>> tss[2];
  std::vector<std::pair<int64_t, uint32_t>> tes[2];
  std::vector<std::pair<int64_t, double>> a_fractions[2];
};

// Builds one group for each chromosome and strand that has ends of the wanted kind. The lists are
// emptied on the way, so a second call for the same kind would find nothing.
std::vector<SiteGroup> sorted_groups(std::vector<ChromosomeEnds>& chromosomes, bool tss,
                                     const std::vector<uint32_t>& dataset_order, WorkerPool& pool) {
  std::vector<SiteGroup> groups;
  for (ChromosomeEnds& ends : chromosomes)
    for (uint8_t strand = 0; strand < 2; ++strand) {
      auto& list = tss ? ends.tss[strand] : ends.tes[strand];
      if (list.empty()) continue;
      SiteGroup group;
      group.chromosome = ends.chromosome;
      group.strand = strand;
      groups.push_back(std::move(group));
    }
  // Sorting every group's ends is the stage's largest step: one task a group.
  std::vector<std::vector<std::pair<int64_t, uint32_t>>*> lists;
  // This loop must visit chromosomes and strands in the same order and skip the same empty lists
  // as the one above, because lists[g] is sorted into groups[g].
  for (ChromosomeEnds& ends : chromosomes)
    for (uint8_t strand = 0; strand < 2; ++strand) {
      auto& list = tss ? ends.tss[strand] : ends.tes[strand];
      if (!list.empty()) lists.push_back(&list);
    }
  pool.parallel_for(0, groups.size(), 1, [&](size_t begin, size_t end) {
    for (size_t g = begin; g < end; ++g) {
      std::vector<std::pair<int64_t, uint32_t>>& list = *lists[g];
      // Renumbering comes before the site map is built, so that the map holds the final dataset
      // numbers. Each task touches its own list and group, and so needs no lock.
      for (auto& entry : list) entry.second = dataset_order[entry.second];
      groups[g].sites = SiteMap::from_ends(std::move(list));
      // Releases the list's memory as soon as its map exists, rather than holding all lists until
      // the end.
      list = {};
    }
  });
  // Sorting waits until the maps are filled, since moving groups earlier would break their pairing
  // with `lists`. The result no longer depends on which chromosome was seen first.
  std::stable_sort(groups.begin(), groups.end(), [](const SiteGroup& a, const SiteGroup& b) {
    if (const int order = a.chromosome.compare(b.chromosome); order != 0) return order < 0;
    return a.strand < b.strand;
  });
  return groups;
}

// Averages over reads, not over positions, with both ends of the window included. Sites 100 with
// sum 0.6 from 2 values and 105 with sum 0.9 from 1 value give 1.5 / 3 = 0.5, where averaging the
// two site means would give 0.6. No value in the window gives no result rather than 0.
std::optional<double> mean_a_fraction(const EndSiteCounts& counts, const std::string& chromosome, uint8_t strand,
                                      int64_t start, int64_t end) {
  auto found = counts.a_fractions.find(std::string_view(strand_key(chromosome, strand)));
  if (found == counts.a_fractions.end()) return std::nullopt;
  const std::vector<AFractionSite>& sites = found->second;
  // The binary search needs the sites in ascending position, the order count_end_sites builds them
  // in.
  auto it = std::lower_bound(sites.begin(), sites.end(), start,
                             [](const AFractionSite& site, int64_t value) { return site.position < value; });
  double sum = 0.0;
  uint64_t values = 0;
  for (; it != sites.end() && it->position <= end; ++it) {
    sum += it->sum;
    values += it->values;
  }
  if (values == 0) return std::nullopt;
  return sum / static_cast<double>(values);
}

// Each group returns its own result, so parallel tasks share no counters; cluster_transcript_ends
// adds them up afterwards.
struct GroupTesResult {
  std::vector<TssTesCluster> clusters;
  uint64_t suppressed = 0;
  uint64_t below_min_reads = 0;
};

// Turns one chromosome strand's end sites into TES clusters by calling peaks, merging close
// windows and dropping thin ones. The clusters leave without ids, which are given later in group
// order so that thread timing cannot change them.
GroupTesResult tes_group_clusters(const SiteGroup& group, const EndSiteCounts& counts,
                                  const ClusteringConfig& config, const FeatureRegionIndex& features) {
  GroupTesResult result;
  std::vector<PeakWindow> windows = call_peak_windows(group.sites, config, 1, result.suppressed);
  windows = merge_peak_windows(std::move(windows), config.merge_distance);
  for (const PeakWindow& window : windows) {
    // The minimum is tested after merging, so it applies to the merged window and not to the peaks
    // that went into it.
    if (window.reads < config.min_cluster_reads) {
      ++result.below_min_reads;
      continue;
    }
    TssTesCluster cluster;
    cluster.chromosome = group.chromosome;
    EndFeature feature = lookup_end_feature(features, group.chromosome, window.summit, group.strand, false);
    cluster.gene_id = std::move(feature.gene_id);
    cluster.feature = feature.kind;
    cluster.start = window.start;
    cluster.end = window.end;
    cluster.peak_site = window.summit;
    cluster.read_count = window.reads;
    // The denominator is all counted reads, including those filtered out of the TES sites: 50
    // reads of 2,000,000 give 25.
    cluster.tpm = counts.total == 0
                      ? 0.0
                      : static_cast<double>(window.reads) / static_cast<double>(counts.total) * 1000000.0;
    cluster.frac_a = mean_a_fraction(counts, group.chromosome, group.strand, window.start, window.end);
    cluster.n_datasets_supporting = static_cast<uint32_t>(window.dataset_reads.size());
    cluster.cluster_type = kTesCluster;
    cluster.strand = group.strand;
    result.clusters.push_back(std::move(cluster));
  }
  return result;
}

// Rounds a partial dataset up, so 3 datasets at a rate of 0.5 need 2. A product that is zero,
// negative or NaN needs none, and a huge one is capped before the cast.
uint32_t min_replicating_datasets(uint64_t datasets, double rate) {
  const double product = std::ceil(static_cast<double>(datasets) * rate);
  if (!(product > 0.0)) return 0;
  if (product >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(product);
}

}  // namespace

// ---------------------------------------------------------------------------
// Counting
// ---------------------------------------------------------------------------

EndSiteCounts count_end_sites(std::span<const CompactRead> reads, std::span<const DatasetRange> ranges,
                              const ClusteringConfig& config, const EndHints& hints, const CagePeaks* cage_peaks,
                              WorkerPool& pool) {
  // Reads are walked once, serially, to file their ends by chromosome and strand; the sorting that
  // follows runs on the pool. Ids for chromosomes and datasets are handed out at first sight, and
  // the last one of each is remembered because neighbouring reads often share it.
  EndSiteCounts counts;
  std::vector<ChromosomeEnds> chromosomes;
  TextMap<uint32_t> chromosome_ids;
  TextMap<uint32_t> dataset_ids;  // in order of first sight
  std::vector<std::string> dataset_names;
  std::vector<uint64_t> totals;
  const std::string* last_chromosome = nullptr;
  uint32_t last_chromosome_id = 0;
  const std::string* last_dataset = nullptr;
  uint32_t last_dataset_id = 0;

  for (const DatasetRange& range : ranges) {
    FilterCounters filtered;
    // A range reaching past the reads is cut to them, and one that starts past the end adds
    // nothing.
    const uint64_t end = std::min<uint64_t>(range.end, reads.size());
    for (uint64_t position = range.start; position < end; ++position) {
      const CompactRead& read = reads[position];
      // The read's own dataset name takes precedence over the name of the range it lies in.
      const std::string& dataset = read.dataset() ? *read.dataset() : range.dataset;
      // Comparing addresses skips the map lookup while the same string object repeats. Equal names
      // held in different objects still get one id, because the map compares the text.
      if (&dataset != last_dataset) {
        auto [it, inserted] = dataset_ids.try_emplace(dataset, static_cast<uint32_t>(dataset_names.size()));
        if (inserted) {
          dataset_names.push_back(dataset);
          totals.push_back(0);
        }
        last_dataset = &dataset;
        last_dataset_id = it->second;
      }
      const std::string& chromosome = text_or_empty(read.chromosome());
      if (&chromosome != last_chromosome) {
        auto [it, inserted] = chromosome_ids.try_emplace(chromosome, static_cast<uint32_t>(chromosomes.size()));
        if (inserted) chromosomes.emplace_back().chromosome = chromosome;
        last_chromosome = &chromosome;
        last_chromosome_id = it->second;
      }
      // The reference is taken anew for each read, since adding a chromosome may move the vector's
      // elements.
      ChromosomeEnds& ends = chromosomes[last_chromosome_id];
      const uint8_t strand = read.strand() == 0 ? 0 : 1;
      const bool tailed = has_counting_tail(read);

      // The TSS tests are independent and each one counts its hit, so a read that is both
      // truncated and degraded appears in two counters but is left out once.
      bool tss_excluded = false;
      if (config.filter_truncated_reads && hints.five_prime_truncated.contains(position)) {
        ++filtered.five_truncated;
        tss_excluded = true;
      }
      if (config.filter_degraded_reads && hints.is_degraded_5p.contains(position)) {
        ++filtered.degraded_5p;
        tss_excluded = true;
      }
      if (cage_peaks != nullptr &&
          !cage_peak_near(*cage_peaks, chromosome, strand, read.start_pos(), config.cage_window)) {
        ++filtered.no_cage;
        tss_excluded = true;
      }
      // Reads with a single exon are exempt: without a tail they still count towards the TSS
      // sites.
      if (config.tss_needs_tail && !tailed && read.n_exons() > 1) {
        ++filtered.spliced_without_tail;
        tss_excluded = true;
      }
      if (!tss_excluded) ends.tss[strand].emplace_back(read.start_pos(), last_dataset_id);

      const bool primed = config.filter_internal_priming && hints.internal_priming.contains(position);
      const bool truncated = config.filter_truncated_reads && hints.three_prime_truncated.contains(position);
      const bool degraded = config.filter_degraded_reads && hints.is_degraded_3p.contains(position);
      bool tes_excluded = primed || truncated || degraded;
      filtered.internal_priming += primed ? 1 : 0;
      filtered.three_truncated += truncated ? 1 : 0;
      filtered.degraded_3p += degraded ? 1 : 0;
      // The tail tests run only for reads the three flags let through, so an internally primed
      // read without a tail is counted as primed and not as lacking poly(A).
      if (!tes_excluded) {
        const bool no_polya = config.require_polya_tail && !tailed;
        const bool unaligned = read.long_three_prime_clip();
        filtered.no_polya += no_polya ? 1 : 0;
        filtered.unaligned_before_tail += unaligned ? 1 : 0;
        tes_excluded = no_polya || unaligned;
      }
      if (!tes_excluded) ends.tes[strand].emplace_back(read.end_pos(), last_dataset_id);

      // A fractions are kept even for reads excluded from the sites, so a cluster's mean also
      // reflects reads that its read count leaves out.
      if (read.fraction_as()) ends.a_fractions[strand].emplace_back(read.end_pos(), read.fraction_as_value);
      // Counted whatever the filters decided, which makes the totals, and so the TPM denominator,
      // cover all reads walked.
      ++totals[last_dataset_id];
    }
    if (filtered.any())
      progress_line(strfmt(
          "[Quilvane]   Filtered from counting: {} internal-priming (TES), {} 5prime-truncated (TSS), {} "
          "3prime-truncated (TES), {} degraded-5p (TSS), {} degraded-3p (TES), {} no-polyA (TES), {} no-CAGE (TSS), "
          "{} spliced without tail (TSS), {} unaligned before the tail (TES)",
          filtered.internal_priming, filtered.five_truncated, filtered.three_truncated, filtered.degraded_5p,
          filtered.degraded_3p, filtered.no_polya, filtered.no_cage, filtered.spliced_without_tail,
          filtered.unaligned_before_tail));
  }

  // Dataset numbers follow the names' byte order.
  std::vector<uint32_t> by_name(dataset_names.size());
  // Turns first-sight ids into ranks by name. If "b" is seen before "a", by_name becomes {1, 0}
  // and dataset_order maps id 0 to rank 1 and id 1 to rank 0, so the order of the input does not
  // change the numbering.
  for (uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::sort(by_name.begin(), by_name.end(),
            [&](uint32_t a, uint32_t b) { return dataset_names[a] < dataset_names[b]; });
  std::vector<uint32_t> dataset_order(dataset_names.size());
  for (uint32_t rank = 0; rank < by_name.size(); ++rank) {
    dataset_order[by_name[rank]] = rank;
    counts.datasets.push_back(dataset_names[by_name[rank]]);
    counts.dataset_totals.push_back(totals[by_name[rank]]);
    counts.total += totals[by_name[rank]];
  }

  counts.tss = sorted_groups(chromosomes, true, dataset_order, pool);
  counts.tes = sorted_groups(chromosomes, false, dataset_order, pool);
  std::vector<std::pair<std::string, std::vector<std::pair<int64_t, double>>*>> fraction_lists;
  for (ChromosomeEnds& ends : chromosomes)
    for (uint8_t strand = 0; strand < 2; ++strand)
      if (!ends.a_fractions[strand].empty())
        fraction_lists.emplace_back(strand_key(ends.chromosome, strand), &ends.a_fractions[strand]);
  // One slot is made for each list before the parallel step, so tasks write apart from one another
  // and the map itself is filled by one thread afterwards.
  std::vector<std::vector<AFractionSite>> fraction_sites(fraction_lists.size());
  pool.parallel_for(0, fraction_lists.size(), 1, [&](size_t begin, size_t end) {
    for (size_t g = begin; g < end; ++g) {
      std::vector<std::pair<int64_t, double>>& values = *fraction_lists[g].second;
      // Values of one position are summed in read order.
      std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<AFractionSite>& sites = fraction_sites[g];
      for (const auto& [position, value] : values) {
        // A new site starts where the position changes, which works because the values are sorted:
        // (100, 0.2), (100, 0.4), (105, 0.9) become 100 with sum 0.6 from 2 values and 105 with
        // 0.9 from 1.
        if (sites.empty() || sites.back().position != position) sites.push_back({position, 0.0, 0});
        sites.back().sum += value;
        ++sites.back().values;
      }
      values = {};
    }
  });
  for (size_t g = 0; g < fraction_lists.size(); ++g)
    counts.a_fractions.emplace(std::move(fraction_lists[g].first), std::move(fraction_sites[g]));
  return counts;
}

// ---------------------------------------------------------------------------
// Joining reads and revalidation
// ---------------------------------------------------------------------------

ReadEndSupport label_end_support(const CompactRead& read, uint64_t position, const JoinContext& context) {
  // Looks up the nearest TSS and TES peak within reach and then gives the first reason for
  // rejection that applies. The cluster ids and peaks found are kept on rejected reads as well, so
  // a label does not mean that the ids are missing.
  ReadEndSupport support;
  const std::string& chromosome = text_or_empty(read.chromosome());
  const uint8_t strand = read.strand() == 0 ? 0 : 1;
  const int64_t reach = context.config.tss_tes_distance;
  const TssTesCluster* tss = nearest_cluster_peak(context.tss_index, chromosome, strand, read.start_pos(), reach);
  const TssTesCluster* tes = nearest_cluster_peak(context.tes_index, chromosome, strand, read.end_pos(), reach);
  if (tss != nullptr) {
    support.tss_cluster_id = tss->cluster_id;
    support.tss_peak = tss->peak_site;
    support.tss_feature = tss->feature;
  }
  if (tes != nullptr) {
    support.tes_cluster_id = tes->cluster_id;
    support.tes_peak = tes->peak_site;
    support.tes_feature = tes->feature;
    support.pas_signal = tes->pas_signal;
  }
  support.tail_length = tail_length_of(read);
  // Follows tail_length, so a poly(A) length of 0 counts as no tail here even if the read also has
  // a soft clip.
  const bool tailed = support.tail_length && *support.tail_length > 0;

  const bool degraded_5p = context.hints.is_degraded_5p.contains(position);
  const bool degraded_3p = context.hints.is_degraded_3p.contains(position);
  // The order of the tests decides the label: a degraded read without a tail is reported as
  // degraded. When a tail is required a TES cluster is required too; otherwise one cluster at
  // either end is enough.
  if (degraded_5p || degraded_3p) {
    support.label = degraded_5p && degraded_3p ? "degraded_5p_3p" : degraded_5p ? "degraded_5p" : "degraded_3p";
  } else if (context.config.require_polya_tail && !tailed) {
    support.label = "no_polya_tail";
  } else if (context.config.require_polya_tail && tes == nullptr) {
    support.label = "no_tes_cluster";
  } else if (context.cage_peaks != nullptr &&
             !cage_peak_near(*context.cage_peaks, chromosome, strand, read.start_pos(), context.config.cage_window)) {
    support.label = "no_cage_overlap";
  } else if (tss == nullptr && tes == nullptr) {
    support.label = "no_tss_tes_cluster";
  }
  // This ties the two fields together: a read is supported exactly when it has no label, and the
  // tally in cluster_transcript_ends reads the label of unsupported reads on that ground.
  support.supported = !support.label.has_value();
  return support;
}

// Withdraws support from reads whose clusters are too thin, repeating because each withdrawal can
// thin the cluster at the read's other end. With minimums of 3 and 2 for known, a TSS with one
// read is a zombie and loses it; if that read was one of three at a TES, the next pass finds two
// there and calls it weak. The clusters themselves are left unchanged.
RevalidationSummary revalidate_clusters(std::vector<ReadEndSupport>& records,
                                        std::span<const TssTesCluster> tss_clusters,
                                        std::span<const TssTesCluster> tes_clusters, const EndHints& hints,
                                        const ClusteringConfig& config, WorkerPool* pool) {
  WorkerPool& workers = pool != nullptr ? *pool : global_pool();
  constexpr uint8_t kSound = 0, kWeak = 1, kZombie = 2;
  RevalidationSummary summary;
  // Cluster ids are small running numbers: counts and verdicts by id.
  int64_t largest_id = 0;
  for (auto clusters : {tss_clusters, tes_clusters})
    for (const TssTesCluster& cluster : clusters) largest_id = std::max(largest_id, cluster.cluster_id);
  // Ids given by an unusual caller that are not small are numbered apart.
  const size_t cluster_count = tss_clusters.size() + tes_clusters.size();
  // Ids index the arrays directly while they stay in proportion to the clusters: with 100
  // clusters, up to 8 * 100 + 1024 = 1824. Beyond that the map is used, so that one huge id cannot
  // demand a huge array.
  const bool dense = largest_id >= 0 && static_cast<uint64_t>(largest_id) <= 8 * cluster_count + 1024;
  std::unordered_map<int64_t, size_t> sparse_slots;
  // The map's size before each insertion is the next free slot, so distinct ids get 0, 1, 2 and so
  // on, and a repeated id keeps its first slot.
  if (!dense)
    for (auto clusters : {tss_clusters, tes_clusters})
      for (const TssTesCluster& cluster : clusters) sparse_slots.try_emplace(cluster.cluster_id, sparse_slots.size());
  const size_t slots = dense ? static_cast<size_t>(largest_id) + 1 : sparse_slots.size();
  // TSS and TES are counted apart, so the same id in both lists would not mix their reads. The
  // counts are atomic because parallel tasks add to the same cluster.
  std::vector<std::atomic<uint64_t>> tss_counts(slots), tes_counts(slots);
  std::vector<uint8_t> tss_state(slots), tes_state(slots);
  // Gives -1 for a missing or unknown id, which callers take as no cluster: nothing is counted and
  // the verdict is sound.
  auto slot_of = [&](const std::optional<int64_t>& id) -> int64_t {
    if (!id) return -1;
    if (dense) return *id >= 0 && static_cast<uint64_t>(*id) < slots ? *id : -1;
    auto found = sparse_slots.find(*id);
    return found == sparse_slots.end() ? -1 : static_cast<int64_t>(found->second);
  };
  auto classify = [&](std::span<const TssTesCluster> clusters, const std::vector<std::atomic<uint64_t>>& counts,
                      std::vector<uint8_t>& state) {
    // Verdicts start afresh in each pass, because they follow from that pass's counts alone.
    std::fill(state.begin(), state.end(), kSound);
    uint64_t flagged = 0;
    for (const TssTesCluster& cluster : clusters) {
      const int64_t slot = slot_of(cluster.cluster_id);
      if (slot < 0) continue;
      const uint64_t c = counts[static_cast<size_t>(slot)].load(std::memory_order_relaxed);
      uint8_t verdict = kSound;
      // The lower minimum is tested first. With minimums of 2 and 3, counts of 1, 2 and 3 give
      // zombie, weak and sound; if the known minimum is not below the other, no cluster is ever
      // weak.
      if (c < config.min_cluster_reads_known) verdict = kZombie;
      else if (c < config.min_cluster_reads) verdict = kWeak;
      state[static_cast<size_t>(slot)] = verdict;
      flagged += verdict != kSound ? 1 : 0;
    }
    return flagged;
  };
  auto state_of = [&](const std::vector<uint8_t>& state, const std::optional<int64_t>& id) -> uint8_t {
    const int64_t slot = slot_of(id);
    return slot < 0 ? kSound : state[static_cast<size_t>(slot)];
  };

  constexpr size_t kGrain = 16384;
  for (;;) {
    ++summary.iterations;
    // Counts are rebuilt from the records that are still supported, so reads revoked in the last
    // pass drop out.
    for (auto* counts : {&tss_counts, &tes_counts})
      for (std::atomic<uint64_t>& count : *counts) count.store(0, std::memory_order_relaxed);
    workers.parallel_for(0, records.size(), kGrain, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const ReadEndSupport& record = records[i];
        if (!record.supported) continue;
        // Relaxed order is enough, as the additions do not depend on one another and the counts
        // are read only after the parallel loop returns.
        if (const int64_t slot = slot_of(record.tss_cluster_id); slot >= 0)
          tss_counts[static_cast<size_t>(slot)].fetch_add(1, std::memory_order_relaxed);
        if (const int64_t slot = slot_of(record.tes_cluster_id); slot >= 0)
          tes_counts[static_cast<size_t>(slot)].fetch_add(1, std::memory_order_relaxed);
      }
    });
    const uint64_t flagged_tss = classify(tss_clusters, tss_counts, tss_state);
    const uint64_t flagged_tes = classify(tes_clusters, tes_counts, tes_state);
    // Only the first pass is reported, before revocations thin further clusters; the figures
    // include weak clusters along with zombies.
    if (summary.iterations == 1) {
      summary.zombie_tss = flagged_tss;
      summary.zombie_tes = flagged_tes;
    }
    // Within an iteration a record's fate depends only on the verdicts made
    // above, so the records are judged in parallel.
    std::atomic<uint64_t> revoked_count{0};
    workers.parallel_for(0, records.size(), kGrain, [&](size_t begin, size_t end) {
      uint64_t revoked_here = 0;
      for (size_t i = begin; i < end; ++i) {
        ReadEndSupport& record = records[i];
        if (!record.supported) continue;
        // An end without a cluster counts as sound, so a read joined at one end only is judged by
        // that end.
        const uint8_t tss = state_of(tss_state, record.tss_cluster_id);
        const uint8_t tes = state_of(tes_state, record.tes_cluster_id);
        const char* label = nullptr;
        if (tss == kZombie && tes == kZombie) label = "zombie_tss_tes_cluster";
        else if (tss == kZombie) label = "zombie_tss_cluster";
        else if (tes == kZombie) label = "zombie_tes_cluster";
        else if (!hints.known_bypass.contains(i)) {
          if (tss == kWeak) label = "weak_zombie_tss_cluster";
          else if (tes == kWeak) label = "weak_zombie_tes_cluster";
        }
        if (label == nullptr) continue;
        // Support is never given back, so the supported set can only shrink from pass to pass,
        // which is why the loop must come to rest.
        record.supported = false;
        record.label = label;
        ++revoked_here;
      }
      revoked_count.fetch_add(revoked_here, std::memory_order_relaxed);
    });
    const uint64_t revoked = revoked_count.load();
    summary.revoked += revoked;
    if (revoked == 0) break;
    // The limit is tested after the pass, so the loop runs at most 11 times. Revocations of the
    // last pass stand, but their effect on other clusters is not followed.
    if (summary.iterations > 10) {
      progress_line(strfmt("[Quilvane] WARNING: Cluster revalidation did not converge after {} iterations",
                           summary.iterations));
      break;
    }
  }
  return summary;
}

// ---------------------------------------------------------------------------
// The stage
// ---------------------------------------------------------------------------

Result<ClusteringResult> cluster_transcript_ends(const ClusteringEngine& engine, std::span<const CompactRead> reads,
                                                 std::span<const DatasetRange> ranges,
                                                 const ClusteringConfig& config, const EndHints& hints,
                                                 const CagePeaks* cage_peaks) {
  // The steps below build on one another: count ends, call TSS then TES clusters, look for poly(A)
  // signals, assign usage, absorb satellites, filter by replication, add reference ends, then join
  // and revalidate the reads. Clusters must be final before the join, because reads store their
  // ids and peaks.
  WorkerPool& pool = engine.pool != nullptr ? *engine.pool : global_pool();
  progress_line("[Quilvane] ── TSS/TES Clustering ──");
  QV_ASSIGN_OR_RETURN(FeatureRegionIndex features,
                      build_feature_region_index(engine.annot_dir, *engine.index, engine.index->directory));
  std::optional<IndexedFasta> genome;
  // Without a genome path the signal search is skipped; with one, a file that cannot be opened
  // ends the stage with its error.
  if (engine.genome_path) {
    QV_ASSIGN_OR_RETURN(IndexedFasta opened, open_indexed_fasta(*engine.genome_path));
    genome.emplace(std::move(opened));
  }

  progress_line(strfmt("[Quilvane] Accumulating end-site counts from {} reads across {} datasets", reads.size(),
                       ranges.size()));
  EndSiteCounts counts = count_end_sites(reads, ranges, config, hints, cage_peaks, pool);

  progress_line("[Quilvane] Calling TSS/TES peaks...");
  progress_line(strfmt("[Quilvane] TSS clustering (σ={}, merge_dist={}bp, min_reads={}, min_pos_reads={})...",
                       decimal_text(config.gaussian_std), config.merge_distance, config.min_cluster_reads,
                       config.min_tss_position_reads));
  const std::optional<std::string>& trace_path = engine.tss_gate_trace;
  TssGateTrace trace;
  // A null trace pointer turns tracing off. With a path given, all group tasks share the one trace
  // object.
  const TssGateContext gate_context{config, features, counts.total, trace_path ? &trace : nullptr};
  std::vector<GroupTssResult> tss_groups(counts.tss.size());
  pool.parallel_for(0, counts.tss.size(), 1, [&](size_t begin, size_t end) {
    for (size_t g = begin; g < end; ++g) tss_groups[g] = tss_shape_gate(counts.tss[g], gate_context);
  });
  ClusteringResult result;
  GroupTssResult tss_sums;
  for (GroupTssResult& group : tss_groups) {
    for (TssTesCluster& cluster : group.clusters) {
      // Ids run from 1 in the sorted order of the groups, so they do not depend on which task
      // finished first.
      cluster.cluster_id = static_cast<int64_t>(result.tss_clusters.size()) + 1;
      result.tss_clusters.push_back(std::move(cluster));
    }
    tss_sums.suppressed += group.suppressed;
    tss_sums.below_min_reads += group.below_min_reads;
    tss_sums.entropy += group.entropy;
    tss_sums.peak_ratio += group.peak_ratio;
    tss_sums.width += group.width;
    tss_sums.rescued += group.rescued;
  }
  tss_groups = {};
  if (trace_path) {
    std::vector<std::string> rows;
    {
      std::lock_guard<std::mutex> lock(trace.mutex);
      rows.swap(trace.rows);
    }
    // The count is taken before the rows are moved into the writer, since the progress line still
    // needs it.
    const size_t row_count = rows.size();
    // A trace that cannot be written is reported but does not fail the stage.
    const Status written = write_tss_gate_trace(*trace_path, std::move(rows));
    if (written.ok())
      progress_line(strfmt("[Quilvane]   TSS gate trace: {} peaks -> {}", row_count, *trace_path));
    else
      progress_line(strfmt("[Quilvane]   TSS gate trace not written: {}", format_core_error(written.error())));
  }
  if (tss_sums.suppressed + tss_sums.below_min_reads + tss_sums.entropy + tss_sums.peak_ratio + tss_sums.width > 0)
    progress_line(strfmt("[Quilvane]   TSS peaks discarded: {} suppressed by a taller neighbour, {} below "
                         "min_cluster_reads, {} entropy, {} peak-ratio, {} width; {} of the rejected kept as their "
                         "gene's strongest start",
                         tss_sums.suppressed, tss_sums.below_min_reads, tss_sums.entropy, tss_sums.peak_ratio,
                         tss_sums.width, tss_sums.rescued));
  progress_line(strfmt("[Quilvane]   Found {} TSS clusters", result.tss_clusters.size()));

  progress_line(strfmt("[Quilvane] TES/polyA clustering (σ={}, merge_dist={}bp, min_reads={})...",
                       decimal_text(config.gaussian_std), config.merge_distance, config.min_cluster_reads));
  std::vector<GroupTesResult> tes_groups(counts.tes.size());
  pool.parallel_for(0, counts.tes.size(), 1, [&](size_t begin, size_t end) {
    for (size_t g = begin; g < end; ++g) tes_groups[g] = tes_group_clusters(counts.tes[g], counts, config, features);
  });
  uint64_t tes_suppressed = 0, tes_below = 0;
  // TES ids go on where the TSS ids end, so 3 TSS clusters give TES ids from 4 and an id is unique
  // across both lists. This has to happen before the filters below, which leave gaps in the
  // numbers.
  int64_t next_id = result.tss_clusters.empty() ? 1 : result.tss_clusters.back().cluster_id + 1;
  for (GroupTesResult& group : tes_groups) {
    for (TssTesCluster& cluster : group.clusters) {
      cluster.cluster_id = next_id++;
      result.tes_clusters.push_back(std::move(cluster));
    }
    tes_suppressed += group.suppressed;
    tes_below += group.below_min_reads;
  }
  tes_groups = {};
  if (genome) {
    for (TssTesCluster& cluster : result.tes_clusters) {
      const int64_t peak = static_cast<int64_t>(cluster.peak_site);
      // A peak outside the bases the genome holds is passed over and keeps no signal, as if none
      // had been found.
      if (engine.genome_held && !engine.genome_held(cluster.chromosome, peak - 1, peak)) continue;
      const PolyASignal signal = find_polya_signal(*genome, cluster.chromosome, cluster.peak_site, cluster.strand != 0);
      if (!signal.found || !signal.motif) continue;
      cluster.pas_signal = signal.motif;
      // A found distance of 15 is stored as 21; the "DSE" motif, or a signal without a distance,
      // is stored as 0.
      cluster.pas_distance = signal.distance && *signal.motif != "DSE" ? *signal.distance + 6 : 0;
    }
  }
  if (tes_suppressed + tes_below > 0)
    progress_line(strfmt("[Quilvane]   TES peaks discarded: {} suppressed by a taller neighbour, {} below "
                         "min_cluster_reads",
                         tes_suppressed, tes_below));
  progress_line(strfmt("[Quilvane]   Found {} TES clusters", result.tes_clusters.size()));

  // Usage has to be set before absorption, which is given a usage limit to judge clusters by.
  assign_gene_usage(result.tss_clusters, result.tes_clusters);
  // Either setting at 0 or below turns absorption off.
  if (config.satellite_absorption_distance > 0 && config.satellite_max_usage > 0) {
    const uint64_t removed_tes = absorb_satellite_clusters(result.tes_clusters, config.satellite_absorption_distance,
                                                           config.satellite_max_usage);
    const uint64_t removed_tss = absorb_satellite_clusters(result.tss_clusters, config.satellite_absorption_distance,
                                                           config.satellite_max_usage);
    if (removed_tes + removed_tss > 0) {
      progress_line(strfmt("[Quilvane]   Satellite absorption (≤{}bp, <{}% usage): removed {} TES, {} TSS clusters",
                           config.satellite_absorption_distance, fixed_text(config.satellite_max_usage * 100.0, 0),
                           removed_tes, removed_tss));
      // Removing clusters changes how a gene's reads are shared among those left, so the shares
      // are worked out again.
      assign_gene_usage(result.tss_clusters, result.tes_clusters);
    }
  }

  uint64_t datasets_with_reads = 0;
  // Datasets named but without reads would raise the bar for replication, so they are left out.
  for (uint64_t total : counts.dataset_totals) datasets_with_reads += total > 0 ? 1 : 0;
  // With fewer datasets than this, replication cannot reasonably be asked for and the whole filter
  // is skipped, including the test on A fractions.
  if (datasets_with_reads >= config.min_replication_datasets) {
    const uint32_t min_datasets = min_replicating_datasets(datasets_with_reads, config.min_replication_rate);
    const size_t tss_before = result.tss_clusters.size();
    const size_t tes_before = result.tes_clusters.size();
    // Either ground keeps a cluster: with 4 datasets and a rate of 0.5, it needs reads from 2
    // datasets, or enough reads in total whatever their source.
    std::erase_if(result.tss_clusters, [&](const TssTesCluster& c) {
      return !(c.n_datasets_supporting >= min_datasets || c.read_count >= config.min_condition_reads);
    });
    std::erase_if(result.tes_clusters, [&](const TssTesCluster& c) {
      // A TES in an A-rich stretch without a poly(A) signal is dropped however many reads or
      // datasets back it. Signals are set above only from the genome, so without one the A
      // fraction decides alone.
      if (c.frac_a && *c.frac_a > 0.7 && !c.pas_signal) return true;
      return c.n_datasets_supporting < min_datasets && c.read_count < config.min_condition_reads;
    });
    progress_line(strfmt("[Quilvane]   Replication filter (min {} datasets OR {} reads): TSS {} → {}, TES {} → {}",
                         min_datasets, config.min_condition_reads, tss_before, result.tss_clusters.size(),
                         tes_before, result.tes_clusters.size()));
  }

  counts = EndSiteCounts{};  // the site maps are done with before the join's records are made

  // Built after the filters, so that no read can be joined to a cluster that was removed.
  ClusterIndex tss_index = build_cluster_index(result.tss_clusters);
  ClusterIndex tes_index = build_cluster_index(result.tes_clusters);
  progress_line(strfmt("[Quilvane] Clustering complete: {} TSS, {} TES clusters", result.tss_clusters.size(),
                       result.tes_clusters.size()));

  if (config.reference_end_support) {
    // The state holds references, so the call extends these very lists and indexes, and the join
    // below sees the added clusters.
    ReferenceEndState state{result.tss_clusters, result.tes_clusters, tss_index, tes_index, config,
                            datasets_with_reads,  reads.size(), engine.genome_held};
    QV_TRY(write_reference_end_support(state, *engine.index, reads, hints, cage_peaks, features,
                                       genome ? &*genome : nullptr, engine.max_frac_as,
                                       join_path(engine.output_dir, "reference_end_support.tsv")));
  }

  progress_line("[Quilvane] Joining reads to clusters...");
  // Sized before the parallel loop, so that each task writes to its own records and the vector
  // never grows under it.
  result.end_support.resize(reads.size());
  const JoinContext join{tss_index, tes_index, hints, cage_peaks, config};
  // Supported, then rejected for: no poly(A), no CAGE, degradation, no cluster.
  std::array<std::atomic<uint64_t>, 5> tallies{};
  pool.parallel_for(0, reads.size(), 4096, [&](size_t begin, size_t end) {
    // Each block of reads tallies locally and adds to the shared counters once at its end, which
    // spares an atomic operation for every read.
    std::array<uint64_t, 5> local{};
    for (size_t i = begin; i < end; ++i) {
      ReadEndSupport& record = result.end_support[i];
      record = label_end_support(reads[i], i, join);
      if (record.supported) ++local[0];
      else if (*record.label == "no_polya_tail") ++local[1];
      else if (*record.label == "no_cage_overlap") ++local[2];
      else if (record.label->starts_with("degraded")) ++local[3];
      else ++local[4];
    }
    for (size_t k = 0; k < local.size(); ++k) tallies[k].fetch_add(local[k], std::memory_order_relaxed);
  });
  const uint64_t supported = tallies[0], no_polya = tallies[1], no_cage = tallies[2], degraded = tallies[3],
                 no_cluster = tallies[4];
  // These figures are taken before revalidation, which may still revoke reads. The floor of 1
  // keeps the percentage defined for an empty input.
  progress_line(strfmt("[Quilvane] Read support summary: {}/{} supported ({}%)", supported, reads.size(),
                       fixed_text(static_cast<double>(supported) * 100.0 /
                                      static_cast<double>(std::max<size_t>(reads.size(), 1)),
                                  1)));
  progress_line(strfmt("[Quilvane]   Rejected: {} no-polyA, {} no-CAGE, {} degraded, {} no-cluster", no_polya,
                       no_cage, degraded, no_cluster));
  // Revalidation changes the reads' records and not the clusters, so a cluster's read_count stays
  // as it was when called, even after its reads lose support.
  const RevalidationSummary revalidation =
      revalidate_clusters(result.end_support, result.tss_clusters, result.tes_clusters, hints, config, &pool);
  if (revalidation.revoked > 0 || revalidation.zombie_tss > 0 || revalidation.zombie_tes > 0)
    progress_line(strfmt("[Quilvane] Cluster revalidation: {} zombie TSS clusters, {} zombie TES clusters, {} reads "
                         "revoked in {} iterations (min {}/{} reads: novel/Known)",
                         revalidation.zombie_tss, revalidation.zombie_tes, revalidation.revoked,
                         revalidation.iterations, config.min_cluster_reads, config.min_cluster_reads_known));
  progress_line(strfmt("[Quilvane] Returning {} TSS + {} TES clusters for post-filter writing",
                       result.tss_clusters.size(), result.tes_clusters.size()));
  return result;
}

}  // namespace quilvane
