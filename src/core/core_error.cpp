/*
 * Creates I/O errors from errno values, turns an error into its message by kind, and substitutes
 * one piece of text for another inside an error. Formatting adds the kind's prefix only on output,
 * so the stored text stays bare and substitution works on that text alone.
 */
#include "core/core_error.h"

#include <cstring>

namespace quilvane {

CoreError CoreError::from_errno(int error_number) {
  return {ErrorKind::Io, std::strerror(error_number)};
}

CoreError CoreError::from_errno(int error_number, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += std::strerror(error_number);
  return {ErrorKind::Io, std::move(text)};
}

std::string format_core_error(const CoreError& error) {
  const char* prefix = "";
  switch (error.kind) {
    case ErrorKind::BamSamIo: prefix = "BAM/SAM I/O error: "; break;
    case ErrorKind::ParquetIo: prefix = "Parquet I/O error: "; break;
    case ErrorKind::InvalidStrand: prefix = "Invalid strand: "; break;
    case ErrorKind::InvalidPositionType:
      return "Invalid position type: " + error.text + ". Expected 'start' or 'end'";
    case ErrorKind::DatabaseIntegrity: prefix = "Database integrity error: "; break;
    case ErrorKind::Configuration: prefix = "Configuration error: "; break;
    case ErrorKind::ReadQc: prefix = "Read QC failure: "; break;
    // The stored text is ignored for this kind.
    case ErrorKind::NoMatchingGene: return "No matching gene found for transcript";
    case ErrorKind::Arrow: prefix = "Arrow error: "; break;
    case ErrorKind::Parquet: prefix = "Parquet IO error: "; break;
    case ErrorKind::Io:
    case ErrorKind::FileTooLarge:
    case ErrorKind::NotRegularFile: prefix = "IO error: "; break;
    case ErrorKind::Hts: prefix = "HTS error: "; break;
    // The text stands alone here, without a prefix.
    case ErrorKind::ParquetFile: prefix = ""; break;
    case ErrorKind::Interrupted: prefix = "Interrupted: "; break;
  }
  return prefix + error.text;
}

CoreError shown_in_place(CoreError error, std::string_view written, std::string_view shown) {
  // An empty search string matches at every position, so the loop below would never end.
  if (written.empty() || written == shown) return error;
  std::string& text = error.text;
  // Searching resumes after the inserted text, since it may contain the searched one: replacing
  // "a.bam" with "in/a.bam" at 0 continues from 8.
  for (size_t at = text.find(written); at != std::string::npos; at = text.find(written, at + shown.size()))
    text.replace(at, written.size(), shown);
  return error;
}

}  // namespace quilvane
