"""Several Python threads, forked children and CPU limits: the parallel paths
give exactly the serial results, and a failing task never takes a worker
thread (and with it the process) down."""
import json
import os
import threading

import pytest

import kelm_rs as km
from conftest import fork_compare_script, run_python

TESTS = os.path.dirname(__file__)


@pytest.mark.parametrize("kind, exc, message", [
    ("memory", MemoryError, ""),
    ("other", RuntimeError, "internal error in kelm_rs: task 3 failed"),
])
def test_throwing_pool_task_is_raised_on_the_caller_not_fatal(th, kind, exc, message):
    # Indices 70 and 40 may run on other threads before index 3 does; the
    # lowest index is reported whatever the order.
    for _ in range(20):
        with pytest.raises(exc) as info:
            th.pool_run_throwing(100, [70, 3, 40], kind)
        assert str(info.value) == message
    assert th.pool_run_throwing(100, [], "none") == 100


# Search configurations: plain waves, the concentration filter masking, a budget.
CONFIGS = [dict(pair_corr_filter=False), dict(pair_corr_filter=True, pair_corr_min_main=0.3),
           dict(pair_corr_filter=False, calcs_per_dim=100, score_method="lift_dir_1.5")]

SEARCHES = f"""
import json, os, sys
sys.path.insert(0, {TESTS!r})
import kelm_rs
from search_data import plain_search, search_args
CONFIGS = {CONFIGS!r}
def searches():
    out = []
    for config in CONFIGS:
        args = search_args()
        args.update(config)
        out.append(plain_search(kelm_rs.counter_batch(**args)))
    return out
"""


def serial_searches():
    namespace = {}
    exec(SEARCHES, namespace)
    return namespace["searches"]()


def test_eight_threads_searching_and_categorizing_at_once_give_the_serial_results():
    # Every thread alternates the three parallel calls, so the pool is
    # contended by searches and batches at the same time; callers that find
    # it busy run their tasks themselves.
    from batch_data import make_node, plain, run_arrow, run_buffers
    from search_data import plain_search, search_args
    node = make_node(8, 8, seed=11)
    arg_sets = []
    for config in CONFIGS:
        args = search_args()
        args.update(config)
        arg_sets.append(args)
    calls = [lambda k=k: plain_search(km.counter_batch(**arg_sets[k])) for k in range(len(arg_sets))]
    calls += [lambda: plain(run_buffers(km, *node)), lambda: plain(run_arrow(km, *node))]
    expected = [c() for c in calls]
    assert expected[:len(CONFIGS)] == serial_searches()
    results = [[] for _ in range(8)]
    errors = []
    start = threading.Barrier(8)

    def work(t):
        try:
            start.wait()
            for i in range(10):
                k = (t + i) % len(calls)
                results[t].append((k, calls[k]()))
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors and not any(t.is_alive() for t in threads)
    for per_thread in results:
        assert len(per_thread) == 10
        for k, result in per_thread:
            assert result == expected[k]


def numpy_batch_args(n_features=8, n_reps=8, seed=3):
    """A 64-job buffer batch built from numpy alone (the ThreadSanitizer run
    cannot load the frame library)."""
    import numpy as np
    rng = np.random.default_rng(seed)

    def column(n_rows):
        values = np.round(rng.normal(size=n_rows), 1)
        return values, (rng.random(n_rows) < 0.1).astype(np.uint8)

    lists = []
    for n_rows in (40, 12, 30):
        pairs = [column(n_rows) for _ in range(n_features * n_reps)]
        lists.append(([v for v, _ in pairs], [m for _, m in pairs]))
    weights = [rng.integers(1, 4, size=40).astype(np.float64) for _ in range(n_reps)]
    (g, gn), (t, tn), (n, nn) = lists
    return (g, gn, weights, t, tn, n, nn, n_features, n_reps, 4, 0.5, "diff_dir_2.0")


def plain_batch(r):
    from search_data import bits, plain_table
    return [r.median_rep, [bits(x) for x in r.median_score], [[bits(c) for c in cuts] for cuts in r.all_cuts],
            r.all_labels, r.all_missing, [bits(x) for x in r.scores], r.label_counts,
            [c.to_list() for c in r.target_codes], [c.to_list() for c in r.non_target_codes],
            [plain_table(t) for t in r.corrs]]


def test_eight_threads_running_buffer_batches_give_the_serial_result():
    args = numpy_batch_args()
    expected = plain_batch(km.cater_cont_batch(*args))
    results, errors = [[] for _ in range(8)], []
    start = threading.Barrier(8)

    def work(t):
        try:
            start.wait()
            for _ in range(4):
                results[t].append(plain_batch(km.cater_cont_batch(*args)))
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors and not any(t.is_alive() for t in threads)
    assert all(r == expected for per_thread in results for r in per_thread)
    assert sum(len(per_thread) for per_thread in results) == 32


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_finishes_a_parallel_search():
    script = SEARCHES + fork_compare_script("searches")
    result = run_python(script, timeout=60)  # a hang in the child fails here
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == '["true", 0, true]'


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_search_on_one_cpu_equals_all_cpus(th):  # th: the pool size is read through the hooks
    # The pool is sized from the affinity mask when first used, so the mask
    # is narrowed before the first call.
    body = SEARCHES + "import _kelm_rs_tests as th\nprint(json.dumps([th.pool_thread_count(), searches()]))\n"
    one = run_python("import os\nos.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n" + body, timeout=60)
    every = run_python(body, timeout=60)
    assert one.returncode == 0 and every.returncode == 0, one.stderr + every.stderr
    (one_threads, one_result), (all_threads, all_result) = json.loads(one.stdout), json.loads(every.stdout)
    assert one_threads == 1 and all_threads == len(os.sched_getaffinity(0))
    assert one_result == all_result == serial_searches()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_does_not_wait_for_another_threads_parallel_phase():
    # The pool's fork handler once took the mutex a parallel phase holds
    # throughout, so fork() (and with it every Python thread) waited for the
    # phase to end. The phase here takes seconds; fork() must return at once,
    # and the child gets a pool of its own.
    script = f"""
import json, os, sys, threading, time
sys.path.insert(0, {TESTS!r})
import interrupts
long_phase, short_phase = interrupts.level_loop_batch(64, 2**24), interrupts.level_loop_batch(64, 100)
expected = interrupts.plain(short_phase())
started = threading.Event()
def run():
    started.set()
    long_phase()
thread = threading.Thread(target=run)
thread.start()
started.wait()
time.sleep(0.3)
start = time.monotonic()
pid = os.fork()
if pid == 0:
    os._exit(0 if interrupts.plain(short_phase()) == expected else 1)
fork_seconds = time.monotonic() - start
phase_running = thread.is_alive()
_, status = os.waitpid(pid, 0)
thread.join()
print(json.dumps([fork_seconds, phase_running, status]))
"""
    result = run_python(script, timeout=120)
    assert result.returncode == 0, result.stderr
    fork_seconds, phase_running, status = json.loads(result.stdout)
    assert phase_running and status == 0
    assert fork_seconds < 1.0, f"fork() took {fork_seconds:.3f} s"
