"""A run with clustering killed at each rename of its results or cluster
directory leaves nothing beside them once the next run has ended, while a
folder of the caller's renamed to a leftover's name keeps every file."""
import json
import os
import subprocess
import sys

import pytest

from other_users import compiled_shim
from run_helpers import run_engine
from side_outputs_helpers import (  # noqa: F401 (setup is a fixture)
    RUN_CHILD, TOUCHES, full_config, rename_wrappers, setup)

# Ends the process, as a kill would, at the STOP_AT_NTH-th rename of the
# directory named STOP_AT_RENAME_OF or of its siblings ".{name}.*".
NTH_RENAME_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int seen = 0;
""" + TOUCHES + r"""
static void stop_at(const char* from, const char* to) {
  const char* nth = getenv("STOP_AT_NTH");
  if ((touches(from) || touches(to)) && nth != NULL && ++seen == atoi(nth)) _exit(86);
}
""" + rename_wrappers("stop_at(from, to)", ("renameat", "renameat2"))


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if ".build-" in name or ".old-" in name)


@pytest.mark.parametrize("directory, nth", [("res", 1), ("res", 2), ("res_TSS_TES_Clusters", 1),
                                            ("res_TSS_TES_Clusters", 2)])
def test_a_run_killed_at_a_swap_leaves_nothing_after_the_next(setup, tmp_path, directory, nth):
    out = tmp_path / "res"
    config = full_config(setup)
    run_engine(setup["annot"], out, [(setup["first"], "d1")], config)
    (out / "mine.txt").write_text("mine")
    # Root's own folder, with files named as the build's, renamed to the name
    # a killed build's cluster staging directory would have.
    decoy = tmp_path / ".res_TSS_TES_Clusters.build-ZZZZZZ"
    (decoy / "sample").mkdir(parents=True)
    decoy.chmod(0o700)
    for name in ("tss_clusters.bed", "sample/d1_tss.bed", "annotations.exon_rows.tmp"):
        (decoy / name).write_text("root's")

    shim = compiled_shim(tmp_path, NTH_RENAME_SHIM)
    env = dict(os.environ, LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim])),
               STOP_AT_RENAME_OF=directory, STOP_AT_NTH=str(nth))
    child = subprocess.run([sys.executable, "-c", RUN_CHILD, setup["annot"], str(out), setup["second"],
                            json.dumps(config)], capture_output=True, text=True, timeout=300, env=env)
    assert child.returncode == 86, (child.returncode, child.stderr[-3000:])
    assert leftovers(tmp_path) != [decoy.name]

    run_engine(setup["annot"], out, [(setup["first"], "d1")], config)
    assert leftovers(tmp_path) == [decoy.name]
    for name in ("tss_clusters.bed", "sample/d1_tss.bed", "annotations.exon_rows.tmp"):
        assert (decoy / name).read_text() == "root's"
    assert (out / "mine.txt").read_text() == "mine"
    assert not [name for name in os.listdir(out) if name.endswith("_rows.tmp")]
