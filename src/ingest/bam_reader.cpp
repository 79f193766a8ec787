// Record access over htslib: a record's fields and views, and its
// auxiliary tags.
#include "ingest/bam_reader.h"

#include <htslib/sam.h>

#include <cstring>

namespace quilvane {

// Converts between text or htslib records and the views the ingestion units use. Packing makes
// owned bytes in the nibble layout that SequenceView::base reads back, while the record functions
// copy no bases, CIGAR entries or tag values and return pointers into the record's own buffer.
std::vector<uint8_t> pack_sequence(std::string_view bases) {
  std::vector<uint8_t> packed((bases.size() + 1) / 2, 0);
  for (size_t i = 0; i < bases.size(); ++i) {
    const uint8_t code = seq_nt16_table[static_cast<unsigned char>(bases[i])];
    // Even indexes shift by 4 into the high nibble, odd ones by 0: "ACG" (codes 1, 2, 4) packs to
    // 0x12 0x40.
    packed[i >> 1] |= static_cast<uint8_t>(code << ((~i & 1) << 2));
  }
  return packed;
}


RecordFields record_fields(const bam1_t& record) {
  RecordFields fields;
  fields.tid = record.core.tid;
  fields.pos0 = record.core.pos;
  fields.flag = record.core.flag;
  fields.mapq = record.core.qual;
  fields.query_name = std::string_view(bam_get_qname(&record));
  fields.cigar = CigarView(bam_get_cigar(&record), record.core.n_cigar);
  fields.sequence = SequenceView{bam_get_seq(&record), record.core.l_qseq};
  return fields;
}

void find_aux_tags(const bam1_t& record, std::span<const char* const> tags, std::span<const uint8_t*> found) {
  // Cleared first, so every early return leaves unmatched tags null.
  for (const uint8_t*& slot : found) slot = nullptr;
  const uint8_t* at = bam_get_aux(&record);
  const uint8_t* end = record.data + record.l_data;
  size_t missing = tags.size();
  // A field needs at least two tag letters and a type byte.
  while (missing > 0 && end - at >= 3) {
    const uint8_t* type = at + 2;
    for (size_t i = 0; i < tags.size(); ++i) {
      // The null test keeps the first occurrence; `found` must be at least as long as `tags`.
      if (found[i] == nullptr && at[0] == static_cast<uint8_t>(tags[i][0]) && at[1] == static_cast<uint8_t>(tags[i][1])) {
        found[i] = type;
        --missing;
      }
    }
    const uint8_t* value = type + 1;
    size_t size;
    switch (*type) {
      case 'A': case 'c': case 'C': size = 1; break;
      case 's': case 'S': size = 2; break;
      case 'i': case 'I': case 'f': size = 4; break;
      case 'd': size = 8; break;
      case 'Z':
      case 'H': {
        const void* nul = std::memchr(value, 0, static_cast<size_t>(end - value));
        if (nul == nullptr) return;
        // The terminating NUL counts, so an empty string takes 1 byte.
        size = static_cast<size_t>(static_cast<const uint8_t*>(nul) - value) + 1;
        break;
      }
      case 'B': {
        if (end - value < 5) return;
        size_t element;
        switch (value[0]) {
          case 'c': case 'C': element = 1; break;
          case 's': case 'S': element = 2; break;
          case 'i': case 'I': case 'f': element = 4; break;
          default: return;
        }
        uint32_t count;
        std::memcpy(&count, value + 1, 4);
        // Subtype byte plus 4-byte count, then the elements: three 's' values take 5 + 2 * 3 = 11
        // bytes.
        size = 5 + element * count;
        break;
      }
      default:
        return;
    }
    // Checked before advancing, so `at` never passes `end`.
    if (static_cast<size_t>(end - value) < size) return;
    at = value + size;
  }
}


}  // namespace quilvane
