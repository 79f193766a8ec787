// ReplacingFiles and ReplacingWriter: the names beside a target, the
// collection of what gone writers left, the commit with its kept copies and
// the rollback.
#include "io/replacing_files.h"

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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/own_links.h"
#include "core/same_file.h"
#include "core/strfmt.h"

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

bool put_back_when_missing(const std::string& kept, const std::string& target) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  struct stat status {};
  if (::lstat(target.c_str(), &status) == 0 || errno != ENOENT) return false;
  return ::rename(kept.c_str(), target.c_str()) == 0;
}

bool flush_unsupported(int error) { return error == EINVAL || error == ENOTSUP || error == EROFS; }

bool exchange_unsupported(int error) { return error == EINVAL || error == ENOSYS; }

int exchange_entries(const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#elif defined(SYS_renameat2)
  constexpr unsigned kRenameExchange = 1u << 1;
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), kRenameExchange));
#else
  errno = ENOSYS;
  return -1;
#endif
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

// The stem of the names beside `target`: the target's name, cut where the
// whole name could pass the 255-byte limit of a directory entry (at a UTF-8
// character boundary), so that any target with a legal name can be staged.
std::string name_stem(const std::string& target) {
  const size_t slash = target.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  // The longest suffix: the longer mark, the token, a pid of 10 digits, a
  // start time and a counter of 20 digits each.
  constexpr size_t kLongestSuffix = kKeptMark.size() + kUnknownSpace.size() + 1 + 10 + 1 + 20 + 1 + 20;
  constexpr size_t kNameMax = 255;
  size_t length = target.size() - name_at;
  if (length > kNameMax - kLongestSuffix) {
    length = kNameMax - kLongestSuffix;
    while (length > 0 && (static_cast<unsigned char>(target[name_at + length]) & 0xC0) == 0x80) --length;
  }
  return target.substr(0, name_at + length);
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// A new name "{stem}{mark}{writer}.{n}".
std::string next_name(const std::string& stem, std::string_view mark, const Writer& self) {
  static std::atomic<uint64_t> counter{0};
  return strfmt("{}{}{}.{}.{}.{}", stem, mark, self.space, self.pid, self.start, counter.fetch_add(1));
}

// What gone writers left in one folder, by the stem of their names: their
// temporary files and kept copies, from one listing.
struct FolderLeftovers {
  std::unordered_map<std::string, std::vector<std::pair<std::string, Leftover>>> by_stem;
};

// The longest record of a done set read back: far beyond the kept copies
// of any set.
constexpr size_t kMaxDoneRecordBytes = size_t{64} << 20;

// The record of a done set, read only where it is a regular file of the
// caller's own (opened without waiting and without following a link):
// anyone may make an entry of that name, and the writer's token is the same
// for every process of the boot, so a pipe or another user's list there must
// neither stop the call nor name files to remove. None when it is not.
std::optional<std::string> read_own_record(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::string text;
  bool whole = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && is_callers_own(status) &&
               static_cast<uint64_t>(status.st_size) <= kMaxDoneRecordBytes;
  char buffer[1 << 14];
  while (whole) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxDoneRecordBytes) whole = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!whole) return std::nullopt;
  return text;
}

// Whether the entry `path` is a leftover the caller may remove: a regular
// file (never a link or a folder someone put at that name) of the caller's
// own, of the target's owner (a commit gives its file the earlier file's
// owner before the rename), or any other name of the target itself. Removing
// a name of a regular file loses nothing another name still holds.
bool is_own_leftover(const std::string& path, const struct stat* target) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  return is_callers_own(status) || (target != nullptr && (status.st_uid == target->st_uid || same_inode(status, *target)));
}

// Removes the kept copies a gone writer's record lists (its set had all its
// renames, so they are no one's earlier files any more), then the record.
// Only names of that writer's kept copies in the record's own folder count,
// and only the caller's own record and copies.
void remove_done_set(const std::string& directory, const std::string& record, const Writer& writer,
                     std::unordered_set<std::string>& removed) {
  const std::optional<std::string> listed = read_own_record(directory + "/" + record);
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
    const std::string path = directory + "/" + std::string(name);
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) continue;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) removed.emplace(name);
  }
  ::unlink((directory + "/" + record).c_str());
}

// Lists `directory` once: removes the kept copies of gone writers' done
// sets and gathers the rest of what gone writers left. Only a cleaning:
// what cannot be listed or removed is left as it is.
FolderLeftovers list_leftovers(const std::string& directory, const Writer& self) {
  FolderLeftovers leftovers;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return leftovers;
  std::vector<std::pair<std::string, Writer>> done_sets;
  struct Found {
    std::string name;
    std::string stem_name;
    Leftover kind;
  };
  std::vector<Found> found;
  while (const dirent* entry = ::readdir(listing)) {
    std::optional<LeftoverName> leftover = parse_leftover(entry->d_name);
    if (!leftover || !is_gone(leftover->writer, self)) continue;
    if (leftover->kind == Leftover::Done) {
      done_sets.emplace_back(entry->d_name, std::move(leftover->writer));
    } else {
      found.push_back({entry->d_name, std::string(leftover->stem_name), leftover->kind});
    }
  }
  ::closedir(listing);
  std::unordered_set<std::string> removed;
  for (const auto& [record, writer] : done_sets) remove_done_set(directory, record, writer, removed);
  for (Found& leftover : found) {
    if (removed.contains(leftover.name)) continue;
    leftovers.by_stem[std::move(leftover.stem_name)].emplace_back(std::move(leftover.name), leftover.kind);
  }
  return leftovers;
}

// Puts right what gone writers left beside `target`, from its folder's
// listing: their temporary files are removed, and so is a kept copy that is
// another link to the target (killed before its rename). Other kept copies
// stay: they may be the only earlier file of a set that was killed within
// its renames, and no call but the one that made them puts them back.
void recover_leftovers(const std::string& directory, const std::string& stem, const std::string& target,
                       FolderLeftovers& leftovers) {
  const auto found = leftovers.by_stem.find(stem.substr(stem.rfind('/') + 1));
  if (found == leftovers.by_stem.end()) return;
  struct stat target_status {};
  const bool target_exists = ::lstat(target.c_str(), &target_status) == 0;
  for (const auto& [name, kind] : found->second) {
    const std::string path = directory + "/" + name;
    if (kind == Leftover::Temporary) {
      if (is_own_leftover(path, target_exists ? &target_status : nullptr)) ::unlink(path.c_str());
      continue;
    }
    struct stat status {};
    if (target_exists && ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        same_inode(status, target_status))
      ::unlink(path.c_str());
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

// Flushes the entries of each folder to the disk, so that renames made in
// it outlast a power cut. A folder this process cannot open for reading, or
// a file system that does not flush folders, is passed over; a failed flush
// is an error naming its folder.
Status sync_folders(std::vector<std::string> folders) {
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const std::string& folder : folders) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    const int error = ::fsync(fd) == 0 || flush_unsupported(errno) ? 0 : errno;
    ::close(fd);
    if (error != 0) return CoreError::from_errno(error, folder);
  }
  return ok_status();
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

struct ReplacingFiles::Folders {
  std::unordered_map<std::string, FolderLeftovers> listed;
};

ReplacingFiles::ReplacingFiles() = default;

ReplacingFiles::~ReplacingFiles() { discard(); }

ReplacingFiles::ReplacingFiles(ReplacingFiles&& other) noexcept
    : files_(std::exchange(other.files_, {})), folders_(std::move(other.folders_)) {}

ReplacingFiles& ReplacingFiles::operator=(ReplacingFiles&& other) noexcept {
  if (this != &other) {
    discard();
    files_ = std::exchange(other.files_, {});
    folders_ = std::move(other.folders_);
  }
  return *this;
}

Result<int> ReplacingFiles::add(const std::string& path) {
  // A symbolic link stays one, the file it points to replaced: only a link
  // of the caller's own or root's is followed.
  QV_ASSIGN_OR_RETURN(std::string target, follow_own_links(path));
  // A device or a pipe takes the bytes as they come: nothing to replace.
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return CoreError::from_errno(errno, path);
    // The very entry checked: one swapped since for a file is not written.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !same_inode(opened, status)) {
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
  }
  const Writer self = current_writer();
  const std::string stem = name_stem(target);
  const std::string directory = directory_of(stem);
  if (folders_ == nullptr) folders_ = std::make_unique<Folders>();
  auto listed = folders_->listed.find(directory);
  if (listed == folders_->listed.end())
    listed = folders_->listed.emplace(directory, list_leftovers(directory, self)).first;
  recover_leftovers(directory, stem, target, listed->second);

  // A new output gets the bits of any file the process creates; one that
  // replaces a file stays private until the commit gives it that file's.
  struct stat earlier {};
  const bool replaces = ::stat(target.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode);
  for (int attempt = 0;; ++attempt) {
    std::string temporary = next_name(stem, kTemporaryMark, self);
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replaces ? 0600 : 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return CoreError::from_errno(errno, path);
    }
    struct stat created {};
    if (::fstat(fd, &created) != 0) {
      const CoreError error = CoreError::from_errno(errno, path);
      ::close(fd);
      ::unlink(temporary.c_str());
      return error;
    }
    Staged staged;
    staged.temporary = std::move(temporary);
    staged.path = path;
    staged.target = std::move(target);
    staged.fd = fd;
    staged.device = created.st_dev;
    staged.inode = created.st_ino;
    files_.push_back(std::move(staged));
    return fd;
  }
}

Result<TextWriter> ReplacingFiles::add_text(const std::string& path, size_t buffer_size) {
  QV_ASSIGN_OR_RETURN(const int staged, add(path));
  const int fd = ::fcntl(staged, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return CoreError::from_errno(errno, path);
  // The writer's descriptor is the only one: the commit finds the file again
  // by its name and identity.
  Staged& added = files_.back();
  if (!added.in_place) {
    ::close(added.fd);
    added.fd = -1;
  }
  return TextWriter::from_descriptor(fd, path, buffer_size);
}

Status ReplacingFiles::keep_earlier(Staged& file) {
  const Writer self = current_writer();
  const std::string stem = name_stem(file.target);
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = next_name(stem, kKeptMark, self);
    if (::link(file.target.c_str(), name.c_str()) == 0) {
      file.kept = Kept::Linked;
      file.kept_name = std::move(name);
      return ok_status();
    }
    error = errno;
    if (error != EEXIST) break;
  }
  // Where links are refused (FAT, some network file systems, protected
  // links, the link count at its limit) the earlier file is copied, so that
  // it stays in place until the new one is renamed over it.
  const int in = ::open(file.target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return ok_status();  // gone meanwhile: nothing to keep
    return CoreError::from_errno(errno, file.target);
  }
  struct stat earlier {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = next_name(stem, kKeptMark, self);
    const int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      error = errno;
      if (error == EEXIST) continue;
      break;
    }
    error = ::fstat(in, &earlier) == 0 ? copy_file(in, out, earlier) : errno;
    if (::close(out) != 0 && error == 0) error = errno;
    if (error == 0) {
      ::close(in);
      file.kept = Kept::Copied;
      file.kept_name = std::move(name);
      return ok_status();
    }
    ::unlink(name.c_str());
    break;
  }
  ::close(in);
  return CoreError::from_errno(error, file.target);
}

Status ReplacingFiles::commit() {
  // Writing back starts for every file before the first flush waits.
  for (const Staged& file : files_) {
    if (file.in_place) continue;
    const int fd =
        file.fd >= 0 ? file.fd : ::open(file.temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (fd >= 0 && fd != file.fd) ::close(fd);
  }
  // Each file must still be the one written (a name in a folder others may
  // write can be swapped). Through one descriptor it takes the earlier
  // file's owner and bits and goes to the disk before any rename: a power
  // cut after a rename would otherwise leave an empty or short file in its
  // place, and bits such as 0200 would refuse a second open.
  constexpr int kReplaced = -1;
  const auto settle = [this](size_t i) -> int {
    const Staged& file = files_[i];
    if (file.in_place) return 0;
    // A file whose writer held the only descriptor is opened again without
    // following a link, and must be the very file created.
    const int fd =
        file.fd >= 0 ? file.fd : ::open(file.temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return kReplaced;
    struct stat written {};
    struct stat named {};
    int result = 0;
    if (::fstat(fd, &written) != 0 || ::lstat(file.temporary.c_str(), &named) != 0 || !same_inode(written, named) ||
        written.st_dev != file.device || written.st_ino != file.inode) {
      result = kReplaced;
    } else {
      struct stat earlier {};
      if (::lstat(file.target.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode))
        take_owner_and_mode(fd, earlier, 0777);
      if (::fsync(fd) != 0 && !flush_unsupported(errno)) result = errno;
    }
    if (fd != file.fd) ::close(fd);
    return result;
  };
  if (const auto [failed, error] = for_each_file(files_.size(), settle); error != 0) {
    const Staged& file = files_[failed];
    const CoreError settle_error = error == kReplaced ? replaced_error(file) : CoreError::from_errno(error, file.path);
    discard();
    return settle_error;
  }

  // Every earlier target is kept under a kept name until the whole set is
  // in place: when a step fails, the files renamed before it are put back
  // and the caller sees the earlier set whole.
  Status status = ok_status();
  size_t failed = files_.size();
  std::vector<std::string> folders;
  for (size_t i = 0; i < files_.size(); ++i) {
    Staged& file = files_[i];
    if (file.in_place) continue;
    folders.push_back(directory_of(file.target));
    struct stat earlier {};
    if (::lstat(file.target.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)) status = keep_earlier(file);
    if (status.ok() && ::rename(file.temporary.c_str(), file.target.c_str()) != 0)
      status = CoreError::from_errno(errno, file.target);
    if (status.ok()) status = check_renamed(file);
    if (!status.ok()) {
      failed = i;
      break;
    }
  }
  if (status.ok()) status = sync_folders(std::move(folders));
  if (!status.ok()) return roll_back(failed, std::move(status));

  // The kept copies are no one's earlier files any more. A record of them
  // in each folder lets the next call remove those a kill leaves here.
  std::unordered_map<std::string, std::vector<const Staged*>> kept_by_folder;
  for (const Staged& file : files_)
    if (file.kept != Kept::None) kept_by_folder[directory_of(file.kept_name)].push_back(&file);
  const Writer self = current_writer();
  for (const auto& [folder, kept] : kept_by_folder) {
    std::string record_text;
    for (const Staged* file : kept) record_text += file->kept_name.substr(file->kept_name.rfind('/') + 1) + "\n";
    const std::string record = next_name(name_stem(kept.front()->target), kDoneMark, self);
    const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Without its record a copy a kill leaves stays: never removed on a guess.
    if (fd >= 0) {
      (void)!::write(fd, record_text.data(), record_text.size());
      ::close(fd);
    }
    for (const Staged* file : kept) ::unlink(file->kept_name.c_str());
    if (fd >= 0) ::unlink(record.c_str());
  }
  for (Staged& file : files_)
    if (file.fd >= 0) ::close(file.fd);
  files_.clear();
  return ok_status();
}

CoreError ReplacingFiles::replaced_error(const Staged& file) {
  return CoreError::make(ErrorKind::Io,
                         strfmt("{}: its temporary file {} was replaced while it was written", file.path, file.temporary));
}

Status ReplacingFiles::check_renamed(Staged& file) {
  // What the rename put in place must be the file this call wrote: an entry
  // swapped in under the temporary name after its check (a link to a file
  // elsewhere, say) is taken out again and the earlier file put back.
  struct stat now {};
  const bool present = ::lstat(file.target.c_str(), &now) == 0;
  if (present && now.st_dev == file.device && now.st_ino == file.inode) return ok_status();
  CoreError error = replaced_error(file);
  bool restored = true;
  if (present) {
    restored = take_back(file, now);
  } else if (file.kept != Kept::None) {
    restored = put_back_when_missing(file.kept_name, file.target);
  }
  // Never lose the earlier bytes: what could not be put back stays under
  // its kept name, which the error gives (and the rollback leaves).
  if (!restored)
    error = CoreError::make(error.kind,
                            strfmt("{}; the earlier {} is kept as {}", error.text, file.target, file.kept_name));
  file.kept = Kept::None;
  return error;
}

bool ReplacingFiles::take_back(Staged& file, const struct stat& expected) {
  const auto is_expected = [&expected](const std::string& name) {
    struct stat now {};
    return ::lstat(name.c_str(), &now) == 0 && same_inode(now, expected);
  };
  if (file.kept == Kept::None) {
    // No earlier file: the target goes to a private name first, where it is
    // checked, and is put back only where nothing else has taken its place.
    const std::string away = next_name(name_stem(file.target), kTemporaryMark, current_writer());
    if (::rename(file.target.c_str(), away.c_str()) != 0) return true;
    if (is_expected(away) || !put_back_when_missing(away, file.target)) ::unlink(away.c_str());
    return true;
  }
  // The earlier file trades places with the target in one step; what then
  // lies under the kept name is checked, and traded back where it is not
  // this call's: the target keeps another writer's commit.
  if (exchange_entries(file.kept_name, file.target) == 0) {
    if (!is_expected(file.kept_name) && exchange_entries(file.kept_name, file.target) != 0) return false;
    ::unlink(file.kept_name.c_str());
    return true;
  }
  if (errno == ENOENT) {
    // The target is gone: removed by someone, so no earlier file is wanted.
    ::unlink(file.kept_name.c_str());
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the exchange: checked, then renamed back.
  if (!is_expected(file.target)) {
    ::unlink(file.kept_name.c_str());
    return true;
  }
  return ::rename(file.kept_name.c_str(), file.target.c_str()) == 0;
}

Status ReplacingFiles::roll_back(size_t failed, Status status) {
  // The file where the step failed still has its earlier file in place.
  if (failed < files_.size() && files_[failed].kept != Kept::None) ::unlink(files_[failed].kept_name.c_str());
  // Back to the earlier set, the last renamed first; a target that another
  // writer has replaced since keeps that writer's file, and the earlier
  // file this call kept is then no one's.
  std::vector<std::string> folders;
  for (size_t i = failed; i-- > 0;) {
    Staged& file = files_[i];
    if (file.in_place) continue;
    folders.push_back(directory_of(file.target));
    struct stat written {};
    written.st_dev = file.device;
    written.st_ino = file.inode;
    // Never lose the earlier bytes: they stay under the kept name.
    if (!take_back(file, written))
      status = CoreError::make(status.error().kind, strfmt("{}; the earlier {} is kept as {}", status.error().text,
                                                           file.target, file.kept_name));
  }
  (void)sync_folders(std::move(folders));
  discard();
  return status;
}

CoreError ReplacingFiles::shown_in_place(CoreError error) const {
  for (const Staged& file : files_)
    if (!file.in_place) error = quilvane::shown_in_place(std::move(error), file.temporary, file.path);
  return error;
}

void ReplacingFiles::discard() {
  for (const Staged& file : files_) {
    if (!file.in_place) ::unlink(file.temporary.c_str());
    if (file.fd >= 0) ::close(file.fd);
  }
  files_.clear();
}

// ---------------------------------------------------------------------------
// ReplacingWriter

ReplacingWriter::~ReplacingWriter() = default;
ReplacingWriter::ReplacingWriter(ReplacingWriter&& other) noexcept = default;
ReplacingWriter& ReplacingWriter::operator=(ReplacingWriter&& other) noexcept = default;

Result<ReplacingWriter> ReplacingWriter::create(const std::string& path, size_t buffer_size) {
  ReplacingWriter writer;
  writer.path_ = path;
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
