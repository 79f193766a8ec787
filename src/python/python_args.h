// The table-driven calling layer between Python and the module's entries:
// call descriptors, value kinds, argument matching and conversion, and the
// mapping of failures to Python exceptions. Only the Python layer includes it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/core_error.h"
#include "core/interrupt.h"

namespace quilvane::py {

enum class Kind {
  Text,
  OptText,
  TextList,
  OptTextList,
  PairList,
  OptPairList,
  TripleList,
  Int64,
  UInt64,
  UInt8,
  OptInt32,
  Float64,
  Float32,
  Bool,
  Handle,
};

using TextPair = std::pair<std::string, std::string>;
struct Triple {
  std::string name;
  double first = 0;
  double second = 0;
};

// A converted argument. monostate stands for None / absent.
using Value = std::variant<std::monostate, std::string, std::vector<std::string>, std::vector<TextPair>,
                           std::vector<Triple>, int64_t, uint64_t, double, float, bool>;

// The numbers a float parameter takes. NaN would switch a threshold off
// (every comparison with it is false) and an infinity means nothing to most.
enum class Numbers {
  Finite,      // ValueError "{name} must be a finite number" for NaN or an infinity
  NeverFirst,  // finite, but a triple's first number may be +infinity: a threshold never reached
  Any,         // taken as they are
};

struct Param {
  const char* name;
  Kind kind;
  bool required;
  Value fallback;       // the default of an optional parameter (a native value)
  std::string literal;  // how the signature line spells the default
  bool path = false;    // names files: an embedded NUL is refused as Python's file functions refuse it
  Numbers numbers = Numbers::Finite;
};

// Parameter constructors for the descriptor tables.
Param text(const char* name);
Param text(const char* name, const char* fallback);  // optional text that is not None by default
Param opt_text(const char* name);
Param text_list(const char* name);
Param opt_text_list(const char* name);
Param pair_list(const char* name);
Param opt_pair_list(const char* name);
Param triple_list_empty(const char* name);
Param int64(const char* name);
Param int64(const char* name, int64_t fallback);
Param uint64(const char* name, uint64_t fallback);
Param uint8(const char* name, uint8_t fallback);
Param opt_int32(const char* name);
Param float64(const char* name, double fallback);
Param float32(const char* name, double fallback);
Param boolean(const char* name, bool fallback);
Param handle(const char* name);
// The same parameter holding file paths (every text of it, for the list kinds).
Param path(Param param);
// The same float parameter taking NaN and infinities as they are.
Param any_number(Param param);
// The same triple list with +infinity allowed as each triple's first number.
Param never_first(Param param);

struct CallDescriptor {
  std::string display_name;  // "post_gtf()", "QuilvaneEngine.__new__()"
  std::string signature_name;  // the name on the docstring's first line
  std::vector<Param> params;
  std::string description;
  bool method = false;  // signature starts with "$self"
};

// "name(p, q=1)\n--\n\n" followed by the description.
std::string build_docstring(const CallDescriptor& descriptor);

// The converted arguments of one call, in parameter order.
class Args {
 public:
  explicit Args(std::vector<Value> values) : values_(std::move(values)) {}
  const std::string& text(size_t i) const { return std::get<std::string>(values_[i]); }
  std::optional<std::string> opt_text(size_t i) const;
  std::vector<std::string> text_list(size_t i) const;
  std::optional<std::vector<std::string>> opt_text_list(size_t i) const;
  std::vector<TextPair> pair_list(size_t i) const;
  std::optional<std::vector<TextPair>> opt_pair_list(size_t i) const;
  std::vector<Triple> triple_list(size_t i) const;
  int64_t int64(size_t i) const { return std::get<int64_t>(values_[i]); }
  uint64_t uint64(size_t i) const { return std::get<uint64_t>(values_[i]); }
  uint8_t uint8(size_t i) const { return static_cast<uint8_t>(std::get<uint64_t>(values_[i])); }
  std::optional<int32_t> opt_int32(size_t i) const;
  double float64(size_t i) const { return std::get<double>(values_[i]); }
  float float32(size_t i) const { return std::get<float>(values_[i]); }
  bool boolean(size_t i) const { return std::get<bool>(values_[i]); }
  uint64_t handle(size_t i) const { return std::get<uint64_t>(values_[i]); }
  size_t size() const { return values_.size(); }

 private:
  std::vector<Value> values_;
};

// Matches positional and keyword arguments to the descriptor's parameters
// (borrowed objects, null where absent) and checks the required ones.
bool match_arguments(const CallDescriptor& descriptor, PyObject* args, PyObject* kwargs,
                     std::vector<PyObject*>& slots);

// Matches `args`/`kwargs` to the descriptor and converts every argument.
// Returns nothing with a Python exception set on the first failure.
std::optional<Args> parse_call(const CallDescriptor& descriptor, PyObject* args, PyObject* kwargs);

// Single-value conversions, also used for configuration values (which are not
// wrapped with a parameter name). Each returns false with an exception set.
bool convert_text(PyObject* object, std::string& out);
bool convert_bool(PyObject* object, bool& out);
bool convert_int64(PyObject* object, int64_t& out);
bool convert_uint64(PyObject* object, uint64_t& out);
bool convert_float64(PyObject* object, double& out);
// An integer in [low, high]: the interpreter's own OverflowError beyond the
// signed 64-bit range, "number too small/large to fit in target type" beyond
// the bounds.
bool convert_int_in_range(PyObject* object, int64_t low, int64_t high, int64_t& out);
bool convert_text_list(PyObject* object, std::vector<std::string>& out);
// A text naming a file: ValueError "embedded null character" for a NUL in it,
// which the C file functions would read as the end of the path.
bool convert_path(PyObject* object, std::string& out);
bool convert_path_list(PyObject* object, std::vector<std::string>& out);
// (path, name) pairs whose first text names a file.
bool convert_path_pair_list(PyObject* object, std::vector<TextPair>& out);
bool convert_pair_list(PyObject* object, std::vector<TextPair>& out);

// After a failed conversion of the parameter `name`: a TypeError of exactly
// that class becomes "argument '{name}': {inner}" (keeping the inner cause);
// any other exception stays as it is.
void wrap_argument_error(const char* name);

// TypeError "'{type}' object cannot be converted to '{kind}'".
void raise_cannot_convert(PyObject* object, const char* kind_name);

// A native message as a Python str. Messages quote what they read (a read
// name, a path, a header line) as bytes: bytes that are not UTF-8 are shown
// escaped (\xff) and a NUL as \x00, so the quote never replaces the message
// with a decoding error; an empty text becomes a sentence saying so. Null
// with an exception set only when the str cannot be made.
PyObject* message_text(std::string_view text);

// Raises `type` with message_text(text).
void raise_message(PyObject* type, std::string_view text);

// Raises the RuntimeError of a CoreError (the interpreter lock must be held).
void raise_core_error(const CoreError& error);

// Raises the exception class used for internal faults (derived from
// BaseException, not Exception).
void raise_internal_fault(const char* message);

// Whether a signal handler of the interpreter raised (KeyboardInterrupt for
// Ctrl-C); takes the interpreter lock for the check. The exception stays set
// for raise_core_error to leave in place.
bool interpreter_interrupt_check();

// Runs `work` with the interpreter lock released, interruptible by Ctrl-C.
template <typename Work>
auto without_gil(Work&& work) {
  // Ctrl-C is noticed between chunks of the work, which then unwinds.
  InterruptScope interruptible(interpreter_interrupt_check);
  PyThreadState* saved = PyEval_SaveThread();
  struct Restore {
    PyThreadState* state;
    ~Restore() { PyEval_RestoreThread(state); }
  } restore{saved};
  return work();
}

}  // namespace quilvane::py
