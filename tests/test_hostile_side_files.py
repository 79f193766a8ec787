"""Side files that could crash or exhaust the interpreter: JSON nested past the
readers' depth, damaged FASTA indexes, endless lines, gzip data cut short and
a clustering window too wide to smooth with. Every case runs in a fresh
interpreter of its own, with a timeout, ends in a clean exception with its
message and leaves the files it was given byte-identical."""
import gzip
import os
import random
import shutil
from dataclasses import dataclass, field

import pytest

from run_helpers import TA1, TA2, TB1, build_genome_annotation, make_genome, read, write_bam, write_genome
from test_hostile_input import run_case, snapshot, written

# Nesting far past what a recursive reader survives (a tenth of it already
# overflows the stack under the address sanitizer); refused after 127 levels.
DEEP = "[" * 10**6 + "]" * 10**6
ENDLESS = "line 1 is longer than 16777216 bytes"
TOO_LARGE = "the file is larger than 33554432 bytes"
PIPE = "not a regular file (a named pipe)"
DEVICE = "not a regular file (a character device)"
LINK = "not a regular file (a symbolic link)"
# Contents of a laid-out file besides a text, bytes or None (a link to
# /dev/zero): a named pipe without a writer, an empty directory, and a file of
# one byte past the JSON side files' bound, holes without blocks.
FIFO = "<fifo>"
FIFO_LINK = "<link to a fifo>"  # a named pipe "{name}.pipe" and the name linked to it
DIR = "<dir>"


@dataclass(frozen=True)
class LinkTo:
    """A link to `target` (as the link holds it) laid out at the name."""
    target: str


OVERSIZED = "<oversized>"
# The child's address space in the memory cases: a parse that held every
# value of a document just under the byte bound would need about as much.
# The address sanitizer's runtime reserves far more address space for its
# shadow memory than that and cannot start under the limit: under it (the
# sanitizer build preloads it) the cases run unlimited and still must end in
# the clean error.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
LIMITED = "" if UNDER_ASAN else (
    "import resource\nresource.setrlimit(resource.RLIMIT_AS, (3 << 29, resource.RLIM_INFINITY))\n")


def many_values(directory):
    """A document just under the byte bound of eleven million empty objects,
    each one more value than the readers take: the 1,048,577th value, the
    first past the bound, starts at byte 3,145,730 of the one line."""
    head, tail = '{"x": [', "]}"
    count = (33554432 - len(head) - len(tail)) // 3
    return head + ",".join(["{}"] * count) + tail


MANY = "value limit exceeded: the document holds more than 1048576 values at line 1 column 3145730"


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    """An annotation ("annot"), a genome with its index, a BAM of reads on
    annotated models ("r.bam"), the results of a run over it and a BAM of one
    read whose first intron is off the annotated one by 3 bases, with motifs
    to correct ("shifted.bam")."""
    import quilvane_core as q
    directory = tmp_path_factory.mktemp("side_files")
    genome = make_genome()
    write_genome(directory, genome)
    os.rename(build_genome_annotation(directory), directory / "annot")
    os.remove(directory / "genome.gtf")
    write_bam(directory / "r.bam", [read(f"a{i}", TA1) for i in range(3)] +
              [read("b0", TA2), read("c0", TB1, strand="-")], genome=genome)
    write_bam(directory / "shifted.bam", [read("s0", [(1000, 1203), (2003, 2200)] + TA1[2:])], genome=genome)
    q.QuilvaneEngine(str(directory / "annot"), {}, str(directory / "results")).run([(str(directory / "r.bam"), "d")])
    return directory


def index_lines(directory):
    return (directory / "genome.fa.fai").read_text().splitlines()


def with_index_field(line, column, value):
    fields = line.split("\t")
    fields[column] = str(value)
    return "\t".join(fields)


def bad_index(number, column, value):
    """The genome's index with one field of its `number`th line replaced."""
    def make(directory):
        lines = index_lines(directory)
        lines[number - 1] = with_index_field(lines[number - 1], column, value)
        return "\n".join(lines) + "\n"
    return make


def past_the_end(directory):
    """chr2 starting just past the end of the genome."""
    lines = index_lines(directory)
    lines[1] = with_index_field(lines[1], 2, os.path.getsize(directory / "genome.fa"))
    return "\n".join(lines) + "\n"


def split_index(directory):
    """chr1's entry with 0 bases per line behind a padded line: htslib reads
    the first 65,535 bytes as one entry and the rest as chr1's."""
    lines = index_lines(directory)
    pad = "pad\t1\t7\t60\t61\t".ljust(65535, " ")
    lines[0] = pad + with_index_field(lines[0], 3, 0)
    return "\n".join(lines) + "\n"


def cut_gzip(lines):
    data = gzip.compress("".join(lines).encode())
    return data[:len(data) // 2]


SCORE_LINES = [f"chr1\t{1000 + i}\t+\tD\t{i % 20}\n" for i in range(20000)]


@dataclass
class SideCase:
    name: str
    code: str
    error: str
    message: str
    # files written into the case directory before the call: name -> text,
    # bytes, or a function of the directory giving either
    files: dict = field(default_factory=dict)
    writes: list = field(default_factory=list)  # files the call may create or change


DB = 'db = q.post_load_db("annot", "results")\n'
RUN = 'q.QuilvaneEngine("annot", {config}, "out").run([("r.bam", "d")])'
RUN_WRITES = ["out/"]
GENOME_RUN = RUN.format(config='{"genome_fasta": "genome.fa"}')
INDEX_ERROR = "HTS error: Failed to open FASTA: genome.fa.fai line "
NOT_A_GENOME = ("HTS error: Failed to open FASTA: {}: {}; the genome must be a plain or bgzip FASTA file with its "
                "`.fai` index beside it")

CASES = [
    # JSON nested a million levels deep
    SideCase("deep counters.json of the results", DB, "RuntimeError",
             "IO error: results/counters.json: recursion limit exceeded at line 1 column 133",
             files={"results/counters.json": '{"x": ' + DEEP + "}"}),
    SideCase("deep counters.json of the annotation", DB, "RuntimeError",
             "IO error: annot/counters.json: recursion limit exceeded at line 1 column 145",
             files={"annot/counters.json": '{"genes": 4, "x": ' + DEEP + "}"}),
    SideCase("deep junction_hmm_model",
             RUN.format(config='{"genome_fasta": "genome.fa", "junction_hmm": True, "junction_hmm_model": "m.json"}'),
             "RuntimeError",
             "Configuration error: --junction_hmm_model m.json: recursion limit exceeded at line 1 column 128",
             files={"m.json": DEEP}, writes=RUN_WRITES),
    # JSON side files past the size bound: refused naming the file, or, for
    # the annotation's counters.json of a run database, passed over as
    # unreadable
    SideCase("oversized counters.json of the annotation", 'q.QuilvaneEngine("annot", {}, "out")', "RuntimeError",
             "IO error: annot/counters.json: " + TOO_LARGE, files={"annot/counters.json": OVERSIZED}),
    SideCase("oversized counters.json of the annotation, post_load_db", DB + "q.post_free_db(db)", "", "",
             files={"annot/counters.json": OVERSIZED}),
    SideCase("oversized counters.json of the results", DB, "RuntimeError",
             "IO error: results/counters.json: " + TOO_LARGE, files={"results/counters.json": OVERSIZED}),
    SideCase("oversized small_rna_transcripts.json", DB, "RuntimeError",
             "IO error: results/small_rna_transcripts.json: " + TOO_LARGE,
             files={"results/small_rna_transcripts.json": OVERSIZED}),
    # a pipe or device as a side file: refused by name at once (a named pipe
    # without a writer held the call until Ctrl-C), links followed
    SideCase("named pipe as run_stamp of the results", DB, "RuntimeError",
             "IO error: results/run_stamp: " + PIPE, files={"results/run_stamp": FIFO}),
    SideCase("named pipe as counters.json of the results", DB, "RuntimeError",
             "IO error: results/counters.json: " + PIPE, files={"results/counters.json": FIFO}),
    SideCase("named pipe as counters.json of the annotation, post_load_db", DB, "RuntimeError",
             "IO error: annot/counters.json: " + PIPE, files={"annot/counters.json": FIFO}),
    SideCase("named pipe as counters.json of the annotation", 'q.QuilvaneEngine("annot", {}, "out")', "RuntimeError",
             "IO error: annot/counters.json: " + PIPE, files={"annot/counters.json": FIFO}),
    SideCase("named pipe as small_rna_transcripts.json", DB, "RuntimeError",
             "IO error: results/small_rna_transcripts.json: " + PIPE,
             files={"results/small_rna_transcripts.json": FIFO}),
    SideCase("named pipe as run_stamp of the cluster directory", DB + 'q.post_prune_clusters(db, "wl.csv")',
             "RuntimeError", "IO error: results_TSS_TES_Clusters/run_stamp: " + PIPE,
             files={"wl.csv": "1,1\n", "results_TSS_TES_Clusters/tes_clusters.bed": "chr1\t1000\t1001\tp\t0\t+\n",
                    "results_TSS_TES_Clusters/run_stamp": FIFO}),
    SideCase("/dev/zero as counters.json of the annotation", 'q.QuilvaneEngine("annot", {}, "out")', "RuntimeError",
             "IO error: annot/counters.json: " + DEVICE, files={"annot/counters.json": None}),
    SideCase("/dev/zero as counters.json of the annotation, post_load_db", DB, "RuntimeError",
             "IO error: annot/counters.json: " + DEVICE, files={"annot/counters.json": None}),
    SideCase("/dev/zero as counters.json of the results", DB, "RuntimeError",
             "IO error: results/counters.json: " + DEVICE, files={"results/counters.json": None}),
    SideCase("/dev/zero as small_rna_transcripts.json", DB, "RuntimeError",
             "IO error: results/small_rna_transcripts.json: " + DEVICE,
             files={"results/small_rna_transcripts.json": None}),
    # a link at a stamp's name is refused unread: another run's stamp must
    # not pass for the directory's own
    SideCase("/dev/zero as run_stamp of the results", DB, "RuntimeError", "IO error: results/run_stamp: " + LINK,
             files={"results/run_stamp": None}),
    SideCase("link to a named pipe as run_stamp of the results", DB, "RuntimeError",
             "IO error: results/run_stamp: " + LINK, files={"results/run_stamp": FIFO_LINK}),
    SideCase("link to the results' run_stamp as run_stamp of the cluster directory",
             DB + 'q.post_prune_clusters(db, "wl.csv")', "RuntimeError",
             "IO error: results_TSS_TES_Clusters/run_stamp: " + LINK,
             files={"wl.csv": "1,1\n", "results_TSS_TES_Clusters/tes_clusters.bed": "chr1\t1000\t1001\tp\t0\t+\n",
                    "results_TSS_TES_Clusters/run_stamp": LinkTo("../results/run_stamp")}),
    SideCase("directory as counters.json of the results", DB, "RuntimeError",
             "IO error: results/counters.json: not a regular file (a directory)", files={"results/counters.json": DIR}),
    SideCase("/dev/zero as admission model", DB + 'q.post_filter(db, "wl.csv", admission_model="m.json")',
             "RuntimeError", "Configuration error: admission model m.json: " + TOO_LARGE, files={"m.json": None}),
    SideCase("/dev/zero as junction_hmm_model",
             RUN.format(config='{"genome_fasta": "genome.fa", "junction_hmm": True, "junction_hmm_model": "m.json"}'),
             "RuntimeError", "Configuration error: --junction_hmm_model m.json: " + TOO_LARGE,
             files={"m.json": None}, writes=RUN_WRITES),
    # JSON of more values than a reader takes, under the byte bound and within
    # an address space far below what holding them all would take
    SideCase("many values in counters.json of the results", LIMITED + DB, "RuntimeError",
             "IO error: results/counters.json: " + MANY, files={"results/counters.json": many_values}),
    SideCase("many values in counters.json of the annotation, post_load_db", LIMITED + DB, "RuntimeError",
             "IO error: annot/counters.json: " + MANY, files={"annot/counters.json": many_values}),
    SideCase("many values in junction_hmm_model",
             LIMITED + RUN.format(config='{"genome_fasta": "genome.fa", "junction_hmm": True, '
                                         '"junction_hmm_model": "m.json"}'),
             "RuntimeError", "Configuration error: --junction_hmm_model m.json: " + MANY,
             files={"m.json": many_values}, writes=RUN_WRITES),
    # FASTA indexes htslib would divide by zero with or read past the file by
    SideCase("index with 0 bases per line", GENOME_RUN, "RuntimeError", INDEX_ERROR + "1: 0 bases per line",
             files={"genome.fa.fai": bad_index(1, 3, 0)}, writes=RUN_WRITES),
    SideCase("index with 0 bytes per line", GENOME_RUN, "RuntimeError",
             INDEX_ERROR + "1: 60 bases per line exceed the line's 0 bytes",
             files={"genome.fa.fai": bad_index(1, 4, 0)}, writes=RUN_WRITES),
    SideCase("index with more bases than bytes per line", GENOME_RUN, "RuntimeError",
             INDEX_ERROR + "2: 60 bases per line exceed the line's 59 bytes",
             files={"genome.fa.fai": bad_index(2, 4, 59)}, writes=RUN_WRITES),
    SideCase("index whose offset lies past the genome", GENOME_RUN, "RuntimeError",
             INDEX_ERROR + "2: offset 61012 lies past the end of genome.fa (61012 bytes)",
             files={"genome.fa.fai": past_the_end}, writes=RUN_WRITES),
    SideCase("index with a negative offset", GENOME_RUN, "RuntimeError", INDEX_ERROR + "1: the offset is out of range",
             files={"genome.fa.fai": bad_index(1, 2, -6)}, writes=RUN_WRITES),
    SideCase("index line that htslib reads as two", GENOME_RUN, "RuntimeError",
             INDEX_ERROR + "1: the line is longer than 65534 bytes", files={"genome.fa.fai": split_index},
             writes=RUN_WRITES),
    SideCase("junction_genome index line that htslib reads as two",
             DB + 'q.post_filter(db, "wl.csv", junction_genome="genome.fa")', "RuntimeError",
             INDEX_ERROR + "1: the line is longer than 65534 bytes", files={"genome.fa.fai": split_index}),
    SideCase("junction_genome with 0 bases per line", DB + 'q.post_filter(db, "wl.csv", junction_genome="genome.fa")',
             "RuntimeError", INDEX_ERROR + "1: 0 bases per line", files={"genome.fa.fai": bad_index(1, 3, 0)}),
    SideCase("fusion genome with 0 bases per line", DB + 'q.post_fusions(db, "fus", genome_fasta="genome.fa")',
             "RuntimeError", "Configuration error: cannot open genome_fasta genome.fa: " + INDEX_ERROR +
             "1: 0 bases per line", files={"genome.fa.fai": bad_index(1, 3, 0)}),
    # a smoothing kernel of 2 x cluster_window + 1 weights
    SideCase("cluster_window 10**9", 'q.QuilvaneEngine("annot", {"clustering": True, "cluster_window": 10**9}, "out")',
             "RuntimeError", "Configuration error: cluster_window must be at most 1000000 (its smoothing kernel holds "
             "2 x cluster_window + 1 weights)"),
    SideCase("cluster_window 2**64-1", 'q.QuilvaneEngine("annot", {"cluster_window": 2**64 - 1}, "out")',
             "RuntimeError", "Configuration error: cluster_window must be at most 1000000 (its smoothing kernel holds "
             "2 x cluster_window + 1 weights)"),
    # windows as wide as an int64 holds: taken, and the run ends (each window
    # is looked through by its nearest sites, not place by place; the
    # correction's (2 x window + 1)^2 shifts are never all tried)
    SideCase("junction_hmm_window 2**63-1", RUN.format(config='{"genome_fasta": "genome.fa", '
                                                              '"junction_hmm_window": 2**63 - 1}'), "", "",
             writes=RUN_WRITES),
    SideCase("junction_hmm_window 2**63-1 with junction groups",
             RUN.format(config='{"genome_fasta": "genome.fa", "junction_hmm": True, "junction_hmm_window": 2**63 - 1}'),
             "", "", writes=RUN_WRITES + ["out_junction_groups.tsv", "out_junction_hmm.json"]),
    SideCase("max_splice_dist 2**63-1", RUN.format(config='{"genome_fasta": "genome.fa", "max_splice_dist": 2**63 - 1}'),
             "", "", writes=RUN_WRITES),
    SideCase("splice_realign_window 2**63-1", RUN.format(config='{"genome_fasta": "genome.fa", '
                                                                '"splice_realign_window": 2**63 - 1}'), "", "",
             writes=RUN_WRITES),
    SideCase("sj_correction_window 2**62 with a genome",
             'q.QuilvaneEngine("annot", {"genome_fasta": "genome.fa", "sj_correction_window": 2**62}, "out")'
             '.run([("shifted.bam", "d")])', "", "", writes=RUN_WRITES),
    # one endless line
    # (read only: with hypergraph quantification the whitelist is an output
    # too, and a device, which nothing can be named after, is refused as one)
    SideCase("/dev/zero as whitelist of post_abundance",
             DB + 'q.post_abundance(db, "x", "b", whitelist_file="/dev/zero", quant_hypergraph=False)',
             "RuntimeError", "IO error: /dev/zero: " + ENDLESS),
    SideCase("/dev/zero as whitelist of post_abundance, rewritten",
             DB + 'q.post_abundance(db, "x", "b", whitelist_file="/dev/zero")', "RuntimeError",
             "Configuration error: the output /dev/zero is a device, not a file in a folder: the files this step "
             "names after it cannot be made beside it"),
    SideCase("/dev/zero as whitelist of post_gtf", DB + 'q.post_gtf(db, "x", "b", whitelist_file="/dev/zero")',
             "RuntimeError", "IO error: /dev/zero: " + ENDLESS),
    SideCase("/dev/zero in sj_files", 'q.QuilvaneEngine("annot", {"sj_files": ["/dev/zero"]}, "out")',
             "RuntimeError", "IO error: /dev/zero: " + ENDLESS),
    SideCase("/dev/zero in junction_sj_files",
             DB + 'q.post_filter(db, "wl.csv", junction_genome="genome.fa", junction_sj_files=["/dev/zero"])',
             "RuntimeError", "IO error: /dev/zero: " + ENDLESS),
    SideCase("/dev/zero as splice_scores", RUN.format(config='{"splice_scores": "/dev/zero"}'), "RuntimeError",
             "IO error: /dev/zero: " + ENDLESS, writes=RUN_WRITES),
    SideCase("/dev/zero as GTF", 'q.init_from_gtf("/dev/zero", "b", "n", "annot2")', "RuntimeError",
             "IO error: /dev/zero: " + ENDLESS, writes=["annot2/"]),
    # a genome or index that is not a file (a shell's process substitution
    # gives a named pipe): refused by name before anything reads it
    SideCase("/dev/zero as genome index", GENOME_RUN, "RuntimeError", NOT_A_GENOME.format("genome.fa.fai", DEVICE),
             files={"genome.fa.fai": lambda directory: None}, writes=RUN_WRITES),
    SideCase("/dev/zero as genome", GENOME_RUN, "RuntimeError", NOT_A_GENOME.format("genome.fa", DEVICE),
             files={"genome.fa": None}, writes=RUN_WRITES),
    SideCase("named pipe as genome", GENOME_RUN, "RuntimeError", NOT_A_GENOME.format("genome.fa", PIPE),
             files={"genome.fa": FIFO}, writes=RUN_WRITES),
    SideCase("named pipe as genome index", GENOME_RUN, "RuntimeError", NOT_A_GENOME.format("genome.fa.fai", PIPE),
             files={"genome.fa.fai": FIFO}, writes=RUN_WRITES),
    SideCase("named pipe as junction_genome", DB + 'q.post_filter(db, "wl.csv", junction_genome="genome.fa")',
             "RuntimeError", NOT_A_GENOME.format("genome.fa", PIPE), files={"genome.fa": FIFO}),
    SideCase("named pipe as fusion genome", DB + 'q.post_fusions(db, "fus", genome_fasta="genome.fa")',
             "RuntimeError", "Configuration error: cannot open genome_fasta genome.fa: " +
             NOT_A_GENOME.format("genome.fa", PIPE), files={"genome.fa": FIFO}),
    SideCase("named pipe as fusion genome index", DB + 'q.post_fusions(db, "fus", genome_fasta="genome.fa")',
             "RuntimeError", "Configuration error: cannot open genome_fasta genome.fa: " +
             NOT_A_GENOME.format("genome.fa.fai", PIPE), files={"genome.fa.fai": FIFO}),
    SideCase("link to a named pipe as fusion genome index",
             DB + 'q.post_fusions(db, "fus", genome_fasta="genome.fa")', "RuntimeError",
             "Configuration error: cannot open genome_fasta genome.fa: " + NOT_A_GENOME.format("genome.fa.fai", PIPE),
             files={"genome.fa.fai": FIFO_LINK}),
    # a table that is not a file: Parquet reads it by offsets, so a named
    # pipe can never be read and is refused before anything waits on it
    SideCase("named pipe as observed.parquet", DB, "RuntimeError",
             "IO error: results/observed.parquet: " + PIPE, files={"results/observed.parquet": FIFO}),
    SideCase("link to a named pipe as abundance.parquet", DB, "RuntimeError",
             "IO error: results/abundance.parquet: " + PIPE, files={"results/abundance.parquet": FIFO_LINK}),
    SideCase("named pipe as an annotation table", 'q.QuilvaneEngine("annot", {}, "out")', "RuntimeError",
             "IO error: annot/transcripts.parquet: " + PIPE, files={"annot/transcripts.parquet": FIFO},
             writes=RUN_WRITES),
    # gzip data cut short
    SideCase("splice_scores gzip cut short", RUN.format(config='{"splice_scores": "s.tsv.gz"}'), "RuntimeError",
             "IO error: s.tsv.gz: unexpected end of file (the gzip data is cut short)",
             files={"s.tsv.gz": cut_gzip(SCORE_LINES)}, writes=RUN_WRITES),
]


def lay_out(case, directory, base_directory):
    shutil.copytree(base_directory, directory, dirs_exist_ok=True, symlinks=True)
    for name, content in case.files.items():
        path = directory / name
        if callable(content):
            content = content(directory)
        if os.path.lexists(path):
            os.remove(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        if content is None:
            os.symlink("/dev/zero", path)
        elif content is FIFO:
            os.mkfifo(path)
        elif content is FIFO_LINK:
            os.mkfifo(f"{path}.pipe")
            os.symlink(f"{path.name}.pipe", path)
        elif isinstance(content, LinkTo):
            os.symlink(content.target, path)
        elif content is DIR:
            path.mkdir()
        elif content is OVERSIZED:
            with open(path, "wb") as handle:
                handle.truncate(33554432 + 1)
        elif isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_hostile_side_file(case, base, tmp_path):
    lay_out(case, tmp_path, base)
    before = snapshot(tmp_path)
    outcome = run_case(case, tmp_path)
    assert (outcome["type"] or "", outcome["message"] or "") == (case.error, case.message)
    after = snapshot(tmp_path)
    assert {k: v for k, v in after.items() if not written(k, case.writes)} == before
    top = {name.split("/")[0] for name in before}
    new_entries = [name for name in os.listdir(tmp_path) if name not in top]
    assert [n for n in new_entries if not (written(n, case.writes) or written(n + "/", case.writes))] == []


CAGE_LINES = [f"chr1\t{100 + 40 * i}\t{120 + 40 * i}\tp{i}\t0\t+\n" for i in range(20000)]


@pytest.mark.parametrize("name,content,cause", [
    ("p.bed.gz", cut_gzip(CAGE_LINES), "IO error: p.bed.gz: unexpected end of file (the gzip data is cut short)"),
    ("p.bed", None, "IO error: p.bed: " + ENDLESS),
], ids=["gzip cut short", "endless line"])
def test_a_cage_file_that_does_not_read_to_its_end_is_not_loaded(name, content, cause, base, tmp_path, run_python):
    """The run warns naming the file and goes on without peaks, as for any
    CAGE file that cannot be read; none of the peaks before the fault are
    taken."""
    lay_out(SideCase("cage", "", "", "", files={name: content}), tmp_path, base)
    child = run_python(f"""
        import os, quilvane_core as q
        os.chdir({str(tmp_path)!r})
        q.QuilvaneEngine("annot", {{"clustering": True, "cage_peaks_file": {name!r}}}, "out").run([("r.bam", "d")])
    """)
    assert child.returncode == 0, child.stderr[-3000:]
    assert f"[Quilvane] WARNING: Failed to load CAGE peaks from {name}: {cause}\n" in child.stderr
    assert "CAGE peaks loaded" not in child.stderr
