"""Runs the pipeline on the bundled example and prints what it produced.

The example data (genome, annotation, simulated reads) is generated afresh
into example_out/ by make_example_data.py, then each pipeline step runs on it.
"""
import collections
import csv
import json
import os
import pathlib
import sys

import pyarrow.parquet as pq
import quilvane_core

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_example_data  # noqa: E402

OUT = HERE.parent / "example_out"


def write_admission_model(path: pathlib.Path) -> pathlib.Path:
    """Two depth-1 trees: more reads and a larger share of the gene's reads
    make a candidate more probable."""
    def stump(feature, threshold, low, high):
        return {"feature": [feature, 0, 0], "threshold": [threshold, 0.0, 0.0], "left": [1, 0, 0],
                "right": [2, 0, 0], "missing_left": [1, 0, 0], "leaf": [0, 1, 1], "value": [0.0, low, high]}
    model = {"format": "quilvane-admission-trees-1", "features": ["reads", "gene_share"], "baseline": 0.0,
             "trees": [stump(0, 4.5, -2.0, 1.5), stump(1, 0.05, -1.0, 0.5)]}
    path.write_text(json.dumps(model))
    return path


def main() -> None:
    print(f"quilvane_core {quilvane_core.version()}")
    data = make_example_data.generate(OUT)
    print(f"example data: {data.n_genes} genes, {data.n_transcripts} transcripts, {data.n_reads} reads in {OUT}")

    # Step 1: the annotation directory from the GTF.
    annot = OUT / "annot"
    quilvane_core.init_from_gtf(str(data.annotation), "example", "example", str(annot))
    tables = [name for name in os.listdir(annot) if not name.startswith(".")]  # not the lock file
    print(f"init_from_gtf: {len(tables)} files in {annot.name}/")

    # Step 2: align the reads into a coordinate-sorted, indexed BAM.
    bam = OUT / "reads.bam"
    threads = min(8, os.cpu_count() or 1)
    [(reads, unmapped, primary, supplementary, secondary)] = quilvane_core.align_reads(
        str(data.genome), [(str(data.reads), str(bam))], threads=threads)
    print(f"align_reads: {reads} reads -> {bam.name}: {primary} primary, {supplementary} supplementary, "
          f"{secondary} secondary, {unmapped} unmapped (index {bam.name}.bai)")

    # Step 3: the engine run over the BAM with the genome. The reads come in
    # both orientations; with the genome a read's strand is taken from its
    # poly(A) tail or its splice motifs rather than its alignment orientation,
    # and its splice junctions are corrected against the genome's sequence.
    # Junction groups re-decide nearby competing splice sites with a pair-HMM
    # (the run prints its "Junction groups: ... read introns decided" line)
    # and write the model and group table beside the results directory. With
    # clustering the run also calls TSS and TES clusters, keeps the reads whose
    # ends they validate and writes the cluster directory beside the results.
    results = OUT / "results_quilvane_db"
    config = {"threads": threads, "genome_fasta": str(data.genome), "junction_hmm": True, "clustering": True,
              "detect_fusions": True}
    engine = quilvane_core.QuilvaneEngine(str(annot), config, str(results))
    status = engine.run([(str(bam), "example")])
    print(f"run: {status['status']}, results in {results.name}/")
    summarize(annot, results)
    summarize_junction_groups(OUT / "results_junction_hmm.json", OUT / "results_junction_groups.tsv")
    summarize_clusters(OUT / "results_TSS_TES_Clusters")

    # Step 4: the run database over the annotation and the results, which the
    # post-processing steps (post_filter, post_abundance, ...) will read.
    handle = quilvane_core.post_load_db(str(annot), str(results))
    print(f"post_load_db: run database loaded (handle {handle})")
    # The read hypergraph: reads grouped into classes, each fitted to the
    # models that hold it.
    classes, fits, fitted = quilvane_core.post_hyper_fits(handle, str(OUT / "example_fits.parquet"))
    print(f"post_hyper_fits: {classes} read classes, {fits} fits, {fitted} classes with a fit")
    # Annotated forms kept beside the read-derived ends their reads take
    # (before the filter, which will then see both records).
    split = quilvane_core.post_split_annotated_forms(handle)
    print(f"post_split_annotated_forms: {split} records split")
    # The transcript filter: the reported models as a whitelist.
    whitelist = quilvane_core.post_filter(handle, str(OUT / "example_whitelist.txt"))
    with open(whitelist) as f:
        print(f"post_filter: {sum(1 for _ in f)} transcripts whitelisted")
    # The same filter with a small tree-ensemble admission model: candidates
    # the rules rejected may be added, reported ones dropped, judged on the
    # read hypergraph ("<whitelist>.admission.tsv" lists every decision).
    model = write_admission_model(OUT / "example_admission.json")
    whitelist = quilvane_core.post_filter(handle, str(OUT / "example_whitelist.txt"), admission_model=str(model),
                                          admission_min_datasets=1)
    with open(f"{whitelist}.admission.tsv") as f:
        outcomes = collections.Counter(row["admission"] for row in csv.DictReader(f, delimiter="\t"))
    with open(whitelist) as f:
        print(f"post_filter with admission: {sum(1 for _ in f)} transcripts whitelisted; candidates "
              + ", ".join(f"{n} {kind}" for kind, n in sorted(outcomes.items())))
    # Reported annotated records in place of their only passing end variant.
    reclaimed = quilvane_core.post_reclaim_annotated_records(handle, whitelist)
    print(f"post_reclaim_annotated_records: {reclaimed} annotated records reclaimed")
    # Splicing coordination between the alternative segments of each gene,
    # over the reported models of the whitelist.
    coordination, hyperedges, tested, significant = quilvane_core.post_hypergraph(handle, str(OUT / "example"),
                                                                                   whitelist_file=whitelist)
    print(f"post_hypergraph: {hyperedges} read hyperedges, {tested} segment pairs tested, "
          f"{significant} with q < 0.05, in {pathlib.Path(coordination).name}")
    summarize_coordination(coordination)
    # The abundance table of the reported models, their reads shared on the
    # read hypergraph (a re-selection may rewrite the whitelist).
    table = pathlib.Path(quilvane_core.post_abundance(handle, str(OUT / "example"), "example_genome",
                                                             whitelist_file=whitelist))
    with open(table, encoding="utf-8") as lines:
        rows = [line.rstrip("\n").split("\t") for line in lines]
    print(f"post_abundance: {len(rows) - 1} models in {table.name}; the first rows:")
    for row in rows[:4]:
        print("  " + "\t".join(row[:2] + row[3:4] + row[7:8] + row[11:]))
    # The reports over the reported models of the whitelist.
    summary = quilvane_core.post_summarize(handle, str(OUT / "example"))
    print(f"post_summarize: {pathlib.Path(summary).name}")
    with open(summary, encoding="utf-8") as table:
        for line in table:
            print("  " + line.rstrip("\n").replace("\t", " "))
    gtf = quilvane_core.post_gtf(handle, str(OUT / "example"), "example", whitelist_file=whitelist)
    with open(gtf, encoding="utf-8") as lines:
        print(f"post_gtf: {sum(1 for _ in lines)} lines in {pathlib.Path(gtf).name}")
    tsv, parquet = quilvane_core.post_read_annot(handle, str(OUT / "example"), "example", whitelist_file=whitelist,
                                                 split_unsupported=True)
    print(f"post_read_annot: {pathlib.Path(tsv).name}, {pathlib.Path(parquet).name}")
    # Pruning keeps the clusters of the reported models.
    quilvane_core.post_prune_clusters(handle, whitelist)
    summarize_clusters(OUT / "results_TSS_TES_Clusters")
    # Fusion calling from the chimeric segments the run kept, with the genome
    # for the paralog tests and the run's BAM, whose unaligned read parts are
    # placed on other genes and which is searched for unsplit reads (the
    # example's reads hold no fusion, so none is listed).
    fusions, listed, passing = quilvane_core.post_fusions(handle, str(OUT / "example"), genome_fasta=str(data.genome),
                                                          rescue_bams=[("example", str(bam))])
    print(f"post_fusions: {listed} candidates listed, {passing} passing, in {pathlib.Path(fusions).name}")
    quilvane_core.post_free_db(handle)


def summarize_coordination(path):
    with open(path, encoding="utf-8") as handle:
        rows = list(csv.DictReader(handle, delimiter="\t"))
    for row in rows:
        if float(row["q_value"]) < 0.05:
            print(f"  {row['gene_name']} {row['unit_a']} / {row['unit_b']}: log odds {row['log_odds_ratio']}, "
                  f"q {row['q_value']}")


# Category attributes of novel transcripts, in the order they are reported.
CATEGORIES = ["FSM_transcript", "approximate_FSM", "ISM-prefix_transcript", "ISM-suffix_transcript", "ISM_transcript",
              "NIC_transcript", "NNC_transcript", "antisense_transcript", "genomic_transcript",
              "intergenic_transcript", "fusion_transcript"]


def summarize(annot, results):
    """Reads per structural category, and the novel genes and transcripts."""
    with open(annot / "counters.json", encoding="utf-8") as handle:
        annotated_transcripts = json.load(handle)["transcripts"]
    category = {}
    for row in pq.read_table(results / "annotations.parquet").to_pylist():
        if row["value"] == "TRUE" and row["attribute"] in CATEGORIES:
            known = category.get(row["id"])
            if known is None or CATEGORIES.index(row["attribute"]) < CATEGORIES.index(known):
                category[row["id"]] = row["attribute"]
    counts = collections.Counter()
    observed = pq.read_table(results / "observed.parquet", columns=["transcript_id"]).column(0).to_pylist()
    for transcript_id in observed:
        if transcript_id in category:
            counts[category[transcript_id].replace("_transcript", "")] += 1
        elif transcript_id <= annotated_transcripts:
            counts["annotated transcript (FSM or ISM)"] += 1
        else:
            counts["novel, no category"] += 1
    print(f"observed reads: {len(observed)}")
    for name, count in counts.most_common():
        print(f"  {name:<36} {count}")
    genes = pq.read_table(results / "novel_genes.parquet").num_rows
    transcripts = pq.read_table(results / "novel_transcripts.parquet").num_rows
    print(f"novel genes: {genes}, novel transcripts: {transcripts}")


def summarize_junction_groups(model_path, groups_path):
    """Groups of competing splice sites and the reads moved between them."""
    with open(model_path, encoding="utf-8") as handle:
        model = json.load(handle)
    with open(groups_path, encoding="utf-8") as handle:
        rows = [line.rstrip("\n").split("\t") for line in handle][1:]
    groups = {row[0] for row in rows}
    print(f"junction groups: {len(groups)} groups of {len(rows)} sites in {groups_path.name}, "
          f"pair-HMM ({model['source']}) in {model_path.name}")
def summarize_clusters(clusters):
    """The TSS and TES clusters that kept reads join."""
    types = collections.Counter(
        pq.read_table(clusters / "tss_tes_clusters.parquet", columns=["cluster_type"]).column(0).to_pylist())
    print(f"TSS clusters: {types['TSS']}, TES clusters: {types['TES']} (in {clusters.name}/)")


if __name__ == "__main__":
    main()
