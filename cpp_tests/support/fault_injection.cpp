#include "fault_injection.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace fault_injection {
namespace {
Hook g_hook;
Watcher g_watcher;

// The errno the hook fails the call with, or 0.
int before(Call call, const char* from, const char* to) {
  return g_hook ? g_hook(call, from != nullptr ? from : "", to != nullptr ? to : "") : 0;
}

void after() {
  if (!g_watcher) return;
  const int error = errno;
  g_watcher();
  errno = error;
}
}  // namespace

Scoped::Scoped(Hook hook, Watcher watcher) {
  g_hook = std::move(hook);
  g_watcher = std::move(watcher);
}

Scoped::~Scoped() {
  g_hook = nullptr;
  g_watcher = nullptr;
}

}  // namespace fault_injection

using fault_injection::Call;

extern "C" int link(const char* from, const char* to) noexcept {
  if (const int error = fault_injection::before(Call::Link, from, to); error != 0) {
    errno = error;
    return -1;
  }
  using Link = int (*)(const char*, const char*);
  static const Link real = reinterpret_cast<Link>(dlsym(RTLD_NEXT, "link"));
  return real(from, to);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (const int error = fault_injection::before(Call::Rename, from, to); error != 0) {
    errno = error;
    return -1;
  }
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const int result = real(from, to);
  fault_injection::after();
  return result;
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  const Call call = (flags & RENAME_EXCHANGE) != 0 ? Call::Exchange : Call::Renameat2;
  if (const int error = fault_injection::before(call, from, to); error != 0) {
    errno = error;
    return -1;
  }
  using Renameat2 = int (*)(int, const char*, int, const char*, unsigned);
  static const Renameat2 real = reinterpret_cast<Renameat2>(dlsym(RTLD_NEXT, "renameat2"));
  const int result = real(from_dir, from, to_dir, to, flags);
  fault_injection::after();
  return result;
}

extern "C" int unlink(const char* path) noexcept {
  if (const int error = fault_injection::before(Call::Unlink, path, nullptr); error != 0) {
    errno = error;
    return -1;
  }
  using Unlink = int (*)(const char*);
  static const Unlink real = reinterpret_cast<Unlink>(dlsym(RTLD_NEXT, "unlink"));
  return real(path);
}

extern "C" int fsync(int fd) {
  char path[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
  if (const int error = fault_injection::before(Call::Fsync, length > 0 ? path : "", nullptr); error != 0) {
    errno = error;
    return -1;
  }
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}
