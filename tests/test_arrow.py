"""The Arrow C stream layer: import, structural checks, zero-copy views,
type texts, and release of every imported structure exactly once."""

import ctypes
import datetime
import decimal

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

from arrow_producer import Batch, Column, Producer, make_capsule

F64 = b"g"
I64 = b"l"


def batch_call(km, group, target, non_target, names, weights=None, n_cat=3, method="hellinger"):
    n_reps = len(group)
    if weights is None:
        weights = [np.ones(_rows(g)) for g in group]
    return km.cater_cont_batch_arrow(group, target, non_target, weights, names, n_reps, n_cat, 0.0, method)


def _rows(frame):
    if isinstance(frame, Producer):
        return frame.batches[0].length
    return frame.num_rows if isinstance(frame, (pa.Table, pa.RecordBatch)) else frame.height


def released_once(*producers, schema=1):
    for p in producers:
        handed = p.batches_handed_out()
        assert p.releases == {"stream": 1, "schema": schema, "array": handed}, p.releases


# --- type texts ---------------------------------------------------------------

def test_type_text_of_common_types(th):
    table = pa.table({
        "utf8": pa.array(["a"]),
        "large_utf8": pa.array(["a"], pa.large_string()),
        "view": pa.array(["a"], pa.string_view()),
        "i32": pa.array([1], pa.int32()),
        "u64": pa.array([1], pa.uint64()),
        "f32": pa.array([1], pa.float32()),
        "f16": pa.array([np.float16(1)], pa.float16()),
        "bool": pa.array([True]),
        "date": pa.array([datetime.date(2020, 1, 1)], pa.date32()),
        "ts": pa.array([1], pa.timestamp("ns")),
        "ts_tz": pa.array([1], pa.timestamp("ms", "UTC")),
        "dur": pa.array([1], pa.duration("us")),
        "time": pa.array([1], pa.time32("s")),
        "dict": pa.array(["a"]).dictionary_encode(),
        "dec": pa.array([decimal.Decimal("1.5")], pa.decimal128(10, 2)),
        "list": pa.array([[1]]),
        "fsb": pa.array([b"ab"], pa.binary(2)),
        "struct": pa.array([{"p": 1.0}]),
        "null": pa.array([None], pa.null()),
    })
    assert th.arrow_field_types(table) == [
        ("utf8", "Utf8"), ("large_utf8", "LargeUtf8"), ("view", "Utf8View"), ("i32", "Int32"),
        ("u64", "UInt64"), ("f32", "Float32"), ("f16", "Float16"), ("bool", "Boolean"), ("date", "Date32"),
        ("ts", "Timestamp(Nanosecond, None)"), ("ts_tz", 'Timestamp(Millisecond, Some("UTC"))'),
        ("dur", "Duration(Microsecond)"), ("time", "Time32(Second)"), ("dict", "Dictionary(Int32, Utf8)"),
        ("dec", "Decimal128(10, 2)"), ("list", "List(Int64)"), ("fsb", "FixedSizeBinary(2)"),
        ("struct", "Struct(p: Float64)"), ("null", "Null"),
    ]


# --- views over the buffers ------------------------------------------------------

def test_views_read_values_and_nulls_in_place(th):
    table = pa.table({"x": pa.array([1.5, None, 3.5, 4.5]), "n": pa.array([1, 2, 3, 4]),
                      "clean": pa.array([1.0, 2.0, 3.0, 4.0])})
    x, n, clean, missing = th.arrow_columns(table, "group", ["x", "n", "clean", "nope"])
    assert x[:3] == ("f", [1.5, None, 3.5, 4.5], True)
    assert n[:3] == ("i", [1, 2, 3, 4], False)
    assert clean[2] is False and missing is None
    # Zero copy: the view points into the producer's own value buffer.
    assert x[3] == table.column("x").chunks[0].buffers()[1].address
    assert n[3] == table.column("n").chunks[0].buffers()[1].address


def test_sliced_frames_read_nulls_from_their_offset(th):
    df = pl.DataFrame({"x": [None, 1.0, 2.0, None, 4.0, 5.0, None, 7.0, 8.0, 9.0]})
    for start in range(0, 8):
        sliced = df.slice(start, 3)
        (kind, values, has_bitmap, _), = th.arrow_columns(sliced, "group", ["x"])
        assert values == df["x"].to_list()[start:start + 3]
        assert has_bitmap == any(v is None for v in values)


def test_validity_bitmap_without_nulls_gives_no_mask(th):
    # A bitmap with every bit set and a null count of 0 (a column whose nulls
    # were all filled, or a slice that avoids them).
    values = pa.array([1.0, 2.0, 3.0], mask=np.array([False, False, False]))
    (_, read, has_bitmap, _), = th.arrow_columns(pa.table({"x": values}), "group", ["x"])
    assert read == [1.0, 2.0, 3.0] and has_bitmap is False


@pytest.mark.parametrize("null_count", [-1, 2])
def test_unknown_null_count_is_read_through_the_bitmap(th, null_count):
    column = Column(np.array([1.0, 2.0, 3.0, 4.0]), valid=[True, False, True, False], null_count=null_count)
    producer = Producer([(b"x", F64)], [Batch([column])])
    (_, values, has_bitmap, _), = th.arrow_columns(producer, "group", ["x"])
    assert values == [1.0, None, 3.0, None] and has_bitmap
    released_once(producer)


def test_unknown_null_count_without_bitmap_means_no_nulls(th):
    producer = Producer([(b"x", I64)], [Batch([Column(np.array([7, 8], dtype=np.int64), null_count=-1)])])
    assert th.arrow_columns(producer, "group", ["x"])[0][:3] == ("i", [7, 8], False)


def test_batch_offset_is_honoured(th):
    # The struct array's own offset shifts every column's window.
    x = Column(np.arange(6, dtype=np.float64), valid=[True, True, True, False, True, True])
    n = Column(np.arange(10, 16, dtype=np.int64), offset=1, length=5)
    producer = Producer([(b"x", F64), (b"n", I64)], [Batch([x, n], offset=2, length=3)])
    x_view, n_view = th.arrow_columns(producer, "group", ["x", "n"])
    assert x_view[:3] == ("f", [2.0, None, 4.0], True)
    assert n_view[:3] == ("i", [13, 14, 15], False)
    released_once(producer)


def test_empty_batch_may_have_null_buffers(th):
    producer = Producer([(b"x", F64)], [Batch([Column(np.zeros(0), null_values_buffer=True, null_count=-1)])])
    assert th.arrow_columns(producer, "group", ["x"])[0][:3] == ("f", [], False)


# --- producers that do not follow the protocol ---------------------------------

class NoStream:
    pass


class RaisingStream:
    def __arrow_c_stream__(self, requested_schema=None):
        raise KeyError("from the producer")


class NotACapsule:
    def __arrow_c_stream__(self, requested_schema=None):
        return 42


class WronglyNamedCapsule:
    def __init__(self):
        self.inner = Producer([(b"x", F64)], [])

    def __arrow_c_stream__(self, requested_schema=None):
        self.inner.__arrow_c_stream__()
        return make_capsule(ctypes.addressof(self.inner.stream), b"arrow_schema")


@pytest.mark.parametrize("producer, error, message", [
    (NoStream(), AttributeError, "__arrow_c_stream__"),
    (RaisingStream(), KeyError, "from the producer"),
    (NotACapsule(), ValueError, "__arrow_c_stream__ must return a PyCapsule"),
    (WronglyNamedCapsule(), ValueError, "stream capsule must be named 'arrow_array_stream'"),
])
def test_producer_protocol_errors(km, producer, error, message):
    good = pl.DataFrame({"x": [1.0, 2.0]})
    with pytest.raises(error, match=message):
        batch_call(km, [producer], [good], [good], ["x"], weights=[np.ones(2)])
    # Raised unchanged: no note, no wrapping.
    with pytest.raises(error) as info:
        batch_call(km, [good], [good], [producer], ["x"], weights=[np.ones(2)])
    assert getattr(info.value, "__notes__", None) is None


# --- malformed streams -----------------------------------------------------------

def _x(values=(1.0, 2.0, 3.0), **kw):
    return Column(np.array(values, dtype=np.float64), **kw)


MALFORMED = [
    ("stream_already_released", dict(stream_released=True), [],
     "invalid arrow stream: the stream has already been released"),
    ("get_schema_fails", dict(schema_code=22), [],
     "invalid arrow stream: get_schema failed with error code 22: producer failed"),
    ("schema_released", dict(released_schema=True), [],
     "invalid arrow stream: get_schema returned a released schema"),
    ("schema_not_a_struct", dict(schema_format=b"g"), [],
     "invalid arrow stream: the stream's schema must be a struct of columns, got Float64"),
    ("field_without_format", dict(null_field_format=0), [],
     "invalid arrow stream: schema child 0 has no format string"),
    ("get_next_fails", dict(next_fail_at=1), [Batch([_x()])],
     "arrow stream error: get_next failed with error code 5: producer failed"),
    ("fewer_columns_than_fields", {}, [Batch([_x()], n_children=0)],
     "arrow stream error: record batch 0 has 0 columns but the schema has 1 fields"),
    ("negative_batch_length", {}, [Batch([_x()], length=-1)],
     r"arrow stream error: record batch 0 has a negative length \(-1\)"),
    ("negative_batch_offset", {}, [Batch([_x()], offset=-2)],
     r"arrow stream error: record batch 0 has a negative offset \(-2\)"),
    ("negative_column_length", {}, [Batch([_x(length=-3)], length=3)],
     r"arrow stream error: record batch 0 column 0 has a negative length \(-3\)"),
    ("column_shorter_than_batch", {}, [Batch([_x(length=2)], length=3)],
     r"arrow stream error: record batch 0 column 0 has 2 rows but the batch covers rows up to 3 "
     r"\(offset 0 \+ length 3\)"),
    ("column_shorter_than_batch_window", {}, [Batch([_x()], offset=1, length=3)],
     r"arrow stream error: record batch 0 column 0 has 3 rows but the batch covers rows up to 4"),
    ("invalid_null_count", {}, [Batch([_x(null_count=-5)])],
     r"arrow stream error: record batch 0 column 0 has an invalid null count \(-5\)"),
    ("null_rows_at_top_level", {}, [Batch([_x()], null_count=1, validity=[True, False, True])],
     "arrow stream error: record batch 0 has 1 null rows"),
    ("offset_overflow", {}, [Batch([_x(offset=2**63 - 2, length=3)], length=3)],
     "arrow stream error: record batch 0 column 0: offset 9223372036854775806 plus length 3 overflows"),
    # Checks of the feature column itself, once its type is known.
    ("too_few_buffers", {}, [Batch([_x(n_buffers=1)])],
     r"arrow stream error: group stream 0: column x has 1 buffers \(Float64 needs 2\)"),
    ("no_value_buffer", {}, [Batch([_x(null_values_buffer=True)])],
     "arrow stream error: group stream 0: column x has no value buffer"),
    ("nulls_without_bitmap", {}, [Batch([_x(null_count=1)])],
     "arrow stream error: group stream 0: column x reports 1 nulls but has no validity bitmap"),
    ("misaligned_values", {}, [Batch([_x(misalign=True)])],
     "arrow stream error: group stream 0: column x has a value buffer not aligned to 8 bytes"),
]


@pytest.mark.parametrize("case, options, batches, message", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_malformed_stream_is_rejected_and_released(km, case, options, batches, message):
    producer = Producer([(b"x", F64)], batches, **options)
    good = pl.DataFrame({"x": [1.0, 2.0, 3.0]})
    with pytest.raises(ValueError, match=message):
        batch_call(km, [producer], [good], [good], ["x"], weights=[np.ones(3)])
    if case == "stream_already_released":
        assert producer.releases == {"stream": 0, "schema": 0, "array": 0}
    else:
        # A failed or already released schema has nothing left to release.
        released_once(producer, schema=0 if case in ("get_schema_fails", "schema_released") else 1)


def test_every_structure_is_released_once_on_every_path(km):
    def producers(n):
        return [Producer([(b"x", F64)], [Batch([_x()])]) for _ in range(n)]

    # Success.
    group, target, non_target = producers(2), producers(2), producers(2)
    result = batch_call(km, group, target, non_target, ["x"])
    assert len(result.scores) == 2
    released_once(*group, *target, *non_target)

    # A later stream fails: the earlier imports are released, the later
    # producers are never asked for a stream.
    group, target, non_target = producers(2), producers(2), producers(2)
    target[1] = Producer([(b"x", F64)], [Batch([_x()]), Batch([_x()])])
    with pytest.raises(ValueError, match="got 2"):
        batch_call(km, group, target, non_target, ["x"])
    released_once(*group, target[0], target[1])
    assert [p.calls for p in non_target] == [0, 0]

    # A missing column, and a kernel error after the import.
    group, target, non_target = producers(1), producers(1), producers(1)
    with pytest.raises(ValueError, match="column y not found"):
        batch_call(km, group, target, non_target, ["y"])
    released_once(*group, *target, *non_target)
    group, target, non_target = producers(1), producers(1), producers(1)
    with pytest.raises(ValueError, match="group_values and weights must have the same length"):
        batch_call(km, group, target, non_target, ["x"], weights=[np.ones(5)])
    released_once(*group, *target, *non_target)


# --- names, types and batch counts -----------------------------------------------

def test_batch_count_must_be_one(km):
    df = pl.DataFrame({"x": [1.0, 2.0]})
    chunked = pa.concat_tables([df.to_arrow(), df.to_arrow()])
    assert chunked.column("x").num_chunks == 2
    schema = pa.schema([("x", pa.float64())])
    empty = pa.RecordBatchReader.from_batches(schema, [])
    for frame, count in [(chunked, 2), (empty, 0)]:
        with pytest.raises(ValueError) as info:
            batch_call(km, [df], [frame], [df], ["x"], weights=[np.ones(2)])
        assert str(info.value) == (f"expected exactly one record batch per repetition, got {count} "
                                   "(rechunk the frame before exporting)")
    # Even without features every stream must hold one batch.
    with pytest.raises(ValueError, match="got 2"):
        batch_call(km, [df], [df], [chunked], [], weights=[np.ones(2)])


def test_names_resolve_everywhere_before_any_type_check(km):
    ok = pl.DataFrame({"x": [1.0, 2.0]})
    text = pl.DataFrame({"x": ["a", "b"]})
    no_x = pl.DataFrame({"y": [1.0, 2.0]})
    group, target, non_target = [ok, ok, text], [ok, no_x, ok], [ok, ok, ok]
    with pytest.raises(ValueError) as info:
        batch_call(km, group, target, non_target, ["x"], weights=[np.ones(2)] * 3)
    assert str(info.value) == "target stream 1: column x not found"


@pytest.mark.parametrize("name", ["x\0y", "\0"])
def test_a_name_holding_nul_is_reported_whole(km, name):
    # The message was handed to the host as a C string, which ended it at the NUL.
    ok = pl.DataFrame({"x": [1.0, 2.0]})
    with pytest.raises(ValueError) as info:
        batch_call(km, [ok], [ok], [ok], [name], weights=[np.ones(2)])
    assert str(info.value) == f"group stream 0: column {name} not found"


@pytest.mark.parametrize("frame_index, column, expected", [
    (0, pa.array(["a", "b"]), "group: column x must be Float64 or Int64 (got Utf8)"),
    (1, pa.array([1, 2], pa.int32()), "target: column x must be Float64 or Int64 (got Int32)"),
    (2, pa.array([1, 2], pa.float32()), "non_target: column x must be Float64 or Int64 (got Float32)"),
    (0, pa.array([True, False]), "group: column x must be Float64 or Int64 (got Boolean)"),
    # Int64 indices do not make a dictionary column an Int64 column.
    (0, pa.DictionaryArray.from_arrays(pa.array([0, 1], pa.int64()), pa.array([1.0, 2.0])),
     "group: column x must be Float64 or Int64 (got Dictionary(Int64, Float64))"),
])
def test_wrong_column_type(km, frame_index, column, expected):
    ok = pa.table({"x": [1.0, 2.0]})
    frames = [ok, ok, ok]
    frames[frame_index] = pa.table({"x": column})
    with pytest.raises(ValueError) as info:
        batch_call(km, [frames[0]], [frames[1]], [frames[2]], ["x"], weights=[np.ones(2)])
    assert str(info.value) == expected


def test_stream_list_and_weight_lengths(km):
    df = pl.DataFrame({"x": [1.0, 2.0]})
    w = np.ones(2)
    cases = [
        (([df], [df, df], [df, df], [w, w]), "group_streams must contain n_reps = 2 streams, got 1"),
        (([df, df], [df], [df], [w, w]), "target_streams must contain n_reps = 2 streams, got 1"),
        (([df, df], [df, df], [df] * 3, [w]), "non_target_streams must contain n_reps = 2 streams, got 3"),
        (([df, df], [df, df], [df, df], [w] * 3), "weights must contain n_reps = 2 buffers, got 3"),
    ]
    for (group, target, non_target, weights), message in cases:
        with pytest.raises(ValueError) as info:
            km.cater_cont_batch_arrow(group, target, non_target, weights, ["x"], 2, 3, 0.0, "hellinger")
        assert str(info.value) == message


# --- what the kernel sees decides the result --------------------------------------------

@pytest.mark.parametrize("case", ["unknown_null_count", "batch_offset_skips_the_nulls"])
def test_bitmap_cases_match_the_buffer_entry(km, case):
    values = np.array([0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5])
    valid = [True, False, True, True, True, True, False, True]
    if case == "unknown_null_count":
        column, rows = Column(values, valid=valid, null_count=-1), slice(0, 8)
        batch = Batch([column])
    else:
        # The column reports two nulls, but the batch's window (rows 2..5)
        # holds none: no missing bin may appear.
        column, rows = Column(values, valid=valid), slice(2, 6)
        batch = Batch([column], offset=2, length=4)
    group = Producer([(b"x", F64)], [batch])
    plain_frame = pl.DataFrame({"x": [1.0, 2.0, 3.0]})
    n_rows = rows.stop - rows.start
    arrow = km.cater_cont_batch_arrow([group], [plain_frame], [plain_frame], [np.ones(n_rows)], ["x"], 1, 4, 0.0,
                                      "hellinger")
    mask = np.array([not v for v in valid[rows]], dtype=np.uint8)
    target = np.array([1.0, 2.0, 3.0])
    buffers = km.cater_cont_batch([values[rows].copy()], [mask if mask.any() else None], [np.ones(n_rows)],
                                  [target], [None], [target], [None], 1, 1, 4, 0.0, "hellinger")
    assert arrow.all_missing == buffers.all_missing
    assert arrow.all_missing == (["4"] if case == "unknown_null_count" else [None])
    assert arrow.all_cuts == buffers.all_cuts
    assert arrow.target_codes[0].to_list() == buffers.target_codes[0].to_list()
    released_once(group)
