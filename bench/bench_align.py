"""align_reads against the minimap2 command line piped to samtools sort.

Aligns the SIRV E0 reads (83,591 ONT cDNA reads of the Debian package
pinfish-examples) to the SIRV genome, once through `align_reads` (sorted and
indexed BAM) and once as `minimap2 -ax PRESET --MD --secondary=no -t T |
samtools sort -@ T` followed by `samtools index`, with the minimap2 program
built from the same 2.30 sources (`ninja -C BUILD minimap2_cli`). Runs each
several times, alternating, every run in a fresh process, and reports the
median wall times, the peak memory (largest sum of the resident sizes of the
run's processes, sampled every 10 ms) and their ratios. It also checks that
both BAMs hold the same records.

Usage: python bench/bench_align.py [--minimap2 PATH] [--threads 8] [--runs 3]
Skips (exit 0) when the SIRV data or the minimap2 program is missing.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

from bench_support import PeakMemory

DATA = pathlib.Path("/usr/share/doc/pinfish-examples")
ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out" / "align"


def skip(reason):
    print(f"bench_align: skipped: {reason}")
    sys.exit(0)


def find_minimap2(given):
    candidates = [given] if given else [ROOT / "build" / d / "minimap2" for d in ("align", "bench", "py")]
    for path in candidates:
        if path and pathlib.Path(path).is_file() and os.access(path, os.X_OK):
            return str(path)
    return None


def prepare():
    OUT.mkdir(parents=True, exist_ok=True)
    genome = OUT / "sirv.fa"
    reads = OUT / "sirv_e0.fastq.gz"
    if not genome.exists():
        with open(genome, "wb") as out:
            subprocess.run(["zcat", str(DATA / "SIRV_150601a.fasta.gz")], stdout=out, check=True)
    if not reads.exists():
        bam = OUT / "sirv_e0_input.bam"
        with open(bam, "wb") as out:
            subprocess.run(["zcat", str(DATA / "sirv_e0_sorted.bam.gz")], stdout=out, check=True)
        with open(reads, "wb") as out:
            # primary records only: one FASTQ record per read
            fastq = subprocess.Popen(["samtools", "fastq", "-F", "0x900", str(bam)], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
            subprocess.run(["gzip", "-1"], stdin=fastq.stdout, stdout=out, check=True)
            fastq.wait()
        bam.unlink()
    return genome, reads


def wait_maxrss_kb(process):
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{process.args} failed with {process.returncode}")
    return usage.ru_maxrss


def run_module(genome, reads, out, preset, threads):
    code = ("import quilvane_core as q; "
            f"q.align_reads({str(genome)!r}, [({str(reads)!r}, {str(out)!r})], preset={preset!r}, threads={threads})")
    start = time.perf_counter()
    with PeakMemory() as peak:
        process = subprocess.Popen([sys.executable, "-c", code], stderr=subprocess.DEVNULL)
        peak.pids.append(process.pid)
        maxrss = wait_maxrss_kb(process)
    return time.perf_counter() - start, max(peak.peak_kb, maxrss)


def run_command_line(minimap2, genome, reads, out, preset, threads):
    start = time.perf_counter()
    with PeakMemory() as peak:
        mapper = subprocess.Popen([minimap2, "-ax", preset, "--MD", "--secondary=no", "-t", str(threads),
                                   str(genome), str(reads)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        sorter = subprocess.Popen(["samtools", "sort", "-@", str(threads), "-o", str(out), "-"],
                                  stdin=mapper.stdout, stderr=subprocess.DEVNULL)
        mapper.stdout.close()
        peak.pids += [mapper.pid, sorter.pid]
        mapper_rss = wait_maxrss_kb(mapper)
        sorter_rss = wait_maxrss_kb(sorter)
        indexer = subprocess.Popen(["samtools", "index", "-@", str(threads), str(out)])
        peak.pids.append(indexer.pid)
        index_rss = wait_maxrss_kb(indexer)
    return time.perf_counter() - start, max(peak.peak_kb, mapper_rss, sorter_rss, index_rss)


def body(path):
    view = subprocess.run(["samtools", "view", str(path)], check=True, capture_output=True, text=True).stdout
    return view.splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minimap2", help="minimap2 program built from the same sources")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--preset", default="splice")
    args = parser.parse_args()

    if not (DATA / "sirv_e0_sorted.bam.gz").exists() or not (DATA / "SIRV_150601a.fasta.gz").exists():
        skip(f"SIRV data not found under {DATA} (apt-get install pinfish-examples)")
    minimap2 = find_minimap2(args.minimap2)
    if minimap2 is None:
        skip("minimap2 program not found (ninja -C build/<dir> minimap2_cli, or --minimap2 PATH)")
    if shutil.which("samtools") is None:
        skip("samtools not found")
    import quilvane_core  # noqa: F401  (fail early when the module is not importable)

    genome, reads = prepare()
    module_runs, cli_runs = [], []
    for run in range(args.runs):
        module_out = OUT / f"module_{run}.bam"
        cli_out = OUT / f"cli_{run}.bam"
        module_runs.append(run_module(genome, reads, module_out, args.preset, args.threads))
        cli_runs.append(run_command_line(minimap2, genome, reads, cli_out, args.preset, args.threads))
        print(f"run {run + 1}: align_reads {module_runs[-1][0]:.2f} s {module_runs[-1][1] / 1024:.0f} MiB; "
              f"command line {cli_runs[-1][0]:.2f} s {cli_runs[-1][1] / 1024:.0f} MiB", flush=True)

    same = body(OUT / "module_0.bam") == body(OUT / "cli_0.bam")
    n_records = len(body(OUT / "module_0.bam"))
    module_time = statistics.median(t for t, _ in module_runs)
    cli_time = statistics.median(t for t, _ in cli_runs)
    module_mem = statistics.median(m for _, m in module_runs)
    cli_mem = statistics.median(m for _, m in cli_runs)
    print(f"reads file: {reads} ; genome: {genome} ; preset {args.preset} ; threads {args.threads} ; "
          f"runs {args.runs} ; minimap2 program: {minimap2}")
    print(f"records: {n_records} ; identical records in both BAMs: {'yes' if same else 'NO'}")
    print(f"align_reads:  median {module_time:.2f} s, peak memory {module_mem / 1024:.0f} MiB")
    print(f"command line: median {cli_time:.2f} s, peak memory {cli_mem / 1024:.0f} MiB")
    print(f"ratio (align_reads / command line): wall time {module_time / cli_time:.2f}, "
          f"peak memory {module_mem / cli_mem:.2f}")
    for path in OUT.glob("*_[0-9]*.bam*"):
        path.unlink()


if __name__ == "__main__":
    main()
