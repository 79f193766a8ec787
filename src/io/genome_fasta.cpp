// Indexed reference FASTA.
#include "io/genome_fasta.h"

#include <htslib/faidx.h>
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "core/strfmt.h"

namespace quilvane {

IndexedFasta::IndexedFasta() = default;

IndexedFasta::~IndexedFasta() {
  if (handle_ != nullptr) fai_destroy(static_cast<faidx_t*>(handle_));
}

IndexedFasta::IndexedFasta(IndexedFasta&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)) {}

IndexedFasta& IndexedFasta::operator=(IndexedFasta&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) fai_destroy(static_cast<faidx_t*>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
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

Result<std::string> fetch_reference_region(IndexedFasta& fasta, std::string_view chromosome, int64_t start,
                                           int64_t end) {
  if (start < 0 || start >= end) return std::string();
  auto failure = [&]() {
    return CoreError::make(ErrorKind::Hts, strfmt("Failed to fetch {}:{}-{}: bad conversion of sequence name",
                                                  chromosome, start, end));
  };
  if (fasta.handle_ == nullptr || chromosome.find('\0') != std::string_view::npos) return failure();
  const std::string name(chromosome);
  auto* handle = static_cast<faidx_t*>(fasta.handle_);
  // A range starting at or beyond the chromosome end is empty (htslib itself
  // would return the last base for it).
  const int chrom_length = faidx_seq_len(handle, name.c_str());
  if (chrom_length >= 0 && start >= chrom_length) return std::string();
  hts_pos_t length = 0;
  char* sequence = faidx_fetch_seq64(handle, name.c_str(), start, end - 1, &length);
  if (sequence == nullptr) return failure();
  std::string out(sequence);
  std::free(sequence);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace quilvane
