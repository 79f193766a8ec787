"""Pipes and devices at the outputs' names: another user's named pipe is
refused before any work (a reader that stops reading would hold the call for
ever, and the results would go to them), the caller's own pipe and standard
output are still written, a Parquet table is never written into a pipe, and
an output that files are named after must be a file or pipe in a folder.
Each call runs in a child process with a time limit: one that waits on a
pipe fails the test instead of holding it."""
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from other_users import NOBODY, as_user, sticky_folder
from report_helpers import make_run
from test_align_reads import Genome, records, write_reads

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    base = tmp_path_factory.mktemp("output_pipes")
    annot, results = make_run(base)
    genome = Genome()
    return {
        "annot": os.path.abspath(annot),
        "results": os.path.abspath(results),
        "fasta": genome.write_fasta(base / "genome.fa"),
        "fastq": write_reads(base / "reads.fq", genome.reads()[:4]),
    }


def call(inputs, step, out, cwd, **extra):
    """Runs `step` (a call with {out} for the output, `h` a loaded database,
    `fasta` and `fastq` the aligner's inputs) in a child process; its error's
    message or "WRITTEN" on standard error, and its standard output."""
    code = textwrap.dedent(f"""
        import os, sys
        import quilvane_core as q
        fasta, fastq = {inputs["fasta"]!r}, {inputs["fastq"]!r}
        opened = os.open(os.path.join({str(cwd)!r}, "opened.txt"), os.O_WRONLY | os.O_CREAT, 0o644)
        out = {out!r}.replace("{{fd}}", str(opened))
        h = q.post_load_db({inputs["annot"]!r}, {inputs["results"]!r})
        try:
            {step}
            print("WRITTEN", file=sys.stderr)
        except RuntimeError as error:
            print(f"REFUSED {{error}}", file=sys.stderr)
    """)
    try:
        done = subprocess.run([sys.executable, "-c", code], cwd=cwd, timeout=60,
                              **({"stdout": subprocess.PIPE, "stderr": subprocess.PIPE} | extra))
    except subprocess.TimeoutExpired:
        pytest.fail(f"{step} with {out} waited on its output")
    lines = done.stderr.decode(errors="replace").splitlines()
    outcome = [line for line in lines if line.startswith(("WRITTEN", "REFUSED"))]
    assert outcome, done.stderr[-3000:]
    return outcome[-1], done.stdout


READ_ANNOT = 'q.post_read_annot(h, out, "hg38")'
READ_ANNOT_TSV = "o_quilvane_read_annot.tsv"
READ_ANNOT_PARQUET = "o_quilvane_read_annot.parquet"
ALIGN = "q.align_reads(fasta, [(fastq, out)], threads=2, sort={sort})"


class HeldOpen:
    """A reader of the pipe `path` as `uid` that opens it and never reads."""

    def __init__(self, path, uid):
        ready, told = os.pipe()
        self.child = os.fork()
        if self.child == 0:
            try:
                os.setgid(uid)
                os.setuid(uid)
                os.open(path, os.O_RDONLY | os.O_NONBLOCK)
                os.write(told, b"+")
                time.sleep(90)
            finally:
                os._exit(0)
        os.close(told)
        opened = os.read(ready, 1)
        os.close(ready)
        assert opened == b"+", "the reader could not open the pipe"

    def __enter__(self):
        return self

    def __exit__(self, *_):
        os.kill(self.child, signal.SIGKILL)
        os.waitpid(self.child, 0)


def drained(path):
    """Reads the pipe `path` whole in a thread; `.join()` then `.data`."""
    reader = threading.Thread(target=lambda: setattr(reader, "data", open(path, "rb").read()), daemon=True)
    reader.data = None
    reader.start()
    return reader


# ---------------------------------------------------------------------------
# Another user's pipe


@needs_root
@pytest.mark.parametrize("step, piped", [
    (READ_ANNOT, READ_ANNOT_TSV),
    (READ_ANNOT, READ_ANNOT_PARQUET),
    (ALIGN.format(sort=False), "a.bam"),
    (ALIGN.format(sort=True), "a.bam.bai"),
])
def test_another_users_pipe_with_a_reader_that_stops_is_refused_at_once(inputs, tmp_path, step, piped):
    with sticky_folder("quilvane_pipes_", "shared") as (_, shared):
        pipe = os.path.join(shared, piped)
        as_user(lambda: os.mkfifo(pipe, 0o666))
        out = os.path.join(shared, "o" if step == READ_ANNOT else "a.bam")
        with HeldOpen(pipe, NOBODY):
            outcome, _ = call(inputs, step, out, tmp_path)
        assert outcome.startswith(f"REFUSED Configuration error: {pipe}: a named pipe of user "), outcome
        assert "another user, which is never written: only the caller's own pipes are" in outcome
        assert os.listdir(shared) == [piped]


def test_the_callers_own_pipe_and_standard_output_are_written(inputs, tmp_path):
    # The table once as a file, then into the caller's own pipe, read whole,
    # and to standard output through a link of the caller's.
    assert call(inputs, READ_ANNOT, "file", tmp_path)[0] == "WRITTEN"
    expected = (tmp_path / "file_quilvane_read_annot.tsv").read_bytes()
    assert expected.count(b"\n") > 1
    os.mkfifo(tmp_path / READ_ANNOT_TSV)
    reader = drained(tmp_path / READ_ANNOT_TSV)
    assert call(inputs, READ_ANNOT, "o", tmp_path)[0] == "WRITTEN"
    reader.join(10)
    assert reader.data == expected
    (tmp_path / READ_ANNOT_TSV).unlink()
    os.symlink("/dev/stdout", tmp_path / READ_ANNOT_TSV)
    outcome, stdout = call(inputs, READ_ANNOT, "o", tmp_path)
    assert outcome == "WRITTEN" and stdout == expected
    assert os.path.islink(tmp_path / READ_ANNOT_TSV)

    # An unsorted BAM into the caller's pipe and to standard output.
    os.mkfifo(tmp_path / "a.bam")
    reader = drained(tmp_path / "a.bam")
    assert call(inputs, ALIGN.format(sort=False), "a.bam", tmp_path)[0] == "WRITTEN"
    reader.join(10)
    outcome, stdout = call(inputs, ALIGN.format(sort=False), "/dev/stdout", tmp_path)
    assert outcome == "WRITTEN"
    for n, written in enumerate([reader.data, stdout]):
        (tmp_path / f"{n}.bam").write_bytes(written)
        assert len(records(str(tmp_path / f"{n}.bam"))) == 4


# ---------------------------------------------------------------------------
# Parquet, or a BAM read back to be indexed, into a pipe


PARQUET = "a Parquet table is written to a file it can seek in, which a pipe is not"
INDEXED = "a sorted BAM is read back from its file to be indexed, which a pipe cannot be"
UNSEEKABLE_PIPES = [
    # (case, call, out, the output's name, made there, why)
    ("read annotation into a pipe", READ_ANNOT, "o", READ_ANNOT_PARQUET, "pipe", PARQUET),
    ("read annotation to standard output", READ_ANNOT, "o", READ_ANNOT_PARQUET, "/dev/stdout", PARQUET),
    ("fits into a pipe", "q.post_hyper_fits(h, out)", "fits.parquet", "fits.parquet", "pipe", PARQUET),
    ("fits' classes into a pipe", "q.post_hyper_fits(h, out)", "fits.parquet", "fits.classes.parquet", "pipe",
     PARQUET),
    ("fusions into a pipe", "q.post_fusions(h, out)", "o", "o_quilvane_fusion_parts.parquet", "pipe", PARQUET),
    ("sorted BAM into a pipe", ALIGN.format(sort=True), "a.bam", "a.bam", "pipe", INDEXED),
    ("sorted BAM to standard output", ALIGN.format(sort=True), "a.bam", "a.bam", "/dev/stdout", INDEXED),
]


@pytest.mark.parametrize("case, step, out, parquet, made, why", UNSEEKABLE_PIPES,
                         ids=[c[0] for c in UNSEEKABLE_PIPES])
def test_an_output_read_back_that_is_a_pipe_is_refused_up_front(inputs, tmp_path, case, step, out, parquet, made,
                                                                  why):
    target = tmp_path / parquet
    if made == "pipe":
        os.mkfifo(target)
    else:
        os.symlink(made, target)
    before = sorted(os.listdir(tmp_path))
    with HeldOpen(str(target), os.geteuid()) if made == "pipe" else open(os.devnull):
        outcome, stdout = call(inputs, step, out, tmp_path)
    assert outcome == f"REFUSED Configuration error: the output {parquet} is a pipe: {why}", outcome
    assert stdout == b""
    assert sorted(os.listdir(tmp_path)) == sorted(before + ["opened.txt"])


# ---------------------------------------------------------------------------
# Side files of an output that is not a name in a folder


SIDE_FILES = [
    # (case, call, out, standard output, why)
    ("filter to standard output", "q.post_filter(h, out)", "/dev/stdout", "pipe", "an open file of the process"),
    ("filter to standard output sent to a file", "q.post_filter(h, out)", "/dev/stdout", "file",
     "an open file of the process"),
    ("filter to an open file", "q.post_filter(h, out)", "/proc/self/fd/{fd}", "pipe", "an open file of the process"),
    ("filter to a device", "q.post_filter(h, out)", "/dev/null", "pipe", "a device"),
    ("fits to standard output sent to a file", "q.post_hyper_fits(h, out)", "/dev/stdout", "file",
     "an open file of the process"),
    ("fits to an open file", "q.post_hyper_fits(h, out)", "/proc/self/fd/{fd}", "pipe", "an open file of the process"),
    ("sorted BAM to standard output sent to a file", ALIGN.format(sort=True), "/dev/stdout", "file",
     "an open file of the process"),
    ("sorted BAM to an open file", ALIGN.format(sort=True), "/proc/self/fd/{fd}", "pipe",
     "an open file of the process"),
]


@pytest.mark.parametrize("case, step, out, stdout, why", SIDE_FILES, ids=[c[0] for c in SIDE_FILES])
def test_an_output_whose_side_files_cannot_lie_beside_it_is_refused_before_any_work(inputs, tmp_path, case, step,
                                                                                    out, stdout, why):
    in_dev = set(os.listdir("/dev"))
    sent = tmp_path.parent / f"{tmp_path.name}.stdout"
    try:
        with open(sent, "wb") as to_file:
            outcome, written = call(inputs, step, out, tmp_path, stdin=subprocess.DEVNULL,
                                    **({"stdout": to_file, "stderr": subprocess.PIPE} if stdout == "file" else {}))
    finally:
        # Only what is named after the output: /dev is everyone's.
        made = {name for name in set(os.listdir("/dev")) - in_dev if name.startswith(os.path.basename(out) + ".")}
        for name in made:
            path = os.path.join("/dev", name)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
    assert outcome.startswith("REFUSED Configuration error: the output /"), outcome
    assert outcome.endswith(f" is {why}" + (" (through /proc)" if "open" in why else "") +
                            ", not a file in a folder: the files this step names after it cannot be made beside it")
    assert not made
    assert not written and sent.stat().st_size == 0
    assert os.listdir(tmp_path) == ["opened.txt"] and (tmp_path / "opened.txt").stat().st_size == 0
