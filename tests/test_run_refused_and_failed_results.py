"""Results a run can only fail on at the end are refused before any work:
".", a folder's dot or parent, the annotation directory under any spelling,
and a cluster directory that is, holds or lies inside the results (before any
lock). A run that fails leaves no results folder it made, and results named by
the caller's own link to nothing yet are made where the link points."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from run_helpers import run_engine
from side_outputs_helpers import full_config, read_stamp, setup  # noqa: F401 (a fixture)
from test_run_ends import files_and_bytes


REFUSED = [
    # (case, results as given from tmp_path, message)
    ("empty text", "", "the results directory is empty text: give the folder's own name"),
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
        # Nothing, its lock file included.
        assert left == [], left
    # With clustering the cluster directory too: a dataset name too long for
    # its per-sample file fails the run as the directory is written.
    with pytest.raises(RuntimeError, match="File name too long"):
        run_engine(setup["annot"], tmp_path / "new" / "res", [(setup["first"], "d" * 250)], full_config(setup))
    left = sorted(os.listdir(tmp_path / "new"))
    assert left == [], left


def test_results_named_by_the_callers_own_link_to_nothing_yet_are_made_where_it_points(setup, tmp_path):
    # As init_from_gtf and every file output do; a run that fails takes the
    # folder it made there with it and leaves the link.
    os.symlink("real_res", tmp_path / "res_dangling")
    truncated = tmp_path / "truncated.bam"
    data = open(setup["first"], "rb").read()
    truncated.write_bytes(data[:len(data) - 200])
    with pytest.raises(RuntimeError, match="truncated"):
        run_engine(setup["annot"], tmp_path / "res_dangling", [(str(truncated), "d1")], full_config(setup))
    # (With a genome the BAM is read for its judgement before the run makes
    # anything: its cut is found then.)
    assert sorted(os.listdir(tmp_path)) == ["res_dangling", "truncated.bam"]
    run_engine(setup["annot"], tmp_path / "res_dangling", [(setup["first"], "d1")], full_config(setup))
    assert os.readlink(tmp_path / "res_dangling") == "real_res"
    assert (tmp_path / "real_res" / "observed.parquet").is_file()
    assert read_stamp(tmp_path / "real_res") == read_stamp(tmp_path / "res_dangling_TSS_TES_Clusters")
