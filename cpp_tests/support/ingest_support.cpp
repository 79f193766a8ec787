/*
 * Makes the input files of ingestion tests and reads them back: bases become an indexed FASTA, SAM
 * text becomes a BAM through htslib, and a BAM becomes a list of owned records. The text helpers
 * take 1-based positions, as SAM does. Files live under a ScratchDir that deletes them on
 * destruction, so returned paths are good only while it exists, whereas records stay usable
 * afterwards.
 */
#include "ingest_support.h"

#include <htslib/faidx.h>
#include <htslib/sam.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace ingest_test {

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the X's in place, so it needs a writable string, and path_ is taken only
  // after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "quilvane_ingest_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string random_bases(size_t length, uint64_t seed) {
  static constexpr char kBases[] = "ACGT";
  std::string out(length, 'A');
  // Unsigned arithmetic wraps modulo 2^64, so a seed gives the same bases on every platform, and a
  // shorter text is a prefix of a longer one.
  uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  for (size_t i = 0; i < length; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes two higher bits of the state, because the lowest bits of such a generator repeat after
    // very few steps.
    out[i] = kBases[(state >> 33) & 3];
  }
  return out;
}

void plant(std::string& sequence, int64_t position, std::string_view bases) {
  // Position 1 is index 0. The length stays the same only if the bases fit; running past the end
  // lengthens the sequence.
  sequence.replace(static_cast<size_t>(position - 1), bases.size(), bases);
}

std::string bases_at(const std::string& sequence, int64_t first, int64_t last) {
  // Both ends are included: 5 to 8 reads four bases from index 4.
  return sequence.substr(static_cast<size_t>(first - 1), static_cast<size_t>(last - first + 1));
}

std::string reverse_complement_text(std::string_view bases) {
  std::string out(bases.rbegin(), bases.rend());
  for (char& c : out) {
    switch (c) {
      case 'A': c = 'T'; break;
      case 'T': c = 'A'; break;
      case 'C': c = 'G'; break;
      case 'G': c = 'C'; break;
      // Anything but upper-case A, C, G and T becomes N, lower-case bases included.
      default: c = 'N'; break;
    }
  }
  return out;
}

std::string write_genome(const ScratchDir& dir, const std::vector<Contig>& contigs, std::string_view name) {
  const std::string path = dir.file(name);
  {
    // The inner scope closes the stream, so the whole FASTA is on disk before fai_build reads it.
    std::ofstream out(path);
    for (const Contig& contig : contigs) {
      out << '>' << contig.name << '\n';
      // The index needs equal line lengths within a contig, except for the last line: 150 bases
      // are written as 60, 60 and 30.
      for (size_t i = 0; i < contig.sequence.size(); i += 60) out << contig.sequence.substr(i, 60) << '\n';
    }
  }
  if (fai_build(path.c_str()) != 0) throw std::runtime_error("fai_build failed");
  return path;
}

std::string sam_header(const std::vector<Contig>& contigs) {
  std::vector<std::pair<std::string, int64_t>> targets;
  for (const Contig& contig : contigs) targets.emplace_back(contig.name, static_cast<int64_t>(contig.sequence.size()));
  return sam_header(targets);
}

std::string sam_header(const std::vector<std::pair<std::string, int64_t>>& targets) {
  std::string text = "@HD\tVN:1.6\tSO:unsorted\n";
  for (const auto& [name, length] : targets) text += "@SQ\tSN:" + name + "\tLN:" + std::to_string(length) + "\n";
  return text;
}

std::string sam_line(std::string_view name, int flag, std::string_view chromosome, int64_t pos1, int mapq,
                     std::string_view cigar, std::string_view sequence, std::string_view extra) {
  std::string line;
  line += name;
  line += '\t' + std::to_string(flag) + '\t';
  line += chromosome;
  line += '\t' + std::to_string(pos1) + '\t' + std::to_string(mapq) + '\t';
  line += cigar;
  // The mate fields are unset, and the "*" after the sequence means the record has no base
  // qualities.
  line += "\t*\t0\t0\t";
  line += sequence.empty() ? std::string_view("*") : sequence;
  line += "\t*";
  if (!extra.empty()) {
    line += '\t';
    line += extra;
  }
  line += '\n';
  return line;
}

std::string write_bam(const ScratchDir& dir, std::string_view name, const std::string& sam_text) {
  const std::string sam_path = dir.file(std::string(name) + ".sam");
  const std::string bam_path = dir.file(std::string(name) + ".bam");
  {
    std::ofstream out(sam_path);
    out << sam_text;
  }
  samFile* in = sam_open(sam_path.c_str(), "r");
  if (in == nullptr) throw std::runtime_error("cannot open SAM");
  sam_hdr_t* header = sam_hdr_read(in);
  samFile* out = sam_open(bam_path.c_str(), "wb1");
  if (header == nullptr || out == nullptr || sam_hdr_write(out, header) != 0) throw std::runtime_error("cannot write BAM");
  bam1_t* record = bam_init1();
  int result;
  while ((result = sam_read1(in, header, record)) >= 0)
    if (sam_write1(out, header, record) < 0) throw std::runtime_error("cannot write record");
  // sam_read1 returns -1 at the end of the input and lower values on errors, so only the latter
  // mean that the text could not be parsed.
  if (result < -1) throw std::runtime_error("bad SAM text");
  bam_destroy1(record);
  // Closing flushes the remaining compressed blocks, so it has to happen before the path is handed
  // out.
  sam_close(out);
  sam_hdr_destroy(header);
  sam_close(in);
  return bam_path;
}

const std::vector<Contig>& plain_contigs() {
  static const std::vector<Contig> contigs{{"chr1", random_bases(20000, 41)}, {"chr2", random_bases(5000, 42)}};
  return contigs;
}

std::string many_records(int count) {
  std::string text = sam_header(plain_contigs());
  const std::string seq = random_bases(150, 8);
  // Starts run from 1 to 10000 and then repeat, so read 10000 starts at 1 again. The last base is
  // at most 10149, well inside chr1.
  for (int i = 0; i < count; ++i)
    text += sam_line("r" + std::to_string(i), 0, "chr1", 1 + (i % 10000), 60, "150M", seq);
  return text;
}

Records::~Records() {
  for (bam1_t* record : records) bam_destroy1(record);
}

Records::Records(Records&& other) noexcept
    : records(std::move(other.records)), target_names(std::move(other.target_names)) {
  // The pointers now belong to this object; the source must hold none, or its destructor would
  // free them a second time.
  other.records.clear();
}

Records read_records(const std::string& bam_path) {
  Records out;
  samFile* in = sam_open(bam_path.c_str(), "r");
  if (in == nullptr) throw std::runtime_error("cannot open BAM");
  sam_hdr_t* header = sam_hdr_read(in);
  // Names are copied while the header exists, in target order, so a record's tid indexes
  // target_names.
  for (int tid = 0; tid < sam_hdr_nref(header); ++tid) out.target_names.emplace_back(sam_hdr_tid2name(header, tid));
  while (true) {
    // Each stored pointer needs its own record; the one allocated for the read that finds nothing
    // is freed here.
    bam1_t* record = bam_init1();
    if (sam_read1(in, header, record) < 0) {
      bam_destroy1(record);
      break;
    }
    out.records.push_back(record);
  }
  sam_hdr_destroy(header);
  sam_close(in);
  return out;
}

Records records_from_sam(const ScratchDir& dir, const std::string& sam_text) {
  // Counts across the whole process, so repeated calls with one directory do not overwrite each
  // other's files.
  static int counter = 0;
  return read_records(write_bam(dir, "records" + std::to_string(counter++), sam_text));
}

}  // namespace ingest_test
