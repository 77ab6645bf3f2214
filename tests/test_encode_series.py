"""encode_series and the Encoded class."""
import pytest

from conftest import flat_refcount


@pytest.mark.parametrize("values,mapping,null_code,expected", [
    ([], {}, 7, []),
    (["a", None, "b", "zz"], {"a": 0, "b": 1}, 2, [0, 2, 1, 2]),
    ([1, 2.0], {1: 5, 2: 6}, 0, [5, 6]),  # host equality: 2.0 == 2
    (["b"], {"a": -1}, 0, [0]),  # an invalid mapping value is only converted when hit
    ([None], {None: 3}, 9, [9]),  # None is always null, never looked up
    (["a"], {"a": 4294967295}, 0, [4294967295]),
    (["a"], {"a": True}, 0, [1]),
], ids=["empty", "null-and-unknown", "non-str-keys", "unused-bad-value", "none-is-null", "max-code", "bool-code"])
def test_encoding(km, values, mapping, null_code, expected):
    encoded = km.encode_series(values, mapping, null_code)
    assert encoded.to_list() == expected
    assert len(encoded) == len(expected)


def test_list_subclass_and_dict_subclass_are_accepted(km):
    class L(list):
        pass

    class D(dict):
        pass

    assert km.encode_series(L(["x"]), D(x=3), 0).to_list() == [3]


@pytest.mark.parametrize("args,exc,message,note", [
    (("abc", {}, 0), TypeError, "'str' object is not an instance of 'list'", "values"),
    ((("a",), {}, 0), TypeError, "'tuple' object is not an instance of 'list'", "values"),
    (([], [], 0), TypeError, "'list' object is not an instance of 'dict'", "mapping"),
    (([], {}, 4294967296), OverflowError, "number too large to fit in target type", "null_code"),
    (([], {}, -1), OverflowError, "number too small to fit in target type", "null_code"),
    (([], {}, "0"), TypeError, None, "null_code"),
])
def test_argument_errors_name_the_parameter(km, args, exc, message, note):
    with pytest.raises(exc) as info:
        km.encode_series(*args)
    if message:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("values,mapping,exc,message", [
    (["a"], {"a": -1}, OverflowError, "number too small to fit in target type"),
    (["a"], {"a": 2**32}, OverflowError, "number too large to fit in target type"),
    (["a"], {"a": "x"}, TypeError, None),
    ([["a"]], {}, TypeError, None),  # unhashable element: the lookup's own error
])
def test_element_errors_carry_no_parameter_note(km, values, mapping, exc, message):
    with pytest.raises(exc) as info:
        km.encode_series(values, mapping, 0)
    if message:
        assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


def test_element_whose_hash_raises_passes_the_error_through(km):
    class Bad:
        def __hash__(self):
            raise KeyError("hash")

    with pytest.raises(KeyError, match="hash"):
        km.encode_series([Bad()], {}, 0)


def test_list_shrinking_during_lookup_stops_at_the_new_length(km):
    values = []

    class Shrinker:
        def __hash__(self):
            values.clear()
            return 1

        def __eq__(self, other):
            return False

    values.extend([Shrinker(), "a", "a"])
    assert km.encode_series(values, {"a": 1}, 0).to_list() == [0]


def test_list_growing_during_lookup_stops_at_the_initial_length(km):
    values = []

    class Grower:
        def __hash__(self):
            values.append("a")
            return 1

    values.extend([Grower(), "a"])
    assert km.encode_series(values, {"a": 1}, 0).to_list() == [0, 1]


def test_to_list_returns_fresh_lists(km):
    encoded = km.encode_series(["a", "b"], {"a": 0, "b": 1}, 5)
    first = encoded.to_list()
    first.append(99)
    assert encoded.to_list() == [0, 1]
    assert encoded.to_list() is not encoded.to_list()


def test_failing_calls_leak_no_references(km):
    key = "k"
    mapping = {key: -1}
    values = [key] * 10

    def failing():
        with pytest.raises(OverflowError):
            km.encode_series(values, mapping, 0)

    assert flat_refcount(failing, objects=[key, mapping, values]) == [0, 0, 0]
    assert flat_refcount(lambda: km.encode_series(values, {key: 1}, 0), objects=[key, values]) == [0, 0]
