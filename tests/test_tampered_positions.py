"""Run databases whose read positions were tampered with (well typed, but at the
ends of the 64-bit range): the load refuses them, naming the column and row,
before any step reaches them. Under the sanitizer build (`make sanitize`)
these were the inputs that showed signed overflow in the steps; the steps'
arithmetic at those extremes is now fed directly by the C++ cases of
ExtremePositions. Each case runs in an interpreter of its own, with a
timeout, so that a fault ends the case and not the test run."""
import json
import os
import subprocess
import sys

import pytest

from filter_helpers import Run

INT64_MIN = -2**63
INT64_MAX = 2**63 - 1
NEAR = 3 * 2**61  # two of these overflow a 64-bit sum

KNOWN = [(1000, 1200), (2000, 2200), (3000, 3200)]

STEPS = """
import json, sys
import quilvane_core as q
annot, results, out = sys.argv[1:4]
try:
    handle = q.post_load_db(annot, results)
except RuntimeError as error:
    print("REFUSED " + json.dumps(str(error)))
    sys.exit(0)
steps = {
    "hyper_fits": lambda: q.post_hyper_fits(handle, out + "/fits.parquet"),
    "filter": lambda: q.post_filter(handle, out + "/wl.txt", min_count=0, quant_requires_end_support=True),
    "read_annot": lambda: q.post_read_annot(handle, out + "/reads", "b", split_unsupported=True),
    "gtf": lambda: q.post_gtf(handle, out + "/models", "b"),
    "abundance": lambda: q.post_abundance(handle, out + "/ab", "b"),
}
done = {}
for name, step in steps.items():
    try:
        step()
        done[name] = "ok"
    except RuntimeError as error:  # a clean refusal of the positions is fine too
        done[name] = str(error)
q.post_free_db(handle)
print("DONE " + json.dumps(done))
"""


def tampered_run(base, strand, reads):
    run = Run(base)
    run.model(1, 10, KNOWN, strand=strand)
    for fields in reads:
        run.read(1, dataset="a", introns=run.chains[1], **fields)
    return run.write()


CASES = {
    # name: (strand, reads, the column refused in row 0)
    # read classes average their reads' ends: sums of starts and ends near ±2^62
    "read ends summed beyond 2^63": ("+", [dict(start=NEAR, end=NEAR)] * 2, "start_pos"),
    "read ends summed below -2^63": ("+", [dict(start=-NEAR, end=-NEAR)] * 2, "start_pos"),
    # the inner-start check at load turns minus-strand positions around
    "minus-strand start at INT64_MIN": ("-", [dict(start=INT64_MIN, cluster_supported=True)] +
                                        [dict(cluster_supported=True)] * 3, "start_pos"),
    "minus-strand TSS at INT64_MIN": ("-", [dict(tss_site=INT64_MIN, cluster_supported=True)] +
                                      [dict(cluster_supported=True, start=1000)] * 3, "tss_site"),
    "derived sites spread over the whole range": ("+", [dict(start=INT64_MIN, cluster_supported=True)] * 3 +
                                                  [dict(start=INT64_MAX, cluster_supported=True)] * 3, "start_pos"),
    # the annotated model's TSS from its reads, far upstream of its start
    "TSS at INT64_MIN on an annotated model": ("+", [dict(tss_site=INT64_MIN, cluster_supported=True,
                                                          fraction_as=0.0)] * 3, "tss_site"),
    # quantification matches each read's ends with its model's and alternative ends
    "read 5' end at INT64_MIN against the model's start": ("+", [dict(start=INT64_MIN, cluster_supported=True)],
                                                           "start_pos"),
    "minus-strand read 3' end at INT64_MIN against the model's end": ("-", [dict(start=INT64_MIN,
                                                                                 cluster_supported=True)],
                                                                      "start_pos"),
    "alternative TSS at INT64_MIN against reads' 5' ends": ("+", [dict(tss_site=INT64_MIN, start=1100,
                                                                       cluster_supported=True, fraction_as=0.0)] * 3,
                                                            "tss_site"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_tampered_positions_refused_at_load(name, tmp_path):
    strand, reads, column = CASES[name]
    annot, results = tampered_run(tmp_path, strand, reads)
    out = tmp_path / "out"
    out.mkdir()
    child = subprocess.run([sys.executable, "-c", STEPS, annot, results, str(out)], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr[-4000:]
    lines = [line for line in child.stdout.splitlines() if line.startswith("REFUSED ")]
    assert lines, child.stdout[-4000:] + child.stderr[-4000:]
    message = json.loads(lines[-1][len("REFUSED "):])
    observed = os.path.join(results, "observed.parquet")
    assert message.startswith(f"Database integrity error: {observed}: column {column}, row 0: position "), message
