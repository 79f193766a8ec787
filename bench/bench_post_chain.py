"""The post chain of a run database, step by step, build against build.

Usage: python3 bench/bench_post_chain.py --build LABEL=PYTHON [--build LABEL=PYTHON ...]
       [--annot DIR] [--results DIR] [--reads 2000000] [--runs 7] [--keep-outputs DIR]

Each `--build` names a Python interpreter that imports the quilvane_core to
time (the venv a build was installed into). The annotation directory is that
of `bench_init_from_gtf.py --keep` (bench/out/init_from_gtf/index); the
results directory is either `--results` (a run's, read only) or the one
`write_results_directory` of bench_post_db.py generates for `--reads` reads
(bench/out/post_db/reads_N, made when missing).

Each measurement is a fresh process of one build that loads the database and
calls in order `post_hyper_fits`, `post_filter`, `post_abundance`, `post_gtf`
and `post_read_annot` (Parquet and text tables, under the filter's
whitelist), writing into a folder of its own. Builds alternate within each
repeat, and the order of the builds turns round from one repeat to the next,
so that both meet the same load. Per step: the wall time and the process's
CPU time (user and system, every thread), medians over the repeats, and the
ratio of each build to the first one, with the range of the per-repeat
ratios; per build, the process's peak resident size and that over the reads
of observed.parquet. With `--keep-outputs` the outputs of each build's last repeat are
kept under DIR/LABEL and compared: text files byte for byte, Parquet files by
contents.
"""
import argparse
import filecmp
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_post_db import ANNOT, OUT, generated_results  # noqa: E402

STEPS = ["post_load_db", "post_hyper_fits", "post_filter", "post_abundance", "post_gtf", "post_read_annot"]

CHAIN = """
import json, os, resource, sys, time
import quilvane_core as qc
annot, results, out = sys.argv[1:4]
figures = {}
def step(name, call):
    cpu = resource.getrusage(resource.RUSAGE_SELF)
    began = time.perf_counter()
    value = call()
    wall = time.perf_counter() - began
    after = resource.getrusage(resource.RUSAGE_SELF)
    figures[name] = {"wall": wall, "cpu": (after.ru_utime - cpu.ru_utime) + (after.ru_stime - cpu.ru_stime)}
    return value
db = step("post_load_db", lambda: qc.post_load_db(annot, results))
prefix = os.path.join(out, "sample")
whitelist = os.path.join(out, "whitelist.csv")
step("post_hyper_fits", lambda: qc.post_hyper_fits(db, os.path.join(out, "fits.parquet")))
step("post_filter", lambda: qc.post_filter(db, whitelist))
step("post_abundance", lambda: qc.post_abundance(db, prefix, "GRCh38", whitelist_file=whitelist))
step("post_gtf", lambda: qc.post_gtf(db, prefix, "GRCh38", whitelist_file=whitelist))
step("post_read_annot", lambda: qc.post_read_annot(db, prefix, "GRCh38", whitelist_file=whitelist,
                                                   split_unsupported=True))
qc.post_free_db(db)
figures["peak_bytes"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps(figures))
"""


def measure(python, annot, results, out):
    done = subprocess.run([python, "-c", CHAIN, str(annot), str(results), str(out)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{python}: {done.stderr[-3000:]}")
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    figures["chain"] = {key: sum(figures[s][key] for s in STEPS) for key in ("wall", "cpu")}
    return figures


def same_parquet(a, b):
    import pyarrow.parquet as pq
    return pq.read_table(a).equals(pq.read_table(b))


def compare(first, other):
    """The files that differ between two output folders (Parquet by contents)."""
    names = sorted({p.relative_to(first) for p in first.rglob("*") if p.is_file()} |
                   {p.relative_to(other) for p in other.rglob("*") if p.is_file()})
    differ = []
    for name in names:
        a, b = first / name, other / name
        if not a.exists() or not b.exists():
            differ.append(str(name))
        elif name.suffix == ".parquet":
            if not same_parquet(a, b):
                differ.append(str(name))
        elif not filecmp.cmp(a, b, shallow=False):
            differ.append(str(name))
    return len(names), differ


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True, help="LABEL=PYTHON; the first is the reference")
    parser.add_argument("--annot", type=pathlib.Path, default=ANNOT)
    parser.add_argument("--results", type=pathlib.Path)
    parser.add_argument("--reads", type=int, default=2_000_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--keep-outputs", type=pathlib.Path)
    options = parser.parse_args()
    builds = [tuple(item.split("=", 1)) for item in options.build]
    if not (options.annot / "hyperedges.parquet").exists():
        print(f"bench_post_chain: skipped: run bench/bench_init_from_gtf.py --keep first ({options.annot} missing)")
        return
    results = options.results or generated_results(options.annot, options.reads)
    samples = {label: [] for label, _ in builds}
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=OUT) as work:
        for run in range(options.runs):
            order = builds if run % 2 == 0 else builds[::-1]
            for label, python in order:
                out = pathlib.Path(work) / label
                shutil.rmtree(out, ignore_errors=True)
                out.mkdir()
                figures = measure(python, options.annot, results, out)
                samples[label].append(figures)
                walls = ", ".join(f"{s} {figures[s]['wall']:.2f}" for s in STEPS + ["chain"])
                print(f"run {run + 1} {label}: {walls}", file=sys.stderr, flush=True)
                if options.keep_outputs and run == options.runs - 1:
                    kept = options.keep_outputs / label
                    shutil.rmtree(kept, ignore_errors=True)
                    shutil.copytree(out, kept)
    reference = builds[0][0]
    print(f"{results}: medians of {options.runs} fresh processes per build, builds alternating; "
          f"wall s (CPU s), ratio to {reference} [range of the per-repeat ratios]")
    for step in STEPS + ["chain"]:
        cells = []
        for label, _ in builds:
            runs = samples[label]
            wall = statistics.median(r[step]["wall"] for r in runs)
            cpu = statistics.median(r[step]["cpu"] for r in runs)
            cell = f"{label} {wall:.2f} ({cpu:.2f})"
            if label != reference:
                base = samples[reference]
                ratios = [r[step]["wall"] / b[step]["wall"] for r, b in zip(runs, base) if b[step]["wall"] > 0]
                base_wall = statistics.median(b[step]["wall"] for b in base)
                base_cpu = statistics.median(b[step]["cpu"] for b in base)
                if ratios and base_wall > 0:
                    cell += (f" = {wall / base_wall:.2f}x wall, {cpu / max(base_cpu, 1e-9):.2f}x CPU "
                             f"[{min(ratios):.2f}-{max(ratios):.2f}]")
            cells.append(cell)
        print(f"  {step}: " + "; ".join(cells))
    import pyarrow.parquet as pq
    reads = pq.ParquetFile(results / "observed.parquet").metadata.num_rows
    for label, _ in builds:
        peak = statistics.median(r["peak_bytes"] for r in samples[label])
        print(f"  peak resident size {label}: {peak / 2**20:.0f} MiB, {peak / max(reads, 1):.0f} B per read "
              f"({reads} reads)")
    if options.keep_outputs:
        first = options.keep_outputs / reference
        for label, _ in builds[1:]:
            total, differ = compare(first, options.keep_outputs / label)
            print(f"outputs {label} against {reference}: {total} files, {len(differ)} differ {differ}")


if __name__ == "__main__":
    main()
