"""How a run and post_fusions' rescue open their alignment files: a BAM or
rescue BAM that is not a regular file is refused by name at once, an index
that is not one is never opened (the BAM is read as unindexed), and a CRAM is
decoded with the genome, never asking a server for its reference.

Every call runs in a child process under a timeout: a call that waits on a
pipe fails the test rather than holding it."""
import hashlib
import json
import os
import shutil
import subprocess
import sys

import pysam
import pytest

from fusion_helpers import assert_outputs_equal, fusion_run
from run_helpers import TA1, TM1, build_genome_annotation, make_genome, read, write_bam, write_genome

RUN = """
import json, sys, quilvane_core
annot, out, config, bam = sys.argv[1:5]
try:
    quilvane_core.QuilvaneEngine(annot, json.loads(config), out).run([(bam, "d")])
    error = None
except RuntimeError as caught:
    error = str(caught)
print(json.dumps({"error": error}))
"""

FUSIONS = """
import json, sys, quilvane_core
annot, results, prefix, fasta, bam = sys.argv[1:6]
handle = quilvane_core.post_load_db(annot, results)
try:
    quilvane_core.post_fusions(handle, prefix, genome_fasta=fasta, rescue_bams=[("sample1", bam)])
    error = None
except RuntimeError as caught:
    error = str(caught)
print(json.dumps({"error": error}))
"""

NOT_A_FILE = "not a regular file (a named pipe): each BAM is read more than once, so it must be a file"


def in_child(script, args, env=None, **options):
    """(the call's error or None, its standard error); a call still running
    after a minute fails the test."""
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=60, env=env, **options)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])["error"], done.stderr


def run_in_child(setup, out, bam, config=None, **options):
    return in_child(RUN, [setup["annot"], out, json.dumps(config or {}), bam], **options)


def observed_reads(out):
    """read name -> the columns a decoding could change."""
    import pyarrow.parquet as pq
    rows = pq.read_table(os.path.join(str(out), "observed.parquet")).to_pylist()
    return {row["read_name"]: row for row in rows}


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    directory = tmp_path_factory.mktemp("inputs")
    genome = make_genome()
    fasta = write_genome(directory, genome)
    reads = [read("spliced", TA1), read("micro", TM1)]
    reads += [read(f"u{i}", [(20000 + 40 * i, 20249 + 40 * i)]) for i in range(20)]
    reads += [read(f"v{i}", [(5000 + 40 * i, 5249 + 40 * i)], chromosome="chr2") for i in range(10)]
    bam = write_bam(directory / "reads.bam", reads, genome=genome)
    with open(bam, "rb") as source:
        bam_bytes = source.read()
    return {"dir": directory, "annot": build_genome_annotation(directory), "genome": genome, "fasta": fasta,
            "bam": bam, "bam_bytes": bam_bytes}


def test_a_run_bam_that_is_not_a_file_is_refused_at_once(setup, tmp_path):
    fifo = str(tmp_path / "reads.bam")
    os.mkfifo(fifo)
    for config in ({}, {"genome_fasta": setup["fasta"]}):
        # A named pipe no one writes.
        error, _ = run_in_child(setup, tmp_path / "out", fifo, config)
        assert error == f"IO error: {fifo}: {NOT_A_FILE}", config

        # One fed the whole BAM by a writer that holds it open.
        feeder = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        try:
            os.write(feeder, setup["bam_bytes"])
            error, _ = run_in_child(setup, tmp_path / "out", fifo, config)
        finally:
            os.close(feeder)
        assert error == f"IO error: {fifo}: {NOT_A_FILE}", config

        # Standard input and an inherited descriptor (as a shell's <(...) gives), both pipes of the BAM.
        error, _ = run_in_child(setup, tmp_path / "out", "/dev/stdin", config, input=setup["bam_bytes"].decode("latin-1"))
        assert error == f"IO error: /dev/stdin: {NOT_A_FILE}", config
        read_end, write_end = os.pipe()
        try:
            error, _ = run_in_child(setup, tmp_path / "out", f"/dev/fd/{read_end}", config, pass_fds=(read_end,))
        finally:
            os.close(read_end)
            os.close(write_end)
        assert error == f"IO error: /dev/fd/{read_end}: {NOT_A_FILE}", config
    assert not os.path.exists(tmp_path / "out" / "observed.parquet")


def test_an_index_that_is_not_a_file_is_never_opened(setup, tmp_path):
    """A named pipe where the index belongs, or a link to one: the run reads
    the BAM as one without an index and gives what a real index gives."""
    plain = str(tmp_path / "plain.bam")
    shutil.copyfile(setup["bam"], plain)
    os.mkfifo(plain + ".bai")
    linked = str(tmp_path / "linked.bam")
    shutil.copyfile(setup["bam"], linked)
    os.mkfifo(str(tmp_path / "elsewhere.pipe"))
    os.symlink(str(tmp_path / "elsewhere.pipe"), linked + ".bai")
    for config in ({}, {"genome_fasta": setup["fasta"]}):
        name = "genome" if config else "plain"
        error, _ = run_in_child(setup, tmp_path / f"indexed_{name}", setup["bam"], config)
        assert error is None
        expected = observed_reads(tmp_path / f"indexed_{name}")
        assert len(expected) == 32
        for bam in (plain, linked):
            out = tmp_path / f"{os.path.basename(bam)}_{name}"
            error, _ = run_in_child(setup, out, bam, config)
            assert error is None, (bam, config)
            assert observed_reads(out) == expected, (bam, config)


def write_cram(bam, fasta, path, keep_reference=True):
    """`bam` as a CRAM written against `fasta`, with its index; without
    `keep_reference` the FASTA its header names (UR) is gone, leaving the
    sequences' checksums (M5) alone to find them by."""
    reference = fasta if keep_reference else str(path) + ".gone.fa"
    if not keep_reference:
        shutil.copyfile(fasta, reference)
        shutil.copyfile(fasta + ".fai", reference + ".fai")
    with pysam.AlignmentFile(bam) as source, \
            pysam.AlignmentFile(str(path), "wc", template=source, reference_filename=reference) as out:
        for record in source:
            out.write(record)
    if not keep_reference:
        os.remove(reference)
        os.remove(reference + ".fai")
    pysam.index(str(path))
    with pysam.AlignmentFile(str(path)) as written:
        sequences = written.header.to_dict()["SQ"]
    assert all("M5" in sequence and sequence["UR"].endswith(reference) for sequence in sequences)
    return str(path)


def offline_env(tmp_path, **settings):
    """The environment without reference settings but `settings`; htslib's
    own cache under a private folder."""
    env = {key: value for key, value in os.environ.items() if key not in ("REF_PATH", "REF_CACHE")}
    env["XDG_CACHE_HOME"] = str(tmp_path / "cache_home")
    env.update(settings)
    return env


def fill_reference_cache(folder, genome):
    """The genome's sequences stored by checksum, as htslib's cache keeps them."""
    for sequence in genome.values():
        bases = sequence.upper().encode()
        digest = hashlib.md5(bases).hexdigest()
        place = os.path.join(folder, digest[:2], digest[2:4])
        os.makedirs(place, exist_ok=True)
        with open(os.path.join(place, digest[4:]), "wb") as out:
            out.write(bases)
    return os.path.join(folder, "%2s", "%2s", "%s")


REFERENCE_REMEDY = (
    "give `genome_fasta` the genome it was written with (a FASTA with its .fai index), or put that genome into "
    "htslib's reference cache with `seq_cache_populate.pl -root DIR genome.fa` (installed with samtools) and set "
    "REF_CACHE=DIR/%2s/%2s/%s and REF_PATH=DIR/%2s/%2s/%s")


def test_a_cram_read_against_other_bases_names_the_file_the_reference_and_the_cause(setup, tmp_path):
    """A genome of other bases at the CRAM's names and lengths, or a cache
    file of other bases under a sequence's checksum: htslib fails the decode
    as a truncated record; the error names the CRAM, where the bases came
    from, the sequence and what to do."""
    moved = write_cram(setup["bam"], setup["fasta"], tmp_path / "moved.cram", keep_reference=False)
    other_genome = make_genome(seed=12)
    assert {name: len(bases) for name, bases in other_genome.items()} == \
        {name: len(bases) for name, bases in setup["genome"].items()}
    (tmp_path / "other").mkdir()
    other = write_genome(tmp_path / "other", other_genome)
    with pysam.AlignmentFile(moved) as cram:
        md5 = {entry["SN"]: entry["M5"] for entry in cram.header.to_dict()["SQ"]}
    truncated = f"HTS error: {moved}: Failed to read record: truncated record in SAM/BAM/CRAM file; "
    error, _ = run_in_child(setup, tmp_path / "out", moved, {"genome_fasta": other}, env=offline_env(tmp_path))
    assert error == truncated + (
        f"the genome {other} holds other bases for the reference sequence chr1 than {moved} was written with (their "
        f"MD5 checksum is not the header's M5 {md5['chr1']}): give `genome_fasta` the genome the CRAM was written "
        "with")
    # The cache forged: each checksum's file holds the other genome's bases.
    forged = tmp_path / "forged"
    for name, bases in other_genome.items():
        place = forged / md5[name][:2] / md5[name][2:4]
        place.mkdir(parents=True)
        (place / md5[name][4:]).write_bytes(bases.upper().encode())
    pattern = str(forged / "%2s" / "%2s" / "%s")
    error, _ = run_in_child(setup, tmp_path / "out", moved, {}, env=offline_env(tmp_path, REF_CACHE=pattern))
    cache_file = forged / md5["chr1"][:2] / md5["chr1"][2:4] / md5["chr1"][4:]
    assert error == truncated + (
        f"the reference cache file {cache_file} holds other bases for the reference sequence chr1 than {moved} was "
        f"written with (their MD5 checksum is not the header's M5 {md5['chr1']}, the name it stands under): remove "
        "it, then " + REFERENCE_REMEDY)
    # A BAM cut short names itself.
    cut = tmp_path / "cut.bam"
    cut.write_bytes(setup["bam_bytes"][:len(setup["bam_bytes"]) * 2 // 3])
    error, _ = run_in_child(setup, tmp_path / "out", str(cut), {"genome_fasta": setup["fasta"]})
    assert error == f"HTS error: {cut}: Failed to read record: truncated record in SAM/BAM/CRAM file"


def test_a_cram_is_read_with_the_genome_and_never_through_a_server(setup, tmp_path):
    error, _ = run_in_child(setup, tmp_path / "bam", setup["bam"], {"genome_fasta": setup["fasta"]})
    assert error is None
    with_genome = observed_reads(tmp_path / "bam")
    error, _ = run_in_child(setup, tmp_path / "bam_plain", setup["bam"])
    assert error is None
    without_genome = observed_reads(tmp_path / "bam_plain")

    named = write_cram(setup["bam"], setup["fasta"], tmp_path / "named.cram")
    moved = write_cram(setup["bam"], setup["fasta"], tmp_path / "moved.cram", keep_reference=False)
    cache = fill_reference_cache(str(tmp_path / "refs"), setup["genome"])
    server = "http://127.0.0.1:9/%s"
    genome = {"genome_fasta": setup["fasta"]}
    refused = ("the reference sequence chr1 of this CRAM is not at hand: " + REFERENCE_REMEDY + "; a reference is "
               "never fetched over the network")
    # A folder that merely holds the genome's FASTA is no place htslib finds
    # a sequence in: refused before any read.
    folder = tmp_path / "folder"
    folder.mkdir()
    shutil.copyfile(setup["fasta"], folder / "ref.fa")
    shutil.copyfile(setup["fasta"] + ".fai", folder / "ref.fa.fai")
    cases = [
        # (CRAM, config, reference settings, the error or None when it reads as the BAM does)
        (named, genome, {}, None),
        (moved, genome, {}, None),
        (moved, genome, {"REF_PATH": server}, None),
        # Without a genome: the file the CRAM names, or the user's own local folders.
        (named, {}, {}, None),
        (moved, {}, {"REF_PATH": cache, "REF_CACHE": cache}, None),
        (moved, {}, {"REF_CACHE": cache}, None),
        (moved, {}, {}, f"Configuration error: {moved}: {refused}"),
        (moved, {}, {"REF_PATH": server}, f"Configuration error: {moved}: {refused}"),
        (moved, {}, {"REF_PATH": server, "REF_CACHE": str(tmp_path / "empty")},
         f"Configuration error: {moved}: {refused}"),
        (moved, {}, {"REF_PATH": str(folder)}, f"Configuration error: {moved}: {refused}"),
        (moved, {}, {"REF_PATH": str(folder), "REF_CACHE": str(folder)}, f"Configuration error: {moved}: {refused}"),
    ]
    # The cache the remedy names, made as it says.
    if shutil.which("seq_cache_populate.pl"):
        made = tmp_path / "made"
        subprocess.run(["seq_cache_populate.pl", "-root", str(made), setup["fasta"]], check=True, capture_output=True)
        pattern = str(made / "%2s" / "%2s" / "%s")
        cases.append((moved, {}, {"REF_CACHE": pattern, "REF_PATH": pattern}, None))
    for i, (cram, config, settings, expected) in enumerate(cases):
        out = tmp_path / f"cram{i}"
        error, stderr = run_in_child(setup, out, cram, config, env=offline_env(tmp_path, **settings))
        case = (os.path.basename(cram), config, settings)
        assert error == expected, case
        assert "://" not in stderr and "Failed to open reference" not in stderr, (case, stderr)
        if expected is None:
            assert observed_reads(out) == (with_genome if config else without_genome), case
    assert not os.path.exists(tmp_path / "cache_home" / "hts-ref")


@pytest.fixture(scope="module")
def fusion_setup(tmp_path_factory):
    directory = tmp_path_factory.mktemp("rescue")
    annot, results, fasta = fusion_run(directory)
    return {"dir": directory, "annot": annot, "results": results, "fasta": fasta,
            "bam": os.path.join(str(directory), "reads.bam")}


def test_a_rescue_bam_or_index_that_is_not_a_file_is_refused_at_once(fusion_setup, tmp_path):
    fifo = str(tmp_path / "rescue.bam")
    os.mkfifo(fifo)
    unindexed = str(tmp_path / "piped_index.bam")
    shutil.copyfile(fusion_setup["bam"], unindexed)
    os.mkfifo(unindexed + ".bai")
    cases = [
        (fifo, f"Configuration error: cannot open rescue BAM {fifo}: {NOT_A_FILE}"),
        (unindexed, f"Configuration error: cannot open rescue BAM {unindexed}: its index (\".bai\" or \".csi\") "
                    "cannot be loaded"),
    ]
    for bam, expected in cases:
        error, _ = in_child(FUSIONS, [fusion_setup["annot"], fusion_setup["results"], tmp_path / "fusions",
                                      fusion_setup["fasta"], bam])
        assert error == expected


def test_a_rescue_cram_is_read_with_the_genome(fusion_setup, tmp_path):
    """A CRAM of the rescue BAM whose header names a reference file that is
    gone: its records are read with the genome, giving what the BAM gives,
    and no server is asked."""
    cram = write_cram(fusion_setup["bam"], fusion_setup["fasta"], tmp_path / "rescue.cram", keep_reference=False)
    prefixes = [str(tmp_path / "bam"), str(tmp_path / "cram")]
    for prefix, bam in zip(prefixes, (fusion_setup["bam"], cram)):
        error, stderr = in_child(FUSIONS, [fusion_setup["annot"], fusion_setup["results"], prefix,
                                           fusion_setup["fasta"], bam], env=offline_env(tmp_path))
        assert error is None and "://" not in stderr and "Failed to open reference" not in stderr, stderr
    assert_outputs_equal(prefixes)
