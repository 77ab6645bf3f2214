"""Quantile levels over tied values: the kernel skips the levels that can
only repeat a cut, so a huge n_cat over tied data finishes at once, and the
cuts are exactly those of visiting every level."""
import math

import numpy as np
from hypothesis import given, strategies as st

import kelm_rs as km
from conftest import run_python


def every_level_cuts(values, weights, n_cat):
    """The cut search visiting every level in turn (values sorted, equal
    values carrying equal weights so that their order cannot matter)."""
    pairs = sorted(zip(values, weights), key=lambda p: p[0])
    running, shares = 0.0, []
    for _, w in pairs:
        running += w
        shares.append(running)
    total = running
    shares = [s / total for s in shares]
    cuts, m = [], 0
    for level in range(1, n_cat):
        q = level / n_cat
        while not shares[m] >= q:  # shares end at exactly 1.0, above every level
            m += 1
        if m == 0:
            cut = pairs[0][0]
        else:
            v_m, v_before = pairs[m][0], pairs[m - 1][0]
            cut = (v_m - v_before) * ((q - shares[m - 1]) / (shares[m] - shares[m - 1])) + v_before
        if not any(cut == kept for kept in cuts):
            cuts.append(cut)
    return cuts


def same(a, b):
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


@given(distinct=st.lists(st.sampled_from([-math.inf, -2.5, -0.0, 0.0, 1.0, 3.0, 1e300, math.inf]), min_size=1,
                         max_size=4, unique=True),
       repeats=st.lists(st.integers(1, 6), min_size=4, max_size=4),
       weight_of=st.lists(st.sampled_from([0.0, 0.5, 1.0, 3.0, -1.0]), min_size=4, max_size=4),
       n_cat=st.integers(2, 300))
def test_skipped_levels_give_the_cuts_of_every_level(distinct, repeats, weight_of, n_cat):
    values = [v for i, v in enumerate(distinct) for _ in range(repeats[i])]
    weights = [weight_of[distinct.index(v)] for v in values]
    if not sum(weights) > 0.0:
        return
    values_array, weights_array = np.array(values), np.array(weights)
    result = km.cater_cont(values_array, None, weights_array, np.array([]), None, np.array([]), None, n_cat, 0.0)
    assert same(result.cuts, every_level_cuts(values, weights, n_cat))


def test_huge_n_cat_over_tied_values_does_not_hang():
    # Visiting all 2^32 - 1 levels took half a minute per call.
    script = """
import numpy as np, kelm_rs as km
tied = np.ones(1000)
tied[::7] = np.nan
print(km.cater_cont(tied, None, np.ones(1000), tied, None, tied, None, 2**32 - 1, 0.0).cuts,
      km.cater_cont(tied[1:2], None, np.ones(1), tied, None, tied, None, 2**32 - 1, 0.0).cuts)
"""
    result = run_python(script, timeout=20)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["[1.0]", "[1.0]"]
