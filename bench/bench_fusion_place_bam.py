"""Fusion part placement over the BAM of bench_fusions.py given as rescue BAM.

Usage: PYTHONPATH=<dir holding quilvane_core> python3 bench/bench_fusion_place_bam.py [--reads 2000000]
       [--threads 8] [--runs 3]; needs `samtools`.

Takes (or generates, through bench_fusions.py) the inputs under
bench/out/fusions/<reads>/, runs the engine once with the genome and
`detect_fusions`, then alternates, each in a fresh process: `post_fusions`
with the genome and the BAM as rescue BAM, and `samtools view -c -@<threads>`
of the same BAM. Reports medians: the wall seconds of the placement summary's
second line against samtools, the thread seconds that line gives, and
`post_fusions`' wall time as a share of the run's.
"""
import argparse
import json
import re
import statistics
import subprocess
import sys
import time

import bench_fusions

RUN_SCRIPT = """
import json, sys, time, quilvane_core
annot, bam, out, threads, genome = sys.argv[1:6]
engine = quilvane_core.QuilvaneEngine(annot, {"threads": int(threads), "genome_fasta": genome,
                                              "detect_fusions": True}, out)
start = time.perf_counter()
engine.run([(bam, "bench")])
print(json.dumps({"run_seconds": time.perf_counter() - start}))
"""

CALL_SCRIPT = """
import json, sys, time, quilvane_core
annot, results, prefix, threads, genome, bam = sys.argv[1:7]
quilvane_core.QuilvaneEngine(annot, {"threads": int(threads)}, prefix + "_engine")
handle = quilvane_core.post_load_db(annot, results)
start = time.perf_counter()
result = quilvane_core.post_fusions(handle, prefix, genome_fasta=genome, rescue_bams=[("bench", bam)])
seconds = time.perf_counter() - start
with open("/proc/self/status") as status:
    hwm = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(json.dumps({"seconds": seconds, "result": list(result), "peak_kb": hwm}))
"""

SECONDS = re.compile(r"own-locus alignments, ([0-9.]+) s \(thread seconds: searches ([0-9.]+), of which seeding "
                     r"([0-9.]+) and extensions ([0-9.]+), [0-9]+ flank tests; own locus ([0-9.]+)\)")


def fresh(script, *args):
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    facts = json.loads(done.stdout.strip().splitlines()[-1])
    facts["wall"] = time.perf_counter() - start
    facts["placement"] = [line[line.index("[Fusion]"):] for line in done.stderr.splitlines()
                          if "[Fusion] Placing" in line or "placed on another gene" in line]
    return facts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reads", type=int, default=2_000_000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    out = bench_fusions.ROOT / "bench" / "out" / "fusions" / str(args.reads)
    fasta, annot, bam = bench_fusions.build_inputs(out, args.reads)
    results = out / "results"
    run = fresh(RUN_SCRIPT, annot, bam, results, args.threads, fasta)
    calls, samtools = [], []
    for _ in range(args.runs):
        calls.append(fresh(CALL_SCRIPT, annot, results, out / "place", args.threads, fasta, bam))
        start = time.perf_counter()
        subprocess.run(["samtools", "view", "-c", f"-@{args.threads}", str(bam)], check=True, capture_output=True)
        samtools.append(time.perf_counter() - start)
    figures = [[float(x) for x in SECONDS.search("\n".join(c["placement"])).groups()] for c in calls]
    place = statistics.median(f[0] for f in figures)
    sam = statistics.median(samtools)
    call = statistics.median(c["seconds"] for c in calls)
    print("\n".join(calls[-1]["placement"]))
    print(f"reads {args.reads}, threads {args.threads}, runs {args.runs}, result {calls[-1]['result']}")
    print(f"placement {place:.0f} s (summary line, whole seconds) vs samtools view -c {sam:.2f} s: "
          f"{place / sam:.2f}x (aim <= 3.5x)")
    print("thread seconds: searches {:.0f}, seeding {:.0f}, extensions {:.0f}, own locus {:.0f}".format(
        *(statistics.median(f[i] for f in figures) for i in (1, 2, 3, 4))))
    print(f"post_fusions {call:.2f} s = {100 * call / run['wall']:.1f} % of the run's {run['wall']:.1f} s wall "
          f"(aim <= 40 %); process peak {statistics.median(c['peak_kb'] for c in calls) / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
