// The process-wide logger: leveled records on standard error, one per line,
// "[YYYY-MM-DDTHH:MM:SSZ LEVEL] message", continuation lines indented by four
// blanks. Progress lines that must appear whatever the level go through
// `progress_line` instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/strfmt.h"

namespace quilvane {

enum class LogLevel : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Installs the logger once per process; later calls do nothing. Installing
// raises the global level to debug, the highest level the logger keeps.
void init_logger();
bool logger_installed();

void set_log_level(LogLevel level);
LogLevel log_level();
inline bool log_enabled(LogLevel level) {
  extern std::atomic<int> g_log_level;
  return static_cast<int>(level) <= g_log_level.load(std::memory_order_relaxed);
}

// Level from the engine's `verbosity`: 0 warn, 1 info, 2 and more debug.
LogLevel log_level_from_verbosity(int64_t verbosity);

// Writes one record when `level` is enabled (and the logger installed).
void log_record(LogLevel level, std::string_view message);

// The record text as the logger writes it, line feed included.
std::string format_log_record(LogLevel level, std::string_view message, std::time_t when, bool colour);

// One line straight to standard error, whatever the level; the line feed is
// added. Written with a single call so concurrent lines do not interleave.
void progress_line(std::string_view line);

template <typename... Args>
void log_error(std::string_view pattern, const Args&... args) {
  if (log_enabled(LogLevel::Error)) log_record(LogLevel::Error, strfmt(pattern, args...));
}
template <typename... Args>
void log_warn(std::string_view pattern, const Args&... args) {
  if (log_enabled(LogLevel::Warn)) log_record(LogLevel::Warn, strfmt(pattern, args...));
}
template <typename... Args>
void log_info(std::string_view pattern, const Args&... args) {
  if (log_enabled(LogLevel::Info)) log_record(LogLevel::Info, strfmt(pattern, args...));
}
template <typename... Args>
void log_debug(std::string_view pattern, const Args&... args) {
  if (log_enabled(LogLevel::Debug)) log_record(LogLevel::Debug, strfmt(pattern, args...));
}
template <typename... Args>
void eprintln(std::string_view pattern, const Args&... args) {
  progress_line(strfmt(pattern, args...));
}

}  // namespace quilvane
