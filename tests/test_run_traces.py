"""Trace outputs of a run switched on by the environment: read decisions, the
end check, the chain-assignment trace and the memory lines."""
import os
import re

import pytest

import quilvane_core
from run_helpers import TA1, build_annotation, read, rows, run_engine, write_bam

READS = [
    read("fsm", TA1, tags=[("fA", 0.5)]),
    read("fsm_full", TA1, tags=[("fA", 1.0)]),
    read("nic", [(1000, 1200), (2000, 2200), (4000, 4300)]),
    read("nnc", [(1000, 1200), (2000, 2230), (3000, 3200), (4000, 4300)], strand="+"),
    read("intergenic", [(12000, 12300), (13000, 13300)], strand="-"),
]


@pytest.fixture(scope="module")
def annot(tmp_path_factory):
    return build_annotation(tmp_path_factory.mktemp("annotation"))


def test_read_decisions_table(annot, tmp_path, monkeypatch):
    bam = write_bam(tmp_path / "r.bam", READS)
    out = tmp_path / "out"
    run_engine(annot, out, [(bam, "d")])
    assert not os.path.exists(out / "read_decisions.tsv")

    monkeypatch.setenv("QUILVANE_READ_DECISIONS", "")
    run_engine(annot, out, [(bam, "d")])
    lines = (out / "read_decisions.tsv").read_text().split("\n")
    assert lines[0] == ("read_idx\tread_name\tdataset\tchrom\tstrand\tstart\tend\tn_exons\toriginal_transcript_id\t"
                        "final_transcript_id\tretained_for_quantification\tpasses_read_gates\tend_rejection_reason\t"
                        "tss\ttes\ttss_feature\tfrac_a\tinternal_priming\thint_flags\tmax_splice_shift")
    assert lines[-1] == ""
    fields = [line.split("\t") for line in lines[1:-1]]
    observed = rows(out, "observed.parquet")
    assert [f[1] for f in fields] == [row["read_name"] for row in observed]
    assert [f[0] for f in fields] == [str(i) for i in range(len(observed))]
    for f, row in zip(fields, observed):
        assert f[2:8] == ["d", row["chromosome"], row["strand"], str(row["start_pos"]), str(row["end_pos"]),
                          str(row["n_exons"])]
        assert f[9] == str(row["transcript_id"])
        assert f[10:16] == ["true", "false", "clustering_disabled", "", "", ""]
        assert f[17] == "false"
    by_name = {f[1]: f for f in fields}
    assert by_name["fsm"][16] == "0.5" and by_name["fsm_full"][16] == "1" and by_name["nic"][16] == ""


def test_end_check_lines(annot, tmp_path, monkeypatch, capfd):
    bam = write_bam(tmp_path / "r.bam", READS)
    engine = quilvane_core.QuilvaneEngine(annot, {}, str(tmp_path / "out"))
    capfd.readouterr()
    engine.run([(bam, "d")])
    assert "End check" not in capfd.readouterr().err

    monkeypatch.setenv("QUILVANE_END_CHECK", "")
    engine = quilvane_core.QuilvaneEngine(annot, {}, str(tmp_path / "out2"))
    capfd.readouterr()
    engine.run([(bam, "d")])
    err = capfd.readouterr().err
    novel = len(rows(tmp_path / "out2", "novel_transcripts.parquet"))
    assert novel >= 2
    checks = [line for line in err.splitlines() if line.startswith("[Quilvane] End check")]
    assert checks == [
        f"[Quilvane] End check {stage}: {novel} novel models, start edge off its vertex 0, end edge off its vertex 0, "
        "edges missing 0" for stage in ("before end anchoring", "after end anchoring", "after renumbering")]
    assert f"[Quilvane] Renumbering: {novel} novel transcripts kept, 0 dropped, 0 with the key of another\n" in err
    assert "[Quilvane] Renumbering: 0 kept reads on a novel transcript outside the renumbering\n" in err


def test_chain_trace_is_appended_across_runs(annot, tmp_path, monkeypatch):
    monkeypatch.setenv("QUILVANE_CHAIN_TRACE", "1")
    # Sites within the approximate-chain tolerance of TA1 go through chain assignment.
    reads = [read("near", [(1000, 1200), (2000, 2230), (3000, 3200), (4000, 4300)]),
             read("near2", [(1000, 1180), (2020, 2200), (3000, 3200), (4000, 4300)])]
    bam = write_bam(tmp_path / "r.bam", reads)
    out = tmp_path / "out"
    run_engine(annot, out, [(bam, "d")])
    header = ("stage\tchrom\tstrand\tn_exons\traw_internal\tlocked\toutcome\ttranscript_id\tgene_id\toffsets\t"
              "max_offset\tn_shifted\trunner_up\trunner_up_total\tmargin")
    first = (out / "chain_assignment.tsv").read_text().splitlines()
    assert first[0] == header and len(first) > 1
    assert all(len(line.split("\t")) == 15 for line in first)
    run_engine(annot, out, [(bam, "d")])
    second = (out / "chain_assignment.tsv").read_text().splitlines()
    assert second == first + first[1:]  # appended, no second header


def test_memory_lines(annot, tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("QUILVANE_DEBUG_MEM", "")
    bam = write_bam(tmp_path / "r.bam", READS)
    capfd.readouterr()
    run_engine(annot, tmp_path / "out", [(bam, "d")])
    err = capfd.readouterr().err.splitlines()
    mem = [line for line in err if line.startswith("[Quilvane][mem] ")]
    heap = [line for line in err if line.startswith("[Quilvane][heap] ")]
    assert len(mem) == 1 and len(heap) == 1
    # One novel gene: the intergenic read's locus.
    assert re.match(r"^\[Quilvane\]\[mem\] vertices=\d+ edges=\d+ transcripts=\d+ genes=1 \(antisense=0 loci=1\)$",
                    mem[0]), mem[0]
    assert heap[0].startswith("[Quilvane][heap] cores=0M novel_tx=0M novel_edges=0M novel_locs=0M abundance=0M "
                              "annots=0M vtx_dict=0M edge_dict=0M gene_dict=0M | tracked=0.0G")
