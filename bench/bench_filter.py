"""post_filter on a genome-scale run database: wall time and memory beyond the
loaded database, with the defaults and with every rule switched on.

Usage: PYTHONPATH=<dir holding quilvane_core> python3 bench/bench_filter.py [--reads 2000000]
       [--novel 50000] [--runs 3] [--annot <index dir>]

Needs the annotation directory of `bench_init_from_gtf.py --keep` (read only).
Writes a results directory under bench/out/filter/ once and reuses it: the
observed reads of `bench_post_db.write_results_directory` over the annotated
chains, extended with `--novel` novel models (NIC and NNC models skipping an
inner exon, ISM models lacking the first exon, "Genomic" models and end
variants of annotated chains) in novel_transcripts.parquet with their novelty
in annotations.parquet, and their reads (about 24 a model, drawn from the
parent's chain: read depth at this scale would otherwise leave every novel
model below the depth gate of four datasets); at most half the reads go to
novel models. Optional fields at realistic rates: tails on about half the
reads, end sites on most, caps on some, internal priming and A fractions
above the gate's limit on a few percent.

Each measurement is a fresh process that loads the run database once and then
times post_filter; settings alternate and the medians are reported: the
load's and the filter's wall time, and the filter's peak resident size (the
kernel's high-water mark, reset after the load where the kernel allows)
beyond the resident size after the load.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_post_db import ANNOT, Chains, observed_chunk, write_results_directory  # noqa: E402
from bench_support import step_script  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out" / "filter"
MAIN_ANNOT = pathlib.Path("/work/main/bench/out/init_from_gtf/index")

SETTINGS = {
    "defaults": {},
    "everything on": dict(weak_source_tier=True, min_count_supported=5, evidence_tss_rescue=True, start_model=True,
                          min_tss_support=0.3, require_phased_novel_ends=True),
}

MEASURE = step_script("""
annot, results, out, setting = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
if setting.pop("trace", False):
    os.environ["QUILVANE_FILTER_TRACE"] = "1"
began = time.perf_counter()
handle, loaded_rss = load_database(annot, results)
load = time.perf_counter() - began
began = time.perf_counter()
path = quilvane_core.post_filter(handle, out, **setting)
seconds = time.perf_counter() - began
with open(path) as f:
    reported = sum(1 for _ in f)
print(json.dumps({"load": load, "seconds": seconds, "loaded_rss": loaded_rss, "peak": status("VmHWM:"),
                  "reported": reported}))
""")


def novel_models(annot, count, rng):
    """Novel transcript rows derived from annotated ones, their novelty and the
    parent transcript ids."""
    table = pq.read_table(annot / "transcripts.parquet")
    rows = table.to_pydict()
    spliced = [i for i, path in enumerate(rows["jn_path"]) if path and path.count(",") >= 2]
    picked = rng.choice(spliced, size=min(count, len(spliced)), replace=False)
    kinds = np.array(["NIC", "NNC", "ISM", "Genomic", "end"])[rng.choice(5, len(picked), p=[0.3, 0.15, 0.2, 0.05, 0.3])]
    first_id = int(max(rows["transcript_id"])) + 1
    out = {name: [] for name in table.column_names}
    novelty, parents = [], []
    for k, (i, kind) in enumerate(zip(picked, kinds)):
        row = {name: rows[name][i] for name in table.column_names}
        pieces = row["jn_path"].split(",")
        if kind in ("NIC", "NNC", "Genomic"):
            cut = 2 * int(rng.integers(0, len(pieces) // 2))
            pieces = pieces[:cut] + pieces[cut + 2:]
            row["n_exons"] = max(row["n_exons"] - 1, 1)
        elif kind == "ISM":
            row["start_exon"] = int(pieces[1])
            pieces = pieces[2:]
            row["n_exons"] = max(row["n_exons"] - 1, 1)
        row["jn_path"] = ",".join(pieces) or None
        row["transcript_id"] = first_id + k
        for name in table.column_names:
            out[name].append(row[name])
        novelty.append("NIC" if kind == "end" else kind)
        parents.append(rows["transcript_id"][i])
    return pa.table(out, schema=table.schema), novelty, parents


class PickedChains:
    """A generator whose first `integers` call returns the given chain
    indexes: `observed_chunk` then draws its reads from those chains."""

    def __init__(self, rng, chains):
        self.rng, self.chains, self.first = rng, chains, True

    def integers(self, *args, **kwargs):
        if self.first:
            self.first = False
            return self.chains
        return self.rng.integers(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self.rng, name)


def write_filter_results(annot, out_dir, reads, novel, seed=20261214):
    """The annotated reads of write_results_directory, then reads of the novel
    models drawn from their parents' chains (about 24 per model, so that
    many pass the depth gate in all four datasets)."""
    out_dir.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    transcripts, novelty, parents = novel_models(annot, novel, rng)
    per_model = rng.poisson(24, len(parents))
    novel_reads = min(int(per_model.sum()), reads // 2)
    write_results_directory(annot, out_dir, reads - novel_reads)
    pq.write_table(transcripts, out_dir / "novel_transcripts.parquet")
    attribute = {"NIC": "NIC_transcript", "NNC": "NNC_transcript", "ISM": "ISM_transcript",
                 "Genomic": "genomic_transcript"}
    ids = transcripts["transcript_id"].to_pylist()
    pq.write_table(pa.table({
        "id": pa.array(ids, pa.int64()), "annot_name": pa.array(["Quilvane"] * len(ids), pa.string()),
        "source": pa.array(["Quilvane"] * len(ids), pa.string()),
        "attribute": pa.array([attribute[n] for n in novelty], pa.string()),
        "value": pa.array(["TRUE"] * len(ids), pa.string())}), out_dir / "annotations.parquet")

    chains = Chains(annot)
    chain_of = {int(t): k for k, t in enumerate(chains.transcript_id)}
    model = np.repeat(np.arange(len(parents)), per_model)
    rng.shuffle(model)
    model = model[:novel_reads]
    parent_chain = np.array([chain_of.get(int(p), -1) for p in parents], dtype=np.int64)
    model = model[parent_chain[model] >= 0]
    table, _, _ = observed_chunk(chains, PickedChains(rng, parent_chain[model]), reads, len(model))
    column = table.schema.get_field_index("transcript_id")
    table = table.set_column(column, table.schema.field(column), pa.array(np.asarray(ids, dtype=np.int64)[model]))
    observed = pa.concat_tables([pq.read_table(out_dir / "observed.parquet"), table])
    # A few percent of the reads above the gate's A-fraction limit.
    n = observed.num_rows
    high = rng.random(n) < 0.04
    fraction = np.where(high, 0.5 + 0.4 * rng.random(n), rng.random(n) * 0.3)
    column = observed.schema.get_field_index("fraction_as")
    observed = observed.set_column(column, observed.schema.field(column), pa.array(fraction))
    partial = out_dir / "observed.parquet.partial"
    pq.write_table(observed, partial, compression="zstd", compression_level=1, row_group_size=1_048_576)
    os.replace(partial, out_dir / "observed.parquet")
    print(f"{len(model)} reads credited to {len(ids)} novel models, {n} reads in all", file=sys.stderr)


def measure(annot, results, setting, work, trace):
    out = os.path.join(work, "whitelist.txt")
    args = dict(setting, trace=trace)
    done = subprocess.run([sys.executable, "-c", MEASURE, str(annot), str(results), out, json.dumps(args)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, default=2_000_000)
    parser.add_argument("--novel", type=int, default=50_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--annot", type=pathlib.Path, default=ANNOT if ANNOT.exists() else MAIN_ANNOT)
    options = parser.parse_args()
    if not (options.annot / "hyperedges.parquet").exists():
        print(f"bench_filter: skipped: run bench/bench_init_from_gtf.py --keep first ({options.annot} missing)")
        return
    results = OUT / f"reads_{options.reads}_novel_{options.novel}"
    if not (results / "novel_transcripts.parquet").exists():
        print(f"writing {options.reads} observed reads and {options.novel} novel models to {results} ...",
              file=sys.stderr)
        write_filter_results(options.annot, results, options.reads, options.novel)
    samples = {name: [] for name in SETTINGS}
    with tempfile.TemporaryDirectory() as work:
        for _ in range(options.runs):
            for name, setting in SETTINGS.items():
                samples[name].append(measure(options.annot, results, setting, work, name != "defaults"))
    print(f"{options.reads:,} observed reads, {options.novel:,} novel models, medians of {options.runs}:")
    for name, runs in samples.items():
        median = lambda key: statistics.median(r[key] for r in runs)  # noqa: E731
        beyond = statistics.median(r["peak"] - r["loaded_rss"] for r in runs)
        print(f"  {name}: post_filter {median('seconds'):.2f} s ({median('seconds') / options.reads * 1e9:.0f} ns "
              f"per read), post_load_db {median('load'):.2f} s, peak beyond the loaded database "
              f"{beyond / 2**20:.0f} MiB; {runs[0]['reported']:,} transcripts reported", flush=True)


if __name__ == "__main__":
    main()
