"""The read chains, classes and fits a database handle keeps between the steps
that fit reads (post_hyper_fits, the filter's admission, post_abundance):
every output on a handle that kept them is the output of a fresh handle
brought to the same state, whatever ran before on it."""
import os
import shutil

import pyarrow as pa
import pyarrow.parquet as pq

import quilvane_core as q
from coordination_helpers import RunDb, write_whitelist

COMPANIONS = ("classes.parquet", "reads.parquet", "models.parquet")
FIVE, THREE = 1000, 2300


def road_db():
    """Two annotated two-exon models, each with spliced reads at its start
    and as many 60 bases upstream (the split makes end variants 51 and 52 of
    them), and a one-exon model."""
    db = RunDb()
    db.counters = {"genes": 3, "transcripts": 50}
    for gene, tid in ((1, 11), (2, 12)):
        shift = gene * 10000
        db.gene(gene)
        db.model(tid, gene, [(FIVE + shift, 1200 + shift), (2000 + shift, THREE + shift)], known=True)
        introns = f"{1200 + shift},{2000 + shift}"
        for k in range(5):  # 3' ends apart within one bin of 20
            db.read(tid, gene, FIVE + shift, THREE + shift - k, introns=introns, polya_length=30)
        db.read(tid, gene, FIVE + shift - 60, THREE + shift - 7 * gene, count=5, tss_site=FIVE + shift - 60,
                introns=introns)
    db.gene(3)
    db.model(40, 3, [(90000, 91000)])
    db.read(40, 3, 90010, 90990, count=3, introns="")
    return db


def fit_tables(handle, out, **kwargs):
    counts = q.post_hyper_fits(handle, out, **kwargs)
    stem = out.rsplit(".", 1)[0]
    return counts, [pq.read_table(path) for path in [out] + [f"{stem}.{name}" for name in COMPANIONS]]


def abundance_text(handle, prefix, whitelist, copy):
    # The abundance rewrites its whitelist: each call takes a copy.
    shutil.copy(whitelist, copy)
    with open(q.post_abundance(handle, str(prefix), "b", whitelist_file=str(copy)), encoding="utf-8") as f:
        text = f.read()
    with open(copy, encoding="utf-8") as f:
        return text, f.read()


def test_outputs_as_on_a_fresh_handle(tmp_path):
    annot, results = road_db().write(tmp_path / "db")
    wide = write_whitelist(tmp_path / "wide", [(1, 11), (1, 51), (2, 12), (2, 52), (3, 40)])
    narrow = write_whitelist(tmp_path / "narrow", [(1, 11), (2, 52)])

    def fresh(split, step):
        handle = q.post_load_db(annot, results)
        try:
            if split:
                assert q.post_split_annotated_forms(handle, known_end_max_extension=0) == 2
            return step(handle)
        finally:
            q.post_free_db(handle)

    out = lambda name: str(tmp_path / f"{name}.parquet")
    handle = q.post_load_db(annot, results)
    try:
        seen = []
        seen.append(("fits", False, {}, fit_tables(handle, out("a"))))
        assert {m.as_py() for m in seen[0][3][1][3]["model"]} == {11, 12, 40}
        # The split adds models 51 and 52 and moves reads onto them.
        assert q.post_split_annotated_forms(handle, known_end_max_extension=0) == 2
        seen.append(("fits", True, {}, fit_tables(handle, out("b"))))
        assert {m.as_py() for m in seen[1][3][1][3]["model"]} == {11, 12, 40, 51, 52}
        seen.append(("fits", True, {"end_bin": 1}, fit_tables(handle, out("c"), end_bin=1)))
        # The abundance sets each pass's alternative ends on the kept models;
        # the next step must find them as fitted without.
        seen.append(("wide", True, {}, abundance_text(handle, tmp_path / "w1", wide, tmp_path / "w1.csv")))
        seen.append(("narrow", True, {}, abundance_text(handle, tmp_path / "n1", narrow, tmp_path / "n1.csv")))
        seen.append(("wide", True, {}, abundance_text(handle, tmp_path / "w2", wide, tmp_path / "w2.csv")))
        seen.append(("fits", True, {}, fit_tables(handle, out("d"))))
    finally:
        q.post_free_db(handle)

    assert seen[1][3] != seen[2][3] and seen[0][3] != seen[1][3]
    for k, (kind, split, kwargs, value) in enumerate(seen):
        if kind == "fits":
            expected = fresh(split, lambda h: fit_tables(h, out(f"fresh{k}"), **kwargs))
        else:
            whitelist = wide if kind == "wide" else narrow
            expected = fresh(split, lambda h: abundance_text(h, tmp_path / f"fresh{k}", whitelist,
                                                             tmp_path / f"fresh{k}.csv"))
        assert value == expected, (k, kind)


def test_a_rewritten_observed_table_is_read_again(tmp_path):
    annot, results = road_db().write(tmp_path / "db")
    handle = q.post_load_db(annot, results)
    try:
        assert q.post_hyper_fits(handle, str(tmp_path / "a.parquet"))[0] > 0
        # Every read's chain dropped after the first fits: the classes follow.
        path = os.path.join(results, "observed.parquet")
        table = pq.read_table(path)
        index = table.schema.get_field_index("introns")
        pq.write_table(table.set_column(index, "introns", pa.array([""] * table.num_rows, pa.string())), path)
        _, tables = fit_tables(handle, str(tmp_path / "b.parquet"))
        assert set(tables[1]["n_introns"].to_pylist()) == {0}
        # Then a row more than the loaded reads: refused as on a fresh load.
        pq.write_table(pa.concat_tables([table, table.slice(0, 1)]), path)
        try:
            q.post_hyper_fits(handle, str(tmp_path / "c.parquet"))
            raise AssertionError("a grown observed.parquet was not refused")
        except RuntimeError as error:
            assert "observed.parquet holds" in str(error)
    finally:
        q.post_free_db(handle)


def test_a_rewrite_in_place_with_its_old_times_is_read_again(tmp_path):
    """A rewrite of the same size whose modification time is put back, as
    `cp -p` over the file or `touch -r` leave it: only its change time tells."""
    annot, results = road_db().write(tmp_path / "db")
    path = os.path.join(results, "observed.parquet")
    table = pq.read_table(path)
    index = table.schema.get_field_index("introns")
    # Every first intron starts 100 bases earlier: texts of the same lengths,
    # which uncompressed make a file of the same size.
    moved = pa.array([text.replace("200,", "100,") for text in table["introns"].to_pylist()], pa.string())
    pq.write_table(table, path, compression="NONE")
    handle = q.post_load_db(annot, results)
    try:
        first = fit_tables(handle, str(tmp_path / "a.parquet"))
        before = os.stat(path)
        pq.write_table(table.set_column(index, "introns", moved), path, compression="NONE")
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        while os.stat(path).st_ctime_ns == before.st_ctime_ns:  # within one tick of the clock
            os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        after = os.stat(path)
        assert (after.st_dev, after.st_ino, after.st_size, after.st_mtime_ns) == \
            (before.st_dev, before.st_ino, before.st_size, before.st_mtime_ns)
        kept = fit_tables(handle, str(tmp_path / "b.parquet"))
    finally:
        q.post_free_db(handle)
    fresh = q.post_load_db(annot, results)
    try:
        assert kept == fit_tables(fresh, str(tmp_path / "c.parquet"))
    finally:
        q.post_free_db(fresh)
    assert kept != first


def test_a_handle_of_relative_folders_reads_them_after_a_change_of_working_directory(tmp_path, monkeypatch):
    """The steps read the folders the handle was loaded from, not the names
    taken again from wherever the caller stands when it calls them."""
    annot, results = road_db().write(tmp_path / "db")
    whitelist = write_whitelist(tmp_path / "wide", [(1, 11), (2, 12), (3, 40)])
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()

    def outputs(handle, name):
        return (fit_tables(handle, str(tmp_path / f"{name}.parquet")),
                abundance_text(handle, tmp_path / name, whitelist, tmp_path / f"{name}.csv"))

    expected_handle = q.post_load_db(annot, results)
    try:
        expected = outputs(expected_handle, "absolute")
    finally:
        q.post_free_db(expected_handle)
    monkeypatch.chdir(tmp_path)
    handle = q.post_load_db(os.path.relpath(annot), os.path.relpath(results))
    try:
        monkeypatch.chdir(elsewhere)
        assert outputs(handle, "moved") == expected
    finally:
        q.post_free_db(handle)
