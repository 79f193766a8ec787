"""Times init_from_gtf on one transcript of many exons listed 5' to 3' and 3' to 5'.

Usage: PYTHONPATH=<dir holding quilvane_core> python3 bench/bench_init_from_gtf_exon_order.py [--exons N ...] [--runs N]

Each build runs in a fresh process; the orders alternate and the median wall
time of each is printed with the ratio of the descending to the ascending file.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = "import sys, quilvane_core as q; q.init_from_gtf(sys.argv[1], 'b', 'n', sys.argv[2])"


def write_gtf(path, exons, descending):
    end = 100 + exons * 20
    attributes = 'gene_id "G1"; transcript_id "T1";'
    lines = [f'c1\tsrc\tgene\t100\t{end}\t.\t+\t.\tgene_id "G1";\n',
             f"c1\tsrc\ttranscript\t100\t{end}\t.\t+\t.\t{attributes}\n"]
    rows = [f"c1\tsrc\texon\t{100 + i * 20}\t{109 + i * 20}\t.\t+\t.\t{attributes}\n" for i in range(exons)]
    if descending:
        rows.reverse()
    with open(path, "w") as out:
        out.writelines(lines + rows)


def timed_build(gtf, out_dir):
    started = time.perf_counter()
    subprocess.run([sys.executable, "-c", BUILD, gtf, out_dir], check=True, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exons", type=int, nargs="+", default=[100_000, 200_000])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        for exons in args.exons:
            times = {"ascending": [], "descending": []}
            for order in times:
                write_gtf(os.path.join(work, f"{order}.gtf"), exons, order == "descending")
            for run in range(args.runs):
                for order in times:
                    out_dir = os.path.join(work, f"annot_{order}_{run}")
                    times[order].append(timed_build(os.path.join(work, f"{order}.gtf"), out_dir))
            ascending = statistics.median(times["ascending"])
            descending = statistics.median(times["descending"])
            print(f"{exons} exons: ascending {ascending:.2f} s, descending {descending:.2f} s, "
                  f"ratio {descending / ascending:.2f}")


if __name__ == "__main__":
    main()
