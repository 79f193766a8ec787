"""Results inside another run's results: a run into `res/inner` and a run
into `res` never interleave, so that neither loses what the other wrote nor
leaves it aside."""
import json
import os
import subprocess
import sys
import time

from side_outputs_helpers import RUN_CHILD, full_config, setup  # noqa: F401 (setup is a fixture)
from test_run_outputs_among_other_users import PAUSE_AFTER_MAKING_SHIM, compiled_shim, paused_run


def test_a_run_into_the_outer_results_waits_for_a_run_into_results_inside_them(setup, tmp_path):
    # The inner run is held once it has made its staging directory inside
    # the outer results; a run into the outer results meanwhile waits for it
    # rather than swapping the folder the inner run is building in.
    shims = tmp_path / "shim"
    shims.mkdir()
    shim = compiled_shim(shims, PAUSE_AFTER_MAKING_SHIM)
    res = tmp_path / "work" / "res"
    inner = res / "inner"
    # (Without the junction stage, whose side files beside the inner results
    # would have the inner run lock their folder anyway.)
    config = dict(full_config(setup), junction_hmm=False)
    outer_run = [sys.executable, "-c", RUN_CHILD, setup["annot"], str(res), setup["first"], json.dumps(config)]
    subprocess.run(outer_run, check=True, capture_output=True, timeout=300)
    with paused_run(shims, shim, setup["annot"], str(inner), setup["second"], config,
                    PAUSE_AFTER_MAKING=".inner.build-") as resume:
        outer = subprocess.Popen(outer_run, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # Given the time a whole run takes, unless it waits.
            deadline = time.monotonic() + 8
            while outer.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            code, out, err = resume()
            outer_out, outer_err = outer.communicate(timeout=300)
        finally:
            if outer.poll() is None:
                outer.kill()
                outer.wait()
    assert code == 0 and "RUN FINISHED" in out, err[-3000:]
    assert outer.returncode == 0 and "RUN FINISHED" in outer_out, outer_err[-3000:]
    for results in (res, inner):
        assert (results / "observed.parquet").is_file(), sorted(os.listdir(results))
    assert (res / "inner_TSS_TES_Clusters" / "tss_tes_clusters.parquet").is_file()
    for folder in (tmp_path / "work", res):
        assert not [name for name in os.listdir(folder) if ".build-" in name or ".old-" in name], \
            sorted(os.listdir(folder))
