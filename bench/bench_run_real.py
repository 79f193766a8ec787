"""QuilvaneEngine.run on real noisy reads: how the run's peak grows per read.

Real ONT cDNA reads: the SIRV E0 set (83,591 reads on the seven SIRV
contigs, coordinate-sorted BAM, its genome and annotation; by default unpacked
from the Debian package pinfish-examples as bench_run.py does, else `--data
DIR` holding e0.bam, annotation.gtf, genome.fa and genome.fa.fai). Each size
is that BAM copied N times with the read names made unique per copy
("<name>#<copy>"), every record followed by its copies so that the
file stays coordinate-sorted (cached under bench/out/run_real/). The engine
runs with `min_identity` 0 (every read annotated) and 8 threads, without a
genome and with it (`genome_fasta`), each run a fresh process (interpreter,
index load, run), roads alternating. Reported per road and size: wall time,
run time, peak resident size (the kernel's high-water mark), the peak beyond
the resident size once the engine is built, per read; and between the two
smallest sizes the growth of that peak per added read; beside them
`stringtie -L -G -p 8` on the same BAM and annotation, and the time ratio.

Usage: PYTHONPATH=<build dir> python bench/bench_run_real.py [--copies 10 20] [--runs 1] [--threads 8]
       [--roads plain genome] [--env NAME=VALUE ...] [--keep-out] [--no-stringtie] [--data DIR]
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

import bench_run
from bench_run_scale import run_stringtie

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out" / "run_real"

ENGINE = """
import json, sys, time
import quilvane_core
def status(key):
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
annot, out, bam, genome, threads = sys.argv[1:6]
config = {"threads": int(threads), "min_identity": 0.0}
if genome:
    config["genome_fasta"] = genome
engine = quilvane_core.QuilvaneEngine(annot, config, out)
loaded = status("VmRSS:")
started = time.perf_counter()
engine.run([(bam, "sample")])
print(json.dumps({"loaded": loaded, "run": time.perf_counter() - started, "peak": status("VmHWM:")}))
"""


def copied_bam(source, copies):
    """The source BAM with every record followed by copies-1 renamed copies."""
    bam = OUT / f"e0_x{copies}.bam"
    if pathlib.Path(f"{bam}.bai").exists():
        return bam
    partial = OUT / f"e0_x{copies}.partial.bam"
    view = subprocess.Popen(["samtools", "view", "-h", str(source)], stdout=subprocess.PIPE)
    script = ('BEGIN{OFS="\\t"} /^@/{print; next} '
              '{name=$1; for (i = 0; i < n; i++) {$1 = name "#" i; print}}')
    awk = subprocess.Popen(["awk", "-v", f"n={copies}", script], stdin=view.stdout, stdout=subprocess.PIPE)
    view.stdout.close()
    write = subprocess.Popen(["samtools", "view", "-@4", "-b", "-o", str(partial), "-"], stdin=awk.stdout)
    awk.stdout.close()
    if write.wait() != 0 or awk.wait() != 0 or view.wait() != 0:
        sys.exit("copying the BAM failed")
    os.replace(partial, bam)
    subprocess.run(["samtools", "index", str(bam)], check=True)
    return bam


def annotation_dir(gtf):
    annot = OUT / "annot"
    if not (annot / "done").exists():
        import quilvane_core
        shutil.rmtree(annot, ignore_errors=True)
        quilvane_core.init_from_gtf(str(gtf), "SIRV", "gencode", str(annot))
        (annot / "done").write_text("")
    return annot


def run_engine(annot, bam, out, env, genome, threads):
    shutil.rmtree(out, ignore_errors=True)
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", ENGINE, str(annot), str(out), str(bam), str(genome or ""),
                           str(threads)], capture_output=True, text=True, env=env)
    wall = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(done.stderr[-3000:])
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    figures["wall"] = wall
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", type=pathlib.Path, default=None, metavar="DIR",
                        help="folder of the SIRV E0 set holding e0.bam (coordinate-sorted), annotation.gtf, "
                             "genome.fa and genome.fa.fai (default: unpacked from the Debian package "
                             "pinfish-examples)")
    parser.add_argument("--copies", type=int, nargs="+", default=[10, 20])
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--roads", nargs="+", default=["plain", "genome"], choices=["plain", "genome"])
    parser.add_argument("--env", nargs="*", default=[])
    parser.add_argument("--keep-out", action="store_true", help="keep each road's results directory")
    parser.add_argument("--no-stringtie", action="store_true")
    args = parser.parse_args()
    if shutil.which("samtools") is None:
        print("bench_run_real: skipped: needs samtools")
        return
    if args.data is not None:
        source, gtf, genome_fa = args.data / "e0.bam", args.data / "annotation.gtf", args.data / "genome.fa"
    elif (bench_run.DATA / "sirv_e0_sorted.bam.gz").exists():
        source, gtf, _, genome_fa = bench_run.prepare()  # unpacked from the Debian package
    else:
        source = None
    if source is None or not source.exists():
        print("bench_run_real: skipped: needs the SIRV E0 data and samtools")
        return
    OUT.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ)
    for item in args.env:
        name, value = item.split("=", 1)
        env[name] = value
    annot = annotation_dir(gtf)
    reads = int(subprocess.run(["samtools", "view", "-c", str(source)], capture_output=True, text=True,
                               check=True).stdout)
    bams = {copies: copied_bam(source, copies) for copies in args.copies}
    figures = {}
    for copies in args.copies:
        runs = {road: [] for road in args.roads}
        stringtie = []
        for _ in range(args.runs):
            for road in args.roads:
                genome = genome_fa if road == "genome" else None
                out = OUT / (f"out_{road}_x{copies}" if args.keep_out else "out")
                runs[road].append(run_engine(annot, bams[copies], out, env, genome, args.threads))
            if not args.no_stringtie and shutil.which("stringtie"):
                stringtie.append(run_stringtie(gtf, bams[copies], OUT / "stringtie.gtf"))
        st_wall = statistics.median(s["wall"] for s in stringtie) if stringtie else None
        if stringtie:
            print(f"{copies} copies, stringtie -L -G: wall {st_wall:.1f} s, "
                  f"peak {statistics.median(s['peak'] for s in stringtie) / 2**30:.2f} GiB", flush=True)
        for road, done in runs.items():
            records = reads * copies
            beyond = statistics.median(e["peak"] - e["loaded"] for e in done)
            figures[(road, copies)] = (records, beyond)
            print(f"{copies} copies ({records} records), {road}: wall {statistics.median(e['wall'] for e in done):.1f} s "
                  f"(run {statistics.median(e['run'] for e in done):.1f} s), "
                  f"peak {statistics.median(e['peak'] for e in done) / 2**30:.2f} GiB, "
                  f"engine alone {done[0]['loaded'] / 2**20:.0f} MiB, "
                  f"beyond it {beyond / 2**20:.0f} MiB = {beyond / records:.0f} B/record"
                  + (f"; time ratio to stringtie {statistics.median(e['wall'] for e in done) / st_wall:.2f}"
                     if st_wall else ""), flush=True)
    sizes = sorted(args.copies)
    for road in args.roads:
        for small, large in zip(sizes, sizes[1:]):
            (r0, b0), (r1, b1) = figures[(road, small)], figures[(road, large)]
            print(f"{road}: growth from {small} to {large} copies {(b1 - b0) / (r1 - r0):.0f} B per added record")


if __name__ == "__main__":
    main()
