"""The page of the outputs of init_from_gtf, align_reads and run names every
file a run with every output switched on writes, and for every table the
columns the files hold, in their order, with the Parquet types and
nullability they have."""
import json
import pathlib
import re

import pyarrow.parquet as pq
import pytest

import quilvane_core
from fusion_helpers import A_EXONS, CHROMOSOMES, _gene, fusion_genome, fusion_gtf, simulate_reads, write_fastq
from init_from_gtf_helpers import gtf_line, write_gtf
from run_helpers import read, run_engine, write_bam, write_genome

PAGE = (pathlib.Path(__file__).resolve().parent.parent / "docs" / "output_files_run.md").read_text()

# The traces an environment variable names a file for: the page's heading is
# the variable.
TRACES = {"junction_trace.tsv": "QUILVANE_JUNCTION_TRACE", "tss_gate_trace.tsv": "QUILVANE_TSS_GATE_TRACE",
          "novel_site_trace.txt": "QUILVANE_NOVEL_SITE_TRACE"}


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """Every file the three calls write, under `out`: an annotation with UTR,
    CDS and small-RNA lines, a sorted BAM with its index and a saved minimap2
    index from align_reads, and a run over it and a second dataset of another
    treatment (reads a few bases off an annotated site, for the chain trace)
    with clustering, junction groups, fusions, reference end support,
    quantification-only reads, small RNAs and every trace switched on."""
    inputs = tmp_path_factory.mktemp("inputs")
    out = tmp_path_factory.mktemp("out")
    genome = fusion_genome()
    fasta = write_genome(inputs, genome)
    fastq = write_fastq(inputs / "reads.fq", simulate_reads(genome))
    bam = str(out / "s_1.bam")
    quilvane_core.align_reads(fasta, [(fastq, bam)], threads=2, index_out=str(out / "genome.mmi"))
    utr = [gtf_line("CDS", 1101, 1200, "+", 'gene_id "GA"; transcript_id "TA";', chromosome="chrA"),
           gtf_line("UTR", 1001, 1100, "+", 'gene_id "GA"; transcript_id "TA";', chromosome="chrA")]
    small_rna = _gene("GS", "S", "snRNA", "chrA", "+", [(50001, 50150)], "TS")
    gtf = write_gtf(inputs, fusion_gtf() + utr + small_rna, name="annotation.gtf")
    annot = str(out / "annot")
    quilvane_core.init_from_gtf(gtf, "build1", "docs", annot)
    shifted = [A_EXONS[0], (3004, 3200)] + A_EXONS[2:]
    near = [read(f"near{i}", shifted, chromosome="chrA", tags=[("pt", 30)]) for i in range(4)]
    near += [read(f"skip{i}", [A_EXONS[0]] + A_EXONS[2:], chromosome="chrA", tags=[("pt", 30)]) for i in range(4)]
    second = write_bam(inputs / "t_1.bam", near, genome=genome, chromosomes=CHROMOSOMES)
    config = {"genome_fasta": fasta, "clustering": True, "junction_hmm": True, "detect_fusions": True,
              "reference_end_support": True, "min_mapq": 1, "quant_min_mapq": 0, "small_rna": True, "threads": 2}
    with pytest.MonkeyPatch.context() as env:
        env.setenv("QUILVANE_READ_DECISIONS", "")
        env.setenv("QUILVANE_CHAIN_TRACE", "1")
        for name, variable in TRACES.items():
            env.setenv(variable, str(out / name))
        run_engine(annot, out / "res_quilvane_db", [(bam, "s_1"), (second, "t_1")], config)
    files = sorted(path.relative_to(out).as_posix() for path in out.rglob("*") if path.is_file())
    return out, files


def generic(name):
    """The page's name of a written file: dataset, treatment group and
    track names, the results' prefix and the caller's names as placeholders."""
    if name in TRACES:
        return TRACES[name]
    name = re.sub(r"^(annot|res_quilvane_db|res_TSS_TES_Clusters)/", "", name)
    name = re.sub(r"^res_", "{R}_", name)
    name = re.sub(r"^s_1\.bam", "{bam}", name)
    name = re.sub(r"^genome\.mmi$", "{index_out}", name)
    name = re.sub(r"^sample/\w+?_(tss|tes)\.bed$", r"sample/{dataset}_\1.bed", name)
    name = re.sub(r"^dataset/\w+?_(tss|tes)\.bed$", r"dataset/{group}_\1.bed", name)
    return re.sub(r"^counts/\w+?_(polyA|tss)_counts_(pos|neg)\.", "counts/{track}_{kind}_counts_{strand}.", name)


def sections():
    """Each heading's body, by the backticked names in the heading."""
    found = {}
    for match in re.finditer(r"^#{2,4} ([^\n]+)\n(.*?)(?=^#{1,4} |\Z)", PAGE, re.M | re.S):
        for name in re.findall(r"`([^`]+)`", match.group(1)):
            found.setdefault(name, match.group(2))
    return found


def rows(body):
    """The cells of every table row of a section that opens with a backticked name."""
    return [[cell.strip() for cell in line.strip("|").split("|")]
            for line in body.splitlines() if re.match(r"\|\s*`[^`]+`\s*\|", line)]


def arrow_type(field):
    return re.sub(r"list<item: (\w+)>", r"list<\1>", str(field.type))


def tables(out, files):
    """(page name, written path) of every table written: Parquet, TSV with a header."""
    return [(generic(name), out / name) for name in files if name.endswith((".parquet", ".tsv"))]


def test_every_written_file_is_named_on_the_page(written):
    out, files = written
    # Every kind of output is there: a section without its file would pass unseen.
    names = {generic(name) for name in files}
    assert {"{bam}", "{bam}.bai", "{index_out}", "counters.json", "observed.parquet", "quant_reads.parquet",
            "chimeric_segments.parquet", "small_rna_transcripts.json", "read_decisions.tsv", "chain_assignment.tsv",
            "reference_end_support.tsv", "{R}_junction_groups.tsv", "{R}_junction_hmm.json",
            "tss_tes_clusters.parquet", "dataset/{group}_tss.bed", "counts/chrom.sizes",
            "counts/{track}_{kind}_counts_{strand}.bw", "QUILVANE_JUNCTION_TRACE",
            "QUILVANE_TSS_GATE_TRACE"} <= names
    named = set(re.findall(r"`([^`]+)`", PAGE))
    assert sorted(names - named) == []


def test_every_column_of_every_table_is_on_the_page_in_file_order(written):
    out, files = written
    found = sections()
    checked = 0
    for name, path in tables(out, files):
        assert name in found, f"no heading names {name}"
        documented = rows(found[name])
        if path.suffix == ".parquet":
            schema = pq.read_schema(path)
            assert [row[0].strip("`") for row in documented] == schema.names, name
            for row, field in zip(documented, schema):
                assert row[1] == f"`{arrow_type(field)}`", (name, field.name)
                assert row[2] == ("yes" if field.nullable else "no"), (name, field.name)
        else:
            with open(path, encoding="utf-8") as handle:
                header = handle.readline().rstrip("\n").split("\t")
            assert [row[0].strip("`") for row in documented] == header, name
        checked += 1
    assert checked >= 30


@pytest.mark.parametrize("name", ["annot/counters.json", "res_junction_hmm.json"])
def test_every_key_of_the_json_objects_is_on_the_page(written, name):
    out, _ = written
    with open(out / name, encoding="utf-8") as handle:
        keys = list(json.load(handle))
    documented = [row[0].strip("`") for row in rows(sections()[generic(name)])]
    assert keys and set(keys) <= set(documented)


def test_the_pages_list_recipe_reads_every_list_cell(written):
    # The recipe as the page gives it, run on every list cell written,
    # among them the "." of a chain-trace row that assigned no transcript.
    bullet = re.search(r"^- \*\*Text columns holding lists\*\*.*?(?=^- )", PAGE, re.M | re.S).group(0)
    recipe = [code for code in re.findall(r"`([^`]+)`", bullet.replace("\n  ", " ")) if "value" in code][-1]
    split = eval(f"lambda value: {recipe}")  # noqa: S307 (the page's own text)
    out, _ = written
    with open(out / "res_quilvane_db" / "chain_assignment.tsv", encoding="utf-8") as handle:
        header = handle.readline().rstrip("\n").split("\t")
        trace = [dict(zip(header, line.rstrip("\n").split("\t"))) for line in handle]
    cells = [row[column] for row in trace for column in ("raw_internal", "offsets")]
    for table, column in (("novel_transcripts", "jn_path"), ("observed", "introns"), ("quant_reads", "positions")):
        values = pq.read_table(out / "res_quilvane_db" / f"{table}.parquet", columns=[column]).column(0).to_pylist()
        cells += [value for value in values if value is not None]
    assert "." in cells and len(cells) > 10
    for value in cells:
        numbers = split(value)
        assert all(isinstance(number, int) for number in numbers), value
