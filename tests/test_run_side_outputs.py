"""A run's results and its side outputs (the cluster directory and the
junction-group files beside the results) as one set: a run killed between
putting its results and its cluster directory in place leaves a pair that the
cluster pruning refuses by name, a run into results whose cluster directory
is being pruned waits for the pruning and keeps its own clusters, an earlier
run's side outputs go once a run without them is in place, only where they
were the replaced results' own (a junction-group file where the stamp of
those results names it, a cluster directory where its own stamp names those
results, never through a link, and only the files of the forms a run
writes), what can only fail at
the end (results ".", the annotation directory, a mount point, a cluster
directory that is, holds or lies inside the results) is refused before any
work, and a full disk is named by the folder and the system's
reason."""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import quilvane_core
from run_helpers import build_genome_annotation, make_genome, run_engine, write_bam, write_genome
from test_run_ends import end_reads, files_and_bytes
from other_users import as_user, compiled_shim, shared_folders

STAMP = "run_stamp"


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    directory = tmp_path_factory.mktemp("side_outputs")
    genome = make_genome()
    first = write_bam(directory / "first.bam", end_reads(), genome=genome)
    second = write_bam(directory / "second.bam", end_reads()[::2], genome=genome)
    return {"annot": build_genome_annotation(directory), "fasta": write_genome(directory, genome),
            "first": first, "second": second}


def full_config(setup):
    return {"approx_chain_tolerance": 0, "clustering": True, "genome_fasta": setup["fasta"], "junction_hmm": True}


def read_stamp(directory):
    with open(os.path.join(str(directory), STAMP), encoding="utf-8") as handle:
        return handle.read()


def whitelist(directory):
    path = os.path.join(str(directory), "wl.csv")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("1,1\n1,2\n2,3\n")
    return path


# ---------------------------------------------------------------------------
# A kill between the two swaps

# Stands in for the C library's renames in a child run: the process ends, as
# a kill would, at the first rename of the directory named by
# STOP_AT_RENAME_OF or of its staging and aside siblings (".{name}.*").
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int touches(const char* path) {
  const char* name = getenv("STOP_AT_RENAME_OF");
  if (name == NULL || path == NULL) return 0;
  const char* slash = strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  size_t length = strlen(name);
  if (strcmp(base, name) == 0) return 1;
  return base[0] == '.' && strncmp(base + 1, name, length) == 0 && base[1 + length] == '.';
}

static void stop_at(const char* from, const char* to) {
  if (touches(from) || touches(to)) _exit(86);
}

int rename(const char* from, const char* to) {
  stop_at(from, to);
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  stop_at(from, to);
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  stop_at(from, to);
  int (*real)(int, const char*, int, const char*, unsigned) =
      (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}
"""

RUN_CHILD = """
import json, sys
import quilvane_core as q
annot, out, bam, config = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
q.QuilvaneEngine(annot, config, out).run([(bam, "d1")])
print("RUN FINISHED")
"""


@pytest.fixture(scope="module")
def rename_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the rename stand-in")
    directory = tmp_path_factory.mktemp("shim")
    source = directory / "stop_at_rename.c"
    source.write_text(SHIM)
    library = directory / "stop_at_rename.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"], check=True)
    return str(library)


def test_a_run_killed_between_its_swaps_leaves_clusters_that_pruning_refuses(setup, rename_shim, tmp_path):
    config = full_config(setup)
    out = tmp_path / "run_quilvane_db"
    clusters = tmp_path / "run_TSS_TES_Clusters"
    run_engine(setup["annot"], out, [(setup["first"], "d1")], config)
    earlier_clusters = files_and_bytes(clusters)
    earlier_observed = (out / "observed.parquet").read_bytes()

    # The second run dies at its first rename of the cluster directory: the
    # new results are in place, the cluster directory is the first run's.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), rename_shim]))
    env = dict(os.environ, LD_PRELOAD=preload, STOP_AT_RENAME_OF=clusters.name)
    child = subprocess.run([sys.executable, "-c", RUN_CHILD, setup["annot"], str(out), setup["second"],
                            json.dumps(config)], capture_output=True, text=True, timeout=300, env=env)
    assert child.returncode == 86, (child.returncode, child.stderr[-3000:])
    assert (out / "observed.parquet").read_bytes() != earlier_observed
    assert files_and_bytes(clusters) == earlier_clusters

    db = quilvane_core.post_load_db(setup["annot"], str(out))
    try:
        with pytest.raises(RuntimeError) as refused:
            quilvane_core.post_prune_clusters(db, whitelist(tmp_path))
    finally:
        quilvane_core.post_free_db(db)
    message = str(refused.value)
    assert f"{clusters} belongs to another run than the results {out}" in message, message
    assert os.path.join(str(clusters), STAMP) in message, message
    assert read_stamp(out) != read_stamp(clusters)
    assert files_and_bytes(clusters) == earlier_clusters

    # The next run puts the pair right, and the pruning takes it.
    run_engine(setup["annot"], out, [(setup["second"], "d1")], config)
    assert read_stamp(out) == read_stamp(clusters)
    db = quilvane_core.post_load_db(setup["annot"], str(out))
    try:
        quilvane_core.post_prune_clusters(db, whitelist(tmp_path))
    finally:
        quilvane_core.post_free_db(db)


def test_a_database_loaded_before_a_new_run_does_not_prune_its_clusters(setup, tmp_path):
    config = full_config(setup)
    out = tmp_path / "res"
    run_engine(setup["annot"], out, [(setup["first"], "d1")], config)
    db = quilvane_core.post_load_db(setup["annot"], str(out))
    try:
        run_engine(setup["annot"], out, [(setup["second"], "d1")], config)
        later = files_and_bytes(tmp_path / "res_TSS_TES_Clusters")
        with pytest.raises(RuntimeError, match="belongs to another run than the results"):
            quilvane_core.post_prune_clusters(db, whitelist(tmp_path))
        assert files_and_bytes(tmp_path / "res_TSS_TES_Clusters") == later
    finally:
        quilvane_core.post_free_db(db)


def test_a_cluster_directory_without_a_stamp_beside_stamped_results_is_pruned_with_one_warning(setup, tmp_path,
                                                                                                 capfd):
    out = tmp_path / "res"
    clusters = tmp_path / "res_TSS_TES_Clusters"
    run_engine(setup["annot"], out, [(setup["first"], "d1")], full_config(setup))
    os.remove(clusters / STAMP)
    capfd.readouterr()
    db = quilvane_core.post_load_db(setup["annot"], str(out))
    try:
        for _ in range(2):
            quilvane_core.post_prune_clusters(db, whitelist(tmp_path))
    finally:
        quilvane_core.post_free_db(db)
    err = capfd.readouterr().err
    warning = f"[Post] Warning: {clusters} has no {STAMP} beside the results {out}, which have one: taken as theirs"
    assert err.count(warning) == 1, err[-3000:]
    assert err.count("[Post] Cluster BED pruning:") == 2, err[-3000:]


# ---------------------------------------------------------------------------
# A pruning and a run into the same results, in two processes

# Stands in for the C library in a child: a rename onto a file named
# PAUSE_AT_RENAME_OF waits (once PAUSED is written) until GO exists, and a
# lock that is held by another process notes so in LOCK_WAITED.
PAUSE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

static void mark(const char* variable) {
  const char* path = getenv(variable);
  if (path != NULL) close(open(path, O_WRONLY | O_CREAT, 0600));
}

static void pause_at(const char* to) {
  const char* name = getenv("PAUSE_AT_RENAME_OF");
  const char* go = getenv("GO");
  if (name == NULL || go == NULL || to == NULL) return;
  const char* slash = strrchr(to, '/');
  if (strcmp(slash ? slash + 1 : to, name) != 0) return;
  mark("PAUSED");
  while (access(go, F_OK) != 0) usleep(10000);
}

int rename(const char* from, const char* to) {
  pause_at(to);
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  pause_at(to);
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  pause_at(to);
  int (*real)(int, const char*, int, const char*, unsigned) =
      (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}

int flock(int fd, int operation) {
  int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  int result = real(fd, operation);
  if (result != 0 && errno == EWOULDBLOCK) {
    mark("LOCK_WAITED");
    errno = EWOULDBLOCK;
  }
  return result;
}
"""

PRUNE_CHILD = """
import sys
import quilvane_core as q
db = q.post_load_db(sys.argv[1], sys.argv[2])
q.post_prune_clusters(db, sys.argv[3])
print("PRUNED")
"""


@pytest.fixture(scope="module")
def pause_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the rename stand-in")
    directory = tmp_path_factory.mktemp("pause_shim")
    source = directory / "pause_at_rename.c"
    source.write_text(PAUSE_SHIM)
    library = directory / "pause_at_rename.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"], check=True)
    return str(library)


def wait_for(condition, timeout=300):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def test_a_run_waits_for_a_pruning_of_its_cluster_directory_and_keeps_its_own_clusters(setup, pause_shim, tmp_path):
    # Run 1 is pruned in one process, paused at its rename of tss_clusters.bed;
    # run 2 into the same results, in another, must wait for the pruning to
    # commit and then put its own clusters in place, untouched by it.
    config = full_config(setup)
    out = tmp_path / "res"
    clusters = tmp_path / "res_TSS_TES_Clusters"
    run_engine(setup["annot"], out, [(setup["first"], "d1")], config)
    reference = tmp_path / "reference" / "res"
    run_engine(setup["annot"], reference, [(setup["second"], "d1")], config)
    second_clusters = {name: (reference.parent / "res_TSS_TES_Clusters" / name).read_bytes()
                       for name in ("tss_clusters.bed", "tes_clusters.bed")}
    assert second_clusters["tss_clusters.bed"] != (clusters / "tss_clusters.bed").read_bytes()

    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), pause_shim]))
    marks = {name: str(tmp_path / name) for name in ("PAUSED", "GO", "LOCK_WAITED")}
    prune_env = dict(os.environ, LD_PRELOAD=preload, PAUSE_AT_RENAME_OF="tss_clusters.bed", PAUSED=marks["PAUSED"],
                     GO=marks["GO"])
    pruning = subprocess.Popen([sys.executable, "-c", PRUNE_CHILD, setup["annot"], str(out), whitelist(tmp_path)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=prune_env)
    run_env = dict(os.environ, LD_PRELOAD=preload, LOCK_WAITED=marks["LOCK_WAITED"])
    run = None
    try:
        wait_for(lambda: os.path.exists(marks["PAUSED"]) or pruning.poll() is not None)
        assert pruning.poll() is None, pruning.communicate()
        run = subprocess.Popen([sys.executable, "-c", RUN_CHILD, setup["annot"], str(out), setup["second"],
                                json.dumps(config)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=run_env)
        # The run either waits for the pruning's lock or (wrongly) completes.
        wait_for(lambda: os.path.exists(marks["LOCK_WAITED"]) or run.poll() is not None)
        open(marks["GO"], "w").close()
        pruned_out, pruned_err = pruning.communicate(timeout=300)
        run_out, run_err = run.communicate(timeout=300)
    finally:
        open(marks["GO"], "w").close()
        for child in (pruning, run):
            if child is not None and child.poll() is None:
                child.kill()
                child.wait()
    assert pruning.returncode == 0 and "PRUNED" in pruned_out, pruned_err[-3000:]
    assert run.returncode == 0 and "RUN FINISHED" in run_out, run_err[-3000:]
    assert os.path.exists(marks["LOCK_WAITED"])
    assert read_stamp(clusters) == read_stamp(out)
    for name, content in second_clusters.items():
        assert (clusters / name).read_bytes() == content, name
    assert not [name for name in os.listdir(clusters) if ".tmp." in name or ".kept." in name]
    assert sorted(name for name in os.listdir(tmp_path) if name.startswith(".res")) == [
        ".res.lock", ".res_TSS_TES_Clusters.lock"]


# ---------------------------------------------------------------------------
# An earlier run's side outputs

def test_side_outputs_a_run_does_not_make_go_once_its_results_are_in(setup, tmp_path, capfd):
    out = tmp_path / "res"
    clusters = tmp_path / "res_TSS_TES_Clusters"
    run_engine(setup["annot"], out, [(setup["first"], "d1")], full_config(setup))
    (clusters / "notes.txt").write_text("a file of the user's\n")
    earlier = files_and_bytes(tmp_path)
    assert {"res_junction_hmm.json", "res_junction_groups.tsv", "res_TSS_TES_Clusters/tss_clusters.bed"} <= set(earlier)

    # A run without them that fails leaves them as they were.
    truncated = tmp_path / "truncated.bam"
    data = open(setup["first"], "rb").read()
    truncated.write_bytes(data[:len(data) - 200])
    earlier = files_and_bytes(tmp_path)
    with pytest.raises(RuntimeError, match="truncated"):
        run_engine(setup["annot"], out, [(str(truncated), "d1")], {"approx_chain_tolerance": 0})
    assert files_and_bytes(tmp_path) == earlier

    # One that succeeds takes them with the earlier results; a file of
    # another name stays, in its folder.
    capfd.readouterr()
    run_engine(setup["annot"], out, [(setup["second"], "d1")], {"approx_chain_tolerance": 0})
    err = capfd.readouterr().err
    left = sorted(name for name in os.listdir(tmp_path) if name.startswith("res_"))
    assert left == ["res_TSS_TES_Clusters"], left
    assert sorted(os.listdir(clusters)) == ["notes.txt"]
    assert f"[Quilvane] Removed {clusters} of an earlier run" in err
    assert f"[Quilvane] Removed {tmp_path / 'res_junction_groups.tsv'} of an earlier run" in err

    # The pruning finds no clusters of an earlier run to cut down.
    db = quilvane_core.post_load_db(setup["annot"], str(out))
    try:
        quilvane_core.post_prune_clusters(db, whitelist(tmp_path))
    finally:
        quilvane_core.post_free_db(db)
    assert sorted(os.listdir(clusters)) == ["notes.txt"]

    shutil.rmtree(clusters)
    run_engine(setup["annot"], out, [(setup["first"], "d1")], full_config(setup))
    run_engine(setup["annot"], out, [(setup["second"], "d1")], {"approx_chain_tolerance": 0})
    assert not clusters.exists()


def test_the_stamp_names_the_side_outputs_a_run_made(setup, tmp_path):
    out = tmp_path / "res"
    run_engine(setup["annot"], out, [(setup["first"], "d1")], full_config(setup))
    lines = read_stamp(out).splitlines()
    assert lines[1:] == ["side_output\tres_junction_hmm.json", "side_output\tres_junction_groups.tsv",
                         "side_output\tres_TSS_TES_Clusters"], lines
    assert read_stamp(tmp_path / "res_TSS_TES_Clusters") == read_stamp(out)
    run_engine(setup["annot"], out, [(setup["first"], "d1")], {"approx_chain_tolerance": 0})
    assert read_stamp(out).splitlines()[1:] == []


def users_files(tmp_path):
    files = {"res_junction_hmm.json": b'{"user":"model"}\n', "res_junction_groups.tsv": b"the user's groups\n"}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    return files


def earlier_run_without_side_outputs(setup, tmp_path, out):
    run_engine(setup["annot"], out, [(setup["first"], "d1")], {"approx_chain_tolerance": 0})
    return users_files(tmp_path)


def earlier_run_of_one_line_stamps(setup, tmp_path, out):
    # Results and clusters of a run before stamps named side outputs.
    run_engine(setup["annot"], out, [(setup["first"], "d1")], full_config(setup))
    identifier = read_stamp(out).splitlines()[0] + "\n"
    for directory in (out, tmp_path / "res_TSS_TES_Clusters"):
        (directory / STAMP).write_text(identifier)
    return {name: (tmp_path / name).read_bytes() for name in ("res_junction_hmm.json", "res_junction_groups.tsv")}


NOT_THEIRS = [
    # (case, what is beside the results before a run without side outputs: returns the files that must stay)
    ("a first run", lambda setup, tmp_path, out: users_files(tmp_path)),
    ("earlier results without side outputs", earlier_run_without_side_outputs),
    ("earlier results of one-line stamps", earlier_run_of_one_line_stamps),
]


@pytest.mark.parametrize("case, prepare", NOT_THEIRS, ids=[c[0] for c in NOT_THEIRS])
def test_side_files_the_replaced_results_do_not_name_stay(setup, tmp_path, capfd, case, prepare):
    out = tmp_path / "res"
    kept = prepare(setup, tmp_path, out)
    clusters = tmp_path / "res_TSS_TES_Clusters"
    clusters_before = files_and_bytes(clusters) if clusters.exists() else None
    capfd.readouterr()
    run_engine(setup["annot"], out, [(setup["second"], "d1")], {"approx_chain_tolerance": 0})
    err = capfd.readouterr().err
    assert {name: (tmp_path / name).read_bytes() for name in kept} == kept
    for name in kept:
        assert f"Removed {tmp_path / name} of an earlier run" not in err, err[-3000:]
        assert f"[Quilvane] {tmp_path / name} left as it is: the results replaced do not name it in their {STAMP}" \
            in err, err[-3000:]
    if clusters_before is not None:
        # Its own stamp names the results replaced: it was theirs.
        assert not clusters.exists()
        assert f"[Quilvane] Removed {clusters} of an earlier run" in err


def plant_link_in_place_of_the_directory(tmp_path, clusters):
    # The earlier clusters moved elsewhere, the side output's name a link to them.
    elsewhere = tmp_path / "elsewhere"
    shutil.move(str(clusters), str(elsewhere))
    os.symlink(elsewhere, clusters)
    return [elsewhere]


def plant_another_runs_stamp(tmp_path, clusters):
    (clusters / STAMP).write_text("20260101T000000Z-" + "0" * 32 + "\n")
    return [clusters]


def plant_users_files_and_links_inside(tmp_path, clusters):
    # A user's file in a folder of the run's, and links under names of the
    # forms the run writes, to files and a folder elsewhere.
    mine = tmp_path / "mine"
    (mine / "counts").mkdir(parents=True)
    (mine / "kept_tss.bed").write_text("a file of the user's\n")
    (mine / "counts" / "all_tss_counts_pos.bedGraph").write_text("a track of the user's\n")
    (clusters / "sample" / "notes.txt").write_text("a note of the user's\n")
    os.symlink(mine / "kept_tss.bed", clusters / "sample" / "linked_tss.bed")
    os.symlink(mine / "kept_tss.bed", clusters / "tss_clusters.bed.link")
    shutil.rmtree(clusters / "dataset", ignore_errors=True)
    os.symlink(mine / "counts", clusters / "dataset")
    return [mine]


LEFT_ALONE = [
    # (case, plant: returns folders that must stay byte for byte, what stays of the cluster directory or None
    #  when all of it must)
    ("the directory is a link", plant_link_in_place_of_the_directory, None),
    ("another run's stamp", plant_another_runs_stamp, None),
    ("a user's files and links inside", plant_users_files_and_links_inside,
     {"sample": "directory", "sample/notes.txt": b"a note of the user's\n", "sample/linked_tss.bed": b"a file of the user's\n",
      "tss_clusters.bed.link": b"a file of the user's\n", "dataset": "directory"}),
]


@pytest.mark.parametrize("case, plant, left", LEFT_ALONE, ids=[c[0] for c in LEFT_ALONE])
def test_an_earlier_cluster_directory_goes_only_where_it_is_the_replaced_results_own(setup, tmp_path, case, plant,
                                                                                        left):
    out = tmp_path / "res"
    clusters = tmp_path / "res_TSS_TES_Clusters"
    run_engine(setup["annot"], out, [(setup["first"], "d1")], full_config(setup))
    assert (clusters / "sample" / "d1_tss.bed").exists()
    kept = plant(tmp_path, clusters)
    kept_before = {str(folder): files_and_bytes(folder) for folder in kept}
    clusters_before = files_and_bytes(clusters)
    run_engine(setup["annot"], out, [(setup["second"], "d1")], {"approx_chain_tolerance": 0})
    assert {str(folder): files_and_bytes(folder) for folder in kept} == kept_before
    assert files_and_bytes(clusters) == (clusters_before if left is None else left)
    if case != "another run's stamp":
        assert os.path.islink(clusters if case == "the directory is a link" else clusters / "dataset")


# ---------------------------------------------------------------------------
# Refused before work

REFUSED = [
    # (case, results as given from tmp_path, message)
    ("the working directory", ".", 'the results directory . ends in "." or ".."'),
    ("a folder's dot", "res/.", 'the results directory res/. ends in "." or ".."'),
    ("a folder's parent", "res/..", 'the results directory res/.. ends in "." or ".."'),
    ("the annotation directory", "annot/", "the results directory annot/ is the annotation directory"),
    ("the annotation directory by another spelling", "./annot/../annot",
     "the results directory ./annot/../annot is the annotation directory"),
]


@pytest.mark.parametrize("case, results, message", REFUSED, ids=[c[0] for c in REFUSED])
def test_results_that_can_only_fail_at_the_end_are_refused_before_any_work(setup, tmp_path, monkeypatch, capfd,
                                                                           case, results, message):
    monkeypatch.chdir(tmp_path)
    annot = tmp_path / "annot"
    shutil.copytree(setup["annot"], annot)
    run_engine(str(annot), "res", [(setup["first"], "d1")], full_config(setup))
    earlier = files_and_bytes(tmp_path)
    capfd.readouterr()
    with pytest.raises(RuntimeError) as refused:
        run_engine(str(annot), results, [(setup["first"], "d1")], full_config(setup))
    assert message in str(refused.value), str(refused.value)
    assert "[Quilvane] Reading dataset" not in capfd.readouterr().err
    assert files_and_bytes(tmp_path) == earlier


REFUSING_CHILD = """
import json, sys
import quilvane_core as q
annot, out, bam, config = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
try:
    q.QuilvaneEngine(annot, config, out).run([(bam, "d1")])
    print("OUTCOME null")
except RuntimeError as error:
    print("OUTCOME " + json.dumps(str(error)))
"""

def entries(directory):
    """Every entry under `directory`, links (dangling ones too) by their targets and not followed."""
    out = {}
    for root, directories, files in os.walk(directory):
        for name in directories + files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                out[os.path.relpath(path, directory)] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[os.path.relpath(path, directory)] = "directory"
            else:
                with open(path, "rb") as handle:
                    out[os.path.relpath(path, directory)] = handle.read()
    return out


CLUSTERS_NOT_APART = [
    # (case, earlier results, link target of res_TSS_TES_Clusters, how it stands to the results)
    ("a link to new results", False, "res", "is"),
    ("a link to earlier results", True, "res", "is"),
    ("a link to the results' parent", True, ".", "holds"),
    ("a link to the folder above", False, "..", "holds"),
    ("a link into the results", True, "res/counts", "lies inside"),
]


@pytest.mark.parametrize("case, earlier, target, relation", CLUSTERS_NOT_APART, ids=[c[0] for c in CLUSTERS_NOT_APART])
def test_a_cluster_directory_that_is_holds_or_lies_in_the_results_is_refused_before_any_lock(
        setup, tmp_path, case, earlier, target, relation):
    work = tmp_path / "work"
    work.mkdir()
    out = work / "res"
    if earlier:
        run_engine(setup["annot"], out, [(setup["first"], "d1")], {"approx_chain_tolerance": 0})
        (out / "counts").mkdir()
    clusters = work / "res_TSS_TES_Clusters"
    os.symlink(target, clusters)
    before = entries(tmp_path)
    # In a child of its own: the run this guards against never ends.
    child = subprocess.run([sys.executable, "-c", REFUSING_CHILD, setup["annot"], str(out), setup["first"],
                            json.dumps(full_config(setup))], capture_output=True, text=True, timeout=120)
    lines = [line for line in child.stdout.splitlines() if line.startswith("OUTCOME ")]
    assert lines, child.stderr[-3000:]
    message = json.loads(lines[-1][len("OUTCOME "):])
    assert message is not None and message.startswith(
        f"Configuration error: the cluster directory {clusters} {relation} the results directory {out}: "), message
    assert entries(tmp_path) == before


def test_a_failed_run_leaves_no_new_results_folder(setup, tmp_path):
    truncated = tmp_path / "truncated.bam"
    data = open(setup["first"], "rb").read()
    truncated.write_bytes(data[:len(data) - 200])
    for config in ({"approx_chain_tolerance": 0}, full_config(setup)):
        with pytest.raises(RuntimeError, match="truncated"):
            run_engine(setup["annot"], tmp_path / "new" / "res", [(str(truncated), "d1")], config)
        left = sorted(os.listdir(tmp_path / "new"))
        # The lock file beside it stays, as after every run.
        assert left == [".res.lock"], left
    # With clustering the cluster directory too: a dataset name too long for
    # its per-sample file fails the run as the directory is written.
    with pytest.raises(RuntimeError, match="File name too long"):
        run_engine(setup["annot"], tmp_path / "new" / "res", [(setup["first"], "d" * 250)], full_config(setup))
    left = sorted(os.listdir(tmp_path / "new"))
    assert left == [".res.lock", ".res_TSS_TES_Clusters.lock"], left


def test_results_named_by_the_callers_own_link_to_nothing_yet_are_made_where_it_points(setup, tmp_path):
    # As init_from_gtf and every file output do; a run that fails takes the
    # folder it made there with it and leaves the link.
    os.symlink("real_res", tmp_path / "res_dangling")
    truncated = tmp_path / "truncated.bam"
    data = open(setup["first"], "rb").read()
    truncated.write_bytes(data[:len(data) - 200])
    with pytest.raises(RuntimeError, match="truncated"):
        run_engine(setup["annot"], tmp_path / "res_dangling", [(str(truncated), "d1")], full_config(setup))
    assert sorted(os.listdir(tmp_path)) == [".real_res.lock", "res_dangling", "truncated.bam"]
    run_engine(setup["annot"], tmp_path / "res_dangling", [(setup["first"], "d1")], full_config(setup))
    assert os.readlink(tmp_path / "res_dangling") == "real_res"
    assert (tmp_path / "real_res" / "observed.parquet").is_file()
    assert read_stamp(tmp_path / "real_res") == read_stamp(tmp_path / "res_dangling_TSS_TES_Clusters")


# ---------------------------------------------------------------------------
# Mount points and a full disk, in a mount namespace of their own

MOUNT_CHILD = """
import json, os, subprocess, sys
import quilvane_core as q
annot, gtf, bam, fasta, work = sys.argv[1:6]
volume = os.path.join(work, "volume")
os.makedirs(volume)
def mount(size):
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", volume], check=True)
try:
    mount("16k")
except Exception as error:
    print("NO MOUNT " + str(error))
    sys.exit(0)
config = {"approx_chain_tolerance": 0, "clustering": True, "genome_fasta": fasta}
def listing():
    out = []
    for root, dirs, files in os.walk(volume):
        out += [os.path.relpath(os.path.join(root, name), volume) for name in dirs + files]
    return sorted(out)
def attempt(call):
    try:
        call()
        return None
    except RuntimeError as error:
        return str(error)
outcomes = {}
with open(os.path.join(volume, "earlier.txt"), "w") as handle:
    handle.write("earlier")
before = listing()
outcomes["results"] = attempt(lambda: q.QuilvaneEngine(annot, config, volume).run([(bam, "d1")]))
outcomes["output"] = attempt(lambda: q.init_from_gtf(gtf, "b", "n", volume))
# The volume bound where the cluster directory of results "plain" goes.
os.makedirs(os.path.join(work, "plain_TSS_TES_Clusters"))
subprocess.run(["mount", "--bind", volume, os.path.join(work, "plain_TSS_TES_Clusters")], check=True)
outcomes["clusters"] = attempt(lambda: q.QuilvaneEngine(annot, config, os.path.join(work, "plain")).run([(bam, "d1")]))
outcomes["plain"] = os.path.exists(os.path.join(work, "plain"))
subprocess.run(["umount", os.path.join(work, "plain_TSS_TES_Clusters")], check=True)
outcomes["unchanged"] = listing() == before
# A folder inside the volume, which fills up.
outcomes["full"] = attempt(lambda: q.QuilvaneEngine(annot, config, os.path.join(volume, "res")).run([(bam, "d1")]))
outcomes["full_index"] = attempt(lambda: q.init_from_gtf(gtf, "b", "n", os.path.join(volume, "annot")))
outcomes["left"] = listing()
print("OUTCOMES " + json.dumps(outcomes))
"""


def outcomes_in_mount_namespace(child_code, *arguments):
    """Runs `child_code` in a mount namespace of its own (skipping where none
    can be made, or where it prints "NO MOUNT") and returns the outcomes it
    printed on its last "OUTCOMES {json}" line."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not available")
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no mount namespace can be made here")
    child = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", child_code,
                            *arguments], capture_output=True, text=True, timeout=300)
    if "NO MOUNT" in child.stdout:
        pytest.skip("no file system can be mounted here")
    lines = [line for line in child.stdout.splitlines() if line.startswith("OUTCOMES ")]
    assert lines, child.stderr[-3000:]
    return json.loads(lines[-1][len("OUTCOMES "):])


def test_mount_points_are_refused_and_a_full_disk_is_named(setup, tmp_path):
    gtf = os.path.join(os.path.dirname(setup["annot"]), "genome.gtf")
    outcomes = outcomes_in_mount_namespace(MOUNT_CHILD, setup["annot"], gtf, setup["first"], setup["fasta"],
                                           str(tmp_path))
    volume = os.path.join(str(tmp_path), "volume")
    tail = "is a mount point, which cannot be replaced as a whole: use a folder inside it"
    assert outcomes["results"] == f"Configuration error: the results directory {volume} {tail}"
    assert outcomes["output"] == f"Configuration error: the output directory {volume} {tail}"
    assert outcomes["clusters"] == f"Configuration error: the cluster directory {tmp_path}/plain_TSS_TES_Clusters {tail}"
    assert outcomes["unchanged"] and not outcomes["plain"]
    # The full volume: named by the folder written to, with the system's reason.
    for key, folders in (("full", ("res/", "res_TSS_TES_Clusters/")), ("full_index", ("annot/",))):
        message = outcomes[key]
        assert message is not None and "No space left on device" in message, (key, message)
        assert any(os.path.join(volume, folder) in message for folder in folders), (key, message)
        assert ".build-" not in message, (key, message)
    # Nothing of the run or the index build but the lock files beside their
    # folders.
    left = set(outcomes["left"]) - {".res_TSS_TES_Clusters.lock"}
    assert left == {".annot.lock", ".res.lock", "earlier.txt"}, outcomes["left"]


# A file-size limit stands in for a full disk where nothing can be mounted.
FSIZE_CHILD = """
import json, resource, sys
import quilvane_core as q
annot, gtf, bam, out, which = sys.argv[1:6]
resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))
try:
    if which == "run":
        q.QuilvaneEngine(annot, {"approx_chain_tolerance": 0}, out).run([(bam, "d1")])
    else:
        q.init_from_gtf(gtf, "b", "n", out)
    print("OUTCOME null")
except RuntimeError as error:
    print("OUTCOME " + json.dumps(str(error)))
"""


@pytest.mark.parametrize("which", ["run", "init_from_gtf"])
def test_a_write_past_the_file_size_limit_names_the_folder_and_the_reason(setup, tmp_path, which):
    gtf = os.path.join(os.path.dirname(setup["annot"]), "genome.gtf")
    out = tmp_path / "out"
    child = subprocess.run([sys.executable, "-c", FSIZE_CHILD, setup["annot"], gtf, setup["first"], str(out), which],
                           capture_output=True, text=True, timeout=300)
    lines = [line for line in child.stdout.splitlines() if line.startswith("OUTCOME ")]
    assert lines, child.stderr[-3000:]
    message = json.loads(lines[-1][len("OUTCOME "):])
    assert message is not None and "File too large" in message, message
    assert f"{out}/" in message and ".build-" not in message, message
    if which == "run":
        assert not out.exists()


LINKED_NAMES = [
    # (case, the name nobody makes a link at, beside the results "res")
    ("the results", "res"),
    ("the cluster directory", "res_TSS_TES_Clusters"),
    ("the junction model", "res_junction_hmm.json"),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
@pytest.mark.parametrize("case, name", LINKED_NAMES, ids=[c[0] for c in LINKED_NAMES])
def test_another_users_link_at_a_name_the_run_writes_is_refused_before_any_work(setup, capfd, case, name):
    # In a sticky folder, as /tmp is, nobody points a name the run writes at
    # a folder or file of root's: the run refuses before any work, naming
    # the link and its owner, and root's folder and file keep their bytes.
    import tempfile
    base = tempfile.mkdtemp(prefix="quilvane_run_links_", dir="/tmp")
    try:
        os.chmod(base, 0o755)
        victim = os.path.join(base, "root_only")
        os.mkdir(victim, 0o700)
        with open(os.path.join(victim, "keep.txt"), "w") as out:
            out.write("root's\n")
        model = os.path.join(base, "model.json")
        with open(model, "w") as out:
            out.write('{"root":"model"}\n')
        shared = os.path.join(base, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        link = os.path.join(shared, name)
        pointed = model if name.endswith(".json") else victim
        def plant():
            os.symlink(pointed, link)
        as_user(plant)
        capfd.readouterr()
        with pytest.raises(RuntimeError) as refused:
            run_engine(setup["annot"], os.path.join(shared, "res"), [(setup["first"], "d1")], full_config(setup))
        assert (f"{link}: a symbolic link of user nobody (uid 65534), another user, which is never followed: only "
                "the caller's own links and root's are") in str(refused.value)
        assert "reads processed" not in capfd.readouterr().err
        assert sorted(os.listdir(victim)) == ["keep.txt"]
        with open(model) as kept:
            assert kept.read() == '{"root":"model"}\n'
        assert sorted(os.listdir(shared)) == [name]
    finally:
        shutil.rmtree(base)


# The user 1234 loads the results and prunes their clusters; the module and
# what it imports are loaded while still root, as 1234 may not read them.
PRUNE_AS_USER = """
import sys
import quilvane_core as q
import os
os.setgroups([])
os.setgid(1234)
os.setuid(1234)
db = q.post_load_db(sys.argv[1], sys.argv[2])
q.post_prune_clusters(db, sys.argv[3])
print("PRUNED")
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_a_run_of_roots_over_another_users_results_leaves_all_it_made_that_users(setup):
    # Everything made inside uid 1234's results and cluster directory is
    # 1234's, so that 1234 can prune the clusters root's run wrote.
    import tempfile
    base = tempfile.mkdtemp(prefix="quilvane_run_owner_", dir="/tmp")
    try:
        os.chmod(base, 0o755)
        inputs = os.path.join(base, "inputs")
        shutil.copytree(os.path.dirname(setup["annot"]), inputs)
        for root, directories, files in os.walk(inputs):
            os.chmod(root, 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)
        annot = os.path.join(inputs, os.path.basename(setup["annot"]))
        config = dict(full_config(setup), genome_fasta=os.path.join(inputs, os.path.basename(setup["fasta"])))
        bam = os.path.join(inputs, os.path.basename(setup["first"]))
        work = os.path.join(base, "work")
        os.mkdir(work)
        out = os.path.join(work, "res")
        run_engine(annot, out, [(bam, "d1")], config)
        for root, directories, files in os.walk(work):
            for name in [root] + [os.path.join(root, entry) for entry in directories + files]:
                os.lchown(name, 1234, 1234)
        run_engine(annot, out, [(bam, "d1")], config)
        not_theirs = []
        for folder in (out, out + "_TSS_TES_Clusters"):
            for root, directories, files in os.walk(folder):
                for name in [root] + [os.path.join(root, entry) for entry in directories + files]:
                    status = os.lstat(name)
                    if (status.st_uid, status.st_gid) != (1234, 1234):
                        not_theirs.append(os.path.relpath(name, work))
        assert not_theirs == []
        pruned = subprocess.run([sys.executable, "-c", PRUNE_AS_USER, annot, out, whitelist(inputs)],
                                capture_output=True, text=True, timeout=300)
        assert pruned.returncode == 0 and "PRUNED" in pruned.stdout, pruned.stderr[-3000:]
    finally:
        shutil.rmtree(base)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_another_users_stamp_names_nothing_the_run_removes(setup, capfd):
    # In a sticky folder, nobody makes the results folder root's run writes,
    # with a stamp of theirs naming root's own junction model beside it as a
    # side output of that run: the model stays, and the run says why.
    import tempfile
    base = tempfile.mkdtemp(prefix="quilvane_run_stamps_", dir="/tmp")
    try:
        os.chmod(base, 0o755)
        shared = os.path.join(base, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        model = os.path.join(shared, "r_junction_hmm.json")
        with open(model, "w") as out:
            out.write('{"root":"model"}\n')
        results = os.path.join(shared, "r")
        def plant():
            os.mkdir(results)
            with open(os.path.join(results, STAMP), "w") as out:
                out.write("forged-id\nside_output\tr_junction_hmm.json\n")
        as_user(plant)
        capfd.readouterr()
        run_engine(setup["annot"], results, [(setup["first"], "d1")], {"approx_chain_tolerance": 0})
        err = capfd.readouterr().err
        with open(model) as kept:
            assert kept.read() == '{"root":"model"}\n'
        assert (f"[Quilvane] {model} left as it is: the results replaced do not name it in their {STAMP}"
                in err), err[-3000:]
    finally:
        shutil.rmtree(base)


# Stands in for the C library in a child run: the first open of a folder
# named PAUSE_AT_FOLDER by its path, or the first removal of a file named
# PAUSE_AT_UNLINK_OF, waits (once PAUSED is written) until GO exists.
PAUSE_AT_REMOVAL_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int paused = 0;

static int named(const char* path, const char* variable) {
  const char* name = getenv(variable);
  if (name == NULL || path == NULL) return 0;
  const char* slash = strrchr(path, '/');
  return strcmp(slash ? slash + 1 : path, name) == 0;
}

static void pause_here(void) {
  const char* go = getenv("GO");
  const char* mark = getenv("PAUSED");
  if (paused || go == NULL || mark == NULL) return;
  paused = 1;
  close(open(mark, O_WRONLY | O_CREAT, 0600));
  while (access(go, F_OK) != 0) usleep(10000);
}

static int opened(const char* symbol, const char* path, int flags, mode_t mode) {
  if ((flags & O_DIRECTORY) && named(path, "PAUSE_AT_FOLDER")) pause_here();
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, symbol);
  return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return opened("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return opened("open64", path, flags, mode);
}

int unlink(const char* path) {
  if (named(path, "PAUSE_AT_UNLINK_OF")) pause_here();
  int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  return real(path);
}

int unlinkat(int folder, const char* path, int flags) {
  if (named(path, "PAUSE_AT_UNLINK_OF")) pause_here();
  int (*real)(int, const char*, int) = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
  return real(folder, path, flags);
}
"""


@contextlib.contextmanager
def paused_run(tmp_path, shim, annot, results, bam, config, **pause):
    """A run in a child process with `shim` preloaded, held where the shim
    pauses it (it writes PAUSED) until let go (GO). Yields a call that lets it
    go and returns its exit code, output and errors."""
    marks = {name: str(tmp_path / name) for name in ("PAUSED", "GO")}
    env = dict(os.environ, LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim])),
               **pause, **marks)
    run = subprocess.Popen([sys.executable, "-c", RUN_CHILD, annot, results, bam, json.dumps(config)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        wait_for(lambda: os.path.exists(marks["PAUSED"]) or run.poll() is not None)
        assert run.poll() is None, run.communicate()

        def resume():
            open(marks["GO"], "w").close()
            out, err = run.communicate(timeout=300)
            return run.returncode, out, err
        yield resume
    finally:
        open(marks["GO"], "w").close()
        if run.poll() is None:
            run.kill()
            run.wait()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_a_cluster_directory_swapped_after_its_stamp_is_read_keeps_its_files(setup, tmp_path):
    # Root's two runs' results lie in a folder of user nobody. While root's
    # run without clusters removes the earlier cluster directory (its stamp
    # read, its removal under way), nobody moves it aside and puts the other
    # run's cluster directory at its name: that one keeps every file.
    shim = compiled_shim(tmp_path, PAUSE_AT_REMOVAL_SHIM)
    with shared_folders("quilvane_run_clusters_") as (_, theirs):
        clusters = os.path.join(theirs, "res_TSS_TES_Clusters")
        others = os.path.join(theirs, "other_TSS_TES_Clusters")
        run_engine(setup["annot"], os.path.join(theirs, "res"), [(setup["first"], "d1")], full_config(setup))
        run_engine(setup["annot"], os.path.join(theirs, "other"), [(setup["second"], "d1")], full_config(setup))
        others_before = files_and_bytes(others)
        assert "sample/d1_tss.bed" in others_before
        with paused_run(tmp_path, shim, setup["annot"], os.path.join(theirs, "res"), setup["second"],
                        {"approx_chain_tolerance": 0}, PAUSE_AT_FOLDER="res_TSS_TES_Clusters",
                        PAUSE_AT_UNLINK_OF="d1_tss.bed") as resume:
            def swap():
                os.rename(clusters, os.path.join(theirs, "moved"))
                os.rename(others, clusters)
            as_user(swap)
            code, out, err = resume()
        assert code == 0 and "RUN FINISHED" in out, err[-3000:]
        assert files_and_bytes(clusters) == others_before


# Stands in for the C library in a child: once a folder whose name holds
# PAUSE_AFTER_MAKING is made, the call waits (PAUSED written) until GO exists.
PAUSE_AFTER_MAKING_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int mkdirat(int folder, const char* name, mode_t mode) {
  int (*real)(int, const char*, mode_t) = (int (*)(int, const char*, mode_t))dlsym(RTLD_NEXT, "mkdirat");
  int made = real(folder, name, mode);
  const char* part = getenv("PAUSE_AFTER_MAKING");
  const char* go = getenv("GO");
  const char* mark = getenv("PAUSED");
  if (made == 0 && part != NULL && go != NULL && mark != NULL && strstr(name, part) != NULL) {
    close(open(mark, O_WRONLY | O_CREAT, 0600));
    while (access(go, F_OK) != 0) usleep(10000);
  }
  return made;
}
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_a_staging_folder_swapped_for_links_is_never_written_through(setup, tmp_path):
    # Root's results lie in a folder of user nobody, who, once the run has
    # made its staging folder, moves it aside and puts at its name a folder
    # of links, at the names of the results' files, to a file only root may
    # write: the run fails, as the folder is not the one it made, and the
    # file keeps its bytes.
    shim = compiled_shim(tmp_path, PAUSE_AFTER_MAKING_SHIM)
    reference = tmp_path / "reference"
    run_engine(setup["annot"], reference, [(setup["first"], "d1")], {"approx_chain_tolerance": 0})
    names = [name for name in os.listdir(reference) if os.path.isfile(reference / name)]
    assert "run_stamp" in names
    with shared_folders("quilvane_run_staging_") as (root_only, theirs):
        victim = os.path.join(root_only, "victim")
        with open(victim, "w") as out:
            out.write("root's\n")
        results = os.path.join(theirs, "res")
        with paused_run(tmp_path, shim, setup["annot"], results, setup["first"], {"approx_chain_tolerance": 0},
                        PAUSE_AFTER_MAKING=".res.build-") as resume:
            [staging] = [name for name in os.listdir(theirs) if name.startswith(".res.build-")]

            def swap():
                os.rename(os.path.join(theirs, staging), os.path.join(theirs, "moved"))
                os.mkdir(os.path.join(theirs, staging))
                for name in names:
                    os.symlink(victim, os.path.join(theirs, staging, name))
            as_user(swap)
            code, out, err = resume()
        with open(victim) as kept:
            assert kept.read() == "root's\n"
        assert code != 0 and "RUN FINISHED" not in out
        assert f"{theirs}/{staging}: File exists" in err, err[-3000:]
        assert not os.path.exists(results)

@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_a_junction_file_goes_from_the_folder_it_was_checked_in(setup, tmp_path):
    # Root's results lie in root's folder inside one of user nobody's. While
    # root's run without the junction model removes the earlier one, nobody
    # moves root's folder aside and links its name to a folder only root may
    # write, which holds a file of the model's name: that file stays, and the
    # earlier model goes from the folder it lay in.
    shim = compiled_shim(tmp_path, PAUSE_AT_REMOVAL_SHIM)
    with shared_folders("quilvane_run_junctions_") as (root_only, theirs):
        victim = os.path.join(root_only, "res_junction_hmm.json")
        with open(victim, "w") as out:
            out.write("root's\n")
        sub = os.path.join(theirs, "sub")
        os.mkdir(sub, 0o755)
        run_engine(setup["annot"], os.path.join(sub, "res"), [(setup["first"], "d1")], full_config(setup))
        assert os.path.exists(os.path.join(sub, "res_junction_hmm.json"))
        with paused_run(tmp_path, shim, setup["annot"], os.path.join(sub, "res"), setup["second"],
                        {"approx_chain_tolerance": 0}, PAUSE_AT_UNLINK_OF="res_junction_hmm.json") as resume:
            def swap():
                os.rename(sub, os.path.join(theirs, "moved"))
                os.symlink(root_only, sub)
            as_user(swap)
            code, out, err = resume()
        assert code == 0 and "RUN FINISHED" in out, err[-3000:]
        with open(victim) as kept:
            assert kept.read() == "root's\n"
        assert not os.path.exists(os.path.join(theirs, "moved", "res_junction_hmm.json"))


RMDIR_PAUSE_SHIM = PAUSE_AT_REMOVAL_SHIM.replace('int unlink(const char* path) {', '''int rmdir(const char* path) {
  if (named(path, "PAUSE_AT_UNLINK_OF")) pause_here();
  int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "rmdir");
  return real(path);
}

int unlink(const char* path) {''')


def failing_read(setup, tmp_path, sub):
    truncated = tmp_path / "truncated.bam"
    data = open(setup["first"], "rb").read()
    truncated.write_bytes(data[:len(data) - 200])
    return str(truncated), {"approx_chain_tolerance": 0}, "truncated", [".res.lock"]


def refused_before_its_build(setup, tmp_path, sub):
    # Its cluster directory is a link to the results.
    os.symlink("res", os.path.join(sub, "res_TSS_TES_Clusters"))
    return setup["first"], full_config(setup), "is the results directory", ["res_TSS_TES_Clusters"]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
@pytest.mark.parametrize("failure", [failing_read, refused_before_its_build])
def test_a_failed_run_removes_the_results_folder_it_made_from_where_it_made_it(setup, tmp_path, failure):
    # Root's run makes its results folder inside root's folder in one of user
    # nobody's, and fails: at a read, or refused once it has made its results
    # folder and before it begins to build. As it removes the empty results
    # folder, nobody moves root's folder aside and links its name to a folder
    # only root may write, which holds an empty folder of the results' name:
    # that one stays, and the one the run made goes.
    shim = compiled_shim(tmp_path, RMDIR_PAUSE_SHIM)
    with shared_folders("quilvane_run_undo_") as (root_only, theirs):
        os.mkdir(os.path.join(root_only, "res"))
        sub = os.path.join(theirs, "sub")
        os.mkdir(sub, 0o755)
        bam, config, message, left_in_moved = failure(setup, tmp_path, sub)
        with paused_run(tmp_path, shim, setup["annot"], os.path.join(sub, "res"), bam, config,
                        PAUSE_AT_UNLINK_OF="res") as resume:
            def swap():
                os.rename(sub, os.path.join(theirs, "moved"))
                os.symlink(root_only, sub)
            as_user(swap)
            code, out, err = resume()
        assert code != 0 and message in err, err[-3000:]
        assert os.path.isdir(os.path.join(root_only, "res"))
        assert sorted(os.listdir(os.path.join(theirs, "moved"))) == left_in_moved
