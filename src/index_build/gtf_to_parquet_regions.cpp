// UTR classes from the coding extent of each transcript, and the text of
// counters.json.
#include <algorithm>
#include <map>

#include "index_build/gtf_to_parquet.h"

namespace quilvane {

namespace {

constexpr std::string_view kFivePrime = "five_prime_utr";
constexpr std::string_view kThreePrime = "three_prime_utr";

// The bounds start inverted so that the first CDS entry sets both through min and max. An extent
// is created only when a CDS entry names its transcript, so the starting values never reach a
// comparison.
struct CodingExtent {
  int64_t lo = INT64_MAX;
  int64_t hi = INT64_MIN;
};

// Midpoint rounded toward zero, without overflow for any pair of positions.
__int128 midpoint(int64_t a, int64_t b) { return (static_cast<__int128>(a) + b) / 2; }

}  // namespace

std::vector<UtrEntry> classify_utr_entries(std::vector<UtrEntry> utrs, const std::vector<CdsEntry>& cds) {
  std::unordered_map<std::string_view, CodingExtent> extents;
  CodingExtent* last = nullptr;  // consecutive CDS lines usually share a transcript
  std::string_view last_id;
  for (const CdsEntry& entry : cds) {
    if (last == nullptr || entry.transcript_id != last_id) {
      // The pointer stays valid while later transcripts are inserted, because unordered_map keeps
      // its elements in place when it rehashes.
      last = &extents[entry.transcript_id];
      last_id = entry.transcript_id;
    }
    last->lo = std::min(last->lo, entry.start);
    last->hi = std::max(last->hi, entry.end);
  }
  for (UtrEntry& entry : utrs) {
    if (entry.utr_class) continue;  // an explicit class is never compared with the CDS
    const auto found = extents.find(entry.transcript_id);
    if (found == extents.end()) {
      // A transcript without any CDS has no coding side to compare with.
      entry.utr_class = "exon";
      continue;
    }
    const CodingExtent& extent = found->second;
    const bool plus = entry.strand == "+";
    bool five_prime;
    // With a coding extent of 100 to 400, an entry at 50 to 99 is five prime on plus and three
    // prime on any other strand value. Touching the extent at one base still counts as outside.
    if (entry.end <= extent.lo) {
      five_prime = plus;
    } else if (entry.start >= extent.hi) {
      five_prime = !plus;
    } else {
      // An entry that overlaps the extent is placed by its middle: 150 to 200 gives 175 against
      // 250, so five prime on plus. Equal middles give three prime on either strand.
      const __int128 utr_middle = midpoint(entry.start, entry.end);
      const __int128 coding_middle = midpoint(extent.lo, extent.hi);
      five_prime = plus ? utr_middle < coding_middle : utr_middle > coding_middle;
    }
    entry.utr_class = five_prime ? kFivePrime : kThreePrime;
  }
  return utrs;
}

uint64_t count_five_prime_utr(const std::vector<UtrEntry>& utrs) {
  return static_cast<uint64_t>(std::count_if(utrs.begin(), utrs.end(), [](const UtrEntry& entry) {
    return entry.utr_class && *entry.utr_class == kFivePrime;
  }));
}

uint64_t count_three_prime_utr(const std::vector<UtrEntry>& utrs) {
  return static_cast<uint64_t>(std::count_if(utrs.begin(), utrs.end(), [](const UtrEntry& entry) {
    return entry.utr_class && *entry.utr_class == kThreePrime;
  }));
}

std::string render_counters_json(const ReferenceGraph& graph) {
  // The map sorts by key, so the order of members in the text doesn't depend on the order written
  // here.
  const std::map<std::string, int64_t> members = {
      {"dataset", 0},
      {"edge", graph.edge_count},
      {"genes", graph.gene_count},
      {"genome_build", 1},
      {"observed", 0},
      {"transcripts", graph.transcript_count},
      {"vertex", graph.vertex_count},
  };
  std::string text;
  text.reserve(128);
  text += '{';
  bool first = true;
  for (const auto& [key, value] : members) {
    text += first ? "\n" : ",\n";
    first = false;
    text += "  \"";
    text += key;
    text += "\": ";
    text += std::to_string(value);
  }
  text += "\n}";
  return text;
}

}  // namespace quilvane
