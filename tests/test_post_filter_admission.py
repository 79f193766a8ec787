"""post_filter's admission step through the module: tree-ensemble models
written as JSON re-decide the rules' report on small run databases, and the
ledger switch writes the candidates' feature table."""
import json
import os
import re
import subprocess
import sys

import pyarrow.parquet as pq
import pytest

import quilvane_core as q
from filter_helpers import Run, post_lines, reported, whitelist
from test_post_filter_structure import POOL_SCRIPT, write_genome

# The rules report the annotated model 1 and reject the novel ones (too few
# reads); the guards are open so that only the model and the counts decide.
RULES = dict(novel_exact_support=0, quant_requires_end_support=False, min_novel_locus_fraction=0, min_count=10,
             junction_prune_radius=0, sub_path_min_fraction=0, sibling_edits=False)
OPEN = dict(RULES, admission_guard_tss_all=0.0, admission_guard_tailed=0.0, admission_guard_tes=0.0,
            admission_guard_ip=1.0, admission_min_datasets=1)

KNOWN = [(1000, 1200), (2000, 2200), (3000, 3200)]
SKIP = [(1000, 1200), (3000, 3200)]
READ = dict(cluster_supported=True, fraction_as=0.0, tss_site=1000, polya_site=3200)


@pytest.fixture(autouse=True)
def no_switches(monkeypatch):
    monkeypatch.delenv("QUILVANE_FILTER_TRACE", raising=False)
    monkeypatch.delenv("QUILVANE_ADMISSION_DUMP", raising=False)


def leaf(value):
    return {"feature": [0], "threshold": [0.0], "left": [0], "right": [0], "missing_left": [0], "leaf": [1],
            "value": [value]}


def split(threshold, low, high):
    """feature 0 <= threshold gives `low`, above it `high`."""
    return {"feature": [0, 0, 0], "threshold": [threshold, 0.0, 0.0], "left": [1, 0, 0], "right": [2, 0, 0],
            "missing_left": [1, 0, 0], "leaf": [0, 1, 1], "value": [0.0, low, high]}


def write_model(tmp_path, trees, features=("reads",), baseline=0.0, name="model.json"):
    path = tmp_path / name
    path.write_text(json.dumps({"format": "quilvane-admission-trees-1", "features": list(features),
                                "baseline": baseline, "trees": trees}))
    return str(path)


def admission_run(tmp_path, novel_datasets=("a", "b"), novel_reads=3, chains=True):
    """Annotated model 1 (three exons, 12 reads per dataset) and the novel
    exon skip 2 with `novel_reads` reads in each of `novel_datasets`."""
    run = Run(tmp_path)
    run.model(1, 10, KNOWN)
    run.model(2, 10, SKIP, novelty="NIC")
    extra = (lambda tid: {"introns": run.chains[tid]}) if chains else (lambda tid: {})
    for dataset in ("a", "b"):
        run.read(1, dataset=dataset, count=12, **READ, **extra(1))
    for dataset in novel_datasets:
        run.read(2, dataset=dataset, count=novel_reads, **READ, **extra(2))
    return run


def admission_table(out):
    with open(f"{out}.admission.tsv") as f:
        lines = f.read().splitlines()
    assert lines[0] == "transcript_id\tp\trules\tadmission"
    return {int(row[0]): (row[1], row[2], row[3]) for row in (line.split("\t") for line in lines[1:])}


def ledger(path):
    with open(path) as f:
        lines = f.read().splitlines()
    header = lines[0].split("\t")
    return header, {int(row[0]): dict(zip(header, row)) for row in (line.split("\t") for line in lines[1:])}


def summary_line(err):
    return next(line for line in post_lines(err) if line.startswith("[Post] Admission on the read hypergraph"))


def test_no_model_and_no_switch_leave_no_trace(tmp_path, capfd):
    out = tmp_path / "wl.txt"
    assert reported(admission_run(tmp_path), out, **OPEN) == {1}
    assert not any("Admission" in line for line in post_lines(capfd.readouterr().err))
    assert not os.path.exists(f"{out}.admission.tsv")


def test_ledger_switch_without_a_model(tmp_path, capfd, monkeypatch):
    dump = tmp_path / "ledger.tsv"
    monkeypatch.setenv("QUILVANE_ADMISSION_DUMP", str(dump))
    out = tmp_path / "wl.txt"
    assert reported(admission_run(tmp_path), out, **OPEN) == {1}
    header, rows = ledger(dump)
    assert len(header) == 54 and header[-2:] == ["p", "junction_ok"]
    assert sorted(rows) == [1, 2]
    assert all(row["p"] == "nan" and row["junction_ok"] == "nan" for row in rows.values())
    assert rows[1]["reported"] == "true" and rows[2]["reported"] == "false"
    assert rows[1]["exons"] == "1000-1200,2000-2200,3000-3200"
    assert (rows[1]["counted"], rows[2]["counted"]) == ("2", "2")
    assert not os.path.exists(f"{out}.admission.tsv")
    lines = post_lines(capfd.readouterr().err)
    assert any(re.fullmatch(r"\[Post\] Admission features of 2 candidates written \(no model\) in \d+\.\ds", line)
               for line in lines), lines


def test_improbable_reported_model_is_dropped(tmp_path, capfd):
    model = write_model(tmp_path, [leaf(-3.0)])
    out = tmp_path / "wl.txt"
    assert reported(admission_run(tmp_path), out, admission_model=model, **OPEN) == set()
    table = admission_table(out)
    assert table[1] == ("0.047426", "reported", "dropped")
    assert table[2] == ("0.047426", "rejected", "rejected")
    assert re.fullmatch(r"\[Post\] Admission on the read hypergraph: 2 candidates scored, 0 added \(p >= 0\.6\), "
                        r"1 dropped \(p < 0\.5\) in \d+\.\ds \(fits \d+\.\ds, features \d+\.\ds, trees -?\d+\.\ds\)",
                        summary_line(capfd.readouterr().err))


def test_probable_candidate_is_added_and_reported_one_kept(tmp_path, capfd):
    model = write_model(tmp_path, [leaf(2.0)], baseline=0.5)
    out = tmp_path / "wl.txt"
    assert reported(admission_run(tmp_path), out, admission_model=model, **dict(OPEN, admission_add=0.75)) == {1, 2}
    table = admission_table(out)
    assert table == {1: ("0.924142", "reported", "kept"), 2: ("0.924142", "rejected", "added")}
    assert "1 added (p >= 0.75), 0 dropped" in summary_line(capfd.readouterr().err)


@pytest.mark.parametrize("setting,datasets,added", [
    (0, ("a",), True),        # below 1 counts as 1
    (-3, ("a",), True),
    (5, ("a", "b"), True),    # at most the run's two datasets
    (5, ("a",), False),
    (2, ("a",), False),
    (1, ("a",), True),
])
def test_minimum_datasets(tmp_path, setting, datasets, added):
    model = write_model(tmp_path, [leaf(3.0)])
    out = tmp_path / "wl.txt"
    args = dict(OPEN, admission_min_datasets=setting)
    assert (2 in reported(admission_run(tmp_path, datasets), out, admission_model=model, **args)) == added


@pytest.mark.parametrize("fields,counted", [
    ({}, "2"),
    ({"cluster_supported": False}, "0"),
    ({"fraction_as": 0.9, "end": 3100}, "0"),  # fails the frac-A gate away from the annotated end
    ({"fraction_as": 0.9}, "2"),               # ... which spares reads ending at it
    ({"n_exons": 1}, "0"),                   # a fragment of the model
    ({"dataset": "a"}, "1"),                 # two reads of one dataset
])
def test_counted_datasets(tmp_path, monkeypatch, fields, counted):
    """Only validated reads count towards the datasets a candidate needs."""
    monkeypatch.setenv("QUILVANE_ADMISSION_DUMP", str(tmp_path / "ledger.tsv"))
    run = admission_run(tmp_path, novel_datasets=())
    for dataset in ("a", "b"):
        run.read(2, **dict(dict(READ, dataset=dataset, count=3, introns=run.chains[2]), **fields))
    model = write_model(tmp_path, [leaf(3.0)])
    whitelisted = reported(run, tmp_path / "wl.txt", admission_model=model, **OPEN)
    assert ledger(tmp_path / "ledger.tsv")[1][2]["counted"] == counted
    assert (2 in whitelisted) == (counted != "0")


@pytest.mark.parametrize("guard,added", [
    ({}, True),
    ({"admission_guard_tss_all": 1.5}, False),
    # The tail, 3' end and priming guards spare NIC candidates.
    ({"admission_guard_tailed": 1.5, "admission_guard_tes": 1.5, "admission_guard_ip": -1.0}, True),
])
def test_guards(tmp_path, guard, added):
    model = write_model(tmp_path, [leaf(3.0)])
    out = tmp_path / "wl.txt"
    assert (2 in reported(admission_run(tmp_path), out, admission_model=model, **dict(OPEN, **guard))) == added


def test_class_thresholds(tmp_path, capfd):
    model = write_model(tmp_path, [leaf(3.0)])
    out = tmp_path / "wl.txt"
    # A class of its own that never adds, and one that drops everything.
    classes = [("NIC", float("inf"), 0.5), ("Known", 0.25, 0.99)]
    assert reported(admission_run(tmp_path), out, admission_model=model, admission_by_class=classes,
                      **OPEN) == set()
    assert admission_table(out) == {1: ("0.952574", "reported", "dropped"), 2: ("0.952574", "rejected", "rejected")}
    line = summary_line(capfd.readouterr().err)
    assert "1 dropped (p < 0.5); classes with their own thresholds: NIC never / 0.5, Known 0.25 / 0.99 in " in line


def test_one_addition_per_chain_and_the_junction_rule(tmp_path, capfd, monkeypatch):
    """Models 2 and 3 share the exon-skip chain; 2 is the more probable but its
    junction edge is read on the other strand, where the motif fails."""
    genome = write_genome(tmp_path, sites={1201: "GT", 2998: "AG"})
    model = write_model(tmp_path, [split(4.5, 1.0, 2.0)])
    run = admission_run(tmp_path, novel_reads=3)
    run.model(3, 10, [(1010, 1200), (3000, 3190)], novelty="NIC")
    a, b = run.locations[("chr1", 1200)], run.locations[("chr1", 3000)]
    run.model_row(2)["jn_path"] = str(run._edge("intron", a, b, "-"))
    for dataset in ("a", "b"):
        run.read(3, dataset=dataset, count=2, **READ, introns=run.chains[3])
    out = tmp_path / "wl.txt"
    dump = tmp_path / "ledger.tsv"
    monkeypatch.setenv("QUILVANE_ADMISSION_DUMP", str(dump))
    args = dict(OPEN, admission_model=model, junction_genome=genome)
    assert reported(run, out, **args) == {1, 3}
    table = admission_table(out)
    assert table[2] == ("0.880797", "rejected", "rejected")
    assert table[3] == ("0.731059", "rejected", "added")
    _, rows = ledger(dump)
    assert {t: r["junction_ok"] for t, r in rows.items()} == {1: "true", 2: "false", 3: "true"}
    lines = post_lines(capfd.readouterr().err)
    assert ("[Post] Admission: 1 probable candidates not added, an intron of theirs fails the junction rule"
            in lines)
    # Without the genome the more probable model takes the chain.
    monkeypatch.delenv("QUILVANE_ADMISSION_DUMP")
    assert reported(run, out, **dict(OPEN, admission_model=model)) == {1, 2}


@pytest.mark.parametrize("case,warning", [
    ("no reads", "[Post] Admission: no ledger rows; the rules' report is kept"),
    ("no chains", "[Post] Admission: the run database holds no read chains; the rules' report is kept"),
    ("short chains", "[Post] Admission: read chains do not match the observed reads; the rules' report is kept"),
])
def test_report_kept_when_the_admission_cannot_run(tmp_path, capfd, case, warning):
    model = write_model(tmp_path, [leaf(-3.0)])
    run = Run(tmp_path) if case == "no reads" else admission_run(tmp_path, chains=case != "no chains")
    if case == "no reads":
        run.model(1, 10, KNOWN)
    annot, results = run.write()
    if case == "short chains":
        # A second handle's file: the loaded reads stay, the chains lose a row.
        handle = q.post_load_db(annot, results)
        path = os.path.join(results, "observed.parquet")
        pq.write_table(pq.read_table(path).slice(1), path)
    else:
        handle = q.post_load_db(annot, results)
    out = tmp_path / "wl.txt"
    try:
        q.post_filter(handle, str(out), admission_model=model, **OPEN)
    finally:
        q.post_free_db(handle)
    assert warning in post_lines(capfd.readouterr().err)
    assert not os.path.exists(f"{out}.admission.tsv")
    assert {t for _, t in whitelist(out)} == (set() if case == "no reads" else {1})


@pytest.mark.parametrize("document,message", [
    ('{"format": "quilvane-admission-trees-1", "format": "x"}', "admission model {}: duplicate field `format` at line 1"),
    ('{"format": "other", "features": [], "baseline": 0, "trees": []}', "admission model {}: unknown format other"),
    # leaves whose sum is no number would score every candidate 1
    (json.dumps({"format": "quilvane-admission-trees-1", "features": ["reads"], "baseline": 0.0,
                 "trees": [leaf(1e308), leaf(1e308)]}),
     "admission model {}: tree 1: its leaf values added to the baseline and the trees before it can exceed the "
     "range of a number"),
])
def test_model_errors_end_the_filter(tmp_path, document, message):
    path = tmp_path / "model.json"
    path.write_text(document)
    out = tmp_path / "wl.txt"
    with pytest.raises(RuntimeError) as error:
        reported(admission_run(tmp_path), out, admission_model=str(path), **OPEN)
    assert message.format(path) in str(error.value)
    assert not os.path.exists(out)


CYCLE_SCRIPT = """
import sys
import quilvane_core as q
annot, results, out, model = sys.argv[1:5]
handle = q.post_load_db(annot, results)
try:
    q.post_filter(handle, out, admission_model=model)
except RuntimeError as error:
    print(error)
"""


def test_a_cyclic_tree_is_refused_not_walked(tmp_path):
    cycle = {"feature": [0, 0], "threshold": [0.0, 0.0], "left": [1, 0], "right": [1, 0], "missing_left": [1, 1],
             "leaf": [0, 0], "value": [0.0, 0.0]}
    model = write_model(tmp_path, [leaf(0.0), cycle])
    annot, results = admission_run(tmp_path).write()
    done = subprocess.run([sys.executable, "-c", CYCLE_SCRIPT, annot, results, str(tmp_path / "wl.txt"), model],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"Configuration error: admission model {model}: tree 1: ")
    assert "cycle" in done.stdout


def test_outputs_equal_at_every_pool_size(tmp_path):
    from run_helpers import build_annotation
    index_dir = tmp_path / "index"
    index_dir.mkdir()
    index = build_annotation(index_dir)  # sizes the pool only
    run = admission_run(tmp_path)
    for tid, exons in [(3, [(1000, 1200), (2000, 2200), (2500, 2600), (3000, 3200)]),
                       (4, [(1000, 1200), (2000, 2200)]), (5, [(2050, 2200), (3000, 3200)])]:
        run.model(tid, 10, exons, novelty="NIC")
        for dataset in ("a", "b"):
            run.read(tid, dataset=dataset, count=tid - 1, **READ, introns=run.chains[tid])
    annot, results = run.write()
    model = write_model(tmp_path, [split(3.5, -1.0, 1.0), leaf(0.25)])
    args = dict(OPEN, admission_model=model)
    outputs = {}
    for threads in (1, 2, 8):
        directory = tmp_path / f"t{threads}"
        directory.mkdir()
        out = str(directory / "wl.txt")
        done = subprocess.run([sys.executable, "-c", POOL_SCRIPT, index, annot, results, out, str(threads),
                               json.dumps(args)], capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, QUILVANE_ADMISSION_DUMP=str(directory / "ledger.tsv")))
        assert done.returncode == 0, done.stderr
        outputs[threads] = {name: (directory / name).read_bytes()
                            for name in ("wl.txt", "wl.txt.admission.tsv", "ledger.tsv")}
    assert outputs[1] == outputs[2] == outputs[8]
    assert outputs[1]["wl.txt.admission.tsv"].count(b"\n") == 6


@pytest.mark.parametrize("blocked", ["table", "ledger"])
def test_unwritable_admission_files_end_the_filter(tmp_path, monkeypatch, blocked):
    model = write_model(tmp_path, [leaf(3.0)])
    out = tmp_path / "wl.txt"
    if blocked == "table":
        os.mkdir(f"{out}.admission.tsv")  # a directory where the table goes
        expected = f"^Configuration error: the output {re.escape(str(out))}.admission.tsv is a directory$"
    else:
        monkeypatch.setenv("QUILVANE_ADMISSION_DUMP", str(tmp_path / "missing" / "ledger.tsv"))
        expected = (f"^IO error: {re.escape(str(tmp_path / 'missing'))}: No such file or directory "
                    r"\(the folder of the output .*ledger.tsv\)$")
    # Both refused before any work.
    with pytest.raises(RuntimeError, match=expected):
        reported(admission_run(tmp_path), out, admission_model=model, **OPEN)
    assert not os.path.exists(out)  # no whitelist from a failed step
