"""Hypothesis strategies for malformed and extreme arguments, shared by the
property tests and the fuzz target's regression cases."""
import array
import ctypes
import math
import sys

import numpy as np
from hypothesis import strategies as st

# What a call may raise for bad input: the module's own classes plus the host
# errors passed through (dict lookup: KeyError from a raising __hash__; text
# that is not UTF-8: UnicodeEncodeError, a ValueError).
ALLOWED = (ValueError, TypeError, OverflowError, BufferError, KeyError)

EXTREME_FLOATS = [0.0, -0.0, math.nan, -math.nan, math.inf, -math.inf, 5e-324, -5e-324, 2.2250738585072014e-308,
                  1.7976931348623157e308, -1.7976931348623157e308, 1e-300, 1e300, 0.5, 1.0, -1.0]

floats = st.one_of(st.sampled_from(EXTREME_FLOATS), st.floats(allow_nan=True, allow_infinity=True, width=64))

DTYPES = ["<f8", ">f8", "=f8", "f4", "f2", "<i8", "u8", "u1", "i1", "?", "c16", "U2", "S8", "V8", "M8[ns]",
          ">u1", "O"]


@st.composite
def numpy_arrays(draw):
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    shape = tuple(draw(st.lists(st.integers(0, 5), max_size=3)))
    size = int(np.prod(shape)) if shape else 1
    values = draw(st.lists(floats, min_size=size, max_size=size))
    base = np.asarray(values, dtype=np.float64).reshape(shape)
    if dtype.kind in "fc":
        with np.errstate(all="ignore"):
            base = base.astype(dtype)
    elif dtype.kind in "iub":
        base = np.nan_to_num(base, nan=0.0, posinf=1.0, neginf=-1.0).clip(-100, 100).astype(dtype)
    else:
        base = np.zeros(shape, dtype=dtype)
    base = np.asarray(base)
    view = draw(st.sampled_from(["plain", "step", "reverse", "transpose", "readonly"]))
    if view == "step" and base.ndim:
        base = base[tuple(slice(None, None, draw(st.integers(1, 3))) for _ in range(base.ndim))]
    elif view == "reverse" and base.ndim:
        base = base[::-1]
    elif view == "transpose":
        base = base.T
    elif view == "readonly":
        base = base.copy()
        base.flags.writeable = False
    return base


@st.composite
def unaligned_float64(draw):
    n = draw(st.integers(1, 6))
    offset = draw(st.integers(1, 7))
    raw = np.zeros(8 * n + offset, dtype=np.uint8).tobytes()
    return np.frombuffer(raw, dtype=np.float64, count=n, offset=offset)


@st.composite
def memoryviews(draw):
    n = draw(st.integers(0, 6))
    fmt = draw(st.sampled_from(["d", "B", "c", "b", "f", "q", "?"]))
    size = {"d": 8, "B": 1, "c": 1, "b": 1, "f": 4, "q": 8, "?": 1}[fmt]
    raw = memoryview(bytearray(draw(st.binary(min_size=n * size, max_size=n * size)))).cast(fmt)
    if n == 6 and draw(st.booleans()):
        raw = raw.cast("B").cast(fmt, shape=[2, 3])
    elif n >= 2 and draw(st.booleans()):
        raw = raw[::2]
    return raw


# The wide-character type code: "w" (UCS-4) from 3.13 on, where "u" is deprecated.
WIDE_CHAR = "w" if sys.version_info >= (3, 13) else "u"


@st.composite
def array_arrays(draw):
    code = draw(st.sampled_from(["d", "f", "b", "B", "q", WIDE_CHAR]))
    n = draw(st.integers(0, 6))
    if code in "df":
        return array.array(code, draw(st.lists(floats, min_size=n, max_size=n)))
    if code == WIDE_CHAR:
        return array.array(code, "x" * n)
    return array.array(code, [1] * n)


@st.composite
def ctypes_arrays(draw):
    kind = draw(st.sampled_from([ctypes.c_double, ctypes.c_uint8, ctypes.c_float, ctypes.c_bool]))
    return (kind * draw(st.integers(0, 5)))()


non_buffers = st.one_of(st.sampled_from([None, 0, 1.5, "abc", (1.0,)]), st.builds(object), st.builds(dict),
                        st.builds(list, st.just((1.0, 2.0))))

buffers = st.one_of(numpy_arrays(), unaligned_float64(), memoryviews(), array_arrays(), ctypes_arrays(),
                    st.binary(max_size=16), st.binary(max_size=16).map(bytearray), non_buffers)


def good_float64(n_min=0, n_max=12):
    return st.lists(floats, min_size=n_min, max_size=n_max).map(lambda v: np.asarray(v, dtype=np.float64))


def good_mask(n):
    return st.one_of(st.none(), st.lists(st.integers(0, 255), min_size=n, max_size=n).map(
        lambda v: np.asarray(v, dtype=np.uint8)))


class RaisingHash:
    def __hash__(self):
        raise KeyError("hash")


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return math.nan


texts = st.one_of(st.text(max_size=4), st.sampled_from(["\ud800", "a\x00b", "__missing__0", ""]))

ints = st.one_of(st.integers(-3, 40), st.sampled_from([2 ** 32 - 1, 2 ** 32, 2 ** 63, 2 ** 64, -2 ** 63 - 1, 2 ** 100]))

python_items = st.one_of(st.none(), texts, ints, floats, st.booleans(), st.binary(max_size=3),
                         st.builds(RaisingHash), st.builds(list, st.just((1,))), st.builds(Floaty),
                         st.builds(Indexable, st.sampled_from([3, -1, 2 ** 40])))

sequences_of = lambda items, max_size=6: st.one_of(  # noqa: E731
    st.lists(items, max_size=max_size), st.lists(items, max_size=max_size).map(tuple), texts, non_buffers)
