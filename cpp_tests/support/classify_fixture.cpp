/*
 * Turns genes and transcripts written in test code into a GTF text, builds an annotation directory
 * from it with the index builder, and loads that directory into engine states that chains are
 * classified against. The GTF object also keeps the number expected for each name, so a test can
 * compare ids in the results with names. A gene has to be added before its transcripts, and the
 * directory has to be built before an engine is loaded from it. The category annotation is built
 * on first use and then shared, while each load makes its own engine state and interner.
 */
#include "classify_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "classify/transcript_utils.h"
#include "core/strfmt.h"
#include "engine_support.h"
#include "index_build/gtf_to_parquet.h"

namespace classify_fixture {

using namespace quilvane;

// Appends the gene line and remembers its chromosome and strand for the transcripts that follow.
// The name serves as both gene_id and gene_name. Add each name once: a repeat would append a
// second line and give the name a new number.
void GtfText::gene(const std::string& name, const std::string& chromosome, const std::string& strand, int64_t start,
                   int64_t end, const std::string& biotype) {
  genes_[name] = GeneLine{chromosome, strand};
  // The size is read before the subscript inserts the name, so the first gene gets 0 + 1 = 1 and
  // the second gets 2.
  gene_ids_[name] = static_cast<int64_t>(gene_ids_.size()) + 1;
  text_ += strfmt("{}\ttest\tgene\t{}\t{}\t.\t{}\t.\tgene_id \"{}\"; gene_type \"{}\"; gene_name \"{}\";\n", chromosome,
                  start, end, strand, name, biotype, name);
}

// Writes one transcript line spanning the first exon's start to the last exon's end, then one line
// for each exon with the same attributes. The exon list must not be empty, and the gene must
// already have been added, or the lookup throws std::out_of_range.
void GtfText::transcript(const std::string& gene, const std::string& name, const std::vector<Exon>& exons,
                         const std::string& strand) {
  GeneLine line = genes_.at(gene);
  // The override changes a local copy, so later transcripts of the gene still get the gene's own
  // strand.
  if (!strand.empty()) line.strand = strand;
  transcript_ids_[name] = static_cast<int64_t>(transcript_ids_.size()) + 1;
  const std::string attributes = strfmt("gene_id \"{}\"; transcript_id \"{}\"; transcript_name \"{}\";", gene, name, name);
  text_ += strfmt("{}\ttest\ttranscript\t{}\t{}\t.\t{}\t.\t{}\n", line.chromosome, exons.front().start,
                  exons.back().end, line.strand, attributes);
  for (const Exon& exon : exons)
    text_ += strfmt("{}\ttest\texon\t{}\t{}\t.\t{}\t.\t{}\n", line.chromosome, exon.start, exon.end, line.strand,
                    attributes);
}

// ASSERT_TRUE needs a function that returns void, and on failure it leaves only this function, so
// the caller runs on with the failure recorded.
void build_annotation(const GtfText& gtf, const TempDir& dir) {
  const std::string gtf_path = dir.file("annotation.gtf");
  // The temporary stream closes at the end of this statement, so the whole text is on disk before
  // the builder opens the file.
  std::ofstream(gtf_path) << gtf.text();
  const Status built = build_reference_index(gtf_path, "test_build", "test", dir.file("annot"), 0);
  ASSERT_TRUE(built.ok()) << format_core_error(built.error());
}

EngineConfig default_config() { return EngineConfig{}; }

// Throws when loading fails, because the gtest ASSERT macros can't be used in a function that
// returns a value.
EngineState load_engine(const std::string& annot_dir, EngineConfig config) {
  // The interner is made from the id_prefix in the caller's config, so a test that wants another
  // prefix must set it before this call. It replaces any interner the config came with.
  config.interner = new_attribute_interner(config.id_prefix);
  Result<EngineState> state = load_engine_state(annot_dir, std::move(config), "/tmp");
  if (!state.ok()) throw std::runtime_error(format_core_error(state.error()));
  return std::move(state).value();
}

ChainClassification classify(const EngineState& engine, ClassificationOutputs& outputs, const Chain& chain) {
  ReadChain read;
  read.chromosome = chain.chromosome;
  read.positions = chain.positions;
  read.minus = chain.minus;
  read.small_rna = chain.small_rna;
  read.settled_mask = chain.settled_mask;
  read.realigned_mask = chain.realigned_mask;
  return classify_read_chain(read, *engine.index, *engine.registry, outputs);
}

// Copies the texts out of their pointers so that rows compare by content rather than by address.
// Both pointers must be set in every row.
std::vector<RowTriple> row_triples(const std::vector<AnnotationRow>& rows) {
  std::vector<RowTriple> triples;
  for (const AnnotationRow& row : rows) triples.emplace_back(row.id, *row.attribute, *row.value);
  return triples;
}

// chr1 unless said otherwise; exons in genomic order.
GtfText category_gtf() {
  GtfText gtf;
  gtf.gene("GA", "chr1", "+", 1000, 5200);
  gtf.transcript("GA", "TA1", {{1000, 1200}, {2000, 2200}, {3000, 3200}, {4000, 4200}});
  gtf.transcript("GA", "TA2", {{1000, 1200}, {2000, 2200}, {3000, 3200}, {5000, 5200}});
  // TA3 has the same introns as TA1 and differs only in its 3' end, 4300 against 4200; TA2 differs
  // from both in its last intron.
  gtf.transcript("GA", "TA3", {{1000, 1200}, {2000, 2200}, {3000, 3200}, {4000, 4300}});
  gtf.gene("GB", "chr1", "+", 10000, 13200);
  gtf.transcript("GB", "TB1", {{10000, 10200}, {11000, 11200}, {12000, 12200}, {13000, 13200}});
  // Two chains whose middle exon starts 70 bp apart: reads between them are
  // approximate matches of both.
  gtf.gene("GD", "chr1", "+", 20000, 22200);
  gtf.transcript("GD", "TD1", {{20000, 20200}, {21000, 21200}, {22000, 22200}});
  gtf.transcript("GD", "TD2", {{20000, 20200}, {21070, 21200}, {22000, 22200}});
  gtf.gene("GE", "chr1", "-", 30000, 31500);
  // Exons stay in genomic order on the minus strand too, so this transcript's 5' end is 31500 and
  // its 3' end is 30000.
  gtf.transcript("GE", "TE1", {{30000, 30500}, {31000, 31500}});
  gtf.gene("GF", "chr1", "+", 40000, 41000);
  gtf.transcript("GF", "TF1", {{40000, 41000}});
  gtf.gene("GG", "chr1", "+", 50000, 51020);
  gtf.transcript("GG", "TG1", {{50000, 51000}});
  gtf.transcript("GG", "TG2", {{50000, 51020}});
  gtf.gene("GS", "chr1", "+", 60000, 60150, "snRNA");
  gtf.transcript("GS", "TS1", {{60000, 60150}});
  // A small RNA inside the first exon of another gene's transcript.
  gtf.gene("GN", "chr1", "+", 70000, 71500);
  gtf.transcript("GN", "TN1", {{70000, 70500}, {71000, 71500}});
  gtf.gene("GS2", "chr1", "+", 70100, 70250, "snRNA");
  gtf.transcript("GS2", "TS2", {{70100, 70250}});
  gtf.gene("GH", "chr1", "-", 80000, 81200);
  gtf.transcript("GH", "TH1", {{80000, 80200}, {81000, 81200}});
  // TK2's introns are TK1's second and third: TK2 is nested in TK1.
  gtf.gene("GK", "chr1", "+", 90000, 93200);
  gtf.transcript("GK", "TK1", {{90000, 90300}, {91000, 91600}, {92000, 92200}, {93000, 93200}});
  gtf.transcript("GK", "TK2", {{91300, 91600}, {92000, 92200}, {93000, 93200}});
  // Middle exons [101000, 101200] and [101030, 101240]: joining the first
  // one's start to the second one's end is a new exon of known sites.
  gtf.gene("GX", "chr1", "+", 100000, 102200);
  gtf.transcript("GX", "TX1", {{100000, 100200}, {101000, 101200}, {102000, 102200}});
  gtf.transcript("GX", "TX2", {{100000, 100200}, {101030, 101240}, {102000, 102200}});
  // Two vertices 6 bp apart, for the splice-site layers.
  gtf.gene("GV", "chr1", "+", 110000, 110300);
  // The two introns start after 110100 and 110106 and share the exon start at 110200, so only the
  // first site tells the transcripts apart.
  gtf.transcript("GV", "TV1", {{110000, 110100}, {110200, 110300}});
  gtf.transcript("GV", "TV2", {{110000, 110106}, {110200, 110300}});
  return gtf;
}

// Members are initialised in declaration order, so dir must stay declared before annot_dir, which
// takes its path from it.
CategoryAnnotation::CategoryAnnotation() : gtf(category_gtf()), annot_dir(dir.file("annot")) {
  build_annotation(gtf, dir);
}

// The function-local static is built once, on the first call, even when several threads ask for
// it. Tests share it, so it is handed out as const.
const CategoryAnnotation& category_annotation() {
  static const CategoryAnnotation shared;
  return shared;
}

}  // namespace classify_fixture
