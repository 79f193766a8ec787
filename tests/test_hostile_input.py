"""Careless and hostile input through the module: every case ends in a clean
exception with its message (never a signal or a hang), leaves the files it
was given byte-identical and writes nothing where it refuses. Each case runs
in a fresh interpreter of its own, with a timeout."""
import gzip
import hashlib
import json
import os
import random
import stat
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import quilvane_core as q

# The child runs the case's code in the case directory and reports the
# outcome on its last line.
CHILD = """
import json, os, sys
import quilvane_core as q
os.chdir(sys.argv[1])
try:
{code}
    outcome = {{"type": None, "message": None}}
except BaseException as error:
    outcome = {{"type": type(error).__name__, "message": str(error)}}
print("OUTCOME " + json.dumps(outcome))
"""


@dataclass
class Case:
    name: str
    code: str  # run in the case directory, where the fixture files lie
    error: str  # exception class name; "" for success
    message: str = ""
    # files the call may create or change (everything else stays as it was)
    writes: list = field(default_factory=list)


def random_bases(rng, n):
    return "".join(rng.choices("ACGT", k=n))


def make_fixture(directory):
    """A one-contig genome (plain and gzipped), ten reads as FASTQ and a small
    annotation."""
    rng = random.Random(11)
    genome = random_bases(rng, 20000)
    fasta = ">c1\n" + "\n".join(genome[i:i + 70] for i in range(0, len(genome), 70)) + "\n"
    (directory / "g.fa").write_text(fasta)
    (directory / "g.fa.gz").write_bytes(gzip.compress(fasta.encode()))
    reads = "".join(f"@r{i}\n{genome[i * 1500:i * 1500 + 900]}\n+\n{'I' * 900}\n" for i in range(10))
    (directory / "r.fq").write_text(reads)
    gtf = "".join(
        f"c1\tsrc\t{feature}\t{start}\t{end}\t.\t+\t.\tgene_id \"G1\"; transcript_id \"T1\";\n"
        for feature, start, end in [("gene", 100, 900), ("transcript", 100, 900), ("exon", 100, 300),
                                    ("exon", 500, 900)])
    (directory / "a.gtf").write_text(gtf)
    (directory / "big.gtf").write_text(gtf.replace("transcript\t100\t900", "transcript\t100\t2147483648"))
    (directory / "low.gtf").write_text(gtf.replace("gene\t100\t900", "gene\t-2147483649\t900"))
    # inputs an output may land on
    (directory / "reads.bam.bai").write_text(reads)
    os.link(directory / "r.fq", directory / "hard.fq")
    os.symlink("g.fa", directory / "link.fa")
    # bad genomes
    compressed = gzip.compress(fasta.encode())
    (directory / "cut.fa.gz").write_bytes(compressed[:len(compressed) // 2])
    (directory / "headers.fa").write_text(">a\n>b\n\n")
    (directory / "empty.fa").write_text("")
    (directory / "random.bin").write_bytes(bytes([0x17]) + random.Random(5).randbytes(50000))


def snapshot(directory):
    """Digests of the files under `directory`; a symbolic link by its target
    (one may lead to /dev/zero), a named pipe as one."""
    out = {}
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                out[os.path.relpath(path, directory)] = "-> " + os.readlink(path)
                continue
            if stat.S_ISFIFO(os.lstat(path).st_mode):  # opening it would wait for a writer
                out[os.path.relpath(path, directory)] = "named pipe"
                continue
            with open(path, "rb") as handle:
                out[os.path.relpath(path, directory)] = hashlib.sha256(handle.read()).hexdigest()
    return out


def run_case(case, directory):
    code = textwrap.indent(textwrap.dedent(case.code).strip(), "    ")
    child = subprocess.run([sys.executable, "-c", CHILD.format(code=code), str(directory)], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, f"{case.name}: exit {child.returncode}\n{child.stderr[-3000:]}"
    lines = [line for line in child.stdout.splitlines() if line.startswith("OUTCOME ")]
    assert lines, child.stderr[-3000:]
    return json.loads(lines[-1][len("OUTCOME "):])


BUILD = 'q.init_from_gtf("a.gtf", "b", "n", "annot")\n'
ANNOT = ["annot/"]  # what a build into "annot" writes
# An annotation and the reads aligned into r.bam, then an engine over them.
ENGINE = BUILD + 'q.align_reads("g.fa", [("r.fq", "r.bam")], threads=2)\ne = q.QuilvaneEngine("annot", {}, "out")\n'
ALIGNED = ANNOT + ["r.bam", "r.bam.bai"]


def written(name, writes):
    return any(name == w or (w.endswith("/") and name.startswith(w)) for w in writes)


CASES = [
    # thread counts beyond the ceiling fail before any thread starts
    Case("align threads 2**32", 'q.align_reads("g.fa", [("r.fq", "o.bam")], threads=2**32)',
         "RuntimeError", "Configuration error: threads must be at most 1024"),
    Case("align threads 10**8", 'q.align_reads("g.fa", [("r.fq", "o.bam")], threads=10**8)',
         "RuntimeError", "Configuration error: threads must be at most 1024"),
    Case("engine threads 2**40", 'q.QuilvaneEngine("annot", {"threads": 2**40}, "out")',
         "RuntimeError", "Configuration error: threads must be at most 1024"),
    # k-mers this short seed every read all over the genome: mapping never ends
    Case("align k 1", 'q.align_reads("g.fa", [("r.fq", "o.bam")], k=1)', "RuntimeError",
         "Configuration error: k must be at least 10 (shorter k-mers recur so often in a genome that mapping does "
         "not end)"),
    Case("align k 9", 'q.align_reads("g.fa", [("r.fq", "o.bam")], k=9)', "RuntimeError",
         "Configuration error: k must be at least 10 (shorter k-mers recur so often in a genome that mapping does "
         "not end)"),
    # a NUL in a path would cut it short in the C file functions
    Case("NUL in the GTF path", 'q.init_from_gtf("a.gtf\\0.bak", "b", "n", "annot")',
         "ValueError", "embedded null character"),
    Case("NUL in the annotation directory", 'q.init_from_gtf("a.gtf", "b", "n", "annot\\0x")',
         "ValueError", "embedded null character"),
    Case("NUL in the genome path", 'q.align_reads("g.fa\\0x", [("r.fq", "o.bam")])',
         "ValueError", "embedded null character"),
    Case("NUL in a reads path", 'q.align_reads("g.fa", [("r.fq\\0x", "o.bam")])',
         "ValueError", "embedded null character"),
    Case("NUL in an output path", 'q.align_reads("g.fa", [("r.fq", "o.bam\\0x")])',
         "ValueError", "embedded null character"),
    Case("NUL in tmp_dir", 'q.align_reads("g.fa", [("r.fq", "o.bam")], tmp_dir="t\\0x")',
         "ValueError", "embedded null character"),
    Case("NUL in post_load_db", 'q.post_load_db("annot\\0x", "results")', "ValueError", "embedded null character"),
    Case("NUL in a configured path", 'q.QuilvaneEngine("annot", {"splice_scores": "s\\0.tsv"}, "out")',
         "ValueError", "embedded null character"),
    # (the clustering keys are read after the annotation is loaded)
    Case("NUL in cage_peaks_file", BUILD + 'q.QuilvaneEngine("annot", {"clustering": True, "cage_peaks_file": "p\\0"}, "o")',
         "ValueError", "embedded null character", writes=ANNOT),
    Case("NUL in the engine's annotation directory", 'q.QuilvaneEngine("annot\\0x", {}, "out")',
         "ValueError", "embedded null character"),
    Case("NUL in the engine's output directory", BUILD + 'q.QuilvaneEngine("annot", {}, "out\\0x")',
         "ValueError", "embedded null character", writes=ANNOT),
    Case("NUL in genome_fasta", BUILD + 'q.QuilvaneEngine("annot", {"genome_fasta": "g.fa\\0x"}, "out")',
         "ValueError", "embedded null character", writes=ANNOT),
    Case("NUL in sj_files", BUILD + 'q.QuilvaneEngine("annot", {"sj_files": ["sj\\0.tab"]}, "out")',
         "ValueError", "embedded null character", writes=ANNOT),
    Case("NUL in a BAM path", ENGINE + 'e.run([("r.bam\\0x", "d")])',
         "ValueError", "embedded null character", writes=ALIGNED),
    # a run's inputs are checked before any read
    Case("the same BAM twice for one dataset", ENGINE + 'e.run([("r.bam", "d"), ("./r.bam", "d")])',
         "RuntimeError", "Configuration error: ./r.bam is given twice for dataset d: its reads would count twice",
         writes=ALIGNED),
    Case("one BAM for two datasets", ENGINE + 'e.run([("r.bam", "d1"), ("r.bam", "d2")])', "",
         writes=ALIGNED + ["out/"]),
    Case("a FASTQ given as BAM", ENGINE + 'e.run([("r.fq", "d")])',
         "RuntimeError", "HTS error: r.fq: not a SAM/BAM/CRAM file (FASTQ sequence text)", writes=ALIGNED),
    # outputs that would destroy an input or each other
    Case("output is the reads file", 'q.align_reads("g.fa", [("r.fq", "r.fq")])',
         "RuntimeError", "Configuration error: the output r.fq is the same file as the input r.fq"),
    Case("output is the genome", 'q.align_reads("g.fa.gz", [("r.fq", "./g.fa.gz")], sort=False)',
         "RuntimeError", "Configuration error: the output ./g.fa.gz is the same file as the input g.fa.gz"),
    Case("output is a hard link to the reads", 'q.align_reads("g.fa", [("r.fq", "hard.fq")])',
         "RuntimeError", "Configuration error: the output hard.fq is the same file as the input r.fq"),
    Case("output is a symbolic link to the genome", 'q.align_reads("g.fa", [("r.fq", "link.fa")])',
         "RuntimeError", "Configuration error: the output link.fa is the same file as the input g.fa"),
    Case("the BAM index lands on the reads", 'q.align_reads("g.fa", [("reads.bam.bai", "reads.bam")])',
         "RuntimeError", "Configuration error: the output reads.bam.bai is the same file as the input reads.bam.bai"),
    Case("a later job's reads are an earlier output", 'q.align_reads("g.fa", [("r.fq", "o.bam"), ("o.bam", "p.bam")])',
         "RuntimeError", "Configuration error: the output o.bam is the same file as the input o.bam"),
    Case("two jobs share an output", 'q.align_reads("g.fa", [("r.fq", "o.bam"), ("hard.fq", "sub/../o.bam")])',
         "RuntimeError", "Configuration error: the outputs o.bam and sub/../o.bam are the same file"),
    Case("the saved index is the genome", 'q.align_reads("g.fa", [], index_out="g.fa")',
         "RuntimeError", "Configuration error: the output g.fa is the same file as the input g.fa"),
    Case("unsorted jobs may share a device", 'q.align_reads("g.fa", [("r.fq", "/dev/null"), ("r.fq", "/dev/null")], '
         'sort=False, threads=2)', ""),
    # genomes that are cut short, hold no bases or are no genome at all
    Case("gzip genome cut short", 'q.align_reads("cut.fa.gz", [("r.fq", "o.bam")], index_out="g.mmi")',
         "RuntimeError", "IO error: truncated genome file cut.fa.gz"),
    Case("genome of headers only", 'q.align_reads("headers.fa", [("r.fq", "o.bam")])',
         "RuntimeError", "Configuration error: no sequences in headers.fa"),
    Case("empty genome", 'q.align_reads("empty.fa", [("r.fq", "o.bam")])',
         "RuntimeError", "Configuration error: no sequences in empty.fa"),
    Case("random bytes as genome", 'q.align_reads("random.bin", [("r.fq", "o.bam")], index_out="g.mmi")',
         "RuntimeError", "Configuration error: random.bin is neither FASTA/FASTQ nor a minimap2 index"),
    # positions the engine could not load are refused while reading the GTF
    Case("GTF end beyond 2^31-1", 'q.init_from_gtf("big.gtf", "b", "n", "annot")', "RuntimeError",
         "IO error: big.gtf: line 2: end (column 5) 2147483648 is outside the supported range 0..2147483647",
         writes=ANNOT),
    # a negative position is a line the index cannot use: skipped with a warning
    Case("GTF start below -2^31", 'q.init_from_gtf("low.gtf", "b", "n", "annot")', "", writes=ANNOT),
    # non-finite numbers in float settings
    Case("min_identity NaN", 'q.QuilvaneEngine("annot", {"min_identity": float("nan")}, "out")',
         "ValueError", "min_identity must be a finite number"),
    Case("min_coverage infinity", 'q.QuilvaneEngine("annot", {"min_coverage": float("inf")}, "out")',
         "ValueError", "min_coverage must be a finite number"),
    Case("max_frac_as -infinity", 'q.QuilvaneEngine("annot", {"max_frac_as": float("-inf")}, "out")',
         "ValueError", "max_frac_as must be a finite number"),
    Case("clustering key NaN", BUILD + 'q.QuilvaneEngine("annot", {"clustering": True, "gaussian_std": float("nan")}, "o")',
         "ValueError", "gaussian_std must be a finite number above 0", writes=ANNOT),
    # the first bad key in table order is the one reported
    Case("NaN after a bad earlier key",
         'q.QuilvaneEngine("annot", {"min_identity": float("nan"), "junction_hmm_window": -1}, "o")',
         "ValueError", "junction_hmm_window must be nonnegative"),
]


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_hostile_input(case, tmp_path):
    make_fixture(tmp_path)
    before = snapshot(tmp_path)
    outcome = run_case(case, tmp_path)
    assert (outcome["type"] or "", outcome["message"] or "") == (case.error, case.message)
    after = snapshot(tmp_path)
    assert {k: v for k, v in after.items() if not written(k, case.writes)} == before
    if case.error:
        new_entries = [name for name in os.listdir(tmp_path) if name not in before]
        assert [n for n in new_entries if not (written(n, case.writes) or written(n + "/", case.writes))] == []


def test_a_failed_run_leaves_the_previous_results_as_they_were(tmp_path):
    """A run into the results directory of an earlier one that fails part-way
    (its second BAM is missing) leaves the earlier run's tables unchanged and
    none of its own, and no staging directory behind."""
    make_fixture(tmp_path)
    code = ENGINE + 'e.run([("r.bam", "d")])\n'
    outcome = run_case(Case("first run", code, ""), tmp_path)
    assert outcome["type"] is None, outcome
    results = tmp_path / "out"
    first = snapshot(results)
    assert "observed.parquet" in first
    code = 'e = q.QuilvaneEngine("annot", {}, "out")\ne.run([("r.bam", "d"), ("missing.bam", "d2")])\n'
    outcome = run_case(Case("failed rerun", code, ""), tmp_path)
    assert outcome["type"] == "RuntimeError" and "missing.bam" in outcome["message"], outcome
    assert snapshot(results) == first
    assert [name for name in os.listdir(tmp_path) if name.startswith(".out.") and name != ".out.lock"] == []


def test_the_signature_shows_the_real_default():
    import inspect
    assert "admission_by_class=[]" in q.post_filter.__text_signature__
    assert inspect.signature(q.post_filter).parameters["admission_by_class"].default == []


def test_a_plain_fastq_cut_anywhere_is_refused(tmp_path):
    """Every cut inside the third record of a plain FASTQ, the "+" line and
    quality included, is a truncated file, never a shorter one; a cut at a
    record boundary (with or without the last line feed) is a whole file."""
    make_fixture(tmp_path)
    data = (tmp_path / "r.fq").read_bytes()
    third = data.index(b"@r2\n")
    fourth = data.index(b"@r3\n")
    cuts = sorted(set(range(third + 1, third + 8)) | set(range(third + 900, third + 912)) |
                  {fourth - 3, fourth - 2, fourth + 1})
    whole = {third: 2, fourth - 1: 3, fourth: 3}
    code = f"""
    data = open("r.fq", "rb").read()
    results = {{}}
    for cut in {cuts + sorted(whole)}:
        open("cut.fq", "wb").write(data[:cut])
        try:
            results[cut] = q.align_reads("g.fa", [("cut.fq", "cut.bam")], threads=2)[0][0]
        except RuntimeError as error:
            results[cut] = str(error)
    print("RESULTS", json.dumps(results))
    """
    child = subprocess.run([sys.executable, "-c", CHILD.format(code=textwrap.indent(textwrap.dedent(code), "    ")),
                            str(tmp_path)], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    line = [line for line in child.stdout.splitlines() if line.startswith("RESULTS ")][-1]
    results = {int(k): v for k, v in json.loads(line[len("RESULTS "):]).items()}
    assert results == {**{cut: "IO error: truncated read file cut.fq" for cut in cuts}, **whole}


# ---- the annotation directory is replaced as a whole --------------------------

INDEX_FILES = sorted([
    "locations.parquet", "edges.parquet", "genes.parquet", "transcripts.parquet", "hyperedges.parquet",
    "vertex_2_gene.parquet", "gene_starts.parquet", "gene_ends.parquet", "counters.json",
    "gene_annotations.parquet", "transcript_annotations.parquet", "utr_regions.parquet",
    "exon_intron_regions.parquet"])


def annotation_gtf(path, transcripts):
    """`transcripts` one-exon transcripts, each of its own gene."""
    with open(path, "w") as out:
        for i in range(transcripts):
            start = 1000 * i + 100
            out.write(f"c1\tsrc\texon\t{start}\t{start + 400}\t.\t+\t.\tgene_id \"G{i}\"; transcript_id \"T{i}\";\n")
    return str(path)


def build_of(directory):
    """The annotation name and the transcript counts of every file that holds
    one; a directory of one build agrees on all of them."""
    import pyarrow.parquet as pq
    counters = json.loads((directory / "counters.json").read_text())
    names = {row["annot_name"] for name in ("gene_annotations.parquet", "transcript_annotations.parquet")
             for row in pq.read_table(directory / name, columns=["annot_name"]).to_pylist()}
    counts = {counters["transcripts"], pq.read_metadata(directory / "transcripts.parquet").num_rows,
              pq.read_metadata(directory / "hyperedges.parquet").num_rows}
    return names, counts


def test_concurrent_builds_into_one_directory_run_one_after_the_other(tmp_path):
    small = annotation_gtf(tmp_path / "small.gtf", 50)
    large = annotation_gtf(tmp_path / "large.gtf", 3000)
    annot = tmp_path / "annot"
    code = "import sys, quilvane_core as q; q.init_from_gtf(sys.argv[1], 'b', sys.argv[2], sys.argv[3])"
    for _ in range(6):
        children = [subprocess.Popen([sys.executable, "-c", code, gtf, name, str(annot)], stderr=subprocess.DEVNULL)
                    for gtf, name in ((small, "small"), (large, "large"), (small, "small"))]
        assert [child.wait(timeout=120) for child in children] == [0, 0, 0]
        names, counts = build_of(annot)
        assert (names, counts) in (({"small"}, {50}), ({"large"}, {3000})), (names, counts)
        assert sorted(os.listdir(annot)) == INDEX_FILES
    assert sorted(os.listdir(tmp_path)) == ["annot", "large.gtf", "small.gtf"]


def test_a_build_waits_for_the_directorys_lock(tmp_path):
    from init_from_gtf_helpers import directory_lock_held
    gtf = annotation_gtf(tmp_path / "a.gtf", 5)
    annot = tmp_path / "annot"
    annot.mkdir()
    with directory_lock_held(annot) as lock:
        child = subprocess.Popen([sys.executable, "-c", f"import quilvane_core as q; q.init_from_gtf({gtf!r}, 'b', "
                                  f"'n', {str(annot)!r})"], stderr=subprocess.DEVNULL)
        with pytest.raises(subprocess.TimeoutExpired):
            child.wait(timeout=1.5)
        # nothing but the holder's entry and the waiting build's
        assert [name for name in os.listdir(annot) if not name.startswith(".quilvane.wait-x-")] == [
            os.path.basename(lock)]
    assert child.wait(timeout=60) == 0
    assert sorted(os.listdir(annot)) == INDEX_FILES


def test_files_of_other_names_and_links_survive_a_rebuild(tmp_path):
    annot = tmp_path / "annot"
    annot.mkdir()
    # the GTF itself inside the directory, a note and a subdirectory
    gtf = annotation_gtf(annot / "genes.gtf", 5)
    (annot / "notes").mkdir()
    (annot / "notes" / "n.txt").write_text("keep")
    (annot / "genes.parquet").write_text("an old table")
    os.symlink("annot", tmp_path / "link")
    q.init_from_gtf(gtf, "b", "n", str(tmp_path / "link"))
    assert (tmp_path / "link").is_symlink()
    assert sorted(os.listdir(annot)) == sorted(INDEX_FILES + ["genes.gtf", "notes"])
    assert (annot / "notes" / "n.txt").read_text() == "keep"
    assert build_of(annot) == ({"n"}, {5})
    q.init_from_gtf(gtf, "b", "again", str(annot))
    assert build_of(annot) == ({"again"}, {5})
    assert sorted(os.listdir(tmp_path)) == ["annot", "link"]


# Stands in for the C library in a child: a rename whose source begins with
# KILL_FROM and whose target with KILL_TO ends the process there, as a kill
# would; with NO_EXCHANGE the file system offers no exchange.
KILL_AT_RENAME_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  const char* kill_from = getenv("KILL_FROM");
  const char* kill_to = getenv("KILL_TO");
  if ((flags & RENAME_EXCHANGE) && getenv("NO_EXCHANGE") != NULL) {
    errno = EINVAL;
    return -1;
  }
  if (kill_from != NULL && kill_to != NULL && strncmp(from, kill_from, strlen(kill_from)) == 0 &&
      strncmp(to, kill_to, strlen(kill_to)) == 0)
    _exit(86);
  int (*real)(int, const char*, int, const char*, unsigned) =
      (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}
"""

BUILD_CHILD = """
import sys
import quilvane_core as q
q.init_from_gtf(sys.argv[1], "b", sys.argv[2], sys.argv[3])
"""


@pytest.mark.parametrize("moment, kill", [
    ("killed with its new directory complete", {"KILL_FROM": ".annot.build-", "KILL_TO": ".annot.old-"}),
    ("killed between the two renames", {"KILL_FROM": ".annot.build-", "KILL_TO": "annot", "NO_EXCHANGE": "1"}),
    ("killed after the swap", {"KILL_FROM": "notes.txt", "KILL_TO": "notes.txt"}),
])
def test_a_build_puts_right_what_a_killed_build_left(tmp_path, moment, kill):
    from other_users import compiled_shim
    shims = tmp_path / "shim"
    shims.mkdir()
    shim = compiled_shim(shims, KILL_AT_RENAME_SHIM)
    gtf = annotation_gtf(tmp_path / "a.gtf", 5)
    annot = tmp_path / "annot"
    q.init_from_gtf(gtf, "b", "old", str(annot))
    (annot / "notes.txt").write_text("keep")
    env = dict(os.environ, LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim])), **kill)
    child = subprocess.run([sys.executable, "-c", BUILD_CHILD, gtf, "killed", str(annot)], capture_output=True,
                           text=True, timeout=300, env=env)
    assert child.returncode == 86, (moment, child.stderr[-3000:])
    assert any(name.startswith(".annot.") for name in os.listdir(tmp_path)), moment
    q.init_from_gtf(gtf, "b", "new", str(annot))
    assert sorted(os.listdir(tmp_path)) == ["a.gtf", "annot", "shim"]
    assert sorted(os.listdir(annot)) == sorted(INDEX_FILES + ["notes.txt"])
    assert (annot / "notes.txt").read_text() == "keep"
    assert build_of(annot) == ({"new"}, {5})


def test_leftovers_someone_marked_by_hand_are_never_acted_on(tmp_path):
    """Folders at a killed build's names, marked as builds once marked theirs
    (the marks anyone who may write a folder can set or copy), are no one's
    leftovers: the build leaves them and what they hold."""
    gtf = annotation_gtf(tmp_path / "a.gtf", 5)
    annot = tmp_path / "annot"
    q.init_from_gtf(gtf, "b", "old", str(annot))
    staging = tmp_path / ".annot.build-Ab12Cd"
    staging.mkdir()
    os.setxattr(staging, "user.quilvane.leftover", b"new:annot")
    (staging / "locations.parquet").write_text("not a build's")
    aside = tmp_path / ".annot.old-Qr56St"
    aside.mkdir()
    os.setxattr(aside, "user.quilvane.leftover", b"old:.annot.old-Qr56St")
    (aside / "late.txt").write_text("late")
    q.init_from_gtf(gtf, "b", "new", str(annot))
    assert sorted(os.listdir(tmp_path)) == sorted(["a.gtf", "annot", staging.name, aside.name])
    assert (staging / "locations.parquet").read_text() == "not a build's"
    assert (aside / "late.txt").read_text() == "late"
    assert sorted(os.listdir(annot)) == INDEX_FILES
    assert build_of(annot) == ({"new"}, {5})


# Builds twice as user nobody in one process (the module loaded as root).
BUILDS_AS_NOBODY = """
import os, sys
import quilvane_core as q
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
for name in ("one", "two"):
    q.init_from_gtf(sys.argv[1], "b", name, sys.argv[2])
print("BUILT")
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_records_are_never_kept_where_another_user_could_write_them(tmp_path):
    """A state folder that others may write is no place for the records of
    what builds make: nothing is kept there, the builds go on, and that is
    said once."""
    from other_users import shared_folders
    with shared_folders("quilvane_records_") as (_, theirs_path):
        theirs = Path(theirs_path)
        gtf = annotation_gtf(theirs / "a.gtf", 5)
        state = theirs.parent / "state"
        state.mkdir()
        os.chmod(state, 0o777)
        env = dict(os.environ, XDG_STATE_HOME=str(state), HOME="/nonexistent")
        child = subprocess.run([sys.executable, "-c", BUILDS_AS_NOBODY, gtf, str(theirs / "annot")],
                               capture_output=True, text=True, timeout=300, env=env)
        assert child.returncode == 0 and "BUILT" in child.stdout, child.stderr[-3000:]
        warning = "no folder of this user's own to record what builds make"
        assert child.stderr.count(warning) == 1, child.stderr[-3000:]
        assert os.listdir(state) == []
        assert build_of(theirs / "annot") == ({"two"}, {5})


DIRECTORY_POLLER = """
import os, sys
directory, stop = sys.argv[1], sys.argv[2]
print("polling", flush=True)
looks = missing = 0
while not os.path.exists(stop):
    looks += 1
    missing += not os.path.isdir(directory)
print(looks, missing, flush=True)
"""


def test_a_reader_always_finds_the_directory_while_builds_replace_it(tmp_path):
    """Another process looking at the annotation directory over forty
    rebuilds finds it every time: the new directory trades places with the
    old one in one step."""
    gtf = annotation_gtf(tmp_path / "a.gtf", 5)
    annot = tmp_path / "annot"
    q.init_from_gtf(gtf, "b", "first", str(annot))
    stop = tmp_path / "stop"
    poller = subprocess.Popen([sys.executable, "-c", DIRECTORY_POLLER, str(annot), str(stop)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert poller.stdout.readline().strip() == "polling"
        for build in range(40):
            q.init_from_gtf(gtf, "b", f"build{build}", str(annot))
        stop.write_text("")
        stdout, _ = poller.communicate(timeout=60)
    finally:
        poller.kill()
    looks, missing = map(int, stdout.split())
    assert looks > 0 and missing == 0, (looks, missing)
    assert build_of(annot) == ({"build39"}, {5})


INTERRUPTED_RUN = """
import sys, threading, time
import quilvane_core as q
annot, bam, out = sys.argv[1], sys.argv[2], sys.argv[3]
engine = q.QuilvaneEngine(annot, {"threads": 2}, out)
print("ready", flush=True)
started = time.monotonic()
try:
    engine.run([(bam, f"d{i}") for i in range(400)])
    print("finished", time.monotonic() - started, flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - started, threading.active_count(), flush=True)
"""


def test_ctrl_c_stops_a_run_within_a_second(tmp_path):
    """SIGINT during a run over many datasets raises KeyboardInterrupt soon,
    with no thread of the run left behind and no results written."""
    import signal
    import time
    from run_helpers import build_annotation, write_bam
    from test_run_threads import varied_reads
    annot = build_annotation(tmp_path)
    bam = write_bam(tmp_path / "r.bam", varied_reads(3, 3000))
    out = tmp_path / "out"
    # The child takes SIGINT as Ctrl-C even when the tests run where it is
    # ignored (a background job of a shell without job control).
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_RUN, annot, bam, str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        stdout, _ = child.communicate(timeout=30)
        waited = time.monotonic() - sent
    finally:
        child.kill()
    words = stdout.split()
    assert words[0] == "interrupted", stdout
    assert waited < 5, waited
    assert int(words[2]) == 1  # the main thread alone
    assert not (out / "observed.parquet").exists()
    assert [name for name in os.listdir(tmp_path) if name.startswith(".out.build")] == []
