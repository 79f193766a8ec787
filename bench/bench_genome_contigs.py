"""The genome check's share of a run over many reference sequences.

Writes, once per count under bench/out/genome_contigs/N/, a genome of N
contigs of 2,000 random bases (with its ".fai"), a coordinate-sorted indexed
BAM of 4 reads on each (one of them spliced over a GT-AG intron, all with the
genome's bases) and an annotation of one two-exon gene on each of the first
100 contigs. Then, alternating, times `QuilvaneEngine.run` over the BAM with
`genome_fasta` (a fresh process each: interpreter, index load and run) and
`bench_genome_check` on the same genome and BAM, which times the judging the
run's pass does alone. Reported: each run's wall time, the check's time and
its share of the run.

Usage: PYTHONPATH=<build dir> python bench/bench_genome_contigs.py [--contigs 10000 100000] [--runs 3]
       [--threads 3] [--check build/bench/bench/bench_genome_check] [--callgrind [--tag T]]

With --callgrind, one run under callgrind (with --threads workers) counts
the check's instructions, the comparisons on the pool's workers included.
"""
import argparse
import os
import pathlib
import random
import re
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out" / "genome_contigs"
LENGTH = 2000


def write_set(contigs):
    """The genome, BAM and annotation of `contigs` contigs; their paths."""
    import pysam
    import quilvane_core
    place = OUT / str(contigs)
    genome, bam, annot = place / "genome.fa", place / "reads.bam", place / "annot"
    if (place / "done").exists():
        return genome, bam, annot
    place.mkdir(parents=True, exist_ok=True)
    rng = random.Random(contigs)
    names = [f"ctg{i}" for i in range(contigs)]
    sequences = {}
    with open(genome, "w", encoding="ascii") as out:
        for name in names:
            bases = rng.choices("ACGT", k=LENGTH)
            bases[700:702] = "GT"
            bases[898:900] = "AG"
            text = "".join(bases)
            sequences[name] = text
            out.write(f">{name}\n")
            for i in range(0, LENGTH, 60):
                out.write(text[i:i + 60] + "\n")
    pysam.faidx(str(genome))
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": n, "LN": LENGTH} for n in names]}
    # Per contig: three unspliced reads and one over the intron 701-900.
    blocks = [[(101, 400)], [(301, 600)], [(1201, 1500)], [(501, 700), (901, 1200)]]
    with pysam.AlignmentFile(str(bam), "wb", header=header) as out:
        for tid, name in enumerate(names):
            for number, spans in sorted(enumerate(blocks), key=lambda item: item[1][0][0]):
                record = pysam.AlignedSegment(out.header)
                record.query_name = f"{name}_{number}"
                record.reference_id = tid
                record.reference_start = spans[0][0] - 1
                cigar = f"{spans[0][1] - spans[0][0] + 1}M"
                if len(spans) > 1:
                    cigar += f"{spans[1][0] - spans[0][1] - 1}N{spans[1][1] - spans[1][0] + 1}M"
                record.cigarstring = cigar
                record.query_sequence = "".join(sequences[name][a - 1:b] for a, b in spans)
                record.query_qualities = pysam.qualitystring_to_array("I" * len(record.query_sequence))
                record.mapping_quality = 60
                out.write(record)
    pysam.index(str(bam))
    gtf = place / "genes.gtf"
    with open(gtf, "w", encoding="ascii") as out:
        for name in names[:100]:
            attributes = f'gene_id "g_{name}"; transcript_id "t_{name}";'
            out.write(f"{name}\tbench\ttranscript\t501\t1200\t.\t+\t.\t{attributes}\n")
            for a, b in ((501, 700), (901, 1200)):
                out.write(f"{name}\tbench\texon\t{a}\t{b}\t.\t+\t.\t{attributes}\n")
    quilvane_core.init_from_gtf(str(gtf), "bench", "bench", str(annot))
    (place / "done").write_text("")
    return genome, bam, annot


RUN = """
import json, sys, time, quilvane_core
annot, out, bam, genome, threads = sys.argv[1:6]
config = {"genome_fasta": genome, "threads": int(threads), **(json.loads(sys.argv[6]) if len(sys.argv) > 6 else {})}
started = time.perf_counter()
quilvane_core.QuilvaneEngine(annot, config, out).run([(bam, "d")])
print(time.perf_counter() - started)
"""


# The parts of the genome check, as callgrind_annotate names them: the names
# check before the run, the judge before the run (it reads the BAM until the
# genome's verdict is certain), the judging of each chunk (with its
# comparisons when a chunk has few stretches), the settling of each chunk's
# stretches before its records are built, the comparisons the judging hands
# to the pool's workers (on other threads: outside the judging's own count),
# the workers asking of each record whether it is built with the genome, and
# every opening of the genome (not added to the check: the pass opens it
# for its corrections as well).
CHECK_PARTS = {"names check": "quilvane::check_genome_references(",
               "judge before the run": "quilvane::judge_genome_before_the_run(",
               "judging": "quilvane::PassGenomeJudge::judge(",
               "settling": "quilvane::PassGenomeJudge::settle(",
               "workers' comparisons": "quilvane::PassGenomeJudge::compare_stretches(",
               "workers' holds": "quilvane::PassGenomeJudge::holds(",
               "genome opened": "quilvane::open_indexed_fasta("}
ADDED = ("names check", "judge before the run", "judging", "settling", "workers' comparisons", "workers' holds")


def count_of(line):
    found = re.match(r"^\s*([0-9,]+) \(", line)
    return int(found.group(1).replace(",", "")) if found else None


def function_lines(lines, name):
    """The lines of `name`'s entries in the tree of callers and callees (each
    function's line, marked *, comes after its callers' lines, marked <, and
    before its callees', marked >, each with the inclusive cost of the calls
    from or to there): (callers, callees), as (text, count) pairs."""
    callers, callees = [], []
    own = re.compile(r"\*\s+[^ ]*?:" + re.escape(name))  # the function itself, not a lambda within it
    for at, line in enumerate(lines):
        if own.search(line) and "[clone .cold]" not in line:
            back = at - 1
            while back >= 0 and " < " in lines[back]:
                callers.append((lines[back], count_of(lines[back]) or 0))
                back -= 1
            on = at + 1
            while on < len(lines) and " > " in lines[on]:
                callees.append((lines[on], count_of(lines[on]) or 0))
                on += 1
    return callers, callees


def callgrind_shares(place, run_args, threads=1, config="{}"):
    """One run under callgrind: the instructions of each part of the check
    (the workers' included) and what the check's own calls counted twice.
    `config`: more of the run's settings, as JSON."""
    counts = place / "callgrind.out"
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={counts}", sys.executable, "-c", RUN,
                    *map(str, run_args), str(threads), config], check=True, capture_output=True)
    return count_shares(counts)


def count_shares(counts):
    """The parts of the check in a callgrind file, and what they count twice."""
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--tree=both", "--threshold=100",
                                str(counts)], check=True, capture_output=True, text=True).stdout
    total = int(re.search(r"^([0-9,]+) \(100\.0%\)\s+PROGRAM TOTALS", annotated, re.M).group(1).replace(",", ""))
    lines = annotated.splitlines()
    parts = {}
    for label, name in CHECK_PARTS.items():
        parts[label] = 0
        for line in lines:
            count = count_of(line)
            if count is not None and "*" in line and name in line and "[clone .cold]" not in line:
                parts[label] = max(parts[label], count)
    # Counted twice: the judging and settling within the judge before the
    # run; and within the judging, the hand-out of its comparisons to the
    # pool, which holds the comparisons it made on its own thread (counted
    # with the workers') and whatever other calls' work the pool ran on that
    # thread while it waited (no part of the check).
    twice = sum(count for caller, count in function_lines(lines, CHECK_PARTS["judging"])[0] + function_lines(
        lines, CHECK_PARTS["settling"])[0] if CHECK_PARTS["judge before the run"] in caller)
    twice += sum(count for callee, count in function_lines(lines, "quilvane::PassGenomeJudge::compare_visits(")[1]
                 if "WorkerPool::parallel_for(" in callee or CHECK_PARTS["workers' comparisons"] in callee)
    return total, parts, twice


def report_shares(label, total, parts, twice):
    check = sum(parts[part] for part in ADDED) - twice
    print(f"{label}: {total:,} instructions; "
          + ", ".join(f"{part} {count:,} ({100 * count / total:.2f} %)" for part, count in parts.items())
          + f" (counted twice {twice:,}); check {100 * check / total:.2f} %")
    return check / total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--contigs", type=int, nargs="+", default=[10000, 100000])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--check", default=str(ROOT / "build" / "bench" / "bench" / "bench_genome_check"))
    parser.add_argument("--callgrind", action="store_true",
                        help="count instructions of one run under callgrind instead of timing")
    parser.add_argument("--tag", default="", help="suffix of the callgrind file and output folder (runs side by side)")
    args = parser.parse_args()
    if args.callgrind:
        for contigs in args.contigs:
            genome, bam, annot = write_set(contigs)
            place = OUT / str(contigs) / f"callgrind{args.tag}"
            place.mkdir(parents=True, exist_ok=True)
            report_shares(f"{contigs} contigs", *callgrind_shares(place, (annot, place / "out", bam, genome),
                                                                  args.threads))
        return
    if not os.path.exists(args.check):
        sys.exit(f"{args.check} is missing: build it with `make bench`")
    for contigs in args.contigs:
        genome, bam, annot = write_set(contigs)
        runs, checks = [], []
        for _ in range(args.runs):
            out = OUT / str(contigs) / "out"
            result = subprocess.run([sys.executable, "-c", RUN, str(annot), str(out), str(bam), str(genome),
                                     str(args.threads)], check=True, capture_output=True, text=True)
            runs.append(float(result.stdout.strip().splitlines()[-1]))
            check = subprocess.run([args.check, str(genome), str(bam), "--runs", "1", "--threads", str(args.threads)],
                                   check=True, capture_output=True, text=True)
            checks.append(float(re.search(r"check ([0-9.]+) s", check.stdout).group(1)))
        run, check = statistics.median(runs), statistics.median(checks)
        print(f"{contigs} contigs ({4 * contigs} reads, load {os.getloadavg()[0]:.1f}): run {run:.2f} s "
              f"(runs {', '.join(f'{r:.2f}' for r in runs)}), check {check:.4f} s "
              f"(runs {', '.join(f'{c:.4f}' for c in checks)}): {100 * check / run:.2f} % of the run")


if __name__ == "__main__":
    main()
