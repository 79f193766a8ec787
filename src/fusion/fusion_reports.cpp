// The text reports of fusion calling: the two-part table with its BEDPE
// file, the multi-segment table, the model and read tables and the fusion
// isoform GTF; and the partner-key operations they read partners through.
#include <charconv>
#include <cstdio>

#include "core/gtf_values.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "fusion/fusion.h"

namespace quilvane {

namespace {

// Zeros pad the number to at least six digits: ('F', 1) gives F000001. A longer number widens the
// id.
std::string numbered(char letter, size_t number) {
  char text[32];
  std::snprintf(text, sizeof(text), "%c%06zu", letter, number);
  return text;
}

const char* flag(bool value) { return value ? "true" : "false"; }

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// The first four fields of a partner key; a shorter key is a broken invariant of calling.
Result<std::vector<std::string>> partner_fields(const std::vector<std::string>& keys, uint32_t partner) {
  // The index is tested first because split_partner_key looks the key up without a check.
  if (partner >= keys.size())
    return CoreError::make(ErrorKind::DatabaseIntegrity, strfmt("fusion partner {} has no key", partner));
  std::vector<std::string> fields = split_partner_key(keys, partner);
  // Callers read fields 0 to 3 (gene id, gene name, chromosome, strand) by index without testing
  // again.
  if (fields.size() < 4)
    return CoreError::make(ErrorKind::DatabaseIntegrity, strfmt("fusion partner key {} has {} fields", partner,
                                                                fields.size()));
  return fields;
}

// One cell per dataset in the order of `datasets`, each led by its own tab; a dataset absent from
// the counts gives 0. The header has to be built from the same list.
std::string dataset_counts(const std::map<std::string, uint64_t>& counts, const std::vector<std::string>& datasets) {
  std::string out;
  for (const std::string& dataset : datasets) {
    auto found = counts.find(dataset);
    out += strfmt("\t{}", found == counts.end() ? uint64_t{0} : found->second);
  }
  return out;
}

// Takes the 5' partner of the first junction and then the 3' partner of every junction, so k
// junctions give k + 1 partners: A>B and B>C give A, B, C. The candidate indexes are used
// unchecked, so check_constituents has to come first.
std::vector<uint32_t> multi_partner_chain(const MultiSegmentFusion& fusion, const std::vector<FusionCandidate>& candidates) {
  std::vector<uint32_t> chain;
  if (fusion.constituents.empty()) return chain;
  chain.push_back(candidates[fusion.constituents.front()].partner_5p);
  for (size_t c : fusion.constituents) chain.push_back(candidates[c].partner_3p);
  return chain;
}

// Guards the indexing done by multi_partner_chain and the report loops. Two junctions need at
// least three entries in both `blocks` and `chain_reads`, one for each part.
Status check_constituents(const MultiSegmentFusion& fusion, size_t candidates) {
  for (size_t c : fusion.constituents)
    if (c >= candidates)
      return CoreError::make(ErrorKind::DatabaseIntegrity, strfmt("fusion junction candidate {} out of range", c));
  if (fusion.constituents.empty() || fusion.blocks.size() < fusion.constituents.size() + 1 ||
      fusion.chain_reads.size() < fusion.constituents.size() + 1)
    return CoreError::make(ErrorKind::DatabaseIntegrity, "multi-segment fusion with fewer parts than junctions");
  return ok_status();
}

// Writes, for each isoform, one transcript record per part that has blocks, followed by its exons.
// An isoform may cover only a run of the chain, beginning at `first_part`.
Status write_fusion_transcript_gtf(const std::vector<std::string>& keys, TextWriter& writer, const std::string& fusion_id,
                                   const std::vector<uint32_t>& chain, const std::string& filter,
                                   const std::vector<FusionIsoform>& isoforms) {
  std::vector<std::string> names;
  for (uint32_t partner : chain) {
    QV_ASSIGN_OR_RETURN(std::vector<std::string> fields, partner_fields(keys, partner));
    names.push_back(fields[1]);
  }
  const std::string fusion_genes = join(names, "::");
  for (const FusionIsoform& isoform : isoforms) {
    // Complete means that the isoform covers the whole chain: with three partners, an isoform that
    // starts at part index 1 and has two parts is written as false.
    const bool complete = isoform.first_part == 0 && isoform.part_blocks.size() == chain.size();
    // Declared outside the part loop so that numbering runs on across parts: two exons in the
    // first part and three in the second get 1-2 and 3-5.
    size_t exon_number = 0;
    for (size_t k = 0; k < isoform.part_blocks.size(); ++k) {
      const size_t i = isoform.first_part + k;
      if (i >= chain.size())
        return CoreError::make(ErrorKind::DatabaseIntegrity, "fusion isoform part outside its fusion");
      QV_ASSIGN_OR_RETURN(std::vector<std::string> fields, partner_fields(keys, chain[i]));
      const FusionBlocks& blocks = isoform.part_blocks[k];
      // A part without blocks writes nothing and uses up no exon number; front() and back() below
      // need at least one block.
      if (blocks.empty()) continue;
      // Parts can lie on different chromosomes and strands, so each gets its own transcript_id,
      // the isoform id plus the 1-based part; fusion_transcript_id ties them together. The closing
      // semicolon lets exon_number be appended.
      const std::string attributes = strfmt(
          "gene_id \"{}\"; transcript_id \"{}.{}\"; fusion_transcript_id \"{}\"; fusion_genes \"{}\"; part \"{}\"; "
          "parts \"{}\"; partner_gene_id \"{}\"; partner_gene_name \"{}\"; reads \"{}\"; complete \"{}\"; status \"{}\";",
          gtf_value(fusion_id), gtf_value(isoform.isoform_id), i + 1, gtf_value(isoform.isoform_id),
          gtf_value(fusion_genes), i + 1, chain.size(), gtf_value(fields[0]), gtf_value(fields[1]),
          isoform.reads, flag(complete), gtf_value(filter));
      QV_TRY(writer.write(strfmt("{}\tQuilvane\ttranscript\t{}\t{}\t.\t{}\t.\t{}\n", fields[2], blocks.front().first,
                                 blocks.back().second, fields[3], attributes)));
      // Blocks are in reference order, so a minus-strand part is walked backwards to number its
      // exons in transcript order: of 100-200 and 300-400, the block 300-400 comes first.
      const bool reversed = fields[3] == "-";
      for (size_t b = 0; b < blocks.size(); ++b) {
        const FusionBlock& block = reversed ? blocks[blocks.size() - 1 - b] : blocks[b];
        ++exon_number;
        QV_TRY(writer.write(strfmt("{}\tQuilvane\texon\t{}\t{}\t.\t{}\t.\t{} exon_number \"{}\";\n", fields[2],
                                   block.first, block.second, fields[3], attributes, exon_number)));
      }
    }
  }
  return ok_status();
}

}  // namespace

// ---------------------------------------------------------------------------
// Partner keys

std::string partner_key(const FusionGene& gene) {
  // The field order is a contract: fields 0 to 3 are read by position in the reports, 4 and 5 by
  // parse_partner_key_field. Nothing is escaped, so the split relies on ids and names without
  // tabs.
  return strfmt("{}\t{}\t{}\t{}\t{}\t{}", gene.gene_id, gene.gene_name, gene.chromosome, gene.plus_strand ? "+" : "-",
                gene.start, gene.end);
}

std::string format_blocks(const FusionBlocks& blocks) {
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += ',';
    out += strfmt("{}-{}", blocks[i].first, blocks[i].second);
  }
  return out;
}

// Splits at every tab and keeps empty fields, so positions stay fixed; an empty key gives one
// empty field. `partner` must be a valid index.
std::vector<std::string> split_partner_key(const std::vector<std::string>& keys, uint32_t partner) {
  std::vector<std::string> fields;
  std::string_view key = keys[partner];
  while (true) {
    const size_t tab = key.find('\t');
    fields.emplace_back(key.substr(0, tab));
    if (tab == std::string_view::npos) break;
    key.remove_prefix(tab + 1);
  }
  return fields;
}

// Gives exactly one text per partner, in order, with an empty one where the key has too few
// fields; this keeps joined columns the same length and lets a caller with one partner take
// element 0.
std::vector<std::string> collect_partner_fields(const std::vector<uint32_t>& partners,
                                                const std::vector<std::string>& keys, size_t field) {
  std::vector<std::string> out;
  for (uint32_t partner : partners) {
    std::vector<std::string> fields = split_partner_key(keys, partner);
    out.push_back(field < fields.size() ? fields[field] : std::string());
  }
  return out;
}

// The last two fields of the key, start and end, as numbers. A missing or malformed field gives 0
// rather than an error, so a caller cannot tell it from a real 0.
std::pair<int64_t, int64_t> parse_partner_key_field(const std::vector<std::string>& keys, uint32_t partner) {
  const std::vector<std::string> fields = split_partner_key(keys, partner);
  auto parse = [&](size_t i) -> int64_t {
    if (i >= fields.size()) return 0;
    std::string_view text = fields[i];
    // from_chars accepts a minus sign but no plus sign, so one plus is removed here. A digit must
    // follow it, or "+-5" would be read as -5.
    if (!text.empty() && text[0] == '+') {
      text.remove_prefix(1);
      if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole field: "12x" gives 0, and so does a value too large for 64
    // bits.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
  };
  return {parse(4), parse(5)};
}

// ---------------------------------------------------------------------------
// Reports

Result<uint64_t> write_two_part_reports(const std::string& prefix, uint64_t min_reads, const FusionCallResult& result,
                                        ReplacingFiles& staged) {
  QV_ASSIGN_OR_RETURN(TextWriter tsv, staged.add_text(prefix + "_quilvane_fusions.tsv"));
  std::string header =
      "fusion_id\tgene_id_5p\tgene_name_5p\tchrom_5p\tstrand_5p\tbreakpoint_5p\texon_boundary_5p\tgene_id_3p\t"
      "gene_name_3p\tchrom_3p\tstrand_3p\tbreakpoint_3p\texon_boundary_3p\tcategory\treads";
  for (const std::string& dataset : result.datasets) header += "\treads_" + dataset;
  header += "\tfilter\texample_reads\tisoforms\ttop_isoform\treads_split\n";
  QV_TRY(tsv.write(header));
  QV_ASSIGN_OR_RETURN(TextWriter bedpe, staged.add_text(prefix + "_quilvane_fusions.bedpe"));
  uint64_t passing = 0;
  for (size_t i = 0; i < result.candidates.size(); ++i) {
    const FusionCandidate& c = result.candidates[i];
    // Skipped candidates still use up their number, because the id comes from the position in the
    // full list: with the second of three below the threshold, the rows are F000001 and F000003.
    // The model and GTF reports number the same way, so ids match across them.
    if (c.reads < min_reads) continue;
    QV_ASSIGN_OR_RETURN(std::vector<std::string> five, partner_fields(result.partner_keys, c.partner_5p));
    QV_ASSIGN_OR_RETURN(std::vector<std::string> three, partner_fields(result.partner_keys, c.partner_3p));
    const std::string id = numbered('F', i + 1);
    std::string row = strfmt("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", id, five[0], five[1], five[2],
                             five[3], c.breakpoint_5p, flag(c.exon_boundary_5p), three[0], three[1], three[2], three[3],
                             c.breakpoint_3p, flag(c.exon_boundary_3p), c.category, c.reads);
    row += dataset_counts(c.reads_by_dataset, result.datasets);
    row += strfmt("\t{}\t{}\t{}\t{}\t{}\n", c.filter, join(c.example_reads, ","), c.isoforms.size(),
                  c.isoforms.empty() ? std::string() : c.isoforms.front().isoform_id, c.reads_split);
    QV_TRY(tsv.write(row));
    const bool pass = c.filter == "PASS";
    if (pass) ++passing;
    // BEDPE intervals are 0-based and half-open, so breakpoint 1000 becomes 999 and 1000.
    // Candidates filtered as in_multi_segment get a line too, but are not counted as passing.
    if (pass || c.filter == "in_multi_segment")
      QV_TRY(bedpe.write(strfmt("{}\t{}\t{}\t{}\t{}\t{}\t{}_{}--{}\t{}\t{}\t{}\n", five[2], c.breakpoint_5p - 1,
                                c.breakpoint_5p, three[2], c.breakpoint_3p - 1, c.breakpoint_3p, id, five[1], three[1],
                                c.reads, five[3], three[3])));
  }
  QV_TRY(bedpe.close());
  QV_TRY(tsv.close());
  return passing;
}

// One row per multi-segment fusion, whatever its read count: there is no threshold here. Returns
// how many rows have the filter PASS.
Result<uint64_t> write_multi_segment_report(const std::string& prefix, const FusionCallResult& result,
                                            ReplacingFiles& staged) {
  QV_ASSIGN_OR_RETURN(TextWriter out, staged.add_text(prefix + "_quilvane_fusions_multi.tsv"));
  std::string header =
      "fusion_id\tn_genes\tgene_ids\tgene_names\tchromosomes\tstrands\tbreakpoints\texon_boundaries\treads_spanning\t"
      "reads_compatible";
  for (const std::string& dataset : result.datasets) header += "\treads_" + dataset;
  header += "\tfilter\texample_reads\tisoforms\ttop_isoform\n";
  QV_TRY(out.write(header));
  uint64_t passing = 0;
  for (size_t m = 0; m < result.multi_segment_fusions.size(); ++m) {
    const MultiSegmentFusion& fusion = result.multi_segment_fusions[m];
    QV_TRY(check_constituents(fusion, result.candidates.size()));
    const std::vector<uint32_t> chain = multi_partner_chain(fusion, result.candidates);
    // collect_partner_fields looks keys up unchecked, so the partners of the chain are tested
    // before the row is built.
    for (uint32_t partner : chain)
      if (partner >= result.partner_keys.size())
        return CoreError::make(ErrorKind::DatabaseIntegrity, strfmt("fusion partner {} has no key", partner));
    std::vector<std::string> breakpoints, boundaries;
    for (size_t c : fusion.constituents) {
      const FusionCandidate& candidate = result.candidates[c];
      const std::string chrom5 = collect_partner_fields({candidate.partner_5p}, result.partner_keys, 2)[0];
      const std::string chrom3 = collect_partner_fields({candidate.partner_3p}, result.partner_keys, 2)[0];
      breakpoints.push_back(strfmt("{}:{}>{}:{}", chrom5, candidate.breakpoint_5p, chrom3, candidate.breakpoint_3p));
      // Tells which sides of the junction lie on an exon boundary; "both" has to be tested first,
      // or such a junction would be reported as 5p.
      boundaries.push_back(candidate.exon_boundary_5p && candidate.exon_boundary_3p ? "both"
                           : candidate.exon_boundary_5p                             ? "5p"
                           : candidate.exon_boundary_3p                             ? "3p"
                                                                                    : "neither");
    }
    // Gene columns have one entry per part, joined by "::", and junction columns one fewer, joined
    // by ";". n_genes counts parts, so a gene that occurs twice in the chain counts twice.
    std::string row =
        strfmt("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", numbered('M', m + 1), chain.size(),
               join(collect_partner_fields(chain, result.partner_keys, 0), "::"),
               join(collect_partner_fields(chain, result.partner_keys, 1), "::"),
               join(collect_partner_fields(chain, result.partner_keys, 2), "::"),
               join(collect_partner_fields(chain, result.partner_keys, 3), "::"), join(breakpoints, ";"),
               join(boundaries, ";"), fusion.reads_spanning, fusion.reads_compatible);
    row += dataset_counts(fusion.reads_by_dataset, result.datasets);
    row += strfmt("\t{}\t{}\t{}\t{}\n", fusion.filter, join(fusion.example_reads, ","), fusion.isoforms.size(),
                  fusion.isoforms.empty() ? std::string() : fusion.isoforms.front().isoform_id);
    QV_TRY(out.write(row));
    if (fusion.filter == "PASS") ++passing;
  }
  QV_TRY(out.close());
  return passing;
}

// Fills both tables in one pass: first the two-part candidates that reach the threshold, then all
// multi-segment fusions, which have none.
Status write_model_and_read_reports(const std::string& prefix, uint64_t min_reads, const FusionCallResult& result,
                                    ReplacingFiles& staged) {
  QV_ASSIGN_OR_RETURN(TextWriter models, staged.add_text(prefix + "_quilvane_fusion_models.tsv"));
  QV_ASSIGN_OR_RETURN(TextWriter reads, staged.add_text(prefix + "_quilvane_fusion_reads.tsv"));
  QV_TRY(models.write("fusion_id\tpart\tgene_id\tgene_name\tchromosome\tstrand\tblocks\tjunction_breakpoints\treads\t"
                      "chain_reads\tfilter\n"));
  QV_TRY(reads.write("fusion_id\tdataset\tread_name\n"));
  auto model_row = [&](const std::string& id, size_t part, uint32_t partner, const FusionBlocks& blocks,
                       const std::string& junctions, uint64_t read_count, uint64_t chain_reads,
                       const std::string& filter) -> Status {
    QV_ASSIGN_OR_RETURN(std::vector<std::string> fields, partner_fields(result.partner_keys, partner));
    return models.write(strfmt("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", id, part, fields[0], fields[1], fields[2],
                               fields[3], format_blocks(blocks), junctions, read_count, chain_reads, filter));
  };
  for (size_t i = 0; i < result.candidates.size(); ++i) {
    const FusionCandidate& c = result.candidates[i];
    if (c.reads < min_reads) continue;
    const std::string id = numbered('F', i + 1);
    // The read count is that of the fusion and repeats on both rows, while chain_reads belongs to
    // the part.
    QV_TRY(model_row(id, 1, c.partner_5p, c.blocks_5p, strfmt("{}", c.breakpoint_5p), c.reads, c.chain_reads_5p,
                     c.filter));
    QV_TRY(model_row(id, 2, c.partner_3p, c.blocks_3p, strfmt("{}", c.breakpoint_3p), c.reads, c.chain_reads_3p,
                     c.filter));
    for (const DatasetRead& read : c.supporting_reads)
      QV_TRY(reads.write(strfmt("{}\t{}\t{}\n", id, read.first, read.second)));
  }
  for (size_t m = 0; m < result.multi_segment_fusions.size(); ++m) {
    const MultiSegmentFusion& fusion = result.multi_segment_fusions[m];
    QV_TRY(check_constituents(fusion, result.candidates.size()));
    const std::string id = numbered('M', m + 1);
    const std::vector<uint32_t> chain = multi_partner_chain(fusion, result.candidates);
    const size_t k = fusion.constituents.size();
    // Runs to k inclusive because k junctions separate k + 1 parts; check_constituents has made
    // sure that `blocks` and `chain_reads` reach that far.
    for (size_t p = 0; p <= k; ++p) {
      std::string junctions;
      // An end part touches one junction and an inner part two. With two junctions, part 1 shows
      // the first 5' breakpoint, part 2 the first 3' and the second 5' breakpoint, and part 3 the
      // second 3' breakpoint.
      if (p == 0) junctions = strfmt("{}", result.candidates[fusion.constituents[0]].breakpoint_5p);
      else if (p == k) junctions = strfmt("{}", result.candidates[fusion.constituents[k - 1]].breakpoint_3p);
      else
        junctions = strfmt("{};{}", result.candidates[fusion.constituents[p - 1]].breakpoint_3p,
                           result.candidates[fusion.constituents[p]].breakpoint_5p);
      QV_TRY(model_row(id, p + 1, chain[p], fusion.blocks[p], junctions, fusion.reads_spanning, fusion.chain_reads[p],
                       fusion.filter));
    }
    for (const DatasetRead& read : fusion.spanning_reads)
      QV_TRY(reads.write(strfmt("{}\t{}\t{}\n", id, read.first, read.second)));
  }
  QV_TRY(models.close());
  QV_TRY(reads.close());
  return ok_status();
}

// Both kinds of fusion go through one writer: a two-part candidate is passed as a chain of two
// partners. A fusion without isoforms leaves no records.
Status write_fusion_isoform_gtf(const std::string& prefix, uint64_t min_reads, const FusionCallResult& result,
                                ReplacingFiles& staged) {
  QV_ASSIGN_OR_RETURN(TextWriter out, staged.add_text(prefix + "_quilvane_fusion_isoforms.gtf"));
  QV_TRY(out.write("##description: Quilvane fusion transcripts; one transcript record per part, exons numbered along "
                   "the fusion\n"));
  for (size_t i = 0; i < result.candidates.size(); ++i) {
    const FusionCandidate& c = result.candidates[i];
    if (c.reads < min_reads) continue;
    QV_TRY(write_fusion_transcript_gtf(result.partner_keys, out, numbered('F', i + 1), {c.partner_5p, c.partner_3p},
                                       c.filter, c.isoforms));
  }
  for (size_t m = 0; m < result.multi_segment_fusions.size(); ++m) {
    const MultiSegmentFusion& fusion = result.multi_segment_fusions[m];
    QV_TRY(check_constituents(fusion, result.candidates.size()));
    QV_TRY(write_fusion_transcript_gtf(result.partner_keys, out, numbered('M', m + 1),
                                       multi_partner_chain(fusion, result.candidates), fusion.filter, fusion.isoforms));
  }
  return out.close();
}

}  // namespace quilvane
