// The cluster directory: the cluster table and BEDs, per-sample and
// per-treatment BEDs, and the bedGraph tracks of the kept reads' end peaks
// with their BigWig copies.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "core/core_error.h"
#include "core/logger.h"
#include "core/path_join.h"
#include "core/strfmt.h"
#include "core/text_io.h"
#include "ends/bigwig_tracks.h"
#include "ends/tss_tes_clustering.h"
#include "io/parquet_io.h"

// POSIX leaves this declaration to the program. bedgraph_to_bigwig passes it on so that the
// converter runs with this process's environment.
extern char** environ;

namespace quilvane {

namespace {

// stat follows symbolic links, so a dangling link counts as missing. Any other stat failure, such
// as an unreadable parent directory, also gives false.
bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Missing parents are made too, and a directory that already exists is no error, so a repeated run
// can write into the same place. The error_code overload turns a filesystem failure into a Status
// instead of an exception.
Status create_directory(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return CoreError::make(ErrorKind::Io, strfmt("{}: {}", path, error.message()));
  return ok_status();
}

std::string fixed4(double value) {
  // The largest double prints 309 digits before the point, so with sign, point, four decimals and
  // the terminator it still fits.
  char text[512];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

// One BED line of a cluster with the given read count and rate.
void append_bed_line(std::string& out, const TssTesCluster& cluster, uint64_t reads, double rate) {
  // Cluster coordinates are 1-based and inclusive while BED starts are 0-based, so only the start
  // is shifted: a cluster over 101 to 110 is written as 100 and 110. The peak site stays 1-based
  // in the fourth column.
  out += strfmt("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t", cluster.chromosome, cluster.start - 1, cluster.end,
                cluster.peak_site, reads, strand_text(cluster.strand != 0), feature_text(cluster.feature),
                cluster.gene_id.value_or("."));
  out += fixed4(rate);
  out += strfmt("\t{}\t", cluster.gene_count);
  out += fixed4(cluster.usage);
  // TES lines carry two more columns than TSS lines, 14 against 12. A missing value is written as
  // "." so that the column count stays fixed within a cluster type.
  if (cluster.cluster_type == kTesCluster) {
    out += '\t';
    out += cluster.frac_a ? fixed4(*cluster.frac_a) : std::string(".");
    out += '\t';
    out += cluster.pas_signal.value_or(".");
  }
  out += "\t.\n";
}

// A text in double quotes with \", \\, \t, \r and \n escaped.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      // Other bytes, including the remaining control characters, pass through unchanged.
      default: out += c;
    }
  }
  return out + "\"";
}

// The names a and b give ["a", "b"], and an empty span gives [].
std::string bracket_list(std::span<const std::string> texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_text(texts[i]);
  }
  return out + "]";
}

// Walks the clusters and looks each one up in the counts, so the lines keep the order of
// `clusters`. The group's reads and CPM replace the cluster's own, while gene count and usage
// remain those of the whole cluster. With no matching cluster the text is empty and is still
// written.
Status write_group_bed(const std::string& path, std::span<const TssTesCluster> clusters,
                       const GroupClusterCounts& counts, const std::string& group, uint8_t kind) {
  std::string text;
  for (const TssTesCluster& cluster : clusters) {
    if (cluster.cluster_type != kind) continue;
    auto found = counts.find({group, cluster.cluster_id});
    // A cluster without reads in this group gets no line, whether its count is absent or zero.
    if (found == counts.end() || found->second.reads == 0) continue;
    append_bed_line(text, cluster, found->second.reads, found->second.cpm);
  }
  return write_whole_file(path, text);
}

// File names of one run: a changed name is reported once.
class FileNames {
 public:
  std::string component(const std::string& name, const char* what) {
    std::string written = file_name_component(name);
    // insert reports true only the first time a name is added, which limits the warning to one per
    // name. An unchanged name is not recorded at all.
    if (written != name && reported_.insert(name).second)
      progress_line(strfmt("[Quilvane] Warning: {} name {} is written as {} in file names", what, quote_text(name),
                           written));
    return written;
  }
  // A dataset's track label: "all" is taken by the merged tracks.
  std::string track_label(const std::string& dataset) {
    // The label cannot collide with another dataset's, because component turns each '%' into
    // "%25": a dataset really called "%61ll" is written as "%2561ll".
    if (dataset != "all") return component(dataset, "dataset");
    if (reported_.insert(dataset).second)
      progress_line("[Quilvane] Warning: dataset name \"all\" is written as %61ll in track file names");
    return "%61ll";
  }

 private:
  // Holds the original names. Datasets, treatments and track labels share it, so one FileNames
  // must serve the whole run for the once-only warning to hold.
  std::set<std::string> reported_;
};

std::string conversion_cause(const ConversionOutcome& outcome) {
  switch (outcome.kind) {
    case ConversionOutcome::ExitStatus: return strfmt("exit status {}", outcome.code);
    case ConversionOutcome::Signal: return strfmt("killed by signal {}", outcome.code);
    case ConversionOutcome::NotFound: return "program not found";
    // Here the code is an errno value from spawning or waiting, unlike the exit status and signal
    // number above.
    default: return strfmt("could not be started: {}", std::strerror(outcome.code));
  }
}

// Numbers the interned names of the reads by their bytes: equal names get
// one number, and numbers follow the names' order (a missing name is "").
class NameNumbers {
 public:
  // Looks a name up by address first and compares text only for an address not met before. Numbers
  // are dense and given in order of first appearance, not in name order: "b" followed by "a" gives
  // b 0 and a 1. Callers rely on a new number being exactly one past the highest so far.
  uint32_t number(const std::string* name) {
    // Skips the hash lookup for runs of reads with the same name. has_last_ is needed because a
    // null name is valid input and last_name_ also starts as null.
    if (name == last_name_ && has_last_) return last_number_;
    auto [it, added] = by_pointer_.try_emplace(name, 0);
    if (added) {
      // A null pointer is turned into empty text, so it shares one number with a name that is
      // really empty.
      const std::string text = name ? *name : std::string();
      // The size is taken before the insertion, so a new text gets the next free number. If
      // another address already brought the same text, nothing is inserted and the existing number
      // is reused.
      auto [named, fresh] = by_text_.try_emplace(text, static_cast<uint32_t>(by_text_.size()));
      it->second = named->second;
      (void)fresh;
    }
    has_last_ = true;
    last_name_ = name;
    last_number_ = it->second;
    return it->second;
  }
  // Rank of every number in the names' byte order, and the names by rank.
  std::pair<std::vector<uint32_t>, std::vector<std::string>> ranks() const {
    // Walking the ordered map visits the texts in byte order, so the position in `names` is the
    // rank. After "b" then "a" were numbered 0 and 1, rank is {1, 0} and names is {"a", "b"}. The
    // result is only final once no more names will be added.
    std::vector<uint32_t> rank(by_text_.size());
    std::vector<std::string> names;
    names.reserve(by_text_.size());
    for (const auto& [text, number] : by_text_) {
      rank[number] = static_cast<uint32_t>(names.size());
      names.push_back(text);
    }
    return {std::move(rank), std::move(names)};
  }

 private:
  // Keyed by address, so the name strings must stay alive and unchanged while numbers are handed
  // out. A freed string whose address is reused would get the old number.
  std::unordered_map<const std::string*, uint32_t> by_pointer_;
  std::map<std::string, uint32_t> by_text_;
  const std::string* last_name_ = nullptr;
  uint32_t last_number_ = 0;
  bool has_last_ = false;
};

// One kept read's end peak on a track.
struct TrackHit {
  // While the hits are being collected this holds the NameNumbers number. write_count_tracks
  // replaces it with the rank before sorting.
  uint32_t chromosome = 0;  // rank in byte order
  uint32_t dataset = 0;     // index in the sorted dataset list
  int64_t peak = 0;
  // Each collected hit stands for one read. sort_and_merge adds these up.
  uint64_t reads = 1;
};

// Hits of one strand sorted by chromosome, peak and dataset, with equal
// (chromosome, peak, dataset) merged.
void sort_and_merge(std::vector<TrackHit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const TrackHit& a, const TrackHit& b) {
    return std::tie(a.chromosome, a.peak, a.dataset) < std::tie(b.chromosome, b.peak, b.dataset);
  });
  // Compacts in place. `out` does not run ahead of `i`, so no unread hit is overwritten. Comparing
  // with the last written hit is enough because sorting made equal keys neighbours: peaks 5, 5, 7
  // of one dataset become 5 with two reads and 7 with one.
  size_t out = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (out > 0 && hits[out - 1].chromosome == hits[i].chromosome && hits[out - 1].peak == hits[i].peak &&
        hits[out - 1].dataset == hits[i].dataset) {
      hits[out - 1].reads += hits[i].reads;
    } else {
      hits[out++] = hits[i];
    }
  }
  hits.resize(out);
}

// One bedGraph line: the one-base interval ending at `position`.
void append_bedgraph_line(std::string& text, std::string_view chromosome, int64_t position, uint64_t reads) {
  text += chromosome;
  text += '\t';
  // bedGraph intervals are 0-based and half-open, so the 1-based position 100 is written as 99 and
  // 100.
  append_number(text, position - 1);
  text += '\t';
  append_number(text, position);
  text += '\t';
  append_number(text, reads);
  text += '\n';
}

// The bedGraph text of one dataset (or of all, `dataset` empty) from merged
// hits; false when the dataset has no hit at all (not even at a position of
// 0 or less, which are left out of the text).
bool bedgraph_text(std::span<const TrackHit> hits, std::optional<uint32_t> dataset,
                   std::span<const std::string> chromosomes, std::string& text) {
  // The caller passes the same string for every track, so the previous track's text has to go
  // before anything is appended.
  text.clear();
  bool any = false;
  // Each outer step takes one run of hits at the same chromosome and peak, which relies on
  // sort_and_merge having run. With two reads from dataset 0 and three from dataset 1 at one
  // position, the merged track gets 5, dataset 1 gets 3, and dataset 2 gets no line.
  for (size_t i = 0; i < hits.size();) {
    size_t j = i;
    uint64_t reads = 0;
    for (; j < hits.size() && hits[j].chromosome == hits[i].chromosome && hits[j].peak == hits[i].peak; ++j)
      if (!dataset || hits[j].dataset == *dataset) reads += hits[j].reads;
    // Set before the position test below, so hits lying only at positions of 0 or less still give
    // true with empty text. Without a chosen dataset a single hit is enough.
    any = any || !dataset || reads > 0;
    if (reads > 0 && hits[i].peak > 0) append_bedgraph_line(text, chromosomes[hits[i].chromosome], hits[i].peak, reads);
    i = j;
  }
  return any;
}

// Where a run's tracks get their BigWig files: the external converter until
// it cannot be started, then the library; with neither the tracks stay
// bedGraph, and that is said once.
enum class TrackConverter : uint8_t { External, InProcess, None };

// Writes the BigWig of one track, warning (naming `shown_bedgraph`) when that
// fails; true when the BigWig was written. The files lie in `counts_dir`,
// which a warning names as `shown_counts_dir`, where the run puts it.
bool convert_track(const std::string& bedgraph, const std::string& sizes_path, const std::string& bigwig,
                   const std::string& counts_dir, const std::string& shown_counts_dir,
                   const std::string& shown_bedgraph, const std::string& shown_bigwig, TrackConverter& converter) {
  // Returns false so that a failing branch can warn and give convert_track's result in one
  // statement.
  auto warn = [&](std::string_view failure) {
    progress_line(strfmt("[Quilvane] Warning: BigWig conversion of {} failed: {}", shown_bedgraph, failure));
    return false;
  };
  if (converter == TrackConverter::External) {
    const ConversionOutcome outcome = bedgraph_to_bigwig(bedgraph, sizes_path, bigwig);
    if (outcome.succeeded()) return true;
    // A converter that ran and failed says something about this track only, so the external
    // program is kept for the next one. Only a program that is not found or not started leads on
    // to the library.
    if (outcome.kind != ConversionOutcome::NotFound && outcome.kind != ConversionOutcome::NotStarted) {
      // What a failed converter left of its output is no BigWig.
      if (::unlink(bigwig.c_str()) != 0 && errno != ENOENT)
        progress_line(strfmt("[Quilvane] Warning: could not remove {}: {}", shown_bigwig, std::strerror(errno)));
      return warn(conversion_cause(outcome));
    }
    // Loading is tried only at the moment the external program drops out. `converter` is the
    // caller's variable, so the outcome holds for all later tracks and neither the spawn nor the
    // load is repeated.
    const Status loaded = load_bigwig_library();
    if (!loaded.ok()) {
      converter = TrackConverter::None;
      progress_line(strfmt("[Quilvane] Warning: count tracks left as bedGraph: bedGraphToBigWig {} and {}",
                           conversion_cause(outcome), loaded.error().text));
      return false;
    }
    // Control continues below, so the track that found the program missing is itself converted by
    // the library.
    converter = TrackConverter::InProcess;
  }
  // Silent, because the warning was given when the state became None.
  if (converter == TrackConverter::None) return false;
  const Status written = write_bigwig_from_bedgraph(bedgraph, sizes_path, bigwig);
  if (written.ok()) return true;
  return warn(format_core_error(shown_in_place(written.error(), counts_dir, shown_counts_dir)));
}

// Collects the end peaks of kept reads into four lists, by kind and strand, and renders each track
// from them. `reads`, `kept` and `end_support` are parallel by index, and `datasets` must be
// sorted by bytes and hold each kept read's name. A missing genome, index or size list ends the
// work with an ok status, since tracks are optional. By then the counts directory exists.
Status write_count_tracks(const std::string& cluster_dir, const std::string& shown_dir,
                          std::span<const std::string> datasets, std::span<const CompactRead> reads,
                          std::span<const uint8_t> kept, std::span<const ReadEndSupport> end_support,
                          const std::optional<std::string>& genome_fasta,
                          std::span<const std::pair<std::string, int64_t>> chromosome_sizes, FileNames& names) {
  const std::string counts_dir = join_path(cluster_dir, "counts");
  const std::string shown_counts_dir = join_path(shown_dir, "counts");
  QV_TRY(create_directory(counts_dir));
  if (!genome_fasta) {
    progress_line("[Quilvane] Warning: No genome path set, skipping bedGraph output");
    return ok_status();
  }
  const std::filesystem::path genome(*genome_fasta);
  std::string index_path = (genome.parent_path() / (genome.filename().string() + ".fai")).string();
  if (!path_exists(index_path)) index_path = *genome_fasta + ".fai";
  // Only the presence of the index is tested. Its content is not read here.
  if (!path_exists(index_path)) {
    progress_line("[Quilvane] Warning: No .fai index found, skipping bedGraph output");
    return ok_status();
  }
  // The sizes are the BAM headers' and not the genome's: the reads are on
  // those references, which a genome may lack or hold at other lengths.
  if (chromosome_sizes.empty()) return ok_status();
  std::string sizes;
  // One name and length per line, the chromosome sizes format that bedGraphToBigWig takes. The
  // in-process conversion is given the same file.
  for (const auto& [name, length] : chromosome_sizes) sizes += strfmt("{}\t{}\n", name, length);
  const std::string sizes_path = join_path(counts_dir, "chrom.sizes");
  QV_TRY(write_whole_file(sizes_path, sizes));

  // Kept reads' end peaks per kind and strand, in flat lists numbered by
  // chromosome and dataset, then sorted and merged.
  NameNumbers chromosome_numbers, dataset_numbers;
  std::vector<uint32_t> dataset_index;  // dataset number -> index in `datasets`
  std::vector<TrackHit> polya_hits[2], tss_hits[2];
  for (size_t i = 0; i < reads.size() && i < end_support.size(); ++i) {
    // A read beyond the end of the flags counts as not kept, the same test write_cluster_outputs
    // applies.
    if (i >= kept.size() || kept[i] != 1) continue;
    const CompactRead& read = reads[i];
    const ReadEndSupport& support = end_support[i];
    if (!support.tes_peak && !support.tss_peak) continue;
    const uint32_t dataset_number = dataset_numbers.number(read.dataset());
    // Numbers are dense and first-seen, so an unknown one equals the current size and a single
    // push_back keeps the vector in step. The binary search therefore runs once per dataset and
    // not once per read.
    if (dataset_number >= dataset_index.size()) {
      const std::string_view dataset = read.dataset() ? std::string_view(*read.dataset()) : std::string_view();
      dataset_index.push_back(static_cast<uint32_t>(std::lower_bound(datasets.begin(), datasets.end(), dataset) -
                                                    datasets.begin()));
    }
    const uint32_t dataset = dataset_index[dataset_number];
    const uint32_t chromosome = chromosome_numbers.number(read.chromosome());
    // Folds the strand to 0 or 1 so that it can index the two-element arrays.
    const uint8_t strand = read.strand() == 0 ? 0 : 1;
    // A read with both peaks adds one hit to each kind. TES peaks feed the tracks named polyA.
    if (support.tes_peak) polya_hits[strand].push_back({chromosome, dataset, *support.tes_peak});
    if (support.tss_peak) tss_hits[strand].push_back({chromosome, dataset, *support.tss_peak});
  }
  auto [chromosome_rank, chromosome_names] = chromosome_numbers.ranks();
  for (std::vector<TrackHit>* hits : {&polya_hits[0], &polya_hits[1], &tss_hits[0], &tss_hits[1]}) {
    // Replaces first-seen numbers by ranks, so sorting by this field orders the chromosomes by
    // name bytes, as bedGraphToBigWig requires of its input. From here on the field also indexes
    // chromosome_names.
    for (TrackHit& hit : *hits) hit.chromosome = chromosome_rank[hit.chromosome];
    sort_and_merge(*hits);
  }

  bool any_converted = false;
  // Lives outside the loops so that a fallback made for one track carries over to the rest.
  TrackConverter converter = TrackConverter::External;
  std::string text;
  // Index 0 is the merged track and index n is datasets[n - 1], hence the `<=`. Two datasets give
  // three rounds of two kinds and two strands, at most 12 bedGraph files.
  for (size_t sample = 0; sample <= datasets.size(); ++sample) {
    const bool all = sample == 0;
    const std::string label = all ? std::string("all") : names.track_label(datasets[sample - 1]);
    for (auto [kind, table] : {std::pair{"polyA", &polya_hits}, std::pair{"tss", &tss_hits}}) {
      for (auto [strand_name, strand] : {std::pair{"pos", uint8_t{0}}, std::pair{"neg", uint8_t{1}}}) {
        const std::optional<uint32_t> dataset =
            all ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(sample - 1));
        // A dataset without hits of this kind and strand gets no file, while one with hits only at
        // positions of 0 or less gets an empty one.
        if (!bedgraph_text((*table)[strand], dataset, chromosome_names, text)) continue;
        const std::string name = strfmt("{}_{}_counts_{}.bedGraph", label, kind, strand_name);
        const std::string bedgraph = join_path(counts_dir, name);
        // A bedGraph that cannot be written ends the whole step with an error, whereas a failed
        // conversion below only warns and leaves the bedGraph in place.
        QV_TRY(write_whole_file(bedgraph, text));
        if (convert_track(bedgraph, sizes_path, join_path(counts_dir, bigwig_path(name)), counts_dir,
                          shown_counts_dir, join_path(shown_counts_dir, name),
                          join_path(shown_counts_dir, bigwig_path(name)), converter))
          any_converted = true;
      }
    }
  }
  // One converted track is enough for the message to say BigWig, even if others stayed bedGraph.
  progress_line(strfmt("[Quilvane] Wrote per-sample + merged {} count files to {}",
                       any_converted ? "BigWig" : "bedGraph", shown_counts_dir));
  return ok_status();
}

}  // namespace

std::string cluster_directory(const std::string& output_dir) {
  return side_output_path(output_dir, "TSS_TES_Clusters");
}

// Escapes the two bytes a file name cannot hold, and '%' as well so that different names stay
// different: "a/b" becomes "a%2Fb", while a name that is already "a%2Fb" becomes "a%252Fb".
std::string file_name_component(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '%') out += "%25";
    else if (c == '/') out += "%2F";
    else if (c == '\0') out += "%00";
    else out += c;
  }
  return out;
}

// Turns "all_tss_counts_pos.bedGraph" into "all_tss_counts_pos.bw". A name without that exact
// suffix comes back unchanged.
std::string bigwig_path(std::string_view name) {
  constexpr std::string_view kSuffix = ".bedGraph";
  if (name.ends_with(kSuffix)) return std::string(name.substr(0, name.size() - kSuffix.size())) + ".bw";
  return std::string(name);
}

Status write_cluster_table(const std::string& path, std::span<const TssTesCluster> clusters) {
  // The appends below address columns by position, so the order here and the indices there must
  // change together.
  const TableSchema schema = {
      {"cluster_id", ColumnType::Int64, false},   {"cluster_type", ColumnType::Utf8, false},
      {"chromosome", ColumnType::Utf8, false},    {"start", ColumnType::Int64, false},
      {"end", ColumnType::Int64, false},          {"peak_site", ColumnType::Int64, false},
      {"strand", ColumnType::Utf8, false},        {"read_count", ColumnType::UInt64, false},
      {"feature", ColumnType::Utf8, false},       {"gene_id", ColumnType::Utf8, true},
      {"tpm", ColumnType::Float64, false},        {"gene_count", ColumnType::UInt64, false},
      {"usage", ColumnType::Float64, false},      {"frac_a", ColumnType::Float64, true},
      {"pas_signal", ColumnType::Utf8, true},     {"pas_distance", ColumnType::Int64, true},
      {"n_datasets_supporting", ColumnType::UInt32, false},
  };
  Table table(schema);
  for (TableColumn& column : table.columns) column.reserve(clusters.size());
  // Each pass must append exactly one value or null to every column, or the columns end up with
  // different lengths.
  for (const TssTesCluster& c : clusters) {
    table[0].append(c.cluster_id);
    table[1].append_string(cluster_type_text(c.cluster_type));
    table[2].append_string(c.chromosome);
    table[3].append(c.start);
    table[4].append(c.end);
    table[5].append(c.peak_site);
    table[6].append_string(strand_text(c.strand != 0));
    table[7].append_uint64(c.read_count);
    table[8].append_string(feature_text(c.feature));
    // A missing gene is passed on as empty text, while a missing frac_a or pas_distance becomes a
    // null. The BED files write "." in the same cases.
    table[9].append_string(c.gene_id.value_or(""));
    table[10].append_float64(c.tpm);
    table[11].append_uint64(c.gene_count);
    table[12].append_float64(c.usage);
    if (c.frac_a) table[13].append_float64(*c.frac_a); else table[13].append_null();
    table[14].append_optional_string(c.pas_signal);
    if (c.pas_distance) table[15].append(*c.pas_distance); else table[15].append_null();
    table[16].append_uint32(c.n_datasets_supporting);
  }
  return write_batch_to_parquet(path, table);
}

Status write_cluster_bed(const std::string& path, std::span<const TssTesCluster> clusters) {
  std::string text;
  // Uses the totals over all reads, in contrast to the per-group files, which take both figures
  // from the group counts.
  for (const TssTesCluster& cluster : clusters) append_bed_line(text, cluster, cluster.read_count, cluster.tpm);
  return write_whole_file(path, text);
}

// The treatment is the part of the name before the first underscore, so "WT_rep1" and "WT_rep2"
// both fall under "WT". Without an underscore, find gives npos and substr keeps the whole name as
// its own group. Groups come out in name order, with members in input order.
std::vector<std::pair<std::string, std::vector<std::string>>> group_datasets_by_treatment(
    std::span<const std::string> datasets) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const std::string& dataset : datasets) groups[dataset.substr(0, dataset.find('_'))].push_back(dataset);
  // The member lists are moved out of the map. The keys are const there, so they are copied.
  return {std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end())};
}

// Turns raw reads per group and cluster into reads plus counts per million of the group's total.
// The totals come from the caller and may include reads that hit no cluster, so a group's rates
// need not add up to a million.
std::pair<GroupClusterCounts, GroupClusterCounts> compute_group_cluster_counts(
    std::span<const TssTesCluster> tss_clusters, std::span<const TssTesCluster> tes_clusters,
    const GroupReadCounts& tss_counts, const GroupReadCounts& tes_counts,
    const std::map<std::string, uint64_t>& group_totals) {
  auto compute = [&](std::span<const TssTesCluster> clusters, const GroupReadCounts& counts) {
    std::set<int64_t> ids;
    for (const TssTesCluster& cluster : clusters) ids.insert(cluster.cluster_id);
    GroupClusterCounts result;
    for (const auto& [key, reads] : counts) {
      // Drops counts whose cluster is not in the given list, so every resulting entry has a
      // cluster to go with it.
      if (ids.count(key.second) == 0) continue;
      auto total = group_totals.find(key.first);
      // A group with no total or a total of zero gets a rate of 0 instead of a division by zero.
      // Otherwise 5 reads out of 2,000,000 give 2.5.
      const double cpm = total == group_totals.end() || total->second == 0
                             ? 0.0
                             : static_cast<double>(reads) / static_cast<double>(total->second) * 1000000.0;
      result[key] = GroupClusterCount{reads, cpm};
    }
    return result;
  };
  return {compute(tss_clusters, tss_counts), compute(tes_clusters, tes_counts)};
}

Status write_group_tss_bed(const std::string& path, std::span<const TssTesCluster> tss_clusters,
                           const GroupClusterCounts& counts, const std::string& group) {
  return write_group_bed(path, tss_clusters, counts, group, kTssCluster);
}

Status write_group_tes_bed(const std::string& path, std::span<const TssTesCluster> tes_clusters,
                           const GroupClusterCounts& counts, const std::string& group) {
  return write_group_bed(path, tes_clusters, counts, group, kTesCluster);
}

// Takes the name and the length from the first two tab-separated fields, in file order and with
// duplicates kept. A line without a tab or with an unusable length is skipped silently, while
// invalid UTF-8 fails the whole read.
Result<std::vector<std::pair<std::string, int64_t>>> read_fai_lengths(const std::string& path) {
  QV_ASSIGN_OR_RETURN(const std::string content, read_lines_file(path));
  std::vector<std::pair<std::string, int64_t>> lengths;
  QV_TRY(for_each_line(content, [&](std::string_view line, uint64_t) -> Status {
    if (!is_valid_utf8(line)) return CoreError::make(ErrorKind::Io, strfmt("{}: stream did not contain valid UTF-8", path));
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return ok_status();
    std::string_view length = line.substr(tab + 1);
    // With no second tab, find gives npos and the rest of the line is taken, so a plain two-column
    // file works too.
    length = length.substr(0, length.find('\t'));
    size_t i = 0;
    bool negative = false;
    if (i < length.size() && (length[i] == '+' || length[i] == '-')) negative = length[i++] == '-';
    // Covers an empty field as well as a lone sign.
    if (i == length.size()) return ok_status();
    // The wider type can hold 2^63, the magnitude of the smallest int64_t, which int64_t itself
    // cannot.
    __int128 value = 0;
    bool valid = true;
    for (; i < length.size() && valid; ++i) {
      if (length[i] < '0' || length[i] > '9') valid = false;
      else value = value * 10 + (length[i] - '0');
      // Stops one past the int64_t maximum, so a long run of digits cannot overflow the wide
      // value. That one extra value is let through because it is valid with a minus sign.
      if (value > static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 1) valid = false;
    }
    if (!valid) return ok_status();
    if (negative) value = -value;
    // Decides the boundary case once the sign is known: 9223372036854775808 is skipped and
    // -9223372036854775808 is accepted.
    if (value > std::numeric_limits<int64_t>::max() || value < std::numeric_limits<int64_t>::min()) return ok_status();
    lengths.emplace_back(std::string(line.substr(0, tab)), static_cast<int64_t>(value));
    return ok_status();
  }));
  return lengths;
}

Status write_bedgraph(const std::string& path, const std::map<std::pair<std::string, int64_t>, uint64_t>& counts) {
  std::vector<BedGraphEntry> entries;
  entries.reserve(counts.size());
  // Positions of 0 or less are left out, since their interval would start below zero. The entries
  // point at the keys of `counts`, which must stay unchanged until the text is built.
  for (const auto& [key, reads] : counts)
    if (key.second > 0) entries.push_back({&key.first, key.second, reads});
  sort_bedgraph_entries(entries);
  std::string text;
  for (const BedGraphEntry& entry : entries) append_bedgraph_line(text, *entry.chromosome, entry.position, entry.reads);
  return write_whole_file(path, text);
}

// Finds bedGraphToBigWig through PATH, runs it and waits for it to end. No shell is involved, so
// paths with spaces or quotes arrive as single arguments.
ConversionOutcome bedgraph_to_bigwig(const std::string& bedgraph_path, const std::string& chrom_sizes_path,
                                     const std::string& bigwig_path) {
  ConversionOutcome outcome;
  char program[] = "bedGraphToBigWig";
  // argv needs pointers to mutable characters, so the const paths are copied. The copies live
  // until the function returns.
  std::string arguments[] = {bedgraph_path, chrom_sizes_path, bigwig_path};
  char* argv[] = {program, arguments[0].data(), arguments[1].data(), arguments[2].data(), nullptr};
  pid_t child = 0;
  // posix_spawnp returns the error number instead of setting errno, so the result itself is kept
  // as the code. With no file actions given, the child shares this process's standard streams.
  const int started = ::posix_spawnp(&child, program, nullptr, nullptr, argv, environ);
  if (started != 0) {
    outcome.kind = started == ENOENT ? ConversionOutcome::NotFound : ConversionOutcome::NotStarted;
    outcome.code = started;
    return outcome;
  }
  int status = 0;
  // A signal can interrupt the wait. Retrying on EINTR keeps the child from being left unreaped
  // and its result from being lost.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      outcome.kind = ConversionOutcome::NotStarted;
      outcome.code = errno;
      return outcome;
    }
  }
  // Without WUNTRACED or WCONTINUED, waitpid returns only for a child that has ended, so exit and
  // signal are the two cases to tell apart.
  if (WIFEXITED(status)) {
    // A shell or loader reports a program it cannot find or run as 127/126.
    outcome.code = WEXITSTATUS(status);
    outcome.kind = outcome.code == 0 ? ConversionOutcome::Converted : ConversionOutcome::ExitStatus;
  } else if (WIFSIGNALED(status)) {
    outcome.kind = ConversionOutcome::Signal;
    outcome.code = WTERMSIG(status);
  }
  return outcome;
}

// Writes the cluster table first, then the overall, per-sample and per-treatment BEDs, and the
// optional tracks last. Files go to `cluster_dir`, while messages name the matching path under
// `shown_dir`. The first failed write returns its error and leaves the earlier files behind.
// `reads`, the flags and `end_support` are parallel by index.
Status write_cluster_outputs(const std::string& cluster_dir, const std::string& shown_dir,
                             std::span<const TssTesCluster> tss_clusters, std::span<const TssTesCluster> tes_clusters,
                             std::span<const CompactRead> reads, std::span<const uint8_t> full_length_flags,
                             std::span<const ReadEndSupport> end_support,
                             const std::optional<std::string>& genome_fasta,
                             std::span<const std::pair<std::string, int64_t>> chromosome_sizes,
                             bool write_end_tracks) {
  QV_TRY(create_directory(cluster_dir));

  // The table holds the TSS clusters first and the TES clusters after them, each in their given
  // order.
  std::vector<TssTesCluster> all_clusters(tss_clusters.begin(), tss_clusters.end());
  all_clusters.insert(all_clusters.end(), tes_clusters.begin(), tes_clusters.end());
  const std::string table_path = join_path(cluster_dir, "tss_tes_clusters.parquet");
  QV_TRY(write_cluster_table(table_path, all_clusters));
  progress_line(strfmt("[Quilvane] Wrote {} TSS/TES clusters to {}", all_clusters.size(),
                       join_path(shown_dir, "tss_tes_clusters.parquet")));
  // The joined copy served only the table. Everything below reads the two input spans.
  all_clusters = {};
  QV_TRY(write_cluster_bed(join_path(cluster_dir, "tes_clusters.bed"), tes_clusters));
  QV_TRY(write_cluster_bed(join_path(cluster_dir, "tss_clusters.bed"), tss_clusters));
  progress_line("[Quilvane] Wrote cluster BED files (post-filter)");
  progress_line("[Quilvane] ── Per-sample/treatment cluster output ──");

  // Kept reads by dataset number (names numbered by their bytes), with
  // their cluster ids in flat lists, sorted and counted once.
  auto kept = [&](size_t i) { return i < full_length_flags.size() && full_length_flags[i] == 1; };
  NameNumbers dataset_numbers;
  std::vector<uint64_t> number_reads;
  std::vector<std::pair<uint32_t, int64_t>> tss_hits, tes_hits;
  for (size_t i = 0; i < reads.size(); ++i) {
    if (!kept(i)) continue;
    const uint32_t number = dataset_numbers.number(reads[i].dataset());
    if (number >= number_reads.size()) number_reads.resize(number + 1, 0);
    // Counted before the end-support checks, so a kept read without any cluster still enters its
    // dataset's total, the denominator of the CPM values.
    ++number_reads[number];
    if (i >= end_support.size()) continue;
    if (end_support[i].tes_cluster_id) tes_hits.emplace_back(number, *end_support[i].tes_cluster_id);
    if (end_support[i].tss_cluster_id) tss_hits.emplace_back(number, *end_support[i].tss_cluster_id);
  }
  // The names come out sorted and cover only datasets with at least one kept read, so a dataset
  // without any gets no files. Reads without a dataset name are gathered under the empty name.
  auto [dataset_rank, datasets] = dataset_numbers.ranks();
  progress_line(strfmt("[Quilvane] Datasets: {}", bracket_list(datasets)));
  const auto treatments = group_datasets_by_treatment(datasets);
  progress_line("[Quilvane] Treatment groups:");
  for (const auto& [treatment, members] : treatments)
    progress_line(strfmt("  {} → {}", treatment, bracket_list(members)));

  std::map<std::string, uint64_t> group_reads;
  for (size_t number = 0; number < number_reads.size(); ++number)
    group_reads[datasets[dataset_rank[number]]] += number_reads[number];
  GroupReadCounts tss_group_counts, tes_group_counts;
  for (auto [hits, counts] : {std::pair{&tes_hits, &tes_group_counts}, std::pair{&tss_hits, &tss_group_counts}}) {
    // With ranks in place of numbers, the sorted hits follow the key order of the count map, which
    // is what makes the end hint below correct and cheap.
    for (auto& hit : *hits) hit.first = dataset_rank[hit.first];
    std::sort(hits->begin(), hits->end());
    for (size_t i = 0; i < hits->size();) {
      size_t j = i;
      while (j < hits->size() && (*hits)[j] == (*hits)[i]) ++j;
      // The length of a run of equal pairs is its read count: hits (0, 7), (0, 7), (0, 9) give 2
      // reads for cluster 7 and 1 for cluster 9 in the first dataset.
      counts->emplace_hint(counts->end(), std::pair{datasets[(*hits)[i].first], (*hits)[i].second}, j - i);
      i = j;
    }
    *hits = {};
  }
  const auto [sample_tss, sample_tes] =
      compute_group_cluster_counts(tss_clusters, tes_clusters, tss_group_counts, tes_group_counts, group_reads);

  // Also handed to write_count_tracks at the end, so a dataset name changed for its BED files is
  // not reported again for its tracks.
  FileNames names;
  const std::string sample_dir = join_path(cluster_dir, "sample");
  QV_TRY(create_directory(sample_dir));
  // Each dataset gets both files, even when one has no lines, which is why the message can report
  // twice the number of datasets.
  for (const std::string& dataset : datasets) {
    const std::string component = names.component(dataset, "dataset");
    QV_TRY(write_group_tes_bed(join_path(sample_dir, strfmt("{}_tes.bed", component)), tes_clusters, sample_tes,
                               dataset));
    QV_TRY(write_group_tss_bed(join_path(sample_dir, strfmt("{}_tss.bed", component)), tss_clusters, sample_tss,
                               dataset));
  }
  progress_line(
      strfmt("[Quilvane] Wrote {} per-sample BED files to {}", 2 * datasets.size(), join_path(shown_dir, "sample")));

  const std::string treatment_dir = join_path(cluster_dir, "dataset");
  // Made before the group count is checked, so the directory exists even when the per-treatment
  // files are skipped.
  QV_TRY(create_directory(treatment_dir));
  if (treatments.size() < 2) {
    progress_line("[Quilvane] Only 1 treatment group detected, skipping per-treatment output");
  } else {
    std::map<std::string, uint64_t> treatment_reads;
    GroupReadCounts treatment_tss, treatment_tes;
    for (const auto& [treatment, members] : treatments) {
      for (const std::string& dataset : members) {
        if (auto found = group_reads.find(dataset); found != group_reads.end())
          treatment_reads[treatment] += found->second;
        for (const auto& [from, into] : {std::pair{&tes_group_counts, &treatment_tes},
                                         std::pair{&tss_group_counts, &treatment_tss}}) {
          // The keys are ordered by dataset and then cluster id, so starting from the smallest
          // possible id visits exactly this dataset's entries and stops where the name changes.
          for (auto it = from->lower_bound({dataset, std::numeric_limits<int64_t>::min()});
               it != from->end() && it->first.first == dataset; ++it)
            (*into)[{treatment, it->first.second}] += it->second;
        }
      }
    }
    // Rates are computed from pooled reads and pooled totals, not averaged over samples. With 10
    // of 1,000,000 reads in one sample and 10 of 4,000,000 in another, the treatment gets 20 of
    // 5,000,000, which is 4 and not the mean of 10 and 2.5.
    const auto [group_tss, group_tes] =
        compute_group_cluster_counts(tss_clusters, tes_clusters, treatment_tss, treatment_tes, treatment_reads);
    for (const auto& [treatment, members] : treatments) {
      const std::string component = names.component(treatment, "treatment");
      QV_TRY(write_group_tes_bed(join_path(treatment_dir, strfmt("{}_tes.bed", component)), tes_clusters, group_tes,
                                 treatment));
      QV_TRY(write_group_tss_bed(join_path(treatment_dir, strfmt("{}_tss.bed", component)), tss_clusters, group_tss,
                                 treatment));
    }
    progress_line(strfmt("[Quilvane] Wrote {} per-treatment BED files to {}", 2 * treatments.size(),
                         join_path(shown_dir, "dataset")));
  }

  // `datasets` comes from ranks() and is therefore sorted, as the binary search in
  // write_count_tracks needs.
  if (write_end_tracks)
    QV_TRY(write_count_tracks(cluster_dir, shown_dir, datasets, reads, full_length_flags, end_support, genome_fasta,
                              chromosome_sizes, names));
  return ok_status();
}

}  // namespace quilvane
