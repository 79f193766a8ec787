"""Runs with junction groups: competing splice sites re-decided with the
pair-HMM before the main passes, the decided introns moved, and the model and
group files written beside the results directory."""
import json
import os
import random
import re
import subprocess
import sys

import pytest

import quilvane_core
from init_from_gtf_helpers import gtf_line, write_gtf
from run_helpers import observed_by_name, parquet_columns, plant, read, run_engine, write_bam, write_genome

# Two plus-strand genes on a 5 kb chromosome. The intron (1301, 2000) of the
# first competes with a canonical site 3 bases further on, (1304, 2003); the
# second, uncontested, serves to train the pair-HMM.
CHROM = "chrJ"
LENGTH = 5000
EXONS = [(1001, 1300), (2001, 2300)]
TRAINING_EXONS = [(3001, 3300), (4001, 4300)]
OTHER = [(1001, 1303), (2004, 2300)]
ANNOTATED_INTRONS = "1300,2001"
OTHER_INTRONS = "1303,2004"
ON = {"junction_hmm": True}


def make_genome():
    rng = random.Random(5)
    genome = {CHROM: "".join(rng.choice("ACGT") for _ in range(LENGTH))}
    for position, motif in ((1301, "GT"), (1999, "AG"), (1304, "GT"), (2002, "AG"), (3301, "GT"), (3999, "AG")):
        plant(genome, CHROM, position, motif)
    return genome


def annotated_spliced(genome, exons=EXONS):
    """The bases of a read spliced at the annotated intron."""
    bases = genome[CHROM]
    return "".join(bases[first - 1:last] for first, last in exons)


def locus_reads(genome, annotated=20, misaligned=6, other=6, prefix=""):
    """Reads at the annotated site; reads carrying its bases but aligned at
    the other site; reads truly spliced at the other site."""
    spliced = annotated_spliced(genome)
    return ([read(f"{prefix}ann{i}", EXONS, chromosome=CHROM) for i in range(annotated)]
            + [read(f"{prefix}mis{i}", OTHER, chromosome=CHROM, sequence=spliced) for i in range(misaligned)]
            + [read(f"{prefix}alt{i}", OTHER, chromosome=CHROM) for i in range(other)])


@pytest.fixture(scope="module")
def locus(tmp_path_factory):
    directory = tmp_path_factory.mktemp("junctions")
    genome = make_genome()
    lines = [gtf_line("gene", 1001, 2300, "+", 'gene_id "GJ"; gene_name "Jay";', chromosome=CHROM),
             gtf_line("transcript", 1001, 2300, "+", 'gene_id "GJ"; transcript_id "TJ";', chromosome=CHROM)]
    lines += [gtf_line("exon", a, b, "+", 'gene_id "GJ"; transcript_id "TJ";', chromosome=CHROM) for a, b in EXONS]
    lines += [gtf_line("gene", 3001, 4300, "+", 'gene_id "GK"; gene_name "Kay";', chromosome=CHROM),
              gtf_line("transcript", 3001, 4300, "+", 'gene_id "GK"; transcript_id "TK";', chromosome=CHROM)]
    lines += [gtf_line("exon", a, b, "+", 'gene_id "GK"; transcript_id "TK";', chromosome=CHROM)
              for a, b in TRAINING_EXONS]
    gtf = write_gtf(directory, lines, name="junctions.gtf")
    annot = os.path.join(str(directory), "annot")
    quilvane_core.init_from_gtf(gtf, "build1", "junction_test", annot)
    bam = write_bam(directory / "locus.bam", locus_reads(genome), genome=genome, chromosomes=[(CHROM, LENGTH)])
    return {"dir": directory, "annot": annot, "genome": genome, "fasta": write_genome(directory, genome),
            "bam": bam}


def junction_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("[Quilvane] Junction groups")]


def run(locus, out, config, capfd, bams=None):
    capfd.readouterr()
    run_engine(locus["annot"], out, bams or [(locus["bam"], "d1")], dict({"genome_fasta": locus["fasta"]}, **config))
    return capfd.readouterr().err


def read_text(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


GROUPS_TSV = ("group\tchromosome\tintron_start\tintron_end\tannotated\tprior\tweight\treads_aligned\treads_decided\t"
              "reads_elsewhere\n"
              "0\tchrJ\t1301\t2000\ttrue\t5\t0.8158\t20\t26\t0\n"
              "0\tchrJ\t1304\t2003\tfalse\t1\t0.1842\t12\t6\t0\n")


def test_misaligned_reads_move_to_the_site_their_bases_support(locus, tmp_path, capfd):
    off = run(locus, tmp_path / "off", {}, capfd)
    before = observed_by_name(tmp_path / "off")
    on = run(locus, tmp_path / "run1_quilvane_db", ON, capfd)
    after = observed_by_name(tmp_path / "run1_quilvane_db")

    for i in range(6):
        assert before[f"mis{i}"]["introns"] == OTHER_INTRONS
        assert after[f"mis{i}"]["introns"] == ANNOTATED_INTRONS
        # Truly spliced at the other site, with six reads behind it: kept.
        assert before[f"alt{i}"]["introns"] == after[f"alt{i}"]["introns"] == OTHER_INTRONS
    assert after["ann0"]["introns"] == ANNOTATED_INTRONS
    assert after["mis0"]["transcript_id"] == after["ann0"]["transcript_id"]

    json_path = str(tmp_path / "run1_junction_hmm.json")
    tsv_path = str(tmp_path / "run1_junction_groups.tsv")
    ready = [line for line in junction_lines(on) if line.startswith("[Quilvane] Junction groups ready in ")]
    assert len(ready) == 1
    assert re.fullmatch(r"\[Quilvane\] Junction groups ready in \d+\.\ds \(counting \d+\.\ds, scoring \d+\.\ds, "
                        r"fitting \d+\.\ds\)", ready[0])
    assert junction_lines(on) == [
        "[Quilvane] Junction groups: 1 contested of 2 distinct introns; pair-HMM default (0 reads at annotated "
        "introns, 200 needed): mismatch 0.030, insertion/deletion opening 0.015/0.020 (no run) to 0.060/0.080 "
        "(runs of 6+)",
        "[Quilvane] Junction groups fitted: 1 with reads, 32 read introns scored, 0 candidate sites dropped, 6 read "
        "introns to move",
        ready[0],
        "[Quilvane] Junction groups: 32 read introns decided, 6 moved to another site of their group",
        f"[Quilvane] Junction groups: pair-HMM written to {json_path}, groups to {tsv_path}",
    ]
    # The lines come in the run's order: groups before the dataset's pass,
    # decisions and files after it.
    assert on.index("Junction groups ready in") < on.index("[Quilvane] Reading dataset") < on.index(
        "read introns decided")
    # The pre-passes print nothing of their own: one summary per dataset.
    assert on.count("[Quilvane] Processed 32 records: 32 passed QC, 0 filtered, 0 errors") == 1
    assert on.count("alignment orientation agrees") == 1
    assert junction_lines(off) == []

    assert read_text(tsv_path) == GROUPS_TSV
    document = json.loads(read_text(json_path))
    assert document["source"] == "default" and document["training_pairs"] == 0
    assert document["params"]["mismatch"] == 0.03
    assert read_text(json_path).startswith('{\n  "params": {\n    "extend_del": 0.3,\n')
    # Nothing is written inside the results directory.
    assert not [name for name in os.listdir(tmp_path / "run1_quilvane_db") if "junction" in name]


def test_without_genome_or_switch_nothing_is_built(locus, tmp_path, capfd):
    broken_model = tmp_path / "broken.json"
    broken_model.write_text("{")
    capfd.readouterr()
    # No genome: the stage is skipped silently, the model file is not read.
    run_engine(locus["annot"], tmp_path / "a_quilvane_db", [(locus["bam"], "d1")],
               dict(ON, junction_hmm_model=str(broken_model)))
    # A genome without the switch.
    run_engine(locus["annot"], tmp_path / "b_quilvane_db", [(locus["bam"], "d1")],
               {"genome_fasta": locus["fasta"], "junction_hmm_model": str(broken_model)})
    stderr = capfd.readouterr().err
    assert junction_lines(stderr) == []
    assert sorted(name for name in os.listdir(tmp_path) if "junction" in name) == []


def test_model_file_failures_stop_the_run_before_any_pass(locus, tmp_path, capfd):
    cases = [
        ("{", "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
              "expected string literal"),
        ('{"params": {"mismatch": 0.03, "open_ins": [0.1, 0.1, 0.1, 0.1, 0.1, 0.1], '
         '"open_del": [0.1, 0.1, 0.1, 0.1, 0.1, 0.1], "extend_ins": 0.3}}', "missing field `extend_del`"),
        ('[0.03, [0.1, 0.1, 0.1, 0.1, 0.1, 0.1], [0.1, 0.1, 0.1, 0.1, 0.1, 1.5], 0.3, 0.3]',
         "`open_del` must be a probability in [0, 1]"),
    ]
    for index, (text, cause) in enumerate(cases):
        model = tmp_path / f"model{index}.json"
        model.write_text(text)
        capfd.readouterr()
        with pytest.raises(RuntimeError) as caught:
            run_engine(locus["annot"], tmp_path / f"out{index}", [(locus["bam"], "d1")],
                       {"genome_fasta": locus["fasta"], "junction_hmm": True, "junction_hmm_model": str(model)})
        assert str(caught.value) == f"Configuration error: --junction_hmm_model {model}: {cause}"
        stderr = capfd.readouterr().err
        assert "alignment orientation agrees" not in stderr and "Processed" not in stderr
    missing = tmp_path / "absent.json"
    with pytest.raises(RuntimeError, match=re.escape(f"Configuration error: --junction_hmm_model {missing}: ")):
        run_engine(locus["annot"], tmp_path / "out_missing", [(locus["bam"], "d1")],
                   {"genome_fasta": locus["fasta"], "junction_hmm": True, "junction_hmm_model": str(missing)})


def test_contig_missing_from_the_genome_warns_once(locus, tmp_path, capfd):
    # The same contest on a contig the FASTA does not hold: the run names the
    # contig once before reading, and its reads, built without the genome,
    # form no junction group (nothing is fetched from it).
    reads = locus_reads(locus["genome"])
    for spec in locus_reads(locus["genome"], prefix="z"):
        spec["chromosome"] = "chrZ"
        spec["sequence"] = spec["sequence"] or "".join(
            locus["genome"][CHROM][a - 1:b] for a, b in spec["blocks"])
        reads.append(spec)
    bam = write_bam(tmp_path / "z.bam", reads, genome=locus["genome"], chromosomes=[(CHROM, LENGTH), ("chrZ", LENGTH)])
    stderr = run(locus, tmp_path / "z_quilvane_db", ON, capfd, bams=[(bam, "d1")])
    warnings = [line[line.index("[Quilvane]"):] for line in stderr.splitlines() if "arning" in line]
    assert warnings == [f"[Quilvane] Warning: genome {locus['fasta']} lacks 1 of the 2 reference sequences holding "
                        f"records in {bam}: chrZ; their records are read without the genome's corrections"], stderr
    assert "was not found" not in stderr
    assert "[Quilvane] Junction groups: 1 contested of 2 distinct introns;" in stderr
    # The chrJ group still decides its reads.
    assert observed_by_name(tmp_path / "z_quilvane_db")["mis0"]["introns"] == ANNOTATED_INTRONS
    assert read_text(tmp_path / "z_junction_groups.tsv") == GROUPS_TSV


def test_strand_figures_cover_the_main_passes_only(locus, tmp_path, capfd):
    # Ten of the reads are aligned reverse; their motifs say plus.
    reads = locus_reads(locus["genome"])
    for spec in reads[:10]:
        spec["flag"] = 16
    bam = write_bam(tmp_path / "s.bam", reads, genome=locus["genome"], chromosomes=[(CHROM, LENGTH)])
    figures = []
    for config in ({}, ON):
        stderr = run(locus, tmp_path / f"s{len(figures)}", config, capfd, bams=[(bam, "d1"), (bam, "d2")])
        figures.append([line for line in stderr.splitlines() if line.startswith("[Quilvane] Strand from")])
    assert figures[0] == figures[1] == [
        "[Quilvane] Strand from splice motifs: 64 spliced reads, 20 corrected against alignment orientation (31.2%)"]


# A training set: enough reads at the second gene's intron for 200 sampled
# pairs, with a sprinkling of substitutions.
def training_reads(genome, count=9000):
    rng = random.Random(17)
    spliced = annotated_spliced(genome, TRAINING_EXONS)
    reads = []
    for i in range(count):
        bases = list(spliced)
        for _ in range(rng.randrange(4)):
            at = rng.randrange(len(bases))
            bases[at] = rng.choice([b for b in "ACGT" if b != bases[at]])
        reads.append(read(f"train{i}", TRAINING_EXONS, chromosome=CHROM, sequence="".join(bases)))
    return reads + locus_reads(genome, annotated=0, misaligned=40, other=30)


THREAD_RUN = """
import json, sys
import quilvane_core
annot, out, config, bams = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
engine = quilvane_core.QuilvaneEngine(annot, config, out)
print(engine.run([tuple(pair) for pair in bams]))
"""


def run_in_process(locus, out, config, bams):
    config = dict({"genome_fasta": locus["fasta"], "junction_hmm": True}, **config)
    done = subprocess.run([sys.executable, "-c", THREAD_RUN, locus["annot"], str(out), json.dumps(config),
                           json.dumps(bams)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stderr


def junction_files(directory, prefix):
    return {name: read_text(os.path.join(str(directory), f"{prefix}_{name}"))
            for name in ("junction_hmm.json", "junction_groups.tsv")}


def test_trained_model_is_identical_at_every_pool_size_and_reusable(locus, tmp_path):
    genome = locus["genome"]
    bams = [(write_bam(tmp_path / "t1.bam", training_reads(genome), genome=genome, chromosomes=[(CHROM, LENGTH)]),
             "alpha"),
            (write_bam(tmp_path / "t2.bam", locus_reads(genome, prefix="b"), genome=genome,
                       chromosomes=[(CHROM, LENGTH)]), "beta")]
    files, tables = {}, {}
    for threads in (1, 2, 8):
        stderr = run_in_process(locus, tmp_path / f"p{threads}_quilvane_db", {"threads": threads}, bams)
        assert f"errors ({threads} threads)" in stderr
        files[threads] = junction_files(tmp_path, f"p{threads}")
        tables[threads] = parquet_columns(tmp_path / f"p{threads}_quilvane_db")
    trained = json.loads(files[1]["junction_hmm.json"])
    assert trained["source"] == "trained" and trained["training_pairs"] >= 200
    assert trained["params"]["mismatch"] != 0.03
    for threads in (2, 8):
        assert files[threads] == files[1], threads
        assert tables[threads] == tables[1], threads

    # The written model given to a later run: not trained again, same decisions.
    model = str(tmp_path / "p1_junction_hmm.json")
    stderr = run_in_process(locus, tmp_path / "given_quilvane_db", {"threads": 2, "junction_hmm_model": model}, bams)
    assert re.search(r"\[Quilvane\] Junction groups: 1 contested of \d+ distinct introns; pair-HMM given: ", stderr)
    given = junction_files(tmp_path, "given")
    assert given["junction_groups.tsv"] == files[1]["junction_groups.tsv"]
    given_document = json.loads(given["junction_hmm.json"])
    assert given_document["params"] == trained["params"]
    assert given_document["source"] == "given" and given_document["training_pairs"] == 0
    assert parquet_columns(tmp_path / "given_quilvane_db") == tables[1]
    observed = observed_by_name(tmp_path / "given_quilvane_db")
    assert {observed[f"mis{i}"]["introns"] for i in range(40)} == {ANNOTATED_INTRONS}
    assert {observed[f"bmis{i}"]["introns"] for i in range(6)} == {ANNOTATED_INTRONS}


def test_trace_table_lists_every_scored_read_intron(locus, tmp_path, capfd, monkeypatch):
    trace = tmp_path / "trace.tsv"
    trace.write_text("left from before\n")
    monkeypatch.setenv("QUILVANE_JUNCTION_TRACE", str(trace))
    run(locus, tmp_path / "t_quilvane_db", ON, capfd)
    lines = read_text(trace).splitlines()
    # Written whole: the old content is gone.
    assert lines[0] == "read\tgroup\tfirst\tlast\tdecided\tcandidates\tweights\tpriors\tll"
    rows = {line.split("\t")[0]: line.split("\t") for line in lines[1:]}
    assert len(lines) == 33 and len(rows) == 32
    assert rows["mis0"][2:5] == ["1304", "2003", "1301-2000"]
    assert rows["alt0"][2:5] == ["1304", "2003", "1304-2003"]
    assert rows["ann0"][5] == "1301-2000,1304-2003"


def test_unwritable_outputs_only_print_their_line(locus, tmp_path, capfd):
    # A directory where the model file should go: nothing is written, the
    # run still succeeds.
    (tmp_path / "w_junction_hmm.json").mkdir()
    stderr = run(locus, tmp_path / "w_quilvane_db", ON, capfd)
    failed = [line for line in junction_lines(stderr) if "outputs not written" in line]
    assert len(failed) == 1
    assert failed[0].startswith("[Quilvane] Junction groups: outputs not written: ")
    assert "pair-HMM written to" not in stderr
    assert not (tmp_path / "w_junction_groups.tsv").exists()
    assert observed_by_name(tmp_path / "w_quilvane_db")["mis0"]["introns"] == ANNOTATED_INTRONS
