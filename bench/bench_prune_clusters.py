"""post_prune_clusters over a cluster directory of many per-sample BEDs, as a
run with a dataset per cell barcode leaves (two BEDs per dataset).

Usage: PYTHONPATH=<dir holding quilvane_core> python3 bench/bench_prune_clusters.py
       [--beds 1002 10002] [--runs 3]

Needs the example run of `make example` (example_out/): its annotation,
results and cluster directory are copied together under
bench/out/prune_clusters/ at each start, so that the results and the
clusters are of one run whatever `make example` ran since, and the cluster
directory's sample/ folder is filled with copies of its per-sample BEDs until
the directory holds `--beds` BEDs (the two main ones included). Every
measurement is a fresh process that loads the run database (untimed) and
times one post_prune_clusters call with a whitelist of every model with
reads; the cluster directory is made afresh before each run, and runs of the
sizes alternate. Medians are reported with the per-BED time.
"""
import argparse
import json
import pathlib
import shutil
import statistics
import subprocess
import sys

import pyarrow.parquet as pq

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "example_out"
OUT = ROOT / "bench" / "out" / "prune_clusters"
# The example's cluster directory as copied with its results, each run's
# directory made from it.
CLUSTERS = OUT / "example_clusters"

MEASURE = """
import json, sys, time
import quilvane_core as q
annot, results, whitelist = sys.argv[1:4]
handle = q.post_load_db(annot, results)
began = time.perf_counter()
q.post_prune_clusters(handle, whitelist)
seconds = time.perf_counter() - began
q.post_free_db(handle)
print(json.dumps({"seconds": seconds}))
"""


def prepare():
    """The example's annotation, results and cluster directory under OUT,
    copied together so that they are of one run, with a whitelist."""
    if OUT.exists():
        shutil.rmtree(OUT)
    OUT.mkdir(parents=True)
    shutil.copytree(EXAMPLE / "annot", OUT / "annot")
    results = OUT / "results_quilvane_db"
    shutil.copytree(EXAMPLE / "results_quilvane_db", results)
    shutil.copytree(EXAMPLE / "results_TSS_TES_Clusters", CLUSTERS)
    whitelist = OUT / "whitelist.csv"
    ids = sorted(set(pq.read_table(results / "abundance.parquet", columns=["transcript_id"]).column(0).to_pylist()))
    whitelist.write_text("model,transcript_id\n" + "".join(f"m,{i}\n" for i in ids), encoding="utf-8")
    return OUT / "annot", results, whitelist


def make_clusters(beds):
    """The copied example's cluster directory with `beds` BEDs in all."""
    directory = OUT / "results_TSS_TES_Clusters"
    if directory.exists():
        shutil.rmtree(directory)
    shutil.copytree(CLUSTERS, directory)
    sample = directory / "sample"
    sample.mkdir(exist_ok=True)
    existing = sorted(sample.glob("*_t[se]s.bed"))
    texts = {kind: (directory / f"{kind}_clusters.bed").read_bytes() for kind in ("tss", "tes")}
    for path in existing:
        texts[path.name[-7:-4]] = path.read_bytes()
    count = 2 + len(existing)
    cell = 0
    while count < beds:
        for kind in ("tss", "tes"):
            if count < beds:
                (sample / f"cell{cell:06d}_{kind}.bed").write_bytes(texts[kind])
                count += 1
        cell += 1
    return directory


def measure(annot, results, whitelist):
    done = subprocess.run([sys.executable, "-c", MEASURE, str(annot), str(results), str(whitelist)],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])["seconds"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--beds", type=int, nargs="+", default=[1002, 10002])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not (EXAMPLE / "results_TSS_TES_Clusters").is_dir():
        sys.exit("example_out/ holds no cluster directory: run `make example` first")
    annot, results, whitelist = prepare()
    times = {beds: [] for beds in args.beds}
    for _ in range(args.runs):
        for beds in args.beds:
            make_clusters(beds)
            times[beds].append(measure(annot, results, whitelist))
    for beds in args.beds:
        median = statistics.median(times[beds])
        print(f"post_prune_clusters, {beds:,} BEDs: {median:.3f} s median of {args.runs} "
              f"({1e3 * median / beds:.3f} ms a BED; runs {', '.join(f'{t:.3f}' for t in times[beds])})")


if __name__ == "__main__":
    main()
