"""post_filter's structure rules through the module: the sub-path fraction
and the one-edit siblings, on small run databases written with pyarrow."""
import os

import pytest

from filter_helpers import Run, decisions, post_lines, reported

# Only the rule under test judges the novel models.
QUIET = dict(novel_exact_support=0, quant_requires_end_support=False, min_novel_locus_fraction=0, min_count=1,
             junction_prune_radius=0)
NO_SUB_PATH = dict(QUIET, sub_path_min_fraction=0)

PARENT = [(1000, 1200), (2000, 2200), (3000, 3300)]


@pytest.fixture(autouse=True)
def no_trace(monkeypatch):
    monkeypatch.delenv("QUILVANE_FILTER_TRACE", raising=False)
    monkeypatch.delenv("QUILVANE_ADMISSION_DUMP", raising=False)


def siblings(out):
    with open(f"{out}.siblings.tsv") as f:
        lines = f.read().splitlines()
    assert lines[0] == "transcript_ID\tparent_transcript_ID\tedit"
    return [tuple(line.split("\t")) for line in lines[1:]]


def sibling_case(tmp_path, parent, candidate, strand="+", parent_reads=100, candidate_reads=1, annotated=False,
                 **args):
    run = Run(tmp_path)
    run.model(1, 10, parent, strand=strand, novelty="Known" if annotated else "NIC")
    run.model(2, 10, candidate, strand=strand, novelty="NIC")
    run.read(1, count=parent_reads)
    run.read(2, count=candidate_reads)
    out = tmp_path / "wl.txt"
    kept = reported(run, out, **dict(NO_SUB_PATH, **args))
    return kept, siblings(out)


# ---------------------------------------------------------------------------
# One-edit siblings: the edits

@pytest.mark.parametrize("parent,candidate,strand,edit", [
    (PARENT, [(2008, 2200), (3000, 3300)], "+", "FirstLost"),
    (PARENT, [(2011, 2200), (3000, 3300)], "+", None),
    (PARENT, [(2008, 2200), (3000, 3300)], "-", "LastLost"),
    (PARENT, [(1000, 1200), (2000, 2192)], "-", "FirstLost"),
    (PARENT, [(1000, 1200), (2000, 2192)], "+", "LastLost"),
    ([(1000, 1200), (2000, 2029), (3000, 3300)], [(1000, 1200), (3000, 3300)], "+", "MicroexonSkip"),
    ([(1000, 1200), (2000, 2030), (3000, 3300)], [(1000, 1200), (3000, 3300)], "+", None),
    # an extra exon inside the parent's intron is no edit
    ([(1000, 1200), (3000, 3300)], [(1000, 1200), (2000, 2100), (3000, 3300)], "+", None),
    ([(1000, 1200), (2000, 2600)], [(1000, 1200), (2000, 2200), (2400, 2600)], "+", "ExtraIntron"),
    ([(1000, 1200), (2000, 2600)], [(500, 600), (1000, 1200), (2000, 2600)], "+", "ExtraIntron"),
    (PARENT, [(1000, 1220), (2005, 2200), (3000, 3300)], "+", "Shifted"),
    (PARENT, [(1000, 1221), (2005, 2200), (3000, 3300)], "+", None),
    (PARENT, [(1000, 1210), (2005, 2210), (2990, 3300)], "+", None),  # two introns differ
    (PARENT, [(900, 1200), (2000, 2200), (3000, 3400)], "+", None),  # same introns, other ends
])
def test_sibling_edits(tmp_path, monkeypatch, parent, candidate, strand, edit):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    kept, rows = sibling_case(tmp_path, parent, candidate, strand=strand)
    label = decisions(tmp_path / "wl.txt")[2]["decision"]
    if edit is None:
        assert 2 in kept and rows == [] and label == "pass"
    else:
        assert 2 not in kept and rows == [("2", "1", edit)] and label == "reject_sibling_edit"


@pytest.mark.parametrize("candidate_reads,annotated,ratio,removed", [
    (9, False, 0.1, True), (10, False, 0.1, False), (9, False, 0.0, False),
])
def test_shifted_read_ratio(tmp_path, candidate_reads, annotated, ratio, removed):
    kept, _ = sibling_case(tmp_path, PARENT, [(1000, 1220), (2005, 2200), (3000, 3300)],
                           candidate_reads=candidate_reads, annotated=annotated, sibling_ratio_shift=ratio)
    assert (2 not in kept) == removed


@pytest.mark.parametrize("candidate_reads,annotated,terminal,removed", [
    (100, False, 1.0, False),  # a tie in reads keeps the candidate
    (99, False, 1.0, True),
    (500, True, 1.0, True),  # an annotated parent removes whatever the reads
    (500, True, 0.0, False),
    (1, True, 0.0, False),
])
def test_terminal_edit_gates(tmp_path, candidate_reads, annotated, terminal, removed):
    kept, _ = sibling_case(tmp_path, PARENT, [(2008, 2200), (3000, 3300)], candidate_reads=candidate_reads,
                           annotated=annotated, sibling_ratio_terminal=terminal)
    assert (2 not in kept) == removed


@pytest.mark.parametrize("capped,removed", [(True, False), (False, True)])
def test_capped_first_lost_is_kept(tmp_path, capped, removed):
    run = Run(tmp_path)
    run.model(1, 10, PARENT, novelty="NIC")
    run.model(2, 10, [(2008, 2200), (3000, 3300)], novelty="NIC")
    run.read(1, count=100)
    run.read(2, count=3, tss_site=2008, cluster_supported=True, cap_signature=capped)
    assert (2 not in reported(run, tmp_path / "wl.txt", **NO_SUB_PATH)) == removed


def test_annotated_extra_intron_is_kept(tmp_path):
    run = Run(tmp_path)
    run.model(1, 10, [(1000, 1200), (2000, 2600)], novelty="NIC")
    run.model(2, 10, [(1000, 1200), (2000, 2200), (2400, 2600)], novelty="NIC")
    run.model(3, 10, [(500, 600), (1000, 1200), (2000, 2600)], novelty="NIC")
    run.model(9, 11, [(2100, 2200), (2400, 2500)])  # another gene, same chromosome: the intron is annotated
    run.read(1, count=100)
    run.read(2)
    run.read(3)
    out = tmp_path / "wl.txt"
    kept = reported(run, out, **NO_SUB_PATH)
    assert 2 in kept and 3 not in kept
    assert siblings(out) == [("3", "1", "ExtraIntron")]


def test_parents_candidates_and_tally(tmp_path, capfd):
    run = Run(tmp_path)
    run.model(5, 10, PARENT, novelty="NIC")
    run.model(1, 10, PARENT, strand="+", novelty="NIC")  # table order, not id order, picks the parent
    run.model(4, 10, [(2008, 2200), (3000, 3300)], novelty="NIC")  # FirstLost
    run.model(3, 10, [(1000, 1220), (2005, 2200), (3000, 3300)], novelty="NIC")  # Shifted
    run.model(2, 10, [(900, 1200), (2000, 2200), (3000, 3400)], novelty="NIC")  # no edit (same introns)
    run.model(6, 10, [(1000, 1210), (2000, 2200), (3000, 3300)], novelty="Known")  # annotated: never a candidate
    run.model(7, 12, [(1000, 1200), (2000, 2200)], strand="-", novelty="NIC")  # other gene and strand
    run.model(8, 10, [(1000, 1300)], novelty="NIC")  # single exon: no part
    for tid, n in [(5, 100), (1, 100), (4, 1), (3, 1), (2, 1), (6, 1), (7, 1), (8, 1)]:
        run.read(tid, count=n)
    out = tmp_path / "wl.txt"
    kept = reported(run, out, **NO_SUB_PATH)
    # Model 6 is Shifted from 5 (10 bp), but annotated models are kept.
    assert kept == {5, 1, 2, 6, 7, 8}
    assert siblings(out) == [("3", "5", "Shifted"), ("4", "5", "FirstLost")]
    assert ("[Post] One-edit siblings of reported models: 2 models removed (1 FirstLost, 1 Shifted)"
            in post_lines(capfd.readouterr().err))


def test_siblings_switched_off(tmp_path, capfd):
    kept, rows = sibling_case(tmp_path, PARENT, [(2008, 2200), (3000, 3300)], sibling_edits=False)
    assert 2 in kept and rows == []
    assert not any("One-edit" in line for line in post_lines(capfd.readouterr().err))


# ---------------------------------------------------------------------------
# Sub-path fraction

def sub_path_run(tmp_path, model_reads, container_reads, model_exons=((2000, 2200), (3000, 3300)), **reads):
    run = Run(tmp_path)
    run.model(1, 10, PARENT + [(4000, 4300)], novelty="NIC")
    run.model(2, 10, list(model_exons), novelty="NIC")
    run.read(1, count=container_reads, **reads.get("container", {}))
    run.read(2, count=model_reads, **reads.get("model", {}))
    return run


@pytest.mark.parametrize("model_reads,container_reads,kept", [(3, 10, True), (2, 10, False)])
def test_sub_path_fraction(tmp_path, capfd, monkeypatch, model_reads, container_reads, kept):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    run = sub_path_run(tmp_path, model_reads, container_reads)
    args = dict(QUIET, sibling_edits=False, min_count=0)
    assert (2 in reported(run, tmp_path / "wl.txt", **args)) == kept
    assert decisions(tmp_path / "wl.txt")[2]["decision"] == ("pass" if kept else "reject_sub_path_fraction")
    assert f"[Post] Sub-path fraction 0.3: {int(not kept)} models removed" in post_lines(capfd.readouterr().err)


def test_sub_path_needs_a_shorter_chain_in_the_same_gene(tmp_path):
    run = Run(tmp_path)
    run.model(1, 10, PARENT, novelty="NIC")
    run.model(2, 10, [(900, 1200), (2000, 2200), (3000, 3400)], novelty="NIC", jn_path=None)
    run.model(3, 11, PARENT + [(4000, 4300)], novelty="NIC")
    run.model(4, 11, [(2000, 2200), (3000, 3300)], novelty="NIC")
    run.model(5, 12, [(2000, 2200), (3000, 3300)], novelty="NIC")  # other gene than its container 3
    # Model 2 shares model 1's junction edges only when they are the same edges.
    run.read(1, count=100)
    run.read(2, count=1)
    run.read(3, count=100)
    run.read(4, count=1)
    run.read(5, count=1)
    kept = reported(run, tmp_path / "wl.txt", **dict(QUIET, sibling_edits=False))
    assert 2 in kept and 5 in kept and 4 not in kept


# Tail fractions are compared as l < 0.75 × E in f64: 0.5625 against 0.75 is
# exact, where 0.6 against 0.8 is not (0.75 × 0.8 rounds above 0.6).
@pytest.mark.parametrize("model_tailed,container_tailed,inner,kept", [
    (9, 3, True, True),  # 9/16 = 0.75 × 3/4
    (8, 3, True, False),
    (9, 0, True, False),  # a container without tails
    (9, 3, False, False),  # a run ending where the container ends
])
def test_sub_path_tail_evidence(tmp_path, model_tailed, container_tailed, inner, kept):
    run = Run(tmp_path)
    run.model(1, 10, PARENT + [(4000, 4300)], novelty="NIC")
    exons = [(2000, 2200), (3000, 3300)] if inner else [(2000, 2200), (3000, 3300), (4000, 4300)]
    run.model(2, 10, exons, novelty="NIC")
    for _ in range(25):  # 100 container reads against 16: well above the read fraction
        run.read(1, count=container_tailed, polya_softclip=5)
        run.read(1, count=4 - container_tailed, polya_softclip=0)
    run.read(2, count=model_tailed, polya_length=30)
    run.read(2, count=16 - model_tailed)
    args = dict(QUIET, sibling_edits=False, sub_path_tail_evidence=True)
    assert (2 in reported(run, tmp_path / "wl.txt", **args)) == kept


# ---------------------------------------------------------------------------
# Junction pruning

PRUNE = dict(QUIET, junction_prune_radius=50, sub_path_min_fraction=0, sibling_edits=False)


def write_genome(tmp_path, length=4000, sites=None, index=True):
    """A one-chromosome FASTA (and its ".fai"): "A" everywhere but the given
    1-based position -> bases."""
    seq = ["A"] * length
    for position, bases in (sites or {}).items():
        for i, b in enumerate(bases):
            seq[position - 1 + i] = b
    path = tmp_path / "genome.fa"
    width = 60
    lines = ["".join(seq[i:i + width]) for i in range(0, length, width)]
    path.write_text(">chr1\n" + "\n".join(lines) + "\n")
    if index:
        (tmp_path / "genome.fa.fai").write_text(f"chr1\t{length}\t6\t{width}\t{width + 1}\n")
    return str(path)


def write_sj(tmp_path, rows, name="sj.tab"):
    """A nine-column junction table of (chromosome, start, end, strand code, unique reads)."""
    path = tmp_path / name
    path.write_text("".join(f"{c}\t{a}\t{b}\t{code}\t1\t0\t{n}\t0\t30\n" for c, a, b, code, n in rows))
    return str(path)


def prune_run(tmp_path, own_reads, alt_reads, alt_donor=1210, alt_acceptor=2000, annotated_alt=False):
    """Model 2's junction (1200, 2000) against model 3's nearby one."""
    run = Run(tmp_path)
    run.model(2, 10, [(1000, 1200), (2000, 2300)], novelty="NIC")
    run.model(3, 10, [(1000, alt_donor), (alt_acceptor, 2300)], novelty="Known" if annotated_alt else "NIC")
    run.read(2, count=own_reads)
    run.read(3, count=alt_reads)
    return run


def pruning_rows(out):
    with open(f"{out}.junction_pruning.tsv") as f:
        lines = f.read().splitlines()
    assert lines[0].split("\t") == [
        "transcript_id", "chrom", "strand", "intron_id", "donor", "acceptor", "reads", "canonical", "alt_intron_id",
        "alt_donor_shift", "alt_acceptor_shift", "alt_annotated", "alt_reads", "alt_canonical", "score",
        "runner_up_score", "decision"]
    return [line.split("\t") for line in lines[1:]]


@pytest.mark.parametrize("own,alt,annotated,shift,decision", [
    (7, 10, False, (10, 0), "pruned"),  # log2(10/7) equals T for 0.7
    (8, 10, False, (10, 0), "kept"),
    (5, 5, True, (10, 0), "pruned"),  # an annotated alternative scores 1.0
    (1, 10, False, (50, 50), "pruned"),  # R at both ends is near
    (1, 10, False, (51, 0), None),
    (1, 10, False, (0, 51), None),
])
def test_junction_pruning_decisions(tmp_path, monkeypatch, capfd, own, alt, annotated, shift, decision):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    run = prune_run(tmp_path, own, alt, alt_donor=1200 + shift[0], alt_acceptor=2000 + shift[1],
                    annotated_alt=annotated)
    out = tmp_path / "wl.txt"
    kept = reported(run, out, **PRUNE)
    assert (2 not in kept) == (decision == "pruned")
    rows = [r for r in pruning_rows(out) if r[0] == "2"]
    if decision is None:
        assert rows == []
    else:
        (row,) = rows
        assert row[1:3] == ["chr1", "+"] and row[4:8] == ["1200", "2000", str(own), "."]
        assert row[9:14] == [str(shift[0]), str(shift[1]), "true" if annotated else "false", str(alt), "."]
        assert row[15:] == [".", decision]
    removed = int(decision == "pruned")
    assert (f"[Post] Junction pruning (radius 50 bp, ratio 0.7): {removed} models removed"
            in post_lines(capfd.readouterr().err))


def test_junction_pruning_motifs(tmp_path, monkeypatch):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    # Own intron 1201..1999 is CC-AG, the alternative 1211..1999 GT-AG.
    # A junction table keeps the CC-AG intron past the unsupported-junction rule.
    genome = write_genome(tmp_path, sites={1201: "CC", 1211: "GT", 1998: "AG"})
    table = write_sj(tmp_path, [("chr1", 1201, 1999, 1, 3)])
    run = prune_run(tmp_path, 8, 10)
    out = tmp_path / "wl.txt"
    assert 2 in reported(run, out, **PRUNE)  # 0.322 without a genome
    assert 2 not in reported(run, out, junction_genome=genome, junction_sj_files=[table],
                             **PRUNE)  # 1.322 with the motif term
    (row,) = [r for r in pruning_rows(out) if r[0] == "2"]
    assert row[7] == "false" and row[13] == "true" and row[14] == "1.322" and row[16] == "pruned"
    # The alternative's own row sees the canonical term against it.
    (alt_row,) = [r for r in pruning_rows(out) if r[0] == "3"]
    assert alt_row[7] == "true" and alt_row[13] == "false" and alt_row[16] == "kept"


def test_junction_pruning_two_alternatives_and_radius_off(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    run = prune_run(tmp_path, 4, 16)  # log2(16/4) = 2
    run.model(4, 10, [(1000, 1190), (2000, 2300)], novelty="NIC")
    run.read(4, count=8)  # log2(8/4) = 1
    out = tmp_path / "wl.txt"
    assert 2 not in reported(run, out, **PRUNE)
    (row,) = [r for r in pruning_rows(out) if r[0] == "2"]
    assert row[14:] == ["2.000", "1.000", "pruned"]
    capfd.readouterr()
    off = tmp_path / "off.txt"
    assert 2 in reported(run, off, **dict(PRUNE, junction_prune_radius=0))
    assert not (tmp_path / "off.txt.junction_pruning.tsv").exists()
    assert not any("Junction pruning" in line for line in post_lines(capfd.readouterr().err))


def test_junction_pruning_errors(tmp_path, monkeypatch):
    genome = write_genome(tmp_path, index=False)
    run = prune_run(tmp_path, 7, 10)
    out = tmp_path / "wl.txt"
    with pytest.raises(RuntimeError) as error:
        reported(run, out, junction_genome=genome, **PRUNE)
    assert str(error.value).endswith(f"FASTA index not found: {genome}.fai. Run `samtools faidx {genome}`")
    assert not out.exists()
    # A side table that cannot be flushed ends the call before the whitelist.
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    os.symlink("/dev/full", f"{out}.junction_pruning.tsv")
    with pytest.raises(RuntimeError) as error:
        reported(run, out, **PRUNE)
    assert "No space left on device" in str(error.value)
    assert not out.exists()


# ---------------------------------------------------------------------------
# Unsupported novel junctions

JUNCTIONS = dict(QUIET, sub_path_min_fraction=0, sibling_edits=False)


def junction_run(tmp_path):
    """Novel model 2 with the intron 1201..1999 beside annotated model 1 (1201..2499)."""
    run = Run(tmp_path)
    run.model(1, 10, [(1000, 1200), (2500, 2800)])
    run.model(2, 10, [(1000, 1200), (2000, 2300)], novelty="NIC")
    run.read(1, count=5)
    run.read(2, count=5)
    return run


@pytest.mark.parametrize("motif,sj_rows,kept", [
    (("GT", "AG"), [], True),
    (("GC", "AG"), [], True),
    (("AT", "AC"), [], False),
    (("CC", "AG"), [], False),
    (("CC", "AG"), [("chr1", 1201, 1999, 1, 3)], True),
    (("CC", "AG"), [("chr1", 1201, 1999, 1, 2)], False),
    (("CC", "AG"), [("chr1", 1201, 1999, 0, 3)], False),
    (("CC", "AG"), [("chr1", 1201, 1999, 2, 3)], False),  # the other strand's code
])
def test_unsupported_novel_junctions(tmp_path, capfd, motif, sj_rows, kept):
    genome = write_genome(tmp_path, sites={1201: motif[0], 1998: motif[1], 1201 + 1300 - 2: "AG"})
    tables = [write_sj(tmp_path, [], "empty.tab"), write_sj(tmp_path, sj_rows)]
    run = junction_run(tmp_path)
    out = tmp_path / "wl.txt"
    assert (2 in reported(run, out, junction_genome=genome, junction_sj_files=tables, **JUNCTIONS)) == kept
    assert 1 in reported(run, out, junction_genome=genome, junction_sj_files=tables, **JUNCTIONS)
    assert (f"[Post] Unsupported novel junctions: {int(not kept)} models removed"
            in post_lines(capfd.readouterr().err))


@pytest.mark.parametrize("score_lines,kept,suffix", [
    # The donor at 1200 is an annotated site; the acceptor needs a score.
    (["chr1\t1999\t+\tA\t5", "chr1\t2000\t+\tA\t5"], True, 0),
    (["chr1\t500\t+\tD\t5"], False, 1),
    (["chr2\t500\t+\tD\t5"], True, 0),  # no entry for the chromosome
])
def test_splice_site_scores(tmp_path, capfd, score_lines, kept, suffix):
    genome = write_genome(tmp_path, sites={1201: "GT", 1998: "AG", 2498: "AG"})
    scores = tmp_path / "scores.tsv"
    scores.write_text("\n".join(score_lines) + "\n")
    run = junction_run(tmp_path)
    assert (2 in reported(run, tmp_path / "wl.txt", junction_genome=genome, junction_scores=str(scores),
                          **JUNCTIONS)) == kept
    assert (f"[Post] Unsupported novel junctions: {suffix} models removed ({suffix} for a new splice site without "
            "a splice-site score)" in post_lines(capfd.readouterr().err))


def test_junction_rule_switch_and_errors(tmp_path, capfd):
    run = junction_run(tmp_path)
    table = write_sj(tmp_path, [])
    assert 2 in reported(run, tmp_path / "off.txt", junction_sj_files=[table], **JUNCTIONS)
    assert not any("Unsupported" in line for line in post_lines(capfd.readouterr().err))
    genome = write_genome(tmp_path, sites={1201: "GT", 1998: "AG"})
    with pytest.raises(RuntimeError, match="IO error"):
        reported(run, tmp_path / "wl.txt", junction_genome=genome, junction_sj_files=[str(tmp_path / "none.tab")],
                 **JUNCTIONS)
    run.model(3, 10, [(1000, 1200), (2000, 2300)], novelty="NIC", jn_path="999")
    run.read(3, count=5)
    with pytest.raises(RuntimeError, match="Missing intron link 999$"):
        reported(run, tmp_path / "wl.txt", junction_genome=genome, **JUNCTIONS)


# ---------------------------------------------------------------------------
# Pool sizes

POOL_SCRIPT = """
import json, sys
import quilvane_core as q
index, annot, results, out = sys.argv[1:5]
threads, args = int(sys.argv[5]), json.loads(sys.argv[6])
q.QuilvaneEngine(index, {"threads": threads}, out + ".engine")
handle = q.post_load_db(annot, results)
q.post_filter(handle, out, **args)
q.post_free_db(handle)
"""


def test_outputs_equal_at_every_pool_size(tmp_path):
    import json
    import subprocess
    import sys

    from run_helpers import build_annotation
    index_dir = tmp_path / "index"
    index_dir.mkdir()
    index = build_annotation(index_dir)  # sizes the pool only
    genome = write_genome(tmp_path, sites={1201: "GT", 1211: "GT", 1998: "AG", 2201: "GC", 2998: "AG"})
    table = write_sj(tmp_path, [("chr1", 1201, 1999, 1, 3)])
    run = Run(tmp_path)
    run.model(1, 10, PARENT)
    run.model(2, 10, [(1000, 1210), (2000, 2200), (3000, 3300)], novelty="NIC")
    run.model(3, 10, [(2008, 2200), (3000, 3300)], novelty="NIC")
    run.model(4, 10, [(1000, 1200), (2000, 2200)], novelty="NIC")
    run.model(5, 10, [(1000, 1200), (2000, 2200), (2500, 2600), (3000, 3300)], novelty="NIC")
    for tid, n in [(1, 40), (2, 12), (3, 20), (4, 3), (5, 1)]:
        run.read(tid, count=n, cluster_supported=True, polya_softclip=n % 3)
    annot, results = run.write()
    args = dict(QUIET, junction_prune_radius=50, junction_genome=genome, junction_sj_files=[table])
    outputs = {}
    for threads in (1, 2, 8):
        directory = tmp_path / f"t{threads}"
        directory.mkdir()
        out = str(directory / "wl.txt")
        done = subprocess.run([sys.executable, "-c", POOL_SCRIPT, index, annot, results, out, str(threads),
                               json.dumps(args)],
                              capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, QUILVANE_FILTER_TRACE="1"))
        assert done.returncode == 0, done.stderr
        outputs[threads] = {name: (directory / name).read_bytes() for name in
                            ("wl.txt", "wl.txt.siblings.tsv", "wl.txt.junction_pruning.tsv", "wl.txt.decisions.tsv")}
    assert outputs[1] == outputs[2] == outputs[8]
    assert outputs[1]["wl.txt.siblings.tsv"].count(b"\n") > 1


# ---------------------------------------------------------------------------
# The junction rules on the run's junction lists
#
# A model's junction list names its introns and, between them, its inner
# exons. The rules that judge an edge as an intron (its motif, its neighbours
# within the pruning radius, the acceptor before a shared run, "every
# junction annotated") read the introns only. Every model below has three
# exons on chr1, plus strand; model 2 is the one judged.

def labelled(tmp_path, monkeypatch, run, **args):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    out = tmp_path / "wl.txt"
    reported(run, out, **args)
    return {tid: row["decision"] for tid, row in decisions(out).items()}


def new_inner_exon(run, novelty="NNC"):
    """Model 2: introns 1201..2099 and 2251..2999 of the annotated models 1
    and 3, joined by the exon (2100, 2250) that no annotated model has."""
    run.model(1, 10, [(1000, 1200), (2100, 2400), (3500, 3700)])
    run.model(3, 10, [(500, 600), (1800, 2250), (3000, 3300)])
    run.model(2, 10, [(1000, 1200), (2100, 2250), (3000, 3300)], novelty=novelty)


def novel_intron(run):
    """Model 2: the annotated intron 1201..1999, its own exon (2000, 2250)
    and the novel intron 2251..2899."""
    run.model(1, 10, PARENT)
    run.model(2, 10, [(1000, 1200), (2000, 2250), (2900, 3300)], novelty="NNC")


def exon_neighbour(run):
    """Model 2 with novel introns 1201..2099 and 2251..2999 whose exon
    (2100, 2250) lies 10 bp from the annotated exon (2110, 2260) of model 1."""
    run.model(1, 10, [(500, 600), (2110, 2260), (3500, 3700)])
    run.model(2, 10, [(1000, 1200), (2100, 2250), (3000, 3300)], novelty="NNC")


def intron_neighbour(run):
    """As exon_neighbour, and model 3's annotated intron 2201..3019 lies within
    50 bp of model 2's second intron."""
    exon_neighbour(run)
    run.model(3, 10, [(1000, 1200), (2000, 2200), (3020, 3300)])


PRUNING = dict(JUNCTIONS, junction_prune_radius=50)
# Model 2's introns GT-AG; its exon's own first and last bases GT and AG, so
# that an inner exon read as an intron passes the motif test.
NOVEL_INTRONS = {1201: "GT", 2098: "AG", 2251: "GT", 2998: "AG", 2101: "GT", 2248: "AG"}


@pytest.mark.parametrize("build,sites,args,label", [
    # unsupported novel junctions: the inner exon's bases are no motif
    (new_inner_exon, {}, JUNCTIONS, "pass"),
    (novel_intron, {2251: "GT", 2898: "AG"}, JUNCTIONS, "pass"),
    (novel_intron, {2251: "CT", 2898: "AG"}, JUNCTIONS, "reject_unsupported_novel_junction"),
    # junction pruning: an annotated exon near the inner exon is no
    # alternative; an annotated intron near an intron is
    (exon_neighbour, NOVEL_INTRONS, PRUNING, "pass"),
    (intron_neighbour, {**NOVEL_INTRONS, 2201: "GT", 3018: "AG"}, PRUNING, "reject_junction_prune"),
], ids=["annotated-introns", "canonical-intron", "non-canonical-intron", "exon-near-exon", "intron-near-intron"])
def test_junction_rules_read_introns(tmp_path, monkeypatch, build, sites, args, label):
    run = Run(tmp_path)
    build(run)
    run.read(1, count=20)
    run.read(2, count=5)
    if 3 in {t["transcript_id"] for t in run.transcripts}:
        run.read(3, count=20)
    genome = write_genome(tmp_path, sites=sites)
    assert labelled(tmp_path, monkeypatch, run, junction_genome=genome, **args)[2] == label


def test_pruning_rows_name_introns_only(tmp_path, monkeypatch):
    run = Run(tmp_path)
    intron_neighbour(run)
    for tid, n in [(1, 20), (2, 5), (3, 20)]:
        run.read(tid, count=n)
    genome = write_genome(tmp_path, sites={**NOVEL_INTRONS, 2201: "GT", 3018: "AG"})
    labelled(tmp_path, monkeypatch, run, junction_genome=genome, **PRUNING)
    rows = pruning_rows(tmp_path / "wl.txt")
    # Model 2's first intron has no neighbour; its second loses to model 3's.
    assert [r[:1] + r[4:6] + r[9:12] + r[16:] for r in rows] == [["2", "2250", "3000", "-50", "20", "true", "pruned"]]


def test_supported_model_with_an_unannotated_inner_exon(tmp_path, monkeypatch):
    """Five phased reads starting together let the depth gate take model 2 at
    min_count_supported when every intron of it is annotated."""
    run = Run(tmp_path)
    new_inner_exon(run)
    run.read(1, count=20)
    run.read(2, count=5, cluster_supported=True, tss_site=1000, polya_site=3300)
    genome = write_genome(tmp_path)
    args = dict(JUNCTIONS, min_count=10, min_count_supported=5, junction_genome=genome)
    assert labelled(tmp_path, monkeypatch, run, **args)[2] == "pass"
    # A novel intron instead keeps the model out of the supported ones.
    (tmp_path / "novel").mkdir()
    run = Run(tmp_path / "novel")
    novel_intron(run)
    run.read(1, count=20)
    run.read(2, count=5, cluster_supported=True, tss_site=1000, polya_site=3300)
    genome = write_genome(tmp_path / "novel", sites={2251: "GT", 2898: "AG"})
    args = dict(args, junction_genome=genome)
    assert labelled(tmp_path / "novel", monkeypatch, run, **args)[2] == "reject_depth_or_dataset_support"


@pytest.mark.parametrize("offset,label", [(3, "reject_start_model"), (4, "pass")])
def test_start_model_acceptor_before_the_shared_run(tmp_path, monkeypatch, offset, label):
    """Model 2 starts `offset` bp into the second exon of the annotated
    four-exon model 1 and follows it from there: the acceptor that counts is
    that of model 1's first intron (1000), not the end of the exon before
    the shared run (1200)."""
    run = Run(tmp_path)
    run.model(1, 10, [(500, 600)] + PARENT)
    run.model(2, 10, [(1000 + offset, 1200), (2000, 2200), (3000, 3300)], novelty="NIC")
    run.read(1, count=4, start=500)
    s = 1000 + offset
    for start in [s] * 20 + [s + 1] * 5:
        run.read(2, start=start)
    args = dict(JUNCTIONS, start_model=True, min_count=5, junction_genome=write_genome(tmp_path))
    assert labelled(tmp_path, monkeypatch, run, **args)[2] == label


def test_ledger_junction_check_reads_introns(tmp_path, monkeypatch):
    """The admission ledger's junction check passes a candidate whose introns
    are annotated or GT-AG, whatever its inner exon's bases."""
    run = Run(tmp_path)
    new_inner_exon(run)
    # Introns 1201..1999 and 2251..2899 GT-AG; 2251..2949 GT-AA.
    run.model(4, 10, [(1000, 1200), (2000, 2250), (2900, 3300)], novelty="NNC")
    run.model(5, 10, [(1000, 1200), (2000, 2250), (2950, 3300)], novelty="NNC")
    read = dict(cluster_supported=True, fraction_as=0.0, tss_site=1000, polya_site=3300)
    for tid in (1, 2, 3, 4, 5):
        run.read(tid, count=3, introns=run.chains[tid], **read)
    genome = write_genome(tmp_path, sites={1201: "GT", 1998: "AG", 2251: "GT", 2898: "AG"})
    dump = tmp_path / "ledger.tsv"
    monkeypatch.setenv("QUILVANE_ADMISSION_DUMP", str(dump))
    reported(run, tmp_path / "wl.txt", junction_genome=genome, **dict(JUNCTIONS, min_count=10))
    with open(dump) as f:
        lines = f.read().splitlines()
    header = lines[0].split("\t")
    rows = {int(row[0]): dict(zip(header, row)) for row in (line.split("\t") for line in lines[1:])}
    assert {t: rows[t]["junction_ok"] for t in (2, 4, 5)} == {2: "true", 4: "true", 5: "false"}
