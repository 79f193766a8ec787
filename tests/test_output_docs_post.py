"""docs/output_files_post.md names every column of every table the post
steps write, taken from the files a small pipeline writes: a column added to
a table, or a file added to a step, fails here until the page describes it."""
import json
import os
import pathlib
import re

import pyarrow.parquet as pq
import pytest

import quilvane_core as q
from fusion_helpers import build_fusion_annotation, empty_results, fused_read, write_segments
from report_helpers import parse_attributes
from run_helpers import TA1, TA2, TB1, build_annotation, read, run_engine, write_bam

PAGE = (pathlib.Path(__file__).resolve().parent.parent / "docs" / "output_files_post.md").read_text()
DATASETS = ("a_1", "b_1", "ds1")


def file_sections(text):
    """Level-three headings of one backticked file name, each to its body; a
    heading followed at once by another shares the body of the next."""
    matches = list(re.finditer(r"^### `([^`]+)`\n(.*?)(?=^##|\Z)", text, re.M | re.S))
    sections, pending = {}, []
    for match in matches:
        pending.append(match.group(1))
        if match.group(2).strip():
            for name in pending:
                sections[name] = match.group(2)
            pending = []
    return sections


def documented(body):
    """The backticked names opening the table rows of a section, in order."""
    return [name for name, _ in documented_rows(body)]


def documented_rows(body):
    """(name, second cell) of the table rows that open with a backticked name."""
    return [(m.group(1), m.group(2).strip()) for m in re.finditer(r"^\|\s*`([^`]+)`\s*\|([^|]*)\|", body, re.M)]


def type_and_null_cells(body):
    """(name, type cell, null cell) of the table rows of a Parquet section,
    whose tables have the run page's shape: column | type | null | meaning."""
    return [(m.group(1), m.group(2).strip(), m.group(3).strip())
            for m in re.finditer(r"^\|\s*`([^`]+)`\s*\|([^|]*)\|([^|]*)\|", body, re.M)]


def admission_model(path):
    model = {"format": "quilvane-admission-trees-1", "features": ["reads"], "baseline": 0.0,
             "trees": [{"feature": [0], "threshold": [0.0], "left": [0], "right": [0], "missing_left": [0],
                        "leaf": [1], "value": [1.0]}]}
    path.write_text(json.dumps(model))
    return str(path)


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    """Every post step, with the options and switches that write its optional
    files, into one folder `out`: prefix "s", whitelist "wl.csv", fits
    "fits.parquet", admission ledger "ledger.tsv"."""
    base = tmp_path_factory.mktemp("post_outputs")
    out = base / "out"
    out.mkdir()
    annot = build_annotation(base)
    reads = ([read(f"b{i}", TA1) for i in range(6)] + [read(f"c{i}", TA2) for i in range(4)]
             + [read(f"d{i}", TB1, strand="-") for i in range(4)])
    bams = [(write_bam(base / "b.bam", reads), "b_1"),
            (write_bam(base / "a.bam", [read(f"a{i}", TA1) for i in range(3)]), "a_1")]
    results = base / "s1_quilvane_db"
    run_engine(annot, results, bams, {"clustering": True})
    prefix, whitelist = str(out / "s"), str(out / "wl.csv")
    with pytest.MonkeyPatch.context() as env:
        env.setenv("QUILVANE_FILTER_TRACE", "")
        env.setenv("QUILVANE_ADMISSION_DUMP", str(out / "ledger.tsv"))
        handle = q.post_load_db(annot, str(results))
        try:
            assert q.post_hyper_fits(handle, str(out / "fits.parquet"))[1] > 0
            q.post_split_annotated_forms(handle)
            q.post_summarize(handle, prefix)
            q.post_filter(handle, whitelist, quant_requires_end_support=False, start_model=True,
                          admission_model=admission_model(base / "model.json"))
            q.post_reclaim_annotated_records(handle, whitelist)
            q.post_hypergraph(handle, prefix, whitelist_file=whitelist, min_reads=1)
            q.post_abundance(handle, prefix, "build1")
            # An id without reads leaves the whitelist: the unread list.
            with open(whitelist, "a", encoding="utf-8") as lines:
                lines.write("0,987654\n")
            q.post_abundance(handle, prefix, "build1", whitelist_file=whitelist, quant_requires_end_support=False)
            q.post_gtf(handle, prefix, "build1", whitelist_file=whitelist)
            q.post_read_annot(handle, prefix, "build1", whitelist_file=whitelist, split_unsupported=True)
            q.post_prune_clusters(handle, whitelist)
        finally:
            q.post_free_db(handle)
    fusion_annot = build_fusion_annotation(base)
    fusion_results = empty_results(fusion_annot, base / "fusion")
    write_segments(fusion_results, [row for i in range(4) for row in fused_read(f"r{i}")])
    handle = q.post_load_db(fusion_annot, fusion_results)
    try:
        assert q.post_fusions(handle, prefix)[1:] == (1, 1)
    finally:
        q.post_free_db(handle)
    return out


def section_name(file_name):
    """The page's heading for a file of the fixture's folder."""
    for stem, placeholder in (("wl.csv", "{whitelist}"), ("s_", "{prefix}_"), ("fits.", "{stem}.")):
        if file_name.startswith(stem):
            return placeholder + file_name[len(stem):]
    assert file_name == "ledger.tsv", f"a file of no known step: {file_name}"
    return "$QUILVANE_ADMISSION_DUMP"


def header_columns(path):
    """The columns of a Parquet table or of a text table's first line, the
    per-dataset ones named by their pattern and given once."""
    if path.suffix == ".parquet":
        names = pq.read_schema(path).names
    else:
        names = path.read_text(encoding="utf-8").split("\n", 1)[0].split("\t")
    columns = []
    for name in map(pattern, names):
        if not columns or columns[-1] != name:
            columns.append(name)
    return columns


def pattern(column):
    """A per-dataset column by the name the page gives it."""
    if column in DATASETS:
        return "{dataset}"
    if column.startswith("reads_") and column[len("reads_"):] in DATASETS:
        return "reads_{dataset}"
    return column


def test_the_sections_are_the_files_written(outputs):
    # Both ways: a file without a section, and a section no call writes (or
    # that the fixture stopped writing).
    written = {section_name(name) for name in os.listdir(outputs)}
    assert written == set(file_sections(PAGE))


def tables(outputs):
    return sorted(name for name in os.listdir(outputs) if name.endswith((".tsv", ".parquet")))


def test_every_column_of_every_table_is_documented_in_order(outputs):
    sections = file_sections(PAGE)
    wrong = {}
    for name in tables(outputs):
        rows, columns = documented(sections[section_name(name)]), header_columns(outputs / name)
        if rows != columns:
            wrong[name] = {"undocumented": [c for c in columns if c not in rows],
                           "not written": [r for r in rows if r not in columns], "written": columns}
    assert wrong == {}


def test_parquet_types_and_nulls_are_the_documented_ones(outputs):
    sections = file_sections(PAGE)
    wrong = []
    for name in tables(outputs):
        if not name.endswith(".parquet"):
            continue
        cells = {row[0]: row[1:] for row in type_and_null_cells(sections[section_name(name)])}
        for field in pq.read_schema(outputs / name):
            kind = re.sub(r"list<item: (\w+)>", r"list<\1>", str(field.type))
            if cells.get(pattern(field.name)) != (f"`{kind}`", "yes" if field.nullable else "no"):
                wrong.append((name, field.name, cells.get(pattern(field.name)), kind, field.nullable))
    assert wrong == []


def test_headerless_files_document_every_field(outputs):
    sections = file_sections(PAGE)
    for name, separator in (("wl.csv", ","), ("s_quilvane_fusions.bedpe", "\t")):
        lines = (outputs / name).read_text(encoding="utf-8").splitlines()
        assert lines, name
        fields = {len(line.split(separator)) for line in lines}
        assert fields == {len(documented(sections[section_name(name)]))}, name


@pytest.mark.parametrize("name", ["s_quilvane.gtf", "s_quilvane_fusion_isoforms.gtf"])
def test_every_gtf_attribute_is_documented(outputs, name):
    rows = documented(file_sections(PAGE)[section_name(name)])
    seen = set()
    for line in (outputs / name).read_text(encoding="utf-8").splitlines():
        if not line.startswith("#"):
            seen.update(parse_attributes(line.split("\t")[8]))
    assert seen and seen <= set(rows), sorted(seen - set(rows))
