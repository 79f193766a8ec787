"""Mount points and a full disk, in a mount namespace of their own: results,
an output directory or a cluster directory that is a mount point is refused
before any work, and a full volume (or, where nothing can be mounted, a
file-size limit) is named by the folder written to and the system's reason,
leaving nothing of the run or the index build but the lock files beside their
folders."""
import json
import os
import subprocess
import sys

import pytest

from side_outputs_helpers import outcomes_in_mount_namespace, setup  # noqa: F401 (a fixture)


MOUNT_CHILD = """
import json, os, subprocess, sys
import quilvane_core as q
annot, gtf, bam, fasta, work = sys.argv[1:6]
volume = os.path.join(work, "volume")
os.makedirs(volume)
def mount(size):
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", volume], check=True)
try:
    mount("16k")
except Exception as error:
    print("NO MOUNT " + str(error))
    sys.exit(0)
config = {"approx_chain_tolerance": 0, "clustering": True, "genome_fasta": fasta}
def listing():
    out = []
    for root, dirs, files in os.walk(volume):
        out += [os.path.relpath(os.path.join(root, name), volume) for name in dirs + files]
    return sorted(out)
def attempt(call):
    try:
        call()
        return None
    except RuntimeError as error:
        return str(error)
outcomes = {}
with open(os.path.join(volume, "earlier.txt"), "w") as handle:
    handle.write("earlier")
before = listing()
outcomes["results"] = attempt(lambda: q.QuilvaneEngine(annot, config, volume).run([(bam, "d1")]))
outcomes["output"] = attempt(lambda: q.init_from_gtf(gtf, "b", "n", volume))
# The volume bound where the cluster directory of results "plain" goes.
os.makedirs(os.path.join(work, "plain_TSS_TES_Clusters"))
subprocess.run(["mount", "--bind", volume, os.path.join(work, "plain_TSS_TES_Clusters")], check=True)
outcomes["clusters"] = attempt(lambda: q.QuilvaneEngine(annot, config, os.path.join(work, "plain")).run([(bam, "d1")]))
outcomes["plain"] = os.path.exists(os.path.join(work, "plain"))
subprocess.run(["umount", os.path.join(work, "plain_TSS_TES_Clusters")], check=True)
outcomes["unchanged"] = listing() == before
# A folder inside the volume, which fills up.
outcomes["full"] = attempt(lambda: q.QuilvaneEngine(annot, config, os.path.join(volume, "res")).run([(bam, "d1")]))
outcomes["full_index"] = attempt(lambda: q.init_from_gtf(gtf, "b", "n", os.path.join(volume, "annot")))
outcomes["left"] = listing()
print("OUTCOMES " + json.dumps(outcomes))
"""


def test_mount_points_are_refused_and_a_full_disk_is_named(setup, tmp_path):
    gtf = os.path.join(os.path.dirname(setup["annot"]), "genome.gtf")
    outcomes = outcomes_in_mount_namespace(MOUNT_CHILD, setup["annot"], gtf, setup["first"], setup["fasta"],
                                           str(tmp_path))
    volume = os.path.join(str(tmp_path), "volume")
    tail = "is a mount point, which cannot be replaced as a whole: use a folder inside it"
    assert outcomes["results"] == f"Configuration error: the results directory {volume} {tail}"
    assert outcomes["output"] == f"Configuration error: the output directory {volume} {tail}"
    assert outcomes["clusters"] == f"Configuration error: the cluster directory {tmp_path}/plain_TSS_TES_Clusters {tail}"
    assert outcomes["unchanged"] and not outcomes["plain"]
    # The full volume: named by the folder written to, with the system's reason.
    for key, folders in (("full", ("res/", "res_TSS_TES_Clusters/")), ("full_index", ("annot/",))):
        message = outcomes[key]
        assert message is not None and "No space left on device" in message, (key, message)
        assert any(os.path.join(volume, folder) in message for folder in folders), (key, message)
        assert ".build-" not in message, (key, message)
    # Nothing of the run or the index build: their folders go with their
    # lock files.
    assert set(outcomes["left"]) == {"earlier.txt"}, outcomes["left"]


# A file-size limit stands in for a full disk where nothing can be mounted.
FSIZE_CHILD = """
import json, resource, sys
import quilvane_core as q
annot, gtf, bam, out, which = sys.argv[1:6]
resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))
try:
    if which == "run":
        q.QuilvaneEngine(annot, {"approx_chain_tolerance": 0}, out).run([(bam, "d1")])
    else:
        q.init_from_gtf(gtf, "b", "n", out)
    print("OUTCOME null")
except RuntimeError as error:
    print("OUTCOME " + json.dumps(str(error)))
"""


@pytest.mark.parametrize("which", ["run", "init_from_gtf"])
def test_a_write_past_the_file_size_limit_names_the_folder_and_the_reason(setup, tmp_path, which):
    gtf = os.path.join(os.path.dirname(setup["annot"]), "genome.gtf")
    out = tmp_path / "out"
    child = subprocess.run([sys.executable, "-c", FSIZE_CHILD, setup["annot"], gtf, setup["first"], str(out), which],
                           capture_output=True, text=True, timeout=300)
    lines = [line for line in child.stdout.splitlines() if line.startswith("OUTCOME ")]
    assert lines, child.stderr[-3000:]
    message = json.loads(lines[-1][len("OUTCOME "):])
    assert message is not None and "File too large" in message, message
    assert f"{out}/" in message and ".build-" not in message, message
    if which == "run":
        assert not out.exists()
