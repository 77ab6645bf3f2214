"""Random malformed and extreme arguments for every function: a call either
returns a sound result or raises one of the documented exception classes;
it never crashes, and never raises anything else (SystemError, RuntimeError,
MemoryError, ...)."""
import math
import operator

import numpy as np
import pytest
from hypothesis import given, strategies as st

import kelm_rs as km
from malformed import (ALLOWED, RaisingHash, buffers, floats, good_float64, good_mask, ints, python_items,
                       sequences_of, texts)

METHODS = ["hellinger", "diff_all_1.0", "diff_all_1.5", "diff_all_2.0", "diff_dir_1.0", "diff_dir_1.5",
           "diff_dir_2.0", "lift_dir_1.0", "lift_dir_1.5", "lift_dir_2.0"]
methods = st.one_of(st.sampled_from(METHODS), texts, st.sampled_from([None, 1, b"hellinger"]))


def call(function, *args, **kwargs):
    """The result, or None when an allowed exception came out."""
    try:
        return function(*args, **kwargs)
    except ALLOWED:
        return None


def small_enc(codes):
    return km.encode_series(list(range(len(codes))), dict(enumerate(codes)), 0)


codes_lists = st.lists(st.one_of(st.integers(0, 6), st.sampled_from([65535, 65536, 70000, 2 ** 32 - 1])),
                       max_size=8)


def check_table(table, n_target, n_non_target):
    assert sum(table.count) == n_non_target
    assert sum(table.count_right) == n_target
    assert table.combo == sorted(table.combo)


@given(values=sequences_of(python_items, 8),
       mapping=st.one_of(st.dictionaries(st.one_of(texts, st.integers(-2, 5)), ints, max_size=5), python_items),
       null_code=st.one_of(ints, python_items))
def test_encode_series(values, mapping, null_code):
    result = call(km.encode_series, values, mapping, null_code)
    if result is not None:
        assert len(result) == len(values)
        assert all(0 <= c < 2 ** 32 for c in result.to_list())


@given(target=st.lists(codes_lists, max_size=4), non_target=st.lists(codes_lists, max_size=4),
       label_counts=st.lists(st.one_of(st.integers(0, 8), st.sampled_from([999, 65535, 2 ** 32 - 1, -1, 2 ** 32])),
                             max_size=5),
       smoothing=floats, junk=st.one_of(st.none(), python_items))
def test_corr_table(target, non_target, label_counts, smoothing, junk):
    t = [small_enc(c) for c in target]
    nt = [small_enc(c) for c in non_target]
    if junk is not None and t:
        t[-1] = junk  # an item that is not an Encoded (or None)
    table = call(km.corr_table, t, nt, label_counts, smoothing)
    if table is not None:
        # Every code was accepted, so each lies within its label count.
        for codes, count in zip(target + non_target, label_counts * 2):
            assert all(c <= count for c in codes)
        check_table(table, len(target[0]), len(non_target[0]))
        for method in METHODS:
            score = km.score(table, method)
            assert isinstance(score, float)


@given(method=methods, table=st.one_of(st.none(), python_items, st.just("table")), smoothing=floats)
def test_score(method, table, smoothing):
    if table == "table":
        table = km.corr_table([small_enc([0, 1, 1])], [small_enc([1, 0])], [1], smoothing)
    call(km.score, table, method)


@given(data=st.data(), n_cat=st.one_of(st.integers(-2, 40), st.sampled_from([2 ** 32, 2 ** 64, 1.5, None])),
       smoothing=st.one_of(floats, python_items))
def test_cater_cont_with_any_buffers(data, n_cat, smoothing):
    args = [data.draw(buffers) for _ in range(7)]
    call(km.cater_cont, *args, n_cat, smoothing)


@given(data=st.data(), n_group=st.integers(0, 12), n_cat=st.integers(0, 40), smoothing=floats)
def test_cater_cont_with_extreme_values(data, n_group, n_cat, smoothing):
    group = data.draw(good_float64(n_group, n_group))
    weights = data.draw(st.one_of(good_float64(n_group, n_group), good_float64()))
    target = data.draw(good_float64())
    non_target = data.draw(good_float64())
    masks = [data.draw(good_mask(n)) for n in (n_group, len(target), len(non_target))]
    result = call(km.cater_cont, group, masks[0], weights, target, masks[1], non_target, masks[2], n_cat, smoothing)
    if result is not None:
        assert len(result.labels) == len(result.cuts) + 1 <= max(n_cat, 1)
        n_labels = len(result.labels)
        for codes, values, mask in ((result.target_codes, target, masks[1]),
                                    (result.non_target_codes, non_target, masks[2])):
            for i, (code, value) in enumerate(zip(codes.to_list(), values)):
                missing = math.isnan(value) or (mask is not None and mask[i] != 0)
                assert code == n_labels if missing else code < n_labels
        check_table(result.corr, len(target), len(non_target))


@given(group=sequences_of(st.one_of(st.none(), st.sampled_from(["a", "b", "c", "m"]), python_items), 10),
       weights=sequences_of(st.one_of(floats, python_items), 10),
       target_weights=sequences_of(st.one_of(floats, python_items), 10),
       target=sequences_of(st.one_of(st.none(), st.sampled_from(["a", "b", "zz"]), python_items), 6),
       non_target=sequences_of(st.one_of(st.none(), st.sampled_from(["a", "c"])), 6),
       n_cat=st.one_of(ints, python_items), sentinel=st.one_of(st.just("m"), texts, python_items), smoothing=floats)
def test_cater_cat(group, weights, target_weights, target, non_target, n_cat, sentinel, smoothing):
    result = call(km.cater_cat, group, weights, target_weights, target, non_target, n_cat, sentinel, smoothing)
    if result is not None:
        check_table(result.corr, len(target), len(non_target))


@given(data=st.data(), n_group=st.integers(0, 10), n_cat=st.integers(0, 6), smoothing=floats)
def test_cater_cat_with_extreme_weights(data, n_group, n_cat, smoothing):
    group = data.draw(st.lists(st.one_of(st.none(), st.sampled_from(["a", "b", "c", "d", "m"])), min_size=n_group,
                               max_size=n_group))
    weights = data.draw(st.lists(floats, min_size=n_group, max_size=n_group))
    target_weights = data.draw(st.lists(floats, min_size=n_group, max_size=n_group))
    target = data.draw(st.lists(st.one_of(st.none(), st.sampled_from(["a", "b", "e", "m"])), max_size=6))
    result = call(km.cater_cat, group, weights, target_weights, target, ["a", None], n_cat, "m", smoothing)
    if result is not None:
        check_table(result.corr, len(target), 2)


@given(data=st.data(), nf=st.integers(0, 5), nr=st.integers(0, 3), n_dims=st.one_of(st.integers(0, 6), ints),
       calcs=st.one_of(st.none(), st.integers(0, 20), ints), min_improvement=floats, method=methods,
       smoothing=floats, pair_filter=st.one_of(st.booleans(), python_items),
       min_main=floats, max_features=st.one_of(st.none(), st.integers(0, 6), ints),
       return_scores=st.one_of(st.none(), st.booleans()))
def test_counter_batch(data, nf, nr, n_dims, calcs, min_improvement, method, smoothing, pair_filter, min_main,
                       max_features, return_scores):
    n_jobs = nf * nr + data.draw(st.sampled_from([0, 0, 0, 1, -1]))
    n_t = data.draw(st.integers(0, 6))
    n_nt = data.draw(st.integers(0, 6))
    ragged = data.draw(st.booleans())
    label_counts = data.draw(st.lists(st.integers(0, 4), min_size=max(n_jobs, 0), max_size=max(n_jobs, 0)))
    tc, ntc = [], []
    for j in range(max(n_jobs, 0)):
        top = label_counts[j] + data.draw(st.sampled_from([0, 0, 0, 1]))  # now and then a code too large
        length = n_t + (1 if ragged and j % 3 == 1 else 0)
        tc.append(small_enc(data.draw(st.lists(st.integers(0, top), min_size=length, max_size=length))))
        ntc.append(small_enc(data.draw(st.lists(st.integers(0, top), min_size=n_nt, max_size=n_nt))))
    dim1 = data.draw(st.lists(floats, min_size=nf, max_size=nf))
    mask = data.draw(st.lists(st.booleans(), min_size=nf, max_size=nf))
    result = call(km.counter_batch, tc, ntc, label_counts, nf, nr, dim1, n_dims, calcs, min_improvement, method,
                  smoothing, mask, pair_filter, min_main, max_features, return_scores)
    if result is not None:
        assert len(result.mask_out) == nf
        assert all(0 <= f < nf for f in result.winner_features)


@given(args=st.lists(st.one_of(python_items, buffers), max_size=17))
def test_any_function_with_any_positional_arguments(args):
    for function in (km.encode_series, km.corr_table, km.score, km.cater_cont, km.cater_cont_batch,
                     km.cater_cont_batch_arrow, km.cater_cat, km.counter_batch):
        try:
            function(*args)
        except ALLOWED + (AttributeError,):  # a stream object without __arrow_c_stream__
            pass
    for function in (km.trace_report, km.trace_reset):
        try:
            function(*args)
        except TypeError:
            assert args


def test_raising_hash_passes_through_unchanged():
    with pytest.raises(KeyError, match="hash"):
        km.encode_series(["a", RaisingHash()], {"a": 1}, 0)


def value_buffers(n_rows):
    """Mostly well-formed float64 columns of a given length, now and then anything."""
    return st.one_of(good_float64(n_rows, n_rows), good_float64(n_rows, n_rows), good_float64(), buffers)


def mask_buffers(n_rows):
    return st.one_of(st.none(), good_mask(n_rows), st.binary(max_size=4), buffers)


@given(data=st.data(), nf=st.integers(0, 3), nr=st.integers(0, 3), n_cat=st.integers(0, 9), smoothing=floats,
       method=methods)
def test_cater_cont_batch(data, nf, nr, n_cat, smoothing, method):
    n_jobs = nf * nr
    n_group, n_target, n_non_target = data.draw(st.lists(st.integers(0, 6), min_size=3, max_size=3))

    def column_list(n_rows, strategy):
        length = n_jobs + data.draw(st.sampled_from([0, 0, 0, 0, 1, -1]))
        return data.draw(st.lists(strategy(n_rows), min_size=max(length, 0), max_size=max(length, 0)))

    group, group_null = column_list(n_group, value_buffers), column_list(n_group, mask_buffers)
    weights = data.draw(st.lists(value_buffers(n_group), min_size=nr, max_size=nr + 1))
    target, target_null = column_list(n_target, value_buffers), column_list(n_target, mask_buffers)
    non_target, non_target_null = column_list(n_non_target, value_buffers), column_list(n_non_target, mask_buffers)
    n_features = data.draw(st.one_of(st.just(nf), ints, python_items))
    result = call(km.cater_cont_batch, group, group_null, weights, target, target_null, non_target, non_target_null,
                  n_features, nr, n_cat, smoothing, method)
    if result is not None:
        assert len(result.scores) == len(result.target_codes) == n_jobs
        assert len(result.median_rep) == operator.index(n_features)
        assert all(0 <= r < nr for r in result.median_rep)


POLARS_TYPES = ["Float64", "Int64", "Float32", "Int32", "Boolean", "String", "Null", "Date"]


@st.composite
def frames(draw):
    import polars as pl
    n_rows = draw(st.integers(0, 5))
    columns = {}
    for name in draw(st.lists(st.sampled_from(["x", "y", "z"]), max_size=3, unique=True)):
        kind = draw(st.sampled_from(POLARS_TYPES))
        values = draw(st.lists(st.one_of(st.none(), floats), min_size=n_rows, max_size=n_rows))
        if kind in ("Int64", "Int32"):
            values = [None if v is None or not math.isfinite(v) else int(max(-1e9, min(1e9, v))) for v in values]
        elif kind == "Boolean":
            values = [None if v is None else v > 0 for v in values]
        elif kind == "String":
            values = [None if v is None else repr(v) for v in values]
        elif kind in ("Null", "Date"):
            values = [None] * n_rows
        columns[name] = pl.Series(name, values, dtype=getattr(pl, kind))
    frame = pl.DataFrame(columns)
    if draw(st.booleans()):
        return frame
    table = frame.to_arrow()
    return table if draw(st.booleans()) else pl.concat([frame, frame], rechunk=False)


@given(data=st.data(), nr=st.integers(0, 2), names=st.lists(st.sampled_from(["x", "y", "w"]), max_size=3),
       n_cat=st.integers(0, 9), smoothing=floats, method=methods)
def test_cater_cont_batch_arrow(data, nr, names, n_cat, smoothing, method):
    def stream_list():
        length = nr + data.draw(st.sampled_from([0, 0, 0, 1, -1]))
        return data.draw(st.lists(st.one_of(frames(), frames(), python_items), min_size=max(length, 0),
                                  max_size=max(length, 0)))

    group, target, non_target = stream_list(), stream_list(), stream_list()
    weights = data.draw(st.lists(value_buffers(data.draw(st.integers(0, 5))), min_size=nr, max_size=nr))
    names = data.draw(st.one_of(st.just(names), sequences_of(python_items, 2)))
    try:
        result = km.cater_cont_batch_arrow(group, target, non_target, weights, names, nr, n_cat, smoothing, method)
    except ALLOWED + (AttributeError,):  # an object without __arrow_c_stream__ keeps the host's error
        return
    assert len(result.scores) == nr * len(names)
