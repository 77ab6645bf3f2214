"""Cell counting, correlation tables and scoring: native timings next to
baselines measured in the same run (NumPy for counting, np.bincount for the
Python call overhead). Needs the test hooks (-Ccmake.define.KELM_TEST_HOOKS=ON).

    python bench/bench_corr.py [--quick]
"""
import sys
import timeit

import numpy as np

import kelm_rs as km
import _kelm_rs_tests as th

QUICK = "--quick" in sys.argv
REPEATS = 5 if QUICK else 15
N_ROWS = 1_000_000
rng = np.random.default_rng(42)


def codes(n, high):
    return rng.integers(0, high + 1, size=n, dtype=np.uint32)


def best_seconds(f, number=1, repeat=REPEATS):
    return min(timeit.repeat(f, number=number, repeat=repeat)) / number


def numpy_counts(target, non_target, label_counts):
    """What a user would write: mixed-radix index, then np.bincount per side."""
    radices = [c + 1 for c in label_counts]
    w = int(np.prod(radices))
    out = []
    for side in (target, non_target):
        index = side[0].astype(np.int64)
        for col, r in zip(side[1:], radices[1:]):
            index = index * r + col
        out.append(np.bincount(index, minlength=w))
    return out


rows = []


def row(name, value, unit, baseline=None, note=""):
    rows.append((name, value, unit, baseline, note))


# 1. Dense counting over 10^6 rows (30% target, 70% non-target).
for n_features in (2, 3):
    label_counts = [10] * n_features
    n_t = N_ROWS * 3 // 10
    target = [codes(n_t, 10) for _ in range(n_features)]
    non_target = [codes(N_ROWS - n_t, 10) for _ in range(n_features)]
    layout, count_ns, drain_ns = th.time_count_cells(target, non_target, label_counts, REPEATS, "drain")
    assert layout == "dense"
    np_s = best_seconds(lambda: numpy_counts(target, non_target, label_counts), repeat=max(3, REPEATS // 3))
    per = count_ns / N_ROWS / n_features
    np_per = np_s * 1e9 / N_ROWS / n_features
    row(f"dense count, {n_features} features", per, "ns/row/feature", np_per,
        f"numpy {np_per:.2f}; {np_per / per:.1f}x faster; walk+clear {drain_ns / 1e3:.1f} us")

# 2. Clearing and walking the dense arrays where cells outnumber rows (2
#    features; W = 2^16 stays in cache, W = 2^20 does not). "walk+clear" is
#    drain_dense with a trivial visitor (arrays come back zeroed, so the next
#    count takes them without clearing); the baseline clears the arrays on
#    take and scans every cell 16 at a time.
for w_bits in (16, 20):
    high = (1 << (w_bits // 2)) - 1
    for cells_per_row in (4, 16, 64):
        n_rows = (1 << w_bits) // cells_per_row  # both sides together
        side = n_rows // 2
        target = [codes(side, high) for _ in range(2)]
        non_target = [codes(n_rows - side, high) for _ in range(2)]
        reps = REPEATS * (4 if w_bits == 16 else 1)
        layout, count_ns, drain_ns = th.time_count_cells(target, non_target, [high, high], reps, "drain")
        _, count_full_ns, scan_full_ns = th.time_count_cells(target, non_target, [high, high], reps, "recycle")
        assert layout == "dense"
        row(f"W=2^{w_bits}, {cells_per_row:2} cells/row: count", count_ns / n_rows, "ns/row")
        row(f"W=2^{w_bits}, {cells_per_row:2} cells/row: walk+clear", drain_ns / n_rows, "ns/row",
            (count_full_ns + scan_full_ns - count_ns) / n_rows,
            f"baseline clear-on-take + full scan: {(count_full_ns + scan_full_ns - count_ns) / n_rows:.2f} ns/row")

# 3. Sparse counting over 10^6 rows, forced by a large label count.
n_t = N_ROWS * 3 // 10
for name, high in (("few cells", 10), ("~10^6 cells", 4000)):
    target = [codes(n_t, high) for _ in range(2)]
    non_target = [codes(N_ROWS - n_t, high) for _ in range(2)]
    layout, count_ns, _ = th.time_count_cells(target, non_target, [1 << 20, 1 << 20], max(3, REPEATS // 3), "none")
    assert layout == "sparse"
    row(f"sparse count, 2 features, {name}", count_ns / N_ROWS, "ns/row", None,
        f"counted by {th.sparse_form(target, non_target)}")

# 4. Python call overhead.
bincount_input = codes(1000, 10).astype(np.int64)
bc = best_seconds(lambda: np.bincount(bincount_input), number=2000) * 1e6
small = km.corr_table([km.encode_series(list(range(20)), {i: i for i in range(20)}, 0)],
                      [km.encode_series(list(range(20)) * 2, {i: i for i in range(20)}, 0)], [19], 1.0)
assert len(small.count) == 20
sc = best_seconds(lambda: km.score(small, "diff_dir_1.5"), number=5000) * 1e6
t1000 = km.encode_series([int(x) for x in codes(1000, 10)], {i: i for i in range(11)}, 0)
n1000 = km.encode_series([int(x) for x in codes(1000, 10)], {i: i for i in range(11)}, 0)
ct = best_seconds(lambda: km.corr_table([t1000], [n1000], [10], 1.0), number=2000) * 1e6
row("score, 20-row table", sc, "us/call", bc, f"np.bincount(1000): {bc:.2f} us")
row("corr_table, 2 x 1000 rows", ct, "us/call", bc, f"np.bincount(1000): {bc:.2f} us")

print(f"{'measurement':44} {'value':>9}  {'unit':15} {'ratio':>7}  note")
for name, value, unit, baseline, note in rows:
    ratio = f"{baseline / value:6.1f}x" if baseline else ""
    print(f"{name:44} {value:9.3f}  {unit:15} {ratio:>7}  {note}")
