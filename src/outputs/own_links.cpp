#include "outputs/own_links.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "core/path_join.h"
#include "core/path_parts.h"
#include "core/strfmt.h"

namespace quilvane {

namespace {

constexpr int kMaxLinks = 40;

// The user's name, or their number where the system knows no name.
std::string user_text(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return strfmt("{} (uid {})", found->pw_name, static_cast<uint64_t>(uid));
  return strfmt("uid {}", static_cast<uint64_t>(uid));
}

// The folder a link's relative contents are read from, as text: "" where
// the link lies in the working folder.
std::string folder_text(const std::string& link) {
  return link.find('/') == std::string::npos ? std::string() : split_path(link).folder;
}

// Counts one more link followed and refuses one of another user.
Status check_link(const struct stat& status, const std::string& shown, const std::string& path, int& links) {
  if (++links > kMaxLinks) return CoreError::from_errno(ELOOP, path);
  if (status.st_uid == ::geteuid() || status.st_uid == 0) return ok_status();
  return CoreError::make(ErrorKind::Configuration,
                         strfmt("{}: a symbolic link of user {}, another user, which is never followed: only the "
                                "caller's own links and root's are",
                                shown, user_text(status.st_uid)));
}

// Whether the link open as `link` belongs to /proc, whose links of a
// process stand for its open files and folders rather than name them.
bool is_proc_link(int link) {
  struct statfs system {};
  return ::fstatfs(link, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// A link's components, last first, so that the walk takes them off the back.
void push_components(std::string_view contents, std::vector<std::string>& pending) {
  std::vector<std::string> parts;
  while (!contents.empty()) {
    const size_t slash = contents.find('/');
    const std::string_view part = contents.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    contents.remove_prefix(slash + 1);
  }
  if (parts.empty()) parts.emplace_back(".");
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

}  // namespace

bool is_callers_own(const struct stat& status) { return status.st_uid == ::geteuid(); }

Status refuse_others_pipe(const struct stat& status, const std::string& path) {
  if (!S_ISFIFO(status.st_mode) || is_callers_own(status)) return ok_status();
  return CoreError::make(ErrorKind::Configuration,
                         strfmt("{}: a named pipe of user {}, another user, which is never written: only the "
                                "caller's own pipes are",
                                path, user_text(status.st_uid)));
}

bool is_private_folder(const struct stat& status) {
  return S_ISDIR(status.st_mode) && is_callers_own(status) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<std::string> read_link_contents(int link, const std::string& path) {
  struct stat status {};
  size_t size = ::fstat(link, &status) == 0 && status.st_size > 0 ? static_cast<size_t>(status.st_size) + 1 : 256;
  while (true) {
    std::string contents(size, '\0');
    const ssize_t length = ::readlinkat(link, "", contents.data(), contents.size());
    if (length < 0) return CoreError::from_errno(errno, path);
    // A read that fills the buffer may have been cut: read again, larger.
    if (static_cast<size_t>(length) < size) {
      contents.resize(static_cast<size_t>(length));
      if (contents.empty()) return CoreError::from_errno(ENOENT, path);
      return contents;
    }
    size *= 2;
  }
}

Result<ResolvedOutput> resolve_own_output(const std::string& path) {
  ResolvedOutput out;
  out.path = path;
  const PathParts parts = split_path(path);
  // The folders of the path as given are the caller's to name.
  // A path that names no entry of its own ("/", "x/..") is its own folder.
  out.folder.reset(::open(parts.name.empty() ? path.c_str() : parts.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.folder) {
    out.error = errno;
    return out;
  }
  out.name = parts.name.empty() ? "." : parts.name;
  int links = 0;
  while (true) {
    Descriptor entry(::openat(out.folder.get(), out.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!entry || ::fstat(entry.get(), &status) != 0) return out;
    if (!S_ISLNK(status.st_mode)) {
      out.exists = true;
      out.status = status;
      return out;
    }
    QV_TRY(check_link(status, out.path, path, links));
    if (is_proc_link(entry.get())) {
      out.through_proc = true;
      // The process's own open pipe, socket or device: written as it is.
      Descriptor stream(::openat(out.folder.get(), out.name.c_str(), O_PATH | O_CLOEXEC));
      struct stat opened {};
      if (stream && ::fstat(stream.get(), &opened) == 0 && !S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode)) {
        out.stream = std::move(stream);
        return out;
      }
      // A file removed since it was opened has no name to be replaced at:
      // its link reads "{path} (deleted)", which names another file.
      if (stream && S_ISREG(opened.st_mode) && opened.st_nlink == 0)
        return CoreError::make(ErrorKind::Io,
                               strfmt("{}: it stands for an open file that has been deleted, which cannot be "
                                      "replaced",
                                      path));
    }
    QV_ASSIGN_OR_RETURN(const std::string contents, read_link_contents(entry.get(), path));
    // The text a message shows: where the link leads, as its contents say.
    std::string shown = contents.front() == '/' ? std::string(1, '/') : folder_text(out.path);
    out.path = contents.front() == '/' ? contents : join_path(folder_text(out.path), contents);

    std::vector<std::string> pending;
    push_components(contents, pending);
    if (contents.front() == '/') out.folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Every folder on the way is reached from the one before it; a link
    // among them is checked and its own contents walked in its place.
    while (pending.size() > 1) {
      const std::string part = std::move(pending.back());
      pending.pop_back();
      const std::string part_shown = join_path(shown, part);
      Descriptor next(::openat(out.folder.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat next_status {};
      if (next && ::fstat(next.get(), &next_status) != 0) next.reset();
      if (!next) {
        out.error = errno;
        out.folder.reset();
        return out;
      }
      if (S_ISDIR(next_status.st_mode)) {
        out.folder = std::move(next);
        shown = part_shown;
        continue;
      }
      if (!S_ISLNK(next_status.st_mode)) {
        out.error = ENOTDIR;
        out.folder.reset();
        return out;
      }
      QV_TRY(check_link(next_status, part_shown, path, links));
      if (is_proc_link(next.get())) {
        // A folder of the process's own (/proc/self): entered as it is.
        Descriptor folder(::openat(out.folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder) {
          out.error = errno;
          out.folder.reset();
          return out;
        }
        out.folder = std::move(folder);
        shown = part_shown;
        continue;
      }
      QV_ASSIGN_OR_RETURN(const std::string inner, read_link_contents(next.get(), path));
      push_components(inner, pending);
      if (inner.front() == '/') {
        out.folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        shown.assign(1, '/');
      }
    }
    out.name = pending.back();
  }
}

Result<std::string> follow_own_links(const std::string& path) {
  QV_ASSIGN_OR_RETURN(ResolvedOutput resolved, resolve_own_output(path));
  return std::move(resolved.path);
}

}  // namespace quilvane
