"""post_hypergraph: the read hypergraph of the reported models and the
coordination tests of their alternative units, against scipy."""
import math
import os
import re

import pytest
from scipy.stats import false_discovery_control, fisher_exact

import quilvane_core as q
from coordination_helpers import RunDb, tsv, write_whitelist

E1, A, B, E4 = (100, 200), (300, 400), (500, 600), (700, 800)
HEADER = ("gene\tgene_name\tchromosome\tstrand\tunit_a\tunit_b\tboth_skipped\ta_only\tb_only\tboth_included\t"
          "log_odds_ratio\tp_value\tq_value\n")


def cassette_gene(db, gene, table, strand="+", offset=0, row=True, name=None, annotated_id=None):
    """Four models E1-A-B-E4, E1-E4, E1-A-E4, E1-B-E4 whose reads (E1 to E4)
    give the table [[both_skipped, b_only], [a_only, both_included]]."""
    (w, x), (y, z) = table
    shift = lambda exons: [(lo + offset, hi + offset) for lo, hi in exons]
    if row:
        db.gene(gene, strand, name=name, annotated_id=annotated_id)
    base = gene * 10
    models = [(base + 1, [E1, A, B, E4], z), (base + 2, [E1, E4], w), (base + 3, [E1, A, E4], y),
              (base + 4, [E1, B, E4], x)]
    for tid, exons, reads in models:
        db.model(tid, gene, shift(exons), strand)
        lo, hi = E1[0] + offset + 10, E4[1] + offset - 10
        start, end = (lo, hi) if strand == "+" else (hi, lo)
        if reads:
            db.read(tid, gene, start, end, dataset="d1", strand=strand, count=reads)
    return [m[0] for m in models]


SMALL = [[[1, 9], [11, 3]], [[0, 5], [4, 0]], [[12, 0], [0, 12]], [[3, 1], [1, 3]], [[7, 2], [0, 5]],
         [[2, 12], [12, 2]], [[1, 1], [1, 1]], [[5, 0], [3, 8]], [[0, 12], [6, 1]], [[4, 6], [8, 2]]]
MODE = [[[5, 5], [5, 5]], [[10, 20], [10, 20]], [[6, 3], [4, 2]]]
LARGE = [[[300, 20], [15, 280]], [[1000, 1000], [1000, 1000]], [[400, 300], [260, 500]], [[256, 0], [1, 256]]]


def grid():
    tables = SMALL + MODE + LARGE
    k = 0
    while len(tables) < 40:  # more small tables, deterministic
        tables.append([[k % 13, (3 * k + 1) % 13], [(5 * k + 2) % 13, (7 * k + 3) % 13]])
        k += 1
    return tables


def parse_float(text):
    return float(text)


def test_p_and_q_values_match_scipy(tmp_path):
    db = RunDb()
    tables = grid()
    for i, table in enumerate(tables):
        cassette_gene(db, i + 1, table)
    handle = db.load(tmp_path)
    try:
        path, hyperedges, tested, significant = q.post_hypergraph(handle, str(tmp_path / "out"), None, 0.0)
    finally:
        q.post_free_db(handle)
    assert path == str(tmp_path / "out") + "_quilvane_coordination.tsv"
    rows = tsv(path)
    by_gene = {int(r["gene"]): r for r in rows}
    assert len(rows) == len(by_gene) == tested
    expected_genes = [i + 1 for i, ((w, x), (y, z)) in enumerate(tables) if w + y and x + z and w + x and y + z]
    assert sorted(by_gene) == expected_genes
    assert [int(r["gene"]) for r in rows] == expected_genes  # ascending gene ids
    ps = []
    for gene in expected_genes:
        (w, x), (y, z) = tables[gene - 1]
        row = by_gene[gene]
        assert (row["unit_a"], row["unit_b"]) == ("300-400", "500-600")
        assert [float(row[c]) for c in ("both_skipped", "b_only", "a_only", "both_included")] == [w, x, y, z]
        expected_p = fisher_exact([[w, x], [y, z]])[1]
        p = parse_float(row["p_value"])
        assert p == pytest.approx(expected_p, rel=5e-4, abs=1e-300), (gene, tables[gene - 1])
        assert re.fullmatch(r"-?\d\.\d{3}e-?\d+", row["p_value"])
        lor = math.log(((w + 0.5) * (z + 0.5)) / ((x + 0.5) * (y + 0.5)))
        assert parse_float(row["log_odds_ratio"]) == pytest.approx(lor, rel=5e-4, abs=5e-4)
        ps.append(expected_p)
    qs = false_discovery_control(ps, method="bh")
    for gene, expected_q in zip(expected_genes, qs):
        assert parse_float(by_gene[gene]["q_value"]) == pytest.approx(expected_q, rel=5e-4, abs=1e-300)
    assert significant == sum(1 for r in rows if parse_float(r["q_value"]) < 0.05)
    assert significant == sum(1 for v in qs if v < 0.05)
    # The mode tables are not significant at all.
    for table in MODE:
        gene = tables.index(table) + 1
        assert by_gene[gene]["p_value"] == "1.000e0"
    # One hyperedge per model with reads.
    assert hyperedges == sum(sum(1 for v in (w, x, y, z) if v) for (w, x), (y, z) in tables)


def test_hypergraph_table(tmp_path):
    db = RunDb()
    cassette_gene(db, 1, [[2, 0], [1, 3]], name="Alpha")
    db.read(11, 1, 110, 790, dataset="d2", count=2)
    db.read(11, 1, 350, 790, dataset="d2")  # the 3' part of the full model
    db.read(11, 1, 210, 290)                # inside an intron: no hyperedge
    handle = db.load(tmp_path)
    try:
        result = q.post_hypergraph(handle, str(tmp_path / "x"))
    finally:
        q.post_free_db(handle)
    with open(str(tmp_path / "x") + "_quilvane_hypergraph.tsv", encoding="utf-8") as handle:
        text = handle.read()
    assert text == ("gene\tgene_name\tsegments\td1\td2\n"
                    "1\tAlpha\t0,1,2,3\t3\t2\n"
                    "1\tAlpha\t0,1,3\t1\t0\n"
                    "1\tAlpha\t0,3\t2\t0\n"
                    "1\tAlpha\t1,2,3\t0\t1\n")
    assert result[1:] == (4, 0, 0)  # 9 reads < min_reads 20


def test_no_eligible_gene_and_min_reads(tmp_path):
    db = RunDb()
    db.gene(1)
    db.model(11, 1, [E1, E4])
    db.read(11, 1, 110, 790, count=5)
    cassette_gene(db, 2, [[5, 5], [5, 4]])   # 19 reads
    cassette_gene(db, 3, [[5, 5], [5, 5]])   # 20 reads
    handle = db.load(tmp_path / "a")
    try:
        prefix = str(tmp_path / "p")
        assert q.post_hypergraph(handle, prefix, min_reads=20.0) == (prefix + "_quilvane_coordination.tsv", 9, 1, 0)
        assert [r["gene"] for r in tsv(prefix + "_quilvane_coordination.tsv")] == ["3"]
        assert q.post_hypergraph(handle, prefix, min_reads=19.0)[2] == 2
        # Only gene 1: no alternative unit, a coordination table of its header alone.
        wl = write_whitelist(tmp_path / "wl", [(1, 11)])
        assert q.post_hypergraph(handle, prefix, wl) == (prefix + "_quilvane_coordination.tsv", 1, 0, 0)
        with open(prefix + "_quilvane_coordination.tsv", encoding="utf-8") as f:
            assert f.read() == HEADER
        assert len(tsv(prefix + "_quilvane_hypergraph.tsv")) == 1
    finally:
        q.post_free_db(handle)


def test_only_reads_spanning_both_units_count(tmp_path):
    db = RunDb()
    cassette_gene(db, 1, [[5, 5], [5, 5]])
    db.read(11, 1, 110, 550, count=50)   # ends inside unit b
    db.read(11, 1, 350, 790, count=50)   # starts inside unit a
    handle = db.load(tmp_path)
    try:
        prefix = str(tmp_path / "o")
        q.post_hypergraph(handle, prefix, None, 0.0)
    finally:
        q.post_free_db(handle)
    (row,) = tsv(prefix + "_quilvane_coordination.tsv")
    assert [row[c] for c in ("both_skipped", "a_only", "b_only", "both_included")] == ["5", "5", "5", "5"]


def test_units_of_one_block(tmp_path):
    """a = [300,400] and b = [401,450] abut: tested only when b starts an exon."""
    db = RunDb()
    for gene, with_b_exon in ((1, False), (2, True)):
        db.gene(gene)
        base = gene * 10
        models = [(base + 1, [E1, (300, 400), E4], 6), (base + 2, [E1, (300, 450), E4], 4),
                  (base + 3, [E1, E4], 7)]
        if with_b_exon:
            models.append((base + 4, [E1, (401, 450), E4], 3))
        for tid, exons, reads in models:
            db.model(tid, gene, exons)
            db.read(tid, gene, 110, 790, count=reads)
    handle = db.load(tmp_path)
    try:
        prefix = str(tmp_path / "b")
        q.post_hypergraph(handle, prefix, None, 0.0)
    finally:
        q.post_free_db(handle)
    rows = tsv(prefix + "_quilvane_coordination.tsv")
    assert [(r["gene"], r["unit_a"], r["unit_b"]) for r in rows] == [("2", "300-400", "401-450")]
    assert [rows[0][c] for c in ("both_skipped", "a_only", "b_only", "both_included")] == ["7", "6", "3", "4"]


def test_genomic_units_by_strand_and_gene_row(tmp_path):
    db = RunDb()
    cassette_gene(db, 1, [[9, 1], [1, 9]], strand="-", offset=1000, name="Minus")
    cassette_gene(db, 2, [[9, 1], [1, 9]], strand="+", offset=5000, row=False)
    cassette_gene(db, 3, [[9, 1], [1, 9]], strand="-", offset=9000, row=False)
    handle = db.load(tmp_path)
    try:
        prefix = str(tmp_path / "s")
        q.post_hypergraph(handle, prefix, None, 0.0)
    finally:
        q.post_free_db(handle)
    rows = {r["gene"]: r for r in tsv(prefix + "_quilvane_coordination.tsv")}
    # Minus strand: the 5'-most alternative unit (B, genomic 1500-1600) is unit a.
    assert (rows["1"]["chromosome"], rows["1"]["strand"], rows["1"]["gene_name"]) == ("chr1", "-", "Minus")
    assert (rows["1"]["unit_a"], rows["1"]["unit_b"]) == ("1500-1600", "1300-1400")
    # Without a gene row: empty chromosome and strand, units by the models' own orientation.
    assert (rows["2"]["chromosome"], rows["2"]["strand"], rows["2"]["gene_name"]) == ("", "", "2")
    assert (rows["2"]["unit_a"], rows["2"]["unit_b"]) == ("5300-5400", "5500-5600")
    assert (rows["3"]["unit_a"], rows["3"]["unit_b"]) == ("9500-9600", "9300-9400")


def test_genes_named_by_name_else_by_number(tmp_path):
    """Both tables name a gene by its gene_name, else by its number in
    decimal: an annotated gene without gene_name as well as a novel gene,
    while the GTF shows the one under its id in the annotation and the other
    under its formatted id."""
    db = RunDb()
    named = {1: ("Alpha", "G1"), 2: (None, "SIRV2"), 3: (None, None)}
    for gene, (name, annotated_id) in named.items():
        cassette_gene(db, gene, [[9, 1], [1, 9]], offset=4000 * gene, name=name, annotated_id=annotated_id)
    handle = db.load(tmp_path)
    try:
        prefix = str(tmp_path / "n")
        q.post_hypergraph(handle, prefix, None, 0.0)
        gtf = q.post_gtf(handle, prefix, "b")
    finally:
        q.post_free_db(handle)
    gtf_names = {}
    with open(gtf, encoding="utf-8") as lines:
        for line in lines:
            fields = line.split("\t")
            if fields[2] == "gene":
                attributes = dict(re.findall(r'(\w+) "([^"]*)";', fields[8]))
                gtf_names[attributes["quilvane_gene"]] = attributes["gene_name"]
    assert gtf_names == {"1": "Alpha", "2": "SIRV2", "3": "QUILVAG000000003"}
    expected = {"1": "Alpha", "2": "2", "3": "3"}
    for table in ("hypergraph", "coordination"):
        rows = tsv(f"{prefix}_quilvane_{table}.tsv")
        assert {r["gene"] for r in rows} == set(expected), table
        assert {r["gene"]: r["gene_name"] for r in rows} == expected, table


def test_whitelist_selection(tmp_path, capfd):
    db = RunDb()
    cassette_gene(db, 1, [[4, 4], [4, 4]])
    cassette_gene(db, 2, [[4, 4], [4, 4]])
    handle = db.load(tmp_path)
    try:
        prefix = str(tmp_path / "w")
        capfd.readouterr()
        every = q.post_hypergraph(handle, prefix, None, 0.0)
        assert "Warning" not in capfd.readouterr().err
        missing = str(tmp_path / "no_such_whitelist")
        assert q.post_hypergraph(handle, prefix, missing, 0.0) == every
        err = capfd.readouterr().err
        assert f"[Post] Warning: whitelist {missing} not found; every transcript is selected" in err
        wl = write_whitelist(tmp_path / "wl", [(2, 21), (2, 22), (2, 23), (2, 24)])
        assert q.post_hypergraph(handle, prefix, wl, 0.0)[1:] == (4, 1, 0)
        assert {r["gene"] for r in tsv(prefix + "_quilvane_hypergraph.tsv")} == {"2"}
        with pytest.raises(RuntimeError, match=r"^IO error: "):
            q.post_hypergraph(handle, str(tmp_path / "no_dir" / "x"))
        assert not os.path.exists(tmp_path / "no_dir")
        # A whitelist that exists but cannot be read ends the step before any file.
        with pytest.raises(RuntimeError, match=r"^IO error: "):
            q.post_hypergraph(handle, str(tmp_path / "unread"), str(tmp_path))
        assert not any(name.startswith("unread") for name in os.listdir(tmp_path))
    finally:
        q.post_free_db(handle)
    with pytest.raises(RuntimeError, match=r"^post_hypergraph\(\): handle \d+ is not a loaded run database$"):
        q.post_hypergraph(handle, prefix)
