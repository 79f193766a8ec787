"""post_fusions after a real run: simulated reads of a fusion of A exons 1-2
with B exons 3-4, aligned, annotated with a genome and detect_fusions, and
called from the chimeric segments the run kept."""
import pytest

from fusion_helpers import call_fusions, fusion_run, text, tsv_rows


@pytest.fixture(scope="module")
def called(tmp_path_factory):
    directory = tmp_path_factory.mktemp("fusion_run")
    annot, results, fasta = fusion_run(directory)
    prefix = str(directory / "out")
    return prefix, call_fusions(annot, results, prefix, genome_fasta=fasta)


def test_the_fusion_is_called_and_passes(called):
    prefix, result = called
    assert result == (prefix + "_quilvane_fusions.tsv", 2, 1)
    lines = text(prefix + "_quilvane_fusions.tsv").splitlines()
    assert lines[1] == ("F000001\tGA\tA\tchrA\t+\t3200\ttrue\tGB\tB\tchrB\t-\t12200\ttrue\tinter-chromosomal\t12\t12\t"
                        "PASS\tfused0,fused1,fused10,fused11,fused2\t1\tQUILVAF000000001\t12")
    # The reads joining 40 bases inside B exon 3 are a weak neighbour of the strong call.
    second = tsv_rows(prefix + "_quilvane_fusions.tsv")[1]
    assert (second["breakpoint_3p"], second["exon_boundary_3p"], second["reads"], second["filter"]) == (
        "12160", "false", "3", "secondary")
    assert text(prefix + "_quilvane_fusions.bedpe") == "chrA\t3199\t3200\tchrB\t12199\t12200\tF000001_A--B\t12\t+\t-\n"


def test_models_and_isoform_of_the_fusion(called):
    prefix, _ = called
    models = [m for m in tsv_rows(prefix + "_quilvane_fusion_models.tsv") if m["fusion_id"] == "F000001"]
    assert [(m["part"], m["gene_id"], m["strand"], m["blocks"], m["junction_breakpoints"], m["chain_reads"])
            for m in models] == [("1", "GA", "+", "1001-1200,3001-3200", "3200", "12"),
                                 ("2", "GB", "-", "10001-10300,12001-12200", "12200", "12")]
    lines = [line.split("\t") for line in text(prefix + "_quilvane_fusion_isoforms.gtf").splitlines()[1:]
             if 'gene_id "F000001"' in line]
    # A (+) exons numbered 1-2; B (-) exons 3-4 from the high end.
    assert [(f[0], f[2], f[3], f[4], f[6], f[8].split("exon_number ")[-1] if f[2] == "exon" else "") for f in lines] == [
        ("chrA", "transcript", "1001", "3200", "+", ""), ("chrA", "exon", "1001", "1200", "+", '"1";'),
        ("chrA", "exon", "3001", "3200", "+", '"2";'), ("chrB", "transcript", "10001", "12200", "-", ""),
        ("chrB", "exon", "12001", "12200", "-", '"3";'), ("chrB", "exon", "10001", "10300", "-", '"4";')]
    assert {r["read_name"][:5] for r in tsv_rows(prefix + "_quilvane_fusion_reads.tsv")
            if r["fusion_id"] == "F000001"} == {"fused"}
