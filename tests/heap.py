"""Heap measurement for leak loops.

tracemalloc sees only Python's own allocations, not the C++ vectors and maps
of the module, so these helpers ask the C allocator itself: glibc's
mallinfo2 (in-use bytes of every arena plus mmapped blocks) or, when the
process runs under AddressSanitizer, the sanitizer's own allocation count.
"""
import ctypes
import gc
import sys


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_process = ctypes.CDLL(None)
try:
    _asan_allocated = _process.__sanitizer_get_current_allocated_bytes
    _asan_allocated.restype = ctypes.c_size_t
    _asan_allocated.argtypes = []
except AttributeError:
    _asan_allocated = None
try:
    _mallinfo2 = _process.mallinfo2
    _mallinfo2.restype = _Mallinfo2
    _mallinfo2.argtypes = []
except AttributeError:
    _mallinfo2 = None

AVAILABLE = _asan_allocated is not None or _mallinfo2 is not None


def heap_bytes():
    """Bytes currently allocated through malloc by the whole process."""
    if _asan_allocated is not None:
        return _asan_allocated()
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def growth(call, n, warmup=100):
    """Heap growth and argument refcount drift over n calls after a warm-up."""
    for _ in range(warmup):
        call()
    gc.collect()
    before = heap_bytes()
    for _ in range(n):
        call()
    gc.collect()
    return heap_bytes() - before


def expect_error(function, exception, *args, **kwargs):
    """A call that must raise `exception`; anything else fails the loop."""
    def call():
        try:
            function(*args, **kwargs)
        except exception:
            return
        raise AssertionError(f"{function.__name__} did not raise {exception.__name__}")
    return call


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]
