// The index builder's stages below the table files: GTF lines and
// attributes, the reader's order, filters and derived records, the vertex
// graph, UTR classes, exon/intron regions and the counters text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index_build/gtf_to_parquet.h"
#include "io/model_tables.h"
#include "io/parquet_io.h"

using namespace quilvane;

namespace {

// A scratch directory removed with the fixture.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gtf_test_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string line(const std::string& feature, int64_t start, int64_t end, const std::string& strand,
                 const std::string& attributes, const std::string& chromosome = "chr1",
                 const std::string& source = "src") {
  return chromosome + "\t" + source + "\t" + feature + "\t" + std::to_string(start) + "\t" + std::to_string(end) +
         "\t.\t" + strand + "\t.\t" + attributes + "\n";
}

std::string ids(const std::string& gene, const std::string& transcript = "") {
  std::string text = "gene_id \"" + gene + "\";";
  if (!transcript.empty()) text += " transcript_id \"" + transcript + "\";";
  return text;
}

struct ReadOutcome {
  Result<GtfAnnotation> annotation;
  std::string stderr_text;
};

ReadOutcome read_text(const TempDir& dir, const std::string& text, int64_t min_length = 0) {
  const std::string path = dir.file("in.gtf", text);
  testing::internal::CaptureStderr();
  Result<GtfAnnotation> annotation = read_gtf_annotation(path, min_length);
  return {std::move(annotation), testing::internal::GetCapturedStderr()};
}

std::vector<std::string> transcript_ids(const GtfAnnotation& annotation) {
  std::vector<std::string> out;
  for (const GtfTranscript& transcript : annotation.transcripts) out.emplace_back(transcript.transcript_id);
  return out;
}

std::vector<std::string> gene_ids(const GtfAnnotation& annotation) {
  std::vector<std::string> out;
  for (const GtfGene& gene : annotation.genes) out.emplace_back(gene.gene_id);
  return out;
}

std::vector<std::pair<int64_t, int64_t>> spans(const GtfTranscript& transcript) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const GtfExon& exon : transcript.exons) out.emplace_back(exon.start, exon.end);
  return out;
}

std::vector<std::pair<std::string, std::string>> pairs_of(const GtfAttributes& attributes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const GtfAttribute& pair : attributes.pairs) out.emplace_back(pair.key, pair.value);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Spans = std::vector<std::pair<int64_t, int64_t>>;
using Ids = std::vector<std::string>;

}  // namespace

// ---- GTF fields --------------------------------------------------------------

TEST(GtfCoordinate, DecimalWithOptionalSignOnly) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"123", 123},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1e5", std::nullopt},
      {"12a", std::nullopt},
      {"--1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_gtf_coordinate(text), expected) << "'" << text << "'";
}

TEST(GtfAttributes, PairsFromColumnNine) {
  const std::pair<const char*, Pairs> cases[] = {
      // a later pair with the same key wins
      {"gene_id \"G1\"; gene_name \"A B\"; tag \"basic\"; tag \"CCDS\";",
       {{"gene_id", "G1"}, {"gene_name", "A B"}, {"tag", "CCDS"}}},
      {"gene_id G1; gene_name A B; tag basic; tag CCDS", {{"gene_id", "G1"}, {"gene_name", "A B"}, {"tag", "CCDS"}}},
      // a quoted value keeps its semicolons
      {"note \"a;b\"; x \"y\";", {{"note", "a;b"}, {"x", "y"}}},
      {"note \"a; b;\"", {{"note", "a; b;"}}},
      // pieces without a blank and empty pieces are ignored
      {"novalue; k v", {{"k", "v"}}},
      {";; k v ;;", {{"k", "v"}}},
      // quotes stripped from both ends of key and value; inner ones stay
      {"\"k\" \"v\"", {{"k", "v"}}},
      {"k \"a\"b\"", {{"k", "a\"b"}}},
      {"k \"\"", {{"k", ""}}},
      // the value is the rest after the first blank, trimmed
      {"k    several words  ", {{"k", "several words"}}},
      // Unicode white space around a piece is trimmed (no-break space, ideographic space)
      {"\xC2\xA0k v\xE3\x80\x80; z w", {{"k", "v"}, {"z", "w"}}},
      {"", {}},
      // keys are case-sensitive and sorted bytewise (upper case first)
      {"b 1; B 2; a 3", {{"B", "2"}, {"a", "3"}, {"b", "1"}}},
  };
  for (const auto& [column, expected] : cases) {
    TextArena texts;
    EXPECT_EQ(pairs_of(parse_gtf_attributes(column, texts)), expected) << column;
  }
}

// ---- reading ----------------------------------------------------------------

TEST(GtfReading, LinesCommentsOrderAndLists) {
  TempDir dir;
  const std::string text =
      "#!genome-build test\n"
      "   # an indented comment\n"
      "\n" +
      line("gene", 100, 900, "-", ids("G1") + " gene_name \"One\";") +
      line("transcript", 100, 900, "-", ids("G1", "T1")) +
      // minus-strand exons listed 3' to 5'
      line("exon", 700, 900, "-", ids("G1", "T1")) + line("exon", 400, 500, "-", ids("G1", "T1")) +
      "chr1\tsrc\texon\t100\t200\t.\t-\t.\tgene_id \"G1\"; transcript_id \"T1\";\r\n" +
      "chr1\tsrc\texon\t150\t160\t.\t-\t.\n" +  // eight fields: skipped
      line("Exon", 1, 2, "-", ids("G1", "T1")) +  // feature names are case-sensitive
      line("start_codon", 1, 2, "-", ids("G1", "T1")) + line("CDS", 420, 480, "-", ids("G1", "T1")) +
      line("UTR", 700, 900, "-", ids("G1", "T1")) + line("five_prime_utr", 800, 900, "-", ids("G1", "T1")) +
      line("three_prime_utr", 100, 200, "-", "exon_number 1;") + line("utr", 1, 2, "-", ids("G1", "T1")) +
      // an empty attribute column is trailing white space: eight fields, skipped
      line("CDS", 100, 200, "-", "");
  ReadOutcome outcome = read_text(dir, text);
  ASSERT_TRUE(outcome.annotation.ok()) << format_core_error(outcome.annotation.error());
  const GtfAnnotation& a = *outcome.annotation;
  ASSERT_EQ(transcript_ids(a), Ids{"T1"});
  EXPECT_EQ(spans(a.transcripts[0]), (Spans{{100, 200}, {400, 500}, {700, 900}}));
  EXPECT_EQ(a.transcripts[0].chromosome, "chr1");
  EXPECT_EQ(a.transcripts[0].source, "src");
  EXPECT_EQ(a.genes[0].attributes.value_or_empty("gene_name"), "One");
  ASSERT_EQ(a.cds.size(), 1u);
  EXPECT_EQ(a.cds[0].transcript_id, "T1");
  ASSERT_EQ(a.utrs.size(), 3u);
  EXPECT_FALSE(a.utrs[0].utr_class.has_value());
  EXPECT_EQ(*a.utrs[1].utr_class, "five_prime_utr");
  EXPECT_EQ(a.utrs[2].feature, "three_prime_utr");
  EXPECT_EQ(a.utrs[2].transcript_id, "");
  EXPECT_EQ(outcome.stderr_text,
            "[Quilvane]   Parsed 1 genes, 1 transcripts, 3 UTR entries, 1 CDS entries\n"
            "[Quilvane]   After filtering: 1 genes, 1 transcripts\n");
}

TEST(GtfReading, EqualStartsKeepFileOrder) {
  TempDir dir;
  const std::string text = line("transcript", 100, 400, "+", ids("G", "T")) + line("exon", 300, 400, "+", ids("G", "T")) +
                           line("exon", 100, 150, "+", ids("G", "T")) + line("exon", 100, 120, "+", ids("G", "T")) +
                           line("exon", 300, 310, "+", ids("G", "T"));
  ReadOutcome outcome = read_text(dir, text);
  ASSERT_TRUE(outcome.annotation.ok());
  EXPECT_EQ(spans(outcome.annotation->transcripts[0]), (Spans{{100, 150}, {100, 120}, {300, 400}, {300, 310}}));
}

TEST(GtfReading, RepeatedTranscriptLineStartsAfreshAtTheFirstPlace) {
  TempDir dir;
  const std::string text = line("transcript", 1, 50, "+", ids("G", "T1") + " v \"first\";") +
                           line("exon", 1, 50, "+", ids("G", "T1")) + line("transcript", 60, 90, "+", ids("G", "T2")) +
                           line("transcript", 1, 40, "-", ids("G", "T1") + " v \"second\";") +
                           line("exon", 10, 40, "-", ids("G", "T1"));
  ReadOutcome outcome = read_text(dir, text);
  ASSERT_TRUE(outcome.annotation.ok());
  const GtfAnnotation& a = *outcome.annotation;
  ASSERT_EQ(transcript_ids(a), (Ids{"T1", "T2"}));
  EXPECT_EQ(a.transcripts[0].attributes.value_or_empty("v"), "second");
  EXPECT_EQ(a.transcripts[0].strand, "-");
  EXPECT_EQ(a.transcripts[0].end, 40);
  EXPECT_EQ(spans(a.transcripts[0]), (Spans{{10, 40}}));
  EXPECT_EQ(a.derived_transcripts, 0);
  // no gene line: a derived gene, placed at the first line naming G
  EXPECT_EQ(gene_ids(a), Ids{"G"});
}

TEST(GtfReading, LengthAndGeneFilters) {
  TempDir dir;
  const std::string text =
      line("gene", 1, 1000, "+", ids("GA")) + line("gene", 1, 1000, "+", ids("GB")) +
      line("gene", 1, 1000, "+", ids("GC")) + line("gene", 1, 1000, "+", ids("GA") + " again \"yes\";") +
      line("transcript", 1, 100, "+", ids("GA", "short")) + line("exon", 1, 50, "+", ids("GA", "short")) +
      line("exon", 60, 69, "+", ids("GA", "short")) +  // 50 + 10 = 60 bases
      line("transcript", 1, 100, "+", ids("GB", "long")) + line("exon", 1, 61, "+", ids("GB", "long")) +
      line("transcript", 1, 100, "+", ids("GA", "empty")) + line("CDS", 1, 50, "+", ids("GA", "short")) +
      line("UTR", 51, 60, "+", ids("GA", "short"));
  struct Case {
    int64_t min_length;
    Ids transcripts;
    Ids genes;
  };
  const Case cases[] = {
      {0, {"short", "long", "empty"}, {"GA", "GB", "GA"}},
      {-5, {"short", "long", "empty"}, {"GA", "GB", "GA"}},
      {60, {"short", "long"}, {"GA", "GB", "GA"}},
      {61, {"long"}, {"GB"}},
      {62, {}, {}},
  };
  for (const Case& c : cases) {
    ReadOutcome outcome = read_text(dir, text, c.min_length);
    ASSERT_TRUE(outcome.annotation.ok());
    EXPECT_EQ(transcript_ids(*outcome.annotation), c.transcripts) << c.min_length;
    EXPECT_EQ(gene_ids(*outcome.annotation), c.genes) << c.min_length;
    // CDS and UTR lines are never filtered; the Parsed counts come before the filters.
    EXPECT_EQ(outcome.annotation->cds.size(), 1u);
    EXPECT_EQ(outcome.annotation->utrs.size(), 1u);
    EXPECT_EQ(outcome.stderr_text.substr(0, outcome.stderr_text.find('\n') + 1),
              "[Quilvane]   Parsed 4 genes, 3 transcripts, 1 UTR entries, 1 CDS entries\n");
  }
}

TEST(GtfReading, NoTranscriptLinesKeepsOnlyCdsAndUtr) {
  TempDir dir;
  const std::string text = line("gene", 1, 100, "+", ids("G")) + line("CDS", 10, 20, "+", ids("G", "T")) +
                           line("UTR", 1, 9, "+", ids("G", "T"));
  ReadOutcome outcome = read_text(dir, text);
  ASSERT_TRUE(outcome.annotation.ok());
  EXPECT_TRUE(outcome.annotation->transcripts.empty());
  EXPECT_TRUE(outcome.annotation->genes.empty());
  EXPECT_EQ(outcome.annotation->cds.size(), 1u);
  EXPECT_EQ(outcome.annotation->utrs.size(), 1u);
}

// Exon lines before their transcript line join it; the transcript keeps the
// place of its transcript line.
TEST(GtfReading, ExonsBeforeTheirTranscriptLineAreKept) {
  TempDir dir;
  const std::string text = line("gene", 1, 1000, "+", ids("G")) + line("exon", 300, 400, "+", ids("G", "late")) +
                           line("transcript", 500, 600, "+", ids("G", "early")) +
                           line("exon", 500, 600, "+", ids("G", "early")) +
                           line("transcript", 100, 400, "+", ids("G", "late") + " transcript_name \"L\";") +
                           line("exon", 100, 200, "+", ids("G", "late"));
  ReadOutcome outcome = read_text(dir, text);
  ASSERT_TRUE(outcome.annotation.ok());
  const GtfAnnotation& a = *outcome.annotation;
  ASSERT_EQ(transcript_ids(a), (Ids{"early", "late"}));
  EXPECT_EQ(spans(a.transcripts[1]), (Spans{{100, 200}, {300, 400}}));
  EXPECT_EQ(a.transcripts[1].attributes.value_or_empty("transcript_name"), "L");
  EXPECT_EQ(a.derived_transcripts, 0);
  EXPECT_EQ(outcome.stderr_text.find("Warning"), std::string::npos);
}

// Annotations with exon lines only: transcripts and genes are derived.
TEST(GtfReading, TranscriptsAndGenesDerivedFromExons) {
  TempDir dir;
  const std::string text =
      line("gene", 1, 50, "+", ids("Glined")) +
      line("start_codon", 5000, 5002, "-", ids("G2", "B1")) +  // first line naming G2
      line("exon", 900, 1000, "-", ids("G1", "A1") + " gene_name \"N1\"; exon_number 1; tag \"x\";", "chr2", "s1") +
      line("exon", 500, 600, "+", ids("G1", "A1") + " gene_name \"N1\"; exon_number 2; tag \"x\";", "chr2", "s2") +
      line("transcript", 10, 50, "+", ids("Glined", "L1")) + line("exon", 10, 50, "+", ids("Glined", "L1")) +
      line("exon", 5000, 5100, "-", ids("G2", "B1") + " gene_name \"Two\"; gene_type \"lnc\";") +
      line("exon", 2000, 2100, "-", ids("G1", "A2") + " gene_name \"N1-other\"; gene_version \"3\";") +
      line("exon", 6000, 6100, "-", ids("G2", "B2") + " gene_name \"Two\"; gene_type \"pc\";");
  ReadOutcome outcome = read_text(dir, text);
  ASSERT_TRUE(outcome.annotation.ok()) << format_core_error(outcome.annotation.error());
  const GtfAnnotation& a = *outcome.annotation;
  // each transcript at its first exon line; L1 at its transcript line
  ASSERT_EQ(transcript_ids(a), (Ids{"A1", "L1", "B1", "A2", "B2"}));
  const GtfTranscript& a1 = a.transcripts[0];
  // chromosome, strand and source of the first exon line; span of all exons
  EXPECT_EQ(a1.chromosome, "chr2");
  EXPECT_EQ(a1.strand, "-");
  EXPECT_EQ(a1.source, "s1");
  EXPECT_EQ(a1.start, 500);
  EXPECT_EQ(a1.end, 1000);
  EXPECT_EQ(a1.gene_id, "G1");
  EXPECT_EQ(spans(a1), (Spans{{500, 600}, {900, 1000}}));
  // only the pairs every exon line shares
  EXPECT_EQ(pairs_of(a1.attributes),
            (Pairs{{"gene_id", "G1"}, {"gene_name", "N1"}, {"tag", "x"}, {"transcript_id", "A1"}}));

  // genes: the gene line's, then G2 (first named on line 2) ... in order of
  // their first line: G2 on line 2 comes before G1 on line 3.
  ASSERT_EQ(gene_ids(a), (Ids{"Glined", "G2", "G1"}));
  const GtfGene& g1 = a.genes[2];
  EXPECT_EQ(g1.chromosome, "chr2");  // its first transcript's
  EXPECT_EQ(g1.strand, "-");
  EXPECT_EQ(g1.source, "s1");
  EXPECT_EQ(g1.start, 500);
  EXPECT_EQ(g1.end, 2100);
  EXPECT_EQ(pairs_of(g1.attributes), (Pairs{{"gene_id", "G1"}}));  // the two names differ
  EXPECT_EQ(pairs_of(a.genes[1].attributes), (Pairs{{"gene_id", "G2"}, {"gene_name", "Two"}}));
  EXPECT_EQ(a.derived_transcripts, 4);
  EXPECT_EQ(a.derived_genes, 2);
  EXPECT_EQ(outcome.stderr_text,
            "[Quilvane]   Parsed 3 genes, 5 transcripts, 0 UTR entries, 0 CDS entries\n"
            "[Quilvane] Warning: 4 transcripts and 2 genes had no line of their own and were derived from their exons\n"
            "[Quilvane]   After filtering: 3 genes, 5 transcripts\n");
}

TEST(GtfReading, DerivedRecordsPassThroughTheFilters) {
  TempDir dir;
  const std::string text = line("exon", 1, 10, "+", ids("G1", "small")) + line("exon", 1, 100, "+", ids("G2", "big")) +
                           line("exon", 1, 5, "+", "exon_number 1;");  // no transcript_id: not a transcript
  ReadOutcome outcome = read_text(dir, text, 50);
  ASSERT_TRUE(outcome.annotation.ok());
  EXPECT_EQ(transcript_ids(*outcome.annotation), Ids{"big"});
  EXPECT_EQ(gene_ids(*outcome.annotation), Ids{"G2"});
  EXPECT_NE(outcome.stderr_text.find("Parsed 2 genes, 2 transcripts"), std::string::npos);
  EXPECT_NE(outcome.stderr_text.find("Warning: 2 transcripts and 2 genes"), std::string::npos);
}

TEST(GtfReading, CorruptCoordinateFailsNamingFileLineAndField) {
  TempDir dir;
  struct Case {
    std::string start;
    std::string end;
    std::string field;
    std::string text;
  };
  const Case cases[] = {
      {"1e5", "200", "start (column 4)", "1e5"},
      {"100", "", "end (column 5)", ""},
      {" 100", "200", "start (column 4)", " 100"},
      {"100", "+", "end (column 5)", "+"},
      {"100", "99999999999999999999", "end (column 5)", "99999999999999999999"},
  };
  for (const Case& c : cases) {
    const std::string text = line("transcript", 1, 300, "+", ids("G", "T")) + "chr1\tsrc\texon\t" + c.start + "\t" +
                             c.end + "\t.\t+\t.\t" + ids("G", "T") + "\n";
    ReadOutcome outcome = read_text(dir, text);
    ASSERT_FALSE(outcome.annotation.ok()) << c.start << " " << c.end;
    EXPECT_EQ(outcome.annotation.error().kind, ErrorKind::Io);
    EXPECT_EQ(outcome.annotation.error().text,
              dir.path() + "/in.gtf: line 2: " + c.field + " is not a number: \"" + c.text + "\"");
  }
  // Lines the reader does not use are not checked.
  ReadOutcome ignored = read_text(dir, "chr1\tsrc\tstop_codon\tx\ty\t.\t+\t.\tgene_id \"G\";\n");
  EXPECT_TRUE(ignored.annotation.ok());
}

TEST(GtfReading, FileErrorsAreIo) {
  TempDir dir;
  ReadOutcome bad_utf8 = read_text(dir, line("gene", 1, 2, "+", ids("G")) + "chr1\tsrc\tgene\t1\t2\t.\t+\t.\tgene_id \"\xff\";\n");
  ASSERT_FALSE(bad_utf8.annotation.ok());
  EXPECT_EQ(bad_utf8.annotation.error().kind, ErrorKind::Io);
  EXPECT_EQ(bad_utf8.annotation.error().text, dir.path() + "/in.gtf: line 2 is not valid UTF-8");

  testing::internal::CaptureStderr();
  Result<GtfAnnotation> missing = read_gtf_annotation(dir.path() + "/absent.gtf", 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  EXPECT_EQ(missing.error().text, dir.path() + "/absent.gtf: No such file or directory");
}

TEST(GtfReading, LongLinesAndNoFinalLineFeed) {
  TempDir dir;
  const std::string long_value(3 << 20, 'v');  // longer than the read buffer
  const std::string text = line("gene", 1, 2, "+", ids("G") + " big \"" + long_value + "\";") +
                           "chr1\tsrc\ttranscript\t1\t2\t.\t+\t.\t" + ids("G", "T");
  ReadOutcome outcome = read_text(dir, text);
  ASSERT_TRUE(outcome.annotation.ok());
  EXPECT_EQ(outcome.annotation->genes[0].attributes.value_or_empty("big").size(), long_value.size());
  EXPECT_EQ(transcript_ids(*outcome.annotation), Ids{"T"});
}

// ---- the vertex graph -------------------------------------------------------

namespace {

GtfTranscript transcript(std::string_view id, std::string_view gene, std::string_view strand, Spans exons,
                         std::string_view chromosome = "chr1") {
  GtfTranscript t;
  t.transcript_id = id;
  t.gene_id = gene;
  t.chromosome = chromosome;
  t.strand = strand;
  t.source = "src";
  for (const auto& [start, end] : exons) t.exons.push_back({chromosome, strand, start, end});
  t.start = exons.empty() ? 0 : exons.front().first;
  t.end = exons.empty() ? 0 : exons.back().second;
  return t;
}

GtfGene gene(std::string_view id, std::string_view strand) {
  GtfGene g;
  g.gene_id = id;
  g.strand = strand;
  g.chromosome = "chr1";
  return g;
}

std::vector<int64_t> v(std::initializer_list<int64_t> values) { return values; }

}  // namespace

TEST(VertexGraph, WorkedExamplePlusThenMinus) {
  const std::vector<GtfGene> genes = {gene("G", "+")};
  const std::vector<GtfTranscript> transcripts = {transcript("T1", "G", "+", {{100, 200}, {300, 400}}),
                                                  transcript("T2", "G", "-", {{100, 200}, {300, 400}})};
  const ReferenceGraph graph = build_transcript_paths(genes, transcripts, "hg");
  ASSERT_EQ(graph.vertex_list.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(graph.vertex_list[i].vertex_id, i + 1);
    EXPECT_EQ(graph.vertex_list[i].position, 100 * (i + 1));
    EXPECT_EQ(graph.vertex_list[i].chromosome, "chr1");
  }
  struct EdgeCase {
    int64_t v1, v2;
    const char* type;
    const char* strand;
  };
  const EdgeCase edges[] = {{1, 2, "exon", "+"}, {2, 3, "intron", "+"}, {3, 4, "exon", "+"},
                            {4, 3, "exon", "-"}, {3, 2, "intron", "-"}, {2, 1, "exon", "-"}};
  ASSERT_EQ(graph.edge_list.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(graph.edge_list[i].edge_id, static_cast<int64_t>(i + 1));
    EXPECT_EQ(graph.edge_list[i].v1, edges[i].v1);
    EXPECT_EQ(graph.edge_list[i].v2, edges[i].v2);
    EXPECT_EQ(graph.edge_list[i].edge_type, edges[i].type);
    EXPECT_EQ(graph.edge_list[i].strand, edges[i].strand);
  }
  const TranscriptRow& plus = graph.path_list[0];
  EXPECT_EQ(plus.start_exon, 1);
  EXPECT_EQ(plus.jn_path, "2");
  EXPECT_EQ(plus.end_exon, 3);
  EXPECT_EQ(plus.start_vertex, 1);
  EXPECT_EQ(plus.end_vertex, 4);
  const TranscriptRow& minus = graph.path_list[1];
  EXPECT_EQ(minus.start_exon, 4);
  EXPECT_EQ(minus.jn_path, "5");
  EXPECT_EQ(minus.end_exon, 6);
  EXPECT_EQ(minus.start_vertex, 4);
  EXPECT_EQ(minus.end_vertex, 1);
  EXPECT_EQ(graph.chain_list[1].vertices, v({4, 3, 2, 1}));
  EXPECT_EQ(graph.chain_list[1].positions, v({400, 300, 200, 100}));
  EXPECT_EQ(graph.chain_list[1].edges, v({4, 5, 6}));
  EXPECT_TRUE(graph.chain_list[1].minus);
  EXPECT_FALSE(graph.chain_list[0].minus);
  EXPECT_EQ(graph.vertex_count, 4);
  EXPECT_EQ(graph.edge_count, 6);
  EXPECT_EQ(graph.transcript_count, 2);
  EXPECT_EQ(graph.gene_count, 1);
}

// One transcript alone in a build: its chain, path fields and links.
TEST(VertexGraph, ChainsOfSingleTranscripts) {
  struct Case {
    const char* name;
    std::string_view strand;
    Spans exons;
    std::vector<int64_t> vertices;
    std::vector<int64_t> positions;
    std::vector<int64_t> edges;
    std::optional<std::string> jn_path;
    int64_t vertex_count;
  };
  const Case cases[] = {
      {"mono-exon plus", "+", {{10, 20}}, {1, 2}, {10, 20}, {1}, std::nullopt, 2},
      {"mono-exon minus", "-", {{10, 20}}, {2, 1}, {20, 10}, {1}, std::nullopt, 2},
      {"one-base exon", "+", {{10, 10}}, {1, 1}, {10, 10}, {1}, std::nullopt, 1},
      {"touching exons", "+", {{10, 20}, {20, 30}}, {1, 2, 2, 3}, {10, 20, 20, 30}, {1, 2, 3}, "2", 3},
      {"dot strand keeps ascending order", ".", {{10, 20}, {30, 40}}, {1, 2, 3, 4}, {10, 20, 30, 40}, {1, 2, 3}, "2", 4},
      {"three exons", "+", {{1, 2}, {3, 4}, {5, 6}}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5}, "2,3,4", 6},
      {"three exons minus", "-", {{1, 2}, {3, 4}, {5, 6}}, {6, 5, 4, 3, 2, 1}, {6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5},
       "2,3,4", 6},
      {"no exons", "+", {}, {}, {}, {}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReferenceGraph graph =
        build_transcript_paths({gene("G", "+")}, {transcript("T", "G", c.strand, c.exons)}, "hg");
    const Hyperedge& chain = graph.chain_list[0];
    const TranscriptRow& path = graph.path_list[0];
    EXPECT_EQ(chain.vertices, c.vertices);
    EXPECT_EQ(chain.positions, c.positions);
    EXPECT_EQ(chain.edges, c.edges);
    EXPECT_EQ(chain.minus, c.strand == "-");
    EXPECT_EQ(path.jn_path, c.jn_path);
    EXPECT_EQ(path.start_exon, c.edges.empty() ? 0 : c.edges.front());
    EXPECT_EQ(path.end_exon, c.edges.empty() ? 0 : c.edges.back());
    EXPECT_EQ(path.start_vertex, c.vertices.empty() ? 0 : c.vertices.front());
    EXPECT_EQ(path.end_vertex, c.vertices.empty() ? 0 : c.vertices.back());
    EXPECT_EQ(path.n_exons, static_cast<int32_t>(c.exons.size()));
    EXPECT_EQ(graph.vertex_count, c.vertex_count);
    EXPECT_EQ(graph.edge_count, static_cast<int64_t>(c.edges.size()));
    ASSERT_EQ(graph.start_boundaries.size(), 1u);
    EXPECT_EQ(graph.start_boundaries[0].vertex_id, path.start_vertex);
    EXPECT_EQ(graph.end_boundaries[0].vertex_id, path.end_vertex);
    for (size_t i = 0; i < graph.edge_list.size(); ++i) {
      EXPECT_EQ(graph.edge_list[i].edge_type, i % 2 == 0 ? "exon" : "intron");
      EXPECT_EQ(graph.edge_list[i].strand, c.strand);
    }
  }
}

TEST(VertexGraph, SharingOfVerticesAndEdges) {
  const std::vector<GtfTranscript> transcripts = {
      transcript("P1", "G", "+", {{100, 200}, {300, 400}}),
      transcript("P2", "G", "+", {{150, 200}, {300, 450}}),  // same intron as P1
      transcript("M1", "G", "-", {{150, 200}, {300, 450}}),  // same boundaries, other strand
      transcript("D1", "G", ".", {{100, 200}}),
  };
  const ReferenceGraph graph = build_transcript_paths({gene("G", "+")}, transcripts, "hg");
  EXPECT_EQ(graph.chain_list[0].edges[1], graph.chain_list[1].edges[1]);  // shared intron edge
  EXPECT_NE(graph.chain_list[2].edges[1], graph.chain_list[1].edges[1]);
  EXPECT_NE(graph.chain_list[3].edges[0], graph.chain_list[0].edges[0]);  // "." has edges of its own
  EXPECT_EQ(graph.vertex_count, 6);
  // vertex and edge ids are dense and in order of first appearance
  for (size_t i = 0; i < graph.edge_list.size(); ++i) EXPECT_EQ(graph.edge_list[i].edge_id, static_cast<int64_t>(i + 1));
  EXPECT_EQ(graph.edge_count, static_cast<int64_t>(graph.edge_list.size()));
}

TEST(VertexGraph, VertexKeyIsBuildChromosomeAndPosition) {
  ReferenceGraph graph;
  VertexMap map;
  EXPECT_EQ(intern_vertex(graph, map, "hg", "chr1", 100), 1);
  EXPECT_EQ(intern_vertex(graph, map, "hg", "chr2", 100), 2);
  EXPECT_EQ(intern_vertex(graph, map, "hg", "chr1", 100), 1);
  EXPECT_EQ(intern_vertex(graph, map, "mm", "chr1", 100), 3);
  EXPECT_EQ(intern_vertex(graph, map, "hg", "chr1", -7), 4);
  // texts are compared in full, not by a joined form
  EXPECT_EQ(intern_vertex(graph, map, "h", "gchr1", 100), 5);
  EXPECT_EQ(graph.vertex_count, 5);
  ASSERT_EQ(graph.vertex_list.size(), 5u);
  EXPECT_EQ(graph.vertex_list[4].genome_build, "h");
  EXPECT_EQ(graph.vertex_list[4].chromosome, "gchr1");
  // many keys: the map grows and keeps every id
  for (int64_t p = 0; p < 5000; ++p) intern_vertex(graph, map, "hg", "chrX", p * 3);
  for (int64_t p = 0; p < 5000; ++p) ASSERT_EQ(intern_vertex(graph, map, "hg", "chrX", p * 3), 6 + p);
}

TEST(VertexGraph, GeneNumbersLinksAndBoundaries) {
  const std::vector<GtfGene> genes = {gene("A", "-"), gene("B", "."), gene("A", "+")};
  const std::vector<GtfTranscript> transcripts = {
      transcript("T1", "A", "-", {{100, 200}, {300, 400}}),
      transcript("T2", "B", "+", {{400, 500}}),          // shares vertex 400 with gene A
      transcript("T3", "none", "+", {{600, 700}}),       // no such gene: number 0
      transcript("T4", "A", "-", {{100, 150}, {300, 400}}),  // same start column as T1
      transcript("T5", "A", "+", {}),
  };
  const ReferenceGraph graph = build_transcript_paths(genes, transcripts, "hg");
  EXPECT_EQ(graph.gene_count, 3);
  EXPECT_EQ(graph.gene_index.at("A"), 3);  // the later line's number
  EXPECT_EQ(graph.gene_index.at("B"), 2);
  const int64_t expected_genes[] = {3, 2, 0, 3, 3};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(graph.path_list[i].gene_id, expected_genes[i]);
    EXPECT_EQ(graph.path_list[i].transcript_name, "transcript_" + std::to_string(i + 1));
    EXPECT_EQ(graph.transcript_index.at(transcripts[i].transcript_id), static_cast<int64_t>(i + 1));
  }
  // links: vertex 400 (id 4) has genes 2 and 3; the later gene line's strand is used for A
  std::vector<std::tuple<int64_t, int64_t, std::string>> links;
  for (const VertexGeneLink& link : graph.vertex_gene_links) links.emplace_back(link.vertex_id, link.gene_id, link.strand);
  const std::vector<std::tuple<int64_t, int64_t, std::string>> expected_links = {
      {1, 3, "+"}, {2, 3, "+"}, {3, 3, "+"}, {4, 2, "."}, {4, 3, "+"}, {5, 2, "."}, {6, 0, "+"}, {7, 0, "+"}, {8, 3, "+"}};
  EXPECT_EQ(links, expected_links);
  // boundaries: first per (gene, position); T4 repeats T1's start column 100
  // with another 5' vertex and adds nothing; T5 has vertex 0.
  std::vector<std::tuple<int64_t, int64_t, int64_t>> starts, ends;
  for (const GeneBoundary& b : graph.start_boundaries) starts.emplace_back(b.gene_id, b.position, b.vertex_id);
  for (const GeneBoundary& b : graph.end_boundaries) ends.emplace_back(b.gene_id, b.position, b.vertex_id);
  EXPECT_EQ(starts, (std::vector<std::tuple<int64_t, int64_t, int64_t>>{{3, 100, 4}, {2, 400, 4}, {0, 600, 6}, {3, 0, 0}}));
  EXPECT_EQ(ends, (std::vector<std::tuple<int64_t, int64_t, int64_t>>{{3, 400, 1}, {2, 500, 5}, {0, 700, 7}, {3, 0, 0}}));
}

TEST(VertexGraph, NamesAndChromosomes) {
  TextArena texts;
  GtfTranscript named = transcript("T1", "G", "+", {{1, 2}});
  named.attributes = parse_gtf_attributes("transcript_name \"\";", texts);
  GtfTranscript split = transcript("T2", "G", "+", {{10, 20}, {30, 40}});
  split.exons[1].chromosome = "chr9";  // a malformed annotation
  const ReferenceGraph graph = build_transcript_paths({}, {named, split}, "hg");
  EXPECT_EQ(graph.path_list[0].transcript_name, "");
  EXPECT_EQ(graph.path_list[1].transcript_name, "transcript_2");
  EXPECT_EQ(graph.vertex_list[4].chromosome, "chr9");
  EXPECT_EQ(graph.path_list[1].chromosome, "chr1");
  EXPECT_EQ(graph.chain_list[1].chromosome, "chr1");
  EXPECT_EQ(graph.path_list[0].gene_id, 0);
}

// ---- UTR classes ------------------------------------------------------------

TEST(UtrClasses, ClassifiedAgainstTheCodingExtent) {
  struct Case {
    std::string_view strand;
    int64_t start, end;
    std::optional<std::string_view> explicit_class;
    std::string_view transcript;
    std::string_view expected;
  };
  // CDS of T: 100-140 and 160-200 (extent 100-200, midpoint 150); of U: none.
  const Case cases[] = {
      {"+", 50, 100, std::nullopt, "T", "five_prime_utr"},   // e = lo counts as before
      {"-", 50, 100, std::nullopt, "T", "three_prime_utr"},
      {"+", 200, 260, std::nullopt, "T", "three_prime_utr"},  // s = hi counts as after
      {"-", 200, 260, std::nullopt, "T", "five_prime_utr"},
      {"+", 90, 210, std::nullopt, "T", "three_prime_utr"},  // equal midpoints
      {"-", 90, 210, std::nullopt, "T", "three_prime_utr"},
      {"+", 101, 180, std::nullopt, "T", "five_prime_utr"},  // overlap, midpoint 140 < 150
      {"-", 101, 180, std::nullopt, "T", "three_prime_utr"},
      {"+", 130, 199, std::nullopt, "T", "three_prime_utr"},  // midpoint 164 > 150
      {"-", 130, 199, std::nullopt, "T", "five_prime_utr"},
      {".", 50, 100, std::nullopt, "T", "three_prime_utr"},  // anything but "+" follows minus
      {"+ ", 50, 100, std::nullopt, "T", "three_prime_utr"},
      {"+", 145, 150, std::nullopt, "T", "five_prime_utr"},  // gap between pieces plays no part
      {"+", 10, 20, std::nullopt, "U", "exon"},
      {"+", 300, 400, "five_prime_utr", "T", "five_prime_utr"},  // explicit classes stay
      {"+", 10, 20, "three_prime_utr", "T", "three_prime_utr"},
  };
  std::vector<UtrEntry> utrs;
  for (const Case& c : cases) {
    UtrEntry entry;
    entry.strand = c.strand;
    entry.start = c.start;
    entry.end = c.end;
    entry.transcript_id = c.transcript;
    entry.feature = c.explicit_class ? *c.explicit_class : "UTR";
    entry.utr_class = c.explicit_class;
    utrs.push_back(entry);
  }
  const std::vector<CdsEntry> cds = {{"T", 160, 200}, {"T", 100, 140}};
  const std::vector<UtrEntry> classified = classify_utr_entries(utrs, cds);
  ASSERT_EQ(classified.size(), std::size(cases));
  for (size_t i = 0; i < classified.size(); ++i) {
    EXPECT_EQ(*classified[i].utr_class, cases[i].expected) << "case " << i;
  }
  EXPECT_EQ(count_five_prime_utr(classified), 6u);
  EXPECT_EQ(count_three_prime_utr(classified), 9u);
  // The "exon" entry is written with that class; nothing is left as "UTR".
  size_t rows = 0;
  for_each_utr_region(classified, [&](const RegionRow& row) {
    EXPECT_EQ(row.feature, *classified[rows].utr_class);
    ++rows;
  });
  EXPECT_EQ(rows, classified.size());
}

TEST(UtrClasses, WithoutCdsLinesEveryPlainUtrIsExon) {
  UtrEntry plain;
  plain.feature = "UTR";
  plain.strand = "+";
  const std::vector<UtrEntry> classified = classify_utr_entries({plain, plain}, {});
  EXPECT_EQ(*classified[0].utr_class, "exon");
  EXPECT_EQ(count_five_prime_utr(classified) + count_three_prime_utr(classified), 0u);
  // An entry never classified gives no row.
  size_t rows = 0;
  for_each_utr_region(std::vector<UtrEntry>{plain}, [&](const RegionRow&) { ++rows; });
  EXPECT_EQ(rows, 0u);
}

// ---- exon and intron regions ------------------------------------------------

TEST(ExonIntronRegions, RowsPerTranscript) {
  struct Case {
    const char* name;
    Spans exons;
    Spans introns;
  };
  const Case cases[] = {
      {"mono-exon", {{100, 200}}, {}},
      {"gap", {{100, 200}, {301, 400}}, {{201, 300}}},
      {"touching", {{100, 200}, {201, 300}}, {}},
      {"one-base intron", {{100, 200}, {202, 300}}, {{201, 201}}},
      {"nested exon", {{100, 500}, {200, 300}, {600, 700}}, {{301, 599}}},
      {"overlap", {{100, 300}, {250, 400}}, {}},
      {"no exons", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GtfTranscript t = transcript("T", "G", "-", c.exons);
    t.chromosome = "chrT";  // intron rows take the transcript line's values
    t.strand = "-";
    if (!t.exons.empty()) t.exons[0].strand = "+";  // exon rows keep their own line's
    Spans exon_rows, intron_rows;
    const auto counts = for_each_exon_intron_region({t}, [&](const RegionRow& row) {
      EXPECT_EQ(row.gene_id, "G");
      EXPECT_EQ(row.transcript_id, "T");
      if (row.feature == "exon") {
        EXPECT_TRUE(intron_rows.empty()) << "exon rows come first";
        EXPECT_EQ(row.chromosome, "chr1");
        EXPECT_EQ(row.strand, exon_rows.empty() ? "+" : "-");
        exon_rows.emplace_back(row.start, row.end);
      } else {
        EXPECT_EQ(row.feature, "intron");
        EXPECT_EQ(row.chromosome, "chrT");
        EXPECT_EQ(row.strand, "-");
        intron_rows.emplace_back(row.start, row.end);
      }
    });
    EXPECT_EQ(exon_rows, c.exons);
    EXPECT_EQ(intron_rows, c.introns);
    EXPECT_EQ(counts.first, c.exons.size());
    EXPECT_EQ(counts.second, c.introns.size());
  }
}

// ---- counters ----------------------------------------------------------------

TEST(Counters, ExactText) {
  ReferenceGraph graph;
  graph.gene_count = 10;
  graph.transcript_count = 25;
  graph.vertex_count = 300;
  graph.edge_count = 410;
  EXPECT_EQ(render_counters_json(graph),
            "{\n  \"dataset\": 0,\n  \"edge\": 410,\n  \"genes\": 10,\n  \"genome_build\": 1,\n  \"observed\": 0,\n"
            "  \"transcripts\": 25,\n  \"vertex\": 300\n}");
  EXPECT_EQ(render_counters_json(ReferenceGraph{}),
            "{\n  \"dataset\": 0,\n  \"edge\": 0,\n  \"genes\": 0,\n  \"genome_build\": 1,\n  \"observed\": 0,\n"
            "  \"transcripts\": 0,\n  \"vertex\": 0\n}");
}

// ---- table files -------------------------------------------------------------

// Tables go out in slices of 65,536 rows; cells are overwritten in place from
// one slice to the next. Nulls at slice starts, texts shrinking and growing
// across slices and a last partial slice must all read back as written.
TEST(TableFiles, TranscriptRowsAcrossSlices) {
  TempDir dir;
  std::vector<TranscriptRow> paths(150001);
  for (size_t i = 0; i < paths.size(); ++i) {
    TranscriptRow& p = paths[i];
    p.transcript_id = static_cast<int64_t>(i + 1);
    p.gene_id = static_cast<int64_t>(i / 3);
    p.transcript_name = i % 2 == 0 ? "a-much-longer-transcript-name-" + std::to_string(i) : "t" + std::to_string(i);
    if (i % 65536 != 0 && i % 5 != 0) p.jn_path = std::to_string(i) + "," + std::to_string(i + 1);
    p.n_exons = static_cast<int32_t>(i % 7);
    p.chromosome = i < 70000 ? "chr1" : "chromosome_with_a_long_name";
    p.start_pos = -static_cast<int64_t>(i);
    p.end_pos = static_cast<int64_t>(i) * 1000;
  }
  const std::string path = dir.path() + "/transcripts.parquet";
  ASSERT_TRUE(write_transcripts_table(path, paths).ok());
  Result<Table> table = read_parquet_table(path);
  ASSERT_TRUE(table.ok()) << format_core_error(table.error());
  ASSERT_EQ(table->num_rows(), static_cast<int64_t>(paths.size()));
  EXPECT_EQ(table->schema(), transcripts_schema());
  const Table& t = *table;
  for (size_t i = 0; i < paths.size(); ++i) {
    const TranscriptRow& p = paths[i];
    ASSERT_EQ(t[0].int64s[i], p.transcript_id);
    ASSERT_EQ(t[1].int64s[i], p.gene_id);
    ASSERT_EQ(t[2].strings[i], p.transcript_name) << i;
    ASSERT_EQ(t[4].is_null(i), !p.jn_path.has_value()) << i;
    if (p.jn_path) ASSERT_EQ(t[4].strings[i], *p.jn_path) << i;
    ASSERT_EQ(t[8].int32s[i], p.n_exons);
    ASSERT_EQ(t[9].strings[i], p.chromosome);
    ASSERT_EQ(t[10].int64s[i], p.start_pos);
    ASSERT_EQ(t[11].int64s[i], p.end_pos);
  }
  Result<ParquetFileInfo> info = inspect_parquet_file(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->row_group_rows, std::vector<int64_t>{150001});
}
