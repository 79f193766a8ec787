"""The reports over a genome-scale run database: post_read_annot,
post_gtf, post_summarize and post_prune_clusters, with their peers.

Usage: PYTHONPATH=<dir holding quilvane_core> python3 bench/bench_reports.py [--reads 5000000]
       [--threads 1 2 8] [--runs 3] [--clusters 200000]

Needs the annotation directory of `bench_init_from_gtf.py --keep`; the
results directory (observed and abundance tables) is written under
bench/out/reports/ with `write_results_directory` of bench_post_db.py when
missing, and a whitelist of the models with reads beside it. Every
measurement is a fresh process whose first engine sizes the worker pool; it
loads the run database and times one call; runs alternate and medians are
reported, with the process's peak resident size (the kernel's high-water
mark, reset after the load where the kernel allows) beyond its resident size
after the load.

- post_read_annot: Parquet only, and with the text tables split by end
  support under the whitelist, at each pool size. Peer: pyarrow's
  write_table of the same table (read back untimed) with the same writer
  settings, in a fresh process.
- post_gtf on every model and on the whitelist; the time until the
  "[Post] TSS/TES info" record is reported apart from the writing. Peers:
  gffread -T and gffread -E --keep-genes on the GTF it wrote.
- post_summarize; post_prune_clusters over a cluster directory of
  `--clusters` clusters (half TSS, half TES) made afresh before each run.
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_post_db import ANNOT, write_results_directory  # noqa: E402
from bench_support import step_script  # noqa: E402

OUT = pathlib.Path(__file__).resolve().parent / "out" / "reports"

MEASURE = step_script("""
q = quilvane_core
annot, results, threads, step, out, whitelist = sys.argv[1:7]
q.QuilvaneEngine(annot, {"threads": int(threads)}, out + ".engine")
handle, loaded = load_database(annot, results)
began_wall = time.time()
began = time.perf_counter()
if step == "annot_parquet":
    q.post_read_annot(handle, out, "bench", emit_tsv=False)
elif step == "annot_tsv":
    q.post_read_annot(handle, out, "bench", whitelist, split_unsupported=True)
elif step == "gtf_all":
    q.post_gtf(handle, out, "bench")
elif step == "gtf_whitelist":
    q.post_gtf(handle, out, "bench", whitelist)
elif step == "summary":
    q.post_summarize(handle, out)
elif step == "prune":
    q.post_prune_clusters(handle, whitelist)
seconds = time.perf_counter() - began
print(json.dumps({"seconds": seconds, "began": began_wall, "loaded": loaded, "peak": status("VmHWM:")}))
""")

PEER = """
import json, sys, time
import pyarrow.parquet as pq
table = pq.read_table(sys.argv[1])
began = time.perf_counter()
pq.write_table(table, sys.argv[2], compression="zstd", compression_level=1, row_group_size=1048576,
               data_page_size=1 << 20, dictionary_pagesize_limit=1 << 20, write_batch_size=1024,
               use_dictionary=True)
print(json.dumps({"seconds": time.perf_counter() - began, "rows": table.num_rows}))
"""


def measure(step, results, threads, out, whitelist):
    """Runs one step in a fresh process; the time of the TSS/TES record is
    taken as its line arrives."""
    process = subprocess.Popen([sys.executable, "-c", MEASURE, str(ANNOT), str(results), str(threads), step,
                                str(out), str(whitelist)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    info_at = None
    for line in process.stderr:
        if "[Post] TSS/TES info" in line and info_at is None:
            info_at = time.time()
    stdout = process.stdout.read()
    if process.wait() != 0:
        raise RuntimeError(f"{step} failed")
    result = json.loads(stdout.strip().splitlines()[-1])
    if info_at is not None:
        result["info"] = info_at - result["began"]
    return result


def make_whitelist(results):
    path = results.parent / (results.name + "_whitelist.csv")
    if not path.exists():
        ids = sorted(set(pq.read_table(results / "abundance.parquet", columns=["transcript_id"]).column(0)
                         .to_pylist()))
        path.write_text("model,transcript_id\n" + "".join(f"m,{i}\n" for i in ids), encoding="utf-8")
    return path


def make_clusters(results, clusters, seed=7):
    """A cluster directory of `clusters` clusters beside the results: half
    at read end sites, half elsewhere."""
    directory = results.parent / (results.name + "_TSS_TES_Clusters")
    if directory.exists():
        shutil.rmtree(directory)
    (directory / "sample").mkdir(parents=True)
    observed = pq.read_table(results / "observed.parquet", columns=["chromosome", "strand", "tss_site", "polya_site"])
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, observed.num_rows, clusters)
    chromosome = observed.column("chromosome").take(rows).to_pylist()
    strand = observed.column("strand").take(rows).to_pylist()
    tables = {"cluster_id": [], "cluster_type": [], "chromosome": [], "peak_site": [], "strand": []}
    for kind, column in (("TSS", "tss_site"), ("TES", "polya_site")):
        sites = observed.column(column).take(rows).to_pylist()
        lines = []
        for i in range(clusters // 2):
            site = sites[i] if sites[i] is not None and i % 2 == 0 else int(rng.integers(1, 10**8))
            lines.append(f"{chromosome[i]}\t{site - 1}\t{site}\t{site}\t5\t{strand[i]}\texon\t.\t1.0000\t1\t.\n")
            tables["cluster_id"].append(len(tables["cluster_id"]))
            tables["cluster_type"].append(kind)
            tables["chromosome"].append(chromosome[i])
            tables["peak_site"].append(site)
            tables["strand"].append(strand[i])
        text = "".join(lines)
        (directory / f"{kind.lower()}_clusters.bed").write_text(text, encoding="utf-8")
        (directory / "sample" / f"sample_1_{kind.lower()}.bed").write_text(text, encoding="utf-8")
    pq.write_table(pa.table(tables), directory / "tss_tes_clusters.parquet", compression="zstd")
    return directory


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reads", type=int, default=5_000_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 8])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--clusters", type=int, default=200_000)
    parser.add_argument("--steps", nargs="+", default=["annot", "gtf", "summary", "prune"],
                        choices=["annot", "gtf", "summary", "prune"])
    args = parser.parse_args()
    if not (ANNOT / "hyperedges.parquet").exists():
        print(f"bench_reports: skipped: run bench/bench_init_from_gtf.py --keep first ({ANNOT} missing)")
        return
    results = OUT / f"results_{args.reads}"
    if not (results / "observed.parquet").exists():
        write_results_directory(ANNOT, results, args.reads)
    whitelist = make_whitelist(results)
    scratch = OUT / "scratch"
    scratch.mkdir(exist_ok=True)
    out = str(scratch / "bench")
    mib = 1 << 20

    def line(label, runs, reads=None):
        seconds = median([r["seconds"] for r in runs])
        extra = median([(r["peak"] - r["loaded"]) / mib for r in runs])
        rate = f", {reads / seconds / 1e6:.2f} M reads/s" if reads else ""
        print(f"{label}: {seconds:.2f} s{rate}, peak {extra:.0f} MiB beyond the loaded database")

    print(f"observed reads: {args.reads:,}")
    if "annot" in args.steps:
        read_annot_series(args, results, out, whitelist, line)
    if "gtf" in args.steps:
        gtf_reports(args, results, out, whitelist)
    if "summary" in args.steps:
        summary = [measure("summary", results, max(args.threads), out, whitelist) for _ in range(args.runs)]
        line("post_summarize", summary)
    if "prune" in args.steps:
        prune = []
        for _ in range(args.runs):
            make_clusters(results, args.clusters)
            prune.append(measure("prune", results, max(args.threads), out, whitelist))
        line(f"post_prune_clusters over {args.clusters:,} clusters", prune)


def read_annot_series(args, results, out, whitelist, line):
    series = {}
    for _ in range(args.runs):
        for threads in args.threads:  # alternating runs
            for step in ("annot_parquet", "annot_tsv"):
                series.setdefault((step, threads), []).append(measure(step, results, threads, out, whitelist))
    peer = []
    for _ in range(args.runs):
        done = subprocess.run([sys.executable, "-c", PEER, out + "_quilvane_read_annot.parquet", out + ".peer.parquet"],
                              capture_output=True, text=True, check=True)
        peer.append(json.loads(done.stdout))
    for threads in args.threads:
        line(f"post_read_annot Parquet only, {threads} workers", series[("annot_parquet", threads)], args.reads)
        line(f"post_read_annot with TSV and split, {threads} workers", series[("annot_tsv", threads)], args.reads)
    peer_seconds = median([p["seconds"] for p in peer])
    print(f"pyarrow write_table of the same table: {peer_seconds:.2f} s, {args.reads / peer_seconds / 1e6:.2f} M rows/s")
    if 8 in args.threads:
        ours = median([r["seconds"] for r in series[("annot_parquet", 8)]])
        print(f"Parquet only at 8 workers vs pyarrow: {peer_seconds / ours:.2f}x")


def gtf_reports(args, results, out, whitelist):
    mib = 1 << 20
    gtf_series = {"gtf_whitelist": [], "gtf_all": []}  # gffread reads the last: every model
    gffread = {"-T": [], "-E --keep-genes": []}
    for _ in range(args.runs):
        for step in gtf_series:
            gtf_series[step].append(measure(step, results, max(args.threads), out, whitelist))
        if shutil.which("gffread"):
            for flags in gffread:
                began = time.perf_counter()
                subprocess.run(["gffread", *flags.split(), out + "_quilvane.gtf", "-o", out + ".gffread"],
                               check=True, capture_output=True)
                gffread[flags].append(time.perf_counter() - began)
    with open(out + "_quilvane.gtf", encoding="utf-8") as handle:
        lines = sum(1 for _ in handle)
    for step, runs in gtf_series.items():
        info = median([r.get("info", float("nan")) for r in runs])
        seconds = median([r["seconds"] for r in runs])
        print(f"post_gtf {step[4:]}: {seconds:.2f} s (TSS/TES info {info:.2f} s, writing {seconds - info:.2f} s), "
              f"peak {median([(r['peak'] - r['loaded']) / mib for r in runs]):.0f} MiB")
    print(f"GTF of every model: {lines:,} lines")
    for flags, times in gffread.items():
        if times:
            print(f"gffread {flags} on it: {median(times):.2f} s")


if __name__ == "__main__":
    main()
