"""post_split_annotated_forms and post_reclaim_annotated_records: annotated
forms kept beside read-derived ends, and annotated records reported in place
of their passing end variants."""
import os
import re
import subprocess
import sys

import pytest

import quilvane_core as q
from coordination_helpers import RunDb, hyperedge_counts, write_whitelist

FIVE, THREE = 1000, 2300
EXONS = [(FIVE, 1200), (2000, THREE)]


def post_lines(err):
    return re.findall(r"\] (\[Post\][^\n]*)", err)


def split_db(near=4, away=2, site=940, feature=None, near_site=None, end_site=None):
    """Annotated transcript 11 (gene 1, plus) with `near` reads at the
    annotated ends and `away` reads starting (or, with `end_site`, ending)
    elsewhere. `away` may be a pair (supported, unsupported)."""
    db = RunDb()
    db.gene(1)
    db.model(11, 1, EXONS, known=True, kind="protein_coding")
    near_fields = {"tss_site": near_site} if near_site is not None else {}
    if end_site is not None:
        near_fields["polya_site"] = THREE
    db.read(11, 1, FIVE, THREE, count=near, **near_fields)
    supported, unsupported = away if isinstance(away, tuple) else (away, 0)
    for count, flag in ((supported, True), (unsupported, False)):
        if end_site is not None:
            db.read(11, 1, FIVE, end_site, count=count, polya_site=end_site, cluster_supported=flag)
        else:
            db.read(11, 1, site, THREE, count=count, tss_site=site, tss_feature=feature, cluster_supported=flag)
    return db


SPLIT_CASES = [
    # name, database options, call options, records split
    ("50 bp never takes the start", dict(site=950), dict(known_end_snap=0, known_end_max_extension=0), 0),
    ("51 bp takes it", dict(site=949), dict(known_end_max_extension=0), 1),
    ("51 bp within the snap", dict(site=949), dict(known_end_snap=51, known_end_max_extension=0), 0),
    ("150 bp inside, no open label", dict(site=1150), {}, 0),
    ("150 bp inside, exon label", dict(site=1150, feature="exon"), {}, 0),
    ("150 bp inside, intergenic", dict(site=1150, feature="intergenic"), {}, 1),
    ("150 bp inside, five_prime_utr", dict(site=1150, feature="five_prime_utr"), {}, 1),
    ("80 bp inside", dict(site=1080), {}, 1),
    ("60 bp out, share 0.2 below the fraction", dict(site=940, near=4, away=1, near_site=FIVE),
     dict(known_end_max_extension=59), 0),
    ("60 bp out, share 0.2 at the fraction", dict(site=940, near=4, away=1, near_site=FIVE),
     dict(known_end_max_extension=59, known_end_extension_min_fraction=0.2), 1),
    ("60 bp out, within the extension", dict(site=940, near=4, away=1, near_site=FIVE),
     dict(known_end_max_extension=60), 1),
    ("60 bp out, no extension limit", dict(site=940, near=4, away=1, near_site=FIVE),
     dict(known_end_max_extension=0), 1),
    ("3' end 60 bp beyond", dict(end_site=THREE + 60), dict(known_end_max_extension=0), 1),
    ("3' end 60 bp beyond, limited", dict(end_site=THREE + 60, near=4, away=1),
     dict(known_end_max_extension=25), 0),
    ("2 near, 10 away", dict(near=2, away=10), dict(known_end_max_extension=0), 0),
    ("3 near, 1 away", dict(near=3, away=1), dict(known_end_max_extension=0), 1),
    ("no end-validated away read", dict(near=5, away=(0, 3)), dict(known_end_max_extension=0), 0),
]


@pytest.mark.parametrize("name,options,call,expected", SPLIT_CASES, ids=[c[0] for c in SPLIT_CASES])
def test_split_rules(tmp_path, name, options, call, expected):
    handle = split_db(**options).load(tmp_path)
    try:
        assert q.post_split_annotated_forms(handle, **call) == expected
    finally:
        q.post_free_db(handle)


def test_split_moves_reads_and_numbers_variants(tmp_path, capfd):
    db = RunDb()
    db.counters = {"genes": 3, "transcripts": 50}
    for gene, tid in ((1, 11), (2, 12)):
        db.gene(gene)
        db.model(tid, gene, [(lo + gene * 10000, hi + gene * 10000) for lo, hi in EXONS], known=True)
        five = FIVE + gene * 10000
        db.read(tid, gene, five, THREE + gene * 10000, count=3)
        db.read(tid, gene, five, THREE + gene * 10000, count=2, cluster_supported=False)
        db.read(tid, gene, five - 60, THREE + gene * 10000, count=4, tss_site=five - 60)
        db.read(tid, gene, five - 60, THREE + gene * 10000, count=1, tss_site=five - 60, cluster_supported=False)
    db.gene(3)
    db.model(40, 3, [(90000, 91000)])
    handle = db.load(tmp_path)
    try:
        capfd.readouterr()
        assert q.post_split_annotated_forms(handle, known_end_max_extension=0) == 2
        lines = post_lines(capfd.readouterr().err)
        assert lines[-2:] == [
            "[Post] After the split, reads starting more than 100 bp inside every start of their model no longer "
            "end-validated: 0",
            "[Post] Annotated forms kept beside read-derived ends (>= 3 reads within 50 bp of the annotated end): "
            "2 records split"]
        # New ids 51 and 52 above the counter, in ascending transcript order;
        # the variants hold every read that left the annotated start.
        prefix = str(tmp_path / "h")
        assert hyperedge_counts(handle, prefix, write_whitelist(tmp_path / "a", [(1, 51)])) == {1: 5}
        assert hyperedge_counts(handle, prefix, write_whitelist(tmp_path / "b", [(2, 52)])) == {2: 5}
        assert hyperedge_counts(handle, prefix, write_whitelist(tmp_path / "c", [(1, 11), (2, 12)])) == {1: 5, 2: 5}
        # A second call examines the database as the first left it.
        assert q.post_split_annotated_forms(handle, known_end_max_extension=0) == 0
        # The variant is a compatible end variant of its annotated record:
        # reclaiming it hands its reads back.
        wl = write_whitelist(tmp_path / "r", [(1, 51)])
        assert q.post_reclaim_annotated_records(handle, wl) == 1
        with open(wl, encoding="utf-8") as f:
            assert f.read() == "1,11\n"
        assert hyperedge_counts(handle, prefix, wl) == {1: 10}
    finally:
        q.post_free_db(handle)


def reclaim_db():
    db = RunDb()
    for gene in (1, 2, 3, 5):
        db.gene(gene)
    db.model(11, 1, EXONS, known=True)
    db.read(11, 1, FIVE, THREE, count=2)
    db.model(21, 5, EXONS)  # a variant credited to another gene
    db.read(21, 5, FIVE - 80, THREE, count=7)
    db.model(22, 1, EXONS)
    db.read(22, 1, FIVE - 90, THREE, count=7)
    db.variant(21, 11)
    db.variant(22, 11)
    db.model(31, 2, EXONS, known=True)
    db.model(41, 2, EXONS)
    db.variant(41, 31, compatible=False)
    db.model(51, 1, EXONS)
    db.variant(51, 999)  # parent without a record
    for tid in (61, 62):
        db.model(tid, 3, EXONS)
    db.variant(61, 62)  # passes beside its parent
    return db


WHITELIST = [(1, 22), (3, 62), (1, 21), (2, 41), (1, 51), (9, 777), (3, 61)]


def test_reclaim(tmp_path, capfd):
    handle = reclaim_db().load(tmp_path)
    try:
        wl = write_whitelist(tmp_path / "wl.csv", WHITELIST)
        capfd.readouterr()
        assert q.post_reclaim_annotated_records(handle, wl) == 1
        lines = post_lines(capfd.readouterr().err)
        assert lines == [
            "[Post] After the reclaim, reads starting more than 100 bp inside every start of their model no longer "
            "end-validated: 0",
            "[Post] Annotated records reported in place of their only passing, compatible end variant: 1; end "
            "variants reported as isoforms of their own, their annotated transcript not passing: 1"]
        with open(wl, encoding="utf-8") as f:
            assert f.read() == "0,777\n1,11\n1,22\n1,51\n2,41\n3,61\n3,62\n"
        # The reads of 21 (7/7 with 22, the smaller id) moved to 11 and its gene.
        counts = hyperedge_counts(handle, str(tmp_path / "h"), write_whitelist(tmp_path / "p", [(1, 11)]))
        assert counts == {1: 9}
        # Nothing left to reclaim; the whitelist is rewritten sorted all the same.
        write_whitelist(wl, [(3, 62), (1, 22), (1, 11)])
        assert q.post_reclaim_annotated_records(handle, wl) == 0
        with open(wl, encoding="utf-8") as f:
            assert f.read() == "1,11\n1,22\n3,62\n"
    finally:
        q.post_free_db(handle)


def test_reclaim_without_end_variants(tmp_path, capfd):
    db = RunDb()
    db.gene(1)
    db.model(11, 1, EXONS, known=True)
    handle = db.load(tmp_path)
    try:
        capfd.readouterr()
        missing = str(tmp_path / "absent.csv")
        assert q.post_reclaim_annotated_records(handle, missing) == 0
        assert not os.path.exists(missing)
        unsorted = write_whitelist(tmp_path / "wl.csv", [(1, 12), (1, 11)])
        assert q.post_reclaim_annotated_records(handle, unsorted) == 0
        with open(unsorted, encoding="utf-8") as f:
            assert f.read() == "1,12\n1,11\n"
        assert post_lines(capfd.readouterr().err) == [
            "[Post] No end-variant table in this run database: annotated IDs are not reclaimed"] * 2
    finally:
        q.post_free_db(handle)
    handle = reclaim_db().load(tmp_path / "v")
    try:
        with pytest.raises(RuntimeError, match=r"^IO error: "):
            q.post_reclaim_annotated_records(handle, str(tmp_path / "absent.csv"))
        with pytest.raises(TypeError, match="whitelist_file"):
            q.post_reclaim_annotated_records(handle, None)
    finally:
        q.post_free_db(handle)


RECLAIM_SCRIPT = """
import os, resource, signal, sys
import quilvane_core as q
annot, results, wl, limited = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
handle = q.post_load_db(annot, results)
if limited:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (8, hard))
    try:
        q.post_reclaim_annotated_records(handle, wl)
        print("no error")
    except RuntimeError as error:
        print("failed:", str(error).split(":")[0])
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    print(sorted(os.listdir(os.path.dirname(wl))))
    sys.stdout.flush()
print("reclaimed", q.post_reclaim_annotated_records(handle, wl))
"""


def test_failed_whitelist_write_changes_nothing(tmp_path):
    annot, results = reclaim_db().write(tmp_path)

    def run(directory, limited):
        os.makedirs(directory)
        wl = write_whitelist(os.path.join(directory, "wl.csv"), WHITELIST)
        done = subprocess.run([sys.executable, "-c", RECLAIM_SCRIPT, annot, results, wl, limited],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        with open(wl, encoding="utf-8") as f:
            return done.stdout, f.read(), post_lines(done.stderr)

    fresh_out, fresh_wl, fresh_lines = run(str(tmp_path / "fresh"), "0")
    out, whitelist, lines = run(str(tmp_path / "limited"), "1")
    first, listing, last = out.splitlines()
    assert first == "failed: IO error"
    assert listing == "['wl.csv']"  # the old whitelist, no temporary file
    # The retry on the same handle matches a call on a fresh handle.
    assert last == fresh_out.strip() == "reclaimed 1"
    assert whitelist == fresh_wl
    assert lines[-2:] == fresh_lines[-2:]


ROAD_SCRIPT = """
import sys
import quilvane_core as q
annot, results, out = sys.argv[1], sys.argv[2], sys.argv[3]
handle = q.post_load_db(annot, results)
print(q.post_split_annotated_forms(handle, known_end_max_extension=0))
with open(out + "/wl.csv", "w") as f:
    f.write("1,13\\n1,21\\n1,22\\n2,41\\n")
print(q.post_reclaim_annotated_records(handle, out + "/wl.csv"))
print(q.post_hypergraph(handle, out + "/road", out + "/wl.csv", 0.0)[1:])
q.post_free_db(handle)
"""


def test_road_is_deterministic(tmp_path):
    db = reclaim_db()
    db.model(13, 1, [(FIVE, 1200), (1500, 1600), (2000, THREE)], known=True)
    db.read(13, 1, FIVE, THREE, count=3)
    db.read(13, 1, FIVE - 70, THREE, count=3, tss_site=FIVE - 70)
    annot, results = db.write(tmp_path)
    outputs = []
    for k in range(2):
        out = tmp_path / f"run{k}"
        out.mkdir()
        done = subprocess.run([sys.executable, "-c", ROAD_SCRIPT, annot, results, str(out)], capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        files = {name: (out / name).read_bytes() for name in sorted(os.listdir(out))}
        outputs.append((done.stdout, files))
    assert outputs[0] == outputs[1]
    assert outputs[0][0].splitlines()[:2] == ["1", "1"]
    assert set(outputs[0][1]) == {"wl.csv", "road_quilvane_hypergraph.tsv", "road_quilvane_coordination.tsv"}


def test_split_filter_reclaim_on_one_handle(tmp_path, monkeypatch):
    """The filter sees a split's end variants as annotated records with their
    own reads: at min_count 6 they pass with 5 reads while a novel model with
    5 reads does not; the reclaim then reads the filter's whitelist."""
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "")
    db = RunDb()
    db.counters = {"genes": 3, "transcripts": 50}
    for gene, tid in ((1, 11), (2, 12)):
        db.gene(gene)
        db.model(tid, gene, [(lo + gene * 10000, hi + gene * 10000) for lo, hi in EXONS], known=True)
        five = FIVE + gene * 10000
        db.read(tid, gene, five, THREE + gene * 10000, count=5)
        db.read(tid, gene, five - 60, THREE + gene * 10000, count=5, tss_site=five - 60)
    db.gene(3)
    db.model(40, 3, [(90000, 91000), (92000, 93000)])
    db.read(40, 3, 90000, 93000, count=5)
    handle = db.load(tmp_path)
    try:
        assert q.post_split_annotated_forms(handle, known_end_max_extension=0) == 2
        whitelist = q.post_filter(handle, str(tmp_path / "wl.txt"), min_count=6)
        with open(whitelist, encoding="utf-8") as f:
            assert f.read() == "1,11\n1,51\n2,12\n2,52\n"
        with open(whitelist + ".decisions.tsv", encoding="utf-8") as f:
            rows = {row[0]: row for row in (line.rstrip("\n").split("\t") for line in f)}
        assert [rows[t][2] for t in ("11", "51", "12", "52", "40")] == ["5"] * 5
        assert rows["51"][-1] == rows["52"][-1] == "pass"
        assert rows["40"][-1] == "reject_depth_or_dataset_support"
        # Both annotated records pass beside their variants: nothing to reclaim,
        # and the whitelist comes back sorted as the filter wrote it.
        assert q.post_reclaim_annotated_records(handle, whitelist) == 0
        with open(whitelist, encoding="utf-8") as f:
            assert f.read() == "1,11\n1,51\n2,12\n2,52\n"
    finally:
        q.post_free_db(handle)
