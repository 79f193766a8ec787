/*
 * Makes a run's identifier and moves it to and from a small text file in a directory. The
 * identifier joins a UTC second to random bits, so runs begun in the same second can still be told
 * apart. Writing adds a line feed and reading strips it, so a stamp from new_run_stamp reads back
 * equal; an absent file is an empty result, not an error.
 */
#include "io/run_stamp.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "core/path_join.h"
#include "core/text_io.h"

namespace quilvane {

namespace {

// The largest stamp file read: far past any stamp, so that a stray large
// file in its place is not read whole.
constexpr size_t kMaxStampBytes = 4096;

void random_bytes(unsigned char* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal; both go round
    // again from `filled`. Another error leaves the remaining bytes to the fallback.
    const ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == size) return;
  // Without the kernel's generator: the clock, the process and a counter,
  // mixed, still tell two runs apart.
  static std::atomic<uint64_t> calls{0};
  uint64_t state = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (static_cast<uint64_t>(::getpid()) << 32) ^ (calls.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  for (size_t i = filled; i < size; ++i) {
    state ^= state >> 33;
    state *= 0xFF51AFD7ED558CCDull;
    state ^= state >> 29;
    out[i] = static_cast<unsigned char>(state);
  }
}

}  // namespace

std::string new_run_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char time_text[32];
  const size_t length = std::strftime(time_text, sizeof time_text, "%Y%m%dT%H%M%SZ", &utc);
  unsigned char bits[16];
  random_bytes(bits, sizeof bits);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string stamp(time_text, length);
  stamp += '-';
  for (const unsigned char byte : bits) {
    stamp += kHex[byte >> 4];
    stamp += kHex[byte & 15];
  }
  return stamp;
}

Status write_run_stamp(const std::string& directory, std::string_view stamp) {
  std::string text(stamp);
  text += '\n';
  return write_whole_file(join_path(directory, kRunStampFile), text);
}

Result<std::optional<std::string>> read_run_stamp(const std::string& directory) {
  const std::string path = join_path(directory, kRunStampFile);
  // lstat does not follow links, so a dangling link counts as present and goes on to the read, as
  // does a path where lstat fails for a reason other than ENOENT.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return std::optional<std::string>();
  QV_ASSIGN_OR_RETURN(std::string text, read_side_file(path, kMaxStampBytes));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // A file of nothing but line ends and spaces gives an empty string here, not nullopt.
  return std::optional<std::string>(std::move(text));
}

}  // namespace quilvane
