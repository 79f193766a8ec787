"""Fixtures of the report tests: a run of the run_helpers annotation, copies
of its results directory with observed.parquet and the other tables
rewritten with pyarrow, and the strict GTF checker."""
import os
import re
import shutil
import subprocess

import pyarrow as pa
import pyarrow.parquet as pq

import quilvane_core as q
from run_helpers import TA1, TA2, TB1, build_annotation, read, run_engine, write_bam


def make_run(base):
    """Annotation and results of reads of TA1 (three in "b", one in "a"),
    TA2 and TB1; returns (annot, results)."""
    annot = build_annotation(base)
    bam_b = write_bam(os.path.join(str(base), "b.bam"),
                      [read(f"b{i}", TA1) for i in range(3)] + [read("b_ta2", TA2), read("b_tb1", TB1, strand="-")])
    bam_a = write_bam(os.path.join(str(base), "a.bam"), [read("a0", TA1)])
    results = os.path.join(str(base), "results")
    run_engine(annot, results, [(bam_b, "b"), (bam_a, "a")])
    return annot, results


def copy_results(results, target):
    shutil.copytree(results, str(target))
    return str(target)


def rewrite_table(directory, name, change):
    """Rewrites directory/name through change(rows) -> rows, keeping its schema."""
    path = os.path.join(str(directory), name)
    table = pq.read_table(path)
    rows = change(table.to_pylist())
    pq.write_table(pa.Table.from_pylist(rows, schema=table.schema), path)


def rewrite_observed(directory, change):
    rewrite_table(directory, "observed.parquet", change)


def append_rows(directory, name, new_rows):
    rewrite_table(directory, name, lambda rows: rows + list(new_rows))


def novel_transcript(transcript_id, gene_id, start_pos, end_pos, start_exon=9999, end_exon=9999, n_exons=1):
    return {"transcript_id": transcript_id, "gene_id": gene_id, "transcript_name": None, "start_exon": start_exon,
            "jn_path": None, "end_exon": end_exon, "start_vertex": 0, "end_vertex": 0, "n_exons": n_exons,
            "chromosome": "chr1", "start_pos": start_pos, "end_pos": end_pos}


def with_db(annot, results, work):
    """work(handle) with a freshly loaded run database."""
    handle = q.post_load_db(annot, str(results))
    try:
        return work(handle)
    finally:
        q.post_free_db(handle)


def write_whitelist(path, transcript_ids):
    with open(path, "w", encoding="utf-8") as out:
        out.write("name,transcript_id\n")
        for tid in transcript_ids:
            out.write(f"x,{tid}\n")
    return str(path)


# A value holds no raw quote, semicolon, backslash, tab, CR or LF (GTF has
# no escape); the first four are percent-coded as init_from_gtf reads them.
_ATTRIBUTE = re.compile(r'([A-Za-z_]+) "([^";\\\t\n\r]*)";')
_ESCAPED = re.compile(r"%22|%25|%3B|%5C")
_DECODED = {"%22": '"', "%25": "%", "%3B": ";", "%5C": "\\"}


def parse_attributes(text):
    """`key "value";` pairs separated by one blank; fails on anything else.
    The values come back decoded."""
    pairs, position = [], 0
    while position < len(text):
        match = _ATTRIBUTE.match(text, position)
        assert match, f"bad attributes at {position}: {text!r}"
        pairs.append((match.group(1), _ESCAPED.sub(lambda m: _DECODED[m.group(0)], match.group(2))))
        position = match.end()
        if position < len(text):
            assert text[position] == " ", text
            position += 1
    assert pairs and not text.endswith(" ")
    return dict(pairs)


def check_gtf(path):
    """The strict checks of a written GTF; returns the lines as (fields,
    attributes) and the counts of genes, transcripts and exons."""
    lines, counts = [], {"gene": 0, "transcript": 0, "exon": 0}
    gene = transcript = None
    last_gene_id, exon_numbers = None, []
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    assert text == "" or text.endswith("\n")
    for line in text.splitlines():
        fields = line.split("\t")
        assert len(fields) == 9, line
        assert fields[1] == "Quilvane" and fields[5] == "." and fields[7] == "." and fields[6] in "+-"
        start, end = int(fields[3]), int(fields[4])
        assert 1 <= start <= end, line
        attributes = parse_attributes(fields[8])
        kind = fields[2]
        counts[kind] += 1
        if kind == "gene":
            # A gene with transcripts on several chromosomes has a gene line on each, one after the other.
            number = int(attributes["quilvane_gene"])
            assert last_gene_id is None or number >= last_gene_id, "genes ascend by their numeric id"
            last_gene_id, gene, transcript = number, (start, end, fields[6]), None
        elif kind == "transcript":
            # A gene may hold transcripts of either strand; exons take their transcript's.
            assert gene and gene[0] <= start and end <= gene[1], f"transcript outside its gene: {line}"
            transcript, exon_numbers = (start, end, fields[6], []), []
        else:
            assert kind == "exon" and transcript, line
            assert transcript[0] <= start and end <= transcript[1], f"exon outside its transcript: {line}"
            assert fields[6] == transcript[2], line
            exon_numbers.append(int(attributes["exon_number"]))
            transcript[3].append(start)
            assert exon_numbers == sorted(exon_numbers) and len(set(exon_numbers)) == len(exon_numbers)
            # The 5' exon comes first: ascending starts on plus, descending on minus.
            starts = transcript[3]
            assert starts == (sorted(starts, reverse=True) if fields[6] == "-" else sorted(starts)), line
        lines.append((fields, attributes))
    return lines, counts


def gffread_check(path, counts, tmp_path):
    """gffread -E --keep-genes reads the file without a warning and keeps
    every gene, transcript and exon (a transcript without exon lines gets
    one exon from gffread)."""
    out = os.path.join(str(tmp_path), os.path.basename(path) + ".gff3")
    done = subprocess.run(["gffread", "-E", "--keep-genes", path, "-o", out], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert not re.search(r"warn|error|discard", done.stderr, re.IGNORECASE), done.stderr
    found = {"gene": 0, "transcript": 0, "exon": 0}
    with open(out, encoding="utf-8") as handle:
        for line in handle:
            if line.startswith("#"):
                continue
            found[line.split("\t")[2]] += 1
    lines, _ = check_gtf(path)
    with_exons = {a["transcript_id"] for f, a in lines if f[2] == "exon"}
    exonless = sum(1 for f, a in lines if f[2] == "transcript" and a["transcript_id"] not in with_exons)
    assert found == dict(counts, exon=counts["exon"] + exonless)
    return out
