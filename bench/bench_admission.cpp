// Admission model: decoding and loading a generated ensemble of depth-6 trees
// and scoring synthetic admission rows with it on pools of several sizes.
//
// bench_admission [trees] [rows] [thread counts...]   (defaults 500 300000 1 8)
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/text_io.h"
#include "quant/admission.h"

namespace {

using namespace quilvane;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

const char* kNovelties[] = {"Known", "ISM", "NIC", "NNC", "Genomic", "Antisense"};
const char* kKinds[] = {"single", "none", "sub3", "sub5", "other", "shift", "altsite", "skip"};

// A full binary tree of the given depth in breadth-first order: node i has
// children 2i + 1 and 2i + 2; the last level are leaves.
std::string tree_json(std::mt19937_64& random, int depth, size_t features) {
  const size_t inner = (size_t{1} << depth) - 1;
  const size_t nodes = (size_t{1} << (depth + 1)) - 1;
  std::uniform_int_distribution<size_t> pick(0, features - 1);
  std::uniform_real_distribution<double> threshold(0.0, 1.0);
  std::uniform_real_distribution<double> value(-0.2, 0.2);
  std::string feature = "[", thresholds = "[", left = "[", right = "[", missing = "[", leaf = "[", values = "[";
  for (size_t i = 0; i < nodes; ++i) {
    const bool is_leaf = i >= inner;
    const char* sep = i + 1 < nodes ? "," : "]";
    feature += (is_leaf ? std::string("-1") : std::to_string(pick(random))) + sep;
    thresholds += (is_leaf ? std::string("0") : std::to_string(threshold(random))) + sep;
    left += (is_leaf ? std::string("-1") : std::to_string(2 * i + 1)) + sep;
    right += (is_leaf ? std::string("-1") : std::to_string(2 * i + 2)) + sep;
    missing += std::string(random() % 2 ? "1" : "0") + sep;
    leaf += std::string(is_leaf ? "1" : "0") + sep;
    values += (is_leaf ? std::to_string(value(random)) : std::string("0")) + sep;
  }
  return "{\"feature\":" + feature + ",\"threshold\":" + thresholds + ",\"left\":" + left + ",\"right\":" + right +
         ",\"missing_left\":" + missing + ",\"leaf\":" + leaf + ",\"value\":" + values + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n_trees = argc > 1 ? std::stoul(argv[1]) : 500;
  const size_t n_rows = argc > 2 ? std::stoul(argv[2]) : 300000;
  std::vector<size_t> thread_counts;
  for (int i = 3; i < argc; ++i) thread_counts.push_back(std::stoul(argv[i]));
  if (thread_counts.empty()) thread_counts = {1, 8};

  std::mt19937_64 random(20261214);
  std::vector<std::string> names(kAdmissionFeatureNames.begin(), kAdmissionFeatureNames.end());
  for (const char* novelty : kNovelties) names.push_back(std::string("novelty=") + novelty);
  for (const char* kind : kKinds) names.push_back(std::string("rel_kind=") + kind);
  names.push_back("decision=pass");
  std::string document = "{\"format\":\"quilvane-admission-trees-1\",\"features\":[";
  for (size_t j = 0; j < names.size(); ++j) document += (j ? ",\"" : "\"") + names[j] + "\"";
  document += "],\"baseline\":-0.25,\"trees\":[";
  for (size_t t = 0; t < n_trees; ++t) document += (t ? "," : "") + tree_json(random, 6, names.size());
  document += "]}\n";
  const std::string path = "/tmp/bench_admission_model.json";
  if (!write_whole_file(path, document).ok()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }

  auto started = Clock::now();
  Result<ModelJson> decoded = decode_model_document(document);
  const double decode_seconds = seconds_since(started);
  started = Clock::now();
  Result<AdmissionModel> model = load_admission_model(path);
  const double load_seconds = seconds_since(started);
  if (!decoded.ok() || !model.ok()) {
    std::fprintf(stderr, "model: %s\n", model.ok() ? decoded.error().text.c_str() : model.error().text.c_str());
    return 1;
  }
  std::printf("model: %zu trees of depth 6 (127 nodes), %zu inputs, %.1f MiB of JSON\n", n_trees, names.size(),
              static_cast<double>(document.size()) / 1048576.0);
  std::printf("decode: %.3f s (%.1f MiB/s); load (read, decode, check, convert): %.3f s\n", decode_seconds,
              static_cast<double>(document.size()) / 1048576.0 / decode_seconds, load_seconds);

  std::vector<AdmissionRow> rows(n_rows);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (AdmissionRow& row : rows) {
    for (double& value : row.features) value = unit(random) < 0.05 ? std::nan("") : unit(random);
    row.novelty = kNovelties[random() % 6];
    row.rel_kind = kKinds[random() % 8];
    row.decision = random() % 2 ? "pass" : "reject_category";
  }
  const std::vector<ResolvedFeature> inputs = resolve_admission_features(model->feature_names);
  std::vector<double> reference;
  for (size_t threads : thread_counts) {
    WorkerPool pool(threads);
    double best = 1e300;
    std::vector<double> p;
    for (int run = 0; run < 3; ++run) {
      started = Clock::now();
      p = score_admission_rows(*model, inputs, rows, pool);
      best = std::min(best, seconds_since(started));
    }
    double sum = 0.0;
    for (double value : p) sum += value;
    const bool same = reference.empty() || p == reference;
    if (reference.empty()) reference = p;
    std::printf("score %zu rows on %zu workers: best of 3 %.3f s (%.2f M rows/s, %.1f ns per row and tree); "
                "sum of p %.6f; %s\n",
                n_rows, threads, best, static_cast<double>(n_rows) / best / 1e6,
                best * 1e9 / static_cast<double>(n_rows) / static_cast<double>(n_trees), sum,
                same ? "identical to the first pool" : "DIFFERS from the first pool");
  }
  std::printf("peak RSS %ld MiB\n", peak_rss_mib());
  std::remove(path.c_str());
  return 0;
}
