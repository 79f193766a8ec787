// The file names of the two directories of tables: the annotation directory
// that init_from_gtf writes and the engine loads, and the results directory
// that a run writes and the run database loads. Each table family's schema,
// rows, writer and reader sit in a unit of their own beside this contract:
// model_tables.h (locations, edges, genes, transcripts, hyperedges, vertex to
// gene, gene starts and ends, regions, and the novel forms), annotation_rows.h
// (gene and transcript annotations, annotations), observed_table.h and
// observed_spill.h (observed and its spill, read decisions), end_variants.h
// and chimeric_segments.h. Every writer and reader takes the names from here.
#pragma once

#include "outputs/run_stamp.h"

namespace quilvane {

namespace annotation_files {
inline constexpr const char* kLocations = "locations.parquet";
inline constexpr const char* kEdges = "edges.parquet";
inline constexpr const char* kGenes = "genes.parquet";
inline constexpr const char* kTranscripts = "transcripts.parquet";
inline constexpr const char* kHyperedges = "hyperedges.parquet";
inline constexpr const char* kVertexGenes = "vertex_2_gene.parquet";
inline constexpr const char* kGeneStarts = "gene_starts.parquet";
inline constexpr const char* kGeneEnds = "gene_ends.parquet";
inline constexpr const char* kCounters = "counters.json";
inline constexpr const char* kGeneAnnotations = "gene_annotations.parquet";
inline constexpr const char* kTranscriptAnnotations = "transcript_annotations.parquet";
inline constexpr const char* kUtrRegions = "utr_regions.parquet";
inline constexpr const char* kExonIntronRegions = "exon_intron_regions.parquet";

inline constexpr const char* kAll[] = {
    kLocations, kEdges,      kGenes,           kTranscripts,           kHyperedges, kVertexGenes,       kGeneStarts,
    kGeneEnds,  kCounters,   kGeneAnnotations, kTranscriptAnnotations, kUtrRegions, kExonIntronRegions,
};
}  // namespace annotation_files

namespace results_files {
inline constexpr const char* kAnnotations = "annotations.parquet";
inline constexpr const char* kQuantReads = "quant_reads.parquet";
inline constexpr const char* kChimericSegments = "chimeric_segments.parquet";
inline constexpr const char* kEndVariants = "end_variants.parquet";
inline constexpr const char* kSmallRnaTranscripts = "small_rna_transcripts.json";
inline constexpr const char* kObserved = "observed.parquet";
inline constexpr const char* kObservedSpill = "observed.spill.parquet";
inline constexpr const char* kAbundance = "abundance.parquet";
inline constexpr const char* kNovelGenes = "novel_genes.parquet";
inline constexpr const char* kNovelTranscripts = "novel_transcripts.parquet";
inline constexpr const char* kNovelHyperedges = "novel_hyperedges.parquet";
inline constexpr const char* kNovelEdges = "novel_edges.parquet";
inline constexpr const char* kNovelLocations = "novel_locations.parquet";
inline constexpr const char* kCounters = "counters.json";  // read when present; a run writes none
inline constexpr const char* kReferenceEndSupport = "reference_end_support.tsv";
inline constexpr const char* kReadDecisions = "read_decisions.tsv";
inline constexpr const char* kChainAssignment = "chain_assignment.tsv";  // appended to across runs
inline constexpr const char* kRunStamp = kRunStampFile;  // the run's identifier (outputs/run_stamp.h)

// Every file of a run's results: what a new run replaces as a whole. The
// chain trace is not among them: runs append to it.
inline constexpr const char* kAll[] = {
    kAnnotations, kQuantReads,       kChimericSegments, kEndVariants, kSmallRnaTranscripts,
    kObserved,    kObservedSpill,    kAbundance,        kNovelGenes,  kNovelTranscripts,
    kNovelHyperedges, kNovelEdges,   kNovelLocations,   kReferenceEndSupport, kReadDecisions,
    kRunStamp,
};
}  // namespace results_files

}  // namespace quilvane
