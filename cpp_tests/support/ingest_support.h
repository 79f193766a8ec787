// Fixtures of the read-ingestion tests: a small genome with planted motifs
// written as an indexed FASTA, BAM files written from SAM text, and records
// read back for calling the builder directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct bam1_t;

namespace ingest_test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Deterministic random bases (A, C, G, T) of the given length.
std::string random_bases(size_t length, uint64_t seed);
// Writes the bases at 1-based `position` of `sequence`.
void plant(std::string& sequence, int64_t position, std::string_view bases);
// The bases at 1-based positions [first, last].
std::string bases_at(const std::string& sequence, int64_t first, int64_t last);
std::string reverse_complement_text(std::string_view bases);

struct Contig {
  std::string name;
  std::string sequence;
};
// Writes the FASTA and its .fai index; returns the FASTA path.
std::string write_genome(const ScratchDir& dir, const std::vector<Contig>& contigs, std::string_view name = "genome.fa");

// Header lines for the contigs ("@SQ\tSN:..\tLN:..").
std::string sam_header(const std::vector<Contig>& contigs);
std::string sam_header(const std::vector<std::pair<std::string, int64_t>>& targets);
// One SAM line; `extra` holds further tab-separated fields (tags).
std::string sam_line(std::string_view name, int flag, std::string_view chromosome, int64_t pos1, int mapq,
                     std::string_view cigar, std::string_view sequence, std::string_view extra = {});
// Writes the SAM text as BAM (level-1 compression); returns the BAM path.
std::string write_bam(const ScratchDir& dir, std::string_view name, const std::string& sam_text);

// Two contigs of random bases, chr1 (20,000) and chr2 (5,000), made once.
const std::vector<Contig>& plain_contigs();
// SAM text: the header of plain_contigs() and `count` unspliced 150-base
// reads on chr1.
std::string many_records(int count);

// Records of a BAM, owned.
struct Records {
  std::vector<bam1_t*> records;
  std::vector<std::string> target_names;
  ~Records();
  Records() = default;
  Records(Records&&) noexcept;
  Records(const Records&) = delete;
  const bam1_t& operator[](size_t i) const { return *records[i]; }
  bam1_t& at(size_t i) { return *records[i]; }
  size_t size() const { return records.size(); }
};
Records read_records(const std::string& bam_path);
// Parses one SAM text (header included) into records.
Records records_from_sam(const ScratchDir& dir, const std::string& sam_text);

}  // namespace ingest_test
