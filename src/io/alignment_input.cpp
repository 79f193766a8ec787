#include "io/alignment_input.h"

#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/sam.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

#include "core/strfmt.h"
#include "core/text_io.h"
#include "io/genome_fasta.h"

namespace quilvane {

namespace {

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The largest ".fai" read for the names of a CRAM's reference: far past the
// index of any genome (a million scaffolds take about 50 MB).
constexpr size_t kMaxFastaIndexBytes = size_t{1} << 30;

// The sequence names of a FASTA's ".fai"; none when it cannot be read.
std::optional<std::unordered_set<std::string>> fasta_index_names(const std::string& fasta) {
  Result<std::string> text = read_side_file(fasta + ".fai", kMaxFastaIndexBytes);
  if (!text.ok()) return std::nullopt;
  std::unordered_set<std::string> names;
  std::string_view rest = text.value();
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const size_t tab = line.find('\t');
    if (tab != 0 && !line.empty()) names.emplace(line.substr(0, tab));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return names;
}

// Whether a REF_PATH holds an entry only a server answers. htslib splits the
// list at colons, keeping "scheme://" of a URL whole.
bool names_a_server(std::string_view ref_path) {
  if (ref_path.find("://") != std::string_view::npos) return true;
  static constexpr std::array<std::string_view, 9> kSchemes = {"http", "https", "ftp",     "ftps",     "s3",
                                                               "s3+http", "s3+https", "gs", "gs+https"};
  size_t start = 0;
  while (start <= ref_path.size()) {
    const size_t colon = std::min(ref_path.find(':', start), ref_path.size());
    const std::string_view entry = ref_path.substr(start, colon - start);
    for (std::string_view scheme : kSchemes)
      if (entry == scheme) return true;
    start = colon + 1;
  }
  return false;
}

// A UR tag naming a file on another machine.
bool names_a_remote_file(std::string_view place) {
  return place.find("://") != std::string_view::npos && place.substr(0, 5) != "file:";
}

// The local file a UR tag names ("file://" or "file:" stripped).
std::string local_file_of(std::string_view place) {
  if (place.substr(0, 7) == "file://") place.remove_prefix(7);
  else if (place.substr(0, 5) == "file:") place.remove_prefix(5);
  return std::string(place);
}

// The place of checksum `md5` in a reference cache laid out as `pattern`
// ("%2s" takes the checksum's next two characters, "%s" the rest; what is
// left is added as a last path component), as htslib spells it.
std::string cache_place(std::string_view pattern, std::string_view md5) {
  std::string place;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      place += pattern[i++];
      continue;
    }
    size_t j = i + 1;
    size_t width = 0;
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') width = width * 10 + (pattern[j++] - '0');
    if (j < pattern.size() && pattern[j] == 's') {
      const size_t taken = j == i + 1 ? md5.size() : std::min(width, md5.size());
      place += md5.substr(0, taken);
      md5.remove_prefix(taken);
      i = j + 1;
    } else {
      place += '%';
      place += pattern[i + 1];
      i += 2;
    }
  }
  if (!md5.empty()) {
    if (place.empty() || place.back() != '/') place += '/';
    place += md5;
  }
  return place;
}

// The cache htslib keeps for itself when REF_PATH is unset.
std::string default_cache_pattern() {
  std::string base = environment("XDG_CACHE_HOME");
  if (base.empty() && !(base = environment("HOME")).empty()) base += "/.cache";
  if (base.empty()) base = environment("TMPDIR");
  if (base.empty()) base = environment("TEMP");
  if (base.empty()) base = "/tmp";
  return base + "/hts-ref/%2s/%2s/%s";
}

std::string header_tag(sam_hdr_t* header, const char* name, const char* tag) {
  kstring_t value = KS_INITIALIZE;
  std::string found;
  if (sam_hdr_find_tag_id(header, "SQ", "SN", name, tag, &value) == 0 && value.s != nullptr)
    found.assign(value.s, value.l);
  ks_free(&value);
  return found;
}

// What works with what the set-up installs: the genome as a FASTA with its
// index, or its sequences in htslib's cache layout (a FASTA alone in a
// folder is no cache: htslib finds a sequence there by its checksum).
constexpr std::string_view kReferenceRemedy =
    "give `genome_fasta` the genome it was written with (a FASTA with its .fai index), or put that genome into "
    "htslib's reference cache with `seq_cache_populate.pl -root DIR genome.fa` (installed with samtools) and set "
    "REF_CACHE=DIR/%2s/%2s/%s and REF_PATH=DIR/%2s/%2s/%s";

// The MD5 checksum of `bytes` in hex, as an M5 tag holds it.
std::string md5_hex(std::string_view bytes) {
  hts_md5_context* context = hts_md5_init();
  if (context == nullptr) return {};
  hts_md5_update(context, bytes.data(), bytes.size());
  unsigned char digest[16];
  hts_md5_final(digest, context);
  hts_md5_destroy(context);
  char hex[33];
  hts_md5_hex(hex, digest);
  return hex;
}

// The local files htslib would take a sequence of checksum `md5` from: its
// place in REF_CACHE (or the default cache), then in each local entry of
// REF_PATH.
std::vector<std::string> cache_files(std::string_view md5) {
  std::vector<std::string> places;
  const std::string ref_path = environment("REF_PATH");
  std::string cache = environment("REF_CACHE");
  if (cache.empty() && ref_path.empty()) cache = default_cache_pattern();
  if (!cache.empty()) places.push_back(cache_place(cache, md5));
  if (!names_a_server(ref_path)) {
    size_t start = 0;
    while (start < ref_path.size()) {
      const size_t colon = std::min(ref_path.find(':', start), ref_path.size());
      if (colon > start) places.push_back(cache_place(std::string_view(ref_path).substr(start, colon - start), md5));
      start = colon + 1;
    }
  }
  return places;
}

// Whether htslib finds the bases of a sequence its reference FASTA does not
// hold without asking a server: a file of its checksum in the local cache or
// a local REF_PATH place, else (REF_PATH naming local places alone: unset,
// htslib asks its server) the local file its UR tag names, which htslib
// tries after them. A folder merely holding the genome's FASTA is no place.
bool found_offline(std::string_view md5, std::string_view ur) {
  if (md5.empty()) return !names_a_remote_file(ur);
  for (const std::string& place : cache_files(md5))
    if (is_regular_file(place)) return true;
  const std::string ref_path = environment("REF_PATH");
  if (ref_path.empty() || names_a_server(ref_path)) return false;
  return !ur.empty() && !names_a_remote_file(ur) && is_regular_file(local_file_of(ur));
}

// Gives a CRAM its reference: `genome`, else (where a sequence could only be
// found through a server otherwise) the local FASTA its UR tags name. Every
// sequence of the header must then be found without the network.
Status set_cram_reference(htsFile* file, const std::string& path, std::string_view genome) {
  sam_hdr_t* header = sam_hdr_read(file);
  if (header == nullptr) return ok_status();  // the caller's own read of the header reports it
  std::string reference(genome);
  std::unordered_set<std::string> held;
  if (!reference.empty()) {
    std::optional<std::unordered_set<std::string>> names = fasta_index_names(reference);
    if (names) held = std::move(*names);
    else reference.clear();  // unreadable: its own open reports it
  }
  Status status = ok_status();
  const int count = sam_hdr_nref(header);
  for (int tid = 0; tid < count && status.ok(); ++tid) {
    const char* name = sam_hdr_tid2name(header, tid);
    if (name == nullptr || held.count(name) != 0) continue;
    const std::string md5 = header_tag(header, name, "M5");
    const std::string ur = header_tag(header, name, "UR");
    if (found_offline(md5, ur)) continue;
    // A server would be asked before the file of its UR tag: that file is
    // made the reference, where it is a local FASTA with its index.
    if (reference.empty() && !ur.empty() && !names_a_remote_file(ur)) {
      const std::string fasta = local_file_of(ur);
      if (std::optional<std::unordered_set<std::string>> names = fasta_index_names(fasta);
          names && is_regular_file(fasta)) {
        reference = fasta;
        held = std::move(*names);
        if (held.count(name) != 0) continue;
      }
    }
    status = CoreError::make(
        ErrorKind::Configuration,
        strfmt("{}: the reference sequence {} of this CRAM is not at hand{}: {}; a reference is never fetched over "
               "the network",
               path, name, genome.empty() ? "" : strfmt(" (the genome {} does not hold it)", genome),
               kReferenceRemedy));
  }
  sam_hdr_destroy(header);
  if (!status.ok()) return status;
  if (!reference.empty() && hts_set_opt(file, CRAM_OPT_REFERENCE, reference.c_str()) != 0)
    return CoreError::make(ErrorKind::Hts, strfmt("{}: cannot load the reference {} of this CRAM", path, reference));
  return ok_status();
}

}  // namespace

std::optional<std::string> cram_reference_mismatch(const std::string& path, sam_hdr_t* header,
                                                   std::string_view genome) {
  if (header == nullptr) return std::nullopt;
  std::optional<IndexedFasta> fasta;
  if (!genome.empty()) {
    Result<IndexedFasta> opened = open_indexed_fasta(std::string(genome));
    if (opened.ok()) fasta = std::move(opened).value();
  }
  const int count = sam_hdr_nref(header);
  for (int tid = 0; tid < count; ++tid) {
    const char* name = sam_hdr_tid2name(header, tid);
    if (name == nullptr) continue;
    const std::string md5 = header_tag(header, name, "M5");
    if (md5.size() != 32) continue;
    if (fasta && fasta_has_sequence(*fasta, name)) {
      const std::optional<int64_t> length = fasta_sequence_length(*fasta, name);
      Result<std::string> bases = fetch_reference_region(*fasta, name, 0, length.value_or(0));
      if (!bases.ok() || md5_hex(bases.value()) == md5) continue;
      return strfmt("the genome {} holds other bases for the reference sequence {} than {} was written with (their "
                    "MD5 checksum is not the header's M5 {}): give `genome_fasta` the genome the CRAM was written "
                    "with",
                    genome, name, path, md5);
    }
    for (const std::string& place : cache_files(md5)) {
      if (!is_regular_file(place)) continue;
      Result<std::string> bases = read_side_file(place, std::numeric_limits<size_t>::max());
      if (!bases.ok() || md5_hex(bases.value()) == md5) break;
      return strfmt("the reference cache file {} holds other bases for the reference sequence {} than {} was "
                    "written with (their MD5 checksum is not the header's M5 {}, the name it stands under): remove "
                    "it, then {}",
                    place, name, path, md5, kReferenceRemedy);
    }
  }
  return std::nullopt;
}

Result<htsFile*> open_alignment_input(const std::string& path, std::string_view genome) {
  Result<int> opened = open_regular_input(path);
  if (!opened.ok()) {
    CoreError error = std::move(opened).error();
    if (error.kind == ErrorKind::NotRegularFile) error.text += ": each BAM is read more than once, so it must be a file";
    return error;
  }
  const int fd = opened.value();
  hFILE* stream = hdopen(fd, "r");
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    return CoreError::from_errno(error, path);
  }
  errno = 0;
  htsFile* file = hts_hopen(stream, path.c_str(), "r");
  if (file == nullptr) {
    const int error = errno;
    hclose_abruptly(stream);
    return CoreError::make(ErrorKind::Hts, error != 0 ? strfmt("{}: {}", path, std::strerror(error))
                                                      : strfmt("could not open {}", path));
  }
  if (hts_get_format(file)->format == htsExactFormat::cram) {
    Status referenced = set_cram_reference(file, path, genome);
    if (!referenced.ok()) {
      hts_close(file);
      return std::move(referenced).error();
    }
  }
  return file;
}

std::optional<std::string> find_alignment_index(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  for (const char* suffix : {".csi", ".bai", ".crai"}) {
    if (path_exists(path + suffix)) return path + suffix;
    if (has_extension && path_exists(path.substr(0, dot) + suffix)) return path.substr(0, dot) + suffix;
  }
  return std::nullopt;
}

hts_idx_t* load_alignment_index(htsFile* file, const std::string& path, const std::string& index_path) {
  // Read through the descriptor that was found to be a file: a pipe put in
  // its place afterwards is not reached.
  Result<int> opened = open_regular_input(index_path);
  if (!opened.ok()) return nullptr;
  const std::string through = strfmt("/dev/fd/{}", opened.value());
  // htslib warns of an index older than its file naming the path it was
  // given, here the descriptor's: the warning is made here, naming the
  // index, and htslib's own check is given the index twice (BAM and SAM;
  // a CRAM's index loader makes no such check).
  struct stat index_status {}, data_status {};
  if (::fstat(opened.value(), &index_status) == 0 && ::stat(path.c_str(), &data_status) == 0 &&
      index_status.st_mtime < data_status.st_mtime)
    hts_log(HTS_LOG_WARNING, "hts_idx_load3", "The index file is older than the data file: %s", index_path.c_str());
  const bool cram = hts_get_format(file)->format == htsExactFormat::cram;
  hts_idx_t* index = sam_index_load2(file, cram ? path.c_str() : through.c_str(), through.c_str());
  ::close(opened.value());
  return index;
}

hts_idx_t* load_alignment_index(htsFile* file, const std::string& path) {
  const std::optional<std::string> index_path = find_alignment_index(path);
  return index_path ? load_alignment_index(file, path, *index_path) : nullptr;
}

}  // namespace quilvane
