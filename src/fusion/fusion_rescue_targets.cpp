// The rescue's preparation and its harvest: clusters of junctions as rescue
// targets, the genome on both sides of each junction, the site index the
// rescue jobs search, and the rescued reads as further junction observations.
#include <algorithm>
#include <tuple>

#include "core/logger.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "fusion/fusion_rescue_targets.h"
#include "io/genome_fasta.h"

namespace quilvane {

namespace {

// Only capital A, C, G and T are swapped; other letters are turned round but kept: AACN gives
// NGTT.
std::string reverse_complement(std::string_view bases) {
  std::string out(bases.rbegin(), bases.rend());
  for (char& base : out) {
    switch (base) {
      case 'A': base = 'T'; break;
      case 'T': base = 'A'; break;
      case 'C': base = 'G'; break;
      case 'G': base = 'C'; break;
      default: break;
    }
  }
  return out;
}

// Bases wanted on each side of a junction: a window of 50 and a shift of 5 give 60. The shift is
// widened before it is doubled.
size_t flank_length(const FusionParams& params) {
  return static_cast<size_t>(params.rescue_window + 2 * static_cast<uint64_t>(params.rescue_shift));
}
// With the same figures 25 + 10 = 35 bases, the stretch nearest the breakpoint from which words
// are taken.
size_t word_window(const FusionParams& params) {
  return static_cast<size_t>(params.rescue_window / 2 + 2 * static_cast<uint64_t>(params.rescue_shift));
}

}  // namespace

// Sorts the chosen junctions and cuts them into runs, each giving at most one target. Distance is
// measured from a run's first junction: with a window of 10, 5' breakpoints 100, 108 and 112 give
// a run of two and a new one at 112.
std::vector<RescueTarget> collect_rescue_targets(const std::vector<FusionJunction>& junctions,
                                                 const std::vector<FusionGene>& partners, int64_t cluster_window,
                                                 bool unnamed) {
  std::vector<const FusionJunction*> taken;
  for (const FusionJunction& junction : junctions)
    if (junction.unnamed == unnamed) taken.push_back(&junction);
  std::stable_sort(taken.begin(), taken.end(), [](const FusionJunction* a, const FusionJunction* b) {
    return std::tie(a->chrom_id_5p, a->plus_5p, a->chrom_id_3p, a->plus_3p, a->breakpoint_5p, a->breakpoint_3p) <
           std::tie(b->chrom_id_5p, b->plus_5p, b->chrom_id_3p, b->plus_3p, b->breakpoint_5p, b->breakpoint_3p);
  });
  std::vector<RescueTarget> targets;
  size_t start = 0;
  while (start < taken.size()) {
    const FusionJunction& first = *taken[start];
    size_t end = start + 1;
    while (end < taken.size()) {
      const FusionJunction& j = *taken[end];
      if (j.chrom_id_5p != first.chrom_id_5p || j.plus_5p != first.plus_5p || j.chrom_id_3p != first.chrom_id_3p ||
          j.plus_3p != first.plus_3p || std::llabs(j.breakpoint_5p - first.breakpoint_5p) > cluster_window ||
          std::llabs(j.breakpoint_3p - first.breakpoint_3p) > cluster_window)
        break;
      ++end;
    }
    const std::vector<const FusionJunction*> cluster(taken.begin() + static_cast<std::ptrdiff_t>(start),
                                                     taken.begin() + static_cast<std::ptrdiff_t>(end));
    // Moved on before the tests below, whose `continue` would otherwise meet the same cluster for
    // ever.
    start = end;
    if (std::none_of(cluster.begin(), cluster.end(), [](const FusionJunction* j) { return j->both_aligned; }))
      continue;
    // The two breakpoints are counted as a pair, so the result is a combination that some junction
    // really has. The partners are voted on separately below.
    const auto [bp5, bp3] =
        most_frequent_pair(cluster, [](const FusionJunction& j) { return std::pair(j.breakpoint_5p, j.breakpoint_3p); });
    const auto [p5, p3] =
        most_frequent_pair(cluster, [](const FusionJunction& j) { return std::pair(j.partner_5p, j.partner_3p); });
    std::vector<const FusionBlocks*> parts_5p, parts_3p;
    for (const FusionJunction* j : cluster) {
      parts_5p.push_back(&j->blocks_5p);
      parts_3p.push_back(&j->blocks_3p);
    }
    const FusionGene& gene_5p = partners[p5];
    const FusionGene& gene_3p = partners[p3];
    // The breakpoint is at the high-coordinate end of the 5' part on the plus strand and at the
    // low end on the minus strand; for the 3' part it is the reverse, hence the negation.
    FusionBlocks chain_5p = collect_distinct_chains(parts_5p, bp5, gene_5p.plus_strand).first;
    FusionBlocks chain_3p = collect_distinct_chains(parts_3p, bp3, !gene_3p.plus_strand).first;
    if (chain_5p.empty() || chain_3p.empty()) continue;
    RescueTarget target;
    target.chromosome_5p = gene_5p.chromosome;
    target.chromosome_3p = gene_3p.chromosome;
    target.chain_5p = std::move(chain_5p);
    target.chain_3p = std::move(chain_3p);
    target.breakpoint_5p = bp5;
    target.breakpoint_3p = bp3;
    target.plus_5p = gene_5p.plus_strand;
    target.plus_3p = gene_3p.plus_strand;
    target.unnamed = unnamed;
    target.chrom_id_5p = first.chrom_id_5p;
    target.chrom_id_3p = first.chrom_id_3p;
    target.partner_5p = p5;
    target.partner_3p = p3;
    targets.push_back(std::move(target));
  }
  return targets;
}

// Walks the blocks inwards from the chosen end and joins only their bases, so the gaps between
// blocks are left out. The text is shorter than `wanted` when the blocks run out.
std::optional<std::string> fetch_flank_sequence(IndexedFasta& fasta, const std::string& chromosome,
                                                const FusionBlocks& blocks, bool from_end, size_t wanted,
                                                FailureTally* failures) {
  std::vector<std::string> pieces;
  size_t collected = 0;
  for (size_t n = 0; n < blocks.size(); ++n) {
    if (collected >= wanted) break;
    const auto [s, e] = blocks[from_end ? blocks.size() - 1 - n : n];
    const int64_t length = std::max<int64_t>(e - s + 1, 0);
    const int64_t take = std::min(static_cast<int64_t>(wanted - collected), length);
    // Blocks are 1-based and inclusive, while the fetch is given a 0-based start and an exclusive
    // end. For 30 bases of block 101-200, `from_end` asks for 170 to 200 (bases 171-200),
    // otherwise for 100 to 130 (bases 101-130).
    Result<std::string> bases = from_end ? fetch_reference_region(fasta, chromosome, e - take, e)
                                         : fetch_reference_region(fasta, chromosome, s - 1, s - 1 + take);
    if (!bases.ok()) {
      if (failures != nullptr) failures->add(chromosome + ": " + format_core_error(bases.error()));
      return std::nullopt;
    }
    collected += bases->size();
    pieces.push_back(std::move(*bases));
  }
  // From the end, pieces were collected last block first; each is itself in reference order, so
  // only their sequence is turned.
  if (from_end) std::reverse(pieces.begin(), pieces.end());
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  return joined;
}

// Each run writes only to slots of its own targets, in vectors sized beforehand, so the runs share
// no tally. Results are merged afterwards in target order, whichever run finished first.
std::vector<std::optional<JunctionFlanks>> fetch_junction_flanks(const std::vector<RescueTarget>& targets,
                                                                 const std::string& genome_path,
                                                                 const FusionParams& params, FailureTally* opens,
                                                                 FailureTally* fetches) {
  struct Answer {
    std::optional<JunctionFlanks> flanks;
    FailureTally fetches;
  };
  std::vector<Answer> answers(targets.size());
  std::vector<FailureTally> open_failures(targets.size());  // noted at the run's first target
  const size_t wanted = flank_length(params);
  global_pool().parallel_for(0, targets.size(), 16, [&](size_t begin, size_t end) {
    Result<IndexedFasta> fasta = open_indexed_fasta(genome_path);
    if (!fasta.ok()) {
      // Slot `begin` belongs to this run alone. All targets of the run stay without flanks, and
      // the other runs go on.
      open_failures[begin].add(genome_path + ": " + format_core_error(fasta.error()));
      return;
    }
    for (size_t i = begin; i < end; ++i) {
      const RescueTarget& target = targets[i];
      Answer& answer = answers[i];
      // Taken from the end of the chain where the breakpoint lies. A failed fetch leaves just this
      // target without flanks.
      std::optional<std::string> five =
          fetch_flank_sequence(*fasta, target.chromosome_5p, target.chain_5p, target.plus_5p, wanted, &answer.fetches);
      if (!five) continue;
      std::optional<std::string> three = fetch_flank_sequence(*fasta, target.chromosome_3p, target.chain_3p,
                                                              !target.plus_3p, wanted, &answer.fetches);
      if (!three) continue;
      // The fetch gives reference order. For a minus-strand part the reverse complement gives
      // transcript sense and so puts the breakpoint at the end of the 5' text or the start of the
      // 3' text.
      if (!target.plus_5p) *five = reverse_complement(*five);
      if (!target.plus_3p) *three = reverse_complement(*three);
      answer.flanks = JunctionFlanks{std::move(*five), std::move(*three)};
    }
  });
  std::vector<std::optional<JunctionFlanks>> flanks;
  flanks.reserve(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    if (opens != nullptr) opens->add(open_failures[i]);
    if (fetches != nullptr) fetches->add(answers[i].fetches);
    flanks.push_back(std::move(answers[i].flanks));
  }
  return flanks;
}

WordSet flank_word_set(std::string_view sequence, bool from_start, const FusionParams& params) {
  WordSet words;
  const size_t n = std::min(sequence.size(), word_window(params));
  if (n < kWordLength) return words;
  const std::string_view window = from_start ? sequence.substr(0, n) : sequence.substr(sequence.size() - n);
  // Words overlap at every offset, so 35 bases give up to 24. Those that word_code rejects are
  // left out, and repeats count once.
  for (size_t i = 0; i + kWordLength <= window.size(); ++i)
    if (std::optional<uint32_t> code = word_code(window.substr(i, kWordLength))) words.insert(*code);
  return words;
}

// Files each target twice, crosswise. A target without flanks gets no entry, but `i` still counts
// it, as target_index must point into `targets`.
SiteIndex build_site_index(const std::vector<RescueTarget>& targets,
                           const std::vector<std::optional<JunctionFlanks>>& flanks, const FusionParams& params) {
  SiteIndex sites;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!flanks[i]) continue;
    const RescueTarget& target = targets[i];
    auto sequence_5p = std::make_shared<const std::string>(flanks[i]->sequence_5p);
    auto sequence_3p = std::make_shared<const std::string>(flanks[i]->sequence_3p);
    auto words_5p = std::make_shared<const WordSet>(flank_word_set(*sequence_5p, false, params));
    auto words_3p = std::make_shared<const WordSet>(flank_word_set(*sequence_3p, true, params));
    // The entry at the 5' breakpoint holds the 3' sequence to compare with. A plus-strand read
    // stops there and is clipped to its right, so breakpoint 1000 has the key {true, 1000}. The 3'
    // sequence begins at the junction, hence window_at_start.
    sites[target.chromosome_5p][{target.plus_5p, target.breakpoint_5p}].push_back(
        SiteEntry{i, sequence_3p, words_3p, target.unnamed, true, true, !target.plus_5p});
    // The mirror case: a plus-strand 3' part begins at its breakpoint, so reads are clipped to the
    // left and look_right is false.
    sites[target.chromosome_3p][{!target.plus_3p, target.breakpoint_3p}].push_back(
        SiteEntry{i, sequence_5p, words_5p, target.unnamed, false, false, !target.plus_3p});
  }
  return sites;
}

// With a limit of 2, three named entries remove the site with its unnamed ones; two named and one
// unnamed keep the named two; three unnamed alone leave the site in the map with an empty list.
void thin_site_index(SiteIndex& sites, size_t limit) {
  for (auto& [chromosome, by_site] : sites) {
    for (auto it = by_site.begin(); it != by_site.end();) {
      std::vector<SiteEntry>& entries = it->second;
      const auto named = static_cast<size_t>(
          std::count_if(entries.begin(), entries.end(), [](const SiteEntry& e) { return !e.unnamed; }));
      if (named > limit) {
        it = by_site.erase(it);
        continue;
      }
      if (entries.size() > limit) std::erase_if(entries, [](const SiteEntry& e) { return e.unnamed; });
      ++it;
    }
  }
}

std::vector<RescueTask> collect_rescue_tasks(const FusionParams& params, const SiteIndex& sites,
                                             FailureTally* failures) {
  std::vector<RescueTask> tasks;
  if (!params.rescue_bams) return tasks;
  for (size_t b = 0; b < params.rescue_bams->size(); ++b) {
    const std::string& path = (*params.rescue_bams)[b].second;
    Result<std::vector<std::string>> names = open_rescue_bam(path, params.genome_fasta.value_or(""));
    // A BAM that cannot be opened is noted and passed over; `b` still counts it, so bam_index
    // stays an index into rescue_bams.
    if (!names.ok()) {
      if (failures != nullptr) failures->add(path + ": " + names.error().text);
      continue;
    }
    for (std::string& name : *names) {
      auto found = sites.find(name);
      // Names must match exactly. A chromosome's map can be empty after thinning, and then it
      // needs no task.
      if (found != sites.end() && !found->second.empty()) tasks.push_back(RescueTask{b, std::move(name)});
    }
  }
  return tasks;
}

// A read is identified by dataset and name together, so equal names in two datasets are both kept.
std::vector<RescuedRead> unique_rescued_reads(std::vector<std::vector<RescuedRead>> lists) {
  std::vector<RescuedRead> out;
  std::set<DatasetRead> seen;
  for (std::vector<RescuedRead>& list : lists)
    for (RescuedRead& read : list)
      if (seen.emplace(read.dataset, read.read_name).second) out.push_back(std::move(read));
  return out;
}

// Prepares and runs the search, then appends to `set`, which is only read until that last loop.
// The order of `targets` must not change in between, as rescued reads refer to them by index.
void rescue_unsplit_reads(JunctionSet& set, const FusionGeneTable& table, const FusionParams& params) {
  if (!params.genome_fasta || !params.rescue_bams) return;
  std::vector<RescueTarget> targets =
      collect_rescue_targets(set.junctions, table.genes, params.breakpoint_merge_distance, false);
  if (params.unnamed_partners) {
    std::vector<RescueTarget> unnamed =
        collect_rescue_targets(set.junctions, table.genes, params.breakpoint_merge_distance, true);
    std::move(unnamed.begin(), unnamed.end(), std::back_inserter(targets));
  }

  std::vector<RescuedRead> records;
  if (!targets.empty() && !params.rescue_bams->empty()) {
    FailureTally opens, fetches, bam_opens;
    const std::vector<std::optional<JunctionFlanks>> flanks =
        fetch_junction_flanks(targets, *params.genome_fasta, params, &opens, &fetches);
    warn_failures("junction flanks", "genome opens", opens);
    warn_failures("junction flanks", "genome fetches", fetches);
    SiteIndex sites = build_site_index(targets, flanks, params);
    thin_site_index(sites, static_cast<size_t>(params.rescue_max_targets));
    const std::vector<RescueTask> tasks = collect_rescue_tasks(params, sites, &bam_opens);
    warn_failures("read rescue", "rescue BAM opens", bam_opens);
    RescueFailures failures;
    records = unique_rescued_reads(rescue_reads_from_bams(tasks, params, sites, &failures));
    warn_failures("read rescue", "jobs", failures.jobs);
    warn_failures("read rescue", "record reads", failures.read_errors);
    // A read with any segment of its own was already seen by the aligner.
    const auto input_end = set.reads.begin() + static_cast<std::ptrdiff_t>(set.input_reads);
    // The search needs the first `input_reads` entries of the read table to be sorted by dataset
    // and name.
    std::erase_if(records, [&](const RescuedRead& read) {
      return std::binary_search(set.reads.begin(), input_end, DatasetRead(read.dataset, read.read_name));
    });
  }
  log_info("[Fusion] {} unsplit reads continue into the other part at {} candidate junctions", records.size(),
           targets.size());

  uint64_t dropped = 0;
  std::set<std::string> missing_datasets;
  for (RescuedRead& read : records) {
    // Needs sorted datasets; without a match lower_bound gives the next larger label or the end,
    // hence both tests.
    auto dataset = std::lower_bound(set.datasets.begin(), set.datasets.end(), read.dataset);
    if (dataset == set.datasets.end() || *dataset != read.dataset) {
      ++dropped;
      missing_datasets.insert(read.dataset);
      continue;
    }
    const RescueTarget& target = targets[read.target_index];
    FusionJunction junction;
    // The read's own blocks fill the side it was aligned on; the other side borrows the target's
    // chain, since the read was found without an alignment there.
    if (read.five_prime_side) {
      junction.blocks_5p = std::move(read.blocks);
      junction.blocks_3p = target.chain_3p;
    } else {
      junction.blocks_5p = target.chain_5p;
      junction.blocks_3p = std::move(read.blocks);
    }
    junction.breakpoint_5p = target.breakpoint_5p;
    junction.breakpoint_3p = target.breakpoint_3p;
    junction.chrom_id_5p = target.chrom_id_5p;
    junction.chrom_id_3p = target.chrom_id_3p;
    junction.plus_5p = target.plus_5p;
    junction.plus_3p = target.plus_3p;
    junction.partner_5p = target.partner_5p;
    junction.partner_3p = target.partner_3p;
    junction.unnamed = target.unnamed;
    // The size before the append below is the index the new read will get; the same holds for
    // junction_index.
    junction.read_index = set.reads.size();
    junction.dataset_index = static_cast<uint64_t>(dataset - set.datasets.begin());
    junction.junction_index = set.junctions.size();
    junction.part_index = 0;
    junction.first_is_5p = true;
    // Marks that one side is borrowed; a cluster made only of such junctions would not become a
    // target in collect_rescue_targets.
    junction.both_aligned = false;
    set.reads.emplace_back(std::move(read.dataset), std::move(read.read_name));
    set.junctions.push_back(std::move(junction));
  }
  if (dropped != 0) {
    std::string names;
    for (const std::string& name : missing_datasets) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    log_warn("[Fusion] Warning: {} rescued reads dropped: their rescue_bams label is not a dataset of the "
             "segments ({})",
             dropped, names);
  }
}

}  // namespace quilvane
