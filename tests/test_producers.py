"""Real Arrow producers: every common library that hands frames over through
the Arrow PyCapsule stream protocol gets from cater_cont_batch_arrow what
cater_cont_batch returns for the same data, and each hand-over fix of the
README's producer table turns what a producer exports into the one record
batch per stream the entry reads.

pandas, DuckDB, nanoarrow and arro3 are optional test dependencies: their
cases skip when the library is missing."""

import dataclasses
from collections.abc import Callable

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

from batch_data import make_node, plain, run_arrow, run_buffers

ONE_BATCH = "expected exactly one record batch per repetition, got {} (rechunk the frame before exporting)"

POLARS = tuple(int(part) for part in pl.__version__.split(".")[:2])
# Polars exports a frame of several chunks as one batch from 1.33 on, one
# batch per chunk before.
POLARS_EXPORTS_ONE_BATCH = POLARS >= (1, 33)


def _streaming_collect(lazy):
    # The streaming engine is engine="streaming" from Polars 1.25 on. Its
    # results come in several chunks: before 1.33 they need the README's fix.
    if POLARS >= (1, 25):
        frame = lazy.collect(engine="streaming")
    else:
        frame = lazy.collect(streaming=True)
    return frame if POLARS_EXPORTS_ONE_BATCH else frame.rechunk()


def _relation(frame):
    # A connection of its own: DuckDB keeps one open result per connection,
    # and a rel.arrow() reader holds its result until it is read.
    duckdb = pytest.importorskip("duckdb")
    return duckdb.connect().from_arrow(frame.to_arrow())


def _pandas(convert):
    def make(frame):
        pytest.importorskip("pandas")
        return convert(frame)
    return make


def _pandas_nullable(frame):
    pd = pytest.importorskip("pandas")
    return pd.DataFrame({name: pd.array(frame[name].to_list(), dtype="Int64" if frame[name].dtype == pl.Int64
                                        else "Float64") for name in frame.columns})


def _pandas_cut(df, offset, length):
    return df.iloc[offset:offset + length]


def _nanoarrow(kind):
    def make(frame):
        na = pytest.importorskip("nanoarrow")
        return getattr(na, kind)(frame)
    return make


def _arro3(kind):
    def make(frame):
        core = pytest.importorskip("arro3.core")
        return getattr(core, kind).from_arrow(frame)
    return make


@dataclasses.dataclass(frozen=True)
class Producer:
    """How a library's object is made from a Polars frame (`make`) and cut to
    rows [offset, offset + length) by the library itself (`cut`; None: the
    object is made from the cut Polars frame). A single-use object (a stream or
    reader) exports no batch when read a second time."""
    make: Callable
    cut: Callable | None = None
    single_use: bool = False


PRODUCERS = {
    "pyarrow Table": Producer(lambda f: f.to_arrow(), lambda t, o, n: t.slice(o, n)),
    "pyarrow RecordBatch": Producer(lambda f: f.to_arrow().to_batches()[0], lambda b, o, n: b.slice(o, n)),
    "pyarrow RecordBatchReader": Producer(lambda f: pa.RecordBatchReader.from_stream(f), single_use=True),
    "Polars DataFrame": Producer(lambda f: f, lambda f, o, n: f.slice(o, n)),
    "Polars LazyFrame.collect()": Producer(lambda f: f.lazy().collect(),
                                           lambda f, o, n: f.lazy().slice(o, n).collect()),
    "Polars streaming collect": Producer(lambda f: _streaming_collect(f.lazy()),
                                         lambda f, o, n: _streaming_collect(f.lazy().slice(o, n))),
    "pandas NumPy dtypes": Producer(_pandas(lambda f: f.to_pandas()), _pandas_cut),
    "pandas nullable dtypes": Producer(_pandas_nullable, _pandas_cut),
    "pandas Arrow dtypes": Producer(_pandas(lambda f: f.to_pandas(use_pyarrow_extension_array=True)), _pandas_cut),
    "DuckDB relation": Producer(_relation, lambda r, o, n: r.limit(n, offset=o)),
    "DuckDB rel.arrow()": Producer(lambda f: _relation(f).arrow(), single_use=True),
    "DuckDB rel.pl()": Producer(lambda f: _relation(f).pl()),
    "DuckDB rel.df()": Producer(_pandas(lambda f: _relation(f).df())),
    "nanoarrow Array": Producer(_nanoarrow("Array")),
    "nanoarrow ArrayStream": Producer(_nanoarrow("ArrayStream"), single_use=True),
    "nanoarrow c_array_stream": Producer(_nanoarrow("c_array_stream"), single_use=True),
    "arro3 Table": Producer(_arro3("Table"), lambda t, o, n: t.slice(o, n)),
    "arro3 RecordBatchReader": Producer(_arro3("RecordBatchReader"), single_use=True),
}


def _node(variant):
    """(group, target, non_target, weights, names) as Polars frames, for the
    data variants every producer must hand over unchanged."""
    if variant == "floats_without_nulls":
        return make_node(3, 3, seed=21, null_share=0.0)
    if variant == "int64_with_nulls":
        return make_node(3, 3, seed=22, integer=True)
    if variant == "same_object_every_repetition":
        group, target, non_target, weights, names = make_node(3, 1, seed=23)
        return group * 3, target * 3, non_target * 3, [weights[0], weights[0][::-1].copy(), weights[0] + 1], names
    return make_node(3, 3, seed=24)  # floats_with_nulls, sliced


VARIANTS = ["floats_with_nulls", "floats_without_nulls", "int64_with_nulls", "sliced", "same_object_every_repetition"]


def _hand_over(producer, frames, variant):
    if variant == "same_object_every_repetition":
        shared = producer.make(frames[0])
        assert all(frame is frames[0] for frame in frames)
        return [shared] * len(frames)
    if variant == "sliced":
        # The same rows cut out of a longer frame: three rows before them.
        longer = [pl.concat([frame.head(3), frame], rechunk=True) for frame in frames]
        if producer.cut is None:
            return [producer.make(long.slice(3, frame.height)) for long, frame in zip(longer, frames)]
        return [producer.cut(producer.make(long), 3, frame.height) for long, frame in zip(longer, frames)]
    return [producer.make(frame) for frame in frames]


# A single-use stream serves one repetition only (test_single_use_stream_read_twice).
CASES = [(name, variant) for name, producer in PRODUCERS.items() for variant in VARIANTS
         if not (producer.single_use and variant == "same_object_every_repetition")]


@pytest.mark.parametrize("name, variant", CASES)
def test_producer_gives_the_buffer_entry_result(km, name, variant):
    group, target, non_target, weights, names = _node(variant)
    expected = plain(run_buffers(km, group, target, non_target, weights, names))
    producer = PRODUCERS[name]
    handed = [_hand_over(producer, frames, variant) for frames in (group, target, non_target)]
    assert plain(run_arrow(km, *handed, weights, names)) == expected


# --- the README's producer table: what needs a fix, and that the fix works ----------


def _batches_exported(obj):
    return sum(1 for _ in pa.RecordBatchReader.from_stream(obj))


def _node_with_group(group):
    """One feature x, one repetition: the given group frame (a Polars frame),
    small target and non-target frames."""
    _, target, non_target, _, _ = make_node(1, 1, seed=25)
    target, non_target = target[0].rename({"f0": "x"}), non_target[0].rename({"f0": "x"})
    weights = [np.linspace(1.0, 2.0, group.height)]
    return [group], [target], [non_target], weights, ["x"]


def _check_fix(km, node, slot, bad, fixed, batches):
    """The node's frame in `slot` (0 group, 1 target, 2 non-target) handed over
    as `bad` fails with the one-batch message naming `batches`; as `fixed` it
    gives the buffer entry's result."""
    expected = plain(run_buffers(km, *node))
    frames = [list(node[0]), list(node[1]), list(node[2])]
    frames[slot][0] = bad
    with pytest.raises(ValueError) as info:
        run_arrow(km, *frames, *node[3:])
    assert str(info.value) == ONE_BATCH.format(batches)
    frames[slot][0] = fixed
    assert plain(run_arrow(km, *frames, *node[3:])) == expected


def _concat_tables(pieces):
    return pa.concat_tables([piece.to_arrow() for piece in pieces])


def _pandas_concat(pieces):
    pd = pytest.importorskip("pandas")
    return pd.concat([piece.to_pandas(use_pyarrow_extension_array=True) for piece in pieces])


def _arro3_batches(pieces):
    core = pytest.importorskip("arro3.core")
    return core.Table.from_batches([core.RecordBatch.from_arrow(piece.to_arrow().to_batches()[0])
                                    for piece in pieces])


# Frames handed over in two pieces: what each producer makes of them, and the
# README's fix.
SEVERAL_BATCHES = {
    "pyarrow concat_tables": (_concat_tables, lambda table: table.combine_chunks()),
    "pandas concat of Arrow dtypes": (_pandas_concat, lambda df: pa.table(df).combine_chunks()),
    "arro3 Table of several batches": (_arro3_batches, lambda table: table.combine_chunks()),
    "nanoarrow Array of several chunks": (lambda pieces: _nanoarrow("Array")(_concat_tables(pieces)),
                                          lambda array: pa.table(array).combine_chunks()),
}


@pytest.mark.parametrize("name", list(SEVERAL_BATCHES))
def test_frame_of_several_batches_and_its_fix(km, name):
    node = _node_with_group(pl.DataFrame({"x": np.round(np.random.default_rng(1).normal(size=50), 2)}))
    make, fix = SEVERAL_BATCHES[name]
    bad = make([node[0][0].head(20), node[0][0].slice(20)])
    _check_fix(km, node, 0, bad, fix(bad), 2)


def test_polars_frame_of_several_chunks_and_its_fix(km):
    node = _node_with_group(pl.DataFrame({"x": np.round(np.random.default_rng(5).normal(size=50), 2)}))
    chunked = pl.concat([node[0][0].head(20), node[0][0].slice(20)], rechunk=False)
    assert chunked.n_chunks() == 2
    if POLARS_EXPORTS_ONE_BATCH:
        assert plain(run_arrow(km, [chunked], *node[1:])) == plain(run_buffers(km, *node))
    else:
        _check_fix(km, node, 0, chunked, chunked.rechunk(), 2)


def test_large_duckdb_result_and_its_fix(km):
    # DuckDB hands a result over in batches of about 10^5 rows; rel.pl() is a
    # Polars frame of as many chunks, exported as one batch from Polars 1.33 on.
    pytest.importorskip("duckdb")
    group = pl.DataFrame({"x": np.round(np.random.default_rng(3).normal(size=300_000), 3)})
    rel = _relation(group)
    batches = _batches_exported(rel)
    assert batches >= 2
    fixed = rel.pl() if POLARS_EXPORTS_ONE_BATCH else rel.pl().rechunk()
    _check_fix(km, _node_with_group(group), 0, rel, fixed, batches)


def test_arro3_record_batch_is_no_stream_and_its_fix(km):
    core = pytest.importorskip("arro3.core")
    group, target, non_target, weights, names = make_node(2, 1, seed=26)
    expected = plain(run_buffers(km, group, target, non_target, weights, names))
    batch = core.RecordBatch.from_arrow(group[0].to_arrow().to_batches()[0])
    with pytest.raises(AttributeError, match="__arrow_c_stream__"):
        run_arrow(km, [batch], target, non_target, weights, names)
    assert plain(run_arrow(km, [core.Table.from_batches([batch])], target, non_target, weights, names)) == expected


# Zero-row frames these producers export as a stream without a batch, and the
# README's fix.
ZERO_ROWS = {
    "pyarrow Table": (lambda f: f.to_arrow(), pl.DataFrame),
    "pyarrow RecordBatch": (lambda f: pa.RecordBatch.from_pylist([], schema=f.to_arrow().schema), pl.DataFrame),
    "pandas": (_pandas(lambda f: f.to_pandas()), pl.DataFrame),
    "DuckDB relation": (_relation, lambda rel: rel.pl()),
    # Made from pyarrow data, as they mostly are: from a Polars frame they keep
    # its one empty batch.
    "nanoarrow Array": (lambda f: _nanoarrow("Array")(f.to_arrow()), pl.DataFrame),
    "arro3 Table": (lambda f: _arro3("Table")(f.to_arrow()), pl.DataFrame),
}


@pytest.mark.parametrize("name", list(ZERO_ROWS))
def test_zero_row_frame_and_its_fix(km, name):
    # A node without target rows: its target frame has no rows.
    group, target, non_target, weights, names = make_node(2, 1, seed=27)
    node = (group, [target[0].clear()], non_target, weights, names)
    make, fix = ZERO_ROWS[name]
    assert _batches_exported(make(node[1][0])) == 0
    bad = make(node[1][0])
    _check_fix(km, node, 1, bad, fix(bad), 0)


def test_polars_frame_with_zero_rows_is_passed_as_is(km):
    group, target, non_target, weights, names = make_node(2, 1, seed=27)
    target = [target[0].clear()]
    assert _batches_exported(target[0]) == 1
    assert plain(run_arrow(km, group, target, non_target, weights, names)) == plain(
        run_buffers(km, group, target, non_target, weights, names))


@pytest.mark.parametrize("name", [name for name, producer in PRODUCERS.items() if producer.single_use])
def test_single_use_stream_read_twice(km, name):
    # A reader or stream object is drained by the first read: reused, it
    # exports no batch or refuses; a new one per repetition and call works.
    group, target, non_target, weights, names = make_node(2, 2, seed=28)
    expected = plain(run_buffers(km, group, target, non_target, weights, names))
    make = PRODUCERS[name].make
    shared = make(group[0])
    if isinstance(shared, pa.Table):
        pytest.skip("this DuckDB version's rel.arrow() gives a table, which may be read again")
    with pytest.raises((ValueError, RuntimeError, OSError)) as info:
        run_arrow(km, [shared, shared], target, non_target, weights, names)
    if isinstance(info.value, ValueError):
        assert str(info.value) == ONE_BATCH.format(0)
    fresh = [make(frame) for frame in group]
    assert plain(run_arrow(km, fresh, target, non_target, weights, names)) == expected
