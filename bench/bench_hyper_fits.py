"""post_hyper_fits on a genome-scale run: wall time, memory and stage split
per pool size.

Usage: PYTHONPATH=<dir holding quilvane_core> python3 bench/bench_hyper_fits.py [--reads 20000000]
       [--threads 1 2 8] [--runs 3]

Needs the annotation directory of `bench_init_from_gtf.py --keep` and uses
the results directory that `bench_post_db.py` generates (written here when
missing, with the same generator). Each measurement is a fresh process that
sizes the worker pool through its first engine, loads the run database and
calls `post_hyper_fits`; pool sizes alternate and the medians are reported:
the call's wall time, reads per second end to end, the stage split from the
step's debug records (chains, classes, fits, tables), and the process's
peak resident size (the kernel's high-water mark) beyond its resident size
after the load, in bytes per observed read.
"""
import argparse
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_post_db import ANNOT, OUT, write_results_directory  # noqa: E402
from bench_support import step_script  # noqa: E402

MEASURE = step_script("""
annot, results, out, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
quilvane_core.QuilvaneEngine(annot, {"threads": threads, "verbosity": 2}, out + ".engine")
handle, loaded_rss = load_database(annot, results)
loaded_peak = status("VmHWM:")
began = time.perf_counter()
counts = quilvane_core.post_hyper_fits(handle, out)
seconds = time.perf_counter() - began
print(json.dumps({"seconds": seconds, "loaded_rss": loaded_rss, "loaded_peak": loaded_peak,
                  "peak": status("VmHWM:"), "counts": counts}))
""")

STAGES = [
    ("chains", r"chains of \d+ reads \(\d+ distinct\) read in (\d+) ms"),
    ("classes", r"read classes in (\d+) ms"),
    ("fits", r"fits in (\d+) ms"),
    ("tables", r"tables written in (\d+) ms"),
]


def measure(annot, results, threads, work):
    out = os.path.join(work, f"fits_{threads}.parquet")
    done = subprocess.run([sys.executable, "-c", MEASURE, str(annot), str(results), out, str(threads)],
                          capture_output=True, text=True, check=True)
    sample = json.loads(done.stdout.strip().splitlines()[-1])
    for name, pattern in STAGES:
        found = re.search(pattern, done.stderr)
        sample[name] = int(found.group(1)) / 1000 if found else float("nan")
    return sample


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, default=20_000_000)
    parser.add_argument("--threads", type=int, nargs="*", default=[1, 2, 8])
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    if not (ANNOT / "hyperedges.parquet").exists():
        print(f"bench_hyper_fits: skipped: run bench/bench_init_from_gtf.py --keep first ({ANNOT} missing)")
        return
    results = OUT / f"reads_{options.reads}"
    if not (results / "observed.parquet").exists():
        print(f"writing {options.reads} observed reads to {results} ...", file=sys.stderr)
        write_results_directory(ANNOT, results, options.reads)
    samples = {threads: [] for threads in options.threads}
    with tempfile.TemporaryDirectory(dir=OUT) as work:
        for _ in range(options.runs):
            for threads in options.threads:
                samples[threads].append(measure(ANNOT, results, threads, work))
    median = lambda runs, key: statistics.median(r[key] for r in runs)  # noqa: E731
    counts = samples[options.threads[0]][0]["counts"]
    print(f"{options.reads:,} observed reads: {counts[0]:,} read classes, {counts[1]:,} fits, "
          f"{counts[2]:,} classes with a fit; medians of {options.runs}:")
    for threads, runs in samples.items():
        seconds = median(runs, "seconds")
        above = median(runs, "peak") - median(runs, "loaded_rss")
        split = ", ".join(f"{name} {median(runs, name):.2f} s" for name, _ in STAGES)
        print(f"  {threads} workers: {seconds:.2f} s ({options.reads / seconds / 1e6:.2f} M reads/s; {split}); "
              f"peak {above / 2**20:.0f} MiB above the loaded database = {above / options.reads:.1f} bytes per read",
              flush=True)


if __name__ == "__main__":
    main()
