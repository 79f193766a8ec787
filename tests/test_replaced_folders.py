"""Folders that `run` and `init_from_gtf` replace as a whole, refused before
any work when the swap would harm what they hold: the working directory
under any spelling or link (or a folder above it), the run's own inputs
(inside the results, the cluster directory, or as a junction-group file
beside them), and a file system mounted inside them."""
import json
import os
import shutil
import subprocess
import sys

import pytest

import quilvane_core
from other_users import compiled_shim
from run_helpers import build_genome_annotation, make_genome, run_engine, write_bam, write_genome
from side_outputs_helpers import RUN_CHILD, outcomes_in_mount_namespace, rename_shim  # noqa: F401 (a fixture)
from test_run_ends import end_reads, files_and_bytes


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    directory = tmp_path_factory.mktemp("replaced_folders")
    genome = make_genome()
    bam = write_bam(directory / "first.bam", end_reads(), genome=genome)
    return {"annot": build_genome_annotation(directory), "fasta": write_genome(directory, genome), "bam": bam,
            "gtf": os.path.join(str(directory), "genome.gtf")}


def base_config(setup):
    return {"approx_chain_tolerance": 0, "genome_fasta": setup["fasta"]}


# ---------------------------------------------------------------------------
# The working directory

ITSELF = "is the working directory, which cannot be replaced as a whole: use a folder of its own"
HOLDS = "holds the working directory {}, which cannot be replaced with it: use a folder outside it"

# (case, the directory as given from the working directory "outer/wd", what it is)
WORKING = [
    ("the folder by its parent", "../wd", ITSELF),
    ("the folder by its absolute path", "{work}", ITSELF),
    ("a link to the folder", "self", ITSELF),
    ("the folder above by its absolute path", "{outer}", HOLDS),
    ("a link to the folder above", "up", HOLDS),
]


def call(which, setup, directory):
    if which == "run":
        run_engine(setup["annot"], directory, [(setup["bam"], "d1")], base_config(setup))
    else:
        quilvane_core.init_from_gtf(setup["gtf"], "b", "n", directory)


@pytest.mark.parametrize("which", ["run", "init_from_gtf"])
def test_the_working_directory_and_the_folders_above_it_are_refused_under_any_spelling(setup, tmp_path, monkeypatch,
                                                                                      capfd, which):
    outer = tmp_path / "outer"
    work = outer / "wd"
    work.mkdir(parents=True)
    (work / "notes.txt").write_text("the user's own file")
    os.symlink(".", work / "self")
    os.symlink("..", work / "up")
    monkeypatch.chdir(work)
    cases = list(WORKING)
    if which == "init_from_gtf":
        # The index build takes "." and ".." as folders like any other.
        cases += [("the folder as dot", ".", ITSELF), ("the folder above as dot-dot", "..", HOLDS)]
    what = "results directory" if which == "run" else "output directory"
    earlier = files_and_bytes(tmp_path)
    capfd.readouterr()
    for case, spelling, tail in cases:
        directory = spelling.format(work=work, outer=outer)
        with pytest.raises(RuntimeError) as refused:
            call(which, setup, directory)
        expected = f"Configuration error: the {what} {directory} " + tail.format(work)
        assert str(refused.value) == expected, case
        err = capfd.readouterr().err
        assert "Reading dataset" not in err and "Reading GTF" not in err, case
        assert os.getcwd() == str(work), case
        assert files_and_bytes(tmp_path) == earlier, case
    # A folder inside the working directory is no trouble.
    call(which, setup, "inner")
    assert os.path.isdir(work / "inner") and (work / "notes.txt").exists()


# ---------------------------------------------------------------------------
# The run's inputs


def place_inputs(setup, folder, names):
    """Copies of the named inputs (with their index files) inside `folder`;
    returns their paths by name."""
    folder.mkdir(parents=True, exist_ok=True)
    placed = {}
    if "annot" in names:
        placed["annot"] = str(folder / "annot")
        shutil.copytree(setup["annot"], placed["annot"])
    if "bam" in names:
        placed["bam"] = str(folder / "first.bam")
        shutil.copy(setup["bam"], placed["bam"])
        shutil.copy(setup["bam"] + ".bai", placed["bam"] + ".bai")
    if "fasta" in names:
        placed["fasta"] = str(folder / "genome.fa")
        shutil.copy(setup["fasta"], placed["fasta"])
        shutil.copy(setup["fasta"] + ".fai", placed["fasta"] + ".fai")
    return placed


def sj_table(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("chr1\t1101\t1199\t1\t1\t1\t10\t0\t30\n")
    return str(path)


def empty_file(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("{}\n")
    return str(path)


def held_case(name, setup, tmp_path):
    """(annotation directory, BAM, config, results, message) of a case where
    the results or the cluster directory hold (or are) an input."""
    res = tmp_path / "res"
    clusters = tmp_path / "res_TSS_TES_Clusters"
    annot, bam, config = setup["annot"], setup["bam"], base_config(setup)
    holds = "the results directory {res} holds the {what} {path}"
    if name == "annotation directory":
        annot = place_inputs(setup, res, ["annot"])["annot"]
        return annot, bam, config, res, holds.format(res=res, what="annotation directory", path=annot)
    if name == "BAM":
        bam = place_inputs(setup, res, ["bam"])["bam"]
        return annot, bam, config, res, holds.format(res=res, what="BAM", path=bam)
    if name == "genome":
        config["genome_fasta"] = place_inputs(setup, res, ["fasta"])["fasta"]
        return annot, bam, config, res, holds.format(res=res, what="genome", path=config["genome_fasta"])
    if name == "known-junction file":
        config["sj_files"] = [sj_table(res / "sub" / "sj.tab")]
        return annot, bam, config, res, holds.format(res=res, what="known-junction file", path=config["sj_files"][0])
    if name == "junction model":
        config.update(junction_hmm=False, junction_hmm_model=empty_file(res / "model.json"))
        return annot, bam, config, res, holds.format(res=res, what="junction_hmm_model", path=res / "model.json")
    if name == "splice-score file":
        config["splice_scores"] = empty_file(res / "scores.tsv")
        return annot, bam, config, res, holds.format(res=res, what="splice-score file", path=res / "scores.tsv")
    if name == "CAGE peak file":
        config.update(clustering=True, cage_peaks_file=empty_file(res / "peaks.bed"))
        return annot, bam, config, res, holds.format(res=res, what="CAGE peak file", path=res / "peaks.bed")
    if name == "a link inside to a BAM outside":
        res.mkdir()
        bam = str(res / "link.bam")
        os.symlink(setup["bam"], bam)
        return annot, bam, config, res, holds.format(res=res, what="BAM", path=bam)
    if name == "a BAM outside that links inside":
        inside = place_inputs(setup, res, ["bam"])["bam"]
        bam = str(tmp_path / "link.bam")
        os.symlink(inside, bam)
        return annot, bam, config, res, holds.format(res=res, what="BAM", path=bam)
    if name == "the cluster directory holding the genome":
        config.update(clustering=True, genome_fasta=place_inputs(setup, clusters, ["fasta"])["fasta"])
        message = f"the cluster directory {clusters} holds the genome {config['genome_fasta']}"
        return annot, bam, config, res, message
    if name == "results that are the BAM":
        bam = place_inputs(setup, tmp_path, ["bam"])["bam"]
        message = f"the results directory {bam} is the BAM {bam}: give the results a folder of their own"
        return annot, bam, config, bam, message
    raise ValueError(name)


HELD = ["annotation directory", "BAM", "genome", "known-junction file", "junction model", "splice-score file",
        "CAGE peak file", "a link inside to a BAM outside", "a BAM outside that links inside",
        "the cluster directory holding the genome", "results that are the BAM"]
HOLDS_TAIL = ": the run replaces that folder as a whole, so keep its inputs outside it"


@pytest.mark.parametrize("name", HELD)
def test_results_that_hold_an_input_of_the_run_are_refused_before_any_work(setup, tmp_path, capfd, name):
    annot, bam, config, results, message = held_case(name, setup, tmp_path)
    if " holds " in message:
        message += HOLDS_TAIL
    earlier = files_and_bytes(tmp_path)
    engine = quilvane_core.QuilvaneEngine(annot, config, str(results))
    capfd.readouterr()
    with pytest.raises(RuntimeError) as refused:
        engine.run([(bam, "d1")])
    assert str(refused.value) == "Configuration error: " + message
    assert "Reading dataset" not in capfd.readouterr().err
    assert files_and_bytes(tmp_path) == earlier


@pytest.mark.parametrize("junction_hmm", [True, False], ids=["with junction groups", "without"])
def test_a_junction_model_that_is_the_runs_own_junction_file_is_refused(setup, tmp_path, junction_hmm):
    res = tmp_path / "res"
    config = dict(base_config(setup), junction_hmm=True)
    run_engine(setup["annot"], res, [(setup["bam"], "d1")], config)
    model = tmp_path / "res_junction_hmm.json"
    groups = tmp_path / "res_junction_groups.tsv"
    assert model.exists() and groups.exists()
    earlier = files_and_bytes(tmp_path)
    config = dict(base_config(setup), junction_hmm=junction_hmm, junction_hmm_model=str(model))
    with pytest.raises(RuntimeError) as refused:
        run_engine(setup["annot"], res, [(setup["bam"], "d1")], config)
    assert str(refused.value) == (f"Configuration error: the side output {model} is the junction_hmm_model {model}: "
                                  "a run replaces or removes that file, so keep the junction_hmm_model under another "
                                  "name")
    assert files_and_bytes(tmp_path) == earlier
    # The model kept under another name is read, and the run replaces its own file.
    kept = tmp_path / "model.json"
    shutil.copy(model, kept)
    run_engine(setup["annot"], res, [(setup["bam"], "d1")], dict(config, junction_hmm_model=str(kept)))
    assert kept.read_bytes() == earlier["res_junction_hmm.json"]
    assert model.exists() == junction_hmm and groups.exists() == junction_hmm


def test_a_run_killed_while_the_results_are_swapped_leaves_inputs_held_there_in_place(setup, rename_shim, tmp_path):
    # The annotation, the genome and the BAM inside the results folder; the
    # run is to die as it moves the BAM, as a kill would.
    res = tmp_path / "res"
    placed = place_inputs(setup, res, ["annot", "bam", "fasta"])
    earlier = files_and_bytes(tmp_path)
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), rename_shim]))
    env = dict(os.environ, LD_PRELOAD=preload, STOP_AT_RENAME_OF="first.bam")
    config = dict(base_config(setup), genome_fasta=placed["fasta"])
    child = subprocess.run([sys.executable, "-c", RUN_CHILD, placed["annot"], str(res), placed["bam"],
                            json.dumps(config)], capture_output=True, text=True, timeout=300, env=env)
    assert child.returncode != 86, "the run got as far as moving the BAM"
    assert f"the results directory {res} holds the annotation directory {placed['annot']}" in child.stderr
    assert files_and_bytes(tmp_path) == earlier
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".res.")]


# ---------------------------------------------------------------------------
# A file system mounted inside, in a mount namespace of its own

MOUNT_CHILD = """
import json, os, subprocess, sys
import quilvane_core as q
annot, gtf, bam, fasta, work = sys.argv[1:6]
def mount(point):
    os.makedirs(point, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", point], check=True)
    with open(os.path.join(point, "kept.txt"), "w") as handle:
        handle.write("on the mounted volume")
try:
    mount(os.path.join(work, "res", "vol"))
except Exception as error:
    print("NO MOUNT " + str(error))
    sys.exit(0)
mount(os.path.join(work, "index", "sub", "my vol"))
mount(os.path.join(work, "plain_TSS_TES_Clusters", "vol"))
def listing():
    out = {}
    for root, dirs, files in os.walk(work):
        for name in files:
            with open(os.path.join(root, name), "rb") as handle:
                out[os.path.relpath(os.path.join(root, name), work)] = handle.read().decode("latin-1")
        for name in dirs:
            out[os.path.relpath(os.path.join(root, name), work)] = "directory"
    return out
def attempt(call):
    try:
        call()
        return None
    except RuntimeError as error:
        return str(error)
config = {"approx_chain_tolerance": 0, "clustering": True, "genome_fasta": fasta}
before = listing()
outcomes = {}
outcomes["results"] = attempt(lambda: q.QuilvaneEngine(annot, config, os.path.join(work, "res")).run([(bam, "d1")]))
outcomes["index"] = attempt(lambda: q.init_from_gtf(gtf, "b", "n", os.path.join(work, "index")))
outcomes["clusters"] = attempt(lambda: q.QuilvaneEngine(annot, config, os.path.join(work, "plain")).run([(bam, "d1")]))
outcomes["unchanged"] = listing() == before
print("OUTCOMES " + json.dumps(outcomes))
"""


def test_a_folder_with_a_file_system_mounted_inside_is_refused_before_any_work(setup, tmp_path):
    outcomes = outcomes_in_mount_namespace(MOUNT_CHILD, setup["annot"], setup["gtf"], setup["bam"], setup["fasta"],
                                           str(tmp_path))
    tail = "which cannot be moved out of it: unmount it or use another folder"
    assert outcomes["results"] == (f"Configuration error: the results directory {tmp_path}/res holds the mount point "
                                   f"{tmp_path}/res/vol, {tail}")
    assert outcomes["index"] == (f"Configuration error: the output directory {tmp_path}/index holds the mount point "
                                 f"{tmp_path}/index/sub/my vol, {tail}")
    assert outcomes["clusters"] == (f"Configuration error: the cluster directory {tmp_path}/plain_TSS_TES_Clusters "
                                    f"holds the mount point {tmp_path}/plain_TSS_TES_Clusters/vol, {tail}")
    assert outcomes["unchanged"]


# ---------------------------------------------------------------------------
# A run killed between its two renames, then a run that fails

# No exchange, as a file system without it offers none; the process ends as
# the new results are renamed in, the earlier ones already aside.
NO_EXCHANGE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (flags & RENAME_EXCHANGE) {
    errno = EINVAL;
    return -1;
  }
  if (strcmp(to, "res") == 0 && strncmp(from, ".res.build-", 11) == 0) _exit(86);
  int (*real)(int, const char*, int, const char*, unsigned) =
      (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}
"""


def test_a_run_killed_between_its_renames_then_a_failed_run_leave_the_earlier_results(setup, tmp_path):
    res = tmp_path / "res"
    run_engine(setup["annot"], res, [(setup["bam"], "d1")], base_config(setup))
    earlier = files_and_bytes(res)
    shim = compiled_shim(tmp_path, NO_EXCHANGE_SHIM)
    env = dict(os.environ, LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim])))
    child = subprocess.run([sys.executable, "-c", RUN_CHILD, setup["annot"], str(res), setup["bam"],
                            json.dumps(base_config(setup))], capture_output=True, text=True, timeout=300, env=env)
    assert child.returncode == 86, (child.returncode, child.stderr[-3000:])
    assert not res.exists()
    # A pair-HMM model file that is not JSON fails the next run once its
    # results directory is made and its build begun (a BAM cut short is found
    # before, when the genome is judged).
    model = tmp_path / "model.json"
    model.write_text("not json")
    with pytest.raises(RuntimeError) as failed:
        run_engine(setup["annot"], res, [(setup["bam"], "d1")],
                   dict(base_config(setup), junction_hmm=True, junction_hmm_model=str(model)))
    assert "--junction_hmm_model" in str(failed.value)
    assert files_and_bytes(res) == earlier
    # And the run after it replaces them, leaving no earlier directory aside.
    run_engine(setup["annot"], res, [(setup["bam"], "d1")], base_config(setup))
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".res.old-")]
    assert (res / "run_stamp").read_bytes() != earlier["run_stamp"]
