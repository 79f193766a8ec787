"""What was loaded, replaced since: a run database whose results a later run
replaced refuses every step on its handle before any work, naming the
directory and saying that post_load_db loads it again (the same run's results
moved back into place still count as the loaded ones); an engine whose
annotation directory was rebuilt since it loaded it refuses to run rather
than read the new build's region tables beside its own index."""
import itertools
import os
import shutil
import subprocess
import sys
import threading

import pytest

import quilvane_core as q
from other_users import as_user, compiled_shim, shared_folders
from run_helpers import RUN_GTF, build_annotation, run_engine, write_bam, write_gtf
from side_outputs_helpers import RUN_CHILD, wait_for
from test_post_hyper_fits import sample_reads


@pytest.fixture(scope="module")
def two_runs(tmp_path_factory):
    base = tmp_path_factory.mktemp("replaced_results")
    annot = build_annotation(base)
    first = write_bam(base / "first.bam", sample_reads(5, 400))
    second = write_bam(base / "second.bam", sample_reads(9, 250))
    return annot, first, second


def folder_listing(directory):
    return sorted(os.listdir(directory))


# Each step as a call on the handle with its outputs inside the results.
STEPS = {
    "post_summarize": lambda h, res: q.post_summarize(h, str(res / "st")),
    "post_abundance": lambda h, res: q.post_abundance(h, str(res / "ab"), "b"),
    "post_hyper_fits": lambda h, res: q.post_hyper_fits(h, str(res / "f6")),
    "post_filter": lambda h, res: q.post_filter(h, str(res / "wl.txt")),
    "post_split_annotated_forms": lambda h, res: q.post_split_annotated_forms(h),
}


def test_a_step_on_results_replaced_since_the_load_refuses_before_any_work(two_runs, tmp_path):
    annot, first, second = two_runs
    res = tmp_path / "res"
    run_engine(annot, res, [(first, "a")])
    handle = q.post_load_db(annot, str(res))
    try:
        run_engine(annot, res, [(second, "a")])
        listing = folder_listing(res)
        for name, step in STEPS.items():
            with pytest.raises(RuntimeError) as refused:
                step(handle, res)
            message = str(refused.value)
            assert f"results directory {res} was replaced since post_load_db loaded it" in message, (name, message)
            assert "post_load_db loads it again" in message, (name, message)
            assert folder_listing(res) == listing, name
        # Loaded again, the steps take the results there now.
        fresh = q.post_load_db(annot, str(res))
        try:
            q.post_summarize(fresh, str(res / "st"))
        finally:
            q.post_free_db(fresh)

        # The run's own results copied away and back hold its stamp: the
        # handle loaded from them goes on.
        q.post_free_db(handle)
        handle = q.post_load_db(annot, str(res))
        shutil.copytree(res, tmp_path / "copy")
        shutil.rmtree(res)
        os.rename(tmp_path / "copy", res)
        q.post_summarize(handle, str(res / "st2"))
        assert any(entry.startswith("st2") for entry in os.listdir(res))
    finally:
        q.post_free_db(handle)


def test_results_a_run_made_where_the_load_found_none_are_a_replacement(two_runs, tmp_path):
    annot, first, _ = two_runs
    res = tmp_path / "res"
    handle = q.post_load_db(annot, str(res))
    try:
        # A folder made by hand for the outputs holds no run's results.
        os.mkdir(res)
        q.post_summarize(handle, str(res / "mine"))
        run_engine(annot, res, [(first, "a")])
        listing = folder_listing(res)
        with pytest.raises(RuntimeError, match="was replaced since post_load_db loaded it"):
            q.post_summarize(handle, str(res / "st"))
        assert folder_listing(res) == listing
    finally:
        q.post_free_db(handle)


def test_an_engine_whose_annotation_was_rebuilt_since_it_loaded_refuses_to_run(two_runs, tmp_path):
    _, first, _ = two_runs
    annot = build_annotation(tmp_path)
    engine = q.QuilvaneEngine(annot, {"clustering": True}, str(tmp_path / "res"))
    # The same annotation without its second gene, built into its place.
    smaller = [line for line in RUN_GTF if 'gene_id "GB"' not in line]
    q.init_from_gtf(write_gtf(tmp_path, smaller, name="smaller.gtf"), "build1", "run_test", annot)
    with pytest.raises(RuntimeError) as refused:
        engine.run([(first, "a")])
    message = str(refused.value)
    assert f"annotation directory {annot} was replaced since this engine loaded it" in message, message
    assert "a new QuilvaneEngine loads it again" in message, message
    assert not (tmp_path / "res" / "observed.parquet").exists()
    # A new engine runs on the annotation there now.
    q.QuilvaneEngine(annot, {"clustering": True}, str(tmp_path / "res")).run([(first, "a")])
    assert (tmp_path / "res" / "observed.parquet").exists()


def test_loads_and_fits_beside_runs_replacing_their_results_read_one_run_or_say_it_was_replaced(two_runs, tmp_path):
    # Runs into res alternate two datasets while a database is loaded from
    # res and two threads fit its reads into res/f6: every load reads one
    # run whole, and a fit either finishes or fails saying that the results
    # were replaced, never naming a file as damaged or missing.
    annot, first, second = two_runs
    res = tmp_path / "res"
    run_engine(annot, res, [(first, "a")])
    stop = threading.Event()
    run_errors = []

    def runs():
        for i in itertools.count():
            if stop.is_set():
                return
            try:
                run_engine(annot, res, [((second, first)[i % 2], "a")])
            except RuntimeError as error:
                run_errors.append(str(error))

    runner = threading.Thread(target=runs)
    runner.start()
    faults = []
    try:
        for _ in range(25):
            try:
                handle = q.post_load_db(annot, str(res))
            except RuntimeError as error:
                faults.append(f"load: {error}")
                continue
            try:
                def fit():
                    try:
                        q.post_hyper_fits(handle, str(res / "f6"))
                    except RuntimeError as error:
                        if "was replaced since post_load_db loaded it" not in str(error):
                            faults.append(f"fit: {error}")

                fits = [threading.Thread(target=fit) for _ in range(2)]
                for thread in fits:
                    thread.start()
                for thread in fits:
                    thread.join()
            finally:
                q.post_free_db(handle)
    finally:
        stop.set()
        runner.join()
    assert not faults, faults[:3]


# Stands in for the C library in a child step: once PAUSED names a file to
# make, the process stops (once, for at most a minute) until GO exists,
# right after it stats the path PAUSE_AFTER_STAT_OF (the step's first look
# at its results), or right before it opens a path ending in
# PAUSE_BEFORE_OPEN_OF.
PAUSE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int paused = 0;

static void pause_here(void) {
  const char* mark = getenv("PAUSED");
  const char* go = getenv("GO");
  if (mark == NULL || go == NULL || paused) return;
  paused = 1;
  int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  close(real_open(mark, O_WRONLY | O_CREAT, 0600));
  for (int i = 0; i < 6000 && access(go, F_OK) != 0; ++i) usleep(10000);
}

static void after_stat(const char* path) {
  const char* at = getenv("PAUSE_AFTER_STAT_OF");
  if (at != NULL && path != NULL && strcmp(path, at) == 0) pause_here();
}

static void before_open(const char* path) {
  const char* end = getenv("PAUSE_BEFORE_OPEN_OF");
  if (end == NULL || path == NULL) return;
  size_t a = strlen(path), b = strlen(end);
  if (a >= b && strcmp(path + a - b, end) == 0) pause_here();
}

int stat(const char* path, struct stat* info) {
  int (*real)(const char*, struct stat*) = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat");
  int result = real(path, info);
  after_stat(path);
  return result;
}

int stat64(const char* path, struct stat64* info) {
  int (*real)(const char*, struct stat64*) = (int (*)(const char*, struct stat64*))dlsym(RTLD_NEXT, "stat64");
  int result = real(path, info);
  after_stat(path);
  return result;
}

#define OPEN_WRAPPER(NAME)                                                              \
  int NAME(const char* path, int flags, ...) {                                          \
    mode_t mode = 0;                                                                    \
    if (flags & (O_CREAT | O_TMPFILE)) {                                                \
      va_list arguments;                                                                \
      va_start(arguments, flags);                                                       \
      mode = va_arg(arguments, int);                                                    \
      va_end(arguments);                                                                \
    }                                                                                   \
    before_open(path);                                                                  \
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #NAME); \
    return real(path, flags, mode);                                                     \
  }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
"""

# A step in a child process on a database loaded before the pause is set;
# prints "DONE" or "REFUSED {message}".
STEP_CHILD = """
import os, sys
import quilvane_core as q
annot, res, other, call, pause_variable, pause_value = sys.argv[1:7]
h = q.post_load_db(annot, res)
os.environ[pause_variable] = pause_value
try:
    exec(call)
    print("DONE")
except RuntimeError as error:
    print("REFUSED", str(error).replace("\\n", " "))
"""


@pytest.fixture(scope="module")
def pause_shim(tmp_path_factory):
    return compiled_shim(tmp_path_factory.mktemp("pause_shim"), PAUSE_SHIM)


def step_paused_while_a_run_replaces_its_results(annot, res, other, call, pause, replace, shim, marks):
    """Runs `call` in a child on a database loaded from `res`, pauses it at
    `pause` (variable, value) while `replace()` runs here, and returns what
    the child printed."""
    env = dict(os.environ, LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim])),
               PAUSED=str(marks / "PAUSED"), GO=str(marks / "GO"))
    child = subprocess.Popen([sys.executable, "-c", STEP_CHILD, annot, str(res), str(other), call, *pause],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        wait_for(lambda: (marks / "PAUSED").exists() or child.poll() is not None, timeout=120)
        assert child.poll() is None, child.communicate()
        replace()
        (marks / "GO").touch()
        out, err = child.communicate(timeout=120)
    finally:
        (marks / "GO").touch()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-3000:]
    return out.strip().splitlines()[-1]


# Steps writing into the results they were loaded from.
STEPS_INTO_RESULTS = {
    "post_summarize": 'q.post_summarize(h, res + "/st")',
    "post_abundance": 'q.post_abundance(h, res + "/ab", "b")',
    "post_hyper_fits": 'q.post_hyper_fits(h, res + "/f6")',
    "post_filter": 'q.post_filter(h, res + "/wl.txt")',
    "post_gtf": 'q.post_gtf(h, res + "/g", "b")',
}


@pytest.mark.parametrize("name", STEPS_INTO_RESULTS)
def test_results_replaced_between_a_steps_first_check_and_its_locks_are_refused_untouched(
        two_runs, pause_shim, tmp_path, name):
    # The step is paused right after its first look at the results, which
    # still finds the loaded ones; a run replaces them there, and the step
    # must then refuse rather than write the loaded tables into them.
    annot, first, second = two_runs
    res = tmp_path / "res"
    run_engine(annot, res, [(first, "a")])
    marks = tmp_path / "marks"
    marks.mkdir()
    listing = []

    def replace():
        run_engine(annot, res, [(second, "a")])
        listing.extend(folder_listing(res))

    outcome = step_paused_while_a_run_replaces_its_results(
        annot, res, tmp_path, STEPS_INTO_RESULTS[name], ("PAUSE_AFTER_STAT_OF", str(res)), replace, pause_shim,
        marks)
    assert outcome.startswith("REFUSED"), outcome
    assert f"results directory {res} was replaced since post_load_db loaded it" in outcome, outcome
    assert "post_load_db loads it again" in outcome, outcome
    assert folder_listing(res) == listing


def renamed_reads(reads, prefix):
    return [dict(read, name=prefix + read["name"]) for read in reads]


@pytest.mark.parametrize("call", [
    'q.post_read_annot(h, other + "/ra", "b")',
    'q.post_hyper_fits(h, other + "/f6")',
])
def test_results_replaced_while_a_step_reads_observed_reads_are_refused_as_replaced(
        two_runs, pause_shim, tmp_path, call):
    # The same reads under other names: observed.parquet of the next run has
    # the loaded number of rows, so only the version read tells them apart.
    annot, _, _ = two_runs
    reads = sample_reads(5, 400)
    first = write_bam(tmp_path / "first.bam", renamed_reads(reads, "x"))
    second = write_bam(tmp_path / "second.bam", renamed_reads(reads, "y"))
    res = tmp_path / "res"
    other = tmp_path / "elsewhere"
    other.mkdir()
    run_engine(annot, res, [(first, "a")])
    marks = tmp_path / "marks"
    marks.mkdir()
    outcome = step_paused_while_a_run_replaces_its_results(
        annot, res, other, call, ("PAUSE_BEFORE_OPEN_OF", "/observed.parquet"),
        lambda: run_engine(annot, res, [(second, "a")]), pause_shim, marks)
    assert outcome.startswith("REFUSED"), outcome
    assert f"results directory {res} was replaced since post_load_db loaded it" in outcome, outcome
    assert os.listdir(other) == []


def test_a_step_writing_elsewhere_holds_its_results_until_it_ends(two_runs, tmp_path):
    # The step reads its results to the end: a run into them, started while
    # the step is paused at the rename of its output, waits for it, and the
    # step ends with its summary written.
    from test_run_and_pruning_together import PAUSE_SHIM as RENAME_PAUSE_SHIM
    annot, first, second = two_runs
    res = tmp_path / "res"
    other = tmp_path / "elsewhere"
    other.mkdir()
    run_engine(annot, res, [(first, "a")])
    (tmp_path / "shim").mkdir()
    shim = compiled_shim(tmp_path / "shim", RENAME_PAUSE_SHIM)
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim]))
    marks = {name: str(tmp_path / name) for name in ("PAUSED", "GO", "LOCK_WAITED")}
    step = subprocess.Popen(
        [sys.executable, "-c", STEP_CHILD, annot, str(res), str(other), 'q.post_summarize(h, other + "/st")',
         "UNUSED", ""], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, LD_PRELOAD=preload, PAUSE_AT_RENAME_OF="st_quilvane_summary.tsv",
                 PAUSED=marks["PAUSED"], GO=marks["GO"]))
    run = None
    try:
        wait_for(lambda: os.path.exists(marks["PAUSED"]) or step.poll() is not None, timeout=120)
        assert step.poll() is None, step.communicate()
        run = subprocess.Popen([sys.executable, "-c", RUN_CHILD, annot, str(res), second, "{}"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, LD_PRELOAD=preload, LOCK_WAITED=marks["LOCK_WAITED"]))
        # The run either waits for the step's hold or (wrongly) completes.
        wait_for(lambda: os.path.exists(marks["LOCK_WAITED"]) or run.poll() is not None, timeout=120)
        open(marks["GO"], "w").close()
        step_out, step_err = step.communicate(timeout=120)
        run_out, run_err = run.communicate(timeout=300)
    finally:
        open(marks["GO"], "w").close()
        for child in (step, run):
            if child is not None and child.poll() is None:
                child.kill()
                child.wait()
    assert step_out.strip().splitlines()[-1:] == ["DONE"], (step_out, step_err[-3000:])
    assert run.returncode == 0 and "RUN FINISHED" in run_out, run_err[-3000:]
    assert os.path.exists(marks["LOCK_WAITED"])
    assert os.listdir(other) == ["st_quilvane_summary.tsv"]


def test_a_user_who_may_only_read_the_results_runs_steps_writing_elsewhere(two_runs):
    # Their hold of the results is none (they may not write them), and the
    # steps go on all the same.
    annot, first, _ = two_runs
    with shared_folders("qv_readonly_results") as (root_only, theirs):
        base = os.path.dirname(root_only)
        res = os.path.join(base, "res")
        run_engine(annot, res, [(first, "a")])
        shared_annot = os.path.join(base, "annot")
        shutil.copytree(annot, shared_annot)
        for directory in (res, shared_annot):
            subprocess.run(["chmod", "-R", "a+rX,go-w", directory], check=True)

        def steps():
            handle = q.post_load_db(shared_annot, res)
            q.post_summarize(handle, os.path.join(theirs, "st"))
            q.post_hyper_fits(handle, os.path.join(theirs, "f6"))
            q.post_free_db(handle)

        as_user(steps)
        assert "st_quilvane_summary.tsv" in os.listdir(theirs)
        assert "f6" in os.listdir(theirs)
