// The four Parquet tables of the fusion calls: fusions, parts, the reads
// with their segments, and the isoform parts. Every table derives from one
// list of fusion rows: listed two-part candidates, then multi-segment fusions.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/strfmt.h"
#include "fusion/fusion.h"
#include "io/parquet_io.h"

namespace quilvane {

namespace {

// The entry point checks the shape of the multi-segment fusions, indexes the segments by read, has
// build_rows bring both kinds of fusion into one row form, and hands the same rows to four writers
// in turn. Rows mostly borrow: they point into the call result and, for compatible reads, into
// their own lists, so both must stay in place until the last writer is done. The writers fill
// columns by position, which means a schema and its table[n] indexes have to change together. The
// fusion_id links the tables, and part, segment and isoform numbers are written counting from 1.
// The first error ends the whole sequence.
struct Junction {
  int64_t position = 0;
  bool boundary = false;
};

// The first part of a fusion has no junction_in and the last no junction_out; the writers turn
// these gaps into nulls. `partner` is an index into the partner keys, and `blocks` is borrowed
// from the call result.
struct FusionPart {
  const FusionBlocks* blocks = nullptr;
  std::optional<Junction> junction_in;
  std::optional<Junction> junction_out;
  uint64_t chain_reads = 0;
  uint32_t partner = 0;
};

struct FusionReadRef {
  const DatasetRead* read = nullptr;
  bool spans_all = false;
  // The isoform index inside means something only when its fit is not kNoIsoform; rows without an
  // assignment carry index 0 as filler.
  ReadIsoform isoform;
};

// Moving a row keeps read_refs valid, because a moved vector hands over its buffer. Copying a
// multi-segment row would not: the copy's refs would still point into the compatible_reads of the
// source row.
struct FusionRow {
  std::string fusion_id;
  std::vector<FusionPart> parts;
  std::vector<std::string> constituent_ids;
  std::vector<uint64_t> dataset_reads;
  std::vector<FusionReadRef> read_refs;
  std::vector<DatasetRead> compatible_reads;  // owned copies the multi rows' refs point into
  std::string kind;
  std::string filter;
  std::string category;
  const std::vector<FusionIsoform>* isoforms = nullptr;
  uint64_t reads = 0;
  uint64_t reads_split = 0;
  uint64_t reads_compatible = 0;
};

using SegmentIndex = std::map<DatasetRead, std::vector<const ChimericSegment*>>;

// Six digits is a minimum width, not a limit: ('F', 7) gives F000007 and ('F', 1234567) gives
// F1234567. The buffer has room for the letter and the longest 64-bit number.
std::string numbered(char letter, size_t number) {
  char text[32];
  std::snprintf(text, sizeof(text), "%c%06zu", letter, number);
  return text;
}

// Counts are Int32 columns: a larger count is refused, never wrapped.
Status append_count(TableColumn& column, uint64_t count) {
  // 2147483647 is still accepted and 2147483648 is the first count refused. The error names the
  // column, so the caller need not add context.
  if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return CoreError::make(ErrorKind::Arrow,
                           strfmt("column {}: count {} does not fit a 32-bit signed integer", column.name, count));
  column.append_int32(static_cast<int32_t>(count));
  return ok_status();
}

// Returns one entry per dataset in the order of `datasets`, with 0 for a dataset that has no
// reads. write_fusions_table indexes the result by dataset position and relies on that length.
std::vector<uint64_t> per_dataset(const std::map<std::string, uint64_t>& counts,
                                  const std::vector<std::string>& datasets) {
  std::vector<uint64_t> out;
  for (const std::string& dataset : datasets) {
    auto found = counts.find(dataset);
    out.push_back(found == counts.end() ? 0 : found->second);
  }
  return out;
}

// The read minimum applies to two-part candidates only. Multi-segment rows go in last, one for
// each fusion, and the closing loop needs that layout to find its way back from row to fusion.
std::vector<FusionRow> build_rows(uint64_t min_reads, const FusionCallResult& result, const SegmentIndex& index) {
  std::vector<FusionRow> rows;
  for (size_t i = 0; i < result.candidates.size(); ++i) {
    const FusionCandidate& c = result.candidates[i];
    if (c.reads < min_reads) continue;
    FusionRow row;
    // The number comes from the position in the full candidate list, not among the listed rows. If
    // the second of three candidates falls below the minimum, the rows are F000001 and F000003.
    row.fusion_id = numbered('F', i + 1);
    row.parts.push_back({&c.blocks_5p, std::nullopt, Junction{c.breakpoint_5p, c.exon_boundary_5p}, c.chain_reads_5p,
                         c.partner_5p});
    row.parts.push_back({&c.blocks_3p, Junction{c.breakpoint_3p, c.exon_boundary_3p}, std::nullopt, c.chain_reads_3p,
                         c.partner_3p});
    row.dataset_reads = per_dataset(c.reads_by_dataset, result.datasets);
    // read_isoforms runs parallel to supporting_reads but may be shorter; reads past its end are
    // marked as having no isoform.
    for (size_t r = 0; r < c.supporting_reads.size(); ++r)
      row.read_refs.push_back({&c.supporting_reads[r], true,
                               r < c.read_isoforms.size() ? c.read_isoforms[r] : ReadIsoform{0, kNoIsoform}});
    row.kind = "pairwise";
    row.filter = c.filter;
    row.category = c.category;
    row.isoforms = &c.isoforms;
    row.reads = c.reads;
    row.reads_split = c.reads_split;
    row.reads_compatible = c.reads;
    rows.push_back(std::move(row));
  }
  for (size_t m = 0; m < result.multi_segment_fusions.size(); ++m) {
    const MultiSegmentFusion& fusion = result.multi_segment_fusions[m];
    FusionRow row;
    row.fusion_id = numbered('M', m + 1);
    const size_t n = fusion.constituents.size();
    // n junctions join n + 1 parts: part k is entered through junction k - 1 and left through
    // junction k. With two constituents, part 0 only leaves, part 1 enters through junction 0 and
    // leaves through 1, and part 2 only enters.
    for (size_t k = 0; k <= n; ++k) {
      FusionPart part;
      part.blocks = &fusion.blocks[k];
      part.chain_reads = fusion.chain_reads[k];
      if (k > 0) {
        const FusionCandidate& in = result.candidates[fusion.constituents[k - 1]];
        part.junction_in = Junction{in.breakpoint_3p, in.exon_boundary_3p};
        part.partner = in.partner_3p;
      } else {
        // No junction leads into the first part, so its partner is the 5' side of the first
        // constituent. This needs a non-empty list, which write_fusion_parquet checks beforehand.
        part.partner = result.candidates[fusion.constituents[0]].partner_5p;
      }
      if (k < n) {
        const FusionCandidate& out = result.candidates[fusion.constituents[k]];
        part.junction_out = Junction{out.breakpoint_5p, out.exon_boundary_5p};
      }
      row.parts.push_back(part);
    }
    // Uses the same position-based numbering as the two-part rows, so the ids match. A constituent
    // below the read minimum is still named here although it has no row of its own.
    for (size_t c : fusion.constituents) row.constituent_ids.push_back(numbered('F', c + 1));
    row.dataset_reads = per_dataset(fusion.reads_by_dataset, result.datasets);
    row.compatible_reads.reserve(fusion.partial_reads.size());
    // Stored as dataset and read name, the same pair that keys the segment index, so that the
    // reads table can look these up like any other read.
    for (const PartialRead& read : fusion.partial_reads) row.compatible_reads.emplace_back(read.dataset, read.read_name);
    for (size_t r = 0; r < fusion.spanning_reads.size(); ++r)
      row.read_refs.push_back({&fusion.spanning_reads[r], true,
                               r < fusion.spanning_read_isoforms.size() ? fusion.spanning_read_isoforms[r]
                                                                        : ReadIsoform{0, kNoIsoform}});
    row.kind = "multi_segment";
    row.category = "multi-segment";
    row.filter = fusion.filter;
    row.isoforms = &fusion.isoforms;
    row.reads = fusion.reads_spanning;
    row.reads_compatible = fusion.reads_compatible;
    for (const DatasetRead& read : fusion.spanning_reads) {
      // A spanning read counts as split when none of its segments is placed, and also when the
      // index does not know it. Of five spanning reads, two with a placed segment leave
      // reads_split at 3.
      auto found = index.find(read);
      const bool placed = found != index.end() &&
                          std::any_of(found->second.begin(), found->second.end(),
                                      [](const ChimericSegment* segment) { return segment->placed; });
      if (!placed) ++row.reads_split;
    }
    rows.push_back(std::move(row));
  }
  // The compatible reads point into their row's own list, which no longer moves.
  for (size_t r = 0; r < rows.size(); ++r) {
    // Besides skipping work, this guards the subtraction below, which would wrap around for a
    // two-part row.
    if (rows[r].kind != "multi_segment") continue;
    // The multi-segment rows are the tail of the list: with 10 rows and 3 such fusions, row 7 is
    // fusion 0 and row 9 is fusion 2.
    const MultiSegmentFusion& fusion = result.multi_segment_fusions[r - (rows.size() - result.multi_segment_fusions.size())];
    // compatible_reads was filled one to one from partial_reads, so p is valid for both. These
    // refs follow the spanning ones.
    for (size_t p = 0; p < rows[r].compatible_reads.size(); ++p)
      rows[r].read_refs.push_back({&rows[r].compatible_reads[p], false, fusion.partial_reads[p].isoform});
  }
  return rows;
}

Status write_fusions_table(int fd, const std::string& path, const std::vector<FusionRow>& rows,
                           const std::vector<std::string>& keys, const std::vector<std::string>& datasets) {
  TableSchema schema = {
      {"fusion_id", ColumnType::Utf8, false},      {"kind", ColumnType::Utf8, false},
      {"filter", ColumnType::Utf8, false},         {"category", ColumnType::Utf8, false},
      {"n_parts", ColumnType::Int32, false},       {"gene_ids", ColumnType::ListUtf8, false},
      {"gene_names", ColumnType::ListUtf8, false}, {"reads", ColumnType::Int32, false},
      {"reads_split", ColumnType::Int32, false},   {"reads_compatible", ColumnType::Int32, false},
      {"constituent_ids", ColumnType::ListUtf8, false}, {"n_isoforms", ColumnType::Int32, false},
      {"top_isoform", ColumnType::Utf8, true},
  };
  // The dataset columns must be added before the table is built from the schema. They follow the
  // 13 fixed columns, so dataset d sits at 13 + d; a new fixed column shifts that offset.
  for (const std::string& dataset : datasets) schema.push_back({"reads_" + dataset, ColumnType::Int32, false});
  Table table(schema);
  for (const FusionRow& row : rows) {
    std::vector<uint32_t> partners;
    for (const FusionPart& part : row.parts) partners.push_back(part.partner);
    table[0].append_string(row.fusion_id);
    table[1].append_string(row.kind);
    table[2].append_string(row.filter);
    table[3].append_string(row.category);
    QV_TRY(append_count(table[4], row.parts.size()));
    table[5].append_string_list(collect_partner_fields(partners, keys, 0));
    table[6].append_string_list(collect_partner_fields(partners, keys, 1));
    QV_TRY(append_count(table[7], row.reads));
    QV_TRY(append_count(table[8], row.reads_split));
    QV_TRY(append_count(table[9], row.reads_compatible));
    table[10].append_string_list(row.constituent_ids);
    QV_TRY(append_count(table[11], row.isoforms->size()));
    // The top isoform is simply the first in the list, so it depends on the order in which the
    // call result holds them.
    if (row.isoforms->empty()) table[12].append_null();
    else table[12].append_string(row.isoforms->front().isoform_id);
    for (size_t d = 0; d < datasets.size(); ++d) QV_TRY(append_count(table[13 + d], row.dataset_reads[d]));
  }
  return write_batch_to_parquet(fd, path, table);
}

Status write_parts_table(int fd, const std::string& path, const std::vector<FusionRow>& rows,
                         const std::vector<std::string>& keys) {
  const TableSchema schema = {
      {"fusion_id", ColumnType::Utf8, false},         {"part", ColumnType::Int32, false},
      {"gene_id", ColumnType::Utf8, false},           {"gene_name", ColumnType::Utf8, false},
      {"chromosome", ColumnType::Utf8, false},        {"strand", ColumnType::Utf8, false},
      {"gene_start", ColumnType::Int64, false},       {"gene_end", ColumnType::Int64, false},
      {"block_starts", ColumnType::ListInt64, false}, {"block_ends", ColumnType::ListInt64, false},
      {"junction_in", ColumnType::Int64, true},       {"junction_out", ColumnType::Int64, true},
      {"boundary_in", ColumnType::Boolean, true},     {"boundary_out", ColumnType::Boolean, true},
      {"chain_reads", ColumnType::Int32, false},
  };
  Table table(schema);
  for (const FusionRow& row : rows)
    for (size_t p = 0; p < row.parts.size(); ++p) {
      const FusionPart& part = row.parts[p];
      table[0].append_string(row.fusion_id);
      QV_TRY(append_count(table[1], p + 1));
      // Key fields 0 to 3 fill gene_id, gene_name, chromosome and strand in that order. Asking for
      // a single partner makes element 0 the answer.
      for (size_t f = 0; f < 4; ++f) table[2 + f].append_string(collect_partner_fields({part.partner}, keys, f)[0]);
      const auto [start, end] = parse_partner_key_field(keys, part.partner);
      table[6].append(start);
      table[7].append(end);
      // The two lists stay parallel: entry i of the starts and entry i of the ends describe the
      // same block.
      std::vector<int64_t> starts, ends;
      for (const FusionBlock& block : *part.blocks) {
        starts.push_back(block.first);
        ends.push_back(block.second);
      }
      table[8].append_list(starts);
      table[9].append_list(ends);
      // Position and boundary flag come from the same optional, so junction_in and boundary_in are
      // null together, as are the two outgoing columns.
      if (part.junction_in) table[10].append(part.junction_in->position); else table[10].append_null();
      if (part.junction_out) table[11].append(part.junction_out->position); else table[11].append_null();
      if (part.junction_in) table[12].append_bool(part.junction_in->boundary); else table[12].append_null();
      if (part.junction_out) table[13].append_bool(part.junction_out->boundary); else table[13].append_null();
      QV_TRY(append_count(table[14], part.chain_reads));
    }
  return write_batch_to_parquet(fd, path, table);
}

// Writes one row for each segment of each read of a fusion. A read that supports several fusions
// is repeated under each, and the assignment of a segment to a part is worked out anew for each of
// them.
Status write_reads_table(int fd, const std::string& path, const std::vector<FusionRow>& rows,
                         const std::vector<std::string>& keys, const SegmentIndex& index) {
  const TableSchema schema = {
      {"fusion_id", ColumnType::Utf8, false},     {"dataset", ColumnType::Utf8, false},
      {"read_name", ColumnType::Utf8, false},     {"spans_all", ColumnType::Boolean, false},
      {"isoform", ColumnType::Int32, true},       {"isoform_id", ColumnType::Utf8, true},
      {"fits_isoform", ColumnType::Boolean, true}, {"segment", ColumnType::Int32, false},
      {"part", ColumnType::Int32, true},          {"chromosome", ColumnType::Utf8, false},
      {"reverse", ColumnType::Boolean, false},    {"supplementary", ColumnType::Boolean, false},
      {"mapq", ColumnType::Int32, false},         {"ref_start", ColumnType::Int64, false},
      {"ref_end", ColumnType::Int64, false},      {"block_starts", ColumnType::ListInt64, false},
      {"block_ends", ColumnType::ListInt64, false}, {"query_start", ColumnType::Int32, false},
      {"query_end", ColumnType::Int32, false},    {"read_length", ColumnType::Int32, false},
      {"placed", ColumnType::Boolean, false},
  };
  Table table(schema);
  struct PartSpan {
    std::string chromosome;
    int64_t lo = 0;
    int64_t hi = 0;
  };
  for (const FusionRow& row : rows) {
    // Computed once per fusion and in part order, so that an index into this list is also the part
    // index.
    std::vector<PartSpan> spans;
    for (const FusionPart& part : row.parts) {
      PartSpan span;
      span.chromosome = collect_partner_fields({part.partner}, keys, 2)[0];
      std::tie(span.lo, span.hi) = parse_partner_key_field(keys, part.partner);
      // The gene range is widened, never narrowed, by the fused blocks: a gene at 1000-5000 whose
      // first block starts at 900 gives 900-5000. Only the first and last block are looked at,
      // which takes them to be in ascending order.
      if (!part.blocks->empty()) {
        span.lo = std::min(span.lo, part.blocks->front().first);
        span.hi = std::max(span.hi, part.blocks->back().second);
      }
      spans.push_back(std::move(span));
    }
    for (const FusionReadRef& ref : row.read_refs) {
      auto entry = index.find(*ref.read);
      // A read without segments adds no rows, so the table can hold fewer reads than the counts in
      // the fusions table.
      if (entry == index.end()) continue;
      for (size_t s = 0; s < entry->second.size(); ++s) {
        const ChimericSegment& segment = *entry->second[s];
        table[0].append_string(row.fusion_id);
        table[1].append_string(ref.read->first);
        table[2].append_string(ref.read->second);
        table[3].append_bool(ref.spans_all);
        if (ref.isoform.fit == kNoIsoform) {
          table[4].append_null();
          table[5].append_null();
          table[6].append_null();
        } else {
          // Widened before adding 1, so the largest 32-bit index cannot wrap to 0 and slip past
          // the range check. The number is the one the isoforms table uses.
          QV_TRY(append_count(table[4], uint64_t{ref.isoform.isoform} + 1));
          // An index beyond the fusion's isoform list keeps its number but gets a null id.
          if (ref.isoform.isoform < row.isoforms->size()) table[5].append_string((*row.isoforms)[ref.isoform.isoform].isoform_id);
          else table[5].append_null();
          table[6].append_bool(ref.isoform.fit == kFitChain);
        }
        // Segments are numbered in the order write_fusion_parquet sorted them, which is by
        // position along the read.
        QV_TRY(append_count(table[7], s + 1));
        std::optional<size_t> part;
        int64_t kept_overlap = 0;
        for (size_t p = 0; p < spans.size(); ++p) {
          const PartSpan& span = spans[p];
          // Ranges that merely touch pass this test: a part at 100-200 and a segment at 200-300
          // give an overlap of 0.
          if (span.chromosome != segment.chromosome || span.lo > segment.ref_end || span.hi < segment.ref_start) continue;
          const int64_t overlap = std::min(span.hi, segment.ref_end) - std::max(span.lo, segment.ref_start);
          // The first match is taken even with overlap 0, which is why `part` is tested and not
          // the overlap alone. After that only a strictly larger overlap wins, so a tie stays with
          // the earlier part. A segment at 150-400 overlaps 100-200 by 50 and 250-500 by 150, and
          // goes to the second.
          if (!part || overlap > kept_overlap) {
            part = p;
            kept_overlap = overlap;
          }
        }
        // Null means that no part on the segment's chromosome reaches it; the segment is still
        // written.
        if (part) QV_TRY(append_count(table[8], *part + 1)); else table[8].append_null();
        table[9].append_string(segment.chromosome);
        table[10].append_bool(segment.reverse);
        table[11].append_bool(segment.supplementary);
        table[12].append_int32(segment.mapq);
        table[13].append(segment.ref_start);
        table[14].append(segment.ref_end);
        std::vector<int64_t> starts, ends;
        for (const FusionBlock& block : segment_blocks(segment)) {
          starts.push_back(block.first);
          ends.push_back(block.second);
        }
        table[15].append_list(starts);
        table[16].append_list(ends);
        table[17].append_int32(segment.query_start);
        table[18].append_int32(segment.query_end);
        table[19].append_int32(segment.read_length);
        table[20].append_bool(segment.placed);
      }
    }
  }
  return write_batch_to_parquet(fd, path, table);
}

// Writes one row per part of each isoform, repeating the isoform's own columns on every one. An
// isoform may cover just a stretch of the fusion's parts, beginning at first_part.
Status write_isoforms_table(int fd, const std::string& path, const std::vector<FusionRow>& rows,
                            const std::vector<std::string>& keys) {
  const TableSchema schema = {
      {"fusion_id", ColumnType::Utf8, false},     {"isoform", ColumnType::Int32, false},
      {"isoform_id", ColumnType::Utf8, false},    {"complete", ColumnType::Boolean, false},
      {"first_part", ColumnType::Int32, false},   {"last_part", ColumnType::Int32, false},
      {"reads", ColumnType::Int32, false},        {"part", ColumnType::Int32, false},
      {"gene_id", ColumnType::Utf8, false},       {"gene_name", ColumnType::Utf8, false},
      {"chromosome", ColumnType::Utf8, false},    {"strand", ColumnType::Utf8, false},
      {"block_starts", ColumnType::ListInt64, false}, {"block_ends", ColumnType::ListInt64, false},
      {"junction_in", ColumnType::Int64, true},   {"junction_out", ColumnType::Int64, true},
  };
  Table table(schema);
  for (const FusionRow& row : rows)
    for (size_t i = 0; i < row.isoforms->size(); ++i) {
      const FusionIsoform& isoform = (*row.isoforms)[i];
      const size_t m = isoform.part_blocks.size();
      // Checked before anything of this isoform is appended, because p below indexes the fusion's
      // parts directly. A first_part of 1 with two parts in a two-part fusion gives 3 > 2 and is
      // refused.
      if (isoform.first_part + m > row.parts.size())
        return CoreError::make(ErrorKind::DatabaseIntegrity, "fusion isoform part outside its fusion");
      for (size_t j = 0; j < m; ++j) {
        const size_t p = isoform.first_part + j;
        const FusionPart& part = row.parts[p];
        table[0].append_string(row.fusion_id);
        QV_TRY(append_count(table[1], i + 1));
        table[2].append_string(isoform.isoform_id);
        table[3].append_bool(isoform.first_part == 0 && m == row.parts.size());
        QV_TRY(append_count(table[4], uint64_t{isoform.first_part} + 1));
        // first_part counts from 0, so adding m gives the last part counting from 1: a first_part
        // of 1 with two parts is written as 2 to 3.
        QV_TRY(append_count(table[5], uint64_t{isoform.first_part} + m));
        QV_TRY(append_count(table[6], isoform.reads));
        QV_TRY(append_count(table[7], p + 1));
        for (size_t f = 0; f < 4; ++f) table[8 + f].append_string(collect_partner_fields({part.partner}, keys, f)[0]);
        std::vector<int64_t> starts, ends;
        for (const FusionBlock& block : isoform.part_blocks[j]) {
          starts.push_back(block.first);
          ends.push_back(block.second);
        }
        table[12].append_list(starts);
        table[13].append_list(ends);
        // Only junctions inside the isoform are given. At its outer ends the columns are null even
        // where the fusion itself continues, unlike in the parts table.
        if (j > 0 && part.junction_in) table[14].append(part.junction_in->position); else table[14].append_null();
        if (j + 1 < m && part.junction_out) table[15].append(part.junction_out->position); else table[15].append_null();
      }
    }
  return write_batch_to_parquet(fd, path, table);
}

}  // namespace

Status write_fusion_parquet(const std::string& prefix, uint64_t min_reads, const FusionCallResult& result,
                            const std::vector<ChimericSegment>& segments, ReplacingFiles& staged) {
  // These checks must come before build_rows, which indexes candidates, blocks and chain_reads by
  // constituent without testing the range.
  for (const MultiSegmentFusion& fusion : result.multi_segment_fusions) {
    for (size_t c : fusion.constituents)
      if (c >= result.candidates.size())
        return CoreError::make(ErrorKind::DatabaseIntegrity, "fusion junction candidate out of range");
    if (fusion.constituents.empty() || fusion.blocks.size() != fusion.constituents.size() + 1 ||
        fusion.chain_reads.size() != fusion.constituents.size() + 1)
      return CoreError::make(ErrorKind::DatabaseIntegrity, "multi-segment fusion with fewer parts than junctions");
  }
  // The index holds pointers into `segments`, so that vector must not be changed while the tables
  // are being written.
  SegmentIndex index;
  for (const ChimericSegment& segment : segments)
    index[DatasetRead(segment.dataset, segment.read_name)].push_back(&segment);
  for (auto& [key, list] : index)
    std::stable_sort(list.begin(), list.end(), [](const ChimericSegment* a, const ChimericSegment* b) {
      return std::tie(a->query_start, a->query_end, a->ref_start) < std::tie(b->query_start, b->query_end, b->ref_start);
    });
  const std::vector<FusionRow> rows = build_rows(min_reads, result, index);
  const std::string fusions = prefix + "_quilvane_fusions.parquet";
  // Each file is staged just before it is written, and an error returns before the next one is
  // added. Nothing is committed here; the caller does that once its remaining reports have
  // succeeded too.
  QV_ASSIGN_OR_RETURN(const int fusions_fd, staged.add(fusions));
  QV_TRY(write_fusions_table(fusions_fd, fusions, rows, result.partner_keys, result.datasets));
  const std::string parts = prefix + "_quilvane_fusion_parts.parquet";
  QV_ASSIGN_OR_RETURN(const int parts_fd, staged.add(parts));
  QV_TRY(write_parts_table(parts_fd, parts, rows, result.partner_keys));
  const std::string reads = prefix + "_quilvane_fusion_reads.parquet";
  QV_ASSIGN_OR_RETURN(const int reads_fd, staged.add(reads));
  QV_TRY(write_reads_table(reads_fd, reads, rows, result.partner_keys, index));
  const std::string isoforms = prefix + "_quilvane_fusion_isoforms.parquet";
  QV_ASSIGN_OR_RETURN(const int isoforms_fd, staged.add(isoforms));
  return write_isoforms_table(isoforms_fd, isoforms, rows, result.partner_keys);
}

}  // namespace quilvane
