"""post_filter's structure rules through the module: the sub-path fraction
and the one-edit siblings, on small run databases written with pyarrow."""
import pytest

from filter_helpers import Run, post_lines, reported

# Only the rule under test judges the novel models.
QUIET = dict(novel_exact_support=0, quant_requires_end_support=False, min_novel_locus_fraction=0, min_count=1)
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
def test_sibling_edits(tmp_path, parent, candidate, strand, edit):
    kept, rows = sibling_case(tmp_path, parent, candidate, strand=strand)
    if edit is None:
        assert 2 in kept and rows == []
    else:
        assert 2 not in kept and rows == [("2", "1", edit)]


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
def test_sub_path_fraction(tmp_path, capfd, model_reads, container_reads, kept):
    run = sub_path_run(tmp_path, model_reads, container_reads)
    args = dict(QUIET, sibling_edits=False, min_count=0)
    assert (2 in reported(run, tmp_path / "wl.txt", **args)) == kept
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
