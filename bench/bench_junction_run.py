"""The run with junction groups (`junction_hmm`) on against off.

Two inputs, each with its genome: the SIRV E0 BAM over its annotation (from
--data DIR or $QUILVANE_SIRV_DIR holding genome.fa(.fai), annotation.gtf and
e0.bam, else unpacked from the Debian package pinfish-examples as bench_run.py
does; the annotation directory built once with init_from_gtf under
bench/out/junction_run/), and a BAM of bench_run_scale.py over the
genome-scale annotation of bench_init_from_gtf.py --keep with the generated
genome (read only). The engine runs with the genome (`min_identity` 0, so that
the reads' MD strings rebuilt from the genome gate nothing), 8 threads by
default, each run a fresh process; on and off alternate, and the medians of
the process's wall time and of `run` alone are reported with their ratio, the
peak beyond the resident size once the engine is built per BAM record (the
kernel's high-water mark), the
"Junction groups ready in" line of the runs with them and the load averages
before and after. By default it times the module this Python imports (the
one `make build` installs); with --build DIR ... each directory goes first on
PYTHONPATH and the builds are measured side by side (off and on of each, in
turn), for before/after figures under the same load. Every figure is labelled
with the module file the runs actually imported.

Usage: python bench/bench_junction_run.py [--sets sirv scale] [--runs 3] [--threads 8]
           [--records 2000000] [--build DIR ...] [--keep-outputs DIR] [--data DIR]
Runs over 2 GiB (the 2 M-read set) take /tmp/bench_big.lock around each run.
"""
import argparse
import fcntl
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_run  # noqa: E402
from bench_run_scale import OUT as SCALE_INPUTS, SOURCE as SCALE_SOURCE  # noqa: E402

ROOT = HERE.parent
OUT = ROOT / "bench" / "out" / "junction_run"

ENGINE = """
import json, sys, time
import quilvane_core
def status(key):
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
annot, bam, out, genome, threads, hmm = sys.argv[1:7]
config = {"threads": int(threads), "genome_fasta": genome, "min_identity": 0.0, "junction_hmm": hmm == "1"}
engine = quilvane_core.QuilvaneEngine(annot, config, out)
built = status("VmRSS:")
start = time.perf_counter()
engine.run([(bam, "sample")])
print(json.dumps({"run_seconds": time.perf_counter() - start, "beyond": status("VmHWM:") - built,
                  "module": quilvane_core.__file__}))
"""

READY = re.compile(r"Junction groups ready in ([\d.]+)s \(counting ([\d.]+)s, scoring ([\d.]+)s, fitting ([\d.]+)s\)")


def load():
    return " ".join(f"{value:.1f}" for value in os.getloadavg())


def sirv_set(data):
    if data is None and os.environ.get("QUILVANE_SIRV_DIR"):
        data = pathlib.Path(os.environ["QUILVANE_SIRV_DIR"])
    if data is not None:
        bam, gtf, genome = data / "e0.bam", data / "annotation.gtf", data / "genome.fa"
    elif (bench_run.DATA / "sirv_e0_sorted.bam.gz").exists():
        bam, gtf, _, genome = bench_run.prepare()  # unpacked from the Debian package
    else:
        return None
    if not (bam.exists() and gtf.exists() and pathlib.Path(str(genome) + ".fai").exists()):
        return None
    # Built once per annotation: the GTF it came from is noted beside it, so
    # that another --data folder does not time against a stale directory.
    annot = OUT / "sirv_annot"
    source = OUT / "sirv_annot.gtf_path"
    if not (annot / "counters.json").exists() or not source.exists() or source.read_text() != str(gtf.resolve()):
        import quilvane_core
        quilvane_core.init_from_gtf(str(gtf), "sirv", "sirv", str(annot))
        source.write_text(str(gtf.resolve()))
    return {"name": "sirv", "annot": annot, "bam": bam, "genome": genome, "big": False}


def scale_set(records):
    bam = SCALE_INPUTS / f"reads_{records}.genome_bases.bam"
    genome = SCALE_INPUTS / "genome.fa"
    if not (pathlib.Path(str(bam) + ".bai").exists() and (SCALE_SOURCE / "index").exists()):
        return None
    return {"name": f"scale_{records}", "annot": SCALE_SOURCE / "index", "bam": bam, "genome": genome, "big": True}


def run_once(build, data, hmm, threads, out):
    """One run in a fresh process: (wall, run seconds, ready line, peak beyond
    the engine, the module file imported). `build` None imports what this
    Python imports; a directory goes first on PYTHONPATH."""
    env = dict(os.environ)
    if build is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(build), env.get("PYTHONPATH")]))
    command = [sys.executable, "-c", ENGINE, str(data["annot"]), str(data["bam"]), str(out), str(data["genome"]),
               str(threads), "1" if hmm else "0"]
    lock = open("/tmp/bench_big.lock", "w") if data["big"] else None
    try:
        if lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
        start = time.perf_counter()
        done = subprocess.run(command, env=env, capture_output=True, text=True)
        wall = time.perf_counter() - start
    finally:
        if lock:
            lock.close()
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    facts = json.loads(done.stdout.strip().splitlines()[-1])
    ready = READY.search(done.stderr)
    return wall, facts["run_seconds"], ready.groups() if ready else None, facts["beyond"], facts["module"]


def timed_module(build, runs):
    """The label of a build's figures: the module file its runs imported,
    with a warning when that is not under the directory asked for."""
    modules = sorted({r[4] for r in runs})
    label = " and ".join(modules)
    if build is not None:
        root = pathlib.Path(build).resolve()
        if any(root not in pathlib.Path(module).resolve().parents for module in modules):
            label += f" (not under --build {build}: that directory holds no importable quilvane_core)"
    return label


def record_count(bam):
    counted = subprocess.run(["samtools", "view", "-c", "-@4", str(bam)], capture_output=True, text=True, check=True)
    return int(counted.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sets", nargs="+", default=["sirv", "scale"], choices=["sirv", "scale"],
                        help="inputs to time: the SIRV E0 set, the BAM of bench_run_scale.py (default both)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--records", type=int, default=2000000,
                        help="records of the bench_run_scale.py BAM to take (default 2000000)")
    parser.add_argument("--build", nargs="+", default=None, metavar="DIR",
                        help="directories holding a built quilvane_core, timed side by side, each put first on "
                             "PYTHONPATH (default: the module this Python imports, the one `make build` installs)")
    parser.add_argument("--keep-outputs", help="keep each build's last run directory with junction groups here")
    parser.add_argument("--data", type=pathlib.Path, default=None, metavar="DIR",
                        help="folder of the SIRV E0 set holding e0.bam (coordinate-sorted), annotation.gtf, "
                             "genome.fa and genome.fa.fai (default $QUILVANE_SIRV_DIR, else unpacked from the "
                             "Debian package pinfish-examples)")
    args = parser.parse_args()
    builds = args.build or [None]
    if shutil.which("samtools") is None:
        print("bench_junction_run: skipped: needs samtools")
        return
    OUT.mkdir(parents=True, exist_ok=True)
    for name in args.sets:
        data = sirv_set(args.data) if name == "sirv" else scale_set(args.records)
        if data is None:
            print(f"bench_junction_run: {name}: skipped (inputs missing)")
            continue
        records = record_count(data["bam"])
        results = {(build, hmm): [] for build in builds for hmm in (False, True)}
        print(f"{data['name']}: load average before {load()}", flush=True)
        for run in range(args.runs):
            for index, build in enumerate(builds):
                for hmm in (False, True):
                    out = OUT / f"{data['name']}_b{index}_{'on' if hmm else 'off'}"
                    shutil.rmtree(out, ignore_errors=True)
                    results[(build, hmm)].append(run_once(build, data, hmm, args.threads, out))
                    wall, run_seconds, ready = results[(build, hmm)][-1][:3]
                    print(f"  build {index} {'on' if hmm else 'off'}: {wall:.2f} s (run {run_seconds:.2f} s)"
                          + (f", ready in {ready[0]} s" if ready else "") + f"; load average {load()}", flush=True)
                    if args.keep_outputs and hmm and run == args.runs - 1:
                        kept = pathlib.Path(args.keep_outputs) / f"{data['name']}_b{index}"
                        shutil.rmtree(kept, ignore_errors=True)
                        shutil.copytree(out, kept)
                        for sibling in out.parent.glob(out.name + "_*"):
                            shutil.copy(sibling, kept.parent / (kept.name + sibling.name[len(out.name):]))
        for index, build in enumerate(builds):
            off = results[(build, False)]
            on = results[(build, True)]
            off_wall = statistics.median(r[0] for r in off)
            on_wall = statistics.median(r[0] for r in on)
            off_run = statistics.median(r[1] for r in off)
            on_run = statistics.median(r[1] for r in on)
            readies = [r[2] for r in on if r[2]]
            ready = " / ".join(f"{g[0]} s (counting {g[1]}, scoring {g[2]}, fitting {g[3]})" for g in readies)
            print(f"{data['name']} build {index} ({timed_module(build, off + on)}), {args.threads} threads, "
                  f"medians of {args.runs}: "
                  f"on {on_wall:.2f} s (run {on_run:.2f}) vs off {off_wall:.2f} s (run {off_run:.2f}): "
                  f"ratio {on_wall / off_wall:.2f} (run alone {on_run / off_run:.2f}); ready in {ready}")
            print(f"  on runs {[round(r[1], 2) for r in on]}, off runs {[round(r[1], 2) for r in off]}")
            for label, runs in (("on", on), ("off", off)):
                beyond = statistics.median(r[3] for r in runs)
                print(f"  peak beyond the engine, {label}: {beyond / 2**20:.0f} MiB = {beyond / records:.0f} B/record "
                      f"({records} records)")
        print(f"{data['name']}: load average after {load()}")


if __name__ == "__main__":
    main()
