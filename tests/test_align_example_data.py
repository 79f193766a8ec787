"""The example generator: same bytes every run, a valid .fai and GTF, and
reads that align across the annotated GT-AG introns."""
import collections
import pathlib
import subprocess
import sys

import pysam

import quilvane_core as q

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import make_example_data  # noqa: E402


def test_example_data_is_deterministic_and_aligns(tmp_path):
    first = make_example_data.generate(tmp_path / "a")
    second = make_example_data.generate(tmp_path / "b")
    for name in ("genome.fa", "genome.fa.fai", "annotation.gtf", "reads.fastq.gz"):
        assert (tmp_path / "a" / name).read_bytes() == (tmp_path / "b" / name).read_bytes(), name

    subprocess.run(["samtools", "faidx", str(first.genome), "-o", str(tmp_path / "check.fai")], check=True)
    assert (tmp_path / "check.fai").read_text() == (tmp_path / "a" / "genome.fa.fai").read_text()

    features = collections.Counter()
    introns = set()
    exons_by_transcript = collections.defaultdict(list)
    strands = set()
    for line in first.annotation.read_text().splitlines():
        if line.startswith("#"):
            continue
        fields = line.split("\t")
        assert len(fields) == 9
        features[fields[2]] += 1
        strands.add(fields[6])
        if fields[2] == "exon":
            tid = fields[8].split('transcript_id "')[1].split('"')[0]
            exons_by_transcript[(fields[0], tid)].append((int(fields[3]), int(fields[4])))
    assert {"gene", "transcript", "exon", "CDS", "UTR", "five_prime_utr", "three_prime_utr"} <= set(features)
    assert strands == {"+", "-"}
    assert any(len(e) == 1 for e in exons_by_transcript.values())
    genome = pysam.FastaFile(str(first.genome))
    for (contig, _), exons in exons_by_transcript.items():
        exons.sort()
        for (_, left_end), (right_start, _) in zip(exons, exons[1:]):
            introns.add((contig, left_end, right_start - 1))  # 0-based half-open intron
            motif = genome.fetch(contig, left_end, left_end + 2) + genome.fetch(contig, right_start - 3, right_start - 1)
            assert motif in ("GTAG", "CTAC")

    bam = str(tmp_path / "reads.bam")
    [(reads, unmapped, primary, _, _)] = q.align_reads(str(first.genome), [(str(first.reads), bam)], threads=2)
    assert 200 <= reads == first.n_reads <= 500
    assert unmapped == 0 and primary == reads
    seen = collections.Counter()
    labels = {}
    with pysam.AlignmentFile(bam) as aligned:
        for record in aligned.fetch():
            if record.is_secondary or record.is_supplementary:
                continue
            pos = record.reference_start
            for op, length in record.cigartuples:
                if op == 3:
                    seen[(record.reference_name, pos, pos + length) in introns] += 1
                if op in (0, 2, 3, 7, 8):
                    pos += length
            labels[record.query_name] = record
    # nearly every aligned intron is an annotated one (the rest: the novel
    # combinations and alignment noise around errors)
    assert seen[True] > 500 and seen[False] < seen[True] * 0.1
    with pysam.FastxFile(str(first.reads)) as fastq:
        comments = {entry.name: entry.comment for entry in fastq}
    assert sum(1 for c in comments.values() if c.startswith("intergenic")) >= 10
    assert sum(1 for c in comments.values() if c.startswith("novel")) >= 10
    assert sum(1 for c in comments.values() if "truncated" in c) >= 5
    reverse = [labels[n].is_reverse for n, c in comments.items() if c.startswith("QVT0001:+")]
    assert 0 < sum(reverse) < len(reverse)  # both orientations
