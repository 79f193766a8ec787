// The observed rows, their spill and its final form, and the read-decision
// table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/attribute_interner.h"
#include "index_fixture.h"
#include "io/observed_spill.h"
#include "io/observed_table.h"
#include "io/parquet_io.h"

namespace {

using namespace quilvane;
using index_fixture::TempDir;

// Checks the life of observed rows: they are streamed to a spill file in batches, then the spill
// is read again to write the final observed table or the read-decision text. The second step joins
// by position: row i of the spill goes with keep flag i, compact read i and end-support record i,
// and the ids come from the compact reads after renumbering. A short flag or end-support list has
// a defined meaning, while a short list of reads is an error. A writer has to be closed before its
// file is read back.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// All positions derive from start, so a test can compute what a row must contain: start 1000 gives
// the introns 1100 and 1300. The strand is left at its default, which is written as "+".
ObservedRead sample_row(std::string name, int64_t start) {
  ObservedRead row;
  row.read_name = std::move(name);
  row.dataset = std::make_shared<const std::string>("ds");
  row.gene_id = 7;
  row.transcript_id = 9;
  row.chromosome = "chr1";
  row.start_pos = start;
  row.end_pos = start + 500;
  row.read_length = 480;
  row.n_exons = 2;
  row.start_vertex = 11;
  row.end_vertex = 12;
  row.start_exon = 21;
  row.end_exon = 22;
  row.introns = {start + 100, start + 300};
  return row;
}

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns a Table. After a failed read the caller gets a default table and goes on to its own
// checks.
Table read_all(const std::string& path) {
  Result<Table> table = read_parquet_table(path);
  EXPECT_TRUE(table.ok()) << (table.ok() ? "" : format_core_error(table.error()));
  return table.ok() ? std::move(table).value() : Table{};
}

TEST(RunTables, ObservedRowColumns) {
  TempDir dir;
  // Three copies of one row, changed to different degrees: row 0 gets all the optional data, row 1
  // gets poly(A) evidence without a motif and loses its introns, and row 2 stays as it is to show
  // the defaults.
  std::vector<ObservedRead> rows(3, sample_row("a", 1000));
  rows[0].minus = true;
  rows[0].introns = {1000, 2000, 3000, 3500};
  rows[0].start_support = -5;
  rows[0].polya_evidence = InternalPrimingCheck{0.4, true, std::string("AATAAA"), 21, false};
  // The feature codes are the second and fourth fields. Code 1 is written as "five_prime_utr",
  // while 7 has no label and must end as null without affecting the other fields of the record.
  rows[0].end_sites = std::make_shared<const ReadEndSites>(ReadEndSites{12345, 1, std::nullopt, 7, std::nullopt, true});
  rows[1].introns.clear();
  rows[1].polya_evidence = InternalPrimingCheck{0.9, false, std::nullopt, std::nullopt, true};
  Result<StreamedTableWriter> writer = open_table_writer(dir.file("rows.parquet"), observed_schema());
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(append_observed_rows(*writer, rows).ok());
  // Parquet keeps its schema and row group index in a footer at the end of the file, so the table
  // cannot be read until the writer is closed.
  ASSERT_TRUE(close_table_writer(std::move(*writer)).ok());
  const Table table = read_all(dir.file("rows.parquet"));
  ASSERT_EQ(table.schema(), observed_schema());
  ASSERT_EQ(table.num_columns(), kObservedColumnCount);
  const auto& strand = (*table.find("strand")).strings;
  EXPECT_EQ(strand, (std::vector<std::string>{"-", "+", "+"}));
  const TableColumn& introns = *table.find("introns");
  EXPECT_EQ(introns.strings[0], "1000,2000,3000,3500");
  // An empty intron list is written as null, not as an empty string, so the two states cannot be
  // confused by a reader.
  EXPECT_TRUE(introns.is_null(1));
  EXPECT_EQ(introns.strings[2], "1100,1300");
  // start_support is a text column, so the number -5 comes back as a string.
  EXPECT_EQ(table.find("start_support")->strings[0], "-5");
  EXPECT_TRUE(table.find("start_support")->is_null(1));
  // Poly(A) evidence: all four columns null without it; the motif and the
  // distance null when no hexamer was found.
  for (const char* name : {"has_pas_signal", "pas_motif", "pas_distance", "is_internal_priming"})
    EXPECT_TRUE(table.find(name)->is_null(2)) << name;
  EXPECT_EQ(table.find("pas_motif")->strings[0], "AATAAA");
  EXPECT_EQ(table.find("pas_distance")->int64s[0], 21);
  EXPECT_TRUE(table.find("pas_motif")->is_null(1));
  EXPECT_TRUE(table.find("pas_distance")->is_null(1));
  EXPECT_EQ(table.find("is_internal_priming")->bools[1], 1);
  // End sites: a label code outside 0..5 is null, the others keep their values.
  EXPECT_EQ(table.find("tss_site")->int64s[0], 12345);
  EXPECT_EQ(table.find("tss_feature")->strings[0], "five_prime_utr");
  EXPECT_TRUE(table.find("polya_feature")->is_null(0));
  EXPECT_TRUE(table.find("polya_site")->is_null(0));
  EXPECT_EQ(table.find("cluster_supported")->bools[0], 1);
  // Row 1 has no end-site record, and that makes even cluster_supported null. A false there would
  // claim that support was looked for.
  for (const char* name : {"tss_site", "tss_feature", "polya_site", "polya_feature", "polya_signal", "cluster_supported"})
    EXPECT_TRUE(table.find(name)->is_null(1)) << name;
  EXPECT_FALSE(table.find("max_splice_shift")->has_nulls());
  EXPECT_FALSE(table.find("cap_signature")->has_nulls());
}

// The spill writer's unit is a record batch of at most a million rows.
TEST(RunTables, SpillOfTwoAndAHalfMillionRowsInThreeBatches) {
  TempDir dir;
  const size_t n = 2500000;
  std::vector<ObservedRead> rows(n, sample_row("", 0));
  for (size_t i = 0; i < n; ++i) {
    rows[i].read_name = std::to_string(i);
    rows[i].start_pos = static_cast<int64_t>(i);
  }
  Result<StreamedTableWriter> writer = open_table_writer(dir.file("spill.parquet"), observed_schema());
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(spill_observed_rows(*writer, rows).ok());
  // The counters are read before the writer is moved into close_table_writer.
  EXPECT_EQ(writer->batches_written(), 3u);
  EXPECT_EQ(writer->rows_written(), n);
  // Destroys the 2.5 million source rows, with their names and intron lists, before the file is
  // read back.
  rows = {};
  ASSERT_TRUE(close_table_writer(std::move(*writer)).ok());

  // Columns 0 and 5 are read_name and start_pos. Within a batch they are addressed as 0 and 1, in
  // the order requested.
  const std::vector<int> columns = {0, 5};
  Result<ParquetBatchReader> reader = open_parquet_batch_reader(dir.file("spill.parquet"), &columns);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->total_rows(), static_cast<int64_t>(n));
  int64_t expected = 0;
  // An error and the end of the file are different outcomes: the first is a failed result, the
  // second a good result holding an empty optional.
  while (true) {
    Result<std::optional<Table>> next = reader->next();
    ASSERT_TRUE(next.ok());
    if (!next.value()) break;
    const Table& batch = *next.value();
    for (size_t r = 0; r < static_cast<size_t>(batch.num_rows()); ++r, ++expected) {
      ASSERT_EQ(batch[1].int64s[r], expected);
      // Start positions are compared on every row, but names only at multiples of 999999 and
      // 1000000, which spares building millions of strings. Rows 999999 and 1000000 lie on the two
      // sides of the first million.
      if (expected % 999999 == 0 || expected % 1000000 == 0) ASSERT_EQ(batch[0].strings[r], std::to_string(expected));
    }
  }
  EXPECT_EQ(expected, static_cast<int64_t>(n));
}

// Prepares a spill of six rows and a matching list of compact reads. The two are tied by index
// alone, so a test that shortens or changes the reads changes what the spill row at that index
// receives.
class FinalObserved : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six spilled rows in two record batches.
    Result<StreamedTableWriter> writer = open_table_writer(dir.file("spill.parquet"), observed_schema());
    ASSERT_TRUE(writer.ok());
    std::vector<ObservedRead> rows;
    for (int i = 0; i < 6; ++i) {
      rows.push_back(sample_row("read" + std::to_string(i), 1000 * i));
      rows.back().gene_id = 999;  // the compact reads' ids win
      // Gives every spilled row a start support that the final table must replace, either with the
      // start site from the end support or with null.
      rows.back().start_support = 77;
      rows.back().start_vertex = 100 + i;
      rows.back().start_exon = 200 + i;
    }
    // The batch limit of 3 splits the six rows into two batches, so the tests cross a batch
    // boundary with little data.
    ASSERT_TRUE(spill_observed_rows(*writer, rows, 3).ok());
    ASSERT_TRUE(close_table_writer(std::move(*writer)).ok());
    for (int i = 0; i < 6; ++i) {
      CompactRead read;
      // Each read has its own ids, 50 to 55 and 60 to 65, so a value in the output shows which
      // read it came from.
      read.gene_id = 50 + i;
      read.transcript_id = 60 + i;
      read.set_dataset(interned_name("ds"));
      read.set_chromosome(interned_name("chr1"));
      reads.push_back(read);
    }
  }
  TempDir dir;
  std::vector<CompactRead> reads;
};

TEST_F(FinalObserved, KeepsFlaggedRowsWithFinalIdsAndEndSites) {
  const std::vector<uint8_t> keep = {1, 0, 1, 0, 0, 0};  // the second batch loses every row
  // One record covers row 0 only; the kept row 2 lies past the end of the list.
  std::vector<ReadEndSupport> ends(1);
  ends[0].tss_peak = 12345;
  ends[0].tss_feature = 2;
  ends[0].supported = true;
  ends[0].pas_signal = "AATAAA";
  RenumberMaps maps;
  // Each map covers just one of the ids in use. An id without an entry keeps its value, so gene 50
  // becomes 5000 while gene 52 stays 52, and transcript 60 stays while 62 becomes 6200.
  maps.gene_ids = {{50, 5000}};
  maps.transcript_ids = {{62, 6200}};
  maps.vertex_ids = {{100, 1}};
  maps.edge_ids = {{202, 2}};
  Result<uint64_t> written = write_observed_table(dir.file("spill.parquet"), dir.file("observed.parquet"), keep, reads,
                                                  ends, ReadEndSupport{}, maps);
  ASSERT_TRUE(written.ok()) << format_core_error(written.error());
  EXPECT_EQ(written.value(), 2u);
  const Table table = read_all(dir.file("observed.parquet"));
  ASSERT_EQ(table.schema(), observed_schema());
  EXPECT_EQ(table[0].strings, (std::vector<std::string>{"read0", "read2"}));
  EXPECT_EQ(table.find("gene_id")->int64s, (std::vector<int64_t>{5000, 52}));
  EXPECT_EQ(table.find("transcript_id")->int64s, (std::vector<int64_t>{60, 6200}));
  EXPECT_EQ(table.find("start_vertex")->int64s, (std::vector<int64_t>{1, 102}));
  // Exon ids are renumbered through edge_ids: 202 becomes 2, and 200 has no entry.
  EXPECT_EQ(table.find("start_exon")->int64s, (std::vector<int64_t>{200, 2}));
  // Row 0 has end support: its start site doubles as start_support.
  EXPECT_EQ(table.find("tss_site")->int64s[0], 12345);
  EXPECT_EQ(table.find("start_support")->strings[0], "12345");
  EXPECT_EQ(table.find("tss_feature")->strings[0], "exon");
  EXPECT_EQ(table.find("polya_signal")->strings[0], "AATAAA");
  EXPECT_EQ(table.find("cluster_supported")->bools, (std::vector<uint8_t>{1, 0}));
  EXPECT_TRUE(table.find("polya_site")->is_null(0));
  EXPECT_TRUE(table.find("end_support")->is_null(0));
  // Row 2 lies beyond the end-support list: the default record.
  for (const char* name : {"tss_site", "tss_feature", "polya_site", "polya_feature", "polya_signal", "start_support"})
    EXPECT_TRUE(table.find(name)->is_null(1)) << name;
  // Untouched columns pass through.
  EXPECT_EQ(table.find("start_pos")->int64s, (std::vector<int64_t>{0, 2000}));
  EXPECT_EQ(table.find("introns")->strings[1], "2100,2300");
}

TEST_F(FinalObserved, ShortKeepFlagsDropTheRestAndAMissingReadIsAnError) {
  // Rows 2 to 5 have no flag and count as dropped, which leaves two rows written.
  const std::vector<uint8_t> keep = {1, 1};
  Result<uint64_t> written = write_observed_table(dir.file("spill.parquet"), dir.file("observed.parquet"), keep, reads,
                                                  {}, ReadEndSupport{}, RenumberMaps{});
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), 2u);

  const std::vector<uint8_t> all(6, 1);
  // Four reads for six rows that are all kept: row 4 has no ids to take, so the call fails instead
  // of writing a partial row.
  std::vector<CompactRead> fewer(reads.begin(), reads.begin() + 4);
  Result<uint64_t> failed = write_observed_table(dir.file("spill.parquet"), dir.file("observed2.parquet"), all, fewer,
                                                 {}, ReadEndSupport{}, RenumberMaps{});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::DatabaseIntegrity);

  Result<uint64_t> missing = write_observed_table(dir.file("none.parquet"), dir.file("observed3.parquet"), all, reads,
                                                  {}, ReadEndSupport{}, RenumberMaps{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

// A spill of several read slices: the kept rows keep their order and each
// takes the values of its own position, whether its slice loses some rows,
// every row or none.
TEST(RunTables, FinalObservedOverSeveralSlices) {
  TempDir dir;
  const size_t n = 200000;
  {
    std::vector<ObservedRead> rows;
    rows.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      rows.push_back(sample_row("r" + std::to_string(i), static_cast<int64_t>(i)));
      // The small cycles of 50 vertices here and 20 transcripts below make the mapped ids 7 and 3
      // recur through the whole file, so renumbering is exercised in each slice that keeps rows.
      rows.back().start_vertex = static_cast<int64_t>(i % 50);
      if (i % 3 == 0) rows.back().introns.clear();
    }
    Result<StreamedTableWriter> writer = open_table_writer(dir.file("spill.parquet"), observed_schema());
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(spill_observed_rows(*writer, rows).ok());
    ASSERT_TRUE(close_table_writer(std::move(*writer)).ok());
  }
  std::vector<CompactRead> reads(n);
  std::vector<uint8_t> keep(n);
  std::vector<ReadEndSupport> ends(n - 1000);  // the last thousand rows take the default
  for (size_t i = 0; i < n; ++i) {
    reads[i].gene_id = static_cast<int64_t>(i);
    reads[i].transcript_id = static_cast<int64_t>(i % 20);
    // Rows 70,000 to 139,999 span a whole slice: all dropped.
    keep[i] = (i >= 70000 && i < 140000) || i % 7 == 3 ? 0 : 1;
  }
  // Only even records are filled. The odd ones stay default-constructed, which differs from the
  // default passed to the call and lets the checks tell the two apart.
  for (size_t i = 0; i < ends.size(); i += 2) {
    ends[i].tss_peak = static_cast<int64_t>(i) + 5;
    ends[i].pas_signal = "AATAAA";
    ends[i].supported = true;
  }
  ReadEndSupport default_end;
  // A value that no listed record has, so -1 in polya_site marks a row that took the default
  // record.
  default_end.tes_peak = -1;
  RenumberMaps maps;
  maps.vertex_ids = {{7, 700}};
  maps.transcript_ids = {{3, 300}};
  Result<uint64_t> written =
      write_observed_table(dir.file("spill.parquet"), dir.file("observed.parquet"), keep, reads, ends, default_end, maps);
  ASSERT_TRUE(written.ok()) << format_core_error(written.error());
  // Lists the spill positions that must survive, in order. Output row k must then carry the values
  // of position expected[k], which catches any shift caused by dropped rows.
  std::vector<size_t> expected;
  for (size_t i = 0; i < n; ++i)
    if (keep[i] != 0) expected.push_back(i);
  ASSERT_EQ(written.value(), expected.size());
  const Table table = read_all(dir.file("observed.parquet"));
  ASSERT_EQ(table.num_rows(), expected.size());
  const TableColumn& names = *table.find("read_name");
  const TableColumn& genes = *table.find("gene_id");
  const TableColumn& transcripts = *table.find("transcript_id");
  const TableColumn& vertices = *table.find("start_vertex");
  const TableColumn& starts = *table.find("start_pos");
  const TableColumn& introns = *table.find("introns");
  const TableColumn& tss = *table.find("tss_site");
  const TableColumn& support = *table.find("start_support");
  const TableColumn& tes = *table.find("polya_site");
  const TableColumn& signal = *table.find("polya_signal");
  const TableColumn& supported = *table.find("cluster_supported");
  for (size_t k = 0; k < expected.size(); ++k) {
    const size_t i = expected[k];
    const auto id = static_cast<int64_t>(i);
    ASSERT_EQ(names.strings[k], "r" + std::to_string(i));
    ASSERT_EQ(genes.int64s[k], id);
    // Row 23 has transcript 23 % 20 = 3, which is mapped to 300; row 24 has transcript 4, which is
    // unmapped and stays.
    ASSERT_EQ(transcripts.int64s[k], i % 20 == 3 ? 300 : id % 20);
    ASSERT_EQ(vertices.int64s[k], i % 50 == 7 ? 700 : id % 50);
    ASSERT_EQ(starts.int64s[k], id);
    ASSERT_EQ(introns.is_null(k), i % 3 == 0);
    if (i >= ends.size()) {
      ASSERT_TRUE(tss.is_null(k));
      ASSERT_EQ(tes.int64s[k], -1);
      ASSERT_EQ(supported.bools[k], 0);
    } else if (i % 2 == 0) {
      // The start site appears twice, as a number in tss_site and as text in start_support: row 2
      // gives 7 and "7".
      ASSERT_EQ(tss.int64s[k], id + 5);
      ASSERT_EQ(support.strings[k], std::to_string(id + 5));
      ASSERT_EQ(signal.strings[k], "AATAAA");
      ASSERT_EQ(supported.bools[k], 1);
      ASSERT_TRUE(tes.is_null(k));
    } else {
      ASSERT_TRUE(tss.is_null(k));
      ASSERT_TRUE(support.is_null(k));
      ASSERT_TRUE(signal.is_null(k));
      ASSERT_EQ(supported.bools[k], 0);
    }
  }
}

TEST_F(FinalObserved, ReadDecisions) {
  // This fraction needs 17 digits to be read back exactly, so it shows that the output is not
  // rounded. The 1.0 below is written as plain "1", and a read without a fraction leaves the field
  // empty.
  reads[0].set_fraction_as(0.30000000000000004);
  reads[1].set_fraction_as(1.0);
  reads[2].set_strand(1);
  reads[2].hint_flags = 24;
  reads[3].set_max_splice_shift(-4);
  const std::vector<uint8_t> keep = {1, 0, 1, 1, 1};  // the last row has no flag: not retained
  // The empty list of end supports is what produces clustering_disabled in each row checked in
  // full below.
  ASSERT_TRUE(write_read_decisions(dir.file("spill.parquet"), dir.file("decisions.tsv"), reads, keep, {},
                                   DenseIdMap{{60, 600}})
                  .ok());
  const std::string text = slurp(dir.file("decisions.tsv"));
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // One header line and six rows: reads that are not retained are listed too, unlike in the final
  // observed table.
  ASSERT_EQ(lines.size(), 7u);
  // The transcript id is followed by its final id: 60 is mapped to 600. Row 2 has no map entry and
  // repeats 62, while a row that is not retained leaves the final id empty.
  EXPECT_EQ(lines[1], "0\tread0\tds\tchr1\t+\t0\t0\t0\t60\t600\ttrue\tfalse\tclustering_disabled\t\t\t\t"
                      "0.30000000000000004\tfalse\t0\t0");
  EXPECT_EQ(lines[2], "1\tread1\tds\tchr1\t+\t0\t0\t0\t61\t\tfalse\tfalse\tclustering_disabled\t\t\t\t1\tfalse\t0\t0");
  EXPECT_EQ(lines[3], "2\tread2\tds\tchr1\t-\t0\t0\t0\t62\t62\ttrue\tfalse\tclustering_disabled\t\t\t\t\tfalse\t24\t0");
  EXPECT_EQ(lines[4].substr(lines[4].size() - 3), "\t-4");
  EXPECT_EQ(lines[6], "5\tread5\tds\tchr1\t+\t0\t0\t0\t65\t\tfalse\tfalse\tclustering_disabled\t\t\t\t\tfalse\t0\t0");

  // With end support: its label and sites instead of clustering_disabled.
  std::vector<ReadEndSupport> ends(6);
  ends[0].label = "no_polya_tail";
  ends[1].supported = true;
  ends[1].tss_peak = 5;
  ends[1].tes_peak = 9;
  ends[1].tss_feature = 0;
  ASSERT_TRUE(write_read_decisions(dir.file("spill.parquet"), dir.file("decisions2.tsv"), reads, keep, ends, DenseIdMap{})
                  .ok());
  const std::string second = slurp(dir.file("decisions2.tsv"));
  EXPECT_NE(second.find("\tfalse\tno_polya_tail\t\t\t\t"), std::string::npos);
  // The supported read has an empty label, then its two sites, the name for feature code 0, and
  // the fraction 1 set above.
  EXPECT_NE(second.find("\ttrue\t\t5\t9\tthree_prime_utr\t1\t"), std::string::npos);
  EXPECT_EQ(second.find("clustering_disabled"), std::string::npos);

  // Three reads for six spilled rows: as with the final table, a row without its read is an
  // integrity error.
  std::vector<CompactRead> fewer(reads.begin(), reads.begin() + 3);
  Status short_list = write_read_decisions(dir.file("spill.parquet"), dir.file("decisions3.tsv"), fewer, keep, {}, {});
  ASSERT_FALSE(short_list.ok());
  EXPECT_EQ(short_list.error().kind, ErrorKind::DatabaseIntegrity);
}

}  // namespace
