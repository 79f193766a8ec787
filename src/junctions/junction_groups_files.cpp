// The pair-HMM model file (read and written) and the junction-group table.
// nlohmann_json stays inside this file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/strfmt.h"
#include "core/text_io.h"
#include "io/json_io.h"
#include "junctions/junction_groups.h"
#include "junctions/junction_groups_internal.h"

namespace quilvane {

namespace {

// Member order as written, so errors name the first bad field of the file.
// The parsed object keeps one value per name, so a repeated field of the
// record is noted while parsing (RepeatedFields).
using Json = nlohmann::ordered_json;

// A field's position here is also its `decode_field` index and its place in the array form, so
// reordering the names changes what an array model file means.
constexpr const char* kFieldNames[] = {"mismatch", "open_ins", "open_del", "extend_ins", "extend_del"};


// What a decoding error says was found.
std::string describe(const Json& value) {
  // The JSON parser stores a non-negative integer as unsigned and a negative one as signed, so 3
  // and -3 arrive through different cases but read alike in the message.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::string: return strfmt("string \"{}\"", value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_integer: return strfmt("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned: return strfmt("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float: return strfmt("floating point `{}`", json_float_text(value.get<double>()));
    default: return "unknown";
  }
}

CoreError decode_error(std::string text) { return CoreError::make(ErrorKind::Configuration, std::move(text)); }

CoreError invalid_type(const Json& found, std::string_view expected) {
  return decode_error(strfmt("invalid type: {}, expected {}", describe(found), expected));
}

CoreError invalid_length(size_t length, std::string_view expected) {
  return decode_error(strfmt("invalid length {}, expected {}", length, expected));
}

// Integers count as numbers, so `1` decodes as 1.0, while a quoted "0.1" or a null is refused. No
// range is checked here; `check_probabilities` does that later.
Result<double> decode_number(const Json& value) {
  if (!value.is_number()) return invalid_type(value, "f64");
  return value.get<double>();
}

Result<std::array<double, kHmmRunClasses>> decode_six(const Json& value) {
  constexpr std::string_view kExpected = "an array of length 6";
  if (!value.is_array()) return invalid_type(value, kExpected);
  std::array<double, kHmmRunClasses> out{};
  for (size_t k = 0; k < value.size(); ++k) {
    // Reached only once the first six elements have decoded, so a wrong type among them is
    // reported before the excess length. Eight numbers give "invalid length 8, expected fewer
    // elements in array"; four leave the loop normally and fail the check below it.
    if (k == kHmmRunClasses) return invalid_length(value.size(), "fewer elements in array");
    QV_ASSIGN_OR_RETURN(out[k], decode_number(value[k]));
  }
  if (value.size() < kHmmRunClasses) return invalid_length(value.size(), kExpected);
  return out;
}

Status decode_field(size_t field, const Json& value, HmmParams& params) {
  switch (field) {
    case 0: {
      QV_ASSIGN_OR_RETURN(params.mismatch, decode_number(value));
      break;
    }
    case 1: {
      QV_ASSIGN_OR_RETURN(params.open_ins, decode_six(value));
      break;
    }
    case 2: {
      QV_ASSIGN_OR_RETURN(params.open_del, decode_six(value));
      break;
    }
    case 3: {
      QV_ASSIGN_OR_RETURN(params.extend_ins, decode_number(value));
      break;
    }
    // Takes index 4, `extend_del`. Both callers pass an index below the number of field names, so
    // no other value gets here.
    default: {
      QV_ASSIGN_OR_RETURN(params.extend_del, decode_number(value));
      break;
    }
  }
  return ok_status();
}

bool is_field_name(std::string_view name) {
  return std::find(std::begin(kFieldNames), std::end(kFieldNames), name) != std::end(kFieldNames);
}

// The first field name given twice in the object that is the whole document,
// and in the object that is the document's "params" member (the last one
// when "params" itself repeats). Names other than the five fields may repeat.
class RepeatedFields {
 public:
  // Each is empty when its object repeated no field. They are filled as objects close, so they are
  // complete only after the parse has finished.
  std::optional<std::string> in_document, in_params;

  // Parser callback that follows nesting with a stack of frames. It returns true for every event,
  // because false would make the parser drop the value from the document.
  bool operator()(int, nlohmann::detail::parse_event_t event, Json& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    switch (event) {
      case Event::object_start: {
        // Decided before the new frame is pushed: an empty stack means the document itself, and
        // one open frame whose latest key is "params" means that member. In {"params": [{...}]}
        // the inner object sees two open frames and is not a record, so its repeated names are
        // ignored.
        const bool record = frames_.empty() || (frames_.size() == 1 && frames_[0].last_name == "params");
        frames_.push_back({true, record, {}, {}, {}});
        break;
      }
      case Event::array_start: frames_.push_back({false, false, {}, {}, {}}); break;
      case Event::key: {
        Frame& frame = frames_.back();
        frame.last_name = parsed.get<std::string>();
        // A second "params" replaces the first in the parsed document, so what was noted about the
        // earlier one must not carry over, even if the new value is not an object and never
        // reaches the code at object end.
        if (frames_.size() == 1 && frame.last_name == "params") in_params.reset();
        // The name is looked up before it is added below, so a first occurrence never matches
        // itself. Once `repeated` is set it stays, which keeps the first repeated field rather
        // than the last.
        if (frame.record && !frame.repeated && is_field_name(frame.last_name) &&
            std::find(frame.names.begin(), frame.names.end(), frame.last_name) != frame.names.end())
          frame.repeated = frame.last_name;
        frame.names.push_back(frame.last_name);
        break;
      }
      case Event::object_end:
      case Event::array_end: {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        // The frame is popped first, so an empty stack now means the document has closed; the only
        // other record frame is "params" directly inside it. The frame was moved out beforehand
        // because popping destroys the stack's element.
        if (frame.record) (frames_.empty() ? in_document : in_params) = std::move(frame.repeated);
        break;
      }
      case Event::value: break;
    }
    return true;
  }

 private:
  // State of one object or array that is still open. An array gets no key events, so its
  // `last_name` stays empty and an object inside a top-level array is never taken for "params".
  struct Frame {
    bool object;
    bool record;  // the document, or its "params" member
    std::vector<std::string> names;
    std::string last_name;
    std::optional<std::string> repeated;
  };
  std::vector<Frame> frames_;
};

// Object form (any member order, other names skipped) or five-element array
// form in field order. `repeated`: a field the object gave twice, refused
// where its value is read.
Result<HmmParams> deserialize_hmm_params(const Json& value, const std::optional<std::string>& repeated) {
  constexpr size_t kFields = std::size(kFieldNames);
  HmmParams params;
  if (value.is_array()) {
    for (size_t k = 0; k < value.size(); ++k) {
      if (k == kFields) return invalid_length(value.size(), "fewer elements in array");
      QV_TRY(decode_field(k, value[k], params));
    }
    if (value.size() < kFields) return invalid_length(value.size(), "struct HmmParams with 5 elements");
    return params;
  }
  if (!value.is_object()) return invalid_type(value, "struct HmmParams");
  bool seen[kFields] = {};
  for (const auto& [name, member] : value.items()) {
    for (size_t k = 0; k < kFields; ++k) {
      if (name != kFieldNames[k]) continue;
      // Refused only when the loop reaches this member, so a bad value in an earlier member is
      // reported first.
      if (repeated && name == *repeated) return decode_error(strfmt("duplicate field `{}`", name));
      QV_TRY(decode_field(k, member, params));
      seen[k] = true;
    }
  }
  // Runs after every present member has decoded, so a wrong type is reported before a missing
  // field. Of several missing fields, the first in `kFieldNames` order is named.
  for (size_t k = 0; k < kFields; ++k)
    if (!seen[k]) return decode_error(strfmt("missing field `{}`", kFieldNames[k]));
  return params;
}

// Every probability must lie in [0, 1]; a value outside, or NaN, would make
// the fit compare NaN likelihoods and pick sites arbitrarily.
Status check_probabilities(const HmmParams& params) {
  // Written as a negated range test because every comparison with NaN is false: NaN fails it just
  // as 1.5 or -0.1 does, while 0 and 1 themselves pass.
  auto bad = [](double value) { return !(value >= 0.0 && value <= 1.0); };
  auto fail = [](const char* field) {
    return decode_error(strfmt("`{}` must be a probability in [0, 1]", field));
  };
  if (bad(params.mismatch)) return fail("mismatch");
  if (std::any_of(params.open_ins.begin(), params.open_ins.end(), bad)) return fail("open_ins");
  if (std::any_of(params.open_del.begin(), params.open_del.end(), bad)) return fail("open_del");
  if (bad(params.extend_ins)) return fail("extend_ins");
  if (bad(params.extend_del)) return fail("extend_del");
  return ok_status();
}

// The output files report the system's message alone: their callers name
// the file.
Status write_file_text(const std::string& path, std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return CoreError::from_errno(errno);
  int error = 0;
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) error = errno != 0 ? errno : EIO;
  // Buffered bytes may reach the system only here, so a full disk can first show up at the close.
  // The close runs even after a failed write, to release the handle, but the earlier error is the
  // one kept.
  if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error != 0) return CoreError::from_errno(error);
  return ok_status();
}

// The same into a file open as `fd`, which stays open.
Status write_descriptor_text(int fd, std::string_view text) {
  // One call may write only part of the text, so the written prefix is cut off and the rest is
  // tried again; an interrupted call is repeated unchanged. Writing starts at the descriptor's
  // current offset and nothing is truncated.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CoreError::from_errno(errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

// Shortest fixed notation that reads back to the same value: 5, 0.5, 0.000000001.
std::string shortest_fixed(double value) {
  // Fixed notation is longest for tiny doubles: a value near 1e-308 needs over 320 characters,
  // which still fits.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return junction_detail::fixed_decimals(value, 17);
  return std::string(buffer, end);
}

}  // namespace

Result<HmmParams> parse_hmm_params(std::string_view json_text) {
  if (std::optional<std::string> beyond = json_bounds_failure(json_text)) return decode_error(*beyond);
  Json document;
  RepeatedFields repeated;
  try {
    // `std::ref` is needed because the parser takes its callback by value; without it the notes
    // would go into a copy and `repeated` would stay empty.
    document = Json::parse(json_text.begin(), json_text.end(), std::ref(repeated));
  } catch (const Json::exception& error) {
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ...",
    // or a number too large for a double.
    std::string_view message = error.what();
    if (const size_t cut = message.find("] "); message.starts_with("[json.exception.") && cut != message.npos)
      message.remove_prefix(cut + 2);
    return decode_error(std::string(message));
  }
  // Once "params" exists it is used whatever its type: {"params": 3} fails with an invalid type
  // and does not fall back to the outer fields. Other members, such as the "source" and
  // "training_pairs" a run writes, are skipped.
  if (document.is_object()) {
    auto params = document.find("params");
    if (params != document.end()) return deserialize_hmm_params(*params, repeated.in_params);
  }
  return deserialize_hmm_params(document, repeated.in_document);
}

Result<HmmParams> read_junction_hmm_model(const std::string& path) {
  auto model_error = [&path](const CoreError& cause) {
    return CoreError::make(ErrorKind::Configuration, strfmt("--junction_hmm_model {}: {}", path, cause.text));
  };
  // The reader's message names the file already.
  Result<std::string> text = read_whole_file(path, kMaxJsonFileBytes);
  if (!text.ok()) return CoreError::make(ErrorKind::Configuration, "--junction_hmm_model " + text.error().text);
  if (!is_valid_utf8(*text)) return model_error(decode_error("stream did not contain valid UTF-8"));
  Result<HmmParams> params = parse_hmm_params(*text);
  if (!params.ok()) return model_error(params.error());
  // The range check belongs to this function, not to `parse_hmm_params`, so a direct caller of the
  // parser can receive 1.5 as a probability.
  if (Status valid = check_probabilities(*params); !valid.ok()) return model_error(valid.error());
  return params;
}

std::string render_junction_hmm_json(const JunctionGroupSet& set) {
  HmmParams params;
  bool given;
  uint64_t training_pairs;
  {
    // The three values are copied under one lock so that they belong together, and the lock is
    // released before the document is built.
    std::shared_lock lock(set.params_lock);
    params = set.params;
    given = set.params_given;
    training_pairs = set.training_pair_count;
  }
  // A null written here does not read back: `decode_number` refuses it as "invalid type: null,
  // expected f64".
  auto number = [](double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr); };
  auto numbers = [&number](const std::array<double, kHmmRunClasses>& values) {
    nlohmann::json list = nlohmann::json::array();
    for (double value : values) list.push_back(number(value));
    return list;
  };
  // nlohmann::json keeps object members sorted by name.
  nlohmann::json document;
  document["params"]["mismatch"] = number(params.mismatch);
  document["params"]["open_ins"] = numbers(params.open_ins);
  document["params"]["open_del"] = numbers(params.open_del);
  document["params"]["extend_ins"] = number(params.extend_ins);
  document["params"]["extend_del"] = number(params.extend_del);
  // Given parameters take precedence over the pair count; without them, a count of 0 means the
  // defaults were left in place.
  document["source"] = given ? "given" : training_pairs > 0 ? "trained" : "default";
  document["training_pairs"] = training_pairs;
  return document.dump(2) + "\n";
}

namespace {

// The group table: one row per candidate site of every fitted group.
std::string render_junction_groups_tsv(JunctionGroupSet& set) {
  std::vector<std::string> names;
  {
    std::shared_lock lock(set.chrom_ids_lock);
    // Turns the name-to-id map into a list indexed by id, so each row can look up its chromosome
    // directly.
    names.resize(set.chrom_ids.size());
    for (const auto& [name, id] : set.chrom_ids)
      if (id < names.size()) names[id] = name;
  }

  std::shared_lock groups_lock(set.groups_lock);
  std::lock_guard fits_lock(set.group_fits_lock);
  // Sorts the shared list in place, which is why the set is not const here and the fits lock must
  // be exclusive. Row order then follows the group index, not the order in which fits were stored.
  std::sort(set.group_fits.begin(), set.group_fits.end(),
            [](const GroupFit& a, const GroupFit& b) { return a.group < b.group; });
  std::string text =
      "group\tchromosome\tintron_start\tintron_end\tannotated\tprior\tweight\treads_aligned\treads_decided\t"
      "reads_elsewhere\n";
  for (const GroupFit& fit : set.group_fits) {
    if (fit.group >= set.groups.size()) continue;
    const JunctionGroup& group = set.groups[fit.group];
    const std::string chromosome = fit.chrom < names.size() ? names[fit.chrom] : std::string();
    for (size_t k = 0; k < group.sites.size(); ++k) {
      // A list shorter than the group's sites yields the fallback instead of a read past its end.
      auto at = [k](const auto& values, auto fallback) { return k < values.size() ? values[k] : fallback; };
      // `reads_elsewhere` belongs to the whole group and is repeated on each of its rows: with
      // three sites and a value of 7, the column shows 7 three times, so it must not be summed
      // over rows.
      text += strfmt("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", fit.group, chromosome, group.sites[k].first,
                     group.sites[k].second, at(group.annotated, uint8_t{0}) ? "true" : "false",
                     shortest_fixed(at(group.priors, 0.0)), junction_detail::fixed_decimals(at(fit.weights, 0.0), 4),
                     at(fit.reads_aligned, 0), at(fit.reads_decided, 0), fit.reads_elsewhere);
    }
  }
  return text;
}

}  // namespace

Status write_junction_outputs(JunctionGroupSet& set, const std::string& json_path, const std::string& tsv_path) {
  // The text is rendered before the file is opened, so an existing file is emptied only once its
  // replacement is ready. If the table then fails, the new JSON stays in place.
  QV_TRY(write_file_text(json_path, render_junction_hmm_json(set)));
  return write_file_text(tsv_path, render_junction_groups_tsv(set));
}

Status write_junction_outputs(JunctionGroupSet& set, int json_fd, int tsv_fd) {
  QV_TRY(write_descriptor_text(json_fd, render_junction_hmm_json(set)));
  return write_descriptor_text(tsv_fd, render_junction_groups_tsv(set));
}

}  // namespace quilvane
