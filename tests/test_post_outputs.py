"""What the post steps write never destroys what they read or wrote before: an
output that is one of the call's inputs or a file of the run database is
refused before any work, a file that is not a whitelist is refused as one,
and a step that fails or is killed while writing leaves its earlier outputs
whole."""
import fcntl
import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import textwrap

import pytest

import quilvane_core as q
from report_helpers import append_rows, make_run
from test_hostile_input import snapshot
from test_post_prune_clusters import make_cluster_dir
from other_users import as_user, compiled_shim, sticky_folder

WHITELIST = "1,1\n1,2\n2,3\n"  # the run annotation's three transcripts


@pytest.fixture(scope="module")
def run_dirs(tmp_path_factory):
    return make_run(tmp_path_factory.mktemp("outputs_run"))


@pytest.fixture
def world(run_dirs, tmp_path, monkeypatch):
    """A copy of the run's two directories and a whitelist in tmp_path, the
    working directory."""
    annot, results = run_dirs
    shutil.copytree(annot, tmp_path / "annot")
    shutil.copytree(results, tmp_path / "results")
    (tmp_path / "wl.csv").write_text(WHITELIST)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def with_db(work):
    handle = q.post_load_db("annot", "results")
    try:
        return work(handle)
    finally:
        q.post_free_db(handle)


# ---------------------------------------------------------------------------
# Outputs that are inputs


def link(source, name):
    return lambda: os.link(source, name)


def symlink(source, name):
    return lambda: os.symlink(os.path.abspath(source), name)


def write(name, text):
    return lambda: open(name, "w").write(text)


def both(first, second):
    return lambda: (first(), second())


def clusters():
    """The run's cluster directory beside the results directory."""
    make_cluster_dir("results_TSS_TES_Clusters")


SAME_FILE = [
    # (case, set-up, call, "output", "input" it is)
    ("filter onto the observed table", None, lambda h: q.post_filter(h, "results/observed.parquet"),
     "results/observed.parquet", "results/observed.parquet"),
    ("filter onto its junction genome", write("g.fa", ">chr1\nACGT\n"),
     lambda h: q.post_filter(h, "g.fa", junction_genome="g.fa"), "g.fa", "g.fa"),
    ("filter onto an SJ table", write("sj.tab", "chr1\t1201\t1999\t1\t1\t0\t5\t0\t40\n"),
     lambda h: q.post_filter(h, "sj.tab", junction_sj_files=["wl.csv", "sj.tab"]), "sj.tab", "sj.tab"),
    ("filter onto its admission model", write("model.json", "{}"),
     lambda h: q.post_filter(h, "model.json", admission_model="model.json"), "model.json", "model.json"),
    ("filter side table hard-linked to the abundance table", link("results/abundance.parquet", "out.siblings.tsv"),
     lambda h: q.post_filter(h, "out"), "out.siblings.tsv", "results/abundance.parquet"),
    ("hyper fits onto the observed table", None, lambda h: q.post_hyper_fits(h, "results/observed.parquet"),
     "results/observed.parquet", "results/observed.parquet"),
    ("hyper fits companion linked to the annotation", symlink("annot/genes.parquet", "fits.classes.parquet"),
     lambda h: q.post_hyper_fits(h, "fits.parquet"), "fits.classes.parquet", "annot/genes.parquet"),
    ("summary linked to the counters", symlink("annot/counters.json", "p_quilvane_summary.tsv"),
     lambda h: q.post_summarize(h, "p"), "p_quilvane_summary.tsv", "annot/counters.json"),
    ("GTF onto its whitelist", write("p_quilvane.gtf", WHITELIST),
     lambda h: q.post_gtf(h, "p", "b", whitelist_file="p_quilvane.gtf"), "p_quilvane.gtf", "p_quilvane.gtf"),
    ("read annotations onto their whitelist", write("p_quilvane_read_annot_unsupported.tsv", WHITELIST),
     lambda h: q.post_read_annot(h, "p", "b", whitelist_file="./p_quilvane_read_annot_unsupported.tsv",
                                 split_unsupported=True),
     "p_quilvane_read_annot_unsupported.tsv", "./p_quilvane_read_annot_unsupported.tsv"),
    ("hypergraph onto its whitelist", write("p_quilvane_hypergraph.tsv", WHITELIST),
     lambda h: q.post_hypergraph(h, "p", "p_quilvane_hypergraph.tsv"), "p_quilvane_hypergraph.tsv",
     "p_quilvane_hypergraph.tsv"),
    ("abundance onto its whitelist, the hypergraph off", write("p_quilvane_abundance_filtered.tsv", WHITELIST),
     lambda h: q.post_abundance(h, "p", "b", whitelist_file="p_quilvane_abundance_filtered.tsv",
                                quant_hypergraph=False),
     "p_quilvane_abundance_filtered.tsv", "p_quilvane_abundance_filtered.tsv"),
    ("abundance onto the siblings table it reads", both(write("wl.csv.siblings.tsv", "transcript_ID\n"),
                                                        link("wl.csv.siblings.tsv",
                                                             "p_quilvane_abundance_filtered.tsv")),
     lambda h: q.post_abundance(h, "p", "b", whitelist_file="wl.csv"), "p_quilvane_abundance_filtered.tsv",
     "wl.csv.siblings.tsv"),
    ("abundance rewriting the run's abundance table as a whitelist", None,
     lambda h: q.post_abundance(h, "p", "b", whitelist_file="results/abundance.parquet"),
     "results/abundance.parquet", "results/abundance.parquet"),
    ("fusions onto the genome", write("p_quilvane_fusions.bedpe", ">chr1\nACGT\n"),
     lambda h: q.post_fusions(h, "p", genome_fasta="p_quilvane_fusions.bedpe"), "p_quilvane_fusions.bedpe",
     "p_quilvane_fusions.bedpe"),
    ("reclaim rewriting the observed table as a whitelist", None,
     lambda h: q.post_reclaim_annotated_records(h, "results/observed.parquet"), "results/observed.parquet",
     "results/observed.parquet"),
    ("filter onto the run's cluster table", clusters,
     lambda h: q.post_filter(h, "results_TSS_TES_Clusters/tss_tes_clusters.parquet"),
     "results_TSS_TES_Clusters/tss_tes_clusters.parquet", "results_TSS_TES_Clusters/tss_tes_clusters.parquet"),
    ("GTF linked to a group BED of the cluster directory",
     both(clusters, symlink("results_TSS_TES_Clusters/sample/a_tss.bed", "p_quilvane.gtf")),
     lambda h: q.post_gtf(h, "p", "b"), "p_quilvane.gtf", "results_TSS_TES_Clusters/sample/a_tss.bed"),
]


@pytest.mark.parametrize("case, prepare, call, output, source", SAME_FILE, ids=[c[0] for c in SAME_FILE])
def test_an_output_that_is_an_input_is_refused_before_any_work(world, case, prepare, call, output, source):
    if prepare is not None:
        prepare()
    before = snapshot(world)
    with pytest.raises(RuntimeError) as raised:
        with_db(call)
    message = str(raised.value)
    assert message.startswith("Configuration error: the output"), message
    assert f"is the same file as the input {source}" in message, message
    if output:
        assert message.startswith(f"Configuration error: the output {output} is"), message
    assert snapshot(world) == before


def test_two_outputs_on_one_file_are_refused_and_outputs_beside_inputs_are_not(world):
    # With the hypergraph on, the whitelist may be rewritten: an input and an
    # output at once, named by its role.
    (world / "p_quilvane_abundance_filtered.tsv").write_text(WHITELIST)
    before = snapshot(world)
    with pytest.raises(RuntimeError, match="^Configuration error: the output table p_quilvane_abundance_filtered.tsv "
                                           "is the same file as the input whitelist "
                                           "p_quilvane_abundance_filtered.tsv$"):
        with_db(lambda h: q.post_abundance(h, "p", "b", whitelist_file="p_quilvane_abundance_filtered.tsv"))
    assert snapshot(world) == before
    # Two outputs of other roles on one file still name both.
    (world / "wl2.csv").write_text(WHITELIST)
    os.link("p_quilvane_abundance_filtered.tsv", "wl2.csv.unread.tsv")
    with pytest.raises(RuntimeError, match="the outputs p_quilvane_abundance_filtered.tsv and wl2.csv.unread.tsv "
                                           "are the same file"):
        with_db(lambda h: q.post_abundance(h, "p", "b", whitelist_file="wl2.csv"))
    os.unlink("wl2.csv.unread.tsv")
    os.unlink("wl2.csv")
    # New files in the results directory and a link to a device, which takes
    # any number of writers, are written; the link stays a link.
    os.symlink("/dev/null", "s_quilvane_summary.tsv")
    with_db(lambda h: (q.post_summarize(h, "s"), q.post_filter(h, "results/whitelist.csv")))
    assert (world / "results" / "whitelist.csv").exists()
    assert os.path.islink("s_quilvane_summary.tsv")


BLOCKED = [
    # (case, set-up, call, message): refused before any work, the earlier
    # whitelist untouched.
    ("a side table that is a directory", lambda: os.mkdir("wl.txt.siblings.tsv"),
     lambda h: q.post_filter(h, "wl.txt"), "Configuration error: the output wl.txt.siblings.tsv is a directory"),
    ("a fits table that is a link to a directory", lambda: (os.mkdir("d"), os.symlink("d", "f.models.parquet")),
     lambda h: q.post_hyper_fits(h, "f.parquet"), "Configuration error: the output f.models.parquet is a directory"),
    ("a whitelist in a missing folder", None, lambda h: q.post_filter(h, "out/whitelist.csv"),
     "IO error: out: No such file or directory (the folder of the output out/whitelist.csv)"),
    ("a GTF in a folder that is a file", write("out", "x"), lambda h: q.post_gtf(h, "out/p", "b"),
     "IO error: out: Not a directory (the folder of the output out/p_quilvane.gtf)"),
]


@pytest.mark.parametrize("case, prepare, call, message", BLOCKED, ids=[c[0] for c in BLOCKED])
def test_an_output_that_cannot_be_put_in_place_is_refused_before_any_work(world, case, prepare, call, message):
    (world / "wl.txt").write_text("earlier\n")
    if prepare is not None:
        prepare()
    before = snapshot(world)
    with pytest.raises(RuntimeError) as raised:
        with_db(call)
    assert str(raised.value) == message
    assert snapshot(world) == before


# ---------------------------------------------------------------------------
# Replacing outputs

FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_IMMUTABLE_FL = 0x80086601, 0x40086602, 0x10


def set_immutable(path, on):
    """Marks a file immutable: no rename may replace it, not even root's."""
    fd = os.open(path, os.O_RDONLY)
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("i", 0)))[0]
        flags = flags | FS_IMMUTABLE_FL if on else flags & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", flags))
    finally:
        os.close(fd)


def modes(directory, names):
    return {name: stat.S_IMODE(os.stat(directory / name).st_mode) for name in names}


def temporaries(directory):
    return sorted(name for name in snapshot(directory) if ".tmp." in name)


MULTI_OUTPUT_STEPS = [
    # (step, call, the file it renames last)
    ("post_hyper_fits", lambda h: q.post_hyper_fits(h, "fits.parquet"), "fits.models.parquet"),
    ("post_read_annot", lambda h: q.post_read_annot(h, "p", "b", whitelist_file="wl.csv", split_unsupported=True),
     "p_quilvane_read_annot.parquet"),
    ("post_filter", lambda h: q.post_filter(h, "out.csv", min_count=1, start_model=True), "out.csv.siblings.tsv"),
]


@pytest.mark.parametrize("step, call, last", MULTI_OUTPUT_STEPS, ids=[c[0] for c in MULTI_OUTPUT_STEPS])
def test_a_rename_failing_at_the_last_file_leaves_the_whole_earlier_set(world, monkeypatch, step, call, last):
    monkeypatch.setenv("QUILVANE_FILTER_TRACE", "1")
    before = snapshot(world)
    with_db(call)
    after = snapshot(world)
    outputs = sorted(name for name in after if before.get(name) != after[name])
    assert last in outputs and len(outputs) > 1, outputs
    for name in outputs:
        (world / name).write_text(f"earlier {name}\n")
    os.chmod(world / outputs[0], 0o440)
    earlier, earlier_modes = snapshot(world), modes(world, outputs)
    try:
        set_immutable(world / last, True)
    except OSError as error:
        pytest.skip(f"no immutable files here: {error}")
    try:
        with pytest.raises(RuntimeError, match=f"^IO error: {last}: Operation not permitted"):
            with_db(call)
    finally:
        set_immutable(world / last, False)
    assert snapshot(world) == earlier
    assert modes(world, outputs) == earlier_modes
    # Once the rename can happen the whole new set is in place; every file
    # keeps the permission bits of the one it replaced.
    with_db(call)
    final = snapshot(world)
    assert {name: final[name] for name in outputs} == {name: after[name] for name in outputs}
    assert modes(world, outputs) == earlier_modes
    assert not temporaries(world)


def test_an_output_is_replaced_by_a_new_file(world):
    # A read-only output keeps its bits; a hard link to it keeps the earlier
    # bytes.
    with_db(lambda h: q.post_gtf(h, "p", "b"))
    new = (world / "p_quilvane.gtf").read_bytes()
    (world / "p_quilvane.gtf").write_text("earlier\n")
    os.chmod("p_quilvane.gtf", 0o440)
    os.link("p_quilvane.gtf", "kept.gtf")
    with_db(lambda h: q.post_gtf(h, "p", "b"))
    assert (world / "p_quilvane.gtf").read_bytes() == new
    assert (world / "kept.gtf").read_text() == "earlier\n"
    assert modes(world, ["p_quilvane.gtf"]) == {"p_quilvane.gtf": 0o440}
    # A name of 255 bytes, the longest one a folder holds, has temporary
    # names within that limit.
    long_prefix = "p" * 242
    with_db(lambda h: q.post_gtf(h, long_prefix, "b"))
    assert (world / f"{long_prefix}_quilvane.gtf").read_bytes() == new
    assert not temporaries(world)


# ---------------------------------------------------------------------------
# Files that are not whitelists

WHITELIST_READERS = [
    ("post_abundance", lambda h, w: q.post_abundance(h, "p", "b", whitelist_file=w)),
    ("post_gtf", lambda h, w: q.post_gtf(h, "p", "b", whitelist_file=w)),
    ("post_read_annot", lambda h, w: q.post_read_annot(h, "p", "b", whitelist_file=w)),
    ("post_hypergraph", lambda h, w: q.post_hypergraph(h, "p", w)),
    ("post_prune_clusters", lambda h, w: q.post_prune_clusters(h, w)),
    ("post_reclaim_annotated_records", lambda h, w: q.post_reclaim_annotated_records(h, w)),
]

GTF_TEXT = ('chr1\tsrc\texon\t1000\t1200\t.\t+\t.\tgene_id "GA"; transcript_id "TA1";\n'
            "# a comment, then a blank line\n\nname,transcript_id\nG1,T1\n")


@pytest.mark.parametrize("step, call", WHITELIST_READERS, ids=[c[0] for c in WHITELIST_READERS])
def test_a_file_without_a_whitelist_line_is_refused_as_a_whitelist(world, step, call):
    # The reclaim reads its whitelist only when the run has end variants.
    append_rows(world / "results", "end_variants.parquet", [{"transcript_id": 2, "parent_id": 1, "compatible": True}])
    (world / "annotation.gtf").write_text(GTF_TEXT)
    before = snapshot(world)
    with pytest.raises(RuntimeError, match="annotation.gtf: no line of the form gene,transcript"):
        with_db(lambda h: call(h, "annotation.gtf"))
    assert snapshot(world) == before
    # An empty file is an empty whitelist, and so is one of column names
    # alone; one good line among others is enough.
    (world / "empty.csv").write_text("")
    (world / "header.csv").write_text("gene_id,transcript_id\n\n")
    (world / "one.csv").write_text(GTF_TEXT + "1,2\n")
    with_db(lambda h: (call(h, "empty.csv"), call(h, "header.csv"), call(h, "one.csv")))
    if step == "post_gtf":
        assert "\ttranscript\t" in open("p_quilvane.gtf").read()
        with_db(lambda h: call(h, "empty.csv"))
        assert "\ttranscript\t" not in open("p_quilvane.gtf").read()


# ---------------------------------------------------------------------------
# Failed and killed writes

CHILD = """
import json, os, resource, signal, sys
os.chdir(sys.argv[1])
limit, mode = int(sys.argv[2]), sys.argv[3]
import quilvane_core as q
h = q.post_load_db("annot", "results")
if limit:
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    # "error": a write past the limit fails with EFBIG (the interpreter
    # ignores SIGXFSZ); "kill": SIGXFSZ ends the process in that write.
    if mode == "kill":
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
{code}
    outcome = {{"type": None, "message": None}}
except BaseException as error:
    outcome = {{"type": type(error).__name__, "message": str(error)}}
print("OUTCOME " + json.dumps(outcome))
"""

WRITING_STEPS = [
    # (step, call, environment)
    ("post_abundance", 'q.post_abundance(h, "p", "b", whitelist_file="wl.csv")', {}),
    ("post_gtf", 'q.post_gtf(h, "p", "b", whitelist_file="wl.csv")', {}),
    ("post_read_annot", 'q.post_read_annot(h, "p", "b", whitelist_file="wl.csv", split_unsupported=True)', {}),
    ("post_summarize", 'q.post_summarize(h, "p")', {}),
    ("post_hypergraph", 'q.post_hypergraph(h, "p", "wl.csv", min_reads=1.0)', {}),
    ("post_fusions", 'q.post_fusions(h, "p")', {}),
    ("post_hyper_fits", 'q.post_hyper_fits(h, "fits.parquet")', {}),
    ("post_filter with its side tables", 'q.post_filter(h, "out.csv", min_count=1, start_model=True)',
     {"QUILVANE_FILTER_TRACE": "1"}),
    ("post_filter with its admission ledger", 'q.post_filter(h, "out.csv", min_count=1)',
     {"QUILVANE_ADMISSION_DUMP": "ledger.tsv"}),
    # Rewrites the run's cluster files in place.
    ("post_prune_clusters", 'q.post_prune_clusters(h, "wl.csv")', {}),
]


def run_child(directory, code, environment, limit=0, mode="error"):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **environment)
    code = textwrap.indent(code, "    ")
    return subprocess.run([sys.executable, "-c", CHILD.format(code=code), str(directory), str(limit), mode],
                          capture_output=True, text=True, timeout=300, env=env)


def outcome_of(child):
    lines = [line for line in child.stdout.splitlines() if line.startswith("OUTCOME ")]
    assert lines, child.stderr[-3000:]
    return json.loads(lines[-1][len("OUTCOME "):])


@pytest.mark.parametrize("mode", ["error", "kill"])
@pytest.mark.parametrize("step, code, environment", WRITING_STEPS, ids=[s[0] for s in WRITING_STEPS])
def test_a_failed_or_killed_write_leaves_the_earlier_outputs_whole(world, step, code, environment, mode):
    clusters()
    # A first call shows which files the step writes and how large they grow.
    before = snapshot(world)
    unpruned = {name: (world / name).read_bytes() for name in before if name.startswith("results_TSS_TES_Clusters")}
    first = run_child(world, code, environment)
    assert first.returncode == 0 and outcome_of(first)["type"] is None, first.stderr[-3000:]
    after = snapshot(world)
    outputs = sorted(name for name in after if before.get(name) != after[name])
    assert environment.get("QUILVANE_ADMISSION_DUMP", outputs[0]) in outputs, outputs
    largest = max(os.path.getsize(world / name) for name in outputs)
    if step == "post_prune_clusters":
        # The earlier outputs: the files before pruning.
        assert outputs and set(outputs) <= set(unpruned), outputs
        for name in outputs:
            (world / name).write_bytes(unpruned[name])
    else:
        # The earlier outputs: distinct text in every file, so that any
        # output replaced by the second call shows.
        assert outputs and not set(outputs) & set(before), outputs
        for name in outputs:
            (world / name).write_text(f"earlier {name}\n")
    earlier = snapshot(world)

    second = run_child(world, code, environment, limit=largest - 1, mode=mode)
    if mode == "error":
        assert second.returncode == 0, second.stderr[-3000:]
        outcome = outcome_of(second)
        # The error names the file being written (Parquet tables by their temporary name).
        assert outcome["type"] == "RuntimeError", outcome
        assert any(f"{os.path.basename(name)}: " in outcome["message"]
                   or f"{os.path.basename(name)}.tmp." in outcome["message"] for name in outputs), outcome
        # ... and the system's reason; the read hypergraph's and the cluster
        # pruning's tables by their places.
        assert "File too large" in outcome["message"], outcome
        if step in ("post_hyper_fits", "post_prune_clusters"):
            assert ".tmp." not in outcome["message"], outcome
    else:
        assert second.returncode == -signal.SIGXFSZ, (second.returncode, second.stderr[-3000:])
    left = snapshot(world)
    assert {name: left.get(name) for name in earlier} == earlier
    # A failed step removes what it began; a killed one can only leave its
    # temporary files, beside the places they were meant for.
    extra = set(left) - set(earlier)
    if mode == "error":
        assert not extra, extra
    else:
        # (and its lock entry, which holds no one)
        assert all(".tmp." in name or os.path.basename(name).startswith(".quilvane.hold-") for name in extra), extra

    # Without the limit the whole new set replaces the earlier one, and the
    # killed step's temporary files are gone.
    third = run_child(world, code, environment)
    assert third.returncode == 0 and outcome_of(third)["type"] is None, third.stderr[-3000:]
    final = snapshot(world)
    assert {name: final[name] for name in outputs} == {name: after[name] for name in outputs}
    assert not temporaries(world)


# ---------------------------------------------------------------------------
# Another user's links

@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
@pytest.mark.parametrize("folder_kind", ["theirs", "sticky"])
def test_another_users_link_at_an_output_is_refused_and_nothing_is_written_through_it(world, folder_kind):
    # The user nobody plants the summary's name as a link: to a file only
    # root may write, and to a missing file in a folder only root may enter.
    import tempfile
    base = tempfile.mkdtemp(prefix="quilvane_links_", dir="/tmp")
    try:
        os.chmod(base, 0o755)
        root_only = os.path.join(base, "root_only")
        os.mkdir(root_only, 0o700)
        secret = os.path.join(root_only, "secret")
        with open(secret, "w") as out:
            out.write("root's\n")
        shared = os.path.join(base, "shared")
        os.mkdir(shared)
        if folder_kind == "theirs":
            os.chown(shared, 65534, 65534)
        else:
            os.chmod(shared, 0o1777)
        for prefix, pointed in (("o", secret), ("m", os.path.join(root_only, "made"))):
            name = os.path.join(shared, prefix + "_quilvane_summary.tsv")
            as_user(lambda: os.symlink(pointed, name))
            with pytest.raises(RuntimeError) as refused:
                with_db(lambda h: q.post_summarize(h, os.path.join(shared, prefix)))
            assert (f"{name}: a symbolic link of user nobody (uid 65534), another user, which is never followed: "
                    "only the caller's own links and root's are") in str(refused.value)
        with open(secret) as kept:
            assert kept.read() == "root's\n"
        assert sorted(os.listdir(root_only)) == ["secret"]
        assert sorted(os.listdir(shared)) == ["m_quilvane_summary.tsv", "o_quilvane_summary.tsv"]
    finally:
        shutil.rmtree(base)


# Stands in for a file system that sets the modes of new folders itself, as
# FAT and CIFS mounts do (0755 here).
FORCED_FOLDER_MODE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

int mkdirat(int folder, const char* name, mode_t mode) {
  int (*real)(int, const char*, mode_t) = (int (*)(int, const char*, mode_t))dlsym(RTLD_NEXT, "mkdirat");
  int made = real(folder, name, mode);
  if (made == 0) fchmodat(folder, name, 0755, 0);
  return made;
}
"""


def test_outputs_are_written_where_the_file_system_sets_the_modes_of_new_folders(world):
    # The folder a call stages its files in is its own and writable by no
    # one else, though others may read it there.
    (world / "stand-in").mkdir()
    shim = compiled_shim(world / "stand-in", FORCED_FOLDER_MODE_SHIM)
    code = textwrap.dedent("""
        import quilvane_core as q
        h = q.post_load_db("annot", "results")
        q.post_summarize(h, "p")
        q.post_filter(h, "filtered.csv")
        print("WRITTEN")
    """)
    env = dict(os.environ, LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim])))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert "WRITTEN" in done.stdout, done.stderr[-3000:]
    assert (world / "p_quilvane_summary.tsv").stat().st_size > 0
    assert (world / "filtered.csv").exists()
    assert not [name for name in os.listdir(world) if ".tmp." in name]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_another_users_pipe_at_an_output_fails_at_once_naming_it(world):
    # The user nobody makes a named pipe at the summary's name in a sticky
    # folder and never reads it: the step is refused at once, naming it.
    with sticky_folder("quilvane_pipes_", "sticky") as (_, shared):
        pipe = os.path.join(shared, "o_quilvane_summary.tsv")
        as_user(lambda: os.mkfifo(pipe, 0o666))
        code = textwrap.dedent(f"""
            import quilvane_core as q
            h = q.post_load_db("annot", "results")
            try:
                q.post_summarize(h, {os.path.join(shared, "o")!r})
                print("WRITTEN")
            except RuntimeError as error:
                print(error)
        """)
        try:
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail("the step waited on the pipe")
        assert f"{pipe}: a named pipe of user nobody (uid 65534), another user" in done.stdout, done.stderr[-3000:]
        assert os.listdir(shared) == ["o_quilvane_summary.tsv"]
