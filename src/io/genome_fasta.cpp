// Indexed reference FASTA.
#include "io/genome_fasta.h"

#include <htslib/faidx.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/strfmt.h"

namespace quilvane {

IndexedFasta::IndexedFasta() = default;

IndexedFasta::~IndexedFasta() {
  if (handle_ != nullptr) fai_destroy(static_cast<faidx_t*>(handle_));
}

IndexedFasta::IndexedFasta(IndexedFasta&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)), block_(std::move(other.block_)) {}

IndexedFasta& IndexedFasta::operator=(IndexedFasta&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) fai_destroy(static_cast<faidx_t*>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
    block_ = std::move(other.block_);
  }
  return *this;
}

Result<IndexedFasta> open_indexed_fasta(std::string path) {
  IndexedFasta fasta;
  fasta.path_ = std::move(path);
  const std::string index_path = fasta.path_ + ".fai";
  struct stat info {};
  if (::stat(index_path.c_str(), &info) != 0)
    return CoreError::make(ErrorKind::Io, strfmt("FASTA index not found: {}. Run `samtools faidx {}`", index_path,
                                                 fasta.path_));
  if (::stat(fasta.path_.c_str(), &info) != 0)
    return CoreError::make(ErrorKind::Hts, strfmt("Failed to open FASTA: file not found: {}", fasta.path_));
  // No FAI_CREATE: a missing or unreadable index is never rebuilt here.
  faidx_t* handle = fai_load3(fasta.path_.c_str(), index_path.c_str(), nullptr, 0);
  if (handle == nullptr)
    return CoreError::make(ErrorKind::Hts,
                           strfmt("Failed to open FASTA: failed to load the index of {}", fasta.path_));
  fasta.handle_ = handle;
  return fasta;
}

namespace {

// Fetches no longer than this come from a block; a block starts on a
// multiple of kBlockAlign at or before the fetch and holds kBlockBases.
constexpr int64_t kCachedFetch = 16 * 1024;
constexpr int64_t kBlockAlign = 16 * 1024;
constexpr int64_t kBlockBases = 128 * 1024;

// htslib's bases of [start, end) upper-cased, or nullopt when it fails.
std::optional<std::string> fetch_bases(faidx_t* handle, const std::string& name, int64_t start, int64_t end) {
  hts_pos_t length = 0;
  char* sequence = faidx_fetch_seq64(handle, name.c_str(), start, end - 1, &length);
  if (sequence == nullptr) return std::nullopt;
  std::string out(sequence);
  std::free(sequence);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

Result<std::string> fetch_reference_region(IndexedFasta& fasta, std::string_view chromosome, int64_t start,
                                           int64_t end) {
  if (start < 0 || start >= end) return std::string();
  auto failure = [&]() {
    return CoreError::make(ErrorKind::Hts, strfmt("Failed to fetch {}:{}-{}: bad conversion of sequence name",
                                                  chromosome, start, end));
  };
  if (fasta.handle_ == nullptr || chromosome.find('\0') != std::string_view::npos) return failure();
  auto* handle = static_cast<faidx_t*>(fasta.handle_);
  IndexedFasta::Block& block = fasta.block_;
  if (block.chromosome_length >= 0 && chromosome == block.chromosome) {
    // A range starting at or beyond the chromosome end is empty (htslib
    // itself would return the last base for it).
    if (start >= block.chromosome_length) return std::string();
    const int64_t last = std::min(end, block.chromosome_length);
    if (start >= block.start && last <= block.start + static_cast<int64_t>(block.bases.size()))
      return block.bases.substr(static_cast<size_t>(start - block.start), static_cast<size_t>(last - start));
  }
  const std::string name(chromosome);
  const int chrom_length = faidx_seq_len(handle, name.c_str());
  if (chrom_length >= 0 && start >= chrom_length) return std::string();
  if (chrom_length >= 0 && end - start <= kCachedFetch) {
    // The block around the fetch; the fetch is then cut from it as above.
    const int64_t first = start / kBlockAlign * kBlockAlign;
    const int64_t stop = std::min<int64_t>(first + kBlockBases, chrom_length);
    if (std::optional<std::string> bases = fetch_bases(handle, name, first, stop);
        bases && static_cast<int64_t>(bases->size()) == stop - first) {
      block.chromosome = name;
      block.chromosome_length = chrom_length;
      block.start = first;
      block.bases = std::move(*bases);
      const int64_t last = std::min<int64_t>(end, chrom_length);
      return block.bases.substr(static_cast<size_t>(start - first), static_cast<size_t>(last - start));
    }
  }
  std::optional<std::string> bases = fetch_bases(handle, name, start, end);
  if (!bases) return failure();
  return std::move(*bases);
}

}  // namespace quilvane
