"""What the run decides about models: unique-parent ISM assignment by mode,
the junction consensus that places novel splice sites, and novel splice-site
snapping with a score table."""
import os

import pytest

from run_helpers import (GA_ID, TA1, TA1_ID, build_annotation, counters, observed_by_name, read, rows, run_engine,
                         write_bam)

ISM_PREFIX = [(1000, 1200), (2000, 2200), (3000, 3100)]


@pytest.fixture(scope="module")
def annot(tmp_path_factory):
    return build_annotation(tmp_path_factory.mktemp("annotation"))


@pytest.mark.parametrize("mode, max_reads, with_fsm, moved", [
    ("off", 9, False, False),
    ("always", 9, True, True),
    ("below_novel_floor", 2, False, False),  # three counted reads on the ISM model: above the floor
    ("below_novel_floor", 3, False, True),
    ("no_fsm_parent", 9, True, False),       # the parent has a full-splice-match read
    ("no_fsm_parent", 9, False, True),
])
def test_unique_parent_ism_modes(annot, tmp_path, capfd, mode, max_reads, with_fsm, moved):
    reads = [read(f"ism{i}", ISM_PREFIX) for i in range(3)] + ([read("fsm", TA1)] if with_fsm else [])
    bam = write_bam(tmp_path / "r.bam", reads)
    out = tmp_path / "out"
    capfd.readouterr()
    run_engine(annot, out, [(bam, "d")], {"assign_unique_ism": mode, "ism_reassign_max_reads": max_reads})
    err = capfd.readouterr().err
    observed = observed_by_name(out)
    ism_transcripts = {observed[f"ism{i}"]["transcript_id"] for i in range(3)}
    labels = {"always": "Always", "below_novel_floor": "BelowNovelFloor", "no_fsm_parent": "NoFsmParent"}
    if mode == "off":
        assert "Unique-parent ISM assignment" not in err
    else:
        line = (f"[Quilvane] Unique-parent ISM assignment ({labels[mode]}): {3 if moved else 0} of 3 unique-parent "
                f"reads moved onto their annotated transcript, {1 if moved else 0} ISM models dissolved\n")
        assert line in err
    novel = rows(out, "novel_transcripts.parquet")
    abundance = {(r["gene_id"], r["transcript_id"]): r["count"] for r in rows(out, "abundance.parquet")}
    if moved:
        assert ism_transcripts == {TA1_ID}
        # The dissolved model has no read left: it is dropped, not written.
        assert novel == []
        assert "[Quilvane] Dropped 1 novel transcripts with no surviving read support (0 retained)\n" in err
        assert abundance == {(GA_ID, TA1_ID): 3 + with_fsm}
    else:
        (tid,) = ism_transcripts
        assert tid > counters(annot)["transcripts"]
        assert [t["transcript_id"] for t in novel] == [tid]
        assert abundance[(GA_ID, tid)] == 3


def spliced(name, donor, acceptor=1500, chromosome="chr2", start=200, end=1800):
    """A two-exon read on the gene-free chromosome with its donor and acceptor."""
    return read(name, [(start, donor), (acceptor, end)], chromosome=chromosome)


def novel_positions(out, chromosome="chr2"):
    return sorted(r["position"] for r in rows(out, "novel_locations.parquet") if r["chromosome"] == chromosome)


@pytest.mark.parametrize("window, groups, registered, absent", [
    # Equal counts: each position keeps itself as its consensus (the nearest wins).
    (6, {600: 3, 603: 3, 606: 3}, [600, 603, 606], []),
    # 3 reads at 700 and 7 at 704 within the window: one site, at 704.
    (6, {700: 3, 704: 7}, [704], [700]),
    # Without a consensus the first unmatched site is registered and a site
    # within max_splice_dist after it joins it.
    (0, {700: 3, 704: 7}, [700], [704]),
    # Farther than max_splice_dist: both are sites.
    (0, {700: 3, 710: 7}, [700, 710], []),
])
def test_junction_consensus(annot, tmp_path, window, groups, registered, absent):
    reads = [spliced(f"r{donor}_{i}", donor) for donor, count in groups.items() for i in range(count)]
    bam = write_bam(tmp_path / "r.bam", reads)
    out = tmp_path / "out"
    run_engine(annot, out, [(bam, "d")], {"junction_consensus_window": window})
    positions = novel_positions(out)
    for position in registered:
        assert position in positions
    for position in absent:
        assert position not in positions
    # Reads whose site was merged into another one share its transcript.
    observed = observed_by_name(out)
    by_site = {}
    for donor in groups:
        by_site[donor] = {observed[f"r{donor}_{i}"]["transcript_id"] for i in range(groups[donor])}
        assert len(by_site[donor]) == 1
    distinct = len({next(iter(ids)) for ids in by_site.values()})
    assert distinct == len(registered)


def write_scores(path, lines):
    with open(path, "w", encoding="utf-8") as out:
        out.write("".join(f"{chrom}\t{pos}\t{strand}\t{kind}\t{score}\n" for chrom, pos, strand, kind, score in lines))
    return str(path)


def test_site_snapping_moves_weak_sites_onto_centres(annot, tmp_path, monkeypatch):
    # Scored novel donors on chr2: 1000 (10 reads, score 9), 1005 (2 reads,
    # score 2) and 1030 (1 read, score 9); window 20.
    scores = write_scores(tmp_path / "scores.tsv", [("chr2", 1000, "+", "D", 9), ("chr2", 1005, "+", "D", 2),
                                                    ("chr2", 1030, "+", "D", 9)])
    reads = ([spliced(f"a{i}", 1000, acceptor=1600) for i in range(10)]
             + [spliced(f"b{i}", 1005, acceptor=1600) for i in range(2)]
             + [spliced("c0", 1030, acceptor=1600)])
    bam = write_bam(tmp_path / "r.bam", reads)
    trace = tmp_path / "trace.tsv"
    monkeypatch.setenv("QUILVANE_NOVEL_SITE_TRACE", str(trace))
    out = tmp_path / "out"
    run_engine(annot, out, [(bam, "d")], {"splice_scores": scores, "novel_site_window": 20,
                                          "junction_consensus_window": 0})
    observed = observed_by_name(out)
    assert observed["b0"]["introns"] == "1000,1600"  # moved onto the centre
    assert observed["c0"]["introns"] == "1030,1600"  # outside the window: its own centre
    assert observed["b0"]["transcript_id"] == observed["a0"]["transcript_id"]
    assert observed["c0"]["transcript_id"] != observed["a0"]["transcript_id"]
    lines = trace.read_text().splitlines()
    assert "chr2\t+\tdonor\t1000\t10\t9\t5.71\tcentre\t." in lines
    assert "chr2\t+\tdonor\t1005\t2\t2\t2.08\tmoved\t1000" in lines
    assert "chr2\t+\tdonor\t1030\t1\t9\t3.25\tcentre\t." in lines


@pytest.mark.parametrize("own_score, settled", [(12, True), (10, False)])
def test_site_near_an_annotated_donor_settles_on_its_own_score(annot, tmp_path, monkeypatch, own_score, settled):
    # 2210 lies 10 bases from TA1's donor at 2200: beyond max_splice_dist (6),
    # within max_extended_snap (25).
    scores = write_scores(tmp_path / "scores.tsv", [("chr1", 2200, "+", "D", 11), ("chr1", 2210, "+", "D", own_score)])
    near = [(1000, 1200), (2000, 2210), (3000, 3200), (4000, 4300)]
    bam = write_bam(tmp_path / "r.bam", [read(f"n{i}", near) for i in range(2)])
    trace = tmp_path / "trace.tsv"
    monkeypatch.setenv("QUILVANE_NOVEL_SITE_TRACE", str(trace))
    out = tmp_path / "out"
    run_engine(annot, out, [(bam, "d")], {"splice_scores": scores})
    line = f"chr1\t+\tdonor\t2210\t2\t{own_score}\t11\t{'near_settled' if settled else 'near_snapped'}\t2200"
    assert line in trace.read_text().splitlines()
    transcript = observed_by_name(out)["n0"]["transcript_id"]
    if settled:
        assert transcript > counters(annot)["transcripts"]  # a site of its own: a novel model
    else:
        assert transcript == TA1_ID  # left to vertex matching, which snaps it to the annotated donor


def test_one_exon_transcript_on_the_other_strand_of_its_gene_gets_its_reads(tmp_path):
    """An annotation of exon lines only may group transcripts of both strands
    under one gene: the minus one-exon transcript of a plus gene keeps its own
    strand, so reads on it are assigned to it, not to a novel antisense gene."""
    import pyarrow.parquet as pq
    import quilvane_core
    from init_from_gtf_helpers import gtf_line, write_gtf
    plus = 'gene_id "G1"; transcript_id "T1";'
    minus = 'gene_id "G1"; transcript_id "T2";'
    lines = [gtf_line("exon", a, b, "+", plus) for a, b in [(1000, 1200), (2000, 2200), (3000, 3200)]]
    lines.append(gtf_line("exon", 5000, 5400, "-", minus))
    annot = str(tmp_path / "annot")
    quilvane_core.init_from_gtf(write_gtf(tmp_path, lines), "b", "mixed", annot)
    transcripts = {row["transcript_name"]: row["transcript_id"]
                   for row in pq.read_table(os.path.join(annot, "transcripts.parquet")).to_pylist()}
    bam = write_bam(tmp_path / "r.bam", [read(f"m{i}", [(5005 + i, 5395 - i)], strand="-") for i in range(5)])
    run_engine(annot, tmp_path / "out", [(bam, "d")])
    observed = observed_by_name(tmp_path / "out")
    assert {observed[f"m{i}"]["transcript_id"] for i in range(5)} == {transcripts["transcript_2"]}


def test_annotation_rows_name_only_transcripts_that_exist(tmp_path):
    """Novel transcripts that lose their last read (here unique-parent ISM
    models whose reads move to their parent) are numbered with the rest but
    dropped: annotations.parquet keeps no row of theirs."""
    import sys
    import pyarrow.parquet as pq
    import quilvane_core
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
    import make_example_data
    data = make_example_data.generate(tmp_path / "data")
    annot = str(tmp_path / "annot")
    quilvane_core.init_from_gtf(str(data.annotation), "b", "example", annot)
    bam = str(tmp_path / "reads.bam")
    quilvane_core.align_reads(str(data.genome), [(str(data.reads), bam)], threads=2)
    out = tmp_path / "out"
    run_engine(annot, out, [(bam, "d")])
    existing = {row["transcript_id"] for row in rows(annot, "transcripts.parquet")}
    existing |= {row["transcript_id"] for row in rows(out, "novel_transcripts.parquet")}
    named = {row["id"] for row in rows(out, "annotations.parquet")
             if row["attribute"].startswith(("transcript_", "FSM", "ISM", "NIC", "NNC"))}
    assert named and named <= existing, sorted(named - existing)


def test_read_and_model_ends_keep_their_terminal_exons(tmp_path):
    """A gene holding transcripts of both strands lists a '-' transcript's
    leftmost base with its 5' vertex at the right end (and its rightmost base
    with its left end): a '+' read starting or ending near such a base must
    not take that far vertex past its own splice site, nor its own splice
    site's vertex where that is the only one in reach. Every read's end
    vertices lie outward of its outer splice sites, and every exon of a novel
    model keeps two vertices in transcript order."""
    import quilvane_core
    from init_from_gtf_helpers import gtf_line, write_gtf
    transcripts = {"T1": ("+", [(1000, 1200), (2000, 2200), (3000, 3200)]),
                   "T2": ("-", [(1380, 1400), (1800, 1900)]),
                   "T3": ("-", [(2700, 2800), (3400, 3500)]),
                   "T4": ("+", [(10000, 10800), (11000, 11200)])}
    lines = [gtf_line("exon", a, b, strand, f'gene_id "{"G2" if t == "T4" else "G1"}"; transcript_id "{t}";')
             for t, (strand, exons) in transcripts.items() for a, b in exons]
    annot = str(tmp_path / "annot")
    quilvane_core.init_from_gtf(write_gtf(tmp_path, lines), "b", "ends", annot)
    blocks = {"start": [(1390, 1500), (2000, 2200), (3000, 3200)],  # near T2's 3' end, a novel donor
              "end": [(1000, 1200), (2000, 2200), (3000, 3480)],    # near T3's 5' end, 280 bp past T1's
              "own": [(10700, 10800), (11000, 11200)]}              # only its own donor within 500 bp
    bam = write_bam(tmp_path / "r.bam", [read(f"{kind}{i}", spans) for kind, spans in blocks.items()
                                         for i in range(3)])
    out = tmp_path / "out"
    run_engine(annot, out, [(bam, "d")])
    position = {row["location_id"]: row["position"]
                for row in rows(annot, "locations.parquet") + rows(out, "novel_locations.parquet")}
    for name, row in observed_by_name(out).items():
        spans = blocks[name[:-1]]
        assert position[row["start_vertex"]] < spans[0][1], (name, position[row["start_vertex"]])
        assert position[row["end_vertex"]] > spans[-1][0], (name, position[row["end_vertex"]])
    models = rows(out, "novel_hyperedges.parquet")
    assert len(models) == 1  # the reads with a novel donor
    for model in models:
        positions, vertices = model["positions"], model["vertices"]
        for i in range(0, len(positions), 2):
            assert positions[i] < positions[i + 1] and vertices[i] != vertices[i + 1], model
