// Segment input: chimeric_segments.parquet of the results directory, the
// pseudoautosomal rule and the grouping of segments by read.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/logger.h"
#include "core/path_join.h"
#include "core/path_parts.h"
#include "core/strfmt.h"
#include "fusion/fusion.h"
#include "io/bam_header.h"
#include "io/chimeric_segments.h"
#include "io/genome_fasta.h"
#include "io/table_files.h"

namespace quilvane {

namespace {

// GRCh38 lengths, the genome whose coordinates the rule's regions are.
constexpr int64_t kGrch38ChrX = 156040895;
constexpr int64_t kGrch38ChrY = 57227415;
// Distance from chrY to chrX in the second region: 56887903 + 98813480 = 155701383 and 57217416 +
// 98813480 = 156030896, the two chrX bounds tested below. It also equals the difference of the two
// chromosome lengths, so both ends of that region line up when counted from the chromosome end.
constexpr int64_t kParShift = 98813480;

}  // namespace

// Has three outcomes that callers must keep apart: an error, an empty optional when the file is
// absent, and a vector, possibly empty, when it was read.
Result<std::optional<std::vector<ChimericSegment>>> read_chimeric_segments(const PostDB& db) {
  // Read from the results as loaded (results_file); lines name them as given.
  QV_ASSIGN_OR_RETURN(const std::string path, results_file(db, results_files::kChimericSegments));
  const std::string shown = results_file_shown(db, path);
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    // ENOTDIR means a folder in the path is itself not a folder, so the file is just as absent.
    // Any other errno, such as a permission failure, stays an error, so an unreadable table is not
    // taken for a run without fusions.
    if (errno == ENOENT || errno == ENOTDIR) {
      log_warn("[Fusion] Warning: no chimeric_segments.parquet in {}; fusion outputs are written without fusions",
               split_path(shown).folder);
      log_warn("[Fusion] chimeric_segments.parquet is written by a run with `detect_fusions` on in its configuration");
      return std::optional<std::vector<ChimericSegment>>();
    }
    return CoreError::from_errno(errno, path);
  }
  // stat follows symbolic links, so a link to a regular file passes, while a folder or named pipe
  // is refused before the reader opens it.
  if (!S_ISREG(info.st_mode))
    return CoreError::make(ErrorKind::Io, strfmt("{}: not a regular file", path));
  QV_ASSIGN_OR_RETURN(ChimericSegmentFile file, read_chimeric_segment_file(path));
  if (file.rows_left_out > 0)
    log_warn("[Fusion] Warning: {} rows of {} left out: their introns do not parse into position pairs",
             file.rows_left_out, shown);
  return std::optional<std::vector<ChimericSegment>>(std::move(file.segments));
}

// Asks the genome first and falls back to a BAM header when there is no genome or it does not
// open; neither failure is reported here. An empty result means that no source could be read, and
// name_pseudoautosomal_parts then applies its regions without an assembly check.
std::optional<SexChromosomeLengths> read_sex_chromosome_lengths(
    const std::optional<std::string>& genome_fasta,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& rescue_bams) {
  SexChromosomeLengths lengths;
  auto note = [&](std::string_view name, int64_t length) {
    if (name == "chrX") lengths.chr_x = length;
    if (name == "chrY") lengths.chr_y = length;
  };
  if (genome_fasta) {
    // Opened as every reader opens a genome: its files are looked at by name
    // first, so an index that is a named pipe is refused and never waited on.
    Result<IndexedFasta> fasta = open_indexed_fasta(*genome_fasta);
    if (fasta.ok()) {
      lengths.chr_x = fasta_sequence_length(*fasta, "chrX");
      lengths.chr_y = fasta_sequence_length(*fasta, "chrY");
      return lengths;
    }
  }
  // Only the first BAM of the list is asked. A chromosome missing from its header leaves that
  // length at its initial value.
  if (rescue_bams && !rescue_bams->empty()) {
    Result<std::vector<std::pair<std::string, int64_t>>> references =
        read_bam_reference_lengths(rescue_bams->front().second, genome_fasta.value_or(""));
    if (references.ok()) {
      for (const auto& [name, length] : references.value()) note(name, length);
      return lengths;
    }
  }
  return std::nullopt;
}

// Edits the segments in place and returns how many matched, including chrX parts whose name does
// not change. For example, a low-quality chrY part starting at 56900000 becomes a chrX part
// starting at 155713480, with its mapping quality raised to `min_mapq`.
size_t name_pseudoautosomal_parts(std::vector<ChimericSegment>& segments, uint8_t min_mapq,
                                  const std::optional<SexChromosomeLengths>& lengths) {
  if (lengths) {
    const bool grch38 = lengths->chr_x == kGrch38ChrX && lengths->chr_y == kGrch38ChrY;
    const bool any_sex_part = std::any_of(segments.begin(), segments.end(), [](const ChimericSegment& segment) {
      return segment.chromosome == "chrX" || segment.chromosome == "chrY";
    });
    if (!grch38) {
      // The regions are GRCh38 coordinates; on another assembly they would move unrelated parts.
      if (any_sex_part)
        log_warn("[Fusion] Warning: chrX/chrY lengths are not GRCh38's; parts on chrY keep their names");
      return 0;
    }
  }
  size_t count = 0;
  for (ChimericSegment& segment : segments) {
    // Parts already at the quality floor keep their name, even on chrY. The length test cheaply
    // passes over names that cannot be chrX or chrY.
    if (segment.mapq >= min_mapq || segment.chromosome.size() != 4) continue;
    bool matched = false;
    if (segment.chromosome == "chrY") {
      // The first region has the same coordinates on both chromosomes, so only the name changes.
      if (segment.ref_start > 10000 && segment.ref_end < 2781480) {
        segment.chromosome = "chrX";
        matched = true;
      } else if (segment.ref_start >= 56887903 && segment.ref_end < 57217416) {
        segment.ref_start += kParShift;
        segment.ref_end += kParShift;
        // Intron positions are reference coordinates too; left unshifted, they would no longer lie
        // between the part's new start and end.
        for (int64_t& position : segment.introns) position += kParShift;
        segment.chromosome = "chrX";
        matched = true;
      }
    } else if (segment.chromosome == "chrX") {
      matched = segment.ref_start >= 10001 &&
                (segment.ref_end < 2781480 || (segment.ref_start >= 155701383 && segment.ref_end < 156030896));
    }
    if (!matched) continue;
    // Raised exactly to the floor, so the part counts as usable from here on, and a second call
    // with the same floor skips it.
    segment.mapq = min_mapq;
    ++count;
  }
  if (count >= 1) log_info("[Fusion] {} parts in the pseudoautosomal regions named by their chrX copy", count);
  return count;
}

// The groups hold positions in `segments`, not copies, so they are valid only while that vector
// keeps its order. The dataset is part of the key, which keeps equal read names of two datasets
// apart.
std::map<DatasetRead, std::vector<size_t>> group_segments_by_read(const std::vector<ChimericSegment>& segments) {
  std::map<DatasetRead, std::vector<size_t>> groups;
  for (size_t i = 0; i < segments.size(); ++i)
    groups[DatasetRead(segments[i].dataset, segments[i].read_name)].push_back(i);
  for (auto& [key, indices] : groups) {
    if (indices.size() < 2) continue;
    // Orders the parts along the read. Query spans 50-90, 0-60 and 0-40 at positions 0, 1 and 2
    // give the order 2, 1, 0; equal spans stay in input order because the sort is stable.
    std::stable_sort(indices.begin(), indices.end(), [&](size_t a, size_t b) {
      const ChimericSegment& x = segments[a];
      const ChimericSegment& y = segments[b];
      if (x.query_start != y.query_start) return x.query_start < y.query_start;
      return x.query_end < y.query_end;
    });
  }
  return groups;
}

// The three words are matched whole and case-sensitively, so "split2" passes, whereas a tab or
// line break is refused anywhere in the name.
bool is_unusable_dataset_name(std::string_view name) {
  if (name == "split" || name == "spanning" || name == "compatible") return true;
  return name.find_first_of("\t\n\r") != std::string_view::npos;
}

}  // namespace quilvane
