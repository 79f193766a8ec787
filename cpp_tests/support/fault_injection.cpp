/*
 * Defines file system calls under their C library names, so that calls from the test program
 * resolve here first. Each one shows its paths to the installed hook, then either fails with the
 * errno the hook returned or forwards to the next definition, found with dlsym(RTLD_NEXT). The
 * rename and ownership calls also run the watcher after the real call. The hook, the watcher and
 * the stat switch are process-wide and have no lock, so install and remove them while no other
 * thread is making these calls.
 */
#include "fault_injection.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace fault_injection {
namespace {
// With no hook installed this is empty and calls go straight through.
Hook g_hook;
Watcher g_watcher;
bool g_stats = false;

// The errno the hook fails the call with, or 0.
int before(Call call, const char* from, const char* to) {
  // Null paths become empty strings, because a std::string can't be built from a null pointer;
  // calls with a single path pass null for the second.
  return g_hook ? g_hook(call, from != nullptr ? from : "", to != nullptr ? to : "") : 0;
}

// The path `name` stands for in the folder open as `folder`, so that a hook
// sees one spelling whether a call names a path or an entry of a folder.
std::string full_path(int folder, const char* name) {
  // An absolute name, or one relative to the working directory, is returned as given. Otherwise
  // the folder's path is read from its /proc/self/fd link: with the folder open on /tmp/a, the
  // entry b becomes /tmp/a/b. If the link can't be read, the bare name is returned.
  if (name == nullptr) return {};
  if (folder == AT_FDCWD || name[0] == '/') return name;
  char path[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
  if (length <= 0) return name;
  return std::string(path, static_cast<size_t>(length)) + "/" + name;
}

// The errno the hook fails a stat with, or 0; only hooks that asked see them.
int before_stat(int folder, const char* path) {
  // The switch is tested first, so stats that no hook asked for skip the path lookup as well.
  return g_stats ? before(Call::Stat, full_path(folder, path).c_str(), nullptr) : 0;
}

// Runs once the real call has returned, whether it succeeded or not, but not when the hook failed
// the call. The watcher may make calls that change errno, so the real call's value is put back for
// the caller. A watcher that itself calls a watched function would run again from inside that
// call.
void after() {
  if (!g_watcher) return;
  const int error = errno;
  g_watcher();
  errno = error;
}
}  // namespace

// Overwrites whatever was installed, and the destructor clears it rather than restoring it, so
// keep only one of these alive at a time.
Scoped::Scoped(Hook hook, Watcher watcher, bool stats) {
  g_hook = std::move(hook);
  g_watcher = std::move(watcher);
  g_stats = stats;
}

Scoped::~Scoped() {
  g_hook = nullptr;
  g_watcher = nullptr;
  g_stats = false;
}

}  // namespace fault_injection

using fault_injection::Call;

// The shape shared by the functions below: ask the hook, report its errno with -1 without touching
// the file system, or else forward the call unchanged. The watcher is not run for links.
extern "C" int link(const char* from, const char* to) noexcept {
  if (const int error = fault_injection::before(Call::Link, from, to); error != 0) {
    errno = error;
    return -1;
  }
  using Link = int (*)(const char*, const char*);
  // RTLD_NEXT finds the definition after this one in the search order; a plain call to link would
  // come back here and recurse. The static keeps the address after the first lookup.
  static const Link real = reinterpret_cast<Link>(dlsym(RTLD_NEXT, "link"));
  return real(from, to);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  // When the hook fails a rename, the watcher doesn't run, since nothing was moved.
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
  // Swapping two paths is reported as its own kind, so a hook can fail an exchange and let other
  // flag uses, such as a rename that must not replace its target, go through.
  const Call call = (flags & RENAME_EXCHANGE) != 0 ? Call::Exchange : Call::Renameat2;
  if (const int error = fault_injection::before(call, fault_injection::full_path(from_dir, from).c_str(),
                                                fault_injection::full_path(to_dir, to).c_str());
      error != 0) {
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

// Not noexcept, unlike the others, to match the C library's declaration: fsync is a thread
// cancellation point.
extern "C" int fsync(int fd) {
  char path[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating zero, so the buffer starts zeroed and its last byte is kept out
  // of reach. If the lookup fails, the hook gets an empty path.
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
  if (const int error = fault_injection::before(Call::Fsync, length > 0 ? path : "", nullptr); error != 0) {
    errno = error;
    return -1;
  }
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

// Reported as a plain Rename with both paths made whole, so a hook written for rename matches
// these calls too.
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  if (const int error = fault_injection::before(Call::Rename, fault_injection::full_path(from_dir, from).c_str(),
                                                fault_injection::full_path(to_dir, to).c_str());
      error != 0) {
    errno = error;
    return -1;
  }
  using Renameat = int (*)(int, const char*, int, const char*);
  static const Renameat real = reinterpret_cast<Renameat>(dlsym(RTLD_NEXT, "renameat"));
  const int result = real(from_dir, from, to_dir, to);
  fault_injection::after();
  return result;
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  if (const int error = fault_injection::before(Call::Link, fault_injection::full_path(from_dir, from).c_str(),
                                                fault_injection::full_path(to_dir, to).c_str());
      error != 0) {
    errno = error;
    return -1;
  }
  using Linkat = int (*)(int, const char*, int, const char*, int);
  static const Linkat real = reinterpret_cast<Linkat>(dlsym(RTLD_NEXT, "linkat"));
  return real(from_dir, from, to_dir, to, flags);
}

// Removing a folder with AT_REMOVEDIR also comes through here, and the hook sees it as Unlink
// because the flags are not passed to it.
extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
  if (const int error = fault_injection::before(Call::Unlink, fault_injection::full_path(dir, path).c_str(), nullptr);
      error != 0) {
    errno = error;
    return -1;
  }
  using Unlinkat = int (*)(int, const char*, int);
  static const Unlinkat real = reinterpret_cast<Unlinkat>(dlsym(RTLD_NEXT, "unlinkat"));
  return real(dir, path, flags);
}

// Neither stat function runs the watcher, since they change nothing on disk.
extern "C" int fstatat(int dir, const char* path, struct stat* status, int flags) noexcept {
  if (const int error = fault_injection::before_stat(dir, path); error != 0) {
    errno = error;
    return -1;
  }
  using Fstatat = int (*)(int, const char*, struct stat*, int);
  static const Fstatat real = reinterpret_cast<Fstatat>(dlsym(RTLD_NEXT, "fstatat"));
  return real(dir, path, status, flags);
}

extern "C" int stat(const char* path, struct stat* status) noexcept {
  if (const int error = fault_injection::before_stat(AT_FDCWD, path); error != 0) {
    errno = error;
    return -1;
  }
  using Stat = int (*)(const char*, struct stat*);
  static const Stat real = reinterpret_cast<Stat>(dlsym(RTLD_NEXT, "stat"));
  return real(path, status);
}

// There is no path argument, so the hook gets the one the descriptor is open on, or an empty
// string if it can't be read. The new owner and group are not shown to it.
extern "C" int fchown(int fd, uid_t owner, gid_t group) noexcept {
  char path[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
  if (const int error = fault_injection::before(Call::Fchown, length > 0 ? path : "", nullptr); error != 0) {
    errno = error;
    return -1;
  }
  using Fchown = int (*)(int, uid_t, gid_t);
  static const Fchown real = reinterpret_cast<Fchown>(dlsym(RTLD_NEXT, "fchown"));
  const int result = real(fd, owner, group);
  fault_injection::after();
  return result;
}

// Shares the Fchown kind with fchown, so a hook can tell the two apart only by the path it is
// given.
extern "C" int fchownat(int dir, const char* path, uid_t owner, gid_t group, int flags) noexcept {
  if (const int error = fault_injection::before(Call::Fchown, fault_injection::full_path(dir, path).c_str(), nullptr);
      error != 0) {
    errno = error;
    return -1;
  }
  using Fchownat = int (*)(int, const char*, uid_t, gid_t, int);
  static const Fchownat real = reinterpret_cast<Fchownat>(dlsym(RTLD_NEXT, "fchownat"));
  const int result = real(dir, path, owner, group, flags);
  fault_injection::after();
  return result;
}
