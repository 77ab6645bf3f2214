"""Interrupting long calls: a SIGINT sender and the long calls of every path
that must answer Ctrl-C, each with a short call of the same path.

The sender is a helper process, not a thread: a call that holds the
interpreter lock (every sequential path) keeps all Python threads waiting
until it returns, while a terminal's Ctrl-C (or a kill from another process)
arrives regardless. Used by tests/test_interrupt.py and bench/bench_interrupt.py.
"""
import os
import signal
import subprocess
import sys
import time

import numpy as np

import kelm_rs as km

_SENDER = """
import os, signal, sys, time
pid = int(sys.argv[1])
for line in sys.stdin:
    time.sleep(float(line))
    sent = time.monotonic()
    os.kill(pid, signal.SIGINT)
    print(sent, flush=True)
"""


class SigintSender:
    """Sends SIGINT to this process `delay` seconds after each request."""

    def __init__(self):
        self._process = subprocess.Popen([sys.executable, "-c", _SENDER, str(os.getpid())], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)

    def close(self):
        self._process.stdin.close()
        self._process.wait(timeout=10)
        self._process.stdout.close()

    def interrupt(self, call, delay=0.2):
        """Runs call() with a SIGINT sent `delay` s after it started. Returns
        (exception raised or None, ms from the signal to the exception; a call
        that still had to clean up after catching it may set the exception's
        `caught_at` to the monotonic time it was caught)."""
        handler = signal.getsignal(signal.SIGINT)
        raised, caught = None, None
        try:
            # The request is sent inside the try: with other threads holding
            # the interpreter lock (a sanitized build on a loaded machine) this
            # thread may wait past `delay` to take it back after the write,
            # and the signal must still be caught here.
            self._process.stdin.write(f"{delay}\n")
            self._process.stdin.flush()
            call()
        except BaseException as e:  # KeyboardInterrupt or a custom handler's exception
            raised, caught = e, getattr(e, "caught_at", time.monotonic())
        if raised is None:
            # The call ended before the signal. Ignore it until its line is
            # read: it may land on another thread while this one reads, and
            # its handler then raises with the line already consumed.
            while True:
                try:
                    signal.signal(signal.SIGINT, signal.SIG_IGN)
                    break
                except BaseException:  # the handler ran just before the swap
                    pass
            self._process.stdout.readline()
            signal.signal(signal.SIGINT, handler)
            return None, None
        sent = float(self._process.stdout.readline())
        return raised, (caught - sent) * 1e3


# ---------------------------------------------------------------------------
# Data

# Two group rows one ulp apart: every quantile level above the first row's
# share gives a cut that rounds to one of the two values, so the level loop
# runs n_cat times without keeping more than two cuts (about 4 ns a level:
# some 10 s for the largest n_cat).
TIED = np.array([1.0, np.nextafter(1.0, 2.0)])
ONES = np.ones(2)
MAX_N_CAT = 2**32 - 1


def level_loop_batch(n_jobs, n_cat):
    nones = [None] * n_jobs
    return lambda: km.cater_cont_batch([TIED] * n_jobs, nones, [ONES], [TIED] * n_jobs, nones, [TIED] * n_jobs, nones,
                                       n_jobs, 1, n_cat, 0.0, "hellinger")


def frames(n_features, n_rows, seed=0):
    import polars as pl
    rng = np.random.default_rng(seed)
    names = [f"f{k}" for k in range(n_features)]
    group = pl.DataFrame({name: rng.normal(size=n_rows) for name in names})
    target = pl.DataFrame({name: rng.normal(loc=0.3, size=n_rows // 4) for name in names})
    non_target = pl.DataFrame({name: rng.normal(size=n_rows) for name in names})
    weights = [rng.integers(1, 4, size=n_rows).astype(np.float64) for _ in range(64)]
    return group, target, non_target, weights, names


def arrow_batch(node, n_reps):
    group, target, non_target, weights, names = node
    weights = [weights[k % len(weights)] for k in range(n_reps)]
    return lambda: km.cater_cont_batch_arrow([group] * n_reps, [target] * n_reps, [non_target] * n_reps,
                                             weights, names, n_reps, 10, 0.5, "hellinger")


def search_node(n_features, n_reps, n_rows, n_cat=5, seed=1):
    """counter_batch arguments built from a batch over random columns, as the
    model package builds them."""
    rng = np.random.default_rng(seed)
    n_jobs = n_features * n_reps
    group = [rng.normal(size=n_rows) for _ in range(n_features)]
    target = [rng.normal(loc=0.2 * (k % 3), size=n_rows) for k in range(n_features)]
    non_target = [rng.normal(size=n_rows) for _ in range(n_features)]
    weights = [rng.integers(1, 4, size=n_rows).astype(np.float64) for _ in range(n_reps)]
    nones = [None] * n_jobs
    r = km.cater_cont_batch(group * n_reps, nones, weights, target * n_reps, nones, non_target * n_reps, nones,
                            n_features, n_reps, n_cat, 0.5, "hellinger")
    return dict(target_codes=r.target_codes, non_target_codes=r.non_target_codes, label_counts=r.label_counts,
                n_features=n_features, n_reps=n_reps, dim1_scores=sorted(r.median_score, reverse=True), n_dims=3,
                calcs_per_dim=None, min_improvement=0.0, score_method="hellinger", smoothing=0.5,
                feature_mask=[True] * n_features, pair_corr_filter=False, pair_corr_min_main=0.3,
                pair_corr_max_features=None)


def search(args, **changes):
    return lambda: km.counter_batch(**{**args, **changes})


def concentrated_node(n_features):
    """Every feature puts all rows of both sides into one bin: with the filter
    on, the first waves mask every feature but the first, and the rest of the
    pair stage (millions of combinations) is skipped without evaluation."""
    codes = km.encode_series(["0", "0"], {"0": 0}, 0)
    return dict(target_codes=[codes] * n_features, non_target_codes=[codes] * n_features,
                label_counts=[1] * n_features, n_features=n_features, n_reps=1,
                dim1_scores=[1.0 - k / n_features for k in range(n_features)], n_dims=2, calcs_per_dim=None,
                min_improvement=0.0, score_method="hellinger", smoothing=0.5, feature_mask=[True] * n_features,
                pair_corr_filter=True, pair_corr_min_main=0.3, pair_corr_max_features=None)


def endless_streams():
    """A maker of pyarrow readers over a generator that never ends (a reader
    is read once)."""
    import pyarrow as pa
    schema = pa.schema([("x", pa.float64())])
    batch = pa.record_batch([pa.array([1.0, 2.0])], schema=schema)

    def batches():
        while True:
            yield batch

    return lambda: pa.RecordBatchReader.from_batches(schema, batches())


def one_feature_frame():
    import polars as pl
    return pl.DataFrame({"x": [1.0, 2.0]})


def arrow_one_feature(group, frame):
    return km.cater_cont_batch_arrow([group], [frame], [frame], [ONES], ["x"], 1, 2, 0.0, "hellinger")


# ---------------------------------------------------------------------------
# The long paths: name -> () -> (long call, short call of the same path).
# Each long call takes seconds to minutes; each short call a fraction of a
# second and runs the same path (the pool where the long one does).

def _batch_parallel_level_loop():
    return level_loop_batch(64, MAX_N_CAT), level_loop_batch(64, 1000)


def _batch_sequential_level_loop():
    return level_loop_batch(8, MAX_N_CAT), level_loop_batch(8, 1000)


def _batch_parallel_many_jobs():
    node = frames(16, 100_000)
    return arrow_batch(node, 512), arrow_batch(node, 4)


def _cater_cont_level_loop():
    def call(n_cat):
        return lambda: km.cater_cont(TIED, None, ONES, TIED, None, TIED, None, n_cat, 0.0)
    return call(MAX_N_CAT), call(1000)


def _search_parallel_waves():
    args = search_node(40, 10, 50_000)
    return search(args), search(args, calcs_per_dim=64)


def _search_sequential_waves():
    # Fewer than 64 evaluations a stage: every wave runs on the calling thread.
    args = search_node(12, 15, 100_000)
    return search(args, n_dims=12, calcs_per_dim=63), search(args, n_dims=2, calcs_per_dim=63)


def _search_millions_of_evaluations():
    args = search_node(300, 1, 2)
    return search(args), search(args, n_dims=2, calcs_per_dim=300)


def _search_millions_of_skips():
    args = concentrated_node(20_000)
    return search(args), search(args, n_features=300, target_codes=args["target_codes"][:300],
                                non_target_codes=args["non_target_codes"][:300], label_counts=[1] * 300,
                                dim1_scores=args["dim1_scores"][:300], feature_mask=[True] * 300)


def _search_huge_n_dims():
    args = search_node(3, 1, 10)
    return search(args, n_dims=2**32 - 1), search(args, n_dims=100)


def _endless_arrow_stream():
    reader, frame = endless_streams(), one_feature_frame()
    return lambda: arrow_one_feature(reader(), frame), lambda: arrow_one_feature(frame, frame)


LONG_PATHS = {
    "batch, parallel, long jobs": _batch_parallel_level_loop,
    "batch, parallel, many jobs": _batch_parallel_many_jobs,
    "batch, sequential": _batch_sequential_level_loop,
    "cater_cont, long level loop": _cater_cont_level_loop,
    "search, parallel waves": _search_parallel_waves,
    "search, sequential waves": _search_sequential_waves,
    "search, millions of evaluations": _search_millions_of_evaluations,
    "search, millions of skipped combinations": _search_millions_of_skips,
    "search, huge n_dims": _search_huge_n_dims,
    "arrow, endless stream": _endless_arrow_stream,
}


def plain(result):
    """Every public attribute of a result as plain values (floats by repr)."""
    out = {}
    for name in dir(type(result)):
        if name.startswith("_"):
            continue
        value = getattr(result, name)
        if isinstance(value, km.Encoded):
            value = value.to_list()
        elif isinstance(value, list) and value and isinstance(value[0], km.Encoded):
            value = [codes.to_list() for codes in value]
        elif isinstance(value, list) and value and isinstance(value[0], km.CorrTable):
            value = [plain(table) for table in value]
        elif isinstance(value, km.CorrTable):
            value = plain(value)
        elif isinstance(value, list) and value and type(value[0]).__name__ == "MaskedPair":
            value = [plain(pair) for pair in value]
        out[name] = repr(value)
    return out


def default_sigint():
    """Python's own SIGINT handler is in place (it raises KeyboardInterrupt)."""
    return signal.getsignal(signal.SIGINT) is signal.default_int_handler
