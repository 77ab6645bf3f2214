"""What stays after a call: the work arrays each thread keeps are capped, and
freed memory goes back to the system once the process is idle.
(bench/bench_memory.py measures the resident memory of a large node.)"""
import time

import pytest


@pytest.mark.parametrize("n_rows, fractional, kept", [
    (10_000, False, "some"),      # kept: the next call of this size needs no fresh pages
    (200_000, True, "some"),      # the sorted pairs of 2x10^5 rows still fit the cap
    (2_000_000, False, "little"),  # bucket arrays past the cap: freed when the kernel returns
    (2_000_000, True, "little"),   # 64 MiB of pairs: likewise
])
def test_each_pool_thread_keeps_at_most_the_cap(th, n_rows, fractional, kept):
    cap = th.thread_cache_cap()
    per_thread = th.pool_kept_bytes_after_kernel(n_rows, fractional)
    assert len(per_thread) == th.pool_thread_count() - 1  # the caller's caches are not the kernel's alone
    assert all(0 < k <= cap for k in per_thread)
    if kept == "little":
        assert all(k < n_rows for k in per_thread)
    else:
        assert all(k >= n_rows for k in per_thread)


def test_freed_memory_is_returned_once_the_process_is_idle(th):
    # Every parallel phase asks for a release; it happens after a quiet spell.
    before = th.idle_release_count()
    assert th.pool_run_throwing(100, [], "none") == 100
    deadline = time.monotonic() + 10
    while th.idle_release_count() == before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert th.idle_release_count() > before
