// ReplacingFiles and ReplacingWriter: the names beside a target, the
// collection of what gone writers left, the commit with its kept copies and
// the rollback.
#include "outputs/replacing_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "outputs/own_links.h"
#include "core/path_join.h"
#include "core/path_parts.h"
#include "outputs/same_file.h"
#include "core/strfmt.h"
#include "outputs/directory_lock.h"
#include "outputs/folder_entries.h"

namespace quilvane {

// ---------------------------------------------------------------------------
// Owner, mode and the recovery rule

mode_t take_owner_and_mode(int fd, const struct stat& earlier, mode_t bits, mode_t while_written) {
  mode_t mode = earlier.st_mode & bits;
  struct stat created {};
  if (::fstat(fd, &created) != 0) return mode;
  if ((created.st_uid != earlier.st_uid || created.st_gid != earlier.st_gid) &&
      ::fchown(fd, earlier.st_uid, earlier.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), earlier.st_gid) != 0) {
    // The group is the writer's own: it gets no more than others had.
    mode = (mode & ~static_cast<mode_t>(S_ISGID | 070)) | ((mode & 07) << 3);
  }
  (void)::fchmod(fd, mode | while_written);
  return mode;
}

// ---------------------------------------------------------------------------
// Writers and the names they leave

namespace {

constexpr std::string_view kTemporaryMark = ".tmp.";
constexpr std::string_view kKeptMark = ".kept.";
constexpr std::string_view kDoneMark = ".done.";
constexpr std::string_view kUnknownSpace = "0000000000000000";

// The process that writes a name: its id and start time, in the space of
// process ids (kernel boot and PID namespace) given by a token.
struct Writer {
  std::string space;
  pid_t pid = 0;
  uint64_t start = 0;
  bool proc_is_own = false;  // /proc shows this writer's PID namespace
};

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
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (const char c : boot + "/" + pid_space + "/" + namespace_key("/proc/self/ns/time")) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  if (hash == 0) hash = 1;
  char token[17];
  std::snprintf(token, sizeof token, "%016llx", static_cast<unsigned long long>(hash));
  writer.space = token;
  return writer;
}

// The calling process as a writer, read once per process (a forked child
// reads its own).
Writer current_writer() {
  static std::mutex mutex;
  static Writer cached;
  std::lock_guard lock(mutex);
  if (cached.pid != ::getpid()) cached = this_writer();
  return cached;
}

// What a name beside a target is: the writer's temporary file, a kept
// earlier file, or the record of a done set's kept copies.
enum class Leftover { Temporary, Kept, Done };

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
std::string next_name(const std::string& stem, std::string_view mark, const Writer& self) {
  static std::mutex mutex;
  static std::mt19937_64 random(std::random_device{}());
  uint64_t n = 0;
  {
    std::lock_guard lock(mutex);
    n = random();
  }
  return strfmt("{}{}{}.{}.{}.{}", stem, mark, self.space, self.pid, self.start, n);
}

std::string writer_key(const Writer& writer) { return strfmt("{}.{}.{}", writer.space, writer.pid, writer.start); }

// What gone writers left in one folder, by the stem of their names: their
// temporary files and folders and kept copies, from one listing, and the
// writers among them killed within a call (their private folders were
// there), whose kept copies are no one's once the outputs are whole.
struct FolderLeftovers {
  struct Entry {
    std::string name;
    Leftover kind;
    std::string writer;  // writer_key
  };
  std::unordered_map<std::string, std::vector<Entry>> by_stem;
  std::set<std::string> killed;
};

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
// folder's listing: their temporary files and private folders are removed,
// and so is a kept copy that is another link to the target (killed before
// its rename) or of a writer killed within its call while the target is
// whole. Other kept copies stay: a call whose rollback could not put one
// back named it to its caller.
void recover_leftovers(int folder, const std::string& name, FolderLeftovers& leftovers) {
  const auto found = leftovers.by_stem.find(name_stem(name));
  if (found == leftovers.by_stem.end()) return;
  struct stat target_status {};
  const bool target_exists = ::fstatat(folder, name.c_str(), &target_status, AT_SYMLINK_NOFOLLOW) == 0;
  for (const FolderLeftovers::Entry& leftover : found->second) {
    struct stat status {};
    if (::fstatat(folder, leftover.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (leftover.kind == Leftover::Temporary) {
      if (S_ISDIR(status.st_mode)) continue;  // a private folder, cleared from the listing
      if (is_own_leftover(folder, leftover.name, target_exists ? &target_status : nullptr))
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

// Copies the file open as `in` (of status `earlier`) to the new file `out`
// with its owner, mode and times; the errno of the first failure, or 0.
int copy_file(int in, int out, const struct stat& earlier) {
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    for (ssize_t written = 0; written < n;) {
      const ssize_t m = ::write(out, buffer + written, static_cast<size_t>(n - written));
      if (m < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      written += m;
    }
  }
  take_owner_and_mode(out, earlier, 07777);
  const struct timespec times[2] = {earlier.st_atim, earlier.st_mtim};
  (void)::futimens(out, times);
  return 0;
}

// Runs `work(i)` for each i below `count`; the first i whose work failed,
// with its code, or `count` and 0. Many files are worked on from several
// threads: their flushes then have the file system write their journal
// entries together instead of one commit a file (a step writing a BED per
// dataset flushes thousands).
std::pair<size_t, int> for_each_file(size_t count, const std::function<int(size_t)>& work) {
  std::vector<int> results(count, 0);
  std::atomic<size_t> next{0};
  const auto run = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) results[i] = work(i);
  };
  constexpr size_t kFilesPerThread = 16;
  constexpr size_t kMaxThreads = 8;
  const size_t threads = std::min(kMaxThreads, count / kFilesPerThread);
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones running do the rest
    }
  }
  run();
  for (std::thread& helper : helpers) helper.join();
  for (size_t i = 0; i < count; ++i)
    if (results[i] != 0) return {i, results[i]};
  return {count, 0};
}

}  // namespace

bool is_writer_leftover_name(std::string_view name) { return parse_leftover(name).has_value(); }

// ---------------------------------------------------------------------------
// ReplacingFiles

// A folder the set writes into, reached once: its descriptor, what gone
// writers left there, and the set's private folder inside it, which only
// this process may write: the temporaries live there, so that the rename
// that puts one in place can only move what this call wrote.
struct ReplacingFiles::Folder {
  // Shared, from the check (or, for an output added without it, its first
  // file here) until the set goes, where the folder is a directory replaced
  // as a whole: no build swaps it meanwhile.
  DirectoryLock lock;
  bool locked = false;
  Descriptor fd;  // O_PATH
  std::string text;
  FolderLeftovers leftovers;
  PrivateFolder own;  // empty until the first file is staged
};

struct ReplacingFiles::Folders {
  std::vector<std::unique_ptr<Folder>> list;
  std::map<std::pair<dev_t, ino_t>, Folder*> by_identity;
};

namespace {

// Removes the set's private folder once it is empty, where it still lies
// under its name.
void remove_set_folder_when_empty(ReplacingFiles::Folder& folder) {
  if (!folder.own.fd) return;
  (void)remove_empty_directory_at(folder.fd.get(), folder.own.name, folder.own.status);
  folder.own = PrivateFolder();
}

// Flushes the entries of each folder to the disk, so that renames made in
// it outlast a power cut. A folder this process cannot open for reading, or
// a file system that does not flush folders, is passed over; a failed flush
// is an error naming its folder.
Status sync_folders(std::vector<ReplacingFiles::Folder*> folders) {
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const ReplacingFiles::Folder* folder : folders) {
    const int fd = ::openat(folder->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    const int error = ::fsync(fd) == 0 || flush_unsupported(errno) ? 0 : errno;
    ::close(fd);
    if (error != 0) return CoreError::from_errno(error, folder->text);
  }
  return ok_status();
}

}  // namespace

ReplacingFiles::ReplacingFiles() = default;

ReplacingFiles::~ReplacingFiles() { discard(); }

ReplacingFiles::ReplacingFiles(ReplacingFiles&& other) noexcept
    : files_(std::exchange(other.files_, {})),
      folders_(std::move(other.folders_)),
      checked_(std::exchange(other.checked_, {})),
      locked_(std::exchange(other.locked_, {})) {}

ReplacingFiles& ReplacingFiles::operator=(ReplacingFiles&& other) noexcept {
  if (this != &other) {
    discard();
    files_ = std::exchange(other.files_, {});
    folders_ = std::move(other.folders_);
    checked_ = std::exchange(other.checked_, {});
    locked_ = std::exchange(other.locked_, {});
  }
  return *this;
}

ReplacingFiles::Folder* ReplacingFiles::folder_of(ResolvedOutput& resolved) {
  struct stat status {};
  if (::fstat(resolved.folder.get(), &status) != 0) return nullptr;
  if (folders_ == nullptr) folders_ = std::make_unique<Folders>();
  const auto [found, added] = folders_->by_identity.try_emplace({status.st_dev, status.st_ino}, nullptr);
  if (!added) return found->second;
  auto folder = std::make_unique<Folder>();
  folder->fd = std::move(resolved.folder);
  folder->text = resolved.path.find('/') == std::string::npos ? std::string(".") : split_path(resolved.path).folder;
  folder->leftovers = list_leftovers(folder->fd.get(), current_writer());
  found->second = folder.get();
  folders_->list.push_back(std::move(folder));
  return found->second;
}

namespace {

// Where the folder open as `fd` is, as the kernel names it: the key that
// orders its lock among a call's others.
std::string folder_place(int fd) {
  std::error_code error;
  const std::filesystem::path place = std::filesystem::read_symlink(strfmt("/proc/self/fd/{}", fd), error);
  return error ? std::string() : place.string();
}

}  // namespace

Status ReplacingFiles::lock_folder(Folder& folder, bool wait) {
  folder.locked = true;
  struct stat status {};
  if (::fstat(folder.fd.get(), &status) != 0) return CoreError::from_errno(errno, folder.text);
  for (const Locked& held : locked_)
    if (held.device == status.st_dev && held.inode == status.st_ino) return ok_status();
  const std::string place = folder_place(folder.fd.get());
  // Never a wait while holding a lock that comes after it in the one order:
  // two calls could then wait for each other for ever.
  const bool in_order =
      std::all_of(locked_.begin(), locked_.end(), [&place](const Locked& held) { return held.path < place; });
  QV_ASSIGN_OR_RETURN(folder.lock, DirectoryLock::share(folder.fd.get(), folder.text, wait || in_order));
  if (folder.lock.held()) locked_.push_back(Locked{status.st_dev, status.st_ino, place});
  return ok_status();
}

void ReplacingFiles::counts_as_locked(const DirectoryLock& lock) {
  struct stat status {};
  if (!lock.held() || lock.directory_fd() < 0 || ::fstat(lock.directory_fd(), &status) != 0) return;
  locked_.push_back(Locked{status.st_dev, status.st_ino, lock.directory()});
}

Status ReplacingFiles::take_resolutions(CheckedOutputs checked) {
  checked_ = std::move(checked);
  // The folders of the outputs replaced by a rename (not those written in
  // place), each once, locked in the one order before any file.
  std::vector<std::pair<std::string, Folder*>> wanted;
  for (const auto& [path, output] : checked_.all()) {
    if (!output.folder || output.stream) continue;
    if (output.exists && !S_ISREG(output.status.st_mode) && !S_ISDIR(output.status.st_mode)) continue;
    const int copy = ::fcntl(output.folder->get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return CoreError::from_errno(errno, path);
    ResolvedOutput resolved;
    resolved.folder = Descriptor(copy);
    resolved.path = output.path;
    Folder* folder = folder_of(resolved);
    if (folder == nullptr) return CoreError::from_errno(errno, path);
    if (folder->locked ||
        std::any_of(wanted.begin(), wanted.end(), [folder](const auto& one) { return one.second == folder; }))
      continue;
    wanted.emplace_back(folder_place(folder->fd.get()), folder);
  }
  std::sort(wanted.begin(), wanted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [place, folder] : wanted) QV_TRY(lock_folder(*folder, /*wait=*/true));
  return ok_status();
}

Result<int> ReplacingFiles::add(const std::string& path) {
  // The name is resolved once, every link on the way checked for its owner
  // (a symbolic link stays one, the file it points to replaced); from then
  // on the file is reached only through the descriptor of its folder. A
  // path the call's check resolved is taken as the check found it, so that
  // a folder swapped at its name since is never walked into.
  ResolvedOutput resolved;
  if (const CheckedOutput* checked = checked_.find(path); checked != nullptr && (checked->folder || checked->stream)) {
    const auto duplicate = [&path](const std::shared_ptr<const Descriptor>& fd) -> Result<Descriptor> {
      if (!fd) return Descriptor();
      const int copy = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return CoreError::from_errno(errno, path);
      return Descriptor(copy);
    };
    QV_ASSIGN_OR_RETURN(resolved.folder, duplicate(checked->folder));
    QV_ASSIGN_OR_RETURN(resolved.stream, duplicate(checked->stream));
    resolved.name = checked->name;
    resolved.path = checked->path;
    resolved.error = checked->error;
    resolved.exists = checked->exists;
    resolved.status = checked->status;
  } else {
    QV_ASSIGN_OR_RETURN(resolved, resolve_own_output(path));
  }
  // Opened without waiting: a pipe that no process reads (anyone who may
  // write the folder can make one at the name) fails at once rather than
  // holding the call; what is opened is then written as usual.
  const auto write_in_place = [&](int fd, const struct stat& expected) -> Result<int> {
    if (fd < 0 && errno == ENXIO && S_ISFIFO(expected.st_mode))
      return CoreError::make(ErrorKind::Io, strfmt("{}: a named pipe that no process reads", path));
    if (fd < 0) return CoreError::from_errno(errno, path);
    // The very entry checked: one swapped since for a file is not written.
    struct stat opened {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &opened) != 0 || !same_inode(opened, expected) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ::close(fd);
      return CoreError::make(ErrorKind::Io, strfmt("{}: it was replaced while it was opened", path));
    }
    Staged staged;
    staged.path = path;
    staged.target = path;
    staged.fd = fd;
    staged.in_place = true;
    files_.push_back(std::move(staged));
    return fd;
  };
  // A device or a pipe takes the bytes as they come: nothing to replace.
  if (resolved.stream) {
    struct stat expected {};
    if (::fstat(resolved.stream.get(), &expected) != 0) return CoreError::from_errno(errno, path);
    return write_in_place(
        ::open(strfmt("/proc/self/fd/{}", resolved.stream.get()).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC),
        expected);
  }
  if (!resolved.folder) return CoreError::from_errno(resolved.error, path);
  // What the entry was when it was reached decides: a device or a pipe is
  // opened without following a link and must be that very one; anything
  // else is replaced by a rename, whatever has been put at the name since.
  const struct stat& earlier = resolved.status;
  if (resolved.exists && !S_ISREG(earlier.st_mode) && !S_ISDIR(earlier.st_mode))
    return write_in_place(::openat(resolved.folder.get(), resolved.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                          earlier);

  Folder* folder = folder_of(resolved);
  if (folder == nullptr) return CoreError::from_errno(errno, path);
  if (!folder->locked) QV_TRY(lock_folder(*folder, /*wait=*/false));
  const Writer self = current_writer();
  const std::string stem = name_stem(resolved.name);
  recover_leftovers(folder->fd.get(), resolved.name, folder->leftovers);
  if (!folder->own.fd) {
    QV_ASSIGN_OR_RETURN(folder->own, make_private_folder_at(folder->fd.get(), path, [&stem, &self] {
                          return next_name(stem, kTemporaryMark, self);
                        }));
  }

  // A new output gets the bits of any file the process creates; one that
  // replaces a file stays private until the commit gives it that file's.
  const bool replaces = resolved.exists && S_ISREG(earlier.st_mode);
  for (int attempt = 0;; ++attempt) {
    std::string temporary = next_name(stem, kTemporaryMark, self);
    const int fd = ::openat(folder->own.fd.get(), temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replaces ? 0600 : 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return CoreError::from_errno(errno, path);
    }
    struct stat created {};
    if (::fstat(fd, &created) != 0) {
      const CoreError error = CoreError::from_errno(errno, path);
      ::close(fd);
      ::unlinkat(folder->own.fd.get(), temporary.c_str(), 0);
      return error;
    }
    Staged staged;
    staged.folder = folder;
    staged.name = std::move(resolved.name);
    staged.temporary = std::move(temporary);
    staged.path = path;
    staged.target = std::move(resolved.path);
    staged.fd = fd;
    staged.written = created;
    files_.push_back(std::move(staged));
    return fd;
  }
}

Result<TextWriter> ReplacingFiles::add_text(const std::string& path, size_t buffer_size) {
  QV_ASSIGN_OR_RETURN(const int staged, add(path));
  const int fd = ::fcntl(staged, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return CoreError::from_errno(errno, path);
  // The writer's descriptor is the only one: the commit opens the file
  // again in the private folder, where no one else can put another.
  Staged& added = files_.back();
  if (!added.in_place) {
    ::close(added.fd);
    added.fd = -1;
  }
  return TextWriter::from_descriptor(fd, path, buffer_size);
}

std::string ReplacingFiles::temporary_text(const Staged& file) {
  return within_folder(file, file.folder->own.name + "/" + file.temporary);
}

Status ReplacingFiles::keep_earlier(Staged& file) {
  const Writer self = current_writer();
  const std::string stem = name_stem(file.name);
  const int folder = file.folder->fd.get();
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = next_name(stem, kKeptMark, self);
    if (::linkat(folder, file.name.c_str(), folder, name.c_str(), 0) == 0) {
      file.kept_name = std::move(name);
      return ok_status();
    }
    error = errno;
    if (error != EEXIST) break;
  }
  // Where links are refused (FAT, some network file systems, protected
  // links, the link count at its limit) the earlier file is copied, so that
  // it stays in place until the new one is renamed over it.
  const int in = ::openat(folder, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return ok_status();  // gone meanwhile: nothing to keep
    return CoreError::from_errno(errno, file.target);
  }
  struct stat earlier {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = next_name(stem, kKeptMark, self);
    const int out = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      error = errno;
      if (error == EEXIST) continue;
      break;
    }
    error = ::fstat(in, &earlier) == 0 ? copy_file(in, out, earlier) : errno;
    if (::close(out) != 0 && error == 0) error = errno;
    if (error == 0) {
      ::close(in);
      file.kept_name = std::move(name);
      return ok_status();
    }
    ::unlinkat(folder, name.c_str(), 0);
    break;
  }
  ::close(in);
  return CoreError::from_errno(error, file.target);
}

Status ReplacingFiles::commit() {
  const auto open_written = [](const Staged& file) {
    return file.fd >= 0 ? file.fd
                        : ::openat(file.folder->own.fd.get(), file.temporary.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  };
  // Writing back starts for every file before the first flush waits.
  for (const Staged& file : files_) {
    if (file.in_place) continue;
    const int fd = open_written(file);
    if (fd >= 0) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (fd >= 0 && fd != file.fd) ::close(fd);
  }
  // Through one descriptor each file takes the earlier file's owner and bits
  // and goes to the disk before any rename: a power cut after a rename
  // would otherwise leave an empty or short file in its place, and bits
  // such as 0200 would refuse a second open.
  const auto settle = [this, &open_written](size_t i) -> int {
    const Staged& file = files_[i];
    if (file.in_place) return 0;
    const int fd = open_written(file);
    if (fd < 0) return errno;
    struct stat earlier {};
    if (::fstatat(file.folder->fd.get(), file.name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(earlier.st_mode))
      take_owner_and_mode(fd, earlier, 0777);
    const int result = ::fsync(fd) != 0 && !flush_unsupported(errno) ? errno : 0;
    if (fd != file.fd) ::close(fd);
    return result;
  };
  if (const auto [failed, error] = for_each_file(files_.size(), settle); error != 0) {
    const CoreError settle_error = CoreError::from_errno(error, files_[failed].path);
    discard();
    return settle_error;
  }

  // Every earlier target is kept under a kept name until the whole set is
  // in place: when a step fails, the files renamed before it are put back
  // and the caller sees the earlier set whole. A rename moves only what
  // this call wrote: its private folder holds nothing of anyone else's.
  Status status = ok_status();
  size_t failed = files_.size();
  std::vector<Folder*> folders;
  for (size_t i = 0; i < files_.size(); ++i) {
    Staged& file = files_[i];
    if (file.in_place) continue;
    folders.push_back(file.folder);
    struct stat earlier {};
    if (::fstatat(file.folder->fd.get(), file.name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(earlier.st_mode))
      status = keep_earlier(file);
    if (status.ok() && ::renameat(file.folder->own.fd.get(), file.temporary.c_str(), file.folder->fd.get(),
                                  file.name.c_str()) != 0)
      status = CoreError::from_errno(errno, file.target);
    if (!status.ok()) {
      failed = i;
      break;
    }
    file.renamed = true;
  }
  if (status.ok()) status = sync_folders(std::move(folders));
  if (!status.ok()) return roll_back(failed, std::move(status));

  // The kept copies are no one's earlier files any more. A record of them
  // in each folder lets the next call remove those a kill leaves here.
  std::map<Folder*, std::vector<const Staged*>> kept_by_folder;
  for (const Staged& file : files_)
    if (!file.kept_name.empty()) kept_by_folder[file.folder].push_back(&file);
  const Writer self = current_writer();
  for (const auto& [folder, kept] : kept_by_folder) {
    std::string record_text;
    for (const Staged* file : kept) record_text += file->kept_name + "\n";
    const std::string record = next_name(name_stem(kept.front()->name), kDoneMark, self);
    const int fd =
        ::openat(folder->fd.get(), record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Without its record a copy a kill leaves stays: never removed on a guess.
    if (fd >= 0) {
      (void)!::write(fd, record_text.data(), record_text.size());
      ::close(fd);
    }
    for (const Staged* file : kept) ::unlinkat(folder->fd.get(), file->kept_name.c_str(), 0);
    if (fd >= 0) ::unlinkat(folder->fd.get(), record.c_str(), 0);
  }
  for (Staged& file : files_)
    if (file.fd >= 0) ::close(file.fd);
  files_.clear();
  remove_set_folders_when_empty();
  return ok_status();
}

bool ReplacingFiles::take_back(Staged& file) {
  const int folder = file.folder->fd.get();
  const int own = file.folder->own.fd.get();
  const auto is_written = [&file](int in, const std::string& name) {
    struct stat now {};
    return ::fstatat(in, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, file.written);
  };
  // Another writer's commit at the target is left where it is, never moved
  // first and looked at after: a kill in between would leave it in this
  // call's folders, where no one would find it.
  if (!is_written(folder, file.name)) {
    if (!file.kept_name.empty()) ::unlinkat(folder, file.kept_name.c_str(), 0);
    return true;
  }
  if (file.kept_name.empty()) {
    // No earlier file: the target moves into the private folder, where it is
    // checked again, and is put back only where nothing else has taken its
    // place since the look.
    const std::string away = next_name(name_stem(file.name), kTemporaryMark, current_writer());
    if (::renameat(folder, file.name.c_str(), own, away.c_str()) != 0) return true;
    if (is_written(own, away) || !rename_when_missing_at(own, away, folder, file.name)) ::unlinkat(own, away.c_str(), 0);
    return true;
  }
  // The earlier file trades places with the target in one step; what then
  // lies under the kept name is checked, and traded back where it is not
  // this call's: the target keeps another writer's commit.
  if (exchange_entries_at(folder, file.kept_name, folder, file.name) == 0) {
    if (!is_written(folder, file.kept_name) && exchange_entries_at(folder, file.kept_name, folder, file.name) != 0)
      return false;
    ::unlinkat(folder, file.kept_name.c_str(), 0);
    return true;
  }
  if (errno == ENOENT) {
    // The target is gone: removed by someone, so no earlier file is wanted.
    ::unlinkat(folder, file.kept_name.c_str(), 0);
    return true;
  }
  if (!exchange_unsupported(errno)) return false;
  // A file system without the exchange: checked, then renamed back.
  if (!is_written(folder, file.name)) {
    ::unlinkat(folder, file.kept_name.c_str(), 0);
    return true;
  }
  return ::renameat(folder, file.kept_name.c_str(), folder, file.name.c_str()) == 0;
}

Status ReplacingFiles::roll_back(size_t failed, Status status) {
  // The file where the step failed still has its earlier file in place.
  if (failed < files_.size() && !files_[failed].kept_name.empty())
    ::unlinkat(files_[failed].folder->fd.get(), files_[failed].kept_name.c_str(), 0);
  // Back to the earlier set, the last renamed first; a target that another
  // writer has replaced since keeps that writer's file, and the earlier
  // file this call kept is then no one's.
  std::vector<Folder*> folders;
  for (size_t i = failed; i-- > 0;) {
    Staged& file = files_[i];
    if (file.in_place) continue;
    folders.push_back(file.folder);
    // Never lose the earlier bytes: they stay under the kept name.
    if (!take_back(file))
      status = CoreError::make(status.error().kind, strfmt("{}; the earlier {} is kept as {}", status.error().text,
                                                           file.target, within_folder(file, file.kept_name)));
  }
  (void)sync_folders(std::move(folders));
  discard();
  return status;
}

std::string ReplacingFiles::within_folder(const Staged& file, const std::string& name) {
  return file.target.find('/') == std::string::npos ? name : join_path(split_path(file.target).folder, name);
}

CoreError ReplacingFiles::shown_in_place(CoreError error) const {
  for (const Staged& file : files_)
    if (!file.in_place) error = quilvane::shown_in_place(std::move(error), temporary_text(file), file.path);
  return error;
}

void ReplacingFiles::discard() {
  for (const Staged& file : files_) {
    if (!file.in_place && !file.renamed) ::unlinkat(file.folder->own.fd.get(), file.temporary.c_str(), 0);
    if (file.fd >= 0) ::close(file.fd);
  }
  files_.clear();
  remove_set_folders_when_empty();
}

void ReplacingFiles::remove_set_folders_when_empty() {
  if (folders_ == nullptr) return;
  for (const std::unique_ptr<Folder>& folder : folders_->list) remove_set_folder_when_empty(*folder);
}

// ---------------------------------------------------------------------------
// ReplacingWriter

ReplacingWriter::~ReplacingWriter() = default;
ReplacingWriter::ReplacingWriter(ReplacingWriter&& other) noexcept = default;
ReplacingWriter& ReplacingWriter::operator=(ReplacingWriter&& other) noexcept = default;

Result<ReplacingWriter> ReplacingWriter::create(const std::string& path, size_t buffer_size) {
  return create(path, CheckedOutputs(), buffer_size);
}

Result<ReplacingWriter> ReplacingWriter::create(const std::string& path, CheckedOutputs checked, size_t buffer_size) {
  ReplacingWriter writer;
  writer.path_ = path;
  QV_TRY(writer.files_.take_resolutions(std::move(checked)));
  QV_ASSIGN_OR_RETURN(writer.writer_, writer.files_.add_text(path, buffer_size));
  return writer;
}

Status ReplacingWriter::write(std::string_view text) {
  Status status = writer_.write(text);
  if (!status.ok()) discard();
  return status;
}

Status ReplacingWriter::commit() {
  if (!writer_.is_open()) return CoreError::make(ErrorKind::Io, path_ + ": not open for writing");
  Status closed = writer_.close();
  if (!closed.ok()) {
    discard();
    return closed;
  }
  return files_.commit();
}

void ReplacingWriter::discard() {
  (void)writer_.close();
  files_ = ReplacingFiles();
}

}  // namespace quilvane
