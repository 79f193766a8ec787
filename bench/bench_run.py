"""QuilvaneEngine.run, without and with a genome, against StringTie2 in
long-read mode.

Runs the engine (no genome: the sequential pass, every read classified) on the
SIRV E0 BAM of the Debian package pinfish-examples (84,102 records of ONT
cDNA reads) over the SIRV annotation, and `stringtie -L -G` on the same BAM
with the same annotation and threads. The engine also runs with the SIRV
genome (the threaded pass: strand evidence, all default corrections, batches
by read_window; the identity gate opened, min_identity 0, so that the same
reads are annotated), reported against the run without a genome. Each run is a fresh process; runs
alternate, and the medians are reported: wall time of the whole process
(interpreter start, index load and run for the engine), its peak memory
(largest resident size, sampled every 10 ms, and the kernel's maximum), the
ratio of both, and the engine's reads/s over the run alone at each thread
count. The engine's memory is also given beyond the loaded index (peak
during the run less the resident size after construction) against one
compact read record per observed read.

With --junctions, the engine with the genome runs with junction groups
(`junction_hmm`) on and off instead, the same medians and the "Junction
groups ready in" times of the runs with them are reported, and both against
StringTie2.

With --clustering the run with the genome also runs with TSS/TES clustering
switched on (end hints, clusters, the full-length filter, end variants and
the cluster directory), alternating with the run without it, and the ratio of
the two is reported.

Usage: python bench/bench_run.py [--threads 1 2 8] [--runs 3] [--junctions] [--clustering]
Skips (exit 0) when the SIRV data, samtools or stringtie is missing.
"""
import argparse
import json
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import time

from bench_support import PeakMemory

DATA = pathlib.Path("/usr/share/doc/pinfish-examples")
ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out" / "run"
COMPACT_READ_BYTES = 88  # sizeof(CompactRead) on x86-64


def skip(reason):
    print(f"bench_run: skipped: {reason}")
    sys.exit(0)


def prepare():
    OUT.mkdir(parents=True, exist_ok=True)
    bam = OUT / "sirv_e0.bam"
    gtf = OUT / "sirv.gtf"
    if not bam.exists():
        with open(bam, "wb") as out:
            subprocess.run(["zcat", str(DATA / "sirv_e0_sorted.bam.gz")], stdout=out, check=True)
        subprocess.run(["samtools", "index", str(bam)], check=True)
    if not gtf.exists():
        with open(gtf, "wb") as out:
            subprocess.run(["zcat", str(DATA / "SIRV_C_150601a.gtf.gz")], stdout=out, check=True)
    genome = OUT / "sirv.fasta"
    if not (OUT / "sirv.fasta.fai").exists():
        with open(genome, "wb") as out:
            subprocess.run(["zcat", str(DATA / "SIRV_150601a.fasta.gz")], stdout=out, check=True)
        subprocess.run(["samtools", "faidx", str(genome)], check=True)
    annot = OUT / "annot"
    if not (annot / "counters.json").exists():
        import quilvane_core
        quilvane_core.init_from_gtf(str(gtf), "sirv", "sirv", str(annot))
    return bam, gtf, annot, genome


def measured(command, stderr=subprocess.DEVNULL, **kwargs):
    """(wall seconds, peak KiB, stdout) of one process."""
    import os
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, text=True, **kwargs)
    with PeakMemory([process.pid]) as peak:
        stdout = process.stdout.read()
        _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{command[:2]} failed")
    return wall, max(peak.peak_kb, usage.ru_maxrss), stdout


ENGINE_SCRIPT = """
import json, sys, time
import quilvane_core
annot, bam, out, threads, genome = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
extra = json.loads(sys.argv[6]) if len(sys.argv) > 6 else {}
def rss_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
config = {"threads": threads}
if genome:
    # Identities come from MD strings rebuilt from the genome; at the default
    # 0.8 most of these older ONT reads fail that gate, so the gate is opened
    # for the same reads to be annotated as without a genome.
    config["genome_fasta"] = genome
    config["min_identity"] = 0.0
config.update(extra)
engine = quilvane_core.QuilvaneEngine(annot, config, out)
loaded_kb = rss_kb()
start = time.perf_counter()
engine.run([(bam, "sirv_e0")])
print(json.dumps({"run_seconds": time.perf_counter() - start, "loaded_kb": loaded_kb}))
"""


def run_engine(annot, bam, out, threads, genome="", extra=None, stderr=subprocess.DEVNULL):
    wall, peak_kb, stdout = measured([sys.executable, "-c", ENGINE_SCRIPT, str(annot), str(bam), str(out),
                                      str(threads), str(genome), json.dumps(extra or {})], stderr=stderr)
    facts = json.loads(stdout.strip().splitlines()[-1])
    return wall, peak_kb, facts["run_seconds"], facts["loaded_kb"]


READY = re.compile(r"Junction groups ready in ([\d.]+)s \(counting ([\d.]+)s, scoring ([\d.]+)s, fitting ([\d.]+)s\)")
DECIDED = re.compile(r"Junction groups: (\d+) read introns decided, (\d+) moved")
CONTESTED = re.compile(r"Junction groups: (\d+) contested of (\d+) distinct introns; pair-HMM ([^:]+):")


def bench_junctions(args, bam, gtf, annot, genome):
    """The engine with the genome, junction groups off and on, and StringTie2."""
    for threads in args.threads:
        off_runs, on_runs, ready_runs, stringtie_runs = [], [], [], []
        log = OUT / f"junctions_{threads}.log"
        for run in range(args.runs):
            off_runs.append(run_engine(annot, bam, OUT / f"results_genome_{threads}", threads, genome))
            with open(log, "w") as stderr:
                on_runs.append(run_engine(annot, bam, OUT / f"results_junctions_{threads}_quilvane_db", threads,
                                          genome, {"junction_hmm": True}, stderr=stderr))
            text = log.read_text()
            ready_runs.append([float(value) for value in READY.search(text).groups()])
            stringtie_runs.append(run_stringtie(gtf, bam, OUT / f"stringtie_{threads}.gtf", threads))
        median = lambda runs, i: statistics.median(r[i] for r in runs)  # noqa: E731
        off_wall, on_wall = median(off_runs, 0), median(on_runs, 0)
        off_run, on_run = median(off_runs, 2), median(on_runs, 2)
        st_wall = median(stringtie_runs, 0)
        ready = [statistics.median(r[i] for r in ready_runs) for i in range(4)]
        contested, distinct, source = CONTESTED.search(text).groups()
        decided, moved = DECIDED.search(text).groups()
        print(f"threads {threads}: junction groups on {on_wall:.2f} s (run {on_run:.2f} s), off {off_wall:.2f} s "
              f"(run {off_run:.2f} s): ratio wall {on_wall / off_wall:.2f}, run {on_run / off_run:.2f}; ready in "
              f"{ready[0]:.2f} s (counting {ready[1]:.2f}, scoring {ready[2]:.2f}, fitting {ready[3]:.2f}); "
              f"{contested} groups of {distinct} distinct introns, pair-HMM {source}, {decided} read introns "
              f"decided, {moved} moved; peak {median(on_runs, 1) / 1024:.0f} MiB vs {median(off_runs, 1) / 1024:.0f} "
              f"MiB; stringtie {st_wall:.2f} s: on/stringtie {on_wall / st_wall:.2f}, off/stringtie "
              f"{off_wall / st_wall:.2f}", flush=True)


def run_stringtie(gtf, bam, out, threads):
    wall, peak_kb, _ = measured(["stringtie", "-L", "-G", str(gtf), "-p", str(threads), "-o", str(out), str(bam)])
    return wall, peak_kb


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 8])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--junctions", action="store_true",
                        help="junction groups on against off, with the genome")
    parser.add_argument("--clustering", action="store_true",
                        help="also run with the genome and clustering on, against the same run without it")
    args = parser.parse_args()

    if not (DATA / "sirv_e0_sorted.bam.gz").exists() or not (DATA / "SIRV_C_150601a.gtf.gz").exists():
        skip(f"SIRV data not found under {DATA} (apt-get install pinfish-examples)")
    if not (DATA / "SIRV_150601a.fasta.gz").exists():
        skip(f"SIRV genome not found under {DATA} (apt-get install pinfish-examples)")
    for tool in ("samtools", "stringtie"):
        if shutil.which(tool) is None:
            skip(f"{tool} not found (apt-get install {tool})")
    import pyarrow.parquet as pq
    import quilvane_core  # noqa: F401  (fail early when the module is not importable)

    bam, gtf, annot, genome = prepare()
    print(f"BAM {bam} ; annotation {gtf} ; genome {genome} ; runs {args.runs}")
    if args.junctions:
        bench_junctions(args, bam, gtf, annot, genome)
        return
    for threads in args.threads:
        engine_runs, genome_runs, stringtie_runs, clustering_runs = [], [], [], []
        for run in range(args.runs):
            out = OUT / f"results_{threads}"
            engine_runs.append(run_engine(annot, bam, out, threads))
            genome_out = OUT / f"results_genome_{threads}"
            genome_runs.append(run_engine(annot, bam, genome_out, threads, genome))
            if args.clustering:
                clustering_out = OUT / f"results_clustering_{threads}"
                clustering_runs.append(run_engine(annot, bam, clustering_out, threads, genome, extra={"clustering": True}))
            stringtie_runs.append(run_stringtie(gtf, bam, OUT / f"stringtie_{threads}.gtf", threads))
        observed = pq.read_metadata(out / "observed.parquet").num_rows
        wall = statistics.median(r[0] for r in engine_runs)
        peak = statistics.median(r[1] for r in engine_runs)
        run_seconds = statistics.median(r[2] for r in engine_runs)
        beyond_index = statistics.median(r[1] - r[3] for r in engine_runs)
        st_wall = statistics.median(r[0] for r in stringtie_runs)
        st_peak = statistics.median(r[1] for r in stringtie_runs)
        compact_kib = observed * COMPACT_READ_BYTES / 1024
        print(f"threads {threads}: engine {wall:.2f} s (run {run_seconds:.2f} s, {observed / run_seconds:,.0f} reads/s, "
              f"{observed} observed reads), peak {peak / 1024:.0f} MiB ({beyond_index / 1024:.1f} MiB beyond the "
              f"loaded index = {beyond_index / compact_kib:.1f}x the compact reads' {compact_kib / 1024:.1f} MiB); "
              f"stringtie {st_wall:.2f} s, peak {st_peak / 1024:.0f} MiB; ratio wall {wall / st_wall:.2f}, "
              f"memory {peak / st_peak:.2f}", flush=True)
        genome_observed = pq.read_metadata(genome_out / "observed.parquet").num_rows
        genome_wall = statistics.median(r[0] for r in genome_runs)
        genome_run = statistics.median(r[2] for r in genome_runs)
        genome_peak = statistics.median(r[1] for r in genome_runs)
        print(f"threads {threads}: engine with genome {genome_wall:.2f} s (run {genome_run:.2f} s, "
              f"{genome_observed / genome_run:,.0f} reads/s, {genome_observed} observed reads), peak "
              f"{genome_peak / 1024:.0f} MiB; against no genome: wall {genome_wall / wall:.2f}, run "
              f"{genome_run / run_seconds:.2f}", flush=True)
        if args.clustering:
            kept = pq.read_metadata(clustering_out / "observed.parquet").num_rows
            clustering_wall = statistics.median(r[0] for r in clustering_runs)
            clustering_run = statistics.median(r[2] for r in clustering_runs)
            clustering_peak = statistics.median(r[1] for r in clustering_runs)
            print(f"threads {threads}: engine with genome and clustering {clustering_wall:.2f} s (run "
                  f"{clustering_run:.2f} s, {kept} observed reads), peak {clustering_peak / 1024:.0f} MiB; against "
                  f"clustering off: wall {clustering_wall / genome_wall:.2f}, run {clustering_run / genome_run:.2f}, "
                  f"memory {clustering_peak / genome_peak:.2f}; against stringtie: wall "
                  f"{clustering_wall / st_wall:.2f}", flush=True)


if __name__ == "__main__":
    main()
