"""Data, runs and scoring of bench_quant.py --peer: post_abundance against a
peer EM over equivalence classes (salmon in alignment mode) on simulated long
reads whose true transcripts are known."""
import gzip
import json
import math
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
COMPLEMENT = str.maketrans("ACGT", "TGCA")
DONOR, ACCEPTOR = "GTAAGT", "TTTCCTTTTCAG"  # intron ends on the gene's strand
GENES_PER_CONTIG = 250


def revcomp(seq):
    return seq.translate(COMPLEMENT)[::-1]


def random_bases(rng, n):
    return "".join(rng.choices("ACGT", k=n))


def make_genes(rng, n_genes):
    """Contigs as lists of parts and genes of 2-8 isoforms sharing exons:
    every isoform keeps the first and last exon, skips inner exons at random,
    and some take an alternative first exon."""
    contigs, genes = {}, []
    for g in range(n_genes):
        contig = f"chr{g // GENES_PER_CONTIG + 1}"
        parts = contigs.setdefault(contig, [random_bases(rng, 2000)])
        offset = sum(len(p) for p in parts)  # 0-based start of this gene
        n_exons = rng.randint(5, 10)
        pieces, exons, pos = [], [], offset
        for e in range(n_exons):
            length = rng.randint(80, 300)
            exon = random_bases(rng, length)
            exons.append((pos + 1, pos + length))
            pieces.append(exon)
            pos += length
            if e + 1 < n_exons:
                intron = DONOR + random_bases(rng, rng.randint(200, 1500)) + ACCEPTOR
                pieces.append(intron)
                pos += len(intron)
        strand = "+" if g % 2 == 0 else "-"
        text = "".join(pieces)
        if strand == "-":
            # written as the reverse complement so that the intron motifs read
            # GT..AG on the minus strand; coordinates mirror within the gene
            span = pos - offset
            text = revcomp(text)
            exons = sorted((offset + span - (e - offset) + 1, offset + span - (s - 1 - offset)) for s, e in exons)
        parts.append(text)
        parts.append(random_bases(rng, rng.randint(2000, 5000)))
        chains = set()
        order = exons if strand == "+" else exons[::-1]  # transcript order
        inner = list(range(1, n_exons - 1))
        wanted = rng.randint(2, 8)
        for _ in range(200):
            if len(chains) == wanted:
                break
            kept = [0] + [i for i in inner if rng.random() < 0.75] + [n_exons - 1]
            if len(kept) > 2 and rng.random() < 0.2:
                kept = kept[1:]  # alternative first exon: the second one
            chains.add(tuple(kept))
        isoforms = [sorted(order[i] for i in chain) for chain in sorted(chains)]
        genes.append({"id": f"G{g:05d}", "contig": contig, "strand": strand,
                      "transcripts": [(f"G{g:05d}.T{t}", ex) for t, ex in enumerate(isoforms)]})
    return {name: "".join(parts) for name, parts in contigs.items()}, genes


def write_fasta(path, genome):
    with open(path, "w") as out:
        for name, seq in genome.items():
            out.write(f">{name}\n")
            for i in range(0, len(seq), 60):
                out.write(seq[i:i + 60] + "\n")


def write_gtf(path, genes):
    with open(path, "w") as out:
        for gene in genes:
            lo = min(ex[0][0] for _, ex in gene["transcripts"])
            hi = max(ex[-1][1] for _, ex in gene["transcripts"])
            base = f'{gene["contig"]}\tsim\t%s\t%d\t%d\t.\t{gene["strand"]}\t.\t'
            out.write(base % ("gene", lo, hi) + f'gene_id "{gene["id"]}"; gene_name "{gene["id"]}";\n')
            for tid, exons in gene["transcripts"]:
                attrs = f'gene_id "{gene["id"]}"; transcript_id "{tid}"; gene_name "{gene["id"]}";'
                out.write(base % ("transcript", exons[0][0], exons[-1][1]) + attrs + "\n")
                numbered = exons if gene["strand"] == "+" else exons[::-1]
                for n, (s, e) in enumerate(numbered, 1):
                    out.write(base % ("exon", s, e) + attrs + f' exon_number "{n}";\n')


def add_errors(rng, seq, rate):
    """Substitutions, insertions and deletions at about `rate` per base,
    placed by geometric gaps so that the loop runs per error, not per base."""
    out, pos, log_keep = [], 0, math.log(1.0 - rate)
    while True:
        gap = int(math.log(1.0 - rng.random()) / log_keep)
        if pos + gap >= len(seq):
            out.append(seq[pos:])
            return "".join(out)
        out.append(seq[pos:pos + gap])
        pos += gap
        roll = rng.random()
        if roll < 0.5:
            out.append(rng.choice("ACGT".replace(seq[pos], "")))
            pos += 1
        elif roll < 0.75:
            out.append(rng.choice("ACGT"))
        else:
            pos += 1


def simulate(rng, genome, genes, n_reads, fastq):
    """Reads drawn from log-normal transcript weights: 70 % full length, 30 %
    5'-truncated, 1-5 % errors, poly(A) tails, half reverse complemented.
    Returns the true read count per transcript."""
    mrnas, weights, names = [], [], []
    for gene in genes:
        seq = genome[gene["contig"]]
        for tid, exons in gene["transcripts"]:
            text = "".join(seq[s - 1:e] for s, e in exons)
            mrnas.append(text if gene["strand"] == "+" else revcomp(text))
            weights.append(rng.lognormvariate(0, 1.5))
            names.append(tid)
    truth = dict.fromkeys(names, 0)
    picks = rng.choices(range(len(names)), weights=weights, k=n_reads)
    with gzip.open(fastq, "wt", compresslevel=1) as out:
        for i, t in enumerate(picks):
            seq = mrnas[t]
            if rng.random() < 0.3:
                seq = seq[rng.randrange(len(seq) // 10, len(seq) // 2):]
            seq = add_errors(rng, seq + "A" * rng.randint(15, 40), rng.uniform(0.01, 0.05))
            if rng.random() < 0.5:
                seq = revcomp(seq)
            truth[names[t]] += 1
            out.write(f"@r{i}\n{seq}\n+\n{'5' * len(seq)}\n")
    return truth


def find_minimap2():
    for d in ("dev", "align", "bench", "py"):
        path = ROOT / "build" / d / "minimap2"
        if path.is_file() and os.access(path, os.X_OK):
            return str(path)
    return None


def timed(command, **kwargs):
    began = time.perf_counter()
    subprocess.run(command, check=True, **kwargs)
    return time.perf_counter() - began


def generate(out, n_genes, n_reads):
    if (out / "truth.json").exists():
        return
    out.mkdir(parents=True, exist_ok=True)
    rng = random.Random(20261214)
    genome, genes = make_genes(rng, n_genes)
    write_fasta(out / "genome.fa", genome)
    subprocess.run(["samtools", "faidx", str(out / "genome.fa")], check=True, stderr=subprocess.DEVNULL)
    write_gtf(out / "genes.gtf", genes)
    truth = simulate(rng, genome, genes, n_reads, out / "reads.fastq.gz")
    (out / "truth.json").write_text(json.dumps(truth))


def prepare(out, n_genes, n_reads, threads, minimap2):
    """Generates the data and runs everything up to the timed calls, once."""
    facts_path = out / "facts.json"
    if facts_path.exists():
        return json.loads(facts_path.read_text())
    generate(out, n_genes, n_reads)
    import quilvane_core
    truth = json.loads((out / "truth.json").read_text())
    facts = {"genes": n_genes, "transcripts": len(truth), "reads": n_reads}
    quilvane_core.init_from_gtf(str(out / "genes.gtf"), "sim", "sim", str(out / "annot"))
    facts["align_reads"] = timed([sys.executable, "-c", "import quilvane_core as q, sys; q.align_reads(sys.argv[1], "
                                  "[(sys.argv[2], sys.argv[3])], threads=int(sys.argv[4]))", str(out / "genome.fa"),
                                  str(out / "reads.fastq.gz"), str(out / "reads.bam"), str(threads)],
                                 stderr=subprocess.DEVNULL)
    facts["run"] = timed([sys.executable, "-c", "import quilvane_core as q, sys; q.QuilvaneEngine(sys.argv[1], "
                          "{'threads': int(sys.argv[4]), 'genome_fasta': sys.argv[5]}, sys.argv[3]).run("
                          "[(sys.argv[2], 'sim')])", str(out / "annot"), str(out / "reads.bam"), str(out / "results"),
                          str(threads), str(out / "genome.fa")], stderr=subprocess.DEVNULL)
    subprocess.run(["gffread", "-w", str(out / "transcripts.fa"), "-g", str(out / "genome.fa"),
                    str(out / "genes.gtf")], check=True)
    with open(out / "transcripts.sam", "wb") as sam:
        facts["minimap2"] = timed([minimap2, "-ax", "map-ont", "--secondary=yes", "-t", str(threads),
                                   str(out / "transcripts.fa"), str(out / "reads.fastq.gz")], stdout=sam,
                                  stderr=subprocess.DEVNULL)
    subprocess.run(["samtools", "view", "-b", "-@", str(threads), "-o", str(out / "transcripts.bam"),
                    str(out / "transcripts.sam")], check=True)
    (out / "transcripts.sam").unlink()
    facts_path.write_text(json.dumps(facts))
    return facts


OURS = """
import json, sys, time
import quilvane_core
annot, results, prefix, whitelist, threads, path = sys.argv[1:7]
quilvane_core.QuilvaneEngine(annot, {"threads": int(threads)}, prefix + ".engine")
handle = quilvane_core.post_load_db(annot, results)
options = {} if path == "default" else {"quant_hypergraph": False, "quant_reassign": True, "quant_partial_reads": True}
began = time.perf_counter()
table = quilvane_core.post_abundance(handle, prefix, "sim", whitelist, **options)
print(json.dumps({"seconds": time.perf_counter() - began, "table": table}))
"""


def run_ours(out, work, whitelist, threads, path, names):
    run_dir = work / f"ours_{path}"
    shutil.rmtree(run_dir, ignore_errors=True)
    run_dir.mkdir()
    shutil.copy(whitelist, run_dir / "whitelist.csv")
    done = subprocess.run([sys.executable, "-c", OURS, str(out / "annot"), str(out / "results"), str(run_dir / "out"),
                           str(run_dir / "whitelist.csv"), str(threads), path], capture_output=True, text=True,
                          check=True)
    sample = json.loads(done.stdout.strip().splitlines()[-1])
    counts = {}
    with open(sample["table"], encoding="utf-8") as table:
        header = table.readline().rstrip("\n").split("\t")
        column = header.index("transcript_ID")
        for line in table:
            row = line.rstrip("\n").split("\t")
            name = names.get(int(row[column]))
            if name is not None:  # novel models have no true count
                counts[name] = counts.get(name, 0.0) + float(row[-1])
    return sample["seconds"], counts


def annotated_names(annot):
    """The GTF's transcript ids by the annotation's numeric transcript ids."""
    import pyarrow.parquet as pq
    rows = pq.read_table(annot / "transcript_annotations.parquet", columns=["id", "attribute", "value"]).to_pylist()
    return {row["id"]: row["value"] for row in rows if row["attribute"] == "transcript_id"}


def run_salmon(out, work, threads, ont):
    run_dir = work / "salmon"
    shutil.rmtree(run_dir, ignore_errors=True)
    command = ["salmon", "quant", "-t", str(out / "transcripts.fa"), "-l", "A", "-a", str(out / "transcripts.bam"),
               "--noErrorModel", "-p", str(threads), "-o", str(run_dir)] + (["--ont"] if ont else [])
    seconds = timed(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = {}
    with open(run_dir / "quant.sf") as table:
        table.readline()
        for line in table:
            name, _, _, _, reads = line.split("\t")
            counts[name] = float(reads)
    return seconds, counts


def ranks(values):
    order = sorted(range(len(values)), key=values.__getitem__)
    result = [0.0] * len(values)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        for k in range(i, j + 1):
            result[order[k]] = (i + j) / 2
        i = j + 1
    return result


def pearson(x, y):
    mx, my = statistics.fmean(x), statistics.fmean(y)
    sxy = sum((a - mx) * (b - my) for a, b in zip(x, y))
    sxx = sum((a - mx) ** 2 for a in x)
    syy = sum((b - my) ** 2 for b in y)
    return sxy / math.sqrt(sxx * syy) if sxx and syy else float("nan")


def against_truth(truth, counts):
    names = sorted(truth)
    x = [float(truth[n]) for n in names]
    y = [counts.get(n, 0.0) for n in names]
    return pearson(x, y), pearson(ranks(x), ranks(y)), sum(y)


def main(options):
    minimap2 = find_minimap2()
    missing = [tool for tool in ("salmon", "gffread", "samtools") if shutil.which(tool) is None]
    if minimap2 is None:
        missing.append("minimap2 (ninja -C build/bench minimap2_cli, after make bench)")
    if missing:
        print(f"bench_quant --peer: skipped: {', '.join(missing)} not found")
        return
    ont = "--ont" in subprocess.run(["salmon", "quant", "--help-alignment"], capture_output=True, text=True).stdout
    out = ROOT / "bench" / "out" / "quant_peer" / f"genes_{options.genes}_reads_{options.peer_reads}"
    facts = prepare(out, options.genes, options.peer_reads, options.peer_threads, minimap2)
    truth = json.loads((out / "truth.json").read_text())
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    from bench_quant import write_whitelist
    work = out / "work"
    work.mkdir(exist_ok=True)
    whitelist = work / "whitelist.csv"
    models = write_whitelist(out / "results", whitelist)
    names = annotated_names(out / "annot")
    times = {"default": [], "em": [], "salmon": []}
    tables = {}
    for _ in range(options.runs):
        for path in ("default", "em"):
            seconds, tables[path] = run_ours(out, work, whitelist, options.peer_threads, path, names)
            times[path].append(seconds)
        seconds, tables["salmon"] = run_salmon(out, work, options.peer_threads, ont)
        times["salmon"].append(seconds)
    print(f"{facts['genes']:,} genes, {facts['transcripts']:,} transcripts, {facts['reads']:,} reads; "
          f"{models:,} whitelisted models with reads; {options.peer_threads} threads; medians of {options.runs}")
    print(f"  once: align_reads {facts['align_reads']:.1f} s, the run {facts['run']:.1f} s; minimap2 -ax map-ont "
          f"to the transcripts {facts['minimap2']:.1f} s")
    peer = statistics.median(times["salmon"])
    for name in ("default", "em", "salmon"):
        seconds = statistics.median(times[name])
        r, rho, total = against_truth(truth, tables[name])
        label = {"default": "post_abundance default path", "em": "post_abundance EM path",
                 "salmon": "salmon quant -a --noErrorModel" + (" --ont" if ont else "")}[name]
        print(f"  {label}: {seconds:.2f} s (ratio to salmon {seconds / peer:.2f}); against the truth Pearson "
              f"{r:.3f}, Spearman {rho:.3f}; {total:,.0f} reads assigned to annotated transcripts", flush=True)
