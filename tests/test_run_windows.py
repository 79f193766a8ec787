"""A coordinate-sorted BAM is annotated in windows: without a genome the
results equal those of the whole dataset as one batch, and a BAM that is not
sorted gives the tables of its sorted copy; with a genome they equal those of
its `read_window` batches, each annotated whole."""
import random

import pysam
import pytest

from run_helpers import (TA1, TA2, build_annotation, build_genome_annotation, genome_bases, make_genome, parquet_columns,
                         read, run_engine, write_bam, write_genome)
from test_run_threads import varied_reads

# The narrowest stretch without reads where a window may end, with the
# default distances (the widest being max_extended_snap, 25).
GAP = 100


def edge_reads(seed):
    """Spliced loci on chr1 beyond the genes, each starting GAP or GAP + 1
    bases past the end of the one before: only the second may end a window.
    Their splice sites spread over a few bases, so consensus and snapping
    have work right up to the loci's ends; some reads have a first or last
    exon of a few bases."""
    rng = random.Random(seed)
    reads = []
    position = 12000
    for locus in range(14):
        strand = "+" if locus % 3 else "-"
        donor = position + 200
        acceptor = donor + 400
        end = acceptor + 250
        for i in range(rng.randrange(6, 14)):
            first = position if i == 0 else position + rng.randrange(0, 150)
            last = end if i == 1 else end - rng.randrange(0, 120)
            d = donor + rng.choice([0, 0, 0, 1, -2, 3, 5])
            a = acceptor + rng.choice([0, 0, 2, -1, 4])
            if i == 2:
                first = d - 4  # a first exon of a few bases
            if i == 3:
                last = a + 3
            reads.append(read(f"e{locus}_{i}", [(first, d), (a, last)], strand=strand))
        position = end + GAP + (1 if locus % 2 else 0)
    return reads


def touching_loci():
    """Two loci on chr2 with no read in common and a base between them: the
    last splice site of the first lies 6 bases from the first splice site of
    the second, within the junction consensus window, so a window ending
    between them would change the first locus's chain."""
    reads = [read(f"t_a{i}", [(26700 + 10 * i, 27100), (27400, 27403)], chromosome="chr2") for i in range(5)]
    for i in range(6):
        reads.append(read(f"t_b{i}", [(27405, 27406), (27700, 28100 - 10 * i)], chromosome="chr2"))
    return reads


def spanning_reads():
    """Reads on chr1 past the edge loci whose windows must wait for later
    ones: three reads with a long intron end near 29000, where reads starting
    far later put their sites a few bases away (so the long reads' consensus
    and vertices depend on them), with small loci in between."""
    reads = [read(f"s_long{i}", [(26000 + 7 * i, 26100), (29000 + d, 29200)]) for i, d in enumerate([0, 2, -3])]
    for k, x in enumerate(range(26200, 28700, 170)):
        reads.append(read(f"s_mid{k}", [(x, x + 60 + k % 4), (x + 110 + k % 3, x + 160)], strand="-" if k % 4 else "+"))
    for j in range(5):
        reads.append(read(f"s_late{j}", [(28850 + 5 * j, 28900 + j % 2), (29001 + j % 3, 29400)]))
    reads.append(read("s_far", [(29100, 29150), (29205, 29600)]))
    return reads


def boundary_reads():
    """Reads on chr2 past the touching loci whose decisions reach across a
    window edge. At 29100 one read's last site is outvoted by five reads at
    29094, but the vertex three bases the other way, registered by later reads
    (three at 29103), is nearer: the read takes it only if that registration
    came first. At 29603 three reads' short first exons put their site six
    bases from the 29597 of four reads that started before them, within the
    consensus window: outvoted, they join that vertex, which only the counts
    from before their start show."""
    reads = [read("b_r", [(28500, 28700), (29100, 29300)])]
    reads += [read(f"b_five{i}", [(28510 + i, 28700), (29094, 29300)]) for i in range(5)]
    reads += [read(f"b_three{i}", [(28600 + i, 28800), (29103, 29300)]) for i in range(3)]
    reads.append(read("b_q", [(28650, 28800), (29108, 29300)]))
    reads += [read(f"b_d{i}", [(29400 + i, 29597), (29650, 29850)]) for i in range(4)]
    reads += [read(f"b_short{i}", [(29599 + i, 29603), (29650, 29850)]) for i in range(3)]
    reads.append(read("b_after", [(29700, 29800), (29850, 29990)]))  # lets the windows before it go
    return [dict(r, chromosome="chr2") for r in reads]


def rewrite(source, target, order, shuffle_seed=None, first_last=False):
    """Copies a BAM with the header's sort order set to `order`, its records
    shuffled when a seed is given, or its first record moved to the end."""
    with pysam.AlignmentFile(source, "rb") as handle:
        header = handle.header.to_dict()
        records = [record.to_string() for record in handle]
    header["HD"]["SO"] = order
    if shuffle_seed is not None:
        random.Random(shuffle_seed).shuffle(records)
    if first_last:
        records = records[1:] + records[:1]
    with pysam.AlignmentFile(str(target), "wb", header=header) as out:
        for text in records:
            out.write(pysam.AlignedSegment.fromstring(text, out.header))
    return str(target)


def run(annot, out, bams, monkeypatch, window_reads=None, config=None):
    if window_reads is None:
        monkeypatch.delenv("QUILVANE_WINDOW_READS", raising=False)
    else:
        monkeypatch.setenv("QUILVANE_WINDOW_READS", str(window_reads))
    settings = {"threads": 4, "batch_size": 37, **(config or {})}
    assert run_engine(annot, out, bams, settings) == {"status": "success"}
    return parquet_columns(out)


def write_scores(path):
    """A splice-site score file; with one the windows end only at gaps."""
    lines = [("chr1", 12200, "+", "D", 9), ("chr1", 12600, "+", "A", 9), ("chr2", 27400, "+", "D", 3)]
    path.write_text("".join(f"{c}\t{p}\t{s}\t{k}\t{v}\n" for c, p, s, k, v in lines))
    return str(path)


def sorted_rows(columns, leave_out=()):
    names = [name for name in columns if name not in leave_out]
    return sorted(zip(*(columns[name] for name in names)), key=repr)


def one_batch_tables(annot, out, bams, monkeypatch, config, capfd):
    # With the novel-site trace on, each dataset is one batch in file order.
    monkeypatch.setenv("QUILVANE_NOVEL_SITE_TRACE", str(out) + "_sites.tsv")
    tables = run(annot, out, bams, monkeypatch, window_reads=5, config=config)
    monkeypatch.delenv("QUILVANE_NOVEL_SITE_TRACE")
    assert len(processed_lines(capfd)) == len(bams)
    return tables


@pytest.mark.parametrize("config, window_sizes", [
    ({}, [1, 5, 64]),
    ({"junction_consensus_window": 0}, [1, 7]),
    ({"junction_consensus_window": 12, "max_splice_dist": 9}, [2, 5]),
    ({"splice_scores": "scores"}, [5]),
], ids=["default", "no_consensus", "wide", "scored"])
def test_windows_give_the_tables_of_one_batch(tmp_path, monkeypatch, capfd, config, window_sizes):
    annot = build_annotation(tmp_path)
    if config.get("splice_scores") == "scores":
        config = {**config, "splice_scores": write_scores(tmp_path / "scores.tsv")}
    alpha = write_bam(tmp_path / "alpha.bam",
                      varied_reads(21, 1200) + edge_reads(5) + touching_loci() + spanning_reads()
                      + boundary_reads())
    beta = write_bam(tmp_path / "beta.bam", varied_reads(22, 700) + edge_reads(6) + spanning_reads() + boundary_reads())
    bams = [(alpha, "alpha"), (beta, "beta")]
    one_batch = one_batch_tables(annot, tmp_path / "one", bams, monkeypatch, config, capfd)
    assert len(one_batch["observed.parquet"]["read_name"]) > 1900
    assert len(one_batch["novel_transcripts.parquet"]["transcript_id"]) > 20
    assert len(one_batch["annotations.parquet"]["id"]) > 50

    for size in window_sizes:
        windowed = run(annot, tmp_path / f"windows{size}", bams, monkeypatch, window_reads=size, config=config)
        batches = processed_lines(capfd)
        assert len(batches) > 20
        assert windowed.keys() == one_batch.keys()
        for name, columns in one_batch.items():
            assert windowed[name] == columns, (size, name)

    # The default window holds these small files whole.
    assert run(annot, tmp_path / "default", bams, monkeypatch, config=config) == one_batch


def test_windows_hold_their_size(tmp_path, monkeypatch, capfd):
    # Windows end after every `window_reads` reads and at each chromosome's
    # end, wherever that falls; reads whose sites lie beyond later reads'
    # starts make their window wait, not grow.
    annot = build_annotation(tmp_path)
    reads = edge_reads(7) + spanning_reads() + touching_loci()
    bam = write_bam(tmp_path / "edge.bam", reads)
    run(annot, tmp_path / "out", [(bam, "edge")], monkeypatch, window_reads=3)
    batches = processed_lines(capfd)
    sizes = [int(line.split()[2].split("/")[1]) for line in batches]
    # Only a chromosome's last window may be short (edge_reads are on chr1,
    # touching_loci on chr2).
    assert len(sizes) > 10
    assert sum(size != 3 for size in sizes) <= 2
    assert all(size <= 3 for size in sizes)


def test_scored_windows_end_only_past_the_gap(tmp_path, monkeypatch, capfd):
    # Site snapping looks further than the sweep: with a score file each
    # locus alone reaches the window size; loci GAP bases apart share a
    # window, loci GAP + 1 apart do not.
    annot = build_annotation(tmp_path)
    bam = write_bam(tmp_path / "edge.bam", edge_reads(7))
    run(annot, tmp_path / "out", [(bam, "edge")], monkeypatch, window_reads=1,
        config={"splice_scores": write_scores(tmp_path / "scores.tsv")})
    batches = processed_lines(capfd)
    assert len(batches) == 7


def test_an_unsorted_bam_gives_the_tables_of_its_sorted_copy(tmp_path, monkeypatch):
    # The file is read whole and put in coordinate order, ties in file order,
    # as `samtools sort` orders it; every table then equals that of the
    # sorted copy, rows in the same order.
    annot = build_annotation(tmp_path)
    ordered = write_bam(tmp_path / "sorted.bam", varied_reads(23, 900) + edge_reads(8))
    shuffled = rewrite(ordered, tmp_path / "shuffled.bam", "unsorted", shuffle_seed=3)
    copy = str(tmp_path / "copy.bam")
    pysam.sort("-o", copy, shuffled)
    expected = run(annot, tmp_path / "copy_out", [(copy, "alpha")], monkeypatch, window_reads=5)
    got = run(annot, tmp_path / "shuffled_out", [(shuffled, "alpha")], monkeypatch, window_reads=5)
    assert len(expected["observed.parquet"]["read_name"]) > 900
    assert got == expected
    # A header declaring coordinate order over records that are not, found
    # before any window ended: the same.
    early = rewrite(shuffled, tmp_path / "early.bam", "coordinate")
    assert run(annot, tmp_path / "early_out", [(early, "alpha")], monkeypatch, window_reads=5) == expected


def test_records_out_of_order_after_a_window_fail_the_run(tmp_path, monkeypatch):
    annot = build_annotation(tmp_path)
    ordered = write_bam(tmp_path / "sorted.bam", varied_reads(24, 400) + edge_reads(9))
    late = rewrite(ordered, tmp_path / "late.bam", "coordinate", first_last=True)
    with pytest.raises(RuntimeError, match="declares coordinate order"):
        run(annot, tmp_path / "late_out", [(late, "alpha")], monkeypatch, window_reads=5)
    # Without the window switch the file ends within its first window.
    run(annot, tmp_path / "whole_out", [(late, "alpha")], monkeypatch)


@pytest.fixture(scope="module")
def genome_files(tmp_path_factory):
    """A genome, its annotation, and one BAM of more than one chunk (5,000
    records) with the genome's bases, so that `read_window` 0 makes two
    batches."""
    directory = tmp_path_factory.mktemp("genome_windows")
    genome = make_genome()
    reads = varied_reads(31, 6000) + edge_reads(5) + touching_loci() + spanning_reads() + boundary_reads()
    return {"annot": build_genome_annotation(directory), "fasta": write_genome(directory, genome),
            "bam": write_bam(directory / "sorted.bam", reads, genome=genome), "dir": directory}


def processed_lines(capfd):
    """The batch lines ("Processed {n}/{total} reads (...)"), not the records' summary."""
    return [line for line in capfd.readouterr().err.splitlines() if line.startswith("[Quilvane] Processed ") and
            " reads (" in line]


@pytest.mark.parametrize("config, window_sizes", [
    ({}, [1, 5, 64]),
    ({"junction_consensus_window": 0}, [3]),
    ({"read_window": 6000}, [7]),
    ({"splice_scores": "scores"}, [5]),
], ids=["default", "no_consensus", "one_batch", "scored"])
def test_genome_windows_give_the_tables_of_whole_batches(genome_files, tmp_path, monkeypatch, capfd, config,
                                                         window_sizes):
    # The same records under a header that declares no order go in whole
    # batches; each batch's windows must give the same tables, the sweep
    # starting afresh at the batch's first window.
    if config.get("splice_scores") == "scores":
        config = {**config, "splice_scores": write_scores(tmp_path / "scores.tsv")}
    config = {"genome_fasta": genome_files["fasta"], "read_window": 0, **config}
    annot, bam = genome_files["annot"], genome_files["bam"]
    whole = rewrite(bam, tmp_path / "whole.bam", "unsorted")
    capfd.readouterr()
    expected = run(annot, tmp_path / "whole", [(whole, "g")], monkeypatch, window_reads=5, config=config)
    assert len(processed_lines(capfd)) == (1 if config["read_window"] == 6000 else 2)
    assert len(expected["observed.parquet"]["read_name"]) > 5500
    assert len(expected["novel_transcripts.parquet"]["transcript_id"]) > 20

    for size in window_sizes:
        windowed = run(annot, tmp_path / f"windows{size}", [(bam, "g")], monkeypatch, window_reads=size,
                       config=config)
        assert len(processed_lines(capfd)) > (10 if "splice_scores" in config else 50)
        assert windowed.keys() == expected.keys()
        for name, columns in expected.items():
            assert windowed[name] == columns, (size, name)


def test_genome_records_out_of_order(genome_files, tmp_path, monkeypatch):
    # The file's first record moved to its end, under a header that declares
    # coordinate order: found after a window of its batch was sent, the run
    # fails; found before, that batch and the rest go whole.
    config = {"genome_fasta": genome_files["fasta"], "read_window": 0}
    annot = genome_files["annot"]
    late = rewrite(genome_files["bam"], tmp_path / "late.bam", "coordinate", first_last=True)
    with pytest.raises(RuntimeError, match="declares coordinate order"):
        run(annot, tmp_path / "late_out", [(late, "g")], monkeypatch, window_reads=5, config=config)
    expected = run(annot, tmp_path / "whole_out", [(rewrite(late, tmp_path / "whole.bam", "unsorted"), "g")],
                   monkeypatch, config=config)
    assert run(annot, tmp_path / "default_out", [(late, "g")], monkeypatch, config=config) == expected


def rescued_reads(genome, rng):
    """Reads of TA2 aligned from its second exon whose first bases, soft
    clipped, are the end of its first exon: the terminal-exon rescue gives
    them that exon back, so they start some 1,800 bases before their aligned
    start, before reads that come earlier in the sorted file. Before them in
    the file: unspliced reads ahead of the gene (windows without sites, sent
    at once) and spliced reads whose first junction lies some 30 bases either
    way of TA1's first, beyond the snapping distances, so that with a wide
    consensus window the rescued reads' count at the annotated donor sways
    their consensus."""
    reads = [read(f"u{i}", [(300 + 25 * i, 700 + 25 * i)]) for i in range(20)]
    for i in range(12):
        donor = TA1[0][1] + rng.choice([-31, -30, 30, 32])
        acceptor = TA1[1][0] + rng.choice([-31, 30, 33])
        reads.append(read(f"j{i}", [(1010 + 9 * i, donor), (acceptor, 2150 + i)]))
    for i in range(15):
        clip = 30 + i
        first = TA2[1][0] + (0 if i % 3 else 1)
        sequence = genome_bases(genome, "chr1", TA2[0][1] - clip + 1, TA2[0][1]) + genome_bases(
            genome, "chr1", first, 3200)
        reads.append(read(f"c{i}", [(first, 3200)], cigar=f"{clip}S{3200 - first + 1}M", sequence=sequence))
    reads += [read(f"v{i}", [(4000 + 30 * i, 4280)]) for i in range(8)]
    return reads


def test_genome_windows_of_reads_moved_back_by_the_rescue(tmp_path, monkeypatch):
    # The sorted file's order is that of the aligned starts: reads whose
    # start the rescue moves before those of earlier reads neither fail the
    # run nor make it go whole, and the windows wait for their sites.
    genome = make_genome()
    annot = build_genome_annotation(tmp_path)
    fasta = write_genome(tmp_path, genome)
    bam = write_bam(tmp_path / "rescued.bam", rescued_reads(genome, random.Random(3)), genome=genome)
    config = {"genome_fasta": fasta, "read_window": 0, "junction_consensus_window": 40}
    expected = run(annot, tmp_path / "whole", [(rewrite(bam, tmp_path / "whole.bam", "unsorted"), "g")],
                   monkeypatch, window_reads=5, config=config)
    observed = dict(zip(expected["observed.parquet"]["read_name"], expected["observed.parquet"]["start_pos"]))
    assert all(observed[f"c{i}"] <= TA2[0][1] for i in range(15))  # rescued
    for size in (1, 5):
        assert run(annot, tmp_path / f"windows{size}", [(bam, "g")], monkeypatch, window_reads=size,
                   config=config) == expected
