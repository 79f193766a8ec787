// post_abundance: the whitelist, the read counts, the choice of the values
// written, the EM path and the table itself; the model lengths.
#include "quant/quant_abundance.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "core/engine_config.h"
#include "core/logger.h"
#include "outputs/same_file.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "core/saturating.h"

namespace quilvane {

namespace {

// One optional sign, then digits only, within 64 bits.
std::optional<int64_t> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // std::from_chars takes a minus but no plus, so a leading plus is dropped here. "+-5" has
  // already failed the digit check, and a number beyond 64 bits comes back as an error below.
  const std::string_view number = text.front() == '+' ? digits : text;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

int64_t saturate(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(value);
}

// Returns a pointer into the map, to be used before the map is changed again; nullptr stands for a
// missing key.
template <typename Value>
const Value* find_in(const IntMap<Value>& map, int64_t key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

std::string ism_subtype(const AnnotationDicts& dicts, int64_t id) {
  const bool prefix = dicts.ism_prefix.contains(id);
  const bool suffix = dicts.ism_suffix.contains(id);
  if (prefix && suffix) return "Both";
  if (prefix) return "Prefix";
  if (suffix) return "Suffix";
  return "None";
}

// Dataset index by text number of a text table; UINT32_MAX for other texts.
std::vector<uint32_t> dataset_of_texts(const PostDB& db, const TextTable& texts) {
  TextMap<uint32_t> index;
  for (size_t d = 0; d < db.datasets.size(); ++d) index.emplace(db.datasets[d], static_cast<uint32_t>(d));
  std::vector<uint32_t> out(texts.size(), UINT32_MAX);
  for (uint32_t t = 0; t < texts.size(); ++t) {
    auto found = index.find(texts.text(t));
    if (found != index.end()) out[t] = found->second;
  }
  return out;
}

// Counts come from one of two sources: the stored abundance rows when end support is not required,
// else the observed reads one by one. A transcript without a contributing row or read has no
// entry, which users of the table must take as zeros.
ReadCountTable count_reads(const PostDB& db, const AbundanceOptions& options, const std::optional<IntSet>& whitelist,
                           const FracAGate& gate) {
  ReadCountTable counts;
  const size_t n_datasets = db.datasets.size();
  const auto add = [&](int64_t id, uint32_t d, uint64_t amount) {
    std::vector<uint64_t>& row = counts[id];
    if (row.empty()) row.assign(n_datasets, 0);
    row[d] += amount;
  };
  if (!options.quant_requires_end_support) {
    TextMap<uint32_t> index;
    for (size_t d = 0; d < n_datasets; ++d) index.emplace(db.datasets[d], static_cast<uint32_t>(d));
    for (const AbundanceRecord& row : db.abundance) {
      auto d = index.find(row.dataset);
      if (d == index.end() || (whitelist && !whitelist->contains(row.transcript_id))) continue;
      // A negative count in the table cannot be credited; it adds nothing.
      add(row.transcript_id, d->second, row.count > 0 ? static_cast<uint64_t>(row.count) : 0);
    }
    return counts;
  }
  const std::vector<uint32_t> dataset_of = dataset_of_texts(db, db.observed_texts);
  uint64_t unsupported = 0;
  uint64_t primed = 0;
  for (const PostObservedRead& read : db.observed_reads) {
    const uint32_t d = read.dataset < dataset_of.size() ? dataset_of[read.dataset] : UINT32_MAX;
    // Reads of unknown datasets or of models off the whitelist leave before the tallies, so the
    // logged exclusions do not include them.
    if (d == UINT32_MAX || (whitelist && !whitelist->contains(read.transcript_id))) continue;
    // End support is tested first: a read that would fail both tests is tallied as unsupported,
    // not as primed.
    if (!read.is_cluster_supported()) {
      ++unsupported;
    } else if (frac_a_gate_passes(gate, db.text(read.chromosome), db.text(read.strand), read.end_pos,
                                  read.fraction_as(), read.has_pas_signal())) {
      add(read.transcript_id, d, 1);
    } else {
      ++primed;
    }
  }
  log_info("[Post] Quantification: {} reads without end support and {} internally primed reads excluded from abundance",
           unsupported, primed);
  return counts;
}

DatasetCounts as_float_counts(const ReadCountTable& counts) {
  DatasetCounts out;
  out.reserve(counts.size());
  for (const auto& [id, row] : counts) out.emplace(id, std::vector<double>(row.begin(), row.end()));
  return out;
}

Result<QuantReads> quant_reads_of(const PostDB& db) {
  // A database built in memory without a results directory has none.
  if (!db.loaded_results && std::filesystem::path(db.observed_path).parent_path().empty()) return QuantReads{};
  QV_ASSIGN_OR_RETURN(const std::string path, results_file(db, "quant_reads.parquet"));
  return load_quant_reads(path);
}

Result<DatasetCounts> em_counts(const PostDB& db, const AbundanceOptions& options,
                                const std::optional<IntSet>& whitelist, const FracAGate& gate,
                                const ReadCountTable& read_counts, const QuantReads& quant_reads) {
  std::vector<int64_t> reported;
  for (const PostTranscript& transcript : db.transcripts)
    if (!whitelist || whitelist->contains(transcript.transcript_id)) reported.push_back(transcript.transcript_id);
  IntMap<int64_t> siblings;
  if (options.whitelist_file) {
    // The filter's companion is optional: an unreadable one gives no pairs.
    Result<std::string> text = read_lines_file(*options.whitelist_file + ".siblings.tsv");
    if (text.ok()) siblings = parse_siblings(text.value());
  }
  QuantEmParams params;
  params.partial_reads = options.quant_partial_reads;
  QuantEmResult em = run_quant_em(db, reported, as_float_counts(read_counts), siblings, gate, quant_reads, params);
  log_info("[Post] Quantification: reads fitting reported models: {} of {} of unreported models, {} of {} of reported "
           "models without end support, {} of {} quantification-only ({} fit several, shared by EM)",
           em.unreported_fit, em.unreported_reads, em.unsupported_fit, em.unsupported_reads, em.quant_only_fit,
           em.quant_only_reads, em.multi_fit);
  // A member of a local object is not moved implicitly, so without std::move the whole table would
  // be copied.
  return std::move(em.estimates);
}

// A null quantified selects the read counts, written as plain integers. The table is only staged
// here and takes its place when the caller commits; rows reports the lines written, without the
// header.
Status write_table(const PostDB& db, const std::string& path, const std::optional<IntSet>& whitelist,
                   const IntMap<int64_t>& lengths, const DatasetCounts* quantified, const ReadCountTable& read_counts,
                   size_t& rows, ReplacingFiles& staged) {
  QV_ASSIGN_OR_RETURN(TextWriter writer, staged.add_text(path, 8192));
  std::string line =
      "gene_ID\ttranscript_ID\tannot_gene_id\tannot_transcript_id\tannot_gene_name\tannot_transcript_name\tn_exons\t"
      "length\tgene_novelty\ttranscript_novelty\tISM_subtype";
  for (const std::string& dataset : db.datasets) line += "\t" + dataset;
  line += '\n';
  QV_TRY(writer.write(line));
  const AnnotationDicts& dicts = db.dicts;
  rows = 0;
  for (const PostTranscript& transcript : db.transcripts) {
    const int64_t id = transcript.transcript_id;
    if (whitelist && !whitelist->contains(id)) continue;
    // The annotation's own ids, as the GTF and the read annotations write them.
    const std::string gene_text = format_gene_id(db, transcript.gene_id, dicts.gene_id);
    const std::string transcript_text = format_transcript_id(db, id, dicts.tx_id);
    const std::string* gene_name = find_in(dicts.gene_name, transcript.gene_id);
    const std::string* transcript_name = find_in(dicts.tx_name, id);
    const std::string* gene_novelty = find_in(dicts.gene_novelty, transcript.gene_id);
    const std::string* transcript_novelty = find_in(dicts.tx_novelty, id);
    const int64_t* length = find_in(lengths, id);
    line.clear();
    // Missing annotation falls back field by field: names to the formatted ids, novelty to
    // "Novel", the length to 0.
    line += std::to_string(transcript.gene_id) + '\t' + std::to_string(id) + '\t' + gene_text + '\t' +
            transcript_text + '\t' + (gene_name ? *gene_name : gene_text) + '\t' +
            (transcript_name ? *transcript_name : transcript_text) + '\t' + std::to_string(transcript.n_exons) + '\t' +
            std::to_string(length ? *length : 0) + '\t' + (gene_novelty ? *gene_novelty : "Novel") + '\t' +
            (transcript_novelty ? *transcript_novelty : "Novel") + '\t' + ism_subtype(dicts, id);
    if (quantified != nullptr) {
      const std::vector<double>* values = find_in(*quantified, id);
      // A transcript without values, or with a short row, is filled up with zeros so that every
      // line keeps one column per dataset.
      for (size_t d = 0; d < db.datasets.size(); ++d)
        line += '\t' + format_abundance_value(values != nullptr && d < values->size() ? (*values)[d] : 0.0);
    } else {
      const std::vector<uint64_t>* values = find_in(read_counts, id);
      for (size_t d = 0; d < db.datasets.size(); ++d)
        line += '\t' + std::to_string(values != nullptr && d < values->size() ? (*values)[d] : 0);
    }
    line += '\n';
    QV_TRY(writer.write(line));
    ++rows;
  }
  return writer.close();
}

}  // namespace

std::string format_abundance_value(double value) {
  if (std::isnan(value)) return "0";
  const double nearest = std::round(value);
  // 2.996 lies 0.004 from 3 and prints as "3", while 2.99 prints as "2.99". An infinity needs its
  // own test, as subtracting it from itself gives NaN and the comparison would fail.
  if (std::isinf(value) || std::fabs(value - nearest) < 0.005) {
    // Beyond the 64-bit range the integer is clamped to it.
    if (nearest >= 9223372036854775807.0) return std::to_string(std::numeric_limits<int64_t>::max());
    // Casting a double outside the 64-bit range is undefined, so both limits are tested before the
    // cast. The literal 9223372036854775807.0 rounds to 2 to the power 63, the first value that no
    // longer fits.
    if (nearest <= -9223372036854775808.0) return std::to_string(std::numeric_limits<int64_t>::min());
    return std::to_string(static_cast<int64_t>(nearest));
  }
  char buffer[400];
  std::snprintf(buffer, sizeof(buffer), "%.2f", value);
  return buffer;
}

IntMap<int64_t> parse_siblings(std::string_view text) {
  IntMap<int64_t> siblings;
  size_t start = 0;
  // With <= the rest after a final newline is visited as an empty line, which has no tab and is
  // skipped. Setting start one past the end of the text then stops the loop.
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view parent = line.substr(tab + 1);
    // Cuts off a third field and what follows it: a line with the fields 12, 7 and x maps child 12
    // to parent 7.
    parent = parent.substr(0, parent.find('\t'));
    const std::optional<int64_t> child_id = parse_decimal(line.substr(0, tab));
    const std::optional<int64_t> parent_id = parse_decimal(parent);
    if (child_id && parent_id) siblings[*child_id] = *parent_id;
  }
  return siblings;
}

// First gathers span, length and strand by exon id, then walks the transcripts against that table.
// The output vectors grow together, so index i in each belongs to db.transcripts[i];
// abundance_model_rows relies on this.
ModelExonSpans model_exons(const PostDB& db) {
  struct Exon {
    EndExonSpan span;
    int64_t length = 0;
    bool minus = false;
  };
  IntMap<Exon> exons;
  exons.reserve(db.edges.size());
  for (const PostEdge& edge : db.edges) {
    if (edge.edge_type != "exon") continue;
    const int64_t* v1 = find_in(db.location_positions, edge.v1);
    const int64_t* v2 = find_in(db.location_positions, edge.v2);
    const int64_t p1 = v1 ? *v1 : 0;
    const int64_t p2 = v2 ? *v2 : 0;
    // Subtracting as unsigned, larger minus smaller, keeps the distance right even when it exceeds
    // the signed range.
    const uint64_t distance =
        p1 >= p2 ? static_cast<uint64_t>(p1) - static_cast<uint64_t>(p2) : static_cast<uint64_t>(p2) - static_cast<uint64_t>(p1);
    // The strand of an exon id's first row, as the GTF writes it.
    auto [exon, inserted] = exons.try_emplace(edge.edge_id);
    // Further rows of the same exon id overwrite its span and length, whereas the strand stays
    // that of the first.
    exon->second.span = EndExonSpan{std::min(p1, p2), std::max(p1, p2), true};
    // Both end positions belong to the exon: 100 and 250 give 151. The addition saturates instead
    // of overflowing.
    exon->second.length = sat_add(saturate(distance), 1);
    if (inserted) exon->second.minus = normalize_strand(edge.strand) == "-";
  }
  IntMap<bool> gene_minus;
  for (const PostGene& gene : db.genes) gene_minus.emplace(gene.gene_id, normalize_strand(gene.strand) == "-");
  const auto exon_length = [&](int64_t edge) {
    const Exon* exon = find_in(exons, edge);
    return exon ? exon->length : 0;
  };
  // An unknown exon comes back with present false, which turns off the trimming at that end in
  // abundance_model_rows.
  const auto exon_span = [&](int64_t edge) {
    const Exon* exon = find_in(exons, edge);
    return exon ? exon->span : EndExonSpan{};
  };

  ModelExonSpans out;
  const size_t n = db.transcripts.size();
  out.exon_sum.reserve(n);
  out.first.reserve(n);
  out.last.reserve(n);
  out.minus.reserve(n);
  for (const PostTranscript& transcript : db.transcripts) {
    int64_t sum = exon_length(transcript.start_exon);
    if (transcript.jn_path && !transcript.jn_path->empty()) {
      const std::string_view path = *transcript.jn_path;
      size_t start = 0;
      for (size_t item = 0;; ++item) {
        const size_t comma = path.find(',', start);
        const std::string_view piece = path.substr(start, comma == std::string_view::npos ? path.npos : comma - start);
        // The exons to add sit at the odd places: in "11,12,13" the pieces 11 and 13 are passed
        // over and exon 12 is added. Pieces are counted even when they do not parse, so the
        // alternation holds.
        if (item % 2 == 1)
          if (std::optional<int64_t> edge = parse_decimal(piece)) sum = sat_add(sum, exon_length(*edge));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
    // A single-exon model names the same exon as start and end, and it must count once.
    if (transcript.end_exon != transcript.start_exon) sum = sat_add(sum, exon_length(transcript.end_exon));
    const std::vector<int64_t> path = model_edge_path(transcript);
    // A gene may hold models on both strands: a model is trimmed along the
    // strand of the first known exon of its path, its gene's when none is.
    const bool* gene = find_in(gene_minus, transcript.gene_id);
    // A gene that is not in the table counts as plus unless an exon of the path says otherwise.
    bool minus = gene != nullptr && *gene;
    for (const int64_t edge : path) {
      if (const Exon* exon = find_in(exons, edge)) {
        minus = exon->minus;
        break;
      }
    }
    out.exon_sum.push_back(sum);
    out.first.push_back(exon_span(path.front()));
    out.last.push_back(exon_span(path.back()));
    out.minus.push_back(minus ? 1 : 0);
  }
  return out;
}

IntMap<int64_t> abundance_model_rows(const PostDB& db, const IntMap<TssTesInfo>& info) {
  return abundance_model_rows(db, model_exons(db), info);
}

// Starts from the summed exon length and takes off what lies between each outer end and its site.
// Models without an entry in info keep the full sum.
IntMap<int64_t> abundance_model_rows(const PostDB& db, const ModelExonSpans& exons, const IntMap<TssTesInfo>& info) {
  IntMap<int64_t> lengths;
  lengths.reserve(db.transcripts.size());
  for (size_t row = 0; row < db.transcripts.size() && row < exons.exon_sum.size(); ++row) {
    const int64_t id = db.transcripts[row].transcript_id;
    const int64_t sum = exons.exon_sum[row];
    const TssTesInfo* ends = find_in(info, id);
    if (ends == nullptr) {
      lengths[id] = sum;
      continue;
    }
    const EndExonSpan& first = exons.first[row];
    const EndExonSpan& last = exons.last[row];
    int64_t trim = 0;
    if (!exons.minus[row]) {
      // On the plus strand the first exon begins at its low end. Exon 100 to 300 with a TSS at 150
      // loses 50 of its 201 bases and keeps 151. A site on the outer edge or outside the exon
      // trims nothing.
      if (ends->tss_site && first.present && first.low < *ends->tss_site && *ends->tss_site <= first.high)
        trim = sat_sub(*ends->tss_site, first.low);
      // The other end mirrors this: a last exon 500 to 700 with its poly(A) site at 650 loses
      // another 50.
      if (ends->polya_site && last.present && last.low <= *ends->polya_site && *ends->polya_site < last.high)
        trim = sat_add(trim, sat_sub(last.high, *ends->polya_site));
    } else {
      // On the minus strand transcription runs downwards, so the first exon is trimmed from its
      // high end: 900 to 1000 with a TSS at 980 loses 20.
      if (ends->tss_site && first.present && first.low <= *ends->tss_site && *ends->tss_site < first.high)
        trim = sat_sub(first.high, *ends->tss_site);
      if (ends->polya_site && last.present && last.low < *ends->polya_site && *ends->polya_site <= last.high)
        trim = sat_add(trim, sat_sub(*ends->polya_site, last.low));
    }
    // Both trims can fall on one exon and overlap. A single plus-strand exon 100 to 200 with TSS
    // 180 and poly(A) site 120 gives 80 + 80 = 160, more than its 101 bases, so the length is held
    // at 1.
    lengths[id] = trim < 1 ? sum : std::max<int64_t>(sat_sub(sum, trim), 1);
  }
  return lengths;
}

// The order matters: check the paths and take the locks, read the whitelist, derive end sites and
// lengths, count the reads, quantify, write, commit. The values written are those of the
// hypergraph if it yields a table, else of the EM if wanted, else the read counts.
Result<std::string> post_abundance(const PostDB& db, const AbundanceOptions& options) {
  auto stage_start = std::chrono::steady_clock::now();
  const auto stage_done = [&](const char* stage) {
    const auto now = std::chrono::steady_clock::now();
    log_debug("[Post] Abundance: {} in {} ms", stage,
              std::chrono::duration_cast<std::chrono::milliseconds>(now - stage_start).count());
    stage_start = now;
  };
  ReselectionState state;
  {
    // With hypergraph quantification the whitelist may be rewritten in place.
    const bool listed = options.whitelist_file && file_exists(*options.whitelist_file);
    std::vector<std::string> outputs{options.output_prefix + "_quilvane_abundance" + (listed ? "_filtered" : "") +
                                     ".tsv"};
    std::vector<std::string> inputs;
    if (options.whitelist_file) {
      // Read first and rewritten after, the whitelist is an input and an
      // output at once: its collision with the table is named by their roles.
      if (listed && options.quant_hypergraph && same_file(name_file(outputs[0]), name_file(*options.whitelist_file)))
        return CoreError::make(ErrorKind::Configuration,
                               strfmt("the output table {} is the same file as the input whitelist {}", outputs[0],
                                      *options.whitelist_file));
      // When the passes may rewrite the whitelist, it is declared as an output together with its
      // unread table; otherwise it is declared as an input.
      if (listed && options.quant_hypergraph) {
        outputs.push_back(*options.whitelist_file);
        outputs.push_back(*options.whitelist_file + ".unread.tsv");
      } else {
        inputs.push_back(*options.whitelist_file);
      }
      inputs.push_back(*options.whitelist_file + ".siblings.tsv");
    }
    // A whitelist rewritten here gets its ".unread.tsv" beside it.
    std::vector<std::string> named_after;
    if (listed && options.quant_hypergraph) named_after.push_back(*options.whitelist_file);
    QV_ASSIGN_OR_RETURN(CheckedOutputs checked, check_step_outputs(db, outputs, std::move(inputs),
                                                                   OutputDemands{.with_side_files = named_after}));
    // Done before the whitelist is read, since the passes may rewrite that same file later on.
    QV_TRY(take_step_locks(db, state.outputs, std::move(checked)));
  }
  QV_ASSIGN_OR_RETURN(state.whitelist, read_optional_whitelist(options.whitelist_file));
  if (state.whitelist) {
    state.info = collect_tss_tes_info(db, *state.whitelist);
  } else {
    IntSet every;
    for (const PostTranscript& transcript : db.transcripts) every.insert(transcript.transcript_id);
    state.info = collect_tss_tes_info(db, every);
  }
  // Kept in state because the spans do not depend on the whitelist, so lengths can be recomputed
  // from them after it shrinks.
  state.exons = model_exons(db);
  state.lengths = abundance_model_rows(db, state.exons, state.info);
  stage_done("end sites and model lengths");
  const FracAGate gate = build_frac_a_gate(db, options.frac_a_annotated_end_window, options.max_frac_a);
  // Counted with the whitelist as read. If the passes remove ids, their counts remain here, and
  // write_table leaves those rows out.
  const ReadCountTable read_counts = count_reads(db, options, state.whitelist, gate);
  stage_done("read counts");

  // quant_reassign has an effect only together with quant_requires_end_support.
  const bool em_wanted = options.quant_requires_end_support && options.quant_reassign;
  std::optional<DatasetCounts> quantified;
  std::optional<QuantReads> quant_reads;
  if (options.quant_hypergraph) {
    // Loaded once and kept, so the EM can reuse the reads if the hypergraph yields nothing.
    QV_ASSIGN_OR_RETURN(quant_reads, quant_reads_of(db));
    // An error ends the step here, while an empty optional is no failure and lets the fallback
    // below take over.
    QV_ASSIGN_OR_RETURN(quantified, hypergraph_passes(db, options.whitelist_file, state, gate, read_counts,
                                                      *quant_reads, em_wanted ? "the EM" : "the read counts"));
  }
  if (!quantified && em_wanted) {
    if (!quant_reads) {
      QV_ASSIGN_OR_RETURN(quant_reads, quant_reads_of(db));
    }
    QV_ASSIGN_OR_RETURN(quantified, em_counts(db, options, state.whitelist, gate, read_counts, *quant_reads));
  }

  stage_done(options.quant_hypergraph ? "hypergraph quantification" : "quantification");
  // Has to name the same file as the path checked and locked at the start, where the suffix
  // depends on the whitelist file being found.
  const std::string path =
      options.output_prefix + "_quilvane_abundance" + (state.whitelist ? "_filtered" : "") + ".tsv";
  size_t rows = 0;
  // The whitelist and lengths are taken from state after quantification, since the passes may have
  // changed both.
  QV_TRY(write_table(db, path, state.whitelist, state.lengths, quantified ? &*quantified : nullptr, read_counts,
                     rows, state.outputs));
  // The commit comes last: a failure above returns before it, so a table written in part does not
  // take its final name.
  QV_TRY(state.outputs.commit());
  stage_done("table");
  log_info("[Post] Abundance: {} transcripts × {} datasets → {}", rows, db.datasets.size(), path);
  return path;
}

}  // namespace quilvane
