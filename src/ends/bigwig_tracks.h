// BigWig copies of the end-count tracks written in-process with libBigWig,
// for machines without the external converter. libBigWig's headers stay in
// bigwig_tracks.cpp, which loads the library when it first writes a file; the
// unit reads the two files it is given and writes one. The line loop over the
// text of such a file is shared with the reader of the FASTA index.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.h"

namespace quilvane {

// Calls `on_line(text, number)` for every line of `content`, numbered from 1,
// without its line feed and a carriage return before it (an empty line
// too); stops at the first error.
Status for_each_line(std::string_view content, const std::function<Status(std::string_view, uint64_t)>& on_line);

// Loads libBigWig once for the process, by its soname and then by its
// unversioned name; a library that cannot be loaded fails every call with
// `Io` "libBigWig could not be loaded: {}" and the loader's reason for each
// name tried.
Status load_bigwig_library();

// The names load_bigwig_library tries, in place of the built-in ones; only
// before the first load (a test makes the library impossible to find).
void set_bigwig_library_names(std::vector<std::string> names);

// Writes `bigwig_path` from a bedGraph file ("{chrom}\t{start}\t{end}\t{value}"
// lines, 0-based half-open) and the chrom.sizes file the external converter
// is given: the same intervals and values, the values held as 32-bit floats
// as the format stores them. The header lists every chromosome of chrom.sizes
// by its name's bytes, as the converter orders them. A chromosome missing from
// chrom.sizes, an interval past its chromosome's end, overlapping intervals or
// a line that does not parse fail with `Io` naming the file and line, and a
// library that cannot be loaded as load_bigwig_library does. The file is
// closed (index, zoom levels and header written) and then opened for reading
// (header, chromosomes and index) and must end in the closing magic number:
// one that does not, as on a full disk, fails with `Io` naming it and the
// system's reason. A BigWig file begun is removed on every failure.
Status write_bigwig_from_bedgraph(const std::string& bedgraph_path, const std::string& chrom_sizes_path,
                                  const std::string& bigwig_path);

}  // namespace quilvane
