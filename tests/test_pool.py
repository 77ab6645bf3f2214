"""The worker pool under fork, several Python threads and a one-CPU
affinity mask: a parallel batch always finishes with the serial results."""

import os
import threading

import pytest

from batch_data import make_node, plain, run_arrow, run_buffers
from conftest import fork_compare_script, run_python

TESTS = os.path.dirname(__file__)

# A 64-job batch (on the pool) printed as plain values.
BATCH = f"""
import json, os, sys
sys.path.insert(0, {TESTS!r})
import kelm_rs as km
from batch_data import buffer_args, make_node, plain
# Only numpy buffers from here on: the frame library's own threads do not
# survive a fork, ours must.
args = buffer_args(*make_node(8, 8, seed=11))
def batch():
    return plain(km.cater_cont_batch(*args, 8, 8, 4, 0.5, "hellinger"))
"""


def reference():
    return plain(run_buffers(__import__("kelm_rs"), *make_node(8, 8, seed=11)))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_finishes_a_parallel_batch(th):  # th: the child reads the pool size through the hooks
    script = BATCH + """
import _kelm_rs_tests as th
batch()
assert th.pool_thread_count() == len(os.sched_getaffinity(0))
""" + fork_compare_script("batch")
    result = run_python(script, timeout=60)  # a hang in the child fails here
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == '["true", 0, true]'


def test_python_threads_at_once_give_serial_results(km):
    expected = reference()
    nodes = [make_node(8, 8, seed=11) for _ in range(4)]
    results, errors = [], []

    def work(node):
        try:
            for _ in range(5):
                results.append(plain(run_buffers(km, *node)))
                results.append(plain(run_arrow(km, *node)))
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(node,)) for node in nodes]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors and not any(t.is_alive() for t in threads)
    assert len(results) == 40 and all(r == expected for r in results)


def test_one_cpu_gives_identical_results(th):  # th: the child reads the pool size through the hooks
    script = """
import os
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
""" + BATCH + """
import _kelm_rs_tests as th
print(json.dumps([th.pool_thread_count(), batch()]))
"""
    result = run_python(script)
    assert result.returncode == 0, result.stderr
    import json
    threads, got = json.loads(result.stdout)
    assert threads == 1
    assert got == reference()


def test_copies_of_task_and_phase_references_call_the_original_callable(th):
    # A copy of a non-const reference once wrapped a pointer to the reference
    # itself: it followed the original when that was pointed elsewhere, and
    # dangled when it died. Each copy must call the first callable.
    assert th.function_ref_copies() == (1, 1)
