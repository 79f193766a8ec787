"""The reference pages name every parameter and every configuration key the
code has, with the defaults the code applies."""
import ast
import inspect
import pathlib
import re

import pytest

import quilvane_core as q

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
