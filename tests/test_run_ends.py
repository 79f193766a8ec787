"""Runs with clustering: the end stages inside the run (end hints, clusters,
the full-length filter, end variants, pruning), the cluster directory beside
the results directory with its tracks, and outputs that do not depend on the
number of threads."""
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pyarrow.parquet as pq
import pytest

import quilvane_core
from run_helpers import (GA_ID, RESULT_FILES, TA1, TA1_ID, TA2, TB1, build_genome_annotation, make_genome,
                         observed_by_name, read, rows, run_engine, write_bam, write_genome)

HERE = os.path.dirname(os.path.abspath(__file__))
CONVERTER_DIR = os.path.join(HERE, "fixtures", "bin")
MAPT_DIR = os.path.join(HERE, "..", "..", "shared", "data", "isoquant_MAPT_mouse_sim")

BASE = {"approx_chain_tolerance": 0, "clustering": True}


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    directory = tmp_path_factory.mktemp("ends")
    genome = make_genome()
    return {"dir": directory, "annot": build_genome_annotation(directory), "genome": genome,
            "fasta": write_genome(directory, genome)}


def tailed(name, blocks, strand="+", tail=30):
    return read(name, blocks, strand=strand, tags=[("pt", tail)])


def end_reads(tail=30):
    """TA1 at its annotated ends, TA1 starting 100 bp into its first exon (an
    alternative start), TA2, TB1 on the minus strand and a novel chain that
    skips TA1's third exon."""
    reads = []
    for i in range(8):
        reads.append(read(f"ta1_{i}", TA1, tags=[("pt", tail)] if tail else []))
    for i in range(6):
        reads.append(read(f"late_{i}", [(1100, 1200)] + TA1[1:], tags=[("pt", tail)] if tail else []))
    for i in range(5):
        reads.append(read(f"ta2_{i}", TA2, tags=[("pt", tail)] if tail else []))
    for i in range(5):
        reads.append(read(f"tb1_{i}", TB1, strand="-", tags=[("pt", tail)] if tail else []))
    for i in range(5):
        reads.append(read(f"novel_{i}", [(1000, 1200), (2000, 2200), (4000, 4300)],
                          tags=[("pt", tail)] if tail else []))
    return reads


def with_converter(monkeypatch, directory):
    monkeypatch.setenv("PATH", directory + os.pathsep + os.environ.get("PATH", ""))


def test_run_with_clustering_writes_clusters_variants_and_end_fields(setup, tmp_path, capfd, monkeypatch):
    with_converter(monkeypatch, CONVERTER_DIR)
    monkeypatch.setenv("QUILVANE_END_CHECK", "1")
    bam = write_bam(tmp_path / "ends.bam", end_reads(), genome=setup["genome"])
    out = tmp_path / "results_quilvane_db"
    assert run_engine(setup["annot"], out, [(bam, "d1")], dict(BASE, genome_fasta=setup["fasta"])) == \
        {"status": "success"}
    err = capfd.readouterr().err

    # The results directory, and the cluster directory beside it.
    for name in RESULT_FILES:
        assert os.path.exists(out / name), name
    clusters = tmp_path / "results_TSS_TES_Clusters"
    assert sorted(os.listdir(clusters)) == ["counts", "dataset", "run_stamp", "sample", "tes_clusters.bed",
                                            "tss_clusters.bed", "tss_tes_clusters.parquet"]
    assert (clusters / "run_stamp").read_bytes() == (out / "run_stamp").read_bytes()
    table = rows(clusters, "tss_tes_clusters.parquet")
    tss = sorted((row["chromosome"], row["strand"], row["peak_site"]) for row in table if row["cluster_type"] == "TSS")
    tes = sorted((row["chromosome"], row["strand"], row["peak_site"]) for row in table if row["cluster_type"] == "TES")
    assert ("chr1", "+", 1000) in tss and ("chr1", "+", 1100) in tss and ("chr1", "-", 8300) in tss
    assert ("chr1", "+", 4300) in tes and ("chr1", "-", 6000) in tes

    # The alternative start became an end variant of TA1 that agrees with
    # its annotated ends (it starts downstream of the annotated start).
    variants = rows(out, "end_variants.parquet")
    assert len(variants) == 1
    assert variants[0]["parent_id"] == TA1_ID and variants[0]["compatible"] is True
    observed = observed_by_name(out)
    assert {observed[f"late_{i}"]["transcript_id"] for i in range(6)} == {variants[0]["transcript_id"]}
    assert {observed[f"ta1_{i}"]["transcript_id"] for i in range(8)} == {TA1_ID}
    assert variants[0]["transcript_id"] in {row["transcript_id"] for row in rows(out, "novel_transcripts.parquet")}
    abundance = {(row["transcript_id"], row["dataset"]): row for row in rows(out, "abundance.parquet")}
    assert set(abundance) >= {(TA1_ID, "d1"), (variants[0]["transcript_id"], "d1")}

    # Observed reads carry their end sites.
    assert observed["ta1_0"]["tss_site"] == 1000 and observed["ta1_0"]["polya_site"] == 4300
    assert observed["late_0"]["tss_site"] == 1100
    assert observed["tb1_0"]["tss_site"] == 8300 and observed["tb1_0"]["polya_site"] == 6000
    assert all(row["cluster_supported"] is True for row in observed.values())

    # The stage lines in order, the anchoring line and the four end checks.
    order = ["[Quilvane] CAGE peaks: not provided (5′ validation by cluster-only)\n",
             "[Quilvane] PolyA tail: REQUIRED (29/29 reads carry polyA evidence; reads without polyA → rejected)\n",
             "[Quilvane] Starts from full-length reads: off, tails on nearly every read (every read's 5' end counts)",
             "[Quilvane] Terminal exons placed from soft clips: 0 reads at the low genomic end, 0 at the high end\n",
             "[Quilvane] Joined reads: 29/29 TSS (100.0%), 29/29 TES (100.0%)\n",
             "[Quilvane] Full-length filter: 29 reads end-validated (100.0%), 29 retained for quantification (100.0%), "
             "0 rejected\n",
             "[Quilvane] End check before the cluster split:",
             "[Quilvane] Created 1 new TSS/TES transcript variants\n",
             "[Quilvane] Post-filter cluster pruning:",
             "[Quilvane] End check before end anchoring:",
             "[Quilvane] End check after end anchoring:",
             "[Quilvane] Anchored ",
             "[Quilvane] End check after renumbering:"]
    positions = [err.find(line) for line in order]
    assert -1 not in positions, [line for line, at in zip(order, positions) if at < 0]
    assert positions == sorted(positions)
    assert err.count("[Quilvane] End check ") == 4


def test_a_gene_has_one_id_in_the_cluster_table(setup, tmp_path):
    """GA's TSS at its annotated start lies in a transcript end window, the
    alternative start 100 bp inside in an exon region of the annotation: both
    clusters name GA as the annotation does, and its usages sum to 1."""
    bam = write_bam(tmp_path / "ends.bam", end_reads(), genome=setup["genome"])
    out = tmp_path / "results_quilvane_db"
    run_engine(setup["annot"], out, [(bam, "d1")], dict(BASE, genome_fasta=setup["fasta"]))
    clusters = tmp_path / "results_TSS_TES_Clusters"
    table = rows(clusters, "tss_tes_clusters.parquet")
    ga = [row for row in table if row["chromosome"] == "chr1" and row["strand"] == "+" and row["peak_site"] <= 4300]
    tss = {row["peak_site"]: row for row in ga if row["cluster_type"] == "TSS"}
    assert {1000, 1100} <= set(tss)
    assert {row["gene_id"] for row in ga} == {"GA"}
    for kind in ("TSS", "TES"):
        usages = [row["usage"] for row in ga if row["cluster_type"] == kind]
        assert sum(usages) == pytest.approx(1.0), kind
        assert {row["gene_count"] for row in ga if row["cluster_type"] == kind} == {
            sum(row["read_count"] for row in ga if row["cluster_type"] == kind)}
    with open(clusters / "tss_clusters.bed", encoding="utf-8") as bed:
        names = {line.split("\t")[7] for line in bed if line.split("\t")[0] == "chr1" and line.split("\t")[5] == "+"}
    assert names == {"GA"}


def test_merged_minor_transcripts_hand_their_rows_to_the_dominant(setup, tmp_path):
    # Two one-exon novel transcripts of one novel gene, on the same TSS and
    # TES clusters: the smaller folds into the larger.
    reads = [read(f"major_{i}", [(12000, 12400)], tags=[("pt", 20)]) for i in range(4)]
    reads += [read(f"minor_{i}", [(12000, 12402)], tags=[("pt", 20)]) for i in range(3)]
    bam = write_bam(tmp_path / "mono.bam", reads, genome=setup["genome"])
    config = dict(BASE, genome_fasta=setup["fasta"])
    run_engine(setup["annot"], tmp_path / "off", [(bam, "d1")], dict(config, clustering=False))
    run_engine(setup["annot"], tmp_path / "on", [(bam, "d1")], config)

    def transcript_rows(directory):
        by_id = {}
        for row in rows(directory, "annotations.parquet"):
            if row["attribute"].startswith("transcript_") or row["attribute"].endswith("_transcript"):
                by_id.setdefault(row["id"], set()).add((row["attribute"], row["value"]))
        return by_id

    off, on = observed_by_name(tmp_path / "off"), observed_by_name(tmp_path / "on")
    major, minor = off["major_0"]["transcript_id"], off["minor_0"]["transcript_id"]
    assert major != minor
    dominant = on["major_0"]["transcript_id"]
    assert {row["transcript_id"] for row in on.values()} == {dominant}
    assert [row["transcript_id"] for row in rows(tmp_path / "on", "novel_transcripts.parquet")] == [dominant]
    before, after = transcript_rows(tmp_path / "off"), transcript_rows(tmp_path / "on")
    novel_ids = {ident for ident in after if ident > 4}
    assert novel_ids == {dominant}
    # The minor's rows now name the dominant, its id text included.
    names = {"transcript_id", "transcript_name"}
    assert after[dominant] == before[major] | {row for row in before[minor] if row[0] not in names}
    assert {value for attribute, value in after[dominant] if attribute in names} == \
        {value for attribute, value in before[major] if attribute in names}


def test_reference_end_support_table_is_among_the_results(setup, tmp_path):
    # Clusters need more reads than any end has, so the annotated ends that
    # the reads support come in through reference end support.
    bam = write_bam(tmp_path / "ends.bam", end_reads(), genome=setup["genome"])
    out = tmp_path / "out"
    config = dict(BASE, genome_fasta=setup["fasta"], reference_end_support=True, min_cluster_reads=100)
    for _ in range(2):  # the second run replaces the first one's table
        assert run_engine(setup["annot"], out, [(bam, "d1")], config) == {"status": "success"}
        with open(out / "reference_end_support.tsv", encoding="utf-8") as table:
            lines = [line.rstrip("\n").split("\t") for line in table]
        assert lines[0][:5] == ["cluster_id", "chrom", "strand", "type", "reference_site"]
        sites = {tuple(fields[1:5]) for fields in lines[1:]}
        assert {("chr1", "+", "TSS", "1000"), ("chr1", "+", "TES", "4300"), ("chr1", "-", "TSS", "8300"),
                ("chr1", "-", "TES", "6000")} <= sites
    assert [name for name in os.listdir(tmp_path) if name.startswith(".out.build")] == []


def test_polya_requirement_is_switched_off_per_run(setup, tmp_path, capfd):
    bam = write_bam(tmp_path / "untailed.bam", end_reads(tail=0), genome=setup["genome"])
    engine = quilvane_core.QuilvaneEngine(setup["annot"], dict(BASE, genome_fasta=setup["fasta"]),
                                          str(tmp_path / "out"))
    line = ("[Quilvane] PolyA tail: no pt:i tags and no soft-clip polyA detected in any of 29 reads — polyA "
            "requirement disabled for this run; 3′ ends will be validated by cluster support alone.\n")
    for _ in range(2):
        engine.run([(bam, "d1")])
        err = capfd.readouterr().err
        assert line in err
        assert "[Quilvane] Starts from full-length reads: off, no tails (every read's 5' end counts) — 0 of 29 spliced " \
               "reads carry a poly(A) tail (0.0%)" in err
        # Without tails nothing is rejected for lack of one.
        assert "29 retained for quantification" in err


def test_a_cage_file_that_cannot_be_loaded_only_warns(setup, tmp_path, capfd):
    bam = write_bam(tmp_path / "ends.bam", end_reads(), genome=setup["genome"])
    missing = tmp_path / "missing.bed"
    config = dict(BASE, genome_fasta=setup["fasta"], cage_peaks_file=str(missing))
    assert run_engine(setup["annot"], tmp_path / "out", [(bam, "d1")], config) == {"status": "success"}
    err = capfd.readouterr().err
    assert f"[Quilvane] WARNING: Failed to load CAGE peaks from {missing}: " in err
    assert "29 retained for quantification" in err


def test_tss_gate_trace_is_appended_per_run(setup, tmp_path, monkeypatch):
    bam = write_bam(tmp_path / "ends.bam", end_reads(), genome=setup["genome"])
    trace = tmp_path / "gate.tsv"
    monkeypatch.setenv("QUILVANE_TSS_GATE_TRACE", str(trace))
    engine = quilvane_core.QuilvaneEngine(setup["annot"], dict(BASE, genome_fasta=setup["fasta"]),
                                          str(tmp_path / "out"))
    engine.run([(bam, "d1")])
    first = trace.read_text().splitlines()
    assert first[0].startswith("chrom\tstrand\twin_start") and len(first) > 1
    engine.run([(bam, "d1")])
    assert len(trace.read_text().splitlines()) == 2 * len(first)


def bedgraph_values(path):
    values = {}
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            chromosome, start, end, value = line.split("\t")
            values[(chromosome, int(start), int(end))] = float(value)
    return values


def assert_bigwigs_hold_their_bedgraphs(pyBigWig, counts):
    """Every bedGraph has its BigWig, with the same intervals, values and sums."""
    bedgraphs = sorted(name for name in os.listdir(counts) if name.endswith(".bedGraph"))
    assert "all_tss_counts_pos.bedGraph" in bedgraphs and "d1_polyA_counts_neg.bedGraph" in bedgraphs
    for name in bedgraphs:
        expected = bedgraph_values(counts / name)
        handle = pyBigWig.open(str(counts / name.replace(".bedGraph", ".bw")))
        try:
            got = {}
            for chromosome, length in handle.chroms().items():
                for start, end, value in handle.intervals(chromosome) or []:
                    got[(chromosome, start, end)] = value
                want = sum(v for (c, _, _), v in expected.items() if c == chromosome)
                if want:
                    assert handle.stats(chromosome, 0, length, type="sum", exact=True)[0] == want, name
        finally:
            handle.close()
        assert got == expected, name


def test_tracks_are_converted_or_left_as_bedgraph(setup, tmp_path, capfd, monkeypatch):
    pyBigWig = pytest.importorskip("pyBigWig")
    bam = write_bam(tmp_path / "ends.bam", end_reads(), genome=setup["genome"])
    config = dict(BASE, genome_fasta=setup["fasta"])
    out = tmp_path / "out"
    counts = tmp_path / "out_TSS_TES_Clusters" / "counts"

    with_converter(monkeypatch, CONVERTER_DIR)
    run_engine(setup["annot"], out, [(bam, "d1")], config)
    err = capfd.readouterr().err
    assert f"[Quilvane] Wrote per-sample + merged BigWig count files to {counts}\n" in err
    assert_bigwigs_hold_their_bedgraphs(pyBigWig, counts)

    # A converter that fails after beginning its output: warnings, and no
    # BigWig, neither its part nor the first run's.
    failing = tmp_path / "failing_bin"
    failing.mkdir()
    program = failing / "bedGraphToBigWig"
    program.write_text("#!/bin/sh\nprintf part > \"$3\"\nexit 1\n")
    program.chmod(0o755)
    monkeypatch.setenv("PATH", str(failing) + os.pathsep + os.environ["PATH"])
    run_engine(setup["annot"], out, [(bam, "d1")], config)
    err = capfd.readouterr().err
    assert "[Quilvane] Warning: BigWig conversion of " in err
    assert f"[Quilvane] Wrote per-sample + merged bedGraph count files to {counts}\n" in err
    assert not [name for name in os.listdir(counts) if name.endswith(".bw")]

    # No converter that can be started (none on PATH, or one that may not be
    # executed): the same BigWig files, written in-process, without a warning.
    empty = tmp_path / "empty_bin"
    empty.mkdir()
    not_executable = tmp_path / "noexec_bin"
    not_executable.mkdir()
    (not_executable / "bedGraphToBigWig").write_text("#!/bin/sh\nexit 1\n")
    for directory in (empty, not_executable):
        monkeypatch.setenv("PATH", str(directory))
        run_engine(setup["annot"], out, [(bam, "d1")], config)
        err = capfd.readouterr().err
        assert "BigWig conversion of" not in err and "bedGraphToBigWig" not in err, directory
        assert f"[Quilvane] Wrote per-sample + merged BigWig count files to {counts}\n" in err, directory
        assert_bigwigs_hold_their_bedgraphs(pyBigWig, counts)


def test_tracks_of_reads_on_references_the_genome_lacks(setup, tmp_path, capfd, monkeypatch):
    """The tracks' chrom.sizes lists the BAM headers' references, the ones
    the reads are on: a genome that lacks one (or holds it at another length)
    still gets every track converted, by the converter and in-process, and
    no warning names the staging folder the cluster directory is built in."""
    pyBigWig = pytest.importorskip("pyBigWig")
    genome = setup["genome"]
    reads = end_reads() + [dict(r, name="c2_" + r["name"], chromosome="chr2") for r in end_reads()]
    bam = write_bam(tmp_path / "ends.bam", reads, genome=genome)
    short_dir, lacking_dir = tmp_path / "short", tmp_path / "lacking"
    short_dir.mkdir()
    lacking_dir.mkdir()
    genomes = {"lacking": write_genome(lacking_dir, {"chr1": genome["chr1"], "chrM": "ACGT" * 50}),
               "short": write_genome(short_dir, {"chr1": genome["chr1"], "chr2": genome["chr2"][:3000]})}
    empty = tmp_path / "empty_bin"
    empty.mkdir()
    for name, fasta in genomes.items():
        for converter in (CONVERTER_DIR, str(empty)):
            monkeypatch.setenv("PATH", converter + os.pathsep + os.environ.get("PATH", ""))
            out = tmp_path / f"{name}_out"
            counts = tmp_path / f"{name}_out_TSS_TES_Clusters" / "counts"
            capfd.readouterr()
            status = run_engine(setup["annot"], out, [(bam, "d1")], dict(BASE, genome_fasta=fasta))
            err = capfd.readouterr().err
            assert status["status"] == "success"
            assert (counts / "chrom.sizes").read_text() == "chr1\t30000\nchr2\t30000\n"
            assert "BigWig conversion of" not in err and ".build-" not in err, err
            assert f"[Quilvane] Wrote per-sample + merged BigWig count files to {counts}\n" in err
            assert "chr2\t" in (counts / "all_tss_counts_pos.bedGraph").read_text()
            assert_bigwigs_hold_their_bedgraphs(pyBigWig, counts)

    # Two BAMs: every reference once, in the order the headers first name
    # them, at the longest length a header gives it.
    other = write_bam(tmp_path / "other.bam", reads, genome=genome,
                      chromosomes=[("chr3", 1000), ("chr2", 31000), ("chr1", 30000)])
    run_engine(setup["annot"], tmp_path / "two_out", [(bam, "d1"), (other, "d2")],
               dict(BASE, genome_fasta=genomes["lacking"]))
    counts = tmp_path / "two_out_TSS_TES_Clusters" / "counts"
    assert (counts / "chrom.sizes").read_text() == "chr1\t30000\nchr2\t31000\nchr3\t1000\n"
    assert_bigwigs_hold_their_bedgraphs(pyBigWig, counts)


IN_PROCESS_SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {tests!r})
    import quilvane_core
    from run_helpers import run_engine
    run_engine({annot!r}, sys.argv[1], [({bam!r}, "d1")], {config!r})
    import hashlib, ssl
    print(hashlib.sha256(b"quilvane").hexdigest(), ssl.OPENSSL_VERSION)
""")


def test_in_process_bigwig_leaves_the_interpreters_openssl_working(setup, tmp_path):
    """The BigWig library's own dependencies (curl and OpenSSL) must not bind
    to the OpenSSL names that Arrow's libraries export: hashlib and ssl, loaded
    after the module and a run that wrote BigWig files, still work."""
    bam = write_bam(tmp_path / "ends.bam", end_reads(), genome=setup["genome"])
    script = tmp_path / "in_process.py"
    script.write_text(IN_PROCESS_SCRIPT.format(tests=HERE, annot=setup["annot"], bam=bam,
                                               config=dict(BASE, genome_fasta=setup["fasta"])))
    empty = tmp_path / "empty_bin"
    empty.mkdir()
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "out")], capture_output=True, text=True,
                          env=dict(os.environ, PATH=str(empty)), timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("40c026db815647b951cb5378d68bfab405b5ba9ffac405b9e01b27d08f37b2fa ")
    assert os.path.exists(tmp_path / "out_TSS_TES_Clusters" / "counts" / "all_tss_counts_pos.bw")


DETERMINISM_SCRIPT = textwrap.dedent("""
    import sys
    sys.path.insert(0, {tests!r})
    from run_helpers import run_engine
    config = dict({config!r}, threads=int(sys.argv[1]))
    run_engine({annot!r}, sys.argv[2], [({bam!r}, "d1"), ({bam2!r}, "d2")], config)
""")


def snapshot(directory):
    """Every Parquet table as columns, every other file as bytes; the run
    stamp, which names each run apart, left out."""
    out = {}
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            key = os.path.relpath(path, directory)
            if name == "run_stamp":
                continue
            if name.endswith(".parquet"):
                out[key] = pq.read_table(path).to_pydict()
            elif not name.endswith(".bw"):
                with open(path, "rb") as handle:
                    out[key] = handle.read()
    return out


def test_outputs_do_not_depend_on_the_thread_count(setup, tmp_path):
    reads = end_reads() + [read(f"mono_{i}", [(12000 + i, 12400)], tags=[("pt", 20)]) for i in range(6)]
    bam = write_bam(tmp_path / "a.bam", reads, genome=setup["genome"])
    bam2 = write_bam(tmp_path / "b.bam", end_reads(tail=12)[::2], genome=setup["genome"])
    script = tmp_path / "determinism.py"
    script.write_text(DETERMINISM_SCRIPT.format(tests=HERE, config=dict(BASE, genome_fasta=setup["fasta"]),
                                                annot=setup["annot"], bam=bam, bam2=bam2))
    env = dict(os.environ, PATH=CONVERTER_DIR + os.pathsep + os.environ.get("PATH", ""))
    results = []
    for threads in (1, 2, 8):
        out = tmp_path / f"t{threads}" / "out"
        subprocess.run([sys.executable, str(script), str(threads), str(out)], check=True, env=env,
                       capture_output=True)
        results.append((snapshot(out), snapshot(tmp_path / f"t{threads}" / "out_TSS_TES_Clusters")))
    assert results[0][1], "no cluster directory"
    assert results[0] == results[1] == results[2]


def cage_peak_near(peaks, chromosome, strand, position, window):
    low, high = position - window - 1, position + window - 1
    return any(c == chromosome and s == strand and start <= high and end - 1 >= low
               for c, start, end, s in peaks)


def files_and_bytes(directory):
    """Every entry under `directory`: a file by its bytes, a directory as such."""
    out = {}
    for root, directories, files in os.walk(directory):
        for name in directories:
            out[os.path.relpath(os.path.join(root, name), directory)] = "directory"
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as handle:
                out[os.path.relpath(path, directory)] = handle.read()
    return out


def test_a_run_that_fails_late_leaves_every_earlier_output_as_it_was(setup, tmp_path):
    """A rerun on other reads that fails while writing its cluster directory
    (a dataset name too long for the name of its per-sample BED), after the
    cluster table and the junction-group files were written, leaves the
    earlier results directory, cluster directory and junction-group files
    byte-identical, and nothing added beside them."""
    first = write_bam(tmp_path / "first.bam", end_reads(), genome=setup["genome"])
    second = write_bam(tmp_path / "second.bam", end_reads()[::2], genome=setup["genome"])
    config = dict(BASE, genome_fasta=setup["fasta"], junction_hmm=True)
    out = tmp_path / "run_quilvane_db"
    run_engine(setup["annot"], out, [(first, "d1")], config)
    # The rerun's pair-HMM comes from a file, which its model file says.
    model = shutil.copy(tmp_path / "run_junction_hmm.json", tmp_path / "model.json")
    before = files_and_bytes(tmp_path)
    assert {"run_quilvane_db/observed.parquet", "run_TSS_TES_Clusters/tss_tes_clusters.parquet",
            "run_TSS_TES_Clusters/sample/d1_tss.bed", "run_junction_hmm.json", "run_junction_groups.tsv"} <= set(before)
    with pytest.raises(RuntimeError, match="File name too long"):
        run_engine(setup["annot"], out, [(second, "d" * 250)], dict(config, junction_hmm_model=str(model)))
    after = files_and_bytes(tmp_path)
    assert sorted(after) == sorted(before)
    assert [name for name in before if after[name] != before[name]] == []


@pytest.mark.skipif(not os.path.isdir(MAPT_DIR), reason="shared MAPT data not present")
def test_mapt_clusters_lie_near_cage_peaks(tmp_path, capfd):
    gtf = os.path.join(MAPT_DIR, "MAPT.Mouse.genedb.gtf")
    fastq = os.path.join(MAPT_DIR, "MAPT.Mouse.ONT.simulated.fastq")
    cage = os.path.join(MAPT_DIR, "MAPT.Mouse.CAGE.bed")
    # The genome and its index are copied: the data folder is read-only.
    fasta = str(tmp_path / "mapt.fa")
    shutil.copy(os.path.join(MAPT_DIR, "MAPT.Mouse.reference.fasta"), fasta)
    shutil.copy(os.path.join(MAPT_DIR, "MAPT.Mouse.reference.fasta.fai"), fasta + ".fai")
    annot = str(tmp_path / "annot")
    quilvane_core.init_from_gtf(gtf, "mm", "mapt", annot)
    bam = str(tmp_path / "mapt.bam")
    quilvane_core.align_reads(fasta, [(fastq, bam)], threads=4)
    out = tmp_path / "mapt_quilvane_db"
    config = dict(clustering=True, genome_fasta=fasta, cage_peaks_file=cage, threads=4)
    assert run_engine(annot, out, [(bam, "mapt")], config) == {"status": "success"}
    err = capfd.readouterr().err
    assert re.search(r"\[Quilvane\] Loaded 20 CAGE peaks from .*MAPT\.Mouse\.CAGE\.bed \(2 chrom/strand groups\)",
                     err), err

    clusters = tmp_path / "mapt_TSS_TES_Clusters"
    for name in ("tss_tes_clusters.parquet", "tss_clusters.bed", "tes_clusters.bed", "sample", "counts"):
        assert os.path.exists(clusters / name), name
    table = rows(clusters, "tss_tes_clusters.parquet")
    tss = [row for row in table if row["cluster_type"] == "TSS"]
    tes = [row for row in table if row["cluster_type"] == "TES"]
    assert tss and tes
    peaks = []
    with open(cage, encoding="utf-8") as handle:
        for line in handle:
            fields = line.rstrip("\n").split("\t")
            peaks.append((fields[0], int(fields[1]), int(fields[2]), fields[5]))
    for row in tss:
        assert cage_peak_near(peaks, row["chromosome"], row["strand"], row["peak_site"], 50), row


def test_end_tracks_read_the_genome_only_where_its_stretches_hold_the_reads_bases(setup, tmp_path, capfd):
    """chr1's genome holds other bases from 4,200 to 8,192, with a poly(A)
    signal planted before TA1's end at 4,300: the stretch is judged by TB1's
    reads to hold other bases, so the TES there takes no signal from it, as
    without a genome."""
    genome = setup["genome"]
    import random
    rng = random.Random(7)
    chr1 = genome["chr1"]
    other = "".join(rng.choice("ACGT") for _ in range(8192 - 4199))
    patched = chr1[:4199] + other[:4274 - 4199] + "AATAAA" + other[4280 - 4199:] + chr1[8192:]
    assert len(patched) == len(chr1)
    (tmp_path / "g").mkdir()
    fasta = write_genome(tmp_path / "g", {"chr1": patched, "chr2": genome["chr2"]})
    bam = write_bam(tmp_path / "ends.bam", end_reads(), genome=genome)
    capfd.readouterr()
    run_engine(setup["annot"], tmp_path / "patched" / "results_quilvane_db", [(bam, "d1")],
               dict(BASE, genome_fasta=fasta))
    assert "chr1:4097-8192" in capfd.readouterr().err
    run_engine(setup["annot"], tmp_path / "right" / "results_quilvane_db", [(bam, "d1")],
               dict(BASE, genome_fasta=setup["fasta"]))

    def tes_signal(name):
        table = rows(tmp_path / name / "results_TSS_TES_Clusters", "tss_tes_clusters.parquet")
        found = [row["pas_signal"] for row in table
                 if row["cluster_type"] == "TES" and (row["chromosome"], row["strand"], row["peak_site"]) ==
                 ("chr1", "+", 4300)]
        assert len(found) == 1
        return found[0]
    assert tes_signal("patched") is None
    assert tes_signal("right") != "AATAAA"
