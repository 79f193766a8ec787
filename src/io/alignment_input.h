// Opening SAM, BAM and CRAM files and their indexes for reading: the one way
// every reader of the run, the fusion steps and the rescue opens them. Only
// regular files are opened (a named pipe is never waited on), and a CRAM is
// decoded without ever reaching the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"

struct htsFile;
struct hts_idx_t;
struct sam_hdr_t;

namespace quilvane {

// Opens `path` with htslib through its own descriptor. A file that is not a
// regular file once links are followed (a named pipe, /dev/stdin, a device, a
// folder) is refused at once with `NotRegularFile` "{path}: not a regular
// file ({what it is}): each BAM is read more than once, so it must be a
// file"; a file that cannot be opened gives `Io` "{path}: {system message}",
// one htslib cannot read `Hts` with the system's message.
//
// A CRAM is decoded with `genome` (a FASTA with its ".fai"; empty for none)
// as its reference. A sequence of the CRAM's header that the genome does not
// hold must come from what stays on this machine: the local file its UR tag
// names, or the local folders of REF_CACHE and REF_PATH; where only a server
// could give it (REF_PATH unset or naming a URL, a UR naming a URL) the file
// is refused with `Configuration` naming the sequence and the remedy.
// The caller closes the file with hts_close.
Result<htsFile*> open_alignment_input(const std::string& path, std::string_view genome);

// Why a CRAM's records may fail to decode: a sequence of its header whose
// bases, where htslib takes them (`genome` where it names the sequence, else
// the local reference cache or REF_PATH file of its M5 checksum), are not
// the ones the CRAM was written with (htslib then reports only a truncated
// record). The cause names the sequence, where its bases came from and what
// to do; nothing when every sequence found matches its checksum.
std::optional<std::string> cram_reference_mismatch(const std::string& path, sam_hdr_t* header,
                                                   std::string_view genome);

// The index htslib would load for an alignment file: "{path}{suffix}", else
// the path without its extension plus the suffix; CSI before BAI or CRAI.
std::optional<std::string> find_alignment_index(const std::string& path);

// The index `index_path` of `file` (opened from `path`), or null: an index
// that is not a regular file once links are followed is never opened, and
// the file is then read as one without an index. The caller frees it with
// hts_idx_destroy.
hts_idx_t* load_alignment_index(htsFile* file, const std::string& path, const std::string& index_path);

// load_alignment_index of the index find_alignment_index finds; null when
// there is none.
hts_idx_t* load_alignment_index(htsFile* file, const std::string& path);

}  // namespace quilvane
