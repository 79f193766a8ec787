"""post_filter through the module: the driver, the whitelist and its side
tables, and the rules on annotated and novel models, each on a small run
database written with pyarrow."""
import os
import subprocess
import sys
import textwrap

import pytest

import quilvane_core as q
from filter_helpers import Run, decisions, post_filter, post_lines, reported, whitelist
from report_helpers import make_run
from run_helpers import TA1_ID, TA2_ID, TB1_ID

# Rules that would otherwise judge every model of a case.
NEUTRAL = dict(novel_exact_support=0, quant_requires_end_support=False, min_novel_locus_fraction=0)

TWO_EXONS = [(1000, 1200), (2000, 2300)]
THREE_EXONS = [(1000, 1200), (2000, 2200), (3000, 3300)]


@pytest.fixture(autouse=True)
def no_trace(monkeypatch):
    monkeypatch.delenv("QUILVANE_FILTER_TRACE", raising=False)
    monkeypatch.delenv("QUILVANE_ADMISSION_DUMP", raising=False)


def basic_run(tmp_path):
    """An annotated model with reads, a deep NIC model and a shallow one."""
    run = Run(tmp_path)
    run.model(1, 10, THREE_EXONS)
    run.model(2, 10, [(1000, 1200), (3000, 3300)], novelty="NIC")
    run.model(3, 10, [(1000, 1200), (2000, 2200), (3000, 3400)], novelty="NIC")
    run.read(1, count=2, cluster_supported=True)
    run.read(2, count=6, cluster_supported=True, max_splice_shift=0)
    run.read(3, count=2, cluster_supported=True, max_splice_shift=0)
    return run


# ---------------------------------------------------------------------------
# Driver

@pytest.mark.parametrize("value", [-1, 1, 4])
def test_min_count_supported_is_refused_before_anything_is_written(tmp_path, value):
    run = basic_run(tmp_path)
    annot, results = run.write()
    handle = q.post_load_db(annot, results)
    try:
        absent = tmp_path / "absent.txt"
        with pytest.raises(RuntimeError) as error:
            q.post_filter(handle, str(absent), min_count_supported=value)
        assert str(error.value) == "Configuration error: min_count_supported must be zero or at least five"
        assert not absent.exists() and not os.path.exists(f"{absent}.siblings.tsv")
        old = tmp_path / "old.txt"
        old.write_text("7,7\n")
        with pytest.raises(RuntimeError):
            q.post_filter(handle, str(old), min_count_supported=value)
        assert old.read_text() == "7,7\n"
        for accepted in (0, 5):
            out = tmp_path / f"ok{accepted}.txt"
            assert q.post_filter(handle, str(out), min_count_supported=accepted) == str(out)
    finally:
        q.post_free_db(handle)


def test_default_run_writes_whitelist_and_header_only_siblings(tmp_path, capfd):
    run = basic_run(tmp_path)
    out = tmp_path / "wl.txt"
    assert post_filter(run, out) == [(10, 1), (10, 2)]
    with open(f"{out}.siblings.tsv") as f:
        assert f.read() == "transcript_ID\tparent_transcript_ID\tedit\n"
    assert not os.path.exists(f"{out}.decisions.tsv")
    lines = [line for line in post_lines(capfd.readouterr().err) if not line.startswith("[Post] TSS/TES info")]
    assert lines == [
        "[Post] Annotated end evidence (≥2 reads anchoring each end, window 50 bp): 0 models removed",
        "[Post] Starts from full-length reads: off (5' ends at an annotated start: 0.0% of tailed, 100.0% of "
        "tail-less spliced reads)",
        "[Post] End-variant tier (>= 3 promoter-anchored reads in >= 1 datasets, annotated intron chain): 0 models "
        "admitted",
        "[Post] Novel exact junction support (>= 3 reads within 0 bp): 0 models removed",
        "[Post] Novel single-exon end evidence (>= 3 reads on a promoter feature or with a poly(A) signal): 0 models "
        "removed",
        "[Post] Junction pruning (radius 50 bp, ratio 0.7): 0 models removed",
        "[Post] Sub-path fraction 0.3: 0 models removed",
        "[Post] One-edit siblings of reported models: 0 models removed ()",
        "[Post] Novel locus fraction 0.005: 0 models removed",
        "[Post] Models without a counted read (none with end support; novel models: no whole read): 0 removed",
        f"[Post] Filter: 2 transcripts written to {out}",
    ]


def test_min_datasets_zero_means_every_dataset(tmp_path):
    run = Run(tmp_path)
    run.model(1, 10, TWO_EXONS, novelty="NIC")
    run.model(2, 10, [(1000, 1200), (2100, 2300)], novelty="NIC")
    for dataset in "abc":
        run.read(1, dataset=dataset, count=5)
    for dataset in "ab":
        run.read(2, dataset=dataset, count=5)
    assert reported(run, tmp_path / "a.txt", **NEUTRAL) == {1}
    assert reported(run, tmp_path / "b.txt", min_datasets=2, **NEUTRAL) == {1, 2}


def test_no_observed_reads(tmp_path, capfd):
    run = Run(tmp_path)
    run.model(1, 10, TWO_EXONS)
    out = tmp_path / "wl.txt"
    assert post_filter(run, out) == []
    assert open(out).read() == ""
    assert open(f"{out}.siblings.tsv").read() == "transcript_ID\tparent_transcript_ID\tedit\n"
    assert f"[Post] Filter: 0 transcripts written to {out}" in post_lines(capfd.readouterr().err)


def test_trace_switch_writes_tables_and_keeps_the_whitelist(tmp_path, monkeypatch):
    run = basic_run(tmp_path)
    plain = post_filter(run, tmp_path / "plain.txt")
    assert not os.path.exists(tmp_path / "plain.txt.decisions.tsv")
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    traced = post_filter(run, tmp_path / "traced.txt", start_model=True)
    assert traced == plain
    table = decisions(tmp_path / "traced.txt")
    assert list(table) == [1, 2, 3]
    assert table[1]["novelty"] == "Known" and table[1]["decision"] == "pass"
    assert table[2]["decision"] == "pass" and table[2]["exact_junction_reads"] == "6"
    assert table[3]["decision"] == "reject_depth_or_dataset_support"
    with open(tmp_path / "traced.txt.decisions.tsv") as f:
        assert f.readline() == ("transcript_id\tnovelty\treads\tfrac_a_eligible\tpasses_read_gates\t"
                                "utr_or_intergenic_tss\tphased_end_reads\texact_junction_reads\tdecision\n")
    assert os.path.exists(tmp_path / "traced.txt.start_model.tsv")


# ---------------------------------------------------------------------------
# Whitelist

def test_whitelist_sorted_by_gene_then_transcript_with_orphans_under_gene_zero(tmp_path):
    run = Run(tmp_path)
    run.model(-5, -3, TWO_EXONS, novelty="NIC")
    run.model(7, -3, [(1000, 1200), (2100, 2300)], novelty="NIC")
    run.model(-9, 4, [(5000, 5200), (6000, 6300)], novelty="NIC")
    run.model(2, 4, [(5000, 5200), (6100, 6300)], novelty="NIC")
    for tid in (-5, 7, -9, 2):
        run.read(tid, count=5)
    # Reads credited to a model without a transcript row.
    run.read(2, count=5, transcript_id=99)
    run.read(2, count=5, transcript_id=-99)
    assert post_filter(run, tmp_path / "wl.txt", **NEUTRAL) == [(-3, -5), (-3, 7), (0, -99), (0, 99), (4, -9), (4, 2)]


def test_failed_whitelist_write_leaves_the_previous_whitelist(tmp_path):
    run = basic_run(tmp_path)
    for i in range(400):
        run.model(100 + i, 20 + i, [(50000 + 1000 * i, 50500 + 1000 * i)], novelty="NIC")
        run.read(100 + i, count=5, cluster_supported=True)
    annot, results = run.write()
    out = tmp_path / "wl.txt"
    previous = "".join(f"{g},{t}\n" for g, t in [(1, 1), (2, 2), (3, 3)])
    out.write_text(previous)
    code = textwrap.dedent(f"""
        import resource, signal
        import quilvane_core as q
        handle = q.post_load_db({annot!r}, {results!r})
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))
        try:
            q.post_filter(handle, {str(out)!r}, novel_exact_support=0)
        except RuntimeError as error:
            print("raised:", error)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("raised: IO error: "), done.stdout + done.stderr
    assert out.read_text() == previous
    assert sorted(os.listdir(tmp_path)) == ["annot", "results", "wl.txt"]
    # Without the limit the same call writes every model.
    assert len(post_filter(run, out, novel_exact_support=0)) == 402


# ---------------------------------------------------------------------------
# Gates and counting

def weak_source_run(tmp_path, candidate_reads, parent_reads, parent_gated=False):
    run = Run(tmp_path)
    run.model(1, 10, THREE_EXONS)
    run.model(2, 10, [(1000, 1200), (3000, 3300)], novelty="NIC")
    run.read(1, count=parent_reads, **({"fraction_as": 0.9} if parent_gated else {}))
    run.read(2, count=candidate_reads)
    return run


@pytest.mark.parametrize("candidate,parent,gated,min_count,admitted", [
    (3, 5, False, 5, True),
    (2, 5, False, 5, False),
    (3, 6, False, 5, False),
    (3, 2, True, 5, True),  # the parent's reads all fail the frac-A gate
])
def test_weak_source_tier(tmp_path, capfd, candidate, parent, gated, min_count, admitted):
    run = weak_source_run(tmp_path, candidate, parent, gated)
    assert (2 in reported(run, tmp_path / "wl.txt", weak_source_tier=True, min_count=min_count, **NEUTRAL)) == admitted
    assert (f"[Post] Weak-source tier: {int(admitted)} NIC models with 3-4 reads whose nearest reported model has at "
            "most 5") in post_lines(capfd.readouterr().err)
    assert 2 not in reported(run, tmp_path / "off.txt", min_count=min_count, **NEUTRAL)


def test_weak_source_line_with_min_count_three(tmp_path, capfd):
    run = weak_source_run(tmp_path, 2, 5)
    reported(run, tmp_path / "wl.txt", weak_source_tier=True, min_count=3, **NEUTRAL)
    assert ("[Post] Weak-source tier: 0 NIC models with 3-2 reads whose nearest reported model has at most 5"
            in post_lines(capfd.readouterr().err))
    reported(run, tmp_path / "wl2.txt", weak_source_tier=True, min_count=-(2 ** 63), **NEUTRAL)
    assert ("[Post] Weak-source tier: 0 NIC models with 3--9223372036854775809 reads whose nearest reported model "
            "has at most 5" in post_lines(capfd.readouterr().err))


def test_depth_gate_nic_path(tmp_path):
    run = Run(tmp_path)
    run.model(1, 10, TWO_EXONS, novelty="NIC")
    run.model(2, 10, [(1000, 1200), (2100, 2300)], novelty="NNC")
    run.read(1, count=3)
    run.read(2, count=3)
    assert reported(run, tmp_path / "a.txt", min_count_nic=3, **NEUTRAL) == {1}
    assert reported(run, tmp_path / "b.txt", min_count_nic=0, min_count=3, **NEUTRAL) == {1, 2}
    assert reported(run, tmp_path / "c.txt", min_count_nic=0, **NEUTRAL) == set()


def test_pooling_three_datasets(tmp_path, capfd):
    run = Run(tmp_path)
    run.model(1, 10, TWO_EXONS, novelty="NIC")
    for dataset in "abc":
        run.read(1, dataset=dataset, count=2)
    assert reported(run, tmp_path / "a.txt", pool_datasets=True, min_datasets=2, **NEUTRAL) == set()
    assert "[Post] Novel-model rules count reads over the run's 3 datasets (pooled)" in post_lines(
        capfd.readouterr().err)
    assert reported(run, tmp_path / "b.txt", pool_datasets=True, min_datasets=1, **NEUTRAL) == {1}
    assert reported(run, tmp_path / "c.txt", min_datasets=1, **NEUTRAL) == set()


def end_variant_run(tmp_path, novelty):
    """Annotated model 1; model 2 has its intron chain with other ends and
    three promoter-anchored reads, too few for the depth gate."""
    run = Run(tmp_path)
    run.model(1, 10, THREE_EXONS)
    run.model(2, 10, [(900, 1200), (2000, 2200), (3000, 3500)], novelty=novelty)
    run.model(3, 10, [(900, 1200), (3000, 3500)], novelty=None)
    run.read(2, count=3, cluster_supported=True, tss_site=900, tss_feature="five_prime_utr")
    run.read(3, count=5)
    return run


def test_category_gate_after_the_end_variant_tier(tmp_path, capfd, monkeypatch):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "1")
    run = end_variant_run(tmp_path, "Genomic")
    out = tmp_path / "wl.txt"
    assert reported(run, out, **NEUTRAL) == {3}, "a model without a novelty entry stays"
    assert ("[Post] End-variant tier (>= 3 promoter-anchored reads in >= 1 datasets, annotated intron chain): 1 "
            "models admitted") in post_lines(capfd.readouterr().err)
    assert decisions(out)[2]["decision"] == "reject_category"
    assert decisions(out)[3]["novelty"] == "Unknown"
    assert reported(run, tmp_path / "allowed.txt", allow_genomic=True, **NEUTRAL) == {2, 3}
    assert decisions(tmp_path / "allowed.txt")[2]["decision"] == "pass_end_variant_tier"
    assert reported(run, tmp_path / "off.txt", allow_genomic=True, min_count_end_variant=0, **NEUTRAL) == {3}


def test_decision_labels_fraction_a_first_and_rows_in_id_order(tmp_path, monkeypatch):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    run = Run(tmp_path)
    run.model(9, 10, TWO_EXONS, novelty="Genomic")
    run.model(4, 10, [(1000, 1200), (2100, 2300)], novelty="Genomic")
    run.model(-2, 10, [(1000, 1200), (2200, 2300)], novelty="NIC")
    run.model(6, 10, [(1000, 1200), (2250, 2300)], novelty="NIC")  # no read: no row
    run.read(9, count=6, fraction_as=0.9)
    run.read(4, count=6, fraction_as=0.1)
    run.read(-2, count=1, dataset="b")
    out = tmp_path / "wl.txt"
    reported(run, out, min_datasets=1, **NEUTRAL)
    table = decisions(out)
    assert list(table) == [-2, 4, 9]
    assert table[9]["decision"] == "reject_fraction_a" and table[9]["frac_a_eligible"] == "0"
    assert table[4]["decision"] == "reject_category"
    assert table[-2]["decision"] == "reject_depth_or_dataset_support"


# ---------------------------------------------------------------------------
# Annotated models

def test_known_evidence_defaults_log_nothing(tmp_path, capfd):
    run = basic_run(tmp_path)
    reported(run, tmp_path / "wl.txt")
    lines = post_lines(capfd.readouterr().err)
    assert not any(line.startswith("[Post] Known evidence filter") for line in lines)
    assert "[Post] Annotated end evidence (≥2 reads anchoring each end, window 50 bp): 0 models removed" in lines


def test_annotated_end_evidence(tmp_path, capfd, monkeypatch):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    run = Run(tmp_path)
    run.model(1, 10, TWO_EXONS)  # tailed reads far from both ends
    run.model(2, 11, [(5000, 5200), (6000, 6300)])  # the same without a tail
    run.model(3, 12, [(8000, 8200), (9000, 9300)])  # 5' anchored, 3' only through a polya_site far away
    run.read(1, count=3, start=1100, end=2200, polya_length=30)
    run.read(2, count=3, start=5100, end=6200)
    run.read(3, count=3, start=8020, end=9000, polya_length=30, polya_site=12000)
    out = tmp_path / "wl.txt"
    assert reported(run, out, **NEUTRAL) == {2, 3}
    assert decisions(out)[1]["decision"] == "reject_known_end_evidence"
    assert "[Post] Annotated end evidence (≥2 reads anchoring each end, window 50 bp): 1 models removed" in post_lines(
        capfd.readouterr().err)
    assert reported(run, tmp_path / "off.txt", known_end_evidence=0, **NEUTRAL) == {1, 2, 3}


def test_phased_rescue_of_annotated_models(tmp_path, capfd):
    run = Run(tmp_path)
    run.model(1, 10, TWO_EXONS)
    run.model(2, 11, [(5000, 5200), (6000, 6300)])
    phased = dict(cluster_supported=True, tss_site=1150, polya_site=2200)
    run.read(1, count=3, start=1150, end=2200, polya_length=30, **phased)
    run.read(2, count=3, start=5150, end=6200, polya_length=30, cluster_supported=True, tss_site=5150)
    kept = reported(run, tmp_path / "wl.txt", min_count_known=10, known_phased_reads=3, known_end_evidence=5,
                    **NEUTRAL)
    assert kept == {1}
    lines = post_lines(capfd.readouterr().err)
    assert ("[Post] Known evidence filter (≥10 reads in ≥1 datasets, or ≥3 reads with both ends in clusters: 1): 1 "
            "pass, 1 removed") in lines
    assert "[Post] Annotated end evidence (≥5 reads anchoring each end, window 50 bp): 0 models removed" in lines
    reported(run, tmp_path / "b.txt", min_count_known=3, **NEUTRAL)
    assert "[Post] Known evidence filter (≥3 reads in ≥1 datasets): 2 pass, 0 removed" in post_lines(
        capfd.readouterr().err)


# ---------------------------------------------------------------------------
# Full-length starts and the end-variant tier

@pytest.mark.parametrize("tailed,state", [(10, "on"), (9, "off"), (90, "on"), (91, "off")])
def test_full_length_start_switch(tmp_path, capfd, tailed, state):
    run = Run(tmp_path)
    run.model(1, 10, TWO_EXONS)
    run.read(1, count=tailed, start=1025, polya_length=20)
    run.read(1, count=100 - tailed, start=1026, polya_length=0, polya_softclip=12)
    run.read(1, count=5, n_exons=1, polya_length=20)  # unspliced reads are not looked at
    reported(run, tmp_path / "wl.txt", **NEUTRAL)
    assert (f"[Post] Starts from full-length reads: {state} (5' ends at an annotated start: 100.0% of tailed, 0.0% "
            "of tail-less spliced reads)") in post_lines(capfd.readouterr().err)


def test_end_variant_datasets(tmp_path, capfd):
    run = end_variant_run(tmp_path, "NNC")
    run.read(2, dataset="b", count=3, cluster_supported=True, tss_site=900, tss_feature="intergenic")
    run.read(3, dataset="c", count=1)
    # Three datasets ask for two; end_variant_min_datasets 3 asks for all.
    assert 2 in reported(run, tmp_path / "a.txt", min_datasets=1, **NEUTRAL)
    assert 2 not in reported(run, tmp_path / "b.txt", min_datasets=1, end_variant_min_datasets=3, **NEUTRAL)
    assert ("[Post] End-variant tier (>= 3 promoter-anchored reads in >= 3 datasets, annotated intron chain): 0 "
            "models admitted") in post_lines(capfd.readouterr().err)


# ---------------------------------------------------------------------------
# Exact junctions and single-exon ends

def test_novel_exact_junction_support(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    run = Run(tmp_path)
    run.model(1, 10, TWO_EXONS, novelty="NIC")
    run.model(2, 10, [(1000, 1200), (2100, 2300)], novelty="NIC")
    for dataset in "ab":
        run.read(1, dataset=dataset, count=3, max_splice_shift=0)
        run.read(1, dataset=dataset, count=2)
    run.read(2, dataset="a", count=3, max_splice_shift=0)
    run.read(2, dataset="a", count=2)
    run.read(2, dataset="b", count=2, max_splice_shift=0)
    run.read(2, dataset="b", count=1, max_splice_shift=4)
    run.read(2, dataset="b", count=2)
    base = dict(quant_requires_end_support=False, min_novel_locus_fraction=0)
    out = tmp_path / "wl.txt"
    assert reported(run, out, **base) == {1}
    assert decisions(out)[2]["decision"] == "reject_novel_exact_support"
    assert "[Post] Novel exact junction support (>= 3 reads within 0 bp): 1 models removed" in post_lines(
        capfd.readouterr().err)
    assert reported(run, tmp_path / "tol.txt", novel_exact_tol=4, **base) == {1, 2}
    capfd.readouterr()
    assert reported(run, tmp_path / "zero.txt", novel_exact_support=0, **base) == {1, 2}
    table = decisions(tmp_path / "zero.txt")
    assert (table[1]["exact_junction_reads"], table[2]["exact_junction_reads"]) == ("6", "5")
    assert not any("exact junction" in line for line in post_lines(capfd.readouterr().err))


@pytest.mark.parametrize("fields,kept", [
    (dict(tss_feature="five_prime_utr"), True),
    (dict(tss_feature="intergenic"), True),
    (dict(tss_feature="three_prime_utr"), False),
    (dict(polya_signal="AATAAA"), True),
    (dict(polya_signal="", has_pas_signal=False), False),
    (dict(has_pas_signal=True), True),
])
def test_single_exon_end_evidence(tmp_path, fields, kept):
    run = Run(tmp_path)
    run.model(1, 10, [(1000, 2000)], novelty="Antisense")
    run.read(1, count=5, **fields)
    base = dict(quant_requires_end_support=False, min_novel_locus_fraction=0)
    assert (1 in reported(run, tmp_path / "wl.txt", **base)) == kept


# ---------------------------------------------------------------------------
# New 3' ends

def new_end_run(tmp_path, sites):
    """Annotated model 1 ends at 2300; model 2 shares its chain. `sites` lists
    (offset from 2300, reads, reads with a signal) of model 2's read ends."""
    run = Run(tmp_path)
    run.model(1, 10, TWO_EXONS)
    run.model(2, 10, [(1000, 1200), (2000, 2600)], novelty="NNC")
    run.read(1, count=10, polya_length=30)
    for offset, n, signals in sites:
        run.read(2, count=signals, polya_site=2300 + offset, polya_signal="AATAAA")
        run.read(2, count=n - signals, polya_site=2300 + offset, polya_signal="")
    return run


@pytest.mark.parametrize("sites,kept", [
    ([(50, 10, 0)], True),
    ([(51, 10, 3)], False),
    ([(51, 10, 5)], True),
    ([(200, 4, 0), (10, 4, 0)], True),   # a tie takes the smaller position
    ([(-60, 4, 0), (10, 4, 0)], False),
])
def test_new_three_prime_ends(tmp_path, capfd, monkeypatch, sites, kept):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    out = tmp_path / "wl.txt"
    assert (2 in reported(new_end_run(tmp_path, sites), out, **NEUTRAL)) == kept
    assert (f"[Post] New 3' ends of annotated structures without a positioned poly(A) signal: {int(not kept)} models "
            "removed") in post_lines(capfd.readouterr().err)
    if not kept:
        assert decisions(out)[2]["decision"] == "reject_new_end_without_signal"


def test_new_three_prime_ends_need_full_length_starts(tmp_path, capfd):
    run = Run(tmp_path)
    run.model(1, 10, TWO_EXONS)
    run.model(2, 10, [(1000, 1200), (2000, 2600)], novelty="NNC")
    run.read(2, count=10, polya_site=2400)
    assert 2 in reported(run, tmp_path / "wl.txt", **NEUTRAL)
    assert not any("New 3' ends" in line for line in post_lines(capfd.readouterr().err))


# ---------------------------------------------------------------------------
# Start model

def start_model_run(tmp_path, start_offset, ends):
    """Annotated model 1 (three exons) and model 2, which starts `start_offset`
    bp into its second exon and shares its last junction. The junction lists
    hold the junctions only. `ends` are model 2's read starts."""
    run = Run(tmp_path)
    run.model(1, 10, THREE_EXONS, jn_path="")
    run.model(2, 10, [(2000 + start_offset, 2200), (3000, 3300)], novelty="NIC", jn_path="")
    j1 = run.edges[("intron", run.locations[("chr1", 1200)], run.locations[("chr1", 2000)], "+")]
    j2 = run.edges[("intron", run.locations[("chr1", 2200)], run.locations[("chr1", 3000)], "+")]
    run.model_row(1)["jn_path"] = f"{j1},{j2}"
    run.model_row(2)["jn_path"] = f"{j2}"
    run.read(1, start=1000)
    run.read(1, start=1001)
    run.read(1, start=1005)
    run.read(1, start=1030)  # beyond 10 bp: not in the spike sample
    for start in ends:
        run.read(2, start=start)
    return run


def reference_llr(ends, s, donor, width):
    import math
    lower, upper = s - 150, max(s + 2, min(donor - 1, s + 150))
    xs = [x for x in ends if lower <= x <= upper]
    if not xs:
        return 0.0
    u = 1.0 / (upper - s + 151)
    f = [math.exp(-abs(x - s) / width) / (2 * width) for x in xs]
    pi = 0.5
    for _ in range(200):
        new = sum(pi * v / (pi * v + (1 - pi) * u) for v in f) / len(xs)
        done = abs(new - pi) < 1e-7
        pi = new
        if done:
            break
    return sum(math.log(pi * v + (1 - pi) * u) for v in f) - len(xs) * math.log(u)


@pytest.mark.parametrize("offset,removed", [(3, True), (4, False)])
def test_start_model_parent_acceptor(tmp_path, capfd, monkeypatch, offset, removed):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    s = 2000 + offset
    ends = [s] * 20 + [s + 1] * 5 + [s - 40, s + 90, s + 300]
    run = start_model_run(tmp_path, offset, ends)
    out = tmp_path / "wl.txt"
    kept = reported(run, out, start_model=True, min_count=5, **NEUTRAL)
    assert (2 not in kept) == removed
    with open(f"{out}.start_model.tsv") as f:
        lines = f.read().splitlines()
    assert lines[0] == "transcript_id\tllr\ton_parent_acceptor"
    assert len(lines) == 2
    tid, llr, acceptor = lines[1].split("\t")
    # Spike sample: the annotated reads 0, 1 and 5 bp from the start.
    assert llr == f"{reference_llr(ends, s, 2200, 2.0):.3f}"
    assert float(llr) > 20
    assert (tid, acceptor) == ("2", "true" if removed else "false")
    log = post_lines(capfd.readouterr().err)
    assert "[Post] Start model: spike width 2.00 bp from 3 reads at annotated starts" in log
    assert (f"[Post] Start model: {int(removed)} novel spliced models removed on a parent's acceptor, "
            f"{int(not removed)} with a start spike (log LR >= 20) exempt from the phased-end and sub-path rules "
            "(1 checked)") in log
    if removed:
        assert decisions(out)[2]["decision"] == "reject_start_model"


def test_start_model_empty_table_and_switch(tmp_path, capfd, monkeypatch):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    run = Run(tmp_path)
    run.model(1, 10, [(1000, 2000)], novelty="NIC")
    run.read(1, count=5)
    out = tmp_path / "wl.txt"
    reported(run, out, start_model=True, start_min_llr=2.5, **NEUTRAL)
    assert open(f"{out}.start_model.tsv").read() == "transcript_id\tllr\ton_parent_acceptor\n"
    log = post_lines(capfd.readouterr().err)
    assert "[Post] Start model: spike width 2.00 bp from 0 reads at annotated starts" in log
    assert ("[Post] Start model: 0 novel spliced models removed on a parent's acceptor, 0 with a start spike (log LR "
            ">= 2.5) exempt from the phased-end and sub-path rules (0 checked)") in log
    reported(run, tmp_path / "off.txt", **NEUTRAL)
    assert not os.path.exists(tmp_path / "off.txt.start_model.tsv")
    assert not any("Start model" in line for line in post_lines(capfd.readouterr().err))


# ---------------------------------------------------------------------------
# TSS quality

def tss_run(tmp_path, promoter=3, other=((1100, 1200), (3000, 3300)), **fields):
    """NIC model 2 with ten reads, `promoter` of them starting on a promoter
    feature, and annotated model 1 of the same gene with exons `other`."""
    run = Run(tmp_path)
    run.model(1, 10, list(other))
    run.model(2, 10, [(1000, 1200), (2000, 2300)], novelty="NIC")
    run.read(1, count=1)
    run.read(2, count=promoter, tss_feature="five_prime_utr", **fields)
    run.read(2, count=10 - promoter, tss_feature="exon", **fields)
    return run


def test_tss_quality_threshold(tmp_path, capfd, monkeypatch):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    run = tss_run(tmp_path)
    assert 2 in reported(run, tmp_path / "a.txt", min_tss_support=0.3, **NEUTRAL)
    assert ("[Post] Novel TSS quality filter (≥30%): 0 removed, 0 kept on capped starts, 0 on a first exon of their "
            "own (1 novel checked)") in post_lines(capfd.readouterr().err)
    out = tmp_path / "b.txt"
    assert 2 not in reported(run, out, min_tss_support=0.31, **NEUTRAL)
    assert decisions(out)[2]["decision"] == "reject_tss_feature"
    assert ("[Post] Novel TSS quality filter (≥31%): 1 removed, 0 kept on capped starts, 0 on a first exon of their "
            "own (1 novel checked)") in post_lines(capfd.readouterr().err)
    reported(run, tmp_path / "c.txt", **NEUTRAL)
    assert not any("TSS quality" in line for line in post_lines(capfd.readouterr().err))


@pytest.mark.parametrize("other_start,rescued", [(1051, True), (1050, False)])
def test_tss_own_first_exon(tmp_path, monkeypatch, other_start, rescued):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    run = tss_run(tmp_path, promoter=0, other=[(other_start, 1200), (3000, 3300)])
    out = tmp_path / "wl.txt"
    assert (2 in reported(run, out, min_tss_support=0.5, tss_upstream_rescue=True, **NEUTRAL)) == rescued
    assert decisions(out)[2]["decision"] == ("pass_own_first_exon" if rescued else "reject_tss_feature")


def test_tss_cap_before_evidence_rescue(tmp_path, monkeypatch):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    # Model 2 shares model 1's junction, and its phased reads start together.
    phased = dict(cluster_supported=True, tss_site=1000, polya_site=2300, start=1000)
    run = tss_run(tmp_path, promoter=0, other=[(1100, 1200), (2000, 2300)], cap_signature=True, **phased)
    out = tmp_path / "wl.txt"
    args = dict(min_tss_support=0.5, evidence_tss_rescue=True, **NEUTRAL)
    assert 2 in reported(run, out, **args)
    assert decisions(out)[2]["decision"] == "pass_cap_tss"
    assert 2 in reported(run, out, cap_tss_min_fraction=0, **args)
    assert decisions(out)[2]["decision"] == "pass_evidence_tss_rescue"
    assert 2 not in reported(run, out, cap_tss_min_fraction=0, min_tss_support=0.5, **NEUTRAL)


@pytest.mark.parametrize("min_datasets,kept", [(2, True), (3, False)])
def test_tss_full_length_judgement(tmp_path, monkeypatch, min_datasets, kept):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    run = Run(tmp_path)
    run.model(2, 10, TWO_EXONS, novelty="NIC")
    full = dict(cluster_supported=True, tss_site=1000, polya_length=30, tss_feature="five_prime_utr")
    for dataset in "abc":
        if dataset != "c":
            run.read(2, dataset=dataset, count=3, max_splice_shift=0, **full)
        run.read(2, dataset=dataset, count=5 if dataset == "c" else 2, max_splice_shift=0,
                 tss_feature="five_prime_utr")
    out = tmp_path / "wl.txt"
    args = dict(NEUTRAL, novel_exact_support=3, min_tss_support=0.5, min_datasets=min_datasets)
    assert (2 in reported(run, out, **args)) == kept
    if not kept:
        assert decisions(out)[2]["decision"] == "reject_tss_feature"


# ---------------------------------------------------------------------------
# Phased ends

@pytest.mark.parametrize("phased,priming,kept", [
    (3, None, True), (2, None, False), (3, True, False), (3, False, True),
])
def test_phased_novel_ends(tmp_path, capfd, phased, priming, kept):
    run = Run(tmp_path)
    run.model(1, 10, [(1000, 2000)], novelty="Antisense")
    run.model(2, 10, TWO_EXONS, novelty="NIC")  # spliced: not tested by default
    run.read(1, count=phased, cluster_supported=True, tss_site=1000, polya_site=2000, is_internal_priming=priming)
    run.read(1, count=5 - phased)
    run.read(2, count=5)
    assert reported(run, tmp_path / "wl.txt", require_phased_novel_ends=True, **NEUTRAL) == ({1, 2} if kept else {2})
    assert (f"[Post] Novel phased end evidence (unspliced novel models): {int(not kept)} models removed"
            in post_lines(capfd.readouterr().err))
    assert 2 not in reported(run, tmp_path / "all.txt", require_phased_novel_ends=True, phased_ends_spliced=True,
                             **NEUTRAL)
    assert ("[Post] Novel phased end evidence (all novel models): 1 models removed" if kept else
            "[Post] Novel phased end evidence (all novel models): 2 models removed") in post_lines(
        capfd.readouterr().err)


def test_phased_ends_pooled_and_start_spike(tmp_path, monkeypatch):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    run = end_variant_run(tmp_path, "NNC")
    for dataset in "ab":
        run.read(2, dataset=dataset, count=3, cluster_supported=True, tss_site=900, tss_feature="intergenic",
                 polya_site=3500)
    args = dict(require_phased_novel_ends=True, phased_ends_spliced=True, min_datasets=2, **NEUTRAL)
    assert 2 in reported(run, tmp_path / "a.txt", **args)
    out = tmp_path / "pooled.txt"
    assert 2 not in reported(run, out, pool_datasets=True, **args)
    assert decisions(out)[2]["decision"] == "reject_unphased_novel_ends"
    # A start spike exempts the model (every record reaches a log LR of -1000).
    assert 2 in reported(run, tmp_path / "spike.txt", pool_datasets=True, start_model=True, start_min_llr=-1000,
                         **args)


# ---------------------------------------------------------------------------
# Locus fraction and counted reads

@pytest.mark.parametrize("gene_max,reads,kept", [(100, 1, True), (1000, 4, False), (1000, 5, True), (1001, 5, False),
                                                 (1001, 6, True)])
def test_novel_locus_fraction(tmp_path, capfd, monkeypatch, gene_max, reads, kept):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    run = Run(tmp_path)
    run.model(1, 10, THREE_EXONS)
    run.model(2, 10, TWO_EXONS, novelty="NIC")
    run.read(1, count=gene_max)
    run.read(2, count=reads)
    args = dict(NEUTRAL, min_novel_locus_fraction=0.005, min_count=1, sub_path_min_fraction=0)
    assert (2 in reported(run, tmp_path / "wl.txt", **args)) == kept
    assert decisions(tmp_path / "wl.txt")[2]["decision"] == ("pass" if kept else "reject_novel_locus_fraction")
    assert f"[Post] Novel locus fraction 0.005: {int(not kept)} models removed" in post_lines(capfd.readouterr().err)


def test_models_without_a_counted_read(tmp_path, capfd, monkeypatch):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    run = Run(tmp_path)
    run.model(1, 10, THREE_EXONS)
    run.model(2, 10, TWO_EXONS, novelty="NIC")
    run.model(3, 10, [(1000, 1200), (2100, 2300)], novelty="NIC")
    run.model(4, 11, [(5000, 5200), (6000, 6300)])
    run.read(1, start=1500, end=2500, cluster_supported=True)  # an annotated model: any supported read
    run.read(2, count=5, start=1100, end=2300, cluster_supported=True)  # 5' end 100 bp inside
    run.read(3, count=5, start=1040, end=2300, cluster_supported=True)
    run.read(4, count=2, cluster_supported=False)
    out = tmp_path / "wl.txt"
    assert reported(run, out, novel_exact_support=0) == {1, 3}
    assert decisions(out)[2]["decision"] == "reject_no_counted_reads"
    assert decisions(out)[4]["decision"] == "reject_no_counted_reads"
    assert ("[Post] Models without a counted read (none with end support; novel models: no whole read): 2 removed"
            in post_lines(capfd.readouterr().err))
    assert reported(run, tmp_path / "plain.txt", novel_exact_support=0, quant_requires_end_support=False) == {1, 2, 3, 4}
    assert not any("without a counted read" in line for line in post_lines(capfd.readouterr().err))


NO_END_SUPPORT = ("[Post] Warning: no read of the run carries end support (the run had no clustering); every model is "
                  "removed. Run with clustering, or call post_filter with quant_requires_end_support=False")


def test_a_run_without_clustering_is_told_why_nothing_is_reported(tmp_path, capfd):
    """A run without clustering leaves every read's end support absent: the
    default filter reports nothing and says why, once, before the rule's own
    line; without the end-support rule the same run reports its models."""
    annot, results = make_run(tmp_path)
    capfd.readouterr()
    handle = q.post_load_db(annot, results)
    try:
        out = q.post_filter(handle, str(tmp_path / "wl.txt"))
        assert whitelist(out) == []
        lines = post_lines(capfd.readouterr().err)
        assert lines.count(NO_END_SUPPORT) == 1
        rule = [i for i, line in enumerate(lines) if line.startswith("[Post] Models without a counted read")]
        assert rule and lines.index(NO_END_SUPPORT) < rule[0]
        out = q.post_filter(handle, str(tmp_path / "plain.txt"), quant_requires_end_support=False)
        assert {t for _, t in whitelist(out)} >= {TA1_ID, TA2_ID, TB1_ID}
        assert not any("Warning: no read" in line for line in post_lines(capfd.readouterr().err))
    finally:
        q.post_free_db(handle)


INT_SETTINGS = ["min_count", "min_datasets", "min_count_known", "junction_prune_radius", "frac_a_annotated_end_window",
                "novel_exact_support", "novel_exact_tol", "ism_rescue_min_reads", "ism_rescue_min_distance",
                "min_count_nic", "known_end_evidence", "known_end_evidence_window", "min_count_end_variant",
                "end_variant_min_datasets", "cap_tss_min_reads", "admission_min_datasets", "known_phased_reads"]


@pytest.mark.parametrize("value", [-(2 ** 63), 2 ** 63 - 1])
def test_extreme_integer_settings(tmp_path, value):
    """Every integer setting at either end of its range, with every rule of
    the filter switched on: derived thresholds must not overflow."""
    run = basic_run(tmp_path)
    run.read(2, count=3, tss_site=1000, polya_site=3300, polya_length=20, tss_feature="intergenic",
             cluster_supported=True, cap_signature=True)
    on = dict(weak_source_tier=True, evidence_tss_rescue=True, start_model=True, min_tss_support=0.3,
              tss_upstream_rescue=True, require_phased_novel_ends=True, phased_ends_spliced=True,
              ism_evidence_rescue=True, min_novel_locus_fraction=1e300)
    settings = {name: value for name in INT_SETTINGS}
    settings["min_count_supported"] = 2 ** 63 - 1
    out = tmp_path / "wl.txt"
    post_filter(run, out, **settings, **on)
    assert open(f"{out}.siblings.tsv").read() == "transcript_ID\tparent_transcript_ID\tedit\n"
