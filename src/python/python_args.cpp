/*
 * Converts the arguments of a Python call into native values and native failures into Python
 * exceptions. A table of parameters drives it: parse_call has match_arguments lay borrowed objects
 * into one slot per parameter, fills absent slots from the defaults, and runs the others through
 * convert_value and then the NUL and finiteness checks, stopping at the first failure. The
 * converters signal failure by returning false with a Python exception set, so a caller just
 * passes the false on. Functions that touch Python objects need the interpreter lock held;
 * interpreter_interrupt_check takes it itself.
 */
#include "python/python_args.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace quilvane::py {

namespace {

// Owned reference that is released on scope exit.
struct Ref {
  PyObject* object = nullptr;
  // Takes over a new reference. A borrowed one, such as PyTuple_GetItem returns, must not be put
  // here: the destructor would release a share it does not own.
  explicit Ref(PyObject* o) : object(o) {}
  ~Ref() { Py_XDECREF(object); }
  // A copy would release the same reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  explicit operator bool() const { return object != nullptr; }
};

// Falls back to "object" when the lookup fails or yields something other than a str, so an error
// message can always be built.
std::string type_qualname(PyObject* object) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  std::string out = "object";
  if (name && PyUnicode_Check(name.object)) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(name.object, &size)) out.assign(data, static_cast<size_t>(size));
  }
  // Drops whatever the lookup or the encoding raised, leaving the caller free to set its own
  // exception. One that was pending before the call is lost too.
  PyErr_Clear();
  return out;
}

// Reads a str attribute of a type without ever leaving an exception set; an absent or non-str
// attribute gives an empty text, which equals none of the names convert_bool compares with.
std::string type_attribute(PyObject* type, const char* attribute) {
  Ref value(PyObject_GetAttrString(type, attribute));
  std::string out;
  if (value && PyUnicode_Check(value.object)) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(value.object, &size)) out.assign(data, static_cast<size_t>(size));
  }
  PyErr_Clear();
  return out;
}

void raise_str_as_list() { PyErr_SetString(PyExc_TypeError, "a str is not accepted as a list of texts"); }

bool check_sequence(PyObject* object) {
  // A str is itself a sequence of one-character strs, so without this test "ab" would be taken as
  // the list "a", "b".
  if (PyUnicode_Check(object)) {
    raise_str_as_list();
    return false;
  }
  // Sets, dicts and generators stop here, since the items are later fetched by index.
  if (!PySequence_Check(object)) {
    raise_cannot_convert(object, "Sequence");
    return false;
  }
  return true;
}

// Converts every item of a sequence (never a str) with `convert_item`.
template <typename T, typename ConvertItem>
bool convert_sequence(PyObject* object, std::vector<T>& out, ConvertItem&& convert_item) {
  // `out` is left alone until the size is known, but a failing item leaves the items converted
  // before it in `out`; callers must use the result only on true.
  if (!check_sequence(object)) return false;
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return false;
  out.clear();
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // An item's conversion can run Python code that changes the sequence. The size was read once,
    // so if the sequence shrinks this call fails with the interpreter's own exception, and items
    // added later are not seen.
    Ref item(PySequence_GetItem(object, i));
    if (!item) return false;
    T value;
    if (!convert_item(item.object, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// Must succeed before the fields are fetched by index. A list of the right length is still a
// TypeError, while a tuple of the wrong length is a ValueError, which wrap_argument_error passes
// on without the parameter's name.
bool convert_tuple_of(PyObject* item, Py_ssize_t expected) {
  if (!PyTuple_Check(item)) {
    raise_cannot_convert(item, "tuple");
    return false;
  }
  const Py_ssize_t size = PyTuple_Size(item);
  if (size != expected) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", expected, size);
    return false;
  }
  return true;
}

bool refuse_nul(std::string_view text) {
  // The view carries its length, so the search covers the whole text instead of ending at the
  // first NUL.
  if (text.find('\0') == std::string_view::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null character");
  return false;
}

// Looks at the value's stored type: doubles, floats and triples are tested, and other
// alternatives, None included, pass. ValueError is set for the first number refused.
bool refuse_non_finite(const Param& param, const Value& value) {
  if (param.numbers == Numbers::Any) return true;
  auto finite = [&](double number) {
    if (std::isfinite(number)) return true;
    PyErr_Format(PyExc_ValueError, "%s must be a finite number", param.name);
    return false;
  };
  if (const double* number = std::get_if<double>(&value)) return finite(*number);
  if (const float* number = std::get_if<float>(&value)) return finite(*number);
  if (const auto* triples = std::get_if<std::vector<Triple>>(&value)) {
    for (const Triple& triple : *triples) {
      // HUGE_VAL is positive infinity on IEEE doubles; NaN and negative infinity do not equal it
      // and go on to finite(). With NeverFirst the triple ("x", inf, 1.0) passes, while ("x", 1.0,
      // inf) is refused for its second number.
      const bool never = param.numbers == Numbers::NeverFirst && triple.first == HUGE_VAL;
      if (!(never || finite(triple.first)) || !finite(triple.second)) return false;
    }
  }
  return true;
}

// Used for parameters marked with path(). Both texts of a pair are checked here, whereas
// convert_path_pair_list checks only the first.
bool refuse_nul_in_value(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return refuse_nul(*text);
  if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) {
    for (const std::string& text : *texts)
      if (!refuse_nul(text)) return false;
  }
  if (const auto* pairs = std::get_if<std::vector<TextPair>>(&value)) {
    for (const TextPair& pair : *pairs)
      if (!refuse_nul(pair.first) || !refuse_nul(pair.second)) return false;
  }
  return true;
}

}  // namespace

bool convert_int_in_range(PyObject* object, int64_t low, int64_t high, int64_t& out) {
  // Accepts ints and objects with __index__; a float raises TypeError instead of being truncated.
  Ref index(PyNumber_Index(object));
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.object);
  // -1 is both a valid result and the failure signal, so only a pending exception tells them
  // apart. With bounds 0 and 255, a real -1 goes on to the "too small" error below, and 256 gets
  // "too large".
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < low) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return false;
  }
  if (value > high) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return false;
  }
  out = value;
  return true;
}

namespace {

bool convert_triple_list(PyObject* object, std::vector<Triple>& out) {
  return convert_sequence(object, out, [](PyObject* item, Triple& triple) {
    // The length check comes first so that indices 0 to 2 exist, and && stops at the first
    // failure, keeping its exception. The fetched fields are borrowed and live as long as the
    // tuple does.
    return convert_tuple_of(item, 3) && convert_text(PyTuple_GetItem(item, 0), triple.name) &&
           convert_float64(PyTuple_GetItem(item, 1), triple.first) &&
           convert_float64(PyTuple_GetItem(item, 2), triple.second);
  });
}

// The kind decides which alternative of Value is stored, and the Args accessor for that kind reads
// exactly that alternative; change both together. The Opt kinds store monostate for None and
// otherwise fall through to the plain kind.
bool convert_value(const Param& param, PyObject* object, Value& out) {
  const bool is_none = object == Py_None;
  switch (param.kind) {
    case Kind::OptText:
      if (is_none) return out = std::monostate{}, true;
      [[fallthrough]];
    case Kind::Text: {
      std::string value;
      if (!convert_text(object, value)) return false;
      out = std::move(value);
      return true;
    }
    case Kind::OptTextList:
      if (is_none) return out = std::monostate{}, true;
      [[fallthrough]];
    case Kind::TextList: {
      std::vector<std::string> value;
      if (!convert_text_list(object, value)) return false;
      out = std::move(value);
      return true;
    }
    case Kind::OptPairList:
      if (is_none) return out = std::monostate{}, true;
      [[fallthrough]];
    case Kind::PairList: {
      std::vector<TextPair> value;
      if (!convert_pair_list(object, value)) return false;
      out = std::move(value);
      return true;
    }
    case Kind::TripleList: {
      std::vector<Triple> value;
      if (!convert_triple_list(object, value)) return false;
      out = std::move(value);
      return true;
    }
    case Kind::Int64: {
      int64_t value = 0;
      if (!convert_int64(object, value)) return false;
      out = value;
      return true;
    }
    case Kind::UInt64:
    // A handle is only converted here; whether it is live is not tested.
    case Kind::Handle: {
      uint64_t value = 0;
      if (!convert_uint64(object, value)) return false;
      out = value;
      return true;
    }
    case Kind::UInt8: {
      int64_t value = 0;
      if (!convert_int_in_range(object, 0, 255, value)) return false;
      // Value has no 8-bit alternative, so the checked number is stored as uint64_t and
      // Args::uint8 narrows it without loss.
      out = static_cast<uint64_t>(value);
      return true;
    }
    case Kind::OptInt32: {
      if (is_none) return out = std::monostate{}, true;
      int64_t value = 0;
      if (!convert_int_in_range(object, INT32_MIN, INT32_MAX, value)) return false;
      // Stays an int64_t in the variant; the range check makes the later cast in Args::opt_int32
      // lossless.
      out = value;
      return true;
    }
    case Kind::Float64: {
      double value = 0;
      if (!convert_float64(object, value)) return false;
      out = value;
      return true;
    }
    case Kind::Float32: {
      double value = 0;
      if (!convert_float64(object, value)) return false;
      // On IEEE floats 1e300 becomes infinity here. The finiteness check runs on this narrowed
      // value, so it refuses such a number unless the parameter takes any.
      out = static_cast<float>(value);
      return true;
    }
    case Kind::Bool: {
      bool value = false;
      if (!convert_bool(object, value)) return false;
      out = value;
      return true;
    }
  }
  return false;
}

void wrap_argument_error_impl(const char* name) {
  if (!PyErr_Occurred()) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Clears the pending exception and hands its three references to this function, which must
  // either restore or release them.
  PyErr_Fetch(&type, &value, &traceback);
  // Compared by identity, so subclasses of TypeError also go back unchanged. Restoring gives the
  // references away, hence no Ref owns them yet.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // A fetched value may not be an exception instance yet, and reading its text and cause needs
  // one. Normalizing may replace all three pointers, so the Refs are made only afterwards.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref inner_type(type), inner_value(value), inner_traceback(traceback);
  Ref inner_text(inner_value ? PyObject_Str(inner_value.object) : PyUnicode_FromString(""));
  // From here on a failed call leaves its own exception set in place of the original TypeError.
  if (!inner_text) return;
  Ref message(PyUnicode_FromFormat("argument '%s': %U", name, inner_text.object));
  if (!message) return;
  Ref wrapped(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.object, nullptr));
  if (!wrapped) return;
  if (inner_value) {
    // PyException_GetCause returns a new reference and PyException_SetCause takes it over, so
    // holding it in a Ref would release it twice.
    if (PyObject* cause = PyException_GetCause(inner_value.object)) PyException_SetCause(wrapped.object, cause);
  }
  PyErr_SetObject(PyExc_TypeError, wrapped.object);
}

// Spells a default the way Python source would, for the signature line of the docstring.
std::string python_literal(const Value& value, Kind kind) {
  if (std::holds_alternative<std::monostate>(value)) return "None";
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  if (const int64_t* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (const uint64_t* u = std::get_if<uint64_t>(&value)) return std::to_string(*u);
  if (const std::string* s = std::get_if<std::string>(&value)) return "\"" + *s + "\"";
  // The one triple-list default is the empty list.
  if (std::holds_alternative<std::vector<Triple>>(value)) return "[]";
  double number = 0;
  if (const double* d = std::get_if<double>(&value)) number = *d;
  if (const float* f = std::get_if<float>(&value)) number = *f;
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
  // Formatting as float matters: 0.1f prints as 0.1, but widened to double it would print as
  // 0.10000000149011612.
  char buffer[64];
  // float32 defaults are spelled as the double they were written as
  auto [end, ec] = kind == Kind::Float32 ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(number))
                                         : std::to_chars(buffer, buffer + sizeof buffer, number);
  std::string out(buffer, end);
  // Whole numbers print without a point, so 5 becomes 5.0 and reads as a float. An exponent, as in
  // 1e+20, already does, and the "n" keeps inf and nan untouched.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

// A required parameter gets no literal, and its monostate fallback is never read, because
// match_arguments refuses the call when it is missing.
Param make(const char* name, Kind kind, bool required, Value fallback) {
  Param param{name, kind, required, std::move(fallback), {}};
  if (!required) param.literal = python_literal(param.fallback, kind);
  return param;
}

}  // namespace

Param text(const char* name) { return make(name, Kind::Text, true, std::monostate{}); }
Param text(const char* name, const char* fallback) { return make(name, Kind::Text, false, std::string(fallback)); }
Param opt_text(const char* name) { return make(name, Kind::OptText, false, std::monostate{}); }
Param text_list(const char* name) { return make(name, Kind::TextList, true, std::monostate{}); }
Param opt_text_list(const char* name) { return make(name, Kind::OptTextList, false, std::monostate{}); }
Param pair_list(const char* name) { return make(name, Kind::PairList, true, std::monostate{}); }
Param opt_pair_list(const char* name) { return make(name, Kind::OptPairList, false, std::monostate{}); }
Param triple_list_empty(const char* name) {
  return make(name, Kind::TripleList, false, std::vector<Triple>{});
}
Param int64(const char* name) { return make(name, Kind::Int64, true, std::monostate{}); }
Param int64(const char* name, int64_t fallback) { return make(name, Kind::Int64, false, fallback); }
Param uint64(const char* name, uint64_t fallback) { return make(name, Kind::UInt64, false, fallback); }
// Widened so the default uses the same alternative as a converted argument, the one Args::uint8
// reads.
Param uint8(const char* name, uint8_t fallback) { return make(name, Kind::UInt8, false, uint64_t{fallback}); }
Param opt_int32(const char* name) { return make(name, Kind::OptInt32, false, std::monostate{}); }
Param float64(const char* name, double fallback) { return make(name, Kind::Float64, false, fallback); }
Param float32(const char* name, double fallback) {
  // Narrowed to float like a converted argument, so Args::float32 finds the same alternative
  // either way.
  return make(name, Kind::Float32, false, static_cast<float>(fallback));
}
Param boolean(const char* name, bool fallback) { return make(name, Kind::Bool, false, fallback); }
Param handle(const char* name) { return make(name, Kind::Handle, true, std::monostate{}); }
// This and the two below take a finished Param and return it changed, so they wrap a constructor.
// parse_call applies the checks they set to passed arguments, not to defaults.
Param path(Param param) {
  param.path = true;
  return param;
}
Param any_number(Param param) {
  param.numbers = Numbers::Any;
  return param;
}
Param never_first(Param param) {
  param.numbers = Numbers::NeverFirst;
  return param;
}

// The "--" line after the signature is the form CPython splits off as __text_signature__. A method
// with a required p and q=1 gives "name($self, p, q=1)".
std::string build_docstring(const CallDescriptor& descriptor) {
  std::string doc = descriptor.signature_name + "(";
  bool first = true;
  if (descriptor.method) {
    doc += "$self";
    first = false;
  }
  for (const Param& param : descriptor.params) {
    if (!first) doc += ", ";
    first = false;
    doc += param.name;
    if (!param.required) {
      doc += "=";
      doc += param.literal;
    }
  }
  doc += ")\n--\n\n";
  doc += descriptor.description;
  return doc;
}

std::optional<std::string> Args::opt_text(size_t i) const {
  if (const auto* s = std::get_if<std::string>(&values_[i])) return *s;
  return std::nullopt;
}
// std::get throws std::bad_variant_access when parameter i holds another kind, whereas the opt_
// accessors return nullopt, so indices must follow the descriptor's order.
std::vector<std::string> Args::text_list(size_t i) const { return std::get<std::vector<std::string>>(values_[i]); }
std::optional<std::vector<std::string>> Args::opt_text_list(size_t i) const {
  if (const auto* v = std::get_if<std::vector<std::string>>(&values_[i])) return *v;
  return std::nullopt;
}
std::vector<TextPair> Args::pair_list(size_t i) const { return std::get<std::vector<TextPair>>(values_[i]); }
std::optional<std::vector<TextPair>> Args::opt_pair_list(size_t i) const {
  if (const auto* v = std::get_if<std::vector<TextPair>>(&values_[i])) return *v;
  return std::nullopt;
}
std::vector<Triple> Args::triple_list(size_t i) const { return std::get<std::vector<Triple>>(values_[i]); }
std::optional<int32_t> Args::opt_int32(size_t i) const {
  if (const auto* v = std::get_if<int64_t>(&values_[i])) return static_cast<int32_t>(*v);
  return std::nullopt;
}

void raise_cannot_convert(PyObject* object, const char* kind_name) {
  // Must run before the TypeError is set, since type_qualname clears the pending exception.
  const std::string name = type_qualname(object);
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", name.c_str(), kind_name);
}

bool convert_text(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) {
    raise_cannot_convert(object, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  // A str with lone surrogates has no UTF-8 form and fails here with the interpreter's
  // UnicodeEncodeError.
  if (data == nullptr) return false;
  // Copies by length, so embedded NULs are kept; the buffer itself belongs to the str object.
  out.assign(data, static_cast<size_t>(size));
  return true;
}

bool convert_bool(PyObject* object, bool& out) {
  // Only the two singletons count as bool, so 1, 0 and other truthy objects are refused.
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  const std::string name = type_attribute(type, "__name__");
  // numpy's scalar is recognized by its type's module and name, which needs no numpy headers.
  if (type_attribute(type, "__module__") == "numpy" && (name == "bool_" || name == "bool")) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  raise_cannot_convert(object, "bool");
  return false;
}

bool convert_int64(PyObject* object, int64_t& out) {
  const long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert_uint64(PyObject* object, uint64_t& out) {
  // PyLong_AsUnsignedLongLong takes only real ints, so __index__ is applied first;
  // PyLong_AsLongLong in convert_int64 does that by itself.
  Ref index(PyNumber_Index(object));
  if (!index) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.object);
  // The largest value, 2**64 - 1, equals the failure signal, so the pending exception decides.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert_float64(PyObject* object, double& out) {
  // Ints are accepted too, and NaN and infinities pass; parse_call is what refuses those.
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert_text_list(PyObject* object, std::vector<std::string>& out) {
  return convert_sequence(object, out, [](PyObject* item, std::string& text) { return convert_text(item, text); });
}

bool convert_path(PyObject* object, std::string& out) { return convert_text(object, out) && refuse_nul(out); }

bool convert_path_list(PyObject* object, std::vector<std::string>& out) {
  return convert_sequence(object, out, [](PyObject* item, std::string& text) { return convert_path(item, text); });
}

bool convert_path_pair_list(PyObject* object, std::vector<TextPair>& out) {
  return convert_sequence(object, out, [](PyObject* item, TextPair& pair) {
    return convert_tuple_of(item, 2) && convert_path(PyTuple_GetItem(item, 0), pair.first) &&
           convert_text(PyTuple_GetItem(item, 1), pair.second);
  });
}

bool convert_pair_list(PyObject* object, std::vector<TextPair>& out) {
  return convert_sequence(object, out, [](PyObject* item, TextPair& pair) {
    return convert_tuple_of(item, 2) && convert_text(PyTuple_GetItem(item, 0), pair.first) &&
           convert_text(PyTuple_GetItem(item, 1), pair.second);
  });
}

// The slots borrow from `args` and `kwargs` and are valid only while those live. An optional
// parameter not given keeps a null slot, which parse_call fills with its default.
bool match_arguments(const CallDescriptor& descriptor, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& slots) {
  const auto& params = descriptor.params;
  const size_t count = params.size();
  size_t required = 0;
  for (const Param& param : params) required += param.required ? 1 : 0;
  const char* name = descriptor.display_name.c_str();

  slots.assign(count, nullptr);
  const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (given > static_cast<Py_ssize_t>(count)) {
    const char* verb = given == 1 ? "was" : "were";
    // With one of two parameters required and three arguments given, the text reads "takes from 1
    // to 2 positional arguments but 3 were given".
    if (required == count) {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", name, count, given, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given", name, required,
                   count, given, verb);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < given; ++i) slots[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      std::string key_text;
      if (PyUnicode_Check(key)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(key, &size);
        if (data == nullptr) return false;
        key_text.assign(data, static_cast<size_t>(size));
      }
      // `count` is one past the last parameter and means that no name matched.
      size_t index = count;
      for (size_t p = 0; p < count; ++p) {
        if (key_text == params[p].name) {
          index = p;
          break;
        }
      }
      if (index == count) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", name, key_text.c_str());
        return false;
      }
      // A filled slot here was taken by a positional argument.
      if (slots[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", name, params[index].name);
        return false;
      }
      slots[index] = value;
    }
  }

  std::vector<const char*> missing;
  for (size_t p = 0; p < count; ++p) {
    if (params[p].required && slots[p] == nullptr) missing.push_back(params[p].name);
  }
  if (!missing.empty()) {
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) {
      // Joins as Python does: two names give 'a' and 'b', three give 'a', 'b', and 'c'.
      if (i > 0) list += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      list += "'";
      list += missing[i];
      list += "'";
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", name, missing.size(),
                 missing.size() == 1 ? "argument" : "arguments", list.c_str());
    return false;
  }

  return true;
}

std::optional<Args> parse_call(const CallDescriptor& descriptor, PyObject* args, PyObject* kwargs) {
  const auto& params = descriptor.params;
  const size_t count = params.size();
  std::vector<PyObject*> slots;  // borrowed
  if (!match_arguments(descriptor, args, kwargs, slots)) return std::nullopt;
  std::vector<Value> values(count);
  for (size_t p = 0; p < count; ++p) {
    // Null means not passed at all. An explicit None is an object and goes through convert_value,
    // which refuses it for kinds that are not optional.
    if (slots[p] == nullptr) {
      values[p] = params[p].fallback;
      continue;
    }
    if (!convert_value(params[p], slots[p], values[p])) {
      wrap_argument_error(params[p].name);
      return std::nullopt;
    }
    // These checks come after the wrapping step, so their ValueErrors carry no "argument" prefix.
    if (params[p].path && !refuse_nul_in_value(values[p])) return std::nullopt;
    if (!refuse_non_finite(params[p], values[p])) return std::nullopt;
  }
  return Args(std::move(values));
}

void wrap_argument_error(const char* name) { wrap_argument_error_impl(name); }

PyObject* message_text(std::string_view text) {
  if (text.empty()) text = "an error that carries no message";
  // A NUL would end the message wherever it is read as a C string.
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\0')
      escaped += "\\x00";
    else
      escaped += c;
  }
  // A byte that is not valid UTF-8, such as 0xff, comes out as the four characters \xff instead of
  // failing the decoding.
  return PyUnicode_DecodeUTF8(escaped.data(), static_cast<Py_ssize_t>(escaped.size()), "backslashreplace");
}

void raise_message(PyObject* type, std::string_view text) {
  PyObject* message = message_text(text);
  if (message == nullptr) return;  // the decoder's own exception stays set
  PyErr_SetObject(type, message);
  // PyErr_SetObject takes its own reference, so this one must still be released.
  Py_DECREF(message);
}

void raise_core_error(const CoreError& error) {
  if (error.kind == ErrorKind::Interrupted) {
    // The signal handler's own exception, set when the check ran.
    if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return;
  }
  raise_message(PyExc_RuntimeError, format_core_error(error));
}

// Meant to run while without_gil has the lock released. On a thread Python already knows,
// PyGILState_Ensure reuses that thread's state, so an exception raised by the handler outlives the
// release and raise_core_error finds it. Python runs signal handlers only in its main thread;
// elsewhere the check finds nothing.
bool interpreter_interrupt_check() {
  PyGILState_STATE state = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(state);
  return raised;
}

namespace {
PyObject* internal_fault_class() {
  // Created on first use and then kept, so repeated raises share one class object that handlers
  // can match.
  static PyObject* cls = PyErr_NewExceptionWithDoc(
      "quilvane_core.InternalFault", "A broken invariant inside the module's native code.", PyExc_BaseException,
      nullptr);
  return cls;
}
}  // namespace

void raise_internal_fault(const char* message) {
  PyObject* cls = internal_fault_class();
  if (cls == nullptr) return;  // the interpreter's own exception stays set
  // The null test must come first: neither indexing nor building a string_view from a null pointer
  // is allowed.
  raise_message(cls, message != nullptr && message[0] != '\0' ? message : "internal fault");
}

}  // namespace quilvane::py
