"""Argument matching and conversion of every entry (messages, kinds, order)."""
import collections
import os
import pathlib
import re
import types

import numpy
import pytest

import quilvane_core as q

# A case whose arguments convert reaches the work, which fails on the made-up
# paths and handles with RuntimeError.
CONVERTED = ""

E = q.QuilvaneEngine


CASES = [
    # (id, call, exception, message pattern)
    ("path object", lambda: q.init_from_gtf(pathlib.Path("a.gtf"), "b", "n", "o"),
     TypeError, r"^argument 'gtf_path': 'PosixPath' object cannot be converted to 'str'$"),
    ("path as str works", lambda: q.init_from_gtf(str(pathlib.Path("a.gtf")), "b", "n", "o", -5),
     RuntimeError, CONVERTED),
    ("bool given 1", lambda: q.post_abundance(1, "p", "b", quant_reassign=1),
     TypeError, r"^argument 'quant_reassign': 'int' object cannot be converted to 'bool'$"),
    ("bool given 0", lambda: q.post_gtf(1, "p", "b", None, 0),
     TypeError, r"^argument 'observed_only': "),
    ("numpy bool accepted", lambda: q.post_abundance(1, "p", "b", quant_reassign=numpy.bool_(True)),
     RuntimeError, CONVERTED),
    ("True accepted", lambda: q.post_read_annot(1, "p", "b", emit_tsv=False), RuntimeError, CONVERTED),
    ("float for int64", lambda: q.post_hyper_fits(1, "o", tol=5.0),
     TypeError, r"^argument 'tol': 'float' object cannot be interpreted as an integer$"),
    ("int for float64", lambda: q.post_split_annotated_forms(1, known_end_extension_min_fraction=5),
     RuntimeError, CONVERTED),
    ("str for float64", lambda: q.post_hypergraph(1, "p", None, "x"), TypeError, r"^argument 'min_reads': "),
    ("int64 beyond 64 bits", lambda: q.post_hyper_fits(1, "o", slack=2**70), OverflowError, r"^(?!argument)"),
    ("negative handle", lambda: q.post_free_db(-1), OverflowError, r"^(?!argument)"),
    ("handle given a str", lambda: q.post_summarize("1", "p"), TypeError, r"^argument 'handle': "),
    ("uint8 too large", lambda: q.post_fusions(1, "p", min_mapq=300),
     OverflowError, r"^number too large to fit in target type$"),
    ("uint8 too small", lambda: q.post_fusions(1, "p", min_mapq=-1),
     OverflowError, r"^number too small to fit in target type$"),
    ("uint8 edge accepted", lambda: q.post_fusions(1, "p", min_mapq=255), RuntimeError, CONVERTED),
    ("uint8 edge refused", lambda: q.post_fusions(1, "p", min_mapq=256), OverflowError, "too large"),
    ("uint64 negative", lambda: q.post_fusions(1, "p", min_reads=-1), OverflowError, r"^(?!argument)"),
    ("negative distances accepted",
     lambda: q.post_fusions(1, "p", readthrough_distance=-5, foldback_gap=-1), RuntimeError, CONVERTED),
    ("rescue pair of wrong size", lambda: q.post_fusions(1, "p", rescue_bams=[("a", "b", "c")]),
     ValueError, r"^expected tuple of length 2, but got tuple of length 3$"),
    ("int32 too large", lambda: q.align_reads("g", [], k=2147483648),
     OverflowError, r"^number too large to fit in target type$"),
    ("int32 too small", lambda: q.align_reads("g", [], k=-2147483649),
     OverflowError, r"^number too small to fit in target type$"),
    ("preset None", lambda: q.align_reads("g", [], preset=None), TypeError, r"^argument 'preset': "),
    ("threads negative", lambda: q.align_reads("g", [], threads=-1), OverflowError, r"^(?!argument)"),
    ("jobs items as lists", lambda: q.align_reads("g", [["r.fq", "o.bam"]]),
     TypeError, r"^argument 'jobs': 'list' object cannot be converted to 'tuple'$"),
    ("jobs item of three", lambda: q.align_reads("g", [("r.fq", "o.bam", "x")]),
     ValueError, r"^expected tuple of length 2, but got tuple of length 3$"),
    ("jobs item with a non-str", lambda: q.align_reads("g", [("r.fq", 5)]),
     TypeError, r"^argument 'jobs': 'int' object cannot be converted to 'str'$"),
    ("jobs as a str", lambda: q.align_reads("g", "r.fq"), TypeError, r"^argument 'jobs': .*str"),
    ("jobs as a tuple of tuples", lambda: q.align_reads("g", (("r", "o"),), k=None),
     RuntimeError, r"^Configuration error: cannot read the genome g$"),
    ("first bad argument wins", lambda: q.post_gtf(1, 5, 6), TypeError, r"^argument 'output_prefix': "),
    ("genome_build None", lambda: q.post_gtf(1, "p", None), TypeError, r"^argument 'genome_build': "),
    ("required whitelist None", lambda: q.post_prune_clusters(1, None), TypeError, r"^argument 'whitelist_file'"),
    ("optional whitelist None", lambda: q.post_abundance(1, "p", "b", None), RuntimeError, CONVERTED),
    ("text list given a str", lambda: q.post_filter(1, "o", junction_sj_files="a.tab"),
     TypeError, r"^argument 'junction_sj_files': a str is not accepted as a list of texts$"),
    ("text list given a generator", lambda: q.post_filter(1, "o", junction_sj_files=(x for x in ["a"])),
     TypeError, r"^argument 'junction_sj_files': 'generator' object cannot be converted to 'Sequence'$"),
    ("text list given a tuple", lambda: q.post_filter(1, "o", junction_sj_files=("a", "b")), RuntimeError, CONVERTED),
    ("text list given None", lambda: q.post_filter(1, "o", junction_sj_files=None), RuntimeError, CONVERTED),
    ("triples None", lambda: q.post_filter(1, "o", admission_by_class=None),
     TypeError, r"^argument 'admission_by_class': "),
    ("triples with ints", lambda: q.post_filter(1, "o", admission_by_class=[("nic", 1, 0)]), RuntimeError, CONVERTED),
    ("triples empty tuple", lambda: q.post_filter(1, "o", admission_by_class=()), RuntimeError, CONVERTED),
    ("triple of two", lambda: q.post_filter(1, "o", admission_by_class=[("nic", 1)]),
     ValueError, r"^expected tuple of length 3, but got tuple of length 2$"),
    ("triple with a text", lambda: q.post_filter(1, "o", admission_by_class=[("nic", "x", 0)]),
     TypeError, r"^argument 'admission_by_class': "),
    ("57 positional", lambda: q.post_filter(*([0] * 57)),
     TypeError, r"^post_filter\(\) takes from 2 to 56 positional arguments but 57 were given$"),
    ("float for int64 setting", lambda: q.post_filter(1, "o", min_count=5.0), TypeError, r"^argument 'min_count': "),
    ("int for float64 setting", lambda: q.post_filter(1, "o", start_min_llr=20), RuntimeError, CONVERTED),
    ("too many, no optional", lambda: q.post_summarize(1, "p", 3),
     TypeError, r"^post_summarize\(\) takes 2 positional arguments but 3 were given$"),
    ("one too many of one", lambda: q.post_free_db(1, 2),
     TypeError, r"^post_free_db\(\) takes 1 positional arguments but 2 were given$"),
    ("multiple values", lambda: q.post_gtf(1, "p", "b", handle=2),
     TypeError, r"^post_gtf\(\) got multiple values for argument 'handle'$"),
    ("unknown keyword", lambda: q.post_gtf(1, "p", "b", bogus=1),
     TypeError, r"^post_gtf\(\) got an unexpected keyword argument 'bogus'$"),
    ("missing one", lambda: q.post_summarize(1),
     TypeError, r"^post_summarize\(\) missing 1 required positional argument: 'output_prefix'$"),
    ("missing two", lambda: q.post_summarize(),
     TypeError, r"^post_summarize\(\) missing 2 required positional arguments: 'handle' and 'output_prefix'$"),
    ("missing three", lambda: q.post_gtf(),
     TypeError,
     r"^post_gtf\(\) missing 3 required positional arguments: 'handle', 'output_prefix', and 'genome_build'$"),
    ("missing by keyword", lambda: q.post_gtf(genome_build="b", handle=1),
     TypeError, r"^post_gtf\(\) missing 1 required positional argument: 'output_prefix'$"),
    ("keywords in any order", lambda: q.post_gtf(genome_build="b", output_prefix="p", handle=1),
     RuntimeError, CONVERTED),
    # the engine constructor
    ("engine four positional", lambda: E("a", {}, "o", 4),
     TypeError, r"^QuilvaneEngine\.__new__\(\) takes 3 positional arguments but 4 were given$"),
    ("engine two positional", lambda: E("a", {}),
     TypeError, r"^QuilvaneEngine\.__new__\(\) missing 1 required positional argument: 'output_dir'$"),
    ("engine mapping proxy", lambda: E("a", types.MappingProxyType({}), "o"),
     TypeError, r"^argument 'config': 'mappingproxy' object cannot be converted to 'dict'$"),
    ("engine path before config", lambda: E(pathlib.Path("a"), 5, "o"), TypeError, r"^argument 'annot_dir': "),
    ("engine ordered dict", lambda: E("a", collections.OrderedDict(), "o"), RuntimeError, CONVERTED),
    ("engine keywords", lambda: E(output_dir="o", config={}, annot_dir="a"), RuntimeError, CONVERTED),
]


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the work may create the made-up output paths


@pytest.mark.parametrize("call,exception,pattern", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_argument_cases(call, exception, pattern):
    with pytest.raises(exception) as info:
        call()
    assert type(info.value) is exception
    assert re.search(pattern, str(info.value)), str(info.value)


def test_all_filter_parameters_by_position():
    values = [0.35, 5, 0, False, False, 0, 0.0, False, False, None, None, None, 0, False, False, 50, 0.7, 0.005,
              30, 3, 0, False, 5, 0, 5, False, 0.3, False, True, 1.0, 0.5, 0.1, 0.05, 2, 50, 3, 0, 0.15, 3, True,
              False, 20.0, None, 0.6, 0.5, [], 0.6, 0.6, 0.1, 0.8, 0.6, 2, 0, False]
    assert len(values) == 54
    with pytest.raises(RuntimeError):
        q.post_filter(1, "o", *values)


def test_free_of_handle_zero_does_nothing():
    assert q.post_free_db(0) is None


def test_free_of_a_handle_that_is_not_live_is_refused():
    with pytest.raises(RuntimeError, match="not a loaded run database"):
        q.post_free_db(123456789)


def test_type_error_keeps_the_inner_cause():
    class Stubborn:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as error:
                raise TypeError("no index") from error

    with pytest.raises(TypeError) as info:
        q.post_hyper_fits(1, "o", tol=Stubborn())
    assert str(info.value) == "argument 'tol': no index"
    assert isinstance(info.value.__cause__, KeyError)


def post_float_parameters():
    """(function, parameter) for every float parameter of every post_* call."""
    import inspect
    out = []
    for name in sorted(n for n in dir(q) if n.startswith("post_")):
        for parameter in inspect.signature(getattr(q, name)).parameters.values():
            if isinstance(parameter.default, float):
                out.append((name, parameter.name))
    return out


FLOAT_PARAMETERS = post_float_parameters()
NON_FINITE = [float("nan"), float("inf"), float("-inf")]


@pytest.fixture(scope="module")
def loaded_db(tmp_path_factory):
    from filter_helpers import Run
    run = Run(tmp_path_factory.mktemp("db"))
    run.model(1, 10, [(1000, 1200), (2000, 2200)])
    run.read(1, count=3)
    handle = q.post_load_db(*run.write())
    yield handle
    q.post_free_db(handle)


def required_arguments(function, handle, out_dir):
    import inspect
    arguments = {}
    for parameter in inspect.signature(getattr(q, function)).parameters.values():
        if parameter.default is not inspect.Parameter.empty:
            continue
        arguments[parameter.name] = (handle if parameter.name == "handle" else
                                     "b" if parameter.name == "genome_build" else str(out_dir / "out"))
    return arguments


def test_every_post_float_parameter_is_found():
    assert len(FLOAT_PARAMETERS) >= 25
    assert ("post_filter", "admission_guard_tss_all") in FLOAT_PARAMETERS
    assert ("post_hypergraph", "min_reads") in FLOAT_PARAMETERS


@pytest.mark.parametrize("value", NON_FINITE, ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("function,parameter", FLOAT_PARAMETERS, ids=[f"{f}-{p}" for f, p in FLOAT_PARAMETERS])
def test_non_finite_post_floats_are_refused_before_any_work(function, parameter, value, loaded_db, tmp_path):
    out_dir = tmp_path / "out_dir"
    out_dir.mkdir()
    arguments = required_arguments(function, loaded_db, out_dir)
    arguments[parameter] = value
    with pytest.raises(ValueError) as info:
        getattr(q, function)(**arguments)
    assert str(info.value) == f"{parameter} must be a finite number"
    assert os.listdir(out_dir) == []


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("triples,refused", [
    ([("NIC", NAN, 0.5)], True),
    ([("NIC", -INF, 0.5)], True),
    ([("NNC", 0.9, 0.5), ("NIC", 0.5, NAN)], True),
    ([("NIC", 0.5, INF)], True),
    ([("NIC", INF, INF)], True),
    ([("NIC", INF, 0.0)], False),  # an add threshold of +infinity: never added
])
def test_class_thresholds_take_infinity_only_as_a_never_reached_add(triples, refused, loaded_db, tmp_path):
    out = tmp_path / "wl.txt"
    if refused:
        with pytest.raises(ValueError, match="^admission_by_class must be a finite number$"):
            q.post_filter(loaded_db, str(out), admission_by_class=triples)
        assert not out.exists()
    else:
        assert q.post_filter(loaded_db, str(out), admission_by_class=triples) == str(out)


def test_align_reads_keeps_its_own_reading_of_non_finite_numbers():
    # sort_mem_gb NaN takes the smallest sort budget; the call reaches the work
    with pytest.raises(RuntimeError, match="cannot read the genome"):
        q.align_reads("g", [("r", "o")], sort_mem_gb=NAN, splice_score_scale=INF)
