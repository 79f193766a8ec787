/*
 * Percent-encodes seven characters of an attribute value in one pass and copies every other byte
 * unchanged, multi-byte UTF-8 included.
 */
#include "core/gtf_values.h"

namespace quilvane {

void append_gtf_value(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '"': out += "%22"; break;
      // Escaping the percent sign keeps decoding unambiguous: a literal "%22" becomes "%2522".
      case '%': out += "%25"; break;
      case ';': out += "%3B"; break;
      case '\\': out += "%5C"; break;
      case '\t': out += "%09"; break;
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      default: out += c;
    }
  }
}

std::string gtf_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_gtf_value(out, value);
  return out;
}

}  // namespace quilvane
