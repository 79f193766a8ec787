"""Run databases and annotation directories altered after they were written:
one value per case breaks a rule the steps rely on, and loading refuses it
with a database integrity error naming the table, the column and the row,
leaving every input as it was."""
import hashlib
import json
import os
import re
import shutil

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quilvane_core as q
from run_helpers import GB_ID, TA1, TA2, TA1_ID, TA2_ID, build_annotation, read, run_engine, write_bam

INT64_MAX = 2**63 - 1


@pytest.fixture(scope="module")
def run_dirs(tmp_path_factory):
    base = tmp_path_factory.mktemp("tampered")
    annot = build_annotation(base)
    bam_b = write_bam(base / "b.bam", [read(f"b{i}", TA1) for i in range(3)] + [read("b_skip", TA2)])
    bam_a = write_bam(base / "a.bam", [read("a0", [(2050, 2200), (3000, 3200), (4000, 4250)])])
    results = base / "results"
    run_engine(annot, results, [(bam_b, "b"), (bam_a, "a")])
    return annot, str(results)


def set_value(path, column, row, value):
    table = pq.read_table(path)
    index = table.schema.get_field_index(column)
    values = table.column(column).to_pylist()
    values[row] = value
    field = table.schema.field(index)
    pq.write_table(table.set_column(index, field, pa.array(values, field.type)), path)


def end_variants(path, rows):
    pq.write_table(pa.table({"transcript_id": pa.array([r[0] for r in rows], pa.int64()),
                             "parent_id": pa.array([r[1] for r in rows], pa.int64()),
                             "compatible": pa.array([True] * len(rows), pa.bool_())}), path)


def counters_prefix(path, prefix):
    with open(path, "w", encoding="utf-8") as handle:
        json.dump({"id_prefix": prefix}, handle)


# name: (directory, file, change, expected message after the file name, loaders that must refuse)
CASES = {
    "gene ending before its start": (
        "annot", "genes.parquet", lambda p: set_value(p, "start", 1, 8301), "column start, row 1", ["db"]),
    "gene start beyond the 32-bit range": (
        "annot", "genes.parquet", lambda p: set_value(p, "start", 0, -2**40), "column start, row 0", ["db"]),
    "read position at the 64-bit end": (
        "results", "observed.parquet", lambda p: set_value(p, "start_pos", 2, INT64_MAX),
        "column start_pos, row 2", ["db"]),
    "model without exons": (
        "annot", "transcripts.parquet", lambda p: set_value(p, "n_exons", 2, -1), "column n_exons, row 2",
        ["db", "engine"]),
    "edge to a vertex that is in no table": (
        "annot", "edges.parquet", lambda p: set_value(p, "v2", 3, 999999), "column v2, row 3", ["db"]),
    "negative read count": (
        "results", "abundance.parquet", lambda p: set_value(p, "count", 0, -3), "column count, row 0", ["db"]),
    "end variant that is its own parent": (
        "results", "end_variants.parquet", lambda p: end_variants(p, [(TA1_ID, GB_ID + 1), (TA2_ID, TA2_ID)]),
        "column parent_id, row 1", ["db"]),
    "end variants whose parents form a cycle": (
        "results", "end_variants.parquet", lambda p: end_variants(p, [(TA1_ID, TA2_ID), (TA2_ID, TA1_ID)]),
        "column parent_id, row 0", ["db"]),
    "tab in a dataset name": (
        "results", "observed.parquet", lambda p: set_value(p, "dataset", 3, "b\tx"), "column dataset, row 3",
        ["db"]),
    "line break in the id prefix": (
        "results", "counters.json", lambda p: counters_prefix(p, "QV\nX"), "key id_prefix", ["db"]),
}


def digests(*directories):
    out = {}
    for directory in directories:
        for name in sorted(os.listdir(directory)):
            with open(os.path.join(directory, name), "rb") as handle:
                out[os.path.join(directory, name)] = hashlib.sha256(handle.read()).hexdigest()
    return out


@pytest.mark.parametrize("name", list(CASES))
def test_tampered_table_is_refused_at_load(name, run_dirs, tmp_path):
    place, file_name, change, where, loaders = CASES[name]
    annot = shutil.copytree(run_dirs[0], tmp_path / "annot")
    results = shutil.copytree(run_dirs[1], tmp_path / "results")
    path = os.path.join(annot if place == "annot" else results, file_name)
    change(path)
    before = digests(annot, results)
    expected = re.escape(f"{path}: {where}")
    if "db" in loaders:
        with pytest.raises(RuntimeError, match=f"^Database integrity error: {expected}"):
            q.post_load_db(str(annot), str(results))
    if "engine" in loaders:
        with pytest.raises(RuntimeError, match=f"^Database integrity error: {expected}"):
            q.QuilvaneEngine(str(annot), {}, str(tmp_path / "out"))
    assert digests(annot, results) == before

