"""The counting forms behind count_cells against the plain-Python reference.

The dense layout counts through chunked index kernels (one per feature count,
one per code width); the sparse layout counts packed code tuples in one of
several forms picked by the tuple range and the rows (a dense count over the
observed code widths, buckets, a radix sort, a comparison sort for small
counts, a map past 127 bits). Every form must give the reference's cells in
table order, and the layout alone decides which errors exist.
"""
import random

import numpy as np
import pytest

from corr_reference import ref_cells, ref_table, same_list

FLOAT_COLUMNS = ["proportion", "proportion_right", "diff", "diff_plain", "max_proportion", "proportion_smooth",
                 "proportion_right_smooth", "diff_plain_smooth"]
SIXTEEN_BITS = "does not fit into 16 bits; too many categories for kelm_rs"


def columns(rng, n_rows, highs):
    return [np.array([rng.randint(0, h) for _ in range(n_rows)], dtype=np.uint32) for h in highs]


def expected_cells(target, non_target):
    t = [c.tolist() for c in target]
    n = [c.tolist() for c in non_target]
    return sorted((k, v[0], v[1]) for k, v in ref_cells(t, n).items())


def enc(km, codes):
    codes = [int(c) for c in codes]
    return km.encode_series(codes, {c: c for c in set(codes)}, 0)


# ---------------------------------------------------------------------------
# Sparse forms: each case is named after the fault it guards against.


def zero_feature_on_top(rng, n_rows, below):
    """Feature 0 all zero (no bits in the tuple, its shift the full tuple width) above features whose
    largest codes fill `below` bits."""
    cols = [np.zeros(n_rows, dtype=np.uint32)]
    for bits in below:
        col = np.array([rng.randint(0, (1 << bits) - 1) for _ in range(n_rows)], dtype=np.uint32)
        col[0] = (1 << bits) - 1
        cols.append(col)
    return cols


def sparse_case(name):
    rng = random.Random(name)
    if name == "observed_dense_counts_codes_above_the_label_count":
        # Sparse by the label counts; the codes above label count 5 are counted, not rejected.
        return columns(rng, 1500, [7, 3, 6]), columns(rng, 900, [7, 3, 6]), [5, 70_000, 5], "observed_dense"
    if name == "observed_dense_with_an_all_zero_feature":
        return columns(rng, 800, [0, 9, 0]), columns(rng, 700, [0, 9, 0]), [1 << 20] * 3, "observed_dense"
    if name == "buckets_cover_every_bucket_up_to_the_last_tuple":
        target, non_target = columns(rng, 40_000, [127, 127, 127]), columns(rng, 35_000, [127, 127, 127])
        for c in target:
            c[-1] = 127  # the highest tuple, in the last bucket
        return target, non_target, [1 << 20] * 3, "buckets"
    if name == "buckets_with_one_side_empty":
        return columns(rng, 70_000, [2047, 1023]), columns(rng, 0, [0, 0]), [1 << 20] * 2, "buckets"
    if name == "radix_sort_skips_digits_that_never_vary":
        # Codes that are multiples of 256: the low digit is the same in every key.
        return ([c * 256 for c in columns(rng, 3000, [200, 250])], [c * 256 for c in columns(rng, 2000, [200, 250])],
                [60_000, 65_535], "radix_sort")
    if name == "radix_sort_of_128_bit_keys":
        return columns(rng, 2000, [1 << 14] * 5), columns(rng, 1500, [1 << 14] * 5), [1 << 20] * 5, "radix_sort"
    if name == "first_row_past_the_small_sort_limit":
        return columns(rng, 200, [60_000, 60_000]), columns(rng, 57, [60_000, 60_000]), [65_535] * 2, "radix_sort"
    if name == "small_sort_at_its_row_limit":
        return columns(rng, 200, [60_000, 60_000]), columns(rng, 56, [60_000, 60_000]), [65_535] * 2, "small_sort"
    if name == "small_sort_of_128_bit_keys":
        return columns(rng, 60, [1 << 14] * 5), columns(rng, 40, [1 << 14] * 5), [1 << 20] * 5, "small_sort"
    if name == "wide_map_past_127_bits":
        return (columns(rng, 400, [0xFFFFFFFF] * 5), columns(rng, 300, [0xFFFFFFFF] * 5), [1000] * 5, "wide_map")
    if name == "wide_map_past_64_features":
        return columns(rng, 300, [1] * 70), columns(rng, 200, [1] * 70), [1] * 70, "wide_map"
    if name == "zero_width_feature_above_a_63_bit_tuple":
        # Five features: past four, codes may exceed 16 bits.
        return (zero_feature_on_top(rng, 600, [32, 31, 0, 0]), zero_feature_on_top(rng, 500, [32, 31, 0, 0]),
                [1 << 20] * 5, "radix_sort")
    if name == "zero_width_feature_above_a_127_bit_tuple":
        return (zero_feature_on_top(rng, 600, [32, 32, 32, 31]), zero_feature_on_top(rng, 500, [32, 32, 32, 31]),
                [1 << 20] * 5, "radix_sort")
    if name == "both_sides_empty":
        return columns(rng, 0, [0, 0]), columns(rng, 0, [0, 0]), [1 << 20] * 2, "small_sort"
    raise AssertionError(name)


SPARSE_CASES = [
    "observed_dense_counts_codes_above_the_label_count", "observed_dense_with_an_all_zero_feature",
    "buckets_cover_every_bucket_up_to_the_last_tuple", "buckets_with_one_side_empty",
    "radix_sort_skips_digits_that_never_vary", "radix_sort_of_128_bit_keys", "first_row_past_the_small_sort_limit",
    "small_sort_at_its_row_limit", "small_sort_of_128_bit_keys", "wide_map_past_127_bits",
    "wide_map_past_64_features", "zero_width_feature_above_a_63_bit_tuple",
    "zero_width_feature_above_a_127_bit_tuple", "both_sides_empty",
]


@pytest.mark.parametrize("name", SPARSE_CASES)
def test_sparse_form_counts_like_the_reference(th, name):
    target, non_target, label_counts, form = sparse_case(name)
    assert th.sparse_form(target, non_target) == form
    r = th.count_cells(target, non_target, label_counts)
    assert (r["layout"], r["form"]) == ("sparse", form)
    assert r["cells"] == expected_cells(target, non_target)


@pytest.mark.parametrize("seed", range(16))
def test_random_counts_in_every_layout_match_the_reference(th, seed):
    # Random shapes across the forms: code ranges narrower than the label
    # counts, boundary codes, sides of 0 to a few thousand rows.
    rng = random.Random(seed)
    n_features = rng.choice([1, 2, 2, 3, 4, 5, 7])
    widths = [rng.choice([0, 1, 3, 8, 11, 15, 16]) for _ in range(n_features)]
    highs = [(1 << w) - 1 for w in widths]
    label_counts = [rng.choice([h, h + rng.randint(0, 70_000), 1 << 20]) for h in highs]
    target = columns(rng, rng.choice([0, 3, 200, 1500, 5000]), highs)
    non_target = columns(rng, rng.choice([0, 7, 300, 2500]), highs)
    r = th.count_cells(target, non_target, label_counts)
    assert r["cells"] == expected_cells(target, non_target)


@pytest.mark.parametrize("name", ["observed_dense_counts_codes_above_the_label_count",
                                  "radix_sort_skips_digits_that_never_vary", "small_sort_of_128_bit_keys",
                                  "wide_map_past_127_bits", "zero_width_feature_above_a_63_bit_tuple"])
@pytest.mark.parametrize("alpha", [0.0, 0.37, 1.0, float("nan")], ids=["plain", "0.37", "1", "nan"])
def test_sparse_tables_match_the_reference(km, name, alpha):
    # The table's derived columns are built a block of 256 rows at a time;
    # these tables hold a few hundred to a few thousand rows.
    target, non_target, label_counts, _ = sparse_case(name)
    t = km.corr_table([enc(km, c) for c in target], [enc(km, c) for c in non_target], label_counts, alpha)
    ref = ref_table([c.tolist() for c in target], [c.tolist() for c in non_target], label_counts, alpha)
    assert t.combo == ref["combo"] and t.count == ref["count"] and t.count_right == ref["count_right"]
    for column in FLOAT_COLUMNS:
        assert same_list(getattr(t, column), ref[column]), column


# ---------------------------------------------------------------------------
# Errors: which ones exist follows the layout; their order is fixed.


@pytest.mark.parametrize("target, non_target, message", [
    # the first offending row of the target side wins over an earlier non-target row
    ([[0] * 300 + [70_000], [1] * 301], [[65_536], [0]], f"bin code 70000 {SIXTEEN_BITS}"),
    # within a row, the first wide code in feature order
    ([[1, 80_000], [1, 90_000]], [[0], [0]], f"bin code 80000 {SIXTEEN_BITS}"),
    ([[1, 5], [1, 90_000]], [[0], [0]], f"bin code 90000 {SIXTEEN_BITS}"),
    # 65,535 fits; only the non-target side holds a wider code, late in a long side
    ([[65_535] * 10, [0] * 10], [[0] * 5000 + [65_536], [3] * 5001], f"bin code 65536 {SIXTEEN_BITS}"),
], ids=["target-rows-first", "first-feature-of-the-row", "later-feature-of-the-row", "non-target-late-row"])
def test_sparse_16_bit_limit_names_the_first_wide_code(th, target, non_target, message):
    with pytest.raises(ValueError) as e:
        th.count_cells(target, non_target, [1 << 20, 1 << 20])
    assert str(e.value) == message


def test_five_sparse_features_take_codes_past_16_bits(th):
    target = [[70_000, 1], [2, 2], [3, 3], [4, 4], [0xFFFFFFFF, 5]]
    r = th.count_cells(target, [[0]] * 5, [1000] * 5)
    assert r["cells"] == expected_cells([np.array(c, dtype=np.uint32) for c in target],
                                        [np.array([0], dtype=np.uint32)] * 5)


@pytest.mark.parametrize("n_features", [1, 2, 3, 4, 5, 6])
def test_dense_range_error_is_found_by_feature_then_side_in_every_kernel(th, n_features):
    # One kernel per feature count up to 4, a general one beyond. Two bad
    # codes: a late target row of the last feature and an earlier-feature
    # non-target row in a later chunk; the earlier feature wins.
    rng = random.Random(n_features)
    highs = [3] * n_features
    target = [c.tolist() for c in columns(rng, 5000, highs)]
    non_target = [c.tolist() for c in columns(rng, 3000, highs)]
    target[-1][4000] = 9
    non_target[0][2500] = 7
    message = ("non_target bin code 7 exceeds the label count 3 of feature 0" if n_features > 1
               else "target bin code 9 exceeds the label count 3 of feature 0")
    if n_features == 1:
        non_target[0][2500] = 3
    with pytest.raises(ValueError) as e:
        th.count_cells(target, non_target, highs)
    assert str(e.value) == message


# ---------------------------------------------------------------------------
# Narrow copies (the search's 8 and 16-bit codes)


@pytest.mark.parametrize("code_bytes, highs, n_t, n_n", [
    (1, [9], 1023, 1025),                 # 1 feature; rows around the chunk size
    (1, [9, 4], 1024, 1),
    (1, [3, 9, 4], 2000, 3000),
    (1, [3, 3, 4, 2], 700, 0),            # an empty side
    (1, [1, 2, 1, 3, 1, 2], 3000, 2000),  # the general kernel
    (1, [255, 255], 600, 600),            # W = 65,536 over 1,200 rows: flagged blocks, 16-bit indexes
    (2, [299, 200], 3000, 2000),          # W <= 2^16: 16-bit indexes
    (2, [1000, 1000], 20_000, 0),         # W > 2^16: 32-bit indexes
    (2, [65_535], 1000, 1000),
], ids=["1f-chunk-edges", "2f", "3f", "4f-empty-side", "6f-general", "flagged-blocks", "16-bit-index",
        "32-bit-index", "16-bit-top-code"])
def test_narrow_counts_match_the_checked_count(th, code_bytes, highs, n_t, n_n):
    rng = random.Random(sum(highs) + n_t)
    target = [c.tolist() for c in columns(rng, n_t, highs)]
    non_target = [c.tolist() for c in columns(rng, n_n, highs)]
    if n_t:
        target[0][-1] = highs[0]  # the top code of the width
    wide = th.count_cells(target, non_target, highs)
    assert wide["layout"] == "dense"
    assert th.count_cells_narrow(target, non_target, highs, code_bytes) == wide["cells"]


# ---------------------------------------------------------------------------
# Instruction sets: every copy of every kernel gives the same bits.


def test_every_instruction_set_gives_the_same_results():
    # The copy is chosen once per process, so each set runs in its own
    # interpreter; test builds cap it with KELM_TEST_ISA.
    import os
    import subprocess
    import sys
    script = os.path.join(os.path.dirname(__file__), "isa_digest.py")
    runs = {}
    for cap in ("base", "avx2", ""):
        env = dict(os.environ, KELM_TEST_ISA=cap)
        p = subprocess.run([sys.executable, script], env=env, capture_output=True, text=True, timeout=600)
        assert p.returncode == 0, p.stderr[-3000:]
        isa, digest = p.stdout.split()
        runs[isa] = digest
    assert "base" in runs
    assert len(set(runs.values())) == 1, runs
