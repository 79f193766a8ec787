// Write and read rate of the table I/O layer on long-format annotation rows
//: 10 million rows by default.
//
//   build/bench/bench/bench_parquet_io [rows] [output_dir]
//
// Writes annotations.parquet three ways (the run's streamed writer fed in
// batches of 100,000 rows, the one-shot writer straight from the rows, and the
// index builder's path through the plain Table model), then reads it back with
// read_parquet_batches. Prints rows/s for each and the file size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "io/annotation_rows.h"
#include "io/parquet_io.h"

using namespace quilvane;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void check(const Status& status) {
  if (!status.ok()) {
    std::fprintf(stderr, "error: %s\n", format_core_error(status.error()).c_str());
    std::exit(1);
  }
}

template <typename T>
T check(Result<T> result) {
  if (!result.ok()) {
    std::fprintf(stderr, "error: %s\n", format_core_error(result.error()).c_str());
    std::exit(1);
  }
  return std::move(result).value();
}

SharedText text(std::string value) { return std::make_shared<const std::string>(std::move(value)); }

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 10000000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::path("bench/out");
  fs::create_directories(dir);
  const std::string path = (dir / "annotations.parquet").string();

  // Rows as a run produces them: ten attributes per object, texts interned
  // (one shared instance per distinct text), values from a pool of 50,000.
  const SharedText annot_name = text("GRCh38");
  const SharedText source = text("Quilvane");
  const std::vector<SharedText> attributes = {
      text("gene_id"),     text("gene_name"),     text("gene_type"),      text("gene_status"), text("transcript_id"),
      text("transcript_status"), text("exon_status"), text("FSM_transcript"), text("NIC_transcript"), text("level")};
  std::vector<SharedText> values;
  for (int i = 0; i < 50000; ++i) values.push_back(text("QUILVAG" + std::to_string(100000000 + i)));
  values.push_back(text("TRUE"));
  values.push_back(text("KNOWN"));
  std::vector<AnnotationRow> annotation_rows(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    AnnotationRow& row = annotation_rows[static_cast<size_t>(i)];
    row.id = i / 10 + 1;
    row.annot_name = annot_name;
    row.source = source;
    row.attribute = attributes[static_cast<size_t>(i % 10)];
    row.value = values[static_cast<size_t>((i * 7919) % static_cast<int64_t>(values.size()))];
  }
  std::printf("bench_parquet_io: %lld long-format annotation rows\n", static_cast<long long>(rows));

  // 1. Streamed writer, batches of 100,000 rows (the annotation run's path).
  auto start = std::chrono::steady_clock::now();
  {
    StreamedTableWriter writer = check(open_table_writer(path, annotations_schema()));
    const size_t batch = 100000;
    for (size_t done = 0; done < annotation_rows.size(); done += batch) {
      const size_t take = std::min(batch, annotation_rows.size() - done);
      check(append_annotation_rows(writer, std::span<const AnnotationRow>(annotation_rows).subspan(done, take)));
    }
    check(close_annotation_writer(std::move(writer)));
  }
  const double streamed = seconds_since(start);
  const auto file_bytes = fs::file_size(path);

  // 2. One-shot writer straight from the rows.
  start = std::chrono::steady_clock::now();
  check(write_annotation_table((dir / "annotations_oneshot.parquet").string(), annotation_rows));
  const double oneshot = seconds_since(start);

  // 3. Through the plain Table model (the index builder's path), conversion included.
  start = std::chrono::steady_clock::now();
  {
    Table table = annotation_rows_to_table(annotation_rows);
    check(write_batch_to_parquet((dir / "annotations_table.parquet").string(), table));
  }
  const double via_table = seconds_since(start);

  // 4. Read back with read_parquet_batches (batches of 1,024 rows into plain tables).
  start = std::chrono::steady_clock::now();
  int64_t read_rows = 0;
  {
    std::vector<Table> batches = check(read_parquet_batches(path));
    for (const Table& batch : batches) read_rows += batch.num_rows();
  }
  const double read = seconds_since(start);
  if (read_rows != rows) {
    std::fprintf(stderr, "error: read %lld rows, wrote %lld\n", static_cast<long long>(read_rows),
                 static_cast<long long>(rows));
    return 1;
  }

  auto rate = [rows](double secs) { return static_cast<double>(rows) / secs; };
  std::printf("write, streamed (batches of 100k): %.2f s, %.2f M rows/s\n", streamed, rate(streamed) / 1e6);
  std::printf("write, one-shot from rows:         %.2f s, %.2f M rows/s\n", oneshot, rate(oneshot) / 1e6);
  std::printf("write, one-shot via Table model:   %.2f s, %.2f M rows/s\n", via_table, rate(via_table) / 1e6);
  std::printf("read, read_parquet_batches:        %.2f s, %.2f M rows/s\n", read, rate(read) / 1e6);
  std::printf("file size: %.1f MiB (ZSTD level 1)\n", static_cast<double>(file_bytes) / (1 << 20));
  return 0;
}
