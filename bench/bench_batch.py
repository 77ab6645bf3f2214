"""Batch categorization benchmark: one node of 10^5 group rows (2x10^4 target, 8x10^4 non-target),
50 numerical features, 5 repetitions (250 jobs), 10 categories, 5% nulls; once with frames of their
own per repetition, once with the same frames in every repetition and weights of their own (how the
model package forms a node's repetitions).

Times, best of a few runs, all in this process:
  - cater_cont_batch_arrow from Polars frames (one frame per repetition and frame type)
  - cater_cont_batch from NumPy buffers (the Polars columns converted beforehand)
  - 250 cater_cont calls (when the module has cater_cont)
  - the NumPy pipeline a user would write (weighted quantiles, binning, tables, score, median)
and, in subprocesses, the Arrow entry limited to one CPU (parallel speedup) and the peak memory
of each entry above its inputs against the size of the result's code arrays.

Run: python bench/bench_batch.py [--quick]
"""
import json
import os
import subprocess
import sys
import time

import numpy as np
import polars as pl

import kelm_rs

QUICK = "--quick" in sys.argv
N_GROUP, N_TARGET, N_NON_TARGET = (10_000, 2_000, 8_000) if QUICK else (100_000, 20_000, 80_000)
N_FEATURES, N_REPS, N_CAT, SMOOTHING, METHOD = 50, 5, 10, 0.5, "hellinger"
NAMES = [f"f{k}" for k in range(N_FEATURES)]


def make_frames(seed=0, shared=False):
    rng = np.random.default_rng(seed)

    def frame(n_rows, shift):
        columns = {}
        for k, name in enumerate(NAMES):
            values = rng.normal(loc=shift * (k % 3), size=n_rows)
            nulls = rng.random(n_rows) < 0.05
            columns[name] = pl.Series(name, values).scatter(np.flatnonzero(nulls), None)
        return pl.DataFrame(columns)

    n_frames = 1 if shared else N_REPS
    group = [frame(N_GROUP, 0.0) for _ in range(n_frames)] * (N_REPS // n_frames)
    target = [frame(N_TARGET, 0.3) for _ in range(n_frames)] * (N_REPS // n_frames)
    non_target = [frame(N_NON_TARGET, 0.0) for _ in range(n_frames)] * (N_REPS // n_frames)
    weights = [rng.integers(1, 4, size=N_GROUP).astype(np.float64) for _ in range(N_REPS)]
    return group, target, non_target, weights


def buffers(frames):
    """Values and masks, repetition-major; a frame listed again gives the same arrays again."""
    values, masks, seen = [], [], {}
    for frame in frames:
        if id(frame) not in seen:
            seen[id(frame)] = [(frame[name].fill_null(0.0).to_numpy(), frame[name].is_null().to_numpy().view(np.uint8))
                               for name in NAMES]
        for v, m in seen[id(frame)]:
            values.append(v)
            masks.append(m)
    return values, masks


def run_buffers(node):
    group, target, non_target, weights = node
    g, gn = buffers(group)
    t, tn = buffers(target)
    n, nn = buffers(non_target)
    return lambda: kelm_rs.cater_cont_batch(g, gn, weights, t, tn, n, nn, N_FEATURES, N_REPS, N_CAT, SMOOTHING,
                                            METHOD)


def best_of(f, repeat=3):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = f()
        best = min(best, time.perf_counter() - start)
    return best, result


def run_arrow(node):
    group, target, non_target, weights = node
    return kelm_rs.cater_cont_batch_arrow(group, target, non_target, weights, NAMES, N_REPS, N_CAT, SMOOTHING, METHOD)


def nan_arrays(frames):
    """Per frame, its columns as float64 arrays with NaN for null, converted once (outside the
    timing: the baseline starts from NumPy arrays, as the buffer entry does)."""
    seen = {}
    for frame in frames:
        if id(frame) not in seen:
            seen[id(frame)] = {name: frame[name].fill_null(np.nan).to_numpy() for name in NAMES}
    return [seen[id(frame)] for frame in frames]


def numpy_node(node):
    group, target, non_target, weights = node
    return nan_arrays(group), nan_arrays(target), nan_arrays(non_target), weights


def numpy_pipeline(arrays):
    """What a user would write: per (repetition, feature) weighted quantile cuts, right-closed
    binning with a missing bin, the two count tables, the Hellinger score; then the median. A
    column that several repetitions share is sorted once (a careful user reuses the order)."""
    group, target, non_target, weights = arrays
    scores = np.empty((N_REPS, N_FEATURES))
    orders = {}
    levels = np.arange(1, N_CAT) / N_CAT
    for rep in range(N_REPS):
        w = weights[rep]
        for k, name in enumerate(NAMES):
            g = group[rep][name]
            key = id(g)
            if key not in orders:
                usable = ~np.isnan(g)
                orders[key] = (usable, np.argsort(g[usable]))
            usable, order = orders[key]
            v, cw = g[usable][order], np.cumsum(w[usable][order])
            shares = cw / cw[-1]
            m = np.searchsorted(shares, levels, side="left")
            prev = np.maximum(m - 1, 0)
            cuts = np.where(m == 0, v[0], (v[m] - v[prev]) * ((levels - shares[prev]) /
                                                               np.where(m == 0, 1, shares[m] - shares[prev])) + v[prev])
            cuts = np.unique(cuts)
            n_labels = len(cuts) + 1
            tables = []
            for frame in (target[rep], non_target[rep]):
                x = frame[name]
                codes = np.minimum(np.searchsorted(cuts, x, side="left"), n_labels - 1)
                codes[np.isnan(x)] = n_labels
                tables.append(np.bincount(codes, minlength=n_labels + 1) / len(x))
            scores[rep, k] = np.sqrt(0.5 * np.sum((np.sqrt(tables[0]) - np.sqrt(tables[1])) ** 2))
    return np.argsort(scores, axis=0, kind="stable")[N_REPS // 2]


CHILD = """
import json, os, sys, time
sys.path.insert(0, {here!r})
sys.argv = ["bench_batch.py"] + ({quick} and ["--quick"] or [])
if {one_cpu}:
    os.sched_setaffinity(0, {{sorted(os.sched_getaffinity(0))[0]}})
import bench_batch as b
node = b.make_frames(shared={shared})
run = b.run_buffers(node) if {buffers} else lambda: b.run_arrow(node)

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

run()  # warm-up: the pool and the allocator
if {timing}:
    seconds, _ = b.best_of(run)
    print(json.dumps({{"seconds": seconds}}))
else:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident size
    before = status("VmRSS:")
    result = run()
    peak = status("VmHWM:")
    codes = sum(len(c) for c in result.target_codes) * 4 + sum(len(c) for c in result.non_target_codes) * 4
    print(json.dumps({{"above_inputs": peak - before, "codes": codes}}))
"""


def child(one_cpu, timing=True, shared=False, buffers=False):
    code = CHILD.format(here=os.path.dirname(os.path.abspath(__file__)), one_cpu=one_cpu, timing=timing,
                        quick=QUICK, shared=shared, buffers=buffers)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def interleaved(calls, repeat=3):
    """Best time of each call, the calls taking turns so that a busy machine weighs on all alike."""
    best = {name: float("inf") for name in calls}
    results = {}
    for _ in range(repeat):
        for name, f in calls.items():
            start = time.perf_counter()
            results[name] = f()
            best[name] = min(best[name], time.perf_counter() - start)
    return best, results


def node_figures(shared):
    node = make_frames(shared=shared)
    buffer_call = run_buffers(node)
    run_arrow(node)  # warm-up
    arrays = numpy_node(node)
    calls = {"arrow": lambda: run_arrow(node), "buffers": buffer_call, "numpy": lambda: numpy_pipeline(arrays)}
    best, results = interleaved(calls)
    assert results["arrow"].scores == results["buffers"].scores
    kind = "the same frames in every repetition" if shared else "frames of their own per repetition"
    print(f"node: {N_GROUP} group rows, {N_TARGET} target, {N_NON_TARGET} non-target, {N_FEATURES} features, "
          f"{N_REPS} repetitions ({N_FEATURES * N_REPS} jobs), {kind}")
    for name, label in (("arrow", "cater_cont_batch_arrow (Polars frames)"), ("buffers", "cater_cont_batch (NumPy buffers)")):
        print(f"  {label + ':':40s}{best[name] * 1e3:9.1f} ms   NumPy / kelm = {best['numpy'] / best[name]:.2f}x")
    print(f"  {'NumPy pipeline:':40s}{best['numpy'] * 1e3:9.1f} ms")
    # Both sides in fresh processes, alternating, so that a busy machine
    # weighs on both alike.
    parallel, one_cpu = float("inf"), float("inf")
    for _ in range(2):
        parallel = min(parallel, child(False, shared=shared, buffers=True)["seconds"])
        one_cpu = min(one_cpu, child(True, shared=shared, buffers=True)["seconds"])
    print(f"  {'buffer entry on one CPU:':40s}{one_cpu * 1e3:9.1f} ms   parallel speedup = "
          f"{one_cpu / parallel:.2f}x on {len(os.sched_getaffinity(0))} CPUs ({parallel * 1e3:.1f} ms)")
    for buffers, label in ((False, "Arrow entry"), (True, "buffer entry")):
        memory = child(False, timing=False, shared=shared, buffers=buffers)
        print(f"  {label + ' peak memory above inputs:':40s}{memory['above_inputs'] / 2**20:9.1f} MiB = "
              f"{memory['above_inputs'] / memory['codes']:.2f}x the result's code arrays "
              f"({memory['codes'] / 2**20:.1f} MiB)")


def main():
    for shared in (False, True):
        node_figures(shared)


if __name__ == "__main__":
    main()
