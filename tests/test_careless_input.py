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
         writes=ALIGNED + ["out/"]),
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


def warning_lines(err, marker):
    return [line[line.index("[Quilvane]"):] for line in err.splitlines() if marker in line]


def test_a_genome_sharing_no_sequence_with_the_bam_is_refused(tmp_path, capfd, monkeypatch):
    import pysam
    import quilvane_core as q
    make_fixture(tmp_path)
    monkeypatch.chdir(tmp_path)
    q.init_from_gtf("a.gtf", "b", "n", "annot")
    q.align_reads("g.fa", [("r.fq", "r.bam")], threads=2)
    pysam.faidx("g.fa")
    (tmp_path / "other.fa").write_text(">chrQ\n" + "ACGT" * 25 + "\n")
    (tmp_path / "other.fa.fai").write_text("chrQ\t100\t6\t100\t101\n")
    capfd.readouterr()
    engine = q.QuilvaneEngine("annot", {"genome_fasta": "g.fa", "threads": 2}, "out_g.fa")
    assert engine.run([("r.bam", "d1"), ("r.bam", "d2")])["status"] == "success"
    assert warning_lines(capfd.readouterr().err, "Warning: genome") == []
    engine = q.QuilvaneEngine("annot", {"genome_fasta": "other.fa", "threads": 2}, "out_other.fa")
    with pytest.raises(RuntimeError) as failure:
        engine.run([("r.bam", "d1"), ("r.bam", "d2")])
    assert str(failure.value) == "Configuration error: genome other.fa lacks the one reference sequence of r.bam (c1)"
    err = capfd.readouterr().err
    assert "Reading dataset" not in err and "was not found" not in err, err


def test_a_file_yielding_no_transcript_is_named(tmp_path, capfd):
    import quilvane_core as q
    gff3 = ("##gff-version 3\n"
            "c1\tsrc\tgene\t100\t900\t.\t+\t.\tID=G1\n"
            "c1\tsrc\tmRNA\t100\t900\t.\t+\t.\tID=T1;Parent=G1\n"
            "c1\tsrc\texon\t100\t300\t.\t+\t.\tParent=T1\n")
    path = tmp_path / "genes.gff3"
    path.write_text(gff3)
    q.init_from_gtf(str(path), "b", "n", str(tmp_path / "annot"))
    assert warning_lines(capfd.readouterr().err, "no transcript read") == [
        f"[Quilvane] Warning: {path}: no transcript read (no transcript or exon line with a transcript_id attribute "
        "in GTF form)"]
    make_fixture(tmp_path)
    q.init_from_gtf(str(tmp_path / "a.gtf"), "b", "n", str(tmp_path / "annot2"))
    assert warning_lines(capfd.readouterr().err, "no transcript read") == []
