"""A run's outputs in folders another user can change: that user's link at
a name the run writes is refused before any work, everything a run of root's
makes inside that user's results and cluster directory is that user's, that
user's stamp names nothing the run removes, and where that user swaps a
cluster directory, a staging folder or the folder holding the results while
the run is paused, the run acts only on what it checked or made: nothing put
at the swapped name is written through or removed."""
import contextlib
import json
import os
import shutil
import subprocess
import sys

import pytest

from other_users import as_user, compiled_shim, shared_folders, sticky_folder
from run_helpers import run_engine
from side_outputs_helpers import (  # noqa: F401 (setup is a fixture)
    RUN_CHILD, STAMP, full_config, setup, wait_for, whitelist)
from test_run_ends import files_and_bytes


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
    with sticky_folder("quilvane_run_links_") as (base, shared):
        victim = os.path.join(base, "root_only")
        os.mkdir(victim, 0o700)
        with open(os.path.join(victim, "keep.txt"), "w") as out:
            out.write("root's\n")
        model = os.path.join(base, "model.json")
        with open(model, "w") as out:
            out.write('{"root":"model"}\n')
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
    with sticky_folder("quilvane_run_stamps_") as (_, shared):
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
    return str(truncated), {"approx_chain_tolerance": 0}, "truncated", []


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
