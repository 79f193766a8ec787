"""Without a genome the read records are built on the worker pool in batches
and handed on in file order: every table and trace is the same at every
batch size and pool size. The run's debug record says how busy the calling
thread and the pool were."""
import json
import os
import re
import subprocess
import sys

from run_helpers import build_annotation, parquet_columns, write_bam
from test_run_threads import varied_reads
from test_run_windows import edge_reads, rewrite

RUN_SCRIPT = """
import json, sys
import quilvane_core
annot, out, threads, bams = sys.argv[1], sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4])
engine = quilvane_core.QuilvaneEngine(annot, {"threads": threads, "batch_size": 37, "verbosity": 2}, out)
print(engine.run([tuple(pair) for pair in bams]))
"""


def run_fresh(annot, out, threads, bams, **switches):
    """A run in a process of its own (the pool's size is fixed per process)
    with the given QUILVANE_* switches; its tables and standard error."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("QUILVANE_")}
    env.update({f"QUILVANE_{name.upper()}": str(value) for name, value in switches.items()})
    done = subprocess.run([sys.executable, "-c", RUN_SCRIPT, annot, str(out), str(threads), json.dumps(bams)],
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    return parquet_columns(out), done.stderr


def test_batches_give_the_same_tables_at_every_pool_size(tmp_path):
    annot = build_annotation(tmp_path)
    alpha = write_bam(tmp_path / "alpha.bam", varied_reads(31, 1100) + edge_reads(12))
    beta = write_bam(tmp_path / "beta.bam", varied_reads(32, 600))
    shuffled = rewrite(beta, tmp_path / "shuffled.bam", "unsorted", shuffle_seed=5)
    bams = [(alpha, "alpha"), (shuffled, "beta")]
    expected, _ = run_fresh(annot, tmp_path / "whole", 1, bams)
    assert len(expected["observed.parquet"]["read_name"]) > 1500
    assert len(expected["novel_transcripts.parquet"]["transcript_id"]) > 20
    # Batches of one, three and 64 records, alone and with windows of five
    # reads, on one, two and eight workers.
    for threads, switches in [(1, {"record_batch": 3}), (2, {"record_batch": 1, "window_reads": 5}),
                              (8, {"record_batch": 3, "window_reads": 5}), (8, {"record_batch": 64})]:
        tables, _ = run_fresh(annot, tmp_path / f"out{threads}_{len(switches)}", threads, bams, **switches)
        assert tables.keys() == expected.keys()
        for name, columns in expected.items():
            assert tables[name] == columns, (threads, switches, name)


def test_one_batch_road_is_the_same_in_batches(tmp_path):
    # With the novel-site trace on, each dataset is loaded whole as one batch;
    # its tables do not depend on how the records were built.
    annot = build_annotation(tmp_path)
    bams = [(write_bam(tmp_path / "alpha.bam", varied_reads(33, 1300) + edge_reads(13)), "alpha")]
    runs = {}
    for threads, batch in [(1, 0), (8, 2), (2, 5)]:
        tables, stderr = run_fresh(annot, tmp_path / f"out{threads}", threads, bams,
                                   novel_site_trace=tmp_path / "sites.tsv", record_batch=batch)
        assert sum(re.match(r"\[Quilvane\] Processed \d+/\d+ reads \(", line) is not None
                   for line in stderr.splitlines()) == 1
        runs[threads] = tables
    assert len(runs[1]["observed.parquet"]["read_name"]) > 1300
    assert runs[8] == runs[1]
    assert runs[2] == runs[1]


def test_the_run_reports_how_busy_its_threads_were(tmp_path):
    annot = build_annotation(tmp_path)
    bams = [(write_bam(tmp_path / "alpha.bam", varied_reads(34, 600)), "alpha")]
    _, stderr = run_fresh(annot, tmp_path / "out", 2, bams)
    lines = [line for line in stderr.splitlines() if "[Quilvane] Threads: " in line]
    assert len(lines) == 1, stderr
    found = re.search(r"DEBUG\] \[Quilvane\] Threads: run ([0-9.]+) s; calling thread busy ([0-9.]+) s "
                      r"\(([0-9.]+)%\); pool busy ([0-9.]+) s of 2 workers \(([0-9.]+)%\)$", lines[0])
    assert found, lines[0]
    wall, calling, calling_share, busy, busy_share = map(float, found.groups())
    assert 0 <= wall < 300
    assert calling <= wall + 0.1 and calling_share <= 100.0
    assert busy <= 2 * wall + 0.1 and busy_share <= 100.0
