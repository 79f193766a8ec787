"""A pruning and a run into the same results, in two processes: the run
waits for the pruning of its cluster directory to commit, then puts its own
clusters in place, untouched by it, and leaves no temporary or kept file."""
import json
import os
import subprocess
import sys

import pytest

from other_users import compiled_shim
from run_helpers import run_engine
from side_outputs_helpers import (  # noqa: F401 (setup is a fixture)
    RUN_CHILD, full_config, read_stamp, rename_wrappers, setup, wait_for, whitelist)


def _noting_waits(name):
    """A C stand-in for `name` (fcntl or fcntl64) that notes in LOCK_WAITED
    an open-file lock another process holds: one refused, or another
    taker's entry of the directory's lock seen alive."""
    return r"""
int NAME(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  int (*real)(int, int, ...) = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "NAME");
  int result = real(fd, command, argument);
  if (result != 0 && command == F_OFD_SETLK && (errno == EAGAIN || errno == EACCES)) {
    int error = errno;
    mark("LOCK_WAITED");
    errno = error;
  }
  if (result == 0 && command == F_OFD_GETLK && ((struct flock*)argument)->l_type == F_WRLCK) mark("LOCK_WAITED");
  return result;
}
""".replace("NAME", name)


# Stands in for the C library in a child: a rename onto a file named
# PAUSE_AT_RENAME_OF waits (once PAUSED is written) until GO exists, and a
# lock that is held by another process (an open-file lock, or flock) notes
# so in LOCK_WAITED.
PAUSE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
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
""" + rename_wrappers("pause_at(to)") + "".join(_noting_waits(name) for name in ("fcntl", "fcntl64")) + r"""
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
    return compiled_shim(tmp_path_factory.mktemp("pause_shim"), PAUSE_SHIM)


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
    # The locks are inside the directories: nothing is left beside them.
    assert sorted(name for name in os.listdir(tmp_path) if name.startswith(".res")) == []
