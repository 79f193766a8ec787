"""post_load_db on a genome-scale run: wall time and memory against pyarrow.

Usage: PYTHONPATH=<dir holding quilvane_core> python3 bench/bench_post_db.py [--reads 20000000 ...]
       [--memory-reads 50000000 ...] [--runs 3]

Needs the annotation directory of `bench_init_from_gtf.py --keep`
(bench/out/init_from_gtf/index). For each read count it writes a results
directory under bench/out/post_db/ (kept: generated once, reused) with
`write_results_directory`, which later benchmarks import: observed reads in
four datasets drawn from the annotated chains (full-length, 5'-truncated by
one exon, a share unspliced in the last exon), ends jittered, `introns` from
the chains, end sites and `cluster_supported` on most reads, poly(A) tails on
half, written in chunks so that the generator stays small; and the
abundance table of those reads.

Each measurement is a fresh process, runs alternate, and the medians are
reported: `post_load_db` wall time, the resident size after the load and the
process's peak (the kernel's high-water mark), both beyond the resident size
of a load over the annotation alone (an empty results directory); and, in
the same window, `pyarrow.parquet.read_table(observed.parquet,
use_threads=False)`, the peer that only decodes the file. The memory point
(`--memory-reads`) runs the load alone: the peer would need some 700 bytes a
row, more than the machine holds at 50 M rows; it is skipped when the
machine's available memory is short of what the load needs.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

ROOT = pathlib.Path(__file__).resolve().parent.parent
ANNOT = ROOT / "bench" / "out" / "init_from_gtf" / "index"
OUT = ROOT / "bench" / "out" / "post_db"
DATASETS = ["sample_1", "sample_2", "sample_3", "sample_4"]
CHUNK = 1_000_000

OBSERVED_SCHEMA = pa.schema([
    ("read_name", pa.string()), ("dataset", pa.string()), ("gene_id", pa.int64(), False),
    ("transcript_id", pa.int64(), False), ("chromosome", pa.string()), ("start_pos", pa.int64(), False),
    ("end_pos", pa.int64(), False), ("strand", pa.string()), ("read_length", pa.int64(), False),
    ("n_exons", pa.int32(), False), ("start_vertex", pa.int64(), False), ("end_vertex", pa.int64(), False),
    ("start_exon", pa.int64(), False), ("end_exon", pa.int64(), False), ("start_delta", pa.int64()),
    ("end_delta", pa.int64()), ("fraction_as", pa.float64()), ("custom_label", pa.string()),
    ("allelic_label", pa.string()), ("start_support", pa.string()), ("end_support", pa.string()),
    ("has_pas_signal", pa.bool_()), ("pas_motif", pa.string()), ("pas_distance", pa.int64()),
    ("is_internal_priming", pa.bool_()), ("tss_site", pa.int64()), ("tss_feature", pa.string()),
    ("polya_site", pa.int64()), ("polya_feature", pa.string()), ("polya_signal", pa.string()),
    ("cluster_supported", pa.bool_()), ("polya_length", pa.int64()), ("max_splice_shift", pa.int32()),
    ("cap_signature", pa.bool_()), ("polya_softclip", pa.int64()), ("introns", pa.string()),
])


class Chains:
    """The annotated chains, one row per transcript with a hyperedge, and the
    three read forms of each: full, 5'-truncated by one exon, unspliced in the
    last exon (start, end, exon count and intron text per form)."""

    def __init__(self, annot):
        transcripts = pq.read_table(annot / "transcripts.parquet").to_pydict()
        row_of = {t: i for i, t in enumerate(transcripts["transcript_id"])}
        hyper = pq.read_table(annot / "hyperedges.parquet",
                              columns=["transcript_id", "chromosome", "strand", "positions"]).to_pydict()
        keep = [i for i, t in enumerate(hyper["transcript_id"]) if t in row_of and len(hyper["positions"][i]) >= 2]
        rows = [row_of[hyper["transcript_id"][i]] for i in keep]
        take = lambda name: np.array([transcripts[name][r] for r in rows], dtype=np.int64)  # noqa: E731
        self.transcript_id = take("transcript_id")
        self.gene_id = take("gene_id")
        self.start_vertex = take("start_vertex")
        self.end_vertex = take("end_vertex")
        self.start_exon = take("start_exon")
        self.end_exon = take("end_exon")
        self.chromosome = np.array([hyper["chromosome"][i] for i in keep], dtype=object)
        self.strand = np.array([hyper["strand"][i] for i in keep], dtype=object)
        self.minus = self.strand == "-"
        n = len(keep)
        self.start = np.zeros((3, n), dtype=np.int64)
        self.end = np.zeros((3, n), dtype=np.int64)
        self.n_exons = np.zeros((3, n), dtype=np.int32)
        self.introns = np.empty((3, n), dtype=object)
        for j, i in enumerate(keep):
            p = hyper["positions"][i]
            exons = len(p) // 2
            full = ",".join(map(str, p[1:-1])) or None
            truncated = ",".join(map(str, p[3:-1])) or None if exons > 1 else full
            first = 2 if exons > 1 else 0
            self.start[:, j] = (p[0], p[first], p[-2])
            self.end[:, j] = p[-1]
            self.n_exons[:, j] = (exons, max(exons - 1, 1), 1)
            self.introns[:, j] = (full, truncated, None)


def observed_chunk(chains, rng, first_read, n):
    t = rng.integers(0, len(chains.transcript_id), n)
    form = rng.choice(3, n, p=[0.7, 0.2, 0.1])
    sign = np.where(chains.minus[t], -1, 1)
    five = chains.start[form, t]
    three = chains.end[form, t]
    start = five + sign * rng.integers(-20, 21, n)
    end = three + sign * rng.integers(-20, 21, n)
    has_site = rng.random(n) < 0.85
    supported = rng.random(n)
    tail = rng.random(n) < 0.5
    signal = rng.random(n) < 0.4
    dataset = np.array(DATASETS, dtype=object)[rng.integers(0, len(DATASETS), n)]

    def optional(values, present, kind):
        return pa.array(values, type=kind, mask=~present)

    support_texts = np.array([str(v) for v in range(50)], dtype=object)
    columns = {
        "read_name": pa.array([f"read{first_read + i}" for i in range(n)], type=pa.string()),
        "dataset": pa.array(dataset, type=pa.string()),
        "gene_id": pa.array(chains.gene_id[t]),
        "transcript_id": pa.array(chains.transcript_id[t]),
        "chromosome": pa.array(chains.chromosome[t], type=pa.string()),
        "start_pos": pa.array(start),
        "end_pos": pa.array(end),
        "strand": pa.array(chains.strand[t], type=pa.string()),
        "read_length": pa.array(np.abs(end - start) + rng.integers(0, 200, n)),
        "n_exons": pa.array(chains.n_exons[form, t]),
        "start_vertex": pa.array(chains.start_vertex[t]),
        "end_vertex": pa.array(chains.end_vertex[t]),
        "start_exon": pa.array(chains.start_exon[t]),
        "end_exon": pa.array(chains.end_exon[t]),
        "start_delta": optional(start - five, has_site, pa.int64()),
        "end_delta": optional(end - three, has_site, pa.int64()),
        "fraction_as": pa.array(rng.random(n) * 0.6),
        "custom_label": pa.nulls(n, pa.string()),
        "allelic_label": pa.nulls(n, pa.string()),
        "start_support": optional(support_texts[rng.integers(0, 50, n)], has_site, pa.string()),
        "end_support": optional(support_texts[rng.integers(0, 50, n)], has_site, pa.string()),
        "has_pas_signal": pa.array(signal),
        "pas_motif": optional(np.full(n, "AATAAA", dtype=object), signal, pa.string()),
        "pas_distance": optional(rng.integers(10, 40, n), signal, pa.int64()),
        "is_internal_priming": pa.array(rng.random(n) < 0.03),
        "tss_site": optional(five, has_site, pa.int64()),
        "tss_feature": optional(np.where(form == 0, "five_prime_utr", "exon").astype(object), has_site, pa.string()),
        "polya_site": optional(three, has_site, pa.int64()),
        "polya_feature": optional(np.full(n, "three_prime_utr", dtype=object), has_site, pa.string()),
        "polya_signal": optional(np.full(n, "AATAAA", dtype=object), has_site & signal, pa.string()),
        "cluster_supported": optional(supported < 0.8, supported < 0.9, pa.bool_()),
        "polya_length": optional(rng.integers(10, 120, n), tail, pa.int64()),
        "max_splice_shift": pa.array(rng.integers(0, 4, n).astype(np.int32)),
        "cap_signature": pa.array(rng.random(n) < 0.2),
        "polya_softclip": optional(rng.integers(5, 60, n), tail, pa.int64()),
        "introns": pa.array(chains.introns[form, t], type=pa.string()),
    }
    table = pa.Table.from_arrays([columns[f.name] for f in OBSERVED_SCHEMA], schema=OBSERVED_SCHEMA)
    return table, t, dataset


def generated_results(annot, reads):
    """The results directory of `reads` generated observed reads over `annot`
    under bench/out/post_db, written when missing."""
    results = OUT / f"reads_{reads}"
    if not (results / "observed.parquet").exists():
        print(f"writing {reads} observed reads to {results} ...", file=sys.stderr)
        write_results_directory(annot, results, reads)
    return results


def write_results_directory(annot, out_dir, reads, seed=20261213):
    """A results directory of `reads` observed reads over the annotation
    directory `annot`: observed.parquet and abundance.parquet. Deterministic
    for the same arguments."""
    annot, out_dir = pathlib.Path(annot), pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    chains = Chains(annot)
    rng = np.random.default_rng(seed)
    counts = np.zeros((len(DATASETS), len(chains.transcript_id)), dtype=np.int64)
    partial = out_dir / "observed.parquet.partial"
    with pq.ParquetWriter(partial, OBSERVED_SCHEMA, compression="zstd", compression_level=1) as writer:
        done = 0
        while done < reads:
            n = min(CHUNK, reads - done)
            table, t, dataset = observed_chunk(chains, rng, done, n)
            writer.write_table(table, row_group_size=1_048_576)
            for d, name in enumerate(DATASETS):
                counts[d] += np.bincount(t[dataset == name], minlength=counts.shape[1])
            done += n
    os.replace(partial, out_dir / "observed.parquet")
    rows = {"gene_id": [], "transcript_id": [], "dataset": [], "count": []}
    for d, name in enumerate(DATASETS):
        nonzero = np.nonzero(counts[d])[0]
        rows["gene_id"].extend(chains.gene_id[nonzero].tolist())
        rows["transcript_id"].extend(chains.transcript_id[nonzero].tolist())
        rows["dataset"].extend([name] * len(nonzero))
        rows["count"].extend(counts[d][nonzero].tolist())
    schema = pa.schema([("gene_id", pa.int64(), False), ("transcript_id", pa.int64(), False),
                        ("dataset", pa.string(), False), ("count", pa.int64(), False)])
    pq.write_table(pa.table(rows, schema=schema), out_dir / "abundance.parquet", compression="zstd")


# One measurement in a fresh interpreter: JSON with seconds, resident and peak bytes.
LOAD = """
import json, sys, time
import quilvane_core
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
began = time.perf_counter()
handle = quilvane_core.post_load_db(sys.argv[1], sys.argv[2])
seconds = time.perf_counter() - began
print(json.dumps({"seconds": seconds, "rss": status("VmRSS:"), "peak": status("VmHWM:")}))
"""

PEER = """
import json, sys, time
import pyarrow.parquet as pq
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
began = time.perf_counter()
table = pq.read_table(sys.argv[1], use_threads=False)
seconds = time.perf_counter() - began
print(json.dumps({"seconds": seconds, "rss": status("VmRSS:"), "peak": status("VmHWM:")}))
"""


def measure(code, *args):
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=env,
                          check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def available_bytes():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def report(reads, runs, with_peer, results, empty):
    size = (results / "observed.parquet").stat().st_size
    base, load, peer = [], [], []
    for _ in range(runs):
        base.append(measure(LOAD, ANNOT, empty))
        load.append(measure(LOAD, ANNOT, results))
        if with_peer:
            peer.append(measure(PEER, results / "observed.parquet"))
    median = lambda samples, key: statistics.median(r[key] for r in samples)  # noqa: E731
    base_rss = median(base, "rss")
    resident = median(load, "rss") - base_rss
    peak = median(load, "peak") - base_rss
    print(f"{reads:,} observed reads ({size / 2**20:.0f} MiB file), medians of {runs}:")
    line = f"  post_load_db {median(load, 'seconds'):.2f} s (annotation alone {median(base, 'seconds'):.2f} s)"
    if with_peer:
        line += (f"; pyarrow read_table {median(peer, 'seconds'):.2f} s; "
                 f"ratio {median(load, 'seconds') / median(peer, 'seconds'):.2f}")
    print(line)
    line = (f"  resident beyond the annotation {resident / 2**20:.0f} MiB = {resident / reads:.0f} bytes per read; "
            f"peak beyond it {peak / 2**20:.0f} MiB = {peak / resident:.3f} x resident; "
            f"annotation alone resident {base_rss / 2**20:.0f} MiB")
    if with_peer:
        line += f"; pyarrow peak {median(peer, 'peak') / 2**20:.0f} MiB"
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, nargs="*", default=[20_000_000])
    parser.add_argument("--memory-reads", type=int, nargs="*", default=[50_000_000])
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    if not (ANNOT / "hyperedges.parquet").exists():
        print(f"bench_post_db: skipped: run bench/bench_init_from_gtf.py --keep first ({ANNOT} missing)")
        return
    empty = OUT / "empty"
    empty.mkdir(parents=True, exist_ok=True)
    for reads, with_peer in [(r, True) for r in options.reads] + [(r, False) for r in options.memory_reads]:
        needed = reads * 192 * 1.3 + 3 * 2**30
        if available_bytes() < needed:
            print(f"{reads:,} observed reads: skipped, {available_bytes() / 2**30:.1f} GiB available, "
                  f"{needed / 2**30:.1f} GiB needed")
            continue
        results = generated_results(ANNOT, reads)
        report(reads, options.runs, with_peer, results, empty)


if __name__ == "__main__":
    main()
