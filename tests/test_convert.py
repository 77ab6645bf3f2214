"""The argument-conversion kinds, call-shape errors and parameter notes."""
import array
import os
import shutil
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

from conftest import flat_refcount

NOTE = ["while processing 'value'"]


def convert(th, kind, value):
    return th.convert_arg(kind, value)


def raises(th, kind, value, exc, message=None):
    with pytest.raises(exc) as info:
        th.convert_arg(kind, value)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == NOTE
    return info.value


class Float:
    def __float__(self):
        return 2.5


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize("kind,value,expected", [
    ("f64", 1.5, 1.5), ("f64", 3, 3.0), ("f64", Float(), 2.5), ("f64", Index(), 7.0), ("f64", np.float32(0.5), 0.5),
    ("u32", 0, 0), ("u32", 4294967295, 4294967295), ("u32", Index(), 7), ("u32", np.int64(5), 5),
    ("u32", True, 1),
    ("u64", 2**64 - 1, 2**64 - 1), ("u64", Index(), 7),
    ("optional_u64", None, None), ("optional_u64", 3, 3),
    ("bool", True, True), ("bool", False, False), ("bool", np.bool_(True), True), ("bool", np.bool_(False), False),
    ("str", "héllo", "héllo"), ("str", "", ""),
    ("u32_seq", [1, 2], [1, 2]), ("u32_seq", (3,), [3]), ("u32_seq", range(3), [0, 1, 2]), ("u32_seq", [], []),
    ("bool_seq", [True, np.bool_(False)], [True, False]),
    ("list", [], True), ("dict", {}, True),
])
def test_accepted_values(th, kind, value, expected):
    assert convert(th, kind, value) == expected


@pytest.mark.parametrize("kind,value,exc,message", [
    ("f64", "1.0", TypeError, "must be real number, not str"),
    ("u32", 1.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("u32", -1, OverflowError, "number too small to fit in target type"),
    ("u32", 2**32, OverflowError, "number too large to fit in target type"),
    ("u32", 2**63, OverflowError, None),  # beyond the signed 64-bit range: the host's own error
    ("u64", -1, OverflowError, None),
    ("u64", 2**64, OverflowError, None),
    ("u64", "3", TypeError, None),
    ("bool", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("bool", None, TypeError, "'None' is not an instance of 'bool'"),
    ("bool", np.int64(1), TypeError, "'int64' object is not an instance of 'bool'"),
    ("str", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
    ("list", (1,), TypeError, "'tuple' object is not an instance of 'list'"),
    ("dict", [], TypeError, "'list' object is not an instance of 'dict'"),
    ("u32_seq", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("u32_seq", {1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ("u32_seq", [1, -1], OverflowError, "number too small to fit in target type"),
    ("bool_seq", [True, 0], TypeError, "'int' object is not an instance of 'bool'"),
    ("encoded_seq", [None], TypeError, "'None' is not an instance of 'Encoded'"),
    ("encoded_seq", [1], TypeError, "'int' object is not an instance of 'Encoded'"),
])
def test_conversion_failures_keep_class_and_gain_the_note(th, kind, value, exc, message):
    raises(th, kind, value, exc, message)


def test_str_given_as_sequence_is_refused_with_its_own_message(th):
    err = raises(th, "u32_seq", "abc", TypeError)
    assert "str" in str(err)


def test_text_that_cannot_be_utf8_keeps_the_host_error(th):
    raises(th, "str", "\udc80", UnicodeEncodeError)


def test_sequence_items_are_taken_by_iteration_even_when_len_fails(th):
    class Odd:
        def __len__(self):
            raise RuntimeError("no len")

        def __getitem__(self, i):
            if i < 2:
                return i
            raise IndexError

    assert convert(th, "u32_seq", Odd()) == [0, 1]


def test_sequence_with_absurd_length_does_not_preallocate_it(th):
    class Huge:
        def __len__(self):
            return sys.maxsize

        def __getitem__(self, i):
            if i < 1:
                return 1
            raise IndexError

    assert convert(th, "u32_seq", Huge()) == [1]


class TestBuffers:
    @pytest.mark.parametrize("value", [
        np.arange(6, dtype=np.float64),
        np.arange(6, dtype=np.float64).reshape(2, 3),
        np.arange(12, dtype=np.float64).reshape(3, 4)[:, ::2],  # non-contiguous
        np.arange(24, dtype=np.float64).reshape(2, 3, 4).transpose(2, 0, 1),
        np.arange(6, dtype="<f8"), np.arange(6, dtype="=f8"),
        array.array("d", [1.0, 2.0]),
        memoryview(array.array("d", [1.0, 2.0])),
        np.float64(3.0).reshape(()) if hasattr(np.float64(3.0), "reshape") else np.array(3.0),
        np.zeros(0),
    ])
    def test_float64_buffers_are_copied_row_major(self, th, value):
        assert convert(th, "float64_buffer", value) == np.asarray(value, dtype=np.float64).ravel(order="C").tolist()

    @pytest.mark.parametrize("value,message", [
        (np.arange(3, dtype=np.float32), "buffer contents are not compatible with float64"),
        (np.arange(3, dtype=">f8"), "buffer contents are not compatible with float64"),
        (np.arange(3, dtype=np.int64), "buffer contents are not compatible with float64"),
        (np.frombuffer(b"\0" * 17, dtype=np.float64, offset=1, count=2),
         "buffer contents are insufficiently aligned for float64"),
    ])
    def test_float64_buffer_failures(self, th, value, message):
        raises(th, "float64_buffer", value, BufferError, message)

    def test_object_without_buffer_protocol_keeps_the_host_error(self, th):
        raises(th, "float64_buffer", [1.0], TypeError)

    @pytest.mark.parametrize("value", [
        np.array([0, 1, 2], dtype=np.uint8), np.array([0, 1], dtype=np.bool_).view(np.uint8),
        b"\x00\x01", bytearray(b"\x05"), array.array("B", [1, 0]), memoryview(b"a\x00").cast("c"),
    ])
    def test_byte_masks(self, th, value):
        assert convert(th, "byte_mask", value) == list(bytes(memoryview(value).cast("B"))) if not isinstance(value, memoryview) else list(value.tobytes())

    def test_mask_none_means_absent(self, th):
        assert convert(th, "byte_mask", None) is None

    @pytest.mark.parametrize("value", [np.array([True, False]), np.array([1, 2], dtype=np.int8),
                                       np.array([1, 2], dtype=np.uint16)])
    def test_masks_of_other_types_are_refused(self, th, value):
        raises(th, "byte_mask", value, BufferError, "buffer contents are not compatible with uint8")

    def test_buffers_are_released_on_every_path(self, th):
        good = np.arange(4.0)
        bad = np.arange(4, dtype=np.float32)
        assert flat_refcount(lambda: th.convert_arg("float64_buffers", [good, good]), objects=[good]) == [0]

        def failing():
            with pytest.raises(BufferError):
                th.convert_arg("float64_buffers", [good, good, bad])

        assert flat_refcount(failing, objects=[good, bad]) == [0, 0]
        good.resize(8, refcheck=True)  # raises if any view were still exported


def reference(a, b, c=None):
    return (a, b, c)


@pytest.mark.parametrize("args,kwargs", [
    ((), {}), ((1,), {}), ((1, 2, 3, 4), {}), ((1, 2, 3, 4, 5), {}), ((1,), {"a": 1}), ((1, 2), {"d": 1}),
    ((1, 2), {"b": 3}), ((), {"c": 1}), ((1, 2, 3, 4), {"a": 1}), ((1, 2, 3, 4), {"z": 1}),
])
def test_call_shape_errors_are_worded_like_the_host(th, args, kwargs):
    with pytest.raises(TypeError) as ours:
        th.shape_probe(*args, **kwargs)
    with pytest.raises(TypeError) as host:
        reference(*args, **kwargs)
    assert str(ours.value) == str(host.value).replace("reference()", "shape_probe()")


def test_call_shape_accepts_keywords_and_optional(th):
    assert th.shape_probe(1, b=2) == (1, 2, None)
    assert th.shape_probe(c=3, b=2, a=1) == (1, 2, 3)


SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")


@pytest.mark.parametrize("n_params, compiles", [(16, True), (17, False)])
def test_signature_longer_than_the_argument_slots_does_not_compile(n_params, compiles):
    # The parser writes one slot per parameter into a fixed array: a longer
    # signature must fail to build instead of overwriting the stack.
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if compiler is None or not os.path.isdir(SRC):
        pytest.skip("needs a C++ compiler and the source tree")
    names = ", ".join(f'"p{i}"' for i in range(n_params))
    source = f'#include "module/args.hpp"\nconst kelm::py::Signature SIGNATURE{{"f", {{{names}}}, 1}};\n'
    out = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-DPy_LIMITED_API=0x030B0000", f"-I{SRC}",
                          f"-I{sysconfig.get_paths()['include']}", "-x", "c++", "-"],
                         input=source, capture_output=True, text=True, timeout=120)
    assert (out.returncode == 0) == compiles, out.stderr[-3000:]
    if not compiles:
        assert "Args holds at most MAX_PARAMS parameters" in out.stderr


ENUM = "enum class P : std::size_t { A, B, COUNT };\n"
PARSE = "bool f(PyObject* const* a, Py_ssize_t n) { kelm::py::Args<P> args; return args.parse(S, a, n, nullptr)"


@pytest.mark.parametrize("body, compiles, error", [
    ('const kelm::py::Signature S{"f", {"a", "b"}, 2};\n' + PARSE + " && args.convert<P::B>(n, conv); }", True, None),
    # A name list of another length than the parameter enum.
    ('const kelm::py::Signature S{"f", {"a"}, 1};\n' + PARSE + "; }", False, "cannot convert"),
    # A position that is not a parameter.
    ('const kelm::py::Signature S{"f", {"a", "b"}, 2};\n' + PARSE + " && args.get<P::COUNT>(); }", False,
     "not a parameter of this signature"),
])
def test_parameter_positions_are_checked_when_compiled(body, compiles, error):
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if compiler is None or not os.path.isdir(SRC):
        pytest.skip("needs a C++ compiler and the source tree")
    source = '#include "module/args.hpp"\n' + ENUM + "bool conv(PyObject*, Py_ssize_t&);\n" + body + "\n"
    out = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-DPy_LIMITED_API=0x030B0000", f"-I{SRC}",
                          f"-I{sysconfig.get_paths()['include']}", "-x", "c++", "-"],
                         input=source, capture_output=True, text=True, timeout=120)
    assert (out.returncode == 0) == compiles, out.stderr[-3000:]
    if error is not None:
        assert error in out.stderr


def test_required_only_signature_wording(km):
    with pytest.raises(TypeError, match=r"^encode_series\(\) takes 3 positional arguments but 4 were given$"):
        km.encode_series([], {}, 0, 1)
    with pytest.raises(TypeError, match=r"^encode_series\(\) missing 2 required positional arguments: "
                                        r"'mapping' and 'null_code'$"):
        km.encode_series([])
    with pytest.raises(TypeError, match=r"^encode_series\(\) missing 3 required positional arguments: "
                                        r"'values', 'mapping', and 'null_code'$"):
        km.encode_series()


def test_no_argument_functions_refuse_arguments(km):
    with pytest.raises(TypeError):
        km.trace_report(1)
    with pytest.raises(TypeError):
        km.trace_reset(x=1)


@pytest.mark.parametrize("kind,exc", [(0, ValueError), (1, TypeError), (2, OverflowError), (3, BufferError),
                                      (4, MemoryError), (5, RuntimeError)])
def test_core_errors_raise_their_class_with_the_message_unchanged(th, kind, exc):
    with pytest.raises(exc) as info:
        th.raise_error(kind, "message ü")
    assert str(info.value) == "message ü"


def test_escaping_cpp_exception_becomes_a_python_exception(th):
    with pytest.raises(RuntimeError, match="boom"):
        th.throw_inside()
