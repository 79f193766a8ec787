// Tables the run writes by itself: abundance, chimeric segments and the
// small-RNA transcripts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/strfmt.h"
#include "core/text_io.h"
#include "io/table_files.h"
#include "run/annotation_engine.h"

namespace quilvane {

Status write_abundance(const std::string& path, const AbundanceCounts& counts) {
  std::vector<std::pair<const AbundanceKey*, int64_t>> rows;
  rows.reserve(counts.size());
  for (const auto& [key, count] : counts)
    if (count != 0) rows.emplace_back(&key, count);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.first->gene_id != b.first->gene_id) return a.first->gene_id < b.first->gene_id;
    if (a.first->transcript_id != b.first->transcript_id) return a.first->transcript_id < b.first->transcript_id;
    return *a.first->dataset < *b.first->dataset;
  });
  static const TableSchema schema = {
      {"gene_id", ColumnType::Int64, false},
      {"transcript_id", ColumnType::Int64, false},
      {"dataset", ColumnType::Utf8, false},
      {"count", ColumnType::Int64, false},
  };
  Table table(schema);
  for (TableColumn& column : table.columns) column.reserve(rows.size());
  for (const auto& [key, count] : rows) {
    table[0].append(key->gene_id);
    table[1].append(key->transcript_id);
    table[2].append_string(*key->dataset);
    table[3].append(count);
  }
  return write_batch_to_parquet(path, table);
}

Result<uint64_t> write_chimeric_segments(const std::string& path, std::span<const ChimericSegment> segments) {
  static const TableSchema schema = {
      {"read_name", ColumnType::Utf8, false},   {"dataset", ColumnType::Utf8, false},
      {"chromosome", ColumnType::Utf8, false},  {"reverse", ColumnType::Boolean, false},
      {"supplementary", ColumnType::Boolean, false}, {"mapq", ColumnType::Int32, false},
      {"ref_start", ColumnType::Int64, false},  {"ref_end", ColumnType::Int64, false},
      {"query_start", ColumnType::Int32, false}, {"query_end", ColumnType::Int32, false},
      {"read_length", ColumnType::Int32, false}, {"introns", ColumnType::Utf8, false},
  };
  QV_ASSIGN_OR_RETURN(StreamedTableWriter writer, open_table_writer(path, schema));
  for (size_t done = 0; done < segments.size();) {
    const size_t take = std::min(kChimericBatchRows, segments.size() - done);
    Table table(schema);
    for (TableColumn& column : table.columns) column.reserve(take);
    for (const ChimericSegment& segment : segments.subspan(done, take)) {
      table[0].append_string(segment.read_name);
      table[1].append_string(segment.dataset);
      table[2].append_string(segment.chromosome);
      table[3].append_bool(segment.reverse);
      table[4].append_bool(segment.supplementary);
      table[5].append_int32(segment.mapq);
      table[6].append(segment.ref_start);
      table[7].append(segment.ref_end);
      table[8].append_int32(segment.query_start);
      table[9].append_int32(segment.query_end);
      table[10].append_int32(segment.read_length);
      std::string introns;
      for (size_t i = 0; i < segment.introns.size(); ++i) {
        if (i > 0) introns += ',';
        introns += std::to_string(segment.introns[i]);
      }
      table[11].append_string(introns);
    }
    QV_TRY(writer.write(table));
    done += take;
  }
  QV_ASSIGN_OR_RETURN(uint64_t written, close_table_writer(std::move(writer)));
  (void)written;
  return static_cast<uint64_t>(segments.size());
}

Status write_small_rna_transcripts(const SmallRnaTable& table, const std::string& output_dir) {
  std::vector<std::pair<int64_t, SmallRna>> entries(table.by_transcript.begin(), table.by_transcript.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [id, rna] = entries[i];
    if (i > 0) text += ',';
    text += strfmt("[{},{\"lo\":{},\"hi\":{},\"minus\":{},\"nested\":{}}]", id, rna.lo, rna.hi,
                   rna.minus ? "true" : "false", rna.nested ? "true" : "false");
  }
  text += ']';
  std::string path = output_dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += results_files::kSmallRnaTranscripts;
  return write_whole_file(path, text);
}

}  // namespace quilvane
