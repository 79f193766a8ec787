"""What `make build` runs: a first build shows its progress, a later one
stays quiet."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")
def test_first_build_shows_progress_and_later_ones_stay_quiet(tmp_path):
    def pip_line():
        done = subprocess.run(["make", "-n", "build", f"BUILD_DIR={tmp_path}", "PYTHON=python3"], cwd=ROOT,
                              capture_output=True, text=True, check=True)
        [line] = [line for line in done.stdout.splitlines() if " -m pip install " in line]
        return line.split()

    # pip hands on the build's output (CMake's configuration, ninja's
    # "[n/N]" steps) only when verbose; quiet it shows nothing for minutes.
    first = pip_line()
    assert "-v" in first and "-q" not in first, first
    (tmp_path / "CMakeCache.txt").write_text("")
    later = pip_line()
    assert "-q" in later and "-v" not in later, later


@pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")
def test_the_first_build_announces_no_step_count_that_goes_stale(tmp_path):
    # A count written down is wrong as soon as a source file is added; the
    # build shows its own as it goes.
    done = subprocess.run(["make", "-n", "build", f"BUILD_DIR={tmp_path}", "PYTHON=python3"], cwd=ROOT,
                          capture_output=True, text=True, check=True)
    [announced] = [line for line in done.stdout.splitlines() if "[build] first build" in line]
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        first_build = re.search(r"The first build compiles.*?later ones", readme.read(), re.S).group(0)
    for text in (announced, first_build):
        assert not re.search(r"\d+\s+steps", text), text


@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("ninja") is None, reason="cmake or ninja missing")
def test_the_wheel_installs_the_pages_its_docstrings_name(tmp_path):
    # scikit-build-core installs the wheel's data folder at the environment's
    # prefix: the pages land in {sys.prefix}/share/doc/quilvane_core.
    import quilvane_core

    data = tmp_path / "data"
    subprocess.run(["cmake", "-S", ROOT, "-B", str(tmp_path / "build"), "-G", "Ninja", f"-DSKBUILD_DATA_DIR={data}",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--install", str(tmp_path / "build"), "--component", "docs"], check=True,
                   capture_output=True)
    docs = [quilvane_core.__doc__, quilvane_core.QuilvaneEngine.run.__doc__]
    docs += [getattr(quilvane_core, name).__doc__ for name in quilvane_core.__all__]
    named = {page for doc in docs for page in re.findall(r"docs/(\w+\.md)", doc)}
    assert "{sys.prefix}/share/doc/quilvane_core/" in quilvane_core.__doc__
    installed = data / "share" / "doc" / "quilvane_core"
    assert len(named) >= 4 and all((installed / page).is_file() for page in named), sorted(named)
    for page in named:
        with open(os.path.join(ROOT, "docs", page), encoding="utf-8") as source:
            assert (installed / page).read_text(encoding="utf-8") == source.read(), page


# The set-up script in a tree of its own, run with a stand-in for the Python
# it is given: `-m pip install` and the import check succeed at once, and
# `-m pip download` does what the case asks.
SETUP_SCRIPT = os.path.join(ROOT, "scripts", "install_deps.sh")


def setup_tree(tmp_path):
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(SETUP_SCRIPT, tree / "scripts")
    shutil.copy(os.path.join(ROOT, "requirements-dev.txt"), tree)
    return tree


def stand_in_python(tmp_path, download=None, install="exit 0", real_python=None):
    """A Python for the set-up: `download` is the shell run for `-m pip
    download`, or the download is handed to `real_python`."""
    if download is None:
        download = f'exec "{real_python}" "$@"'
    script = tmp_path / "python"
    script.write_text("#!/bin/bash\n"
                      'if [ "$1" = "-" ]; then cat >/dev/null; exit 0; fi\n'
                      f'if [ "$1 $2 $3" = "-m pip install" ]; then {install}; fi\n'
                      f'if [ "$1 $2 $3" = "-m pip download" ]; then {download}; exit 0; fi\n'
                      "exit 64\n")
    script.chmod(0o755)
    return str(script)


def run_setup(tree, python, env=None):
    return subprocess.run(["bash", str(tree / "scripts" / "install_deps.sh")], capture_output=True, text=True,
                          env={**os.environ, **(env or {}), "PYTHON": python})


def left_in_third_party(tree):
    return sorted(os.listdir(tree / "third_party")) if (tree / "third_party").exists() else []


@pytest.mark.parametrize("download, said", [
    # pip's own failure, e.g. a bare environment that cannot read the archive's metadata
    ("echo \"error: invalid command 'bdist_wheel'\" >&2; exit 1",
     "pip could not fetch the mappy 2.30 source archive"),
    ("exit 0", "pip left no mappy-2.30.tar.gz"),
    ('shift 3; while [ "$1" != "-d" ]; do shift; done; echo other > "$2/mappy-2.30.tar.gz"',
     "the mappy 2.30 source archive's SHA-256 is "),
])
def test_a_failed_fetch_says_what_failed_and_leaves_no_sources(tmp_path, download, said):
    tree = setup_tree(tmp_path)
    done = run_setup(tree, stand_in_python(tmp_path, download=download))
    assert done.returncode != 0
    assert f"[deps] failed: {said}" in done.stderr, done.stderr
    assert "sha256sum" not in done.stdout + done.stderr
    if "bdist_wheel" in download:
        assert "invalid command 'bdist_wheel'" in done.stdout + done.stderr
    assert "[deps] ready" not in done.stdout
    assert left_in_third_party(tree) == []


def test_ctrl_c_during_the_fetch_says_so_and_lets_pips_message_through(tmp_path):
    # Ctrl-C reaches the whole foreground group: pip (here a stand-in that
    # stops as pip does, with its message and status 1), its output's filter
    # and the set-up itself. The stand-in waits without starting a command
    # of its own: one started as Ctrl-C comes may take it for itself, and
    # the stand-in then, seeing it end well, waits on. The set-up takes
    # Ctrl-C as a terminal gives it, also where the tests run with it
    # ignored (started in the background by a shell without job control: a
    # shell cannot trap a signal ignored as it starts).
    tree = setup_tree(tmp_path)
    fetch = ('trap \'echo "ERROR: Operation cancelled by user" >&2; exit 1\' INT; '
             'shift 3; while [ "$1" != "-d" ]; do shift; done; echo started > "$2/started"; '
             'while true; do :; done')
    setup = subprocess.Popen(["bash", str(tree / "scripts" / "install_deps.sh")], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                             env={**os.environ, "PYTHON": stand_in_python(tmp_path, download=fetch)})
    try:
        while not any((tree / "third_party" / name / "started").exists() for name in left_in_third_party(tree)):
            assert setup.poll() is None, setup.communicate()
            time.sleep(0.01)
        os.killpg(setup.pid, signal.SIGINT)
        out, err = setup.communicate(timeout=60)
    finally:
        if setup.poll() is None:
            os.killpg(setup.pid, signal.SIGKILL)
            setup.communicate()
    assert setup.returncode == 130, out + err
    assert "ERROR: Operation cancelled by user" in out + err
    assert "[deps] interrupted: run the set-up again to finish it" in err, err
    assert "[deps] failed" not in err, err
    assert left_in_third_party(tree) == []


def test_a_failed_install_of_the_python_packages_stops_the_set_up(tmp_path):
    tree = setup_tree(tmp_path)
    python = stand_in_python(tmp_path, install='echo "No matching distribution found for pyarrow==26.*"; exit 1',
                             download="exit 1")
    done = run_setup(tree, python)
    assert done.returncode != 0
    assert "[deps] failed: pip could not install requirements-dev.txt" in done.stderr, done.stderr
    assert "No matching distribution found" in done.stdout
    assert "fetching the mappy" not in done.stdout


def test_an_incomplete_copy_of_the_sources_is_named_not_built_on(tmp_path):
    tree = setup_tree(tmp_path)
    (tree / "third_party" / "mappy-2.30").mkdir(parents=True)
    (tree / "third_party" / "mappy-2.30" / "main.c").write_text("")
    done = run_setup(tree, stand_in_python(tmp_path, download="exit 1"))
    assert done.returncode != 0
    assert "mappy-2.30 exists without minimap.h" in done.stderr, done.stderr


def test_the_sources_are_fetched_into_a_bare_environment_and_an_interrupted_unpack_leaves_none(tmp_path):
    # A new virtual environment without setuptools or wheel (as on newer
    # Pythons): its pip alone must fetch the archive. Needs the package index.
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    bare = str(venv / "bin" / "python")
    subprocess.run([bare, "-m", "pip", "uninstall", "-q", "-y", "setuptools", "wheel"], capture_output=True)
    assert subprocess.run([bare, "-c", "import setuptools"], capture_output=True).returncode != 0
    tree = setup_tree(tmp_path)
    python = stand_in_python(tmp_path, real_python=bare)

    # An unpack cut short (its tar stops after minimap.h) leaves nothing that
    # a later set-up would take for the sources.
    cut = tmp_path / "cut"
    cut.mkdir()
    (cut / "tar").write_text("#!/bin/bash\n"
                             'while [ "$1" != "-C" ]; do args+=("$1"); shift; done\n'
                             f'{shutil.which("tar")} "${{args[@]}}" -C "$2" mappy-2.30/minimap.h; exit 2\n')
    (cut / "tar").chmod(0o755)
    done = run_setup(tree, python, env={"PATH": f"{cut}:{os.environ['PATH']}"})
    assert done.returncode != 0
    assert "[deps] failed: could not unpack" in done.stderr, done.stdout + done.stderr
    assert left_in_third_party(tree) == []

    done = run_setup(tree, python)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "[deps] ready" in done.stdout
    assert left_in_third_party(tree) == ["mappy-2.30"]
    assert 'MM_VERSION "2.30-r1287"' in (tree / "third_party" / "mappy-2.30" / "minimap.h").read_text()
    assert (tree / "third_party" / "mappy-2.30" / "options.c").exists()
    # The sources are the caller's, also when the set-up runs as root (tar
    # would keep the archive's owner, an account of the machine it was made on).
    for path in [tree / "third_party" / "mappy-2.30", *(tree / "third_party" / "mappy-2.30").rglob("*")]:
        assert (path.lstat().st_uid, path.lstat().st_gid) == (os.getuid(), os.getgid()), path
