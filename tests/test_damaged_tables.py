"""Tables of the annotation directory and of a run's results with one byte of
a data page flipped, as a storage fault would: every reader refuses the page
by its checksum, naming the file, where a compressed page used to fail
without a name and an uncompressed one to load other values. Each case runs
in a fresh interpreter of its own, with a timeout, and leaves the files as
they were (the damaged one included)."""
import os
import shutil

import pyarrow.parquet as pq
import pytest

from run_helpers import build_genome_annotation, make_genome, write_bam, write_genome
from test_hostile_input import Case, run_case, snapshot, written
from test_run_ends import end_reads


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    """An annotation ("annot") and the results of a run with clustering
    ("results"), which fills every table read back below."""
    import quilvane_core as q
    directory = tmp_path_factory.mktemp("damaged_tables")
    genome = make_genome()
    write_genome(directory, genome)
    os.rename(build_genome_annotation(directory), directory / "annot")
    os.remove(directory / "genome.gtf")
    write_bam(directory / "r.bam", end_reads(), genome=genome)
    config = {"approx_chain_tolerance": 0, "clustering": True, "genome_fasta": "genome.fa", "write_end_tracks": False}
    cwd = os.getcwd()
    os.chdir(directory)
    try:
        q.QuilvaneEngine("annot", config, "results").run([("r.bam", "d")])
    finally:
        os.chdir(cwd)
    shutil.rmtree(directory / "results_TSS_TES_Clusters", ignore_errors=True)
    return directory


def flip_in_data_page(path, column):
    """Flips the last byte of `column`'s chunk in the first row group: a byte
    of its last data page (the dictionary page, when there is one, comes
    first)."""
    chunk = next(chunk for chunk in (pq.ParquetFile(path).metadata.row_group(0).column(c)
                                     for c in range(pq.ParquetFile(path).metadata.num_columns))
                 if chunk.path_in_schema == column)
    first = min(offset for offset in (chunk.dictionary_page_offset, chunk.data_page_offset) if offset)
    data = bytearray(path.read_bytes())
    data[first + chunk.total_compressed_size - 1] ^= 0x01
    path.write_bytes(bytes(data))


DB = 'q.post_load_db("annot", "results")'
ENGINE = 'q.QuilvaneEngine("annot", {}, "out")'
CRC = "could not verify page integrity, CRC checksum verification failed for page_ordinal 0"

# (table, column, call, error message); one table of each family and reader.
CASES = [
    ("annot/locations.parquet", "position", ENGINE, "Arrow error: annot/locations.parquet: " + CRC),
    ("annot/transcripts.parquet", "start_pos", DB, "Arrow error: annot/transcripts.parquet: " + CRC),
    ("annot/transcript_annotations.parquet", "value", DB,
     "Arrow error: annot/transcript_annotations.parquet: " + CRC),
    ("results/novel_transcripts.parquet", "start_pos", DB, "Arrow error: results/novel_transcripts.parquet: " + CRC),
    ("results/annotations.parquet", "value", DB, "Arrow error: results/annotations.parquet: " + CRC),
    ("results/observed.parquet", "start_pos", DB, "Arrow error: results/observed.parquet: " + CRC),
    # read by name, after the load, by the read hypergraph
    ("results/observed.parquet", "introns", 'db = ' + DB + '\nq.post_hyper_fits(db, "fits.parquet")',
     "Arrow error: results/observed.parquet: " + CRC),
    # uncompressed: a flipped byte used to load as another value
    ("results/end_variants.parquet", "parent_id", DB, "Arrow error: results/end_variants.parquet: " + CRC),
    ("results/abundance.parquet", "count", DB, "Arrow error: results/abundance.parquet: " + CRC),
]


@pytest.mark.parametrize("table,column,code,message", CASES, ids=[f"{c[0]} {c[1]}" for c in CASES])
def test_a_flipped_byte_in_a_data_page_fails_naming_the_table(table, column, code, message, base, tmp_path):
    shutil.copytree(base, tmp_path, dirs_exist_ok=True, symlinks=True)
    flip_in_data_page(tmp_path / table, column)
    before = snapshot(tmp_path)
    outcome = run_case(Case(table, "import quilvane_core as q\n" + code, "RuntimeError"), tmp_path)
    assert (outcome["type"], outcome["message"]) == ("RuntimeError", message)
    writes = ["out/", "fits.parquet"]
    assert {k: v for k, v in snapshot(tmp_path).items() if not written(k, writes)} == before
