"""An annotation directory init_from_gtf writes is one the loads accept,
however odd the GTF: any strand text, empty attributes, repeated ids,
features at position 0, and the shapes real annotations have (exons on both
strands, a transcript line on another strand than its exons, one gene id on
two chromosomes, transcript lines without exons, exon lines before their
transcript line). Each is built, loaded by the engine, run over reads on its
own models, and the run loaded as a run database and taken through every
post step."""
import os

import pytest

import quilvane_core as q
from init_from_gtf_helpers import gtf_line, tuples, write_gtf
from run_helpers import outputs_of, read, run_engine, write_bam


def transcript(gene, tid, strand, exons, chromosome="chr1", extra="", exon_strands=None, exon_chromosome=None,
               line_first=True):
    """A transcript line and its exon lines; `exon_strands` (one text per
    exon) and `exon_chromosome` give the exon lines other values than the
    transcript line's, `line_first` False puts the transcript line last."""
    attributes = f'gene_id "{gene}"; transcript_id "{tid}";{extra}'
    line = gtf_line("transcript", exons[0][0], exons[-1][1], strand, attributes, chromosome=chromosome)
    exon_lines = [gtf_line("exon", start, end, exon_strands[i] if exon_strands else strand, attributes,
                           chromosome=exon_chromosome or chromosome) for i, (start, end) in enumerate(exons)]
    return [line] + exon_lines if line_first else exon_lines + [line]


def exons(k):
    """Two exons of the k-th model, apart from every other model's."""
    base = 1000 + 3000 * k
    return [(base, base + 200), (base + 1000, base + 1200)]


STRANDS = ["+", "-", ".", "?", "", "x", "++"]
THREE_EXONS = [(1000, 1200), (2000, 2200), (3000, 3200)]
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
    "exons on both strands": transcript("B", "B.1", "+", THREE_EXONS, exon_strands="+-+")
    + transcript("B", "B.2", "-", exons(2), exon_strands="+-"),
    # As spike-in sets write antisense models: the line on the gene's strand.
    "transcript line on another strand than its exons": [gtf_line("gene", 1000, 5200, "+", 'gene_id "A";')]
    + transcript("A", "A.1", "+", exons(0), exon_strands="--") + transcript("A", "A.2", "-", exons(1), exon_strands="++")
    + transcript("A", "A.3", "+", [(1000, 1200), (5000, 5200)]),
    # Repeated gene lines of one id, as where gene ids are names (X and Y, alternate contigs).
    "one gene id on two chromosomes and both strands": [gtf_line("gene", 1000, 3400, "+", 'gene_id "G";')]
    + transcript("G", "G.1", "+", [(1000, 1200), (2000, 2200), (3000, 3400)])
    + transcript("G", "G.2", "+", THREE_EXONS[1:], chromosome="chr2")
    + [gtf_line("gene", 2000, 8200, "-", 'gene_id "G";', chromosome="chr2")]
    + transcript("G", "G.3", "-", exons(2), chromosome="chr2") + transcript("G", "G.4", "-", exons(2)),
    # One without exon lines, one whose exon lines lie on another chromosome
    # (passed over: one chain cannot cross chromosomes), among models with exons.
    "transcript lines without exons inside a gene with others": [gtf_line("gene", 1000, 3500, "+", 'gene_id "N";')]
    + [gtf_line("transcript", 1500, 3500, "+", 'gene_id "N"; transcript_id "N.0";')]
    + transcript("N", "N.1", "+", THREE_EXONS) + transcript("N", "N.2", "+", [(1600, 1700), (3000, 3450)],
                                                            exon_chromosome="chr2")
    + transcript("N", "N.3", "+", THREE_EXONS[1:]),
    "exon lines before their transcript line": transcript("X", "X.1", "+", exons(0), line_first=False)
    + transcript("X", "X.2", "-", exons(1), line_first=False)
    + transcript("X", "X.3", "+", exons(2), exon_strands="--", line_first=False),
}
# Reads beside the ones on each model, (name, blocks, chromosome): ends
# beyond the model's own and near the ends of a transcript without exons,
# which are no vertices, or of the gene's model on the other chromosome.
EXTRA_READS = {
    "one gene id on two chromosomes and both strands": [
        ("g0", [(1010, 2200), (3000, 3200)], "chr2"), ("g1", [(2000, 2200), (3000, 3410)], "chr2"),
        ("g2", [(1010, 1200), (2000, 2200), (3000, 3200)], "chr2")],
    "transcript lines without exons inside a gene with others": [
        ("n0", [(1510, 2200), (3000, 3200)], "chr1"), ("n1", [(1000, 1200), (2000, 2200), (3000, 3490)], "chr1"),
        ("n2", [(1450, 1700), (2000, 2200), (3000, 3200)], "chr1"), ("n3", [(1490, 1700)], "chr1")],
}
SHIFT = 20


def reads_on_models(annot, case):
    """Per model, a read on its exons and one whose ends lie SHIFT bases
    inside them; the case's own reads besides."""
    reads = []
    for tid, chromosome, positions, strand in tuples(annot, "hyperedges.parquet", "transcript_id", "chromosome",
                                                     "positions", "strand"):
        if not positions:
            continue
        blocks = sorted((max(min(positions[i], positions[i + 1]), 1), max(positions[i], positions[i + 1], 1))
                        for i in range(0, len(positions) - 1, 2))
        on = "-" if strand == "-" else "+"
        reads.append(read(f"r{tid}", blocks, strand=on, chromosome=chromosome))
        inside = [list(block) for block in blocks]
        inside[0][0] += SHIFT
        inside[-1][1] -= SHIFT
        if all(end - start >= SHIFT for start, end in inside):
            reads.append(read(f"i{tid}", [tuple(block) for block in inside], strand=on, chromosome=chromosome))
    reads += [read(name, blocks, chromosome=chromosome) for name, blocks, chromosome in EXTRA_READS.get(case, [])]
    return reads


def every_post_step(annot, results, out):
    """Loads the run and takes it through every post step; the tables and
    texts they write."""
    os.makedirs(out)
    handle = q.post_load_db(annot, str(results))
    try:
        q.post_hyper_fits(handle, os.path.join(out, "fits.parquet"))
        q.post_split_annotated_forms(handle)
        whitelist = q.post_filter(handle, os.path.join(out, "whitelist.txt"), min_count=0,
                                  quant_requires_end_support=False)
        q.post_reclaim_annotated_records(handle, whitelist)
        q.post_hypergraph(handle, os.path.join(out, "run"), whitelist_file=whitelist, min_reads=1.0)
        q.post_abundance(handle, os.path.join(out, "run"), "b", whitelist_file=whitelist)
        q.post_summarize(handle, os.path.join(out, "run"))
        q.post_gtf(handle, os.path.join(out, "run"), "b", whitelist_file=whitelist)
        q.post_gtf(handle, os.path.join(out, "all"), "b")
        q.post_read_annot(handle, os.path.join(out, "run"), "b", whitelist_file=whitelist)
    finally:
        q.post_free_db(handle)
    outputs = outputs_of(out)
    return outputs


def gtf_rows(text, feature):
    """(chromosome, strand, start, end) of the lines of that feature."""
    out = []
    for line in text.splitlines():
        fields = line.split("\t")
        if len(fields) >= 9 and fields[2] == feature:
            out.append((fields[0], fields[6], int(fields[3]), int(fields[4])))
    return out


@pytest.mark.parametrize("case", list(ODD_GTFS))
def test_an_odd_annotation_builds_runs_loads_and_passes_every_post_step(case, tmp_path):
    annot = str(tmp_path / "annot")
    q.init_from_gtf(write_gtf(tmp_path, ODD_GTFS[case]), "b", "odd", annot)
    q.QuilvaneEngine(annot, {}, str(tmp_path / "unused"))
    reads = reads_on_models(annot, case)
    results = tmp_path / "results"
    assert run_engine(annot, results, [(write_bam(tmp_path / "reads.bam", reads), "d")]) == {"status": "success"}
    # A chain never leaves its chromosome: every edge a run adds joins two
    # vertices of one.
    chromosome_of = {vertex: chromosome for name, directory in (("locations", annot), ("novel_locations", results))
                     for vertex, chromosome in tuples(directory, f"{name}.parquet", "location_id", "chromosome")}
    for v1, v2 in tuples(results, "novel_edges.parquet", "v1", "v2"):
        assert v1 in chromosome_of and v2 in chromosome_of and chromosome_of[v1] == chromosome_of[v2], (v1, v2)
    outputs = every_post_step(annot, results, str(tmp_path / "out"))
    assert outputs["run_quilvane_summary.tsv"]
    CHECKS.get(case, lambda annot, outputs: None)(annot, outputs)


def check_strand_texts(annot, outputs):
    # The reference tables keep the GTF's strand text as written.
    assert [strand for (strand,) in tuples(annot, "genes.parquet", "strand")] == STRANDS
    assert {strand for (strand,) in tuples(annot, "vertex_2_gene.parquet", "strand")} == set(STRANDS)


def check_exons_on_both_strands(annot, outputs):
    # Each exon keeps its own strand; the introns take the transcript line's.
    regions = tuples(annot, "exon_intron_regions.parquet", "transcript_id", "chromosome", "start", "end", "strand",
                     "feature")
    assert regions == [
        ("B.1", "chr1", 1000, 1200, "+", "exon"), ("B.1", "chr1", 2000, 2200, "-", "exon"),
        ("B.1", "chr1", 3000, 3200, "+", "exon"),
        ("B.1", "chr1", 1201, 1999, "+", "intron"), ("B.1", "chr1", 2201, 2999, "+", "intron"),
        ("B.2", "chr1", 7000, 7200, "+", "exon"), ("B.2", "chr1", 8000, 8200, "-", "exon"),
        ("B.2", "chr1", 7201, 7999, "-", "intron")]
    assert tuples(annot, "hyperedges.parquet", "strand", "n_exons", "positions") == [
        ("+", 3, [1000, 1200, 2000, 2200, 3000, 3200]), ("-", 2, [8200, 8000, 7200, 7000])]


def check_line_on_other_strand(annot, outputs):
    # The models keep their exons and the strand of their transcript line.
    assert tuples(annot, "transcripts.parquet", "transcript_id", "n_exons") == [(1, 2), (2, 2), (3, 2)]
    assert tuples(annot, "hyperedges.parquet", "strand", "positions") == [
        ("+", [1000, 1200, 2000, 2200]), ("-", [5200, 5000, 4200, 4000]), ("+", [1000, 1200, 5000, 5200])]
    assert {strand for (strand,) in tuples(annot, "exon_intron_regions.parquet", "strand")} == {"+", "-"}


def check_gene_on_two_chromosomes(annot, outputs):
    # Every model is written on its own chromosome, also where no filter applies.
    on = {chromosome for chromosome, _, _, _ in gtf_rows(outputs["all_quilvane.gtf"], "transcript")}
    assert on == {"chr1", "chr2"}


def check_transcripts_without_exons(annot, outputs):
    assert tuples(annot, "transcripts.parquet", "n_exons", "start_vertex") == [(0, 0), (3, 1), (0, 0), (2, 3)]


def check_exons_before_line(annot, outputs):
    # The exon lines read before the transcript line belong to its model,
    # whose strand is the line's.
    assert tuples(annot, "hyperedges.parquet", "strand", "n_exons") == [("+", 2), ("-", 2), ("+", 2)]


CHECKS = {
    "strand texts": check_strand_texts,
    "exons on both strands": check_exons_on_both_strands,
    "transcript line on another strand than its exons": check_line_on_other_strand,
    "one gene id on two chromosomes and both strands": check_gene_on_two_chromosomes,
    "transcript lines without exons inside a gene with others": check_transcripts_without_exons,
    "exon lines before their transcript line": check_exons_before_line,
}
