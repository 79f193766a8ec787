"""Fixtures of the fusion tests: a two-chromosome annotation (gene A on chrA,
plus; gene B on chrB, minus; a protein-coding C on chrA; a processed
pseudogene on chrB), a results directory of that annotation, hand-written
chimeric_segments.parquet files and readers of the fusion outputs."""
import csv
import os

import pyarrow as pa
import pyarrow.parquet as pq

import quilvane_core
from init_from_gtf_helpers import gtf_line, write_gtf
from run_helpers import run_engine

CHROMOSOMES = [("chrA", 60000), ("chrB", 60000)]

# Transcript order: A exons 1..4 ascend on chrA; B (minus) exon 1 is the highest.
A_EXONS = [(1001, 1200), (3001, 3200), (5001, 5200), (7001, 7300)]
B_EXONS = [(16001, 16200), (14001, 14200), (12001, 12200), (10001, 10300)]
C_EXONS = [(30001, 30500), (32001, 32500)]
P_EXONS = [(40001, 41000)]
D_EXONS = [(20001, 20300), (20601, 21000)]  # protein-coding, between A and C


def _gene(gene_id, name, biotype, chromosome, strand, exons, tid):
    low = min(start for start, _ in exons)
    high = max(end for _, end in exons)
    attrs = f'gene_id "{gene_id}"; gene_name "{name}"; gene_type "{biotype}";'
    lines = [gtf_line("gene", low, high, strand, attrs, chromosome=chromosome)]
    tattrs = f'{attrs} transcript_id "{tid}"; transcript_type "{biotype}";'
    lines.append(gtf_line("transcript", low, high, strand, tattrs, chromosome=chromosome))
    for start, end in sorted(exons):
        lines.append(gtf_line("exon", start, end, strand, tattrs, chromosome=chromosome))
    return lines


def fusion_gtf(a_name="A"):
    return (_gene("GA", a_name, "protein_coding", "chrA", "+", A_EXONS, "TA")
            + _gene("GB", "B", "protein_coding", "chrB", "-", B_EXONS, "TB")
            + _gene("GC", "C", "protein_coding", "chrA", "+", C_EXONS, "TC")
            + _gene("GP", "P", "processed_pseudogene", "chrB", "+", P_EXONS, "TP")
            + _gene("GD", "D", "protein_coding", "chrA", "+", D_EXONS, "TD"))


def build_fusion_annotation(directory, a_name="A"):
    gtf = write_gtf(directory, fusion_gtf(a_name), name="fusion.gtf")
    annot = os.path.join(str(directory), "fusion_annot")
    quilvane_core.init_from_gtf(gtf, "build1", "fusion_test", annot)
    return annot


def empty_results(annot, directory):
    """A results directory of the annotation from a run without BAM files."""
    out = os.path.join(str(directory), "results")
    run_engine(annot, out, [])
    return out


SEGMENT_SCHEMA = pa.schema([
    pa.field("read_name", pa.string(), nullable=False), pa.field("dataset", pa.string(), nullable=False),
    pa.field("chromosome", pa.string(), nullable=False), pa.field("reverse", pa.bool_(), nullable=False),
    pa.field("supplementary", pa.bool_(), nullable=False), pa.field("mapq", pa.int32(), nullable=False),
    pa.field("ref_start", pa.int64(), nullable=False), pa.field("ref_end", pa.int64(), nullable=False),
    pa.field("query_start", pa.int32(), nullable=False), pa.field("query_end", pa.int32(), nullable=False),
    pa.field("read_length", pa.int32(), nullable=False), pa.field("introns", pa.string(), nullable=False),
])


def segment(name, chromosome, blocks, query, reverse=False, dataset="ds1", mapq=60, read_length=None,
            supplementary=False, introns=None):
    """One segment row from aligned blocks [(first, last), ...] and query (start, end)."""
    if introns is None:
        introns = ",".join(f"{blocks[i][1] + 1},{blocks[i + 1][0] - 1}" for i in range(len(blocks) - 1))
    return {"read_name": name, "dataset": dataset, "chromosome": chromosome, "reverse": reverse,
            "supplementary": supplementary, "mapq": mapq, "ref_start": blocks[0][0], "ref_end": blocks[-1][1],
            "query_start": query[0], "query_end": query[1], "read_length": read_length or query[1] + 100,
            "introns": introns}


def pair_read(name, first, second, dataset="ds1", gap=0):
    """Two parts (chromosome, blocks, reverse) read one after the other,
    `gap` read bases apart (negative: overlapping)."""
    (chrom1, blocks1, rev1), (chrom2, blocks2, rev2) = first, second
    len1 = sum(e - s + 1 for s, e in blocks1)
    len2 = sum(e - s + 1 for s, e in blocks2)
    total = len1 + gap + len2
    return [segment(name, chrom1, blocks1, (0, len1), rev1, dataset, read_length=total),
            segment(name, chrom2, blocks2, (len1 + gap, total), rev2, dataset, read_length=total)]


def fused_read(name, dataset="ds1", b_start=None, sense=True, a_blocks=None, b_blocks=None):
    """Segments of a read of A exons 1-2 joined to B exons 3-4 (transcript
    sense unless `sense` is false). `b_start` moves the start of B exon 3
    (its high end on chrB) to that position."""
    a_blocks = a_blocks or [A_EXONS[0], A_EXONS[1]]
    b3 = (B_EXONS[2][0], b_start if b_start is not None else B_EXONS[2][1])
    b_blocks = b_blocks or [B_EXONS[3], b3]
    a_len = sum(e - s + 1 for s, e in a_blocks)
    b_len = sum(e - s + 1 for s, e in b_blocks)
    total = a_len + b_len
    if sense:
        return [segment(name, "chrA", a_blocks, (0, a_len), False, dataset, read_length=total),
                segment(name, "chrB", b_blocks, (a_len, total), True, dataset, read_length=total, supplementary=True)]
    return [segment(name, "chrB", b_blocks, (0, b_len), False, dataset, read_length=total),
            segment(name, "chrA", a_blocks, (b_len, total), True, dataset, read_length=total, supplementary=True)]


def write_segments(results, rows):
    columns = {field.name: [row[field.name] for row in rows] for field in SEGMENT_SCHEMA}
    pq.write_table(pa.table(columns, schema=SEGMENT_SCHEMA), os.path.join(results, "chimeric_segments.parquet"))


def call_fusions(annot, results, prefix, **kwargs):
    handle = quilvane_core.post_load_db(annot, results)
    try:
        return quilvane_core.post_fusions(handle, prefix, **kwargs)
    finally:
        quilvane_core.post_free_db(handle)


def tsv_rows(path):
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


def text(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


OUTPUT_SUFFIXES = [
    "_quilvane_fusions.tsv", "_quilvane_fusions.bedpe", "_quilvane_fusions_multi.tsv", "_quilvane_fusion_models.tsv",
    "_quilvane_fusion_reads.tsv", "_quilvane_fusions.parquet", "_quilvane_fusion_parts.parquet",
    "_quilvane_fusion_reads.parquet", "_quilvane_fusion_isoforms.parquet", "_quilvane_fusion_isoforms.gtf",
]


def assert_outputs_equal(prefixes):
    """Every output of the calls under `prefixes` equals the first's: the
    Parquet tables column by column, the texts byte for byte."""
    for suffix in OUTPUT_SUFFIXES:
        if suffix.endswith(".parquet"):
            first = pq.read_table(prefixes[0] + suffix)
            for other in prefixes[1:]:
                table = pq.read_table(other + suffix)
                assert table.column_names == first.column_names
                for name in first.column_names:
                    assert table.column(name).equals(first.column(name)), (suffix, name)
        else:
            with open(prefixes[0] + suffix, "rb") as handle:
                expected = handle.read()
            for other in prefixes[1:]:
                with open(other + suffix, "rb") as handle:
                    assert handle.read() == expected, suffix


# ---------------------------------------------------------------------------
# A real run: genome, simulated reads, alignment, the engine.

COMPLEMENT = str.maketrans("ACGT", "TGCA")


def revcomp(sequence):
    return sequence.translate(COMPLEMENT)[::-1]


def fusion_genome(seed=26):
    """chrA and chrB of random bases with GT-AG at every annotated intron
    (CT-AC on the genomic strand of minus genes)."""
    import random
    rng = random.Random(seed)
    genome = {name: [rng.choice("ACGT") for _ in range(length)] for name, length in CHROMOSOMES}
    for chromosome, exons, minus in (("chrA", A_EXONS, False), ("chrB", B_EXONS, True), ("chrA", C_EXONS, False),
                                     ("chrA", D_EXONS, False)):
        ordered = sorted(exons)
        for (_, end), (start, _) in zip(ordered, ordered[1:]):
            first, last = end + 1, start - 1
            genome[chromosome][first - 1:first + 1] = list("CT" if minus else "GT")
            genome[chromosome][last - 2:last] = list("AC" if minus else "AG")
    return {name: "".join(bases) for name, bases in genome.items()}


def exon_bases(genome, chromosome, exons, minus):
    """Transcript-sense bases of the exons given in transcript order."""
    text = ""
    for start, end in exons:
        piece = genome[chromosome][start - 1:end]
        text += revcomp(piece) if minus else piece
    return text


def simulate_reads(genome, seed=5):
    """FASTQ records: fused A exons 1-2 + B exons 3-4 in both orientations,
    a few joining A exon 2 to 40 bases inside B exon 3, plain A, B and C."""
    import random
    rng = random.Random(seed)

    def noisy(sequence):
        bases = list(sequence)
        for i in range(len(bases)):
            if rng.random() < 0.015:
                bases[i] = rng.choice([b for b in "ACGT" if b != bases[i]])
        return "".join(bases)

    fused = exon_bases(genome, "chrA", A_EXONS[:2], False) + exon_bases(genome, "chrB", B_EXONS[2:], True)
    inner = (exon_bases(genome, "chrA", A_EXONS[:2], False)
             + exon_bases(genome, "chrB", [(B_EXONS[2][0], B_EXONS[2][1] - 40), B_EXONS[3]], True))
    transcripts = [("fused", fused, 12), ("inner", inner, 3),
                   ("plainA", exon_bases(genome, "chrA", A_EXONS, False), 6),
                   ("plainB", exon_bases(genome, "chrB", B_EXONS, True), 6),
                   ("plainC", exon_bases(genome, "chrA", C_EXONS, False), 6)]
    records = []
    for label, sequence, count in transcripts:
        for i in range(count):
            read = noisy(sequence) + "A" * 30
            if i % 2:
                read = revcomp(read)
            records.append((f"{label}{i}", read))
    return records


def write_fastq(path, records):
    with open(path, "w", encoding="ascii") as out:
        for name, sequence in records:
            out.write(f"@{name}\n{sequence}\n+\n{'I' * len(sequence)}\n")
    return str(path)


def fusion_run(directory):
    """annot, results of an engine run with a genome and detect_fusions."""
    from run_helpers import write_genome
    genome = fusion_genome()
    fasta = write_genome(directory, genome)
    fastq = write_fastq(os.path.join(str(directory), "reads.fq"), simulate_reads(genome))
    bam = os.path.join(str(directory), "reads.bam")
    quilvane_core.align_reads(fasta, [(fastq, bam)], threads=2)
    annot = build_fusion_annotation(directory)
    results = os.path.join(str(directory), "run")
    run_engine(annot, results, [(bam, "sample1")], {"genome_fasta": fasta, "detect_fusions": True})
    return annot, results, fasta
