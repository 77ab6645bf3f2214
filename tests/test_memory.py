"""What stays after a call: freed memory goes back to the system once the
process is idle. (bench/bench_memory.py measures the resident memory of a
large node.)"""
import time


def test_freed_memory_is_returned_once_the_process_is_idle(th):
    # Every parallel phase asks for a release; it happens after a quiet spell.
    before = th.idle_release_count()
    assert th.pool_run_throwing(100, [], "none") == 100
    deadline = time.monotonic() + 10
    while th.idle_release_count() == before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert th.idle_release_count() > before
