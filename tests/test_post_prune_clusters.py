"""post_prune_clusters through the module: the cluster directory beside the
results directory, its BED files and table pruned to the end sites of the
reads of whitelisted transcripts, and rewrites that never leave a
half-written file."""
import json
import os
import shutil
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quilvane_core as q
from report_helpers import copy_results, make_run, rewrite_observed, with_db, write_whitelist
from run_helpers import TA1_ID, TB1_ID

TSS_BED = ("track name=tss\n"
           "chr1\t999\t1001\t1000\t5\t+\tfive_prime_utr\tGA\n"    # TA1's site: kept
           "chr1\t1004\t1006\t1005\t1\t+\texon\tGA\n"             # TA2's site, not listed
           "chr2\t999\t1001\t1000\t1\t+\tintergenic\t.\n"         # same site, other chromosome
           "chr1\t999\t1001\t1000\t1\t-\tintergenic\t.\n"         # same site, other strand
           "chr1\t8299\t8301\t8300\t3\t-\texon\tGB\n"             # TB1's site: kept
           "chr1\t1\t2\tpeak\n")
TES_BED = ("chr1\t4299\t4301\t4300\t4\t+\texon\tGA\n"
           "chr1\t4304\t4306\t4305\t1\t+\texon\tGA\n"
           "chr1\t5999\t6001\t6000\t1\t-\texon\tGB\n")


def cluster_table(path):
    rows = [("TSS", "chr1", 1000, "+"), ("TSS", "chr1", 1005, "+"), ("TSS", "chr2", 1000, "+"),
            ("TSS", "chr1", 8300, "-"), ("TES", "chr1", 4300, "+"), ("TES", "chr1", 6000, "+"),
            ("OTHER", "chr1", 5, "+")]
    table = pa.table({
        "cluster_id": pa.array(range(len(rows)), pa.int64()),
        "cluster_type": [r[0] for r in rows], "chromosome": [r[1] for r in rows],
        "peak_site": pa.array([r[2] for r in rows], pa.int64()), "strand": [r[3] for r in rows],
        "read_count": pa.array([7] * len(rows), pa.uint64()),
        "frac_a": pa.array([None, 0.5] * 3 + [None], pa.float64()),
    })
    pq.write_table(table, path)


def make_cluster_dir(directory):
    """The layout the run writes: main BEDs, per-sample and per-group BEDs,
    the cluster table."""
    os.makedirs(os.path.join(directory, "sample"))
    os.makedirs(os.path.join(directory, "dataset"))
    files = {"tss_clusters.bed": TSS_BED, "tes_clusters.bed": TES_BED, "sample/a_tss.bed": TSS_BED,
             "sample/a_tes.bed": TES_BED, "sample/notes.txt": TSS_BED, "dataset/g_tss.bed": TSS_BED,
             "dataset/g_tes.bed": TES_BED}
    for name, text in files.items():
        with open(os.path.join(directory, name), "w", encoding="utf-8") as out:
            out.write(text)
    cluster_table(os.path.join(directory, "tss_tes_clusters.parquet"))
    return directory


def snapshot(directory):
    """Every file's bytes."""
    out = {}
    for root, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            out[os.path.relpath(path, directory)] = open(path, "rb").read()
    return out


@pytest.fixture(scope="module")
def run_dirs(tmp_path_factory):
    annot, results = make_run(tmp_path_factory.mktemp("prune"))

    def sites(rows):
        ends = {TA1_ID: (1000, 4300), 2: (1005, 4305), TB1_ID: (8300, 6000)}
        for row in rows:
            row["tss_site"], row["polya_site"] = ends[row["transcript_id"]]
        return rows
    rewrite_observed(results, sites)
    return annot, results


def setup(run_dirs, tmp_path):
    annot, results = run_dirs
    results = copy_results(results, tmp_path / "results")
    return annot, results, make_cluster_dir(str(tmp_path / "results_TSS_TES_Clusters"))


def prune(annot, results, whitelist):
    return with_db(annot, results, lambda h: q.post_prune_clusters(h, whitelist))


def test_prune_to_listed_sites(run_dirs, tmp_path, capfd):
    annot, results, clusters = setup(run_dirs, tmp_path)
    other = make_cluster_dir(str(tmp_path / "aaa_TSS_TES_Clusters"))
    before_other = snapshot(other)
    whitelist = write_whitelist(tmp_path / "wl.csv", [TA1_ID, TB1_ID])
    assert prune(annot, results, whitelist) is None
    tss_kept = ("track name=tss\nchr1\t999\t1001\t1000\t5\t+\tfive_prime_utr\tGA\n"
                "chr1\t8299\t8301\t8300\t3\t-\texon\tGB\nchr1\t1\t2\tpeak\n")
    tes_kept = "chr1\t4299\t4301\t4300\t4\t+\texon\tGA\nchr1\t5999\t6001\t6000\t1\t-\texon\tGB\n"
    after = snapshot(clusters)
    for name in ("tss_clusters.bed", "sample/a_tss.bed", "dataset/g_tss.bed"):
        assert after[name].decode() == tss_kept, name
    for name in ("tes_clusters.bed", "sample/a_tes.bed", "dataset/g_tes.bed"):
        assert after[name].decode() == tes_kept, name
    assert after["sample/notes.txt"].decode() == TSS_BED
    table = pq.read_table(os.path.join(clusters, "tss_tes_clusters.parquet"))
    assert table.column("cluster_id").to_pylist() == [0, 3, 4, 6]
    assert table.schema.field("read_count").type == pa.uint64() and table.column("frac_a").to_pylist() == [
        None, 0.5, None, None]
    assert snapshot(other) == before_other, "only the run's own cluster directory changes"
    assert ("[Post] Cluster BED pruning: TES=1, TSS=3 pruned from main BED. Surviving: 2 TES + 2 TSS peaks"
            in capfd.readouterr().err)
    # Again with the same whitelist: nothing changes.
    prune(annot, results, whitelist)
    assert snapshot(clusters) == after
    assert not [name for name in os.listdir(tmp_path) if ".tmp." in name]


def test_empty_whitelist_removes_every_peak(run_dirs, tmp_path):
    annot, results, clusters = setup(run_dirs, tmp_path)
    prune(annot, results, write_whitelist(tmp_path / "empty.csv", []))
    after = snapshot(clusters)
    assert after["tss_clusters.bed"].decode() == "track name=tss\nchr1\t1\t2\tpeak\n"
    assert after["tes_clusters.bed"].decode() == ""
    table = pq.read_table(os.path.join(clusters, "tss_tes_clusters.parquet"))
    assert table.column("cluster_type").to_pylist() == ["OTHER"]


def test_where_the_cluster_directory_is(run_dirs, tmp_path, capfd, monkeypatch):
    annot, results = run_dirs
    whitelist = write_whitelist(tmp_path / "wl.csv", [TA1_ID])
    # None beside the results directory: logged, not an error.
    assert prune(annot, results, whitelist) is None
    assert "[Post] Cluster directory not found, skipping pruning" in capfd.readouterr().err

    # The run's own record of its results directory wins where it names one
    # beside the loaded results, under another name, also through a link to
    # their folder.
    pruned_tes = "chr1\t4299\t4301\t4300\t4\t+\texon\tGA\n"
    recorded = copy_results(results, tmp_path / "recorded")
    named = make_cluster_dir(str(tmp_path / "run_TSS_TES_Clusters"))
    own = make_cluster_dir(str(tmp_path / "recorded_TSS_TES_Clusters"))
    os.symlink(tmp_path, tmp_path / "link")
    for record in (tmp_path / "run_quilvane_db", tmp_path / "link" / "run_quilvane_db"):
        with open(os.path.join(recorded, "counters.json"), "w", encoding="utf-8") as out:
            json.dump({"_results_dir": str(record)}, out)
        before = snapshot(own)
        prune(annot, recorded, whitelist)
        assert snapshot(own) == before
        assert snapshot(named)["tes_clusters.bed"].decode() == pruned_tes
        shutil.rmtree(named)
        make_cluster_dir(named)

    # A record naming another folder (a database handed on) is passed over:
    # the directory beside the loaded results is pruned, the other left alone.
    elsewhere = make_cluster_dir(str(tmp_path / "elsewhere" / "run_TSS_TES_Clusters"))
    with open(os.path.join(recorded, "counters.json"), "w", encoding="utf-8") as out:
        json.dump({"_results_dir": str(tmp_path / "elsewhere" / "run_quilvane_db")}, out)
    before = snapshot(elsewhere)
    prune(annot, recorded, whitelist)
    assert snapshot(elsewhere) == before
    assert snapshot(own)["tes_clusters.bed"].decode() == pruned_tes

    # A results directory of one component, relative to the working directory.
    copy_results(results, tmp_path / "single")
    clusters = make_cluster_dir(str(tmp_path / "single_TSS_TES_Clusters"))
    monkeypatch.chdir(tmp_path)
    prune(annot, "single", whitelist)
    assert snapshot(clusters)["tes_clusters.bed"].decode() == "chr1\t4299\t4301\t4300\t4\t+\texon\tGA\n"


def test_missing_whitelist(run_dirs, tmp_path):
    annot, results = run_dirs
    with pytest.raises(RuntimeError, match=r"^IO error: .*nowhere\.csv"):
        prune(annot, results, str(tmp_path / "nowhere.csv"))


def test_failed_rewrite_keeps_the_old_file(run_dirs, tmp_path):
    annot, results, clusters = setup(run_dirs, tmp_path)
    before = snapshot(clusters)
    whitelist = write_whitelist(tmp_path / "wl.csv", [TA1_ID, TB1_ID])
    script = ("import resource, signal, sys, quilvane_core as q\n"
              "h = q.post_load_db(sys.argv[1], sys.argv[2])\n"
              "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
              "resource.setrlimit(resource.RLIMIT_FSIZE, (40, resource.RLIM_INFINITY))\n"
              "try:\n"
              "    print('returned', q.post_prune_clusters(h, sys.argv[3]))\n"
              "except RuntimeError as error:\n"
              "    print('raised', error)\n")
    done = subprocess.run([sys.executable, "-c", script, annot, results, whitelist], capture_output=True, text=True)
    assert done.stdout.startswith("raised IO error: "), done.stdout + done.stderr
    assert snapshot(clusters) == before


def test_every_file_is_read_before_any_is_replaced_and_links_keep_pointing(run_dirs, tmp_path):
    annot, results, clusters = setup(run_dirs, tmp_path)
    whitelist = write_whitelist(tmp_path / "wl.csv", [TA1_ID, TB1_ID])
    # A byte that is not UTF-8 in the second BED: the first one (TES) stays unpruned too.
    with open(os.path.join(clusters, "tss_clusters.bed"), "ab") as out:
        out.write(b"chr1\t1\t2\t\xff\n")
    before = snapshot(clusters)
    with pytest.raises(RuntimeError, match="tss_clusters.bed: stream did not contain valid UTF-8"):
        prune(annot, results, whitelist)
    assert snapshot(clusters) == before
    assert not [name for name in snapshot(clusters) if ".tmp." in name]

    # A BED that is a link to a file inside the cluster directory: the file
    # it names is pruned, the link stays.
    with open(os.path.join(clusters, "tss_clusters.bed"), "w", encoding="utf-8") as out:
        out.write(TSS_BED)
    kept_inside = os.path.join(clusters, "kept", "tes.bed")
    os.makedirs(os.path.dirname(kept_inside))
    with open(kept_inside, "w", encoding="utf-8") as out:
        out.write(TES_BED)
    os.unlink(os.path.join(clusters, "sample", "a_tes.bed"))
    os.symlink(os.path.join("..", "kept", "tes.bed"), os.path.join(clusters, "sample", "a_tes.bed"))
    prune(annot, results, whitelist)
    assert os.path.islink(os.path.join(clusters, "sample", "a_tes.bed"))
    with open(kept_inside, encoding="utf-8") as handle:
        assert handle.read() == "chr1\t4299\t4301\t4300\t4\t+\texon\tGA\nchr1\t5999\t6001\t6000\t1\t-\texon\tGB\n"


@pytest.mark.parametrize("link", ["tes_clusters.bed", "sample/a_tss.bed", "dataset", "tss_tes_clusters.parquet"])
def test_a_cluster_file_that_resolves_outside_the_cluster_directory_is_refused(run_dirs, tmp_path, link):
    """A BED or table that is a link to a file elsewhere, or a group folder
    that is a link to a folder elsewhere: refused by name before any file is
    rewritten, the file elsewhere unchanged."""
    annot, results, clusters = setup(run_dirs, tmp_path)
    outside = make_cluster_dir(str(tmp_path / "outside"))
    os.unlink(os.path.join(outside, "dataset", "g_tss.bed"))  # the folder's one BED is named
    path = os.path.join(clusters, link)
    (shutil.rmtree if os.path.isdir(path) else os.unlink)(path)
    os.symlink(os.path.join(outside, link), path)
    before = snapshot(clusters), snapshot(outside)
    named = os.path.join(clusters, "dataset", "g_tes.bed") if link == "dataset" else path
    resolved = os.path.realpath(named)
    with pytest.raises(RuntimeError) as refused:
        prune(annot, results, write_whitelist(tmp_path / "wl.csv", [TA1_ID, TB1_ID]))
    assert str(refused.value) == (f"Configuration error: the cluster file {named} resolves to {resolved}, outside the "
                                  f"cluster directory {clusters}")
    assert (snapshot(clusters), snapshot(outside)) == before
