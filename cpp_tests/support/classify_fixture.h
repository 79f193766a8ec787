// A small annotation for the classification tests, written as a GTF and
// built into an annotation directory by the index builder, with helpers to
// load it with a given configuration and to classify chains against it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "classify/transcript_classifier.h"
#include "core/engine_config.h"
#include "run/annotation_engine.h"
#include "test_support.h"

namespace classify_fixture {

struct Exon {
  int64_t start;
  int64_t end;
};

// A GTF assembled line by line. Gene and transcript numbers follow the
// order of their first lines, as the index builder numbers them.
class GtfText {
 public:
  void gene(const std::string& name, const std::string& chromosome, const std::string& strand, int64_t start,
            int64_t end, const std::string& biotype = "protein_coding");
  // Exons in genomic order; on the gene's strand unless `strand` is given.
  void transcript(const std::string& gene, const std::string& name, const std::vector<Exon>& exons,
                  const std::string& strand = "");

  const std::string& text() const { return text_; }
  int64_t gene_id(const std::string& name) const { return gene_ids_.at(name); }
  int64_t transcript_id(const std::string& name) const { return transcript_ids_.at(name); }

 private:
  struct GeneLine {
    std::string chromosome;
    std::string strand;
  };
  std::string text_;
  std::map<std::string, GeneLine> genes_;
  std::map<std::string, int64_t> gene_ids_;
  std::map<std::string, int64_t> transcript_ids_;
};

using test_support::TempDir;

// Writes the GTF and builds the annotation directory from it; fails the
// calling test when the build fails.
void build_annotation(const GtfText& gtf, const TempDir& dir);

// The configuration of the engine with its interner following `id_prefix`.
quilvane::EngineConfig default_config();

// Loads the annotation directory into a fresh engine state (empty registry).
quilvane::EngineState load_engine(const std::string& annot_dir, quilvane::EngineConfig config);

struct Chain {
  std::string chromosome;
  std::vector<int64_t> positions;
  bool minus = false;
  uint8_t small_rna = 0;
  uint64_t settled_mask = 0;
  uint64_t realigned_mask = 0;
};

quilvane::ChainClassification classify(const quilvane::EngineState& engine, quilvane::ClassificationOutputs& outputs,
                                       const Chain& chain);

// (id, attribute, value) of each row, in order.
using RowTriple = std::tuple<int64_t, std::string, std::string>;
std::vector<RowTriple> row_triples(const std::vector<quilvane::AnnotationRow>& rows);

// The annotation of the category tests, built once per process:
//   GA (+) TA1..TA3, four exons sharing the first three; GB (+) TB1, four
//   exons; GD (+) TD1/TD2, middle exons starting 70 bp apart; GE (-) TE1;
//   GF (+) TF1 one exon; GG (+) TG1/TG2 one exon, 20 bp apart at the 3' end;
//   GS (+, snRNA) TS1; GN (+) TN1 holding GS2 (+, snRNA) TS2 in its first
//   exon; GH (-) TH1; GK (+) TK1 with TK2 nested; GX (+) TX1/TX2 with
//   overlapping middle exons; GV (+) TV1/TV2 with vertices 6 bp apart.
struct CategoryAnnotation {
  CategoryAnnotation();
  GtfText gtf;
  TempDir dir;
  std::string annot_dir;
};
GtfText category_gtf();
const CategoryAnnotation& category_annotation();

}  // namespace classify_fixture
