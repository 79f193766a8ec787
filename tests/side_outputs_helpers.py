"""What the tests of a run's side outputs share: a genome annotation with two
BAM files read against it, the run's configuration that makes every side
output, readers of the stamp, a cluster whitelist, a run in a child process
and a stand-in for the C library that ends it at a rename, and a child run in
a mount namespace of its own."""
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

from other_users import compiled_shim
from run_helpers import build_genome_annotation, make_genome, write_bam, write_genome
from test_run_ends import end_reads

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


# Whether a path names the directory STOP_AT_RENAME_OF or one of its staging
# and aside siblings (".{name}.*"), in C.
TOUCHES = r"""
static int touches(const char* path) {
  const char* name = getenv("STOP_AT_RENAME_OF");
  if (name == NULL || path == NULL) return 0;
  const char* slash = strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  size_t length = strlen(name);
  if (strcmp(base, name) == 0) return 1;
  return base[0] == '.' && strncmp(base + 1, name, length) == 0 && base[1 + length] == '.';
}
"""

_RENAME_WRAPPERS = {
    "rename": r"""
int rename(const char* from, const char* to) {
  HOOK;
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}
""",
    "renameat": r"""
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  HOOK;
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return real(from_dir, from, to_dir, to);
}
""",
    "renameat2": r"""
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  HOOK;
  int (*real)(int, const char*, int, const char*, unsigned) =
      (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}
""",
}


def rename_wrappers(hook, names=("rename", "renameat", "renameat2")):
    """C stand-ins for the C library's renames in `names`, each running the
    C statement `hook` (which sees `from` and `to`) before the real call."""
    return "".join(_RENAME_WRAPPERS[name].replace("HOOK", hook) for name in names)


# Stands in for the C library's renames in a child run: the process ends, as
# a kill would, at the first rename of the directory named by
# STOP_AT_RENAME_OF or of its staging and aside siblings (".{name}.*").
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
""" + TOUCHES + r"""
static void stop_at(const char* from, const char* to) {
  if (touches(from) || touches(to)) _exit(86);
}
""" + rename_wrappers("stop_at(from, to)")

RUN_CHILD = """
import json, sys
import quilvane_core as q
annot, out, bam, config = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
q.QuilvaneEngine(annot, config, out).run([(bam, "d1")])
print("RUN FINISHED")
"""


@pytest.fixture(scope="module")
def rename_shim(tmp_path_factory):
    return compiled_shim(tmp_path_factory.mktemp("shim"), SHIM)


def wait_for(condition, timeout=300):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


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
