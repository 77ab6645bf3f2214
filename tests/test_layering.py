"""The source layering, read from the tree: the core never reaches Python.

The core folders are compiled without Python's include path, so a Python
header there fails the build; these tests also catch what the compiler cannot:
an include of the boundary layer (src/module), an include that climbs a layer
up, and a reach into another folder's private headers. Includes are followed
transitively, so a core file cannot reach Python through any header.
"""
import re
import sys
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"

# Each core folder and the folders it may include, lowest layer first.
CORE_LAYERS = {
    "base": set(),
    "trace": {"base"},
    "arrow": {"base", "trace"},
    "corr": {"base"},
    "score": {"base", "corr"},
    "cater": {"base", "trace", "corr", "score"},
    "counter": {"base", "trace", "corr", "score"},
}

# What other folders may include of a folder: its interface header (every
# header of base, which is a set of small independent pieces).
INTERFACES = {
    "arrow": {"arrow/arrow.hpp"},
    "trace": {"trace/trace.hpp"},
    "corr": {"corr/corr.hpp"},
    "score": {"score/score.hpp"},
    "cater": {"cater/cater.hpp"},
    "counter": {"counter/counter.hpp"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def includes(path):
    """(quoted, angled) include names of one file."""
    found = INCLUDE.findall(path.read_text(encoding="utf-8"))
    return [name for kind, name in found if kind == '"'], [name for kind, name in found if kind == "<"]


def is_python_header(name):
    return Path(name).name == "Python.h" or name.lower().startswith("python")


def core_files():
    for folder in CORE_LAYERS:
        for path in sorted((SRC / folder).iterdir()):
            if path.suffix in {".hpp", ".cpp", ".inc"} and not path.name.endswith("_entry.cpp"):
                yield path


def reach(path):
    """Every project file that `path` includes, directly or through others,
    and every angled include on the way; an unresolvable quoted include fails."""
    seen, angled, todo = set(), set(), [path]
    while todo:
        current = todo.pop()
        quoted, angles = includes(current)
        angled.update((current, a) for a in angles)
        for name in quoted:
            target = SRC / name
            assert target.is_file(), f"{current.relative_to(SRC)} includes {name!r}, which is not under src/"
            if target not in seen:
                seen.add(target)
                todo.append(target)
    return seen, angled


def test_core_file_set_is_not_empty():
    files = list(core_files())
    assert len(files) > 20
    assert all(f.parent.name in CORE_LAYERS for f in files)


@pytest.mark.parametrize("path", list(core_files()), ids=lambda p: str(p.relative_to(SRC)))
def test_core_file_never_reaches_python_or_the_boundary(path):
    reached, angled = reach(path)
    boundary = sorted(str(f.relative_to(SRC)) for f in reached if f.parent.name in {"module", "testing"})
    assert not boundary, f"reaches the boundary layer: {boundary}"
    python = sorted(f"{f.relative_to(SRC)}: <{a}>" for f, a in angled if is_python_header(a))
    assert not python, f"reaches a Python header: {python}"


@pytest.mark.parametrize("path", list(core_files()), ids=lambda p: str(p.relative_to(SRC)))
def test_core_file_includes_only_lower_layers_through_their_interfaces(path):
    folder = path.parent.name
    quoted, _ = includes(path)
    for name in quoted:
        other = name.split("/")[0]
        if other == folder:
            continue
        assert other in CORE_LAYERS[folder], f"{folder} may not include {name} (layer order)"
        if other in INTERFACES:
            assert name in INTERFACES[other], f"{name} is private to src/{other}; include {INTERFACES[other]}"


def test_entries_and_boundary_use_interfaces_only():
    """Entries may include their own folder, the boundary and other folders'
    interfaces; the boundary only interfaces (the test hooks may include any
    header by name)."""
    users = [p for p in SRC.glob("*/*_entry.cpp")] + sorted((SRC / "module").iterdir())
    for path in users:
        own = path.parent.name
        for name in includes(path)[0]:
            other = name.split("/")[0]
            if other in {own, "module", "base"}:
                continue
            assert name in INTERFACES.get(other, set()), f"{path.relative_to(SRC)} includes private {name}"


def test_the_check_follows_headers_down_to_python(tmp_path, monkeypatch):
    """A Python header two includes away, behind a boundary header, is found."""
    fake = tmp_path / "src"
    for name, text in {"base/a.hpp": '#include "corr/x.hpp"\n', "corr/x.hpp": '#include "module/py.hpp"\n',
                       "module/py.hpp": "#include <Python.h>\n"}.items():
        (fake / name).parent.mkdir(parents=True, exist_ok=True)
        (fake / name).write_text(text)
    monkeypatch.setattr(sys.modules[__name__], "SRC", fake)
    reached, angled = reach(fake / "base" / "a.hpp")
    assert fake / "module" / "py.hpp" in reached
    assert [a for _, a in angled if is_python_header(a)] == ["Python.h"]
