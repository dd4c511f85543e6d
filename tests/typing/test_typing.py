"""The package as a typed host program sees it: py.typed and a stub beside
each native module that names everything the module's load binds and that
stubtest finds true to the module; a clean host program passes mypy --strict
and pyright, and each typical mistake in another one is reported."""

import ast
import importlib
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from ..conftest import NATIVE_MODULES

HERE = Path(__file__).parent
PROGRAMS = ("host_program.py", "host_mistakes.py")


def _package_root():
    """The folder the suite imports pelorin from (site-packages, or a stage)."""
    return Path(importlib.import_module("pelorin").__file__).parent.parent


def _checker_env():
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(_package_root()), env.get("PYTHONPATH")]))
    return env


def _stub_of(module_name):
    module = importlib.import_module(module_name)
    return Path(module.__file__).with_name(module_name.rsplit(".", 1)[-1] + ".pyi")


def _bound_names(body):
    """The names a stub's statements bind, and the classes among them."""
    names, classes = set(), {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.ClassDef):
            names.add(node.name)
            classes[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
        elif isinstance(node, ast.Import):
            names.update(a.asname or a.name.split(".")[0] for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            names.update(a.asname or a.name for a in node.names)
    return names, classes


def _cheap_instances(module):
    """Instances whose constructor does no I/O: their attributes are checked."""
    makers = {"Telvara": lambda c: c(), "ApiKeyGatlow": lambda c: c(None, api_key="k"),
              "FixedApiKeyAuthProvider": lambda c: c("k"), "KelptonentialStore": lambda c: c(),
              "GoogleTrendsCollectionParser": lambda c: c(), "KeepaBrondic": lambda c: c(settings=object())}
    return {name: make(getattr(module, name)) for name, make in makers.items() if hasattr(module, name)}


def test_package_is_marked_typed():
    assert (_package_root() / "pelorin" / "py.typed").is_file()


@pytest.mark.parametrize("module_name", NATIVE_MODULES, ids=[m.rsplit(".", 1)[-1] for m in NATIVE_MODULES])
def test_stub_names_every_name_the_load_binds(module_name):
    """stubtest passes over private names the stub leaves out; a Python-written
    module's checker would see them, so the stub must name each."""
    module = importlib.import_module(module_name)
    names, classes = _bound_names(ast.parse(_stub_of(module_name).read_text(encoding="utf-8")).body)
    runtime = {n for n in vars(module) if not (n.startswith("__") and n.endswith("__"))}
    assert runtime - names == set()
    instances = _cheap_instances(module)
    for name, value in vars(module).items():
        if isinstance(value, type) and value.__module__ == module_name:
            members, _ = _bound_names(classes[name].body)
            own = {n for n in vars(value) if not (n.startswith("__") and n.endswith("__")) and n != "_abc_impl"}
            if name in instances:
                own |= set(vars(instances[name]))
            assert own - members == set(), name


def test_stubtest_finds_the_stubs_true_to_the_modules(tmp_path):
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", os.devnull,
                          "--allowlist", str(HERE / "stubtest-allowlist.txt"), *NATIVE_MODULES],
                         cwd=tmp_path, env=_checker_env(), capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr


def _marked_lines(program):
    """The lines whose comment begins "E:": a checker must report each."""
    text = (HERE / program).read_text(encoding="utf-8")
    return {n for n, line in enumerate(text.splitlines(), 1) if re.search(r"#\s*E:", line)}


def _copy_programs(tmp_path):
    # Checked from a folder of their own, so that no checker finds the
    # package's sources of this repository in place of the installed package.
    for program in PROGRAMS:
        shutil.copy(HERE / program, tmp_path / program)


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mypy")
    _copy_programs(folder)
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--config-file", os.devnull,
                          "--cache-dir", str(folder / "cache"), "--show-error-codes", *PROGRAMS],
                         cwd=folder, env=_checker_env(), capture_output=True, text=True, timeout=600)
    found = {program: set() for program in PROGRAMS}
    for line in run.stdout.splitlines():
        match = re.match(r"(host_\w+\.py):(\d+): error:", line)
        if match:
            found[match[1]].add(int(match[2]))
    assert run.returncode in (0, 1) and "Skipping analyzing" not in run.stdout, run.stdout + run.stderr
    return found, run.stdout


@pytest.fixture(scope="module")
def pyright_errors(tmp_path_factory):
    if importlib.util.find_spec("pyright") is None:
        pytest.skip("pyright is not installed (the test extra pins it)")
    if shutil.which("node") is None:
        pytest.skip("pyright needs node, and this machine has none (its wrapper would download one)")
    folder = tmp_path_factory.mktemp("pyright")
    _copy_programs(folder)
    # Strict for the clean program; the mistakes are checked in the default
    # mode, whose reports are the mistakes alone.
    (folder / "pyrightconfig.json").write_text(json.dumps({"pythonVersion": "3.11", "strict": ["host_program.py"]}))
    run = subprocess.run([sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, *PROGRAMS],
                         cwd=folder, env=_checker_env(), capture_output=True, text=True, timeout=600)
    try:
        report = json.loads(run.stdout)
    except ValueError:
        pytest.skip(f"pyright could not be started: {(run.stdout + run.stderr).strip()[-500:]}")
    found = {program: set() for program in PROGRAMS}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            found[Path(diagnostic["file"]).name].add(diagnostic["range"]["start"]["line"] + 1)
    return found, run.stdout


@pytest.mark.parametrize("checker", ["mypy_errors", "pyright_errors"])
def test_clean_host_program_passes(checker, request):
    found, report = request.getfixturevalue(checker)
    assert found["host_program.py"] == set(), report


@pytest.mark.parametrize("checker", ["mypy_errors", "pyright_errors"])
def test_each_mistake_is_reported_and_nothing_else(checker, request):
    found, report = request.getfixturevalue(checker)
    marked = _marked_lines("host_mistakes.py")
    assert len(marked) >= 20
    assert found["host_mistakes.py"] == marked, report
