// Attribute values of the GTF files the steps write.
#pragma once

#include <string>
#include <string_view>

namespace quilvane {

// Appends an attribute value so that common GTF readers take it whole: a
// quote, semicolon, backslash or percent sign as %22, %3B, %5C or %25 (GTF
// has no escape, and readers end a value at the first quote or semicolon),
// and tab, LF and CR, which no GTF line can hold, as %09, %0A and %0D.
// init_from_gtf decodes the first four.
void append_gtf_value(std::string& out, std::string_view value);

// The value as append_gtf_value writes it.
std::string gtf_value(std::string_view value);

}  // namespace quilvane
