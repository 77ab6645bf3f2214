"""A hand-made Arrow C stream producer for the tests, built with ctypes.

It hands out exactly the structures it is told to (malformed ones included)
and counts every release call, so the tests can check that a consumer
releases each schema, array and stream exactly once on every path.
"""

import ctypes
from ctypes import POINTER, c_char_p, c_int, c_int64, c_void_p

import numpy as np


class ArrowSchema(ctypes.Structure):
    pass


SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, POINTER(ArrowSchema))
ArrowSchema._fields_ = [
    ("format", c_char_p),
    ("name", c_char_p),
    ("metadata", c_char_p),
    ("flags", c_int64),
    ("n_children", c_int64),
    ("children", POINTER(POINTER(ArrowSchema))),
    ("dictionary", POINTER(ArrowSchema)),
    ("release", SCHEMA_RELEASE),
    ("private_data", c_void_p),
]


class ArrowArray(ctypes.Structure):
    pass


ARRAY_RELEASE = ctypes.CFUNCTYPE(None, POINTER(ArrowArray))
ArrowArray._fields_ = [
    ("length", c_int64),
    ("null_count", c_int64),
    ("offset", c_int64),
    ("n_buffers", c_int64),
    ("n_children", c_int64),
    ("buffers", POINTER(c_void_p)),
    ("children", POINTER(POINTER(ArrowArray))),
    ("dictionary", POINTER(ArrowArray)),
    ("release", ARRAY_RELEASE),
    ("private_data", c_void_p),
]


class ArrowArrayStream(ctypes.Structure):
    pass


GET_SCHEMA = ctypes.CFUNCTYPE(c_int, POINTER(ArrowArrayStream), POINTER(ArrowSchema))
GET_NEXT = ctypes.CFUNCTYPE(c_int, POINTER(ArrowArrayStream), POINTER(ArrowArray))
GET_LAST_ERROR = ctypes.CFUNCTYPE(c_void_p, POINTER(ArrowArrayStream))
STREAM_RELEASE = ctypes.CFUNCTYPE(None, POINTER(ArrowArrayStream))
ArrowArrayStream._fields_ = [
    ("get_schema", GET_SCHEMA),
    ("get_next", GET_NEXT),
    ("get_last_error", GET_LAST_ERROR),
    ("release", STREAM_RELEASE),
    ("private_data", c_void_p),
]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [c_void_p, c_char_p, c_void_p]


def make_capsule(address, name=b"arrow_array_stream"):
    return _capsule_new(address, name, None)


class Column:
    """One child array: values (float64 or int64 numpy array) and an optional
    validity bitmap given as a list of bools (True = valid)."""

    def __init__(self, values, valid=None, null_count=None, offset=0, length=None, n_buffers=2,
                 null_values_buffer=False, misalign=False):
        self.values = np.ascontiguousarray(values)
        self.valid = valid
        self.offset = offset
        self.length = len(self.values) - offset if length is None else length
        if null_count is None:
            null_count = 0 if valid is None else sum(1 for v in valid[offset:offset + self.length] if not v)
        self.null_count = null_count
        self.n_buffers = n_buffers
        self.null_values_buffer = null_values_buffer
        self.misalign = misalign


class Batch:
    """A struct array over columns, with its own length and offset."""

    def __init__(self, columns, length=None, offset=0, null_count=0, n_children=None, validity=None):
        self.columns = columns
        self.length = (columns[0].length - offset if columns else 0) if length is None else length
        self.offset = offset
        self.null_count = null_count
        self.n_children = len(columns) if n_children is None else n_children
        self.validity = validity


def _bitmap(valid):
    bits = np.zeros((len(valid) + 7) // 8 + 8, dtype=np.uint8)
    for i, v in enumerate(valid):
        if v:
            bits[i // 8] |= 1 << (i % 8)
    return bits


class Producer:
    """An object with __arrow_c_stream__ handing out a ctypes-built stream.

    fields: list of (name, format) of the schema's children.
    batches: the Batch objects get_next hands out, in order.
    Counters: releases["stream"], releases["schema"], releases["array"].
    """

    def __init__(self, fields, batches, *, schema_format=b"+s", schema_code=0, next_fail_at=None,
                 error_text=b"producer failed", released_schema=False, stream_released=False,
                 null_field_format=None, capsule_name=b"arrow_array_stream"):
        self.fields = fields
        self.batches = batches
        self.schema_format = schema_format
        self.schema_code = schema_code
        self.next_fail_at = next_fail_at
        self.error_text = ctypes.create_string_buffer(error_text)
        self.released_schema = released_schema
        self.stream_released = stream_released
        self.null_field_format = null_field_format
        self.capsule_name = capsule_name
        self.releases = {"stream": 0, "schema": 0, "array": 0}
        self.calls = 0
        self._keep = []
        self._next_index = 0
        self.stream = ArrowArrayStream()
        self._cb = (GET_SCHEMA(self._get_schema), GET_NEXT(self._get_next), GET_LAST_ERROR(self._last_error),
                    STREAM_RELEASE(self._release_stream))
        self._schema_release = SCHEMA_RELEASE(self._release_schema)
        self._array_release = ARRAY_RELEASE(self._release_array)

    def __arrow_c_stream__(self, requested_schema=None):
        self.calls += 1
        s = self.stream
        s.get_schema, s.get_next, s.get_last_error = self._cb[0], self._cb[1], self._cb[2]
        s.release = STREAM_RELEASE() if self.stream_released else self._cb[3]
        return make_capsule(ctypes.addressof(s), self.capsule_name)

    # --- callbacks -------------------------------------------------------
    def _get_schema(self, stream, out):
        if self.schema_code != 0:
            return self.schema_code
        children = []
        for i, (name, fmt) in enumerate(self.fields):
            child = ArrowSchema()
            child.format = fmt if not (self.null_field_format == i) else None
            child.name = name
            child.release = self._schema_release  # children are released by their parent
            children.append(child)
        self._keep.append(children)
        ptrs = (POINTER(ArrowSchema) * max(1, len(children)))(*[ctypes.pointer(c) for c in children])
        self._keep.append(ptrs)
        o = out[0]
        o.format = self.schema_format
        o.name = b""
        o.n_children = len(children)
        o.children = ptrs
        o.release = SCHEMA_RELEASE() if self.released_schema else self._schema_release
        return 0

    def _get_next(self, stream, out):
        index = self._next_index
        self._next_index += 1
        if self.next_fail_at is not None and index == self.next_fail_at:
            return 5
        if index >= len(self.batches):
            out[0].release = ARRAY_RELEASE()
            return 0
        b = self.batches[index]
        children = []
        for col in b.columns:
            child = ArrowArray()
            values = col.values
            if col.misalign:
                raw = np.zeros(values.nbytes + 8, dtype=np.uint8)
                raw[1:1 + values.nbytes] = values.view(np.uint8)
                self._keep.append(raw)
                values_address = raw.ctypes.data + 1
            else:
                values_address = values.ctypes.data
            validity_address = None
            if col.valid is not None:
                bits = _bitmap(col.valid)
                self._keep.append(bits)
                validity_address = bits.ctypes.data
            buffers = (c_void_p * max(2, col.n_buffers))(validity_address,
                                                          None if col.null_values_buffer else values_address)
            self._keep.append(buffers)
            child.length, child.null_count, child.offset = col.length, col.null_count, col.offset
            child.n_buffers = col.n_buffers
            child.buffers = buffers
            child.release = self._array_release
            children.append(child)
        self._keep.append(children)
        ptrs = (POINTER(ArrowArray) * max(1, len(children)))(*[ctypes.pointer(c) for c in children])
        self._keep.append(ptrs)
        struct_buffers = (c_void_p * 1)(None if b.validity is None else _bitmap(b.validity).ctypes.data)
        if b.validity is not None:
            self._keep.append(_bitmap(b.validity))
            struct_buffers[0] = self._keep[-1].ctypes.data
        self._keep.append(struct_buffers)
        o = out[0]
        o.length, o.null_count, o.offset = b.length, b.null_count, b.offset
        o.n_buffers = 1
        o.buffers = struct_buffers
        o.n_children = b.n_children
        o.children = ptrs
        o.release = self._array_release
        return 0

    def _last_error(self, stream):
        return ctypes.addressof(self.error_text)

    def _release_stream(self, stream):
        self.releases["stream"] += 1
        stream[0].release = STREAM_RELEASE()

    def _release_schema(self, schema):
        self.releases["schema"] += 1
        schema[0].release = SCHEMA_RELEASE()

    def _release_array(self, array):
        self.releases["array"] += 1
        array[0].release = ARRAY_RELEASE()

    def batches_handed_out(self):
        return min(self._next_index, len(self.batches))
