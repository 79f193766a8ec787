"""The configuration dictionary of QuilvaneEngine: kinds, refusals, checks."""
import collections
import re

import numpy
import pytest

import quilvane_core as q

# Accepted configurations get as far as the index load, which fails on the
# made-up directory.
LOADED = "^IO error: "


def construct(config):
    return q.QuilvaneEngine("annot_dir_that_is_not_read", config, "out")


ACCEPTED = [
    {},
    {"assign_unique_ism": "off"},
    {"assign_unique_ism": "no_fsm_parent"},
    {"sj_correction_window": None},
    {"sj_correction_window": 0},
    {"max_splice_dist": 100, "splice_realign_window": 100, "junction_hmm_window": 100},
    # every window at its kind's maximum
    {"max_splice_dist": 2**63 - 1, "splice_realign_window": 2**63 - 1, "junction_hmm_window": 2**63 - 1,
     "sj_correction_window": 2**63 - 1, "max_extended_snap": 2**63 - 1, "junction_consensus_window": 2**63 - 1,
     "novel_site_window": 2**63 - 1, "junction_indel_max": 2**32 - 1},
    {"max_splice_dist": -2**63, "splice_realign_window": -2**63},
    {"junction_hmm_model": None},
    {"splice_scores": None},
    {"min_coverage": 1},
    {"small_rna_types": ("rRNA", "snRNA")},
    {"small_rna_types": []},
    {"id_prefix": ""},
    {"treads": "not a number"},  # unknown keys are ignored
    {"repair_microexons": numpy.bool_(True)},
    {"threads": True},  # an integer index: True counts as 1
    {"min_mapq": 255, "verbosity": 0, "junction_indel_max": 4294967295},
    {"batch_size": 1, "n_places": 65535},
    {"batch_size": 0},  # taken as chunks of one read
    {"batch_size": 2**64 - 1},
    {"gaussian_std": "not converted while clustering is off"},
]


@pytest.mark.parametrize("config", ACCEPTED, ids=[str(c) for c in ACCEPTED])
def test_accepted_configurations_reach_the_index_load(config):
    with pytest.raises(RuntimeError, match=LOADED):
        construct(config)


REFUSED = [
    ({"assign_unique_ism": "Off"}, ValueError, r"^unknown assign_unique_ism mode: Off$"),
    ({"assign_unique_ism": ""}, ValueError, r"^unknown assign_unique_ism mode: $"),
    ({"sj_correction_window": -1}, ValueError, r"^sj_correction_window must be nonnegative or None$"),
    ({"junction_hmm_window": -1}, ValueError, r"^junction_hmm_window must be nonnegative$"),
    ({"n_places": 65536}, ValueError, r"^n_places must be at most 65535$"),
    ({"junction_hmm_model": 5}, TypeError, r"^'int' object cannot be converted to 'str'$"),
    ({"min_length": 200.0}, TypeError, r"cannot be interpreted as an integer"),
    ({"threads": "4"}, TypeError, r"^(?!argument)"),
    ({"threads": None}, TypeError, r"^(?!argument)"),
    ({"threads": -1}, OverflowError, r"^(?!argument)"),
    ({"min_mapq": 300}, OverflowError, r"^number too large to fit in target type$"),
    ({"verbosity": -1}, OverflowError, r"^number too small to fit in target type$"),
    ({"junction_indel_max": 4294967296}, OverflowError, r"^number too large to fit in target type$"),
    ({"repair_microexons": 1}, TypeError, r"^'int' object cannot be converted to 'bool'$"),
    ({"small_rna_types": "rRNA"}, TypeError, r"^a str is not accepted as a list of texts$"),
    ({"id_prefix": None}, TypeError, r"^'NoneType' object cannot be converted to 'str'$"),
    # the earlier key of the table wins
    ({"verbosity": -1, "threads": "x"}, TypeError, r"^(?!number)"),
    ({"n_places": 10**6, "junction_hmm_window": -1}, ValueError, r"^junction_hmm_window must be nonnegative$"),
]


@pytest.mark.parametrize("config,exception,pattern", REFUSED, ids=[str(c[0]) for c in REFUSED])
def test_refused_values_raise_the_conversion_error_without_the_key(config, exception, pattern):
    with pytest.raises(exception) as info:
        construct(config)
    assert type(info.value) is exception
    assert re.search(pattern, str(info.value)), str(info.value)


def test_dict_subclass_is_read_as_a_plain_dict():
    class Defaulting(dict):
        def __missing__(self, key):
            return "bad value"

        def __getitem__(self, key):
            return "bad value"

    with pytest.raises(RuntimeError, match=LOADED):
        construct(Defaulting())
    with pytest.raises(RuntimeError, match=LOADED):
        construct(collections.OrderedDict([("threads", 2)]))
    with pytest.raises(TypeError):
        construct(Defaulting(threads="x"))
