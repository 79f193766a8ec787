"""Runs do not depend on the number of workers, runs on one engine do not
overlap, and builds into one directory wait for each other without holding
the interpreter lock."""
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import quilvane_core
from init_from_gtf_helpers import directory_lock_held, write_gtf
from run_helpers import RUN_GTF, TA1, TA2, TB1, build_annotation, parquet_columns, read, rows, write_bam


def varied_reads(seed, count):
    """Reads around the annotation and on the gene-free chromosome: annotated
    chains with moved ends, shifted and novel splice sites, skipped exons,
    antisense and one-exon reads, and spliced loci of their own."""
    rng = random.Random(seed)
    reads = []
    loci = [(rng.randrange(200, 25000, 1000), rng.choice("+-")) for _ in range(12)]
    for i in range(count):
        kind = rng.randrange(6)
        if kind <= 2:
            model, strand = rng.choice([(TA1, "+"), (TA2, "+"), (TB1, "-")])
            blocks = [list(b) for b in model]
            blocks[0][0] += rng.randint(-40, 60)
            blocks[-1][1] += rng.randint(-60, 40)
            if kind == 1:  # a shifted or novel site
                j = rng.randrange(len(blocks) - 1)
                blocks[j][1] += rng.choice([-45, -20, -8, -3, 3, 8, 20, 45, 120])
            if kind == 2 and len(blocks) > 2:  # drop an end exon
                blocks = blocks[1:] if rng.random() < 0.5 else blocks[:-1]
            reads.append(read(f"r{i}", [tuple(b) for b in blocks],
                              strand=strand if rng.random() < 0.9 else ("-" if strand == "+" else "+")))
        elif kind == 3:
            start = rng.randrange(1000, 9000)
            reads.append(read(f"r{i}", [(start, start + rng.randrange(250, 600))], strand=rng.choice("+-")))
        else:
            base, strand = rng.choice(loci)
            donor = base + 300 + rng.choice([0, 0, 0, 2, 4, 9, 30])
            acceptor = base + 800 + rng.choice([0, 0, 1, 5])
            reads.append(read(f"r{i}", [(base + rng.randint(0, 20), donor), (acceptor, acceptor + 300)],
                              strand=strand, chromosome="chr2"))
    return reads


RUN_SCRIPT = """
import json, sys
import quilvane_core
annot, out, threads, bams = sys.argv[1], sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4])
engine = quilvane_core.QuilvaneEngine(annot, {"threads": threads, "batch_size": 37}, out)
print(engine.run([tuple(pair) for pair in bams]))
"""


def test_results_equal_at_every_pool_size(tmp_path):
    import subprocess
    import sys

    annot = build_annotation(tmp_path)
    bams = [(write_bam(tmp_path / "a.bam", varied_reads(1, 1500)), "alpha"),
            (write_bam(tmp_path / "b.bam", varied_reads(2, 900)), "beta")]
    tables = {}
    for threads in (1, 2, 8):
        out = tmp_path / f"out{threads}"
        done = subprocess.run([sys.executable, "-c", RUN_SCRIPT, annot, str(out), str(threads), json.dumps(bams)],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        assert f"Processing with {threads} threads" in done.stderr
        tables[threads] = parquet_columns(out)
    assert len(tables[1]["observed.parquet"]["read_name"]) > 2000
    assert len(tables[1]["novel_transcripts.parquet"]["transcript_id"]) > 20
    for threads in (2, 8):
        assert tables[threads].keys() == tables[1].keys()
        for name, columns in tables[1].items():
            assert tables[threads][name] == columns, (threads, name)


def test_runs_on_one_engine_wait_for_each_other(tmp_path, capfd):
    annot = build_annotation(tmp_path)
    first = write_bam(tmp_path / "first.bam", varied_reads(3, 800))
    second = write_bam(tmp_path / "second.bam", varied_reads(4, 300))
    engine = quilvane_core.QuilvaneEngine(annot, {"threads": 2}, str(tmp_path / "out"))
    capfd.readouterr()
    results, errors = [], []

    def run(bam, dataset):
        try:
            results.append(engine.run([(bam, dataset)]))
        except Exception as error:  # reported by the assertion below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(first, "one")), threading.Thread(target=run, args=(second, "two"))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and results == [{"status": "success"}] * 2
    # Each run's lines form one block: its dataset line, then its last table line.
    lines = [line for line in capfd.readouterr().err.splitlines()
             if line.startswith("[Quilvane] Loaded ") or line.startswith("[Quilvane] Wrote ") and "locations" in line]
    assert len(lines) == 4
    assert lines[0].startswith("[Quilvane] Loaded ") and lines[1].endswith("novel locations")
    assert lines[2].startswith("[Quilvane] Loaded ") and lines[3].endswith("novel locations")
    # The directory is the complete output of the run that finished last.
    last = "two" if second in lines[2] else "one"
    datasets = {row["dataset"] for row in rows(tmp_path / "out", "observed.parquet")}
    assert datasets == {last}
    assert not os.path.exists(tmp_path / "out" / "observed.spill.parquet")


def test_a_second_run_on_one_engine_starts_from_the_annotation(tmp_path):
    # The results directory of a run must stand alone: reads of a second run
    # may not take ids of models that only the first run's directory holds.
    annot = build_annotation(tmp_path)
    bam = write_bam(tmp_path / "a.bam", varied_reads(5, 600))
    out = tmp_path / "out"
    engine = quilvane_core.QuilvaneEngine(annot, {"threads": 2}, str(out))
    engine.run([(bam, "alpha")])
    first = parquet_columns(out)
    assert len(first["novel_transcripts.parquet"]["transcript_id"]) > 5
    engine.run([(bam, "alpha")])
    assert parquet_columns(out) == first


SHARED_DIRECTORY = """
import json, os, sys, threading, time
import quilvane_core as q
annot, bam, gtf, out = sys.argv[1:5]
engine = q.QuilvaneEngine(annot, {"threads": 2}, out)
outcome = []
def run():
    try:
        outcome.append(engine.run([(bam, f"d{i}") for i in range(60)]))
    except Exception as error:
        outcome.append(repr(error))
thread = threading.Thread(target=run)
thread.start()
parent, name = os.path.split(out)
while thread.is_alive() and not any(entry.startswith("." + name + ".build-") for entry in os.listdir(parent)):
    time.sleep(0.005)
running = thread.is_alive()
q.init_from_gtf(gtf, "b", "n", out)
thread.join()
print(json.dumps([running, outcome, sorted(os.listdir(out))]))
"""


def test_a_run_and_an_index_build_into_one_directory_both_finish(tmp_path):
    # The run holds the directory's lock and takes the interpreter lock for
    # its Ctrl-C checks; the build waits for the directory's lock on the main
    # thread. A hang fails through the timeout.
    annot = build_annotation(tmp_path)
    bam = write_bam(tmp_path / "r.bam", varied_reads(6, 3000))
    gtf = write_gtf(tmp_path, RUN_GTF, name="again.gtf")
    out = tmp_path / "shared"
    try:
        done = subprocess.run([sys.executable, "-c", SHARED_DIRECTORY, annot, bam, gtf, str(out)],
                              capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the run and the index build into one directory did not finish")
    assert done.returncode == 0, done.stderr
    running, outcome, names = json.loads(done.stdout)
    assert running  # the build came while the run was writing
    assert outcome == [{"status": "success"}]
    # The build came last: its tables, with the run's results beside them.
    assert "genes.parquet" in names and "observed.parquet" in names


WAITING_BUILD = """
import sys, time
import quilvane_core as q
gtf, out = sys.argv[1:3]
print("ready", flush=True)
started = time.monotonic()
try:
    q.init_from_gtf(gtf, "b", "n", out)
    print("built", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - started, flush=True)
"""


def test_ctrl_c_ends_the_wait_for_a_directory_lock(tmp_path):
    gtf = write_gtf(tmp_path, RUN_GTF)
    (tmp_path / "annot").mkdir()
    with directory_lock_held(tmp_path / "annot") as lock:  # another build of the directory is under way
        # SIGINT taken as Ctrl-C even where the tests run with it ignored.
        child = subprocess.Popen([sys.executable, "-c", WAITING_BUILD, gtf, str(tmp_path / "annot")],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(0.5)
            child.send_signal(signal.SIGINT)
            stdout, _ = child.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("Ctrl-C did not end the wait")
        finally:
            child.kill()
        # nothing of the interrupted build's is left beside the holder's entry
        assert os.listdir(tmp_path / "annot") == [os.path.basename(lock)]
    assert stdout.split()[0] == "interrupted", stdout
    assert os.listdir(tmp_path / "annot") == []


def test_every_batch_size_of_the_range_gives_the_same_tables(tmp_path):
    # The reads are cut into chunks of batch_size; 0 counts as 1, and a size
    # near 2^64 is one chunk of every read, not none.
    annot = build_annotation(tmp_path)
    bams = [(write_bam(tmp_path / "a.bam", varied_reads(3, 400)), "alpha")]
    tables = {}
    for batch_size in (1000, 0, 1, 2**63, 2**64 - 1):
        out = tmp_path / f"out{batch_size}"
        engine = quilvane_core.QuilvaneEngine(annot, {"threads": 2, "batch_size": batch_size}, str(out))
        engine.run(bams)
        tables[batch_size] = parquet_columns(out)
    assert len(tables[1000]["observed.parquet"]["read_name"]) > 300
    for batch_size, columns in tables.items():
        assert columns == tables[1000], batch_size
