// The pass short of resources, in a child process each: descriptors for
// the workers' genomes, address space for the reader thread.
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

// Opens worker slots with descriptors running out part-way through them;
// prints the error and exits 0 when the set failed.
[[noreturn]] void open_slots_short_of_descriptors(const std::string& bam, const std::string& fasta) {
  BamPassReader reader = open_bam_reader(bam, default_read_settings(EngineConfig{}, fasta)).value();
  if (!make_worker_slots(reader, 4).ok()) std::exit(2);
  const OpenDescriptors open = open_descriptors();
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

// A worker whose genome cannot be opened fails the whole set rather than
// converting without the genome's corrections.
TEST(IngestPassDeathTest, WorkerGenomeThatCannotOpenFailsTheSlots) {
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
  EXPECT_EXIT(stream_without_room_for_a_thread(bam), ::testing::ExitedWithCode(0),
              "IO error: cannot start the BAM reader: ");
}
