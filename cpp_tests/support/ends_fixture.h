// Small inputs for the transcript-end tests: site maps, reads and dataset
// ranges written by hand, an annotation built from a GTF by the index
// builder, and stderr capture.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/types.h"
#include "ends/tss_tes_clustering.h"
#include "index/annotation_index.h"
#include "test_support.h"

namespace ends_fixture {

// (position, reads, dataset number)
using Site = std::tuple<int64_t, uint64_t, uint32_t>;
quilvane::SiteMap site_map(const std::vector<Site>& sites);

struct ReadSpec {
  std::string dataset = "d1";
  std::string chromosome = "chr1";
  uint8_t strand = 0;
  int64_t start = 0;  // 5' end
  int64_t end = 0;    // 3' end
  std::optional<uint32_t> polya_length = 20;
  std::optional<uint32_t> polya_softclip;
  std::optional<double> fraction_as;
  int32_t n_exons = 2;
  int64_t transcript_id = 0;
  uint8_t hint_flags = 0;
  bool long_three_prime_clip = false;
  bool internal_priming = false;
};

// Reads with shared dataset and chromosome texts, numbered in order, and
// one range per run of equal datasets.
struct ReadList {
  std::vector<quilvane::CompactRead> reads;
  std::vector<quilvane::DatasetRange> ranges;
  void add(const ReadSpec& spec, uint64_t copies = 1);
};

// An annotation directory built from a GTF and loaded once per process:
//   chr1 G1 (+) 1000-5000, T1 exons 1000-1200, 4000-5000;
//   chr1 G2 (-) 20000-30000, T2 exons 20000-21000, 29000-30000.
struct Annotation {
  test_support::TempDir dir{"quilvane_ends"};
  std::string annot_dir;
  std::shared_ptr<const quilvane::AnnotationIndex> index;
};
const Annotation& annotation();

// Captures standard error while alive.
class StderrCapture {
 public:
  StderrCapture();
  std::string take();
  ~StderrCapture();

 private:
  bool taken_ = false;
};

std::string read_file(const std::string& path);

}  // namespace ends_fixture
