"""QuilvaneEngine.run with each window setting at its kind's maximum against
the default, without a genome and with one.

The input is generated once under bench/out/window_keys/: 50,000 two-exon
genes on one chromosome (a gene every 1,000 bases, exons of 200 bases around
an intron of 300), 25,000 reads of every other gene whose donor lies 20 bases
off the annotated one (inside the default max_extended_snap of 25, so that the
site snapping, the consensus and the junction correction all have work), and
a random genome of the chromosome's 50 Mb whose bases the reads carry.

The eight window keys (max_splice_dist, splice_realign_window,
junction_hmm_window, sj_correction_window, max_extended_snap,
junction_consensus_window, novel_site_window, junction_indel_max) run one at
a time at their kind's maximum (2^63-1, or 2^32-1 for the unsigned
junction_indel_max) beside the default. Two of them act only with a stage
switched on: with --stages junction_hmm_window also runs with junction groups
on and junction_indel_max with junction_indel_min 1, each against the default
with the same stage on. Each run is a fresh process; the configurations
alternate, and the medians of the engine's construction and run are
reported with their ratio to the default (aim: at most 1.5x).

Usage: python bench/bench_window_keys.py [--runs 3] [--threads 4] [--roads plain genome] [--stages]
"""
import argparse
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys

import pysam

import quilvane_core

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out" / "window_keys"
GENES = 50_000
READS = 25_000
SPACING = 1_000
CHROMOSOME = "chr1"
LENGTH = SPACING * (GENES + 2)
INT64_MAX = 2**63 - 1
UINT32_MAX = 2**32 - 1

KEYS = [
    ("max_splice_dist", INT64_MAX),
    ("splice_realign_window", INT64_MAX),
    ("junction_hmm_window", INT64_MAX),
    ("sj_correction_window", INT64_MAX),
    ("max_extended_snap", INT64_MAX),
    ("junction_consensus_window", INT64_MAX),
    ("novel_site_window", INT64_MAX),
    ("junction_indel_max", UINT32_MAX),
]
# The stage each of two keys needs before its window acts.
STAGES = {"junction_hmm_window": {"junction_hmm": True}, "junction_indel_max": {"junction_indel_min": 1}}

CHILD = """
import json, resource, sys, time
import quilvane_core
annot, out, config, bam = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]
start = time.perf_counter()
engine = quilvane_core.QuilvaneEngine(annot, config, out)
engine.run([(bam, "d")])
print(json.dumps({"seconds": time.perf_counter() - start,
                  "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def gene_exons(i):
    base = SPACING * (i + 1)
    return (base, base + 199), (base + 500, base + 699)


def prepare():
    OUT.mkdir(parents=True, exist_ok=True)
    fasta = OUT / "genome.fa"
    if not (OUT / "genome.fa.fai").exists():
        rng = random.Random(7)
        bases = "".join(rng.choices("ACGT", k=LENGTH))
        with open(fasta, "w", encoding="ascii") as out:
            out.write(f">{CHROMOSOME}\n")
            for i in range(0, LENGTH, 60):
                out.write(bases[i:i + 60] + "\n")
        pysam.faidx(str(fasta))
    annot = OUT / "annot"
    if not (annot / "counters.json").exists():
        gtf = OUT / "genes.gtf"
        with open(gtf, "w", encoding="ascii") as out:
            for i in range(GENES):
                (a, b), (c, d) = gene_exons(i)
                ids = f'gene_id "G{i}"; transcript_id "T{i}";'
                out.write(f"{CHROMOSOME}\tbench\tgene\t{a}\t{d}\t.\t+\t.\tgene_id \"G{i}\";\n")
                out.write(f"{CHROMOSOME}\tbench\ttranscript\t{a}\t{d}\t.\t+\t.\t{ids}\n")
                out.write(f"{CHROMOSOME}\tbench\texon\t{a}\t{b}\t.\t+\t.\t{ids}\n")
                out.write(f"{CHROMOSOME}\tbench\texon\t{c}\t{d}\t.\t+\t.\t{ids}\n")
        quilvane_core.init_from_gtf(str(gtf), "build1", "bench", str(annot))
    bam = OUT / "reads.bam"
    if not (OUT / "reads.bam.bai").exists():
        genome = pysam.FastaFile(str(fasta))
        header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": CHROMOSOME, "LN": LENGTH}]}
        with pysam.AlignmentFile(str(bam), "wb", header=header) as out:
            for r in range(READS):
                (a, b), (c, d) = gene_exons(2 * r)
                b -= 20  # the donor 20 bases off the annotated one
                record = pysam.AlignedSegment(out.header)
                record.query_name = f"r{r}"
                record.reference_id = 0
                record.reference_start = a - 1
                record.cigarstring = f"{b - a + 1}M{c - b - 1}N{d - c + 1}M"
                sequence = genome.fetch(CHROMOSOME, a - 1, b) + genome.fetch(CHROMOSOME, c - 1, d)
                record.query_sequence = sequence
                record.query_qualities = pysam.qualitystring_to_array("I" * len(sequence))
                record.mapping_quality = 60
                out.write(record)
        pysam.index(str(bam))
    return str(annot), str(fasta), str(bam)


def run_once(annot, bam, config, label):
    out = OUT / "runs" / label
    done = subprocess.run([sys.executable, "-c", CHILD, annot, str(out), json.dumps(config), bam],
                          capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        sys.exit(f"{label}: {done.stderr[-2000:]}")
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    return figures["seconds"], figures["peak_kib"] * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--roads", nargs="+", default=["plain", "genome"], choices=["plain", "genome"])
    parser.add_argument("--stages", action="store_true", help="also run the two stage-bound keys with their stage on")
    args = parser.parse_args()
    annot, fasta, bam = prepare()
    print(f"load average {os.getloadavg()[0]:.1f}; {GENES} genes, {READS} reads; {args.runs} runs, "
          f"{args.threads} threads")
    for road in args.roads:
        common = {"threads": args.threads}
        if road == "genome":
            common["genome_fasta"] = fasta
        # (label, configuration, label of the default it is set against)
        rows = [("default", dict(common), "default")]
        for key, widest in KEYS:
            rows.append((key, {**common, key: widest}, "default"))
        if args.stages:
            for key, stage in STAGES.items():
                base = f"default, {key} stage on"
                rows.append((base, {**common, **stage}, base))
                widest = dict(KEYS)[key]
                rows.append((f"{key}, stage on", {**common, **stage, key: widest}, base))
        times = {label: [] for label, _, _ in rows}
        peaks = {label: 0 for label, _, _ in rows}
        for _ in range(args.runs):
            for label, config, _ in rows:
                seconds, peak = run_once(annot, bam, config, f"{road}-{label}".replace(" ", "_").replace(",", ""))
                times[label].append(seconds)
                peaks[label] = max(peaks[label], peak)
        print(f"\n{road} (medians of {args.runs}):")
        for label, _, base in rows:
            median = statistics.median(times[label])
            ratio = median / statistics.median(times[base])
            print(f"  {label:44s} {median:7.2f} s  {ratio:5.2f}x  peak {peaks[label] / 2**20:6.0f} MiB, "
                  f"{peaks[label] / READS:,.0f} B a read")


if __name__ == "__main__":
    main()
