"""Times init_from_gtf on a whole-genome-sized annotation and reports its peak memory.

Usage: PYTHONPATH=<dir holding quilvane_core> python3 bench/bench_init_from_gtf.py [--keep]

`write_genome_scale_gtf` is importable by other benchmarks that need the same
annotation (engine loading, classification): it is deterministic, so the same
arguments always give the same file.
"""
import argparse
import os
import random
import resource
import sys
import tempfile
import time

CHROMOSOMES = [f"chr{i}" for i in range(1, 23)] + ["chrX", "chrY"]
GENE_TYPES = ["protein_coding"] * 6 + ["lncRNA"] * 3 + ["processed_pseudogene"]


def write_genome_scale_gtf(path, genes=60_000, transcripts=250_000, exons=1_500_000, seed=20240611):
    """Writes a GENCODE-like GTF with gene, transcript, exon, CDS, UTR (plain and
    classed) and codon lines; returns a dict with the numbers of each record kind."""
    rng = random.Random(seed)
    counts = {"genes": 0, "transcripts": 0, "exons": 0, "cds": 0, "utr": 0}
    # Transcripts per gene: at least one each, the rest spread at random.
    per_gene = [1] * genes
    for _ in range(transcripts - genes):
        per_gene[rng.randrange(genes)] += 1
    mean_exons = exons / transcripts
    chrom_of_gene = sorted(rng.randrange(len(CHROMOSOMES)) for _ in range(genes))
    next_start = {c: 10_000 for c in range(len(CHROMOSOMES))}
    exon_serial = 0
    transcript_serial = 0
    with open(path, "w", buffering=1 << 20) as out:
        out.write("##description: synthetic genome-scale annotation\n##provider: bench\n")
        for g in range(genes):
            chrom_index = chrom_of_gene[g]
            chrom = CHROMOSOMES[chrom_index]
            strand = "+" if rng.random() < 0.5 else "-"
            gene_type = rng.choice(GENE_TYPES)
            gene_id = f"ENSG{g + 1:011d}.{rng.randint(1, 9)}"
            gene_name = f"GENE{g + 1}"
            # A pool of exon slots in ascending order; transcripts take runs of them.
            n_slots = rng.randint(11, 16)
            slots = []
            pos = next_start[chrom_index]
            for _ in range(n_slots):
                length = rng.randint(60, 400)
                slots.append((pos, pos + length - 1))
                pos += length + rng.randint(200, 8000)
            next_start[chrom_index] = pos + rng.randint(5_000, 50_000)
            gene_start, gene_end = slots[0][0], slots[-1][1]
            gene_attrs = (f'gene_id "{gene_id}"; gene_type "{gene_type}"; gene_name "{gene_name}"; '
                          f'level 2; hgnc_id "HGNC:{g + 1}";')
            lines = [f"{chrom}\tHAVANA\tgene\t{gene_start}\t{gene_end}\t.\t{strand}\t.\t{gene_attrs}\n"]
            counts["genes"] += 1
            for t in range(per_gene[g]):
                transcript_serial += 1
                # About 8 % single-exon; the others 2 to 2 * mean - 1 exons, so the mean is `mean_exons`.
                n_exons = 1 if rng.random() < 0.08 else rng.randint(2, max(2, round(2 * mean_exons - 1)))
                first = rng.randint(0, n_slots - n_exons)
                chosen = slots[first:first + n_exons]
                t_start, t_end = chosen[0][0], chosen[-1][1]
                transcript_id = f"ENST{transcript_serial:011d}.{rng.randint(1, 5)}"
                t_type = gene_type if rng.random() < 0.8 else "retained_intron"
                common = (f'gene_id "{gene_id}"; transcript_id "{transcript_id}"; gene_type "{gene_type}"; '
                          f'gene_name "{gene_name}"; transcript_type "{t_type}"; '
                          f'transcript_name "{gene_name}-{201 + t}"; level 2')
                tags = '; tag "basic"' if t == 0 else ""
                lines.append(f"{chrom}\tHAVANA\ttranscript\t{t_start}\t{t_end}\t.\t{strand}\t.\t"
                             f"{common}; transcript_support_level \"1\"{tags};\n")
                counts["transcripts"] += 1
                # 5' to 3' as most annotations list them: descending on the minus strand.
                ordered = chosen if strand == "+" else chosen[::-1]
                for number, (s, e) in enumerate(ordered, 1):
                    exon_serial += 1
                    lines.append(f"{chrom}\tHAVANA\texon\t{s}\t{e}\t.\t{strand}\t.\t{common}; "
                                 f"exon_number {number}; exon_id \"ENSE{exon_serial:011d}.1\"{tags};\n")
                counts["exons"] += len(chosen)
                if t_type != "protein_coding" or n_exons < 2:
                    continue
                # Coding part: from inside the first exon to inside the last one.
                cds_lo = chosen[0][0] + (chosen[0][1] - chosen[0][0]) // 2
                cds_hi = chosen[-1][0] + (chosen[-1][1] - chosen[-1][0]) // 2
                utr_kind_plain = rng.random() < 0.7
                for (s, e) in ordered:
                    lo, hi = max(s, cds_lo), min(e, cds_hi)
                    if lo <= hi:
                        lines.append(f"{chrom}\tHAVANA\tCDS\t{lo}\t{hi}\t.\t{strand}\t0\t{common};\n")
                        counts["cds"] += 1
                    for (us, ue, left) in ((s, min(e, cds_lo - 1), True), (max(s, cds_hi + 1), e, False)):
                        if us > ue:
                            continue
                        if utr_kind_plain:
                            feature = "UTR"
                        else:
                            five = left == (strand == "+")
                            feature = "five_prime_utr" if five else "three_prime_utr"
                        lines.append(f"{chrom}\tHAVANA\t{feature}\t{us}\t{ue}\t.\t{strand}\t.\t{common};\n")
                        counts["utr"] += 1
                codon = cds_lo if strand == "+" else cds_hi - 2
                lines.append(f"{chrom}\tHAVANA\tstart_codon\t{codon}\t{codon + 2}\t.\t{strand}\t0\t{common};\n")
            out.write("".join(lines))
    return counts


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true", help="generate under bench/out/ and keep the files")
    options = parser.parse_args()

    import quilvane_core

    if options.keep:
        work = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out", "init_from_gtf")
        os.makedirs(work, exist_ok=True)
    else:
        work = tempfile.mkdtemp(prefix="bench_init_from_gtf_")
    gtf = os.path.join(work, "genome_scale.gtf")
    began = time.perf_counter()
    counts = write_genome_scale_gtf(gtf)
    size_mb = os.path.getsize(gtf) / 1e6
    print(f"generated {gtf}: {size_mb:.0f} MB, {counts} in {time.perf_counter() - began:.1f} s", file=sys.stderr)

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    began = time.perf_counter()
    quilvane_core.init_from_gtf(gtf, "GRCh38", "bench", os.path.join(work, "index"))
    elapsed = time.perf_counter() - began
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"init_from_gtf: {elapsed:.2f} s, peak RSS {peak / 1024:.0f} MiB "
          f"(process before the call {before / 1024:.0f} MiB)")
    if not options.keep:
        import shutil
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
