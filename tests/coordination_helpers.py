"""A run database written straight as Parquet tables: genes, models with their
edge paths, observed reads, abundance rows, end variants and annotation rows,
for the splicing-coordination and annotated-form tests."""
import csv
import json
import os

import pyarrow as pa
import pyarrow.parquet as pq

import quilvane_core as q
from filter_helpers import OBSERVED_COLUMNS

GENE_COLUMNS = [("gene_id", pa.int64()), ("gene_name", pa.string()), ("chromosome", pa.string()),
                ("start", pa.int64()), ("end", pa.int64()), ("strand", pa.string())]
TRANSCRIPT_COLUMNS = [("transcript_id", pa.int64()), ("gene_id", pa.int64()), ("transcript_name", pa.string()),
                      ("start_exon", pa.int64()), ("jn_path", pa.string()), ("end_exon", pa.int64()),
                      ("start_vertex", pa.int64()), ("end_vertex", pa.int64()), ("n_exons", pa.int32()),
                      ("chromosome", pa.string()), ("start_pos", pa.int64()), ("end_pos", pa.int64())]
EDGE_COLUMNS = [("edge_id", pa.int64()), ("v1", pa.int64()), ("v2", pa.int64()), ("edge_type", pa.string()),
                ("strand", pa.string())]
LOCATION_COLUMNS = [("location_id", pa.int64()), ("chromosome", pa.string()), ("position", pa.int64())]
ABUNDANCE_COLUMNS = [("gene_id", pa.int64()), ("transcript_id", pa.int64()), ("dataset", pa.string()),
                     ("count", pa.int64())]
VARIANT_COLUMNS = [("transcript_id", pa.int64()), ("parent_id", pa.int64()), ("compatible", pa.bool_())]
ANNOTATION_COLUMNS = [("id", pa.int64()), ("annot_name", pa.string()), ("source", pa.string()),
                      ("attribute", pa.string()), ("value", pa.string())]


def write_table(path, columns, rows):
    arrays = [pa.array([row.get(name) for row in rows], type=kind) for name, kind in columns]
    pq.write_table(pa.Table.from_arrays(arrays, schema=pa.schema([pa.field(n, k) for n, k in columns])), path)


class RunDb:
    """Models are given by their exons in genomic order; their chains come
    from edge paths over the written edges and locations."""

    def __init__(self):
        self.genes, self.transcripts, self.edges, self.locations = [], [], [], []
        self.reads, self.abundance, self.variants, self.annotations = [], [], [], []
        self.counters = {}
        self.exons = {}
        self._positions = {}

    def gene(self, gene_id, strand="+", chromosome="chr1", name=None, annotated_id=None):
        """`annotated_id`: the gene's id in the annotation (its GTF gene_id)."""
        self.genes.append({"gene_id": gene_id, "gene_name": name, "chromosome": chromosome, "start": 0, "end": 0,
                           "strand": strand})
        for attribute, value in (("gene_id", annotated_id), ("gene_name", name)):
            if value is not None:
                self.annotations.append({"id": gene_id, "annot_name": "unknown", "source": "test",
                                         "attribute": attribute, "value": value})

    def _location(self, chromosome, position):
        key = (chromosome, position)
        if key not in self._positions:
            self._positions[key] = len(self.locations) + 1
            self.locations.append({"location_id": self._positions[key], "chromosome": chromosome,
                                   "position": position})
        return self._positions[key]

    def _edge(self, v1, v2, kind, strand):
        edge_id = len(self.edges) + 1
        self.edges.append({"edge_id": edge_id, "v1": v1, "v2": v2, "edge_type": kind, "strand": strand})
        return edge_id

    def model(self, transcript_id, gene_id, exons, strand="+", chromosome="chr1", known=False, kind=None):
        """Exons [(lo, hi), ...] in genomic order."""
        self.exons[transcript_id] = list(exons)
        ordered = list(exons) if strand == "+" else [(hi, lo) for lo, hi in reversed(exons)]
        path = []
        for i, (first, second) in enumerate(ordered):
            if i:
                path.append(self._edge(self._location(chromosome, ordered[i - 1][1]),
                                       self._location(chromosome, first), "intron", strand))
            path.append(self._edge(self._location(chromosome, first), self._location(chromosome, second), "exon",
                                   strand))
        self.transcripts.append({
            "transcript_id": transcript_id, "gene_id": gene_id, "transcript_name": f"T{transcript_id}",
            "start_exon": path[0], "jn_path": ",".join(map(str, path[1:-1])) or None, "end_exon": path[-1],
            "start_vertex": self.edges[path[0] - 1]["v1"], "end_vertex": self.edges[path[-1] - 1]["v2"],
            "n_exons": len(exons), "chromosome": chromosome, "start_pos": ordered[0][0], "end_pos": ordered[-1][1]})
        if known:
            self.annotations.append({"id": transcript_id, "annot_name": "unknown", "source": "test",
                                     "attribute": "transcript_status", "value": "KNOWN"})
        if kind is not None:
            self.annotations.append({"id": transcript_id, "annot_name": "unknown", "source": "test",
                                     "attribute": "transcript_type", "value": kind})

    def read(self, transcript_id, gene_id, start, end, dataset="d1", strand="+", count=1, **fields):
        """`count` reads; `start` and `end` as the run writes them (start is the 5' end)."""
        n_exons = len(self.exons.get(transcript_id, [()]))
        for _ in range(count):
            row = {"read_name": f"r{len(self.reads)}", "dataset": dataset, "gene_id": gene_id,
                   "transcript_id": transcript_id, "chromosome": "chr1", "start_pos": start, "end_pos": end,
                   "strand": strand, "read_length": abs(end - start) + 1, "n_exons": n_exons,
                   "start_vertex": 0, "end_vertex": 0, "start_exon": 0, "end_exon": 0,
                   "cluster_supported": True}
            row.update(fields)
            self.reads.append(row)

    def variant(self, transcript_id, parent_id, compatible=True):
        self.variants.append({"transcript_id": transcript_id, "parent_id": parent_id, "compatible": compatible})

    def write(self, directory):
        """(annotation directory, results directory) under `directory`."""
        annot = os.path.join(str(directory), "annot")
        results = os.path.join(str(directory), "results")
        os.makedirs(annot, exist_ok=True)
        os.makedirs(results, exist_ok=True)
        write_table(os.path.join(results, "novel_genes.parquet"), GENE_COLUMNS, self.genes)
        write_table(os.path.join(results, "novel_transcripts.parquet"), TRANSCRIPT_COLUMNS, self.transcripts)
        write_table(os.path.join(results, "novel_edges.parquet"), EDGE_COLUMNS, self.edges)
        write_table(os.path.join(results, "novel_locations.parquet"), LOCATION_COLUMNS, self.locations)
        write_table(os.path.join(results, "observed.parquet"), OBSERVED_COLUMNS, self.reads)
        write_table(os.path.join(results, "abundance.parquet"), ABUNDANCE_COLUMNS, self.abundance)
        write_table(os.path.join(results, "annotations.parquet"), ANNOTATION_COLUMNS, self.annotations)
        if self.variants:
            write_table(os.path.join(results, "end_variants.parquet"), VARIANT_COLUMNS, self.variants)
        if self.counters:
            with open(os.path.join(results, "counters.json"), "w", encoding="utf-8") as out:
                json.dump(self.counters, out)
        return annot, results

    def load(self, directory):
        annot, results = self.write(directory)
        return q.post_load_db(annot, results)


def tsv(path):
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


def hyperedge_counts(handle, prefix, whitelist=None):
    """gene -> total reads of its hyperedges, from post_hypergraph with `whitelist`."""
    q.post_hypergraph(handle, prefix, whitelist)
    totals = {}
    for row in tsv(prefix + "_quilvane_hypergraph.tsv"):
        counts = [float(v) for k, v in row.items() if k not in ("gene", "gene_name", "segments")]
        totals[int(row["gene"])] = totals.get(int(row["gene"]), 0) + sum(counts)
    return totals


def write_whitelist(path, pairs):
    with open(path, "w", encoding="utf-8") as out:
        for gene, transcript in pairs:
            out.write(f"{gene},{transcript}\n")
    return str(path)
