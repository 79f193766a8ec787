"""The output pages say what the values a user takes downstream are: for each,
the page's sentence is pinned here, and a small run whose reads tell the
readings apart is checked against the value that sentence predicts. A page
whose sentence changes, or code whose value no longer follows it, fails."""
import math
import os
import pathlib
import re

import pyarrow.parquet as pq
import pytest

import quilvane_core as q
from init_from_gtf_helpers import write_gtf
from run_helpers import (GENOME_GTF, TA1, TB1, _transcript, intron_spans, make_genome, plant, read, rows, run_engine,
                         write_bam, write_genome)

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
# Two "+" transcripts in the "-" gene GB: TB2 of one exon, TB3 of three
# starting 100 bases inside TB1's leftmost base.
TB2 = [(7300, 7822)]
TB3 = [(6100, 6200), (6400, 6450), (6600, 6700)]


def page_text(name):
    return " ".join((DOCS / name).read_text(encoding="utf-8").split())


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """One dataset "s_1" on the annotation of the run tests with a genome,
    whose "-" gene GB also holds the "+" transcripts TB2 and TB3: TA1 read
    whole by 8 tailed reads (with a `tS` tag of 99999) and by 3 untailed ones
    (retained, not end-validated), once from 300 bases upstream of its start,
    and 6 times as one exon inside its last exon (end-validated without a TSS
    cluster, 3,000 bases inside TA1's start); 6 tailed reads skip the middle
    exon of the "-" transcript TB1 (a novel model); 4 tailed reads cover TB2;
    4 tailed reads hold TB3's last intron and start 10 bases inside TB1's
    leftmost base (a novel model whose 5' end passed over TB1's gene_starts
    row, whose vertex lies past their first splice site, for TB3's)."""
    base = tmp_path_factory.mktemp("docs_values")
    genome = make_genome()
    for first, last in intron_spans(TB3):
        plant(genome, "chr1", first, "GT")
        plant(genome, "chr1", last - 1, "AG")
    fasta = write_genome(base, genome)
    gtf = write_gtf(base, GENOME_GTF + _transcript("GB", "TB2", "+", TB2) + _transcript("GB", "TB3", "+", TB3),
                    name="docs.gtf")
    annot = os.path.join(str(base), "annot")
    q.init_from_gtf(gtf, "build1", "run_test", annot)
    tail = [("pt", 30)]
    reads = [read(f"a{i}", TA1, tags=tail + [("tS", 99999)]) for i in range(8)]
    reads += [read(f"u{i}", TA1) for i in range(3)]
    reads += [read("p0", [(700, 1200)] + TA1[1:], tags=tail)]
    reads += [read(f"m{i}", [(4005, 4290)], tags=tail) for i in range(6)]
    reads += [read(f"n{i}", [TB1[0], TB1[2]], strand="-", tags=tail) for i in range(6)]
    reads += [read(f"t{i}", TB2, tags=tail) for i in range(4)]
    reads += [read(f"g{i}", [(6010, TB3[1][1]), TB3[2]], tags=tail) for i in range(4)]
    bam = write_bam(base / "s_1.bam", reads, genome=genome)
    results = base / "res_quilvane_db"
    with pytest.MonkeyPatch.context() as env:
        env.setenv("QUILVANE_READ_DECISIONS", "")
        run_engine(annot, results, [(bam, "s_1")], {"genome_fasta": fasta, "clustering": True, "threads": 2})
    with pytest.MonkeyPatch.context() as env:
        env.setenv("QUILVANE_FILTER_TRACE", "")
        handle = q.post_load_db(annot, str(results))
        try:
            q.post_read_annot(handle, str(base / "s"), "build1")
            q.post_filter(handle, str(base / "whitelist.txt"))
            q.post_abundance(handle, str(base / "s"), "build1")
        finally:
            q.post_free_db(handle)
    locations = {row["location_id"]: row["position"]
                 for table in (os.path.join(annot, "locations.parquet"), results / "novel_locations.parquet")
                 for row in pq.read_table(table).to_pylist()}
    with open(results / "read_decisions.tsv", encoding="utf-8") as handle:
        header, *lines = [line.rstrip("\n").split("\t") for line in handle]
    return {"base": base, "results": results, "annot": annot, "locations": locations,
            "observed": rows(results, "observed.parquet"),
            "decisions": [dict(zip(header, line)) for line in lines],
            "tailed": {r["name"] for r in reads if any(tag == "pt" for tag, _ in r["tags"])}}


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
    """`start_delta` against the position of the read's own `start_vertex`,
    or that of the `gene_starts.parquet` row of its gene its 5' end matched:
    a spliced read, not a full splice match within 500 bases (`max_5p_dist`)
    of its transcript's 5' end, starting on no annotated vertex, with a row
    within 500 bases whose vertex lies before the read's first splice site
    (the nearest, the lower on a tie). Antisense reads, which match their
    sense gene's rows, are not in the fixture."""
    reads = [r for r in w["observed"] if r["start_delta"] is not None]
    annotated = pq.read_table(os.path.join(w["annot"], "transcripts.parquet")).to_pylist()
    model_start = {t["transcript_id"]: t["start_vertex"] for t in annotated}
    five_prime = {t["transcript_id"]: (t["start_pos"], t["end_pos"]) for t in annotated}
    vertices = set(pq.read_table(os.path.join(w["annot"], "locations.parquet")).column("position").to_pylist())
    gene_rows = {}
    for row in pq.read_table(os.path.join(w["annot"], "gene_starts.parquet")).to_pylist():
        gene_rows.setdefault(row["gene_id"], []).append(row)
    hints = {d["read_name"]: int(d["hint_flags"]) for d in w["decisions"]}
    written = [r["start_delta"] for r in reads]
    predicted, passed_over = [], 0
    for r in reads:
        position = w["locations"][r["start_vertex"]]
        ends = five_prime.get(r["transcript_id"])
        full_match = hints[r["read_name"]] & 8 and ends is not None and abs(
            r["start_pos"] - (ends[1] if r["strand"] == "-" else ends[0])) <= 500
        site = int(r["introns"].split(",")[0]) if r["introns"] else None
        step = 1 if r["strand"] == "+" else -1
        reach = [row for row in gene_rows.get(r["gene_id"], []) if abs(row["position"] - r["start_pos"]) <= 500]
        near = [row for row in reach if site is not None and (site - w["locations"][row["vertex_id"]]) * step > 0]
        if r["n_exons"] > 1 and not full_match and near and r["start_pos"] not in vertices:
            def order(row, start=r["start_pos"]):
                return abs(row["position"] - start), row["position"]
            row = min(near, key=order)
            passed_over += min(reach, key=order) != row
            position = row["position"]
        predicted.append(position - r["start_pos"] if r["strand"] == "-" else r["start_pos"] - position)
    # A read whose matched vertex is not its model's 5' end, and one whose
    # nearest row (TB1's, its vertex TB1's 5' end far past the read's first
    # splice site) was passed over for another.
    witness = passed_over > 0 and any(
        r["start_vertex"] != model_start.get(r["transcript_id"], r["start_vertex"]) for r in reads)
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


def cluster_read_count(w):
    """`read_count` of tss_tes_clusters.parquet against the annotated reads of
    read_decisions.tsv that the counting takes, at the end the cluster is of."""
    clusters = pq.read_table(w["base"] / "res_TSS_TES_Clusters" / "tss_tes_clusters.parquet").to_pylist()
    reads = w["decisions"]

    def tailed(d):
        return d["read_name"] in w["tailed"]

    def holds(d, bits):
        return int(d["hint_flags"]) & bits == bits

    spliced = [d for d in reads if int(d["n_exons"]) > 1]
    share = sum(map(tailed, spliced)) / len(spliced)
    starts_need_tail = 0.1 <= share <= 0.9  # "Starts from full-length reads: on"
    tail_required = any(map(tailed, reads))

    def counted(d, tss):
        reason = d["end_rejection_reason"]
        if tss:
            return not (holds(d, 1 | 4) or reason in ("degraded_5p", "degraded_5p_3p")
                        or (starts_need_tail and int(d["n_exons"]) > 1 and not tailed(d)))
        return not (d["internal_priming"] == "true" or holds(d, 1 | 2) or reason in ("degraded_3p", "degraded_5p_3p")
                    or (tail_required and not tailed(d)))

    def ending_in(c):
        tss = c["cluster_type"] == "TSS"
        return [d for d in reads if d["chrom"] == c["chromosome"] and d["strand"] == c["strand"]
                and c["start"] <= int(d["start" if tss else "end"]) <= c["end"]], tss

    written = {c["cluster_id"]: c["read_count"] for c in clusters}
    predicted, every = {}, {}
    for c in clusters:
        ending, tss = ending_in(c)
        predicted[c["cluster_id"]] = sum(1 for d in ending if counted(d, tss))
        every[c["cluster_id"]] = len(ending)
    # Clusters with reads ending in them that the counting left out.
    witness = every != predicted
    return written, predicted, witness


def withdrawn_inner_starts(observed):
    """The reads of `observed.parquet` whose end validation the run database
    withdraws: end-validated, without a TSS cluster, starting more than 100
    bases downstream of every start of their model."""
    def oriented(r, position):
        return -position if r["strand"] == "-" else position

    def start(r):
        return min(oriented(r, r["start_pos"]), oriented(r, r["end_pos"]))

    def derived(starts):
        starts, sites = sorted(starts), []
        least = max(math.ceil(0.1 * len(starts)), 3)
        while starts:
            sizes = [sum(1 for later in starts[i:] if later - first <= 20) for i, first in enumerate(starts)]
            begin = sizes.index(max(sizes))
            if sizes[begin] < least:
                break
            sites.append(starts[begin + sizes[begin] // 2])
            del starts[begin:begin + sizes[begin]]
        return sites

    supported = [r for r in observed if r["cluster_supported"]]
    sites, loose = {}, {}
    for r in supported:
        if r["tss_site"] is not None:
            sites.setdefault(r["transcript_id"], set()).add(oriented(r, r["tss_site"]))
        else:
            loose.setdefault(r["transcript_id"], []).append(start(r))
    for model, starts in loose.items():
        if model not in sites and derived(starts):
            sites[model] = set(derived(starts))
    return {r["read_name"] for r in supported if r["tss_site"] is None and r["transcript_id"] in sites
            and all(start(r) - site > 100 for site in sites[r["transcript_id"]])}


def read_gates(w):
    """`passes_read_gates` of the decision table against the end-validated
    reads of `observed.parquet` less those whose validation is withdrawn."""
    header, *body = tsv(w["base"] / "whitelist.txt.decisions.tsv")
    written = {int(line[0]): int(line[header.index("passes_read_gates")]) for line in body}
    withdrawn = withdrawn_inner_starts(w["observed"])
    predicted = dict.fromkeys(written, 0)
    for r in w["observed"]:
        if r["cluster_supported"] and r["read_name"] not in withdrawn and r["transcript_id"] in predicted:
            predicted[r["transcript_id"]] += 1
    return written, predicted, bool(withdrawn)


def abundance_length(w):
    """`length` of the abundance table: the model's exons summed, trimmed to
    its reads' commonest TSS and poly(A) sites along its first exon's strand."""
    tables = [os.path.join(w["annot"], name) for name in ("transcripts.parquet", "edges.parquet", "genes.parquet")]
    tables += [w["results"] / name for name in ("novel_transcripts.parquet", "novel_edges.parquet")]
    transcripts = {t["transcript_id"]: t for table in (tables[0], tables[3]) for t in pq.read_table(table).to_pylist()}
    edges = {e["edge_id"]: e for table in (tables[1], tables[4]) for e in pq.read_table(table).to_pylist()}
    gene_strand = {g["gene_id"]: g["strand"] for g in pq.read_table(tables[2]).to_pylist()}

    def commonest(model, column):
        sites = [r[column] for r in w["observed"] if r["transcript_id"] == model and r[column] is not None]
        return max(sorted(set(sites)), key=sites.count) if sites else None

    def length(model, minus):
        t = transcripts[model]
        path = [t["start_exon"]] + [int(e) for e in (t["jn_path"] or "").split(",")[1::2] if e]
        path += [t["end_exon"]] if t["end_exon"] != t["start_exon"] else []
        spans = [sorted((w["locations"][edges[e]["v1"]], w["locations"][edges[e]["v2"]])) for e in path]
        total = sum(high - low + 1 for low, high in spans)
        (first_low, first_high), (last_low, last_high) = spans[0], spans[-1]
        tss, polya, trim = commonest(model, "tss_site"), commonest(model, "polya_site"), 0
        if tss is not None and (first_low <= tss < first_high if minus else first_low < tss <= first_high):
            trim += first_high - tss if minus else tss - first_low
        if polya is not None and (last_low < polya <= last_high if minus else last_low <= polya < last_high):
            trim += polya - last_low if minus else last_high - polya
        return max(total - trim, 1) if trim > 0 else total

    header, *body = tsv(w["base"] / "s_quilvane_abundance.tsv")
    written = {int(line[1]): int(line[header.index("length")]) for line in body}
    own = {m: length(m, edges[transcripts[m]["start_exon"]]["strand"] == "-") for m in written}
    # A model on the other strand from its gene, whose length along the
    # gene's strand would differ.
    by_gene = {m: length(m, gene_strand.get(transcripts[m]["gene_id"]) == "-") for m in written}
    return written, own, own != by_gene


CASES = [
    ("output_files_run.md", "the number of the track's reads retained for quantification (every read of "
     "`observed.parquet`, end-validated or not) on that strand whose start (or end) joined a cluster with that "
     "peak", track_value),
    ("output_files_run.md", "field 9 those reads per million of the group's reads retained for quantification "
     "(the reads of `observed.parquet` of that dataset or group)", group_bed_rate),
    ("output_files_run.md", "the number of reads of the dataset assigned to the transcript; with clustering, those "
     "retained for quantification less those judged \"upstream_unclustered_5p\"", abundance_count),
    ("output_files_run.md", ("bases from the position of the read's `start_vertex` to its `start_pos`, along the "
                             "strand: `start_pos` minus that position on \"+\", that position minus `start_pos` on "
                             "\"-\"",
                             "a spliced read whose chain is not a full splice match within `max_5p_dist` of its "
                             "transcript's 5' end, whose 5' end lies on no annotated vertex and within `max_5p_dist` "
                             "of the `position` of a `gene_starts.parquet` row of the gene it was classified against "
                             "(its own; for an antisense read, the gene it is antisense to, whose `gene_ends.parquet` "
                             "rows serve instead when the read's splice sites are that gene's), takes the nearest such "
                             "row (the lower on a tie): its `vertex_id` as `start_vertex`, its `position` for the "
                             "delta"), start_delta),
    ("output_files_run.md", ("`novel_transcripts.parquet`: the model's 5' end (the `start_pos` of the first read "
                             "that made it in `observed.parquet`, or the end the run moved it to), so on a '-' model "
                             "`start_pos` is the higher position",
                             "A model the run made from an annotated transcript that its reads contradict (an end "
                             "variant, with that transcript as `parent_id` in `end_variants.parquet`) starts as a "
                             "copy of the parent's row instead"), novel_start_pos),
    ("output_files_post.md", "`start_support` of `observed.parquet`: with clustering, the TSS peak the run gave "
     "the read (its `tss_site`) as decimal text", start_support),
    ("output_files_run.md", "those whose 5' end (TSS clusters) or 3' end (TES clusters) lies there, except, for a 5' "
     "end, a read lacking its transcript's 5' part (`hint_flags` 1 and 4) with `filter_truncated_reads`",
     cluster_read_count),
    ("output_files_post.md", "those end-validated (`cluster_supported` of `observed.parquet`) less those whose "
     "validation the run database withdraws on loading: a read without a TSS cluster (`tss_site` null) that starts "
     "more than 100 bases downstream of every start of its model", read_gates),
    ("output_files_post.md", "less the parts of its first and last exon outside the TSS and poly(A) sites its reads "
     "give, trimmed along the model's own strand (that of its first exon; a gene may hold models on both strands)",
     abundance_length),
]


@pytest.mark.parametrize("page, sentence, value", CASES, ids=[case[2].__name__ for case in CASES])
def test_the_page_says_what_the_value_is(written, page, sentence, value):
    for part in sentence if isinstance(sentence, tuple) else (sentence,):
        assert part in page_text(page), f"{page} no longer says: {part}"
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
