"""The peak memory of both loads over a small run whose locations.parquet holds
two added ids just under 2^26, against the same run untouched.

Usage: PYTHONPATH=<dir holding quilvane_core> python3 bench/bench_tampered_load.py [--runs 3]
       [--observed-rows 1000000]

The run is the one of tests/test_tampered_database.py: the test annotation
and a run of six reads over it, written under a temporary folder. The
tampered copy adds two locations with ids 2^26 - 2 and 2^26 - 1 to the
annotation's locations.parquet (its counters.json counts on from them).
Each load runs in a fresh process: `post_load_db` alone, then the engine's
index load (`QuilvaneEngine()`) alone; the figure is the process's peak
resident size (the kernel's high-water mark) after the load, median of the
runs.

Then the run's observed.parquet grown to `--observed-rows` rows (its rows
repeated, one row group) with its footer claiming 1, 4 and 8 times the rows
(its row groups untouched): `post_load_db` alone, which refuses a claim
above the rows, its peak resident size and its peak address space (what a
limit on the address space bounds), median of the runs.
"""
import argparse
import json
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

CHILD = """
import resource, sys
import quilvane_core as q
annot, results, out, load = sys.argv[1:5]
try:
    if load == "post_load_db":
        q.post_load_db(annot, results)
    else:
        q.QuilvaneEngine(annot, {}, out)
except RuntimeError as error:  # a footer whose count disagrees with its row groups
    print("refused:", error, file=sys.stderr)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
with open("/proc/self/status") as status:
    print(next(int(line.split()[1]) for line in status if line.startswith("VmPeak:")))
"""


def make_run(base):
    import pyarrow as pa
    import pyarrow.parquet as pq
    from run_helpers import TA1, TA2, TB1, build_annotation, read, run_engine, write_bam
    annot = pathlib.Path(build_annotation(base))
    bam = write_bam(base / "b.bam", [read(f"b{i}", TA1) for i in range(3)] + [read("b_skip", TA2)] +
                    [read("b_minus", TB1, strand="-")])
    run_engine(str(annot), base / "results", [(bam, "b")])
    tampered = base / "tampered"
    shutil.copytree(annot, tampered)
    path = tampered / "locations.parquet"
    table = pq.read_table(path)
    extra = pa.table({"location_id": [2**26 - 2, 2**26 - 1], "chromosome": ["chr1", "chr1"],
                      "position": [900001, 900002]}).cast(table.schema)
    pq.write_table(pa.concat_tables([table, extra]), path)
    counters = json.loads((tampered / "counters.json").read_text())
    counters["vertex"] = 2**26 - 1
    (tampered / "counters.json").write_text(json.dumps(counters))
    return {"clean": annot, "tampered": tampered}, base / "results", pq.read_metadata(path).num_rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--observed-rows", type=int, default=1_000_000)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        annots, results, rows = make_run(pathlib.Path(work))
        print(f"locations.parquet of {rows} rows, two of them ids 2^26 - 2 and 2^26 - 1; peak resident size, "
              f"median of {options.runs} fresh processes")
        for load in ("post_load_db", "index load"):
            cells = []
            for label, annot in annots.items():
                peaks = []
                for _ in range(options.runs):
                    done = subprocess.run([sys.executable, "-c", CHILD, str(annot), str(results),
                                           str(pathlib.Path(work) / "out"), load], capture_output=True, text=True)
                    if done.returncode != 0:
                        sys.exit(f"{load} {label}: {done.stderr[-3000:]}")
                    peaks.append(int(done.stdout.split()[-2]))
                cells.append(f"{label} {statistics.median(peaks) / 1024:.0f} MiB")
            print(f"  {load}: " + ", ".join(cells))
        forged_footers(pathlib.Path(work), annots["clean"], results, options)


def forged_footers(work, annot, results, options):
    import pyarrow as pa
    import pyarrow.parquet as pq
    from test_tampered_database import set_footer_rows
    rows = options.observed_rows
    print(f"observed.parquet of {rows:,} rows, its footer claiming k times as many; post_load_db, median of "
          f"{options.runs} fresh processes")
    for times in (1, 4, 8):
        copy = work / f"results_{times}"
        shutil.copytree(results, copy)
        path = copy / "observed.parquet"
        table = pq.read_table(path)
        pq.write_table(table.take(pa.array([i % table.num_rows for i in range(rows)])), path,
                       row_group_size=rows)
        if times > 1:
            set_footer_rows(path, times * rows)
        resident, address, refused = [], [], False
        for _ in range(options.runs):
            done = subprocess.run([sys.executable, "-c", CHILD, str(annot), str(copy), str(work / "out"),
                                   "post_load_db"], capture_output=True, text=True)
            if done.returncode != 0:
                sys.exit(f"footer x{times}: {done.stderr[-3000:]}")
            resident.append(int(done.stdout.split()[-2]))
            address.append(int(done.stdout.split()[-1]))
            refused = refused or "refused:" in done.stderr
        print(f"  x{times}{' (refused)' if refused else ''}: peak resident {statistics.median(resident) / 1024:.0f} "
              f"MiB, peak address space {statistics.median(address) / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
