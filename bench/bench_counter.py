"""Combination search benchmark: counter_batch against the same search written with NumPy.

A node of 30 features, 5 repetitions, 5x10^4 target and 5x10^4 non-target rows, label counts
around 10, n_dims = 3 and no budget (435 pairs and 4,060 triples). Prints combinations per second,
the counting cost in ns per row per feature per repetition, the parallel speedup over the same
search on one CPU, and the ratio to a NumPy version (timed on a sample of the combinations and
scaled per combination). Run: python bench/bench_counter.py [--quick]
"""
import itertools
import json
import os
import subprocess
import sys
import time

import numpy as np

import kelm_rs

N_FEATURES, N_REPS, N_T, N_NT = 30, 5, 50_000, 50_000
QUICK = "--quick" in sys.argv
if QUICK:
    N_T = N_NT = 10_000


def make_node(seed=0):
    rng = np.random.default_rng(seed)
    target, non_target, label_counts = [], [], []
    for _rep in range(N_REPS):
        for f in range(N_FEATURES):
            labels = int(rng.integers(8, 13))
            shift = (f % 3) * 0.1
            t = np.minimum(rng.binomial(labels, 0.5 + shift, N_T), labels).astype(np.uint32)
            n = np.minimum(rng.binomial(labels, 0.5 - shift / 2, N_NT), labels).astype(np.uint32)
            mapping = {i: i for i in range(labels + 1)}
            target.append(kelm_rs.encode_series(t.tolist(), mapping, 0))
            non_target.append(kelm_rs.encode_series(n.tolist(), mapping, 0))
            label_counts.append(labels)
    return target, non_target, label_counts


def search_args(node):
    target, non_target, label_counts = node
    return dict(target_codes=target, non_target_codes=non_target, label_counts=label_counts, n_features=N_FEATURES,
                n_reps=N_REPS, dim1_scores=[0.3 - i * 0.001 for i in range(N_FEATURES)], n_dims=3,
                calcs_per_dim=None, min_improvement=0.05, score_method="hellinger", smoothing=0.0,
                feature_mask=[True] * N_FEATURES, pair_corr_filter=False, pair_corr_min_main=0.5,
                pair_corr_max_features=None)


def time_search(args, repeat=3):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = kelm_rs.counter_batch(**args)
        best = min(best, time.perf_counter() - start)
    return best, result


def numpy_eval(codes_t, codes_n, label_counts, combo):
    """The search step a user would write: mixed-radix index, bincount, vectorized Hellinger, median."""
    scores = []
    for rep in range(N_REPS):
        idx_t = np.zeros(N_T, dtype=np.int64)
        idx_n = np.zeros(N_NT, dtype=np.int64)
        size = 1
        for f in combo:
            i = rep * N_FEATURES + f
            radix = label_counts[i] + 1
            idx_t = idx_t * radix + codes_t[i]
            idx_n = idx_n * radix + codes_n[i]
            size *= radix
        t = np.bincount(idx_t, minlength=size)
        n = np.bincount(idx_n, minlength=size)
        keep = (t + n) > 0
        q = t[keep] / N_T
        p = n[keep] / N_NT
        scores.append(0.5 * np.sum((np.sqrt(q) - np.sqrt(p)) ** 2))
    return sorted(scores)[N_REPS // 2]


def one_cpu_time():
    code = ("import os, sys, json; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
            f"sys.argv = {sys.argv!r}; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
            "import bench_counter as b; t, r = b.time_search(b.search_args(b.make_node()), repeat=2); "
            "print(json.dumps([t, r.candidate_scores[:20], r.winner_features]))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    node = make_node()
    args = search_args(node)
    n_combos = len(list(itertools.combinations(range(N_FEATURES), 2))) + \
        len(list(itertools.combinations(range(N_FEATURES), 3)))
    elapsed, result = time_search(args)
    assert sum(result.candidate_counts) == n_combos
    feature_rows = sum(len(c) for c in itertools.chain(itertools.combinations(range(N_FEATURES), 2),
                                                       itertools.combinations(range(N_FEATURES), 3)))
    ns_per_row_feature_rep = elapsed * 1e9 / (feature_rows * N_REPS * (N_T + N_NT))

    one_cpu, one_scores, one_winner = one_cpu_time()
    identical = one_scores == result.candidate_scores[:20] and one_winner == result.winner_features

    codes_t = [np.array(e.to_list(), dtype=np.int64) for e in node[0]]
    codes_n = [np.array(e.to_list(), dtype=np.int64) for e in node[1]]
    sample = list(itertools.combinations(range(N_FEATURES), 3))[:: 4060 // 40][:40]
    start = time.perf_counter()
    for combo in sample:
        numpy_eval(codes_t, codes_n, node[2], combo)
    numpy_per_combo = (time.perf_counter() - start) / len(sample)
    ours_per_triple = elapsed / n_combos  # pairs are cheaper: a conservative per-combination figure

    cpus = len(os.sched_getaffinity(0))
    print(f"counter_batch: {N_FEATURES} features, {N_REPS} reps, {N_T}+{N_NT} rows, n_dims 3, "
          f"{n_combos} combinations, {cpus} CPUs")
    print(f"{'measure':<44} {'value':>12}")
    print(f"{'search time (s)':<44} {elapsed:>12.3f}")
    print(f"{'combinations per second':<44} {n_combos / elapsed:>12.0f}")
    print(f"{'ns per row per feature per repetition':<44} {ns_per_row_feature_rep:>12.3f}")
    print(f"{'one-CPU search time (s)':<44} {one_cpu:>12.3f}")
    print(f"{'parallel speedup over one CPU':<44} {one_cpu / elapsed:>12.2f}x")
    print(f"{'identical results on one CPU and all':<44} {str(identical):>12}")
    print(f"{'NumPy time per triple (ms)':<44} {numpy_per_combo * 1e3:>12.2f}")
    print(f"{'speedup over NumPy (per combination)':<44} {numpy_per_combo / ours_per_triple:>12.1f}x")


if __name__ == "__main__":
    main()
