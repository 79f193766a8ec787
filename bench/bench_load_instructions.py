"""The instructions of both loads, build against build: `post_load_db` and the
engine's index load (`QuilvaneEngine()`), counted by callgrind.

Usage: python3 bench/bench_load_instructions.py --build LABEL=DIR [--build LABEL=DIR ...]
       [--annot DIR] [--results DIR] [--reads 2000000]

Each `--build` names the build folder of a checkout that holds its
quilvane_core before installation (build/py after `make build`: the
installed module is stripped of the function names callgrind needs); the
first is the reference. This interpreter runs every build.
The annotation directory is that of `bench_init_from_gtf.py --keep`
(bench/out/init_from_gtf/index); the results directory is `--results` or the
one `write_results_directory` of bench_post_db.py generates for `--reads`
reads (bench/out/post_db/reads_N, made when missing).

Each load runs once per build in a fresh interpreter under
`valgrind --tool=callgrind`, its counters zeroed as the load's C++ function
is entered and dumped as the interpreter's next call (`os.getpid()`) starts,
so the figure is the load and its return to Python (for the engine, the rest
of its construction), every thread's instructions summed, import and
interpreter start excluded. The counts
do not vary from run to run as wall times do, so one run each is enough; the
runs of all builds go side by side in separate processes.
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_post_db import ANNOT, OUT, generated_results  # noqa: E402

# load: (the C++ function whose run is counted, the call that runs it)
LOADS = {
    "post_load_db": ("quilvane::post_load_db*", "q.post_load_db(annot, results)"),
    "index load": ("quilvane::load_annotation_index*", "q.QuilvaneEngine(annot, {}, out)"),
}
# The loaded object is kept past the call that ends the count.
CHILD = """
import os, sys
import quilvane_core as q
annot, results, out = sys.argv[1:4]
loaded = {call}
os.getpid()
"""


def count(module_dir, load, annot, results, work):
    function, call = LOADS[load]
    stem = pathlib.Path(work) / f"{abs(hash((module_dir, load)))}"
    command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={stem}.out", f"--zero-before={function}",
               "--dump-before=os_getpid*", sys.executable, "-c", CHILD.format(call=call), str(annot), str(results),
               str(stem) + ".engine"]
    environment = dict(os.environ, PYTHONPATH=str(pathlib.Path(module_dir).resolve()))
    done = subprocess.run(command, capture_output=True, text=True, env=environment)
    if done.returncode != 0:
        sys.exit(f"{module_dir} {load}: {done.stderr[-3000:]}")
    dumps = sorted(pathlib.Path(work).glob(f"{stem.name}.out.*"))
    if len(dumps) != 1:
        sys.exit(f"{module_dir} {load}: {len(dumps)} dumps after {function}")
    totals = re.search(r"^summary: (\d+)", dumps[0].read_text(), re.MULTILINE)
    return int(totals.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True, help="LABEL=DIR; the first is the reference")
    parser.add_argument("--annot", type=pathlib.Path, default=ANNOT)
    parser.add_argument("--results", type=pathlib.Path)
    parser.add_argument("--reads", type=int, default=2_000_000)
    options = parser.parse_args()
    builds = [tuple(item.split("=", 1)) for item in options.build]
    if not (options.annot / "hyperedges.parquet").exists():
        print(f"bench_load_instructions: skipped: run bench/bench_init_from_gtf.py --keep first "
              f"({options.annot} missing)")
        return
    results = options.results or generated_results(options.annot, options.reads)
    OUT.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=OUT) as work, ThreadPoolExecutor(len(builds) * len(LOADS)) as pool:
        jobs = {(label, load): pool.submit(count, module_dir, load, options.annot, results, work)
                for label, module_dir in builds for load in LOADS}
        figures = {key: job.result() for key, job in jobs.items()}
    reference = builds[0][0]
    print(f"{options.annot} and {results}: instructions of each load (callgrind), change against {reference}")
    for load in LOADS:
        base = figures[(reference, load)]
        cells = []
        for label, _ in builds:
            value = figures[(label, load)]
            change = "" if label == reference else f" ({(value - base) / base * 100:+.1f} %)"
            cells.append(f"{label} {value / 1e9:.3f} G{change}")
        print(f"  {load}: " + ", ".join(cells))


if __name__ == "__main__":
    main()
