"""Careless and hostile input through the module: every case ends in a clean
exception with its message (never a signal or a hang), leaves the files it
was given byte-identical and writes nothing where it refuses. Each case runs
in a fresh interpreter of its own, with a timeout."""
import gzip
import hashlib
import json
import os
import random
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field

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


def snapshot(directory):
    out = {}
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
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
         "ValueError", "embedded null character", writes=["annot/"]),
    # non-finite numbers in float settings
    Case("min_identity NaN", 'q.QuilvaneEngine("annot", {"min_identity": float("nan")}, "out")',
         "ValueError", "min_identity must be a finite number"),
    Case("min_coverage infinity", 'q.QuilvaneEngine("annot", {"min_coverage": float("inf")}, "out")',
         "ValueError", "min_coverage must be a finite number"),
    Case("max_frac_as -infinity", 'q.QuilvaneEngine("annot", {"max_frac_as": float("-inf")}, "out")',
         "ValueError", "max_frac_as must be a finite number"),
    Case("clustering key NaN", BUILD + 'q.QuilvaneEngine("annot", {"clustering": True, "gaussian_std": float("nan")}, "o")',
         "ValueError", "gaussian_std must be a finite number", writes=["annot/"]),
    # the first bad key in table order is the one reported
    Case("NaN after a bad earlier key", 'q.QuilvaneEngine("annot", {"min_identity": float("nan"), "batch_size": 0}, "o")',
         "ValueError", "batch_size must be at least 1"),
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


def test_the_signature_shows_the_real_default():
    assert "admission_by_class=[]" in q.post_filter.__text_signature__
