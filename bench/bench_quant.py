"""post_abundance on a genome-scale run: wall time per path and per pass, and
memory, per pool size.

Usage: PYTHONPATH=<dir holding quilvane_core> python3 bench/bench_quant.py [--reads 2000000]
       [--threads 1 2 8] [--runs 3] [--annot DIR]

Needs the annotation directory of `bench_init_from_gtf.py --keep` and the
results directory of `bench_post_db.py`'s generator (written under
bench/out/post_db/ when missing). The whitelist holds every model that has
reads. Each measurement is a fresh process that sizes the worker pool through
its first engine, loads the run database and calls `post_abundance` once on
one path, with a fresh copy of the whitelist: the default path (hypergraph
quantification with the re-selection) or the EM path (`quant_hypergraph`
off, `quant_reassign` and `quant_partial_reads` on). Paths and pool sizes
alternate; medians are reported: the call's wall time, the chain load and
each quantification pass from the step's debug records, and the process's
peak resident size (the kernel's high-water mark, reset after the load)
beyond its resident size after the load, in bytes per observed read.

With --peer it compares instead against a peer EM over equivalence classes,
salmon in alignment mode (bench_quant_peer.py): a generated genome and GTF of
multi-isoform genes and simulated long reads with their true transcripts;
ours is `align_reads`, the run with the genome, `post_load_db` and then
`post_abundance` timed alone on both paths; the peer is the minimap2 2.30
command line (`-ax map-ont`, secondary alignments kept) to the `gffread -w`
transcripts and then `salmon quant -l A -a ... --noErrorModel` (with --ont
where it exists) timed alone. Both tables are scored against the truth.

Usage: ... bench/bench_quant.py --peer [--genes 1000] [--peer-reads 200000]
       [--peer-threads 8] [--runs 3]
Needs salmon, gffread, samtools and `ninja -C build/bench minimap2_cli` (after `make bench`).
"""
import argparse
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

import pyarrow.compute as pc
import pyarrow.parquet as pq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_post_db import ANNOT, OUT, write_results_directory  # noqa: E402
from bench_support import step_script  # noqa: E402

MEASURE = step_script("""
annot, results, prefix, whitelist, threads, path = sys.argv[1:7]
quilvane_core.QuilvaneEngine(annot, {"threads": int(threads), "verbosity": 2}, prefix + ".engine")
handle, loaded_rss = load_database(annot, results)
options = {} if path == "default" else {"quant_hypergraph": False, "quant_reassign": True, "quant_partial_reads": True}
began = time.perf_counter()
table = quilvane_core.post_abundance(handle, prefix, "bench", whitelist, **options)
seconds = time.perf_counter() - began
print(json.dumps({"seconds": seconds, "loaded_rss": loaded_rss, "peak": status("VmHWM:"), "table": table}))
""")

PASS = re.compile(r"Hypergraph quantification pass (\d) in (\d+) ms")
CHAINS = re.compile(r"chains of \d+ reads \(\d+ distinct\) read in (\d+) ms")
REMOVED = re.compile(r"(\d+) reported models left with less than half a read")


def write_whitelist(results, path):
    observed = pq.read_table(results / "observed.parquet", columns=["gene_id", "transcript_id"])
    pairs = observed.group_by(["gene_id", "transcript_id"]).aggregate([])
    with open(path, "w", encoding="utf-8") as out:
        for gene, transcript in zip(pairs["gene_id"].to_pylist(), pairs["transcript_id"].to_pylist()):
            out.write(f"{gene},{transcript}\n")
    return pc.count_distinct(observed["transcript_id"]).as_py()


def measure(annot, results, whitelist, threads, path, work):
    run_dir = pathlib.Path(tempfile.mkdtemp(dir=work))
    copy = run_dir / "whitelist.csv"
    shutil.copy(whitelist, copy)
    done = subprocess.run([sys.executable, "-c", MEASURE, str(annot), str(results), str(run_dir / "out"), str(copy),
                           str(threads), path], capture_output=True, text=True, check=True)
    sample = json.loads(done.stdout.strip().splitlines()[-1])
    sample["passes"] = {int(n): int(ms) / 1000 for n, ms in PASS.findall(done.stderr)}
    chains = CHAINS.search(done.stderr)
    sample["chains"] = int(chains.group(1)) / 1000 if chains else float("nan")
    sample["removed"] = [int(n) for n in REMOVED.findall(done.stderr)]
    shutil.rmtree(run_dir)
    return sample


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, default=2_000_000)
    parser.add_argument("--threads", type=int, nargs="*", default=[1, 2, 8])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--annot", type=pathlib.Path, default=ANNOT)
    parser.add_argument("--peer", action="store_true", help="against salmon on simulated reads instead")
    parser.add_argument("--genes", type=int, default=1000)
    parser.add_argument("--peer-reads", type=int, default=200_000)
    parser.add_argument("--peer-threads", type=int, default=8)
    options = parser.parse_args()
    if options.peer:
        import bench_quant_peer
        bench_quant_peer.main(options)
        return
    if not (options.annot / "hyperedges.parquet").exists():
        print(f"bench_quant: skipped: run bench/bench_init_from_gtf.py --keep first ({options.annot} missing)")
        return
    results = OUT / f"reads_{options.reads}"
    if not (results / "observed.parquet").exists():
        print(f"writing {options.reads} observed reads to {results} ...", file=sys.stderr)
        write_results_directory(options.annot, results, options.reads)
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=OUT) as work:
        whitelist = pathlib.Path(work) / "whitelist.csv"
        models = write_whitelist(results, whitelist)
        samples = {(path, threads): [] for path in ("default", "em") for threads in options.threads}
        for _ in range(options.runs):
            for threads in options.threads:
                for path in ("default", "em"):
                    samples[(path, threads)].append(
                        measure(options.annot, results, whitelist, threads, path, work))
    median = lambda runs, key: statistics.median(r[key] for r in runs)  # noqa: E731
    print(f"{options.reads:,} observed reads, {models:,} whitelisted models with reads; medians of {options.runs}:")
    for (path, threads), runs in samples.items():
        seconds = median(runs, "seconds")
        above = median(runs, "peak") - median(runs, "loaded_rss")
        detail = ""
        if path == "default":
            passes = sorted({n for r in runs for n in r["passes"]})
            split = ", ".join(f"pass {n} {statistics.median(r['passes'][n] for r in runs if n in r['passes']):.2f} s"
                              for n in passes)
            detail = f" (chains {median(runs, 'chains'):.2f} s, {split}; removed per pass {runs[0]['removed']})"
        print(f"  {path} path, {threads} workers: {seconds:.2f} s{detail}; {seconds / options.reads * 1e6:.2f} s per "
              f"million reads; peak {above / 2**20:.0f} MiB above the loaded database = "
              f"{above / options.reads:.1f} bytes per read", flush=True)


if __name__ == "__main__":
    main()
