"""The reference pages name every parameter and every configuration key the
code has, with the defaults the code applies, and the rows whose claims a
call can check say what the calls do."""
import ast
import gzip
import inspect
import os
import pathlib
import random
import re
import subprocess
import sys

import pytest

import quilvane_core as q
import run_helpers

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
SOURCE = ROOT / "src"


def sections(text):
    """Level-two headings of one backticked name, each to its body."""
    found = {}
    for match in re.finditer(r"^## `([^`]+)`\n(.*?)(?=^## |\Z)", text, re.M | re.S):
        found[match.group(1)] = match.group(2)
    return found


def table_rows(text):
    """(name, second cell) of every table row that opens with a backticked name."""
    rows = []
    for line in text.splitlines():
        match = re.match(r"\|\s*`([^`]+)`\s*\|([^|]*)\|", line)
        if match:
            rows.append((match.group(1), match.group(2).strip()))
    return rows


def literal(cell):
    """The value a default cell spells (`0.35`, `"splice"`, `None`, `[]`)."""
    match = re.fullmatch(r"`([^`]+)`", cell)
    assert match, f"default cell {cell!r} is not one backticked literal"
    return ast.literal_eval(match.group(1))


def public_callables():
    callables = [pytest.param(name, getattr(q, name), id=name) for name in q.__all__]
    callables.append(pytest.param("QuilvaneEngine.run", q.QuilvaneEngine.run, id="QuilvaneEngine.run"))
    return callables


REFERENCE = (DOCS / "reference.md").read_text()
CONFIGURATION = (DOCS / "configuration.md").read_text()


@pytest.mark.parametrize("name, function", public_callables())
def test_every_parameter_is_in_the_reference_with_the_code_default(name, function):
    body = sections(REFERENCE).get(name)
    assert body is not None, f"docs/reference.md has no heading for {name}"
    params = [p for p in inspect.signature(function).parameters.values() if p.name != "self"]
    rows = table_rows(body)
    assert [row[0] for row in rows] == [p.name for p in params]
    for param, (_, cell) in zip(params, rows):
        if param.default is inspect.Parameter.empty:
            assert cell == "required", param.name
        else:
            assert literal(cell) == param.default, param.name


def config_keys_of(function_name, text):
    """The keys the reader `function_name` of the key tables lists, in order."""
    body = re.search(rf"{function_name}\(\) \{{(.*?)\n}}", text, re.S).group(1)
    return re.findall(r'(?:_key\(|\{)"(\w+)"', body)


def key_tables():
    """The configuration page's tables by their heading."""
    tables = {}
    for match in re.finditer(r"^## (.+?)\n(.*?)(?=^## |\Z)", CONFIGURATION, re.M | re.S):
        tables[match.group(1)] = table_rows(match.group(2))
    return tables


def test_every_configuration_key_is_in_its_table():
    config_source = (SOURCE / "python" / "python_bindings_config.cpp").read_text()
    engine_source = (SOURCE / "python" / "python_bindings.cpp").read_text()
    engine = config_keys_of("engine_keys", config_source)
    clustering = config_keys_of("clustering_keys", config_source)
    beside = re.findall(r'lookup\(config_dict, "(\w+)"', engine_source)
    beside += re.findall(r'lookup\(dict, "(\w+)"', config_source)
    tables = key_tables()
    assert [row[0] for row in tables["Engine keys"]] == engine
    assert [row[0] for row in tables["Clustering keys"]] == clustering
    assert sorted(row[0] for row in tables["Keys read beside the engine keys"]) == sorted(beside)


def test_the_engine_reads_every_documented_engine_key(tmp_path):
    # The engine keys are read before the annotation directory: a value of no
    # kind fails its key's conversion first, while an unknown key would let the
    # call reach the missing directory.
    for key, _ in key_tables()["Engine keys"]:
        with pytest.raises(TypeError):
            q.QuilvaneEngine(str(tmp_path / "no_annotation"), {key: object()}, str(tmp_path / "out"))
    with pytest.raises(RuntimeError):
        q.QuilvaneEngine(str(tmp_path / "no_annotation"), {"treads": object()}, str(tmp_path / "out"))


def struct_defaults(name, header):
    """Field name to its literal default for the bool and number fields of a record."""
    body = re.search(rf"struct {name} \{{(.*?)\n}};", header, re.S).group(1)
    defaults = {}
    for kind, field, value in re.findall(r"^\s+(bool|u?int\d+_t|double) (\w+) = ([^;]+);", body, re.M):
        defaults[field] = {"true": True, "false": False}.get(value, None)
        if defaults[field] is None:
            defaults[field] = float(value) if kind == "double" else int(value)
    return defaults


def test_configuration_defaults_are_those_of_the_records():
    header = (SOURCE / "core" / "engine_config.h").read_text()
    expected = {**struct_defaults("EngineConfig", header), **struct_defaults("ClusteringConfig", header)}
    rows = [line.split("|")[1:-1] for line in CONFIGURATION.splitlines() if line.startswith("| `")]
    documented = {cells[0].strip().strip("`"): cells[2].strip() for cells in rows}
    checked = [key for key in expected if key in documented]
    for key in checked:
        assert literal(documented[key]) == expected[key], key
    # The records' bool and number fields were all found (90 of the keys).
    assert len(checked) >= 90


def meaning(text, name):
    """The last cell of the table row of `name`."""
    for line in text.splitlines():
        if line.startswith(f"| `{name}` |"):
            return line.rstrip().rstrip("|").rsplit("|", 1)[1].strip()
    raise AssertionError(f"no row for {name}")


def test_the_k_range_of_the_reference_is_the_one_align_reads_takes(tmp_path):
    row = meaning(sections(REFERENCE)["align_reads"], "k")
    low, high = map(int, re.search(r"the k-mer size of the index, (\d+) to (\d+);", row).groups())
    rng = random.Random(3)
    bases = "".join(rng.choice("ACGT") for _ in range(6000))
    (tmp_path / "genome.fa").write_text(">chr1\n" + bases + "\n")
    (tmp_path / "reads.fa").write_text(">r1\n" + bases[1000:1600] + "\n")
    for k, accepted in [(low - 1, False), (low, True), (high, True), (high + 1, False)]:
        call = lambda: q.align_reads(str(tmp_path / "genome.fa"), [(str(tmp_path / "reads.fa"), str(tmp_path / "o.bam"))],
                                     k=k, threads=1)
        if accepted:
            [(reads, unmapped, primary, _, _)] = call()
            assert (reads, unmapped, primary) == (1, 0, 1), k
        else:
            with pytest.raises(RuntimeError, match="^Configuration error: "):
                call()


def clipped_and_indel_reads():
    """Reads of TA1's chain: plain, with small indels, with a 150-base soft
    clip, and with a 20-base hard clip (904 of 924 bases aligned)."""
    exons = [(1000, 1200), (2000, 2200), (3000, 3200), (4000, 4300)]
    shapes = {"plain": ("201M799N201M799N201M799N301M", 904),
              "indel": ("100M2I101M799N201M799N100M3D98M799N301M", 903),
              "soft": ("150S201M799N201M799N201M799N301M", 1054),
              "hard": ("20H201M799N201M799N201M799N301M", 904)}
    reads = []
    for kind, (cigar, length) in shapes.items():
        for i in range(6):
            reads.append(run_helpers.read(f"{kind}{i}", exons, cigar=cigar, sequence=("ACGT" * 300)[i:i + length]))
    return reads


def test_rows_of_settings_that_change_no_table_hold(tmp_path):
    # The rows say: the micro-indel settings only count for a log line; soft
    # clips count on neither side of min_coverage, hard clips do.
    assert "so no table changes" in meaning(CONFIGURATION, "correct_microindels")
    assert "a record without hard clips passes whatever the value" in meaning(CONFIGURATION, "min_coverage")
    annot = run_helpers.build_annotation(tmp_path)
    bams = [(run_helpers.write_bam(tmp_path / "reads.bam", clipped_and_indel_reads()), "d")]
    run_helpers.run_engine(annot, tmp_path / "base", bams)
    base = run_helpers.parquet_columns(tmp_path / "base")
    assert sorted(base["observed.parquet"]["read_name"]) == sorted(r["name"] for r in clipped_and_indel_reads())
    for number, config in enumerate([{"correct_microindels": False}, {"max_indel_size": 0},
                                     {"max_indel_size": 4294967295}, {"min_coverage": 0.0}]):
        run_helpers.run_engine(annot, tmp_path / f"out{number}", bams, config)
        assert run_helpers.parquet_columns(tmp_path / f"out{number}") == base, config
    run_helpers.run_engine(annot, tmp_path / "strict", bams, {"min_coverage": 1.0})
    kept = run_helpers.parquet_columns(tmp_path / "strict")["observed.parquet"]["read_name"]
    assert sorted(kept) == sorted(name for name in base["observed.parquet"]["read_name"] if not name.startswith("hard"))


def test_end_tracks_without_a_genome_are_a_warning_and_an_empty_folder(tmp_path, capfd):
    warning = re.search(r'the run prints "([^"]+)"', meaning(CONFIGURATION, "write_end_tracks")).group(1)
    annot = run_helpers.build_annotation(tmp_path)
    bams = [(run_helpers.write_bam(tmp_path / "reads.bam", clipped_and_indel_reads()), "d")]
    capfd.readouterr()
    run_helpers.run_engine(annot, tmp_path / "r_quilvane_db", bams, {"clustering": True, "write_end_tracks": True})
    assert warning in capfd.readouterr().err
    assert os.listdir(tmp_path / "r_TSS_TES_Clusters" / "counts") == []


def test_the_readmes_genome_remedies_run_as_written(tmp_path):
    # The Python of the README's index and plain-gzip remedies, typed into a
    # fresh interpreter in the order given: every name it uses is imported.
    readme = (ROOT / "README.md").read_text()
    paragraph = re.search(r"^The genome needs its FASTA index.*?(?=\n\n)", readme, re.M | re.S).group(0)
    spans = re.findall(r"`([^`]+)`", paragraph.replace("\n", " "))
    python = [span for span in spans if re.match(r"(import |pysam\.|shutil\.)", span)]
    index, remedy = python[0], python[1:]
    assert "faidx" in index and any("tabix_compress" in span for span in remedy), python
    bases = "".join(random.Random(3).choices("ACGT", k=3000))
    (tmp_path / "plain.fa").write_text(f">c1\n{bases}\n")
    run = [sys.executable, "-c"]
    done = subprocess.run(run + [index.replace("genome.fa", "plain.fa")], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "plain.fa.fai").exists()
    with gzip.open(tmp_path / "genome.fa.gz", "wt") as out:
        out.write(f">c1\n{bases}\n")
    done = subprocess.run(run + ["\n".join(remedy)], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "genome.fa.bgz.fai").exists()
