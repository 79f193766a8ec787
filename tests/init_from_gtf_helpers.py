"""Small GTF fixtures and readers shared by the init_from_gtf tests."""
import contextlib
import fcntl
import os
import time

import pyarrow.parquet as pq

PARQUET_FILES = [
    "locations.parquet", "edges.parquet", "genes.parquet", "transcripts.parquet", "hyperedges.parquet",
    "vertex_2_gene.parquet", "gene_starts.parquet", "gene_ends.parquet", "gene_annotations.parquet",
    "transcript_annotations.parquet", "utr_regions.parquet", "exon_intron_regions.parquet",
]
ALL_FILES = sorted(PARQUET_FILES + ["counters.json"])


def gtf_line(feature, start, end, strand, attributes, chromosome="chr1", source="src"):
    return f"{chromosome}\t{source}\t{feature}\t{start}\t{end}\t.\t{strand}\t.\t{attributes}\n"


def write_gtf(directory, lines, name="annotation.gtf"):
    path = os.path.join(str(directory), name)
    with open(path, "w", encoding="utf-8") as out:
        out.write("".join(lines))
    return path


def rows(directory, name):
    return pq.read_table(os.path.join(str(directory), name)).to_pylist()


def tuples(directory, name, *columns):
    return [tuple(row[c] for c in columns) for row in rows(directory, name)]


def directory_bytes(directory):
    """Every file of the directory with its content."""
    out = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            with open(path, "rb") as handle:
                out[name] = handle.read()
    return out


# A small annotation: a two-exon "+" transcript and a "-" transcript over the
# same exons (the worked example of the vertex graph), a mono-exon transcript
# on another chromosome, CDS and plain and classed UTR lines, a gene that no
# transcript uses, and a few GTF oddities (comments, CR LF, a short line).
SMALL_GTF = [
    "##format: gtf\n",
    gtf_line("gene", 100, 400, "+", 'gene_id "G1"; gene_name "Alpha"; gene_type "protein_coding"; level 2;'),
    gtf_line("transcript", 100, 400, "+",
             'gene_id "G1"; transcript_id "T1"; gene_name "Alpha"; gene_type "protein_coding"; '
             'transcript_name "Alpha-201"; transcript_type "protein_coding"; tag "basic"; tag "CCDS";'),
    gtf_line("exon", 100, 200, "+", 'gene_id "G1"; transcript_id "T1"; exon_number 1;'),
    gtf_line("exon", 300, 400, "+", 'gene_id "G1"; transcript_id "T1"; exon_number 2;').replace("\n", "\r\n"),
    gtf_line("CDS", 150, 200, "+", 'gene_id "G1"; transcript_id "T1";'),
    gtf_line("CDS", 300, 350, "+", 'gene_id "G1"; transcript_id "T1";'),
    gtf_line("UTR", 100, 149, "+", 'gene_id "G1"; transcript_id "T1";'),
    gtf_line("UTR", 351, 400, "+", 'gene_id "G1"; transcript_id "T1";'),
    gtf_line("start_codon", 150, 152, "+", 'gene_id "G1"; transcript_id "T1";'),
    "  # indented comment\n",
    gtf_line("gene", 100, 400, "-", 'gene_id "G2"; gene_biotype "lncRNA";', source="ENS"),
    gtf_line("transcript", 100, 400, "-",
             'gene_id "G2"; transcript_id "T2"; gene_biotype "lncRNA"; transcript_status "PUTATIVE";', source="ENS"),
    gtf_line("exon", 300, 400, "-", 'gene_id "G2"; transcript_id "T2";', source="ENS"),
    gtf_line("exon", 100, 200, "-", 'gene_id "G2"; transcript_id "T2";', source="ENS"),
    gtf_line("five_prime_utr", 380, 400, "-", 'gene_id "G2"; transcript_id "T2";'),
    "chr1\tsrc\texon\t1\t2\t.\t+\t.\n",
    gtf_line("gene", 5000, 6000, "+", 'gene_id "Gunused"; gene_name "Nobody";'),
    gtf_line("gene", 1000, 1500, ".", 'gene_id "G3"; gene_name ""; gene_status "NOVEL";', chromosome="chr2"),
    gtf_line("transcript", 1000, 1500, ".", 'gene_id "G3"; transcript_id "T3"; gene_name ""; note "a;b";',
             chromosome="chr2"),
    gtf_line("exon", 1000, 1500, ".", 'gene_id "G3"; transcript_id "T3";', chromosome="chr2"),
]


@contextlib.contextmanager
def directory_lock_held(directory):
    """Holds the lock of `directory` (a replaced directory) as a build does:
    an entry of its own inside it, marked holding, locked while it lives."""
    key = "%016x-%016x" % (time.time_ns(), int.from_bytes(os.urandom(8), "little"))
    path = os.path.join(directory, ".quilvane.hold-x-" + key)
    fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
        os.fchmod(fd, 0o444)
        yield path
    finally:
        os.unlink(path)
        os.close(fd)
