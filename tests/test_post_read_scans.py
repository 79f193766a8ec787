"""post_summarize and post_prune_clusters over reads that span many blocks of
their scans: every read counts once, wherever it lies in the table, as the
plain sets of the reads give it."""
import collections
import os

import quilvane_core as q
from coordination_helpers import RunDb, write_whitelist

# Gene, transcript and the rows the tables hold for them: 99 and 999 have none.
MODELS = [(1, 11), (2, 12), (3, 40), (99, 999)]


def scan_db(rows=150_000):
    """Reads in runs of one dataset and model, so that some pairs first occur
    deep into the table, past the first blocks of 65,536 reads."""
    db = RunDb()
    for gene, tid in MODELS[:3]:
        db.gene(gene)
        db.model(tid, gene, [(gene * 10000, gene * 10000 + 500)])
    runs = [("d1", 0, 70_000), ("d2", 1, 1_000), ("d1", 3, 2), ("d3", 3, 10_000), ("d2", 2, 40_000),
            ("d1", 2, 1), ("d3", 0, rows - 121_004), ("d2", 3, 1)]
    for dataset, model, count in runs:
        gene, tid = MODELS[model]
        site = gene * 10000 + len(db.reads) % 7
        db.read(tid, gene, site, gene * 10000 + 500, dataset=dataset, count=count, tss_site=site,
                polya_site=gene * 10000 + 500)
    return db


def test_summary_counts_reads_and_models_of_every_block(tmp_path):
    db = scan_db()
    expected = collections.defaultdict(lambda: [0, set(), set()])
    for row in db.reads:
        entry = expected[row["dataset"]]
        entry[0] += 1
        entry[1].add(row["gene_id"])
        entry[2].add(row["transcript_id"])
    handle = db.load(tmp_path)
    try:
        with open(q.post_summarize(handle, str(tmp_path / "s")), encoding="utf-8") as f:
            lines = [line.split("\t") for line in f.read().splitlines()]
    finally:
        q.post_free_db(handle)
    header = lines[0]
    got = {}
    for line in lines[1:]:
        row = dict(zip(header, line))
        genes = sum(int(row[k]) for k in ("known_genes", "antisense_genes", "other_novel_genes"))
        got[row["dataset"]] = (int(row["reads_annotated"]), genes,
                               int(row["known_transcripts"]) + int(row["novel_transcripts"]))
    assert got == {d: (n, len(g), len(t)) for d, (n, g, t) in expected.items()}


def test_pruning_keeps_sites_of_listed_reads_from_every_block(tmp_path):
    db = scan_db()
    annot, results = db.write(tmp_path)
    listed = {12, 999}
    sites = {row["tss_site"] for row in db.reads if row["transcript_id"] in listed}
    candidates = sorted({row["tss_site"] for row in db.reads} | {5, 20003})
    directory = results + "_TSS_TES_Clusters"
    os.makedirs(directory)
    with open(os.path.join(directory, "tss_clusters.bed"), "w", encoding="utf-8") as out:
        for site in candidates:
            out.write(f"chr1\t{site - 1}\t{site + 1}\t{site}\t1\t+\n")
    whitelist = write_whitelist(tmp_path / "wl", [(2, 12), (99, 999)])
    handle = q.post_load_db(annot, results)
    try:
        q.post_prune_clusters(handle, whitelist)
    finally:
        q.post_free_db(handle)
    with open(os.path.join(directory, "tss_clusters.bed"), encoding="utf-8") as f:
        kept = [int(line.split("\t")[3]) for line in f.read().splitlines()]
    assert kept == sorted(sites) and len(kept) > 2
