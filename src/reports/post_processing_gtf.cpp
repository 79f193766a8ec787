// The GTF of the reported models: a gene line, then per transcript its line
// and its exon lines, the first and last exon moved to the ends the reads
// give unless the known-end rule keeps an annotated end.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "core/logger.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "reports/post_processing_reports.h"

namespace quilvane {

bool keep_annotated_end(const PostDB& db, int64_t transcript_id, const KnownEndParams& params, int64_t site,
                        int64_t annotated_end, int direction, std::optional<std::string_view> label,
                        double fraction) {
  if (!db.dicts.known_tx.contains(transcript_id)) return false;
  if (params.known_ends_as_annotated) return true;
  // The kept-form set, then the read-end set.
  if (db.aux_sets[0].contains(transcript_id)) return true;
  if (db.aux_sets[1].contains(transcript_id)) return false;
  // Wide arithmetic: a damaged table may hold positions near the 64-bit limits.
  const __int128 difference = static_cast<__int128>(site) - annotated_end;
  const __int128 outward = difference * direction;
  const __int128 distance = difference < 0 ? -difference : difference;
  if (params.known_end_snap > 0 && distance <= params.known_end_snap) return true;
  if (label && -outward > 100 && *label != "intergenic" && *label != "five_prime_utr") return true;
  if (params.known_end_max_extension <= 0) return false;
  return outward > params.known_end_max_extension && fraction < params.known_end_extension_min_fraction;
}

namespace {

// `key "value";`, a blank before every attribute but the first.
void append_attribute(std::string& out, std::string_view key, std::string_view value) {
  if (out.back() != '\t') out += ' ';
  out += key;
  out += " \"";
  append_gtf_value(out, value);
  out += "\";";
}

void append_attribute(std::string& out, std::string_view key, int64_t value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  append_attribute(out, key, std::string_view(digits, static_cast<size_t>(end - digits)));
}

// Columns 1 to 8 of a line.
void append_columns(std::string& out, std::string_view chromosome, std::string_view feature, int64_t start,
                    int64_t end, std::string_view strand) {
  out += chromosome;
  out += "\tQuilvane\t";
  out += feature;
  out += '\t';
  append_number(out, start);
  out += '\t';
  append_number(out, end);
  out += "\t.\t";
  out += strand;
  out += "\t.\t";
}

std::string_view text_or(const IntMap<std::string>& table, int64_t id, std::string_view fallback) {
  auto found = table.find(id);
  return found == table.end() ? fallback : std::string_view(found->second);
}

struct Span {
  int64_t low = 0;
  int64_t high = 0;
};

struct ExonEdge {
  Span span;
  bool minus = false;  // the edge's own strand
};

// The selected transcripts of one gene on one chromosome: one gene line and
// the lines of these transcripts.
struct GeneOnChromosome {
  int64_t gene_id = 0;
  std::string_view chromosome;
  std::vector<const PostTranscript*> transcripts;
};

}  // namespace

Result<std::string> post_gtf(const PostDB& db, const std::string& output_prefix,
                             const std::optional<std::string>& whitelist_file, double known_end_extension_min_fraction,
                             bool observed_only, int64_t known_end_snap, int64_t known_end_max_extension,
                             bool known_ends_as_annotated) {
  const KnownEndParams params{known_end_snap, known_end_max_extension, known_end_extension_min_fraction,
                              known_ends_as_annotated};
  const std::string path = output_prefix + "_quilvane.gtf";
  QV_ASSIGN_OR_RETURN(
      CheckedOutputs checked,
      check_step_outputs(db, {path}, whitelist_file ? std::vector{*whitelist_file} : std::vector<std::string>()));

  // 1. Selection.
  QV_ASSIGN_OR_RETURN(std::optional<IntSet> whitelist, read_optional_whitelist(whitelist_file));
  std::optional<IntSet> observed;
  if (!whitelist && observed_only) {
    observed.emplace();
    for (const PostObservedRead& read : db.observed_reads) observed->insert(read.transcript_id);
  }
  const IntSet* selection = whitelist ? &*whitelist : observed ? &*observed : nullptr;

  // 2. Exon spans by edge id, with the strand of each exon.
  IntMap<ExonEdge> exon_spans;
  exon_spans.reserve(db.edges.size());
  auto position_of = [&](int64_t location) {
    auto found = db.location_positions.find(location);
    return found == db.location_positions.end() ? int64_t{0} : found->second;
  };
  for (const PostEdge& edge : db.edges) {
    if (edge.edge_type != "exon") continue;
    const int64_t a = position_of(edge.v1);
    const int64_t b = position_of(edge.v2);
    exon_spans.emplace(edge.edge_id,
                       ExonEdge{Span{std::min(a, b), std::max(a, b)}, normalize_strand(edge.strand) == "-"});
  }

  // 3. Gene groups, ascending gene id, transcripts in table order.
  std::map<int64_t, std::vector<const PostTranscript*>> groups;
  IntSet grouped;
  size_t selected = 0;
  for (const PostTranscript& transcript : db.transcripts) {
    if (selection != nullptr && !selection->contains(transcript.transcript_id)) continue;
    groups[transcript.gene_id].push_back(&transcript);
    grouped.insert(transcript.transcript_id);
    ++selected;
  }

  // A gene id may name transcripts on several chromosomes (a pseudoautosomal
  // gene, a gene copied onto alternate contigs): each transcript is written on
  // its own, under a gene line on each, in order of first appearance.
  std::vector<GeneOnChromosome> parts;
  std::unordered_map<std::string_view, size_t> part_of;  // of the gene at hand
  for (const auto& [gene_id, transcripts] : groups) {
    part_of.clear();
    for (const PostTranscript* transcript : transcripts) {
      auto [found, added] = part_of.emplace(transcript->chromosome, parts.size());
      if (added) parts.push_back(GeneOnChromosome{gene_id, transcript->chromosome, {}});
      parts[found->second].transcripts.push_back(transcript);
    }
  }

  // 4. Read-derived ends, then the file.
  const IntMap<TssTesInfo> info = collect_tss_tes_info(db, grouped);
  ReplacingFiles staged;
  QV_TRY(take_step_locks(db, staged, std::move(checked)));
  QV_ASSIGN_OR_RETURN(TextWriter writer, staged.add_text(path));

  uint64_t lines = 0;
  std::string gene_line;
  std::string body;  // the part's transcript and exon lines, written after its gene line
  std::vector<std::optional<Span>> spans;
  for (const auto& [gene_id, chromosome, transcripts] : parts) {
    auto gene_entry = db.gene_index.find(gene_id);
    if (gene_entry == db.gene_index.end()) continue;
    const PostGene& gene = db.genes[gene_entry->second];
    const std::string gene_strand = normalize_strand(gene.strand);
    const std::string gene_text = format_gene_id(db, gene_id, db.dicts.gene_id);
    const std::string_view gene_name = text_or(db.dicts.gene_name, gene_id, gene_text);

    // On the gene row's chromosome the gene line starts from the row; on
    // another, from that chromosome's transcripts alone, the strand the first one's.
    const bool row_here = chromosome == gene.chromosome;
    int64_t gene_start = row_here ? gene.start : INT64_MAX;
    int64_t gene_end = row_here ? gene.end : INT64_MIN;
    std::string_view line_strand = gene_strand;
    body.clear();
    for (const PostTranscript* transcript : transcripts) {
      const int64_t id = transcript->transcript_id;
      const std::string transcript_text = format_transcript_id(db, id, db.dicts.tx_id);
      const std::string_view transcript_name = text_or(db.dicts.tx_name, id, transcript_text);
      const std::vector<int64_t> path_edges = model_edge_path(*transcript);
      auto info_entry = info.find(id);
      const TssTesInfo* ends = info_entry == info.end() ? nullptr : &info_entry->second;

      // A gene may hold transcripts on both strands: a transcript's lines take
      // the strand of its exons, the gene's when it has none.
      bool minus = gene_strand == "-";
      for (const int64_t edge : path_edges) {
        if (auto found = exon_spans.find(edge); found != exon_spans.end()) {
          minus = found->second.minus;
          break;
        }
      }
      const std::string_view strand = minus ? "-" : "+";
      if (!row_here && transcript == transcripts.front()) line_strand = strand;

      // The exon spans of the path, the first and last moved to the read ends.
      spans.assign(path_edges.size(), std::nullopt);
      const size_t last = path_edges.size() - 1;
      for (size_t i = 0; i < path_edges.size(); ++i) {
        auto found = exon_spans.find(path_edges[i]);
        if (found == exon_spans.end()) continue;
        Span span = found->second.span;
        if (ends != nullptr) {
          const std::optional<std::string_view> label =
              ends->tss_feature ? std::optional<std::string_view>(*ends->tss_feature) : std::nullopt;
          if (i == 0 && ends->tss_site) {
            const int64_t site = *ends->tss_site;
            if (!minus && site <= span.high &&
                !keep_annotated_end(db, id, params, site, span.low, -1, label, ends->tss_fraction))
              span.low = site;
            if (minus && site >= span.low &&
                !keep_annotated_end(db, id, params, site, span.high, +1, label, ends->tss_fraction))
              span.high = site;
          }
          if (i == last && ends->polya_site) {
            const int64_t site = *ends->polya_site;
            if (!minus && site >= span.low &&
                !keep_annotated_end(db, id, params, site, span.high, +1, std::nullopt, ends->polya_fraction))
              span.high = site;
            if (minus && site <= span.high &&
                !keep_annotated_end(db, id, params, site, span.low, -1, std::nullopt, ends->polya_fraction))
              span.low = site;
          }
        }
        spans[i] = span;
      }
      int64_t start = std::min(transcript->start_pos, transcript->end_pos);
      int64_t end = std::max(transcript->start_pos, transcript->end_pos);
      bool first_span = true;
      for (const std::optional<Span>& span : spans) {
        if (!span) continue;
        start = first_span ? span->low : std::min(start, span->low);
        end = first_span ? span->high : std::max(end, span->high);
        first_span = false;
      }
      // The gene line must contain what is written under it: read ends and
      // novel models may reach beyond the stored gene extent.
      gene_start = std::min(gene_start, start);
      gene_end = std::max(gene_end, end);

      append_columns(body, chromosome, "transcript", start, end, strand);
      append_attribute(body, "gene_id", gene_text);
      append_attribute(body, "transcript_id", transcript_text);
      append_attribute(body, "gene_name", gene_name);
      append_attribute(body, "transcript_name", transcript_name);
      append_attribute(body, "transcript_type", text_or(db.dicts.tx_type, id, "lncRNA"));
      append_attribute(body, "transcript_status", text_or(db.dicts.tx_status, id, "NOVEL"));
      append_attribute(body, "quilvane_gene", gene_id);
      append_attribute(body, "quilvane_transcript", id);
      if (auto variant = db.end_variants.find(id); variant != db.end_variants.end() && variant->second.parent_id != id) {
        if (auto parent = db.dicts.tx_id.find(variant->second.parent_id); parent != db.dicts.tx_id.end())
          append_attribute(body, "variant_of", parent->second);
      }
      if (ends != nullptr && ends->tss_site) {
        append_attribute(body, "tss_site", *ends->tss_site);
        append_attribute(body, "tss_Feature", ends->tss_feature.value_or("exon"));
      }
      if (ends != nullptr && ends->polya_site) {
        append_attribute(body, "polyA_site", *ends->polya_site);
        append_attribute(body, "polyA_Feature", ends->polya_feature.value_or("exon"));
        if (ends->polya_signal) append_attribute(body, "polyA_signal", *ends->polya_signal);
      }
      body += '\n';
      ++lines;

      for (size_t i = 0; i < spans.size(); ++i) {
        if (!spans[i]) continue;
        append_columns(body, chromosome, "exon", spans[i]->low, spans[i]->high, strand);
        append_attribute(body, "gene_id", gene_text);
        append_attribute(body, "transcript_id", transcript_text);
        append_attribute(body, "gene_name", gene_name);
        append_attribute(body, "transcript_name", transcript_name);
        append_attribute(body, "exon_number", static_cast<int64_t>(i + 1));
        append_attribute(body, "quilvane_gene", gene_id);
        append_attribute(body, "quilvane_transcript", id);
        append_attribute(body, "quilvane_exon", path_edges[i]);
        body += '\n';
        ++lines;
      }
    }

    gene_line.clear();
    append_columns(gene_line, chromosome, "gene", gene_start, gene_end, line_strand);
    append_attribute(gene_line, "gene_id", gene_text);
    append_attribute(gene_line, "gene_name", gene_name);
    append_attribute(gene_line, "gene_type", text_or(db.dicts.gene_type, gene_id, "lncRNA"));
    append_attribute(gene_line, "gene_status", text_or(db.dicts.gene_status, gene_id, "NOVEL"));
    append_attribute(gene_line, "quilvane_gene", gene_id);
    gene_line += '\n';
    ++lines;
    QV_TRY(writer.write(gene_line));
    QV_TRY(writer.write(body));
  }

  // A failed final flush is a failed GTF: no path and no log line.
  QV_TRY(writer.close());
  QV_TRY(staged.commit());
  log_info("[Post] GTF: {} lines ({} genes, {} transcripts) → {}", lines, groups.size(), selected, path);
  return path;
}

}  // namespace quilvane
