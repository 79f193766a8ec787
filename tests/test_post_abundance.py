"""post_abundance: the abundance table from the hypergraph quantification (with
the re-selection of the whitelist), the EM over equivalence classes or the
plain counts, through the module."""
import os
import re
import shutil
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quilvane_core as q
from run_helpers import GA_ID, GB_ID, TA1, TA1_ID, TA2, TA2_ID, TB1, TB1_ID, build_annotation, read, run_engine, write_bam

HEADER = ["gene_ID", "transcript_ID", "annot_gene_id", "annot_transcript_id", "annot_gene_name",
          "annot_transcript_name", "n_exons", "length", "gene_novelty", "transcript_novelty", "ISM_subtype"]


def moved(blocks, first=0, last=0):
    blocks = [list(b) for b in blocks]
    blocks[0][0] += first
    blocks[-1][1] += last
    return [tuple(b) for b in blocks]


@pytest.fixture(scope="module")
def run_dirs(tmp_path_factory):
    """Dataset a: 6 whole TA1 reads, 3 TA2 reads; dataset b: 4 whole TB1
    reads and 2 TA1 reads whose 5' ends lie 120 bases inside."""
    base = tmp_path_factory.mktemp("abundance")
    annot = build_annotation(base)
    reads_a = [read(f"a{i}", TA1) for i in range(6)] + [read(f"t{i}", TA2) for i in range(3)]
    reads_b = [read(f"b{i}", TB1, strand="-") for i in range(4)] + [read(f"c{i}", moved(TA1, 120)) for i in range(2)]
    bam_a = write_bam(base / "a.bam", reads_a)
    bam_b = write_bam(base / "b.bam", reads_b)
    results = base / "results"
    run_engine(annot, results, [(bam_a, "a"), (bam_b, "b")])
    return annot, str(results)


def copy_results(results, target):
    shutil.copytree(results, target)
    return str(target)


def rewrite_observed(results, change):
    path = os.path.join(results, "observed.parquet")
    pq.write_table(change(pq.read_table(path)), path)


def set_column(table, name, values, kind):
    return table.set_column(table.schema.get_field_index(name), name, pa.array(values, kind))


def end_supported(results):
    """Every read end-supported: what the clustering stage will mark."""
    rewrite_observed(results, lambda t: set_column(t, "cluster_supported", [True] * t.num_rows, pa.bool_()))


def abundance(annot, results, prefix, *args, **kwargs):
    handle = q.post_load_db(annot, results)
    try:
        return q.post_abundance(handle, str(prefix), "build1", *args, **kwargs)
    finally:
        q.post_free_db(handle)


def table(path):
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    assert text.endswith("\n")
    return [line.split("\t") for line in text[:-1].split("\n")]


def by_id(rows):
    return {int(row[1]): row for row in rows[1:]}


def post_lines(err):
    return [line[line.index("[Post]"):] for line in err.splitlines() if "[Post]" in line]


def test_default_table(run_dirs, tmp_path, capfd):
    annot, results = run_dirs
    capfd.readouterr()
    path = abundance(annot, results, tmp_path / "out")
    err = capfd.readouterr().err
    assert path == str(tmp_path / "out_quilvane_abundance.tsv")
    rows = table(path)
    assert rows[0] == HEADER + ["a", "b"]
    transcripts = pq.read_table(os.path.join(annot, "transcripts.parquet")).num_rows
    assert len(rows) - 1 >= transcripts
    ta1, ta2, tb1 = (by_id(rows)[i] for i in (TA1_ID, TA2_ID, TB1_ID))
    # The annotation's own identifiers and names; a transcript without a name takes its identifier.
    assert ta1[:11] == [str(GA_ID), str(TA1_ID), "GA", "TA1", "Alpha", "TA1", "4", "904", "Known", "Known", "None"]
    assert tb1[:8] == [str(GB_ID), str(TB1_ID), "GB", "TB1", "Beta", "TB1", "3", "803"]
    assert ta2[6:8] == ["3", "703"]
    # Whole reads stay with their model; the truncated TA1 reads fit TA1 alone.
    assert ta1[11:] == ["6", "2"] and ta2[11:] == ["3", "0"] and tb1[11:] == ["0", "4"]
    lines = post_lines(err)
    assert "[Post] Quantification: 15 reads without end support and 0 internally primed reads excluded from abundance" in lines
    assert any(line.startswith("[Post] Hypergraph quantification: ") and "read classes" in line for line in lines)
    assert lines[-1] == f"[Post] Abundance: {len(rows) - 1} transcripts × 2 datasets → {path}"
    assert not any(name.endswith(".unread.tsv") for name in os.listdir(tmp_path))


def test_identifiers_join_with_the_gtf(run_dirs, tmp_path):
    """Annotated models carry the annotation's ids, as the GTF writes them; a
    novel model keeps the run's id under its annotated gene."""
    annot, results = run_dirs
    results = copy_results(results, str(tmp_path / "results"))
    novel = pq.read_table(os.path.join(results, "novel_transcripts.parquet"))
    row = {"transcript_id": 100, "gene_id": GA_ID, "transcript_name": None, "start_exon": 9999, "jn_path": None,
           "end_exon": 9999, "start_vertex": 0, "end_vertex": 0, "n_exons": 1, "chromosome": "chr1",
           "start_pos": 1500, "end_pos": 1600}
    pq.write_table(pa.Table.from_pylist(novel.to_pylist() + [row], schema=novel.schema),
                   os.path.join(results, "novel_transcripts.parquet"))
    handle = q.post_load_db(annot, results)
    try:
        rows = by_id(table(q.post_abundance(handle, str(tmp_path / "out"), "build1")))
        gtf = q.post_gtf(handle, str(tmp_path / "out"), "build1")
    finally:
        q.post_free_db(handle)
    written = {}
    with open(gtf, encoding="utf-8") as lines:
        for line in lines:
            fields = dict(re.findall(r'(\w+) "([^"]*)";', line.split("\t")[8]))
            if line.split("\t")[2] == "transcript":
                written[int(fields["quilvane_transcript"])] = (fields["gene_id"], fields["transcript_id"])
    assert {tid: tuple(row[2:4]) for tid, row in rows.items()} == written
    assert {tid: written[tid] for tid in (TA1_ID, TA2_ID, TB1_ID)} == {
        TA1_ID: ("GA", "TA1"), TA2_ID: ("GA", "TA2"), TB1_ID: ("GB", "TB1")}
    assert written[100] == ("GA", "QUILVAT000000100")


def test_three_value_sources(run_dirs, tmp_path, capfd):
    annot, results = run_dirs
    supported = copy_results(results, tmp_path / "supported")
    end_supported(supported)
    capfd.readouterr()

    # Plain counts: the end-supported reads that pass the gate; the load
    # withdraws the support of the two reads starting 120 bases inside TA1.
    rows = by_id(table(abundance(annot, supported, tmp_path / "counts", quant_hypergraph=False)))
    assert rows[TA1_ID][11:] == ["6", "0"] and rows[TB1_ID][11:] == ["0", "4"]
    lines = post_lines(capfd.readouterr().err)
    assert "[Post] Quantification: 2 reads without end support and 0 internally primed reads excluded from abundance" in lines
    assert not any("Hypergraph" in line or "reads fitting" in line for line in lines)

    # The EM: the supported reads are credited whole to their reported
    # model; without partial reads nothing is left to share.
    rows = by_id(table(abundance(annot, supported, tmp_path / "em", quant_hypergraph=False, quant_reassign=True)))
    assert rows[TA1_ID][11:] == ["6", "0"] and rows[TA2_ID][11:] == ["3", "0"]
    lines = post_lines(capfd.readouterr().err)
    assert ("[Post] Quantification: reads fitting reported models: 0 of 0 of unreported models, 0 of 0 of reported "
            "models without end support, 0 of 0 quantification-only (0 fit several, shared by EM)") in lines

    # Without end support the whole-read counts are empty; the EM with
    # partial reads takes the reads of the reported models.
    rows = by_id(table(abundance(annot, results, tmp_path / "partial", quant_hypergraph=False, quant_reassign=True,
                                 quant_partial_reads=True)))
    assert rows[TA1_ID][11:] == ["6", "2"] and rows[TB1_ID][11:] == ["0", "4"]
    lines = post_lines(capfd.readouterr().err)
    assert ("[Post] Quantification: reads fitting reported models: 0 of 0 of unreported models, 15 of 15 of reported "
            "models without end support, 0 of 0 quantification-only (0 fit several, shared by EM)") in lines

    # The run's abundance rows when end support is not required: no EM.
    rows = by_id(table(abundance(annot, results, tmp_path / "rows", quant_requires_end_support=False,
                                 quant_hypergraph=False, quant_reassign=True)))
    assert rows[TA1_ID][11:] == ["6", "2"] and rows[TA2_ID][11:] == ["3", "0"]
    assert not any("reads fitting" in line for line in post_lines(capfd.readouterr().err))


def test_whitelists_datasets_and_genome_build(run_dirs, tmp_path, capfd):
    annot, results = run_dirs
    every = table(abundance(annot, results, tmp_path / "all"))
    capfd.readouterr()
    # A whitelist that does not exist selects every model, as post_gtf and
    # post_read_annot do, and says so once as they do.
    missing = abundance(annot, results, tmp_path / "missing", str(tmp_path / "no_such_whitelist"))
    assert missing == str(tmp_path / "missing_quilvane_abundance.tsv")
    assert table(missing) == every
    assert not os.path.exists(tmp_path / "no_such_whitelist")
    warning = f"[Post] Warning: whitelist {tmp_path / 'no_such_whitelist'} not found; every transcript is selected"
    assert [line for line in post_lines(capfd.readouterr().err) if "Warning" in line] == [warning]

    empty = tmp_path / "empty.csv"
    empty.write_text("")
    path = abundance(annot, results, tmp_path / "empty", str(empty))
    assert path == str(tmp_path / "empty_quilvane_abundance_filtered.tsv")
    assert table(path) == [HEADER + ["a", "b"]]
    assert empty.read_text() == ""

    # A run without reads: no dataset columns.
    bare = copy_results(results, tmp_path / "bare")
    rewrite_observed(bare, lambda t: t.slice(0, 0))
    os.remove(os.path.join(bare, "abundance.parquet"))
    rows = table(abundance(annot, bare, tmp_path / "bare_out", quant_hypergraph=False))
    assert rows[0] == HEADER and all(len(row) == 11 for row in rows)

    handle = q.post_load_db(annot, results)
    try:
        for build in ("", "anything", "hg38"):
            out = q.post_abundance(handle, str(tmp_path / f"build_{build}"), build)
            assert table(out) == every
        with pytest.raises(TypeError, match="genome_build"):
            q.post_abundance(handle, str(tmp_path / "x"), 38)
        with pytest.raises(TypeError, match="genome_build"):
            q.post_abundance(handle, str(tmp_path / "x"))
    finally:
        q.post_free_db(handle)
    with pytest.raises(RuntimeError, match=rf"^post_abundance\(\): handle {handle} is not a loaded run database$"):
        q.post_abundance(handle, str(tmp_path / "x"), "b")


def test_reselection(run_dirs, tmp_path, capfd):
    annot, results = run_dirs
    whitelist = tmp_path / "whitelist.csv"
    # TA2's reads removed from the run: a whitelisted model without reads.
    no_ta2 = copy_results(results, tmp_path / "no_ta2")
    rewrite_observed(no_ta2, lambda t: t.filter(pa.compute.not_equal(t["transcript_id"], TA2_ID)))
    whitelist.write_text(f"{GB_ID}, {TB1_ID}\n{GA_ID},+{TA2_ID}\nnot a line\n{GA_ID},{TA1_ID},x\n")
    capfd.readouterr()
    path = abundance(annot, no_ta2, tmp_path / "re", str(whitelist))
    lines = post_lines(capfd.readouterr().err)
    assert ("[Post] Hypergraph quantification: 1 reported models left with less than half a read, removed from "
            "the report") in lines
    assert whitelist.read_text() == f"{GA_ID},{TA1_ID}\n{GB_ID},{TB1_ID}\n"
    assert (tmp_path / "whitelist.csv.unread.tsv").read_text() == f"transcript_id\treads\n{TA2_ID}\t0\n"
    rows = table(path)
    assert [int(row[1]) for row in rows[1:]] == [TA1_ID, TB1_ID]

    # Every model keeps at least half a read: one pass, the whitelist untouched.
    whitelist.write_text(f"{GA_ID},{TA1_ID}\n{GB_ID},{TB1_ID}\n{GA_ID},{TA2_ID}\n")
    os.remove(tmp_path / "whitelist.csv.unread.tsv")
    before = os.stat(whitelist).st_mtime_ns
    capfd.readouterr()
    path = abundance(annot, results, tmp_path / "keep", str(whitelist))
    lines = post_lines(capfd.readouterr().err)
    assert [line for line in lines if "left with less than half a read" in line] == [
        "[Post] Hypergraph quantification: 0 reported models left with less than half a read, removed from the report"]
    assert os.stat(whitelist).st_mtime_ns == before
    assert not os.path.exists(tmp_path / "whitelist.csv.unread.tsv")
    assert len(table(path)) == 4

    # With the reads of an unknown id counted: its reads appear in the unread list.
    whitelist.write_text(f"{GA_ID},{TA1_ID}\n0,987654\n")
    abundance(annot, results, tmp_path / "unknown", str(whitelist))
    assert whitelist.read_text() == f"{GA_ID},{TA1_ID}\n"
    assert (tmp_path / "whitelist.csv.unread.tsv").read_text() == "transcript_id\treads\n987654\t0\n"


def inner_ta2_reads(t):
    """TA2's reads start in its second exon: their chain (one intron) fits TA1
    as well, and TA1's reads pull them over, so TA2 keeps less than half a
    read though its 3 end-supported reads are counted (a TSS site keeps their
    support through the load)."""
    ids = t["transcript_id"].to_pylist()

    def where(t, name, value, kind):
        return set_column(t, name, [value if i == TA2_ID else v for i, v in zip(ids, t[name].to_pylist())], kind)

    t = where(t, "introns", "3200,4000", pa.string())
    t = where(t, "start_pos", 3100, pa.int64())
    return where(t, "tss_site", 3100, pa.int64())


def test_reselection_lists_the_reads_of_removed_models(run_dirs, tmp_path):
    annot, results = run_dirs
    supported = copy_results(results, tmp_path / "supported")
    rewrite_observed(supported, inner_ta2_reads)
    end_supported(supported)
    whitelist = tmp_path / "w.csv"
    whitelist.write_text(f"{GA_ID},{TA1_ID}\n{GA_ID},{TA2_ID}\n{GB_ID},{TB1_ID}\n")
    rows = by_id(table(abundance(annot, supported, tmp_path / "out", str(whitelist))))
    assert sorted(rows) == [TA1_ID, TB1_ID]
    assert rows[TA1_ID][11:] == ["9", "2"]
    assert whitelist.read_text() == f"{GA_ID},{TA1_ID}\n{GB_ID},{TB1_ID}\n"
    assert (tmp_path / "w.csv.unread.tsv").read_text() == f"transcript_id\treads\n{TA2_ID}\t3\n"


def test_trace_lines(run_dirs, tmp_path, capfd, monkeypatch):
    annot, results = run_dirs
    monkeypatch.setenv("QUILVANE_HQ_TRACE", f"{TA1_ID},abc,424242")
    capfd.readouterr()
    abundance(annot, results, tmp_path / "trace")
    err = capfd.readouterr().err
    trace = [line[line.index("[HQ trace]"):] for line in err.splitlines() if "[HQ trace]" in line]
    assert trace[0].startswith(f"[HQ trace] model {TA1_ID}: candidate Some(")
    assert "reads [all, eligible, fit 0, fit 1, fit several, whole by fit, validated whole] Some([8, 8, 0, 8, 0, 6, 0])" in trace[0]
    assert 'out Some({"a": 6.0, "b": 2.0})' in trace[0]
    assert trace[1] == "[HQ trace]   model exons [(1000, 1200), (2000, 2200), (3000, 3200), (4000, 4300)] len 904 sites None None"
    assert sum(line.startswith("[HQ trace]   class ") for line in trace) == 2
    assert trace[-1] == ("[HQ trace] model 424242: candidate None, reported false, slot None, reads [all, eligible, "
                         "fit 0, fit 1, fit several, whole by fit, validated whole] None, theta None, out None")
    # The trace comes before the two summary lines.
    lines = err.splitlines()
    last_trace = max(i for i, line in enumerate(lines) if "[HQ trace]" in line)
    assert "[Post] Hypergraph quantification: " in lines[last_trace + 1]


def test_fallback_warnings(run_dirs, tmp_path, capfd):
    annot, results = run_dirs
    no_introns = copy_results(results, tmp_path / "no_introns")
    rewrite_observed(no_introns, lambda t: t.drop(["introns"]))
    end_supported(no_introns)
    whitelist = tmp_path / "w.csv"
    text = f"{GA_ID},{TA1_ID}\n{GA_ID},{TA2_ID}\n{GB_ID},987654\n"
    whitelist.write_text(text)
    capfd.readouterr()
    rows = by_id(table(abundance(annot, no_introns, tmp_path / "counts", str(whitelist))))
    lines = post_lines(capfd.readouterr().err)
    assert ("[Post] Warning: hypergraph quantification skipped (observed.parquet has no introns column); abundance "
            "from the read counts") in lines
    assert not any("Hypergraph quantification:" in line for line in lines)
    # Nothing removed, the whitelist as it was, the plain counts written.
    assert whitelist.read_text() == text and not os.path.exists(tmp_path / "w.csv.unread.tsv")
    assert rows[TA1_ID][11:] == ["6", "0"] and rows[TA2_ID][11:] == ["3", "0"]

    abundance(annot, no_introns, tmp_path / "em", str(whitelist), quant_reassign=True)
    lines = post_lines(capfd.readouterr().err)
    assert ("[Post] Warning: hypergraph quantification skipped (observed.parquet has no introns column); abundance "
            "from the EM") in lines
    assert any(line.startswith("[Post] Quantification: reads fitting reported models: ") for line in lines)

    # A row added to observed.parquet after the load.
    grown = copy_results(results, tmp_path / "grown")
    handle = q.post_load_db(annot, grown)
    try:
        rewrite_observed(grown, lambda t: pa.concat_tables([t, t.slice(0, 1)]))
        q.post_abundance(handle, str(tmp_path / "grown_out"), "b")
    finally:
        q.post_free_db(handle)
    lines = post_lines(capfd.readouterr().err)
    assert ("[Post] Warning: hypergraph quantification skipped (observed.parquet holds 16 rows, the run database 15 "
            "observed reads); abundance from the read counts") in lines

    # No observed.parquet: a results folder without it, and no results folder.
    no_observed = copy_results(results, tmp_path / "no_observed")
    os.remove(os.path.join(no_observed, "observed.parquet"))
    for folder in (no_observed, str(tmp_path / "absent")):
        abundance(annot, folder, tmp_path / "missing")
        lines = post_lines(capfd.readouterr().err)
        assert ("[Post] Warning: hypergraph quantification skipped (observed.parquet is missing); abundance from the "
                "read counts") in lines, folder


FAILING_REWRITE = """
import resource, signal, sys
import quilvane_core as q
annot, results, prefix, whitelist = sys.argv[1:5]
handle = q.post_load_db(annot, results)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4, 4))
try:
    q.post_abundance(handle, prefix, "b", whitelist)
except RuntimeError as error:
    print(error)
"""


def test_failed_rewrite_keeps_the_whitelist(run_dirs, tmp_path):
    annot, results = run_dirs
    whitelist = tmp_path / "w.csv"
    text = f"{GA_ID},{TA1_ID}\n{GA_ID},{TA2_ID}\n{GB_ID},987654\n"
    whitelist.write_text(text)
    # No file may grow beyond 4 bytes: the rewritten whitelist cannot be written.
    done = subprocess.run([sys.executable, "-c", FAILING_REWRITE, annot, results, str(tmp_path / "out"),
                           str(whitelist)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("IO error: "), done.stdout
    assert whitelist.read_text() == text
    assert sorted(os.listdir(tmp_path)) == ["w.csv"]


POOL_SCRIPT = """
import sys
import quilvane_core as q
annot, results, prefix, whitelist, threads = sys.argv[1:6]
q.QuilvaneEngine(annot, {"threads": int(threads)}, prefix + ".engine")
handle = q.post_load_db(annot, results)
print(q.post_abundance(handle, prefix, "b", whitelist))
q.post_free_db(handle)
"""


def test_outputs_equal_at_every_pool_size(run_dirs, tmp_path):
    annot, results = run_dirs
    # Reads shared between TA1 and TA2, a whitelisted model without reads,
    # and many classes: each copy moves the ends by up to 40 bases.
    shared = copy_results(results, tmp_path / "shared")

    def tile(t):
        t = inner_ta2_reads(t)
        copies = []
        for k in range(50):
            start = pa.compute.add(t["start_pos"], pa.scalar((k % 5) * 20 - 40, pa.int64()))
            end = pa.compute.add(t["end_pos"], pa.scalar((k // 5 % 5) * 20 - 40, pa.int64()))
            copies.append(set_column(set_column(t, "start_pos", start, pa.int64()), "end_pos", end, pa.int64()))
        return pa.concat_tables(copies)

    rewrite_observed(shared, tile)
    end_supported(shared)
    outputs = {}
    for threads in (1, 2, 8):
        directory = tmp_path / f"p{threads}"
        directory.mkdir()
        whitelist = directory / "w.csv"
        whitelist.write_text(f"{GA_ID},{TA1_ID}\n{GA_ID},{TA2_ID}\n{GB_ID},{TB1_ID}\n{GB_ID},987654\n")
        prefix = str(directory / "out")
        done = subprocess.run([sys.executable, "-c", POOL_SCRIPT, annot, shared, prefix, str(whitelist), str(threads)],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        outputs[threads] = [open(p, "rb").read() for p in (done.stdout.strip(), whitelist, f"{whitelist}.unread.tsv")]
    assert outputs[1][2].startswith(f"transcript_id\treads\n{TA2_ID}\t".encode())
    assert b"\tKnown\tKnown\tNone\t450\t100\n" in outputs[1][0]  # TA1 with the shares of TA2's 150 reads
    assert outputs[2] == outputs[1] and outputs[8] == outputs[1]
