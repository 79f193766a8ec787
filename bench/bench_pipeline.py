"""The whole road a user takes, from the BAM to the reports, against StringTie2.

On the BAMs and generated genome of `bench_run_scale.py` (simulated reads over
the genome-scale annotation of `bench_init_from_gtf.py --keep`, read only),
per size:

1. `QuilvaneEngine.run` with the genome, `clustering` and `detect_fusions` on,
   8 threads (a fresh process: interpreter, index load, run);
2. in a second fresh process, over its results: `post_load_db`, then in order
   `post_hyper_fits`, `post_split_annotated_forms`, `post_filter` (defaults,
   then with an admission model of 500 depth-6 trees into a second
   whitelist), `post_reclaim_annotated_records`, `post_hypergraph`,
   `post_abundance`, `post_summarize`, `post_gtf`, `post_read_annot` (Parquet
   only, then with the text tables split under the whitelist),
   `post_prune_clusters` and `post_fusions` (the genome for the paralog tests,
   the BAM as rescue BAM); the steps after the filter take the rules'
   whitelist, the road without a model;
3. `stringtie -L -G <annotation> -p 8` then `stringtie -e -G <its GTF> -p 8` on
   the same BAM: the road to models and counts a user would otherwise take.

The engine and StringTie2 alternate per run. Reported per size (medians over
the runs): the run's wall time and its peak beyond the loaded index per BAM
record; each step's wall time and its peak beyond the loaded database (the
kernel's high-water mark, reset before the step) per BAM record, and beside it
that peak over the process's resident size when the step began (freed memory
the allocator keeps stays resident from step to step); the post
chain's sum, the whole road (both processes' wall times), StringTie2's two
calls and their sum, and the ratio of the roads.

`--keep-outputs DIR` copies every table and text file the road wrote to
DIR/<records>/ (for comparing builds: `--compare A B` then lists the files that
differ between two such directories, Parquet files by their contents).

Usage: PYTHONPATH=<build dir> python bench/bench_pipeline.py [--records 2000000 20000000] [--runs 1]
       [--no-stringtie] [--keep-outputs DIR] [--compare A B]
"""
import argparse
import filecmp
import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from bench_run_scale import OUT, SOURCE, load_transcripts, simulate, write_genome  # noqa: E402
from bench_support import PeakMemory  # noqa: E402

WORK = HERE / "out" / "pipeline"
# The admission features the model's trees split on (the model's own list).
FEATURES = [
    "n_exons", "length", "reads", "frac_a_eligible", "passes_read_gates", "utr_or_intergenic_tss",
    "phased_end_reads", "exact_junction_reads", "j_min_support", "j_min_novel_support", "n_novel_junctions",
    "w_fit", "w_exact", "w_full", "w_unique", "fanout", "em_reads", "em_frac", "full_share", "exact_share",
    "unique_share", "rel_share", "rel_reads", "rel_diff", "n_containers", "tss_cl", "tes_cl", "supported", "ip",
    "tailed", "shifted", "read_len", "five_iqr", "three_iqr", "gene_reads", "gene_max", "gene_cands",
    "gene_share", "gene_rank", "chain_n", "chain_rank", "chain_share", "chain_reported"]
THRESHOLDS = [0.05, 0.2, 0.5, 0.8, 1.5, 3.0, 5.0, 10.0, 30.0, 100.0, 1000.0]


def write_admission_model(path):
    """500 full depth-6 trees with random splits and small leaf values."""
    rng = random.Random(500)
    inner, nodes = 63, 127
    trees = []
    for _ in range(500):
        trees.append({
            "feature": [rng.randrange(len(FEATURES)) if i < inner else 0 for i in range(nodes)],
            "threshold": [rng.choice(THRESHOLDS) if i < inner else 0.0 for i in range(nodes)],
            "left": [2 * i + 1 if i < inner else 0 for i in range(nodes)],
            "right": [2 * i + 2 if i < inner else 0 for i in range(nodes)],
            "missing_left": [rng.randrange(2) if i < inner else 0 for i in range(nodes)],
            "leaf": [0 if i < inner else 1 for i in range(nodes)],
            "value": [0.0 if i < inner else round(rng.gauss(0, 0.02), 5) for i in range(nodes)]})
    model = {"format": "quilvane-admission-trees-1", "features": FEATURES, "baseline": 0.3, "trees": trees}
    path.write_text(json.dumps(model))


RUN = """
import json, sys, time
import quilvane_core
def status(key):
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
annot, out, bam, genome = sys.argv[1:5]
config = {"threads": 8, "genome_fasta": genome, "clustering": True, "detect_fusions": True}
engine = quilvane_core.QuilvaneEngine(annot, config, out)
loaded = status("VmRSS:")
started = time.perf_counter()
engine.run([(bam, "sample")])
print(json.dumps({"loaded": loaded, "run": time.perf_counter() - started, "peak": status("VmHWM:")}))
"""

CHAIN = """
import json, os, sys, time
import quilvane_core as qc
annot, results, out, bam, genome, model = sys.argv[1:7]
def status(key):
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as handle:
            handle.write("5")
    except OSError:
        pass
figures = {}
started = time.perf_counter()
db = qc.post_load_db(annot, results)
figures["post_load_db"] = {"seconds": time.perf_counter() - started, "peak": 0}
loaded = status("VmRSS:")
def step(name, call):
    reset_peak()
    before = status("VmRSS:")
    began = time.perf_counter()
    value = call()
    figures[name] = {"seconds": time.perf_counter() - began, "peak": status("VmHWM:") - loaded,
                     "own": status("VmHWM:") - before}
    return value
prefix = os.path.join(out, "sample")
whitelist = os.path.join(out, "whitelist.csv")
step("post_hyper_fits", lambda: qc.post_hyper_fits(db, os.path.join(out, "fits.parquet")))
step("post_split_annotated_forms", lambda: qc.post_split_annotated_forms(db))
step("post_filter", lambda: qc.post_filter(db, whitelist))
step("post_filter (admission)", lambda: qc.post_filter(db, os.path.join(out, "whitelist_admission.csv"),
                                                       admission_model=model))
step("post_reclaim_annotated_records", lambda: qc.post_reclaim_annotated_records(db, whitelist))
step("post_hypergraph", lambda: qc.post_hypergraph(db, prefix, whitelist_file=whitelist))
step("post_abundance", lambda: qc.post_abundance(db, prefix, "GRCh38", whitelist_file=whitelist))
step("post_summarize", lambda: qc.post_summarize(db, prefix))
step("post_gtf", lambda: qc.post_gtf(db, prefix, "GRCh38", whitelist_file=whitelist))
step("post_read_annot (Parquet)", lambda: qc.post_read_annot(db, prefix + "_parquet", "GRCh38",
                                                             whitelist_file=whitelist, emit_tsv=False))
step("post_read_annot (text)", lambda: qc.post_read_annot(db, prefix, "GRCh38", whitelist_file=whitelist,
                                                          split_unsupported=True))
step("post_prune_clusters", lambda: qc.post_prune_clusters(db, whitelist))
step("post_fusions", lambda: qc.post_fusions(db, prefix, genome_fasta=genome, rescue_bams=[("sample", bam)]))
qc.post_free_db(db)
print(json.dumps({"loaded": loaded, "steps": figures}))
"""


def run_road(annot, bam, genome, model, work):
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    results = work / "results"
    reports = work / "reports"
    reports.mkdir()
    figures = {}
    for name, script, argv in (
            ("run", RUN, [annot, results, bam, genome]),
            ("chain", CHAIN, [annot, results, reports, bam, genome, model])):
        started = time.perf_counter()
        done = subprocess.run([sys.executable, "-c", script, *map(str, argv)], capture_output=True, text=True)
        wall = time.perf_counter() - started
        (work / f"{name}.log").write_text(done.stderr)
        if done.returncode != 0:
            sys.exit(f"{name} failed:\n{done.stderr[-3000:]}")
        figures[name] = json.loads(done.stdout.strip().splitlines()[-1])
        figures[name]["wall"] = wall
    return figures


def run_stringtie(gtf, bam, work):
    figures = {}
    models = work / "stringtie.gtf"
    for name, argv in (("-L -G", ["-L", "-G", str(gtf), "-o", str(models)]),
                       ("-e -G", ["-e", "-G", str(models), "-o", str(work / "stringtie_e.gtf")])):
        started = time.perf_counter()
        process = subprocess.Popen(["stringtie", *argv, "-p", "8", str(bam)], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        with PeakMemory([process.pid]) as peak:
            _, stderr = process.communicate()
        if process.returncode != 0:
            sys.exit(f"stringtie {name} failed:\n{stderr[-3000:]}")
        figures[name] = {"wall": time.perf_counter() - started, "peak": peak.peak_kb * 1024}
    return figures


def keep_outputs(work, target):
    """Every table and text file of the road, by its path under `work`."""
    shutil.rmtree(target, ignore_errors=True)
    for path in sorted(work.rglob("*")):
        if path.is_file() and "stringtie" not in path.name and path.suffix != ".log":
            copy = target / path.relative_to(work)
            copy.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, copy)


def compare(first, second):
    import pyarrow.parquet as pq
    names = sorted({p.relative_to(first) for p in first.rglob("*") if p.is_file()}
                   | {p.relative_to(second) for p in second.rglob("*") if p.is_file()})
    differ = 0
    for name in names:
        a, b = first / name, second / name
        if not a.exists() or not b.exists():
            print(f"only in one: {name}")
            differ += 1
        elif not filecmp.cmp(a, b, shallow=False):
            same = name.suffix == ".parquet" and pq.read_table(a).equals(pq.read_table(b))
            print(f"{'same contents, other bytes' if same else 'differs'}: {name}")
            differ += not same
    print(f"{len(names)} files, {differ} differ")
    return differ


def median(values):
    return statistics.median(values) if values else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, nargs="+", default=[2_000_000])
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--no-stringtie", action="store_true")
    parser.add_argument("--keep-outputs", type=pathlib.Path)
    parser.add_argument("--compare", type=pathlib.Path, nargs=2)
    args = parser.parse_args()
    if args.compare:
        sys.exit(1 if compare(*args.compare) else 0)
    gtf = SOURCE / "genome_scale.gtf"
    annot = SOURCE / "index"
    if not gtf.exists() or not annot.exists() or shutil.which("samtools") is None:
        print("bench_pipeline: skipped: needs the genome-scale annotation and samtools")
        return
    OUT.mkdir(parents=True, exist_ok=True)
    WORK.mkdir(parents=True, exist_ok=True)
    transcripts = load_transcripts(gtf)
    genome = OUT / "genome.fa"
    if not genome.exists():
        write_genome(transcripts, genome)
    model = WORK / "admission_500.json"
    if not model.exists():
        write_admission_model(model)
    stringtie = not args.no_stringtie and shutil.which("stringtie") is not None
    for records in args.records:
        bam = OUT / f"reads_{records}.genome_bases.bam"
        if not pathlib.Path(f"{bam}.bai").exists():
            started = time.perf_counter()
            simulate(transcripts, records, bam)
            print(f"simulated {records} records in {time.perf_counter() - started:.0f} s", flush=True)
        work = WORK / str(records)
        roads, peers = [], []
        for _ in range(args.runs):
            roads.append(run_road(annot, bam, genome, model, work))
            if args.keep_outputs:
                keep_outputs(work, args.keep_outputs / str(records))
            if stringtie:
                peers.append(run_stringtie(gtf, bam, work))
        per = records / 1.0
        run_wall = median([r["run"]["wall"] for r in roads])
        print(f"{records:,} records, the genome road (clustering, detect_fusions on), 8 threads:")
        print(f"  {'run (process)':<32} {run_wall:8.1f} s  run alone {median([r['run']['run'] for r in roads]):.1f} s, "
              f"peak {median([(r['run']['peak'] - r['run']['loaded']) / per for r in roads]):.0f} B/record beyond "
              f"the index ({median([r['run']['loaded'] for r in roads]) / 2**30:.2f} GiB)")
        steps = list(roads[0]["chain"]["steps"])
        chain_sum = 0.0
        for name in steps:
            seconds = median([r["chain"]["steps"][name]["seconds"] for r in roads])
            peak = median([r["chain"]["steps"][name]["peak"] for r in roads])
            own = median([r["chain"]["steps"][name].get("own", 0) for r in roads])
            chain_sum += seconds
            print(f"  {name:<32} {seconds:8.1f} s  peak {peak / per:6.0f} B/record ({peak / 2**30:.2f} GiB) "
                  f"beyond the database, {own / 2**30:.2f} GiB over the step's start")
        chain_wall = median([r["chain"]["wall"] for r in roads])
        total = run_wall + chain_wall
        print(f"  {'post steps (sum)':<32} {chain_sum:8.1f} s  = {chain_sum / run_wall:.2f}x the run process; "
              f"database {median([r['chain']['loaded'] for r in roads]) / 2**30:.2f} GiB resident")
        print(f"  {'whole road (both processes)':<32} {total:8.1f} s")
        if peers:
            st = {name: median([p[name]["wall"] for p in peers]) for name in peers[0]}
            st_peak = max(p[name]["peak"] for p in peers for name in p)
            st_total = sum(st.values())
            print(f"  stringtie " + ", ".join(f"{name} {seconds:.1f} s" for name, seconds in st.items())
                  + f": {st_total:.1f} s, peak {st_peak / 2**30:.2f} GiB; whole road / stringtie "
                  f"{total / st_total:.2f}, run / stringtie -L {run_wall / st['-L -G']:.2f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
