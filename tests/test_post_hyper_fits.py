"""post_hyper_fits: the read hypergraph of a loaded run written as four
Parquet tables."""
import os
import random
import shutil
import subprocess
import sys

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

import quilvane_core as q
from run_helpers import TA1, TA2, TB1, build_annotation, read, run_engine, write_bam

COMPANIONS = ("classes.parquet", "reads.parquet", "models.parquet")
SCHEMAS = {
    "fits": [("class", pa.uint32()), ("model", pa.int64()), ("shift", pa.int32()), ("off5", pa.int32()),
             ("off3", pa.int32())],
    "classes.parquet": [("class", pa.uint32()), ("chrom", pa.string()), ("plus", pa.bool_()),
                        ("n_introns", pa.int32()), ("chain", pa.uint32()), ("five", pa.int64()),
                        ("three", pa.int64()), ("tail", pa.bool_()), ("cap", pa.bool_()), ("weight", pa.float64())],
    "reads.parquet": [("class", pa.uint32())],
    "models.parquet": [("model", pa.int64()), ("gene", pa.int64()), ("n_exons", pa.int32()), ("length", pa.int64()),
                       ("reads", pa.uint32())],
}


def sample_reads(seed, count):
    """Annotated chains with moved ends, shifted sites, dropped end exons,
    other strands and one-exon reads."""
    rng = random.Random(seed)
    reads = []
    for i in range(count):
        model, strand = rng.choice([(TA1, "+"), (TA2, "+"), (TB1, "-")])
        blocks = [list(b) for b in model]
        blocks[0][0] += rng.randint(-150, 150)
        blocks[-1][1] += rng.randint(-150, 150)
        kind = rng.randrange(5)
        if kind == 1:
            j = rng.randrange(len(blocks) - 1)
            blocks[j][1] += rng.choice([-20, -8, -3, 3, 8, 20])
        elif kind == 2:
            blocks = blocks[1:] if rng.random() < 0.5 else blocks[:-1]
        elif kind == 3:
            start = rng.randrange(1000, 9000)
            blocks = [[start, start + rng.randrange(100, 300)]]
        reads.append(read(f"r{i}", [tuple(b) for b in blocks], strand=strand if kind != 4 else "+-"[strand == "+"]))
    return reads


@pytest.fixture(scope="module")
def run_dirs(tmp_path_factory):
    base = tmp_path_factory.mktemp("hyper")
    annot = build_annotation(base)
    bam = write_bam(base / "a.bam", sample_reads(5, 400))
    results = base / "results"
    run_engine(annot, results, [(bam, "a")])
    return annot, str(results)


def copy_results(results, tmp_path):
    target = tmp_path / "results"
    shutil.copytree(results, target)
    return str(target)


def table_paths(out):
    stem = out.rsplit(".", 1)[0] if "." in os.path.basename(out) else out
    return [out] + [f"{stem}.{name}" for name in COMPANIONS]


def hyper_fits(annot, results, out, **kwargs):
    handle = q.post_load_db(annot, results)
    try:
        return q.post_hyper_fits(handle, out, **kwargs)
    finally:
        q.post_free_db(handle)


def test_four_tables(run_dirs, tmp_path):
    annot, results = run_dirs
    out = str(tmp_path / "result.tsv")
    classes, fits, fitted = hyper_fits(annot, results, out)
    paths = table_paths(out)
    assert paths[1:] == [str(tmp_path / f"result.{name}") for name in COMPANIONS]
    for path, name in zip(paths, ("fits",) + COMPANIONS):
        table = pq.read_table(path)
        assert [(f.name, f.type) for f in table.schema] == SCHEMAS[name], name
        assert all(not f.nullable for f in pq.read_schema(path)), name
        metadata = pq.ParquetFile(path).metadata
        for group in range(metadata.num_row_groups):
            for column in range(metadata.num_columns):
                assert metadata.row_group(group).column(column).compression == "UNCOMPRESSED", name
    fit_table = pq.read_table(paths[0])
    class_table = pq.read_table(paths[1])
    read_table = pq.read_table(paths[2])
    model_table = pq.read_table(paths[3])
    observed = pq.read_table(os.path.join(results, "observed.parquet"))
    assert read_table.num_rows == observed.num_rows
    assert class_table.num_rows == classes and fit_table.num_rows == fits
    assert len(pc.unique(fit_table["class"])) == fitted
    assert 0 < fitted < classes
    assert class_table["class"].to_pylist() == list(range(classes))
    assert sum(class_table["weight"].to_pylist()) == observed.num_rows
    assert set(fit_table["model"].to_pylist()) <= set(model_table["model"].to_pylist())
    # Every read credited to a model makes the model a candidate; its reads are counted.
    credited = {}
    for tid in observed["transcript_id"].to_pylist():
        credited[tid] = credited.get(tid, 0) + 1
    for model, reads in zip(model_table["model"].to_pylist(), model_table["reads"].to_pylist()):
        assert credited[model] == reads
    # The classes of the reads name their own ends: a read's chain decides n_introns.
    by_class = class_table.to_pylist()
    for row, k in zip(observed.to_pylist(), read_table["class"].to_pylist()):
        introns = [v for v in (row["introns"] or "").split(",") if v]
        assert by_class[k]["n_introns"] == len(introns) // 2
        assert by_class[k]["plus"] == (row["strand"] == "+")
    # A whole annotated read fits its model at both ends.
    whole = [f for f in fit_table.to_pylist() if f["off5"] == 0 and f["off3"] == 0 and f["shift"] == 0]
    assert whole


def rewrite_observed(results, change):
    path = os.path.join(results, "observed.parquet")
    table = change(pq.read_table(path))
    pq.write_table(table, path)
    return table


def test_runs_without_chains_or_candidates(run_dirs, tmp_path):
    annot, results = run_dirs
    no_introns = copy_results(results, tmp_path / "a")
    rewrite_observed(no_introns, lambda t: t.drop(["introns"]))
    out = str(tmp_path / "none.parquet")
    assert hyper_fits(annot, no_introns, out) == (0, 0, 0)
    assert not any(os.path.exists(p) for p in table_paths(out))

    others = copy_results(results, tmp_path / "b")
    table = rewrite_observed(
        others, lambda t: t.set_column(t.schema.get_field_index("transcript_id"), "transcript_id",
                                       pa.array([999999] * t.num_rows, pa.int64())))
    out = str(tmp_path / "nomodel.parquet")
    classes, fits, fitted = hyper_fits(annot, others, out)
    assert classes > 0 and (fits, fitted) == (0, 0)
    paths = table_paths(out)
    assert pq.read_table(paths[0]).num_rows == 0
    assert pq.read_table(paths[1]).num_rows == classes
    assert pq.read_table(paths[2]).num_rows == table.num_rows
    assert pq.read_table(paths[3]).num_rows == 0


def test_refusals(run_dirs, tmp_path):
    annot, results = run_dirs
    changed = copy_results(results, tmp_path)
    handle = q.post_load_db(annot, changed)
    try:
        out = str(tmp_path / "fits.parquet")
        with pytest.raises(RuntimeError, match=r"^Configuration error: end_bin must be at least 1$"):
            q.post_hyper_fits(handle, out, end_bin=0)
        with pytest.raises(RuntimeError, match=r"^Configuration error: end_bin must be at least 1$"):
            q.post_hyper_fits(handle, out, 10, 20, 100, -3)
        # A row added to observed.parquet after the load would pair chains with other reads.
        table = rewrite_observed(changed, lambda t: pa.concat_tables([t, t.slice(0, 1)]))
        message = (f"^Database integrity error: observed.parquet holds {table.num_rows} rows, "
                   f"the run database {table.num_rows - 1} observed reads$")
        with pytest.raises(RuntimeError, match=message):
            q.post_hyper_fits(handle, out)
        assert not any(os.path.exists(p) for p in table_paths(out))
        with pytest.raises(TypeError, match="tol"):
            q.post_hyper_fits(handle, out, tol="10")
    finally:
        q.post_free_db(handle)
    with pytest.raises(RuntimeError, match=rf"^post_hyper_fits\(\): handle {handle} is not a loaded run database$"):
        q.post_hyper_fits(handle, out)


POOL_SCRIPT = """
import sys
import quilvane_core as q
annot, results, out, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
q.QuilvaneEngine(annot, {"threads": threads}, out + ".engine")
handle = q.post_load_db(annot, results)
print(q.post_hyper_fits(handle, out))
q.post_free_db(handle)
"""


def test_tables_equal_at_every_pool_size(run_dirs, tmp_path):
    annot, results = run_dirs
    # Many classes, so that the fitting spreads over several tasks: each copy
    # of the reads moves their starts into other end bins.
    many = copy_results(results, tmp_path)

    def tile(table):
        copies = []
        for k in range(30):
            start = pc.add(table["start_pos"], pa.scalar(k * 23, pa.int64()))
            copies.append(table.set_column(table.schema.get_field_index("start_pos"), "start_pos", start))
        return pa.concat_tables(copies)

    rewrite_observed(many, tile)
    tables = {}
    for threads in (1, 2, 8):
        out = str(tmp_path / f"fits{threads}.parquet")
        done = subprocess.run([sys.executable, "-c", POOL_SCRIPT, annot, many, out, str(threads)],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        tables[threads] = (done.stdout, [pq.read_table(p).to_pydict() for p in table_paths(out)])
    classes = int(tables[1][0].strip("()\n").split(",")[0])
    assert classes > 4096
    for threads in (2, 8):
        assert tables[threads] == tables[1], threads
