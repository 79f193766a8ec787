"""What the tests of shared folders need: a stand-in for the C library built
from C source, and steps taken as another user."""
import os
import shutil
import subprocess

import pytest

NOBODY = 65534


def compiled_shim(tmp_path, source):
    """Builds `source` into a shared library to preload; skips without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the stand-in")
    (tmp_path / "shim.c").write_text(source)
    shim = str(tmp_path / "shim.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", shim, str(tmp_path / "shim.c"), "-ldl"], check=True)
    return shim


def as_user(action, uid=NOBODY):
    """Runs `action` in a child process as user and group `uid`; fails the
    test where it raised."""
    child = os.fork()
    if child == 0:
        try:
            os.setgid(uid)
            os.setuid(uid)
            action()
            os._exit(0)
        except BaseException:
            os._exit(1)
    assert os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) == 0
