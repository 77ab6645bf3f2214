"""Latency from Ctrl-C to the exception, for every long path.

A helper process sends SIGINT to this one while a long call runs (see
tests/interrupts.py, which also defines the paths); the figure is the time
from the signal to the KeyboardInterrupt caught around the call, on the
monotonic clock both processes share. Three trials per path: median and
largest, in milliseconds. Then the calls the issue measured, at their sizes:
a counter_batch of 40 features x 10 repetitions x 10^5 rows (n_dims 3) alone
and with 7 more Python threads calling in (shorter calls of the batch and the
search, over and over), and a cater_cont_batch of 30
features x 10 repetitions x 2x10^5 rows.

Run: python bench/bench_interrupt.py [--quick]   (--quick: one trial, no issue sizes)
"""
import os
import signal
import statistics
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import interrupts  # noqa: E402
import kelm_rs as km  # noqa: E402

QUICK = "--quick" in sys.argv
TRIALS = 1 if QUICK else 3


def trials(sender, call, delay):
    out = []
    for _ in range(TRIALS):
        raised, ms = sender.interrupt(call, delay=delay)
        out.append(ms if isinstance(raised, KeyboardInterrupt) else float("nan"))
    return out


def report(name, latencies):
    print(f"{name:58s} median {statistics.median(latencies):7.1f} ms   max {max(latencies):7.1f} ms")


def with_callers(call, others, n_threads=7):
    """call() while n_threads threads call others[k % len(others)]() in a loop."""
    stop = threading.Event()

    def work(k):
        while not stop.is_set():
            others[k % len(others)]()

    def run():
        threads = [threading.Thread(target=work, args=(k,)) for k in range(n_threads)]
        for t in threads:
            t.start()
        try:
            call()
        except BaseException as e:
            e.caught_at = time.monotonic()  # before the threads finish their calls
            raise
        finally:
            stop.set()
            for t in threads:
                t.join()

    return run


def issue_batch():
    rng = np.random.default_rng(0)
    n_features, n_reps, n_rows = 30, 10, 200_000
    group = [rng.normal(size=n_rows) for _ in range(n_features)]
    target = [rng.normal(loc=0.3, size=n_rows // 5) for _ in range(n_features)]
    non_target = [rng.normal(size=4 * n_rows // 5) for _ in range(n_features)]
    weights = [rng.integers(1, 4, size=n_rows).astype(np.float64) for _ in range(n_reps)]
    nones = [None] * (n_features * n_reps)
    return lambda: km.cater_cont_batch(group * n_reps, nones, weights, target * n_reps, nones, non_target * n_reps,
                                       nones, n_features, n_reps, 10, 0.0, "hellinger")


def main():
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sender = interrupts.SigintSender()
    print(f"{len(os.sched_getaffinity(0))} CPUs; SIGINT {0.2 if QUICK else 0.3} s into each call")
    try:
        for name, make in interrupts.LONG_PATHS.items():
            long_call, _ = make()
            report(name, trials(sender, long_call, 0.3))
        search_call = interrupts.search(interrupts.search_node(40, 10, 50_000))
        others = [interrupts.LONG_PATHS["batch, parallel, many jobs"]()[1],
                  interrupts.LONG_PATHS["search, parallel waves"]()[1]]
        report("search, parallel waves, 7 more threads calling in", trials(sender, with_callers(search_call, others),
                                                                           0.5))
        if QUICK:
            return
        issue_search = interrupts.search(interrupts.search_node(40, 10, 100_000))
        report("issue: counter_batch 40 x 10 x 1e5, n_dims 3", trials(sender, issue_search, 3.0))
        report("issue: the same, 7 more threads calling in",
               trials(sender, with_callers(issue_search, others), 3.0))
        report("issue: cater_cont_batch 30 x 10 x 2e5", trials(sender, issue_batch(), 0.3))
    finally:
        sender.close()


if __name__ == "__main__":
    main()
