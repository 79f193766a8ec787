// The run database's tables: loaders, counters, annotation source, small
// RNAs, annotation dictionaries and the merge of the load.
#include <gtest/gtest.h>

#include <filesystem>

#include "io/annotation_rows.h"
#include "io/end_variants.h"
#include "io/model_tables.h"
#include "io/observed_table.h"
#include "postdb/post_processing.h"
#include "test_support.h"

namespace {

using namespace quilvane;
using test_support::TempDir;
using test_support::write_text_file;

// Annotation and observed rows hold their texts through shared pointers. Each call allocates a new
// string, so equal texts in these tests do not share a pointer.
SharedText shared(const char* text) { return std::make_shared<const std::string>(text); }

// The initializer is positional: id, annotation name, source, attribute, value. The source is a
// constant because no assertion here depends on it.
AnnotationRow annotation(int64_t id, const char* annot_name, const char* attribute, const char* value) {
  return {id, shared(annot_name), shared("src"), shared(attribute), shared(value)};
}

std::string error_text(const CoreError& error) { return format_core_error(error); }

// Round trips through the writers and loaders of the model tables. The point is what must survive
// unchanged, above all the difference between a null and an empty text, and which row wins when an
// id repeats.
TEST(PostTables, ModelRows) {
  TempDir dir("postdb");
  std::vector<GeneRow> genes = {{1, std::nullopt, "chr1", 10, 20, "+"}, {2, std::string(), "chr2", 30, 40, "Minus"}};
  ASSERT_TRUE(write_genes_table(dir.file("genes.parquet"), genes).ok());
  Result<std::vector<PostGene>> loaded = load_genes(dir.file("genes.parquet"));
  ASSERT_TRUE(loaded.ok()) << error_text(loaded.error());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_FALSE((*loaded)[0].gene_name) << "a null name is absent";
  EXPECT_EQ((*loaded)[1].gene_name, "") << "an empty name is a name";
  // The strand comes back exactly as written, so code that compares it with "-" has to normalize
  // it first.
  EXPECT_EQ((*loaded)[1].strand, "Minus");

  TranscriptRow with_null;
  with_null.transcript_id = 3;
  with_null.n_exons = 1;
  // A copy that differs only in id and in having an empty rather than a null jn_path, so any
  // difference after loading comes from that field.
  TranscriptRow with_empty = with_null;
  with_empty.transcript_id = 4;
  with_empty.jn_path = "";
  ASSERT_TRUE(write_transcripts_table(dir.file("transcripts.parquet"), std::vector<TranscriptRow>{with_null, with_empty}).ok());
  Result<std::vector<PostTranscript>> transcripts = load_transcripts(dir.file("transcripts.parquet"));
  ASSERT_TRUE(transcripts.ok());
  EXPECT_FALSE((*transcripts)[0].jn_path);
  EXPECT_EQ((*transcripts)[1].jn_path, "");
  // The loader keeps null and empty apart, but both lead to the same edge path, so users of the
  // path need not tell them apart.
  EXPECT_EQ(transcript_edge_path((*transcripts)[0]), transcript_edge_path((*transcripts)[1]));

  // Transcript 7 has two rows with different parents and flags, so the three rows load as two
  // entries and the surviving one shows which row was kept.
  ASSERT_TRUE(write_end_variants(dir.file("end_variants.parquet"),
                                 std::vector<EndVariant>{{7, 1, false}, {7, 2, true}, {8, 1, false}})
                  .ok());
  Result<IntMap<EndVariant>> variants = load_end_variants(dir.file("end_variants.parquet"));
  ASSERT_TRUE(variants.ok());
  EXPECT_EQ(variants->at(7).parent_id, 2) << "the later row of a transcript wins";
  EXPECT_TRUE(variants->at(7).compatible);
  EXPECT_EQ(variants->size(), 2u);

  // A table that does not exist loads as an empty one, not as an error. A file that exists but has
  // the wrong shape is refused, as the next test shows.
  Result<std::vector<PostLocation>> missing = load_locations(dir.file("none.parquet"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

// Each block breaks one expectation of the loaders: a null in a required column, a wrong column
// type, too few columns, and bytes that are not Parquet. The messages have to name the file and
// column so that a user can find the culprit.
TEST(PostTables, ForeignTablesRefused) {
  TempDir dir("postdb");
  // A gene table from another writer with a null id.
  TableSchema schema = genes_schema();
  // Declaring the id column nullable lets the null in the second row be written; the loader still
  // has to reject it.
  schema[0].nullable = true;
  Table genes(schema);
  for (int row = 0; row < 2; ++row) {
    if (row == 1) genes[0].append_null(); else genes[0].append(int64_t{1});
    // The names are null in both rows, yet the expected error names only column 0: nulls are
    // acceptable in the name column and refused in the id.
    genes[1].append_null();
    genes[2].append_string("chr1");
    genes[3].append(int64_t{1});
    genes[4].append(int64_t{2});
    genes[5].append_string("+");
  }
  ASSERT_TRUE(write_batch_to_parquet(dir.file("genes.parquet"), genes).ok());
  Result<std::vector<PostGene>> nulls = load_genes(dir.file("genes.parquet"));
  ASSERT_FALSE(nulls.ok());
  EXPECT_EQ(nulls.error().kind, ErrorKind::ParquetIo);
  // Rows and columns are counted from zero, so the second row is reported as row 1.
  EXPECT_EQ(nulls.error().text, dir.file("genes.parquet") + ": column 0 (gene_id) holds a null in row 1");

  // n_exons written as int64.
  TableSchema wide = transcripts_schema();
  wide[8].type = ColumnType::Int64;
  // The table has no rows, so the refusal must come from the column types alone and not from
  // reading a value.
  ASSERT_TRUE(write_batch_to_parquet(dir.file("transcripts.parquet"), Table(wide)).ok());
  Result<std::vector<PostTranscript>> typed = load_transcripts(dir.file("transcripts.parquet"));
  ASSERT_FALSE(typed.ok());
  // The fixed prefix comes from format_core_error; the error's own text starts at the path, as the
  // check on the genes table shows.
  EXPECT_EQ(error_text(typed.error()),
            "Parquet I/O error: " + dir.file("transcripts.parquet") + ": column 8 (n_exons) must be int32, found int64");

  ASSERT_TRUE(write_batch_to_parquet(dir.file("locations.parquet"), Table(TableSchema{{"location_id", ColumnType::Int64}})).ok());
  Result<std::vector<PostLocation>> narrow = load_locations(dir.file("locations.parquet"));
  ASSERT_FALSE(narrow.ok());
  // Only the part about the column count is compared, which leaves the rest of the wording free.
  EXPECT_NE(narrow.error().text.find("expected at least 3 columns, found 1"), std::string::npos);

  write_text_file(dir.file("abundance.parquet"), "not a parquet file");
  Result<std::vector<AbundanceRecord>> corrupt = load_abundance(dir.file("abundance.parquet"));
  ASSERT_FALSE(corrupt.ok());
  // Content that cannot be read as Parquet has the kind Parquet, while a readable file with an
  // unexpected null is ParquetIo, so callers can tell the two apart.
  EXPECT_EQ(corrupt.error().kind, ErrorKind::Parquet);
}

TEST(PostTables, ObservedReads) {
  TempDir dir("postdb");
  // Builds a read with its plain columns filled and the end sites, fraction and polyA length left
  // unset. The tests below set those on single rows, so each optional column is seen both present
  // and absent.
  auto row = [](const char* dataset, int64_t start) {
    ObservedRead r;
    r.read_name = "r";
    r.dataset = shared(dataset);
    r.gene_id = 3;
    r.transcript_id = 4;
    r.chromosome = "chr1";
    r.start_pos = start;
    r.end_pos = start + 100;
    r.minus = true;
    r.read_length = 90;
    r.n_exons = 2;
    return r;
  };
  // The dataset "b" returns after a different one, so sharing its text id needs a lookup over all
  // earlier texts and not just the previous row.
  std::vector<ObservedRead> rows = {row("b", 10), row("a", 20), row("b", 30)};
  auto sites = std::make_shared<ReadEndSites>();
  sites->tss_site = 15;
  sites->tss_label = 1;
  sites->cluster_supported = true;
  // Only the middle row has end sites, and those lack a polyA site, so the first row covers a
  // missing record and the second a record with a missing member.
  rows[1].end_sites = sites;
  rows[1].fraction_as = 0.25;
  rows[2].polya_length = 31;
  Result<StreamedTableWriter> writer = open_table_writer(dir.file("observed.parquet"), observed_schema());
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(append_observed_rows(writer.value(), rows).ok());
  // The file must be closed before it is loaded, because Parquet keeps its metadata in a footer
  // written at the end. Closing takes over the writer, which is not used afterwards.
  ASSERT_TRUE(close_table_writer(std::move(writer).value()).ok());

  // Loaded reads hold ids into this table instead of strings, so it has to be kept with them and
  // used for every text lookup.
  TextTable texts;
  Result<std::vector<PostObservedRead>> reads = load_observed_reads(dir.file("observed.parquet"), texts);
  ASSERT_TRUE(reads.ok()) << error_text(reads.error());
  ASSERT_EQ(reads->size(), 3u);
  const PostObservedRead& first = (*reads)[0];
  EXPECT_EQ(texts.text(first.dataset), "b");
  EXPECT_EQ((*reads)[2].dataset, first.dataset) << "one text per distinct value";
  EXPECT_EQ(texts.text(first.chromosome), "chr1");
  EXPECT_TRUE(texts.is_minus(first.strand));
  EXPECT_EQ(first.start_pos, 10);
  EXPECT_EQ(first.n_exons, 2);
  EXPECT_FALSE(first.tss_site());
  // This tests that the optional is absent, since its conversion to bool reports presence. The cap
  // signature check below compares with false instead and would fail on an absent value.
  EXPECT_FALSE(first.cluster_supported());
  EXPECT_EQ(first.max_splice_shift(), 0) << "the run writes 0 when no shift was seen";
  EXPECT_EQ(first.cap_signature(), false);
  const PostObservedRead& second = (*reads)[1];
  EXPECT_EQ(second.tss_site(), 15);
  // The label was written as the number 1 and is read back as a feature name, so the mapping
  // between them is covered here too.
  EXPECT_EQ(texts.optional_text(second.tss_feature), "five_prime_utr");
  EXPECT_EQ(second.cluster_supported(), true);
  EXPECT_EQ(second.fraction_as(), 0.25);
  EXPECT_FALSE(second.polya_site());
  EXPECT_EQ((*reads)[2].polya_length(), 31);
  EXPECT_EQ((*reads)[2].fragment_ends, 0);

  TextTable none;
  Result<std::vector<PostObservedRead>> missing = load_observed_reads(dir.file("none.parquet"), none);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

// Counters come from up to two files, one per directory, and neither a missing nor a malformed one
// may stop the run. Each case lists the text of both files, with a null pointer for no file, and
// the values expected after merging.
TEST(PostTables, RunCounters) {
  TempDir annot("postdb");
  TempDir results("postdb");
  struct Case {
    const char* name;
    const char* annot;
    const char* results;
    int64_t genes;
    int64_t transcripts;
    const char* prefix;
  };
  // Only whole JSON integers that fit int64 count: 12.0, "12" and 18446744073709551615 all read as
  // 0, while -4 is kept. A prefix must be text, and an empty one is valid. A results file that is
  // malformed, or not an object at the top, leaves the annotation values in place.
  const Case cases[] = {
      {"annotation file only", R"({"genes": 5, "transcripts": 6})", nullptr, 5, 6, "QUILVA"},
      {"results win key by key", R"({"genes": 5, "transcripts": 6})", R"({"transcripts": 9})", 5, 9, "QUILVA"},
      {"float and text", R"({"genes": 12.0, "transcripts": "12"})", nullptr, 0, 0, "QUILVA"},
      {"negative and too large", R"({"genes": -4, "transcripts": 18446744073709551615})", nullptr, -4, 0, "QUILVA"},
      {"prefix as number", R"({"id_prefix": 7})", nullptr, 0, 0, "QUILVA"},
      {"empty prefix", R"({"id_prefix": ""})", nullptr, 0, 0, ""},
      {"array at the top", R"({"genes": 5})", R"([1, 2])", 5, 0, "QUILVA"},
      {"malformed results", R"({"genes": 5})", R"({"genes": )", 5, 0, "QUILVA"},
      {"no files", nullptr, nullptr, 0, 0, "QUILVA"},
  };
  for (const Case& c : cases) {
    // Files from the previous case must go first, since a case with a null pointer writes nothing
    // and would otherwise read the old text. Removing a file that is not there is no error.
    std::filesystem::remove(annot.file("counters.json"));
    std::filesystem::remove(results.file("counters.json"));
    if (c.annot) write_text_file(annot.file("counters.json"), c.annot);
    if (c.results) write_text_file(results.file("counters.json"), c.results);
    // value() is taken without a check because every case, malformed text included, is expected to
    // succeed.
    const RunCounters counters = read_run_counters(annot.path(), results.path()).value();
    EXPECT_EQ(counters.genes, c.genes) << c.name;
    EXPECT_EQ(counters.transcripts, c.transcripts) << c.name;
    EXPECT_EQ(counters.id_prefix, c.prefix) << c.name;
  }
  write_text_file(annot.file("counters.json"), R"({"edge": 3, "transcripts": 6})");
  write_text_file(results.file("counters.json"), R"({"transcripts": 9, "_results_dir": "r"})");
  const RunCounters merged = read_run_counters(annot.path(), results.path()).value();
  EXPECT_EQ(merged.values.at("edge").integer, 3) << "a key only in the annotation file survives";
  EXPECT_EQ(merged.values.at("_results_dir").text, "r");
  // The two files hold four keys in total, but "transcripts" occurs in both and is merged into one
  // entry.
  EXPECT_EQ(merged.values.size(), 3u);
}

TEST(PostTables, AnnotationSource) {
  TempDir dir("postdb");
  const std::string path = dir.file("gene_annotations.parquet");
  // Names to be passed over: a row carrying one of them does not identify the source of the
  // annotation.
  const std::unordered_set<std::string> names = {"Quilvane", "QUILVA"};
  ASSERT_TRUE(write_annotation_table(path, std::vector<AnnotationRow>{annotation(1, "Quilvane", "gene_id", "g"),
                                                                       annotation(2, "QUILVA", "gene_id", "g")})
                  .ok());
  EXPECT_EQ(detect_annotation_source(path, names).value(), std::nullopt);
  // The foreign name sits in the second row, so the search has to continue past a row whose name
  // is in the set.
  ASSERT_TRUE(write_annotation_table(path, std::vector<AnnotationRow>{annotation(1, "Quilvane", "gene_id", "g"),
                                                                       annotation(2, "GENCODE", "gene_id", "g")})
                  .ok());
  EXPECT_EQ(detect_annotation_source(path, names).value(), "GENCODE");
  EXPECT_EQ(detect_annotation_source(dir.file("none.parquet"), names).value(), std::nullopt);
  // An unreadable file counts as having no source, just like a missing one. A readable table with
  // too few columns is an error instead, as the last case checks.
  write_text_file(path, "garbage");
  EXPECT_EQ(detect_annotation_source(path, names).value(), std::nullopt);
  ASSERT_TRUE(write_batch_to_parquet(path, Table(TableSchema{{"id", ColumnType::Int64}})).ok());
  EXPECT_FALSE(detect_annotation_source(path, names).ok()) << "fewer than two columns";
}

TEST(PostTables, SmallRnas) {
  TempDir dir("postdb");
  const std::string path = dir.file("small_rna_transcripts.json");
  // The file is a list of pairs of id and record. A record is either an object with its keys in
  // any order or an array in the order lo, hi, minus, nested. Entry 7 shuffles the keys and adds
  // an unknown one with nested content, which must be skipped as a whole.
  write_text_file(path, R"([[5,{"lo":10,"hi":20,"minus":true,"nested":false}],[6,[30,40,false,true]],)"
                        R"([7,{"nested":true,"extra":[1,{"a":2}],"hi":2,"lo":1,"minus":false}]])");
  Result<IntMap<SmallRna>> rnas = read_small_rnas(dir.path());
  ASSERT_TRUE(rnas.ok()) << error_text(rnas.error());
  ASSERT_EQ(rnas->size(), 3u);
  EXPECT_EQ(rnas->at(5).lo, 10);
  EXPECT_TRUE(rnas->at(5).minus);
  EXPECT_EQ(rnas->at(6).hi, 40);
  EXPECT_TRUE(rnas->at(6).nested);
  EXPECT_EQ(rnas->at(7).lo, 1);

  write_text_file(path, R"([[5,{"lo":10,"hi":20,"minus":true,"nested":false}]])");
  // The record is copied out because the returned Result is a temporary that ends with the
  // statement, and the file is rewritten next.
  const SmallRna object = read_small_rnas(dir.path())->at(5);
  write_text_file(path, R"([[5,[10,20,true,false]]])");
  const SmallRna array = read_small_rnas(dir.path())->at(5);
  EXPECT_EQ(std::tie(object.lo, object.hi, object.minus, object.nested),
            std::tie(array.lo, array.hi, array.minus, array.nested));

  struct Bad {
    const char* text;
    const char* message;
  };
  // Each text breaks one rule: a field is missing, a field is repeated, an array is too short or
  // too long, something follows the closing bracket, or a number is given as text. The repeated
  // field is refused even though both values agree.
  const Bad bad[] = {
      {R"([[5,{"lo":1,"hi":2,"minus":true}]])", "missing field `nested`"},
      {R"([[5,{"lo":1,"lo":1,"hi":2,"minus":true,"nested":false}]])", "duplicate field `lo`"},
      {R"([[5,[1,2,true]]])", "invalid length 3, expected struct SmallRna with 4 elements"},
      {R"([[5,[1,2,true,false,1]]])", "invalid length 5, expected struct SmallRna with 4 elements"},
      {R"([] x)", "trailing characters"},
      {R"([[5,[1,"2",true,false]]])", "invalid type"},
  };
  for (const Bad& b : bad) {
    write_text_file(path, b.text);
    Result<IntMap<SmallRna>> failed = read_small_rnas(dir.path());
    ASSERT_FALSE(failed.ok()) << b.text;
    EXPECT_EQ(failed.error().kind, ErrorKind::Io);
    // rfind with position 0 matches only at the start of the string, so this is a prefix check
    // that leaves room for details after the message.
    EXPECT_EQ(failed.error().text.rfind(b.message, 0), 0u) << failed.error().text;
  }
  // An empty list and an absent file both give an empty map.
  write_text_file(path, "[]");
  EXPECT_TRUE(read_small_rnas(dir.path())->empty());
  std::filesystem::remove(path);
  EXPECT_TRUE(read_small_rnas(dir.path())->empty());
}

TEST(PostTables, AnnotationDictionaries) {
  TempDir dir("postdb");
  const std::string genes = dir.file("gene_annotations.parquet");
  const std::string transcripts = dir.file("transcript_annotations.parquet");
  const std::string run = dir.file("annotations.parquet");
  // Each gene exercises one rule: 1 repeats its name, 2 has a differently cased status and a name
  // from another annotation, 3 has only a biotype, and 4 has a biotype listed before its type.
  ASSERT_TRUE(write_annotation_table(genes, std::vector<AnnotationRow>{
                                                annotation(1, "ref", "gene_name", "First"),
                                                annotation(1, "ref", "gene_name", "Second"),
                                                annotation(1, "ref", "gene_status", "KNOWN"),
                                                annotation(2, "ref", "gene_status", "Known"),
                                                annotation(2, "other", "gene_name", "Foreign"),
                                                annotation(3, "ref", "gene_biotype", "lncRNA"),
                                                annotation(4, "ref", "gene_biotype", "misc"),
                                                annotation(4, "ref", "gene_type", "protein_coding"),
                                            })
                  .ok());
  // Transcript 10 gets two statuses, so the test can tell the stored status, where the first wins,
  // from the known_tx mark, which any KNOWN row sets.
  ASSERT_TRUE(write_annotation_table(transcripts, std::vector<AnnotationRow>{
                                                      annotation(10, "ref", "transcript_name", "T10"),
                                                      annotation(10, "ref", "transcript_status", "NOVEL"),
                                                      annotation(10, "ref", "transcript_status", "KNOWN"),
                                                      annotation(11, "ref", "transcript_biotype", "retained"),
                                                  })
                  .ok());
  // Transcript 10 returns with another name to test precedence. The other ids appear only here and
  // cover the novelty attributes, including values and attributes that must have no effect.
  ASSERT_TRUE(write_annotation_table(run, std::vector<AnnotationRow>{
                                              annotation(10, "ref", "transcript_name", "run name"),
                                              annotation(20, "Quilvane", "gene_status", "NOVEL"),
                                              annotation(20, "Quilvane", "antisense_gene", "TRUE"),
                                              annotation(21, "Quilvane", "intergenic_novel", "FALSE"),
                                              annotation(21, "Quilvane", "gene_antisense_to_IDs", "1"),
                                              annotation(30, "Quilvane", "ISM_transcript", "TRUE"),
                                              annotation(30, "Quilvane", "ISM-prefix_transcript", "TRUE"),
                                              annotation(31, "Quilvane", "ISM-prefix_transcript", "true"),
                                              annotation(32, "Quilvane", "FSM_transcript", "TRUE"),
                                              annotation(33, "Quilvane", "exon_status", "NOVEL"),
                                              annotation(34, "Quilvane", "ISM-suffix_transcript", "TRUE"),
                                          })
                  .ok());
  AnnotationDicts dicts;
  // The order matters: existing entries are not overwritten, so the annotation directory's tables
  // must be read before the run's own. The last argument is true for the gene table and false for
  // the transcript table.
  ASSERT_TRUE(fill_dicts_from_annotation_table(genes, dicts, "ref", true).ok());
  ASSERT_TRUE(fill_dicts_from_annotation_table(transcripts, dicts, "ref", false).ok());
  ASSERT_TRUE(fill_dicts_from_run_annotations(run, dicts, "ref").ok());
  EXPECT_EQ(dicts.gene_name.at(1), "First");
  EXPECT_FALSE(dicts.gene_name.contains(2)) << "another annotation's name";
  EXPECT_EQ(dicts.gene_status.at(1), "KNOWN");
  EXPECT_EQ(dicts.gene_novelty.at(1), "Known");
  EXPECT_EQ(dicts.gene_status.at(2), "Known");
  // The match on KNOWN is case-sensitive: "Known" is stored as the status of gene 2 but sets no
  // novelty.
  EXPECT_FALSE(dicts.gene_novelty.contains(2));
  EXPECT_EQ(dicts.gene_type.at(3), "lncRNA") << "the biotype where no type is given";
  EXPECT_EQ(dicts.gene_type.at(4), "protein_coding") << "the type before the biotype";
  EXPECT_EQ(dicts.tx_type.at(11), "retained");
  EXPECT_EQ(dicts.tx_name.at(10), "T10") << "the annotation directory's entry wins";
  EXPECT_EQ(dicts.tx_status.at(10), "NOVEL");
  EXPECT_TRUE(dicts.known_tx.contains(10)) << "a later KNOWN status still marks it annotated";
  EXPECT_EQ(dicts.gene_novelty.at(20), "Antisense");
  // Neither "FALSE" for intergenic_novel nor the list of antisense ids marks gene 21 as novel.
  EXPECT_FALSE(dicts.gene_novelty.contains(21));
  EXPECT_EQ(dicts.tx_novelty.at(30), "ISM");
  EXPECT_TRUE(dicts.ism_prefix.contains(30));
  // Only the exact value "TRUE" sets a mark, so the lower-case "true" of transcript 31 is ignored.
  EXPECT_FALSE(dicts.ism_prefix.contains(31));
  EXPECT_TRUE(dicts.ism_suffix.contains(34));
  // An FSM mark sets no novelty, and the status of an exon must not be taken for that of a
  // transcript, although it ends in the same word.
  EXPECT_FALSE(dicts.tx_novelty.contains(32));
  EXPECT_FALSE(dicts.tx_novelty.contains(33));
  EXPECT_FALSE(dicts.tx_status.contains(33));
  EXPECT_FALSE(dicts.tx_novelty.contains(21)) << "gene_antisense_to_IDs is a gene row";

  AnnotationDicts unknown;
  ASSERT_TRUE(fill_dicts_from_annotation_table(genes, unknown, "unknown", true).ok());
  EXPECT_TRUE(unknown.gene_name.empty());
  // Names depend on the annotation asked for and statuses do not: no row belongs to "unknown", yet
  // genes 1 and 2 keep theirs.
  EXPECT_EQ(unknown.gene_status.size(), 2u);
}

// Loads a small run from two directories in which novel rows collide with reference rows. Genes
// and hyperedges settle this in opposite ways: the reference gene stays, while the novel hyperedge
// takes over.
TEST(PostTables, LoadMergesReferenceAndNovelRows) {
  TempDir annot("postdb");
  TempDir results("postdb");
  ASSERT_TRUE(write_genes_table(annot.file("genes.parquet"), std::vector<GeneRow>{{1, "A", "chr1", 1, 9, "+"},
                                                                                  {2, "B", "chr1", 20, 29, "-"}})
                  .ok());
  // Gene 2 collides with a reference id and gene 5 appears twice, each time on another chromosome
  // or at other coordinates, so the kept row can be recognized.
  ASSERT_TRUE(write_novel_genes(results.file("novel_genes.parquet"),
                                std::vector<NovelGene>{{2, "chr9", 0, 0, false}, {5, "chr1", 40, 49, false},
                                                       {5, "chr2", 50, 59, true}})
                  .ok());
  ASSERT_TRUE(write_locations_table(annot.file("locations.parquet"),
                                    std::vector<LocationRow>{{1, "chr1", 100}, {2, "chr1", 200}})
                  .ok());
  ASSERT_TRUE(write_edges_table(annot.file("edges.parquet"), std::vector<EdgeRow>{{7, 1, 2, "exon", "+"}}).ok());
  TranscriptRow t;
  t.transcript_id = 3;
  t.gene_id = 1;
  t.start_exon = 7;
  t.end_exon = 7;
  t.start_vertex = 1;
  t.end_vertex = 2;
  t.n_exons = 1;
  ASSERT_TRUE(write_transcripts_table(annot.file("transcripts.parquet"), std::vector<TranscriptRow>{t}).ok());
  Hyperedge reference;
  reference.transcript_id = 3;
  reference.chromosome = "chr1";
  reference.vertices = {1, 2};
  // The positions differ from the locations table, which has 100 and 200, and again from the novel
  // edge with 102 and 202. The loaded chain therefore shows which source it came from.
  reference.positions = {101, 201};
  reference.edges = {7};
  Hyperedge novel = reference;
  novel.positions = {102, 202};
  ASSERT_TRUE(write_hyperedges_table(annot.file("hyperedges.parquet"), std::vector<Hyperedge>{reference}).ok());
  ASSERT_TRUE(write_hyperedges_table(results.file("novel_hyperedges.parquet"), std::vector<Hyperedge>{novel}).ok());
  write_text_file(annot.file("counters.json"), R"({"genes": 12345, "transcripts": 123456})");

  Result<PostDB> loaded = post_load_db(annot.path(), results.path());
  ASSERT_TRUE(loaded.ok()) << error_text(loaded.error());
  const PostDB& db = loaded.value();
  ASSERT_EQ(db.genes.size(), 3u);
  EXPECT_EQ(db.genes[1].chromosome, "chr1") << "a novel gene with a reference id is dropped";
  EXPECT_EQ(db.genes[2].gene_id, 5);
  EXPECT_EQ(db.genes[2].start, 40) << "the first of two novel rows with one new id";
  // The index gives the place in the genes vector, not the id: with genes 1, 2 and 5 loaded, gene
  // 5 is at place 2.
  EXPECT_EQ(db.gene_index.at(5), 2u);
  EXPECT_EQ(db.model_chains.at(3), (std::vector<int64_t>{102, 202})) << "the novel hyperedge replaces the reference one";
  // Both hyperedges belong to transcript 3, so they count as one chain.
  EXPECT_EQ(db.hyperedge_chain_count, 1u);
  EXPECT_EQ(db.id_width, 9u);
  EXPECT_EQ(db.annotation_source, "unknown");
  // The path is filled in although this run has no observed table, so it does not prove that the
  // file exists.
  EXPECT_EQ(db.observed_path, results.path() + "/observed.parquet");
  EXPECT_TRUE(db.datasets.empty());

  // A missing results directory is accepted and yields the annotation alone, without reads. The id
  // width is unchanged because the counters were written to the annotation directory.
  Result<PostDB> empty = post_load_db(annot.path(), results.file("missing"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->observed_reads.empty());
  EXPECT_EQ(empty->id_width, 9u);
  // Without the annotation there is no database.
  Result<PostDB> without = post_load_db(annot.file("missing"), results.path());
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error().kind, ErrorKind::Io);
  EXPECT_EQ(without.error().text, "annotation directory " + annot.file("missing") + " not found");
}

}  // namespace
