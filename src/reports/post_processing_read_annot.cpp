// The read annotations: one row per observed read in a Parquet table, the
// reads of the reported transcripts in a text table, and, on request, the
// reads whose ends are not supported in a second text table.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <system_error>

#include "core/interrupt.h"
#include "core/logger.h"
#include "core/pool.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "reports/post_processing_reports.h"

namespace quilvane {

namespace {

constexpr std::string_view kReadAnnotHeader =
    "read_name\tdataset\tgenome_build\tchromosome\tread_start\tread_end\tstrand\tn_exons\tread_length\tgene_ID\t"
    "transcript_ID\tannot_gene_id\tannot_transcript_id\tannot_gene_name\tannot_transcript_name\tgene_novelty\t"
    "transcript_novelty\tISM_subtype\tfraction_As\tcustom_label\tallelic_label\tstart_support\tend_support\t"
    "tss_site\ttss_feature\tpolya_site\tpolya_feature\tpolya_signal\tcluster_supported\tpolya_length\n";

// The shortest decimal that reads back as the same value, never with an
// exponent.
void append_shortest(std::string& out, double value) {
  char digits[400];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  out.append(digits, end);
}

void append_field(std::string& out, std::string_view text) {
  out += text;
  out += '\t';
}

void append_optional(std::string& out, std::optional<std::string_view> text) {
  if (text) out += *text;
  out += '\t';
}

void append_optional(std::string& out, std::optional<int64_t> value) {
  if (value) append_number(out, *value);
  out += '\t';
}

// The read's 5' and 3' ends on its gene's strand; the vertices stand in for
// a read whose positions are both 0.
std::pair<int64_t, int64_t> read_ends(const PostDB& db, const PostObservedRead& read, bool minus) {
  int64_t a = read.start_pos;
  int64_t b = read.end_pos;
  if (a == 0 && b == 0) {
    auto position_of = [&](int64_t location) {
      auto found = db.location_positions.find(location);
      return found == db.location_positions.end() ? int64_t{0} : found->second;
    };
    a = position_of(read.start_vertex);
    b = position_of(read.end_vertex);
  }
  return minus ? std::pair{std::max(a, b), std::min(a, b)} : std::pair{std::min(a, b), std::max(a, b)};
}

uint64_t id_hash(int64_t id) { return hash_mix(static_cast<uint64_t>(id)); }

// Every id has a slot: the slots are made for the database's models and for
// every id a read names before any row is built.
const ReadAnnotInputs::ModelTexts& model_texts(const std::deque<ReadAnnotInputs::ModelTexts>& texts,
                                               const ReadAnnotInputs::ModelSlots& slots, int64_t id) {
  return texts[slots.find(id, id_hash(id))->second];
}

ReadAnnotInputs::ModelTexts& add_model(std::deque<ReadAnnotInputs::ModelTexts>& texts,
                                       ReadAnnotInputs::ModelSlots& slots, int64_t id) {
  if (auto* found = slots.find(id, id_hash(id))) return texts[found->second];
  slots.insert(id, static_cast<uint32_t>(texts.size()), id_hash(id));
  return texts.emplace_back();
}

std::string_view text_or(const IntMap<std::string>& table, int64_t id, std::string_view fallback) {
  auto found = table.find(id);
  return found == table.end() ? fallback : std::string_view(found->second);
}

// The texts of every gene and transcript of the database and of the reads.
void fill_model_texts(const PostDB& db, ReadAnnotInputs& inputs) {
  const AnnotationDicts& dicts = db.dicts;
  for (const PostGene& gene : db.genes) {
    ReadAnnotInputs::ModelTexts& texts = add_model(inputs.genes, inputs.gene_slots, gene.gene_id);
    if (texts.strand.empty()) texts.strand = normalize_strand(gene.strand) == "-" ? "-" : "+";
  }
  for (const PostTranscript& transcript : db.transcripts) {
    ReadAnnotInputs::ModelTexts& texts =
        add_model(inputs.transcripts, inputs.transcript_slots, transcript.transcript_id);
    if (!texts.n_exons) texts.n_exons = transcript.n_exons;
  }
  // The reads name the tables' ids nearly always: blocks of reads on the
  // pool list the others, which are added in read order.
  constexpr size_t kReadsPerBlock = 1 << 16;
  const std::vector<PostObservedRead>& reads = db.observed_reads;
  const size_t n_blocks = (reads.size() + kReadsPerBlock - 1) / kReadsPerBlock;
  std::vector<std::vector<std::pair<int64_t, int64_t>>> unlisted(n_blocks);  // (gene, transcript) ids of reads
  global_pool().parallel_for(0, n_blocks, 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b)
      for (size_t j = b * kReadsPerBlock; j < std::min(reads.size(), (b + 1) * kReadsPerBlock); ++j) {
        const PostObservedRead& read = reads[j];
        if (inputs.gene_slots.find(read.gene_id, id_hash(read.gene_id)) == nullptr ||
            inputs.transcript_slots.find(read.transcript_id, id_hash(read.transcript_id)) == nullptr)
          unlisted[b].emplace_back(read.gene_id, read.transcript_id);
      }
  });
  for (const auto& block : unlisted)
    for (const auto& [gene_id, transcript_id] : block) {
      add_model(inputs.genes, inputs.gene_slots, gene_id);
      add_model(inputs.transcripts, inputs.transcript_slots, transcript_id);
    }
  // Each slot's texts are its own: the ids are formed on the pool.
  const auto on_pool = [](const ReadAnnotInputs::ModelSlots& slots, auto&& form) {
    std::vector<std::pair<int64_t, uint32_t>> entries;
    entries.reserve(slots.size());
    slots.for_each([&](int64_t id, uint32_t slot) { entries.emplace_back(id, slot); });
    global_pool().parallel_for(0, entries.size(), 4096, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) form(entries[i].first, entries[i].second);
    });
  };
  on_pool(inputs.gene_slots, [&](int64_t id, uint32_t slot) {
    ReadAnnotInputs::ModelTexts& texts = inputs.genes[slot];
    texts.id = format_gene_id(db, id, dicts.gene_id);
    texts.name = text_or(dicts.gene_name, id, texts.id);
    texts.novelty = text_or(dicts.gene_novelty, id, "Novel");
    if (texts.strand.empty()) texts.strand = "+";
  });
  on_pool(inputs.transcript_slots, [&](int64_t id, uint32_t slot) {
    ReadAnnotInputs::ModelTexts& texts = inputs.transcripts[slot];
    texts.id = format_transcript_id(db, id, dicts.tx_id);
    texts.name = text_or(dicts.tx_name, id, texts.id);
    texts.novelty = text_or(dicts.tx_novelty, id, "Novel");
    const bool prefix = dicts.ism_prefix.contains(id);
    const bool suffix = dicts.ism_suffix.contains(id);
    texts.ism_subtype = prefix && suffix ? "Both" : suffix ? "Suffix" : prefix ? "Prefix" : "None";
  });
}

bool gate_passes(const PostDB& db, const FracAGate& gate, const PostObservedRead& read) {
  return frac_a_gate_passes(gate, db.text(read.chromosome), db.text(read.strand), read.end_pos, read.fraction_as(),
                            read.has_pas_signal());
}

// The row's text line, appended to `text`; `name` is its read's name.
void append_text_line(const PostDB& db, const ReadAnnotInputs& inputs, const ReadAnnotRow& row, std::string_view name,
                      std::string& text) {
  const PostObservedRead& read = *row.read;
  append_field(text, name);
  append_field(text, db.text(read.dataset));
  append_field(text, inputs.genome_build);
  append_field(text, db.text(read.chromosome));
  append_number(text, row.read_start);
  text += '\t';
  append_number(text, row.read_end);
  text += '\t';
  append_field(text, row.strand);
  append_number(text, row.n_exons);
  text += '\t';
  append_number(text, read.read_length);
  text += '\t';
  append_number(text, read.gene_id);
  text += '\t';
  append_number(text, read.transcript_id);
  text += '\t';
  append_field(text, row.annot_gene_id);
  append_field(text, row.annot_transcript_id);
  append_field(text, row.annot_gene_name);
  append_field(text, row.annot_transcript_name);
  append_field(text, row.gene_novelty);
  append_field(text, row.transcript_novelty);
  append_field(text, row.ism_subtype);
  if (auto fraction = read.fraction_as()) append_shortest(text, *fraction);
  text += '\t';
  append_optional(text, db.optional_text(read.custom_label));
  append_optional(text, db.optional_text(read.allelic_label));
  append_optional(text, db.optional_text(read.start_support));
  append_optional(text, db.optional_text(read.end_support));
  append_optional(text, read.tss_site());
  append_optional(text, db.optional_text(read.tss_feature));
  append_optional(text, read.polya_site());
  append_optional(text, db.optional_text(read.polya_feature));
  append_optional(text, db.optional_text(read.polya_signal));
  if (read.cluster_supported()) text += row.end_supported ? "True" : "False";
  text += '\t';
  std::optional<int64_t> length = read.polya_length();
  if (!length) length = read.polya_softclip();
  if (length) append_number(text, *length);
  text += '\n';
}

bool build_row(const PostDB& db, const PostObservedRead& read, std::string_view name, uint32_t name_index,
               const ReadAnnotInputs& inputs, ReadAnnotRow& row) {
  if (read.dataset == kNoText || read.dataset >= inputs.dataset_texts.size() || !inputs.dataset_texts[read.dataset])
    return false;
  const ReadAnnotInputs::ModelTexts& gene = model_texts(inputs.genes, inputs.gene_slots, read.gene_id);
  const ReadAnnotInputs::ModelTexts& transcript =
      model_texts(inputs.transcripts, inputs.transcript_slots, read.transcript_id);
  row.strand = gene.strand;
  std::tie(row.read_start, row.read_end) = read_ends(db, read, row.strand == "-");
  row.n_exons = transcript.n_exons.value_or(read.n_exons);
  row.annot_gene_id = gene.id;
  row.annot_transcript_id = transcript.id;
  row.annot_gene_name = gene.name;
  row.annot_transcript_name = transcript.name;
  row.gene_novelty = gene.novelty;
  row.transcript_novelty = transcript.novelty;
  row.ism_subtype = transcript.ism_subtype;

  // End support. The kept-form table of the annotated forms is not part of
  // the database, so its rule never applies.
  const bool listed = inputs.whitelist && inputs.whitelist->contains(read.transcript_id);
  if (inputs.end_sites && listed)
    row.end_supported = read_ends_match_model(*inputs.end_sites, db, read) && gate_passes(db, inputs.gate, read);
  else
    row.end_supported = read.is_cluster_supported() && read.fragment_ends == 0;

  row.read = &read;
  row.name_index = name_index;
  row.text.reset();
  if (!inputs.emit_tsv || (inputs.whitelist && !listed)) return true;

  std::string& text = row.text.emplace();
  text.reserve(300);
  append_text_line(db, inputs, row, name, text);
  return true;
}

// The first read whose 32-bit columns would not hold its value, as the
// `Arrow` error; the table never holds a wrapped value.
Status check_32_bit_columns(const PostDB& db, const ReadAnnotInputs& inputs) {
  auto fits = [](int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
  };
  // Blocks of reads on the pool, each stopping at its first failing read;
  // the earliest block with one names it.
  struct Failure {
    size_t read = SIZE_MAX;
    const char* column = nullptr;
    int64_t value = 0;
  };
  constexpr size_t kReadsPerBlock = 1 << 16;
  const std::vector<PostObservedRead>& reads = db.observed_reads;
  const size_t n_blocks = (reads.size() + kReadsPerBlock - 1) / kReadsPerBlock;
  std::vector<Failure> failures(n_blocks);
  global_pool().parallel_for(0, n_blocks, 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) {
      for (size_t i = b * kReadsPerBlock; i < std::min(reads.size(), (b + 1) * kReadsPerBlock); ++i) {
        const PostObservedRead& read = reads[i];
        const bool minus = model_texts(inputs.genes, inputs.gene_slots, read.gene_id).strand == "-";
        const auto [five, three] = read_ends(db, read, minus);
        const std::pair<const char*, int64_t> columns[] = {{"read_start", five},
                                                           {"read_end", three},
                                                           {"read_length", read.read_length},
                                                           {"gene_ID", read.gene_id},
                                                           {"transcript_ID", read.transcript_id}};
        for (const auto& [column, value] : columns)
          if (!fits(value)) {
            failures[b] = {i, column, value};
            break;
          }
        if (failures[b].column != nullptr) break;
      }
    }
  });
  for (const Failure& failure : failures)
    if (failure.column != nullptr)
      return CoreError::make(ErrorKind::Arrow, strfmt("column {} of observed read {} holds {}, outside the 32-bit range",
                                                      failure.column, failure.read, failure.value));
  return ok_status();
}

std::string megabytes(const std::string& path) {
  struct stat info;
  const double bytes = ::stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_size) : 0.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", bytes / 1e6);
  return text;
}

// The names of observed.parquet, handed out in runs of the chunk's length.
class ReadNames {
 public:
  static Result<ReadNames> open(const std::string& path, size_t reads) {
    const std::vector<int> first_column = {0};
    QV_ASSIGN_OR_RETURN(ParquetBatchReader reader, open_parquet_batch_reader(path, &first_column));
    if (reader.schema().empty() || reader.schema()[0].type != ColumnType::Utf8)
      return CoreError::make(ErrorKind::DatabaseIntegrity, "observed.parquet read_name is not a string column");
    // A file that changed since the load would pair names with other reads.
    const auto rows = static_cast<uint64_t>(std::max<int64_t>(reader.total_rows(), 0));
    if (rows < reads)
      return CoreError::make(ErrorKind::DatabaseIntegrity, "observed.parquet holds fewer reads than were loaded");
    if (rows > reads)
      return CoreError::make(ErrorKind::DatabaseIntegrity, "observed.parquet holds more reads than were loaded");
    ReadNames names;
    names.reader_ = std::move(reader);
    return names;
  }

  // The next `count` names into `out` (replacing its content).
  Status take(size_t count, std::vector<std::string>& out) {
    out.clear();
    out.reserve(count);
    while (out.size() < count) {
      if (next_ == pending_.size()) {
        QV_ASSIGN_OR_RETURN(std::optional<Table> batch, reader_.next());
        if (!batch)
          return CoreError::make(ErrorKind::DatabaseIntegrity, "observed.parquet holds fewer reads than were loaded");
        pending_ = std::move((*batch)[0].strings);
        next_ = 0;
        continue;
      }
      const size_t take = std::min(count - out.size(), pending_.size() - next_);
      for (size_t i = 0; i < take; ++i) out.push_back(std::move(pending_[next_ + i]));
      next_ += take;
    }
    return ok_status();
  }

 private:
  ParquetBatchReader reader_;
  std::vector<std::string> pending_;
  size_t next_ = 0;
};

}  // namespace

std::vector<ReadAnnotRow> format_read_annot_rows(const PostDB& db, std::span<const PostObservedRead> reads,
                                                 std::span<const std::string> names, const ReadAnnotInputs& inputs) {
  std::vector<ReadAnnotRow> rows(reads.size());
  std::vector<uint8_t> kept(reads.size(), 0);
  // Every read lands in its own slot, so the rows come back in read order
  // however the range is split.
  global_pool().parallel_for(0, reads.size(), 1024, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      kept[i] = build_row(db, reads[i], names[i], static_cast<uint32_t>(i), inputs, rows[i]) ? 1 : 0;
  });
  size_t out = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!kept[i]) continue;
    if (out != i) rows[out] = std::move(rows[i]);
    ++out;
  }
  rows.resize(out);
  return rows;
}

Result<ReadAnnotPaths> post_read_annot(const PostDB& db, const std::string& output_prefix,
                                       const std::string& genome_build, double max_frac_a,
                                       const std::optional<std::string>& whitelist_file, bool split_unsupported,
                                       int64_t frac_a_annotated_end_window, bool emit_tsv) {
  ReadAnnotPaths paths;
  paths.parquet = output_prefix + "_quilvane_read_annot.parquet";
  const std::string unsupported_path = output_prefix + "_quilvane_read_annot_unsupported.tsv";
  if (emit_tsv) paths.tsv = output_prefix + "_quilvane_read_annot.tsv";
  std::vector<std::string> outputs{paths.parquet};
  if (emit_tsv) outputs.push_back(paths.tsv);
  if (emit_tsv && split_unsupported) outputs.push_back(unsupported_path);
  QV_ASSIGN_OR_RETURN(
      CheckedOutputs checked,
      check_step_outputs(db, outputs, whitelist_file ? std::vector{*whitelist_file} : std::vector<std::string>(),
                         OutputDemands{.parquet = std::span(outputs).first(1)}));

  // 1. Lookup structures.
  ReadAnnotInputs inputs;
  inputs.genome_build = genome_build;
  inputs.emit_tsv = emit_tsv;
  inputs.gate = build_frac_a_gate(db, frac_a_annotated_end_window, max_frac_a);
  fill_model_texts(db, inputs);
  inputs.dataset_texts.assign(db.observed_texts.size(), 0);
  for (uint32_t id = 0; id < db.observed_texts.size(); ++id)
    inputs.dataset_texts[id] = std::binary_search(db.datasets.begin(), db.datasets.end(), db.text(id)) ? 1 : 0;

  // 2. Whitelist and the end sites of its transcripts.
  QV_ASSIGN_OR_RETURN(inputs.whitelist, read_optional_whitelist(whitelist_file));
  if (inputs.whitelist && !inputs.whitelist->empty())
    inputs.end_sites = alternative_ends(db, collect_tss_tes_info(db, *inputs.whitelist));

  // Checks that need no output file come first, so that a refused run
  // leaves nothing half-written.
  QV_TRY(check_32_bit_columns(db, inputs));
  std::optional<ReadNames> names;
  if (!db.observed_reads.empty()) {
    QV_ASSIGN_OR_RETURN(const std::string observed, results_file(db, "observed.parquet"));
    QV_ASSIGN_OR_RETURN(ReadNames opened, ReadNames::open(observed, db.observed_reads.size()));
    names.emplace(std::move(opened));
  }

  // 3, 4. Output files.
  // Written beside their places and renamed over them together at the end:
  // a failed or killed run leaves the earlier tables whole.
  ReplacingFiles staged;
  QV_TRY(take_step_locks(db, staged, std::move(checked)));
  TextWriter main_table;
  TextWriter unsupported_table;
  if (emit_tsv) {
    QV_ASSIGN_OR_RETURN(main_table, staged.add_text(paths.tsv));
    QV_TRY(main_table.write(kReadAnnotHeader));
    if (split_unsupported) {
      QV_ASSIGN_OR_RETURN(unsupported_table, staged.add_text(unsupported_path));
      QV_TRY(unsupported_table.write(kReadAnnotHeader));
    }
  }
  QV_ASSIGN_OR_RETURN(const int parquet_fd, staged.add(paths.parquet));
  QV_ASSIGN_OR_RETURN(StreamedTableWriter parquet, open_read_annot_writer(parquet_fd, paths.parquet));

  // 5. Chunks of reads. The rows carry no text: each block of a chunk's
  // rows writes its lines of both tables into its own buffers on the pool,
  // and the buffers go out in block order.
  uint64_t main_lines = 0;
  uint64_t unsupported_lines = 0;
  uint64_t chunks = 0;
  std::vector<std::string> chunk_names;
  inputs.emit_tsv = false;
  struct TextBlock {
    std::string main;
    std::string unsupported;
    uint64_t main_lines = 0;
    uint64_t unsupported_lines = 0;
  };
  constexpr size_t kRowsPerTextBlock = 4096;
  std::vector<TextBlock> text_blocks((kReadAnnotChunk + kRowsPerTextBlock - 1) / kRowsPerTextBlock);
  // A chunk's lines are written on a thread of their own while its table
  // rows are encoded; the next chunk's lines wait for them.
  std::future<Status> text_written;
  const size_t total = db.observed_reads.size();
  // Time per stage, for the debug record.
  using Clock = std::chrono::steady_clock;
  Clock::duration names_time{}, rows_time{}, text_time{}, table_time{};
  for (size_t begin = 0; begin < total; begin += kReadAnnotChunk) {
    QV_TRY(check_interrupt());
    const size_t count = std::min(kReadAnnotChunk, total - begin);
    auto stage = Clock::now();
    auto lap = [&](Clock::duration& into) {
      const auto now = Clock::now();
      into += now - stage;
      stage = now;
    };
    QV_TRY(names->take(count, chunk_names));
    lap(names_time);
    const std::span<const PostObservedRead> reads(db.observed_reads.data() + begin, count);
    std::vector<ReadAnnotRow> rows = format_read_annot_rows(db, reads, chunk_names, inputs);
    lap(rows_time);
    if (emit_tsv) {
      // A read of a transcript off the whitelist has no line.
      if (text_written.valid()) QV_TRY(text_written.get());
      const size_t n_blocks = (rows.size() + kRowsPerTextBlock - 1) / kRowsPerTextBlock;
      const bool split = unsupported_table.is_open();
      global_pool().parallel_for(0, n_blocks, 1, [&](size_t first, size_t last) {
        for (size_t b = first; b < last; ++b) {
          TextBlock& block = text_blocks[b];
          block.main.clear();
          block.unsupported.clear();
          block.main_lines = 0;
          block.unsupported_lines = 0;
          for (size_t i = b * kRowsPerTextBlock; i < std::min(rows.size(), (b + 1) * kRowsPerTextBlock); ++i) {
            const ReadAnnotRow& row = rows[i];
            if (inputs.whitelist && !inputs.whitelist->contains(row.read->transcript_id)) continue;
            const bool to_main = !split || (row.end_supported && gate_passes(db, inputs.gate, *row.read));
            append_text_line(db, inputs, row, chunk_names[row.name_index], to_main ? block.main : block.unsupported);
            ++(to_main ? block.main_lines : block.unsupported_lines);
          }
        }
      });
      for (size_t b = 0; b < n_blocks; ++b) {
        main_lines += text_blocks[b].main_lines;
        unsupported_lines += text_blocks[b].unsupported_lines;
      }
      try {
        text_written = std::async(std::launch::async, [&, n_blocks, split]() -> Status {
          for (size_t b = 0; b < n_blocks; ++b) {
            QV_TRY(main_table.write(text_blocks[b].main));
            if (split) QV_TRY(unsupported_table.write(text_blocks[b].unsupported));
          }
          return ok_status();
        });
      } catch (const std::system_error& error) {
        return CoreError::make(ErrorKind::Io, strfmt("cannot start the read annotation writer: {}", error.what()));
      }
    }
    lap(text_time);
    QV_TRY(append_read_annot_rows(parquet, rows, chunk_names, genome_build, db.observed_texts));
    lap(table_time);
    ++chunks;
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  log_debug("[Post] Read annotations: names {} ms, rows {} ms, text {} ms, Parquet batches {} ms", ms(names_time),
            ms(rows_time), ms(text_time), ms(table_time));

  // 6, 7. Closing, each close checked: a table whose last bytes were lost
  // is an error, not a path.
  if (text_written.valid()) QV_TRY(text_written.get());
  if (main_table.is_open()) QV_TRY(main_table.close());
  if (unsupported_table.is_open()) {
    QV_TRY(unsupported_table.close());
    log_info("[Post] End-unvalidated reads written separately: {} reads -> {}", unsupported_lines, unsupported_path);
  }
  QV_ASSIGN_OR_RETURN(const uint64_t written_rows, close_table_writer(std::move(parquet)));
  (void)written_rows;
  QV_TRY(staged.commit());
  log_info("[Post] Read annotations Parquet: {} chunks written", chunks);

  // 8. Sizes.
  if (emit_tsv)
    log_info("[Post] Read annotations: {} reads, TSV={}MB ({}), Parquet={}MB", total, megabytes(paths.tsv),
             main_lines, megabytes(paths.parquet));
  else
    log_info("[Post] Read annotations: {} reads, Parquet={}MB (TSV not written)", total, megabytes(paths.parquet));
  return paths;
}

}  // namespace quilvane
