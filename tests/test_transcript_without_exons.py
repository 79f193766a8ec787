"""A GTF transcript line without exon lines is kept by init_from_gtf as a
model of no exons (n_exons 0, no vertex, no edge). The engine and the run
database load such an index, and every step gives the outputs it gives
without that transcript."""
import os

import pyarrow.parquet as pq

import quilvane_core as q
from init_from_gtf_helpers import gtf_line, write_gtf
from run_helpers import RUN_GTF, TA1, TA2, TB1, outputs_of, read, write_bam

# Last in the file, so the other transcripts keep their ids.
EMPTY_TRANSCRIPT = gtf_line("transcript", 1500, 3500, "+", 'gene_id "GA"; transcript_id "TA_EMPTY";')


READS = ([read(f"a{i}", TA1) for i in range(6)] + [read(f"b{i}", TA2) for i in range(6)] +
         [read(f"c{i}", TB1, strand="-") for i in range(6)])


def pipeline(base, lines, reads=READS):
    """Index, run and every post step; the texts and tables they write."""
    os.makedirs(base)
    annot = os.path.join(base, "annot")
    q.init_from_gtf(write_gtf(base, lines, name="run.gtf"), "build1", "run_test", annot)
    bam = write_bam(os.path.join(base, "reads.bam"), reads)
    results = os.path.join(base, "results")
    assert q.QuilvaneEngine(annot, {}, results).run([(bam, "s1")]) == {"status": "success"}
    out = os.path.join(base, "out")
    os.makedirs(out)
    handle = q.post_load_db(annot, results)
    try:
        q.post_hyper_fits(handle, os.path.join(out, "fits.parquet"))
        q.post_split_annotated_forms(handle)
        whitelist = q.post_filter(handle, os.path.join(out, "whitelist.txt"), min_count=0,
                                  quant_requires_end_support=False)
        q.post_reclaim_annotated_records(handle, whitelist)
        q.post_hypergraph(handle, os.path.join(out, "run"), whitelist_file=whitelist)
        q.post_abundance(handle, os.path.join(out, "run"), "build1", whitelist_file=whitelist)
        q.post_summarize(handle, os.path.join(out, "run"))
        q.post_gtf(handle, os.path.join(out, "run"), "build1", whitelist_file=whitelist)
        q.post_read_annot(handle, os.path.join(out, "run"), "build1", whitelist_file=whitelist)
    finally:
        q.post_free_db(handle)
    outputs = outputs_of(out)
    outputs["observed"] = pq.read_table(os.path.join(results, "observed.parquet")).to_pylist()
    return annot, outputs


def test_index_with_a_transcript_without_exons_loads_and_runs(tmp_path):
    annot, with_empty = pipeline(str(tmp_path / "with"), RUN_GTF + [EMPTY_TRANSCRIPT])
    empty = [row for row in pq.read_table(os.path.join(annot, "transcripts.parquet")).to_pylist()
             if row["n_exons"] == 0]
    assert [(row["transcript_name"], row["start_vertex"], row["jn_path"]) for row in empty] == [("transcript_4", 0, None)]
    _, without = pipeline(str(tmp_path / "without"), RUN_GTF)
    assert with_empty["observed"] == without["observed"]
    assert sorted(with_empty) == sorted(without)
    # The model of no exons holds no read: it is reported nowhere.
    for name in with_empty:
        assert with_empty[name] == without[name], name


def test_reads_within_a_transcript_without_exons_are_classified(tmp_path):
    # Unspliced and spliced reads inside the span of the model of no exons
    # (ids 1-3 are the other models; 4 is the one of no exons).
    reads = READS + [read("d0", [(1500, 1700)]), read("d1", [(2050, 2200), (3000, 3150)])]
    _, outputs = pipeline(str(tmp_path / "run"), RUN_GTF + [EMPTY_TRANSCRIPT], reads)
    observed = {row["read_name"]: row for row in outputs["observed"]}
    assert set(observed) == {f"{kind}{i}" for kind in "abc" for i in range(6)} | {"d0", "d1"}
    assert {observed[name]["transcript_id"] for name in ("d0", "d1")}.isdisjoint({4})
    assert 4 not in {row["transcript_id"] for row in outputs["observed"]}
