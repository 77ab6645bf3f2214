"""Joint cell counting, the scratch pool and correlation tables."""
import math
import os
import random

import kelm_rs
import pytest
from hypothesis import given, strategies as st

from conftest import flat_refcount, run_python
from corr_reference import ref_cells, ref_table, same, same_list

FLOAT_COLUMNS = ["proportion", "proportion_right", "diff", "diff_plain", "max_proportion", "proportion_smooth",
                 "proportion_right_smooth", "diff_plain_smooth"]


def enc(km, codes):
    return km.encode_series(list(codes), {c: c for c in set(codes)}, 0)


def table_of(km, target, non_target, label_counts, alpha):
    return km.corr_table([enc(km, c) for c in target], [enc(km, c) for c in non_target], label_counts, alpha)


def assert_matches_reference(table, target, non_target, label_counts, alpha):
    ref = ref_table(target, non_target, label_counts, alpha)
    assert table.combo == ref["combo"]
    assert table.count == ref["count"]
    assert table.count_right == ref["count_right"]
    assert table.smooth is ref["smooth"]
    for name in FLOAT_COLUMNS:
        assert same_list(getattr(table, name), ref[name]), name


def random_columns(rng, n_features, n_rows, highs):
    return [[rng.randint(0, highs[j]) for _ in range(n_rows)] for j in range(n_features)]


# ---------------------------------------------------------------------------
# Worked examples


def test_one_feature_table_with_smoothing(km):
    t = table_of(km, [[0, 0, 1]], [[1, 1, 1, 0]], [2], 1.0)
    assert t.combo == [[0], [1]]  # cell 2 is empty and absent
    assert t.count == [1, 3]
    assert t.count_right == [2, 1]
    assert t.proportion == [0.25, 0.75]
    assert t.proportion_right == [2 / 3, 1 / 3]
    assert t.diff == [0.0, 0.0]  # the margin exceeds the difference
    assert t.diff_plain == [2 / 3 - 0.25, 1 / 3 - 0.75]
    assert t.max_proportion == [2 / 3, 0.75]
    assert t.proportion_smooth == [2 / 6, 4 / 6]
    assert t.proportion_right_smooth == [3 / 5, 2 / 5]
    assert t.diff_plain_smooth == [3 / 5 - 2 / 6, 2 / 5 - 4 / 6]
    assert t.smooth is True


def test_shrunk_diff_with_margin(km):
    # cell 0: nt = 100, t = 80; cell 1: nt = 900, t = 20; totals 1,000 and 100.
    target = [[0] * 80 + [1] * 20]
    non_target = [[0] * 100 + [1] * 900]
    t = table_of(km, target, non_target, [1], 0.0)
    margin = 1000 * math.sqrt(80) + 100 * math.sqrt(100) + 80 * math.sqrt(1000) + 100 * math.sqrt(100)
    assert t.diff[0] == (80_000 - 10_000 - margin) / 90_000
    assert t.diff[0] == pytest.approx(0.62807, abs=1e-5)
    assert t.diff[1] == pytest.approx(-0.48087, abs=1e-5)
    assert t.diff_plain[0] == pytest.approx(0.7)
    assert_matches_reference(t, target, non_target, [1], 0.0)


@pytest.mark.parametrize("alpha", [0.0, -1.0, float("nan")], ids=["zero", "negative", "nan"])
def test_no_smoothing_leaves_smoothed_columns_empty(km, alpha):
    t = table_of(km, [[0, 0, 1]], [[1, 1, 1, 0]], [2], alpha)
    assert t.smooth is False
    assert t.proportion_smooth == t.proportion_right_smooth == t.diff_plain_smooth == []
    assert t.count == [1, 3] and t.diff_plain == [2 / 3 - 0.25, 1 / 3 - 0.75]


def test_empty_target_side(km):
    t = table_of(km, [[]], [[0, 2, 2]], [2], 0.5)
    assert t.count == [1, 2] and t.count_right == [0, 0]
    assert all(math.isnan(v) for v in t.proportion_right)
    assert all(math.isnan(v) for v in t.diff_plain)
    assert t.diff == [0.0, 0.0]
    assert t.max_proportion == t.proportion
    assert t.proportion_right_smooth == [1 / 2, 1 / 2]  # 1/k with k = 2


def test_both_sides_empty_gives_no_rows(km):
    t = table_of(km, [[], []], [[], []], [3, 4], 1.0)
    for name in ["combo", "count", "count_right"] + FLOAT_COLUMNS:
        assert getattr(t, name) == []


@pytest.mark.parametrize("label_counts", [[1, 5], [1, 1 << 20]], ids=["dense", "sparse"])
def test_rows_in_lexicographic_code_order(km, label_counts):
    t = km.corr_table([enc(km, [1, 0]), enc(km, [0, 5])], [enc(km, []), enc(km, [])], label_counts, 0.0)
    assert t.combo == [[0, 5], [1, 0]]


# ---------------------------------------------------------------------------
# Counting layouts (through the test hooks)


def test_dense_count_arrays(th):
    r = th.count_cells([[0, 1, 1, 3]], [[2]], [3])
    assert r["layout"] == "dense"
    assert r["target"] == [1, 2, 0, 1]
    assert r["non_target"] == [0, 0, 1, 0]


@pytest.mark.parametrize("label_counts, rows_per_side, layout", [
    ([10, 10], 5, "dense"),             # W = 121 <= 10*64 + 4096
    ([999, 1999], 1, "sparse"),         # W = 2,000,000 > 2^20 even for few rows
    ([63], 0, "dense"),                 # W = 64 within the slack, no rows at all
    ([4095, 255], 0, "sparse"),         # W = 2^20 but more than 4,096 cells for no rows
    ([0xFFFFFFFF] * 3, 1, "sparse"),    # W overflows 64 bits: no error
], ids=["small", "over-2^20", "no-rows", "limited-by-rows", "overflow"])
def test_layout_rule(th, label_counts, rows_per_side, layout):
    rows = [[0] * rows_per_side for _ in label_counts]
    r = th.count_cells(rows, rows, label_counts)
    assert r["layout"] == layout
    if layout == "dense":
        assert r["radices"] == [c + 1 for c in label_counts]
        assert sum(r["target"]) == sum(r["non_target"]) == rows_per_side


def test_layout_boundary_is_inclusive(th):
    # 10 rows: 10*64 + 4096 = 4736 cells allowed.
    rows = [[0] * 5]
    assert th.count_cells(rows, rows, [4735])["layout"] == "dense"
    assert th.count_cells(rows, rows, [4736])["layout"] == "sparse"
    assert th.count_cells([[0]], [[0]], [(1 << 20) - 1])["layout"] == "sparse"  # 2 rows: 4224 allowed
    big = [[0] * 10_000]
    assert th.count_cells(big, big, [(1 << 20) - 1])["layout"] == "dense"  # W = 2^20
    assert th.count_cells(big, big, [1 << 20])["layout"] == "sparse"


@pytest.mark.parametrize("n_features, highs, dense_counts, sparse_counts", [
    (1, [6], [6], [1 << 20]),
    (2, [9, 4], [9, 12], [9, 1 << 20]),
    (3, [3, 3, 7], [3, 3, 7], [300, 300, 300]),
    (4, [2, 5, 3, 2], [2, 5, 3, 2], [300, 300, 300, 300]),
    (5, [2, 2, 3, 1, 2], [2, 2, 3, 1, 2], [100] * 5),
    (6, [1] * 6, [1] * 6, [1000] * 6),
], ids=["1", "2", "3", "4", "5-inline", "6-inline"])
def test_dense_and_sparse_layouts_give_the_same_rows(km, th, n_features, highs, dense_counts, sparse_counts):
    rng = random.Random(n_features)
    target = random_columns(rng, n_features, 300, highs)
    non_target = random_columns(rng, n_features, 500, highs)
    dense = th.count_cells(target, non_target, dense_counts)
    sparse = th.count_cells(target, non_target, sparse_counts)
    assert dense["layout"] == "dense" and sparse["layout"] == "sparse"
    expected = sorted((k, v[0], v[1]) for k, v in ref_cells(target, non_target).items())
    assert dense["cells"] == sparse["cells"] == expected
    a = table_of(km, target, non_target, dense_counts, 0.0)
    b = table_of(km, target, non_target, sparse_counts, 0.0)
    for name in ["combo", "count", "count_right"] + FLOAT_COLUMNS:
        assert same_list(getattr(a, name), getattr(b, name)), name


@pytest.mark.parametrize("release", ["recycle", "drain", "drop"])
@pytest.mark.parametrize("n_rows", [30, 5000], ids=["flagged-blocks", "full-scan"])
def test_dense_release_paths_agree(th, release, n_rows):
    # 2 features of 50 labels: W = 2601 cells is walked by touched-block flags
    # for 2*30 rows (more than 32 cells per row) and scanned in full for
    # 2*5000 rows.
    rng = random.Random(n_rows)
    target = random_columns(rng, 2, n_rows, [50, 50])
    non_target = random_columns(rng, 2, n_rows, [50, 50])
    expected = sorted((k, v[0], v[1]) for k, v in ref_cells(target, non_target).items())
    for _ in range(3):  # arrays come back from the pool zeroed (drain) or cleared on take
        r = th.count_cells(target, non_target, [50, 50], release)
        assert r["layout"] == "dense" and r["flagged"] is (n_rows == 30)
        assert r["cells"] == expected


def test_counts_after_drain_start_from_zero(th):
    # Different row sets on one thread: the drained arrays must not leak counts.
    for seed in range(6):
        rng = random.Random(seed)
        n_rows = rng.choice([3, 40, 900])
        highs = [rng.randint(0, 40), rng.randint(0, 40)]
        target = random_columns(rng, 2, n_rows, highs)
        non_target = random_columns(rng, 2, rng.randint(0, 50), highs) if rng.random() < 0.5 else [[], []]
        r = th.count_cells(target, non_target, highs, "drain")
        assert r["cells"] == sorted((k, v[0], v[1]) for k, v in ref_cells(target, non_target).items())


def test_generic_dense_kernel_many_features(th):
    rng = random.Random(7)
    highs = [1, 2, 1, 3, 1, 2, 1]
    target = random_columns(rng, 7, 3000, highs)
    non_target = random_columns(rng, 7, 2000, highs)
    r = th.count_cells(target, non_target, highs)
    assert r["layout"] == "dense"
    assert r["cells"] == sorted((k, v[0], v[1]) for k, v in ref_cells(target, non_target).items())


# ---------------------------------------------------------------------------
# Sparse codes past 16 bits


@pytest.mark.parametrize("n_features", [5, 9])
def test_five_and_nine_sparse_features_take_codes_past_16_bits(km, n_features):
    rng = random.Random(n_features)
    highs = [2] * (n_features - 1) + [100_000]  # beyond 16 bits: only up to 4 features are limited
    label_counts = [200_000] * n_features
    target = random_columns(rng, n_features, 200, highs)
    non_target = random_columns(rng, n_features, 150, highs)
    t = table_of(km, target, non_target, label_counts, 0.25)
    assert_matches_reference(t, target, non_target, label_counts, 0.25)


def test_sparse_ignores_label_counts(km):
    # Five features beyond the dense limit: a code above its label count is
    # simply counted in its own cell.
    t = km.corr_table([enc(km, [100_000])] * 5, [enc(km, [1])] * 5, [1000] * 5, 0.0)
    assert t.combo == [[1] * 5, [100_000] * 5]


# ---------------------------------------------------------------------------
# Scratch pool


@pytest.fixture
def empty_pool(th):
    while th.scratch_pool_size() > 0:
        th.scratch_take(0)
    return th


def test_scratch_pool_holds_at_most_two_arrays(empty_pool):
    th = empty_pool
    for _ in range(3):
        th.scratch_take(10)
    for expected in (1, 2, 2):
        th.scratch_recycle(7)  # dirty contents
        assert th.scratch_pool_size() == expected
    length, zero, capacity = th.scratch_take(25)
    assert (length, zero) == (25, True)
    assert th.scratch_pool_size() == 1


def test_scratch_take_is_zero_after_dirty_recycle_at_every_size(empty_pool):
    th = empty_pool
    for n in (100, 5, 300, 0, 64):
        assert th.scratch_take(n)[:2] == (n, True)
        th.scratch_recycle(0xFFFFFFFF)


# The hooks module carries its own copy of the core, hence its own pools: the
# tables below are built through it.


def test_dense_table_leaves_both_arrays_in_pool(empty_pool):
    th = empty_pool
    assert th.compute_corr([[0, 1]], [[1]], [3], 0.0) == 2
    assert th.compute_corr([[0, 1, 2]], [[1]], [3], 0.0) == 2
    th.scratch_take(3)
    th.scratch_recycle(1)
    th.scratch_take(5)
    th.scratch_take(5)
    th.scratch_take(5)
    for _ in range(3):
        th.scratch_recycle(1)
    assert th.scratch_pool_size() == 2  # a third recycled array is freed


@pytest.mark.parametrize("pooled", [0, 1, 2])
def test_range_error_takes_nothing_from_the_pool(empty_pool, pooled):
    th = empty_pool
    for _ in range(pooled):
        th.scratch_take(4)
    for _ in range(pooled):
        th.scratch_recycle(0)
    assert th.scratch_pool_size() == pooled
    with pytest.raises(ValueError):
        th.compute_corr([[0] * 5000 + [9]], [[0]], [3], 0.0)  # fails in a later chunk
    assert th.scratch_pool_size() == pooled
    assert th.compute_corr([[0, 3]], [[1]], [3], 0.0) == 2


def test_sparse_count_does_not_use_the_pool(empty_pool):
    assert empty_pool.compute_corr([[0, 1]], [[1]], [1 << 20], 0.0) == 0


# ---------------------------------------------------------------------------
# Randomized comparison with the reference


@pytest.mark.parametrize("seed", range(12))
def test_random_tables_match_reference(km, seed):
    rng = random.Random(1000 + seed)
    n_features = rng.choice([1, 1, 2, 2, 3, 4])
    highs = [rng.randint(0, 9) for _ in range(n_features)]
    sparse = rng.random() < 0.3
    label_counts = [h + rng.randint(0, 3) for h in highs]
    if sparse:
        label_counts[0] = 1 << 21
    n_t = rng.choice([0, 1, 7, 60, 400])
    n_n = rng.choice([0, 1, 9, 80, 500])
    target = random_columns(rng, n_features, n_t, highs)
    non_target = random_columns(rng, n_features, n_n, highs)
    alpha = rng.choice([0.0, 0.5, 1.0, 1e-3, 3.7])
    t = table_of(km, target, non_target, label_counts, alpha)
    assert_matches_reference(t, target, non_target, label_counts, alpha)


def test_k_near_64_bits_and_zero_label_counts_count_as_one(km):
    # k = max(0,1) * (2^32-1)^2 = 2^64 - 2^33 + 1 still fits 64 bits and is
    # taken as that integer (rounded once to a float); it only shows in the
    # smoothed shares.
    label_counts = [0, 0xFFFFFFFF, 0xFFFFFFFF]
    target, non_target = [[0], [3], [1]], [[0, 0], [3, 4], [1, 1]]
    t = table_of(km, target, non_target, label_counts, 2.0)
    assert_matches_reference(t, target, non_target, label_counts, 2.0)


# Label counts whose product (k) does not fit 64 bits: 2^64 exactly (wrapping
# to 0), ~2^96 and ~2^65 (rounded in floats, feature by feature).
WIDE_K_LABEL_COUNTS = [[65536] * 4, [0xFFFFFFFF] * 3, [0xFFFFFFFF, 0xFFFFFFFF, 2]]
WIDE_K_TARGET = [[5, 5, 1], [1, 5, 1], [0, 2, 2], [1, 1, 1]]  # one column per feature, up to 4
WIDE_K_NON_TARGET = [[5, 0], [1, 0], [0, 0], [1, 1]]


@pytest.mark.parametrize("label_counts", WIDE_K_LABEL_COUNTS, ids=["2^64", "2^96", "2^65"])
def test_k_past_64_bits_smooths_with_the_float_product(km, label_counts):
    # A wrapped k made smoothed shares exceed 1 (2.0 for k = 0).
    target, non_target = WIDE_K_TARGET[:len(label_counts)], WIDE_K_NON_TARGET[:len(label_counts)]
    t = table_of(km, target, non_target, label_counts, 1.0)
    for share in t.proportion_smooth + t.proportion_right_smooth:
        assert 0.0 <= share <= 1.0
    k = 1.0
    for count in label_counts:
        k *= float(count)
    assert t.proportion_right_smooth == [(c + 1.0) / (3.0 + k) for c in t.count_right]
    assert t.proportion_smooth == [(c + 1.0) / (2.0 + k) for c in t.count]
    assert_matches_reference(t, target, non_target, label_counts, 1.0)


# ---------------------------------------------------------------------------
# Errors


def test_count_errors(km):
    def fails(target, non_target, label_counts, message):
        with pytest.raises(ValueError) as e:
            table_of(km, target, non_target, label_counts, 0.0)
        assert str(e.value) == message
        assert not getattr(e.value, "__notes__", None)

    # dense: first by feature, then target before non-target, rows in order
    fails([[0, 3], [0, 5]], [[0, 0], [0, 0]], [3, 4], "target bin code 5 exceeds the label count 4 of feature 1")
    fails([[0, 1], [9, 9]], [[7, 0], [0, 0]], [3, 4], "non_target bin code 7 exceeds the label count 3 of feature 0")
    fails([[4, 9]], [[8]], [3], "target bin code 4 exceeds the label count 3 of feature 0")
    fails([[0] * 10_000 + [11]], [[0]], [10], "target bin code 11 exceeds the label count 10 of feature 0")
    fails([[0]], [[0] * 7000 + [0xFFFFFFFF]], [0], "non_target bin code 4294967295 exceeds the label count 0 of feature 0")
    # sparse, at most 4 features: the 16-bit limit, target rows first
    fails([[1, 2], [65535, 70000]], [[80000], [0]], [999, 1999],
          "bin code 70000 does not fit into 16 bits; too many categories for kelm_rs")
    fails([[1], [2]], [[0, 3], [0, 65536]], [999, 1999],
          "bin code 65536 does not fit into 16 bits; too many categories for kelm_rs")


@pytest.mark.parametrize("unit", ["count_cells", "count_cells_unchecked", "compute_corr", "eval_combination",
                                  "cont_kernel"])
def test_side_past_the_32_bit_row_limit_is_rejected_before_a_row_is_read(th, unit):
    # Cells count in 32 bits: a cell of 2^32 + 5 rows would read 5. The hook
    # hands the unit a side of 2^32 rows lying in memory that faults when
    # read, so the check must come first; a separate interpreter keeps such a
    # fault inside this test.
    code = f"""
import _kelm_rs_tests as th
for side in ("target", "non_target"):
    try:
        th.rows_over_limit({unit!r}, side)
    except ValueError as e:
        print(e)
"""
    out = run_python(code)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines() == [
        f"{side} has 4294967296 rows; cell counts are 32-bit, so a side may have at most 4294967295 rows"
        for side in ("target", "non_target")]


def test_code_equal_to_label_count_is_valid(km):
    t = table_of(km, [[0, 3], [4, 4]], [[3], [0]], [3, 4], 0.0)
    assert t.combo == [[0, 4], [3, 0], [3, 4]]


def test_shape_errors(km):
    a, b, c = enc(km, [0, 1]), enc(km, [1, 1]), enc(km, [0, 1, 1])
    cases = [
        (([], [a], [2]), "kelm_rs needs at least one feature"),
        (([], [], []), "kelm_rs needs at least one feature"),
        (([a, b], [c], [2, 2]), "target and non_target must contain the same number of features"),
        (([a], [], [2]), "target and non_target must contain the same number of features"),
        (([a], [c], []), "label_counts must hold one entry per feature (features: 1, label counts: 0)"),
        (([a, b], [c, c], [2, 2, 2]), "label_counts must hold one entry per feature (features: 2, label counts: 3)"),
        (([a, c], [c, c], [2, 2]),
         "target series must all have the same length: series 0 has length 2, series 1 has length 3"),
        (([a, b], [c, a], [2, 2]),
         "non_target series must all have the same length: series 0 has length 3, series 1 has length 2"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as e:
            km.corr_table(*args, 0.0)
        assert str(e.value) == message, args


def test_argument_conversion_errors(km):
    a = enc(km, [0])

    def fails(exc, message, note, *args):
        with pytest.raises(exc) as e:
            km.corr_table(*args)
        if message is not None:
            assert str(e.value) == message
        assert e.value.__notes__ == [f"while processing '{note}'"]

    fails(TypeError, None, "target", "ab", [], [], 0.0)
    fails(TypeError, "'int' object is not an instance of 'Encoded'", "target", [a, 3], [a], [1], 0.0)
    fails(TypeError, "'None' is not an instance of 'Encoded'", "non_target", [a], [None], [1], 0.0)
    fails(OverflowError, "number too small to fit in target type", "label_counts", [], [], [1, -1], 0.0)
    fails(OverflowError, "number too large to fit in target type", "label_counts", [a], [a], [1 << 32], 0.0)
    fails(TypeError, None, "smoothing", [a], [a], [1], "x")


def test_any_sequence_and_keywords_are_accepted(km):
    t = km.corr_table(target=(enc(km, [0, 1]),), non_target=[enc(km, [1])], label_counts=range(1, 2), smoothing=0)
    assert t.count == [0, 1] and t.count_right == [1, 1]
    with pytest.raises(TypeError) as e:
        km.corr_table([enc(km, [0])], [enc(km, [0])], iter([1]), 0.0)
    assert str(e.value) == "'list_iterator' object is not an instance of 'Sequence'"
    assert e.value.__notes__ == ["while processing 'label_counts'"]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_failing_calls_leak_nothing(km):
    a, b, short = enc(km, [0, 1, 2]), enc(km, [0, 9]), enc(km, [1])
    wide = enc(km, [70000])
    counts, wrong = [3], [3, 3]

    def failing():
        for args in (([a], [b], counts), ([a], [a], wrong), ([a, short], [a, a], wrong),
                     ([a], [wide], [1 << 20]), ([], [a], counts)):
            try:
                km.corr_table(*args, 0.0)
            except ValueError:
                pass
            else:
                raise AssertionError("expected a ValueError")

    assert flat_refcount(failing, n=3000, objects=(a, b, short, wide, counts, wrong)) == [0] * 6
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return  # the sanitizer's quarantine grows the heap by design
    before = rss_bytes()
    for _ in range(30_000):
        failing()
    assert rss_bytes() - before < 3 << 20


def test_tables_are_copied_on_every_read(km):
    t = table_of(km, [[0, 1]], [[1]], [1], 0.0)
    first = t.combo
    first[0].append(99)
    assert t.combo == [[0], [1]]
    assert t.count is not t.count


# --- metamorphic: the order of rows never reaches a table ---------------------------------------------------------

@st.composite
def permuted_node(draw):
    """Codes of 1 to 3 features on both sides (codes up to each label count,
    the dense layout, or wide label counts, the sparse one) and a permutation
    of each side's rows."""
    n_features = draw(st.integers(1, 3))
    label_counts = draw(st.lists(st.one_of(st.integers(0, 4), st.just(70_000)), min_size=n_features,
                                 max_size=n_features))

    def side():
        n_rows = draw(st.integers(0, 40))
        return [draw(st.lists(st.integers(0, min(count, 6)), min_size=n_rows, max_size=n_rows))
                for count in label_counts]

    target, non_target = side(), side()
    orders = [draw(st.permutations(range(len(columns[0])))) for columns in (target, non_target)]
    alpha = draw(st.sampled_from([0.0, 0.5, 1.0]))
    return target, non_target, label_counts, alpha, orders


@given(node=permuted_node())
def test_permuting_rows_leaves_the_table_unchanged(node):
    km = kelm_rs
    target, non_target, label_counts, alpha, (target_order, non_target_order) = node
    original = table_of(km, target, non_target, label_counts, alpha)
    shuffled = table_of(km, [[column[i] for i in target_order] for column in target],
                        [[column[i] for i in non_target_order] for column in non_target], label_counts, alpha)
    for name in ["combo", "count", "count_right", "smooth"] + FLOAT_COLUMNS:
        assert same_list(getattr(original, name), getattr(shuffled, name)) if name in FLOAT_COLUMNS \
            else getattr(original, name) == getattr(shuffled, name), name
