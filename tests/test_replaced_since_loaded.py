"""What was loaded, replaced since: a run database whose results a later run
replaced refuses every step on its handle before any work, naming the
directory and saying that post_load_db loads it again (the same run's results
moved back into place still count as the loaded ones); an engine whose
annotation directory was rebuilt since it loaded it refuses to run rather
than read the new build's region tables beside its own index."""
import itertools
import os
import shutil
import threading

import pytest

import quilvane_core as q
from run_helpers import RUN_GTF, build_annotation, run_engine, write_bam, write_gtf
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
