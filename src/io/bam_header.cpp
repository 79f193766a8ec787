/*
 * Collects the names and lengths of the reference sequences from alignment headers. The list for
 * several files is merged from single-file reads: a map from name to list position keeps the order
 * of first appearance while lengths are raised to the longest seen. The first file that fails ends
 * the merge, and its error is returned without a partial list.
 */
#include "io/bam_header.h"

#include <htslib/sam.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/strfmt.h"
#include "io/alignment_input.h"

namespace quilvane {

Result<std::vector<std::pair<std::string, int64_t>>> read_bam_reference_lengths(const std::string& path,
                                                                                std::string_view genome) {
  Result<samFile*> opened = open_alignment_input(path, genome);
  if (!opened.ok()) {
    const ErrorKind kind = opened.error().kind;
    // These two kinds keep their own text, which says what is wrong with the input; other failures
    // to open become one plain `Hts` error.
    if (kind == ErrorKind::NotRegularFile || kind == ErrorKind::Configuration) return std::move(opened).error();
    return CoreError::make(ErrorKind::Hts, strfmt("cannot open {}", path));
  }
  samFile* file = opened.value();
  sam_hdr_t* header = sam_hdr_read(file);
  if (header == nullptr) {
    sam_close(file);
    return CoreError::make(ErrorKind::Hts, strfmt("cannot read the header of {}", path));
  }
  std::vector<std::pair<std::string, int64_t>> references;
  const int count = sam_hdr_nref(header);
  references.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i)
    references.emplace_back(sam_hdr_tid2name(header, i), static_cast<int64_t>(sam_hdr_tid2len(header, i)));
  sam_hdr_destroy(header);
  sam_close(file);
  return references;
}

Result<std::vector<std::pair<std::string, int64_t>>> read_bams_reference_lengths(
    const std::vector<std::string>& paths, std::string_view genome) {
  std::vector<std::pair<std::string, int64_t>> references;
  std::unordered_map<std::string, size_t> place;  // name -> index in `references`
  std::unordered_set<std::string> read;
  for (const std::string& path : paths) {
    if (!read.insert(path).second) continue;
    QV_ASSIGN_OR_RETURN(auto lengths, read_bam_reference_lengths(path, genome));
    for (auto& [name, length] : lengths) {
      // The size before the append is the index a new name gets. If chr1 has length 100 in the
      // first file and 120 in the second, its entry stays in place and its length becomes 120.
      const auto [at, added] = place.try_emplace(name, references.size());
      if (added) references.emplace_back(std::move(name), length);
      else references[at->second].second = std::max(references[at->second].second, length);
    }
  }
  return references;
}

}  // namespace quilvane
