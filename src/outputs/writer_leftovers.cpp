// The names writers leave beside the files they replace, and what gone
// writers left: ReplacingFiles names its temporary files, kept copies and
// records here, and has what gone writers left beside a target put right
// from one listing of its folder before it writes there.
#include "outputs/writer_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_set>
#include <utility>

#include "core/descriptor.h"
#include "core/fnv_hash.h"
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

// The longest record of a done set read back: far beyond the kept copies
// of any set.
constexpr size_t kMaxDoneRecordBytes = size_t{64} << 20;

// Whether the entry `name` is a leftover file the caller may remove: a
// regular file (never a link or a folder someone put at that name) of the
// caller's own, of the target's owner (a commit gave its file the earlier
// file's owner before the rename), or any other name of the target itself.
// Removing a name of a regular file loses nothing another name still holds.
bool is_own_leftover(int folder, const std::string& name, const struct stat* target) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return false;
  return is_callers_own(status) || (target != nullptr && (status.st_uid == target->st_uid || same_inode(status, *target)));
}

// Clears what a gone writer left in the folder `name`, found by a name of
// its private folder: only a folder only the caller may write, and in it
// only the regular files named as that writer's temporaries; the folder
// goes only when that leaves it empty. Anyone who may write the folder can
// rename a folder of the caller's to that name: what else it holds stays.
// Whether it was such a private folder.
bool clear_gone_writers_folder(int folder, const std::string& name, const Writer& writer) {
  const Descriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !is_private_folder(status)) return false;
  for (const std::string& file : entry_names_at(fd.get())) {
    const std::optional<LeftoverName> temporary = parse_leftover(file);
    struct stat file_status {};
    if (temporary && temporary->kind == Leftover::Temporary && same_writer(temporary->writer, writer) &&
        ::fstatat(fd.get(), file.c_str(), &file_status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file_status.st_mode))
      ::unlinkat(fd.get(), file.c_str(), 0);
  }
  (void)remove_empty_directory_at(folder, name, status);
  return true;
}

// Removes the kept copies a gone writer's record lists (its set had all its
// renames, so they are no one's earlier files any more), then the record.
// Only names of that writer's kept copies in the record's own folder count,
// and only the caller's own record and copies.
void remove_done_set(int folder, const std::string& record, const Writer& writer,
                     std::unordered_set<std::string>& removed) {
  const std::optional<std::string> listed = read_own_small_file_at(folder, record, kMaxDoneRecordBytes);
  if (!listed) return;
  for (size_t begin = 0; begin < listed->size();) {
    size_t end = listed->find('\n', begin);
    if (end == std::string::npos) end = listed->size();
    const std::string_view name = std::string_view(*listed).substr(begin, end - begin);
    begin = end + 1;
    const std::optional<LeftoverName> kept = parse_leftover(name);
    if (!kept || kept->kind != Leftover::Kept || !same_writer(kept->writer, writer) ||
        name.find('/') != std::string_view::npos)
      continue;
    // Named by the caller's own record: its kept copies, links to earlier
    // files of any owner.
    const std::string entry(name);
    struct stat status {};
    if (::fstatat(folder, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode)) continue;
    if (::unlinkat(folder, entry.c_str(), 0) == 0 || errno == ENOENT) removed.emplace(name);
  }
  ::unlinkat(folder, record.c_str(), 0);
}

// Removes the kept copy `kept` of a writer killed within its call, which
// no call will put back, once the output it guards, `target` (of status
// `target_status`), is whole: a regular file in its place.
void remove_killed_writers_copy(int folder, const std::string& kept, const struct stat& target_status) {
  if (S_ISREG(target_status.st_mode) && is_own_leftover(folder, kept, &target_status))
    ::unlinkat(folder, kept.c_str(), 0);
}

// Whether the listed `entry` of the folder open as `folder` is a folder
// (asked of the folder where the listing does not say).
bool is_directory_entry(int folder, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat status {};
  return ::fstatat(folder, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

// Lists the folder open as `folder` once: clears gone writers' private
// folders, removes the kept copies of their done sets and those of writers
// killed within their calls whose outputs are whole, and gathers the rest
// of what gone writers left. Only a cleaning: what cannot be listed or
// removed is left as it is.
FolderLeftovers list_leftovers(int folder, const Writer& self) {
  FolderLeftovers leftovers;
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return leftovers;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return leftovers;
  }
  std::vector<std::pair<std::string, Writer>> done_sets;
  std::vector<std::pair<std::string, Writer>> private_folders;
  struct Found {
    std::string name;
    std::string stem_name;
    Leftover kind;
    std::string writer;
  };
  std::vector<Found> found;
  while (const dirent* entry = ::readdir(listing)) {
    std::optional<LeftoverName> leftover = parse_leftover(entry->d_name);
    if (!leftover || !is_gone(leftover->writer, self)) continue;
    if (leftover->kind == Leftover::Done) {
      done_sets.emplace_back(entry->d_name, std::move(leftover->writer));
    } else if (leftover->kind == Leftover::Temporary && is_directory_entry(folder, *entry)) {
      private_folders.emplace_back(entry->d_name, std::move(leftover->writer));
    } else {
      found.push_back({entry->d_name, std::string(leftover->stem_name), leftover->kind, writer_key(leftover->writer)});
    }
  }
  ::closedir(listing);
  // A gone writer's private folder holds only files it never put in place,
  // whichever outputs they were for; found, it tells that the writer was
  // killed within its call.
  for (const auto& [name, writer] : private_folders)
    if (clear_gone_writers_folder(folder, name, writer)) leftovers.killed.insert(writer_key(writer));
  std::unordered_set<std::string> removed;
  for (const auto& [record, writer] : done_sets) remove_done_set(folder, record, writer, removed);
  for (Found& leftover : found) {
    if (removed.contains(leftover.name)) continue;
    // A killed writer's copy of an output whose whole name its stem is;
    // one of a longer name waits for a call that writes that output.
    if (leftover.kind == Leftover::Kept && leftovers.killed.contains(leftover.writer) &&
        leftover.stem_name.size() < kLongestStem) {
      struct stat target {};
      if (::fstatat(folder, leftover.stem_name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
        remove_killed_writers_copy(folder, leftover.name, target);
        continue;
      }
    }
    leftovers.by_stem[std::move(leftover.stem_name)].push_back(
        {std::move(leftover.name), leftover.kind, std::move(leftover.writer)});
  }
  return leftovers;
}

// Puts right what gone writers left beside the entry `name`, from its
// folder's listing: a file at a temporary's name goes only where it is
// another name of the target (their temporaries live in their private
// folders, cleared from the listing), and so does a kept copy that is
// another link to the target (killed before its rename) or of a writer
// killed within its call while the target is whole. Other kept copies
// stay: a call whose rollback could not put one back named it to its
// caller.
void recover_leftovers(int folder, const std::string& name, FolderLeftovers& leftovers) {
  const auto found = leftovers.by_stem.find(name_stem(name));
  if (found == leftovers.by_stem.end()) return;
  struct stat target_status {};
  const bool target_exists = ::fstatat(folder, name.c_str(), &target_status, AT_SYMLINK_NOFOLLOW) == 0;
  for (const FolderLeftovers::Entry& leftover : found->second) {
    struct stat status {};
    if (::fstatat(folder, leftover.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (leftover.kind == Leftover::Temporary) {
      // Writers keep their temporaries in their private folders: a file
      // beside the target under such a name is no writer's, and whoever
      // may write the folder can rename any file there. Only one that is
      // another name of the target goes, which loses nothing.
      if (S_ISREG(status.st_mode) && target_exists && same_inode(status, target_status))
        ::unlinkat(folder, leftover.name.c_str(), 0);
      continue;
    }
    if (!target_exists) continue;
    if (S_ISREG(status.st_mode) && same_inode(status, target_status)) {
      ::unlinkat(folder, leftover.name.c_str(), 0);
    } else if (leftovers.killed.contains(leftover.writer)) {
      remove_killed_writers_copy(folder, leftover.name, target_status);
    }
  }
  leftovers.by_stem.erase(found);
}

bool is_writer_leftover_name(std::string_view name) { return parse_leftover(name).has_value(); }

}  // namespace quilvane
