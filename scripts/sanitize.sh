#!/usr/bin/env bash
# Builds kelm_rs with AddressSanitizer + UndefinedBehaviorSanitizer and runs the
# whole test suite against it on the stock interpreter.
#
# The ASan runtime must be the first library in the process, so it is
# preloaded; PYTHONMALLOC=malloc routes Python's small objects through it too.
# Leak detection is off: CPython keeps interpreter-lifetime allocations at exit
# that LeakSanitizer would report; leaks of our own are caught by the suite's
# reference-count and RSS loops instead. Any ASan or UBSan report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=.venv-sanitize
rm -rf "$venv"
python3 -m venv "$venv"
"$venv/bin/pip" install -q ".[test]" -Cbuild-dir=build/sanitize \
  -Ccmake.define.KELM_SANITIZE=ON -Ccmake.define.KELM_TEST_HOOKS=ON -Ccmake.define.KELM_STRICT=ON
# libstdc++ is preloaded too: ASan intercepts __cxa_throw only when the C++
# runtime is present at start-up, not when an extension dlopens it later.
preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  KELM_SANITIZED=1 "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
