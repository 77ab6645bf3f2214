"""Module registration and the result-class conventions."""
import inspect

import pytest

import kelm_rs

FUNCTIONS = ["encode_series", "corr_table", "score", "cater_cont", "cater_cont_batch", "cater_cont_batch_arrow",
             "cater_cat", "counter_batch", "trace_report", "trace_reset"]
CLASSES = ["Encoded", "CorrTable", "ContCaterResult", "CatCaterResult", "CaterBatchResult", "CounterBatchResult"]


def test_all_lists_functions_then_classes_in_registration_order():
    present = [name for name in FUNCTIONS + CLASSES if hasattr(kelm_rs, name)]
    assert kelm_rs.__all__ == present
    assert not hasattr(kelm_rs, "MaskedPair")


def test_module_docstring_is_present_but_empty():
    assert kelm_rs.__doc__ == ""


@pytest.mark.parametrize("name", [n for n in FUNCTIONS if hasattr(kelm_rs, n)])
def test_docstring_starts_with_machine_readable_signature(name):
    # CPython splits "name(sig)\n--\n\n" off the docstring into __text_signature__.
    function = getattr(kelm_rs, name)
    text_signature = function.__text_signature__
    assert text_signature.startswith("(") and text_signature.endswith(")")
    assert str(inspect.signature(function)) == text_signature
    assert function.__doc__.strip()  # prose follows the signature


@pytest.mark.parametrize("name", [n for n in CLASSES if hasattr(kelm_rs, n)])
class TestResultClassConventions:
    def test_not_instantiable(self, name):
        with pytest.raises(TypeError, match="cannot create"):
            getattr(kelm_rs, name)()

    def test_not_subclassable(self, name):
        with pytest.raises(TypeError, match="not an acceptable base type"):
            type("Sub", (getattr(kelm_rs, name),), {})

    def test_reported_as_builtins(self, name):
        cls = getattr(kelm_rs, name)
        assert cls.__module__ == "builtins" and cls.__qualname__ == name

    def test_type_is_immutable(self, name):
        with pytest.raises(TypeError):
            getattr(kelm_rs, name).extra = 1


def test_encoded_docstring_and_members():
    assert kelm_rs.Encoded.__doc__.splitlines()[0] == "A series of bin labels encoded as small integer codes."
    assert kelm_rs.Encoded.to_list.__text_signature__ == "($self)"
    assert not kelm_rs.Encoded.to_list.__doc__


def test_encoded_instances_have_no_dict_and_no_iteration():
    e = kelm_rs.encode_series(["a"], {"a": 1}, 0)
    with pytest.raises(AttributeError):
        e.codes = [1]
    with pytest.raises(TypeError):
        iter(e)
    assert not hasattr(e, "__dict__")
    assert e != kelm_rs.encode_series(["a"], {"a": 1}, 0)  # identity comparison only


def test_corr_table_docstring():
    assert kelm_rs.CorrTable.__doc__.splitlines()[0] == "One row of the correlation table plus all derived columns."


def test_reimport_keeps_the_same_classes():
    import importlib
    import sys
    module = sys.modules.pop("kelm_rs")
    try:
        again = importlib.import_module("kelm_rs")
        assert again.Encoded is module.Encoded
        assert again.__all__ == module.__all__
    finally:
        sys.modules["kelm_rs"] = module


def test_module_is_abi3_and_exports_only_its_init_function():
    import shutil
    import subprocess
    path = kelm_rs.__file__
    assert path.endswith(".abi3.so")
    if shutil.which("nm") is None:
        pytest.skip("nm not available")
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_kelm_rs"]
