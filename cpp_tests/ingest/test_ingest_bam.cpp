// BAM records through the record builder, the sequential loader, the strand
// pre-pass and inference, the threaded reading units and the segments.
#include <gtest/gtest.h>
#include <htslib/sam.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>

#include "core/pool.h"
#include "ingest/bam_reader.h"
#include "ingest/microexon_repair.h"
#include "ingest/splice_realignment.h"
#include "ingest/strand_evidence.h"
#include "ingest/terminal_rescue.h"
#include "ingest_support.h"
#include "io/genome_fasta.h"
#include "run/annotation_engine.h"

using namespace quilvane;
using namespace ingest_test;

namespace {

// The 100-base reads of the builder test need a length gate below the default of 200, which would
// drop them before the gate under test is reached. At 50 they pass, while the 40-base record is
// still too short.
EngineConfig gate_config() {
  EngineConfig config;
  config.min_length = 50;
  return config;
}

// Runs one record through the builder and folds its two kinds of refusal into one value: a
// filtered record and an error both come back as nullopt. The EXPECT keeps them apart, since an
// error marks the test as failed even where the caller expects nullopt.
std::optional<ReadRecord> build(const bam1_t& record, const std::vector<std::string>& names, const EngineConfig& config,
                                IndexedFasta* genome = nullptr, const ReadSettings* settings = nullptr,
                                std::string_view dataset = {}) {
  // One shared set of default settings serves the calls that pass none. It is const, so no call
  // can leave state behind for the next.
  static const ReadSettings no_settings;
  auto built = build_read_record(record, names, genome, settings != nullptr ? *settings : no_settings, config, dataset);
  EXPECT_TRUE(built.ok());
  return built.ok() ? std::move(built).value() : std::nullopt;
}

// The reference sequences shared by the tests, in header order: chr1 is target 0 with 20000 bases
// and chr2 target 1 with 5000. Fixed seeds make them the same in each run, and the static keeps
// the returned reference valid.
const std::vector<Contig>& plain_contigs() {
  static const std::vector<Contig> contigs{{"chr1", random_bases(20000, 41)}, {"chr2", random_bases(5000, 42)}};
  return contigs;
}

}  // namespace

// Sends one record per gate through the builder with a single configuration, then changes one
// setting or one record field at a time, so that each refusal or pass can be traced to one cause.
TEST(IngestBuilder, RecordGates) {
  ScratchDir dir;
  const std::string seq = random_bases(100, 1);
  // Later lines address these records by position: ok 0, rev 1, dup 2, supp 3, sec 4, unmapped 5,
  // paired 6, lowq 7, short 8, clip 9, hard 10, ident 11, tags 12, tid 13. A line added in the
  // middle shifts all the indices below. Flags 1040 and 2064 are 1024 and 2048 with the reverse
  // bit 16 added.
  const std::string sam =
      sam_header(plain_contigs()) + sam_line("ok", 0, "chr1", 1001, 60, "100M", seq,
                                                 "XB:B:s,1,2,3\tXH:H:1AE3\tXd:d:2.5\tMD:Z:100\tRG:Z:sampleA") +
      sam_line("rev", 16, "chr1", 1001, 60, "100M", seq) + sam_line("dup", 1040, "chr1", 1001, 60, "100M", seq) +
      sam_line("supp", 2064, "chr1", 1001, 60, "100M", seq) + sam_line("sec", 256, "chr1", 1001, 60, "100M", seq) +
      sam_line("unmapped", 4, "chr1", 1001, 60, "100M", seq) + sam_line("paired", 1, "chr1", 1001, 60, "100M", seq) +
      sam_line("lowq", 0, "chr1", 1001, 10, "100M", seq) + sam_line("short", 0, "chr1", 1001, 60, "40M", seq.substr(0, 40)) +
      sam_line("clip", 0, "chr1", 1001, 60, "100M350S", seq + random_bases(350, 2)) +
      sam_line("hard", 0, "chr1", 1001, 60, "100M100H", seq) +
      sam_line("ident", 0, "chr1", 1001, 60, "100M", seq, "MD:Z:50A0C0G0T") +
      sam_line("tags", 0, "chr1", 1001, 60, "100M", seq,
               "lC:Z:custom\tlA:Z:allele\ttS:Z:s\ttE:Z:e\tpt:i:42\tfA:f:0.75\tCB:Z:cell") +
      sam_line("tid", 0, "chr1", 1001, 60, "100M", seq);
  Records records = records_from_sam(dir, sam);
  // The text names chr1, so the bad reference index has to be written into the parsed record.
  // Index 7 lies past the two target names, and the builder must refuse the record instead of
  // looking the name up.
  records.at(13).core.tid = 7;
  const EngineConfig config = gate_config();

  const std::optional<ReadRecord> ok = build(records[0], records.target_names, config);
  ASSERT_TRUE(ok.has_value());
  // Positions are 1-based and closed: 100 aligned bases from 1001 end at 1001 + 100 - 1 = 1100.
  EXPECT_EQ(ok->positions, (std::vector<int64_t>{1001, 1100}));
  EXPECT_EQ(ok->dataset, "sampleA");
  // MD:Z:100 gives 100 matching bases over the 100 aligned by 100M, so the identity is exactly 1.0
  // and can be compared without a tolerance.
  EXPECT_EQ(ok->identity, 1.0);
  EXPECT_EQ(ok->cigar, "100M");
  EXPECT_EQ(ok->read_index, kUnassignedReadIndex);
  EXPECT_EQ(ok->n_exons, 1u);
  EXPECT_FALSE(ok->quant_only);
  // A dataset name passed by the caller wins over the record's RG tag.
  EXPECT_EQ(build(records[0], records.target_names, config, nullptr, nullptr, "given")->dataset, "given");

  const std::optional<ReadRecord> reverse = build(records[1], records.target_names, config);
  ASSERT_TRUE(reverse.has_value());
  EXPECT_EQ(reverse->strand, 1);
  // Positions of a reverse read run in the direction of the read, so the highest coordinate comes
  // first. Code that expects ascending positions must look at the strand before it uses them.
  EXPECT_EQ(reverse->positions, (std::vector<int64_t>{1100, 1001}));
  EXPECT_EQ(reverse->dataset, "");
  // With neither an MD tag nor a genome the identity is unknown, not zero. The identity gate lets
  // such a record pass, or this read would have been dropped.
  EXPECT_FALSE(reverse->identity.has_value());

  // Index 12 is left out because that record passes. "ident" fails on 50 matching bases out of 100
  // aligned, below the limit of 0.8; the read name is printed on failure because the index alone
  // says little.
  for (size_t i : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13})
    EXPECT_FALSE(build(records[i], records.target_names, config).has_value()) << bam_get_qname(&records[i]);

  const std::optional<ReadRecord> tags = build(records[12], records.target_names, config);
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->custom_label, "custom");
  EXPECT_EQ(tags->allelic_label, "allele");
  EXPECT_EQ(tags->start_support, "s");
  EXPECT_EQ(tags->end_support, "e");
  EXPECT_EQ(tags->pt_length, 42);
  // 0.75 has an exact float value, so the fA tag widens to double without a rounding difference.
  EXPECT_DOUBLE_EQ(*tags->end_a_fraction, 0.75);
  // The builder derives the priming check from the fA tag alone here, since no genome is given.
  // Without genome bases there is no motif to find, which is why the signal flag stays false
  // although internal priming is reported.
  ASSERT_TRUE(tags->priming.has_value());
  EXPECT_TRUE(tags->priming->is_internal_priming);
  EXPECT_FALSE(tags->priming->has_pas_signal);
  EXPECT_EQ(tags->canonical_junctions, 0u);
  EXPECT_EQ(tags->corrections, 0u);

  EngineConfig cb = config;
  cb.use_cb_tag = true;
  EXPECT_EQ(build(records[12], records.target_names, cb)->dataset, "cell");
  // Record 0 has an RG tag but no CB tag. With use_cb_tag set the dataset stays empty; there is no
  // fallback to the read group.
  EXPECT_EQ(build(records[0], records.target_names, cb)->dataset, "");

  // Mapping quality between quant_min_mapq and min_mapq: quantification only.
  EngineConfig quant = config;
  // The record has mapping quality 10, which lies between this lower limit of 5 and the ordinary
  // limit of 16. Setting the quality to 4 and then 20 below checks both sides: dropped, then kept
  // as a full read.
  quant.quant_min_mapq = 5;
  const std::optional<ReadRecord> quant_only = build(records[7], records.target_names, quant);
  ASSERT_TRUE(quant_only.has_value());
  EXPECT_TRUE(quant_only->quant_only);
  records.at(7).core.qual = 4;
  EXPECT_FALSE(build(records[7], records.target_names, quant).has_value());
  records.at(7).core.qual = 20;
  EXPECT_FALSE(build(records[7], records.target_names, quant)->quant_only);

  // Undecided strand: locus evidence that knows nothing of the chromosome.
  ReadSettings locus;
  locus.strand_evidence = std::make_shared<TailStrandEvidence>();
  // With the alignment orientation not trusted, the strand has to come from the locus. The
  // evidence is empty and the read has no tail and no genome to show a motif, so the record is
  // refused and counted once as ambiguous.
  locus.strand_evidence->alignment_trusted = false;
  EXPECT_FALSE(build(records[0], records.target_names, config, nullptr, &locus).has_value());
  EXPECT_EQ(locus.strand_evidence->locus_ambiguous.load(), 1u);
}

// All the reads have 50 bases and mapping quality 0, so under the default configuration they fail
// two gates at once. Whatever passes here does so through the small RNA table, as the last check
// without the table confirms.
TEST(IngestBuilder, SmallRnaRule) {
  ScratchDir dir;
  const std::string& chr = plain_contigs()[0].sequence;
  auto table = std::make_shared<SmallRnaTable>();
  // The first entry accepts the plus read and refuses the minus read at the same place. The
  // second, with its last field set, shows the limit on the start: offset 5 (5005 against 5000)
  // passes and offset 6 (5006) does not.
  table->by_chromosome["chr1"] = {SmallRna{1000, 1060, false, false}, SmallRna{5000, 5060, false, true}};
  // The span of the longest entry, with both ends counted: 1060 - 1000 + 1 = 61. It has to be kept
  // in step with the entries when one is added.
  table->max_span = 61;
  ReadSettings settings;
  settings.small_rna_table = table;
  const std::string sam = sam_header(plain_contigs()) +
                          sam_line("plus", 0, "chr1", 1005, 0, "50M", bases_at(chr, 1005, 1054)) +
                          sam_line("minus", 16, "chr1", 1005, 0, "50M", bases_at(chr, 1005, 1054)) +
                          sam_line("nested6", 0, "chr1", 5006, 0, "50M", bases_at(chr, 5006, 5055)) +
                          sam_line("nested5", 0, "chr1", 5005, 0, "50M", bases_at(chr, 5005, 5054)) +
                          sam_line("spliced", 0, "chr1", 1005, 0, "20M10N30M", bases_at(chr, 1005, 1054));
  Records records = records_from_sam(dir, sam);
  const EngineConfig config;  // min_length 200, min_mapq 16
  const std::optional<ReadRecord> plus = build(records[0], records.target_names, config, nullptr, &settings);
  ASSERT_TRUE(plus.has_value());
  EXPECT_TRUE(plus->small_rna);
  // The rule makes a full read of it: mapping quality 0 does not turn it into a
  // quantification-only record.
  EXPECT_FALSE(plus->quant_only);
  EXPECT_FALSE(build(records[1], records.target_names, config, nullptr, &settings).has_value());
  EXPECT_FALSE(build(records[2], records.target_names, config, nullptr, &settings).has_value());
  EXPECT_TRUE(build(records[3], records.target_names, config, nullptr, &settings).has_value());
  // The read spans 20 + 10 + 30 reference bases from 1005 and ends at 1064, so it has an intron
  // and also runs past the entry's end at 1060.
  EXPECT_FALSE(build(records[4], records.target_names, config, nullptr, &settings).has_value());
  EXPECT_FALSE(build(records[0], records.target_names, config).has_value());  // no table: low MAPQ filters
}

// Follows three reads through the corrections that need a genome: the strand taken from the splice
// motif, the identity computed without an MD tag, and a leading clip turned into an exon. The
// third read has no bases and shows that the corrections are passed over when there is nothing to
// compare.
TEST(IngestBuilder, CorrectionsWithGenome) {
  ScratchDir dir;
  std::string chr = random_bases(6000, 43);
  // GT at 1501 and AG at 1998-1999 make the intron [1501, 1999], 499 bases long, which is the 499N
  // of the spliced read. The motif has to be planted before the genome file is written from this
  // string.
  plant(chr, 1501, "GT");
  plant(chr, 1998, "AG");
  const std::string fasta = write_genome(dir, {{"chr1", chr}});
  IndexedFasta genome = open_indexed_fasta(fasta).value();

  ReadSettings settings = default_read_settings(EngineConfig{}, fasta);
  const std::vector<AnnotatedIntron> annotated{{"chr1", 1501, 1999, false}, {"chr1", 3001, 3499, false}};
  settings.realign_index = std::make_shared<const SpliceRealignmentIndex>(build_splice_realignment_index(annotated, 30));
  settings.rescue_index = std::make_shared<const TerminalExonIndex>(build_terminal_exon_index(annotated));
  EngineConfig config;
  // The record without stored bases has a read length of 0 and would otherwise stop at the length
  // gate before it reaches the corrections.
  config.min_length = 0;
  config.min_identity = 0.0;  // the record without bases has an MD of mismatches only

  // Reverse-aligned read over the GT-AG intron: the motif makes it plus.
  const std::string spliced = bases_at(chr, 1301, 1500) + bases_at(chr, 2000, 2199);
  // A read whose 12-base leading clip continues the upstream exon of [3001, 3499].
  const std::string rescued = bases_at(chr, 2989, 3000) + bases_at(chr, 3500, 3799);
  // The records keep this order below: spliced 0, rescued 1, noseq 2. The last two share position
  // and CIGAR, so the difference in their results comes from the missing bases alone.
  const std::string sam = sam_header(std::vector<std::pair<std::string, int64_t>>{{"chr1", 6000}}) +
                          sam_line("spliced", 16, "chr1", 1301, 60, "200M499N200M", spliced) +
                          sam_line("rescued", 0, "chr1", 3500, 60, "12S300M", rescued) +
                          sam_line("noseq", 0, "chr1", 3500, 60, "12S300M", "");
  Records records = records_from_sam(dir, sam);
  // The strand counters belong to the whole process and may already have been raised by other
  // tests, so the test compares the difference and not the value.
  const uint64_t flipped = strand_counters().motif_flipped.load();

  const std::optional<ReadRecord> read = build(records[0], records.target_names, config, &genome, &settings);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->strand, 0);
  EXPECT_EQ(strand_counters().motif_flipped.load(), flipped + 1);
  // The record is aligned in reverse, but the positions ascend because they follow the strand
  // found from the motif: 1301-1500, the intron 1501-1999, then 2000-2199.
  EXPECT_EQ(read->positions, (std::vector<int64_t>{1301, 1500, 2000, 2199}));
  EXPECT_EQ(read->identity, 1.0);  // MD rebuilt from the genome
  EXPECT_EQ(read->canonical_junctions, 1u);
  EXPECT_EQ(read->noncanonical_junctions, 0u);
  EXPECT_TRUE(read->end_a_fraction.has_value());
  EXPECT_TRUE(read->priming.has_value());

  const std::optional<ReadRecord> rescue = build(records[1], records.target_names, config, &genome, &settings);
  ASSERT_TRUE(rescue.has_value());
  EXPECT_EQ(rescue->start, 2989);
  // The 12 clipped bases equal 2989-3000, the end of the exon before the annotated intron [3001,
  // 3499]. They become an exon of their own, the start moves from 3500 to 2989 and the clip
  // shrinks from 12 to 0.
  EXPECT_EQ(rescue->positions, (std::vector<int64_t>{2989, 3000, 3500, 3799}));
  EXPECT_EQ(rescue->clip5, 0u);
  EXPECT_FALSE(rescue->cap_signature);

  // No stored bases: clip gate passes, cap false, the rescue is skipped.
  const std::optional<ReadRecord> noseq = build(records[2], records.target_names, config, &genome, &settings);
  ASSERT_TRUE(noseq.has_value());
  EXPECT_EQ(noseq->positions, (std::vector<int64_t>{3500, 3799}));
  EXPECT_FALSE(noseq->cap_signature);
  // The clip keeps its full 12 bases because no exon was made of it; compare the 0 of the rescued
  // read above.
  EXPECT_EQ(noseq->clip5, 12u);
  EXPECT_EQ(noseq->read_length, 0);
}

// Reads a file with the sequential loader, which applies its own gates and fills fewer fields than
// the record builder. Of six records two survive, and their order in the result is that of the
// file.
TEST(IngestSequential, LoadReadRecords) {
  ScratchDir dir;
  const std::string seq = random_bases(250, 5);
  const std::string sam =
      sam_header(plain_contigs()) +
      sam_line("spliced", 16, "chr1", 51, 16, "50M100N100M", seq.substr(0, 150), "MD:Z:120\tRG:Z:g") +
      sam_line("low", 0, "chr1", 51, 15, "150M", seq.substr(0, 150)) +
      sam_line("hard", 0, "chr1", 51, 60, "150M30H", seq.substr(0, 150)) +
      sam_line("supp", 2048, "chr1", 51, 60, "150M", seq.substr(0, 150)) +
      sam_line("dup", 1024, "chr1", 51, 60, "150M", seq.substr(0, 150)) +
      sam_line("tags", 0, "chr2", 11, 60, "10S140M", seq.substr(0, 150), "fA:f:0.9\tlC:Z:x\tpt:i:7");
  const std::string bam = write_bam(dir, "seq", sam);
  EngineConfig config;
  // The reads have 150 bases, below the default minimum of 200, so the limit is lowered to let the
  // other gates decide.
  config.min_length = 100;
  const BamFileTargets targets = open_bam_file(bam).value();
  EXPECT_EQ(targets.target_names, (std::vector<std::string>{"chr1", "chr2"}));
  const std::vector<ReadRecord> reads = load_read_records(targets, config).value();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].read_name, "spliced");
  // 50M from 51 covers 51-100, 100N skips 101-200 and 100M covers 201-300. The list is turned
  // round because the read is reverse. Its mapping quality of 16 is the lowest that passes; "low",
  // with 15, is dropped.
  EXPECT_EQ(reads[0].positions, (std::vector<int64_t>{300, 201, 100, 51}));
  EXPECT_EQ(reads[0].strand, 1);
  // The MD tag gives 120 matching bases over 150 aligned, and 120 / 150 = 0.8.
  EXPECT_DOUBLE_EQ(*reads[0].identity, 0.8);  // exactly min_identity passes
  EXPECT_EQ(reads[0].dataset, "g");
  EXPECT_EQ(reads[0].cigar, "50M100N100M");
  // The loader is given no genome to check the splice sites with, and it counts the one intron as
  // canonical.
  EXPECT_EQ(reads[0].canonical_junctions, 1u);
  EXPECT_EQ(reads[1].read_name, "tags");
  // The tag is stored as a float, and 0.9 has no exact float value. The expected value is
  // therefore written as 0.9f; the double 0.9 would differ after widening.
  EXPECT_DOUBLE_EQ(*reads[1].end_a_fraction, 0.9f);
  // Unlike the record builder, the loader sets no priming check from the fA tag. It also leaves
  // the 5' clip at 0, though this read starts with 10S.
  EXPECT_FALSE(reads[1].priming.has_value());
  EXPECT_EQ(reads[1].custom_label, "x");
  EXPECT_EQ(reads[1].pt_length, 7);
  EXPECT_EQ(reads[1].clip5, 0u);

  config.use_cb_tag = true;
  EXPECT_EQ(load_read_records(targets, config).value()[0].dataset, "");

  // A file with a header and no records is valid input and gives an empty list, not an error.
  const std::string empty = write_bam(dir, "empty", sam_header(plain_contigs()));
  EXPECT_TRUE(load_read_records(open_bam_file(empty).value(), config).value().empty());
  auto missing = open_bam_file(dir.file("missing.bam"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(format_core_error(missing.error()), "BAM/SAM I/O error: BAM file does not exist: " + dir.file("missing.bam"));
}

namespace {

// Unspliced reads with a 12-base poly(A) trailing clip: `agree` forward and
// `disagree` reverse, interleaved.
std::string tailed_reads(int agree, int disagree, const std::string& chromosome, int first_index = 0) {
  // Each read has 20 aligned bases and twelve clipped A at its right end. That tail speaks for the
  // plus strand, so a forward alignment agrees with it and a reverse one does not. first_index
  // shifts the read names only, not the positions.
  std::string text;
  const std::string seq = random_bases(20, 9) + std::string(12, 'A');
  const int total = agree + disagree;
  int placed_disagree = 0;
  for (int i = 0; i < total; ++i) {
    // Each tenth read is reverse until the quota is used up; the second condition forces the rest
    // in at the end. With 1799 and 201 the tenths place 199 by read 1997, so reads 1998 and 1999
    // are both forced and the total comes to exactly 201.
    const bool reverse = placed_disagree < disagree && (i % 10 == 9 || total - i <= disagree - placed_disagree);
    if (reverse) ++placed_disagree;
    text += sam_line("t" + std::to_string(first_index + i), reverse ? 16 : 0, chromosome, 100 + (i % 5000) * 10, 60,
                     "20M12S", seq);
  }
  return text;
}

// Two genes: one on chr1 for the minus strand and one on chr9, a name the test files' headers
// lack, so it must leave no trace in the evidence. The trees are built once, after the last
// insertion.
GeneTrees genes_for_evidence() {
  GeneTrees trees;
  EXPECT_TRUE(insert_named_range(trees, GeneSpan{"chr1", 1, 1000, 1500, Strand::Minus}).ok());
  EXPECT_TRUE(insert_named_range(trees, GeneSpan{"chr9", 2, 1000, 1500, Strand::Plus}).ok());
  trees.build();
  return trees;
}

}  // namespace

// Places files on each side of two limits: an agreement of 0.9 over the first 2000 tailed reads,
// and the count of 2000 itself. Reaching 0.9 or falling short of the count leaves the alignment
// trusted; the other case reads on and builds the bins.
TEST(IngestStrandEvidence, Strandedness) {
  ScratchDir dir;
  const std::string header = sam_header(std::vector<std::pair<std::string, int64_t>>{{"chr1", 2000}, {"chr2", 100000}});
  const GeneTrees genes = genes_for_evidence();

  // 1800 of the first 2000 agree: stranded, reading stops at the 2000th.
  const std::string stranded = write_bam(dir, "stranded", header + tailed_reads(1800, 200, "chr2") + tailed_reads(100, 0, "chr2", 5000));
  auto evidence = collect_tail_strand_evidence(stranded, 4, 16, genes).value();
  EXPECT_TRUE(evidence->alignment_trusted);
  // The file holds 2100 tailed reads. The count of 2000 shows that the last hundred were not
  // looked at.
  EXPECT_EQ(evidence->tailed_unspliced, 2000u);
  EXPECT_DOUBLE_EQ(evidence->agreement, 0.9);
  EXPECT_TRUE(evidence->tail_bins.empty());
  EXPECT_TRUE(evidence->gene_bins.empty());

  // 1799 of 2000: unstranded, the whole file is read and the bins are built.
  const std::string seq = random_bases(20, 9);
  const std::string extra =
      sam_line("span", 0, "chr1", 240, 60, "521M12S", random_bases(521, 3) + std::string(12, 'A')) +
      sam_line("both", 0, "chr1", 240, 60, "12S20M12S", std::string(12, 'T') + seq + std::string(12, 'A')) +
      sam_line("beyond", 0, "chr1", 5001, 60, "20M12S", seq + std::string(12, 'A')) +
      sam_line("lowq", 0, "chr1", 240, 3, "20M12S", seq + std::string(12, 'A'));
  const std::string unstranded = write_bam(dir, "unstranded", header + tailed_reads(1799, 201, "chr2") + extra);
  evidence = collect_tail_strand_evidence(unstranded, 4, 16, genes).value();
  EXPECT_FALSE(evidence->alignment_trusted);
  // The 2000 generated reads and two of the four extra ones. "both" has a T tail on the left and
  // an A tail on the right, which point to opposite strands, so it says nothing.
  EXPECT_EQ(evidence->tailed_unspliced, 2002u);  // "span" and "beyond"; not "both" nor "lowq"
  const StrandBinCounts& chr1 = evidence->tail_bins.at("chr1");
  // The bins behave as 250 bases wide: "span" covers 240-760, and 240 / 250 = 0 while 760 / 250 =
  // 3. A position cut back to the reference length of 2000 gives 2000 / 250 = 8, hence the count
  // at index 8. The size is asserted first because the vectors are compared against ten values.
  ASSERT_EQ(chr1.plus.size(), 10u);
  // "span" covers bins 0..3; "beyond" lies past the reference and is clamped to the last bin.
  EXPECT_EQ(chr1.plus, (std::vector<uint32_t>{1, 1, 1, 1, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(chr1.minus, std::vector<uint32_t>(10, 0));
  const StrandBinFlags& flags = evidence->gene_bins.at("chr1");
  // The chr1 gene runs from 1000 to 1500, and 1000 / 250 = 4 and 1500 / 250 = 6, so bins 4 to 6
  // carry the minus flag.
  EXPECT_EQ(flags.minus, (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(flags.plus, std::vector<uint8_t>(10, 0));
  EXPECT_EQ(evidence->gene_bins.count("chr9"), 0u);

  // 1999 tailed unspliced reads in all: trusted whatever their agreement.
  const std::string few = write_bam(dir, "few", header + tailed_reads(1000, 999, "chr2"));
  evidence = collect_tail_strand_evidence(few, 4, 16, genes).value();
  EXPECT_TRUE(evidence->alignment_trusted);
  EXPECT_EQ(evidence->tailed_unspliced, 1999u);

  auto missing = collect_tail_strand_evidence(dir.file("none.bam"), 4, 16, genes);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::BamSamIo);
  // Finding the text at position 0 is a test for a prefix: the message must begin with the path,
  // while the reason after it is left open.
  EXPECT_EQ(missing.error().text.rfind(dir.file("none.bam") + ": ", 0), 0u);
}

// Goes through the sources of a strand with hand-made evidence: the alignment alone, a tail that
// contradicts it, tailed reads at the locus, then gene flags. The evidence object is changed step
// by step, so the order of the checks matters to its counters.
TEST(IngestStrandEvidence, Inference) {
  const std::vector<uint8_t> no_bases;
  const SequenceView empty{};
  const Cigar unspliced = parse_cigar_text("100M").value();
  // No bases, no genome and no evidence leave the alignment orientation as the answer, and a
  // reverse record gives strand 1.
  EXPECT_EQ(infer_read_strand("r", true, empty, unspliced, "chr1", 101, 200, nullptr, nullptr, false), 1);

  // A tail against the alignment orientation: plus, counted as flipped.
  const std::string tailed = random_bases(100, 7) + std::string(12, 'A');
  const std::vector<uint8_t> packed = pack_sequence(tailed);
  const Cigar clipped = parse_cigar_text("100M12S").value();
  const uint64_t flipped = strand_counters().tail_flipped.load();
  // The view covers 112 bases, the 100 aligned and the 12 clipped. It points into the packed
  // vector, which has to stay alive during the call.
  EXPECT_EQ(infer_read_strand("r", true, {packed.data(), 112}, clipped, "chr1", 101, 200, nullptr, nullptr, true), 0);
  EXPECT_EQ(strand_counters().tail_flipped.load(), flipped + 1);

  // Locus evidence.
  TailStrandEvidence evidence;
  evidence.alignment_trusted = false;
  StrandBinCounts& bins = evidence.tail_bins["chr1"];
  bins.plus.assign(10, 0);
  bins.minus.assign(10, 0);
  bins.plus[1] = 10;
  bins.minus[1] = 4;
  // 260 and 400 both fall in bin 1, so one bin decides. Ten plus against four minus is a clear
  // enough majority; ten against five, checked next, is not and is counted as ambiguous.
  EXPECT_EQ(locus_strand(evidence, "chr1", 260, 400), std::optional<uint8_t>(0));
  bins.minus[1] = 5;
  EXPECT_EQ(locus_strand(evidence, "chr1", 260, 400), std::nullopt);
  EXPECT_EQ(evidence.locus_ambiguous.load(), 1u);
  // No tailed reads over bins 3..5, a minus gene flag in bin 4 only.
  StrandBinFlags& genes = evidence.gene_bins["chr1"];
  genes.plus.assign(10, 0);
  genes.minus.assign(10, 0);
  genes.minus[4] = 1;
  // 760 / 250 = 3 and 1400 / 250 = 5. Gene flags are asked here because these bins hold no tailed
  // reads; one minus flag and no plus flag among them give strand 1.
  EXPECT_EQ(locus_strand(evidence, "chr1", 760, 1400), std::optional<uint8_t>(1));
  EXPECT_EQ(evidence.stranded_by_genes.load(), 1u);
  genes.plus[5] = 1;
  // The plus flag in bin 5 now stands against the minus flag in bin 4. Genes on both strands
  // decide nothing, and the result is empty instead of a guess.
  EXPECT_EQ(locus_strand(evidence, "chr1", 760, 1400), std::nullopt);
  // With untrusted evidence the inference does not fall back to the alignment orientation, neither
  // at a locus with conflicting genes nor on chrX, which has no bins.
  EXPECT_EQ(infer_read_strand("r", false, empty, unspliced, "chr1", 760, 1400, nullptr, &evidence, true), std::nullopt);
  EXPECT_EQ(infer_read_strand("r", true, empty, unspliced, "chrX", 760, 1400, nullptr, &evidence, true), std::nullopt);
}

TEST(IngestStrandEvidenceDeathTest, TraceLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Cigar cigar = parse_cigar_text("100M").value();
  // The trace goes to standard error, which a death test captures from the child process and
  // matches as a regular expression; hence the escaped brackets and plus signs. The statement has
  // to end in an exit itself, or the death test fails.
  EXPECT_EXIT(
      {
        infer_read_strand("read1", false, SequenceView{}, cigar, "chr1", 101, 200, nullptr, nullptr, true, nullptr,
                          /*trace=*/true);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[strand\\] read1\tchr1:101-200\tintrons=0\taln=\\+\tmotif=None\ttail=None\talignment\tSome\\('\\+'\\)");
}

namespace {

// Records of every gate outcome on two references: spliced on both strands,
// low MAPQ, secondary, short, clipped past the limit, with MD tags that pass
// and fail, read groups and labels.
std::string mixed_records(int count) {
  // The outcome depends on i % 9. With a minimum length of 100, kinds 0, 1, 5, 7 and 8 pass; 2
  // fails on mapping quality, 3 as secondary, 4 on length and 6 on identity, 60 / 150 = 0.4.
  // Changing a kind changes the counts expected by the batch test.
  std::string text = sam_header(plain_contigs());
  const std::string seq = random_bases(300, 9);
  for (int i = 0; i < count; ++i) {
    const int kind = i % 9;
    const std::string name = "m" + std::to_string(i);
    const int64_t position = 1 + (i * 7) % 4000;
    if (kind == 0) text += sam_line(name, 0, "chr1", position, 60, "100M400N150M", seq.substr(0, 250), "MD:Z:250");
    if (kind == 1) text += sam_line(name, 16, "chr2", position, 60, "60M50N90M", seq.substr(0, 150), "RG:Z:g1");
    if (kind == 2) text += sam_line(name, 0, "chr1", position, 5, "150M", seq.substr(0, 150));
    if (kind == 3) text += sam_line(name, 256, "chr1", position, 60, "150M", seq.substr(0, 150));
    if (kind == 4) text += sam_line(name, 0, "chr1", position, 60, "30M", seq.substr(0, 30));
    // The MD tag describes the 10 + 135 = 145 aligned bases and leaves out the five inserted ones:
    // 50 + 20 + 73 matches and 2 mismatches.
    if (kind == 5) text += sam_line(name, 0, "chr1", position, 60, "10M5I135M", seq.substr(0, 150), "MD:Z:50A20A73");
    if (kind == 6) text += sam_line(name, 0, "chr1", position, 60, "150M", seq.substr(0, 150), "MD:Z:60");
    if (kind == 7) text += sam_line(name, 16, "chr1", position, 60, "150M", seq.substr(0, 150), "lC:Z:x\tpt:i:3");
    if (kind == 8) text += sam_line(name, 0, "chr2", position, 60, "20S130M", seq.substr(0, 150), "fA:f:0.5");
  }
  return text;
}

// What the consumer of a stream saw, record by record.
struct SeenRead {
  std::string name;
  int32_t target = 0;
  std::vector<int64_t> positions;
  std::optional<double> identity;
  std::string dataset;
  std::optional<std::string> custom_label;
  std::optional<int64_t> pt_length;
  std::optional<double> end_a_fraction;
  double coverage = 0.0;
  uint8_t strand = 0;
  // The generated comparison covers all the fields, the doubles exactly. That is right here,
  // because each batch size must yield the same values and not merely close ones.
  bool operator==(const SeenRead&) const = default;
};

}  // namespace

// Reads one file with several batch sizes and requires the same stream each time, also when the
// consumer stops it or the file ends too early. The run with kRecordBatch is the reference for the
// others.
TEST(IngestSequential, BatchesGiveTheRecordsInFileOrder) {
  ScratchDir dir;
  const std::string bam = write_bam(dir, "mixed", mixed_records(2000));
  EngineConfig config;
  config.min_length = 100;
  const BamFileTargets targets = open_bam_file(bam).value();
  // Runs the stream once and records what the consumer receives. With stop_after at 0 it reads to
  // the end; otherwise the consumer fails on that record after storing it, so the list ends with
  // exactly stop_after entries.
  auto stream = [&](size_t batch, std::vector<SeenRead>& seen, size_t stop_after = 0) {
    return stream_read_records(
        targets, config, false,
        [&](ReadRecord& read, int32_t target) -> Status {
          seen.push_back({read.read_name, target, read.positions, read.identity, read.dataset, read.custom_label,
                          read.pt_length, read.end_a_fraction, read.coverage, read.strand});
          if (stop_after > 0 && seen.size() == stop_after) return CoreError::make(ErrorKind::Io, "enough");
          return ok_status();
        },
        batch);
  };
  std::vector<SeenRead> whole;
  ASSERT_TRUE(stream(kRecordBatch, whole).ok());
  // Five kinds of nine pass: spliced on both strands, the insertion, the
  // labelled reverse read and the clipped one; 40 % identity fails.
  ASSERT_EQ(whole.size(), 1112u);
  // The kept records start with m0, m1, m5 and m7, so whole[1] is the chr2 read with a read group
  // and whole[3] the labelled one.
  EXPECT_EQ(whole[0].name, "m0");
  EXPECT_EQ(whole[1].target, 1);
  EXPECT_EQ(whole[1].dataset, "g1");
  EXPECT_EQ(whole[3].custom_label, "x");
  // One record at a time, a size that does not divide 2000, one that does, and one larger than the
  // whole file.
  for (size_t batch : {size_t{1}, size_t{3}, size_t{250}, size_t{5000}}) {
    std::vector<SeenRead> seen;
    ASSERT_TRUE(stream(batch, seen).ok()) << batch;
    EXPECT_TRUE(seen == whole) << batch;
    // A consumer error ends the stream at once, whatever the batch.
    std::vector<SeenRead> stopped;
    Status status = stream(batch, stopped, 17);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text, "enough");
    EXPECT_EQ(stopped.size(), 17u) << batch;
  }
  // The same records through the list form of the loader, here in batches of 7. The CIGAR text is
  // checked on its own because SeenRead does not hold it.
  std::vector<ReadRecord> loaded = load_read_records(targets, config, true, 7).value();
  ASSERT_EQ(loaded.size(), whole.size());
  EXPECT_EQ(loaded[0].cigar, "100M400N150M");
  EXPECT_EQ(loaded.back().read_name, whole.back().name);

  // A file cut short: the records read before the cut reach the consumer in
  // file order without a gap, then the read error, at every batch size.
  // (htslib's decompression threads notice the cut a varying number of
  // records early, so only the order is compared.)
  const std::string intact = write_bam(dir, "more", mixed_records(30000));
  const std::string truncated = dir.file("truncated.bam");
  std::filesystem::copy_file(intact, truncated);
  // Cutting off the last third leaves the header intact, so opening the file below still succeeds
  // and the damage shows up while records are read.
  std::filesystem::resize_file(truncated, std::filesystem::file_size(truncated) * 2 / 3);
  std::vector<std::string> all_names;
  ASSERT_TRUE(stream_read_records(open_bam_file(intact).value(), config, false, [&](ReadRecord& read, int32_t) {
                all_names.push_back(read.read_name);
                return ok_status();
              }).ok());
  const BamFileTargets cut = open_bam_file(truncated).value();
  for (size_t batch : {size_t{1}, size_t{64}, kRecordBatch}) {
    std::vector<std::string> names;
    Status status = stream_read_records(cut, config, false, [&](ReadRecord& read, int32_t) {
      names.push_back(read.read_name);
      return ok_status();
    }, batch);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(format_core_error(status.error()),
              "HTS error: " + truncated + ": Failed to read record: truncated record in SAM/BAM/CRAM file");
    // About 16,700 of the 30,000 records pass the gates. Two thirds of them would be some 11,000,
    // so 5000 leaves ample room for the varying point at which the cut is noticed.
    EXPECT_GT(names.size(), 5000u) << batch;
    // This has to stop the test when it fails: std::equal with three iterators takes the second
    // range to be at least as long as the first and would read past the end of all_names.
    ASSERT_LT(names.size(), all_names.size());
    EXPECT_TRUE(std::equal(names.begin(), names.end(), all_names.begin())) << batch;
  }
}

namespace {

// Plain reads that map to chr1 with ascending positions up to 10,000 records; after that the
// positions start again at 1. Larger files are therefore not sorted, which matters to a caller
// that wants to index them.
std::string many_records(int count) {
  std::string text = sam_header(plain_contigs());
  const std::string seq = random_bases(150, 8);
  for (int i = 0; i < count; ++i)
    text += sam_line("r" + std::to_string(i), 0, "chr1", 1 + (i % 10000), 60, "150M", seq);
  return text;
}

}  // namespace

// Checks how a pass is cut into chunks and how it ends: after the last record, on a consumer's
// error, on a damaged file and on files that cannot be opened.
TEST(IngestPass, ChunksAndErrors) {
  ScratchDir dir;
  const std::string bam = write_bam(dir, "ten", many_records(10000));
  std::vector<size_t> sizes;
  Status status = stream_record_chunks(open_pass_records(bam, 4).value(), 5000, 3, [&](RecordChunk& chunk) {
    sizes.push_back(chunk.size());
    return ok_status();
  });
  EXPECT_TRUE(status.ok());
  // 10,000 records fill exactly two chunks, and no empty third chunk follows. For a file without
  // records, checked next, the consumer is not called at all.
  EXPECT_EQ(sizes, (std::vector<size_t>{5000, 5000}));

  const std::string empty = write_bam(dir, "empty", sam_header(plain_contigs()));
  sizes.clear();
  EXPECT_TRUE(stream_record_chunks(open_pass_records(empty, 4).value(), 5000, 3, [&](RecordChunk& chunk) {
                sizes.push_back(chunk.size());
                return ok_status();
              }).ok());
  EXPECT_TRUE(sizes.empty());

  // A consumer that fails at once: its error comes back and the reader,
  // blocked on a full channel, is released and joined.
  const std::string large = write_bam(dir, "large", many_records(30000));
  int calls = 0;
  Status stopped = stream_record_chunks(open_pass_records(large, 4).value(), 1000, 3, [&](RecordChunk&) {
    ++calls;
    return Status(CoreError::make(ErrorKind::Io, "stop"));
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text, "stop");
  // The other chunks of the 30 in this file must not reach the consumer once it has failed, even
  // those read ahead.
  EXPECT_EQ(calls, 1);

  // Truncated in the third chunk: two chunks arrive, then the read error.
  const std::string truncated = dir.file("truncated.bam");
  std::filesystem::copy_file(write_bam(dir, "fifteen", many_records(15000)), truncated);
  // The first 10,000 records take about two thirds of the file, so a cut at 97 percent falls among
  // the last 5000. The records of the third chunk read before the cut are not handed over as a
  // short chunk.
  std::filesystem::resize_file(truncated, std::filesystem::file_size(truncated) * 97 / 100);
  sizes.clear();
  Status failed = stream_record_chunks(open_pass_records(truncated, 4).value(), 5000, 3, [&](RecordChunk& chunk) {
    sizes.push_back(chunk.size());
    return ok_status();
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(format_core_error(failed.error()),
            "HTS error: " + truncated + ": Failed to read record: truncated record in SAM/BAM/CRAM file");
  EXPECT_EQ(sizes, (std::vector<size_t>{5000, 5000}));
  // The sequential loader reports the same error and returns no record.
  auto sequential = load_read_records(open_bam_file(truncated).value(), EngineConfig{});
  ASSERT_FALSE(sequential.ok());
  EXPECT_EQ(sequential.error().text, truncated + ": Failed to read record: truncated record in SAM/BAM/CRAM file");

  auto missing = open_bam_reader(dir.file("missing.bam"), ReadSettings{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(format_core_error(missing.error()), "BAM/SAM I/O error: BAM/SAM file does not exist: " + dir.file("missing.bam"));
  ReadSettings bad_genome;
  // A genome that was asked for and cannot be opened fails the opening of the reader; the pass
  // does not quietly go on without it.
  bad_genome.genome_path = dir.file("nothing.fa");
  auto no_genome = open_bam_reader(bam, bad_genome);
  ASSERT_FALSE(no_genome.ok());
  EXPECT_EQ(format_core_error(no_genome.error()), "HTS error: Failed to open FASTA: file not found: " + dir.file("nothing.fa"));
}

// Converts the same file with one worker and with eight and compares the results position by
// position. Equality must hold in order, in content and in the counters, whichever worker took a
// record.
TEST(IngestPass, SameRecordsFromOneAndEightWorkers) {
  ScratchDir dir;
  std::string chr = random_bases(30000, 44);
  // The loop gives 13 introns, 2001 to 26001, each 500 bases long: GT on its first two bases and
  // AG at 498 and 499 after its start. The i % 13 below relies on that number.
  for (int64_t intron = 2001; intron < 28000; intron += 2000) {
    plant(chr, intron, "GT");
    plant(chr, intron + 498, "AG");
  }
  const std::string fasta = write_genome(dir, {{"chr1", chr}});
  std::vector<AnnotatedIntron> annotated;
  for (int64_t intron = 2001; intron < 28000; intron += 2000) annotated.push_back({"chr1", intron, intron + 499, false});

  // Reads of several kinds: spliced (plus and reverse), clipped, tailed, and
  // ones that fail gates.
  std::string sam = sam_header(std::vector<std::pair<std::string, int64_t>>{{"chr1", 30000}});
  for (int i = 0; i < 3000; ++i) {
    const int64_t intron = 2001 + 2000 * (i % 13);
    const int64_t start = intron - 150 - (i % 7);
    std::string bases = bases_at(chr, start, intron - 1) + bases_at(chr, intron + 500, intron + 649);
    std::string cigar = std::to_string(intron - start) + "M500N150M";
    // These 1000 reads carry 12 clipped bases from the end of the upstream exon, the case the
    // terminal rescue is for. They pass the gates, and each is expected to come back with two
    // exons.
    if (i % 3 == 1) {
      bases = bases_at(chr, intron - 12, intron - 1) + bases_at(chr, intron + 500, intron + 799);
      cigar = "12S300M";
      sam += sam_line("c" + std::to_string(i), 0, "chr1", intron + 500, 60, cigar, bases);
      continue;
    }
    if (i % 5 == 2) bases += std::string(15, 'A'), cigar += "15S";
    // One changed base inside the first exon lowers the identity of some reads a little, so that
    // the compared identities are not all 1.0.
    if (i % 11 == 3) bases[40] = bases[40] == 'A' ? 'C' : 'A';
    // Each seventeenth index gets mapping quality 3 and fails its gate, unless it was one of the
    // clipped reads, which are written above with 60.
    sam += sam_line("s" + std::to_string(i), i % 2 == 0 ? 0 : 16, "chr1", start, i % 17 == 0 ? 3 : 60, cigar, bases);
  }
  const std::string bam = write_bam(dir, "mixed", sam);

  EngineConfig config;
  config.min_length = 100;
  ReadSettings settings = default_read_settings(config, fasta);
  settings.realign_index = std::make_shared<const SpliceRealignmentIndex>(build_splice_realignment_index(annotated, 30));
  settings.rescue_index = std::make_shared<const TerminalExonIndex>(build_terminal_exon_index(annotated));
  BamPassReader reader = open_bam_reader(bam, settings).value();
  ASSERT_TRUE(reader.genome.has_value());

  auto convert = [&](WorkerPool& pool, PassCounters& counters) {
    // One slot per worker, made for the size of this pool. The slots live through all the chunks,
    // while the chunks of 700 do not divide 3000 and leave a last one of 200.
    std::vector<WorkerSlot> slots = make_worker_slots(reader, pool.size()).value();
    std::vector<std::optional<ReadRecord>> all;
    Status status = stream_record_chunks(open_pass_records(bam, 4).value(), 700, 3, [&](RecordChunk& chunk) {
      // The caller counts the records read; the conversion itself counts those passed, filtered
      // and failed. The result has one entry per record in chunk order, empty where the record was
      // dropped, which is what makes the comparison by index possible.
      counters.records_read += chunk.size();
      for (auto& read : annotate_record_chunk(chunk, slots, config, "d", counters, pool)) all.push_back(std::move(read));
      return ok_status();
    });
    EXPECT_TRUE(status.ok());
    return all;
  };
  WorkerPool one(1), eight(8);
  PassCounters serial_counts, parallel_counts;
  const auto serial = convert(one, serial_counts);
  const auto parallel = convert(eight, parallel_counts);
  ASSERT_EQ(serial.size(), 3000u);
  ASSERT_EQ(parallel.size(), 3000u);
  size_t kept = 0, rescued = 0;
  for (size_t i = 0; i < serial.size(); ++i) {
    // Checked before the values are used, since a read kept by one run and dropped by the other
    // would make the access below invalid.
    ASSERT_EQ(serial[i].has_value(), parallel[i].has_value()) << i;
    if (!serial[i]) continue;
    ++kept;
    const ReadRecord &a = *serial[i], &b = *parallel[i];
    EXPECT_EQ(a.read_name, b.read_name);
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.strand, b.strand);
    EXPECT_EQ(a.identity, b.identity);
    EXPECT_EQ(a.clip5, b.clip5);
    EXPECT_EQ(a.clip3, b.clip3);
    EXPECT_EQ(a.clip_tail_length, b.clip_tail_length);
    EXPECT_EQ(a.cap_signature, b.cap_signature);
    EXPECT_EQ(a.corrections, b.corrections);
    EXPECT_EQ(a.ambiguous_mask, b.ambiguous_mask);
    EXPECT_EQ(a.supported_mask, b.supported_mask);
    EXPECT_EQ(a.end_a_fraction, b.end_a_fraction);
    EXPECT_EQ(a.dataset, "d");
    // The reads of the threaded pass come without CIGAR text, while the record builder and the
    // sequential loader filled it in the tests above.
    EXPECT_TRUE(a.cigar.empty());
    if (a.positions.size() == 4 && a.read_name[0] == 'c') ++rescued;
  }
  EXPECT_GT(kept, 2000u);
  EXPECT_EQ(rescued, 1000u);
  EXPECT_EQ(serial_counts.records_read.load(), 3000u);
  EXPECT_EQ(serial_counts.passed.load(), kept);
  // Each record ends in exactly one of the three counters, so together they give the number read.
  EXPECT_EQ(serial_counts.passed.load() + serial_counts.filtered.load() + serial_counts.errors.load(), 3000u);
  EXPECT_EQ(parallel_counts.passed.load(), serial_counts.passed.load());
  EXPECT_EQ(parallel_counts.filtered.load(), serial_counts.filtered.load());
}

namespace {

// A judge of the reader's first sequences.size() reference sequences, each
// with its judgement in `sequences` (their genome lengths set here).
PassGenomeJudge judge_of(const BamPassReader& reader, std::vector<GenomeSequenceJudgement>& sequences) {
  // The judge is given pointers into the caller's vector. The vector must not grow or be destroyed
  // while the judge is in use, and the reader must have a genome, which is dereferenced here
  // without a check.
  std::vector<GenomeSequenceJudgement*> held;
  for (size_t t = 0; t < sequences.size(); ++t) {
    sequences[t].genome_length = fasta_sequence_length(*reader.genome, reader.target_names[t]);
    held.push_back(&sequences[t]);
  }
  return PassGenomeJudge(held, reader.target_lengths);
}

// Each sequence judged, from the same records and bases in `got` as in `want`.
void expect_same_judgements(const std::vector<GenomeSequenceJudgement>& got,
                            const std::vector<GenomeSequenceJudgement>& want) {
  // The loop indexes both lists by the length of the first. The ASSERT leaves this helper only;
  // the calling test runs on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t t = 0; t < got.size(); ++t) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(got[t].sample.judged);
    EXPECT_EQ(got[t].stretches, want[t].stretches);
    EXPECT_EQ(got[t].sample.records, want[t].sample.records);
    EXPECT_EQ(got[t].sample.bases.matching, want[t].sample.bases.matching);
    EXPECT_EQ(got[t].sample.bases.compared, want[t].sample.bases.compared);
    EXPECT_EQ(got[t].sample.bases.aligned, want[t].sample.bases.aligned);
  }
}

}  // namespace

TEST(IngestPass, GenomeJudgedFromEachSequencesFirstRecordsBeforeTheyAreBuilt) {
  // chr1 of the reads' bases, chr2 of other bases at the same length, chr3
  // of N alone, chr4 a slice of the reads' (the header keeps its length).
  // The file declares no order; chr2..chr4 first hold records in the third
  // chunk of 100, after 250 records of chr1.
  ScratchDir dir;
  const std::string chr1 = random_bases(30000, 51), chr2 = random_bases(30000, 52), chr4 = random_bases(30000, 54);
  const std::string fasta = write_genome(
      dir, {{"chr1", chr1}, {"chr2", random_bases(30000, 53)}, {"chr3", std::string(30000, 'N')},
            {"chr4", chr4.substr(0, 5000)}});
  // The @HD line has to come first in a SAM header, so it is put in front of what sam_header
  // writes.
  std::string sam = "@HD\tVN:1.6\tSO:unsorted\n" +
                    sam_header(std::vector<std::pair<std::string, int64_t>>{
                        {"chr1", 30000}, {"chr2", 30000}, {"chr3", 30000}, {"chr4", 30000}});
  const std::pair<const char*, const std::string*> reads[] = {{"chr2", &chr2}, {"chr3", &chr2}, {"chr4", &chr4}};
  for (int i = 0; i < 400; ++i) {
    const int64_t start = 100 + 7 * i;
    // The first 250 records go to chr1, then i % 4 shares them out, with 0 staying on chr1. Of the
    // last 150, 37 go to chr1, 37 to chr2 and 38 each to chr3 and chr4, which gives the counts
    // 287, 37, 38 and 38 checked below. The chr3 reads borrow the bases of chr2, since its genome
    // is N alone.
    const auto& [name, bases] = i < 250 || i % 4 == 0 ? std::make_pair("chr1", &chr1) : reads[i % 4 - 1];
    sam += sam_line("r" + std::to_string(i), 0, name, start, 60, "200M", bases_at(*bases, start, start + 199));
  }
  const std::string bam = write_bam(dir, "judged", sam);
  EngineConfig config;
  BamPassReader reader = open_bam_reader(bam, default_read_settings(config, fasta)).value();

  struct Judged {
    std::vector<GenomeSequenceJudgement> sequences;
    std::vector<std::vector<bool>> held;  // after each chunk: per sequence, a record over 1000-1200
  };
  // Judges the whole file with the given pool and notes after each chunk which sequences may be
  // read with the genome. The judge has to be applied to the slots before the first chunk; its
  // pointers into judged.sequences are no longer used when the result is returned.
  auto judge_all = [&](WorkerPool& pool) {
    Judged judged;
    judged.sequences.resize(4);
    PassGenomeJudge judge = judge_of(reader, judged.sequences);
    std::vector<WorkerSlot> slots = make_worker_slots(reader, pool.size()).value();
    judge.apply(slots);
    for (const WorkerSlot& slot : slots) EXPECT_EQ(slot.genome_judge, &judge);
    EXPECT_TRUE(stream_record_chunks(open_pass_records(bam, 1).value(), 100, 3, [&](RecordChunk& chunk) {
                  judge.judge(chunk, reader.target_names, slots, pool);
                  std::vector<bool> held;
                  for (int32_t t = 0; t < 4; ++t) held.push_back(judge.holds(t, 1000, 1200));
                  judged.held.push_back(held);
                  return ok_status();
                }).ok());
    EXPECT_EQ(judge.mapped(), (std::vector<uint64_t>{287, 37, 38, 38}));
    return judged;
  };
  WorkerPool one(1), eight(8);
  const Judged serial = judge_all(one), parallel = judge_all(eight);

  ASSERT_EQ(serial.held.size(), 4u);
  // Until their first records come, nothing is read with the genome; from
  // the chunk that holds them, the bases decide (chr4 within its slice).
  EXPECT_EQ(serial.held[1], (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(serial.held[2], (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(serial.held[3], serial.held[2]);
  const std::vector<GenomeSequenceJudgement>& sequences = serial.sequences;
  // The last read ends at 100 + 7 * 399 + 199 = 3092, within the first 4096 bases, so each
  // sequence has one stretch with a verdict.
  EXPECT_EQ(sequences[0].stretches, std::vector<StretchVerdict>{StretchVerdict::Agrees});
  EXPECT_EQ(sequences[1].stretches, std::vector<StretchVerdict>{StretchVerdict::Differs});
  EXPECT_EQ(sequences[2].stretches, std::vector<StretchVerdict>{StretchVerdict::Masked});  // N alone
  EXPECT_EQ(sequences[3].stretches, std::vector<StretchVerdict>{StretchVerdict::Agrees});
  EXPECT_EQ(genome_sample_verdict(sequences[2].sample), GenomeVerdict::Differs);  // for the run's refusal
  EXPECT_FALSE(genome_holds_span(sequences[3], 4900, 5100, 5000));  // past the slice
  // chr1 settled on its first record, clearly of the reads' bases; chr2,
  // of other bases, on every record of its first chunk (too few to settle).
  EXPECT_EQ(sequences[0].sample.records, 1u);
  // The third chunk holds records 200 to 299. Those of chr2 are 253, 257 and so on to 297, twelve
  // in number.
  EXPECT_EQ(sequences[1].sample.records, 12u);
  EXPECT_EQ(sequences[2].sample.bases.compared, 0u);
  EXPECT_GT(sequences[2].sample.bases.aligned, 0u);
  expect_same_judgements(parallel.sequences, serial.sequences);
  EXPECT_EQ(serial.held, parallel.held);
}

TEST(IngestPass, StretchesOfASequenceJudgedEachFromItsOwnRecords) {
  // chr1's genome holds the reads' bases before 9,000 and other bases after;
  // a second id shares chr1's judgement (as a name listed twice in a header
  // does; it has no records of its own); records without stored bases come first in a stretch not yet
  // judged, then with bases; N stretches in the genome where records lie.
  ScratchDir dir;
  // Genome and reads share the first 9000 bases and differ after that, so one sequence must
  // receive different verdicts along its length. The string is indexed from 0 and the SAM
  // positions from 1.
  const std::string reads_chr1 = random_bases(30000, 71);
  std::string genome_chr1 = reads_chr1.substr(0, 9000) + random_bases(21000, 72);
  genome_chr1.replace(20000, 4096, std::string(4096, 'N'));  // masked: [20000, 24096)
  const std::string fasta = write_genome(dir, {{"chr1", genome_chr1}});
  const std::string header_text =
      "@HD\tVN:1.6\tSO:coordinate\n" +
      sam_header(std::vector<std::pair<std::string, int64_t>>{{"chr1", 30000}, {"chr1_again", 30000}});
  std::string sam = header_text;
  // Stretch 0 (bases 1-4096): no bases stored in the first chunk of 50.
  for (int i = 0; i < 50; ++i) sam += sam_line("e" + std::to_string(i), 0, "chr1", 101 + i, 60, "200M", "");
  // Five groups of 20 reads, each within one stretch of 4096 bases. After the 50 records without
  // bases they fill the second and third chunks, and no group starts between 16384 and 20480, so
  // stretch 4 is left without a verdict.
  for (int64_t start : {301, 4201, 9301, 12301, 20501}) {
    for (int i = 0; i < 20; ++i) {
      const int64_t at = start + 10 * i;
      sam += sam_line("b" + std::to_string(at), 0, "chr1", at, 60, "300M", bases_at(reads_chr1, at, at + 299));
    }
  }
  const std::string bam = write_bam(dir, "stretches", sam);
  EngineConfig config;
  BamPassReader reader = open_bam_reader(bam, default_read_settings(config, fasta)).value();
  GenomeSequenceJudgement chr1;
  chr1.genome_length = fasta_sequence_length(*reader.genome, "chr1");
  // Both target ids point to the same judgement, so what is learned from the records of id 0 also
  // answers for id 1. The loop over both ids below depends on this.
  PassGenomeJudge judge({&chr1, &chr1}, reader.target_lengths);
  WorkerPool pool(3);
  std::vector<WorkerSlot> slots = make_worker_slots(reader, pool.size()).value();
  judge.apply(slots);
  std::vector<bool> empty_held;  // the record without bases, after each chunk
  ASSERT_TRUE(stream_record_chunks(open_pass_records(bam, 1).value(), 50, 3, [&](RecordChunk& chunk) {
                judge.judge(chunk, reader.target_names, slots, pool);
                // The span is counted from 0 with an open end: the first record starts at SAM
                // position 101 and has 200 bases, which is [100, 300).
                empty_held.push_back(judge.holds(0, 100, 300));
                return ok_status();
              }).ok());
  EXPECT_EQ(empty_held, (std::vector<bool>{false, true, true}));
  using V = StretchVerdict;
  // 9301 lies in stretch 2 (8192-12287), past the reads' bases; 12301 in
  // stretch 3; 20501 in the masked stretch 5.
  EXPECT_EQ(chr1.stretches, (std::vector<V>{V::Agrees, V::Agrees, V::Differs, V::Differs, V::Open, V::Masked}));
  for (int32_t id : {0, 1}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(judge.holds(id, 4300, 4600));
    EXPECT_FALSE(judge.holds(id, 12400, 12700));
    // 4000 to 8400 touches stretches 0, 1 and 2. The first two agree, but one stretch that differs
    // is enough to refuse the whole span.
    EXPECT_FALSE(judge.holds(id, 4000, 8400));  // reaches a stretch of other bases
    EXPECT_FALSE(judge.holds(id, 20600, 20900));  // N alone: read as without a genome
    EXPECT_FALSE(judge.holds(id, 16500, 16800));  // never judged
  }
  // The verdict on the whole sequence is taken from the sample over all its stretches, and here it
  // is against the genome although two stretches agree.
  EXPECT_EQ(genome_sample_verdict(chr1.sample), GenomeVerdict::Differs);
}

TEST(IngestPass, AStretchWhoseFirstRecordsHoldNoBaseWaitsForAChunkThatHolds) {
  // chr1 of the reads' bases, chr2 of other bases, chr3 of the reads' bases
  // whose records carry only N until record 230 (the fifth chunk of 50), so
  // its verdict waits for that chunk.
  ScratchDir dir;
  const std::string chr1 = random_bases(30000, 61), chr3 = random_bases(30000, 63);
  const std::string fasta =
      write_genome(dir, {{"chr1", chr1}, {"chr2", random_bases(30000, 62)}, {"chr3", chr3}});
  std::string sam = "@HD\tVN:1.6\tSO:unsorted\n" +
                    sam_header(std::vector<std::pair<std::string, int64_t>>{
                        {"chr1", 30000}, {"chr2", 30000}, {"chr3", 30000}});
  const std::string chr2_reads = random_bases(30000, 64);
  for (int i = 0; i < 400; ++i) {
    const int64_t start = 100 + 7 * i;
    const int t = i % 3;
    // Record i goes to sequence i % 3. For chr3 those below 230 hold nothing but N; 230 % 3 = 2,
    // so record 230 is the first of chr3 with bases to compare.
    const std::string bases = t == 0   ? bases_at(chr1, start, start + 199)
                              : t == 1 ? bases_at(chr2_reads, start, start + 199)
                              : i < 230 ? std::string(200, 'N')
                                        : bases_at(chr3, start, start + 199);
    sam += sam_line("r" + std::to_string(i), 0, "chr" + std::to_string(t + 1), start, 60, "200M", bases);
  }
  const std::string bam = write_bam(dir, "waiting", sam);
  EngineConfig config;
  BamPassReader reader = open_bam_reader(bam, default_read_settings(config, fasta)).value();
  WorkerPool pool(4);
  std::vector<GenomeSequenceJudgement> sequences(3);
  PassGenomeJudge judge = judge_of(reader, sequences);
  std::vector<WorkerSlot> slots = make_worker_slots(reader, pool.size()).value();
  judge.apply(slots);
  std::vector<std::vector<bool>> held;
  EXPECT_TRUE(stream_record_chunks(open_pass_records(bam, 1).value(), 50, 3, [&](RecordChunk& chunk) {
                judge.judge(chunk, reader.target_names, slots, pool);
                held.push_back({judge.holds(0, 1000, 1200), judge.holds(1, 1000, 1200), judge.holds(2, 1000, 1200)});
                return ok_status();
              }).ok());
  EXPECT_EQ(judge.mapped(), (std::vector<uint64_t>{134, 133, 133}));
  EXPECT_EQ(genome_sample_verdict(sequences[0].sample), GenomeVerdict::Agrees);
  EXPECT_EQ(genome_sample_verdict(sequences[1].sample), GenomeVerdict::Differs);
  EXPECT_EQ(genome_sample_verdict(sequences[2].sample), GenomeVerdict::Agrees);
  // The fourth chunk ends with record 199, when chr3 has had 66 records and not one base that
  // could be compared. It stays open; N bases count neither for nor against the genome.
  EXPECT_EQ(held[3], (std::vector<bool>{true, false, false}));  // chr3 not judged yet
  EXPECT_EQ(held[4], (std::vector<bool>{true, false, true}));
  // The fifth chunk starts with ten chr3 records of N, 200 to 227 in steps of 3. Record 230
  // follows and settles the verdict at once, which makes 11; the records of the four earlier
  // chunks are not in the count.
  EXPECT_EQ(sequences[2].sample.records, 11u);  // from the chunk that held bases alone
}

// The count comes from the index alone, so it covers the 40 mapped records and the two without a
// position. Without an index the answer is 0 and not an error, which a caller has to take as
// unknown.
TEST(IngestPass, IndexStatisticsCount) {
  ScratchDir dir;
  // Forty records stay in ascending order and the two unplaced ones come last, as building an
  // index requires.
  std::string sam = many_records(40);
  const std::string seq = random_bases(150, 8);
  sam += sam_line("u1", 4, "*", 0, 0, "*", seq);
  sam += sam_line("u2", 4, "*", 0, 0, "*", seq);
  const std::string bam = write_bam(dir, "stats", sam);
  EXPECT_EQ(indexed_record_count(bam, 2), 0u);  // no index yet
  ASSERT_EQ(sam_index_build3(bam.c_str(), nullptr, 14, 1), 0);  // CSI
  EXPECT_EQ(indexed_record_count(bam, 2), 42u);
  // The CSI index is removed first, so that the second count can come from the BAI index only.
  std::filesystem::remove(bam + ".csi");
  ASSERT_EQ(sam_index_build3(bam.c_str(), nullptr, 0, 1), 0);  // BAI
  EXPECT_EQ(indexed_record_count(bam, 2), 42u);
}

namespace {

struct OpenDescriptors {
  int count = 0;
  // Starts at 2 because 0 to 2 are the standard streams. The result is a snapshot, and opening or
  // closing a file afterwards makes it out of date.
  int highest = 2;
};
OpenDescriptors open_descriptors() {
  OpenDescriptors open;
  // Listing the directory takes a descriptor itself, which is counted here and is free again on
  // return. The count is therefore one higher than what the caller then holds.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++open.count;
    open.highest = std::max(open.highest, std::stoi(entry.path().filename().string()));
  }
  return open;
}

// Opens worker slots with descriptors running out part-way through them;
// prints the error and exits 0 when the set failed.
[[noreturn]] void open_slots_short_of_descriptors(const std::string& bam, const std::string& fasta) {
  BamPassReader reader = open_bam_reader(bam, default_read_settings(EngineConfig{}, fasta)).value();
  // A first set under the normal limit shows that the files themselves can be opened. It is a
  // temporary and gives its descriptors back before they are counted.
  if (!make_worker_slots(reader, 4).ok()) std::exit(2);
  const OpenDescriptors open = open_descriptors();
  // Example: with 0 to 5 open, the listing takes 6, so count is 7 and highest 6. The limit becomes
  // 9, which leaves 6, 7 and 8 free, and the request below is for 6 + 3 - 7 + 2 = 4 workers, one
  // more than can be served.
  const rlim_t limit = static_cast<rlim_t>(open.highest + 3);
  const rlimit descriptors{limit, limit};
  if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0) std::exit(4);
  // Every worker holds one descriptor: more workers than free numbers.
  auto slots = make_worker_slots(reader, static_cast<size_t>(open.highest + 3 - open.count + 2));
  if (slots.ok()) std::exit(3);
  std::cerr << format_core_error(slots.error()) << std::endl;
  std::exit(0);
}

// Streams a file with no address space left for the reader thread's stack;
// prints the error and exits 0 when nothing was consumed.
[[noreturn]] void stream_without_room_for_a_thread(const std::string& bam) {
  // Without decompression threads, whose own buffers would also be short.
  BamFile file = BamFile::open(bam).value();
  // The limit has to be set relative to what the process already uses. VmSize is given in kB;
  // substr(7) skips the label, and stoull skips the blanks and stops at the unit.
  std::ifstream status("/proc/self/status");
  std::string line;
  uint64_t kilobytes = 0;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) kilobytes = std::stoull(line.substr(7));
  // Leaves 1 MiB above the present size, enough for small allocations but not for the usual stack
  // of a new thread. A size of 50000 kB gives (50000 + 1024) * 1024 = 52248576 bytes.
  const rlim_t limit = static_cast<rlim_t>((kilobytes + 1024) * 1024);
  const rlimit space{limit, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &space);
  int consumed = 0;
  Status streamed = stream_record_chunks(std::move(file), 5000, 3, [&](RecordChunk&) {
    ++consumed;
    return ok_status();
  });
  // A stream that succeeds, or one that hands over a chunk before it fails, ends with a different
  // exit code and so fails the death test.
  if (streamed.ok() || consumed != 0) std::exit(3);
  std::cerr << format_core_error(streamed.error()) << std::endl;
  std::exit(0);
}

}  // namespace

// A worker whose genome cannot be opened fails the whole set rather than
// converting without the genome's corrections.
TEST(IngestPassDeathTest, WorkerGenomeThatCannotOpenFailsTheSlots) {
  // In this style the child process starts the test program afresh and runs this test up to the
  // statement, rather than forking with whatever threads are there. The lowered limit stays in the
  // child and does not touch the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  const std::string fasta = write_genome(dir, plain_contigs());
  const std::string bam = write_bam(dir, "few", many_records(3));
  EXPECT_EXIT(open_slots_short_of_descriptors(bam, fasta), ::testing::ExitedWithCode(0),
              "HTS error: Failed to open FASTA");
}

TEST(IngestPassDeathTest, ReaderThreadThatCannotStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  const std::string bam = write_bam(dir, "few", many_records(3));
  // The thread that cannot be started must come back as an ordinary error of the stream; an
  // exception that escaped would end the child in another way than exit code 0.
  EXPECT_EXIT(stream_without_room_for_a_thread(bam), ::testing::ExitedWithCode(0),
              "IO error: cannot start the BAM reader: ");
}

// Follows records into alignment segments: first whole records, then records cut at introns that
// join two genes, then the collection over a pass. The same SAM text serves all three, so the
// counts at the end follow from the cases before.
TEST(IngestSegments, ReadersAndCollection) {
  ScratchDir dir;
  const std::string seq110 = random_bases(110, 12);
  const std::string seq120 = random_bases(120, 13);
  // Addressed by position below: rev 0, hard 1, join 2, joinsa 3, unmapped 4, supp 5, revjoin 6.
  const std::string sam =
      sam_header(plain_contigs()) +
      sam_line("rev", 16, "chr1", 1000, 30, "5S100M5S", seq110) +
      sam_line("hard", 0, "chr1", 1000, 30, "10H20S100M", seq120) +
      sam_line("join", 0, "chr1", 1001, 30, "50M200N50M", seq110.substr(0, 100), "RG:Z:rg") +
      sam_line("joinsa", 0, "chr1", 3001, 30, "50M200N50M", seq110.substr(0, 100), "SA:Z:chr2,1,+,50M,60,0;") +
      sam_line("unmapped", 4, "chr1", 1000, 0, "100M", seq110.substr(0, 100)) +
      sam_line("supp", 2048, "chr1", 1000, 0, "100M", seq110.substr(0, 100)) +
      sam_line("revjoin", 16, "chr1", 1001, 30, "5S50M200N50M", seq110.substr(0, 105));
  Records records = records_from_sam(dir, sam);
  const std::vector<std::string>& names = records.target_names;

  const AlignmentSegment rev = read_alignment_segment(records[0], names, "d").value();
  EXPECT_EQ(rev.ref_start, 1000);
  EXPECT_EQ(rev.ref_end, 1099);
  // Reference coordinates are 1-based and closed, read coordinates 0-based with an open end.
  // 5S100M5S gives 5 to 105 in either direction, so the reversal itself is tested with the uneven
  // clip of "revjoin" below.
  EXPECT_EQ(rev.query_start, 5u);
  EXPECT_EQ(rev.query_end, 105u);
  EXPECT_EQ(rev.read_length, 110u);
  EXPECT_TRUE(rev.reverse);
  EXPECT_EQ(rev.dataset, "d");
  const AlignmentSegment hard = read_alignment_segment(records[1], names, "").value();
  // Hard-clipped bases are not stored but belong to the read: 10 + 20 = 30 before the alignment,
  // and 130 bases in all. Otherwise segments of one read could not be placed against each other.
  EXPECT_EQ(hard.query_start, 30u);
  EXPECT_EQ(hard.read_length, 130u);
  EXPECT_EQ(hard.dataset, "");
  EXPECT_FALSE(read_alignment_segment(records[4], names, "").has_value());
  EXPECT_TRUE(read_alignment_segment(records[5], names, "").has_value());
  // The first index past the two target names. The record is changed for good, so checks that need
  // "rev" intact must come before this line.
  records.at(0).core.tid = 2;
  EXPECT_FALSE(read_alignment_segment(records[0], names, "").has_value());

  // Gene A covers the base before the intron at 1051, gene B the base after it.
  GeneSpanIndex genes;
  // The last argument is the gene's id, and the flanks of an intron are compared by these ids. At
  // the intron 1051-1250 the bases 1050 and 1251 have genes 0 and 1 and share none, so the read is
  // cut. build() comes after the last gene and before the first lookup.
  genes.add("chr1", 900, 1050, 0);
  genes.add("chr1", 1251, 1400, 1);
  genes.add("chr1", 3000, 3100, 2);
  genes.add("chr1", 3000, 3400, 3);
  genes.add("chr1", 3251, 3400, 4);
  genes.build();
  const std::vector<AlignmentSegment> join = split_alignment_segments(records[2], names, "", genes);
  ASSERT_EQ(join.size(), 2u);
  EXPECT_EQ(join[0].ref_start, 1001);
  EXPECT_EQ(join[0].ref_end, 1050);
  EXPECT_EQ(join[0].query_start, 0u);
  EXPECT_EQ(join[0].query_end, 50u);
  EXPECT_TRUE(join[0].introns.empty());
  EXPECT_EQ(join[1].ref_start, 1251);
  EXPECT_EQ(join[1].ref_end, 1300);
  EXPECT_EQ(join[1].query_start, 50u);
  EXPECT_EQ(join[1].query_end, 100u);
  EXPECT_EQ(join[0].dataset, "rg");
  // One flank in genes 2 and 3, the other in 3 and 4: no cut; with SA one segment.
  const std::vector<AlignmentSegment> shared = split_alignment_segments(records[3], names, "", genes);
  ASSERT_EQ(shared.size(), 1u);
  // The flanking bases 3050 and 3251 both lie in gene 3, so the intron stays inside a segment,
  // listed as its first and last base.
  EXPECT_EQ(shared[0].introns, (std::vector<int64_t>{3051, 3250}));
  EXPECT_TRUE(split_alignment_segments(records[5], names, "", genes).empty());  // supplementary without SA
  // Reverse: read coordinates counted from the read's own start.
  const std::vector<AlignmentSegment> reverse = split_alignment_segments(records[6], names, "", genes);
  ASSERT_EQ(reverse.size(), 2u);
  // In stored order the clip takes 0-5 and the blocks 5-55 and 55-105. Counted from the other end
  // of the 105 bases, the first block becomes 105 - 55 = 50 to 105 - 5 = 100 and the second 0 to
  // 50. The segments keep their reference order.
  EXPECT_EQ(reverse[0].query_start, 50u);
  EXPECT_EQ(reverse[0].query_end, 100u);
  EXPECT_EQ(reverse[1].query_start, 0u);
  EXPECT_EQ(reverse[1].query_end, 50u);

  // Records read through a BamFile give the same segments.
  {
    BamFile file = BamFile::open(write_bam(dir, "plain", sam)).value();
    RecordFields fields;
    ASSERT_TRUE(file.next(fields).value());
    const AlignmentSegment first = read_alignment_segment(*file.current_record(), file.target_names(), "d").value();
    EXPECT_EQ(first.read_name, "rev");
    EXPECT_EQ(first.query_end, 105u);
  }

  // The pass's collection: SA records only without gene spans.
  const std::string bam = write_bam(dir, "segments", sam);
  BamPassReader reader = open_bam_reader(bam, ReadSettings{}).value();
  std::vector<AlignmentSegment> collected;
  EXPECT_TRUE(stream_record_chunks(open_pass_records(bam, 1).value(), 5000, 3, [&](RecordChunk& chunk) {
                append_pass_segments(reader, collect_chunk_segments(chunk, reader, "d"));
                return ok_status();
              }).ok());
  // Taking the segments also empties the reader's store, as the next check shows, so the second
  // pass below starts its count from nothing.
  collected = take_pass_segments(reader);
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].read_name, "joinsa");
  EXPECT_TRUE(take_pass_segments(reader).empty());
  // The index is copied after its build(), and the shared copy is const. With it the pass also
  // cuts reads that join genes, where before it kept just the one with an SA tag.
  reader.gene_spans = std::make_shared<const GeneSpanIndex>(genes);
  EXPECT_TRUE(stream_record_chunks(open_pass_records(bam, 1).value(), 5000, 3, [&](RecordChunk& chunk) {
                append_pass_segments(reader, collect_chunk_segments(chunk, reader, "d"));
                return ok_status();
              }).ok());
  EXPECT_EQ(take_pass_segments(reader).size(), 5u);  // join (2), joinsa (1), revjoin (2)
}

// Records set aside come back whole, block by block in the order they went.
TEST(IngestBam, RecordSpillRoundTrip) {
  // A fixed name in the system's temporary directory, not a ScratchDir; it is removed at the end
  // of the test.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quilvane_record_spill";
  std::filesystem::create_directories(dir);
  // Fills the fields with values away from their defaults, and the counters with different
  // numbers, so that a field left out or two counters swapped on the way show up. A field added to
  // ReadRecord needs a value here and a comparison in `same`.
  ReadRecord full;
  full.end_a_fraction = 0.25;
  full.identity = 0.875;
  full.pt_length = -1;
  full.clip_tail_length = 17;
  full.priming = InternalPrimingCheck{0.5, true, std::string("AATAAA"), int64_t{-21}, true};
  full.read_name = "read/1";
  full.dataset = "alpha";
  full.chromosome = "chrUn_1";
  full.positions = {100, 200, 300, 400};
  full.cigar = "100M100N101M";
  // Present but empty, which must not come back as absent. The bare record covers the other case.
  full.custom_label = "";
  full.allelic_label = "hap2";
  full.start_support = "yes";
  // The length is given because the text begins with a zero byte. It survives the trip only if
  // strings are stored with their length and not up to a terminator.
  full.end_support = std::string("\0x", 2);
  full.start = 100;
  full.end = 400;
  full.read_length = 1234;
  full.ambiguous_mask = 0b101;
  // The highest bit of the mask, which would be lost in a narrower or signed conversion.
  full.supported_mask = uint64_t{1} << 63;
  full.coverage = 0.9;
  full.read_index = 77;
  full.n_exons = 2;
  full.corrections = 3;
  full.noncanonical_junctions = 4;
  full.canonical_junctions = 5;
  full.micro_insertions = 6;
  full.micro_deletions = 7;
  full.clip5 = 8;
  full.clip3 = 9;
  full.flag = 2064;
  full.strand = 1;
  full.cap_signature = true;
  full.remote_tail = true;
  full.quant_only = true;
  full.small_rna = true;
  ReadRecord bare;
  bare.read_name = "bare";

  auto same = [](const ReadRecord& a, const ReadRecord& b) {
    EXPECT_EQ(a.end_a_fraction, b.end_a_fraction);
    EXPECT_EQ(a.identity, b.identity);
    EXPECT_EQ(a.pt_length, b.pt_length);
    EXPECT_EQ(a.clip_tail_length, b.clip_tail_length);
    // The members are read through the optional below, so a difference in presence has to end the
    // comparison here.
    ASSERT_EQ(a.priming.has_value(), b.priming.has_value());
    if (a.priming) {
      EXPECT_EQ(a.priming->a_fraction, b.priming->a_fraction);
      EXPECT_EQ(a.priming->has_pas_signal, b.priming->has_pas_signal);
      EXPECT_EQ(a.priming->pas_motif, b.priming->pas_motif);
      EXPECT_EQ(a.priming->pas_distance, b.priming->pas_distance);
      EXPECT_EQ(a.priming->is_internal_priming, b.priming->is_internal_priming);
    }
    EXPECT_EQ(a.read_name, b.read_name);
    EXPECT_EQ(a.dataset, b.dataset);
    EXPECT_EQ(a.chromosome, b.chromosome);
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.cigar, b.cigar);
    EXPECT_EQ(a.custom_label, b.custom_label);
    EXPECT_EQ(a.allelic_label, b.allelic_label);
    EXPECT_EQ(a.start_support, b.start_support);
    EXPECT_EQ(a.end_support, b.end_support);
    // One comparison for the plain fields: a failure tells that some field differs but not which.
    // Both lists must name the same fields in the same order.
    EXPECT_EQ(std::tie(a.start, a.end, a.read_length, a.ambiguous_mask, a.supported_mask, a.coverage, a.read_index,
                       a.n_exons, a.corrections, a.noncanonical_junctions, a.canonical_junctions, a.micro_insertions,
                       a.micro_deletions, a.clip5, a.clip3, a.flag, a.strand, a.cap_signature, a.remote_tail,
                       a.quant_only, a.small_rna),
              std::tie(b.start, b.end, b.read_length, b.ambiguous_mask, b.supported_mask, b.coverage, b.read_index,
                       b.n_exons, b.corrections, b.noncanonical_junctions, b.canonical_junctions, b.micro_insertions,
                       b.micro_deletions, b.clip5, b.clip3, b.flag, b.strand, b.cap_signature, b.remote_tail,
                       b.quant_only, b.small_rna));
  };
  {
    ReadRecordSpill spill;
    std::vector<ReadRecord> first{full, bare};
    std::vector<ReadRecord> second{bare};
    ASSERT_TRUE(spill.push(dir.string(), first).ok());
    // A successful push takes the records out of the caller's vector, which is why the blocks are
    // built from copies of `full` and `bare`.
    EXPECT_TRUE(first.empty());
    ASSERT_TRUE(spill.push(dir.string(), second).ok());
    // Nothing is left in the directory while the spill is open.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    Result<std::vector<ReadRecord>> back = spill.pop();
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->size(), 2u);
    same((*back)[0], full);
    same((*back)[1], bare);
    std::vector<ReadRecord> third{full};
    // Pushed when one block has been read and one is still waiting. The next pop must give the
    // waiting block first, so writing at the end must not disturb the place from which blocks are
    // read.
    ASSERT_TRUE(spill.push(dir.string(), third).ok());
    back = spill.pop();
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->size(), 1u);
    same((*back)[0], bare);
    back = spill.pop();
    ASSERT_TRUE(back.ok());
    same((*back)[0], full);
    // An exhausted spill answers with an error, not with an empty block, so a caller has to keep
    // count of the blocks it pushed.
    EXPECT_FALSE(spill.pop().ok());  // nothing left
  }
  ReadRecordSpill nowhere;
  std::vector<ReadRecord> records{bare};
  // The directory has to exist already; push does not create it and reports the failure as an Io
  // error.
  Status refused = nowhere.push((dir / "missing").string(), records);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Io);
  std::filesystem::remove_all(dir);
}
