// The run's models after the passes: unique-parent ISM reads moved onto
// their annotated parent, novel transcript ends anchored, every novel object
// renumbered in a stable order, the end check, and annotations.parquet
// rewritten with the final ids.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_set>

#include "core/attribute_interner.h"
#include "core/logger.h"
#include "core/strfmt.h"
#include "index/annotation_hypergraph.h"
#include "run/annotation_engine.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// Unique-parent ISM assignment
// ---------------------------------------------------------------------------

UniqueIsmResult assign_unique_parent_isms(const EngineState& engine, std::vector<CompactRead>& reads,
                                          std::span<const UniqueParentCandidate> candidates) {
  // The mode decides which of the candidate moves are made; the candidates themselves, each a
  // read's position and its one parent, come from the caller. Reads are changed in place, and the
  // result tells how many moved and how many models that emptied.
  const UniqueIsmMode mode = engine.config.assign_unique_ism;
  const AnnotationHypergraph& parents = engine.index->hypergraph;
  UniqueIsmResult result;
  // With the mode off no read is touched and both numbers keep their initial values.
  if (mode == UniqueIsmMode::Off) return result;

  // Counts and support as the reads stand before any move.
  FlatIdMap<uint64_t> counted;
  // The parents that already have a read with bit 8 set. A read with bit 1 set is counted under
  // its present model instead, even if it carries bit 8 as well.
  FlatIdSet fsm_supported;
  for (const CompactRead& read : reads) {
    if (read.hint_flags & 1) ++counted[read.transcript_id];
    else if (read.hint_flags & 8) fsm_supported.insert(read.transcript_id);
  }

  // The models that lose at least one read below; whether they lost all of them is known only
  // after the last move.
  FlatIdSet vacated;
  for (const UniqueParentCandidate& candidate : candidates) {
    const uint32_t position = candidate.position;
    const int64_t parent = candidate.parent;
    // A candidate whose position lies past the reads is passed over, so the index below stays in
    // range.
    if (position >= reads.size()) continue;
    CompactRead& read = reads[position];
    // The threshold is tested against the count taken before any move, so a model's reads are all
    // judged alike: with a limit of 2, a model of 3 reads keeps them all, and it does not slip
    // under the limit because an earlier candidate took one away.
    if (mode == UniqueIsmMode::BelowNovelFloor) {
      const uint64_t* found = counted.find(read.transcript_id);
      if (found != nullptr && *found > engine.config.ism_reassign_max_reads) continue;
    } else if (mode == UniqueIsmMode::NoFsmParent) {
      // Reads moved to this parent by earlier candidates do not count as support, since the set
      // was filled before the loop; the order of the candidates therefore does not decide who may
      // move.
      if (fsm_supported.contains(parent)) continue;
    }
    // The parent must be in the annotation's hypergraph, because the read's new gene id is taken
    // from its entry.
    const HypergraphEntry* entry = find_hypergraph_entry(parents, parent);
    if (entry == nullptr) continue;
    // A read already on its parent is neither a move nor a vacated model; counting it would
    // inflate both numbers.
    if (read.transcript_id == parent) continue;
    vacated.insert(read.transcript_id);
    read.transcript_id = parent;
    read.gene_id = entry->transcript.gene_id;
    // Gene, transcript and flag change together, so that later steps see the read as one of the
    // parent's own.
    read.hint_flags |= 8;
    ++result.moved;
  }

  // A second pass over the reads finds the vacated models that still have some. If models 40 and
  // 41 each lost a read and one read of 40 remains, the difference below is 2 - 1 = 1 dissolved
  // model.
  FlatIdSet still_used;
  for (const CompactRead& read : reads)
    if (vacated.contains(read.transcript_id)) still_used.insert(read.transcript_id);
  result.dissolved = vacated.size() - still_used.size();
  return result;
}

namespace {

// The dataset goes in by its address and not by its text. An address can differ from one process
// to the next, so no order taken from this hash may reach an output.
uint64_t read_count_hash(const ReadCountKey& key) {
  return hash_combine(hash_combine(static_cast<uint64_t>(key.gene_id), static_cast<uint64_t>(key.transcript_id)),
                      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key.dataset)));
}

}  // namespace

// Adds `count` to the entry of `key`, or makes the entry. The hash is worked out once and serves
// both the search and the insertion.
void add_read_count(ReadCountTable& table, const ReadCountKey& key, int64_t count) {
  const uint64_t hash = read_count_hash(key);
  if (auto* entry = table.find(key, hash)) {
    entry->second += count;
    return;
  }
  table.insert(key, count, hash);
}

// Turns the address-keyed tally into counts keyed by the dataset's text, reading each text once
// per entry instead of once per read.
AbundanceCounts abundance_counts_of(const ReadCountTable& table) {
  AbundanceCounts counts;
  counts.reserve(table.size());
  table.for_each([&](const ReadCountKey& key, int64_t count) {
    // Added and not assigned, so that two entries whose dataset texts are equal end in one sum.
    counts[AbundanceKey{key.gene_id, key.transcript_id, interned_name_text(key.dataset)}] += count;
  });
  return counts;
}

// Counts the reads per gene, transcript and dataset. Empty `keep_flags` means that every read
// counts; otherwise flag i belongs to read i, and a read with flag 0 or with no flag at all is
// left out.
AbundanceCounts count_reads(std::span<const CompactRead> reads, std::span<const uint8_t> keep_flags) {
  // Counted by the dataset text's address, which the reads of a dataset
  // share, so that no text is hashed or shared per read.
  ReadCountTable tally;
  for (size_t i = 0; i < reads.size(); ++i) {
    if (!keep_flags.empty() && (i >= keep_flags.size() || keep_flags[i] == 0)) continue;
    add_read_count(tally, ReadCountKey{reads[i].gene_id, reads[i].transcript_id, reads[i].dataset()}, 1);
  }
  return abundance_counts_of(tally);
}

// The counters of the annotated ids, from which the novel ids go on. Renumbering hands out base +
// 1 and up, and the remapping of the annotations takes an id at or below the base as an annotated
// one, so both must be given the same bases.
IdBases reference_id_bases(const AnnotationIndex& index) {
  const IndexCounters& c = index.annotated_id_counters;
  return IdBases{c.genes, c.transcripts, c.vertex, c.edge};
}

// For each transcript the smallest `read_idx` among its reads, whatever order the reads stand in.
// Renumbering and anchoring use it to order transcripts.
FirstReadIndex first_read_index_of(std::span<const CompactRead> reads) {
  FirstReadIndex index;
  if (reads.empty()) return index;
  // The id range is found in a pass of its own, because the index is given its range before
  // anything is put in.
  int64_t first = reads.front().transcript_id, last = first;
  for (const CompactRead& read : reads) {
    const int64_t id = read.transcript_id;
    first = std::min(first, id);
    last = std::max(last, id);
  }
  index.reserve_range(first, last, reads.size());
  for (const CompactRead& read : reads) {
    if (int64_t* found = index.find(read.transcript_id))
      *found = std::min<int64_t>(*found, read.read_idx);
    else
      index.emplace(read.transcript_id, read.read_idx);
  }
  return index;
}

// ---------------------------------------------------------------------------
// Renumbering
// ---------------------------------------------------------------------------

namespace {

// New ids base + 1, base + 2, ... in the order the objects are walked; a
// repeated old id keeps the number of its first occurrence.
template <typename Map>
struct Numbering {
  // Must be empty when the numbering starts, since its size is the count of numbers already given.
  Map& map;
  int64_t base;
  // With base 100, the old ids 7, 9, 7, 4 become 101, 102, 101, 103: the repeat neither takes a
  // number nor leaves a gap.
  void number(int64_t old_id) {
    if (map.count(old_id) == 0) map.emplace(old_id, base + static_cast<int64_t>(map.size()) + 1);
  }
};

// A transcript's place in the numbering order: its ends, exon edges and
// junction path already under their final edge ids.
struct TranscriptKey {
  // Points into a vector of transcripts, which must not grow, be sorted or be freed while keys are
  // in use.
  const NovelTranscript* transcript = nullptr;
  // Keeps `kNoReadIndex` for a transcript that the first-read index does not hold.
  uint32_t first_read = kNoReadIndex;
};

// Compares field by field, from the genomic place down to the first read. The edge ids it compares
// must be the final ones: the provisional ids depend on the order in which edges were found, and
// so would the numbering.
bool key_less(const TranscriptKey& x, const TranscriptKey& y) {
  const NovelTranscript& a = *x.transcript;
  const NovelTranscript& b = *y.transcript;
  if (a.chromosome != b.chromosome) return a.chromosome < b.chromosome;
  if (a.start_pos != b.start_pos) return a.start_pos < b.start_pos;
  if (a.end_pos != b.end_pos) return a.end_pos < b.end_pos;
  if (a.n_exons != b.n_exons) return a.n_exons < b.n_exons;
  if (a.start_exon != b.start_exon) return a.start_exon < b.start_exon;
  // A transcript without a junction path comes before one that has a path.
  if (a.jn_path.has_value() != b.jn_path.has_value()) return !a.jn_path.has_value();
  // Paths compare as text, not number by number: "10,11" comes before "9,11". Comparing them
  // numerically would change the final ids.
  if (a.jn_path && *a.jn_path != *b.jn_path) return *a.jn_path < *b.jn_path;
  if (a.end_exon != b.end_exon) return a.end_exon < b.end_exon;
  // The last tie-breaker. Transcripts still equal here keep their order in the list, because the
  // sorts that use this are stable.
  return x.first_read < y.first_read;
}

// Equal means that neither comes first, so this follows `key_less` when a field is added there.
// The first read is part of the key too.
bool key_equal(const TranscriptKey& a, const TranscriptKey& b) { return !key_less(a, b) && !key_less(b, a); }

// Moves the transcript's exon edges and junction path to their final edge ids.
void renumber_transcript_edges(NovelTranscript& transcript, const DenseIdMap& edge_ids) {
  transcript.start_exon = map_id(edge_ids, transcript.start_exon);
  transcript.end_exon = map_id(edge_ids, transcript.end_exon);
  transcript.jn_path = rewrite_junction_path(transcript.jn_path, edge_ids);
}

// Looks the transcript up by its old id, so keys must be made before the transcript ids are
// replaced.
TranscriptKey transcript_key(const NovelTranscript& transcript, const FirstReadIndex& first_read_index) {
  TranscriptKey key;
  key.transcript = &transcript;
  if (const int64_t* found = first_read_index.find(transcript.transcript_id))
    key.first_read = static_cast<uint32_t>(*found);
  return key;
}

// Sorts the keys and numbers the transcripts in that order, from base + 1. `map` must come in
// empty, because the numbers are derived from its size.
template <typename Map>
void number_transcript_keys(std::vector<TranscriptKey>& keys, Map& map, int64_t base) {
  std::stable_sort(keys.begin(), keys.end(), key_less);
  Numbering<Map> numbering{map, base};
  for (const TranscriptKey& key : keys) numbering.number(key.transcript->transcript_id);
}

// The range of the ids, given to the renumbering's array.
template <typename Record, typename Id>
void reserve_ids(DenseIdMap& map, std::span<const Record> records, Id id_of) {
  // Without records there is no range to give, and `front()` below would be undefined.
  if (records.empty()) return;
  int64_t first = id_of(records.front()), last = first;
  for (const Record& record : records) {
    first = std::min(first, id_of(record));
    last = std::max(last, id_of(record));
  }
  map.reserve_range(first, last, records.size());
}

// Unicode white space as UTF-8 at the start (or end) of `text`: its length, or 0.
size_t leading_space(std::string_view text) {
  // The fixed two- and three-byte spaces; the run from U+2000 to U+200A is tested as a range
  // below, and ASCII white space before that.
  static const std::string_view kWide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                           "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (text.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // These characters share their first two bytes and differ in the third, 0x80 to 0x8A; the size
  // test keeps the third byte inside the text.
  if (text.size() >= 3 && text.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(text[2]) >= 0x80 &&
      static_cast<unsigned char>(text[2]) <= 0x8A)
    return 3;  // U+2000 to U+200A
  for (std::string_view wide : kWide)
    if (text.substr(0, wide.size()) == wide) return wide.size();
  return 0;
}
// Length of the one white-space character that ends `text`, or 0.
size_t trailing_space(std::string_view text) {
  if (text.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(text.back());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // UTF-8 is read forwards, so the last 2 and then the last 3 bytes are tried as a start. The
  // match must fill the whole tail: for the tail " x" the leading space has length 1, not 2, and
  // nothing is cut.
  for (size_t width : {2, 3})
    if (text.size() >= width && leading_space(text.substr(text.size() - width)) == width) return width;
  return 0;
}

// Takes off one character at a time from each end, so mixed runs of ASCII and wide spaces go too.
// The result is a view into `text` and lives no longer than the text behind it.
std::string_view trim_space(std::string_view text) {
  for (size_t n; (n = leading_space(text)) > 0;) text.remove_prefix(n);
  for (size_t n; (n = trailing_space(text)) > 0;) text.remove_suffix(n);
  return text;
}

}  // namespace

// Maps each number of a comma-separated path through `edge_ids` and keeps the commas. With 12 ->
// 101 and 13 -> 102, "12, 13" becomes "101,102": the space goes and the order stays. No path gives
// no path.
std::optional<std::string> rewrite_junction_path(const std::optional<std::string>& path,
                                                 const DenseIdMap& edge_ids) {
  if (!path) return std::nullopt;
  std::string out;
  out.reserve(path->size());
  std::string_view rest = *path;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = trim_space(rest.substr(0, comma));
    // A piece that is not a number is copied trimmed but otherwise as it stands, so text the
    // parser does not take is not lost.
    if (std::optional<int64_t> id = parse_signed_decimal(piece)) out += std::to_string(map_id(edge_ids, *id));
    else out += piece;
    // Tested after the piece is written, so the last piece, or the only one, is handled before the
    // loop ends.
    if (comma == std::string_view::npos) break;
    out += ',';
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Gives every novel object its final id and returns the old-to-new maps, which the caller needs
// for whatever still holds old ids. The order is fixed: edges are sorted by final vertex ids and
// transcripts by final edge ids, so each step needs the maps of the ones before it. `dropped`
// transcripts get numbers above the kept ones but are not added to the models.
RenumberMaps renumber_novel_transcripts(NovelModelSet& models, const IdBases& bases,
                                        std::span<const NovelTranscript> dropped,
                                        const FirstReadIndex& first_read_index,
                                        bool report_shared_keys) {
  RenumberMaps maps;
  reserve_ids(maps.vertex_ids, std::span<const NovelLocation>(models.novel_locations),
              [](const NovelLocation& location) { return location.location_id; });
  reserve_ids(maps.edge_ids, std::span<const NovelEdge>(models.novel_edges),
              [](const NovelEdge& edge) { return edge.edge_id; });
  reserve_ids(maps.gene_ids, std::span<const NovelGene>(models.novel_genes),
              [](const NovelGene& gene) { return gene.gene_id; });
  {
    // Kept and dropped ids share one map in the end, so its range has to cover both lists.
    std::vector<int64_t> transcript_ids;
    transcript_ids.reserve(models.novel_transcripts.size() + dropped.size());
    for (const NovelTranscript& transcript : models.novel_transcripts) transcript_ids.push_back(transcript.transcript_id);
    for (const NovelTranscript& transcript : dropped) transcript_ids.push_back(transcript.transcript_id);
    reserve_ids(maps.transcript_ids, std::span<const int64_t>(transcript_ids), [](int64_t id) { return id; });
  }

  // 1. Vertices by chromosome and position.
  std::stable_sort(models.novel_locations.begin(), models.novel_locations.end(),
                   [](const NovelLocation& a, const NovelLocation& b) {
                     // A stable sort: locations at the same place keep the order in which they
                     // were listed, which then decides their numbers.
                     if (a.chromosome != b.chromosome) return a.chromosome < b.chromosome;
                     return a.position < b.position;
                   });
  {
    // All numbers are given before any id is replaced, since the numbering looks ids up by their
    // old values.
    Numbering<DenseIdMap> numbering{maps.vertex_ids, bases.vertex};
    for (const NovelLocation& location : models.novel_locations) numbering.number(location.location_id);
  }
  for (NovelLocation& location : models.novel_locations)
    location.location_id = map_id(maps.vertex_ids, location.location_id);

  // 2. Edges by their renumbered vertices, exon before intron, plus first.
  for (NovelEdge& edge : models.novel_edges) {
    // Must come before the sort. The new vertex ids follow chromosome and position, so sorting by
    // them puts the edges in genomic order.
    edge.v1 = map_id(maps.vertex_ids, edge.v1);
    edge.v2 = map_id(maps.vertex_ids, edge.v2);
  }
  std::stable_sort(models.novel_edges.begin(), models.novel_edges.end(), [](const NovelEdge& a, const NovelEdge& b) {
    if (a.v1 != b.v1) return a.v1 < b.v1;
    if (a.v2 != b.v2) return a.v2 < b.v2;
    if (a.intron != b.intron) return !a.intron;
    return !a.minus && b.minus;
  });
  {
    Numbering<DenseIdMap> numbering{maps.edge_ids, bases.edge};
    for (const NovelEdge& edge : models.novel_edges) numbering.number(edge.edge_id);
  }
  for (NovelEdge& edge : models.novel_edges) edge.edge_id = map_id(maps.edge_ids, edge.edge_id);

  // 3. Genes by chromosome, strand (plus first), start, end.
  std::stable_sort(models.novel_genes.begin(), models.novel_genes.end(), [](const NovelGene& a, const NovelGene& b) {
    if (a.chromosome != b.chromosome) return a.chromosome < b.chromosome;
    if (a.minus != b.minus) return !a.minus;
    if (a.start != b.start) return a.start < b.start;
    return a.end < b.end;
  });
  {
    Numbering<DenseIdMap> numbering{maps.gene_ids, bases.genes};
    for (const NovelGene& gene : models.novel_genes) numbering.number(gene.gene_id);
  }
  for (NovelGene& gene : models.novel_genes) gene.gene_id = map_id(maps.gene_ids, gene.gene_id);

  // 4. Transcript keys, kept then dropped: the transcripts' edges move to
  // their final ids first (the dropped ones in a copy), and the keys point
  // at them.
  for (NovelTranscript& transcript : models.novel_transcripts) renumber_transcript_edges(transcript, maps.edge_ids);
  std::vector<NovelTranscript> dropped_renumbered(dropped.begin(), dropped.end());
  for (NovelTranscript& transcript : dropped_renumbered) renumber_transcript_edges(transcript, maps.edge_ids);
  {
    // The keys live only in this block: they point into the kept list and into the copy of the
    // dropped one, both of which change after it. The transcript ids are still the old ones here,
    // as the first-read lookup and the numbering require.
    std::vector<TranscriptKey> kept_keys;
    kept_keys.reserve(models.novel_transcripts.size());
    for (const NovelTranscript& transcript : models.novel_transcripts)
      kept_keys.push_back(transcript_key(transcript, first_read_index));
    std::vector<TranscriptKey> dropped_keys;
    dropped_keys.reserve(dropped_renumbered.size());
    for (const NovelTranscript& transcript : dropped_renumbered)
      dropped_keys.push_back(transcript_key(transcript, first_read_index));

    // 5. How many transcripts share a key (reported only).
    if (report_shared_keys) {
      // Sorts pointers, so the two key lists themselves are left as they are for the numbering
      // that follows.
      std::vector<const TranscriptKey*> all;
      for (const TranscriptKey& key : kept_keys) all.push_back(&key);
      for (const TranscriptKey& key : dropped_keys) all.push_back(&key);
      std::stable_sort(all.begin(), all.end(),
                       [](const TranscriptKey* a, const TranscriptKey* b) { return key_less(*a, *b); });
      // Counts neighbours that are equal after sorting, so a group of three with one key adds 2.
      uint64_t same = 0;
      for (size_t i = 1; i < all.size(); ++i)
        if (key_equal(*all[i - 1], *all[i])) ++same;
      eprintln("[Quilvane] Renumbering: {} novel transcripts kept, {} dropped, {} with the key of another",
               kept_keys.size(), dropped_keys.size(), same);
    }

    // 6. Kept transcripts first, dropped ones above them.
    number_transcript_keys(kept_keys, maps.transcript_ids, bases.transcripts);
    // A map of its own, because the numbering starts from the map's size. With base 1000 and 3
    // kept transcripts, the kept ones get 1001 to 1003 and the first dropped one 1000 + 3 + 1 =
    // 1004.
    IdMap dropped_ids;
    number_transcript_keys(dropped_keys, dropped_ids,
                           bases.transcripts + static_cast<int64_t>(maps.transcript_ids.size()));
    for (const auto& [old_id, new_id] : dropped_ids) maps.transcript_ids.emplace(old_id, new_id);
  }
  // Frees the copy before the counts are moved. The keys that pointed into it went out of scope
  // with the block above.
  dropped_renumbered = std::vector<NovelTranscript>();

  // 7. The kept transcripts' other references.
  for (NovelTranscript& transcript : models.novel_transcripts) {
    // Only now may the ids change: until here the old transcript id was the key of every lookup.
    // The edges were moved in step 4 and must not be mapped a second time.
    transcript.transcript_id = map_id(maps.transcript_ids, transcript.transcript_id);
    transcript.gene_id = map_id(maps.gene_ids, transcript.gene_id);
    transcript.start_vertex = map_id(maps.vertex_ids, transcript.start_vertex);
    transcript.end_vertex = map_id(maps.vertex_ids, transcript.end_vertex);
  }

  // 8. Counts under the final ids, the entries moved over one by one: a
  // second table of them all would come at the run's largest.
  {
    AbundanceCounts counts;
    counts.reserve(models.abundance_counts.size());
    while (!models.abundance_counts.empty()) {
      // Taking the entry out as a node lets its key be changed in place, which a key inside the
      // map does not allow, and moves it without copying.
      auto entry = models.abundance_counts.extract(models.abundance_counts.begin());
      AbundanceKey& key = entry.key();
      key.gene_id = map_id(maps.gene_ids, key.gene_id);
      key.transcript_id = map_id(maps.transcript_ids, key.transcript_id);
      auto placed = counts.insert(std::move(entry));
      // Two old keys can come to the same final one. The insertion then hands the node back, and
      // its count is added to the entry already there.
      if (!placed.inserted) placed.position->second += placed.node.mapped();
    }
    models.abundance_counts = std::move(counts);
  }

  // 9. Every list in numbering order.
  std::stable_sort(models.novel_locations.begin(), models.novel_locations.end(),
                   [](const NovelLocation& a, const NovelLocation& b) { return a.location_id < b.location_id; });
  std::stable_sort(models.novel_edges.begin(), models.novel_edges.end(),
                   [](const NovelEdge& a, const NovelEdge& b) { return a.edge_id < b.edge_id; });
  std::stable_sort(models.novel_genes.begin(), models.novel_genes.end(),
                   [](const NovelGene& a, const NovelGene& b) { return a.gene_id < b.gene_id; });
  // This list has not been sorted before: step 6 sorted only the keys, so the transcripts still
  // stand in their incoming order.
  std::stable_sort(models.novel_transcripts.begin(), models.novel_transcripts.end(),
                   [](const NovelTranscript& a, const NovelTranscript& b) { return a.transcript_id < b.transcript_id; });
  return maps;
}

// ---------------------------------------------------------------------------
// Anchoring of novel ends
// ---------------------------------------------------------------------------

namespace {

using Tally = std::map<int64_t, uint64_t>;  // position -> reads

// The most-read position; the smaller one among equals.
std::optional<int64_t> tally_target(const IntMap<Tally>& tallies, int64_t transcript_id) {
  // No tally is not the same as position 0: the caller falls back on another tally or leaves the
  // end alone.
  auto found = tallies.find(transcript_id);
  if (found == tallies.end() || found->second.empty()) return std::nullopt;
  int64_t best = 0;
  uint64_t best_reads = 0;
  // The map is walked by rising position and only a strictly larger count replaces the best. With
  // 3 reads at 100, 3 at 105 and 2 at 110 the result is 100.
  for (const auto& [position, reads] : found->second)
    if (reads > best_reads) {
      best = position;
      best_reads = reads;
    }
  return best;
}

// Hash for vertex pairs. The order counts: an edge from 5 to 8 is looked up as (5, 8), not (8, 5).
struct PairHash {
  size_t operator()(const std::pair<int64_t, int64_t>& key) const {
    return static_cast<size_t>(hash_combine(static_cast<uint64_t>(key.first), static_cast<uint64_t>(key.second)));
  }
};

}  // namespace

uint64_t anchor_novel_ends(const EngineState& engine, NovelModelSet& models, std::span<const CompactRead> reads,
                           std::span<const uint8_t> full_length_flags, std::span<const ReadEndSupport> end_support,
                           const FirstReadIndex& first_read_index) {
  // The annotation is only read. New vertices and edges take their ids from the registry's
  // counters, so that they do not repeat ids already handed out.
  const AnnotationIndex& index = *engine.index;
  NovelRegistry& registry = *engine.registry;

  // 1. Tallies of the supported kept reads.
  IntMap<Tally> tss_peaks, tes_peaks, read_starts, read_ends;
  for (size_t i = 0; i < reads.size(); ++i) {
    // The flags and the support run parallel to the reads; reads beyond the shorter of the two are
    // not tallied.
    if (i >= full_length_flags.size() || i >= end_support.size()) break;
    // Only a full-length read with supported ends has a say in where an end goes.
    if (full_length_flags[i] == 0 || !end_support[i].supported) continue;
    const int64_t t = reads[i].transcript_id;
    // A read may have a peak at one end and none at the other, so each is tallied by itself; the
    // plain start and end below are tallied for every read that gets here.
    if (end_support[i].tss_peak) ++tss_peaks[t][*end_support[i].tss_peak];
    if (end_support[i].tes_peak) ++tes_peaks[t][*end_support[i].tes_peak];
    ++read_starts[t][reads[i].start_pos()];
    ++read_ends[t][reads[i].end_pos()];
  }
  if (read_starts.empty()) return 0;  // nothing tallied: no end moves

  // 2. Lookup tables. Edges are looked up by id only for the transcripts'
  // outer edges (and the edges an end is moved onto, taken as they are
  // found), vertex positions only for their vertices: only those are copied
  // out of the annotation, whose exon edges are found in its own table.
  std::unordered_set<int64_t> outer_edges;
  // Holds annotated and novel edge ids alike, as a novel transcript may begin or end on an
  // annotated exon.
  for (const NovelTranscript& transcript : models.novel_transcripts) {
    outer_edges.insert(transcript.start_exon);
    outer_edges.insert(transcript.end_exon);
  }
  IntMap<NovelEdge> edges;
  for (const auto& [key, edge] : index.known_edges)
    if (outer_edges.count(edge.edge_id) != 0)
      edges[edge.edge_id] = NovelEdge{edge.edge_id, edge.v1, edge.v2, edge.edge_type == EdgeKind::Intron,
                                      edge.strand == Strand::Minus};
  // The run's exon edges by their vertices, and those this anchoring adds.
  std::unordered_map<std::pair<int64_t, int64_t>, const NovelEdge*, PairHash> exon_edges;
  // Kept apart from `exon_edges`, whose values are pointers into `models.novel_edges`; the edges
  // added here are not in that list until step 5.
  std::unordered_map<std::pair<int64_t, int64_t>, int64_t, PairHash> added_edges;
  for (const NovelEdge& edge : models.novel_edges) {
    // Assigned after the annotation's edges, so the run's own edge wins if both have the id.
    if (outer_edges.count(edge.edge_id) != 0) edges[edge.edge_id] = edge;
    if (!edge.intron) exon_edges.emplace(std::make_pair(edge.v1, edge.v2), &edge);
  }
  outer_edges = {};
  std::unordered_set<int64_t> outer_vertices;
  // Both vertices of each outer edge are needed: one may be replaced, and the position of the
  // other limits how far the end may move.
  for (const auto& [id, edge] : edges) {
    outer_vertices.insert(edge.v1);
    outer_vertices.insert(edge.v2);
  }
  TextMap<IntMap<int64_t>> locations;  // chromosome -> position -> vertex
  for (const NovelLocation& location : models.novel_locations)
    locations[location.chromosome][location.position] = location.location_id;

  // 3. Transcripts by first read, then coordinates.
  std::vector<size_t> order(models.novel_transcripts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto first_read = [&](const NovelTranscript& t) {
    const int64_t* found = first_read_index.find(t.transcript_id);
    return found == nullptr ? kNoReadIndex : static_cast<uint32_t>(*found);
  };
  // New vertices and edges take their ids in the order the transcripts are walked, so this order
  // has to be settled by the data and not by how the list happens to stand.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const NovelTranscript& x = models.novel_transcripts[a];
    const NovelTranscript& y = models.novel_transcripts[b];
    if (!first_read_index.empty() && first_read(x) != first_read(y)) return first_read(x) < first_read(y);
    if (x.start_pos != y.start_pos) return x.start_pos < y.start_pos;
    if (x.end_pos != y.end_pos) return x.end_pos < y.end_pos;
    return x.n_exons < y.n_exons;
  });

  std::vector<NovelLocation> new_locations;
  std::vector<NovelEdge> new_edges;
  // The vertex at a position: first one of the run or one found earlier, then the annotation's,
  // and only then a new one. Two ends moved to the same place thus share a vertex.
  auto vertex_at = [&](const std::string& chromosome, int64_t position) {
    IntMap<int64_t>& on_chromosome = locations[chromosome];
    if (auto found = on_chromosome.find(position); found != on_chromosome.end()) return found->second;
    if (auto list = index.vertex_positions.find(chromosome); list != index.vertex_positions.end()) {
      // Binary search, which relies on the annotation's list being sorted by position. It gives
      // the first entry not below the position, hence the test for equality after it.
      auto hit = std::lower_bound(list->second.begin(), list->second.end(), position,
                                  [](const VertexPosition& v, int64_t p) { return v.position < p; });
      if (hit != list->second.end() && hit->position == position) {
        on_chromosome.emplace(position, hit->vertex_id);
        return hit->vertex_id;
      }
    }
    const int64_t id = next_id(registry.id_counters.vertex);
    new_locations.push_back(NovelLocation{id, chromosome, position});
    // Recorded at once, so that the next end at this position finds the vertex instead of making a
    // second one.
    on_chromosome.emplace(position, id);
    return id;
  };
  // An edge that was there before is looked up by id from then on (a
  // one-exon transcript's other end); an added one is not.
  auto exon_edge = [&](int64_t v1, int64_t v2, bool minus) {
    // The exon edge from `v1` to `v2`, looked for among the run's edges, then those added here,
    // then the annotation's. `minus` is used only for an edge that has to be made; one that is
    // found keeps its own strand.
    if (auto found = exon_edges.find({v1, v2}); found != exon_edges.end()) {
      edges.try_emplace(found->second->edge_id, *found->second);
      return found->second->edge_id;
    }
    if (auto found = added_edges.find({v1, v2}); found != added_edges.end()) return found->second;
    if (auto known = index.known_edges.find(EdgeKey{v1, v2, EdgeKind::Exon}); known != index.known_edges.end()) {
      const KnownEdge& edge = known->second;
      edges.try_emplace(edge.edge_id, NovelEdge{edge.edge_id, edge.v1, edge.v2, false, edge.strand == Strand::Minus});
      return edge.edge_id;
    }
    const int64_t id = next_id(registry.id_counters.edge);
    new_edges.push_back(NovelEdge{id, v1, v2, false, minus});
    // Later transcripts that need the same two vertices get this edge too.
    added_edges.emplace(std::make_pair(v1, v2), id);
    return id;
  };

  // Vertex positions: the run's novel locations, then the annotation's.
  IntMap<int64_t> vertex_positions;
  for (const auto& [chromosome, list] : index.vertex_positions)
    for (const VertexPosition& v : list)
      if (outer_vertices.count(v.vertex_id) != 0) vertex_positions.emplace(v.vertex_id, v.position);
  // Assigned, not emplaced, so a novel location takes precedence over an annotated vertex with the
  // same id.
  for (const NovelLocation& location : models.novel_locations)
    if (outer_vertices.count(location.location_id) != 0) vertex_positions[location.location_id] = location.position;
  outer_vertices = {};
  auto position_of = [&](int64_t vertex) -> std::optional<int64_t> {
    if (auto found = vertex_positions.find(vertex); found != vertex_positions.end()) return found->second;
    return std::nullopt;
  };

  // 4. Both ends of every transcript.
  uint64_t moved = 0;
  for (size_t i : order) {
    NovelTranscript& transcript = models.novel_transcripts[i];
    // The start goes first, so a one-exon transcript reaches its end with the exon edge and the
    // start vertex already replaced.
    for (const bool start_end : {true, false}) {
      std::optional<int64_t> target = tally_target(start_end ? tss_peaks : tes_peaks, transcript.transcript_id);
      // Peaks come first; the reads' own ends are used only when the transcript has no tallied
      // peak on this side.
      if (!target) target = tally_target(start_end ? read_starts : read_ends, transcript.transcript_id);
      if (!target) continue;
      const int64_t outer_edge = start_end ? transcript.start_exon : transcript.end_exon;
      auto edge = edges.find(outer_edge);
      // Without the edge the vertex that has to stay is unknown, so the end is left as it is.
      if (edge == edges.end()) continue;
      // Edges run in transcript direction, `v1` to `v2`: the start exon keeps its `v2` and gives
      // up `v1`, the end exon the other way round.
      const int64_t kept_vertex = start_end ? edge->second.v2 : edge->second.v1;
      // A target on or past the kept vertex would leave an empty or
      // inverted outer exon: that end stays as it is.
      const std::optional<int64_t> kept_position = position_of(kept_vertex);
      if (!kept_position) continue;
      // Plus start gives true != false and minus end false != true, both true: the moving end must
      // lie below the kept one. For plus end and minus start it must lie above.
      const bool upstream_side = start_end != edge->second.minus;  // plus start or minus end: lower positions
      // For a plus start exon kept at 200, a target of 190 is taken and 200 or 210 is not; for a
      // minus start exon kept at 800, 850 is taken and 800 is not.
      if (upstream_side ? *target >= *kept_position : *target <= *kept_position) continue;
      const int64_t vertex = vertex_at(transcript.chromosome, *target);
      // Needed by a one-exon transcript: when its end is handled, the kept vertex is the start
      // vertex just set, and its position must be known.
      vertex_positions.emplace(vertex, *target);
      // The moved vertex takes the outer place and the kept one the inner, so the edge still runs
      // in transcript direction.
      const int64_t new_edge = start_end ? exon_edge(vertex, kept_vertex, edge->second.minus)
                                         : exon_edge(kept_vertex, vertex, edge->second.minus);
      // Read before the edges are replaced below; afterwards the two would differ even for a
      // one-exon transcript.
      const bool one_exon = transcript.start_exon == transcript.end_exon;
      const int64_t old_position = start_end ? transcript.start_pos : transcript.end_pos;
      if (start_end) {
        transcript.start_vertex = vertex;
        transcript.start_exon = new_edge;
        transcript.start_pos = *target;
      } else {
        transcript.end_vertex = vertex;
        transcript.end_exon = new_edge;
        transcript.end_pos = *target;
      }
      // One exon is one edge: both fields have to name the new one, whichever end moved.
      if (one_exon) transcript.start_exon = transcript.end_exon = new_edge;
      // Counts ends whose position changed. An end already at its target has its vertex and edge
      // set again but is not counted.
      if (*target != old_position) ++moved;
    }
  }

  // 5.
  models.novel_locations.insert(models.novel_locations.end(), new_locations.begin(), new_locations.end());
  // Appended only now, because growing this list earlier could move its elements and leave the
  // pointers in `exon_edges` dangling.
  models.novel_edges.insert(models.novel_edges.end(), new_edges.begin(), new_edges.end());
  return moved;
}

// ---------------------------------------------------------------------------
// End check
// ---------------------------------------------------------------------------

void check_novel_model_ends(std::string_view stage, const NovelModelSet& models, const AnnotationIndex& index) {
  // Each edge's two vertices by id, the run's edges after the annotation's. The check compares,
  // counts and prints one line; it changes nothing and returns no error.
  IntMap<std::pair<int64_t, int64_t>> edges;
  for (const auto& [key, edge] : index.known_edges) edges[edge.edge_id] = {edge.v1, edge.v2};
  for (const NovelEdge& edge : models.novel_edges) edges[edge.edge_id] = {edge.v1, edge.v2};
  uint64_t start_off = 0, end_off = 0, missing = 0;
  for (const NovelTranscript& transcript : models.novel_transcripts) {
    auto start = edges.find(transcript.start_exon);
    auto end = edges.find(transcript.end_exon);
    if (start == edges.end() || end == edges.end()) {
      // A transcript with either outer edge unknown counts as missing once and is not compared
      // further, so it adds to neither of the other two numbers.
      ++missing;
      continue;
    }
    // The start vertex should be the first vertex of the start edge and the end vertex the second
    // of the end edge, which is how the anchoring sets them.
    if (start->second.first != transcript.start_vertex) ++start_off;
    if (end->second.second != transcript.end_vertex) ++end_off;
  }
  eprintln("[Quilvane] End check {}: {} novel models, start edge off its vertex {}, end edge off its vertex {}, "
           "edges missing {}",
           stage, models.novel_transcripts.size(), start_off, end_off, missing);
}

// ---------------------------------------------------------------------------
// Annotation id remapping
// ---------------------------------------------------------------------------

namespace {

// What the id of an annotation row refers to, and so which of the renumbering maps applies to it.
enum class RowClass : uint8_t { Edge, Gene, Transcript, Other };

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Tells the class from the attribute's name alone. "gene_name" is a gene row and "ISM_transcript"
// a transcript row, while a name that fits none of the tests is `Other` and its id is left alone.
RowClass row_class(std::string_view attribute) {
  if (attribute == "exon_status") return RowClass::Edge;
  if (starts_with(attribute, "gene_") || attribute == "antisense_gene" || attribute == "intergenic_novel")
    return RowClass::Gene;
  for (std::string_view prefix : {"transcript_", "FSM", "ISM", "NIC", "NNC"})
    if (starts_with(attribute, prefix)) return RowClass::Transcript;
  if (ends_with(attribute, "_transcript") || attribute == "TSS_TES_variant") return RowClass::Transcript;
  return RowClass::Other;
}

// The letter that follows the prefix in an id made by the run, for the four attributes whose value
// may be such an id; 0 for the rest.
char value_letter(std::string_view attribute) {
  if (attribute == "gene_id" || attribute == "gene_name") return 'G';
  if (attribute == "transcript_id" || attribute == "transcript_name") return 'T';
  return 0;
}

CoreError wrong_column(const char* text) { return CoreError::make(ErrorKind::InvalidPositionType, text); }

// Where the rewritten table is built: "out/a.parquet" gives "out/a.parquet.remap", and so does
// "out/a". It lies in the same folder, so the final rename stays within one file system.
std::string remap_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder's name, and one right after the slash starts a
  // hidden file's name; neither begins an extension.
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (has_extension ? path.substr(0, dot) : path) + ".parquet.remap";
}

}  // namespace

// Rewrites the annotations table under the final ids, dropping rows of objects that no longer
// exist. It goes to a temporary file that takes the original's place only after every batch is
// written, so an error on the way leaves the original as it was. The ids in the file must still be
// those from before the renumbering, as they are the keys of the maps.
Status remap_annotation_ids(const std::string& annotations_path, const RenumberMaps& renumbering,
                            const std::unordered_set<int64_t>& dropped_ids, const IdMap& merged_transcripts,
                            const IdBases& bases, const std::string& id_prefix, uint64_t n_places) {
  struct stat info;
  // No annotations file to be found means nothing to remap, which is not an error.
  if (::stat(annotations_path.c_str(), &info) != 0) return ok_status();
  if (n_places > 65535)
    return CoreError::make(ErrorKind::Configuration, strfmt("n_places {} exceeds 65535 digits", n_places));
  // Batch by batch, so that the table is never held whole.
  QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(annotations_path));
  const std::string temporary = remap_path(annotations_path);
  QV_ASSIGN_OR_RETURN(StreamedTableWriter writer, open_table_writer(temporary, annotations_schema()));

  std::vector<uint8_t> keep;
  while (true) {
    QV_ASSIGN_OR_RETURN(std::optional<Table> next, reader.next());
    if (!next) break;
    Table& batch = *next;
    // Columns are taken by place: 0 is the id, 3 the attribute, 4 the value. Their types are
    // checked in each batch before the typed vectors are used.
    if (batch.num_columns() < 5 || batch[0].type != ColumnType::Int64)
      return wrong_column("expected Int64Array for annotation id");
    if (batch[3].type != ColumnType::Utf8) return wrong_column("expected StringArray for attribute");
    if (batch[4].type != ColumnType::Utf8) return wrong_column("expected StringArray for value");
    TableColumn& ids = batch[0];
    const TableColumn& attributes = batch[3];
    TableColumn& values = batch[4];
    const size_t rows = static_cast<size_t>(batch.num_rows());
    keep.assign(rows, 1);
    bool all_kept = true;
    for (size_t r = 0; r < rows; ++r) {
      // A row without an id refers to no object: it is kept, and its value is not rewritten.
      if (ids.is_null(r)) continue;
      const std::string_view attribute = attributes.strings[r];
      const int64_t id = ids.int64s[r];
      int64_t new_id = id;
      bool kept = true;
      switch (row_class(attribute)) {
        case RowClass::Edge:
          // An id in the map is a novel edge and gets its final number. One that is not there
          // stays only if it is annotated: with a base of 500, id 480 is kept and an unknown 612
          // goes.
          if (const int64_t* found = renumbering.edge_ids.find(id)) new_id = *found;
          else kept = id <= bases.edge;
          break;
        case RowClass::Gene:
          if (const int64_t* found = renumbering.gene_ids.find(id)) new_id = *found;
          else kept = id <= bases.genes;
          break;
        case RowClass::Transcript: {
          // Merging comes before renumbering, so the rows of a transcript merged into another
          // follow that one: they are dropped with it or take its final id.
          const int64_t merged = map_id(merged_transcripts, id);
          // A dropped transcript has a number too (the numbering is fixed by
          // all models), but no model: its rows go.
          if (dropped_ids.count(merged) != 0)
            kept = false;
          else if (const int64_t* found = renumbering.transcript_ids.find(merged))
            new_id = *found;
          else {
            // The merged id is in no renumbering map. At or below the base it is an annotated
            // transcript and takes over the row; above it no such model is left.
            new_id = merged;
            kept = merged <= bases.transcripts;
          }
          break;
        }
        case RowClass::Other:
          break;
      }
      ids.int64s[r] = new_id;
      if (!kept) {
        keep[r] = 0;
        all_kept = false;
      }
      // The value of an id or name row can repeat the id as text and must agree with the new
      // number. The attribute also fixed the row's class, so `new_id` is of the kind the letter
      // stands for.
      if (const char letter = value_letter(attribute); letter != 0 && !values.is_null(r)) {
        std::string& value = values.strings[r];
        // Only values that begin with the run's prefix and the letter are rewritten; names and ids
        // of another form stay as they are.
        if (value.size() > id_prefix.size() && starts_with(value, id_prefix) && value[id_prefix.size()] == letter) {
          std::string digits = std::to_string(new_id);
          // Pads with zeros up to `n_places` and never cuts. With prefix "X", letter G and 6
          // places, 42 becomes "XG000042", while 1234567 keeps its seven digits.
          if (digits.size() < n_places) digits.insert(0, n_places - digits.size(), '0');
          value = id_prefix + letter + digits;
        }
      }
    }
    // A batch that loses no row is written as it is, without the filtered copy.
    if (all_kept) {
      QV_TRY(writer.write(batch));
    } else {
      const Table filtered = filter_table_rows(batch, keep);
      // A batch that has lost all its rows is not written at all.
      if (filtered.num_rows() > 0) QV_TRY(writer.write(filtered));
    }
  }
  // The writer must be closed before the rename: a Parquet file has its footer at the end and
  // cannot be read without it.
  QV_TRY(close_table_writer(std::move(writer)));
  // The rename replaces the old table in one step, so a reader opening the path finds either the
  // old table or the new one whole.
  if (std::rename(temporary.c_str(), annotations_path.c_str()) != 0)
    return CoreError::from_errno(errno, strfmt("cannot rename {} to {}", temporary, annotations_path));
  return ok_status();
}

}  // namespace quilvane
