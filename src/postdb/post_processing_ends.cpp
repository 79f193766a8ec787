// Transcript ends from the reads: the TSS and 3' end of every transcript,
// the alternative ends a read may match instead of the model's own, the
// whitelist, and the end validation of reads starting inside their model.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "core/logger.h"
#include "core/pool.h"
#include "core/saturating.h"
#include "core/text_io.h"
#include "outputs/replacing_files.h"
#include "postdb/post_processing.h"

namespace quilvane {

std::string normalize_strand(std::string_view text) {
  return text == "-" || text == "Minus" ? "-" : "+";
}

namespace {

// The two pickers over any ascending (position, count) range, so that the
// map and flat forms share one rule.
template <class Counts, class Excluded>
std::optional<PickedSite> outermost_in(const Counts& counts, const Excluded& is_excluded, bool prefer_high) {
  uint64_t total = 0;
  for (const auto& [position, count] : counts) total += count;
  const auto threshold = static_cast<uint64_t>(std::max(0.1 * static_cast<double>(total), 1.0));
  std::optional<PickedSite> picked;
  for (const auto& [position, count] : counts) {  // ascending positions
    if (count < threshold || is_excluded(position)) continue;
    if (!picked || prefer_high)
      picked = PickedSite{position, static_cast<double>(count) / static_cast<double>(std::max<uint64_t>(total, 1))};
  }
  return picked;
}

template <class Counts>
PickedSite mode_in(const Counts& counts, bool prefer_high) {
  uint64_t total = 0;
  uint64_t best = 0;
  int64_t position = 0;
  for (const auto& [at, count] : counts) {  // ascending: ">" keeps the smallest, ">=" the largest
    total += count;
    if (count > best || (prefer_high && count == best)) {
      best = count;
      position = at;
    }
  }
  return PickedSite{position, static_cast<double>(best) / static_cast<double>(std::max<uint64_t>(total, 1))};
}

}  // namespace

std::optional<PickedSite> pick_outermost_site(const PositionCounts* counts, const std::unordered_set<int64_t>& excluded,
                                              bool prefer_high) {
  if (counts == nullptr) return std::nullopt;
  return outermost_in(*counts, [&](int64_t position) { return excluded.contains(position); }, prefer_high);
}

std::optional<PickedSite> pick_outermost_site(std::span<const SiteCount> counts, std::span<const int64_t> excluded,
                                              bool prefer_high) {
  if (excluded.empty()) return outermost_in(counts, [](int64_t) { return false; }, prefer_high);
  return outermost_in(
      counts, [&](int64_t position) { return std::binary_search(excluded.begin(), excluded.end(), position); },
      prefer_high);
}

std::optional<PickedSite> pick_mode_site(const PositionCounts* preferred, const PositionCounts* fallback,
                                         bool prefer_high) {
  const PositionCounts* counts = preferred != nullptr && !preferred->empty() ? preferred : fallback;
  if (counts == nullptr || counts->empty()) return std::nullopt;
  return mode_in(*counts, prefer_high);
}

std::optional<PickedSite> pick_mode_site(std::span<const SiteCount> preferred, std::span<const SiteCount> fallback,
                                         bool prefer_high) {
  const std::span<const SiteCount> counts = preferred.empty() ? fallback : preferred;
  if (counts.empty()) return std::nullopt;
  return mode_in(counts, prefer_high);
}

namespace {

// The reads of one transcript turned into its TSS/TES summary. Scratch
// vectors are kept between transcripts of one worker, so a summary
// allocates only the texts it keeps.
class EndSummarizer {
 public:
  explicit EndSummarizer(const PostDB& db) : db_(db) {}

  struct Summary {
    bool candidate = false;  // any TSS, poly(A), start or end counted
    std::optional<PickedSite> tss_mode;
    std::optional<PickedSite> polya_mode;
    TssTesInfo info;
  };

  // `reads`: the transcript's read indices in read order; the exclusion
  // sets sorted ascending.
  Summary summarize(std::span<const uint32_t> reads, bool annotated, bool minus,
                    std::span<const int64_t> tss_excluded, std::span<const int64_t> polya_excluded) {
    for (std::vector<int64_t>* values : {&tss_, &tss_supported_, &polya_, &polya_supported_, &starts_, &ends_})
      values->clear();
    for (const uint32_t index : reads) {
      const PostObservedRead& read = db_.observed_reads[index];
      const bool supported = read.is_cluster_supported();
      if ((read.fragment_ends & 1) == 0) {
        if (auto site = read.tss_site()) {
          tss_.push_back(*site);
          if (supported) tss_supported_.push_back(*site);
        }
        if (read.start_pos != 0) starts_.push_back(read.start_pos);
      }
      if ((read.fragment_ends & 2) == 0) {
        if (auto site = read.polya_site()) {
          polya_.push_back(*site);
          if (supported) polya_supported_.push_back(*site);
        }
        if (read.end_pos != 0) ends_.push_back(read.end_pos);
      }
    }
    Summary summary;
    summary.candidate = !tss_.empty() || !polya_.empty() || !starts_.empty() || !ends_.empty();
    if (!summary.candidate) return summary;
    count(tss_, tss_counts_);
    count(tss_supported_, tss_supported_counts_);
    count(polya_, polya_counts_);
    count(polya_supported_, polya_supported_counts_);
    summary.tss_mode = pick_mode_site(tss_supported_counts_, tss_counts_, minus);
    summary.polya_mode = pick_mode_site(polya_supported_counts_, polya_counts_, !minus);
    TssTesInfo& entry = summary.info;

    std::optional<PickedSite> tss;
    if (annotated) tss = pick_outermost_site(tss_counts_, tss_excluded, minus);
    if (!tss) tss = summary.tss_mode;
    if (tss) {
      entry.tss_site = tss->position;
      entry.tss_fraction = tss->fraction;
      entry.tss_feature = first_text(reads, 1, tss->position, &PostObservedRead::tss_feature).value_or("exon");
      entry.tss_from_cluster = true;
    } else if (auto start = most_frequent(starts_)) {
      entry.tss_site = start->position;
      entry.tss_fraction = start->fraction;
      entry.tss_feature = "exon";
    }

    std::optional<PickedSite> polya;
    if (annotated) polya = pick_outermost_site(polya_counts_, polya_excluded, !minus);
    if (!polya) polya = summary.polya_mode;
    if (polya) {
      entry.polya_site = polya->position;
      entry.polya_fraction = polya->fraction;
      entry.polya_feature =
          first_text(reads, 2, polya->position, &PostObservedRead::polya_feature).value_or("exon");
      entry.polya_signal = first_text(reads, 2, polya->position, &PostObservedRead::polya_signal);
      entry.polya_from_cluster = true;
    } else if (auto end = most_frequent(ends_)) {
      entry.polya_site = end->position;
      entry.polya_fraction = end->fraction;
      entry.polya_feature = "exon";
    }
    return summary;
  }

 private:
  // Sorts the positions and runs them into (position, reads) pairs.
  static void count(std::vector<int64_t>& positions, std::vector<SiteCount>& counts) {
    counts.clear();
    std::sort(positions.begin(), positions.end());
    for (const int64_t position : positions) {
      if (!counts.empty() && counts.back().first == position) ++counts.back().second;
      else counts.emplace_back(position, 1);
    }
  }

  // The most frequent read start (or end); the smallest position among equals.
  std::optional<PickedSite> most_frequent(std::vector<int64_t>& positions) {
    count(positions, scratch_counts_);
    return pick_mode_site({}, scratch_counts_, false);
  }

  // The text of the first read placing this end (bit of `fragment_ends`
  // clear) at the site with the text present.
  std::optional<std::string> first_text(std::span<const uint32_t> reads, uint8_t end_bit, int64_t site,
                                        uint32_t PostObservedRead::*text) const {
    for (const uint32_t index : reads) {
      const PostObservedRead& read = db_.observed_reads[index];
      if ((read.fragment_ends & end_bit) != 0 || read.*text == kNoText) continue;
      const std::optional<int64_t> at = end_bit == 1 ? read.tss_site() : read.polya_site();
      if (at == site) return std::string(db_.text(read.*text));
    }
    return std::nullopt;
  }

  const PostDB& db_;
  std::vector<int64_t> tss_, tss_supported_, polya_, polya_supported_, starts_, ends_;
  std::vector<SiteCount> tss_counts_, tss_supported_counts_, polya_counts_, polya_supported_counts_, scratch_counts_;
};

// The strands of the ids asked for, recorded from rows of a table: the ids
// go into a small table that one pass over the rows probes, rather than
// every row of the database into a map on each call.
class StrandLookup {
 public:
  explicit StrandLookup(size_t expected) { slots_.reserve(expected); }
  // The id's place, for `minus_at`.
  uint32_t want(int64_t id) {
    const uint64_t hash = hash_mix(static_cast<uint64_t>(id));
    if (const auto* found = slots_.find(id, hash)) return found->second;
    const auto place = static_cast<uint32_t>(state_.size());
    slots_.insert(id, place, hash);
    state_.push_back(kUnseen);
    return place;
  }
  // A row of `id` on `strand`, when the id is asked for: the first row of an
  // id holds when `first_holds`, else the last.
  void record(int64_t id, std::string_view strand, bool first_holds) {
    const auto* found = slots_.find(id, hash_mix(static_cast<uint64_t>(id)));
    if (found == nullptr) return;
    uint8_t& state = state_[found->second];
    if (!first_holds || state == kUnseen) state = normalize_strand(strand) == "-" ? kMinus : kPlus;
  }
  // Whether the id's row lies on the minus strand; nothing without a row.
  std::optional<bool> minus_at(uint32_t place) const {
    if (state_[place] == kUnseen) return std::nullopt;
    return state_[place] == kMinus;
  }

 private:
  static constexpr uint8_t kUnseen = 0;
  static constexpr uint8_t kPlus = 1;
  static constexpr uint8_t kMinus = 2;
  FlatTable<int64_t, uint32_t, std::equal_to<>> slots_;
  std::vector<uint8_t> state_;
};

}  // namespace

IntMap<TssTesInfo> collect_tss_tes_info(const PostDB& db, const IntSet& transcripts) {
  IntMap<TssTesInfo> info;
  if (db.observed_reads.empty() || transcripts.empty()) {
    log_info("[Post] TSS/TES info: {} transcripts with cluster assignments", info.size());
    return info;
  }
  // Dense slots for the transcripts asked for; the reads of each slot
  // gathered by a counting sort (read order kept within a slot), so that a
  // transcript's tallies are sorted runs of a few small vectors rather than
  // ordered maps filled read by read.
  IdSlots slots;
  std::vector<int64_t> slot_ids;
  slot_ids.reserve(transcripts.size());
  for (const int64_t id : transcripts) {
    slots.insert(id, static_cast<uint32_t>(slot_ids.size()));
    slot_ids.push_back(id);
  }
  const size_t n_slots = slot_ids.size();
  const size_t n_reads = db.observed_reads.size();
  constexpr uint32_t kNoSlot = UINT32_MAX;
  std::vector<uint32_t> read_slot(n_reads);
  global_pool().parallel_for(0, n_reads, 1 << 14, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const uint32_t* slot = slots.find(db.observed_reads[i].transcript_id);
      read_slot[i] = slot == nullptr ? kNoSlot : *slot;
    }
  });
  std::vector<uint32_t> first(n_slots + 1, 0);
  for (const uint32_t slot : read_slot)
    if (slot != kNoSlot) ++first[slot + 1];
  for (size_t s = 0; s < n_slots; ++s) first[s + 1] += first[s];
  std::vector<uint32_t> order(first[n_slots]);
  {
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (uint32_t i = 0; i < n_reads; ++i)
      if (read_slot[i] != kNoSlot) order[next[read_slot[i]]++] = i;
  }
  std::vector<uint32_t>().swap(read_slot);
  auto reads_of = [&](size_t slot) {
    return std::span<const uint32_t>(order.data() + first[slot], first[slot + 1] - first[slot]);
  };

  // Strands: a gene may hold transcripts on both strands, so a transcript
  // takes that of the first exon of its path, as the GTF writes it, and its
  // gene's when no exon of the path is known. The last row of a gene or
  // transcript id holds, the first of an exon. Only the exons and genes of
  // the transcripts asked for are looked up.
  std::vector<const PostTranscript*> row_of(n_slots, nullptr);
  for (const PostTranscript& transcript : db.transcripts)
    if (const uint32_t* slot = slots.find(transcript.transcript_id)) row_of[*slot] = &transcript;
  StrandLookup exons(n_slots);
  constexpr uint32_t kNoExon = UINT32_MAX;
  std::vector<uint32_t> first_exon(n_slots, kNoExon);
  for (size_t s = 0; s < n_slots; ++s)
    if (row_of[s] != nullptr) first_exon[s] = exons.want(row_of[s]->start_exon);
  auto look_up_exons = [&] {
    for (const PostEdge& edge : db.edges)
      if (edge.edge_type == "exon") exons.record(edge.edge_id, edge.strand, /*first_holds=*/true);
  };
  look_up_exons();
  std::vector<uint8_t> minus(n_slots, 0);
  // The rest of the path where its first exon is not known.
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> unresolved;
  for (uint32_t s = 0; s < n_slots; ++s) {
    if (first_exon[s] == kNoExon) continue;
    if (const std::optional<bool> strand = exons.minus_at(first_exon[s])) {
      minus[s] = *strand;
      continue;
    }
    std::vector<uint32_t> places;
    for (const int64_t edge : model_edge_path(*row_of[s])) places.push_back(exons.want(edge));
    unresolved.emplace_back(s, std::move(places));
  }
  if (!unresolved.empty()) look_up_exons();
  StrandLookup genes(unresolved.size());
  std::vector<std::pair<uint32_t, uint32_t>> by_gene;  // (slot, gene place)
  for (const auto& [slot, places] : unresolved) {
    const auto known =
        std::find_if(places.begin(), places.end(), [&](uint32_t place) { return exons.minus_at(place).has_value(); });
    if (known != places.end()) minus[slot] = *exons.minus_at(*known);
    else by_gene.emplace_back(slot, genes.want(row_of[slot]->gene_id));
  }
  if (!by_gene.empty()) {
    for (const PostGene& gene : db.genes) genes.record(gene.gene_id, gene.strand, /*first_holds=*/false);
    for (const auto& [slot, place] : by_gene) minus[slot] = genes.minus_at(place).value_or(false);
  }
  std::vector<uint8_t> annotated(n_slots);
  for (size_t s = 0; s < n_slots; ++s) annotated[s] = db.dicts.known_tx.contains(slot_ids[s]);

  // Every transcript summarised without exclusions; the modes come with it.
  std::vector<EndSummarizer::Summary> summaries(n_slots);
  global_pool().parallel_for(0, n_slots, 256, [&](size_t begin, size_t end) {
    EndSummarizer summarizer(db);
    for (size_t s = begin; s < end; ++s)
      summaries[s] = summarizer.summarize(reads_of(s), annotated[s] != 0, minus[s] != 0, {}, {});
  });

  // The mode sites an end variant claims from its parent: (parent slot,
  // 0 for the TSS or 1 for the 3' end, position).
  std::vector<std::tuple<uint32_t, uint8_t, int64_t>> claimed;
  for (const auto& [variant_id, variant] : db.end_variants) {
    if (variant_id == variant.parent_id) continue;
    const uint32_t* child_slot = slots.find(variant_id);
    const uint32_t* parent_slot = slots.find(variant.parent_id);
    if (child_slot == nullptr || parent_slot == nullptr) continue;
    const EndSummarizer::Summary& child = summaries[*child_slot];
    const EndSummarizer::Summary& parent = summaries[*parent_slot];
    if (!child.candidate || !parent.candidate) continue;
    if (child.tss_mode && (!parent.tss_mode || parent.tss_mode->position != child.tss_mode->position))
      claimed.emplace_back(*parent_slot, 0, child.tss_mode->position);
    if (child.polya_mode && (!parent.polya_mode || parent.polya_mode->position != child.polya_mode->position))
      claimed.emplace_back(*parent_slot, 1, child.polya_mode->position);
  }
  // Exclusions change only the outermost pick, so only annotated parents
  // are summarised again.
  std::erase_if(claimed, [&](const auto& entry) { return annotated[std::get<0>(entry)] == 0; });
  std::sort(claimed.begin(), claimed.end());
  claimed.erase(std::unique(claimed.begin(), claimed.end()), claimed.end());
  std::vector<size_t> runs;  // where each parent's claims begin, and the end
  for (size_t k = 0; k < claimed.size(); ++k)
    if (k == 0 || std::get<0>(claimed[k]) != std::get<0>(claimed[k - 1])) runs.push_back(k);
  runs.push_back(claimed.size());
  global_pool().parallel_for(0, runs.size() - 1, 16, [&](size_t begin, size_t end) {
    EndSummarizer summarizer(db);
    std::vector<int64_t> tss_excluded;
    std::vector<int64_t> polya_excluded;
    for (size_t r = begin; r < end; ++r) {
      tss_excluded.clear();
      polya_excluded.clear();
      for (size_t k = runs[r]; k < runs[r + 1]; ++k)
        (std::get<1>(claimed[k]) == 0 ? tss_excluded : polya_excluded).push_back(std::get<2>(claimed[k]));
      const uint32_t s = std::get<0>(claimed[runs[r]]);
      summaries[s] = summarizer.summarize(reads_of(s), true, minus[s] != 0, tss_excluded, polya_excluded);
    }
  });

  size_t entries = 0;
  for (const EndSummarizer::Summary& summary : summaries) entries += summary.candidate ? 1 : 0;
  info.reserve(entries);
  for (size_t s = 0; s < n_slots; ++s)
    if (summaries[s].candidate) info.emplace(slot_ids[s], std::move(summaries[s].info));
  log_info("[Post] TSS/TES info: {} transcripts with cluster assignments", info.size());
  return info;
}

IntMap<AlternativeEnds> alternative_ends(const PostDB& db, const IntMap<TssTesInfo>& info) {
  IntMap<AlternativeEnds> result;
  result.reserve(info.size());
  for (const auto& [id, entry] : info) {
    AlternativeEnds ends;
    ends.use_tss = entry.tss_site.has_value() && entry.tss_from_cluster;
    ends.tss_site = entry.tss_site.value_or(0);
    ends.use_polya = entry.polya_site.has_value() && entry.polya_from_cluster;
    ends.polya_site = entry.polya_site.value_or(0);
    auto chain_entry = db.model_chains.find(id);
    if (chain_entry != db.model_chains.end() && chain_entry->second.size() >= 2) {
      const std::vector<int64_t>& chain = chain_entry->second;
      const size_t n = chain.size();
      const bool minus = chain[n - 1] < chain[0];
      int64_t start = chain[0];
      auto split = db.split_records.find(id);
      if (split != db.split_records.end() && split->second.start) start = *split->second.start;
      if (ends.use_tss) {
        const bool within_first_exon = minus ? ends.tss_site >= chain[1] : ends.tss_site <= chain[1];
        if (!within_first_exon) {
          ends.use_tss = false;
        } else if (db.dicts.known_tx.contains(id)) {
          const int64_t inside = minus ? sat_sub(start, ends.tss_site) : sat_sub(ends.tss_site, start);
          const bool open_feature = entry.tss_feature == "five_prime_utr" || entry.tss_feature == "intergenic";
          ends.use_tss = db.aux_sets[1].contains(id) || open_feature || inside <= 100;
        }
      }
      if (ends.use_polya) ends.use_polya = minus ? ends.polya_site <= chain[n - 2] : ends.polya_site >= chain[n - 2];
    }
    result.emplace(id, ends);
  }
  return result;
}

bool read_ends_match_model(const IntMap<AlternativeEnds>& alt, const PostDB& db, const PostObservedRead& read) {
  if (!read.is_cluster_supported() || read.fragment_ends != 0) return false;
  auto chain_entry = db.model_chains.find(read.transcript_id);
  if (chain_entry == db.model_chains.end() || chain_entry->second.empty()) return false;
  int64_t model_start = chain_entry->second.front();
  int64_t model_end = chain_entry->second.back();
  auto split = db.split_records.find(read.transcript_id);
  if (split != db.split_records.end()) {
    if (split->second.start) model_start = *split->second.start;
    if (split->second.end) model_end = *split->second.end;
  }
  int64_t five = std::min(read.start_pos, read.end_pos);
  int64_t three = std::max(read.start_pos, read.end_pos);
  if (db.observed_texts.is_minus(read.strand)) std::swap(five, three);
  auto ends = alt.find(read.transcript_id);
  const AlternativeEnds* alternative = ends == alt.end() ? nullptr : &ends->second;
  // Tampered positions may lie at the ends of the 64-bit range: distances without overflow.
  const bool five_ok = abs_diff(five, model_start) <= 50 ||
                       (alternative != nullptr && alternative->use_tss && abs_diff(five, alternative->tss_site) <= 50);
  if (!five_ok) return false;
  return abs_diff(three, model_end) <= 50 ||
         (alternative != nullptr && alternative->use_polya && abs_diff(three, alternative->polya_site) <= 50);
}

// ---------------------------------------------------------------------------
// Whitelist
// ---------------------------------------------------------------------------

namespace {

std::string_view trim(std::string_view text) {
  const char* blanks = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<int64_t> parse_transcript_id(std::string_view field) {
  const bool plus = !field.empty() && field.front() == '+';
  if (plus) field.remove_prefix(1);
  if (field.empty() || field.front() == '+' || (plus && field.front() == '-')) return std::nullopt;
  int64_t value = 0;
  const char* end = field.data() + field.size();
  auto [stop, error] = std::from_chars(field.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Whether the line holds a transcript id (then added to `ids`).
bool take_line(std::string_view line, IntSet& ids) {
  const size_t first_comma = line.find(',');
  if (first_comma == std::string_view::npos) return false;
  std::string_view second = line.substr(first_comma + 1);
  second = second.substr(0, second.find(','));
  const std::optional<int64_t> id = parse_transcript_id(trim(second));
  if (id) ids.insert(*id);
  return id.has_value();
}

}  // namespace

Result<IntSet> read_whitelist(const std::string& path) {
  QV_ASSIGN_OR_RETURN(LineReader reader, LineReader::open(path, /*gzip=*/false));
  IntSet ids;
  std::string line;
  // A file of something else given by mistake (a GTF, a table) holds lines
  // but none of a whitelist: taken as an empty list it would drop every
  // model. Blank lines and a first line of column names are no such lines.
  bool any_id = false;
  bool foreign = false;
  for (bool first = true;; first = false) {
    QV_ASSIGN_OR_RETURN(const bool more, reader.next(line));
    if (!more) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return CoreError::make(ErrorKind::Io, "stream did not contain valid UTF-8");
    if (take_line(line, ids)) any_id = true;
    else if (!trim(line).empty() && !(first && line.find(',') != std::string::npos)) foreign = true;
  }
  if (foreign && !any_id) return CoreError::make(ErrorKind::Io, path + ": no line of the form gene,transcript");
  return ids;
}

Result<std::optional<IntSet>> read_optional_whitelist(const std::optional<std::string>& path) {
  if (!path) return std::optional<IntSet>();
  if (!file_exists(*path)) {
    log_warn("[Post] Warning: whitelist {} not found; every transcript is selected", *path);
    return std::optional<IntSet>();
  }
  QV_ASSIGN_OR_RETURN(IntSet ids, read_whitelist(*path));
  return std::optional<IntSet>(std::move(ids));
}

Result<size_t> stage_whitelist_file(const PostDB& db, const IntSet& ids, const std::string& path,
                                    ReplacingFiles& staged) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  pairs.reserve(ids.size());
  for (const int64_t id : ids) {
    const auto found = db.transcript_index.find(id);
    const int64_t gene = found == db.transcript_index.end() ? 0 : db.transcripts[found->second].gene_id;
    pairs.emplace_back(gene, id);
  }
  std::sort(pairs.begin(), pairs.end());
  QV_ASSIGN_OR_RETURN(TextWriter writer, staged.add_text(path, 8192));
  std::string line;
  for (const auto& [gene, transcript] : pairs) {
    line.clear();
    line += std::to_string(gene);
    line += ',';
    line += std::to_string(transcript);
    line += '\n';
    QV_TRY(writer.write(line));
  }
  QV_TRY(writer.close());
  return pairs.size();
}

Result<size_t> write_whitelist_file(const PostDB& db, const IntSet& ids, const std::string& path,
                                    CheckedOutputs checked) {
  ReplacingFiles staged;
  QV_TRY(take_step_locks(db, staged, std::move(checked)));
  QV_ASSIGN_OR_RETURN(const size_t lines, stage_whitelist_file(db, ids, path, staged));
  QV_TRY(staged.commit());
  return lines;
}

// ---------------------------------------------------------------------------
// End validation of inner starts
// ---------------------------------------------------------------------------

namespace {

// The derived TSS sites of a transcript from its sorted oriented starts:
// repeatedly the median of the largest 20 bp window, while it holds enough.
std::vector<int64_t> derive_sites(std::vector<int64_t> starts) {
  const size_t min_size =
      std::max<size_t>(static_cast<size_t>(std::ceil(0.1 * static_cast<double>(starts.size()))), 3);
  std::vector<int64_t> sites;
  while (!starts.empty()) {
    size_t best_begin = 0;
    size_t best_size = 0;
    size_t h = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
      if (h < i) h = i;
      while (h < starts.size() && sat_sub(starts[h], starts[i]) <= 20) ++h;
      if (h - i > best_size) {
        best_size = h - i;
        best_begin = i;
      }
    }
    if (best_size < min_size) break;
    sites.push_back(starts[best_begin + best_size / 2]);
    starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(best_begin),
                 starts.begin() + static_cast<std::ptrdiff_t>(best_begin + best_size));
  }
  return sites;
}

}  // namespace

size_t unvalidate_inner_starts(std::vector<PostObservedRead>& reads, const TextTable& texts) {
  // A read is judged against the furthest downstream site of its transcript:
  // lying more than 100 bp inside every site is lying so beyond that one.
  // Transcripts get dense slots in a flat table, since a node map probed once
  // per read of tens of millions is mostly cache misses.
  FlatTable<int64_t, uint32_t, std::equal_to<>> slots;
  std::vector<int64_t> last_site;
  std::vector<uint8_t> has_site;
  std::vector<std::pair<uint32_t, int64_t>> loose;  // (slot, oriented start)
  auto slot_of = [&](int64_t transcript_id) {
    const uint64_t hash = hash_mix(static_cast<uint64_t>(transcript_id));
    if (const auto* found = slots.find(transcript_id, hash)) return found->second;
    const auto slot = static_cast<uint32_t>(last_site.size());
    slots.insert(transcript_id, slot, hash);
    last_site.push_back(0);
    has_site.push_back(0);
    return slot;
  };
  // Positions of a database are not checked: the negation of INT64_MIN is held
  // at INT64_MAX.
  auto oriented = [&](const PostObservedRead& read, int64_t position) {
    return texts.is_minus(read.strand) ? sat_sub(0, position) : position;
  };
  auto oriented_start = [&](const PostObservedRead& read) {
    return std::min(oriented(read, read.start_pos), oriented(read, read.end_pos));
  };
  for (const PostObservedRead& read : reads) {
    if (!read.is_cluster_supported()) continue;
    const uint32_t slot = slot_of(read.transcript_id);
    if (auto site = read.tss_site()) {
      const int64_t oriented_site = oriented(read, *site);
      last_site[slot] = has_site[slot] ? std::max(last_site[slot], oriented_site) : oriented_site;
      has_site[slot] = 1;
    } else {
      loose.emplace_back(slot, oriented_start(read));
    }
  }
  // Derived sites for the transcripts whose reads brought none.
  std::erase_if(loose, [&](const auto& entry) { return has_site[entry.first] != 0; });
  std::sort(loose.begin(), loose.end());
  std::vector<int64_t> starts;
  for (size_t i = 0; i < loose.size();) {
    const uint32_t slot = loose[i].first;
    starts.clear();
    for (; i < loose.size() && loose[i].first == slot; ++i) starts.push_back(loose[i].second);
    const std::vector<int64_t> sites = derive_sites(starts);
    if (sites.empty()) continue;
    last_site[slot] = *std::max_element(sites.begin(), sites.end());
    has_site[slot] = 2;
  }
  size_t changed = 0;
  for (PostObservedRead& read : reads) {
    if (!read.is_cluster_supported() || read.tss_site()) continue;
    const auto* found = slots.find(read.transcript_id, hash_mix(static_cast<uint64_t>(read.transcript_id)));
    if (found == nullptr || has_site[found->second] == 0) continue;
    if (sat_sub(oriented_start(read), last_site[found->second]) > kInnerStartDistance) {
      read.set_flag(PostObservedRead::kClusterSupported, false);
      ++changed;
    }
  }
  return changed;
}

}  // namespace quilvane
