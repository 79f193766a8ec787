"""Small run databases for post_filter, written with pyarrow: models given as
exon lists become locations, exon and junction edges and transcript rows; reads
carry only the observed columns a case sets."""
import os
import re

import pyarrow as pa
import pyarrow.parquet as pq

import quilvane_core as q

# The columns of observed.parquet in order; `introns` last.
OBSERVED_COLUMNS = [
    ("read_name", pa.string()), ("dataset", pa.string()), ("gene_id", pa.int64()), ("transcript_id", pa.int64()),
    ("chromosome", pa.string()), ("start_pos", pa.int64()), ("end_pos", pa.int64()), ("strand", pa.string()),
    ("read_length", pa.int64()), ("n_exons", pa.int32()), ("start_vertex", pa.int64()), ("end_vertex", pa.int64()),
    ("start_exon", pa.int64()), ("end_exon", pa.int64()), ("start_delta", pa.int64()), ("end_delta", pa.int64()),
    ("fraction_as", pa.float64()), ("custom_label", pa.string()), ("allelic_label", pa.string()),
    ("start_support", pa.string()), ("end_support", pa.string()), ("has_pas_signal", pa.bool_()),
    ("pas_motif", pa.string()), ("pas_distance", pa.int64()), ("is_internal_priming", pa.bool_()),
    ("tss_site", pa.int64()), ("tss_feature", pa.string()), ("polya_site", pa.int64()),
    ("polya_feature", pa.string()), ("polya_signal", pa.string()), ("cluster_supported", pa.bool_()),
    ("polya_length", pa.int64()), ("max_splice_shift", pa.int32()), ("cap_signature", pa.bool_()),
    ("polya_softclip", pa.int64()), ("introns", pa.string()),
]
OBSERVED = OBSERVED_COLUMNS[:-1]
OPTIONAL = ("polya_length", "max_splice_shift", "cap_signature", "polya_softclip")
NOVELTY_ATTRIBUTE = {"NIC": "NIC_transcript", "NNC": "NNC_transcript", "ISM": "ISM_transcript",
                     "Genomic": "genomic_transcript", "Antisense": "antisense_transcript"}


class Run:
    """An annotation and a results directory under `base`. Models are added
    with `model`, reads with `read`; `write` writes both directories."""

    def __init__(self, base):
        self.base = str(base)
        self.locations = {}  # (chromosome, position) -> id
        self.edges = {}  # (kind, v1, v2, strand) -> id
        self.genes = {}
        self.transcripts = []
        self.annotations = []
        self.reads = []
        self.next_edge = 100
        self.chains = {}  # transcript id -> the intron text of a read following its chain

    def _location(self, chromosome, position):
        return self.locations.setdefault((chromosome, position), len(self.locations) + 1)

    def _edge(self, kind, a, b, strand):
        key = (kind, a, b, strand)
        if key not in self.edges:
            self.edges[key] = self.next_edge
            self.next_edge += 1
        return self.edges[key]

    def model(self, tid, gene, exons, strand="+", novelty="Known", chromosome="chr1", jn_path=None):
        """A model from exons (low, high) in genomic order; its chain runs 5'
        to 3'. novelty "Known" makes an annotated model; None gives no entry."""
        self.genes.setdefault(gene, (chromosome, strand))
        ordered = list(exons) if strand != "-" else [(hi, lo) for lo, hi in reversed(exons)]
        self.chains[tid] = ",".join(str(v) for (_, a), (b, _) in zip(ordered, ordered[1:]) for v in (a, b))
        path = []
        for i, (a, b) in enumerate(ordered):
            va, vb = self._location(chromosome, a), self._location(chromosome, b)
            if i > 0:
                path.append(self._edge("intron", previous, va, strand))
            path.append(self._edge("exon", va, vb, strand))
            previous = vb
        first, last = ordered[0][0], ordered[-1][1]
        inner = path[1:-1]
        self.transcripts.append({
            "transcript_id": tid, "gene_id": gene, "transcript_name": None, "start_exon": path[0],
            "jn_path": jn_path if jn_path is not None else (",".join(map(str, inner)) if inner else None),
            "end_exon": path[-1], "start_vertex": self._location(chromosome, first),
            "end_vertex": self._location(chromosome, last), "n_exons": len(exons), "chromosome": chromosome,
            "start_pos": min(first, last), "end_pos": max(first, last),
        })
        if novelty == "Known":
            self.annotations.append((tid, "transcript_status", "KNOWN"))
        elif novelty is not None:
            self.annotations.append((tid, NOVELTY_ATTRIBUTE[novelty], "TRUE"))
        return tid

    def model_row(self, tid):
        return next(t for t in self.transcripts if t["transcript_id"] == tid)

    def read(self, tid, dataset="a", count=1, start=None, end=None, **fields):
        """`count` reads of model `tid`; ends default to the model's, 5' first."""
        row = self.model_row(tid)
        chromosome, strand = self.genes[row["gene_id"]]
        lo, hi = row["start_pos"], row["end_pos"]
        for _ in range(count):
            values = {"read_name": f"r{len(self.reads)}", "dataset": dataset, "gene_id": row["gene_id"],
                      "transcript_id": tid, "chromosome": chromosome, "strand": strand,
                      "start_pos": lo if start is None else start, "end_pos": hi if end is None else end,
                      "read_length": 1000, "n_exons": row["n_exons"], "start_vertex": 0, "end_vertex": 0,
                      "start_exon": row["start_exon"], "end_exon": row["end_exon"]}
            values.update(fields)
            self.reads.append(values)

    def write(self):
        annot = os.path.join(self.base, "annot")
        results = os.path.join(self.base, "results")
        os.makedirs(annot, exist_ok=True)
        os.makedirs(results, exist_ok=True)
        genes = sorted(self.genes.items())
        pq.write_table(pa.table({
            "gene_id": pa.array([g for g, _ in genes], pa.int64()),
            "gene_name": pa.array([None] * len(genes), pa.string()),
            "chromosome": pa.array([c for _, (c, _) in genes], pa.string()),
            "start": pa.array([0] * len(genes), pa.int64()), "end": pa.array([0] * len(genes), pa.int64()),
            "strand": pa.array([s for _, (_, s) in genes], pa.string())}), os.path.join(annot, "genes.parquet"))
        columns = ["transcript_id", "gene_id", "transcript_name", "start_exon", "jn_path", "end_exon",
                   "start_vertex", "end_vertex", "n_exons", "chromosome", "start_pos", "end_pos"]
        kinds = {"transcript_name": pa.string(), "jn_path": pa.string(), "chromosome": pa.string(),
                 "n_exons": pa.int32()}
        pq.write_table(pa.table({c: pa.array([t[c] for t in self.transcripts], kinds.get(c, pa.int64()))
                                 for c in columns}), os.path.join(annot, "transcripts.parquet"))
        edges = sorted(self.edges.items(), key=lambda item: item[1])
        pq.write_table(pa.table({
            "edge_id": pa.array([i for _, i in edges], pa.int64()),
            "v1": pa.array([k[1] for k, _ in edges], pa.int64()),
            "v2": pa.array([k[2] for k, _ in edges], pa.int64()),
            "edge_type": pa.array([k[0] for k, _ in edges], pa.string()),
            "strand": pa.array([k[3] for k, _ in edges], pa.string())}), os.path.join(annot, "edges.parquet"))
        locations = sorted(self.locations.items(), key=lambda item: item[1])
        pq.write_table(pa.table({
            "location_id": pa.array([i for _, i in locations], pa.int64()),
            "chromosome": pa.array([k[0] for k, _ in locations], pa.string()),
            "position": pa.array([k[1] for k, _ in locations], pa.int64())}),
            os.path.join(annot, "locations.parquet"))
        pq.write_table(pa.table({
            "id": pa.array([a[0] for a in self.annotations], pa.int64()),
            "annot_name": pa.array(["ref"] * len(self.annotations), pa.string()),
            "source": pa.array(["ref"] * len(self.annotations), pa.string()),
            "attribute": pa.array([a[1] for a in self.annotations], pa.string()),
            "value": pa.array([a[2] for a in self.annotations], pa.string())}),
            os.path.join(annot, "transcript_annotations.parquet"))
        # The optional columns are read by position: keep them up to the last one set.
        present = {name for r in self.reads for name in r}
        last = max([OPTIONAL.index(n) + 1 for n in OPTIONAL if n in present], default=0)
        fields = OBSERVED[:len(OBSERVED) - len(OPTIONAL) + last]
        if "introns" in present:
            fields = OBSERVED_COLUMNS
        pq.write_table(pa.table({n: pa.array([r.get(n) for r in self.reads], k) for n, k in fields}),
                       os.path.join(results, "observed.parquet"))
        return annot, results


def post_filter(run, out, **kwargs):
    """Writes the run, loads it, filters into `out`; returns the whitelist
    as (gene, transcript) pairs."""
    annot, results = run.write()
    handle = q.post_load_db(annot, results)
    try:
        q.post_filter(handle, str(out), **kwargs)
    finally:
        q.post_free_db(handle)
    return whitelist(out)


def whitelist(path):
    with open(path) as f:
        return [tuple(int(v) for v in line.split(",")) for line in f.read().splitlines()]


def reported(run, out, **kwargs):
    """The transcript ids of the whitelist."""
    return {t for _, t in post_filter(run, out, **kwargs)}


def post_lines(err):
    """The "[Post]" records of the standard error, in order."""
    return [m.group(1) for m in re.finditer(r"\] (\[Post\][^\n]*)", err)]


def decisions(out):
    with open(f"{out}.decisions.tsv") as f:
        lines = f.read().splitlines()
    header = lines[0].split("\t")
    return {int(row[0]): dict(zip(header, row)) for row in (line.split("\t") for line in lines[1:])}
