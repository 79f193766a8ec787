"""What `make build` runs: a first build shows its progress, a later one
stays quiet."""
import os
import shutil
import subprocess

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
