// One BAM record through the record builder: the gates, the small-RNA rule
// and the corrections made with a genome.
#include <gtest/gtest.h>
#include <htslib/sam.h>

#include "index/consistent_assignment.h"
#include "ingest/bam_reader.h"
#include "ingest/splice_realignment.h"
#include "ingest/strand_evidence.h"
#include "ingest/terminal_rescue.h"
#include "ingest_support.h"
#include "io/genome_fasta.h"

using namespace quilvane;
using namespace ingest_test;

namespace {

// Feeds hand-written SAM lines through build_read_record and checks what comes out: a filled
// ReadRecord, or nothing when a gate drops the alignment. Each test writes one SAM text, loads it
// as htslib records and picks them by their place in that text, so adding or moving a line shifts
// the indices used below it. The build helper carries the optional genome and settings, which
// decide whether only the gates run or the small-RNA rule and the genome corrections as well. Some
// checks edit a loaded record in place, and later checks on that record see the edit.
EngineConfig gate_config() {
  EngineConfig config;
  config.min_length = 50;
  return config;
}

// An empty result stands both for a record dropped by a gate and for a builder error; only the
// failed expectation tells them apart. Callers that use the result without testing it count on the
// record passing. With no settings given, one default object shared by the calls is used, without
// tables or indexes.
std::optional<ReadRecord> build(const bam1_t& record, const std::vector<std::string>& names, const EngineConfig& config,
                                IndexedFasta* genome = nullptr, const ReadSettings* settings = nullptr,
                                std::string_view dataset = {}) {
  static const ReadSettings no_settings;
  auto built = build_read_record(record, names, genome, settings != nullptr ? *settings : no_settings, config, dataset);
  EXPECT_TRUE(built.ok());
  return built.ok() ? std::move(built).value() : std::nullopt;
}

}  // namespace

TEST(IngestBuilder, RecordGates) {
  ScratchDir dir;
  const std::string seq = random_bases(100, 1);
  // The indices run from 0 (ok) to 13 (tid). Flags 1040 and 2064 are duplicate and supplementary,
  // each with the reverse bit 16 added. The ident record matches 50 of its 100 aligned bases by
  // its MD tag, an identity of 0.5, below the default limit of 0.8.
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
  // Reference index 7 lies past the end of the header's contig list. It is set after loading
  // because a SAM line names its contig and cannot carry such an index.
  records.at(13).core.tid = 7;
  const EngineConfig config = gate_config();

  const std::optional<ReadRecord> ok = build(records[0], records.target_names, config);
  ASSERT_TRUE(ok.has_value());
  // Positions are 1-based with both ends included: 100M from 1001 ends at 1001 + 100 - 1 = 1100.
  EXPECT_EQ(ok->positions, (std::vector<int64_t>{1001, 1100}));
  EXPECT_EQ(ok->dataset, "sampleA");
  EXPECT_EQ(ok->identity, 1.0);
  EXPECT_EQ(ok->cigar, "100M");
  EXPECT_EQ(ok->read_index, kUnassignedReadIndex);
  EXPECT_EQ(ok->n_exons, 1u);
  EXPECT_FALSE(ok->quant_only);
  // A dataset given by the caller wins over the record's RG tag, which says sampleA.
  EXPECT_EQ(build(records[0], records.target_names, config, nullptr, nullptr, "given")->dataset, "given");

  const std::optional<ReadRecord> reverse = build(records[1], records.target_names, config);
  ASSERT_TRUE(reverse.has_value());
  EXPECT_EQ(reverse->strand, 1);
  // Positions follow the read from its own start, so a reverse read lists them in descending
  // order.
  EXPECT_EQ(reverse->positions, (std::vector<int64_t>{1100, 1001}));
  EXPECT_EQ(reverse->dataset, "");
  // With neither an MD tag nor a genome the identity stays unset, and the identity gate lets the
  // read through.
  EXPECT_FALSE(reverse->identity.has_value());

  // Index 12 is left out because the tagged read passes. Index 7 has quality 10, under the default
  // minimum of 16, and no lower quantification limit is set yet.
  for (size_t i : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13})
    EXPECT_FALSE(build(records[i], records.target_names, config).has_value()) << bam_get_qname(&records[i]);

  const std::optional<ReadRecord> tags = build(records[12], records.target_names, config);
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->custom_label, "custom");
  EXPECT_EQ(tags->allelic_label, "allele");
  EXPECT_EQ(tags->start_support, "s");
  EXPECT_EQ(tags->end_support, "e");
  EXPECT_EQ(tags->pt_length, 42);
  EXPECT_DOUBLE_EQ(*tags->end_a_fraction, 0.75);
  // The fA value of 0.75 is enough for a priming verdict without a genome. The polyadenylation
  // signal has to stay false, as there is no sequence to search for it.
  ASSERT_TRUE(tags->priming.has_value());
  EXPECT_TRUE(tags->priming->is_internal_priming);
  EXPECT_FALSE(tags->priming->has_pas_signal);
  EXPECT_EQ(tags->canonical_junctions, 0u);
  EXPECT_EQ(tags->corrections, 0u);

  EngineConfig cb = config;
  // The CB tag replaces the read group instead of coming before it: record 0 has an RG tag but no
  // CB tag, and its dataset turns out empty.
  cb.use_cb_tag = true;
  EXPECT_EQ(build(records[12], records.target_names, cb)->dataset, "cell");
  EXPECT_EQ(build(records[0], records.target_names, cb)->dataset, "");

  // Mapping quality between quant_min_mapq and min_mapq: quantification only.
  EngineConfig quant = config;
  quant.quant_min_mapq = 5;
  const std::optional<ReadRecord> quant_only = build(records[7], records.target_names, quant);
  ASSERT_TRUE(quant_only.has_value());
  EXPECT_TRUE(quant_only->quant_only);
  // The same record is moved to both sides of the band from 5 to 16: quality 4 drops it
  // altogether, and quality 20 makes it a full read again.
  records.at(7).core.qual = 4;
  EXPECT_FALSE(build(records[7], records.target_names, quant).has_value());
  records.at(7).core.qual = 20;
  EXPECT_FALSE(build(records[7], records.target_names, quant)->quant_only);

  // Undecided strand: locus evidence that knows nothing of the chromosome.
  ReadSettings locus;
  locus.strand_evidence = std::make_shared<TailStrandEvidence>();
  // With the alignment's strand not trusted and no evidence to replace it, the read is dropped,
  // and the drop is counted on the shared evidence object.
  locus.strand_evidence->alignment_trusted = false;
  EXPECT_FALSE(build(records[0], records.target_names, config, nullptr, &locus).has_value());
  EXPECT_EQ(locus.strand_evidence->locus_ambiguous.load(), 1u);
}

// The reads here are 50 bases long with mapping quality 0, so they fail both the default length
// and quality gates. Only a match to a table entry can let one through.
TEST(IngestBuilder, SmallRnaRule) {
  ScratchDir dir;
  const std::string& chr = plain_contigs()[0].sequence;
  auto table = std::make_shared<SmallRnaTable>();
  table->by_chromosome["chr1"] = {SmallRna{1000, 1060, false, false}, SmallRna{5000, 5060, false, true}};
  // The table is filled by hand, so its longest span has to be set to agree with the entries: 1060
  // - 1000 + 1 = 61.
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
  EXPECT_FALSE(plus->quant_only);
  // This read differs from the one above only in its reverse flag, so the entry's strand has to
  // agree too.
  EXPECT_FALSE(build(records[1], records.target_names, config, nullptr, &settings).has_value());
  // The start offset decides for this entry: 5006 is 6 bases in and refused, 5005 is 5 bases in
  // and kept. The second read ends 6 bases before the entry's end, so the same limit does not hold
  // there.
  EXPECT_FALSE(build(records[2], records.target_names, config, nullptr, &settings).has_value());
  EXPECT_TRUE(build(records[3], records.target_names, config, nullptr, &settings).has_value());
  EXPECT_FALSE(build(records[4], records.target_names, config, nullptr, &settings).has_value());
  EXPECT_FALSE(build(records[0], records.target_names, config).has_value());  // no table: low MAPQ filters
}

TEST(IngestBuilder, CorrectionsWithGenome) {
  ScratchDir dir;
  std::string chr = random_bases(6000, 43);
  plant(chr, 1501, "GT");
  // The AG fills 1998 and 1999, closing the intron that opens with GT at 1501. Its length is 1999
  // - 1501 + 1 = 499, the 499N of the spliced read.
  plant(chr, 1998, "AG");
  const std::string fasta = write_genome(dir, {{"chr1", chr}});
  IndexedFasta genome = open_indexed_fasta(fasta).value();

  ReadSettings settings = default_read_settings(EngineConfig{}, fasta);
  const std::vector<AnnotatedIntron> annotated{{"chr1", 1501, 1999, false}, {"chr1", 3001, 3499, false}};
  settings.realign_index = std::make_shared<const SpliceRealignmentIndex>(build_splice_realignment_index(annotated, 30));
  settings.rescue_index = std::make_shared<const TerminalExonIndex>(build_terminal_exon_index(annotated));
  EngineConfig config;
  // The record without bases has a read length of 0, so any positive minimum would drop it before
  // the corrections are reached.
  config.min_length = 0;
  config.min_identity = 0.0;  // the record without bases has an MD of mismatches only

  // Reverse-aligned read over the GT-AG intron: the motif makes it plus.
  const std::string spliced = bases_at(chr, 1301, 1500) + bases_at(chr, 2000, 2199);
  // A read whose 12-base leading clip continues the upstream exon of [3001, 3499].
  const std::string rescued = bases_at(chr, 2989, 3000) + bases_at(chr, 3500, 3799);
  const std::string sam = sam_header(std::vector<std::pair<std::string, int64_t>>{{"chr1", 6000}}) +
                          sam_line("spliced", 16, "chr1", 1301, 60, "200M499N200M", spliced) +
                          sam_line("rescued", 0, "chr1", 3500, 60, "12S300M", rescued) +
                          sam_line("noseq", 0, "chr1", 3500, 60, "12S300M", "");
  Records records = records_from_sam(dir, sam);
  // The counters are shared by the whole process and may already hold flips from other tests, so
  // only the difference is checked.
  const uint64_t flipped = strand_counters().motif_flipped.load();

  const std::optional<ReadRecord> read = build(records[0], records.target_names, config, &genome, &settings);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->strand, 0);
  EXPECT_EQ(strand_counters().motif_flipped.load(), flipped + 1);
  // The positions ascend although the record is flagged reverse, because they are laid out by the
  // corrected strand.
  EXPECT_EQ(read->positions, (std::vector<int64_t>{1301, 1500, 2000, 2199}));
  EXPECT_EQ(read->identity, 1.0);  // MD rebuilt from the genome
  EXPECT_EQ(read->canonical_junctions, 1u);
  EXPECT_EQ(read->noncanonical_junctions, 0u);
  EXPECT_TRUE(read->end_a_fraction.has_value());
  EXPECT_TRUE(read->priming.has_value());

  const std::optional<ReadRecord> rescue = build(records[1], records.target_names, config, &genome, &settings);
  ASSERT_TRUE(rescue.has_value());
  // The clip becomes an exon that ends at 3000, the base before the annotated intron: 3000 - 12 +
  // 1 = 2989. Those bases no longer count as clipped, so clip5 falls from 12 to 0.
  EXPECT_EQ(rescue->start, 2989);
  EXPECT_EQ(rescue->positions, (std::vector<int64_t>{2989, 3000, 3500, 3799}));
  EXPECT_EQ(rescue->clip5, 0u);
  EXPECT_FALSE(rescue->cap_signature);

  // A read with a 3-base exon whose next intron's nearest canonical motif
  // lies across that exon: the read keeps every exon.
  {
    std::string bases = random_bases(3000, 44);
    // The runs of C go in before the motifs, which are written over them. They clear chance GT and
    // AG pairs from around the junctions, leaving the planted ones as the near candidates.
    plant(bases, 990, std::string(40, 'C'));
    plant(bases, 1480, std::string(40, 'C'));
    plant(bases, 1980, std::string(40, 'C'));
    plant(bases, 1001, "GT");
    plant(bases, 1499, "AG");
    // The second intron is aligned as 1504 to 2000, but the planted motif pair spans 1501 to 2001.
    // Moving the donor back to 1501 would use up the exon 1501 to 1503, so the junction stays
    // where it is and counts as noncanonical.
    plant(bases, 1501, "GT");
    plant(bases, 2000, "AG");
    ScratchDir exon_dir;
    const std::string exon_fasta = write_genome(exon_dir, {{"chr1", bases}});
    IndexedFasta exon_genome = open_indexed_fasta(exon_fasta).value();
    const ReadSettings exon_settings = default_read_settings(EngineConfig{}, exon_fasta);
    const std::string read_bases = bases_at(bases, 901, 1000) + bases_at(bases, 1501, 1503) + bases_at(bases, 2001, 2100);
    Records exon_records =
        records_from_sam(exon_dir, sam_header(std::vector<std::pair<std::string, int64_t>>{{"chr1", 3000}}) +
                                       sam_line("short_exon", 0, "chr1", 901, 60, "100M500N3M497N100M", read_bases));
    const std::optional<ReadRecord> exon_read =
        build(exon_records[0], exon_records.target_names, config, &exon_genome, &exon_settings);
    ASSERT_TRUE(exon_read.has_value());
    EXPECT_EQ(exon_read->positions, (std::vector<int64_t>{901, 1000, 1501, 1503, 2001, 2100}));
    EXPECT_EQ(exon_read->noncanonical_junctions, 1u);
  }

  // No stored bases: clip gate passes, cap false, the rescue is skipped.
  const std::optional<ReadRecord> noseq = build(records[2], records.target_names, config, &genome, &settings);
  ASSERT_TRUE(noseq.has_value());
  EXPECT_EQ(noseq->positions, (std::vector<int64_t>{3500, 3799}));
  EXPECT_FALSE(noseq->cap_signature);
  EXPECT_EQ(noseq->clip5, 12u);
  // The length counts stored bases, not the 312 that the CIGAR describes.
  EXPECT_EQ(noseq->read_length, 0);
}
