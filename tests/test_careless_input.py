"""Careless input to run and the annotation build that used to pass without a
word: names the reports cannot hold are refused before any read, and inputs
that share nothing with each other are named in one warning. Each case runs in
a fresh interpreter of its own, with a timeout (the harness of
test_hostile_input)."""
import os

import pytest

from test_hostile_input import ALIGNED, ENGINE, Case, make_fixture, run_case, snapshot, written

NAMES = "Configuration error: {} holds a tab or a line break, which the tab-separated reports cannot hold"

NAME_CASES = [
    Case("tab in a dataset name", ENGINE + 'e.run([("r.bam", "a\\tb")])',
         "RuntimeError", NAMES.format('dataset name "a\\tb"'), writes=ALIGNED),
    Case("newline in a dataset name", ENGINE + 'e.run([("r.bam", "a\\nb")])',
         "RuntimeError", NAMES.format('dataset name "a\\nb"'), writes=ALIGNED),
    Case("carriage return ending a dataset name", ENGINE + 'e.run([("r.bam", "a\\r")])',
         "RuntimeError", NAMES.format('dataset name "a\\r"'), writes=ALIGNED),
    # refused before any file is opened: the missing BAM of the first pair is not reached
    Case("bad second name after a missing BAM", ENGINE + 'e.run([("missing.bam", "a"), ("r.bam", "b\\tc")])',
         "RuntimeError", NAMES.format('dataset name "b\\tc"'), writes=ALIGNED),
    Case("tab in id_prefix", ENGINE.replace("{}", '{"id_prefix": "Q\\t"}') + 'e.run([("r.bam", "a")])',
         "RuntimeError", NAMES.format('id_prefix "Q\\t"'), writes=ALIGNED),
    Case("spaces and other marks pass", ENGINE + 'e.run([("r.bam", "a b;c,d")])', "",
         writes=ALIGNED + ["out/", ".out.lock"]),
]


@pytest.mark.parametrize("case", NAME_CASES, ids=[case.name for case in NAME_CASES])
def test_names_the_reports_cannot_hold_are_refused_before_any_read(case, tmp_path):
    make_fixture(tmp_path)
    before = snapshot(tmp_path)
    outcome = run_case(case, tmp_path)
    assert (outcome["type"] or "", outcome["message"] or "") == (case.error, case.message)
    after = snapshot(tmp_path)
    assert {k: v for k, v in after.items() if not written(k, case.writes)} == before
    if case.error:
        assert not os.path.exists(tmp_path / "out")
