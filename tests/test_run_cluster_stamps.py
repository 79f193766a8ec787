"""The stamp that ties a cluster directory to its results: a run killed
between putting its results and its cluster directory in place leaves a pair
that the cluster pruning refuses by name until the next run puts it right, a
database loaded before a new run does not prune that run's clusters, and a
cluster directory without a stamp beside stamped results is pruned with one
warning."""
import json
import os
import subprocess
import sys

import pytest

import quilvane_core
from run_helpers import run_engine
from side_outputs_helpers import (  # noqa: F401 (setup and rename_shim are fixtures)
    RUN_CHILD, STAMP, full_config, read_stamp, rename_shim, setup, whitelist)
from test_run_ends import files_and_bytes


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
    # (and the killed run's lock entry, which holds no one, and which the next
    # call of the user's that takes the lock removes)
    left = files_and_bytes(clusters)
    assert [name for name in left if name.startswith(".quilvane.")] == [
        name for name in left if name.startswith(".quilvane.hold-x-")], left.keys()
    assert {name: data for name, data in left.items() if not name.startswith(".quilvane.")} == earlier_clusters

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
        with pytest.raises(RuntimeError, match="was replaced since post_load_db loaded it"):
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
