// The registry of kept lock descriptors. In a child forked without exec each
// is put on /dev/null, which lets go of the child's share of the open file
// and keeps the number taken until its holder closes it.
#include "outputs/kept_locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace quilvane {

namespace {

struct KeptLocks {
  std::mutex mutex;
  std::vector<int> list;
};

KeptLocks& kept_locks() {
  static KeptLocks* const kept = [] {
    auto* made = new KeptLocks();
    ::pthread_atfork([] { kept_locks().mutex.lock(); }, [] { kept_locks().mutex.unlock(); },
                     [] {
                       KeptLocks& locks = kept_locks();
                       const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                       for (const int fd : locks.list)
                         if (null_fd >= 0) (void)::dup3(null_fd, fd, O_CLOEXEC);
                       if (null_fd >= 0) ::close(null_fd);
                       locks.list.clear();
                       locks.mutex.unlock();
                     });
    return made;
  }();
  return *kept;
}

}  // namespace

int open_kept_from_children(const std::function<int()>& open) {
  KeptLocks& locks = kept_locks();
  const std::lock_guard<std::mutex> guard(locks.mutex);
  const int fd = open();
  if (fd >= 0) {
    const int error = errno;
    locks.list.push_back(fd);
    errno = error;
  }
  return fd;
}

void close_kept_lock(int fd) {
  if (fd < 0) return;
  KeptLocks& locks = kept_locks();
  // Under the list's lock, so that no fork takes place between the two.
  const std::lock_guard<std::mutex> guard(locks.mutex);
  std::erase(locks.list, fd);
  ::close(fd);
}

}  // namespace quilvane
