// Times the exon seed index of fusion part placement (`build_exon_seed_index`)
// over a whole-genome-sized run database and reports its peak memory beyond
// the loaded database.
//
// Usage: bench_fusion_place <annotation directory> <work directory> [threads] [chromosomes]
// The annotation directory is the one `bench_init_from_gtf.py --keep` keeps
// (bench/out/init_from_gtf/index). A random genome sized to the annotation's
// chromosomes is written once into the work directory (as genome.fa with its
// index); `chromosomes` limits the run to the first that many chromosomes of
// the annotation (all by default), for a smaller genome.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "core/pool.h"
#include "fusion/place/fusion_place.h"
#include "postdb/post_processing.h"

using namespace quilvane;

namespace {

// Resident high-water mark of the process, MiB.
double high_water_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the six characters of "VmHWM:"; strtod skips the blanks before it
    // and stops at the unit. The kernel reports kB, so 2048 becomes 2.0 MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  // A status file that can't be opened, or that has no such line, gives 0 and no error.
  return 0.0;
}

// Current resident size in MiB, read the same way as the high-water mark, so the two can be
// subtracted from each other.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0.0;
}

// Starts a new high-water mark at the current resident size.
void reset_high_water() {
  std::ofstream clear("/proc/self/clear_refs");
  // On Linux, writing 5 here resets the peak to the current resident size. The write reaches the
  // kernel when the stream is closed at the end of this function, so the mark is reset before the
  // caller goes on.
  clear << "5";
}

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Writes each chromosome as one unbroken line, in the map's name order, and builds the index text
// along the way. The index is written only after the FASTA is closed; main takes its presence as
// the sign of a finished genome, so this order has to stay.
void write_random_genome(const std::string& path, const std::map<std::string, int64_t>& lengths) {
  std::FILE* fasta = std::fopen(path.c_str(), "wb");
  if (fasta == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::string fai;
  uint64_t offset = 0;
  // A fixed seed makes the genome the same each time for the same lengths. It must not be zero,
  // because the shifts and xors below would then yield zero for ever.
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::vector<char> buffer(1 << 20);
  for (const auto& [name, length] : lengths) {
    const std::string header = ">" + name + "\n";
    std::fwrite(header.data(), 1, header.size(), fasta);
    offset += header.size();
    // The columns are name, length, byte offset of the first base, bases per line and bytes per
    // line with the newline. A first chromosome "chr1" of 100 bases has a 6-byte header, so its
    // line reads chr1, 100, 6, 100, 101, and the next header starts at byte 107.
    fai += name + "\t" + std::to_string(length) + "\t" + std::to_string(offset) + "\t" + std::to_string(length) + "\t" +
           std::to_string(length + 1) + "\n";
    int64_t left = length;
    while (left > 0) {
      const size_t chunk = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
      // One 64-bit state serves 32 bases, two bits each; the inner bound stops early when the
      // chunk isn't a multiple of 32.
      for (size_t i = 0; i < chunk; i += 32) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        uint64_t bits = state;
        for (size_t k = i; k < std::min(chunk, i + 32); ++k, bits >>= 2) buffer[k] = "ACGT"[bits & 3u];
      }
      std::fwrite(buffer.data(), 1, chunk, fasta);
      left -= static_cast<int64_t>(chunk);
    }
    std::fputc('\n', fasta);
    offset += static_cast<uint64_t>(length) + 1;
  }
  std::fclose(fasta);
  std::ofstream(path + ".fai") << fai;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <annotation directory> <work directory> [threads] [chromosomes]\n", argv[0]);
    return 2;
  }
  const std::string annot_dir = argv[1];
  const std::string work_dir = argv[2];
  const size_t threads = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8;
  const size_t chromosome_limit = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
  request_global_pool(threads);

  Result<PostDB> loaded = post_load_db(annot_dir, work_dir + "/no_results");
  if (!loaded.ok()) {
    std::fprintf(stderr, "load failed: %s\n", format_core_error(loaded.error()).c_str());
    return 1;
  }
  PostDB db = std::move(loaded).value();

  // Chromosome lengths: the last gene end plus 10 kb.
  std::map<std::string, int64_t> lengths;
  for (const PostGene& gene : db.genes) lengths[gene.chromosome] = std::max(lengths[gene.chromosome], gene.end + 10000);
  // A limit of 0, or one not below the number of chromosomes, keeps them all. "First" means first
  // in the map's string order, in which chr10 comes before chr2.
  if (chromosome_limit > 0 && chromosome_limit < lengths.size()) {
    auto keep_end = lengths.begin();
    std::advance(keep_end, static_cast<std::ptrdiff_t>(chromosome_limit));
    lengths.erase(keep_end, lengths.end());
    std::vector<PostTranscript> kept;
    for (const PostTranscript& transcript : db.transcripts) {
      // Transcripts on dropped chromosomes have no sequence in the smaller genome, so they go too.
      // The genes stay, and the gene count printed below still covers the whole annotation.
      if (lengths.count(transcript.chromosome) != 0) kept.push_back(transcript);
    }
    db.transcripts = std::move(kept);
  }
  int64_t genome_bases = 0;
  for (const auto& [name, length] : lengths) genome_bases += length;
  // The chromosome count in the name keeps genomes of different limits apart in one work
  // directory.
  const std::string genome = work_dir + "/genome_" + std::to_string(lengths.size()) + ".fa";
  if (!exists(genome + ".fai")) {
    std::printf("writing a random genome of %zu chromosomes, %.0f Mb\n", lengths.size(), genome_bases / 1e6);
    write_random_genome(genome, lengths);
  }
  std::printf("%zu genes, %zu transcripts (%zu known), %zu chromosomes, genome %.0f Mb, %zu threads\n", db.genes.size(),
              db.transcripts.size(), db.dicts.known_tx.size(), lengths.size(), genome_bases / 1e6, threads);

  // The baseline is read and the peak reset after loading and genome writing, just before the
  // build, so that memory used by those steps isn't charged to the index.
  const double resident_before = resident_mib();
  reset_high_water();
  const auto start = std::chrono::steady_clock::now();
  const ExonSeedIndex index = build_exon_seed_index(db, genome);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A baseline of 3000 MiB and a peak of 3200 MiB give 200 MiB for the build, the finished index
  // included.
  const double peak_beyond = high_water_mib() - resident_before;

  // With 100 MiB of exon text and 1024 boundary windows the aim is 128 + 500 + 1 = 629 MiB.
  const double aim_mib = 128.0 + (5.0 * static_cast<double>(index.exon_text.size()) +
                                  1024.0 * static_cast<double>(index.boundary_windows.size())) /
                                     (1024.0 * 1024.0);
  std::printf("%s\n", exon_seed_index_summary(index).c_str());
  std::printf("build time: %.2f s\n", seconds);
  std::printf("peak beyond the loaded database: %.0f MiB (aim %.0f MiB = 128 MiB + 5 bytes x %zu text bases + 1 KiB x %zu windows)\n",
              peak_beyond, aim_mib, index.exon_text.size(), index.boundary_windows.size());
  std::printf("12-mer positions %zu, boundary words %zu + %zu\n", index.exon_words.positions.size(),
              index.boundary_words_downstream.positions.size(), index.boundary_words_upstream.positions.size());
  return 0;
}
