// The pass short of resources, in a child process each: descriptors while
// the workers' genome handles are made, address space for the reader thread.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "ingest/bam_reader.h"
#include "ingest_support.h"

using namespace quilvane;
using namespace ingest_test;

namespace {

struct OpenDescriptors {
  int count = 0;
  int highest = 2;
};
OpenDescriptors open_descriptors() {
  OpenDescriptors open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++open.count;
    open.highest = std::max(open.highest, std::stoi(entry.path().filename().string()));
  }
  return open;
}

// Makes more worker slots than there are free descriptor numbers; exits 0
// when they were made, and prints the error and exits 3 when they failed.
[[noreturn]] void open_slots_without_free_descriptors(const std::string& bam, const std::string& fasta) {
  BamPassReader reader = open_bam_reader(bam, default_read_settings(EngineConfig{}, fasta)).value();
  const OpenDescriptors open = open_descriptors();
  const rlim_t limit = static_cast<rlim_t>(open.highest + 1);
  const rlimit descriptors{limit, limit};
  if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0) std::exit(4);
  auto slots = make_worker_slots(reader, static_cast<size_t>(open.highest + 1 - open.count + 8));
  if (slots.ok()) std::exit(0);
  std::cerr << format_core_error(slots.error()) << std::endl;
  std::exit(3);
}

// Streams a file with no address space left for the reader thread's stack;
// prints the error and exits 0 when nothing was consumed.
[[noreturn]] void stream_without_room_for_a_thread(const std::string& bam) {
  // Without decompression threads, whose own buffers would also be short.
  BamFile file = BamFile::open(bam).value();
  std::ifstream status("/proc/self/status");
  std::string line;
  uint64_t kilobytes = 0;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) kilobytes = std::stoull(line.substr(7));
  const rlim_t limit = static_cast<rlim_t>((kilobytes + 1024) * 1024);
  const rlimit space{limit, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &space);
  int consumed = 0;
  Status streamed = stream_record_chunks(std::move(file), 5000, 3, [&](RecordChunk&) {
    ++consumed;
    return ok_status();
  });
  if (streamed.ok() || consumed != 0) std::exit(3);
  std::cerr << format_core_error(streamed.error()) << std::endl;
  std::exit(0);
}

}  // namespace

// The workers read the genome through the descriptor the reader's handle
// opened: however many there are, they need none of their own.
TEST(IngestPassDeathTest, WorkerGenomesNeedNoDescriptorOfTheirOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  const std::string fasta = write_genome(dir, plain_contigs());
  const std::string bam = write_bam(dir, "few", many_records(3));
  EXPECT_EXIT(open_slots_without_free_descriptors(bam, fasta), ::testing::ExitedWithCode(0), "");
}

// A worker whose genome cannot be opened (gone since the reader opened it)
// fails the whole set rather than converting without the genome's
// corrections.
TEST(IngestPassDeathTest, WorkerGenomeThatCannotOpenFailsTheSlots) {
  ScratchDir dir;
  const std::string fasta = write_genome(dir, plain_contigs());
  const std::string bam = write_bam(dir, "few", many_records(3));
  BamPassReader reader = open_bam_reader(bam, default_read_settings(EngineConfig{}, fasta)).value();
  std::filesystem::remove(fasta);
  Result<std::vector<WorkerSlot>> slots = make_worker_slots(reader, 4);
  ASSERT_FALSE(slots.ok());
  EXPECT_EQ(format_core_error(slots.error()), "HTS error: Failed to open FASTA: file not found: " + fasta);
}

TEST(IngestPassDeathTest, ReaderThreadThatCannotStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  const std::string bam = write_bam(dir, "few", many_records(3));
  EXPECT_EXIT(stream_without_room_for_a_thread(bam), ::testing::ExitedWithCode(0),
              "IO error: cannot start the BAM reader: ");
}
