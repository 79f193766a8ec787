"""Messages a user meets on a run: a dataset that keeps no read is warned
of, a missing BAM named once, an index older than its BAM named by its own
path."""
import os
import re

import pytest

from run_helpers import TA1, build_genome_annotation, make_genome, read, run_engine, write_bam, write_genome


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    directory = tmp_path_factory.mktemp("messages")
    genome = make_genome()
    return {"annot": build_genome_annotation(directory), "genome": genome, "fasta": write_genome(directory, genome)}


def warnings(err):
    return [line[line.index("[Quilvane]"):] for line in err.splitlines() if "Warning" in line]


@pytest.mark.parametrize("with_genome", [False, True], ids=["without genome", "with genome"])
def test_dataset_without_a_read_past_the_gates_is_warned_of(setup, tmp_path, capfd, with_genome):
    """Every record below min_mapq: the run succeeds, and says the dataset
    kept nothing and which gates to look at; a dataset that keeps reads is
    not named."""
    bam = write_bam(tmp_path / "r.bam", [read(f"r{i}", TA1, mapq=10) for i in range(4)], genome=setup["genome"])
    good = write_bam(tmp_path / "g.bam", [read(f"g{i}", TA1) for i in range(4)], genome=setup["genome"])
    config = {"genome_fasta": setup["fasta"]} if with_genome else {}
    capfd.readouterr()
    run_engine(setup["annot"], tmp_path / "out", [(bam, "low"), (good, "good")], config)
    assert warnings(capfd.readouterr().err) == [
        f"[Quilvane] Warning: no record of {bam} passed QC: dataset low has no read; check the reads against the "
        "record gates (min_mapq 16, min_length 200, min_identity 0.8)"]


UNMAPPED_CASES = [
    # every record unmapped: the cause is named instead of the gates
    ([read(f"u{i}", TA1, flag=4, mapq=0) for i in range(4)],
     "dataset d has no read; all 4 records are unmapped (an unaligned BAM, or reads of another genome): align the "
     "reads to the annotation's genome"),
    # some unmapped, the others below min_mapq: both are said
    ([read(f"u{i}", TA1, flag=4, mapq=0) for i in range(2)] + [read(f"l{i}", TA1, mapq=10) for i in range(3)],
     "dataset d has no read; 2 of 5 records are unmapped; check the reads against the record gates (min_mapq 16, "
     "min_length 200, min_identity 0.8)"),
]


@pytest.mark.parametrize("with_genome", [False, True], ids=["without genome", "with genome"])
@pytest.mark.parametrize("reads, said", UNMAPPED_CASES, ids=["all unmapped", "some unmapped"])
def test_a_dataset_of_unmapped_records_says_how_many(setup, tmp_path, capfd, with_genome, reads, said):
    bam = write_bam(tmp_path / "r.bam", reads, genome=setup["genome"])
    config = {"genome_fasta": setup["fasta"]} if with_genome else {}
    capfd.readouterr()
    run_engine(setup["annot"], tmp_path / "out", [(bam, "d")], config)
    assert warnings(capfd.readouterr().err) == [f"[Quilvane] Warning: no record of {bam} passed QC: {said}"]


def test_missing_bam_named_once(setup, tmp_path):
    missing = str(tmp_path / "nope.bam")
    for config in ({"genome_fasta": setup["fasta"]}, {"genome_fasta": setup["fasta"], "infer_strand_from_polya": False},
                   {}):
        with pytest.raises(RuntimeError) as failure:
            run_engine(setup["annot"], tmp_path / "out", [(missing, "d")], config)
        assert str(failure.value).count(missing) == 1, (config, str(failure.value))


def test_index_older_than_its_bam_named_by_its_path(setup, tmp_path, capfd):
    bam = write_bam(tmp_path / "r.bam", [read(f"r{i}", TA1) for i in range(4)], genome=setup["genome"])
    hour_ago = os.stat(bam).st_mtime - 3600
    os.utime(bam + ".bai", (hour_ago, hour_ago))
    for config in ({"genome_fasta": setup["fasta"]}, {}):
        capfd.readouterr()
        run_engine(setup["annot"], tmp_path / "out", [(bam, "d")], config)
        err = capfd.readouterr().err
        stale = [line for line in err.splitlines() if "older than the data file" in line]
        assert stale and all(line.endswith(f"The index file is older than the data file: {bam}.bai") for line in stale), err
        assert "/dev/fd" not in err, err
