// The records of what builds made: kept as one small file per directory in
// a folder only the caller can write, written whole under a new name and
// renamed in place, so that a kill or a power cut leaves the earlier record
// or the new one.
#include "outputs/build_records.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string_view>

#include "core/descriptor.h"
#include "core/fnv_hash.h"
#include "core/logger.h"
#include "core/strfmt.h"
#include "outputs/folder_entries.h"

namespace quilvane {

namespace {

constexpr std::string_view kHeader = "quilvane build record 1";
constexpr std::string_view kTemporaryPrefix = "tmp.";
constexpr size_t kMaxRecordBytes = size_t{16} << 20;
// Past this many records, those of directories no longer where they were
// are swept away (then again once their number has doubled).
constexpr size_t kSweepAbove = 256;

std::string identity_text(const FolderIdentity& identity) {
  return strfmt("{} {} {} {}", identity.device, identity.inode, identity.born_seconds, identity.born_nanoseconds);
}

// The records of one place begin with one key, so that a build finds them
// from the store's listing alone.
std::string place_key(const FolderIdentity& folder, const std::string& place) {
  return hex16(fnv1a(place, fnv1a(identity_text(folder))));
}

std::string record_name(const FolderIdentity& folder, const std::string& place, const FolderIdentity& directory) {
  return place_key(folder, place) + "." + hex16(fnv1a(identity_text(directory)));
}

// A folder on the way to the store may be another user's only where it is
// root's; one that others may write only where it is sticky (no one else
// can then rename what the caller made in it).
bool is_trusted_on_the_way(const struct stat& status) {
  if (!S_ISDIR(status.st_mode)) return false;
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) return false;
  return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0;
}

// Opens (making what is missing, open to the caller alone) the folder `path`
// walked from the root without following a link, each folder on the way
// trusted, the last the caller's and writable by no one else.
Result<Descriptor> open_own_folder(const std::string& path) {
  // The folders above as the links lead, resolved once; the walk then
  // follows none.
  std::string existing = path;
  std::string missing;
  char resolved[PATH_MAX];
  while (::realpath(existing.c_str(), resolved) == nullptr) {
    if (errno != ENOENT) return CoreError::from_errno(errno, existing);
    const size_t slash = existing.rfind('/');
    if (slash == std::string::npos || slash == 0) return CoreError::from_errno(ENOENT, path);
    missing = existing.substr(slash) + missing;
    existing.resize(slash);
  }
  const std::string walked = std::string(resolved) + missing;
  Descriptor folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return CoreError::from_errno(errno, "/");
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0 || !is_trusted_on_the_way(status))
    return CoreError::make(ErrorKind::Io, "/: writable by other users");
  std::string shown;
  for (size_t begin = 1; begin < walked.size();) {
    size_t end = walked.find('/', begin);
    if (end == std::string::npos) end = walked.size();
    const std::string part = walked.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == ".") continue;
    shown += "/" + part;
    int fd = ::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(folder.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return CoreError::from_errno(errno, shown);
      fd = ::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return CoreError::from_errno(errno, shown);
    folder = Descriptor(fd);
    if (::fstat(folder.get(), &status) != 0) return CoreError::from_errno(errno, shown);
    if (!is_trusted_on_the_way(status))
      return CoreError::make(ErrorKind::Io, strfmt("{}: another user may write it", shown));
  }
  if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return CoreError::make(ErrorKind::Io, strfmt("{}: not the caller's alone", shown));
  return folder;
}

// The folders the records may be kept in, in the order tried.
std::vector<std::string> store_candidates() {
  std::vector<std::string> bases;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (state != nullptr && state[0] == '/') bases.emplace_back(state);
  else if (home != nullptr && home[0] == '/') bases.push_back(std::string(home) + "/.local/state");
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    bases.push_back(std::string(found->pw_dir) + "/.local/state");
  std::vector<std::string> candidates;
  for (const std::string& base : bases) {
    const std::string candidate = base + "/quilvane/builds";
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) candidates.push_back(candidate);
  }
  return candidates;
}

struct Store {
  std::mutex mutex;
  bool opened = false;
  uid_t uid = 0;
  Descriptor fd;
  std::string path;
  size_t swept_at = kSweepAbove;
};

Store& store() {
  static Store the_store;
  return the_store;
}

// The store's folder, open, for the caller's user (opened again where the
// process now acts as another); -1 where there is none, said once.
int store_fd(Store& s) {
  if (s.opened && s.uid == ::geteuid()) return s.fd.get();
  s.opened = true;
  s.uid = ::geteuid();
  s.fd = Descriptor();
  s.path.clear();
  std::string why = "no home folder";
  for (const std::string& candidate : store_candidates()) {
    Result<Descriptor> opened = open_own_folder(candidate);
    if (opened.ok()) {
      s.fd = std::move(opened).value();
      s.path = candidate;
      return s.fd.get();
    }
    why = opened.error().text;
  }
  log_warn("[Quilvane] Warning: no folder of this user's own to record what builds make ({}): what a stopped build "
           "or write leaves beside what it replaces stays, and folders inside a replaced directory are left aside",
           why);
  return -1;
}

bool parse_identity(std::string_view text, FolderIdentity& identity) {
  uint64_t parts[4] = {};
  for (uint64_t& part : parts) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), part);
    if (error != std::errc()) return false;
    text.remove_prefix(static_cast<size_t>(stop - text.data()));
  }
  if (!text.empty()) return false;
  identity = {parts[0], parts[1], static_cast<int64_t>(parts[2]), static_cast<uint32_t>(parts[3])};
  return true;
}

std::optional<BuildRecord> parse_record(std::string_view text) {
  BuildRecord record;
  bool has_header = false, has_folder = false, has_directory = false, has_place = false;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t blank = line.find(' ');
    const std::string_view key = line.substr(0, blank);
    const std::string_view value = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    if (line == kHeader) {
      has_header = true;
    } else if (key == "folder") {
      has_folder = parse_identity(value, record.folder);
    } else if (key == "folder_path") {
      record.folder_path = value;
    } else if (key == "place") {
      record.place = value;
      has_place = true;
    } else if (key == "directory") {
      has_directory = parse_identity(value, record.directory);
    } else if (key == "role") {
      record.role = value == "aside" ? BuildRole::Aside : value == "staged" ? BuildRole::Staged : BuildRole::Made;
    } else if (key == "writer") {
      record.writer = value;
    } else if (key == "name") {
      record.names.emplace_back(value);
    } else if (key == "made") {
      FolderIdentity made;
      if (parse_identity(value, made)) record.made.push_back(made);
    }
  }
  if (!has_header || !has_folder || !has_directory || !has_place) return std::nullopt;
  return record;
}

std::optional<BuildRecord> read_record(int store, const std::string& name) {
  const std::optional<std::string> text = read_own_small_file_at(store, name, kMaxRecordBytes);
  if (!text) return std::nullopt;
  return parse_record(*text);
}

// The name among the record's where its directory is now, or none.
std::optional<std::string> where_now(int folder_fd, const BuildRecord& record) {
  for (const std::string& name : record.names) {
    const Descriptor fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    const std::optional<FolderIdentity> identity = folder_identity(fd.get());
    if (identity && *identity == record.directory) return name;
  }
  return std::nullopt;
}

// Whether the writer of a temporary record "tmp.{pid}.{n}" is gone.
bool temporary_is_a_gone_writers(const std::string& name) {
  const size_t dot = name.find('.', kTemporaryPrefix.size());
  pid_t pid = 0;
  const char* first = name.data() + kTemporaryPrefix.size();
  const char* last = name.data() + (dot == std::string::npos ? name.size() : dot);
  if (std::from_chars(first, last, pid).ec != std::errc() || pid <= 0) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Drops the records of directories that are no longer where they were
// (their folder gone, or they under none of their names), and temporary
// records whose writers are gone.
void sweep(int store, const std::vector<std::string>& entries) {
  for (const std::string& name : entries) {
    if (name.starts_with(kTemporaryPrefix)) {
      if (temporary_is_a_gone_writers(name)) (void)::unlinkat(store, name.c_str(), 0);
      continue;
    }
    const std::optional<BuildRecord> record = read_record(store, name);
    if (!record) continue;
    const Descriptor folder(::open(record->folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::optional<FolderIdentity> identity =
        folder ? folder_identity(folder.get()) : std::optional<FolderIdentity>();
    if (!identity || *identity != record->folder || !where_now(folder.get(), *record))
      (void)::unlinkat(store, name.c_str(), 0);
  }
}

}  // namespace

bool BuildRecord::made_inside(const FolderIdentity& identity) const {
  return std::find(made.begin(), made.end(), identity) != made.end();
}

std::optional<FolderIdentity> folder_identity(int fd) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0 ||
      !S_ISDIR(status.stx_mode))
    return std::nullopt;
  FolderIdentity identity;
  identity.device = (static_cast<uint64_t>(status.stx_dev_major) << 32) | status.stx_dev_minor;
  identity.inode = status.stx_ino;
  if ((status.stx_mask & STATX_BTIME) != 0) {
    identity.born_seconds = status.stx_btime.tv_sec;
    identity.born_nanoseconds = status.stx_btime.tv_nsec;
  }
  return identity;
}

bool build_records_available() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return store_fd(s) >= 0;
}

std::string build_records_folder() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return store_fd(s) >= 0 ? s.path : std::string();
}

std::vector<BuildRecord> records_of_place(int folder_fd, const FolderIdentity& folder, const std::string& place) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  std::vector<BuildRecord> records;
  const int fd = store_fd(s);
  if (fd < 0) return records;
  const std::vector<std::string> entries = entry_names_at(fd);
  const std::string key = place_key(folder, place) + ".";
  for (const std::string& name : entries) {
    if (!name.starts_with(key)) continue;
    std::optional<BuildRecord> record = read_record(fd, name);
    if (!record || record->folder != folder || record->place != place) continue;
    std::optional<std::string> found_at = where_now(folder_fd, *record);
    if (!found_at) {
      (void)::unlinkat(fd, name.c_str(), 0);
      continue;
    }
    record->found_at = std::move(*found_at);
    records.push_back(std::move(*record));
  }
  if (entries.size() > s.swept_at) {
    sweep(fd, entries);
    s.swept_at = std::max(kSweepAbove, 2 * entry_names_at(fd).size());
  }
  return records;
}

std::optional<BuildRecord> record_of_directory(int folder_fd, const FolderIdentity& folder, const std::string& place,
                                               const FolderIdentity& directory) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  const int fd = store_fd(s);
  if (fd < 0) return std::nullopt;
  const std::string name = record_name(folder, place, directory);
  std::optional<BuildRecord> record = read_record(fd, name);
  if (!record || record->folder != folder || record->place != place || record->directory != directory)
    return std::nullopt;
  std::optional<std::string> found_at = where_now(folder_fd, *record);
  if (!found_at) {
    (void)::unlinkat(fd, name.c_str(), 0);
    return std::nullopt;
  }
  record->found_at = std::move(*found_at);
  return record;
}

bool write_build_record(const BuildRecord& record, bool durable) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  const int store = store_fd(s);
  if (store < 0) return false;
  // A record holds one name a line: a name that would break a line is not
  // recorded, and its directory is then treated as one without a record.
  const auto one_line = [](const std::string& text) { return text.find('\n') == std::string::npos; };
  if (!one_line(record.place) || !one_line(record.folder_path) || !one_line(record.writer) ||
      !std::all_of(record.names.begin(), record.names.end(), one_line))
    return false;
  std::string text(kHeader);
  text += "\nfolder " + identity_text(record.folder) + "\nfolder_path " + record.folder_path + "\nplace " +
          record.place + "\ndirectory " + identity_text(record.directory) + "\nrole " +
          (record.role == BuildRole::Aside    ? "aside"
           : record.role == BuildRole::Staged ? "staged"
                                              : "made") +
          "\n";
  if (!record.writer.empty()) text += "writer " + record.writer + "\n";
  for (const std::string& name : record.names) text += "name " + name + "\n";
  for (const FolderIdentity& made : record.made) text += "made " + identity_text(made) + "\n";
  static std::mt19937_64 random(std::random_device{}());
  const std::string temporary = strfmt("{}{}.{}", kTemporaryPrefix, ::getpid(), random());
  const Descriptor out(
      ::openat(store, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  bool written = true;
  for (size_t done = 0; done < text.size() && written;) {
    const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  if (written && durable) written = ::fsync(out.get()) == 0 || flush_unsupported(errno);
  const std::string name = record_name(record.folder, record.place, record.directory);
  if (!written || ::renameat(store, temporary.c_str(), store, name.c_str()) != 0) {
    (void)::unlinkat(store, temporary.c_str(), 0);
    return false;
  }
  return !durable || ::fsync(store) == 0 || flush_unsupported(errno);
}

void drop_build_record(const FolderIdentity& folder, const std::string& place, const FolderIdentity& directory) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  const int store = store_fd(s);
  if (store >= 0) (void)::unlinkat(store, record_name(folder, place, directory).c_str(), 0);
}

}  // namespace quilvane
