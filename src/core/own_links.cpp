#include "core/own_links.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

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

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

}  // namespace

bool is_callers_own(const struct stat& status) { return status.st_uid == ::geteuid(); }

Result<std::string> follow_own_links(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    // The link itself, opened without following it: its owner and its
    // contents are read from that one entry, never from one swapped in
    // between the two reads.
    const int fd = ::open(current.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return current;  // missing (or unreachable): no link to follow
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISLNK(status.st_mode)) {
      ::close(fd);
      return current;
    }
    if (hop == kMaxLinks) {
      ::close(fd);
      break;
    }
    if (status.st_uid != ::geteuid() && status.st_uid != 0) {
      ::close(fd);
      return CoreError::make(ErrorKind::Configuration,
                             strfmt("{}: a symbolic link of user {}, another user, which is never followed: only the "
                                    "caller's own links and root's are",
                                    current, user_text(status.st_uid)));
    }
    std::string contents(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlinkat(fd, "", contents.data(), contents.size());
    const int error = errno;
    ::close(fd);
    if (length < 0) return CoreError::from_errno(error, path);
    contents.resize(static_cast<size_t>(length));
    if (contents.empty()) return CoreError::from_errno(ENOENT, path);
    current = contents.front() == '/' ? contents : folder_of(current) + contents;
  }
  return CoreError::from_errno(ELOOP, path);
}

}  // namespace quilvane
