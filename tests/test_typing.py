"""The shipped stubs: they agree with the compiled module, type checkers find
them in the installed package, strict checking accepts every valid call a
typed NumPy script makes, and they need no NumPy to be read."""
import importlib.util
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import venv

import pytest

import kelm_rs

TESTS = pathlib.Path(__file__).resolve().parent
CHECKERS = ["mypy", "pyright"]


def run_module(args, cwd, env=None):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=600,
                          env=env)


def need(checker):
    if importlib.util.find_spec(checker) is None:
        pytest.skip(f"{checker} is not installed")
    # The pyright package runs its bundled checker on Node.js; without a node
    # on PATH it would try to download one.
    if checker == "pyright" and shutil.which("node") is None:
        pytest.skip("pyright needs Node.js on PATH")


def strict_errors(checker, files, cwd, python=sys.executable, stub_path=None):
    """Error lines of a strict check of `files` (run in `cwd`) against the
    packages of `python`, plus the stubs folder `stub_path` when given."""
    if checker == "mypy":
        args = ["mypy", "--strict", "--no-incremental", "--no-error-summary", "--show-error-codes"]
        env = None
        if python != sys.executable:
            args.append("--no-site-packages")
        if stub_path is not None:
            env = {**os.environ, "MYPYPATH": str(stub_path)}
        done = run_module(args + files, cwd, env)
        assert done.returncode in (0, 1), done.stdout + done.stderr
        return [line for line in done.stdout.splitlines() if ": error:" in line]
    config = {"typeCheckingMode": "strict"}
    if stub_path is not None:
        config["stubPath"] = str(stub_path)
    (cwd / "pyrightconfig.json").write_text(json.dumps(config))
    done = run_module(["pyright", "--outputjson", "--pythonpath", str(python), *files], cwd)
    report = json.loads(done.stdout)
    return [f"{d['file']}:{d['range']['start']['line'] + 1}: {d['message']}" for d in report["generalDiagnostics"]
            if d["severity"] == "error"]


def installed_stub():
    spec = importlib.util.find_spec("kelm_rs")
    site = pathlib.Path(spec.origin).parent
    return site / "kelm_rs-stubs" / "__init__.pyi"


def test_stub_package_is_installed_beside_the_module():
    stub = installed_stub()
    assert stub.is_file(), f"no stub package next to {kelm_rs.__file__}"


def test_stubtest_reports_no_error(tmp_path):
    need("mypy")
    done = run_module(["mypy.stubtest", "kelm_rs"], cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


SNIPPET = """\
    import numpy as np
    import kelm_rs

    enc = kelm_rs.encode_series(["a", None], {"a": 0}, 1)
    reveal_type(enc)
    reveal_type(enc.to_list())
    table = kelm_rs.corr_table([enc], [enc], [1], 0.0)
    reveal_type(table.combo)
    reveal_type(kelm_rs.score(table, "hellinger"))
    values = np.zeros(3)
    cont = kelm_rs.cater_cont(values, None, values, values, np.zeros(3, dtype=np.uint8), values, None, 4, 1)
    reveal_type(cont.missing_label)
    cat = kelm_rs.cater_cat(["a", None], [1.0, 1.0], [0.5, 0.0], ["a"], [None], 3, "NA", 0.0)
    reveal_type(cat.mapping)
    found = kelm_rs.counter_batch([], [], [], 0, 1, [], 2, None, 0.0, "hellinger", 0.0, [], False, 0.5, None)
    reveal_type(found.winner_corr)
    reveal_type(found.masked_pairs[0].s_target)
    batch = kelm_rs.cater_cont_batch([values], [None], [values], [values], [None], [values], [None], 1, 1, 4, 0.0,
                                     "hellinger")
    reveal_type(batch.corrs)
    reveal_type(kelm_rs.trace_report())
    # Faults a checker must report:
    table.smooth = True
    class Sub(kelm_rs.Encoded): ...
    kelm_rs.score(table, 3)
    kelm_rs.cater_cont([1.0], None, values, values, None, values, None, 4, 1.0)
    kelm_rs.cater_cont_batch_arrow([1], [], [], [], [], 0, 4, 0.0, "hellinger")
    kelm_rs.counter_batch([], [], [], 0, 1, [], 2, None, 0.0, "hellinger", 0.0, [np.int64(1)], 1, 0.5, None)
    kelm_rs.cater_cont(values, None, values, values, None, values, None, 4, "0.5")
"""

EXPECTED_REVEALS = [
    "kelm_rs.Encoded",
    "builtins.list[builtins.int]",
    "builtins.list[builtins.list[builtins.int]]",
    "builtins.float",
    "builtins.str | None",
    "builtins.dict[builtins.str, builtins.str]",
    "kelm_rs.CorrTable | None",
    "builtins.float",
    "builtins.list[kelm_rs.CorrTable]",
    "builtins.str",
]

EXPECTED_ERRORS = [
    'Property "smooth" defined in "CorrTable" is read-only',
    'Cannot inherit from final class "Encoded"',
    'Argument 2 to "score" has incompatible type "int"; expected "str"',
    'Argument 1 to "cater_cont" has incompatible type "list[float]"',
    'List item 0 has incompatible type "int"; expected "_ArrowStreamExportable"',
    'List item 0 has incompatible type "signedinteger[_64Bit]"; expected "bool | _NumpyBool"',  # not a bool
    'Argument 13 to "counter_batch" has incompatible type "int"; expected "bool | _NumpyBool"',
    'Argument 9 to "cater_cont" has incompatible type "str"; expected "SupportsFloat | SupportsIndex"',
]


def test_mypy_resolves_the_installed_stubs(tmp_path):
    need("mypy")
    # Run from an empty directory so that nothing from the source tree is on mypy's path.
    (tmp_path / "snippet.py").write_text(textwrap.dedent(SNIPPET))
    done = run_module(["mypy", "--no-incremental", "--no-error-summary", "--show-error-codes", "snippet.py"],
                      cwd=tmp_path)
    out = done.stdout
    reveals = [re.sub(r"\?|builtins\.", "", r) for r in re.findall(r'Revealed type is "(.*)"', out)]
    assert reveals == [re.sub(r"builtins\.", "", r) for r in EXPECTED_REVEALS], out
    errors = [line for line in out.splitlines() if ": error:" in line]
    for expected in EXPECTED_ERRORS:
        assert any(expected in line for line in errors), f"missing: {expected}\n{out}"
    assert len(errors) == len(EXPECTED_ERRORS), out



def test_typed_node_script_runs(tmp_path):
    # The calls the strict checks below must accept are valid at run time.
    done = subprocess.run([sys.executable, str(TESTS / "typed_node.py")], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("checker", CHECKERS)
def test_strict_checking_accepts_every_call_of_a_typed_numpy_script(tmp_path, checker):
    need(checker)
    pytest.importorskip("numpy")
    shutil.copy(TESTS / "typed_node.py", tmp_path / "typed_node.py")
    assert strict_errors(checker, ["typed_node.py"], tmp_path) == []


NO_NUMPY = """\
    import array
    import kelm_rs

    values = array.array("d", [1.0, 2.0, 3.0, 4.0])
    result = kelm_rs.cater_cont(group_values=values, group_null=bytes(4), weights=memoryview(values),
                                target_values=values, target_null=None, non_target_values=bytearray(values),
                                non_target_null=None, n_cat=3, smoothing=0.0)
    batch = kelm_rs.cater_cont_batch([values], [None], [values], [values], [b"\\x00" * 4], (values,), [None],
                                     n_features=1, n_reps=1, n_cat=3, smoothing=0.0, score_method="hellinger")
    codes: list[int] = result.target_codes.to_list()
    scores: list[float] = batch.scores
"""


@pytest.mark.parametrize("checker", CHECKERS)
def test_stubs_need_no_numpy(tmp_path, checker):
    # The module runs without NumPy, so its stubs must type-check fully
    # where NumPy is missing: here an empty environment, with the installed
    # stubs as the only package.
    need(checker)
    venv.create(tmp_path / "bare", with_pip=False)
    stubs = tmp_path / "stubs" / "kelm_rs"
    stubs.mkdir(parents=True)
    shutil.copy(installed_stub(), stubs / "__init__.pyi")
    (tmp_path / "plain.py").write_text(textwrap.dedent(NO_NUMPY))
    assert strict_errors(checker, ["plain.py"], tmp_path, python=tmp_path / "bare" / "bin" / "python",
                         stub_path=stubs.parent) == []
