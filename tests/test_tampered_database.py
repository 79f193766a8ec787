"""Run databases and annotation directories altered after they were written:
one value per case breaks a rule the steps rely on, and loading refuses it
with a database integrity error naming the table, the column and the row,
leaving every input as it was. The engine's index load and post_load_db
refuse a fault of the tables both read with the same message."""
import hashlib
import json
import os
import re
import shutil

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quilvane_core as q
from run_helpers import GB_ID, TA1, TA2, TA1_ID, TA2_ID, TB1, build_annotation, read, run_engine, write_bam

INT64_MAX = 2**63 - 1
INT32_MAX = 2**31 - 1


@pytest.fixture(scope="module")
def run_dirs(tmp_path_factory):
    base = tmp_path_factory.mktemp("tampered")
    annot = build_annotation(base)
    bam_b = write_bam(base / "b.bam", [read(f"b{i}", TA1) for i in range(3)] + [read("b_skip", TA2)] +
                      [read("b_minus", TB1, strand="-")])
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
    if value is None:
        field = field.with_nullable(True)
    pq.write_table(table.set_column(index, field, pa.array(values, field.type)), path)


def set_values(path, row, **values):
    for column, value in values.items():
        set_value(path, column, row, value)


def emptied(path):
    table = pq.read_table(path)
    pq.write_table(table.slice(0, 0), path)


def end_variants(path, rows):
    pq.write_table(pa.table({"transcript_id": pa.array([r[0] for r in rows], pa.int64()),
                             "parent_id": pa.array([r[1] for r in rows], pa.int64()),
                             "compatible": pa.array([True] * len(rows), pa.bool_())}), path)


def counters_prefix(path, prefix):
    with open(path, "w", encoding="utf-8") as handle:
        json.dump({"id_prefix": prefix}, handle)


# name: (directory, file, change, expected message after the file name, loaders that must refuse[, the file
# the message names when it is another one of the same directory])
CASES = {
    # the annotation directory: genes, locations, edges, models, links
    "gene ending before its start": (
        "annot", "genes.parquet", lambda p: set_value(p, "start", 1, 8301), "column start, row 1", ["db", "engine"]),
    "gene start beyond the 32-bit range": (
        "annot", "genes.parquet", lambda p: set_value(p, "start", 0, -2**40), "column start, row 0",
        ["db", "engine"]),
    "negative location id": (
        "annot", "locations.parquet", lambda p: set_value(p, "location_id", 0, -1),
        "column location_id, row 0: negative id -1", ["db", "engine"]),
    "negative location position": (
        "annot", "locations.parquet", lambda p: set_value(p, "position", 2, -1), "column position, row 2: position -1",
        ["db", "engine"]),
    "location id listed twice": (
        "annot", "locations.parquet", lambda p: set_value(p, "location_id", 1, 1),
        "column location_id, row 1: location 1 listed twice", ["db", "engine"]),
    "empty locations table": (
        "annot", "locations.parquet", emptied, "column v1, row 0: vertex 1 is in no locations table",
        ["db", "engine"], "edges.parquet"),
    "negative edge id": (
        "annot", "edges.parquet", lambda p: set_value(p, "edge_id", 0, -4), "column edge_id, row 0: negative id -4",
        ["db", "engine"]),
    "edge to a vertex that is in no table": (
        "annot", "edges.parquet", lambda p: set_value(p, "v2", 3, 999999),
        "column v2, row 3: vertex 999999 is in no locations table", ["db", "engine"]),
    "model with a negative exon count": (
        "annot", "transcripts.parquet", lambda p: set_value(p, "n_exons", 2, -1), "column n_exons, row 2",
        ["db", "engine"]),
    "model exon count that disagrees with its junction path": (
        "annot", "transcripts.parquet", lambda p: set_value(p, "n_exons", 0, 5),
        "column n_exons, row 0: 5 exons, but 5 edge ids in jn_path (expected 7 or 4)", ["db", "engine"]),
    "model exon count of 2^31-1": (
        "annot", "transcripts.parquet", lambda p: set_value(p, "n_exons", 1, INT32_MAX), "column n_exons, row 1",
        ["db", "engine"]),
    "junction path of garbage": (
        "annot", "transcripts.parquet", lambda p: set_value(p, "jn_path", 0, "2,3,x,5,6"),
        'column jn_path, row 0: piece 2 of "2,3,x,5,6" is no edge id', ["db", "engine"]),
    "model ending before its start": (
        "annot", "transcripts.parquet", lambda p: set_value(p, "end_pos", 1, 900),
        "column start_pos, row 1: start 1000 after end 900", ["db", "engine"]),
    "hyperedge on a chromosome no location is on": (
        "annot", "hyperedges.parquet", lambda p: set_value(p, "chromosome", 0, "chrX"),
        "column chromosome, row 0: chromosome chrX holds no location", ["db", "engine"]),
    "hyperedge vertex that is in no table": (
        "annot", "hyperedges.parquet", lambda p: set_value(p, "vertices", 0, [1, 2, 3, 999, 5, 6, 7, 8]),
        "column vertices, row 0: vertex 999 is in no locations table", ["db", "engine"]),
    "hyperedge of an odd vertex list": (
        "annot", "hyperedges.parquet", lambda p: set_value(p, "vertices", 1, [1, 2, 5, 6, 7]),
        "column vertices, row 1: 5 vertices, not two per exon", ["db", "engine"]),
    "hyperedge of empty lists": (
        "annot", "hyperedges.parquet", lambda p: set_values(p, 2, vertices=[], positions=[], edges=[]),
        "column n_exons, row 2: 3 exons, but 0 vertices", ["db", "engine"]),
    "hyperedge of null lists": (
        "annot", "hyperedges.parquet", lambda p: set_value(p, "vertices", 0, None),
        "column vertices, row 0: a null list", ["db", "engine"]),
    "hyperedge exon count that disagrees with its vertices": (
        "annot", "hyperedges.parquet", lambda p: set_value(p, "n_exons", 0, 3),
        "column n_exons, row 0: 3 exons, but 8 vertices", ["db", "engine"]),
    "hyperedge position beyond 32 bits": (
        "annot", "hyperedges.parquet", lambda p: set_value(p, "positions", 1, [1000, 1200, 3000, 3200, 4000, 2**40]),
        "column positions, row 1: position 1099511627776", ["db", "engine"]),
    "vertex-to-gene link of a vertex that is in no table": (
        "annot", "vertex_2_gene.parquet", lambda p: set_value(p, "vertex_id", 0, 999),
        "column vertex_id, row 0: vertex 999 is in no locations table", ["engine"]),
    "gene start at a vertex that is in no table": (
        "annot", "gene_starts.parquet", lambda p: set_value(p, "vertex_id", 1, 999),
        "column vertex_id, row 1: vertex 999 is in no locations table", ["engine"]),
    "vertex-to-gene link of a gene no row or model names": (
        "annot", "vertex_2_gene.parquet", lambda p: set_value(p, "gene_id", 2, 777777),
        "column gene_id, row 2: gene 777777 is in no genes or transcripts table", ["engine"]),
    "gene end at a vertex that is in no table": (
        "annot", "gene_ends.parquet", lambda p: set_value(p, "vertex_id", 0, -9),
        "column vertex_id, row 0: vertex -9 is in no locations table", ["engine"]),
    # the run's reads
    "read position at the 64-bit end": (
        "results", "observed.parquet", lambda p: set_value(p, "start_pos", 2, INT64_MAX),
        "column start_pos, row 2", ["db"]),
    "read ending at -2^31": (
        "results", "observed.parquet", lambda p: set_value(p, "end_pos", 1, -2**31),
        "column end_pos, row 1: position -2147483648", ["db"]),
    "read transcript id at the 64-bit end": (
        "results", "observed.parquet", lambda p: set_value(p, "transcript_id", 0, INT64_MAX),
        "column transcript_id, row 0: id 9223372036854775807 outside the supported range -2147483648..2147483647",
        ["db"]),
    "read gene id just below the 32-bit range": (
        "results", "observed.parquet", lambda p: set_value(p, "gene_id", 3, -2**31 - 1),
        "column gene_id, row 3: id -2147483649 outside the supported range", ["db"]),
    "read TSS at a negative position": (
        "results", "observed.parquet", lambda p: set_value(p, "tss_site", 3, -7), "column tss_site, row 3", ["db"]),
    "read of no exons": (
        "results", "observed.parquet", lambda p: set_value(p, "n_exons", 2, 0), "column n_exons, row 2", ["db"]),
    "read of a negative length": (
        "results", "observed.parquet", lambda p: set_value(p, "read_length", 1, -1),
        "column read_length, row 1: negative length -1", ["db"]),
    "read of a negative poly(A) length": (
        "results", "observed.parquet", lambda p: set_value(p, "polya_length", 1, -3),
        "column polya_length, row 1: negative length -3", ["db"]),
    "read fraction that is not a number": (
        "results", "observed.parquet", lambda p: set_value(p, "fraction_as", 0, float("nan")),
        "column fraction_as, row 0: fraction nan outside 0..1", ["db"]),
    "negative read fraction": (
        "results", "observed.parquet", lambda p: set_value(p, "fraction_as", 3, -0.5),
        "column fraction_as, row 3: fraction -0.5 outside 0..1", ["db"]),
    "read delta at the 64-bit end": (
        "results", "observed.parquet", lambda p: set_value(p, "start_delta", 1, -2**63),
        "column start_delta, row 1: distance -9223372036854775808", ["db"]),
    "read vertex at -2^63": (
        "results", "observed.parquet", lambda p: set_value(p, "end_vertex", 0, -2**63),
        "column end_vertex, row 0: negative id", ["db"]),
    "read without a name": (
        "results", "observed.parquet", lambda p: set_value(p, "read_name", 2, None),
        "column read_name, row 2: no read name", ["db"]),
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
    place, file_name, change, where, loaders, *named = CASES[name]
    annot = shutil.copytree(run_dirs[0], tmp_path / "annot")
    results = shutil.copytree(run_dirs[1], tmp_path / "results")
    directory = annot if place == "annot" else results
    path = os.path.join(directory, file_name)
    change(path)
    before = digests(annot, results)
    expected = re.escape(f"{os.path.join(directory, named[0]) if named else path}: {where}")
    if "db" in loaders:
        with pytest.raises(RuntimeError, match=f"^Database integrity error: {expected}"):
            q.post_load_db(str(annot), str(results))
    if "engine" in loaders:
        with pytest.raises(RuntimeError, match=f"^Database integrity error: {expected}"):
            q.QuilvaneEngine(str(annot), {}, str(tmp_path / "out"))
    assert digests(annot, results) == before


# (directory, file, change): values at the edges of what the loads take.
ACCEPTED = {
    "vertex-to-gene link without a strand": ("annot", "vertex_2_gene.parquet", lambda p: set_value(p, "strand", 0, ".")),
    "vertex-to-gene link of any other strand text": (
        "annot", "vertex_2_gene.parquet", lambda p: (set_value(p, "strand", 1, "x"), set_value(p, "strand", 2, ""))),
    "read transcript id of 2^31-1": ("results", "observed.parquet",
                                     lambda p: set_value(p, "transcript_id", 1, INT32_MAX)),
    "read gene id of -2^31": ("results", "observed.parquet", lambda p: set_value(p, "gene_id", 2, -2**31)),
}


@pytest.mark.parametrize("name", list(ACCEPTED))
def test_values_at_the_edges_load(name, run_dirs, tmp_path):
    place, file_name, change = ACCEPTED[name]
    annot = shutil.copytree(run_dirs[0], tmp_path / "annot")
    results = shutil.copytree(run_dirs[1], tmp_path / "results")
    change(os.path.join(annot if place == "annot" else results, file_name))
    q.post_load_db(str(annot), str(results))
    q.QuilvaneEngine(str(annot), {}, str(tmp_path / "out"))


# Both loads in a child whose address space may grow by LOAD_ROOM beyond
# what the interpreter holds once the module is imported. The address
# sanitizer's runtime cannot start under such a limit: under it (the
# sanitizer build preloads it) the child runs unlimited.
LOAD_ROOM = 256 << 20
BOUNDED_LOADS = """
import resource, sys
import quilvane_core as q
annot, results, out, room = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
if room:
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + room, resource.RLIM_INFINITY))
db = q.post_load_db(annot, results)
q.QuilvaneEngine(annot, {}, out)
print("loaded")
"""


def test_location_ids_far_beyond_the_rows_cost_what_the_rows_do(run_dirs, tmp_path):
    """Two added locations with ids just under 2^26: the id arrays of the load
    follow the rows, not the largest id, so both loads stay in a small space."""
    import subprocess
    import sys
    annot = shutil.copytree(run_dirs[0], tmp_path / "annot")
    results = shutil.copytree(run_dirs[1], tmp_path / "results")
    path = annot / "locations.parquet"
    table = pq.read_table(path)
    extra = pa.table({"location_id": [2**26 - 2, 2**26 - 1], "chromosome": ["chr1", "chr1"],
                      "position": [900001, 900002]}).cast(table.schema)
    pq.write_table(pa.concat_tables([table, extra]), path)
    with open(annot / "counters.json", encoding="utf-8") as handle:
        counters = json.load(handle)
    counters["vertex"] = 2**26 - 1  # new ids count on from the largest
    with open(annot / "counters.json", "w", encoding="utf-8") as handle:
        json.dump(counters, handle)
    room = 0 if "libasan" in os.environ.get("LD_PRELOAD", "") else LOAD_ROOM
    child = subprocess.run([sys.executable, "-c", BOUNDED_LOADS, str(annot), str(results), str(tmp_path / "out"),
                            str(room)], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0 and child.stdout.split() == ["loaded"], child.stderr[-3000:]


def _varint(data, pos):
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def _skip_value(data, pos, kind):
    """The position after one value of Thrift compact type `kind`."""
    if kind in (1, 2):  # a boolean field holds its value in its header
        return pos
    if kind == 3:
        return pos + 1
    if kind in (4, 5, 6):
        return _varint(data, pos)[1]
    if kind == 7:
        return pos + 8
    if kind == 8:
        length, pos = _varint(data, pos)
        return pos + length
    if kind in (9, 10):
        size, element = data[pos] >> 4, data[pos] & 0x0F
        pos += 1
        if size == 15:
            size, pos = _varint(data, pos)
        for _ in range(size):
            pos = pos + 1 if element in (1, 2) else _skip_value(data, pos, element)
        return pos
    if kind == 11:
        size, pos = _varint(data, pos)
        if size:
            types, pos = data[pos], pos + 1
            for _ in range(size):
                pos = _skip_value(data, _skip_value(data, pos, types >> 4), types & 0x0F)
        return pos
    if kind == 12:
        while True:
            header, pos = data[pos], pos + 1
            if header == 0:
                return pos
            if header >> 4 == 0:
                pos = _varint(data, pos)[1]
            pos = _skip_value(data, pos, header & 0x0F)
    raise ValueError(f"Thrift compact type {kind}")


def set_footer_rows(path, rows):
    """Writes `rows` as the file's row count in its footer (field 3 of the
    file metadata), the row groups and their counts left as they are."""
    with open(path, "rb") as handle:
        data = bytearray(handle.read())
    length = int.from_bytes(data[-8:-4], "little")
    pos, field = len(data) - 8 - length, 0
    while True:
        header, pos = data[pos], pos + 1
        assert header != 0, "no row count in the footer"
        if header >> 4:
            field += header >> 4
        else:
            field, pos = _varint(data, pos)
            field = (field >> 1) ^ -(field & 1)
        if field == 3 and header & 0x0F == 6:
            break
        pos = _skip_value(data, pos, header & 0x0F)
    end = _varint(data, pos)[1]
    value, encoded = rows << 1, bytearray()
    while value > 0x7F:
        encoded.append(value & 0x7F | 0x80)
        value >>= 7
    encoded.append(value)
    data[pos:end] = encoded
    data[-8:-4] = (length + len(encoded) - (end - pos)).to_bytes(4, "little")
    with open(path, "wb") as handle:
        handle.write(data)


def _zigzag_varint(value):
    value, encoded = (value << 1) ^ (value >> 63), bytearray()
    while value > 0x7F:
        encoded.append(value & 0x7F | 0x80)
        value >>= 7
    encoded.append(value)
    return encoded


def _field(data, pos, field):
    """The next field header at `pos`: (field id, type, position of its value), or None at the struct's end."""
    header, pos = data[pos], pos + 1
    if header == 0:
        return None
    if header >> 4:
        field += header >> 4
    else:
        field, pos = _varint(data, pos)
        field = (field >> 1) ^ -(field & 1)
    return field, header & 0x0F, pos


def set_row_group_rows(path, group, rows):
    """Writes `rows` as the row count of row group `group` in the footer
    (field 3 of the group's metadata), the file's total left as it is."""
    with open(path, "rb") as handle:
        data = bytearray(handle.read())
    length = int.from_bytes(data[-8:-4], "little")
    pos, field = len(data) - 8 - length, 0
    while True:
        field, kind, pos = _field(data, pos, field)
        if field == 4 and kind == 9:
            break
        pos = _skip_value(data, pos, kind)
    size, pos = data[pos] >> 4, pos + 1
    if size == 15:
        size, pos = _varint(data, pos)
    assert group < size
    for _ in range(group):
        pos = _skip_value(data, pos, 12)
    field = 0
    while True:
        field, kind, pos = _field(data, pos, field)
        if field == 3 and kind == 6:
            break
        pos = _skip_value(data, pos, kind)
    end = _varint(data, pos)[1]
    encoded = _zigzag_varint(rows)
    data[pos:end] = encoded
    data[-8:-4] = (length + len(encoded) - (end - pos)).to_bytes(4, "little")
    with open(path, "wb") as handle:
        handle.write(data)


# (directory, table, the loads that read it) of the row-count cases: tables
# of both loads, of the results and of the annotation.
ROW_COUNT_TABLES = [("results", "observed.parquet", "db"), ("results", "abundance.parquet", "db"),
                    ("annot", "transcripts.parquet", "db engine"), ("annot", "locations.parquet", "db engine"),
                    ("annot", "edges.parquet", "db engine"), ("annot", "hyperedges.parquet", "db engine"),
                    ("annot", "vertex_2_gene.parquet", "engine"), ("annot", "gene_annotations.parquet", "db")]


@pytest.mark.parametrize("place, name, loads", ROW_COUNT_TABLES, ids=[case[1] for case in ROW_COUNT_TABLES])
def test_a_row_group_claiming_no_rows_is_refused_by_name(place, name, loads, run_dirs, tmp_path):
    """A row group whose count says 0 while the file's total is untouched
    would load as a table missing those rows: each load that reads it
    refuses it, naming the table, and changes no input."""
    annot = shutil.copytree(run_dirs[0], tmp_path / "annot")
    results = shutil.copytree(run_dirs[1], tmp_path / "results")
    path = (annot if place == "annot" else results) / name
    total = pq.read_metadata(path).num_rows
    assert total > 0
    set_row_group_rows(path, 0, 0)
    assert pq.read_metadata(path).num_rows == total and pq.read_metadata(path).row_group(0).num_rows == 0
    before = digests(annot, results)
    expected = f"Parquet I/O error: {path}: the footer gives {total} rows, its 1 row groups 0: the table is damaged " \
               "or was altered"
    loaders = {"db": lambda: q.post_load_db(str(annot), str(results)),
               "engine": lambda: q.QuilvaneEngine(str(annot), {}, str(tmp_path / "out"))}
    for load in loads.split():
        with pytest.raises(RuntimeError) as refused:
            loaders[load]()
        assert str(refused.value) == expected, load
    assert digests(annot, results) == before


# The run database's load alone: the engine reads none of the results.
BOUNDED_DB_LOAD = BOUNDED_LOADS.replace("q.QuilvaneEngine(annot, {}, out)\n", "")


def pad_before_footer(path, size):
    """Puts a hole of `size` bytes between the last column chunk and the
    footer: every offset the footer gives still holds, and the file is as
    large as one of that many more bytes of rows."""
    data = path.read_bytes()
    footer = len(data) - 8 - int.from_bytes(data[-8:-4], "little")
    with open(path, "wb") as handle:
        handle.write(data[:footer])
        handle.seek(size, os.SEEK_CUR)
        handle.write(data[footer:])


# Far more rows than LOAD_ROOM holds in any table's rows when a load takes
# the file's size for a bound on its rows.
PADDING = 256 << 20
# (bytes added before the footer, rows the footer claims)
LYING_FOOTERS = [(0, 2**40), (PADDING, 2**40), (PADDING, 2**62)]


# The engine's load alone: the run database reads the annotation first.
BOUNDED_ENGINE_LOAD = BOUNDED_LOADS.replace("db = q.post_load_db(annot, results)\n", "")


def refused_by_count(child, path, claimed, held):
    """Whether the bounded load ended refusing `path` for the footer's count."""
    groups = 1 if held > 0 else 0
    return child.returncode != 0 and "MemoryError" not in child.stderr and (
        f"RuntimeError: Parquet I/O error: {path}: the footer gives {claimed} rows, its {groups} row groups {held}: "
        "the table is damaged or was altered") in child.stderr


def load_bounded(code, annot, results, out):
    import subprocess
    import sys
    room = 0 if "libasan" in os.environ.get("LD_PRELOAD", "") else LOAD_ROOM
    return subprocess.run([sys.executable, "-c", code, str(annot), str(results), str(out), str(room)],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("padding,rows", LYING_FOOTERS, ids=[f"{p >> 20} MiB added, 2^{r.bit_length() - 1} rows"
                                                             for p, r in LYING_FOOTERS])
@pytest.mark.parametrize("name", ["observed.parquet", "abundance.parquet", "novel_transcripts.parquet",
                                  "novel_edges.parquet", "novel_locations.parquet"])
def test_a_footer_that_claims_more_rows_than_there_are_costs_no_memory(name, padding, rows, run_dirs, tmp_path):
    """A footer that claims 2^40 or 2^62 rows, its row groups untouched, in a
    file as large as a big table: the load reserves no more for the claim
    than for a table of a few rows, and refuses the table by name."""
    annot = shutil.copytree(run_dirs[0], tmp_path / "annot")
    results = shutil.copytree(run_dirs[1], tmp_path / "results")
    path = results / name
    set_footer_rows(path, rows)
    pad_before_footer(path, padding)
    assert pq.read_metadata(path).num_rows == rows
    child = load_bounded(BOUNDED_DB_LOAD, annot, results, tmp_path / "out")
    held = pq.read_metadata(run_dirs[1] + "/" + name).num_rows
    assert refused_by_count(child, path, rows, held), child.stderr[-3000:]


@pytest.mark.parametrize("padding,rows", LYING_FOOTERS, ids=[f"{p >> 20} MiB added, 2^{r.bit_length() - 1} rows"
                                                             for p, r in LYING_FOOTERS])
@pytest.mark.parametrize("name", ["transcripts.parquet", "edges.parquet", "hyperedges.parquet",
                                  "vertex_2_gene.parquet", "locations.parquet"])
def test_an_annotation_table_whose_footer_claims_more_rows_is_refused_by_name(name, padding, rows, run_dirs,
                                                                               tmp_path):
    """The engine's index load and the run database's alike reserve no more
    for the footer's claim than for a few rows, and refuse the table."""
    annot = shutil.copytree(run_dirs[0], tmp_path / "annot")
    held = pq.read_metadata(annot / name).num_rows
    set_footer_rows(annot / name, rows)
    pad_before_footer(annot / name, padding)
    for code in (BOUNDED_LOADS, BOUNDED_ENGINE_LOAD):
        child = load_bounded(code, annot, run_dirs[1], tmp_path / "out")
        assert refused_by_count(child, annot / name, rows, held), child.stderr[-3000:]


@pytest.mark.parametrize("times", [12, 15])
def test_a_footer_that_claims_a_few_times_the_rows_costs_what_the_rows_do(times, run_dirs, tmp_path):
    """A footer that claims a few times the rows there are, its row groups
    untouched: the load makes room for the rows its row groups hold, not for
    the claim, and refuses the table under a bound the claim would pass."""
    annot = shutil.copytree(run_dirs[0], tmp_path / "annot")
    results = shutil.copytree(run_dirs[1], tmp_path / "results")
    path = results / "observed.parquet"
    table = pq.read_table(path)
    rows = 150_000  # the claim's rows take more than LOAD_ROOM, the rows a small part of it
    pq.write_table(table.take(pa.array([i % table.num_rows for i in range(rows)])), path)
    assert pq.read_metadata(path).num_row_groups == 1
    set_footer_rows(path, times * rows)
    child = load_bounded(BOUNDED_DB_LOAD, annot, results, tmp_path / "out")
    assert refused_by_count(child, path, times * rows, rows), child.stderr[-3000:]
