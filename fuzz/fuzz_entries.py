"""Fuzz target over every kelm_rs entry point.

    python fuzz/fuzz_entries.py [libFuzzer options] [corpus dir]
    e.g.  python fuzz/fuzz_entries.py -max_total_time=300 -rss_limit_mb=4096

The input bytes choose a function and build its arguments: mostly arguments
of the right kinds with random contents (codes above their label counts,
extreme floats, odd buffer formats, shapes and strides, damaged Arrow
streams), now and then any object at all. A call may return a result or
raise one of the documented exception classes; any other exception, and
any crash, is a finding. The native module is not instrumented (that would
need a clang build); the Python-side coverage and the mutations drive the
search.
"""
import math
import os
import sys

import atheris

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import kelm_rs as km  # noqa: E402
from arrow_producer import Batch, Column, Producer  # noqa: E402

ALLOWED = (ValueError, TypeError, OverflowError, BufferError, KeyError, AttributeError)
METHODS = ["hellinger", "diff_all_1.0", "diff_all_1.5", "diff_all_2.0", "diff_dir_1.0", "diff_dir_1.5",
           "diff_dir_2.0", "lift_dir_1.0", "lift_dir_1.5", "lift_dir_2.0"]
SPECIAL_FLOATS = [0.0, -0.0, math.nan, math.inf, -math.inf, 5e-324, 1.7976931348623157e308, -1.0, 0.5, 1e-300]
DTYPES = ["<f8", ">f8", "f4", "i8", "u1", "i1", "?", "c16", "S3", "M8[s]", "O"]
MAX_ROWS = 64


class Gen:
    def __init__(self, data):
        self.f = atheris.FuzzedDataProvider(data)

    def int(self, lo, hi):
        return self.f.ConsumeIntInRange(lo, hi)

    def pick(self, items):
        return items[self.int(0, len(items) - 1)]

    def bool(self):
        return self.f.ConsumeBool()

    def float(self):
        if self.bool():
            return self.pick(SPECIAL_FLOATS)
        return self.f.ConsumeFloat()

    def unsigned(self):
        return self.pick([self.int(0, 9), self.int(0, 70000), 2 ** 32 - 1, 2 ** 32, -1, 2 ** 64, 2 ** 63 - 1])

    def text(self):
        return self.pick([self.f.ConsumeUnicodeNoSurrogates(4), self.f.ConsumeUnicode(3), self.pick(METHODS),
                          "\ud800", "a"])

    def any(self, depth=0):
        kind = self.int(0, 12 if depth < 2 else 7)
        if kind == 0:
            return None
        if kind == 1:
            return self.bool()
        if kind == 2:
            return self.unsigned()
        if kind == 3:
            return self.float()
        if kind == 4:
            return self.text()
        if kind == 5:
            return self.f.ConsumeBytes(self.int(0, 16))
        if kind == 6:
            return self.buffer()
        if kind == 7:
            return object()
        if kind == 8:
            return [self.any(depth + 1) for _ in range(self.int(0, 4))]
        if kind == 9:
            return tuple(self.any(depth + 1) for _ in range(self.int(0, 3)))
        if kind == 10:
            return {self.text(): self.any(depth + 1) for _ in range(self.int(0, 3))}
        if kind == 11:
            return self.encoded()
        return self.producer()

    def buffer(self, n_rows=None):
        """A buffer of any format, shape and strides (mostly float64)."""
        dtype = np.dtype("<f8" if self.int(0, 3) else self.pick(DTYPES))
        n = self.int(0, MAX_ROWS) if n_rows is None else n_rows
        if dtype.kind == "f" and dtype.itemsize == 8:
            array = np.array([self.float() for _ in range(n)], dtype=dtype)
        elif dtype.kind in "OM":
            array = np.zeros(n, dtype=dtype)
        else:
            raw = self.f.ConsumeBytes(n * dtype.itemsize).ljust(n * dtype.itemsize, b"\0")
            array = np.frombuffer(raw, dtype=dtype).copy()
        shape = self.int(0, 5)
        if shape == 1 and n % 2 == 0 and n:
            array = array.reshape(2, -1)
        elif shape == 2 and n >= 2:
            array = array[::self.int(1, 3)]
        elif shape == 3 and n:
            array = array[::-1]
        elif shape == 4 and dtype.itemsize == 8 and n:
            raw = np.zeros(n * 8 + 1, dtype=np.uint8)
            array = np.frombuffer(raw.data, dtype=np.float64, count=n, offset=1)
        elif shape == 5:
            return memoryview(array.tobytes()).cast(self.pick(["B", "d", "c", "b"]) if array.nbytes % 8 == 0 else "B")
        return array

    def mask(self, n_rows):
        kind = self.int(0, 3)
        if kind == 0:
            return None
        if kind == 1:
            return np.frombuffer(self.f.ConsumeBytes(n_rows).ljust(n_rows, b"\0"), dtype=np.uint8)
        if kind == 2:
            return np.zeros(self.int(0, MAX_ROWS), dtype=np.uint8)
        return self.any(1)

    def codes(self, label_count):
        n = self.int(0, MAX_ROWS)
        top = label_count + (1 if self.int(0, 7) == 0 else 0)
        return [self.int(0, max(0, min(top, 2 ** 20))) if self.int(0, 15) else self.unsigned() for _ in range(n)]

    def encoded(self, label_count=4):
        codes = self.codes(label_count)
        try:
            return km.encode_series(list(range(len(codes))), dict(enumerate(codes)), 0)
        except OverflowError:
            return km.encode_series([], {}, 0)

    def producer(self):
        columns, fields = [], []
        for name in [b"x", b"y"][:self.int(1, 2)]:
            fmt = self.pick([b"g", b"g", b"l", b"f", b"u"])
            offset, length = self.int(-1, 4), self.int(-1, 8)
            size = max(0, offset) + max(0, length) + 1
            values = np.arange(size, dtype=np.float64 if fmt != b"l" else np.int64)
            valid = [self.bool() for _ in range(size)] if self.bool() else None
            columns.append(Column(values, valid=valid, null_count=self.pick([None, -1, 0, 1, 9]), offset=offset,
                                  length=length, n_buffers=self.pick([2, 2, 1, 3]),
                                  null_values_buffer=self.int(0, 7) == 0, misalign=self.int(0, 7) == 0))
            fields.append((name, fmt))
        batches = [Batch(columns, length=self.int(-1, 8), offset=self.int(-1, 4), n_children=self.int(0, len(columns)))
                   for _ in range(self.pick([1, 1, 1, 0, 2]))]
        options = {}
        if self.int(0, 3) == 0:
            options = self.pick([dict(schema_code=5, error_text=None), dict(next_fail_at=len(batches)),
                                 dict(schema_format=b"g"), dict(released_schema=True), dict(stream_released=True),
                                 dict(null_callbacks={"get_next"}), dict(null_field_format=0)])
        return Producer(fields, batches, **options)


def encoded_list(g, n, label_counts):
    return [g.encoded(label_counts[i % len(label_counts)] if label_counts else 4) for i in range(n)]


def call_encode_series(g):
    values = [g.pick([None, g.text(), g.unsigned(), g.float()]) for _ in range(g.int(0, 20))]
    mapping = {g.text(): g.unsigned() for _ in range(g.int(0, 5))}
    return km.encode_series(values if g.int(0, 7) else g.any(), mapping if g.int(0, 7) else g.any(), g.unsigned())


def call_corr_table(g):
    n_features = g.int(0, 5)
    label_counts = [g.int(0, 8) if g.int(0, 5) else g.unsigned() for _ in range(n_features + g.int(-1, 1))]
    target = encoded_list(g, n_features, label_counts)
    non_target = encoded_list(g, n_features + (g.int(-1, 1) if g.int(0, 7) == 0 else 0), label_counts)
    table = km.corr_table(target, non_target, label_counts, g.float())
    return km.score(table, g.text())


def call_cater_cont(g):
    n_group = g.int(0, MAX_ROWS)
    n_target, n_non_target = g.int(0, MAX_ROWS), g.int(0, MAX_ROWS)
    args = [g.buffer(n_group), g.mask(n_group), g.buffer(n_group if g.int(0, 7) else None), g.buffer(n_target),
            g.mask(n_target), g.buffer(n_non_target), g.mask(n_non_target)]
    # n_cat is a size request: near 2^32 over distinct values it asks for
    # billions of cuts (an out-of-memory, not a finding).
    return km.cater_cont(*args, g.pick([g.int(0, 20), g.int(0, 70000), 2 ** 32, -1, 2 ** 64]), g.float())


def call_cater_cont_batch(g):
    n_features, n_reps = g.int(0, 3), g.int(0, 3)
    n_jobs = n_features * n_reps
    rows = [g.int(0, 20) for _ in range(3)]

    def columns(n_rows):
        n = n_jobs + (g.int(-1, 1) if g.int(0, 7) == 0 else 0)
        return [g.buffer(n_rows) for _ in range(max(n, 0))], [g.mask(n_rows) for _ in range(max(n, 0))]

    group, group_null = columns(rows[0])
    weights = [g.buffer(rows[0]) for _ in range(n_reps)]
    target, target_null = columns(rows[1])
    non_target, non_target_null = columns(rows[2])
    return km.cater_cont_batch(group, group_null, weights, target, target_null, non_target, non_target_null,
                               n_features if g.int(0, 7) else g.unsigned(), n_reps, g.int(0, 9), g.float(), g.text())


def call_cater_cont_batch_arrow(g):
    n_reps = g.int(0, 2)
    streams = [[g.producer() if g.int(0, 7) else g.any(1) for _ in range(n_reps)] for _ in range(3)]
    weights = [g.buffer() for _ in range(n_reps)]
    names = [g.pick(["x", "y", "z"]) for _ in range(g.int(0, 2))]
    return km.cater_cont_batch_arrow(*streams, weights, names, n_reps, g.int(0, 9), g.float(), g.text())


def call_cater_cat(g):
    n = g.int(0, 30)
    words = ["a", "b", "c", "m", None]
    group = [g.pick(words) if g.int(0, 15) else g.any(1) for _ in range(n)]
    weights = [g.float() for _ in range(n + (g.int(-1, 1) if g.int(0, 7) == 0 else 0))]
    target_weights = [g.float() for _ in range(n)]
    target = [g.pick(words + ["zz"]) for _ in range(g.int(0, 20))]
    non_target = [g.pick(words) for _ in range(g.int(0, 20))]
    return km.cater_cat(group, weights, target_weights, target, non_target, g.pick([g.int(0, 9), g.unsigned()]),
                        g.pick(["m", g.text()]), g.float())


def call_counter_batch(g):
    n_features, n_reps = g.int(0, 12), g.int(0, 3)
    n_jobs = n_features * n_reps + (g.int(-1, 1) if g.int(0, 7) == 0 else 0)
    label_counts = [g.int(0, 5) for _ in range(max(n_jobs, 0))]
    n_target, n_non_target = g.int(0, 30), g.int(0, 30)

    def series(n_rows, label_count):
        top = label_count + (1 if g.int(0, 31) == 0 else 0)
        codes = [g.int(0, top) for _ in range(n_rows + (1 if g.int(0, 31) == 0 else 0))]
        return km.encode_series(list(range(len(codes))), dict(enumerate(codes)), 0)

    target = [series(n_target, lc) for lc in label_counts]
    non_target = [series(n_non_target, lc) for lc in label_counts]
    dim1 = [g.float() for _ in range(n_features)]
    mask = [g.bool() for _ in range(n_features)]
    return km.counter_batch(target, non_target, label_counts, n_features, n_reps, dim1, g.int(0, 4),
                            g.pick([None, g.int(0, 100)]), g.float(), g.pick(METHODS + [g.text()]), g.float(), mask,
                            g.bool(), g.pick([g.float(), 0.5]), g.pick([None, g.int(0, 5)]),
                            g.pick([None, True, False]))


def call_anything(g):
    function = g.pick([km.encode_series, km.corr_table, km.score, km.cater_cont, km.cater_cont_batch,
                       km.cater_cont_batch_arrow, km.cater_cat, km.counter_batch, km.trace_report, km.trace_reset])
    return function(*[g.any() for _ in range(g.int(0, 17))])


CALLS = [call_encode_series, call_corr_table, call_cater_cont, call_cater_cont_batch, call_cater_cont_batch_arrow,
         call_cater_cat, call_counter_batch, call_anything]


def read_all(result):
    if isinstance(result, km.Encoded):
        result.to_list()
    elif type(result).__module__ == "builtins" and not isinstance(result, (int, float, str, type(None))):
        for name in dir(type(result)):
            if not name.startswith("_"):
                read_all(getattr(result, name))
    elif isinstance(result, list):
        for item in result:
            read_all(item)


def test_one_input(data):
    g = Gen(data)
    try:
        read_all(g.pick(CALLS)(g))
    except ALLOWED:
        pass


def main():
    # Coverage of this harness (which argument shapes were built, which
    # branches of the producer ran) is what guides the mutations.
    for function in (*CALLS, read_all, test_one_input):
        atheris.instrument_func(function)
    for cls in (Gen, Producer, Column, Batch):
        for name, member in list(vars(cls).items()):
            if callable(member):
                setattr(cls, name, atheris.instrument_func(member))
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
