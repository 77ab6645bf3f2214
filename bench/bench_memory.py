"""Memory of one large batch node: what a call takes above its inputs, and what
stays resident after it.

The node: 50 features x 20 repetitions (1,000 jobs), 2x10^5 group rows, 4x10^4
target and 1.6x10^5 non-target rows, no nulls, 10 categories. Every repetition
hands the same frame (the same NumPy arrays, the same Polars frames) with
weights of its own, as the model package forms a node: 183 MiB of distinct
input. The result's code arrays (target and non-target codes of every job)
take 1,000 x 2x10^5 x 4 bytes = 763 MiB; nothing of the call can be smaller.

For the buffer entry and the Arrow entry, each in a fresh process (after a
small warm-up call that starts the worker pool), it prints:
  - peak resident memory above the inputs during the call, in MiB and as a
    multiple of the result's code arrays;
  - resident memory right after the call and 1 s later, result still held,
    minus the result's code arrays, against before the call;
  - resident memory 1 s after the result was dropped, against before the call.
Then, through the test hooks (when built), the work arrays each pool thread
keeps after running kernels of 2x10^5 and 2x10^6 group rows (whole weights,
the bucket-sum route, and fractional ones, the sorting route), against the
per-thread cap.

Run: python bench/bench_memory.py [--quick]   (--quick: a tenth of the rows)
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

QUICK = "--quick" in sys.argv
SCALE = 10 if QUICK else 1
N_FEATURES, N_REPS, N_CAT, SMOOTHING, METHOD = 50, 20, 10, 0.0, "hellinger"
N_GROUP, N_TARGET, N_NON_TARGET = 200_000 // SCALE, 40_000 // SCALE, 160_000 // SCALE
NAMES = [f"f{k}" for k in range(N_FEATURES)]
MIB = 2**20


def make_node(seed=0):
    """One frame's columns (NumPy) and per-repetition weights."""
    rng = np.random.default_rng(seed)
    group = [rng.normal(size=N_GROUP) for _ in NAMES]
    target = [rng.normal(loc=0.3, size=N_TARGET) for _ in NAMES]
    non_target = [rng.normal(size=N_NON_TARGET) for _ in NAMES]
    weights = [rng.integers(1, 4, size=N_GROUP).astype(np.float64) for _ in range(N_REPS)]
    return group, target, non_target, weights


def buffer_call(km, node, n_reps=N_REPS):
    group, target, non_target, weights = node
    nones = [None] * (N_FEATURES * n_reps)
    return km.cater_cont_batch(group * n_reps, nones, weights[:n_reps], target * n_reps, nones,
                               non_target * n_reps, nones, N_FEATURES, n_reps, N_CAT, SMOOTHING, METHOD)


def arrow_call(km, node, n_reps=N_REPS):
    import polars as pl
    group, target, non_target, weights = node
    frames = [pl.DataFrame(dict(zip(NAMES, columns))) for columns in (group, target, non_target)]
    return km.cater_cont_batch_arrow([frames[0]] * n_reps, [frames[1]] * n_reps, [frames[2]] * n_reps,
                                     weights[:n_reps], NAMES, n_reps, N_CAT, SMOOTHING, METHOD)


CODE_BYTES = N_FEATURES * N_REPS * (N_TARGET + N_NON_TARGET) * 4
INPUT_BYTES = 8 * (N_FEATURES * (N_GROUP + N_TARGET + N_NON_TARGET) + N_REPS * N_GROUP)


def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def measure(entry):
    """Runs in the child: the figures of one entry."""
    import gc

    import kelm_rs
    call = buffer_call if entry == "buffers" else arrow_call
    node = make_node()
    call(kelm_rs, node, n_reps=2)  # warm-up: starts the pool (100 jobs)
    gc.collect()
    time.sleep(1.5)
    before = status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident size
    start = time.perf_counter()
    result = call(kelm_rs, node)
    seconds = time.perf_counter() - start
    peak = status("VmHWM:")
    held_now = status("VmRSS:")
    time.sleep(1.0)
    held_later = status("VmRSS:")
    del result
    gc.collect()
    time.sleep(1.0)
    dropped_later = status("VmRSS:")
    return {"seconds": seconds, "peak": peak - before, "held_now": held_now - before - CODE_BYTES,
            "held_later": held_later - before - CODE_BYTES, "dropped_later": dropped_later - before}


def thread_caches():
    """Runs in the child: each pool thread's kept bytes after kernels of two sizes."""
    import _kelm_rs_tests as th
    out = {"cap": th.thread_cache_cap()}
    for rows in (N_GROUP, 10 * N_GROUP):
        for fractional in (False, True):
            out[f"{rows} {'fractional' if fractional else 'whole'}"] = th.pool_kept_bytes_after_kernel(rows, fractional)
    return out


def child(what):
    code = (f"import json, sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
            f"sys.argv = ['bench_memory.py'] + {sys.argv[1:]!r}; import bench_memory as b; "
            f"print(json.dumps(b.{what}))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr.strip() else str(done.returncode)}
    return json.loads(done.stdout)


def main():
    print(f"node: {N_FEATURES} features x {N_REPS} repetitions, {N_GROUP}/{N_TARGET}/{N_NON_TARGET} rows; "
          f"distinct input {INPUT_BYTES / MIB:.0f} MiB, result code arrays {CODE_BYTES / MIB:.0f} MiB; "
          f"{len(os.sched_getaffinity(0))} CPUs")
    for entry in ("buffers", "arrow"):
        m = child(f"measure({entry!r})")
        if "error" in m:
            print(f"{entry:8s} failed: {m['error']}")
            continue
        print(f"{entry:8s} call {m['seconds']:6.2f} s | peak above inputs {m['peak'] / MIB:7.0f} MiB "
              f"= {m['peak'] / CODE_BYTES:4.2f}x the code arrays | result held, minus its codes: "
              f"{m['held_now'] / MIB:+6.0f} MiB at once, {m['held_later'] / MIB:+6.0f} MiB 1 s later | "
              f"result dropped, 1 s later: {m['dropped_later'] / MIB:+6.0f} MiB")
    caches = child("thread_caches()")
    if "error" in caches:
        print(f"per-thread caches: not measured ({caches['error']})")
        return
    cap = caches.pop("cap")
    for key, kept in caches.items():
        rows, weights = key.split()
        print(f"per-thread caches after a {int(rows):,}-row kernel ({weights} weights) on every pool thread: "
              + ", ".join(f"{k / MIB:.1f}" for k in kept) + f" MiB (cap {cap / MIB:.0f} MiB)")


if __name__ == "__main__":
    main()
