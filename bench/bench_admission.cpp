// Admission model: decoding and loading a generated ensemble of depth-6 trees
// and scoring synthetic admission rows with it on pools of several sizes;
// then the admission rows of a synthetic run (candidates of three per gene,
// seven reads each) on the same pools.
//
// bench_admission [trees] [rows] [thread counts...]   (defaults 500 300000 1 8)
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "admission/admission.h"
#include "core/logger.h"
#include "core/text_io.h"

namespace {

using namespace quilvane;
using Clock = std::chrono::steady_clock;

// Wall time from the monotonic clock, so a change of the system time during a run can't distort a
// figure.
double seconds_since(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// Linux reports ru_maxrss in KiB, so the division gives MiB. It is the high-water mark of the
// whole process and never falls, so the value printed at the end covers the JSON text, the random
// rows and the synthetic run together.
long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Both lists serve twice: main turns each entry into a model input such as "novelty=Known", and
// draws the row texts from them with % 6 and % 8. Adding or removing an entry means changing those
// divisors as well.
const char* kNovelties[] = {"Known", "ISM", "NIC", "NNC", "Genomic", "Antisense"};
const char* kKinds[] = {"single", "none", "sub3", "sub5", "other", "shift", "altsite", "skip"};

// A full binary tree of the given depth in breadth-first order: node i has
// children 2i + 1 and 2i + 2; the last level are leaves.
std::string tree_json(std::mt19937_64& random, int depth, size_t features) {
  // Depth 6 gives 63 inner nodes and 127 in all, so nodes 63 to 126 are the leaves.
  const size_t inner = (size_t{1} << depth) - 1;
  const size_t nodes = (size_t{1} << (depth + 1)) - 1;
  // The bounds are inclusive, hence features - 1; features must be at least 1 or the subtraction
  // wraps around.
  std::uniform_int_distribution<size_t> pick(0, features - 1);
  std::uniform_real_distribution<double> threshold(0.0, 1.0);
  std::uniform_real_distribution<double> value(-0.2, 0.2);
  // Seven parallel JSON arrays, where entry i of each describes node i. Entries that don't apply
  // to a node still need a filler (-1 for a leaf's feature and children, 0 for an inner node's
  // value) to keep the arrays aligned.
  std::string feature = "[", thresholds = "[", left = "[", right = "[", missing = "[", leaf = "[", values = "[";
  for (size_t i = 0; i < nodes; ++i) {
    const bool is_leaf = i >= inner;
    // The last node writes the closing bracket in place of a comma, so each array ends as valid
    // JSON.
    const char* sep = i + 1 < nodes ? "," : "]";
    feature += (is_leaf ? std::string("-1") : std::to_string(pick(random))) + sep;
    thresholds += (is_leaf ? std::string("0") : std::to_string(threshold(random))) + sep;
    left += (is_leaf ? std::string("-1") : std::to_string(2 * i + 1)) + sep;
    // The last inner node, 62, gets children 125 and 126, which are exactly the last two nodes, so
    // no child index runs past the arrays.
    right += (is_leaf ? std::string("-1") : std::to_string(2 * i + 2)) + sep;
    missing += std::string(random() % 2 ? "1" : "0") + sep;
    leaf += std::string(is_leaf ? "1" : "0") + sep;
    values += (is_leaf ? std::to_string(value(random)) : std::string("0")) + sep;
  }
  return "{\"feature\":" + feature + ",\"threshold\":" + thresholds + ",\"left\":" + left + ",\"right\":" + right +
         ",\"missing_left\":" + missing + ",\"leaf\":" + leaf + ",\"value\":" + values + "}";
}

// A run of `genes` genes with three models each (three exons; the middle
// exon's start 20 bp later; the middle exon skipped), seven reads per model
// with its chain and ends jittered by up to 30 bases.
struct SyntheticRun {
  PostDB db;
  // Holds one read_chain entry per read, in the order of db.observed_reads; the two must grow
  // together.
  ReadChains chains;
  AdmissionLedger ledger;
  IntSet reported;
};

// Builds the database, the intron chains, the ledger and the reported set in a single pass, so
// that they agree on transcript ids. Gene g owns ids 3g + 1 to 3g + 3: gene 0 has 1, 2 and 3, gene
// 1 has 4, 5 and 6.
SyntheticRun synthetic_run(size_t genes, std::mt19937_64& random) {
  SyntheticRun run;
  PostDB& db = run.db;
  std::uniform_int_distribution<int64_t> jitter(-30, 30);
  const uint32_t plus_text = intern_text(db.observed_texts, "+");
  const uint32_t dataset_texts[2] = {intern_text(db.observed_texts, "d1"), intern_text(db.observed_texts, "d2")};
  std::vector<uint32_t> chromosome_texts;
  for (int c = 0; c < 24; ++c) chromosome_texts.push_back(intern_text(db.observed_texts, "chr" + std::to_string(c + 1)));
  run.chains.read_chain.clear();
  for (size_t g = 0; g < genes; ++g) {
    // Each group of 24 genes shares one base, one gene per chromosome, and the next group lies
    // 20,000 bases further on. Gene 24 is thus back on chr1 at 30000. A gene spans 2,500 bases and
    // the jitter adds at most 30 at each end, so neighbours never overlap.
    const int64_t base = 10000 + static_cast<int64_t>(g / 24) * 20000;
    const std::string chromosome = "chr" + std::to_string(g % 24 + 1);
    // Positions alternate between exon start and exon end, in ascending order because every model
    // is on the plus strand.
    const std::vector<std::vector<int64_t>> models = {
        {base, base + 300, base + 1000, base + 1200, base + 2000, base + 2500},
        {base, base + 300, base + 1020, base + 1200, base + 2000, base + 2500},
        {base, base + 300, base + 2000, base + 2500}};
    for (size_t k = 0; k < models.size(); ++k) {
      const int64_t id = static_cast<int64_t>(3 * g + k + 1);
      PostTranscript transcript;
      transcript.transcript_id = id;
      transcript.gene_id = static_cast<int64_t>(g + 1);
      // Each model has a single edge of its own, with the transcript's id, that serves as both
      // first and last exon; the edge also carries the strand.
      transcript.start_exon = id;
      transcript.end_exon = id;
      transcript.chromosome = chromosome;
      // Must come before the push_back, while the size is still the slot the transcript is about
      // to take.
      db.transcript_index[id] = db.transcripts.size();
      db.transcripts.push_back(transcript);
      PostEdge edge;
      edge.edge_id = id;
      edge.strand = "+";
      db.edges.push_back(edge);
      db.model_chains[id] = models[k];
      // Only the first model of every second gene enters the known set, so a quarter of the way
      // through a gene pair is not a rule to rely on: in odd genes no model is listed there.
      if (k == 0 && g % 2 == 0) db.dicts.known_tx.insert(id);
      const std::vector<int64_t>& chain = models[k];
      // Read before this model's introns are stored, so it is the number of the chain about to be
      // added.
      const auto chain_id = static_cast<uint32_t>(run.chains.chain_count());
      // Pairs each exon end with the next exon start. The first model gives (base + 300, base +
      // 1000) and (base + 1200, base + 2000); the one without the middle exon gives just (base +
      // 300, base + 2000).
      for (size_t i = 1; i + 1 < chain.size(); i += 2) run.chains.introns.emplace_back(chain[i], chain[i + 1]);
      // Closes the chain by recording where its introns stop, which is also where the next chain's
      // begin.
      run.chains.chain_starts.push_back(run.chains.introns.size());
      // The remainders spread the evidence unevenly over the seven reads: four fall in d1 and
      // three in d2, four are cluster supported, four have a poly(A) length and five a TSS site.
      for (int r = 0; r < 7; ++r) {
        PostObservedRead read;
        read.transcript_id = id;
        read.gene_id = transcript.gene_id;
        read.chromosome = chromosome_texts[g % 24];
        read.strand = plus_text;
        read.dataset = dataset_texts[r % 2];
        // Only the two ends vary; all seven reads share the model's exact intron chain.
        read.start_pos = chain.front() + jitter(random);
        read.end_pos = chain.back() + jitter(random);
        // This is the genomic span, introns included, not the summed exon length.
        read.read_length = read.end_pos - read.start_pos;
        read.set_flag(PostObservedRead::kClusterSupported, r % 3 != 0);
        if (r % 2 == 0) read.set_number(PostObservedRead::kPolyaLength, 25);
        if (r % 4 != 0) read.set_number(PostObservedRead::kTssSite, read.start_pos);
        db.observed_reads.push_back(read);
        run.chains.read_chain.push_back(chain_id);
      }
      AdmissionLedgerRecord& record = run.ledger[id];
      // Must equal the number of reads the loop above makes for each model.
      record.reads = 7;
      record.novelty = k == 0 ? "Known" : k == 1 ? "NNC" : "NIC";
      record.decision = k == 0 ? "pass" : "reject_depth_or_dataset_support";
      if (k == 0) run.reported.insert(id);
    }
  }
  db.datasets = {"d1", "d2"};
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n_trees = argc > 1 ? std::stoul(argv[1]) : 500;
  const size_t n_rows = argc > 2 ? std::stoul(argv[2]) : 300000;
  std::vector<size_t> thread_counts;
  for (int i = 3; i < argc; ++i) thread_counts.push_back(std::stoul(argv[i]));
  if (thread_counts.empty()) thread_counts = {1, 8};

  // One fixed-seed generator feeds the trees, the rows and the synthetic run in turn, so a
  // repeated command sees the same data, while another tree count also changes the rows drawn
  // after it.
  std::mt19937_64 random(20261214);
  // The order of names defines the feature numbers in the trees: the numeric features first, then
  // one input per novelty, per relation kind and for the pass decision.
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
  // Decodes the text already in memory, while the load below starts from the file; comparing the
  // two times shows what reading, checking and converting add.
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
    // About one value in twenty is NaN; the others come from a second draw in [0, 1), the same
    // range as the tree thresholds.
    for (double& value : row.features) value = unit(random) < 0.05 ? std::nan("") : unit(random);
    row.novelty = kNovelties[random() % 6];
    row.rel_kind = kKinds[random() % 8];
    row.decision = random() % 2 ? "pass" : "reject_category";
  }
  // Resolved once, outside the timed part, and used again for the synthetic run's rows.
  const std::vector<ResolvedFeature> inputs = resolve_admission_features(model->feature_names);
  std::vector<double> reference;
  for (size_t threads : thread_counts) {
    WorkerPool pool(threads);
    // The fastest of three runs is kept, which dampens the noise of other load on the machine.
    double best = 1e300;
    std::vector<double> p;
    for (int run = 0; run < 3; ++run) {
      started = Clock::now();
      p = score_admission_rows(*model, inputs, rows, pool);
      best = std::min(best, seconds_since(started));
    }
    double sum = 0.0;
    for (double value : p) sum += value;
    // Compares the doubles exactly, without a tolerance: the pool size must not change even the
    // last bit.
    const bool same = reference.empty() || p == reference;
    if (reference.empty()) reference = p;
    // For example, 0.3 s for 300,000 rows and 500 trees is 1 M rows/s and 2.0 ns per row and tree.
    std::printf("score %zu rows on %zu workers: best of 3 %.3f s (%.2f M rows/s, %.1f ns per row and tree); "
                "sum of p %.6f; %s\n",
                n_rows, threads, best, static_cast<double>(n_rows) / best / 1e6,
                best * 1e9 / static_cast<double>(n_rows) / static_cast<double>(n_trees), sum,
                same ? "identical to the first pool" : "DIFFERS from the first pool");
  }

  // Rows of a synthetic run: the features on each pool, then the trees.
  const size_t genes = n_rows / 3;
  init_logger();  // the admission's debug records show where its time goes
  SyntheticRun run = synthetic_run(genes, random);
  // The fit below takes no pool argument, so the shared pool is sized first, to the last thread
  // count given.
  request_global_pool(thread_counts.back());
  started = Clock::now();
  // Fitted once; each pool below then derives its rows from the same hypergraph, so differences
  // can only come from the admission step.
  Result<ReadHypergraph> hypergraph = fit_read_classes(run.db, run.chains, {}, FitParams{});
  if (!hypergraph.ok()) {
    std::fprintf(stderr, "fit: %s\n", hypergraph.error().text.c_str());
    return 1;
  }
  std::printf("synthetic run: %zu candidates, %zu reads, %zu classes, %zu fits (fitted in %.2f s on %zu workers)\n",
              hypergraph->models.size(), run.db.observed_reads.size(), hypergraph->classes.size(),
              hypergraph->fits.size(), seconds_since(started), thread_counts.back());
  std::vector<AdmissionRow> first_rows;
  for (size_t threads : thread_counts) {
    WorkerPool pool(threads);
    started = Clock::now();
    std::vector<AdmissionRow> candidate_rows =
        admit_on_hypergraph(run.db, *hypergraph, run.chains, run.ledger, run.reported, false, pool);
    const double features = seconds_since(started);
    started = Clock::now();
    const std::vector<double> p = score_admission_rows(*model, inputs, candidate_rows, pool);
    const double trees = seconds_since(started);
    bool same = true;
    if (first_rows.empty()) {
      first_rows = candidate_rows;
    } else {
      // Compares bytes because a NaN feature never equals itself under ==. Stops at the first row
      // that differs, and looks only at the numeric features.
      for (size_t i = 0; i < candidate_rows.size() && same; ++i)
        same = std::memcmp(candidate_rows[i].features.data(), first_rows[i].features.data(),
                           sizeof(double) * kAdmissionFeatures) == 0;
    }
    std::printf("admission rows on %zu workers: features %.3f s, trees %.3f s, together %.3f s; %s\n", threads,
                features, trees, features + trees, same ? "rows identical to the first pool" : "rows DIFFER");
  }
  std::printf("peak RSS %ld MiB\n", peak_rss_mib());
  std::remove(path.c_str());
  return 0;
}
