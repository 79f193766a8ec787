"""A set-up killed while it fetches leaves its folder in third_party; the
next set-up removes it, and only it: a folder of the caller's merely named
like one (even holding a record of another folder's making) stays."""
import os
import shutil
import subprocess
import time

from test_build_setup import left_in_third_party, run_setup, setup_tree, stand_in_python

# The fetch writes part of the archive into the folder it is given, then the
# set-up is killed as it waits on the fetch.
KILLED_FETCH = ('shift 3; while [ "$1" != "-d" ]; do shift; done; echo part > "$2/mappy-2.30.tar.gz"; '
                'kill -KILL $PPID; exit 0')


def test_a_set_up_killed_at_its_fetch_leaves_nothing_after_the_next(tmp_path):
    tree = setup_tree(tmp_path)
    killed = run_setup(tree, stand_in_python(tmp_path, download=KILLED_FETCH))
    assert killed.returncode == -9, killed.stdout + killed.stderr
    [left] = left_in_third_party(tree)
    assert left.startswith(".fetch.")

    # Folders of the caller's named like a fetch's: a plain one, and one
    # holding a copy of the killed fetch's record (which names that folder).
    decoys = [tree / "third_party" / ".fetch.Decoy1", tree / "third_party" / ".fetch.Decoy2"]
    for decoy in decoys:
        decoy.mkdir(mode=0o700)
        (decoy / "mine.txt").write_text("mine")
    for record in (tree / "third_party" / left).glob(".*"):
        shutil.copy(record, decoys[1] / record.name)

    again = run_setup(tree, stand_in_python(tmp_path, download="exit 1"))
    assert again.returncode != 0
    assert "[deps] failed: pip could not fetch" in again.stderr, again.stderr
    assert left_in_third_party(tree) == [".fetch.Decoy1", ".fetch.Decoy2"]
    for decoy in decoys:
        assert (decoy / "mine.txt").read_text() == "mine"


def test_a_fetch_still_running_is_left_to_its_set_up(tmp_path):
    # Another set-up is fetching (its process alive): a set-up started
    # beside it leaves that folder alone.
    tree = setup_tree(tmp_path)
    gate = tmp_path / "gate"
    os.mkfifo(gate)
    hold = f'shift 3; while [ "$1" != "-d" ]; do shift; done; echo started > "$2/started"; cat "{gate}"; exit 1'
    first = subprocess.Popen(["bash", str(tree / "scripts" / "install_deps.sh")], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHON": stand_in_python(tmp_path, download=hold)})
    try:
        while not any((tree / "third_party" / name / "started").exists() for name in left_in_third_party(tree)):
            assert first.poll() is None, first.communicate()
            time.sleep(0.01)
        [fetching] = left_in_third_party(tree)
        other = tmp_path / "other"
        other.mkdir()
        beside = run_setup(tree, stand_in_python(other, download="exit 1"))
        assert beside.returncode != 0
        assert fetching in left_in_third_party(tree)
    finally:
        with open(gate, "w") as release:
            release.write("go\n")
        first.communicate(timeout=60)
    assert left_in_third_party(tree) == []
