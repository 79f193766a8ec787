// The long-format annotation rows: schema, writers, the gene-annotation readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_error.h"
#include "io/annotation_rows.h"
#include "io/parquet_io.h"
#include "table_test_support.h"
#include "test_support.h"

using namespace quilvane;
using test_support::TempDir;
using test_support::expect_ok;
using test_support::must;
using test_support::text;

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
    // Only column 0 is Int64 and the four after it are Utf8, so the tests below read back[0]
    // through int64s and the other columns through strings.
    EXPECT_EQ(schema[i].type, i == 0 ? ColumnType::Int64 : ColumnType::Utf8);
  }
  // Zero rows must still give a table with the full schema, and the file written from no rows must
  // still open and report a row count of 0.
  Table empty = annotation_rows_to_table(std::vector<AnnotationRow>{});
  EXPECT_EQ(empty.num_rows(), 0);
  EXPECT_EQ(empty.schema(), schema);
  TempDir dir;
  expect_ok(write_annotation_table(dir.file("a.parquet"), std::vector<AnnotationRow>{}));
  EXPECT_EQ(must(inspect_parquet_file(dir.file("a.parquet"))).num_rows, 0);
}

// Rows go through the streaming writer in two batches and must come back in append order, with
// nothing merged, sorted or dropped.
TEST(AnnotationRows, DuplicatesKeptInOrderAndEmptyValueIsNotNull) {
  SharedText name = text("GRCh38"), source = text("Quilvane"), attr = text("gene_status");
  // The first two rows agree in everything but the value, KNOWN against NOVEL, so a writer that
  // kept one row per id and attribute would lose one of them.
  std::vector<AnnotationRow> rows = {
      {5, name, source, attr, text("KNOWN")},
      {5, name, source, attr, text("NOVEL")},
      {6, name, source, text("gene_name"), text("")},
  };
  TempDir dir;
  const std::string path = dir.file("annotations.parquet");
  StreamedTableWriter writer = must(open_table_writer(path, annotations_schema()));
  expect_ok(append_annotation_rows(writer, rows));
  // A second append continues the same file: the one-row span repeats the first row, so the ids
  // read 5, 5, 6, 5 and the last value is KNOWN again.
  expect_ok(append_annotation_rows(writer, std::span<const AnnotationRow>(rows).subspan(0, 1)));
  // Closing takes the writer by move and returns the rows of both appends together, 3 + 1 = 4.
  EXPECT_EQ(must(close_annotation_writer(std::move(writer))), 4u);
  Table back = must(read_parquet_table(path));
  ASSERT_EQ(back.num_rows(), 4);
  EXPECT_EQ(back[0].int64s, (std::vector<int64_t>{5, 5, 6, 5}));
  EXPECT_EQ(back[4].strings, (std::vector<std::string>{"KNOWN", "NOVEL", "", "KNOWN"}));
  // An empty validity means the column records no nulls, so the "" at index 2 is a real value.
  EXPECT_TRUE(back[4].validity.empty());
  EXPECT_EQ(back[1].strings[2], "GRCh38");
  EXPECT_EQ(back[2].strings[2], "Quilvane");

  // The one-shot form and the generic table form write the same rows.
  expect_ok(write_batch_to_parquet(dir.file("b.parquet"), annotation_rows_to_table(rows)));
  Table generic = must(read_parquet_table(dir.file("b.parquet")));
  EXPECT_EQ(generic[3].strings, (std::vector<std::string>{"gene_status", "gene_status", "gene_name"}));
  // ARROW:schema must be the sole metadata key, so a writer that adds a key of its own breaks this
  // check.
  EXPECT_EQ(must(inspect_parquet_file(dir.file("b.parquet"))).metadata_keys,
            std::vector<std::string>{"ARROW:schema"});
}

TEST(AnnotationRows, WriterOfAnotherSchemaRefusesAnnotationRows) {
  TempDir dir;
  StreamedTableWriter writer = must(open_table_writer(dir.file("x.parquet"), {{"x", ColumnType::Int64, false}}));
  std::vector<AnnotationRow> rows = {{1, text("a"), text("b"), text("c"), text("d")}};
  // The single Int64 column does not match the five annotation columns. The refused append adds
  // nothing to the row count, and the writer can still be closed, reporting 0.
  EXPECT_FALSE(append_annotation_rows(writer, rows).ok());
  EXPECT_EQ(must(close_table_writer(std::move(writer))), 0u);
}

// Both gene_biotype and gene_type supply a biotype, and the row that comes first in the file
// decides for its id. Id 7 has gene_biotype lncRNA ahead of gene_type protein_coding, so lncRNA
// stays. Id 8 has only gene_type and gets miRNA.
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
  // Attribute names match by exact case: the Gene_type row of id 9 gives no entry, which leaves
  // ids 7 and 8.
  EXPECT_EQ(biotypes.size(), 2u);
  EXPECT_EQ(biotypes.at(7), "lncRNA");
  EXPECT_EQ(biotypes.at(8), "miRNA");
}
