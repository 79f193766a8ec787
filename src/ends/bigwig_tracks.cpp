// In-process BigWig writing over libBigWig, loaded when first needed.
#include "ends/bigwig_tracks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/strfmt.h"
#include "core/text_io.h"

// Only local files are written: the library's remote access, and with it the
// curl headers, stay out.
#define NOCURL
#include <bigWig.h>

namespace quilvane {

namespace {

// The library's buffer for remote files; set once, before its first use.
constexpr size_t kRemoteBuffer = size_t{1} << 17;

// The library's functions this unit calls.
struct BigWigLibrary {
  decltype(&bwInit) init = nullptr;
  decltype(&bwOpen) open = nullptr;
  decltype(&bwClose) close = nullptr;
  decltype(&bwCreateHdr) create_header = nullptr;
  decltype(&bwCreateChromList) create_chromosome_list = nullptr;
  decltype(&bwWriteHdr) write_header = nullptr;
  decltype(&bwAddIntervals) add_intervals = nullptr;
  decltype(&bwAppendIntervals) append_intervals = nullptr;
};

// The names the library is tried by when set_bigwig_library_names has not
// replaced them: the soname read from the library the module was built
// against, then the unversioned name (a machine whose library has another
// version, with the development link in place).
std::vector<std::string>& library_names() {
  static std::vector<std::string> names = [] {
    std::vector<std::string> defaults = {QUILVANE_LIBBIGWIG};
    if (defaults.front() != "libBigWig.so") defaults.emplace_back("libBigWig.so");
    return defaults;
  }();
  return names;
}

// The library, loaded and initialised once for the process (RTLD_LOCAL: its
// dependencies bind among themselves, never to the module's), and kept.
Result<const BigWigLibrary*> bigwig_library() {
  static std::once_flag loaded;
  static BigWigLibrary library;
  static std::string failure;
  std::call_once(loaded, [] {
    void* handle = nullptr;
    std::string name;
    for (const std::string& candidate : library_names()) {
      handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) {
        name = candidate;
        break;
      }
      const char* reason = ::dlerror();
      if (!failure.empty()) failure += "; ";
      failure += reason != nullptr ? std::string(reason) : strfmt("{}: not found", candidate);
    }
    if (handle == nullptr) {
      if (failure.empty()) failure = "no name to load it by";
      return;
    }
    failure.clear();
    auto bind = [&](auto& function, const char* symbol) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, symbol));
      if (function == nullptr && failure.empty()) failure = strfmt("{} has no {}", name, symbol);
    };
    bind(library.init, "bwInit");
    bind(library.open, "bwOpen");
    bind(library.close, "bwClose");
    bind(library.create_header, "bwCreateHdr");
    bind(library.create_chromosome_list, "bwCreateChromList");
    bind(library.write_header, "bwWriteHdr");
    bind(library.add_intervals, "bwAddIntervals");
    bind(library.append_intervals, "bwAppendIntervals");
    if (failure.empty() && library.init(kRemoteBuffer) != 0) failure = "its initialisation failed";
  });
  if (!failure.empty()) return CoreError::make(ErrorKind::Io, strfmt("libBigWig could not be loaded: {}", failure));
  return &library;
}

struct Interval {
  uint32_t chromosome;  // rank in the header
  uint32_t start;
  uint32_t end;
  float value;
  uint64_t line;
};

// The tab-separated fields of a line.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t begin = 0;
  while (true) {
    const size_t tab = line.find('\t', begin);
    fields.push_back(line.substr(begin, tab == std::string_view::npos ? std::string_view::npos : tab - begin));
    if (tab == std::string_view::npos) return fields;
    begin = tab + 1;
  }
}

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

CoreError line_error(const std::string& path, uint64_t line, std::string_view what) {
  return CoreError::make(ErrorKind::Io, strfmt("{}: line {}: {}", path, line, what));
}

// Whether the file's last four bytes are the BigWig magic number.
bool ends_in_magic(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  uint32_t magic = 0;
  const bool read = ::fstat(fd, &info) == 0 && info.st_size >= 4 &&
                    ::pread(fd, &magic, sizeof magic, info.st_size - 4) == static_cast<ssize_t>(sizeof magic);
  ::close(fd);
  return read && magic == BIGWIG_MAGIC;
}

// Owns an open BigWig file; one a failed step leaves open is closed here
// (and removed by the caller).
struct BigWigWriter {
  const BigWigLibrary& library;
  bigWigFile_t* file = nullptr;
  ~BigWigWriter() {
    if (file != nullptr) library.close(file);
  }
};

Status write_file(const std::string& bigwig_path, const std::vector<std::string>& names,
                  const std::vector<uint32_t>& lengths, const std::vector<Interval>& intervals) {
  QV_ASSIGN_OR_RETURN(const BigWigLibrary* library, bigwig_library());
  // errno is cleared before each call into the library: what a failed call
  // leaves there is the system's reason (a full disk), when it has one.
  auto failed = [&](std::string_view step, int error = errno) {
    std::string text = strfmt("{}: libBigWig failed to {}", bigwig_path, step);
    if (error != 0) text += strfmt(": {}", std::strerror(error));
    return CoreError::make(ErrorKind::Io, std::move(text));
  };

  BigWigWriter writer{*library};
  errno = 0;
  writer.file = library->open(bigwig_path.c_str(), nullptr, "w");
  if (writer.file == nullptr) return failed("create the file");
  errno = 0;
  if (library->create_header(writer.file, 10) != 0) return failed("create the header");
  std::vector<const char*> name_texts;
  name_texts.reserve(names.size());
  for (const std::string& name : names) name_texts.push_back(name.c_str());
  writer.file->cl =
      library->create_chromosome_list(name_texts.data(), lengths.data(), static_cast<int64_t>(names.size()));
  if (writer.file->cl == nullptr) return failed("list the chromosomes");
  errno = 0;
  if (library->write_header(writer.file) != 0) return failed("write the header");

  // One block per chromosome, added in the header's order.
  std::vector<uint32_t> starts, ends;
  std::vector<float> values;
  for (size_t i = 0; i < intervals.size();) {
    size_t j = i;
    starts.clear();
    ends.clear();
    values.clear();
    for (; j < intervals.size() && intervals[j].chromosome == intervals[i].chromosome; ++j) {
      starts.push_back(intervals[j].start);
      ends.push_back(intervals[j].end);
      values.push_back(intervals[j].value);
    }
    const char* chromosome = name_texts[intervals[i].chromosome];
    errno = 0;
    if (library->add_intervals(writer.file, &chromosome, starts.data(), ends.data(), values.data(), 1) != 0)
      return failed("add intervals");
    if (starts.size() > 1 &&
        library->append_intervals(writer.file, starts.data() + 1, ends.data() + 1, values.data() + 1,
                                  static_cast<uint32_t>(starts.size() - 1)) != 0)
      return failed("add intervals");
    i = j;
  }

  // Closing writes the last block, the index, the zoom levels, the final
  // header and the closing magic number, and returns nothing: a write that
  // fails there is only printed by the library. So the file is read back
  // (header, chromosomes, index) and must end in the magic number, which is
  // written last: a file cut short, as on a full disk, fails one or the other.
  errno = 0;
  library->close(std::exchange(writer.file, nullptr));
  const int close_error = errno;
  errno = 0;
  bigWigFile_t* written = library->open(bigwig_path.c_str(), nullptr, "r");
  const int open_error = errno;
  if (written != nullptr) library->close(written);
  if (written == nullptr || !ends_in_magic(bigwig_path)) {
    const int error = close_error != 0 ? close_error : open_error;
    return CoreError::make(ErrorKind::Io, strfmt("{}: libBigWig failed to finish the file: {}", bigwig_path,
                                                 error != 0 ? std::strerror(error) : "it does not read back"));
  }
  return ok_status();
}

}  // namespace

Status for_each_line(std::string_view content, const std::function<Status(std::string_view, uint64_t)>& on_line) {
  uint64_t number = 0;
  size_t begin = 0;
  while (begin < content.size()) {
    size_t end = content.find('\n', begin);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(begin, end - begin);
    begin = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    QV_TRY(on_line(line, number));
  }
  return ok_status();
}

Status load_bigwig_library() {
  QV_ASSIGN_OR_RETURN(const BigWigLibrary* library, bigwig_library());
  (void)library;
  return ok_status();
}

void set_bigwig_library_names(std::vector<std::string> names) { library_names() = std::move(names); }

Status write_bigwig_from_bedgraph(const std::string& bedgraph_path, const std::string& chrom_sizes_path,
                                  const std::string& bigwig_path) {
  // The chromosomes by their names' bytes; the first line of a name counts.
  std::map<std::string, uint32_t, std::less<>> sizes;
  QV_ASSIGN_OR_RETURN(const std::string sizes_text, read_lines_file(chrom_sizes_path));
  QV_TRY(for_each_line(sizes_text, [&](std::string_view line, uint64_t number) -> Status {
    if (line.empty()) return ok_status();
    const std::vector<std::string_view> fields = split_fields(line);
    uint64_t length = 0;
    if (fields.size() < 2 || !parse_number(fields[1], length) || length == 0 ||
        length > std::numeric_limits<uint32_t>::max())
      return line_error(chrom_sizes_path, number, "expected a name and a length of 1 to 4294967295");
    sizes.emplace(std::string(fields[0]), static_cast<uint32_t>(length));
    return ok_status();
  }));
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  std::map<std::string_view, uint32_t, std::less<>> rank;
  for (const auto& [name, length] : sizes) {
    rank.emplace(name, static_cast<uint32_t>(names.size()));
    names.push_back(name);
    lengths.push_back(length);
  }

  std::vector<Interval> intervals;
  QV_ASSIGN_OR_RETURN(const std::string bedgraph_text, read_lines_file(bedgraph_path));
  QV_TRY(for_each_line(bedgraph_text, [&](std::string_view line, uint64_t number) -> Status {
    if (line.empty()) return ok_status();
    const std::vector<std::string_view> fields = split_fields(line);
    uint32_t start = 0, end = 0;
    double value = 0.0;
    if (fields.size() != 4 || !parse_number(fields[1], start) || !parse_number(fields[2], end) ||
        !parse_number(fields[3], value) || start >= end)
      return line_error(bedgraph_path, number, "expected chromosome, start, end and value");
    const auto found = rank.find(fields[0]);
    if (found == rank.end())
      return line_error(bedgraph_path, number, strfmt("{} is not in {}", fields[0], chrom_sizes_path));
    if (end > lengths[found->second])
      return line_error(bedgraph_path, number,
                        strfmt("{} ends past {} ({} bases)", end, fields[0], lengths[found->second]));
    intervals.push_back({found->second, start, end, static_cast<float>(value), number});
    return ok_status();
  }));
  std::stable_sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) {
    return a.chromosome != b.chromosome ? a.chromosome < b.chromosome : a.start < b.start;
  });
  for (size_t i = 1; i < intervals.size(); ++i)
    if (intervals[i].chromosome == intervals[i - 1].chromosome && intervals[i].start < intervals[i - 1].end)
      return line_error(bedgraph_path, intervals[i].line,
                        strfmt("overlaps the interval of line {}", intervals[i - 1].line));

  Status written = write_file(bigwig_path, names, lengths, intervals);
  // A file the library left half-written is no BigWig.
  if (!written.ok()) ::unlink(bigwig_path.c_str());
  return written;
}

}  // namespace quilvane
