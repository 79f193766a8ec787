// DirectoryBuild: the staging directory, the swap and the recovery of what a
// killed build left. The directory and its folder are those its lock decided;
// from then on every step works through the folder's descriptor and the
// directories' own, and leftovers are acted on only by the lock holder and
// only where the caller's records (build_records) name them.
#include "outputs/directory_build.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "core/logger.h"
#include "outputs/build_records.h"
#include "outputs/folder_entries.h"
#include "outputs/own_links.h"
#include "outputs/same_file.h"
#include "core/strfmt.h"
#include "outputs/replacing_files.h"
#include "outputs/writer_leftovers.h"

namespace quilvane {

namespace fs = std::filesystem;

namespace {

// The earlier directory's access ACL (the users and groups it was shared
// with by name) carried to the new one once it has the earlier bits; where
// the file system keeps none, or refuses it, the bits alone.
void keep_access_acl(int earlier_fd, int new_fd) {
  constexpr const char* kAccessAcl = "system.posix_acl_access";
  if (earlier_fd < 0) return;
  const ssize_t size = ::fgetxattr(earlier_fd, kAccessAcl, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> acl(static_cast<size_t>(size));
  const ssize_t read = ::fgetxattr(earlier_fd, kAccessAcl, acl.data(), acl.size());
  if (read > 0) (void)::fsetxattr(new_fd, kAccessAcl, acl.data(), static_cast<size_t>(read), 0);
}

CoreError io_error(std::string text) { return CoreError::make(ErrorKind::Io, std::move(text)); }

bool is_own_file(const std::vector<std::string>& own_names, const std::string& name) {
  return std::find(own_names.begin(), own_names.end(), name) != own_names.end();
}

// The folder `name` of the folder open as `fd`, opened without following a
// link, and its identity; none where it is no folder.
std::pair<Descriptor, std::optional<FolderIdentity>> open_folder_at(int fd, const std::string& name) {
  Descriptor inner(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::optional<FolderIdentity> identity = inner ? folder_identity(inner.get()) : std::nullopt;
  return {std::move(inner), identity};
}

void empty_build_folder(int fd, const std::string& shown, const BuildRecord* record, std::vector<std::string>& left);

// Removes the folder `name` of the folder open as `fd` (`shown` names it)
// where `record` names it as one its build made, emptied by
// empty_build_folder. False where it is not known as the build's: it is
// neither entered nor removed.
bool remove_build_subfolder(int fd, const std::string& name, const std::string& shown, const BuildRecord* record,
                            std::vector<std::string>& left) {
  if (record == nullptr) return false;
  const auto [inner, identity] = open_folder_at(fd, name);
  struct stat status {};
  if (!identity || !record->made_inside(*identity) || ::fstat(inner.get(), &status) != 0) return false;
  const size_t noted = left.size();
  empty_build_folder(inner.get(), shown, record, left);
  if (!remove_empty_directory_at(fd, name, status) && left.size() == noted) left.push_back(shown);
  return true;
}

// Empties the folder open as `fd` (`shown` names it) of what a build made
// in it: every entry but a folder is unlinked (which loses nothing another
// name holds), and a folder `record` names as the build's is emptied so
// and removed. Anything else is never entered: it stays, noted in `left`.
void empty_build_folder(int fd, const std::string& shown, const BuildRecord* record, std::vector<std::string>& left) {
  for (const std::string& name : entry_names_at(fd)) {
    if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    const std::string path = shown + "/" + name;
    if (!remove_build_subfolder(fd, name, path, record, left)) left.push_back(path);
  }
}

// Empties the earlier directory open as `old_fd` (`shown` names it), which
// whoever may write it may have put anything into: the regular files at
// the build's own names are unlinked, and the folders at those names that
// its `record` names as made by a build emptied and removed; nothing else is entered (a directory
// without a record, made by hand, copied, or by an earlier version, has no
// folder a build is known to have made), but moved home into the folder
// open as `home_fd` where its name is free there, or noted in `left`. The
// lock's takers' entries are never moved: this user's that no one holds go,
// and those still waiting are let leave (remove_ended_lock_entries).
void clear_earlier_directory(int old_fd, int home_fd, const std::vector<std::string>& own_names,
                             const BuildRecord* record, const std::string& shown, std::vector<std::string>& left) {
  bool lock_entries = false;
  for (const std::string& name : entry_names_at(old_fd)) {
    const std::string path = shown + "/" + name;
    if (is_lock_entry_name(name)) {
      lock_entries = true;
      continue;
    }
    // An earlier version's lock file goes; anything else at its name stays.
    if (name == kOlderLockFileName) {
      if (::unlinkat(old_fd, name.c_str(), 0) != 0 && errno != ENOENT) left.push_back(path);
      continue;
    }
    // Only the build's own names: a file at a writer's leftover name (a kept
    // copy a failed rollback named to its user, say) moves home as any other.
    if (is_own_file(own_names, name)) {
      if (::unlinkat(old_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (remove_build_subfolder(old_fd, name, path, record, left)) continue;
    }
    if (home_fd >= 0 && rename_when_missing_at(old_fd, name, home_fd, name)) continue;
    left.push_back(path);
  }
  if (lock_entries)
    for (const std::string& name : remove_ended_lock_entries(old_fd)) left.push_back(shown + "/" + name);
}

// Says once what stays in `aside` (a directory a build would have removed)
// because it is not known as a build's: `left`, its first few by path.
void warn_left_behind(const std::string& aside, const std::string& directory, const std::vector<std::string>& left) {
  constexpr size_t kShown = 8;
  std::string shown;
  for (size_t i = 0; i < left.size() && i < kShown; ++i) shown += (i == 0 ? "" : ", ") + left[i];
  if (left.size() > kShown) shown += strfmt(" and {} more", left.size() - kShown);
  log_warn("[Quilvane] Warning: {} stays: it holds what no build of {} is known to have made, left as it is ({})",
           aside, directory, shown.empty() ? aside : shown);
}

// Renames `from` of the folder open as `folder_fd` over `to` where `to` is
// an empty folder of the caller's own (a rename replaces only an empty
// one), or one holding nothing but the entries `lock` made there, which go
// first. True when it was renamed.
bool replace_empty_folder_at(int folder_fd, const std::string& from, const std::string& to, const DirectoryLock& lock) {
  const Descriptor there(::openat(folder_fd, to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!there || ::fstat(there.get(), &status) != 0 || !is_callers_own(status)) return false;
  if (!lock.empty_of_own_entries(there.get())) return false;
  return ::renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) == 0;
}

// Gives the entry open as `fd` the owner and group of `owner`, or its group
// alone where the process may not set the owner.
void hand_over(int fd, const struct stat& owner) {
  if (::fchown(fd, owner.st_uid, owner.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), owner.st_gid);
}

// Flushes what the build made below the directory open as `directory_fd`
// (`path` names it in errors), each file and each folder, and where `owner`
// is given hands each to that owner, folders after what they hold. Called
// while the staging directory is the caller's alone, so that all it holds
// is what the build made; a file with more than one link (another name
// somewhere for the same file) is flushed but never handed over. Entries
// are opened from their folder's descriptor, never through a link, and
// handed over through that descriptor. The identity of every folder is
// added to `made`, the build's record of what it made. The directory itself
// is neither flushed nor handed over here. Takes `directory_fd`.
Status flush_and_hand_over_made(int directory_fd, const std::string& path, const struct stat* owner,
                                std::vector<FolderIdentity>& made) {
  const Descriptor directory(directory_fd);
  Status status = ok_status();
  for (const std::string& name : entry_names_at(directory.get())) {
    // The build's lock entry stays its own: no file of the directory's.
    if (is_lock_entry_name(name)) continue;
    const std::string entry_path = strfmt("{}/{}", path, name);
    struct stat entry_status {};
    if (::fstatat(directory.get(), name.c_str(), &entry_status, AT_SYMLINK_NOFOLLOW) != 0) {
      status = CoreError::from_errno(errno, entry_path);
      break;
    }
    const bool one_link = S_ISDIR(entry_status.st_mode) || entry_status.st_nlink == 1;
    if (!S_ISREG(entry_status.st_mode) && !S_ISDIR(entry_status.st_mode)) {
      if (owner != nullptr && one_link &&
          ::fchownat(directory.get(), name.c_str(), owner->st_uid, owner->st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        (void)::fchownat(directory.get(), name.c_str(), static_cast<uid_t>(-1), owner->st_gid, AT_SYMLINK_NOFOLLOW);
      continue;
    }
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(entry_status.st_mode) ? O_DIRECTORY : O_NONBLOCK);
    Descriptor fd(::openat(directory.get(), name.c_str(), flags));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0) {
      status = CoreError::from_errno(errno, entry_path);
      break;
    }
    if (!same_inode(opened, entry_status)) {
      status = io_error(strfmt("{}: it was replaced while the build handed its files over", entry_path));
      break;
    }
    if (S_ISDIR(opened.st_mode)) {
      // Known from then on as the build's own, whoever it is handed to.
      if (const std::optional<FolderIdentity> identity = folder_identity(fd.get())) made.push_back(*identity);
      const int below = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
      if (below < 0) {
        status = CoreError::from_errno(errno, entry_path);
        break;
      }
      status = flush_and_hand_over_made(below, entry_path, owner, made);
      if (!status.ok()) break;
    }
    if (::fsync(fd.get()) != 0 && !flush_unsupported(errno)) {
      status = CoreError::from_errno(errno, entry_path);
      break;
    }
    if (owner != nullptr && (S_ISDIR(opened.st_mode) || opened.st_nlink == 1)) hand_over(fd.get(), *owner);
  }
  return status;
}

// Flushes the folder open (perhaps only as a path) as `folder_fd`.
Status flush_folder(int folder_fd, const std::string& shown) {
  const int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return CoreError::from_errno(errno, shown);
  const bool flushed = ::fsync(fd) == 0 || flush_unsupported(errno);
  const int error = errno;
  ::close(fd);
  if (!flushed) return CoreError::from_errno(error, shown);
  return ok_status();
}

// Renames the entry `from` of the folder open as `folder_fd` to `to` in the
// same folder, over what is at `to` (for a directory, an empty one). 0, or -1
// with errno set.
int rename_in_folder(int folder_fd, const std::string& from, const std::string& to) {
  return ::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), 0);
}

}  // namespace

Result<DirectoryBuild> DirectoryBuild::begin(const std::string& directory, std::vector<std::string> own_names) {
  {
    QV_ASSIGN_OR_RETURN(const std::string target, resolve_replaced_directory(directory));
    std::error_code created;
    fs::create_directories(fs::path(target).parent_path(), created);
    if (created) return io_error(strfmt("{}: {}", directory, created.message()));
  }
  std::vector<DirectoryLock::Wanted> wanted{{directory, LockKind::Exclusive, WhenMissing::Make}};
  add_build_folders(wanted);
  QV_ASSIGN_OR_RETURN(std::vector<DirectoryLock> locks, DirectoryLock::take_in_order(wanted));
  QV_ASSIGN_OR_RETURN(DirectoryBuild build, begin(std::move(locks[0]), std::move(own_names)));
  if (locks.size() > 1) build.folder_lock_ = std::move(locks[1]);
  return build;
}

void add_build_folders(std::vector<DirectoryLock::Wanted>& wanted) {
  std::vector<std::string> places;
  for (const DirectoryLock::Wanted& one : wanted) {
    Result<std::string> place = resolve_replaced_directory(one.directory);
    places.push_back(place.ok() ? std::move(place).value() : std::string());
  }
  const size_t asked = wanted.size();
  for (size_t i = 0; i < asked; ++i) {
    if (wanted[i].kind != LockKind::Exclusive || places[i].empty()) continue;
    const std::string folder = fs::path(places[i]).parent_path().string();
    // The root directory is never a replaced one.
    if (folder.empty() || folder == "/" || std::find(places.begin(), places.end(), folder) != places.end()) continue;
    wanted.push_back({folder, LockKind::Shared, WhenMissing::HoldNothing});
    places.push_back(folder);
  }
}

Result<DirectoryBuild> DirectoryBuild::begin(DirectoryLock lock, std::vector<std::string> own_names) {
  if (!lock.held() || lock.directory_fd() < 0)
    return io_error(strfmt("{}: the build does not hold the directory's lock", lock.directory()));
  DirectoryBuild build;
  build.lock_ = std::move(lock);
  build.own_names_ = std::move(own_names);
  // An earlier version's lock file goes with the old directory: the new one
  // has none.
  build.own_names_.emplace_back(kOlderLockFileName);
  build.created_ = build.lock_.made_directory();
  const int folder_fd = build.lock_.folder_fd();
  const std::string& folder = build.lock_.folder();
  const std::string& name = build.lock_.name();
  const std::string& directory = build.lock_.directory();

  // The records of this place are those of the folder itself, whatever
  // path leads to it.
  const std::optional<FolderIdentity> folder_identity_now = folder_identity(folder_fd);
  if (!folder_identity_now) return CoreError::from_errno(errno, folder);
  build.new_record_.folder = *folder_identity_now;
  build.new_record_.folder_path = folder;
  build.new_record_.place = name;

  build.recover_leftovers();

  if (::fstat(build.lock_.directory_fd(), &build.earlier_) != 0) return CoreError::from_errno(errno, directory);

  // Made the process's own, open to no one else: another user who may write
  // the directory could otherwise plant a link in it under a name the build
  // is about to write. It takes the directory's owner and bits when it is
  // complete.
  // Another directory that whoever may write the folder put at its name
  // before it was opened is left to them.
  {
    QV_ASSIGN_OR_RETURN(PrivateFolder made, make_private_folder_at(folder_fd, folder, "." + name + ".build-",
                                                                 /*name_in_errors=*/true));
    build.staging_name_ = std::move(made.name);
    build.new_status_ = made.status;
    build.new_fd_ = made.fd.release();
  }
  // Recorded before anything is written in it: a kill from here on leaves
  // what the next build knows for its own. (Killed before, an empty folder
  // stays, which the next build removes as the caller's and empty.)
  if (const std::optional<FolderIdentity> made = folder_identity(build.new_fd_)) {
    build.new_record_.directory = *made;
    build.new_record_.names = {build.staging_name_};
    build.recorded_ = write_build_record(build.new_record_, /*durable=*/false);
  }
  build.staging_ = folder + "/" + build.staging_name_;
  // Written through the descriptor, never by its name, which whoever may
  // write the folder could point elsewhere meanwhile; by the process id, so
  // that a converter the build starts reaches it too. ("/." keeps one such
  // path from beginning another.)
  build.written_ = strfmt("/proc/{}/fd/{}/.", ::getpid(), build.new_fd_);
  if ((build.earlier_.st_mode & S_ISGID) != 0) {
    // What is made inside takes the directory's group meanwhile, as it
    // would in the directory itself; the group gets no access until then.
    if (::fchown(build.new_fd_, static_cast<uid_t>(-1), build.earlier_.st_gid) == 0)
      (void)::fchmod(build.new_fd_, S_IRWXU | S_ISGID);
  }
  return build;
}

void DirectoryBuild::recover_leftovers() {
  const int folder_fd = lock_.folder_fd();
  const std::string& name = lock_.name();
  std::vector<BuildRecord> records = records_of_place(folder_fd, new_record_.folder, name);
  std::vector<std::string> recorded_names;
  for (BuildRecord& record : records) {
    recorded_names.push_back(record.found_at);
    if (record.found_at == name) continue;  // the directory in place
    // Only a folder the caller's record names, found by its identity: what
    // is at a leftover's name otherwise is never acted on.
    const auto [leftover, identity] = open_folder_at(folder_fd, record.found_at);
    struct stat status {};
    if (!identity || *identity != record.directory || ::fstat(leftover.get(), &status) != 0) continue;
    const std::string entry = record.found_at;
    const std::string shown = lock_.folder() + "/" + entry;
    std::vector<std::string> left;
    if (record.role == BuildRole::Made) {
      // A killed build's new directory. Still the caller's alone, all it
      // holds is the build's; once opened to the directory's users (killed
      // within its swap), only what the build is known to have made goes.
      if (is_private_folder(status) && remove_tree_at(folder_fd, entry, status)) {
        drop_build_record(record.folder, name, record.directory);
        continue;
      }
      empty_build_folder(leftover.get(), shown, &record, left);
    } else {
      // Killed between the two renames of a swap: the earlier directory goes
      // back where its place is empty (or holds an empty folder of the
      // caller's, made for the build since), and only the one checked above,
      // its lock taken first so that no one takes it as it goes in.
      if (!lock_.lock_put_back(leftover.get()).ok()) continue;
      if (rename_when_missing_at(folder_fd, entry, name) || replace_empty_folder_at(folder_fd, entry, name, lock_)) {
        struct stat put_back {};
        if (::fstatat(folder_fd, name.c_str(), &put_back, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(put_back, status)) {
          (void)rename_when_missing_at(folder_fd, name, entry);
          continue;
        }
        record.found_at = name;
        // The lock is on the directory in place: the one put back.
        if (lock_.directory_fd() >= 0) (void)lock_.lock_directory_again();
        continue;
      }
      // Killed after the swap: as a finished build empties it.
      const Descriptor home(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      lock_.leave_directory(leftover.get());  // not put back: its lock goes
      clear_earlier_directory(leftover.get(), home ? home.get() : -1, own_names_, &record, shown, left);
    }
    // Said once: the record goes, and what stays is left to its owner.
    if (!remove_empty_directory_at(folder_fd, entry, status)) warn_left_behind(shown, lock_.directory(), left);
    drop_build_record(record.folder, name, record.directory);
  }
  // The directory in place, by the record of the build that made it (or put
  // it aside and back).
  if (const std::optional<FolderIdentity> in_place = folder_identity(lock_.directory_fd()))
    for (BuildRecord& record : records)
      if (record.found_at == name && record.directory == *in_place) earlier_record_ = std::move(record);
  // Sets of files killed while writing into the directory in place: no set
  // is alive there while the build holds its lock, and once their private
  // folders moved into the new directory their records would find them no
  // more.
  if (lock_.directory_fd() >= 0) recover_staged_sets(lock_.directory_fd(), lock_.directory(), current_writer());

  // Names of leftovers no record names: an empty folder of the caller's (one
  // a build made for its swap, killed before its record) goes, which loses
  // nothing; anything else stays, another owner's old directory named once.
  const std::string staging_prefix = "." + name + ".build-";
  const std::string aside_prefix = "." + name + ".old-";
  const int listed_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed_fd < 0) return;
  const std::vector<std::string> entries = entry_names_at(listed_fd);
  ::close(listed_fd);
  for (const std::string& entry : entries) {
    const bool staging = is_made_from(entry, staging_prefix);
    if (!staging && !is_made_from(entry, aside_prefix)) continue;
    if (std::find(recorded_names.begin(), recorded_names.end(), entry) != recorded_names.end()) continue;
    const Descriptor leftover(::openat(folder_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!leftover || ::fstat(leftover.get(), &status) != 0) continue;
    if (is_callers_own(status) && remove_empty_directory_at(folder_fd, entry, status)) continue;
    if (!staging && status.st_uid != ::geteuid())
      log_warn("[Quilvane] Warning: {}/{} is named as an earlier {} that a stopped build left aside, but it "
               "belongs to uid {}, another user: it is left as it is, with the files it holds",
               lock_.folder(), entry, lock_.directory(), static_cast<uint64_t>(status.st_uid));
  }
}

DirectoryBuild::DirectoryBuild(DirectoryBuild&& other) noexcept
    : folder_lock_(std::move(other.folder_lock_)),
      lock_(std::move(other.lock_)),
      staging_(std::move(other.staging_)),
      written_(std::move(other.written_)),
      staging_name_(std::exchange(other.staging_name_, std::string())),
      aside_name_(std::exchange(other.aside_name_, std::string())),
      new_fd_(std::exchange(other.new_fd_, -1)),
      moved_working_directory_(std::exchange(other.moved_working_directory_, false)),
      new_without_old_(std::exchange(other.new_without_old_, false)),
      created_(std::exchange(other.created_, false)),
      new_record_(std::move(other.new_record_)),
      recorded_(std::exchange(other.recorded_, false)),
      earlier_record_(std::move(other.earlier_record_)),
      own_names_(std::move(other.own_names_)),
      earlier_(other.earlier_),
      new_status_(other.new_status_) {}

DirectoryBuild::~DirectoryBuild() {
  if (lock_.folder_fd() >= 0) {
    // Swapped in but not finished: the old directory goes back. Should that
    // fail, the swap stands and the next build removes the old one.
    if (!aside_name_.empty() || new_without_old_) {
      const std::string aside = aside_name_.empty() ? std::string() : lock_.folder() + "/" + aside_name_;
      const Status back = swap_back();
      if (!back.ok() && !aside.empty())
        log_warn("[Quilvane] Warning: {}: the earlier directory could not be put back ({}): the new one stays, and "
                 "the earlier one is in {} until the next build into {} removes it",
                 lock_.directory(), back.error().text, aside, lock_.directory());
      else if (!back.ok())
        log_warn("[Quilvane] Warning: {}: the new directory of a build that did not finish could not be removed ({})",
                 lock_.directory(), back.error().text);
    }
    if (!staging_name_.empty()) (void)remove_new_directory(staging_name_);
    // A directory the build made goes with it, where it is still that one
    // and empty.
    if (created_) remove_directory_when_empty();
  }
  if (new_fd_ >= 0) ::close(new_fd_);
}

void DirectoryBuild::remove_directory_when_empty() { (void)lock_.remove_directory_when_empty(earlier_); }

std::string DirectoryBuild::staged(std::string_view file_name) const { return written_ + "/" + std::string(file_name); }

Status DirectoryBuild::commit() {
  QV_TRY(swap_in());
  return finish();
}

Status DirectoryBuild::remove_new_directory(const std::string& name) {
  // Once opened to the directory's users, only what the build made goes.
  struct stat now {};
  if (::fstat(new_fd_, &now) == 0 && !is_private_folder(now)) {
    std::vector<std::string> left;
    empty_build_folder(new_fd_, lock_.folder() + "/" + name, &new_record_, left);
    if (!remove_empty_directory_at(lock_.folder_fd(), name, new_status_)) {
      warn_left_behind(lock_.folder() + "/" + name, lock_.directory(), left);
      return io_error(strfmt("{}/{}: the new directory could not be removed", lock_.folder(), name));
    }
    if (recorded_) drop_build_record(new_record_.folder, new_record_.place, new_record_.directory);
    recorded_ = false;
    return ok_status();
  }
  if (remove_tree_at(lock_.folder_fd(), name, new_status_)) {
    if (recorded_) drop_build_record(new_record_.folder, new_record_.place, new_record_.directory);
    recorded_ = false;
    return ok_status();
  }
  return io_error(strfmt("{}/{}: the new directory could not be removed", lock_.folder(), name));
}

Status DirectoryBuild::swap_in() {
  const int folder_fd = lock_.folder_fd();
  const std::string& folder = lock_.folder();
  const std::string& name = lock_.name();
  const auto shown = [&folder](const std::string& entry) { return folder + "/" + entry; };

  struct stat working {}, old_status {};
  const bool working_in_target = ::stat(".", &working) == 0 &&
                                 ::fstatat(folder_fd, name.c_str(), &old_status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 same_inode(working, old_status);

  // On disk before it takes the directory's place, so that a power cut
  // after the swap finds whole files. Complete now, what the build made
  // inside an output of another user's becomes that user's, who works on it
  // next: while the staging directory is still the caller's alone, so that
  // no one else can have put anything in it, and the staging directory
  // last, taking the directory's owner, group and bits.
  struct stat staging_now {};
  if (::fstat(new_fd_, &staging_now) != 0) return CoreError::from_errno(errno, staging_);
  if (!same_inode(staging_now, new_status_) || !is_private_folder(staging_now))
    return io_error(strfmt("{}: the staging directory is no longer this build's alone", staging_));
  // Its lock, taken before it is swapped in, so that no one who waits on
  // the directory finds the new one free before the build ends.
  QV_TRY(lock_.lock_new_directory(new_fd_));
  const int flushed_fd = ::fcntl(new_fd_, F_DUPFD_CLOEXEC, 0);
  if (flushed_fd < 0) return CoreError::from_errno(errno, staging_);
  std::vector<FolderIdentity> made;
  QV_TRY(flush_and_hand_over_made(flushed_fd, staging_, earlier_.st_uid != ::geteuid() ? &earlier_ : nullptr, made));
  // Every folder it made recorded before the directory is opened to others.
  new_record_.made = std::move(made);
  if (recorded_) recorded_ = write_build_record(new_record_, /*durable=*/false);
  take_owner_and_mode(new_fd_, earlier_, 0777 | S_ISGID | S_ISVTX);
  keep_access_acl(lock_.directory_fd(), new_fd_);
  if (::fsync(new_fd_) != 0 && !flush_unsupported(errno)) return CoreError::from_errno(errno, staging_);

  QV_ASSIGN_OR_RETURN(const std::string aside, make_unique_directory_at(folder_fd, folder, "." + name + ".old-"));
  // Both directories are recorded under every name they take before the
  // first rename: a build killed at any point leaves what the next one knows
  // for its own, the new one with every folder it made, the old one as a
  // directory to put back. A folder recorded as in place is then the one at
  // the name. The old one's record is on disk first (flushing the store's
  // folder, which holds both names): a power cut that keeps a rename keeps
  // what puts it right, where a lost record of the new one would only leave
  // its folders aside at the next build.
  new_record_.names = {staging_name_, aside, name};
  if (recorded_) recorded_ = write_build_record(new_record_, /*durable=*/false);
  if (const std::optional<FolderIdentity> old_identity = folder_identity(lock_.directory_fd())) {
    BuildRecord old_record = earlier_record_ ? *earlier_record_ : new_record_;
    if (!earlier_record_) old_record.made.clear();
    old_record.directory = *old_identity;
    old_record.role = BuildRole::Aside;
    old_record.names = {name, aside};
    if (write_build_record(old_record, /*durable=*/true)) earlier_record_ = std::move(old_record);
  }
  // The new directory takes the aside name (the rename replaces the empty
  // directory just made) and then trades places with the old one.
  if (rename_in_folder(folder_fd, staging_name_, aside) != 0) {
    const int error = errno;
    ::unlinkat(folder_fd, aside.c_str(), AT_REMOVEDIR);
    return CoreError::from_errno(error, strfmt("renaming {} to {}", staging_, shown(aside)));
  }
  if (exchange_entries_at(folder_fd, aside, name) != 0) {
    const int error = errno;
    // The old directory is gone (removed while the build ran): the new one
    // goes straight into its place.
    if (error == ENOENT && rename_in_folder(folder_fd, aside, name) == 0) {
      staging_name_.clear();
      new_without_old_ = true;
      return flush_folder(folder_fd, folder);
    }
    if (rename_in_folder(folder_fd, aside, staging_name_) != 0) {
      const int back_error = errno;
      const std::string text = strfmt("renaming {} to {}", shown(aside), staging_);
      staging_name_ = aside;  // where the new directory is, for the destructor to remove
      return CoreError::from_errno(back_error, text);
    }
    // Without the exchange (or without an old directory) the old directory
    // is renamed aside and the new one in: for that moment there is none.
    if (!exchange_unsupported(error) && error != ENOENT)
      return CoreError::from_errno(error, strfmt("renaming {} to {}", staging_, lock_.directory()));
    const bool old_moved = rename_in_folder(folder_fd, name, aside) == 0;
    if (!old_moved && errno != ENOENT) {
      const int move_error = errno;
      return CoreError::from_errno(move_error, strfmt("moving {} aside", lock_.directory()));
    }
    if (rename_in_folder(folder_fd, staging_name_, name) != 0) {
      const int rename_error = errno;
      if (old_moved) rename_in_folder(folder_fd, aside, name);
      return CoreError::from_errno(rename_error, strfmt("renaming {} to {}", staging_, lock_.directory()));
    }
    if (!old_moved) {
      staging_name_.clear();
      new_without_old_ = true;
      return flush_folder(folder_fd, folder);
    }
  }
  staging_name_.clear();
  aside_name_ = aside;
  // A process working inside the old directory would be left in a removed one.
  if (working_in_target) {
    (void)!::fchdir(new_fd_);
    moved_working_directory_ = true;
  }
  // The renames on disk too; should that fail, the caller swaps back.
  return flush_folder(folder_fd, folder);
}

Status DirectoryBuild::swap_back() {
  const int folder_fd = lock_.folder_fd();
  const std::string& folder = lock_.folder();
  const std::string& name = lock_.name();
  const auto shown = [&folder](const std::string& entry) { return folder + "/" + entry; };
  const auto back_in_old = [this] {
    if (moved_working_directory_) (void)!::fchdir(lock_.directory_fd());
    moved_working_directory_ = false;
  };
  // The new directory is recorded under the name it goes aside to before
  // it does, so that a kill on the way leaves what the next build knows.
  const auto record_new_at = [this](const std::string& away) {
    new_record_.names.push_back(away);
    if (recorded_) recorded_ = write_build_record(new_record_, /*durable=*/true);
  };
  if (new_without_old_) {
    // There was no old directory: the new one is moved aside (under a name
    // the next build removes should this one be killed) and removed.
    QV_ASSIGN_OR_RETURN(const std::string away, make_unique_directory_at(folder_fd, folder, "." + name + ".build-"));
    record_new_at(away);
    if (rename_in_folder(folder_fd, name, away) != 0) {
      const int rename_error = errno;
      ::unlinkat(folder_fd, away.c_str(), AT_REMOVEDIR);
      if (rename_error != ENOENT)
        return CoreError::from_errno(rename_error, strfmt("moving {} aside", lock_.directory()));
      new_without_old_ = false;
      return ok_status();
    }
    new_without_old_ = false;
    return remove_new_directory(away);
  }
  if (aside_name_.empty()) return ok_status();
  // The old directory back in its place, the new one aside (under a name
  // the next build removes should this one be killed), then removed.
  if (exchange_entries_at(folder_fd, aside_name_, name) != 0) {
    const int error = errno;
    // The new directory is gone (removed meanwhile): the old one goes back.
    if (error == ENOENT && rename_when_missing_at(folder_fd, aside_name_, name)) {
      aside_name_.clear();
      back_in_old();
      return ok_status();
    }
    if (!exchange_unsupported(error))
      return CoreError::from_errno(error, strfmt("renaming {} to {}", shown(aside_name_), lock_.directory()));
    QV_ASSIGN_OR_RETURN(const std::string away, make_unique_directory_at(folder_fd, folder, "." + name + ".build-"));
    record_new_at(away);
    if (rename_in_folder(folder_fd, name, away) != 0) {
      const int rename_error = errno;
      ::unlinkat(folder_fd, away.c_str(), AT_REMOVEDIR);
      // The new directory is gone here too: the old one goes back.
      if (rename_error == ENOENT && rename_when_missing_at(folder_fd, aside_name_, name)) {
        aside_name_.clear();
        back_in_old();
        return ok_status();
      }
      return CoreError::from_errno(rename_error, strfmt("moving {} aside", lock_.directory()));
    }
    if (rename_in_folder(folder_fd, aside_name_, name) != 0) {
      const int rename_error = errno;
      rename_in_folder(folder_fd, away, name);
      return CoreError::from_errno(rename_error, strfmt("renaming {} to {}", shown(aside_name_), lock_.directory()));
    }
    aside_name_ = away;
  }
  back_in_old();
  return remove_new_directory(std::exchange(aside_name_, std::string()));
}

Status DirectoryBuild::finish() {
  const std::string aside = std::exchange(aside_name_, std::string());
  moved_working_directory_ = false;
  new_without_old_ = false;
  created_ = false;
  if (aside.empty()) return ok_status();  // there was no old directory
  const std::string shown = lock_.folder() + "/" + aside;
  // The old directory and the new one by their descriptors, wherever their
  // names lead by now. Whoever may write the old one may have put anything
  // in it: what is not known as a build's is never entered, and stays.
  std::vector<std::string> left;
  const BuildRecord* earlier = earlier_record_ ? &*earlier_record_ : nullptr;
  lock_.leave_directory(lock_.directory_fd());  // held on through the new directory
  clear_earlier_directory(lock_.directory_fd(), new_fd_, own_names_, earlier, shown, left);
  if (!remove_empty_directory_at(lock_.folder_fd(), aside, earlier_)) warn_left_behind(shown, lock_.directory(), left);
  // Said once: what stays is left to its owner, without a record.
  if (earlier) drop_build_record(earlier->folder, earlier->place, earlier->directory);
  earlier_record_.reset();
  if (recorded_) {
    new_record_.names = {lock_.name()};
    (void)write_build_record(new_record_, /*durable=*/false);
  }
  return ok_status();
}

}  // namespace quilvane
