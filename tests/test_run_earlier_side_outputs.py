"""An earlier run's side outputs (the cluster directory and the
junction-group files beside the results) go once a run without them is in
place, and only where they were the replaced results' own: a junction-group
file where the stamp of those results names it, a cluster directory where its
own stamp names those results, never through a link, and only the files of
the forms a run writes. A run that fails leaves them as they were, and the
stamp names the side outputs a run made."""
import os
import shutil

import pytest

import quilvane_core
from run_helpers import run_engine
from side_outputs_helpers import STAMP, full_config, read_stamp, setup, whitelist  # noqa: F401 (a fixture)
from test_run_ends import files_and_bytes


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


def plant_a_link_to_the_results_stamp(tmp_path, clusters):
    # The directory's stamp a link to a copy of the replaced results' own:
    # whoever may write the directory can put one there, and it is no stamp
    # of the directory's.
    copy = tmp_path / "copy"
    copy.mkdir()
    shutil.copy(tmp_path / "res" / STAMP, copy / STAMP)
    os.remove(clusters / STAMP)
    os.symlink(copy / STAMP, clusters / STAMP)
    return [copy]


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
    ("a link to the replaced results' stamp", plant_a_link_to_the_results_stamp, None),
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
    if case == "a link to the replaced results' stamp":
        assert os.path.islink(clusters / STAMP)
    elif case != "another run's stamp":
        assert os.path.islink(clusters if case == "the directory is a link" else clusters / "dataset")
