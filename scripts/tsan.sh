#!/usr/bin/env bash
# Builds kelm_rs with ThreadSanitizer and runs the tests of the parallel paths
# (worker pool, buffer batches, combination search, Python threads and fork)
# against it on the stock interpreter. The frame library does not load under
# the TSan runtime, so the tests that need it are left out.
#
# The interpreter is not instrumented; its lock hand-overs go through the
# pthread functions that the preloaded TSan runtime intercepts, so what our
# workers share with the calling thread is still ordered correctly. Any
# report fails the run, except the one false positive described in
# scripts/tsan.supp. die_after_fork=0: the fork test starts threads in a
# child of a threaded process, which the runtime refuses by default.
# Run by hand (not part of .ci/run): about four minutes, most of it the build.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=.venv-tsan
rm -rf "$venv"
python3 -m venv "$venv"
"$venv/bin/pip" install -q ".[test]" -Cbuild-dir=build/tsan \
  -Ccmake.define.KELM_TSAN=ON -Ccmake.define.KELM_TEST_HOOKS=ON -Ccmake.define.KELM_STRICT=ON
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
  TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:report_signal_unsafe=0:die_after_fork=0:suppressions=$PWD/scripts/tsan.supp" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/test_threads.py tests/test_counter.py \
  -k "not categorizing" "$@"
