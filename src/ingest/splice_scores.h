// Splice-site score tables: per chromosome, strand and site type, an integer
// score of how good a splice site is at a position. Loaded once per run from
// a tab-separated file (plain or gzip) and looked up by novel splice-site
// snapping and by the transcript filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core_error.h"

namespace quilvane {

struct SiteScoreList {
  std::vector<uint32_t> site_positions;  // ascending after loading
  std::vector<int8_t> site_scores;
};

struct ChromosomeSiteScores {
  SiteScoreList plus_donor;
  SiteScoreList plus_acceptor;
  SiteScoreList minus_donor;
  SiteScoreList minus_acceptor;
};

struct SpliceScoreTable {
  std::unordered_map<std::string, ChromosomeSiteScores> sites;
  uint64_t site_count = 0;  // accepted lines, duplicates included
};

// Lines: chromosome, position, "+"/"-", "D"/"A", score; anything that does
// not parse is skipped. Read through gzip when the extension is "gz".
Result<SpliceScoreTable> load_splice_scores(const std::string& path);

// The score at a read's splice-site position: acceptors on plus and donors on
// minus are stored one base before the position.
std::optional<int8_t> splice_site_score(const SpliceScoreTable& table, std::string_view chromosome, bool minus,
                                        bool donor, int64_t position);

}  // namespace quilvane
