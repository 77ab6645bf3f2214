"""Scoring of correlation tables and raw cell pairs under the ten methods."""
import math
import random

import pytest

from conftest import flat_refcount
from corr_reference import METHODS, debug_text, ref_score, same, table_k

LN2 = math.log(2.0)


def enc(km, codes):
    return km.encode_series(list(codes), {c: c for c in set(codes)}, 0)


def table_of(km, target, non_target, label_counts, alpha):
    return km.corr_table([enc(km, c) for c in target], [enc(km, c) for c in non_target], label_counts, alpha)


# ---------------------------------------------------------------------------
# Hand-computable tables


def test_empty_table_scores_zero_under_every_method(km, th):
    t = table_of(km, [[]], [[]], [3], 1.0)
    for method in METHODS:
        assert km.score(t, method) == 0.0
        assert th.score_cells([], 4, True, method, 1.0, 0.0, 0.0) == 0.0
        assert th.score_cells([], 1, False, method, 0.0, 5.0, 5.0) == 0.0


def test_one_cell_with_every_row_scores_zero(km):
    t = table_of(km, [[1, 1, 1]], [[1, 1]], [2], 0.0)
    for method in METHODS[:7]:
        assert km.score(t, method) == 0.0, method


def test_perfect_split_scores_one(km):
    t = table_of(km, [[0, 0, 0]], [[1, 1]], [1], 0.0)
    for method in METHODS[:7]:
        assert km.score(t, method) == 1.0, method
    one_each = table_of(km, [[0]], [[1]], [1], 0.0)
    assert km.score(one_each, "lift_dir_1.0") == LN2
    assert km.score(one_each, "lift_dir_1.5") == LN2 ** 1.5
    assert km.score(one_each, "lift_dir_2.0") == LN2 ** 2.0


def test_diff_dir_equal_sides_return_the_common_value(th):
    # d = +0.5 in cell 0 and -0.5 in cell 1: P = N.
    cells = [(1, 3), (3, 1)]
    assert th.score_cells(cells, 2, False, "diff_dir_1.0", 0.0, 4.0, 4.0) == 0.5
    assert th.score_cells(cells, 2, False, "diff_dir_2.0", 0.0, 4.0, 4.0) == 0.5 ** 2.0
    assert th.diff_pow_cells(cells, 2, False, 4.0, 4.0, 0.0, 1.5) == 0.5 ** 1.5


def test_absent_cells_contribute_nothing_when_smoothing(km, th):
    # k = 3 cells possible, one empty: its smoothed shares would be nonzero
    # but it is not a row, so it is not summed.
    t = table_of(km, [[0, 0, 1]], [[1, 1, 1, 0]], [2], 1.0)
    present = [(1, 2), (3, 1)]
    for method in METHODS:
        assert km.score(t, method) == th.score_cells(present, 2, True, method, 1.0, 3.0, 4.0)
        assert km.score(t, method) == ref_score(present, 2, True, method, 1.0, 3.0, 4.0)
    with_empty = present + [(0, 0)]
    assert th.score_cells(with_empty, 2, True, "hellinger", 1.0, 3.0, 4.0) != km.score(t, "hellinger")


def test_lift_with_all_counts_zero_and_no_smoothing_scores_zero(th):
    for e in (1.0, 1.5, 2.0):
        assert th.lift_pow_cells([(0, 0), (0, 0)], False, 0.0, e) == 0.0


def test_no_target_rows_plain_shares(km):
    t = table_of(km, [[]], [[0, 1, 1]], [1], 0.0)
    for method in METHODS[:4]:
        assert math.isnan(km.score(t, method)), method
    for method in METHODS[4:7]:
        assert km.score(t, method) == 0.0, method


def test_nan_side_of_diff_dir_loses(th):
    # A zero target total makes the target shares 0/0 = NaN: every d is NaN,
    # so neither sum grows.
    assert th.diff_pow_cells([(1, 0), (2, 0)], 2, False, 0.0, 3.0, 0.0, 2.0) == 0.0
    # An infinite share (x/0) makes a sum infinite; the other sum stays finite.
    assert th.diff_pow_cells([(0, 1), (2, 0)], 2, False, 0.0, 2.0, 0.0, 1.0) == math.inf


# ---------------------------------------------------------------------------
# Method names


@pytest.mark.parametrize("method", [
    "Hellinger", " hellinger", "hellinger ", "hellinger\n", "diff_all_1", "diff_all_1.00", "diff_all_3.0",
    "lift_all_1.0", "diff_dir_1,5", "tv", "entro", "", "DIFF_ALL_1.0", "diff_all_2.0\x00",
])
def test_near_miss_names_are_rejected(km, th, method):
    t = table_of(km, [[0]], [[1]], [1], 0.0)
    expected = "unknown score_method " + debug_text(method)
    for call in (lambda: km.score(t, method), lambda: th.score_cells([], 1, False, method, 0.0, 0.0, 0.0)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == expected
        assert not getattr(e.value, "__notes__", None)


@pytest.mark.parametrize("method, shown", [
    ("tv", '"tv"'),
    ('a"b', '"a\\"b"'),
    ("a\\b", '"a\\\\b"'),
    ("\t\r\n\0", '"\\t\\r\\n\\0"'),
    ("it's", '"it\'s"'),
    ("\x01\x1b\x7f", '"\\u{1}\\u{1b}\\u{7f}"'),
    ("\x85\xa0\xad", '"\\u{85}\\u{a0}\\u{ad}"'),
    ("\u200b\u2028\u2029\ufeff", '"\\u{200b}\\u{2028}\\u{2029}\\u{feff}"'),
    ("\ue000\U0010ffff", '"\\u{e000}\\u{10ffff}"'),
    ("\u0378", '"\\u{378}"'),  # unassigned
    ("héllo wörld", '"héllo wörld"'),
    ("日本語 ελληνικά", '"日本語 ελληνικά"'),
    ("\U0001F600", '"\U0001F600"'),
])
def test_unknown_method_message_escapes(km, method, shown):
    t = table_of(km, [[0]], [[1]], [1], 0.0)
    with pytest.raises(ValueError) as e:
        km.score(t, method)
    assert str(e.value) == "unknown score_method " + shown


def test_score_arguments(km):
    t = table_of(km, [[0]], [[1]], [1], 0.0)
    assert km.score(table=t, score_method="diff_all_1.0") == 1.0

    class Name(str):
        pass

    assert km.score(t, Name("hellinger")) == 1.0
    cases = [
        ((None, "hellinger"), TypeError, "'None' is not an instance of 'CorrTable'", "table"),
        ((enc(km, [0]), "hellinger"), TypeError, "'Encoded' object is not an instance of 'CorrTable'", "table"),
        ((t, 1), TypeError, "'int' object is not an instance of 'str'", "score_method"),
        ((t, b"hellinger"), TypeError, "'bytes' object is not an instance of 'str'", "score_method"),
        ((t, "\ud800"), UnicodeEncodeError, None, "score_method"),
    ]
    for args, exc, message, note in cases:
        with pytest.raises(exc) as e:
            km.score(*args)
        if message is not None:
            assert str(e.value) == message
        assert e.value.__notes__ == [f"while processing '{note}'"]
    with pytest.raises(TypeError):
        km.score(t)
    with pytest.raises(TypeError):
        km.score(t, "hellinger", 1)


# ---------------------------------------------------------------------------
# Randomized comparison with the reference


@pytest.mark.parametrize("seed", range(16))
def test_random_tables_match_reference(km, seed):
    rng = random.Random(seed)
    n_features = rng.choice([1, 2, 3])
    label_counts = [rng.randint(0, 7) for _ in range(n_features)]
    n_t, n_n = rng.choice([0, 1, 5, 40, 300]), rng.choice([0, 2, 30, 500])
    target = [[rng.randint(0, c) for _ in range(n_t)] for c in label_counts]
    non_target = [[rng.randint(0, c) for _ in range(n_n)] for c in label_counts]
    alpha = rng.choice([0.0, 0.5, 1.0, 2.5])
    t = table_of(km, target, non_target, label_counts, alpha)
    cells = list(zip(t.count, t.count_right))
    for method in METHODS:
        expected = ref_score(cells, table_k(label_counts), alpha > 0, method, alpha, float(n_t), float(n_n))
        assert same(km.score(t, method), expected), method


@pytest.mark.parametrize("label_counts", [[65536] * 4, [0xFFFFFFFF] * 3], ids=["2^64", "2^96"])
def test_k_past_64_bits_scores_tables_with_the_float_product(km, label_counts):
    # A wrapped k (0 for 65,536^4) gave smoothed shares above 1 and scores to match.
    target = [[5, 5, 1], [1, 5, 1], [0, 2, 2], [1, 1, 1]][:len(label_counts)]
    non_target = [[5, 0], [1, 0], [0, 0], [1, 1]][:len(label_counts)]
    t = table_of(km, target, non_target, label_counts, 0.5)
    k = math.prod(float(c) for c in label_counts)  # in feature order, as the module forms it
    cells = list(zip(t.count, t.count_right))
    for method in METHODS:
        assert same(km.score(t, method), ref_score(cells, k, True, method, 0.5, 3.0, 2.0)), method


@pytest.mark.parametrize("seed", range(16))
def test_random_cells_match_reference(th, seed):
    # Raw cells as the combination search hands them: any counts, any totals
    # (zero included), smoothing on or off.
    rng = random.Random(100 + seed)
    n = rng.choice([1, 2, 5, 30])
    cells = [(rng.choice([0, 0, 1, rng.randint(0, 10_000)]), rng.choice([0, 1, rng.randint(0, 10_000)]))
             for _ in range(n)]
    k = rng.choice([1, n, 1000, (1 << 64) - 1])
    smooth = rng.random() < 0.5
    alpha = rng.choice([0.0, 0.25, 1.0, 7.5])
    tt = rng.choice([0.0, float(sum(t for _, t in cells)), 12_345.0])
    tn = rng.choice([0.0, float(sum(u for u, _ in cells)), 99_999.0])
    for method in METHODS:
        got = th.score_cells(cells, k, smooth, method, alpha, tt, tn)
        assert same(got, ref_score(cells, k, smooth, method, alpha, tt, tn)), method
    for e in (1.0, 1.5, 2.0):
        assert same(th.diff_pow_cells(cells, k, smooth, tt, tn, alpha, e),
                    ref_score(cells, k, smooth, "diff_dir_%.1f" % e, alpha, tt, tn))
        assert same(th.lift_pow_cells(cells, smooth, alpha, e),
                    ref_score(cells, k, smooth, "lift_dir_%.1f" % e, alpha, tt, tn))


def test_failing_scores_leak_nothing(km):
    t = table_of(km, [[0]], [[1]], [1], 0.0)
    name = "nope"

    def failing():
        for args in ((t, name), (None, "hellinger"), (t, 3)):
            try:
                km.score(*args)
            except (ValueError, TypeError):
                pass
            else:
                raise AssertionError("expected an error")

    assert flat_refcount(failing, n=3000, objects=(t, name)) == [0, 0]
