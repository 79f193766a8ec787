"""QuilvaneEngine.run at the read counts users have, against StringTie2.

Simulates long reads over the genome-scale annotation of
`bench_init_from_gtf.py --keep` (its GTF and annotation directory, read only):
transcripts drawn with skewed expression, 5' truncation on most reads, ends
jittered by up to 20 bases, one splice site a few bases off on 8 % (alignment
noise), a recurring novel splice site 30-60 bases away on 3 %, intronic
one-exon reads on 5 % and intergenic ones on 4 %, poly(A) soft clips on half.
The reads are written as a coordinate-sorted, indexed BAM per size (cached
under bench/out/run_scale/), their aligned bases taken from a generated genome
(one random 200,000-base text repeated, GT-AG at every annotated intron;
written with its ".fai" to bench/out/run_scale/genome.fa for `--genome`).
Each size runs the engine without a genome, or with `--genome` on the genome
road (8
threads, fresh process: interpreter, index load and run) and
`stringtie -L -G -p 8` on the same BAM, alternating; reported: wall time,
peak resident size (the kernel's high-water mark), the engine's peak beyond
its resident size once the index is loaded in bytes per record, and the
ratio of the wall times; with several sizes, how much that peak grows per
added record from one size to the next.

Usage: PYTHONPATH=<build dir> python bench/bench_run_scale.py [--records 2000000 ...] [--runs 1]
       [--env NAME=VALUE ...]   (environment of the engine's process, e.g. allocator settings)
       [--genome] [--no-stringtie]
"""
import argparse
import bisect
import json
import os
import pathlib
import pickle
import random
import shutil
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The kept output of bench_init_from_gtf.py --keep: this checkout's, else the
# main checkout's beside the worktrees.
SOURCE = ROOT / "bench" / "out" / "init_from_gtf"
if not SOURCE.exists():
    SOURCE = pathlib.Path("/work/main/bench/out/init_from_gtf")
OUT = ROOT / "bench" / "out" / "run_scale"


def load_transcripts(gtf):
    cache = OUT / "transcripts.pkl"
    if cache.exists():
        with open(cache, "rb") as handle:
            return pickle.load(handle)
    exons = {}
    info = {}
    with open(gtf) as handle:
        for line in handle:
            if line.startswith("#"):
                continue
            fields = line.split("\t", 9)
            if fields[2] != "exon":
                continue
            attributes = fields[8]
            at = attributes.index('transcript_id "') + 15
            tid = attributes[at:attributes.index('"', at)]
            exons.setdefault(tid, []).append((int(fields[3]), int(fields[4])))
            info[tid] = (fields[0], fields[6])
    transcripts = []
    for tid, blocks in exons.items():
        blocks.sort()
        chromosome, strand = info[tid]
        transcripts.append((chromosome, strand, blocks))
    transcripts.sort()
    with open(cache, "wb") as handle:
        pickle.dump(transcripts, handle)
    return transcripts


def cigar_of(blocks, lead, trail):
    parts = [f"{lead}S"] if lead else []
    for i, (start, end) in enumerate(blocks):
        if i:
            parts.append(f"{start - blocks[i - 1][1] - 1}N")
        parts.append(f"{end - start + 1}M")
    if trail:
        parts.append(f"{trail}S")
    return "".join(parts)


PATTERN_LENGTH = 200_000


def genome_pattern():
    """The genome repeats one random 200,000-base text on every chromosome."""
    rng = random.Random(7)
    return "".join(rng.choice("ACGT") for _ in range(PATTERN_LENGTH))


def chromosome_lengths(transcripts):
    lengths = {}
    for chromosome, _, blocks in transcripts:
        lengths[chromosome] = max(lengths.get(chromosome, 0), blocks[-1][1] + 200_000)
    return lengths


def splice_stamps(transcripts):
    """chromosome -> (sorted positions, position -> base): GT-AG (CT-AC on
    the minus strand) at the ends of every annotated intron."""
    stamps = {}
    for chromosome, strand, blocks in transcripts:
        bases = stamps.setdefault(chromosome, {})
        five, three = ("CT", "AC") if strand == "-" else ("GT", "AG")
        for (_, end), (start, _) in zip(blocks, blocks[1:]):
            lo, hi = end + 1, start - 1
            if hi - lo >= 3:
                bases.update({lo: five[0], lo + 1: five[1], hi - 1: three[0], hi: three[1]})
    return {c: (sorted(bases), bases) for c, bases in stamps.items()}


def genome_slice(doubled, stamps, chromosome, a, b):
    """Bases a..b (1-based, inclusive) of the generated genome."""
    start = (a - 1) % PATTERN_LENGTH
    text = doubled[start:start + b - a + 1]
    entry = stamps.get(chromosome)
    if entry:
        positions, bases = entry
        i = bisect.bisect_left(positions, a)
        if i < len(positions) and positions[i] <= b:
            chars = list(text)
            while i < len(positions) and positions[i] <= b:
                chars[positions[i] - a] = bases[positions[i]]
                i += 1
            text = "".join(chars)
    return text


def write_genome(transcripts, path):
    """The generated genome as FASTA with its ".fai", one line per chromosome."""
    pattern = genome_pattern().encode()
    stamps = splice_stamps(transcripts)
    lengths = chromosome_lengths(transcripts)
    index = []
    offset = 0
    partial = path.with_suffix(".partial")
    with open(partial, "wb") as out:
        for chromosome in sorted(lengths, key=lambda c: (len(c), c)):
            length = lengths[chromosome]
            sequence = bytearray(pattern * (length // PATTERN_LENGTH + 1))
            del sequence[length:]
            for position, base in stamps.get(chromosome, ((), {}))[1].items():
                sequence[position - 1] = ord(base)
            header = f">{chromosome}\n".encode()
            out.write(header + sequence + b"\n")
            index.append(f"{chromosome}\t{length}\t{offset + len(header)}\t{length}\t{length + 1}\n")
            offset += len(header) + length + 1
    pathlib.Path(f"{path}.fai").write_text("".join(index))
    os.replace(partial, path)


def simulate(transcripts, records, bam):
    rng = random.Random(records)
    lengths = chromosome_lengths(transcripts)
    chromosomes = sorted(lengths, key=lambda c: (len(c), c))
    header = "@HD\tVN:1.6\tSO:unsorted\n" + "".join(f"@SQ\tSN:{c}\tLN:{lengths[c]}\n" for c in chromosomes)
    # Skewed expression: weights from a heavy-tailed draw.
    cumulative = []
    total = 0.0
    for _ in transcripts:
        total += rng.paretovariate(1.2)
        cumulative.append(total)
    novel_shift = {}
    pattern = genome_pattern()
    doubled = pattern + pattern
    stamps = splice_stamps(transcripts)
    sort = subprocess.Popen(["samtools", "sort", "-@4", "-m", "512M", "-o", str(bam), "-"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    out = sort.stdin
    out.write(header.encode())
    lines = []
    for r in range(records):
        index = bisect.bisect_left(cumulative, rng.random() * total)
        chromosome, strand, exons = transcripts[min(index, len(transcripts) - 1)]
        minus = strand == "-"
        kind = rng.random()
        if kind < 0.05 and len(exons) > 1:  # intronic
            i = rng.randrange(len(exons) - 1)
            lo, hi = exons[i][1] + 1, exons[i + 1][0] - 1
            start = rng.randint(lo, max(lo, hi - 300))
            blocks = [(start, min(hi, start + rng.randint(200, 900)))]
        elif kind < 0.09:  # intergenic
            start = exons[-1][1] + rng.randint(3_000, 40_000)
            blocks = [(start, start + rng.randint(300, 1200))]
        else:
            blocks = [list(b) for b in exons]
            # 5' truncation on most reads: keep the last k exons in
            # transcript order.
            keep = len(blocks) if rng.random() < 0.35 else rng.randint(1, len(blocks))
            blocks = blocks[len(blocks) - keep:] if not minus else blocks[:keep]
            if rng.random() < 0.08 and len(blocks) > 1:  # alignment noise at a site
                j = rng.randrange(len(blocks) - 1)
                blocks[j][1] += rng.choice([-4, -3, -2, 2, 3, 4])
            if rng.random() < 0.03 and len(blocks) > 1:  # a recurring novel site
                j = rng.randrange(len(blocks) - 1)
                key = (chromosome, blocks[j][1])
                shift = novel_shift.setdefault(key, rng.choice([-60, -45, -30, 30, 45, 60]))
                blocks[j][1] += shift
            blocks[0][0] += rng.randint(-20, 20)
            blocks[-1][1] += rng.randint(-20, 20)
            blocks = [(a, b) for a, b in blocks]
            if any(b - a < 8 for a, b in blocks) or any(blocks[i][1] + 20 >= blocks[i + 1][0]
                                                       for i in range(len(blocks) - 1)):
                blocks = [exons[-1]] if not minus else [exons[0]]
        tail = 20 if rng.random() < 0.5 else 0
        lead, trail = (tail, 0) if minus else (0, tail)
        # The aligned bases are the genome's, so the genome road sees reads
        # that match it; the tails are soft-clipped.
        sequence = ("T" * lead + "".join(genome_slice(doubled, stamps, chromosome, a, b) for a, b in blocks)
                    + "A" * trail)
        flag = 16 if minus else 0
        lines.append(f"r{r}\t{flag}\t{chromosome}\t{blocks[0][0]}\t60\t{cigar_of(blocks, lead, trail)}\t*\t0\t0\t"
                     f"{sequence}\t*\n")
        if len(lines) >= 20000:
            out.write("".join(lines).encode())
            lines = []
    out.write("".join(lines).encode())
    out.close()
    if sort.wait() != 0:
        sys.exit("samtools sort failed")
    subprocess.run(["samtools", "index", "-@4", str(bam)], check=True)


ENGINE = """
import json, sys, time
import quilvane_core
def status(key):
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
annot, out, bam, genome = sys.argv[1:5]
config = {"threads": 8}
if genome:
    config["genome_fasta"] = genome
engine = quilvane_core.QuilvaneEngine(annot, config, out)
loaded = status("VmRSS:")
started = time.perf_counter()
engine.run([(bam, "sample")])
print(json.dumps({"loaded": loaded, "run": time.perf_counter() - started, "peak": status("VmHWM:")}))
"""


def run_engine(annot, bam, out, env, genome=""):
    shutil.rmtree(out, ignore_errors=True)
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", ENGINE, str(annot), str(out), str(bam), str(genome or "")],
                          capture_output=True,
                          text=True, env=env)
    wall = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(done.stderr[-3000:])
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    figures["wall"] = wall
    return figures


def run_stringtie(gtf, bam, out):
    started = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "stringtie", "-L", "-G", str(gtf), "-p", "8", "-o",
                           str(out), str(bam)], capture_output=True, text=True)
    wall = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(done.stderr[-3000:])
    return {"wall": wall, "peak": int(done.stderr.strip().splitlines()[-1]) * 1024}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, nargs="+", default=[2_000_000])
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--env", nargs="*", default=[])
    parser.add_argument("--no-stringtie", action="store_true")
    parser.add_argument("--genome", action="store_true", help="the genome road, over the generated genome")
    args = parser.parse_args()
    gtf = SOURCE / "genome_scale.gtf"
    annot = SOURCE / "index"
    if not gtf.exists() or not annot.exists() or shutil.which("samtools") is None:
        print("bench_run_scale: skipped: needs the genome-scale annotation and samtools")
        return
    OUT.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ)
    for item in args.env:
        name, value = item.split("=", 1)
        env[name] = value
    transcripts = load_transcripts(gtf)
    genome = ""
    if args.genome:
        genome = OUT / "genome.fa"
        if not genome.exists():
            write_genome(transcripts, genome)
    beyond_by_size = []
    for records in args.records:
        bam = OUT / f"reads_{records}.genome_bases.bam"
        if not pathlib.Path(f"{bam}.bai").exists():
            started = time.perf_counter()
            simulate(transcripts, records, bam)
            print(f"simulated {records} records in {time.perf_counter() - started:.0f} s")
        engine, stringtie = [], []
        for _ in range(args.runs):
            engine.append(run_engine(annot, bam, OUT / f"out_{records}", env, genome))
            if not args.no_stringtie and shutil.which("stringtie"):
                stringtie.append(run_stringtie(gtf, bam, OUT / f"stringtie_{records}.gtf"))
        wall = statistics.median(e["wall"] for e in engine)
        peak = statistics.median(e["peak"] for e in engine)
        beyond = statistics.median((e["peak"] - e["loaded"]) / records for e in engine)
        road = "with genome" if args.genome else "no genome"
        line = (f"{records} records, {road}: wall {wall:.1f} s (run {statistics.median(e['run'] for e in engine):.1f} s), "
                f"peak {peak / 2**30:.2f} GiB, index loaded {engine[0]['loaded'] / 2**30:.2f} GiB, "
                f"{beyond:.0f} B/record beyond it")
        if stringtie:
            st_wall = statistics.median(s["wall"] for s in stringtie)
            st_peak = statistics.median(s["peak"] for s in stringtie)
            line += f"; stringtie {st_wall:.1f} s, {st_peak / 2**30:.2f} GiB; time ratio {wall / st_wall:.2f}"
        print(line, flush=True)
        beyond_by_size.append((records, statistics.median(e["peak"] - e["loaded"] for e in engine)))
    for (small, low), (large, high) in zip(beyond_by_size, beyond_by_size[1:]):
        print(f"growth from {small} to {large} records: {(high - low) / (large - small):.1f} B per added record "
              f"({low / 2**20:.0f} -> {high / 2**20:.0f} MiB beyond the index)", flush=True)


if __name__ == "__main__":
    main()
