// The names writers make beside the files they replace, the records of
// their sets' private folders, and what the caller's gone writers left:
// ReplacingFiles names its private folders, temporary files and kept copies
// and records its private folders here, and has what gone writers left in a
// folder put right, by those records alone, before it writes there.
#include "outputs/writer_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "core/descriptor.h"
#include "core/fnv_hash.h"
#include "core/logger.h"
#include "core/strfmt.h"
#include "outputs/folder_entries.h"
#include "outputs/own_links.h"
#include "outputs/same_file.h"

namespace quilvane {

namespace {

constexpr std::string_view kTemporaryMark = ".tmp.";
constexpr std::string_view kKeptMark = ".kept.";
constexpr std::string_view kDoneMark = ".done.";
constexpr std::string_view kUnknownSpace = "0000000000000000";

// The first bytes of a small file of /proc, or "" when it cannot be read.
std::string read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  ssize_t n;
  do n = ::read(fd, buffer, sizeof buffer);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

template <typename T>
bool parse_number(std::string_view text, T& value) {
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && stop == text.data() + text.size() && !text.empty();
}

// The process id and start time (field 22) of a /proc stat line; the name
// in parentheses may hold blanks and parentheses of its own.
std::pair<pid_t, uint64_t> pid_and_start(std::string_view stat) {
  pid_t pid = 0;
  uint64_t start = 0;
  const size_t blank = stat.find(' ');
  const size_t name_end = stat.rfind(')');
  if (blank == std::string_view::npos || name_end == std::string_view::npos) return {0, 0};
  if (!parse_number(stat.substr(0, blank), pid)) pid = 0;
  std::string_view fields = stat.substr(std::min(name_end + 2, stat.size()));
  for (int field = 3; field < 22; ++field) {
    const size_t next = fields.find(' ');
    if (next == std::string_view::npos) return {pid, 0};
    fields.remove_prefix(next + 1);
  }
  if (!parse_number(fields.substr(0, fields.find(' ')), start)) start = 0;
  return {pid, start};
}

std::string namespace_key(const char* path) {
  struct stat status {};
  if (::stat(path, &status) != 0) return {};
  return strfmt("{}:{}", static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino));
}

// The calling process as a writer. Its space token hashes the kernel's boot
// id with the PID and time namespaces (a process id and a start time mean
// the same process only within one); "0…0" when they cannot be read.
Writer this_writer() {
  Writer writer;
  writer.pid = ::getpid();
  const auto [proc_pid, start] = pid_and_start(read_small("/proc/self/stat"));
  writer.start = start;
  writer.proc_is_own = proc_pid == writer.pid;
  const std::string boot = read_small("/proc/sys/kernel/random/boot_id");
  const std::string pid_space = namespace_key("/proc/self/ns/pid");
  if (boot.empty() || pid_space.empty()) {
    writer.space = kUnknownSpace;
    return writer;
  }
  uint64_t hash = fnv1a(boot + "/" + pid_space + "/" + namespace_key("/proc/self/ns/time"));
  if (hash == 0) hash = 1;
  writer.space = hex16(hash);
  return writer;
}

}  // namespace

// The calling process as a writer, read once per process (a forked child
// reads its own).
Writer current_writer() {
  static std::mutex mutex;
  static Writer cached;
  std::lock_guard lock(mutex);
  if (cached.pid != ::getpid()) cached = this_writer();
  return cached;
}

namespace {

struct LeftoverName {
  std::string_view stem_name;
  Leftover kind = Leftover::Temporary;
  Writer writer;
};

// The parts of a name "{stem}{mark}{space}.{pid}.{start}.{n}", read from
// its end (a stem may hold dots of its own), or none when `name` is not one.
std::optional<LeftoverName> parse_leftover(std::string_view name) {
  std::string_view parts[4];
  std::string_view rest = name;
  for (int i = 3; i >= 0; --i) {
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    parts[i] = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
  }
  LeftoverName leftover;
  if (rest.ends_with(kTemporaryMark.substr(0, kTemporaryMark.size() - 1))) {
    leftover.kind = Leftover::Temporary;
    rest.remove_suffix(kTemporaryMark.size() - 1);
  } else if (rest.ends_with(kKeptMark.substr(0, kKeptMark.size() - 1))) {
    leftover.kind = Leftover::Kept;
    rest.remove_suffix(kKeptMark.size() - 1);
  } else if (rest.ends_with(kDoneMark.substr(0, kDoneMark.size() - 1))) {
    leftover.kind = Leftover::Done;
    rest.remove_suffix(kDoneMark.size() - 1);
  } else {
    return std::nullopt;
  }
  if (parts[0].size() != kUnknownSpace.size() ||
      !std::all_of(parts[0].begin(), parts[0].end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  leftover.stem_name = rest;
  leftover.writer.space = std::string(parts[0]);
  uint64_t counter = 0;
  if (!parse_number(parts[1], leftover.writer.pid) || leftover.writer.pid <= 0 ||
      !parse_number(parts[2], leftover.writer.start) || !parse_number(parts[3], counter))
    return std::nullopt;
  return leftover;
}

bool same_writer(const Writer& a, const Writer& b) { return a.space == b.space && a.pid == b.pid && a.start == b.start; }

// True only when `writer` is known to have ended: it ran in `self`'s space
// and no process of its id runs, or the one that does started at another
// time (its id was reused).
bool is_gone(const Writer& writer, const Writer& self) {
  if (self.space == kUnknownSpace || writer.space != self.space) return false;
  if (writer.pid == self.pid) return self.start != 0 && writer.start != 0 && writer.start != self.start;
  if (::kill(writer.pid, 0) != 0 && errno == ESRCH) return true;
  if (!self.proc_is_own || writer.start == 0) return false;
  const uint64_t start = pid_and_start(read_small(strfmt("/proc/{}/stat", writer.pid))).second;
  return start != 0 && start != writer.start;
}

// The longest stem: a name of 255 bytes, the most an entry holds, less the
// longest suffix (the longer mark, the token, a pid of 10 digits, a start
// time and a number of 20 digits each). A shorter stem is the whole name.
constexpr size_t kLongestStem = 255 - (kKeptMark.size() + kUnknownSpace.size() + 1 + 10 + 1 + 20 + 1 + 20);

}  // namespace

// The stem of the names beside the entry `name`: the name, cut where the
// whole name could pass the 255-byte limit of a directory entry (at a UTF-8
// character boundary), so that any target with a legal name can be staged.
std::string name_stem(const std::string& name) {
  size_t length = name.size();
  if (length > kLongestStem) {
    length = kLongestStem;
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  return name.substr(0, length);
}

// A new name "{stem}{mark}{writer}.{n}", {n} random: anyone may read what
// {writer} is made of, and names made ahead of the call must not take all
// the ones it would try.
std::string next_name(const std::string& stem, Leftover kind, const Writer& self) {
  const std::string_view mark =
      kind == Leftover::Temporary ? kTemporaryMark : kind == Leftover::Kept ? kKeptMark : kDoneMark;
  static std::mutex mutex;
  static std::mt19937_64 random(std::random_device{}());
  uint64_t n = 0;
  {
    std::lock_guard lock(mutex);
    n = random();
  }
  return strfmt("{}{}{}.{}.{}.{}", stem, mark, self.space, self.pid, self.start, n);
}

namespace {

std::string writer_key(const Writer& writer) { return strfmt("{}.{}.{}", writer.space, writer.pid, writer.start); }

// The writer of a key "{space}.{pid}.{start}", as a record keeps it.
std::optional<Writer> parse_writer_key(std::string_view key) {
  const size_t first = key.find('.');
  const size_t second = first == std::string_view::npos ? first : key.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  Writer writer;
  writer.space = std::string(key.substr(0, first));
  if (writer.space.size() != kUnknownSpace.size() || !parse_number(key.substr(first + 1, second - first - 1), writer.pid) ||
      writer.pid <= 0 || !parse_number(key.substr(second + 1), writer.start))
    return std::nullopt;
  return writer;
}

// The folder open as `fd` by its path, for the records' sweep (which finds a
// record's folder again by it); the text given where it cannot be read.
std::string absolute_path_of(int fd, const std::string& shown) {
  char path[PATH_MAX];
  const ssize_t n = ::readlink(strfmt("/proc/self/fd/{}", fd).c_str(), path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path || path[0] != '/') return shown;
  return std::string(path, static_cast<size_t>(n));
}

std::string listed(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path;
  return text;
}

// What recovering one gone writer's private folder could not settle: kept
// copies moved beside their outputs, and entries that stay as they are.
struct Unsettled {
  std::vector<std::string> moved;
  std::vector<std::string> stayed;
};

// Settles the kept copy `kept` (of status `copy`) in a gone writer's
// private folder `own`, an earlier file of the output `target` of the
// folder open as `folder` (`target` empty where its name does not say it).
// The output whole in place, the copy is no one's earlier file and goes:
// a regular file there that is the copy itself, the set's new file (which
// took the earlier file's owner, or is the caller's) or another of the
// caller's. What someone else put at a missing output's name is not: the
// copy is then moved beside the output under a kept name, left to the user,
// as no call but the one that made it puts a copy back.
void settle_kept_copy(int folder, int own, const std::string& kept, const struct stat& copy, const std::string& target,
                      const Writer& writer, const std::string& shown, Unsettled& unsettled) {
  struct stat output {};
  if (!target.empty() && ::fstatat(folder, target.c_str(), &output, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(output.st_mode) &&
      (same_inode(output, copy) || output.st_uid == copy.st_uid || is_callers_own(output))) {
    if (::unlinkat(own, kept.c_str(), 0) == 0 || errno == ENOENT) return;
  }
  const std::string stem = name_stem(target.empty() ? kept : target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string beside = target.empty() && attempt == 0 ? kept : next_name(stem, Leftover::Kept, writer);
    if (rename_when_missing_at(own, kept, folder, beside)) {
      unsettled.moved.push_back(shown + "/" + beside);
      return;
    }
    if (errno != EEXIST) break;
  }
  unsettled.stayed.push_back(shown + "/" + kept);
}

// Puts right the private folder `record` names, of a gone writer, in the
// folder open as `folder`: it must still be the very folder made (its
// identity under its recorded name) and still the caller's alone, so that
// what it holds is the set's. Then its temporaries go, its kept copies are
// settled, and the folder goes once empty. The record goes either way:
// what stays is said once and left to the user.
void clear_gone_set(int folder, const std::string& shown, const BuildRecord& record, const Writer& writer) {
  const Descriptor own(::openat(folder, record.found_at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const std::optional<FolderIdentity> identity = own ? folder_identity(own.get()) : std::nullopt;
  struct stat status {};
  if (!identity || *identity != record.directory || ::fstat(own.get(), &status) != 0) return;
  const std::string path = shown + "/" + record.found_at;
  Unsettled unsettled;
  if (!is_private_folder(status)) {
    unsettled.stayed.push_back(path);
  } else {
    for (const std::string& entry : entry_names_at(own.get())) {
      struct stat file {};
      if (::fstatat(own.get(), entry.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(file.st_mode)) {
        unsettled.stayed.push_back(path + "/" + entry);
        continue;
      }
      // The set's own names: its temporaries, and its kept copies under
      // their outputs' names or a kept name of the writer's (whose stem is
      // the output's name where not cut).
      const std::optional<LeftoverName> made = parse_leftover(entry);
      if (made && same_writer(made->writer, writer) && made->kind == Leftover::Temporary) {
        (void)::unlinkat(own.get(), entry.c_str(), 0);
        continue;
      }
      std::string target = entry;
      if (made && same_writer(made->writer, writer))
        target = made->stem_name.size() < kLongestStem ? std::string(made->stem_name) : std::string();
      settle_kept_copy(folder, own.get(), entry, file, target, writer, shown, unsettled);
    }
    if (remove_empty_directory_at(folder, record.found_at, status)) unsettled.stayed.clear();
    else if (unsettled.stayed.empty()) unsettled.stayed.push_back(path);
  }
  drop_build_record(record.folder, kStagedSetsPlace, record.directory);
  if (!unsettled.moved.empty())
    log_warn("[Quilvane] Warning: a stopped write into {} kept earlier files whose outputs are not in place: they "
             "are left beside them as {}",
             shown, listed(unsettled.moved));
  if (!unsettled.stayed.empty())
    log_warn("[Quilvane] Warning: a stopped write into {} left what it cannot be known to have made: {} stays as it is",
             shown, listed(unsettled.stayed));
}

}  // namespace

StagedSetRecord record_staged_set(int folder, const PrivateFolder& own, const Writer& self) {
  StagedSetRecord kept;
  const std::optional<FolderIdentity> folder_id = folder_identity(folder);
  const std::optional<FolderIdentity> own_id = folder_identity(own.fd.get());
  if (!folder_id || !own_id) return kept;
  BuildRecord record;
  record.folder = *folder_id;
  record.folder_path = absolute_path_of(folder, ".");
  record.place = kStagedSetsPlace;
  record.directory = *own_id;
  record.role = BuildRole::Staged;
  record.names = {own.name};
  record.writer = writer_key(self);
  if (!write_build_record(record, /*durable=*/false)) return kept;
  kept.folder = *folder_id;
  kept.directory = *own_id;
  kept.kept = true;
  return kept;
}

void drop_staged_set_record(StagedSetRecord& record) {
  if (!record.kept) return;
  drop_build_record(record.folder, kStagedSetsPlace, record.directory);
  record.kept = false;
}

void recover_staged_sets(int folder, const std::string& shown, const Writer& self) {
  const std::optional<FolderIdentity> identity = folder_identity(folder);
  if (!identity) return;
  // One listing finds where a record may be: the folders named as gone
  // writers' private folders. A name only points there; each is acted on
  // only where the caller's record of that very folder says it is one.
  std::vector<std::string> named;
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    const std::optional<LeftoverName> made = parse_leftover(entry->d_name);
    if (made && made->kind == Leftover::Temporary && is_gone(made->writer, self)) named.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : named) {
    const Descriptor own(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::optional<FolderIdentity> own_identity = own ? folder_identity(own.get()) : std::nullopt;
    if (!own_identity) continue;
    const std::optional<BuildRecord> record = record_of_directory(folder, *identity, kStagedSetsPlace, *own_identity);
    if (!record || record->role != BuildRole::Staged || record->found_at != name) continue;
    const std::optional<Writer> writer = parse_writer_key(record->writer);
    if (writer && is_gone(*writer, self)) clear_gone_set(folder, shown, *record, *writer);
  }
}

}  // namespace quilvane
