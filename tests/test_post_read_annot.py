"""post_read_annot through the module: the Parquet table of every read, the
text tables of the reported ones, chunking, and the refusals that keep a
table from pairing names with other reads or holding wrapped values."""
import hashlib
import os
import re
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quilvane_core as q
from report_helpers import copy_results, make_run, rewrite_observed, with_db, write_whitelist
from run_helpers import GB_ID, TA1_ID, TB1_ID

SCHEMA = [
    ("read_name", pa.string(), False), ("dataset", pa.string(), False), ("genome_build", pa.string(), False),
    ("chromosome", pa.string(), False), ("read_start", pa.int32(), False), ("read_end", pa.int32(), False),
    ("strand", pa.string(), False), ("n_exons", pa.int32(), False), ("read_length", pa.int32(), False),
    ("gene_ID", pa.int32(), False), ("transcript_ID", pa.int32(), False), ("annot_gene_id", pa.string(), False),
    ("annot_transcript_id", pa.string(), False), ("annot_gene_name", pa.string(), False),
    ("annot_transcript_name", pa.string(), False), ("gene_novelty", pa.string(), False),
    ("transcript_novelty", pa.string(), False), ("ISM_subtype", pa.string(), False),
    ("fraction_As", pa.float32(), True), ("custom_label", pa.string(), True), ("allelic_label", pa.string(), True),
    ("start_support", pa.string(), True), ("end_support", pa.string(), True), ("tss_site", pa.int64(), True),
    ("tss_feature", pa.string(), True), ("polya_site", pa.int64(), True), ("polya_feature", pa.string(), True),
    ("polya_signal", pa.string(), True), ("cluster_supported", pa.bool_(), True), ("polya_length", pa.int64(), True),
]
HEADER = "\t".join(name for name, _, _ in SCHEMA) + "\n"


@pytest.fixture(scope="module")
def run_dirs(tmp_path_factory):
    return make_run(tmp_path_factory.mktemp("annot"))


def read_annot(annot, results, prefix, *args, **kwargs):
    return with_db(annot, results, lambda h: q.post_read_annot(h, str(prefix), "hg-test", *args, **kwargs))


def tsv_rows(path):
    lines = open(path, encoding="utf-8").read().splitlines(keepends=True)
    assert lines[0] == HEADER and all(line.endswith("\n") and line.count("\t") == 29 for line in lines)
    return {line.split("\t")[0]: dict(zip(HEADER[:-1].split("\t"), line[:-1].split("\t"))) for line in lines[1:]}


def test_schema_and_values(run_dirs, tmp_path, capfd):
    annot, results = run_dirs
    results = copy_results(results, tmp_path / "results")

    def change(rows):
        by_name = {row["read_name"]: row for row in rows}
        by_name["b0"].update(gene_id=GB_ID, start_pos=1000, end_pos=2000, fraction_as=0.5, cluster_supported=None,
                             polya_length=None, polya_softclip=7, custom_label="c", tss_site=990,
                             tss_feature="exon")
        by_name["b1"].update(start_pos=1000, end_pos=2000, fraction_as=1.0, polya_length=12, polya_softclip=7)
        by_name["b2"].update(start_pos=0, end_pos=0, gene_id=99, transcript_id=999, n_exons=7, end_vertex=123456)
        return rows
    rewrite_observed(results, change)
    tsv, parquet = read_annot(annot, results, tmp_path / "v")
    assert (tsv, parquet) == (str(tmp_path / "v_quilvane_read_annot.tsv"), str(tmp_path / "v_quilvane_read_annot.parquet"))
    table = pq.read_table(parquet)
    assert [(f.name, f.type, f.nullable) for f in table.schema] == SCHEMA
    rows = {row["read_name"]: row for row in table.to_pylist()}
    text = tsv_rows(tsv)
    assert set(rows) == set(text) == {"a0", "b0", "b1", "b2", "b_ta2", "b_tb1"}
    cases = [
        # name, column, Parquet value, text
        ("b0", "strand", "-", "-"), ("b0", "read_start", 2000, "2000"), ("b0", "read_end", 1000, "1000"),
        ("b1", "strand", "+", "+"), ("b1", "read_start", 1000, "1000"), ("b1", "read_end", 2000, "2000"),
        ("b2", "strand", "+", "+"), ("b2", "read_start", 0, "0"), ("b2", "read_end", 1000, "1000"),
        ("b2", "n_exons", 7, "7"), ("b2", "annot_gene_id", "QUILVAG000000099", "QUILVAG000000099"),
        ("b2", "annot_gene_name", "QUILVAG000000099", "QUILVAG000000099"), ("b2", "gene_novelty", "Novel", "Novel"),
        ("b2", "transcript_novelty", "Novel", "Novel"),
        ("b_tb1", "strand", "-", "-"), ("b_tb1", "read_start", 8300, "8300"), ("b_tb1", "n_exons", 3, "3"),
        ("a0", "annot_transcript_id", "TA1", "TA1"), ("a0", "annot_gene_name", "Alpha", "Alpha"),
        ("a0", "gene_novelty", "Known", "Known"), ("a0", "ISM_subtype", "None", "None"),
        ("a0", "genome_build", "hg-test", "hg-test"), ("a0", "dataset", "a", "a"),
        ("b0", "fraction_As", 0.5, "0.5"), ("b1", "fraction_As", 1.0, "1"), ("a0", "fraction_As", None, ""),
        ("b0", "cluster_supported", None, ""), ("b1", "cluster_supported", False, "False"),
        ("b0", "polya_length", 7, "7"), ("b1", "polya_length", 12, "12"), ("a0", "polya_length", None, ""),
        ("b0", "custom_label", "c", "c"), ("b0", "tss_site", 990, "990"), ("b0", "tss_feature", "exon", "exon"),
    ]
    for name, column, value, written in cases:
        assert (rows[name][column], text[name][column]) == (value, written), (name, column)
    err = capfd.readouterr().err
    assert "[Post] Read annotations Parquet: 1 chunks written" in err
    assert re.search(r"\[Post\] Read annotations: 6 reads, TSV=\d+\.\dMB \(6\), Parquet=\d+\.\dMB\n", err)


def test_end_support_and_split(run_dirs, tmp_path, capfd):
    """With a whitelist the reads of its transcripts are judged by their ends:
    within 50 bases of the model's first position, not 51."""
    annot, results = run_dirs
    results = copy_results(results, tmp_path / "results")

    def change(rows):
        by_name = {row["read_name"]: row for row in rows}
        for row in rows:
            row["cluster_supported"] = True
        by_name["b0"].update(start_pos=1050)
        by_name["b1"].update(start_pos=1051)
        # Ends within 50 bases of the model, but A-rich and 40 bases from the
        # annotated end: the frac-A gate refuses.
        by_name["b2"].update(end_pos=4340, fraction_as=0.9)
        by_name["b_tb1"].update(cluster_supported=False)
        return rows
    rewrite_observed(results, change)
    whitelist = write_whitelist(tmp_path / "wl.csv", [TA1_ID, TB1_ID])
    tsv, parquet = read_annot(annot, results, tmp_path / "s", whitelist, split_unsupported=True)
    main = tsv_rows(tsv)
    unsupported = tsv_rows(str(tmp_path / "s_quilvane_read_annot_unsupported.tsv"))
    assert set(main) == {"a0", "b0"}
    assert set(unsupported) == {"b1", "b2", "b_tb1"}, "b_ta2 is not listed: no text"
    assert all(row["cluster_supported"] == "True" for row in main.values())
    flags = {row["read_name"]: row["cluster_supported"] for row in pq.read_table(parquet).to_pylist()}
    assert flags == {"a0": True, "b0": True, "b1": False, "b2": False, "b_tb1": False, "b_ta2": True}
    err = capfd.readouterr().err
    assert (f"[Post] End-unvalidated reads written separately: 3 reads -> "
            f"{tmp_path / 's_quilvane_read_annot_unsupported.tsv'}") in err
    assert "TSV=" in err and "(2), Parquet=" in err


def test_without_text_with_empty_whitelist_and_empty_database(run_dirs, tmp_path, capfd):
    annot, results = run_dirs
    tsv, parquet = read_annot(annot, results, tmp_path / "n", emit_tsv=False, split_unsupported=True)
    assert tsv == "" and pq.read_table(parquet).num_rows == 6
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tsv")]
    assert re.search(r"Parquet=\d+\.\dMB \(TSV not written\)", capfd.readouterr().err)

    empty = write_whitelist(tmp_path / "empty.csv", [])
    tsv, parquet = read_annot(annot, results, tmp_path / "e", empty)
    assert open(tsv, encoding="utf-8").read() == HEADER and pq.read_table(parquet).num_rows == 6

    nothing = tmp_path / "no_results"
    nothing.mkdir()
    tsv, parquet = read_annot(annot, nothing, tmp_path / "z", split_unsupported=True)
    assert open(tsv, encoding="utf-8").read() == HEADER
    assert open(tmp_path / "z_quilvane_read_annot_unsupported.tsv", encoding="utf-8").read() == HEADER
    table = pq.read_table(parquet)
    assert table.num_rows == 0 and [(f.name, f.type, f.nullable) for f in table.schema] == SCHEMA
    assert "[Post] Read annotations Parquet: 0 chunks written" in capfd.readouterr().err


@pytest.fixture(scope="module")
def many_reads(run_dirs, tmp_path_factory):
    """600,000 reads: the run's rows repeated, named by their position."""
    annot, results = run_dirs
    results = copy_results(results, tmp_path_factory.mktemp("many") / "results")

    def change(rows):
        out = []
        for i in range(600000):
            row = dict(rows[i % len(rows)])
            row["read_name"] = f"r{i}"
            row["fraction_as"] = (i % 7) / 7 if i % 3 else None
            row["cluster_supported"] = [True, False, None][i % 3]
            out.append(row)
        return out
    rewrite_observed(results, change)
    return annot, results


def test_chunks_carry_their_names(many_reads, tmp_path, capfd):
    annot, results = many_reads
    tsv, parquet = read_annot(annot, results, tmp_path / "m")
    assert "[Post] Read annotations Parquet: 3 chunks written" in capfd.readouterr().err
    names = pq.read_table(parquet, columns=["read_name"]).column(0).to_pylist()
    assert names == [f"r{i}" for i in range(600000)]
    with open(tsv, encoding="utf-8") as handle:
        handle.readline()
        for i, line in enumerate(handle):
            assert line.startswith(f"r{i}\t")
    assert i == 599999


def test_identical_files_at_any_pool_size(many_reads, tmp_path):
    annot, results = many_reads
    script = ("import sys, quilvane_core as q\n"
              "q.QuilvaneEngine(sys.argv[1], {'threads': int(sys.argv[3])}, sys.argv[4] + '_engine')\n"
              "h = q.post_load_db(sys.argv[1], sys.argv[2])\n"
              "q.post_read_annot(h, sys.argv[4], 'b', split_unsupported=True)\n")
    digests = []
    for threads in (1, 2, 8):
        prefix = str(tmp_path / f"t{threads}")
        subprocess.run([sys.executable, "-c", script, annot, results, str(threads), prefix], check=True,
                       capture_output=True)
        digests.append([hashlib.sha256(open(prefix + suffix, "rb").read()).hexdigest()
                        for suffix in ("_quilvane_read_annot.tsv", "_quilvane_read_annot_unsupported.tsv",
                                       "_quilvane_read_annot.parquet")])
    assert digests[0] == digests[1] == digests[2]


def test_observed_file_changed_since_the_load(run_dirs, tmp_path):
    annot, results = run_dirs
    results = copy_results(results, tmp_path / "results")
    handle = q.post_load_db(annot, results)
    try:
        rewrite_observed(results, lambda rows: rows + [dict(rows[0], read_name="late")])
        with pytest.raises(RuntimeError, match=r"^Database integrity error: observed\.parquet holds more reads "
                                               r"than were loaded$"):
            q.post_read_annot(handle, str(tmp_path / "more"), "b")
        rewrite_observed(results, lambda rows: rows[:-2])
        with pytest.raises(RuntimeError, match=r"^Database integrity error: observed\.parquet holds fewer reads "
                                               r"than were loaded$"):
            q.post_read_annot(handle, str(tmp_path / "fewer"), "b")
        table = pq.read_table(os.path.join(results, "observed.parquet"))
        pq.write_table(table.set_column(0, "read_name", pa.array(range(table.num_rows), pa.int64())),
                       os.path.join(results, "observed.parquet"))
        with pytest.raises(RuntimeError, match=r"^Database integrity error: observed\.parquet read_name is not a "
                                               r"string column$"):
            q.post_read_annot(handle, str(tmp_path / "numbers"), "b")
    finally:
        q.post_free_db(handle)
    assert not [name for name in os.listdir(tmp_path) if name.startswith(("more", "fewer", "numbers"))]


def test_values_beyond_32_bits_are_refused(run_dirs, tmp_path):
    annot, results = run_dirs
    results = copy_results(results, tmp_path / "results")
    # (positions that wide are refused by the load itself)
    rewrite_observed(results, lambda rows: [dict(row, read_length=3000000000) if row["read_name"] == "b1" else row
                                            for row in rows])
    with pytest.raises(RuntimeError, match=r"^Arrow error: column read_length of observed read \d+ holds 3000000000, "
                                           r"outside the 32-bit range$"):
        read_annot(annot, results, tmp_path / "big")
    assert not [name for name in os.listdir(tmp_path) if name.startswith("big")]


def test_first_read_beyond_32_bits_is_named(many_reads, tmp_path):
    """Of several reads too wide, in different blocks of the check, the first."""
    annot, results = many_reads
    results = copy_results(results, tmp_path / "results")
    # (gene and transcript ids that wide are refused by the load itself)
    wide = {70001: ("read_length", 2**33), 140000: ("read_length", 2**40), 300000: ("read_length", 2**35)}

    def change(rows):
        for i, (column, value) in wide.items():
            rows[i] = dict(rows[i], **{column: value})
        return rows
    rewrite_observed(results, change)
    with pytest.raises(RuntimeError, match=r"^Arrow error: column read_length of observed read 70001 holds 8589934592, "
                                           r"outside the 32-bit range$"):
        read_annot(annot, results, tmp_path / "wide")


def test_a_text_writer_that_cannot_start_is_an_error(run_dirs, tmp_path):
    """With threads asking for more stack than any address space holds, no
    thread can start: the text tables' writer fails as the other thread
    starts do, and nothing is left at the outputs' places."""
    annot, results = run_dirs
    script = ("import ctypes, sys, quilvane_core as q\n"
              "h = q.post_load_db(sys.argv[1], sys.argv[2])\n"
              "libc = ctypes.CDLL(None, use_errno=True)\n"
              "attr = ctypes.create_string_buffer(256)\n"
              "assert libc.pthread_attr_init(attr) == 0\n"
              "assert libc.pthread_attr_setstacksize(attr, ctypes.c_size_t(1 << 62)) == 0\n"
              "assert libc.pthread_setattr_default_np(attr) == 0\n"
              "try:\n"
              "    print('returned', q.post_read_annot(h, sys.argv[3], 'b'))\n"
              "except RuntimeError as error:\n"
              "    print('raised', error)\n")
    done = subprocess.run([sys.executable, "-c", script, annot, results, str(tmp_path / "unthreaded")],
                          capture_output=True, text=True, timeout=120)
    assert done.stdout.startswith("raised IO error: cannot start the read annotation writer: "), \
        done.stdout + done.stderr
    assert os.listdir(tmp_path) == []


def test_failed_final_flush_is_an_error(run_dirs, tmp_path):
    """The text tables are closed before the Parquet file, whose rows are
    written only at its close: a limit below a table's size fails at that
    table's close."""
    annot, results = run_dirs
    script = ("import resource, signal, sys, quilvane_core as q\n"
              "h = q.post_load_db(sys.argv[1], sys.argv[2])\n"
              "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
              "resource.setrlimit(resource.RLIMIT_FSIZE, (200, resource.RLIM_INFINITY))\n"
              "try:\n"
              "    print('returned', q.post_read_annot(h, sys.argv[3], 'b', split_unsupported=True))\n"
              "except RuntimeError as error:\n"
              "    print('raised', error)\n")
    done = subprocess.run([sys.executable, "-c", script, annot, results, str(tmp_path / "limited")],
                          capture_output=True, text=True)
    assert done.stdout.startswith("raised IO error: "), done.stdout + done.stderr
    assert "[Post] End-unvalidated" not in done.stderr and "[Post] Read annotations" not in done.stderr
