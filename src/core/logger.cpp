/*
 * Formats leveled records and writes them to standard error. A record passes two gates, the
 * installed flag and the global level, before it is formatted with the styling choice made once by
 * init_logger; progress lines skip both gates and share only the final write loop.
 */
#include "core/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quilvane {

// Off is below the level of every real record, so nothing is enabled until the level is raised. It
// has external linkage because the inline log_enabled in the header reads it.
std::atomic<int> g_log_level{static_cast<int>(LogLevel::Off)};

namespace {

std::once_flag g_logger_once;
std::atomic<bool> g_logger_installed{false};
bool g_colour = false;

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

bool env_is(const char* name, const char* expected) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, expected) == 0;
}

// The usual terminal conventions: a force switch wins, then a no-colour
// switch, a dumb terminal or a CI runner turn styling off; otherwise style
// only a terminal.
bool colour_wanted() {
  // An empty value or "0" does not force styling; the checks below then decide.
  if (env_set("CLICOLOR_FORCE") && !env_is("CLICOLOR_FORCE", "0")) return true;
  if (env_set("NO_COLOR")) return false;
  if (env_is("CLICOLOR", "0")) return false;
  if (env_is("TERM", "dumb")) return false;
  if (env_set("CI")) return false;
  return isatty(STDERR_FILENO) == 1;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN ";
    case LogLevel::Info: return "INFO ";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Off: break;
  }
  return "";
}

const char* level_style(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "\x1b[31m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Trace: return "\x1b[35m";
    case LogLevel::Off: break;
  }
  return "";
}

void write_all(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A write may take only part of the text, so the loop goes on from the first unwritten byte.
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; nothing sensible to report to
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

void init_logger() {
  std::call_once(g_logger_once, [] {
    g_colour = colour_wanted();
    g_logger_installed.store(true);
    // Replaces a level set earlier, so a caller wanting another level sets it after the first
    // init_logger.
    set_log_level(LogLevel::Debug);
  });
}

bool logger_installed() { return g_logger_installed.load(); }

void set_log_level(LogLevel level) { g_log_level.store(static_cast<int>(level), std::memory_order_relaxed); }

LogLevel log_level() { return static_cast<LogLevel>(g_log_level.load(std::memory_order_relaxed)); }

LogLevel log_level_from_verbosity(int64_t verbosity) {
  if (verbosity <= 0) return LogLevel::Warn;
  if (verbosity == 1) return LogLevel::Info;
  return LogLevel::Debug;
}

std::string format_log_record(LogLevel level, std::string_view message, std::time_t when, bool colour) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

  std::string out;
  // Unstyled, a one-line record adds 30 bytes: 20 for the stamp, 5 for the level, 5 for brackets,
  // blanks and line feed. Styling or continuation lines may outgrow the 40, which costs only a
  // reallocation.
  out.reserve(message.size() + 40);
  if (colour) out += "\x1b[2m";
  out += '[';
  if (colour) out += "\x1b[0m";
  out += stamp;
  out += ' ';
  if (colour) out += level_style(level);
  out += level_name(level);
  // The reset that ends the level's colour also ends dimming, so dim is switched on again for the
  // bracket.
  if (colour) out += "\x1b[0m\x1b[2m";
  out += ']';
  if (colour) out += "\x1b[0m";
  out += ' ';
  for (char c : message) {
    out += c;
    // "a\nb" gets four blanks before b; a trailing line feed leaves a line of just blanks.
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

void log_record(LogLevel level, std::string_view message) {
  if (!g_logger_installed.load(std::memory_order_relaxed) || !log_enabled(level)) return;
  write_all(format_log_record(level, message, std::time(nullptr), g_colour));
}

void progress_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_all(text);
}

}  // namespace quilvane
