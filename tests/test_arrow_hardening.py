"""Malformed Arrow streams beyond the table of the stream layer's own tests:
producers without error texts or callbacks, and random structural damage
from a property test. Every case is a ValueError, the call never reads
outside what the producer declared, and every structure handed over is
released exactly once."""
import numpy as np
import polars as pl
import pytest
from hypothesis import given, strategies as st

import kelm_rs as km
from arrow_producer import Batch, Column, Producer

F64 = b"g"
GOOD = pl.DataFrame({"x": [1.0, 2.0, 3.0], "y": [3.0, None, 1.0]})


def call(producer, names=("x",), n_rows=3):
    return km.cater_cont_batch_arrow([producer], [GOOD], [GOOD], [np.ones(n_rows)], list(names), 1, 3, 0.0,
                                     "hellinger")


def x_batch():
    return Batch([Column(np.array([1.0, 2.0, 3.0]))])


def releases(producer, schema=1):
    return {"stream": 1, "schema": schema, "array": producer.batches_handed_out()}


@pytest.mark.parametrize("options, batches, message, schema", [
    (dict(schema_code=22, error_text=None), [],
     "invalid arrow stream: get_schema failed with error code 22", 0),
    (dict(schema_code=22, error_text=b""), [],
     "invalid arrow stream: get_schema failed with error code 22", 0),
    (dict(schema_code=22, null_callbacks={"get_last_error"}), [],
     "invalid arrow stream: get_schema failed with error code 22", 0),
    (dict(next_fail_at=0, error_text=None), [x_batch()],
     "arrow stream error: get_next failed with error code 5", 1),
    (dict(next_fail_at=1, error_text=b"disk gone"), [x_batch()],
     "arrow stream error: get_next failed with error code 5: disk gone", 1),
    (dict(next_fail_at=1, error_text=b"disk \xff gone"), [x_batch()],
     r"arrow stream error: get_next failed with error code 5: disk \\xff gone", 1),
    (dict(null_callbacks={"get_schema"}), [x_batch()],
     "invalid arrow stream: the stream lacks its get_schema or get_next callback", 0),
    (dict(null_callbacks={"get_next"}), [x_batch()],
     "invalid arrow stream: the stream lacks its get_schema or get_next callback", 0),
    ({}, [Batch([Column(np.array([1.0, 2.0, 3.0]), offset=-1, length=3)], length=3)],
     r"arrow stream error: record batch 0 column 0 has a negative offset \(-1\)", 1),
    ({}, [Batch([Column(np.array([1.0, 2.0, 3.0]), n_buffers=-1)])],
     r"arrow stream error: record batch 0 column 0 has a negative buffer count \(-1\)", 1),
    ({}, [Batch([Column(np.array([1.0, 2.0, 3.0]), n_buffers=3)])],
     r"arrow stream error: group stream 0: column x has 3 buffers \(Float64 needs 2\)", 1),
], ids=["schema error without text", "schema error with empty text", "no get_last_error callback",
        "next error without text", "next error with text", "error text not utf-8", "no get_schema", "no get_next",
        "negative column offset", "negative buffer count", "too many buffers"])
def test_producer_failures_are_value_errors_and_release_everything(options, batches, message, schema):
    producer = Producer([(b"x", F64)], batches, **options)
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(producer)
    if options.get("next_fail_at") == 0:
        # The failing get_next handed nothing over.
        assert producer.releases == {"stream": 1, "schema": 1, "array": 0}
    else:
        assert producer.releases == releases(producer, schema)


@st.composite
def damaged_columns(draw, fmt):
    offset = draw(st.integers(-2, 4))
    length = draw(st.integers(-2, 8))
    # The producer's memory covers any window the declared lengths allow.
    size = max(0, offset) + max(0, length) + 1
    dtype = np.float64 if fmt == b"g" else np.int64
    values = np.arange(size, dtype=dtype)
    valid = draw(st.one_of(st.none(), st.lists(st.booleans(), min_size=size, max_size=size)))
    null_count = draw(st.one_of(st.none(), st.integers(-3, 9)))
    return Column(values, valid=valid, null_count=null_count, offset=offset, length=length,
                  n_buffers=draw(st.sampled_from([2, 2, 2, 0, 1, 3])), null_values_buffer=draw(st.booleans()),
                  misalign=draw(st.booleans()))


@st.composite
def damaged_producers(draw):
    formats = draw(st.lists(st.sampled_from([b"g", b"g", b"l", b"f", b"u", b"+s"]), min_size=1, max_size=2))
    fields = [(name, fmt) for name, fmt in zip([b"x", b"y"], formats)]
    n_batches = draw(st.sampled_from([1, 1, 1, 0, 2]))
    batches = []
    for _ in range(n_batches):
        columns = [draw(damaged_columns(fmt)) for _, fmt in fields]
        batches.append(Batch(columns, length=draw(st.integers(-2, 8)), offset=draw(st.integers(-2, 4)),
                             null_count=draw(st.sampled_from([0, 0, -1, 1])),
                             n_children=draw(st.integers(0, len(columns))),
                             validity=draw(st.one_of(st.none(), st.lists(st.booleans(), min_size=16,
                                                                         max_size=16)))))
    options = draw(st.fixed_dictionaries({}, optional={
        "schema_format": st.sampled_from([b"+s", b"g", b"+l"]),
        "schema_code": st.sampled_from([0, 5]),
        "next_fail_at": st.just(n_batches),
        "error_text": st.sampled_from([None, b"", b"broken"]),
        "released_schema": st.booleans(),
        "stream_released": st.booleans(),
        "null_field_format": st.integers(0, len(fields) - 1),
        "null_callbacks": st.sets(st.sampled_from(["get_schema", "get_next", "get_last_error"]), max_size=1),
    }))
    return Producer(fields, batches, **options)


@given(producer=damaged_producers(), names=st.sampled_from([["x"], ["y"], ["x", "y"], []]))
def test_damaged_stream_gives_a_value_error_or_a_result_and_releases_once(producer, names):
    first = producer.batches[0] if producer.batches else None
    n_rows = first.length if first is not None and first.length >= 0 else 3
    try:
        result = call(producer, names, n_rows)
    except ValueError:
        result = None
    if result is not None:
        assert len(result.scores) == len(names)
    if producer.stream_released:
        assert producer.releases == {"stream": 0, "schema": 0, "array": 0}
        return
    schema_fetched = (producer.schema_code == 0 and not producer.released_schema
                      and not producer.null_callbacks & {"get_schema", "get_next"})
    assert producer.releases == releases(producer, 1 if schema_fetched else 0)
