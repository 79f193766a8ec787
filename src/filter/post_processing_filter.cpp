// post_filter's driver: the set-up every rule shares, the run order, the
// decision rows and the tables written at the end.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/engine_config.h"
#include "core/logger.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "filter/admission_step.h"
#include "filter/post_filter.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// Read predicates and small helpers
// ---------------------------------------------------------------------------

bool is_phased_read(const PostObservedRead& read) {
  // An unknown internal-priming answer counts as not primed. build_decision_rows repeats these
  // tests inline and adds the frac-A gate, so a change here has to be made there too.
  return read.is_cluster_supported() && read.tss_site() && read.polya_site() &&
         !read.is_internal_priming().value_or(false);
}

bool is_promoter_feature(std::optional<std::string_view> feature) {
  return feature && (*feature == "five_prime_utr" || *feature == "intergenic");
}

bool is_tailed(const PostObservedRead& read) {
  // A present length settles the answer even at zero: length 0 with a soft clip of 12 is not
  // tailed. The soft clip is read only when the length is absent, and with neither the read counts
  // as untailed.
  if (const std::optional<int64_t> length = read.polya_length()) return *length > 0;
  if (const std::optional<int64_t> softclip = read.polya_softclip()) return *softclip > 0;
  return false;
}

// Pieces that do not parse are skipped without an error, while order and duplicates are kept:
// "12,,x,+7,-3" gives 12, 7, -3. Absent and empty text both give an empty list.
std::vector<int64_t> parse_junction_list(const std::optional<std::string>& jn_path) {
  std::vector<int64_t> ids;
  if (!jn_path) return ids;
  std::string_view rest = *jn_path;
  while (true) {
    const size_t comma = rest.find(',');
    // Without a further comma the count is npos, which takes the whole remainder as the last
    // piece.
    std::string_view piece = rest.substr(0, comma);
    // from_chars takes no leading "+", which the ids may carry.
    if (piece.size() > 1 && piece[0] == '+' && piece[1] != '-' && piece[1] != '+') piece.remove_prefix(1);
    int64_t id = 0;
    const auto parsed = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    // The end pointer must reach the end of the piece, or "12a" would be accepted as 12. Values
    // outside 64 bits fail through the error code, and blanks are not skipped, so " 7" is dropped
    // as well.
    if (!piece.empty() && parsed.ec == std::errc() && parsed.ptr == piece.data() + piece.size()) ids.push_back(id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

// Every transcript gets an entry, with an empty list when it names no junction. If an id occurs in
// several rows, the last row's list wins.
IntMap<std::vector<int64_t>> build_model_junctions(const PostDB& db) {
  IntMap<std::vector<int64_t>> junctions;
  junctions.reserve(db.transcripts.size());
  for (const PostTranscript& transcript : db.transcripts)
    junctions.insert_or_assign(transcript.transcript_id, parse_junction_list(transcript.jn_path));
  return junctions;
}

// Collects the ids the lists name, then walks the edge table once and strikes each id off at its
// first row. With rows (5, intron) and (5, exon), edge 5 is not an exon, since the second row
// finds it already gone.
IntSet listed_exon_edges(const PostDB& db, const IntMap<std::vector<int64_t>>& junctions) {
  IntSet listed;
  for (const auto& [id, list] : junctions) listed.insert(list.begin(), list.end());
  IntSet exons;
  // Erased once seen: the first row of an id decides.
  for (const PostEdge& edge : db.edges)
    if (listed.erase(edge.edge_id) != 0 && edge.edge_type == "exon") exons.insert(edge.edge_id);
  return exons;
}

// Keeps the order of the remaining edges: list 3, 4, 5 with exon edge 4 becomes 3, 5. A model left
// without edges still has an entry, so lookups by model id behave as they do on the full lists.
IntMap<std::vector<int64_t>> intron_lists(const IntMap<std::vector<int64_t>>& junctions, const IntSet& exon_edges) {
  IntMap<std::vector<int64_t>> introns;
  introns.reserve(junctions.size());
  for (const auto& [id, list] : junctions) {
    std::vector<int64_t> kept;
    kept.reserve(list.size());
    for (const int64_t e : list)
      if (!exon_edges.contains(e)) kept.push_back(e);
    introns.emplace(id, std::move(kept));
  }
  return introns;
}

bool category_contains(const TextSet& categories, std::string_view text) {
  return !categories.empty() && categories.find(text) != categories.end();
}

// A `needed` of zero or below is reached by every key, even one without reads: counts 0, 4, 6 give
// 1 for needed 5 and 3 for needed 0.
int64_t SlotKeyCounts::keys_reaching(uint32_t slot, int64_t needed) const {
  int64_t reached = 0;
  for (uint32_t key = 0; key < keys; ++key) reached += reaches(get(slot, key), needed) ? 1 : 0;
  return reached;
}

// Walks the smaller side, the id set or the slots, and both ways give the same flags. Ids that no
// observed read names have no slot and are passed over.
std::vector<uint8_t> FilterRun::slot_flags(const IntSet& models) const {
  std::vector<uint8_t> flags(slot_model.size(), 0);
  if (models.size() < slot_model.size()) {
    for (const int64_t id : models)
      if (const uint32_t slot = slot_of(id); slot != kNoSlot) flags[slot] = 1;
  } else {
    for (size_t slot = 0; slot < slot_model.size(); ++slot) flags[slot] = models.contains(slot_model[slot]) ? 1 : 0;
  }
  return flags;
}

// These names are the values of the edit column in the siblings table.
const char* sibling_edit_text(SiblingEdit edit) {
  switch (edit) {
    case SiblingEdit::FirstLost: return "FirstLost";
    case SiblingEdit::LastLost: return "LastLost";
    case SiblingEdit::MicroexonSkip: return "MicroexonSkip";
    case SiblingEdit::Shifted: return "Shifted";
    case SiblingEdit::ExtraIntron: return "ExtraIntron";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

void build_junction_coords(const PostDB& db, FilterRun& run) {
  if (db.edges.empty()) return;
  IntMap<const PostEdge*> edges;
  edges.reserve(db.edges.size());
  // try_emplace keeps the first row of a repeated edge id. The map holds pointers into db.edges,
  // which does not change during the call.
  for (const PostEdge& edge : db.edges) edges.try_emplace(edge.edge_id, &edge);
  run.junction_coords.reserve(db.edges.size());
  for (const PostTranscript& transcript : db.transcripts) {
    for (const int64_t id : parse_junction_list(transcript.jn_path)) {
      // Coordinates already present are kept, including those put there before this call. An edge
      // that was skipped for want of a position is not recorded, so a later transcript naming it
      // tries again.
      if (run.junction_coords.contains(id)) continue;
      auto edge = edges.find(id);
      if (edge == edges.end()) continue;
      auto first = db.location_positions.find(edge->second->v1);
      auto second = db.location_positions.find(edge->second->v2);
      // Both vertices need a position; otherwise the edge stays out of the map instead of getting
      // a made-up coordinate.
      if (first == db.location_positions.end() || second == db.location_positions.end()) continue;
      // The chromosome is a view of the transcript row's text, so the database must outlive the
      // run. A strand other than "-" is recorded as not minus.
      run.junction_coords.emplace(
          id, JunctionCoord{transcript.chromosome, first->second, second->second, edge->second->strand == "-"});
    }
  }
}

namespace {

// Text numbers of the run's dataset names, resolved once per distinct text.
void map_datasets(const PostDB& db, FilterRun& run) {
  // Indexed by text number, not by read. With datasets "a" and "b", the text number of "b" maps to
  // 1, while a text that names no dataset stays at -1, which in_run_dataset tests for.
  run.dataset_of_text.assign(db.observed_texts.size(), -1);
  std::vector<uint8_t> seen(db.observed_texts.size(), 0);
  for (const PostObservedRead& read : db.observed_reads) {
    if (read.dataset == kNoText || seen[read.dataset]) continue;
    seen[read.dataset] = 1;
    const std::string_view name = db.text(read.dataset);
    // The binary search needs db.datasets in ascending order. It returns the first name not below
    // the text, which may be a different one, hence the equality test after it.
    auto found = std::lower_bound(db.datasets.begin(), db.datasets.end(), name,
                                  [](const std::string& a, std::string_view b) { return a < b; });
    if (found != db.datasets.end() && *found == name)
      run.dataset_of_text[read.dataset] = static_cast<int32_t>(found - db.datasets.begin());
  }
}

// Fills the state the rules share. The order matters: the exon edges come from the junction lists
// and the intron lists from both, the gate must exist before the read loop, and the dataset
// mapping must be done before in_run_dataset is asked.
void set_up(const PostDB& db, const FilterParams& params, FilterRun& run) {
  // With the parameter at 0 and three datasets in the run, the effective minimum is 3, that is,
  // support in all of them.
  run.min_datasets = params.min_datasets >= 1 ? params.min_datasets : static_cast<int64_t>(db.datasets.size());
  run.model_junctions = build_model_junctions(db);
  run.inner_exon_edges = listed_exon_edges(db, run.model_junctions);
  run.model_introns = intron_lists(run.model_junctions, run.inner_exon_edges);
  run.gate = build_frac_a_gate(db, params.frac_a_annotated_end_window, params.max_frac_a);
  map_datasets(db, run);
  const std::vector<PostObservedRead>& reads = db.observed_reads;
  run.gate_passes.assign(reads.size(), 0);
  run.read_slot.assign(reads.size(), kNoSlot);
  int64_t last_model = 0;
  // kNoSlot marks that no read has been seen yet. The initial last_model of 0 cannot do that,
  // because a first read with transcript id 0 would look like a repeat and get no slot.
  uint32_t last_slot = kNoSlot;
  for (size_t i = 0; i < reads.size(); ++i) {
    const PostObservedRead& read = reads[i];
    // Answered for every read, also those outside the run's datasets, so that gate_passes can be
    // indexed by read number everywhere.
    run.gate_passes[i] = frac_a_gate_passes(run.gate, db.text(read.chromosome), db.text(read.strand), read.end_pos,
                                            read.fraction_as(), read.has_pas_signal());
    // Reads of one model often follow each other.
    if (last_slot == kNoSlot || read.transcript_id != last_model) {
      const uint64_t hash = hash_mix(static_cast<uint64_t>(read.transcript_id));
      const auto* found = run.model_slot.find(read.transcript_id, hash);
      if (found == nullptr) {
        // The new slot number is the size of slot_model before the push. slot_model and slot_known
        // must grow together here, since slot s is the index into both.
        found = &run.model_slot.insert(read.transcript_id, static_cast<uint32_t>(run.slot_model.size()), hash);
        run.slot_model.push_back(read.transcript_id);
        run.slot_known.push_back(db.dicts.known_tx.contains(read.transcript_id) ? 1 : 0);
      }
      last_model = read.transcript_id;
      last_slot = found->second;
    }
    run.read_slot[i] = last_slot;
  }
  // Every id credited to a read, without the gate.
  if (!params.filter_known)
    for (size_t slot = 0; slot < run.slot_model.size(); ++slot)
      if (run.slot_known[slot]) run.known_models.insert(run.slot_model[slot]);
  // Without datasets the slots, gate answers and known models are filled, but no read is counted.
  if (db.datasets.empty()) return;
  // counted_reads holds read numbers in ascending order, for reads of a run dataset that pass the
  // gate.
  for (size_t i = 0; i < reads.size(); ++i)
    if (run.in_run_dataset(reads[i]) && run.gate_passes[i]) run.counted_reads.push_back(static_cast<uint32_t>(i));
}

// Needs counted_reads and slot_known from set_up. When known models are filtered too, or there are
// none, every counted read goes through the novel rules; otherwise reads of known models are left
// out.
void choose_novel_reads(const PostDB& db, const FilterParams& params, FilterRun& run) {
  if (!params.allow_genomic) run.rejected_categories.insert("Genomic");
  if (params.filter_known || db.dicts.known_tx.empty()) {
    run.novel_reads = run.counted_reads;
    return;
  }
  // The slot is valid without a test, because set_up gave every observed read one.
  for (const uint32_t i : run.counted_reads)
    if (!run.slot_known[run.read_slot[i]]) run.novel_reads.push_back(i);
}

// ---------------------------------------------------------------------------
// Decision rows
// ---------------------------------------------------------------------------

const char* decision_label(const PostDB& db, const FilterRun& run, const DecisionRow& row) {
  // The first match decides, so the order of the tests is part of the result: a model in both
  // sub_path_rejected and sibling_rejected is labelled reject_sub_path_fraction. The rejection
  // sets filled by individual rules come before the passing labels, and the general causes come
  // last.
  const int64_t id = row.model_id;
  const auto in = [id](const IntSet& set) { return set.contains(id); };
  if (in(run.exact_support_rejected)) return "reject_novel_exact_support";
  if (in(run.phased_end_rejected)) return "reject_unphased_novel_ends";
  if (in(run.unsupported_junction_rejected)) return "reject_unsupported_novel_junction";
  if (in(run.junction_prune_rejected)) return "reject_junction_prune";
  if (in(run.start_model_rejected)) return "reject_start_model";
  if (in(run.sub_path_rejected)) return "reject_sub_path_fraction";
  if (in(run.sibling_rejected)) return "reject_sibling_edit";
  if (in(run.locus_fraction_rejected)) return "reject_novel_locus_fraction";
  if (in(run.known_end_rejected)) return "reject_known_end_evidence";
  if (in(run.new_end_rejected)) return "reject_new_end_without_signal";
  if (in(run.no_counted_reads_rejected)) return "reject_no_counted_reads";
  const bool reported = in(run.final_pass);
  // Being in the end-variant set says only which tier a model belongs to, so the label also
  // requires that it is reported.
  if (reported && in(run.end_variant_models)) return "pass_end_variant_tier";
  if (in(run.evidence_tss_passed)) return "pass_evidence_tss_rescue";
  if (reported && in(run.own_first_exon_passed)) return "pass_own_first_exon";
  if (reported && in(run.cap_tss_passed)) return "pass_cap_tss";
  if (reported) return "pass";
  if (in(run.tss_feature_rejected)) return "reject_tss_feature";
  // From the tallies: no read of the model passed the frac-A gate, so no counted read was left to
  // support it.
  if (row.frac_a_eligible == 0) return "reject_fraction_a";
  auto novelty = db.dicts.tx_novelty.find(id);
  if (novelty != db.dicts.tx_novelty.end() && category_contains(run.rejected_categories, novelty->second))
    return "reject_category";
  // What remains had eligible reads and an accepted category, yet was in no rejection set tested
  // above.
  return "reject_depth_or_dataset_support";
}

}  // namespace

// Run after the rules, whose sets give the labels, and before the admission, which reads the rows
// as its ledger. Without datasets no row is made, and the admission then keeps the rules' report.
void build_decision_rows(const PostDB& db, FilterRun& run) {
  const std::vector<PostObservedRead>& reads = db.observed_reads;
  if (db.datasets.empty()) return;
  std::vector<DecisionRow> rows(run.slot_count());
  for (size_t i = 0; i < reads.size(); ++i) {
    const PostObservedRead& read = reads[i];
    if (!run.in_run_dataset(read)) continue;
    DecisionRow& row = rows[run.read_slot[i]];
    // The tallies are not nested. A cluster-supported read with both sites that is not internally
    // primed but fails the gate adds to reads and passes_read_gates, and not to frac_a_eligible or
    // phased_end_reads.
    ++row.reads;
    const bool passes = run.gate_passes[i] != 0;
    if (passes) ++row.frac_a_eligible;
    if (read.is_cluster_supported()) {
      ++row.passes_read_gates;
      if (read.tss_site() && read.polya_site() && !read.is_internal_priming().value_or(false) && passes)
        ++row.phased_end_reads;
    }
    const std::optional<std::string_view> feature = db.optional_text(read.tss_feature);
    if (feature && (*feature == "intergenic" || *feature == "five_prime_utr")) ++row.utr_or_intergenic_tss;
  }
  run.decision_rows.reserve(rows.size());
  for (uint32_t slot = 0; slot < rows.size(); ++slot) {
    DecisionRow& row = rows[slot];
    // Slots are also given to models whose reads all lie outside the run's datasets; those get no
    // row.
    if (row.reads == 0) continue;
    row.model_id = run.slot_model[slot];
    auto novelty = db.dicts.tx_novelty.find(row.model_id);
    row.novelty = novelty == db.dicts.tx_novelty.end() ? std::string("Unknown") : novelty->second;
    // The counts are empty until the exact-junction reads have been counted, so a 0 can mean "not
    // counted" as well as "none".
    row.exact_junction_reads =
        slot < run.exact_junction_read_counts.size() ? run.exact_junction_read_counts[slot] : 0;
    // The label reads model_id and frac_a_eligible from the row, so both must be set by now.
    row.decision = decision_label(db, run, row);
    run.decision_rows.emplace(row.model_id, std::move(row));
  }
}

// Uses the real dataset number instead of key_of, so the datasets stay distinct even when the run
// pools them for its other counts.
std::vector<std::pair<int64_t, uint32_t>> collect_validated_pairs(const PostDB& db, const FilterRun& run) {
  std::vector<std::pair<int64_t, uint32_t>> pairs;
  const std::vector<PostObservedRead>& reads = db.observed_reads;
  if (db.datasets.empty()) return pairs;
  for (size_t i = 0; i < reads.size(); ++i) {
    const PostObservedRead& read = reads[i];
    // The dataset test must pass before the number is used below: a -1 cast to unsigned would
    // become a huge dataset number.
    if (!run.in_run_dataset(read) || !read.is_cluster_supported() || read.fragment_ends != 0) continue;
    if (run.gate_passes[i] == 0) continue;
    pairs.emplace_back(read.transcript_id, static_cast<uint32_t>(run.dataset_of_text[read.dataset]));
  }
  // unique removes only neighbouring duplicates, so the sort has to come first: (7,1), (4,0),
  // (7,1) becomes (4,0), (7,1).
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

std::vector<std::string> format_class_thresholds(std::span<const AdmissionClassThreshold> entries) {
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const AdmissionClassThreshold& entry : entries) {
    // An infinite add and an undefined one both read as "never": class A with an infinite add and
    // a drop of 0.5 gives "A never / 0.5".
    const std::string add = std::isfinite(entry.add) ? shortest_decimal(entry.add) : std::string("never");
    texts.push_back(entry.name + " " + add + " / " + shortest_decimal(entry.drop));
  }
  return texts;
}

Status write_decision_table(FilterRun& run, const std::string& output_file) {
  std::vector<const DecisionRow*> rows;
  rows.reserve(run.decision_rows.size());
  for (const auto& [id, row] : run.decision_rows) rows.push_back(&row);
  // Sorted by model id so that the table does not depend on the map's iteration order; pointers
  // are sorted to spare copying the rows.
  std::sort(rows.begin(), rows.end(), [](const DecisionRow* a, const DecisionRow* b) { return a->model_id < b->model_id; });
  QV_ASSIGN_OR_RETURN(TextWriter writer, run.outputs.add_text(output_file + ".decisions.tsv", 8192));
  QV_TRY(writer.write(
      "transcript_id\tnovelty\treads\tfrac_a_eligible\tpasses_read_gates\tutr_or_intergenic_tss\tphased_end_reads\t"
      "exact_junction_reads\tdecision\n"));
  std::string line;
  for (const DecisionRow* row : rows) {
    line.clear();
    line += std::to_string(row->model_id);
    line += '\t';
    line += row->novelty;
    // The order of these values has to match the column names written above.
    for (const uint64_t value : {row->reads, row->frac_a_eligible, row->passes_read_gates, row->utr_or_intergenic_tss,
                                 row->phased_end_reads, row->exact_junction_reads}) {
      line += '\t';
      line += std::to_string(value);
    }
    line += '\t';
    line += row->decision;
    line += '\n';
    QV_TRY(writer.write(line));
  }
  return writer.close();
}

Status write_sibling_table(FilterRun& run, const std::string& output_file) {
  std::vector<SiblingRecord> records = run.sibling_records;
  // The stable sort keeps records of the same sibling in the order the rule made them. It works on
  // a copy, so the run's own list keeps its order; without records the table holds just its
  // header.
  std::stable_sort(records.begin(), records.end(),
                   [](const SiblingRecord& a, const SiblingRecord& b) { return a.sibling < b.sibling; });
  QV_ASSIGN_OR_RETURN(TextWriter writer, run.outputs.add_text(output_file + ".siblings.tsv", 8192));
  QV_TRY(writer.write("transcript_ID\tparent_transcript_ID\tedit\n"));
  for (const SiblingRecord& record : records)
    QV_TRY(writer.write(strfmt("{}\t{}\t{}\n", record.sibling, record.parent, sibling_edit_text(record.edit))));
  return writer.close();
}

Status write_whitelist(const PostDB& db, FilterRun& run, const std::string& output_file) {
  QV_ASSIGN_OR_RETURN(const size_t lines, stage_whitelist_file(db, run.final_pass, output_file, run.outputs));
  log_info("[Post] Filter: {} transcripts written to {}", lines, output_file);
  return ok_status();
}

// ---------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------

Result<std::string> post_filter(const PostDB& db, const std::string& output_file, const FilterParams& params) {
  FilterRun run;
  run.trace = read_diagnostics().filter_trace;
  const std::optional<std::string> dump = read_diagnostics().admission_dump;
  {
    // Every path the call may write or read is listed before the rules run, because the check and
    // the locks take the complete lists. A new side table has to be added here, with the same
    // suffix its writer uses.
    std::vector<std::string> outputs{output_file, output_file + ".siblings.tsv"};
    if (run.trace) {
      for (const char* side : {".decisions.tsv", ".junction_pruning.tsv", ".start_model.tsv"})
        outputs.push_back(output_file + side);
    }
    if (params.admission_model) outputs.push_back(output_file + ".admission.tsv");
    if (dump) outputs.push_back(*dump);
    std::vector<std::string> inputs = params.junction_sj_files;
    for (const std::optional<std::string>* input : {&params.junction_genome, &params.junction_scores,
                                                    &params.admission_model})
      if (*input) inputs.push_back(**input);
    if (params.junction_genome) {
      // The index files that accompany a FASTA file, the second for a bgzip-compressed one, count
      // as inputs too. They are listed whether or not they exist.
      inputs.push_back(*params.junction_genome + ".fai");
      inputs.push_back(*params.junction_genome + ".gzi");
    }
    // The side tables are named after the whitelist and made beside it.
    const std::string named_after[] = {output_file};
    QV_ASSIGN_OR_RETURN(CheckedOutputs checked, check_step_outputs(db, outputs, std::move(inputs),
                                                                   OutputDemands{.with_side_files = named_after}));
    QV_TRY(take_step_locks(db, run.outputs, std::move(checked)));
  }
  // 0 and values from 5 up are accepted; 3 and -1 both end the call here, before any read is
  // looked at.
  if (params.min_count_supported != 0 && params.min_count_supported < 5)
    return CoreError::make(ErrorKind::Configuration, "min_count_supported must be zero or at least five");
  set_up(db, params, run);

  known_evidence_step(db, params, run);
  annotated_end_evidence_step(db, params, run);
  // Has to follow set_up, which fills counted_reads, and precede the steps that work on
  // novel_reads.
  choose_novel_reads(db, params, run);
  count_novel_reads_step(db, params, run);
  weak_source_step(db, params, run);
  depth_gate_step(db, params, run);
  full_length_starts_step(db, run);
  end_variant_step(db, params, run);
  category_gate_step(db, run);
  exact_junction_step(db, params, run);
  single_exon_end_step(db, params, run);
  new_end_step(db, run);
  tss_rescue_sets_step(db, params, run);
  QV_TRY(start_model_step(db, params, output_file, run));
  tss_quality_step(db, params, run);
  phased_ends_step(db, params, run);
  QV_TRY(unsupported_junction_step(db, params, run));
  QV_TRY(junction_prune_step(db, params, output_file, run));
  sub_path_step(db, params, run);
  sibling_step(db, params, run);
  locus_fraction_step(db, params, run);
  counted_read_step(db, params, run);

  // Either switch is enough: a dump without a model still needs the decision rows for its ledger.
  const bool admission = params.admission_model || dump;
  if (admission || run.trace) build_decision_rows(db, run);
  // Written before the admission, so its labels give the rules' verdict; a model the admission
  // adds later still shows its rejection here.
  if (run.trace) QV_TRY(write_decision_table(run, output_file));
  if (admission) QV_TRY(post_filter_admission(db, params, output_file, run));

  // Follows the admission because that step changes final_pass, from which the whitelist is made.
  QV_TRY(write_whitelist(db, run, output_file));
  QV_TRY(write_sibling_table(run, output_file));
  // Puts the staged files in place together. An earlier failure returns before this line, so the
  // whitelist and its side tables are not renamed into place.
  QV_TRY(run.outputs.commit());
  return output_file;
}

}  // namespace quilvane
