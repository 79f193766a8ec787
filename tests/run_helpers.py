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


def read(name, blocks, strand="+", chromosome="chr1", flag=None, mapq=60, tags=None):
    """One alignment: exon blocks in genomic order."""
    return {"name": name, "blocks": blocks, "strand": strand, "chromosome": chromosome,
            "flag": (16 if strand == "-" else 0) if flag is None else flag, "mapq": mapq, "tags": tags or []}


def write_bam(path, reads, index=True):
    """Writes the reads coordinate-sorted (and indexed); returns the path."""
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": name, "LN": length} for name, length in CHROMOSOMES]}
    names = [name for name, _ in CHROMOSOMES]
    unsorted = str(path) + ".unsorted.bam"
    with pysam.AlignmentFile(unsorted, "wb", header=header) as out:
        for spec in reads:
            record = pysam.AlignedSegment(out.header)
            record.query_name = spec["name"]
            record.reference_id = names.index(spec["chromosome"])
            record.reference_start = spec["blocks"][0][0] - 1
            record.cigarstring = cigar_of(spec["blocks"])
            length = sum(end - start + 1 for start, end in spec["blocks"])
            record.query_sequence = ("ACGT" * (length // 4 + 1))[:length]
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


def run_engine(annot, output_dir, bams, config=None):
    """A fresh engine over `annot` runs the (bam, dataset) pairs; returns the result."""
    engine = quilvane_core.QuilvaneEngine(annot, dict(config or {}), str(output_dir))
    return engine.run(list(bams))


def rows(directory, name):
    return pq.read_table(os.path.join(str(directory), name)).to_pylist()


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
