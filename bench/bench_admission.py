"""post_filter's junction rules and admission step on a genome-scale run
database: the time the junction inputs add to the rules, the admission's own
figures, and the peak memory beyond the loaded database, at 1 and 8 threads.

Usage: PYTHONPATH=<dir holding quilvane_core> python3 bench/bench_admission.py [--reads 2000000]
       [--novel 50000] [--runs 3] [--threads 1 8] [--annot <index dir>]

Inputs, generated once under bench/out/admission/ (the run database of
`bench_filter.py`, which this reuses or writes, read only):
- the results directory of bench_filter with novel junction edges: every
  junction of a novel model that does not join its neighbouring exons is
  replaced by a new edge that does (novel_edges.parquet), so the skipping
  models carry junctions no annotated transcript has;
- a genome with ".fai" holding "A" but at the splice sites: GT-AG on most
  junctions, GC-AG on 8 % and AT-AC on 7 % of the novel ones (one sequence
  line per chromosome, as long as the annotation needs);
- two junction tables (40 % of the novel junctions with 5 unique reads, and
  10 % with 1) and a splice-site score file covering 90 % of the novel sites;
- a model of 500 full depth-6 trees over the 43 features and 6 one-hot names.

Each measurement is a fresh process: a small engine sizes the worker pool,
the run database is loaded once, then post_filter runs with the rules alone,
with the junction inputs (the junction rules then work), and with the
junction inputs and the model. Reported: medians of each, the difference the
junction inputs make, the admission's info-line figures (total, fits,
features, trees) and the process's peak resident size beyond the loaded
database (the kernel's high-water mark, reset after the load; the admission
run is the last and largest).
"""
import argparse
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))
from bench_filter import MAIN_ANNOT, OUT as FILTER_OUT, write_filter_results  # noqa: E402
from bench_post_db import ANNOT  # noqa: E402
from bench_support import step_script  # noqa: E402

OUT = HERE.parent / "bench" / "out" / "admission"
FEATURES = [
    "n_exons", "length", "reads", "frac_a_eligible", "passes_read_gates", "utr_or_intergenic_tss",
    "phased_end_reads", "exact_junction_reads", "j_min_support", "j_min_novel_support", "n_novel_junctions",
    "w_fit", "w_exact", "w_full", "w_unique", "fanout", "em_reads", "em_frac", "full_share", "exact_share",
    "unique_share", "rel_share", "rel_reads", "rel_diff", "n_containers", "tss_cl", "tes_cl", "supported", "ip",
    "tailed", "shifted", "read_len", "five_iqr", "three_iqr", "gene_reads", "gene_max", "gene_cands",
    "gene_share", "gene_rank", "chain_n", "chain_rank", "chain_share", "chain_reported",
    "novelty=NIC", "novelty=NNC", "novelty=ISM", "decision=pass", "rel_kind=skip", "rel_kind=sub5"]
THRESHOLDS = [0.05, 0.2, 0.5, 0.8, 1.5, 3.0, 5.0, 10.0, 30.0, 100.0, 1000.0]
COMPLEMENT = bytes.maketrans(b"ACGT", b"TGCA")


def revcomp(bases):
    return bases.translate(COMPLEMENT)[::-1]


def with_novel_junctions(annot, source, target, rng):
    """A copy of the results directory whose novel models join their exons
    through new junction edges; returns the new junctions as (chromosome,
    donor position, acceptor position, minus)."""
    target.mkdir(parents=True, exist_ok=True)
    for name in os.listdir(source):
        if name != "novel_transcripts.parquet" and not (target / name).exists():
            os.link(source / name, target / name)
    edges = pq.read_table(annot / "edges.parquet").to_pydict()
    ends = {e: (a, b, s) for e, a, b, s in zip(edges["edge_id"], edges["v1"], edges["v2"], edges["strand"])}
    locations = pq.read_table(annot / "locations.parquet").to_pydict()
    place = dict(zip(locations["location_id"], zip(locations["chromosome"], locations["position"])))
    transcripts = pq.read_table(source / "novel_transcripts.parquet")
    rows = transcripts.to_pydict()
    next_edge = max(edges["edge_id"]) + 1
    new_edges = {"edge_id": [], "v1": [], "v2": [], "edge_type": [], "strand": []}
    made = {}
    junctions = []
    for i, path in enumerate(rows["jn_path"]):
        if not path:
            continue
        pieces = [int(p) for p in path.split(",")]
        full = [rows["start_exon"][i]] + pieces + [rows["end_exon"][i]]
        for k in range(1, len(full) - 1, 2):
            before, junction, after = ends[full[k - 1]], ends[full[k]], ends[full[k + 1]]
            if junction[0] == before[1] and junction[1] == after[0]:
                continue
            key = (before[1], after[0], junction[2])
            if key not in made:
                made[key] = next_edge
                new_edges["edge_id"].append(next_edge)
                new_edges["v1"].append(before[1])
                new_edges["v2"].append(after[0])
                new_edges["edge_type"].append("intron")
                new_edges["strand"].append(junction[2])
                chromosome, donor = place[before[1]]
                junctions.append((chromosome, donor, place[after[0]][1], junction[2] == "-"))
                next_edge += 1
            full[k] = made[key]
        rows["jn_path"][i] = ",".join(str(e) for e in full[1:-1])
    pq.write_table(pa.table(rows, schema=transcripts.schema), target / "novel_transcripts.parquet")
    schema = pq.read_schema(annot / "edges.parquet")
    pq.write_table(pa.table(new_edges, schema=schema), target / "novel_edges.parquet")
    return junctions


def write_inputs(annot, results, rng):
    """The genome, junction tables, score file and model beside `results`."""
    junctions = with_novel_junctions(annot, FILTER_OUT / results.name, results, rng)
    locations = pq.read_table(annot / "locations.parquet").to_pydict()
    lengths = {}
    for chromosome, position in zip(locations["chromosome"], locations["position"]):
        lengths[chromosome] = max(lengths.get(chromosome, 0), position + 10_000)
    # Annotated junctions: every intron edge of the annotation, GT-AG.
    edges = pq.read_table(annot / "edges.parquet").to_pydict()
    place = dict(zip(locations["location_id"], zip(locations["chromosome"], locations["position"])))
    sites = {chromosome: [] for chromosome in lengths}
    for a, b, kind, strand in zip(edges["v1"], edges["v2"], edges["edge_type"], edges["strand"]):
        if kind == "intron":
            (chromosome, x), (_, y) = place[a], place[b]
            sites[chromosome].append((min(x, y) + 1, max(x, y) - 1, strand == "-", (b"GT", b"AG")))
    motif = rng.choice(3, len(junctions), p=[0.85, 0.08, 0.07])
    for (chromosome, donor, acceptor, minus), m in zip(junctions, motif):
        pair = [(b"GT", b"AG"), (b"GC", b"AG"), (b"AT", b"AC")][m]
        sites[chromosome].append((min(donor, acceptor) + 1, max(donor, acceptor) - 1, minus, pair))
    genome = results / "genome.fa"
    index = []
    offset = 0
    with open(genome, "wb") as f:
        for chromosome, length in lengths.items():
            sequence = bytearray(b"A") * length
            for lo, hi, minus, (five, three) in sites[chromosome]:
                if hi - lo < 3 or hi > length:
                    continue
                first, last = (revcomp(three), revcomp(five)) if minus else (five, three)
                sequence[lo - 1:lo + 1] = first
                sequence[hi - 2:hi] = last
            header = f">{chromosome}\n".encode()
            f.write(header)
            f.write(sequence)
            f.write(b"\n")
            index.append(f"{chromosome}\t{length}\t{offset + len(header)}\t{length}\t{length + 1}\n")
            offset += len(header) + length + 1
    (results / "genome.fa.fai").write_text("".join(index))
    pick = rng.random(len(junctions))
    for name, share, unique in (("sj_a.tab", 0.4, 5), ("sj_b.tab", 0.1, 1)):
        with open(results / name, "w") as f:
            for (chromosome, donor, acceptor, minus), p in zip(junctions, pick):
                if p < share:
                    f.write(f"{chromosome}\t{min(donor, acceptor) + 1}\t{max(donor, acceptor) - 1}\t"
                            f"{2 if minus else 1}\t1\t0\t{unique}\t0\t30\n")
            pick = rng.random(len(junctions))
    with open(results / "scores.tsv", "w") as f:
        for (chromosome, donor, acceptor, minus), p in zip(junctions, rng.random(len(junctions))):
            if p < 0.9:
                strand = "-" if minus else "+"
                f.write(f"{chromosome}\t{donor}\t{strand}\tD\t{rng.normal(5, 2):.3f}\n")
                f.write(f"{chromosome}\t{acceptor}\t{strand}\tA\t{rng.normal(5, 2):.3f}\n")
    trees = []
    for _ in range(500):
        inner, nodes = 63, 127
        trees.append({
            "feature": [int(rng.integers(len(FEATURES))) if i < inner else 0 for i in range(nodes)],
            "threshold": [float(rng.choice(THRESHOLDS)) if i < inner else 0.0 for i in range(nodes)],
            "left": [2 * i + 1 if i < inner else 0 for i in range(nodes)],
            "right": [2 * i + 2 if i < inner else 0 for i in range(nodes)],
            "missing_left": [int(rng.integers(2)) if i < inner else 0 for i in range(nodes)],
            "leaf": [0 if i < inner else 1 for i in range(nodes)],
            "value": [0.0 if i < inner else round(float(rng.normal(0, 0.02)), 5) for i in range(nodes)]})
    model = {"format": "quilvane-admission-trees-1", "features": FEATURES, "baseline": 0.3, "trees": trees}
    (results / "model.json").write_text(json.dumps(model))
    print(f"{len(junctions):,} novel junctions; genome of {sum(lengths.values()) / 1e9:.2f} Gb", file=sys.stderr)


MEASURE = step_script("""
sys.path.insert(0, sys.argv[5])
from run_helpers import build_annotation
annot, results, work, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
quilvane_core.QuilvaneEngine(build_annotation(work), {"threads": threads, "verbosity": 2}, os.path.join(work, "engine"))
handle, loaded_rss = load_database(annot, results)
junctions = dict(junction_genome=os.path.join(results, "genome.fa"),
                 junction_sj_files=[os.path.join(results, "sj_a.tab"), os.path.join(results, "sj_b.tab")],
                 junction_scores=os.path.join(results, "scores.tsv"))
settings = {"rules": {}, "junctions": junctions,
            "admission": dict(junctions, admission_model=os.path.join(results, "model.json"))}
out = {}
for name, setting in settings.items():
    began = time.perf_counter()
    path = quilvane_core.post_filter(handle, os.path.join(work, name + ".txt"), **setting)
    out[name] = time.perf_counter() - began
    with open(path) as f:
        out[name + "_reported"] = sum(1 for _ in f)
    print(f"@@ {name} done", file=sys.stderr, flush=True)
out["loaded_rss"] = loaded_rss
out["peak"] = status("VmHWM:")
print(json.dumps(out))
""")

SUMMARY = re.compile(r"\[Post\] Admission on the read hypergraph: (\d+) candidates scored, (\d+) added .*?, (\d+) "
                     r"dropped .* in ([\d.]+)s \(fits ([\d.]+)s, features ([\d.]+)s, trees (-?[\d.]+)s\)")


def measure(annot, results, threads):
    with tempfile.TemporaryDirectory() as work:
        done = subprocess.run([sys.executable, "-c", MEASURE, str(annot), str(results), work, str(threads),
                               str(HERE.parent / "tests")], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(done.stderr[-4000:])
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    match = SUMMARY.search(done.stderr)
    figures["admission_line"] = [float(v) for v in match.groups()] if match else None
    for line in done.stderr.splitlines():
        if "[Post] Unsupported novel junctions" in line or "[Post] Junction pruning" in line or \
                "[Post] Admission" in line or "Read hypergraph" in line:
            figures.setdefault("lines", []).append(line.split("] ", 1)[1])
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, default=2_000_000)
    parser.add_argument("--novel", type=int, default=50_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--annot", type=pathlib.Path, default=ANNOT if ANNOT.exists() else MAIN_ANNOT)
    options = parser.parse_args()
    if not (options.annot / "hyperedges.parquet").exists():
        print(f"bench_admission: skipped: run bench/bench_init_from_gtf.py --keep first ({options.annot} missing)")
        return
    name = f"reads_{options.reads}_novel_{options.novel}"
    if not (FILTER_OUT / name / "novel_transcripts.parquet").exists():
        print(f"writing the run database of bench_filter to {FILTER_OUT / name} ...", file=sys.stderr)
        write_filter_results(options.annot, FILTER_OUT / name, options.reads, options.novel)
    results = OUT / name
    if not (results / "model.json").exists():
        print(f"writing the junction inputs and the model to {results} ...", file=sys.stderr)
        write_inputs(options.annot, results, np.random.default_rng(20261215))
    samples = {threads: [] for threads in options.threads}
    for _ in range(options.runs):
        for threads in options.threads:
            samples[threads].append(measure(options.annot, results, threads))
    print(f"{options.reads:,} observed reads, {options.novel:,} novel models, medians of {options.runs}:")
    for threads, runs in samples.items():
        median = lambda key: statistics.median(r[key] for r in runs)  # noqa: E731
        line = [statistics.median(r["admission_line"][k] for r in runs) for k in range(7)]
        beyond = statistics.median(r["peak"] - r["loaded_rss"] for r in runs)
        print(f"  {threads} threads: rules {median('rules'):.2f} s, with the junction inputs "
              f"{median('junctions'):.2f} s (+{median('junctions') - median('rules'):.2f} s), with the admission "
              f"{median('admission'):.2f} s; admission line: {line[0]:.0f} scored, {line[1]:.0f} added, "
              f"{line[2]:.0f} dropped in {line[3]:.1f} s (fits {line[4]:.1f}, features {line[5]:.1f}, trees "
              f"{line[6]:.1f}); reported {runs[0]['rules_reported']:,} / {runs[0]['junctions_reported']:,} / "
              f"{runs[0]['admission_reported']:,}; peak beyond the loaded database {beyond / 2**20:.0f} MiB "
              f"({beyond / options.reads:.0f} B per read)",
              flush=True)
        for text in runs[0].get("lines", []):
            print(f"    {text}")


if __name__ == "__main__":
    main()
