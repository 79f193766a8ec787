// The exon seed index: boundary windows read outward from every annotated
// exon boundary with their 10-mer tables, the merged exon text with its
// direct 12-mer table, the exon trees and the boundary map. Built once per
// call from the known transcripts and shared read-only by every job.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pool.h"
#include "core/strfmt.h"
#include "fusion/place/fusion_place.h"

namespace quilvane {

namespace {

// Holds one known transcript as select_models keeps it. The gene number indexes db.genes and the
// chromosome number indexes chromosome_names, so a model means nothing without those two vectors.
// Coordinates are 1-based with both ends included.
struct ExonModel {
  uint32_t gene = 0;
  uint32_t chromosome = 0;
  bool plus_strand = false;
  std::vector<GenomeInterval> exons;  // transcript order
};

// Runs fill(begin, end, genome) over chunks of [0, count) on the pool; each
// chunk opens its own genome handle (null when the genome cannot be opened).
template <typename Fill>
void for_each_chunk_with_genome(size_t count, const std::string& genome_path, Fill&& fill) {
  // An empty input returns before the pool or the genome is touched.
  if (count == 0) return;
  constexpr size_t kGrain = 256;
  global_pool().parallel_for(0, count, kGrain, [&](size_t begin, size_t end) {
    // The handle lives only as long as the chunk, so fill must not keep the pointer it receives.
    auto opened = open_indexed_fasta(genome_path);
    fill(begin, end, opened ? &*opened : nullptr);
  });
}

// Window identity without the gene: the first transcript to produce a window
// names its gene.
std::string window_key(uint32_t chromosome, bool plus_strand, bool downstream,
                       const std::vector<GenomeInterval>& intervals) {
  std::string key;
  // Six fixed bytes (four for the chromosome, one for strand, one for direction) are followed by
  // sixteen per interval. Every field has a fixed width, so no separators are needed and two
  // different interval lists cannot give the same key.
  key.reserve(6 + intervals.size() * 16);
  auto put = [&](const void* data, size_t size) { key.append(static_cast<const char*>(data), size); };
  put(&chromosome, sizeof chromosome);
  key.push_back(plus_strand ? '+' : '-');
  key.push_back(downstream ? '1' : '0');
  for (const auto& [start, end] : intervals) {
    put(&start, sizeof start);
    put(&end, sizeof end);
  }
  return key;
}

// Collects the exon stretches a reading covers, starting at one exon and crossing introns until
// the budget is used up. With a budget of 50 and plus-strand exons 100-119 and 200-299, reading
// downstream from exon 0 gives 100-119 and then 200-229. The intervals stay in reading order,
// which fetch_window_sequences relies on when it joins them.
std::vector<GenomeInterval> window_intervals(const ExonModel& model, size_t exon, bool downstream) {
  std::vector<GenomeInterval> intervals;
  int64_t budget = static_cast<int64_t>(kBoundaryWindowLength);
  int64_t k = static_cast<int64_t>(exon);
  const int64_t step = downstream ? 1 : -1;
  // Reading starts at the exon's first genome bases when the reading runs
  // toward higher coordinates.
  const bool from_start = downstream == model.plus_strand;
  while (true) {
    const auto [start, end] = model.exons[static_cast<size_t>(k)];
    // Each round takes at least one base, because the budget is at least 1 here and select_models
    // guarantees start <= end.
    const int64_t take = std::min(end - start + 1, budget);
    intervals.emplace_back(from_start ? start : end - take + 1, from_start ? start + take - 1 : end);
    budget -= take;
    k += step;
    // Running out of exons ends the window early, so a window near a transcript end can be shorter
    // than the budget.
    if (budget < 1 || k < 0 || k >= static_cast<int64_t>(model.exons.size())) break;
  }
  return intervals;
}

// Gives each chromosome name a small number, which is its place in names. The vector and the
// lookup have to grow together, or the numbers stored in models and windows would point at the
// wrong name.
uint32_t chromosome_index(std::vector<std::string>& names, TextMap<uint32_t>& lookup, const std::string& name) {
  auto found = lookup.find(name);
  if (found != lookup.end()) return found->second;
  const uint32_t index = static_cast<uint32_t>(names.size());
  names.push_back(name);
  lookup.emplace(name, index);
  return index;
}

std::vector<ExonModel> select_models(const PostDB& db, std::vector<std::string>& chromosome_names) {
  std::vector<ExonModel> models;
  if (db.transcripts.empty() || db.dicts.known_tx.empty() || db.genes.empty()) return models;
  IntMap<uint32_t> gene_lookup;
  // When a gene id occurs twice, emplace keeps the first position and ignores the later one.
  for (size_t i = 0; i < db.genes.size(); ++i) gene_lookup.emplace(db.genes[i].gene_id, static_cast<uint32_t>(i));
  const EdgeEnds edge_map = build_edge_map(db.edges);
  TextMap<uint32_t> chromosome_lookup;
  for (const PostTranscript& transcript : db.transcripts) {
    if (!db.dicts.known_tx.contains(transcript.transcript_id)) continue;
    auto gene = gene_lookup.find(transcript.gene_id);
    if (gene == gene_lookup.end()) continue;
    auto chain = lookup_model_chain(db, transcript, edge_map);
    if (!chain || chain->size() < 2) continue;
    ExonModel model;
    model.gene = gene->second;
    model.plus_strand = db.genes[gene->second].strand == "+";
    // The name is registered only after the transcript has passed every filter, so
    // chromosome_names lists just the chromosomes that carry a model.
    model.chromosome = chromosome_index(chromosome_names, chromosome_lookup, transcript.chromosome);
    // The chain is a flat list of coordinate pairs, one pair per exon. A chain of five values
    // gives two exons and the unpaired fifth value is ignored.
    for (size_t i = 0; i + 1 < chain->size(); i += 2) {
      const int64_t x = (*chain)[i];
      const int64_t y = (*chain)[i + 1];
      // Ordering each pair makes start <= end hold whichever way the chain runs, and the length
      // arithmetic further on depends on it.
      model.exons.emplace_back(std::min(x, y), std::max(x, y));
    }
    models.push_back(std::move(model));
  }
  return models;
}

// Makes two windows per exon, one reading downstream and one upstream, and stores each distinct
// reading once. Transcripts that share exons would otherwise repeat the same window, with the same
// words, many times.
std::vector<BoundaryWindow> make_boundary_windows(const std::vector<ExonModel>& models) {
  std::vector<BoundaryWindow> windows;
  std::unordered_map<std::string, size_t> known;
  for (const ExonModel& model : models) {
    // A model has at least one exon because shorter chains were dropped; with none, this
    // subtraction would wrap around.
    const size_t last = model.exons.size() - 1;
    for (size_t e = 0; e < model.exons.size(); ++e) {
      for (const bool downstream : {true, false}) {
        std::vector<GenomeInterval> intervals = window_intervals(model, e, downstream);
        // A downstream reading of exon 0 begins at the transcript's first base, and an upstream
        // reading of the last exon begins at its final base. At those two edges the transcript has
        // no neighbouring exon to join.
        const bool transcript_end = downstream ? e == 0 : e == last;
        std::string key = window_key(model.chromosome, model.plus_strand, downstream, intervals);
        // The value offered is the index the new window will get, so it is right only if the
        // window is pushed before the next key is tried.
        auto [slot, fresh] = known.emplace(std::move(key), windows.size());
        if (!fresh) {
          // One transcript ending here is enough to set the flag, and later transcripts can never
          // clear it.
          windows[slot->second].transcript_end = windows[slot->second].transcript_end || transcript_end;
          continue;
        }
        BoundaryWindow window;
        window.intervals = std::move(intervals);
        window.gene = model.gene;
        window.chromosome = model.chromosome;
        window.plus_strand = model.plus_strand;
        window.downstream = downstream;
        window.transcript_end = transcript_end;
        windows.push_back(std::move(window));
      }
    }
  }
  return windows;
}

// Adds an entry unless the same gene, strand and side is already listed at this position, as
// happens when several transcripts share an exon edge. The chromosome is not compared because each
// positions map belongs to one chromosome.
void add_boundary(IntMap<std::vector<BoundaryEntry>>& positions, int64_t position, BoundaryEntry entry) {
  std::vector<BoundaryEntry>& list = positions[position];
  for (const BoundaryEntry& listed : list) {
    if (listed.gene == entry.gene && listed.plus_strand == entry.plus_strand && listed.side == entry.side) return;
  }
  list.push_back(entry);
}

// Merged exons of every (gene, chromosome), ascending by gene, then
// chromosome: a gene annotated on two chromosomes keeps its exons apart.
std::vector<MergedExon> merge_gene_exons(const std::vector<ExonModel>& models) {
  std::map<std::pair<uint32_t, uint32_t>, std::vector<GenomeInterval>> gene_exons;
  for (const ExonModel& model : models) {
    auto& list = gene_exons[{model.gene, model.chromosome}];
    list.insert(list.end(), model.exons.begin(), model.exons.end());
  }
  std::vector<MergedExon> merged;
  for (auto& [key, exons] : gene_exons) {
    // The merge below looks only at the current run, so the intervals must come in ascending order
    // of start.
    std::sort(exons.begin(), exons.end());
    // The final zero is the text offset, which build_exon_seed_index fills in once the exon has
    // its place in the text.
    MergedExon current{exons.front().first, exons.front().second, key.first, key.second, 0};
    for (size_t i = 1; i < exons.size(); ++i) {
      // Touching exons are joined as well as overlapping ones: 100-200 and 201-250 become 100-250,
      // while 202-250 would start a new run.
      if (exons[i].first > current.end + 1) {
        merged.push_back(current);
        current.start = exons[i].first;
        current.end = exons[i].second;
      } else {
        // An exon nested in the current run may end before it, so the larger end is kept.
        current.end = std::max(current.end, exons[i].second);
      }
    }
    merged.push_back(current);
  }
  return merged;
}

}  // namespace

// Returns null both for a chromosome without boundaries and for a position without one. The
// pointer leads into the index and is valid only while the map stays unchanged.
const std::vector<BoundaryEntry>* ExonSeedIndex::boundaries_at(std::string_view chromosome, int64_t position) const {
  auto found = boundary_map.find(chromosome);
  if (found == boundary_map.end()) return nullptr;
  auto entry = found->second.find(position);
  return entry == found->second.end() ? nullptr : &entry->second;
}

// Fills each window's bases in reading order. A window is left with an empty sequence when the
// genome cannot be opened or any of its intervals cannot be fetched. Chunks write only to their
// own windows, so no lock is needed.
void fetch_window_sequences(std::vector<BoundaryWindow>& windows, const std::string& genome_path,
                            const std::vector<std::string>& chromosome_names) {
  for_each_chunk_with_genome(windows.size(), genome_path, [&](size_t begin, size_t end, IndexedFasta* genome) {
    for (size_t w = begin; w < end; ++w) {
      BoundaryWindow& window = windows[w];
      window.sequence.clear();
      if (genome == nullptr) continue;
      const std::string& chromosome = chromosome_names[window.chromosome];
      for (const auto& [start, stop] : window.intervals) {
        // The 1-based inclusive interval becomes a 0-based half-open one: 100-149 is requested as
        // 99 to 149, which is 50 bases.
        auto fetched = fetch_reference_region(*genome, chromosome, start - 1, stop);
        if (!fetched) {
          // A partial window is dropped whole, since joining the remaining pieces would put bases
          // side by side that are not neighbours in the transcript.
          window.sequence.clear();
          break;
        }
        std::string piece = std::move(*fetched);
        // Direction and strand are handled separately. Plus downstream keeps the genome text, plus
        // upstream is only reversed, minus downstream is reversed and complemented, and minus
        // upstream is only complemented. An upstream window therefore reads backwards along the
        // transcript strand, not along its opposite strand.
        if (window.plus_strand != window.downstream && piece.size() > 1) std::reverse(piece.begin(), piece.end());
        if (!window.plus_strand) complement_in_place(piece);
        window.sequence += piece;
      }
    }
  });
}

std::vector<std::string> fetch_merged_exon_sequences(const std::vector<MergedExon>& exons,
                                                     const std::string& genome_path,
                                                     const std::vector<std::string>& chromosome_names) {
  // The result runs parallel to the exons, in genome orientation. A failed fetch leaves an empty
  // string, which the caller recognises by its length.
  std::vector<std::string> sequences(exons.size());
  for_each_chunk_with_genome(exons.size(), genome_path, [&](size_t begin, size_t end, IndexedFasta* genome) {
    if (genome == nullptr) return;
    for (size_t i = begin; i < end; ++i) {
      auto fetched =
          fetch_reference_region(*genome, chromosome_names[exons[i].chromosome], exons[i].start - 1, exons[i].end);
      if (fetched) sequences[i] = std::move(*fetched);
    }
  });
  return sequences;
}

// Builds the table with a counting sort in two walks over the same words. The positions of a code
// c end up between counters[c] and counters[c + 1].
SeedWordTable build_boundary_word_index(const std::vector<BoundaryWindow>& windows, bool downstream) {
  constexpr uint32_t kCodes = 1u << (2 * kBoundaryWordLength);
  SeedWordTable table;
  table.counters.assign(size_t{kCodes} + 1, 0);
  // Windows beyond what a 26-bit window field can name would alias others.
  const size_t usable = std::min<size_t>(windows.size(), kMaxBoundaryWindows);
  auto for_each_window_word = [&](auto&& visit) {
    for (size_t w = 0; w < usable; ++w) {
      const BoundaryWindow& window = windows[w];
      if (window.downstream != downstream) continue;
      const size_t span = std::min<size_t>(window.sequence.size(), kBoundaryWordSpan);
      for_each_word<kBoundaryWordLength>(std::string_view(window.sequence).substr(0, span),
                                         [&](uint32_t code, size_t start) {
                                           // The low six bits hold the offset in the window and
                                           // the rest hold the window number, so window 5 at
                                           // offset 3 is stored as 323. Offsets must stay below 64
                                           // or they would run into the window number.
                                           visit(code, static_cast<uint32_t>((w << 6) | start));
                                         });
    }
  };
  // Counts go one slot higher than the code, so that the running sum turns them into start
  // positions. Counts of 2, 0 and 3 for codes 0 to 2 become 0, 2, 2, 5.
  for_each_window_word([&](uint32_t code, uint32_t) { ++table.counters[size_t{code} + 1]; });
  for (size_t i = 1; i <= kCodes; ++i) table.counters[i] += table.counters[i - 1];
  table.positions.resize(table.counters[kCodes]);
  // Filling advances a copy, because the counters themselves must keep the start positions for
  // lookups.
  std::vector<uint32_t> cursor(table.counters.begin(), table.counters.end());
  for_each_window_word([&](uint32_t code, uint32_t position) { table.positions[cursor[code]++] = position; });
  return table;
}

SeedWordTable build_exon_word_index(std::string_view text) {
  constexpr uint32_t kCodes = 1u << (2 * kExonWordLength);
  SeedWordTable table;
  table.counters.assign(size_t{kCodes} + 1, 0);
  // Each worker owns a range of codes and scans the whole text for them: the
  // counts and positions it writes are its own, and each code's positions
  // still come in ascending order, whatever the number of ranges.
  WorkerPool& pool = global_pool();
  const size_t ranges = std::max<size_t>(pool.size(), 1);
  // Rounding up makes the ranges cover every code. Ten codes on four ranges give a width of 3 and
  // the ranges 0-3, 3-6, 6-9 and 9-10, the last one cut by the clamp in range_of.
  const uint32_t per_range = static_cast<uint32_t>((size_t{kCodes} + ranges - 1) / ranges);
  const auto range_of = [&](size_t r) {
    return std::pair<uint32_t, uint32_t>(static_cast<uint32_t>(std::min<size_t>(r * per_range, kCodes)),
                                         static_cast<uint32_t>(std::min<size_t>((r + 1) * per_range, kCodes)));
  };
  pool.parallel_for(0, ranges, 1, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const auto [low, high] = range_of(r);
      for_each_word<kExonWordLength>(text, [&](uint32_t code, size_t) {
        if (code >= low && code < high) ++table.counters[size_t{code} + 1];
      });
    }
  });
  for (size_t i = 1; i <= kCodes; ++i) table.counters[i] += table.counters[i - 1];
  table.positions.resize(table.counters[kCodes]);
  std::vector<uint32_t> cursor(table.counters.begin(), table.counters.end());
  pool.parallel_for(0, ranges, 1, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const auto [low, high] = range_of(r);
      for_each_word<kExonWordLength>(text, [&](uint32_t code, size_t offset) {
        // The offset fits in 32 bits only because build_exon_seed_index caps the length of the
        // text.
        if (code >= low && code < high) table.positions[cursor[code]++] = static_cast<uint32_t>(offset);
      });
    }
  });
  return table;
}

// Builds the parts in order of dependence: models fix the chromosome numbers, windows need their
// sequences before the word tables are made, and the exon text must be complete before its words
// are indexed.
ExonSeedIndex build_exon_seed_index(const PostDB& db, const std::string& genome_path) {
  ExonSeedIndex index;
  const std::vector<ExonModel> models = select_models(db, index.chromosome_names);

  index.boundary_windows = make_boundary_windows(models);
  fetch_window_sequences(index.boundary_windows, genome_path, index.chromosome_names);

  for (const ExonModel& model : models) {
    auto& positions = index.boundary_map[index.chromosome_names[model.chromosome]];
    const uint8_t plus = model.plus_strand ? 1 : 0;
    for (const auto& [start, end] : model.exons) {
      // Side 1 is the exon's first base in transcript order and side 0 its last. A minus-strand
      // exon 100-200 therefore gets side 1 at position 200 and side 0 at 100.
      add_boundary(positions, model.plus_strand ? start : end, {model.gene, plus, 1});
      add_boundary(positions, model.plus_strand ? end : start, {model.gene, plus, 0});
    }
  }

  index.boundary_words_downstream = build_boundary_word_index(index.boundary_windows, true);
  index.boundary_words_upstream = build_boundary_word_index(index.boundary_windows, false);

  // Genes without a usable transcript keep the marker for no strand.
  index.gene_strands.assign(db.genes.size(), kNoGeneStrand);
  for (const ExonModel& model : models) index.gene_strands[model.gene] = model.plus_strand ? 1 : 0;

  const std::vector<MergedExon> candidates = merge_gene_exons(models);
  std::vector<std::string> sequences = fetch_merged_exon_sequences(candidates, genome_path, index.chromosome_names);

  size_t reserve = 0;
  for (const std::string& sequence : sequences) reserve += sequence.size() + 1;
  index.exon_text.reserve(std::min<size_t>(reserve, kMaxExonText));
  std::vector<std::vector<TreeInterval>> tree_intervals(index.chromosome_names.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    MergedExon exon = candidates[i];
    const std::string& sequence = sequences[i];
    const uint64_t length = static_cast<uint64_t>(exon.end - exon.start + 1);
    // A fetch that failed or came back short has the wrong length, and its bases would no longer
    // line up with the exon's coordinates.
    if (sequence.size() != length) continue;
    // The comparison leaves room for the separator after the exon. An exon that does not fit is
    // passed over, but a shorter one later may still be taken.
    if (index.exon_text.size() + length >= kMaxExonText) continue;
    // An exon the 32-bit trees cannot hold is left out whole, never cut.
    if (!fits_tree_coordinate(exon.start) || !fits_tree_coordinate(exon.end)) continue;
    // The ordinal counts the exons actually kept, not the candidates, so that the tree entries
    // point at the right element of merged_exons.
    const uint32_t ordinal = static_cast<uint32_t>(index.merged_exons.size());
    tree_intervals[exon.chromosome].push_back(
        {static_cast<int32_t>(exon.start), static_cast<int32_t>(exon.end), ordinal});
    exon.text_offset = static_cast<uint32_t>(index.exon_text.size());
    index.merged_exons.push_back(exon);
    index.exon_text += sequence;
    // The separator keeps any run of A, C, G and T from crossing from one exon into the next.
    index.exon_text.push_back('N');
    // Swapping with an empty string releases the copy at once, so the text and all the copies are
    // not held at full size together.
    std::string().swap(sequences[i]);
  }
  sequences.clear();
  sequences.shrink_to_fit();

  index.exon_words = build_exon_word_index(index.exon_text);

  for (size_t c = 0; c < tree_intervals.size(); ++c) {
    // A chromosome without kept exons gets no tree, so readers of exon_trees must expect a missing
    // name.
    if (tree_intervals[c].empty()) continue;
    index.exon_trees.emplace(index.chromosome_names[c], build_interval_tree(std::move(tree_intervals[c])));
  }
  return index;
}

std::string exon_seed_index_summary(const ExonSeedIndex& index) {
  char megabases[64];
  // The figure is rounded to whole megabases and includes one separator per exon.
  std::snprintf(megabases, sizeof megabases, "%.0f", static_cast<double>(index.exon_text.size()) / 1000000.0);
  return strfmt("[Fusion] Placing unaligned read parts: {} annotated exon boundaries read outward, {} merged exons ({} Mb)",
                index.boundary_windows.size(), index.merged_exons.size(), megabases);
}

}  // namespace quilvane
