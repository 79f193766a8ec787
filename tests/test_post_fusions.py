"""post_fusions through the module: hand-written chimeric segments in a
results directory of a real annotation, the reports they give, the labels of
candidate calling and the mends of its inputs."""
import os
import re
import shutil
from pathlib import Path

import pyarrow.parquet as pq
import pytest

import quilvane_core as q
from fusion_helpers import (A_EXONS, B_EXONS, C_EXONS, D_EXONS, OUTPUT_SUFFIXES, P_EXONS, build_fusion_annotation,
                            call_fusions, empty_results, fused_read, pair_read, segment, text, tsv_rows,
                            write_segments)
from test_tampered_database import LOAD_ROOM, PADDING, pad_before_footer, set_footer_rows


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    directory = tmp_path_factory.mktemp("fusion_base")
    annot = build_fusion_annotation(directory)
    results = empty_results(annot, directory)
    return annot, results


@pytest.fixture
def run(base, tmp_path):
    """(annot, results directory of its own, output prefix)."""
    annot, results = base
    own = str(tmp_path / "results")
    shutil.copytree(results, own)
    return annot, own, str(tmp_path / "out")


def fused_reads(count, prefix="r", **kwargs):
    rows = []
    for i in range(count):
        rows += fused_read(f"{prefix}{i}", **kwargs)
    return rows


def A(blocks=None):
    return ("chrA", blocks or [A_EXONS[0], A_EXONS[1]], False)


def B(blocks=None):
    return ("chrB", blocks or [B_EXONS[3], B_EXONS[2]], True)


def reads_of(pair, count, prefix="r", **kwargs):
    rows = []
    for i in range(count):
        rows += pair_read(f"{prefix}{i}", *pair, **kwargs)
    return rows


def main_rows(prefix):
    return tsv_rows(prefix + "_quilvane_fusions.tsv")


def test_fusion_of_a_and_b_in_both_orientations(run):
    annot, results, prefix = run
    write_segments(results, fused_reads(3) + fused_reads(1, prefix="s", sense=False))
    assert call_fusions(annot, results, prefix) == (prefix + "_quilvane_fusions.tsv", 1, 1)
    lines = text(prefix + "_quilvane_fusions.tsv").splitlines()
    assert lines[0] == ("fusion_id\tgene_id_5p\tgene_name_5p\tchrom_5p\tstrand_5p\tbreakpoint_5p\texon_boundary_5p\t"
                        "gene_id_3p\tgene_name_3p\tchrom_3p\tstrand_3p\tbreakpoint_3p\texon_boundary_3p\tcategory\t"
                        "reads\treads_ds1\tfilter\texample_reads\tisoforms\ttop_isoform\treads_split")
    assert lines[1].split("\t")[:19] == [
        "F000001", "GA", "A", "chrA", "+", "3200", "true", "GB", "B", "chrB", "-", "12200", "true",
        "inter-chromosomal", "4", "4", "PASS", "r0,r1,r2,s0", lines[1].split("\t")[18]]
    assert text(prefix + "_quilvane_fusions.bedpe") == "chrA\t3199\t3200\tchrB\t12199\t12200\tF000001_A--B\t4\t+\t-\n"
    models = tsv_rows(prefix + "_quilvane_fusion_models.tsv")
    assert [(m["part"], m["gene_name"], m["blocks"], m["junction_breakpoints"], m["reads"], m["filter"])
            for m in models] == [("1", "A", "1001-1200,3001-3200", "3200", "4", "PASS"),
                                 ("2", "B", "10001-10300,12001-12200", "12200", "4", "PASS")]
    assert [(r["fusion_id"], r["read_name"]) for r in tsv_rows(prefix + "_quilvane_fusion_reads.tsv")] == [
        ("F000001", "r0"), ("F000001", "r1"), ("F000001", "r2"), ("F000001", "s0")]
    fusions = pq.read_table(prefix + "_quilvane_fusions.parquet").to_pylist()
    assert [(f["fusion_id"], f["gene_names"], f["reads"], f["filter"]) for f in fusions] == [
        ("F000001", ["A", "B"], 4, "PASS")]
    parts = pq.read_table(prefix + "_quilvane_fusion_parts.parquet").to_pylist()
    assert [(p["part"], p["junction_in"], p["junction_out"], p["boundary_in"], p["boundary_out"]) for p in parts] == [
        (1, None, 3200, None, True), (2, 12200, None, True, None)]
    reads = pq.read_table(prefix + "_quilvane_fusion_reads.parquet").to_pylist()
    assert [(r["read_name"], r["segment"], r["part"]) for r in reads][:2] == [("r0", 1, 1), ("r0", 2, 2)]


def test_no_segments_writes_every_output_empty(run):
    annot, results, prefix = run
    write_segments(results, [])
    assert call_fusions(annot, results, prefix) == (prefix + "_quilvane_fusions.tsv", 0, 0)
    for suffix in OUTPUT_SUFFIXES:
        assert os.path.exists(prefix + suffix), suffix
    assert text(prefix + "_quilvane_fusions.bedpe") == ""
    assert len(text(prefix + "_quilvane_fusions.tsv").splitlines()) == 1
    assert text(prefix + "_quilvane_fusion_isoforms.gtf") == (
        "##description: Quilvane fusion transcripts; one transcript record per part, exons numbered along the "
        "fusion\n")
    fusions = pq.read_table(prefix + "_quilvane_fusions.parquet")
    assert fusions.num_rows == 0 and fusions.num_columns == 13
    assert str(fusions.schema.field("gene_ids").type) == "list<item: string>"


def test_missing_segment_file_warns_and_writes_empty_outputs(run, capfd):
    annot, results, prefix = run
    assert call_fusions(annot, results, prefix) == (prefix + "_quilvane_fusions.tsv", 0, 0)
    lines = capfd.readouterr().err.splitlines()
    warned = [i for i, line in enumerate(lines) if line.endswith(
        f"[Fusion] Warning: no chimeric_segments.parquet in {results}; fusion outputs are written without fusions")]
    # The line after it names the setting that makes the run keep the segments.
    assert len(warned) == 1 and lines[warned[0] + 1].endswith(
        "[Fusion] chimeric_segments.parquet is written by a run with `detect_fusions` on in its configuration"), lines
    assert all(os.path.exists(prefix + suffix) for suffix in OUTPUT_SUFFIXES)


def test_unreadable_segment_path_is_an_error(run):
    annot, results, prefix = run
    os.makedirs(os.path.join(results, "chimeric_segments.parquet"))
    with pytest.raises(RuntimeError, match="^IO error: .*not a regular file"):
        call_fusions(annot, results, prefix)
    assert not os.path.exists(prefix + "_quilvane_fusions.tsv")


def test_rows_with_unpaired_introns_are_left_out(run, capfd):
    annot, results, prefix = run
    rows = fused_reads(2)
    broken = fused_read("bad")
    broken[0]["introns"] = "1201,x,3000"  # the bad piece is skipped, the pair stays
    odd = fused_read("odd")
    odd[0]["introns"] = "1201"
    unpaired = fused_read("unpaired")
    unpaired[0]["introns"] = "1201,3000,x,4000"  # what is left does not pair
    spaced = fused_read("spaced")
    spaced[0]["introns"] = ",1201,,3000,"  # empty pieces are skipped
    write_segments(results, rows + broken + odd + unpaired + spaced)
    assert call_fusions(annot, results, prefix)[1:] == (1, 1)
    assert main_rows(prefix)[0]["example_reads"] == "bad,r0,r1,spaced"
    assert "[Fusion] Warning: 2 rows of" in capfd.readouterr().err


def test_segments_whose_footer_claims_2_62_rows_cost_no_memory(run, run_python):
    """A footer that claims 2^62 rows in a file as large as a big table: the
    table is refused by name, in a small address space."""
    annot, results, prefix = run
    write_segments(results, fused_reads(3))
    path = Path(results) / "chimeric_segments.parquet"
    set_footer_rows(path, 2**62)
    pad_before_footer(path, PADDING)
    room = 0 if "libasan" in os.environ.get("LD_PRELOAD", "") else LOAD_ROOM
    child = run_python(f"""
        import resource
        import quilvane_core as q
        if {room}:
            with open("/proc/self/status") as status:
                size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
            resource.setrlimit(resource.RLIMIT_AS, (size + {room}, resource.RLIM_INFINITY))
        db = q.post_load_db({annot!r}, {results!r})
        try:
            q.post_fusions(db, {prefix!r})
        except RuntimeError as error:
            print(error)
    """)
    rows = pq.read_metadata(path).row_group(0).num_rows
    assert (child.returncode, child.stdout) == (0, f"Parquet I/O error: {path}: the footer gives {2**62} rows, its 1 "
                                                   f"row groups {rows}: the table is damaged or was altered\n"), \
        child.stderr[-3000:]


@pytest.mark.parametrize("name", ["split", "spanning", "compatible", "a\tb"])
def test_dataset_names_that_break_the_tables_are_refused(run, name):
    annot, results, prefix = run
    write_segments(results, fused_reads(2, dataset=name))
    with pytest.raises(RuntimeError, match="^Configuration error: dataset name"):
        call_fusions(annot, results, prefix)
    assert not any(os.path.exists(prefix + suffix) for suffix in OUTPUT_SUFFIXES)


def test_rescue_dataset_name_is_refused(run):
    annot, results, prefix = run
    write_segments(results, fused_reads(2))
    with pytest.raises(RuntimeError, match="^Configuration error"):
        call_fusions(annot, results, prefix, rescue_bams=[("split", "x.bam")])


# (case, segments, expected (listed, passing), expected first row fields or None)
GATE_CASES = [
    ("read distance 30", reads_of((A(), B()), 2, gap=30), (1, 1), {"reads": "2"}),
    ("read distance 31", reads_of((A(), B()), 2, gap=31), (0, 0), None),
    ("overlap 30", reads_of((A(), B()), 2, gap=-30), (1, 1), {"reads": "2"}),
    ("49-base part", reads_of((A([(3152, 3200)]), B()), 2), (0, 0), None),
    ("50-base part", reads_of((A([(3151, 3200)]), B()), 2), (1, 1), {"breakpoint_5p": "3200"}),
    # The 5' breakpoint 10 bases before an exon end snaps onto it; 11 stays.
    ("snap 10", reads_of((A([(3001, 3190)]), B()), 3), (1, 1), {"breakpoint_5p": "3200", "exon_boundary_5p": "true"}),
    ("snap 11", reads_of((A([(3001, 3189)]), B()), 3), (1, 1), {"breakpoint_5p": "3189", "exon_boundary_5p": "false"}),
]


@pytest.mark.parametrize("case,rows,counts,fields", GATE_CASES, ids=[c[0] for c in GATE_CASES])
def test_junction_gates(run, case, rows, counts, fields):
    annot, results, prefix = run
    write_segments(results, rows)
    assert call_fusions(annot, results, prefix)[1:] == counts
    if fields:
        row = main_rows(prefix)[0]
        assert {key: row[key] for key in fields} == fields


def test_mapping_quality_floor(run):
    annot, results, prefix = run
    low = reads_of((A(), B()), 2)
    for row in low[::2]:
        row["mapq"] = 19
    write_segments(results, low)
    assert call_fusions(annot, results, prefix)[1:] == (0, 0)
    assert call_fusions(annot, results, prefix, min_mapq=19)[1:] == (1, 1)


# A 3' breakpoint 40 bases inside B exon 3 is no exon boundary: one boundary
# needs min_reads + 1 reads, none needs min_reads_intraexonic.
@pytest.mark.parametrize("reads,inner5,inner3,label", [
    (2, False, False, "PASS"),
    (2, False, True, "low_support"),
    (3, False, True, "PASS"),
    (3, True, True, "low_support"),
    (4, True, True, "PASS"),
])
def test_required_reads_follow_the_boundary_flags(run, reads, inner5, inner3, label):
    annot, results, prefix = run
    a_blocks = [A_EXONS[0], (3001, 3150)] if inner5 else None
    b_blocks = [B_EXONS[3], (12001, 12160)] if inner3 else None
    write_segments(results, reads_of((A(a_blocks), B(b_blocks)), reads))
    call_fusions(annot, results, prefix, min_reads=2, min_reads_intraexonic=4)
    assert main_rows(prefix)[0]["filter"] == label


def test_categories_on_one_chromosome(run):
    annot, results, prefix = run
    # D exon 2 to C exon 1 downstream on the plus strand: read-through.
    d_to_c = reads_of((("chrA", [D_EXONS[1]], False), ("chrA", [C_EXONS[0]], False)), 3, prefix="dc")
    # A to C: D lies wholly between the breakpoints, so no read-through.
    a_to_c = reads_of((A(), ("chrA", [C_EXONS[0]], False)), 4, prefix="ac")
    write_segments(results, d_to_c + a_to_c)
    call_fusions(annot, results, prefix, min_reads=2)
    rows = {(r["gene_name_5p"], r["gene_name_3p"]): r for r in main_rows(prefix)}
    assert (rows[("D", "C")]["category"], rows[("D", "C")]["filter"]) == ("read-through", "read-through")
    assert (rows[("A", "C")]["category"], rows[("A", "C")]["filter"]) == ("intra-chromosomal", "PASS")
    call_fusions(annot, results, prefix, min_reads=2, readthrough_distance=8000)
    rows = {(r["gene_name_5p"], r["gene_name_3p"]): r for r in main_rows(prefix)}
    assert rows[("D", "C")]["category"] == "intra-chromosomal"


def test_pseudogene_partner_label(run):
    annot, results, prefix = run
    write_segments(results, reads_of((A(), ("chrB", [P_EXONS[0]], False)), 3))
    call_fusions(annot, results, prefix, pseudogene_partners=False)
    assert main_rows(prefix)[0]["filter"] == "pseudogene"
    call_fusions(annot, results, prefix, pseudogene_partners=True)
    assert main_rows(prefix)[0]["filter"] != "pseudogene"


def three_part_read(name, dataset="ds1"):
    a = [A_EXONS[0], A_EXONS[1]]
    b = [B_EXONS[3], B_EXONS[2]]
    c = [C_EXONS[0], C_EXONS[1]]
    la, lb, lc = (sum(e - s + 1 for s, e in blocks) for blocks in (a, b, c))
    total = la + lb + lc
    return [segment(name, "chrA", a, (0, la), False, dataset, read_length=total),
            segment(name, "chrB", b, (la, la + lb), True, dataset, read_length=total),
            segment(name, "chrA", c, (la + lb, total), False, dataset, read_length=total)]


def test_multi_segment_fusion_of_three_genes(run):
    annot, results, prefix = run
    rows = []
    for i in range(3):
        rows += three_part_read(f"m{i}")
    write_segments(results, rows)
    path, listed, passing = call_fusions(annot, results, prefix)
    assert (listed, passing) == (2, 1)
    multi = tsv_rows(prefix + "_quilvane_fusions_multi.tsv")
    assert [(m["fusion_id"], m["n_genes"], m["gene_names"], m["chromosomes"], m["strands"], m["breakpoints"],
             m["exon_boundaries"], m["reads_spanning"], m["reads_compatible"], m["reads_ds1"], m["filter"],
             m["example_reads"]) for m in multi] == [
        ("M000001", "3", "A::B::C", "chrA::chrB::chrA", "+::-::+", "chrA:3200>chrB:12200;chrB:10001>chrA:30001",
         "both;both", "3", "3", "3", "PASS", "m0,m1,m2")]
    assert {r["filter"] for r in main_rows(prefix)} == {"in_multi_segment"}
    assert len(text(prefix + "_quilvane_fusions.bedpe").splitlines()) == 2
    models = [m for m in tsv_rows(prefix + "_quilvane_fusion_models.tsv") if m["fusion_id"] == "M000001"]
    assert [(m["part"], m["gene_name"], m["junction_breakpoints"], m["reads"]) for m in models] == [
        ("1", "A", "3200", "3"), ("2", "B", "12200;10001", "3"), ("3", "C", "30001", "3")]
    fusions = pq.read_table(prefix + "_quilvane_fusions.parquet").to_pylist()
    multi_row = [f for f in fusions if f["kind"] == "multi_segment"][0]
    assert (multi_row["n_parts"], multi_row["category"], multi_row["constituent_ids"], multi_row["reads_split"]) == (
        3, "multi-segment", ["F000001", "F000002"], 3)


def test_single_sample_label_needs_two_datasets(run):
    annot, results, prefix = run
    other = fused_read("x0", dataset="ds2")
    # ds2 reads name another fusion (A to C), so the run has two datasets.
    other = pair_read("x0", A(), ("chrA", [C_EXONS[0]], False), dataset="ds2")
    write_segments(results, fused_reads(4) + other)
    call_fusions(annot, results, prefix, single_dataset_min_reads=5)
    rows = {r["gene_name_3p"]: r for r in main_rows(prefix)}
    assert rows["B"]["filter"] == "single_sample"
    assert (rows["B"]["reads_ds1"], rows["B"]["reads_ds2"]) == ("4", "0")
    write_segments(results, fused_reads(4))
    call_fusions(annot, results, prefix, single_dataset_min_reads=5)
    assert main_rows(prefix)[0]["filter"] == "PASS"


def test_weak_duplicate_is_secondary(run):
    annot, results, prefix = run
    # 20 reads at the exon boundaries; 5 (then 6) reads 8 bases further into A exon 2's end.
    strong = reads_of((A(), B()), 20, prefix="s")
    weak = reads_of((A([A_EXONS[0], (3001, 3179)]), B()), 5, prefix="w")
    write_segments(results, strong + weak)
    call_fusions(annot, results, prefix, min_reads_intraexonic=2)
    assert [r["filter"] for r in main_rows(prefix)] == ["PASS", "secondary"]
    write_segments(results, strong + reads_of((A([A_EXONS[0], (3001, 3179)]), B()), 6, prefix="w"))
    call_fusions(annot, results, prefix, min_reads_intraexonic=2)
    assert [r["filter"] for r in main_rows(prefix)] == ["PASS", "PASS"]


def test_short_exon_merge(run):
    annot, results, prefix = run
    # C: 5' breakpoint at the end of A exon 2; D: 20 bases into A exon 3,
    # whose first base follows the intron (3201, 5000).
    at_end = reads_of((A(), B()), 3, prefix="c")
    into_next = reads_of((A([A_EXONS[0], A_EXONS[1], (5001, 5020)]), B()), 2, prefix="d")
    write_segments(results, at_end + into_next)
    call_fusions(annot, results, prefix)
    rows = main_rows(prefix)
    # The receiver takes the absorbed reads and comes first in the read order.
    assert [(r["breakpoint_5p"], r["filter"], r["reads"]) for r in rows] == [("5020", "PASS", "5"),
                                                                           ("3200", "secondary", "3")]
    # 40 bases into the exon is beyond the reach: no merge.
    into_next = reads_of((A([A_EXONS[0], A_EXONS[1], (5001, 5040)]), B()), 2, prefix="d")
    write_segments(results, at_end + into_next)
    call_fusions(annot, results, prefix)
    rows = main_rows(prefix)
    assert [(r["breakpoint_5p"], r["filter"], r["reads"]) for r in rows] == [("3200", "PASS", "3"),
                                                                           ("5040", "low_support", "2")]


def test_merged_receiver_reads_keep_their_own_isoforms(run):
    annot, results, prefix = run
    at_end = reads_of((A(), B()), 3, prefix="c")
    into_next = reads_of((A([A_EXONS[0], A_EXONS[1], (5001, 5020)]), B()), 2, prefix="d")
    write_segments(results, at_end + into_next)
    call_fusions(annot, results, prefix)
    rows = main_rows(prefix)
    assert (rows[0]["isoforms"], rows[0]["top_isoform"]) == ("2", "QUILVAF000000001")
    reads = pq.read_table(prefix + "_quilvane_fusion_reads.parquet").to_pylist()
    isoform_of = {r["read_name"]: (r["isoform"], r["isoform_id"], r["fits_isoform"]) for r in reads
                  if r["fusion_id"] == "F000001"}
    # The three reads ending at exon 2 make the top isoform, the two reaching into exon 3 the second.
    assert isoform_of == {"c0": (1, "QUILVAF000000001", True), "c1": (1, "QUILVAF000000001", True),
                          "c2": (1, "QUILVAF000000001", True), "d0": (2, "QUILVAF000000002", True),
                          "d1": (2, "QUILVAF000000002", True)}
    # Each isoform's blocks end where its own reads leave A: the absorbed reads
    # at exon 2's end, not across the intron 3201-5000 to the merged breakpoint,
    # which the fusion keeps.
    isoforms = pq.read_table(prefix + "_quilvane_fusion_isoforms.parquet").to_pylist()
    assert [(i["isoform"], i["part"], i["block_starts"], i["block_ends"], i["junction_in"], i["junction_out"])
            for i in isoforms if i["fusion_id"] == "F000001"] == [
        (1, 1, [1001, 3001], [1200, 3200], None, 5020), (1, 2, [10001, 12001], [10300, 12200], 12200, None),
        (2, 1, [1001, 3001, 5001], [1200, 3200, 5020], None, 5020),
        (2, 2, [10001, 12001], [10300, 12200], 12200, None)]
    models = tsv_rows(prefix + "_quilvane_fusion_models.tsv")
    assert [(m["part"], m["blocks"], m["junction_breakpoints"]) for m in models if m["fusion_id"] == "F000001"] == [
        ("1", "1001-1200,3001-3200", "5020"), ("2", "10001-10300,12001-12200", "12200")]
    exons = [line.split("\t") for line in text(prefix + "_quilvane_fusion_isoforms.gtf").splitlines()[1:]]
    assert [(e[3], e[4]) for e in exons if e[0] == "chrA" and e[2] == "exon" and "QUILVAF000000001.1" in e[8]] == [
        ("1001", "1200"), ("3001", "3200")]


# GTF has no escape: a value holds no raw quote, semicolon or backslash, and
# those are percent-coded as tab, LF and CR are.
GTF_ATTRIBUTE = re.compile(r'(\w+) "([^";\\\t\n\r]*)";')


def gtf_attributes(line):
    fields = line.rstrip("\n").split("\t")
    assert len(fields) == 9
    pairs = GTF_ATTRIBUTE.findall(fields[8])
    assert " ".join(f'{key} "{value}";' for key, value in pairs) == fields[8]
    decode = {"%22": '"', "%25": "%", "%3B": ";", "%5C": "\\", "%09": "\t", "%0A": "\n", "%0D": "\r"}
    return {key: re.sub(r"%(22|25|3B|5C|09|0A|0D)", lambda m: decode[m.group(0)], value) for key, value in pairs}


def test_isoform_gtf_lines_and_escaped_values(tmp_path):
    # A gene name with a quote, a semicolon and a percent sign inside
    # (`A\"q;%x` in its GTF).
    annot = build_fusion_annotation(tmp_path, a_name='A\\"q;%x')
    results = empty_results(annot, tmp_path)
    name = [r["value"] for r in pq.read_table(os.path.join(annot, "gene_annotations.parquet")).to_pylist()
            if r["attribute"] == "gene_name" and r["id"] == 1][0]
    assert name == 'A"q;%x'
    write_segments(results, fused_reads(3))
    prefix = str(tmp_path / "out")
    call_fusions(annot, results, prefix)
    lines = text(prefix + "_quilvane_fusion_isoforms.gtf").splitlines()[1:]
    assert [line.split("\t")[:8] for line in lines] == [
        ["chrA", "Quilvane", "transcript", "1001", "3200", ".", "+", "."],
        ["chrA", "Quilvane", "exon", "1001", "1200", ".", "+", "."],
        ["chrA", "Quilvane", "exon", "3001", "3200", ".", "+", "."],
        ["chrB", "Quilvane", "transcript", "10001", "12200", ".", "-", "."],
        ["chrB", "Quilvane", "exon", "12001", "12200", ".", "-", "."],
        ["chrB", "Quilvane", "exon", "10001", "10300", ".", "-", "."]]
    assert 'partner_gene_name "A%22q%3B%25x";' in lines[0]
    attributes = [gtf_attributes(line) for line in lines]
    assert [a.get("exon_number") for a in attributes] == [None, "1", "2", None, "3", "4"]
    assert attributes[0] == {"gene_id": "F000001", "transcript_id": "QUILVAF000000001.1",
                             "fusion_transcript_id": "QUILVAF000000001", "fusion_genes": name + "::B", "part": "1",
                             "parts": "2", "partner_gene_id": "GA", "partner_gene_name": name, "reads": "3",
                             "complete": "true", "status": "PASS"}
    assert attributes[4]["transcript_id"] == "QUILVAF000000001.2"


def test_unnamed_intergenic_partner(run, capfd):
    annot, results, prefix = run
    # A exons 1-2 joined to a stretch of chrB no gene covers, read antisense there.
    intergenic = ("chrB", [(50001, 50300)], True)
    write_segments(results, reads_of((A(), intergenic), 5))
    assert call_fusions(annot, results, prefix)[1:] == (1, 1)
    row = main_rows(prefix)[0]
    assert (row["gene_id_3p"], row["gene_name_3p"], row["chrom_3p"], row["strand_3p"], row["breakpoint_3p"],
            row["exon_boundary_3p"], row["category"]) == (
        "intergenic_chrB_0.0Mb", "intergenic_chrB_0.0Mb", "chrB", "-", "50300", "false", "inter-chromosomal")
    parts = pq.read_table(prefix + "_quilvane_fusion_parts.parquet").to_pylist()
    assert (parts[1]["gene_start"], parts[1]["gene_end"]) == (1, 100000)
    assert "[Fusion] 5 junctions with a part no annotated gene names in the read's sense, at 1 loci" in \
        capfd.readouterr().err
    # One boundary: min_reads_unnamed reads are needed.
    write_segments(results, reads_of((A(), intergenic), 4))
    call_fusions(annot, results, prefix)
    assert main_rows(prefix)[0]["filter"] == "low_support"
    capfd.readouterr()
    assert call_fusions(annot, results, prefix, unnamed_partners=False)[1:] == (0, 0)
    assert "junctions with a part no annotated gene names" not in capfd.readouterr().err


@pytest.mark.parametrize("hub_pair_reads,label", [(8, "PASS"), (7, "promiscuous")])
def test_partner_hub_needs_dominance(run, hub_pair_reads, label):
    annot, results, prefix = run
    # A pairs with B, C, D and P: four partners, one more than max_partners.
    # Its other pairs hold 2, 4 and 10 reads (median 4); with hub_dominance 2
    # the pair A-B needs 8 reads.
    rows = (reads_of((A(), B()), hub_pair_reads, prefix="b")
            + reads_of((A(), ("chrA", [C_EXONS[0]], False)), 2, prefix="c")
            + reads_of((A(), ("chrA", [D_EXONS[0]], False)), 4, prefix="d")
            + reads_of((A(), ("chrB", [P_EXONS[0]], False)), 10, prefix="p"))
    write_segments(results, rows)
    call_fusions(annot, results, prefix, hub_dominance=2.0, hub_dominance_min_reads=2)
    labels = {r["gene_name_3p"]: r["filter"] for r in main_rows(prefix)}
    assert labels["B"] == label
    assert labels["C"] == "promiscuous"


def test_pseudoautosomal_rule_needs_grch38_lengths(run, tmp_path, capfd):
    import pysam
    annot, results, prefix = run
    lone = segment("y0", "chrY", [(20001, 20300)], (0, 300), mapq=0)
    write_segments(results, fused_reads(2) + [lone])
    warning = "[Fusion] Warning: chrX/chrY lengths are not GRCh38's; parts on chrY keep their names"
    mouse = str(tmp_path / "mouse.bam")
    with pysam.AlignmentFile(mouse, "wb", header={"SQ": [{"SN": "chrX", "LN": 171031299},
                                                        {"SN": "chrY", "LN": 91744698}]}):
        pass
    # Lengths from the first rescue BAM's header when no genome is given.
    assert call_fusions(annot, results, prefix, rescue_bams=[("ds1", mouse)])[1:] == (1, 1)
    assert warning in capfd.readouterr().err
    fai = tmp_path / "grch38.fa.fai"
    fai.write_text("chrX\t156040895\t6\t60\t61\nchrY\t57227415\t158640000\t60\t61\n")
    # A genome and rescue BAMs are opened with their indexes before calling;
    # the genome, sparse, holds no bases but reaches as far as its index says.
    (tmp_path / "grch38.fa").write_text("")
    os.truncate(tmp_path / "grch38.fa", 158640000 + (57227415 // 60 + 1) * 61)
    pysam.index(mouse)
    call_fusions(annot, results, prefix, genome_fasta=str(tmp_path / "grch38.fa"), rescue_bams=[("ds1", mouse)])
    err = capfd.readouterr().err
    assert warning not in err
    assert "[Fusion] 1 parts in the pseudoautosomal regions named by their chrX copy" in err
    # The empty genome holds none of the partners' bases: the paralog test says so once.
    assert re.search(r"\[Fusion\] Warning: paralog test: \d+ genome fetches failed \(first: chrA: HTS error: "
                     r"Failed to fetch chrA:", err)


def test_repeated_gene_chain_is_an_isoform(run):
    annot, results, prefix = run
    rows = []
    for i in range(3):
        rows += three_part_read(f"m{i}")
        later_c = three_part_read(f"n{i}")
        # The C part starts at C exon 2: another B-C junction, the same gene chain.
        c_part = later_c[2]
        c_part.update(ref_start=C_EXONS[1][0], ref_end=C_EXONS[1][1], introns="",
                      query_end=c_part["query_start"] + C_EXONS[1][1] - C_EXONS[1][0] + 1)
        rows += later_c
    write_segments(results, rows)
    assert call_fusions(annot, results, prefix)[1:] == (3, 1)
    multi = tsv_rows(prefix + "_quilvane_fusions_multi.tsv")
    assert [(m["fusion_id"], m["breakpoints"].split(";")[1], m["reads_spanning"], m["reads_compatible"], m["filter"])
            for m in multi] == [("M000001", "chrB:10001>chrA:30001", "3", "6", "PASS"),
                                ("M000002", "chrB:10001>chrA:32001", "3", "6", "isoform")]
    assert [r["filter"] for r in main_rows(prefix)] == ["in_multi_segment"] * 3
    # Partial reads (the other path's reads through A-B) are compatible but not in the read table.
    reads = [r["read_name"] for r in tsv_rows(prefix + "_quilvane_fusion_reads.tsv") if r["fusion_id"] == "M000001"]
    assert reads == ["m0", "m1", "m2"]
    table = pq.read_table(prefix + "_quilvane_fusion_reads.parquet").to_pylist()
    spans = {(r["read_name"], r["spans_all"]) for r in table if r["fusion_id"] == "M000001"}
    assert spans == {("m0", True), ("m1", True), ("m2", True), ("n0", False), ("n1", False), ("n2", False)}


@pytest.mark.parametrize("b_start,c_start,flags", [
    (10001, 30001, "both;both"), (10001, 30101, "both;5p"), (10051, 30001, "both;3p"), (10051, 30101, "both;neither")])
def test_multi_segment_boundary_flags(run, b_start, c_start, flags):
    annot, results, prefix = run
    rows = []
    for i in range(5):
        read = three_part_read(f"m{i}")
        read[1]["ref_start"] = b_start
        read[1]["introns"] = f"{B_EXONS[3][1] + 1},{B_EXONS[2][0] - 1}"
        read[2].update(ref_start=c_start, introns=f"{C_EXONS[0][1] + 1},{C_EXONS[1][0] - 1}")
        rows += read
    write_segments(results, rows)
    call_fusions(annot, results, prefix, min_reads_intraexonic=2)
    [multi] = tsv_rows(prefix + "_quilvane_fusions_multi.tsv")
    assert multi["exon_boundaries"] == flags


def test_output_directory_must_exist(run):
    annot, results, prefix = run
    write_segments(results, fused_reads(2))
    with pytest.raises(RuntimeError, match="^IO error: .*No such file or directory"):
        call_fusions(annot, results, os.path.join(prefix, "missing", "out"))
    with pytest.raises(RuntimeError, match="is not a loaded run database"):
        q.post_fusions(987654321, prefix)


def test_sequence_files_sharing_no_chromosome_with_the_annotation_are_named(run, tmp_path, capfd):
    """A genome or rescue BAM naming none of the annotation's chromosomes (chrA,
    chrB) gets one warning naming it; a rescue BAM naming one of them none; the
    call runs as before."""
    import pysam
    annot, results, prefix = run
    write_segments(results, fused_reads(2))
    bams = {}
    for name, chromosomes in (("other", ["chrZ", "chrW"]), ("shared", ["chrZ", "chrB"])):
        bams[name] = str(tmp_path / f"{name}.bam")
        with pysam.AlignmentFile(bams[name], "wb", header={"SQ": [{"SN": c, "LN": 1000} for c in chromosomes]}):
            pass
        pysam.index(bams[name])
    genome = tmp_path / "other.fa"
    genome.write_text(">chrZ\n" + "ACGT" * 25 + "\n")
    (tmp_path / "other.fa.fai").write_text("chrZ\t100\t6\t100\t101\n")
    without = call_fusions(annot, results, prefix, rescue_bams=[("ds1", bams["shared"])])[1:]
    assert "names none of the annotation's" not in capfd.readouterr().err
    assert call_fusions(annot, results, prefix, genome_fasta=str(genome),
                        rescue_bams=[("ds1", bams["other"]), ("ds1", bams["shared"])])[1:] == without
    lines = [line for line in capfd.readouterr().err.splitlines() if "names none of the annotation's" in line]
    assert [line[line.index("[Fusion]"):] for line in lines] == [
        f"[Fusion] Warning: genome_fasta {genome} names none of the annotation's 2 chromosomes",
        f"[Fusion] Warning: rescue BAM {bams['other']} names none of the annotation's 2 chromosomes"]
