import gc
import os
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, settings

import kelm_rs

try:
    import _kelm_rs_tests as hooks
except ImportError:  # the test hooks are built with -DKELM_TEST_HOOKS=ON
    hooks = None


# Property tests: a bounded, reproducible run by default; set
# KELM_HYPOTHESIS_PROFILE=deep for a long exploratory one.
settings.register_profile("default", max_examples=60, deadline=None, derandomize=True, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("deep", max_examples=3000, deadline=None, print_blob=True,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.load_profile(os.environ.get("KELM_HYPOTHESIS_PROFILE", "default"))


@pytest.fixture
def km():
    return kelm_rs


@pytest.fixture
def th():
    if hooks is None:
        pytest.skip("test hooks not built (-Ccmake.define.KELM_TEST_HOOKS=ON)")
    return hooks


def run_python(code, env=None, timeout=120):
    """Runs `code` in a fresh interpreter (for once-per-process switches)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True,
                          timeout=timeout)


def flat_refcount(make_call, n=2000, objects=()):
    """Calls make_call() n times; returns (refcount drift per object)."""
    for _ in range(50):
        make_call()
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(n):
        make_call()
    gc.collect()
    after = [sys.getrefcount(o) for o in objects]
    return [a - b for a, b in zip(after, before)]


def fork_compare_script(call):
    """Python text that runs `call()` in the process, forks, runs it again in the child, and prints
    [child result equal, child exit status, parent result equal again] as JSON."""
    return f"""
parent = {call}()
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    try:
        os.write(write, json.dumps({call}() == parent).encode())
    finally:
        os._exit(0)
os.close(write)
answer = b""
while chunk := os.read(read, 4096):
    answer += chunk
_, status = os.waitpid(pid, 0)
print(json.dumps([answer.decode(), status, {call}() == parent]))
"""

