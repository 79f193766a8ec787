// Loads beside a build that replaces their directory in another process: the
// annotation index and the run database each read one version of every
// directory, never tables of two, and never take a file the build took away
// for missing or damaged. The loader is paused at one of its reads while the
// other process swaps the next version in and empties the earlier one; a
// bounded race beside a build loop checks the same without a pause.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "index/annotation_index.h"
#include "index_fixture.h"
#include "io/model_tables.h"
#include "io/table_files.h"
#include "outputs/directory_build.h"
#include "postdb/post_processing.h"

namespace quilvane {
namespace {

using index_fixture::Annotation;
using index_fixture::TempDir;

// In a child process: `directory` replaced as a whole by a build, its files
// written by `write` into the build's directory; exits with 0 when the
// build committed.
[[noreturn]] void build_in_child(const std::string& directory, const std::vector<std::string>& names,
                                 const std::function<Status(const std::string&)>& write) {
  Result<DirectoryBuild> build = DirectoryBuild::begin(directory, names);
  if (!build.ok()) ::_exit(2);
  if (!write(build->written_directory()).ok()) ::_exit(3);
  ::_exit(build->commit().ok() ? 0 : 4);
}

// The same build in a child forked now (from a process whose other threads,
// if any, are idle); true when it committed.
bool replace_in_child(const std::string& directory, const std::vector<std::string>& names,
                      const std::function<Status(const std::string&)>& write) {
  const pid_t child = ::fork();
  if (child == 0) build_in_child(directory, names, write);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A build like replace_in_child's, by a child forked when this is made and
// told to build by `run`: a test makes it before its load starts any
// thread. A child forked while another thread allocates would inherit the
// allocator's lock held and wait for it forever.
class ChildBuild {
 public:
  ChildBuild(const std::string& directory, const std::vector<std::string>& names,
             const std::function<Status(const std::string&)>& write) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ends[1]);
      char told = 0;
      while (::read(ends[0], &told, 1) < 0 && errno == EINTR) {
      }
      if (told != 'b') ::_exit(5);  // never told to build
      build_in_child(directory, names, write);
    }
    ::close(ends[0]);
    if (child_ < 0) {
      ::close(ends[1]);
      return;
    }
    go_ = ends[1];
  }
  ChildBuild(const ChildBuild&) = delete;
  ChildBuild& operator=(const ChildBuild&) = delete;
  // A child never told to build is told to leave (a byte, not the pipe's
  // end: children forked after it hold its write end too).
  ~ChildBuild() { finish('q'); }

  // The build run to its end; true when it committed.
  bool run() { return finish('b'); }

 private:
  bool finish(char told) {
    if (child_ <= 0) return false;
    (void)!::write(go_, &told, 1);
    ::close(go_);
    int status = 0;
    const bool waited = ::waitpid(child_, &status, 0) == child_;
    child_ = -1;
    return waited && told == 'b' && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  pid_t child_ = -1;
  int go_ = -1;
};

// While installed, the stat of a file named `name` by this process after
// `passed` earlier ones runs `pause` first (the other process's whole build).
struct PauseAtStat {
  PauseAtStat(const std::string& name, int passed, std::function<void()> pause)
      : scoped(
            [this, name, passed, pause = std::move(pause), parent = ::getpid()](
                fault_injection::Call call, const std::string& path, const std::string&) {
              if (call == fault_injection::Call::Stat && !paused && ::getpid() == parent &&
                  path.ends_with("/" + name) && seen++ == passed) {
                paused = true;
                pause();
              }
              return 0;
            },
            {}, true) {}
  bool paused = false;
  int seen = 0;
  fault_injection::Scoped scoped;
};

// Two versions of an annotation told apart by their transcripts and their
// counters: 2 transcripts counted to 50, 3 counted to 90.
Annotation annotation_version(int transcripts) {
  Annotation a;
  const int64_t gene = a.add_gene("chr1", "+", 100, 2000);
  for (int i = 0; i < transcripts; ++i)
    a.add_transcript(gene, "chr1", "+", {{100, 200 + 10 * i}, {400, 500}, {800 + 10 * i, 900}});
  a.counters_json = strfmt("{\"genes\": 10, \"transcripts\": {}, \"vertex\": 100, \"edge\": 100}",
                           transcripts == 2 ? 50 : 90);
  return a;
}

std::vector<std::string> annotation_names() {
  return std::vector<std::string>(std::begin(annotation_files::kAll), std::end(annotation_files::kAll));
}

// The index holds one version whole: its transcripts with that version's counters.
::testing::AssertionResult one_annotation_version(const AnnotationIndex& index) {
  const size_t transcripts = index.transcript_table.size();
  const int64_t counted = index.annotated_id_counters.transcripts;
  if ((transcripts == 2 && counted == 50) || (transcripts == 3 && counted == 90))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << transcripts << " transcripts with the counters of a version counting to "
                                       << counted;
}

TEST(LoadsOneVersion, AnIndexLoadPausedWhileABuildSwapsTheNextAnnotationInReadsTheNextWhole) {
  TempDir dir("one_version");
  const std::string annot = dir.file("annot");
  std::filesystem::create_directory(annot);
  ASSERT_TRUE(index_fixture::write_directory(annotation_version(2), annot).ok());
  bool replaced = false;
  Result<std::shared_ptr<AnnotationIndex>> loaded = CoreError::make(ErrorKind::Io);
  ChildBuild next(annot, annotation_names(), [](const std::string& staged) {
    return index_fixture::write_directory(annotation_version(3), staged);
  });
  {
    // The trees are built from the first version by the time the counters are looked for.
    PauseAtStat pause(annotation_files::kCounters, 0, [&] { replaced = next.run(); });
    loaded = load_annotation_index(annot, EngineConfig{}, false);
    ASSERT_TRUE(pause.paused);
  }
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(loaded.ok()) << format_core_error(loaded.error());
  EXPECT_TRUE(one_annotation_version(**loaded));
  EXPECT_EQ((*loaded)->transcript_table.size(), 3u) << "the version in place once the load ended";
}

TEST(LoadsOneVersion, AnIndexLoadThatFindsItsAnnotationReplacedAtEveryAttemptFailsSayingSo) {
  TempDir dir("one_version");
  const std::string annot = dir.file("annot");
  std::filesystem::create_directory(annot);
  ASSERT_TRUE(index_fixture::write_directory(annotation_version(2), annot).ok());
  int builds = 0;
  const pid_t parent = ::getpid();
  // A build ready for each attempt.
  std::vector<std::unique_ptr<ChildBuild>> ready;
  for (int i = 0; i < kLoadAttempts; ++i)
    ready.push_back(std::make_unique<ChildBuild>(annot, annotation_names(), [i](const std::string& staged) {
      return index_fixture::write_directory(annotation_version(i % 2 == 0 ? 3 : 2), staged);
    }));
  fault_injection::Scoped replacing(
      [&](fault_injection::Call call, const std::string& path, const std::string&) {
        if (call == fault_injection::Call::Stat && ::getpid() == parent &&
            path.ends_with(std::string("/") + annotation_files::kCounters)) {
          const int build = builds++;
          if (build < static_cast<int>(ready.size())) EXPECT_TRUE(ready[static_cast<size_t>(build)]->run());
        }
        return 0;
      },
      {}, true);
  Result<std::shared_ptr<AnnotationIndex>> loaded = load_annotation_index(annot, EngineConfig{}, false);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, ErrorKind::Io);
  EXPECT_EQ(loaded.error().text, annot + " was replaced each of the " + std::to_string(kLoadAttempts) +
                                     " times it was read; load it again once the call writing it has ended");
  EXPECT_EQ(builds, kLoadAttempts);
}

// Loads of `directory` by `load` (which says what is wrong with one, or
// nothing) while another process replaces it 60 times, alternating the
// versions `write` writes for its even and odd builds; the faults found.
std::vector<std::string> loads_beside_builds(const std::string& directory, const std::vector<std::string>& names,
                                             const std::function<Status(const std::string&, bool)>& write,
                                             const std::function<std::string()>& load) {
  const pid_t builder = ::fork();
  if (builder == 0) {
    for (int i = 0; i < 60; ++i)
      if (!replace_in_child(directory, names, [&](const std::string& staged) { return write(staged, i % 2 == 0); }))
        ::_exit(1);
    ::_exit(0);
  }
  std::vector<std::string> faults;
  if (builder < 0) return {"no builder"};
  int loads = 0;
  int status = 0;
  while (::waitpid(builder, &status, WNOHANG) == 0 && loads < 2000) {
    ++loads;
    if (std::string fault = load(); !fault.empty()) faults.push_back(strfmt("load {}: {}", loads, fault));
  }
  if (loads >= 2000) ::waitpid(builder, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) faults.push_back("the builder failed");
  if (loads < 10) faults.push_back(strfmt("only {} loads", loads));
  return faults;
}

TEST(LoadsOneVersion, IndexLoadsBesideABuildLoopEachReadOneVersion) {
  TempDir dir("one_version");
  const std::string annot = dir.file("annot");
  std::filesystem::create_directory(annot);
  ASSERT_TRUE(index_fixture::write_directory(annotation_version(2), annot).ok());
  const std::vector<std::string> faults = loads_beside_builds(
      annot, annotation_names(),
      [](const std::string& staged, bool even) {
        return index_fixture::write_directory(annotation_version(even ? 3 : 2), staged);
      },
      [&]() -> std::string {
        Result<std::shared_ptr<AnnotationIndex>> loaded = load_annotation_index(annot, EngineConfig{}, false);
        if (!loaded.ok()) return format_core_error(loaded.error());
        ::testing::AssertionResult whole = one_annotation_version(**loaded);
        return whole ? std::string() : std::string(whole.message());
      });
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
}

// An annotation of one transcript (locations 1 and 2, edge 7) and two
// versions of a run's results, each with a novel location and a novel
// hyperedge of the transcript: location 100 and a chain ending at 400 in
// the first, 200 and 500 in the second.
void write_annotation(const std::string& dir) {
  ASSERT_TRUE(write_genes_table(dir + "/genes.parquet", std::vector<GeneRow>{{1, "A", "chr1", 1, 900, "+"}}).ok());
  ASSERT_TRUE(write_locations_table(dir + "/locations.parquet",
                                    std::vector<LocationRow>{{1, "chr1", 100}, {2, "chr1", 200}})
                  .ok());
  ASSERT_TRUE(write_edges_table(dir + "/edges.parquet", std::vector<EdgeRow>{{7, 1, 2, "exon", "+"}}).ok());
  TranscriptRow t;
  t.transcript_id = 3;
  t.gene_id = 1;
  t.start_exon = 7;
  t.end_exon = 7;
  t.start_vertex = 1;
  t.end_vertex = 2;
  t.n_exons = 1;
  ASSERT_TRUE(write_transcripts_table(dir + "/transcripts.parquet", std::vector<TranscriptRow>{t}).ok());
}

Status write_results_version(const std::string& dir, int64_t location) {
  QV_TRY(write_locations_table(dir + "/" + results_files::kNovelLocations,
                               std::vector<LocationRow>{{location, "chr1", location + 300}}));
  Hyperedge novel;
  novel.transcript_id = 3;
  novel.chromosome = "chr1";
  novel.vertices = {1, 2};
  novel.positions = {101, location + 300};
  novel.edges = {7};
  QV_TRY(write_hyperedges_table(dir + "/" + results_files::kNovelHyperedges, std::vector<Hyperedge>{novel}));
  test_support::write_text_file(dir + "/" + results_files::kRunStamp, strfmt("run-{}\n", location));
  return ok_status();
}

// The annotation in `annot` and the first version of the results in `res`,
// both made here.
void write_annotation_and_results(const std::string& annot, const std::string& res) {
  std::filesystem::create_directory(annot);
  std::filesystem::create_directory(res);
  ASSERT_NO_FATAL_FAILURE(write_annotation(annot));
  ASSERT_TRUE(write_results_version(res, 100).ok());
}

std::vector<std::string> results_names() {
  return {results_files::kNovelLocations, results_files::kNovelHyperedges, results_files::kRunStamp};
}

// The database holds one version of the results whole: its stamp with its
// location and the chain of its hyperedge.
::testing::AssertionResult one_results_version(const PostDB& db) {
  const auto chain = db.model_chains.find(3);
  const int64_t chain_end = chain == db.model_chains.end() || chain->second.size() != 2 ? 0 : chain->second[1];
  for (const int64_t location : {100, 200}) {
    if (db.run_stamp == strfmt("run-{}", location) && db.location_positions.size() == 3 &&
        db.location_positions.contains(location) && chain_end == location + 300)
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "stamp " << db.run_stamp.value_or("(none)") << " with "
                                       << db.location_positions.size() << " locations and a chain ending at "
                                       << chain_end;
}

TEST(LoadsOneVersion, ARunDatabaseLoadPausedWhileARunSwapsNewResultsInReadsTheNewOnesWhole) {
  TempDir dir("one_version");
  const std::string annot = dir.file("annot");
  const std::string res = dir.file("res");
  ASSERT_NO_FATAL_FAILURE(write_annotation_and_results(annot, res));
  bool replaced = false;
  Result<PostDB> loaded = CoreError::make(ErrorKind::Io);
  ChildBuild next(res, results_names(), [](const std::string& staged) { return write_results_version(staged, 200); });
  {
    // The locations are read from the first results by the time the
    // hyperedges are looked for the second time (the first asks whether the
    // directory holds any results).
    PauseAtStat pause(results_files::kNovelHyperedges, 1, [&] { replaced = next.run(); });
    loaded = post_load_db(annot, res);
    ASSERT_TRUE(pause.paused);
  }
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(loaded.ok()) << format_core_error(loaded.error());
  EXPECT_TRUE(one_results_version(*loaded));
  EXPECT_EQ(loaded->run_stamp, "run-200") << "the results in place once the load ended";
  EXPECT_EQ(loaded->results_dir, res);
  EXPECT_EQ(loaded->observed_path, res + "/observed.parquet");

  // A damaged table read through the directory's descriptor is named by
  // the path the caller gave.
  test_support::write_text_file(res + "/" + results_files::kNovelHyperedges, "not a table");
  Result<PostDB> damaged = post_load_db(annot, res);
  ASSERT_FALSE(damaged.ok());
  const std::string message = format_core_error(damaged.error());
  EXPECT_NE(message.find(res + "/" + results_files::kNovelHyperedges), std::string::npos) << message;
  EXPECT_EQ(message.find("/proc/"), std::string::npos) << message;
}

TEST(LoadsOneVersion, RunDatabaseLoadsBesideARunLoopEachReadOneVersion) {
  TempDir dir("one_version");
  const std::string annot = dir.file("annot");
  const std::string res = dir.file("res");
  ASSERT_NO_FATAL_FAILURE(write_annotation_and_results(annot, res));
  const std::vector<std::string> faults = loads_beside_builds(
      res, results_names(),
      [](const std::string& staged, bool even) { return write_results_version(staged, even ? 200 : 100); },
      [&]() -> std::string {
        Result<PostDB> loaded = post_load_db(annot, res);
        if (!loaded.ok()) return format_core_error(loaded.error());
        ::testing::AssertionResult whole = one_results_version(*loaded);
        return whole ? std::string() : std::string(whole.message());
      });
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
}

// A step reads the results its database loaded, through the directory
// kept open, whatever is at the name since; once a run has replaced them, the
// step's locks are refused before any file, and once the loaded directory is
// gone its files are refused as replaced (the same run's results moved back
// are read at the name).
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LoadsOneVersion, AStepReadsTheLoadedResultsAndIsRefusedOnceOthersAreInPlace) {
  TempDir dir("one_version");
  const std::string annot = dir.file("annot");
  const std::string res = dir.file("res");
  const std::string aside = dir.file("res_aside");
  ASSERT_NO_FATAL_FAILURE(write_annotation_and_results(annot, res));
  Result<PostDB> loaded = post_load_db(annot, res);
  ASSERT_TRUE(loaded.ok()) << format_core_error(loaded.error());
  const PostDB& db = *loaded;
  const std::string replaced_text = "results directory " + res + " was replaced since post_load_db loaded it";

  std::filesystem::rename(res, aside);
  std::filesystem::create_directory(res);
  ASSERT_TRUE(write_results_version(res, 200).ok());
  Result<std::string> stamp = results_file(db, results_files::kRunStamp);
  ASSERT_TRUE(stamp.ok()) << format_core_error(stamp.error());
  EXPECT_EQ(file_text(*stamp), "run-100\n");
  EXPECT_EQ(results_file_shown(db, *stamp), res + "/" + results_files::kRunStamp);

  Result<CheckedOutputs> checked = check_step_outputs(db, {res + "/out.txt"}, {});
  ASSERT_TRUE(checked.ok()) << format_core_error(checked.error());
  ReplacingFiles staged;
  Status locked = take_step_locks(db, staged, std::move(checked).value());
  ASSERT_FALSE(locked.ok());
  EXPECT_NE(locked.error().text.find(replaced_text), std::string::npos) << locked.error().text;

  std::filesystem::remove_all(aside);
  Result<std::string> gone = results_file(db, results_files::kRunStamp);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().text.find(replaced_text), std::string::npos) << gone.error().text;

  Result<PostDB> again = post_load_db(annot, res);
  ASSERT_TRUE(again.ok()) << format_core_error(again.error());
  std::filesystem::copy(res, aside);
  std::filesystem::remove_all(res);
  std::filesystem::rename(aside, res);
  Result<std::string> moved_back = results_file(*again, results_files::kRunStamp);
  ASSERT_TRUE(moved_back.ok()) << format_core_error(moved_back.error());
  EXPECT_EQ(*moved_back, res + "/" + results_files::kRunStamp);
  EXPECT_EQ(file_text(*moved_back), "run-200\n");
}

}  // namespace
}  // namespace quilvane
