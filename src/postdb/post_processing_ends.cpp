// Transcript ends from the reads: the TSS and 3' end of every transcript,
// the alternative ends a read may match instead of the model's own, the
// whitelist, and the end validation of reads starting inside their model.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/text_io.h"
#include "core/logger.h"
#include "postdb/post_processing.h"

namespace quilvane {

std::string normalize_strand(std::string_view text) {
  return text == "-" || text == "Minus" ? "-" : "+";
}

std::optional<PickedSite> pick_outermost_site(const PositionCounts* counts, const std::unordered_set<int64_t>& excluded,
                                              bool prefer_high) {
  if (counts == nullptr) return std::nullopt;
  uint64_t total = 0;
  for (const auto& [position, count] : *counts) total += count;
  const auto threshold = static_cast<uint64_t>(std::max(0.1 * static_cast<double>(total), 1.0));
  std::optional<PickedSite> picked;
  for (const auto& [position, count] : *counts) {  // ascending positions
    if (count < threshold || excluded.contains(position)) continue;
    if (!picked || prefer_high)
      picked = PickedSite{position, static_cast<double>(count) / static_cast<double>(std::max<uint64_t>(total, 1))};
  }
  return picked;
}

std::optional<PickedSite> pick_mode_site(const PositionCounts* preferred, const PositionCounts* fallback,
                                         bool prefer_high) {
  const PositionCounts* counts = preferred != nullptr && !preferred->empty() ? preferred : fallback;
  if (counts == nullptr || counts->empty()) return std::nullopt;
  uint64_t total = 0;
  uint64_t best = 0;
  int64_t position = 0;
  for (const auto& [at, count] : *counts) {  // ascending: ">" keeps the smallest, ">=" the largest
    total += count;
    if (count > best || (prefer_high && count == best)) {
      best = count;
      position = at;
    }
  }
  return PickedSite{position, static_cast<double>(best) / static_cast<double>(std::max<uint64_t>(total, 1))};
}

namespace {

// Per transcript: position -> reads, and the first text seen at a position.
struct SiteTally {
  PositionCounts counts;
  PositionCounts supported;
  std::map<int64_t, uint32_t> feature;
  std::map<int64_t, uint32_t> signal;
};

struct TranscriptTally {
  SiteTally tss;
  SiteTally polya;
  PositionCounts starts;
  PositionCounts ends;
};

const PositionCounts* counts_or_null(const PositionCounts& counts) { return counts.empty() ? nullptr : &counts; }

// The most frequent read start (or end); the smallest position among equals.
std::optional<PickedSite> most_frequent(const PositionCounts& counts) {
  return pick_mode_site(nullptr, counts_or_null(counts), false);
}

std::optional<std::string> text_at(const PostDB& db, const std::map<int64_t, uint32_t>& texts, int64_t position) {
  auto found = texts.find(position);
  if (found == texts.end()) return std::nullopt;
  return std::string(db.text(found->second));
}

}  // namespace

IntMap<TssTesInfo> collect_tss_tes_info(const PostDB& db, const IntSet& transcripts) {
  IntMap<TranscriptTally> tallies;
  if (!db.observed_reads.empty() && !transcripts.empty()) {
    // The reads of each transcript together, in read order: its tallies stay
    // in cache while they fill, and each transcript is looked up once.
    std::vector<std::pair<int64_t, uint32_t>> order;
    for (uint32_t i = 0; i < db.observed_reads.size(); ++i)
      if (transcripts.contains(db.observed_reads[i].transcript_id))
        order.emplace_back(db.observed_reads[i].transcript_id, i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    tallies.reserve(transcripts.size());
    TranscriptTally* current = nullptr;
    for (size_t k = 0; k < order.size(); ++k) {
      const PostObservedRead& read = db.observed_reads[order[k].second];
      if (k == 0 || order[k].first != order[k - 1].first) current = &tallies[read.transcript_id];
      TranscriptTally& tally = *current;
      const bool supported = read.is_cluster_supported();
      const bool five_placed = (read.fragment_ends & 1) == 0;
      const bool three_placed = (read.fragment_ends & 2) == 0;
      if (five_placed) {
        if (auto site = read.tss_site()) {
          ++tally.tss.counts[*site];
          if (supported) ++tally.tss.supported[*site];
          if (read.tss_feature != kNoText) tally.tss.feature.try_emplace(*site, read.tss_feature);
        }
        if (read.start_pos != 0) ++tally.starts[read.start_pos];
      }
      if (three_placed) {
        if (auto site = read.polya_site()) {
          ++tally.polya.counts[*site];
          if (supported) ++tally.polya.supported[*site];
          if (read.polya_feature != kNoText) tally.polya.feature.try_emplace(*site, read.polya_feature);
          if (read.polya_signal != kNoText) tally.polya.signal.try_emplace(*site, read.polya_signal);
        }
        if (read.end_pos != 0) ++tally.ends[read.end_pos];
      }
    }
  }

  IntMap<bool> gene_plus;
  for (const PostGene& gene : db.genes) gene_plus[gene.gene_id] = normalize_strand(gene.strand) == "+";
  IntMap<int64_t> gene_of;
  for (const PostTranscript& transcript : db.transcripts) gene_of[transcript.transcript_id] = transcript.gene_id;
  auto is_minus = [&](int64_t transcript_id) {
    auto gene = gene_of.find(transcript_id);
    if (gene == gene_of.end()) return false;
    auto plus = gene_plus.find(gene->second);
    return plus != gene_plus.end() && !plus->second;
  };

  // The mode sites of every candidate, for the end-variant exclusions.
  struct Modes {
    std::optional<PickedSite> tss;
    std::optional<PickedSite> polya;
  };
  IntMap<Modes> modes;
  for (auto& [id, tally] : tallies) {
    if (tally.tss.counts.empty() && tally.polya.counts.empty() && tally.starts.empty() && tally.ends.empty())
      continue;
    const bool minus = is_minus(id);
    modes[id] = {pick_mode_site(counts_or_null(tally.tss.supported), counts_or_null(tally.tss.counts), minus),
                 pick_mode_site(counts_or_null(tally.polya.supported), counts_or_null(tally.polya.counts), !minus)};
  }
  IntMap<std::unordered_set<int64_t>> tss_excluded;
  IntMap<std::unordered_set<int64_t>> polya_excluded;
  for (const auto& [variant_id, variant] : db.end_variants) {
    if (variant_id == variant.parent_id) continue;
    auto child = modes.find(variant_id);
    auto parent = modes.find(variant.parent_id);
    if (child == modes.end() || parent == modes.end()) continue;
    if (child->second.tss && (!parent->second.tss || parent->second.tss->position != child->second.tss->position))
      tss_excluded[variant.parent_id].insert(child->second.tss->position);
    if (child->second.polya &&
        (!parent->second.polya || parent->second.polya->position != child->second.polya->position))
      polya_excluded[variant.parent_id].insert(child->second.polya->position);
  }

  static const std::unordered_set<int64_t> kNone;
  auto excluded_of = [](const IntMap<std::unordered_set<int64_t>>& sets, int64_t id) -> const auto& {
    auto found = sets.find(id);
    return found == sets.end() ? kNone : found->second;
  };
  IntMap<TssTesInfo> info;
  for (const auto& [id, mode] : modes) {
    const TranscriptTally& tally = tallies.at(id);
    const bool annotated = db.dicts.known_tx.contains(id);
    const bool minus = is_minus(id);
    TssTesInfo entry;

    std::optional<PickedSite> tss;
    if (annotated) tss = pick_outermost_site(counts_or_null(tally.tss.counts), excluded_of(tss_excluded, id), minus);
    if (!tss) tss = mode.tss;
    if (tss) {
      entry.tss_site = tss->position;
      entry.tss_fraction = tss->fraction;
      entry.tss_feature = text_at(db, tally.tss.feature, tss->position).value_or("exon");
      entry.tss_from_cluster = true;
    } else if (auto start = most_frequent(tally.starts)) {
      entry.tss_site = start->position;
      entry.tss_fraction = start->fraction;
      entry.tss_feature = "exon";
    }

    std::optional<PickedSite> polya;
    if (annotated)
      polya = pick_outermost_site(counts_or_null(tally.polya.counts), excluded_of(polya_excluded, id), !minus);
    if (!polya) polya = mode.polya;
    if (polya) {
      entry.polya_site = polya->position;
      entry.polya_fraction = polya->fraction;
      entry.polya_feature = text_at(db, tally.polya.feature, polya->position).value_or("exon");
      entry.polya_signal = text_at(db, tally.polya.signal, polya->position);
      entry.polya_from_cluster = true;
    } else if (auto end = most_frequent(tally.ends)) {
      entry.polya_site = end->position;
      entry.polya_fraction = end->fraction;
      entry.polya_feature = "exon";
    }
    info.emplace(id, std::move(entry));
  }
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
          const int64_t inside = minus ? start - ends.tss_site : ends.tss_site - start;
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
  const bool five_ok = std::llabs(five - model_start) <= 50 ||
                       (alternative != nullptr && alternative->use_tss && std::llabs(five - alternative->tss_site) <= 50);
  if (!five_ok) return false;
  return std::llabs(three - model_end) <= 50 ||
         (alternative != nullptr && alternative->use_polya && std::llabs(three - alternative->polya_site) <= 50);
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

void take_line(std::string_view line, IntSet& ids) {
  const size_t first_comma = line.find(',');
  if (first_comma == std::string_view::npos) return;
  std::string_view second = line.substr(first_comma + 1);
  second = second.substr(0, second.find(','));
  if (auto id = parse_transcript_id(trim(second))) ids.insert(*id);
}

}  // namespace

Result<IntSet> read_whitelist(const std::string& path) {
  QV_ASSIGN_OR_RETURN(LineReader reader, LineReader::open(path, /*gzip=*/false));
  IntSet ids;
  std::string line;
  while (true) {
    QV_ASSIGN_OR_RETURN(const bool more, reader.next(line));
    if (!more) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return CoreError::make(ErrorKind::Io, "stream did not contain valid UTF-8");
    take_line(line, ids);
  }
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

Result<size_t> write_whitelist_file(const PostDB& db, const IntSet& ids, const std::string& path) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  pairs.reserve(ids.size());
  for (const int64_t id : ids) {
    const auto found = db.transcript_index.find(id);
    const int64_t gene = found == db.transcript_index.end() ? 0 : db.transcripts[found->second].gene_id;
    pairs.emplace_back(gene, id);
  }
  std::sort(pairs.begin(), pairs.end());
  QV_ASSIGN_OR_RETURN(ReplacingWriter writer, ReplacingWriter::create(path, 8192));
  std::string line;
  for (const auto& [gene, transcript] : pairs) {
    line.clear();
    line += std::to_string(gene);
    line += ',';
    line += std::to_string(transcript);
    line += '\n';
    QV_TRY(writer.write(line));
  }
  QV_TRY(writer.commit());
  return pairs.size();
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
      while (h < starts.size() && starts[h] - starts[i] <= 20) ++h;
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
  auto oriented_start = [&](const PostObservedRead& read) {
    const int64_t s = texts.is_minus(read.strand) ? -1 : 1;
    return std::min(s * read.start_pos, s * read.end_pos);
  };
  for (const PostObservedRead& read : reads) {
    if (!read.is_cluster_supported()) continue;
    const uint32_t slot = slot_of(read.transcript_id);
    if (auto site = read.tss_site()) {
      const int64_t oriented = (texts.is_minus(read.strand) ? -1 : 1) * *site;
      last_site[slot] = has_site[slot] ? std::max(last_site[slot], oriented) : oriented;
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
    if (oriented_start(read) - last_site[found->second] > kInnerStartDistance) {
      read.set_flag(PostObservedRead::kClusterSupported, false);
      ++changed;
    }
  }
  return changed;
}

}  // namespace quilvane
