"""post_fusions with a genome and rescue BAMs: the paralog and partner-paralog
labels, unsplit reads rescued from a BAM as further support, the checks of
the genome and BAM paths, and outputs that do not depend on the pool size."""
import os
import subprocess
import sys
import textwrap

import pyarrow.parquet as pq
import pytest

import quilvane_core
from fusion_helpers import (A_EXONS, B_EXONS, CHROMOSOMES, OUTPUT_SUFFIXES, assert_outputs_equal, call_fusions,
                            exon_bases, fusion_genome, fusion_gtf, fused_read, pair_read, revcomp, tsv_rows)
from init_from_gtf_helpers import gtf_line, write_gtf
from run_helpers import run_engine, write_bam, write_genome

# Q on chrA and its copy Q2 on chrB, exons 97 % identical; both plus strand.
Q_EXONS = [(45001, 45200), (46001, 46200), (47001, 47200)]
Q2_EXONS = [(50001, 50200), (51001, 51200), (52001, 52200)]


def _gene(gene_id, name, chromosome, exons, tid):
    attrs = f'gene_id "{gene_id}"; gene_name "{name}"; gene_type "protein_coding";'
    lines = [gtf_line("gene", exons[0][0], exons[-1][1], "+", attrs, chromosome=chromosome)]
    tattrs = f'{attrs} transcript_id "{tid}"; transcript_type "protein_coding";'
    lines.append(gtf_line("transcript", exons[0][0], exons[-1][1], "+", tattrs, chromosome=chromosome))
    lines += [gtf_line("exon", s, e, "+", tattrs, chromosome=chromosome) for s, e in exons]
    return lines


def paralog_genome():
    genome = fusion_genome()
    chr_b = list(genome["chrB"])
    for (qs, qe), (cs, _) in zip(Q_EXONS, Q2_EXONS):
        copy = list(genome["chrA"][qs - 1:qe])
        for i in range(5, len(copy), 33):  # one base in 33 differs
            copy[i] = "C" if copy[i] == "A" else "A"
        chr_b[cs - 1:cs - 1 + len(copy)] = copy
    genome["chrB"] = "".join(chr_b)
    return genome


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    directory = tmp_path_factory.mktemp("fusion_sequence")
    gtf = write_gtf(directory, fusion_gtf() + _gene("GQ", "Q", "chrA", Q_EXONS, "TQ")
                    + _gene("GQ2", "Q2", "chrB", Q2_EXONS, "TQ2"), name="paralog.gtf")
    annot = os.path.join(str(directory), "annot")
    quilvane_core.init_from_gtf(gtf, "build1", "fusion_test", annot)
    results = os.path.join(str(directory), "results")
    run_engine(annot, results, [])
    genome = paralog_genome()
    return annot, results, write_genome(directory, genome), genome


Q = ("chrA", [Q_EXONS[0], Q_EXONS[1]], False)
Q2 = ("chrB", [Q2_EXONS[0], Q2_EXONS[1]], False)
Q2_3P = ("chrB", [Q2_EXONS[2]], False)
B = ("chrB", [B_EXONS[3], B_EXONS[2]], True)


def reads_of(first, second, count, prefix, dataset="s1"):
    rows = []
    for i in range(count):
        rows += pair_read(f"{prefix}{i}", first, second, dataset=dataset)
    return rows


def write_segments_to(results, rows):
    import pyarrow as pa
    from fusion_helpers import SEGMENT_SCHEMA
    columns = {field.name: [row[field.name] for row in rows] for field in SEGMENT_SCHEMA}
    pq.write_table(pa.table(columns, schema=SEGMENT_SCHEMA), os.path.join(results, "chimeric_segments.parquet"))


def own_results(world, tmp_path, rows):
    import shutil
    annot, results, fasta, genome = world
    own = str(tmp_path / "results")
    shutil.copytree(results, own)
    write_segments_to(own, rows)
    return annot, own, str(tmp_path / "out")


def rows_by_pair(prefix):
    return {(r["gene_name_5p"], r["gene_name_3p"]): r for r in tsv_rows(prefix + "_quilvane_fusions.tsv")}


def test_paralog_and_partner_paralog_labels(world, tmp_path):
    fasta = world[2]
    rows = reads_of(Q, B, 6, "qb") + reads_of(Q, Q2_3P, 4, "qq") + reads_of(Q2, B, 3, "q2b")
    annot, results, prefix = own_results(world, tmp_path, rows)
    call_fusions(annot, results, prefix)
    assert {pair: r["filter"] for pair, r in rows_by_pair(prefix).items()} == {
        ("Q", "B"): "PASS", ("Q", "Q2"): "PASS", ("Q2", "B"): "PASS"}
    call_fusions(annot, results, prefix, genome_fasta=fasta)
    # Q-Q2 is explained by the copy; Q2-B's 5' part aligns inside Q, the
    # 5' partner of the stronger Q-B with the same 3' side.
    assert {pair: r["filter"] for pair, r in rows_by_pair(prefix).items()} == {
        ("Q", "B"): "PASS", ("Q", "Q2"): "paralog", ("Q2", "B"): "secondary"}


# ---------------------------------------------------------------------------
# Read rescue

A_BLOCKS = [A_EXONS[0], A_EXONS[1]]


def unsplit_read(genome, name, clip=40, clip_bases=None):
    """Aligned on A exons 1-2, soft-clipped with the first `clip` bases of B
    exon 3 in transcript sense."""
    aligned = "".join(genome["chrA"][s - 1:e] for s, e in A_BLOCKS)
    b_sense = exon_bases(genome, "chrB", [B_EXONS[2], B_EXONS[3]], True)
    tail = clip_bases if clip_bases is not None else b_sense[:clip]
    cigar = f"200M{A_EXONS[1][0] - A_EXONS[0][1] - 1}N200M{len(tail)}S"
    return {"name": name, "chromosome": "chrA", "blocks": A_BLOCKS, "cigar": cigar, "sequence": aligned + tail,
            "flag": 0, "mapq": 60, "tags": []}


def rescue_bam(path, reads):
    return write_bam(path, reads, chromosomes=CHROMOSOMES)


def a_b_row(prefix):
    return rows_by_pair(prefix)[("A", "B")]


def test_unsplit_reads_join_the_candidate(world, tmp_path, capfd, monkeypatch):
    # Part placement would put these clips on B itself; keeping it off chrA
    # leaves the reads unsplit for the rescue.
    monkeypatch.setenv("QUILVANE_PLACE_CHROMS", "chrB")
    annot, results, prefix = own_results(world, tmp_path, sum((fused_read(f"r{i}", dataset="s1") for i in range(3)), []))
    fasta, genome = world[2], world[3]
    call_fusions(annot, results, prefix, genome_fasta=fasta)
    before = a_b_row(prefix)
    assert (before["fusion_id"], before["reads"], before["reads_split"]) == ("F000001", "3", "3")
    capfd.readouterr()
    reads = [unsplit_read(genome, f"u{i}") for i in range(6)]
    # A read that has segments of its own is never added; nor is a plain read of A.
    reads.append(unsplit_read(genome, "r0"))
    reads.append(unsplit_read(genome, "plain", clip_bases=revcomp(genome["chrB"][5000:5040])))
    bam = rescue_bam(tmp_path / "rescue.bam", reads)
    call_fusions(annot, results, prefix, genome_fasta=fasta, rescue_bams=[("s1", bam)])
    err = capfd.readouterr().err
    after = a_b_row(prefix)
    assert (after["fusion_id"], after["reads"], after["reads_split"], after["filter"]) == ("F000001", "9", "3", "PASS")
    assert "[Fusion] 6 unsplit reads continue into the other part at 1 candidate junctions" in err
    assert [line for line in err.splitlines() if "Warning" in line and "QUILVANE_PLACE_CHROMS" not in line] == []
    supporting = {r["read_name"] for r in tsv_rows(prefix + "_quilvane_fusion_reads.tsv") if r["fusion_id"] == "F000001"}
    assert supporting == {"r0", "r1", "r2"} | {f"u{i}" for i in range(6)}
    # The rescued reads follow A's blocks into B's chain: the fusion's isoform holds them too.
    isoforms = pq.read_table(prefix + "_quilvane_fusion_isoforms.parquet").to_pylist()
    assert {r["reads"] for r in isoforms if r["fusion_id"] == "F000001" and r["isoform"] == 1} == {9}

    # Labelled with a dataset the segments do not have: counted in the line
    # (r0 of "s2" has no segments), dropped, and said so.
    call_fusions(annot, results, prefix, genome_fasta=fasta, rescue_bams=[("s2", bam)])
    err = capfd.readouterr().err
    assert a_b_row(prefix)["reads"] == "3"
    assert "[Fusion] 7 unsplit reads continue into the other part at 1 candidate junctions" in err
    assert '[Fusion] Warning: 7 rescued reads dropped: their rescue_bams label is not a dataset of the segments ("s2")' in err

    # An empty rescue list reports no reads; without a genome there is no line.
    call_fusions(annot, results, prefix, genome_fasta=fasta, rescue_bams=[])
    assert "[Fusion] 0 unsplit reads continue into the other part at 1 candidate junctions" in capfd.readouterr().err
    call_fusions(annot, results, prefix, rescue_bams=[("s1", bam)])
    assert "unsplit reads" not in capfd.readouterr().err
    assert a_b_row(prefix)["reads"] == "3"


def test_unreadable_genome_or_bam_is_refused_before_any_output(world, tmp_path):
    annot, results, prefix = own_results(world, tmp_path, sum((fused_read(f"r{i}", dataset="s1") for i in range(3)), []))
    fasta, genome = world[2], world[3]
    unindexed = write_bam(tmp_path / "plain.bam", [unsplit_read(genome, "u0")], index=False, chromosomes=CHROMOSOMES)
    no_fai = str(tmp_path / "no_fai.fa")
    with open(fasta) as source, open(no_fai, "w") as copy:
        copy.write(source.read())
    cases = [
        ({"genome_fasta": str(tmp_path / "missing.fa")}, "cannot open genome_fasta .*missing.fa"),
        ({"genome_fasta": no_fai}, "cannot open genome_fasta .*no_fai.fa: .*FASTA index not found"),
        ({"genome_fasta": fasta, "rescue_bams": [("s1", unindexed)]}, "cannot open rescue BAM .*plain.bam: its index"),
        ({"genome_fasta": fasta, "rescue_bams": [("s1", str(tmp_path / "none.bam"))]},
         "cannot open rescue BAM .*none.bam: the file cannot be opened"),
    ]
    for kwargs, message in cases:
        with pytest.raises(RuntimeError, match="^Configuration error: " + message):
            call_fusions(annot, results, prefix, **kwargs)
        assert not any(os.path.exists(prefix + suffix) for suffix in OUTPUT_SUFFIXES), kwargs


THREADS_SCRIPT = textwrap.dedent("""
    import sys, quilvane_core
    annot, results, fasta, bam, prefix, threads = sys.argv[1:7]
    quilvane_core.QuilvaneEngine(annot, {"threads": int(threads)}, prefix + "_engine")
    handle = quilvane_core.post_load_db(annot, results)
    quilvane_core.post_fusions(handle, prefix, genome_fasta=fasta, rescue_bams=[("s1", bam)])
""")


def test_outputs_do_not_depend_on_the_pool_size(world, tmp_path):
    rows = (reads_of(Q, B, 6, "qb") + reads_of(Q, Q2_3P, 4, "qq") + reads_of(Q2, B, 3, "q2b")
            + sum((fused_read(f"r{i}", dataset="s1") for i in range(3)), []))
    annot, results, prefix = own_results(world, tmp_path, rows)
    fasta, genome = world[2], world[3]
    bam = rescue_bam(tmp_path / "rescue.bam", [unsplit_read(genome, f"u{i}") for i in range(6)])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    prefixes = []
    for threads in (1, 2, 8):
        out = str(tmp_path / f"t{threads}")
        subprocess.run([sys.executable, "-c", THREADS_SCRIPT, annot, results, fasta, bam, out, str(threads)],
                       check=True, env=env)
        prefixes.append(out)
    labels = {pair: r["filter"] for pair, r in rows_by_pair(prefixes[0]).items()}
    assert labels[("Q2", "B")] == "secondary" and labels[("Q", "Q2")] == "paralog"
    assert rows_by_pair(prefixes[0])[("A", "B")]["reads"] == "9"
    assert_outputs_equal(prefixes)
