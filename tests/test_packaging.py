"""Wheel, stable-ABI audit and sdist, each installed into a fresh venv (slow: two full builds).

Runs only with KELM_CHECK_PACKAGING=1; needs a compiler and PyPI.
"""
import os
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "check_packaging.sh"


@pytest.mark.skipif(os.environ.get("KELM_CHECK_PACKAGING") != "1", reason="set KELM_CHECK_PACKAGING=1 to build")
def test_wheel_and_sdist_install_and_import_in_fresh_venvs():
    done = subprocess.run(["bash", str(SCRIPT)], env={**os.environ, "PYTHON": sys.executable}, capture_output=True,
                          text=True, timeout=1800)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert "packaging checks passed" in done.stdout
