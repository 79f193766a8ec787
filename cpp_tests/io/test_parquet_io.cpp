// The table I/O layer: writer settings and writers, readers
//, annotation rows, model tables,
// hyperedges and counters.json.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "io/json_io.h"
#include "io/parquet_io.h"
#include "test_support.h"

using namespace quilvane;
using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

template <typename T>
T must(Result<T> result) {
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : format_core_error(result.error()));
  return std::move(result).value();
}

void expect_ok(const Status& status) {
  EXPECT_TRUE(status.ok()) << (status.ok() ? "" : format_core_error(status.error()));
}

Table int_table(int64_t rows) {
  Table table({{"x", ColumnType::Int64, false}});
  table[0].int64s.resize(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) table[0].int64s[static_cast<size_t>(i)] = i;
  return table;
}

SharedText text(const std::string& value) { return std::make_shared<const std::string>(value); }

}  // namespace

// ---------------------------------------------------------------------------
// Table model
// ---------------------------------------------------------------------------

TEST(TableModel, AppendersAndValidity) {
  TableColumn names("name", ColumnType::Utf8, true);
  names.append_string("a");
  names.append_null();
  names.append_string("");
  EXPECT_EQ(names.length(), 3u);
  EXPECT_TRUE(names.is_valid(0));
  EXPECT_TRUE(names.is_null(1));
  EXPECT_TRUE(names.is_valid(2));
  EXPECT_TRUE(names.has_nulls());

  TableColumn lists("l", ColumnType::ListInt64);
  EXPECT_EQ(lists.length(), 0u);
  lists.append_list(std::vector<int64_t>{1, 2});
  lists.append_list(std::vector<int64_t>{});
  lists.append_list(std::vector<int64_t>{7});
  ASSERT_EQ(lists.length(), 3u);
  EXPECT_EQ(lists.list_at(0).size(), 2u);
  EXPECT_EQ(lists.list_at(1).size(), 0u);
  EXPECT_EQ(lists.list_at(2)[0], 7);
  EXPECT_FALSE(lists.has_nulls());

  Table a(genes_schema());
  EXPECT_EQ(a.num_columns(), 6u);
  EXPECT_EQ(a.num_rows(), 0);
  EXPECT_EQ(a.schema(), genes_schema());
  EXPECT_NE(a.find("strand"), nullptr);
  EXPECT_EQ(a.find("nothing"), nullptr);
}

// ---------------------------------------------------------------------------
// Writer settings and the one-shot writer
// ---------------------------------------------------------------------------

TEST(ParquetWriter, ZeroRowTableIsAValidFile) {
  TempDir dir;
  const std::string path = dir.file("empty.parquet");
  expect_ok(write_batch_to_parquet(path, Table(hyperedges_schema())));
  ParquetFileInfo info = must(inspect_parquet_file(path));
  EXPECT_EQ(info.num_rows, 0);
  EXPECT_EQ(info.metadata_keys, std::vector<std::string>{"ARROW:schema"});
  EXPECT_EQ(must(read_parquet_schema(path)), hyperedges_schema());
  EXPECT_TRUE(must(read_parquet_batches(path)).empty());
  Table back = must(read_parquet_table(path));
  EXPECT_EQ(back.num_rows(), 0);
  EXPECT_EQ(back.schema(), hyperedges_schema());
}

TEST(ParquetWriter, StandardSettingsInTheFooter) {
  TempDir dir;
  const std::string path = dir.file("t.parquet");
  Table table(hyperedges_schema());
  for (int i = 0; i < 3000; ++i) {
    table[0].append(i);
    table[1].append(i / 3);
    table[2].append_string("chr1");
    table[3].append_string(i % 2 ? "-" : "+");
    table[4].append_int32(1);
    table[5].append_list(std::vector<int64_t>{i, i + 1});
    table[6].append_list(std::vector<int64_t>{100 * i, 100 * i + 50});
    table[7].append_list(std::vector<int64_t>{i});
  }
  expect_ok(write_batch_to_parquet(path, table));
  ParquetFileInfo info = must(inspect_parquet_file(path));
  EXPECT_EQ(info.num_rows, 3000);
  EXPECT_EQ(info.row_group_rows, std::vector<int64_t>{3000});
  EXPECT_EQ(info.metadata_keys, std::vector<std::string>{"ARROW:schema"});
  EXPECT_EQ(info.data_page_version, 1);
  EXPECT_TRUE(info.statistics_present);
  EXPECT_TRUE(info.has_page_index);
  EXPECT_NE(info.created_by.find("parquet-cpp"), std::string::npos) << info.created_by;
  ASSERT_EQ(info.leaf_paths.size(), 8u);
  EXPECT_EQ(info.leaf_paths[5], "vertices.list.item");
  EXPECT_EQ(info.leaf_paths[6], "positions.list.item");
  EXPECT_EQ(info.leaf_paths[7], "edges.list.item");
  for (size_t c = 0; c < 5; ++c) EXPECT_TRUE(info.leaf_required[c]) << c;
  EXPECT_FALSE(info.leaf_required[5]);  // the list element is declared nullable
  for (const std::string& codec : info.column_codecs) EXPECT_EQ(codec, "ZSTD");
}

TEST(ParquetWriter, UncompressedSettingReportsNoCompression) {
  TempDir dir;
  Table table({{"transcript_id", ColumnType::Int64, false},
               {"parent_id", ColumnType::Int64, false},
               {"compatible", ColumnType::Boolean, false}});
  for (int i = 0; i < 10; ++i) {
    table[0].append(i);
    table[1].append(i + 100);
    table[2].append_bool(i % 3 == 0);
  }
  expect_ok(write_batch_to_parquet(dir.file("end_variants.parquet"), table, Compression::Uncompressed));
  expect_ok(write_batch_to_parquet(dir.file("other.parquet"), table));
  ParquetFileInfo plain = must(inspect_parquet_file(dir.file("end_variants.parquet")));
  ParquetFileInfo zstd = must(inspect_parquet_file(dir.file("other.parquet")));
  ASSERT_EQ(plain.column_codecs.size(), 3u);
  for (const std::string& codec : plain.column_codecs) EXPECT_EQ(codec, "UNCOMPRESSED");
  for (const std::string& codec : zstd.column_codecs) EXPECT_EQ(codec, "ZSTD");
  Table back = must(read_parquet_table(dir.file("end_variants.parquet")));
  EXPECT_EQ(back[2].bools, table[2].bools);
}

TEST(ParquetWriter, RowGroupsOfAtMostOneMebiRow) {
  TempDir dir;
  const std::string path = dir.file("big.parquet");
  expect_ok(write_batch_to_parquet(path, int_table(1048577)));
  ParquetFileInfo info = must(inspect_parquet_file(path));
  EXPECT_EQ(info.row_group_rows, (std::vector<int64_t>{1048576, 1}));
  // Read back in batches of at most 1,024 rows, over both row groups, in order.
  ParquetBatchReader reader = must(open_parquet_batch_reader(path));
  EXPECT_EQ(reader.total_rows(), 1048577);
  int64_t expected = 0;
  size_t batches = 0;
  while (true) {
    std::optional<Table> batch = must(reader.next());
    if (!batch) break;
    ++batches;
    EXPECT_LE(batch->num_rows(), kReadBatchSize);
    for (int64_t value : (*batch)[0].int64s) ASSERT_EQ(value, expected++);
  }
  EXPECT_EQ(expected, 1048577);
  EXPECT_GE(batches, 1025u);
}

TEST(ParquetWriter, OverwriteReplacesContentsAndModeIs0666) {
  TempDir dir;
  const std::string path = dir.file("t.parquet");
  const mode_t old_mask = umask(0);
  expect_ok(write_batch_to_parquet(path, int_table(100)));
  umask(old_mask);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  expect_ok(write_batch_to_parquet(path, int_table(3)));
  Table back = must(read_parquet_table(path));
  EXPECT_EQ(back[0].int64s, (std::vector<int64_t>{0, 1, 2}));
}

TEST(ParquetWriter, MissingDirectoryIsAnIoError) {
  TempDir dir;
  Status status = write_batch_to_parquet(dir.file("no/such/dir/t.parquet"), int_table(1));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::Io);
  EXPECT_EQ(format_core_error(status.error()),
            "IO error: " + dir.file("no/such/dir/t.parquet") + ": No such file or directory");

  Result<StreamedTableWriter> writer = open_table_writer(dir.file("no/dir/t.parquet"), annotations_schema());
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().kind, ErrorKind::Io);

  Status novel = write_novel_genes(dir.file("missing/novel_genes.parquet"), std::vector<NovelGene>{});
  ASSERT_FALSE(novel.ok());
  EXPECT_EQ(novel.error().kind, ErrorKind::Io);
}

TEST(ParquetWriter, NullInNonNullableColumnIsAnArrowErrorAndLeavesNoFile) {
  TempDir dir;
  Table table({{"x", ColumnType::Int64, false}});
  table[0].append(1);
  table[0].append_null();
  const std::string path = dir.file("bad.parquet");
  Status status = write_batch_to_parquet(path, table);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::Arrow);
  EXPECT_FALSE(fs::exists(path));

  Table ragged({{"a", ColumnType::Int64, false}, {"b", ColumnType::Int64, false}});
  ragged[0].append(1);
  Status mismatch = write_batch_to_parquet(path, ragged);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind, ErrorKind::Arrow);
}

TEST(ParquetWriter, EveryColumnTypeRoundTripsWithNulls) {
  TempDir dir;
  const std::string path = dir.file("all.parquet");
  Table table({{"i64", ColumnType::Int64, true},
               {"i32", ColumnType::Int32, true},
               {"f64", ColumnType::Float64, true},
               {"flag", ColumnType::Boolean, true},
               {"text", ColumnType::Utf8, true},
               {"list", ColumnType::ListInt64, true},
               {"u32", ColumnType::UInt32, true},
               {"u64", ColumnType::UInt64, false}});
  for (int i = 0; i < 2500; ++i) {
    table[7].append_uint64(18446744073709551615ULL - static_cast<uint64_t>(i));
    if (i % 7 == 0) {
      for (size_t c = 0; c < 7; ++c) table[c].append_null();
      continue;
    }
    table[0].append(-i * 1000000007LL);
    table[1].append_int32(-i);
    table[2].append_float64(i * 0.25);
    table[3].append_bool(i % 2 == 0);
    table[4].append_string(i % 5 == 0 ? "" : "v" + std::to_string(i));
    std::vector<int64_t> values(static_cast<size_t>(i % 4), i);
    table[5].append_list(values);
    table[6].append_uint32(4000000000u + static_cast<uint32_t>(i));
  }
  expect_ok(write_batch_to_parquet(path, table));
  Table back = must(read_parquet_table(path));
  ASSERT_EQ(back.num_rows(), 2500);
  EXPECT_EQ(back.schema(), table.schema());
  EXPECT_EQ(back[0].int64s, table[0].int64s);
  EXPECT_EQ(back[1].int32s, table[1].int32s);
  EXPECT_EQ(back[2].float64s, table[2].float64s);
  EXPECT_EQ(back[3].bools, table[3].bools);
  EXPECT_EQ(back[4].strings, table[4].strings);
  EXPECT_EQ(back[5].list_offsets, table[5].list_offsets);
  EXPECT_EQ(back[5].list_values, table[5].list_values);
  EXPECT_EQ(back[6].uint32s, table[6].uint32s);
  EXPECT_EQ(back[7].uint64s, table[7].uint64s);
  for (size_t c = 0; c < 8; ++c) EXPECT_EQ(back[c].validity, table[c].validity) << c;
  EXPECT_TRUE(back[4].is_valid(5));  // "" stays a value, not a null
  EXPECT_TRUE(back[4].is_null(7));
}

// ---------------------------------------------------------------------------
// Streamed writer
// ---------------------------------------------------------------------------

TEST(StreamedWriter, CountsRowsAcrossBatches) {
  TempDir dir;
  const std::string path = dir.file("s.parquet");
  StreamedTableWriter writer = must(open_table_writer(path, {{"x", ColumnType::Int64, false}}));
  EXPECT_TRUE(writer.is_open());
  EXPECT_EQ(writer.rows_written(), 0u);
  expect_ok(writer.write(int_table(700)));
  expect_ok(append_table_batch(writer, int_table(0)));
  expect_ok(writer.write(int_table(500)));
  EXPECT_EQ(writer.rows_written(), 1200u);
  // A batch of another schema is refused.
  Status wrong = writer.write(Table(annotations_schema()));
  EXPECT_FALSE(wrong.ok());
  EXPECT_EQ(must(close_table_writer(std::move(writer))), 1200u);
  Table back = must(read_parquet_table(path));
  EXPECT_EQ(back.num_rows(), 1200);
  EXPECT_EQ(back[0].int64s[699], 699);
  EXPECT_EQ(back[0].int64s[700], 0);
  EXPECT_EQ(must(inspect_parquet_file(path)).row_group_rows, std::vector<int64_t>{1200});
}

TEST(StreamedWriter, ClosingWithoutBatchesLeavesAValidEmptyTable) {
  TempDir dir;
  const std::string path = dir.file("annotations.parquet");
  StreamedTableWriter writer = must(open_table_writer(path, annotations_schema()));
  EXPECT_EQ(must(close_annotation_writer(std::move(writer))), 0u);
  EXPECT_EQ(must(inspect_parquet_file(path)).num_rows, 0);
  EXPECT_EQ(must(read_parquet_schema(path)), annotations_schema());
}

TEST(StreamedWriter, UncompressedStreamedWriter) {
  TempDir dir;
  const std::string path = dir.file("u.parquet");
  StreamedTableWriter writer = must(open_table_writer(path, {{"x", ColumnType::Int64, false}}, Compression::Uncompressed));
  expect_ok(writer.write(int_table(10)));
  EXPECT_EQ(must(close_table_writer(std::move(writer))), 10u);
  EXPECT_EQ(must(inspect_parquet_file(path)).column_codecs, std::vector<std::string>{"UNCOMPRESSED"});
}

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

TEST(ParquetReader, ErrorsByKind) {
  TempDir dir;
  Result<std::vector<Table>> missing = read_parquet_batches(dir.file("missing.parquet"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  EXPECT_EQ(format_core_error(missing.error()),
            "IO error: " + dir.file("missing.parquet") + ": No such file or directory");

  std::ofstream(dir.file("text.parquet")) << "this is not a parquet file at all";
  Result<std::vector<Table>> not_parquet = read_parquet_batches(dir.file("text.parquet"));
  ASSERT_FALSE(not_parquet.ok());
  EXPECT_EQ(not_parquet.error().kind, ErrorKind::Parquet);
  EXPECT_EQ(format_core_error(not_parquet.error()).rfind("Parquet IO error: ", 0), 0u);
}

TEST(ParquetReader, DamagedDataPageIsAnArrowError) {
  TempDir dir;
  const std::string path = dir.file("t.parquet");
  Table table({{"s", ColumnType::Utf8, false}});
  for (int i = 0; i < 5000; ++i) table[0].append_string("value number " + std::to_string(i * 7919));
  expect_ok(write_batch_to_parquet(path, table, Compression::Uncompressed));
  // Overwrite the middle of the data pages, leaving the footer intact.
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(2000);
    const std::string junk(4000, '\xff');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  Result<std::vector<Table>> read = read_parquet_batches(path);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, ErrorKind::Arrow);
}

TEST(ParquetReader, ProjectionOfRootColumns) {
  TempDir dir;
  const std::string path = dir.file("h.parquet");
  Hyperedge record;
  record.chromosome = "chr2";
  record.vertices = {3, 4};
  record.positions = {1000, 1500};
  record.edges = {2};
  record.transcript_id = 9;
  record.gene_id = 4;
  expect_ok(write_hyperedges_table(path, std::vector<Hyperedge>{record}));
  std::vector<Table> batches = must(read_parquet_batches(path, {6, 0}));
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].num_columns(), 2u);
  EXPECT_EQ(batches[0][0].name, "positions");
  EXPECT_EQ(batches[0][0].list_values, (std::vector<int64_t>{1000, 1500}));
  EXPECT_EQ(batches[0][1].name, "transcript_id");
  EXPECT_EQ(batches[0][1].int64s, std::vector<int64_t>{9});
  EXPECT_FALSE(read_parquet_batches(path, {8}).ok());
}

// ---------------------------------------------------------------------------
// Annotation rows
// ---------------------------------------------------------------------------

TEST(AnnotationRows, SchemaAndEmptyBatch) {
  const TableSchema& schema = annotations_schema();
  ASSERT_EQ(schema.size(), 5u);
  const char* names[] = {"id", "annot_name", "source", "attribute", "value"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(schema[i].name, names[i]);
    EXPECT_FALSE(schema[i].nullable);
    EXPECT_EQ(schema[i].type, i == 0 ? ColumnType::Int64 : ColumnType::Utf8);
  }
  Table empty = annotation_rows_to_table(std::vector<AnnotationRow>{});
  EXPECT_EQ(empty.num_rows(), 0);
  EXPECT_EQ(empty.schema(), schema);
  TempDir dir;
  expect_ok(write_annotation_table(dir.file("a.parquet"), std::vector<AnnotationRow>{}));
  EXPECT_EQ(must(inspect_parquet_file(dir.file("a.parquet"))).num_rows, 0);
}

TEST(AnnotationRows, DuplicatesKeptInOrderAndEmptyValueIsNotNull) {
  SharedText name = text("GRCh38"), source = text("Quilvane"), attr = text("gene_status");
  std::vector<AnnotationRow> rows = {
      {5, name, source, attr, text("KNOWN")},
      {5, name, source, attr, text("NOVEL")},
      {6, name, source, text("gene_name"), text("")},
  };
  TempDir dir;
  const std::string path = dir.file("annotations.parquet");
  StreamedTableWriter writer = must(open_table_writer(path, annotations_schema()));
  expect_ok(append_annotation_rows(writer, rows));
  expect_ok(append_annotation_rows(writer, std::span<const AnnotationRow>(rows).subspan(0, 1)));
  EXPECT_EQ(must(close_annotation_writer(std::move(writer))), 4u);
  Table back = must(read_parquet_table(path));
  ASSERT_EQ(back.num_rows(), 4);
  EXPECT_EQ(back[0].int64s, (std::vector<int64_t>{5, 5, 6, 5}));
  EXPECT_EQ(back[4].strings, (std::vector<std::string>{"KNOWN", "NOVEL", "", "KNOWN"}));
  EXPECT_TRUE(back[4].validity.empty());
  EXPECT_EQ(back[1].strings[2], "GRCh38");
  EXPECT_EQ(back[2].strings[2], "Quilvane");

  // The one-shot form and the generic table form write the same rows.
  expect_ok(write_batch_to_parquet(dir.file("b.parquet"), annotation_rows_to_table(rows)));
  Table generic = must(read_parquet_table(dir.file("b.parquet")));
  EXPECT_EQ(generic[3].strings, (std::vector<std::string>{"gene_status", "gene_status", "gene_name"}));
  EXPECT_EQ(must(inspect_parquet_file(dir.file("b.parquet"))).metadata_keys,
            std::vector<std::string>{"ARROW:schema"});
}

TEST(AnnotationRows, WriterOfAnotherSchemaRefusesAnnotationRows) {
  TempDir dir;
  StreamedTableWriter writer = must(open_table_writer(dir.file("x.parquet"), {{"x", ColumnType::Int64, false}}));
  std::vector<AnnotationRow> rows = {{1, text("a"), text("b"), text("c"), text("d")}};
  EXPECT_FALSE(append_annotation_rows(writer, rows).ok());
  EXPECT_EQ(must(close_table_writer(std::move(writer))), 0u);
}

// ---------------------------------------------------------------------------
// Model tables
// ---------------------------------------------------------------------------

TEST(ModelTables, ColumnLayouts) {
  auto names = [](const TableSchema& schema) {
    std::vector<std::string> out;
    for (const ColumnSpec& spec : schema) out.push_back(spec.name);
    return out;
  };
  EXPECT_EQ(names(locations_schema()), (std::vector<std::string>{"location_id", "chromosome", "position"}));
  EXPECT_EQ(names(edges_schema()), (std::vector<std::string>{"edge_id", "v1", "v2", "edge_type", "strand"}));
  EXPECT_EQ(names(genes_schema()),
            (std::vector<std::string>{"gene_id", "gene_name", "chromosome", "start", "end", "strand"}));
  EXPECT_EQ(names(transcripts_schema()),
            (std::vector<std::string>{"transcript_id", "gene_id", "transcript_name", "start_exon", "jn_path",
                                      "end_exon", "start_vertex", "end_vertex", "n_exons", "chromosome",
                                      "start_pos", "end_pos"}));
  EXPECT_EQ(names(hyperedges_schema()),
            (std::vector<std::string>{"transcript_id", "gene_id", "chromosome", "strand", "n_exons", "vertices",
                                      "positions", "edges"}));
  EXPECT_TRUE(genes_schema()[1].nullable);
  EXPECT_TRUE(transcripts_schema()[2].nullable);
  EXPECT_TRUE(transcripts_schema()[4].nullable);
  EXPECT_EQ(transcripts_schema()[8].type, ColumnType::Int32);
  int nullable = 0;
  for (const TableSchema* schema : {&locations_schema(), &edges_schema(), &genes_schema(), &transcripts_schema()})
    for (const ColumnSpec& spec : *schema) nullable += spec.nullable;
  EXPECT_EQ(nullable, 3);
}

TEST(ModelTables, NovelAndReferenceFormsShareOneSchema) {
  TempDir dir;
  expect_ok(write_genes_table(dir.file("genes.parquet"),
                              std::vector<GeneRow>{{1, std::string("DDX11L1"), "chr1", 11869, 14409, "+"}}));
  expect_ok(write_novel_genes(dir.file("novel_genes.parquet"),
                              std::vector<NovelGene>{{2, "chr1", 100, 200, true}, {3, "chr2", 5, 9, false}}));
  expect_ok(write_transcripts_table(dir.file("transcripts.parquet"), std::vector<TranscriptRow>{}));
  expect_ok(write_novel_transcripts(dir.file("novel_transcripts.parquet"), std::vector<NovelTranscript>{}));
  expect_ok(write_edges_table(dir.file("edges.parquet"), std::vector<EdgeRow>{{1, 1, 2, "exon", "+"}}));
  expect_ok(write_novel_edges(dir.file("novel_edges.parquet"), std::vector<NovelEdge>{}));
  expect_ok(write_locations_table(dir.file("locations.parquet"), std::vector<LocationRow>{{1, "chr1", 11869}}));
  expect_ok(write_novel_locations(dir.file("novel_locations.parquet"), std::vector<NovelLocation>{{9, "chr3", 77}}));
  for (const char* table : {"genes", "transcripts", "edges", "locations"}) {
    const std::string name(table);
    EXPECT_EQ(must(read_parquet_schema(dir.file(name + ".parquet"))),
              must(read_parquet_schema(dir.file("novel_" + name + ".parquet"))))
        << table;
  }
  EXPECT_EQ(must(read_parquet_schema(dir.file("genes.parquet"))), genes_schema());
  EXPECT_EQ(must(read_parquet_schema(dir.file("transcripts.parquet"))), transcripts_schema());

  Table genes = must(read_parquet_table(dir.file("novel_genes.parquet")));
  ASSERT_EQ(genes.num_rows(), 2);
  EXPECT_EQ(genes[5].strings, (std::vector<std::string>{"-", "+"}));
  EXPECT_TRUE(genes[1].is_null(0));
  EXPECT_TRUE(genes[1].is_null(1));
  EXPECT_EQ(genes[2].strings[1], "chr2");
  Table reference = must(read_parquet_table(dir.file("genes.parquet")));
  EXPECT_EQ(reference[1].strings[0], "DDX11L1");
  EXPECT_TRUE(reference[1].is_valid(0));
  EXPECT_EQ(must(read_parquet_table(dir.file("novel_locations.parquet")))[2].int64s, std::vector<int64_t>{77});
}

TEST(ModelTables, NovelEdgesRenderFlags) {
  TempDir dir;
  std::vector<NovelEdge> edges = {{5, 10, 11, true, false}, {5, 12, 13, false, true}, {7, 1, 2, false, false}};
  expect_ok(write_novel_edges(dir.file("novel_edges.parquet"), edges));
  Table back = must(read_parquet_table(dir.file("novel_edges.parquet")));
  ASSERT_EQ(back.num_rows(), 3);  // written as given: no deduplication here
  EXPECT_EQ(back[0].int64s, (std::vector<int64_t>{5, 5, 7}));
  EXPECT_EQ(back[1].int64s, (std::vector<int64_t>{10, 12, 1}));
  EXPECT_EQ(back[3].strings, (std::vector<std::string>{"intron", "exon", "exon"}));
  EXPECT_EQ(back[4].strings, (std::vector<std::string>{"+", "-", "+"}));
}

TEST(ModelTables, NovelTranscriptsJunctionPathAndNames) {
  TempDir dir;
  NovelTranscript single{1, 2, 30, 30, 100, 101, 1000, 1500, 1, "chr1", std::nullopt};
  NovelTranscript multi{2, 2, 16, 20, 100, 107, 1000, 5000, 3, "chr1", std::string("17,18,19")};
  expect_ok(write_novel_transcripts(dir.file("t.parquet"), std::vector<NovelTranscript>{single, multi}));
  Table back = must(read_parquet_table(dir.file("t.parquet")));
  ASSERT_EQ(back.num_rows(), 2);
  EXPECT_TRUE(back[2].is_null(0));
  EXPECT_TRUE(back[2].is_null(1));
  EXPECT_TRUE(back[4].is_null(0));
  EXPECT_EQ(back[4].strings[1], "17,18,19");
  EXPECT_EQ(back[3].int64s, (std::vector<int64_t>{30, 16}));
  EXPECT_EQ(back[5].int64s, (std::vector<int64_t>{30, 20}));
  EXPECT_EQ(back[6].int64s, (std::vector<int64_t>{100, 100}));
  EXPECT_EQ(back[7].int64s, (std::vector<int64_t>{101, 107}));
  EXPECT_EQ(back[8].int32s, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(back[10].int64s, (std::vector<int64_t>{1000, 1000}));
  EXPECT_EQ(back[11].int64s, (std::vector<int64_t>{1500, 5000}));
}

TEST(ModelTables, ManyNovelTranscriptsInBatchesOfAMillion) {
  TempDir dir;
  const std::string path = dir.file("novel_transcripts.parquet");
  std::vector<NovelTranscript> transcripts(2500000);
  for (size_t i = 0; i < transcripts.size(); ++i) {
    NovelTranscript& t = transcripts[i];
    t.transcript_id = static_cast<int64_t>(i) + 1;
    t.gene_id = static_cast<int64_t>(i / 4);
    t.chromosome = "chr1";
    t.n_exons = 2;
    if (i % 2) t.jn_path = std::to_string(i);
  }
  expect_ok(write_novel_transcripts(path, transcripts));
  ParquetFileInfo info = must(inspect_parquet_file(path));
  EXPECT_EQ(info.num_rows, 2500000);
  EXPECT_EQ(info.row_group_rows, (std::vector<int64_t>{1048576, 1048576, 402848}));
  std::vector<Table> batches = must(read_parquet_batches(path, {0, 4}));
  int64_t expected = 1;
  for (const Table& batch : batches)
    for (size_t r = 0; r < static_cast<size_t>(batch.num_rows()); ++r) {
      ASSERT_EQ(batch[0].int64s[r], expected);
      ASSERT_EQ(batch[1].is_null(r), expected % 2 == 1);
      ++expected;
    }
  EXPECT_EQ(expected, 2500001);
}

// ---------------------------------------------------------------------------
// Hyperedges
// ---------------------------------------------------------------------------

TEST(HyperedgeTable, RowsAndListColumns) {
  TempDir dir;
  const std::string path = dir.file("hyperedges.parquet");
  std::vector<Hyperedge> records(4);
  records[0] = {"chr1", {3, 4}, {1000, 1500}, {2}, 11, 5, false};
  records[1] = {"chr1", {5, 6, 7}, {1, 2, 3}, {8, 9}, 12, 5, true};
  records[2] = {"chr2", {}, {}, {}, 13, 6, false};
  records[3] = {"chr2", {1, 2, 3, 4}, {10, 20, 30, 40}, {1, 2, 3}, 14, 6, true};
  expect_ok(write_hyperedges_table(path, records));
  Table back = must(read_parquet_table(path));
  ASSERT_EQ(back.num_rows(), 4);
  EXPECT_EQ(back.schema(), hyperedges_schema());
  EXPECT_EQ(back[0].int64s, (std::vector<int64_t>{11, 12, 13, 14}));
  EXPECT_EQ(back[1].int64s, (std::vector<int64_t>{5, 5, 6, 6}));
  EXPECT_EQ(back[3].strings, (std::vector<std::string>{"+", "-", "+", "-"}));
  EXPECT_EQ(back[4].int32s, (std::vector<int32_t>{1, 1, 0, 2}));
  // Column 5 is vertices, column 6 positions, column 7 edges.
  EXPECT_EQ(std::vector<int64_t>(back[5].list_at(0).begin(), back[5].list_at(0).end()),
            (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(std::vector<int64_t>(back[6].list_at(0).begin(), back[6].list_at(0).end()),
            (std::vector<int64_t>{1000, 1500}));
  EXPECT_EQ(std::vector<int64_t>(back[7].list_at(0).begin(), back[7].list_at(0).end()), std::vector<int64_t>{2});
  EXPECT_EQ(back[5].list_at(2).size(), 0u);
  EXPECT_EQ(back[6].list_at(2).size(), 0u);
  EXPECT_EQ(back[7].list_at(2).size(), 0u);
  EXPECT_TRUE(back[5].validity.empty());

  expect_ok(write_hyperedges_table(dir.file("novel_hyperedges.parquet"), std::vector<Hyperedge>{}));
  EXPECT_EQ(must(read_parquet_schema(dir.file("novel_hyperedges.parquet"))), must(read_parquet_schema(path)));
  EXPECT_EQ(must(inspect_parquet_file(dir.file("novel_hyperedges.parquet"))).num_rows, 0);
}

// ---------------------------------------------------------------------------
// Annotation-directory readers
// ---------------------------------------------------------------------------

TEST(AnnotationReaders, GenesTableStrandAndOrder) {
  TempDir dir;
  const std::string path = dir.file("genes.parquet");
  expect_ok(write_genes_table(path, std::vector<GeneRow>{{4, std::string("A"), "chr1", 10, 20, "+"},
                                                          {2, std::nullopt, "chr2", 30, 40, "-"},
                                                          {9, std::string("C"), "chr1", 50, 60, "."},
                                                          {1, std::string("D"), "chr3", 70, 80, ""}}));
  std::vector<GeneInterval> genes = must(read_genes_table(path));
  ASSERT_EQ(genes.size(), 4u);
  EXPECT_EQ(genes[0].gene_id, 4);
  EXPECT_EQ(genes[0].chromosome, "chr1");
  EXPECT_EQ(genes[0].start, 10);
  EXPECT_EQ(genes[0].end, 20);
  EXPECT_EQ(genes[0].strand, Strand::Plus);
  EXPECT_EQ(genes[1].strand, Strand::Minus);
  EXPECT_EQ(genes[2].strand, Strand::Minus);  // "."
  EXPECT_EQ(genes[3].strand, Strand::Minus);  // ""
  EXPECT_EQ(genes[3].chromosome, "chr3");
}

TEST(AnnotationReaders, GeneBiotypesFirstRowWins) {
  TempDir dir;
  const std::string path = dir.file("gene_annotations.parquet");
  SharedText a = text("GRCh38"), s = text("gencode");
  std::vector<AnnotationRow> rows = {
      {7, a, s, text("gene_name"), text("X")},         {7, a, s, text("gene_biotype"), text("lncRNA")},
      {7, a, s, text("gene_type"), text("protein_coding")}, {8, a, s, text("gene_type"), text("miRNA")},
      {9, a, s, text("Gene_type"), text("nope")},
  };
  expect_ok(write_annotation_table(path, rows));
  GeneBiotypes biotypes = must(read_gene_biotypes(path));
  EXPECT_EQ(biotypes.size(), 2u);
  EXPECT_EQ(biotypes.at(7), "lncRNA");
  EXPECT_EQ(biotypes.at(8), "miRNA");
}

TEST(AnnotationReaders, GeneBoundariesLastVertexWins) {
  TempDir dir;
  const std::string path = dir.file("gene_starts.parquet");
  Table table({{"gene_id", ColumnType::Int64, false},
               {"position", ColumnType::Int64, false},
               {"vertex_id", ColumnType::Int64, false}});
  for (auto [g, p, v] : {std::tuple{3, 100, 11}, {3, 100, 12}, {3, 50, 1}, {4, 100, 2}}) {
    table[0].append(g);
    table[1].append(p);
    table[2].append(v);
  }
  expect_ok(write_batch_to_parquet(path, table));
  GeneBoundaries boundaries = must(read_gene_boundaries(path));
  EXPECT_EQ(boundaries.size(), 2u);
  EXPECT_EQ(boundaries.at(3).at(100), 12);
  EXPECT_EQ(boundaries.at(3).at(50), 1);
  EXPECT_EQ(boundaries.at(4).at(100), 2);
}

TEST(AnnotationReaders, ZeroRowFilesGiveEmptyValues) {
  TempDir dir;
  expect_ok(write_genes_table(dir.file("genes.parquet"), std::vector<GeneRow>{}));
  expect_ok(write_annotation_table(dir.file("ann.parquet"), std::vector<AnnotationRow>{}));
  expect_ok(write_batch_to_parquet(dir.file("ends.parquet"), Table({{"gene_id", ColumnType::Int64, false},
                                                                    {"position", ColumnType::Int64, false},
                                                                    {"vertex_id", ColumnType::Int64, false}})));
  EXPECT_TRUE(must(read_genes_table(dir.file("genes.parquet"))).empty());
  EXPECT_TRUE(must(read_gene_biotypes(dir.file("ann.parquet"))).empty());
  EXPECT_TRUE(must(read_gene_boundaries(dir.file("ends.parquet"))).empty());
}

TEST(AnnotationReaders, WrongColumnTypesOrTooFewColumnsAreRejected) {
  TempDir dir;
  // A genes table whose start column is int32.
  Table genes({{"gene_id", ColumnType::Int64, false}, {"gene_name", ColumnType::Utf8, true},
               {"chromosome", ColumnType::Utf8, false}, {"start", ColumnType::Int32, false},
               {"end", ColumnType::Int64, false},   {"strand", ColumnType::Utf8, false}});
  expect_ok(write_batch_to_parquet(dir.file("genes.parquet"), genes));
  EXPECT_FALSE(read_genes_table(dir.file("genes.parquet")).ok());
  // Too few columns.
  expect_ok(write_batch_to_parquet(dir.file("two.parquet"), Table({{"gene_id", ColumnType::Int64, false},
                                                                   {"position", ColumnType::Int64, false}})));
  EXPECT_FALSE(read_gene_boundaries(dir.file("two.parquet")).ok());
  EXPECT_FALSE(read_gene_biotypes(dir.file("two.parquet")).ok());
  // Missing file: the Io kind of read_parquet_batches.
  Result<std::vector<GeneInterval>> missing = read_genes_table(dir.file("none.parquet"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

// ---------------------------------------------------------------------------
// counters.json
// ---------------------------------------------------------------------------

namespace {

Result<IndexCounters> counters_from(const TempDir& dir, const std::string& content) {
  const std::string path = dir.file("counters.json");
  test_support::write_text_file(path, content);
  return read_counters(path);
}

std::string counters_error(const std::string& content) {
  TempDir dir;
  Result<IndexCounters> counters = counters_from(dir, content);
  EXPECT_FALSE(counters.ok()) << content;
  if (counters.ok()) return "";
  EXPECT_EQ(counters.error().kind, ErrorKind::Io);
  return format_core_error(counters.error());
}

}  // namespace

TEST(CountersJson, EmptyObjectGivesZeros) {
  TempDir dir;
  EXPECT_EQ(must(counters_from(dir, "{}")), IndexCounters{});
  EXPECT_EQ(must(counters_from(dir, "  \n{ }\n\n")), IndexCounters{});
}

TEST(CountersJson, WrittenFileIsRead) {
  TempDir dir;
  const std::string content =
      "{\n  \"dataset\": 0,\n  \"edge\": 120,\n  \"genes\": 7,\n  \"genome_build\": 1,\n  \"observed\": 0,\n"
      "  \"transcripts\": 15,\n  \"vertex\": -3\n}";
  IndexCounters counters = must(counters_from(dir, content));
  EXPECT_EQ(counters.genes, 7);
  EXPECT_EQ(counters.transcripts, 15);
  EXPECT_EQ(counters.vertex, -3);
  EXPECT_EQ(counters.edge, 120);
  EXPECT_EQ(counters.observed, 0);
  EXPECT_EQ(counters.dataset, 0);
  // A repeated key keeps its last value; unknown keys are ignored.
  IndexCounters repeated = must(counters_from(dir, "{\"genes\": 1, \"other\": 5, \"genes\": 9223372036854775807}"));
  EXPECT_EQ(repeated.genes, 9223372036854775807LL);
  EXPECT_EQ(must(counters_from(dir, "{\"edge\": -9223372036854775808}")).edge, INT64_MIN);
}

TEST(CountersJson, OnlyIntegersAreAccepted) {
  EXPECT_EQ(counters_error("{\"genes\": 5.0}"),
            "IO error: invalid type: floating point `5.0`, expected i64 at line 1 column 13");
  EXPECT_EQ(counters_error("{\"genes\": \"5\"}"),
            "IO error: invalid type: string \"5\", expected i64 at line 1 column 13");
  EXPECT_EQ(counters_error("{\"genes\": true}"),
            "IO error: invalid type: boolean `true`, expected i64 at line 1 column 14");
  EXPECT_EQ(counters_error("{\"genes\": null}"), "IO error: invalid type: null, expected i64 at line 1 column 14");
  EXPECT_EQ(counters_error("{\"genes\": [1]}"),
            "IO error: invalid type: sequence, expected i64 at line 1 column 13");
  EXPECT_EQ(counters_error("{\"genes\": 9223372036854775808}"),
            "IO error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29");
  EXPECT_EQ(counters_error("{\"genes\": 1e3}"),
            "IO error: invalid type: floating point `1000.0`, expected i64 at line 1 column 13");
  // A string value anywhere makes the file invalid, even under an unused key.
  EXPECT_NE(counters_error("{\"id_prefix\": \"QUILVA\"}"), "");
}

TEST(CountersJson, TrailingCharactersAndMalformedText) {
  EXPECT_EQ(counters_error("{} x"), "IO error: trailing characters at line 1 column 4");
  EXPECT_EQ(counters_error("{\"genes\": 1}\n}"), "IO error: trailing characters at line 2 column 1");
  EXPECT_EQ(counters_error(""), "IO error: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(counters_error("{\"genes\": 1"), "IO error: EOF while parsing an object at line 1 column 11");
  EXPECT_EQ(counters_error("{\"genes\" 1}"), "IO error: expected `:` at line 1 column 10");
  EXPECT_EQ(counters_error("{\"genes\": 1,}"), "IO error: trailing comma at line 1 column 13");
  EXPECT_EQ(counters_error("{genes: 1}"), "IO error: key must be a string at line 1 column 2");
  EXPECT_EQ(counters_error("[]"), "IO error: invalid type: sequence, expected a map at line 1 column 2");
  EXPECT_EQ(counters_error("5"), "IO error: invalid type: integer `5`, expected a map at line 1 column 1");
  EXPECT_EQ(counters_error("{\"genes\": 01}"), "IO error: invalid number at line 1 column 12");
  EXPECT_EQ(counters_error("{\n  \"genes\": 1,\n  \"edge\": x\n}"), "IO error: expected value at line 3 column 11");
}

TEST(CountersJson, MissingFileAndInvalidUtf8AreIoErrors) {
  TempDir dir;
  Result<IndexCounters> missing = read_counters(dir.file("none.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  EXPECT_EQ(format_core_error(missing.error()), "IO error: " + dir.file("none.json") + ": No such file or directory");
  Result<IndexCounters> bad = counters_from(dir, std::string("{\"genes\": 1}\xff"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::Io);
  EXPECT_EQ(format_core_error(bad.error()), "IO error: stream did not contain valid UTF-8");
}

TEST(ParquetWriter, AFailedWriteNamesTheFile) {
  // Every write to /dev/full fails for want of space.
  Status status = write_batch_to_parquet("/dev/full", int_table(1000));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::Parquet);
  EXPECT_EQ(format_core_error(status.error()).rfind("Parquet IO error: /dev/full: ", 0), 0u)
      << format_core_error(status.error());
}
