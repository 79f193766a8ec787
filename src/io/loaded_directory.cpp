/*
 * Ties each directory of a load to an open descriptor and can tell afterwards whether its name
 * still leads to the same folder. Both open and reopened go through on_descriptor, which records
 * the device and inode of what was opened and picks the path its files are read through;
 * still_in_place later looks the name up afresh and compares. load_one_version in the header calls
 * the free functions in a fixed order: open, load, compare, then put names into the error or start
 * over.
 */
#include "io/loaded_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/logger.h"
#include "core/strfmt.h"

namespace quilvane {

namespace {

DirectoryIdentity identity_of(const struct stat& info) {
  // Anything but a directory counts as none, so a plain file put at the name compares like an
  // empty place.
  if (!S_ISDIR(info.st_mode)) return std::nullopt;
  return FolderOrder{info.st_dev, info.st_ino};
}

}  // namespace

DirectoryIdentity directory_identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return identity_of(info);
}

LoadedDirectory LoadedDirectory::open(const std::string& directory) {
  // O_PATH: nothing at the name is read or waited on, and a directory the
  // caller may search but not list is opened all the same.
  return on_descriptor(directory, ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

LoadedDirectory LoadedDirectory::reopened() const {
  // The duplicate has a number of its own, so path_ is worked out anew and each object closes its
  // own descriptor. The name is not looked up again.
  return on_descriptor(name_, fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

LoadedDirectory LoadedDirectory::on_descriptor(const std::string& directory, int fd) {
  LoadedDirectory opened;
  opened.name_ = directory;
  opened.path_ = directory;
  // Here identity_ stays empty and path_ stays the name.
  if (fd < 0) return opened;
  opened.fd_ = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return opened;
  opened.identity_ = identity_of(info);
  // The descriptor's own entry leads to the directory opened whatever its
  // name holds later; where the system does not show it, the name is read
  // and the check after the load still finds a replacement.
  const std::string through = strfmt("/proc/self/fd/{}", fd);
  if (directory_identity(through) == opened.identity_) opened.path_ = through;
  return opened;
}

LoadedDirectory::LoadedDirectory(LoadedDirectory&& other) noexcept
    : name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      identity_(other.identity_) {}

LoadedDirectory& LoadedDirectory::operator=(LoadedDirectory&& other) noexcept {
  // Without this test, assigning an object to itself would close the descriptor it goes on
  // holding.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = other.identity_;
  }
  return *this;
}

LoadedDirectory::~LoadedDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoadedDirectory::still_named() const {
  struct stat info {};
  // An open directory outlives its removal with a link count of 0, while a renamed one keeps its
  // links.
  return fd_ >= 0 && ::fstat(fd_, &info) == 0 && info.st_nlink > 0;
}

// Two empty identities are equal, so a directory missing at both moments counts as in place.
bool LoadedDirectory::still_in_place() const { return directory_identity(name_) == identity_; }

CoreError LoadedDirectory::shown_by_name(CoreError error) const {
  if (path_ == name_) return error;
  // "/proc/self/fd/5" is no part of "/proc/self/fd/57": only where no digit follows.
  std::string& text = error.text;
  for (size_t at = text.find(path_); at != std::string::npos; at = text.find(path_, at)) {
    const size_t end = at + path_.size();
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      at = end;
      continue;
    }
    text.replace(at, path_.size(), name_);
    // Going on behind the inserted name keeps the loop finite even where the name itself contains
    // path_.
    at += name_.size();
  }
  return error;
}

std::vector<LoadedDirectory> open_for_load(std::span<const std::string> directories) {
  std::vector<LoadedDirectory> opened;
  opened.reserve(directories.size());
  for (const std::string& directory : directories) opened.push_back(LoadedDirectory::open(directory));
  return opened;
}

// The result points into `opened` and is good only as long as those objects are.
const LoadedDirectory* replaced_meanwhile(std::span<const LoadedDirectory> opened) {
  for (const LoadedDirectory& directory : opened)
    if (!directory.still_in_place()) return &directory;
  return nullptr;
}

CoreError shown_by_names(std::span<const LoadedDirectory> opened, CoreError error) {
  for (const LoadedDirectory& directory : opened) error = directory.shown_by_name(std::move(error));
  return error;
}

void say_loading_again(const LoadedDirectory& replaced) {
  log_info("[Quilvane] {} was replaced while it was read: reading it again", replaced.name());
}

CoreError replaced_at_every_attempt(const LoadedDirectory& replaced) {
  return CoreError::make(ErrorKind::Io, strfmt("{} was replaced each of the {} times it was read; load it again once "
                                               "the call writing it has ended",
                                               replaced.name(), kLoadAttempts));
}

}  // namespace quilvane
