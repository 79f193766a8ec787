"""post_load_db and post_free_db through the module: the load's progress lines,
empty and missing directories, tables from other writers, and handles."""
import os
import re
import signal
import subprocess
import sys
import threading

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quilvane_core as q
from coordination_helpers import RunDb
from filter_helpers import OBSERVED_COLUMNS
from run_helpers import TA1, TA2, build_annotation, read, run_engine, write_bam



def is_text(kind):
    return pa.types.is_string(kind) or pa.types.is_large_string(kind)


def write_observed(directory, datasets, n_columns=36, types=None, nulls=None, null_row=None):
    """observed.parquet with one row per dataset name (reads of transcript 1);
    `types` replaces column types by name, `nulls` names columns left null
    (in every row, or in `null_row` alone)."""
    os.makedirs(directory, exist_ok=True)
    types = types or {}
    nulls = set(nulls or ())
    fields, arrays = [], []
    for name, kind in OBSERVED_COLUMNS[:n_columns]:
        kind = types.get(name, kind)
        if name in nulls and null_row is not None:
            values = [None if i == null_row else 1000 + i for i in range(len(datasets))]
        elif name in nulls or name not in ("read_name", "dataset", "chromosome", "strand") and is_text(kind):
            values = [None] * len(datasets)
        elif name == "dataset":
            values = list(datasets)
        elif is_text(kind):
            values = {"read_name": "r", "chromosome": "chr1", "strand": "+"}[name]
            values = [values] * len(datasets)
        elif pa.types.is_boolean(kind):
            values = [True] * len(datasets)
        elif pa.types.is_floating(kind):  # fraction_as, a share
            values = [0.5] * len(datasets)
        else:
            values = [1000 + i for i in range(len(datasets))]
        fields.append(pa.field(name, kind, nullable=True))
        arrays.append(pa.array(values, type=kind))
    pq.write_table(pa.Table.from_arrays(arrays, schema=pa.schema(fields)), os.path.join(directory, "observed.parquet"))


def post_lines(err):
    """The "[PostDB]" records of the standard error, in order."""
    return [m.group(1) for m in re.finditer(r"\] (\[PostDB\][^\n]*)", err)]


@pytest.fixture(scope="module")
def run_dirs(tmp_path_factory):
    base = tmp_path_factory.mktemp("postdb")
    annot = build_annotation(base)
    full = [(1000, 1200), (2000, 2200), (3000, 3200), (4000, 4300)]
    skip = [(1000, 1200), (3000, 3200), (4000, 4300)]
    assert full == TA1 and skip == TA2
    bam_b = write_bam(base / "b.bam", [read(f"b{i}", full) for i in range(3)] + [read("b_skip", skip)])
    bam_a = write_bam(base / "a.bam", [read("a0", [(2050, 2200), (3000, 3200), (4000, 4250)])])
    results = base / "results"
    run_engine(annot, results, [(bam_b, "b"), (bam_a, "a")])
    return annot, str(results)


def test_load_lines_in_order(run_dirs, capfd):
    annot, results = run_dirs
    capfd.readouterr()
    handle = q.post_load_db(annot, results)
    err = capfd.readouterr().err
    try:
        assert isinstance(handle, int) and handle > 0
        genes = pq.read_table(os.path.join(annot, "genes.parquet")).num_rows
        transcripts = pq.read_table(os.path.join(annot, "transcripts.parquet")).num_rows
        transcripts += pq.read_table(os.path.join(results, "novel_transcripts.parquet")).num_rows
        observed = pq.read_table(os.path.join(results, "observed.parquet")).num_rows
        abundance = pq.read_table(os.path.join(results, "abundance.parquet")).num_rows
        lines = post_lines(err)
        expected = [
            f"[PostDB] Loading annotation data from {annot}",
            f"[PostDB] Loading results data from {results}",
            f"[PostDB] {genes} genes loaded",
            f"[PostDB] {transcripts} transcripts loaded",
            "[PostDB] ",  # edges
            "[PostDB] ",  # locations
            "[PostDB] Detected annotation source: run_test",
            "[PostDB] Annotation dicts built: gene_id=2, gene_name=2, tx_id=3, tx_name=0, ",
            "[PostDB] 0 end variants of annotated transcripts",
            f"[PostDB] {observed} observed reads loaded",
            "[PostDB] Reads without a TSS cluster starting more than 100 bp inside every start of their model, "
            "no longer end-validated: 0",
            f"[PostDB] {abundance} abundance records loaded",
            '[PostDB] 2 datasets: ["a", "b"]',
            "[PostDB] Hypergraph: ",
            "[PostDB] Reads holding fewer exons than the model they are credited to (fragments: they place no end "
            "and are not whole reads of it): ",
            "[PostDB] Database loaded successfully",
        ]
        assert len(lines) == len(expected), lines
        for line, start in zip(lines, expected):
            assert line.startswith(start), (line, start)
        assert re.fullmatch(r"\[PostDB\] \d+ edges loaded", lines[4])
        assert re.fullmatch(r"\[PostDB\] \d+ locations loaded", lines[5])
        chains = re.fullmatch(r"\[PostDB\] Hypergraph: (\d+) model chains \((\d+) from the hyperedge tables\)",
                              lines[13])
        assert int(chains.group(1)) == transcripts and int(chains.group(2)) >= 3
        assert observed == 5
        # a0 (three exons, starting inside the second exon of TA1 if credited to it) may be a fragment
        assert re.search(r"\): [01]$", lines[14])
    finally:
        q.post_free_db(handle)


RUN_FIRST = " (`QuilvaneEngine.run` writes them: run it with this directory as its output_dir first)"


def test_empty_and_missing_results(run_dirs, tmp_path, capfd):
    annot, _ = run_dirs
    empty = tmp_path / "empty"
    empty.mkdir()
    capfd.readouterr()
    q.post_free_db(q.post_load_db(annot, str(empty)))
    err = capfd.readouterr().err
    lines = post_lines(err)
    assert "[PostDB] 0 observed reads loaded" in lines
    assert "[PostDB] 0 datasets: []" in lines
    assert not any("small RNAs" in line for line in lines)
    # a run writes its tables: a folder without any is said to load as empty
    warnings = [line for line in err.splitlines() if "Warning" in line]
    assert len(warnings) == 1, err
    assert warnings[0].endswith(f"[PostDB] Warning: results directory {empty} holds none of the results tables; "
                                "loaded as empty" + RUN_FIRST), err

    missing = str(tmp_path / "mistyped")
    q.post_free_db(q.post_load_db(annot, missing))
    err = capfd.readouterr().err
    # the step that writes results is named, since they are mostly loaded before it ran
    assert re.search(r"WARN *\] \[PostDB\] Warning: results directory " + re.escape(missing) +
                     " not found; loaded as empty" + re.escape(RUN_FIRST) + "$", err, re.M), err
    assert "[PostDB] Database loaded successfully" in err

    # without the annotation there is no database: refused by the folder's name
    no_annot = str(tmp_path / "no_annot")
    with pytest.raises(RuntimeError, match=f"^IO error: annotation directory {re.escape(no_annot)} not found$"):
        q.post_load_db(no_annot, str(empty))


def test_directories_holding_none_of_their_tables_are_named(run_dirs, capfd):
    annot, results = run_dirs
    capfd.readouterr()
    q.post_free_db(q.post_load_db(annot, results))
    assert "Warning" not in capfd.readouterr().err
    # the two folders given the other way round
    q.post_free_db(q.post_load_db(results, annot))
    err = capfd.readouterr().err
    assert (f"[PostDB] Warning: annotation directory {results} holds none of the annotation tables; loaded as empty"
            in err), err
    assert (f"[PostDB] Warning: results directory {annot} holds none of the results tables; loaded as empty"
            + RUN_FIRST in err), err


def test_observed_tables_from_other_writers(run_dirs, tmp_path, capfd):
    annot, _ = run_dirs
    cases = [
        ("thirty-one columns", dict(n_columns=31), None),
        ("int64 max_splice_shift", dict(types={"max_splice_shift": pa.int64()}), None),
        ("large strings", dict(types={"dataset": pa.large_string(), "strand": pa.large_string()}), None),
        ("int64 n_exons", dict(types={"n_exons": pa.int64()}),
         r"^Parquet I/O error: .*observed\.parquet: column 9 \(n_exons\) must be int32, found int64$"),
        ("null gene_id", dict(nulls=["gene_id"]),
         r"^Parquet I/O error: .*observed\.parquet: column 2 \(gene_id\) holds a null in row 0$"),
        ("thirty columns", dict(n_columns=30), r"expected at least 31 columns, found 30$"),
        ("several batches", dict(rows=20000), None),
        ("null in a later batch", dict(nulls=["start_pos"], null_row=39000, rows=40000),
         r"observed\.parquet: column 5 \(start_pos\) holds a null in row 39000$"),
    ]
    for name, options, error in cases:
        results = str(tmp_path / name.replace(" ", "_"))
        rows = options.pop("rows", 1)
        write_observed(results, ["b", "a", "b"] * rows, **options)
        capfd.readouterr()
        if error:
            with pytest.raises(RuntimeError, match=error):
                q.post_load_db(annot, results)
            continue
        handle = q.post_load_db(annot, results)
        q.post_free_db(handle)
        lines = post_lines(capfd.readouterr().err)
        assert f"[PostDB] {3 * rows} observed reads loaded" in lines, name
        assert '[PostDB] 2 datasets: ["a", "b"]' in lines, name


def test_foreign_tables_fail_the_load(run_dirs, tmp_path):
    annot, results = run_dirs
    corrupt = tmp_path / "corrupt"
    corrupt.mkdir()
    (corrupt / "abundance.parquet").write_bytes(b"PAR1 not really a table")
    with pytest.raises(RuntimeError, match=r"^Parquet IO error: "):
        q.post_load_db(annot, str(corrupt))

    nulls = tmp_path / "nulls"
    nulls.mkdir()
    schema = pa.schema([("gene_id", pa.int64()), ("gene_name", pa.string()), ("chromosome", pa.string()),
                        ("start", pa.int64()), ("end", pa.int64()), ("strand", pa.string())])
    pq.write_table(pa.table({"gene_id": [None], "gene_name": ["x"], "chromosome": ["chr1"], "start": [1],
                             "end": [2], "strand": ["+"]}, schema=schema), nulls / "novel_genes.parquet")
    with pytest.raises(RuntimeError, match=r"novel_genes\.parquet: column 0 \(gene_id\) holds a null in row 0$"):
        q.post_load_db(annot, str(nulls))

    bad_json = tmp_path / "bad_json"
    bad_json.mkdir()
    (bad_json / "small_rna_transcripts.json").write_text('[[5,{"lo":1,"hi":2,"minus":true}]]')
    with pytest.raises(RuntimeError, match=r"^IO error: missing field `nested`"):
        q.post_load_db(annot, str(bad_json))
    (bad_json / "small_rna_transcripts.json").write_text('[[5,{"lo":1,"hi":2,"minus":true,"nested":false}]]')
    q.post_free_db(q.post_load_db(annot, str(bad_json)))


def test_handles(run_dirs, tmp_path):
    annot, results = run_dirs
    first = q.post_load_db(annot, results)
    second = q.post_load_db(annot_dir=annot, results_dir=results)
    assert first != second and 0 not in (first, second)
    q.post_free_db(first)
    assert q.post_summarize(second, str(tmp_path / "out")) == str(tmp_path / "out_quilvane_summary.tsv")
    for call in (lambda: q.post_summarize(first, "out"), lambda: q.post_free_db(first),
                 lambda: q.post_gtf(2**63, "p", "b")):
        with pytest.raises(RuntimeError, match=r"handle \d+ is not a loaded run database$"):
            call()
    assert q.post_free_db(0) is None
    q.post_free_db(second)
    third = q.post_load_db(annot, results)
    assert third not in (first, second), "handles are never reused"
    q.post_free_db(third)


# The reclaim holds the handle alone while it reads its whitelist, a pipe
# that is opened for writing here and never written: it waits for good.
WAIT_FOR_THE_HANDLE = """
import errno, os, sys, threading, time
import quilvane_core as q
annot, results, fifo, prefix = sys.argv[1:5]
handle = q.post_load_db(annot, results)
reclaim = threading.Thread(target=lambda: q.post_reclaim_annotated_records(handle, fifo), daemon=True)
reclaim.start()
while True:
    try:
        held_open = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        break
    except OSError as error:  # ENXIO until the reclaim opens its whitelist
        if error.errno != errno.ENXIO:
            raise
        time.sleep(0.01)
while True:
    try:
        print("waiting", flush=True)  # SIGINT comes after this line
        q.post_summarize(handle, prefix)
        print("summarized", flush=True)
        break
    except KeyboardInterrupt as error:
        # A signal that came before the call is no answer: it is asked for again.
        if error.__traceback__.tb_lineno == CALL_LINE:
            print("interrupted", reclaim.is_alive(), flush=True)
            break
os._exit(0)
"""


def test_ctrl_c_ends_the_wait_for_a_handle_another_step_holds(tmp_path):
    # An end variant, so that the reclaim reads its whitelist.
    db = RunDb()
    db.counters = {"genes": 1, "transcripts": 20}
    db.gene(1)
    db.model(11, 1, [(1000, 1200), (2000, 2300)], known=True)
    db.model(12, 1, [(940, 1200), (2000, 2300)])
    db.variant(12, 11)
    db.read(12, 1, 940, 2300, introns="1200,2000")
    annot, results = db.write(tmp_path / "db")
    script = WAIT_FOR_THE_HANDLE.replace(
        "CALL_LINE", str(WAIT_FOR_THE_HANDLE.splitlines().index("        q.post_summarize(handle, prefix)") + 1))
    fifo = tmp_path / "whitelist.csv"
    os.mkfifo(fifo)
    # SIGINT taken as Ctrl-C even where the tests run with it ignored.
    child = subprocess.Popen([sys.executable, "-c", script, annot, results, str(fifo), str(tmp_path / "out")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    guard = threading.Timer(120, child.kill)  # a wait Ctrl-C does not end
    guard.start()
    try:
        lines = []
        for line in child.stdout:
            lines.append(line.strip())
            if lines[-1] == "waiting":
                child.send_signal(signal.SIGINT)
        child.wait()
    finally:
        guard.cancel()
        child.kill()
    assert lines[-1:] == ["interrupted True"], (lines, child.stderr.read())
    assert not (tmp_path / "out_quilvane_summary.tsv").exists()
