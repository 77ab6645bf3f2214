#!/usr/bin/env bash
# Checks the distributions end to end, each in a fresh virtual environment:
#   1. `pip wheel .` gives exactly one cp311-abi3 wheel holding the module and its
#      stub package (and not the private test module);
#   2. abi3audit finds no symbol outside the stable ABI;
#   3. the wheel installs and imports in a fresh venv, and mypy resolves the
#      stubs from it (with nothing else installed);
#   4. the sdist builds, holds the sources and stubs, and installs and imports.
# Usage: scripts/check_packaging.sh   (PYTHON=python3.x to choose the interpreter)
# Needs a C++ compiler and PyPI; takes a few minutes (two full builds).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
PY=${PYTHON:-python3}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "tools venv (build, abi3audit)"
"$PY" -m venv "$WORK/tools"
"$WORK/tools/bin/pip" install -q --upgrade pip build abi3audit

step "pip wheel ."
"$WORK/tools/bin/pip" wheel -q --no-deps -w "$WORK/wheel" "$ROOT"
shopt -s nullglob
wheels=("$WORK"/wheel/*.whl)
[ ${#wheels[@]} -eq 1 ] || fail "expected one wheel, got ${#wheels[@]}: ${wheels[*]}"
wheel=${wheels[0]}
name=$(basename "$wheel")
case "$name" in
  kelm_rs-*-cp311-abi3-*linux*_x86_64.whl) echo "   $name" ;;
  *) fail "wheel tag is not cp311-abi3 on x86-64 Linux: $name" ;;
esac
"$WORK/tools/bin/python" - "$wheel" <<'EOF'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
for needed in ("kelm_rs.abi3.so", "kelm_rs-stubs/__init__.pyi"):
    if needed not in names:
        sys.exit(f"FAIL: {needed} missing from the wheel: {names}")
if any("_kelm_rs_tests" in n for n in names):
    sys.exit("FAIL: the private test module is in the wheel")
print("   contents:", ", ".join(n for n in names if ".dist-info/" not in n))
EOF

step "abi3audit"
"$WORK/tools/bin/abi3audit" --strict --verbose --summary "$wheel"

step "fresh venv: install the wheel, import, type-check"
"$PY" -m venv "$WORK/use"
"$WORK/use/bin/pip" install -q "$wheel"
mkdir "$WORK/run"
cd "$WORK/run"
"$WORK/use/bin/python" - <<'EOF'
import kelm_rs
assert len(kelm_rs.__all__) == 16, kelm_rs.__all__
codes = kelm_rs.encode_series(["a", None, "b"], {"a": 0, "b": 1}, 2).to_list()
assert codes == [0, 2, 1], codes
try:
    import _kelm_rs_tests  # noqa: F401
except ImportError:
    pass
else:
    raise SystemExit("FAIL: the private test module got installed")
print("   import ok:", kelm_rs.__file__)
EOF
"$WORK/use/bin/pip" install -q mypy
cat > snippet.py <<'EOF'
import kelm_rs
reveal_type(kelm_rs.corr_table([], [], [], 0.0).count)
kelm_rs.score(kelm_rs.corr_table([], [], [], 0.0), 1)
EOF
out=$("$WORK/use/bin/python" -m mypy --no-incremental snippet.py || true)
echo "$out" | sed 's/^/   /'
echo "$out" | grep -qE 'Revealed type is "(builtins\.)?list\[(builtins\.)?int\]"' || fail "mypy did not resolve the stubs"
echo "$out" | grep -q 'Argument 2 to "score" has incompatible type "int"' || fail "mypy did not check against the stubs"
cd "$ROOT"

step "sdist"
"$WORK/tools/bin/python" -m build --sdist -o "$WORK/sdist" "$ROOT" > "$WORK/sdist.log" 2>&1 \
  || { cat "$WORK/sdist.log"; fail "sdist build"; }
sdists=("$WORK"/sdist/*.tar.gz)
[ ${#sdists[@]} -eq 1 ] || fail "expected one sdist, got ${#sdists[@]}"
tar -tzf "${sdists[0]}" > "$WORK/sdist.txt"
for needed in CMakeLists.txt pyproject.toml src/module/module_init.cpp stubs/kelm_rs-stubs/__init__.pyi; do
  grep -q "^kelm_rs-[^/]*/$needed\$" "$WORK/sdist.txt" || fail "$needed missing from the sdist"
done
echo "   $(basename "${sdists[0]}"): $(wc -l < "$WORK/sdist.txt") entries"

step "fresh venv: install the sdist, import"
"$PY" -m venv "$WORK/fromsdist"
"$WORK/fromsdist/bin/pip" install -q "${sdists[0]}"
cd "$WORK/run"
"$WORK/fromsdist/bin/python" -c "import kelm_rs; assert len(kelm_rs.__all__) == 16; print('   import ok:', kelm_rs.__file__)"
test -f "$("$WORK/fromsdist/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')/kelm_rs-stubs/__init__.pyi" \
  || fail "stubs not installed from the sdist"

echo "packaging checks passed"
