"""The output pages say what the values a user takes downstream are: for each,
the page's sentence is pinned here, and a small run whose reads tell the
readings apart is checked against the value that sentence predicts. A page
whose sentence changes, or code whose value no longer follows it, fails."""
import os
import pathlib
import re

import pyarrow.parquet as pq
import pytest

import quilvane_core as q
from run_helpers import (TA1, TB1, build_genome_annotation, make_genome, read, rows, run_engine, write_bam,
                         write_genome)

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"


def page_text(name):
    return " ".join((DOCS / name).read_text(encoding="utf-8").split())


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """One dataset "s_1" on the annotation of the run tests, with a genome:
    TA1 read whole by 8 tailed reads (with a `tS` tag of 99999) and by 3
    untailed ones (retained, not end-validated), once from 300 bases upstream
    of its start, and 6 times as one exon inside its last exon; 6 tailed
    reads skip the middle exon of the "-" transcript TB1 (a novel model)."""
    base = tmp_path_factory.mktemp("docs_values")
    genome = make_genome()
    fasta = write_genome(base, genome)
    annot = build_genome_annotation(base)
    tail = [("pt", 30)]
    reads = [read(f"a{i}", TA1, tags=tail + [("tS", 99999)]) for i in range(8)]
    reads += [read(f"u{i}", TA1) for i in range(3)]
    reads += [read("p0", [(700, 1200)] + TA1[1:], tags=tail)]
    reads += [read(f"m{i}", [(4005, 4290)], tags=tail) for i in range(6)]
    reads += [read(f"n{i}", [TB1[0], TB1[2]], strand="-", tags=tail) for i in range(6)]
    bam = write_bam(base / "s_1.bam", reads, genome=genome)
    results = base / "res_quilvane_db"
    with pytest.MonkeyPatch.context() as env:
        env.setenv("QUILVANE_READ_DECISIONS", "")
        run_engine(annot, results, [(bam, "s_1")], {"genome_fasta": fasta, "clustering": True, "threads": 2})
    handle = q.post_load_db(annot, str(results))
    try:
        q.post_read_annot(handle, str(base / "s"), "build1")
    finally:
        q.post_free_db(handle)
    locations = {row["location_id"]: row["position"]
                 for table in (os.path.join(annot, "locations.parquet"), results / "novel_locations.parquet")
                 for row in pq.read_table(table).to_pylist()}
    with open(results / "read_decisions.tsv", encoding="utf-8") as handle:
        header, *lines = [line.rstrip("\n").split("\t") for line in handle]
    return {"base": base, "results": results, "annot": annot, "locations": locations,
            "observed": rows(results, "observed.parquet"),
            "decisions": [dict(zip(header, line)) for line in lines]}


def tsv(path):
    return [line.split("\t") for line in pathlib.Path(path).read_text(encoding="utf-8").splitlines()]


def track_value(w):
    """bedGraph value at each TSS peak on "+" against the observed reads."""
    lines = tsv(w["base"] / "res_TSS_TES_Clusters" / "counts" / "all_tss_counts_pos.bedGraph")
    written = {int(line[2]): int(line[3]) for line in lines}
    plus = [r for r in w["observed"] if r["strand"] == "+" and r["tss_site"] is not None]
    predicted = {peak: sum(1 for r in plus if r["tss_site"] == peak) for peak in written}
    # Retained reads at a peak that are not end-validated.
    witness = any(not r["cluster_supported"] for r in plus)
    return written, predicted, witness


def group_bed_rate(w):
    """Field 9 of sample/s_1_tss.bed: field 5 per million of the dataset's
    rows of observed.parquet."""
    lines = tsv(w["base"] / "res_TSS_TES_Clusters" / "sample" / "s_1_tss.bed")
    retained = sum(1 for r in w["observed"] if r["dataset"] == "s_1")
    written = [line[8] for line in lines]
    predicted = [f"{int(line[4]) / retained * 1e6:.4f}" for line in lines]
    witness = any(not r["cluster_supported"] for r in w["observed"])
    return written, predicted, witness


def abundance_count(w):
    """`count` against the observed reads less the upstream unclustered ones."""
    left_out = {d["read_name"] for d in w["decisions"] if d["end_rejection_reason"] == "upstream_unclustered_5p"}
    written = {(r["transcript_id"], r["dataset"]): r["count"] for r in rows(w["results"], "abundance.parquet")}
    predicted = {}
    for r in w["observed"]:
        if r["read_name"] not in left_out:
            key = (r["transcript_id"], r["dataset"])
            predicted[key] = predicted.get(key, 0) + 1
    witness = any(r["read_name"] in left_out for r in w["observed"])
    return written, predicted, witness


def start_delta(w):
    """`start_delta` against the position of the read's own `start_vertex`."""
    reads = [r for r in w["observed"] if r["start_delta"] is not None]
    written = [r["start_delta"] for r in reads]
    predicted = []
    for r in reads:
        vertex = w["locations"][r["start_vertex"]]
        predicted.append(vertex - r["start_pos"] if r["strand"] == "-" else r["start_pos"] - vertex)
    # A read whose matched vertex is not its model's 5' end.
    model_start = {t["transcript_id"]: t["start_vertex"]
                   for t in pq.read_table(os.path.join(w["annot"], "transcripts.parquet")).to_pylist()}
    witness = any(r["start_vertex"] != model_start.get(r["transcript_id"], r["start_vertex"]) for r in reads)
    return written, predicted, witness


def novel_start_pos(w):
    """`start_pos` and `end_pos` of each '-' novel model: the ends of the
    first read that made it, its 5' end the higher."""
    first = {}
    for r in w["observed"]:
        first.setdefault(r["transcript_id"], r)
    models = [t for t in rows(w["results"], "novel_transcripts.parquet")
              if first[t["transcript_id"]]["strand"] == "-"]
    written = [(t["start_pos"], t["end_pos"]) for t in models]
    predicted = [(first[t["transcript_id"]]["start_pos"], first[t["transcript_id"]]["end_pos"]) for t in models]
    witness = bool(models) and all(start > end for start, end in written)
    return written, predicted, witness


def start_support(w):
    """`start_support` of the read annotations: the read's `tss_site` as text."""
    table = pq.read_table(w["base"] / "s_quilvane_read_annot.parquet").to_pylist()
    written = {r["read_name"]: r["start_support"] for r in table}
    predicted = {r["read_name"]: None if r["tss_site"] is None else str(r["tss_site"]) for r in table}
    # Reads with a tS tag of their own, which the column does not hold.
    witness = any(r["read_name"].startswith("a") and r["start_support"] != "99999" for r in table)
    return written, predicted, witness


CASES = [
    ("output_files_run.md", "the number of the track's reads retained for quantification (every read of "
     "`observed.parquet`, end-validated or not) on that strand whose start (or end) joined a cluster with that "
     "peak", track_value),
    ("output_files_run.md", "field 9 those reads per million of the group's reads retained for quantification "
     "(the reads of `observed.parquet` of that dataset or group)", group_bed_rate),
    ("output_files_run.md", "the number of reads of the dataset assigned to the transcript; with clustering, those "
     "retained for quantification less those judged \"upstream_unclustered_5p\"", abundance_count),
    ("output_files_run.md", "bases from the position of the read's `start_vertex` to its `start_pos`, along the "
     "strand: `start_pos` minus that position on \"+\", that position minus `start_pos` on \"-\"", start_delta),
    ("output_files_run.md", "`novel_transcripts.parquet`: the model's 5' end (the `start_pos` of the first read "
     "that made it in `observed.parquet`, or the end the run moved it to), so on a '-' model `start_pos` is the "
     "higher position", novel_start_pos),
    ("output_files_post.md", "`start_support` of `observed.parquet`: with clustering, the TSS peak the run gave "
     "the read (its `tss_site`) as decimal text", start_support),
]


@pytest.mark.parametrize("page, sentence, value", CASES, ids=[case[2].__name__ for case in CASES])
def test_the_page_says_what_the_value_is(written, page, sentence, value):
    assert sentence in page_text(page), f"{page} no longer says: {sentence}"
    found, predicted, witness = value(written)
    # The fixture holds a read that tells this reading from the others.
    assert witness, value.__name__
    assert found and found == predicted


def test_read_annotations_and_observed_reads_agree_on_start_support(written):
    # The two pages describe one column: the read annotations copy it.
    observed = {r["read_name"]: r["start_support"] for r in written["observed"]}
    table = pq.read_table(written["base"] / "s_quilvane_read_annot.parquet").to_pylist()
    assert {r["read_name"]: r["start_support"] for r in table} == observed
    assert re.search(r"`start_support` \| `string` \| yes \| with clustering, `tss_site` written as decimal text",
                     page_text("output_files_run.md"))
