// Fixtures of the placement tests: seeded random bases, a genome FASTA with
// its index, run databases of known transcripts, and exon seed indexes put
// together by hand so that a search sees exactly the windows and exons a
// case needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fusion/place/fusion_place.h"
#include "postdb/post_processing.h"
#include "test_support.h"

namespace place_fixture {

// Bases of a fixed pseudo-random sequence (the same for the same seed).
std::string random_bases(size_t length, uint64_t seed);

// A base other than `base` (its complement for A, C, G, T).
char other_base(char base);

struct Chromosome {
  std::string name;
  std::string bases;
};
// Writes the FASTA and its ".fai" (one line per sequence); returns the path.
std::string write_genome(const test_support::TempDir& dir, const std::vector<Chromosome>& chromosomes,
                         const std::string& name = "genome.fa");

// The bases at 1-based [first, last] of a chromosome.
std::string bases_at(const std::string& bases, int64_t first, int64_t last);

struct KnownTranscript {
  int64_t gene_id = 0;
  std::string strand;  // "+" or "-"
  std::string chromosome;
  std::vector<std::pair<int64_t, int64_t>> exons;  // transcript order, 5' exon first
};
// A run database of genes 1.. and known transcripts whose chains are stored
// as the run keeps them (two positions per exon).
quilvane::PostDB make_database(const std::vector<KnownTranscript>& transcripts);

// An index over hand-made boundary windows and merged exons: the word tables
// and trees are built from them as the real build does.
struct HandExon {
  std::string bases;
  int64_t start = 0;
  uint32_t gene = 0;
  uint32_t chromosome = 0;
};
quilvane::ExonSeedIndex make_index(std::vector<quilvane::BoundaryWindow> windows, const std::vector<HandExon>& exons,
                                   const std::vector<uint8_t>& gene_strands, size_t chromosomes = 2);

}  // namespace place_fixture
