"""init_from_gtf where it departs from a plain reading: corrupt coordinates fail,
missing transcript and gene lines are derived, quoted values keep their semicolons
and escaped quotes, a byte-order mark is dropped, repeated gene ids get one number
everywhere, and a failed build leaves an earlier one untouched."""
import os
import re

import pytest

import quilvane_core as q
from init_from_gtf_helpers import ALL_FILES, SMALL_GTF, directory_bytes, gtf_line, rows, tuples, write_gtf


@pytest.fixture
def earlier_build(tmp_path):
    out = tmp_path / "index"
    q.init_from_gtf(write_gtf(tmp_path, SMALL_GTF, "earlier.gtf"), "b", "earlier", str(out))
    return out


@pytest.mark.parametrize("start, end, field, text", [
    ("1e5", "200", "start (column 4)", "1e5"),
    ("100", "", "end (column 5)", ""),
    (" 100", "200", "start (column 4)", " 100"),
    ("100", "x", "end (column 5)", "x"),
    ("100", "99999999999999999999", "end (column 5)", "99999999999999999999"),
])
def test_corrupt_coordinate_fails_naming_file_line_and_field(tmp_path, earlier_build, start, end, field, text):
    before = directory_bytes(earlier_build)
    lines = SMALL_GTF[:3] + [f'chr1\tsrc\texon\t{start}\t{end}\t.\t+\t.\tgene_id "G1"; transcript_id "T1";\n']
    gtf = write_gtf(tmp_path, lines)
    with pytest.raises(RuntimeError) as failure:
        q.init_from_gtf(gtf, "b", "n", str(earlier_build))
    assert str(failure.value) == f'IO error: {gtf}: line 4: {field} is not a number: "{text}"'
    assert directory_bytes(earlier_build) == before


def test_lines_the_reader_does_not_use_are_not_checked(tmp_path):
    lines = SMALL_GTF + ['chr1\tsrc\tstop_codon\t?\t?\t.\t+\t.\tgene_id "G1"; transcript_id "T1";\n']
    q.init_from_gtf(write_gtf(tmp_path, lines), "b", "n", str(tmp_path / "index"))
    assert len(rows(tmp_path / "index", "transcripts.parquet")) == 3


T1 = 'gene_id "G1"; transcript_id "T1";'
T9 = 'gene_id "G1"; transcript_id "T9";'
# Lines whose records the load of the index would refuse: (the lines before
# the line, the line, the lines after it, what its warning says).
UNUSABLE = {
    "negative exon start": (SMALL_GTF[:4], gtf_line("exon", -50, 60, "+", T1), SMALL_GTF[4:],
                            "start (column 4) -50 is negative"),
    "negative gene end": (SMALL_GTF[:2], gtf_line("gene", 100, -400, "+", 'gene_id "G1";'), SMALL_GTF[2:],
                          "end (column 5) -400 is negative"),
    "negative transcript start": (SMALL_GTF, gtf_line("transcript", -1, 400, "+", T9), [],
                                  "start (column 4) -1 is negative"),
    "negative UTR end": (SMALL_GTF[:8], gtf_line("UTR", 100, -149, "+", T1), SMALL_GTF[8:],
                         "end (column 5) -149 is negative"),
    "start below -2^31": (SMALL_GTF[:6], gtf_line("CDS", -2147483649, 200, "+", T1), SMALL_GTF[6:],
                          "start (column 4) -2147483649 is negative"),
    "gene start after end": (SMALL_GTF[:2], gtf_line("gene", 400, 100, "+", 'gene_id "G1";'), SMALL_GTF[2:],
                             "start (column 4) 400 lies after end (column 5) 100"),
    "transcript start after end": (SMALL_GTF, gtf_line("transcript", 400, 100, "+", T9), [],
                                   "start (column 4) 400 lies after end (column 5) 100"),
    "exon start after end": (SMALL_GTF[:4], gtf_line("exon", 260, 250, "+", T1), SMALL_GTF[4:],
                             "start (column 4) 260 lies after end (column 5) 250"),
    "exon on another chromosome than its transcript line": (
        SMALL_GTF[:4], gtf_line("exon", 250, 260, "+", T1, chromosome="chr2"), SMALL_GTF[4:],
        "exon of transcript T1 on chr2, its transcript line on chr1"),
    "exon on another chromosome than the first exon of a transcript without a line": (
        SMALL_GTF + [gtf_line("exon", 10, 20, "+", T9, chromosome="chr2")],
        gtf_line("exon", 30, 40, "+", T9), [gtf_line("exon", 50, 60, "+", T9, chromosome="chr2")],
        "exon of transcript T9 on chr1, its first exon line on chr2"),
    "transcript line on another chromosome than the exons before it": (
        SMALL_GTF + [gtf_line("exon", 10, 20, "+", T9, chromosome="chr2")],
        gtf_line("transcript", 10, 60, "+", T9), [gtf_line("exon", 50, 60, "+", T9, chromosome="chr2")],
        "transcript T9 on chr1, its exon lines before it on chr2"),
}


@pytest.mark.parametrize("case", list(UNUSABLE), ids=list(UNUSABLE))
def test_a_line_the_load_would_refuse_is_skipped_naming_file_and_line(tmp_path, capfd, case):
    """The build passes the line over with a warning: the directory is the one
    built without the line, and the engine and the run database load it."""
    before, line, after, why = UNUSABLE[case]
    gtf = write_gtf(tmp_path, before + [line] + after, "with.gtf")
    q.init_from_gtf(gtf, "b", "n", str(tmp_path / "with"))
    err = capfd.readouterr().err
    assert f"[Quilvane] Warning: {gtf}: line {len(before) + 1}: {why}; the line is skipped\n" in err
    assert err.count("the line is skipped") == 1
    q.init_from_gtf(write_gtf(tmp_path, before + after, "without.gtf"), "b", "n", str(tmp_path / "without"))
    assert directory_bytes(tmp_path / "with") == directory_bytes(tmp_path / "without")
    q.QuilvaneEngine(str(tmp_path / "with"), {}, str(tmp_path / "out"))
    q.post_free_db(q.post_load_db(str(tmp_path / "with"), str(tmp_path / "no_results")))


def test_many_skipped_lines_are_named_up_to_twenty_then_counted(tmp_path, capfd):
    lines = SMALL_GTF + [gtf_line("exon", 10 * i, 10 * i + 5, "+", T1, chromosome="chr2") for i in range(1, 26)]
    gtf = write_gtf(tmp_path, lines)
    q.init_from_gtf(gtf, "b", "n", str(tmp_path / "index"))
    err = capfd.readouterr().err
    named = [line for line in err.splitlines() if line.endswith("the line is skipped")]
    assert named == [f"[Quilvane] Warning: {gtf}: line {len(SMALL_GTF) + i}: exon of transcript T1 on chr2, its "
                     "transcript line on chr1; the line is skipped" for i in range(1, 21)]
    assert f"[Quilvane] Warning: {gtf}: 25 lines skipped in all (20 named above)\n" in err


# Exon lines only, as many spike-in annotations are written; one gene line for G2.
EXON_ONLY = [
    gtf_line("exon", 100, 200, "+", 'gene_id "ERCC-1"; transcript_id "ERCC-1.t"; gene_name "E1"; exon_number 1;',
             chromosome="ERCC-1", source="spike"),
    gtf_line("gene", 5000, 6000, "-", 'gene_id "G2"; gene_name "Two";'),
    gtf_line("exon", 300, 350, "+", 'gene_id "ERCC-1"; transcript_id "ERCC-1.t"; gene_name "E1"; exon_number 2;',
             chromosome="ERCC-1", source="spike"),
    gtf_line("exon", 5500, 6000, "-", 'gene_id "G2"; transcript_id "G2.a";'),
    gtf_line("exon", 5000, 5100, "-", 'gene_id "G2"; transcript_id "G2.a";'),
    gtf_line("exon", 10, 20, "+", 'gene_id "ERCC-1"; transcript_id "ERCC-1.u"; gene_name "E1-alt";',
             chromosome="ERCC-1"),
]


def test_missing_transcript_and_gene_lines_are_derived(tmp_path, capfd):
    out = tmp_path / "index"
    q.init_from_gtf(write_gtf(tmp_path, EXON_ONLY), "b", "spikes", str(out))
    err = capfd.readouterr().err
    assert ("[Quilvane]   Parsed 2 genes, 3 transcripts, 0 UTR entries, 0 CDS entries\n"
            "[Quilvane] Warning: 3 transcripts and 1 genes had no line of their own and were derived from their exons\n"
            "[Quilvane]   After filtering: 2 genes, 3 transcripts\n") in err
    # ERCC-1 is named on line 1, before the gene line of G2: it comes first
    assert tuples(out, "genes.parquet", "gene_id", "gene_name", "chromosome", "start", "end", "strand") == [
        (1, "ERCC-1", "ERCC-1", 10, 350, "+"), (2, "Two", "chr1", 5000, 6000, "-")]
    assert [tuple(r.values()) for r in rows(out, "transcripts.parquet")] == [
        (1, 1, "transcript_1", 1, "2", 3, 1, 4, 2, "ERCC-1", 100, 350),
        (2, 2, "transcript_2", 4, "5", 6, 8, 5, 2, "chr1", 5000, 6000),
        (3, 1, "transcript_3", 7, None, 7, 9, 10, 1, "ERCC-1", 10, 20)]
    # only the pairs every exon line (or, for the gene, every transcript) shares
    assert tuples(out, "transcript_annotations.parquet", "id", "source", "attribute", "value") == [
        (1, "spike", "transcript_id", "ERCC-1.t"), (1, "spike", "transcript_status", "KNOWN"),
        (2, "src", "transcript_id", "G2.a"), (2, "src", "transcript_status", "KNOWN"),
        (3, "src", "transcript_id", "ERCC-1.u"), (3, "src", "transcript_status", "KNOWN")]
    assert tuples(out, "gene_annotations.parquet", "id", "source", "attribute", "value") == [
        (1, "spike", "gene_id", "ERCC-1"), (1, "spike", "gene_status", "KNOWN"),
        (2, "src", "gene_id", "G2"), (2, "src", "gene_name", "Two"), (2, "src", "gene_status", "KNOWN")]
    assert (out / "counters.json").read_text().count('"genes": 2') == 1


def test_exons_before_their_transcript_line_are_kept(tmp_path, capfd):
    lines = [
        gtf_line("gene", 1, 1000, "+", 'gene_id "G";'),
        gtf_line("exon", 300, 400, "+", 'gene_id "G"; transcript_id "late";'),
        gtf_line("transcript", 500, 600, "+", 'gene_id "G"; transcript_id "early";'),
        gtf_line("exon", 500, 600, "+", 'gene_id "G"; transcript_id "early";'),
        gtf_line("transcript", 100, 400, "+", 'gene_id "G"; transcript_id "late"; transcript_name "Late";'),
        gtf_line("exon", 100, 200, "+", 'gene_id "G"; transcript_id "late";'),
    ]
    out = tmp_path / "index"
    q.init_from_gtf(write_gtf(tmp_path, lines), "b", "n", str(out))
    assert "Warning" not in capfd.readouterr().err
    assert tuples(out, "transcripts.parquet", "transcript_name", "n_exons", "start_pos") == [
        ("transcript_1", 1, 500), ("Late", 2, 100)]
    assert tuples(out, "exon_intron_regions.parquet", "transcript_id", "feature", "start", "end") == [
        ("early", "exon", 500, 600), ("late", "exon", 100, 200), ("late", "exon", 300, 400),
        ("late", "intron", 201, 299)]


def exon_order_gtf(order):
    """A "+" and a "-" transcript with transcript lines and one without (its
    record derived from its exons), each with exons sharing a start (kept in
    file order), the exon lines of each transcript in `order`."""
    def exons(transcript, strand, spans):
        lines = [gtf_line("exon", start, end, strand, f'gene_id "G"; transcript_id "{transcript}";')
                 for start, end in spans]
        # the two exons that share a start stay in file order whatever the order of the rest
        first, rest = lines[:2], lines[2:]
        arranged = {"ascending": rest, "descending": rest[::-1], "shuffled": rest[1::2] + rest[::2]}[order]
        return arranged[:1] + first + arranged[1:]
    spans = [(10 + 40 * i, 30 + 40 * i) for i in range(30)]
    return ([gtf_line("gene", 1, 5000, "+", 'gene_id "G";'),
             gtf_line("transcript", 10, 1190, "+", 'gene_id "G"; transcript_id "P";')]
            + exons("P", "+", [(2000, 2010), (2000, 2020)] + spans)
            + [gtf_line("transcript", 10, 1190, "-", 'gene_id "G"; transcript_id "M";')]
            + exons("M", "-", [(3000, 3010), (3000, 3005)] + spans)
            + exons("D", "+", [(4000, 4010), (4000, 4001)] + spans))


def test_the_order_of_exon_lines_does_not_change_the_tables(tmp_path):
    """Exons are put in start order whichever way the file lists them; exons
    of equal start keep their file order, and a transcript without a line of
    its own starts at its lowest exon."""
    built = {}
    for order in ("ascending", "descending", "shuffled"):
        out = tmp_path / order
        q.init_from_gtf(write_gtf(tmp_path, exon_order_gtf(order), f"{order}.gtf"), "b", "n", str(out))
        built[order] = directory_bytes(out)
    assert built["descending"] == built["ascending"]
    assert built["shuffled"] == built["ascending"]
    out = tmp_path / "descending"
    assert [r for r in tuples(out, "transcripts.parquet", "start_pos", "end_pos")][-1] == (10, 4010)
    regions = tuples(out, "exon_intron_regions.parquet", "transcript_id", "feature", "start", "end")
    assert [r[2:] for r in regions if r[0] == "P" and r[1] == "exon"][-2:] == [(2000, 2010), (2000, 2020)]


def test_a_complete_annotation_builds_without_warning(tmp_path, capfd):
    q.init_from_gtf(write_gtf(tmp_path, SMALL_GTF), "b", "n", str(tmp_path / "index"))
    assert "Warning" not in capfd.readouterr().err


def test_quoted_values_keep_their_semicolons(tmp_path):
    lines = [
        gtf_line("gene", 1, 100, "+", 'gene_id "G"; gene_name "Good";'),
        gtf_line("transcript", 1, 100, "+",
                 'gene_id "G"; transcript_id "T"; note "x; gene_name Evil; y"; transcript_name "A;B";'),
        gtf_line("exon", 1, 100, "+", 'gene_id "G"; transcript_id "T";'),
    ]
    out = tmp_path / "index"
    q.init_from_gtf(write_gtf(tmp_path, lines), "b", "n", str(out))
    assert tuples(out, "transcript_annotations.parquet", "attribute", "value") == [
        ("note", "x; gene_name Evil; y"), ("transcript_id", "T"), ("transcript_name", "A;B"),
        ("transcript_status", "KNOWN")]
    assert tuples(out, "transcripts.parquet", "transcript_name") == [("A;B",)]


def test_escaped_quotes_belong_to_the_value_and_a_byte_order_mark_is_dropped(tmp_path):
    gene = 'gene_id "G\\"1";'  # G"1 written with an escaped quote
    lines = [
        "\ufeff" + gtf_line("gene", 1, 1000, "+", gene + ' gene_name "A\\"q"; gene_type "protein_coding";'),
        gtf_line("transcript", 1, 1000, "+",
                 gene + ' transcript_id "T\\"1"; transcript_name "back\\\\slash\\\\"; tag "a\\"";'),
        gtf_line("exon", 1, 100, "+", gene + ' transcript_id "T\\"1";'),
        gtf_line("exon", 901, 1000, "+", gene + ' transcript_id "T\\"1";'),
    ]
    out = tmp_path / "index"
    q.init_from_gtf(write_gtf(tmp_path, lines), "b", "n", str(out))
    assert tuples(out, "genes.parquet", "gene_id", "gene_name", "chromosome") == [(1, 'A"q', "chr1")]
    assert tuples(out, "gene_annotations.parquet", "attribute", "value") == [
        ("gene_id", 'G"1'), ("gene_name", 'A"q'), ("gene_status", "KNOWN"), ("gene_type", "protein_coding")]
    assert tuples(out, "transcripts.parquet", "transcript_name", "n_exons", "chromosome") == [
        ("back\\slash\\", 2, "chr1")]
    assert ("tag", 'a"') in tuples(out, "transcript_annotations.parquet", "attribute", "value")
    assert tuples(out, "exon_intron_regions.parquet", "chromosome", "gene_id", "transcript_id", "feature") == [
        ("chr1", 'G"1', 'T"1', "exon"), ("chr1", 'G"1', 'T"1', "exon"), ("chr1", 'G"1', 'T"1', "intron")]
    assert {row for (row,) in tuples(out, "locations.parquet", "chromosome")} == {"chr1"}


def test_a_repeated_gene_id_has_one_number_in_every_table(tmp_path):
    lines = [
        gtf_line("gene", 1, 100, "+", 'gene_id "A"; gene_name "first";'),
        gtf_line("gene", 200, 300, "-", 'gene_id "B";'),
        gtf_line("gene", 1, 150, "+", 'gene_id "A"; gene_name "second";'),
        gtf_line("transcript", 1, 100, "+", 'gene_id "A"; transcript_id "TA";'),
        gtf_line("exon", 1, 100, "+", 'gene_id "A"; transcript_id "TA";'),
        gtf_line("transcript", 200, 300, "-", 'gene_id "B"; transcript_id "TB";'),
        gtf_line("exon", 200, 300, "-", 'gene_id "B"; transcript_id "TB";'),
    ]
    out = tmp_path / "index"
    q.init_from_gtf(write_gtf(tmp_path, lines), "b", "n", str(out))
    assert tuples(out, "genes.parquet", "gene_id", "gene_name") == [(3, "first"), (2, "B"), (3, "second")]
    assert tuples(out, "gene_annotations.parquet", "id", "attribute", "value") == [
        (3, "gene_id", "A"), (3, "gene_name", "first"), (3, "gene_status", "KNOWN"),
        (2, "gene_id", "B"), (2, "gene_status", "KNOWN"),
        (3, "gene_id", "A"), (3, "gene_name", "second"), (3, "gene_status", "KNOWN")]
    assert tuples(out, "transcripts.parquet", "gene_id") == [(3,), (2,)]


def test_a_failed_build_leaves_the_earlier_one_untouched(tmp_path, earlier_build, run_python):
    before = directory_bytes(earlier_build)
    # A file-size limit makes a table write fail part-way through the build.
    lines = SMALL_GTF + [gtf_line("exon", 10 * i, 10 * i + 5, "+", f'gene_id "G{i}"; transcript_id "X{i}";')
                         for i in range(1, 3000)]
    gtf = write_gtf(tmp_path, lines, "later.gtf")
    fresh = tmp_path / "fresh"
    fresh.mkdir()
    for target in (earlier_build, fresh):
        child = run_python(f"""
            import resource, signal
            import quilvane_core as q
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
            try:
                q.init_from_gtf({gtf!r}, "b", "later", {str(target)!r})
            except RuntimeError as error:
                print("FAILED", error)
        """)
        assert "FAILED " in child.stdout, child.stderr[-2000:]
    assert directory_bytes(earlier_build) == before
    assert sorted(os.listdir(earlier_build)) == ALL_FILES
    # nothing of the failed builds is left in the directory that was there,
    # nor beside the directories
    assert os.listdir(fresh) == []
    assert sorted(name for name in os.listdir(tmp_path) if name.startswith(".")) == []


def test_a_failed_read_writes_nothing(tmp_path, earlier_build):
    before = directory_bytes(earlier_build)
    with pytest.raises(RuntimeError, match=re.escape("No such file or directory")):
        q.init_from_gtf(str(tmp_path / "absent.gtf"), "b", "n", str(earlier_build))
    assert directory_bytes(earlier_build) == before
    # A folder the build made goes with it, also where a link of the
    # caller's names it.
    os.symlink("made_by_link", tmp_path / "linked")
    for name in ("annot_x", "linked"):
        with pytest.raises(RuntimeError, match=re.escape("No such file or directory")):
            q.init_from_gtf(str(tmp_path / "absent.gtf"), "b", "n", str(tmp_path / name))
    assert sorted(os.listdir(tmp_path)) == ["earlier.gtf", "index", "linked"]
