"""align_reads through the module: header, counts, record order, sorting
through chunk files, the BAM index, errors and thread independence."""
import gzip
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pysam
import pytest

import quilvane_core as q
from other_users import as_user, compiled_shim, shared_folders

COMPLEMENT = str.maketrans("ACGT", "TGCA")


def revcomp(seq):
    return seq.translate(COMPLEMENT)[::-1]


def random_bases(rng, n):
    return "".join(rng.choices("ACGT", k=n))


def plant(seq, pos, text):
    return seq[:pos] + text + seq[pos + len(text):]


class Genome:
    """Three contigs with spliced genes (GT-AG introns on both strands), a
    duplicated segment (a read there has a secondary hit) and a place for a
    chimeric read."""

    def __init__(self, seed=7):
        rng = random.Random(seed)
        chr_a = random_bases(rng, 24000)
        chr_b = random_bases(rng, 16000)
        chr_c = random_bases(rng, 6000)
        # plus-strand gene: GT at each donor, AG at each acceptor
        self.tx1_exons = [(2000, 2400), (3000, 3300), (4200, 4700)]
        for (_, end), (start, _) in zip(self.tx1_exons, self.tx1_exons[1:]):
            chr_a = plant(chr_a, end, "GTAAG")
            chr_a = plant(chr_a, start - 3, "CAG")
        # minus-strand gene: its introns read CT...AC on the forward strand
        self.tx2_exons = [(8000, 8500), (9500, 9900)]
        chr_a = plant(chr_a, 8500, "CTTAC")
        chr_a = plant(chr_a, 9500 - 3, "TAC")
        # a 1.5 kb segment present twice
        chr_b = chr_b[:9000] + chr_a[12000:13500] + chr_b[10500:]
        self.contigs = {"chrA": chr_a, "chrB": chr_b, "chrC": chr_c}
        self.rng = rng

    def write_fasta(self, path):
        with open(path, "w") as out:
            for name, seq in self.contigs.items():
                out.write(f">{name}\n")
                for i in range(0, len(seq), 70):
                    out.write(seq[i:i + 70] + "\n")
        return str(path)

    def spliced(self, contig, exons):
        seq = self.contigs[contig]
        return "".join(seq[a:b] for a, b in exons)

    def reads(self):
        """(name, sequence) pairs in file order."""
        a, b, c = self.contigs["chrA"], self.contigs["chrB"], self.contigs["chrC"]
        tx1 = self.spliced("chrA", self.tx1_exons)
        tx2 = revcomp(self.spliced("chrA", self.tx2_exons))
        reads = [
            ("tx1_fwd", tx1 + "A" * 30),
            ("tx2_mrna", tx2 + "A" * 25),
            ("tx1_rev", revcomp(tx1)),
            ("mono_b", b[3000:4000]),
        ]
        reads += [(f"dup{i}", c[2000:2900]) for i in range(6)]
        reads += [
            ("paralog", a[12100:13300]),
            ("chimera", a[15000:15700] + c[1000:1700]),
            ("nohit", random_bases(self.rng, 700)),
            ("tx2_partial", tx2[300:]),
            ("mono_c_rev", revcomp(c[400:1300])),
        ]
        return reads


def quality_for(name, length):
    return "".join(chr(33 + 10 + (i * 7 + len(name)) % 30) for i in range(length))


def write_reads(path, reads, fmt="fastq", comments=None):
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "wt") as out:
        for i, (name, seq) in enumerate(reads):
            header = name if comments is None else f"{name} {comments[i]}"
            if fmt == "fastq":
                out.write(f"@{header}\n{seq}\n+\n{quality_for(name, len(seq))}\n")
            else:
                out.write(f">{header}\n{seq}\n")
    return str(path)


def records(path):
    with pysam.AlignmentFile(path, "rb", check_sq=False) as bam:
        return [
            (r.query_name, r.flag, r.reference_id, r.reference_start, r.cigarstring, r.query_sequence,
             None if r.query_qualities is None else tuple(r.query_qualities), tuple(sorted(r.get_tags())))
            for r in bam.fetch(until_eof=True)
        ]


def header_text(path):
    with pysam.AlignmentFile(path, "rb", check_sq=False) as bam:
        return str(bam.header)


def coordinate_key(record):
    _, flag, tid, pos = record[:4]
    return (tid if tid >= 0 else 2**32, pos if pos >= 0 else 2**64, 1 if flag & 16 else 0)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    root = tmp_path_factory.mktemp("align")
    genome = Genome()
    reads = genome.reads()
    return {
        "root": root,
        "genome": genome,
        "fasta": genome.write_fasta(root / "genome.fa"),
        "reads": reads,
        "fastq": write_reads(root / "reads.fq", reads),
    }


def test_header_lines_and_command_line(data, tmp_path):
    bed = tmp_path / "junctions.bed"
    bed.write_text("chrA\t2400\t3000\tj1\t0\t+\n")
    scores = tmp_path / "scores.tsv"
    scores.write_text("chrA\t2400\t+\tD\t5\nchrA\t3000\t+\tA\t4\n")
    cases = [
        # (options, command line after "-x ")
        ({}, "splice --MD"),
        ({"k": 14}, "splice -k14 --MD"),
        ({"preset": "splice:hq", "md": False}, "splice:hq"),
        ({"k": 13, "forward_only": True, "splice_scores": str(scores)}, "splice -k13 -uf --MD --spsc"),
        ({"forward_only": True, "md": False, "splice_scores": str(scores), "junc_bed": str(bed),
          "secondary": True, "copy_comment": True}, "splice -uf --spsc"),
    ]
    for i, (options, command) in enumerate(cases):
        for sort in (True, False):
            out = str(tmp_path / f"h{i}{sort}.bam")
            q.align_reads(data["fasta"], [(data["fastq"], out)], threads=2, sort=sort, **options)
            lines = header_text(out).splitlines()
            assert lines[0] == "@HD\tVN:1.6\tSO:" + ("coordinate" if sort else "unsorted")
            assert lines[1:4] == [f"@SQ\tSN:{name}\tLN:{len(seq)}" for name, seq in data["genome"].contigs.items()]
            assert lines[4] == f"@PG\tID:minimap2\tPN:minimap2\tVN:2.30-r1287\tCL:quilvane align -x {command}"
            assert len(lines) == 5
            assert os.path.exists(out + ".bai") == sort


def test_counts_follow_the_records(data, tmp_path):
    for secondary in (False, True):
        out = str(tmp_path / f"c{secondary}.bam")
        [counts] = q.align_reads(data["fasta"], [(data["fastq"], out)], threads=3, secondary=secondary)
        recs = records(out)
        reads, unmapped, primary, supplementary, n_secondary = counts
        assert reads == len(data["reads"])
        assert unmapped == 1
        assert [r[1] for r in recs if r[0] == "nohit"] == [4]
        assert primary == sum(1 for r in recs if not r[1] & (4 | 256 | 2048))
        assert primary == len(data["reads"]) - 1
        assert supplementary == sum(1 for r in recs if r[1] & 2048) >= 1
        assert {r[0] for r in recs if r[1] & 2048} == {"chimera"}
        assert n_secondary == sum(1 for r in recs if r[1] & 256)
        if secondary:
            assert n_secondary >= 1 and {r[0] for r in recs if r[1] & 256} == {"paralog"}
        else:
            assert n_secondary == 0
        assert len(recs) == unmapped + primary + supplementary + n_secondary


def test_spliced_reads_follow_the_introns(data, tmp_path):
    out = str(tmp_path / "s.bam")
    q.align_reads(data["fasta"], [(data["fastq"], out)], threads=2)
    with pysam.AlignmentFile(out, "rb") as bam:
        by_name = {r.query_name: r for r in bam.fetch(until_eof=True) if not r.flag & 2304}
    tx1 = data["genome"].tx1_exons
    for name in ("tx1_fwd", "tx1_rev"):
        introns = [(s, e) for s, e in bam_introns(by_name[name])]
        assert introns == [(tx1[0][1], tx1[1][0]), (tx1[1][1], tx1[2][0])]
    assert by_name["tx1_rev"].is_reverse and not by_name["tx1_fwd"].is_reverse
    tx2 = data["genome"].tx2_exons
    assert list(bam_introns(by_name["tx2_mrna"])) == [(tx2[0][1], tx2[1][0])]
    assert by_name["mono_b"].reference_name == "chrB" and by_name["mono_b"].reference_start == 3000
    assert by_name["tx1_fwd"].has_tag("MD")


def bam_introns(record):
    pos = record.reference_start
    for op, length in record.cigartuples:
        if op == 3:
            yield (pos, pos + length)
        if op in (0, 2, 3, 7, 8):
            pos += length


def test_unsorted_output_keeps_read_order(data, tmp_path):
    out = str(tmp_path / "u.bam")
    q.align_reads(data["fasta"], [(data["fastq"], out)], sort=False, threads=4, secondary=True)
    names = [r[0] for r in records(out)]
    # each read's records stay together, reads in file order
    collapsed = [n for i, n in enumerate(names) if i == 0 or names[i - 1] != n]
    assert collapsed == [name for name, _ in data["reads"]]
    assert not os.path.exists(out + ".bai")


def test_sorted_order_unmapped_last_and_ties_stable(data, tmp_path):
    sorted_out = str(tmp_path / "sorted.bam")
    unsorted_out = str(tmp_path / "unsorted.bam")
    q.align_reads(data["fasta"], [(data["fastq"], sorted_out)], threads=4, secondary=True)
    q.align_reads(data["fasta"], [(data["fastq"], unsorted_out)], threads=4, secondary=True, sort=False)
    got = records(sorted_out)
    # the sorted file is exactly a stable sort of the input order by the key
    assert got == sorted(records(unsorted_out), key=coordinate_key)
    assert got[-1][0] == "nohit" and got[-1][2] == -1
    dups = [r[0] for r in got if r[0].startswith("dup")]
    assert dups == [f"dup{i}" for i in range(6)]
    assert len({coordinate_key(r) for r in got if r[0].startswith("dup")}) == 1
    # forward before reverse at one position: a reverse read placed first
    rev_first = [("r_rev", revcomp(data["genome"].contigs["chrB"][3000:4000])),
                 ("r_fwd", data["genome"].contigs["chrB"][3000:4000])]
    reads = write_reads(tmp_path / "strand.fq", rev_first)
    strand_out = str(tmp_path / "strand.bam")
    q.align_reads(data["fasta"], [(reads, strand_out)], threads=1)
    assert [r[0] for r in records(strand_out)] == ["r_fwd", "r_rev"]


def test_input_formats_give_the_same_records(data, tmp_path):
    reads = data["reads"]
    fastq_gz = write_reads(tmp_path / "r.fq.gz", reads)
    fasta = write_reads(tmp_path / "r.fa", reads, fmt="fasta")
    fasta_gz = write_reads(tmp_path / "r.fasta.gz", reads, fmt="fasta")
    outs = {}
    for label, path in [("fq", data["fastq"]), ("fq.gz", fastq_gz), ("fa", fasta), ("fa.gz", fasta_gz)]:
        outs[label] = str(tmp_path / f"{label}.bam")
        [counts] = q.align_reads(data["fasta"], [(path, outs[label])], threads=2)
        assert counts[0] == len(reads)
    assert records(outs["fq"]) == records(outs["fq.gz"])
    assert records(outs["fa"]) == records(outs["fa.gz"])
    without_quality = [r[:6] + r[7:] for r in records(outs["fq"])]
    assert [r[:6] + r[7:] for r in records(outs["fa"])] == without_quality
    assert all(r[6] is None for r in records(outs["fa"]))
    # an RNA read maps as DNA
    rna = write_reads(tmp_path / "rna.fa", [(n, s.replace("T", "U")) for n, s in reads], fmt="fasta")
    q.align_reads(data["fasta"], [(rna, str(tmp_path / "rna.bam"))], threads=2)
    assert [r[:5] for r in records(str(tmp_path / "rna.bam"))] == [r[:5] for r in records(outs["fa"])]


def test_comments_are_copied_on_request(data, tmp_path):
    comments = [f"CO:Z:read{i}" for i in range(len(data["reads"]))]
    reads = write_reads(tmp_path / "c.fq", data["reads"], comments=comments)
    for copy in (False, True):
        out = str(tmp_path / f"c{copy}.bam")
        q.align_reads(data["fasta"], [(reads, out)], threads=2, copy_comment=copy, sort=False)
        with pysam.AlignmentFile(out, "rb", check_sq=False) as bam:
            tags = [r.get_tag("CO") if r.has_tag("CO") else None for r in bam.fetch(until_eof=True)
                    if not r.flag & 2304]
        expected = [c[len("CO:Z:"):] for c in comments] if copy else [None] * len(comments)
        assert tags == expected


def test_same_records_at_one_and_four_threads(data, tmp_path):
    rng = random.Random(3)
    reads = []
    sources = [seq for _, seq in data["reads"]]
    for i in range(400):
        seq = list(rng.choice(sources))
        for _ in range(len(seq) // 50):  # a few substitutions
            p = rng.randrange(len(seq))
            seq[p] = rng.choice("ACGT")
        reads.append((f"r{i}", "".join(seq)))
    path = write_reads(tmp_path / "many.fq.gz", reads)
    for sort in (True, False):
        one = str(tmp_path / f"one{sort}.bam")
        four = str(tmp_path / f"four{sort}.bam")
        counts_one = q.align_reads(data["fasta"], [(path, one)], threads=1, sort=sort, secondary=True)
        counts_four = q.align_reads(data["fasta"], [(path, four)], threads=4, sort=sort, secondary=True)
        assert counts_one == counts_four
        assert counts_one[0][0] == 400
        assert records(one) == records(four)
    zero = str(tmp_path / "zero.bam")
    assert q.align_reads(data["fasta"], [(path, zero)], threads=0, secondary=True) == counts_one
    assert records(zero) == records(str(tmp_path / "oneTrue.bam"))


def test_index_is_accepted_by_samtools_and_pysam(data, tmp_path):
    out = str(tmp_path / "i.bam")
    q.align_reads(data["fasta"], [(data["fastq"], out)], threads=2)
    assert os.path.exists(out + ".bai")
    subprocess.run(["samtools", "quickcheck", out], check=True)
    stats = subprocess.run(["samtools", "idxstats", out], check=True, capture_output=True, text=True).stdout
    mapped = {line.split("\t")[0]: int(line.split("\t")[2]) for line in stats.splitlines()}
    all_records = records(out)
    for tid, name in enumerate(["chrA", "chrB", "chrC"]):
        assert mapped[name] == sum(1 for r in all_records if r[2] == tid)
    region = subprocess.run(["samtools", "view", "-c", out, "chrA:2000-5000"], check=True,
                            capture_output=True, text=True).stdout
    with pysam.AlignmentFile(out, "rb") as bam:
        in_region = list(bam.fetch("chrA", 1999, 5000))
        assert int(region) == len(in_region) >= 2
        assert {r.query_name for r in in_region} >= {"tx1_fwd", "tx1_rev"}
        assert bam.check_index()


def test_forced_chunking_matches_in_memory_sort(data, tmp_path):
    # sort_mem_gb 0 is a 10 MB budget: well over 10 MB of records (long
    # reads that do not map, mixed with reads that do) go through chunk files
    rng = random.Random(11)
    mapped = [seq for _, seq in data["reads"]]
    reads = []
    for i in range(1500):
        if i % 10 == 0:
            reads.append((f"m{i}", mapped[i // 10 % len(mapped)]))
        else:
            reads.append((f"u{i}", random_bases(rng, 5000)))
    path = write_reads(tmp_path / "big.fq.gz", reads)
    tmp_dir = tmp_path / "tmp" / "nested"
    chunked = str(tmp_path / "out" / "chunked.bam")
    os.makedirs(tmp_path / "out")
    in_memory = str(tmp_path / "memory.bam")
    counts = q.align_reads(data["fasta"], [(path, chunked)], threads=4, sort_mem_gb=0.0, tmp_dir=str(tmp_dir))
    assert counts == q.align_reads(data["fasta"], [(path, in_memory)], threads=4)
    assert records(chunked) == records(in_memory)
    assert os.listdir(tmp_dir) == []
    assert sorted(os.listdir(tmp_path / "out")) == ["chunked.bam", "chunked.bam.bai"]
    with pysam.AlignmentFile(chunked, "rb") as bam:
        assert bam.header["HD"]["SO"] == "coordinate"
        assert sum(1 for _ in bam.fetch("chrA")) >= 10


def test_budget_edge_values_sort_correctly(data, tmp_path):
    expected = None
    for gb in (-1.0, float("nan"), 1e300, 0.01):
        out = str(tmp_path / f"b{gb}.bam")
        q.align_reads(data["fasta"], [(data["fastq"], out)], threads=2, sort_mem_gb=gb)
        got = records(out)
        expected = expected or got
        assert got == expected


def test_empty_inputs(data, tmp_path, capfd):
    empty = tmp_path / "empty.fq"
    empty.write_text("")
    assert q.align_reads(data["fasta"], []) == []
    assert "[Quilvane] minimap2 index of " + data["fasta"] + " ready in " in capfd.readouterr().err
    for sort in (True, False):
        out = str(tmp_path / f"e{sort}.bam")
        assert q.align_reads(data["fasta"], [(str(empty), out)], sort=sort) == [(0, 0, 0, 0, 0)]
        assert records(out) == []
        assert header_text(out).startswith("@HD")
        assert os.path.exists(out + ".bai") == sort


def test_progress_lines(data, tmp_path, capfd):
    out = str(tmp_path / "p.bam")
    [counts] = q.align_reads(data["fasta"], [(data["fastq"], out)], threads=2)
    err = capfd.readouterr().err
    assert re.search(r"^\[Quilvane\] minimap2 index of " + re.escape(data["fasta"]) + r" ready in \d+\.\ds$",
                     err, re.M)
    reads, unmapped, primary, supplementary, _ = counts
    line = (rf"^\[Quilvane\] aligned {reads} reads of {re.escape(data['fastq'])} in \d+\.\ds: {primary} primary, "
            rf"{supplementary} supplementary, {unmapped} unmapped -> {re.escape(out)}$")
    assert re.search(line, err, re.M)


def test_a_job_where_no_read_maps_is_warned_of(data, tmp_path, capfd):
    """Reads of another genome map nowhere: the call still succeeds, with one
    warning naming that job and the likely causes; a job where reads map
    gets none."""
    rng = random.Random(99)
    foreign = [(f"f{i}", random_bases(rng, 600)) for i in range(12)]
    foreign_fq = write_reads(tmp_path / "foreign.fq", foreign)
    capfd.readouterr()
    outs = [str(tmp_path / "own.bam"), str(tmp_path / "foreign.bam")]
    own_counts, foreign_counts = q.align_reads(data["fasta"], [(data["fastq"], outs[0]), (foreign_fq, outs[1])],
                                               threads=2, preset="splice:hq")
    assert foreign_counts[:3] == (12, 12, 0) and own_counts[2] > 0
    warnings = [line for line in capfd.readouterr().err.splitlines() if "Warning" in line]
    assert len(warnings) == 1, warnings
    assert (f"none of the 12 reads of {foreign_fq} maps to {data['fasta']}: the reads likely come from another "
            "genome, or the preset (splice:hq) does not suit them") in warnings[0]


def test_saved_index_serves_a_later_call(data, tmp_path):
    index = str(tmp_path / "genome.mmi")
    direct = str(tmp_path / "direct.bam")
    q.align_reads(data["fasta"], [(data["fastq"], direct)], index_out=index, threads=2)
    assert os.path.getsize(index) > 0
    from_index = str(tmp_path / "from_index.bam")
    q.align_reads(index, [(data["fastq"], from_index)], threads=2)
    assert records(from_index) == records(direct)
    assert header_text(from_index) == header_text(direct)


def test_errors(data, tmp_path):
    genome = data["fasta"]
    reads = data["fastq"]
    out = str(tmp_path / "o.bam")
    empty_genome = tmp_path / "empty.fa"
    empty_genome.write_text("")
    truncated = tmp_path / "cut.fq.gz"
    whole = gzip.compress(open(reads, "rb").read())
    truncated.write_bytes(whole[: len(whole) * 2 // 3])
    trailer_cut = tmp_path / "trailer.fq.gz"
    trailer_cut.write_bytes(whole[:-4])
    short_quality = tmp_path / "short.fq"
    short_quality.write_text(open(reads).read()[:-20])
    missing_dir = str(tmp_path / "no" / "such" / "o.bam")
    cases = [
        (dict(preset="nope"), [], "Configuration error: unknown minimap2 preset nope"),
        (dict(k=65551), [], "Configuration error: invalid k-mer length 65551"),
        (dict(k=29), [], "Configuration error: invalid k-mer length 29"),
        (dict(k=0), [], "Configuration error: invalid k-mer length 0"),
        (dict(k=-4), [], "Configuration error: invalid k-mer length -4"),
        (dict(genome=str(tmp_path / "none.fa")), [], f"Configuration error: cannot read the genome {tmp_path}/none.fa"),
        (dict(genome=str(empty_genome)), [], f"Configuration error: no sequences in {empty_genome}"),
        (dict(junc_bed=str(tmp_path / "none.bed")), [(reads, out)],
         f"Configuration error: cannot read the junction BED {tmp_path}/none.bed"),
        (dict(splice_scores=str(tmp_path / "none.tsv")), [(reads, out)],
         f"Configuration error: cannot read the splice scores {tmp_path}/none.tsv"),
        (dict(index_out=str(tmp_path / "no" / "g.mmi")), [],
         f"IO error: cannot write {tmp_path}/no/g.mmi in {tmp_path}/no: No such file or directory"),
        ({}, [(str(tmp_path / "none.fq"), out)], f"Configuration error: cannot open reads {tmp_path}/none.fq"),
        ({}, [(str(truncated), out)], f"IO error: truncated read file {truncated}"),
        ({}, [(str(trailer_cut), out)], f"IO error: truncated read file {trailer_cut}"),
        ({}, [(str(short_quality), out)], f"IO error: truncated read file {short_quality}"),
        (dict(sort=False), [(str(truncated), out)], f"IO error: truncated read file {truncated}"),
        (dict(sort=False), [(reads, missing_dir)],
         f"IO error: cannot write {missing_dir} in {tmp_path}/no/such: No such file or directory"),
        # (without tmp_dir the sorted job would create the output's directory for its chunks)
        (dict(tmp_dir=str(tmp_path / "t")), [(reads, missing_dir)],
         f"IO error: cannot write {missing_dir} in {tmp_path}/no/such: No such file or directory"),
        # a failed final flush is an error, not a truncated BAM reported as written
        (dict(sort=False), [(reads, "/dev/full")], "HTS error: Failed to close /dev/full"),
    ]
    for options, jobs, message in cases:
        options = dict(options)
        g = options.pop("genome", genome)
        with pytest.raises(RuntimeError) as raised:
            q.align_reads(g, jobs, threads=2, **options)
        assert str(raised.value) == message, options


@pytest.mark.parametrize("sort", [True, False])
def test_a_read_that_no_bam_record_holds_is_named_with_its_file_and_bytes(data, tmp_path, sort):
    # A 300-byte name of bytes that are not UTF-8: the message quotes the
    # record escaped, names the reads file and says why it does not parse.
    reads = tmp_path / "odd.fq"
    reads.write_bytes(b"@" + b"\xff" * 300 + b"\nACGTACGTAC\n+\nIIIIIIIIII\n")
    with pytest.raises(RuntimeError) as raised:
        q.align_reads(data["fasta"], [(str(reads), str(tmp_path / "o.bam"))], threads=2, sort=sort)
    message = str(raised.value)
    assert message.startswith(f"HTS error: {reads}: SAM record from minimap2: error parsing SAM record: "
                              + "\\xff" * 300 + "\t4\t*\t"), message[:200]
    assert message.endswith("(the read name is 300 bytes long; a BAM record holds at most 254: "
                            "shorten the read names)"), message[-200:]


def test_unwritable_output_fails_before_the_index_is_built(data, tmp_path, capfd):
    """An output the call cannot write is refused with the system's reason
    before minimap2 indexes the genome (minutes on a real one) and before any
    job runs; a sorted job without tmp_dir still makes its missing folders."""
    plain = tmp_path / "plain"
    plain.write_text("")
    first = str(tmp_path / "first.bam")
    index = str(tmp_path / "g.mmi")
    cases = [
        (dict(sort=False), f"{plain}/o.bam", f"cannot write {plain}/o.bam: Not a directory"),
        ({}, f"{plain}/o.bam", f"cannot write {plain}/o.bam: Not a directory"),
        ({}, f"{plain}/new/o.bam", f"cannot write {plain}/new/o.bam: Not a directory"),
        (dict(sort=False), f"{tmp_path}/new/o.bam",
         f"cannot write {tmp_path}/new/o.bam in {tmp_path}/new: No such file or directory"),
        (dict(tmp_dir=str(tmp_path / "t")), f"{tmp_path}/new/o.bam",
         f"cannot write {tmp_path}/new/o.bam in {tmp_path}/new: No such file or directory"),
    ]
    for options, out, reason in cases:
        capfd.readouterr()
        with pytest.raises(RuntimeError) as raised:
            q.align_reads(data["fasta"], [(data["fastq"], first), (data["fastq"], out)], index_out=index,
                          threads=2, **options)
        assert str(raised.value) == "IO error: " + reason, options
        assert "minimap2 index of" not in capfd.readouterr().err
        assert not os.path.exists(index) and not os.path.exists(first), options
    assert not os.path.exists(tmp_path / "t") and not os.path.exists(tmp_path / "new")

    made = str(tmp_path / "made" / "deeper" / "o.bam")
    q.align_reads(data["fasta"], [(data["fastq"], made)], threads=2)
    assert os.path.exists(made + ".bai")


UNPRIVILEGED_ALIGN = """
import os, sys
import quilvane_core as q
genome, reads, out, sort = sys.argv[1:5]
if os.geteuid() == 0:  # root writes anywhere: run as nobody
    os.setgroups([])
    os.setresgid(65534, 65534, 65534)
    os.setresuid(65534, 65534, 65534)
try:
    q.align_reads(genome, [(reads, out)], threads=2, sort=sort == "sorted")
    print("written")
except RuntimeError as error:
    print(error)
"""


def test_folder_without_write_permission_is_named_with_the_reason(data):
    """A folder or an earlier output the caller may not write fails at once
    with "Permission denied" (run as an unprivileged user when root)."""
    root = tempfile.mkdtemp()
    try:
        os.chmod(root, 0o755)
        genome, reads = shutil.copy(data["fasta"], root), shutil.copy(data["fastq"], root)
        locked = os.path.join(root, "locked")
        os.mkdir(locked, 0o555)
        os.chmod(locked, 0o555)
        open_dir = os.path.join(root, "open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o777)
        earlier = os.path.join(open_dir, "earlier.bam")
        open(earlier, "w").close()
        os.chmod(earlier, 0o444)
        cases = [
            (f"{locked}/o.bam", "unsorted", f"IO error: cannot write {locked}/o.bam in {locked}: Permission denied"),
            (f"{locked}/o.bam", "sorted", f"IO error: cannot write {locked}/o.bam in {locked}: Permission denied"),
            (f"{locked}/new/o.bam", "sorted",
             f"IO error: cannot write {locked}/new/o.bam in {locked}: Permission denied"),
            (earlier, "unsorted", f"IO error: cannot write {earlier}: Permission denied"),
            (f"{open_dir}/o.bam", "sorted", "written"),
        ]
        for out, sort, expected in cases:
            done = subprocess.run([sys.executable, "-c", UNPRIVILEGED_ALIGN, genome, reads, out, sort],
                                  capture_output=True, text=True, timeout=120)
            assert done.stdout.strip() == expected, (out, sort, done.stderr)
            assert ("minimap2 index of" in done.stderr) == (expected == "written"), done.stderr
    finally:
        shutil.rmtree(root)


def test_failing_second_job_keeps_the_first(data, tmp_path):
    first = str(tmp_path / "first.bam")
    with pytest.raises(RuntimeError, match="cannot open reads"):
        q.align_reads(data["fasta"], [(data["fastq"], first), (str(tmp_path / "none.fq"), str(tmp_path / "x.bam")),
                                      (data["fastq"], str(tmp_path / "third.bam"))], threads=2)
    assert len(records(first)) >= len(data["reads"])
    subprocess.run(["samtools", "quickcheck", first], check=True)
    assert os.path.exists(first + ".bai")
    assert not os.path.exists(tmp_path / "third.bam")


ALIGN_FROM_PIPE = """
import sys
import quilvane_core as q
genome, reads, out = sys.argv[1:4]
try:
    q.align_reads(genome, [(reads, out)], threads=2, sort=True)
    print("written")
except RuntimeError as error:
    print(error)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
@pytest.mark.parametrize("piped", ["a.bam", "a.bam.bai"])
def test_another_users_pipe_at_an_output_fails_at_once_naming_it(data, piped):
    """User nobody makes a named pipe at the BAM's or the index's name in a
    folder of theirs and never reads it: the call is refused at once, naming
    it."""
    with shared_folders("quilvane_align_") as (_, theirs):
        pipe = os.path.join(theirs, piped)
        as_user(lambda: os.mkfifo(pipe, 0o666))
        try:
            done = subprocess.run([sys.executable, "-c", ALIGN_FROM_PIPE, data["fasta"], data["fastq"],
                                   os.path.join(theirs, "a.bam")], capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail("the job waited on the pipe")
        assert f"{pipe}: a named pipe of user nobody (uid 65534), another user" in done.stdout, done.stderr[-3000:]
        assert os.listdir(theirs) == [piped]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_links_put_at_the_outputs_while_the_job_runs_are_never_written_through(data):
    """The outputs lie in a folder of user nobody, who links the BAM's and the
    index's names to files only root may write once the job is reading its
    reads (a named pipe holds it there): the links are replaced by the new
    BAM and index, and the files they named keep their bytes."""
    with shared_folders("quilvane_align_") as (root_only, theirs):
        victims = [os.path.join(root_only, name) for name in ("bam", "bai")]
        for victim in victims:
            with open(victim, "w") as out:
                out.write("root's\n")
        reads = os.path.join(os.path.dirname(theirs), "reads.fq")
        os.mkfifo(reads)
        out = os.path.join(theirs, "a.bam")
        child = subprocess.Popen([sys.executable, "-c", ALIGN_FROM_PIPE, data["fasta"], reads, out],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            with open(reads, "w") as pipe:  # opened once the job opens its reads

                def plant():
                    os.symlink(victims[0], out)
                    os.symlink(victims[1], out + ".bai")
                as_user(plant)
                pipe.write(open(data["fastq"]).read())
            stdout, stderr = child.communicate(timeout=120)
        finally:
            if child.poll() is None:
                child.kill()
        assert stdout.strip() == "written", stderr
        for victim in victims:
            with open(victim) as kept:
                assert kept.read() == "root's\n"
        assert not os.path.islink(out) and not os.path.islink(out + ".bai")
        assert len(records(out)) >= len(data["reads"])
        subprocess.run(["samtools", "quickcheck", out], check=True)
        assert sorted(os.listdir(theirs)) == ["a.bam", "a.bam.bai"]


def test_failed_call_leaves_the_earlier_saved_index_whole(data, tmp_path):
    index = str(tmp_path / "g.mmi")
    q.align_reads(data["fasta"], [], index_out=index, threads=2)
    earlier = open(index, "rb").read()
    empty_genome = tmp_path / "empty.fa"
    empty_genome.write_text("")
    headers_only = tmp_path / "headers.fa"
    headers_only.write_text(">chrA\n>chrB\n")
    for genome in (empty_genome, headers_only):
        with pytest.raises(RuntimeError, match="no sequences in"):
            q.align_reads(str(genome), [], index_out=index, threads=2)
        assert open(index, "rb").read() == earlier
    assert sorted(os.listdir(tmp_path)) == ["empty.fa", "g.mmi", "headers.fa"]


SAVE_INDEX_FROM_STDIN = """
import sys
import quilvane_core as q
index = sys.argv[1]
try:
    q.align_reads("-", [], index_out=index, threads=2)
    print("written")
except RuntimeError as error:
    print(error)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_link_put_at_the_saved_index_while_it_is_built_is_never_written_through(data, tmp_path):
    """The index is saved into a folder of user nobody, who, while the genome
    is still to come (read from standard input), puts at the index's name a
    link to a file only root may write: the link is replaced by the whole
    index and the file it named keeps its bytes."""
    with shared_folders("quilvane_align_") as (root_only, theirs):
        victim = os.path.join(root_only, "mmi")
        with open(victim, "w") as out:
            out.write("root's\n")
        index = os.path.join(theirs, "g.mmi")
        child = subprocess.Popen([sys.executable, "-c", SAVE_INDEX_FROM_STDIN, index], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # Once the call has reached the index's place it waits for the genome.
            for _ in range(2000):
                if os.listdir(theirs) or child.poll() is not None:
                    break
                time.sleep(0.01)
            assert os.listdir(theirs), "the call never reached the index's folder"

            def plant():
                if os.path.lexists(index):
                    os.unlink(index)
                os.symlink(victim, index)
            as_user(plant)
            stdout, stderr = child.communicate(open(data["fasta"]).read(), timeout=120)
        finally:
            if child.poll() is None:
                child.kill()
        assert stdout.strip() == "written", stderr
        with open(victim) as kept:
            assert kept.read() == "root's\n"
        assert not os.path.islink(index)
        assert os.listdir(theirs) == ["g.mmi"]
        direct = str(tmp_path / "direct.bam")
        from_index = str(tmp_path / "from_index.bam")
        q.align_reads(data["fasta"], [(data["fastq"], direct)], threads=2)
        q.align_reads(index, [(data["fastq"], from_index)], threads=2)
        assert records(from_index) == records(direct)


# Stands in for the C library in a child: once a folder whose name holds
# ".sort-" is made, the call waits (PAUSED written) until GO exists.
PAUSE_AFTER_SORT_FOLDER_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void pause_after(const char* name) {
  const char* go = getenv("GO");
  const char* mark = getenv("PAUSED");
  if (name == NULL || strstr(name, ".sort-") == NULL || go == NULL || mark == NULL) return;
  close(open(mark, O_WRONLY | O_CREAT, 0600));
  while (access(go, F_OK) != 0) usleep(10000);
}

char* mkdtemp(char* pattern) {
  char* (*real)(char*) = (char* (*)(char*))dlsym(RTLD_NEXT, "mkdtemp");
  char* made = real(pattern);
  pause_after(made);
  return made;
}

int mkdirat(int folder, const char* name, mode_t mode) {
  int (*real)(int, const char*, mode_t) = (int (*)(int, const char*, mode_t))dlsym(RTLD_NEXT, "mkdirat");
  int made = real(folder, name, mode);
  if (made == 0) pause_after(name);
  return made;
}
"""

SORT_IN_CHUNKS = """
import sys
import quilvane_core as q
genome, reads, out = sys.argv[1:4]
try:
    q.align_reads(genome, [(reads, out)], threads=2, sort=True, sort_mem_gb=0.0)
    print("written")
except RuntimeError as error:
    print(error)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_a_sort_folder_swapped_for_links_is_never_written_through(data, tmp_path):
    """A sort in chunks makes its chunk folder in the output's folder, which
    user nobody owns: nobody moves it aside and puts at its name a folder of
    links, at the chunks' names, to a file only root may write. The folder
    at the name is not the one the call made: the call fails saying so, and
    the file keeps its bytes."""
    shim = compiled_shim(tmp_path, PAUSE_AFTER_SORT_FOLDER_SHIM)
    rng = random.Random(11)
    mapped = [seq for _, seq in data["reads"]]
    reads = [(f"m{i}", mapped[i // 10 % len(mapped)]) if i % 10 == 0 else (f"u{i}", random_bases(rng, 5000))
             for i in range(1500)]
    reads_path = write_reads(tmp_path / "big.fq.gz", reads)
    marks = {name: str(tmp_path / name) for name in ("PAUSED", "GO")}
    child = None
    with shared_folders("quilvane_align_") as (root_only, theirs):
        try:
            victim = os.path.join(root_only, "victim")
            with open(victim, "w") as out:
                out.write("root's\n")
            out = os.path.join(theirs, "a.bam")
            env = dict(os.environ, LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim])), **marks)
            child = subprocess.Popen([sys.executable, "-c", SORT_IN_CHUNKS, data["fasta"], reads_path, out], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(30000):
                if os.path.exists(marks["PAUSED"]) or child.poll() is not None:
                    break
                time.sleep(0.01)
            assert child.poll() is None, child.communicate()
            [made] = [name for name in os.listdir(theirs) if ".sort-" in name]

            def swap():
                os.rename(os.path.join(theirs, made), os.path.join(theirs, "moved"))
                os.mkdir(os.path.join(theirs, made))
                for number in range(8):
                    os.symlink(victim, os.path.join(theirs, made, f"a.sort.{number:04d}.bam"))
            as_user(swap)
            open(marks["GO"], "w").close()
            stdout, stderr = child.communicate(timeout=300)
            assert stdout.strip() == f"IO error: cannot create a sort directory in {theirs}: File exists", stderr
            with open(victim) as kept:
                assert kept.read() == "root's\n"
            assert not os.path.lexists(out)
        finally:
            open(marks["GO"], "w").close()
            if child is not None and child.poll() is None:
                child.kill()
                child.wait()
