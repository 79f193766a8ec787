"""What the tests of shared folders need: a stand-in for the C library built
from C source, and steps taken as another user."""
import contextlib
import os
import shutil
import subprocess
import tempfile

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


@contextlib.contextmanager
def shared_folders(prefix):
    """A folder in /tmp holding `root_only` (root's, 0700) and `theirs` (user
    nobody's), removed at the end."""
    base = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    try:
        os.chmod(base, 0o755)
        root_only = os.path.join(base, "root_only")
        os.mkdir(root_only, 0o700)
        theirs = os.path.join(base, "theirs")
        os.mkdir(theirs)
        os.chown(theirs, 65534, 65534)
        yield root_only, theirs
    finally:
        shutil.rmtree(base)


@contextlib.contextmanager
def sticky_folder(prefix, name="shared"):
    """A folder in /tmp (root's, 0755) holding `name`, which anyone may write
    and only an entry's owner may remove from, as /tmp itself; yields both,
    and removes them at the end."""
    base = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    try:
        os.chmod(base, 0o755)
        shared = os.path.join(base, name)
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        yield base, shared
    finally:
        shutil.rmtree(base)
