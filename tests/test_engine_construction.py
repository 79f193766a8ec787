"""QuilvaneEngine over annotation directories written by init_from_gtf: the
load's progress lines, failures of construction, clustering switches and the
argument checks of run."""
import os
import re

import pytest

import quilvane_core as q
from init_from_gtf_helpers import SMALL_GTF, write_gtf


@pytest.fixture
def annot_dir(tmp_path):
    gtf = write_gtf(tmp_path, SMALL_GTF)
    out = tmp_path / "annot"
    q.init_from_gtf(gtf, "GRCh38", "test", str(out))
    return out


def construct(annot_dir, config, capfd=None):
    if capfd is not None:
        capfd.readouterr()
    engine = q.QuilvaneEngine(str(annot_dir), config, str(annot_dir.parent / "results"))
    return engine


def test_full_directory_loads_with_its_progress_lines(annot_dir, capfd):
    engine = construct(annot_dir, {}, capfd)
    assert type(engine) is q.QuilvaneEngine
    err = capfd.readouterr().err
    lines = [line for line in err.splitlines() if not line.startswith("[20")]
    assert re.fullmatch(r"\[Quilvane\] Annotation hypergraph: (\d+) hyperedges \(\1 chains from hyperedges\.parquet\)",
                        lines[0])
    assert re.fullmatch(r"\[Quilvane\] Built transcript trees \(\d+ multi-exon, \d+ mono-exon\)", lines[1])
    assert re.fullmatch(r"\[Quilvane\] Loaded counters: genes=\d+, transcripts=\d+, vertices=\d+, edges=\d+", lines[2])
    assert lines[3] == ("[Quilvane] Approximate chain assignment enabled (tolerance 50 bp, chain-first, "
                        "annotated sites locked)")
    assert re.fullmatch(r"\[Quilvane\] Consistency-based assignment: \d+ annotated multi-exon chains indexed "
                        r"\(unique-parent ISM BelowNovelFloor, nested FSM ambiguity off\)", lines[4])
    assert "[Quilvane] Built gene interval tree" in err


@pytest.mark.parametrize("missing,absent_line", [
    ("genes.parquet", "Built gene interval tree"),
    ("counters.json", "Loaded counters"),
    ("hyperedges.parquet", None),
])
def test_optional_files_may_be_missing(annot_dir, capfd, missing, absent_line):
    os.remove(annot_dir / missing)
    construct(annot_dir, {"approx_chain_tolerance": 0, "assign_unique_ism": "off", "nested_fsm_ambiguous": True},
              capfd)
    err = capfd.readouterr().err
    assert "Approximate chain assignment" not in err
    assert "(unique-parent ISM Off, nested FSM ambiguity on)" in err
    if absent_line:
        assert absent_line not in err
    else:
        assert re.search(r"Annotation hypergraph: [1-9]\d* hyperedges \(0 chains from hyperedges\.parquet\)", err)


def test_a_broken_directory_creates_no_engine(annot_dir):
    os.remove(annot_dir / "edges.parquet")
    with pytest.raises(RuntimeError, match=r"^IO error: "):
        construct(annot_dir, {})
    with pytest.raises(RuntimeError):
        construct(annot_dir.parent / "no_such_dir", {})


def test_small_rna_needs_gene_annotations(annot_dir, capfd):
    construct(annot_dir, {"small_rna": True}, capfd)
    assert "[Quilvane] Small-RNA rule: " in capfd.readouterr().err
    os.remove(annot_dir / "gene_annotations.parquet")
    construct(annot_dir, {})  # not opened without the rule
    with pytest.raises(RuntimeError):
        construct(annot_dir, {"small_rna": True})


def test_genome_and_junction_keys(annot_dir, tmp_path, capfd):
    construct(annot_dir, {"genome_fasta": str(tmp_path / "not_opened_here.fa"), "sj_files": []})
    capfd.readouterr()
    with pytest.raises(TypeError, match=r"^'NoneType' object cannot be converted to 'str'$"):
        construct(annot_dir, {"genome_fasta": None})
    assert "Annotation hypergraph" in capfd.readouterr().err  # refused only after the load
    with pytest.raises(TypeError, match=r"^a str is not accepted as a list of texts$"):
        construct(annot_dir, {"sj_files": "a.tab"})
    with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'str'$"):
        construct(annot_dir, {"sj_files": [5]})
    with pytest.raises(RuntimeError, match=r"^IO error: "):
        construct(annot_dir, {"sj_files": [str(tmp_path / "missing.tab")]})
    table = tmp_path / "sj.tab"
    table.write_text("chr1\t1101\t1199\t1\t1\t1\t10\t0\t30\n")
    construct(annot_dir, {"sj_files": (str(table),)})


CLUSTERING_OK = [
    {"clustering": False, "cluster_window": "never converted"},
    {"gaussian_std": "not converted without a switch"},
    {"tss_tes_distance": 40},
    {"clustering": True},
    {"clustering": True, "gaussian_std": 2, "cage_peaks_file": "peaks.bed"},
    {"clustering": True, "gaussian_std": 0.01, "cage_window": 0, "tss_tes_distance": 0, "reference_end_window": 0},
    # windows that mean something at 0 or below stay accepted
    {"clustering": True, "tss_peak_window": -1, "merge_distance": -5, "satellite_absorption_distance": -1,
     "annotated_tes_polya_window": -1},
]
CLUSTERING_BAD = [
    ({"clustering": 1}, TypeError, r"^'int' object cannot be converted to 'bool'$"),
    ({"cluster_window": None}, TypeError, r"^(?!argument)"),
    ({"clustering": True, "merge_distance": 2.5}, TypeError, r"^(?!argument)"),
    ({"clustering": True, "cage_peaks_file": None}, TypeError, r"^'NoneType' object cannot be converted to 'str'$"),
    ({"cluster_extent_cutoff": 1, "min_cluster_reads": -1}, OverflowError, r"^(?!argument)"),
    ({"clustering": True, "gaussian_std": 0.0}, ValueError, r"^gaussian_std must be a finite number above 0$"),
    ({"clustering": True, "gaussian_std": -1.0}, ValueError, r"^gaussian_std must be a finite number above 0$"),
    ({"clustering": True, "gaussian_std": float("nan")}, ValueError, r"^gaussian_std must be a finite number above 0$"),
    ({"clustering": True, "gaussian_std": float("inf")}, ValueError, r"^gaussian_std must be a finite number above 0$"),
    ({"clustering": True, "cage_window": -1}, ValueError, r"^cage_window must be nonnegative$"),
    ({"tss_tes_distance": -1}, ValueError, r"^tss_tes_distance must be nonnegative$"),
    ({"clustering": True, "reference_end_window": -25}, ValueError, r"^reference_end_window must be nonnegative$"),
]


def test_clustering_switches(annot_dir):
    for config in CLUSTERING_OK:
        construct(annot_dir, config)
    for config, exception, pattern in CLUSTERING_BAD:
        with pytest.raises(exception) as info:
            construct(annot_dir, config)
        assert type(info.value) is exception
        assert re.search(pattern, str(info.value)), (config, str(info.value))


def test_run_arguments(annot_dir):
    engine = construct(annot_dir, {})
    cases = [
        (lambda: engine.run((("a.bam", "d"),)), TypeError,
         r"^argument 'bam_configs': 'tuple' object cannot be converted to 'list'$"),
        (lambda: engine.run([["a.bam", "d"]]), TypeError, r"^'list' object cannot be converted to 'tuple'$"),
        (lambda: engine.run([("a.bam", "d", "x")]), ValueError,
         r"^expected tuple of length 2, but got tuple of length 3$"),
        (lambda: engine.run([("a.bam", 5)]), TypeError, r"^'int' object cannot be converted to 'str'$"),
        (lambda: engine.run(), TypeError,
         r"^QuilvaneEngine\.run\(\) missing 1 required positional argument: 'bam_configs'$"),
        (lambda: engine.run([], []), TypeError,
         r"^QuilvaneEngine\.run\(\) takes 1 positional arguments but 2 were given$"),
        (lambda: engine.run(bam_configs=[], other=1), TypeError,
         r"^QuilvaneEngine\.run\(\) got an unexpected keyword argument 'other'$"),
    ]
    for call, exception, pattern in cases:
        with pytest.raises(exception) as info:
            call()
        assert type(info.value) is exception
        assert re.search(pattern, str(info.value)), str(info.value)


def test_verbosity_zero_silences_later_info_records(annot_dir, run_python):
    code = f"""
        import quilvane_core as q
        q.QuilvaneEngine({str(annot_dir)!r}, {{"verbosity": 0}}, {str(annot_dir.parent / 'r')!r})
        import sys
        sys.stderr.write("---\\n"); sys.stderr.flush()
        q.init_from_gtf({str(annot_dir.parent / 'annotation.gtf')!r}, "b", "n", {str(annot_dir.parent / 'again')!r})
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    after = result.stderr.split("---\n", 1)[1]
    assert "[Quilvane] Reading GTF" not in after  # an info record
    assert "INFO" not in after
    assert "[Quilvane]   Parsed " in after  # progress lines are written whatever the level
