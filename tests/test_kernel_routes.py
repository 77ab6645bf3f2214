"""The kernel's routes to the cuts must agree bit for bit.

Whole weights take the bucket-sum route (no full sort), other weights the
bucket sort, a batch may share a column's order across its repetitions, and
the plain route (collect every usable pair, radix sort) is the reference.
Random columns over ties, specials, masks and every weight shape compare
all routes with it; the codes of whole kernel calls are compared with a
literal scan of the cuts. The same checks run again with the vector
instruction set capped (AVX2, then portable code), since the processor is
asked only once per process.
"""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import hooks, run_python

F64 = np.float64
ROUTES = ["exact", "sorted", "shared_buckets", "shared_sorted"]

SPECIALS = np.array([-math.inf, math.inf, -0.0, 0.0, 5e-324, -5e-324, 1.7976931348623157e308,
                     -1.7976931348623157e308, 1.0, 1.0 + 2 ** -52])


def bits(values):
    return np.asarray(values, dtype=F64).view(np.uint64).tolist()


# --- random cases -------------------------------------------------------------------------------------------------

def group_size(rng):
    kind = rng.integers(0, 20)
    if kind < 3:
        return int(rng.integers(0, 4))
    if kind < 9:
        return int(rng.integers(4, 65))
    if kind < 16:
        return int(rng.integers(65, 2001))
    if kind < 19:
        return int(rng.integers(2001, 30001))
    return int(rng.integers(30001, 120001))


def group_values(rng, n):
    shape = rng.integers(0, 9)
    if shape == 0:
        v = rng.normal(size=n)
    elif shape == 1:
        v = rng.choice(rng.choice(SPECIALS, size=rng.integers(1, 6)), size=n)  # a few tied values
    elif shape == 2:
        v = rng.integers(-5, 6, size=n).astype(F64)
    elif shape == 3:
        v = rng.lognormal(0.0, 3.0, size=n)  # skewed
    elif shape == 4:
        v = np.where(rng.random(n) < 0.5, SPECIALS[rng.integers(0, len(SPECIALS), n)], rng.normal(size=n))
    elif shape == 5:  # two clusters far apart with tiny spreads
        v = np.where(rng.random(n) < 0.5, 0.0, 1e6) + rng.normal(scale=1e-9, size=n)
    elif shape == 6:  # outliers at the ends of the range
        v = rng.normal(size=n)
        v[rng.random(n) < 0.01] = 1e308
        v[rng.random(n) < 0.01] = -1e308
    elif shape == 7:  # every binary exponent
        v = np.ldexp(rng.random(n) + 0.5, rng.integers(-1074, 1024, size=n)) * rng.choice([-1.0, 1.0], size=n)
    else:
        v = np.sort(rng.normal(size=n))
        if rng.random() < 0.5:
            v = v[::-1].copy()
    nan_share = rng.choice([0.0, 0.0, 0.01, 0.3, 1.0])
    if nan_share:
        v[rng.random(n) < nan_share] = rng.choice([math.nan, -math.nan])
    return v


def int_values(rng, n):
    kind = rng.integers(0, 3)
    if kind == 0:
        return rng.integers(-20, 20, size=n, dtype=np.int64)
    if kind == 1:
        return rng.integers(np.iinfo(np.int64).min, np.iinfo(np.int64).max, size=n, dtype=np.int64)
    return rng.integers(2 ** 53 - 40, 2 ** 53 + 40, size=n, dtype=np.int64)  # rounds to even floats


def weights_of(rng, n):
    kind = rng.integers(0, 12)
    if kind == 0:
        w = rng.poisson(1.0, size=n).astype(F64)
    elif kind == 1:
        w = rng.choice([0.0, 0.0, 1.0, 2.0, 7.0], size=n)
    elif kind == 2:
        w = rng.uniform(0.0, 2.0, size=n)
    elif kind == 3:  # whole, but their total passes 2^53
        w = rng.integers(2 ** 47, 2 ** 52, size=n).astype(F64)
    elif kind == 4:
        w = rng.normal(1.0, 2.0, size=n)  # negative ones too
    elif kind == 5:
        w = np.zeros(n)
    elif kind == 6:
        w = np.ones(n)
        if n:
            w[rng.integers(0, n)] = rng.choice([math.nan, math.inf, -math.inf])
    elif kind == 7:
        w = np.where(rng.random(n) < 0.5, -0.0, 1.0)
    elif kind == 8:
        w = rng.poisson(2.0, size=n).astype(F64)
        if n:
            w[rng.integers(0, n)] = 0.5  # one that is not whole
    elif kind == 9:
        w = rng.integers(2 ** 31, 2 ** 33, size=n).astype(F64)  # past 32-bit sums
    elif kind == 10:
        w = rng.poisson(1.0, size=n).astype(F64) * 2.0 ** -3  # exact, but not whole
    else:
        w = np.ones(n)
    return w


def null_mask(rng, n):
    kind = rng.integers(0, 4)
    if kind <= 1:
        return None, None
    valid = rng.random(n) >= rng.choice([0.0, 0.1, 0.5])
    if kind == 2:
        return (~valid).astype(np.uint8), ~valid
    offset = int(rng.integers(0, 20))
    bit_list = np.concatenate([np.zeros(offset, dtype=np.uint8), valid.astype(np.uint8)])
    packed = np.packbits(bit_list, bitorder="little")  # exactly as many bytes as the rows need
    return ("bitmap", packed, offset), ~valid


def n_cat_of(rng, values, nulls):
    choice = rng.integers(0, 14)
    if choice < 10:
        return int([0, 1, 2, 3, 4, 5, 10, 16, 100, 255][choice])
    if choice < 13:
        return int(rng.integers(2, 1001))
    x = values.astype(F64)
    usable = x[~(np.isnan(x) | (nulls if nulls is not None else False))]
    # 2^32 - 1 levels only where the skip over repeated cuts makes it quick:
    # one finite value (equal infinities give a NaN cut at every level).
    one_value = len(usable) > 0 and np.all(usable == usable[0]) and np.isfinite(usable[0])
    return 2 ** 32 - 1 if one_value else 255


def make_case(seed):
    rng = np.random.default_rng(seed)
    n = group_size(rng)
    values = int_values(rng, n) if rng.random() < 0.1 else group_values(rng, n)
    mask, nulls = null_mask(rng, n)
    weights = weights_of(rng, n)
    if rng.random() < 0.2 and n:
        unusable = np.isnan(values.astype(F64)) | (nulls if nulls is not None else False)
        weights[unusable] = rng.choice([math.nan, -7.0])  # never read: those rows take no part
    return values, mask, nulls, weights, n_cat_of(rng, values, nulls)


def outcome(call):
    try:
        result = call()
    except ValueError as error:
        return ("error", str(error))
    if result is None:
        return None
    cuts, has_missing = result
    return (bits(cuts), has_missing)


def check_routes(th, seed):
    values, mask, _, weights, n_cat = make_case(seed)
    expected = outcome(lambda: th.kernel_cuts((values, mask), weights, n_cat, "collected"))
    for route in ROUTES:
        got = outcome(lambda: th.kernel_cuts((values, mask), weights, n_cat, route))
        if got is None:  # the route does not take these weights
            assert route == "exact", seed
            continue
        assert got == expected, (seed, route)


def scan_codes(values, nulls, cuts):
    """The first cut at or above each value, or the last bin; missing for null and NaN rows."""
    x = np.asarray(values, dtype=F64)
    n_labels = len(cuts) + 1
    codes = np.full(len(x), n_labels - 1, dtype=np.int64)
    open_rows = np.ones(len(x), dtype=bool)
    for k, cut in enumerate(cuts):
        hit = open_rows & (x <= cut)
        codes[hit] = k
        open_rows &= ~hit
    missing = np.isnan(x) if nulls is None else (np.isnan(x) | nulls)
    codes[missing] = n_labels
    return codes.tolist()


def check_kernel(th, seed):
    values, mask, nulls, weights, n_cat = make_case(seed)
    rng = np.random.default_rng(seed + 1)
    n_target = int(rng.integers(0, 300))
    pool = values.astype(F64)
    target = rng.choice(pool, n_target) if len(pool) else rng.normal(size=n_target)  # cuts hit exactly
    target[rng.random(n_target) < 0.1] = math.nan
    target_nulls = rng.random(n_target) < 0.1
    ints = rng.integers(-50, 50, size=200, dtype=np.int64)
    try:
        cuts, labels, missing, t_codes, nt_codes, _ = th.cont_kernel(
            (values, mask), weights, (target, target_nulls.astype(np.uint8)), (ints, None), min(n_cat, 1000), 0.0)
    except ValueError as error:
        assert outcome(lambda: th.kernel_cuts((values, mask), weights, min(n_cat, 1000), "collected")) == \
            ("error", str(error)), seed
        return
    expected = th.kernel_cuts((values, mask), weights, min(n_cat, 1000), "collected")[0]
    assert bits(cuts) == bits(expected), seed
    assert t_codes == scan_codes(target, target_nulls, cuts), seed
    assert nt_codes == scan_codes(ints, None, cuts), seed


def run_cases(first_seed, n_cases):
    import _kelm_rs_tests as th
    for seed in range(first_seed, first_seed + n_cases):
        check_routes(th, seed)
    for seed in range(first_seed, first_seed + n_cases // 4):
        check_kernel(th, seed)


# --- tests --------------------------------------------------------------------------------------------------------

def test_every_route_gives_the_cuts_of_the_plain_route(th):
    run_cases(0, 3000)


CAPS = ["avx2", "base"]


@pytest.mark.parametrize("isa", CAPS)
def test_capped_instruction_sets_give_the_same_results(th, isa):
    here = os.path.dirname(os.path.abspath(__file__))
    code = (f"import sys; sys.path.insert(0, {here!r}); import test_kernel_routes as t, _kelm_rs_tests as th\n"
            f"assert th.vector_isa() in ({isa!r}, 'base'), th.vector_isa()\n"
            "t.run_cases(100000, 1000)")
    result = run_python(code, env={"KELM_TEST_ISA": isa}, timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]


@pytest.mark.skipif(os.environ.get("KELM_TEST_ISA") is not None, reason="already running with a cap")
@pytest.mark.parametrize("isa", CAPS)
def test_kernel_suites_pass_with_capped_instruction_sets(th, isa):
    here = os.path.dirname(os.path.abspath(__file__))
    files = [os.path.join(here, name) for name in ("test_cater_cont.py", "test_kernel_levels.py", "test_batch.py")]
    env = dict(os.environ, KELM_TEST_ISA=isa)
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *files], env=env,
                            capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]


@pytest.mark.parametrize("weights, expected", [
    # whole weights: only the buckets where levels fall are sorted
    ([1.0, 2.0, 0.0, 3.0, 1.0, 1.0], [1.0, 1.8571428571428568]),
    # a weight of one half sends the column to the sort
    ([1.0, 2.0, 0.5, 3.0, 1.0, 1.0], [1.0, 1.0714285714285712, 2.0]),
    # whole weights with a total of 2^53 and more cannot be summed exactly in any order
    ([2.0 ** 52, 2.0 ** 52, 1.0, 1.0, 3.0, 1.0], [1.0, 1.1428571428571435, 1.4285714285714295, 1.7142857142857153]),
])
def test_routes_agree_on_tied_values_in_row_order(th, weights, expected):
    # Equal values keep row order, so the weights met before a level differ
    # with it; every route must walk them the same way.
    values = np.array([2.0, 1.0, 2.0, 1.0, 2.0, 1.0])
    w = np.array(weights)
    reference = th.kernel_cuts((values, None), w, 7, "collected")
    assert bits(reference[0]) == bits(expected)
    for route in ROUTES:
        got = th.kernel_cuts((values, None), w, 7, route)
        assert got is None or bits(got[0]) == bits(reference[0]), route


def test_skewed_and_clustered_columns_of_many_rows(th):
    rng = np.random.default_rng(5)
    n = 200_000
    columns = [rng.lognormal(0.0, 4.0, n), np.where(rng.random(n) < 0.5, 0.0, 1e6) + rng.normal(0, 1e-9, n),
               rng.integers(0, 20, n).astype(F64)]
    for values in columns:
        for weights in (rng.poisson(1.0, n).astype(F64), rng.uniform(0, 2, n)):
            reference = outcome(lambda: th.kernel_cuts((values, None), weights, 100, "collected"))
            for route in ROUTES:
                got = outcome(lambda: th.kernel_cuts((values, None), weights, 100, route))
                assert got == reference or (got is None and route == "exact"), route


def test_equal_infinities_keep_a_nan_cut_per_level_in_linear_time(th):
    # inf - inf makes every level past the first reached one a NaN cut, and
    # each is kept (NaN equals nothing). Searching the kept cuts for each
    # took minutes at this n_cat.
    values = np.full(50, math.inf)
    reference = th.kernel_cuts((values, None), np.ones(50), 5000, "collected")[0]
    assert reference[0] == math.inf and len(reference) == 4900 and all(math.isnan(c) for c in reference[1:])
    for route in ROUTES:
        assert bits(th.kernel_cuts((values, None), np.ones(50), 5000, route)[0]) == bits(reference)
    script = """
import numpy as np, kelm_rs as km
print(len(km.cater_cont(np.full(50, np.inf), None, np.ones(50), np.array([]), None, np.array([]), None,
                        400_000, 0.0).cuts))
"""
    result = run_python(script, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["392000"]
