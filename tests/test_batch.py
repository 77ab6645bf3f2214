"""Batch categorization: both entries, job execution on and off the pool,
median selection, result class, validation order and buffer release."""

import array
import json
import math
import mmap
import struct

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

from batch_data import ATTRIBUTES, buffer_args, make_node, plain, run_arrow, run_buffers
from conftest import flat_refcount, run_python

NEG_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0]
POS_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000))[0]


# --- the Arrow entry returns what the buffer entry returns --------------------------

def _reorder_and_pad(frames):
    # Extra columns, reversed order, and a later duplicate of every name that
    # must not be used.
    out = []
    for frame in frames:
        decoy = [pa.array(["text"] * frame.height), pa.array([1.5] * frame.height)]
        reversed_ = frame.select(list(reversed(frame.columns)))
        duplicates = [pa.array([99.0] * frame.height) for _ in frame.columns]
        table = pa.Table.from_arrays(decoy + list(reversed_.to_arrow().columns) + duplicates,
                                     names=["label", "extra"] + reversed_.columns + frame.columns)
        out.append(table)
    return out


def _sliced(frames):
    # Frames cut from a longer frame: non-zero array offsets with nulls.
    return [pl.concat([frame.head(3), frame], rechunk=True).slice(3, frame.height) for frame in frames]


@pytest.mark.parametrize("variant", ["floats_with_nulls", "integers", "extra_reordered_duplicate_columns",
                                     "sliced_frames", "pyarrow_reader"])
def test_arrow_entry_equals_buffer_entry(km, variant):
    group, target, non_target, weights, names = make_node(3, 2, seed=1, integer=variant == "integers")
    expected = plain(run_buffers(km, group, target, non_target, weights, names))
    if variant == "extra_reordered_duplicate_columns":
        group, target, non_target = _reorder_and_pad(group), _reorder_and_pad(target), _reorder_and_pad(non_target)
    elif variant == "sliced_frames":
        group, target, non_target = _sliced(group), _sliced(target), _sliced(non_target)
        assert any(frame.to_arrow().column(0).chunks[0].offset > 0 for frame in group)
    elif variant == "pyarrow_reader":
        group = [pa.RecordBatchReader.from_stream(frame) for frame in group]
    assert plain(run_arrow(km, group, target, non_target, weights, names)) == expected


def test_int64_column_equals_float64_column(km):
    ints = pl.DataFrame({"x": [1, 2, 3, None, 5]})
    floats = pl.DataFrame({"x": [1.0, 2.0, 3.0, None, 5.0]})
    w = [np.ones(5)]
    a = run_arrow(km, [ints], [ints], [ints], w, ["x"])
    b = run_arrow(km, [floats], [floats], [floats], w, ["x"])
    assert plain(a) == plain(b)


def test_kernel_runs_on_each_job(km):
    # Values 1..4 with equal weights and four categories cut at 1, 2 and 3;
    # 2.5 falls in bin 2, 7 in the last bin, NaN in the missing bin.
    g = [np.array([1.0, 2.0, 3.0, 4.0])]
    result = km.cater_cont_batch(g, [None], [np.ones(4)], [np.array([2.5, 7.0, math.nan])], [None],
                                 [np.array([1.0])], [None], 1, 1, 4, 0.0, "hellinger")
    assert result.all_cuts == [[1.0, 2.0, 3.0]]
    assert result.all_labels == [["0", "1", "2", "3"]] and result.all_missing == [None]
    assert result.target_codes[0].to_list() == [2, 3, 4]
    assert result.label_counts == [4]


def test_every_job_equals_a_single_cater_cont_call(km):
    group, target, non_target, weights, names = make_node(4, 16, seed=12)  # 64 jobs: on the pool
    g, gn, w, t, tn, n, nn = buffer_args(group, target, non_target, weights, names)
    batch = km.cater_cont_batch(g, gn, w, t, tn, n, nn, 4, 16, 5, 0.5, "diff_all_1.5")
    for i in range(64):
        single = km.cater_cont(g[i], gn[i], w[i // 4], t[i], tn[i], n[i], nn[i], 5, 0.5)
        assert repr(batch.all_cuts[i]) == repr(single.cuts)
        assert batch.all_labels[i] == single.labels and batch.all_missing[i] == single.missing_label
        assert batch.target_codes[i].to_list() == single.target_codes.to_list()
        assert batch.non_target_codes[i].to_list() == single.non_target_codes.to_list()
        assert repr(batch.scores[i]) == repr(km.score(single.corr, "diff_all_1.5"))


# --- repetitions that hand the same frames ------------------------------------------

SHARED_WEIGHTS = {
    "whole": lambda rng, n, rep: rng.poisson(1.0, n).astype(np.float64),
    "fractional": lambda rng, n, rep: rng.uniform(0.0, 2.0, n),
    "mixed": lambda rng, n, rep: (rng.poisson(1.0, n) * (1.0 if rep % 2 else 0.25)).astype(np.float64),
    "one_negative": lambda rng, n, rep: np.where(np.arange(n) == rep, -0.5, rng.poisson(2.0, n)).astype(np.float64),
}


@pytest.mark.parametrize("weights_kind", sorted(SHARED_WEIGHTS))
@pytest.mark.parametrize("n_group, n_reps", [(40, 3), (3000, 3), (3000, 22), (140_000, 2)],
                         ids=["small", "sequential", "parallel", "above-the-shared-order-size"])
def test_shared_group_columns_give_each_job_its_single_call_result(km, weights_kind, n_group, n_reps):
    # The same frames in every repetition, weights of their own: the batch
    # orders each group column once and walks it per repetition. Every job
    # must still be bit for bit the single call on its own data, whichever
    # way the weights make it find the cuts.
    if n_group > 100_000 and weights_kind != "whole":
        pytest.skip("one weight shape is enough past the size limit")
    rng = np.random.default_rng(n_group + n_reps)
    n_features = 3
    columns = [np.round(rng.normal(size=n_group), 1) for _ in range(n_features)]
    columns[1][rng.random(n_group) < 0.05] = np.nan
    columns[2] = rng.integers(0, 7, n_group).astype(np.float64)  # heavy ties
    masks = [None, None, (rng.random(n_group) < 0.1).astype(np.uint8)]
    target = [rng.normal(size=50) for _ in range(n_features)]
    weights = [SHARED_WEIGHTS[weights_kind](rng, n_group, rep) for rep in range(n_reps)]
    batch = km.cater_cont_batch(columns * n_reps, masks * n_reps, weights, target * n_reps, [None] * (n_features * n_reps),
                                target * n_reps, masks[:1] * (n_features * n_reps), n_features, n_reps, 7, 0.0,
                                "hellinger")
    for i in range(n_features * n_reps):
        f = i % n_features
        single = km.cater_cont(columns[f].copy(), None if masks[f] is None else masks[f].copy(),
                               weights[i // n_features].copy(), target[f].copy(), None, target[f].copy(), None, 7, 0.0)
        assert repr(batch.all_cuts[i]) == repr(single.cuts), i
        assert batch.all_missing[i] == single.missing_label, i
        assert batch.target_codes[i].to_list() == single.target_codes.to_list(), i


def test_shared_group_columns_through_the_arrow_entry(km):
    # One Polars frame object per side for every repetition: validity
    # bitmaps, Int64 and Float64 columns.
    rng = np.random.default_rng(8)
    n = 2000
    frame = pl.DataFrame({"a": [None if rng.random() < 0.1 else float(v) for v in np.round(rng.normal(size=n), 1)],
                          "b": rng.integers(-3, 4, n)})
    n_reps = 40  # 80 jobs: on the pool
    weights = [rng.poisson(1.0, n).astype(np.float64) if rep % 3 else rng.uniform(0, 2, n) for rep in range(n_reps)]
    shared = km.cater_cont_batch_arrow([frame] * n_reps, [frame] * n_reps, [frame] * n_reps, weights, ["a", "b"],
                                       n_reps, 6, 0.5, "hellinger")
    own = [pl.DataFrame(frame.to_dict(as_series=False), schema=frame.schema) for _ in range(n_reps)]  # own buffers
    assert own[0]["a"].to_arrow().buffers()[1].address != own[1]["a"].to_arrow().buffers()[1].address
    copies = km.cater_cont_batch_arrow(own, [frame] * n_reps, [frame] * n_reps,
                                       weights, ["a", "b"], n_reps, 6, 0.5, "hellinger")
    assert plain(shared) == plain(copies)


# --- the parallel path gives what the sequential path gives ----------------------------

def test_parallel_jobs_equal_sequential_jobs(km):
    group, target, non_target, weights, names = make_node(16, 4, seed=2)  # 64 jobs: on the pool
    batch = run_buffers(km, group, target, non_target, weights, names)
    singles = [run_buffers(km, [group[rep]], [target[rep]], [non_target[rep]], [weights[rep]], [name])
               for rep in range(4) for name in names]
    for attribute in ["all_cuts", "all_labels", "all_missing", "scores", "label_counts"]:
        assert repr(getattr(batch, attribute)) == repr([getattr(s, attribute)[0] for s in singles]), attribute
    for attribute in ["target_codes", "non_target_codes"]:
        assert [c.to_list() for c in getattr(batch, attribute)] == \
            [getattr(s, attribute)[0].to_list() for s in singles]


def test_63_and_64_jobs_agree(km):
    group, target, non_target, weights, names = make_node(1, 64, seed=3)
    small = run_buffers(km, group[:63], target[:63], non_target[:63], weights[:63], names)
    large = run_buffers(km, group, target, non_target, weights, names)
    for attribute in ["all_cuts", "all_labels", "all_missing", "scores", "label_counts"]:
        assert repr(getattr(large, attribute)[:63]) == repr(getattr(small, attribute)), attribute
    assert [c.to_list() for c in large.target_codes[:63]] == [c.to_list() for c in small.target_codes]


@pytest.mark.parametrize("n_reps", [5, 40])  # 10 jobs on the calling thread, 80 on the pool
@pytest.mark.parametrize("weights_first", [True, False])
def test_lowest_indexed_error_wins(km, n_reps, weights_first):
    group, target, non_target, weights, names = make_node(2, n_reps, seed=4, null_share=0.0)
    g, gn, w, t, tn, n, nn = buffer_args(group, target, non_target, weights, names)
    # Zero weights fail both jobs of one repetition; longer values fail one
    # job of another. Whichever job index is lower decides the error.
    early, late = 1, n_reps - 2
    zero_rep, long_rep = (early, late) if weights_first else (late, early)
    w[zero_rep] = np.zeros_like(w[zero_rep])
    g[2 * long_rep + 1] = np.ones(len(g[2 * long_rep + 1]) + 1)
    expected = ("sum of weights must be positive and finite" if weights_first
                else "group_values and weights must have the same length")
    with pytest.raises(ValueError) as info:
        km.cater_cont_batch(g, gn, w, t, tn, n, nn, 2, n_reps, 4, 0.5, "hellinger")
    assert str(info.value) == expected


def test_scoring_error_comes_after_the_jobs(km):
    group, target, non_target, weights, names = make_node(2, 2, seed=5)
    with pytest.raises(ValueError) as info:
        run_buffers(km, group, target, non_target, weights, names, method="not_a_method")
    assert str(info.value) == 'unknown score_method "not_a_method"'


# --- median selection ------------------------------------------------------------------

@pytest.mark.parametrize("scores, rep", [
    ([0.7], 0),
    ([0.2, 0.5], 1),                      # even count: the upper middle
    ([0.5, 0.2], 0),
    ([0.4, 0.4], 1),                      # equal scores: ascending repetition order
    ([0.3, 0.3, 0.3], 1),
    ([0.3, 0.3, 0.3, 0.3], 2),
    ([0.3, 0.1, 0.3, 0.2], 0),
    ([NEG_NAN, 0.2, 0.1], 2),             # -NaN sorts first
    ([POS_NAN, 0.2, 0.1], 1),             # +NaN sorts last
    ([0.0, -0.0, 0.0], 0),                # -0.0 before +0.0: order 1, 0, 2
    ([-0.0, 0.0, -0.0], 2),               # order 0, 2, 1
    ([math.inf, POS_NAN, -math.inf, 1.0, NEG_NAN], 3),
])
def test_median_rule(th, scores, rep):
    assert th.median_rep_of(scores) == rep


def test_median_entries_come_from_the_median_job(km):
    for n_reps in (1, 2, 5):
        group, target, non_target, weights, names = make_node(3, n_reps, seed=6 + n_reps)
        r = run_buffers(km, group, target, non_target, weights, names)
        n = len(names)
        if n_reps == 1:
            assert r.median_rep == [0] * n
        scores = r.scores
        for f in range(n):
            ranked = sorted(range(n_reps), key=lambda rep: scores[rep * n + f])
            assert r.median_rep[f] == ranked[n_reps // 2]
            job = r.median_rep[f] * n + f
            assert r.median_score[f] == scores[job]
            assert r.cuts[f] == r.all_cuts[job]
            assert r.labels[f] == r.all_labels[job]
            assert r.missing[f] == r.all_missing[job]
            assert r.median_score[f] == km.score(r.corrs[f], "hellinger")
        assert r.label_counts == [len(labels) for labels in r.all_labels]


# --- validation --------------------------------------------------------------------------

def test_no_features(km):
    w = [np.ones(2)] * 3
    r = km.cater_cont_batch([], [], w, [], [], [], [], 0, 3, 4, 0.0, "no such method")
    assert all(getattr(r, a) == [] for a in ATTRIBUTES)
    r = km.cater_cont_batch_arrow([pl.DataFrame({"x": [1.0]})] * 3, [pl.DataFrame({"z": ["a"]})] * 3,
                                  [pl.DataFrame({"y": [1]})] * 3, w, [], 3, 4, 0.0, "no such method")
    assert all(getattr(r, a) == [] for a in ATTRIBUTES)
    with pytest.raises(ValueError, match="weights must contain n_reps = 3 buffers, got 2"):
        km.cater_cont_batch([], [], w[:2], [], [], [], [], 0, 3, 4, 0.0, "hellinger")


@pytest.mark.parametrize("n_features, n_reps, message", [
    (2, 0, r"n_reps must be at least 1 when there are features to categorize \(n_features = 2, n_reps = 0\)"),
    (2**63, 2, r"n_features \* n_reps does not fit in a machine word \(n_features = 9223372036854775808, "
               r"n_reps = 2\)"),
])
def test_batch_shape_is_checked_before_any_work(km, n_features, n_reps, message):
    # The lists are wrong too; the shape is reported first.
    with pytest.raises(ValueError, match=message):
        km.cater_cont_batch([np.ones(1)], [], [], [], [], [], [], n_features, n_reps, 4, 0.0, "hellinger")
    if n_features < 2**32:
        names = [f"f{k}" for k in range(n_features)]
        with pytest.raises(ValueError, match=message):
            km.cater_cont_batch_arrow([], [], [], [], names, n_reps, 4, 0.0, "hellinger")


def test_length_messages_in_order(km):
    v, m, w = np.ones(3), None, np.ones(3)
    six, five = [v] * 6, [v] * 5
    cases = [
        # (group, group_null, weights, target, non_target), message
        ((five, [m] * 5, [w] * 3, five, five),
         "group_values must contain n_features * n_reps = 6 buffers, got 5"),
        ((six, [m] * 6, [w] * 3, five, five),
         "target_values must contain n_features * n_reps = 6 buffers, got 5"),
        ((six, [m] * 6, [w] * 3, six, [v] * 7),
         "non_target_values must contain n_features * n_reps = 6 buffers, got 7"),
        ((six, [m] * 6, [w] * 3, six, six), "weights must contain n_reps = 2 buffers, got 3"),
        # A null list shorter than its values list limits the pairs.
        ((six, [m] * 5, [w] * 2, six, six),
         "group_values must contain n_features * n_reps = 6 buffers, got 5"),
    ]
    for (g, gn, ws, t, n), message in cases:
        with pytest.raises(ValueError) as info:
            km.cater_cont_batch(g, gn, ws, t, [m] * len(t), n, [m] * len(n), 3, 2, 4, 0.0, "hellinger")
        assert str(info.value) == message


def test_longer_null_list_is_ignored_beyond_the_values(km):
    v = np.array([1.0, 2.0, 3.0])
    mask = np.array([0, 1, 0], dtype=np.uint8)
    extra = np.array([1, 1, 1, 1, 1, 1, 1], dtype=np.uint8)  # would not fit any column
    r = km.cater_cont_batch([v], [mask, extra], [np.ones(3)], [v], [None, None], [v], [mask, None, extra],
                            1, 1, 4, 0.0, "hellinger")
    assert r.all_missing[0] is not None  # the group mask was paired with the group values
    with pytest.raises(BufferError):  # the extras are still converted
        km.cater_cont_batch([v], [mask, np.ones(3)], [np.ones(3)], [v], [None], [v], [None], 1, 1, 4, 0.0,
                            "hellinger")


def test_strided_buffers_are_read_in_c_order(km):
    full = np.arange(12, dtype=np.float64).reshape(3, 4)
    strided = full[:, ::2]
    contiguous = np.ascontiguousarray(strided)
    w = [np.ones(6)]
    a = km.cater_cont_batch([strided], [None], w, [strided.T], [None], [full[::2]], [None], 1, 1, 3, 0.0,
                            "hellinger")
    b = km.cater_cont_batch([contiguous], [None], w, [np.ascontiguousarray(strided.T)], [None],
                            [np.ascontiguousarray(full[::2])], [None], 1, 1, 3, 0.0, "hellinger")
    assert plain(a) == plain(b)


def test_indirect_buffers_are_read_through_their_pointers_not_as_values(km):
    # An indirect (suboffset) view's memory is an array of row pointers: read
    # as if it were direct, the batch entries took pointer bits for values,
    # masks and weights and read past the end of that array.
    testbuffer = pytest.importorskip("_testbuffer")

    def indirect(values, fmt):
        return testbuffer.ndarray(list(values), shape=[3, 4], format=fmt, flags=testbuffer.ND_PIL)

    rng = np.random.default_rng(5)
    group, side = rng.normal(size=12), rng.normal(size=12)
    mask = (rng.random(12) < 0.3).astype(np.uint8)
    weights = rng.random(12) + 0.5
    ind = dict(group=indirect(group, "d"), side=indirect(side, "d"), mask=indirect(mask.tolist(), "B"),
               weights=indirect(weights, "d"))
    assert memoryview(ind["group"]).suboffsets
    args = lambda g, s, m, w: ([g, g], [m, None], [w], [s, s], [m, m], [s, g], [None, m], 2, 1, 4, 0.0, "hellinger")
    assert plain(km.cater_cont_batch(*args(ind["group"], ind["side"], ind["mask"], ind["weights"]))) == \
        plain(km.cater_cont_batch(*args(group, side, mask, weights)))
    frame = pl.DataFrame({"x": group})
    arrow = lambda w: km.cater_cont_batch_arrow([frame], [frame], [frame], [w], ["x"], 1, 4, 0.0, "hellinger")
    assert plain(arrow(ind["weights"])) == plain(arrow(weights))


def test_views_of_one_memory_share_a_copy_only_when_their_layout_matches(km):
    # Each distinct buffer is copied once per call. Views that start at the
    # same address but read it in another order, shape or stride are other
    # buffers; a view listed many times reuses its copy.
    rng = np.random.default_rng(3)
    base = rng.normal(size=24)
    base[5] = np.nan
    mask_base = (rng.random(24) < 0.2).astype(np.uint8)
    groups = [base[:12], base[::2], base[::-2], base.reshape(12, 2)[:, 0], base.reshape(2, 12)[0], base[:12]]
    sides = [base, base[::-1], base.reshape(4, 6), base.reshape(4, 6).T, base.reshape(4, 6)[::-1, ::-1], base]
    masks = [mask_base, mask_base[::-1], None, mask_base.reshape(6, 4).T, mask_base[::2][:12].repeat(2), mask_base]
    n = len(groups)
    weights = rng.poisson(1.0, 12).astype(np.float64)
    batch = km.cater_cont_batch(groups, [None] * n, [weights], sides, masks, sides[::-1],
                                masks[::-1], n, 1, 4, 0.0, "hellinger")
    copy = lambda v: None if v is None else np.ascontiguousarray(v)
    for i in range(n):
        single = km.cater_cont(copy(groups[i]), None, weights.copy(), copy(sides[i]), copy(masks[i]),
                               copy(sides[::-1][i]), copy(masks[::-1][i]), 4, 0.0)
        assert batch.all_cuts[i] == single.cuts, i
        assert batch.target_codes[i].to_list() == single.target_codes.to_list(), i
        assert batch.non_target_codes[i].to_list() == single.non_target_codes.to_list(), i


@pytest.mark.parametrize("n_features", [3, 35], ids=["sequential", "parallel"])
def test_buffers_read_by_one_job_give_the_single_call_result(km, n_features):
    # A buffer that only one job reads is copied by that job, right before
    # it runs; a mask that several columns share is copied once for all.
    rng = np.random.default_rng(n_features)
    n_reps, n = 2, 500
    shared_mask = (rng.random(n) < 0.1).astype(np.uint8)
    groups, group_masks, targets, target_masks = [], [], [], []
    for j in range(n_features * n_reps):
        g = np.round(rng.normal(size=n), 1)
        g[rng.random(n) < 0.02] = np.nan
        groups.append(g)
        group_masks.append([None, shared_mask, (rng.random(n) < 0.2).astype(np.uint8)][j % 3])
        targets.append(rng.normal(size=60))
        target_masks.append((rng.random(60) < 0.1).astype(np.uint8) if j % 2 else None)
    weights = [rng.poisson(1.0, n).astype(np.float64), rng.uniform(0, 2, n)]
    batch = km.cater_cont_batch(groups, group_masks, weights, targets, target_masks, targets[::-1],
                                target_masks[::-1], n_features, n_reps, 5, 0.0, "hellinger")
    for j in range(n_features * n_reps):
        single = km.cater_cont(groups[j], group_masks[j], weights[j // n_features], targets[j], target_masks[j],
                               targets[::-1][j], target_masks[::-1][j], 5, 0.0)
        assert repr(batch.all_cuts[j]) == repr(single.cuts), j
        assert batch.all_missing[j] == single.missing_label, j
        assert batch.target_codes[j].to_list() == single.target_codes.to_list(), j
        assert batch.non_target_codes[j].to_list() == single.non_target_codes.to_list(), j


def test_buffers_are_released_on_every_path(km):
    # An array.array cannot grow while a buffer of it is exported.
    values = array.array("d", [1.0, 2.0, 3.0])
    mask = bytearray(b"\x00\x01\x00")
    weights = array.array("d", [1.0, 1.0, 1.0])
    calls = [
        lambda: km.cater_cont_batch([values], [mask], [weights], [values], [mask], [values], [mask], 1, 1, 4, 0.0,
                                    "hellinger"),
        lambda: km.cater_cont_batch([values], [mask], [weights], [values], [mask], [values], [mask], 1, 1, 4, 0.0,
                                    "no such method"),
        lambda: km.cater_cont_batch([values], [mask], [weights, weights], [values], [mask], [values], [mask], 1, 1,
                                    4, 0.0, "hellinger"),
        lambda: km.cater_cont_batch([values], [mask], [weights], [values], [mask], [values], [mask], 1, 1, 4, 0.0,
                                    7),
    ]
    for call in calls:
        try:
            call()
        except (ValueError, TypeError):
            pass
        values.append(0.0), values.pop()
        mask.append(0), mask.pop()
        weights.append(0.0), weights.pop()


# --- byte-like masks: exporters whose views point into themselves -------------------------
# bytes, bytearray and mmap point a view's shape and strides into the view
# struct itself, so every view must stay where it was filled in while the list
# of views grows (past its first reservation of 65,536, or past a length that
# under-reports).

class UnderReportedLength:
    """A sequence whose len() says 1 whatever it holds."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return 1

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items)


def _byte_masks(kind, n):
    """n one-byte masks of `kind`; every third one marks its row null."""
    flags = [b"\x01" if i % 3 == 0 else b"\x00" for i in range(n)]
    if kind == "mmap":
        masks = []
        for flag in flags:
            m = mmap.mmap(-1, 1, flags=mmap.MAP_PRIVATE)  # private mappings merge: no per-map limit
            m[:] = flag
            masks.append(m)
        return masks
    return [{"bytes": bytes, "bytearray": bytearray}[kind](flag) for flag in flags]


@pytest.mark.parametrize("kind", ["bytes", "bytearray", "mmap"])
@pytest.mark.parametrize("n, wrap", [(70_000, list), (40, UnderReportedLength)], ids=["70000", "lying-len-40"])
def test_byte_like_masks_survive_a_growing_view_list(km, kind, n, wrap):
    one = np.array([1.0])
    masks = _byte_masks(kind, n)
    r = km.cater_cont_batch([one] * n, wrap(masks), [np.ones(1)], [one] * n, wrap(masks), [one] * n, wrap(masks),
                            n, 1, 2, 0.0, "hellinger")
    # a null group row leaves no cut and a missing label; the null target row takes the missing code
    assert r.all_missing == ["1" if i % 3 == 0 else None for i in range(n)]
    assert [c.to_list() for c in r.target_codes[:3]] == [[1], [0], [0]]


def test_no_reference_leaks(km):
    group, target, non_target, weights, names = make_node(2, 2, seed=8)
    args = buffer_args(group, target, non_target, weights, names)
    drift = flat_refcount(lambda: run_buffers(km, group, target, non_target, weights, names), n=300,
                          objects=[args[0][0], weights[0]])
    assert drift == [0, 0]
    drift = flat_refcount(lambda: run_arrow(km, group, target, non_target, weights, names), n=300,
                          objects=[group[0], weights[0]])
    assert drift == [0, 0]


# --- the result class ----------------------------------------------------------------------

def test_result_class(km):
    cls = km.CaterBatchResult
    assert cls.__module__ == "builtins"
    assert cls.__doc__.startswith("Result of batch-categorizing all numerical features of one node.")
    assert [name for name in vars(cls) if not name.startswith("__")] == ATTRIBUTES
    with pytest.raises(TypeError):
        cls()
    group, target, non_target, weights, names = make_node(2, 3, seed=9)
    r = run_buffers(km, group, target, non_target, weights, names)
    with pytest.raises(AttributeError):
        r.scores = []
    first, second = r.corrs, r.corrs
    assert first[0] is not second[0] and first[0].count == second[0].count
    assert r.target_codes[0] is not r.target_codes[0]
    codes = r.all_cuts
    codes[0].append(1e9)
    assert r.all_cuts != codes


# --- tracing ----------------------------------------------------------------------------------

TRACE_SCRIPT = """
import json, re, sys
sys.path.insert(0, {tests!r})
import kelm_rs as km
from batch_data import make_node, run_arrow, run_buffers

def calls():
    report = km.trace_report()
    km.trace_reset()
    return {{m.group(1): int(m.group(2)) for m in re.finditer(r"^(rs\\.\\S+)\\s+\\S+\\s+\\S+%\\s+(\\d+)", report, re.M)}}

out = {{}}
for n_reps in (63, 64):
    node = make_node(1, n_reps, n_group=8, n_target=3, n_non_target=5, seed=n_reps)
    run_buffers(km, *node)
    out["buffers", n_reps] = calls()
node = make_node(2, 2, n_group=8, n_target=3, n_non_target=5)
run_arrow(km, *node)
out["arrow"] = calls()
try:
    run_buffers(km, *node, method="no such method")
except ValueError:
    pass
out["failed_scoring"] = calls()
print(json.dumps([[str(k), v] for k, v in out.items()]))
"""


def test_trace_scopes_and_call_counts():
    import os
    tests = os.path.dirname(__file__)
    result = run_python(TRACE_SCRIPT.format(tests=tests), env={"KELM_TRACE": "1"})
    assert result.returncode == 0, result.stderr
    got = dict(json.loads(result.stdout))
    common = {"rs.score_corr": 63, "rs.cater.clone_outputs": 1, "rs.cater.select_median": 1}
    assert got["('buffers', 63)"] == {"rs.cater.kernel": 63, **common}
    assert got["('buffers', 64)"] == {"rs.cater.kernel": 64, "rs.cater.batch_parallel": 1,
                                      **common, "rs.score_corr": 64}
    assert got["arrow"] == {"rs.arrow.import_batches": 3, "rs.arrow.resolve_columns": 1, "rs.cater.kernel": 4,
                            "rs.score_corr": 4, "rs.cater.clone_outputs": 1, "rs.cater.select_median": 1}
    # The jobs succeeded and were published; the failing scoring call records nothing.
    assert got["failed_scoring"] == {"rs.cater.kernel": 4}


# --- metamorphic: integer weights act as row counts (see test_cater_cont) ------------------------------------------

@pytest.mark.parametrize("run", [run_buffers, run_arrow], ids=["buffers", "arrow"])
@pytest.mark.parametrize("multiple, n_reps", [(3, 2), (1024, 20)])  # 20 reps x 4 features: the parallel path
def test_whole_number_multiples_of_integer_weights_change_nothing(km, run, multiple, n_reps):
    group, target, non_target, weights, names = make_node(4, n_reps, seed=31)  # weights 1 to 3 per row
    base = run(km, group, target, non_target, weights, names, method="diff_dir_1.5")
    scaled = run(km, group, target, non_target, [w * multiple for w in weights], names, method="diff_dir_1.5")
    assert plain(base) == plain(scaled)
