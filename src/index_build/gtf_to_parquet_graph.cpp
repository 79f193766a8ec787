// The vertex graph: exon boundaries become vertices, consecutive boundaries
// of a transcript become exon and intron edges, and every kept transcript
// gets its path and chain with the reference ids.
#include <algorithm>
#include <charconv>

#include "index_build/gtf_to_parquet.h"

namespace quilvane {

namespace {

// The splitmix64 finaliser. Each step can be undone, so different inputs always give different
// 64-bit results. The tables below keep only the low bits of a hash, so vertices at neighbouring
// positions need this mixing to land in scattered slots.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The shift drops sequence bits above the sixteenth, so large sequence numbers can share a hash.
// That costs only extra probes, because intern_vertex compares sequence and position in full.
size_t vertex_slot_hash(uint32_t sequence, int64_t position) {
  return static_cast<size_t>(mix((static_cast<uint64_t>(sequence) << 48) ^ static_cast<uint64_t>(position)));
}

// The size stays a power of two because the tables use size - 1 as a bit mask. For 3000 entries
// the target is 3000 + 1000 = 4000, so the size doubles from 1024 to 4096 and the load is about
// 0.73.
size_t table_size_for(size_t entries) {
  size_t size = 1024;
  while (size < entries + entries / 3) size *= 2;  // load factor at most 3/4
  return size;
}

// The size must be a power of two and larger than the number of used slots, or the probe would
// miss slots or never end. The old keys are already distinct, so each goes into the first free
// slot without a comparison, and map.used stays as it is.
void rehash_vertex_slots(VertexMap& map, size_t size) {
  std::vector<VertexMap::Slot> old = std::move(map.slots);
  map.slots.assign(size, VertexMap::Slot{});
  const size_t mask = size - 1;
  for (const VertexMap::Slot& slot : old) {
    if (slot.vertex_id == 0) continue;
    size_t at = vertex_slot_hash(slot.sequence, slot.position) & mask;
    while (map.slots[at].vertex_id != 0) at = (at + 1) & mask;
    map.slots[at] = slot;
  }
}

// Numbers start at 1, so a last_sequence of 0 means that nothing is remembered yet. Exons of one
// chromosome tend to follow each other, and the remembered pair spares them building a key.
uint32_t sequence_number(VertexMap& map, std::string_view genome_build, std::string_view chromosome) {
  if (map.last_sequence != 0 && genome_build == map.last_build && chromosome == map.last_chromosome)
    return map.last_sequence;
  // Length-prefixed, so no pair of texts can collide with another pair.
  std::string key = std::to_string(genome_build.size());
  // The colon ends the length, so a build name that begins with a digit cannot run into it. Build
  // "b38" with chromosome "chr1" gives "3:b38chr1".
  key += ':';
  key += genome_build;
  key += chromosome;
  // For a known key emplace changes nothing and found points to the number given earlier. The new
  // number is worked out before the insertion, so the first key gets 1.
  auto [found, inserted] = map.sequences.emplace(std::move(key), static_cast<uint32_t>(map.sequences.size() + 1));
  map.last_build = genome_build;
  map.last_chromosome = chromosome;
  map.last_sequence = found->second;
  return found->second;
}

// Edge key (v1, v2, type, strand text) -> edge id; the strand text is
// numbered first. 32-bit fields, as for the vertex map.
struct EdgeMap {
  struct Slot {
    uint32_t v1 = 0;
    uint32_t v2 = 0;
    uint32_t kind = 0;     // strand number * 2 + intron
    uint32_t edge_id = 0;  // 0 marks an empty slot
  };
  // Views only: the strand texts of the transcripts must outlive this map. A strand's index here
  // is its number.
  std::vector<std::string_view> strands;
  std::vector<Slot> slots;
  // The caller raises this after filling an empty slot; find only reads it.
  size_t used = 0;

  // The vertex ids fill all 64 bits, so the kind is folded in by xor. Its low six bits go to the
  // top, and the bits lost by that shift come back at the bottom: kind 65 contributes 1 << 58 and
  // 1.
  static size_t hash(uint32_t v1, uint32_t v2, uint32_t kind) {
    return static_cast<size_t>(mix(((static_cast<uint64_t>(v1) << 32) | v2) ^ (static_cast<uint64_t>(kind) << 58) ^
                                   (static_cast<uint64_t>(kind) >> 6)));
  }

  // A linear scan is enough for a handful of distinct strands. If "+" comes first and "-" second,
  // they get 0 and 1, so their edge kinds are 0 and 1, then 2 and 3.
  uint32_t strand_number(std::string_view strand) {
    for (size_t i = 0; i < strands.size(); ++i) {
      if (strands[i] == strand) return static_cast<uint32_t>(i);
    }
    strands.push_back(strand);
    return static_cast<uint32_t>(strands.size() - 1);
  }

  void rehash(size_t size) {
    std::vector<Slot> old = std::move(slots);
    slots.assign(size, Slot{});
    const size_t mask = size - 1;
    for (const Slot& slot : old) {
      if (slot.edge_id == 0) continue;
      size_t at = hash(slot.v1, slot.v2, slot.kind) & mask;
      while (slots[at].edge_id != 0) at = (at + 1) & mask;
      slots[at] = slot;
    }
  }

  // The slot holding the key, or the empty slot where it goes.
  Slot& find(uint32_t v1, uint32_t v2, uint32_t kind) {
    // Growing comes before probing, so the returned reference points into the current table; a
    // later call may grow it again and invalidate that reference. With 1024 slots the table
    // doubles once 768 are used, as 769 * 4 exceeds 3072. An empty table gets its first slots here
    // too.
    if ((used + 1) * 4 > slots.size() * 3) rehash(slots.empty() ? 1024 : slots.size() * 2);
    const size_t mask = slots.size() - 1;
    size_t at = hash(v1, v2, kind) & mask;
    // At least a quarter of the slots are empty after the check above, so the probe always ends.
    while (slots[at].edge_id != 0) {
      const Slot& slot = slots[at];
      if (slot.v1 == v1 && slot.v2 == v2 && slot.kind == kind) break;
      at = (at + 1) & mask;
    }
    return slots[at];
  }
};

void append_decimal(std::string& out, int64_t value) {
  // The longest int64_t text, the lowest value with its sign, has 20 characters, so the conversion
  // cannot run out of room and its error code can be ignored.
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  (void)error;
  out.append(digits, end);
}

}  // namespace

// Returns the id of the vertex at this place, creating it on first sight. Ids count up from 1 in
// order of first appearance, and 0 stays free to mark an empty slot.
int64_t intern_vertex(ReferenceGraph& graph, VertexMap& vertex_map, std::string_view genome_build,
                      std::string_view chromosome, int64_t position) {
  const uint32_t sequence = sequence_number(vertex_map, genome_build, chromosome);
  // This must come before the mask and slot are computed, since a rehash changes both.
  if ((vertex_map.used + 1) * 4 > vertex_map.slots.size() * 3)
    rehash_vertex_slots(vertex_map, vertex_map.slots.empty() ? 1024 : vertex_map.slots.size() * 2);
  const size_t mask = vertex_map.slots.size() - 1;
  size_t at = vertex_slot_hash(sequence, position) & mask;
  while (vertex_map.slots[at].vertex_id != 0) {
    const VertexMap::Slot& slot = vertex_map.slots[at];
    if (slot.sequence == sequence && slot.position == position) return slot.vertex_id;
    at = (at + 1) & mask;
  }
  const int64_t vertex_id = ++graph.vertex_count;
  vertex_map.slots[at] = {position, sequence, static_cast<uint32_t>(vertex_id)};
  ++vertex_map.used;
  // Rows are appended in id order, so vertex_id sits at index vertex_id - 1.
  graph.vertex_list.push_back({genome_build, chromosome, vertex_id, position});
  return vertex_id;
}

ReferenceGraph build_transcript_paths(const std::vector<GtfGene>& genes,
                                      const std::vector<GtfTranscript>& transcripts,
                                      std::string_view genome_build) {
  ReferenceGraph graph;
  VertexMap vertex_map;
  EdgeMap edge_map;

  graph.gene_index.reserve(genes.size());
  // A repeated gene_id uses up a number each time and keeps the last: for A, B, A the index holds
  // A = 3 and B = 2, and no key leads to 1.
  for (const GtfGene& gene : genes) graph.gene_index[gene.gene_id] = ++graph.gene_count;

  size_t exon_total = 0;
  for (const GtfTranscript& transcript : transcripts) exon_total += transcript.exons.size();
  // Sized up front: growing a table of millions of slots rehashes them all.
  // Annotations share most boundaries, so about one vertex per exon is typical.
  rehash_vertex_slots(vertex_map, table_size_for(exon_total));
  // Only an estimate: n exons give 2n - 1 edges, but transcripts share many of them. If it falls
  // short, find grows the table.
  edge_map.rehash(table_size_for(exon_total));
  graph.vertex_list.reserve(exon_total);
  graph.edge_list.reserve(exon_total);
  graph.path_list.reserve(transcripts.size());
  graph.chain_list.reserve(transcripts.size());
  graph.start_boundaries.reserve(transcripts.size());
  graph.end_boundaries.reserve(transcripts.size());
  graph.transcript_index.reserve(transcripts.size());

  // The gene set of every vertex: the first gene inline, further genes as
  // (vertex, gene) pairs sorted out at the end. Most vertices have one gene.
  std::vector<int64_t> first_gene_of_vertex(1, -1);
  first_gene_of_vertex.reserve(exon_total + 1);
  std::vector<std::pair<int64_t, int64_t>> more_genes;
  auto add_gene = [&](int64_t vertex_id, int64_t gene_number) {
    // The resize may move the storage, so the reference below is taken only afterwards. Here -1
    // means no gene yet, while 0 is a real entry for transcripts whose gene_id is not in the gene
    // list.
    if (static_cast<size_t>(vertex_id) >= first_gene_of_vertex.size()) first_gene_of_vertex.resize(vertex_id + 1, -1);
    int64_t& first = first_gene_of_vertex[vertex_id];
    if (first == -1) {
      first = gene_number;
    } else if (first != gene_number) {
      // The same pair can be added many times, once for each further transcript that uses the
      // vertex; the duplicates go after the sort below.
      more_genes.emplace_back(vertex_id, gene_number);
    }
  };

  for (const GtfTranscript& transcript : transcripts) {
    const int64_t number = ++graph.transcript_count;
    graph.transcript_index[transcript.transcript_id] = number;
    const auto gene_found = graph.gene_index.find(transcript.gene_id);
    const int64_t gene_number = gene_found == graph.gene_index.end() ? 0 : gene_found->second;
    // Any strand text other than "-", such as ".", is laid out like "+".
    const bool minus = transcript.strand == "-";

    Hyperedge chain;
    chain.chromosome.assign(transcript.chromosome);
    chain.transcript_id = number;
    chain.gene_id = gene_number;
    chain.minus = minus;
    chain.vertices.reserve(transcript.exons.size() * 2);
    chain.positions.reserve(transcript.exons.size() * 2);
    // The exons must arrive in ascending start order, as the reader leaves them, because the
    // alternation of exon and intron edges rests on it. An exon of one base has equal start and
    // end, so both calls return the same vertex and its edge joins that vertex to itself.
    for (const GtfExon& exon : transcript.exons) {
      chain.positions.push_back(exon.start);
      chain.positions.push_back(exon.end);
      const int64_t start_vertex = intern_vertex(graph, vertex_map, genome_build, exon.chromosome, exon.start);
      const int64_t end_vertex = intern_vertex(graph, vertex_map, genome_build, exon.chromosome, exon.end);
      chain.vertices.push_back(start_vertex);
      chain.vertices.push_back(end_vertex);
      add_gene(start_vertex, gene_number);
      add_gene(end_vertex, gene_number);
    }
    // Puts a minus transcript in its direction of transcription. Exons 100-200 and 300-400 become
    // 400, 300, 200, 100. The count is even, so exon and intron pairs keep their places.
    if (minus) {
      std::reverse(chain.vertices.begin(), chain.vertices.end());
      std::reverse(chain.positions.begin(), chain.positions.end());
    }

    const uint32_t strand_number = edge_map.strand_number(transcript.strand);
    // On an empty list size() - 1 would wrap round to a huge number, hence the check.
    if (chain.vertices.size() >= 2) chain.edges.reserve(chain.vertices.size() - 1);
    for (size_t i = 0; i + 1 < chain.vertices.size(); ++i) {
      // Each exon adds two vertices, so a pair starting at an even index spans an exon and one
      // starting at an odd index the gap to the next exon.
      const bool intron = (i % 2) == 1;
      const int64_t v1 = chain.vertices[i];
      const int64_t v2 = chain.vertices[i + 1];
      const uint32_t kind = strand_number * 2 + (intron ? 1 : 0);
      // The reference is used up before the next find call, which could move the table. The strand
      // is part of the key, so equal vertex pairs on different strands get separate edges.
      EdgeMap::Slot& slot = edge_map.find(static_cast<uint32_t>(v1), static_cast<uint32_t>(v2), kind);
      if (slot.edge_id == 0) {
        const int64_t edge_id = ++graph.edge_count;
        slot = {static_cast<uint32_t>(v1), static_cast<uint32_t>(v2), kind, static_cast<uint32_t>(edge_id)};
        ++edge_map.used;
        graph.edge_list.push_back({edge_id, v1, v2, intron ? "intron" : "exon", transcript.strand});
      }
      chain.edges.push_back(slot.edge_id);
    }

    TranscriptRow path;
    path.transcript_id = number;
    path.gene_id = gene_number;
    std::string& name = path.transcript_name.emplace();
    if (const std::string_view* given = transcript.attributes.find("transcript_name")) {
      name.assign(*given);
    } else {
      name = "transcript_";
      append_decimal(name, number);
    }
    if (!chain.edges.empty()) {
      path.start_exon = chain.edges.front();
      path.end_exon = chain.edges.back();
    }
    // The inner edges, without the first and last exon. Edges 4, 5, 6, 7, 8 give "5,6,7"; a
    // transcript with one exon has one edge and leaves jn_path unset.
    if (chain.edges.size() > 2) {
      std::string jn_path;
      for (size_t i = 1; i + 1 < chain.edges.size(); ++i) {
        if (i > 1) jn_path += ',';
        append_decimal(jn_path, chain.edges[i]);
      }
      path.jn_path = std::move(jn_path);
    }
    if (!chain.vertices.empty()) {
      path.start_vertex = chain.vertices.front();
      path.end_vertex = chain.vertices.back();
    }
    path.n_exons = static_cast<int32_t>(transcript.exons.size());
    path.chromosome = transcript.chromosome;
    path.start_pos = transcript.start;
    path.end_pos = transcript.end;

    // The vertices are read from path here, before it is moved into the list below.
    graph.start_boundaries.push_back({gene_number, transcript.start, path.start_vertex});
    graph.end_boundaries.push_back({gene_number, transcript.end, path.end_vertex});
    graph.path_list.push_back(std::move(path));
    graph.chain_list.push_back(std::move(chain));
  }

  // The strand of every gene number; a repeated gene_id text takes the later
  // line's number and strand.
  std::vector<std::string_view> gene_strand(static_cast<size_t>(graph.gene_count) + 1);
  // Index 0, for transcripts without a known gene, stays false and so gets "+" from strand_of.
  std::vector<bool> has_strand(static_cast<size_t>(graph.gene_count) + 1, false);
  for (const GtfGene& gene : genes) {
    const int64_t number = graph.gene_index[gene.gene_id];
    gene_strand[number] = gene.strand;
    has_strand[number] = true;
  }
  auto strand_of = [&](int64_t gene_number) -> std::string_view {
    return has_strand[gene_number] ? gene_strand[gene_number] : std::string_view("+");
  };

  // Links sorted by vertex, then gene; each gene has one strand, so the
  // strand never decides the order.
  std::sort(more_genes.begin(), more_genes.end());
  more_genes.erase(std::unique(more_genes.begin(), more_genes.end()), more_genes.end());
  graph.vertex_gene_links.reserve(graph.vertex_list.size() + more_genes.size());
  std::vector<int64_t> vertex_genes;
  // Both the vertex ids and the sorted pairs ascend, so one pass over more_genes serves all
  // vertices.
  size_t next_more = 0;
  for (int64_t vertex_id = 1; vertex_id <= graph.vertex_count; ++vertex_id) {
    vertex_genes.clear();
    // Never -1 here, since every vertex was passed to add_gene right after it was interned.
    vertex_genes.push_back(first_gene_of_vertex[vertex_id]);
    for (; next_more < more_genes.size() && more_genes[next_more].first == vertex_id; ++next_more)
      vertex_genes.push_back(more_genes[next_more].second);
    // The first gene seen need not have the lowest number: first gene 7 with a further gene 3 must
    // come out as 3, 7.
    std::sort(vertex_genes.begin(), vertex_genes.end());
    for (int64_t gene_number : vertex_genes) graph.vertex_gene_links.push_back({vertex_id, gene_number, strand_of(gene_number)});
  }

  // Of the boundaries with one (gene, position), the first in transcript
  // order stays.
  auto keep_first = [](std::vector<GeneBoundary>& boundaries) {
    std::vector<std::pair<int64_t, int64_t>> seen;
    seen.reserve(boundaries.size());
    for (const GeneBoundary& boundary : boundaries) seen.emplace_back(boundary.gene_id, boundary.position);
    std::vector<uint32_t> order(boundaries.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indices instead of the boundaries. Stability puts the earliest index first among equal
    // keys, and that is the one kept: for (1,100), (2,50), (1,100) the order is 0, 2, 1, and 0 and
    // 1 stay.
    std::stable_sort(order.begin(), order.end(), [&seen](uint32_t a, uint32_t b) { return seen[a] < seen[b]; });
    std::vector<bool> keep(boundaries.size(), false);
    for (size_t i = 0; i < order.size(); ++i) {
      if (i == 0 || seen[order[i]] != seen[order[i - 1]]) keep[order[i]] = true;
    }
    // Compacts in place and keeps transcript order; out never passes i, so no boundary is
    // overwritten before it is read.
    size_t out = 0;
    for (size_t i = 0; i < boundaries.size(); ++i) {
      if (keep[i]) boundaries[out++] = boundaries[i];
    }
    boundaries.resize(out);
  };
  keep_first(graph.start_boundaries);
  keep_first(graph.end_boundaries);

  return graph;
}

}  // namespace quilvane
