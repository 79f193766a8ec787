// The align unit's stages below the module: UTF-8 repair of sequence names,
// budget and chunk naming, the stable parallel sort, read batches, and the
// sorted job through many chunk files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include "align/align.h"
#include "align/align_internal.h"
#include "core/pool.h"

namespace fs = std::filesystem;
using namespace quilvane;

namespace {

// mkdtemp overwrites the trailing X characters in place, so the pattern has to be a writable
// string and not a literal. The directory exists on return, and removing it is left to the caller.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "quilvane_align_XXXXXX").string();
  return fs::path(mkdtemp(pattern.data()));
}

// The generator comes in by reference, so consecutive calls continue one random sequence: chr1 and
// chr2 differ although both come from the same seed.
std::string random_bases(std::mt19937& rng, size_t n) {
  static const char kBases[] = "ACGT";
  std::string out(n, 'A');
  for (char& c : out) c = kBases[rng() % 4];
  return out;
}

std::string reverse_complement(const std::string& seq) {
  std::string out(seq.rbegin(), seq.rend());
  // The last branch turns everything that is not A, C or G into A. That suits T, the only other
  // letter random_bases produces; an N would become A too.
  for (char& c : out) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
  return out;
}

// Owns a temporary directory with a two-contig genome. The destructor deletes the whole tree, so
// paths made from it are valid only while the fixture lives.
struct Fixture {
  fs::path dir;
  std::string genome_path;
  std::string chr1;
  std::string chr2;

  Fixture() : dir(make_temp_dir()) {
    std::mt19937 rng(5);
    chr1 = random_bases(rng, 30000);
    chr2 = random_bases(rng, 12000);
    genome_path = (dir / "genome.fa").string();
    std::ofstream out(genome_path);
    out << ">chr1\n" << chr1 << "\n>chr2\n" << chr2 << "\n";
  }
  ~Fixture() { fs::remove_all(dir); }

  // Reads from many places of both strands, identical copies among them (equal
  // sort keys) and reads that map nowhere; gzipped FASTQ.
  std::string write_reads(const std::string& name, size_t count, size_t cut_bytes = 0) const {
    // A fixed seed local to the call makes the reads depend on count alone. A cut file therefore
    // holds the same text as an uncut one with the same count.
    std::mt19937 rng(9);
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      std::string seq;
      // This test comes before the tie test, so it wins when both match: read 24 is random, while
      // reads 3, 10, 17 and 31 are ties. Of 600 reads, exactly 120 are random.
      if (i % 5 == 4) {
        seq = random_bases(rng, 900);
      } else if (i % 7 == 3) {
        seq = chr2.substr(5000, 800);  // ties: same place, same strand
      } else {
        const std::string& contig = i % 3 == 0 ? chr2 : chr1;
        // The start is at most size - 1201 and the length at most 1099, so substr does not run
        // into the contig's end and shorten the read.
        const size_t start = rng() % (contig.size() - 1200);
        seq = contig.substr(start, 600 + rng() % 500);
        if (i % 2 == 1) seq = reverse_complement(seq);
      }
      text += "@read" + std::to_string(i) + "\n" + seq + "\n+\n" + std::string(seq.size(), 'I') + "\n";
    }
    const std::string path = (dir / name).string();
    gzFile file = gzopen(path.c_str(), "wb");
    gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
    gzclose(file);
    // The cut applies to the compressed bytes. A gzip file ends in an 8-byte trailer, so cutting
    // 40 bytes also takes the end of the compressed data, and decompression stops early.
    if (cut_bytes > 0) fs::resize_file(path, fs::file_size(path) - cut_bytes);
    return path;
  }
};

// Everything a record holds, for comparing two outputs.
std::vector<std::string> read_records(const std::string& path) {
  std::vector<std::string> out;
  samFile* file = sam_open(path.c_str(), "rb");
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return out;
  sam_hdr_t* header = sam_hdr_read(file);
  bam1_t* record = bam_init1();
  // A negative result means the end of the file or a read error. Both just end the loop, so a
  // caller that needs completeness has to compare the number of records.
  while (sam_read1(file, header, record) >= 0) {
    // The fixed-size core and the variable data block (name, CIGAR, bases, qualities, tags) are
    // joined, so two strings are equal only if the records match byte for byte. The header is not
    // part of it.
    std::string bytes(reinterpret_cast<const char*>(&record->core), sizeof record->core);
    bytes.append(reinterpret_cast<const char*>(record->data), static_cast<size_t>(record->l_data));
    out.push_back(std::move(bytes));
  }
  bam_destroy1(record);
  sam_hdr_destroy(header);
  sam_close(file);
  return out;
}

Result<AlignmentCounts> run_sorted_in(WorkerPool& pool, const MappingContext& context, const std::string& output,
                                      const std::string& reads, const fs::path& tmp, uint64_t budget,
                                      SortJobStats& stats) {
  std::optional<Result<AlignmentCounts>> outcome;
  // The job runs inside the pool and its result goes into the optional, which needs no
  // default-constructed Result. The lambda captures by reference and the result is read straight
  // afterwards, so this relies on run returning only when the job is done.
  pool.run([&] { outcome.emplace(run_sorted_job(context, 4, AlignJob{reads, output}, tmp.string(), budget, pool, &stats)); });
  return std::move(*outcome);
}

size_t count_entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(Align, BudgetStemAndChunkNames) {
  // Zero, negative and NaN budgets all give the floor of 10,000,000 bytes. Otherwise a unit is
  // 10^9 bytes, and values too large for 64 bits saturate, since converting such a double directly
  // would be undefined.
  EXPECT_EQ(sort_budget_bytes(0.0), 10000000u);
  EXPECT_EQ(sort_budget_bytes(-3.0), 10000000u);
  EXPECT_EQ(sort_budget_bytes(std::nan("")), 10000000u);
  EXPECT_EQ(sort_budget_bytes(4.0), 4000000000u);
  EXPECT_EQ(sort_budget_bytes(1e300), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(sort_budget_bytes(std::numeric_limits<double>::infinity()), std::numeric_limits<uint64_t>::max());

  // The stem drops the directory and only the last extension. A leading dot does not start an
  // extension, and a path without a usable file name falls back to a fixed stem.
  EXPECT_EQ(sort_chunk_stem("out/sample.bam"), "sample");
  EXPECT_EQ(sort_chunk_stem("a.b.bam"), "a.b");
  EXPECT_EQ(sort_chunk_stem(".hidden"), ".hidden");
  EXPECT_EQ(sort_chunk_stem("noext"), "noext");
  EXPECT_EQ(sort_chunk_stem("dir/"), "quilvane");
  EXPECT_EQ(sort_chunk_stem(".."), "quilvane");
  // Four digits is a minimum width: 12 is padded to 0012, while 12345 keeps all its digits.
  EXPECT_EQ(sort_chunk_name("sample", 0), "sample.sort.0000.bam");
  EXPECT_EQ(sort_chunk_name("sample", 12), "sample.sort.0012.bam");
  EXPECT_EQ(sort_chunk_name("sample", 12345), "sample.sort.12345.bam");
  EXPECT_EQ(sorted_header_text("@HD\tVN:1.6\tSO:unsorted\n@CO\tSO:unsorted\n"),
            "@HD\tVN:1.6\tSO:coordinate\n@CO\tSO:coordinate\n");
}

TEST(Align, StableSortKeepsInputOrderAmongEqualKeys) {
  WorkerPool pool(4);
  std::mt19937 rng(3);
  // Besides the empty and single-entry cases, the sizes force many ties: there are at most 4 * 50
  // * 2 = 400 combinations of reference, position and strand, so 50000 entries average at least
  // 125 per combination.
  for (size_t count : {0u, 1u, 19u, 2000u, 2001u, 9999u, 50000u}) {
    std::vector<SortEntry> entries;
    std::vector<std::tuple<uint32_t, uint64_t, uint32_t, int64_t>> expected;
    for (size_t i = 0; i < count; ++i) {
      BamRecord record(bam_init1());
      record->core.tid = static_cast<int32_t>(rng() % 4) - 1;  // -1: unplaced
      record->core.pos = static_cast<int64_t>(rng() % 50) - 1;
      record->core.flag = (rng() % 2) ? BAM_FREVERSE : 0;
      record->core.mpos = static_cast<int64_t>(i);  // remembers the input order
      SortEntry entry = make_sort_entry(std::move(record));
      // The key fields are copied before the entry, which owns its record, is moved into the
      // vector.
      expected.emplace_back(entry.reference, entry.position, entry.reverse, static_cast<int64_t>(i));
      entries.push_back(std::move(entry));
    }
    // The comparison leaves out the fourth field, the input index. Including it would order ties
    // by itself and hide whether stability works.
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      return std::make_tuple(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
             std::make_tuple(std::get<0>(b), std::get<1>(b), std::get<2>(b));
    });
    stable_sort_entries(entries, pool);
    ASSERT_EQ(entries.size(), count);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(entries[i].record->core.mpos, std::get<3>(expected[i])) << count << " at " << i;
    }
    // unplaced records (tid -1) sort after every placed one
    bool unplaced_seen = false;
    // This looks at the record's own tid and not at the sort key, so a key that misplaced unplaced
    // records would be caught even if both sorts agreed on it.
    for (const SortEntry& entry : entries) {
      if (entry.record->core.tid < 0) unplaced_seen = true;
      ASSERT_FALSE(unplaced_seen && entry.record->core.tid >= 0) << count;
    }
  }
}

TEST(Align, ReadBatchesCoverTheFileAndHonourComments) {
  const fs::path dir = make_temp_dir();
  const std::string path = (dir / "r.fa").string();
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // file is opened. The first record covers two sequence lines and a U, expected back as ACGTAC.
  std::ofstream(path) << ">a one\nACGU\nAC\n>b\nTTTT\n>c two\nGGGGGG\n";
  auto file = ReadFile::open(path);
  ASSERT_TRUE(file.ok());
  std::vector<std::string> seen;
  for (int batch_number = 0;; ++batch_number) {
    // Only the first batch asks for comments, so "one" is kept and "two" is dropped. The rid
    // values run on across batches as 0, 1, 2, and an empty batch marks the end of the file.
    auto batch = file.value()->read_batch(5, batch_number == 0);
    ASSERT_TRUE(batch.ok());
    if (batch.value().reads.empty()) break;
    for (const mm_bseq1_t& read : batch.value().reads) {
      seen.push_back(std::string(read.name) + ":" + read.seq + ":" + (read.comment ? read.comment : "-") + ":" +
                     std::to_string(read.rid));
      EXPECT_EQ(read.qual, nullptr);
    }
  }
  // at least 5 bases per batch: {a}, {b, c}; comments only when asked for
  EXPECT_EQ(seen, (std::vector<std::string>{"a:ACGTAC:one:0", "b:TTTT:-:1", "c:GGGGGG:-:2"}));
  fs::remove_all(dir);
}

TEST(Align, SortedJobThroughManyChunksMatchesInMemory) {
  Fixture fixture;
  WorkerPool pool(4);
  const std::string reads = fixture.write_reads("reads.fq.gz", 600);
  auto context = build_mapping_context(fixture.genome_path, AlignOptions{}, 4);
  ASSERT_TRUE(context.ok()) << format_core_error(context.error());
  // The 600 reads hold roughly 512,000 bases, which makes some seventeen batches. The setting is
  // changed before either run, so both use the same batches.
  context.value()->mapping_options.mini_batch_size = 30000;  // many batches

  const fs::path tmp = fixture.dir / "tmp";
  fs::create_directories(tmp);
  // a chunk of another job of the same output name must stay untouched
  const fs::path decoy = tmp / "out.sort.0000.bam";
  std::ofstream(decoy) << "not ours";

  std::vector<std::string> outputs;
  // The small budget forces sorted chunks onto disk and a merge; the maximum keeps everything in
  // memory. Both outputs are called out.bam in separate directories, so they share the decoy's
  // stem.
  for (uint64_t budget : {uint64_t{150000}, std::numeric_limits<uint64_t>::max()}) {
    const std::string output = (fixture.dir / (budget == 150000 ? "a" : "b") / "out.bam").string();
    fs::create_directories(fs::path(output).parent_path());
    SortJobStats stats;
    auto counts = run_sorted_in(pool, *context.value(), output, reads, tmp, budget, stats);
    ASSERT_TRUE(counts.ok()) << format_core_error(counts.error());
    const AlignmentCounts& c = counts.value();
    EXPECT_EQ(c.reads, 600u);
    EXPECT_EQ(c.unmapped, 120u);
    // An unmapped read still gives one record, and a mapped read may give several, so the record
    // total can exceed the 600 reads.
    EXPECT_EQ(read_records(output).size(), c.unmapped + c.primary + c.supplementary + c.secondary);
    if (budget == 150000) {
      EXPECT_GE(stats.chunks_written, 3u);
    } else {
      EXPECT_EQ(stats.chunks_written, 0u);
    }
    EXPECT_TRUE(fs::exists(output + ".bai"));
    outputs.push_back(output);
  }
  const auto chunked = read_records(outputs[0]);
  EXPECT_GE(chunked.size(), 600u);
  // Equality covers order as well, so the merge has to keep input order among the identical tie
  // reads even when they land in different chunks.
  EXPECT_EQ(chunked, read_records(outputs[1]));
  // The one entry left is the decoy; the job's own chunks must be gone after success.
  EXPECT_EQ(count_entries(tmp), 1u);
  std::ifstream decoy_in(decoy);
  std::string decoy_text((std::istreambuf_iterator<char>(decoy_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(decoy_text, "not ours");
}

TEST(Align, FailingSortedJobRemovesItsChunks) {
  Fixture fixture;
  WorkerPool pool(2);
  // the stream breaks off near its end, after several chunks were written
  const std::string reads = fixture.write_reads("cut.fq.gz", 600, 40);
  auto context = build_mapping_context(fixture.genome_path, AlignOptions{}, 2);
  ASSERT_TRUE(context.ok());
  context.value()->mapping_options.mini_batch_size = 30000;
  // Unlike in the previous test, the directory is not created here. The job has to make it, and
  // leave it in place but empty after failing.
  const fs::path tmp = fixture.dir / "tmp";
  SortJobStats stats;
  auto counts = run_sorted_in(pool, *context.value(), (fixture.dir / "out.bam").string(), reads, tmp, 100000, stats);
  ASSERT_FALSE(counts.ok());
  EXPECT_EQ(format_core_error(counts.error()), "IO error: truncated read file " + reads);
  EXPECT_TRUE(fs::is_directory(tmp));
  EXPECT_EQ(count_entries(tmp), 0u);
}

TEST(Align, IndexWithoutBasesIsRefused) {
  Fixture fixture;
  // a prebuilt index saved without its bases cannot serve base-level alignment
  mm_idxopt_t index_options{};
  mm_mapopt_t mapping_options{};
  // The call with a null preset fills in the defaults and must come first, because a named preset
  // changes only some of the fields.
  mm_set_opt(nullptr, &index_options, &mapping_options);
  mm_set_opt("splice", &index_options, &mapping_options);
  index_options.flag |= MM_I_NO_SEQ;
  const std::string index_path = (fixture.dir / "noseq.mmi").string();
  mm_idx_reader_t* reader = mm_idx_reader_open(fixture.genome_path.c_str(), &index_options, index_path.c_str());
  ASSERT_NE(reader, nullptr);
  // With an output path given to the reader, reading an index part also writes it to that file.
  // The returned index is not needed, so it is freed at once; closing the reader then completes
  // the file before it is opened below.
  mm_idx_destroy(mm_idx_reader_read(reader, 1));
  mm_idx_reader_close(reader);

  auto context = build_mapping_context(index_path, AlignOptions{}, 1);
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(format_core_error(context.error()),
            "Configuration error: the genome index " + index_path + " holds no sequences");
  // The same genome given as FASTA is accepted, which ties the refusal to the missing bases and
  // not to the genome or the options.
  EXPECT_TRUE(build_mapping_context(fixture.genome_path, AlignOptions{}, 1).ok());
}
