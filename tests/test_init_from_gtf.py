"""init_from_gtf end to end: the thirteen files, their schemas and rows, counters.json,
the progress lines and the failures of the call."""
import os
import re
import sys
import threading
import time

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quilvane_core as q
from init_from_gtf_helpers import (ALL_FILES, PARQUET_FILES, SMALL_GTF, directory_bytes, gtf_line, rows,
                                   tuples, write_gtf)


@pytest.fixture
def small_index(tmp_path):
    gtf = write_gtf(tmp_path, SMALL_GTF)
    out = tmp_path / "index"
    assert q.init_from_gtf(gtf, "GRCh38", "gencode_test", str(out)) is None
    return out


def test_the_small_annotation_gives_these_tables(small_index):
    out = small_index
    assert sorted(os.listdir(out)) == ALL_FILES
    assert tuples(out, "locations.parquet", "location_id", "chromosome", "position") == [
        (1, "chr1", 100), (2, "chr1", 200), (3, "chr1", 300), (4, "chr1", 400), (5, "chr2", 1000), (6, "chr2", 1500)]
    # the "-" transcript reuses the vertices of the "+" one, with edges of its own
    assert tuples(out, "edges.parquet", "edge_id", "v1", "v2", "edge_type", "strand") == [
        (1, 1, 2, "exon", "+"), (2, 2, 3, "intron", "+"), (3, 3, 4, "exon", "+"),
        (4, 4, 3, "exon", "-"), (5, 3, 2, "intron", "-"), (6, 2, 1, "exon", "-"), (7, 5, 6, "exon", ".")]
    # the unused gene line is gone; names fall back to the gene_id only without the attribute
    assert tuples(out, "genes.parquet", "gene_id", "gene_name", "chromosome", "start", "end", "strand") == [
        (1, "Alpha", "chr1", 100, 400, "+"), (2, "G2", "chr1", 100, 400, "-"), (3, "", "chr2", 1000, 1500, ".")]
    assert [tuple(r.values()) for r in rows(out, "transcripts.parquet")] == [
        (1, 1, "Alpha-201", 1, "2", 3, 1, 4, 2, "chr1", 100, 400),
        (2, 2, "transcript_2", 4, "5", 6, 4, 1, 2, "chr1", 100, 400),
        (3, 3, "transcript_3", 7, None, 7, 5, 6, 1, "chr2", 1000, 1500)]
    assert [tuple(r.values()) for r in rows(out, "hyperedges.parquet")] == [
        (1, 1, "chr1", "+", 2, [1, 2, 3, 4], [100, 200, 300, 400], [1, 2, 3]),
        (2, 2, "chr1", "-", 2, [4, 3, 2, 1], [400, 300, 200, 100], [4, 5, 6]),
        (3, 3, "chr2", "+", 1, [5, 6], [1000, 1500], [7])]
    # each gene's own strand, ordered by vertex then gene
    assert tuples(out, "vertex_2_gene.parquet", "vertex_id", "gene_id", "strand") == [
        (1, 1, "+"), (1, 2, "-"), (2, 1, "+"), (2, 2, "-"), (3, 1, "+"), (3, 2, "-"), (4, 1, "+"), (4, 2, "-"),
        (5, 3, "."), (6, 3, ".")]
    # on "-" the start row pairs the leftmost coordinate with the 5' vertex (at 400)
    assert tuples(out, "gene_starts.parquet", "gene_id", "position", "vertex_id") == [(1, 100, 1), (2, 100, 4),
                                                                                     (3, 1000, 5)]
    assert tuples(out, "gene_ends.parquet", "gene_id", "position", "vertex_id") == [(1, 400, 4), (2, 400, 1),
                                                                                   (3, 1500, 6)]
    assert tuples(out, "gene_annotations.parquet", "id", "annot_name", "source", "attribute", "value") == [
        (1, "gencode_test", "src", "gene_id", "G1"), (1, "gencode_test", "src", "gene_name", "Alpha"),
        (1, "gencode_test", "src", "gene_status", "KNOWN"), (1, "gencode_test", "src", "gene_type", "protein_coding"),
        (1, "gencode_test", "src", "level", "2"),
        (2, "gencode_test", "ENS", "gene_biotype", "lncRNA"), (2, "gencode_test", "ENS", "gene_id", "G2"),
        (2, "gencode_test", "ENS", "gene_status", "KNOWN"),
        (3, "gencode_test", "src", "gene_id", "G3"), (3, "gencode_test", "src", "gene_name", ""),
        (3, "gencode_test", "src", "gene_status", "NOVEL")]
    # gene_id, gene_name, gene_type leave the transcript table; gene_biotype stays
    assert tuples(out, "transcript_annotations.parquet", "id", "source", "attribute", "value") == [
        (1, "src", "tag", "CCDS"), (1, "src", "transcript_id", "T1"), (1, "src", "transcript_name", "Alpha-201"),
        (1, "src", "transcript_status", "KNOWN"), (1, "src", "transcript_type", "protein_coding"),
        (2, "ENS", "gene_biotype", "lncRNA"), (2, "ENS", "transcript_id", "T2"),
        (2, "ENS", "transcript_status", "PUTATIVE"),
        (3, "src", "note", "a;b"), (3, "src", "transcript_id", "T3"), (3, "src", "transcript_status", "KNOWN")]
    assert {r["annot_name"] for r in rows(out, "transcript_annotations.parquet")} == {"gencode_test"}
    region = ("chromosome", "start", "end", "strand", "feature", "gene_id", "transcript_id")
    assert tuples(out, "utr_regions.parquet", *region) == [
        ("chr1", 100, 149, "+", "five_prime_utr", "G1", "T1"), ("chr1", 351, 400, "+", "three_prime_utr", "G1", "T1"),
        ("chr1", 380, 400, "-", "five_prime_utr", "G2", "T2")]
    assert tuples(out, "exon_intron_regions.parquet", *region) == [
        ("chr1", 100, 200, "+", "exon", "G1", "T1"), ("chr1", 300, 400, "+", "exon", "G1", "T1"),
        ("chr1", 201, 299, "+", "intron", "G1", "T1"),
        ("chr1", 100, 200, "-", "exon", "G2", "T2"), ("chr1", 300, 400, "-", "exon", "G2", "T2"),
        ("chr1", 201, 299, "-", "intron", "G2", "T2"),
        ("chr2", 1000, 1500, ".", "exon", "G3", "T3")]


def test_counters_json_bytes(small_index, tmp_path):
    assert (small_index / "counters.json").read_bytes() == (
        b'{\n  "dataset": 0,\n  "edge": 7,\n  "genes": 3,\n  "genome_build": 1,\n  "observed": 0,\n'
        b'  "transcripts": 3,\n  "vertex": 6\n}')
    empty = write_gtf(tmp_path, [gtf_line("gene", 1, 10, "+", 'gene_id "G";')], "empty.gtf")
    q.init_from_gtf(empty, "b", "n", str(tmp_path / "empty"))
    assert (tmp_path / "empty" / "counters.json").read_bytes() == (
        b'{\n  "dataset": 0,\n  "edge": 0,\n  "genes": 0,\n  "genome_build": 1,\n  "observed": 0,\n'
        b'  "transcripts": 0,\n  "vertex": 0\n}')


I64, I32, UTF8 = pa.int64(), pa.int32(), pa.string()
LIST = pa.list_(pa.field("item", pa.int64(), nullable=True))
REGION = [("chromosome", UTF8, False), ("start", I64, False), ("end", I64, False), ("strand", UTF8, False),
          ("feature", UTF8, False), ("gene_id", UTF8, False), ("transcript_id", UTF8, False)]
ANNOTATION = [("id", I64, False), ("annot_name", UTF8, False), ("source", UTF8, False),
              ("attribute", UTF8, False), ("value", UTF8, False)]
BOUNDARY = [("gene_id", I64, False), ("position", I64, False), ("vertex_id", I64, False)]
SCHEMAS = {
    "locations.parquet": [("location_id", I64, False), ("chromosome", UTF8, False), ("position", I64, False)],
    "edges.parquet": [("edge_id", I64, False), ("v1", I64, False), ("v2", I64, False), ("edge_type", UTF8, False),
                      ("strand", UTF8, False)],
    "genes.parquet": [("gene_id", I64, False), ("gene_name", UTF8, True), ("chromosome", UTF8, False),
                      ("start", I64, False), ("end", I64, False), ("strand", UTF8, False)],
    "transcripts.parquet": [("transcript_id", I64, False), ("gene_id", I64, False), ("transcript_name", UTF8, True),
                            ("start_exon", I64, False), ("jn_path", UTF8, True), ("end_exon", I64, False),
                            ("start_vertex", I64, False), ("end_vertex", I64, False), ("n_exons", I32, False),
                            ("chromosome", UTF8, False), ("start_pos", I64, False), ("end_pos", I64, False)],
    "hyperedges.parquet": [("transcript_id", I64, False), ("gene_id", I64, False), ("chromosome", UTF8, False),
                           ("strand", UTF8, False), ("n_exons", I32, False), ("vertices", LIST, False),
                           ("positions", LIST, False), ("edges", LIST, False)],
    "vertex_2_gene.parquet": [("vertex_id", I64, False), ("gene_id", I64, False), ("strand", UTF8, False)],
    "gene_starts.parquet": BOUNDARY,
    "gene_ends.parquet": BOUNDARY,
    "gene_annotations.parquet": ANNOTATION,
    "transcript_annotations.parquet": ANNOTATION,
    "utr_regions.parquet": REGION,
    "exon_intron_regions.parquet": REGION,
}


@pytest.mark.parametrize("name", PARQUET_FILES)
def test_schema_nullability_and_codec(small_index, tmp_path, name):
    expected = pa.schema([pa.field(n, t, nullable=null) for n, t, null in SCHEMAS[name]])
    parquet_file = pq.ParquetFile(small_index / name)
    assert parquet_file.schema_arrow.equals(expected), parquet_file.schema_arrow
    metadata = parquet_file.metadata
    assert metadata.num_rows > 0 and metadata.num_row_groups == 1
    group = metadata.row_group(0)
    assert {group.column(i).compression for i in range(group.num_columns)} == {"ZSTD"}
    if name == "hyperedges.parquet":
        paths = [group.column(i).path_in_schema for i in range(group.num_columns)]
        assert paths[5:] == ["vertices.list.item", "positions.list.item", "edges.list.item"]
    # an annotation without transcripts writes the same schema with no rows
    empty = write_gtf(tmp_path, ["# nothing\n"], "empty.gtf")
    q.init_from_gtf(empty, "b", "n", str(tmp_path / "empty"))
    empty_file = pq.ParquetFile(tmp_path / "empty" / name)
    assert empty_file.schema_arrow.equals(expected)
    assert empty_file.metadata.num_rows == 0


INFO = "INFO"
ERR = "stderr"


def expected_progress(gtf_path):
    done = "[Quilvane]   \u2713 "
    return [
        (INFO, f"[Quilvane] Reading GTF: {gtf_path}"),
        (ERR, "[Quilvane]   Parsed 4 genes, 3 transcripts, 3 UTR entries, 2 CDS entries"),
        (ERR, "[Quilvane]   After filtering: 3 genes, 3 transcripts"),
        (ERR, "[Quilvane]   Graph: 6 vertices, 7 edges"),
        (INFO, done + "locations.parquet"),
        (INFO, done + "edges.parquet"),
        (INFO, done + "genes.parquet"),
        (INFO, done + "transcripts.parquet"),
        (INFO, done + "hyperedges.parquet (3 hyperedges)"),
        (INFO, done + "vertex_2_gene.parquet"),
        (INFO, done + "gene_starts.parquet, gene_ends.parquet"),
        (INFO, done + "counters.json"),
        (INFO, done + "gene_annotations.parquet"),
        (INFO, done + "transcript_annotations.parquet"),
        (ERR, "[Quilvane]   UTR classification: 2 five_prime_utr, 1 three_prime_utr"),
        (INFO, done + "utr_regions.parquet"),
        (ERR, "[Quilvane]   Exon/intron regions: 5 exon, 2 intron intervals"),
        (INFO, done + "exon_intron_regions.parquet"),
        (INFO, "[Quilvane] GTF \u2192 Parquet initialization complete."),
    ]


RECORD = re.compile(r"^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (INFO |DEBUG|WARN |ERROR|TRACE)\] (.*)$")


def test_progress_lines_and_logger_records_in_a_fresh_process(tmp_path, run_python):
    gtf = write_gtf(tmp_path, SMALL_GTF)
    env = dict(os.environ, NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("CLICOLOR_FORCE", None)
    done = run_python(f"""
        import quilvane_core
        quilvane_core.init_from_gtf({gtf!r}, "GRCh38", "n", {str(tmp_path / "index")!r})
    """, env=env)
    assert done.returncode == 0, done.stderr
    seen = []
    for line in done.stderr.splitlines():
        record = RECORD.match(line)
        if record:
            assert record.group(2) != "DEBUG", line
            seen.append((record.group(2).strip(), record.group(3)))
        else:
            seen.append((ERR, line))
    assert seen == expected_progress(gtf)


def test_min_length_is_handed_on(tmp_path):
    lines = [gtf_line("transcript", 1, 100, "+", 'gene_id "G"; transcript_id "short";'),
             gtf_line("exon", 1, 50, "+", 'gene_id "G"; transcript_id "short";'),
             gtf_line("transcript", 1, 100, "+", 'gene_id "H"; transcript_id "long";'),
             gtf_line("exon", 1, 100, "+", 'gene_id "H"; transcript_id "long";'),
             gtf_line("gene", 1, 100, "+", 'gene_id "G";'), gtf_line("gene", 1, 100, "+", 'gene_id "H";')]
    gtf = write_gtf(tmp_path, lines)
    for min_length, kept, genes in [(-5, ["transcript_1", "transcript_2"], 2), (0, ["transcript_1", "transcript_2"], 2),
                                    (51, ["transcript_1"], 1)]:
        out = tmp_path / f"min{min_length}"
        q.init_from_gtf(gtf, "b", "n", str(out), min_length=min_length)
        assert [r["transcript_name"] for r in rows(out, "transcripts.parquet")] == kept
        assert len(rows(out, "genes.parquet")) == genes
    # the kept "long" transcript is renumbered 1 and its gene H is gene 1
    assert tuples(tmp_path / "min51", "exon_intron_regions.parquet", "transcript_id") == [("long",)]
    assert tuples(tmp_path / "min51", "transcripts.parquet", "transcript_id", "gene_id") == [(1, 1)]


def test_rebuilding_replaces_every_file_and_keeps_others(tmp_path):
    out = tmp_path / "index"
    q.init_from_gtf(write_gtf(tmp_path, SMALL_GTF), "b", "first", str(out))
    (out / "notes.txt").write_text("mine")
    q.init_from_gtf(write_gtf(tmp_path, SMALL_GTF[:9], "second.gtf"), "b", "second", str(out))
    assert sorted(os.listdir(out)) == sorted(ALL_FILES + ["notes.txt"])
    assert (out / "notes.txt").read_text() == "mine"
    assert {r["annot_name"] for r in rows(out, "gene_annotations.parquet")} == {"second"}
    assert len(rows(out, "transcripts.parquet")) == 1


def test_failures_of_the_call(tmp_path):
    missing = str(tmp_path / "absent.gtf")
    out = tmp_path / "new" / "index"
    with pytest.raises(RuntimeError, match=re.escape(f"IO error: {missing}: No such file or directory")):
        q.init_from_gtf(missing, "b", "n", str(out))
    assert os.listdir(out.parent) == []  # created, then removed with its lock file

    blocker = tmp_path / "a_file"
    blocker.write_text("")
    with pytest.raises(RuntimeError, match=r"^IO error: "):
        q.init_from_gtf(write_gtf(tmp_path, SMALL_GTF), "b", "n", str(blocker / "index"))

    bad = tmp_path / "bad.gtf"
    bad.write_bytes(gtf_line("gene", 1, 2, "+", 'gene_id "G";').encode() + b'chr1\ts\tgene\t1\t2\t.\t+\t.\tgene_id "\xff";\n')
    with pytest.raises(RuntimeError, match=re.escape(f"IO error: {bad}: line 2 is not valid UTF-8")):
        q.init_from_gtf(str(bad), "b", "n", str(tmp_path / "out_bad"))


def test_interpreter_lock_is_kept(tmp_path):
    # While the build holds the lock, a spinning Python thread stalls for the
    # whole call; had the lock been released it would keep running.
    lines = list(SMALL_GTF)
    for i in range(20000):
        lines.append(gtf_line("transcript", 10 * i + 1, 10 * i + 5, "+", f'gene_id "X{i}"; transcript_id "X{i}";'))
        lines.append(gtf_line("exon", 10 * i + 1, 10 * i + 5, "+", f'gene_id "X{i}"; transcript_id "X{i}";'))
    gtf = write_gtf(tmp_path, lines)
    longest_stall = [0.0]
    stop = threading.Event()

    def spin():
        last = time.perf_counter()
        while not stop.is_set():
            now = time.perf_counter()
            longest_stall[0] = max(longest_stall[0], now - last)
            last = now

    worker = threading.Thread(target=spin)
    worker.start()
    try:
        time.sleep(0.01)
        began = time.perf_counter()
        q.init_from_gtf(gtf, "b", "n", str(tmp_path / "index"))
        took = time.perf_counter() - began
    finally:
        stop.set()
        worker.join()
    assert longest_stall[0] >= 0.5 * took, (longest_stall[0], took)
