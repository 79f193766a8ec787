#include "outputs/run_stamp.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "core/path_join.h"
#include "core/text_io.h"
#include "outputs/folder_entries.h"

namespace quilvane {

namespace {

// The largest stamp file read: far past any stamp, so that a stray large
// file in its place is not read whole.
constexpr size_t kMaxStampBytes = 4096;

// The start of a line naming a side output.
constexpr std::string_view kSideOutputTag = "side_output\t";

// The line at the start of `rest`, without its line feed, taken off `rest`.
std::string_view next_line(std::string_view& rest) {
  const size_t end = std::min(rest.find('\n'), rest.size());
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(std::min(end + 1, rest.size()));
  return line;
}

void random_bytes(unsigned char* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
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

Status write_run_stamp(const std::string& directory, std::string_view stamp,
                       std::span<const std::string> side_outputs) {
  std::string text(stamp);
  text += '\n';
  for (const std::string& name : side_outputs) {
    if (name.find_first_of("\n\r") != std::string::npos) continue;
    text += kSideOutputTag;
    text += name;
    text += '\n';
  }
  return write_whole_file(join_path(directory, kRunStampFile), text);
}

namespace {

RunStamp parse_run_stamp(std::string_view rest) {
  RunStamp stamp;
  stamp.identifier = next_line(rest);
  while (!stamp.identifier.empty() && (stamp.identifier.back() == '\r' || stamp.identifier.back() == ' '))
    stamp.identifier.pop_back();
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (line.starts_with(kSideOutputTag) && line.size() > kSideOutputTag.size())
      stamp.side_outputs.emplace_back(line.substr(kSideOutputTag.size()));
  }
  return stamp;
}

}  // namespace

Result<std::optional<RunStamp>> read_run_stamp_record(const std::string& directory) {
  // Anyone who may write the folder can put a stamp there, and another
  // user's is no record of what the caller's runs wrote.
  const std::optional<std::string> text =
      read_own_small_file_at(AT_FDCWD, join_path(directory, kRunStampFile), kMaxStampBytes);
  if (!text) return std::optional<RunStamp>();
  return std::optional<RunStamp>(parse_run_stamp(*text));
}

Result<std::optional<std::string>> read_run_stamp(const std::string& directory) {
  // Another user's stamp is compared as well: it tells of the run it is of
  // (never of what the caller's runs wrote). A link or a pipe at its name
  // is refused by name, neither followed nor waited on.
  const std::string path = join_path(directory, kRunStampFile);
  QV_ASSIGN_OR_RETURN(const std::optional<std::string> text,
                      read_small_file_at(AT_FDCWD, path, kMaxStampBytes, SmallFileOwner::Anyone, path));
  if (!text) return std::optional<std::string>();
  return std::optional<std::string>(parse_run_stamp(*text).identifier);
}

}  // namespace quilvane
