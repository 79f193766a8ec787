// The pass's genome judge: each sequence and each stretch of it judged
// from its own first records, alike with one worker or eight.
#include <gtest/gtest.h>

#include "core/pool.h"
#include "ingest/bam_reader.h"
#include "ingest/genome_judge.h"
#include "ingest_support.h"
#include "io/genome_fasta.h"

using namespace quilvane;
using namespace ingest_test;

namespace {

// A judge of the reader's first sequences.size() reference sequences, each
// with its judgement in `sequences` (their genome lengths set here).
PassGenomeJudge judge_of(const BamPassReader& reader, std::vector<GenomeSequenceJudgement>& sequences) {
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

TEST(IngestPass, OpenStretchesHoldTheFirstStretchAsAnyOther) {
  // The first stretch is held apart from the others: found, listed in
  // order, counted and taken out as they are.
  OpenStretches open;
  std::vector<StretchEvidence*> placed;
  for (int64_t stretch : {3, 0, 1}) {
    placed.push_back(&open.add(stretch, std::make_unique<StretchEvidence>()));
    placed.back()->starting = static_cast<uint64_t>(stretch) + 10;
  }
  EXPECT_EQ(open.size(), 3u);
  EXPECT_EQ(open.find(3), placed[0]);
  EXPECT_EQ(open.find(0), placed[1]);
  EXPECT_EQ(open.find(1), placed[2]);
  EXPECT_EQ(open.find(2), nullptr);
  EXPECT_EQ(open.find(-1), nullptr);
  std::vector<std::pair<int64_t, uint64_t>> listed;
  open.for_each(
      [&](int64_t stretch, const StretchEvidence& evidence) { listed.emplace_back(stretch, evidence.starting); });
  EXPECT_EQ(listed, (std::vector<std::pair<int64_t, uint64_t>>{{0, 10}, {1, 11}, {3, 13}}));
  EXPECT_EQ(open.take(0).get(), placed[1]);
  EXPECT_EQ(open.find(0), nullptr);
  EXPECT_EQ(open.take(0), nullptr);
  EXPECT_EQ(open.take(7), nullptr);
  EXPECT_EQ(open.size(), 2u);
  EXPECT_EQ(open.take(3).get(), placed[0]);
  EXPECT_EQ(open.take(1).get(), placed[2]);
  EXPECT_TRUE(open.empty());

  // Room made for the sequence's stretches at once, and past them as needed.
  OpenStretches sized;
  StretchEvidence* second = &sized.add(2, std::make_unique<StretchEvidence>(), 10);
  StretchEvidence* last = &sized.add(9, std::make_unique<StretchEvidence>(), 10);
  StretchEvidence* beyond = &sized.add(40, std::make_unique<StretchEvidence>(), 10);
  EXPECT_EQ(sized.find(2), second);
  EXPECT_EQ(sized.find(9), last);
  EXPECT_EQ(sized.find(40), beyond);
  EXPECT_EQ(sized.find(10), nullptr);
  EXPECT_EQ(sized.size(), 3u);
}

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
  std::string sam = "@HD\tVN:1.6\tSO:unsorted\n" +
                    sam_header(std::vector<std::pair<std::string, int64_t>>{
                        {"chr1", 30000}, {"chr2", 30000}, {"chr3", 30000}, {"chr4", 30000}});
  const std::pair<const char*, const std::string*> reads[] = {{"chr2", &chr2}, {"chr3", &chr2}, {"chr4", &chr4}};
  for (int i = 0; i < 400; ++i) {
    const int64_t start = 100 + 7 * i;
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
  auto judge_all = [&](WorkerPool& pool) {
    Judged judged;
    judged.sequences.resize(4);
    PassGenomeJudge judge = judge_of(reader, judged.sequences);
    std::vector<WorkerSlot> slots = make_worker_slots(reader, pool.size()).value();
    judge.apply(slots);
    for (const WorkerSlot& slot : slots) EXPECT_EQ(slot.genome_judge, &judge);
    EXPECT_TRUE(stream_record_chunks(open_pass_records(bam, 1).value(), 100, 3, [&](RecordChunk& chunk) {
                  judge.judge(chunk, reader.target_names, slots, pool);
                judge.settle(chunk);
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
  EXPECT_EQ(sequences[0].stretches, std::vector<StretchVerdict>{StretchVerdict::Agrees});
  EXPECT_EQ(sequences[1].stretches, std::vector<StretchVerdict>{StretchVerdict::Differs});
  EXPECT_EQ(sequences[2].stretches, std::vector<StretchVerdict>{StretchVerdict::Masked});  // N alone
  EXPECT_EQ(sequences[3].stretches, std::vector<StretchVerdict>{StretchVerdict::Agrees});
  EXPECT_EQ(genome_sample_verdict(sequences[2].sample), GenomeVerdict::Differs);  // for the run's refusal
  EXPECT_FALSE(genome_holds_span(sequences[3], 4900, 5100, 5000));  // past the slice
  // chr2, clearly of other bases, settled on its first record; chr1, of
  // the reads' bases, once its records were to be built, from every record
  // over it until then (a window of other bases may lie past the first):
  // those that added a base where the stretch is compared (a record whose
  // new positions lie between the compared runs adds none).
  EXPECT_GE(sequences[0].sample.records, 50u);
  EXPECT_LE(sequences[0].sample.records, 100u);
  EXPECT_EQ(sequences[1].sample.records, 1u);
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
  PassGenomeJudge judge({&chr1, &chr1}, reader.target_lengths);
  WorkerPool pool(3);
  std::vector<WorkerSlot> slots = make_worker_slots(reader, pool.size()).value();
  judge.apply(slots);
  std::vector<bool> empty_held;  // the record without bases, after each chunk
  ASSERT_TRUE(stream_record_chunks(open_pass_records(bam, 1).value(), 50, 3, [&](RecordChunk& chunk) {
                judge.judge(chunk, reader.target_names, slots, pool);
                judge.settle(chunk);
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
    EXPECT_FALSE(judge.holds(id, 4000, 8400));  // reaches a stretch of other bases
    EXPECT_FALSE(judge.holds(id, 20600, 20900));  // N alone: read as without a genome
    EXPECT_FALSE(judge.holds(id, 16500, 16800));  // never judged
  }
  EXPECT_EQ(genome_sequence_verdict(chr1), GenomeVerdict::Agrees);
  // A record is asked by the stretches its blocks cover, not those its
  // introns pass over; one whose blocks make no reference base holds none.
  struct Case {
    const char* cigar;
    int64_t start;
    bool held;
  };
  const std::vector<Case> cases{
      {"100M", 4301, true},
      {"100M100N100M", 301, true},             // stretch 0 alone
      {"100M4000N100M", 301, true},            // stretches 0 and 1
      {"100M8000N100M", 301, false},           // a block in stretch 2, of other bases
      {"100M20100N100M", 301, true},           // over stretches 2-4 to the masked 5
      {"100M16000N100M", 301, false},          // a block in stretch 4, never judged
      {"20S100N20S", 4301, false},             // no block at all
      {"0M100N10S", 4301, false},              // an empty block is none
      {"50M50D50M", 4301, true},
  };
  std::string case_sam = header_text;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string cigar = cases[i].cigar;
    std::string read;  // the stored bases the operations call for
    for (size_t k = 0; k < cigar.size();) {
      size_t used = 0;
      const int64_t length = std::stoll(cigar.substr(k), &used);
      const char op = cigar[k + used];
      if (op == 'M' || op == 'S') read += std::string(static_cast<size_t>(length), 'A');
      k += used + 1;
    }
    case_sam += sam_line("c" + std::to_string(i), 0, "chr1", cases[i].start, 60, cigar, read);
  }
  ScratchDir case_dir;
  const Records records = records_from_sam(case_dir, case_sam);
  ASSERT_EQ(records.records.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].cigar);
    EXPECT_EQ(judge.holds(records[i]), cases[i].held);
  }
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
                judge.settle(chunk);
                held.push_back({judge.holds(0, 1000, 1200), judge.holds(1, 1000, 1200), judge.holds(2, 1000, 1200)});
                return ok_status();
              }).ok());
  EXPECT_EQ(judge.mapped(), (std::vector<uint64_t>{134, 133, 133}));
  EXPECT_EQ(genome_sample_verdict(sequences[0].sample), GenomeVerdict::Agrees);
  EXPECT_EQ(genome_sample_verdict(sequences[1].sample), GenomeVerdict::Differs);
  EXPECT_EQ(genome_sample_verdict(sequences[2].sample), GenomeVerdict::Agrees);
  EXPECT_EQ(held[3], (std::vector<bool>{true, false, false}));  // chr3 not judged yet
  EXPECT_EQ(held[4], (std::vector<bool>{true, false, true}));
  EXPECT_EQ(sequences[2].sample.records, 7u);  // records of N alone are not counted
}

TEST(IngestPass, ARecordPastTheGenomesEndOpensNoStretchThere) {
  // chr1 of 30,000 bases in the genome and the header alike; a record far
  // past that end (within the positions a record may reach) opens no
  // stretch there, whose room would grow with its position; the records
  // within are judged as ever, and the far one is read without the genome.
  ScratchDir dir;
  const std::string chr1 = random_bases(30000, 71);
  const std::string fasta = write_genome(dir, {{"chr1", chr1}});
  std::string sam = "@HD\tVN:1.6\tSO:unsorted\n" +
                    sam_header(std::vector<std::pair<std::string, int64_t>>{{"chr1", 30000}});
  for (int i = 0; i < 20; ++i) {
    const int64_t start = 100 + 10 * i;
    sam += sam_line("r" + std::to_string(i), 0, "chr1", start, 60, "200M", bases_at(chr1, start, start + 199));
  }
  sam += sam_line("far", 0, "chr1", 2000000000, 60, "200M", bases_at(chr1, 100, 299));
  const std::string bam = write_bam(dir, "far", sam);
  EngineConfig config;
  BamPassReader reader = open_bam_reader(bam, default_read_settings(config, fasta)).value();
  WorkerPool pool(2);
  std::vector<GenomeSequenceJudgement> sequences(1);
  PassGenomeJudge judge = judge_of(reader, sequences);
  std::vector<WorkerSlot> slots = make_worker_slots(reader, pool.size()).value();
  judge.apply(slots);
  std::vector<RecordChunk> chunks;
  ASSERT_TRUE(stream_record_chunks(open_pass_records(bam, 1).value(), 100, 3, [&](RecordChunk& chunk) {
                judge.judge(chunk, reader.target_names, slots, pool);
                chunks.push_back(std::move(chunk));
                return ok_status();
              }).ok());
  std::vector<int64_t> open;
  sequences[0].open.for_each([&](int64_t stretch, const StretchEvidence&) { open.push_back(stretch); });
  EXPECT_EQ(open, std::vector<int64_t>{0});
  for (const RecordChunk& chunk : chunks) judge.settle(chunk);
  EXPECT_EQ(sequences[0].at(0), StretchVerdict::Agrees);
  ASSERT_EQ(chunks.size(), 1u);
  const RecordChunk& chunk = chunks.front();
  EXPECT_TRUE(judge.holds(chunk[0]));
  EXPECT_FALSE(judge.holds(chunk[chunk.size() - 1]));
}

TEST(IngestPass, StretchCountsMatchABaseByBaseCountDeepAndSpliced) {
  // 240 records of odd starts and lengths (spliced every third, a deletion
  // in every fourth, of 1 to 3 bases or of 64 or 65, two inserted bases in
  // every fourth other, three clipped bases first in every fifth; the first
  // 8 of each stretch, which its sample is chosen from, all with a deletion
  // or inserted bases, those of the second stretch one every 20 to 30
  // bases, as a noisy read has them), each with read errors and an N now
  // and then,
  // over two stretches: positions reach far past the reads a position
  // counts. The genome holds N at every 97th position, and in the second
  // stretch another base at every 20th position of 4,200-5,900, which every
  // read over it lacks. The judge's counts are those of a plain count base
  // by base in file order; the first stretch agrees, the second holds the
  // shared differences of a related assembly.
  ScratchDir dir;
  const int64_t length = 8192;
  const std::string reads_chr1 = random_bases(length, 81);
  std::string genome_chr1 = reads_chr1;
  for (int64_t p = 0; p < length; p += 97) genome_chr1[static_cast<size_t>(p)] = 'N';
  for (int64_t p = 4200; p < 5900; p += 20) {
    char& base = genome_chr1[static_cast<size_t>(p)];
    if (base != 'N') base = base == 'A' ? 'C' : 'A';
  }
  const std::string fasta = write_genome(dir, {{"chr1", genome_chr1}});
  std::string sam =
      "@HD\tVN:1.6\tSO:coordinate\n" + sam_header(std::vector<std::pair<std::string, int64_t>>{{"chr1", length}});
  struct Segment {
    int64_t first, last;  // 0-based, [first, last), aligned base for base
    size_t read;          // where its bases begin on the read
    int block;            // of the record's blocks (split where it skips an intron)
  };
  std::vector<std::pair<std::vector<Segment>, std::string>> records;  // segments and the read's bases
  uint64_t state = 12345;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  for (int i = 0; i < 240; ++i) {
    const int64_t start = (i < 120 ? 50 : 4150) + 11 * (i % 120);
    const int64_t first_length = 150 + static_cast<int64_t>(next(200));
    std::vector<Segment> segments;
    std::string bases, cigar;
    int block = 0;
    auto align = [&](int64_t first, int64_t last) {
      segments.push_back({first, last, bases.size(), block});
      bases += reads_chr1.substr(static_cast<size_t>(first), static_cast<size_t>(last - first));
      cigar += std::to_string(last - first) + "M";
    };
    if (i % 5 == 2) {  // clipped bases before the first block
      bases += "TTT";
      cigar += "3S";
    }
    const int64_t half = first_length / 2;
    const bool choosing = i % 120 < 8;
    if (choosing && i >= 120) {
      // A deletion or two inserted bases every 20 to 30 bases: no aligned
      // piece covers a run of 64 positions whole, the block does.
      const int64_t end = start + first_length;
      bool deletion = true;
      for (int64_t at = start; at < end; deletion = !deletion) {
        const int64_t piece = end - at < 34 ? end - at : 20 + static_cast<int64_t>(next(11));
        align(at, at + piece);
        at += piece;
        if (at >= end) break;
        if (deletion) {
          cigar += "1D";
          at += 1;
        } else {
          bases += "GA";
          cigar += "2I";
        }
      }
    } else if (i % 4 == 1 || (choosing && i % 2 == 0)) {
      const int64_t deleted = i % 8 == 1 ? 64 + (i / 8) % 2 : 1 + static_cast<int64_t>(next(3));
      align(start, start + half);
      cigar += std::to_string(deleted) + "D";
      align(start + half + deleted, start + first_length);
    } else if (i % 4 == 3 || choosing) {
      align(start, start + half);
      bases += "GA";
      cigar += "2I";
      align(start + half, start + first_length);
    } else {
      align(start, start + first_length);
    }
    if (i % 3 == 0) {
      const int64_t gap = 40 + static_cast<int64_t>(next(100)), second = 31 + static_cast<int64_t>(next(90));
      cigar += std::to_string(gap) + "N";
      ++block;
      align(start + first_length + gap, start + first_length + gap + second);
    }
    for (char& base : bases) {
      const uint64_t roll = next(100);
      if (roll < 5) base = base == 'G' ? 'T' : 'G';
      else if (roll == 5) base = 'N';
    }
    sam += sam_line("r" + std::to_string(i), 0, "chr1", start + 1, 60, cigar, bases);
    records.emplace_back(std::move(segments), std::move(bases));
  }
  // The plain count: per stretch, in file order, a position's first
  // kCountedDepth reads whose base is A, C, G or T beside a genome's base
  // other than N, on the runs of 64 positions the stretch is compared on:
  // every k-th (k of 8, 4, 2, 1: the largest leaving 2 runs its first 8
  // records' blocks, their aligned and deleted bases, cover whole; each
  // stretch's 120 records lie in one chunk).
  std::vector<int> every(static_cast<size_t>(length / kGenomeStretchLength), 1);
  for (size_t s = 0; s < every.size(); ++s) {
    std::vector<bool> whole(64, false);
    for (size_t r = 120 * s; r < 120 * s + 8; ++r) {
      const std::vector<Segment>& segments = records[r].first;
      for (size_t k = 0; k < segments.size();) {
        size_t past = k;
        while (past < segments.size() && segments[past].block == segments[k].block) ++past;
        for (int64_t run = (segments[k].first + 63) / 64; run < segments[past - 1].last / 64; ++run)
          if (run / 64 == static_cast<int64_t>(s)) whole[static_cast<size_t>(run % 64)] = true;
        k = past;
      }
    }
    for (int k : {8, 4, 2}) {
      int sampled = 0;
      for (size_t run = 0; run < 64; run += static_cast<size_t>(k)) sampled += whole[run] ? 1 : 0;
      if (sampled >= 2) {
        every[s] = k;
        break;
      }
    }
  }
  ASSERT_GT(every[0], 1);  // both stretches compared on a sample of their runs
  ASSERT_GT(every[1], 1);
  BaseAgreement want;
  std::vector<uint8_t> depth(static_cast<size_t>(length), 0);
  for (const auto& [segments, bases] : records) {
    for (const Segment& segment : segments) {
      for (int64_t p = segment.first; p < segment.last; ++p) {
        const char base = bases[segment.read + static_cast<size_t>(p - segment.first)];
        if ((p / 64) % every[static_cast<size_t>(p / kGenomeStretchLength)] != 0) continue;
        if (base == 'N' || depth[static_cast<size_t>(p)] >= kCountedDepth) continue;
        ++want.aligned;
        if (genome_chr1[static_cast<size_t>(p)] == 'N') continue;
        ++want.compared;
        ++depth[static_cast<size_t>(p)];
        want.matching += genome_chr1[static_cast<size_t>(p)] == base ? 1 : 0;
      }
    }
  }
  const std::string bam = write_bam(dir, "deep", sam);
  EngineConfig config;
  BamPassReader reader = open_bam_reader(bam, default_read_settings(config, fasta)).value();
  for (size_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    std::vector<GenomeSequenceJudgement> sequences(1);
    PassGenomeJudge judge = judge_of(reader, sequences);
    WorkerPool pool(workers);
    std::vector<WorkerSlot> slots = make_worker_slots(reader, pool.size()).value();
    judge.apply(slots);
    ASSERT_TRUE(stream_record_chunks(open_pass_records(bam, 1).value(), 1000, 3, [&](RecordChunk& chunk) {
                  judge.judge(chunk, reader.target_names, slots, pool);
                  judge.settle(chunk);
                  return ok_status();
                }).ok());
    const GenomeSequenceJudgement& chr1 = sequences[0];
    EXPECT_EQ(chr1.stretches, (std::vector<StretchVerdict>{StretchVerdict::Agrees, StretchVerdict::Diverged}));
    EXPECT_EQ(chr1.sample.bases.aligned, want.aligned);
    EXPECT_EQ(chr1.sample.bases.compared, want.compared);
    EXPECT_EQ(chr1.sample.bases.matching, want.matching);
  }
}

TEST(IngestPass, ARelatedAssemblyIsFoundWithManyStretchesOpenAtOnce) {
  // 1,500 contigs of one stretch each, 4 records on each (a chunk of 1,000
  // records holds 250 contigs), all judged before any is settled, as a main
  // pass judges a group of chunks ahead: 1,500 stretches open at once. The
  // genome of the last 100 holds another base at every 12th position, which
  // every read over it lacks (a related assembly); the others hold the
  // reads' bases. Each is told apart wherever it lies among the open ones.
  ScratchDir dir;
  constexpr int kContigs = 1500, kRelated = 100;
  std::vector<Contig> genome, reads;
  for (int c = 0; c < kContigs; ++c) {
    const std::string name = "ctg" + std::to_string(c);
    std::string bases = random_bases(400, 1000 + static_cast<uint64_t>(c));
    reads.push_back({name, bases});
    if (c >= kContigs - kRelated)
      for (size_t p = 5; p < bases.size(); p += 12) bases[p] = bases[p] == 'A' ? 'C' : 'A';
    genome.push_back({name, bases});
  }
  const std::string fasta = write_genome(dir, genome);
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n" + sam_header(genome);
  for (int c = 0; c < kContigs; ++c)
    for (int r = 0; r < 4; ++r) {
      const int64_t start = 21 + 10 * r;
      sam += sam_line("r" + std::to_string(c) + "_" + std::to_string(r), 0, reads[static_cast<size_t>(c)].name, start,
                      60, "300M", bases_at(reads[static_cast<size_t>(c)].sequence, start, start + 299));
    }
  const std::string bam = write_bam(dir, "open", sam);
  EngineConfig config;
  BamPassReader reader = open_bam_reader(bam, default_read_settings(config, fasta)).value();
  std::vector<GenomeSequenceJudgement> sequences(kContigs);
  PassGenomeJudge judge = judge_of(reader, sequences);
  WorkerPool pool(2);
  std::vector<WorkerSlot> slots = make_worker_slots(reader, pool.size()).value();
  judge.apply(slots);
  std::vector<RecordChunk> chunks;
  ASSERT_TRUE(stream_record_chunks(open_pass_records(bam, 1).value(), 1000, 3, [&](RecordChunk& chunk) {
                judge.judge(chunk, reader.target_names, slots, pool);
                chunks.push_back(std::move(chunk));
                return ok_status();
              }).ok());
  ASSERT_EQ(chunks.size(), 6u);
  for (const RecordChunk& chunk : chunks) judge.settle(chunk);
  size_t agreeing = 0, diverged = 0;
  for (int c = 0; c < kContigs; ++c) {
    const std::vector<StretchVerdict>& stretches = sequences[static_cast<size_t>(c)].stretches;
    ASSERT_EQ(stretches.size(), 1u) << c;
    const StretchVerdict want = c >= kContigs - kRelated ? StretchVerdict::Diverged : StretchVerdict::Agrees;
    EXPECT_EQ(stretches[0], want) << c;
    agreeing += stretches[0] == StretchVerdict::Agrees ? 1 : 0;
    diverged += stretches[0] == StretchVerdict::Diverged ? 1 : 0;
  }
  EXPECT_EQ(agreeing, static_cast<size_t>(kContigs - kRelated));
  EXPECT_EQ(diverged, static_cast<size_t>(kRelated));
}

TEST(IngestPass, ARecordJudgedBeforeTheRunCountsOnceInThePassAfter) {
  // 1,000 records over chr1's first four stretches (the first chunk), then
  // one of 40 bases in its fifth stretch (the second): the run's judge
  // before the run stops once the first stretches hold the reads' bases,
  // the fifth still open on its 40 bases, and leaves nothing judged. The
  // pass after reads both chunks again, and judges them as if first: the
  // late record's 40 bases are still a handful, and lend the genome
  // nothing there.
  ScratchDir dir;
  const std::string chr1 = random_bases(30000, 71);
  const std::string fasta = write_genome(dir, {{"chr1", chr1}});
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n" +
                    sam_header(std::vector<std::pair<std::string, int64_t>>{{"chr1", 30000}});
  for (int i = 0; i < static_cast<int>(kPassChunkRecords); ++i) {
    const int64_t start = 100 + 16 * i;
    sam += sam_line("r" + std::to_string(i), 0, "chr1", start, 60, "200M", bases_at(chr1, start, start + 199));
  }
  sam += sam_line("late", 0, "chr1", 20001, 60, "40M", bases_at(chr1, 20001, 20040));
  const std::string bam = write_bam(dir, "twice", sam);
  const std::vector<std::pair<std::string, std::string>> configs{{bam, "ds"}};
  GenomeJudgement judgement = check_genome_references(fasta, configs).value();
  ASSERT_TRUE(judge_genome_before_the_run(fasta, 1, configs, judgement).ok());
  const GenomeJudgement::Sequence& before = judgement.sequences.at("chr1");
  EXPECT_TRUE(before.stretches.empty());
  EXPECT_TRUE(before.open.empty());
  EXPECT_FALSE(before.sample.judged);
  EXPECT_EQ(before.genome_length, 30000);

  EngineConfig config;
  BamPassReader reader = open_bam_reader(bam, default_read_settings(config, fasta)).value();
  WorkerPool pool(2);
  PassGenomeJudge judge = make_pass_judge(judgement, reader);
  std::vector<WorkerSlot> slots = make_worker_slots(reader, pool.size()).value();
  judge.apply(slots);
  std::optional<RecordChunk> held;
  EXPECT_TRUE(stream_record_chunks(open_pass_records(bam, 1).value(), kPassChunkRecords, 3, [&](RecordChunk& chunk) {
                judge.judge(chunk, reader.target_names, slots, pool);
                if (held) judge.settle(*held);
                held = std::move(chunk);
                return ok_status();
              }).ok());
  const StretchEvidence* late = judgement.sequences.at("chr1").open.find(4);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->sample.records, 1u);
  EXPECT_EQ(late->sample.bases.compared, 40u);
  judge.settle(*held);
  EXPECT_EQ(judgement.sequences.at("chr1").at(4), StretchVerdict::Open);
  EXPECT_FALSE(judge.holds(0, 20000, 20040));
  EXPECT_TRUE(judge.holds(0, 1000, 1200));
}
