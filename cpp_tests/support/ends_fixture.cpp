/*
 * Builds the inputs of the transcript-end tests from short descriptions: site maps from counted
 * positions, compact reads with their dataset ranges, and an annotation of two genes on opposite
 * strands. The reads and ranges of a list grow together, so they should be added through its add
 * method. The annotation goes through a GTF file and the index builder on first use, then stays
 * loaded for the rest of the process. Helpers for capturing stderr and reading whole files let
 * tests check what was printed or written.
 */
#include "ends_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "core/attribute_interner.h"
#include "core/strfmt.h"
#include "index_build/gtf_to_parquet.h"

namespace ends_fixture {

using namespace quilvane;

// Each site becomes one entry for each of its reads, so (500, 3, 1) adds (500, 1) three times. A
// site with 0 reads adds nothing.
SiteMap site_map(const std::vector<Site>& sites) {
  std::vector<std::pair<int64_t, uint32_t>> ends;
  for (const auto& [position, reads, dataset] : sites)
    for (uint64_t k = 0; k < reads; ++k) ends.emplace_back(position, dataset);
  return SiteMap::from_ends(std::move(ends));
}

// Appends identical copies that differ only in read_idx, which is the read's place in the list.
void ReadList::add(const ReadSpec& spec, uint64_t copies) {
  for (uint64_t k = 0; k < copies; ++k) {
    CompactRead read;
    read.set_dataset(interned_name(spec.dataset));
    read.set_chromosome(interned_name(spec.chromosome));
    read.set_strand(spec.strand);
    read.set_start_pos(spec.start);
    read.set_end_pos(spec.end);
    read.set_polya_length(spec.polya_length);
    read.set_polya_softclip(spec.polya_softclip);
    read.set_fraction_as(spec.fraction_as);
    read.set_n_exons(spec.n_exons);
    read.transcript_id = spec.transcript_id;
    read.hint_flags = spec.hint_flags;
    read.set_long_three_prime_clip(spec.long_three_prime_clip);
    read.set_internal_priming(spec.internal_priming);
    read.read_idx = static_cast<uint32_t>(reads.size());
    // A range opens empty at the next read's index, and its end moves past each read pushed, so
    // ranges are half-open. Only the last range is compared: adding d1, d2 and d1 again gives
    // three ranges, not two.
    if (ranges.empty() || ranges.back().dataset != spec.dataset)
      ranges.push_back(DatasetRange{spec.dataset, reads.size(), reads.size()});
    reads.push_back(read);
    ranges.back().end = reads.size();
  }
}

const Annotation& annotation() {
  // The object is held by a pointer that is not deleted, so it stays valid until the process ends.
  // If the build throws, the static remains uninitialised and the next call tries again.
  static Annotation* built = [] {
    auto* annotation = new Annotation;
    const std::string gtf_path = annotation->dir.file("annotation.gtf");
    std::ostringstream gtf;
    auto line = [&](const char* chromosome, const char* kind, int64_t start, int64_t end, const char* strand,
                    const std::string& attributes) {
      gtf << strfmt("{}\ttest\t{}\t{}\t{}\t.\t{}\t.\t{}\n", chromosome, kind, start, end, strand, attributes);
    };
    line("chr1", "gene", 1000, 5000, "+", "gene_id \"G1\"; gene_type \"protein_coding\"; gene_name \"G1\";");
    const std::string t1 = "gene_id \"G1\"; transcript_id \"T1\"; transcript_name \"T1\";";
    line("chr1", "transcript", 1000, 5000, "+", t1);
    line("chr1", "exon", 1000, 1200, "+", t1);
    line("chr1", "exon", 4000, 5000, "+", t1);
    line("chr1", "gene", 20000, 30000, "-", "gene_id \"G2\"; gene_type \"protein_coding\"; gene_name \"G2\";");
    const std::string t2 = "gene_id \"G2\"; transcript_id \"T2\"; transcript_name \"T2\";";
    // On the minus strand the 5' end is the higher coordinate: T2 starts at 30000 and ends at
    // 20000.
    line("chr1", "transcript", 20000, 30000, "-", t2);
    line("chr1", "exon", 20000, 21000, "-", t2);
    line("chr1", "exon", 29000, 30000, "-", t2);
    // The temporary stream is flushed and closed by the end of this statement, before the builder
    // reads the file.
    std::ofstream(gtf_path) << gtf.str();
    annotation->annot_dir = annotation->dir.file("annot");
    const Status status = build_reference_index(gtf_path, "test_build", "test", annotation->annot_dir, 0);
    if (!status.ok()) throw std::runtime_error(format_core_error(status.error()));
    Result<std::shared_ptr<AnnotationIndex>> index = load_annotation_index(annotation->annot_dir, EngineConfig{}, false);
    if (!index.ok()) throw std::runtime_error(format_core_error(index.error()));
    annotation->index = std::move(index).value();
    return annotation;
  }();
  return *built;
}

// gtest allows one stderr capture at a time, so two of these objects must not overlap.
StderrCapture::StderrCapture() { testing::internal::CaptureStderr(); }
// Ends the capture and returns its text, so call it once for each object.
std::string StderrCapture::take() {
  taken_ = true;
  return testing::internal::GetCapturedStderr();
}
// Ends a capture that was not taken, so that stderr is restored and a later test can start its
// own.
StderrCapture::~StderrCapture() {
  if (!taken_) testing::internal::GetCapturedStderr();
}

// Reads in binary mode so the bytes come back unchanged. A file that can't be opened gives an
// empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace ends_fixture
