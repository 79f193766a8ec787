// ReplacingFiles and ReplacingWriter: the staging, the commit with its kept
// copies and the rollback (the names beside a target and what gone writers
// left are writer_leftovers').
#include "outputs/replacing_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "outputs/own_links.h"
#include "core/path_join.h"
#include "core/path_parts.h"
#include "outputs/same_file.h"
#include "core/strfmt.h"
#include "outputs/directory_lock.h"
#include "outputs/replaced_directory.h"
#include "outputs/folder_entries.h"
#include "outputs/writer_leftovers.h"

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
// Copies and threads

namespace {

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
  bool recovered = false;  // what the caller's gone writers left here put right
  PrivateFolder own;       // empty until the first file is staged
  // The caller's record of `own`, by which alone the next call knows what a
  // kill leaves in it; dropped once `own` goes or something in it is left
  // to the caller.
  StagedSetRecord record;
};

struct ReplacingFiles::Folders {
  std::vector<std::unique_ptr<Folder>> list;
  std::map<std::pair<dev_t, ino_t>, Folder*> by_identity;
};

namespace {

// Removes the set's private folder once it is empty, where it still lies
// under its name, and then its record. One that still holds something of
// the set's keeps its record, so that the next call after this process
// removes it; one that holds what an error named to the caller has lost it.
void remove_set_folder_when_empty(ReplacingFiles::Folder& folder) {
  if (!folder.own.fd) return;
  if (remove_empty_directory_at(folder.fd.get(), folder.own.name, folder.own.status)) drop_staged_set_record(folder.record);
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
  found->second = folder.get();
  folders_->list.push_back(std::move(folder));
  return found->second;
}

namespace {

// The folder's place in the order of a call's locks: the folder itself.
Result<FolderOrder> folder_order(int fd) {
  QV_ASSIGN_OR_RETURN(const DescriptorPlace place, descriptor_place(fd));
  return place.order;
}

}  // namespace

Status ReplacingFiles::lock_folder(Folder& folder) {
  folder.locked = true;
  QV_ASSIGN_OR_RETURN(const FolderOrder place, folder_order(folder.fd.get()));
  if (std::find(locked_.begin(), locked_.end(), place) != locked_.end()) return ok_status();
  // Never a wait while holding a lock that comes after it in the one order:
  // two calls could then wait for each other for ever.
  const bool in_order =
      std::all_of(locked_.begin(), locked_.end(), [&place](const FolderOrder& held) { return held < place; });
  QV_ASSIGN_OR_RETURN(folder.lock, DirectoryLock::share(folder.fd.get(), folder.text, in_order));
  if (folder.lock.held()) locked_.push_back(place);
  return ok_status();
}

void ReplacingFiles::counts_as_locked(const DirectoryLock& lock) {
  if (const std::optional<FolderOrder> place = lock.order(); place) locked_.push_back(*place);
}

Status ReplacingFiles::take_resolutions(CheckedOutputs checked) {
  checked_.add(std::move(checked));
  // The folders of the outputs replaced by a rename (not those written in
  // place), each once, locked in the one order before any file.
  std::vector<std::pair<FolderOrder, Folder*>> wanted;
  // `path` names a file in the folder (its text shows the folder).
  const auto want = [&](const Descriptor& fd, const std::string& path) -> Status {
    const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return CoreError::from_errno(errno, path);
    ResolvedOutput resolved;
    resolved.folder = Descriptor(copy);
    resolved.path = path;
    Folder* folder = folder_of(resolved);
    if (folder == nullptr) return CoreError::from_errno(errno, path);
    if (folder->locked ||
        std::any_of(wanted.begin(), wanted.end(), [folder](const auto& one) { return one.second == folder; }))
      return ok_status();
    QV_ASSIGN_OR_RETURN(const FolderOrder place, folder_order(folder->fd.get()));
    wanted.emplace_back(place, folder);
    return ok_status();
  };
  for (const auto& [path, output] : checked_.all()) {
    if (!output.folder || output.stream) continue;
    if (output.exists && !S_ISREG(output.status.st_mode) && !S_ISDIR(output.status.st_mode)) continue;
    QV_TRY(want(*output.folder, output.path));
  }
  for (const CheckedOutputs::HeldFolder& held : checked_.held())
    if (held.folder) QV_TRY(want(*held.folder, held.shown + "/."));
  std::sort(wanted.begin(), wanted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Sorted, each waits where it comes after every lock the set holds (a
  // later check's folders, or those after a lock the call counts as held,
  // may come before one).
  for (const auto& [place, folder] : wanted) QV_TRY(lock_folder(*folder));
  return ok_status();
}

Result<int> ReplacingFiles::add(const std::string& path) {
  // The name is resolved once, every link on the way checked for its owner
  // (a symbolic link stays one, the file it points to replaced); from then
  // on the file is reached only through the descriptor of its folder. A
  // path the call's check resolved is taken as the check found it, so that
  // a folder swapped at its name since is never walked into; one whose
  // folder it found missing fails so (a folder made since takes a check of
  // its own).
  ResolvedOutput resolved;
  if (const CheckedOutput* checked = checked_.find(path); checked != nullptr) {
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
    resolved.through_proc = checked->through_proc;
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
  if (resolved.exists && !S_ISREG(earlier.st_mode) && !S_ISDIR(earlier.st_mode)) {
    QV_TRY(refuse_others_pipe(earlier, resolved.path));
    return write_in_place(::openat(resolved.folder.get(), resolved.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                          earlier);
  }

  Folder* folder = folder_of(resolved);
  if (folder == nullptr) return CoreError::from_errno(errno, path);
  if (!folder->locked) QV_TRY(lock_folder(*folder));
  const Writer self = current_writer();
  const std::string stem = name_stem(resolved.name);
  // Once per folder and set, under the folder's lock, before the set makes
  // anything there.
  if (!folder->recovered) {
    folder->recovered = true;
    recover_staged_sets(folder->fd.get(), folder->text, self);
  }
  if (!folder->own.fd) {
    QV_ASSIGN_OR_RETURN(folder->own, make_private_folder_at(folder->fd.get(), path, [&stem, &self] {
                          return next_name(stem, Leftover::Temporary, self);
                        }));
    // Recorded before anything is written in it. (Killed before, an empty
    // folder of the caller's stays, which no record names.)
    folder->record = record_staged_set(folder->fd.get(), folder->own, self);
  }

  // A new output gets the bits of any file the process creates; one that
  // replaces a file stays private until the commit gives it that file's.
  const bool replaces = resolved.exists && S_ISREG(earlier.st_mode);
  for (int attempt = 0;; ++attempt) {
    std::string temporary = next_name(stem, Leftover::Temporary, self);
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
  const int own = file.folder->own.fd.get();
  // In the set's private folder, under the output's own name (or, where the
  // set holds that already, a kept name of the writer's): what a kill
  // leaves there is then known as the set's, and which output it guards.
  const auto kept_name = [&](int attempt) { return attempt == 0 ? file.name : next_name(stem, Leftover::Kept, self); };
  const auto taken = [&](std::string name) {
    file.kept_name = std::move(name);
    if (::fstatat(own, file.kept_name.c_str(), &file.kept, AT_SYMLINK_NOFOLLOW) != 0) file.kept = {};
    return ok_status();
  };
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = kept_name(attempt);
    if (::linkat(folder, file.name.c_str(), own, name.c_str(), 0) == 0) return taken(std::move(name));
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
    std::string name = kept_name(attempt);
    const int out = ::openat(own, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      error = errno;
      if (error == EEXIST) continue;
      break;
    }
    error = ::fstat(in, &earlier) == 0 ? copy_file(in, out, earlier) : errno;
    if (::close(out) != 0 && error == 0) error = errno;
    if (error == 0) {
      ::close(in);
      return taken(std::move(name));
    }
    ::unlinkat(own, name.c_str(), 0);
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

  // The kept copies are no one's earlier files any more. A kill among these
  // leaves the rest in the private folder, where the next call finds them
  // by its record, with their outputs whole.
  for (Staged& file : files_)
    if (!file.kept_name.empty()) ::unlinkat(file.folder->own.fd.get(), file.kept_name.c_str(), 0);
  for (Staged& file : files_)
    if (file.fd >= 0) ::close(file.fd);
  files_.clear();
  remove_set_folders_when_empty();
  return ok_status();
}

bool ReplacingFiles::take_back(Staged& file) {
  const int folder = file.folder->fd.get();
  const int own = file.folder->own.fd.get();
  const std::string stem = name_stem(file.name);
  const Writer self = current_writer();
  const auto status_of = [](int at, const std::string& name, struct stat& status) {
    return ::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  };
  const auto is_written = [&](int at, const std::string& name) {
    struct stat now {};
    return status_of(at, name, now) && same_inode(now, file.written);
  };
  const auto drop_kept = [&] {
    if (!file.kept_name.empty()) ::unlinkat(own, file.kept_name.c_str(), 0);
  };
  // Puts what was taken aside as `parked` back at the target only where
  // nothing has taken its place since: by a link, which never replaces (or,
  // where links are refused, a rename that does not).
  const auto put_back = [&](const std::string& parked) {
    if (::linkat(own, parked.c_str(), folder, file.name.c_str(), 0) == 0) {
      ::unlinkat(own, parked.c_str(), 0);
      return true;
    }
    return errno != EEXIST && rename_when_missing_at(own, parked, folder, file.name);
  };
  // What is at the target is looked at through a new name of its own, a
  // link in the set's private folder (which the next call removes, the
  // output whole, should this one be killed): a commit of another writer's
  // found there is never moved.
  const std::string probe = next_name(stem, Leftover::Kept, self);
  if (::linkat(folder, file.name.c_str(), own, probe.c_str(), 0) == 0) {
    const bool ours = is_written(own, probe);
    ::unlinkat(own, probe.c_str(), 0);
    if (!ours) {
      drop_kept();
      return true;
    }
  } else if (errno == ENOENT || !is_written(folder, file.name)) {
    // Gone (removed by someone, so no earlier file is wanted), or, where
    // links are refused, looked at by its name: another writer's.
    drop_kept();
    return true;
  }
  // This call's file was there a moment ago, and another writer may commit
  // at any time: whatever is taken from the target is looked at after, in
  // the private folder, and put back where it is not this call's; nothing
  // is removed or replaced but this call's file.
  if (!file.kept_name.empty() && exchange_entries_at(own, file.kept_name, folder, file.name) == 0) {
    if (is_written(own, file.kept_name)) {
      drop_kept();
      return true;
    }
    // Another writer committed in between: its file goes back in one step,
    // and the earlier file, found under the kept name then, is no one's.
    // Should yet another commit have come, what holds the kept name stays.
    struct stat back {};
    if (exchange_entries_at(own, file.kept_name, folder, file.name) != 0 || !status_of(own, file.kept_name, back) ||
        !same_inode(back, file.kept))
      return false;
    drop_kept();
    return true;
  }
  if (!file.kept_name.empty() && errno != ENOENT && !exchange_unsupported(errno)) return false;
  // Without the exchange (or without an earlier file) the target is taken
  // aside by one rename, under another kept name in the private folder.
  const std::string parked = next_name(stem, Leftover::Kept, self);
  if (::renameat(folder, file.name.c_str(), own, parked.c_str()) != 0) {
    if (errno != ENOENT) return false;
    drop_kept();
    return true;
  }
  if (!is_written(own, parked)) {
    // Another writer's commit: back in place, and the earlier file no
    // one's; where a newer commit holds the target, it stays aside.
    if (!put_back(parked)) {
      drop_kept();
      file.kept_name = parked;
      return false;
    }
    drop_kept();
    return true;
  }
  ::unlinkat(own, parked.c_str(), 0);
  // The earlier file back where nothing has come since; a newer commit there
  // keeps its place, and the earlier file is no one's.
  if (!file.kept_name.empty() && !put_back(file.kept_name)) {
    struct stat there {};
    if (!status_of(folder, file.name, there)) return false;
    drop_kept();
  }
  return true;
}

std::string ReplacingFiles::leave_to_caller(Staged& file) {
  // Beside its output under a kept name, out of the private folder, which
  // the set removes; where it cannot be moved, the folder stays with it, and
  // its record goes so that no later call takes it for the set's.
  const int own = file.folder->own.fd.get();
  const Writer self = current_writer();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string beside = next_name(name_stem(file.name), Leftover::Kept, self);
    if (rename_when_missing_at(own, file.kept_name, file.folder->fd.get(), beside)) {
      file.kept_name.clear();
      return within_folder(file, beside);
    }
    if (errno != EEXIST) break;
  }
  drop_staged_set_record(file.folder->record);
  const std::string inside = within_folder(file, file.folder->own.name + "/" + file.kept_name);
  file.kept_name.clear();
  return inside;
}

Status ReplacingFiles::roll_back(size_t failed, Status status) {
  // The file where the step failed still has its earlier file in place.
  if (failed < files_.size() && !files_[failed].kept_name.empty())
    ::unlinkat(files_[failed].folder->own.fd.get(), files_[failed].kept_name.c_str(), 0);
  // Back to the earlier set, the last renamed first; a target that another
  // writer has replaced since keeps that writer's file, and the earlier
  // file this call kept is then no one's.
  std::vector<Folder*> folders;
  for (size_t i = failed; i-- > 0;) {
    Staged& file = files_[i];
    if (file.in_place) continue;
    folders.push_back(file.folder);
    // Never lose the earlier bytes: they stay under a kept name, told.
    if (!take_back(file))
      status = CoreError::make(status.error().kind, strfmt("{}; the earlier {} is kept as {}", status.error().text,
                                                           file.target, leave_to_caller(file)));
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
