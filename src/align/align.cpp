// The alignment driver: minimap2 options from the preset and flags, the one
// index of a call (with junctions and splice scores), the BAM header, and the
// job loop with its progress lines.
#include "align/align.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "align/align_internal.h"
#include "core/logger.h"
#include "core/pool.h"
#include "outputs/same_file.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"

namespace quilvane {
namespace {

// The k-mer lengths minimap2's sketching accepts.
constexpr int32_t kMinKmer = 1;
constexpr int32_t kMaxKmer = 28;
// The shortest k-mer mapped with: shorter ones recur so often in a genome
// that every read gathers seeds without end (k 2 spends half a minute on ten
// reads against 20 kb); real indexes use 14 to 21.
constexpr int32_t kShortestMappedKmer = 10;

CoreError config_error(std::string text) { return CoreError::make(ErrorKind::Configuration, std::move(text)); }

struct IndexReaderClose {
  void operator()(mm_idx_reader_t* reader) const { mm_idx_reader_close(reader); }
};
using IndexReader = std::unique_ptr<mm_idx_reader_t, IndexReaderClose>;

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

int index_threads(uint64_t threads) {
  if (threads == 0) return 1;
  return threads > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(threads);
}

// minimap2 writes the index it builds through a FILE it never checks; flush
// and close it here so that a failed write is not reported as success.
Status finish_index_file(mm_idx_reader_t& reader, const std::string& path) {
  if (reader.fp_out == nullptr) return ok_status();
  const bool flushed = std::fflush(reader.fp_out) == 0 && std::ferror(reader.fp_out) == 0;
  const bool closed = std::fclose(reader.fp_out) == 0;
  reader.fp_out = nullptr;
  if (!flushed || !closed) return config_error(strfmt("cannot write the index {}", path));
  return ok_status();
}

// minimap2 reads the genome through a gzFile it keeps private and never
// checks for errors. Its stream record (bseq.c of the vendored 2.30) begins
// with that gzFile; this mirrors that first member only.
struct GenomeStreamHead {
  gzFile file;
};

gzFile genome_stream(const mm_idx_reader_t& reader) {
  if (reader.is_idx || reader.fp.seq == nullptr) return nullptr;
  return reinterpret_cast<const GenomeStreamHead*>(reader.fp.seq)->file;
}

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A FASTA or FASTQ genome starts, after blank space, with a header; minimap2
// would skip any other bytes until one and index whatever followed. The
// first byte is handed back to the stream.
bool starts_with_header(gzFile file) {
  int c = gzgetc(file);
  while (c >= 0 && is_blank(c)) c = gzgetc(file);
  if (c < 0) return true;  // nothing but blank space: no sequences, refused later
  gzungetc(c, file);
  return c == '>' || c == '@';
}

// A compressed genome that ends early would be indexed as far as it goes.
Status check_genome_stream(gzFile file, const std::string& genome) {
  int zlib_error = Z_OK;
  const char* message = gzerror(file, &zlib_error);
  if (zlib_error == Z_BUF_ERROR) return CoreError::make(ErrorKind::Io, strfmt("truncated genome file {}", genome));
  if (zlib_error != Z_OK) {
    return CoreError::make(ErrorKind::Io,
                           strfmt("cannot read the genome {}: {}", genome, message != nullptr ? message : ""));
  }
  return ok_status();
}

uint64_t total_bases(const mm_idx_t& index) {
  uint64_t bases = 0;
  for (uint32_t i = 0; i < index.n_seq; ++i) bases += index.seq[i].len;
  return bases;
}

}  // namespace

Result<std::string> path_to_cstring(const std::string& path) {
  const size_t nul = path.find('\0');
  if (nul != std::string::npos) return config_error(strfmt("nul byte found in provided data at position: {}", nul));
  return path;
}

Result<CheckedOutputs> check_output_paths(const std::string& genome, const AlignOptions& options,
                                          const std::vector<AlignJob>& jobs, bool sort) {
  std::vector<std::string> inputs{genome};
  for (const AlignJob& job : jobs) {
    if (job.reads_path != "-") inputs.push_back(job.reads_path);
  }
  if (options.junc_bed) inputs.push_back(*options.junc_bed);
  if (options.splice_scores) inputs.push_back(*options.splice_scores);

  std::vector<std::string> outputs;
  if (options.index_out) outputs.push_back(*options.index_out);
  // A sorted BAM's index is named after it and made beside it.
  std::vector<std::string> indexed;
  for (const AlignJob& job : jobs) {
    if (job.output_path == "-") continue;  // standard output
    outputs.push_back(job.output_path);
    if (sort) outputs.push_back(job.output_path + ".bai");
    if (sort) indexed.push_back(job.output_path);
  }
  return check_outputs_apart(outputs, inputs, OutputDemands{.indexed_bams = indexed, .with_side_files = indexed});
}

std::string align_command_line(const AlignOptions& options) {
  std::string line = options.preset;
  if (options.k) line += strfmt(" -k{}", *options.k);
  if (options.forward_only) line += " -uf";
  if (options.md) line += " --MD";
  if (options.splice_scores) line += " --spsc";
  return line;
}

std::string build_header_text(const mm_idx_t& index, const AlignOptions& options) {
  std::string text = "@HD\tVN:1.6\tSO:unsorted\n";
  for (uint32_t i = 0; i < index.n_seq; ++i) {
    text += "@SQ\tSN:";
    text += utf8_lossy(index.seq[i].name != nullptr ? index.seq[i].name : "");
    text += strfmt("\tLN:{}\n", index.seq[i].len);
  }
  text += strfmt("@PG\tID:minimap2\tPN:minimap2\tVN:{}\tCL:quilvane align -x {}\n", MM_VERSION,
                 align_command_line(options));
  return text;
}

Result<std::unique_ptr<MappingContext>> build_mapping_context(const std::string& genome,
                                                               const AlignOptions& options, uint64_t threads,
                                                               const CheckedOutputs& checked) {
  mm_verbose = 1;
  auto context = std::make_unique<MappingContext>();
  mm_idxopt_t index_options{};
  mm_mapopt_t& mapping = context->mapping_options;
  mm_set_opt(nullptr, &index_options, &mapping);

  QV_ASSIGN_OR_RETURN(const std::string preset, path_to_cstring(options.preset));
  if (mm_set_opt(preset.c_str(), &index_options, &mapping) < 0) {
    return config_error(strfmt("unknown minimap2 preset {}", options.preset));
  }

  mapping.flag |= MM_F_CIGAR | MM_F_OUT_SAM;
  if (options.k) {
    // The index keeps k in a 16-bit field and sketching stops at 28.
    if (*options.k < kMinKmer || *options.k > kMaxKmer) return config_error(strfmt("invalid k-mer length {}", *options.k));
    if (*options.k < kShortestMappedKmer)
      return config_error(strfmt("k must be at least {} (shorter k-mers recur so often in a genome that mapping "
                                 "does not end)",
                                 kShortestMappedKmer));
    index_options.k = static_cast<short>(*options.k);
  }
  if (options.md) mapping.flag |= MM_F_OUT_MD;
  if (options.forward_only) {
    mapping.flag &= ~(MM_F_SPLICE_FOR | MM_F_SPLICE_REV);
    mapping.flag |= MM_F_SPLICE_FOR;
  }
  if (!options.secondary) mapping.flag |= MM_F_NO_PRINT_2ND;
  if (options.copy_comment) mapping.flag |= MM_F_COPY_COMMENT;
  if (mm_check_opt(&index_options, &mapping) < 0) return config_error("inconsistent minimap2 options");

  QV_ASSIGN_OR_RETURN(const std::string genome_path, path_to_cstring(genome));
  std::optional<std::string> index_out;
  if (options.index_out) {
    QV_ASSIGN_OR_RETURN(index_out, path_to_cstring(*options.index_out));
  }

  IndexReader reader(mm_idx_reader_open(genome_path.c_str(), &index_options, nullptr));
  if (!reader) return config_error(strfmt("cannot read the genome {}", genome));
  // The index is written to a temporary no one else can reach and put in
  // place once it is whole: a link put at its name meanwhile is never written
  // through, and a call that fails leaves the earlier index as it was.
  ReplacingFiles saved_index;
  QV_TRY(saved_index.take_resolutions(checked));
  if (index_out) {
    QV_ASSIGN_OR_RETURN(const int index_fd, saved_index.add(*index_out));
    const int writer_fd = ::fcntl(index_fd, F_DUPFD_CLOEXEC, 0);
    if (writer_fd >= 0) reader->fp_out = ::fdopen(writer_fd, "wb");
    if (reader->fp_out == nullptr) {
      if (writer_fd >= 0) ::close(writer_fd);
      return config_error(strfmt("cannot write the index {}", *index_out));
    }
  }
  const gzFile sequence_stream = genome_stream(*reader);
  if (sequence_stream != nullptr && !starts_with_header(sequence_stream)) {
    return config_error(strfmt("{} is neither FASTA/FASTQ nor a minimap2 index", genome));
  }
  mm_idx_t* built = mm_idx_reader_read(reader.get(), index_threads(threads));
  context->index.reset(built);
  const bool whole_genome = mm_idx_reader_eof(reader.get()) != 0;
  const Status stream_read = sequence_stream != nullptr ? check_genome_stream(sequence_stream, genome) : ok_status();
  const Status index_written = index_out ? finish_index_file(*reader, *index_out) : ok_status();
  reader.reset();

  QV_TRY(stream_read);
  // minimap2 returns an empty index, not none, for a file without records;
  // headers without bases are refused the same way.
  if (!context->index || context->index->n_seq == 0 || total_bases(*context->index) == 0) {
    return config_error(strfmt("no sequences in {}", genome));
  }
  if (!whole_genome) return config_error("the genome index is split into parts; raise the index batch size");
  QV_TRY(index_written);
  // Base-level alignment reads the reference bases; an index saved without
  // them would make minimap2 read through a null pointer.
  if (context->index->flag & MM_I_NO_SEQ) {
    return config_error(strfmt("the genome index {} holds no sequences", genome));
  }
  if (index_out) QV_TRY(saved_index.commit());

  mm_mapopt_update(&mapping, context->index.get());

  if (options.junc_bed) {
    QV_ASSIGN_OR_RETURN(const std::string bed_path, path_to_cstring(*options.junc_bed));
    mm_idx_bed_read(context->index.get(), bed_path.c_str(), 1);
    if (context->index->I == nullptr) return config_error(strfmt("cannot read the junction BED {}", *options.junc_bed));
  }
  if (options.splice_scores) {
    QV_ASSIGN_OR_RETURN(const std::string scores_path, path_to_cstring(*options.splice_scores));
    mm_idx_spsc_read2(context->index.get(), scores_path.c_str(), mm_max_spsc_bonus(&mapping),
                      options.splice_score_scale);
    if (context->index->spsc == nullptr) {
      return config_error(strfmt("cannot read the splice scores {}", *options.splice_scores));
    }
  }

  context->header_text = build_header_text(*context->index, options);
  context->header.reset(sam_hdr_parse(context->header_text.size(), context->header_text.c_str()));
  if (!context->header) return CoreError::make(ErrorKind::Hts, "cannot parse the BAM header built from the index");
  // htslib builds the name table on the first lookup; do it here, before
  // the parsing workers share the header.
  if (sam_hdr_nref(context->header.get()) > 0) {
    sam_hdr_name2tid(context->header.get(), sam_hdr_tid2name(context->header.get(), 0));
  }
  return context;
}

namespace {

// Asked before the index is built, so that an output the call cannot write
// fails at once rather than after minutes of indexing. With `folder_made` the
// call creates the missing folders, so the nearest existing one must be writable.
Status check_writable(const std::string& path, bool folder_made) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
      return CoreError::from_errno(errno, strfmt("cannot write {}", path));
    return ok_status();
  }
  if (errno != ENOENT) return CoreError::from_errno(errno, strfmt("cannot write {}", path));
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  while (true) {
    if (::stat(folder.c_str(), &info) == 0) {
      int error = 0;
      if (!S_ISDIR(info.st_mode))
        error = ENOTDIR;
      else if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        error = errno;
      if (error == 0) return ok_status();
      return CoreError::from_errno(error, strfmt("cannot write {} in {}", path, folder.string()));
    }
    const int error = errno;
    std::filesystem::path up = folder.parent_path();
    if (up.empty()) up = ".";
    if (error != ENOENT || !folder_made || up == folder)
      return CoreError::from_errno(error, strfmt("cannot write {} in {}", path, folder.string()));
    folder = up;
  }
}

// Every file a job writes beside its output, and the saved index. A sorted
// job without `tmp_dir` creates its output's folder for its chunks.
Status check_outputs_writable(const AlignOptions& options, const std::vector<AlignJob>& jobs, bool sort,
                              bool has_tmp_dir) {
  if (options.index_out) QV_TRY(check_writable(*options.index_out, false));
  for (const AlignJob& job : jobs) {
    if (job.output_path == "-") continue;
    QV_TRY(check_writable(job.output_path, sort && !has_tmp_dir));
    if (sort) QV_TRY(check_writable(job.output_path + ".bai", !has_tmp_dir));
  }
  return ok_status();
}

// Runs a job with its BAM and index written to temporary files that no one
// else can reach and put in place together once the job is whole: a job
// that fails or is stopped by Ctrl-C leaves the earlier outputs as they
// were, and a link put at an output's name while the job runs is never
// written through. Standard output is written as it comes.
Result<AlignmentCounts> run_staged_job(const MappingContext& context, uint64_t threads, const AlignJob& job,
                                       bool sort, const std::optional<std::string>& tmp_dir, uint64_t budget,
                                       WorkerPool& pool, const CheckedOutputs& checked) {
  if (job.output_path == "-")
    return sort ? run_sorted_job(context, threads, job, tmp_dir, budget, pool)
                : run_unsorted_job(context, threads, job, pool);
  // The outputs are written from the check's resolution of them.
  ReplacingFiles staged;
  QV_TRY(staged.take_resolutions(checked));
  const CheckedOutput* resolved = checked.find(job.output_path);
  if (sort && !tmp_dir && resolved != nullptr && !resolved->folder) {
    // The sort's chunks go beside the output, in its folder made if missing;
    // the folder made was not there for the check, which resolves it now.
    const std::filesystem::path folder = std::filesystem::path(job.output_path).parent_path();
    std::error_code made;
    if (!folder.empty()) std::filesystem::create_directories(folder, made);
    if (made) return CoreError::make(ErrorKind::Io, made.message());
    const std::vector<std::string> outputs{job.output_path, job.output_path + ".bai"};
    QV_ASSIGN_OR_RETURN(CheckedOutputs made_folder,
                        check_outputs_apart(outputs, {},
                                            OutputDemands{.indexed_bams = std::span(outputs).first(1),
                                                          .with_side_files = std::span(outputs).first(1)}));
    QV_TRY(staged.take_resolutions(std::move(made_folder)));
  }
  AlignTargets targets;
  QV_ASSIGN_OR_RETURN(const int bam, staged.add(job.output_path));
  targets.bam = strfmt("/proc/self/fd/{}", bam);
  if (sort) {
    QV_ASSIGN_OR_RETURN(const int index, staged.add(job.output_path + ".bai"));
    targets.index = strfmt("/proc/self/fd/{}", index);
  }
  Result<AlignmentCounts> counts =
      sort ? run_sorted_job(context, threads, job, tmp_dir, budget, pool, nullptr, &targets)
           : run_unsorted_job(context, threads, job, pool, &targets);
  if (!counts.ok()) {
    // The longer path first: one descriptor's path may begin another's.
    std::vector<std::pair<std::string, std::string>> shown = {{targets.bam, job.output_path}};
    if (!targets.index.empty()) shown.emplace_back(targets.index, job.output_path + ".bai");
    if (shown.size() == 2 && shown[1].first.size() > shown[0].first.size()) std::swap(shown[0], shown[1]);
    CoreError error = std::move(counts).error();
    for (const auto& [written, name] : shown) error = shown_in_place(std::move(error), written, name);
    return staged.shown_in_place(std::move(error));
  }
  QV_TRY(staged.commit());
  return counts;
}

}  // namespace

Result<std::vector<AlignmentCounts>> align_reads(const std::string& genome, const AlignOptions& options,
                                                 uint64_t threads, const std::vector<AlignJob>& jobs, bool sort,
                                                 const std::optional<std::string>& tmp_dir, double sort_mem_gb,
                                                 WorkerPool& pool) {
  const auto start = std::chrono::steady_clock::now();
  QV_ASSIGN_OR_RETURN(const CheckedOutputs checked, check_output_paths(genome, options, jobs, sort));
  QV_TRY(check_outputs_writable(options, jobs, sort, tmp_dir.has_value()));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<MappingContext> context, build_mapping_context(genome, options, threads, checked));
  eprintln("[Quilvane] minimap2 index of {} ready in {}s", genome, seconds_since(start));

  const uint64_t budget = sort_budget_bytes(sort_mem_gb);
  std::vector<AlignmentCounts> results;
  results.reserve(jobs.size());
  for (const AlignJob& job : jobs) {
    const auto job_start = std::chrono::steady_clock::now();
    Result<AlignmentCounts> counts = run_staged_job(*context, threads, job, sort, tmp_dir, budget, pool, checked);
    if (!counts.ok()) return std::move(counts).error();
    const AlignmentCounts& c = counts.value();
    eprintln("[Quilvane] aligned {} reads of {} in {}s: {} primary, {} supplementary, {} unmapped -> {}", c.reads,
             job.reads_path, seconds_since(job_start), c.primary, c.supplementary, c.unmapped, job.output_path);
    // A job where nothing maps still succeeds; said so, its usual causes named.
    if (c.reads > 0 && c.unmapped == c.reads)
      log_warn("[Quilvane] Warning: none of the {} reads of {} maps to {}: the reads likely come from another "
               "genome, or the preset ({}) does not suit them",
               c.reads, job.reads_path, genome, options.preset);
    results.push_back(c);
  }
  return results;
}

}  // namespace quilvane
