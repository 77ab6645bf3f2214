"""The combination search (counter_batch) against a small reference written in Python.

The reference scores candidates through corr_table + score (a candidate's cells, k, smoothing and
totals are those of its correlation table), so it checks everything the search adds: enumeration
order, waves and budgets, masking, the median repetition, concentration values, the improvement
rule and the winner's table.
"""
import itertools
import math
import random
import struct

import pytest

import kelm_rs
from conftest import flat_refcount, run_python
from corr_reference import ref_score

METHODS = ["hellinger", "diff_all_1.0", "diff_all_1.5", "diff_all_2.0", "diff_dir_1.0", "diff_dir_1.5",
           "diff_dir_2.0", "lift_dir_1.0", "lift_dir_1.5", "lift_dir_2.0"]


def total_order(x):
    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return bits ^ ((bits >> 63) & 0x7FFFFFFFFFFFFFFF)


def ref_concentration(rows, cells, radices, total_target, total_non_target):
    d = len(radices)
    result = []
    for p in range(d):
        strides = [0] * d
        running = 1
        for j in range(d - 1, -1, -1):
            if j == p:
                continue
            strides[j] = running
            running *= radices[j]
        tmax, nmax = {}, {}
        for codes, (nt, t) in zip(rows, cells):
            g = sum(codes[j] * strides[j] for j in range(d) if j != p)
            ts = t / total_target if total_target else math.nan
            ns = nt / total_non_target if total_non_target else math.nan
            tmax.setdefault(g, 0.0)
            nmax.setdefault(g, 0.0)
            if ts > tmax[g]:
                tmax[g] = ts
            if ns > nmax[g]:
                nmax[g] = ns
        if running <= 16384:
            st = sn = -0.0
            for g in range(running):
                st += tmax.get(g, 0.0)
                sn += nmax.get(g, 0.0)
        else:
            st = sn = 0.0
            for g in sorted(tmax):
                st += tmax[g]
                sn += nmax[g]
        result.append((1.0 - st, 1.0 - sn))
    return result


def ref_evaluate(tc, ntc, lc, nf, nr, combo, method, smoothing, filt):
    scored = []
    tables = []
    for r in range(nr):
        idx = [r * nf + f for f in combo]
        table = kelm_rs.corr_table([tc[i] for i in idx], [ntc[i] for i in idx], [lc[i] for i in idx], smoothing)
        scored.append((kelm_rs.score(table, method), r))
        tables.append((table, idx))
    scored.sort(key=lambda pair: (total_order(pair[0]), pair[1]))
    median_score, median_rep = scored[nr // 2]
    concentration = None
    if filt:
        table, idx = tables[median_rep]
        radices = [lc[i] + 1 for i in idx]
        cells = list(zip(table.count, table.count_right))
        concentration = ref_concentration(table.combo, cells, radices, float(len(tc[idx[0]])),
                                          float(len(ntc[idx[0]])))
    return median_score, median_rep, concentration


def ref_search(tc, ntc, lc, nf, nr, dim1, n_dims, calcs, min_imp, method, smoothing, mask, filt, min_main, max_feat,
               return_scores=None):
    mask = list(mask)
    out = dict(winner_features=[], winner_median_rep=0, winner_corr=None, winner_score=0.0, candidate_scores=[],
               candidate_counts=[], masked_pairs=[], skipped_counts=[])
    first = next((f for f in range(nf) if mask[f]), None)
    if first is None:
        out["mask_out"] = mask
        return out
    best, winner, winner_rep, won = dim1[first], [first], 0, False
    if n_dims >= 2:
        factor = 1.0 + min_imp
        for dim in range(2, n_dims + 1):
            pool = []
            if nf >= dim:
                pool = [f for f in range(nf) if mask[f]]
                if dim == 2 and max_feat is not None and len(pool) >= dim:
                    pool = pool[:max_feat]
            evaluated = skipped = 0
            if len(pool) >= dim:
                combos = itertools.combinations(pool, dim)
                last = False
                while not last:
                    wave = []
                    while True:
                        combo = next(combos, None)
                        if combo is None:
                            last = True
                            break
                        if any(not mask[f] for f in combo):
                            skipped += 1
                            continue
                        if calcs and evaluated + len(wave) > calcs:
                            last = True
                            break
                        wave.append(combo)
                        if len(wave) == 256:
                            break
                    if not wave:
                        break
                    evals = [ref_evaluate(tc, ntc, lc, nf, nr, c, method, smoothing, filt) for c in wave]
                    for combo, (score, rep, conc) in zip(wave, evals):
                        if return_scores is not False:
                            out["candidate_scores"].append(score)
                        if filt and any(1.0 - a > min_main and 1.0 - b > min_main for a, b in conc):
                            mask[combo[-1]] = False
                            out["masked_pairs"].append((dim, list(combo), combo[-1], conc[-1][0], conc[-1][1]))
                            continue
                        if score > factor * best:
                            best, winner, winner_rep, won = score, list(combo), rep, True
                    evaluated += len(wave)
            out["candidate_counts"].append(evaluated)
            out["skipped_counts"].append(skipped)
    out.update(winner_features=winner, winner_median_rep=winner_rep if won else 0, winner_score=best, mask_out=mask)
    if won:
        idx = [winner_rep * nf + f for f in winner]
        out["winner_corr"] = kelm_rs.corr_table([tc[i] for i in idx], [ntc[i] for i in idx], [lc[i] for i in idx],
                                                smoothing)
    return out


def table_tuple(table):
    if table is None:
        return None
    return (table.combo, table.count, table.count_right, table.proportion, table.proportion_right, table.diff,
            table.diff_plain, table.max_proportion, table.proportion_smooth, table.proportion_right_smooth,
            table.diff_plain_smooth, table.smooth)


def same_float(a, b):
    return struct.pack("<d", a) == struct.pack("<d", b)


def assert_matches(result, expected):
    assert result.winner_features == expected["winner_features"]
    assert result.winner_median_rep == expected["winner_median_rep"]
    assert same_float(result.winner_score, expected["winner_score"])
    assert [struct.pack("<d", s) for s in result.candidate_scores] == \
        [struct.pack("<d", s) for s in expected["candidate_scores"]]
    assert result.candidate_counts == expected["candidate_counts"]
    assert result.skipped_counts == expected["skipped_counts"]
    assert result.mask_out == expected["mask_out"]
    pairs = [(p.dim, p.combo, p.masked, p.s_target, p.s_non_target) for p in result.masked_pairs]
    assert pairs == expected["masked_pairs"]
    assert table_tuple(result.winner_corr) == table_tuple(expected["winner_corr"])


def make_node(rng, nf, nr, n_t, n_nt, max_label=4, signal=0.6):
    """Per-(rep, feature) codes; some features follow the class so that combinations can win."""
    tc, ntc, lc = [], [], []
    for _r in range(nr):
        for f in range(nf):
            labels = rng.randint(1, max_label)
            strength = signal if f % 2 == 0 else 0.0

            def draw(is_target):
                if rng.random() < strength:
                    return labels if is_target else 0
                return rng.randint(0, labels)

            tc.append(kelm_rs.encode_series([str(draw(True)) for _ in range(n_t)], {str(i): i for i in range(99)}, 0))
            ntc.append(kelm_rs.encode_series([str(draw(False)) for _ in range(n_nt)], {str(i): i for i in range(99)},
                                             0))
            lc.append(labels)
    return tc, ntc, lc


def node_args(tc, ntc, lc, nf, nr, rng, **overrides):
    args = dict(target_codes=tc, non_target_codes=ntc, label_counts=lc, n_features=nf, n_reps=nr,
                dim1_scores=sorted((rng.random() * 0.3 for _ in range(nf)), reverse=True), n_dims=3,
                calcs_per_dim=None, min_improvement=0.05, score_method="hellinger", smoothing=0.0,
                feature_mask=[True] * nf, pair_corr_filter=False, pair_corr_min_main=0.5,
                pair_corr_max_features=None)
    args.update(overrides)
    return args


def run_both(args):
    result = kelm_rs.counter_batch(**args)
    expected = ref_search(args["target_codes"], args["non_target_codes"], args["label_counts"], args["n_features"],
                          args["n_reps"], args["dim1_scores"], args["n_dims"], args["calcs_per_dim"],
                          args["min_improvement"], args["score_method"], args["smoothing"], args["feature_mask"],
                          args["pair_corr_filter"], args["pair_corr_min_main"], args["pair_corr_max_features"],
                          args.get("return_scores"))
    return result, expected


@pytest.mark.parametrize("seed", range(40))
def test_random_searches_match_the_reference(seed):
    rng = random.Random(seed)
    nf, nr = rng.randint(2, 7), rng.randint(1, 4)
    tc, ntc, lc = make_node(rng, nf, nr, rng.randint(0, 30), rng.randint(1, 40))
    args = node_args(tc, ntc, lc, nf, nr, rng, n_dims=rng.randint(0, 4), score_method=rng.choice(METHODS),
                     smoothing=rng.choice([0.0, 0.5, 1.0]), min_improvement=rng.choice([0.0, 0.1, -0.5]),
                     calcs_per_dim=rng.choice([None, 0, 1, 3]), pair_corr_filter=rng.random() < 0.5,
                     pair_corr_min_main=rng.choice([0.0, 0.3, 0.6, 0.95, 1.0]),
                     pair_corr_max_features=rng.choice([None, 0, 2, 3]),
                     feature_mask=[rng.random() < 0.85 for _ in range(nf)])
    result, expected = run_both(args)
    assert_matches(result, expected)


def test_large_stages_run_as_parallel_and_sequential_waves_like_the_reference():
    rng = random.Random(7)
    nf, nr = 26, 3  # 325 pairs: waves of 256 (parallel) and 69 (parallel), then 2,600 triples under a budget
    tc, ntc, lc = make_node(rng, nf, nr, 12, 15)
    args = node_args(tc, ntc, lc, nf, nr, rng, n_dims=3, calcs_per_dim=300, pair_corr_filter=True,
                     pair_corr_min_main=0.9, smoothing=0.5)
    result, expected = run_both(args)
    assert_matches(result, expected)
    assert result.candidate_counts[0] + result.skipped_counts[0] <= 325


@pytest.mark.parametrize("n_pairs_evaluated", [63, 64])
def test_63_and_64_combination_waves_give_the_same_candidates(n_pairs_evaluated):
    rng = random.Random(3)
    nf, nr = 12, 3  # 66 pairs
    tc, ntc, lc = make_node(rng, nf, nr, 10, 14)
    args = node_args(tc, ntc, lc, nf, nr, rng, n_dims=2, calcs_per_dim=n_pairs_evaluated - 1)
    result, expected = run_both(args)
    assert result.candidate_counts == [n_pairs_evaluated]
    assert_matches(result, expected)


@pytest.mark.parametrize("calcs,expected_counts", [(1, [2]), (256, [257]), (None, [300]), (0, [300])])
def test_budget_rule(calcs, expected_counts):
    rng = random.Random(11)
    nf = 25  # 300 pairs
    tc, ntc, lc = make_node(rng, nf, 1, 4, 4)
    args = node_args(tc, ntc, lc, nf, 1, rng, n_dims=2, calcs_per_dim=calcs)
    result, expected = run_both(args)
    assert result.candidate_counts == expected_counts
    assert_matches(result, expected)


def small_node(nf=3, nr=1):
    codes = kelm_rs.encode_series(["0", "1"], {"0": 0, "1": 1}, 0)
    return dict(target_codes=[codes] * (nf * nr), non_target_codes=[codes] * (nf * nr), label_counts=[1] * (nf * nr),
                n_features=nf, n_reps=nr, dim1_scores=[0.5] * nf, n_dims=4, calcs_per_dim=None, min_improvement=0.0,
                score_method="hellinger", smoothing=0.0, feature_mask=[True] * nf, pair_corr_filter=False,
                pair_corr_min_main=0.5, pair_corr_max_features=None)


@pytest.mark.parametrize("overrides,expected", [
    ({}, dict(candidate_counts=[3, 1, 0], skipped_counts=[0, 0, 0], winner_features=[0])),
    ({"n_dims": 1}, dict(candidate_counts=[], skipped_counts=[], winner_features=[0], winner_score=0.5)),
    ({"n_dims": 0}, dict(candidate_counts=[], skipped_counts=[], winner_features=[0])),
    ({"feature_mask": [False, True, True]}, dict(candidate_counts=[1, 0, 0], winner_features=[1])),
    ({"feature_mask": [False] * 3}, dict(candidate_counts=[], winner_features=[], winner_score=0.0,
                                        mask_out=[False] * 3)),
    ({"pair_corr_max_features": 0}, dict(candidate_counts=[0, 1, 0], skipped_counts=[0, 0, 0])),
    ({"pair_corr_max_features": 2}, dict(candidate_counts=[1, 1, 0])),
    ({"score_method": "nope", "n_dims": 1}, dict(winner_features=[0])),  # nothing scored, nothing checked
])
def test_stage_shapes(overrides, expected):
    args = small_node()
    args.update(overrides)
    result = kelm_rs.counter_batch(**args)
    for name, value in expected.items():
        assert getattr(result, name) == value, name


def test_no_features_at_all():
    result = kelm_rs.counter_batch([], [], [], 0, 0, [], 3, None, 0.0, "x", 0.0, [], False, 0.0, None)
    assert (result.winner_features, result.winner_median_rep, result.winner_corr, result.winner_score) == \
        ([], 0, None, 0.0)
    assert result.candidate_scores == result.candidate_counts == result.masked_pairs == result.skipped_counts == []


def constant_feature_node(seed, min_main):
    """20 features, one repetition; feature 3 puts every row into one bin, so each pair holding it is
    concentrated at that position. All 190 pairs fall in one wave."""
    one = kelm_rs.encode_series(["a"] * 6, {"a": 0}, 0)
    rng = random.Random(seed)
    nf = 20
    tc, ntc, lc = make_node(rng, nf, 1, 6, 6)
    tc[3] = ntc[3] = one
    lc[3] = 1
    return node_args(tc, ntc, lc, nf, 1, rng, n_dims=2, pair_corr_filter=True, pair_corr_min_main=min_main)


def test_concentrated_candidate_masks_its_last_feature_and_later_waves_skip_it():
    args = constant_feature_node(5, 0.99)
    result, expected = run_both(args)
    assert_matches(result, expected)
    masked = [p for p in result.masked_pairs if p.masked == 3]
    assert masked and masked[0].combo == [0, 3] and masked[0].dim == 2


def test_same_wave_candidates_still_decide_after_a_trigger():
    # Pairs (0, 3), (1, 3) and (2, 3) of the one wave each mask feature 3 again.
    args = constant_feature_node(9, 0.999)
    result, expected = run_both(args)
    assert_matches(result, expected)
    assert [p.combo for p in result.masked_pairs if p.masked == 3][:3] == [[0, 3], [1, 3], [2, 3]]
    assert result.skipped_counts == [0]


def test_nan_scores_never_win_and_return_scores_false_keeps_counts():
    rng = random.Random(2)
    nf = 4
    tc, ntc, lc = make_node(rng, nf, 2, 0, 5)  # no target rows: hellinger is NaN
    args = node_args(tc, ntc, lc, nf, 2, rng, n_dims=3, min_improvement=-1.0, return_scores=False)
    result = kelm_rs.counter_batch(**args)
    assert result.winner_features == [0] and result.winner_corr is None
    assert result.candidate_scores == [] and result.candidate_counts == [6, 4]


def test_winner_table_rescored_gives_the_winner_score():
    rng = random.Random(4)
    for method in METHODS:
        tc, ntc, lc = make_node(rng, 5, 3, 20, 25, signal=0.9)
        args = node_args(tc, ntc, lc, 5, 3, rng, score_method=method, smoothing=0.5, min_improvement=0.0,
                         dim1_scores=[0.0] * 5)
        result = kelm_rs.counter_batch(**args)
        if result.winner_corr is not None:
            assert same_float(kelm_rs.score(result.winner_corr, method), result.winner_score)


def test_k_past_64_bits_scores_candidates_with_the_float_product():
    # Four features of 65,536 labels: the four-feature candidate has k = 2^64,
    # which wrapped to 0 in the search's scorer of raw cells.
    def enc(codes):
        return kelm_rs.encode_series(codes, {c: c for c in codes}, 0)

    target = [[5, 5, 1], [1, 5, 1], [0, 2, 2], [1, 1, 1]]
    non_target = [[5, 0], [1, 0], [0, 0], [1, 1]]
    table = kelm_rs.corr_table([enc(c) for c in target], [enc(c) for c in non_target], [65536] * 4, 0.5)
    cells = list(zip(table.count, table.count_right))
    for method in METHODS:
        args = small_node(nf=4)
        args.update(target_codes=[enc(c) for c in target], non_target_codes=[enc(c) for c in non_target],
                    label_counts=[65536] * 4, score_method=method, smoothing=0.5)
        result = kelm_rs.counter_batch(**args)
        assert result.candidate_counts == [6, 4, 1]
        expected = ref_score(cells, 2.0 ** 64, True, method, 0.5, 3.0, 2.0)
        assert same_float(result.candidate_scores[-1], expected), method


@pytest.mark.parametrize("overrides,message", [
    ({"target_codes": []}, "target_codes and non_target_codes must contain n_features * n_reps = 6 entries"),
    ({"non_target_codes": []}, "target_codes and non_target_codes must contain n_features * n_reps = 6 entries"),
    ({"label_counts": [1]}, "label_counts must contain one entry per (rep, feature) and dim1_scores one per feature"),
    ({"dim1_scores": [1.0]},
     "label_counts must contain one entry per (rep, feature) and dim1_scores one per feature"),
    ({"feature_mask": [True]}, "feature_mask must contain one entry per feature (3 expected, got 1)"),
    ({"pair_corr_min_main": 1.5}, "pair_corr_min_main must lie in [0, 1]"),
    ({"pair_corr_min_main": math.nan}, "pair_corr_min_main must lie in [0, 1]"),
    ({"pair_corr_min_main": -0.1, "feature_mask": [True]},
     "feature_mask must contain one entry per feature (3 expected, got 1)"),
    ({"score_method": "tv"}, 'unknown score_method "tv"'),
])
def test_validation_messages_in_order(overrides, message):
    args = small_node(nf=3, nr=2)
    args.update(overrides)
    with pytest.raises(ValueError) as info:
        kelm_rs.counter_batch(**args)
    assert str(info.value) == message


@pytest.mark.parametrize("value", [0.0, 1.0])
def test_min_main_bounds_are_accepted(value):
    args = small_node()
    args["pair_corr_min_main"] = value
    kelm_rs.counter_batch(**args)


def test_zero_repetitions_with_features_is_rejected_up_front():
    with pytest.raises(ValueError, match="n_reps must be at least 1"):
        kelm_rs.counter_batch([], [], [], 3, 0, [0.1] * 3, 3, None, 0.0, "hellinger", 0.0, [True] * 3, False, 0.5,
                              None)


def test_job_count_overflow_has_the_batch_entries_message():
    # The product is checked before the list lengths (which are wrong too).
    with pytest.raises(ValueError) as info:
        kelm_rs.counter_batch([], [], [], 2**63, 2, [], 3, None, 0.0, "hellinger", 0.0, [], False, 0.5, None)
    assert str(info.value) == ("n_features * n_reps does not fit in a machine word "
                               "(n_features = 9223372036854775808, n_reps = 2)")


def test_codes_of_unequal_length_within_a_repetition_are_an_error_not_a_read_past_the_end():
    args = small_node(nf=2)
    args["target_codes"] = [kelm_rs.encode_series(["0"] * 5, {"0": 0}, 0), kelm_rs.encode_series(["0"], {"0": 0}, 0)]
    with pytest.raises(ValueError, match="differ in length"):
        kelm_rs.counter_batch(**args)


def test_code_above_its_label_count_surfaces_the_counting_error():
    args = small_node(nf=2)
    args["target_codes"] = [kelm_rs.encode_series(["5", "0"], {"5": 5, "0": 0}, 0)] * 2
    with pytest.raises(ValueError, match="target bin code 5 exceeds the label count 1 of feature 0"):
        kelm_rs.counter_batch(**args)


@pytest.mark.parametrize("name,value,exc", [
    ("target_codes", "ab", TypeError), ("target_codes", [1], TypeError), ("label_counts", [-1], OverflowError),
    ("n_features", -1, OverflowError), ("n_dims", 2**32, OverflowError), ("calcs_per_dim", -1, OverflowError),
    ("feature_mask", [1, 0, 1], TypeError), ("pair_corr_filter", 1, TypeError), ("score_method", 3, TypeError),
    ("return_scores", 1, TypeError), ("pair_corr_max_features", 1.5, TypeError),
])
def test_argument_errors_name_the_parameter(name, value, exc):
    args = small_node()
    args[name] = value
    with pytest.raises(exc) as info:
        kelm_rs.counter_batch(**args)
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_numpy_bools_are_accepted_for_flags():
    np = pytest.importorskip("numpy")
    args = small_node()
    args["feature_mask"] = [np.bool_(True)] * 3
    args["pair_corr_filter"] = np.bool_(False)
    assert kelm_rs.counter_batch(**args).mask_out == [True] * 3


def test_result_reads_give_fresh_objects():
    rng = random.Random(4)
    tc, ntc, lc = make_node(rng, 5, 3, 20, 25, signal=0.9)
    args = node_args(tc, ntc, lc, 5, 3, rng, min_improvement=0.0, dim1_scores=[0.0] * 5, pair_corr_filter=True,
                     pair_corr_min_main=0.0)
    result = kelm_rs.counter_batch(**args)
    assert result.winner_features is not result.winner_features
    if result.winner_corr is not None:
        assert result.winner_corr is not result.winner_corr
    pairs = result.masked_pairs
    assert pairs, "expected masking with a threshold of 0"
    again = result.masked_pairs
    assert pairs[0] is not again[0] and pairs[0].combo == again[0].combo
    assert type(pairs[0]).__name__ == "MaskedPair" and not hasattr(kelm_rs, "MaskedPair")
    with pytest.raises(TypeError):
        type(pairs[0])()
    with pytest.raises(AttributeError):
        pairs[0].dim = 3


class TestConcentration:
    @pytest.mark.parametrize("rows,cells,radices,totals", [
        ([(0, 0)], [(3, 2)], [2, 2], (2.0, 3.0)),  # one cell: (0, 0) everywhere
        ([(0, 0), (1, 0)], [(0, 4), (5, 0)], [2, 2], (4.0, 5.0)),  # classes apart at position 0
        ([(0, 1), (1, 1), (1, 0)], [(1, 1), (2, 0), (0, 3)], [3, 2], (4.0, 3.0)),
        ([(0, 0), (1, 1)], [(1, 0), (1, 0)], [2, 2], (0.0, 2.0)),  # no target rows: residual 1.0
        ([], [], [2, 3], (0.0, 0.0)),
        ([(200, 100), (3, 200)], [(1, 2), (2, 1)], [300, 300], (3.0, 3.0)),
    ])
    def test_matches_the_reference(self, th, rows, cells, radices, totals):
        got = th.concentration(rows, cells, radices, *totals)
        want = ref_concentration(rows, cells, radices, *totals)
        assert [(struct.pack("<d", a), struct.pack("<d", b)) for a, b in got] == \
            [(struct.pack("<d", a), struct.pack("<d", b)) for a, b in want]

    def test_radix_product_beyond_32_bits_still_groups_by_the_true_codes(self, th):
        # 3 positions of radix 70,000: the product passes 2^32, which 32-bit cell
        # indexes would wrap; the two cells differ only at position 0.
        rows = [(5, 69_999, 69_998), (6, 69_999, 69_998)]
        cells = [(1, 3), (2, 1)]
        got = th.concentration(rows, cells, [70_000] * 3, 4.0, 3.0)
        assert got[0] == (1.0 - 3 / 4, 1.0 - 2 / 3)
        assert got[1] == got[2] == (0.0, 0.0)

    def test_codes_above_their_radix_do_not_index_outside_the_groups(self, th):
        got = th.concentration([(5, 9)], [(1, 1)], [2, 2], 1.0, 1.0)
        assert got == [(0.0, 0.0), (0.0, 0.0)]


def test_parallel_waves_release_and_results_are_identical_on_one_cpu():
    code = r"""
import os, random, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}) if sys.argv[1] == "1" else None
sys.path.insert(0, %r)
import kelm_rs
from test_counter import make_node, node_args
rng = random.Random(21)
tc, ntc, lc = make_node(rng, 24, 3, 15, 15)
r = kelm_rs.counter_batch(**node_args(tc, ntc, lc, 24, 3, rng, n_dims=3, calcs_per_dim=700, pair_corr_filter=True,
                                      pair_corr_min_main=0.8))
print(r.winner_features, r.candidate_counts, r.skipped_counts, [x.hex() for x in r.candidate_scores][:50],
      len(r.masked_pairs))
"""
    import os
    here = os.path.dirname(__file__)
    outs = []
    for cpus in ("1", "all"):
        import subprocess
        import sys
        p = subprocess.run([sys.executable, "-c", code % here, cpus], capture_output=True, text=True, timeout=300)
        assert p.returncode == 0, p.stderr
        outs.append(p.stdout)
    assert outs[0] == outs[1]


def test_trace_scopes_of_sequential_and_parallel_waves():
    code = r"""
import random, sys
sys.path.insert(0, %r)
import kelm_rs
from test_counter import make_node, node_args
rng = random.Random(1)
tc, ntc, lc = make_node(rng, 12, 2, 5, 5)
for calcs in (62, 63):
    kelm_rs.trace_reset()
    kelm_rs.counter_batch(**node_args(tc, ntc, lc, 12, 2, rng, n_dims=2, calcs_per_dim=calcs, pair_corr_filter=True))
    rows = {line.split()[0]: int(line.split()[-2]) for line in kelm_rs.trace_report().splitlines()[4:]}
    print(sorted(rows.items()))
"""
    import os
    p = run_python(code % os.path.dirname(__file__), env={"KELM_TRACE": "1"})
    assert p.returncode == 0, p.stderr
    sequential, parallel = [dict(eval(line)) for line in p.stdout.splitlines()]
    assert sequential == {"rs.counter.wave_sequential": 1, "rs.counter.eval_combination": 63,
                          "rs.count_cells": 126, "rs.score_cells": 126, "rs.concentration_from_counts": 63,
                          **({"rs.compute_corr.winner_rebuild": 1}
                             if "rs.compute_corr.winner_rebuild" in sequential else {})}
    assert parallel["rs.counter.wave_parallel"] == 1 and parallel["rs.counter.clone_codes"] == 2
    assert parallel["rs.counter.eval_combination"] == 64 and "rs.counter.wave_sequential" not in parallel


def test_failing_and_succeeding_calls_leak_no_references():
    args = small_node()
    codes = args["target_codes"][0]
    assert flat_refcount(lambda: kelm_rs.counter_batch(**args), n=300, objects=[codes]) == [0]
    bad = dict(args, score_method="bad")

    def failing():
        with pytest.raises(ValueError):
            kelm_rs.counter_batch(**bad)

    assert flat_refcount(failing, n=300, objects=[codes]) == [0]


@pytest.mark.parametrize("side", ["target_codes", "non_target_codes"])
def test_out_of_range_code_in_a_parallel_wave_reports_the_earliest_combination(side):
    rng = random.Random(13)
    nf = 26  # 325 pairs: the first waves run in parallel
    tc, ntc, lc = make_node(rng, nf, 1, 6, 6)
    bad = lc[20] + 1
    codes = [0, bad, 0, 0, 0, 0]
    series = kelm_rs.encode_series([str(c) for c in codes], {str(i): i for i in range(99)}, 0)
    args = node_args(tc, ntc, lc, nf, 1, rng, n_dims=2)
    args[side] = list(args[side])
    args[side][20] = series
    name = "target" if side == "target_codes" else "non_target"
    with pytest.raises(ValueError) as info:
        kelm_rs.counter_batch(**args)
    # (0, 20) is the first pair holding feature 20; it sits at position 1.
    assert str(info.value) == f"{name} bin code {bad} exceeds the label count {lc[20]} of feature 1"


# ---------------------------------------------------------------------------
# Narrow code copies: the search counts from 8-bit copies when every label
# count up to 65,535 is at most 255, from 16-bit copies otherwise; columns out
# of range or past 16 bits stay 32-bit and combinations holding one count the
# widened copies of the others.


def coded_node(rng, nf, nr, n_t, n_nt, label_count_of):
    tc, ntc, lc = [], [], []
    for r in range(nr):
        for f in range(nf):
            labels = label_count_of(r, f)
            top = min(labels, 40)  # codes stay small: the layouts stay dense unless a label count is huge

            def series(n, lean):
                codes = [top if rng.random() < lean else rng.randint(0, top) for _ in range(n)]
                return kelm_rs.encode_series(codes, {c: c for c in set(codes)}, 0)

            tc.append(series(n_t, 0.5 if f % 2 == 0 else 0.0))
            ntc.append(series(n_nt, 0.0))
            lc.append(labels)
    return tc, ntc, lc


@pytest.mark.parametrize("nf, label_count_of", [
    (6, lambda r, f: 300 if f == 4 else 3),                # one label count past 8 bits: 16-bit copies throughout
    (6, lambda r, f: 70_000 if f == 1 else 4),             # a column past 16 bits: sparse combinations widen the rest
    (12, lambda r, f: 1 << 20 if (r, f) == (1, 7) else 5),  # parallel waves: owned copies skip the narrow columns
    (12, lambda r, f: 65_535 if f == 3 else 2),            # the largest 16-bit label count
], ids=["16-bit-copies", "uncopied-wide-column", "parallel-mixed-widths", "16-bit-top-label-count"])
def test_searches_over_narrow_and_uncopied_columns_match_the_reference(nf, label_count_of):
    rng = random.Random(nf)
    nr = 2
    tc, ntc, lc = coded_node(rng, nf, nr, 60, 90, label_count_of)
    for pair_corr_filter in (False, True):
        args = node_args(tc, ntc, lc, nf, nr, rng, n_dims=3, smoothing=0.5, pair_corr_filter=pair_corr_filter,
                         pair_corr_min_main=0.9)
        result, expected = run_both(args)
        assert_matches(result, expected)


@pytest.mark.parametrize("nf", [6, 12], ids=["sequential", "parallel"])
def test_out_of_range_column_next_to_narrow_copies_reports_the_reference_error(nf):
    # Column (rep 1, feature 3) holds a code above its label count: it has no
    # narrow copy, its combinations take the checked count.
    rng = random.Random(5)
    tc, ntc, lc = coded_node(rng, nf, 2, 40, 50, lambda r, f: 6)
    bad = [c % 7 for c in range(49)] + [9]
    args = node_args(tc, ntc, lc, nf, 2, rng, n_dims=2)
    args["non_target_codes"] = list(ntc)
    args["non_target_codes"][nf + 3] = kelm_rs.encode_series(bad, {c: c for c in set(bad)}, 0)
    with pytest.raises(ValueError) as info:
        kelm_rs.counter_batch(**args)
    with pytest.raises(ValueError) as reference:
        run_both(args)
    assert str(info.value) == str(reference.value) == "non_target bin code 9 exceeds the label count 6 of feature 1"
