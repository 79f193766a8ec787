// The test program's own link(), rename(), renameat2(), unlink() and
// fsync(), with linkat(), renameat() and unlinkat() (shown to the hook as
// link, rename and unlink, an entry of a folder descriptor as its whole
// path) and stat() and fstatat() (as stat, shown only to a hook that asks),
// which stand in for the C library's: a test installs a hook that
// sees every call before it is made and may fail it with an errno (or end
// the process there, as a kill would), and a watcher called after every
// rename. An fsync() shows the hook the path its descriptor is open on, and
// so does an fchown() (fchownat() its entry's path), which the watcher is
// called after too.
#pragma once

#include <functional>
#include <string>

namespace fault_injection {

enum class Call { Link, Rename, Exchange, Renameat2, Unlink, Fsync, Stat, Fchown };

// Returns 0 to let the call through, or the errno to fail it with.
using Hook = std::function<int(Call call, const std::string& from, const std::string& to)>;
using Watcher = std::function<void()>;

// Installs `hook` and `watcher` (either may be empty) until destroyed; the
// hook sees stats too when `stats`.
class Scoped {
 public:
  Scoped(Hook hook, Watcher watcher = {}, bool stats = false);
  ~Scoped();
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
};

}  // namespace fault_injection
