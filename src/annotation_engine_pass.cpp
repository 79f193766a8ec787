// The per-BAM pass: one dataset's alignment file read into read records and
// handed to batch annotation.
#include "annotation_engine.h"
#include "strfmt.h"

namespace quilvane {

namespace {

// Without a genome: the whole file on the calling thread, one batch, no
// strand evidence, corrections, segments or summary lines.
Status process_bam_sequential(const std::string& bam_path, BatchContext& context) {
  QV_ASSIGN_OR_RETURN(BamFileTargets targets, open_bam_file(bam_path));
  QV_ASSIGN_OR_RETURN(std::vector<ReadRecord> reads, load_read_records(targets, context.engine.config));
  // The CIGAR texts play no part in annotation; releasing them first leaves
  // their memory to the annotation of the batch.
  for (ReadRecord& read : reads) std::string().swap(read.cigar);
  return annotate_batch(context, std::move(reads));
}

}  // namespace

Status process_bam(const std::string& bam_path, BatchContext& context) {
  // The threaded pass with alignment corrections reads BAM files against a
  // genome; until it is built a run with a genome is refused rather than
  // silently read without the genome.
  if (context.engine.genome_path)
    return CoreError::make(ErrorKind::Configuration,
                           strfmt("genome_fasta is set ({}), but this build reads alignments only without a "
                                  "genome; leave genome_fasta out of the configuration",
                                  *context.engine.genome_path));
  return process_bam_sequential(bam_path, context);
}

}  // namespace quilvane
