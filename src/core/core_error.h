// The program's single error type and the Result<T> every fallible function
// returns. Errors travel as values; only the Python layer turns them into
// exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quilvane {

enum class ErrorKind : uint8_t {
  BamSamIo = 0,
  ParquetIo = 1,
  InvalidStrand = 2,
  InvalidPositionType = 3,
  DatabaseIntegrity = 4,
  Configuration = 5,
  ReadQc = 6,
  NoMatchingGene = 7,
  Arrow = 8,        // carries the columnar library's own message
  Parquet = 9,      // carries the Parquet library's own message
  Io = 10,          // carries the operating system's message
  Hts = 11,
  ParquetFile = 12, // shown unchanged, without a prefix
  Interrupted = 13, // the caller asked the call to stop (the Python layer raises KeyboardInterrupt)
  // Shown as "IO error: {}" like `Io`; kinds of their own so that a caller
  // that passes over a file it cannot read still refuses these.
  FileTooLarge = 14,    // a file that runs past the size its reader takes
  NotRegularFile = 15,  // a pipe, device, socket or directory where a file belongs
};

struct CoreError {
  ErrorKind kind;
  std::string text;

  static CoreError make(ErrorKind kind, std::string text = {}) { return {kind, std::move(text)}; }
  // `Io` from an errno value, with the system's message.
  static CoreError from_errno(int error_number);
  // `Io` with a context text before the system's message: "{context}: {strerror}".
  static CoreError from_errno(int error_number, std::string_view context);
};

// Renders the message of the error, prefix and carried text.
std::string format_core_error(const CoreError& error);

// An error that names a file by the name it was written under (a staging
// directory, a temporary name beside the file), shown with the name the file
// takes in place: every `written` in its text becomes `shown`.
CoreError shown_in_place(CoreError error, std::string_view written, std::string_view shown);

struct Ok {};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(CoreError error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const CoreError& error() const& { return std::get<1>(state_); }
  CoreError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, CoreError> state_;
};

using Status = Result<Ok>;
inline Status ok_status() { return Ok{}; }

}  // namespace quilvane

// Returns the error of a failed Result from the enclosing function.
#define QV_TRY(expr)                                          \
  do {                                                        \
    auto&& _qv_status = (expr);                               \
    if (!_qv_status.ok()) return std::move(_qv_status).error(); \
  } while (0)

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)
#define QV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return std::move(tmp).error();  \
  lhs = std::move(tmp).value()
// `QV_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the error.
#define QV_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(_qv_result_, __LINE__), lhs, expr)
