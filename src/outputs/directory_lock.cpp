// DirectoryLock: the takers' entries inside the directory, the fair wait on
// them, and the order of several.
#include "outputs/directory_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "core/descriptor.h"
#include "core/interrupt.h"
#include "core/logger.h"
#include "core/strfmt.h"
#include "outputs/folder_entries.h"
#include "outputs/own_links.h"
#include "outputs/run_stamp.h"
#include "outputs/same_file.h"

namespace quilvane {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kLockRetryPause{20};
// A wait longer than this says once what it waits for.
constexpr std::chrono::seconds kWaitSaidAfter{2};
// A name the caller's own links lead elsewhere each time it is decided, or
// a directory swapped or removed each time its lock is taken.
constexpr int kMaxDecisions = 40;
// How long a build lets takers still waiting on the earlier directory it
// set aside see that and leave, before it leaves that directory in place.
constexpr std::chrono::milliseconds kLeaveEarlierWithin{2000};

// A taker's entry: ".quilvane.{wait|hold}-{x|s}-{16 hex: ns}-{16 hex: random}".
// The time and the random part give every entry one place in an order all
// takers share, the oldest first: the clock decides only who goes first,
// never whether two conflicting takers can hold at once.
constexpr std::string_view kWaitPrefix = ".quilvane.wait-";
constexpr std::string_view kHoldPrefix = ".quilvane.hold-";
constexpr size_t kPrefixLength = 15;
constexpr size_t kKeyLength = 33;  // 16 hex, '-', 16 hex
constexpr size_t kEntryLength = kPrefixLength + 2 + kKeyLength;
// Byte 0 of an entry is locked (for writing) by its maker while it lives.
constexpr off_t kAliveByte = 0;

CoreError io_error(std::string text) { return CoreError::make(ErrorKind::Io, std::move(text)); }

struct EntryName {
  bool holding = false;
  LockKind kind = LockKind::Exclusive;
  std::string_view key;  // the place in the order
};

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<EntryName> parse_entry_name(std::string_view name) {
  if (name.size() != kEntryLength) return std::nullopt;
  EntryName parsed;
  if (name.substr(0, kPrefixLength) == kHoldPrefix)
    parsed.holding = true;
  else if (name.substr(0, kPrefixLength) != kWaitPrefix)
    return std::nullopt;
  const char kind = name[kPrefixLength];
  if ((kind != 'x' && kind != 's') || name[kPrefixLength + 1] != '-') return std::nullopt;
  parsed.kind = kind == 'x' ? LockKind::Exclusive : LockKind::Shared;
  parsed.key = name.substr(kPrefixLength + 2);
  if (parsed.key[16] != '-' || !is_hex(parsed.key.substr(0, 16)) || !is_hex(parsed.key.substr(17)))
    return std::nullopt;
  return parsed;
}

std::string entry_name(bool holding, LockKind kind, std::string_view key) {
  return std::string(holding ? kHoldPrefix : kWaitPrefix) + (kind == LockKind::Exclusive ? "x-" : "s-") +
         std::string(key);
}

std::string new_entry_key() {
  struct timespec now {};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t nanoseconds =
      static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    random = nanoseconds ^ (static_cast<uint64_t>(::getpid()) << 32) ^
             std::hash<std::thread::id>{}(std::this_thread::get_id());
  char key[kKeyLength + 1];
  std::snprintf(key, sizeof key, "%016llx-%016llx", static_cast<unsigned long long>(nanoseconds),
                static_cast<unsigned long long>(random));
  return key;
}

bool conflict(LockKind a, LockKind b) { return a == LockKind::Exclusive || b == LockKind::Exclusive; }

// Whether the entry `name` of the folder open as `folder_fd` is the file of
// status `expected`.
bool still_at(int folder_fd, const char* name, const struct stat& expected) {
  struct stat named {};
  return ::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(named, expected);
}

// Who may make, rename and remove entries in a directory, as the kernel
// decides it from the directory's mode and access ACL. A user's groups are
// those of its process, which nothing here can read (a process may keep a
// group it was since taken out of, or have one the group database never
// names): any group class that may write counts for every user that is
// neither the owner nor named by the ACL. So a user is passed over only
// where no group it might have lets it write.
class DirectoryWriters {
 public:
  explicit DirectoryWriters(int directory_fd) {
    if (::fstat(directory_fd, &status_) != 0) status_ = {};
    constexpr const char* kAccessAcl = "system.posix_acl_access";
    std::vector<unsigned char> acl(4 + 8 * 64);
    ssize_t read = ::fgetxattr(directory_fd, kAccessAcl, acl.data(), acl.size());
    if (read < 0 && errno == ERANGE) {
      const ssize_t size = ::fgetxattr(directory_fd, kAccessAcl, nullptr, 0);
      if (size > 0) {
        acl.resize(static_cast<size_t>(size));
        read = ::fgetxattr(directory_fd, kAccessAcl, acl.data(), acl.size());
      }
    }
    // The kernel's form: a 4-byte version, then 8-byte entries (a 2-byte
    // tag, 2-byte permissions, a 4-byte id).
    if (read <= 4 || (static_cast<size_t>(read) - 4) % 8 != 0) return;
    for (size_t at = 4; at < static_cast<size_t>(read); at += 8) {
      Entry entry;
      std::memcpy(&entry.tag, &acl[at], 2);
      std::memcpy(&entry.permissions, &acl[at + 2], 2);
      std::memcpy(&entry.id, &acl[at + 4], 4);
      acl_.push_back(entry);
    }
  }

  bool may_write(uid_t user) const {
    constexpr uint16_t kUserObject = 0x01, kUser = 0x02, kGroupObject = 0x04, kGroup = 0x08, kMask = 0x10,
                       kOther = 0x20;
    constexpr uint16_t kWriteSearch = 3;  // w and x: what making an entry takes
    if (user == 0) return true;
    const mode_t mode = status_.st_mode;
    const auto bits = [](mode_t three) { return static_cast<uint16_t>(three & 7); };
    if (user == status_.st_uid) return (bits(mode >> 6) & kWriteSearch) == kWriteSearch;
    if (acl_.empty())
      return (bits(mode >> 3) & kWriteSearch) == kWriteSearch || (bits(mode) & kWriteSearch) == kWriteSearch;
    uint16_t mask = 7;
    for (const Entry& entry : acl_)
      if (entry.tag == kMask) mask = entry.permissions;
    for (const Entry& entry : acl_)
      if (entry.tag == kUser && entry.id == user) return (entry.permissions & mask & kWriteSearch) == kWriteSearch;
    for (const Entry& entry : acl_) {
      if ((entry.tag == kGroupObject || entry.tag == kGroup) &&
          (entry.permissions & mask & kWriteSearch) == kWriteSearch)
        return true;
      if (entry.tag == kOther && (entry.permissions & kWriteSearch) == kWriteSearch) return true;
    }
    (void)kUserObject;
    return false;
  }

 private:
  struct Entry {
    uint16_t tag = 0;
    uint16_t permissions = 0;
    uint32_t id = 0;
  };
  struct stat status_ {};
  std::vector<Entry> acl_;
};

// What a look at another taker's entry finds.
enum class EntryState { Ended, Alive, Unknown };

// Whether the maker of the entry `name` of the directory open as
// `directory_fd` still lives: it holds a write lock on its byte 0, which
// only the maker could take (the entry is made with no access at all and
// opened to others, for reading only, once locked), so a reader's lock
// never makes an entry look alive. `Unknown` where it cannot be opened (one
// still of mode 0, which is only ever a taker made a moment ago, or killed
// then); `status` is the entry's.
EntryState look_at_entry(int directory_fd, const std::string& name, struct stat& status) {
  const int fd = ::openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return EntryState::Ended;
    if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
      return EntryState::Ended;
    return EntryState::Unknown;
  }
  struct flock range {};
  range.l_type = F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kAliveByte;
  range.l_len = 1;
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  const bool alive = regular && ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type == F_WRLCK;
  ::close(fd);
  return alive ? EntryState::Alive : EntryState::Ended;
}

// Whether the ended entry of status `status` is this user's to remove: a
// taker of this user's killed while it held or waited.
bool ended_entry_of_mine(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1;
}

// What a taker finds among the other entries of the directory: the live
// entries of users who may still write it. An entry whose maker may no
// longer write the directory is passed over: it can no longer make, rename
// or remove an entry there, so a call that holds through it cannot put a
// file into the directory, nor swap it, whoever takes the lock meanwhile.
struct Seen {
  bool own_there = false;       // this taker's entry is still at its name
  bool conflicting_hold = false;  // a holder this taker cannot hold beside
  bool earlier_taker = false;   // a conflicting taker that came earlier and waits
  bool any_hold = false;        // anyone holding at all
};

Seen look_around(int directory_fd, const std::string& own_name, const struct stat& own_status, LockKind kind,
                 std::string_view own_key) {
  Seen seen;
  // Listed, and its ACL read, through a descriptor open for reading (the
  // one given may be a path's alone).
  const Descriptor listed(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return seen;
  directory_fd = listed.get();
  const DirectoryWriters writers(directory_fd);
  // Results directories hold a few files: each look lists them all, at
  // each take and each try of a wait.
  for (const std::string& name : entry_names_at(directory_fd)) {
    if (name == own_name) {
      seen.own_there = still_at(directory_fd, name.c_str(), own_status);
      continue;
    }
    const std::optional<EntryName> other = parse_entry_name(name);
    if (!other) continue;
    struct stat status {};
    const EntryState state = look_at_entry(directory_fd, name, status);
    // A taker's entry is locked before it is opened to anyone; one still
    // closed to this user waits at most (a hold is only ever marked after),
    // unless someone changed its mode since, which counts it as holding.
    if (state == EntryState::Ended) {
      // One of this user's own killed takers goes: it holds no one.
      if (ended_entry_of_mine(status) && (status.st_mode & 0777) == 0444)
        (void)::unlinkat(directory_fd, name.c_str(), 0);
      continue;
    }
    if (state == EntryState::Unknown && !other->holding) continue;
    if (!writers.may_write(status.st_uid)) continue;
    if (other->holding) seen.any_hold = true;
    if (!conflict(kind, other->kind)) continue;
    if (other->holding)
      seen.conflicting_hold = true;
    else if (other->key < own_key)
      seen.earlier_taker = true;
  }
  return seen;
}

// The directories each thread holds the lock of: a thread that holds one
// already takes it again shared without the wait for earlier takers, where
// a build waiting for its first hold would otherwise keep it out for ever.
struct ThreadHold {
  std::thread::id thread;
  dev_t device;
  ino_t inode;
};

struct ThreadHolds {
  std::mutex mutex;
  std::vector<ThreadHold> list;
};

ThreadHolds& thread_holds() {
  static ThreadHolds* const holds = new ThreadHolds();
  return *holds;
}

bool held_by_this_thread(const struct stat& directory) {
  ThreadHolds& holds = thread_holds();
  const std::lock_guard<std::mutex> guard(holds.mutex);
  const std::thread::id self = std::this_thread::get_id();
  return std::any_of(holds.list.begin(), holds.list.end(), [&](const ThreadHold& hold) {
    return hold.thread == self && hold.device == directory.st_dev && hold.inode == directory.st_ino;
  });
}

void note_hold(const ThreadHold& hold) {
  ThreadHolds& holds = thread_holds();
  const std::lock_guard<std::mutex> guard(holds.mutex);
  holds.list.push_back(hold);
}

void forget_hold(const ThreadHold& hold) {
  ThreadHolds& holds = thread_holds();
  const std::lock_guard<std::mutex> guard(holds.mutex);
  const auto found = std::find_if(holds.list.begin(), holds.list.end(), [&](const ThreadHold& one) {
    return one.thread == hold.thread && one.device == hold.device && one.inode == hold.inode;
  });
  if (found != holds.list.end()) holds.list.erase(found);
}

// A taker's entry while it is taken: open, locked, and its name.
struct Taker {
  int fd = -1;
  std::string name;
  std::string key;
  LockKind kind = LockKind::Exclusive;
  struct stat status {};
};

// Makes this taker's entry in the directory open as `directory_fd`: with no
// access for anyone, so that no one else can open it before its maker
// locks it, kept from forked children from the moment it is open, locked,
// and then opened to everyone for reading, so that they can see it lives.
// -1 in `fd` (errno set) where this user may not make it. Made marked
// holding where no one else can take the directory's lock yet (`holding`).
Result<Taker> make_entry(int directory_fd, LockKind kind, const std::string& shown, bool holding = false) {
  Taker taker;
  taker.kind = kind;
  for (int attempt = 0;; ++attempt) {
    taker.key = new_entry_key();
    taker.name = entry_name(holding, kind, taker.key);
    taker.fd = open_kept_from_children([&] {
      return ::openat(directory_fd, taker.name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    });
    if (taker.fd >= 0) break;
    if (errno == EEXIST && attempt < 8) continue;
    return taker;
  }
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kAliveByte;
  range.l_len = 1;
  if (::fcntl(taker.fd, F_OFD_SETLK, &range) != 0 || ::fchmod(taker.fd, 0444) != 0 ||
      ::fstat(taker.fd, &taker.status) != 0) {
    const int error = errno;
    (void)::unlinkat(directory_fd, taker.name.c_str(), 0);
    close_kept_lock(taker.fd);
    return CoreError::from_errno(error, shown + "/" + taker.name);
  }
  return taker;
}

// Renames the taker's entry to mark it holding, or back to waiting. False
// where it is no longer at its name (removed as one that ended, by a build
// that set the directory aside, say).
bool mark_entry(int directory_fd, Taker& taker, bool holding) {
  const std::string to = entry_name(holding, taker.kind, taker.key);
  if (!still_at(directory_fd, taker.name.c_str(), taker.status)) return false;
  // Renamed by hand rather than as the outputs are: no file is swapped.
  int renamed = ::renameat2(directory_fd, taker.name.c_str(), directory_fd, to.c_str(), RENAME_NOREPLACE);
  if (renamed != 0 && (errno == EINVAL || errno == ENOSYS))
    renamed = ::renameat(directory_fd, taker.name.c_str(), directory_fd, to.c_str());
  if (renamed != 0) return false;
  taker.name = to;
  return still_at(directory_fd, taker.name.c_str(), taker.status);
}

// Removes the entry `name` of the directory open as `directory_fd` where it
// still leads to the entry open as `fd`, and closes it, which lets its lock
// go.
void drop_entry(int directory_fd, const std::string& name, int fd) {
  struct stat status {};
  if (directory_fd >= 0 && !name.empty() && fd >= 0 && ::fstat(fd, &status) == 0 &&
      still_at(directory_fd, name.c_str(), status))
    (void)::unlinkat(directory_fd, name.c_str(), 0);
  close_kept_lock(fd);
}

enum class Turn { Held, Lost };

// Waits for the taker's turn in the directory open as `directory_fd` and
// marks its entry holding. The turn comes when no live entry that
// conflicts with it holds, nor waits having come earlier (passed over for
// a thread taking again what it holds shared: `again`).
//
// Exclusion: a taker holds only once it has marked its entry holding and
// then found no conflicting holding mark. Of two conflicting takers the one
// that marked later looked after the other's mark was in place, and so
// found it: two can never both hold. A taker that finds another's mark
// renames its own back and waits (whichever came earlier takes the next
// turn, the later one waiting for it), so none holds a mark while it waits.
//
// `Lost` where the entry went from its name, or the directory from its
// place (`in_place`, where given): the caller starts again. The wait pauses
// between tries, and Ctrl-C ends it; one of more than a couple of seconds
// says once what it waits for (`waited_for`). Without `wait`, any wait
// fails at once.
Result<Turn> wait_for_turn(int directory_fd, Taker& taker, bool wait, bool again,
                           const std::function<bool()>& in_place, const std::string& shown,
                           const std::string& waited_for) {
  const auto started = std::chrono::steady_clock::now();
  bool said = false;
  for (;;) {
    if (in_place && !in_place()) return Turn::Lost;
    Seen seen = look_around(directory_fd, taker.name, taker.status, taker.kind, taker.key);
    if (!seen.own_there) return Turn::Lost;
    if (!seen.conflicting_hold && (again || !seen.earlier_taker)) {
      if (!mark_entry(directory_fd, taker, /*holding=*/true)) return Turn::Lost;
      seen = look_around(directory_fd, taker.name, taker.status, taker.kind, taker.key);
      if (!seen.own_there) return Turn::Lost;
      if (!seen.conflicting_hold) return Turn::Held;
      if (!mark_entry(directory_fd, taker, /*holding=*/false)) return Turn::Lost;
    }
    if (!wait)
      return io_error(strfmt("{}: another call holds its lock, and this one may not wait for it here", shown));
    QV_TRY(check_interrupt());
    if (!said && std::chrono::steady_clock::now() - started >= kWaitSaidAfter) {
      said = true;
      if (!seen.earlier_taker || again)
        log_warn("[Quilvane] Warning: waiting for {}: another process holds its lock; this call goes on once it "
                 "is let go (Ctrl-C ends the wait)",
                 waited_for);
      else if (!seen.any_hold)
        log_warn("[Quilvane] Warning: waiting for {}: no one holds its lock, but a call that came for it earlier "
                 "keeps its turn without taking it (a process stopped while it waited, by Ctrl-Z say, holds "
                 "every later call until it goes on or ends); this call goes on then (Ctrl-C ends the wait)",
                 waited_for);
      else
        log_warn("[Quilvane] Warning: waiting for {}: another process holds its lock and a call that came "
                 "earlier waits for it too; this call goes on after them (Ctrl-C ends the wait)",
                 waited_for);
    }
    pause_while_waiting(kLockRetryPause);
  }
}

// Takes the lock `kind` in the directory open as `directory_fd` by an entry
// of its own, waiting for its turn. Where this user may not make an entry,
// the error says so, or (`none_where_refused`) no entry is returned.
Result<std::optional<Taker>> take_entry(int directory_fd, LockKind kind, bool wait, bool again,
                                        const std::function<bool()>& in_place, const std::string& shown,
                                        const std::string& waited_for, bool none_where_refused) {
  QV_ASSIGN_OR_RETURN(Taker taker, make_entry(directory_fd, kind, shown));
  if (taker.fd < 0) {
    const int error = errno;
    if (none_where_refused && (error == EACCES || error == EPERM || error == EROFS))
      return std::optional<Taker>();
    if (error == EACCES || error == EPERM)
      return io_error(strfmt("{}: this user may not take its lock, which only those who may write the "
                             "directory can",
                             shown));
    return CoreError::from_errno(error, shown);
  }
  const Result<Turn> turn = wait_for_turn(directory_fd, taker, wait, again, in_place, shown, waited_for);
  if (!turn.ok() || turn.value() == Turn::Lost) {
    drop_entry(directory_fd, taker.name, taker.fd);
    if (!turn.ok()) return turn.error();
    taker.fd = -1;
  }
  return std::optional<Taker>(std::move(taker));
}

}  // namespace

bool is_lock_entry_name(std::string_view name) { return parse_entry_name(name).has_value(); }

std::vector<std::string> remove_ended_lock_entries(int directory_fd) {
  const Descriptor listed(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return {};
  const int fd = listed.get();
  const DirectoryWriters writers(fd);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<std::string> left;
    bool waiting = false;
    for (const std::string& name : entry_names_at(fd)) {
      if (!is_lock_entry_name(name)) continue;
      struct stat status {};
      EntryState state = look_at_entry(fd, name, status);
      // One of this user's own still closed to it (killed before it was
      // opened to others) is opened to find out.
      if (state == EntryState::Unknown && ended_entry_of_mine(status) &&
          ::fchmodat(fd, name.c_str(), 0444, 0) == 0)
        state = look_at_entry(fd, name, status);
      if (state == EntryState::Ended && ended_entry_of_mine(status) &&
          (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT))
        continue;
      // A taker still waiting there, who may write the directory, sees it
      // swapped out and leaves; the others do not.
      if (state == EntryState::Alive && writers.may_write(status.st_uid)) waiting = true;
      left.push_back(name);
    }
    if (!waiting || std::chrono::steady_clock::now() - started >= kLeaveEarlierWithin) return left;
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

// Takes the lock in the directory open as `directory_fd_` by an entry of
// this call's. False where the directory was replaced or removed, or the
// entry removed, while this waited: the caller starts again from the name.
Result<bool> DirectoryLock::lock_inside(LockKind kind, bool wait, const std::string& shown) {
  struct stat directory {};
  if (::fstat(directory_fd_, &directory) != 0) return CoreError::from_errno(errno, shown);
  if (kind == LockKind::Shared) {
    // Only a run's output, or one an earlier version locked, is ever
    // replaced as a whole.
    struct stat found {};
    if (::fstatat(directory_fd_, kRunStampFile, &found, AT_SYMLINK_NOFOLLOW) != 0 &&
        ::fstatat(directory_fd_, kOlderLockFileName, &found, AT_SYMLINK_NOFOLLOW) != 0)
      return true;
  }
  // The other takers are seen by listing the directory.
  if (::faccessat(directory_fd_, ".", R_OK, AT_EACCESS) != 0 && ::faccessat(directory_fd_, ".", W_OK, AT_EACCESS) == 0)
    return io_error(strfmt("{}: this user may write the directory but not list it, which taking its lock needs",
                           shown));
  const bool again = kind == LockKind::Shared && held_by_this_thread(directory);
  const auto in_place = [&] { return still_at(folder_fd_, name_.c_str(), directory); };
  // A writer into a directory this user may not write fails at its first
  // file there, with its own error: nothing of the directory's to hold.
  QV_ASSIGN_OR_RETURN(std::optional<Taker> taken,
                      take_entry(directory_fd_, kind, wait, again, in_place, directory_, shown,
                                 /*none_where_refused=*/kind == LockKind::Shared));
  if (!taken) return true;
  if (taken->fd < 0) return false;
  // Held: the directory must still be at its name, now that no other
  // holder can swap it.
  if (!in_place()) {
    drop_entry(directory_fd_, taken->name, taken->fd);
    return false;
  }
  entry_.directory_fd = ::fcntl(directory_fd_, F_DUPFD_CLOEXEC, 0);
  entry_.name = taken->name;
  entry_.fd = taken->fd;
  hold_ = ThreadHoldKey{std::this_thread::get_id(), directory.st_dev, directory.st_ino};
  note_hold(ThreadHold{hold_.thread, hold_.device, hold_.inode});
  return true;
}

// One attempt at the lock of `target`: `Again` where the directory or its
// lock file changed while this waited, `OutOfOrder` (nothing waited for)
// where the directory found comes no later in the order than `after`.
Result<DirectoryLock> DirectoryLock::lock_at(const std::string& target, LockKind kind, WhenMissing missing,
                                             const std::string& shown, const std::optional<FolderOrder>& after,
                                             Attempt& outcome) {
  outcome = Attempt::Held;
  DirectoryLock lock;
  const fs::path path(target);
  lock.directory_ = target;
  lock.folder_ = path.parent_path().string();
  lock.name_ = path.filename().string();
  lock.folder_fd_ = ::open(lock.folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (lock.folder_fd_ < 0) {
    if (errno == ENOENT && missing == WhenMissing::HoldNothing) return lock;
    return CoreError::from_errno(errno, shown);
  }
  if (missing == WhenMissing::Make) {
    if (::mkdirat(lock.folder_fd_, lock.name_.c_str(), 0777) == 0)
      lock.made_ = true;
    else if (errno != EEXIST)
      return CoreError::from_errno(errno, shown);
  }
  lock.directory_fd_ = ::openat(lock.folder_fd_, lock.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock.directory_fd_ < 0) {
    const int error = errno;
    struct stat named {};
    if (::fstatat(lock.folder_fd_, lock.name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode)) {
      // Put there since the name was decided: another user's is refused,
      // naming it; the caller's own is never followed from here.
      QV_TRY(follow_own_links(shown));
      return CoreError::from_errno(ELOOP, shown);
    }
    if (error == ENOENT && missing == WhenMissing::HoldNothing) return lock;
    if (error == ENOENT) {
      outcome = Attempt::Again;  // removed since it was made
      return lock;
    }
    return CoreError::from_errno(error, shown);
  }
  struct stat opened {};
  if (::fstat(lock.directory_fd_, &opened) != 0) return CoreError::from_errno(errno, shown);
  if (lock.made_) lock.made_status_ = opened;
  // A directory swapped in, or made, since the call ordered its locks may
  // come before one it holds: waiting for it could close a circle.
  if (after && !(FolderOrder{opened.st_dev, opened.st_ino} > *after)) {
    outcome = Attempt::OutOfOrder;
    return lock;
  }
  QV_ASSIGN_OR_RETURN(const bool settled, lock.lock_inside(kind, /*wait=*/true, target));
  if (!settled) outcome = Attempt::Again;
  return lock;
}

Result<DirectoryLock> DirectoryLock::take_by_name(const std::string& directory, LockKind kind, WhenMissing missing,
                                                  std::string target, const std::optional<FolderOrder>& after,
                                                  bool& out_of_order) {
  out_of_order = false;
  for (int decision = 0;; ++decision) {
    if (decision == kMaxDecisions)
      return io_error(strfmt("{}: the directory was replaced or removed (or this call's entry in it removed) each of "
                             "{} times this call took its lock (another process keeps replacing it); nothing was written",
                             directory, kMaxDecisions));
    Attempt outcome = Attempt::Held;
    QV_ASSIGN_OR_RETURN(DirectoryLock lock, lock_at(target, kind, missing, directory, after, outcome));
    if (outcome == Attempt::OutOfOrder) {
      out_of_order = true;
      return DirectoryLock();
    }
    if (outcome == Attempt::Again) continue;
    // What was decided before the wait is decided again now that no other
    // holder can change it: a link put at the name meanwhile counts.
    QV_ASSIGN_OR_RETURN(std::string decided, resolve_replaced_directory(directory));
    if (decided == target) return lock;
    target = std::move(decided);
  }
}

Result<DirectoryLock> DirectoryLock::take(const std::string& directory, WhenMissing missing) {
  QV_ASSIGN_OR_RETURN(std::string target, resolve_replaced_directory(directory));
  bool out_of_order = false;
  return take_by_name(directory, LockKind::Exclusive, missing, std::move(target), std::nullopt, out_of_order);
}

void DirectoryLock::make_missing(const std::string& target) {
  const fs::path path(target);
  folder_ = path.parent_path().string();
  name_ = path.filename().string();
  directory_ = target;
  folder_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be reached, or a name taken, is the lock's to report.
  if (folder_fd_ < 0 || ::mkdirat(folder_fd_, name_.c_str(), 0777) != 0) return;
  made_ = ::fstatat(folder_fd_, name_.c_str(), &made_status_, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::vector<DirectoryLock>> DirectoryLock::take_in_order(const std::vector<Wanted>& wanted) {
  // The directories to be made are made first, so that each has its place
  // in the order before any lock is taken; one this call made goes again,
  // while it holds nothing, should the call fail.
  std::vector<DirectoryLock> made(wanted.size());
  for (int round = 0; round < kMaxDecisions; ++round) {
    std::vector<std::string> targets;
    std::vector<std::optional<FolderOrder>> places(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
      QV_ASSIGN_OR_RETURN(std::string target, resolve_replaced_directory(wanted[i].directory));
      if (wanted[i].missing == WhenMissing::Make && !made[i].made_) made[i].make_missing(target);
      struct stat status {};
      if (::lstat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        places[i] = FolderOrder{status.st_dev, status.st_ino};
      targets.push_back(std::move(target));
    }
    // By the folder itself; a missing one last, where it holds nothing (one
    // made meanwhile is taken only where it comes after every lock held).
    std::vector<size_t> order(wanted.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (places[a].has_value() != places[b].has_value()) return places[a].has_value();
      return places[a] && *places[a] < *places[b];
    });
    // One directory asked for twice (under two names, say): held once, by
    // an exclusive ask where there is one; two exclusive asks are refused.
    std::vector<bool> covered(wanted.size(), false);
    for (size_t k = 0; k < order.size(); ++k)
      for (size_t m = 0; m < k; ++m) {
        const size_t i = order[k];
        const size_t j = order[m];
        const bool same = places[i] ? places[i] == places[j] : !places[j] && targets[i] == targets[j];
        if (!same || covered[j]) continue;
        if (wanted[i].kind == LockKind::Exclusive && wanted[j].kind == LockKind::Exclusive)
          return io_error(strfmt("{} and {} are one directory", wanted[j].directory, wanted[i].directory));
        if (wanted[i].kind == LockKind::Shared) {
          covered[i] = true;
        } else {
          covered[j] = true;
          std::swap(order[k], order[m]);  // the exclusive ask takes the shared one's turn
        }
        break;
      }
    std::vector<DirectoryLock> taken(wanted.size());
    std::optional<FolderOrder> last;
    bool out_of_order = false;
    for (const size_t i : order) {
      if (covered[i]) continue;
      QV_ASSIGN_OR_RETURN(taken[i], take_by_name(wanted[i].directory, wanted[i].kind, wanted[i].missing, targets[i],
                                                 last, out_of_order));
      if (out_of_order) break;
      struct stat status {};
      if (taken[i].directory_fd_ < 0 || ::fstat(taken[i].directory_fd_, &status) != 0) continue;
      if (taken[i].held()) last = FolderOrder{status.st_dev, status.st_ino};
      if (made[i].made_ && same_inode(status, made[i].made_status_)) {
        taken[i].made_ = true;
        taken[i].made_status_ = made[i].made_status_;
        made[i].made_ = false;
      }
    }
    // Otherwise every lock goes and the order is decided again from the
    // directories now at the names.
    if (!out_of_order) return taken;
  }
  return io_error(strfmt("{}: the directories this call locks were replaced each of {} times it ordered their locks "
                         "(other calls keep replacing them); nothing was written",
                         wanted.empty() ? std::string() : wanted.front().directory, kMaxDecisions));
}

Result<DirectoryLock> DirectoryLock::share(int directory_fd, const std::string& shown, bool wait) {
  struct stat directory {};
  if (::fstat(directory_fd, &directory) != 0 || !S_ISDIR(directory.st_mode)) return DirectoryLock();
  for (int attempt = 0; attempt < kMaxDecisions; ++attempt) {
    DirectoryLock lock;
    // Where the folder is now, by the kernel's account; a folder removed or
    // no longer at a name in its folder above has no lock to take.
    Result<DescriptorPlace> place = descriptor_place(directory_fd);
    if (!place.ok() || place.value().path.empty() || place.value().path[0] != '/') return lock;
    const fs::path path(place.value().path);
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return lock;
    lock.folder_fd_ = ::openat(directory_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (lock.folder_fd_ < 0) return DirectoryLock();
    if (!still_at(lock.folder_fd_, name.c_str(), directory)) return DirectoryLock();
    lock.directory_ = path.string();
    lock.folder_ = path.parent_path().string();
    lock.name_ = name;
    lock.directory_fd_ = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
    if (lock.directory_fd_ < 0) return CoreError::from_errno(errno, shown);
    QV_ASSIGN_OR_RETURN(const bool settled, lock.lock_inside(LockKind::Shared, wait, shown));
    if (settled) return lock;
    // A build that held the lock may have swapped another directory in.
    if (!still_at(lock.folder_fd_, name.c_str(), directory))
      return io_error(strfmt("{}: the directory was replaced by another call while this one waited for its lock, "
                             "so nothing was written into it",
                             shown));
  }
  return io_error(strfmt("{}: the directory was replaced by other calls each of {} times this one took its lock; "
                         "nothing was written into it",
                         shown, kMaxDecisions));
}

std::optional<FolderOrder> DirectoryLock::order() const {
  struct stat status {};
  if (!held() || directory_fd_ < 0 || ::fstat(directory_fd_, &status) != 0) return std::nullopt;
  return FolderOrder{status.st_dev, status.st_ino};
}

Status DirectoryLock::lock_new_directory(int new_fd) {
  // Marked holding as it is made: the new directory is still the build's
  // alone, at a name no taker asks for, until it is swapped in holding it.
  QV_ASSIGN_OR_RETURN(Taker taker, make_entry(new_fd, LockKind::Exclusive, directory_, /*holding=*/true));
  if (taker.fd < 0) return CoreError::from_errno(errno, directory_);
  HeldEntry held;
  held.directory_fd = ::fcntl(new_fd, F_DUPFD_CLOEXEC, 0);
  held.name = taker.name;
  held.fd = taker.fd;
  also_held_.push_back(std::move(held));
  return ok_status();
}

Status DirectoryLock::lock_put_back(int fd) {
  QV_ASSIGN_OR_RETURN(std::optional<Taker> taken,
                      take_entry(fd, LockKind::Exclusive, /*wait=*/true, /*again=*/false, nullptr, directory_,
                                 directory_, /*none_where_refused=*/false));
  if (!taken || taken->fd < 0) return io_error(strfmt("{}: the lock of the directory put in place was lost", directory_));
  HeldEntry held;
  held.directory_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  held.name = taken->name;
  held.fd = taken->fd;
  also_held_.push_back(std::move(held));
  return ok_status();
}

void DirectoryLock::leave_directory(int fd) {
  struct stat left {};
  if (::fstat(fd, &left) != 0) return;
  const auto in_left = [&left](const HeldEntry& held) {
    struct stat status {};
    return held.fd >= 0 && ::fstat(held.directory_fd, &status) == 0 && same_inode(status, left);
  };
  if (in_left(entry_) && !entry_.name.empty()) {
    // Its descriptor stays open: the lock is still held, through another.
    struct stat status {};
    if (::fstat(entry_.fd, &status) == 0 && still_at(entry_.directory_fd, entry_.name.c_str(), status))
      (void)::unlinkat(entry_.directory_fd, entry_.name.c_str(), 0);
    entry_.name.clear();
  }
  for (HeldEntry& held : also_held_)
    if (in_left(held)) drop(held);
  std::erase_if(also_held_, [](const HeldEntry& held) { return held.fd < 0; });
}

bool DirectoryLock::is_own_entry(int fd, const std::string& name) const {
  struct stat status {};
  if (entry_.fd >= 0 && ::fstat(entry_.fd, &status) == 0 && still_at(fd, name.c_str(), status)) return true;
  return std::any_of(also_held_.begin(), also_held_.end(), [&](const HeldEntry& held) {
    struct stat also {};
    return ::fstat(held.fd, &also) == 0 && still_at(fd, name.c_str(), also);
  });
}

bool DirectoryLock::empty_of_own_entries(int directory_fd) const {
  const Descriptor listed(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return false;
  const int fd = listed.get();
  const std::vector<std::string> entries = entry_names_at(fd);
  for (const std::string& name : entries)
    if (!is_lock_entry_name(name) || !is_own_entry(fd, name)) return false;
  for (const std::string& name : entries) (void)::unlinkat(fd, name.c_str(), 0);
  return entry_names_at(fd).empty();
}

Status DirectoryLock::lock_directory_again() {
  const int fd = ::openat(folder_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return CoreError::from_errno(errno, directory_);
  if (directory_fd_ >= 0) ::close(directory_fd_);
  directory_fd_ = fd;
  made_ = false;
  return ok_status();
}

bool DirectoryLock::remove_directory_when_empty(const struct stat& made) const {
  if (folder_fd_ < 0 || !still_at(folder_fd_, name_.c_str(), made)) return false;
  const int fd = ::openat(folder_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened {};
  bool removed = false;
  // This lock's entries go only where the directory holds nothing else.
  if (::fstat(fd, &opened) == 0 && same_inode(opened, made) && empty_of_own_entries(fd))
    removed = ::unlinkat(folder_fd_, name_.c_str(), AT_REMOVEDIR) == 0;
  ::close(fd);
  return removed;
}

void DirectoryLock::drop(HeldEntry& entry) {
  if (entry.fd >= 0) drop_entry(entry.directory_fd, entry.name, entry.fd);
  if (entry.directory_fd >= 0) ::close(entry.directory_fd);
  entry = HeldEntry();
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : directory_(std::move(other.directory_)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      entry_(std::exchange(other.entry_, HeldEntry())),
      directory_fd_(std::exchange(other.directory_fd_, -1)),
      made_(std::exchange(other.made_, false)),
      made_status_(other.made_status_),
      also_held_(std::exchange(other.also_held_, {})),
      hold_(other.hold_) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    release();
    directory_ = std::move(other.directory_);
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    entry_ = std::exchange(other.entry_, HeldEntry());
    directory_fd_ = std::exchange(other.directory_fd_, -1);
    made_ = std::exchange(other.made_, false);
    made_status_ = other.made_status_;
    also_held_ = std::exchange(other.also_held_, {});
    hold_ = other.hold_;
  }
  return *this;
}

DirectoryLock::~DirectoryLock() { release(); }

void DirectoryLock::release() {
  // A directory the lock made that nothing was put into goes with it: a
  // first build that failed leaves nothing behind.
  if (made_) (void)remove_directory_when_empty(made_status_);
  made_ = false;
  // Each entry goes from its name, and closing it lets its lock go.
  for (HeldEntry& held : also_held_) drop(held);
  also_held_.clear();
  if (entry_.fd >= 0) forget_hold(ThreadHold{hold_.thread, hold_.device, hold_.inode});
  drop(entry_);
  if (directory_fd_ >= 0) ::close(std::exchange(directory_fd_, -1));
  if (folder_fd_ >= 0) ::close(std::exchange(folder_fd_, -1));
}

}  // namespace quilvane
