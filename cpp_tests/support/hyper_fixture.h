// A run database built in memory for the read-hypergraph tests: models with
// their chains and strand, and observed reads credited to them.
#pragma once

#include <string>
#include <vector>

#include "quant/hyper_core.h"

namespace hyper_fixture {

struct RunDb {
  quilvane::PostDB db;

  // A model whose chain is stored in the database, with an exon edge of its strand.
  void model(int64_t id, bool plus, std::vector<int64_t> chain, const std::string& chromosome = "chr1") {
    quilvane::PostTranscript transcript;
    transcript.transcript_id = id;
    transcript.gene_id = 100 + id;
    transcript.start_exon = 1000 + id;
    transcript.end_exon = 1000 + id;
    transcript.chromosome = chromosome;
    db.transcript_index[id] = db.transcripts.size();
    db.transcripts.push_back(transcript);
    quilvane::PostEdge edge;
    edge.edge_id = 1000 + id;
    edge.strand = plus ? "+" : "-";
    db.edges.push_back(edge);
    db.model_chains[id] = std::move(chain);
  }

  quilvane::PostObservedRead& read(int64_t transcript_id, bool plus, int64_t start, int64_t end,
                                   const std::string& chromosome = "chr1") {
    quilvane::PostObservedRead read;
    read.transcript_id = transcript_id;
    read.chromosome = quilvane::intern_text(db.observed_texts, chromosome);
    read.strand = quilvane::intern_text(db.observed_texts, plus ? "+" : "-");
    read.start_pos = start;
    read.end_pos = end;
    db.observed_reads.push_back(read);
    return db.observed_reads.back();
  }
};

// Chains given as intron lists: chain 0 stays empty, the others follow.
inline quilvane::ReadChains chains_of(const std::vector<std::vector<quilvane::Intron>>& chains,
                                      std::vector<uint32_t> read_chain) {
  quilvane::ReadChains out;
  for (const auto& chain : chains) {
    out.introns.insert(out.introns.end(), chain.begin(), chain.end());
    out.chain_starts.push_back(out.introns.size());
  }
  out.read_chain = std::move(read_chain);
  return out;
}

}  // namespace hyper_fixture
