// Tables the run writes by itself: abundance and the small-RNA transcripts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/strfmt.h"
#include "core/text_io.h"
#include "io/abundance_table.h"
#include "io/table_files.h"
#include "run/annotation_engine.h"

namespace quilvane {

// Writes two result files from in-memory maps, sorting the entries first so that row order does
// not depend on map order. Abundance counts become a Parquet table without zero counts, and the
// small-RNA transcripts become one JSON array ordered by id. The two functions share no state, and
// each hands back the status of its final write.
Status write_abundance(const std::string& path, const AbundanceCounts& counts) {
  std::vector<std::pair<const AbundanceKey*, int64_t>> rows;
  rows.reserve(counts.size());
  // The rows point at the map's own keys, so they hold only while `counts` is left unchanged.
  for (const auto& [key, count] : counts)
    if (count != 0) rows.emplace_back(&key, count);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.first->gene_id != b.first->gene_id) return a.first->gene_id < b.first->gene_id;
    if (a.first->transcript_id != b.first->transcript_id) return a.first->transcript_id < b.first->transcript_id;
    // Datasets are compared by their text, since comparing the pointers would order rows by
    // address.
    return *a.first->dataset < *b.first->dataset;
  });
  Table table(abundance_schema());
  for (TableColumn& column : table.columns) column.reserve(rows.size());
  for (const auto& [key, count] : rows) {
    table[0].append(key->gene_id);
    table[1].append(key->transcript_id);
    table[2].append_string(*key->dataset);
    table[3].append(count);
  }
  return write_batch_to_parquet(path, table);
}

Status write_small_rna_transcripts(const SmallRnaTable& table, const std::string& output_dir) {
  std::vector<std::pair<int64_t, SmallRna>> entries(table.by_transcript.begin(), table.by_transcript.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Each element is an [id, object] pair, so ids 7 and 9 give [[7,{...}],[9,{...}]] and no entries
  // give [].
  std::string text = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [id, rna] = entries[i];
    if (i > 0) text += ',';
    text += strfmt("[{},{\"lo\":{},\"hi\":{},\"minus\":{},\"nested\":{}}]", id, rna.lo, rna.hi,
                   rna.minus ? "true" : "false", rna.nested ? "true" : "false");
  }
  text += ']';
  std::string path = output_dir;
  // An empty directory gets no slash, which would turn the relative file name into one at the
  // root.
  if (!path.empty() && path.back() != '/') path += '/';
  path += results_files::kSmallRnaTranscripts;
  return write_whole_file(path, text);
}

}  // namespace quilvane
