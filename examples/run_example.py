"""Runs the pipeline on the bundled example and prints what it produced.

The example data (genome, annotation, simulated reads) is generated afresh
into example_out/ by make_example_data.py, then each pipeline step runs on it.
"""
import os
import pathlib
import sys

import quilvane_core

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import make_example_data  # noqa: E402

OUT = HERE.parent / "example_out"


def main() -> None:
    print(f"quilvane_core {quilvane_core.version()}")
    data = make_example_data.generate(OUT)
    print(f"example data: {data.n_genes} genes, {data.n_transcripts} transcripts, {data.n_reads} reads in {OUT}")

    # Step 1, the annotation directory from the GTF (init_from_gtf), goes here.

    # Step 2: align the reads into a coordinate-sorted, indexed BAM.
    bam = OUT / "reads.bam"
    threads = min(8, os.cpu_count() or 1)
    [(reads, unmapped, primary, supplementary, secondary)] = quilvane_core.align_reads(
        str(data.genome), [(str(data.reads), str(bam))], threads=threads)
    print(f"align_reads: {reads} reads -> {bam.name}: {primary} primary, {supplementary} supplementary, "
          f"{secondary} secondary, {unmapped} unmapped (index {bam.name}.bai)")

    # Step 3, the engine run over the BAM (QuilvaneEngine(...).run), and the
    # post-processing steps (post_load_db, post_filter, ...) go here.


if __name__ == "__main__":
    main()
