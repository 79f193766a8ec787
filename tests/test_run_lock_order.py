"""A run takes every lock it needs before its first file, in the one order
every call shares: its side files' folders too, wherever the caller's own
links lead them; and the directory it leaves is shared as the earlier one was."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from run_helpers import run_engine
from side_outputs_helpers import RUN_CHILD, setup  # noqa: F401 (setup is a fixture)


def test_runs_whose_side_files_lead_into_each_others_results_both_finish(setup, tmp_path):
    config = {"genome_fasta": setup["fasta"], "junction_hmm": True}
    for name in ("ra", "rb"):
        run_engine(setup["annot"], tmp_path / name, [(setup["first"], "d1")], config)
    for name, other in (("ra", "rb"), ("rb", "ra")):
        link = tmp_path / f"{name}_junction_hmm.json"
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(str(tmp_path / other / "x.json"), link)
    runs = [subprocess.Popen([sys.executable, "-c", RUN_CHILD, setup["annot"], str(tmp_path / name), setup["first"],
                              json.dumps(config)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for name in ("ra", "rb")]
    outcomes = []
    try:
        for run in runs:
            outcomes.append(run.communicate(timeout=120))
    except subprocess.TimeoutExpired:
        for run in runs:
            run.kill()
            run.communicate()
        pytest.fail("the two runs waited for each other")
    for run, (out, err) in zip(runs, outcomes):
        assert run.returncode == 0 and "RUN FINISHED" in out, err[-3000:]
    for name in ("ra", "rb"):
        assert os.path.exists(tmp_path / name / "observed.parquet")


def test_results_shared_by_an_access_acl_stay_shared_after_a_run(setup, tmp_path):
    if shutil.which("setfacl") is None:
        pytest.skip("setfacl is not installed")
    results = tmp_path / "res"
    run_engine(setup["annot"], results, [(setup["first"], "d1")])
    shared = subprocess.run(["setfacl", "-m", "u:65534:rwx", str(results)], capture_output=True, text=True)
    if shared.returncode != 0:
        pytest.skip(f"this file system keeps no ACL: {shared.stderr}")

    def entries():
        listed = subprocess.run(["getfacl", "-n", "-c", "-p", str(results)], capture_output=True, text=True, check=True)
        return sorted(line for line in listed.stdout.splitlines() if line)

    before = entries()
    assert "user:65534:rwx" in before
    run_engine(setup["annot"], results, [(setup["second"], "d1")])
    assert entries() == before
