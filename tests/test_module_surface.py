"""The module as Python sees it: names, docstrings, signatures, import rules."""
import inspect
import pathlib
import re

import pytest

import quilvane_core as q

FUNCTION_NAMES = [
    "init_from_gtf", "version", "post_load_db", "post_hyper_fits", "post_free_db",
    "post_split_annotated_forms", "post_reclaim_annotated_records", "post_summarize",
    "post_filter", "post_abundance", "align_reads", "post_fusions", "post_hypergraph",
    "post_gtf", "post_read_annot", "post_prune_clusters",
]


def test_all_lists_the_class_then_the_sixteen_functions_in_order():
    assert q.__all__ == ["QuilvaneEngine"] + FUNCTION_NAMES
    for name in q.__all__:
        assert hasattr(q, name)
    assert q.__doc__.startswith("Python module definition.\n\n")


def test_version():
    assert q.version() == "1.0.0"
    with pytest.raises(TypeError):
        q.version(1)


SIGNATURES = {
    "init_from_gtf": "(gtf_path, genome_build, annot_name, output_dir, min_length=0)",
    "version": "()",
    "post_load_db": "(annot_dir, results_dir)",
    "post_hyper_fits": "(handle, out_path, tol=10, slack=20, end_slack=100, end_bin=20)",
    "post_free_db": "(handle)",
    "post_split_annotated_forms": "(handle, known_end_snap=25, known_end_max_extension=25, "
    "known_end_extension_min_fraction=0.5)",
    "post_reclaim_annotated_records": "(handle, whitelist_file)",
    "post_summarize": "(handle, output_prefix)",
    "post_abundance": "(handle, output_prefix, genome_build, whitelist_file=None, "
    "quant_requires_end_support=True, max_frac_a=0.35, frac_a_annotated_end_window=30, "
    "quant_reassign=False, quant_partial_reads=False, quant_hypergraph=True)",
    "align_reads": '(genome, jobs, preset="splice", k=None, forward_only=False, secondary=False, md=True, '
    "splice_scores=None, splice_score_scale=0.7, junc_bed=None, copy_comment=False, index_out=None, "
    "threads=8, sort=True, tmp_dir=None, sort_mem_gb=4.0)",
    "post_fusions": "(handle, output_prefix, min_reads=2, min_reads_intraexonic=4, min_mapq=20, "
    "readthrough_distance=1000000, min_fraction=0.01, max_partners=3, single_dataset_min_reads=5, "
    "foldback_min_reads=5, foldback_gap=1000, hub_dominance=20.0, hub_dominance_min_reads=10, "
    "genome_fasta=None, rescue_bams=None, pseudogene_partners=True, unnamed_partners=True, "
    "min_reads_unnamed=5, min_reads_unnamed_intraexonic=10)",
    "post_hypergraph": "(handle, output_prefix, whitelist_file=None, min_reads=20.0)",
    "post_gtf": "(handle, output_prefix, genome_build, whitelist_file=None, observed_only=False, "
    "known_end_snap=25, known_end_max_extension=25, known_end_extension_min_fraction=0.5, "
    "known_ends_as_annotated=False)",
    "post_read_annot": "(handle, output_prefix, genome_build, whitelist_file=None, split_unsupported=False, "
    "max_frac_a=0.35, frac_a_annotated_end_window=30, emit_tsv=True)",
    "post_prune_clusters": "(handle, whitelist_file)",
}

DOCS = {
    "init_from_gtf": "Build the reference index from a GTF file.",
    "version": "Get version string.",
    "post_free_db": "Free a PostDB handle. Must be called after all post-processing is done.",
    "post_gtf": "Write the GTF (step 4). Returns its path.",
    "post_prune_clusters": "Prune the cluster BED files by the whitelist (step 6).",
    "post_fusions": "Call fusions from the chimeric-read segments kept during annotation.\n"
    "Returns (TSV path, candidates listed, candidates passing).",
    "post_load_db": "Load the annotation and results directories into a PostDB handle, which is\n"
    "passed to the other post_* functions and freed with post_free_db().",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signatures(name):
    assert getattr(q, name).__text_signature__ == SIGNATURES[name]


@pytest.mark.parametrize("name", sorted(DOCS))
def test_docstrings(name):
    # the description comes first, word for word; the guide to the pages follows it
    assert getattr(q, name).__doc__.startswith(DOCS[name] + "\n\n")


DOCS_DIR = pathlib.Path(__file__).resolve().parent.parent / "docs"


def public_callables():
    return [*((name, getattr(q, name)) for name in q.__all__), ("QuilvaneEngine.run", q.QuilvaneEngine.run)]


@pytest.mark.parametrize("name, function", public_callables(), ids=[name for name, _ in public_callables()])
def test_help_names_the_pages_that_describe_the_arguments_and_outputs(name, function):
    doc = function.__doc__
    reference = (DOCS_DIR / "reference.md").read_text()
    assert f"docs/reference.md, section `{name}`" in doc, doc
    assert re.search(rf"^## `{re.escape(name)}`$", reference, re.M), name
    for page in re.findall(r"docs/(\w+\.md)", doc):
        assert (DOCS_DIR / page).is_file(), page
    assert "share/doc/quilvane_core" in doc
    if name.startswith("post_") and name not in ("post_load_db", "post_free_db", "post_split_annotated_forms"):
        assert "the files written: docs/output_files_post.md" in doc, doc


def test_the_module_help_lists_every_callable_and_the_pages():
    doc = q.__doc__
    for name in q.__all__:
        assert re.search(rf"\b{name}\b", doc), name
    for page in ("reference.md", "configuration.md", "output_files_run.md", "output_files_post.md"):
        assert f"docs/{page}" in doc and (DOCS_DIR / page).is_file()


def test_post_filter_signature_lists_54_optional_parameters():
    params = inspect.signature(q.post_filter).parameters
    names = list(params)
    assert names[:2] == ["handle", "output_file"]
    assert len(names) == 56
    assert names[-1] == "pool_datasets"
    assert params["max_frac_a"].default == 0.35
    assert params["sibling_edits"].default is True
    assert params["junction_sj_files"].default is None
    assert "admission_by_class=[]" in q.post_filter.__text_signature__


def test_engine_class():
    cls = q.QuilvaneEngine
    assert cls.__module__ == "builtins"
    assert cls.__name__ == "QuilvaneEngine"
    assert cls.__text_signature__ == "(annot_dir, config, output_dir)"
    assert cls.__doc__.startswith("Python-visible QuilvaneEngine wrapper.\n\n")
    assert "the configuration keys: docs/configuration.md" in cls.__doc__
    assert cls.run.__text_signature__ == "($self, bam_configs)"
    assert cls.run.__doc__.startswith(
        "Run the Quilvane pipeline on one or more BAM files. `bam_configs` is a list of "
        "(bam_path, dataset_name)\ntuples. Returns a dict with the status of the run.\n\n"
    )


def test_reimport_returns_the_same_module(run_python):
    result = run_python(
        """
        import sys
        import quilvane_core as first
        del sys.modules["quilvane_core"]
        import quilvane_core as second
        assert first is second
        assert second.__all__[0] == "QuilvaneEngine" and len(second.__all__) == 17
        print("same")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "same"


def test_import_into_a_second_interpreter_is_refused(run_python):
    result = run_python(
        """
        import quilvane_core
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import quilvane_core")
        except Exception as error:
            print(type(error).__name__, error)
        else:
            print("imported")
        """
    )
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert "sub-interpreters" in result.stdout


def test_import_touches_no_file_and_prints_nothing(run_python):
    result = run_python("import quilvane_core")
    assert result.returncode == 0
    assert result.stderr == ""
