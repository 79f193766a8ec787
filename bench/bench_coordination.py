"""post_hypergraph, post_split_annotated_forms and post_reclaim_annotated_records
on a generated run database: wall time and memory.

Usage: PYTHONPATH=<dir holding quilvane_core> python3 bench/bench_coordination.py [--reads 8000000]
       [--genes 60000] [--runs 3]

Writes (once, reused) a results directory under bench/out/coordination/: genes
of eight exons, half on each strand, each with five models: the whole gene
(annotated), the gene without exon 3, without exon 6, without both (cassette
exons), and an end variant of the annotated model whose first exon starts
100 bp further out (compatible, in the end-variant table). Reads are drawn
over the models: whole (70 %), 5'-truncated to start in an inner exon (20 %), or in
the last exon (10 %), ends jittered, end sites and `cluster_supported` on most;
more than half of the reads of each annotated model start 80 bp beyond its
annotated start, so that it splits. The whitelist holds 2.5 models per gene:
the two single-skip models and the end variant of even genes (its annotated
model not passing: reclaimed), the annotated and the double-skip model of odd
genes.

Each measurement is a fresh process (load, then the one call), steps
alternating, medians reported: the call's wall time and the process's peak
resident size during the call beyond its resident size after the load.
`post_hypergraph` writes its coordination table, whose cells
`bench_exact_test` re-tests alone.
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_post_db import DATASETS, OBSERVED_SCHEMA  # noqa: E402
from bench_support import step_script  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out" / "coordination"
CHUNK = 1_000_000
EXON_LENGTH, EXON_STEP, GENE_STEP, CHROMOSOMES = 150, 1200, 30000, 24
# Exon indices (genomic order) of the five models of a gene.
MODELS = [list(range(8)), [0, 1, 3, 4, 5, 6, 7], [0, 1, 2, 3, 4, 6, 7], [0, 1, 3, 4, 6, 7], list(range(8))]
EXTENSION = 100  # the end variant's first exon reaches this far beyond the annotated start
SPLIT_SHIFT = 80


def gene_layout(g):
    chromosome = f"chr{g % CHROMOSOMES + 1}"
    base = 10000 + (g // CHROMOSOMES) * GENE_STEP
    minus = g % 2 == 1
    exons = [(base + k * EXON_STEP, base + k * EXON_STEP + EXON_LENGTH - 1) for k in range(8)]
    return chromosome, minus, exons


def write_tables(results, genes):
    """Genes, models with their edge paths, edges, locations, end variants and
    annotation rows; returns per model (gene id, 5' end, 3' end, exon count,
    strand, chromosome) as arrays."""
    gene_rows = {"gene_id": [], "gene_name": [], "chromosome": [], "start": [], "end": [], "strand": []}
    tx = {name: [] for name in ("transcript_id", "gene_id", "transcript_name", "start_exon", "jn_path", "end_exon",
                                "start_vertex", "end_vertex", "n_exons", "chromosome", "start_pos", "end_pos")}
    edges = {"edge_id": [], "v1": [], "v2": [], "edge_type": [], "strand": []}
    locations = {"location_id": [], "chromosome": [], "position": []}
    annotations = {"id": [], "annot_name": [], "source": [], "attribute": [], "value": []}
    model_five, model_three = [], []
    for g in range(genes):
        chromosome, minus, exons = gene_layout(g)
        strand = "-" if minus else "+"
        gene_id = g + 1
        gene_rows["gene_id"].append(gene_id)
        gene_rows["gene_name"].append(f"G{gene_id}")
        gene_rows["chromosome"].append(chromosome)
        gene_rows["start"].append(exons[0][0] - EXTENSION)
        gene_rows["end"].append(exons[-1][1] + EXTENSION)
        gene_rows["strand"].append(strand)
        annotations_row = (gene_id, "unknown", "bench", "gene_name", f"G{gene_id}")
        for key, value in zip(annotations, annotations_row):
            annotations[key].append(value)
        location_ids, edge_ids = {}, {}

        def location(position):
            if position not in location_ids:
                location_ids[position] = len(locations["location_id"]) + 1
                locations["location_id"].append(location_ids[position])
                locations["chromosome"].append(chromosome)
                locations["position"].append(position)
            return location_ids[position]

        def edge(first, second, kind):
            key = (first, second, kind)
            if key not in edge_ids:
                edge_ids[key] = len(edges["edge_id"]) + 1
                edges["edge_id"].append(edge_ids[key])
                edges["v1"].append(location(first))
                edges["v2"].append(location(second))
                edges["edge_type"].append(kind)
                edges["strand"].append(strand)
            return edge_ids[key]

        for m, indices in enumerate(MODELS):
            blocks = [list(exons[k]) for k in indices]
            if m == 4:  # the end variant: its first exon starts further out
                if minus:
                    blocks[-1][1] += EXTENSION
                else:
                    blocks[0][0] -= EXTENSION
            ordered = blocks if not minus else [[hi, lo] for lo, hi in reversed(blocks)]
            path = []
            for i, (first, second) in enumerate(ordered):
                if i:
                    path.append(edge(ordered[i - 1][1], first, "intron"))
                path.append(edge(first, second, "exon"))
            tid = g * 5 + m + 1
            for key, value in (("transcript_id", tid), ("gene_id", gene_id), ("transcript_name", f"T{tid}"),
                               ("start_exon", path[0]), ("jn_path", ",".join(map(str, path[1:-1]))),
                               ("end_exon", path[-1]), ("start_vertex", location(ordered[0][0])),
                               ("end_vertex", location(ordered[-1][1])), ("n_exons", len(blocks)),
                               ("chromosome", chromosome), ("start_pos", ordered[0][0]),
                               ("end_pos", ordered[-1][1])):
                tx[key].append(value)
            model_five.append(ordered[0][0])
            model_three.append(ordered[-1][1])
            if m == 0:
                for key, value in zip(annotations, (tid, "unknown", "bench", "transcript_status", "KNOWN")):
                    annotations[key].append(value)

    def write(name, columns, types):
        table = pa.table({key: pa.array(values, type=types[key]) for key, values in columns.items()})
        pq.write_table(table, os.path.join(results, name))

    i64, text = pa.int64(), pa.string()
    write("novel_genes.parquet", gene_rows, {"gene_id": i64, "gene_name": text, "chromosome": text, "start": i64,
                                             "end": i64, "strand": text})
    tx_types = {key: i64 for key in tx}
    tx_types.update(transcript_name=text, jn_path=text, chromosome=text, n_exons=pa.int32())
    write("novel_transcripts.parquet", tx, tx_types)
    write("novel_edges.parquet", edges, {"edge_id": i64, "v1": i64, "v2": i64, "edge_type": text, "strand": text})
    write("novel_locations.parquet", locations, {"location_id": i64, "chromosome": text, "position": i64})
    write("annotations.parquet", annotations, {"id": i64, "annot_name": text, "source": text, "attribute": text,
                                               "value": text})
    variants = {"transcript_id": [g * 5 + 5 for g in range(genes)], "parent_id": [g * 5 + 1 for g in range(genes)],
                "compatible": [True] * genes}
    write("end_variants.parquet", variants, {"transcript_id": i64, "parent_id": i64, "compatible": pa.bool_()})
    with open(os.path.join(results, "counters.json"), "w", encoding="utf-8") as out:
        json.dump({"genes": genes, "transcripts": genes * 5}, out)
    return np.array(model_five), np.array(model_three)


def observed_chunk(rng, genes, five, three, first_read, n):
    t = rng.integers(0, genes * 5, n)
    g = t // 5
    m = t % 5
    minus = g % 2 == 1
    sign = np.where(minus, -1, 1)
    form = rng.choice(3, n, p=[0.7, 0.2, 0.1])
    # Exon 4 (in transcription order) and the last exon of the gene's layout.
    base = 10000 + (g // CHROMOSOMES) * GENE_STEP
    exon4 = np.where(minus, base + 3 * EXON_STEP + EXON_LENGTH - 1, base + 4 * EXON_STEP)
    last = np.where(minus, base + EXON_LENGTH - 1, base + 7 * EXON_STEP)
    start = np.where(form == 0, five[t], np.where(form == 1, exon4, last))
    split_start = (m == 0) & (form == 0) & (rng.random(n) < 0.55)
    start = np.where(split_start, start - sign * SPLIT_SHIFT, start) + sign * rng.integers(-10, 11, n)
    end = three[t] + sign * rng.integers(-20, 21, n)
    n_exons = np.where(form == 0, np.array([8, 7, 7, 6, 8])[m], np.where(form == 1, 4, 1)).astype(np.int32)
    has_site = rng.random(n) < 0.85
    supported = rng.random(n)
    dataset = np.array(DATASETS, dtype=object)[rng.integers(0, len(DATASETS), n)]
    chromosome = np.array([f"chr{c + 1}" for c in range(CHROMOSOMES)], dtype=object)[g % CHROMOSOMES]

    def optional(values, present, kind):
        return pa.array(values, type=kind, mask=~present)

    site = np.where(split_start, five[t] - sign * SPLIT_SHIFT, start)
    columns = {
        "read_name": pa.array([f"read{first_read + i}" for i in range(n)], type=pa.string()),
        "dataset": pa.array(dataset, type=pa.string()),
        "gene_id": pa.array(g + 1),
        "transcript_id": pa.array(t + 1),
        "chromosome": pa.array(chromosome, type=pa.string()),
        "start_pos": pa.array(start),
        "end_pos": pa.array(end),
        "strand": pa.array(np.where(minus, "-", "+").astype(object), type=pa.string()),
        "read_length": pa.array(np.abs(end - start)),
        "n_exons": pa.array(n_exons),
        "start_vertex": pa.array(np.zeros(n, dtype=np.int64)),
        "end_vertex": pa.array(np.zeros(n, dtype=np.int64)),
        "start_exon": pa.array(np.zeros(n, dtype=np.int64)),
        "end_exon": pa.array(np.zeros(n, dtype=np.int64)),
        "start_delta": pa.nulls(n, pa.int64()),
        "end_delta": pa.nulls(n, pa.int64()),
        "fraction_as": pa.array(rng.random(n) * 0.6),
        "custom_label": pa.nulls(n, pa.string()),
        "allelic_label": pa.nulls(n, pa.string()),
        "start_support": pa.nulls(n, pa.string()),
        "end_support": pa.nulls(n, pa.string()),
        "has_pas_signal": pa.array(rng.random(n) < 0.4),
        "pas_motif": pa.nulls(n, pa.string()),
        "pas_distance": pa.nulls(n, pa.int64()),
        "is_internal_priming": pa.array(rng.random(n) < 0.03),
        "tss_site": optional(site, has_site & (form == 0), pa.int64()),
        "tss_feature": optional(np.full(n, "five_prime_utr", dtype=object), has_site & (form == 0), pa.string()),
        "polya_site": optional(three[t], has_site, pa.int64()),
        "polya_feature": optional(np.full(n, "three_prime_utr", dtype=object), has_site, pa.string()),
        "polya_signal": pa.nulls(n, pa.string()),
        "cluster_supported": pa.array(supported < 0.8),
        "polya_length": pa.nulls(n, pa.int64()),
        "max_splice_shift": pa.array(np.zeros(n, dtype=np.int32)),
        "cap_signature": pa.array(rng.random(n) < 0.2),
        "polya_softclip": pa.nulls(n, pa.int64()),
        "introns": pa.nulls(n, pa.string()),
    }
    return pa.Table.from_arrays([columns[f.name] for f in OBSERVED_SCHEMA], schema=OBSERVED_SCHEMA), t, dataset


def write_results_directory(out_dir, reads, genes, seed=20261214):
    results = os.path.join(out_dir, "results")
    if os.path.exists(os.path.join(results, "observed.parquet")):
        return results
    os.makedirs(results, exist_ok=True)
    five, three = write_tables(results, genes)
    rng = np.random.default_rng(seed)
    tallies = np.zeros((genes * 5, len(DATASETS)), dtype=np.int64)
    partial = os.path.join(results, "observed.parquet.partial")
    with pq.ParquetWriter(partial, OBSERVED_SCHEMA, compression="zstd", compression_level=1) as writer:
        for first in range(0, reads, CHUNK):
            table, t, dataset = observed_chunk(rng, genes, five, three, first, min(CHUNK, reads - first))
            writer.write_table(table, row_group_size=CHUNK)
            index = {name: k for k, name in enumerate(DATASETS)}
            np.add.at(tallies, (t, np.array([index[d] for d in dataset])), 1)
    rows = np.nonzero(tallies)
    abundance = pa.table({"gene_id": pa.array(rows[0] // 5 + 1), "transcript_id": pa.array(rows[0] + 1),
                          "dataset": pa.array(np.array(DATASETS, dtype=object)[rows[1]], type=pa.string()),
                          "count": pa.array(tallies[rows])})
    pq.write_table(abundance, os.path.join(results, "abundance.parquet"))
    os.replace(partial, os.path.join(results, "observed.parquet"))
    return results


def write_whitelist(path, genes):
    lines = []
    for g in range(genes):
        chosen = (2, 3, 5) if g % 2 == 0 else (1, 4)
        lines.extend(f"{g + 1},{g * 5 + m}\n" for m in chosen)
    with open(path, "w", encoding="utf-8") as out:
        out.writelines(sorted(lines, key=lambda line: tuple(map(int, line.split(",")))))
    return len(lines)


MEASURE = step_script("""
step, annot, results, work = sys.argv[1:5]
handle, loaded_rss = load_database(annot, results)
began = time.perf_counter()
if step == "hypergraph":
    result = quilvane_core.post_hypergraph(handle, work + "/bench", work + "/whitelist.csv")
elif step == "split":
    result = quilvane_core.post_split_annotated_forms(handle)
else:
    result = quilvane_core.post_reclaim_annotated_records(handle, work + "/whitelist.csv")
seconds = time.perf_counter() - began
print(json.dumps({"seconds": seconds, "loaded_rss": loaded_rss, "peak": status("VmHWM:"), "result": result}))
""")


def measure(step, annot, results, work, genes):
    os.makedirs(work, exist_ok=True)
    write_whitelist(os.path.join(work, "whitelist.csv"), genes)
    done = subprocess.run([sys.executable, "-c", MEASURE, step, annot, results, work], capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reads", type=int, default=8_000_000)
    parser.add_argument("--genes", type=int, default=60_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    out_dir = OUT / f"{args.reads}_{args.genes}"
    results = write_results_directory(str(out_dir), args.reads, args.genes)
    annot = str(out_dir / "annot")
    os.makedirs(annot, exist_ok=True)
    whitelisted = write_whitelist(str(out_dir / "whitelist.csv"), args.genes)
    print(f"{args.reads} reads, {args.genes * 5} models in {args.genes} genes, whitelist of {whitelisted} models")
    figures = {step: [] for step in ("hypergraph", "split", "reclaim")}
    for run in range(args.runs):
        for step in figures:
            work = str(out_dir / f"work_{step}")
            shutil.rmtree(work, ignore_errors=True)
            figures[step].append(measure(step, annot, results, work, args.genes))
    for step, runs in figures.items():
        seconds = statistics.median(r["seconds"] for r in runs)
        beyond = statistics.median(max(r["peak"] - r["loaded_rss"], 0) for r in runs)
        loaded = statistics.median(r["loaded_rss"] for r in runs)
        print(f"{step}: {seconds:.2f} s ({args.reads / seconds / 1e6:.1f} M reads/s), "
              f"{beyond / 2**20:.0f} MiB beyond the loaded database ({loaded / 2**30:.2f} GiB), "
              f"result {runs[0]['result']}")
    print(f"coordination table for bench_exact_test: {out_dir / 'work_hypergraph' / 'bench_quilvane_coordination.tsv'}")


if __name__ == "__main__":
    main()
