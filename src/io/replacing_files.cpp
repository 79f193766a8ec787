// ReplacingFiles and ReplacingWriter: the names beside a target, the
// collection of what gone writers left, the commit with its kept copies and
// the rollback.
#include "io/replacing_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// ---------------------------------------------------------------------------
// Writers and the names they leave

namespace {

constexpr std::string_view kTemporaryMark = ".tmp.";
constexpr std::string_view kKeptMark = ".kept.";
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

// The writer of a name "{stem}{mark}{space}.{pid}.{start}.{n}" of `stem`,
// or none when `name` is not one.
std::optional<Writer> writer_of(std::string_view name, std::string_view stem_name, std::string_view mark) {
  if (!name.starts_with(stem_name)) return std::nullopt;
  name.remove_prefix(stem_name.size());
  if (!name.starts_with(mark)) return std::nullopt;
  name.remove_prefix(mark.size());
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    const size_t dot = i < 3 ? name.find('.') : name.size();
    if (dot == std::string_view::npos) return std::nullopt;
    parts[i] = name.substr(0, dot);
    name.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  if (parts[0].size() != kUnknownSpace.size() ||
      !std::all_of(parts[0].begin(), parts[0].end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  Writer writer;
  writer.space = std::string(parts[0]);
  uint64_t counter = 0;
  if (!parse_number(parts[1], writer.pid) || writer.pid <= 0 || !parse_number(parts[2], writer.start) ||
      !parse_number(parts[3], counter))
    return std::nullopt;
  return writer;
}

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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Puts right what gone writers left beside `target`: their temporary files
// are removed; where the target is missing, the newest of their kept copies
// is put back (unless the target's name is cut in the stem); a kept copy
// that is another link to the target goes. Other
// kept copies stay. Only a cleaning: what cannot be listed, removed or
// renamed is left as it is.
void recover_leftovers(const std::string& stem, const std::string& target, const Writer& self) {
  const std::string directory = directory_of(stem);
  const std::string_view stem_name = std::string_view(stem).substr(stem.rfind('/') + 1);
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> stale, kept;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (const auto writer = writer_of(name, stem_name, kTemporaryMark); writer && is_gone(*writer, self))
      stale.push_back(directory + "/" + std::string(name));
    else if (const auto keeper = writer_of(name, stem_name, kKeptMark); keeper && is_gone(*keeper, self))
      kept.push_back(directory + "/" + std::string(name));
  }
  ::closedir(listing);
  for (const std::string& path : stale) ::unlink(path.c_str());
  if (kept.empty()) return;
  struct stat target_status {};
  // A cut stem may be shared by targets of longer names: no copy is put
  // back where it could be another target's.
  if (stem.size() == target.size() && ::lstat(target.c_str(), &target_status) != 0 && errno == ENOENT) {
    std::string newest;
    struct timespec newest_time {};
    for (const std::string& path : kept) {
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
      if (newest.empty() || status.st_ctim.tv_sec > newest_time.tv_sec ||
          (status.st_ctim.tv_sec == newest_time.tv_sec && status.st_ctim.tv_nsec > newest_time.tv_nsec)) {
        newest = path;
        newest_time = status.st_ctim;
      }
    }
    if (newest.empty() || !put_back_when_missing(newest, target)) return;
  }
  if (::lstat(target.c_str(), &target_status) != 0) return;
  for (const std::string& path : kept) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && same_file(status, target_status)) ::unlink(path.c_str());
  }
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

}  // namespace

// ---------------------------------------------------------------------------
// ReplacingFiles

ReplacingFiles::~ReplacingFiles() { discard(); }

ReplacingFiles::ReplacingFiles(ReplacingFiles&& other) noexcept : files_(std::exchange(other.files_, {})) {}

ReplacingFiles& ReplacingFiles::operator=(ReplacingFiles&& other) noexcept {
  if (this != &other) {
    discard();
    files_ = std::exchange(other.files_, {});
  }
  return *this;
}

Result<std::string> ReplacingFiles::add(const std::string& path) {
  // A device or a pipe takes the bytes as they come: nothing to replace.
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return path;
  // A symbolic link stays one: the file it points to is replaced.
  std::string target = path;
  if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (!error) target = resolved.string();
  }
  const Writer self = this_writer();
  const std::string stem = name_stem(target);
  recover_leftovers(stem, target, self);

  // The new file is private until it has the earlier file's owner and bits.
  struct stat earlier {};
  const bool replaces = ::stat(target.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode);
  for (int attempt = 0;; ++attempt) {
    std::string temporary = next_name(stem, kTemporaryMark, self);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replaces ? 0600 : 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return CoreError::from_errno(errno, path);
    }
    // Its owner keeps reading and writing it by name until the commit.
    constexpr mode_t kWhileWritten = S_IRUSR | S_IWUSR;
    const mode_t mode = replaces ? take_owner_and_mode(fd, earlier, 0777, kWhileWritten) : 0;
    ::close(fd);
    Staged staged;
    staged.temporary = temporary;
    staged.path = path;
    staged.target = target;
    staged.mode_pending = replaces && (mode & kWhileWritten) != kWhileWritten;
    staged.mode = mode;
    files_.push_back(std::move(staged));
    return temporary;
  }
}

Result<TextWriter> ReplacingFiles::add_text(const std::string& path, size_t buffer_size) {
  QV_ASSIGN_OR_RETURN(const std::string name, add(path));
  const int fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return CoreError::from_errno(errno, path);
  return TextWriter::from_descriptor(fd, path, buffer_size);
}

Status ReplacingFiles::keep_earlier(Staged& file) {
  const Writer self = this_writer();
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
  const int in = ::open(file.target.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return ok_status();  // gone meanwhile: nothing to keep
    return CoreError::from_errno(errno, file.target);
  }
  struct stat earlier {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = next_name(stem, kKeptMark, self);
    const int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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
  // Every earlier target is kept under a kept name until the whole set is
  // in place: when a step fails, the files renamed before it are put back
  // and the caller sees the earlier set whole.
  Status status = ok_status();
  size_t failed = files_.size();
  for (size_t i = 0; i < files_.size(); ++i) {
    Staged& file = files_[i];
    if (file.mode_pending) {
      const int fd = ::open(file.temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        (void)::fchmod(fd, file.mode);
        ::close(fd);
      }
    }
    struct stat earlier {};
    if (::lstat(file.target.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)) status = keep_earlier(file);
    if (status.ok() && ::rename(file.temporary.c_str(), file.target.c_str()) != 0)
      status = CoreError::from_errno(errno, file.target);
    if (!status.ok()) {
      failed = i;
      break;
    }
  }
  if (status.ok()) {
    for (const Staged& file : files_)
      if (file.kept != Kept::None) ::unlink(file.kept_name.c_str());
    files_.clear();
    return ok_status();
  }
  // The file where the step failed still has its earlier file in place.
  if (files_[failed].kept != Kept::None) ::unlink(files_[failed].kept_name.c_str());
  // Back to the earlier set, the last renamed first.
  for (size_t i = failed; i-- > 0;) {
    const Staged& file = files_[i];
    if (file.kept == Kept::None) {
      ::unlink(file.target.c_str());
    } else if (::rename(file.kept_name.c_str(), file.target.c_str()) != 0) {
      // Never lose the earlier bytes: they stay under the kept name.
      status = CoreError::make(status.error().kind, strfmt("{}; the earlier {} is kept as {}", status.error().text,
                                                           file.target, file.kept_name));
    }
  }
  discard();
  return status;
}

CoreError ReplacingFiles::shown_in_place(CoreError error) const {
  for (const Staged& file : files_) error = quilvane::shown_in_place(std::move(error), file.temporary, file.path);
  return error;
}

void ReplacingFiles::discard() {
  for (const Staged& file : files_) ::unlink(file.temporary.c_str());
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
