"""Ctrl-C during long calls: every long path raises the signal handler's
exception soon after the signal, keeps nothing of the interrupted work, and
leaves the pool ready for the next call.

The latency from each signal to its exception is measured, not asserted
(bench/bench_interrupt.py prints it).
"""
import gc
import signal
import sys
import threading
import time

import numpy as np
import pytest

import heap
import interrupts
import kelm_rs as km
from conftest import run_python
from interrupts import LONG_PATHS, SigintSender, plain

pytestmark = pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs POSIX signals")


@pytest.fixture(scope="module")
def sender():
    s = SigintSender()
    yield s
    s.close()


@pytest.fixture(autouse=True)
def python_sigint_handler():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("path", list(LONG_PATHS))
def test_long_path_raises_keyboard_interrupt_and_the_pool_serves_the_next_call(sender, path):
    long_call, short_call = LONG_PATHS[path]()
    expected = plain(short_call())
    raised, _ = sender.interrupt(long_call)
    assert isinstance(raised, KeyboardInterrupt), f"{path}: {raised!r}"
    assert plain(short_call()) == expected


class HandlerError(Exception):
    pass


def test_a_custom_handlers_exception_is_raised_unchanged(sender):
    raised_by_handler = []

    def handler(signum, frame):
        raised_by_handler.append(HandlerError("from the handler"))
        raise raised_by_handler[-1]

    signal.signal(signal.SIGINT, handler)
    for path in ("batch, parallel, long jobs", "batch, sequential"):
        raised, _ = sender.interrupt(LONG_PATHS[path]()[0])
        assert raised is raised_by_handler[-1], path


def test_a_handler_that_does_not_raise_lets_the_call_finish(sender):
    seen = []
    signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))
    call = interrupts.level_loop_batch(64, 2**22)
    expected = plain(call())
    raised, _ = sender.interrupt(lambda: seen.append(plain(call())), delay=0.1)
    assert raised is None
    assert seen == [signal.SIGINT, expected]


def test_a_handler_calling_back_in_gets_work_arrays_of_its_own():
    # The handler runs at a poll point of cater_cont, whose copies and pair
    # storage are this thread's kept arrays: a nested cater_cont must not
    # write into them. The alarm fires twice; the second time it stops the
    # outer call.
    small = [np.arange(500.0 + k) for k in range(2)]

    def nested(k):
        g = small[k]
        return plain(km.cater_cont(g, None, np.ones_like(g), g, None, g, None, 7, 0.5))

    expected = [nested(0), nested(1)]
    got = []

    def handler(signum, frame):
        got.append(nested(len(got)))
        if len(got) == 2:
            raise HandlerError()
        signal.setitimer(signal.ITIMER_REAL, 0.05)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(HandlerError):
            interrupts.LONG_PATHS["cater_cont, long level loop"]()[0]()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert got == expected
    long_call, short_call = interrupts.LONG_PATHS["cater_cont, long level loop"]()
    assert plain(short_call()) == plain(short_call())


def test_interrupt_while_seven_other_threads_call_in(sender):
    # Only the main thread runs Python's signal handlers: its call stops,
    # the seven others finish with the results they give alone.
    long_call, _ = LONG_PATHS["search, parallel waves"]()
    others = [LONG_PATHS["batch, parallel, many jobs"]()[1], LONG_PATHS["search, parallel waves"]()[1]]
    expected = [plain(call()) for call in others]
    stop = threading.Event()
    results, errors = [[] for _ in range(7)], []

    def work(t):
        try:
            while not stop.is_set():
                results[t].append(plain(others[t % 2]()) == expected[t % 2])
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(7)]
    for t in threads:
        t.start()
    try:
        raised, _ = sender.interrupt(long_call, delay=0.5)
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=120)
    assert isinstance(raised, KeyboardInterrupt)
    assert not errors and not any(t.is_alive() for t in threads)
    assert all(all(r) and r for r in results)


def test_a_generator_reader_interrupted_inside_its_own_code_raises_keyboard_interrupt():
    # The generator raises KeyboardInterrupt; the reader reports it as error
    # text (the exception itself is gone): the call must not turn Ctrl-C into
    # a ValueError.
    import pyarrow as pa
    schema = pa.schema([("x", pa.float64())])

    def batches():
        yield pa.record_batch([pa.array([1.0, 2.0])], schema=schema)
        raise KeyboardInterrupt

    frame = interrupts.one_feature_frame()
    with pytest.raises(KeyboardInterrupt):
        interrupts.arrow_one_feature(pa.RecordBatchReader.from_batches(schema, batches()), frame)

    def failing():
        yield pa.record_batch([pa.array([1.0, 2.0])], schema=schema)
        raise ValueError("the producer's own failure")

    with pytest.raises(ValueError, match="^arrow stream error: .*the producer's own failure"):
        interrupts.arrow_one_feature(pa.RecordBatchReader.from_batches(schema, failing()), frame)


def test_an_interrupted_call_publishes_no_timings_of_its_work():
    script = """
import signal, sys
sys.path.insert(0, {tests!r})
import kelm_rs as km, interrupts
long_call, short_call = interrupts.level_loop_batch(64, interrupts.MAX_N_CAT), interrupts.level_loop_batch(64, 10)
def stop(signum, frame):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, stop)
try:
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    long_call()
except KeyboardInterrupt:
    pass
interrupted = km.trace_report()
short_call()
print(repr(interrupted))
print(repr(km.trace_report()))
""".format(tests=str(__import__("pathlib").Path(__file__).parent))
    result = run_python(script, env={"KELM_TRACE": "1"}, timeout=60)
    assert result.returncode == 0, result.stderr
    interrupted, finished = result.stdout.splitlines()
    assert "rs.cater.kernel" not in interrupted and "rs.cater.batch_parallel" not in interrupted
    assert "rs.cater.kernel" in finished and "rs.cater.batch_parallel" in finished


@pytest.mark.skipif(not heap.AVAILABLE, reason="no allocator statistics in this process")
@pytest.mark.parametrize("path", ["batch, parallel, long jobs", "batch, sequential", "search, parallel waves",
                                  "arrow, endless stream"])
def test_repeated_interrupts_leak_neither_memory_nor_references(path):
    long_call, _ = LONG_PATHS[path]()

    def call():
        # Armed inside the try: on a slow (sanitized, loaded) run the 3 ms may
        # pass before the next line, and the interrupt must still be caught here.
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.003)
            long_call()
        except KeyboardInterrupt:
            return
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        raise AssertionError("not interrupted")

    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        probe = interrupts.TIED
        call()
        before = sys.getrefcount(probe)
        # As in test_leaks.py: caches may fill for a while, a leak grows in
        # every round.
        rounds = []
        for _ in range(3):
            rounds.append(heap.growth(call, 60, warmup=20 if not rounds else 0))
            if rounds[-1] < 60 * 8 + 8192:
                break
        else:
            raise AssertionError(f"{path}: heap grew by {rounds} bytes in three rounds of 60 interrupted calls")
        gc.collect()
        assert sys.getrefcount(probe) == before
    finally:
        signal.signal(signal.SIGALRM, previous)
