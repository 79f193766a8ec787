"""post_fusions with a genome and rescue BAMs places the unaligned parts of
the BAMs' reads on other genes' exons: soft clips beyond an alignment end,
parts below the mapping-quality floor and short clips pooled by class; the
placed parts reach candidate calling."""
import os
import re
import subprocess
import sys
import textwrap

import pyarrow.parquet as pq
import pytest

from fusion_helpers import (A_EXONS, B_EXONS, CHROMOSOMES, assert_outputs_equal, build_fusion_annotation, call_fusions,
                            exon_bases, fusion_genome, revcomp, segment, tsv_rows, write_segments)
from run_helpers import run_engine, write_bam, write_genome

A_BLOCKS = [A_EXONS[0], A_EXONS[1]]


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    directory = tmp_path_factory.mktemp("fusion_place")
    genome = fusion_genome()
    return build_fusion_annotation(directory), write_genome(directory, genome), genome


def a_bases(genome):
    return exon_bases(genome, "chrA", A_BLOCKS, False)


def b_sense(genome):
    return exon_bases(genome, "chrB", [B_EXONS[2], B_EXONS[3]], True)


def clipped_read(genome, name, clip, trim=0, mapq=60):
    """A exons 1-2 then `clip`; the alignment stops `trim` bases before
    exon 2's end and soft-clips the rest."""
    blocks = [A_BLOCKS[0], (A_BLOCKS[1][0], A_BLOCKS[1][1] - trim)]
    intron = A_EXONS[1][0] - A_EXONS[0][1] - 1
    cigar = f"200M{intron}N{200 - trim}M{trim + len(clip)}S"
    return {"name": name, "chromosome": "chrA", "blocks": blocks, "cigar": cigar,
            "sequence": a_bases(genome) + clip, "flag": 0, "mapq": mapq, "tags": []}


def run_and_call(world, tmp_path, reads, **kwargs):
    """The run reads the BAM with detect_fusions, then post_fusions gets it as rescue BAM."""
    annot, fasta, _ = world
    bam = write_bam(tmp_path / "reads.bam", reads, chromosomes=CHROMOSOMES)
    results = str(tmp_path / "run")
    run_engine(annot, results, [(bam, "s1")], {"genome_fasta": fasta, "detect_fusions": True})
    prefix = str(tmp_path / "out")
    kwargs.setdefault("rescue_bams", [("s1", bam)])
    result = call_fusions(annot, results, prefix, genome_fasta=fasta, **kwargs)
    return prefix, result


def placed_rows(prefix):
    """read name -> (chromosome, reverse, ref_start, ref_end, query_start, query_end) of placed parts."""
    rows = pq.read_table(prefix + "_quilvane_fusion_reads.parquet").to_pylist()
    return {r["read_name"]: (r["chromosome"], r["reverse"], r["ref_start"], r["ref_end"], r["query_start"],
                             r["query_end"]) for r in rows if r["placed"]}


def pieces_read(err):
    line = next(line for line in err.splitlines() if "[Fusion] Placing: " in line and " pieces read, " in line)
    return int(line.split("[Fusion] Placing: ")[1].split(" ")[0])


def placed_line(err):
    """The placed-parts summary without its time stamp."""
    line = next(line for line in err.splitlines() if "unaligned read parts placed on another gene" in line)
    return line[line.index("[Fusion]"):]


def test_soft_clips_are_placed_on_the_partner_and_called(world, tmp_path, capfd):
    genome = world[2]
    b = b_sense(genome)
    reads = [clipped_read(genome, "fa0", b[:60]), clipped_read(genome, "fa1", b[:100], trim=4),
             clipped_read(genome, "fa2", b[:150], trim=9)]
    # Decoys: a clip that goes on in A's own genome, and a poly(A) tail.
    own = genome["chrA"][A_EXONS[1][1]:A_EXONS[1][1] + 80]
    reads += [clipped_read(genome, "own", own), clipped_read(genome, "polya", "A" * 80)]
    capfd.readouterr()
    prefix, result = run_and_call(world, tmp_path, reads)
    first = capfd.readouterr().err
    assert result == (prefix + "_quilvane_fusions.tsv", 1, 1)
    row = tsv_rows(prefix + "_quilvane_fusions.tsv")[0]
    assert (row["gene_name_5p"], row["gene_name_3p"], row["breakpoint_5p"], row["breakpoint_3p"], row["reads"],
            row["example_reads"], row["filter"]) == ("A", "B", "3200", "12200", "3", "fa0,fa1,fa2", "PASS")
    # Each clip lies on B (minus strand) from exon 3's first transcript base on.
    assert placed_rows(prefix) == {"fa0": ("chrB", True, 12141, 12200, 400, 460),
                                   "fa1": ("chrB", True, 12101, 12200, 400, 500),
                                   "fa2": ("chrB", True, 12051, 12200, 400, 550)}
    assert "[Fusion] Placing unaligned read parts: 26 annotated exon boundaries read outward, 13 merged exons" in first
    assert placed_line(first).startswith("[Fusion] 3 unaligned read parts placed on another gene's annotated exons")

    # A second call in the same process: the counters add up over both calls,
    # the placed-parts figure is the call's own.
    annot, fasta, _ = world
    results, bam = str(tmp_path / "run"), str(tmp_path / "reads.bam")
    before = pieces_read(first)
    call_fusions(annot, results, prefix, genome_fasta=fasta, rescue_bams=[("s1", bam)])
    second = capfd.readouterr().err
    assert pieces_read(second) > before and pieces_read(second) - before <= before
    assert placed_line(second) == placed_line(first)

    # Without a rescue list, or with an empty one, nothing is placed and
    # nothing is said of placement.
    for kwargs in ({}, {"rescue_bams": []}):
        assert call_fusions(annot, results, prefix, genome_fasta=fasta, **kwargs)[1:] == (0, 0)
        err = capfd.readouterr().err
        assert "[Fusion] Placing" not in err and "placed on another gene" not in err, kwargs


def test_rescue_bams_find_no_fusion_without_the_runs_segments(world, tmp_path, capfd):
    # The reads that place A->B above, given as rescue BAM to the results of a
    # run without detect_fusions: the warning says the outputs hold no fusion,
    # and they hold none; the same call beside a segment file of no rows
    # (a run that kept segments, none chimeric) lists the fusion.
    annot, fasta, genome = world
    b = b_sense(genome)
    reads = [clipped_read(genome, f"fa{i}", b[:60 + 40 * i]) for i in range(3)]
    bam = write_bam(tmp_path / "reads.bam", reads, chromosomes=CHROMOSOMES)
    results = str(tmp_path / "run")
    run_engine(annot, results, [(bam, "s1")], {"genome_fasta": fasta})
    prefix = str(tmp_path / "out")
    capfd.readouterr()
    assert call_fusions(annot, results, prefix, genome_fasta=fasta, rescue_bams=[("s1", bam)]) == (
        prefix + "_quilvane_fusions.tsv", 0, 0)
    err = capfd.readouterr().err
    assert f"no chimeric_segments.parquet in {results}; fusion outputs are written without fusions" in err
    assert "[Fusion] Placing" not in err and "placed on another gene" not in err
    for suffix in ("_quilvane_fusions.tsv", "_quilvane_fusion_reads.tsv", "_quilvane_fusion_models.tsv"):
        assert len(open(prefix + suffix, encoding="utf-8").read().splitlines()) == 1, suffix
    assert open(prefix + "_quilvane_fusions.bedpe", encoding="utf-8").read() == ""
    for suffix in ("_quilvane_fusions.parquet", "_quilvane_fusion_reads.parquet",
                   "_quilvane_fusion_isoforms.parquet"):
        assert pq.read_table(prefix + suffix).num_rows == 0, suffix

    write_segments(results, [])
    assert call_fusions(annot, results, prefix, genome_fasta=fasta, rescue_bams=[("s1", bam)])[1] == 1


def test_switches_restrict_jobs_and_trace_reads(world, tmp_path, capfd, monkeypatch):
    genome = world[2]
    b = b_sense(genome)
    reads = [clipped_read(genome, f"fa{i}", b[:80]) for i in range(3)]
    capfd.readouterr()
    monkeypatch.setenv("QUILVANE_PLACE_CHROMS", "chrA,chrB")
    monkeypatch.setenv("QUILVANE_PLACE_TRACE", "fa1")
    prefix, result = run_and_call(world, tmp_path, reads)
    err = capfd.readouterr().err
    assert result[1] == 1 and set(placed_rows(prefix)) == {"fa0", "fa1", "fa2"}
    assert "[Fusion] Warning: QUILVANE_PLACE_CHROMS=chrA,chrB restricts fusion part placement to 2 of 2 jobs" in err
    traces = [line for line in err.splitlines() if "[Place trace]" in line]
    assert traces and all("fa1" in line for line in traces) and not any("fa0" in line for line in traces)

    # Names are matched exactly: " chrA" names no chromosome, so no job runs.
    annot, fasta, _ = world
    monkeypatch.setenv("QUILVANE_PLACE_CHROMS", " chrA")
    monkeypatch.delenv("QUILVANE_PLACE_TRACE")
    result = call_fusions(annot, str(tmp_path / "run"), prefix, genome_fasta=fasta,
                          rescue_bams=[("s1", str(tmp_path / "reads.bam"))])
    err = capfd.readouterr().err
    assert result[1] == 0 and placed_rows(prefix) == {}
    assert "[Fusion] Warning: QUILVANE_PLACE_CHROMS= chrA restricts fusion part placement to 0 of 2 jobs" in err
    assert "[Place trace]" not in err


def low_supplementary(genome, name, length, mapq=5):
    """The B part of a clipped read as a reverse supplementary record below the floor."""
    first = B_EXONS[2][1] - length + 1
    return {"name": name, "chromosome": "chrB", "blocks": [(first, B_EXONS[2][1])], "cigar": f"{length}M400H",
            "sequence": genome["chrB"][first - 1:B_EXONS[2][1]], "flag": 2064, "mapq": mapq, "tags": []}


def test_parts_below_the_floor_are_named_by_their_class(world, tmp_path, capfd):
    genome = world[2]
    b = b_sense(genome)
    reads = []
    for i in range(2):
        reads += [clipped_read(genome, f"lq{i}", b[:100]), low_supplementary(genome, f"lq{i}", 100)]
    capfd.readouterr()
    prefix, result = run_and_call(world, tmp_path, reads)
    # The run kept no segments of these reads; give it the two of each read
    # (the low one as well) so that the replaced segment must be dropped.
    annot, fasta, _ = world
    results = str(tmp_path / "run")
    write_segments(results, [row for i in range(2) for row in (
        segment(f"lq{i}", "chrA", A_BLOCKS, (0, 400), dataset="s1", read_length=500),
        segment(f"lq{i}", "chrB", [(B_EXONS[2][1] - 99, B_EXONS[2][1])], (400, 500), reverse=True, dataset="s1",
                mapq=5, read_length=500, supplementary=True))])
    capfd.readouterr()
    result = call_fusions(annot, results, prefix, genome_fasta=fasta, rescue_bams=[("s1", str(tmp_path / "reads.bam"))])
    assert "(2 of them parts below the mapping-quality floor named by their class" in placed_line(capfd.readouterr().err)
    rows = pq.read_table(prefix + "_quilvane_fusion_reads.parquet").to_pylist()
    # The part below the floor is replaced by the placed part at full mapping quality.
    assert sorted((r["read_name"], r["chromosome"], r["mapq"], r["query_start"], r["query_end"], r["placed"])
                  for r in rows) == [(f"lq{i}", chromosome, 60, start, end, placed) for i in range(2)
                                     for chromosome, start, end, placed in (("chrA", 0, 400, False),
                                                                            ("chrB", 400, 500, True))]
    row = tsv_rows(prefix + "_quilvane_fusions.tsv")[0]
    assert (row["gene_name_5p"], row["gene_name_3p"], row["reads"], row["filter"]) == ("A", "B", "2", "PASS")
    assert result[1:] == (1, 1)


def test_short_clips_are_placed_with_their_class(world, tmp_path, capfd):
    genome = world[2]
    b = b_sense(genome)
    reads = [clipped_read(genome, f"sc{i}", b[:length]) for i, length in enumerate((14, 16, 18, 20, 22))]
    capfd.readouterr()
    prefix, result = run_and_call(world, tmp_path, reads)
    err = capfd.readouterr().err
    assert "5 short parts placed with their class in 1 classes" in placed_line(err)
    assert placed_rows(prefix) == {f"sc{i}": ("chrB", True, 12201 - length, 12200, 400, 400 + length)
                                   for i, length in enumerate((14, 16, 18, 20, 22))}
    row = tsv_rows(prefix + "_quilvane_fusions.tsv")[0]
    assert (row["gene_name_5p"], row["gene_name_3p"], row["breakpoint_3p"], row["reads"]) == ("A", "B", "12200", "5")
    assert result[1] == 1

    # Two reads make no class: their clips stay unplaced.
    os.makedirs(tmp_path / "two")
    prefix, result = run_and_call(world, tmp_path / "two", reads[:2])
    assert placed_rows(prefix) == {} and result[1] == 0


def b_primary_read(genome, name, clip_length):
    """A read of A exons 1-2 then B exons 3-4, aligned on B (reverse) with A's
    last `clip_length` bases soft-clipped."""
    blocks = [B_EXONS[3], B_EXONS[2]]
    intron = B_EXONS[2][0] - B_EXONS[3][1] - 1
    clip = revcomp(a_bases(genome))[:clip_length]
    sequence = "".join(genome["chrB"][s - 1:e] for s, e in blocks) + clip
    return {"name": name, "chromosome": "chrB", "blocks": blocks, "cigar": f"300M{intron}N200M{clip_length}S",
            "sequence": sequence, "flag": 16, "mapq": 60, "tags": []}


POOL_SCRIPT = textwrap.dedent("""
    import sys, quilvane_core
    annot, results, fasta, bam1, bam2, prefix, threads = sys.argv[1:8]
    quilvane_core.QuilvaneEngine(annot, {"threads": int(threads)}, prefix + "_engine")
    handle = quilvane_core.post_load_db(annot, results)
    quilvane_core.post_fusions(handle, prefix, genome_fasta=fasta, rescue_bams=[("s1", bam1), ("s2", bam2)])
""")


def test_outputs_do_not_depend_on_the_pool_size(world, tmp_path):
    annot, fasta, genome = world
    b = b_sense(genome)
    first = [clipped_read(genome, f"fa{i}", b[:60 + 20 * i], trim=i) for i in range(3)]
    first += [b_primary_read(genome, f"fb{i}", 70 + 10 * i) for i in range(3)]
    second = [clipped_read(genome, f"sc{i}", b[:14 + 2 * i]) for i in range(4)]
    for i in range(2):
        second += [clipped_read(genome, f"lq{i}", b[:100]), low_supplementary(genome, f"lq{i}", 100)]
    bam1 = write_bam(tmp_path / "one.bam", first, chromosomes=CHROMOSOMES)
    bam2 = write_bam(tmp_path / "two.bam", second, chromosomes=CHROMOSOMES)
    results = str(tmp_path / "run")
    run_engine(annot, results, [(bam1, "s1"), (bam2, "s2")], {"genome_fasta": fasta, "detect_fusions": True})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    prefixes, summaries = [], []
    for threads in (1, 2, 8):
        out = str(tmp_path / f"t{threads}")
        run = subprocess.run([sys.executable, "-c", POOL_SCRIPT, annot, results, fasta, bam1, bam2, out, str(threads)],
                             check=True, env=env, capture_output=True, text=True)
        # Each process starts its counters at zero; times left out.
        lines = [line[line.index("[Fusion]"):] for line in run.stderr.splitlines()
                 if "[Fusion] Placing" in line or "placed on another gene" in line]
        summaries.append([re.sub(r"[0-9.]+ s\b|(searches|seeding|extensions|own locus) [0-9.]+", "", line)
                          for line in lines])
        prefixes.append(out)
    assert summaries[0][-1].startswith("[Fusion] 12 unaligned read parts placed")
    assert "4 short parts placed with their class in 1 classes" in summaries[0][-1]
    assert summaries[1] == summaries[0] and summaries[2] == summaries[0]
    assert {(r["gene_name_5p"], r["gene_name_3p"]) for r in tsv_rows(prefixes[0] + "_quilvane_fusions.tsv")} == {
        ("A", "B")}
    # Parts placed from jobs of both chromosomes and both BAMs.
    placed = {(r["dataset"], r["read_name"][:2], r["chromosome"])
              for r in pq.read_table(prefixes[0] + "_quilvane_fusion_reads.parquet").to_pylist() if r["placed"]}
    assert placed == {("s1", "fa", "chrB"), ("s1", "fb", "chrA"), ("s2", "sc", "chrB"), ("s2", "lq", "chrB")}
    assert_outputs_equal(prefixes)


def test_refinement_moves_an_overlapping_junction(world, tmp_path, capfd, monkeypatch):
    genome = world[2]
    b = b_sense(genome)
    read = a_bases(genome) + b[:100]
    reads, rows = [], []
    for i in range(3):
        name = f"ov{i}"
        reads.append(clipped_read(genome, name, b[:100]))
        # The B part claims 40 bases of A's exon end as well: 40 bases of B's
        # intron beyond exon 3, against the read's A bases.
        first, last = B_EXONS[2][1] - 99, B_EXONS[2][1] + 40
        reads.append({"name": name, "chromosome": "chrB", "blocks": [(first, last)], "cigar": "140M360H",
                      "sequence": revcomp(read[360:]), "flag": 2064, "mapq": 60, "tags": []})
        rows += [segment(name, "chrA", A_BLOCKS, (0, 400), dataset="s1", read_length=500),
                 segment(name, "chrB", [(first, last)], (360, 500), reverse=True, dataset="s1", read_length=500,
                         supplementary=True)]
    annot, fasta, _ = world
    bam = write_bam(tmp_path / "reads.bam", reads, chromosomes=CHROMOSOMES)
    results = str(tmp_path / "run")
    run_engine(annot, results, [(bam, "s1")], {"genome_fasta": fasta, "detect_fusions": True})
    write_segments(results, rows)
    prefix = str(tmp_path / "out")
    capfd.readouterr()
    result = call_fusions(annot, results, prefix, genome_fasta=fasta, rescue_bams=[("s1", bam)])
    # Parts overlapping by more than 30 bases make no junction as aligned.
    assert result[1] == 0 and "[Place trace]" not in capfd.readouterr().err
    monkeypatch.setenv("QUILVANE_REFINE", "1")
    monkeypatch.setenv("QUILVANE_PLACE_TRACE", "ov0")
    result = call_fusions(annot, results, prefix, genome_fasta=fasta, rescue_bams=[("s1", bam)])
    err = capfd.readouterr().err
    assert "[Fusion] Warning: QUILVANE_REFINE is set: junctions of split reads are refined" in err
    assert "[Place trace] ov0 parts 0-400 and 360-500 on the read, 40 bases shared: overlap cut" in err
    assert result[1] == 1
    # The B part's copy, cut back to B's exon end, replaces the run's segment.
    aligned_b = {(r["read_name"], r["query_start"], r["query_end"], r["ref_start"], r["ref_end"])
                 for r in pq.read_table(prefix + "_quilvane_fusion_reads.parquet").to_pylist()
                 if r["chromosome"] == "chrB" and not r["placed"]}
    assert aligned_b == {(f"ov{i}", 400, 500, 12101, 12200) for i in range(3)}


def test_a_read_on_a_copy_of_the_partner_is_not_placed(world, tmp_path, capfd, monkeypatch):
    genome = world[2]
    b = b_sense(genome)
    reads = [clipped_read(genome, f"fa{i}", b[:80]) for i in range(3)]
    # Its bases aligned on A's exon 2 are B's exon 2 end, so the clip only
    # continues B: the read lies on a copy of B.
    copy = clipped_read(genome, "copy", b[:80])
    b_exon2 = exon_bases(genome, "chrB", [B_EXONS[1]], True)
    copy["sequence"] = copy["sequence"][:200] + b_exon2 + b[:80]
    reads.append(copy)
    monkeypatch.setenv("QUILVANE_PLACE_TRACE", "copy")
    capfd.readouterr()
    prefix, result = run_and_call(world, tmp_path, reads)
    err = capfd.readouterr().err
    assert set(placed_rows(prefix)) == {"fa0", "fa1", "fa2"} and result[1] == 1
    assert "[Place trace] copy the read's bases before the part placed on B continue there too: " \
           "the read lies on a copy of one gene" in err
