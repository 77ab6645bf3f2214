"""Batch categorization benchmark: one node of 10^5 group rows (2x10^4 target, 8x10^4 non-target),
50 numerical features, 5 repetitions (250 jobs), 10 categories, 5% nulls.

Times, best of a few runs, all in this process:
  - cater_cont_batch_arrow from Polars frames (one frame per repetition and frame type)
  - cater_cont_batch from NumPy buffers (the Polars columns converted beforehand)
  - 250 cater_cont calls (when the module has cater_cont)
  - the NumPy pipeline a user would write (weighted quantiles, binning, tables, score, median)
and, in subprocesses, the Arrow entry limited to one CPU (parallel speedup) and the peak memory
of the Arrow entry above its inputs against the size of the result's code arrays.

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


def make_frames(seed=0):
    rng = np.random.default_rng(seed)

    def frame(n_rows, shift):
        columns = {}
        for k, name in enumerate(NAMES):
            values = rng.normal(loc=shift * (k % 3), size=n_rows)
            nulls = rng.random(n_rows) < 0.05
            columns[name] = pl.Series(name, values).scatter(np.flatnonzero(nulls), None)
        return pl.DataFrame(columns)

    group = [frame(N_GROUP, 0.0) for _ in range(N_REPS)]
    target = [frame(N_TARGET, 0.3) for _ in range(N_REPS)]
    non_target = [frame(N_NON_TARGET, 0.0) for _ in range(N_REPS)]
    weights = [rng.integers(1, 4, size=N_GROUP).astype(np.float64) for _ in range(N_REPS)]
    return group, target, non_target, weights


def buffers(frames):
    values, masks = [], []
    for frame in frames:
        for name in NAMES:
            column = frame[name]
            values.append(column.fill_null(0.0).to_numpy())
            masks.append(column.is_null().to_numpy().view(np.uint8))
    return values, masks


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


def numpy_pipeline(node):
    """What a user would write: per (repetition, feature) weighted quantile cuts, right-closed
    binning with a missing bin, the two count tables, the Hellinger score; then the median."""
    group, target, non_target, weights = node
    scores = np.empty((N_REPS, N_FEATURES))
    for rep in range(N_REPS):
        w = weights[rep]
        for k, name in enumerate(NAMES):
            g = group[rep][name].to_numpy()
            usable = ~np.isnan(g)
            order = np.argsort(g[usable], kind="stable")
            v, cw = g[usable][order], np.cumsum(w[usable][order])
            shares = cw / cw[-1]
            levels = np.arange(1, N_CAT) / N_CAT
            m = np.searchsorted(shares, levels, side="left")
            prev = np.maximum(m - 1, 0)
            cuts = np.where(m == 0, v[0], (v[m] - v[prev]) * ((levels - shares[prev]) /
                                                               np.where(m == 0, 1, shares[m] - shares[prev])) + v[prev])
            cuts = np.unique(cuts)
            n_labels = len(cuts) + 1
            tables = []
            for frame in (target[rep], non_target[rep]):
                x = frame[name].to_numpy()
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
node = b.make_frames()

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

b.run_arrow(node)  # warm-up: the pool and the allocator
if {timing}:
    seconds, _ = b.best_of(lambda: b.run_arrow(node))
    print(json.dumps({{"seconds": seconds}}))
else:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident size
    before = status("VmRSS:")
    result = b.run_arrow(node)
    peak = status("VmHWM:")
    codes = sum(len(c) for c in result.target_codes) * 4 + sum(len(c) for c in result.non_target_codes) * 4
    print(json.dumps({{"above_inputs": peak - before, "codes": codes}}))
"""


def child(one_cpu, timing=True):
    code = CHILD.format(here=os.path.dirname(os.path.abspath(__file__)), one_cpu=one_cpu, timing=timing,
                        quick=QUICK)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    node = make_frames()
    group, target, non_target, weights = node
    g, gn = buffers(group)
    t, tn = buffers(target)
    n, nn = buffers(non_target)

    run_arrow(node)  # warm-up
    t_arrow, r_arrow = best_of(lambda: run_arrow(node))
    t_buffers, r_buffers = best_of(lambda: kelm_rs.cater_cont_batch(g, gn, weights, t, tn, n, nn, N_FEATURES, N_REPS,
                                                                    N_CAT, SMOOTHING, METHOD))
    assert r_arrow.scores == r_buffers.scores and r_arrow.median_rep == r_buffers.median_rep
    print(f"node: {N_GROUP} group rows, {N_TARGET} target, {N_NON_TARGET} non-target, {N_FEATURES} features, "
          f"{N_REPS} repetitions ({N_FEATURES * N_REPS} jobs)")
    print(f"cater_cont_batch_arrow (Polars frames): {t_arrow * 1e3:9.1f} ms")
    print(f"cater_cont_batch (NumPy buffers):       {t_buffers * 1e3:9.1f} ms   arrow/buffers = "
          f"{t_arrow / t_buffers:.2f}")
    if hasattr(kelm_rs, "cater_cont"):
        def singles():
            for rep in range(N_REPS):
                for k in range(N_FEATURES):
                    i = rep * N_FEATURES + k
                    kelm_rs.cater_cont(g[i], gn[i], weights[rep], t[i], tn[i], n[i], nn[i], N_CAT, SMOOTHING)
        t_singles, _ = best_of(singles, repeat=1)
        print(f"250 cater_cont calls:                   {t_singles * 1e3:9.1f} ms   speedup of the batch = "
              f"{t_singles / t_arrow:.2f}x")
    t_numpy, _ = best_of(lambda: numpy_pipeline(node), repeat=1)
    print(f"NumPy pipeline:                         {t_numpy * 1e3:9.1f} ms   speedup of the batch = "
          f"{t_numpy / t_arrow:.2f}x")
    # Both sides in fresh processes, alternating, so that a busy machine
    # weighs on both alike.
    parallel, one_cpu = float("inf"), float("inf")
    for _ in range(2):
        parallel = min(parallel, child(False)["seconds"])
        one_cpu = min(one_cpu, child(True)["seconds"])
    print(f"Arrow entry on one CPU:                 {one_cpu * 1e3:9.1f} ms   parallel speedup = "
          f"{one_cpu / parallel:.2f}x on {len(os.sched_getaffinity(0))} CPUs ({parallel * 1e3:.1f} ms)")
    memory = child(False, timing=False)
    print(f"Arrow entry peak memory above inputs:   {memory['above_inputs'] / 2**20:9.1f} MiB = "
          f"{memory['above_inputs'] / memory['codes']:.2f}x the result's code arrays "
          f"({memory['codes'] / 2**20:.1f} MiB)")


if __name__ == "__main__":
    main()
