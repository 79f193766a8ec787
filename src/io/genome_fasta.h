// Indexed reference FASTA over htslib's faidx. htslib headers
// stay inside genome_fasta.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"

namespace quilvane {

// A FASTA opened with its `.fai` index. Not safe for concurrent use: one
// handle per thread (open another one from the same path). Move-only.
// Handles opened while another handle on the same unchanged files lives
// share its index (names, lengths, line layout), read once, and its one
// descriptor of the genome: a run that holds one opens each worker's without
// opening the file again. Short fetches are served from the last four blocks
// of the genome read (reads come in coordinate order, so the next fetch
// mostly lies in one). The bases are read at the places the index gives (the
// bytes htslib would keep, without its byte-at-a-time read): straight from
// an uncompressed FASTA, through one shared bgzip reader, taken in turn, from
// a compressed one.
class IndexedFasta {
 public:
  IndexedFasta();
  ~IndexedFasta();
  IndexedFasta(IndexedFasta&&) noexcept;
  IndexedFasta& operator=(IndexedFasta&&) noexcept;
  IndexedFasta(const IndexedFasta&) = delete;
  IndexedFasta& operator=(const IndexedFasta&) = delete;

  // The path the handle was opened from.
  const std::string& path() const { return path_; }
  bool is_open() const { return index_ != nullptr; }

  struct LineLayout;   // where the index puts each sequence's lines
  struct SharedIndex;  // the index as read once and the genome opened once, shared by the handles on the same files

  // Bytes of the FASTA as read (uncompressed), from `at` on. Spans fetched one
  // after another through the file (the sequences of a pass, judged in the
  // file's order) are read a window at a time.
  struct FileWindow {
    // Read into without filling first: a window's room is kept for the next.
    std::unique_ptr<char[]> bytes;
    size_t room = 0;
    size_t held = 0;
    int64_t at = -1;
    int64_t last_end = -1;  // where the bases of the last span ended
    size_t sequence = 0;    // the place of the last span's sequence in the index
  };

 private:
  // The blocks of the genome last read, upper-cased: the chromosome's bases
  // [start, start + bases.size()); `used` orders them by their last use.
  struct Block {
    std::string chromosome;
    int64_t chromosome_length = -1;
    int64_t start = 0;
    std::string bases;
    uint64_t used = 0;
  };
  std::string path_;
  std::shared_ptr<const SharedIndex> index_;
  const LineLayout* layout_ = nullptr;  // held by index_
  std::array<Block, 4> blocks_;
  uint64_t block_uses_ = 0;
  FileWindow span_window_;
  FileWindow block_window_;  // the file's bytes the blocks are read through, its room kept
  friend Result<IndexedFasta> open_indexed_fasta(std::string path);
  friend Result<std::string> fetch_reference_region(IndexedFasta& fasta, std::string_view chromosome, int64_t start,
                                                    int64_t end);
  friend bool fasta_has_sequence(const IndexedFasta& fasta, std::string_view name);
  friend std::optional<int64_t> fasta_sequence_length(const IndexedFasta& fasta, std::string_view name);
  friend Status fetch_reference_span(IndexedFasta& fasta, std::string_view chromosome, int64_t start, int64_t end,
                                     std::string& out);
  friend Result<size_t> fetch_reference_codes(IndexedFasta& fasta, std::string_view chromosome, int64_t start,
                                              int64_t end, uint8_t* codes);
};

// Opens `path` with its index "{path}.fai"; never builds a missing index.
// Errors: FASTA missing -> `Hts` "Failed to open FASTA: file not found:
// {path}" (whether or not its index is); index missing or not queryable ->
// `Io` "FASTA index not found: {fai}. Run `samtools faidx {path}`"; the
// FASTA, its index or a bgzip ".gzi" beside it not a regular file once links
// are followed (a named pipe, a device, a folder) -> `Hts` "Failed to open
// FASTA: {name}: not a regular file ({what it is}); ...", before any of them is opened; an
// index htslib cannot load -> `Hts` "Failed to open FASTA: failed to load the
// index of {path}". For a FASTA compressed with plain gzip (not bgzip) the
// index failures say how to make a BGZF copy beside it with calls that each
// write a new file (the uncompressed copy, `pysam.tabix_compress`, then
// `pysam.faidx`).
Result<IndexedFasta> open_indexed_fasta(std::string path);

// The bases of the 0-based half-open range [start, end), upper-cased (a-z to
// A-Z, every other byte kept). start < 0 or start >= end gives an empty
// sequence without touching htslib; a range past the chromosome end is cut at
// the end (the result may be shorter than end - start). Unknown chromosome or
// read failure: `Hts` "Failed to fetch {chrom}:{start}-{end}: bad conversion of
// sequence name".
Result<std::string> fetch_reference_region(IndexedFasta& fasta, std::string_view chromosome, int64_t start,
                                           int64_t end);

// The bases of [start, end) as fetch_reference_region gives them, read into
// `out` without the blocks: for one look at many places (a sample of records
// over the genome), where a block read would cost far more than its span.
// Same errors.
Status fetch_reference_span(IndexedFasta& fasta, std::string_view chromosome, int64_t start, int64_t end,
                            std::string& out);

// The bases of [start, end) as fetch_reference_span reads them, each as the
// reads' 4-bit code (A 1, C 2, G 4, T 8, either case; 0 for N and every
// other letter) into codes[0, end - start): how many (none past the
// sequence's end). Same errors.
Result<size_t> fetch_reference_codes(IndexedFasta& fasta, std::string_view chromosome, int64_t start, int64_t end,
                                     uint8_t* codes);

// Whether the index names a sequence `name`.
bool fasta_has_sequence(const IndexedFasta& fasta, std::string_view name);

// The length the index gives sequence `name`; nothing when it names none.
// htslib hands a length over as an int, so one of 2^32 bases or more comes
// back as its remainder modulo 2^32.
std::optional<int64_t> fasta_sequence_length(const IndexedFasta& fasta, std::string_view name);

// Whether a length of fasta_sequence_length is a BAM header's `bam_length`:
// equal modulo 2^32, all that the former keeps.
bool same_sequence_length(int64_t genome_length, int64_t bam_length);

}  // namespace quilvane
