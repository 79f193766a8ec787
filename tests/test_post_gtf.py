"""post_summarize and post_gtf through the module: the summary of a run, and
GTFs that pass a strict checker and gffread."""
import os
import re
import shutil
import subprocess
import sys

import pytest

import quilvane_core as q
from init_from_gtf_helpers import gtf_line, tuples, write_gtf
from report_helpers import (append_rows, check_gtf, copy_results, gffread_check, make_run, novel_transcript,
                            rewrite_observed, with_db, write_whitelist)
from run_helpers import TA1, TA1_ID, TA2_ID, TB1_ID, read, run_engine, write_bam

needs_gffread = pytest.mark.skipif(shutil.which("gffread") is None, reason="gffread is not installed")


@pytest.fixture(scope="module")
def run_dirs(tmp_path_factory):
    return make_run(tmp_path_factory.mktemp("gtf"))


def test_summary_of_a_run(run_dirs, tmp_path, capfd):
    annot, results = run_dirs
    path = with_db(annot, results, lambda h: q.post_summarize(h, str(tmp_path / "run")))
    assert path == str(tmp_path / "run_quilvane_summary.tsv")
    lines = open(path, encoding="utf-8").read().splitlines()
    assert lines[0].split("\t")[:3] == ["dataset", "reads_annotated", "known_genes"]
    # a: one read of TA1; b: three of TA1, one of TA2 and one of TB1.
    assert lines[1:] == ["a\t1\t1\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0", "b\t5\t2\t0\t0\t3\t0\t0\t0\t0\t0\t0\t0\t0"]
    assert f"[Post] Summary written to {path}" in capfd.readouterr().err
    # Without datasets: the header alone.
    empty = tmp_path / "empty_results"
    empty.mkdir()
    path = with_db(annot, empty, lambda h: q.post_summarize(h, str(tmp_path / "none")))
    assert open(path, encoding="utf-8").read() == lines[0] + "\n"


def gtf(annot, results, prefix, *args, **kwargs):
    return with_db(annot, results, lambda h: q.post_gtf(h, str(prefix), "build", *args, **kwargs))


@needs_gffread
def test_gtf_of_every_model(run_dirs, tmp_path, capfd):
    annot, results = run_dirs
    path = gtf(annot, results, tmp_path / "all")
    assert path == str(tmp_path / "all_quilvane.gtf")
    lines, counts = check_gtf(path)
    assert counts == {"gene": 2, "transcript": 3, "exon": 10}
    gffread_check(path, counts, tmp_path)
    assert f"[Post] GTF: 15 lines (2 genes, 3 transcripts) → {path}" in capfd.readouterr().err
    gene, first = lines[0][1], lines[1][1]
    assert list(gene) == ["gene_id", "gene_name", "gene_type", "gene_status", "quilvane_gene"]
    assert gene == {"gene_id": "GA", "gene_name": "Alpha", "gene_type": "lncRNA", "gene_status": "KNOWN",
                    "quilvane_gene": "1"}
    assert list(first)[:8] == ["gene_id", "transcript_id", "gene_name", "transcript_name", "transcript_type",
                               "transcript_status", "quilvane_gene", "quilvane_transcript"]
    assert first["transcript_id"] == "TA1" and first["transcript_name"] == "TA1"
    # TB1 on minus: exon 1 is the 5' exon, the highest one.
    minus = [(f, a) for f, a in lines if a.get("transcript_id") == "TB1" and f[2] == "exon"]
    assert [(a["exon_number"], f[3], f[4]) for f, a in minus] == [("1", "8000", "8300"), ("2", "7000", "7200"),
                                                                   ("3", "6000", "6300")]


@needs_gffread
def test_gtf_selection(run_dirs, tmp_path, capfd):
    annot, results = run_dirs
    results = copy_results(results, tmp_path / "results")
    # A model without reads, one of a gene the database lacks.
    append_rows(results, "novel_transcripts.parquet",
                [novel_transcript(100, 1, 1500, 1600), novel_transcript(101, 99, 1500, 1600)])
    every = open(gtf(annot, results, tmp_path / "every"), encoding="utf-8").read()
    missing = open(gtf(annot, results, tmp_path / "missing", str(tmp_path / "nothing_here.csv")),
                   encoding="utf-8").read()
    assert missing == every
    _, counts = check_gtf(str(tmp_path / "every_quilvane.gtf"))
    assert counts["transcript"] == 4, "the model of the missing gene is skipped"
    assert "(3 genes, 5 transcripts)" in capfd.readouterr().err

    observed = gtf(annot, results, tmp_path / "observed", observed_only=True)
    lines, counts = check_gtf(observed)
    assert {a["quilvane_transcript"] for f, a in lines if f[2] == "transcript"} == {"1", "2", "3"}
    gffread_check(observed, counts, tmp_path)

    whitelist = write_whitelist(tmp_path / "wl.csv", [TB1_ID, 100])
    listed = gtf(annot, results, tmp_path / "listed", whitelist, observed_only=True)
    lines, counts = check_gtf(listed)
    assert {a["quilvane_transcript"] for f, a in lines if f[2] == "transcript"} == {"3", "100"}
    gffread_check(listed, counts, tmp_path)

    empty = write_whitelist(tmp_path / "empty.csv", [])
    assert open(gtf(annot, results, tmp_path / "none", empty), encoding="utf-8").read() == ""
    assert "[Post] GTF: 0 lines (0 genes, 0 transcripts)" in capfd.readouterr().err


@needs_gffread
def test_gtf_ends_variants_and_extent(run_dirs, tmp_path):
    annot, results = run_dirs
    results = copy_results(results, tmp_path / "results")

    def ends(rows):
        for row in rows:
            if row["transcript_id"] == TA1_ID:
                # Every read 100 bases upstream: an extension past the snap
                # that all end reads support, so the read end is taken.
                row.update(tss_site=900, tss_feature="intergenic", polya_site=4400, polya_feature="exon",
                           polya_signal="AATAAA", cluster_supported=True)
        return rows
    rewrite_observed(results, ends)
    # 100: an end variant of TA1 without exon spans, listed backwards.
    append_rows(results, "novel_transcripts.parquet", [novel_transcript(100, 1, 4800, 4400)])
    append_rows(results, "end_variants.parquet", [{"transcript_id": 100, "parent_id": TA1_ID, "compatible": True}])
    path = gtf(annot, results, tmp_path / "ends")
    lines, counts = check_gtf(path)
    gffread_check(path, counts, tmp_path)
    by_transcript = {a["quilvane_transcript"]: (f, a) for f, a in lines if f[2] == "transcript"}
    fields, attributes = by_transcript["1"]
    assert (fields[3], fields[4]) == ("900", "4400")
    assert [k for k in attributes if k.startswith(("tss", "polyA", "variant"))] == [
        "tss_site", "tss_Feature", "polyA_site", "polyA_Feature", "polyA_signal"]
    assert (attributes["tss_site"], attributes["tss_Feature"], attributes["polyA_signal"]) == (
        "900", "intergenic", "AATAAA")
    exons = [f for f, a in lines if f[2] == "exon" and a["quilvane_transcript"] == "1"]
    assert (exons[0][3], exons[-1][4]) == ("900", "4400")
    fields, attributes = by_transcript["100"]
    assert (fields[3], fields[4], attributes["variant_of"]) == ("4400", "4800", "TA1")
    assert not [a for f, a in lines if f[2] == "exon" and a["quilvane_transcript"] == "100"]
    # The gene line holds everything under it.
    gene = lines[0][0]
    assert (gene[3], gene[4]) == ("900", "4800")


def names_of(annot):
    """The ids and names of the genes and transcripts of an annotation directory."""
    names = {(a, v) for a, v in tuples(annot, "gene_annotations.parquet", "attribute", "value")
             if a in ("gene_id", "gene_name")}
    return names | {(a, v) for a, v in tuples(annot, "transcript_annotations.parquet", "attribute", "value")
                    if a in ("transcript_id", "transcript_name")}


def gffread_values(path):
    """gffread's GFF3 of a GTF: the ID of each gene and transcript and each
    gene_name, percent codes decoded."""
    decode = {"%22": '"', "%25": "%", "%3B": ";", "%5C": "\\", "%3D": "=", "%26": "&", "%2C": ","}
    found = set()
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            for pair in fields[8].split(";"):
                key, _, value = pair.partition("=")
                if key in ("ID", "gene_name"):
                    found.add((fields[2], key, re.sub(r"%[0-9A-F]{2}", lambda m: decode[m.group(0)], value)))
    return found


def test_gtf_reads_back_every_id_and_name(tmp_path):
    """init_from_gtf of the written GTF gives back each id and name, and
    gffread reads each whole: a backslash at the end of a gene id (which once
    swallowed the transcript ids after it), quotes, semicolons and percent
    signs included. The input holds them escaped with a backslash or
    percent-coded; the GTF written holds them percent-coded, as GTF has no
    escape."""
    gene = 'gene_id "S3\\\\"; gene_name "A;B \\"q\\" 100%2522";'  # S3\ and A;B "q" 100%22
    transcripts = [('transcript_id "T%221"; transcript_name "back%5Cslash%3B x";', [(1000, 1200), (1500, 1700)]),
                   ('transcript_id "T2"; transcript_name "a\\\\\\"b%41";', [(1000, 1200)])]
    gtf_lines = [gtf_line("gene", 1000, 1700, "+", gene)]
    for attributes, exons in transcripts:
        gtf_lines.append(gtf_line("transcript", exons[0][0], exons[-1][1], "+", f"{gene} {attributes}"))
        gtf_lines += [gtf_line("exon", s, e, "+", f"{gene} {attributes}") for s, e in exons]
    annot = str(tmp_path / "annot")
    q.init_from_gtf(write_gtf(tmp_path, gtf_lines, name="odd.gtf"), "build1", "run_test", annot)
    written = names_of(annot)
    # Only the four codes decode: "%41" stays as it is.
    assert written == {("gene_id", "S3\\"), ("gene_name", 'A;B "q" 100%22'), ("transcript_id", 'T"1'),
                       ("transcript_name", "back\\slash; x"), ("transcript_id", "T2"),
                       ("transcript_name", 'a\\"b%41')}
    results = tmp_path / "results"
    run_engine(annot, results, [(write_bam(tmp_path / "s.bam", [read("s0", [(1000, 1200)])]), "s")])
    path = gtf(annot, results, tmp_path / "odd")
    lines, counts = check_gtf(path)
    assert counts == {"gene": 1, "transcript": 2, "exon": 3}
    assert {a["transcript_id"] for f, a in lines[1:]} == {'T"1', "T2"}
    text = open(path, encoding="utf-8").read()
    assert 'gene_id "S3%5C"; gene_name "A%3BB %22q%22 100%2522";' in text
    assert 'transcript_id "T%221"' in text and 'transcript_name "a%5C%22b%2541"' in text
    again = str(tmp_path / "again")
    q.init_from_gtf(path, "build1", "run_test", again)
    assert names_of(again) == written
    if shutil.which("gffread") is not None:
        out = gffread_check(path, counts, tmp_path)
        assert gffread_values(out) == {("gene", "ID", "S3\\"), ("gene", "gene_name", 'A;B "q" 100%22'),
                                       ("transcript", "ID", 'T"1'), ("transcript", "ID", "T2")}


def test_gtf_bytes_do_not_depend_on_the_process(run_dirs, tmp_path):
    annot, results = run_dirs
    script = ("import sys, quilvane_core as q\n"
              "h = q.post_load_db(sys.argv[1], sys.argv[2])\n"
              "q.post_gtf(h, sys.argv[3], 'b')\n")
    texts = []
    for name in ("one", "two"):
        subprocess.run([sys.executable, "-c", script, annot, results, str(tmp_path / name)], check=True,
                       capture_output=True, env=dict(os.environ, PYTHONHASHSEED=name == "one" and "1" or "2"))
        texts.append(open(tmp_path / f"{name}_quilvane.gtf", "rb").read())
    assert texts[0] == texts[1] and texts[0]


def test_whitelist_that_cannot_be_read(run_dirs, tmp_path):
    annot, results = run_dirs
    directory = tmp_path / "a_directory"
    directory.mkdir()
    with pytest.raises(RuntimeError, match=r"^IO error: "):
        gtf(annot, results, tmp_path / "unread", str(directory))
    assert not os.path.exists(tmp_path / "unread_quilvane.gtf")


@pytest.mark.parametrize("step", ["summary", "gtf"])
def test_failed_final_flush_is_an_error(run_dirs, tmp_path, step):
    """Output below the writer's buffer reaches the file only at the close;
    a file-size limit makes that close fail."""
    annot, results = run_dirs
    call = {"summary": "q.post_summarize(h, sys.argv[3])", "gtf": "q.post_gtf(h, sys.argv[3], 'b')"}[step]
    script = ("import resource, signal, sys, quilvane_core as q\n"
              "h = q.post_load_db(sys.argv[1], sys.argv[2])\n"
              "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
              "resource.setrlimit(resource.RLIMIT_FSIZE, (1, resource.RLIM_INFINITY))\n"
              "try:\n"
              f"    print('returned', {call})\n"
              "except RuntimeError as error:\n"
              "    print('raised', error)\n")
    done = subprocess.run([sys.executable, "-c", script, annot, results, str(tmp_path / "limited")],
                          capture_output=True, text=True)
    assert done.stdout.startswith("raised IO error: "), done.stdout + done.stderr
    assert "[Post] Summary written" not in done.stderr and "[Post] GTF:" not in done.stderr


# One gene holding a transcript on each strand, as real annotations do.
TD1 = [(1000, 1200), (2000, 2200), (3000, 3300)]
TD2 = [(5000, 5300), (6000, 6200)]
TWO_STRAND_GTF = (
    [gtf_line("gene", 1000, 6200, "+", 'gene_id "GD"; gene_name "Delta";')]
    + [gtf_line("transcript", 1000, 3300, "+", 'gene_id "GD"; transcript_id "TD1";')]
    + [gtf_line("exon", s, e, "+", 'gene_id "GD"; transcript_id "TD1";') for s, e in TD1]
    + [gtf_line("transcript", 5000, 6200, "-", 'gene_id "GD"; transcript_id "TD2";')]
    + [gtf_line("exon", s, e, "-", 'gene_id "GD"; transcript_id "TD2";') for s, e in reversed(TD2)]
)


@pytest.fixture(scope="module")
def two_strand_run(tmp_path_factory):
    base = tmp_path_factory.mktemp("two_strands")
    annot = str(base / "annot")
    q.init_from_gtf(write_gtf(base, TWO_STRAND_GTF, name="two.gtf"), "build1", "run_test", annot)
    reads = [read(f"d1_{i}", TD1) for i in range(3)] + [read(f"d2_{i}", TD2, strand="-") for i in range(3)]
    results = str(base / "results")
    run_engine(annot, results, [(write_bam(base / "two.bam", reads), "d")])
    return annot, results


@needs_gffread
@pytest.mark.parametrize("outward", [0, 100], ids=["at_annotated_ends", "ends_100_out"])
def test_gtf_transcripts_keep_their_own_strand(two_strand_run, tmp_path, outward):
    """Each transcript's lines carry its own strand and its ends move on its
    own strand; the gene line keeps the gene's. Reads at the annotated ends
    keep every exon whole; ends 100 bases out, that all reads support, are
    taken at the transcript's own 5' and 3' ends."""
    annot, results = two_strand_run
    results = copy_results(results, tmp_path / "results")
    sites = {"d1": (TD1[0][0] - outward, TD1[-1][1] + outward), "d2": (TD2[-1][1] + outward, TD2[0][0] - outward)}

    def ends(rows):
        for row in rows:
            tss, polya = sites[row["read_name"][:2]]
            row.update(tss_site=tss, tss_feature="five_prime_utr", polya_site=polya, polya_feature="exon",
                       cluster_supported=True)
        return rows
    rewrite_observed(results, ends)
    path = gtf(annot, results, tmp_path / "two")
    lines, counts = check_gtf(path)
    assert counts == {"gene": 1, "transcript": 2, "exon": 5}
    gffread_check(path, counts, tmp_path)
    assert lines[0][0][6] == "+"
    written = {}
    for fields, attributes in lines[1:]:
        entry = written.setdefault(attributes["transcript_id"], {"strands": set(), "exons": []})
        entry["strands"].add(fields[6])
        if fields[2] == "exon":
            entry["exons"].append((int(fields[3]), int(fields[4])))
    td1 = [(TD1[0][0] - outward, TD1[0][1])] + TD1[1:-1] + [(TD1[-1][0], TD1[-1][1] + outward)]
    td2 = [(TD2[-1][0], TD2[-1][1] + outward), (TD2[0][0] - outward, TD2[0][1])]
    assert written == {"TD1": {"strands": {"+"}, "exons": td1}, "TD2": {"strands": {"-"}, "exons": td2}}


# One gene id on two chromosomes: a pseudoautosomal gene with a gene line on
# each (the later line's row is the gene's), and a gene whose copy on an
# alternate contig lies on the other strand, with a gene line on the first only.
TX = [(1000, 1200), (2000, 2300)]
TY = [(5000, 5400), (6000, 6100)]


def two_chromosome_gtf(second_chromosome, second_strand, gene_line_on_second):
    gene, first, second = 'gene_id "GP";', 'gene_id "GP"; transcript_id "TP1";', 'gene_id "GP"; transcript_id "TP2";'
    lines = [gtf_line("gene", 1000, 2300, "+", gene, chromosome="chrX"),
             gtf_line("transcript", 1000, 2300, "+", first, chromosome="chrX")]
    lines += [gtf_line("exon", s, e, "+", first, chromosome="chrX") for s, e in TX]
    if gene_line_on_second:
        lines.append(gtf_line("gene", 5000, 6100, second_strand, gene, chromosome=second_chromosome))
    lines.append(gtf_line("transcript", 5000, 6100, second_strand, second, chromosome=second_chromosome))
    lines += [gtf_line("exon", s, e, second_strand, second, chromosome=second_chromosome) for s, e in TY]
    return lines


def lines_of(chromosome, strand, transcript_id, exons):
    """The expected (feature, chromosome, start, end, strand, transcript id)
    of a transcript's lines, exons 5' first."""
    ordered = list(reversed(exons)) if strand == "-" else exons
    return ([("transcript", chromosome, exons[0][0], exons[-1][1], strand, transcript_id)]
            + [("exon", chromosome, s, e, strand, transcript_id) for s, e in ordered])


ON_TWO_CHROMOSOMES = {
    "gene line on each": (
        two_chromosome_gtf("chrY", "+", True), None,
        [("gene", "chrX", 1000, 2300, "+", None)] + lines_of("chrX", "+", "TP1", TX)
        + [("gene", "chrY", 5000, 6100, "+", None)] + lines_of("chrY", "+", "TP2", TY)),
    "copy on the other strand": (
        two_chromosome_gtf("chrX_alt", "-", False), None,
        [("gene", "chrX", 1000, 2300, "+", None)] + lines_of("chrX", "+", "TP1", TX)
        + [("gene", "chrX_alt", 5000, 6100, "-", None)] + lines_of("chrX_alt", "-", "TP2", TY)),
    "only the transcript off the gene row's chromosome reported": (
        two_chromosome_gtf("chrY", "+", True), [1],
        [("gene", "chrX", 1000, 2300, "+", None)] + lines_of("chrX", "+", "TP1", TX)),
}


@needs_gffread
@pytest.mark.parametrize("case", list(ON_TWO_CHROMOSOMES), ids=list(ON_TWO_CHROMOSOMES))
def test_gtf_writes_each_transcript_on_its_own_chromosome(tmp_path, case):
    """Each transcript's lines lie on the transcript's chromosome, under a
    gene line on that chromosome spanning and stranded as what is under it."""
    gtf_lines, whitelist, expected = ON_TWO_CHROMOSOMES[case]
    annot = str(tmp_path / "annot")
    q.init_from_gtf(write_gtf(tmp_path, gtf_lines, name="two.gtf"), "build1", "run_test", annot)
    results = tmp_path / "results"
    results.mkdir()
    selection = write_whitelist(tmp_path / "white.csv", whitelist) if whitelist else None
    path = gtf(annot, results, tmp_path / "two", selection)
    lines, counts = check_gtf(path)
    gffread_check(path, counts, tmp_path)
    assert [(f[2], f[0], int(f[3]), int(f[4]), f[6], a.get("transcript_id")) for f, a in lines] == expected
    assert {a["gene_id"] for f, a in lines} == {"GP"}
