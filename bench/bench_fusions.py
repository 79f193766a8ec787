"""post_fusions against the run that feeds it.

Usage: PYTHONPATH=<dir holding quilvane_core> python3 bench/bench_fusions.py [--reads 2000000] [--threads 8]
       [--runs 3]

Generates (once, kept under bench/out/fusions/<reads>/) a genome of 24
chromosomes of uneven size with spliced plus-strand genes (four exons,
GT-AG introns), its annotation, and a coordinate-sorted BAM of simulated
reads: transcripts with 1 % substitutions and a soft-clipped poly(A) tail;
1 % fusion reads over 20 gene pairs on different chromosomes (exons 1-2 of
one gene joined to exons 3-4 of the other) and 0.5 % random chimeras (two
unspliced 300-base pieces anywhere), both written as a primary record with
its clip plus a hard-clipped supplementary record, each with the other's SA
tag; and 0.2 % unsplit fusion reads over the same pairs: one primary record
aligned on the 5' gene's exons 1-2 whose soft clip holds the 3' gene's exons
3-4 and the tail, without SA tag (what the read rescue looks for). The
pairs are listed in fusion_pairs.tsv beside the BAM (for
bench_fusion_rescue). Then, each step a fresh process and the runs
alternating: the engine with the genome and `detect_fusions` at `--threads`;
`post_load_db` then `post_fusions` over its results, without and then with
the genome and the BAM as rescue BAM. Reported as medians: the run's wall
time, `post_fusions`' wall time and its share of the run's, the time the
genome and rescue BAM add, and the peak resident memory of the `post_fusions`
process beyond its size after `post_load_db`.
"""
import argparse
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
N_CHROMOSOMES = 24
GENE_SPACING = 20000
EXONS = [(1, 200), (2001, 2200), (4001, 4200), (6001, 6300)]  # offsets inside a gene
FUSION_PAIRS = 20


def chromosome_lengths(seed):
    rng = random.Random(seed)
    return [(f"chr{i + 1}", rng.randrange(600_000, 3_000_000)) for i in range(N_CHROMOSOMES)]


def build_inputs(out, reads, seed=26):
    import pysam
    out.mkdir(parents=True, exist_ok=True)
    fasta, gtf, bam = out / "genome.fa", out / "genes.gtf", out / "reads.bam"
    pairs_path = out / "fusion_pairs.tsv"
    if bam.exists() and (out / "annot" / "counters.json").exists() and pairs_path.exists():
        return fasta, out / "annot", bam
    rng = random.Random(seed)
    lengths = chromosome_lengths(seed)
    genome, genes = {}, []
    for name, length in lengths:
        bases = bytearray(rng.choices(b"ACGT", k=length))
        for start in range(10_000, length - 10_000, GENE_SPACING):
            exons = [(start + a, start + b) for a, b in EXONS]
            for (_, end), (next_start, _) in zip(exons, exons[1:]):
                bases[end:end + 2] = b"GT"
                bases[next_start - 3:next_start - 1] = b"AG"
            genes.append((name, exons))
        genome[name] = bases.decode()
    with open(fasta, "w") as handle:
        for name, sequence in genome.items():
            handle.write(f">{name}\n")
            for i in range(0, len(sequence), 60):
                handle.write(sequence[i:i + 60] + "\n")
    pysam.faidx(str(fasta))
    with open(gtf, "w") as handle:
        for g, (name, exons) in enumerate(genes):
            attrs = f'gene_id "G{g}"; gene_name "N{g}"; gene_type "protein_coding";'
            handle.write(f"{name}\tbench\tgene\t{exons[0][0]}\t{exons[-1][1]}\t.\t+\t.\t{attrs}\n")
            tattrs = f'{attrs} transcript_id "T{g}";'
            handle.write(f"{name}\tbench\ttranscript\t{exons[0][0]}\t{exons[-1][1]}\t.\t+\t.\t{tattrs}\n")
            for start, end in exons:
                handle.write(f"{name}\tbench\texon\t{start}\t{end}\t.\t+\t.\t{tattrs}\n")
    import quilvane_core
    quilvane_core.init_from_gtf(str(gtf), "bench", "bench", str(out / "annot"))

    names = [name for name, _ in lengths]
    header = {"HD": {"VN": "1.6", "SO": "unsorted"}, "SQ": [{"SN": n, "LN": l} for n, l in lengths]}
    pairs = []
    while len(pairs) < FUSION_PAIRS:
        a, b = rng.randrange(len(genes)), rng.randrange(len(genes))
        if genes[a][0] != genes[b][0]:
            pairs.append((a, b))
    with open(pairs_path, "w") as handle:
        for a, b in pairs:
            (ca, ea), (cb, eb) = genes[a], genes[b]
            fields = [ca, *ea[0], *ea[1], cb, *eb[2], *eb[3]]
            handle.write("\t".join(map(str, fields)) + "\n")

    def noisy(sequence):
        bases = bytearray(sequence.encode())
        for _ in range(len(bases) // 100):
            i = rng.randrange(len(bases))
            bases[i] = b"ACGT"[(b"ACGT".index(bases[i]) + rng.randrange(1, 4)) % 4]
        return bases.decode()

    def blocks_text(chromosome, blocks):
        return "".join(genome[chromosome][s - 1:e] for s, e in blocks)

    def cigar(blocks):
        parts = []
        for i, (s, e) in enumerate(blocks):
            if i:
                parts.append(f"{s - blocks[i - 1][1] - 1}N")
            parts.append(f"{e - s + 1}M")
        return "".join(parts)

    unsorted = out / "reads.unsorted.bam"
    with pysam.AlignmentFile(str(unsorted), "wb", header=header) as writer:
        def record(name, chromosome, blocks, sequence, flag, cigar_text, sa=None):
            r = pysam.AlignedSegment(writer.header)
            r.query_name = name
            r.reference_id = names.index(chromosome)
            r.reference_start = blocks[0][0] - 1
            r.cigarstring = cigar_text
            r.query_sequence = sequence
            r.query_qualities = pysam.qualitystring_to_array("I" * len(sequence))
            r.flag = flag
            r.mapping_quality = 60
            if sa:
                r.set_tag("SA", sa)
            writer.write(r)

        for i in range(reads):
            kind = rng.random()
            name = f"read{i}"
            if 0.015 <= kind < 0.017:
                a, b = pairs[rng.randrange(FUSION_PAIRS)]
                (ca, ea), (cb, eb) = genes[a], genes[b]
                aligned = noisy(blocks_text(ca, ea[:2]))
                clip = noisy(blocks_text(cb, eb[2:])) + "A" * 30
                record(name, ca, ea[:2], aligned + clip, 0, f"{cigar(ea[:2])}{len(clip)}S")
            elif kind < 0.015:
                if kind < 0.01:
                    a, b = pairs[rng.randrange(FUSION_PAIRS)]
                    (ca, ea), (cb, eb) = genes[a], genes[b]
                    first, second = (ca, ea[:2]), (cb, eb[2:])
                else:
                    pieces = []
                    for _ in range(2):
                        c, length = lengths[rng.randrange(N_CHROMOSOMES)]
                        s = rng.randrange(1000, length - 1000)
                        pieces.append((c, [(s, s + 299)]))
                    first, second = pieces
                s1, s2 = noisy(blocks_text(*first)), noisy(blocks_text(*second))
                tail = "A" * 30
                c1, c2 = cigar(first[1]), cigar(second[1])
                sa1 = f"{second[0]},{second[1][0][0]},+,{len(s1)}H{c2}{len(tail)}H,60,0;"
                sa2 = f"{first[0]},{first[1][0][0]},+,{c1}{len(s2) + len(tail)}S,60,0;"
                record(name, first[0], first[1], s1 + s2 + tail, 0, f"{c1}{len(s2) + len(tail)}S", sa1)
                record(name, second[0], second[1], s2, 2048, f"{len(s1)}H{c2}{len(tail)}H", sa2)
            else:
                chromosome, exons = genes[rng.randrange(len(genes))]
                skip = rng.randrange(0, 2)
                blocks = exons[skip:]
                record(name, chromosome, blocks, noisy(blocks_text(chromosome, blocks)) + "A" * 30, 0,
                       f"{cigar(blocks)}30S")
    pysam.sort("-@", "4", "-o", str(bam), str(unsorted))
    os.remove(unsorted)
    pysam.index(str(bam))
    return fasta, out / "annot", bam


RUN_SCRIPT = """
import json, sys, time
import quilvane_core
annot, bam, out, threads, genome = sys.argv[1:6]
engine = quilvane_core.QuilvaneEngine(annot, {"threads": int(threads), "genome_fasta": genome,
                                              "detect_fusions": True}, out)
start = time.perf_counter()
engine.run([(bam, "bench")])
print(json.dumps({"run_seconds": time.perf_counter() - start}))
"""

FUSION_SCRIPT = """
import json, sys, time
import quilvane_core
annot, out, prefix = sys.argv[1:4]
def rss_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
def hwm_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
genome, bam = sys.argv[4:6] if len(sys.argv) > 5 else (None, None)
handle = quilvane_core.post_load_db(annot, out)
loaded_kb = rss_kb()
# Reset the high-water mark, so that the load's own peak is not counted.
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
start = time.perf_counter()
if genome:
    result = quilvane_core.post_fusions(handle, prefix, genome_fasta=genome, rescue_bams=[("bench", bam)])
else:
    result = quilvane_core.post_fusions(handle, prefix)
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "loaded_kb": loaded_kb, "peak_kb": hwm_kb(), "result": list(result)}))
"""


def fresh(script, *args):
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    facts = json.loads(done.stdout.strip().splitlines()[-1])
    facts["wall"] = time.perf_counter() - start
    return facts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reads", type=int, default=2_000_000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    out = ROOT / "bench" / "out" / "fusions" / str(args.reads)
    start = time.perf_counter()
    fasta, annot, bam = build_inputs(out, args.reads)
    print(f"inputs ready in {time.perf_counter() - start:.1f} s: {bam}")
    runs, calls, sequence_calls = [], [], []
    for _ in range(args.runs):
        results = out / "results"
        runs.append(fresh(RUN_SCRIPT, annot, bam, results, args.threads, fasta))
        calls.append(fresh(FUSION_SCRIPT, annot, results, out / "bench"))
        sequence_calls.append(fresh(FUSION_SCRIPT, annot, results, out / "bench_sequence", fasta, bam))
    run_wall = statistics.median(r["wall"] for r in runs)
    run_seconds = statistics.median(r["run_seconds"] for r in runs)
    fusion_seconds = statistics.median(c["seconds"] for c in calls)
    beyond = statistics.median(c["peak_kb"] - c["loaded_kb"] for c in calls)
    print(f"reads {args.reads}, threads {args.threads}, runs {args.runs}, result {calls[-1]['result']}")
    print(f"run: {run_wall:.1f} s wall ({run_seconds:.1f} s in run())")
    print(f"post_fusions: {fusion_seconds:.2f} s = {100 * fusion_seconds / run_wall:.1f} % of the run "
          f"(aim <= 10 %); peak {beyond / 1024:.0f} MiB beyond the loaded database")
    sequence_seconds = statistics.median(c["seconds"] for c in sequence_calls)
    sequence_beyond = statistics.median(c["peak_kb"] - c["loaded_kb"] for c in sequence_calls)
    print(f"post_fusions with the genome and the BAM as rescue BAM: {sequence_seconds:.2f} s, "
          f"{sequence_seconds - fusion_seconds:.2f} s more than without, result {sequence_calls[-1]['result']}; "
          f"peak {sequence_beyond / 1024:.0f} MiB beyond the loaded database")


if __name__ == "__main__":
    main()
