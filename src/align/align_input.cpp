// Read files for the aligner: FASTA or FASTQ, plain or gzipped, parsed with
// minimap2's own record parser and handed out in batches. Unlike minimap2's
// reader, an early end of the compressed stream or a cut record is an error:
// a short file must never pass for a complete one.
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <utility>

#include "align/align_internal.h"
#include "core/strfmt.h"

namespace quilvane {
namespace {

struct GzSource {
  gzFile file = nullptr;
  bool read_failed = false;
};

// The parser treats a negative count as data; report a failed read as the
// end of input and keep the failure for the end-of-file check.
int read_gz_source(GzSource* source, void* buffer, int length) {
  const int got = gzread(source->file, buffer, static_cast<unsigned>(length));
  if (got < 0) {
    source->read_failed = true;
    return 0;
  }
  return got;
}

}  // namespace
}  // namespace quilvane

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#include "kseq.h"
namespace quilvane {
namespace {
KSEQ_INIT2(static, GzSource*, read_gz_source)
}  // namespace
}  // namespace quilvane
#pragma GCC diagnostic pop

namespace quilvane {
namespace {

// Large blocks the batch's strings are copied into, so that their addresses
// stay put while the batch grows.
constexpr size_t kArenaBlock = size_t{16} << 20;
constexpr unsigned kGzBufferBytes = 1u << 17;

CoreError truncated(const std::string& path) {
  return CoreError::make(ErrorKind::Io, strfmt("truncated read file {}", path));
}

}  // namespace

struct ReadArena {
  std::vector<std::unique_ptr<char[]>> blocks;
  size_t used = 0;
  size_t capacity = 0;

  char* allocate(size_t bytes) {
    if (blocks.empty() || capacity - used < bytes) {
      capacity = bytes > kArenaBlock ? bytes : kArenaBlock;
      blocks.emplace_back(new char[capacity]);
      used = 0;
    }
    char* out = blocks.back().get() + used;
    used += bytes;
    return out;
  }

  char* copy(const char* text, size_t length) {
    char* out = allocate(length + 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
    return out;
  }
};

struct ReadFile::Impl {
  std::string path;
  GzSource source;
  kseq_t* parser = nullptr;
  int64_t next_read_number = 0;
  bool at_end = false;

  ~Impl() {
    if (parser != nullptr) kseq_destroy(parser);
    if (source.file != nullptr) gzclose(source.file);
  }

  // Called once the parser reports the end of input.
  Status check_complete() const {
    int zlib_error = Z_OK;
    const char* message = gzerror(source.file, &zlib_error);
    if (zlib_error == Z_BUF_ERROR) return truncated(path);
    if (source.read_failed || zlib_error != Z_OK) {
      return CoreError::make(ErrorKind::Io, strfmt("cannot read {}: {}", path, message != nullptr ? message : ""));
    }
    return ok_status();
  }
};

ReadFile::ReadFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadFile::~ReadFile() = default;

Result<std::unique_ptr<ReadFile>> ReadFile::open(const std::string& path) {
  QV_ASSIGN_OR_RETURN(const std::string c_path, path_to_cstring(path));
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // "-" is standard input, as for minimap2; a duplicate keeps the process's
  // own descriptor open when the file is closed.
  if (c_path == "-") {
    const int fd = dup(STDIN_FILENO);
    impl->source.file = fd >= 0 ? gzdopen(fd, "r") : nullptr;
    if (impl->source.file == nullptr && fd >= 0) ::close(fd);
  } else {
    impl->source.file = gzopen(c_path.c_str(), "r");
  }
  if (impl->source.file == nullptr) {
    return CoreError::make(ErrorKind::Configuration, strfmt("cannot open reads {}", path));
  }
  gzbuffer(impl->source.file, kGzBufferBytes);
  impl->parser = kseq_init(&impl->source);
  return std::unique_ptr<ReadFile>(new ReadFile(std::move(impl)));
}

Result<ReadBatch> ReadFile::read_batch(int64_t min_bases, bool with_comment) {
  Impl& file = *impl_;
  ReadBatch batch;
  batch.first_read_number = file.next_read_number;
  if (file.at_end) return batch;

  auto arena = std::make_shared<ReadArena>();
  kseq_t* parser = file.parser;
  int64_t bases = 0;
  int status = 0;
  while ((status = kseq_read(parser)) >= 0) {
    // The parser reads a FASTQ record cut before its "+" line as a FASTA
    // record; its "@" header is still the last one seen at the end of input.
    if (parser->qual.l == 0 && parser->last_char == '@' && ks_eof(parser->f)) return truncated(file.path);
    mm_bseq1_t read{};
    read.l_seq = static_cast<int>(parser->seq.l);
    read.rid = static_cast<int>(file.next_read_number++);
    read.name = arena->copy(parser->name.s, parser->name.l);
    read.seq = arena->copy(parser->seq.s, parser->seq.l);
    for (int i = 0; i < read.l_seq; ++i) {  // RNA bases as DNA
      if (read.seq[i] == 'u' || read.seq[i] == 'U') --read.seq[i];
    }
    read.qual = parser->qual.l > 0 ? arena->copy(parser->qual.s, parser->qual.l) : nullptr;
    read.comment = with_comment && parser->comment.l > 0 ? arena->copy(parser->comment.s, parser->comment.l) : nullptr;
    batch.reads.push_back(read);
    bases += read.l_seq;
    if (bases >= min_bases) break;
  }
  // -2: the quality string of the last record read stops short.
  if (status < -1) return truncated(file.path);
  // An "@" as the last byte: a header cut before its name.
  if (status == -1 && parser->last_char == '@') return truncated(file.path);
  if (status == -1) {
    file.at_end = true;
    QV_TRY(file.check_complete());
  }
  batch.storage = std::move(arena);
  return batch;
}

}  // namespace quilvane
