"""QuilvaneEngine.run without a genome: one pass per dataset, classification of
every read, the results directory with final ids."""
import os
import re

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quilvane_core
from run_helpers import (GA_ID, RESULT_FILES, TA1, TA1_ID, TB1, TB1_ID, build_annotation, counters,
                         gene_attributes, observed_by_name, read, rows, run_engine, transcript_attributes,
                         write_bam)

STR, I64, I32, F64, BOOL = pa.string(), pa.int64(), pa.int32(), pa.float64(), pa.bool_()
LIST = pa.list_(pa.field("item", pa.int64(), nullable=True))


def schema(*fields):
    return [(name, kind, nullable) for name, kind, nullable in fields]


OBSERVED = schema(
    ("read_name", STR, False), ("dataset", STR, False), ("gene_id", I64, False), ("transcript_id", I64, False),
    ("chromosome", STR, False), ("start_pos", I64, False), ("end_pos", I64, False), ("strand", STR, False),
    ("read_length", I64, False), ("n_exons", I32, False), ("start_vertex", I64, False), ("end_vertex", I64, False),
    ("start_exon", I64, False), ("end_exon", I64, False), ("start_delta", I64, True), ("end_delta", I64, True),
    ("fraction_as", F64, True), ("custom_label", STR, True), ("allelic_label", STR, True),
    ("start_support", STR, True), ("end_support", STR, True), ("has_pas_signal", BOOL, True),
    ("pas_motif", STR, True), ("pas_distance", I64, True), ("is_internal_priming", BOOL, True),
    ("tss_site", I64, True), ("tss_feature", STR, True), ("polya_site", I64, True), ("polya_feature", STR, True),
    ("polya_signal", STR, True), ("cluster_supported", BOOL, True), ("polya_length", I64, True),
    ("max_splice_shift", I32, True), ("cap_signature", BOOL, True), ("polya_softclip", I64, True),
    ("introns", STR, True))
SCHEMAS = {
    "observed.parquet": OBSERVED,
    "annotations.parquet": schema(("id", I64, False), ("annot_name", STR, False), ("source", STR, False),
                                  ("attribute", STR, False), ("value", STR, False)),
    "abundance.parquet": schema(("gene_id", I64, False), ("transcript_id", I64, False), ("dataset", STR, False),
                                ("count", I64, False)),
    "end_variants.parquet": schema(("transcript_id", I64, False), ("parent_id", I64, False),
                                   ("compatible", BOOL, False)),
    "novel_genes.parquet": schema(("gene_id", I64, False), ("gene_name", STR, True), ("chromosome", STR, False),
                                  ("start", I64, False), ("end", I64, False), ("strand", STR, False)),
    "novel_transcripts.parquet": schema(
        ("transcript_id", I64, False), ("gene_id", I64, False), ("transcript_name", STR, True),
        ("start_exon", I64, False), ("jn_path", STR, True), ("end_exon", I64, False), ("start_vertex", I64, False),
        ("end_vertex", I64, False), ("n_exons", I32, False), ("chromosome", STR, False), ("start_pos", I64, False),
        ("end_pos", I64, False)),
    "novel_edges.parquet": schema(("edge_id", I64, False), ("v1", I64, False), ("v2", I64, False),
                                  ("edge_type", STR, False), ("strand", STR, False)),
    "novel_locations.parquet": schema(("location_id", I64, False), ("chromosome", STR, False),
                                      ("position", I64, False)),
    "novel_hyperedges.parquet": schema(
        ("transcript_id", I64, False), ("gene_id", I64, False), ("chromosome", STR, False), ("strand", STR, False),
        ("n_exons", I32, False), ("vertices", LIST, False), ("positions", LIST, False), ("edges", LIST, False)),
    "chimeric_segments.parquet": schema(
        ("read_name", STR, False), ("dataset", STR, False), ("chromosome", STR, False), ("reverse", BOOL, False),
        ("supplementary", BOOL, False), ("mapq", I32, False), ("ref_start", I64, False), ("ref_end", I64, False),
        ("query_start", I32, False), ("query_end", I32, False), ("read_length", I32, False),
        ("introns", STR, False)),
    "quant_reads.parquet": schema(("dataset", STR, False), ("chromosome", STR, False), ("strand", STR, False),
                                  ("positions", STR, False), ("fraction_as", F64, True),
                                  ("has_pas_signal", BOOL, True)),
}


def file_schema(path):
    return [(field.name, field.type, field.nullable) for field in pq.read_schema(path)]


# One read per structural category, plus records the gates drop.
CATEGORY_READS = [
    read("fsm", TA1),
    read("ism_prefix", [(1000, 1200), (2000, 2200), (3000, 3100)]),
    read("ism_suffix", [(2050, 2200), (3000, 3200), (4000, 4300)]),
    read("nic", [(1000, 1200), (2000, 2200), (4000, 4300)]),
    read("nnc", [(1000, 1200), (2000, 2300), (3000, 3200), (4000, 4300)]),
    read("antisense", [(1000, 1200), (2000, 2200), (3000, 3200)], strand="-"),
    read("intergenic", [(12000, 12300), (13000, 13300)]),
    read("genomic", [(1100, 1500)]),
    read("fsm_minus", TB1, strand="-"),
    read("chimeric", TA1, tags=[("SA", "chr2,5000,+,300S100M,60,0;")]),
    read("supplementary", TA1, flag=2048, tags=[("SA", "chr1,1000,+,100M,60,0;")]),
    read("secondary", TA1, flag=256),
    read("low_mapq", TA1, mapq=10),
]


@pytest.fixture(scope="module")
def category_run(tmp_path_factory):
    directory = tmp_path_factory.mktemp("categories")
    annot = build_annotation(directory)
    bam = write_bam(directory / "reads.bam", CATEGORY_READS)
    out = directory / "out"
    result = run_engine(annot, out, [(bam, "ds1")], {"threads": 2, "assign_unique_ism": "off",
                                                      "detect_fusions": True, "quant_min_mapq": 5})
    return annot, out, result


def test_every_category_lands_on_its_model(category_run):
    annot, out, result = category_run
    assert result == {"status": "success"}
    observed = observed_by_name(out)
    # The gates drop the supplementary, secondary and low-quality records; the
    # chimeric primary is an ordinary read on this road.
    assert set(observed) == {"fsm", "ism_prefix", "ism_suffix", "nic", "nnc", "antisense", "intergenic", "genomic",
                             "fsm_minus", "chimeric"}
    base = counters(annot)

    assert (observed["fsm"]["gene_id"], observed["fsm"]["transcript_id"]) == (GA_ID, TA1_ID)
    assert (observed["fsm_minus"]["transcript_id"], observed["fsm_minus"]["strand"]) == (TB1_ID, "-")
    assert transcript_attributes(out, TA1_ID) == {}  # an annotated match writes no rows

    expected = {
        "ism_prefix": {"ISM_transcript", "ISM-prefix_transcript"},
        "ism_suffix": {"ISM_transcript", "ISM-suffix_transcript"},
        "nic": {"NIC_transcript"},
        "nnc": {"NNC_transcript"},
        "antisense": {"antisense_transcript"},
        "intergenic": {"intergenic_transcript"},
        "genomic": {"genomic_transcript"},
    }
    for name, flags in expected.items():
        row = observed[name]
        assert row["transcript_id"] > base["transcripts"], name
        attributes = transcript_attributes(out, row["transcript_id"])
        assert {a for a, v in attributes.items() if v == "TRUE"} == flags, name
        assert attributes["transcript_status"] == "NOVEL"
        assert attributes["transcript_id"] == "QUILVAT%09d" % row["transcript_id"]
    assert gene_attributes(out, observed["antisense"]["gene_id"])["antisense_gene"] == "TRUE"
    assert gene_attributes(out, observed["intergenic"]["gene_id"])["intergenic_novel"] == "TRUE"
    assert observed["ism_prefix"]["gene_id"] == GA_ID and observed["nic"]["gene_id"] == GA_ID

    # The observed row's own fields: 5' and 3' ends, inner boundaries.
    antisense = observed["antisense"]
    assert (antisense["start_pos"], antisense["end_pos"], antisense["n_exons"]) == (3200, 1000, 3)
    assert antisense["introns"] == "3000,2200,2000,1200"
    assert observed["genomic"]["introns"] is None
    assert {row["dataset"] for row in observed.values()} == {"ds1"}


def test_results_directory_files_and_schemas(category_run):
    annot, out, _ = category_run
    present = sorted(os.listdir(out))
    # The spill is gone once observed.parquet is written.
    assert present == sorted(RESULT_FILES + ["chimeric_segments.parquet", "quant_reads.parquet",
                                             "run_stamp"])
    for name, expected in SCHEMAS.items():
        assert file_schema(os.path.join(out, name)) == expected, name
    # Without a genome no segment is collected and no read is quantification-only.
    assert rows(out, "chimeric_segments.parquet") == []
    assert rows(out, "quant_reads.parquet") == []
    assert rows(out, "end_variants.parquet") == []


def test_novel_ids_run_from_the_base_without_gaps(category_run):
    annot, out, _ = category_run
    base = counters(annot)
    for name, column, key in [("novel_genes.parquet", "gene_id", "genes"),
                              ("novel_transcripts.parquet", "transcript_id", "transcripts"),
                              ("novel_edges.parquet", "edge_id", "edge"),
                              ("novel_locations.parquet", "location_id", "vertex")]:
        ids = [row[column] for row in rows(out, name)]
        assert ids, name
        assert ids == list(range(base[key] + 1, base[key] + 1 + len(ids))), name


def test_tables_refer_to_each_other_by_final_ids(category_run):
    annot, out, _ = category_run
    base = counters(annot)
    transcripts = {row["transcript_id"]: row for row in rows(out, "novel_transcripts.parquet")}
    genes = {row["gene_id"] for row in rows(out, "novel_genes.parquet")}
    locations = {row["location_id"]: row["position"] for row in rows(out, "novel_locations.parquet")}
    edges = {row["edge_id"]: row for row in rows(out, "novel_edges.parquet")}
    observed = rows(out, "observed.parquet")

    for row in observed:
        if row["transcript_id"] > base["transcripts"]:
            assert row["transcript_id"] in transcripts
        if row["gene_id"] > base["genes"]:
            assert row["gene_id"] in genes
        for vertex in (row["start_vertex"], row["end_vertex"]):
            assert vertex <= base["vertex"] or vertex in locations
        for edge in (row["start_exon"], row["end_exon"]):
            assert edge <= base["edge"] or edge in edges
    for transcript in transcripts.values():
        assert transcript["gene_id"] <= base["genes"] or transcript["gene_id"] in genes
        for edge in [transcript["start_exon"], transcript["end_exon"]] + [
                int(e) for e in (transcript["jn_path"] or "").split(",") if e]:
            assert edge <= base["edge"] or edge in edges
    for edge in edges.values():
        assert edge["v1"] <= base["vertex"] or edge["v1"] in locations
        assert edge["v2"] <= base["vertex"] or edge["v2"] in locations

    # Annotation rows carry the final ids and id texts.
    pattern = re.compile(r"^QUILVA([GT])(\d{9})$")
    for row in rows(out, "annotations.parquet"):
        match = pattern.match(row["value"])
        if row["attribute"] in ("gene_id", "gene_name", "transcript_id", "transcript_name"):
            assert match and int(match.group(2)) == row["id"], row
        if row["attribute"] == "exon_status":
            assert row["id"] in edges, row
    novel_rows = {row["id"] for row in rows(out, "annotations.parquet") if row["attribute"] == "transcript_status"}
    assert set(transcripts) <= novel_rows

    # One hyperedge per novel transcript, its positions those of its vertices.
    hyperedges = {row["transcript_id"]: row for row in rows(out, "novel_hyperedges.parquet")}
    assert set(hyperedges) == set(transcripts)
    for tid, hyperedge in hyperedges.items():
        assert hyperedge["vertices"][0] == transcripts[tid]["start_vertex"]
        assert hyperedge["vertices"][-1] == transcripts[tid]["end_vertex"]
        assert hyperedge["n_exons"] == transcripts[tid]["n_exons"]
        for vertex, position in zip(hyperedge["vertices"], hyperedge["positions"]):
            if vertex in locations:
                assert locations[vertex] == position

    # The abundance is the observed reads counted per gene and transcript.
    counted = {}
    for row in observed:
        key = (row["gene_id"], row["transcript_id"], row["dataset"])
        counted[key] = counted.get(key, 0) + 1
    abundance = [(r["gene_id"], r["transcript_id"], r["dataset"], r["count"]) for r in rows(out, "abundance.parquet")]
    assert abundance == sorted((*key, count) for key, count in counted.items())


def test_progress_lines(tmp_path, capfd):
    annot = build_annotation(tmp_path)
    bam = write_bam(tmp_path / "r.bam", [read("a", TA1), read("b", [(1100, 1500)]), read("c", TA1, mapq=3)])
    engine = quilvane_core.QuilvaneEngine(annot, {"quant_min_mapq": 5, "min_mapq": 16}, str(tmp_path / "out"))
    capfd.readouterr()
    engine.run([(bam, "first"), (bam, "second")])
    err = capfd.readouterr().err.splitlines()
    progress = [line for line in err if line.startswith("[Quilvane]")]
    assert progress[:4] == [
        "[Quilvane] Preallocating for 6 reads",
        "[Quilvane] Processed 2/2 reads (0 failed QC, 0 novel genes, 1 novel transcripts)",
        f"[Quilvane] Loaded 2 reads from {bam}",
        "[Quilvane] Memory: processed + compacted dataset first, annotations flushed to disk",
    ]
    assert "[Quilvane] 0 reads with MAPQ 5-15 kept for quantification only" in progress
    assert "[Quilvane] Memory: converted 4 reads to compact clustering format, 4 annotations streamed to disk" \
        in progress
    out = tmp_path / "out"
    counts = [len(rows(out, name)) for name in ("novel_transcripts.parquet", "novel_hyperedges.parquet",
                                                "novel_edges.parquet", "novel_locations.parquet")]
    assert counts[0] == 1
    assert progress[-4:] == ["[Quilvane] Wrote %d novel transcripts" % counts[0],
                             "[Quilvane] Wrote %d novel hyperedges" % counts[1],
                             "[Quilvane] Wrote %d novel edges" % counts[2],
                             "[Quilvane] Wrote %d novel locations" % counts[3]]
    logged = "\n".join(err)
    assert "[Quilvane] Reading dataset: second (" in logged
    assert "[Quilvane] Done. 4 total reads processed." in logged


def test_empty_run_writes_empty_tables(tmp_path, capfd):
    annot = build_annotation(tmp_path)
    out = tmp_path / "out"
    capfd.readouterr()
    assert run_engine(annot, out, []) == {"status": "success"}
    err = capfd.readouterr().err
    assert "Reading dataset" not in err and "Preallocating" not in err
    assert "[Quilvane] Memory: converted 0 reads to compact clustering format, 0 annotations streamed to disk\n" in err
    assert sorted(os.listdir(out)) == sorted(RESULT_FILES + ["run_stamp"])
    for name in RESULT_FILES:
        table = pq.read_table(os.path.join(out, name))
        assert table.num_rows == 0, name
        assert [(f.name, f.type, f.nullable) for f in table.schema] == SCHEMAS[name], name


def test_quantification_table_only_below_min_mapq(tmp_path, capfd):
    annot = build_annotation(tmp_path)
    bam = write_bam(tmp_path / "r.bam", [read("a", TA1)])
    capfd.readouterr()
    run_engine(annot, tmp_path / "same", [(bam, "d")], {"min_mapq": 16, "quant_min_mapq": 16})
    assert "kept for quantification only" not in capfd.readouterr().err
    assert not os.path.exists(tmp_path / "same" / "quant_reads.parquet")


def test_read_estimate_from_indexes(tmp_path, capfd):
    annot = build_annotation(tmp_path)
    indexed = write_bam(tmp_path / "i.bam", [read(f"r{i}", TA1) for i in range(5)] + [read("s", TA1, flag=2048)])
    plain = write_bam(tmp_path / "p.bam", [read("x", TA1)], index=False)
    capfd.readouterr()
    run_engine(annot, tmp_path / "o1", [(plain, "a"), (indexed, "b")])
    assert "[Quilvane] Preallocating for 6 reads\n" in capfd.readouterr().err
    run_engine(annot, tmp_path / "o2", [(plain, "a")])
    assert "Preallocating" not in capfd.readouterr().err
    run_engine(annot, tmp_path / "o3", [(plain, "a")], {"expected_reads": 1234})
    assert "[Quilvane] Preallocating for 1234 reads\n" in capfd.readouterr().err


def test_run_errors(tmp_path):
    annot = build_annotation(tmp_path)
    missing = str(tmp_path / "missing.bam")
    with pytest.raises(RuntimeError, match=r"^BAM/SAM I/O error: BAM file does not exist: .*missing\.bam$"):
        run_engine(annot, tmp_path / "out", [(missing, "d")])
    broken = tmp_path / "broken.bam"
    broken.write_bytes(b"not a bam file at all")
    with pytest.raises(RuntimeError, match=r"^HTS error: Failed to open BAM: "):
        run_engine(annot, tmp_path / "out2", [(str(broken), "d")])
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(RuntimeError, match=r"^IO error: "):
        run_engine(annot, blocker / "out", [])
    # A genome that cannot be opened fails the pass.
    bam = write_bam(tmp_path / "r.bam", [read("a", TA1)])
    with pytest.raises(RuntimeError, match=r"^HTS error: Failed to open FASTA: file not found: .*g\.fa$"):
        run_engine(annot, tmp_path / "out3", [(bam, "d")], {"genome_fasta": str(tmp_path / "g.fa")})


def test_small_rna_table_follows_the_rule(tmp_path):
    from init_from_gtf_helpers import gtf_line, write_gtf
    lines = [gtf_line("gene", 20000, 20150, "-", 'gene_id "GS"; gene_type "snRNA";'),
             gtf_line("transcript", 20000, 20150, "-", 'gene_id "GS"; transcript_id "TS"; gene_type "snRNA";'),
             gtf_line("exon", 20000, 20150, "-", 'gene_id "GS"; transcript_id "TS";')]
    annot = str(tmp_path / "annot")
    quilvane_core.init_from_gtf(write_gtf(tmp_path, lines, name="small.gtf"), "b", "small", annot)
    out = tmp_path / "out"
    run_engine(annot, out, [], {"small_rna": True})
    assert (out / "small_rna_transcripts.json").read_text() == \
        '[[1,{"lo":20000,"hi":20150,"minus":true,"nested":false}]]'
    # Without the rule a file left by an earlier run goes.
    run_engine(annot, out, [])
    assert not os.path.exists(out / "small_rna_transcripts.json")
