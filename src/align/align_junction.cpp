// The in-memory junction aligner: one minimap2 index over a gene locus per
// call, one query mapped against it, nothing kept between calls.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "align/align.h"
#include "io/genome_fasta.h"
#include "minimap.h"

namespace quilvane {

namespace {

// Judges whether a query joined from blocks of one chromosome aligns well enough to a window
// around another locus. The blocks are fetched and joined, the window is fetched and the query's
// own positions in it are masked, then minimap2 indexes the window and maps the query to it. The
// primary regions are reduced to covered and matching bases, which must meet the two thresholds.
// Failed fetches are recorded rather than returned, so a caller needs the failure record to tell a
// poor alignment from bases that could not be read.
constexpr size_t kMinQueryLength = 50;

// Bytes of value 0 would end the C string minimap2 reads.
void replace_nul(std::string& bases) { std::replace(bases.begin(), bases.end(), '\0', 'N'); }

void note_failure(RealignFailures* failures, const std::string& chromosome, const CoreError& error) {
  if (failures == nullptr) return;
  // The first failure alone keeps its text; later ones just raise the count.
  if (failures->failed_fetches++ == 0) failures->first = chromosome + ": " + format_core_error(error);
}

struct IndexFree {
  void operator()(mm_idx_t* index) const { mm_idx_destroy(index); }
};
struct BufferFree {
  void operator()(mm_tbuf_t* buffer) const { mm_tbuf_destroy(buffer); }
};

}  // namespace

bool realign_junction_sequences(IndexedFasta& fasta, const std::string& query_chromosome,
                                const std::vector<std::pair<int64_t, int64_t>>& query_blocks,
                                const std::string& target_chromosome, int64_t target_start, int64_t target_end,
                                const RealignSettings& settings, RealignFailures* failures) {
  std::string query;
  for (const auto& [start, end] : query_blocks) {
    // Blocks are 1-based with both ends included, the fetch takes a 0-based half-open range: block
    // 101 to 150 is fetched as 100 to 150, which is 50 bases.
    Result<std::string> bases = fetch_reference_region(fasta, query_chromosome, start - 1, end);
    if (!bases.ok()) {
      note_failure(failures, query_chromosome, bases.error());
      continue;
    }
    query += *bases;
  }
  replace_nul(query);
  if (query.size() < kMinQueryLength) return false;

  const int64_t window_first = std::max<int64_t>(target_start - settings.flank, 1);
  const int64_t window_last = target_end + settings.flank;
  std::string target;
  if (Result<std::string> bases = fetch_reference_region(fasta, target_chromosome, window_first - 1, window_last);
      bases.ok())
    target = std::move(*bases);
  else
    note_failure(failures, target_chromosome, bases.error());
  // The query's own bases inside the window would align to themselves.
  if (target_chromosome == query_chromosome && !query_blocks.empty()) {
    for (const auto& [start, end] : query_blocks) {
      const int64_t first = std::max(start, window_first);
      // Bounded by the bases really fetched, not by window_last: with window_first 1000 and 500
      // bases, last is at most 1499. An empty target gives window_first - 1, so the loop below
      // does not touch it.
      const int64_t last = std::min(end, window_first + static_cast<int64_t>(target.size()) - 1);
      for (int64_t p = first; p <= last; ++p) target[static_cast<size_t>(p - window_first)] = 'N';
    }
  }
  if (target.empty()) return false;
  replace_nul(target);

  mm_idxopt_t index_options;
  mm_mapopt_t map_options;
  // The defaults must be filled in first, because the preset changes only some of the options.
  mm_set_opt(nullptr, &index_options, &map_options);
  if (mm_set_opt("splice:hq", &index_options, &map_options) < 0) return false;
  map_options.flag |= MM_F_CIGAR;
  // The preset's bucket count suits a genome; one locus fills a few hundred
  // buckets, and allocating and freeing 2^14 of them dominated each call.
  // Buckets only partition the minimizers: the seeds and answers stay the same.
  int bucket_bits = 8;
  while (bucket_bits < index_options.bucket_bits && (target.size() >> (bucket_bits + 8)) != 0) ++bucket_bits;
  const char* sequences[1] = {target.c_str()};
  const char* names[1] = {"t0"};
  // A target of 100,000 bases gets 9 bucket bits: shifted by 16 it is still 1, shifted by 17 it is
  // 0.
  std::unique_ptr<mm_idx_t, IndexFree> index(mm_idx_str(index_options.w, index_options.k,
                                                        index_options.flag & MM_I_HPC, bucket_bits, 1,
                                                        sequences, names));
  if (!index) return false;
  mm_mapopt_update(&map_options, index.get());

  std::unique_ptr<mm_tbuf_t, BufferFree> buffer(mm_tbuf_init());
  int region_count = 0;
  mm_reg1_t* regions =
      mm_map(index.get(), static_cast<int>(query.size()), query.c_str(), &region_count, buffer.get(), &map_options, "q");
  std::vector<std::pair<int32_t, int32_t>> intervals;
  int64_t matches = 0;
  for (int i = 0; i < region_count; ++i) {
    const mm_reg1_t& region = regions[i];
    // Secondary regions place the same query bases again and would inflate the match count.
    if (region.id == region.parent) {
      intervals.emplace_back(region.qs, region.qe);
      matches += std::max<int32_t>(region.mlen, 0);
    }
    std::free(region.p);
  }
  std::free(regions);

  std::sort(intervals.begin(), intervals.end());
  int64_t covered = 0;
  int64_t reach = INT64_MIN;
  for (const auto& [qs, qe] : intervals) {
    // Counts only what lies beyond the bases already covered: 0-100, 80-150 and 90-120 add 100, 50
    // and 0. This relies on the sort by start.
    const int64_t from = std::max<int64_t>(qs, reach);
    if (qe > from) covered += qe - from;
    reach = std::max<int64_t>(reach, qe);
  }
  return static_cast<double>(covered) >= settings.min_coverage * static_cast<double>(query.size()) &&
         static_cast<double>(matches) >= settings.min_identity * static_cast<double>(covered);
}

}  // namespace quilvane
