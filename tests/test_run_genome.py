"""Runs with a genome: reads converted on all workers with the alignment
corrections, in chunks from a reader thread and batches by read_window."""
import gzip
import json
import os
import re
import shutil
import subprocess
import sys

import pysam
import pytest

import quilvane_core
from run_helpers import (CHROMOSOMES, TA1, TM1, build_genome_annotation, cigar_of, genome_bases, make_genome,
                         observed_by_name, parquet_columns, read, rows, run_engine, write_bam, write_genome)

# Chains compared as they are, not by their nearest annotated chain.
STRICT = {"approx_chain_tolerance": 0}


@pytest.fixture(scope="module")
def genome_setup(tmp_path_factory):
    directory = tmp_path_factory.mktemp("genome")
    genome = make_genome()
    return {"dir": directory, "annot": build_genome_annotation(directory), "genome": genome,
            "fasta": write_genome(directory, genome)}


def unspliced_reads(count, genome, prefix="u"):
    """`count` one-exon reads of 250 bases spread over chr2."""
    return [read(f"{prefix}{i}", [(100 + (i * 5) % 29000, 349 + (i * 5) % 29000)], chromosome="chr2")
            for i in range(count)]


def batch_sizes(stderr):
    """The read totals of the batches a run annotated, in order."""
    return [int(total) for total in re.findall(r"\[Quilvane\] Processed \d+/(\d+) reads \(", stderr)]


def test_corrections_change_the_classified_chains(genome_setup, tmp_path):
    genome = genome_setup["genome"]
    shifted = [(1000, 1205)] + TA1[1:]
    skipped = [(10000, 10200), (11000, 11300)]
    micro_sequence = "".join(genome_bases(genome, "chr1", a, b) for a, b in TM1)
    reads = [
        read("exact", TA1),
        read("shifted", shifted),
        read("micro_exact", TM1),
        # The aligner put the micro-exon's bases in an insertion.
        read("micro_skipped", skipped, cigar="201M12I799N301M", sequence=micro_sequence),
        read("quant", TA1, mapq=10),
    ]
    bam = write_bam(tmp_path / "c.bam", reads, genome=genome)
    config = dict(STRICT, min_mapq=16, quant_min_mapq=5)
    annot = genome_setup["annot"]

    run_engine(annot, tmp_path / "plain", [(bam, "d")], config)
    plain = observed_by_name(tmp_path / "plain")
    run_engine(annot, tmp_path / "genome", [(bam, "d")], dict(config, genome_fasta=genome_setup["fasta"]))
    corrected = observed_by_name(tmp_path / "genome")
    run_engine(annot, tmp_path / "repair", [(bam, "d")],
               dict(config, genome_fasta=genome_setup["fasta"], repair_microexons=True))
    repaired = observed_by_name(tmp_path / "repair")

    # The shifted donor is moved back onto the annotated one with the genome.
    assert plain["shifted"]["introns"].startswith("1205,")
    assert plain["shifted"]["max_splice_shift"] == 5
    assert corrected["shifted"]["introns"] == corrected["exact"]["introns"] == "1200,2000,2200,3000,3200,4000"
    assert corrected["shifted"]["max_splice_shift"] == 0
    assert corrected["shifted"]["transcript_id"] == corrected["exact"]["transcript_id"]
    # The micro-exon comes back only with its repair switched on.
    assert corrected["micro_skipped"]["n_exons"] == 2
    assert corrected["micro_skipped"]["transcript_id"] != corrected["micro_exact"]["transcript_id"]
    assert repaired["micro_skipped"]["n_exons"] == 3
    assert repaired["micro_skipped"]["transcript_id"] == repaired["micro_exact"]["transcript_id"]
    # A read under min_mapq is kept for quantification on the genome road only.
    assert "quant" not in plain and "quant" not in corrected
    assert rows(tmp_path / "plain", "quant_reads.parquet") == []
    quant = rows(tmp_path / "genome", "quant_reads.parquet")
    assert [(row["dataset"], row["chromosome"], row["strand"]) for row in quant] == [("d", "chr1", "+")]


@pytest.mark.parametrize("records, read_window, sizes", [
    (5000, 0, [5000]),
    (5001, 0, [5000, 1]),
    (5001, 500000, [5001]),
    (5001, 3000, [5000, 1]),
    # Chunks are converted several at once: more than one such group, the
    # last one short, and batches ending within groups.
    (17500, 0, [5000, 5000, 5000, 2500]),
    (17500, 7000, [10000, 7500]),
])
def test_chunks_and_batches(genome_setup, tmp_path, capfd, records, read_window, sizes):
    bam = write_bam(tmp_path / "n.bam", unspliced_reads(records, genome_setup["genome"]),
                    genome=genome_setup["genome"])
    capfd.readouterr()
    run_engine(genome_setup["annot"], tmp_path / "out", [(bam, "d")],
               {"genome_fasta": genome_setup["fasta"], "read_window": read_window})
    stderr = capfd.readouterr().err
    assert batch_sizes(stderr) == sizes
    assert re.search(rf"\[Quilvane\] Processed {records} records: {records} passed QC, 0 filtered, 0 errors "
                     r"\(\d+ threads\)\n", stderr), stderr
    assert "[Quilvane] Splice junctions: 0 corrected, 0 non-canonical remaining\n" in stderr
    # Every record once, in the file's order.
    with pysam.AlignmentFile(bam) as handle:
        names = [record.query_name for record in handle]
    assert [row["read_name"] for row in rows(tmp_path / "out", "observed.parquet")] == names


def test_filtered_chunk_still_makes_a_batch_with_read_window_zero(genome_setup, tmp_path, capfd):
    reads = unspliced_reads(5000, genome_setup["genome"])
    for spec in reads:
        spec["mapq"] = 0
    reads += unspliced_reads(3, genome_setup["genome"], prefix="k")
    bam = write_bam(tmp_path / "f.bam", reads, genome=genome_setup["genome"])
    capfd.readouterr()
    run_engine(genome_setup["annot"], tmp_path / "out", [(bam, "d")],
               {"genome_fasta": genome_setup["fasta"], "read_window": 0})
    stderr = capfd.readouterr().err
    # The kept reads lie at the start of the file: the second chunk is
    # filtered whole and still makes an (empty) batch.
    assert batch_sizes(stderr) == [3, 0]
    assert "[Quilvane] Processed 5003 records: 3 passed QC, 5000 filtered, 0 errors" in stderr


FAILING_RUN = """
import json, os, sys, time
import pyarrow
import pyarrow.parquet
import quilvane_core

def thread_list():
    # (id, name) of every thread of the process.
    listed = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                listed.append((int(task), comm.read().strip()))
        except FileNotFoundError:
            pass
    return sorted(listed)

def run_threads(before=None):
    # The names of the threads the run started ("qv-..."), and of any they
    # started in turn, and the whole thread list, which given `before` is
    # awaited to be that list again: a thread started from the caller (as
    # htslib's decompression threads are) carries the caller's name. A joined
    # thread can stay listed for a moment while the kernel reaps it.
    deadline = time.monotonic() + 30
    while True:
        listed = thread_list()
        left = sorted(name for _, name in listed if name.startswith("qv-"))
        if (not left and listed == (before or listed)) or time.monotonic() > deadline:
            return left, listed
        time.sleep(0.01)

annot, out, config, bam, warm_up, warm_fasta = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), *sys.argv[4:7]
# A thread that starts another passes its name on. The worker pool starts its
# workers when some thread first gives it work, so the run gets a pool of one,
# which starts none; Arrow's two pools get a worker each, started here.
pyarrow.set_cpu_count(1)
pyarrow.set_io_thread_count(1)
pyarrow.parquet.read_table(os.path.join(annot, "genes.parquet"), use_threads=True, pre_buffer=True)
engine = quilvane_core.QuilvaneEngine(annot, dict(config, threads=1), out)
# A run that succeeds first: its threads are gone as well.
quilvane_core.QuilvaneEngine(annot, {"genome_fasta": warm_fasta, "threads": 1}, out + "_warm").run([(warm_up, "w")])
before, threads_before = run_threads()
print("failing run:", file=sys.stderr, flush=True)
try:
    engine.run([(bam, "d")])
    error = None
except RuntimeError as caught:
    error = str(caught)
after, threads_after = run_threads(threads_before)
print(json.dumps({"error": error, "before": before, "after": after, "threads_before": threads_before,
                  "threads_after": threads_after}))
"""


def run_failing(annot, out, config, bam, warm_up):
    done = subprocess.run([sys.executable, "-c", FAILING_RUN, annot, str(out), json.dumps(config), bam, *warm_up],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr.split("failing run:\n")[1]


def test_failures_of_the_pass(genome_setup, tmp_path):
    annot, fasta, genome = genome_setup["annot"], genome_setup["fasta"], genome_setup["genome"]
    warm_up = (write_bam(tmp_path / "warm.bam", unspliced_reads(6000, genome), genome=genome), fasta)

    # A read error in the third chunk: the batches before it stay annotated,
    # the reader and every other thread of the run are gone when it returns.
    whole = write_bam(tmp_path / "whole.bam", unspliced_reads(15000, genome), genome=genome)
    truncated = str(tmp_path / "truncated.bam")
    with open(whole, "rb") as source:
        data = source.read()
    with open(truncated, "wb") as out:
        out.write(data[:len(data) * 97 // 100])
    for config in ({"genome_fasta": fasta, "read_window": 0, "infer_strand_from_polya": False},
                   {"genome_fasta": fasta}):
        result, stderr = run_failing(annot, tmp_path / "t", config, truncated, warm_up)
        assert result["error"] == f"HTS error: {truncated}: Failed to read record: truncated record in SAM/BAM/CRAM file"
        # No thread the run started outlives it, named or not: the pools are
        # started and pinned before, so the process has the same threads after.
        assert result["before"] == result["after"] == []
        assert result["threads_after"] == result["threads_before"]
        assert "passed QC" not in stderr
    stderr = run_failing(annot, tmp_path / "t", {"genome_fasta": fasta, "read_window": 0,
                                                 "infer_strand_from_polya": False}, truncated, warm_up)[1]
    assert batch_sizes(stderr) == [5000, 5000]

    # A genome FASTA that cannot be read.
    broken = tmp_path / "broken.fa"
    broken.write_text(">chr1\nACGT\n")
    (tmp_path / "broken.fa.fai").write_text("chr1\tnot a number\n")
    bam = write_bam(tmp_path / "one.bam", [read("a", TA1)], genome=genome)
    result, _ = run_failing(annot, tmp_path / "b", {"genome_fasta": str(broken)}, bam, warm_up)
    assert result["error"].startswith("HTS error: Failed to open FASTA: ")
    assert result["threads_after"] == result["threads_before"]

    # A record reaching past the largest 32-bit position.
    far = read("far", [(2147483500, 2147483749)], chromosome="big")
    # (The genome names chr1 of the BAM, so the run goes on to read it.)
    far_bam = write_bam(tmp_path / "far.bam", [far], index=False,
                        chromosomes=[("chr1", 30000), ("big", 2147483647)])
    result, _ = run_failing(annot, tmp_path / "f", {"genome_fasta": fasta, "infer_strand_from_polya": False}, far_bam,
                            warm_up)
    assert result["error"] == ("BAM/SAM I/O error: record far on big reaches position 2147483749, beyond the "
                               "largest supported position 2147483647")
    assert result["threads_after"] == result["threads_before"]


def strand_reads(genome):
    """20 TA1 reads aligned forward and 10 reverse (the motifs say plus), and
    5 one-exon reads with a poly(A) tail in their trailing clip."""
    reads = [read(f"f{i}", TA1) for i in range(20)] + [read(f"r{i}", TA1, strand="-") for i in range(10)]
    for i in range(5):
        body = genome_bases(genome, "chr1", 4000 + i, 4249 + i)
        reads.append(read(f"t{i}", [(4000 + i, 4249 + i)], cigar="250M20S", sequence=body + "A" * 20))
    return reads


STRAND_MOTIF = "[Quilvane] Strand from splice motifs: 30 spliced reads, 10 corrected against alignment orientation (33.3%)\n"
STRAND_TAIL = ("[Quilvane] Strand from polyA tail: 5 reads resolved (14.3% of 35), 0 corrected against alignment "
               "orientation (0.0%)\n")


def test_two_runs_print_their_own_strand_figures(genome_setup, tmp_path, capfd):
    bam = write_bam(tmp_path / "s.bam", strand_reads(genome_setup["genome"]), genome=genome_setup["genome"])
    engine = quilvane_core.QuilvaneEngine(genome_setup["annot"], {"genome_fasta": genome_setup["fasta"]},
                                          str(tmp_path / "out"))
    capfd.readouterr()
    engine.run([(bam, "d")])
    first = capfd.readouterr().err
    engine.run([(bam, "d")])
    second = capfd.readouterr().err
    for stderr in (first, second):
        assert STRAND_MOTIF in stderr and STRAND_TAIL in stderr, stderr
    # The strand evidence of the file was read once for the engine.
    assert "d: alignment orientation agrees with poly(A) tails on 100.0% of 5 tailed unspliced reads" in first
    assert "alignment orientation agrees" not in second
    observed = observed_by_name(tmp_path / "out")
    assert {observed[f"r{i}"]["strand"] for i in range(10)} == {"+"}


THREAD_RUN = """
import json, sys
import quilvane_core
annot, out, threads, fasta, bams = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], json.loads(sys.argv[5])
config = {"threads": threads, "batch_size": 37, "read_window": 2000, "genome_fasta": fasta, "repair_microexons": True}
engine = quilvane_core.QuilvaneEngine(annot, config, out)
print(engine.run([tuple(pair) for pair in bams]))
"""


def test_results_equal_at_every_pool_size(genome_setup, tmp_path):
    from test_run_threads import varied_reads
    genome = genome_setup["genome"]
    bams = [(write_bam(tmp_path / "a.bam", varied_reads(1, 6000) + strand_reads(genome), genome=genome), "alpha"),
            (write_bam(tmp_path / "b.bam", varied_reads(2, 900), genome=genome), "beta")]
    tables = {}
    for threads in (1, 2, 8):
        out = tmp_path / f"out{threads}"
        done = subprocess.run([sys.executable, "-c", THREAD_RUN, genome_setup["annot"], str(out), str(threads),
                               genome_setup["fasta"], json.dumps(bams)],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        assert f"errors ({threads} threads)" in done.stderr
        tables[threads] = parquet_columns(out)
    assert len(tables[1]["observed.parquet"]["read_name"]) > 5000
    assert len(tables[1]["novel_transcripts.parquet"]["transcript_id"]) > 20
    for threads in (2, 8):
        assert tables[threads].keys() == tables[1].keys()
        for name, columns in tables[1].items():
            assert tables[threads][name] == columns, (threads, name)


def test_tail_strand_share_is_of_the_reads_examined(genome_setup, tmp_path, capfd):
    """Reads whose strand was decided and that a later gate (identity here)
    drops still count in the share's denominator: it never exceeds 100 %."""
    bam = write_bam(tmp_path / "s.bam", strand_reads(genome_setup["genome"]), genome=genome_setup["genome"])
    engine = quilvane_core.QuilvaneEngine(genome_setup["annot"],
                                          {"genome_fasta": genome_setup["fasta"], "min_identity": 1.5},
                                          str(tmp_path / "out"))
    capfd.readouterr()
    engine.run([(bam, "d")])
    assert STRAND_TAIL in capfd.readouterr().err


IDENTITY_WARNING = ("[Quilvane] Warning: min_identity {} removed {} of {} records (identity counts soft-clipped and "
                    "inserted bases against the read's length); lower min_identity for reads with long soft clips "
                    "or adapters\n")


@pytest.mark.parametrize("files, config, warning", [
    (["mostly_clipped"], {}, ("0.8", 5, 8)),
    (["half_clipped"], {}, None),  # half is not more than half
    (["mostly_clipped"], {"min_identity": 0.79}, ("0.79", 5, 8)),
    (["mostly_clipped"], {"min_identity": 0.7}, None),
    (["mostly_clipped", "half_clipped"], {}, ("0.8", 9, 16)),  # the run's records, one warning
    (["half_clipped", "clean"], {}, None),
    (["mostly_clipped"], {"junction_hmm": True}, ("0.8", 5, 8)),  # the pre-passes' records do not count
    # Without a genome the gate reads the records' own MD strings.
    (["mostly_clipped", "half_clipped"], {"genome_fasta": None}, ("0.8", 9, 16)),
    (["half_clipped"], {"genome_fasta": None}, None),
    # A secondary and a supplementary record beside each read never reach the
    # gate: the share is of the 8 records that do.
    (["mostly_clipped+others"], {}, ("0.8", 5, 8)),
    (["mostly_clipped+others"], {"genome_fasta": None}, ("0.8", 5, 8)),
])
def test_identity_gate_warns_when_it_removes_most_records(genome_setup, tmp_path, capfd, files, config, warning):
    """Reads with a long soft clip (identity 904/1154 = 0.78) fail the default
    identity gate; a run that loses more than half of its records to it says
    so once, after its passes."""
    genome = genome_setup["genome"]
    exons = "".join(genome_bases(genome, "chr1", start, end) for start, end in TA1)
    clip = ("ACGTTGCA" * 40)[:250]
    clipped = {"sequence": clip + exons, "cigar": "250S" + cigar_of(TA1)}
    counts = {"mostly_clipped": 5, "half_clipped": 4, "clean": 0}
    bams = []
    for name in files:
        name, others = name.partition("+")[::2]
        reads = [read(f"{name}{i}", TA1, tags=[("MD", "904")], **(clipped if i < counts[name] else {}))
                 for i in range(8)]
        if others:
            reads += [dict(r, flag=flag) for r in reads for flag in (256, 2048)]
        bams.append((write_bam(tmp_path / f"{name}.bam", reads, genome=genome), name))
    settings = dict(STRICT, genome_fasta=genome_setup["fasta"], min_coverage=0.5)  # the clip lowers the coverage too
    settings.update(config)
    if settings["genome_fasta"] is None:
        del settings["genome_fasta"]
    capfd.readouterr()
    run_engine(genome_setup["annot"], tmp_path / "out", bams, settings)
    err = capfd.readouterr().err
    assert err.count("Warning: min_identity") == (1 if warning else 0), err
    if warning:
        expected = IDENTITY_WARNING.format(*warning)
        assert expected in err
        assert err.index(expected) > err.rindex("[Quilvane] Loaded ")


def test_missing_genome_index_fails_before_any_bam_is_read(genome_setup, tmp_path, capfd):
    """The run names the missing index and how to make it before it opens a
    BAM: a BAM that does not exist is not reached, a real one not read."""
    fasta = tmp_path / "bare.fa"
    fasta.write_bytes(open(genome_setup["fasta"], "rb").read())
    real = write_bam(tmp_path / "r.bam", [read(f"r{i}", TA1) for i in range(4)], genome=genome_setup["genome"])
    for bam in (str(tmp_path / "missing.bam"), real):
        capfd.readouterr()
        with pytest.raises(RuntimeError) as failure:
            run_engine(genome_setup["annot"], tmp_path / "out", [(bam, "d")], {"genome_fasta": str(fasta)})
        assert str(failure.value) == f"IO error: FASTA index not found: {fasta}.fai. Run `samtools faidx {fasta}`"
        err = capfd.readouterr().err
        assert "tailed unspliced reads" not in err and "Processed" not in err, err
    # `samtools faidx` refuses a genome compressed with plain gzip: the hint
    # names the calls of what the set-up installs, run as given from the
    # gzip file alone; each writes a new file, so the gzip file stays whole,
    # and they make a genome the run reads.
    only = tmp_path / "only"
    only.mkdir()
    packed = only / "bare.fa.gz"
    packed_bytes = gzip.compress(fasta.read_bytes())
    packed.write_bytes(packed_bytes)
    plain, bgzf = only / "bare.fa", only / "bare.fa.bgz"
    with pytest.raises(RuntimeError) as failure:
        run_engine(genome_setup["annot"], tmp_path / "out", [(real, "d")], {"genome_fasta": str(packed)})
    assert str(failure.value) == (
        f"IO error: FASTA index not found: {packed}.fai. {packed} is compressed with gzip, which `samtools faidx` "
        f"cannot index: make a BGZF copy of it, which leaves {packed} as it is: from Python, unless you have its "
        f"uncompressed copy {plain}, write it with `import gzip, shutil; shutil.copyfileobj(gzip.open(\"{packed}\"), "
        f"open(\"{plain}\", \"xb\"))`, then `pysam.tabix_compress(\"{plain}\", \"{bgzf}\")` and "
        f"`pysam.faidx(\"{bgzf}\")`, and give `genome_fasta` {bgzf}")
    calls = re.findall(r"`([^`]*\))`", str(failure.value))
    assert len(calls) == 3, calls
    for _ in range(2):  # a second time, every file there: each call refuses and nothing is lost
        for call in calls:
            try:
                exec(call if call.startswith("import") else "import pysam; " + call, {})
            except (OSError, FileExistsError):
                pass
        assert packed.read_bytes() == packed_bytes
    assert plain.read_bytes() == fasta.read_bytes()
    run_engine(genome_setup["annot"], tmp_path / "out", [(real, "d")], {"genome_fasta": str(bgzf)})
    assert len(rows(tmp_path / "out", "observed.parquet")) == 4


def test_genome_lacking_some_or_all_of_a_bams_references(genome_setup, tmp_path, capfd):
    """A genome that names none of a BAM's references is refused before any
    BAM is read; one that names some is named once per BAM with what it lacks,
    and the records on those are built without it: nothing is fetched from
    them (htslib printed a line per fetch) and they are kept as in a run
    without a genome."""
    genome = genome_setup["genome"]
    shifted = [(1000, 1205)] + TA1[1:]
    reads = [read("exact", TA1), read("shifted", shifted)] + unspliced_reads(6, genome)
    reads += [read(f"s{i}", [(1000 + i, 1200), (2000, 2200)], chromosome="chr2") for i in range(3)]
    # The header names chrX too, which holds no record: the warning leaves it out.
    bam = write_bam(tmp_path / "r.bam", reads, genome=genome, chromosomes=CHROMOSOMES + [("chrX", 5000)])
    partial_dir, other_dir = tmp_path / "partial", tmp_path / "other"
    partial_dir.mkdir()
    other_dir.mkdir()
    partial = write_genome(partial_dir, {"chr1": genome["chr1"]})
    other = write_genome(other_dir, {"chrQ": "ACGT" * 100})
    annot = genome_setup["annot"]

    # Which sequences hold records, the index tells, or else a read of the file.
    unindexed = write_bam(tmp_path / "u.bam", reads, genome=genome, index=False,
                          chromosomes=CHROMOSOMES + [("chrX", 5000)])
    for named in (bam, unindexed):
        capfd.readouterr()
        run_engine(annot, tmp_path / "partial_out", [(named, "d1"), (named, "d2")],
                   dict(STRICT, genome_fasta=partial))
        err = capfd.readouterr().err
        assert [line[line.index("[Quilvane]"):] for line in err.splitlines() if "Warning: genome" in line] == [
            f"[Quilvane] Warning: genome {partial} lacks 1 of the 2 reference sequences holding records in {named}: "
            "chr2; their records are read without the genome's corrections"]
        assert "was not found" not in err and "Failed to fetch" not in err, err
    # Records on chr2 alone: the one sequence holding records, said so.
    only_chr2 = write_bam(tmp_path / "c2.bam", reads[-9:], genome=genome)
    capfd.readouterr()
    run_engine(annot, tmp_path / "chr2_out", [(only_chr2, "d")], dict(STRICT, genome_fasta=partial))
    assert [line[line.index("[Quilvane]"):] for line in capfd.readouterr().err.splitlines()
            if "Warning: genome" in line] == [
        f"[Quilvane] Warning: genome {partial} lacks the one reference sequence holding records in {only_chr2}: chr2; "
        "their records are read without the genome's corrections"]
    observed = observed_by_name(tmp_path / "partial_out")
    # chr1 still has its genome: the shifted donor is moved onto the annotated one.
    assert observed["shifted"]["introns"] == observed["exact"]["introns"] == "1200,2000,2200,3000,3200,4000"
    run_engine(annot, tmp_path / "plain_out", [(bam, "d1"), (bam, "d2")], STRICT)
    plain = observed_by_name(tmp_path / "plain_out")
    # The spliced reads on chr2 were lost as errors, one fetch failing after another.
    on_chr2 = sorted(name for name, row in plain.items() if row["chromosome"] == "chr2")
    assert len(on_chr2) == 9
    assert sorted(name for name, row in observed.items() if row["chromosome"] == "chr2") == on_chr2
    assert len(rows(tmp_path / "partial_out", "observed.parquet")) == len(rows(tmp_path / "plain_out",
                                                                              "observed.parquet")) == 22
    assert re.search(r"\[Quilvane\] Processed 11 records: 11 passed QC, 0 filtered, 0 errors", err), err

    # None named: refused before the first BAM, which it names, is read.
    for bams in ([(bam, "d")], [(str(tmp_path / "missing.bam"), "d0"), (bam, "d")]):
        capfd.readouterr()
        with pytest.raises(RuntimeError) as failure:
            run_engine(annot, tmp_path / "other_out", bams, {"genome_fasta": other})
        assert str(failure.value) == (f"Configuration error: genome {other} names none of the 3 reference sequences "
                                      f"of {bam} (the first: chr1)")
        err = capfd.readouterr().err
        assert "Processed" not in err and "Reading dataset" not in err and "was not found" not in err, err
        assert not os.path.exists(tmp_path / "other_out" / "observed.parquet")


OTHER_BASES_REMEDY = "To correct them, give `genome_fasta` the genome the reads were aligned to"
ANOTHER_ASSEMBLY = ("it is of another assembly. Give `genome_fasta` the genome the reads were aligned to, or run "
                    "without `genome_fasta`; align the reads to this genome (`align_reads`) only with an annotation "
                    "of this genome")


def test_genome_of_another_assembly(genome_setup, tmp_path, capfd):
    """A genome naming the BAM's references at other lengths and with other
    bases than the reads' (another assembly of the same genome) is refused
    before any BAM is read when every shared reference differs, naming one
    and both lengths and saying what to do, with the BAM indexed or not; when
    some differ, one warning per BAM names them, and their records are read
    without it: as in a run without a genome, not moved by the other
    assembly's bases."""
    genome = genome_setup["genome"]
    shifted = [(1000, 1205)] + TA1[1:]
    reads = [read("exact", TA1), read("shifted", shifted)] + unspliced_reads(6, genome)
    reads += [read(f"s{i}", [(1000 + i, 1200), (2000, 2200)], chromosome="chr2") for i in range(3)]
    bam = write_bam(tmp_path / "r.bam", reads, genome=genome)
    annot = genome_setup["annot"]
    # chr2 of the other assembly: 137 bases ahead of the BAM's, so every
    # place on it holds other bases.
    longer_chr2 = "ACGTTGCAAC" * 13 + "ACGTTGC" + genome["chr2"]
    mixed_dir, other_dir = tmp_path / "mixed", tmp_path / "other"
    mixed_dir.mkdir()
    other_dir.mkdir()
    mixed = write_genome(mixed_dir, {"chr1": genome["chr1"], "chr2": longer_chr2, "chrM": "ACGT" * 50})
    # chr1 of other bases throughout, one base short.
    other = write_genome(other_dir, {"chr2": longer_chr2, "chr1": make_genome(seed=12)["chr1"][:-1]})

    capfd.readouterr()
    run_engine(annot, tmp_path / "mixed_out", [(bam, "d1"), (bam, "d2")], dict(STRICT, genome_fasta=mixed))
    err = capfd.readouterr().err
    assert [line[line.index("[Quilvane]"):] for line in err.splitlines() if "Warning: genome" in line] == [
        f"[Quilvane] Warning: genome {mixed} holds other bases than the reads of {bam} on 1 of the 2 reference "
        "sequences holding records there: chr2 (30137 bases in the genome, 30000 in the BAM); their records are read "
        "without the genome's corrections. " + OTHER_BASES_REMEDY]
    assert "min_identity" not in err, err
    observed = observed_by_name(tmp_path / "mixed_out")
    assert observed["shifted"]["introns"] == observed["exact"]["introns"] == "1200,2000,2200,3000,3200,4000"
    run_engine(annot, tmp_path / "plain_out", [(bam, "d1"), (bam, "d2")], STRICT)
    plain = observed_by_name(tmp_path / "plain_out")
    on_chr2 = sorted(name for name, row in plain.items() if row["chromosome"] == "chr2")
    assert len(on_chr2) == 9
    for name in on_chr2:
        assert {k: v for k, v in observed[name].items() if k != "read_id"} == \
            {k: v for k, v in plain[name].items() if k != "read_id"}, name
    assert re.search(r"\[Quilvane\] Processed 11 records: 11 passed QC, 0 filtered, 0 errors", err), err

    # Every shared reference of another length and other bases: refused
    # before the run prints or makes anything, its junction stage on or off:
    # no line the refusal contradicts, no file or folder left.
    unindexed = write_bam(tmp_path / "unindexed.bam", reads, genome=genome, index=False)
    for bams, config in (([(bam, "d")], {}), ([(unindexed, "d")], {}), ([(bam, "d1"), (unindexed, "d2")], {}),
                         ([(bam, "d")], {"junction_hmm": True})):
        before = sorted(os.listdir(tmp_path))
        capfd.readouterr()
        with pytest.raises(RuntimeError) as failure:
            run_engine(annot, tmp_path / "other_out", bams, dict(config, genome_fasta=other))
        assert re.fullmatch(
            re.escape(f"Configuration error: genome {other} holds other bases than the reads on every one of the 2 "
                      "reference sequences where reads could be compared with it (the first: chr1, where ")
            + r"\d+ of \d+ aligned bases of [12] reads of " + re.escape(
                f"{bams[0][0]} agree; 29999 bases in the genome, 30000 in the BAM): " + ANOTHER_ASSEMBLY),
            str(failure.value)), failure.value
        err = capfd.readouterr().err
        for contradicted in ("Preallocating", "Strand", "Warning", "Reading dataset", "Processed", "Junction groups"):
            assert contradicted not in err, (contradicted, err)
        assert sorted(os.listdir(tmp_path)) == before, bams


def test_genome_slice_of_the_reads_genome(genome_setup, tmp_path, capfd):
    """A genome holding the first bases of the BAM's references, the header
    keeping their whole length (a slice of the reads' genome), is told from
    another assembly by the bases of the reads, with the BAM indexed or not:
    one warning names the slices with both lengths, records ending within a
    slice are read with the genome (as with the whole genome), those reaching
    past its end as without one."""
    genome = genome_setup["genome"]
    within = [read("shifted_within", [(1000, 1205), (2000, 2200), (3000, 3100)])] + unspliced_reads(6, genome)
    past = [read("exact", TA1), read("shifted_past", [(1000, 1205)] + TA1[1:]),
            read("beyond", [(25000, 25200), (26000, 26300)]), read("beyond_chr2", [(21000, 21250)], chromosome="chr2")]
    sliced_dir = tmp_path / "sliced"
    sliced_dir.mkdir()
    # chr1 cut inside the last exon of TA1.
    sliced = write_genome(sliced_dir, {"chr1": genome["chr1"][:4100], "chr2": genome["chr2"][:20000]})
    annot = genome_setup["annot"]
    for index in (True, False):
        bam = write_bam(tmp_path / f"r_{index}.bam", within + past, genome=genome, index=index)
        capfd.readouterr()
        run_engine(annot, tmp_path / "sliced_out", [(bam, "d")], dict(STRICT, genome_fasta=sliced))
        err = capfd.readouterr().err
        assert [line[line.index("[Quilvane]"):] for line in err.splitlines() if "Warning: genome" in line] == [
            f"[Quilvane] Warning: genome {sliced} gives 2 of the 2 reference sequences of {bam} another length than "
            "the BAM header, with the bases of its reads: chr1 (4100 bases in the genome, 30000 in the BAM), chr2 "
            "(20000 bases in the genome, 30000 in the BAM); their records are read with the genome, those past its "
            "end without it"], index
        assert "Failed to fetch" not in err and "was not found" not in err, err
        assert re.search(r"\[Quilvane\] Processed 11 records: 11 passed QC, 0 filtered, 0 errors", err), err
        observed = observed_by_name(tmp_path / "sliced_out")
        assert observed["shifted_within"]["introns"] == "1200,2000,2200,3000"
        assert observed["shifted_past"]["introns"].startswith("1205,")
        run_engine(annot, tmp_path / "whole_out", [(bam, "d")], dict(STRICT, genome_fasta=genome_setup["fasta"]))
        run_engine(annot, tmp_path / "plain_out", [(bam, "d")], STRICT)
        whole, plain = observed_by_name(tmp_path / "whole_out"), observed_by_name(tmp_path / "plain_out")
        assert sorted(observed) == sorted(whole) == sorted(plain)
        for name, row in observed.items():
            expected = plain[name] if name in {r["name"] for r in past} else whole[name]
            assert {k: v for k, v in row.items() if k != "read_id"} == \
                {k: v for k, v in expected.items() if k != "read_id"}, (index, name)


def genome_warnings(err):
    return [line[line.index("[Quilvane]"):] for line in err.splitlines() if "Warning: genome" in line]


def without_read_id(table):
    return {name: {k: v for k, v in row.items() if k != "read_id"} for name, row in table.items()}


def test_genome_judged_over_every_bam_with_a_header_only_one(genome_setup, tmp_path, capfd):
    """A BAM without records (an empty barcode) has nothing to compare: beside
    one whose reads prove the genome a slice of theirs, in either order, the
    run reads with the genome as for that BAM alone, and names only it."""
    genome = genome_setup["genome"]
    reads = [read("shifted_within", [(1000, 1205), (2000, 2200), (3000, 3100)])] + unspliced_reads(6, genome)
    sliced_dir = tmp_path / "sliced"
    sliced_dir.mkdir()
    sliced = write_genome(sliced_dir, {"chr1": genome["chr1"][:4100], "chr2": genome["chr2"][:20000]})
    full = write_bam(tmp_path / "r.bam", reads, genome=genome)
    empty = write_bam(tmp_path / "empty.bam", [])
    annot, config = genome_setup["annot"], dict(STRICT, genome_fasta=sliced)
    run_engine(annot, tmp_path / "alone", [(full, "d")], config)
    alone = without_read_id(observed_by_name(tmp_path / "alone"))
    assert alone["shifted_within"]["introns"] == "1200,2000,2200,3000"
    for bams in ([(empty, "e"), (full, "d")], [(full, "d"), (empty, "e")]):
        capfd.readouterr()
        run_engine(annot, tmp_path / "out", bams, config)
        assert genome_warnings(capfd.readouterr().err) == [
            f"[Quilvane] Warning: genome {sliced} gives 2 of the 2 reference sequences of {full} another length than "
            "the BAM header, with the bases of its reads: chr1 (4100 bases in the genome, 30000 in the BAM), chr2 "
            "(20000 bases in the genome, 30000 in the BAM); their records are read with the genome, those past its "
            "end without it"]
        assert without_read_id(observed_by_name(tmp_path / "out")) == alone


def test_genome_of_other_bases_at_the_bams_lengths(genome_setup, tmp_path, capfd):
    """Where the lengths agree the bases still decide: a genome of other bases
    throughout (a BAM reheadered to a wrong genome) is refused, naming one
    sequence in the singular or the first of several; one whose chr2 alone
    holds other bases is warned of, chr2's records read as without a genome."""
    genome, annot = genome_setup["genome"], genome_setup["annot"]
    reads = [read("exact", TA1), read("shifted", [(1000, 1205)] + TA1[1:])] + unspliced_reads(6, genome)
    bam = write_bam(tmp_path / "r.bam", reads, genome=genome)
    other = make_genome(seed=12)
    genomes = {}
    for name, sequences in (("both", other), ("chr1_only", {"chr1": other["chr1"]}),
                            ("chr2_other", {"chr1": genome["chr1"], "chr2": other["chr2"]})):
        (tmp_path / name).mkdir()
        genomes[name] = write_genome(tmp_path / name, sequences)
    for name, where, records in (
            ("both", "every one of the 2 reference sequences where reads could be compared with it (the first: ", "[12]"),
            ("chr1_only", "the one reference sequence where reads could be compared with it (", "[12]")):
        with pytest.raises(RuntimeError) as failure:
            run_engine(annot, tmp_path / "out", [(bam, "d")], {"genome_fasta": genomes[name]})
        assert re.fullmatch(
            re.escape(f"Configuration error: genome {genomes[name]} holds other bases than the reads on {where}chr1, "
                      "where ") + r"\d+ of \d+ aligned bases of " + records + re.escape(
                          f" reads of {bam} agree): " + ANOTHER_ASSEMBLY), str(failure.value)), failure.value
        assert not os.path.exists(tmp_path / "out" / "observed.parquet")

    capfd.readouterr()
    run_engine(annot, tmp_path / "mixed", [(bam, "d")], dict(STRICT, genome_fasta=genomes["chr2_other"]))
    assert genome_warnings(capfd.readouterr().err) == [
        f"[Quilvane] Warning: genome {genomes['chr2_other']} holds other bases than the reads of {bam} on 1 of the 2 "
        "reference sequences holding records there: chr2; their records are read without the genome's corrections. "
        + OTHER_BASES_REMEDY]
    run_engine(annot, tmp_path / "whole", [(bam, "d")], dict(STRICT, genome_fasta=genome_setup["fasta"]))
    run_engine(annot, tmp_path / "plain", [(bam, "d")], STRICT)
    mixed, whole, plain = (without_read_id(observed_by_name(tmp_path / name)) for name in ("mixed", "whole", "plain"))
    assert mixed["shifted"]["introns"] == "1200,2000,2200,3000,3200,4000"
    for name, row in mixed.items():
        assert row == (whole if row["chromosome"] == "chr1" else plain)[name], name


def test_genome_check_reads_in_order_past_an_index_older_than_its_bam(genome_setup, tmp_path, capfd):
    """An index written before its BAM last changed may describe other records
    (here those of an empty BAM): it is not used, the file is read in order,
    and the reads still prove the genome a slice of theirs."""
    genome = genome_setup["genome"]
    reads = [read("shifted_within", [(1000, 1205), (2000, 2200), (3000, 3100)])] + unspliced_reads(6, genome)
    sliced_dir = tmp_path / "sliced"
    sliced_dir.mkdir()
    sliced = write_genome(sliced_dir, {"chr1": genome["chr1"][:4100], "chr2": genome["chr2"][:20000]})
    bam = write_bam(tmp_path / "r.bam", reads, genome=genome, index=False)
    empty = write_bam(tmp_path / "empty.bam", [])
    os.replace(empty + ".bai", bam + ".bai")
    hour_ago = os.stat(bam).st_mtime - 3600
    os.utime(bam + ".bai", (hour_ago, hour_ago))
    capfd.readouterr()
    run_engine(genome_setup["annot"], tmp_path / "out", [(bam, "d")], dict(STRICT, genome_fasta=sliced))
    warnings = genome_warnings(capfd.readouterr().err)
    assert len(warnings) == 1 and "with the bases of its reads: chr1 (4100 bases in the genome" in warnings[0], warnings
    assert observed_by_name(tmp_path / "out")["shifted_within"]["introns"] == "1200,2000,2200,3000"


def write_unsorted_bam(path, reads, genome, chromosomes=CHROMOSOMES):
    """The reads in the order given, the header declaring no order, without
    an index; each read carries the genome's bases of its blocks."""
    header = {"HD": {"VN": "1.6", "SO": "unsorted"},
              "SQ": [{"SN": name, "LN": length} for name, length in chromosomes]}
    names = [name for name, _ in chromosomes]
    with pysam.AlignmentFile(str(path), "wb", header=header) as out:
        for spec in reads:
            record = pysam.AlignedSegment(out.header)
            record.query_name = spec["name"]
            record.reference_id = names.index(spec["chromosome"])
            record.reference_start = spec["blocks"][0][0] - 1
            record.cigarstring = cigar_of(spec["blocks"])
            record.query_sequence = "".join(genome_bases(genome, spec["chromosome"], start, end)
                                            for start, end in spec["blocks"])
            record.flag = spec["flag"]
            record.mapping_quality = spec["mapq"]
            out.write(record)
    return str(path)


def test_sequence_first_met_past_the_first_20000_records(genome_setup, tmp_path, capfd):
    """Whatever the order of the records and whether an index helps, chr2 is
    judged from its own first records, though they come after 20,000 records
    of chr1: its other bases are warned of and its records read as without a
    genome, while chr1's are corrected; the tables are the same at 1 and 4
    threads."""
    genome, annot = genome_setup["genome"], genome_setup["annot"]
    shuffled = make_genome(seed=12)
    other_dir = tmp_path / "other"
    other_dir.mkdir()
    other = write_genome(other_dir, {"chr1": genome["chr1"], "chr2": shuffled["chr2"]})
    chr1 = [read(f"a{i}", [(100 + i % 997, 160 + i % 997)]) for i in range(20000)]
    chr1.append(read("shifted", [(1000, 1205)] + TA1[1:]))
    chr2 = [read(f"s{i}", [(1000 + i, 1200), (2000, 2200)], chromosome="chr2") for i in range(3)]
    sorted_bam = write_bam(tmp_path / "sorted.bam", chr1 + chr2, genome=genome, index=False)
    # chr2's records after every chr1 record save the last, in a file that
    # declares no order.
    unsorted_bam = write_unsorted_bam(tmp_path / "unsorted.bam", chr1[:-1] + chr2 + chr1[-1:], genome)
    expected_warning = (f"holds other bases than the reads of {{}} on 1 of the 2 reference sequences holding records "
                        f"there: chr2; their records are read without the genome's corrections. {OTHER_BASES_REMEDY}")
    for bam in (sorted_bam, unsorted_bam):
        tables = {}
        for threads in (1, 4):
            capfd.readouterr()
            run_engine(annot, tmp_path / f"out{threads}", [(bam, "d")],
                       dict(STRICT, genome_fasta=other, threads=threads))
            assert genome_warnings(capfd.readouterr().err) == [
                f"[Quilvane] Warning: genome {other} " + expected_warning.format(bam)], bam
            tables[threads] = without_read_id(observed_by_name(tmp_path / f"out{threads}"))
        assert tables[1] == tables[4], bam
        run_engine(annot, tmp_path / "plain", [(bam, "d")], STRICT)
        plain = without_read_id(observed_by_name(tmp_path / "plain"))
        for name in ("s0", "s1", "s2"):
            assert tables[1][name] == plain[name], (bam, name)
        assert tables[1]["shifted"]["introns"] == "1200,2000,2200,3000,3200,4000", bam


def test_spans_of_n_alone_are_no_evidence(genome_setup, tmp_path, capfd):
    """A sequence the genome holds as N alone (hard-masked whole) is read as
    one of other bases: warned of, its reads kept as without a genome; a
    genome of N alone agrees nowhere and is refused, saying what it holds."""
    genome, annot = genome_setup["genome"], genome_setup["annot"]
    reads = [read("exact", TA1), read("shifted", [(1000, 1205)] + TA1[1:])] + unspliced_reads(6, genome)
    reads += [read(f"s{i}", [(1000 + i, 1200), (2000, 2200)], chromosome="chr2") for i in range(3)]
    bam = write_bam(tmp_path / "r.bam", reads, genome=genome)
    masked = {}
    for name, sequences in (("chr2_n", {"chr1": genome["chr1"], "chr2": "N" * 30000}),
                            ("all_n", {"chr1": "N" * 30000, "chr2": "N" * 30000})):
        (tmp_path / name).mkdir()
        masked[name] = write_genome(tmp_path / name, sequences)

    capfd.readouterr()
    run_engine(annot, tmp_path / "masked", [(bam, "d")], dict(STRICT, genome_fasta=masked["chr2_n"]))
    assert genome_warnings(capfd.readouterr().err) == [
        f"[Quilvane] Warning: genome {masked['chr2_n']} holds other bases than the reads of {bam} on 1 of the 2 "
        "reference sequences holding records there: chr2; their records are read without the genome's corrections. "
        + OTHER_BASES_REMEDY]
    run_engine(annot, tmp_path / "whole", [(bam, "d")], dict(STRICT, genome_fasta=genome_setup["fasta"]))
    run_engine(annot, tmp_path / "plain", [(bam, "d")], STRICT)
    result, whole, plain = (without_read_id(observed_by_name(tmp_path / name))
                            for name in ("masked", "whole", "plain"))
    assert sorted(result) == sorted(plain) and len(result) == 11
    for name, row in result.items():
        assert row == (whole if row["chromosome"] == "chr1" else plain)[name], name

    with pytest.raises(RuntimeError) as failure:
        run_engine(annot, tmp_path / "all_n_out", [(bam, "d")], {"genome_fasta": masked["all_n"]})
    assert re.fullmatch(
        re.escape(f"Configuration error: genome {masked['all_n']} holds only N where the reads lie on every one of "
                  "the 2 reference sequences where reads could be compared with it (the first: chr1, where the "
                  "genome holds no base but N beside the ") + r"\d+ aligned bases of [12] reads of " + re.escape(
                      f"{bam}): it holds none of their bases to correct them with. Give "
                      "`genome_fasta` the genome the reads were aligned to, unmasked, or run without `genome_fasta`"),
        str(failure.value)), failure.value
    assert not os.path.exists(tmp_path / "all_n_out" / "observed.parquet")


def test_ambiguity_codes_are_no_evidence_as_n(genome_setup, tmp_path):
    """A genome holding an ambiguity code (a consensus with codes) at every
    fourth base gives the rows N gives there: no read is lost to a lowered
    identity, none takes another chain or end. Lower case reads as upper case."""
    genome, annot = genome_setup["genome"], genome_setup["annot"]
    reads = [read("exact", TA1), read("shifted", [(1000, 1205)] + TA1[1:])] + unspliced_reads(6, genome)
    reads += [read(f"s{i}", [(1000 + i, 1200), (2000, 2200)], chromosome="chr2") for i in range(3)]
    bam = write_bam(tmp_path / "r.bam", reads, genome=genome)

    def every_fourth(change):
        return {name: "".join(change(base) if i % 4 == 3 else base for i, base in enumerate(sequence))
                for name, sequence in genome.items()}

    def rows_with(name, sequences):
        (tmp_path / name).mkdir()
        fasta = write_genome(tmp_path / name, sequences)
        run_engine(annot, tmp_path / name / "out", [(bam, "d")], dict(STRICT, genome_fasta=fasta))
        return without_read_id(observed_by_name(tmp_path / name / "out"))

    with_n = rows_with("N", every_fourth(lambda base: "N"))
    assert len(with_n) == len(reads)
    for code in "RYKMSWBDHVrn":
        assert rows_with(f"code_{code}_{ord(code)}", every_fourth(lambda base: code)) == with_n, code
    assert rows_with("lower", every_fourth(str.lower)) == rows_with("plain", genome)


@pytest.mark.parametrize("bam_names, genome_names, message", [
    (["9"], ["chr9"], "lacks the one reference sequence of {bam} (9); it names chr9 where the BAM names 9"),
    (["chr1", "chr2"], ["1", "2"],
     "names none of the 2 reference sequences of {bam} (the first: chr1); it names 1 where the BAM names chr1"),
])
def test_genome_named_with_or_without_chr_refused_with_the_remedy(genome_setup, tmp_path, bam_names, genome_names,
                                                                  message):
    genome = genome_setup["genome"]
    renamed = {new: genome[old] for new, old in zip(bam_names, ("chr1", "chr2"))}
    bam = write_bam(tmp_path / "r.bam", [read("exact", TA1, chromosome=bam_names[0])], genome=renamed,
                    chromosomes=[(name, 30000) for name in bam_names])
    (tmp_path / "g").mkdir()
    fasta = write_genome(tmp_path / "g", {new: renamed[old] for new, old in zip(genome_names, bam_names)})
    with pytest.raises(RuntimeError) as failure:
        run_engine(genome_setup["annot"], tmp_path / "out", [(bam, "d")], {"genome_fasta": fasta})
    assert str(failure.value) == (
        f"Configuration error: genome {fasta} " + message.format(bam=bam) + ": give `genome_fasta` the genome the "
        "reads were aligned to, its sequences named as in the BAM header")


def within_stretches(first, last, stretch=4096):
    """Whether 1-based [first, last] lies in one stretch the genome is judged by."""
    return (first - 1) // stretch == (last - 1) // stretch


@pytest.mark.parametrize("after", ["N", "other"])
def test_stretches_judged_each_from_their_own_records(genome_setup, tmp_path, capfd, after):
    """chr2's genome holds the reads' bases before 16,385 and, after, N (hard
    masked) or other bases. With min_identity 0.6 no read is dropped for it:
    those before are read as with the right genome, those after as without
    one; other bases are warned of by their span, N is no evidence."""
    genome, annot = genome_setup["genome"], genome_setup["annot"]
    spans = [(s, s + 249) for s in range(300, 29500, 450) if within_stretches(s, s + 249)]
    reads = [read("exact", TA1)] + [read(f"u{a}", [(a, b)], chromosome="chr2") for a, b in spans]
    bam = write_bam(tmp_path / "r.bam", reads, genome=genome)
    tail = "N" * (30000 - 16384) if after == "N" else make_genome(seed=12)["chr2"][16384:]
    (tmp_path / "g").mkdir()
    fasta = write_genome(tmp_path / "g", {"chr1": genome["chr1"], "chr2": genome["chr2"][:16384] + tail})
    config = dict(STRICT, min_identity=0.6)
    capfd.readouterr()
    run_engine(annot, tmp_path / "part", [(bam, "d")], dict(config, genome_fasta=fasta))
    warnings = genome_warnings(capfd.readouterr().err)
    if after == "N":
        assert warnings == []
    else:
        assert warnings == [
            f"[Quilvane] Warning: genome {fasta} holds other bases than the reads of {bam} on 1 span of the "
            "sequences whose other stretches hold theirs: chr2:16385-30000; the records over them are read "
            "without the genome's corrections"]
    run_engine(annot, tmp_path / "whole", [(bam, "d")], dict(config, genome_fasta=genome_setup["fasta"]))
    run_engine(annot, tmp_path / "plain", [(bam, "d")], config)
    part, whole, plain = (without_read_id(observed_by_name(tmp_path / name)) for name in ("part", "whole", "plain"))
    assert sorted(part) == sorted(plain) and len(part) == len(reads)
    past = [name for name, row in part.items() if row["chromosome"] == "chr2" and row["start_pos"] > 16384]
    assert len(past) > 20
    for name, row in part.items():
        assert row == (plain if name in past else whole)[name], name


def test_records_without_bases_wait_for_their_stretch_to_be_judged(genome_setup, tmp_path):
    """Records that store no bases (min_length 0) on a sequence whose genome
    holds other bases cannot judge it: read without the genome, as without
    one, not with the bases the lengths alone would have trusted."""
    genome, annot = genome_setup["genome"], genome_setup["annot"]
    reads = [read("exact", TA1), read("exact2", TA1)]
    reads += [read(f"e{i}", [(1000 + 300 * i, 1249 + 300 * i)], chromosome="chr2", sequence="") for i in range(8)]
    bam = write_bam(tmp_path / "r.bam", reads, genome=genome)
    (tmp_path / "g").mkdir()
    fasta = write_genome(tmp_path / "g", {"chr1": genome["chr1"], "chr2": make_genome(seed=12)["chr2"]})
    config = dict(STRICT, min_length=0)
    run_engine(annot, tmp_path / "other", [(bam, "d")], dict(config, genome_fasta=fasta))
    run_engine(annot, tmp_path / "plain", [(bam, "d")], config)
    other, plain = (without_read_id(observed_by_name(tmp_path / name)) for name in ("other", "plain"))
    chr2 = sorted(name for name, row in plain.items() if row["chromosome"] == "chr2")
    assert len(chr2) == 8
    for name in chr2:
        assert other[name] == plain[name], name


def test_site_snapping_reads_the_genome_only_where_its_stretches_hold_the_reads_bases(genome_setup, tmp_path,
                                                                                       monkeypatch):
    """A novel donor the score table lacks is scored by the genome's motif:
    not where the genome's stretch was judged to hold other bases (here with
    a GC-AG planted at the site), where it is scored as without a genome."""
    import random
    genome, annot = genome_setup["genome"], genome_setup["annot"]
    rng = random.Random(9)
    chr2 = list(genome["chr2"][:4096] + "".join(rng.choice("ACGT") for _ in range(4096)) + genome["chr2"][8192:])
    chr2[5000:5002] = "GC"  # the donor's first intron bases (1-based 5001-5002)
    chr2[5597:5599] = "AG"
    (tmp_path / "g").mkdir()
    fasta = write_genome(tmp_path / "g", {"chr1": genome["chr1"], "chr2": "".join(chr2)})
    reads = [read(f"u{i}", [(1000 + 10 * i, 1249 + 10 * i)], chromosome="chr2") for i in range(20)]
    reads += [read(f"s{i}", [(4800 + i, 5000), (5600, 5900)], chromosome="chr2") for i in range(6)]
    bam = write_bam(tmp_path / "r.bam", reads, genome=genome)
    scores = tmp_path / "scores.tsv"
    scores.write_text("chr2\t9000\t+\tD\t9\n")
    lines = {}
    for name, extra in (("patched", {"genome_fasta": fasta}), ("plain", {})):
        trace = tmp_path / f"{name}.trace"
        monkeypatch.setenv("QUILVANE_NOVEL_SITE_TRACE", str(trace))
        run_engine(annot, tmp_path / name, [(bam, "d")],
                   dict(STRICT, splice_scores=str(scores), min_identity=0.0, **extra))
        lines[name] = [line for line in trace.read_text().splitlines() if line.startswith("chr2\t+\tdonor\t5000\t")]
    assert len(lines["plain"]) == 1
    assert lines["patched"] == lines["plain"]


def reaches(blocks, first, last):
    """Whether aligned blocks (1-based, inclusive) reach 1-based [first, last]."""
    return any(start <= last and end >= first for start, end in blocks)


def read_facts(table):
    """Per read, what the genome changes and the numbering of novel models
    (which follows every other read) does not."""
    kept = ("chromosome", "start_pos", "end_pos", "strand", "n_exons", "introns", "fraction_as", "is_internal_priming",
            "has_pas_signal", "pas_motif", "pas_distance", "max_splice_shift")
    return {name: {key: row[key] for key in kept} for name, row in table.items()}


def differing_span_warning(fasta, bam, span):
    return (f"[Quilvane] Warning: genome {fasta} holds other bases than the reads of {bam} on 1 span of the "
            f"sequences whose other stretches hold theirs: {span}; the records over them are read without the "
            "genome's corrections")


@pytest.mark.parametrize("case", ["straddling_an_edge", "after_the_start_stretch"])
def test_a_window_of_other_bases_is_found_where_it_lies(genome_setup, tmp_path, capfd, case):
    """A window of other bases (chr2's own, reversed) is found in the
    stretches where the reads' bases lie over it, whichever stretch the
    records start in and wherever a stretch's first records lie: warned of by
    the span of those stretches, every record whose blocks reach them read as
    without a genome, every other as with the right one."""
    genome, annot = genome_setup["genome"], genome_setup["annot"]
    reads = [read("exact", TA1)]
    reads += [read(f"u{a}", [(a, a + 249)], chromosome="chr2") for a in range(300, 29500, 100)]
    if case == "straddling_an_edge":
        # Across the edge at 8,192; each stretch's first records lie outside.
        window, span, differing = (7001, 9500), "chr2:4097-12288", (4097, 12288)
    else:
        # In the stretch after the one where these spliced records start; its
        # own first records lie before the window.
        window, span, differing = (9001, 11000), "chr2:8193-12288", (8193, 12288)
        reads += [read(f"s{a}", [(a, a + 199), (a + 2500, a + 2699)], chromosome="chr2") for a in range(7000, 8000, 50)]
    first, last = window
    chr2 = genome["chr2"][:first - 1] + genome["chr2"][first - 1:last][::-1] + genome["chr2"][last:]
    bam = write_bam(tmp_path / "r.bam", reads, genome=genome)
    (tmp_path / "g").mkdir()
    fasta = write_genome(tmp_path / "g", {"chr1": genome["chr1"], "chr2": chr2})
    config = dict(STRICT, min_identity=0.6)
    capfd.readouterr()
    run_engine(annot, tmp_path / "window", [(bam, "d")], dict(config, genome_fasta=fasta))
    assert genome_warnings(capfd.readouterr().err) == [differing_span_warning(fasta, bam, span)]
    run_engine(annot, tmp_path / "whole", [(bam, "d")], dict(config, genome_fasta=genome_setup["fasta"]))
    run_engine(annot, tmp_path / "plain", [(bam, "d")], config)
    result, whole, plain = (read_facts(observed_by_name(tmp_path / name)) for name in ("window", "whole", "plain"))
    assert sorted(result) == sorted(plain) and len(result) == len(reads)
    blocks = {spec["name"]: spec["blocks"] for spec in reads if spec["chromosome"] == "chr2"}
    over = {name for name, spans in blocks.items() if reaches(spans, *differing)}
    assert len(over) > 40 and any(whole[name] != plain[name] for name in over)
    for name, row in result.items():
        assert row == (plain if name in over else whole)[name], name


def substituted(bases, share, seed):
    """`bases` with about `share` of them replaced by another base at random."""
    import random
    rng = random.Random(seed)
    return "".join(rng.choice([b for b in "ACGT" if b != base]) if rng.random() < share else base for base in bases)


def test_a_related_assembly_is_told_from_noisy_reads(genome_setup, tmp_path, capfd):
    """A genome of a related assembly (9 % of chr2's bases substituted)
    differs from the reads where every read over it shares another base:
    warned of by span and its records read as without a genome. The right
    genome beside reads of 12 % substitutions, scattered read by read, stays
    in use without a word."""
    genome, annot = genome_setup["genome"], genome_setup["annot"]
    spans = [(a, a + 249) for a in range(300, 29500, 80)]
    exact = [read("exact", TA1)] + [read(f"u{a}", [(a, b)], chromosome="chr2") for a, b in spans]
    noisy = [read("exact", TA1)] + [
        read(f"u{a}", [(a, b)], chromosome="chr2", sequence=substituted(genome_bases(genome, "chr2", a, b), 0.12, a))
        for a, b in spans]
    (tmp_path / "related_genome").mkdir()
    related = write_genome(tmp_path / "related_genome",
                           {"chr1": genome["chr1"], "chr2": substituted(genome["chr2"], 0.09, 7)})
    config = dict(STRICT, min_identity=0.6)
    for name, reads, fasta, warned in (("related", exact, related, True),
                                       ("noisy", noisy, genome_setup["fasta"], False)):
        bam = write_bam(tmp_path / f"{name}.bam", reads, genome=genome)
        capfd.readouterr()
        run_engine(annot, tmp_path / name, [(bam, "d")], dict(config, genome_fasta=fasta))
        assert genome_warnings(capfd.readouterr().err) == (
            [differing_span_warning(fasta, bam, "chr2:1-30000")] if warned else []), name
        run_engine(annot, tmp_path / f"{name}_plain", [(bam, "d")], config)
        result, plain = (read_facts(observed_by_name(tmp_path / out)) for out in (name, f"{name}_plain"))
        chr2 = [read_name for read_name, row in plain.items() if row["chromosome"] == "chr2"]
        assert len(chr2) > 300, name
        read_as_plain = [read_name for read_name in chr2 if result[read_name] == plain[read_name]]
        assert read_as_plain == (chr2 if warned else []), name


@pytest.mark.parametrize("junction_hmm", [False, True])
def test_a_stretch_is_judged_with_the_records_a_main_pass_sees_ahead(genome_setup, tmp_path, capfd, junction_hmm):
    """chr2's genome of a related assembly (8 % substituted). Two records of
    the file's first thousand reach 5,001-5,200 from the stretch before; the
    fifty that start there come two thousand records later (the records
    between lie on the same 250 bases of that stretch, which five of them
    fill). A main pass judges the stretch with all of them, which share the
    genome's differences; neither the judge before the run nor the junction
    stage's passes settles it on the first two alone: its records are read
    without the genome, and it is warned of."""
    genome, annot = genome_setup["genome"], genome_setup["annot"]
    reads = [read(f"exact{i}", TA1) for i in range(3)]
    reads += [read(f"a{i}", [(100 + 97 * i, 349 + 97 * i)], chromosome="chr2") for i in range(20)]
    reads += [read(f"over{i}", [(2901, 3100), (5001, 5200)], chromosome="chr2") for i in range(2)]
    reads += [read(f"fill{i}", [(3001, 3250)], chromosome="chr2") for i in range(2000)]
    late = [read(f"late{i}", [(5001 + i, 5250 + i)], chromosome="chr2") for i in range(50)]
    bam = write_bam(tmp_path / "r.bam", reads + late, genome=genome)
    (tmp_path / "related_genome").mkdir()
    related = write_genome(tmp_path / "related_genome",
                           {"chr1": genome["chr1"], "chr2": substituted(genome["chr2"], 0.08, 11)})
    config = dict(STRICT, min_identity=0.6)
    capfd.readouterr()
    run_engine(annot, tmp_path / "related", [(bam, "d")],
               dict(config, genome_fasta=related, junction_hmm=junction_hmm))
    warnings = genome_warnings(capfd.readouterr().err)
    assert len(warnings) == 1 and "chr2:1-8192;" in warnings[0], warnings
    run_engine(annot, tmp_path / "plain", [(bam, "d")], config)
    result, plain = (read_facts(observed_by_name(tmp_path / out)) for out in ("related", "plain"))
    for spec in late:
        assert result[spec["name"]] == plain[spec["name"]], spec["name"]


def test_records_without_bases_get_the_genome_where_their_stretches_agree(genome_setup, tmp_path):
    """Records that store no bases, in a stretch where no record with bases
    starts (those over it start in the stretch before), are read with the
    genome once the bases over their stretch agree with it (min_identity 0:
    the identity gate, which reads a record's bases, would drop them)."""
    genome, annot = genome_setup["genome"], genome_setup["annot"]
    reads = [read("exact", TA1)]
    reads += [read(f"s{a}", [(a, a + 299), (a + 1700, a + 1999)], chromosome="chr2") for a in range(3000, 3800, 40)]
    empty = [read(f"e{a}", [(a, a + 249)], chromosome="chr2", sequence="") for a in range(4800, 5500, 100)]
    bam = write_bam(tmp_path / "r.bam", reads + empty, genome=genome)
    config = dict(STRICT, min_length=0, min_identity=0.0)
    run_engine(annot, tmp_path / "whole", [(bam, "d")], dict(config, genome_fasta=genome_setup["fasta"]))
    run_engine(annot, tmp_path / "plain", [(bam, "d")], config)
    whole, plain = (without_read_id(observed_by_name(tmp_path / name)) for name in ("whole", "plain"))
    for spec in empty:
        assert plain[spec["name"]]["fraction_as"] is None
        assert whole[spec["name"]]["fraction_as"] is not None, spec["name"]



@pytest.mark.parametrize("junction_hmm", [False, True])
def test_a_handful_of_bases_judges_no_stretch_however_many_passes_read_them(genome_setup, tmp_path, junction_hmm):
    """A read whose 40 bases are all a stretch of chr2 holds leaves it
    unjudged: read without the genome, as without one. The judge before the
    run, the junction stage's two passes and the main pass read it each
    once, and none counts its bases on top of the last's."""
    genome, annot = genome_setup["genome"], genome_setup["annot"]
    reads = [read(f"exact{i}", TA1) for i in range(3)] + [read("lone", [(20001, 20040)], chromosome="chr2")]
    bam = write_bam(tmp_path / "r.bam", reads, genome=genome)
    config = dict(STRICT, min_length=0, min_identity=0.0)
    run_engine(annot, tmp_path / "genome", [(bam, "d")],
               dict(config, genome_fasta=genome_setup["fasta"], junction_hmm=junction_hmm))
    run_engine(annot, tmp_path / "plain", [(bam, "d")], config)
    with_genome, plain = (without_read_id(observed_by_name(tmp_path / name)) for name in ("genome", "plain"))
    assert plain["lone"]["fraction_as"] is None
    assert with_genome["lone"] == plain["lone"]
    assert with_genome["exact0"]["fraction_as"] is not None  # read with the genome where it agrees

OPENS_RUN = """
import json, sys
import quilvane_core
annot, out, fasta, bams = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
config = {"threads": 8, "batch_size": 37, "read_window": 2000, "genome_fasta": fasta, "junction_hmm": True,
          "clustering": True, "repair_microexons": True}
quilvane_core.QuilvaneEngine(annot, config, out).run([tuple(pair) for pair in bams])
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("packed", [False, True], ids=["plain", "bgzip"])
def test_a_run_opens_its_genome_once_whatever_its_threads(genome_setup, tmp_path, packed):
    """Eight workers, the check, the junction groups and the clustering all
    read the genome through the one descriptor the run opened."""
    from test_run_threads import varied_reads
    fasta = genome_setup["fasta"]
    if packed:
        fasta = str(tmp_path / "genome.fa.gz")
        pysam.tabix_compress(genome_setup["fasta"], fasta)
        pysam.faidx(fasta)
    bam = write_bam(tmp_path / "a.bam", varied_reads(3, 3000), genome=genome_setup["genome"])
    trace = tmp_path / "trace"
    done = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", str(trace), sys.executable, "-c",
                           OPENS_RUN, genome_setup["annot"], str(tmp_path / "out"), fasta, json.dumps([(bam, "a")])],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "(8 threads)" in done.stderr
    opens = [line for line in trace.read_text().splitlines() if f'"{fasta}"' in line]
    assert len(opens) == 1, opens
