"""Runs do not depend on the number of workers, and runs on one engine do not
overlap."""
import json
import os
import random
import threading

import pytest

import quilvane_core
from run_helpers import TA1, TA2, TB1, build_annotation, parquet_columns, read, rows, write_bam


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
