"""Fixtures of the run tests: a small annotation built with init_from_gtf,
reads written as BAM files with pysam, and readers of the results directory."""
import json
import os

import pyarrow.parquet as pq
import pysam

import quilvane_core
from init_from_gtf_helpers import gtf_line, write_gtf

CHROMOSOMES = [("chr1", 30000), ("chr2", 30000)]

RESULT_FILES = [
    "abundance.parquet", "annotations.parquet", "end_variants.parquet", "novel_edges.parquet",
    "novel_genes.parquet", "novel_hyperedges.parquet", "novel_locations.parquet", "novel_transcripts.parquet",
    "observed.parquet",
]


def _transcript(gene, tid, strand, exons, chromosome="chr1"):
    lines = [gtf_line("transcript", exons[0][0], exons[-1][1], strand, f'gene_id "{gene}"; transcript_id "{tid}";',
                      chromosome=chromosome)]
    for start, end in exons:
        lines.append(gtf_line("exon", start, end, strand, f'gene_id "{gene}"; transcript_id "{tid}";',
                              chromosome=chromosome))
    return lines


# GA (+): TA1 four exons, TA2 skips the second. GB (-): TB1 three exons.
# chr2 and chr1 beyond 10,000 hold no gene.
TA1 = [(1000, 1200), (2000, 2200), (3000, 3200), (4000, 4300)]
TA2 = [(1000, 1200), (3000, 3200), (4000, 4300)]
TB1 = [(6000, 6300), (7000, 7200), (8000, 8300)]
RUN_GTF = (
    [gtf_line("gene", 1000, 4300, "+", 'gene_id "GA"; gene_name "Alpha";')]
    + _transcript("GA", "TA1", "+", TA1)
    + _transcript("GA", "TA2", "+", TA2)
    + [gtf_line("gene", 6000, 8300, "-", 'gene_id "GB"; gene_name "Beta";')]
    + _transcript("GB", "TB1", "-", TB1)
)
# Ids as the index builder numbers them.
TA1_ID, TA2_ID, TB1_ID = 1, 2, 3
GA_ID, GB_ID = 1, 2


def build_annotation(directory):
    """The annotation directory of RUN_GTF under `directory`; returns its path."""
    gtf = write_gtf(directory, RUN_GTF, name="run.gtf")
    annot = os.path.join(str(directory), "annot")
    quilvane_core.init_from_gtf(gtf, "build1", "run_test", annot)
    return annot


def counters(annot):
    with open(os.path.join(annot, "counters.json"), encoding="utf-8") as handle:
        return json.load(handle)


def cigar_of(blocks):
    """CIGAR of aligned blocks [(first, last), ...] (1-based, inclusive)."""
    parts = []
    for i, (start, end) in enumerate(blocks):
        if i:
            parts.append(f"{start - blocks[i - 1][1] - 1}N")
        parts.append(f"{end - start + 1}M")
    return "".join(parts)


def read(name, blocks, strand="+", chromosome="chr1", flag=None, mapq=60, tags=None, cigar=None, sequence=None):
    """One alignment: exon blocks in genomic order; `cigar` and `sequence`
    replace the ones made from the blocks."""
    return {"name": name, "blocks": blocks, "strand": strand, "chromosome": chromosome,
            "flag": (16 if strand == "-" else 0) if flag is None else flag, "mapq": mapq, "tags": tags or [],
            "cigar": cigar, "sequence": sequence}


def write_bam(path, reads, index=True, genome=None, chromosomes=CHROMOSOMES):
    """Writes the reads coordinate-sorted (and indexed); returns the path.
    With `genome` (name -> bases) the reads carry the genome's bases of their
    blocks, otherwise a repeat of ACGT."""
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": name, "LN": length} for name, length in chromosomes]}
    names = [name for name, _ in chromosomes]
    unsorted = str(path) + ".unsorted.bam"
    with pysam.AlignmentFile(unsorted, "wb", header=header) as out:
        for spec in reads:
            record = pysam.AlignedSegment(out.header)
            record.query_name = spec["name"]
            record.reference_id = names.index(spec["chromosome"])
            record.reference_start = spec["blocks"][0][0] - 1
            record.cigarstring = spec.get("cigar") or cigar_of(spec["blocks"])
            if spec.get("sequence") is not None:
                sequence = spec["sequence"]
            elif genome is not None:
                sequence = "".join(genome_bases(genome, spec["chromosome"], start, end)
                                   for start, end in spec["blocks"])
            else:
                length = sum(end - start + 1 for start, end in spec["blocks"])
                sequence = ("ACGT" * (length // 4 + 1))[:length]
            length = len(sequence)
            record.query_sequence = sequence
            record.query_qualities = pysam.qualitystring_to_array("I" * length)
            record.flag = spec["flag"]
            record.mapping_quality = spec["mapq"]
            for tag, value in spec["tags"]:
                record.set_tag(tag, value)
            out.write(record)
    pysam.sort("-o", str(path), unsorted)
    os.remove(unsorted)
    if index:
        pysam.index(str(path))
    return str(path)


def genome_bases(genome, chromosome, first, last):
    """Bases at 1-based [first, last]."""
    return genome[chromosome][first - 1:last]


def intron_spans(exons):
    return [(exons[i][1] + 1, exons[i + 1][0] - 1) for i in range(len(exons) - 1)]


def plant(genome, chromosome, position, bases):
    sequence = genome[chromosome]
    genome[chromosome] = sequence[:position - 1] + bases + sequence[position - 1 + len(bases):]


# A plus-strand gene with a 12-base micro-exon, for the genome tests.
TM1 = [(10000, 10200), (10500, 10511), (11000, 11300)]
GENOME_GTF = RUN_GTF + [gtf_line("gene", 10000, 11300, "+", 'gene_id "GM"; gene_name "Micro";')] + _transcript(
    "GM", "TM1", "+", TM1)


def build_genome_annotation(directory):
    """The annotation directory of GENOME_GTF under `directory`."""
    gtf = write_gtf(directory, GENOME_GTF, name="genome.gtf")
    annot = os.path.join(str(directory), "genome_annot")
    quilvane_core.init_from_gtf(gtf, "build1", "run_test", annot)
    return annot


def make_genome(seed=11):
    """Random chromosomes with canonical splice motifs at every annotated
    intron of GENOME_GTF (GT-AG on plus, CT-AC on the genomic strand for
    minus). The first intron of TA1 sits among runs of C, so that no other
    motif lies within a few bases of it."""
    import random
    rng = random.Random(seed)
    genome = {name: "".join(rng.choice("ACGT") for _ in range(length)) for name, length in CHROMOSOMES}
    first, last = intron_spans(TA1)[0]
    for position in (first - 14, first + 2, last - 15, last + 1):
        plant(genome, "chr1", position, "C" * 14)
    for exons, minus in ((TA1, False), (TA2, False), (TB1, True), (TM1, False)):
        for first, last in intron_spans(exons):
            plant(genome, "chr1", first, "CT" if minus else "GT")
            plant(genome, "chr1", last - 1, "AC" if minus else "AG")
    return genome


def write_genome(directory, genome):
    """genome.fa (60 bases a line) with its .fai; returns the path."""
    path = os.path.join(str(directory), "genome.fa")
    with open(path, "w", encoding="ascii") as out:
        for name, sequence in genome.items():
            out.write(f">{name}\n")
            for i in range(0, len(sequence), 60):
                out.write(sequence[i:i + 60] + "\n")
    pysam.faidx(path)
    return path


def run_engine(annot, output_dir, bams, config=None):
    """A fresh engine over `annot` runs the (bam, dataset) pairs; returns the result."""
    engine = quilvane_core.QuilvaneEngine(annot, dict(config or {}), str(output_dir))
    return engine.run(list(bams))


def rows(directory, name):
    return pq.read_table(os.path.join(str(directory), name)).to_pylist()


def outputs_of(directory):
    """Every file of a folder of outputs by name: Parquet tables as rows,
    the rest as text."""
    outputs = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if name.endswith(".parquet"):
            outputs[name] = pq.read_table(path).to_pylist()
        else:
            with open(path, encoding="utf-8") as text:
                outputs[name] = text.read()
    return outputs


def observed_by_name(directory):
    return {row["read_name"]: row for row in rows(directory, "observed.parquet")}


def is_transcript_attribute(attribute):
    return (attribute.startswith(("transcript_", "FSM", "ISM", "NIC", "NNC")) or attribute.endswith("_transcript")
            or attribute == "TSS_TES_variant")


def is_gene_attribute(attribute):
    return attribute.startswith("gene_") or attribute in ("antisense_gene", "intergenic_novel")


def transcript_attributes(directory, ident):
    """attribute -> value of the transcript rows of that id."""
    return {row["attribute"]: row["value"] for row in rows(directory, "annotations.parquet")
            if row["id"] == ident and is_transcript_attribute(row["attribute"])}


def gene_attributes(directory, ident):
    return {row["attribute"]: row["value"] for row in rows(directory, "annotations.parquet")
            if row["id"] == ident and is_gene_attribute(row["attribute"])}


def parquet_columns(directory):
    """Every Parquet file of the directory as {name: {column: values}}."""
    out = {}
    for name in sorted(os.listdir(directory)):
        if name.endswith(".parquet"):
            out[name] = pq.read_table(os.path.join(str(directory), name)).to_pydict()
    return out
