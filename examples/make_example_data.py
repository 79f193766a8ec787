"""Generates the bundled example: a small genome with its .fai, a GTF
annotation and simulated long cDNA reads, all from a fixed seed.

The genome has three contigs (240 kb). Its genes cover both strands, multi-
and single-exon genes, coding and non-coding ones, and one gene with three
isoforms (a skipped exon and an alternative 3' splice site). Every intron
starts with a GT donor and ends with a pyrimidine tract and an AG acceptor on
the gene's strand. The reads carry substitutions, insertions and deletions,
poly(A) tails, come in both orientations, and include 5'-truncated reads,
reads from unannotated intergenic sequence and reads with an unannotated
combination of exons.

Usage: python examples/make_example_data.py [output_dir]
"""
import gzip
import pathlib
import random
import sys
from dataclasses import dataclass, field

SEED = 20240917
LINE_WIDTH = 60
CONTIG_LENGTHS = {"chr1": 120_000, "chr2": 80_000, "chr3": 40_000}
COMPLEMENT = str.maketrans("ACGT", "TGCA")

DONOR = "GTAAGT"          # the intron's first bases on the gene's strand
ACCEPTOR = "TTTCCTTTTCAG"  # its last bases: pyrimidine tract and AG


def revcomp(seq):
    return seq.translate(COMPLEMENT)[::-1]


@dataclass
class Transcript:
    transcript_id: str
    name: str
    exons: list  # (start, end), 1-based inclusive, ascending
    weight: int  # relative number of reads
    cds: tuple = None  # (first, last) transcript offsets, 0-based, of the coding part

    def __post_init__(self):
        if self.cds is not None:  # whole codons only
            first, last = self.cds
            self.cds = (first, first + (last - first + 1) // 3 * 3 - 1)


@dataclass
class Gene:
    gene_id: str
    name: str
    contig: str
    strand: str
    gene_type: str
    transcripts: list = field(default_factory=list)

    @property
    def start(self):
        return min(e[0] for t in self.transcripts for e in t.exons)

    @property
    def end(self):
        return max(e[1] for t in self.transcripts for e in t.exons)


def gene_models():
    """The annotation, independent of the random sequence."""
    g1 = Gene("QVG0001", "QVA1", "chr1", "+", "protein_coding")
    e1, e2, e3, e4 = (5001, 5220), (6001, 6150), (7001, 7120), (8001, 8450)
    e2_alt = (6031, 6150)  # alternative 3' splice site of intron 1
    g1.transcripts = [
        Transcript("QVT0001", "QVA1-201", [e1, e2, e3, e4], 50, (120, 600)),
        Transcript("QVT0002", "QVA1-202", [e1, e2, e4], 25, (120, 480)),
        Transcript("QVT0003", "QVA1-203", [e1, e2_alt, e3, e4], 15, (120, 570)),
    ]
    g2 = Gene("QVG0002", "QVA2", "chr1", "-", "protein_coding")
    g2.transcripts = [Transcript("QVT0004", "QVA2-201", [(20001, 20400), (21501, 21700), (23001, 23350)], 35,
                                 (80, 780))]
    g3 = Gene("QVG0003", "QVA3", "chr1", "+", "protein_coding")
    g3.transcripts = [Transcript("QVT0005", "QVA3-201", [(40001, 41300)], 30, (150, 1101))]
    g4 = Gene("QVG0004", "QVA4", "chr1", "-", "protein_coding")
    g4.transcripts = [Transcript("QVT0006", "QVA4-201",
                                 [(60001, 60350), (61201, 61290), (62501, 62640), (63801, 63910), (65001, 65300)],
                                 30, (100, 820))]
    g5 = Gene("QVG0005", "QVB1", "chr2", "+", "protein_coding")
    g5.transcripts = [Transcript("QVT0007", "QVB1-201",
                                 [(10001, 10180), (11501, 11640), (13001, 13110), (14501, 14600), (16001, 16150),
                                  (17501, 17900)], 40, (90, 900))]
    g6 = Gene("QVG0006", "QVB2", "chr2", "-", "lncRNA")
    g6.transcripts = [Transcript("QVT0008", "QVB2-201", [(35001, 35900)], 20)]
    g7 = Gene("QVG0007", "QVB3", "chr2", "+", "lncRNA")
    g7.transcripts = [Transcript("QVT0009", "QVB3-201", [(50001, 50250), (52001, 52400)], 15)]
    g8 = Gene("QVG0008", "QVC1", "chr3", "-", "protein_coding")
    g8.transcripts = [Transcript("QVT0010", "QVC1-201", [(8001, 8300), (9501, 9700), (11001, 11500)], 25,
                                 (60, 810))]
    return [g1, g2, g3, g4, g5, g6, g7, g8]


def novel_combinations(genes):
    """Exon chains no annotated transcript has, for some of the reads."""
    by_name = {g.name: g for g in genes}
    qvb1 = by_name["QVB1"].transcripts[0].exons
    qva1 = by_name["QVA1"].transcripts[0].exons
    return [
        (by_name["QVB1"], [qvb1[0], qvb1[1], qvb1[4], qvb1[5]], "novel:QVB1 skips exons 3 and 4", 12),
        (by_name["QVA1"], [qva1[0], qva1[2], qva1[3]], "novel:QVA1 skips exon 2", 8),
    ]


# Unannotated stretches where intergenic reads come from (1-based, inclusive).
INTERGENIC = [("chr1", 85_001, 110_000), ("chr2", 60_001, 78_000), ("chr3", 20_001, 38_000)]


def build_genome(rng, genes):
    contigs = {}
    for name, length in CONTIG_LENGTHS.items():
        contigs[name] = list(rng.choices("ACGT", weights=[0.29, 0.21, 0.21, 0.29], k=length))

    def put(contig, pos0, text):
        contigs[contig][pos0:pos0 + len(text)] = list(text)

    chains = [(gene, t.exons) for gene in genes for t in gene.transcripts]
    chains += [(gene, exons) for gene, exons, _, _ in novel_combinations(genes)]
    for gene, exons in chains:
        for (_, left_end), (right_start, _) in zip(exons, exons[1:]):
            # the intron spans left_end+1 .. right_start-1 (1-based)
            first0, last0 = left_end, right_start - 2  # 0-based first and last intron base
            if gene.strand == "+":
                put(gene.contig, first0, DONOR)
                put(gene.contig, last0 - len(ACCEPTOR) + 1, ACCEPTOR)
            else:
                put(gene.contig, first0, revcomp(ACCEPTOR))
                put(gene.contig, last0 - len(DONOR) + 1, revcomp(DONOR))
    genome = {name: "".join(bases) for name, bases in contigs.items()}
    for gene in genes:  # start codons of the coding transcripts
        for t in gene.transcripts:
            if t.cds is None:
                continue
            offsets = transcript_genomic_offsets(gene, t)
            pos0 = offsets[t.cds[0]]
            seq = genome[gene.contig]
            codon = "ATG" if gene.strand == "+" else "CAT"
            at = pos0 if gene.strand == "+" else pos0 - 2
            genome[gene.contig] = seq[:at] + codon + seq[at + 3:]
    check_splice_sites(genome, genes)
    return genome


def transcript_genomic_offsets(gene, transcript):
    """0-based genomic position of each transcript base, 5' to 3'."""
    positions = [p - 1 for start, end in transcript.exons for p in range(start, end + 1)]
    return positions if gene.strand == "+" else positions[::-1]


def check_splice_sites(genome, genes):
    for gene in genes:
        for t in gene.transcripts:
            seq = genome[gene.contig]
            for (_, left_end), (right_start, _) in zip(t.exons, t.exons[1:]):
                motif = seq[left_end:left_end + 2] + seq[right_start - 3:right_start - 1]
                assert motif == ("GTAG" if gene.strand == "+" else "CTAC"), (t.transcript_id, motif)


def mrna(genome, gene, exons):
    seq = "".join(genome[gene.contig][s - 1:e] for s, e in exons)
    return seq if gene.strand == "+" else revcomp(seq)


def add_errors(rng, seq, rate):
    """Substitutions, insertions and deletions at about `rate` per base."""
    out = []
    for base in seq:
        roll = rng.random()
        if roll < rate * 0.5:
            out.append(rng.choice([b for b in "ACGT" if b != base]))
        elif roll < rate * 0.75:
            out.append(base + rng.choice("ACGT"))
        elif roll < rate:
            continue
        else:
            out.append(base)
    return "".join(out)


def quality_string(rng, length):
    return "".join(chr(33 + min(40, max(2, int(rng.gauss(18, 6))))) for _ in range(length))


def simulate_reads(rng, genome, genes):
    """(name, comment, sequence) of every read, shuffled."""
    plans = []
    for gene in genes:
        for t in gene.transcripts:
            plans += [(gene, t.exons, f"{t.transcript_id}:{gene.strand}")] * t.weight
    for gene, exons, label, count in novel_combinations(genes):
        plans += [(gene, exons, label)] * count

    reads = []
    for gene, exons, label in plans:
        seq = mrna(genome, gene, exons)
        truncated = rng.random() < 0.08
        if truncated:  # 5' degradation: the read starts somewhere inside
            seq = seq[rng.randrange(len(seq) // 5, len(seq) * 3 // 5):]
        seq = seq + "A" * rng.randint(15, 40)  # poly(A) tail
        reads.append((label + (":truncated" if truncated else ""), seq))
    for i in range(24):
        contig, first, last = INTERGENIC[i % len(INTERGENIC)]
        length = rng.randint(400, 1500)
        start0 = rng.randint(first - 1, last - length)
        reads.append((f"intergenic:{contig}:{start0 + 1}-{start0 + length}", genome[contig][start0:start0 + length]))

    out = []
    for label, seq in reads:
        seq = add_errors(rng, seq, rate=0.05)
        reverse = rng.random() < 0.5  # cDNA reads come in both orientations
        if reverse:
            seq = revcomp(seq)
        out.append((label + (":rc" if reverse else ""), seq))
    rng.shuffle(out)
    return [(f"ex{i:05d}", label, seq) for i, (label, seq) in enumerate(out)]


def write_fasta_and_fai(path, genome):
    fai_lines = []
    offset = 0
    with open(path, "w") as out:
        for name, seq in genome.items():
            header = f">{name}\n"
            out.write(header)
            offset += len(header)
            fai_lines.append(f"{name}\t{len(seq)}\t{offset}\t{LINE_WIDTH}\t{LINE_WIDTH + 1}\n")
            for i in range(0, len(seq), LINE_WIDTH):
                line = seq[i:i + LINE_WIDTH] + "\n"
                out.write(line)
                offset += len(line)
    with open(str(path) + ".fai", "w") as out:
        out.writelines(fai_lines)


def gtf_attributes(gene, transcript=None, exon_number=None):
    text = f'gene_id "{gene.gene_id}"; gene_type "{gene.gene_type}"; gene_name "{gene.name}";'
    if transcript is not None:
        text += (f' transcript_id "{transcript.transcript_id}"; transcript_type "{gene.gene_type}";'
                 f' transcript_name "{transcript.name}";')
    if exon_number is not None:
        text += f" exon_number {exon_number};"
    return text


def genomic_blocks(gene, transcript, first, last):
    """Exon pieces (1-based, ascending) covering transcript offsets first..last."""
    offsets = sorted(transcript_genomic_offsets(gene, transcript)[first:last + 1])
    blocks = []
    for p in offsets:
        if blocks and blocks[-1][1] == p:
            blocks[-1][1] = p + 1
        else:
            blocks.append([p + 1, p + 1])
    return [(s, e) for s, e in blocks]


def write_gtf(path, genes):
    rows = ["##description: example annotation generated by make_example_data.py\n"]

    def row(gene, feature, start, end, attributes, frame="."):
        rows.append(f"{gene.contig}\tEXAMPLE\t{feature}\t{start}\t{end}\t.\t{gene.strand}\t{frame}\t{attributes}\n")

    for index, gene in enumerate(genes):
        # half the genes write plain UTR lines, the other half 5'/3' UTR lines
        utr_style = "UTR" if index % 2 == 0 else "split"
        row(gene, "gene", gene.start, gene.end, gtf_attributes(gene))
        for t in gene.transcripts:
            row(gene, "transcript", t.exons[0][0], t.exons[-1][1], gtf_attributes(gene, t))
            ordered = t.exons if gene.strand == "+" else t.exons[::-1]
            for number, (start, end) in enumerate(ordered, 1):
                row(gene, "exon", start, end, gtf_attributes(gene, t, number))
            if t.cds is None:
                continue
            length = sum(e - s + 1 for s, e in t.exons)
            cds_blocks = genomic_blocks(gene, t, t.cds[0], t.cds[1])
            coding_before = 0  # the frame counts the bases before the block's 5' end
            for start, end in (cds_blocks if gene.strand == "+" else cds_blocks[::-1]):
                row(gene, "CDS", start, end, gtf_attributes(gene, t), frame=str((3 - coding_before % 3) % 3))
                coding_before += end - start + 1
            five = genomic_blocks(gene, t, 0, t.cds[0] - 1) if t.cds[0] > 0 else []
            three = genomic_blocks(gene, t, t.cds[1] + 1, length - 1) if t.cds[1] < length - 1 else []
            for blocks, split_name in ((five, "five_prime_utr"), (three, "three_prime_utr")):
                for start, end in blocks:
                    row(gene, "UTR" if utr_style == "UTR" else split_name, start, end, gtf_attributes(gene, t))
    with open(path, "w") as out:
        out.writelines(rows)


def write_fastq_gz(path, reads, rng):
    with open(path, "wb") as raw:
        # mtime 0 and no file name in the gzip header: the same bytes every run
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as out:
            for name, label, seq in reads:
                out.write(f"@{name} {label}\n{seq}\n+\n{quality_string(rng, len(seq))}\n".encode())


@dataclass
class ExampleData:
    genome: pathlib.Path
    annotation: pathlib.Path
    reads: pathlib.Path
    n_reads: int
    n_genes: int
    n_transcripts: int


def generate(out_dir):
    out_dir = pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    rng = random.Random(SEED)
    genes = gene_models()
    genome = build_genome(rng, genes)
    reads = simulate_reads(rng, genome, genes)
    data = ExampleData(out_dir / "genome.fa", out_dir / "annotation.gtf", out_dir / "reads.fastq.gz",
                       len(reads), len(genes), sum(len(g.transcripts) for g in genes))
    write_fasta_and_fai(data.genome, genome)
    write_gtf(data.annotation, genes)
    write_fastq_gz(data.reads, reads, rng)
    return data


def main(argv):
    out_dir = argv[1] if len(argv) > 1 else "example_out"
    data = generate(out_dir)
    print(f"{data.genome} ({sum(CONTIG_LENGTHS.values())} bases in {len(CONTIG_LENGTHS)} contigs), "
          f"{data.annotation} ({data.n_genes} genes, {data.n_transcripts} transcripts), "
          f"{data.reads} ({data.n_reads} reads)")


if __name__ == "__main__":
    main(sys.argv)
