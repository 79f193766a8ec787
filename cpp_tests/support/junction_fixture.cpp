/*
 * Cuts reads out of a genome text, gives them a CIGAR and feeds them to the junction scoring.
 * Reads own their data, and scoring sees them through short-lived views.
 */
#include "junction_fixture.h"

#include <stdexcept>

#include "ingest/bam_reader.h"

namespace junction_test {

using namespace quilvane;

JunctionRead OwnedRead::view() const {
  // The view holds a raw pointer into packed, so the read must outlive it and stay unchanged
  // meanwhile.
  return JunctionRead{pos0, cigar, name, packed.data(), length};
}

std::vector<int64_t> OwnedRead::introns() const { return cigar_introns(cigar, pos0 + 1); }

OwnedRead make_read(std::string name, int64_t pos0, std::string_view cigar_text, std::string_view bases) {
  OwnedRead read;
  read.name = std::move(name);
  read.pos0 = pos0;
  std::optional<Cigar> cigar = parse_cigar_text(cigar_text);
  if (!cigar) throw std::invalid_argument("bad CIGAR text");
  read.cigar = std::move(*cigar);
  read.packed = pack_sequence(bases);
  // The length comes from the bases and is not compared with the CIGAR, so callers must keep the
  // two consistent.
  read.length = static_cast<int64_t>(bases.size());
  return read;
}

OwnedRead spliced_read(const std::string& genome, std::string name, int64_t start, int64_t end, int64_t flank) {
  return misaligned_read(genome, std::move(name), start, end, start, end, flank);
}

OwnedRead misaligned_read(const std::string& genome, std::string name, int64_t start, int64_t end,
                          int64_t cigar_start, int64_t cigar_end, int64_t flank) {
  // 1-based exon bases [start − flank, start − 1] and [end + 1, end + flank].
  const std::string bases = genome.substr(static_cast<size_t>(start - 1 - flank), static_cast<size_t>(flank)) +
                            genome.substr(static_cast<size_t>(end), static_cast<size_t>(flank));
  // For intron 101 to 200 and flank 60 the bases are 41 to 100 and 201 to 260, and pos0 is 40. A
  // CIGAR intron of 103 to 202 gives before 62 and after 58, so "62M100N58M". The flank must be
  // smaller than start, and the shift smaller than the flank.
  const int64_t pos0 = start - 1 - flank;
  const int64_t before = cigar_start - 1 - pos0;
  const int64_t after = 2 * flank - before;
  const std::string cigar = std::to_string(before) + "M" + std::to_string(cigar_end - cigar_start + 1) + "N" +
                            std::to_string(after) + "M";
  return make_read(std::move(name), pos0, cigar, bases);
}

void hook_reads(JunctionGroupSet& set, IndexedFasta& genome, const std::string& dataset,
                const std::string& chromosome, const OwnedRead& read, int reads) {
  OwnedRead copy = read;
  const std::vector<int64_t> introns = read.introns();
  for (int k = 0; k < reads; ++k) {
    // Renamed before the view is taken, so each pass presents its own name.
    copy.name = read.name + "_" + std::to_string(k);
    (void)score_read_junctions(set, copy.view(), dataset, chromosome, genome, introns);
  }
}

}  // namespace junction_test
