import math
import struct

import numpy as np
import polars as pl
import kelm_rs
import pytest
from hypothesis import given, strategies as st

from conftest import flat_refcount

F64 = np.float64


def arr(values):
    return np.asarray(values, dtype=F64)


def mask(values):
    return np.asarray(values, dtype=np.uint8)


def cont(km, group, weights, target=(), non_target=(), n_cat=4, smoothing=0.0, group_null=None, target_null=None,
         non_target_null=None):
    return km.cater_cont(arr(group), group_null, arr(weights), arr(target), target_null, arr(non_target),
                         non_target_null, n_cat, smoothing)


# --- reference in the kernel's operation order -------------------------------------------------------------------

def order_key(value):
    bits = struct.unpack("<Q", struct.pack("<d", value))[0]
    return bits ^ 0xFFFFFFFFFFFFFFFF if bits >> 63 else bits | (1 << 63)


def reference(group, weights, target, n_cat, group_null=None, target_null=None):
    """Quantile cuts and codes, written step by step as specified (stable order for equal values)."""
    usable = [(v, w) for i, (v, w) in enumerate(zip(group, weights))
              if not math.isnan(v) and not (group_null is not None and group_null[i])]
    has_missing = any(math.isnan(v) for v in group) or (group_null is not None and any(group_null))
    usable.sort(key=lambda p: order_key(p[0]))  # Python's sort is stable
    cuts = []
    if usable:
        values = [v for v, _ in usable]
        running, shares = 0.0, []
        for _, w in usable:
            running += w
            shares.append(running)
        total = running
        shares = [s / total for s in shares]
        for level in range(1, n_cat):
            q = level / n_cat
            m = next(i for i, c in enumerate(shares) if c >= q)
            cut = values[0] if m == 0 else \
                (values[m] - values[m - 1]) * ((q - shares[m - 1]) / (shares[m] - shares[m - 1])) + values[m - 1]
            if not any(cut == kept for kept in cuts):
                cuts.append(cut)
    n_labels = len(cuts) + 1

    def code(i, v):
        if math.isnan(v) or (target_null is not None and target_null[i]):
            return n_labels
        return next((k for k, c in enumerate(cuts) if v <= c), n_labels - 1)

    codes = [code(i, v) for i, v in enumerate(target)]
    return cuts, [str(i) for i in range(n_labels)], (str(n_labels) if has_missing else None), codes


# --- worked examples and bins --------------------------------------------------------------------------------------

def test_worked_example(km):
    r = cont(km, [1, 2, 3, 4], [1, 1, 1, 1], target=[2.5, 7, math.nan], non_target=[1, 3], n_cat=4)
    assert r.cuts == [1.0, 2.0, 3.0]
    assert r.labels == ["0", "1", "2", "3"]
    assert r.missing_label is None
    assert r.target_codes.to_list() == [2, 3, 4]
    assert r.non_target_codes.to_list() == [0, 2]
    assert r.corr.combo == [[0], [2], [3], [4]]
    assert r.corr.count == [1, 1, 0, 0]
    assert r.corr.count_right == [0, 1, 1, 1]


def test_heavy_ties_keep_one_cut(km):
    r = cont(km, [5, 5, 5, 5], [1, 1, 1, 1], target=[5, 6, 4], n_cat=4)
    assert r.cuts == [5.0]
    assert r.labels == ["0", "1"]
    assert r.target_codes.to_list() == [0, 1, 0]


def test_bins_are_right_closed(km):
    r = cont(km, [1, 2, 3, 4], [1, 1, 1, 1], target=[1.0, 1.5, 3.0, 3.0000001, -math.inf, math.inf], n_cat=4)
    assert r.target_codes.to_list() == [0, 1, 2, 3, 0, 3]


@pytest.mark.parametrize("n_cat", [0, 1])
def test_one_bin_for_n_cat_below_two(km, n_cat):
    r = cont(km, [3, 1, 2], [1, 1, 1], target=[0, 10, math.nan], n_cat=n_cat)
    assert (r.cuts, r.labels, r.missing_label) == ([], ["0"], None)
    assert r.target_codes.to_list() == [0, 0, 1]


@pytest.mark.parametrize("group, group_null, missing", [
    ([], None, None),                                   # empty group, no mask
    ([math.nan, math.nan], None, "1"),                  # every value NaN
    ([1.0, 2.0], mask([1, 1]), "1"),                    # every row null
    ([1.0, math.nan], mask([1, 0]), "1"),
], ids=["empty", "all-nan", "all-null", "null-and-nan"])
def test_no_usable_row_needs_no_weight_total(km, group, group_null, missing):
    # zero weights would fail the total check if a total were formed
    r = cont(km, group, [0.0] * len(group), target=[1.0, math.nan], n_cat=4, group_null=group_null)
    assert (r.cuts, r.labels, r.missing_label) == ([], ["0"], missing)
    assert r.target_codes.to_list() == [0, 1]


@pytest.mark.parametrize("group_null, group, missing", [
    (None, [1.0, 2.0, 3.0], None),
    (mask([0, 0, 0]), [1.0, 2.0, 3.0], None),          # all-false mask: no missing label
    (mask([0, 1, 0]), [1.0, 2.0, 3.0], "3"),
    (None, [1.0, math.nan, 3.0, 2.0], "3"),
    (mask([1, 0, 0, 0]), [math.nan, 1.0, 2.0, 3.0], "3"),  # NaN under a null row still counts
], ids=["no-mask", "false-mask", "one-null", "nan", "nan-and-null"])
def test_missing_label_follows_the_group(km, group_null, group, missing):
    r = cont(km, group, [1.0] * len(group), target=[math.nan, 2.0, 9.0], target_null=mask([0, 1, 0]),
             n_cat=3, group_null=group_null)
    assert r.labels == ["0", "1", "2"]
    assert r.missing_label == missing
    # null and NaN target rows take the missing code whether or not the group had a missing value
    assert r.target_codes.to_list() == [3, 3, 2]


def test_negative_zero_sorts_before_positive_zero(km):
    # with -0.0 first, the first cut is the value of pair 0 (-0.0); then 0.0 == -0.0 is a duplicate
    r = cont(km, [0.0, -0.0, 1.0, 1.0], [1, 1, 1, 1], n_cat=4)
    assert [math.copysign(1, c) for c in r.cuts[:1]] == [-1.0]
    assert r.cuts == [0.0, 1.0]


def test_single_negative_weight_with_positive_total(km):
    group, weights = [1.0, 2.0, 3.0, 4.0], [2.0, -0.5, 1.0, 1.0]
    r = cont(km, group, weights, target=[1.5, 3.5], n_cat=3)
    cuts, labels, _, codes = reference(group, weights, [1.5, 3.5], 3)
    assert (r.cuts, r.labels, r.target_codes.to_list()) == (cuts, labels, codes)


# --- errors ---------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("weights", [[0.0, 0.0], [1.0, -2.0], [math.nan, 1.0], [math.inf, 1.0], [1e308, 1e308]],
                         ids=["zero", "negative", "nan", "inf", "overflow"])
def test_weight_total_must_be_positive_and_finite(km, weights):
    with pytest.raises(ValueError, match=r"^sum of weights must be positive and finite$"):
        cont(km, [1.0, 2.0], weights)


def test_error_order(km):
    good = dict(group=[1.0, 2.0], weights=[1.0, 1.0])
    cases = [
        # (overrides, message): each case also breaks every later check
        (dict(weights=[0.0, 0.0, 0.0], group_null=mask([0]), target_null=mask([0, 0])),
         "group_values and weights must have the same length"),
        (dict(weights=[0.0, 0.0], group_null=mask([0]), target_null=mask([0, 0])),
         "group_values and group_null must have the same length"),
        (dict(weights=[0.0, 0.0], target_null=mask([0, 0]), non_target_null=mask([0, 0])),
         "sum of weights must be positive and finite"),
        (dict(target_null=mask([0, 0]), non_target_null=mask([0, 0])),
         "target and its null mask must have the same length"),
        (dict(non_target_null=mask([0, 0])), "non_target and its null mask must have the same length"),
    ]
    for overrides, message in cases:
        args = dict(good, target=[1.0], non_target=[1.0], n_cat=2)
        args.update(overrides)
        with pytest.raises(ValueError) as info:
            cont(km, args.pop("group"), args.pop("weights"), **args)
        assert str(info.value) == message


def notes(info):
    return getattr(info.value, "__notes__", [])


@pytest.mark.parametrize("position, value, error, text", [
    (0, np.zeros(2, dtype=np.float32), BufferError, "not compatible"),
    (1, np.zeros(2, dtype=np.bool_), BufferError, "not compatible"),
    (2, [1.0, 1.0], TypeError, None),
    (3, np.zeros(2).astype(">f8"), BufferError, "not compatible"),
    (4, "ab", TypeError, None),
    (5, None, TypeError, None),
    (6, np.zeros(2, dtype=np.int16), BufferError, "not compatible"),
    (7, -1, OverflowError, "too small"),
    (7, 2 ** 32, OverflowError, "too large"),
    (8, "x", TypeError, None),
])
def test_bad_arguments_name_the_parameter(km, position, value, error, text):
    names = ["group_values", "group_null", "weights", "target_values", "target_null", "non_target_values",
             "non_target_null", "n_cat", "smoothing"]
    args = [arr([1.0, 2.0]), None, arr([1.0, 1.0]), arr([1.0]), None, arr([1.0]), None, 2, 0.0]
    args[position] = value
    with pytest.raises(error, match=text) as info:
        km.cater_cont(*args)
    assert notes(info) == [f"while processing '{names[position]}'"]


def test_masks_and_two_dimensional_buffers_are_copied_row_major(km):
    group = np.arange(12, dtype=F64).reshape(3, 4).T  # non-contiguous view
    r = km.cater_cont(group, None, np.ones((4, 3)), arr([5.0]), None, arr([]), None, 2, 0.0)
    cuts, _, _, codes = reference(list(np.ascontiguousarray(group).ravel()), [1.0] * 12, [5.0], 2)
    assert r.cuts == cuts and r.target_codes.to_list() == codes


# --- results -------------------------------------------------------------------------------------------------

def test_attributes_are_fresh_copies(km):
    r = cont(km, [1, 2, 3, 4], [1, 1, 1, 1], target=[2.5], non_target=[1, 3], group_null=mask([0, 0, 1, 0]),
             smoothing=1.0)
    for name in ["cuts", "labels", "target_codes", "non_target_codes", "corr"]:
        a, b = getattr(r, name), getattr(r, name)
        assert a is not b
    cuts = r.cuts
    assert cuts == reference([1.0, 2.0, 4.0], [1.0] * 3, [], 4)[0]
    r.cuts.append(99.0)
    r.labels.clear()
    assert r.cuts == cuts and r.labels == ["0", "1", "2", "3"]
    assert r.target_codes.to_list() == r.target_codes.to_list()
    c1, c2 = r.corr, r.corr
    for column in ["combo", "count", "count_right", "proportion", "proportion_right", "diff", "diff_plain",
                   "max_proportion", "proportion_smooth", "proportion_right_smooth", "diff_plain_smooth", "smooth"]:
        assert getattr(c1, column) == getattr(c2, column)
    assert r.missing_label == "4"
    with pytest.raises(AttributeError):
        r.cuts = []


def test_repeated_calls_are_identical(km):
    rng = np.random.default_rng(7)
    group = np.round(rng.normal(size=5000), 1)   # many ties with different weights
    weights = rng.random(5000)
    target = rng.normal(size=300)
    first = km.cater_cont(group, None, weights, target, None, target, None, 16, 0.5)
    for _ in range(5):
        again = km.cater_cont(group.copy(), None, weights.copy(), target, None, target, None, 16, 0.5)
        assert again.cuts == first.cuts
        assert again.target_codes.to_list() == first.target_codes.to_list()
        assert again.corr.diff == first.corr.diff


# --- randomized comparison against the reference ------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(12))
def test_matches_reference(km, seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 400))
    group = rng.normal(size=n) * 10.0 ** int(rng.integers(-3, 4))
    if seed % 3 == 0:
        group = np.round(group, 0)  # heavy ties
    if seed % 4 == 1:
        group[rng.random(n) < 0.1] = math.nan
    weights = rng.random(n) + (0.0 if seed % 2 else 0.5)
    if seed % 5 == 2:
        weights[0] = -0.3  # cuts may come out of order; binning falls back to the scan
    group_null = mask(rng.random(n) < 0.1) if seed % 3 == 1 else None
    target = np.concatenate([rng.normal(size=50) * 10, [math.nan, math.inf, -math.inf, 0.0]])
    target_null = mask(rng.random(target.size) < 0.1)
    n_cat = int(rng.integers(2, 40))
    r = km.cater_cont(group, group_null, weights, target, target_null, target, None, n_cat, 0.0)
    null_list = None if group_null is None else list(group_null)
    cuts, labels, missing, codes = reference(list(group), list(weights), list(target), n_cat, null_list,
                                             list(target_null))
    assert r.cuts == cuts
    assert r.labels == labels
    assert r.missing_label == missing
    assert r.target_codes.to_list() == codes
    _, _, _, plain = reference(list(group), list(weights), list(target), n_cat, null_list, None)
    assert r.non_target_codes.to_list() == plain


@pytest.mark.parametrize("group", [
    [-math.inf, -math.inf, 0.0, 1.0],   # NaN cuts between infinities: cuts not ascending, first-match scan
    [0.0, 1.0, math.inf, math.inf],
    [-math.inf, math.inf, -math.inf, math.inf],
    [1e308, -1e308, 1e308, 5e-324],
])
def test_infinite_and_extreme_values_match_reference(km, group):
    target = [-math.inf, -1.0, 0.0, 0.5, 1.0, 1e308, math.inf, math.nan]
    r = cont(km, group, [1.0] * len(group), target=target, n_cat=4)
    cuts, labels, missing, codes = reference(group, [1.0] * len(group), target, 4)
    assert [repr(c) for c in r.cuts] == [repr(c) for c in cuts]  # repr: NaN cuts compare as text
    assert r.labels == labels and r.target_codes.to_list() == codes


@pytest.mark.parametrize("seed", range(6))
def test_cuts_after_a_nan_cut_are_deduplicated_against_every_kept_cut(km, seed):
    # One -inf row makes the next level's cut NaN; every later cut must then
    # be checked against all kept ones (ties and both zeros give duplicates),
    # with many levels per distinct value.
    rng = np.random.default_rng(seed)
    group = rng.choice([-2.0, -0.0, 0.0, 0.5, 1.0, 3.0, math.inf], size=60).tolist() + rng.normal(size=40).tolist()
    group[int(rng.integers(0, 100))] = -math.inf
    weights = (rng.random(100) + 0.1).tolist()
    target = [-math.inf, -2.0, -0.0, 0.0, 0.25, 1.0, 3.0, math.inf, math.nan]
    n_cat = int(rng.choice([50, 150, 400]))
    r = cont(km, group, weights, target=target, n_cat=n_cat)
    cuts, _, _, codes = reference(group, weights, target, n_cat)
    assert any(math.isnan(c) for c in cuts)
    assert [repr(c) for c in r.cuts] == [repr(c) for c in cuts]
    assert r.target_codes.to_list() == codes


# One node whose only cut is NaN: interpolated between -inf and 0.0 at the median.
NAN_CUT_GROUP, NAN_CUT_WEIGHTS = [-math.inf, 0.0], [1.0, 3.0]
NAN_CUT_TARGET, NAN_CUT_NON_TARGET = [5.0, -math.inf, -1.0], [-2.0, math.nan]


def _nan_cut_node(km, entry):
    """(cuts, target codes, non-target codes, table) of the NaN-cut node through one entry."""
    g, w, t, n = arr(NAN_CUT_GROUP), arr(NAN_CUT_WEIGHTS), arr(NAN_CUT_TARGET), arr(NAN_CUT_NON_TARGET)
    if entry == "cater_cont":
        r = km.cater_cont(g, None, w, t, None, n, None, 2, 0.0)
        return r.cuts, r.target_codes.to_list(), r.non_target_codes.to_list(), r.corr
    if entry == "cater_cont_batch":
        r = km.cater_cont_batch([g], [None], [w], [t], [None], [n], [None], 1, 1, 2, 0.0, "hellinger")
    else:
        frames = [[pl.DataFrame({"x": values})] for values in (NAN_CUT_GROUP, NAN_CUT_TARGET, NAN_CUT_NON_TARGET)]
        r = km.cater_cont_batch_arrow(*frames, [w], ["x"], 1, 2, 0.0, "hellinger")
    return r.cuts[0], r.target_codes[0].to_list(), r.non_target_codes[0].to_list(), r.corrs[0]


@pytest.mark.parametrize("entry", ["cater_cont", "cater_cont_batch", "cater_cont_batch_arrow"])
def test_a_lone_nan_cut_holds_no_value(km, entry):
    # No value is <= NaN, so every non-missing row falls past the cut, into the
    # last bin (counting the cuts below each value put them all in bin 0).
    cuts, target_codes, non_target_codes, corr = _nan_cut_node(km, entry)
    assert [repr(c) for c in cuts] == ["nan"]
    assert target_codes == [1, 1, 1] == reference(NAN_CUT_GROUP, NAN_CUT_WEIGHTS, NAN_CUT_TARGET, 2)[3]
    assert non_target_codes == [1, 2]  # NaN: the missing code
    assert (corr.combo, corr.count, corr.count_right) == ([[1], [2]], [1, 1], [3, 0])


def test_many_cuts_use_the_same_bins(km):
    # more cuts than the counting method handles: bisection must give the same codes
    rng = np.random.default_rng(3)
    group = rng.normal(size=3000)
    target = np.concatenate([rng.normal(size=500), np.sort(group)[::50]])
    r = km.cater_cont(group, None, np.ones(3000), target, None, target, None, 200, 0.0)
    cuts, _, _, codes = reference(list(group), [1.0] * 3000, list(target), 200)
    assert len(cuts) > 32
    assert r.cuts == cuts and r.target_codes.to_list() == codes


# --- kernel hooks: integer columns, validity bitmaps, the sort ----------------------------------------------------

def test_integer_columns_equal_float_columns(th):
    rng = np.random.default_rng(11)
    ints = rng.integers(-50, 50, size=300)
    ints[:3] = [2 ** 53 + 1, -(2 ** 62), 2 ** 63 - 1]  # convert to the nearest float
    weights = rng.random(300)
    t_ints = rng.integers(-60, 60, size=40)
    as_int = th.cont_kernel((ints, None), weights, (t_ints, None), (t_ints[:5], None), 7, 1.0)
    as_float = th.cont_kernel((ints.astype(F64), None), weights, (t_ints.astype(F64), None),
                              (t_ints[:5].astype(F64), None), 7, 1.0)
    assert as_int[:5] == as_float[:5]
    assert as_int[5].count == as_float[5].count


def pack_validity(valid, offset):
    bits = [0] * offset + [1 if v else 0 for v in valid]
    bits += [0] * (-len(bits) % 8)
    return np.packbits(np.array(bits, dtype=np.uint8), bitorder="little")


@pytest.mark.parametrize("offset", [0, 3, 13])
def test_validity_bitmap_masks(th, offset):
    values = arr([4.0, 1.0, 3.0, 2.0, 100.0])
    valid = [True, True, True, True, False]
    bitmap = ("bitmap", pack_validity(valid, offset), offset)
    target_valid = [True, False, True]
    target_bitmap = ("bitmap", pack_validity(target_valid, offset), offset)
    cuts, labels, missing, t_codes, nt_codes, _ = th.cont_kernel(
        (values, bitmap), np.ones(5), (arr([2.0, 2.0, 50.0]), target_bitmap), (arr([1.0]), None), 2, 0.0)
    assert cuts == [2.0]  # the null row (100.0) is not usable
    assert missing == "2"
    assert t_codes == [0, 2, 1]
    # a bitmap marks the group as having missing values even when every bit is valid
    all_valid = ("bitmap", pack_validity([True] * 5, offset), offset)
    assert th.cont_kernel((values, all_valid), np.ones(5), (arr([]), None), (arr([]), None), 2, 0.0)[2] == "2"


BIN_POOL = [-math.inf, -3.0, -1.0, -0.0, 0.0, 5e-324, 1.0, 2.0, 7.5, math.inf, math.nan]


def random_cuts(seed, n_cuts):
    rng = np.random.default_rng(seed)
    return np.where(rng.random(n_cuts) < 0.5, rng.choice(BIN_POOL, n_cuts), rng.normal(size=n_cuts) * 3).tolist()


@pytest.mark.parametrize("cuts", [
    [math.nan], [math.nan, 1.0], [math.nan, math.nan, -1.0, 5.0, 2.0], [2.0, math.nan, 1.0], [-0.0, 0.0, -0.0],
    [math.inf, -math.inf], [1.0, 1.0, 0.5, 3.0],
    random_cuts(0, 5), random_cuts(1, 33), random_cuts(2, 300), random_cuts(3, 300),
])
def test_binning_by_unordered_cuts_is_the_first_match(th, cuts):
    # Cut lists that fall or hold NaN anywhere (the walk leaves such lists
    # behind a NaN cut) are binned by bisecting their running maximum; it must
    # pick the first matching cut, as a scan of every cut does. The same
    # cuts sorted and deduplicated take the ordered methods on the same rows.
    rng = np.random.default_rng(len(cuts))
    values = np.concatenate([BIN_POOL, cuts, rng.choice(BIN_POOL, 200), rng.normal(size=200) * 3])
    ordered = sorted(set(c for c in cuts if not math.isnan(c)))
    for cut_list in (cuts, ordered):
        missing = len(cut_list) + 1
        codes = th.bin_cont((values, None), np.array(cut_list, dtype=F64), missing, missing)
        expected = [missing if math.isnan(v) else next((k for k, c in enumerate(cut_list) if v <= c), len(cut_list))
                    for v in values.tolist()]
        assert codes == expected, cut_list


@pytest.mark.parametrize("n", [5, 63, 64, 1000, 20000])
def test_sort_is_stable_under_the_total_order(th, n):
    rng = np.random.default_rng(n)
    values = rng.choice(np.array([-math.inf, -1e300, -2.5, -0.0, 0.0, 5e-324, 1.0, 1.0 + 2 ** -52, math.inf]), n)
    values[: n // 3] = np.round(rng.normal(size=n // 3), 2)
    weights = np.arange(n, dtype=F64)  # the input position of every pair
    sorted_values, sorted_weights = th.sort_pairs(values, weights)
    keys = [order_key(v) for v in values]
    expected = sorted(range(n), key=lambda i: keys[i])
    assert sorted_weights == [float(i) for i in expected]
    assert [order_key(v) for v in sorted_values] == [keys[i] for i in expected]


# --- resources --------------------------------------------------------------------------------------------------

def test_buffers_released_on_every_path(km):
    group = bytearray(struct.pack("<3d", 1.0, 2.0, 3.0))
    null = bytearray(b"\x00\x00\x00")
    ok = lambda: km.cater_cont(memoryview(group).cast("d"), null, arr([1, 1, 1]), arr([1.0]), None, arr([]),
                               None, 2, 0.0)
    weights_wrong = lambda: km.cater_cont(memoryview(group).cast("d"), null, arr([1, 1]), arr([1.0]), None,
                                          arr([]), None, 2, 0.0)
    bad_late = lambda: km.cater_cont(memoryview(group).cast("d"), null, arr([1, 1, 1]), arr([1.0]), None,
                                     arr([]), None, -1, 0.0)
    ok()
    for call in (weights_wrong, bad_late):
        with pytest.raises((ValueError, OverflowError)):
            call()
    # a bytearray cannot be resized while a buffer view of it is exported
    null.append(0)
    group.extend(b"\x00" * 8)


def test_refcounts_stay_flat(km):
    group, weights, target = arr([1.0, 2.0, 3.0]), arr([1.0, 1.0, 1.0]), arr([2.0])
    null = mask([0, 1, 0])

    def failing_calls():
        for args in [(group, null, weights[:2], target, None, target, None, 2, 0.0),
                     (group, null, weights, target, mask([0, 0]), target, None, 2, 0.0),
                     (group, None, arr([0.0, 0.0, 0.0]), target, None, target, None, 2, 0.0),
                     (group, null, weights, target, None, target, None, 2, "x")]:
            try:
                km.cater_cont(*args)
            except (ValueError, TypeError):
                pass
        km.cater_cont(group, null, weights, target, None, target, None, 2, 0.0).corr.count

    assert flat_refcount(failing_calls, n=300, objects=(group, weights, target, null)) == [0, 0, 0, 0]


# --- metamorphic: integer weights act as row counts ---------------------------------------------------------------
#
# The cuts interpolate between neighbouring distinct values on the cumulative
# share curve, so a row of weight k is not the same as k copies of weight 1
# (values 1, 2, 3 with weights 1, 3, 2 cut at 1.17, 1.67, 2.25; the repeated
# rows at 1.5, 2, 2.5). What integer weights do guarantee: only their ratios
# count, so a whole-number multiple of every weight changes nothing, bit for
# bit (the running sums stay exact and every share is the same quotient).

@given(rows=st.lists(st.tuples(st.sampled_from([-2.5, -0.0, 0.0, 1.0, 1.0, 3.25, 7.0, math.nan, math.inf]),
                               st.integers(1, 5)), min_size=1, max_size=16),
       multiple=st.sampled_from([2, 3, 7, 1024]), n_cat=st.integers(0, 6), smoothing=st.sampled_from([0.0, 0.5]))
def test_whole_number_multiples_of_integer_weights_change_nothing(rows, multiple, n_cat, smoothing):
    values = arr([v for v, _ in rows])
    weights = arr([w for _, w in rows])
    probe = arr([-3.0, -0.0, 1.0, 2.0, 3.25, 8.0, math.nan])
    base = kelm_rs.cater_cont(values, None, weights, probe, None, probe[::-1].copy(), None, n_cat, smoothing)
    scaled = kelm_rs.cater_cont(values, None, weights * multiple, probe, None, probe[::-1].copy(), None, n_cat,
                                smoothing)
    assert repr(base.cuts) == repr(scaled.cuts)
    assert base.labels == scaled.labels and base.missing_label == scaled.missing_label
    assert base.target_codes.to_list() == scaled.target_codes.to_list()
    assert base.non_target_codes.to_list() == scaled.non_target_codes.to_list()
    assert repr(base.corr.proportion_smooth) == repr(scaled.corr.proportion_smooth)
