"""Several Python threads, forked children and CPU limits: the parallel paths
give exactly the serial results, and a failing task never takes a worker
thread (and with it the process) down."""
import json
import os
import struct
import threading

import numpy as np
import pytest

import kelm_rs as km
from conftest import run_python

TESTS = os.path.dirname(__file__)


@pytest.mark.parametrize("kind, exc, message", [
    ("memory", MemoryError, ""),
    ("other", RuntimeError, "internal error in kelm_rs: task 3 failed"),
])
def test_throwing_pool_task_is_raised_on_the_caller_not_fatal(th, kind, exc, message):
    # Indices 70 and 40 may run on other threads before index 3 does; the
    # lowest index is reported whatever the order.
    for _ in range(20):
        with pytest.raises(exc) as info:
            th.pool_run_throwing(100, [70, 3, 40], kind)
        assert str(info.value) == message
    assert th.pool_run_throwing(100, [], "none") == 100
