"""The shipped stubs: they agree with the compiled module and mypy finds them in the installed package."""
import importlib.util
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import kelm_rs

pytestmark = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")


def run_mypy_module(args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=300)


def installed_stub():
    spec = importlib.util.find_spec("kelm_rs")
    site = pathlib.Path(spec.origin).parent
    return site / "kelm_rs-stubs" / "__init__.pyi"


def test_stub_package_is_installed_beside_the_module():
    stub = installed_stub()
    assert stub.is_file(), f"no stub package next to {kelm_rs.__file__}"


def test_stubtest_reports_no_error(tmp_path):
    done = run_mypy_module(["mypy.stubtest", "kelm_rs"], cwd=tmp_path)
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
]


def test_mypy_resolves_the_installed_stubs(tmp_path):
    # Run from an empty directory so that nothing from the source tree is on mypy's path.
    (tmp_path / "snippet.py").write_text(textwrap.dedent(SNIPPET))
    done = run_mypy_module(["mypy", "--no-incremental", "--no-error-summary", "--show-error-codes",
                            "snippet.py"], cwd=tmp_path)
    out = done.stdout
    reveals = [re.sub(r"\?|builtins\.", "", r) for r in re.findall(r'Revealed type is "(.*)"', out)]
    assert reveals == [re.sub(r"builtins\.", "", r) for r in EXPECTED_REVEALS], out
    errors = [line for line in out.splitlines() if ": error:" in line]
    for expected in EXPECTED_ERRORS:
        assert any(expected in line for line in errors), f"missing: {expected}\n{out}"
    assert len(errors) == len(EXPECTED_ERRORS), out

