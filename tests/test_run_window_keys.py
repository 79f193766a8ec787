"""The window settings at the widest value their kind holds: each run gives
the results of a window as long as the chromosome, and ends."""
import json
import os
import subprocess
import sys

import pytest

from run_helpers import CHROMOSOMES, build_genome_annotation, make_genome, parquet_columns, write_bam, write_genome
from test_run_threads import varied_reads

INT64_MAX = 2**63 - 1
UINT32_MAX = 2**32 - 1
CHROMOSOME_LENGTH = max(length for _, length in CHROMOSOMES)

# (key, its kind's maximum, the settings that put its stage to work)
WINDOW_KEYS = [
    ("max_splice_dist", INT64_MAX, {}),
    ("splice_realign_window", INT64_MAX, {}),
    ("junction_hmm_window", INT64_MAX, {"junction_hmm": True}),
    ("sj_correction_window", INT64_MAX, {}),
    ("max_extended_snap", INT64_MAX, {}),
    ("junction_consensus_window", INT64_MAX, {}),
    ("novel_site_window", INT64_MAX, {"splice_scores": "scores"}),
    ("junction_indel_max", UINT32_MAX, {"junction_indel_min": 1}),
]

RUN = """
import json, sys
import quilvane_core
annot, out, config, bams = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
quilvane_core.QuilvaneEngine(annot, config, out).run([tuple(pair) for pair in bams])
"""


@pytest.fixture(scope="module")
def window_setup(tmp_path_factory):
    directory = tmp_path_factory.mktemp("windows")
    genome = make_genome()
    bam = write_bam(directory / "reads.bam", varied_reads(3, 1500), genome=genome)
    scores = directory / "scores.tsv"
    scores.write_text("chr1\t2100\t+\tD\t9\nchr2\t12600\t+\tA\t9\nchr2\t20400\t-\tD\t3\n")
    return {"annot": build_genome_annotation(directory), "fasta": write_genome(directory, genome), "bam": bam,
            "scores": str(scores)}


def run_outputs(setup, out, config):
    """Every table of the run's results directory, and its other files' bytes
    but the run's stamp, which differs from run to run."""
    # Windows of a few reads each, so that the windows' reach is put to work.
    env = {**os.environ, "QUILVANE_WINDOW_READS": "40"}
    done = subprocess.run([sys.executable, "-c", RUN, setup["annot"], str(out), json.dumps(config),
                           json.dumps([(setup["bam"], "d")])], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    tables = parquet_columns(out)
    for name in sorted(os.listdir(out)):
        if not name.endswith(".parquet") and name != "run_stamp" and os.path.isfile(os.path.join(out, name)):
            with open(os.path.join(out, name), "rb") as handle:
                tables[name] = handle.read()
    return tables


@pytest.mark.parametrize("with_genome", [False, True], ids=["no genome", "genome"])
@pytest.mark.parametrize("key, widest, stage", WINDOW_KEYS, ids=[key for key, _, _ in WINDOW_KEYS])
def test_a_window_as_wide_as_its_kind_holds_acts_as_the_chromosomes_length(window_setup, tmp_path, key, widest,
                                                                           stage, with_genome):
    config = {name: window_setup[value] if value == "scores" else value for name, value in stage.items()}
    if with_genome:
        config["genome_fasta"] = window_setup["fasta"]
    widest_outputs = run_outputs(window_setup, tmp_path / "widest", {**config, key: widest})
    chromosome_outputs = run_outputs(window_setup, tmp_path / "chromosome", {**config, key: CHROMOSOME_LENGTH})
    assert len(widest_outputs["observed.parquet"]["read_name"]) > 1000
    assert widest_outputs.keys() == chromosome_outputs.keys()
    for name, columns in chromosome_outputs.items():
        assert widest_outputs[name] == columns, name
