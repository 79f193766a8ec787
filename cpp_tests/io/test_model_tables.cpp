// The model tables (reference and novel forms), the hyperedge table and the
// annotation-directory readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_error.h"
#include "io/annotation_rows.h"
#include "io/model_tables.h"
#include "io/parquet_io.h"
#include "table_test_support.h"
#include "test_support.h"

using namespace quilvane;
using test_support::TempDir;
using test_support::expect_ok;
using test_support::must;

// ---------------------------------------------------------------------------
// Model tables
// ---------------------------------------------------------------------------

TEST(ModelTables, ColumnLayouts) {
  // Reduces a schema to its column names in order. Comparing whole vectors therefore pins the
  // position of each column, which matters because the tests below address columns by index.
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
  // Each true flag adds one. The three flags checked by name above already make up the expected
  // total of 3, so every other column of these four schemas must be non-nullable; a new nullable
  // column changes the sum and fails here.
  int nullable = 0;
  for (const TableSchema* schema : {&locations_schema(), &edges_schema(), &genes_schema(), &transcripts_schema()})
    for (const ColumnSpec& spec : *schema) nullable += spec.nullable;
  EXPECT_EQ(nullable, 3);
}

TEST(ModelTables, NovelAndReferenceFormsShareOneSchema) {
  TempDir dir;
  expect_ok(write_genes_table(dir.file("genes.parquet"),
                              std::vector<GeneRow>{{1, std::string("DDX11L1"), "chr1", 11869, 14409, "+"}}));
  // A novel gene carries a flag where the reference row carries a strand string, and it has no
  // name at all. The writer must fill both columns itself to produce the same table form.
  expect_ok(write_novel_genes(dir.file("novel_genes.parquet"),
                              std::vector<NovelGene>{{2, "chr1", 100, 200, true}, {3, "chr2", 5, 9, false}}));
  // No rows are needed for the comparison below: an empty table must still write its full schema
  // to the file.
  expect_ok(write_transcripts_table(dir.file("transcripts.parquet"), std::vector<TranscriptRow>{}));
  expect_ok(write_novel_transcripts(dir.file("novel_transcripts.parquet"), std::vector<NovelTranscript>{}));
  expect_ok(write_edges_table(dir.file("edges.parquet"), std::vector<EdgeRow>{{1, 1, 2, "exon", "+"}}));
  expect_ok(write_novel_edges(dir.file("novel_edges.parquet"), std::vector<NovelEdge>{}));
  expect_ok(write_locations_table(dir.file("locations.parquet"), std::vector<LocationRow>{{1, "chr1", 11869}}));
  expect_ok(write_novel_locations(dir.file("novel_locations.parquet"), std::vector<NovelLocation>{{9, "chr3", 77}}));
  // Pairs each reference file with its novel form through the file name prefix and compares the
  // schemas as read back, so types and nullability must survive the round trip as well as the
  // names.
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
  // The last field of NovelGene is the minus flag: gene 2 has true and becomes "-", gene 3 has
  // false and becomes "+".
  EXPECT_EQ(genes[5].strings, (std::vector<std::string>{"-", "+"}));
  // A missing name is stored as null in gene_name, not as an empty string.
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
  // The first flag selects intron over exon and the second selects minus over plus. So {5, 10, 11,
  // true, false} must come back as "intron" and "+", and {5, 12, 13, false, true} as "exon" and
  // "-". Two edges share the id 5 on purpose, to show that both are kept.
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
  // The fields of NovelTranscript are not in column order: jn_path comes last here but is column 4
  // of the table, and n_exons stands before the chromosome. Distinct values in most fields make a
  // swapped column show up in the checks below. A single exon is both start and end exon (30 and
  // 30) and has no junction path.
  NovelTranscript single{1, 2, 30, 30, 100, 101, 1000, 1500, 1, "chr1", std::nullopt};
  // With three exons the chain alternates exon and intron edges: 16, then 17,18,19, then 20. The
  // junction path holds only the edges between the first and the last exon.
  NovelTranscript multi{2, 2, 16, 20, 100, 107, 1000, 5000, 3, "chr1", std::string("17,18,19")};
  expect_ok(write_novel_transcripts(dir.file("t.parquet"), std::vector<NovelTranscript>{single, multi}));
  Table back = must(read_parquet_table(dir.file("t.parquet")));
  ASSERT_EQ(back.num_rows(), 2);
  // transcript_name is null for both rows, since a novel transcript has no name to give.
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
  // The count is chosen to fill two row groups of 1048576 rows and leave a partial third: 2500000
  // - 2 * 1048576 = 402848.
  std::vector<NovelTranscript> transcripts(2500000);
  for (size_t i = 0; i < transcripts.size(); ++i) {
    NovelTranscript& t = transcripts[i];
    t.transcript_id = static_cast<int64_t>(i) + 1;
    t.gene_id = static_cast<int64_t>(i / 4);
    t.chromosome = "chr1";
    t.n_exons = 2;
    // Only odd indexes get a path, so nulls and values alternate through the whole file. As the id
    // is the index plus one, the rows without a path are those with an odd id: index 0 has id 1
    // and null, index 1 has id 2 and the path "1".
    if (i % 2) t.jn_path = std::to_string(i);
  }
  expect_ok(write_novel_transcripts(path, transcripts));
  ParquetFileInfo info = must(inspect_parquet_file(path));
  EXPECT_EQ(info.num_rows, 2500000);
  EXPECT_EQ(info.row_group_rows, (std::vector<int64_t>{1048576, 1048576, 402848}));
  // Only columns 0 and 4 are read, and they are renumbered in the result: batch[1] below is
  // jn_path, column 4 of the file.
  std::vector<Table> batches = must(read_parquet_batches(path, {0, 4}));
  // Runs on across the batches, so a row lost, repeated or moved at a batch boundary breaks the
  // sequence. It starts at 1, the first id, and therefore ends one above the row count.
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
  // The order of the fields is chromosome, vertices, positions, edges, transcript id, gene id and
  // minus flag. The four records cover one edge, an even number of edges, no edges at all and a
  // longer path.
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
  // The exon counts expected here equal half the number of vertices, rounded down: 2, 3, 0 and 4
  // vertices give 1, 1, 0 and 2.
  EXPECT_EQ(back[4].int32s, (std::vector<int32_t>{1, 1, 0, 2}));
  // Column 5 is vertices, column 6 positions, column 7 edges.
  EXPECT_EQ(std::vector<int64_t>(back[5].list_at(0).begin(), back[5].list_at(0).end()),
            (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(std::vector<int64_t>(back[6].list_at(0).begin(), back[6].list_at(0).end()),
            (std::vector<int64_t>{1000, 1500}));
  EXPECT_EQ(std::vector<int64_t>(back[7].list_at(0).begin(), back[7].list_at(0).end()), std::vector<int64_t>{2});
  // The record without vertices must come back with lists of length zero, and its neighbours'
  // values must not leak into them.
  EXPECT_EQ(back[5].list_at(2).size(), 0u);
  EXPECT_EQ(back[6].list_at(2).size(), 0u);
  EXPECT_EQ(back[7].list_at(2).size(), 0u);
  // An empty list is a value and not a null, so the column needs no validity data even though row
  // 2 holds nothing.
  EXPECT_TRUE(back[5].validity.empty());

  expect_ok(write_hyperedges_table(dir.file("novel_hyperedges.parquet"), std::vector<Hyperedge>{}));
  // A file without rows must still describe its list columns exactly as the filled one does.
  EXPECT_EQ(must(read_parquet_schema(dir.file("novel_hyperedges.parquet"))), must(read_parquet_schema(path)));
  EXPECT_EQ(must(inspect_parquet_file(dir.file("novel_hyperedges.parquet"))).num_rows, 0);
}

// ---------------------------------------------------------------------------
// Annotation-directory readers
// ---------------------------------------------------------------------------

TEST(AnnotationReaders, GenesTableStrandAndOrder) {
  TempDir dir;
  const std::string path = dir.file("genes.parquet");
  // The ids 4, 2, 9, 1 are unsorted, so the checks below show that the reader keeps the file
  // order. The second row has no gene name, which the reader has to accept because that column is
  // nullable.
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
  // Only "+" gives Plus among these inputs; an unknown or empty strand falls to Minus and is not
  // an error.
  EXPECT_EQ(genes[2].strand, Strand::Minus);  // "."
  EXPECT_EQ(genes[3].strand, Strand::Minus);  // ""
  EXPECT_EQ(genes[3].chromosome, "chr3");
}

TEST(AnnotationReaders, GeneBoundariesLastVertexWins) {
  TempDir dir;
  const std::string path = dir.file("gene_starts.parquet");
  Table table({{"gene_id", ColumnType::Int64, false},
               {"position", ColumnType::Int64, false},
               {"vertex_id", ColumnType::Int64, false}});
  // Naming std::tuple in the first element fixes the element type, which lets the others be
  // written as plain braces.
  for (auto [g, p, v] : {std::tuple{3, 100, 11}, {3, 100, 12}, {3, 50, 1}, {4, 100, 2}}) {
    table[0].append(g);
    table[1].append(p);
    table[2].append(v);
  }
  expect_ok(write_batch_to_parquet(path, table));
  GeneBoundaries boundaries = must(read_gene_boundaries(path));
  EXPECT_EQ(boundaries.size(), 2u);
  // Gene 3 lists position 100 twice, with vertex 11 and then 12, and the later row replaces the
  // earlier one. Row order in the file therefore decides the result. Gene 4 uses the same position
  // without a clash, because positions are kept per gene.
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
  // A table with the right columns but no rows is a valid input: each reader returns an empty
  // container, not an error.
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
  // The file has no rows, so the rejection must come from the column type itself and not from a
  // value that failed to convert.
  EXPECT_FALSE(read_genes_table(dir.file("genes.parquet")).ok());
  // Too few columns.
  expect_ok(write_batch_to_parquet(dir.file("two.parquet"), Table({{"gene_id", ColumnType::Int64, false},
                                                                   {"position", ColumnType::Int64, false}})));
  // Both columns present have the right name and type; the missing third one alone makes the read
  // fail.
  EXPECT_FALSE(read_gene_boundaries(dir.file("two.parquet")).ok());
  EXPECT_FALSE(read_gene_biotypes(dir.file("two.parquet")).ok());
  // Missing file: the Io kind of read_parquet_batches.
  Result<std::vector<GeneInterval>> missing = read_genes_table(dir.file("none.parquet"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}
