"""The genome check's share of a run on a genome-scale set, under callgrind.

Writes once under bench/out/genome_scale/<chromosomes>x<length>_<reads>/ a
genome of 24 chromosomes (by default) of random bases (with its ".fai"), an
annotation of multi-exon genes along them (GT-AG at every intron), and a
coordinate-sorted indexed BAM of simulated spliced long reads: each a
transcript of a gene (an exon skipped now and then) cut at random ends, its
bases those of the genome with 5 % substituted (with --indels, 3 %
substituted and 2 % each deleted and followed by one or two inserted
bases, as nanopore reads err). Then one run of
`QuilvaneEngine.run` with `genome_fasta` under callgrind counts the check's
instructions as bench_genome_contigs.py does, the comparisons on the pool's
workers included. Not for CI: generating and counting take minutes.

Usage: PYTHONPATH=<build dir> python bench/bench_genome_scale.py [--chromosomes 24] [--length 2000000]
       [--reads 50000] [--genes N] [--indels] [--threads 2] [--clustering] [--tag T]

With --clustering the run also clusters the reads' ends (`clustering` on);
--tag names the folder of the callgrind file and the run's output, so that
two builds or settings can be counted side by side.
"""
import argparse
import json
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_genome_contigs import callgrind_shares, report_shares  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out" / "genome_scale"


def genes_of(rng, length, widest_gap=60000):
    """Genes along a chromosome: lists of exons (1-based, inclusive), from
    5,000 to `widest_gap` bases apart."""
    genes, at = [], 5000
    while True:
        exons, cursor = [], at
        for _ in range(rng.randint(3, 9)):
            size = rng.randint(80, 400)
            exons.append((cursor, cursor + size - 1))
            cursor += size + rng.randint(300, 6000)
        if exons[-1][1] + 5000 > length:
            return genes
        genes.append(exons)
        at = exons[-1][1] + rng.randint(5000, widest_gap)


def substituted(rng, bases, share):
    return "".join(rng.choice("ACGT".replace(base, "")) if rng.random() < share else base for base in bases)


def with_indels(rng, blocks, sequence):
    """A read over the blocks (1-based, inclusive) with 3 % of its bases
    substituted, 2 % deleted and 2 % followed by one or two inserted bases
    (none at a block's ends): its bases and CIGAR."""
    bases, ops = [], []

    def put(op, count=1):
        if ops and ops[-1][0] == op:
            ops[-1][1] += count
        else:
            ops.append([op, count])

    for i, (a, b) in enumerate(blocks):
        if i:
            put("N", a - blocks[i - 1][1] - 1)
        for position in range(a, b + 1):
            inner = a < position < b
            roll = rng.random()
            if inner and roll < 0.02:
                put("D")
                continue
            base = sequence[position - 1]
            bases.append(rng.choice("ACGT".replace(base, "")) if roll > 0.97 else base)
            put("M")
            if inner and roll < 0.04:
                inserted = rng.randint(1, 2)
                bases.extend(rng.choices("ACGT", k=inserted))
                put("I", inserted)
    return "".join(bases), "".join(f"{count}{op}" for op, count in ops)


def widest_gap_for(chromosomes, length, gene_count):
    """The widest gap between genes that gives about `gene_count` genes in
    all (a gene spans some 17 kb; the gaps are even between 5,000 and it)."""
    if gene_count is None:
        return 60000
    return max(5000, int(2 * (chromosomes * length / gene_count - 17_200) - 5000))


def write_set(chromosomes, length, reads, indels, gene_count=None):
    import pysam
    import quilvane_core
    place = OUT / (f"{chromosomes}x{length}_{reads}{'_indels' if indels else ''}"
                   + (f"_{gene_count}genes" if gene_count is not None else ""))
    genome, bam, annot = place / "genome.fa", place / "reads.bam", place / "annot"
    if (place / "done").exists():
        return place, genome, bam, annot
    place.mkdir(parents=True, exist_ok=True)
    rng = random.Random(chromosomes * 7 + length)
    names = [f"chr{i + 1}" for i in range(chromosomes)]
    sequences, genes = {}, {}
    with open(genome, "w", encoding="ascii") as out:
        for name in names:
            bases = rng.choices("ACGT", k=length)
            genes[name] = genes_of(rng, length, widest_gap_for(chromosomes, length, gene_count))
            for exons in genes[name]:
                for (_, last), (first, _) in zip(exons, exons[1:]):
                    bases[last:last + 2] = "GT"
                    bases[first - 3:first - 1] = "AG"
            sequences[name] = "".join(bases)
            out.write(f">{name}\n")
            for i in range(0, length, 60):
                out.write(sequences[name][i:i + 60] + "\n")
    pysam.faidx(str(genome))
    with open(place / "genes.gtf", "w", encoding="ascii") as out:
        for name in names:
            for number, exons in enumerate(genes[name]):
                attributes = f'gene_id "g_{name}_{number}"; transcript_id "t_{name}_{number}";'
                out.write(f"{name}\tbench\ttranscript\t{exons[0][0]}\t{exons[-1][1]}\t.\t+\t.\t{attributes}\n")
                for first, last in exons:
                    out.write(f"{name}\tbench\texon\t{first}\t{last}\t.\t+\t.\t{attributes}\n")
    quilvane_core.init_from_gtf(str(place / "genes.gtf"), "bench", "bench", str(annot))
    header = {"HD": {"VN": "1.6", "SO": "unsorted"}, "SQ": [{"SN": n, "LN": length} for n in names]}
    unsorted = place / "unsorted.bam"
    with pysam.AlignmentFile(str(unsorted), "wb", header=header) as out:
        for number in range(reads):
            tid = rng.randrange(chromosomes)
            exons = rng.choice(genes[names[tid]])
            kept = [exon for i, exon in enumerate(exons) if i in (0, len(exons) - 1) or rng.random() > 0.1]
            first, last = rng.randrange(len(kept) // 2 + 1), len(kept) - rng.randrange(len(kept) // 2 + 1)
            blocks = kept[first:max(last, first + 1)]
            record = pysam.AlignedSegment(out.header)
            record.query_name = f"r{number}"
            record.reference_id = tid
            record.reference_start = blocks[0][0] - 1
            cigar = []
            for i, (a, b) in enumerate(blocks):
                if i:
                    cigar.append(f"{a - blocks[i - 1][1] - 1}N")
                cigar.append(f"{b - a + 1}M")
            if indels:
                record.query_sequence, record.cigarstring = with_indels(rng, blocks, sequences[names[tid]])
            else:
                record.cigarstring = "".join(cigar)
                record.query_sequence = substituted(rng, "".join(sequences[names[tid]][a - 1:b] for a, b in blocks),
                                                    0.05)
            record.query_qualities = pysam.qualitystring_to_array("I" * len(record.query_sequence))
            record.mapping_quality = 60
            out.write(record)
    pysam.sort("-o", str(bam), str(unsorted))
    unsorted.unlink()
    pysam.index(str(bam))
    (place / "done").write_text("")
    return place, genome, bam, annot


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chromosomes", type=int, default=24)
    parser.add_argument("--length", type=int, default=2_000_000)
    parser.add_argument("--reads", type=int, default=50_000)
    parser.add_argument("--genes", type=int, help="about this many genes in all (default: one every 50 kb or so)")
    parser.add_argument("--indels", action="store_true", help="reads with deletions and insertions too")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--clustering", action="store_true", help="run with `clustering` on")
    parser.add_argument("--tag", default="", help="suffix of the callgrind folder (runs side by side)")
    args = parser.parse_args()
    place, genome, bam, annot = write_set(args.chromosomes, args.length, args.reads, args.indels, args.genes)
    counted = place / f"callgrind{'_clustering' if args.clustering else ''}{args.tag}"
    counted.mkdir(exist_ok=True)
    label = (f"{args.chromosomes} chromosomes of {args.length:,} bases, {args.reads:,} reads"
             + (f", about {args.genes:,} genes" if args.genes is not None else "")
             + (" with indels" if args.indels else "") + (", clustering" if args.clustering else ""))
    report_shares(label, *callgrind_shares(counted, (annot, counted / "out", bam, genome), args.threads,
                                           json.dumps({"clustering": True} if args.clustering else {})))


if __name__ == "__main__":
    main()
