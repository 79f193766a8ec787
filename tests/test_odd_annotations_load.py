"""An annotation directory init_from_gtf writes is one the loads accept,
however odd the GTF: any strand text, empty attributes, repeated ids,
features at position 0. Each is built, loaded by the engine, run over reads
of its own models, and the run loaded as a run database."""
import os

import pytest

import quilvane_core as q
from init_from_gtf_helpers import gtf_line, tuples, write_gtf
from run_helpers import read, run_engine, write_bam


def transcript(gene, tid, strand, exons, chromosome="chr1", extra=""):
    attributes = f'gene_id "{gene}"; transcript_id "{tid}";{extra}'
    return [gtf_line("transcript", exons[0][0], exons[-1][1], strand, attributes, chromosome=chromosome)] + [
        gtf_line("exon", start, end, strand, attributes, chromosome=chromosome) for start, end in exons]


def exons(k):
    """Two exons of the k-th model, apart from every other model's."""
    base = 1000 + 3000 * k
    return [(base, base + 200), (base + 1000, base + 1200)]


STRANDS = ["+", "-", ".", "?", "", "x", "++"]
ODD_GTFS = {
    "strand texts": sum((transcript(f"S{k}", f"S{k}.1", strand, exons(k)) for k, strand in enumerate(STRANDS)), []),
    "empty attributes": [gtf_line("exon", 1000, 1200, "+", ""), gtf_line("exon", 1000, 1200, "+", ";"),
                         gtf_line("exon", 1000, 1200, "+", 'gene_id ""; transcript_id "";')]
    + transcript("E1", "E1.1", "+", exons(0), extra=' gene_name ""; tag "";')
    + transcript("", "E2.1", "+", exons(1)) + transcript("E3", "", "+", exons(2)),
    "repeated ids": transcript("R", "R.1", "+", exons(0)) + transcript("R2", "R.1", "+", exons(1))
    + transcript("R", "R.2", "-", exons(2), chromosome="chr2") + transcript("R", "R.1", "+", exons(0))
    + [gtf_line("gene", 1000, 2200, "+", 'gene_id "R";')] * 2,
    "position 0": transcript("Z", "Z.1", "+", [(0, 100), (500, 600)])
    + transcript("Z1", "Z1.1", "-", [(1, 1), (300, 300)]) + transcript("Z2", "Z2.1", "+", [(0, 0)]),
}


@pytest.mark.parametrize("case", list(ODD_GTFS))
def test_an_odd_annotation_builds_into_a_directory_the_loads_accept(case, tmp_path):
    annot = str(tmp_path / "annot")
    q.init_from_gtf(write_gtf(tmp_path, ODD_GTFS[case]), "b", "odd", annot)
    if case == "strand texts":
        # The reference tables keep the GTF's strand text as written.
        assert [strand for (strand,) in tuples(annot, "genes.parquet", "strand")] == STRANDS
        assert {strand for (strand,) in tuples(annot, "vertex_2_gene.parquet", "strand")} == set(STRANDS)
    q.QuilvaneEngine(annot, {}, str(tmp_path / "unused"))
    reads = []
    for tid, chromosome, positions, strand in tuples(annot, "hyperedges.parquet", "transcript_id", "chromosome",
                                                     "positions", "strand"):
        blocks = [(max(positions[i], 1), max(positions[i + 1], 1)) for i in range(0, len(positions) - 1, 2)]
        reads.append(read(f"r{tid}", blocks, strand="-" if strand == "-" else "+", chromosome=chromosome))
    results = tmp_path / "results"
    run_engine(annot, results, [(write_bam(tmp_path / "reads.bam", reads), "d")])
    handle = q.post_load_db(annot, str(results))
    try:
        q.post_summarize(handle, str(tmp_path / "s"))
    finally:
        q.post_free_db(handle)
    assert os.path.exists(tmp_path / "s_quilvane_summary.tsv")
